/* prms.h -- DaemonPrms, the one parameter and state record of magd.
 *
 * One instance lives in main() for the whole run. The main thread touches it
 * only while no measurement thread runs (load before start, save after join),
 * so it carries no lock.
 *
 * Units: magnetic values are chip counts x 10 after the sensitivity
 * adjustment; 833 is the reference field magnitude. Vectors are (x, y, z).
 * History vectors, offsets and compensated copies are signed 16-bit values
 * relative to hbase; (0x7FFF, 0x7FFF, 0x7FFF) marks an empty entry.
 * Angles are in 1/64 degree (11520 = 180 degrees); matrices and quaternions
 * are Q14 (16384 = 1.0).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace magd {

constexpr int NUM_FORMS = 2;          /* parameter sets; the daemon uses form 0 */
constexpr int HDATA_LEN = 32;         /* history entries */
constexpr int16_t HEMPTY = 0x7FFF;    /* every axis of an empty vector */
constexpr int16_t HSCALE_REF = 833;   /* reference magnitude, initial hscale */
constexpr int16_t HNAVE_DEFAULT = 8;  /* history entries averaged per sample */
constexpr int16_t HFLUCV_TH_DEFAULT = 2500;
constexpr int DOEP_SAVED = 16;        /* saved ellipsoid values per form */
constexpr size_t DOE_STATE_WORDS = 297; /* 32-bit words of the DOEP state */

/* Ellipsoid estimator state; defined by the estimator (297 32-bit words).
 * main() allocates DOE_STATE_WORDS zeroed words and points prms.doe at them. */
struct DoepState;
/* The precise calibration's state (magd -p); null in the default mode. */
struct PreciseState;

/* Offset-estimator state, fields in order. */
struct HsucState {
    int16_t fit_buf[32][3];     /* samples offered to the sphere fit, newest first */
    int16_t stage2[16][3];      /* centres of the stage-2 fits, newest first */
    int16_t accepted[16][3];    /* centres accepted as offsets, newest first */
    int16_t accepted_count;     /* 0..16, accepted offsets at the current grade */
    int16_t grade;              /* 0..2, confidence grade */
    int16_t stage2_radius;      /* radius of the last stage-2 fit */
    int16_t regime;             /* 0..1, parameter regime chosen by field strength */
    int16_t stage1[16][3];      /* centres of the stage-1 fits, newest first */
    int16_t stage1_radius;      /* radius of the last stage-1 fit */
};

struct DaemonPrms {
    int16_t ho[3];                        /* current offset, relative to hbase */
    int16_t ho_form[NUM_FORMS][3];        /* saved ho per form */
    int32_t ho32[3];                      /* ho at 32 bits, kept across re-basing */
    int16_t hscale[3];                    /* per-axis scale, 833 = 1.0 */
    int16_t href_form[NUM_FORMS][3];      /* saved fluctuation reference per form */
    int16_t hflucv_ref[3];                /* current fluctuation reference */
    int16_t hflucv_th;                    /* fluctuation threshold (2500) */
    int32_t huncal[3];                    /* uncalibrated field, device axes (YPR 17-19) */
    int32_t hoffset[3];                   /* hbase + ho, device axes (YPR 20-22) */
    int16_t hcal[3];                      /* calibrated field, device axes (YPR 5-7) */
    int16_t hdata[HDATA_LEN][3];          /* sample history, newest first */
    int16_t hnum;                         /* new history entries per measurement (1) */
    int16_t hvec[3];                      /* calibrated field, device axes: the direction's input */
    int16_t asa[3];                       /* ASAX, ASAY, ASAZ (0..255) */
    uint8_t pdc_bytes[27];                /* distortion-compensation bytes (scrambled) */
    const uint8_t* pdc;                   /* pdc_bytes when loaded and valid, else null */
    DoepState* doe;                       /* ellipsoid estimator state (297 words) */
    PreciseState* precise;                /* magd -p: offset and matrix from the precise fit; null: HSUC and DOEP */
    int16_t doe_level;                    /* ellipsoid estimator level 0..3 */
    float doe_form[NUM_FORMS][DOEP_SAVED]; /* saved ellipsoid values per form */
    int16_t hdata_comp[HDATA_LEN][3];     /* compensated copies of the newest hdata */
    HsucState hsuc;                       /* offset estimator */
    int32_t hdst;                         /* accuracy status 0..3 */
    int32_t hdst_form[NUM_FORMS];         /* saved hdst per form */
    int16_t form;                         /* active form (0) */
    int16_t form_countdown;               /* measurements until a form change applies */
    int16_t dir_status;                   /* bit 0 yaw valid, bit 1 tilt valid */
    int16_t hnave;                        /* entries averaged (8, power of two <= 32) */
    int16_t dir_ref[3];                   /* direction reference, always zero */

    /* Direction outputs. */
    int16_t m_theta;                      /* yaw, filtered, 0..23039 */
    int16_t incl;                         /* field inclination, -5760..5760 */
    int16_t hmag;                         /* |hvec| */
    int16_t hhoriz;                       /* hmag x cos(incl) */
    int16_t amag;                         /* |acc| */
    int16_t pitch;                        /* -11520..11519 */
    int16_t pitch_raw;                    /* pitch before extension, -5760..5760 */
    int16_t roll_ext;                     /* roll extended to +-180 degrees (not reported) */
    int16_t roll;                         /* -5760..5760 */
    int16_t rotm[9];                      /* rotation matrix, row-major, Q14 */
    int16_t quat[4];                      /* quaternion w, x, y, z, Q14 */

    int16_t ao[3];                        /* accelerometer offset */
    int16_t acc[3];                       /* last accelerometer sample minus ao */
    int32_t layout;                       /* mounting layout 1..8, 0 unset */
    int16_t est_countdown;                /* measurements until the estimators run */
    int32_t hbase[3];                     /* base of hdata and ho */
    int32_t hbase_form[NUM_FORMS][3];     /* saved hbase per form */
};

/* Clears the record and sets the start values: hscale 833 on every axis,
 * hnave 8, dir_ref zero. Leaves doe null. */
void InitPrms(DaemonPrms* prms);

/* Resets the per-form saved values of both forms (hdst_form, ho_form,
 * href_form, hbase_form, doe_form) to 0; ao is not touched. */
void ResetFormParameters(DaemonPrms* prms);

}  // namespace magd
