/* The precise calibration (magd -p): the estimator on synthetic samples, its
 * results through the measurement pipeline and the parameter file, and the
 * default pipeline's output unchanged, record for record. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "magd/calib/direction.h"
#include "magd/calib/doep.h"
#include "magd/measure.h"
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

/* Runs the measurement pipeline on a figure-eight of the field model (hard
 * and soft iron, noise) and hashes every record's outputs. */
uint64_t DefaultPipelineHash(long n) {
    simfield::FieldParams fp;
    fp.hard_iron_ut[0] = 150;
    fp.hard_iron_ut[1] = -50;
    fp.hard_iron_ut[2] = 100;
    const double si[9] = {1.2, 0.05, 0, 0.05, 0.95, 0.02, 0, 0.02, 1.0};
    memcpy(fp.soft_iron, si, sizeof si);
    fp.noise_counts = 1;
    fp.seed = 7;
    fp.layout = 1;
    EXPECT_TRUE(simfield::ParseMotion("figure8", &fp.motion));
    simfield::FieldModel model(fp);
    auto prms = std::make_unique<magd::DaemonPrms>();
    auto doe = std::make_unique<magd::DoepState>();
    magd::InitPrms(prms.get());
    magd::ResetFormParameters(prms.get());
    prms->layout = 1;
    prms->doe = doe.get();
    for (int i = 0; i < 3; i++) prms->asa[i] = fp.asa[i];
    magd::LoadFormState(prms.get());
    Hash hash;
    for (long k = 0; k < n; k++) {
        simfield::Sample s = model.at(k * 20);
        int16_t raw[9] = {1, 0, 0, 0, 0, 0, 0, 0, (int16_t)(s.overflow ? 0x08 : 0)};
        for (int i = 0; i < 3; i++) {
            raw[1 + 2 * i] = (int16_t)((uint16_t)s.raw[i] & 0xFF);
            raw[2 + 2 * i] = (int16_t)(((uint16_t)s.raw[i] >> 8) & 0xFF);
        }
        int16_t r = magd::GetMagneticVector(raw, prms.get(), 0, 5);
        for (int i = 0; i < 3; i++) prms->acc[i] = s.acc[i];
        magd::CalcDirection(prms.get());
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

}  // namespace
