/* process.h -- child processes that must not outlive the program, and
 * bounded waits for them. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace hw {

/* fork(), with the child bound to the calling thread's life: the kernel
 * kills the child (SIGKILL) when the thread that forked it, or the whole
 * program, ends first. In the child returns 0; in the parent the child's
 * pid; -1 when fork failed. */
pid_t fork_bound_child();

/* waitpid(pid, status, 0), retried on EINTR. */
pid_t wait_child(pid_t pid, int* status);

/* How long a child that ran past its bound is given to end on SIGTERM
 * before it is killed (handset ms). */
constexpr int64_t CHILD_GRACE_MS = 2000;

/* Waits for pid, the leader of a process group of its own, until the
 * handset clock reaches deadline_ms (hw::monotonic_ms(); 0 waits without a
 * bound). Past the deadline the whole group gets SIGTERM, then SIGKILL
 * CHILD_GRACE_MS later, so a child that ignores SIGTERM, or a tool a shell
 * started, ends too; *timed_out (when given) says so. Returns the pid
 * reaped, or -1, with the wait status in *status. */
pid_t wait_child_until(pid_t pid, int* status, int64_t deadline_ms, bool* timed_out);

}  // namespace hw
