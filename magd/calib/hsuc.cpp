/* hsuc.cpp -- hard-iron offset estimator: two-stage sphere fit in 16-bit
 * fixed point with grade- and regime-dependent acceptance rules. */
#include "magd/calib/hsuc.h"

#include "magd/calib/fixmath.h"

namespace magd {

/*                      N   K  step span  sum sprd thick r_max r_min dev  apg avg   up  down */
const HsucPrm hsuc_grade_table[2][3] = {
    {
        {16, 3, 16, 144, 928, 80, 64, 1167, 300, 500, 3, 3, 640, -1},
        {20, 6, 48, 176, 1152, 64, 144, 833, 300, 460, 3, 3, 640, -1},
        {24, 8, 48, 208, 1248, 40, 224, 833, 300, 420, 3, 3, 640, -1},
    },
    {
        {16, 3, 16, 144, 928, 80, 64, 1167, 300, 500, 3, 3, -1, 480},
        {20, 6, 48, 320, 2080, 80, 240, 1167, 417, 280, 3, 3, -1, 480},
        {24, 8, 48, 384, 2240, 48, 400, 1167, 500, 280, 3, 3, -1, 480},
    },
};
// N and step are overwritten in HSUC_Update by the current grade's row. The limits are the same in
// all three rows, so stage 1 stays as lenient at grade 2 as at grade 0.
const HsucPrm hsuc_stage1_table[3] = {
    {16, 3, 16, 144, 928, 80, 64, 1167, 300, 500, 255, 3, -1, -1},
    {20, 3, 48, 144, 928, 80, 64, 1167, 300, 500, 255, 3, -1, -1},
    {24, 3, 48, 144, 928, 80, 64, 1167, 300, 500, 255, 3, -1, -1},
};
// Used for stage 2 until the first centre is accepted at grade 0. With N = 8 it can fit while
// stage 1 still waits for 16 samples. accepted_count stops at 16, so 255 accepts per grade means
// this row never raises the grade.
const HsucPrm hsuc_initial_prm = {8, 2, 16, 144, 928, 80, 64, 1167, 300, 500, 255, 1, -1, -1};

static bool IsEmpty(const int16_t v[3])
{
    return v[0] == HEMPTY && v[1] == HEMPTY && v[2] == HEMPTY;
}

static void SetEmpty(int16_t (*buf)[3], int len)
{
    for (int i = 0; i < len; i++)
        buf[i][0] = buf[i][1] = buf[i][2] = HEMPTY;
}

/* Pushes v to the front of the first len entries of buf. */
static void Push(int16_t (*buf)[3], int len, const int16_t v[3])
{
    // Moves from the back, so no entry is overwritten before it has been copied. Entries at len
    // and beyond keep their content: when a larger N comes into use, its extra slots still have to
    // fill.
    for (int i = len - 1; i > 0; i--)
        for (int a = 0; a < 3; a++)
            buf[i][a] = buf[i - 1][a];
    for (int a = 0; a < 3; a++)
        buf[0][a] = v[a];
}

static int ClampLen(int v, int max)
{
    return v < 1 ? 1 : (v > max ? max : v);
}

// Leaves regime and both stage radii alone; HSUC_Init sets those itself.
void HSUC_Reset(HsucState* st)
{
    SetEmpty(st->fit_buf, 32);
    SetEmpty(st->stage2, 16);
    SetEmpty(st->accepted, 16);
    SetEmpty(st->stage1, 16);
    st->accepted_count = 0;
    st->grade = 0;
}

void HSUC_Init(HsucState* st, const int16_t ho[3], int32_t hdst)
{
    st->regime = 1;
    st->stage1_radius = 0;
    st->stage2_radius = 0;
    HSUC_Reset(st);
    // Must follow the reset, which clears these fields. The seed makes HSUC_Update report the same
    // hdst again: 2 becomes grade 1 with one accepted centre, hence 1 + 1. Values above 3 end up
    // as grade 2.
    if (hdst > 0) {
        Push(st->accepted, 16, ho);
        st->accepted_count = 1;
        st->grade = (int16_t)(hdst - 1 > 2 ? 2 : hdst - 1);
    }
}

/* Per-axis extent of n samples and their centre point (the middle of the
 * bounding box, halves taken with arithmetic shifts). */
static void Extent(const int16_t (*p)[3], int n, int32_t span[3], int16_t cp[3])
{
    for (int a = 0; a < 3; a++) {
        int32_t lo = p[0][a], hi = p[0][a];
        for (int i = 1; i < n; i++) {
            if (p[i][a] < lo)
                lo = p[i][a];
            if (p[i][a] > hi)
                hi = p[i][a];
        }
        span[a] = hi - lo > 32767 ? 32767 : hi - lo;
        // The added 1 covers the halves lost by the shifts: 5 and 3 give 2 + 1 + 1 = 4. With only
        // one odd bound the middle is rounded up, so 5 and 2 also give 4.
        cp[a] = (int16_t)((hi >> 1) + (lo >> 1) + (((hi | lo) & 1) ? 1 : 0));
    }
}

// Builds the linear least-squares sphere fit. From |p|^2 = 2 c.p + const, removing the mean leaves
// C c = b, with C the scatter matrix and b half the sum of d |p|^2. The squares are shifted down
// by 11 bits, so the solution is the centre divided by 2048. Returns 0 when an axis has too little
// scatter after scaling; C and b are filled even then.
int HSUC_NormalEquations(const int16_t (*p)[3], int n, int16_t C[9], int16_t b[3])
{
    int32_t q = FxDivQ15(1, n); /* 1/n in Q15 */
    int32_t mean[3];
    for (int a = 0; a < 3; a++) {
        int64_t s = 0;
        for (int i = 0; i < n; i++)
            s += (int64_t)p[i][a] * q;
        mean[a] = (int32_t)(s >> 15);
    }
    int64_t c[6] = {0, 0, 0, 0, 0, 0}; /* 00 11 22 01 12 20 */
    int64_t bb[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        int32_t d[3];
        // Subtracting the mean from one factor is enough, because the deviations sum to zero apart
        // from the rounding of the mean.
        for (int a = 0; a < 3; a++)
            d[a] = p[i][a] - mean[a];
        int64_t sq = ((int64_t)p[i][0] * p[i][0] + (int64_t)p[i][1] * p[i][1] +
                      (int64_t)p[i][2] * p[i][2]) >> 11;
        c[0] += (int64_t)p[i][0] * d[0];
        c[1] += (int64_t)p[i][1] * d[1];
        c[2] += (int64_t)p[i][2] * d[2];
        c[3] += (int64_t)p[i][0] * d[1];
        c[4] += (int64_t)p[i][1] * d[2];
        c[5] += (int64_t)p[i][2] * d[0];
        for (int a = 0; a < 3; a++)
            bb[a] += d[a] * sq;
    }
    /* The nine 32-bit sums share one normalisation, so the solution of
     * C x = b is unchanged; >> 18 leaves 13 significant bits. */
    int32_t v[9];
    for (int k = 0; k < 6; k++)
        v[k] = FxSat32(c[k]);
    for (int a = 0; a < 3; a++)
        v[6 + a] = FxSat32(bb[a] / 2);
    // The smallest headroom among the nonzero sums decides, so the largest one fills the word and
    // none overflows. All sums zero leaves 31, which is replaced by no shift.
    int shift = 31;
    for (int k = 0; k < 9; k++)
        if (v[k] != 0 && FxNorm32(v[k]) < shift)
            shift = FxNorm32(v[k]);
    if (shift == 31)
        shift = 0;
    int16_t w[9];
    for (int k = 0; k < 9; k++)
        w[k] = (int16_t)(((int32_t)((uint32_t)v[k] << shift)) >> 18);
    C[0] = w[0];
    C[4] = w[1];
    C[8] = w[2];
    C[1] = C[3] = w[3];
    C[5] = C[7] = w[4];
    C[2] = C[6] = w[5];
    b[0] = w[6];
    b[1] = w[7];
    b[2] = w[8];
    return C[0] > 5 && C[4] > 5 && C[8] > 5;
}

// Solves A x = b for symmetric A of size n (at most 3, row stride n) through A = L L^T, then
// forward and back substitution. A non-positive pivot returns 0 with x_q13 untouched. For n = 1, A
// = 100 and b = 50 the Q8 value y is 1280 and x is 4096, which is 0.5 in Q13. Results saturate
// just short of +-4.
int HSUC_CholeskySolve(const int16_t* A, const int16_t* b, int n, int16_t* x_q13)
{
    /* L in Q8 (16-bit), pivots in Q16, divisions by L(j,j) as products with
     * the table's reciprocal square root of the pivot. */
    int16_t L[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    int32_t inv[3];
    int ex[3];
    for (int j = 0; j < n; j++) {
        int64_t piv = (int64_t)A[j * n + j] << 16;
        for (int k = 0; k < j; k++)
            piv -= (int64_t)L[j][k] * L[j][k];
        if (piv <= 0)
            return 0;
        inv[j] = FxRsqrt(FxSat32(piv), &ex[j]);
        for (int i = j + 1; i < n; i++) {
            int64_t num = (int64_t)A[i * n + j] << 16;
            for (int k = 0; k < j; k++)
                num -= (int64_t)L[i][k] * L[j][k];
            // A Q16 numerator over a Q8 pivot root gives Q8; the shift removes the 15 mantissa
            // bits and the exponent of the reciprocal root.
            L[i][j] = FxSat16(FxRound64(num * inv[j], 15 + ex[j]));
        }
    }
    int64_t y[3];
    for (int i = 0; i < n; i++) {
        int64_t num = (int64_t)b[i] << 16;
        for (int k = 0; k < i; k++)
            num -= L[i][k] * y[k];
        y[i] = FxRound64(num * inv[i], 15 + ex[i]); /* Q8 */
    }
    for (int i = n - 1; i >= 0; i--) {
        int64_t num = y[i] << 13; /* Q21 */
        for (int k = i + 1; k < n; k++)
            num -= (int64_t)L[k][i] * x_q13[k];
        x_q13[i] = FxSat16(FxRound64(num * inv[i], 15 + ex[i]));
    }
    return 1;
}

// Returns the extent of the samples along the flattest direction, in sample units, or -1 if the
// chosen 2x2 system can't be solved. C must come from the same samples p.
int32_t HSUC_Thickness(const int16_t C[9], const int16_t (*p)[3], int n)
{
    /* The flattest direction: fix the component of the axis left out of the
     * largest 2x2 principal minor and solve the other two rows of C n = 0. */
    static const int pair[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}; /* u, v, fixed */
    // For a flat cloud each minor grows with the square of the normal's component on the axis left
    // out. Taking the largest therefore fixes the normal's largest component, and the other two
    // stay within the solver's Q13 range.
    int best = 0;
    int64_t best_det = 0;
    for (int k = 0; k < 3; k++) {
        int u = pair[k][0], v = pair[k][1];
        int64_t det = (int64_t)C[u * 3 + u] * C[v * 3 + v] - (int64_t)C[u * 3 + v] * C[u * 3 + v];
        if (k == 0 || det > best_det) {
            best = k;
            best_det = det;
        }
    }
    int u = pair[best][0], v = pair[best][1], w = pair[best][2];
    int16_t A[4] = {C[u * 3 + u], C[u * 3 + v], C[v * 3 + u], C[v * 3 + v]};
    int16_t rhs[2] = {FxSat16(-(int32_t)C[u * 3 + w]), FxSat16(-(int32_t)C[v * 3 + w])};
    int16_t sol[2];
    if (!HSUC_CholeskySolve(A, rhs, 2, sol))
        return -1;
    int32_t nv[3];
    nv[u] = sol[0] >> 2; /* Q13 -> Q11 */
    nv[v] = sol[1] >> 2;
    nv[w] = 2048;
    int e;
    int32_t m = FxRsqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2], &e);
    // The shift is 15 + e for the reciprocal root less 11 to return to Q11. A normal of (0, 0,
    // 2048) has m = 32767 and e = 11, and comes back as 2048.
    for (int a = 0; a < 3; a++)
        nv[a] = FxRound(nv[a] * m, 4 + e);
    int32_t lo = 0, hi = 0;
    for (int i = 0; i < n; i++) {
        int32_t d = p[i][0] * nv[0] + p[i][1] * nv[1] + p[i][2] * nv[2];
        if (i == 0 || d < lo)
            lo = d;
        if (i == 0 || d > hi)
            hi = d;
    }
    return (hi - lo) >> 11;
}

