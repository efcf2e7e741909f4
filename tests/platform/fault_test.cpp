/* fault_test.cpp -- injected failures of the seam's calls: the HW_FAULT
 * syntax, the N-th call failing as asked, the shared counts, the refusal at
 * start-up and the tools a program runs staying clear of its faults. */
#include "platform/fault.h"
#include "platform/hw.h"
#include "platform/process.h"
#include "tests/platform/temproot.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Checks the fault layer from inside, by arming a spec and then making hw:: calls, and from
// outside, through the environment handed to child processes. A spec's call numbers start at 1 and
// run separately for each call name, so adding or reordering an hw:: call in a test changes which
// one fails. Arming goes through a function with no handle and so outlasts the call that did it;
// tests that arm in this process hold an Armed object for as long as the faults or counts are
// needed. Plain :: calls go straight to the system and leave the counts alone.
extern char** environ;

namespace {

using seamtest::TempRoot;
namespace fault = hw::fault;

/* Disarms whatever a test armed. */
struct Armed {
    // Stores the outcome in ok and error for the test to assert on, because gtest's ASSERT macros
    // return from the enclosing function and cannot be used in a constructor.
    explicit Armed(const std::string& text, const std::string& counts = "") {
        ok = fault::configure(text, counts, &error);
    }
    // Also runs when an ASSERT leaves the test early, so a failed test does not pass its faults on
    // to the next one.
    ~Armed() {
        std::string e;
        fault::configure("", "", &e);
    }
    bool ok;
    std::string error;
};

TEST(FaultSpec, ParsesOrSaysWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;   /* nullptr: valid */
    } cases[] = {
        {"open:1", nullptr},
        {"read:3:short,write:1:ENOSPC,poll:2:EINTR,ioctl:7:5", nullptr},
        {"fsync:1:EIO,fsync:4", nullptr},
        {"opne:1", "unknown call \"opne\""},
        {"open", "is not CALL:N[:ERRNO]"},
        {"open:1:EIO:x", "is not CALL:N[:ERRNO]"},
        {"open:0", "is not a call number"},
        {"open:-1", "is not a call number"},
        {"open:x", "is not a call number"},
        {"open:1:EBOGUS", "unknown errno \"EBOGUS\""},
        {"open:1:0", "unknown errno"},
        {"open:1:short", "only read and write can be short"},
        {"open:1,", "is not CALL:N[:ERRNO]"},
    };
    // Both results are declared inside the loop, so no case sees what an earlier one left behind.
    // The expected text need only occur somewhere in the message.
    for (const auto& c : cases) {
        std::vector<fault::Spec> specs;
        std::string error;
        bool ok = fault::parse(c.text, &specs, &error);
        EXPECT_EQ(ok, c.error == nullptr) << c.text << ": " << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
    std::vector<fault::Spec> specs;
    std::string error;
    ASSERT_TRUE(fault::parse("read:3:short,ioctl:7:5", &specs, &error));
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].call, fault::READ);
    EXPECT_EQ(specs[0].n, 3u);
    EXPECT_EQ(specs[0].err, fault::kShort);
    EXPECT_EQ(specs[1].call, fault::IOCTL);
    // A number in the errno place is taken as the value itself: ioctl:7:5 yields err 5.
    EXPECT_EQ(specs[1].err, 5);
    /* Every name of the table is found again, and none twice. */
    for (int i = 0; i < fault::kCallCount; i++) EXPECT_EQ(fault::find(fault::info(i).name), i);
}

