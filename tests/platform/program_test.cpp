/* program_test.cpp -- every handset program on a PC build: --help, a usage
 * line on a bad argument, and a clear refusal without a simulated handset
 * (no HANDSET_ROOT, or a root nothing serves) instead of acting on the PC or
 * waiting silently. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/support/simfixture.h"

using simtest::SimFixture;

namespace {

// Runs the handset programs as child processes and judges them by exit status and by text on their
// two output streams. The first test walks a table of runs in which Root decides what the child
// finds in HANDSET_ROOT: the fixture's own setting, no variable, or a folder that no simulator
// serves. Each expected text is completed with the program's name and then searched for in one
// stream. The second test takes its programs from the build folder itself, so a newly built one is
// checked without being listed, and runs each in an empty folder of its own to see whether --help
// leaves files behind.
enum class Root { served, none, idle };

// One run and what it must give. want has to occur somewhere in the chosen stream, so text around
// it does not fail the case, and the other stream is not compared.
struct Case {
    std::vector<std::string> args;   /* after the program's name */
    Root root;
    int status;
    bool on_stdout;                  /* where want appears */
    std::string want;                /* "%s" is the program's name */
};

std::string fill(std::string s, const std::string& name) {
    // Each search starts again at the beginning of the string, so name must not contain "%s"
    // itself or the loop would never end.
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, name);
    return s;
}

}  // namespace

TEST(ProgramStart, HelpUsageAndTheSimulatedHandsetCheck) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    // The folder lies inside the served root but is a root of its own that has no server. This
    // shows that the check looks at exactly the folder named by HANDSET_ROOT.
    const std::string idle = sim.root() + "/idle";
    ASSERT_EQ(mkdir(idle.c_str(), 0700), 0);
    const std::string no_handset =
        "%s: this build is for a PC and needs a simulated handset: set HANDSET_ROOT=DIR, with `handsim serve --root DIR` serving it\n";
    /* The cases every handset program shares; args are what it runs with. */
    auto common = [&](const std::vector<std::string>& args) {
        // The two help cases bring their own option; args is used only for the two refusals. An
        // empty args runs the program bare, which must still be refused.
        return std::vector<Case>{
            {{"--help"}, Root::served, 0, true, "usage: %s"},
            {{"-h"}, Root::none, 0, true, "HANDSET_ROOT"},   /* help needs no handset */
            {args, Root::none, 1, false, no_handset},
            {args, Root::idle, 1, false, "%s: no simulator is serving HANDSET_ROOT=" + idle},
        };
    };
    struct Program {
        std::string name;
        std::vector<Case> cases;
    };
    // a is a copy, so appending to it leaves the caller's list unchanged and no_arguments can be
    // reused for several programs.
    auto with = [](std::vector<Case> a, const std::vector<Case>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    /* A usage error is reported first, with or without a handset. */
    const std::vector<Case> no_arguments = {
        {{"bogus"}, Root::served, 2, false, "%s: unexpected argument 'bogus'\nusage: %s"},
        {{"bogus"}, Root::none, 2, false, "%s: unexpected argument 'bogus'\nusage: %s"},
    };
    // magd has its own usage cases because it ends with 255, the value a parent sees for -1 since
    // only eight bits of a status are kept. tabuloctl does not use common(): it needs a COMMAND,
    // and --root can name the handset even when HANDSET_ROOT is unset.
    const Program programs[] = {
        {"hwcheck", with(common({}), no_arguments)},
        {"benchtest", with(common({}), no_arguments)},
        {"tabulo", with(common({}), no_arguments)},
        {"hwdemo", with(common({}), no_arguments)},
        {"magd", with(common({}), {{{"-x"}, Root::served, 255, false, "usage: magd [-s]"},
                                   {{"-x"}, Root::none, 255, false, "usage: magd [-s]"},
                                   {{"-x"}, Root::idle, 255, false, "usage: magd [-s]"}})},
        {"tabuloctl",
         {{{"--help"}, Root::none, 0, true, "usage: tabuloctl"},
          {{"state"}, Root::none, 1, false,
           "tabuloctl: this build is for a PC and needs a simulated handset: give --root DIR or set "
           "HANDSET_ROOT=DIR, with `handsim serve --root DIR` serving it\n"},
          {{"state"}, Root::idle, 1, false, "tabuloctl: no simulator is serving HANDSET_ROOT=" + idle},
          {{"--root", idle, "state"}, Root::none, 1, false, "tabuloctl: no simulator is serving HANDSET_ROOT=" + idle},
          {{"bogus"}, Root::none, 2, false, "tabuloctl: unknown COMMAND"}}},
    };
    for (const Program& p : programs) {
        for (const Case& c : p.cases) {
            std::vector<std::string> argv = {"/usr/bin/env"};
            // env changes the variable for the child only. A served case adds neither option and
            // keeps the environment that sim.run() gives.
            if (c.root == Root::none) argv.push_back("-u");
            if (c.root == Root::none) argv.push_back("HANDSET_ROOT");
            if (c.root == Root::idle) argv.push_back("HANDSET_ROOT=" + idle);
            argv.push_back(SimFixture::bin(p.name));
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            // The limit turns a program that waits for a handset into a timed_out failure instead
            // of a hanging test.
            auto r = sim.run(argv, 20000);
            std::string shown = p.name;
            for (auto& a : c.args) shown += " " + a;
            // The label names the arguments and the kind of root, because the same arguments occur
            // with different roots and a failure must tell them apart.
            shown += c.root == Root::none ? " (no root)" : c.root == Root::idle ? " (idle root)" : "";
            EXPECT_FALSE(r.timed_out) << shown;
            EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
            const std::string& text = c.on_stdout ? r.out : r.err;
            EXPECT_NE(text.find(fill(c.want, p.name)), std::string::npos) << shown << "\n" << text;
        }
    }
}

