/* faultsweep_test.cpp -- the sweep finds what it promises to find: a
 * program that crashes, hangs or damages its stored file under an injected
 * failure is reported and fails the sweep; the real magd passes; bad usage
 * is refused. The faulty programs are small scripts in place of magd that
 * misbehave only when HW_FAULT is set and run the real magd otherwise (so the
 * counting run sees real calls). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/simfixture.h"

namespace {

struct Out {
    int status = -1;
    std::string text;
};

Out sweep(const std::vector<std::string>& args, const std::string& dir) {
    std::string out = dir + "/sweep.out";
    std::vector<std::string> argv = {simtest::SimFixture::bin("faultsweep")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, simtest::slurp(out)};
}

/* DIR/handsim, the real one; DIR/magd, the script. */
std::string bin_dir(const std::string& base, const std::string& misbehave) {
    std::string dir = base + "/bin";
    ::mkdir(dir.c_str(), 0700);
    EXPECT_EQ(::symlink(simtest::SimFixture::bin("handsim").c_str(), (dir + "/handsim").c_str()), 0);
    std::string script = "#!/bin/sh\nif [ -n \"$HW_FAULT\" ]; then\n" + misbehave + "\nfi\nexec '" +
                         simtest::SimFixture::bin("magd") + "' \"$@\"\n";
    FILE* f = fopen((dir + "/magd").c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    ::chmod((dir + "/magd").c_str(), 0700);
    return dir;
}

TEST(FaultSweep, ReportsCrashesHangsAndDamageAndFailsTheSweep) {
    struct Case {
        const char* misbehave;   /* shell text run when HW_FAULT is set */
        const char* verdict;     /* on the run's line */
        const char* summary;
    } cases[] = {
        {"kill -SEGV $$", "CRASHED", "1 runs, 1 crashed, 0 hung, 0 damaged"},
        {"echo 'ERROR: AddressSanitizer: heap-use-after-free' >&2; exit 1", "CRASHED", "1 crashed"},
        {"trap '' TERM; while :; do sleep 1; done", "HUNG", "0 crashed, 1 hung, 0 damaged"},
        {"mkdir -p \"$HANDSET_ROOT/data/misc\"; printf 'HSUC_HDST_FORM0 = 3\\nAO.x = 1' > "
         "\"$HANDSET_ROOT/data/misc/magd_set.txt\"",
         "DAMAGED", "0 crashed, 0 hung, 1 damaged"},
    };
    for (const Case& c : cases) {
        std::string base = simtest::make_temp_dir("faultsweep-test.");
        std::string bin = bin_dir(base, c.misbehave);
        Out o = sweep({"magd", "--bin", bin, "--calls", "rename", "--max-n", "1", "--timeout", "8"}, base);
        EXPECT_EQ(o.status, 1) << c.misbehave << "\n" << o.text;
        EXPECT_NE(o.text.find("rename:1:EIO"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find(c.verdict), std::string::npos) << c.misbehave << "\n" << o.text;
        EXPECT_NE(o.text.find(c.summary), std::string::npos) << c.misbehave << "\n" << o.text;
        simtest::remove_tree(base);
    }
}

TEST(FaultSweep, AChangedOutcomeAlsoNamesTheLoggedReason) {
    std::string base = simtest::make_temp_dir("faultsweep-test.");
    std::string bin = bin_dir(base, ":");
    /* open 2 is the magnetometer's: magd logs why and ends before measuring. */
    Out o = sweep({"magd", "--bin", bin, "--calls", "open", "--max-n", "2"}, base);
    EXPECT_EQ(o.status, 0) << o.text;
    size_t at = o.text.find("open:2:EIO");
    ASSERT_NE(at, std::string::npos) << o.text;
    const std::string line = o.text.substr(at, o.text.find('\n', at) - at);
    EXPECT_NE(line.find("| outcome: "), std::string::npos) << line;
    EXPECT_NE(line.find("; logged: E/MAGD2: VZD_InitDevice:1 open Error (Input/output error)"), std::string::npos)
        << line;
    simtest::remove_tree(base);
}

TEST(FaultSweep, RealMagdPassesAndTheFailureIsVisible) {
    std::string base = simtest::make_temp_dir("faultsweep-test.");
    std::string bin = bin_dir(base, ":");
    Out o = sweep({"magd", "--bin", bin, "--calls", "rename,chmod:EACCES", "--max-n", "1", "--jobs", "2"}, base);
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("rename:1:EIO"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("chmod:1:EACCES"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("SaveParameters:4 rename Error (Input/output error)"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("faultsweep: 2 runs, 0 crashed, 0 hung, 0 damaged, 0 silent"), std::string::npos) << o.text;
    simtest::remove_tree(base);
}

/* A magd that keeps no counts (as one built without the injection table) is
 * not swept clean: the sweep says it reached nothing and fails. */
TEST(FaultSweep, AProgramThatCountsNoCallFailsTheSweep) {
    std::string base = simtest::make_temp_dir("faultsweep-test.");
    std::string bin = bin_dir(base, ":");
    std::string script = "#!/bin/sh\nunset HW_FAULT_COUNTS\nexec '" + simtest::SimFixture::bin("magd") + "' \"$@\"\n";
    FILE* f = fopen((bin + "/magd").c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    Out o = sweep({"magd", "--bin", bin, "--calls", "rename", "--max-n", "1"}, base);
    EXPECT_EQ(o.status, 1) << o.text;
    EXPECT_NE(o.text.find("counted no seam call"), std::string::npos) << o.text;
    EXPECT_EQ(o.text.find("0 runs, 0 crashed"), std::string::npos) << o.text;
    simtest::remove_tree(base);
}

TEST(FaultSweep, BadUsageIsRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"nosuch"}, "no scenario for \"nosuch\""},
        {{}, "no PROGRAM given"},
        {{"magd", "--calls", "opne"}, "unknown call \"opne\""},
        {{"magd", "--calls", "open:short"}, "only read and write can be short"},
        {{"magd", "--max-n", "0"}, "--max-n takes a number"},
        {{"magd", "--bin", "/nonexistent"}, "no /nonexistent/magd"},
    };
    std::string base = simtest::make_temp_dir("faultsweep-test.");
    for (const Case& c : cases) {
        Out o = sweep(c.args, base);
        EXPECT_EQ(o.status, 2) << o.text;
        EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
    }
    simtest::remove_tree(base);
}

}  // namespace
