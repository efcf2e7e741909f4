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
#include <unistd.h>

#include <vector>

namespace {

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

const CpInfo kCpTable[] = {
    {"cp0", "persist.modem.w.enable", nullptr, "ro.modem.w.diag", "/data/w_timesyncfifo",
     "/proc/cpw/mem", "%s_memory_%d%02d-%02d-%02d-%02d-%02d.log"},
    {"cp1", "persist.modem.t.enable", "ro.modem.t.log", "ro.modem.t.diag",
     "/data/td_timesyncfifo", "/proc/cpt/mem", "%s_memory_%d%02d-%02d-%02d-%02d-%02d.log"},
    {"cp2", "ro.modem.wcn.enable", nullptr, "ro.modem.wcn.diag", nullptr, "/proc/cpwcn/mem",
     "%s_memory_%d%02d%02d%02d%02d%02d.log"},
    {"cp3", "persist.modem.l.enable", "ro.modem.l.log", "ro.modem.l.diag",
     "/data/l_timesyncfifo", "/proc/cpl/mem", "%s_memory_%d%02d%02d%02d%02d%02d.log"},
};

/* Notice tags, tested in this order on the start of a notice. */
const struct {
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
        if (e->file && fwrite(buf, n, 1, e->file) == 1) {
            long long total = static_cast<long long>(e->written) + static_cast<long long>(n);
            e->written = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
            check_rotate(e);
            break;
        }
        if (e->file) fclose(e->file);
        e->file = nullptr;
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
    for (const CpInfo& c : kCpTable)
        if (starts_with(name, c.name)) return &c;
    return nullptr;
}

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

void LowPowerRing::append(const void* bytes, size_t n) {
    if (!data || n == 0) return;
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
    hw::property_get(cp->enable_prop, value, "");
    bool enabled = atoi(value) != 0;
    TLOG("Init %s state is '%s'.", entry->name.c_str(), enabled ? "enable" : "disable");
    if (!enabled) entry->off = 1;
}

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

void handle_dump_zephal_sipc_info() {
    TLOG("Start to dump SIPC info.");
    char misc[512], dir[512];
    log_dir_path(misc, sizeof misc, "misc");
    log_dir_path(dir, sizeof dir, "misc/sipc");
    /* misc exists only when a start-up snapshot ran; it is made here too. */
    if (!make_dir(misc) || !make_dir(dir)) tabulo_exit();
    struct tm tm = local_now();
    for (const char* name : {"smsg", "sbuf", "sblock"}) {
        char src[64], dst[640];
        snprintf(src, sizeof src, "/d/sipc/%s", name);
        snprintf(dst, sizeof dst, "%s/%02d-%02d-%02d_%s.log", dir, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 name);
        cp_file(src, dst);
    }
}

static int prop_int(const char* name, const char* def) {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get(name, value, def);
    return atoi(value);
}

/* A notice of an assert on a processor that is logged: the assert flag set
 * and the IPC state saved. */
static void note_assert(const char* text) {
    if (!find_modem_entry(text)) return;
    g_daemon.modem_assert = 1;
    handle_dump_zephal_sipc_info();
}

/* The same notice when the processor resets itself: the reset flag set, and
 * a log line in the name of func, the handler of the notice. */
static void note_reset(const char* text, const char* func) {
    if (!find_modem_entry(text)) return;
    g_daemon.modem_reset = 1;
    TLOG_AS(func, "waiting for Modem Alive.");
}

void handle_socket_modem(const char* text) {
    DaemonState& d = g_daemon;
    int reset = prop_int("persist.sys.vtrx.modemreset", "0");
    if (strstr(text, "Modem Assert")) {
        if (reset != 0)
            note_reset(text, __func__);
        else
            note_assert(text);
    } else if (strstr(text, "Modem Alive")) {
        if (find_modem_entry(text)) d.modem_alive = 1;
    } else if (strstr(text, "Modem Blocked")) {
        note_assert(text);
    }
}

void handle_socket_wcn(const char* text) {
    DaemonState& d = g_daemon;
    int wcnlog = prop_int("persist.sys.vtrx.wcnlog", "1");
    int wcnreset = prop_int("persist.sys.vtrx.wcnreset", "0");
    if (strstr(text, "WCN-CP2-EXCEPTION")) {
        if (wcnlog > 0)
            note_assert(text);
        else if (wcnreset != 0)
            note_reset(text, __func__);
    } else if (strstr(text, "WCN-CP2-ALIVE")) {
        if (find_modem_entry(text)) d.modem_alive = 1;
    }
}

/* One notice socket ready: the text, or after an end or error a reconnect
 * 10 s later. Returns the (possibly new) descriptor. */
static int serve_notice(int fd, const char* server, void (*handle)(const char*)) {
    char text[129] = {};
    ssize_t n = hw::read(fd, text, 128);
    if (n > 0) {
        text[n] = '\0';
        TLOG_AS("handle_modem_state_monitor", "get %d bytes %s", static_cast<int>(n), text);
        handle(text);
        return fd;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return fd;
    TLOG_AS("handle_modem_state_monitor", "get 0 bytes, sleep 10s, reconnect socket.");
    ::close(fd);
    for (int i = 0; i < 10 && g_daemon.state == STATE_ENABLED; i++) hw::sleep(1);
    if (g_daemon.state != STATE_ENABLED) return -1;
    return connect_socket_server(server);
}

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
    FILE* f = hw::fopen(path, "w+e");
    if (!f) {
        TLOG("open file %s failed!", path);
        return;
    }
    fputs(value, f);
    fclose(f);
}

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

void handle_dump_modem_memory_from_proc(LogEntry* entry) {
    const CpInfo* cp = cp_info_of(entry->name.c_str());
    if (!cp) return;
    TLOG("Start to dump %s memory for zephal.", entry->name.c_str());
    struct tm tm = local_now();
    char name[192], path[768];
    snprintf(name, sizeof name, cp->proc_dump_fmt, entry->name.c_str(), tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    snprintf(path, sizeof path, "%s/%s/%s/%s", g_daemon.current_logpath, g_daemon.log_dir_name,
             entry->name.c_str(), name);
    /* The image is copied in the daemon (no shell). It is appended, so that
     * when its name is that of the diag dump of the same second, the chunks
     * already there are kept. */
    FILE* in = hw::fopen(cp->proc_mem, "rbe");
    FILE* out = in ? hw::fopen(path, "abe") : nullptr;
    if (in && out) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            if (fwrite(buf, 1, n, out) != n) break;
    } else {
        TLOG("copy %s to %s failed.", cp->proc_mem, path);
    }
    if (out) fclose(out);
    if (in) fclose(in);
    TLOG("Dump %s memory completed for zephal.", entry->name.c_str());
}

void handle_dump_modem_memory(LogEntry* entry) {
    DaemonState& d = g_daemon;
    const char* name = entry->name.c_str();
    TLOG("Start to dump %s memory.", name);
    if (entry->dump_fd < 0) {
        TLOG("Dumping cp memory device node is closed.");
        return;
    }
    /* The request is repeated every second until it is taken (while the
     * daemon runs). */
    while (write_all(entry->dump_fd, "3\n", 2) != 2) {
        if (d.state == STATE_DISABLED) return;
        hw::sleep(1);
    }
    struct tm tm = local_now();
    char path[768];
    snprintf(path, sizeof path, "%s/%s/%s/%s_memory_%d%02d-%02d-%02d-%02d-%02d.log",
             d.current_logpath, d.log_dir_name, name, name, tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    FILE* f = hw::fopen(path, "abe");
    if (!f) {
        TLOG("open modem memory file failed!");
        return;
    }

    std::vector<unsigned char> buf(CP_READ_SIZE);
    int chunks = 0, empty = 0, wait_errors = 0;
    for (;;) {
        struct pollfd p = {entry->dump_fd, POLLIN, 0};
        int rc = hw::poll(&p, 1, 3000);
        if (rc == 0) break;   /* 3 s of silence: the image is complete */
        if (rc < 0) {
            TLOG("select error");
            if (++wait_errors >= DUMP_MAX_WAIT_ERRORS) break;
            hw::sleep(1);
            continue;
        }
        wait_errors = 0;
        ssize_t n = hw::read(entry->dump_fd, buf.data(), buf.size());
        if (n <= 0) {
            TLOG("fd=%d read %d is lower than 0", entry->dump_fd, static_cast<int>(n));
            if (++empty >= DUMP_MAX_EMPTY_READS) break;
            hw::sleep(1);
            continue;
        }
        empty = 0;
        fwrite(buf.data(), 1, static_cast<size_t>(n), f);
        chunks++;
    }
    fflush(f);
    if (chunks < DUMP_MIN_CHUNKS) handle_dump_modem_memory_from_proc(entry);
    TLOG("select timeout ->save finsh");
    TLOG("Dump %s memory completed.", name);
    fclose(f);
}

void modem_request_ring_dump() { g_daemon.cp_dump_request = 1; }

/* ---- The worker ------------------------------------------------------------------------------- */

void* modem_log_handler(void*) {
    DaemonState& d = g_daemon;
    const bool low_power = d.state == STATE_LOW_POWER;
    LowPowerRing ring;
    if (low_power && !ring.allocate()) {
        TLOG("calloc failed!");
        return nullptr;
    }

    std::vector<LogEntry*> entries;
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
        LogEntry* e = d.modem_current;
        if (d.modem_assert && e) {
            TLOG("Modem %s Assert!", e->name.c_str());
            broadcast(kDumpStart);
            handle_dump_modem_memory(e);
            broadcast(kDumpEnd);
            close_modem_devices(e);
            e->off = 1;
            d.modem_assert = 0;
            hw::property_set("persist.sys.vtrx.wcnlog.result", "1");
        }
        e = d.modem_current;
        if (d.modem_reset && e) {
            TLOG("Modem %s Reset!", e->name.c_str());
            close_modem_devices(e);
            d.modem_reset = 0;
        }
        e = d.modem_current;
        if (d.modem_alive && e) {
            TLOG("Modem %s Alive!", e->name.c_str());
            if (e->fd < 0 && !e->off) open_modem_devices(e);
            d.modem_alive = 0;
        }

        fds.clear();
        ready_for.clear();
        for (LogEntry* e : entries) {
            if (e->off || e->fd < 0) continue;
            fds.push_back({e->fd, POLLIN, 0});
            ready_for.push_back(e);
        }
        int rc = hw::poll(fds.data(), fds.size(), 3000);
        if (rc < 0) {
            hw::sleep(1);
            continue;
        }
        if (rc == 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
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
            close_modem_devices(e);
            hw::sleep(1);
            open_modem_devices(e);
        }
    }

    /* What is still buffered reaches the files: nothing flushes them once
     * the daemon has stopped. */
    for (LogEntry* e : entries) {
        pthread_mutex_lock(&e->file_lock);
        if (e->file) fflush(e->file);
        pthread_mutex_unlock(&e->file_lock);
    }
    if (monitoring) pthread_join(monitor, nullptr);
    d.modem_running = 0;
    return nullptr;
}

namespace {
/* Registers the worker and the file-open records with start-up. */
struct ModemHooks {
    ModemHooks() {
        g_hooks.modem_worker = modem_log_handler;
        g_hooks.before_cp_open = [](LogEntry* entry, const char* path) {
            write_modem_version(entry);
            write_modem_timestamp(entry, path);
        };
    }
} g_modem_hooks;
}  // namespace
