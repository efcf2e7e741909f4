/* modem.cpp -- AT channels, the shared reply reader and the tokenizers. */
#include "core/modem.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <mutex>

#include "core/corelog.h"

int modem_count = 0;
int at_channel_fds[MODEM_MAX_CHANNELS] = {-1, -1};
char modem_version[1024] = "";

namespace {

const char* const kChannelPaths[MODEM_MAX_CHANNELS] = {"/dev/stty_w1", "/dev/stty_w4"};
int g_sfun_timeout_s = 30;
char g_token_separator = ',';

/* One exchange at a time: the reply reader below is shared by every channel. */
std::mutex g_at_lock;

/* ---- Reply reader ---------------------------------------------------------------
 * Data read from a channel, the end of that data and the next unread line.
 * One per process. */
constexpr size_t kReadBufSize = 2048;
char g_rbuf[kReadBufSize + 1];
char* g_rend = g_rbuf;
char* g_rcur = nullptr;

char* skip_line_ends(char* p) {
    while (*p == '\r' || *p == '\n') p++;
    return p;
}

/* A line is "> " alone (the prompt, nothing after it) or ends at the first
 * carriage return or line feed; nullptr while the line is incomplete. */
char* at_find_line_end(char* p) {
    if (p[0] == '>' && p[1] == ' ' && p[2] == '\0') return p + 2;
    for (; *p; p++)
        if (*p == '\r' || *p == '\n') return p;
    return nullptr;
}

/* Waits until fd is readable for at most timeout_s. An interrupted wait waits
 * again for the full time. 1 readable, 0 time-out, -1 error. */
int wait_readable(int fd, int timeout_s) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int rc = hw::poll(&p, 1, timeout_s * 1000);
        if (rc > 0) return 1;
        if (rc == 0) {
            CORE_LOG("[%s], select time out\n\n", "modem_send_at");
            return 0;
        }
        CORE_LOG("[%s], select err:%s \n\n", "modem_send_at", strerror(errno));
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

void reader_reset() {
    g_rend = g_rbuf;
    g_rcur = nullptr;
    g_rbuf[0] = '\0';
}

/* The next complete reply line, terminated in place, or nullptr when the
 * channel fails, closes or stays silent for timeout_s while a line is
 * incomplete. */
char* at_read_line(int fd, int timeout_s) {
    char* eol = nullptr;
    if (g_rcur && g_rcur < g_rend) {
        g_rcur = skip_line_ends(g_rcur);
        if (g_rcur < g_rend) {
            eol = at_find_line_end(g_rcur);
            if (!eol) {
                size_t len = g_rend - g_rcur;
                memmove(g_rbuf, g_rcur, len);
                g_rcur = g_rbuf;
                g_rend = g_rbuf + len;
                *g_rend = '\0';
            }
        } else {
            reader_reset();
        }
    } else {
        reader_reset();
    }
    if (!g_rcur) g_rcur = g_rbuf;

    while (!eol) {
        if ((size_t)(g_rend - g_rbuf) >= kReadBufSize) {
            /* A line longer than the buffer is dropped piece by piece. */
            reader_reset();
            g_rcur = g_rbuf;
        }
        if (wait_readable(fd, timeout_s) <= 0) return nullptr;
        ssize_t n = hw::read(fd, g_rend, kReadBufSize - (g_rend - g_rbuf));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return nullptr;
        g_rend += n;
        *g_rend = '\0';
        g_rcur = skip_line_ends(g_rcur);
        eol = at_find_line_end(g_rcur);
    }
    char* line = g_rcur;
    g_rcur = eol < g_rend ? eol + 1 : g_rend;
    *eol = '\0';
    return line;
}

/* Drops reply data nobody asked for: lines left from an earlier exchange and
 * whatever arrived since (for example the late answer to a command that timed
 * out), so that it is not taken for the answer to the next command. */
void drop_stale_input(int fd) {
    if (g_rcur && g_rcur < g_rend) {
        char* p = skip_line_ends(g_rcur);
        if (*p) CORE_LOG("[%s], drop stale reply: %s\n\n", "modem_send_at", p);
    }
    reader_reset();
    char scratch[256];
    /* Bounded, so a channel that never stops talking cannot hold the caller. */
    for (int i = 0; i < 64; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (hw::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        ssize_t n = hw::read(fd, scratch, sizeof scratch - 1);
        if (n <= 0) break;
        scratch[n] = '\0';
        CORE_LOG("[%s], drop stale reply: %s\n\n", "modem_send_at", scratch);
    }
}

}  // namespace

const char* modem_channel_path(int channel) {
    if (channel < 0 || channel >= MODEM_MAX_CHANNELS) return nullptr;
    return kChannelPaths[channel];
}

void modem_set_variant(int sfun_timeout_s, char token_separator) {
    g_sfun_timeout_s = sfun_timeout_s;
    g_token_separator = token_separator;
}

int modem_send_at(int fd, const char* command, char* reply, size_t reply_size, int timeout) {
    if (!command) {
        CORE_LOG("[%s], error param\n\n", "modem_send_at");
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_at_lock);
    if (fd < 0 && at_channel_fds[0] >= 0) fd = at_channel_fds[0];
    if (timeout <= 0) timeout = MODEM_DEFAULT_TIMEOUT_S;
    bool keep = reply && reply_size > 0;
    if (keep) reply[0] = '\0';

    if (fd >= 0) drop_stale_input(fd);
    CORE_LOG("[fd:%d] >>>> at_cmd: %s\n\n", fd, command);
    size_t cmd_len = strlen(command);
    ssize_t n = fd >= 0 ? hw::write(fd, command, cmd_len) : -1;
    if (n < (ssize_t)cmd_len) {
        CORE_LOG("[%s], write err, ret=%d, cmd_len=%d\n\n", "modem_send_at", (int)n, (int)cmd_len);
        return -1;
    }
    if (hw::write(fd, "\r", 1) != 1) {
        CORE_LOG("[%s], write err, ret=%d, cmd_len=%d\n\n", "modem_send_at", -1, 1);
        return -1;
    }
    if (wait_readable(fd, timeout) <= 0) return -1;

    size_t stored = 0;
    for (;;) {
        char* line = at_read_line(fd, timeout);
        if (!line) return -1;
        CORE_LOG("[fd:%d] <<<< at_rsp: %s\n\n", fd, line);
        if (strstr(line, "OK")) return (int)stored;
        if (strstr(line, "ERROR")) return -1;
        if (!keep) continue;
        size_t len = strlen(line);
        if (stored + len >= reply_size) {
            CORE_LOG("[%s], recv too many word, (%d) > (%d)\n\n", "modem_send_at",
                     (int)(stored + len), (int)reply_size);
            return -1;
        }
        memcpy(reply + stored, line, len);
        stored += len;
        reply[stored] = '\0';
    }
}

void* modem_channel_thread(void*) {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get("ro.modem.w.count", value, "");
    modem_count = atoi(value);
    CORE_LOG("get %s = %d\n\n", "ro.modem.w.count", modem_count);
    if (modem_count != 1 && modem_count != 2) return nullptr;

    for (int i = 0; i < modem_count; i++) {
        int fd = hw::open(kChannelPaths[i], O_RDWR);
        CORE_LOG("open %s fd=%d\n\n", kChannelPaths[i], fd);
        while (fd < 0) {
            /* The modem may still be booting; nothing else waits for this. */
            hw::sleep(1000);
            fd = hw::open(kChannelPaths[i], O_RDWR);
            CORE_LOG("open %s fd=%d\n\n", kChannelPaths[i], fd);
        }
        at_channel_fds[i] = fd;
    }

    if (modem_send_at(at_channel_fds[0], "AT", nullptr, 0, 0) < 0) return nullptr;
    if (modem_count == 2 && modem_send_at(at_channel_fds[0], "AT+SMMSWAP=0", nullptr, 0, 0) < 0)
        return nullptr;
    for (int i = 0; i < modem_count; i++)
        if (modem_send_at(at_channel_fds[i], "AT+SFUN=2", nullptr, 0, g_sfun_timeout_s) < 0)
            return nullptr;
    char version[sizeof modem_version];
    int len = modem_send_at(at_channel_fds[0], "AT+CGMR", version, sizeof version, 0);
    if (len >= 0) {
        version[len] = '\0';
        memcpy(modem_version, version, len + 1);
        CORE_LOG("get modem version[%d]: %s\n\n", len, modem_version);
    }
    return nullptr;
}

namespace {
std::mutex g_thread_lock;
std::condition_variable g_thread_done;
bool g_thread_running = false;

void* channel_thread_main(void* arg) {
    modem_channel_thread(arg);
    std::lock_guard<std::mutex> l(g_thread_lock);
    g_thread_running = false;
    g_thread_done.notify_all();
    return nullptr;
}
}  // namespace

bool modem_wait_channel_thread(int timeout_ms) {
    double real_ms = timeout_ms > 0 ? timeout_ms / hw::time_scale() : 0;
    std::unique_lock<std::mutex> l(g_thread_lock);
    return g_thread_done.wait_for(l, std::chrono::duration<double, std::milli>(real_ms),
                                  [] { return !g_thread_running; });
}

int modem_start_channel_thread() {
    {
        std::lock_guard<std::mutex> l(g_thread_lock);
        g_thread_running = true;
    }
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, channel_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> l(g_thread_lock);
            g_thread_running = false;
            g_thread_done.notify_all();
        }
        CORE_LOG("[%s] cannot start modem_channel_thread: %s\n\n", "modem_start_channel_thread",
                 strerror(rc));
        return -1;
    }
    return 0;
}

int at_skip_prefix(char** cursor) {
    if (!cursor || !*cursor) return -1;
    char* colon = strchr(*cursor, ':');
    if (!colon) return -1;
    *cursor = colon + 1;
    return 0;
}

char* at_next_token(char** cursor) {
    if (!cursor || !*cursor) return nullptr;
    char* p = *cursor;
    while (*p && isspace((unsigned char)*p)) p++;
    char* token = p;
    char* sep = strchr(p, g_token_separator);
    if (sep) {
        *sep = '\0';
        *cursor = sep + 1;
    } else {
        *cursor = nullptr;
    }
    return token;
}

int at_next_int(char** cursor, int* out) {
    if (!cursor || !*cursor) return -1;
    char* token = at_next_token(cursor);
    if (!token || !*token) return -1;
    char* end = nullptr;
    long v = strtol(token, &end, 10);
    if (end == token) return -1;
    if (out) *out = (int)v;
    return 0;
}

void modem_reset_state() {
    std::lock_guard<std::mutex> lock(g_at_lock);
    modem_count = 0;
    for (int& fd : at_channel_fds) fd = -1;
    modem_version[0] = '\0';
    reader_reset();
}
