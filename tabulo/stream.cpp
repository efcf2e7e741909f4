/* stream.cpp -- the stream worker: kernel messages and the Android log
 * buffers, one formatted text line per record, appended to one file per
 * stream. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* The sources the stream worker reads, by the start of an entry's name. */
enum Source { SRC_NONE, SRC_KERNEL, SRC_MAIN, SRC_SYSTEM, SRC_RADIO, SRC_EVENTS };

Source source_of(const LogEntry* e) {
    const char* n = e->name.c_str();
    if (starts_with(n, "kernel")) return SRC_KERNEL;
    if (starts_with(n, "main")) return SRC_MAIN;
    if (starts_with(n, "system")) return SRC_SYSTEM;
    if (starts_with(n, "radio")) return SRC_RADIO;
    if (starts_with(n, "events")) return SRC_EVENTS;
    return SRC_NONE;
}

/* "/proc/kmsg" or "/dev/log/NAME". */
std::string source_path(const LogEntry* e) {
    if (source_of(e) == SRC_KERNEL) return "/proc/kmsg";
    return std::string("/dev/log/") + e->name;
}

/* Caller holds file_lock: banners go through the same buffer as records. */
void write_banner_text(LogEntry* e, const char* text) {
    e->pending.append(text);
}

/* Per-entry reader state of the worker. */
struct Reader {
    LogEntry* entry;
    Source source;
    KmsgCarry carry;       /* kernel: text after the last newline of the last read */
    int waited_fd = -1;    /* descriptor the worker waits on, -1: none */
    bool polled = false;   /* the epoll set refused it: polled instead */
    uint32_t revents = 0;  /* EPOLL* events of this pass */
};

/* The worker's epoll set. A source is added once and stays until it fails
 * or is switched off; it is taken out before its descriptor is closed, so
 * that a reopened source that gets the same number is added afresh. */
struct SourceWait {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<struct epoll_event> events;
    std::vector<struct pollfd> fds;

    SourceWait() = default;
    SourceWait(const SourceWait&) = delete;
    SourceWait& operator=(const SourceWait&) = delete;
    ~SourceWait() {
        if (ep >= 0) ::close(ep);
    }

    /* Brings the wait up to date with the entry: its open descriptor in the
     * set (or polled), nothing for a closed or switched-off source. A new
     * descriptor is made non-blocking: the worker reads a source until it
     * has nothing more. */
    void sync(Reader& r, uint32_t index) {
        const int want = !r.entry->off && r.entry->fd >= 0 ? r.entry->fd : -1;
        if (want == r.waited_fd) return;
        forget(r);
        if (want < 0) return;
        const int fl = ::fcntl(want, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(want, F_SETFL, fl | O_NONBLOCK);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u32 = index;
        r.waited_fd = want;
        r.polled = ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, want, &ev) != 0;
    }

    /* Waits at most timeout_ms (handset time) for the open sources; those
     * with something to read (or hung up) go into ready, with their events.
     * Returns what poll or epoll_wait returned. A source the set refuses (a
     * regular file) is polled, with the set's own descriptor beside it, which
     * is readable while one of its sources is; with no set at all every
     * source is polled. */
    int wait(std::vector<Reader>& readers, int timeout_ms, std::vector<Reader*>& ready) {
        ready.clear();
        bool any_polled = ep < 0;
        for (size_t i = 0; i < readers.size(); i++) {
            sync(readers[i], static_cast<uint32_t>(i));
            if (readers[i].polled) any_polled = true;
        }
        events.resize(std::max<size_t>(readers.size(), 1));
        const int max = static_cast<int>(events.size());
        int rc;
        if (!any_polled) {
            rc = hw::epoll_wait(ep, events.data(), max, timeout_ms);
            for (int i = 0; i < rc; i++) take(readers, events[static_cast<size_t>(i)], ready);
            return rc;
        }
        fds.clear();
        for (Reader& r : readers)
            if (r.polled) fds.push_back({r.waited_fd, POLLIN, 0});
        if (ep >= 0) fds.push_back({ep, POLLIN, 0});
        rc = hw::poll(fds.data(), fds.size(), timeout_ms);
        if (rc <= 0) return rc;
        size_t k = 0;
        for (Reader& r : readers) {
            if (!r.polled) continue;
            const short re = fds[k++].revents;
            if (!re) continue;
            r.revents = (re & POLLIN ? EPOLLIN : 0u) | (re & POLLHUP ? EPOLLHUP : 0u) |
                        (re & (POLLERR | POLLNVAL) ? EPOLLERR : 0u);
            ready.push_back(&r);
        }
        if (ep >= 0 && fds.back().revents) {
            int n = ::epoll_wait(ep, events.data(), max, 0);
            for (int i = 0; i < n; i++) take(readers, events[static_cast<size_t>(i)], ready);
        }
        return rc;
    }

