/* magcal_eval.cpp -- accuracy of magd's calibration and orientation on the
 * simulator's field model.
 *
 * Feeds the measurement processing of the daemon (GetMagneticVector with the
 * DOEP and HSUC estimators) and CalcDirection with samples of a scripted
 * motion at 50 Hz, and compares the reported yaw, pitch and roll with the
 * model's true angles. Two more direction pipelines run on the same samples:
 * a reference that removes the model's true distortion (the floor set by
 * noise, averaging, the yaw filter and fixed-point arithmetic) and one
 * without any calibration.
 */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "magd/calib/direction.h"
#include "magd/calib/doep.h"
#include "magd/calib/hsuc.h"
#include "magd/calib/precise.h"
#include "magd/log.h"
#include "magd/measure.h"
#include "magd/prms.h"
#include "sim/field/field_model.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Options {
    std::string motion = "figure8";
    double offset[3] = {0, 0, 0}; /* units of the earth field */
    double softiron = 1.0;        /* axis ratio of the soft-iron ellipsoid */
    double noise = 1.0;           /* raw counts */
    uint64_t seed = 1;
    double seconds = 120;
    double rate_hz = 50;
    double earth_ut = 50;
    double inclination = 60;
    double hold_s = 4;            /* each still attitude after the motion; 0: none */
    bool quiet = false;
    bool no_doep = false;         /* identity compensation: HSUC alone */
    bool check_fits = false;      /* compare HSUC's centres with a double-precision fit */
    bool precise = false;         /* magd -p: the precise calibration instead of HSUC and DOEP */
    bool step = false;            /* the hard iron changes during the motion */
    double step_offset[3] = {0, 0, 0};
    double step_s = -1;           /* when (s); default: half-way through the motion */
    int layout = 1;               /* mounting layout of the compass chip */
};

/* Still attitudes after the motion (heading, pitch, roll in degrees): the
 * device put down and picked up at eight headings, flat or tilted about one
 * axis. The heading error is measured over the second half of each hold,
 * once the yaw filter has settled. */
const double kHolds[8][3] = {
    {0, 0, 0}, {45, 20, 0}, {90, 0, -20}, {135, -15, 0},
    {180, 0, 25}, {225, 30, 0}, {270, 0, 0}, {315, 0, -10},
};

void Usage(FILE* f)
{
    fprintf(f,
            "usage: magcal-eval [--motion figure8|turn-z|tilt-sweep|slow-turns|MODEL-TEXT]\n"
            "                   [--offset X,Y,Z] [--softiron RATIO] [--noise COUNTS] [--seed N]\n"
            "                   [--seconds S] [--hold S] [--rate HZ] [--field UT] [--inclination DEG]\n"
            "                   [--layout 1-8] [--no-doep] [--check-fits] [--precise] [--quiet]\n"
            "  --seconds   length of the motion (default 120)\n"
            "  --hold      seconds at each of the eight still attitudes after it (default 4, 0 none);\n"
            "              the closing figures are those of the holds when there are holds\n"
            "  --offset    hard-iron offset in units of the earth field (chip axes)\n"
            "  --softiron  longest/shortest axis ratio of the soft-iron distortion (>= 1)\n"
            "  --noise     standard deviation of the raw counts\n"
            "  --layout    the compass chip's mounting layout 1-8, as the driver reports it\n"
            "              (default 1); the field comes in the chip's axes, the accelerometer\n"
            "              in the device's\n"
            "  --no-doep   run without the ellipsoid estimator (identity compensation)\n"
            "  --precise   the precise calibration of magd -p instead of HSUC and DOEP\n"
            "  --step-offset X,Y,Z  the hard iron changes to this offset (a magnet put on the\n"
            "              phone) at --step-at S seconds (default half-way); reported:\n"
            "              step_recovery=N, the measurements until the heading stays within 2 deg\n"
            "              of the reference's\n"
            "  --check-fits  compare every new HSUC stage-2 centre with a double-precision\n"
            "              least-squares sphere fit of the same buffered samples\n"
            "Ends with: heading_rms_deg=A heading_max_deg=B reference_rms_deg=C\n"
            "           uncalibrated_rms_deg=D hdst3_at=N doe3_at=M batch_rms_deg=E\n");
}

bool ParseDouble(const char* s, double* out)
{
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || end == s || *end || !isfinite(v))
        return false;
    *out = v;
    return true;
}

bool ParseVec3(const char* s, double out[3])
{
    double v[3];
    const char* p = s;
    for (int i = 0; i < 3; i++) {
        char* end = nullptr;
        errno = 0;
        v[i] = strtod(p, &end);
        if (errno || end == p || !isfinite(v[i]))
            return false;
        if (i < 2) {
            if (*end != ',')
                return false;
            p = end + 1;
        } else if (*end) {
            return false;
        }
    }
    memcpy(out, v, sizeof(v));
    return true;
}

/* Named motions of the evaluation, in the field model's text form. */
std::string MotionText(const std::string& name)
{
    if (name == "figure8")
        return "figure8";
    if (name == "turn-z")
        return "turn:z,30";
    if (name == "tilt-sweep")
        return "tilt";
    if (name == "slow-turns")
        return "slow";
    return name;
}

