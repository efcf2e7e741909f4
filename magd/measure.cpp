/* measure.cpp -- GetMagneticVector and its conversion steps. */
#include "magd/measure.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "magd/estimators.h"
#include "magd/log.h"
#include "magd/pdc.h"

namespace magd {

namespace {

constexpr int32_t kQ14 = 16384;
// Calls of GetMagneticVector from a form change until LoadFormState brings in the new form's
// parameters.
constexpr int16_t kFormChangeDelay = 8;

/* Rounding shift: (v >> n) + bit n-1 of v. */
inline int32_t rshift(int32_t v, int n) { return (v >> n) + ((v >> (n - 1)) & 1); }

// Sets *clamped but never clears it, so one flag can collect the result of several axes.
inline int16_t clamp16(int32_t v, bool* clamped)
{
    if (v > 32767) {
        *clamped = true;
        return 32767;
    }
    if (v < -32768) {
        *clamped = true;
        return -32768;
    }
    return (int16_t)v;
}

inline bool is_empty(const int16_t v[3])
{
    // An entry counts as empty only when all three axes hold the marker; a single axis may have
    // that value in a real sample.
    return v[0] == HEMPTY && v[1] == HEMPTY && v[2] == HEMPTY;
}

inline void set_empty(int16_t v[3]) { v[0] = v[1] = v[2] = HEMPTY; }

// What convert hands back to GetMagneticVector besides the history. avg stays zero when st2 is
// set.
struct Conversion {
    bool rebased = false;
    int32_t old_base[3] = {0, 0, 0};  /* hbase before a re-base */
    int st2 = 0;  /* 2 or 4 when ST2 bit 2 or bit 3 stopped the conversion */
    int16_t avg[3] = {0, 0, 0};
};

/* Conversion of one measurement into the history and the averaged sample.
 * False on a hard error. */
bool convert(const int16_t raw[9], DaemonPrms* p, Conversion* c)
{
    // One measurement adds one history entry; run_estimators uses this as its count of new
    // entries.
    p->hnum = 1;
    int st2 = raw[8] & 0xFF;
    // Both status bits are tested before anything is stored, so such a measurement leaves the
    // history and hbase alone. Bit 2 wins when both are set.
    if (st2 & 0x04) {
        c->st2 = MV_ST2_BIT2;
        return true;
    }
    if (st2 & 0x08) {
        c->st2 = MV_ST2_BIT3;
        return true;
    }
    int32_t m[3];
    for (int i = 0; i < 3; i++) {
        int16_t h = (int16_t)(uint16_t)((raw[1 + 2 * i] & 0xFF) | ((raw[2 + 2 * i] & 0xFF) << 8));
        m[i] = AdjustSensitivity(h, p->asa[i]);
    }
    if (p->pdc) {
        int16_t matrix[9];
        // A matrix that cannot be decoded leaves the field uncompensated, whereas a field outside
        // ApplyPdc's range is a hard error.
        if (PdcDecode(p->pdc, matrix)) {
            int32_t out[3];
            if (!ApplyPdc(matrix, m, out))
                return false;
            memcpy(m, out, sizeof(m));
        }
    }
    int32_t rel[3];
    bool outside = false;
    for (int i = 0; i < 3; i++) {
        // The history holds 16-bit values relative to hbase, which is why the distance from the
        // base is bounded.
        rel[i] = m[i] - p->hbase[i];
        if (rel[i] < -HWINDOW || rel[i] > HWINDOW)
            outside = true;
    }
    if (outside) {
        // Old entries are relative to the old base and would be wrong against the new one, so the
        // history is emptied.
        for (auto& v : p->hdata)
            set_empty(v);
        for (int i = 0; i < 3; i++) {
            c->old_base[i] = p->hbase[i];
            // All three axes move together, even if only one left the window; the sample becomes
            // the base and its own entry is zero.
            p->hbase[i] = m[i];
            rel[i] = 0;
        }
        c->rebased = true;
    }
    // The newest entry is always at index 0. The shift comes after any emptying, so a re-base
    // leaves just the new entry.
    memmove(p->hdata[1], p->hdata[0], sizeof(p->hdata[0]) * (HDATA_LEN - 1));
    for (int i = 0; i < 3; i++)
        p->hdata[0][i] = (int16_t)rel[i];
    return AverageHistory(p->hdata, p->hnave, c->avg);
}

void compensate(const DaemonPrms* p, const int16_t in[3], int16_t out[3])
{
    if (p->doe)
        DOEP_Compensate(p->doe, in, out);
    else
        memmove(out, in, 3 * sizeof(int16_t));
}

void save_form(DaemonPrms* p)
{
    int f = p->form;
    for (int i = 0; i < 3; i++) {
        p->ho_form[f][i] = p->ho[i];
        // The 16-bit offset now stored is the new exact value, replacing what a re-base may have
        // left in ho32.
        p->ho32[i] = p->ho[i];
        p->href_form[f][i] = p->hflucv_ref[i];
        p->hbase_form[f][i] = p->hbase[i];
    }
    p->hdst_form[f] = p->hdst;
}

/* magd -p: the precise fit gives the offset and the matrix. Its model goes
 * into the ellipsoid estimator's slot (compensation M (p - o) + o with M of
 * determinant 1) and its centre into ho, so the rest of the pipeline, the
 * YPR record and the parameter file are those of the default mode. */
void run_precise(DaemonPrms* p, int16_t period)
{
    PreciseState* st = p->precise;
    /* Every entry that arrived since the last run. */
    int fresh = p->hnum * (period > 0 ? period : 1);
    if (fresh > HDATA_LEN)
        fresh = HDATA_LEN;
    for (int i = fresh - 1; i >= 0; i--) {
        if (is_empty(p->hdata[i]))
            continue;
        double abs_p[3];
        for (int a = 0; a < 3; a++)
            abs_p[a] = (double)p->hbase[a] + p->hdata[i][a];
        PRECISE_Update(st, abs_p);
    }
    /* Until the estimator first reports (an accuracy or a fit) the
     * calibration loaded from the file stands; from then on its accuracy is
     * the one in effect, also when it drops back to 0 without a fit. */
    if (!st->reported)
        return;
    p->hdst = st->accuracy;
    p->doe_level = (int16_t)st->accuracy;
    if (!st->have_fit || !p->doe)
        return;
    DoepModel m;
    const PreciseFit& f = st->fit;
    for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++)
            m.M[a][b] = (float)(f.W[a][b] * f.field);
        double rel = f.o[a] - p->hbase[a];
        m.c[a] = (float)(rel / HSCALE_REF);
        bool clamped = false;
        p->ho32[a] = (int32_t)lround(rel);
        p->ho[a] = clamp16(p->ho32[a], &clamped);
    }
    m.r = (float)(f.field / HSCALE_REF);
    m.countdown = 0;
    DOEP_SetModel(p->doe, &m, (int16_t)(st->accuracy > 0 ? st->accuracy : 1));
    if (st->accuracy > 0) {
        DOEP_Save(p->doe, p->doe_form[p->form]);
        save_form(p);
    }
}

