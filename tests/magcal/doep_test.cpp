/* DOEP: fit timing, sphere and ellipsoid fits, the plane (thickness) rule,
 * level 3 stability, reset on a far field, and the saved form. */
#include "magd/calib/doep.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include "samples.h"

using namespace magd;
using magcal_test::OnEllipsoid;
using magcal_test::Rng;
using magcal_test::Round16;

namespace {

// Drives the estimator with raw counts and checks the fitted model, the level reached and the
// contents of the sample and estimate tables. The fixture owns one heap state, initialised on
// construction; tests feed it one sample at a time, then read the model through the API or look
// straight into the state. Samples come from seeded generators or fixed spirals, so a run repeats
// exactly. Counts are divided by 833 inside the state, so expected values move between counts and
// units of 833.
struct Doep {
    std::unique_ptr<DoepState> st{new DoepState};
    // No level has this value, so an update that failed to write the level would show even where 0
    // is expected.
    int16_t level = -1;
    Doep() { DOEP_Init(st.get()); }
    // Hands over one sample as a batch of one row. The result is 0 when the model was left alone;
    // the call that resets the estimator returns 1.
    int Feed(const int16_t s[3])
    {
        int16_t h[1][3] = {{s[0], s[1], s[2]}};
        return DOEP_Update(st.get(), h, &level);
    }
    DoepModel Model() const
    {
        DoepModel m;
        DOEP_GetModel(st.get(), &m);
        return m;
    }
    // Counts slots in use: FLT_MAX in the first coordinate marks an empty one.
    int Alive() const
    {
        int n = 0;
        for (int i = 0; i < DOEP_SAMPLES; i++)
            n += st->samples[i][0] != FLT_MAX;
        return n;
    }
};

/* Point k of n on a golden-angle spiral: evenly spread over the sphere. */
void Spiral(int k, int n, const double centre[3], double radius, int16_t out[3])
{
    // Heights are the middles of n equal slices, so the poles are never hit and the root below
    // stays real for k in 0..n-1. With n = 15, z runs from 0.933 down to -0.933.
    double z = 1 - (2 * k + 1) / (double)n;
    double r = sqrt(1 - z * z), a = k * 2.399963229728653;
    double d[3] = {r * cos(a), r * sin(a), z};
    for (int i = 0; i < 3; i++)
        out[i] = Round16(centre[i] + radius * d[i]);
}

/* Random sphere samples until the level reaches want (at most limit). */
void RunToLevel(Doep& d, int want, uint64_t seed, const double centre[3] = nullptr)
{
    static const double zero[3] = {0, 0, 0};
    Rng rng(seed);
    // Stops right after the sample that lifts the level, so callers get the state as it was at
    // that moment.
    for (int i = 0; i < 2000 && d.st->level < want; i++) {
        int16_t s[3];
        OnEllipsoid(rng, centre ? centre : zero, 833, nullptr, 0.5, s);
        d.Feed(s);
    }
    // A fatal assertion returns from this helper only; the calling test goes on. Equality also
    // catches a level that jumped past want.
    ASSERT_EQ(d.st->level, want);
}

}  // namespace

TEST(Doep, InitialModelIsTheIdentity)
{
    Doep d;
    DoepModel m = d.Model();
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(m.M[i][j], i == j ? 1.0f : 0.0f);
    EXPECT_EQ(m.r, 1.0f);
    EXPECT_EQ(m.countdown, 0);
    // An identity matrix must hand the counts back bit for bit, also at both ends of the int16
    // range and for HEMPTY.
    struct { int16_t p[3]; } cases[] = {{{1, -2, 3}}, {{32767, -32768, 0}}, {{HEMPTY, HEMPTY, HEMPTY}}};
    for (const auto& c : cases) {
        int16_t out[3];
        DOEP_Compensate(d.st.get(), c.p, out);
        EXPECT_EQ(memcmp(out, c.p, sizeof(out)), 0) << c.p[0];
    }
}

TEST(Doep, NoFitWithTooFewSamples)
{
    /* Level 0 needs 16 alive samples (and always more than 8). */
    Doep d;
    const double c[3] = {0, 0, 0};
    for (int k = 0; k < 15; k++) {
        int16_t s[3];
        // Fifteen points over the whole sphere lie much further apart than the 0.18 spacing rule,
        // so all are kept and the count ends one short of 16.
        Spiral(k, 15, c, 833, s);
        EXPECT_EQ(d.Feed(s), 0) << k;
        EXPECT_EQ(d.level, 0);
    }
    EXPECT_EQ(d.Alive(), 15);
    EXPECT_EQ(d.st->est_radius[0], FLT_MAX); /* no estimate recorded */
}