// Returns 1 once the scatter is usable, even if the thickness itself came out as -1, so callers
// have to look at both. The limit of 32 is the size of the local copy.
int HSUC_CloudTest(const int16_t (*p)[3], int n, int32_t* thickness)
{
    int32_t span[3];
    int16_t cp[3];
    int16_t q[32][3];
    *thickness = -1;
    if (n < 2 || n > 32)
        return 0;
    Extent(p, n, span, cp);
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
            q[i][a] = FxSat16(p[i][a] - cp[a]);
    int16_t C[9], b[3];
    if (!HSUC_NormalEquations(q, n, C, b))
        return 0;
    *thickness = HSUC_Thickness(C, q, n);
    return 1;
}

// Fits a sphere to the N newest buffered samples and puts it through the acceptance rules of prm.
// centre is written only on acceptance. results and radius are updated by every fit that is
// attempted, and stay as they were if the sample is refused or the buffer is not yet full.
int HSUC_SphereFit(HsucState* st, const HsucPrm* prm, const int16_t s[3], bool push,
                   int16_t (*results)[3], int16_t* radius, int16_t centre[3], int* pushed)
{
    int N = ClampLen(prm->N, 32);
    int K = ClampLen(prm->K, 16);
    if (pushed)
        *pushed = 0;
    if (push) {
        // Each axis must have moved by min_step from the newest buffered sample; one axis that
        // lags is enough to refuse it.
        for (int a = 0; a < 3; a++) {
            int32_t d = (int32_t)s[a] - st->fit_buf[0][a];
            if ((d < 0 ? -d : d) < prm->min_step)
                return 0;
        }
        Push(st->fit_buf, N, s);
        if (pushed)
            *pushed = 1;
    }
    // Samples enter at the front, so a filled slot N - 1 means that all N are present.
    if (IsEmpty(st->fit_buf[N - 1]))
        return 0;

    int32_t span[3];
    int16_t cp[3];
    Extent(st->fit_buf, N, span, cp);
    int16_t p[32][3];
    for (int i = 0; i < N; i++)
        for (int a = 0; a < 3; a++)
            p[i][a] = FxSat16(st->fit_buf[i][a] - cp[a]);

    int16_t C[9], b[3];
    int usable = HSUC_NormalEquations(p, N, C, b);
    int16_t x[3] = {0, 0, 0};
    if (usable)
        usable = HSUC_CholeskySolve(C, b, 3, x);

    int32_t c[3] = {0, 0, 0};
    int32_t r = 0, spread = 0;
    if (usable) {
        // x is the centre over 2048 in Q13, that is four times the centre relative to cp.
        for (int a = 0; a < 3; a++)
            c[a] = x[a] >> 2;
        int64_t sum = 0;
        int32_t dmin = 0, dmax = 0;
        for (int i = 0; i < N; i++) {
            int64_t sq = 0;
            for (int a = 0; a < 3; a++) {
                int64_t d = (int64_t)p[i][a] - c[a];
                sq += d * d;
            }
            int32_t di = FxIsqrt(FxSat32(sq));
            sum += (int64_t)di * di;
            if (i == 0 || di < dmin)
                dmin = di;
            if (i == 0 || di > dmax)
                dmax = di;
        }
        // The radius is the root mean square distance from the centre; spread is the gap between
        // the farthest and nearest sample.
        r = FxIsqrt(FxSat32((sum * FxDivQ15(1, N)) >> 15));
        spread = dmax - dmin;
    }
    int16_t cen[3];
    for (int a = 0; a < 3; a++)
        cen[a] = FxSat16(c[a] + cp[a]);
    // An unusable fit still pushes the box centre and sets the radius to 0, so it takes part in
    // the spread check of later fits.
    Push(results, K, cen);
    *radius = FxSat16(r);
    if (!usable)
        return 0;

    if (!(prm->r_min < r && r < prm->r_max))
        return 0;
    // Limits the spread to dev_ratio / 2048 of the radius: with r = 833 and 500, a spread of 203
    // passes and 204 fails.
    if (!((int64_t)r * prm->dev_ratio > (int64_t)spread * 2048))
        return 0;
    // The last K centres, this one included, must agree on each axis.
    for (int a = 0; a < 3; a++) {
        int32_t lo = results[0][a], hi = results[0][a];
        for (int i = 1; i < K; i++) {
            if (results[i][a] < lo)
                lo = results[i][a];
            if (results[i][a] > hi)
                hi = results[i][a];
        }
        if (!(hi - lo < prm->spread_max))
            return 0;
    }
    if (!(span[0] > prm->span_min && span[1] > prm->span_min && span[2] > prm->span_min))
        return 0;
    // Stricter than the per-axis test: with limits 144 and 928, three spans of 145 pass above but
    // sum to just 435.
    if (!(span[0] + span[1] + span[2] >= prm->span_sum))
        return 0;
    // A thickness of -1 fails here too, since the thick limits in the tables are positive.
    if (!(HSUC_Thickness(C, p, N) > prm->thick_min))
        return 0;
    for (int a = 0; a < 3; a++)
        centre[a] = cen[a];
    return 1;
}