/* Every program and tool that is built answers --help: its usage on
 * standard output, status 0, and nothing written (its working folder stays
 * empty), without a handset. */
TEST(ProgramStart, EveryBuiltProgramHasHelpAndWritesNothing) {
    simtest::SimOptions no_server;
    no_server.start = false;
    SimFixture idle(no_server);
    ASSERT_TRUE(idle.ok()) << idle.error();
    std::vector<std::string> names;
    // An empty name yields the folder's prefix, to which the entry names are appended directly
    // below.
    const std::string bin_dir = SimFixture::bin("");
    DIR* d = opendir(bin_dir.c_str());
    ASSERT_TRUE(d) << bin_dir;
    while (struct dirent* e = readdir(d)) {
        std::string p = bin_dir + e->d_name;
        struct stat st;
        // stat() follows links, so a link to an executable file counts as a program too. The
        // regular-file test is needed because folders usually pass X_OK as well.
        if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    // Without this list a wrong or empty build folder would let the loop below pass with nothing
    // checked.
    for (const char* expected : {"hwcheck", "benchtest", "tabulo", "magd", "handsim", "gbgen", "tabuloctl"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << " not in " << bin_dir;
    for (const std::string& name : names) {
        // One folder per program ties a leftover file to the program that wrote it.
        const std::string cwd = idle.base() + "/cwd." + name;
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0) << cwd;
        // env -C changes the folder before the program starts, so files it creates by relative
        // name land in cwd.
        auto r = idle.run({"/usr/bin/env", "-C", cwd, "-u", "HANDSET_ROOT", SimFixture::bin(name), "--help"}, 20000);
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_NE(r.out.find("usage: " + name), std::string::npos) << name << "\n" << r.out;
        std::vector<std::string> left;
        if (DIR* c = opendir(cwd.c_str())) {
            while (struct dirent* e = readdir(c))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
            closedir(c);
        }
        EXPECT_TRUE(left.empty()) << name << " --help wrote " << (left.empty() ? "" : left[0]);
    }
}