TEST(Doep, CloseSamplesAreNotCollected)
{
    Doep d;
    // In units of 833, b is 0.12 from a, while far is 1.41 from a and 1.33 from b. The order of
    // the feeds decides which rule b meets.
    const int16_t a[3] = {833, 0, 0}, b[3] = {833, 100, 0}, far[3] = {0, 833, 0};
    d.Feed(a);
    d.Feed(b); /* 0.12 from the newest: closer than 0.18, rejected */
    EXPECT_EQ(d.Alive(), 1);
    d.Feed(far);
    EXPECT_EQ(d.Alive(), 2);
    // The newest sample is now far, so b passes the check that refused it before; a gives up its
    // place and the count stays at 2.
    d.Feed(b); /* 0.12 from an older sample only: that one is replaced */
    EXPECT_EQ(d.Alive(), 2);
    // The newest sample sits in slot 0. Its y was 0 for a, so 100/833 shows that b was stored.
    EXPECT_FLOAT_EQ(d.st->samples[0][1], 100 / 833.0f);
}

TEST(Doep, PerfectSphereGivesIdentity)
{
    Doep d;
    const double c[3] = {0, 0, 0};
    int replaced = 0;
    for (int k = 0; k < 60; k++) {
        int16_t s[3];
        Spiral(k, 60, c, 833, s);
        replaced += d.Feed(s);
    }
    EXPECT_GT(replaced, 0);
    EXPECT_GE(d.level, 1);
    DoepModel m = d.Model();
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(m.M[i][j], i == j ? 1.0 : 0.0, 2e-3) << i << j;
        // 2e-3 is about 1.7 counts, which leaves room for the samples being whole counts.
        EXPECT_NEAR(m.c[i], 0.0, 2e-3);
    }
    EXPECT_NEAR(m.r, 1.0, 2e-3);
}

TEST(Doep, PlaneOfSamplesFailsTheThicknessTest)
{
    /* A turn about one axis: the samples lie on a circle. */
    Doep d;
    // Every sphere centred on the circle's axis can pass through these points, so z of the centre
    // is undetermined. The circle is 6.28 long in units of 833, room enough for 16 samples 0.18
    // apart.
    for (int k = 0; k < 400; k++) {
        double a = k * 2.399963229728653; /* golden angle: spread round the circle */
        int16_t s[3] = {Round16(833 * cos(a)), Round16(833 * sin(a)), 120};
        EXPECT_EQ(d.Feed(s), 0);
    }
    EXPECT_EQ(d.level, 0);
    EXPECT_GE(d.Alive(), 16); /* enough samples: only the fit's validation refused */
}

TEST(Doep, EllipsoidIsMadeASphere)
{
    // The first matrix scales x and z by reciprocal factors, the second adds cross terms. Their
    // determinants are 1 and about 0.994, so the overall size stays near 833.
    struct { double S[9]; double c[3]; } cases[] = {
        {{1.2, 0, 0, 0, 1, 0, 0, 0, 1 / 1.2}, {500, -300, 200}},
        {{1.1, 0.08, 0, 0.08, 0.95, 0.05, 0, 0.05, 0.96}, {-2500, 0, 900}},
    };
    for (const auto& cs : cases) {
        Doep d;
        Rng rng(21);
        for (int i = 0; i < 800; i++) {
            int16_t s[3];
            OnEllipsoid(rng, cs.c, 833, cs.S, 0.5, s);
            d.Feed(s);
        }
        ASSERT_GE(d.level, 1);
        DoepModel m = d.Model();
        for (int a = 0; a < 3; a++)
            EXPECT_NEAR(833 * m.c[a], cs.c[a], 15) << cs.c[0] << " axis " << a;
        // Another seed gives points the fit has not seen, so the check covers the whole surface
        // and not just the collected samples.
        Rng check(99);
        for (int i = 0; i < 50; i++) {
            int16_t s[3], q[3];
            OnEllipsoid(check, cs.c, 833, cs.S, 0, s);
            DOEP_Compensate(d.st.get(), s, q);
            // Compensation corrects the shape but leaves the offset in, so the radius is taken
            // from the true centre, not from zero.
            double r = sqrt(pow(q[0] - cs.c[0], 2) + pow(q[1] - cs.c[1], 2) + pow(q[2] - cs.c[2], 2));
            // Dividing by the model's own radius tests roundness alone; the fit need not settle on
            // exactly 833.
            EXPECT_NEAR(r / (833 * m.r), 1.0, 0.015) << cs.c[0];
        }
    }
}

