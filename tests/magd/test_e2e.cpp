/* test_e2e.cpp -- magd against handsim's magnetometer: the framework enables
 * the orientation output at 50 Hz, magd measures and hands back YPR records
 * at that rate, and on disabling writes the parameter file. */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/simfixture.h"

namespace {

std::map<std::string, std::string> mag_state(simtest::SimFixture& sim)
{
    auto r = sim.handsim({"mag"});
    std::map<std::string, std::string> m;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
}

std::vector<long> words(const std::string& s)
{
    std::vector<long> v;
    std::istringstream in(s);
    for (long w; in >> w;)
        v.push_back(w);
    return v;
}

}  // namespace

TEST(MagdOnHandsim, MeasuresAtTheRequestedRateAndSavesOnDisable)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.delay3 = 20", "mag.field_ut = 50", "mag.inclination = 60",
                     "mag.motion = fixed:90,0,0"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start({"magd"});
    ASSERT_TRUE(sim.wait_log("open status request 1 waiting")) << magd->output();
    EXPECT_EQ(mag_state(sim)["ypr"], "0");  /* nothing while disabled */

    ASSERT_TRUE(sim.set("mag.enable", "1"));
    auto w = sim.handsim({"mag", "wait", "60", "30"});
    ASSERT_EQ(w.status, 0) << w.err << sim.log("MAGD2");
    auto st = mag_state(sim);
    double rate = std::stod(st["ypr_rate_hz"]);
    EXPECT_GT(rate, 40.0);  /* late wake-ups on a loaded machine only lower it */
    EXPECT_LT(rate, 51.0);
    EXPECT_EQ(st["ypr_slot3"], st["ypr"]);  /* only the orientation slot is enabled */
    EXPECT_EQ(st["ypr_slot1"], "0");
    /* Facing east, flat: the calibrated field is 50 uT at 60 degrees down,
     * 833 units at full strength: (-416.5, 0, -721.4) in device axes. */
    auto rec = words(st["last_ypr"]);
    ASSERT_EQ(rec.size(), 23u);
    EXPECT_EQ(rec[0], 8);
    EXPECT_NEAR(rec[5], -417, 3);
    EXPECT_NEAR(rec[6], 0, 3);
    EXPECT_NEAR(rec[7], -722, 3);
    EXPECT_NEAR(rec[3], 1024, 1);  /* gravity, screen up */

    ASSERT_TRUE(sim.set("mag.enable", "0"));
    ASSERT_TRUE(sim.wait_log("open status request 2 waiting")) << sim.log("MAGD2");
    std::string file = sim.read_file("/data/misc/magd_set.txt");
    std::istringstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 55u) << file;
    const std::regex int_line(R"(^[A-Z_0-9]+(\.[xyz])? = -?[0-9]+$)");
    const std::regex dbl_line(R"(^DOEP_PRMS_FORM[01]\[[0-9]+\] = +-?[0-9]+\.[0-9]{12}$)");
    for (size_t i = 0; i < lines.size(); i++) {
        bool doep = (i % 26) >= 10 && i < 52;
        EXPECT_TRUE(std::regex_match(lines[i], doep ? dbl_line : int_line)) << i << ": " << lines[i];
    }
    EXPECT_EQ(lines[0].rfind("HSUC_HDST_FORM0 = ", 0), 0u);
    EXPECT_EQ(lines[25].rfind("DOEP_PRMS_FORM0[15] = ", 0), 0u);
    EXPECT_EQ(lines[26].rfind("HSUC_HDST_FORM1 = ", 0), 0u);
    EXPECT_EQ(lines[52].rfind("AO.x = ", 0), 0u);

    /* The daemon stops measuring once disabled. */
    auto after = mag_state(sim);
    EXPECT_EQ(after["enabled"], "0");
    magd->stop();
}

/* The console self test against the simulated chip: identity, fuse ROM,
 * single and self-test measurements. */
TEST(MagdOnHandsim, ConsoleSelfTest)
{
    struct Case {
        const char* scenario;
        const char* expect;
    } cases[] = {
        {"mag.asa = 170,168,160", "FST_VZ3310 result 1"},
        {"mag.wia = 72,6", "FST_VZ3310 result -1"},
        {"mag.selftest = 0,0,-20", "FST_VZ3310 result -1"},
    };
    for (const Case& c : cases) {
        simtest::SimOptions opts;
        opts.scenario = {c.scenario};
        simtest::SimFixture sim(opts);
        ASSERT_TRUE(sim.ok()) << sim.error();
        auto r = sim.run({"magd", "-s"}, 30000, "T\nq\n");
        EXPECT_EQ(r.status, 0) << c.scenario << r.err;
        std::string log = sim.log("MAGD2");
        EXPECT_NE(log.find(c.expect), std::string::npos) << c.scenario << "\n" << log;
        EXPECT_NE(log.find("SLF_ST2"), std::string::npos) << "every step runs";
    }
}

/* A chip that reports magnetic overflow: the samples never reach the
 * history, every one is logged, and the records still go out. */
TEST(MagdOnHandsim, OverflowSamplesAreReportedAndSkipped)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.enable = 1", "mag.overflow = 1"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start({"magd"});
    ASSERT_EQ(sim.handsim({"mag", "wait", "20", "30"}).status, 0) << sim.log("MAGD2");
    EXPECT_TRUE(sim.wait_log("GetMagneticVector has failed (0x0004)."));
    auto rec = words(mag_state(sim)["last_ypr"]);
    ASSERT_EQ(rec.size(), 23u);
    EXPECT_EQ(rec[5], 0);  /* no sample was ever taken */
    EXPECT_EQ(rec[8], 0);
    magd->stop();
}

/* Stopped by init while measuring: the run's parameters are saved and the
 * daemon ends cleanly. */
TEST(MagdOnHandsim, TerminationWhileMeasuringSavesTheParameters)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.enable = 1"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start({"magd"});
    ASSERT_EQ(sim.handsim({"mag", "wait", "20", "30"}).status, 0) << sim.log("MAGD2");
    EXPECT_FALSE(sim.exists("/data/misc/magd_set.txt"));
    EXPECT_EQ(magd->stop(15, 10000), 0);
    std::string file = sim.read_file("/data/misc/magd_set.txt");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 55) << file;
    EXPECT_NE(sim.log("MAGD2").find("MAGD end (0)."), std::string::npos);
    EXPECT_EQ(mag_state(sim)["mode"], "0");  /* the chip was powered down */
}
