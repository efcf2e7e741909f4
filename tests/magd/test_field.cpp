/* test_field.cpp -- the simulated field model: geometry, raw counts as the
 * daemon converts them, layouts, distortion, noise and motions. */
#include <gtest/gtest.h>
#include <math.h>

#include "magd/measure.h"
#include "sim/field/field_model.h"

using simfield::FieldModel;
using simfield::FieldParams;
using simfield::Motion;
using simfield::Sample;

namespace {

double angle_diff(double a, double b)
{
    double d = fmod(a - b + 540.0, 360.0) - 180.0;
    return fabs(d);
}

FieldParams still(double heading, double pitch, double roll)
{
    FieldParams p;
    p.motion.kind = Motion::FIXED;
    p.motion.heading = heading;
    p.motion.pitch = pitch;
    p.motion.roll = roll;
    return p;
}

}  // namespace

/* Heading and pitch of the built attitude are the given ones; the roll,
 * applied first, reads asin(cos pitch x sin roll). The true angles agree with
 * the accelerometer the model reports. */
TEST(FieldModel, TrueAnglesOfAnAttitude)
{
    const double cases[][3] = {
        {0, 0, 0}, {90, 0, 0}, {271, 0, 0}, {45, 30, 0}, {300, -60, 20},
        {10, 0, -45}, {180, 80, 10}, {359.5, -5, 85},
    };
    for (auto& c : cases) {
        double r[9], h, p, ro;
        FieldModel::FromAngles(c[0], c[1], c[2], r);
        FieldModel::Angles(r, &h, &p, &ro);
        EXPECT_LT(angle_diff(h, c[0]), 1e-9) << c[0] << " " << c[1] << " " << c[2];
        EXPECT_NEAR(p, c[1], 1e-9);
        double deg = 3.14159265358979323846 / 180.0;
        EXPECT_NEAR(ro, asin(cos(c[1] * deg) * sin(c[2] * deg)) / deg, 1e-9);

        FieldModel m(still(c[0], c[1], c[2]));
        FieldParams fp = m.params();
        fp.acc_counts_per_g = 16384;
        Sample s = FieldModel(fp).at(0);
        EXPECT_NEAR(s.pitch, asin(-s.acc[1] / 16384.0) / deg, 0.05);
        EXPECT_NEAR(s.roll, asin(s.acc[0] / 16384.0) / deg, 0.05);
    }
    /* Screen down: pitch is extended beyond 90 degrees. */
    double r[9], h, p, ro;
    FieldModel::FromAngles(0, 150, 0, r);
    FieldModel::Angles(r, &h, &p, &ro);
    EXPECT_NEAR(p, 150, 1e-9);
}

TEST(FieldModel, FlatDeviceSeesNorthAndDownAndGravityUp)
{
    FieldModel north(still(0, 0, 0));
    Sample s = north.at(0);
    EXPECT_NEAR(s.field_ut[0], 0, 1e-9);
    EXPECT_NEAR(s.field_ut[1], 25.0, 1e-9);          /* 50 cos 60 */
    EXPECT_NEAR(s.field_ut[2], -43.30127, 1e-5);     /* -50 sin 60 */
    EXPECT_EQ(s.acc[0], 0);
    EXPECT_EQ(s.acc[1], 0);
    EXPECT_EQ(s.acc[2], 1024);

    FieldModel east(still(90, 0, 0));
    s = east.at(0);
    EXPECT_NEAR(s.field_ut[0], -25.0, 1e-9);  /* north is to the device's left */
    EXPECT_NEAR(s.field_ut[1], 0, 1e-9);

    FieldModel top_down(still(0, 30, 0));  /* top edge down 30 degrees */
    s = top_down.at(0);
    EXPECT_EQ(s.acc[1], (int16_t)lround(-512.0));
    EXPECT_NEAR(sqrt(s.field_ut[0] * s.field_ut[0] + s.field_ut[1] * s.field_ut[1] +
                     s.field_ut[2] * s.field_ut[2]), 50.0, 1e-9);
}

/* The daemon's sensitivity adjustment of the raw counts gives back the field
 * in its units (uT / 0.6 x 10; 50 uT reads 833), whatever the fuse values. */
TEST(FieldModel, RawCountsConvertBackToTheFieldInDaemonUnits)
{
    const uint8_t asas[][3] = {{128, 128, 128}, {0xBF, 0x80, 0x3F}, {170, 165, 100}};
    for (auto& a : asas) {
        FieldParams p = still(37, 20, -15);
        for (int i = 0; i < 3; i++)
            p.asa[i] = a[i];
        FieldModel m(p);
        Sample s = m.at(0);
        double len = 0;
        for (int i = 0; i < 3; i++) {
            double units = magd::AdjustSensitivity(s.raw[i], a[i]);
            double expect = s.chip_ut[i] / 0.6 * 10.0;
            /* one count is at most 10 x 191/128 units; rounding is half */
            EXPECT_NEAR(units, expect, 7.5) << (int)a[i];
            len += units * units;
        }
        EXPECT_NEAR(sqrt(len), 833.3, 12);
    }
}

