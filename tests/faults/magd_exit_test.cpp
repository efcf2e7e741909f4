/* magd_exit_test.cpp -- magd against handsim at its most fragile moments: a
 * termination signal a few milliseconds after a disable ends the process
 * cleanly (one exit path), and SIGKILL at any moment of a parameter save
 * leaves the old or the new file, whole. */
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>

#include "tests/support/simfixture.h"

namespace {

/* A parameter file as the daemon writes it: 55 lines, the last "AO.z = N". */
bool whole(const std::string& file)
{
    int lines = 0;
    std::istringstream in(file);
    std::string l, last;
    while (std::getline(in, l)) {
        lines++;
        last = l;
    }
    return lines == 55 && file.back() == '\n' && last.rfind("AO.z = ", 0) == 0;
}

void pause_us(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

/* Waits until the daemon's start line is logged the n-th time: the daemon
 * of this run has its termination handler in place. */
bool started(simtest::SimFixture& sim, int n)
{
    for (int i = 0; i < 3000; i++) {
        const std::string log = sim.log("MAGD2");
        int seen = 0;
        for (size_t at = log.find(") started."); at != std::string::npos; at = log.find(") started.", at + 1))
            seen++;
        if (seen >= n) return true;
        pause_us(10000);
    }
    return false;
}

TEST(MagdFaults, TerminationRightAfterDisableEndsCleanly)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.enable = 1"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::mt19937 rng(12345);
    for (int run = 0; run < 8; run++) {
        ASSERT_TRUE(sim.set("mag.enable", "1"));
        auto magd = sim.start({"magd"});
        /* The measurements counted may be an earlier run's: the signal must
         * find this run's daemon past its start. */
        ASSERT_TRUE(started(sim, run + 1)) << sim.log("MAGD2");
        ASSERT_EQ(sim.handsim({"mag", "wait", "3", "30"}).status, 0) << sim.log("MAGD2");
        ASSERT_TRUE(sim.set("mag.enable", "0"));
        pause_us(std::uniform_int_distribution<long>(0, 4000)(rng));
        EXPECT_EQ(magd->stop(15, 10000), 0) << "run " << run << "\n" << magd->output();
        std::string out = magd->output();
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        EXPECT_TRUE(whole(sim.read_file("/data/misc/magd_set.txt"))) << "run " << run;
    }
}

TEST(MagdFaults, KillDuringSaveLeavesOldOrNewFileWhole)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.enable = 1"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::mt19937 rng(777);
    for (int run = 0; run < 12; run++) {
        ASSERT_TRUE(sim.set("mag.enable", "1"));
        auto magd = sim.start({"magd"});
        ASSERT_EQ(sim.handsim({"mag", "wait", "2", "30"}).status, 0) << sim.log("MAGD2");
        ASSERT_TRUE(sim.set("mag.enable", "0"));   /* starts the save */
        pause_us(std::uniform_int_distribution<long>(0, 3000)(rng));
        magd->stop(9, 5000);
        if (sim.exists("/data/misc/magd_set.txt")) {
            EXPECT_TRUE(whole(sim.read_file("/data/misc/magd_set.txt"))) << "run " << run << ":\n"
                                                                           << sim.read_file("/data/misc/magd_set.txt");
        }
    }
}

}  // namespace
