/* beneath.cpp -- files opened relative to a directory descriptor without
 * following symbolic links, for folders other users may write to. */
#include "platform/hw.h"
#include "platform/hw_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define HW_HAVE_OPENAT2 1
#endif

namespace hw {

namespace {

int retry_openat(int dirfd, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/* The components of rel; false (errno EXDEV) for an absolute path or "..",
 * which would leave the directory. */
bool split_beneath(const char* rel, std::vector<std::string>* parts) {
    if (!rel || rel[0] == '/') {
        errno = rel ? EXDEV : EINVAL;
        return false;
    }
    std::string s(rel);
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string seg = s.substr(i, j - i);
        if (seg == "..") {
            errno = EXDEV;
            return false;
        }
        if (!seg.empty() && seg != ".") parts->push_back(seg);
        i = j + 1;
    }
    if (parts->empty()) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

int open_dir(const char* abs, bool follow_last) {
    if (!abs) {
        errno = EINVAL;
        return -1;
    }
    std::string host = follow_last ? path(abs) : path_nofollow(abs);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
    return retry_openat(AT_FDCWD, host.c_str(), flags, 0);
}

namespace detail {

int open_beneath_walk(int dirfd, const char* rel, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!split_beneath(rel, &parts)) return -1;
    int cur = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        const char* name = parts[i].c_str();
        int next = retry_openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        int err = errno;
        /* O_PATH|O_NOFOLLOW reaches a link itself, which O_DIRECTORY then
         * refuses as ENOTDIR; say ELOOP as openat2 does. */
        struct ::stat st;
        if (next < 0 && err == ENOTDIR && ::fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        if (cur != dirfd) ::close(cur);
        if (next < 0) {
            errno = err;
            return -1;
        }
        cur = next;
    }
    int fd = retry_openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int err = errno;
    if (cur != dirfd) ::close(cur);
    errno = err;
    return fd;
}

}  // namespace detail

int open_beneath(int dirfd, const char* rel, int flags, mode_t mode) {
#if defined(HW_HAVE_OPENAT2) && defined(SYS_openat2)
    struct open_how how;
    memset(&how, 0, sizeof how);
    /* openat2 adds O_LARGEFILE only on 64-bit kernels; a 32-bit handset
     * needs it for files past 2 GiB (an export archive). */
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::vector<std::string> parts;
    if (!split_beneath(rel, &parts)) return -1;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR) continue;
        if (errno != ENOSYS) return -1;
        break;   /* an older kernel: the walk does the same */
    }
#endif
    return detail::open_beneath_walk(dirfd, rel, flags, mode);
}

}  // namespace hw
