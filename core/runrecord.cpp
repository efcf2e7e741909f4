/* runrecord.cpp -- the run record writer (see runrecord.h). */
#include "core/runrecord.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/corelog.h"
#include "platform/hw.h"

namespace {

constexpr const char* kRunsDir = "/data/misc/factory/runs";
/* The programs' own version: the same core, toolkit and items build both. */
constexpr const char* kProgramVersion = "1.0";

struct measurement {
    std::string json;  /* the measurement object */
    bool failed;       /* outside one of its limits */
    std::string token; /* verdict token when it failed: "NAME-low" ... */
    std::string text;  /* "NAME VALUE UNIT (limit ...)" for the message */
};

struct record_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> fd{-1};
    std::atomic<long long> sequence{0};
    std::atomic<long long> clock_offset_us{0}; /* handset clock minus host clock */
    std::atomic<int> result{0};                /* 0 none, 1 pass, 2 fail (for run end) */
    std::string path;                          /* handset path */
    bool started = false;
    bool ended = false;
    /* The running step. */
    int step_id = -1;
    int steps = 0;
    std::vector<std::string> names;             /* measurement order */
    std::map<std::string, measurement> values;  /* last value per name (and subject) */
    std::map<std::string, int> last_verdict;    /* step name -> verdict */
    std::string step_name;
    std::string step_error;                     /* the running step's last error symptom */
};
record_state g;

/* ---- Text ---- */

void append_number(std::string& out, double v) {
    if (!isfinite(v)) {
        out += "null";
        return;
    }
    char buf[40];
    if (v == floor(v) && fabs(v) < 1e15) snprintf(buf, sizeof buf, "%.0f", v);
    else snprintf(buf, sizeof buf, "%.10g", v);
    out += buf;
}

/* Length of the UTF-8 sequence at s (n bytes left), 0 when it is not one. */
size_t utf8_length(const unsigned char* s, size_t n) {
    unsigned c = s[0];
    size_t len;
    unsigned min;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    else return 0;
    if (n < len) return 0;
    unsigned cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

/* Civil date from days since 1970-01-01 (no library call: also used from the
 * signal handler). */
void civil_from_days(long long z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int)(yy + (*m <= 2));
}

/* Writes v as digits, at least width of them, into out; returns the end. */
char* put_digits(char* out, long long v, int width) {
    char tmp[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? (unsigned long long)(-v) : (unsigned long long)v;
    do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    while (n < width) tmp[n++] = '0';
    if (neg) *out++ = '-';
    while (n) *out++ = tmp[--n];
    return out;
}

/* "YYYY-MM-DDTHH:MM:SS.mmmZ" for microseconds since the epoch; out holds 32. */
char* format_timestamp(char* out, long long us) {
    long long secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    char* p = out;
    p = put_digits(p, y, 4);
    *p++ = '-';
    p = put_digits(p, m, 2);
    *p++ = '-';
    p = put_digits(p, d, 2);
    *p++ = 'T';
    p = put_digits(p, rem / 3600, 2);
    *p++ = ':';
    p = put_digits(p, rem / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, rem % 60, 2);
    *p++ = '.';
    p = put_digits(p, (us - secs * 1000000) / 1000, 3);
    *p++ = 'Z';
    *p = 0;
    return p;
}

long long host_now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* The handset's clock, and the offset the signal handler uses. */
long long handset_now_us() {
    struct timeval tv;
    long long host = host_now_us();
    if (hw::gettimeofday(&tv) != 0) return host + g.clock_offset_us.load();
    long long now = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
    g.clock_offset_us = now - host;
    return now;
}

/* ---- Writing ---- */

/* Writes one whole line; a failure drops the record (logged once). */
bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= (size_t)w;
    }
    return true;
}

void drop_record(const char* why) {
    int fd = g.fd.exchange(-1);
    if (fd < 0) return;
    ::close(fd);
    hw::log_print(hw::LOG_ERROR, core_log_tag(), "[%s] run record %s dropped: %s\n\n", "run_record",
                  g.path.c_str(), why);
}

