/* workdir.cpp -- the work folder /data/local/tmp/tabulo, which holds the
 * configuration's work copy and the command socket.
 *
 * /data/local/tmp is writable by other users, and the work copy's snap lines
 * run as tabulo's user: the folder and the copy are used only when tabulo's
 * own user owns them and no one else may write to them. Anything else found
 * there is moved aside (logged) and replaced by a fresh folder (mode 0711:
 * others may reach the socket, whose peers are checked, but neither list nor
 * write the folder) and a fresh copy of the shipped file. The checks are made
 * on open descriptors, so what is checked is what is read.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "tabulo/tabulo.h"

namespace {

constexpr const char* kWorkDir = "/data/local/tmp/tabulo";
constexpr const char* kWorkName = "tabulo.conf";
constexpr mode_t kWorkDirMode = 0711;
constexpr mode_t kWorkCopyMode = 0644;

/* The socket thread and the parser both make sure of the folder. */
std::mutex& g_work_lock = *new std::mutex;

/* Owned by tabulo's user and writable by no one else. */
bool owned_safely(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string untrusted_reason(const struct stat& st, const char* kind) {
    char why[160];
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        snprintf(why, sizeof why, "is not a %s", kind);
    else
        snprintf(why, sizeof why, "is owned by uid %d with mode %04o (needs uid %d, writable by no one else)",
                 static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<int>(geteuid()));
    return why;
}

/* Copies the shipped configuration src into a new work copy in dirfd. */
int seed_work_copy(int dirfd, const char* src) {
    FILE* in = hw::fopen_regular(src, "re");
    if (!in) {
        TLOG_AS("cp_file", "open src file failed!");
        return -1;
    }
    int out;
    do {
        out = ::openat(dirfd, kWorkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kWorkCopyMode);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
        TLOG_AS("cp_file", "open dest file failed!");
        fclose(in);
        return -1;
    }
    char buf[4096];
    size_t n;
    int ret = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (write_all(out, buf, n) != static_cast<ssize_t>(n)) ret = -1;
    if (ferror(in)) ret = -1;
    if (::fchmod(out, kWorkCopyMode) != 0 || ::close(out) != 0) ret = -1;
    fclose(in);
    if (ret != 0) {
        TLOG_AS("cp_file", "copy to %s/%s failed.", kWorkDir, kWorkName);
        ::unlinkat(dirfd, kWorkName, 0);   /* never leave a cut copy to be read */
    }
    return ret;
}

}  // namespace

int open_work_dir() {
    std::lock_guard<std::mutex> lock(g_work_lock);
    /* A second round covers a folder replaced between the checks. */
    for (int round = 0; round < 3; round++) {
        int fd = hw::open_dir(kWorkDir);
        if (fd < 0) {
            if (errno == ENOENT) {
                if (hw::mkdir(kWorkDir, kWorkDirMode) != 0 && errno != EEXIST) {
                    TLOG_AS("parse_config", "mkdir %s failed.", WORK_DIR);
                    return -1;
                }
                continue;
            }
            if (errno == ELOOP || errno == ENOTDIR) {
                struct stat st;
                std::string why = hw::lstat(kWorkDir, &st) == 0 ? untrusted_reason(st, "directory")
                                                                : "is not a directory";
                if (move_aside(kWorkDir, why.c_str()) != 0) return -1;
                continue;
            }
            TLOG("can not open %s.", kWorkDir);
            return -1;
        }
        struct stat st = {};
        if (::fstat(fd, &st) == 0 && owned_safely(st)) return fd;
        ::close(fd);
        if (move_aside(kWorkDir, untrusted_reason(st, "directory").c_str()) != 0) return -1;
    }
    TLOG("%s keeps being replaced, not used", kWorkDir);
    return -1;
}

FILE* open_work_config(const char* shipped) {
    int dirfd = open_work_dir();
    if (dirfd < 0) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "%s/%s", kWorkDir, kWorkName);
    FILE* f = nullptr;
    for (int round = 0; round < 3 && !f; round++) {
        int fd;
        do {
            fd = ::openat(dirfd, kWorkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == ENOENT) {
            if (hw::access(shipped, F_OK) != 0) {
                TLOG_AS("parse_config", "cannot find config files!");
                ::close(dirfd);
                tabulo_exit();
            }
            if (seed_work_copy(dirfd, shipped) != 0) break;
            continue;
        }
        struct stat st = {};
        if (fd < 0) {
            if (errno != ELOOP || ::fstatat(dirfd, kWorkName, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        } else if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && owned_safely(st)) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            f = ::fdopen(fd, "r");
            if (!f) ::close(fd);
            break;
        } else {
            ::close(fd);
        }
        if (move_aside(path, untrusted_reason(st, "regular file").c_str()) != 0) break;
    }
    ::close(dirfd);
    return f;
}