    /* Takes the source out of the wait; called before its descriptor is
     * closed. */
    void forget(Reader& r) {
        if (r.waited_fd >= 0 && !r.polled) ::epoll_ctl(ep, EPOLL_CTL_DEL, r.waited_fd, nullptr);
        r.waited_fd = -1;
        r.polled = false;
    }

  private:
    static void take(std::vector<Reader>& readers, const struct epoll_event& ev,
                     std::vector<Reader*>& ready) {
        Reader& r = readers[ev.data.u32];
        r.revents = ev.events;
        ready.push_back(&r);
    }
};

void emit_kernel(void* ctx, const char* text, size_t len) {
    stream_write(static_cast<LogEntry*>(ctx), text, len);
}

/* Closes a failed source (out of the wait first) and tries to open it
 * again at once; when that fails the source is left out of the wait and
 * retried by retry_sources on its own schedule, so no other stream waits
 * for it. Reports as the worker. */
void reopen_source(SourceWait& wait, Reader& r) {
    LogEntry* e = r.entry;
    TLOG_AS("stream_log_handler", "read %s log failed!", e->name.c_str());
    wait.forget(r);
    hw::close(e->fd);
    /* One attempt: a pause here would hold up every other stream. */
    e->fd = hw::open(source_path(e).c_str(), O_RDWR);
    if (e->fd < 0) TLOG_AS("open_device", "Unable to open log device '%s'.", source_path(e).c_str());
    e->source_retry_ms = e->fd < 0 ? hw::monotonic_ms() + 1000 : 0;
}

/* Reopens failed sources whose time has come; returns the milliseconds to
 * the next pending retry (or fallback when none waits). */
int retry_sources(std::vector<Reader>& readers, int fallback) {
    /* The usual pass has nothing to retry: no clock read then. */
    bool any = false;
    for (const Reader& r : readers)
        if (!r.entry->off && r.entry->fd < 0 && r.entry->source_retry_ms) any = true;
    if (!any) return fallback;
    int64_t now = hw::monotonic_ms();
    int64_t next = -1;
    for (Reader& r : readers) {
        LogEntry* e = r.entry;
        if (e->off || e->fd >= 0 || e->source_retry_ms == 0) continue;
        if (now >= e->source_retry_ms) {
            e->fd = hw::open(source_path(e).c_str(), O_RDWR);
            e->source_retry_ms = e->fd < 0 ? now + 1000 : 0;
        }
        if (e->source_retry_ms && (next < 0 || e->source_retry_ms < next)) next = e->source_retry_ms;
    }
    if (next < 0) return fallback;
    int64_t wait = next - now;
    return wait < 0 ? 0 : (wait < fallback ? static_cast<int>(wait) : fallback);
}

/* Records read per source and pass before the next source's turn. */
constexpr int kDrainMax = 64;

enum ReadResult {
    READ_MORE,    /* a read: there may be more */
    READ_NONE,    /* nothing now (would block, interrupted, source closed) */
    READ_END,     /* end of input */
    READ_FAILED,  /* the read failed */
};

/* One read of a source: kernel text prefixed line by line, or one logger
 * record formatted; either goes to the entry's stream. */
ReadResult read_source(Reader& r, char* in, char* line_buf, size_t line_buf_size) {
    DaemonState& d = g_daemon;
    LogEntry* e = r.entry;
    if (e->off || e->fd < 0) return READ_NONE;
    ssize_t n;
    if (r.source == SRC_KERNEL) {
        char buf[KMSG_IN_SIZE];
        n = hw::read(e->fd, buf, KMSG_IN_SIZE - 1);
        if (n > 0) {
            char prefix[128];
            kmsg_time_prefix(prefix, sizeof prefix);
            kmsg_prefix_lines(&r.carry, buf, static_cast<size_t>(n), prefix, emit_kernel, e);
            return READ_MORE;
        }
    } else {
        n = hw::read(e->fd, in, LOGGER_ENTRY_MAX_LEN);
        if (n > 0) {
            char* line = nullptr;
            size_t len = 0;
            int expected = 0, got = 0;
            RecordResult res = format_logger_record(
                in, static_cast<size_t>(n), r.source == SRC_EVENTS, d.log_format,
                d.event_tag_map, line_buf, line_buf_size, &line, &len, &expected, &got);
            if (res == RECORD_BAD_LENGTH) {
                TLOG_AS("stream_log_handler", "tabulo read: unexpected length. Expected %d, got %d\n",
                        expected, got);
                tabulo_exit();
            }
            if (res == RECORD_LINE) {
                stream_write(e, line, len);
                if (line != line_buf) free(line);
            }
            return READ_MORE;
        }
    }
    if (n == 0) return READ_END;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return READ_NONE;
    return READ_FAILED;
}

}  // namespace

