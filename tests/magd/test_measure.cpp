/* test_measure.cpp -- GetMagneticVector and its conversion steps. */
#include <gtest/gtest.h>

#include <vector>

#include "magd/measure.h"
#include "magd/pdc.h"
#include "magd/prms.h"

using namespace magd;

namespace {

/* The 9 measurement bytes (widened) for counts hx, hy, hz. */
std::vector<int16_t> raw(int16_t hx, int16_t hy, int16_t hz, int st2 = 0)
{
    // Entries 1 to 6 hold the low byte, then the high byte of each axis, and entry 8 is ST2. Going
    // through uint16_t keeps the high byte positive: -100 is 0xFF9C and gives 0x9C and 0xFF, where
    // shifting the signed value would give -1.
    std::vector<int16_t> r(9, 0);
    r[0] = 1;
    int16_t h[3] = {hx, hy, hz};
    for (int i = 0; i < 3; i++) {
        r[1 + 2 * i] = (int16_t)((uint16_t)h[i] & 0xFF);
        r[2 + 2 * i] = (int16_t)((uint16_t)h[i] >> 8);
    }
    r[8] = (int16_t)st2;
    return r;
}

// p carries the history, base, offsets and reference from one feed to the next, so the feeds of a
// test form a sequence. ASA 0x80 makes one count 10 units. Some tests call SetUp again to start
// over with an empty history.
struct Pipeline : ::testing::Test {
    DaemonPrms p;
    void SetUp() override
    {
        InitPrms(&p);
        p.layout = 1;
        for (auto& a : p.asa)
            a = 0x80;
        LoadFormState(&p);
    }
    int16_t feed(int16_t hx, int16_t hy, int16_t hz, int st2 = 0)
    {
        auto r = raw(hx, hy, hz, st2);
        return GetMagneticVector(r.data(), &p, 0, 5);
    }
};

}  // namespace

// The factor is 10 x (128 + low six bits) / 128, and the fraction is dropped: 0xBF and 0x3F both
// carry 63, so 100 counts give 1492.19, stored as 1492. 0x80 carries 0 and gives exactly 10.
TEST(Conversion, SensitivityAdjustmentUsesTheLowSixBitsOfAsa)
{
    struct {
        int16_t h, asa;
        int32_t m;
    } cases[] = {
        {100, 0x80, 1000}, {100, 0xBF, 1492}, {-100, 0x80, -1000},
        {100, 0x3F, 1492}, {8190, 0xFF, 122210}, {-1, 0x80, -10},
    };
    for (auto& c : cases)
        EXPECT_EQ(AdjustSensitivity(c.h, c.asa), c.m) << c.h << " " << c.asa;
}

TEST(Conversion, PdcMatrixProductInQ14)
{
    const int16_t identity[9] = {16384, 0, 0, 0, 16384, 0, 0, 0, 16384};
    // Rows are outputs: x is half of the input y, y is the input x, and z is negated. 16384 stands
    // for 1.0.
    const int16_t swap_half[9] = {0, 8192, 0, 16384, 0, 0, 0, 0, -16384};
    struct {
        const int16_t* m;
        int32_t in[3];
        int32_t out[3];
    } cases[] = {
        {identity, {1000, -2000, 30000}, {1000, -2000, 30000}},
        {identity, {131071, -131071, 0}, {131071, -131071, 0}},  /* coarse part 7 */
        {swap_half, {1000, 3000, -50000}, {1500, 1000, 50000}},
        {swap_half, {1, 3, 0}, {2, 1, 0}},                        /* 1.5 rounds up */
    };
    for (auto& c : cases) {
        int32_t out[3];
        ASSERT_TRUE(ApplyPdc(c.m, c.in, out));
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(out[i], c.out[i]) << i;
    }
    // The coarse part is the input over 16384. 131071 still has 7, one more unit gives 8, and the
    // product is refused.
    int32_t big[3] = {8 * 16384, 0, 0}, out[3];
    EXPECT_FALSE(ApplyPdc(identity, big, out));
}

