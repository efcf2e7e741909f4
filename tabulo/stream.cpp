/* stream.cpp -- the stream worker: kernel messages and the Android log
 * buffers, one formatted text line per record, appended to one file per
 * stream. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

void write_banner_text(LogEntry* e, const char* text) {
    if (e->file) fputs(text, e->file);
}

/* Per-entry reader state of the worker. */
struct Reader {
    LogEntry* entry;
    Source source;
    KmsgCarry carry;  /* kernel: text after the last newline of the last read */
};

void emit_kernel(void* ctx, const char* text, size_t len) {
    stream_write(static_cast<LogEntry*>(ctx), text, len);
}

/* Closes a failed source, waits, and opens it again; a source that cannot be
 * reopened keeps fd -1 and so stays out of the wait set. Reports as the
 * worker. */
void reopen_source(LogEntry* e) {
    TLOG_AS("stream_log_handler", "read %s log failed!", e->name.c_str());
    hw::close(e->fd);
    e->fd = -1;
    hw::sleep(1);
    e->fd = open_device(e, source_path(e).c_str());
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

/* Caller holds file_lock. */
void write_lost_marker(LogEntry* entry) {
    write_banner_text(entry, "\n## APMessageLost, retry ##\n");
}

int stream_write(LogEntry* entry, const char* text, size_t length) {
    pthread_mutex_lock(&entry->file_lock);
    for (int attempt = 1; attempt <= 6; attempt++) {
        if (entry->file && fwrite(text, 1, length, entry->file) == length) {
            long long total = static_cast<long long>(entry->written) + length;
            entry->written = total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
            check_rotate(entry);
            pthread_mutex_unlock(&entry->file_lock);
            return 0;
        }
        /* The file is broken (or could not be opened): start it again and
         * mark where text was lost. The lock is not held during the pause so
         * that flushing of other callers is not held up. */
        if (entry->file) fclose(entry->file);
        entry->file = nullptr;
        pthread_mutex_unlock(&entry->file_lock);
        hw::sleep(1);
        pthread_mutex_lock(&entry->file_lock);
        entry->file = gen_outfd(entry);
        write_lost_marker(entry);
    }
    pthread_mutex_unlock(&entry->file_lock);
    return -1;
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

    std::vector<struct pollfd> fds;
    std::vector<Reader*> ready_for;
    char in[LOGGER_ENTRY_MAX_LEN + 1];
    char line_buf[512];

    while (d.state == STATE_ENABLED) {
        /* The wait set is rebuilt on each pass from the open sources. */
        fds.clear();
        ready_for.clear();
        for (Reader& r : readers) {
            if (r.entry->off || r.entry->fd < 0) continue;
            fds.push_back({r.entry->fd, POLLIN, 0});
            ready_for.push_back(&r);
        }
        int rc = hw::poll(fds.data(), fds.size(), 3000);
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno != EINTR) hw::sleep(1);
            continue;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            Reader& r = *ready_for[i];
            LogEntry* e = r.entry;
            if (e->off || e->fd < 0) continue;
            const bool hangup = fds[i].revents & (POLLHUP | POLLERR | POLLNVAL);

            if (r.source == SRC_KERNEL) {
                char buf[KMSG_IN_SIZE];
                ssize_t n = ::read(e->fd, buf, KMSG_IN_SIZE - 1);
                if (n > 0) {
                    char prefix[128];
                    kmsg_time_prefix(prefix, sizeof prefix);
                    kmsg_prefix_lines(&r.carry, buf, static_cast<size_t>(n), prefix,
                                      emit_kernel, e);
                    continue;
                }
                /* End of input on a source that hung up is a failure: waiting
                 * on it again would return at once, forever. */
                if ((n == 0 && !hangup) || (n < 0 && (errno == EINTR || errno == EAGAIN)))
                    continue;
                reopen_source(e);
                continue;
            }

            ssize_t n = ::read(e->fd, in, LOGGER_ENTRY_MAX_LEN);
            if (n > 0) {
                char* line = nullptr;
                size_t len = 0;
                int expected = 0, got = 0;
                RecordResult res = format_logger_record(
                    in, static_cast<size_t>(n), r.source == SRC_EVENTS, d.log_format,
                    d.event_tag_map, line_buf, sizeof line_buf, &line, &len, &expected, &got);
                if (res == RECORD_BAD_LENGTH) {
                    TLOG("tabulo read: unexpected length. Expected %d, got %d\n", expected,
                         got);
                    tabulo_exit();
                }
                if (res == RECORD_LINE) {
                    stream_write(e, line, len);
                    if (line != line_buf) free(line);
                }
                continue;
            }
            if ((n == 0 && !hangup) || (n < 0 && (errno == EINTR || errno == EAGAIN)))
                continue;
            reopen_source(e);
        }
    }

    if (d.event_tag_map) android_closeEventTagMap(d.event_tag_map);
    d.event_tag_map = nullptr;
    d.stream_running = 0;
    return nullptr;
}
