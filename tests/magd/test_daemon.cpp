/* test_daemon.cpp -- magd's start-up, exit codes, outer loop, console mode
 * and self test, on the fake driver. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "magd/daemon.h"
#include "magd/params.h"
#include "platform/hw.h"

using namespace magd;
using magdtest::FakeDriver;
using magdtest::LogCapture;

namespace {

// Runs the whole daemon inside the test process through MagdMain and judges it by its exit code,
// its log, the requests the fake driver recorded and the parameter file. A test first adjusts drv,
// then calls run(), which returns only when the daemon has ended, and then checks the outcome.
// With -s the console text drives the daemon, and a q line ends it; without -s it follows the open
// and close status, so such a test needs an error or MagdQuit to get out.
class Daemon : public ::testing::Test {
  protected:
    void SetUp() override { drv.install(); }
    // Done here and not in a destructor, because the shutdown still uses drv, and gtest calls
    // TearDown before the fixture's members are destroyed.
    void TearDown() override { FakeDriver::uninstall(); }

    int run(std::vector<std::string> args, const std::string& console = "")
    {
        args.insert(args.begin(), "magd");
        // The pointers refer to the strings in args, so args must not change from here on. The
        // closing null is not included in the count given to MagdMain.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // fmemopen may refuse a size of zero, which is what the default empty console gives; stdin
        // is then used instead.
        FILE* in = fmemopen(const_cast<char*>(console.data()), console.size(), "r");
        int code = MagdMain((int)args.size(), argv.data(), in ? in : stdin);
        if (in)
            fclose(in);
        return code;
    }
    FakeDriver drv;
    LogCapture log;
};

}  // namespace

TEST_F(Daemon, ExitCodes)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(FakeDriver&)> setup;
        int code;
    };
    // The layout cases show the precedence: a usable -m wins over the driver's 0, an unusable one
    // falls back to the driver's 3, and the daemon gives up when neither is usable, as with 9 and
    // 9.
    std::vector<Case> cases = {
        {"bad option", {"-x"}, nullptr, EXIT_BAD_OPTION},
        {"device missing", {"-s"}, [](FakeDriver& d) { d.open_fail_errno = ENOENT; },
         EXIT_NO_DEVICE},
        {"driver layout 0", {"-s"}, [](FakeDriver& d) { d.layout = 0; }, EXIT_NO_LAYOUT},
        {"-m 9, driver 9", {"-s", "-m", "9"}, [](FakeDriver& d) { d.layout = 9; }, EXIT_NO_LAYOUT},
        {"-m x, driver 3", {"-s", "-m", "x"}, [](FakeDriver& d) { d.layout = 3; }, EXIT_OK},
        {"-m 5, driver 0", {"-s", "-m", "5"}, [](FakeDriver& d) { d.layout = 0; }, EXIT_OK},
        {"-z hex", {"-s", "-z", "0x1F"}, nullptr, EXIT_OK},
        {"fuse ROM", {"-s"},
         [](FakeDriver& d) {
             d.fail = [](unsigned long r) { return r == VZ_IOC_GET_CONF ? EIO : 0; };
         },
         EXIT_FUSEROM},
        {"open status", {},
         [](FakeDriver& d) {
             d.fail = [](unsigned long r) { return r == VZ_IOC_GET_OPEN_STATUS ? EIO : 0; };
         },
         EXIT_OPEN_STATUS},
        {"close status", {},
         [](FakeDriver& d) {
             // The fake's open status still succeeds, so the daemon gets as far as asking for the
             // close status.
             d.fail = [](unsigned long r) { return r == VZ_IOC_GET_CLOSE_STATUS ? EIO : 0; };
         },
         EXIT_CLOSE_STATUS},
    };
    for (const Case& c : cases) {
        // drv is shared by the cases, so the three fields that a setup may change are put back
        // before the next one.
        FakeDriver::uninstall();
        drv.open_fail_errno = 0;
        drv.layout = 1;
        drv.fail = nullptr;
        drv.install();
        // Calling an empty std::function would throw.
        if (c.setup)
            c.setup(drv);
        // A new capture clears the stored lines, so an end message from the previous case cannot
        // satisfy the checks below.
        LogCapture l;
        EXPECT_EQ(run(c.args, "q\n"), c.code) << c.what;
        char end[32];
        snprintf(end, sizeof(end), "MAGD end (%d).", c.code);
        EXPECT_TRUE(l.contains(end)) << c.what;
        EXPECT_TRUE(l.contains("MAGD 6D v20140404 (Library for VZ3310: v5.0.2.613.314) started."));
        // The device must be closed on the error exits too.
        EXPECT_FALSE(VZD_IsOpen()) << c.what;
    }
}

TEST_F(Daemon, BadOptionAndMissingLayoutAreLogged)
{
    EXPECT_EQ(run({"-q"}), EXIT_BAD_OPTION);
    EXPECT_TRUE(log.contains("magd: Invalid argument"));
    drv.layout = 0;
    EXPECT_EQ(run({"-s"}, "q\n"), EXIT_NO_LAYOUT);
    EXPECT_TRUE(log.contains("Magnetic sensor's layout is not specified."));
}

/* The outer loop: enabled -> measure until the framework disables -> save. */
TEST_F(Daemon, MeasuresWhileEnabledAndSavesOnDisable)
{
    ::unlink(hw::path(PARAM_FILE).c_str());
    // Slot 3 gets a 20 ms period; the other slots stay off at -1.
    drv.delays[3] = 20 * 1000000LL;
    std::mutex m;
    std::condition_variable cv;
    bool enough = false;
    drv.on_ypr = [&](const int32_t*) {
        // The callback runs under the driver lock, so the size can be read without further
        // locking.
        if (drv.ypr.size() >= 25) {
            std::lock_guard<std::mutex> g(m);
            enough = true;
            cv.notify_all();
        }
    };
    int close_calls = 0;
    drv.close_wait = [&] {
        std::unique_lock<std::mutex> g(m);
        // The condition is tested before sleeping, so a notification that came earlier is not
        // lost. Once enough is true it stays true, and later close requests return at once.
        cv.wait(g, [&] { return enough; });
        // Quitting on the first close request makes the daemon leave its outer loop after one
        // measuring run.
        if (++close_calls == 1)
            MagdQuit();
    };
    EXPECT_EQ(run({}), EXIT_OK);
    EXPECT_GE(drv.ypr.size(), 25u);
    EXPECT_EQ(drv.modes.back(), VZ_MODE_POWER_DOWN);

    std::ifstream f(hw::path(PARAM_FILE));
    int lines = 0;
    for (std::string l; std::getline(f, l);)
        lines++;
    EXPECT_EQ(lines, PARAM_LINES);
    EXPECT_TRUE(log.contains("LoadParameters:1 fopen Error"));  /* first run: no file */
}