TEST(Conversion, LayoutTable)
{
    const int32_t in[3] = {1, 2, 3};
    // Indexed by layout, so row 0 just fills the place and is not tested. With 1, 2, 3 as input
    // each entry names its source axis and sign: row 2 is (y, -x, z).
    const int32_t expect[9][3] = {
        {1, 2, 3}, {1, 2, 3}, {2, -1, 3}, {-1, -2, 3}, {-2, 1, 3},
        {-1, 2, -3}, {2, 1, -3}, {1, -2, -3}, {-2, -1, -3},
    };
    for (int layout = 1; layout <= 8; layout++) {
        int32_t out[3];
        ConvertLayout(layout, in, out);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(out[i], expect[layout][i]) << "layout " << layout;
    }
}

TEST(Conversion, AveragingFillsEmptyEntriesFromTheNearestNewerOne)
{
    int16_t h[HDATA_LEN][3];
    for (auto& v : h)
        v[0] = v[1] = v[2] = HEMPTY;
    h[0][0] = 800; h[0][1] = -16; h[0][2] = 7;
    int16_t out[3];
    // Index 0 is the newest entry. With just that one present it stands in for all eight, so the
    // average equals it.
    ASSERT_TRUE(AverageHistory(h, 8, out));
    EXPECT_EQ(out[0], 800);
    EXPECT_EQ(out[1], -16);
    EXPECT_EQ(out[2], 7);

    /* Entries 0..3 present, 4..7 empty: the empties repeat entry 3. */
    for (int n = 0; n < 4; n++)
        h[n][0] = h[n][1] = h[n][2] = (int16_t)(8 * (n + 1));
    ASSERT_TRUE(AverageHistory(h, 8, out));
    EXPECT_EQ(out[0], (8 + 16 + 24 + 32 * 5) / 8);
    /* Negative sums shift arithmetically. */
    h[0][0] = -9;
    for (int n = 1; n < 8; n++)
        h[n][0] = 0;
    ASSERT_TRUE(AverageHistory(h, 8, out));
    // The sum is -9; shifting it right by 3 rounds down to -2, where a division by 8 would give
    // -1.
    EXPECT_EQ(out[0], -2);
    // 6 is not a power of two, so no shift can divide by it; 64 is one but is refused as well.
    EXPECT_FALSE(AverageHistory(h, 6, out));
    EXPECT_FALSE(AverageHistory(h, 64, out));
}

TEST_F(Pipeline, FirstSampleIsTheCalibratedField)
{
    p.ho[0] = 100;
    p.ho[1] = -50;
    EXPECT_EQ(feed(100, 200, -240), MV_OK);
    EXPECT_EQ(p.hdata[0][0], 1000);
    EXPECT_EQ(p.hdata[1][0], HEMPTY);
    // The offset is subtracted after averaging: 1000 - 100 = 900 and 2000 + 50 = 2050. The history
    // and huncal keep the field without the offset.
    EXPECT_EQ(p.hvec[0], 900);
    EXPECT_EQ(p.hvec[1], 2050);
    EXPECT_EQ(p.hvec[2], -2400);
    EXPECT_EQ(p.hcal[0], 900);
    EXPECT_EQ(p.huncal[0], 1000);
    EXPECT_EQ(p.hoffset[1], -50);
}

TEST_F(Pipeline, LayoutSixAppliesToCalibratedUncalibratedAndOffset)
{
    p.layout = 6;
    p.ho[2] = 10;
    EXPECT_EQ(feed(100, 200, 240), MV_OK);
    // Layout 6 is (y, x, -z). Calibration comes first, 2400 - 10 = 2390, then the sign turns.
    // Offset and uncalibrated field turn the same way, so -2400 - (-10) still gives -2390.
    EXPECT_EQ(p.hcal[0], 2000);
    EXPECT_EQ(p.hcal[1], 1000);
    EXPECT_EQ(p.hcal[2], -2390);
    EXPECT_EQ(p.hoffset[2], -10);
    EXPECT_EQ(p.huncal[2], -2400);
    /* The direction's input is the device-axes field too. */
    EXPECT_EQ(p.hvec[0], 2000);
    EXPECT_EQ(p.hvec[2], -2390);
}

