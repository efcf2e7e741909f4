/* params.cpp -- reading and writing the parameter file and pdc.txt. */
#include "magd/params.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "magd/log.h"
#include "platform/hw.h"

namespace magd {

namespace {

constexpr size_t kKeyLen = 64;
constexpr int kPdcCount = 27;

/* Every key of the file in order: a value location and its kind. Keys are
 * built from the base keys with "%s.x", "%s.y", "%s.z". */
enum class Kind { I16, I32, F32 };
struct Entry {
    char key[kKeyLen];
    Kind kind;
    void* field;
    int form;           /* 0 or 1; -1 for AO */
    double lo, hi;      /* the values the field's format and meaning allow */
    bool integral;      /* a float that must hold a whole number (DOEP level) */
};

/* What a stored value may be. An offset is a 16-bit value against the base;
 * the base follows the converted sample, whose size is bounded by a 16-bit
 * count times the largest sensitivity adjustment (10 x 382 / 256); the
 * reference of the jump check is a history entry, inside the re-base window;
 * the accuracy status is 0..3; the accelerometer offset is any 16-bit value
 * (the correction wraps in 16 bits, as the sample does). The ellipsoid values are finite single-precision numbers of
 * moderate size (matrix entries near 1, the centre in units of the reference
 * field), slot 0 holding the level 0..3. */
constexpr double kHbaseMax = (32768.0 * 10 * 382) / 256;
constexpr double kHrefMax = 29999;
constexpr double kDoepMax = 100000;

int build_entries(DaemonPrms* p, Entry* e)
{
    int n = 0;
    int form = 0;
    double lo = 0, hi = 0;
    bool integral = false;
    auto add = [&](const std::string& key, Kind kind, void* field) {
        snprintf(e[n].key, kKeyLen, "%.63s", key.c_str());
        e[n].kind = kind;
        e[n].field = field;
        e[n].form = form;
        e[n].lo = lo;
        e[n].hi = hi;
        e[n].integral = integral;
        n++;
    };
    auto range = [&](double l, double h) {
        lo = l;
        hi = h;
        integral = false;
    };
    /* Sub-keys "%s.x", "%s.y", "%s.z" of a base key. */
    auto add3 = [&](const std::string& base, Kind kind, void* x, void* y, void* z) {
        add(base + ".x", kind, x);
        add(base + ".y", kind, y);
        add(base + ".z", kind, z);
    };
    char base[kKeyLen];
    for (int f = 0; f < NUM_FORMS; f++) {
        form = f;
        range(0, 3);
        snprintf(base, sizeof(base), "HSUC_HDST_FORM%d", f);
        add(base, Kind::I32, &p->hdst_form[f]);
        range(-32768, 32767);
        snprintf(base, sizeof(base), "HSUC_HO_FORM%d", f);
        add3(base, Kind::I16, &p->ho_form[f][0], &p->ho_form[f][1], &p->ho_form[f][2]);
        range(-kHrefMax, kHrefMax);
        snprintf(base, sizeof(base), "HFLUCV_HREF_FORM%d", f);
        add3(base, Kind::I16, &p->href_form[f][0], &p->href_form[f][1], &p->href_form[f][2]);
        range(-kHbaseMax, kHbaseMax);
        snprintf(base, sizeof(base), "HSUC_HBASE_FORM%d", f);
        add3(base, Kind::I32, &p->hbase_form[f][0], &p->hbase_form[f][1], &p->hbase_form[f][2]);
        for (int i = 0; i < DOEP_SAVED; i++) {
            if (i == 0) {
                range(0, 3);
                integral = true;
            } else {
                range(-kDoepMax, kDoepMax);
            }
            snprintf(base, sizeof(base), "DOEP_PRMS_FORM%d[%d]", f, i);
            add(base, Kind::F32, &p->doe_form[f][i]);
        }
    }
    form = -1;
    range(-32768, 32767);
    add3("AO", Kind::I16, &p->ao[0], &p->ao[1], &p->ao[2]);
    return n;
}

bool in_range(const Entry& e, double v)
{
    if (!std::isfinite(v) || v < e.lo || v > e.hi)
        return false;
    return !e.integral || v == std::floor(v);
}

double value_of(const Entry& e)
{
    switch (e.kind) {
    case Kind::I16: return *static_cast<int16_t*>(e.field);
    case Kind::I32: return *static_cast<int32_t*>(e.field);
    case Kind::F32: return *static_cast<float*>(e.field);
    }
    return 0;
}

void reset_form(DaemonPrms* p, int f)
{
    p->hdst_form[f] = 0;
    for (int i = 0; i < 3; i++) {
        p->ho_form[f][i] = 0;
        p->href_form[f][i] = 0;
        p->hbase_form[f][i] = 0;
    }
    for (int i = 0; i < DOEP_SAVED; i++)
        p->doe_form[f][i] = 0.0f;
}

/* The first entry of form f (or of AO, f -1) whose value is out of range, or
 * -1. */
int first_out_of_range(const Entry* e, int n, int f)
{
    for (int i = 0; i < n; i++)
        if (e[i].form == f && !in_range(e[i], value_of(e[i])))
            return i;
    return -1;
}

void store(const Entry& e, int iv, double dv)
{
    switch (e.kind) {
    case Kind::I16: *static_cast<int16_t*>(e.field) = (int16_t)iv; break;
    case Kind::I32: *static_cast<int32_t*>(e.field) = (int32_t)iv; break;
    case Kind::F32: *static_cast<float*>(e.field) = (float)dv; break;
    }
}

void clear_pdc(DaemonPrms* prms)
{
    memset(prms->pdc_bytes, 0, sizeof(prms->pdc_bytes));
    prms->pdc = nullptr;
}

}  // namespace

int LoadInt(FILE* fp, const char* key, int* out)
{
    char buf[kKeyLen];
    long long v = 0;
    /* Read wide: a number beyond int is refused rather than converted with
     * undefined results. */
    if (fscanf(fp, "%63s = %11lld", buf, &v) != 2 || v < INT_MIN || v > INT_MAX) {
        MAGD_ERR("LoadInt", 1);
        return 0;
    }
    *out = (int)v;
    if (strncmp(buf, key, kKeyLen) != 0) {
        MAGD_LOGE("%s: strncmp (%s) error.", "LoadInt", key);
        return 0;
    }
    return 1;
}

int LoadDouble(FILE* fp, const char* key, double* out)
{
    char buf[kKeyLen];
    if (fscanf(fp, "%63s = %20lf", buf, out) != 2) {
        MAGD_ERR("LoadDouble", 1);
        return 0;
    }
    if (strncmp(buf, key, kKeyLen) != 0) {
        MAGD_LOGE("%s: strncmp (%s) error.", "LoadDouble", key);
        return 0;
    }
    return 1;
}

int SaveInt(FILE* fp, const char* key, int value)
{
    if (fprintf(fp, "%s = %d\n", key, value) < 0) {
        MAGD_LOGE("%s: printf (%s) error.", "SaveInt", key);
        return 0;
    }
    return 1;
}

int SaveDouble(FILE* fp, const char* key, double value)
{
    if (fprintf(fp, "%s = %20.12lf\n", key, value) < 0) {
        MAGD_LOGE("%s: printf (%s) error.", "SaveDouble", key);
        return 0;
    }
    return 1;
}

int LoadParametersFile(const char* host_path, DaemonPrms* prms)
{
    FILE* fp = hw::fopen_regular_host(host_path, "r");
    if (!fp) {
        int err = errno;
        MAGD_SYSERR("LoadParameters", 1, "fopen", err);
        return 0;
    }
    Entry entries[PARAM_LINES];
    int n = build_entries(prms, entries);
    bool ok = true;
    double vals[PARAM_LINES] = {};
    for (int i = 0; i < n && ok; i++) {
        int iv = 0;
        double dv = 0.0;
        ok = entries[i].kind == Kind::F32 ? LoadDouble(fp, entries[i].key, &dv)
                                           : LoadInt(fp, entries[i].key, &iv);
        vals[i] = !ok ? 0.0 : entries[i].kind == Kind::F32 ? dv : iv;
    }
    /* A form holding a value its format or meaning does not allow is reset
     * as a failed load resets it; a bad AO is not taken. One line each. */
    bool ao_bad = false;
    for (int f = -1; f < NUM_FORMS; f++) {
        for (int i = 0; i < n; i++) {
            if (entries[i].form != f || in_range(entries[i], vals[i]))
                continue;
            if (f < 0) {
                ao_bad = true;
                if (ok)
                    MAGD_LOGE("%s: %s = %g out of range, not taken.", "LoadParameters", entries[i].key, vals[i]);
            } else {
                MAGD_LOGE("%s: %s = %g out of range, form %d reset.", "LoadParameters", entries[i].key,
                          vals[i], f);
                for (int j = 0; j < n; j++)
                    if (entries[j].form == f)
                        vals[j] = 0.0;
            }
            break;
        }
    }
    for (int i = 0; i < n; i++) {
        /* AO is taken only when everything before it was read. */
        if (entries[i].form >= 0 || (ok && !ao_bad))
            store(entries[i], (int)vals[i], vals[i]);
    }
    if (fclose(fp) != 0) {
        int err = errno;
        MAGD_SYSERR("LoadParameters", 2, "fclose", err);
        ok = false;
    }
    if (!ok) {
        MAGD_ERR("LoadParameters", 3);
        return 0;
    }
    return 1;
}

/* The file is written beside the old one and renamed over it, so that a
 * failed write (a full partition, a power cut) keeps the last calibration. */
int SaveParametersFile(const char* host_path, DaemonPrms* prms)
{
    std::string tmp = std::string(host_path) + ".tmp";
    /* Whatever holds the temporary name (a leftover, or a FIFO planted
     * there) goes first, so that the open neither blocks nor fails. */
    hw::unlink(tmp.c_str());
    FILE* fp = hw::fopen_regular_host(tmp.c_str(), "w");
    if (!fp) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 1, "fopen", err);
        MAGD_ERR("SaveParameters", 5);
        return 0;
    }
    /* Nothing out of range is written: such a form goes out reset (and the
     * offset as 0), so the next load starts its calibration afresh. */
    DaemonPrms out = *prms;
    Entry entries[PARAM_LINES];
    int n = build_entries(&out, entries);
    for (int f = -1; f < NUM_FORMS; f++) {
        int bad = first_out_of_range(entries, n, f);
        if (bad < 0)
            continue;
        MAGD_LOGE("%s: %s = %g out of range, %s.", "SaveParameters", entries[bad].key, value_of(entries[bad]),
                  f < 0 ? "written as 0" : "form written reset");
        if (f < 0)
            memset(out.ao, 0, sizeof(out.ao));
        else
            reset_form(&out, f);
    }
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        const Entry& e = entries[i];
        switch (e.kind) {
        case Kind::I16: ok = SaveInt(fp, e.key, *static_cast<int16_t*>(e.field)); break;
        case Kind::I32: ok = SaveInt(fp, e.key, *static_cast<int32_t*>(e.field)); break;
        case Kind::F32: ok = SaveDouble(fp, e.key, *static_cast<float*>(e.field)); break;
        }
    }
    if (fflush(fp) != 0 || hw::fsync(fileno(fp)) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 6, "fflush", err);
        ok = false;
    }
    if (fclose(fp) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 2, "fclose", err);
        ok = false;
    }
    if (ok && hw::chmod(tmp.c_str(), 0660) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 3, "chmod", err);
        ok = false;
    }
    if (ok && hw::rename(tmp.c_str(), host_path) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 4, "rename", err);
        ok = false;
    }
    if (!ok) {
        hw::unlink(tmp.c_str());
        MAGD_ERR("SaveParameters", 5);
        return 0;
    }
    return 1;
}

