/* HSUC: the buffer step rule, fit timing, sphere accuracy, the plane
 * (thickness) rule, grades and the averaged offset. */
#include "magd/calib/hsuc.h"

#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "samples.h"

using namespace magd;
using magcal_test::OnEllipsoid;
using magcal_test::Rng;

namespace {

// Drives the HSUC estimator with generated samples and checks both its results and its internal
// buffers. The fixture keeps the state together with ho and hdst, which live outside that state
// and are handed to HSUC_Init once and to HSUC_Update with every sample. Feed passes a single
// sample per call, so a test can look at the state between samples and use the return value to
// spot an accepted centre. The thickness and Cholesky tests call their functions directly, without
// the fixture.
struct Hsuc {
    HsucState st;
    int16_t ho[3] = {0, 0, 0};
    int32_t hdst = 0;
    Hsuc(int32_t start_hdst = 0, const int16_t* start_ho = nullptr)
    {
        // start_ho has to be in ho before HSUC_Init runs, because with a nonzero hdst Init stores
        // ho as the first accepted centre.
        if (start_ho)
            memcpy(ho, start_ho, sizeof(ho));
        hdst = start_hdst;
        HSUC_Init(&st, ho, hdst);
    }
    int Feed(const int16_t s[3])
    {
        int16_t comp[1][3] = {{s[0], s[1], s[2]}};
        return HSUC_Update(&st, comp, 1, ho, &hdst);
    }
};

bool Empty(const int16_t v[3])
{
    return v[0] == HEMPTY && v[1] == HEMPTY && v[2] == HEMPTY;
}

}  // namespace

TEST(Hsuc, InitialiseFromTheSavedStatus)
{
    const int16_t ho[3] = {120, -40, 7};
    // Status 0 means no centre is stored, so the count starts at 0. From 1 to 3 the grade is hdst
    // - 1 and the saved ho counts as one accepted centre; 7 is treated like 3 and gives grade 2.
    struct { int32_t hdst; int grade, count; } cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 1, 1}, {3, 2, 1}, {7, 2, 1}};
    for (const auto& c : cases) {
        Hsuc h(c.hdst, ho);
        EXPECT_EQ(h.st.regime, 1);
        EXPECT_EQ(h.st.grade, c.grade) << c.hdst;
        EXPECT_EQ(h.st.accepted_count, c.count) << c.hdst;
        if (c.count) {
            EXPECT_EQ(h.st.accepted[0][0], 120);
            EXPECT_EQ(h.st.accepted[0][2], 7);
        }
        EXPECT_TRUE(Empty(h.st.fit_buf[0]));
        EXPECT_TRUE(Empty(h.st.accepted[1]));
    }
}

TEST(Hsuc, SampleMustMoveOnEveryAxisToEnterTheBuffer)
{
    // An axis must differ by at least 16 in absolute value: 16 itself passes and the sign is
    // ignored, but 200 on two axes does not make up for 15 on the third.
    struct { int16_t s[3]; bool enters; } cases[] = {
        {{20, 20, 10}, false}, /* 10 < min_step 16 on z */
        {{20, 20, 16}, true},
        {{-16, 16, -16}, true},
        {{0, 100, 100}, false},
        {{15, 200, 200}, false},
    };
    for (const auto& c : cases) {
        Hsuc h;
        const int16_t first[3] = {0, 0, 0};
        // The empty buffer takes the origin as its first sample, so the step to the next sample
        // equals that sample's own coordinates.
        h.Feed(first);
        ASSERT_EQ(h.st.fit_buf[0][0], 0);
        h.Feed(c.s);
        // Entering puts the new sample in slot 0 and moves the old one to slot 1, so both slots
        // are compared.
        bool entered = h.st.fit_buf[0][0] == c.s[0] && h.st.fit_buf[0][1] == c.s[1] &&
                       h.st.fit_buf[0][2] == c.s[2] && h.st.fit_buf[1][0] == 0;
        EXPECT_EQ(entered, c.enters) << c.s[0] << "," << c.s[1] << "," << c.s[2];
    }
}

TEST(Hsuc, NoFitBeforeTheBufferHoldsNSamples)
{
    /* The first stage-2 fit uses the initial record: N = 8. Seven samples
     * never produce a fit result, and the status stays as initialised. */
    const int16_t ho[3] = {11, 22, 33};
    // Status 2 starts with a stored centre, which must not bring the first fit forward.
    for (int32_t start : {0, 2}) {
        Hsuc h(start, ho);
        Rng rng(3);
        const double c[3] = {0, 0, 0};
        for (int i = 0; i < 7; i++) {
            int16_t s[3];
            OnEllipsoid(rng, c, 833, nullptr, 0, s);
            EXPECT_EQ(h.Feed(s), 0);
        }
        EXPECT_TRUE(Empty(h.st.stage2[0]));
        EXPECT_EQ(h.hdst, start);
        EXPECT_EQ(h.ho[0], 11);
    }
}

