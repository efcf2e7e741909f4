/* seam_test.cpp -- the platform seam's functions that need no server:
 * paths, time scale, properties, shell runner, statfs, names, modules,
 * wake locks, clock setting and power-off without a simulator. */
#include "platform/hw.h"
#include "platform/hwmodule.h"
#include "tests/platform/temproot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

using seamtest::TempRoot;

// Calls the platform functions directly in the test process and compares what they return with
// what appears in a folder standing in for the handset. Tests either set HANDSET_ROOT and
// HANDSET_TIME_SCALE themselves or use a TempRoot, whose folder the hw functions then resolve
// paths against. The variables take effect on the next call, so a test can switch roots or scales
// between two calls. They belong to the whole process, so a test that sets one has to remove it
// before the next test runs.
TEST(SeamPath, ResolvesUnderTheRoot) {
    struct Case {
        const char* root;
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/dev/log/main", "/dev/log/main"},
        {"/r", "/dev/log/main", "/r/dev/log/main"},
        {"/r/", "/sdcard/a", "/r/sdcard/a"},
        {"/r", "relative/x", "relative/x"},
        {"/r", "/", "/r/"},
        {"/r", "//data//local/./tmp/", "/r/data/local/tmp/"},
        {"/r", "/sdcard/../../../etc/passwd", "/r/etc/passwd"},   /* never above the root */
        {"/r", "/r/dev/x", "/r/dev/x"},                           /* already resolved */
        {"/r", "/rx/dev", "/r/rx/dev"},
    };
    for (const auto& c : cases) {
        // An empty value counts as no root: paths come back unchanged and simulated() is false.
        setenv("HANDSET_ROOT", c.root, 1);
        EXPECT_EQ(hw::path(c.in), c.out) << "root '" << c.root << "' path " << c.in;
        EXPECT_EQ(hw::simulated(), c.root[0] != 0);
    }
    /* A relative root is anchored at the current directory. */
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    setenv("HANDSET_ROOT", "run/root/", 1);
    EXPECT_EQ(hw::path("/dev/x"), std::string(cwd) + "/run/root/dev/x");
    setenv("HANDSET_ROOT", "/r", 1);
    // "/r/dev/log/main" has 15 characters and needs 16 bytes with its NUL. The 8-byte buffer must
    // therefore give a null pointer rather than a shortened path, which could name another file.
    char small[8], big[64];
    EXPECT_EQ(hw::path("/dev/log/main", small, sizeof small), nullptr);
    EXPECT_STREQ(hw::path("/dev/log/main", big, sizeof big), "/r/dev/log/main");
    unsetenv("HANDSET_ROOT");
}

// Only a complete, finite number above zero is taken; anything else means 1. "10x" fails on its
// tail, while "inf" and "nan" are values strtod() would accept, so a successful parse alone is not
// enough.
TEST(SeamClock, TimeScaleFromEnvironment) {
    struct Case {
        const char* value;
        double scale;
    } cases[] = {{"", 1}, {"1", 1}, {"50", 50}, {"0.5", 0.5}, {"0", 1}, {"-3", 1}, {"abc", 1},
                 {"10x", 1}, {"inf", 1}, {"nan", 1}};
    for (const auto& c : cases) {
        setenv("HANDSET_TIME_SCALE", c.value, 1);
        EXPECT_DOUBLE_EQ(hw::time_scale(), c.scale) << c.value;
    }
    unsetenv("HANDSET_TIME_SCALE");
    EXPECT_DOUBLE_EQ(hw::time_scale(), 1);
}

