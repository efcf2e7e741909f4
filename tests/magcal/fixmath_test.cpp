/* Fixed-point helpers: exact values at the edges, and agreement with libm
 * over the whole input range. */
#include "magd/calib/fixmath.h"

#include <math.h>

#include <gtest/gtest.h>

using namespace magd;

// Checks integer helpers with hand-worked tables and, for the root, quotient and reciprocal root,
// with sweeps whose input grows geometrically to cover the range in few steps. The sweeps judge
// results in 64-bit or double arithmetic, where the products cannot overflow.
TEST(FixMath, IsqrtIsTheFloorOfTheSquareRoot)
{
    // 693889 is 833 squared, so one less must drop to 832. 46340 is the largest root whose square
    // fits in int32; negative input gives 0.
    struct { int32_t v, want; } cases[] = {
        {-5, 0}, {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4},
        {693889, 833}, {693888, 832}, {1 << 30, 32768}, {INT32_MAX, 46340},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FxIsqrt(c.v), c.want) << c.v;
    for (int64_t v = 1; v < INT32_MAX; v = v * 3 + 7) {
        int64_t r = FxIsqrt((int32_t)v);
        EXPECT_LE(r * r, v);
        EXPECT_GT((r + 1) * (r + 1), v);
    }
}

TEST(FixMath, DivQ15IsTheTruncatedQuotient)
{
    // 1/3 is 10922.67 in Q15 and is cut to 10922. Quotients of 1 or more saturate at 32767; a zero
    // divisor or negative dividend gives 0.
    struct { int32_t a, b, want; } cases[] = {
        {1, 3, 10922}, {1, 2, 16384}, {1, 16, 2048}, {0, 5, 0}, {284, 285, 32653},
        {5, 5, 32767}, {6, 5, 32767}, {1, 0, 0}, {-1, 5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FxDivQ15(c.a, c.b), c.want) << c.a << "/" << c.b;
    for (int32_t b = 2; b < (1 << 29); b = b * 5 + 3)
        for (int32_t a : {0, 1, b / 3, b / 2, b - 1})
            EXPECT_EQ(FxDivQ15(a, b), (int32_t)(((int64_t)a << 15) / b)) << a << "/" << b;
}

TEST(FixMath, NormalisationShiftsAndAbs)
{
    // Counts the left shifts that keep the sign: 1 takes 14 to reach 0x4000, -1 takes 15 to reach
    // -32768. Zero gives 0 by convention.
    struct { int16_t v; int want; } n16[] = {{0, 0}, {1, 14}, {-1, 15}, {0x4000, 0}, {0x3FFF, 1},
                                             {-0x4000, 1}, {-0x4001, 0}, {32767, 0}, {-32768, 0}};
    for (const auto& c : n16)
        EXPECT_EQ(FxNorm16(c.v), c.want) << c.v;
    struct { int32_t v; int want; } n32[] = {{0, 0}, {1, 30}, {-1, 31}, {0x40000000, 0},
                                             {0x3FFFFFFF, 1}, {INT32_MIN, 0}, {5, 28}};
    for (const auto& c : n32)
        EXPECT_EQ(FxNorm32(c.v), c.want) << c.v;
    EXPECT_EQ(FxAbs16(-32768), 32767);
    EXPECT_EQ(FxAbs16(-5), 5);
    EXPECT_EQ(FxAbs16(7), 7);
}

TEST(FixMath, RsqrtTableAndAccuracy)
{
    // These entries follow 32768/sqrt(1 + i/16), with entry 0 held to 32767 to fit 16 bits.
    EXPECT_EQ(fx_rsqrt_table[0], 32767);
    EXPECT_EQ(fx_rsqrt_table[16], 23170); /* 1/sqrt(2) */
    EXPECT_EQ(fx_rsqrt_table[48], 16384); /* 1/sqrt(4) */
    int e = -1;
    EXPECT_EQ(FxRsqrt(0, &e), 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(FxRsqrt(-4, &e), 0);
    EXPECT_EQ(FxRsqrt(1, &e), 32767);
    EXPECT_EQ(e, 0);
    // The value is m/32768/2^e, so 32767 with e = 1 stands for 1/2.
    EXPECT_EQ(FxRsqrt(4, &e), 16384 * 2 - 1);
    EXPECT_EQ(e, 1);
    for (int64_t v = 1; v <= INT32_MAX; v = v * 2 + v / 3 + 1) {
        int32_t m = FxRsqrt((int32_t)v, &e);
        double got = m / 32768.0 / ldexp(1.0, e);
        EXPECT_NEAR(got * sqrt((double)v), 1.0, 1.5e-3) << v;
        EXPECT_GE(m, 16384);
        EXPECT_LE(m, 32767);
    }
}

TEST(FixMath, RoundingShiftAddsTheLastBitShiftedOut)
{
    EXPECT_EQ(FxRound(5, 1), 3);   /* 2.5 -> 3 */
    EXPECT_EQ(FxRound(4, 1), 2);
    EXPECT_EQ(FxRound(-5, 1), -2); /* -2.5 -> -2: floor plus the half bit */
    // 383 is 256 + 127, so bit 7 is clear and nothing is added; 384 sets it.
    EXPECT_EQ(FxRound(383, 8), 1);
    EXPECT_EQ(FxRound(384, 8), 2);
    EXPECT_EQ(FxRound(7, 0), 7);
}