void run_estimators(DaemonPrms* p, int16_t period)
{
    if (p->precise) {
        run_precise(p, period);
        return;
    }
    if (p->doe) {
        // The ellipsoid model is stored only at level 3, so a weaker one does not replace the
        // stored one.
        if (DOEP_Update(p->doe, p->hdata, &p->doe_level) && p->doe_level == 3)
            DOEP_Save(p->doe, p->doe_form[p->form]);
    }
    // Runs after DOEP_Update so that the offset estimator sees entries compensated with the
    // current model. Only the hnum newest are computed.
    for (int i = 0; i < p->hnum; i++)
        compensate(p, p->hdata[i], p->hdata_comp[i]);
    if (HSUC_Update(&p->hsuc, p->hdata_comp, p->hnum, p->ho, &p->hdst) > 0)
        save_form(p);
}

}  // namespace

int32_t AdjustSensitivity(int16_t h, int16_t asa)
{
    // The result is ten times h, scaled by asa: h 100 with asa 32 gives 1000 x 320 / 256 = 1250.
    // The largest product is about 125 million, so 32 bits suffice.
    return ((int32_t)h * 10 * (((asa & 63) + 128) * 2)) >> 8;
}

bool ApplyPdc(const int16_t matrix[9], const int32_t in[3], int32_t out[3])
{
    int32_t k[3], f[3];
    for (int j = 0; j < 3; j++) {
        int32_t r = in[j];
        int32_t coarse = 0;
        // Splits the input into coarse x 16384 + remainder by binary steps, so that the products
        // below fit 32 bits. 40000 fails at 8 and 4, passes at 2 and leaves coarse 2, remainder
        // 7232.
        for (int32_t step : {8, 4, 2, 1}) {
            if (r >= step * kQ14) {
                r -= step * kQ14;
                coarse += step;
            } else if (r <= -step * kQ14) {
                r += step * kQ14;
                coarse -= step;
            }
        }
        // Reached once the magnitude is 131072 or more, where the step of 8 is taken.
        if (coarse > 7 || coarse < -7)
            return false;
        k[j] = coarse;
        f[j] = r;
    }
    for (int i = 0; i < 3; i++) {
        int32_t fine = 0, whole = 0;
        for (int j = 0; j < 3; j++) {
            fine += matrix[3 * i + j] * f[j];
            whole += matrix[3 * i + j] * k[j];
        }
        // A matrix element of 16384 stands for 1.0. Continuing with 40000 and that element: fine /
        // 16 is 7405568, whole x 1024 is 33554432, and their sum / 1024 is 40000 again.
        out[i] = rshift(rshift(fine, 4) + whole * 1024, 10);
    }
    return true;
}

