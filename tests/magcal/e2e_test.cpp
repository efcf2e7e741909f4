/* End to end: magd on the simulated handset, device waved in a figure eight
 * with a hard-iron offset of about one earth field. magd must reach full
 * accuracy (hdst 3) and report, once the device is held still, the model's
 * heading within 2 degrees RMS.
 *
 * The counts carry their quantisation (1.2 % of the field) but no added
 * noise: the samples' times follow the real scheduling of the run, and with
 * noise or soft iron the estimators' scatter (see docs/magd-accuracy.md)
 * would make the result depend on that timing. Noise and soft iron are
 * covered, deterministically, by magcal-eval and the DOEP unit tests. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/simfixture.h"

namespace {

struct MagReport {
    long ypr = -1;
    std::vector<long> last;  /* the 23 words of the last YPR record */
    double true_heading = -1, true_pitch = 0, true_roll = 0;
};

MagReport Report(simtest::SimFixture& sim)
{
    MagReport r;
    std::istringstream in(sim.handsim({"mag"}).out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "ypr") {
            ls >> r.ypr;
        } else if (key == "last_ypr") {
            long v;
            while (ls >> v)
                r.last.push_back(v);
        } else if (key == "true_heading") {
            ls >> r.true_heading;
        } else if (key == "true_pitch") {
            ls >> r.true_pitch;
        } else if (key == "true_roll") {
            ls >> r.true_roll;
        }
    }
    return r;
}

/* The driver's state has no event to wait on: poll `handsim mag` until cond
 * holds or the real-time deadline passes. The deadlines of one test add up
 * to less than ctest's time-out, so a failure reports what it saw. */
template <typename Cond>
bool PollMag(simtest::SimFixture& sim, double seconds, Cond cond, MagReport* out)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        *out = Report(sim);
        if (out->last.size() == 23 && cond(*out))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/* HX, HY, HZ of the newest measurement magd traced, empty when none. */
std::vector<int> LastRawCounts(simtest::SimFixture& sim)
{
    std::string log = sim.log("MAGD2");
    size_t at = log.rfind("GetMagneticVector: ST1");
    std::vector<int> raw;
    if (at == std::string::npos || (at = log.find(" = ", at)) == std::string::npos)
        return raw;
    int st1, x, y, z;
    if (sscanf(log.c_str() + at, " = %d, %d, %d, %d", &st1, &x, &y, &z) == 4)
        raw = {x, y, z};
    return raw;
}

double HeadingError(double a, double b)
{
    double d = fmod(a - b, 360.0);
    return fabs(d > 180 ? d - 360 : (d < -180 ? d + 360 : d));
}

}  // namespace

