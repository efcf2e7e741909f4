/* sandbox.cpp -- hwsandbox: runs a program in its own user, mount and PID
 * namespaces, the second line of defence of the simulator.
 *
 *   hwsandbox [--check] [--arm-interpreter PATH] [--] PROGRAM [ARGS...]
 *
 * Programs run against the simulator reach the handset through the platform
 * seam, which sends clock setting, power-off, reboot and mounts to the
 * simulator. A call that slips past the seam lands here instead of on the
 * host: inside a new user namespace the caller is root only in name (no
 * capability over the host's clock, power or mounts), a new mount namespace
 * keeps mounts private, and a new PID namespace makes the program unable to
 * signal anything outside it.
 *
 * Where the kernel refuses the namespaces (some containers) the program still
 * runs, unsandboxed, after a warning on standard error; --check only reports
 * (exit 0 when the sandbox is available, 1 when it is not).
 *
 * --arm-interpreter PATH makes PATH (qemu-arm) the runner of 32-bit ARM
 * programs inside the sandbox, through a binfmt_misc instance of the
 * sandbox's own (Linux 6.7 and later): an ARM program started under qemu-arm
 * that executes an ARM program, itself included, then works as it does on
 * the handset. The host's own binfmt_misc is not touched.
 *
 * Process tree: hwsandbox (host PID namespace) -> init (PID 1 inside) ->
 * PROGRAM. SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed down to PROGRAM;
 * when PROGRAM ends, init ends and the kernel removes whatever PROGRAM left
 * behind in the namespace. The exit status is PROGRAM's (128 + N when a
 * signal N ended it, 127 when it could not be started).
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = strlen(text);
    bool ok = write(fd, text, len) == (ssize_t)len;
    close(fd);
    return ok;
}

/* Maps the caller's uid and gid to root inside the new user namespace. */
bool map_ids(uid_t uid, gid_t gid) {
    char line[64];
    if (!write_file("/proc/self/setgroups", "deny") && errno != ENOENT) return false;
    snprintf(line, sizeof line, "0 %u 1\n", (unsigned)uid);
    if (!write_file("/proc/self/uid_map", line)) return false;
    snprintf(line, sizeof line, "0 %u 1\n", (unsigned)gid);
    return write_file("/proc/self/gid_map", line);
}

void on_signal(int) {}

/* Gives each forwarded signal (and SIGCHLD) a handler, then blocks them so
 * that the loop below takes them with sigwaitinfo. A real handler matters for
 * PID 1, which the kernel spares every signal left at its default action. */
void take_signals(sigset_t* set) {
    sigemptyset(set);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    for (int s : kForwarded) {
        sigaction(s, &sa, nullptr);
        sigaddset(set, s);
    }
    sigaction(SIGCHLD, &sa, nullptr);
    sigaddset(set, SIGCHLD);
    sigprocmask(SIG_BLOCK, set, nullptr);
}