int LoadPDCFile(const char* host_path, DaemonPrms* prms)
{
    clear_pdc(prms);
    FILE* fp = hw::fopen_regular_host(host_path, "r");
    if (!fp) {
        int err = errno;
        MAGD_SYSERR("LoadPDC", 1, "fopen", err);
        return 0;
    }
    char line[256];
    if (!fgets(line, sizeof(line), fp)) {
        int err = errno;
        MAGD_SYSERR("LoadPDC", 2, "fgets", err);
        fclose(fp);
        return 0;
    }
    bool ok = true;
    uint8_t bytes[kPdcCount] = {};
    for (int i = 0; i < kPdcCount && ok; i++) {
        char key[kKeyLen];
        snprintf(key, sizeof(key), "HPRMS%d", i);
        int v = 0;
        ok = LoadInt(fp, key, &v);
        bytes[i] = ok ? (uint8_t)(v & 0xFF) : 0;
    }
    if (fclose(fp) != 0) {
        int err = errno;
        MAGD_SYSERR("LoadPDC", 3, "fclose", err);
        return 0;
    }
    if (!ok) {
        MAGD_ERR("LoadPDC", 4);
        return 0;
    }
    memcpy(prms->pdc_bytes, bytes, sizeof(bytes));
    prms->pdc = prms->pdc_bytes;
    return 1;
}

int LoadParameters(DaemonPrms* prms)
{
    return LoadParametersFile(hw::path(PARAM_FILE).c_str(), prms);
}

int SaveParameters(DaemonPrms* prms)
{
    return SaveParametersFile(hw::path(PARAM_FILE).c_str(), prms);
}

int LoadPDC(DaemonPrms* prms) { return LoadPDCFile(hw::path(PDC_FILE).c_str(), prms); }

}  // namespace magd
