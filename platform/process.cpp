/* process.cpp -- child processes bound to the life of their parent, and
 * waits for children bounded in time. */
#include "platform/process.h"

#include "platform/fault.h"
#include "platform/hw_internal.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/hw.h"

namespace hw {

pid_t fork_bound_child() {
    if (int f = fault::hit(fault::FORK)) return detail::fault_fail(f);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    /* The parent may have ended between fork and prctl. */
    if (getppid() != parent) _exit(1);
    return 0;
}

pid_t wait_child(pid_t pid, int* status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

namespace {

/* True once pid has ended; the child is left unreaped, so its pid (and
 * with it the process group's id) cannot be reused while the group is
 * signalled. False when it still runs or cannot be waited for (*gone). */
bool ended(pid_t pid, bool* gone) {
    siginfo_t info;
    info.si_pid = 0;
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    *gone = r < 0;
    return r == 0 && info.si_pid == pid;
}

/* Polls until pid ended or the handset clock reaches deadline_ms; true when
 * it ended. Polls start at 1 ms so that short tools cost no more than that. */
bool wait_ended(pid_t pid, int64_t deadline_ms, bool* gone) {
    int64_t step_ns = 1000000;
    for (;;) {
        if (ended(pid, gone) || *gone) return !*gone;
        if (monotonic_ms() >= deadline_ms) return false;
        struct timespec ts = {0, static_cast<long>(step_ns)};
        nanosleep(&ts, nullptr);
        if (step_ns < 20000000) step_ns *= 2;
    }
}

}  // namespace

pid_t wait_child_until(pid_t pid, int* status, int64_t deadline_ms, bool* timed_out) {
    if (timed_out) *timed_out = false;
    if (deadline_ms <= 0) return wait_child(pid, status);
    bool gone = false;
    if (!wait_ended(pid, deadline_ms, &gone)) {
        if (gone) return -1;
        if (timed_out) *timed_out = true;
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);   /* in case it could not lead a group of its own */
        wait_ended(pid, monotonic_ms() + CHILD_GRACE_MS, &gone);
        /* The rest of the group goes too, even when the leader ended on
         * SIGTERM: a tool the shell started may be the one that ignores it. */
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    return wait_child(pid, status);
}

}  // namespace hw