TEST(SeamClock, ScaledSleepAndMonotonicTime) {
    setenv("HANDSET_TIME_SCALE", "1000", 1);
    struct timespec a;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int64_t scaled = hw::monotonic_ns();
    // The host clock is read just before the scaled one. Dividing the scaled value by 1000 must
    // give the host's own reading to within one second, so the scale applies to the whole reading
    // and not just to time since the program started.
    int64_t raw = static_cast<int64_t>(a.tv_sec) * 1000000000 + a.tv_nsec;
    /* Monotonic handset time runs 1000 times faster than the host's. */
    EXPECT_NEAR(static_cast<double>(scaled) / 1000.0, static_cast<double>(raw), 1e9);
    int64_t before = hw::monotonic_ms();
    hw::sleep_ms(5000);   /* 5 ms of real time */
    EXPECT_GE(hw::monotonic_ms() - before, 5000);
    // The pipe stays empty and its write end stays open, so neither data nor a hang-up can end the
    // poll early; 0 can only mean the timeout.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct pollfd p = {fds[0], POLLIN, 0};
    EXPECT_EQ(hw::poll(&p, 1, 3000), 0);   /* times out after 3 ms */
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    // As with pthread_cond_timedwait(), the caller holds the mutex during the call. Nothing
    // signals c, so the wait can end only by its limit, 2 ms of real time here.
    pthread_mutex_lock(&m);
    EXPECT_EQ(hw::cond_timedwait_ms(&c, &m, 2000), ETIMEDOUT);
    pthread_mutex_unlock(&m);
    close(fds[0]);
    close(fds[1]);
    unsetenv("HANDSET_TIME_SCALE");
}

