/* measure.h -- processing of one magnetometer measurement: sensitivity
 * adjustment, factory compensation (PDC), history with a movable 32-bit
 * base, averaging, field-jump detection (HFLUCV), the estimators, offset
 * subtraction and the mounting-layout conversion. 16/32-bit fixed point.
 */
#pragma once

#include <stdint.h>

#include "magd/prms.h"

namespace magd {

/* GetMagneticVector results. */
enum : int16_t {
    MV_OK = 0,
    MV_FORM_CHANGED = 1,
    MV_ST2_BIT2 = 2,
    MV_ST2_BIT3 = 4,
    MV_REBASED = 16,
    MV_REBASED_CLAMPED = 24,
    MV_FIELD_JUMP = 32,
    MV_OFFSET_RANGE = 64,
    MV_HARD_ERROR = 128,
};

constexpr int32_t HWINDOW = 29999;  /* history window around hbase */

/* Sensitivity adjustment of one axis: (h x 10 x ((asa & 63) + 128) x 2) >> 8. */
int32_t AdjustSensitivity(int16_t h, int16_t asa);
/* Q14 matrix product with the coarse/fine split that keeps 32-bit products.
 * False when an input's coarse part exceeds +-7 (|m| >= 8 x 16384). */
bool ApplyPdc(const int16_t matrix[9], const int32_t in[3], int32_t out[3]);
/* Mean of the newest hnave history entries, an empty entry counting as the
 * nearest newer non-empty one. False unless hnave is a power of two <= 32. */
bool AverageHistory(const int16_t hdata[HDATA_LEN][3], int hnave, int16_t out[3]);
/* (x, y, z) in chip axes to device axes for layout 1..8. */
void ConvertLayout(int32_t layout, const int32_t in[3], int32_t out[3]);

/* Copies the active form's saved values into the current ones and
 * initialises the history and the estimators (Init_Measure without the chip
 * reset). */
void LoadFormState(DaemonPrms* prms);

/* raw: the 9 measurement bytes widened to 16 bits. period: measurements per
 * estimator run (rate table). Returns one of the MV_ values. */
int16_t GetMagneticVector(const int16_t raw[9], DaemonPrms* prms, int16_t form,
                          int16_t period);

}  // namespace magd
