/* logfile.cpp -- numbered log files, their 64 KiB buffers and rotation.
 *
 * Files live in root/dated/subdir/ and are named N-base-hh-mm-ss.log (".pcap"
 * for tcp entries): N is 0 for the file being written, 1..9 for older ones.
 */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tabulo/capture.h"
#include "tabulo/tabulo.h"

namespace {

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* True when a directory entry belongs to the entry's file number n: its name
 * is "n-base-...". The "-" after base keeps a base that is the prefix of
 * another's (kernel, kernel2) from taking the other's files. */
bool is_numbered_file(const char* file_name, int n, const std::string& base) {
    char prefix[160];
    snprintf(prefix, sizeof prefix, "%d-%s-", n, base.c_str());
    return starts_with(file_name, prefix);
}

}  // namespace

bool is_internal(const char* path) { return path && starts_with(path, INTERNAL_LOGPATH); }

long long rotate_limit_bytes() {
    if (is_internal(g_daemon.current_logpath))
        return static_cast<long long>(g_daemon.internal_log_size_kb) * 1024;
    return EXTERNAL_ROTATE_BYTES;
}

char* gen_logpath(char* buf, size_t size, const LogEntry* entry) {
    snprintf(buf, size, "%s/%s/%s", g_daemon.current_logpath, g_daemon.log_dir_name,
             entry->subdir.c_str());
    if (hw::mkdir(buf, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", buf);
        tabulo_exit();
    }
    return buf;
}

char* gen_logfile(char* buf, size_t size, const LogEntry* entry) {
    char dir[512];
    snprintf(dir, sizeof dir, "%s/%s/%s", g_daemon.current_logpath, g_daemon.log_dir_name,
             entry->subdir.c_str());
    if (hw::mkdir(dir, 0777) != 0 && errno != EEXIST) {
        hw::log_print(hw::LOG_ERROR, "TABULO", "%s: mkdir %s failed. [%d]\n", "gen_logfile",
                      dir, errno);
        tabulo_exit();
    }

    DIR* d = hw::opendir(dir);
    if (!d) {
        TLOG("can not open %s.", dir);
        snprintf(buf, size, "%s", dir);
        return buf;
    }
    /* An existing current file is appended to (a restart that reuses the
     * dated directory); the first in directory order wins. */
    bool found = false;
    while (struct dirent* de = readdir(d)) {
        if (is_numbered_file(de->d_name, 0, entry->base)) {
            snprintf(buf, size, "%s/%s", dir, de->d_name);
            found = true;
            break;
        }
    }
    closedir(d);
    if (found) return buf;

    struct timeval tv;
    hw::gettimeofday(&tv);
    time_t now = tv.tv_sec;
    struct tm tm;
    hw::localtime_r(&now, &tm);
    /* A new file's path begins with an extra "/" (two slashes name the same
     * file); it is the path logged when the open fails and the one handed to
     * the capture programs. */
    const char* fmt = starts_with(entry->name.c_str(), "tcp")
                          ? "/%s/%s/%s/0-%s-%02d-%02d-%02d.pcap"
                          : "/%s/%s/%s/0-%s-%02d-%02d-%02d.log";
    snprintf(buf, size, fmt, g_daemon.current_logpath, g_daemon.log_dir_name,
             entry->subdir.c_str(), entry->base.c_str(), tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

FILE* gen_outfd(LogEntry* entry) {
    char path[768];
    gen_logfile(path, sizeof path, entry);
    if (starts_with(entry->name.c_str(), "cp") && g_hooks.before_cp_open)
        g_hooks.before_cp_open(entry, path);

    FILE* f = hw::fopen_regular(path, "a+be");
    if (!f) {
        TLOG("Unable to open file %s.", path);
        return nullptr;
    }
    /* Unbuffered: the entry's own buffer (pending) keeps what a failed write
     * did not take, which a stdio buffer throws away. */
    setvbuf(f, nullptr, _IONBF, 0);

    struct stat st;
    long long size = fstat(fileno(f), &st) == 0 ? st.st_size : 0;
    size += static_cast<long long>(entry->pending.size());   /* still to come */
    entry->written = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    return f;
}

void check_rotate(LogEntry* entry) {
    if (is_internal(g_daemon.current_logpath)) {
        if (entry->written >= rotate_limit_bytes()) rotatelogs(1, entry);
    } else if (entry->written >= EXTERNAL_ROTATE_BYTES) {
        rotatelogs(9, entry);
    }
}

int rotate_keep() { return is_internal(g_daemon.current_logpath) ? 1 : 9; }

bool retire_current_file(LogEntry* entry) {
    char dir[512];
    gen_logpath(dir, sizeof dir, entry);
    DIR* d = hw::opendir(dir);
    if (!d) return false;
    bool found = false;
    while (struct dirent* de = readdir(d))
        if (is_numbered_file(de->d_name, 0, entry->base)) found = true;
    closedir(d);
    if (found) file_name_rotate(entry, rotate_keep(), dir);
    return found;
}

void rotatelogs(int keep, LogEntry* entry) {
    if (entry->file) {
        /* What waits belongs to the file being closed. A card that refuses
         * it is full: the files stay as they are (a rotation would give up
         * an older file and gain nothing), and the text waits. */
        if (stream_flush(entry) != 0 && entry->file) return;
        if (entry->file) fclose(entry->file);
        entry->file = nullptr;
    }
    TLOG("tabulo rotatelogs");
    char dir[512];
    gen_logpath(dir, sizeof dir, entry);
    file_name_rotate(entry, keep, dir);
    entry->file = gen_outfd(entry);
    entry->written = static_cast<int>(entry->pending.size());
}

void file_name_rotate(LogEntry* entry, int keep, const char* dir) {
    /* From the highest number down, so each file moves into a slot that has
     * just been emptied. */
    for (int n = keep; n >= 0; n--) {
        DIR* d = hw::opendir(dir);
        if (!d) {
            TLOG("can not open %s.", dir);
            return;
        }
        while (struct dirent* de = readdir(d)) {
            if (!is_numbered_file(de->d_name, n, entry->base)) continue;
            char from[768];
            snprintf(from, sizeof from, "%s/%s", dir, de->d_name);
            if (n == keep) {
                hw::unlink(from);
                continue;
            }
            /* The name without its digit, behind the next number. */
            char to[768];
            snprintf(to, sizeof to, "%s/%d%s", dir, n + 1, de->d_name + 1);
            if (hw::rename(from, to) != 0 && errno != ENOENT)
                fprintf(stderr, "%s -> %s: %s while rotating log files\n", from, to,
                        strerror(errno));
        }
        closedir(d);
    }
}

void repair_numbering(LogEntry* entry, const char* dir) {
    /* Older files by number, then name (the time suffix): a rotation cut
     * short by a crash leaves a gap or a number twice. */
    struct Old {
        int n;
        std::string name;
    };
    std::vector<Old> old;
    DIR* d = hw::opendir(dir);
    if (!d) return;
    while (struct dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (name[0] < '1' || name[0] > '9' || name[1] != '-') continue;
        if (!is_numbered_file(name, name[0] - '0', entry->base)) continue;
        old.push_back({name[0] - '0', name});
    }
    closedir(d);
    std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) {
        return a.n != b.n ? a.n < b.n : a.name > b.name;   /* later time first: newer */
    });
    /* Gaps close from the lowest number up, doubles open from the highest
     * down, so no rename meets a name in use. */
    for (size_t i = 0; i < old.size(); i++) {
        int want = static_cast<int>(i) + 1;
        if (want >= old[i].n) continue;
        char from[768], to[768];
        snprintf(from, sizeof from, "%s/%s", dir, old[i].name.c_str());
        snprintf(to, sizeof to, "%s/%d%s", dir, want, old[i].name.c_str() + 1);
        if (hw::rename(from, to) == 0) old[i].n = want;
    }
    for (size_t i = old.size(); i-- > 0;) {
        int want = static_cast<int>(i) + 1;
        if (want <= old[i].n) continue;
        char from[768], to[768];
        snprintf(from, sizeof from, "%s/%s", dir, old[i].name.c_str());
        if (want > 9) {
            hw::unlink(from);   /* beyond the oldest slot any storage keeps */
            continue;
        }
        snprintf(to, sizeof to, "%s/%d%s", dir, want, old[i].name.c_str() + 1);
        hw::rename(from, to);
    }
}

int cp_file(const char* src, const char* dst) {
    FILE* in = hw::fopen_regular(src, "rbe");
    if (!in) {
        TLOG("open src file failed!");
        return -1;
    }
    FILE* out = hw::fopen_regular(dst, "wbe");
    if (!out) {
        TLOG("open dest file failed!");
        fclose(in);
        return -1;
    }
    char buf[4096];
    size_t n;
    int ret = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) {
            ret = -1;
            break;
        }
    }
    if (fflush(out) != 0) ret = -1;
    fclose(out);
    fclose(in);
    return ret;
}

char* capture_name(char* buf, size_t size, const char* dir, const char* stem, const char* tag,
                   const char* suffix, int n) {
    if (n == 0)
        snprintf(buf, size, "%s/%s%s", dir, stem, suffix);
    else if (n == 1)
        snprintf(buf, size, "%s/%s_%s%s", dir, stem, tag, suffix);
    else
        snprintf(buf, size, "%s/%s_%s-%d%s", dir, stem, tag, n, suffix);
    return buf;
}

FILE* create_unique_capture(char* buf, size_t size, const char* dir, const char* stem, const char* tag,
                            const char* suffix) {
    for (int n = 0; n < CAPTURE_NAME_TRIES; n++) {
        capture_name(buf, size, dir, stem, tag, suffix, n);
        FILE* f = create_capture_file(buf);   /* O_EXCL: nothing existing is written */
        if (f || errno != EEXIST) return f;
    }
    errno = EEXIST;
    return nullptr;
}

ssize_t write_all(int fd, const void* data, size_t length) {
    if (fd < 0 || !data || length == 0) return -1;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = hw::write(fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return n;
        }
        done += n;
    }
    return static_cast<ssize_t>(done);
}