bool AverageHistory(const int16_t hdata[HDATA_LEN][3], int hnave, int16_t out[3])
{
    int shift = -1;
    // Only 1, 2, 4, 8, 16 and 32 are accepted, because the division is done by a shift. Another
    // count fails and convert reports it as a hard error.
    for (int s = 0; s <= 5; s++)
        if (hnave == (1 << s))
            shift = s;
    if (shift < 0)
        return false;
    int32_t sum[3] = {0, 0, 0};
    const int16_t* last = nullptr;  /* nearest newer non-empty entry */
    for (int n = 0; n < hnave; n++) {
        // An empty entry repeats the nearest newer sample, so a fresh history gives a usable mean
        // at once: 8, empty, 4, empty sums to 24, mean 6. convert has just filled entry 0, so
        // there is a sample to repeat.
        if (!is_empty(hdata[n]))
            last = hdata[n];
        const int16_t* v = last ? last : hdata[n];
        for (int i = 0; i < 3; i++)
            sum[i] += v[i];
    }
    for (int i = 0; i < 3; i++)
        out[i] = (int16_t)(sum[i] >> shift);
    return true;
}

void ConvertLayout(int32_t layout, const int32_t in[3], int32_t out[3])
{
    // Copied first, so in and out may be the same array. Layouts 5 to 8 turn z over. Each case is
    // a pure rotation, never a mirror image; layout 1 and unknown numbers change nothing.
    int32_t x = in[0], y = in[1], z = in[2];
    switch (layout) {
    case 2: out[0] = y; out[1] = -x; out[2] = z; break;
    case 3: out[0] = -x; out[1] = -y; out[2] = z; break;
    case 4: out[0] = -y; out[1] = x; out[2] = z; break;
    case 5: out[0] = -x; out[1] = y; out[2] = -z; break;
    case 6: out[0] = y; out[1] = x; out[2] = -z; break;
    case 7: out[0] = x; out[1] = -y; out[2] = -z; break;
    case 8: out[0] = -y; out[1] = -x; out[2] = -z; break;
    default: out[0] = x; out[1] = y; out[2] = z; break;
    }
}

void LoadFormState(DaemonPrms* p)
{
    int f = p->form;
    for (int i = 0; i < 3; i++) {
        p->ho[i] = p->ho_form[f][i];
        p->ho32[i] = p->ho[i];
        p->hbase[i] = p->hbase_form[f][i];
        p->hflucv_ref[i] = p->href_form[f][i];
    }
    p->hdst = p->hdst_form[f];
    // Entries still present were taken against the previous hbase, so they cannot be kept with the
    // loaded one.
    for (auto& v : p->hdata)
        set_empty(v);
    p->doe_level = 0;
    if (p->doe) {
        DOEP_Init(p->doe);
        p->doe_level = DOEP_Load(p->doe, p->doe_form[f]);
    }
    for (auto& v : p->hdata_comp)
        set_empty(v);
    // Has to follow the loading of ho and hdst, which are its starting values.
    HSUC_Init(&p->hsuc, p->ho, p->hdst);
    p->hflucv_th = HFLUCV_TH_DEFAULT;
    p->form_countdown = 0;
    // Lets the estimators run on the next measurement that passes the checks.
    p->est_countdown = 0;
}

