/* root.cpp -- HANDSET_ROOT resolution and the plain-file helpers. */
#include "platform/hw.h"
#include "platform/hw_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <mutex>
#include <vector>

namespace hw {

namespace {
std::mutex g_root_lock;
std::string g_root;          /* last value seen, trailing slashes removed */
std::string g_root_env;      /* the raw variable it came from */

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

std::string path(const char* abs) {
    if (!abs) return "";
    const std::string& r = root();
    if (r.empty() || abs[0] != '/') return abs;
    std::string s(abs);
    /* Already resolved (a path built with hw::path and passed on): keep it. */
    if (s.compare(0, r.size(), r) == 0 && (s.size() == r.size() || s[r.size()] == '/'))
        return s;
    return r + detail::normalize(s);
}

char* path(const char* abs, char* buf, size_t size) {
    std::string p = path(abs);
    if (!buf || p.size() + 1 > size) return nullptr;
    memcpy(buf, p.c_str(), p.size() + 1);
    return buf;
}

FILE* fopen(const char* abs, const char* mode) {
    std::string m(mode);
    if (m.find('e') == std::string::npos) m += "e";
    return ::fopen(path(abs).c_str(), m.c_str());
}
DIR* opendir(const char* abs) { return ::opendir(path(abs).c_str()); }
int stat(const char* abs, struct ::stat* st) { return ::stat(path(abs).c_str(), st); }
int lstat(const char* abs, struct ::stat* st) { return ::lstat(path(abs).c_str(), st); }
int access(const char* abs, int mode) { return ::access(path(abs).c_str(), mode); }
int mkdir(const char* abs, mode_t mode) { return ::mkdir(path(abs).c_str(), mode); }
int unlink(const char* abs) { return ::unlink(path(abs).c_str()); }
int rmdir(const char* abs) { return ::rmdir(path(abs).c_str()); }
int rename(const char* from_abs, const char* to_abs) {
    return ::rename(path(from_abs).c_str(), path(to_abs).c_str());
}
int chmod(const char* abs, mode_t mode) { return ::chmod(path(abs).c_str(), mode); }
int chown(const char* abs, uid_t owner, gid_t group) {
    int ret = ::chown(path(abs).c_str(), owner, group);
    if (ret != 0 && simulated() && (errno == EPERM || errno == EINVAL)) return 0;
    return ret;
}

}  // namespace hw
