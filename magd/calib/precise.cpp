/* precise.cpp -- the double-precision ellipsoid fit of `magd -p` and the
 * sample table it works on (see precise.h for the rules). */
#include "magd/calib/precise.h"

#include <math.h>
#include <string.h>

namespace magd {

namespace {

/* Solves A x = b (n x n, row-major, n <= 9) by Gaussian elimination with
 * partial pivoting; false when A is singular. A and b are destroyed. */
bool Solve(double* A, double* b, double* x, int n)
{
    for (int c = 0; c < n; c++) {
        int piv = c;
        for (int r = c + 1; r < n; r++)
            if (fabs(A[r * n + c]) > fabs(A[piv * n + c]))
                piv = r;
        if (!(fabs(A[piv * n + c]) > 1e-300))
            return false;
        if (piv != c) {
            for (int k = 0; k < n; k++) {
                double t = A[c * n + k];
                A[c * n + k] = A[piv * n + k];
                A[piv * n + k] = t;
            }
            double t = b[c];
            b[c] = b[piv];
            b[piv] = t;
        }
        for (int r = c + 1; r < n; r++) {
            double f = A[r * n + c] / A[c * n + c];
            for (int k = c; k < n; k++)
                A[r * n + k] -= f * A[c * n + k];
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; r--) {
        double s = b[r];
        for (int k = r + 1; k < n; k++)
            s -= A[r * n + k] * x[k];
        x[r] = s / A[r * n + r];
        if (!isfinite(x[r]))
            return false;
    }
    return true;
}

/* Eigen decomposition of a symmetric 3x3 matrix by Jacobi rotations:
 * A = V diag(w) V^T, eigenvectors in the columns of V. */
void Eigen3(const double A_in[3][3], double w[3], double V[3][3])
{
    double A[3][3];
    memcpy(A, A_in, sizeof(A));
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            V[i][j] = i == j;
    for (int sweep = 0; sweep < 50; sweep++) {
        double off = fabs(A[0][1]) + fabs(A[0][2]) + fabs(A[1][2]);
        if (off < 1e-15 * (fabs(A[0][0]) + fabs(A[1][1]) + fabs(A[2][2]) + 1e-300))
            break;
        for (int p = 0; p < 2; p++)
            for (int q = p + 1; q < 3; q++) {
                if (A[p][q] == 0)
                    continue;
                double theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
                double t = (theta >= 0 ? 1 : -1) / (fabs(theta) + sqrt(theta * theta + 1));
                double c = 1 / sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; k++) {
                    double akp = A[k][p], akq = A[k][q];
                    A[k][p] = c * akp - s * akq;
                    A[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; k++) {
                    double apk = A[p][k], aqk = A[q][k];
                    A[p][k] = c * apk - s * aqk;
                    A[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; k++) {
                    double vkp = V[k][p], vkq = V[k][q];
                    V[k][p] = c * vkp - s * vkq;
                    V[k][q] = s * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < 3; i++)
        w[i] = A[i][i];
}

/* Symmetric square root of a positive definite matrix; false otherwise. */
bool SqrtSym(const double A[3][3], double R[3][3], double w_out[3])
{
    double w[3], V[3][3];
    Eigen3(A, w, V);
    for (int i = 0; i < 3; i++)
        if (!(w[i] > 0))
            return false;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            R[i][j] = 0;
            for (int k = 0; k < 3; k++)
                R[i][j] += V[i][k] * sqrt(w[k]) * V[j][k];
        }
    if (w_out)
        memcpy(w_out, w, sizeof(w));
    return true;
}

double Det3(const double M[3][3])
{
    return M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
           M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
           M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
}

/* The quadric x^T A x + b^T x = 1 through the normalised samples, as the
 * ellipsoid (q - c)^T E (q - c) = 1; false when it is not one. */
bool LinearFit(const double (*q)[3], const double* w, int n, double c[3], double E[3][3])
{
    double N[81] = {0}, rhs[9] = {0}, u[9];
    for (int i = 0; i < n; i++) {
        const double x = q[i][0], y = q[i][1], z = q[i][2], wi = w ? w[i] : 1;
        const double d[9] = {x * x, y * y, z * z, 2 * x * y, 2 * x * z, 2 * y * z, x, y, z};
        for (int r = 0; r < 9; r++) {
            rhs[r] += wi * d[r];
            for (int k = r; k < 9; k++)
                N[r * 9 + k] += wi * d[r] * d[k];
        }
    }
    for (int r = 0; r < 9; r++)
        for (int k = 0; k < r; k++)
            N[r * 9 + k] = N[k * 9 + r];
    if (!Solve(N, rhs, u, 9))
        return false;
    double A[3][3] = {{u[0], u[3], u[4]}, {u[3], u[1], u[5]}, {u[4], u[5], u[2]}};
    /* Centre: A c = -b / 2. */
    double M[9], b[3] = {-u[6] / 2, -u[7] / 2, -u[8] / 2};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            M[3 * i + j] = A[i][j];
    if (!Solve(M, b, c, 3))
        return false;
    /* (q - c)^T A (q - c) = 1 + c^T A c. */
    double k = 1;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            k += c[i] * A[i][j] * c[j];
    if (!(k > 0))
        return false;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            E[i][j] = A[i][j] / k;
    return true;
}

/* Residuals |W (p - o)| - 1, their RMS, and the fitted directions'
 * covariance's smallest eigenvalue. */
void Measure(const double (*p)[3], const double* w, int n, PreciseFit* f)
{
    double sum2 = 0, wsum = 0, mean[3] = {0, 0, 0}, C[3][3] = {{0}};
    for (int i = 0; i < n; i++) {
        const double wi = w ? w[i] : 1;
        double e[3];
        for (int a = 0; a < 3; a++) {
            e[a] = 0;
            for (int b = 0; b < 3; b++)
                e[a] += f->W[a][b] * (p[i][b] - f->o[b]);
        }
        double len = sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        sum2 += wi * (len - 1) * (len - 1);
        wsum += wi;
        if (len > 0)
            for (int a = 0; a < 3; a++)
                e[a] /= len;
        for (int a = 0; a < 3; a++) {
            mean[a] += e[a];
            for (int b = 0; b < 3; b++)
                C[a][b] += e[a] * e[b];
        }
    }
    for (int a = 0; a < 3; a++)
        mean[a] /= n;
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            C[a][b] = C[a][b] / n - mean[a] * mean[b];
    double ev[3], V[3][3];
    Eigen3(C, ev, V);
    f->coverage = fmin(ev[0], fmin(ev[1], ev[2]));
    /* One sample's residual: w r^2 of a cell's mean of w samples estimates
     * the square residual of a single sample. */
    f->rms = sqrt(sum2 / n);
    f->weight = wsum;
    f->samples = n;
    double det = Det3(f->W);
    f->field = det > 0 ? 1 / cbrt(det) : 0;
}

/* Gauss-Newton (with a little damping) on r_i = |W (p_i - o)| - 1 over o
 * and the six entries of the symmetric W. */
void Refine(const double (*p)[3], const double* w, int n, PreciseFit* f)
{
    static const int kIdx[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
    double cost = -1;
    for (int iter = 0; iter < 6; iter++) {
        double JtJ[81] = {0}, Jtr[9] = {0}, sum2 = 0;
        for (int i = 0; i < n; i++) {
            double d[3], e[3];
            for (int a = 0; a < 3; a++)
                d[a] = p[i][a] - f->o[a];
            for (int a = 0; a < 3; a++)
                e[a] = f->W[a][0] * d[0] + f->W[a][1] * d[1] + f->W[a][2] * d[2];
            double len = sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
            if (!(len > 0))
                continue;
            double u[3] = {e[0] / len, e[1] / len, e[2] / len};
            double r = len - 1, J[9], wi = w ? w[i] : 1;
            /* d r / d o = -(W^T u), W symmetric. */
            for (int a = 0; a < 3; a++)
                J[a] = -(f->W[0][a] * u[0] + f->W[1][a] * u[1] + f->W[2][a] * u[2]);
            for (int k = 0; k < 6; k++) {
                int a = kIdx[k][0], b = kIdx[k][1];
                J[3 + k] = a == b ? u[a] * d[a] : u[a] * d[b] + u[b] * d[a];
            }
            for (int r1 = 0; r1 < 9; r1++) {
                Jtr[r1] += wi * J[r1] * r;
                for (int k = r1; k < 9; k++)
                    JtJ[r1 * 9 + k] += wi * J[r1] * J[k];
            }
            sum2 += wi * r * r;
        }
        if (cost >= 0 && sum2 > cost * (1 + 1e-12))
            break; /* no better: keep what we had (rarely reached) */
        cost = sum2;
        for (int r1 = 0; r1 < 9; r1++) {
            for (int k = 0; k < r1; k++)
                JtJ[r1 * 9 + k] = JtJ[k * 9 + r1];
            JtJ[r1 * 9 + r1] *= 1 + 1e-9;
            Jtr[r1] = -Jtr[r1];
        }
        double step[9];
        if (!Solve(JtJ, Jtr, step, 9))
            break;
        PreciseFit next = *f;
        for (int a = 0; a < 3; a++)
            next.o[a] += step[a];
        for (int k = 0; k < 6; k++) {
            int a = kIdx[k][0], b = kIdx[k][1];
            next.W[a][b] += step[3 + k];
            next.W[b][a] = next.W[a][b];
        }
        *f = next;
        double small = 0;
        for (double s : step)
            small = fmax(small, fabs(s));
        if (small < 1e-12)
            break;
    }
}

int CountFilled(const PreciseState* st)
{
    int n = 0;
    for (const auto& c : st->cells)
        n += c.t >= 0;
    return n;
}

/* The direction bin of d (a cube map: the face of the largest component,
 * then a grid on the face). */
int BinOf(const double d[3])
{
    int face = 0;
    for (int a = 1; a < 3; a++)
        if (fabs(d[a]) > fabs(d[face]))
            face = a;
    double m = fabs(d[face]);
    if (!(m > 0))
        return 0;
    int u = (face + 1) % 3, v = (face + 2) % 3;
    auto cell = [](double x) {
        int i = (int)floor((x + 1) * 0.5 * PRECISE_GRID);
        return i < 0 ? 0 : (i >= PRECISE_GRID ? PRECISE_GRID - 1 : i);
    };
    int f = 2 * face + (d[face] < 0);
    return (f * PRECISE_GRID + cell(d[u] / m)) * PRECISE_GRID + cell(d[v] / m);
}

int BinOf(const PreciseState* st, const double p[3])
{
    double d[3] = {p[0] - st->centre[0], p[1] - st->centre[1], p[2] - st->centre[2]};
    return BinOf(d);
}

/* Moves the binning centre and sorts the bins' means into the new bins
 * (bins that meet are merged). */
void Rebin(PreciseState* st, const double centre[3])
{
    PreciseState::Cell old[PRECISE_CELLS];
    memcpy(old, st->cells, sizeof(old));
    memcpy(st->centre, centre, sizeof(st->centre));
    for (auto& c : st->cells)
        c.t = -1;
    for (const auto& c : old) {
        if (c.t < 0)
            continue;
        double m[3] = {c.sum[0] / c.n, c.sum[1] / c.n, c.sum[2] / c.n};
        auto& to = st->cells[BinOf(st, m)];
        if (to.t < 0) {
            to = c;
            continue;
        }
        for (int a = 0; a < 3; a++)
            to.sum[a] += c.sum[a];
        to.n += c.n;
        if (c.t > to.t)
            to.t = c.t;
        if (to.n > kCellWeight) {
            for (double& v : to.sum)
                v *= kCellWeight / to.n;
            to.n = kCellWeight;
        }
    }
    st->dirty = true;
}

}  // namespace

bool PRECISE_FitSamples(const double (*p)[3], const double* w, int n, PreciseFit* out)
{
    if (n < 9)
        return false;
    /* Normalise: centred on the mean, unit RMS distance (conditioning). */
    double mean[3] = {0, 0, 0}, scale = 0;
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
            mean[a] += p[i][a] / n;
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
            scale += (p[i][a] - mean[a]) * (p[i][a] - mean[a]);
    scale = sqrt(scale / n);
    if (!(scale > 0))
        return false;
    double (*q)[3] = new double[n][3];
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
            q[i][a] = (p[i][a] - mean[a]) / scale;
    double c[3], E[3][3];
    bool ok = LinearFit(q, w, n, c, E);
    delete[] q;
    if (!ok)
        return false;
    /* Back to counts: o = mean + scale c, W = sqrt(E) / scale. */
    PreciseFit f;
    memset(&f, 0, sizeof(f));
    double R[3][3];
    if (!SqrtSym(E, R, nullptr))
        return false;
    for (int a = 0; a < 3; a++) {
        f.o[a] = mean[a] + scale * c[a];
        for (int b = 0; b < 3; b++)
            f.W[a][b] = R[a][b] / scale;
    }
    Refine(p, w, n, &f);
    double ev[3], V[3][3];
    Eigen3(f.W, ev, V);
    if (!(ev[0] > 0 && ev[1] > 0 && ev[2] > 0))
        return false;
    Measure(p, w, n, &f);
    *out = f;
    return true;
}

bool PRECISE_Acceptable(const PreciseFit& f)
{
    double w[3], V[3][3];
    Eigen3(f.W, w, V);
    double lo = fmin(w[0], fmin(w[1], w[2])), hi = fmax(w[0], fmax(w[1], w[2]));
    if (!(lo > 0) || hi / lo > kMaxAxisRatio)
        return false;
    return f.samples >= kMinSamples && f.coverage >= kCoverAccept && f.field >= kFieldMin &&
           f.field <= kFieldMax && f.rms <= kRmsAccept;
}

int PRECISE_AccuracyOf(const PreciseFit& f)
{
    if (!PRECISE_Acceptable(f))
        return 0;
    return f.coverage >= kCoverFull && f.rms <= kRmsFull && f.samples >= kFullSamples ? 3 : 2;
}

void PRECISE_Init(PreciseState* st)
{
    memset(st, 0, sizeof(*st));
    for (auto& c : st->cells)
        c.t = -1;

    st->last_fit_t = -kFitEvery;
}

void PRECISE_Reset(PreciseState* st)
{
    for (auto& c : st->cells)
        c.t = -1;
    st->accuracy = 0;
    st->resid_mean = 0;
    st->dirty = false;
    st->mean_n = 0;   /* the centre estimate starts again from new samples */
}

bool PRECISE_Update(PreciseState* st, const double p[3])
{
    const int accuracy_before = st->accuracy;
    st->t++;

    /* A sample far from the accepted ellipsoid, again and again: the
     * distortion has changed. */
    if (st->have_fit) {
        double e[3];
        for (int a = 0; a < 3; a++) {
            e[a] = 0;
            for (int b = 0; b < 3; b++)
                e[a] += st->fit.W[a][b] * (p[b] - st->fit.o[b]);
        }
        double r = fabs(sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) - 1);
        st->resid_mean += (r - st->resid_mean) / 16;
        if (st->resid_mean > kChangeResidual) {
            PRECISE_Reset(st);
            st->have_fit = false;
        }
    }

    /* The centre estimate before the first fit: the samples' running mean
     * (over the last few hundred). */
    if (st->mean_n < 256)
        st->mean_n += 1;
    for (int a = 0; a < 3; a++)
        st->mean[a] += (p[a] - st->mean[a]) / st->mean_n;
    if (!st->have_fit) {
        double dist = 0;
        for (int a = 0; a < 3; a++)
            dist += (st->mean[a] - st->centre[a]) * (st->mean[a] - st->centre[a]);
        if (st->mean_n == 1 || sqrt(dist) > 833.0 / 10)
            Rebin(st, st->mean);
    }

    /* Into its bin (a fading mean); bins not visited for long age out. */
    auto& cell = st->cells[BinOf(st, p)];
    if (cell.t < 0) {
        memset(cell.sum, 0, sizeof(cell.sum));
        cell.n = 0;
    }
    if (cell.n >= kCellWeight) {
        for (double& v : cell.sum)
            v *= (kCellWeight - 1) / cell.n;
        cell.n = kCellWeight - 1;
    }
    for (int a = 0; a < 3; a++)
        cell.sum[a] += p[a];
    cell.n += 1;
    cell.t = st->t;
    st->dirty = true;
    for (auto& c : st->cells)
        if (c.t >= 0 && st->t - c.t > kMaxAge) {
            c.t = -1;
            st->dirty = true;
        }

    bool changed = false;
    if (st->dirty && st->t - st->last_fit_t >= kFitEvery && CountFilled(st) >= kMinSamples) {
        st->last_fit_t = st->t;
        st->dirty = false;
        double pts[PRECISE_CELLS][3], wts[PRECISE_CELLS];
        int n = 0;
        for (const auto& c : st->cells)
            if (c.t >= 0) {
                for (int a = 0; a < 3; a++)
                    pts[n][a] = c.sum[a] / c.n;
                wts[n++] = c.n;
            }
        /* A cell's mean of w samples has w times less variance: it weighs w. */
        PreciseFit f;
        if (PRECISE_FitSamples(pts, wts, n, &f)) {
            int acc = PRECISE_AccuracyOf(f);
            bool better = !st->have_fit || st->t - st->fit_t > kMaxAge ||
                          f.quality() <= kReplaceRatio * st->fit.quality();
            if (acc > 0 && better) {
                st->fit_t = st->t;
                st->fit = f;
                st->have_fit = true;
                st->fits_accepted++;
                st->accuracy = acc;
                st->resid_mean = 0;
                double dist = 0;
                for (int a = 0; a < 3; a++)
                    dist += (f.o[a] - st->centre[a]) * (f.o[a] - st->centre[a]);
                if (sqrt(dist) > f.field / 10)
                    Rebin(st, f.o);
                changed = true;
            } else if (!st->have_fit) {
                st->accuracy = f.coverage >= kCoverAccept / 2 ? 1 : 0;
            }
        }
    }
    if (st->accuracy > 0 || st->have_fit)
        st->reported = true;
    return changed || st->accuracy != accuracy_before;
}

}  // namespace magd
