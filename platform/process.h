/* process.h -- child processes that must not outlive the program. */
#pragma once

#include <sys/types.h>

namespace hw {

/* fork(), with the child bound to the calling thread's life: the kernel
 * kills the child (SIGKILL) when the thread that forked it, or the whole
 * program, ends first. In the child returns 0; in the parent the child's
 * pid; -1 when fork failed. */
pid_t fork_bound_child();

/* waitpid(pid, status, 0), retried on EINTR. */
pid_t wait_child(pid_t pid, int* status);

}  // namespace hw