TEST(Doep, InToleranceSampleAtLevelThreeChangesNothing)
{
    Doep d;
    RunToLevel(d, 3, 31);
    DoepModel before = d.Model();
    int16_t counter = d.st->counter;
    /* On the model sphere, away from every collected sample. */
    int16_t s[3] = {0, 0, 0};
    double best = -1;
    // Of 200 candidates, keeps the one whose nearest collected sample is furthest off. A closer
    // point could be refused by the spacing rule, and the final check on slot 0 would fail.
    for (int k = 0; k < 200; k++) {
        // The model's centre and radius are in units of 833; Spiral wants counts.
        const double c[3] = {833 * before.c[0], 833 * before.c[1], 833 * before.c[2]};
        int16_t t[3];
        Spiral(k, 200, c, 833 * before.r, t);
        double dmin = 1e9;
        for (int i = 0; i < DOEP_SAMPLES; i++) {
            if (d.st->samples[i][0] == FLT_MAX)
                continue;
            double dd = 0;
            for (int a = 0; a < 3; a++)
                dd += pow(t[a] / 833.0 - d.st->samples[i][a], 2);
            dmin = fmin(dmin, sqrt(dd));
        }
        if (dmin > best) {
            best = dmin;
            memcpy(s, t, sizeof(s));
        }
    }
    EXPECT_EQ(d.Feed(s), 0);
    EXPECT_EQ(d.level, 3);
    EXPECT_EQ(d.st->counter, counter);
    DoepModel after = d.Model();
    // Byte equality, not a tolerance: even a refit that gave nearly the same model would fail
    // here.
    EXPECT_EQ(memcmp(after.M, before.M, sizeof(after.M)), 0);
    EXPECT_EQ(memcmp(after.c, before.c, sizeof(after.c)), 0);
    EXPECT_EQ(after.r, before.r);
    EXPECT_FLOAT_EQ(d.st->samples[0][0], s[0] / 833.0f); /* the sample itself was kept */
}

TEST(Doep, FarFieldResetsTheEstimator)
{
    Doep d;
    RunToLevel(d, 2, 41);
    /* The field moves by 3000 units (3.6 r): once the newest 16 samples are
     * all far from the model, the estimator starts again at level 0. */
    Rng rng(42);
    const double far[3] = {3000, 0, 0};
    int reset_at = -1;
    for (int i = 0; i < 60 && reset_at < 0; i++) {
        int16_t s[3];
        OnEllipsoid(rng, far, 833, nullptr, 0.5, s);
        // A result of 1 alone could be an ordinary model change; level 0 after level 2 is what
        // marks the reset.
        if (d.Feed(s) == 1 && d.level == 0)
            reset_at = i;
    }
    // Indices start at 0, so the sixteenth far sample is number 15. The bound also fails the -1 of
    // a reset that never came.
    ASSERT_GE(reset_at, 15);
    // The far samples that caused the reset are dropped too, so collection starts from nothing.
    EXPECT_EQ(d.Alive(), 0);
    DoepModel m = d.Model();
    EXPECT_EQ(m.M[0][0], 1.0f);
    EXPECT_EQ(m.c[0], 0.0f);
}

TEST(Doep, DamagedOrEmptySavedSetLoadsNothing)
{
    float saved[DOEP_SAVED];
    {
        Doep src;
        RunToLevel(src, 3, 51);
        DOEP_Save(src.st.get(), saved);
    }
    // Slot 0 carries the level as a float, and 0, 4 and -1 fall outside 1..3. The other rows put a
    // non-finite value in the level or in a later slot.
    struct { int slot; float value; } cases[] = {
        {0, 0.0f}, {0, 4.0f}, {0, -1.0f}, {0, NAN}, {5, INFINITY}, {9, NAN},
    };
    for (const auto& c : cases) {
        float v[DOEP_SAVED];
        memcpy(v, saved, sizeof(v));
        v[c.slot] = c.value;
        Doep d, fresh;
        EXPECT_EQ(DOEP_Load(d.st.get(), v), 0) << c.slot << "=" << c.value;
        // Compares the whole state with one that was only initialised, so a refused load must not
        // leave part of the set behind.
        EXPECT_EQ(memcmp(d.st.get(), fresh.st.get(), sizeof(DoepState)), 0) << c.slot;
    }
    float zeros[DOEP_SAVED] = {};
    Doep d, fresh;
    EXPECT_EQ(DOEP_Load(d.st.get(), zeros), 0);
    EXPECT_EQ(memcmp(d.st.get(), fresh.st.get(), sizeof(DoepState)), 0);
}

