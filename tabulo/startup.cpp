/* startup.cpp -- tabulo's main: signals, properties, storage choice, the
 * dated log directory, the workers, and the five-second flush and free-space
 * loop. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tabulo/tabulo.h"

namespace {

// An empty prefix matches every string, since strncmp over zero characters returns 0. Callers
// whose prefix may be empty have to test for that first.
bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* Logging to the external card: current_logpath begins with the whole of
 * external_dir. */
bool logging_external(const char* path) {
    // external_dir stays empty until init_external_storage has run; without the test of its first
    // byte, an empty directory would count as a prefix of every path.
    return path && g_daemon.external_dir[0] &&
           starts_with(path, g_daemon.external_dir);
}

// Asks about the configured path, not the one in use: the two differ while the card is awaited and
// logs go to internal storage. Needs both parse_config and init_external_storage to have run.
bool configured_external() { return logging_external(g_daemon.config_logpath); }

// Copies at most size - 1 bytes and terminates the result, so "abcdef" into 4 bytes gives "abc".
// size must be at least 1, because size - 1 would wrap at zero.
void copy_truncated(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Writes the property only. g_daemon.step keeps the value read by handle_tabulo_property, so the
// new step takes effect at the next start.
void set_step(const char* value) { hw::property_set("tabulo.step", value); }

/* ---- Signals ----------------------------------------------------------------
 * The handlers only write the signal number into a pipe; a thread of its own
 * logs it (in the name of the handler that took it) and, for the ending
 * signals, flushes the stream files and ends the process. Logging, locking
 * and exiting are not safe inside a handler. Faults (SIGSEGV, SIGBUS, SIGILL,
 * SIGABRT) cannot wait for that thread: they report on standard error and end
 * at once. */

int g_signal_pipe[2] = {-1, -1};

// Handles the ending signals. Faults are reported and ended right here; the others become one byte
// in the pipe, which signal_thread turns into a log line and a call of tabulo_exit.
void sig_handler1(int sig) {
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGABRT) {
        char msg[64] = "sig_handler1: get a signal ";
        size_t n = strlen(msg);
        // The number is built by hand because snprintf is not async-signal-safe. Signal 11 gives
        // '1' and '1', signal 7 skips this line and gives '7'; two digits are the limit.
        if (sig >= 10) msg[n++] = static_cast<char>('0' + sig / 10);
        msg[n++] = static_cast<char>('0' + sig % 10);
        // 11 is the length of the text without its terminating NUL; write gets the length in n and
        // needs no NUL.
        memcpy(msg + n, ", exit(0).\n", 11);
        n += 11;
        ssize_t ignored = ::write(2, msg, n);
        (void)ignored;
        _exit(0);
    }
    if (g_signal_pipe[1] < 0) _exit(0);  /* no signal thread to hand over to */
    unsigned char b = static_cast<unsigned char>(sig);
    // write may change errno, and the interrupted code may be just about to read its own value, so
    // it is put back before returning.
    int saved = errno;
    ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

void sig_handler2(int sig) {
    // Signal 13 travels as 13 | 0x80 = 141; signal_thread masks with 0x7f to get 13 back and reads
    // the high bit as "log it and go on".
    unsigned char b = static_cast<unsigned char>(sig | 0x80);  /* high bit: ignored signal */
    int saved = errno;
    ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

// Reads one byte at a time, so each pass deals with exactly one signal, in the order they were
// written to the pipe.
void* signal_thread(void*) {
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        // An interrupted read is simply repeated; another error or end of input ends the thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        int sig = b & 0x7f;
        if (b & 0x80) {
            TLOG_AS("sig_handler2", "get a signal %d, lgnore.", sig);
        } else {
            TLOG_AS("sig_handler1", "get a signal %d, exit(0).", sig);
            // Does not return: tabulo_exit finishes with _exit.
            tabulo_exit();
        }
    }
}

// Threads are detached, so nobody joins them and their return value is lost. A failed start is
// only logged, and the caller is not told.
void start_thread(void* (*fn)(void*), void* arg = nullptr) {
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, arg) == 0) pthread_detach(t);
    else TLOG("pthread_create failed.");
}