/* ---- Kernel lines ------------------------------------------------------------- */

void kmsg_time_prefix(char* buf, size_t size) {
    struct timeval tv;
    hw::gettimeofday(&tv);
    time_t sec = tv.tv_sec;
    struct tm tm;
    hw::localtime_r(&sec, &tm);
    char hms[32];
    strftime(hms, sizeof hms, "%m-%d %H:%M:%S", &tm);
    snprintf(buf, size, "%s.%03d ", hms, static_cast<int>(tv.tv_usec / 1000));
}

void kmsg_prefix_lines(KmsgCarry* carry, const char* in, size_t n, const char* prefix,
                       void (*emit)(void* ctx, const char* text, size_t len), void* ctx) {
    char out[KMSG_OUT_SIZE];
    size_t used = 0;
    const size_t plen = strlen(prefix);
    /* Appends prefix + carried text + piece as one line, writing out what is
     * buffered first when the line would not fit. A line is at most
     * plen + KMSG_CARRY_MAX + KMSG_IN_SIZE + 1 bytes, which always fits. */
    auto add_line = [&](const char* piece, size_t len, bool add_newline) {
        size_t need = plen + carry->len + len + (add_newline ? 1 : 0);
        if (used + need > sizeof out) {
            emit(ctx, out, used);
            used = 0;
        }
        memcpy(out + used, prefix, plen);
        used += plen;
        memcpy(out + used, carry->text, carry->len);
        used += carry->len;
        memcpy(out + used, piece, len);
        used += len;
        if (add_newline) out[used++] = '\n';
        carry->len = 0;
    };

    /* The read is text: it ends at its first NUL (what follows never reaches
     * the file, and no NUL does). */
    n = strnlen(in, n);
    size_t pos = 0;
    while (pos < n) {
        const char* nl = static_cast<const char*>(memchr(in + pos, '\n', n - pos));
        if (!nl) break;
        size_t end = static_cast<size_t>(nl - in) + 1;  /* the newline included */
        add_line(in + pos, end - pos, false);
        pos = end;
    }
    /* Keep the unfinished line for the next read; a line that never ends is
     * written in pieces rather than growing without bound. */
    while (pos < n) {
        size_t take = n - pos;
        if (carry->len + take > KMSG_CARRY_MAX) take = KMSG_CARRY_MAX - carry->len;
        memcpy(carry->text + carry->len, in + pos, take);
        carry->len += take;
        pos += take;
        if (carry->len == KMSG_CARRY_MAX) add_line("", 0, true);
    }
    if (used) emit(ctx, out, used);
}

/* ---- Logger records ---------------------------------------------------------------- */

const char* filter_for_level(int level) {
    switch (level) {
    case 2: return "*:V";
    case 3: return "*:D";
    case 4: return "*:I";
    case 5: return "*:W";
    case 6: return "*:E";
    case 7: return "*:F";
    case 8: return "*:S";
    default: return "*:D";
    }
}