TEST_F(Pipeline, NegatedFullScaleFieldSaturatesInsteadOfChangingSign)
{
    p.layout = 3;  /* (-x, -y, z) */
    // -29990 - 2778 is -32768, which fits 16 bits, but its negation does not and has to be
    // clamped.
    p.ho[0] = 2778;
    ASSERT_EQ(feed(-2999, 0, 0), MV_FIELD_JUMP);  /* first sample sets the reference */
    ASSERT_EQ(feed(-2999, 0, 0), MV_OK);
    EXPECT_EQ(p.hcal[0], 32767);  /* -(-29990 - 2778) */
    EXPECT_EQ(p.hvec[0], 32767);
    EXPECT_EQ(p.huncal[0], 29990);
    EXPECT_EQ(p.hoffset[0], -2778);
}

TEST_F(Pipeline, St2BitsKeepTheSampleOutOfTheHistory)
{
    ASSERT_EQ(feed(100, 100, 100), MV_OK);
    // Set to a value other than 0 so that the two bits can be told apart: bit 2 leaves hdst alone,
    // bit 3 clears it.
    p.hdst = 2;
    EXPECT_EQ(feed(150, 150, 150, 0x04), MV_ST2_BIT2);
    EXPECT_EQ(p.hdst, 2);
    EXPECT_EQ(feed(150, 150, 150, 0x0C), MV_ST2_BIT2);  /* bit 2 is reported first */
    EXPECT_EQ(feed(150, 150, 150, 0x08), MV_ST2_BIT3);
    EXPECT_EQ(p.hdst, 0);
    EXPECT_EQ(p.hdata[0][0], 1000);
    EXPECT_EQ(p.hdata[1][0], HEMPTY);
    EXPECT_EQ(feed(150, 150, 150, 0x02), MV_OK);  /* other ST2 bits do not count */
    EXPECT_EQ(p.hdata[0][0], 1500);
}

TEST_F(Pipeline, SampleLeavingTheWindowRebasesAndMovesTheOffset)
{
    ASSERT_EQ(feed(100, 0, 0), MV_OK);
    // ho32 is the exact offset and ho its 16-bit form, so a test that sets one has to set both.
    p.ho[0] = p.ho32[0] = 2000;
    p.hdst = 3;
    p.hflucv_ref[0] = 1000;
    /* 3100 counts -> 31000, beyond hbase 0 + 29 999. */
    EXPECT_EQ(feed(3100, 0, 0), MV_REBASED);
    // The sample itself becomes the new base on the axis that left the window, so its history
    // entry is 0. Older entries were relative to the old base and are dropped, and the offset
    // moves by the same 31000, which keeps base plus offset unchanged.
    EXPECT_EQ(p.hbase[0], 31000);
    EXPECT_EQ(p.hbase[1], 0);
    EXPECT_EQ(p.hdata[0][0], 0);
    EXPECT_EQ(p.hdata[1][0], HEMPTY);
    EXPECT_EQ(p.ho32[0], 2000 - 31000);
    EXPECT_EQ(p.ho[0], 2000 - 31000);
    EXPECT_EQ(p.hflucv_ref[0], 0);
    EXPECT_EQ(p.hdst, 0);

    /* Back by 62 000: the offset against the new base no longer fits 16 bits:
     * clamped in ho, exact in ho32. */
    EXPECT_EQ(feed(-3100, 0, 0), MV_REBASED_CLAMPED);
    EXPECT_EQ(p.hbase[0], -31000);
    // The base moves by -62000, so the offset goes from -29000 to 33000. Working from ho32 keeps
    // it exact, whatever was clamped in ho.
    EXPECT_EQ(p.ho32[0], 33000);
    EXPECT_EQ(p.ho[0], 32767);
    EXPECT_EQ(feed(-3000, 0, 0), MV_OK);
    // -30000 against the base of -31000 is 1000, and the rebased sample moves to entry 1.
    EXPECT_EQ(p.hdata[0][0], 1000);
    EXPECT_EQ(p.hdata[1][0], 0);
}