TEST(SeamClock, SettingTheClockMovesOnlyTheHandset) {
    TempRoot root;
    time_t host_before = ::time(nullptr);
    struct timeval tv;
    ASSERT_EQ(hw::gettimeofday(&tv), 0);
    // 86400 seconds is one day, far more than the 5 seconds of slack below, so a clock that was
    // not moved cannot pass.
    struct timeval later = {tv.tv_sec + 86400, tv.tv_usec};
    ASSERT_EQ(hw::settimeofday(&later), 0);
    time_t handset = hw::time(nullptr);
    // hw::time() is the handset's clock and ::time() the host's. The lower bound uses the host
    // time from before the change and the upper bound the time now, so a slow run does not fail.
    EXPECT_GE(handset, host_before + 86400 - 5);
    EXPECT_LE(handset, ::time(nullptr) + 86400 + 5);
    EXPECT_LE(::time(nullptr) - host_before, 60);   /* the host's clock did not jump */
    EXPECT_TRUE(root.exists("/.handsim/clock_offset"));
    // Microseconds must stay below 1000000; 2000000 is refused with EINVAL.
    struct timeval bad = {0, 2000000};
    EXPECT_EQ(hw::settimeofday(&bad), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SeamProperties, GetSetAndDefaults) {
    TempRoot root;
    char v[hw::PROP_VALUE_MAX];
    // The return value is the length of what was stored in v, default included: "7" gives 1. With
    // a null default v is still written, as an empty string of length 0.
    EXPECT_EQ(hw::property_get("tabulo.step", v, "7"), 1);
    EXPECT_STREQ(v, "7");
    EXPECT_EQ(hw::property_get("tabulo.step", v, nullptr), 0);
    EXPECT_STREQ(v, "");
    ASSERT_EQ(hw::property_set("tabulo.step", "3"), 0);
    EXPECT_EQ(root.read("/dev/__properties__/tabulo.step"), "3");
    EXPECT_EQ(hw::property_get("tabulo.step", v, "7"), 1);
    EXPECT_STREQ(v, "3");
    /* A hand-written file with a newline reads without it. */
    root.write("/dev/__properties__/ro.hardware", "vantorix\n");
    hw::property_get("ro.hardware", v, "");
    EXPECT_STREQ(v, "vantorix");
    /* Read-only properties keep their first value. */
    EXPECT_EQ(hw::property_set("ro.hardware", "other"), -1);
    hw::property_get("ro.hardware", v, "");
    EXPECT_STREQ(v, "vantorix");
    // A name starting with "ro." can still be set once, while it has no value.
    EXPECT_EQ(hw::property_set("ro.new.value", "1"), 0);
    /* An empty value gives the default, as on a handset. */
    ASSERT_EQ(hw::property_set("sys.empty", ""), 0);
    hw::property_get("sys.empty", v, "dflt");
    EXPECT_STREQ(v, "dflt");
    // PROP_VALUE_MAX includes the terminating NUL. A value of PROP_VALUE_MAX - 1 characters just
    // fits; one more is refused instead of being cut.
    std::string longest(hw::PROP_VALUE_MAX - 1, 'x');
    EXPECT_EQ(hw::property_set("sys.long", longest.c_str()), 0);
    EXPECT_EQ(hw::property_set("sys.long", (longest + "x").c_str()), -1);
}

TEST(SeamProperties, NamesNeverLeaveThePropertyFolder) {
    TempRoot root;
    char v[hw::PROP_VALUE_MAX];
    // Each name becomes a file name in the property folder. "../escape" would land in /dev and
    // "a/b" in a subfolder; the others are refused although they contain no slash. Reading a
    // refused name behaves like reading a missing property and gives the default.
    for (const char* name : {"../escape", "a/b", "", ".hidden", "x..y", "sp ace", "semi;colon"}) {
        EXPECT_EQ(hw::property_set(name, "1"), -1) << name;
        EXPECT_EQ(hw::property_get(name, v, "d"), 1) << name;
        EXPECT_STREQ(v, "d");
    }
    EXPECT_FALSE(root.exists("/dev/escape"));
    EXPECT_FALSE(root.exists("/dev/__properties__/a"));
}

TEST(SeamShell, SpawnPassesArgumentsWithoutAShell) {
    TempRoot root;
    std::string marker = root.host("/marker");
    std::string sub = "$(touch " + marker + ")";
    std::string semi = "; touch " + marker;
    // printf repeats its format for every remaining argument, so each one comes back followed by
    // "|". A shell would have run the two touch commands, expanded "*" and stumbled over the lone
    // quotes; passed straight through, all of them return unchanged.
    const char* argv[] = {"printf", "%s|", "a b", sub.c_str(), semi.c_str(), "'\"\\", "*", nullptr};
    char out[512];
    int st = hw::spawn_output(argv, out, sizeof out);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(std::string(out), "a b|" + sub + "|" + semi + "|'\"\\|*|");
    EXPECT_FALSE(root.exists("/marker"));
    // A tool that cannot be found gives -1 and errno, not a wait status such as the 127 a shell
    // would report.
    const char* missing[] = {"no-such-tool-anywhere", nullptr};
    EXPECT_EQ(hw::spawn(missing), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SeamShell, RootToolsComeFirstOnPath) {
    TempRoot root;
    /* "id" exists on the host too: the handset's must win. */
    root.write("/system/bin/id", "#!/bin/sh\nprintf 'handset id:%s\\n' \"$*\"\n");
    // A file without execute permission cannot be run, and the lookup could then reach the host's
    // id.
    chmod(root.host("/system/bin/id").c_str(), 0755);
    char out[256];
    const char* argv[] = {"id", "hi there", nullptr};
    EXPECT_EQ(hw::spawn_output(argv, out, sizeof out), 0);
    EXPECT_STREQ(out, "handset id:hi there\n");
    /* A handset path the root lacks falls back to the tool of that name. */
    std::string script = root.host("/system/bin/id");
    const char* cat[] = {"/system/bin/cat", script.c_str(), nullptr};
    // The first 11 characters are the 10 of "#!/bin/sh" with its newline, then the "p" of printf;
    // the twelfth byte holds the NUL. Cutting the output does not change the tool's status.
    EXPECT_EQ(hw::spawn_output(cat, out, 12), 0);
    EXPECT_STREQ(out, "#!/bin/sh\np");   /* truncated to the buffer, NUL-terminated */
    /* system() and popen(): same PATH, and HANDSET_ROOT exported. */
    FILE* f = hw::popen("id x; printf '%s' \"$HANDSET_ROOT\"", "r");
    ASSERT_NE(f, nullptr);
    char line[512] = {};
    std::string all;
    while (fgets(line, sizeof line, f)) all += line;
    EXPECT_EQ(hw::pclose(f), 0);
    EXPECT_EQ(all, "handset id:x\n" + root.path());
    // exit is a shell builtin, so this also shows that system() goes through a shell. The result
    // is a wait status and has to be unpacked before it is compared with 3.
    int st = hw::system("exit 3");
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
}

/* True while pid is a process that has not ended (a zombie has). */
bool alive(pid_t pid) {
    // The state is the third field of the stat file. Splitting on blanks finds it only while the
    // process name in the second field has none, as in "(stuck)".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    // No file means that the process has ended and been reaped.
    if (!(in >> pid_field >> name >> state)) return false;
    return state != "Z" && state != "X";
}

TEST(SeamShell, ToolsThatDoNotEndAreStoppedAtTheirBound) {
    TempRoot root;
    setenv("HANDSET_TIME_SCALE", "20", 1);
    // The limit is shared by the whole process, so it is saved here and put back at the end;
    // otherwise later tests would run their tools under the short bound.
    const int64_t program_limit = hw::tool_limit_ms();
    hw::set_tool_limit_ms(1000);   /* the bound of calls that give none */
    /* A tool that ignores SIGTERM and started a helper that ignores it
     * too: the helper's pid is in a file so the test can see it went. */
    std::string pidfile = root.host("/helper.pid");
    // Both loops ignore SIGTERM, so only a signal that cannot be ignored, SIGKILL, ends them. The
    // helper is a separate process: killing just the tool would leave it running. "started" is
    // printed after the pid is stored and before the endless loop.
    root.write("/system/bin/stuck",
               "#!/bin/sh\ntrap '' TERM\n(trap '' TERM; while :; do sleep 1; done) &\necho $! > \"$1\"\n"
               "echo started\nwhile :; do sleep 1; done\n");
    chmod(root.host("/system/bin/stuck").c_str(), 0755);
    struct Case {
        const char* what;
        std::function<int()> run;
        bool bounded;
    } cases[] = {
        {"system, its own bound", [&] { return hw::system(("stuck '" + pidfile + "'").c_str(), 1000); }, true},
        {"system, the program's", [&] { return hw::system(("stuck '" + pidfile + "'").c_str()); }, true},
        {"spawn_output", [&] {
             char out[64];
             const char* argv[] = {"stuck", pidfile.c_str(), nullptr};
             int st = hw::spawn_output(argv, out, sizeof out);
             EXPECT_STREQ(out, "started\n");   /* what it wrote before it hung is kept */
             return st;
         }, true},
        {"system, ends in time", [&] { return hw::system("sleep 0.01; exit 4", 1000); }, false},
    };
    for (const Case& c : cases) {
        // A pid left by the previous case would already be dead and would make this case pass
        // without testing anything.
        unlink(pidfile.c_str());
        int st = c.run();
        // The last case ends in time after three that did not, so the flag must describe the
        // latest call and not stay set.
        EXPECT_EQ(hw::tool_timed_out(), c.bounded) << c.what;
        if (!c.bounded) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4) << c.what << ": " << st;
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(st)) << c.what << ": " << st;   /* a killed tool, never a success */
        // atoi() gives 0 for an empty file, which the next check catches before 0 is used as a
        // pid.
        pid_t helper = atoi(root.read("/helper.pid").c_str());
        ASSERT_GT(helper, 0) << c.what;
        // Waits at most 200 times 10 ms, about two seconds, and stops as soon as the helper is
        // gone.
        for (int i = 0; i < 200 && alive(helper); i++) usleep(10000);   /* the reaper may lag */
        EXPECT_FALSE(alive(helper)) << c.what << ": the tool's helper outlived the bound";
    }
    hw::set_tool_limit_ms(program_limit);
    unsetenv("HANDSET_TIME_SCALE");
}

