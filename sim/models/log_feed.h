/* log_feed.h -- the logger model's readers, served from a thread of their
 * own.
 *
 * Taking a record from a writer and handing it to a reader are each a
 * system call and a wake-up; done both on the server's one thread they
 * bound how many records all writers together get through. Here the
 * server's thread only queues each new entry for the readers (post) and
 * this thread sends them, several per system call, while the server takes
 * the next records.
 *
 * Each reader gets every entry posted for it, in order, one per read. A
 * reader that does not keep up has its entries queued; past kMaxQueued
 * bytes its oldest queued entries go, as the server does for any client
 * (a lapped reader of the kernel logger loses the oldest entries too).
 */
#pragma once

#include "sim/models/byte_ring.h"

#include "platform/hw_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class LogFeed {
  public:
    static constexpr size_t kMaxQueued = 8u << 20;   /* per reader, then the oldest entries go */

    LogFeed() = default;
    LogFeed(const LogFeed&) = delete;
    LogFeed& operator=(const LogFeed&) = delete;
    ~LogFeed() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> g(lock_);
                stop_ = true;
            }
            wake();
            thread_.join();
        }
        for (auto& [id, r] : readers_)
            if (r->fd >= 0) ::close(r->fd);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    /* A new reader: records go out on socket (the feed sends on its own
     * copy of the descriptor), the n entries given first. As many of those
     * as the socket takes are sent at once, by the caller's thread, so that
     * they are there to read as soon as the open returns; the rest queue.
     * False when the feed cannot serve it. */
    bool add(uint64_t id, int socket, const uint8_t* const* entries, const size_t* sizes, size_t n) {
        if (!start()) return false;
        int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return false;
        auto r = std::make_unique<Reader>();
        r->fd = fd;
        size_t done = 0;
        while (done < n) {
            int sent = send_run(fd, entries + done, sizes + done, std::min(kAtOnce, n - done));
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;
            done += static_cast<size_t>(sent);
        }
        for (; done < n; done++) r->queue.push_back(entries[done], sizes[done]);
        std::lock_guard<std::mutex> g(lock_);
        readers_[id] = std::move(r);
        idle_ = false;
        posts_.fetch_add(1, std::memory_order_relaxed);
        if (wake_fd_ >= 0) wake();
        return true;
    }

    /* The reader has gone: nothing more is sent to it, and the feed lets
     * its descriptor go. */
    void remove(uint64_t id) {
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = readers_.find(id);
            if (it == readers_.end()) return;
            it->second->gone = true;
            it->second->queue = ByteRing();
        }
        wake();
    }

    /* Queues the n entries (pointers to size bytes each, in order) for
     * every reader in ids. */
    template <class Ids>
    void post(const Ids& ids, const uint8_t* const* entries, const size_t* sizes, size_t n) {
        bool was_idle;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (uint64_t id : ids) {
                auto it = readers_.find(id);
                if (it == readers_.end() || it->second->gone || it->second->broken) continue;
                Reader& r = *it->second;
                for (size_t i = 0; i < n; i++) r.queue.push_back(entries[i], sizes[i]);
                while (r.queue.bytes() > kMaxQueued && r.queue.size() > 1) {
                    r.queue.pop_front();
                    r.front_seq++;
                }
            }
            was_idle = idle_;
            idle_ = false;
            posts_.fetch_add(1, std::memory_order_relaxed);
        }
        if (was_idle && wake_fd_ >= 0) wake();
    }

  private:
    struct Reader {
        int fd = -1;
        ByteRing queue;          /* entries not yet taken by the socket */
        uint64_t front_seq = 0;  /* number of the oldest queued entry */
        bool full = false;       /* the socket took no more: wait until it is writable */
        bool gone = false;       /* removed: the descriptor is to be closed */
        bool broken = false;     /* the socket failed: the reader gets nothing more */
    };

    static constexpr size_t kAtOnce = 32;   /* entries per system call */

    /* One sendmmsg of n (at most kAtOnce) entries: how many went, or -1. */
    static int send_run(int fd, const uint8_t* const* entries, const size_t* sizes, size_t n) {
        struct mmsghdr m[kAtOnce];
        struct iovec v[kAtOnce];
        for (size_t i = 0; i < n; i++) {
            v[i] = {const_cast<uint8_t*>(entries[i]), sizes[i]};
            m[i] = {};
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        return ::sendmmsg(fd, m, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    bool start() {
        if (thread_.joinable()) return true;
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void wake() {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd_, &one, sizeof one);
        (void)n;
    }

    /* Sends what one reader has queued, up to kAtOnce entries, from a copy
     * taken under the lock (the server's thread may queue more meanwhile). */
    void send_some(uint64_t id) {
        int fd;
        uint64_t first;
        size_t n = 0;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = readers_.find(id);
            if (it == readers_.end()) return;
            Reader& r = *it->second;
            if (r.gone || r.broken || r.full || r.queue.empty()) return;
            fd = r.fd;
            first = r.front_seq;
            copy_.clear();
            sizes_.clear();
            r.queue.each(
                [&](const uint8_t* e, size_t size) {
                    copy_.insert(copy_.end(), e, e + size);
                    sizes_.push_back(size);
                    n++;
                },
                kAtOnce);
        }
        const uint8_t* starts[kAtOnce];
        size_t at = 0;
        for (size_t i = 0; i < n; i++) {
            starts[i] = copy_.data() + at;
            at += sizes_[i];
        }
        int sent;
        do {
            sent = send_run(fd, starts, sizes_.data(), n);
        } while (sent < 0 && errno == EINTR);
        const bool full = sent < 0 ? (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                                   : static_cast<size_t>(sent) < n;
        std::lock_guard<std::mutex> g(lock_);
        auto it = readers_.find(id);
        if (it == readers_.end()) return;
        Reader& r = *it->second;
        if (sent < 0 && !full) {
            r.broken = true;   /* the reader's end is gone; the server sees it close */
            r.queue = ByteRing();
            return;
        }
        /* The entries sent leave the queue, unless the oldest went meanwhile. */
        const uint64_t upto = first + static_cast<uint64_t>(sent < 0 ? 0 : sent);
        while (r.front_seq < upto && !r.queue.empty()) {
            r.queue.pop_front();
            r.front_seq++;
        }
        if (full) r.full = true;
    }

    static constexpr int64_t kSpinNs = 50000;

    /* True when nothing was posted since `before` during kSpinNs (then the
     * thread may sleep); false as soon as something was. */
    bool waited_awake(uint64_t before) {
        if (spun) return true;
        const int64_t until = hw::detail::real_now_ns() + kSpinNs;
        while (hw::detail::real_now_ns() < until) {
            if (posts_.load(std::memory_order_relaxed) != before) return false;
            sched_yield();
        }
        spun = true;
        return false;   /* look once more under the lock, then sleep */
    }

    void run() {
        uint64_t ready_posts_before = 0;
        std::vector<uint64_t> ready;
        std::vector<struct pollfd> fds;
        std::vector<uint64_t> fd_ids;
        for (;;) {
            ready.clear();
            fds.assign(1, {wake_fd_, POLLIN, 0});
            fd_ids.assign(1, 0);
            {
                std::lock_guard<std::mutex> g(lock_);
                if (stop_) return;
                for (auto it = readers_.begin(); it != readers_.end();) {
                    Reader& r = *it->second;
                    if (r.gone) {
                        ::close(r.fd);
                        it = readers_.erase(it);
                        continue;
                    }
                    if (!r.broken && !r.queue.empty()) {
                        if (r.full) {
                            fds.push_back({r.fd, POLLOUT, 0});
                            fd_ids.push_back(it->first);
                        } else {
                            ready.push_back(it->first);
                        }
                    }
                    ++it;
                }
                ready_posts_before = posts_.load(std::memory_order_relaxed);
                if (ready.empty() && spun) idle_ = true;
            }
            if (!ready.empty()) {
                spun = false;
                for (uint64_t id : ready) send_some(id);
                continue;
            }
            /* Records of a burst come microseconds apart: wait for the next
             * one awake for a while (kSpinNs) before going to sleep, so that
             * the server's thread need not wake this one for every record. */
            if (!waited_awake(ready_posts_before)) continue;
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                uint64_t v;
                ssize_t n = ::read(wake_fd_, &v, sizeof v);
                (void)n;
            }
            std::lock_guard<std::mutex> g(lock_);
            idle_ = false;
            for (size_t i = 1; i < fds.size(); i++) {
                if (!fds[i].revents) continue;
                auto it = readers_.find(fd_ids[i]);
                if (it != readers_.end()) it->second->full = false;
            }
        }
    }

    std::mutex lock_;
    std::map<uint64_t, std::unique_ptr<Reader>> readers_;
    int wake_fd_ = -1;
    bool stop_ = false;
    bool idle_ = false;   /* the thread waits in poll: a post wakes it */
    std::atomic<uint64_t> posts_{0};   /* posts so far, seen by the spinning thread */
    bool spun = false;    /* the feed thread waited awake since its last work */
    std::thread thread_;
    std::vector<uint8_t> copy_;   /* the feed thread's copy of what it sends */
    std::vector<size_t> sizes_;
};

}  // namespace sim