/* A symmetric soft-iron matrix with axis lengths sqrt(k), 1, 1/sqrt(k)
 * (determinant 1), turned away from the chip axes so that it has
 * off-diagonal terms. */
void SoftIron(double k, double out[9])
{
    double a = 30 * kPi / 180, b = 20 * kPi / 180;
    double rz[9] = {cos(a), -sin(a), 0, sin(a), cos(a), 0, 0, 0, 1};
    double rx[9] = {1, 0, 0, 0, cos(b), -sin(b), 0, sin(b), cos(b)};
    double R[9];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            R[3 * i + j] = rz[3 * i] * rx[j] + rz[3 * i + 1] * rx[3 + j] + rz[3 * i + 2] * rx[6 + j];
    double d[3] = {sqrt(k), 1.0, 1.0 / sqrt(k)};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double s = 0;
            for (int m = 0; m < 3; m++)
                s += R[3 * i + m] * d[m] * R[3 * j + m];
            out[3 * i + j] = s;
        }
}

void Invert3(const double m[9], double out[9])
{
    double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                 m[2] * (m[3] * m[7] - m[4] * m[6]);
    out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

/* The yaw that the daemon's decomposition of the rotation matrix gives for
 * an exact attitude (double precision, no filter): the azimuth of the screen
 * normal's tilt plus the turn about it. It equals the model's heading (the
 * azimuth of the device's y axis) while the device is tilted about one axis
 * only, and differs from it under combined pitch and roll. */
double FormulaYaw(const double R[9], double incl_deg)
{
    double I = incl_deg * kPi / 180;
    double bw[3] = {0, cos(I), -sin(I)}, uw[3] = {0, 0, 1};
    double m[3], a[3];
    for (int i = 0; i < 3; i++) {
        m[i] = R[i] * bw[0] + R[3 + i] * bw[1] + R[6 + i] * bw[2];
        a[i] = R[i] * uw[0] + R[3 + i] * uw[1] + R[6 + i] * uw[2];
    }
    double m2[3] = {m[1], -m[0], m[2]}, a2[3] = {-a[1], a[0], -a[2]};
    double r1[3] = {m2[1] * a2[2] - m2[2] * a2[1], m2[2] * a2[0] - m2[0] * a2[2], m2[0] * a2[1] - m2[1] * a2[0]};
    double l = sqrt(r1[0] * r1[0] + r1[1] * r1[1] + r1[2] * r1[2]);
    if (l < 1e-12)
        return NAN;
    for (double& v : r1)
        v /= l;
    double r0[3] = {a2[1] * r1[2] - a2[2] * r1[1], a2[2] * r1[0] - a2[0] * r1[2], a2[0] * r1[1] - a2[1] * r1[0]};
    double th1 = (fabs(r1[2]) + fabs(r0[2]) > 1e-12) ? atan2(r1[2], r0[2]) : 0.0;
    double s = sin(th1), c = cos(th1);
    double phi = atan2(c * r1[0] - s * r0[0], c * r1[1] - s * r0[1]);
    double y = fmod((-phi - th1) * 180 / kPi, 360.0);
    return y < 0 ? y + 360 : y;
}

/* Distance between a fixed-point centre and the double-precision
 * least-squares sphere centre of the same n samples (-1: not solvable); the
 * double-precision centre goes to *exact when given. */
double FitDeviation(const int16_t (*buf)[3], int n, const int16_t centre[3], double* exact = nullptr)
{
    double mean[3] = {0, 0, 0};
    for (int i = 0; i < n; i++)
        for (int a = 0; a < 3; a++)
            mean[a] += buf[i][a] / (double)n;
    double C[9] = {0}, b[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        double d[3], sq = 0;
        for (int a = 0; a < 3; a++) {
            d[a] = buf[i][a] - mean[a];
            sq += d[a] * d[a];
        }
        for (int a = 0; a < 3; a++) {
            b[a] += 0.5 * d[a] * sq;
            for (int c = 0; c < 3; c++)
                C[3 * a + c] += d[a] * d[c];
        }
    }
    double det = C[0] * (C[4] * C[8] - C[5] * C[7]) - C[1] * (C[3] * C[8] - C[5] * C[6]) +
                 C[2] * (C[3] * C[7] - C[4] * C[6]);
    if (fabs(det) < 1e-9)
        return -1;
    double inv[9];
    Invert3(C, inv);
    double e2 = 0;
    for (int a = 0; a < 3; a++) {
        double c = mean[a] + inv[3 * a] * b[0] + inv[3 * a + 1] * b[1] + inv[3 * a + 2] * b[2];
        if (exact)
            exact[a] = c;
        e2 += (c - centre[a]) * (c - centre[a]);
    }
    return sqrt(e2);
}

/* Solves the n x n system A x = b (row-major, destroyed) by Gaussian
 * elimination with partial pivoting; false when singular. */
bool Solve(double* A, double* b, int n)
{
    for (int c = 0; c < n; c++) {
        int p = c;
        for (int r = c + 1; r < n; r++)
            if (fabs(A[r * n + c]) > fabs(A[p * n + c]))
                p = r;
        if (fabs(A[p * n + c]) < 1e-300)
            return false;
        if (p != c) {
            for (int j = 0; j < n; j++)
                std::swap(A[c * n + j], A[p * n + j]);
            std::swap(b[c], b[p]);
        }
        for (int r = c + 1; r < n; r++) {
            double f = A[r * n + c] / A[c * n + c];
            for (int j = c; j < n; j++)
                A[r * n + j] -= f * A[c * n + j];
            b[r] -= f * b[c];
        }
    }
    for (int c = n - 1; c >= 0; c--) {
        double s = b[c];
        for (int j = c + 1; j < n; j++)
            s -= A[c * n + j] * b[j];
        b[c] = s / A[c * n + c];
    }
    return true;
}

/* Eigen decomposition of a symmetric 3x3 matrix (Jacobi rotations):
 * A = V diag(w) V^T, V's columns the eigenvectors. */
void SymEigen3(const double A[9], double w[3], double V[9])
{
    double a[9];
    memcpy(a, A, sizeof(a));
    for (int i = 0; i < 9; i++)
        V[i] = (i % 4 == 0) ? 1 : 0;
    for (int sweep = 0; sweep < 50; sweep++) {
        double off = fabs(a[1]) + fabs(a[2]) + fabs(a[5]);
        if (off < 1e-15)
            break;
        for (int p = 0; p < 2; p++)
            for (int q = p + 1; q < 3; q++) {
                double apq = a[3 * p + q];
                if (fabs(apq) < 1e-300)
                    continue;
                double theta = (a[3 * q + q] - a[3 * p + p]) / (2 * apq);
                double t = (theta >= 0 ? 1 : -1) / (fabs(theta) + sqrt(theta * theta + 1));
                double c = 1 / sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; k++) {   /* a = J^T a J */
                    double akp = a[3 * k + p], akq = a[3 * k + q];
                    a[3 * k + p] = c * akp - s * akq;
                    a[3 * k + q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; k++) {
                    double apk = a[3 * p + k], aqk = a[3 * q + k];
                    a[3 * p + k] = c * apk - s * aqk;
                    a[3 * q + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; k++) {
                    double vkp = V[3 * k + p], vkq = V[3 * k + q];
                    V[3 * k + p] = c * vkp - s * vkq;
                    V[3 * k + q] = s * vkp + c * vkq;
                }
            }
    }
    for (int i = 0; i < 3; i++)
        w[i] = a[4 * i];
}

/* One least-squares ellipsoid through every sample (double precision):
 * x^T Q x + 2 g^T x = 1 with Q symmetric, 9 unknowns. Gives the centre c and
 * the symmetric compensation M = 833 Q'^(1/2), Q' = Q / (1 + c^T Q c), which
 * maps p - c onto a sphere of 833 units (the field). False when the samples
 * do not determine an ellipsoid. */
bool BatchEllipsoidFit(const std::vector<std::array<double, 3>>& pts, double M[9], double c[3])
{
    if (pts.size() < 20)
        return false;
    double N[81] = {0}, r[9] = {0};
    for (const auto& p : pts) {
        const double x = p[0] / 833, y = p[1] / 833, z = p[2] / 833;  /* scaled to about 1 */
        const double row[9] = {x * x, y * y, z * z, 2 * x * y, 2 * x * z, 2 * y * z, 2 * x, 2 * y, 2 * z};
        for (int i = 0; i < 9; i++) {
            r[i] += row[i];
            for (int j = 0; j < 9; j++)
                N[9 * i + j] += row[i] * row[j];
        }
    }
    if (!Solve(N, r, 9))
        return false;
    const double Q[9] = {r[0], r[3], r[4], r[3], r[1], r[5], r[4], r[5], r[2]};
    double Qi[9];
    double det = Q[0] * (Q[4] * Q[8] - Q[5] * Q[7]) - Q[1] * (Q[3] * Q[8] - Q[5] * Q[6]) +
                 Q[2] * (Q[3] * Q[7] - Q[4] * Q[6]);
    if (fabs(det) < 1e-12)
        return false;
    Invert3(Q, Qi);
    double cs[3];
    for (int i = 0; i < 3; i++)
        cs[i] = -(Qi[3 * i] * r[6] + Qi[3 * i + 1] * r[7] + Qi[3 * i + 2] * r[8]);
    double k = 1;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            k += cs[i] * Q[3 * i + j] * cs[j];
    double w[3], V[9];
    double Qn[9];
    for (int i = 0; i < 9; i++)
        Qn[i] = Q[i] / k;
    SymEigen3(Qn, w, V);
    for (int i = 0; i < 3; i++)
        if (!(w[i] > 0))
            return false;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double s = 0;
            for (int e = 0; e < 3; e++)
                s += V[3 * i + e] * sqrt(w[e]) * V[3 * j + e];
            M[3 * i + j] = s;   /* maps scaled units to a unit sphere: p/833 - c -> unit */
        }
    for (int i = 0; i < 3; i++)
        c[i] = cs[i] * 833;
    /* (p - c) / 833 -> M -> unit; times 833 for the field's units: M as is. */
    return true;
}

double AngleDiff(double a, double b)
{
    double d = fmod(a - b, 360.0);
    if (d > 180)
        d -= 360;
    if (d < -180)
        d += 360;
    return d;
}

struct ErrStats {
    double sum2 = 0, max = 0;
    long n = 0;
    void Add(double e)
    {
        sum2 += e * e;
        if (fabs(e) > max)
            max = fabs(e);
        n++;
    }
    double Rms() const { return n ? sqrt(sum2 / (double)n) : NAN; }
};

int16_t Clamp16(double v)
{
    long r = lround(v);
    return (int16_t)(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

/* A calibrated field in chip axes as the direction calculation takes it:
 * in device axes through the layout, saturated at 16 bits, as the daemon's
 * processing hands it over. */
void ToDirectionInput(int layout, const int32_t chip[3], int16_t out[3])
{
    int32_t dev[3];
    magd::ConvertLayout(layout, chip, dev);
    for (int i = 0; i < 3; i++)
        out[i] = Clamp16(dev[i]);
}

/* Keeps the daemon's trace off the terminal (the processing logs every
 * measurement) and counts its error messages through magd's log sink. The
 * handset root is an empty temporary directory: no logger device there, so
 * the log layer writes to stderr, which goes to /dev/null meanwhile. */
long g_log_errors = 0;
char g_first_error[256] = "";

void CountErrors(int prio, const char* text)
{
    if (prio < 6)
        return;
    if (g_log_errors++ == 0)
        snprintf(g_first_error, sizeof(g_first_error), "%s", text);
}

struct LogCapture {
    char dir[256] = "";
    int saved = -1;
    bool Start()
    {
        const char* tmp = getenv("TMPDIR");
        snprintf(dir, sizeof(dir), "%s/magcal-eval.XXXXXX", tmp && *tmp ? tmp : "/tmp");
        if (!mkdtemp(dir))
            return false;
        setenv("HANDSET_ROOT", dir, 1);
        magd::SetLogSink(CountErrors);
        fflush(stderr);
        saved = dup(2);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved < 0 || null < 0)
            return false;
        dup2(null, 2);
        close(null);
        return true;
    }
    void Stop()
    {
        if (saved >= 0) {
            fflush(stderr);
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
        magd::SetLogSink(nullptr);
        rmdir(dir);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto need = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "magcal-eval: %s needs a value\n", what);
                exit(2);
            }
            return argv[++i];
        };
        bool ok = true;
        if (a == "--motion") {
            o.motion = need("--motion");
        } else if (a == "--offset") {
            ok = ParseVec3(need("--offset"), o.offset);
        } else if (a == "--softiron") {
            ok = ParseDouble(need("--softiron"), &o.softiron) && o.softiron >= 1.0 && o.softiron <= 4.0;
        } else if (a == "--noise") {
            ok = ParseDouble(need("--noise"), &o.noise) && o.noise >= 0;
        } else if (a == "--seed") {
            double s;
            ok = ParseDouble(need("--seed"), &s) && s >= 0 && s == floor(s);
            o.seed = (uint64_t)s;
        } else if (a == "--seconds") {
            ok = ParseDouble(need("--seconds"), &o.seconds) && o.seconds > 0 && o.seconds <= 3600;
        } else if (a == "--hold") {
            ok = ParseDouble(need("--hold"), &o.hold_s) && o.hold_s >= 0 && o.hold_s <= 600;
        } else if (a == "--rate") {
            ok = ParseDouble(need("--rate"), &o.rate_hz) && o.rate_hz >= 8 && o.rate_hz <= 100;
        } else if (a == "--field") {
            ok = ParseDouble(need("--field"), &o.earth_ut) && o.earth_ut > 5 && o.earth_ut < 200;
        } else if (a == "--inclination") {
            ok = ParseDouble(need("--inclination"), &o.inclination) && fabs(o.inclination) <= 90;
        } else if (a == "--layout") {
            double l;
            ok = ParseDouble(need("--layout"), &l) && l >= 1 && l <= 8 && l == floor(l);
            o.layout = (int)l;
        } else if (a == "--no-doep") {
            o.no_doep = true;
        } else if (a == "--precise") {
            o.precise = true;
        } else if (a == "--step-offset") {
            ok = ParseVec3(need("--step-offset"), o.step_offset);
            o.step = true;
        } else if (a == "--step-at") {
            ok = ParseDouble(need("--step-at"), &o.step_s) && o.step_s >= 0;
        } else if (a == "--check-fits") {
            o.check_fits = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "magcal-eval: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "magcal-eval: bad value for %s\n", a.c_str());
            return 2;
        }
    }

    simfield::FieldParams fp;
    fp.earth_ut = o.earth_ut;
    fp.inclination_deg = o.inclination;
    for (int i = 0; i < 3; i++)
        fp.hard_iron_ut[i] = o.offset[i] * o.earth_ut;
    SoftIron(o.softiron, fp.soft_iron);
    fp.noise_counts = o.noise;
    fp.seed = o.seed;
    fp.layout = o.layout;
    if (!simfield::ParseMotion(MotionText(o.motion), &fp.motion)) {
        fprintf(stderr, "magcal-eval: unknown motion %s\n", o.motion.c_str());
        return 2;
    }
    simfield::FieldModel model(fp);
    double sinv[9];
    Invert3(fp.soft_iron, sinv);
    simfield::FieldParams fp_step = fp;
    for (int i = 0; i < 3; i++)
        fp_step.hard_iron_ut[i] = (o.step ? o.step_offset[i] : o.offset[i]) * o.earth_ut;
    simfield::FieldModel stepped(fp_step);
    if (o.step_s < 0)
        o.step_s = o.seconds / 2;

    /* The magnetometer rate table: interval and measurements per estimator run. */
    static const struct { double hz; int period; } rates[] = {
        {100, 10}, {60, 6}, {50, 5}, {40, 4}, {32, 3}, {15, 1}, {8, 1}};
    int period = 1;
    double hz = 8;
    for (const auto& r : rates)
        if (o.rate_hz >= r.hz - 1e-9) {
            period = r.period;
            hz = r.hz;
            break;
        }
    double dt_ms = 1000.0 / hz;
    long motion_n = lround(o.seconds * hz);
    long hold_n = lround(o.hold_s * hz);
    long total = motion_n + 8 * hold_n;
    const long step_k = o.step ? lround(o.step_s * hz) : -1;
    std::vector<simfield::FieldModel> holds;
    for (const auto& h : kHolds) {
        simfield::FieldParams hp = o.step ? fp_step : fp;
        hp.motion = simfield::Motion();
        hp.motion.kind = simfield::Motion::FIXED;
        hp.motion.heading = h[0];
        hp.motion.pitch = h[1];
        hp.motion.roll = h[2];
        holds.emplace_back(hp);
    }

    auto daemon = std::make_unique<magd::DaemonPrms>();
    auto reference = std::make_unique<magd::DaemonPrms>();
    auto uncal = std::make_unique<magd::DaemonPrms>();
    auto doe = std::make_unique<magd::DoepState>();
    magd::InitPrms(daemon.get());
    magd::InitPrms(reference.get());
    magd::InitPrms(uncal.get());
    magd::ResetFormParameters(daemon.get());
    daemon->layout = o.layout;
    daemon->doe = doe.get();
    for (int i = 0; i < 3; i++)
        daemon->asa[i] = fp.asa[i];

    LogCapture cap;
    bool captured = cap.Start();
    if (!captured)
        fprintf(stderr, "magcal-eval: no temporary root (%s); the daemon's trace stays on stderr\n",
                strerror(errno));
    magd::LoadFormState(daemon.get());
    if (o.no_doep)
        daemon->doe = nullptr; /* the processing then compensates with the identity */
    auto precise = std::make_unique<magd::PreciseState>();
    if (o.precise) {
        magd::PRECISE_Init(precise.get());
        daemon->precise = precise.get();
    }
    double fit_dev_max = 0, fit_dev_sum = 0, refused_dev_max = 0;
    double exact_true_sum = 0, exact_true_max = 0, fixed_true_sum = 0, fixed_true_max = 0;
    long fit_checks = 0;

    long hdst_at[4] = {-1, -1, -1, -1};
    long doe3_at = -1;
    int hdst_start = daemon->hdst;
    int hdst_peak = hdst_start;
    long failures = 0;

    /* History for the reference and the uncalibrated pipelines: the same
     * sensitivity-adjusted samples and the same 8-entry mean as the daemon. */
    int32_t hist[8][3] = {}; /* zero until the first sample that did not overflow */
    int hist_n = 0;

    /* The batch floor: every sensitivity-adjusted sample of the motion, for
     * one double-precision ellipsoid fit after it. */
    std::vector<std::array<double, 3>> batch_samples;

    struct Rec {
        int16_t avg[3], acc[3]; /* what the batch pipeline replays */
        double yaw, pitch, roll, ref_yaw, uncal_yaw, batch_yaw, true_h, true_p, true_r, formula_h;
        double chip_h; /* azimuth of the chip's own y axis (the device's at layout 1) */
        bool tilt_ok;
        int phase; /* 0 motion, 1 settling in a hold, 2 measured in a hold */
    };
    std::unique_ptr<Rec[]> recs(new Rec[total]);

    for (long k = 0; k < total; k++) {
        int64_t t = (int64_t)llround(k * dt_ms);
        bool in_hold = k >= motion_n;
        const bool after_step = step_k >= 0 && k >= step_k;
        const simfield::FieldModel& src = in_hold ? holds[(k - motion_n) / hold_n] : (after_step ? stepped : model);
        const simfield::FieldParams& truth = after_step || (in_hold && o.step) ? fp_step : fp;
        simfield::Sample s = src.at(t);
        int16_t raw[9] = {1, 0, 0, 0, 0, 0, 0, 0, (int16_t)(s.overflow ? 0x08 : 0)};
        for (int i = 0; i < 3; i++) {
            raw[1 + 2 * i] = (int16_t)((uint16_t)s.raw[i] & 0xFF);
            raw[2 + 2 * i] = (int16_t)(((uint16_t)s.raw[i] >> 8) & 0xFF);
        }
        int16_t before[3], before_acc[3];
        memcpy(before, daemon->hsuc.stage2[0], sizeof(before));
        memcpy(before_acc, daemon->hsuc.accepted[0], sizeof(before_acc));
        int grade = daemon->hsuc.grade, count = daemon->hsuc.accepted_count;
        int16_t r = magd::GetMagneticVector(raw, daemon.get(), 0, (int16_t)period);
        if (o.check_fits && memcmp(before, daemon->hsuc.stage2[0], sizeof(before)) != 0 &&
            daemon->hsuc.stage2[0][0] != magd::HEMPTY && daemon->hsuc.stage2_radius > 0) {
            /* A usable fit (radius above 0); its record from the state before it. */
            int n = (count == 0 && grade == 0) ? magd::hsuc_initial_prm.N
                                               : magd::hsuc_grade_table[daemon->hsuc.regime][grade].N;
            double exact[3];
            double dev = FitDeviation(daemon->hsuc.fit_buf, n, daemon->hsuc.stage2[0], exact);
            bool accepted = memcmp(before_acc, daemon->hsuc.accepted[0], sizeof(before_acc)) != 0;
            if (dev >= 0 && accepted) {
                fit_dev_max = fmax(fit_dev_max, dev);
                fit_dev_sum += dev;
                fit_checks++;
                /* The true centre as HSUC sees it: the hard iron against the
                 * base, through the current DOEP compensation. */
                double t[3], tc[3];
                for (int a = 0; a < 3; a++)
                    t[a] = fp.hard_iron_ut[a] / simfield::UT_PER_COUNT * 10.0 - daemon->hbase[a];
                magd::DoepModel dm;
                if (daemon->doe) {
                    magd::DOEP_GetModel(daemon->doe, &dm);
                } else {
                    memset(&dm, 0, sizeof(dm));
                    dm.M[0][0] = dm.M[1][1] = dm.M[2][2] = 1;
                }
                for (int a = 0; a < 3; a++) {
                    tc[a] = 833.0 * dm.c[a];
                    for (int b = 0; b < 3; b++)
                        tc[a] += dm.M[a][b] * (t[b] - 833.0 * dm.c[b]);
                }
                double de = 0, df = 0;
                for (int a = 0; a < 3; a++) {
                    de += (exact[a] - tc[a]) * (exact[a] - tc[a]);
                    df += (daemon->hsuc.stage2[0][a] - tc[a]) * (daemon->hsuc.stage2[0][a] - tc[a]);
                }
                exact_true_sum += sqrt(de);
                exact_true_max = fmax(exact_true_max, sqrt(de));
                fixed_true_sum += sqrt(df);
                fixed_true_max = fmax(fixed_true_max, sqrt(df));
            } else if (dev >= 0) {
                refused_dev_max = fmax(refused_dev_max, dev);
            }
        }
        if (r > 1)
            failures++;
        for (int i = 0; i < 3; i++)
            daemon->acc[i] = s.acc[i];
        magd::CalcDirection(daemon.get());

        if (k < motion_n && daemon->hdst > hdst_peak)
            hdst_peak = daemon->hdst; /* during the motion only */
        for (int h = 1; h <= 3; h++)
            if (hdst_at[h] < 0 && daemon->hdst >= h)
                hdst_at[h] = k + 1;
        if (doe3_at < 0 && daemon->doe_level >= 3)
            doe3_at = k + 1;

        if (!s.overflow) {
            memmove(hist[1], hist[0], sizeof(hist[0]) * 7);
            for (int i = 0; i < 3; i++)
                hist[0][i] = magd::AdjustSensitivity(s.raw[i], (int16_t)fp.asa[i]);
            if (hist_n < 8)
                hist_n++;
            if (!in_hold)
                batch_samples.push_back({(double)hist[0][0], (double)hist[0][1], (double)hist[0][2]});
        }
        int32_t avg[3] = {0, 0, 0};
        for (int i = 0; i < 3; i++) {
            for (int e = 0; e < 8; e++)
                avg[i] += hist[e < hist_n ? e : (hist_n > 0 ? hist_n - 1 : 0)][i];
            avg[i] >>= 3;
        }
        /* Reference: the model's true distortion removed from the same mean. */
        double h_units[3], d[3];
        for (int i = 0; i < 3; i++)
            h_units[i] = truth.hard_iron_ut[i] / simfield::UT_PER_COUNT * 10.0;
        for (int i = 0; i < 3; i++)
            d[i] = avg[i] - h_units[i];
        int32_t ref_chip[3];
        for (int i = 0; i < 3; i++) {
            ref_chip[i] = lround(sinv[3 * i] * d[0] + sinv[3 * i + 1] * d[1] + sinv[3 * i + 2] * d[2]);
            reference->acc[i] = uncal->acc[i] = s.acc[i];
        }
        ToDirectionInput(o.layout, ref_chip, reference->hvec);
        ToDirectionInput(o.layout, avg, uncal->hvec);
        magd::CalcDirection(reference.get());
        magd::CalcDirection(uncal.get());

        Rec& rc = recs[k];
        for (int i = 0; i < 3; i++) {
            rc.avg[i] = Clamp16(avg[i]);
            rc.acc[i] = s.acc[i];
        }
        rc.yaw = daemon->m_theta / 64.0;
        rc.pitch = daemon->pitch / 64.0;
        rc.roll = daemon->roll / 64.0;
        rc.ref_yaw = reference->m_theta / 64.0;
        rc.uncal_yaw = uncal->m_theta / 64.0;
        rc.true_h = s.heading;
        rc.true_p = s.pitch;
        rc.true_r = s.roll;
        rc.tilt_ok = (daemon->dir_status & 2) != 0;
        double att[9];
        src.attitude(t, att);
        rc.phase = !in_hold ? 0 : ((k - motion_n) % hold_n >= hold_n / 2 ? 2 : 1);
        rc.formula_h = FormulaYaw(att, fp.inclination_deg);
        {
            /* The chip's y axis in device axes is column 1 of L (device = L chip). */
            double ly[3];
            for (int j = 0; j < 3; j++) {
                double e[3] = {0, 0, 0}, row[3];
                e[j] = 1;
                simfield::FieldModel::DeviceToChip(o.layout, e, row);
                ly[j] = row[1];
            }
            double wx = att[0] * ly[0] + att[1] * ly[1] + att[2] * ly[2];
            double wy = att[3] * ly[0] + att[4] * ly[1] + att[5] * ly[2];
            double h = atan2(wx, wy) * 180 / kPi;
            rc.chip_h = h < 0 ? h + 360 : h;
        }
    }
    if (captured)
        cap.Stop();
    long log_errors = g_log_errors;

    /* Batch floor: the same direction maths on the same 8-sample means,
     * compensated with one double-precision ellipsoid fit of every motion
     * sample; what an estimator that may keep all samples could reach. */
    double bM[9], bc[3];
    bool batch_ok = BatchEllipsoidFit(batch_samples, bM, bc);
    {
        auto batch = std::make_unique<magd::DaemonPrms>();
        magd::InitPrms(batch.get());
        for (long k = 0; k < total; k++) {
            Rec& rc = recs[k];
            double d[3];
            for (int i = 0; i < 3; i++)
                d[i] = rc.avg[i] - bc[i];
            int32_t chip[3];
            for (int i = 0; i < 3; i++) {
                chip[i] = batch_ok ? lround(bM[3 * i] * d[0] + bM[3 * i + 1] * d[1] + bM[3 * i + 2] * d[2])
                                   : rc.avg[i];
                batch->acc[i] = rc.acc[i];
            }
            ToDirectionInput(o.layout, chip, batch->hvec);
            magd::CalcDirection(batch.get());
            rc.batch_yaw = batch->m_theta / 64.0;
        }
    }

    /* In motion: errors after convergence (hdst 3), without it over the
     * second half of the motion. In the holds: the settled halves. */
    bool converged = hdst_at[3] >= 0 && hdst_at[3] < motion_n;
    long from = converged ? hdst_at[3] : motion_n / 2;
    struct Set {
        ErrStats yaw, ref, unc, pitch, roll, yaw_f, ref_f, batch, chip;
    } mov, hold;
    for (long k = 0; k < total; k++) {
        const Rec& rc = recs[k];
        Set* set = rc.phase == 0 ? (k >= from ? &mov : nullptr) : (rc.phase == 2 ? &hold : nullptr);
        if (!set)
            continue;
        set->yaw.Add(AngleDiff(rc.yaw, rc.true_h));
        set->ref.Add(AngleDiff(rc.ref_yaw, rc.true_h));
        set->unc.Add(AngleDiff(rc.uncal_yaw, rc.true_h));
        set->batch.Add(AngleDiff(rc.batch_yaw, rc.true_h));
        set->chip.Add(AngleDiff(rc.yaw, rc.chip_h));
        if (!isnan(rc.formula_h)) {
            set->yaw_f.Add(AngleDiff(rc.yaw, rc.formula_h));
            set->ref_f.Add(AngleDiff(rc.ref_yaw, rc.formula_h));
        }
        if (rc.tilt_ok) {
            set->pitch.Add(AngleDiff(rc.pitch, rc.true_p));
            set->roll.Add(AngleDiff(rc.roll, rc.true_r));
        }
    }
    const Set& fin = hold_n > 0 ? hold : mov;
    /* After a step: the measurements until the heading stays within 2 deg of
     * the reference's (the same direction pipeline on the true distortion, so
     * the yaw filter's lag in motion cancels): from then on the RMS
     * difference over every window of one second is at most 2 deg (single
     * records near a vertical heading are ill-conditioned in both). */
    long step_recovery = -1;
    const long win = (long)hz;
    if (step_k >= 0 && step_k + win <= motion_n) {
        long last_bad = step_k - 1;
        for (long k = step_k; k + win <= motion_n; k++) {
            double sum = 0;
            for (long j = k; j < k + win; j++) {
                double d = AngleDiff(recs[j].yaw, recs[j].ref_yaw);
                sum += d * d;
            }
            if (sqrt(sum / win) > 2.0)
                last_bad = k;
        }
        if (last_bad + win < motion_n)
            step_recovery = last_bad + 1 - step_k;
    }

    auto secs = [&](long n) { return n < 0 ? -1.0 : (double)n / hz; };
    if (!o.quiet) {
        printf("motion %s, offset %.2f,%.2f,%.2f x earth field (%.0f uT), soft iron %.2f, noise %.2f counts, seed %llu\n",
               o.motion.c_str(), o.offset[0], o.offset[1], o.offset[2], o.earth_ut, o.softiron,
               o.noise, (unsigned long long)o.seed);
        printf("%ld measurements at %.0f Hz: %.1f s of motion, then %ld still; estimators every %d\n", total, hz, motion_n / hz, total - motion_n, period);
        for (int h = 1; h <= 3; h++)
            printf("hdst %d at measurement %ld (%.2f s)\n", h, hdst_at[h], secs(hdst_at[h]));
        printf("doe_level 3 at measurement %ld (%.2f s)\n", doe3_at, secs(doe3_at));
        printf("hdst start %d, highest during the motion %d, final %d; doe_level final %d\n", hdst_start, hdst_peak,
               daemon->hdst, daemon->doe_level);
        auto show = [](const char* title, const Set& st) {
            printf("%s\n", title);
            printf("  heading  rms %.3f max %.3f deg\n", st.yaw.Rms(), st.yaw.max);
            printf("  pitch    rms %.3f max %.3f deg\n", st.pitch.Rms(), st.pitch.max);
            printf("  roll     rms %.3f max %.3f deg\n", st.roll.Rms(), st.roll.max);
            printf("  reference (true distortion) heading rms %.3f max %.3f deg\n", st.ref.Rms(), st.ref.max);
            printf("  uncalibrated heading rms %.3f max %.3f deg\n", st.unc.Rms(), st.unc.max);
            printf("  batch (one double-precision ellipsoid fit of every motion sample) heading rms %.3f max %.3f deg\n",
                   st.batch.Rms(), st.batch.max);
            printf("  against the azimuth of the chip's own y axis: heading rms %.3f max %.3f deg\n",
                   st.chip.Rms(), st.chip.max);
            printf("  against the decomposition's own yaw of the true attitude: heading rms %.3f, reference rms %.3f deg\n",
                   st.yaw_f.Rms(), st.ref_f.Rms());
        };
        char title[160];
        snprintf(title, sizeof(title), "in motion, measurements %ld..%ld (%s):", from + 1, motion_n,
                 converged ? "after hdst 3" : "no hdst 3: second half");
        show(title, mov);
        if (hold_n > 0) {
            snprintf(title, sizeof(title), "still, after the motion (8 holds of %.1f s, settled halves):", o.hold_s);
            show(title, hold);
        }
        if (o.check_fits)
            printf("HSUC accepted centres against a double-precision fit of the same samples: "
                   "%ld fits, mean distance %.2f, largest %.2f (units, 833 = field); largest for a "
                   "refused usable fit %.2f\n",
                   fit_checks, fit_checks ? fit_dev_sum / fit_checks : 0.0, fit_dev_max, refused_dev_max);
        if (o.check_fits && fit_checks)
            printf("distance from the true centre: fixed-point centres mean %.2f, largest %.2f; "
                   "double-precision fits of the same samples mean %.2f, largest %.2f\n",
                   fixed_true_sum / fit_checks, fixed_true_max, exact_true_sum / fit_checks, exact_true_max);
        if (o.precise)
            printf("precise: %lld fits accepted, accuracy %d; the fit: %d cells of %.0f samples, coverage %.3f, "
                   "rms %.4f, field %.1f, centre %.1f,%.1f,%.1f\n",
                   (long long)precise->fits_accepted, precise->accuracy, precise->fit.samples, precise->fit.weight,
                   precise->fit.coverage, precise->fit.rms, precise->fit.field, precise->fit.o[0], precise->fit.o[1],
                   precise->fit.o[2]);
        if (log_errors)
            printf("first error message: %s\n", g_first_error);
        printf("offset ho %d,%d,%d (true %.0f,%.0f,%.0f); processing results above 1: %ld; error messages: %ld\n",
               daemon->ho[0] + daemon->hbase[0], daemon->ho[1] + daemon->hbase[1],
               daemon->ho[2] + daemon->hbase[2], fp.hard_iron_ut[0] / 0.06,
               fp.hard_iron_ut[1] / 0.06, fp.hard_iron_ut[2] / 0.06, failures, log_errors);
    }
    /* One line of every figure for tables, then the closing line. */
    printf("figures hdst1_at=%ld hdst2_at=%ld hdst3_at=%ld doe3_at=%ld hdst_start=%d hdst_motion_peak=%d "
           "pitch_rms_deg=%.3f roll_rms_deg=%.3f motion_heading_rms_deg=%.3f "
           "motion_reference_rms_deg=%.3f rate_hz=%.0f layout=%d chip_heading_rms_deg=%.3f\n",
           hdst_at[1], hdst_at[2], hdst_at[3], doe3_at, hdst_start, hdst_peak, fin.pitch.Rms(),
           fin.roll.Rms(), mov.yaw.Rms(), mov.ref.Rms(), hz, o.layout, fin.chip.Rms());
    if (o.step)
        printf("step_recovery=%ld step_at=%ld\n", step_recovery, step_k);
    printf("heading_rms_deg=%.3f heading_max_deg=%.3f reference_rms_deg=%.3f uncalibrated_rms_deg=%.3f hdst3_at=%ld doe3_at=%ld batch_rms_deg=%.3f\n",
           fin.yaw.Rms(), fin.yaw.max, fin.ref.Rms(), fin.unc.Rms(), hdst_at[3], doe3_at, fin.batch.Rms());
    return 0;
}