/* Adds the line's sequence number and timestamp to artifact ("KEY":{...})
 * and writes it. Called with the lock held. */
void emit(const std::string& artifact) {
    int fd = g.fd.load();
    if (fd < 0) return;
    char stamp[32];
    format_timestamp(stamp, handset_now_us());
    std::string line = "{\"sequenceNumber\":";
    append_number(line, (double)g.sequence.fetch_add(1));
    line += ",\"timestamp\":\"";
    line += stamp;
    line += "\",";
    line += artifact;
    line += "}\n";
    if (!write_all(fd, line.data(), line.size())) drop_record(strerror(errno ? errno : EIO));
}

std::string quoted(const char* s) { return rr_json_string(s ? s : ""); }

std::string step_artifact(const std::string& body) {
    return "\"testStepArtifact\":{\"testStepId\":" + quoted(std::to_string(g.step_id).c_str()) + "," + body + "}";
}

/* A log or error of the running step, else of the run. */
void emit_run_or_step(const std::string& body) {
    if (g.step_id >= 0) emit(step_artifact(body));
    else emit("\"testRunArtifact\":{" + body + "}");
}

void make_dirs(const char* abs) {
    std::string p;
    for (const char* s = abs; *s; s++) {
        if (*s == '/' && !p.empty()) hw::mkdir(p.c_str(), 0775);
        p += *s;
    }
    hw::mkdir(p.c_str(), 0775);
}

const char* result_word(int r) { return r == 2 ? "FAIL" : r == 1 ? "PASS" : "NOT_APPLICABLE"; }

/* ---- Stopped by a signal ---- */

int g_signals[] = {SIGTERM, SIGINT, SIGHUP};

/* Writes the run end with the last known clock offset and result, without a
 * lock or an allocation, then dies of the signal as it would have. */
