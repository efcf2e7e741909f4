/* Direction calculation: angle helpers against libm, the yaw filter, and
 * yaw, pitch, roll, inclination and the quaternion for known attitudes. */
#include "magd/calib/direction.h"

#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

using namespace magd;

namespace {

// Multiplies degrees into radians for libm. The angles under test are integers in 1/64 degree, so
// 90 degrees is 5760 and a full turn 23040.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

/* Field of 833 units at 60 degrees inclination and gravity of 1024 counts
 * for a flat device whose top edge points heading_deg clockwise from north
 * (chip axes = device axes). */
void FlatDevice(double heading_deg, DaemonPrms* p)
{
    // Heading 90 gives hvec of about (-417, 0, -721): north lies to the left of the top edge, and
    // the negative z part points down into the ground. Only hvec and acc are written, so callers
    // run Clear first.
    double h = heading_deg * kDeg, I = 60 * kDeg;
    p->hvec[0] = (int16_t)lround(-833 * cos(I) * sin(h));
    p->hvec[1] = (int16_t)lround(833 * cos(I) * cos(h));
    p->hvec[2] = (int16_t)lround(-833 * sin(I));
    p->acc[0] = 0;
    p->acc[1] = 0;
    p->acc[2] = 1024;
}

void Clear(DaemonPrms* p)
{
    memset(p, 0, sizeof(*p));
}

double WrapDiff(double a, double b)
{
    // fmod keeps the sign of a - b, so the difference can be near a full turn either way and is
    // folded into -180..180. For 0 against 359 it turns -359 into 1.
    double d = fmod(a - b, 360.0);
    return d > 180 ? d - 360 : (d < -180 ? d + 360 : d);
}

}  // namespace

TEST(Direction, Atan2EdgeCases)
{
    // The result for (0, 0) is -1, outside the valid 0..23039, so it cannot be mistaken for an
    // angle. The -32768 rows matter because its negation does not fit 16 bits.
    struct { int32_t y, x, want; } cases[] = {
        {0, 0, -1}, {1, 0, 5760}, {0, 1, 0}, {0, -1, 11520}, {-1, 0, 17280},
        {1, 1, 2880}, {-1, -1, 14400}, {-32768, 0, 17280}, {-32768, -32768, 14400},
        {-1, 1000000, 0}, /* just below the x axis rounds to 0, never 23040 */
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirAtan2(c.y, c.x), c.want) << c.y << "," << c.x;
}

TEST(Direction, Atan2FollowsLibmInEveryOctant)
{
    for (int a = 0; a < 23040; a += 37) {
        double th = a / 64.0 * kDeg;
        int32_t got = DirAtan2((int32_t)lround(20000 * sin(th)), (int32_t)lround(20000 * cos(th)));
        // Both angles are whole 1/64 degrees, so the 0.05 limit allows an error of 3 units (0.047)
        // but not 4 (0.063). WrapDiff accepts 23039 as close to 0.
        EXPECT_LE(fabs(WrapDiff(got / 64.0, a / 64.0)), 0.05) << a;
    }
}

TEST(Direction, SineTableValuesAndAccuracy)
{
    // Entry i belongs to i + 0.5 degrees: sin(0.5°) * 32767 is 285.9, stored as 286. The tangent
    // entries are cut off instead of rounded, so 285.95 is stored as 285.
    EXPECT_EQ(dir_sin_table[0], 286);
    EXPECT_EQ(dir_sin_table[1], 858);
    EXPECT_EQ(dir_sin_table[89], 32766);
    EXPECT_EQ(dir_tan_table[0], 285);
    EXPECT_EQ(dir_tan_table[2], 1430);
    EXPECT_EQ(dir_tan_table[44], 32200);
    // Between table points the value is interpolated: 16 is a quarter degree, half-way from 0 to
    // the 286 at 32, hence 143. Negative angles and those past a full turn must wrap.
    struct { int32_t a, want; } cases[] = {
        {0, 0}, {16, 143}, {32, 286}, {96, 858}, {5728, 32766}, {5760, 32767},
        {11520, 0}, {17280, -32767}, {-5760, -32767}, {23040 + 32, 286},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirSin(c.a), c.want) << c.a;
    EXPECT_EQ(DirCos(0), 32767);
    EXPECT_EQ(DirCos(11520), -32767);
    // Three full turns, one of them negative. The tolerance of 4 also covers the peak of 32767
    // against the model's 32768.
    for (int a = -23040; a < 46080; a += 7) {
        EXPECT_NEAR(DirSin(a), 32768 * sin(a / 64.0 * kDeg), 4.0) << a;
        EXPECT_NEAR(DirCos(a), 32768 * cos(a / 64.0 * kDeg), 4.0) << a;
    }
}

