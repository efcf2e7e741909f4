/* root.cpp -- HANDSET_ROOT resolution and the plain-file helpers. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/fault.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <mutex>
#include <vector>

namespace hw {

namespace {
/* Never destroyed, like the seam's other tables: threads may resolve paths
 * while exit() runs. */
std::mutex& g_root_lock = *new std::mutex;
std::string& g_root = *new std::string;       /* last value seen, trailing slashes removed */
std::string& g_root_env = *new std::string;   /* the raw variable it came from */

/* Every log record and path takes the lock: a fork while another thread
 * holds it would leave the child a lock nobody releases, and the child's
 * first log or path would wait for ever. fork waits for it instead (it is
 * held only briefly and no other lock is taken under it). */
const int g_root_fork_guard = pthread_atfork([] { g_root_lock.lock(); }, [] { g_root_lock.unlock(); },
                                             [] { g_root_lock.unlock(); });
}  // namespace

const std::string& root() {
    const char* env = getenv("HANDSET_ROOT");
    std::string raw = env ? env : "";
    std::lock_guard<std::mutex> lock(g_root_lock);
    if (raw != g_root_env) {
        g_root_env = raw;
        while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
        /* A relative root is taken from the directory the program started in,
         * so that a later chdir does not move the handset. */
        if (!raw.empty() && raw[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) raw = detail::normalize(std::string(cwd) + "/" + raw);
        }
        g_root = raw == "/" ? "" : raw;
    }
    return g_root;
}

bool simulated() { return !root().empty(); }

namespace detail {
/* Collapses "//", "/./" and "/../" lexically; ".." never climbs above "/",
 * so a resolved path cannot leave the root. */
std::string normalize(const std::string& abs) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < abs.size()) {
        size_t j = abs.find('/', i);
        if (j == std::string::npos) j = abs.size();
        std::string seg = abs.substr(i, j - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    if (out.empty()) out = "/";
    else if (abs.size() > 1 && abs.back() == '/') out += "/";
    return out;
}
}  // namespace detail