TEST(Hsuc, SphereCentreIsFound)
{
    // The allowed error grows with the noise: at noise 10 an axis may be off by 13 and the radius
    // by 14.
    struct { double c[3]; double noise; } cases[] = {
        {{0, 0, 0}, 0},
        {{2500, -1200, 800}, 3},
        {{-3000, 0, 1500}, 5},
        {{400, 400, -400}, 10},
    };
    for (const auto& c : cases) {
        Hsuc h;
        Rng rng(7);
        for (int i = 0; i < 400; i++) {
            int16_t s[3];
            OnEllipsoid(rng, c.c, 833, nullptr, c.noise, s);
            h.Feed(s);
        }
        EXPECT_EQ(h.hdst, 3) << c.c[0];
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(h.ho[a], c.c[a], 3 + c.noise) << c.c[0] << " axis " << a;
        EXPECT_NEAR(h.st.stage2_radius, 833, 4 + c.noise);
    }
}

TEST(Hsuc, PlaneOfSamplesIsNeverAccepted)
{
    /* A circle in a tilted plane: every axis changes, so the samples enter
     * the buffer, but the cloud has no thickness. */
    const double u[3] = {0.7071068, -0.7071068, 0}, v[3] = {0.4082483, 0.4082483, -0.8164966};
    // u and v are perpendicular unit vectors whose components sum to 0, so before rounding the
    // samples satisfy x + y + z = 300 - 200 + 100 = 200.
    const double centre[3] = {300, -200, 100};
    Hsuc h;
    int accepted = 0;
    for (int i = 0; i < 600; i++) {
        // Steps of 0.37 rad put neighbours about 306 units apart, well beyond the step rule,
        // though an axis near its turning point changes less.
        double a = i * 0.37;
        int16_t s[3];
        for (int k = 0; k < 3; k++)
            s[k] = (int16_t)lround(centre[k] + 833 * (cos(a) * u[k] + sin(a) * v[k]));
        accepted += h.Feed(s);
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(h.hdst, 0);
    EXPECT_FALSE(Empty(h.st.fit_buf[15])); /* the samples did enter (N = 16 at grade 0) */
}

TEST(Hsuc, ThicknessOfPlaneAndSphere)
{
    Rng rng(11);
    int16_t sphere[24][3], plane[24][3];
    const double c[3] = {0, 0, 0};
    for (int i = 0; i < 24; i++) {
        OnEllipsoid(rng, c, 833, nullptr, 0, sphere[i]);
        double a = i * 0.9;
        // cos(a) along x and sin(a) along the unit vector (0, 0.6, 0.8) trace a circle of radius
        // 833 in the plane 4y = 3z.
        plane[i][0] = (int16_t)lround(833 * cos(a));
        plane[i][1] = (int16_t)lround(833 * sin(a) * 0.6);
        plane[i][2] = (int16_t)lround(833 * sin(a) * 0.8);
    }
    int32_t t;
    // Both clouds return 1, so the return value does not tell flat from round; the difference is
    // in t.
    ASSERT_EQ(HSUC_CloudTest(sphere, 24, &t), 1);
    EXPECT_GT(t, 1200);
    ASSERT_EQ(HSUC_CloudTest(plane, 24, &t), 1);
    EXPECT_LE(t, 4);
}

TEST(Hsuc, GradeRisesAfterThreeAcceptedCentres)
{
    /* Accepts: the first (initial record) gives hdst 1; at grade 0 with
     * accepts_per_grade 3 the third moves to grade 1 with the count back at
     * 0 (hdst stays 1), the next one gives hdst 2. */
    Hsuc h;
    Rng rng(5);
    const double c[3] = {100, 50, -80};
    struct Step { int grade, count, hdst; };
    std::vector<Step> seen;
    // The limit of 2000 samples makes an estimator that stops accepting fail the assert below
    // instead of looping forever.
    for (int i = 0; i < 2000 && seen.size() < 8; i++) {
        int16_t s[3];
        OnEllipsoid(rng, c, 833, nullptr, 2, s);
        if (h.Feed(s) > 0)
            seen.push_back({h.st.grade, h.st.accepted_count, h.hdst});
    }
    // This must be an ASSERT: the loop below indexes eight entries.
    ASSERT_GE(seen.size(), 8u);
    // After an accept hdst is grade + 1, except when the count has just gone back to 0, where it
    // equals the grade. The sixth accept thus gives grade 2 with hdst 2, and the seventh gives
    // hdst 3.
    const Step want[] = {{0, 1, 1}, {0, 2, 1}, {1, 0, 1}, {1, 1, 2},
                         {1, 2, 2}, {2, 0, 2}, {2, 1, 3}, {2, 2, 3}};
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(seen[i].grade, want[i].grade) << "accept " << i;
        EXPECT_EQ(seen[i].count, want[i].count) << "accept " << i;
        EXPECT_EQ(seen[i].hdst, want[i].hdst) << "accept " << i;
    }
}