TEST(Doep, SavedFormRoundTripsThroughTheParameterFileText)
{
    // Off the origin, so a centre lost in saving or loading would show.
    const double centre[3] = {400, -250, 120};
    Doep src;
    RunToLevel(src, 3, 61, centre);
    float saved[DOEP_SAVED];
    DOEP_Save(src.st.get(), saved);
    EXPECT_EQ(saved[0], 3.0f);

    /* As the parameter file writes and reads the values: "%20.12lf". */
    float back[DOEP_SAVED];
    // Twelve decimals are much finer than a float's step near 1, about 1.2e-7, so the text form
    // costs such values nothing.
    for (int i = 0; i < DOEP_SAVED; i++) {
        char line[64];
        snprintf(line, sizeof(line), "%20.12lf", (double)saved[i]);
        back[i] = (float)strtod(line, nullptr);
    }
    Doep dst;
    ASSERT_EQ(DOEP_Load(dst.st.get(), back), 3);
    EXPECT_EQ(dst.st->level, 3);
    DoepModel a = src.Model(), b = dst.Model();
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(b.M[i][j], a.M[i][j], 1e-6);
        EXPECT_NEAR(b.c[i], a.c[i], 1e-6);
    }
    EXPECT_NEAR(b.r, a.r, 1e-6);
    EXPECT_EQ(b.countdown, 0);
    /* The estimate tables hold the loaded matrix in the 8 slots of level 2. */
    for (int i = 0; i < DOEP_ESTIMATES; i++) {
        if (i < 8) {
            EXPECT_NEAR(dst.st->est_diag[i][0], a.M[0][0], 1e-6);
            EXPECT_NEAR(dst.st->est_off[i][2], a.M[2][0], 1e-6);
        } else {
            EXPECT_EQ(dst.st->est_diag[i][0], FLT_MAX);
        }
        // The model's radius is restored, yet no radius estimate is recorded for it.
        EXPECT_EQ(dst.st->est_radius[i], FLT_MAX);
    }
    /* Saving again gives the same set, but for the freshness countdown,
     * which loading clears. */
    float again[DOEP_SAVED];
    DOEP_Save(dst.st.get(), again);
    int differ = 0;
    for (int i = 0; i < DOEP_SAVED; i++) {
        if (fabsf(again[i] - saved[i]) <= 2e-6f)
            continue;
        differ++;
        EXPECT_EQ(saved[i], (float)a.countdown) << i;
        EXPECT_EQ(again[i], 0.0f) << i;
    }
    // No slot differs if the source's countdown had already reached 0 when it was saved.
    EXPECT_LE(differ, 1);
    /* And the loaded model compensates as the original did. */
    Rng rng(62);
    for (int i = 0; i < 20; i++) {
        int16_t s[3], qa[3], qb[3];
        OnEllipsoid(rng, centre, 833, nullptr, 0, s);
        DOEP_Compensate(src.st.get(), s, qa);
        DOEP_Compensate(dst.st.get(), s, qb);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(qa[k], qb[k], 1);
    }
}

TEST(Doep, LoadTakesEstimateSlotsFromTheLevelBelow)
{
    // Level 3 fills the 8 slots used at level 2, level 2 the 6 of level 1, and level 1 the 4 of
    // level 0.
    struct { int level; int slots; } cases[] = {{1, 4}, {2, 6}, {3, 8}};
    for (const auto& c : cases) {
        Doep src;
        RunToLevel(src, c.level, 70 + c.level);
        float saved[DOEP_SAVED];
        DOEP_Save(src.st.get(), saved);
        Doep dst;
        ASSERT_EQ(DOEP_Load(dst.st.get(), saved), c.level);
        int filled = 0;
        for (int i = 0; i < DOEP_ESTIMATES; i++)
            filled += dst.st->est_diag[i][0] != FLT_MAX;
        EXPECT_EQ(filled, c.slots) << c.level;
    }
}