RecordResult format_logger_record(char* buf, size_t n, bool events, AndroidLogFormat* format,
                                  const EventTagMap* map, char* line_buf, size_t line_buf_size,
                                  char** line, size_t* line_len, int* expected, int* got) {
    logger_entry header;
    if (n >= sizeof header) memcpy(&header, buf, sizeof header);
    const int payload = n >= sizeof header ? header.len : -1;
    const int received = static_cast<int>(n) - static_cast<int>(sizeof header);
    if (n < sizeof header || payload != received) {
        *expected = payload;
        *got = received;
        return RECORD_BAD_LENGTH;
    }
    buf[sizeof header + header.len] = '\0';

    /* The header is copied out so that the decoders see an aligned record. */
    alignas(logger_entry) char record[LOGGER_ENTRY_MAX_LEN + 1];
    memcpy(record, buf, n + 1);
    const auto* rec = reinterpret_cast<const logger_entry*>(record);

    AndroidLogEntry entry;
    char scratch[LOGGER_ENTRY_MAX_LEN];
    int rc = events ? android_log_processBinaryLogBuffer(rec, &entry, map, scratch,
                                                         sizeof scratch)
                    : android_log_processLogBuffer(rec, &entry);
    if (rc < 0) return RECORD_DROPPED;
    if (!android_log_shouldPrintLine(format, entry.tag, entry.priority)) return RECORD_DROPPED;
    *line = android_log_formatLogLine(format, line_buf, line_buf_size, &entry, line_len);
    return *line ? RECORD_LINE : RECORD_DROPPED;
}

/* ---- Devices, banners, writing ---------------------------------------------------------- */

int open_device(LogEntry* entry, const char* path) {
    (void)entry;
    for (int attempt = 1;; attempt++) {
        int fd = hw::open(path, O_RDWR);
        if (fd >= 0) return fd;
        if ((errno != EINTR && errno != EAGAIN) || attempt == 6) break;
        hw::sleep(1);
    }
    TLOG("Unable to open log device '%s'.", path);
    return -1;
}

