/* The precise calibration (magd -p): the estimator on synthetic samples, its
 * results through the measurement pipeline and the parameter file, and the
 * default pipeline's output unchanged, record for record. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <array>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "magd/calib/direction.h"
#include "magd/calib/doep.h"
#include "magd/calib/precise.h"
#include "magd/loop.h"
#include "magd/measure.h"
#include "magd/params.h"
#include "magd/prms.h"
#include "sim/field/field_model.h"

namespace {

/* FNV-1a over the bytes of the fields that make up a YPR record. */
struct Hash {
    uint64_t h = 1469598103934665603ULL;
    void add(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ULL;
    }
};

/* The daemon's trace goes to standard error without a logger: kept out of
 * the test's output while a pipeline runs. */
struct QuietStderr {
    int saved = dup(2);
    QuietStderr() {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved, 2);
        close(saved);
    }
};

/* A pipeline on the field model: figure-eight (or the given motion), hard
 * and soft iron, noise; precise: magd -p. */
struct Pipeline {
    simfield::FieldParams fp;
    std::unique_ptr<simfield::FieldModel> model;
    std::unique_ptr<magd::DaemonPrms> prms = std::make_unique<magd::DaemonPrms>();
    std::unique_ptr<magd::DoepState> doe = std::make_unique<magd::DoepState>();
    std::unique_ptr<magd::PreciseState> precise = std::make_unique<magd::PreciseState>();
    long k = 0;

    explicit Pipeline(bool use_precise, const char* motion = "figure8") {
        fp.hard_iron_ut[0] = 150;
        fp.hard_iron_ut[1] = -50;
        fp.hard_iron_ut[2] = 100;
        const double si[9] = {1.2, 0.05, 0, 0.05, 0.95, 0.02, 0, 0.02, 1.0};
        memcpy(fp.soft_iron, si, sizeof si);
        fp.noise_counts = 1;
        fp.seed = 7;
        fp.layout = 1;
        EXPECT_TRUE(simfield::ParseMotion(motion, &fp.motion));
        model = std::make_unique<simfield::FieldModel>(fp);
        magd::InitPrms(prms.get());
        magd::ResetFormParameters(prms.get());
        prms->layout = 1;
        prms->doe = doe.get();
        for (int i = 0; i < 3; i++) prms->asa[i] = fp.asa[i];
        magd::LoadFormState(prms.get());
        if (use_precise) {
            magd::PRECISE_Init(precise.get());
            prms->precise = precise.get();
        }
    }
    /* One measurement at 50 Hz; the processing's result. */
    int16_t step() {
        simfield::Sample s = model->at(k++ * 20);
        int16_t raw[9] = {1, 0, 0, 0, 0, 0, 0, 0, (int16_t)(s.overflow ? 0x08 : 0)};
        for (int i = 0; i < 3; i++) {
            raw[1 + 2 * i] = (int16_t)((uint16_t)s.raw[i] & 0xFF);
            raw[2 + 2 * i] = (int16_t)(((uint16_t)s.raw[i] >> 8) & 0xFF);
        }
        int16_t r = magd::GetMagneticVector(raw, prms.get(), 0, 5);
        for (int i = 0; i < 3; i++) prms->acc[i] = s.acc[i];
        magd::CalcDirection(prms.get());
        return r;
    }
};

/* Hashes every record's outputs of the default pipeline. */
uint64_t DefaultPipelineHash(long n) {
    QuietStderr quiet;
    Pipeline p(false);
    Hash hash;
    for (long k = 0; k < n; k++) {
        int16_t r = p.step();
        const magd::DaemonPrms* prms = p.prms.get();
        hash.add(&r, sizeof r);
        hash.add(prms->hcal, sizeof prms->hcal);
        hash.add(prms->huncal, sizeof prms->huncal);
        hash.add(prms->hoffset, sizeof prms->hoffset);
        hash.add(&prms->hdst, sizeof prms->hdst);
        hash.add(&prms->doe_level, sizeof prms->doe_level);
        hash.add(&prms->m_theta, sizeof prms->m_theta);
        hash.add(&prms->pitch, sizeof prms->pitch);
        hash.add(&prms->roll, sizeof prms->roll);
        hash.add(prms->quat, sizeof prms->quat);
        hash.add(prms->rotm, sizeof prms->rotm);
    }
    return hash.h;
}

/* Without -p nothing changes, bit for bit: this hash was taken from the
 * pipeline as it was before the precise calibration existed. */
TEST(MagdDefaultPipeline, RecordsUnchanged) {
    EXPECT_EQ(DefaultPipelineHash(6000), 0xf28df4c1d46e16daULL);
}

