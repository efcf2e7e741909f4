/* doep.cpp -- ellipsoid distortion estimator: sample collection, least-
 * squares ellipsoid fit, validation, eigen decomposition, level logic and the
 * scrambled 16-value stored form of the model. */
#include "magd/calib/doep.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "magd/calib/hsuc.h"

namespace magd {

namespace {

constexpr float kEps = 1.1920929e-7f;    /* single-precision epsilon */
constexpr float kTiny = 1.4210855e-14f;  /* pivot and rotation floor */
// Samples, centres and radii are kept in units of this field, so a typical radius is near 1.
// Readings are divided by it on entry, and the centre is multiplied by it when a reading is
// compensated.
constexpr float kRef = 833.0f;           /* reference field in counts x 10 */

// Rows go from loose to strict and are chosen by DOEP_ParamsFor. keep and est_keep index the
// state's arrays, so they must not exceed DOEP_SAMPLES and DOEP_ESTIMATES, and min_fit must not
// exceed keep or no fit would run.
const DoepParams kParams[3] = {
    /* min_fit keep est_keep life up  tol    spacing r_hi  r_lo   rms    spread ratio thick reset */
    {16, 20, 4, 48, 8, 0.06f, 0.18f, 1.7f, 0.3f, 0.06f, 0.08f, 2.0f, 0.5f, 2.0f},
    {20, 24, 6, 64, 8, 0.04f, 0.2f, 1.6f, 0.33f, 0.045f, 0.06f, 2.0f, 0.6f, 2.0f},
    {24, 32, 8, 80, 16, 0.02f, 0.24f, 1.5f, 0.36f, 0.035f, 0.05f, 2.0f, 0.7f, 2.0f},
};

/* Stored form. The 14 quantities go, in this order, into the slots visited
 * by a 4-bit maximal-length shift register (x^4 + x^3 + 1, states 1..15)
 * from a start slot that the key vector picks. */
enum { Q_M00, Q_M11, Q_M22, Q_M01, Q_M12, Q_M20, Q_C0, Q_C1, Q_C2, Q_R, Q_COUNT, Q_K0, Q_K1, Q_K2, Q_NUM };
constexpr int kFixedStart = 1;                                    /* while the key sample is empty */
const float kSavedKey[3] = {0.6180340f, -0.4142136f, 0.2679492f}; /* key of the saved form */
constexpr float kDiagOffset = 0.8125f;                             /* diagonal and radius */
constexpr float kOffDiagOffset = -0.1875f;                         /* off-diagonals */

// From 1 the walk is 12, 6, 3, 13, 10, 5, 14, 7, 15, 11, 9, 8, 4, 2 and back to 1. State 0 would
// map to itself, so it is no valid start, and slot 0 is never visited.
int NextSlot(int s)
{
    return (s >> 1) ^ ((s & 1) ? 0xC : 0);
}

int KeySlot(const float key[3])
{
    uint32_t h = 0;
    for (int i = 0; i < 3; i++) {
        uint32_t b;
        memcpy(&b, &key[i], 4);
        h = (h ^ b) * 0x9E3779B1u;
        h ^= h >> 15;
    }
    return 1 + (int)(h % 15u);
}

// The walk has 15 states and there are 14 quantities, so no slot is written twice. Gather must use
// the same start, otherwise it returns the values under the wrong indices.
void Scatter(float slots[DOEP_SAVED], const float q[Q_NUM], int start)
{
    int s = start;
    for (int i = 0; i < Q_NUM; i++) {
        slots[s] = q[i];
        s = NextSlot(s);
    }
}

void Gather(const float slots[DOEP_SAVED], float q[Q_NUM], int start)
{
    int s = start;
    for (int i = 0; i < Q_NUM; i++) {
        q[i] = slots[s];
        s = NextSlot(s);
    }
}

bool SampleEmpty(const float v[3])
{
    return v[0] == FLT_MAX && v[1] == FLT_MAX && v[2] == FLT_MAX;
}

void SetEmpty3(float v[3])
{
    v[0] = v[1] = v[2] = FLT_MAX;
}

// The newest sample is the key of the packed model. Code that changes samples[0] must therefore
// Unpack first and Pack afterwards, as DOEP_Update does; with the key changed in between, the old
// start slot is lost.
int StateStart(const DoepState* st)
{
    return SampleEmpty(st->samples[0]) ? kFixedStart : KeySlot(st->samples[0]);
}

void Unpack(const DoepState* st, DoepModel* m)
{
    float q[Q_NUM];
    Gather(st->model, q, StateStart(st));
    m->M[0][0] = q[Q_M00];
    m->M[1][1] = q[Q_M11];
    m->M[2][2] = q[Q_M22];
    // M is symmetric, so six elements describe it and both halves are filled from them.
    m->M[0][1] = m->M[1][0] = q[Q_M01];
    m->M[1][2] = m->M[2][1] = q[Q_M12];
    m->M[2][0] = m->M[0][2] = q[Q_M20];
    m->c[0] = q[Q_C0];
    m->c[1] = q[Q_C1];
    m->c[2] = q[Q_C2];
    m->r = q[Q_R];
    m->countdown = (int16_t)q[Q_COUNT];
}

void Pack(DoepState* st, const DoepModel* m)
{
    // An empty key sample is stored as zeros instead of FLT_MAX. Unpack does not read these three
    // entries back; it takes the key from samples[0].
    bool empty = SampleEmpty(st->samples[0]);
    float q[Q_NUM] = {
        m->M[0][0], m->M[1][1], m->M[2][2], m->M[0][1], m->M[1][2], m->M[2][0],
        m->c[0], m->c[1], m->c[2], m->r, (float)m->countdown,
        empty ? 0.0f : st->samples[0][0], empty ? 0.0f : st->samples[0][1],
        empty ? 0.0f : st->samples[0][2],
    };
    memset(st->model, 0, sizeof(st->model));
    Scatter(st->model, q, StateStart(st));
}

// The neutral model: with M the identity and the centre at 0, compensation returns the reading
// unchanged.
void InitialModel(DoepModel* m)
{
    memset(m, 0, sizeof(*m));
    m->M[0][0] = m->M[1][1] = m->M[2][2] = 1.0f;
    m->r = 1.0f;
}

float Dist3(const float a[3], const float b[3])
{
    float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

/* |M (s - c)| */
float ModelDist(const DoepModel* m, const float s[3])
{
    // For a sample on the fitted ellipsoid this comes out near m->r, which is why callers compare
    // it with multiples of the radius.
    float d[3] = {s[0] - m->c[0], s[1] - m->c[1], s[2] - m->c[2]};
    float sum = 0;
    for (int i = 0; i < 3; i++) {
        float v = m->M[i][0] * d[0] + m->M[i][1] * d[1] + m->M[i][2] * d[2];
        sum += v * v;
    }
    return sqrtf(sum);
}

/* Cholesky solve of the 9x9 normal equations; false on a pivot <= kTiny. */
bool Cholesky9(float A[9][9], float b[9], float x[9])
{
    float L[9][9];
    for (int j = 0; j < 9; j++) {
        float piv = A[j][j];
        for (int k = 0; k < j; k++)
            piv -= L[j][k] * L[j][k];
        // Written as a negated comparison so that a NaN pivot is rejected as well.
        if (!(piv > kTiny))
            return false;
        L[j][j] = sqrtf(piv);
        for (int i = j + 1; i < 9; i++) {
            float v = A[i][j];
            for (int k = 0; k < j; k++)
                v -= L[i][k] * L[j][k];
            L[i][j] = v / L[j][j];
        }
    }
    // Two triangular solves: L y = b from the top down, then L^T x = y from the bottom up, reading
    // L by columns.
    float y[9];
    for (int i = 0; i < 9; i++) {
        float v = b[i];
        for (int k = 0; k < i; k++)
            v -= L[i][k] * y[k];
        y[i] = v / L[i][i];
    }
    for (int i = 8; i >= 0; i--) {
        float v = y[i];
        for (int k = i + 1; k < 9; k++)
            v -= L[k][i] * x[k];
        x[i] = v / L[i][i];
    }
    return true;
}

float Det3(const float Q[3][3])
{
    return Q[0][0] * (Q[1][1] * Q[2][2] - Q[1][2] * Q[2][1]) -
           Q[0][1] * (Q[1][0] * Q[2][2] - Q[1][2] * Q[2][0]) +
           Q[0][2] * (Q[1][0] * Q[2][1] - Q[1][1] * Q[2][0]);
}

/* B = G B G^T and V = V G^T for a rotation in the plane of axes p, p+1. */
void Rotate(float B[3][3], float V[3][3], int p, float c, float s)
{
    // Turning rows and columns by the same rotation keeps the eigenvalues of B, while V gathers
    // the rotations so that V B V^T stays the same matrix.
    int q = p + 1;
    for (int k = 0; k < 3; k++) { /* rows */
        float a = B[p][k], b = B[q][k];
        B[p][k] = c * a + s * b;
        B[q][k] = -s * a + c * b;
    }
    for (int k = 0; k < 3; k++) { /* columns */
        float a = B[k][p], b = B[k][q];
        B[k][p] = c * a + s * b;
        B[k][q] = -s * a + c * b;
    }
    for (int k = 0; k < 3; k++) {
        float a = V[k][p], b = V[k][q];
        V[k][p] = c * a + s * b;
        V[k][q] = -s * a + c * b;
    }
}

/* One shifted QR step on block i (i = 1: element (2,1); i = 0: (1,0)). */
bool QrStep(float Q[3][3], float V[3][3], int i)
{
    float a = Q[i][i], d = Q[i + 1][i + 1];
    float f = (a + d) * 0.5f;
    float D = f * f - (a * d - Q[i][i + 1] * Q[i + 1][i]);
    float mu;
    // The shift is the eigenvalue of the 2x2 block nearer to its lower corner, which speeds up
    // convergence. A symmetric block has D >= 0 apart from rounding; the midpoint serves if
    // rounding makes it negative.
    if (D < 0) {
        mu = f;
    } else {
        float sq = sqrtf(D);
        mu = fabsf(f + sq - d) < fabsf(f - sq - d) ? f + sq : f - sq;
    }
    float B[3][3];
    memcpy(B, Q, sizeof(B));
    for (int k = 0; k < 3; k++)
        B[k][k] -= mu;
    // A leading element near zero is pushed away from it so that the first rotation is better
    // defined. mu moves the opposite way, so adding it back at the end cancels the push.
    if (B[0][0] >= 0 && B[0][0] < kEps) {
        for (int k = 0; k < 3; k++)
            B[k][k] += kEps;
        mu -= kEps;
    } else if (B[0][0] < 0 && B[0][0] > -kEps) {
        for (int k = 0; k < 3; k++)
            B[k][k] -= kEps;
        mu += kEps;
    }
    /* QR of B by Givens rotations on the left; R Q-factor product formed as
     * G B G^T, which is the next iterate. */
    float R[3][3];
    memcpy(R, B, sizeof(R));
    float rot[2][2];
    // For i = 1 the whole matrix takes part and two rotations are needed; for i = 0 the third row
    // and column are already separated and one is enough.
    int nrot = i == 1 ? 2 : 1;
    for (int r = 0; r < nrot; r++) {
        float x = R[r][r], y = R[r + 1][r];
        float len = sqrtf(x * x + y * y);
        // A column without length defines no rotation; NaN fails here too.
        if (!(len >= kTiny))
            return false;
        float c = x / len, s = y / len;
        rot[r][0] = c;
        rot[r][1] = s;
        for (int k = 0; k < 3; k++) {
            float u = R[r][k], w = R[r + 1][k];
            R[r][k] = c * u + s * w;
            R[r + 1][k] = -s * u + c * w;
        }
    }
    // The rotations were worked out on R, where only rows turn. Here they act on both sides of B,
    // giving the next iterate with the same eigenvalues.
    for (int r = 0; r < nrot; r++)
        Rotate(B, V, r, rot[r][0], rot[r][1]);
    for (int k = 0; k < 3; k++)
        B[k][k] += mu;
    memcpy(Q, B, sizeof(B));
    return true;
}

/* Eigen decomposition of the symmetric Q (destroyed): lambda and V with
 * Q = V diag(lambda) V^T. */
bool Eigen3(float Q[3][3], float lambda[3], float V[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            V[i][j] = i == j ? 1.0f : 0.0f;
    // First brings Q to tridiagonal form, which the QR steps rely on: they work only on (2,1) and
    // (1,0) and take (2,0) as zero.
    float rho = sqrtf(Q[2][0] * Q[2][0] + Q[1][0] * Q[1][0]);
    if (fabsf(Q[2][0]) > kTiny && rho > kEps) {
        /* Reflection in the plane of axes 1 and 2 that clears (2,0). */
        float c = Q[1][0] / rho, s = Q[2][0] / rho;
        float T[3][3] = {{1, 0, 0}, {0, c, s}, {0, s, -c}};
        float TQ[3][3], R[3][3];
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                TQ[i][j] = T[i][0] * Q[0][j] + T[i][1] * Q[1][j] + T[i][2] * Q[2][j];
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                R[i][j] = TQ[i][0] * T[0][j] + TQ[i][1] * T[1][j] + TQ[i][2] * T[2][j];
        memcpy(Q, R, sizeof(R));
        // Writes exact zeros over the rounding remainder.
        Q[2][0] = Q[0][2] = 0.0f;
        // V was still the identity, and T is its own transpose, so T itself is the starting V.
        memcpy(V, T, sizeof(T));
    }
    // Element (2,1) is cleared first, which isolates the last eigenvalue; the second loop then
    // handles the remaining 2x2 block. The cap of 30 steps bounds the time spent on input that
    // does not converge.
    for (int step = 0; step < 30 && fabsf(Q[2][1]) >= kTiny; step++)
        if (!QrStep(Q, V, 1))
            return false;
    for (int step = 0; step < 30 && fabsf(Q[1][0]) >= kTiny; step++)
        if (!QrStep(Q, V, 0))
            return false;
    // The loops aim for kTiny but may stop at the cap, so a remainder up to kEps is still
    // accepted.
    if (fabsf(Q[2][1]) > kEps || fabsf(Q[1][0]) > kEps)
        return false;
    for (int i = 0; i < 3; i++) {
        lambda[i] = Q[i][i];
        // The caller takes square roots of the eigenvalues, and a negative one means that the
        // surface is not an ellipsoid.
        if (lambda[i] < 0)
            return false;
    }
    return true;
}

void Reset(DoepState* st)
{
    DOEP_Init(st);
}

struct Fit {
    float A[3][3];  /* square root of the normalised shape */
    float c[3];
    float r;
    float resid;    /* RMS residual */
};

/* Steps 7-10 of an update: fit, interpret, validate, decompose. */
bool FitEllipsoid(const DoepState* st, int n, const DoepParams* P, Fit* out)
{
    // The samples are fitted relative to their mean, which keeps the linear terms small against
    // the quadratic ones and the normal equations better conditioned.
    float mean[3] = {0, 0, 0};
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
            mean[a] += st->samples[i][a];
    for (int a = 0; a < 3; a++)
        mean[a] /= (float)n;

    float A[9][9];
    float b[9];
    memset(A, 0, sizeof(A));
    memset(b, 0, sizeof(b));
    for (int i = 0; i < n; i++) {
        float dx = st->samples[i][0] - mean[0];
        float dy = st->samples[i][1] - mean[1];
        float dz = st->samples[i][2] - mean[2];
        // The surface is written as x^T Q x + 2 L^T x = 1, linear in nine unknowns: six of Q and
        // three of L. The factors of 2 let the solution be read directly as matrix elements.
        float f[9] = {dx * dx, dy * dy, dz * dz, 2 * dx * dy, 2 * dy * dz, 2 * dz * dx,
                      2 * dx, 2 * dy, 2 * dz};
        for (int j = 0; j < 9; j++) {
            // The right-hand side of the surface equation is 1 for a sample, so b is just the sum
            // of the features.
            b[j] += f[j];
            for (int k = 0; k <= j; k++)
                A[j][k] += f[j] * f[k];
        }
    }
    float inv = 1.0f / (float)n;
    for (int j = 0; j < 9; j++) {
        b[j] *= inv;
        for (int k = 0; k <= j; k++) {
            A[j][k] *= inv;
            A[k][j] = A[j][k];
        }
        // A cloud with almost no extent along an axis stops here, before the solve.
        if (!(A[j][j] > kEps))
            return false;
    }
    float th[9];
    if (!Cholesky9(A, b, th))
        return false;

    float Q[3][3] = {{th[0], th[3], th[5]}, {th[3], th[1], th[4]}, {th[5], th[4], th[2]}};
    float L[3] = {th[6], th[7], th[8]};
    float det = Det3(Q);
    if (!(fabsf(det) >= kEps))
        return false;
    float g = powf(fabsf(det), -1.0f / 6.0f);
    if (!(g >= kEps) || !isfinite(g))
        return false;
    /* v = Q^-1 L by the adjugate. */
    float adj[3][3] = {
        {Q[1][1] * Q[2][2] - Q[1][2] * Q[2][1], Q[0][2] * Q[2][1] - Q[0][1] * Q[2][2], Q[0][1] * Q[1][2] - Q[0][2] * Q[1][1]},
        {Q[1][2] * Q[2][0] - Q[1][0] * Q[2][2], Q[0][0] * Q[2][2] - Q[0][2] * Q[2][0], Q[0][2] * Q[1][0] - Q[0][0] * Q[1][2]},
        {Q[1][0] * Q[2][1] - Q[1][1] * Q[2][0], Q[0][1] * Q[2][0] - Q[0][0] * Q[2][1], Q[0][0] * Q[1][1] - Q[0][1] * Q[1][0]},
    };
    float v[3];
    for (int i = 0; i < 3; i++)
        v[i] = (adj[i][0] * L[0] + adj[i][1] * L[1] + adj[i][2] * L[2]) / det;
    // Completing the square moves the centre by -v and leaves 1 + L.v on the right. A negative
    // value has no real surface.
    float k = 1.0f + L[0] * v[0] + L[1] * v[1] + L[2] * v[2];
    if (!(k >= 0))
        return false;
    float c[3] = {mean[0] - v[0], mean[1] - v[1], mean[2] - v[2]};
    float r = g * sqrtf(k);
    float Qn[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            Qn[i][j] = g * g * Q[i][j];

    // The radius is in units of the reference field, so the first row accepts 0.3 to 1.7 times it.
    if (!(r >= P->r_lo && r <= P->r_hi))
        return false;

    /* The sample cloud must be well spread and thick enough, judged with the
     * same fixed-point test the offset estimator uses. */
    int16_t p16[DOEP_SAMPLES][3];
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++) {
            // Back to counts, since the cloud test works on 16-bit readings; the clamp comes
            // before the cast because an out-of-range conversion is undefined.
            float w = st->samples[i][a] * kRef;
            p16[i][a] = (int16_t)(w > 32767.0f ? 32767 : (w < -32768.0f ? -32768 : (int)w));
        }
    int32_t thick;
    if (!HSUC_CloudTest(p16, n, &thick))
        return false;
    // thick is in counts, so the limit is scaled to match: with the first row and r = 1 it is 0.5
    // * 833 = 416.5.
    if (!((float)thick >= P->thick * kRef * r))
        return false;

    float sum = 0;
    for (int i = 0; i < n; i++) {
        float d[3] = {st->samples[i][0] - c[0], st->samples[i][1] - c[1], st->samples[i][2] - c[2]};
        float quad = 0;
        for (int a = 0; a < 3; a++)
            for (int bb = 0; bb < 3; bb++)
                quad += d[a] * Qn[a][bb] * d[bb];
        // A negative quad has no root and adds nothing to the sum. It arises only when Qn has a
        // negative eigenvalue, which Eigen3 rejects below.
        if (quad > 0) {
            float e = sqrtf(quad) - r;
            sum += e * e;
        }
    }
    float resid = sqrtf(sum / (float)n);
    if (!(resid <= P->rms_max * r))
        return false;

    // Eigen3 overwrites Qn, so the residuals above have to be computed first.
    float lambda[3], V[3][3];
    if (!Eigen3(Qn, lambda, V))
        return false;
    float sl[3];
    for (int i = 0; i < 3; i++) {
        // The roots are the axis scalings relative to a sphere; with ratio 2 they must lie in
        // 0.5..2.
        sl[i] = sqrtf(lambda[i]);
        if (!(sl[i] >= 1.0f / P->ratio && sl[i] <= P->ratio))
            return false;
    }
    // A = V diag(sqrt(lambda)) V^T is symmetric and A A = Qn, so |A (s - c)| equals the root that
    // the residual was measured with. ModelDist depends on this.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out->A[i][j] = V[i][0] * sl[0] * V[j][0] + V[i][1] * sl[1] * V[j][1] + V[i][2] * sl[2] * V[j][2];
    for (int a = 0; a < 3; a++)
        out->c[a] = c[a];
    out->r = r;
    out->resid = resid;
    return true;
}

/* Ageing walk over n slots of lives: returns the number still alive; the
 * first expired slot and all later ones get life 0 and are passed to drop. */
template <typename Drop>
int Age(int16_t* life, int n, Drop drop)
{
    // Slots are ordered newest first, so whatever follows an expired slot is older and goes with
    // it. Lives 5, 1, 3 become 4, 0, 0 and the result is 1.
    for (int i = 0; i < n; i++) {
        if (life[i] >= 2) {
            life[i]--;
            continue;
        }
        for (int j = i; j < n; j++) {
            life[j] = 0;
            drop(j);
        }
        return i;
    }
    return n;
}

void MoveSample(DoepState* st, int to, int from)
{
    for (int a = 0; a < 3; a++)
        st->samples[to][a] = st->samples[from][a];
    st->sample_life[to] = st->sample_life[from];
}

}  // namespace

const DoepParams* DOEP_ParamsFor(int level)
{
    // Levels 2 and 3 share the strictest row; zero and negative levels get the loosest.
    return &kParams[level <= 0 ? 0 : (level == 1 ? 1 : 2)];
}

void DOEP_Init(DoepState* st)
{
    st->level = 0;
    st->counter = 0;
    // The samples must be emptied before Pack below, because an empty samples[0] selects the fixed
    // start slot.
    for (int i = 0; i < DOEP_SAMPLES; i++) {
        SetEmpty3(st->samples[i]);
        st->sample_life[i] = 0;
    }
    for (int i = 0; i < DOEP_ESTIMATES; i++) {
        SetEmpty3(st->est_diag[i]);
        SetEmpty3(st->est_off[i]);
        SetEmpty3(st->est_centre[i]);
        st->est_radius[i] = FLT_MAX;
        st->est_life[i] = 0;
    }
    DoepModel m;
    InitialModel(&m);
    Pack(st, &m);
}

void DOEP_GetModel(const DoepState* st, DoepModel* m)
{
    Unpack(st, m);
}

void DOEP_SetModel(DoepState* st, const DoepModel* m, int16_t level)
{
    // Only the level and the packed model change; samples, estimates and counter stay, and the
    // present samples[0] remains the key.
    st->level = level;
    Pack(st, m);
}

void DOEP_Save(const DoepState* st, float saved[DOEP_SAVED])
{
    DoepModel m;
    Unpack(st, &m);
    // The centre is shifted by the matching diagonal element of M times the key, so DOEP_Load must
    // restore M before it can recover the centre. Samples and estimates are not saved.
    float q[Q_NUM] = {
        m.M[0][0] - kDiagOffset, m.M[1][1] - kDiagOffset, m.M[2][2] - kDiagOffset,
        m.M[0][1] - kOffDiagOffset, m.M[1][2] - kOffDiagOffset, m.M[2][0] - kOffDiagOffset,
        m.c[0] + m.M[0][0] * kSavedKey[0], m.c[1] + m.M[1][1] * kSavedKey[1],
        m.c[2] + m.M[2][2] * kSavedKey[2],
        m.r - kDiagOffset, (float)m.countdown,
        kSavedKey[0], kSavedKey[1], kSavedKey[2],
    };
    memset(saved, 0, DOEP_SAVED * sizeof(float));
    // A constant key fixes the start slot, so a saved set can be loaded whatever samples the state
    // holds.
    Scatter(saved, q, KeySlot(kSavedKey));
    // Slot 0 is outside the shift register's walk and therefore free for the level.
    saved[0] = (float)st->level;
}

int DOEP_Load(DoepState* st, const float saved[DOEP_SAVED])
{
    /* Values come from a file: anything non-finite or out of range is a
     * damaged set and loads nothing. */
    for (int i = 0; i < DOEP_SAVED; i++)
        if (!isfinite(saved[i]))
            return 0;
    // Level 0 has no fitted model worth restoring, so only 1 to 3 load. The test precedes the
    // cast, which would otherwise see arbitrary floats.
    if (!(saved[0] >= 1.0f && saved[0] < 4.0f))
        return 0;
    int level = (int)saved[0];
    float q[Q_NUM];
    Gather(saved, q, KeySlot(kSavedKey));
    DoepModel m;
    m.M[0][0] = q[Q_M00] + kDiagOffset;
    m.M[1][1] = q[Q_M11] + kDiagOffset;
    m.M[2][2] = q[Q_M22] + kDiagOffset;
    m.M[0][1] = m.M[1][0] = q[Q_M01] + kOffDiagOffset;
    m.M[1][2] = m.M[2][1] = q[Q_M12] + kOffDiagOffset;
    m.M[2][0] = m.M[0][2] = q[Q_M20] + kOffDiagOffset;
    for (int a = 0; a < 3; a++)
        m.c[a] = q[Q_C0 + a] - m.M[a][a] * kSavedKey[a];
    m.r = q[Q_R] + kDiagOffset;
    // The saved countdown is ignored: a loaded model starts as not recently confirmed, so
    // DOEP_Update uses the fixed spacing and reset distance until a new fit is accepted.
    m.countdown = 0;
    // Last rejection; the state is written only after it, so a failed load leaves it as it was.
    if (!(m.r > 0))
        return 0;

    st->level = (int16_t)level;
    // Seeds the history with copies of the loaded matrix, as many as the level below asks for. At
    // level 1 that is 4, while an update there needs 6, so two fresh fits must come before the
    // matrix can be replaced.
    int keep = DOEP_ParamsFor(level - 1)->est_keep;
    for (int i = 0; i < DOEP_ESTIMATES; i++) {
        if (i < keep) {
            st->est_diag[i][0] = m.M[0][0];
            st->est_diag[i][1] = m.M[1][1];
            st->est_diag[i][2] = m.M[2][2];
            st->est_off[i][0] = m.M[0][1];
            st->est_off[i][1] = m.M[1][2];
            st->est_off[i][2] = m.M[2][0];
        } else {
            SetEmpty3(st->est_diag[i]);
            SetEmpty3(st->est_off[i]);
        }
    }
    Pack(st, &m);
    return level;
}

void DOEP_CompensateModel(const DoepModel* m, const int16_t p[3], int16_t out[3])
{
    // The empty marker is passed through, not treated as a field value.
    if (p[0] == HEMPTY && p[1] == HEMPTY && p[2] == HEMPTY) {
        out[0] = out[1] = out[2] = HEMPTY;
        return;
    }
    float d[3];
    // The model's centre is in reference units and the reading in counts, hence the factor. The
    // centre is added back below, so only the distortion about it is corrected and the offset
    // itself remains.
    for (int j = 0; j < 3; j++)
        d[j] = (float)p[j] - kRef * m->c[j];
    // Results are gathered here first, so out may be the same array as p.
    int16_t res[3];
    for (int i = 0; i < 3; i++) {
        float q = m->M[i][0] * d[0] + m->M[i][1] * d[1] + m->M[i][2] * d[2] + kRef * m->c[i];
        if (!(q == q)) {
            res[i] = p[i]; /* never reached with a validated model */
            continue;
        }
        // Limits before the cast, because converting an out-of-range float to int16_t is
        // undefined.
        q = q > 32767.0f ? 32767.0f : (q < -32768.0f ? -32768.0f : q);
        res[i] = (int16_t)roundf(q);
    }
    for (int i = 0; i < 3; i++)
        out[i] = res[i];
}

void DOEP_Compensate(const DoepState* st, const int16_t p[3], int16_t out[3])
{
    DoepModel m;
    Unpack(st, &m);
    DOEP_CompensateModel(&m, p, out);
}

int DOEP_Update(DoepState* st, const int16_t hdata[][3], int16_t* doe_level)
{
    // Must come before samples are aged or moved, since samples[0] is the key that locates the
    // packed values.
    DoepModel m;
    Unpack(st, &m);
    int ret = 0;
    const int16_t* h = hdata[0];
    // Returns before anything ages, so empty readings use up no lives.
    if (h[0] == HEMPTY && h[1] == HEMPTY && h[2] == HEMPTY) {
        *doe_level = st->level; /* nothing measured: nothing to learn */
        return 0;
    }
    const DoepParams* P = DOEP_ParamsFor(st->level);

    // Lives count measured readings, including those rejected further down, so old samples expire
    // even while the sensor rests.
    int alive = Age(st->sample_life, P->keep, [&](int j) { SetEmpty3(st->samples[j]); });
    // An expired estimate loses its centre and radius only; its matrix stays and still counts in
    // the agreement test.
    Age(st->est_life, P->est_keep, [&](int j) {
        SetEmpty3(st->est_centre[j]);
        st->est_radius[j] = FLT_MAX;
    });
    if (m.countdown > 0)
        m.countdown--;

    float x[3] = {h[0] / kRef, h[1] / kRef, h[2] / kRef};
    // While the countdown runs, the spacing follows the model's radius; otherwise the fixed 0.18
    // of the first row applies.
    float spacing = m.countdown > 0 ? m.r * P->spacing : kParams[0].spacing;
    int conflicts = 0, conflict_at = -1;
    bool rejected = false;
    for (int i = 0; i < alive; i++) {
        if (Dist3(st->samples[i], x) < spacing) {
            // A reading close to the newest sample brings nothing new and is dropped. One close
            // older sample is allowed and will be replaced; a second one rejects the reading.
            if (i == 0 || ++conflicts > 1) {
                rejected = true;
                break;
            }
            conflict_at = i;
        }
    }
    // Runs once; break serves as a jump to the Pack below, which every path from here must reach.
    do {
        if (rejected)
            break;
        if (conflict_at >= 0) {
            // Closes the gap left by the replaced sample so that the live ones stay contiguous and
            // newest first.
            for (int i = conflict_at; i < alive - 1; i++)
                MoveSample(st, i, i + 1);
            alive--;
            SetEmpty3(st->samples[alive]);
            st->sample_life[alive] = 0;
        }
        // With 5 of 20 alive, last is 5 and the set grows to 6. With all 20 alive, last is 19 and
        // slot 19 is overwritten.
        int last = alive < P->keep ? alive : P->keep - 1; /* drops the oldest when full */
        for (int i = last; i > 0; i--)
            MoveSample(st, i, i - 1);
        for (int a = 0; a < 3; a++)
            st->samples[0][a] = x[a];
        st->sample_life[0] = (int16_t)P->life;
        alive = last + 1;

        // The fit has nine unknowns, so fewer than nine samples cannot determine it.
        if (!(alive > 8 && alive >= P->min_fit))
            break;

        if (st->level >= 1) {
            int nt = alive < 16 ? alive : 16;
            float dmin = FLT_MAX;
            for (int i = 0; i < nt; i++) {
                float d = ModelDist(&m, st->samples[i]);
                if (d < dmin)
                    dmin = d;
            }
            float reset = m.countdown > 0 ? P->reset_dist * m.r : P->reset_dist;
            // Even the closest of the newest 16 samples lies far outside the model, so it no
            // longer describes the surroundings. The local m is reset along with the state because
            // Pack writes it back at the end.
            if (dmin > reset) {
                Reset(st);
                InitialModel(&m);
                ret = 1;
                break;
            }
            float d0 = ModelDist(&m, st->samples[0]);
            // The model already explains the newest sample, so no fit is needed. Below level 3
            // such hits are counted: up_count of them without a miss raise the level. With tol
            // 0.04 and radius 1 the band is 0.96 to 1.04.
            if (d0 > (1.0f - P->tol) * m.r && d0 < (1.0f + P->tol) * m.r) {
                if (st->level <= 2 && ++st->counter >= P->up_count) {
                    st->counter = 0;
                    st->level++;
                    ret = 1;
                }
                break;
            }
            // A miss restarts the count. At level 3 the counter has another use, the number of
            // blended fits, and is left alone.
            if (st->level <= 2)
                st->counter = 0;
        }

        Fit fit;
        if (!FitEllipsoid(st, alive, P, &fit))
            break;

        /* Record the estimate, newest first. */
        for (int i = DOEP_ESTIMATES - 1; i > 0; i--) {
            for (int a = 0; a < 3; a++) {
                st->est_diag[i][a] = st->est_diag[i - 1][a];
                st->est_off[i][a] = st->est_off[i - 1][a];
                st->est_centre[i][a] = st->est_centre[i - 1][a];
            }
            st->est_radius[i] = st->est_radius[i - 1];
            st->est_life[i] = st->est_life[i - 1];
        }
        st->est_diag[0][0] = fit.A[0][0];
        st->est_diag[0][1] = fit.A[1][1];
        st->est_diag[0][2] = fit.A[2][2];
        st->est_off[0][0] = fit.A[0][1];
        st->est_off[0][1] = fit.A[1][2];
        st->est_off[0][2] = fit.A[2][0];
        for (int a = 0; a < 3; a++)
            st->est_centre[0][a] = fit.c[a];
        st->est_radius[0] = fit.r;
        // Estimates live twice as long as samples because accepted fits are rarer than accepted
        // readings.
        st->est_life[0] = (int16_t)(2 * P->life);

        /* The newest est_keep matrices must agree. */
        bool filled = true;
        // Empty slots hold FLT_MAX and would ruin the mean, so the history must be full before it
        // is compared.
        for (int i = 0; i < P->est_keep && filled; i++)
            filled = !SampleEmpty(st->est_diag[i]) && !SampleEmpty(st->est_off[i]);
        if (!filled)
            break;
        // The largest deviation of any of the six matrix elements from its mean over the kept
        // estimates.
        float spread = 0;
        for (int a = 0; a < 6; a++) {
            float mean = 0;
            for (int i = 0; i < P->est_keep; i++)
                mean += a < 3 ? st->est_diag[i][a] : st->est_off[i][a - 3];
            mean /= (float)P->est_keep;
            for (int i = 0; i < P->est_keep; i++) {
                float v = a < 3 ? st->est_diag[i][a] : st->est_off[i][a - 3];
                if (fabsf(v - mean) > spread)
                    spread = fabsf(v - mean);
            }
        }
        if (!(spread <= P->mat_spread))
            break;
        // A spread in the top tenth of its limit passes only if the residual of this fit is clear
        // of its own limit by the same margin.
        if (spread > 0.9f * P->mat_spread && !(fit.resid <= 0.9f * P->rms_max * fit.r))
            break;

        // Below the top level a fit replaces the model outright; at level 3 the matrix moves
        // towards it by 1/K of the difference.
        if (st->level < 3) {
            memcpy(m.M, fit.A, sizeof(m.M));
            memcpy(m.c, fit.c, sizeof(m.c));
            m.r = fit.r;
        } else {
            // K grows with residual, spread and missing samples, so poorer fits weigh less. A
            // relative residual of 0.01, a spread of 0.02 and 4 missing samples give 30 + 30 + 12
            // = 72; during the first fits at level 3 that drops to 14.4.
            float K = (fit.r < kEps ? 0.0f : fit.resid / fit.r * 3000.0f) + spread * 1500.0f +
                      3.0f * (float)(P->keep - alive);
            if (st->counter <= 15)
                K *= 0.2f;
            K = K < 4.0f ? 4.0f : (K > 100.0f ? 100.0f : K);
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    m.M[i][j] += (fit.A[i][j] - m.M[i][j]) / K;
            float cs[3] = {0, 0, 0}, rs = 0;
            int cnt = 0;
            for (int i = 0; i < P->est_keep && i < DOEP_ESTIMATES; i++) {
                // Expired radii sit at the old end, so the first empty one ends the sum. Slot 0
                // was filled above, so cnt is at least 1.
                if (st->est_radius[i] == FLT_MAX)
                    break;
                for (int a = 0; a < 3; a++)
                    cs[a] += st->est_centre[i][a];
                rs += st->est_radius[i];
                cnt++;
            }
            for (int a = 0; a < 3; a++)
                m.c[a] = cs[a] / (float)cnt;
            m.r = rs / (float)cnt;
        }
        // Below the top an accepted fit raises the level by one; at the top the counter climbs to
        // 16, which ends the faster blending.
        if (st->level < 3) {
            st->level++;
        } else if (st->counter < 16) {
            st->counter++;
        }
        // Marks the model as fresh for twice the sample life, 96 measured readings with the first
        // row. P was chosen before the level rose, so the old level's life applies.
        m.countdown = (int16_t)(2 * P->life);
        ret = 1;
    } while (false);

    // Needed even when the reading was rejected: ageing or insertion may have changed samples[0],
    // and the model must be stored again under the new key.
    Pack(st, &m);
    *doe_level = st->level;
    return ret;
}

}  // namespace magd