TEST(FaultInjection, TheNthCallFailsAsAskedAndOnlyThatOne) {
    TempRoot root;
    // Declared after root, so it is destroyed first and the faults are disarmed before the root is
    // torn down.
    Armed armed("mkdir:2,write:2:ENOSPC,read:1:short,poll:1:EINTR,fopen:1,property_get:1");
    ASSERT_TRUE(armed.ok) << armed.error;

    EXPECT_EQ(hw::mkdir("/d1", 0755), 0);
    errno = 0;
    EXPECT_EQ(hw::mkdir("/d2", 0755), -1);
    EXPECT_EQ(errno, EIO);   /* the default */
    EXPECT_NE(::access(root.host("/d2").c_str(), F_OK), 0) << "a failed call must not act";
    // The third mkdir succeeds: the fault hits call 2 alone and does not stick.
    EXPECT_EQ(hw::mkdir("/d3", 0755), 0);

    int fd = hw::open("/d1/f", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(hw::write(fd, "abcd", 4), 4);
    errno = 0;
    EXPECT_EQ(hw::write(fd, "efgh", 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    // The failed write put nothing in the file and did not move the offset, so this one lands
    // right behind "abcd" and the file ends up 8 bytes long.
    EXPECT_EQ(hw::write(fd, "ijkl", 4), 4);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    char buf[16] = {};
    EXPECT_EQ(hw::read(fd, buf, 8), 4) << "short: half of what was asked";
    // Asks for 8 again but only 4 bytes are left after the short read, so this result comes from
    // the end of the file and not from a fault.
    EXPECT_EQ(hw::read(fd, buf + 4, 8), 4);
    EXPECT_STREQ(buf, "abcdijkl");
    hw::close(fd);

    // poll ignores a negative descriptor and a zero timeout returns at once, so EINTR can only
    // come from the injected fault.
    struct pollfd p = {-1, 0, 0};
    errno = 0;
    EXPECT_EQ(hw::poll(&p, 1, 0), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(hw::poll(&p, 1, 0), 0);

    EXPECT_EQ(hw::fopen("/d1/f", "r"), nullptr);
    FILE* f = hw::fopen("/d1/f", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);

    ASSERT_EQ(hw::property_set("fault.test", "on"), 0);
    char value[hw::PROP_VALUE_MAX];
    hw::property_get("fault.test", value, "default");
    EXPECT_STREQ(value, "default") << "an unreadable property gives the default";
    hw::property_get("fault.test", value, "default");
    EXPECT_STREQ(value, "on");

    // Failed calls count too: /d1, the refused /d2 and /d3 make 3.
    EXPECT_EQ(fault::count(fault::MKDIR), 3u);
    EXPECT_EQ(fault::count(fault::WRITE), 3u);
}

TEST(FaultInjection, CountsAreSharedWithForkedChildrenAndKeptInTheFile) {
    TempRoot root;
    std::string counts = root.host("/.handsim/counts");
    {
        // An empty spec makes nothing fail; only the counting is under test.
        Armed armed("", counts);
        ASSERT_TRUE(armed.ok) << armed.error;
        EXPECT_EQ(hw::mkdir("/a", 0755), 0);
        pid_t pid = hw::fork_bound_child();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct stat st;
            hw::mkdir("/b", 0755);
            hw::stat("/b", &st);
            // _exit keeps the child from running on into the rest of the test and from running
            // exit handlers inherited from the parent.
            _exit(0);
        }
        int st = 0;
        hw::wait_child(pid, &st);
        EXPECT_EQ(fault::count(fault::MKDIR), 2u);
        EXPECT_EQ(fault::count(fault::FORK), 1u);
        /* A child that starts the program again (same environment) joins
         * the counts instead of starting them afresh under the parent. */
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string e;
            // Status 3 makes a failed configure show up in the parent's check of st.
            if (!fault::configure("", counts, &e)) _exit(3);
            hw::mkdir("/c", 0755);
            _exit(0);
        }
        ASSERT_EQ(hw::wait_child(pid, &st), pid);
        EXPECT_EQ(st, 0);
        // One mkdir each from the parent, the first child and the second child. Had the second
        // child reset the counts, this would be 1.
        EXPECT_EQ(fault::count(fault::MKDIR), 3u);
    }
    /* The file holds the magic and one count per call, in table order. */
    std::string raw = simtest::slurp(counts);
    ASSERT_EQ(raw.size(), sizeof(uint64_t) * (1 + fault::kCallCount));
    uint64_t v[1 + fault::kCallCount];
    memcpy(v, raw.data(), sizeof v);
    EXPECT_EQ(v[0], fault::kCountsMagic);
    // The magic takes slot 0, so each call's count sits one past its table index.
    EXPECT_EQ(v[1 + fault::MKDIR], 3u);
    EXPECT_EQ(v[1 + fault::STAT], 1u);
    EXPECT_EQ(v[1 + fault::OPEN], 0u);
}

TEST(FaultInjection, ToolsTheProgramRunsDoNotInheritItsFaults) {
    TempRoot root;
    setenv("HW_FAULT", "open:1", 1);
    setenv("HW_FAULT_COUNTS", "/nonexistent/counts", 1);
    char out[64];
    // The shell's ${VAR-none} gives "none" only for an unset variable; one that was set but empty
    // would print nothing, so this proves removal.
    const char* argv[] = {"sh", "-c", "echo ${HW_FAULT-none} ${HW_FAULT_COUNTS-none}", nullptr};
    int st = hw::spawn_output(argv, out, sizeof out);
    // Unset before the checks, so the values cannot reach later tests.
    unsetenv("HW_FAULT");
    unsetenv("HW_FAULT_COUNTS");
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(out, "none none\n");
}

/* A program started with a HW_FAULT it cannot use ends before it does
 * anything, as for a usage error; one it can use runs. */
TEST(FaultInjection, BadValueIsRefusedAtStart) {
    struct Case {
        const char* value;
        int status;
        const char* says;
    } cases[] = {
        {"nosuch:1", 2, "HW_FAULT: unknown call \"nosuch\""},
        {"open:1:short", 2, "only read and write can be short"},
        {"open:99", 1, "needs a simulated handset"},   /* accepted: the program goes on to its own check */
    };
    for (const auto& c : cases) {
        std::string env_fault = std::string("HW_FAULT=") + c.value;
        std::string errfile = simtest::make_temp_dir("faulterr.") + "/err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string magd = simtest::SimFixture::bin("magd");
        char* argv[] = {const_cast<char*>(magd.c_str()), nullptr};
        // The child gets these two entries and nothing else from this process's environment.
        char* envp[] = {const_cast<char*>(env_fault.c_str()), const_cast<char*>("HANDSET_ROOT="), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, magd.c_str(), &fa, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        std::string err = simtest::slurp(errfile);
        // Removes the directory made for this case, found by cutting the file name off the path,
        // before the remaining checks can leave the test.
        simtest::remove_tree(errfile.substr(0, errfile.rfind('/')));
        // The exit status means something only if the program exited by itself and was not killed
        // by a signal.
        ASSERT_TRUE(WIFEXITED(st)) << c.value;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.value << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.value << ": " << err;
    }
}

}  // namespace
