/* modem.cpp -- the modem worker: cp log channels into their files (or cp0
 * into the low-power ring), time-sync records and version files, and the
 * assert, reset and alive notices acted on with memory dumps and reopens. */
#include "tabulo/modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tabulo/capture.h"

namespace {

// Moves modem log data from device nodes into per-channel files or, in low-power state, into a
// memory ring written out on request. The worker thread owns the channel descriptors and their
// poll loop; in the normal state it starts a second thread that listens on two notice sockets.
// That thread leaves the descriptors alone: it stores the affected channel in
// g_daemon.modem_current, then raises an assert, reset or alive flag, which the worker acts on at
// the top of its loop. A static object hooks the worker and the per-file records into start-up.
bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

const CpInfo kCpTable[] = {
    {"cp0", "persist.modem.w.enable", nullptr, "ro.modem.w.diag", "/data/w_timesyncfifo",
     "/proc/cpw/mem", "%s_memory_%d%02d-%02d-%02d-%02d-%02d"},
    {"cp1", "persist.modem.t.enable", "ro.modem.t.log", "ro.modem.t.diag",
     "/data/td_timesyncfifo", "/proc/cpt/mem", "%s_memory_%d%02d-%02d-%02d-%02d-%02d"},
    {"cp2", "ro.modem.wcn.enable", nullptr, "ro.modem.wcn.diag", nullptr, "/proc/cpwcn/mem",
     "%s_memory_%d%02d%02d%02d%02d%02d"},
    {"cp3", "persist.modem.l.enable", "ro.modem.l.log", "ro.modem.l.diag",
     "/data/l_timesyncfifo", "/proc/cpl/mem", "%s_memory_%d%02d%02d%02d%02d%02d"},
};

/* Notice tags, tested in this order on the start of a notice. */
const struct {
    // Compared as a prefix: "WCN-CP2-ALIVE" selects cp2, and the space in "W " keeps that tag from
    // matching "WCN".
    const char* tag;
    const char* cp;
} kNoticeTags[] = {{"WCN", "cp2"}, {"TD", "cp1"}, {"_TD", "cp1"}, {"W ", "cp0"}, {"LTE", "cp3"}};

const char* const kDumpStart = "tabuloui.intent.action.DUMP_START";
const char* const kDumpEnd = "tabuloui.intent.action.DUMP_END";

/* "am broadcast -a ACTION", with an argument vector; its chatter is dropped. */
void broadcast(const char* action) {
    const char* argv[] = {"am", "broadcast", "-a", action, nullptr};
    char out[256];
    hw::spawn_output(argv, out, sizeof out);
}

/* Makes dir (0777); an existing one is fine. */
bool make_dir(const char* dir) {
    if (hw::mkdir(dir, 0777) == 0 || errno == EEXIST) return true;
    TLOG_AS("handle_dump_zephal_sipc_info", "mkdir %s failed.", dir);
    return false;
}

/* Writes one read to the entry's file as one item, counting and rotating.
 * A failed write closes the file, waits a second and reopens it; the bytes
 * then go to the new file, and are dropped only when that fails too. */
void write_cp_data(LogEntry* e, const unsigned char* buf, size_t n) {
    pthread_mutex_lock(&e->file_lock);
    for (int attempt = 0; attempt < 2; attempt++) {
        // Writing one item of n bytes makes a partial write count as a failure, after which the
        // retry sends the whole chunk again. n must not be 0, for which fwrite returns 0 as well.
        if (e->file && fwrite(buf, n, 1, e->file) == 1) {
            long long total = static_cast<long long>(e->written) + static_cast<long long>(n);
            e->written = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
            check_rotate(e);
            break;
        }
        if (e->file) fclose(e->file);
        e->file = nullptr;
        // The pause happens unlocked, so other users of the file are not held up for a second;
        // file is already null by then, so they cannot find the closed stream.
        pthread_mutex_unlock(&e->file_lock);
        hw::sleep(1);
        pthread_mutex_lock(&e->file_lock);
        e->file = gen_outfd(e);
    }
    pthread_mutex_unlock(&e->file_lock);
}

/* The low-power request: the ring, oldest first, to /data/log/NAME_hh-mm-ss.log. */
void write_ring_file(const LowPowerRing& ring, const LogEntry* e) {
    struct tm tm = local_now();
    char path[256];
    snprintf(path, sizeof path, "%s/%s_%02d-%02d-%02d.log", "/data/log", e->name.c_str(),
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    FILE* f = hw::fopen(path, "abe");
    if (!f) {
        TLOG_AS("modem_log_handler", "open cp log file failed!");
        return;
    }
    if (ring.write_to(f) != 0) TLOG_AS("modem_log_handler", "write %s failed!", path);
    fclose(f);
}

bool is_cp(const LogEntry* e) { return cp_info_of(e->name.c_str()) != nullptr; }

}  // namespace

/* ---- Processor table, records, ring ------------------------------------------------ */

const CpInfo* cp_info_of(const char* name) {
    if (!name) return nullptr;
    // A prefix match, so a name with a suffix after "cp0" still finds the cp0 row. The result
    // points into the static table and must not be freed.
    for (const CpInfo& c : kCpTable)
        if (starts_with(name, c.name)) return &c;
    return nullptr;
}

// Reads the 12 raw bytes as three little-endian words and shifts the first to local time. Zone 8
// adds 28800; for zone -5 the cast to unsigned makes the addition wrap, which subtracts 18000.
TimeSyncRecord timesync_record(const unsigned char raw[12], int zone_hours) {
    auto word = [raw](int i) {
        return static_cast<uint32_t>(raw[i]) | static_cast<uint32_t>(raw[i + 1]) << 8 |
               static_cast<uint32_t>(raw[i + 2]) << 16 | static_cast<uint32_t>(raw[i + 3]) << 24;
    };
    TimeSyncRecord r;
    r.magic = TIMESYNC_MAGIC;
    r.seconds = word(0) + static_cast<uint32_t>(zone_hours * 3600);
    r.word1 = word(4);
    r.word2 = word(8);
    return r;
}

// Shifts the words out low byte first, so the layout does not depend on the host: 0x00000E10
// becomes 10 0E 00 00.
void timesync_bytes(const TimeSyncRecord& r, unsigned char out[16]) {
    const uint32_t words[4] = {r.magic, r.seconds, r.word1, r.word2};
    for (int w = 0; w < 4; w++)
        for (int b = 0; b < 4; b++) out[w * 4 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
}

bool LowPowerRing::allocate() {
    data.reset(new (std::nothrow) unsigned char[LOW_POWER_RING_SIZE]());
    pos = 0;
    wrapped = false;
    return data != nullptr;
}

// Keeps a chunk in one piece: if it does not end strictly before the end of the ring, the tail is
// zeroed and the chunk starts at offset 0. In a ring of 100 bytes with pos 90, 20 new bytes zero
// 90 to 99, land in 0 to 19 and set pos to 20.
void LowPowerRing::append(const void* bytes, size_t n) {
    if (!data || n == 0) return;
    // Of an oversized chunk the newest bytes are kept; without this cut the memcpy below would run
    // past the buffer. pos then equals the ring size, which write_to and the next append both
    // handle.
    if (n > LOW_POWER_RING_SIZE) {
        bytes = static_cast<const unsigned char*>(bytes) + (n - LOW_POWER_RING_SIZE);
        n = LOW_POWER_RING_SIZE;
    }
    if (pos + n < LOW_POWER_RING_SIZE) {
        memcpy(data.get() + pos, bytes, n);
        pos += n;
        return;
    }
    memset(data.get() + pos, 0, LOW_POWER_RING_SIZE - pos);
    memcpy(data.get(), bytes, n);
    pos = n;
    wrapped = true;
}

// After a wrap the oldest data starts at pos, so the tail goes out before the head: with size 100
// and pos 20, bytes 20 to 99, then 0 to 19. Zero fill left by a wrap is written too. An empty ring
// writes nothing and returns 0 if the flush works.
int LowPowerRing::write_to(FILE* f) const {
    if (!data) return -1;
    if (wrapped && fwrite(data.get() + pos, 1, LOW_POWER_RING_SIZE - pos, f) != LOW_POWER_RING_SIZE - pos)
        return -1;
    if (pos && fwrite(data.get(), 1, pos, f) != pos) return -1;
    return fflush(f) == 0 ? 0 : -1;
}

/* ---- Entries and devices ---------------------------------------------------------------- */

void handle_init_modem_state(LogEntry* entry) {
    const CpInfo* cp = cp_info_of(entry->name.c_str());
    if (!cp) return;
    char value[hw::PROP_VALUE_MAX];
    // An unset property reads as empty, which atoi turns into 0, so the channel is switched off.
    // off is set here but not cleared.
    hw::property_get(cp->enable_prop, value, "");
    bool enabled = atoi(value) != 0;
    TLOG("Init %s state is '%s'.", entry->name.c_str(), enabled ? "enable" : "disable");
    if (!enabled) entry->off = 1;
}

// Prefers separate nodes, log for fd and diag for dump_fd; dump_fd may then be negative while
// logging works. Without a log property, or when that node does not open, the diag node serves
// both fields with one descriptor. If that fails too, the channel is turned off. Old descriptors
// are overwritten, so they must be closed first.
void open_modem_devices(LogEntry* entry) {
    const CpInfo* cp = cp_info_of(entry->name.c_str());
    if (!cp) return;
    char diag[hw::PROP_VALUE_MAX];
    hw::property_get(cp->diag_prop, diag, "not_find");
    if (cp->log_prop) {
        char log[hw::PROP_VALUE_MAX];
        hw::property_get(cp->log_prop, log, "not_find");
        entry->fd = open_device(entry, log);
        if (entry->fd >= 0) {
            entry->dump_fd = open_device(entry, diag);
            return;
        }
    }
    entry->fd = open_device(entry, diag);
    entry->dump_fd = entry->fd;
    if (entry->fd < 0) entry->off = 1;
}

void close_modem_devices(LogEntry* entry) {
    // A shared descriptor is closed once; a second close could hit an unrelated file that had just
    // received the same number. With both fields at -1, a repeated call does nothing.
    if (entry->dump_fd >= 0 && entry->dump_fd != entry->fd) hw::close(entry->dump_fd);
    if (entry->fd >= 0) hw::close(entry->fd);
    entry->fd = -1;
    entry->dump_fd = -1;
}

int connect_socket_server(const char* name) {
    std::string abstract = hw::abstract_name(name);
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = hw::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            struct sockaddr_un addr {};
            addr.sun_family = AF_UNIX;
            size_t len = std::min(abstract.size(), sizeof addr.sun_path - 1);
            memcpy(addr.sun_path + 1, abstract.data(), len);
            socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
            if (hw::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), alen) == 0) {
                TLOG("bind server %s success", name);
                return fd;
            }
            ::close(fd);
        }
        if (attempt == 0) {
            TLOG("tabulo bind server %s failed, try again.", name);
            hw::sleep(1);
        }
    }
    TLOG("bind server %s failed.", name);
    return -1;
}

