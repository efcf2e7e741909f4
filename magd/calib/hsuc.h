/* hsuc.h -- hard-iron offset estimator (HSUC).
 *
 * Finds the centre of the sphere that the compensated field traces while the
 * device turns: a two-stage sphere fit in 16-bit fixed point on a buffer of
 * well-separated samples. A centre is accepted only when the fit is well
 * conditioned, agrees with the recent fits and has a plausible radius; its
 * grade (0..2) rises with accepted centres and tightens the parameters. The
 * accuracy status hdst is grade + (1 if a centre was accepted at this grade).
 *
 * Units: the daemon's (chip counts x 10, 833 = reference field), vectors
 * relative to hbase, (0x7FFF, 0x7FFF, 0x7FFF) an empty entry. Pure module:
 * no device, no clock.
 */
#pragma once

#include <stdint.h>

#include "magd/prms.h"

namespace magd {

/* One parameter record of the sphere fit (14 signed 16-bit fields). */
struct HsucPrm {
    int16_t N;                  /* buffered samples used by a fit */
    int16_t K;                  /* recent fit centres that must agree */
    int16_t min_step;           /* per-axis change against the newest buffered sample to enter */
    int16_t span_min;           /* every axis's span of the samples must exceed this */
    int16_t span_sum;           /* the sum of the three spans must be at least this */
    int16_t spread_max;         /* every axis's span of the last K centres must be below this */
    int16_t thick_min;          /* the cloud's thickness along its flattest direction must exceed this */
    int16_t r_max;              /* the radius must be below this */
    int16_t r_min;              /* the radius must be above this */
    int16_t dev_ratio;          /* (max - min distance) x 2048 < radius x dev_ratio */
    int16_t accepts_per_grade;  /* accepted centres to move up a grade (255: never) */
    int16_t avg_window;         /* newest accepted centres averaged into the offset */
    int16_t up;                 /* stage-1 radius at or above which the regime becomes 1 (-1 none) */
    int16_t down;               /* stage-1 radius at or below which the regime becomes 0 (-1 none) */
};

/* Built-in tables: grade table [regime][grade], stage-1 table [grade], and the
 * record of the very first fit (no accepted centre at grade 0). */
extern const HsucPrm hsuc_grade_table[2][3];
extern const HsucPrm hsuc_stage1_table[3];
extern const HsucPrm hsuc_initial_prm;

/* Empties the fit buffer, both result buffers and the accepted offsets; the
 * accepted count and the grade become 0. The regime and radii are kept. */
void HSUC_Reset(HsucState* st);

/* Regime 1, radii 0, reset; then, if hdst > 0, ho becomes the one accepted
 * offset with grade min(hdst - 1, 2). */
void HSUC_Init(HsucState* st, const int16_t ho[3], int32_t hdst);

/* Feeds the hnum newest entries of comp (newest first, processed oldest first)
 * through both stages. Writes ho when a centre is accepted and always writes
 * hdst. Returns the number of accepted centres. */
int HSUC_Update(HsucState* st, const int16_t comp[][3], int hnum, int16_t ho[3], int32_t* hdst);

/* One sphere fit with prm on sample s. With push, s first enters the fit
 * buffer (or the fit fails before anything is computed, *pushed = 0). The
 * centre (centre point added back) is pushed into results (length prm->K)
 * whether the fit was usable or not, and *radius is written. Returns 1 when
 * the fit passes every acceptance rule, writing centre; else 0. */
int HSUC_SphereFit(HsucState* st, const HsucPrm* prm, const int16_t s[3], bool push,
                   int16_t (*results)[3], int16_t* radius, int16_t centre[3], int* pushed);

/* Normal equations of a sphere fit on n samples (8..32) already moved to
 * their centre point: C (symmetric, row-major 3x3) and b, normalised together
 * to 16-bit values. Returns 1 when every diagonal value of C exceeds 5. */
int HSUC_NormalEquations(const int16_t (*p)[3], int n, int16_t C[9], int16_t b[3]);

/* Thickness of the n samples along the flattest direction of C (from its
 * largest 2x2 principal minor), in sample units. -1 when the normal cannot be
 * solved. */
int32_t HSUC_Thickness(const int16_t C[9], const int16_t (*p)[3], int n);

/* Cloud test shared with the ellipsoid estimator: moves the n samples to their
 * centre point, builds the normal equations and measures the thickness.
 * Returns 1 when the equations are usable; *thickness is -1 otherwise. */
int HSUC_CloudTest(const int16_t (*p)[3], int n, int32_t* thickness);

/* Solves the symmetric positive definite n x n system (n 2 or 3, A row-major
 * n x n, 16-bit values) by Cholesky in 16-bit storage; x in Q13. Returns 0 when
 * a pivot is not positive. */
int HSUC_CholeskySolve(const int16_t* A, const int16_t* b, int n, int16_t* x_q13);

}  // namespace magd
