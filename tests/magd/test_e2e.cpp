/* test_e2e.cpp -- magd against handsim's magnetometer: the framework enables
 * the orientation output at 50 Hz, magd measures and hands back YPR records
 * at that rate, and on disabling writes the parameter file. */
#include <gtest/gtest.h>

#include <ctype.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "magd/params.h"
#include "magd/pdc.h"
#include "magd/prms.h"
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

/* "KEY = INTEGER" with KEY of capitals, digits and '_' and an optional
 * ".x", ".y" or ".z". */
bool int_line(const std::string& l)
{
    size_t eq = l.find(" = ");
    if (eq == std::string::npos || eq == 0)
        return false;
    std::string key = l.substr(0, eq), value = l.substr(eq + 3);
    size_t base_end = key.size();
    if (key.size() > 2 && key[key.size() - 2] == '.' &&
        std::string("xyz").find(key.back()) != std::string::npos)
        base_end -= 2;
    for (size_t i = 0; i < base_end; i++)
        if (!(isupper((unsigned char)key[i]) || isdigit((unsigned char)key[i]) || key[i] == '_'))
            return false;
    size_t i = value[0] == '-' ? 1 : 0;
    if (i >= value.size())
        return false;
    for (; i < value.size(); i++)
        if (!isdigit((unsigned char)value[i]))
            return false;
    return base_end > 0;
}

/* "DOEP_PRMS_FORMf[i] = VALUE" with VALUE as "%20.12lf" writes it: right-
 * aligned in 20 characters, 12 decimals. */
bool double_line(const std::string& l)
{
    const std::string head = "DOEP_PRMS_FORM";
    if (l.rfind(head, 0) != 0 || l.size() < head.size() + 4)
        return false;
    size_t eq = l.find("] = ");
    if (eq == std::string::npos)
        return false;
    std::string value = l.substr(eq + 4);
    size_t dot = value.find('.');
    if (value.size() < 20 || dot == std::string::npos || value.size() - dot - 1 != 12)
        return false;
    size_t i = value.find_first_not_of(' ');
    if (value[i] == '-')
        i++;
    for (; i < value.size(); i++)
        if (i != dot && !isdigit((unsigned char)value[i]))
            return false;
    return true;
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
    /* The loop's rate row and timers are checked on a virtual clock (the
     * loop tests); here the daemon keeps about the rate asked for. Late
     * wake-ups on a loaded machine only lower it, by a third at times. */
    EXPECT_GT(rate, 25.0);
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
    for (size_t i = 0; i < lines.size(); i++) {
        bool doep = (i % 26) >= 10 && i < 52;
        EXPECT_TRUE(doep ? double_line(lines[i]) : int_line(lines[i])) << i << ": " << lines[i];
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

/* mag wait's time-out is in real seconds, as the other wait verbs': at a
 * high time scale 30 handset seconds would be over before the daemon has
 * even started. */
TEST(MagdOnHandsim, WaitTimeOutIsInRealSecondsWhateverTheTimeScale)
{
    simtest::SimOptions opts;
    opts.time_scale = 1000;
    opts.scenario = {"mag.enable = 1"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start({"magd"});
    auto w = sim.handsim({"mag", "wait", "20", "30"});
    EXPECT_EQ(w.status, 0) << w.err << sim.log("MAGD2");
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

/* The driver counts an output as enabled only when its slot has a period:
 * with the framework switch on but every slot off the daemon keeps waiting;
 * turning the last slot off ends the run as a disable does. */
TEST(MagdOnHandsim, OutputsAreEnabledByTheirDelaySlots)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.enable = 1", "mag.delay3 = -1"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start({"magd"});
    ASSERT_TRUE(sim.wait_log("open status request 1 waiting")) << magd->output();
    auto idle = mag_state(sim);
    EXPECT_EQ(idle["enabled"], "0");
    EXPECT_EQ(idle["ypr"], "0");

    ASSERT_TRUE(sim.set("mag.delay1", "50"));
    ASSERT_EQ(sim.handsim({"mag", "wait", "5", "30"}).status, 0) << sim.log("MAGD2");
    auto st = mag_state(sim);
    EXPECT_EQ(st["ypr_slot1"], st["ypr"]);
    EXPECT_EQ(st["ypr_slot3"], "0");

    ASSERT_TRUE(sim.set("mag.delay1", "-1"));
    ASSERT_TRUE(sim.wait_log("open status request 2 waiting")) << sim.log("MAGD2");
    EXPECT_TRUE(sim.exists("/data/misc/magd_set.txt"));
    magd->stop();
}

/* A healthy simulated handset ships the identity pdc.txt, which the daemon
 * loads without complaint; mag.pdc = none leaves it out, and the daemon
 * reports the missing file as it does on a handset never calibrated. */
TEST(MagdOnHandsim, PdcFileIsShippedUnlessTheScenarioLeavesItOut)
{
    struct Case {
        std::vector<std::string> scenario;
        bool shipped;
    } cases[] = {{{}, true}, {{"mag.pdc = identity"}, true}, {{"mag.pdc = none"}, false}};
    for (const auto& c : cases) {
        simtest::SimOptions opts;
        opts.scenario = c.scenario;
        simtest::SimFixture sim(opts);
        ASSERT_TRUE(sim.ok()) << sim.error();
        const std::string label = c.scenario.empty() ? "default" : c.scenario[0];
        ASSERT_EQ(sim.exists(magd::PDC_FILE), c.shipped) << label;
        if (c.shipped) {
            magd::DaemonPrms p;
            magd::InitPrms(&p);
            ASSERT_EQ(magd::LoadPDCFile(sim.path(magd::PDC_FILE).c_str(), &p), 1) << label;
            int16_t m[9];
            ASSERT_TRUE(magd::PdcDecode(p.pdc, m)) << label;
            const int16_t identity[9] = {16384, 0, 0, 0, 16384, 0, 0, 0, 16384};
            EXPECT_TRUE(std::equal(m, m + 9, identity)) << label;
        }
        auto magd = sim.start({"magd"});
        ASSERT_TRUE(sim.wait_log("open status request 1 waiting")) << magd->output();
        std::string log = sim.log("MAGD2");
        const std::string complaint = c.shipped ? "LoadPDC" : "LoadPDC:1 fopen Error";
        EXPECT_EQ(log.find(complaint) != std::string::npos, !c.shipped) << label << "\n" << log;
        magd->stop();
    }
}

/* Any other mag.pdc value is bad usage of the scenario: the simulator does
 * not start, so no test runs against a handset it did not ask for. */
TEST(MagdOnHandsim, UnknownPdcValueStopsTheSimulator)
{
    simtest::SimOptions opts;
    opts.scenario = {"mag.pdc = identiy"};
    simtest::SimFixture sim(opts);
    EXPECT_FALSE(sim.ok());
}