// An override applies to its mount and everything below it, and the longest matching mount
// decides: /sdcard/logs gets 16, not 4096. Matching goes by whole path components, so /sdcardx is
// not under /sdcard and falls to "/" with 100.
TEST(SeamStatfs, ScenarioOverridesLongestMountWins) {
    TempRoot root;
    for (const char* d : {"/sdcard/logs", "/sdcardx", "/data/local"}) root.mkdirs(d);
    root.write("/.handsim/scenario",
               "statfs./sdcard.free_kb = 4096\n"
               "statfs./sdcard.total_kb = 8192\n"
               "statfs./sdcard/logs.free_kb = 16\n"
               "statfs./.free_kb = 100\n");
    struct Case {
        const char* path;
        uint64_t free_kb;
    } cases[] = {{"/sdcard", 4096}, {"/sdcard/", 4096}, {"/sdcard/logs", 16},
                 {"/sdcardx", 100}, {"/data/local", 100}};
    for (const auto& c : cases) {
        struct ::statfs st;
        ASSERT_EQ(hw::statfs(c.path, &st), 0) << c.path;
        // statfs counts in blocks, so blocks times block size over 1024 gives KB. The cast makes
        // the product 64 bits wide before it can overflow.
        EXPECT_EQ(static_cast<uint64_t>(st.f_bavail) * st.f_bsize / 1024, c.free_kb) << c.path;
        EXPECT_EQ(st.f_bfree, st.f_bavail);
        // Must also hold where the scenario gives only free_kb, as for /sdcard/logs: the total may
        // not be smaller than the free space.
        EXPECT_GE(st.f_blocks, st.f_bfree) << c.path;
    }
    struct ::statfs st;
    ASSERT_EQ(hw::statfs("/sdcard", &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.f_blocks) * st.f_bsize / 1024, 8192u);
    // The override for "/" covers each path, yet a folder missing from the root still fails.
    EXPECT_EQ(hw::statfs("/nowhere", &st), -1);
}

