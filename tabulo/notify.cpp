/* notify.cpp -- the crash-directory worker: watches the directories of the
 * notify entries and, when a file in one is modified, copies it with a full
 * snapshot (snap entries, Android log, kernel log) into
 * misc/NAME/snapshot_hh-mm-ss.log, at most once per 20 seconds per entry.
 *
 * The 20-second rule counts monotonic seconds of the handset rather than the
 * wall clock, so a clock set by a test program (the RTC item) neither
 * silences a watch nor lets a burst through.
 */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "tabulo/capture.h"
#include "tabulo/tabulo.h"

namespace {

constexpr int kRateSeconds = 20;

int now_s() { return static_cast<int>(hw::monotonic_ms() / 1000); }

/* Waits 3 s, then copies the crash file and adds the snapshot behind it. */
void handle_notify_file(LogEntry* e, const char* source, const struct tm& t) {
    hw::sleep(3);
    char dir[512];
    log_dir_path(dir, sizeof dir, e->subdir.c_str());
    if (hw::mkdir(dir, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", dir);
        return;
    }
    char sub[640];
    snprintf(sub, sizeof sub, "%s/%s", dir, e->name.c_str());
    if (hw::mkdir(sub, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", sub);
        return;
    }
    char target[768];
    snprintf(target, sizeof target, "%s/snapshot_%02d-%02d-%02d.log", sub, t.tm_hour, t.tm_min, t.tm_sec);
    cp_file(source, target);
    capture_all_for_notify(target);
}

/* One inotify event read from the buffer. */
void handle_event(int wd, const char* name) {
    if (!misc_on()) return;
    struct timeval tv;
    hw::gettimeofday(&tv);
    time_t wall = tv.tv_sec;
    struct tm t {};
    hw::localtime_r(&wall, &t);
    for (LogEntry* e = g_daemon.notify_list; e; e = e->next) {
        if (e->interval != wd) continue;
        e->event_time = tv;
        int now = now_s();
        if (e->last_capture != 0 && now - e->last_capture <= kRateSeconds) return;
        e->last_capture = now;
        std::string source = e->content + "/" + name;
        struct ::stat st;
        if (hw::stat(source.c_str(), &st) == 0) handle_notify_file(e, source.c_str(), t);
        return;
    }
}

}  // namespace

void* notify_log_handler(void*) {
    DaemonState& d = g_daemon;
    if (!misc_on() || !d.notify_list) return nullptr;
    d.notify_running = 1;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        TLOG("inotify_init() failed!");
        d.notify_running = 0;
        return nullptr;
    }
    const int misc_level = d.misc ? d.misc->level : 0;
    for (LogEntry* e = d.notify_list; e; e = e->next) {
        if (e->level > misc_level) continue;
        if (hw::mkdir(e->content.c_str(), 0771) != 0 && errno != EEXIST) {
            TLOG("mkdir %s failed.", e->content.c_str());
            tabulo_exit();
        }
        if (hw::chown(e->content.c_str(), 1000, 1000) != 0) {
            TLOG("chown failed.");
            tabulo_exit();
        }
        int wd = inotify_add_watch(fd, hw::path(e->content).c_str(), IN_MODIFY);
        if (wd < 0) {
            TLOG("inotify_add_watch failed!");
            ::close(fd);
            d.notify_running = 0;
            return nullptr;
        }
        e->interval = wd;
        e->last_capture = 0;
    }

    /* Events are 16 bytes of header and a padded name; a name that would not
     * fit in the rest of the buffer ends the pass. */
    alignas(struct inotify_event) char buf[2048 + 1];
    while (d.state == STATE_ENABLED) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval timeout = {3, 0};
        int n = hw::select(fd + 1, &set, nullptr, nullptr, &timeout);
        if (n < 0) {
            hw::sleep(1);
            continue;
        }
        if (n == 0) continue;
        ssize_t got = hw::read(fd, buf, 2048);
        if (got <= 0) {
            hw::sleep(1);
            continue;
        }
        for (ssize_t at = 0; at + 16 <= got;) {
            int32_t wd;
            uint32_t len;
            memcpy(&wd, buf + at, 4);
            memcpy(&len, buf + at + 12, 4);
            if (at + 16 + (ssize_t)len > got) break;
            char name[2048 + 1];
            memcpy(name, buf + at + 16, len);
            name[len] = '\0';
            handle_event(wd, name);
            at += 16 + len;
        }
    }
    ::close(fd);
    d.notify_running = 0;
    return nullptr;
}

namespace {
[[maybe_unused]] const bool registered = [] {
    g_hooks.notify_worker = notify_log_handler;
    return true;
}();
}  // namespace