void restore_signals(const sigset_t* set) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int s : kForwarded) sigaction(s, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    sigprocmask(SIG_UNBLOCK, set, nullptr);
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

/* Waits for child while passing the forwarded signals on to it; reaps any
 * other child too (as PID 1 must). Returns child's exit code. */
int supervise(pid_t child, const sigset_t* set) {
    for (;;) {
        siginfo_t si;
        int s = sigwaitinfo(set, &si);
        if (s < 0) {
            if (errno == EINTR) continue;
            perror("hwsandbox: sigwaitinfo");
            return 1;
        }
        if (s != SIGCHLD) {
            kill(child, s);
            continue;
        }
        int status;
        pid_t p;
        while ((p = waitpid(-1, &status, WNOHANG)) > 0)
            if (p == child) return status_code(status);
        if (p < 0 && errno == ECHILD) return 1;
    }
}

[[noreturn]] void exec_program(char** argv) {
    execvp(argv[0], argv);
    fprintf(stderr, "hwsandbox: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

bool executable_file(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

/* name as given when it has a '/', else its first executable on PATH; ""
 * when that is not an executable file. */
std::string find_program(const char* name) {
    if (strchr(name, '/')) return executable_file(name) ? name : "";
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        pos = end + 1;
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (executable_file(p)) return p;
    }
    return "";
}

/* Mounts the sandbox's own binfmt_misc and registers interp for 32-bit
 * little-endian ARM executables (the ELF header's class, data, version and
 * machine; the type is EXEC or DYN). F: the kernel opens interp now, so it
 * is found whatever the program's mounts or root become. */
bool register_arm(const std::string& interp) {
    const char* dir = "/proc/sys/fs/binfmt_misc";
    if (mount("binfmt_misc", dir, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        fprintf(stderr, "hwsandbox: mounting %s: %s\n", dir, strerror(errno));
        return false;
    }
    std::string rule =
        ":hwsandbox-arm:M::"
        "\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00:"
        "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:" +
        interp + ":F";
    if (!write_file("/proc/sys/fs/binfmt_misc/register", rule.c_str())) {
        fprintf(stderr, "hwsandbox: registering %s for ARM programs: %s\n", interp.c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

/* PID 1 of the new namespace: private mounts, its own /proc (and
 * binfmt_misc for ARM programs when arm_interp is not empty), then PROGRAM. */
[[noreturn]] void run_init(char** argv, const sigset_t* set, const std::string& arm_interp) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fprintf(stderr, "hwsandbox: making mounts private: %s\n", strerror(errno));
    else if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fprintf(stderr, "hwsandbox: mounting /proc: %s\n", strerror(errno));
    else if (!arm_interp.empty())
        register_arm(arm_interp);
    pid_t child = fork();
    if (child < 0) {
        perror("hwsandbox: fork");
        _exit(127);
    }
    if (child == 0) {
        restore_signals(set);
        exec_program(argv);
    }
    _exit(supervise(child, set));
}

void usage() {
    fprintf(stderr, "usage: hwsandbox [--check] [--arm-interpreter PATH] [--] PROGRAM [ARGS...]\n");
}

}  // namespace

/* LeakSanitizer (sanitizer builds) checks at exit by attaching to its own
 * threads, which the kernel no longer allows once this process has moved to
 * a new user namespace; the launcher holds nothing worth checking, so the
 * check is off for it (programs it starts keep theirs). */
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
    bool check = false;
    std::string arm_interp;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        if (!strcmp(argv[i], "--check")) {
            check = true;
        } else if (!strcmp(argv[i], "--arm-interpreter")) {
            if (i + 1 >= argc) {
                usage();
                return 2;
            }
            arm_interp = find_program(argv[++i]);
            if (arm_interp.empty()) {
                fprintf(stderr, "hwsandbox: --arm-interpreter: no program %s\n", argv[i]);
                return 2;
            }
            /* ':' ends the fields of a binfmt_misc rule, a newline the rule. */
            if (arm_interp.find_first_of(":\n") != std::string::npos) {
                fprintf(stderr, "hwsandbox: --arm-interpreter: %s has ':' or a newline in its path\n",
                        arm_interp.c_str());
                return 2;
            }
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("usage: hwsandbox [--check] [--arm-interpreter PATH] [--] PROGRAM [ARGS...]\n"
                   "\n"
                   "Runs PROGRAM in user, mount and PID namespaces of its own, so that a\n"
                   "stray clock, power or mount call cannot reach the PC. SIGINT, SIGTERM,\n"
                   "SIGHUP and SIGQUIT are passed on to PROGRAM; the exit status is\n"
                   "PROGRAM's (128 + N when signal N ended it, 127 when it could not start).\n"
                   "  --check   exit 0 when the kernel allows the namespaces here, else 1\n"
                   "  --arm-interpreter PATH\n"
                   "            run 32-bit ARM programs inside with PATH (qemu-arm), also\n"
                   "            those PROGRAM executes (Linux 6.7 or later)\n");
            return 0;
        } else {
            fprintf(stderr, "hwsandbox: unknown option %s\n", argv[i]);
            usage();
            return 2;
        }
    }
    if (!check && i >= argc) {
        usage();
        return 2;
    }

    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) {
        if (check) {
            printf("sandbox unavailable: %s\n", strerror(errno));
            return 1;
        }
        fprintf(stderr, "hwsandbox: namespaces unavailable (%s); running %s unsandboxed\n",
                strerror(errno), argv[i]);
        exec_program(argv + i);
    }
    if (!map_ids(uid, gid))
        fprintf(stderr, "hwsandbox: mapping ids: %s (running as an unmapped user)\n",
                strerror(errno));
    if (check) {
        printf("sandbox available\n");
        return 0;
    }

    sigset_t set;
    take_signals(&set);
    pid_t init = fork();
    if (init < 0) {
        perror("hwsandbox: fork");
        return 127;
    }
    if (init == 0) run_init(argv + i, &set, arm_interp);
    return supervise(init, &set);
}
