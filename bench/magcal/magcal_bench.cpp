/* magcal_bench.cpp -- nanoseconds per estimator run (HSUC update with both
 * sphere fits, DOEP update with an ellipsoid fit, CalcDirection), each
 * against a plain floating-point implementation of the same maths measured
 * in the same run. Prints
 *   NAME: VALUE ns (REF ns reference, ratio R)
 */
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "magd/calib/direction.h"
#include "magd/calib/doep.h"
#include "magd/calib/hsuc.h"
#include "magd/prms.h"

using namespace magd;

namespace {

/* Deterministic points on a sphere of 833 units about c (golden spiral). */
std::vector<std::array<int16_t, 3>> SpherePoints(int n, const double c[3], double radius)
{
    std::vector<std::array<int16_t, 3>> v(n);
    for (int k = 0; k < n; k++) {
        // The heights are the midpoints of n equal slices, so z never reaches 1 or -1 and r stays
        // above zero: with n = 20, z runs from 0.95 down to -0.95. The factor on k is the golden
        // angle in radians.
        double z = 1 - (2 * k + 1) / (double)n, r = sqrt(1 - z * z), a = k * 2.399963229728653;
        double d[3] = {r * cos(a), r * sin(a), z};
        for (int i = 0; i < 3; i++)
            v[k][i] = (int16_t)lround(c[i] + radius * d[i]);
    }
    return v;
}

// With the radius of 833 no coordinate exceeds 1133 in size, well inside the int16_t that
// SpherePoints rounds to.
const double kCentre[3] = {300, -200, 150};

/* ---- HSUC ---------------------------------------------------------------- */

void BM_HsucUpdate(benchmark::State& state)
{
    auto pts = SpherePoints(97, kCentre, 833);
    HsucState st;
    int16_t ho[3] = {0, 0, 0};
    int32_t hdst = 0;
    HSUC_Init(&st, ho, 0);
    size_t k = 0;
    // This warm-up stays outside the timed loop. 37 and 97 share no factor, so a lap visits all 97
    // points before one repeats; 400 steps are just over four laps.
    for (int i = 0; i < 400; i++, k = (k + 37) % pts.size()) { /* up to grade 2 */
        int16_t c[1][3] = {{pts[k][0], pts[k][1], pts[k][2]}};
        HSUC_Update(&st, c, 1, ho, &hdst);
    }
    long fits = 0;
    for (auto _ : state) {
        k = (k + 37) % pts.size(); /* every step moves > 48 on each axis or is refused */
        int16_t c[1][3] = {{pts[k][0], pts[k][1], pts[k][2]}};
        fits += HSUC_Update(&st, c, 1, ho, &hdst);
        benchmark::DoNotOptimize(ho);
    }
    // A plain counter: the sum of HSUC_Update's return values over the run, not an average per
    // iteration.
    state.counters["accepted"] = (double)fits;
}

/* The same sphere fit (24 samples, normal equations, 3x3 solve, distances,
 * radius and spread) in double precision. */
void BM_HsucFloatReference(benchmark::State& state)
{
    auto pts = SpherePoints(97, kCentre, 833);
    size_t k = 0;
    for (auto _ : state) {
        double p[24][3], mean[3] = {0, 0, 0};
        for (int i = 0; i < 24; i++) {
            // k carries over between rounds, so successive rounds fit different sets, each of 24
            // distinct points.
            k = (k + 37) % pts.size();
            for (int a = 0; a < 3; a++) {
                p[i][a] = pts[k][a];
                mean[a] += p[i][a] / 24;
            }
        }
        double C[3][3] = {{0}}, b[3] = {0, 0, 0};
        for (int i = 0; i < 24; i++) {
            double d[3], sq = 0;
            for (int a = 0; a < 3; a++) {
                d[a] = p[i][a] - mean[a];
                sq += p[i][a] * p[i][a];
            }
            for (int a = 0; a < 3; a++) {
                // A point on a sphere satisfies |p|^2 = 2 p.x + constant. Weighting by d, which
                // sums to zero, drops the constant and leaves C x = b for the centre x. On one
                // axis with points 1 and 5: d = -2 and 2, C = 8, b = 24, so x = 3.
                b[a] += 0.5 * d[a] * sq;
                for (int c = 0; c < 3; c++)
                    C[a][c] += p[i][a] * d[c];
            }
        }
        /* Cholesky */
        double L00 = sqrt(C[0][0]), L10 = C[1][0] / L00, L20 = C[2][0] / L00;
        // The factorisation needs C positive definite, so the samples must not all lie in one
        // plane; a pivot would then be zero and the divisions break down.
        double L11 = sqrt(C[1][1] - L10 * L10), L21 = (C[2][1] - L20 * L10) / L11;
        double L22 = sqrt(C[2][2] - L20 * L20 - L21 * L21);
        double y0 = b[0] / L00, y1 = (b[1] - L10 * y0) / L11, y2 = (b[2] - L20 * y0 - L21 * y1) / L22;
        // Back substitution starts with x2, because x1 needs it and x0 needs both.
        double x2 = y2 / L22, x1 = (y1 - L21 * x2) / L11, x0 = (y0 - L10 * x1 - L20 * x2) / L00;
        double dmin = DBL_MAX, dmax = 0, s2 = 0;
        for (int i = 0; i < 24; i++) {
            double d = sqrt(pow(p[i][0] - x0, 2) + pow(p[i][1] - x1, 2) + pow(p[i][2] - x2, 2));
            dmin = fmin(dmin, d);
            dmax = fmax(dmax, d);
            s2 += d * d;
        }
        // x1 and x2 are not stored, but they feed the distances behind the other two entries, so
        // their computation cannot be dropped. The radius is the root mean square distance.
        double out[3] = {x0, sqrt(s2 / 24), dmax - dmin};
        benchmark::DoNotOptimize(out);
    }
}

/* ---- DOEP ---------------------------------------------------------------- */

/* A level-0 state with 19 alive samples: the next spaced sample makes 20
 * and runs a full fit (normal equations, Cholesky, interpretation, cloud
 * test, residual, eigen decomposition, estimate spread). */
struct DoepFixture {
    std::unique_ptr<DoepState> base{new DoepState};
    std::unique_ptr<DoepState> work{new DoepState};
    std::vector<std::array<int16_t, 3>> pts = SpherePoints(20, kCentre, 833);
    DoepFixture()
    {
        DOEP_Init(base.get());
        int16_t level;
        // Stops one short of the 20 points; BM_DoepFit passes pts[19] itself.
        for (int i = 0; i < 19; i++) {
            int16_t h[1][3] = {{pts[i][0], pts[i][1], pts[i][2]}};
            DOEP_Update(base.get(), h, &level);
        }
    }
};

void BM_DoepFit(benchmark::State& state)
{
    DoepFixture f;
    int16_t h[1][3] = {{f.pts[19][0], f.pts[19][1], f.pts[19][2]}};
    int16_t level;
    for (auto _ : state) {
        // Without this restore the second round would start from a state that already holds the
        // 20th sample and would time different work. The raw copy requires DoepState to stay plain
        // data.
        memcpy(f.work.get(), f.base.get(), sizeof(DoepState));
        benchmark::DoNotOptimize(DOEP_Update(f.work.get(), h, &level));
    }
}

/* The state copy that BM_DoepFit makes every round, for subtraction. */
void BM_DoepStateCopy(benchmark::State& state)
{
    DoepFixture f;
    for (auto _ : state) {
        memcpy(f.work.get(), f.base.get(), sizeof(DoepState));
        benchmark::DoNotOptimize(f.work.get());
        // Makes the copied bytes count as observed, so the compiler cannot skip the repeated
        // identical copies.
        benchmark::ClobberMemory();
    }
}

/* The least-squares core of the same fit in double precision: 9x9 normal
 * equations over 20 samples, Cholesky, centre and radius. */
void BM_DoepFloatReference(benchmark::State& state)
{
    DoepFixture f;
    for (auto _ : state) {
        double s[20][3], m[3] = {0, 0, 0};
        for (int i = 0; i < 20; i++)
            for (int a = 0; a < 3; a++) {
                // Scaling by the radius keeps coordinates near 1, so the squared and linear terms
                // below have similar size and the 9x9 system stays well conditioned.
                s[i][a] = f.pts[i][a] / 833.0;
                m[a] += s[i][a] / 20;
            }
        double A[9][9] = {{0}}, b[9] = {0};
        for (int i = 0; i < 20; i++) {
            double dx = s[i][0] - m[0], dy = s[i][1] - m[1], dz = s[i][2] - m[2];
            // Terms of a quadric about the mean, with its constant fixed at 1. A unit sphere
            // centred on the mean would solve to 1, 1, 1 and six zeros.
            double v[9] = {dx * dx, dy * dy, dz * dz, 2 * dx * dy, 2 * dy * dz, 2 * dz * dx, 2 * dx, 2 * dy, 2 * dz};
            for (int j = 0; j < 9; j++) {
                b[j] += v[j] / 20;
                // Only the lower triangle is filled; A is symmetric and the factorisation below
                // reads nothing above the diagonal.
                for (int k = 0; k <= j; k++)
                    A[j][k] += v[j] * v[k] / 20;
            }
        }
        double L[9][9] = {{0}}, y[9], x[9];
        for (int j = 0; j < 9; j++) {
            double p = A[j][j];
            for (int k = 0; k < j; k++)
                p -= L[j][k] * L[j][k];
            L[j][j] = sqrt(p);
            for (int i = j + 1; i < 9; i++) {
                double v = A[i][j];
                for (int k = 0; k < j; k++)
                    v -= L[i][k] * L[j][k];
                L[i][j] = v / L[j][j];
            }
        }
        for (int i = 0; i < 9; i++) {
            double v = b[i];
            for (int k = 0; k < i; k++)
                v -= L[i][k] * y[k];
            y[i] = v / L[i][i];
        }
        // Solves with the transpose of L, hence the swapped indices and the descending order: x[i]
        // needs every later x.
        for (int i = 8; i >= 0; i--) {
            double v = y[i];
            for (int k = i + 1; k < 9; k++)
                v -= L[k][i] * x[k];
            x[i] = v / L[i][i];
        }
        benchmark::DoNotOptimize(x);
    }
}

/* ---- Direction -------------------------------------------------------------- */

const int16_t kFields[4][3] = {{-250, 361, -721}, {300, 400, -600}, {-120, -380, -700}, {410, -90, -690}};
const int16_t kAccs[4][3] = {{0, 0, 1024}, {120, -300, 970}, {-400, 200, 920}, {50, 500, 880}};

void BM_CalcDirection(benchmark::State& state)
{
    std::unique_ptr<DaemonPrms> p(new DaemonPrms);
    // Gives CalcDirection a known starting state in the fields the loop does not set.
    memset(p.get(), 0, sizeof(DaemonPrms));
    int k = 0;
    for (auto _ : state) {
        // Both inputs are rewritten each round, inside the timing. The mask cycles through the
        // four pairs, so k = 5 picks pair 1; it works because the table length is a power of two.
        memcpy(p->hvec, kFields[k & 3], sizeof(p->hvec));
        memcpy(p->acc, kAccs[k & 3], sizeof(p->acc));
        k++;
        CalcDirection(p.get());
        benchmark::DoNotOptimize(p->m_theta);
    }
}

/* Tilt-compensated yaw, pitch and roll with libm in single precision. */
void BM_DirectionFloatReference(benchmark::State& state)
{
    int k = 0;
    for (auto _ : state) {
        const int16_t* h = kFields[k & 3];
        const int16_t* a = kAccs[k & 3];
        k++;
        // The squares are summed as int. The largest sum here is 1024 * 1024 = 1048576, but three
        // full-scale int16_t values would overflow. The reading must not be all zero, as an
        // divides it.
        float an = sqrtf((float)(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]));
        float ax = a[0] / an, ay = a[1] / an, az = a[2] / an;
        float pitch = asinf(-ay), roll = atan2f(ax, az);
        float sp = sinf(pitch), cp = cosf(pitch), sr = sinf(roll), cr = cosf(roll);
        float bx = h[0] * cr + h[2] * sr;
        float by = h[0] * sr * sp + h[1] * cp - h[2] * cr * sp;
        // For the first pair the device is level, so bx = -250, by = 361 and yaw is about 0.606
        // rad, or 34.7 degrees.
        float yaw = atan2f(-bx, by);
        float out[3] = {yaw, pitch, roll};
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_HsucUpdate);
BENCHMARK(BM_HsucFloatReference);
BENCHMARK(BM_DoepFit);
BENCHMARK(BM_DoepStateCopy);
BENCHMARK(BM_DoepFloatReference);
BENCHMARK(BM_CalcDirection);
BENCHMARK(BM_DirectionFloatReference);

/* Collects the CPU time per iteration (ns) of every run. */
class Collector : public benchmark::BenchmarkReporter {
  public:
    std::map<std::string, double> ns;
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            // main looks results up by bare function name, and the value is in the benchmark's own
            // time unit. Registering with arguments changes the name, and another Unit() changes
            // the scale.
            ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
            fprintf(stderr, "%s %.1f ns\n", r.benchmark_name().c_str(), r.GetAdjustedCPUTime());
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    auto line = [&](const char* name, double v, double ref) {
        // A benchmark left out by a filter flag reads as 0 from the map; the guard then prints
        // ratio 0.00 instead of dividing by zero.
        printf("%s: %.0f ns (%.0f ns reference, ratio %.2f)\n", name, v, ref, ref > 0 ? v / ref : 0.0);
    };
    // Both figures are per iteration, so the difference leaves the update alone: 5000 ns with a
    // 300 ns copy would give 4700 ns.
    double doep = c.ns["BM_DoepFit"] - c.ns["BM_DoepStateCopy"];
    line("magcal.hsuc_update", c.ns["BM_HsucUpdate"], c.ns["BM_HsucFloatReference"]);
    line("magcal.doep_fit", doep, c.ns["BM_DoepFloatReference"]);
    line("magcal.direction", c.ns["BM_CalcDirection"], c.ns["BM_DirectionFloatReference"]);
    benchmark::Shutdown();
    return 0;
}
