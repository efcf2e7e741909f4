/* snapshot.cpp -- point-in-time captures into the misc area of the dated
 * directory: snap entries (a command's output or a file's content) at start,
 * on command and periodically, the captures that go with a crash file, and
 * the periodic snapshot worker.
 *
 * A snap entry whose opt begins "cmd" runs its content as a shell command
 * with its output appended to the capture file; any other entry copies the
 * file its content names. The commands come from the configuration file,
 * which root owns; the capture path is ours and is quoted for the shell.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tabulo/capture.h"
#include "tabulo/tabulo.h"

namespace {

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool is_command(const LogEntry* e) { return starts_with(e->opt.c_str(), "cmd"); }

/* Makes root/dated/rest (0777); false (and the message) on a failure other
 * than EEXIST. */
bool make_log_dir(char* buf, size_t size, const char* rest, const char* func) {
    log_dir_path(buf, size, rest);
    if (hw::mkdir(buf, 0777) != 0 && errno != EEXIST) {
        TLOG_AS(func, "mkdir %s failed.", buf);
        return false;
    }
    return true;
}

/* Appends the content file to out in 4096-byte pieces. */
void copy_into(FILE* out, FILE* in) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) break;
}

}  // namespace

void run_appending(const char* command, const char* path) {
    std::string cmd = std::string(command) + " >> " + hw::shell_path(path);
    hw::system(cmd.c_str());
}

void exec_or_dump_content(LogEntry* entry, const char* path) {
    char own[768];
    if (!path || !*path) {
        char dir[512];
        if (!make_log_dir(dir, sizeof dir, entry->subdir.c_str(), __func__)) tabulo_exit();
        snprintf(own, sizeof own, "%s/%s.log", dir, entry->base.c_str());
        path = own;
    }
    struct tm t = local_now();
    char banner[256];
    snprintf(banner, sizeof banner, "\n============ %s  %02d-%02d-%02d %02d:%02d:%02d  ==============\n",
             entry->base.c_str(), t.tm_year % 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);

    FILE* out = hw::fopen(path, "a+e");
    if (!out) {
        TLOG_AS(is_command(entry) ? "handler_exec_cmd" : "handler_dump_file", "open file %s failed!", path);
        return;
    }
    if (is_command(entry)) {
        fputs(banner, out);
        fclose(out);
        run_appending(entry->content.c_str(), path);
        return;
    }
    FILE* in = hw::fopen(entry->content.c_str(), "re");
    if (!in) {
        TLOG_AS("handler_dump_file", "open target %s failed!", entry->content.c_str());
        fclose(out);
        return;
    }
    fputs(banner, out);
    copy_into(out, in);
    fclose(in);
    fclose(out);
}

void exec_snap_if_enabled(LogEntry* entry, const char* path) {
    if (g_daemon.state != STATE_ENABLED || !misc_on()) return;
    exec_or_dump_content(entry, path);
}

void capture_all(LogEntry* list) {
    if (g_daemon.state != STATE_ENABLED || !list) return;
    char dir[512];
    if (!make_log_dir(dir, sizeof dir, list->subdir.c_str(), __func__)) tabulo_exit();
    struct tm t = local_now();
    char path[768];
    snprintf(path, sizeof path, "%s/snapshot_%02d-%02d-%02d.log", dir, t.tm_hour, t.tm_min, t.tm_sec);
    for (LogEntry* e = list; e; e = e->next)
        if (e->level <= 6) exec_snap_if_enabled(e, path);
}

int capture_by_name(const char* prefix) {
    size_t n = strlen(prefix);
    for (LogEntry* e = g_daemon.snap_list; e; e = e->next) {
        if (strncmp(e->name.c_str(), prefix, n) == 0) {
            exec_snap_if_enabled(e, nullptr);
            return 0;
        }
    }
    return -1;
}