TEST(Direction, WrapHelpers)
{
    EXPECT_EQ(DirWrap(23040), 0);
    EXPECT_EQ(DirWrap(-1), 23039);
    EXPECT_EQ(DirSignedWrap(11520), -11520);
    EXPECT_EQ(DirSignedWrap(11519), 11519);
    EXPECT_EQ(DirSignedWrap(23000), -40);
}

TEST(Direction, YawFilter)
{
    // The step is taken on the signed wrapped difference. For 23000 from 100, 22900 wraps to -140,
    // a sixteenth is -8.75, rounded to -9, and 100 - 9 gives 91.
    struct { int32_t now, old, want; } cases[] = {
        {23000, 100, 91},    /* through 0: d = -140, one sixteenth rounded is 9 */
        {1280, 0, 640},      /* 20 degrees: half-way */
        {0, 1280, 640},
        {100, 0, 6},         /* within 7 degrees: one sixteenth */
        {22940, 0, 23034},   /* -100 from 0 wraps below 0 */
        {500, 500, 500},
        {11520, 0, 17280},   /* half a turn counts as -180: half-way backwards */
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirYawFilter(c.now, c.old), c.want) << c.now << " from " << c.old;
}

TEST(Direction, FlatHeadingIsTheYaw)
{
    DaemonPrms p;
    for (double h : {0.0, 30.0, 90.0, 135.0, 180.0, 250.0, 359.0}) {
        Clear(&p);
        FlatDevice(h, &p);
        // Starts outside the valid range, so for the nonzero headings a call that leaves yaw
        // unwritten fails the comparison.
        int32_t yaw = -1;
        int st = DirCompute(&p, &yaw);
        EXPECT_EQ(st, 3) << h;
        EXPECT_LE(fabs(WrapDiff(yaw / 64.0, h)), 0.15) << h;
        EXPECT_NEAR(p.pitch, 0, 2);
        EXPECT_NEAR(p.roll, 0, 2);
        EXPECT_NEAR(p.incl / 64.0, 60.0, 0.15) << h;
        EXPECT_NEAR(p.hmag, 833, 1);
        EXPECT_NEAR(p.hhoriz, 416, 2);
        EXPECT_NEAR(p.amag, 1024, 1);
    }
}

TEST(Direction, PitchAndRollSigns)
{
    /* a is the unit "up" vector in device axes: pitch = asin(-a_y), positive
     * with the top edge down; roll = asin(a_x); face down extends pitch. */
    struct { double ax, ay, az, pitch, roll; } cases[] = {
        {0, -0.5, 0.8660254, 30, 0},
        {0, 0.7071068, 0.7071068, -45, 0},
        {0.5, 0, 0.8660254, 0, 30},
        {-0.3420201, 0, 0.9396926, 0, -20},
        {0, -0.5, -0.8660254, 150, 0},
        {0, 0.5, -0.8660254, -150, 0},
    };
    // The field is the same nonzero vector in each case, so only the tilt varies. For 30 degrees
    // of pitch acc[1] is -512, and asin(512 / 1024) is 30; with z negative the same tilt reads 180
    // - 30 = 150.
    for (const auto& c : cases) {
        DaemonPrms p;
        Clear(&p);
        p.hvec[0] = 300;
        p.hvec[1] = 400;
        p.hvec[2] = -600;
        p.acc[0] = (int16_t)lround(1024 * c.ax);
        p.acc[1] = (int16_t)lround(1024 * c.ay);
        p.acc[2] = (int16_t)lround(1024 * c.az);
        CalcDirection(&p);
        EXPECT_EQ(p.dir_status & 2, 2);
        EXPECT_NEAR(p.pitch / 64.0, c.pitch, 0.15) << c.ax << "," << c.ay << "," << c.az;
        EXPECT_NEAR(p.roll / 64.0, c.roll, 0.15) << c.ax << "," << c.ay << "," << c.az;
        EXPECT_GE(p.pitch, -11520);
        EXPECT_LE(p.pitch, 11519);
    }
}