TEST_F(Daemon, SelfTestPasses)
{
    EXPECT_EQ(run({"-s"}, "T\nq\n"), EXIT_OK);
    EXPECT_TRUE(log.contains("FST_VZ3310 result 1"));
    EXPECT_TRUE(log.contains("SLF_REVSHZ"));
}

TEST_F(Daemon, SelfTestWithWia2SixFailsButRunsEveryStep)
{
    // Only the second identity byte is wrong. The exit code stays EXIT_OK, since a failed self
    // test shows up in the log alone.
    drv.wia[1] = 6;
    EXPECT_EQ(run({"-s"}, "t\nq\n"), EXIT_OK);
    EXPECT_TRUE(log.contains("FST_VZ3310 result -1"));
    EXPECT_TRUE(log.contains("SLF_ST2"));
    std::vector<int> expect_modes = {VZ_MODE_FUSE_ACCESS, VZ_MODE_POWER_DOWN, VZ_MODE_SINGLE,
                                     VZ_MODE_SELF_TEST};
    // The whole list is compared, so a step that is skipped, repeated or out of order fails the
    // test.
    EXPECT_EQ(drv.modes, expect_modes);
}

/* 32767 x (1 + 128/128) does not fit 16 bits: it saturates and fails the
 * -30..30 window instead of wrapping to -2 and passing. */
TEST_F(Daemon, SelfTestFullScaleReadingFails)
{
    // The other axes keep the values that pass in SelfTestPasses, so x alone causes the failure.
    drv.selftest[0] = 32767;
    EXPECT_EQ(run({"-s"}, "T\nq\n"), EXIT_OK);
    EXPECT_TRUE(log.contains("FST_VZ3310 result -1"));
    EXPECT_TRUE(log.contains("SLF_REVSHX  32767 [-30, 30] FAIL"));
}

TEST_F(Daemon, SelfTestChipFailureEndsWithZero)
{
    drv.fail = [](unsigned long r) { return r == VZ_IOC_SET_MODE ? EIO : 0; };
    EXPECT_EQ(run({"-s"}, "T\nq\n"), EXIT_OK);
    EXPECT_TRUE(log.contains("FST_VZ3310:3 Error."));
    // A chip error stops the test before a verdict, unlike a reading out of range, which logs
    // result -1.
    EXPECT_FALSE(log.contains("FST_VZ3310 result"));
}

TEST_F(Daemon, ConsoleTakesOnlyTheFirstCharacterOfALine)
{
    /* The tail of an over-long line is not read as further commands. */
    EXPECT_EQ(run({"-s"}, "abcdefghiq\nT\nq\n"), EXIT_OK);
    // Had the q at the end of the long line been taken as a command, the console would have quit
    // before reaching T.
    EXPECT_TRUE(log.contains("FST_VZ3310 result 1"));
}

TEST_F(Daemon, ConsoleSimpleCalibrationClearsTheAccelerometerOffset)
{
    DaemonPrms p;
    InitPrms(&p);
    p.ao[0] = 55;
    p.ho_form[0][1] = -77;
    ASSERT_EQ(SaveParameters(&p), 1);
    EXPECT_EQ(run({"-s"}, "2\nq\n"), EXIT_OK);
    DaemonPrms back;
    // A fresh structure makes sure that the values checked below come from the file and not from
    // p.
    InitPrms(&back);
    ASSERT_EQ(LoadParameters(&back), 1);
    EXPECT_EQ(back.ao[0], 0);
    // The saved -77 must survive, which shows that the command rewrites the file without resetting
    // the other parameters to their defaults.
    EXPECT_EQ(back.ho_form[0][1], -77);
}