void on_stop_signal(int sig) {
    int fd = g.fd.exchange(-1);
    if (fd >= 0) {
        char line[192];
        char* p = line;
        auto put = [&p](const char* s) {
            while (*s) *p++ = *s++;
        };
        put("{\"sequenceNumber\":");
        p = put_digits(p, g.sequence.fetch_add(1), 1);
        put(",\"timestamp\":\"");
        p = format_timestamp(p, host_now_us() + g.clock_offset_us.load());
        put("\",\"testRunArtifact\":{\"testRunEnd\":{\"status\":\"COMPLETE\",\"result\":\"");
        put(result_word(g.result.load()));
        put("\"}}}\n");
        write_all(fd, line, (size_t)(p - line));
        ::close(fd);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_stop_handlers() {
    for (int sig : g_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa = {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

/* ---- Measurements ---- */

const char* check_name(rr_check t) {
    switch (t) {
    case RR_EQUAL: return "EQUAL";
    case RR_NOT_EQUAL: return "NOT_EQUAL";
    case RR_LESS_THAN: return "LESS_THAN";
    case RR_LESS_THAN_OR_EQUAL: return "LESS_THAN_OR_EQUAL";
    case RR_GREATER_THAN: return "GREATER_THAN";
    case RR_GREATER_THAN_OR_EQUAL: return "GREATER_THAN_OR_EQUAL";
    }
    return "EQUAL";
}

const char* check_symbol(rr_check t) {
    switch (t) {
    case RR_EQUAL: return "=";
    case RR_NOT_EQUAL: return "!=";
    case RR_LESS_THAN: return "<";
    case RR_LESS_THAN_OR_EQUAL: return "<=";
    case RR_GREATER_THAN: return ">";
    case RR_GREATER_THAN_OR_EQUAL: return ">=";
    }
    return "=";
}

bool check_passes(rr_check t, double v, double limit) {
    switch (t) {
    case RR_EQUAL: return v == limit;
    case RR_NOT_EQUAL: return v != limit;
    case RR_LESS_THAN: return v < limit;
    case RR_LESS_THAN_OR_EQUAL: return v <= limit;
    case RR_GREATER_THAN: return v > limit;
    case RR_GREATER_THAN_OR_EQUAL: return v >= limit;
    }
    return false;
}

/* Keeps m as the running step's value for name. Called with the lock held. */
void keep(const std::string& key, measurement m) {
    if (g.step_id < 0 || g.fd.load() < 0) return;
    if (!g.values.count(key)) g.names.push_back(key);
    g.values[key] = std::move(m);
}

struct locked {
    locked() { pthread_mutex_lock(&g.lock); }
    ~locked() { pthread_mutex_unlock(&g.lock); }
};

void end_step_locked(rr_verdict verdict) {
    if (g.step_id < 0) return;
    const measurement* failed = nullptr;
    for (const std::string& n : g.names) {
        const measurement& m = g.values[n];
        emit(step_artifact("\"measurement\":" + m.json));
        if (m.failed && !failed) failed = &m;
    }
    std::string token, message;
    const char* type = "UNKNOWN";
    if (verdict == RR_PASS) {
        token = "pass";
        type = "PASS";
    } else if (verdict == RR_FAIL) {
        /* The first value outside its limits; else the step's last error;
         * else the item (or its operator) judged it failed. */
        token = failed ? failed->token : !g.step_error.empty() ? g.step_error : "fail";
        message = failed ? failed->text : "";
        type = "FAIL";
    } else {
        token = "not-judged";
        message = "left without a verdict";
    }
    std::string diag = "\"diagnosis\":{\"verdict\":" + quoted(token.c_str()) + ",\"type\":\"" + type + "\"";
    if (!message.empty()) diag += ",\"message\":" + quoted(message.c_str());
    diag += "}";
    emit(step_artifact(diag));
    emit(step_artifact(std::string("\"testStepEnd\":{\"status\":\"") +
                       (verdict == RR_SKIP ? "SKIP" : "COMPLETE") + "\"}"));
    if (verdict != RR_SKIP) g.last_verdict[g.step_name] = verdict;
    int result = 0;
    for (auto& [name, v] : g.last_verdict) {
        if (v == RR_FAIL) result = 2;
        else if (v == RR_PASS && result == 0) result = 1;
    }
    g.result = result;
    g.step_id = -1;
    g.step_error.clear();
    g.names.clear();
    g.values.clear();
}

std::string property(const char* name) {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get(name, value, "");
    return value;
}

}  // namespace

std::string rr_json_string(std::string_view s) {
    std::string out = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            i++;
        } else {
            size_t len = utf8_length(p + i, n - i);
            if (len == 0) {
                out += "\\ufffd";
                i++;
            } else {
                out.append(reinterpret_cast<const char*>(p + i), len);
                i += len;
            }
        }
    }
    out += '"';
    return out;
}

std::string rr_record_name(const char* program, const char* serial, time_t utc) {
    std::string s;
    for (const char* c = serial ? serial : ""; *c; c++) {
        bool ok = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                  *c == '.' || *c == '_';
        s += ok ? *c : '_';
    }
    if (s.empty() || s == "." || s == "..") s = "unknown";
    struct tm tm;
    gmtime_r(&utc, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
    return std::string(program) + "-" + s + "-" + when + ".jsonl";
}

std::string rr_record_path() {
    locked l;
    return g.fd.load() >= 0 ? g.path : std::string();
}

void rr_run_start(const char* program, int argc, char** argv, const rr_part* parts, int part_count) {
    locked l;
    if (g.started) return;
    g.started = true;
    std::string serial = property("ro.serialno");
    make_dirs(kRunsDir);
    long long now = handset_now_us();
    std::string name = rr_record_name(program, serial.c_str(), (time_t)(now / 1000000));
    int fd = -1;
    /* Two runs in one second: the second gets "-2" before the extension. */
    for (int n = 1; n < 100 && fd < 0; n++) {
        std::string file = name;
        if (n > 1) file.insert(file.size() - 6, "-" + std::to_string(n));
        g.path = std::string(kRunsDir) + "/" + file;
        fd = hw::open_regular(g.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        hw::log_print(hw::LOG_ERROR, core_log_tag(), "[%s] no run record %s: %s\n\n", "run_record",
                      g.path.c_str(), strerror(errno));
        return;
    }
    g.fd = fd;
    emit("\"schemaVersion\":{\"major\":2,\"minor\":0}");

    std::string cmd;
    for (int i = 0; i < argc; i++) {
        if (i) cmd += ' ';
        cmd += argv[i];
    }
    std::string start = "\"testRunArtifact\":{\"testRunStart\":{\"name\":" + quoted(program) +
                        ",\"version\":" + quoted(kProgramVersion) + ",\"commandLine\":" + quoted(cmd.c_str()) +
                        ",\"parameters\":{\"simulated\":" + (hw::simulated() ? "true" : "false") +
                        ",\"timeScale\":";
    append_number(start, hw::time_scale());
    start += "},\"dutInfo\":{\"dutInfoId\":" + quoted(serial.c_str()) + ",\"name\":" +
             quoted(property("ro.product.model").c_str()) + ",\"platformInfos\":[{\"info\":" +
             quoted(("hardware " + property("ro.hardware")).c_str()) + "}],\"softwareInfos\":[";
    const char* software[][4] = {
        {"build", "ro.build.display.id", nullptr, "SYSTEM"},
        {"android", "ro.build.version.release", nullptr, "SYSTEM"},
    };
    for (auto& s : software) {
        start += "{\"softwareInfoId\":" + quoted(s[0]) + ",\"name\":" + quoted(s[1]) +
                 ",\"version\":" + quoted(property(s[1]).c_str()) + ",\"softwareType\":\"" + s[3] + "\"},";
    }
    start += "{\"softwareInfoId\":\"program\",\"name\":" + quoted(program) + ",\"version\":" +
             quoted(kProgramVersion) + ",\"softwareType\":\"APPLICATION\"}],\"hardwareInfos\":[";
    for (int i = 0; i < part_count; i++) {
        if (i) start += ",";
        start += "{\"hardwareInfoId\":" + quoted(parts[i].id) + ",\"name\":" + quoted(parts[i].id) +
                 ",\"partNumber\":" + quoted(parts[i].text) + "}";
    }
    start += "]}}}";
    emit(start);
    install_stop_handlers();
    atexit(rr_run_end);
}

void rr_run_end() {
    locked l;
    if (g.fd.load() < 0 || g.ended) return;
    g.ended = true;
    end_step_locked(RR_SKIP);
    emit(std::string("\"testRunArtifact\":{\"testRunEnd\":{\"status\":\"COMPLETE\",\"result\":\"") +
         result_word(g.result.load()) + "\"}}");
    int fd = g.fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void rr_step_start(const char* name) {
    locked l;
    if (g.fd.load() < 0) return;
    end_step_locked(RR_SKIP);
    g.step_id = g.steps++;
    g.step_name = name ? name : "";
    emit(step_artifact("\"testStepStart\":{\"name\":" + quoted(name) + "}"));
}

namespace {

/* The measurement object closed, with what it is of as its metadata, kept
 * under its name and subject. */
void finish_and_keep(const char* name, measurement m, std::initializer_list<rr_about> about) {
    std::string key = name ? name : "";
    if (about.size()) {
        m.json += ",\"metadata\":{";
        bool first = true;
        for (const rr_about& a : about) {
            if (!first) m.json += ",";
            first = false;
            m.json += quoted(a.key) + ":" + quoted(a.value);
            key += '\0';
            key += a.value ? a.value : "";
        }
        m.json += "}";
    }
    m.json += "}";
    locked l;
    keep(key, std::move(m));
}

measurement number_measurement(const char* name, double value, const char* unit, std::initializer_list<rr_limit> limits) {
    measurement m{};
    m.json = "{\"name\":" + quoted(name) + ",\"value\":";
    append_number(m.json, value);
    if (unit) m.json += ",\"unit\":" + quoted(unit);
    char v[48];
    snprintf(v, sizeof v, "%.10g", value);
    m.text = std::string(name) + " " + v + (unit ? std::string(" ") + unit : "");
    if (limits.size()) {
        m.json += ",\"validators\":[";
        std::string shown;
        bool first = true;
        for (const rr_limit& lim : limits) {
            if (!first) m.json += ",", shown += ", ";
            first = false;
            m.json += std::string("{\"type\":\"") + check_name(lim.type) + "\",\"value\":";
            append_number(m.json, lim.value);
            m.json += "}";
            snprintf(v, sizeof v, "%s %.10g", check_symbol(lim.type), lim.value);
            shown += v;
            if (!m.failed && !check_passes(lim.type, value, lim.value)) {
                m.failed = true;
                bool low = lim.type == RR_GREATER_THAN || lim.type == RR_GREATER_THAN_OR_EQUAL;
                bool high = lim.type == RR_LESS_THAN || lim.type == RR_LESS_THAN_OR_EQUAL;
                m.token = std::string(name) + (low ? "-low" : high ? "-high" : "-wrong");
            }
        }
        m.json += "]";
        m.text += " (limit " + shown + ")";
    }
    return m;
}

measurement text_measurement(const char* name, const char* value, const char* expected) {
    measurement m{};
    m.json = "{\"name\":" + quoted(name) + ",\"value\":" + quoted(value);
    m.text = std::string(name) + " \"" + (value ? value : "") + "\"";
    if (expected) {
        m.json += ",\"validators\":[{\"type\":\"EQUAL\",\"value\":" + quoted(expected) + "}]";
        m.text += std::string(" (expected \"") + expected + "\")";
        m.failed = strcmp(value ? value : "", expected) != 0;
        m.token = std::string(name) + "-wrong";
    }
    return m;
}

}  // namespace

void rr_measure(const char* name, double value, const char* unit, std::initializer_list<rr_limit> limits) {
    finish_and_keep(name, number_measurement(name, value, unit, limits), {});
}

void rr_measure_of(const char* name, std::initializer_list<rr_about> about, double value, const char* unit,
                   std::initializer_list<rr_limit> limits) {
    finish_and_keep(name, number_measurement(name, value, unit, limits), about);
}

void rr_measure_text(const char* name, const char* value, const char* expected) {
    finish_and_keep(name, text_measurement(name, value, expected), {});
}

void rr_measure_text_of(const char* name, std::initializer_list<rr_about> about, const char* value,
                        const char* expected) {
    finish_and_keep(name, text_measurement(name, value, expected), about);
}

void rr_measure_flag(const char* name, bool value, bool expected) {
    measurement m{};
    m.json = "{\"name\":" + quoted(name) + ",\"value\":" + (value ? "true" : "false") +
             ",\"validators\":[{\"type\":\"EQUAL\",\"value\":" + (expected ? "true" : "false") + "}]}";
    m.text = std::string(name) + (value ? " yes" : " no");
    m.failed = value != expected;
    m.token = std::string(name) + (expected ? "-missing" : "-present");
    locked l;
    keep(name, std::move(m));
}

void rr_step_end(rr_verdict verdict) {
    locked l;
    end_step_locked(verdict);
}

void rr_log(const char* severity, const char* message) {
    locked l;
    emit_run_or_step("\"log\":{\"severity\":" + quoted(severity) + ",\"message\":" + quoted(message) + "}");
}

void rr_error(const char* symptom, const char* message) {
    locked l;
    if (g.step_id >= 0) g.step_error = symptom ? symptom : "";
    emit_run_or_step("\"error\":{\"symptom\":" + quoted(symptom) + ",\"message\":" + quoted(message) + "}");
}