// Has a side effect the handlers depend on: a match is stored in modem_current, which tells the
// worker which channel a flag refers to, so flags must be raised after this call. Returns null and
// leaves modem_current alone if the tag is unknown or the list has no entry for that processor.
LogEntry* find_modem_entry(const char* text) {
    const char* cp = nullptr;
    for (const auto& t : kNoticeTags)
        if (starts_with(text, t.tag)) {
            cp = t.cp;
            break;
        }
    if (!cp) return nullptr;
    for (LogEntry* e = g_daemon.stream_list; e; e = e->next)
        if (starts_with(e->name.c_str(), cp)) {
            g_daemon.modem_current = e;
            return e;
        }
    return nullptr;
}

/* ---- Notices ---------------------------------------------------------------------------- */

namespace {

enum NoticeKind { NOTICE_ASSERT, NOTICE_RESET, NOTICE_ALIVE };

struct Notice {
    NoticeKind kind;
    LogEntry* entry;   /* the cp entry the notice names */
};

/* Notices from the monitor for the worker, handled one by one in the order
 * they came however close together they are, and the wake-up of the
 * worker's wait: a byte on its pipe, written for each notice and for each
 * dump that ends. */
class NoticeQueue {
  public:
    void push(NoticeKind kind, LogEntry* entry) {
        {
            std::lock_guard<std::mutex> g(lock_);
            queue_.push_back({kind, entry});
        }
        wake();
    }
    bool pop(Notice* out) {
        std::lock_guard<std::mutex> g(lock_);
        if (queue_.empty()) return false;
        *out = queue_.front();
        queue_.pop_front();
        return true;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        queue_.clear();
    }
    void wake() {
        int fd = wake_w_.load();
        if (fd < 0) return;
        char b = 1;
        ssize_t w = ::write(fd, &b, 1);   /* a full pipe already wakes the worker */
        (void)w;
    }
    /* The worker's end of a new wake pipe, or -1 (the worker then sees
     * notices at its next time-out). */
    int open_pipe() {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        wake_r_ = p[0];
        wake_w_ = p[1];
        return wake_r_;
    }
    void drain() {
        char buf[64];
        while (wake_r_ >= 0 && ::read(wake_r_, buf, sizeof buf) > 0) {
        }
    }
    /* Once nothing else writes to the pipe. */
    void close_pipe() {
        int w = wake_w_.exchange(-1);
        if (w >= 0) ::close(w);
        if (wake_r_ >= 0) ::close(wake_r_);
        wake_r_ = -1;
    }

