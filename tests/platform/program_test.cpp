/* program_test.cpp -- every handset program on a PC build: --help, a usage
 * line on a bad argument, and a clear refusal without a simulated handset
 * (no HANDSET_ROOT, or a root nothing serves) instead of acting on the PC or
 * waiting silently. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/simfixture.h"

using simtest::SimFixture;

namespace {

enum class Root { served, none, idle };

struct Case {
    std::vector<std::string> args;   /* after the program's name */
    Root root;
    int status;
    bool on_stdout;                  /* where want appears */
    std::string want;                /* "%s" is the program's name */
};

std::string fill(std::string s, const std::string& name) {
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, name);
    return s;
}

}  // namespace

TEST(ProgramStart, HelpUsageAndTheSimulatedHandsetCheck) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string idle = sim.root() + "/idle";
    ASSERT_EQ(mkdir(idle.c_str(), 0700), 0);
    const std::vector<Case> common = {
        {{"--help"}, Root::served, 0, true, "usage: %s"},
        {{"-h"}, Root::none, 0, true, "HANDSET_ROOT"},   /* help needs no handset */
        {{}, Root::none, 1, false, "%s: this build is for a PC and needs a simulated handset: set HANDSET_ROOT=DIR, with `handsim serve --root DIR` serving it\n"},
        {{}, Root::idle, 1, false, "%s: no simulator is serving HANDSET_ROOT=" + idle},
    };
    struct Program {
        std::string name;
        std::vector<Case> own;
    } programs[] = {
        {"hwcheck", {{{"bogus"}, Root::served, 2, false, "usage: hwcheck"}}},
        {"tabulo", {{{"bogus"}, Root::served, 2, false, "usage: tabulo"}}},
        {"magd", {{{"-q"}, Root::served, 255, false, "usage: magd [-s]"}}},
        {"hwdemo", {}},
    };
    for (const Program& p : programs) {
        std::vector<Case> cases = common;
        cases.insert(cases.end(), p.own.begin(), p.own.end());
        for (const Case& c : cases) {
            std::vector<std::string> argv = {"/usr/bin/env"};
            if (c.root == Root::none) argv.push_back("-u");
            if (c.root == Root::none) argv.push_back("HANDSET_ROOT");
            if (c.root == Root::idle) argv.push_back("HANDSET_ROOT=" + idle);
            argv.push_back(SimFixture::bin(p.name));
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto r = sim.run(argv, 20000);
            std::string shown = p.name;
            for (auto& a : c.args) shown += " " + a;
            shown += c.root == Root::none ? " (no root)" : c.root == Root::idle ? " (idle root)" : "";
            EXPECT_FALSE(r.timed_out) << shown;
            EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
            const std::string& text = c.on_stdout ? r.out : r.err;
            EXPECT_NE(text.find(fill(c.want, p.name)), std::string::npos) << shown << "\n" << text;
        }
    }
}

/* The simulator and the tools answer --help on standard output with status 0. */
TEST(ProgramStart, ToolsHaveHelp) {
    simtest::SimOptions no_server;
    no_server.start = false;
    simtest::SimFixture idle(no_server);
    for (const char* name : {"handsim", "hwsandbox", "fontgen", "pdcgen", "magcal-eval"}) {
        auto r = idle.run({SimFixture::bin(name), "--help"}, 20000);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_NE(r.out.find(std::string("usage: ") + name), std::string::npos) << name << "\n" << r.out;
    }
}