// Feeds the history through both stages and returns the number of accepted centres. ho keeps its
// value if none is accepted, while hdst is written on each call.
int HSUC_Update(HsucState* st, const int16_t comp[][3], int hnum, int16_t ho[3], int32_t* hdst)
{
    int accepted = 0;
    // Runs from the highest index down, so entry 0 is offered last and ends up in front if it is
    // taken.
    for (int e = hnum - 1; e >= 0; e--) {
        const int16_t* s = comp[e];
        if (IsEmpty(s))
            continue; /* nothing measured: never enters the fit buffer */
        const HsucPrm& row = hsuc_grade_table[st->regime ? 1 : 0][st->grade];
        HsucPrm s1 = hsuc_stage1_table[st->grade];
        s1.N = row.N;
        s1.min_step = row.min_step;
        int16_t c1[3];
        int pushed = 0;
        if (HSUC_SphereFit(st, &s1, s, true, st->stage1, &st->stage1_radius, c1, &pushed)) {
            // The gap between 480 and 640 is a hysteresis: a radius of 550 keeps either regime.
            // row still belongs to the old regime, and each regime's row has just one of the two
            // thresholds, so one sample can't switch twice. Stage 2 below already uses the new
            // regime.
            if (st->regime == 0 && row.up != -1 && st->stage1_radius >= row.up)
                st->regime = 1;
            if (st->regime > 0 && row.down != -1 && st->stage1_radius <= row.down)
                st->regime = 0;
        }
        // Stage 2 needs a new sample in the buffer, not an accepted stage 1 fit; it reuses fit_buf
        // without pushing again.
        if (!pushed)
            continue;
        const HsucPrm* s2 = (st->accepted_count == 0 && st->grade == 0)
                                ? &hsuc_initial_prm
                                : &hsuc_grade_table[st->regime ? 1 : 0][st->grade];
        int16_t c2[3];
        if (!HSUC_SphereFit(st, s2, s, false, st->stage2, &st->stage2_radius, c2, nullptr))
            continue;
        accepted++;
        if (st->accepted_count < 16)
            st->accepted_count++;
        Push(st->accepted, 16, c2);
        if (st->accepted_count <= 1 || s2->avg_window <= 1) {
            for (int a = 0; a < 3; a++)
                ho[a] = c2[a];
        } else {
            // Averages centres accepted since the last grade change; older ones remain in the
            // buffer but are not counted.
            int n = st->accepted_count < s2->avg_window ? st->accepted_count : s2->avg_window;
            int32_t q = FxDivQ15(1, n);
            for (int a = 0; a < 3; a++) {
                int32_t sum = 0;
                for (int i = 0; i < n; i++)
                    sum += st->accepted[i][a];
                ho[a] = FxSat16((int32_t)(((int64_t)sum * q) >> 15));
            }
        }
        // Clearing the count together with the step up keeps hdst steady: grade 0 with centres
        // reports 1, and so does grade 1 with none. At grade 2 the count is no longer cleared, so
        // hdst reaches 3 with the next accepted centre.
        if (st->accepted_count >= s2->accepts_per_grade && st->grade <= 1) {
            st->accepted_count = 0;
            st->grade++;
        }
    }
    *hdst = st->grade + (st->accepted_count != 0 ? 1 : 0);
    return accepted;
}

}  // namespace magd
