/* tcpcap.cpp -- the TCP worker: runs the packet-capture program into the
 * tcp directory while logs go to the card and stops it when logging ends. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tabulo/modem.h"

namespace {

/* Waits up to timeout_ms (real time) for the child; true once reaped. */
bool reap(pid_t pid, int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (waited >= timeout_ms) return false;
        ::usleep(10000);
    }
}

}  // namespace

void* tcp_log_handler(void*) {
    DaemonState& d = g_daemon;
    LogEntry* tcp = nullptr;
    for (LogEntry* e = d.stream_list; e && !tcp; e = e->next)
        if (!e->off && strncmp(e->name.c_str(), "tc", 2) == 0) tcp = e;
    if (!tcp) return nullptr;
    if (is_internal(d.current_logpath)) {
        tcp->off = 1;
        return nullptr;
    }

    /* Everything the child needs is prepared here: between fork and exec a
     * child of a threaded process may only make plain system calls. */
    char path[768];
    /* The tool truncates the file it is given: the capture of an earlier
     * start (a reload reuses the dated directory) moves to 1-... first, as a
     * full stream file does, and the child gets a new 0- file. */
    retire_current_file(tcp);
    gen_logfile(path, sizeof path, tcp);
    /* The tool itself, not what its link names: a simulated tool is a link
     * out of the tree to handsim, which the kernel follows at exec. */
    const std::string program = hw::path_nofollow(TCP_TOOL);
    const char* argv[] = {"tcp", "-i", "any", "-p", "-s 0", "-w", path, nullptr};
    int report[2];   /* the child's exec failure (errno), closed by a good exec */
    if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;

    d.tcp_running = 1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        TLOG("fork error!");
        if (report[0] >= 0) ::close(report[0]), ::close(report[1]);
        d.tcp_running = 0;
        return nullptr;
    }
    if (pid == 0) {
        /* The capture never outlives this thread (the daemon's end included). */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);
        execv(program.c_str(), const_cast<char* const*>(argv));
        int err = errno;
        if (report[1] >= 0) {
            ssize_t w = ::write(report[1], &err, sizeof err);
            (void)w;
        }
        _exit(0);
    }
    if (report[1] >= 0) ::close(report[1]);
    if (report[0] >= 0) {
        int err = 0;
        ssize_t n;
        do n = ::read(report[0], &err, sizeof err); while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == sizeof err) {
            errno = err;
            TLOG("can not run %s, no packet capture.", TCP_TOOL);
        }
    }

    while (d.state == STATE_ENABLED) hw::sleep(1);
    kill(pid, SIGTERM);
    if (!reap(pid, 3000)) {
        TLOG("%s did not end after SIGTERM, killed.", TCP_TOOL);
        kill(pid, SIGKILL);
        reap(pid, 3000);
    }
    d.tcp_running = 0;
    return nullptr;
}

namespace {
struct TcpHooks {
    TcpHooks() { g_hooks.tcp_worker = tcp_log_handler; }
} g_tcp_hooks;
}  // namespace
