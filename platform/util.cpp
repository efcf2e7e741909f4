/* util.cpp -- small helpers of the seam: settings files, atomic writes,
 * Unix socket addresses and the simulator's control socket. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/proto.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hw::detail {

// Each line is cut at its first '=', so a value may itself hold one: " a = b=c " gives name "a"
// and value "b=c". Blank lines, '#' lines, lines without '=' and lines with an empty name are
// skipped. When a name repeats, the last value wins.
std::map<std::string, std::string> parse_settings(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r");
        if (a == std::string::npos) return std::string();
        size_t b = s.find_last_not_of(" \t\r");
        return s.substr(a, b - a + 1);
    };
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = trim(text.substr(i, j - i));
        i = j + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(line.substr(0, eq));
        if (!name.empty()) out[name] = trim(line.substr(eq + 1));
    }
    return out;
}

// ok may be null. It reports whether the file could be opened, which lets a caller tell an empty
// file from one that did not open, since both return "".
std::string read_file(const std::string& host_path, bool* ok) {
    std::string out;
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (ok) *ok = false;
        return out;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ok) *ok = true;
    return out;
}

// A file that cannot be opened gives an empty map, just as an empty file does.
std::map<std::string, std::string> read_settings(const std::string& host_path) {
    return parse_settings(read_file(host_path));
}

bool write_file_atomic(const std::string& host_path, const std::string& text) {
    // The temporary sits beside the target so that the rename stays within one filesystem. The
    // process and thread ids in its name keep concurrent writers off each other's file.
    std::string tmp = host_path + ".tmp." + std::to_string(getpid()) + "." +
                      std::to_string(gettid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write may accept only part of the text, so the loop resumes from done until all of it is
    // taken.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Rename replaces the target in one step: whoever opens host_path gets the old text or the new
    // one, not a half-written mix.
    if (::rename(tmp.c_str(), host_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string sim_dir() { return hw::root() + "/.handsim"; }

uint32_t fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    // Taking the bytes as unsigned char keeps values above 127 from being sign-extended into the
    // upper bits of h. The multiplication wraps modulo 2^32.
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Tabs separate arguments and a newline ends the request, so those two characters and the
// backslash are escaped inside an argument. An empty list and a list of one empty string both
// encode as a lone newline, which decode_args reads as no arguments.
std::string encode_args(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); i++) {
        if (i) out += '\t';
        for (char c : args[i]) {
            if (c == '\\') out += "\\\\";
            else if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else out += c;
        }
    }
    out += '\n';
    return out;
}

// Undoes encode_args, stopping at the first newline or the end of the line. On false, args may
// already hold the arguments decoded before the bad escape.
bool decode_args(const std::string& line, std::vector<std::string>* args) {
    args->clear();
    std::string cur;
    bool any = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\n') break;
        any = true;
        if (c == '\t') {
            args->push_back(cur);
            cur.clear();
        } else if (c == '\\') {
            if (++i >= line.size()) return false;
            char e = line[i];
            if (e == '\\') cur += '\\';
            else if (e == 't') cur += '\t';
            else if (e == 'n') cur += '\n';
            else return false;
        } else {
            cur += c;
        }
    }
    // The last argument has no tab after it, so it is added here. A line of "a" and a tab thus
    // yields "a" and "", while an empty line yields nothing.
    if (any) args->push_back(cur);
    return true;
}

// One connection carries one request: send the encoded arguments, read until the peer closes, then
// split the reply into a status line and a body. out may be null; it is cleared first, so it stays
// empty when -1 is returned for a failure.
int ctl_request(const std::string& root, const std::vector<std::string>& args,
                std::string* out, int timeout_ms) {
    if (out) out->clear();
    if (root.empty()) return -1;
    struct sockaddr_un addr;
    int dirfd = -1;
    socklen_t len = hw::proto::unix_address(root + "/.handsim/ctl", &addr, &dirfd);
    if (!len) return -1;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (dirfd >= 0) ::close(dirfd);
        return -1;
    }
    int rc = ::connect(s, reinterpret_cast<struct sockaddr*>(&addr), len);
    // The address may run through dirfd's /proc/self/fd entry, so the descriptor has to stay open
    // until connect has resolved the path.
    if (dirfd >= 0) ::close(dirfd);
    if (rc != 0) {
        ::close(s);
        return -1;
    }
    std::string req = encode_args(args);
    size_t done = 0;
    while (done < req.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t n = ::send(s, req.data() + done, req.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(s);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        // The timeout covers each wait for data, not the whole exchange, so a reply that keeps
        // trickling in can take longer than timeout_ms.
        int pr = ::poll(&p, 1, timeout_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            ::close(s);
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    size_t nl = reply.find('\n');
    if (nl == std::string::npos) return -1;
    int status = atoi(reply.substr(0, nl).c_str());
    // For a reply of "0", a newline and "abc", the status is 0 and out receives "abc".
    if (out) *out = reply.substr(nl + 1);
    return status;
}

}  // namespace hw::detail

namespace hw::proto {

// Returns the address length, or 0 on failure. When *dirfd comes back as 0 or more, the caller
// owns it and closes it after using the address.
socklen_t unix_address(const std::string& path, struct sockaddr_un* addr, int* dirfd) {
    *dirfd = -1;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string p = path;
    // The comparison is >= because the terminating zero must fit in sun_path too.
    if (p.size() >= sizeof addr->sun_path) {
        /* Too long for sun_path: reach it through the parent directory's
         * descriptor, whose /proc/self/fd name is short. */
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            errno = ENAMETOOLONG;
            return 0;
        }
        std::string dir = slash == 0 ? "/" : p.substr(0, slash);
        int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return 0;
        // With descriptor 7, "/long/dir/ctl" becomes "/proc/self/fd/7/ctl"; the slash comes from
        // the original path.
        p = "/proc/self/fd/" + std::to_string(fd) + p.substr(slash);
        if (p.size() >= sizeof addr->sun_path) {
            ::close(fd);
            errno = ENAMETOOLONG;
            return 0;
        }
        *dirfd = fd;
    }
    memcpy(addr->sun_path, p.c_str(), p.size() + 1);
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + p.size() + 1);
}

ssize_t send_with_fd(int sock, const void* data, size_t size, int fd) {
    struct iovec iov = {const_cast<void*>(data), size};
    // The cmsghdr member gives the byte buffer the alignment that the CMSG macros rely on.
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With a negative fd no control data is attached and only the bytes go out. The sender keeps
    // its own descriptor open either way.
    if (fd >= 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The first descriptor received goes to *fd and belongs to the caller; *fd stays -1 if none came.
ssize_t recv_with_fd(int sock, void* data, size_t size, int* fd, int flags) {
    *fd = -1;
    struct iovec iov = {data, size};
    /* Room for a few descriptors, so that extra ones arrive (and are
     * closed) rather than being lost in a truncated control message. */
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(4 * sizeof(int))];
    } control;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
        // fork and exec could inherit them.
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: with a 16-byte header and two descriptors it is 24, and
        // (24 - 16) / 4 gives 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (*fd < 0)
                *fd = got;
            else
                ::close(got);
        }
    }
    return n;
}

}  // namespace hw::proto