/* Points centre + S d for directions d of a cap (d_z >= zmin; -1: all), and
 * noise. */
std::vector<std::array<double, 3>> Ellipsoid(const double c[3], const double S[9], int n, double zmin, double noise,
                                             unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> gauss(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::array<double, 3>> out;
    while ((int)out.size() < n) {
        double z = 2 * u(g) - 1, a = 6.283185307179586 * u(g), r = sqrt(1 - z * z);
        double d[3] = {r * cos(a), r * sin(a), z};
        if (d[2] < zmin) continue;
        std::array<double, 3> p;
        for (int i = 0; i < 3; i++)
            p[i] = c[i] + S[3 * i] * d[0] + S[3 * i + 1] * d[1] + S[3 * i + 2] * d[2] + noise * gauss(g);
        out.push_back(p);
    }
    return out;
}

bool Fit(const std::vector<std::array<double, 3>>& pts, magd::PreciseFit* f) {
    return magd::PRECISE_FitSamples(reinterpret_cast<const double(*)[3]>(pts.data()), nullptr, (int)pts.size(), f);
}

const double kCentre[3] = {2500, -833, 1667};
/* Soft iron: |W (p - o)| = 1 for W = S^-1; S symmetric, axis ratio ~1.3. */
const double kShape[9] = {900, 60, -30, 60, 760, 40, -30, 40, 820};

TEST(PreciseFit, RecoversAnExactEllipsoid) {
    magd::PreciseFit f;
    ASSERT_TRUE(Fit(Ellipsoid(kCentre, kShape, 60, -1, 0, 1), &f));
    for (int a = 0; a < 3; a++) EXPECT_NEAR(f.o[a], kCentre[a], 1e-6) << a;
    /* W S = I. */
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double v = 0;
            for (int k = 0; k < 3; k++) v += f.W[i][k] * kShape[3 * k + j];
            EXPECT_NEAR(v, i == j, 1e-9) << i << j;
        }
    EXPECT_LT(f.rms, 1e-9);
    EXPECT_TRUE(magd::PRECISE_Acceptable(f));
    EXPECT_EQ(magd::PRECISE_AccuracyOf(f), 3);
}

/* What the gates refuse. */
TEST(PreciseFit, GatesRefuseWhatCannotBeTrusted) {
    const double sphere[9] = {833, 0, 0, 0, 833, 0, 0, 0, 833};
    magd::PreciseFit f;
    /* A turn about the vertical: every direction at the same height (a
     * circle), with noise; nothing to fix the vertical axis. */
    std::vector<std::array<double, 3>> circle;
    std::mt19937 g(3);
    std::normal_distribution<double> gauss(0, 3);
    for (int i = 0; i < 60; i++) {
        double a = i * 0.1047;
        circle.push_back({kCentre[0] + 416 * cos(a) + gauss(g), kCentre[1] + 416 * sin(a) + gauss(g),
                          kCentre[2] - 721 + gauss(g)});
    }
    EXPECT_FALSE(Fit(circle, &f) && magd::PRECISE_Acceptable(f)) << "coverage " << f.coverage;
    /* A small cap: the shape is not determined well enough. */
    EXPECT_FALSE(Fit(Ellipsoid(kCentre, sphere, 60, 0.97, 2, 5), &f) && magd::PRECISE_Acceptable(f))
        << "coverage " << f.coverage;
    /* Too few samples. */
    ASSERT_TRUE(Fit(Ellipsoid(kCentre, sphere, 12, -1, 0, 6), &f));
    EXPECT_FALSE(magd::PRECISE_Acceptable(f));
    /* A field far too strong, and far too flat an ellipsoid. */
    const double strong[9] = {3000, 0, 0, 0, 3000, 0, 0, 0, 3000};
    ASSERT_TRUE(Fit(Ellipsoid(kCentre, strong, 60, -1, 0, 7), &f));
    EXPECT_FALSE(magd::PRECISE_Acceptable(f));
    const double flat[9] = {900, 0, 0, 0, 900, 0, 0, 0, 300};
    ASSERT_TRUE(Fit(Ellipsoid(kCentre, flat, 60, -1, 0, 8), &f));
    EXPECT_FALSE(magd::PRECISE_Acceptable(f));
    /* Points on a hyperboloid are no ellipsoid at all. */
    std::vector<std::array<double, 3>> hyper;
    for (int i = 0; i < 60; i++) {
        double t = -1 + 2.0 * i / 59, a = i * 2.4;
        double r = 600 * sqrt(1 + t * t);
        hyper.push_back({r * cos(a), r * sin(a), 600 * t});
    }
    EXPECT_FALSE(Fit(hyper, &f) && magd::PRECISE_Acceptable(f));
}

