/* config.cpp -- the configuration file: work copy, grammar and entry lists. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tabulo/tabulo.h"

DaemonState g_daemon;
TabuloHooks g_hooks;

namespace {

constexpr size_t LINE_MAX_BYTES = 2048;  /* longer lines arrive in pieces */

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* Drops one trailing newline (the last field of a line keeps it). */
std::string without_newline(const char* s) {
    size_t n = strlen(s);
    if (n && s[n - 1] == '\n') n--;
    return std::string(s, n);
}

/* Links e into a list: the first record is the head, every later one goes in
 * right after the head (so lines A, B, C read A, C, B). */
void link_entry(LogEntry** head, LogEntry* e) {
    if (!*head) {
        *head = e;
    } else {
        e->next = (*head)->next;
        (*head)->next = e;
    }
}

LogEntry* new_entry(const char* func) {
    auto* e = new (std::nothrow) LogEntry;
    if (!e) {
        errno = ENOMEM;
        hw::log_print(hw::LOG_ERROR, "TABULO", "%s: calloc failed! [%d]\n", func, errno);
    }
    return e;
}

void free_list(LogEntry* e) {
    while (e) {
        LogEntry* next = e->next;
        if (e->file) {
            stream_flush(e);
            fclose(e->file);
        }
        if (e->fd >= 0) hw::close(e->fd);
        delete e;
        e = next;
    }
}

/* The system file for this build: the debuggable one only when
 * "ro.debuggable" is exactly "1". */
const char* system_config() {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get("ro.debuggable", value, "");
    return strcmp(value, "1") == 0 ? SYSTEM_CONFIG : SYSTEM_CONFIG_USER;
}

}  // namespace

const char* stream_subdir(const char* name) {
    static const char* const dirs[] = {"kernel", "cp0", "cp1", "cp2", "cp3",
                                       "bt",     "tcp", "kmemleak"};
    for (const char* d : dirs)
        if (starts_with(name, d)) return d;
    return "android";
}

bool misc_on() {
    const LogEntry* m = g_daemon.misc;
    return m && m->off.load() == 0;
}

char* parse_string(char* p, const char* field) {
    char* tab = p ? strchr(p, '\t') : nullptr;
    if (!tab) {
        TLOG("%s is null!", field);
        return nullptr;
    }
    *tab++ = '\0';
    while (*tab == '\t') tab++;
    return tab;
}

/* An entry name becomes a file name in the log directory: one with "/" or a
 * leading "." could leave it, so such an entry is refused (logged, skipped). */
bool name_refused(const char* name) {
    if (name[0] != '.' && !strchr(name, '/') && name[0] != '\0') return false;
    TLOG("entry name \"%s\" refused: it contains \"/\" or begins with \".\"", name);
    return true;
}

bool stream_named(const char* name) {
    for (const LogEntry* e = g_daemon.stream_list; e; e = e->next)
        if (e->name == name) return true;
    return false;
}

/* var NAME VALUE */
int parse_3_entries(char* line) {
    if (!line) {
        TLOG("type is null!");
        return -1;
    }
    char* name = parse_string(line, "name");
    if (!name) return -1;
    char* value = parse_string(name, "pos3");
    if (!value) return -1;

    if (strcmp(name, "logpath") == 0) {
        const char* path = starts_with(value, "internal") ? INTERNAL_LOGPATH
                                                          : g_daemon.external_dir;
        g_daemon.config_logpath = path;
        g_daemon.current_logpath = path;
    } else if (strcmp(name, "screenshot") == 0) {
        g_daemon.screenshot_enabled = starts_with(value, "enable") ? 1 : 0;
    } else if (strcmp(name, "kmemleak") == 0) {
        if (starts_with(value, "on")) {
            g_daemon.kmemleak_on = 1;
            TLOG("handle_kmemleak: on\n");
        } else if (starts_with(value, "off")) {
            g_daemon.kmemleak_on = 0;
            TLOG("handle_kmemleak: off\n");
        }
    }
    return 0;
}

/* notify NAME LEVEL DIR */
int parse_4_entries(char* line) {
    if (!line) {
        TLOG("type is null!");
        return -1;
    }
    char* name = parse_string(line, "name");
    if (!name) return -1;
    char* level = parse_string(name, "pos3");
    if (!level) return -1;
    char* dir = parse_string(level, "pos4");
    if (!dir) return -1;
    if (name_refused(name)) return 0;

    LogEntry* e = new_entry(__func__);
    if (!e) return -1;
    e->kind = ENTRY_NOTIFY;
    e->name = name;
    e->base = name;
    e->subdir = "misc";
    e->level = atoi(level);
    e->content = without_newline(dir);
    link_entry(&g_daemon.notify_list, e);
    return 0;
}