void capture_all_for_notify(const char* path) {
    for (LogEntry* e = g_daemon.snap_list; e; e = e->next)
        if (e->level <= 6) exec_snap_if_enabled(e, path);
    const std::string target = hw::path(path);
    /* logcat's file is an argument, never shell text. */
    const char* logcat[] = {"logcat", "-v", "threadtime", "-d", "-f", target.c_str(), nullptr};
    hw::spawn(logcat);
    FILE* f = hw::fopen(path, "a+e");
    if (!f) {
        TLOG("open file %s failed!", path);
        return;
    }
    fputs("\n============ Kernel log  ==============\n", f);
    fclose(f);
    run_appending("dmesg", path);
}

void handle_javacrash_file() {
    if (!misc_on()) return;
    char dir[512];
    if (!make_log_dir(dir, sizeof dir, "misc", __func__)) return;
    if (!make_log_dir(dir, sizeof dir, "misc/javacrash", __func__)) return;
    struct tm t = local_now();
    char path[768];
    snprintf(path, sizeof path, "%s/snapshot_%02d-%02d-%02d.log", dir, t.tm_hour, t.tm_min, t.tm_sec);
    capture_all_for_notify(path);
}

/* One periodic capture into the entry's own file (misc/0-NAME-hh-mm-ss.log,
 * the same file every time; it is not rotated). */
void record_snap(LogEntry* entry) {
    char path[768];
    gen_logfile(path, sizeof path, entry);
    FILE* out = hw::fopen(path, "a+e");
    if (!out) {
        TLOG("open file %s failed!", path);
        tabulo_exit();
    }
    struct tm t = local_now();
    fprintf(out, "\n============  %02d-%02d-%02d %02d:%02d:%02d  ==============\n", t.tm_year % 100,
            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (is_command(entry)) {
        fclose(out);
        run_appending(entry->content.c_str(), path);
        return;
    }
    FILE* in = hw::fopen(entry->content.c_str(), "re");
    if (!in) {
        TLOG("open target %s failed!", entry->content.c_str());
        fclose(out);
        return;
    }
    copy_into(out, in);
    fclose(in);
    fclose(out);
}

int snapshot_next_due(int elapsed) {
    const int misc_level = g_daemon.misc ? g_daemon.misc->level : 0;
    int next = 0;
    for (LogEntry* e = g_daemon.snap_list; e; e = e->next) {
        if (e->level > misc_level || e->interval == 0) continue;
        e->off += elapsed;
        if (e->off >= e->interval) {
            e->off = 0;
            record_snap(e);
        }
        int remaining = e->interval - e->off;
        if (next == 0 || remaining < next) next = remaining;
    }
    return next;
}

void* snapshot_log_handler(void*) {
    DaemonState& d = g_daemon;
    if (!misc_on() || !d.snap_list) return nullptr;
    d.snapshot_running = 1;
    int elapsed = 0;
    while (d.state == STATE_ENABLED) {
        int next = snapshot_next_due(elapsed);
        if (next == 0) break;
        /* One timer: sleep until the nearest due entry, a second at a time
         * so that a change of state is seen within a second. */
        int slept = 0;
        while (slept < next && d.state == STATE_ENABLED) {
            hw::sleep(1);
            slept++;
        }
        elapsed = next;
    }
    d.snapshot_running = 0;
    return nullptr;
}

void exec_startup_snaps() {
    /* Through the same check as every other capture: misc off, none. */
    for (LogEntry* e = g_daemon.snap_list; e; e = e->next)
        if (e->level == 7) exec_snap_if_enabled(e, nullptr);
}

namespace {
void capture_all_snaps() { capture_all(g_daemon.snap_list); }

[[maybe_unused]] const bool registered = [] {
    g_hooks.exec_startup_snaps = exec_startup_snaps;
    g_hooks.capture_all = capture_all_snaps;
    g_hooks.snapshot_worker = snapshot_log_handler;
    return true;
}();
}  // namespace
