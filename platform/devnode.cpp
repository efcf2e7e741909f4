/* devnode.cpp -- device nodes: plain open/ioctl/mmap on a handset, the
 * client side of handsim's served nodes in simulation (see proto.h). */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/proto.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace hw {

namespace {

/* One served open: its ioctl side channel and shared memory file. Several
 * threads may wait on the channel at once (a blocking request of one thread
 * must not hold up the others): one of them reads replies and hands each to
 * the thread whose request id it carries. */
struct Served {
    int side = -1;
    int mem_fd = -1;                 /* shared memory sent with the open, or -1 */
    std::string mmap_file;           /* else its host path, "" if none */
    std::mutex lock;                 /* guards everything below */
    std::condition_variable cv;      /* a reply arrived, or the channel died */
    uint32_t next_seq = 0;
    bool reader = false;             /* a thread is receiving */
    bool dead = false;               /* the channel closed */
    /* Receive buffer of the reading thread, room for the largest reply.
     * Left uninitialised: only the bytes a reply brings are ever touched,
     * so the pages behind a small request's reply are the only ones used. */
    std::unique_ptr<uint8_t[]> rx;
    std::map<uint32_t, std::vector<uint8_t>> replies;  /* by request id, not yet taken */
};

/* The table of served descriptors is never destroyed: a thread may still
 * log or close a node while exit() runs the destructors of statics. */
std::mutex& g_table_lock = *new std::mutex;
std::unordered_map<int, std::shared_ptr<Served>>& g_served = *new std::unordered_map<int, std::shared_ptr<Served>>;
/* As the root's lock (root.cpp): a child forked while another thread opens
 * or closes a device must not inherit the table lock held. */
const int g_table_fork_guard = pthread_atfork([] { g_table_lock.lock(); },
                                              [] { g_table_lock.unlock(); },
                                              [] { g_table_lock.unlock(); });

std::shared_ptr<Served> find_served(int fd) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    auto it = g_served.find(fd);
    return it == g_served.end() ? nullptr : it->second;
}

ssize_t recv_retry(int s, void* buf, size_t size) {
    for (;;) {
        ssize_t n = ::recv(s, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

/* One reply from the side channel. Most replies come within a few
 * microseconds of their request (the model answers at once): until
 * spin_until (CLOCK_MONOTONIC, ns) the thread polls the socket first, which
 * spares it the sleep and wake-up of a blocking receive (tens of
 * microseconds on a busy or virtual machine) and keeps its caches warm; a
 * reply that takes longer (a blocking request) is waited for in recv as
 * usual. A thread that goes back to reading after handing on another
 * thread's reply has been waiting longer than that: it sleeps at once
 * rather than spinning again for every reply it passes on. */
constexpr int64_t kSpinNs = 50000;

int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

ssize_t recv_reply(int s, void* buf, size_t size, int64_t spin_until) {
    while (now_ns() < spin_until) {
        ssize_t n = ::recv(s, buf, size, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        sched_yield();   /* the server may need this processor */
    }
    return recv_retry(s, buf, size);
}

int open_served(const std::string& host, int flags) {
    struct sockaddr_un addr;
    int dirfd = -1;
    socklen_t len = proto::unix_address(host, &addr, &dirfd);
    if (!len) return -1;
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (dirfd >= 0) ::close(dirfd);
        return -1;
    }
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<struct sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    if (dirfd >= 0) ::close(dirfd);
    if (rc != 0) {
        ::close(s);
        /* A node nobody serves: the driver is not there. */
        errno = err == ECONNREFUSED ? ENXIO : err;
        return -1;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        ::close(s);
        return -1;
    }
    /* Room for the largest request and reply in one packet: the default
     * socket buffer (about 208 KiB) would refuse larger ioctls with
     * EMSGSIZE. The system's limit on buffer sizes still applies. */
    int bufsize = static_cast<int>(sizeof(proto::IoctlRequest) + proto::kMaxIoctlSize + 4096);
    for (int end : sv) ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    proto::OpenHello hello = {proto::kHelloMagic, flags, getpid(), static_cast<int32_t>(gettid()),
                              sizeof(long), sizeof(time_t), sizeof(void*), 0};
    ssize_t sent = proto::send_with_fd(s, &hello, sizeof hello, sv[1]);
    ::close(sv[1]);
    proto::OpenReply reply;
    int mem_fd = -1;   /* the device's shared memory, when it sends one */
    ssize_t got = sent == static_cast<ssize_t>(sizeof hello)
                      ? proto::recv_with_fd(sv[0], &reply, sizeof reply, &mem_fd) : -1;
    if (got != static_cast<ssize_t>(sizeof reply) || reply.status != 0) {
        err = got == static_cast<ssize_t>(sizeof reply) ? reply.status : ENXIO;
        if (mem_fd >= 0) ::close(mem_fd);
        ::close(s);
        ::close(sv[0]);
        errno = err;
        return -1;
    }
    if (flags & O_NONBLOCK) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    auto served = std::make_shared<Served>();
    served->side = sv[0];
    served->mem_fd = mem_fd;
    reply.mmap_file[sizeof reply.mmap_file - 1] = 0;
    served->mmap_file = reply.mmap_file;
    std::lock_guard<std::mutex> lock(g_table_lock);
    g_served[s] = std::move(served);
    return s;
}

}  // namespace

int open(const char* abs, int flags, mode_t mode) {
    std::string host = (flags & O_NOFOLLOW) ? path_nofollow(abs) : path(abs);
    if (simulated()) {
        struct ::stat st;
        if (::stat(host.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return open_served(host, flags);
    }
    int fd;
    do {
        fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int dev_ioctl(int fd, unsigned long request, void* arg, size_t size) {
    std::shared_ptr<Served> s = find_served(fd);
    if (!s) {
        int rc;
        do {
            rc = ::ioctl(fd, request, arg);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }
    if (size > proto::kMaxIoctlSize) {
        errno = EINVAL;
        return -1;
    }
    std::unique_lock<std::mutex> lock(s->lock);
    uint32_t seq = ++s->next_seq;
    if (seq == 0) seq = ++s->next_seq;
    proto::IoctlRequest req = {request, size ? 0 : reinterpret_cast<uint64_t>(arg),
                               static_cast<uint32_t>(size), seq};
    struct iovec iov[2] = {{&req, sizeof req}, {arg, size}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = size ? 2 : 1;
    ssize_t n;
    do {
        n = ::sendmsg(s->side, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof req + size)) {
        errno = EIO;
        return -1;
    }
    const int64_t spin_until = now_ns() + kSpinNs;

    /* The reply: in the receive buffer when this thread read its own (the
     * usual case, no copy), else taken from the ones other readers kept. */
    std::vector<uint8_t> kept;
    const uint8_t* in = nullptr;
    for (;;) {
        auto it = s->replies.find(seq);
        if (it != s->replies.end()) {
            kept.swap(it->second);
            s->replies.erase(it);
            in = kept.data();
            n = static_cast<ssize_t>(kept.size());
            break;
        }
        if (s->dead) {
            errno = EIO;   /* the simulator went away */
            return -1;
        }
        if (s->reader) {
            s->cv.wait(lock);
            continue;
        }
        /* This thread reads the next reply, for itself or another waiter. */
        s->reader = true;
        constexpr size_t kRxSize = sizeof(proto::IoctlReply) + proto::kMaxIoctlSize;
        if (!s->rx) s->rx.reset(new uint8_t[kRxSize]);
        uint8_t* rx = s->rx.get();
        lock.unlock();
        ssize_t got = recv_reply(s->side, rx, kRxSize, spin_until);
        lock.lock();
        s->reader = false;
        bool mine = false;
        if (got < static_cast<ssize_t>(sizeof(proto::IoctlReply))) {
            s->dead = true;
        } else {
            proto::IoctlReply rep;
            memcpy(&rep, rx, sizeof rep);
            if (rep.seq == seq) {
                /* Copied out below, before this thread lets go of the
                 * buffer (the lock is held until then). */
                mine = true;
                in = rx;
                n = got;
            } else {
                s->replies[rep.seq].assign(rx, rx + got);
            }
        }
        if (mine) {
            s->cv.notify_all();   /* the next reader's turn */
            break;
        }
        /* A kept reply: its owner is woken with the lock free, so it does
         * not wake only to wait for the lock this thread still holds. */
        lock.unlock();
        s->cv.notify_all();
        lock.lock();
    }
    proto::IoctlReply rep;
    memcpy(&rep, in, sizeof rep);
    size_t back = static_cast<size_t>(n) - sizeof rep;
    if (back > size) back = size;
    if (back && arg) memcpy(arg, in + sizeof rep, back);
    lock.unlock();
    if (rep.ret < 0) {
        errno = rep.err ? rep.err : EIO;
        return -1;
    }
    return static_cast<int>(rep.ret);
}

void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    std::shared_ptr<Served> s = find_served(fd);
    if (!s) return ::mmap(addr, length, prot, flags, fd, offset);
    if (s->mem_fd >= 0) return ::mmap(addr, length, prot, flags, s->mem_fd, offset);
    if (s->mmap_file.empty()) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    int mfd = ::open(s->mmap_file.c_str(), ((prot & PROT_WRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (mfd < 0) return MAP_FAILED;
    void* p = ::mmap(addr, length, prot, flags, mfd, offset);
    int err = errno;
    ::close(mfd);
    errno = err;
    return p;
}

int close(int fd) {
    std::shared_ptr<Served> s;
    {
        std::lock_guard<std::mutex> lock(g_table_lock);
        auto it = g_served.find(fd);
        if (it != g_served.end()) {
            s = it->second;
            g_served.erase(it);
        }
    }
    if (s) {
        ::shutdown(s->side, SHUT_RDWR);   /* wakes a thread blocked in an ioctl */
        ::close(s->side);
        if (s->mem_fd >= 0) ::close(s->mem_fd);   /* mappings stay valid */
    }
    return ::close(fd);
}

namespace detail {
bool is_served(int fd) { return find_served(fd) != nullptr; }

int close_inherited(int fd) {
    std::shared_ptr<Served> s;
    {
        std::lock_guard<std::mutex> lock(g_table_lock);
        auto it = g_served.find(fd);
        if (it != g_served.end()) {
            s = it->second;
            g_served.erase(it);
        }
    }
    if (s) {
        ::close(s->side);
        if (s->mem_fd >= 0) ::close(s->mem_fd);
    }
    return ::close(fd);
}
}  // namespace detail

}  // namespace hw