TEST(Hsuc, OffsetIsTheMeanOfTheNewestThreeAtGradeTwo)
{
    Hsuc h;
    Rng rng(9);
    const double c[3] = {-700, 900, 250};
    int checked = 0;
    for (int i = 0; i < 3000 && checked < 5; i++) {
        int16_t s[3];
        OnEllipsoid(rng, c, 833, nullptr, 6, s);
        if (h.Feed(s) == 0 || h.st.grade != 2 || h.st.accepted_count < 3)
            continue;
        for (int a = 0; a < 3; a++) {
            int32_t sum = h.st.accepted[0][a] + h.st.accepted[1][a] + h.st.accepted[2][a];
            // 10922 / 32768 is slightly less than a third and the shift rounds down, so the
            // expected value must use the same arithmetic as ho: a sum of 2700 gives 899, not 900,
            // while -2100 gives -700.
            EXPECT_EQ(h.ho[a], (int16_t)((sum * 10922) >> 15)) << "axis " << a;
        }
        checked++;
    }
    EXPECT_EQ(checked, 5);
}

TEST(Hsuc, ResetEmptiesBuffersAndKeepsTheRegime)
{
    Hsuc h;
    Rng rng(4);
    const double c[3] = {0, 0, 0};
    for (int i = 0; i < 300; i++) {
        int16_t s[3];
        OnEllipsoid(rng, c, 833, nullptr, 1, s);
        h.Feed(s);
    }
    // Grade 2 shows that centres were accepted, so the reset below has something to clear.
    ASSERT_EQ(h.st.grade, 2);
    int16_t regime = h.st.regime;
    // HSUC_Reset is given the state alone; the caller's ho and hdst are not passed to it.
    HSUC_Reset(&h.st);
    EXPECT_EQ(h.st.grade, 0);
    EXPECT_EQ(h.st.accepted_count, 0);
    EXPECT_EQ(h.st.regime, regime);
    for (int i = 0; i < 16; i++) {
        EXPECT_TRUE(Empty(h.st.accepted[i]));
        EXPECT_TRUE(Empty(h.st.stage1[i]));
        EXPECT_TRUE(Empty(h.st.stage2[i]));
    }
    for (int i = 0; i < 32; i++)
        EXPECT_TRUE(Empty(h.st.fit_buf[i]));
}

TEST(Hsuc, WeakFieldSwitchesToRegimeZero)
{
    /* Stage-1 radius at or below 480 (regime 1's down) selects regime 0. */
    Hsuc h;
    Rng rng(2);
    const double c[3] = {0, 0, 0};
    for (int i = 0; i < 200; i++) {
        int16_t s[3];
        OnEllipsoid(rng, c, 450, nullptr, 0, s);
        h.Feed(s);
    }
    // A fresh state starts in regime 1, so 0 here proves that the switch took place.
    EXPECT_EQ(h.st.regime, 0);
    EXPECT_NEAR(h.st.stage1_radius, 450, 3);
}

TEST(Hsuc, CholeskySolvesAndRejectsIndefiniteSystems)
{
    /* [4 2; 2 3] x = [2 1]: x = (0.5, 0) -> Q13 (4096, 0). */
    const int16_t A[4] = {4000, 2000, 2000, 3000};
    const int16_t b[2] = {2000, 1000};
    int16_t x[2];
    ASSERT_EQ(HSUC_CholeskySolve(A, b, 2, x), 1);
    EXPECT_NEAR(x[0], 4096, 4);
    EXPECT_NEAR(x[1], 0, 4);
    // With a diagonal matrix each unknown is a plain quotient: 3000/3000, -1000/2000 and 250/1000
    // are 1, -0.5 and 0.25, or 8192, -4096 and 2048 in Q13.
    const int16_t B[9] = {3000, 0, 0, 0, 2000, 0, 0, 0, 1000};
    const int16_t c[3] = {3000, -1000, 250};
    int16_t y[3];
    ASSERT_EQ(HSUC_CholeskySolve(B, c, 3, y), 1);
    EXPECT_NEAR(y[0], 8192, 4);
    EXPECT_NEAR(y[1], -4096, 4);
    EXPECT_NEAR(y[2], 2048, 4);
    // Taken in thousands, the second pivot is 1 - 2 x 2 / 1 = -3. It has no real square root, so
    // no Cholesky factor exists.
    const int16_t bad[4] = {1000, 2000, 2000, 1000};
    EXPECT_EQ(HSUC_CholeskySolve(bad, b, 2, x), 0);
}