/* stream|misc NAME SWITCH SIZE LEVEL */
int parse_5_entries(char* line) {
    if (!line) {
        TLOG("type is null!");
        return -1;
    }
    const bool misc = starts_with(line, "misc");
    char* name = parse_string(line, "name");
    if (!name) return -1;
    char* sw = parse_string(name, "pos3");
    if (!sw) return -1;
    char* size = parse_string(sw, "pos4");
    if (!size) return -1;
    char* level = parse_string(size, "pos5");
    if (!level) return -1;
    if (name_refused(name)) return 0;
    if (!misc && stream_named(name)) {
        /* Two entries of one name would append to one file and rotate it
         * under each other: the first one stays. */
        TLOG("stream \"%s\" listed twice, the second entry is refused", name);
        return 0;
    }

    LogEntry* e = new_entry(__func__);
    if (!e) return -1;
    e->name = name;
    e->base = name;
    e->size = atoi(size);
    e->level = atoi(level);
    if (misc) {
        /* misc is on unless its column begins "off"; the latest line wins. */
        e->kind = ENTRY_MISC;
        e->off = starts_with(sw, "off") ? 1 : 0;
        e->subdir = "misc";
        delete g_daemon.misc;
        g_daemon.misc = e;
    } else {
        /* a stream is on only when its column begins "on". */
        e->kind = ENTRY_STREAM;
        e->off = starts_with(sw, "on") ? 0 : 1;
        e->subdir = stream_subdir(name);
        link_entry(&g_daemon.stream_list, e);
    }
    return 0;
}

/* snap NAME OPT LEVEL INTERVAL CONTENT */
int parse_6_entries(char* line) {
    if (!line) {
        TLOG("type is null!");
        return -1;
    }
    char* name = parse_string(line, "name");
    if (!name) return -1;
    char* opt = parse_string(name, "pos3");
    if (!opt) return -1;
    char* level = parse_string(opt, "pos4");
    if (!level) return -1;
    char* interval = parse_string(level, "pos5");
    if (!interval) return -1;
    char* content = parse_string(interval, "pos6");
    if (!content) return -1;
    if (name_refused(name)) return 0;

    LogEntry* e = new_entry(__func__);
    if (!e) return -1;
    e->kind = ENTRY_SNAP;
    e->name = name;
    e->base = name;
    e->subdir = "misc";
    e->opt = opt;
    e->level = atoi(level);
    e->interval = atoi(interval);
    e->content = without_newline(content);
    link_entry(&g_daemon.snap_list, e);
    return 0;
}

int parse_config() {
    FILE* f = open_work_config(system_config());
    if (!f) {
        TLOG("open file failed, %s.", WORK_CONFIG);
        const char* src = system_config();
        f = hw::fopen_regular(src, "re");
        if (!f) {
            TLOG("open file failed, %s.", src);
            tabulo_exit();
        }
    }

    char line[LINE_MAX_BYTES];
    int counted = 0;
    while (fgets(line, sizeof line, f)) {
        /* A line longer than the buffer: its rest is dropped, never read as
         * lines of its own (a long comment's tail must not become an entry). */
        size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            int ch;
            while ((ch = fgetc(f)) != EOF && ch != '\n') {
            }
            TLOG("line too long, rest dropped: %.40s", line);
        }
        if (line[0] == '#') continue;
        counted++;

        if (starts_with(line, "enable")) {
            g_daemon.state = STATE_ENABLED;
        } else if (starts_with(line, "disable")) {
            g_daemon.state = STATE_DISABLED;
        } else if (starts_with(line, "low_pow")) {
            g_daemon.state = STATE_LOW_POWER;
        }

        int ret = 0;
        if (starts_with(line, "var")) {
            ret = parse_3_entries(line);
        } else if (starts_with(line, "snap")) {
            ret = parse_6_entries(line);
        } else if (starts_with(line, "stream")) {
            ret = parse_5_entries(line);
        } else if (starts_with(line, "notify")) {
            ret = parse_4_entries(line);
        } else if (starts_with(line, "misc")) {
            ret = parse_5_entries(line);
        }
        if (ret != 0) {
            /* A broken work copy is removed so that the next start copies a
             * fresh one from the system file. */
            TLOG("parse tabulo.conf return %d.  reload", ret);
            fclose(f);
            hw::unlink(WORK_CONFIG);
            tabulo_exit();
        }
    }
    fclose(f);

    if (counted < 10) {
        TLOG("parse tabulo.conf failed.  reload");
        hw::unlink(WORK_CONFIG);
    }
    return 0;
}

void tabulo_reset_state() {
    DaemonState& d = g_daemon;
    free_list(d.stream_list);
    free_list(d.snap_list);
    free_list(d.notify_list);
    delete d.misc;
    d.stream_list = d.snap_list = d.notify_list = d.misc = nullptr;
    if (d.event_tag_map) android_closeEventTagMap(d.event_tag_map);
    if (d.log_format) android_log_format_free(d.log_format);
    d.event_tag_map = nullptr;
    d.log_format = nullptr;
    d.print_format = FORMAT_OFF;
    d.state = STATE_ENABLED;
    d.step = d.reloaded = 0;
    d.config_logpath = INTERNAL_LOGPATH;
    d.current_logpath = nullptr;
    memset(d.external_root, 0, sizeof d.external_root);
    memset(d.external_dir, 0, sizeof d.external_dir);
    memset(d.log_dir_name, 0, sizeof d.log_dir_name);
    d.internal_log_size_kb = 5120;
    d.screenshot_enabled = 1;
    d.kmemleak_on = 0;
    d.kmemleak_scan_off_sent = 0;
    d.stream_running = d.snapshot_running = d.notify_running = 0;
    d.bt_running = d.tcp_running = d.modem_running = 0;
    d.kmemleak_started = d.init_done = 0;
    d.cp_dump_request = 0;
    d.modem_current = nullptr;
}
