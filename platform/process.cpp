/* process.cpp -- child processes bound to the life of their parent. */
#include "platform/process.h"

#include "platform/fault.h"
#include "platform/hw_internal.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace hw