TEST_F(Pipeline, FieldJumpAtTheThreshold)
{
    struct {
        int16_t counts;  /* x 10 = newest entry */
        int16_t expect;
    } cases[] = {{250, MV_FIELD_JUMP}, {-250, MV_FIELD_JUMP}, {249, MV_OK}, {-249, MV_OK}};
    for (auto& c : cases) {
        // Each case needs an empty history and a zero reference, or the previous case would change
        // the distance measured.
        SetUp();
        p.hdst = 2;
        EXPECT_EQ(feed(c.counts, 0, 0), c.expect) << c.counts;
        if (c.expect == MV_FIELD_JUMP) {
            EXPECT_EQ(p.hdst, 0);
            EXPECT_EQ(p.hflucv_ref[0], c.counts * 10);
        } else {
            // Small changes do not move the reference, so a slow drift adds up until it reaches
            // 2500 units.
            EXPECT_EQ(p.hflucv_ref[0], 0);
        }
    }
}

TEST_F(Pipeline, OffsetSubtractionOutOfRangeKeepsThePreviousOutputs)
{
    ASSERT_EQ(feed(100, 0, 0), MV_OK);
    ASSERT_EQ(p.hcal[0], 1000);
    // 1000 + 32000 is 33000, over the 16-bit limit.
    p.ho[0] = -32000;
    EXPECT_EQ(feed(100, 0, 0), MV_OFFSET_RANGE);
    EXPECT_EQ(p.hcal[0], 1000);
    EXPECT_EQ(p.hvec[0], 1000);
    p.ho[0] = 0;
    // With the offset back in range, the zero scale alone causes the same result.
    p.hscale[1] = 0;
    EXPECT_EQ(feed(100, 0, 0), MV_OFFSET_RANGE);
}

TEST_F(Pipeline, PdcAppliesOnlyWhenItsChecksHold)
{
    const int16_t half_x[9] = {8192, 0, 0, 0, 16384, 0, 0, 0, 16384};
    PdcEncode(half_x, p.pdc_bytes);
    // pdc points into the same struct, so a copied DaemonPrms would still point at the bytes of
    // the original.
    p.pdc = p.pdc_bytes;
    ASSERT_EQ(feed(100, 100, 100), MV_OK);
    EXPECT_EQ(p.hdata[0][0], 500);
    EXPECT_EQ(p.hdata[0][1], 1000);

    SetUp();
    PdcEncode(half_x, p.pdc_bytes);
    p.pdc_bytes[5] ^= 1;  /* damaged: the matrix step is skipped */
    p.pdc = p.pdc_bytes;
    // Failed checks do not cost the sample: it goes on without the matrix, and x stays 1000
    // instead of 500.
    ASSERT_EQ(feed(100, 100, 100), MV_OK);
    EXPECT_EQ(p.hdata[0][0], 1000);

    /* 20000 counts are 200 000 units, a coarse part above 7. */
    SetUp();
    PdcEncode(half_x, p.pdc_bytes);
    p.pdc = p.pdc_bytes;
    EXPECT_EQ(feed(20000, 0, 0), MV_HARD_ERROR);
    // With a valid matrix an input out of range is an error instead, returned before the sample
    // enters the history.
    EXPECT_EQ(p.hdata[0][0], HEMPTY);
}