TEST(Direction, ZeroAccelerometerKeepsTheYaw)
{
    DaemonPrms p;
    Clear(&p);
    FlatDevice(40, &p);
    // FlatDevice leaves the other two axes at 0, so this makes the whole gravity vector zero while
    // the field stays valid.
    p.acc[2] = 0;
    // Far from the 2560 that heading 40 stands for, so even one filter step towards it would show.
    p.m_theta = 1234;
    EXPECT_EQ(CalcDirection(&p), 0);
    EXPECT_EQ(p.dir_status, 0);
    EXPECT_EQ(p.pitch_raw, -1);
    EXPECT_EQ(p.m_theta, 1234);
}

TEST(Direction, HorizontalFieldHasZeroInclination)
{
    DaemonPrms p;
    Clear(&p);
    p.hvec[1] = 833;
    p.acc[2] = 1024;
    CalcDirection(&p);
    EXPECT_EQ(p.incl, 0);
    EXPECT_EQ(p.hhoriz, 833);
    /* Field straight down: +90 degrees. */
    Clear(&p);
    p.hvec[2] = -833;
    p.acc[2] = 1024;
    CalcDirection(&p);
    EXPECT_EQ(p.incl, 5760);
    EXPECT_EQ(p.hhoriz, 0);
}

TEST(Direction, QuaternionOfFlatAttitudes)
{
    // 16384 stands for 1.0. Heading 90 is a clockwise turn about the up axis, so w is cos(45°) *
    // 16384 = 11585 and z is its negative.
    struct { double heading; int w, x, y, z; } cases[] = {
        {0, 16384, 0, 0, 0},
        {90, 11585, 0, 0, -11585},
        {180, 0, 0, 0, 16384},
        {270, 11585, 0, 0, 11585},
    };
    for (const auto& c : cases) {
        DaemonPrms p;
        Clear(&p);
        FlatDevice(c.heading, &p);
        CalcDirection(&p);
        EXPECT_NEAR(p.quat[0], c.w, 40) << c.heading;
        EXPECT_NEAR(p.quat[1], c.x, 40) << c.heading;
        EXPECT_NEAR(p.quat[2], c.y, 40) << c.heading;
        EXPECT_NEAR(abs(p.quat[3]), abs(c.z), 40) << c.heading;
        // A quaternion and its negation are the same rotation. At 180 degrees w is about 0 and
        // cannot settle the sign of z, so the sign is compared only where both are nonzero.
        if (c.z != 0 && c.w != 0) {
            EXPECT_EQ(p.quat[3] > 0, c.z > 0) << c.heading;
        }
        int64_t n2 = 0;
        for (int i = 0; i < 4; i++)
            n2 += (int64_t)p.quat[i] * p.quat[i];
        EXPECT_NEAR(sqrt((double)n2), 16384, 60) << c.heading;
    }
}

TEST(Direction, FilteredYawConvergesOnAStillDevice)
{
    DaemonPrms p;
    Clear(&p);
    FlatDevice(200, &p);
    // State is kept between calls so that m_theta can settle. A sixteenth of a difference below 8
    // units rounds to 0, so the yaw may rest up to 7/64 = 0.11 degrees away, within the 0.2
    // allowed.
    for (int i = 0; i < 200; i++)
        CalcDirection(&p);
    EXPECT_LE(fabs(WrapDiff(p.m_theta / 64.0, 200)), 0.2);
    EXPECT_EQ(p.dir_status, 3);
}
