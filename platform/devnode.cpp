/* devnode.cpp -- device nodes: plain open/ioctl/mmap on a handset, the
 * client side of handsim's served nodes in simulation (see proto.h). */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/fault.h"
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
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hw {

namespace {

/* One ioctl side channel of a served open. A thread takes a free channel
 * for the whole of its request, so the next packet on it is that request's
 * reply: it waits on its own socket and nobody else wakes for it. */
struct Channel {
    int fd = -1;                /* -1: the slot is unused (or attaching failed) */
    bool busy = false;          /* a thread's request is outstanding on it */
    int64_t answered_ns = 0;    /* CLOCK_MONOTONIC of its last reply, 0 if none */
};

/* One served open: its side channels and shared memory file. The channels'
 * descriptors are closed with the last reference (close() only shuts them
 * down), so a thread still in an ioctl never uses a number reused by then. */
struct Served {
    int mem_fd = -1;                 /* shared memory sent with the open, or -1 */
    std::string mmap_file;           /* else its host path, "" if none */
    std::mutex lock;                 /* guards everything below */
    std::condition_variable cv;      /* a channel came free, or the descriptor died */
    uint32_t next_seq = 0;
    bool dead = false;               /* closed, or the simulator went away */
    bool no_more = false;            /* attaching a channel failed: wait for a free one */
    int waiting = 0;                 /* threads waiting for a free channel */
    int count = 0;                   /* slots used in channels */
    Channel channels[proto::kMaxChannels];   /* [0]: the one made with the open */

    ~Served() {
        for (int i = 0; i < count; i++)
            if (channels[i].fd >= 0) ::close(channels[i].fd);
        if (mem_fd >= 0) ::close(mem_fd);   /* mappings stay valid */
    }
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

/* The served state of fd, taken out of the table; null when fd is not served. */
std::shared_ptr<Served> take_served(int fd) {
    std::lock_guard<std::mutex> lock(g_table_lock);
    auto it = g_served.find(fd);
    if (it == g_served.end()) return nullptr;
    std::shared_ptr<Served> s = std::move(it->second);
    g_served.erase(it);
    return s;
}

/* Room for the largest request and reply in one packet: the default socket
 * buffer (about 208 KiB) would refuse larger ioctls with EMSGSIZE. The
 * system's limit on buffer sizes still applies. */
void size_channel(const int sv[2]) {
    int bufsize = static_cast<int>(sizeof(proto::IoctlRequest) + proto::kMaxIoctlSize + 4096);
    for (int i = 0; i < 2; i++) ::setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
}

using detail::real_now_ns;

/* A request made while the server is still polling after its previous
 * answer (proto::kServerBusyPollNs) is answered within microseconds: the
 * thread then polls its socket before it sleeps, which spares it the sleep
 * and wake-up of a blocking receive (tens to hundreds of microseconds on a
 * busy or virtual machine). A request made at least kMinSpinNs before the
 * server's poll ends polls until then: a server that was held up a moment
 * (another client, its processor taken) still answers without sleeping,
 * and a late answer is the one that costs most to sleep through. A request
 * made later (the first of a run, after a sleep) waits for the server to
 * wake up, far longer than a spin would last: it sleeps at once and pays
 * nothing for spinning. */
constexpr int64_t kMinSpinNs = 50000;

/* How long to poll for the reply to a request made now: until the end of
 * the server's poll, or 0 to sleep at once. */
int64_t spin_end(const Channel& ch, int64_t now) {
    if (ch.answered_ns <= 0 || now - ch.answered_ns >= proto::kServerBusyPollNs - kMinSpinNs) return 0;
    return ch.answered_ns + proto::kServerBusyPollNs;
}

/* One reply packet on a channel, straight into msg's buffers. */
ssize_t recv_reply(int fd, struct msghdr* msg, int64_t spin_until) {
    while (spin_until && real_now_ns() < spin_until) {
        ssize_t n = ::recvmsg(fd, msg, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        sched_yield();   /* the server may need this processor */
    }
    for (;;) {
        ssize_t n = ::recvmsg(fd, msg, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

/* A new side channel for the open whose first channel is first: the
 * attach request goes there (with the channel's other end), its answer
 * comes on the new one. Returns the new channel's descriptor, or -1 with
 * errno set. */
int attach_channel(int first, uint32_t seq) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    size_channel(sv);
    proto::IoctlRequest req = {proto::kAttachChannel, 0, 0, seq};
    ssize_t sent = proto::send_with_fd(first, &req, sizeof req, sv[1]);
    ::close(sv[1]);
    proto::IoctlReply rep = {};
    ssize_t got = -1;
    if (sent == static_cast<ssize_t>(sizeof req)) {
        do {
            got = ::recv(sv[0], &rep, sizeof rep, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got != static_cast<ssize_t>(sizeof rep) || rep.seq != seq || rep.ret != 0) {
        int err = got == static_cast<ssize_t>(sizeof rep) && rep.ret != 0 && rep.err ? rep.err : EIO;
        ::close(sv[0]);
        errno = err;
        return -1;
    }
    return sv[0];
}

uint32_t take_seq(Served* s) {
    uint32_t seq = ++s->next_seq;
    if (seq == 0) seq = ++s->next_seq;
    return seq;
}

/* A free channel of s, taken (busy) for the caller; a new one attached when
 * all are taken and the limit allows, else the first to come free. nullptr
 * with errno EIO once the descriptor is dead. lock holds s->lock. */
Channel* take_channel(Served* s, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (s->dead) {
            errno = EIO;
            return nullptr;
        }
        for (int i = 0; i < s->count; i++) {
            Channel& ch = s->channels[i];
            if (ch.fd >= 0 && !ch.busy) {
                ch.busy = true;
                return &ch;
            }
        }
        if (!s->no_more && s->count < proto::kMaxChannels) {
            Channel& ch = s->channels[s->count++];
            ch.busy = true;
            const int first = s->channels[0].fd;
            const uint32_t seq = take_seq(s);
            lock.unlock();
            int fd = attach_channel(first, seq);
            const int64_t at = real_now_ns();
            lock.lock();
            if (fd >= 0 && !s->dead) {
                ch.fd = fd;
                ch.answered_ns = at;
                return &ch;
            }
            if (fd >= 0) ::close(fd);
            /* Out of descriptors, or refused: the threads share the channels
             * there are, each waiting for one to come free. */
            ch.busy = false;
            s->no_more = true;
            continue;
        }
        s->waiting++;
        s->cv.wait(lock);
        s->waiting--;
    }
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
    size_channel(sv);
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
    served->channels[0].fd = sv[0];
    served->count = 1;
    served->mem_fd = mem_fd;
    reply.mmap_file[sizeof reply.mmap_file - 1] = 0;
    served->mmap_file = reply.mmap_file;
    std::lock_guard<std::mutex> lock(g_table_lock);
    g_served[s] = std::move(served);
    return s;
}

}  // namespace

int open(const char* abs, int flags, mode_t mode) {
    if (int f = fault::hit(fault::OPEN)) return detail::fault_fail(f);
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
    if (int f = fault::hit(fault::IOCTL)) return detail::fault_fail(f);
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
    Channel* ch = take_channel(s.get(), lock);
    if (!ch) return -1;
    const uint32_t seq = take_seq(s.get());
    const int fd_side = ch->fd;
    const int64_t now = real_now_ns();
    const int64_t spin_until = spin_end(*ch, now);
    lock.unlock();

    proto::IoctlRequest req = {request, size ? 0 : reinterpret_cast<uint64_t>(arg),
                               static_cast<uint32_t>(size), seq};
    struct iovec iov[2] = {{&req, sizeof req}, {arg, size}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = size ? 2 : 1;
    ssize_t n;
    do {
        n = ::sendmsg(fd_side, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    int err = 0;
    bool lost = false;   /* no reply will come on this channel */
    proto::IoctlReply rep = {};
    if (n != static_cast<ssize_t>(sizeof req + size)) {
        err = EIO;   /* not sent (too large for the socket): the channel stays usable */
    } else {
        /* The reply lands in the caller's buffer directly: the server sends
         * back at most the size asked for. */
        struct iovec in[2] = {{&rep, sizeof rep}, {arg, size}};
        struct msghdr back = {};
        back.msg_iov = in;
        back.msg_iovlen = size ? 2 : 1;
        n = recv_reply(fd_side, &back, spin_until);
        if (n < static_cast<ssize_t>(sizeof rep) || rep.seq != seq) {
            err = EIO;
            lost = true;
        }
    }

    lock.lock();
    ch->busy = false;
    if (lost) {
        /* The simulator went away, or the descriptor was closed. */
        s->dead = true;
        s->cv.notify_all();
    } else {
        if (!err) ch->answered_ns = real_now_ns();
        if (s->waiting) s->cv.notify_one();
    }
    lock.unlock();
    if (err) {
        errno = err;
        return -1;
    }
    if (rep.ret < 0) {
        errno = rep.err ? rep.err : EIO;
        return -1;
    }
    return static_cast<int>(rep.ret);
}

void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (int f = fault::hit(fault::MMAP)) {
        errno = f;
        return MAP_FAILED;
    }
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
    std::shared_ptr<Served> s = take_served(fd);
    if (s) {
        /* Wakes the threads blocked in an ioctl; the channels' descriptors
         * go with the last reference. */
        std::lock_guard<std::mutex> lock(s->lock);
        s->dead = true;
        for (int i = 0; i < s->count; i++)
            if (s->channels[i].fd >= 0) ::shutdown(s->channels[i].fd, SHUT_RDWR);
        s->cv.notify_all();
    }
    int rc = ::close(fd);
    if (int f = fault::hit(fault::CLOSE)) return detail::fault_fail(f);   /* closed all the same */
    return rc;
}

namespace {
/* How much of count a short transfer moves: half, at least one byte. */
size_t short_count(size_t count) { return count > 1 ? count / 2 : count; }
}  // namespace

ssize_t read(int fd, void* buf, size_t count) {
    if (int f = fault::hit(fault::READ)) {
        if (f != fault::kShort) return detail::fault_fail(f);
        count = short_count(count);
    }
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    if (int f = fault::hit(fault::WRITE)) {
        if (f != fault::kShort) return detail::fault_fail(f);
        count = short_count(count);
    }
    return ::write(fd, buf, count);
}

int fsync(int fd) {
    if (int f = fault::hit(fault::FSYNC)) return detail::fault_fail(f);
    return ::fsync(fd);
}

int socket(int domain, int type, int protocol) {
    if (int f = fault::hit(fault::SOCKET)) return detail::fault_fail(f);
    return ::socket(domain, type, protocol);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    if (int f = fault::hit(fault::CONNECT)) return detail::fault_fail(f);
    return ::connect(fd, addr, len);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
    if (int f = fault::hit(fault::ACCEPT)) return detail::fault_fail(f);
    return ::accept4(fd, addr, len, flags);
}

namespace detail {
bool is_served(int fd) { return find_served(fd) != nullptr; }

int close_inherited(int fd) {
    take_served(fd);   /* this process's copies of its channels close with it */
    return ::close(fd);
}
}  // namespace detail

}  // namespace hw