TEST(MagcalEndToEnd, FigureEightReachesFullAccuracyAndTheTrueHeading)
{
    simtest::SimOptions opts;
    opts.time_scale = 10; /* 50 Hz of handset time, ten times faster */
    opts.scenario = {
        "mag.enable = 1",
        "mag.delay1 = 20",
        "mag.motion = figure8",
        "mag.hard_iron = 40,-25,15",
        "mag.noise = 0",
    };
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    auto magd = sim.start({"magd"});

    MagReport r;
    ASSERT_TRUE(PollMag(sim, 50, [](const MagReport& m) { return m.last[8] == 3; }, &r))
        << "accuracy never reached 3; last record accuracy "
        << (r.last.size() == 23 ? r.last[8] : -1) << "\n" << sim.log("MAGD2").substr(0, 2000);
    EXPECT_EQ(r.last[16], 360); /* heading accuracy of accuracy 3, 1/64 degree */

    /* Keep waving for 40 s of handset time (2000 records): the estimators
     * refine the calibration past the first full-accuracy report. */
    long waved = r.ypr;
    ASSERT_TRUE(PollMag(sim, 25, [&](const MagReport& m) { return m.ypr >= waved + 2000; }, &r));
    EXPECT_EQ(r.last[8], 3);

    struct { const char* motion; double heading; } holds[] = {
        {"fixed:123,0,0", 123}, {"fixed:300,20,0", 300}, {"fixed:40,0,-15", 40}};
    double sum2 = 0;
    for (const auto& h : holds) {
        ASSERT_TRUE(sim.set("mag.motion", h.motion));
        long start = -1;
        MagReport now;
        /* 4 s of handset time (200 records) lets the average and the yaw
         * filter settle on the still attitude. */
        ASSERT_TRUE(PollMag(sim, 10, [&](const MagReport& m) {
            if (start < 0)
                start = m.ypr;
            return m.ypr >= start + 200;
        }, &now));
        EXPECT_NEAR(now.true_heading, h.heading, 0.01);
        double err = HeadingError(now.last[9] / 64.0, h.heading);
        printf("%s: yaw %.2f, error %.2f degrees\n", h.motion, now.last[9] / 64.0, err);
        EXPECT_LE(err, 3.0) << h.motion << ": yaw " << now.last[9] / 64.0;
        EXPECT_EQ(now.last[8], 3) << h.motion;
        sum2 += err * err;
    }
    EXPECT_LE(sqrt(sum2 / 3), 2.0) << "RMS heading error over the still attitudes";

    /* Disabling the sensor saves the state: the offset status is 3. */
    ASSERT_TRUE(sim.set("mag.enable", "0"));
    std::string saved;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        saved = sim.read_file("/data/misc/magd_set.txt");
        if (saved.find("AO.z") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(saved.find("HSUC_HDST_FORM0 = 3\n"), std::string::npos) << saved.substr(0, 400);
    EXPECT_NE(saved.find("DOEP_PRMS_FORM0[0] =       3.000000000000"), std::string::npos);
    magd->stop();
}

/* The compass chip mounted in each of the eight layouts the driver can
 * report, the accelerometer in the device's axes as its own driver delivers
 * it: magd, started on that layout, reports the device's heading, pitch and
 * roll at tilted still attitudes. No distortion, so nothing needs
 * calibrating; a direction worked out in the chip's axes is 90 to 180
 * degrees off at layouts 2-8. */
TEST(MagcalEndToEnd, EveryMountingLayoutGivesTheDeviceAttitude)
{
    simtest::SimOptions opts;
    opts.time_scale = 10;
    opts.scenario = {"mag.enable = 1", "mag.motion = fixed", "mag.noise = 0"};
    simtest::SimFixture sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();

    struct { const char* motion; double heading, pitch, roll; } holds[] = {
        {"fixed:250,25,0", 250, 25, 0}, {"fixed:70,0,-20", 70, 0, -20}};
    std::vector<int> flat_raw; /* the last hold's counts at layout 1 */
    for (int layout = 1; layout <= 8; layout++) {
        ASSERT_TRUE(sim.set("mag.layout", std::to_string(layout)));
        ASSERT_TRUE(sim.set("mag.motion", holds[0].motion));
        auto magd = sim.start({"magd"});
        for (const auto& h : holds) {
            ASSERT_TRUE(sim.set("mag.motion", h.motion));
            /* 200 records (4 s of handset time) settle the average and the
             * yaw filter on the new attitude. */
            ASSERT_EQ(sim.handsim({"mag", "reset"}).status, 0);
            ASSERT_EQ(sim.handsim({"mag", "wait", "200", "30"}).status, 0)
                << "layout " << layout << ": no records\n" << sim.log("MAGD2").substr(0, 2000);
            MagReport r = Report(sim);
            ASSERT_EQ(r.last.size(), 23u);
            ASSERT_NEAR(r.true_heading, h.heading, 0.01);
            double yaw = r.last[9] / 64.0, pitch = r.last[10] / 64.0, roll = r.last[11] / 64.0;
            printf("layout %d %s: yaw %.2f pitch %.2f roll %.2f\n", layout, h.motion, yaw, pitch, roll);
            EXPECT_LE(HeadingError(yaw, h.heading), 1.5) << "layout " << layout << " " << h.motion;
            EXPECT_NEAR(pitch, r.true_pitch, 1.0) << "layout " << layout << " " << h.motion;
            EXPECT_NEAR(roll, r.true_roll, 1.0) << "layout " << layout << " " << h.motion;
        }
        /* The chip really is mounted otherwise: the same attitude gives
         * other counts, the same magnitudes on other axes or signs. */
        std::vector<int> raw = LastRawCounts(sim);
        ASSERT_EQ(raw.size(), 3u) << "layout " << layout;
        if (layout == 1) {
            flat_raw = raw;
        } else {
            EXPECT_NE(raw, flat_raw) << "layout " << layout;
            std::vector<int> a, b;
            for (int i = 0; i < 3; i++) {
                a.push_back(abs(raw[i]));
                b.push_back(abs(flat_raw[i]));
            }
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << "layout " << layout;
        }
        EXPECT_EQ(magd->stop(), 0) << "layout " << layout;
    }
}