namespace detail {
/* Walks abs component by component below the host directory r, as the kernel
 * does for openat2(RESOLVE_IN_ROOT): an existing component that is a symbolic
 * link is replaced by its target (an absolute target starts again at the
 * root), ".." never climbs above the root, and components that do not exist
 * are kept as text. With follow_last false a final link is left as it stands
 * (lstat, unlink, rename act on the link itself). Returns the handset path
 * without the root, or "" after more than 40 links (a loop). */
std::string resolve_in_root(const std::string& r, const std::string& abs, bool follow_last) {
    std::deque<std::string> pending;
    auto push_front_parts = [&pending](const std::string& text) {
        std::vector<std::string> parts;
        size_t i = 0;
        while (i <= text.size()) {
            size_t j = text.find('/', i);
            if (j == std::string::npos) j = text.size();
            std::string seg = text.substr(i, j - i);
            if (!seg.empty() && seg != ".") parts.push_back(seg);
            i = j + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    push_front_parts(abs);
    std::vector<std::string> done;
    std::string prefix;     /* "/" + done joined, kept in step with done */
    int links = 0;
    auto rebuild = [&]() {
        prefix.clear();
        for (const auto& d : done) prefix += "/" + d;
    };
    while (!pending.empty()) {
        std::string seg = pending.front();
        pending.pop_front();
        if (seg == "..") {
            if (!done.empty()) done.pop_back();
            rebuild();
            continue;
        }
        bool last = pending.empty();
        std::string host = r + prefix + "/" + seg;
        struct ::stat st;
        if ((last && !follow_last) || ::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            done.push_back(seg);
            prefix += "/" + seg;
            continue;
        }
        if (++links > 40) return "";
        char target[PATH_MAX];
        ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
        if (n <= 0) return "";
        target[n] = 0;
        if (target[0] == '/') {
            done.clear();
            prefix.clear();
        }
        push_front_parts(target);
    }
    std::string out = prefix.empty() ? "/" : prefix;
    if (out.size() > 1 && abs.size() > 1 && abs.back() == '/') out += "/";
    return out;
}
}  // namespace detail

namespace {
/* The host path of abs under root r; a path already under the root (built
 * with hw::path and passed on) is resolved again from its handset part. A
 * loop of links gives a name in the simulator's directory that does not
 * exist, so that every use fails as ELOOP would. */
std::string resolve(const std::string& r, const char* abs, bool follow_last) {
    std::string s(abs);
    if (s.compare(0, r.size(), r) == 0 && (s.size() == r.size() || s[r.size()] == '/'))
        s = s.size() == r.size() ? "/" : s.substr(r.size());
    std::string in = detail::resolve_in_root(r, s, follow_last);
    if (in.empty()) return r + "/.handsim/link-loop/" + detail::normalize(s);
    return r + in;
}
}  // namespace

std::string path(const char* abs) {
    if (!abs) return "";
    const std::string& r = root();
    if (r.empty() || abs[0] != '/') return abs;
    return resolve(r, abs, true);
}

std::string path_nofollow(const char* abs) {
    if (!abs) return "";
    const std::string& r = root();
    if (r.empty() || abs[0] != '/') return abs;
    return resolve(r, abs, false);
}

char* path(const char* abs, char* buf, size_t size) {
    std::string p = path(abs);
    if (!buf || p.size() + 1 > size) return nullptr;
    memcpy(buf, p.c_str(), p.size() + 1);
    return buf;
}

int open_regular(const char* abs, int flags, mode_t mode) {
    std::string host = (flags & O_NOFOLLOW) ? path_nofollow(abs) : path(abs);
    return open_regular_host(host.c_str(), flags, mode);
}

namespace {
int open_regular_plain(const char* host, int flags, mode_t mode);
/* The failure injected into a call that returns a pointer: errno set. */
template <typename T>
T* fault_null(int err) {
    errno = err;
    return nullptr;
}
}  // namespace

int open_regular_host(const char* host, int flags, mode_t mode) {
    if (int f = fault::hit(fault::OPEN)) return detail::fault_fail(f);
    return open_regular_plain(host, flags, mode);
}

namespace {
int open_regular_plain(const char* host, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(host, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct ::stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
}  // namespace

FILE* fopen_regular(const char* abs, const char* mode) {
    if (!abs) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen_regular_host(path(abs).c_str(), mode);
}

FILE* fopen_regular_host(const char* host, const char* mode) {
    if (int f = fault::hit(fault::FOPEN)) return fault_null<FILE>(f);
    if (!mode || !*mode) {
        errno = EINVAL;
        return nullptr;
    }
    bool plus = strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    /* Truncation waits until the file is known to be regular. */
    int fd = open_regular_plain(host, flags & ~O_TRUNC, 0666);
    if (fd < 0) return nullptr;
    if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    std::string m(mode);
    m.erase(std::remove(m.begin(), m.end(), 'e'), m.end());
    FILE* f = ::fdopen(fd, m.c_str());
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

FILE* fopen(const char* abs, const char* mode) {
    if (int f = fault::hit(fault::FOPEN)) return fault_null<FILE>(f);
    std::string m(mode);
    if (m.find('e') == std::string::npos) m += "e";
    return ::fopen(path(abs).c_str(), m.c_str());
}
DIR* opendir(const char* abs) {
    if (int f = fault::hit(fault::OPENDIR)) return fault_null<DIR>(f);
    return ::opendir(path(abs).c_str());
}
int stat(const char* abs, struct ::stat* st) {
    if (int f = fault::hit(fault::STAT)) return detail::fault_fail(f);
    return ::stat(path(abs).c_str(), st);
}
int lstat(const char* abs, struct ::stat* st) {
    if (int f = fault::hit(fault::LSTAT)) return detail::fault_fail(f);
    return ::lstat(path_nofollow(abs).c_str(), st);
}
int access(const char* abs, int mode) {
    if (int f = fault::hit(fault::ACCESS)) return detail::fault_fail(f);
    return ::access(path(abs).c_str(), mode);
}
int mkdir(const char* abs, mode_t mode) {
    if (int f = fault::hit(fault::MKDIR)) return detail::fault_fail(f);
    return ::mkdir(path(abs).c_str(), mode);
}
int unlink(const char* abs) {
    if (int f = fault::hit(fault::UNLINK)) return detail::fault_fail(f);
    return ::unlink(path_nofollow(abs).c_str());
}
int rmdir(const char* abs) {
    if (int f = fault::hit(fault::RMDIR)) return detail::fault_fail(f);
    return ::rmdir(path_nofollow(abs).c_str());
}
int rename(const char* from_abs, const char* to_abs) {
    if (int f = fault::hit(fault::RENAME)) return detail::fault_fail(f);
    return ::rename(path_nofollow(from_abs).c_str(), path_nofollow(to_abs).c_str());
}
int chmod(const char* abs, mode_t mode) {
    if (int f = fault::hit(fault::CHMOD)) return detail::fault_fail(f);
    return ::chmod(path(abs).c_str(), mode);
}
int chown(const char* abs, uid_t owner, gid_t group) {
    if (int f = fault::hit(fault::CHOWN)) return detail::fault_fail(f);
    int ret = ::chown(path(abs).c_str(), owner, group);
    if (ret != 0 && simulated() && (errno == EPERM || errno == EINVAL)) return 0;
    return ret;
}

}  // namespace hw