/* Fed one sample at a time: a fit once the samples cover the sphere, and a
 * new one after the distortion changed. */
TEST(PreciseState, CoverageThenAStepChangeIsFollowed) {
    magd::PreciseState st;
    magd::PRECISE_Init(&st);
    auto before = Ellipsoid(kCentre, kShape, 3000, -1, 8, 11);
    long first = -1;
    for (long i = 0; i < (long)before.size(); i++) {
        magd::PRECISE_Update(&st, before[i].data());
        if (first < 0 && st.accuracy == 3) first = i;
    }
    ASSERT_GE(first, 0);
    EXPECT_LT(first, 1500);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(st.fit.o[a], kCentre[a], 5) << a;

    const double moved[3] = {kCentre[0] - 833, kCentre[1] + 833, kCentre[2]};
    auto after = Ellipsoid(moved, kShape, 3000, -1, 8, 12);
    long dropped = -1, back = -1;
    for (long i = 0; i < (long)after.size() && back < 0; i++) {
        magd::PRECISE_Update(&st, after[i].data());
        if (dropped < 0 && st.accuracy == 0) dropped = i;
        if (dropped >= 0 && st.accuracy == 3) back = i;
    }
    EXPECT_GE(dropped, 0);
    EXPECT_LT(dropped, 50) << "the change is seen within a few samples";
    ASSERT_GE(back, 0) << "a new fit follows the new distortion";
    EXPECT_LT(back, 1500);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(st.fit.o[a], moved[a], 5) << a;
}

/* magd -p's level 1 (the device is being turned, no fit yet): the record
 * claims no heading accuracy, and when the estimator drops back to 0 (a
 * field jump clears its samples) the accuracy in effect drops with it. */
TEST(PrecisePipeline, LevelOneWithoutAFitClaimsNoHeadingAndFallsBackToZero) {
    QuietStderr quiet;
    Pipeline p(true, "tilt");
    int i = 0;
    for (; i < 20000 && !(p.precise->accuracy == 1 && !p.precise->have_fit); i++) p.step();
    ASSERT_EQ(p.precise->accuracy, 1) << "after " << i;
    ASSERT_FALSE(p.precise->have_fit);
    EXPECT_EQ(p.prms->hdst, 1);
    int32_t rec[magd::VZ_YPR_WORDS];
    magd::BuildYPR(p.prms.get(), 0, rec);
    EXPECT_EQ(rec[8], 1);
    EXPECT_EQ(rec[16], 11520) << "a heading accuracy claimed without a fit";

    magd::PRECISE_Reset(p.precise.get());
    for (int j = 0; j < 10; j++) p.step();
    ASSERT_FALSE(p.precise->have_fit);
    EXPECT_EQ(p.precise->accuracy, 0);
    EXPECT_EQ(p.prms->hdst, 0);
    magd::BuildYPR(p.prms.get(), 0, rec);
    EXPECT_EQ(rec[8], 0);
}

/* magd -p through the pipeline: accuracy 3 on a figure-eight, never on a
 * turn about the vertical, and its parameter file read back by the default
 * mode as a valid calibration. */
TEST(PrecisePipeline, FigureEightConvergesTurnZNever) {
    QuietStderr quiet;
    Pipeline turn(true, "turn");
    for (int i = 0; i < 6000; i++) turn.step();
    EXPECT_LT(turn.prms->hdst, 3);

    Pipeline p(true);
    int i = 0;
    for (; i < 6000 && p.prms->hdst < 3; i++) p.step();
    ASSERT_EQ(p.prms->hdst, 3) << "after " << i;
    for (int j = 0; j < 500; j++) p.step();

    char dir[] = "/tmp/magd-precise-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string file = std::string(dir) + "/magd_set.txt";
    ASSERT_EQ(magd::SaveParametersFile(file.c_str(), p.prms.get()), 1);

    Pipeline def(false);
    ASSERT_EQ(magd::LoadParametersFile(file.c_str(), def.prms.get()), 1);
    magd::LoadFormState(def.prms.get());
    EXPECT_EQ(def.prms->hdst, 3);
    EXPECT_EQ(def.prms->doe_level, 3) << "the stored matrix loads as a level-3 ellipsoid";
    for (int a = 0; a < 3; a++) EXPECT_EQ(def.prms->ho[a], p.prms->ho[a]);
    /* The same samples give the same calibrated field in both. */
    int16_t sample[3] = {100, -200, 300}, out_p[3], out_d[3];
    magd::DOEP_Compensate(p.prms->doe, sample, out_p);
    magd::DOEP_Compensate(def.prms->doe, sample, out_d);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(out_p[a], out_d[a], 1) << a;
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