  private:
    std::mutex lock_;
    std::deque<Notice> queue_;
    int wake_r_ = -1;
    std::atomic<int> wake_w_{-1};
};

NoticeQueue g_notices;

int prop_int(const char* name, const char* def) {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get(name, value, def);
    return atoi(value);
}

/* A notice of an assert on a processor that is logged: the IPC state saved,
 * then the dump queued. */
void note_assert(const char* text) {
    LogEntry* e = find_modem_entry(text);
    if (!e) return;
    handle_dump_zephal_sipc_info(e);
    g_notices.push(NOTICE_ASSERT, e);
}

/* The same notice when the processor resets itself: the reset queued, and
 * a log line in the name of func, the handler of the notice. */
void note_reset(const char* text, const char* func) {
    LogEntry* e = find_modem_entry(text);
    if (!e) return;
    g_notices.push(NOTICE_RESET, e);
    TLOG_AS(func, "waiting for Modem Alive.");
}

void note_alive(const char* text) {
    if (LogEntry* e = find_modem_entry(text)) g_notices.push(NOTICE_ALIVE, e);
}

}  // namespace

void handle_dump_zephal_sipc_info(const LogEntry* entry) {
    TLOG("Start to dump SIPC info.");
    char misc[512], dir[512];
    log_dir_path(misc, sizeof misc, "misc");
    log_dir_path(dir, sizeof dir, "misc/sipc");
    /* misc exists only when a start-up snapshot ran; it is made here too. */
    if (!make_dir(misc) || !make_dir(dir)) tabulo_exit();
    struct tm tm = local_now();
    char stem[40];
    snprintf(stem, sizeof stem, "%02d-%02d-%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const char* const names[] = {"smsg", "sbuf", "sblock"};
    /* One name for the three copies: the first that none of them has yet
     * (a notice in the same second as the last one gets the processor). */
    auto suffix = [](char* buf, size_t size, const char* name) {
        snprintf(buf, size, "_%s.log", name);
        return buf;
    };
    int n = 0;
    for (; n < CAPTURE_NAME_TRIES - 1; n++) {
        bool taken = false;
        for (const char* name : names) {
            char sfx[32], dst[640];
            struct stat st;
            capture_name(dst, sizeof dst, dir, stem, entry->name.c_str(), suffix(sfx, sizeof sfx, name), n);
            taken = taken || hw::lstat(dst, &st) == 0;
        }
        if (!taken) break;
    }
    for (const char* name : names) {
        char src[64], sfx[32], dst[640];
        snprintf(src, sizeof src, "/d/sipc/%s", name);
        capture_name(dst, sizeof dst, dir, stem, entry->name.c_str(), suffix(sfx, sizeof sfx, name), n);
        cp_file(src, dst);
    }
}

void handle_socket_modem(const char* text) {
    int reset = prop_int("persist.sys.vtrx.modemreset", "0");
    if (strstr(text, "Modem Assert")) {
        if (reset != 0)
            note_reset(text, __func__);
        else
            note_assert(text);
    } else if (strstr(text, "Modem Alive")) {
        note_alive(text);
    } else if (strstr(text, "Modem Blocked")) {
        note_assert(text);
    }
}

void handle_socket_wcn(const char* text) {
    int wcnlog = prop_int("persist.sys.vtrx.wcnlog", "1");
    int wcnreset = prop_int("persist.sys.vtrx.wcnreset", "0");
    if (strstr(text, "WCN-CP2-EXCEPTION")) {
        if (wcnlog > 0)
            note_assert(text);
        else if (wcnreset != 0)
            note_reset(text, __func__);
    } else if (strstr(text, "WCN-CP2-ALIVE")) {
        note_alive(text);
    }
}

/* One notice socket ready: the text, or after an end or error a reconnect
 * 10 s later. Returns the (possibly new) descriptor. A read that holds
 * several NUL-terminated texts (notices sent close together) is each of
 * them in turn. */
static int serve_notice(int fd, const char* server, void (*handle)(const char*)) {
    char text[129] = {};
    ssize_t n = hw::read(fd, text, 128);
    if (n > 0) {
        text[n] = '\0';
        TLOG_AS("handle_modem_state_monitor", "get %d bytes %s", static_cast<int>(n), text);
        for (const char* p = text; p < text + n; p += strlen(p) + 1)
            if (*p) handle(p);
        return fd;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return fd;
    TLOG_AS("handle_modem_state_monitor", "get 0 bytes, sleep 10s, reconnect socket.");
    ::close(fd);
    for (int i = 0; i < 10 && g_daemon.state == STATE_ENABLED; i++) hw::sleep(1);
    if (g_daemon.state != STATE_ENABLED) return -1;
    return connect_socket_server(server);
}

// The 3000 ms limit on poll makes the loop look at the state again even when both sockets are
// quiet, so silence cannot hold up the worker's join. An unconnected socket is -1, and poll skips
// negative descriptors.
void* handle_modem_state_monitor(void*) {
    int modemd = connect_socket_server("modemd");
    int wcnd = connect_socket_server("wcnd");
    while (g_daemon.state == STATE_ENABLED) {
        struct pollfd fds[2] = {{modemd, POLLIN, 0}, {wcnd, POLLIN, 0}};
        int rc = hw::poll(fds, 2, 3000);
        if (rc < 0) {
            if (errno != EINTR) hw::sleep(1);
            continue;
        }
        if (rc == 0) continue;
        /* One socket per wake-up, modemd first. */
        if (modemd >= 0 && fds[0].revents)
            modemd = serve_notice(modemd, "modemd", handle_socket_modem);
        else if (wcnd >= 0 && fds[1].revents)
            wcnd = serve_notice(wcnd, "wcnd", handle_socket_wcn);
    }
    if (modemd >= 0) ::close(modemd);
    if (wcnd >= 0) ::close(wcnd);
    return nullptr;
}

/* ---- Version and time-sync records --------------------------------------------------------- */

void write_modem_version(LogEntry* entry) {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get("gsm.version.baseband", value, "not_find");
    if (strcmp(value, "not_find") == 0) {
        TLOG("%s not find.", "gsm.version.baseband");
        return;
    }
    char path[640];
    snprintf(path, sizeof path, "%s/%s/%s/%s.version", g_daemon.current_logpath,
             g_daemon.log_dir_name, entry->subdir.c_str(), entry->base.c_str());
    // Truncates, so the file holds just the latest value however often this runs.
    FILE* f = hw::fopen(path, "w+e");
    if (!f) {
        TLOG("open file %s failed!", path);
        return;
    }
    fputs(value, f);
    fclose(f);
}

// Takes the difference of the two clock hours and corrects it when the dates differ. Local 02 and
// UTC 20 give -18, then 6; local 20 and UTC 03 give 17, then -7. The result lies in -12 to 12.
int get_timezone() {
    time_t now = hw::time(nullptr);
    struct tm local, utc;
    hw::localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    TLOG("UTC: %02d-%02d-%02d %02d:%02d:%02d", utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday,
         utc.tm_hour, utc.tm_min, utc.tm_sec);
    TLOG("LOCAL: %02d-%02d-%02d %02d:%02d:%02d", local.tm_year % 100, local.tm_mon + 1,
         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    int zone = local.tm_hour - utc.tm_hour;
    if (zone < -12) zone += 24;
    if (zone > 12) zone -= 24;
    return zone;
}

void write_modem_timestamp(LogEntry* entry, const char* path) {
    const CpInfo* cp = cp_info_of(entry->name.c_str());
    if (!cp || !cp->timesync) return;
    int fd = -1;
    for (int attempt = 1; attempt <= 6; attempt++) {
        fd = hw::open(cp->timesync, O_RDWR);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
        if (attempt < 6) hw::sleep(1);
    }
    if (fd < 0) {
        TLOG("Unable to open time stamp device '%s'", cp->timesync);
        return;
    }
    unsigned char raw[12];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = hw::read(fd, raw + got, sizeof raw - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    hw::close(fd);
    if (got < sizeof raw) return;

    TimeSyncRecord r = timesync_record(raw, get_timezone());
    TLOG("%lx, %lx, %lx, %lx", static_cast<unsigned long>(r.magic),
         static_cast<unsigned long>(r.seconds), static_cast<unsigned long>(r.word1),
         static_cast<unsigned long>(r.word2));
    unsigned char bytes[16];
    timesync_bytes(r, bytes);
    FILE* f = hw::fopen(path, "abe");
    if (!f) {
        TLOG("open file %s failed!", path);
        return;
    }
    fwrite(bytes, 1, sizeof bytes, f);
    fclose(f);
}

/* ---- Memory dumps ------------------------------------------------------------------------ */

DumpBounds g_dump_bounds;

namespace {

/* Messages of a dump are those of the operation that makes it. */
const char* const kDumpFunc = "handle_dump_modem_memory";

/* How a dump ended. */
enum DumpEnd {
    DUMP_COMPLETE,        /* the channel fell silent (or ended) */
    DUMP_NOT_TAKEN,       /* the diag channel never took the request */
    DUMP_NO_FILE,         /* the dump file could not be created */
    DUMP_WRITE_FAILED,    /* the dump file stopped taking data (a full card) */
    DUMP_STOPPED,         /* logging was stopped */
    DUMP_TOO_LONG,        /* g_dump_bounds.max_seconds */
    DUMP_TOO_BIG,         /* g_dump_bounds.max_bytes */
};

std::string dump_end_text(DumpEnd end) {
    switch (end) {
    case DUMP_NOT_TAKEN: return "the diag channel did not take the dump request";
    case DUMP_NO_FILE: return "the dump file cannot be created";
    case DUMP_WRITE_FAILED: return "the dump file cannot be written";
    case DUMP_STOPPED: return "logging was stopped";
    case DUMP_TOO_LONG: return "it ran longer than " + std::to_string(g_dump_bounds.max_seconds) + " s";
    case DUMP_TOO_BIG: return "it reached " + std::to_string(g_dump_bounds.max_bytes) + " bytes";
    case DUMP_COMPLETE: break;
    }
    return "";
}

/* The name of a dump file without ".log", from the time now. */
void dump_stem(char* buf, size_t size, const char* fmt, const char* name) {
    struct tm tm = local_now();
    snprintf(buf, size, fmt, name, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
}

/* Writes all of n bytes, adding what was written to *written; false (errno
 * set) when a write fails. */
bool write_counted(int fd, const unsigned char* p, size_t n, long long* written) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        *written += w;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* "3\n" to the diag channel, once a second until it is taken, the tries
 * run out or logging stops. */
bool request_dump(LogEntry* e) {
    for (int tries = 1;; tries++) {
        struct pollfd p = {e->dump_fd, POLLOUT, 0};
        if (hw::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && write_all(e->dump_fd, "3\n", 2) == 2)
            return true;
        if (tries >= g_dump_bounds.requests || g_daemon.state == STATE_DISABLED) {
            TLOG_AS(kDumpFunc, "%s did not take the dump request (%d tries).", e->name.c_str(), tries);
            return false;
        }
        hw::sleep(1);
    }
}

/* Reads the dump into out until the channel has been silent for
 * DUMP_SILENCE_MS, or a bound, a stop or the file cuts it short. */
DumpEnd read_dump(LogEntry* e, int out, int64_t end_by, long long* bytes, int* chunks) {
    std::vector<unsigned char> buf(CP_READ_SIZE);
    int empty = 0, wait_errors = 0;
    int64_t quiet_at = hw::monotonic_ms() + DUMP_SILENCE_MS;
    for (;;) {
        if (g_daemon.state == STATE_DISABLED) return DUMP_STOPPED;
        const int64_t now = hw::monotonic_ms();
        if (now >= end_by) return DUMP_TOO_LONG;
        if (now >= quiet_at) {
            TLOG_AS(kDumpFunc, "select timeout ->save finsh");
            return DUMP_COMPLETE;
        }
        /* Short waits, so that a stop is seen within half a second. */
        const int wait = static_cast<int>(std::min<int64_t>({quiet_at - now, end_by - now, 500}));
        struct pollfd p = {e->dump_fd, POLLIN, 0};
        int rc = hw::poll(&p, 1, wait);
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno == EINTR) continue;
            TLOG_AS(kDumpFunc, "select error");
            if (++wait_errors >= DUMP_MAX_WAIT_ERRORS) return DUMP_COMPLETE;
            hw::sleep(1);
            continue;
        }
        wait_errors = 0;
        quiet_at = hw::monotonic_ms() + DUMP_SILENCE_MS;
        ssize_t n = ::read(e->dump_fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            TLOG_AS(kDumpFunc, "fd=%d read %d is lower than 0", e->dump_fd, static_cast<int>(n));
            if (++empty >= DUMP_MAX_EMPTY_READS) return DUMP_COMPLETE;
            hw::sleep(1);
            continue;
        }
        empty = 0;
        const size_t take = static_cast<size_t>(std::min<long long>(n, g_dump_bounds.max_bytes - *bytes));
        if (!write_counted(out, buf.data(), take, bytes)) return DUMP_WRITE_FAILED;
        (*chunks)++;
        if (*bytes >= g_dump_bounds.max_bytes) return DUMP_TOO_BIG;
    }
}

}  // namespace

void handle_dump_modem_memory_from_proc(LogEntry* entry) {
    const CpInfo* cp = cp_info_of(entry->name.c_str());
    if (!cp) return;
    const char* name = entry->name.c_str();
    TLOG("Start to dump %s memory for zephal.", name);
    char dir[512], stem[192], path[768];
    log_dir_path(dir, sizeof dir, name);
    dump_stem(stem, sizeof stem, cp->proc_dump_fmt, name);
    /* The image is copied in the daemon (no shell) into a file of its own:
     * when the diag dump of the same second has its name, the image's name
     * gets "_proc". */
    FILE* in = hw::fopen(cp->proc_mem, "rbe");
    FILE* out = in ? create_unique_capture(path, sizeof path, dir, stem, "proc", ".log") : nullptr;
    if (in && out) {
        unsigned char buf[4096];
        long long written = 0;
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            if (!write_counted(fileno(out), buf, n, &written)) {
                TLOG("write %s failed after %lld bytes.", path, written);
                break;
            }
    } else {
        TLOG("copy %s to %s/%s.log failed.", cp->proc_mem, dir, stem);
    }
    if (out) fclose(out);
    if (in) fclose(in);
    TLOG("Dump %s memory completed for zephal.", name);
}

void handle_dump_modem_memory(LogEntry* entry) {
    const char* name = entry->name.c_str();
    TLOG("Start to dump %s memory.", name);
    if (entry->dump_fd < 0) {
        TLOG("Dumping cp memory device node is closed.");
        return;
    }
    const int64_t end_by = hw::monotonic_ms() + g_dump_bounds.max_seconds * 1000LL;
    long long bytes = 0;
    int chunks = 0;
    DumpEnd end = DUMP_NOT_TAKEN;
    int end_errno = 0;
    if (!request_dump(entry)) {
        if (g_daemon.state == STATE_DISABLED) end = DUMP_STOPPED;
    } else {
        char dir[512], stem[192], path[768];
        log_dir_path(dir, sizeof dir, name);
        dump_stem(stem, sizeof stem, "%s_memory_%d%02d-%02d-%02d-%02d-%02d", name);
        /* Written with write(2) on its descriptor, so that the count is
         * exactly what reached the file; stdio only closes it. */
        FILE* out = create_unique_capture(path, sizeof path, dir, stem, "dump", ".log");
        if (!out) {
            end_errno = errno;
            TLOG("open modem memory file failed!");
            end = DUMP_NO_FILE;
        } else {
            end = read_dump(entry, fileno(out), end_by, &bytes, &chunks);
            end_errno = errno;
            if (fclose(out) != 0 && end == DUMP_COMPLETE) {
                end_errno = errno;
                end = DUMP_WRITE_FAILED;
            }
            TLOG("%s: %lld bytes in %d chunks.", path, bytes, chunks);
        }
    }
    /* Few chunks: the /proc image as well, unless the storage failed or
     * logging was stopped. */
    const bool storage_failed = end == DUMP_NO_FILE || end == DUMP_WRITE_FAILED;
    if (chunks < DUMP_MIN_CHUNKS && !storage_failed && end != DUMP_STOPPED)
        handle_dump_modem_memory_from_proc(entry);
    errno = end_errno;
    if (end == DUMP_COMPLETE)
        TLOG("Dump %s memory completed.", name);
    else
        TLOG("Dump %s memory incomplete: %lld bytes written, %s.", name, bytes, dump_end_text(end).c_str());
}

// Just raises a flag. In low-power state the worker answers it when the next cp0 data arrives, so
// the file includes that chunk.
void modem_request_ring_dump() { g_daemon.cp_dump_request = 1; }

/* ---- The worker ------------------------------------------------------------------------------- */

namespace {

/* One memory dump, made by a thread of its own: the broadcasts around it
 * and the dump itself. The worker switches the entry off once it is done. */
struct MemoryDump {
    LogEntry* entry = nullptr;
    pthread_t thread{};
    bool joinable = false;
    std::atomic<bool> done{false};
};

void* memory_dump_thread(void* arg) {
    auto* dump = static_cast<MemoryDump*>(arg);
    broadcast(kDumpStart);
    handle_dump_modem_memory(dump->entry);
    broadcast(kDumpEnd);
    dump->done = true;
    g_notices.wake();
    return nullptr;
}

/* What the worker keeps while it runs. */
struct ModemLoop {
    std::vector<LogEntry*> entries;                   /* cp entries in list order */
    std::vector<std::unique_ptr<MemoryDump>> dumps;   /* running, oldest first */

    bool dumping(const LogEntry* e) const {
        for (const auto& d : dumps)
            if (d->entry == e) return true;
        return false;
    }

    void act_on(const Notice& n) {
        LogEntry* e = n.entry;
        const char* name = e->name.c_str();
        switch (n.kind) {
        case NOTICE_ASSERT:
            if (dumping(e)) {
                TLOG_AS("modem_log_handler", "Modem %s Assert! Its dump is running.", name);
                return;
            }
            TLOG_AS("modem_log_handler", "Modem %s Assert!", name);
            start_dump(e);
            return;
        case NOTICE_RESET:
            TLOG_AS("modem_log_handler", "Modem %s Reset!", name);
            if (!dumping(e)) close_modem_devices(e);   /* a dump ends with them closed */
            return;
        case NOTICE_ALIVE:
            TLOG_AS("modem_log_handler", "Modem %s Alive!", name);
            if (!dumping(e) && e->fd < 0 && !e->off) open_modem_devices(e);
            return;
        }
    }

    void start_dump(LogEntry* e) {
        auto dump = std::make_unique<MemoryDump>();
        dump->entry = e;
        dump->joinable = pthread_create(&dump->thread, nullptr, memory_dump_thread, dump.get()) == 0;
        if (!dump->joinable) {
            TLOG_AS("modem_log_handler", "create dump thread failed!");
            memory_dump_thread(dump.get());   /* the other channels wait */
        }
        dumps.push_back(std::move(dump));
    }

    /* The dumps that are done (all of them when logging ends, after they
     * have seen it): their entries are closed and switched off for the rest
     * of the process. */
    void end_dumps(bool all) {
        for (auto it = dumps.begin(); it != dumps.end();) {
            MemoryDump& m = **it;
            if (!all && !m.done) {
                ++it;
                continue;
            }
            if (m.joinable) pthread_join(m.thread, nullptr);
            close_modem_devices(m.entry);
            m.entry->off = 1;
            hw::property_set("persist.sys.vtrx.wcnlog.result", "1");
            it = dumps.erase(it);
        }
    }
};

}  // namespace

void* modem_log_handler(void*) {
    DaemonState& d = g_daemon;
    const bool low_power = d.state == STATE_LOW_POWER;
    LowPowerRing ring;
    if (low_power && !ring.allocate()) {
        TLOG("calloc failed!");
        return nullptr;
    }

    ModemLoop loop;
    std::vector<LogEntry*>& entries = loop.entries;
    bool any = false;
    for (LogEntry* e = d.stream_list; e; e = e->next) {
        if (e->off || !is_cp(e)) continue;
        handle_init_modem_state(e);
        if (e->off) continue;
        if (!low_power) {
            pthread_mutex_lock(&e->file_lock);
            e->file = gen_outfd(e);
            pthread_mutex_unlock(&e->file_lock);
        }
        open_modem_devices(e);
        entries.push_back(e);
        if (e->fd >= 0) any = true;
    }
    if (!any) {
        TLOG("modem all disabled!");
        for (LogEntry* e : entries) {
            close_modem_devices(e);
            pthread_mutex_lock(&e->file_lock);
            if (e->file) fclose(e->file);
            e->file = nullptr;
            pthread_mutex_unlock(&e->file_lock);
        }
        return nullptr;
    }
    g_notices.clear();
    const int wake_fd = g_notices.open_pipe();
    /* The monitor ends with logging (state leaves 1) and is joined below. */
    pthread_t monitor;
    bool monitoring = false;
    if (!low_power) {
        monitoring = pthread_create(&monitor, nullptr, handle_modem_state_monitor, nullptr) == 0;
        if (!monitoring) TLOG("create monitor thread failed!");
    }
    d.modem_running = 1;

    std::vector<unsigned char> buf(CP_READ_SIZE);
    std::vector<struct pollfd> fds;
    std::vector<LogEntry*> ready_for;
    while (d.state != STATE_DISABLED) {
        Notice n;
        while (g_notices.pop(&n)) loop.act_on(n);
        loop.end_dumps(false);

        fds.clear();
        ready_for.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        ready_for.push_back(nullptr);
        for (LogEntry* e : entries) {
            if (e->off || e->fd < 0) continue;
            /* A diag channel that is also the log channel is the dump's
             * while one runs. */
            if (e->fd == e->dump_fd && loop.dumping(e)) continue;
            fds.push_back({e->fd, POLLIN, 0});
            ready_for.push_back(e);
        }
        int rc = hw::poll(fds.data(), fds.size(), 3000);
        if (rc < 0) {
            hw::sleep(1);
            continue;
        }
        if (rc == 0) continue;
        if (fds[0].revents) g_notices.drain();
        for (size_t i = 1; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            LogEntry* e = ready_for[i];
            if (e->off || e->fd < 0) continue;
            const bool hangup = fds[i].revents & (POLLHUP | POLLERR | POLLNVAL);
            ssize_t n = hw::read(e->fd, buf.data(), buf.size());
            if (n > 0) {
                size_t len = static_cast<size_t>(n);
                if (!low_power) {
                    write_cp_data(e, buf.data(), len);
                } else if (starts_with(e->name.c_str(), "cp0")) {
                    ring.append(buf.data(), len);
                    if (d.cp_dump_request) {
                        d.cp_dump_request = 0;
                        write_ring_file(ring, e);
                    }
                }
                continue;
            }
            /* End of input on a channel that hung up is a failure: waiting
             * on it again would return at once, forever. */
            if ((n == 0 && !hangup) || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
            TLOG("read %s log failed!", e->name.c_str());
            if (loop.dumping(e)) {
                /* Its diag channel stays the dump's; the entry goes off after it. */
                hw::close(e->fd);
                e->fd = -1;
                continue;
            }
            close_modem_devices(e);
            hw::sleep(1);
            open_modem_devices(e);
        }
    }
    /* Running dumps see the stop and end, cut short. */
    loop.end_dumps(true);

    /* What is still buffered reaches the files: nothing flushes them once
     * the daemon has stopped. */
    for (LogEntry* e : entries) {
        pthread_mutex_lock(&e->file_lock);
        if (e->file) fflush(e->file);
        pthread_mutex_unlock(&e->file_lock);
    }
    if (monitoring) pthread_join(monitor, nullptr);
    g_notices.close_pipe();
    g_notices.clear();
    d.modem_running = 0;
    return nullptr;
}

namespace {
/* Registers the worker and the file-open records with start-up. */
struct ModemHooks {
    // Runs during static initialisation, so the hooks are registered without a call from
    // elsewhere. For a file, the version is written first, then the time-sync record is appended
    // to path.
    ModemHooks() {
        g_hooks.modem_worker = modem_log_handler;
        g_hooks.before_cp_open = [](LogEntry* entry, const char* path) {
            write_modem_version(entry);
            write_modem_timestamp(entry, path);
        };
    }
} g_modem_hooks;
}  // namespace
