/* log.cpp -- the Android log layer: one record (priority, tag, text) per
 * write to a logger device, /dev/log/main and its siblings. With no logger
 * device (a PC without a simulator) the record becomes a line
 * "P/TAG( pid): text" on standard error. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/fault.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace hw {

namespace {

const char* const kBufferPaths[] = {"/dev/log/main", "/dev/log/radio", "/dev/log/events",
                                    "/dev/log/system"};

/* Counts the forks of this process (in the child): a record need not ask
 * the kernel for its pid to see that it runs in a forked child. */
std::atomic<unsigned> g_forks{0};
const int g_fork_count = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });

/* One connection per thread and buffer, opened on first use, so that the
 * logger stamps each record with the thread that wrote it. */
struct ThreadLogs {
    int fd[4] = {-1, -1, -1, -1};
    bool served[4] = {};   /* fd[i] is a simulator's node (sendmsg) or a real device */
    bool made = false;
    unsigned forks = 0;    /* g_forks when they were opened: a forked child opens its own */
    std::string env;       /* HANDSET_ROOT when they were opened */
    std::string root;      /* root they were opened under */
    ~ThreadLogs() {
        for (int& f : fd)
            if (f >= 0) hw::close(f);
    }
};
thread_local ThreadLogs t_logs;

/* The connections were made in this process under the root in force: the
 * root is looked up again only when HANDSET_ROOT has changed. */
bool logs_current() {
    if (!t_logs.made || t_logs.forks != g_forks.load(std::memory_order_relaxed)) return false;
    const char* env = getenv("HANDSET_ROOT");
    if (t_logs.env == (env ? env : "")) return true;
    const char* now = env ? env : "";
    if (t_logs.root != hw::root()) return false;
    t_logs.env = now;   /* another spelling of the same root */
    return true;
}

char prio_letter(int prio) {
    static const char letters[] = "??VDIWEFS";
    return prio >= 0 && prio <= 8 ? letters[prio] : '?';
}

void stderr_line(int prio, const char* tag, const char* text) {
    size_t n = strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    fprintf(stderr, "%c/%s(%5d): %.*s\n", prio_letter(prio), tag, getpid(), static_cast<int>(n), text);
}

}  // namespace

int log_buf_write(int buffer, int prio, const char* tag, const char* text) {
    if (buffer < 0 || buffer > 3) buffer = LOG_ID_MAIN;
    if (!tag) tag = "";
    if (!text) text = "";
    if (!logs_current()) {
        /* Inherited across fork (the logger would stamp the child's records
         * with the parent's pid), or made for another root: open new ones. */
        bool inherited = t_logs.made && t_logs.forks != g_forks.load(std::memory_order_relaxed);
        for (int& f : t_logs.fd)
            if (f >= 0) {
                /* A forked child's copy shares the parent's connection:
                 * hw::close would shut it down under the parent. */
                if (inherited)
                    detail::close_inherited(f);
                else
                    hw::close(f);
                f = -1;
            }
        const char* env = getenv("HANDSET_ROOT");
        t_logs.made = true;
        t_logs.forks = g_forks.load(std::memory_order_relaxed);
        t_logs.env = env ? env : "";
        t_logs.root = hw::root();
    }
    /* A connection left from an earlier simulator (it was restarted) fails on
     * the first write: open a fresh one and try once more before falling back. */
    for (int attempt = 0; attempt < 2; attempt++) {
        int& fd = t_logs.fd[buffer];
        if (fd < 0) {
            fd = hw::open(kBufferPaths[buffer], O_WRONLY);
            if (fd < 0) break;
            t_logs.served[buffer] = detail::is_served(fd);
        }
        unsigned char p = static_cast<unsigned char>(prio);
        struct iovec iov[3] = {{&p, 1},
                               {const_cast<char*>(tag), strlen(tag) + 1},
                               {const_cast<char*>(text), strlen(text) + 1}};
        ssize_t n;
        if (int f = fault::hit(fault::LOG)) {
            n = detail::fault_fail(f);
        } else if (t_logs.served[buffer]) {
            struct msghdr msg = {};
            msg.msg_iov = iov;
            msg.msg_iovlen = 3;
            do {
                n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
        } else {
            do {
                n = ::writev(fd, iov, 3);
            } while (n < 0 && errno == EINTR);
        }
        if (n >= 0) return static_cast<int>(n);
        hw::close(fd);
        fd = -1;
    }
    stderr_line(prio, tag, text);
    return static_cast<int>(strlen(text));
}

int log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    return log_buf_write(LOG_ID_MAIN, prio, tag, buf);
}

int log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return rc;
}

}  // namespace hw