int16_t GetMagneticVector(const int16_t raw[9], DaemonPrms* p, int16_t form, int16_t period)
{
    // Done before the conversion, so that this measurement is already stored relative to the
    // loaded hbase.
    if (p->form_countdown > 0) {
        p->form_countdown--;
        if (p->form_countdown == 0)
            LoadFormState(p);
    }

    Conversion c;
    bool ok = convert(raw, p, &c);
    MAGD_LOGD("%s: ST1, HXH&HXL, HYH&HYL, HZH&HZL, ST2, hdata[0].u.x, hdata[0].u.y, "
              "hdata[0].u.z, asax, asay, asaz = %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d\n",
              "GetMagneticVector", raw[0],
              (int16_t)(uint16_t)((raw[1] & 0xFF) | ((raw[2] & 0xFF) << 8)),
              (int16_t)(uint16_t)((raw[3] & 0xFF) | ((raw[4] & 0xFF) << 8)),
              (int16_t)(uint16_t)((raw[5] & 0xFF) | ((raw[6] & 0xFF) << 8)), raw[8],
              p->hdata[0][0], p->hdata[0][1], p->hdata[0][2], p->asa[0], p->asa[1], p->asa[2]);
    if (!ok) {
        MAGD_ERR("GetMagneticVector", 1);
        return MV_HARD_ERROR;
    }

    // The conversion above has already put the sample into the history. The offsets still belong
    // to the old form until the countdown ends.
    if (form != p->form) {
        p->form = form;
        p->form_countdown = kFormChangeDelay;
        p->est_countdown = 0;
        return MV_FORM_CHANGED;
    }
    bool form_pending = p->form_countdown > 0;

    if (c.st2 == MV_ST2_BIT2)
        return MV_ST2_BIT2;
    if (c.st2 == MV_ST2_BIT3) {
        if (!form_pending)
            HSUC_Reset(&p->hsuc);
        if (p->precise)
            PRECISE_Reset(p->precise);
        p->hdst = 0;
        return MV_ST2_BIT3;
    }

    if (c.rebased) {
        /* Re-express the offset against the new base from its exact 32-bit
         * copy; a value beyond 16 bits is clamped in ho and kept in ho32. */
        bool clamped = false;
        for (int i = 0; i < 3; i++) {
            // Keeps offset plus base constant: old base 100, ho32 50 and new base 40000 give
            // -39850, and -39850 + 40000 is again 150. ho then holds -32768.
            p->ho32[i] = c.old_base[i] + p->ho32[i] - p->hbase[i];
            p->ho[i] = clamp16(p->ho32[i], &clamped);
            p->hflucv_ref[i] = 0;
        }
        p->hflucv_th = HFLUCV_TH_DEFAULT;
        HSUC_Reset(&p->hsuc);
        p->hdst = 0;
        return clamped ? MV_REBASED_CLAMPED : MV_REBASED;
    }

    // While a form change is pending, the jump test and the estimators rest, as the new form's
    // offset and reference are not loaded yet.
    if (!form_pending) {
        /* Differences in 32 bits: history and reference both span +-30000. */
        for (int i = 0; i < 3; i++) {
            int32_t d = (int32_t)p->hdata[0][i] - p->hflucv_ref[i];
            if (d >= p->hflucv_th || d <= -p->hflucv_th) {
                // The jumped sample becomes the reference, so a field that stays at its new level
                // is not reported again.
                memcpy(p->hflucv_ref, p->hdata[0], sizeof(p->hflucv_ref));
                HSUC_Reset(&p->hsuc);
                if (p->precise)
                    PRECISE_Reset(p->precise);
                p->hdst = 0;
                return MV_FIELD_JUMP;
            }
        }
        p->est_countdown--;
        if (p->est_countdown <= 0) {
            run_estimators(p, period);
            // With period 5 the next run comes on the fifth measurement from here that gets this
            // far.
            p->est_countdown = period;
        }
    }

    int16_t sample[3];
    compensate(p, c.avg, sample);

    int32_t v[3];
    for (int i = 0; i < 3; i++) {
        // Guards the division below. This return and the range check come before any output is
        // written, so callers keep the previous vector.
        if (p->hscale[i] <= 0) {
            MAGD_ERR("GetMagneticVector", 2);
            return MV_OFFSET_RANGE;
        }
        v[i] = ((int32_t)sample[i] - p->ho[i]) * HSCALE_REF / p->hscale[i];
        if (v[i] < -32768 || v[i] > 32767) {
            MAGD_ERR("GetMagneticVector", 3);
            return MV_OFFSET_RANGE;
        }
    }

    int32_t offset[3], dev_v[3], dev_off[3];
    // The absolute offset, independent of where hbase lies; it is turned into device axes together
    // with the field so that the two can be added.
    for (int i = 0; i < 3; i++)
        offset[i] = (int32_t)p->ho[i] + p->hbase[i];
    ConvertLayout(p->layout, v, dev_v);
    ConvertLayout(p->layout, offset, dev_off);
    for (int i = 0; i < 3; i++) {
        p->hoffset[i] = dev_off[i];
        /* A layout that negates -32768 gives 32768: saturate rather than
         * wrap to the opposite sign. huncal is 32-bit and stays exact. */
        bool clamped = false;
        p->hcal[i] = clamp16(dev_v[i], &clamped);
        p->huncal[i] = dev_off[i] + dev_v[i];
        /* The direction takes the field in device axes, the frame of the
         * accelerometer the sensor framework relays: with the chip's own
         * axes its attitude would be the chip's, turned from the device's
         * by the mounting at every layout but 1. */
        p->hvec[i] = p->hcal[i];
    }
    return MV_OK;
}

}  // namespace magd
