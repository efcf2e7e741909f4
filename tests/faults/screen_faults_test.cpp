/* screen_faults_test.cpp -- hwcheck and benchtest when the framebuffer cannot
 * be set up: a failure that persists (no device node, a refused console
 * mode, a refused mapping, a driver that stays busy) is logged at error
 * priority under the program's tag with its reason, and the program still
 * comes up to its menu, keys working, without a screen; a one-off EINTR or
 * EAGAIN is retried and the screen comes up as usual. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/simfixture.h"

namespace {

struct Program {
    const char* name;
    const char* tag;
    const char* at_menu;  /* logged once the program waits at its first menu */
    /* The seam ioctl that sets the console's graphics mode: hwcheck first
     * asks the hardware-information driver for its 11 part names. */
    int console_ioctl;
};

const Program kPrograms[] = {
    {"hwcheck", "FACTORY", "register module  维拓工厂测试模式 ", 12},
    {"benchtest", "BENCHTEST", "go to chosen_item", 1},
};

/* HW_FAULT failing the given calls ("mmap" or "ioctl", the console's mode)
 * with these errnos, one after the other. */
std::string fault(const Program& p, const std::string& call, const std::vector<std::string>& errnos) {
    int n = call == "ioctl" ? p.console_ioctl : 1;
    std::string s = "HW_FAULT=";
    for (const std::string& e : errnos) {
        if (s.back() != '=') s += ",";
        s += call + ":" + std::to_string(n++) + ":" + e;
    }
    return s;
}

const char* const kNoScreen = "; running without a screen";

struct Handset {
    std::unique_ptr<simtest::SimFixture> sim;
    std::unique_ptr<simtest::Process> prog;
};

/* A fresh handset (remove_fb: without its framebuffer node), the program
 * started with the given environment and awaited at its first menu. */
void start(Handset& run, const Program& p, const std::vector<std::string>& env, bool remove_fb = false) {
    simtest::SimOptions o;
    o.time_scale = 20;
    run.sim = std::make_unique<simtest::SimFixture>(o);
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    if (remove_fb) {
        ASSERT_EQ(unlink(run.sim->path("/dev/graphics/fb0").c_str()), 0);
    }
    run.prog = run.sim->start({p.name}, env);
    ASSERT_TRUE(run.prog);
    ASSERT_TRUE(run.sim->wait_log(p.at_menu, 30)) << p.name << "\n" << run.prog->output() << run.sim->log();
}

TEST(ScreenFaults, FramebufferThatCannotBeSetUpIsLoggedWithItsReason) {
    struct Case {
        const char* call;  /* "" : the framebuffer's node removed */
        std::vector<std::string> errnos;
        const char* reason;
    } cases[] = {
        {"mmap", {"ENOMEM"}, "failed to mmap framebuffer: Cannot allocate memory"},
        {"ioctl", {"EIO"}, "failed KDSETMODE to KD_GRAPHICS on tty0: Input/output error"},
        {"ioctl", {"EPERM"}, "failed KDSETMODE to KD_GRAPHICS on tty0: Operation not permitted"},
        /* A driver that stays busy is given up after a few tries, not waited on for ever. */
        {"mmap", {"EAGAIN", "EAGAIN", "EAGAIN", "EAGAIN", "EAGAIN"},
         "failed to mmap framebuffer: Resource temporarily unavailable"},
        {"", {}, "cannot open fb0: No such file or directory"},
    };
    for (const Program& p : kPrograms)
        for (const Case& c : cases) {
            std::vector<std::string> env;
            if (*c.call) env.push_back(fault(p, c.call, c.errnos));
            SCOPED_TRACE(std::string(p.name) + " " + (env.empty() ? "without fb0" : env[0]));
            Handset run;
            start(run, p, env, env.empty());
            if (HasFatalFailure()) return;
            const std::string line = std::string(" E/") + p.tag + ": " + c.reason + kNoScreen + "\n";
            EXPECT_NE(run.sim->log().find(line), std::string::npos) << line << "\n" << run.sim->log();
            EXPECT_NE(run.prog->output().find(std::string(c.reason) + "\n"), std::string::npos)
                << run.prog->output();
            /* Still there, waiting at its menu for the operator. */
            EXPECT_TRUE(run.prog->running());
            run.prog->stop();
        }
}

TEST(ScreenFaults, InterruptedOrBusySetUpIsRetriedAndTheScreenComesUp) {
    const struct {
        const char* call;
        const char* err;
    } faults[] = {{"mmap", "EINTR"}, {"mmap", "EAGAIN"}, {"ioctl", "EINTR"}, {"ioctl", "EAGAIN"}};
    for (const Program& p : kPrograms)
        for (const auto& f : faults) {
            const std::string env = fault(p, f.call, {f.err});
            SCOPED_TRACE(std::string(p.name) + " " + env);
            Handset run;
            start(run, p, {env});
            if (HasFatalFailure()) return;
            /* The menu is on the display: the program flipped its pages. */
            auto r = run.sim->handsim({"fb", "--wait-pans", "2", "--timeout", "30"});
            EXPECT_EQ(r.status, 0) << r.out << r.err << run.prog->output();
            EXPECT_EQ(run.sim->log().find(kNoScreen), std::string::npos) << run.sim->log();
            run.prog->stop();
        }
}

}  // namespace
