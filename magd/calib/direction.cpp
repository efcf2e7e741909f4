/* direction.cpp -- yaw, pitch, roll, rotation matrix and quaternion from the
 * calibrated field and the accelerometer, in 16/32-bit fixed point. */
#include "magd/calib/direction.h"

#include "magd/calib/fixmath.h"

namespace magd {

/* 32768 x tan((k + 0.5) degrees), truncated; the last entry is the 32200 the
 * end-segment formula of DirAtanQ15 is built on. */
const int32_t dir_tan_table[DIR_TAN_TABLE_LEN] = {
    285, 858, 1430, 2004, 2578, 3155, 3733, 4313, 4897, 5483,
    6073, 6666, 7264, 7866, 8474, 9087, 9706, 10331, 10964, 11603,
    12251, 12907, 13572, 14247, 14933, 15629, 16337, 17057, 17791, 18539,
    19301, 20080, 20875, 21688, 22520, 23373, 24247, 25143, 26064, 27011,
    27986, 28990, 30026, 31095, 32200,
};

/* 32768 x sin((k + 0.5) degrees), rounded; the last entry stays below the
 * 32767 that the end segment interpolates to. */
const int32_t dir_sin_table[DIR_SIN_TABLE_LEN] = {
    286, 858, 1429, 2000, 2571, 3141, 3709, 4277, 4843, 5408,
    5971, 6533, 7092, 7650, 8204, 8757, 9307, 9854, 10397, 10938,
    11476, 12010, 12540, 13066, 13589, 14107, 14621, 15131, 15636, 16136,
    16631, 17121, 17606, 18086, 18560, 19028, 19491, 19948, 20399, 20843,
    21281, 21713, 22138, 22556, 22967, 23372, 23769, 24159, 24542, 24917,
    25285, 25645, 25997, 26341, 26677, 27005, 27325, 27636, 27939, 28234,
    28520, 28797, 29066, 29325, 29576, 29818, 30050, 30274, 30488, 30693,
    30888, 31075, 31251, 31419, 31576, 31724, 31863, 31991, 32110, 32219,
    32319, 32408, 32488, 32557, 32617, 32667, 32707, 32737, 32757, 32766,
};

// Maps any angle to 0..23039. The C++ remainder keeps the sign of a, so a negative one gets a full
// turn added: -64 (-1 degree) becomes 22976.
int32_t DirWrap(int32_t a)
{
    a %= DIR_DEG360;
    if (a < 0)
        a += DIR_DEG360;
    return a;
}

int32_t DirSignedWrap(int32_t a)
{
    // Half a turn comes out as -11520, never +11520, so a direction has a single signed value.
    a = DirWrap(a);
    return a >= DIR_DEG180 ? a - DIR_DEG360 : a;
}

/* atan of a Q15 ratio 0..32767, in 0..2880 (0..45 degrees). */
static int32_t DirAtanQ15(int32_t r)
{
    // Entry k is the tangent of (k + 0.5) degrees, that is of angle 64k + 32, so the table leaves
    // half a degree open at both ends. The first branch covers 0..32 and the second 2848..2880;
    // the division gives a Q15 fraction of the segment, scaled to its width.
    const int32_t* t = dir_tan_table;
    if (r <= t[0] - 1)
        return (FxDivQ15(r, t[0]) + 512) >> 10;
    if (r > t[DIR_TAN_TABLE_LEN - 1] - 1)
        return 2848 + ((FxDivQ15(r - t[DIR_TAN_TABLE_LEN - 1], 32767 - t[DIR_TAN_TABLE_LEN - 1]) + 512) >> 10);
    int k = 1;
    while (k < DIR_TAN_TABLE_LEN - 1 && r >= t[k])
        k++;
    // Segment k runs from 64k - 32 to 64k + 32. For r = 572, k is 1 and the fraction is 287/573,
    // about 16412 in Q15, which gives 32; the result is 64 - 32 + 32 = 64, one degree.
    return 64 * k - 32 + ((FxDivQ15(r - t[k - 1], t[k] - t[k - 1]) + 256) >> 9);
}

static int32_t Sat16Sym(int32_t v)
{
    // The limits are symmetric so that a negated value still fits 16 bits.
    if (v > 32767)
        return 32767;
    if (v < -32767)
        return -32767;
    return v;
}

int32_t DirAtan2(int32_t y, int32_t x)
{
    y = Sat16Sym(y);
    x = Sat16Sym(x);
    if (x == 0 && y == 0)
        return -1;
    int32_t ax = x < 0 ? -x : x;
    int32_t ay = y < 0 ? -y : y;
    int32_t a;
    // The smaller magnitude is divided by the larger, which keeps the ratio within 1 and the
    // divisor non-zero, since (0, 0) has already returned. Above 45 degrees the angle is taken
    // from the other axis.
    if (ay <= ax)
        a = DirAtanQ15(FxDivQ15(ay, ax));
    else
        a = DIR_DEG90 - DirAtanQ15(FxDivQ15(ax, ay));
    // Unfolds the first-quadrant angle by the signs of x and y. For x = -100, y = 100 the folded
    // angle is 2880 and the result 11520 - 2880 = 8640, or 135 degrees.
    if (x < 0 && y >= 0)
        a = DIR_DEG180 - a;
    else if (x < 0)
        a = DIR_DEG180 + a;
    else if (y < 0)
        a = DIR_DEG360 - a;
    // A tiny negative y with positive x rounds to an angle of 0 and then to a full turn, which
    // must read as 0 to stay in 0..23039.
    return a == DIR_DEG360 ? 0 : a;
}

int32_t DirSin(int32_t a)
{
    a = DirWrap(a);
    int sign = 1;
    if (a > DIR_DEG180) {
        a -= DIR_DEG180;
        sign = -1;
    }
    if (a > DIR_DEG90)
        a = DIR_DEG180 - a;
    int32_t v;
    const int32_t* t = dir_sin_table;
    // Below the first table point the curve is a line of slope 143/16, which reaches t[0] = 286 at
    // a = 32.
    if (a < 32) {
        v = (a * 143) >> 4;
    } else if (a <= 64 * (DIR_SIN_TABLE_LEN - 1) + 32) {
        // Table point k sits at angle 64k + 32. For 30 degrees, a = 1920, k is 29 and f is 32:
        // 16136 + (495 * 32 >> 6) = 16383. At k = 89 f is 0 and there is no next entry to read.
        int32_t k = (a - 32) >> 6;
        int32_t f = (a - 32) & 63;
        v = k >= DIR_SIN_TABLE_LEN - 1 ? t[k] : t[k] + (((t[k + 1] - t[k]) * f) >> 6);
    } else {
        int32_t f = a - (64 * (DIR_SIN_TABLE_LEN - 1) + 32); /* 1..32 */
        v = t[DIR_SIN_TABLE_LEN - 1] + (((32767 - t[DIR_SIN_TABLE_LEN - 1]) * f) >> 5);
    }
    return sign * v;
}

int32_t DirCos(int32_t a)
{
    // Wrapping before the quarter turn is added keeps the sum from overflowing for a large a.
    return DirSin(DirWrap(a) + DIR_DEG90);
}

int32_t DirYawFilter(int32_t yaw_new, int32_t yaw_old)
{
    int32_t n = DirSignedWrap(yaw_new);
    int32_t o = DirSignedWrap(yaw_old);
    // Takes the short way round. From 359 degrees (o = -64) to 1 degree (n = 64) d is 128, the
    // step is 8 and the result -56 wraps to 22984.
    int32_t d = DirSignedWrap(n - o);
    int32_t ad = d < 0 ? -d : d;
    int32_t step;
    // Holds when the cosine is at least about 0.9922. In this branch a difference under 8 units
    // rounds to a step of 0, so the output stays put.
    if ((int64_t)4128 * DirCos(ad) >= ((int64_t)1 << 27))
        step = (4096 * ad + 32768) >> 16;
    else
        step = (int32_t)(((int64_t)32767 * ad + 32768) >> 16);
    return DirWrap(o + (d < 0 ? -step : step));
}

/* Scales v to length 2048 unless |v|^2 exceeds 0x3FFFFFFF; *mag gets |v|. */
static bool Normalise(int32_t v[3], int16_t* mag)
{
    int64_t s = (int64_t)v[0] * v[0] + (int64_t)v[1] * v[1] + (int64_t)v[2] * v[2];
    // Returns before v or *mag is written, so the caller keeps the raw vector and the earlier
    // strength. Past this test the root fits int16_t.
    if (s > 0x3FFFFFFF)
        return false;
    *mag = (int16_t)FxIsqrt((int32_t)s);
    int e;
    int32_t m = FxRsqrt((int32_t)s, &e);
    for (int i = 0; i < 3; i++) {
        // Rounding can carry a component just past unit length; the clamp keeps it within +-2048.
        int32_t c = FxRound(v[i] * m, 4 + e);
        v[i] = c > 2048 ? 2048 : (c < -2048 ? -2048 : c);
    }
    return true;
}

/* (a b + c d + 16384) >> 15: a Q15 rotation of two Q14 values. */
static int32_t Mac2(int32_t a, int32_t b, int32_t c, int32_t d)
{
    return (int32_t)(((int64_t)a * b + (int64_t)c * d + 16384) >> 15);
}

static int Sign(int32_t v)
{
    return (v > 0) - (v < 0);
}

static void Quaternion(const int32_t R[9], int16_t q[4])
{
    // Each entry is four times the square of one component in Q14. Multiplying by 4096 before the
    // root gives the component itself in Q14: the identity matrix has t[0] = 65536, hence w =
    // 16384, and zeros elsewhere.
    int32_t t[4] = {
        R[0] + R[4] + R[8] + 16384,
        R[0] - R[4] - R[8] + 16384,
        R[4] - R[0] - R[8] + 16384,
        R[8] - R[0] - R[4] + 16384,
    };
    int32_t c[4];
    int big = 0;
    for (int i = 0; i < 4; i++) {
        c[i] = t[i] <= 0 ? 0 : (t[i] > 65535 ? 16384 : FxIsqrt(t[i] * 4096));
        if (c[i] > c[big])
            big = i;
    }
    /* Sign references per largest component, in the order w, x, y, z. */
    int32_t a12 = R[5] - R[7], a20 = R[6] - R[2], a01 = R[1] - R[3];
    int32_t s01 = R[1] + R[3], s20 = R[6] + R[2], s12 = R[5] + R[7];
    // Row big holds the signs of the products of the largest component with the others, read from
    // sums and differences of mirrored matrix elements.
    const int32_t ref[4][4] = {
        {1, a12, a20, a01},
        {a12, 1, s01, s20},
        {a20, s01, 1, s12},
        {a01, s20, s12, 1},
    };
    // Signs are set relative to w. The loop starts at 1, so w itself is never negated and the
    // stored quaternion has w >= 0.
    int sw = Sign(ref[big][0]);
    for (int i = 1; i < 4; i++) {
        int si = Sign(ref[big][i]);
        if (si != 0 && sw != 0 && si != sw)
            c[i] = -c[i];
    }
    for (int i = 0; i < 4; i++)
        q[i] = (int16_t)c[i];
}

int DirCompute(DaemonPrms* p, int32_t* yaw)
{
    int32_t m[3] = {p->hvec[0], p->hvec[1], p->hvec[2]};
    int32_t a[3] = {p->acc[0], p->acc[1], p->acc[2]};
    int status;
    bool m_ok = Normalise(m, &p->hmag);
    bool a_ok = Normalise(a, &p->amag);
    // Bit 1 says the tilt is usable, bit 0 the yaw. Yaw needs both vectors, so a failed
    // accelerometer clears both bits.
    status = !a_ok ? 0 : (m_ok ? 3 : 2);

    /* Chip axes to the computation's axes: m (y, -x, z), a (-y, x, -z). */
    int32_t mx = m[1], my = FxSat16(-m[0]), mz = m[2];
    int32_t ax = FxSat16(-a[1]), ay = a[0], az = FxSat16(-a[2]);

    /* A field that could not be normalised keeps its raw size: the cross
     * product is saturated to 16 bits so that nothing below overflows. */
    int32_t r1[3] = {
        FxSat16(FxRound(my * az - mz * ay, 8)),
        FxSat16(FxRound(mz * ax - mx * az, 8)),
        FxSat16(FxRound(mx * ay - my * ax, 8)),
    };
    // r1 is m x a and r0 is a x r1. With a of unit length both have the same length, so the single
    // factor k below normalises both rows.
    int32_t r0[3] = {
        FxRound(ay * r1[2] - az * r1[1], 11),
        FxRound(az * r1[0] - ax * r1[2], 11),
        FxRound(ax * r1[1] - ay * r1[0], 11),
    };
    int e;
    int32_t k = FxRsqrt(FxSat32((int64_t)r1[0] * r1[0] + (int64_t)r1[1] * r1[1] + (int64_t)r1[2] * r1[2]), &e);
    int32_t R[9];
    for (int i = 0; i < 3; i++) {
        R[i] = FxSat16((int32_t)FxRound64((int64_t)r0[i] * k, 1 + e));
        R[3 + i] = FxSat16((int32_t)FxRound64((int64_t)r1[i] * k, 1 + e));
    }
    // The third row is minus the acceleration, scaled from 2048 to the Q14 unit 16384; it
    // completes a right-handed set with r0 and r1.
    R[6] = FxSat16(-8 * ax);
    R[7] = FxSat16(-8 * ay);
    R[8] = FxSat16(-8 * az);
    for (int i = 0; i < 9; i++)
        p->rotm[i] = (int16_t)R[i];

    Quaternion(R, p->quat);

    /* Yaw, with the reference vector at zero. */
    int32_t th1 = DirAtan2(R[5], R[2]);
    if (th1 < 0)
        th1 = 0;
    int32_t s = DirSin(th1), c = DirCos(th1);
    // With both arguments zero there is no direction to take a yaw from: bit 0 is cleared and *yaw
    // is left as the caller set it.
    if (DirAtan2(Mac2(s, R[5], c, R[2]), R[8]) == -1) {
        status &= ~1;
    } else {
        int32_t phi = DirAtan2(Mac2(c, R[3], -s, R[0]), Mac2(c, R[4], -s, R[1]));
        if (phi == -1)
            status &= ~1;
        else
            *yaw = DirWrap(-phi - th1);
    }

    /* Inclination: d is the Q15 cosine between the two unit vectors. */
    int32_t d = (mx * ax + my * ay + mz * az + 64) >> 7;
    int32_t incl;
    // Rounding, or a field that kept its raw size, can bring d to 1.0 or beyond. Those cases leave
    // here, before 1 - d^2 could turn negative.
    if (d >= 32768) {
        incl = DIR_DEG90;
    } else if (d <= -32768) {
        incl = -DIR_DEG90;
    } else if (d == 0) {
        incl = 0;
    } else {
        // Arcsine by way of atan2(d, sqrt(1 - d^2)). A negative d lands in the fourth quadrant: d
        // = -16384 gives 21120, which the next step turns into -1920, or -30 degrees.
        incl = DirAtan2(d, FxIsqrt((int32_t)((1 << 30) - d * d)));
        if (incl > DIR_DEG90)
            incl -= DIR_DEG360;
    }
    p->incl = (int16_t)incl;
    p->hhoriz = FxSat16(FxRound(DirCos(incl) * p->hmag, 15));

    /* Tilt. */
    int32_t pr = DirAtan2(-R[6], FxIsqrt(R[8] * R[8] + R[7] * R[7]));
    // Pitch, roll and their extended forms keep their earlier values here. As -1 is also a valid
    // angle of 1/64 degree, callers must go by bit 1 and not by pitch_raw.
    if (pr == -1) {
        p->pitch_raw = -1;
        return status & ~2;
    }
    p->pitch_raw = (int16_t)DirSignedWrap(pr);
    p->roll = (int16_t)DirSignedWrap(DirAtan2(R[7], FxIsqrt(R[8] * R[8] + R[6] * R[6])));
    // Example: a raw pitch of 640 (10 degrees) becomes 11520 - 640 = 10880, or 170 degrees.
    if (R[8] < 0) {
        /* Face down: extend to +-180 degrees, kept inside -11520..11519. */
        p->pitch = (int16_t)DirSignedWrap((p->pitch_raw < 0 ? -DIR_DEG180 : DIR_DEG180) - p->pitch_raw);
        p->roll_ext = (int16_t)DirSignedWrap((p->roll < 0 ? -DIR_DEG180 : DIR_DEG180) - p->roll);
    } else {
        p->pitch = p->pitch_raw;
        p->roll_ext = p->roll;
    }
    return status;
}

int CalcDirection(DaemonPrms* p)
{
    int32_t old = p->m_theta;
    // Preset to the old yaw, so a computation without a yaw leaves the filter with a difference of
    // 0.
    int32_t yaw = old;
    int status = DirCompute(p, &yaw);
    p->dir_status = (int16_t)status;
    p->m_theta = (int16_t)DirYawFilter((status & 1) ? yaw : old, old);
    // After the early return in DirCompute the roll fields still hold the values negated by a
    // previous call; negating them again would flip their sign from call to call.
    if (status & 2) {
        p->roll_ext = FxSat16(-(int32_t)p->roll_ext);
        p->roll = FxSat16(-(int32_t)p->roll);
        int16_t x = p->quat[1], y = p->quat[2], z = p->quat[3];
        p->quat[1] = y;
        p->quat[2] = FxSat16(-(int32_t)x);
        p->quat[3] = FxSat16(-(int32_t)z);
    }
    return 0;
}

}  // namespace magd