/* Storage watch: reload once the configured card appears. */
void* storage_watch_thread(void*) {
    // The condition is evaluated again on every pass, so the thread ends by itself once the
    // configured path no longer lies on the card.
    while (configured_external()) {
        if (sdcard_mounted()) {
            // g_daemon.step is the value read at startup. The extra ten seconds apply only to a
            // process that started with step 0.
            if (g_daemon.step == 0) hw::sleep(10);
            reload(1);
        }
        // reload only requests the end of the process, so this line may still be reached after it
        // while signal_thread does the rest.
        hw::sleep(10);
    }
    return nullptr;
}

/* Runs "am startservice -a tabuloui.intent.action.LOW_VOLUME --ei freespace N"
 * with an argument vector. */
void low_volume_alert(int free_mb) {
    // The longest 32-bit value, -2147483648, takes 11 characters and a NUL, so 16 bytes suffice.
    char number[16];
    snprintf(number, sizeof number, "%d", free_mb);
    const char* argv[] = {"am", "startservice", "-a", "tabuloui.intent.action.LOW_VOLUME",
                          "--ei", "freespace", number, nullptr};
    hw::spawn(argv);
}

/* Removes the tree below an open directory descriptor, following no link. */
int remove_below(int dirfd) {
    // A successful fdopendir takes over dirfd, and closedir closes it later. On failure the
    // descriptor is still ours and is closed here, so the caller must not use or close it in
    // either case.
    DIR* d = fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return -1;
    }
    int ret = 0;
    // A failure sets ret to -1 but does not stop the loop: as much as possible is removed, and 0
    // means that every step succeeded.
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link is described as a link, even when it points to a
        // directory, so it is unlinked below and its target stays untouched.
        if (fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ret = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW repeats the rule for the open itself: if the entry has become a link
            // since fstatat, the open fails instead of entering the target.
            int sub = openat(dirfd, de->d_name,
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call closes sub. One descriptor stays open for each level of nesting.
            if (sub < 0 || remove_below(sub) != 0) ret = -1;
            if (unlinkat(dirfd, de->d_name, AT_REMOVEDIR) != 0) ret = -1;
        } else if (unlinkat(dirfd, de->d_name, 0) != 0) {
            ret = -1;
        }
    }
    closedir(d);
    return ret;
}

}  // namespace

/* ---- Paths ------------------------------------------------------------------ */

char* log_dir_path(char* buf, size_t size, const char* rest) {
    // Null and "" both mean the dated directory itself; otherwise rest is appended, as in
    // misc/uboot.log below it. log_dir_name must have been set by create_log_dir or
    // use_ori_log_dir.
    if (rest && *rest)
        snprintf(buf, size, "%s/%s/%s", g_daemon.current_logpath, g_daemon.log_dir_name, rest);
    else
        snprintf(buf, size, "%s/%s", g_daemon.current_logpath, g_daemon.log_dir_name);
    return buf;
}