void write_time_banner(LogEntry* entry) {
    struct timeval tv;
    hw::gettimeofday(&tv);
    time_t sec = tv.tv_sec;
    struct tm tm;
    hw::localtime_r(&sec, &tm);
    char text[128];
    snprintf(text, sizeof text, "\n============  %02d-%02d-%02d %02d:%02d:%02d  ==============\n",
             tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    pthread_mutex_lock(&entry->file_lock);
    write_banner_text(entry, text);
    pthread_mutex_unlock(&entry->file_lock);
}

/* Caller holds file_lock. Writes the marker straight to the file; true when
 * all of it went in. */
void write_lost_marker(LogEntry* entry) {
    char text[128];
    snprintf(text, sizeof text, "\n## APMessageLost, retry ##\n## %lld bytes lost ##\n", entry->lost);
    size_t len = strlen(text);
    if (entry->file && write_all(fileno(entry->file), text, len) == static_cast<ssize_t>(len))
        entry->lost = 0;
}

namespace {

/* Caller holds file_lock. Opens the entry's file when it has none and its
 * retry time has come; a failure sets the next attempt (1 s, doubling up to
 * 30 s) instead of waiting for it. */
bool ensure_file(LogEntry* e) {
    if (e->file) return true;
    int64_t now = hw::monotonic_ms();
    if (now < e->file_retry_ms) return false;
    e->file = gen_outfd(e);
    if (e->file) {
        e->file_backoff_ms = 0;
        return true;
    }
    e->file_backoff_ms = e->file_backoff_ms ? std::min(e->file_backoff_ms * 2, 30000) : 1000;
    e->file_retry_ms = now + e->file_backoff_ms;
    return false;
}

/* Caller holds file_lock. Gives up the oldest whole lines until at most
 * STREAM_PENDING_MAX bytes wait; they are counted as lost and no longer as
 * written. */
void trim_pending(LogEntry* e) {
    if (e->pending.size() <= STREAM_PENDING_MAX) return;
    size_t drop = e->pending.size() - STREAM_PENDING_MAX;
    size_t nl = e->pending.find('\n', drop - 1);
    drop = nl == std::string::npos ? e->pending.size() : nl + 1;
    e->lost += static_cast<long long>(drop);
    e->pending.erase(0, drop);
    e->written = e->written > static_cast<int>(drop) ? e->written - static_cast<int>(drop) : 0;
}

}  // namespace

int stream_flush(LogEntry* entry) {
    if (entry->pending.empty() && entry->lost == 0) return 0;
    if (!ensure_file(entry)) return -1;
    if (entry->lost) {
        write_lost_marker(entry);
        if (entry->lost) return -1;
    }
    const std::string& p = entry->pending;
    size_t done = 0;
    int fd = fileno(entry->file);
    int err = 0;
    while (done < p.size()) {
        ssize_t n = hw::write(fd, p.data() + done, p.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    entry->pending.erase(0, done);
    if (entry->pending.empty()) return 0;
    /* A full card keeps the file (the space may come back); anything else
     * means the file itself is broken: open it again on the next attempt. */
    if (err != ENOSPC && err != EDQUOT) {
        fclose(entry->file);
        entry->file = nullptr;
    }
    return -1;
}

int stream_write(LogEntry* entry, const char* text, size_t length) {
    pthread_mutex_lock(&entry->file_lock);
    entry->pending.append(text, length);
    /* written counts what is in the file or on its way there (banners and
     * markers are not counted); bytes given up are taken off again. */
    long long total = static_cast<long long>(entry->written) + static_cast<long long>(length);
    entry->written = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
    long long lost_before = entry->lost;
    if (entry->pending.size() >= STREAM_FLUSH_BYTES) stream_flush(entry);
    /* No rotation while the card refuses writes (text piling up): each one
     * would give up an older file for nothing. */
    if (entry->file && entry->pending.size() < STREAM_FLUSH_BYTES) check_rotate(entry);
    trim_pending(entry);
    int ret = entry->lost > lost_before ? -1 : 0;
    pthread_mutex_unlock(&entry->file_lock);
    return ret;
}

/* ---- The worker ----------------------------------------------------------------------------- */

void* stream_log_handler(void*) {
    DaemonState& d = g_daemon;
    d.stream_running = 1;

    std::vector<Reader> readers;
    int main_level = -1;
    for (LogEntry* e = d.stream_list; e; e = e->next) {
        if (e->off) continue;
        Source src = source_of(e);
        if (src == SRC_NONE) continue;
        e->fd = open_device(e, source_path(e).c_str());
        pthread_mutex_lock(&e->file_lock);
        char dir[512];
        repair_numbering(e, gen_logpath(dir, sizeof dir, e));
        e->file = gen_outfd(e);
        pthread_mutex_unlock(&e->file_lock);
        write_time_banner(e);
        if (src == SRC_MAIN) main_level = e->level;
        if (src == SRC_EVENTS && !d.event_tag_map) {
            std::string map = hw::path(EVENT_TAG_MAP);
            d.event_tag_map = android_openEventTagMap(map.c_str());
            if (!d.event_tag_map) {
                /* Without a tag map event records cannot be decoded. */
                TLOG("open event tag map %s failed.", EVENT_TAG_MAP);
                e->off = 1;
                if (e->fd >= 0) hw::close(e->fd);
                e->fd = -1;
                pthread_mutex_lock(&e->file_lock);
                stream_flush(e);
                if (e->file) fclose(e->file);
                e->file = nullptr;
                pthread_mutex_unlock(&e->file_lock);
                continue;
            }
        }
        readers.push_back(Reader{e, src, {}});
    }

    d.log_format = android_log_format_new();
    d.print_format = android_log_formatFromString("threadtime");
    android_log_setPrintFormat(d.log_format, d.print_format);
    /* With no main entry the usual default filter applies. */
    android_log_addFilterString(d.log_format, filter_for_level(main_level < 0 ? 3 : main_level));

    /* The sources wait in one epoll set, kept from pass to pass: a pass
     * costs one wait, however many sources are open, and then the reads of
     * what came. */
    SourceWait wait;
    if (wait.ep < 0) TLOG("epoll_create1 failed, polling the sources.");
    std::vector<Reader*> ready;
    char in[LOGGER_ENTRY_MAX_LEN + 1];
    char line_buf[512];

    while (d.state == STATE_ENABLED) {
        int timeout = retry_sources(readers, 3000);
        int rc = wait.wait(readers, timeout, ready);
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno != EINTR) hw::sleep(1);
            continue;
        }
        for (Reader* rp : ready) {
            Reader& r = *rp;
            const bool hangup = r.revents & (EPOLLHUP | EPOLLERR);
            /* Reads until the source has nothing more (its descriptor does
             * not block), so a run of records costs one wait; at most
             * kDrainMax, so that one busy source does not hold up the others. */
            for (int k = 0; k < kDrainMax; k++) {
                ReadResult res = read_source(r, in, line_buf, sizeof line_buf);
                if (res == READ_MORE) continue;
                /* End of input on a source that hung up is a failure: waiting
                 * on it again would return at once, forever. */
                if (res == READ_FAILED || (res == READ_END && hangup)) reopen_source(wait, r);
                break;
            }
        }
    }

    if (d.event_tag_map) android_closeEventTagMap(d.event_tag_map);
    d.event_tag_map = nullptr;
    d.stream_running = 0;
    return nullptr;
}
