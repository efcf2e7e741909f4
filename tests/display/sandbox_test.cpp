/* sandbox_test.cpp -- hwsandbox keeps a stray clock call off the host,
 * passes exit statuses and signals through, and runs ARM programs with the
 * interpreter it is given. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/display/ns_link.h"

namespace {

const std::string kSandbox = std::string(HW_BIN_DIR) + "/hwsandbox";

struct Child {
    pid_t pid = -1;
    int out = -1;  /* read end of the child's standard output */
};

Child start(std::vector<std::string> args) {
    int p[2];
    Child c;
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(p[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    close(p[1]);
    c.out = p[0];
    return c;
}

std::string read_line(int fd) {
    std::string s;
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
    return s;
}

std::string read_all(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
}

/* Exit code as a shell reports it: 128 + N for signal N. */
int finish(Child& c) {
    int status = 0;
    if (c.out >= 0) close(c.out);
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

/* Host wall clock minus monotonic clock, in seconds: constant unless someone
 * sets the clock. */
double clock_offset() {
    timespec rt, mono;
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (rt.tv_sec - mono.tv_sec) + (rt.tv_nsec - mono.tv_nsec) / 1e9;
}

}  // namespace

TEST(Sandbox, ClockSettingFailsInsideAndHostClockStays) {
    double before = clock_offset();
    Child c = start({kSandbox, SANDBOX_PROBE, ns_link("user"), ns_link("pid")});
    ASSERT_GT(c.pid, 0);
    std::string out = read_all(c.out);
    int code = finish(c);
    if (code == 77) GTEST_SKIP() << "SANDBOX NOT AVAILABLE, clock test not run: " << out;
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("clock_settime -1 EPERM"), std::string::npos) << out;
    EXPECT_NE(out.find("settimeofday -1 EPERM"), std::string::npos) << out;
    EXPECT_NEAR(clock_offset(), before, 0.5);
}

TEST(Sandbox, ExitStatusPassesThrough) {
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{kSandbox, "/bin/sh", "-c", "exit 3"}, 3},
        {{kSandbox, "/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{kSandbox, "/nonexistent/program"}, 127},
        {{kSandbox}, 2},
        {{kSandbox, "--bogus", "/bin/true"}, 2},
        {{kSandbox, "--arm-interpreter"}, 2},
        {{kSandbox, "--arm-interpreter", "no-such-interpreter", "/bin/true"}, 2},
        {{kSandbox, "--arm-interpreter", "/nonexistent/qemu-arm", "/bin/true"}, 2},
    };
    for (auto& tc : cases) {
        Child c = start(tc.args);
        ASSERT_GT(c.pid, 0);
        EXPECT_EQ(finish(c), tc.code) << tc.args.back();
    }
}

TEST(Sandbox, TerminateReachesTheProgram) {
    /* The program says it is ready, then waits; SIGTERM to the launcher must
     * end it (as Ctrl-C in `make run` does), though it runs as a child of
     * the namespace's PID 1. */
    Child c = start({kSandbox, "/bin/sh", "-c", "echo ready; exec sleep 300"});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(read_line(c.out), "ready");
    kill(c.pid, SIGTERM);
    EXPECT_EQ(finish(c), 128 + SIGTERM);
}

/* An executable with a 32-bit ARM ELF header is handed to the interpreter
 * given (echo here, so the test needs no emulator): run directly, and run by
 * a program inside, as an ARM program executing itself does. Without the
 * option the kernel cannot run it. */
TEST(Sandbox, ArmProgramsRunWithTheInterpreterGiven) {
    Child probe = start({kSandbox, "--check"});
    ASSERT_GT(probe.pid, 0);
    std::string check = read_all(probe.out);
    if (finish(probe) != 0) GTEST_SKIP() << "SANDBOX NOT AVAILABLE: " << check;
    struct utsname u;
    int major = 0, minor = 0;
    if (uname(&u) != 0 || sscanf(u.release, "%d.%d", &major, &minor) != 2 ||
        major * 100 + minor < 607)
        GTEST_SKIP() << "binfmt_misc of a sandbox's own needs Linux 6.7";

    std::string dir = testing::TempDir() + "sandbox-arm-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string prog = dir + "/armprog";
    /* ELF, 32-bit, little endian, version 1; type EXEC, machine ARM (40). */
    unsigned char header[52] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    header[16] = 2;
    header[18] = 40;
    int fd = open(prog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, header, sizeof header), (ssize_t)sizeof header);
    close(fd);

    struct Case {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {{kSandbox, "--arm-interpreter", "echo", "--", prog, "a", "b"}, prog + " a b\n", 0},
        {{kSandbox, "--arm-interpreter", "echo", "--", "/bin/sh", "-c", "exec \"$0\" child", prog},
         prog + " child\n", 0},
        {{kSandbox, "--", "/bin/sh", "-c", "exec \"$0\" 2>/dev/null", prog}, "", -1},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.args[1]);
        Child c = start(tc.args);
        ASSERT_GT(c.pid, 0);
        std::string out = read_all(c.out);
        int code = finish(c);
        EXPECT_EQ(out, tc.out);
        if (tc.code >= 0)
            EXPECT_EQ(code, tc.code);
        else
            EXPECT_NE(code, 0);
    }
    unlink(prog.c_str());
    rmdir(dir.c_str());
}
