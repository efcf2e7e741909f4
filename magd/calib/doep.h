/* doep.h -- ellipsoid distortion estimator (DOEP).
 *
 * Collects well-spread samples from the history, fits a general ellipsoid to
 * them in single precision on samples divided by 833 (the reference field
 * has length 1), and keeps a model: symmetric shape matrix M (determinant 1),
 * centre c and radius r. Compensation maps p to M (p - 833 c) + 833 c, which
 * turns the ellipsoid into a sphere about the same centre (the offset itself
 * is the HSUC estimator's job). The level 0..3 rises as the model proves
 * itself. Pure module: no device, no clock.
 */
#pragma once

#include <stdint.h>

#include "magd/prms.h"

namespace magd {

constexpr int DOEP_SAMPLES = 32;
constexpr int DOEP_ESTIMATES = 16;

/* The estimator state: exactly DOE_STATE_WORDS 32-bit words, fields in order.
 * FLT_MAX in every component marks an empty sample, estimate matrix or
 * centre; FLT_MAX marks an empty estimate radius. */
struct DoepState {
    int16_t level;                          /* 0..3 */
    int16_t counter;                        /* levels 1-2: in-tolerance run; level 3: fits (<= 16) */
    float samples[DOEP_SAMPLES][3];         /* normalised samples, newest first */
    int16_t sample_life[DOEP_SAMPLES];      /* updates left per sample */
    float est_diag[DOEP_ESTIMATES][3];      /* M00, M11, M22 of accepted fits, newest first */
    float est_off[DOEP_ESTIMATES][3];       /* M01, M12, M20 */
    float est_centre[DOEP_ESTIMATES][3];    /* fitted centres */
    float est_radius[DOEP_ESTIMATES];       /* fitted radii */
    int16_t est_life[DOEP_ESTIMATES];       /* updates left per estimate */
    float model[DOEP_SAVED];                /* current model, stored form */
};
static_assert(sizeof(DoepState) == DOE_STATE_WORDS * 4, "DOEP state is 297 words");

/* Parameters chosen by the level (levels 2 and 3 share a set). */
struct DoepParams {
    int min_fit;        /* alive samples needed for a fit */
    int keep;           /* samples kept */
    int est_keep;       /* estimates kept */
    int life;           /* sample life in updates; estimates and model freshness: 2x */
    int up_count;       /* in-tolerance samples to level up */
    float tol;          /* tolerance, fraction of r */
    float spacing;      /* minimum sample spacing, fraction of r */
    float r_hi;         /* largest radius */
    float r_lo;         /* smallest radius */
    float rms_max;      /* largest RMS residual, fraction of r */
    float mat_spread;   /* largest spread of the estimates' matrices */
    float ratio;        /* largest axis ratio */
    float thick;        /* minimum thickness, x 833 x r */
    float reset_dist;   /* reset distance, x r */
};
const DoepParams* DOEP_ParamsFor(int level);

/* The unpacked model. */
struct DoepModel {
    float M[3][3];      /* symmetric shape matrix */
    float c[3];         /* centre, normalised units */
    float r;            /* radius, normalised units */
    int16_t countdown;  /* updates for which the model counts as fresh */
};

/* Initial state: M identity, c 0, r 1, countdown 0, level and counter 0,
 * every slot empty, all lives 0. */
void DOEP_Init(DoepState* st);

/* Loads a saved set (slot 0 the level). Only levels 1..3 with finite values
 * load; otherwise nothing changes and 0 is returned. Returns the level. */
int DOEP_Load(DoepState* st, const float saved[DOEP_SAVED]);

/* Writes the current model and level in the saved form. */
void DOEP_Save(const DoepState* st, float saved[DOEP_SAVED]);

/* One update on the history (newest entry first). Returns 1 when the model
 * was replaced, the level was raised by the counter or the estimator was
 * reset; else 0. Writes the level to *doe_level. */
int DOEP_Update(DoepState* st, const int16_t hdata[][3], int16_t* doe_level);

/* Compensates one 16-bit sample with the current model. An empty entry stays
 * empty. */
void DOEP_Compensate(const DoepState* st, const int16_t p[3], int16_t out[3]);
/* The same with an unpacked model (for many samples at once). */
void DOEP_CompensateModel(const DoepModel* m, const int16_t p[3], int16_t out[3]);

/* The current model, unpacked. */
void DOEP_GetModel(const DoepState* st, DoepModel* m);
/* Replaces the model and the level (a model from another estimator, the
 * precise calibration). */
void DOEP_SetModel(DoepState* st, const DoepModel* m, int16_t level);

}  // namespace magd