// Linux keeps abstract socket names outside the file system, so a root folder cannot separate
// them. The name itself has to differ per root, yet stay the same on each call so that both ends
// of a connection meet.
TEST(SeamNames, AbstractNamesDifferPerRoot) {
    unsetenv("HANDSET_ROOT");
    EXPECT_EQ(hw::abstract_name("wcnd"), "wcnd");
    setenv("HANDSET_ROOT", "/roots/a", 1);
    std::string a = hw::abstract_name("wcnd");
    EXPECT_EQ(a, hw::abstract_name("wcnd"));
    EXPECT_NE(a.find("wcnd"), std::string::npos);
    setenv("HANDSET_ROOT", "/roots/b", 1);
    EXPECT_NE(a, hw::abstract_name("wcnd"));
    unsetenv("HANDSET_ROOT");
}

TEST(SeamModules, LoadsFromTheRootByHardwareName) {
    TempRoot root;
    root.write("/dev/__properties__/ro.hardware", "vantorix");
    const void* m = nullptr;
    // Errors come back as negative errno values, not through errno. A name with a path in it is
    // refused as invalid rather than looked up.
    EXPECT_EQ(hw::get_module("testmod", &m), -ENOENT);
    EXPECT_EQ(hw::get_module("../x", &m), -EINVAL);
    root.mkdirs("/system/lib/hw");
    std::ifstream in(HW_TEST_MODULE, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The hardware name is "vantorix" but only a "default" file exists, so the load below succeeds
    // through the fallback.
    root.write("/system/lib/hw/testmod.default.so", bytes.str());
    ASSERT_EQ(hw::get_module("testmod", &m), 0);
    ASSERT_NE(m, nullptr);
    // Must match the structure in testmodule.c field by field, because the pointer from
    // get_module() is read through it.
    struct test_module {
        unsigned magic;
        const char* name;
    };
    EXPECT_EQ(static_cast<const test_module*>(m)->magic, 0x484d4931u);
    EXPECT_STREQ(static_cast<const test_module*>(m)->name, "test module");
    EXPECT_NE(hw::dlopen("/system/lib/hw/testmod.default.so", RTLD_NOW), nullptr);
}

TEST(SeamWakeLocks, AppendNames) {
    TempRoot root;
    root.mkdirs("/sys/power");
    EXPECT_EQ(hw::acquire_wake_lock("gps"), 0);
    EXPECT_EQ(hw::acquire_wake_lock("bt"), 0);
    EXPECT_EQ(hw::release_wake_lock("gps"), 0);
    // Each call appends one line. Releasing "gps" writes to wake_unlock and leaves its line in
    // wake_lock, so the files are a record of requests and not a list of the locks held.
    EXPECT_EQ(root.read("/sys/power/wake_lock"), "gps\nbt\n");
    EXPECT_EQ(root.read("/sys/power/wake_unlock"), "gps\n");
    EXPECT_EQ(hw::acquire_wake_lock(""), -1);
}

TEST(SeamPower, WithoutSimulatorRecordsAndEndsTheProgram) {
    TempRoot root;
    // power_off() ends the process that calls it, so it runs in a child and the test reads the
    // child's status.
    pid_t pid = fork();
    if (pid == 0) {
        hw::power_off();   /* must end the child with status 0 */
        // Reached only if power_off() returns; 99 then differs from the expected 0. _exit() keeps
        // the child from running the test program's own exit handlers.
        _exit(99);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(root.read("/.handsim/power.log"), "poweroff pid=" + std::to_string(pid) + "\n");
}

TEST(SeamLog, WithoutLoggerALineOnStandardError) {
    TempRoot root;   /* no simulator: no logger device in the tree */
    testing::internal::CaptureStderr();
    // Two trailing newlines here and none in the next call must both come out as exactly one line
    // end.
    hw::log_print(hw::LOG_ERROR, "FACTORY", "[%s] failed %d\n\n", "fb_init", 5);
    hw::log_print(hw::LOG_DEBUG, "BENCHTEST", "plain");
    std::string err = testing::internal::GetCapturedStderr();
    char expect[128];
    snprintf(expect, sizeof expect, "E/FACTORY(%5d): [fb_init] failed 5\nD/BENCHTEST(%5d): plain\n",
             getpid(), getpid());
    EXPECT_EQ(err, expect);
}

TEST(SeamFiles, HelpersWorkUnderTheRoot) {
    TempRoot root;
    root.mkdirs("/data");
    ASSERT_EQ(hw::mkdir("/data/x", 0755), 0);
    FILE* f = hw::fopen("/data/x/a", "w");
    ASSERT_NE(f, nullptr);
    fputs("hi", f);
    fclose(f);
    EXPECT_EQ(root.read("/data/x/a"), "hi");
    EXPECT_EQ(hw::rename("/data/x/a", "/data/x/b"), 0);
    EXPECT_EQ(hw::access("/data/x/b", R_OK), 0);
    struct stat st;
    EXPECT_EQ(hw::stat("/data/x/b", &st), 0);
    EXPECT_EQ(st.st_size, 2);
    int fd = hw::open("/data/x/b", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The caller passed only O_RDONLY, so hw::open() adds close-on-exec itself; tools started
    // later do not inherit the descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(hw::close(fd), 0);
    EXPECT_EQ(hw::unlink("/data/x/b"), 0);
    // rmdir() succeeds only on an empty folder, so this also confirms that the rename left no "a"
    // behind and that "b" is gone.
    EXPECT_EQ(hw::rmdir("/data/x"), 0);
}

}  // namespace
