/* precise.h -- the precise calibration of `magd -p`: hard-iron offset and
 * full soft-iron matrix fitted in double precision to a bounded set of
 * samples spread over the sphere of field directions.
 *
 * Samples are kept in a fixed table of direction bins: the direction of the
 * sample from the current centre estimate, on the faces of a cube, 6 x 6
 * bins a face. A bin holds the fading mean of its newest samples (at most
 * kCellWeight of them), so a device turned over and over fills many bins
 * while one held still fills one: memory and cost stay fixed, the set stays
 * spread over the sphere of directions, and each point's noise is averaged
 * down. Binning by direction, not by position, keeps a bin's mean free of
 * the radial bias that cutting a noisy shell into boxes gives. The centre
 * estimate is the running mean of the samples until the first fit, then the
 * fit's centre; when it moves by more than a tenth of the field the bins
 * are filled again from their own means. A bin not visited for kMaxAge
 * samples is dropped.
 *
 * A fit is a linear ellipsoid fit (the quadric through the samples, in
 * least squares) refined by a few Gauss-Newton steps of the geometric fit
 * |W (p - o)| = 1 over the offset o and the symmetric matrix W. It is
 * accepted only when
 *   - at least kMinSamples cells are filled,
 *   - the samples cover the sphere: the smallest eigenvalue of the
 *     covariance of their fitted directions is at least kCoverAccept (a turn
 *     about one axis keeps one direction constant and never passes),
 *   - W is positive definite with an axis ratio of at most kMaxAxisRatio,
 *   - the field strength 1 / cbrt(det W) lies in [kFieldMin, kFieldMax],
 *   - the RMS residual of one sample (a cell's mean of w samples weighs w)
 *     is at most kRmsAccept of the field;
 * otherwise the previous fit stays. An acceptable fit also replaces the
 * current one only when its expected error (quality()) is no more than
 * kReplaceRatio times the current one's, or the current one is older than
 * kMaxAge updates: a fit of a moment when the device was turned less does
 * not push out a better one. Accuracy (0..3: hdst and the YPR
 * record's accuracy; doe_level follows it):
 *   0  no accepted fit and the samples do not span the sphere yet, or the
 *      distortion changed since the accepted fit (see below);
 *   1  no accepted fit yet, but the samples span the sphere in part
 *      (coverage >= kCoverAccept / 2): the device is being turned;
 *   2  an accepted fit;
 *   3  an accepted fit with coverage >= kCoverFull, RMS <= kRmsFull and at
 *      least kFullSamples samples.
 *
 * A change of the distortion (a magnet placed on the phone) shows as new
 * samples far from the accepted ellipsoid: when the running mean of
 * |residual| exceeds kChangeResidual, every cell but the newest sample is
 * cleared and the accuracy drops to 0; the next accepted fit follows the new
 * distortion. Pure module: no device, no clock.
 */
#pragma once

#include <math.h>
#include <stdint.h>

namespace magd {

constexpr int PRECISE_GRID = 6;                                   /* bins along a cube face */
constexpr int PRECISE_CELLS = 6 * PRECISE_GRID * PRECISE_GRID;    /* 216 direction bins */

struct PreciseFit {
    double o[3];          /* offset (hard iron), absolute counts */
    double W[3][3];       /* symmetric: |W (p - o)| = 1 on the field sphere */
    double field;         /* field strength, counts (1 / cbrt(det W)) */
    double rms;           /* RMS of |W (p - o)| - 1 */
    double coverage;      /* smallest eigenvalue of the directions' covariance */
    int samples;          /* points fitted (cells) */
    double weight;        /* samples behind them */
    /* Expected error of the fit, fraction of the field: rms over the square
     * root of the samples that carry it, weighed by the coverage. */
    double quality() const { return rms / sqrt(weight * (coverage > 1e-9 ? coverage : 1e-9)); }
};

struct PreciseState {
    struct Cell {
        double sum[3];    /* sum of the bin's samples (absolute counts) */
        double n;         /* their weight: at most kCellWeight, older ones fade */
        int64_t t;        /* update of the newest sample; -1 empty */
    } cells[PRECISE_CELLS];
    int64_t t;            /* updates so far */
    int64_t last_fit_t;   /* update of the last fit attempt */
    bool dirty;           /* a cell changed since the last attempt */
    double centre[3];     /* centre estimate the bins are taken from */
    double mean[3];       /* running mean of the samples (the estimate before a fit) */
    double mean_n;
    bool have_fit;
    PreciseFit fit;       /* the accepted fit */
    int64_t fit_t;        /* update at which it was accepted */
    int accuracy;         /* 0..3 */
    double resid_mean;    /* running mean of |residual| against the fit */
    int64_t fits_accepted;
    bool reported;        /* an accuracy above 0 or a fit was seen: from then on
                             the accuracy is this estimator's, 0 included */
};

/* Thresholds (fractions of the field where not said otherwise). */
constexpr int kMinSamples = 20;
constexpr int kFullSamples = 28;
constexpr double kCoverAccept = 0.03;
constexpr double kCoverFull = 0.06;
constexpr double kMaxAxisRatio = 2.0;
constexpr double kFieldMin = 300;    /* counts: about 18 uT */
constexpr double kFieldMax = 1700;   /* counts: about 100 uT */
constexpr double kRmsAccept = 0.04;
constexpr double kRmsFull = 0.03;
constexpr double kChangeResidual = 0.08;
constexpr int kMaxAge = 4000;       /* samples a cell is kept without a visit (10 min at 50 Hz) */
constexpr int kFitEvery = 8;         /* updates between fit attempts */
constexpr double kReplaceRatio = 1.25;
constexpr double kCellWeight = 16;   /* samples averaged per cell */

void PRECISE_Init(PreciseState* st);
/* Drops every sample (a jump of the field the pipeline saw); the accepted
 * fit stays, the accuracy drops to 0. */
void PRECISE_Reset(PreciseState* st);
/* One sample (absolute counts). Returns true when the accepted fit or the
 * accuracy changed. */
bool PRECISE_Update(PreciseState* st, const double p[3]);

/* The fit of the given samples (weights: null for equal ones), without the
 * gates; false when the samples do not determine an ellipsoid. */
bool PRECISE_FitSamples(const double (*p)[3], const double* weights, int n, PreciseFit* out);
/* Whether a fit passes the acceptance gates, and the accuracy it earns. */
bool PRECISE_Acceptable(const PreciseFit& f);
int PRECISE_AccuracyOf(const PreciseFit& f);

}  // namespace magd