TEST(FieldModel, DaemonLayoutConversionRecoversTheDeviceAxes)
{
    for (int layout = 1; layout <= 8; layout++) {
        FieldParams p = still(123, 10, 5);
        p.layout = layout;
        FieldModel m(p);
        Sample s = m.at(0);
        int32_t chip[3], dev[3];
        for (int i = 0; i < 3; i++)
            chip[i] = magd::AdjustSensitivity(s.raw[i], p.asa[i]);
        magd::ConvertLayout(layout, chip, dev);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(dev[i], s.field_ut[i] / 0.6 * 10.0, 6) << "layout " << layout << " axis " << i;
        /* The layout is the compass chip's: the accelerometer reads the
         * device's axes whatever it is (the layout-1 reading). */
        p.layout = 1;
        Sample flat = FieldModel(p).at(0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(s.acc[i], flat.acc[i]) << "layout " << layout << " axis " << i;
    }
}

TEST(FieldModel, HardAndSoftIronDistortTheChipFieldAndSaturate)
{
    FieldParams p = still(0, 0, 0);
    p.hard_iron_ut[0] = 30;
    p.soft_iron[4] = 1.2;  /* y scaled */
    FieldModel m(p);
    Sample s = m.at(0);
    EXPECT_NEAR(s.chip_ut[0], 30.0, 1e-9);
    EXPECT_NEAR(s.chip_ut[1], 30.0, 1e-9);
    EXPECT_EQ(s.raw[0], 50);
    EXPECT_FALSE(s.overflow);

    p.hard_iron_ut[2] = -6000;  /* a magnet on the sensor */
    Sample o = FieldModel(p).at(0);
    EXPECT_TRUE(o.overflow);
    EXPECT_EQ(o.raw[2], -simfield::COUNT_LIMIT);
}

TEST(FieldModel, NoiseIsSeededAndHasTheRequestedSpread)
{
    FieldParams p = still(0, 0, 0);
    p.noise_counts = 4.0;
    p.seed = 7;
    FieldModel a(p), b(p);
    p.seed = 8;
    FieldModel c(p);
    int differ = 0;
    double sum = 0, sum2 = 0;
    const int n = 4000;
    for (int t = 0; t < n; t++) {
        Sample sa = a.at(t * 10), sb = b.at(t * 10), sc = c.at(t * 10);
        ASSERT_EQ(sa.raw[0], sb.raw[0]);
        ASSERT_EQ(sa.raw[2], sb.raw[2]);
        differ += sa.raw[1] != sc.raw[1];
        double e = sa.raw[1] - sa.chip_ut[1] / 0.6;  /* ASA 128: no adjustment */
        sum += e;
        sum2 += e * e;
    }
    EXPECT_GT(differ, n / 2);
    double mean = sum / n, sd = sqrt(sum2 / n - mean * mean);
    EXPECT_NEAR(mean, 0, 0.3);
    EXPECT_NEAR(sd, 4.0, 0.3);
    /* A sample is a function of time alone, not of the order of calls. */
    EXPECT_EQ(a.at(12340).raw[0], FieldModel(a.params()).at(12340).raw[0]);
}

TEST(FieldModel, MotionsMoveTheTrueAngles)
{
    Motion m;
    ASSERT_TRUE(simfield::ParseMotion("turn:z,90@10,0,0", &m));
    FieldParams p;
    p.motion = m;
    FieldModel turn(p);
    /* Turning about the screen normal by +90 degrees per second (counter-
     * clockwise from above) lowers the heading. */
    EXPECT_NEAR(turn.at(0).heading, 10, 1e-9);
    EXPECT_LT(angle_diff(turn.at(1000).heading, 280), 1e-6);

    ASSERT_TRUE(simfield::ParseMotion("tilt:4,40", &m));
    p.motion = m;
    FieldModel tilt(p);
    EXPECT_NEAR(tilt.at(1000).pitch, 40, 1e-6);  /* a quarter period */
    EXPECT_NEAR(tilt.at(1000).heading, 0, 1e-6);

    ASSERT_TRUE(simfield::ParseMotion("figure8:6,60", &m));
    p.motion = m;
    FieldModel f8(p);
    double lo = 1e9, hi = -1e9;
    for (int t = 0; t < 18000; t += 100) {
        lo = fmin(lo, f8.at(t).roll);
        hi = fmax(hi, f8.at(t).roll);
    }
    EXPECT_NEAR(hi, 60, 0.5);
    EXPECT_NEAR(lo, -60, 0.5);

    const char* bad[] = {"spin", "fixed:a", "turn:w,3", "figure8:0", "slow:1,2,3"};
    for (const char* b : bad) {
        Motion keep;
        keep.heading = 77;
        EXPECT_FALSE(simfield::ParseMotion(b, &keep)) << b;
        EXPECT_EQ(keep.heading, 77);
    }
}