int remove_tree(const char* path) {
    /* path itself is not followed either: a link planted in its place is
     * removed, not the directory it names. */
    struct stat st;
    if (hw::lstat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return hw::unlink(path);
    int fd = hw::open_dir(path);
    if (fd < 0) return -1;
    int ret = remove_below(fd);
    if (hw::rmdir(path) != 0) ret = -1;
    return ret;
}

int move_aside(const char* path, const char* why) {
    char aside[512];
    const long now = static_cast<long>(hw::time(nullptr));
    for (int n = 0; n < 100; n++) {
        if (n == 0) snprintf(aside, sizeof aside, "%s.untrusted-%ld", path, now);
        else snprintf(aside, sizeof aside, "%s.untrusted-%ld-%d", path, now, n);
        struct stat st;
        if (hw::lstat(aside, &st) == 0) continue;   /* never replace an earlier one */
        if (hw::rename(path, aside) != 0) break;
        errno = 0;   /* a decision, not a failed call */
        TLOG("%s %s: moved aside to %s", path, why, aside);
        return 0;
    }
    TLOG("%s %s, and it can not be moved aside", path, why);
    return -1;
}

bool use_log_root() {
    DaemonState& d = g_daemon;
    struct stat st;
    if (hw::lstat(d.current_logpath, &st) != 0 || S_ISDIR(st.st_mode)) return true;
    const char* why = S_ISLNK(st.st_mode) ? "is a symbolic link, not used as the log root"
                                          : "is not a directory, not used as the log root";
    if (move_aside(d.current_logpath, why) == 0) return true;
    d.state = STATE_DISABLED;
    TLOG("no log root, disable tabulo");
    return false;
}

/* ---- Process ---------------------------------------------------------------- */

void tabulo_exit() {
    /* Keep what the streams hold. A writer in the middle of a record is
     * waited for briefly; a lock held by the exiting thread itself (a fatal
     * error inside a write) is given up on after that second. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    for (LogEntry* e = g_daemon.stream_list; e; e = e->next) {
        if (pthread_mutex_timedlock(&e->file_lock, &until) == 0) {
            stream_flush(e);
            pthread_mutex_unlock(&e->file_lock);
        }
    }
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

void setup_signals() {
    // The pipe and its thread are created only once, even if this is called again. They come
    // before the handlers so that the first signal already finds the pipe.
    if (g_signal_pipe[0] < 0) {
        if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
            TLOG("pipe failed.");
        } else {
            start_thread(signal_thread);
        }
    }
    /* SIGINT last: on a handset nothing sends it, but Ctrl-C in a terminal
     * sends it to the whole group, and the default action would end the
     * process without flushing the stream files. */
    static const int ending[] = {SIGTERM, SIGBUS, SIGSEGV, SIGHUP, SIGQUIT, SIGABRT, SIGILL, SIGINT};
    // These get a handler rather than SIG_IGN so that they are logged. With SIGPIPE caught, a
    // write to a closed pipe or socket returns EPIPE instead of ending the process.
    static const int ignored[] = {SIGFPE, SIGPIPE, SIGALRM};
    struct sigaction sa;
    // Zeroing leaves sa_flags without SA_RESTART, so a blocking call may return EINTR after a
    // handler has run; read loops have to expect that.
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = sig_handler1;
    for (int sig : ending)
        if (sigaction(sig, &sa, nullptr) != 0)
            TLOG("Couldn't establish signal handler (%d): %m", sig);
    sa.sa_handler = sig_handler2;
    for (int sig : ignored)
        if (sigaction(sig, &sa, nullptr) != 0)
            TLOG("Couldn't establish signal handler (%d): %m", sig);
}

// Loads what the previous process left behind. Text that is not a number counts as 0 through atoi.
void handle_tabulo_property() {
    char value[hw::PROP_VALUE_MAX];
    hw::property_get("tabulo.step", value, "0");
    g_daemon.step = atoi(value);
    hw::property_get("tabulo.reload", value, "0");
    g_daemon.reloaded = atoi(value);
    // The flag is good for one start: it is cleared once read, so a later start not caused by
    // reload sees 0.
    hw::property_set("tabulo.reload", "0");
    TLOG("tabulo.step = %d, tabulo.reload = %d", g_daemon.step, g_daemon.reloaded);
}

// Finds the card's root and derives external_dir from it. The variable SECOND_STORAGE_TYPE takes
// precedence over the property persist.storage.type; when no path can be found the process ends,
// so value is never null further down.
void init_external_storage() {
    DaemonState& d = g_daemon;
    memset(d.external_root, 0, sizeof d.external_root);
    const char* value = nullptr;
    if (const char* type = getenv("SECOND_STORAGE_TYPE")) {
        // Types 0 and 1 use EXTERNAL_STORAGE and 2 uses SECONDARY_STORAGE. Another number leaves
        // value null and so ends the process.
        int t = atoi(type);
        if (t == 0 || t == 1) value = getenv("EXTERNAL_STORAGE");
        else if (t == 2) value = getenv("SECONDARY_STORAGE");
        if (!value) {
            TLOG("SECOND_STORAGE_TYPE is %d, but can't find the external storage environment",
                 t);
            tabulo_exit();
        }
    } else {
        char prop[hw::PROP_VALUE_MAX];
        // The default "3" lies outside 0 to 2, so an unset property leads to the branch that tries
        // SECONDARY_STORAGE first and then EXTERNAL_STORAGE.
        hw::property_get("persist.storage.type", prop, "3");
        int t = atoi(prop);
        if (t > 2 || t < 0) {
            value = getenv("SECONDARY_STORAGE");
            if (!value) value = getenv("EXTERNAL_STORAGE");
            if (!value) {
                TLOG("Can't find the external storage environment");
                tabulo_exit();
            }
        } else {
            value = getenv(t == 2 ? "SECONDARY_STORAGE" : "EXTERNAL_STORAGE");
            if (!value) {
                TLOG("SECOND_STORAGE_TYPE is %d, but can't find the external storage "
                     "environment",
                     t);
                tabulo_exit();
            }
        }
    }
    /* Truncated to fit, as the fixed-size fields require. */
    copy_truncated(d.external_root, sizeof d.external_root, value);
    // snprintf returns the length the full text would have had, so a result equal to or above the
    // buffer size means that it was cut.
    if (snprintf(d.external_dir, sizeof d.external_dir, "%s/tabulo", d.external_root) >=
        static_cast<int>(sizeof d.external_dir))
        TLOG("external storage path %s is too long", d.external_root);
}

int sdcard_mounted() {
    char value[hw::PROP_VALUE_MAX];
    // The default "-1" sends an unset property to the scan of /proc/mounts; only type 1 asks for
    // the state of the fuse service.
    hw::property_get("persist.storage.type", value, "-1");
    if (atoi(value) == 1) {
        hw::property_get("init.svc.fuse_sdcard0", value, "");
        return starts_with(value, "running") ? 1 : 0;
    }
    FILE* f = hw::fopen("/proc/mounts", "re");
    if (!f) {
        TLOG("can't open '/proc/mounts'");
        return 0;
    }
    char line[2048];
    int found = 0;
    // strstr finds an empty string in every line, so without the test of external_root an unset
    // root would count as mounted.
    while (!found && fgets(line, sizeof line, f))
        if (g_daemon.external_root[0] && strstr(line, g_daemon.external_root)) found = 1;
    fclose(f);
    return found;
}

// Takes a twelfth of four fifths of the space above the reserve. 65120 KiB free gives 60000 / 5 *
// 4 = 48000, and 48000 / 12 = 4000. Zero means too little space.
int internal_log_size_for(unsigned long long free_kb) {
    /* At least the 5120 KiB reserve plus enough for a size above zero; below
     * that the formula has no meaningful result. */
    if (free_kb <= 5120) return 0;
    // Whole-number division drops remainders at each step: 5130 KiB free gives 10 / 5 * 4 = 8, and
    // 8 / 12 = 0. The first size above zero comes at 5135.
    unsigned long long kb = ((free_kb - 5120) / 5 * 4) / 12;
    if (kb == 0) return 0;
    /* The limit in bytes must stay a positive 32-bit figure. */
    const unsigned long long max_kb = INT32_MAX / 1024;
    // The cap is 2097151 KiB, which times 1024 is 2147482624 and just fits a signed 32-bit int.
    return static_cast<int>(kb > max_kb ? max_kb : kb);
}

// Either sets internal_log_size_kb or switches the state to STATE_DISABLED, so the caller must
// look at d.state again afterwards.
void handler_internal_log_size() {
    DaemonState& d = g_daemon;
    // The directory has to exist before statfs can be asked about it; one that is already there is
    // fine.
    if (hw::mkdir(d.current_logpath, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", d.current_logpath);
        tabulo_exit();
    }
    struct statfs sfs;
    if (hw::statfs(d.current_logpath, &sfs) != 0) {
        d.state = STATE_DISABLED;
        TLOG("statfs %s return err, disable tabulo", d.current_logpath);
        return;
    }
    unsigned long long free_kb =
        static_cast<unsigned long long>(sfs.f_bavail) * sfs.f_bsize / 1024;
    int kb = internal_log_size_for(free_kb);
    if (kb == 0) {
        d.state = STATE_DISABLED;
        TLOG("internal available space %dM is not enough, disable tabulo",
             static_cast<int>(free_kb));
        return;
    }
    d.internal_log_size_kb = kb;
    TLOG("set internal log size %dKB", kb);
}

// Names the directory after the local time and creates it. The leading "20" is what
// handler_last_dir and use_ori_log_dir recognise, so the format must not change on its own. Only
// one level is made: current_logpath must already exist.
void create_log_dir() {
    DaemonState& d = g_daemon;
    struct timeval tv;
    hw::gettimeofday(&tv);
    time_t now = tv.tv_sec;
    struct tm tm;
    hw::localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0: a tm_year of 124 becomes 124 % 100 = 24 and thus
    // "2024", and a tm_mon of 0 becomes "01".
    snprintf(d.log_dir_name, sizeof d.log_dir_name, "20%02d-%02d-%02d-%02d-%02d-%02d",
             tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char path[512];
    log_dir_path(path, sizeof path, nullptr);
    if (hw::mkdir(path, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", path);
        tabulo_exit();
    }
}

namespace {
/* True when name in root is a directory of its own (not a file, not a link):
 * only those are taken for dated log directories. */
bool is_real_dir(const char* root, const char* name) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", root, name);
    struct stat st;
    return hw::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* mkdir -p of a handset path, mode 0777. 0, or -1 with errno. */
int make_dirs(const char* path) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s", path);
    for (char* p = buf + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        if (hw::mkdir(buf, 0777) != 0 && errno != EEXIST) return -1;
        *p = '/';
    }
    return hw::mkdir(buf, 0777) != 0 && errno != EEXIST ? -1 : 0;
}
}  // namespace

void handler_last_dir() {
    const char* root = g_daemon.current_logpath;
    DIR* d = hw::opendir(root);
    if (!d) {
        TLOG("can not open %s.", root);
        return;
    }
    char last[512];
    snprintf(last, sizeof last, "%s/%s", root, "last_log");
    std::string remembered;
    while (struct dirent* de = readdir(d)) {
        if (starts_with(de->d_name, "las")) {
            /* The names come from a directory others may write to: remove
             * with system calls that follow no symbolic link, never a shell. */
            remove_tree(last);
        } else if (starts_with(de->d_name, "20") && is_real_dir(root, de->d_name)) {
            remembered = de->d_name;
        }
    }
    closedir(d);
    if (remembered.empty()) return;

    if (hw::mkdir(last, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", last);
        tabulo_exit();
    }
    char from[512], to[768];
    snprintf(from, sizeof from, "%s/%s", root, remembered.c_str());
    snprintf(to, sizeof to, "%s/%s", last, remembered.c_str());
    if (hw::rename(from, to) != 0) TLOG("mv %s %s failed.", from, last);
}

void use_ori_log_dir() {
    DaemonState& d = g_daemon;
    DIR* dir = hw::opendir(d.current_logpath);
    if (!dir) {
        TLOG("Can't open %s.", d.current_logpath);
    } else {
        bool found = false;
        while (struct dirent* de = readdir(dir)) {
            if (starts_with(de->d_name, "20") && is_real_dir(d.current_logpath, de->d_name)) {
                copy_truncated(d.log_dir_name, sizeof d.log_dir_name, de->d_name);
                found = true;
                break;
            }
        }
        closedir(dir);
        if (found) return;
    }
    create_log_dir();
}

void handle_uboot_log() {
    int fd = hw::open("/proc/cmdline", O_RDONLY);
    if (fd < 0) {
        TLOG("open proc file cmdline error!");
        return;
    }
    char cmdline[2048] = {};
    ssize_t n = ::read(fd, cmdline, sizeof cmdline - 1);
    hw::close(fd);
    if (n <= 0) {
        TLOG("read cmdline error");
        return;
    }
    const char* flag = strstr(cmdline, "boot_ram_log=");
    const char* comma = flag ? strchr(flag, ',') : nullptr;
    if (!flag || !comma) {
        TLOG("can not get boot_ram_log flag in cmdline");
        return;
    }
    unsigned long long addr = strtoull(flag + strlen("boot_ram_log="), nullptr, 16);
    unsigned long long length = strtoull(comma + 1, nullptr, 16);
    if (length == 0) {
        TLOG("can not get boot_ram_log flag in cmdline");
        return;
    }

    int mem = hw::open("/dev/mem", O_RDWR | O_SYNC);
    if (mem < 0) {
        TLOG("could not open /dev/mem/");
        return;
    }
    void* map = hw::dev_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, mem,
                             static_cast<off_t>(addr));
    if (map == MAP_FAILED) {
        TLOG("can not map region!");
        hw::close(mem);
        return;
    }
    char path[512];
    log_dir_path(path, sizeof path, "misc/uboot.log");
    if (FILE* f = hw::fopen_regular(path, "we")) {
        fwrite(map, 1, length, f);
        fclose(f);
    } else {
        TLOG("create log file error!");
    }
    if (munmap(map, length) != 0) TLOG("munmap failed!");
    hw::close(mem);
}

void handle_top_logdir() {
    DaemonState& d = g_daemon;
    /* A card listed as mounted whose directory is missing gets it made. */
    if (make_dirs(d.current_logpath) != 0) {
        TLOG("mkdir %s failed.", d.current_logpath);
        tabulo_exit();
    }
    auto fresh_directory = [] {
        handler_last_dir();
        create_log_dir();
        if (g_hooks.exec_startup_snaps) g_hooks.exec_startup_snaps();
        if (misc_on()) handle_uboot_log();
    };
    if (!is_internal(d.current_logpath)) {
        TLOG("tabulo use external storage");
        if (d.step == 1) {
            fresh_directory();
            /* The archive's path is built by us from the log root and the
             * dated name; nothing in it comes from outside. */
            char dst[512];
            log_dir_path(dst, sizeof dst, "dropbox.tgz");
            std::string out = hw::path(dst);
            /* Members are stored as tar stores "/data/system/dropbox" on the
             * handset (data/system/dropbox/...): relative to the handset's
             * root, which in simulation is not the host's. */
            std::string top = hw::path("/");
            const char* argv[] = {"tar", "czf", out.c_str(), "-C", top.c_str(),
                                  "data/system/dropbox", nullptr};
            hw::spawn(argv);
            set_step("2");
        } else {
            use_ori_log_dir();
        }
    } else {
        TLOG("tabulo use internal storage");
        if (d.step == 0) {
            fresh_directory();
            set_step("1");
        } else {
            use_ori_log_dir();
        }
    }
}

void flush_streams() {
    if (g_daemon.state != STATE_ENABLED) return;
    for (LogEntry* e = g_daemon.stream_list; e; e = e->next) {
        if (e->off) continue;
        pthread_mutex_lock(&e->file_lock);
        stream_flush(e);
        pthread_mutex_unlock(&e->file_lock);
    }
}

// Asks for a restart by ending the process. It returns to its caller, which may run on until
// signal_thread reaches tabulo_exit.
void reload(int flush) {
    TLOG("tabulo reload.");
    if (g_daemon.bt_running && g_hooks.bt_snoop_off) g_hooks.bt_snoop_off();
    if (flush == 1) flush_streams();
    // Must come before the signal: the process may end at once, and the next start would then miss
    // the flag and wait ten seconds for the card.
    hw::property_set("tabulo.reload", "1");
    kill(getpid(), SIGTERM);
}

// Judges the storage in use, not the configured one. The card only raises an alert; internal
// storage can also switch logging off.
void check_available_volume() {
    DaemonState& d = g_daemon;
    struct statfs sfs;
    if (logging_external(d.current_logpath)) {
        if (hw::statfs(d.external_root, &sfs) != 0) {
            TLOG("statfs %s return err!", d.external_root);
            return;
        }
        // The cast widens the product before it is formed. 12800 blocks of 4096 bytes are
        // 52428800, shifted right by 20 gives 50 MB, just above the alert range.
        int mb = static_cast<int>(static_cast<unsigned long long>(sfs.f_bavail) * sfs.f_bsize >>
                                  20);
        if (mb >= 1 && mb <= 49) {
            TLOG("sdcard available %dM", mb);
            low_volume_alert(mb);
            // Spaces out the alerts. This runs on the main loop, so the flushes in tabulo_main
            // pause for these 300 seconds too.
            hw::sleep(300);
        }
        return;
    }
    if (hw::statfs(d.current_logpath, &sfs) != 0) {
        TLOG("statfs %s return err!", d.current_logpath);
        return;
    }
    unsigned long long mb = static_cast<unsigned long long>(sfs.f_bavail) * sfs.f_bsize >> 20;
    // From 5 to 9 MB the alert repeats on each pass and logging goes on; at 4 MB or less logging
    // stops.
    if (mb >= 5 && mb <= 9) {
        TLOG("internal available %dM is not enough, show alert", static_cast<int>(mb));
        low_volume_alert(static_cast<int>(mb));
    } else if (mb <= 4 && d.state != STATE_DISABLED) {
        TLOG("internal available %dM is not enough, disable tabulo", static_cast<int>(mb));
        low_volume_alert(static_cast<int>(mb));
        // Ends the loop of stream_log_handler, which runs only while the state is STATE_ENABLED,
        // and stops further calls from tabulo_main, so this alert is not repeated.
        d.state = STATE_DISABLED;
    }
}

void apply_setup_fallback() {
    DaemonState& d = g_daemon;
    char value[hw::PROP_VALUE_MAX];
    hw::property_get(SETUP_TRIES_PROP, value, "0");
    int tries = atoi(value);
    if (tries >= 2 && !is_internal(d.current_logpath)) {
        TLOG("set-up on %s failed on the last %d starts, using internal storage", d.current_logpath, tries);
        d.current_logpath = INTERNAL_LOGPATH;
    }
    char next[16];
    snprintf(next, sizeof next, "%d", tries + 1);
    hw::property_set(SETUP_TRIES_PROP, next);
}

void setup_done() { hw::property_set(SETUP_TRIES_PROP, "0"); }

void tabulo_main() {
    DaemonState& d = g_daemon;
    TLOG_AS("main", "tabulo begin to work.");
    umask(0);
    setup_signals();
    if (g_hooks.start_command_socket) g_hooks.start_command_socket();
    handle_tabulo_property();
    parse_config();
    init_external_storage();

    if (!configured_external()) {
        d.current_logpath = INTERNAL_LOGPATH;
    } else if (sdcard_mounted()) {
        if (d.reloaded != 1) hw::sleep(10);
        d.current_logpath = d.external_dir;
    } else {
        d.current_logpath = INTERNAL_LOGPATH;
        if (d.state == STATE_ENABLED) start_thread(storage_watch_thread);
    }

    apply_setup_fallback();
    if (d.state == STATE_ENABLED) use_log_root();
    if (d.state == STATE_ENABLED) {
        if (is_internal(d.current_logpath)) handler_internal_log_size();
        if (d.state == STATE_ENABLED) handle_top_logdir();
        if (g_hooks.capture_all) g_hooks.capture_all();
        if (d.state == STATE_ENABLED) {
            struct Worker {
                std::atomic<int>* running;
                void* (*fn)(void*);
            } workers[] = {
                {&d.stream_running, stream_log_handler},
                {&d.snapshot_running, g_hooks.snapshot_worker},
                {&d.notify_running, g_hooks.notify_worker},
                {&d.bt_running, g_hooks.bt_worker},
                {&d.tcp_running, g_hooks.tcp_worker},
                {&d.modem_running, g_hooks.modem_worker},
                {&d.kmemleak_started, g_hooks.kmemleak_worker},
            };
            for (const Worker& w : workers)
                if (w.fn && *w.running == 0) start_thread(w.fn);
        }
        d.init_done = 1;
        setup_done();
    } else if (d.state == STATE_LOW_POWER) {
        if (g_hooks.modem_worker && d.modem_running == 0) start_thread(g_hooks.modem_worker);
    }

    for (;;) {
        hw::sleep(5);
        flush_streams();
        if (d.state == STATE_ENABLED) check_available_volume();
    }
}
