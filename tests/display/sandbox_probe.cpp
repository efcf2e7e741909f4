/* sandbox_probe.cpp -- run inside hwsandbox by the sandbox test.
 *
 *   sandbox_probe HOST_USER_NS HOST_PID_NS
 *
 * First makes sure it is not on the bare machine: its user and PID namespaces
 * must differ from the host's (the readlink texts of /proc/self/ns/user and
 * /proc/self/ns/pid taken by the test outside). If they do not, it exits 77
 * without touching anything. Otherwise it calls the raw clock-setting system
 * calls with the time just read, so that even a sandbox that failed would
 * leave the clock where it was, and prints what they returned.
 * Exit: 0 both calls refused with EPERM, 1 otherwise, 77 not sandboxed.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "tests/display/ns_link.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sandbox_probe HOST_USER_NS HOST_PID_NS\n");
        return 2;
    }
    std::string user = ns_link("user"), pid = ns_link("pid");
    if (user.empty() || pid.empty() || user == argv[1] || pid == argv[2]) {
        printf("not sandboxed: user %s (host %s), pid %s (host %s)\n", user.c_str(), argv[1],
               pid.c_str(), argv[2]);
        return 77;
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long r1 = syscall(SYS_clock_settime, CLOCK_REALTIME, &now);
    int e1 = r1 == 0 ? 0 : errno;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long r2 = syscall(SYS_settimeofday, &tv, nullptr);
    int e2 = r2 == 0 ? 0 : errno;

    printf("clock_settime %ld %s\nsettimeofday %ld %s\n", r1, e1 ? strerrorname_np(e1) : "ok", r2,
           e2 ? strerrorname_np(e2) : "ok");
    return (r1 == -1 && e1 == EPERM && r2 == -1 && e2 == EPERM) ? 0 : 1;
}
