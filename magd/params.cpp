/* params.cpp -- reading and writing the parameter file and pdc.txt. */
#include "magd/params.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
};

int build_entries(DaemonPrms* p, Entry* e)
{
    int n = 0;
    auto add = [&](const std::string& key, Kind kind, void* field) {
        snprintf(e[n].key, kKeyLen, "%.63s", key.c_str());
        e[n].kind = kind;
        e[n].field = field;
        n++;
    };
    /* Sub-keys "%s.x", "%s.y", "%s.z" of a base key. */
    auto add3 = [&](const std::string& base, Kind kind, void* x, void* y, void* z) {
        add(base + ".x", kind, x);
        add(base + ".y", kind, y);
        add(base + ".z", kind, z);
    };
    char base[kKeyLen];
    for (int f = 0; f < NUM_FORMS; f++) {
        snprintf(base, sizeof(base), "HSUC_HDST_FORM%d", f);
        add(base, Kind::I32, &p->hdst_form[f]);
        snprintf(base, sizeof(base), "HSUC_HO_FORM%d", f);
        add3(base, Kind::I16, &p->ho_form[f][0], &p->ho_form[f][1], &p->ho_form[f][2]);
        snprintf(base, sizeof(base), "HFLUCV_HREF_FORM%d", f);
        add3(base, Kind::I16, &p->href_form[f][0], &p->href_form[f][1], &p->href_form[f][2]);
        snprintf(base, sizeof(base), "HSUC_HBASE_FORM%d", f);
        add3(base, Kind::I32, &p->hbase_form[f][0], &p->hbase_form[f][1], &p->hbase_form[f][2]);
        for (int i = 0; i < DOEP_SAVED; i++) {
            snprintf(base, sizeof(base), "DOEP_PRMS_FORM%d[%d]", f, i);
            add(base, Kind::F32, &p->doe_form[f][i]);
        }
    }
    add3("AO", Kind::I16, &p->ao[0], &p->ao[1], &p->ao[2]);
    return n;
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
    if (fscanf(fp, "%63s = %11d", buf, out) != 2) {
        MAGD_ERR("LoadInt", 1);
        return 0;
    }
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
    FILE* fp = ::fopen(host_path, "r");
    if (!fp) {
        int err = errno;
        MAGD_SYSERR("LoadParameters", 1, "fopen", err);
        return 0;
    }
    Entry entries[PARAM_LINES];
    int n = build_entries(prms, entries);
    bool ok = true;
    for (int i = 0; i < n; i++) {
        int iv = 0;
        double dv = 0.0;
        if (ok) {
            ok = entries[i].kind == Kind::F32 ? LoadDouble(fp, entries[i].key, &dv)
                                               : LoadInt(fp, entries[i].key, &iv);
            if (!ok) {
                iv = 0;
                dv = 0.0;
            }
        }
        /* AO is taken only when everything before it was read. */
        bool is_ao = entries[i].field == &prms->ao[0] || entries[i].field == &prms->ao[1] ||
                     entries[i].field == &prms->ao[2];
        if (!is_ao || ok)
            store(entries[i], iv, dv);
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
    FILE* fp = ::fopen(tmp.c_str(), "w");
    if (!fp) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 1, "fopen", err);
        MAGD_ERR("SaveParameters", 5);
        return 0;
    }
    Entry entries[PARAM_LINES];
    int n = build_entries(prms, entries);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        const Entry& e = entries[i];
        switch (e.kind) {
        case Kind::I16: ok = SaveInt(fp, e.key, *static_cast<int16_t*>(e.field)); break;
        case Kind::I32: ok = SaveInt(fp, e.key, *static_cast<int32_t*>(e.field)); break;
        case Kind::F32: ok = SaveDouble(fp, e.key, *static_cast<float*>(e.field)); break;
        }
    }
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 6, "fflush", err);
        ok = false;
    }
    if (fclose(fp) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 2, "fclose", err);
        ok = false;
    }
    if (ok && ::chmod(tmp.c_str(), 0660) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 3, "chmod", err);
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), host_path) != 0) {
        int err = errno;
        MAGD_SYSERR("SaveParameters", 4, "rename", err);
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        MAGD_ERR("SaveParameters", 5);
        return 0;
    }
    return 1;
}

int LoadPDCFile(const char* host_path, DaemonPrms* prms)
{
    clear_pdc(prms);
    FILE* fp = ::fopen(host_path, "r");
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
