/* shell.cpp -- the shell runner: commands through /bin/sh, and programs
 * with an argument vector, with the root's tool folders first on PATH. */
#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "platform/fault.h"
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

extern char** environ;

namespace hw {

namespace {

const char* shell_path() { return simulated() ? "/bin/sh" : "/system/bin/sh"; }

std::string search_path() {
    const char* host = getenv("PATH");
    std::string p = host && *host ? host : "/usr/local/bin:/usr/bin:/bin";
    if (!simulated()) return p;
    return root() + "/system/bin:" + root() + "/system/xbin:" + p;
}

/* The child's environment: ours with PATH replaced and HANDSET_ROOT made
 * absolute (it is already in it, so tools see the same root). */
struct Env {
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
    Env() {
        std::string path = "PATH=" + search_path();
        bool had = false;
        for (char** e = environ; e && *e; e++) {
            if (strncmp(*e, "HANDSET_ROOT=", 13) == 0) {
                strings.push_back("HANDSET_ROOT=" + root());   /* absolute, as resolved */
            } else if (strncmp(*e, "HW_FAULT=", 9) == 0 || strncmp(*e, "HW_FAULT_COUNTS=", 16) == 0) {
                /* Injected failures belong to this program, not to the tools it runs. */
            } else if (strncmp(*e, "PATH=", 5) == 0) {
                strings.push_back(path);
                had = true;
            } else {
                strings.push_back(*e);
            }
        }
        if (!had) strings.push_back(path);
        for (auto& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
        ptrs.push_back(nullptr);
    }
};

bool executable(const std::string& p) {
    struct ::stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

/* argv[0] as a host path: a handset path resolves under the root (and,
 * when the root lacks it, the tool of that name on PATH is used, so that
 * "/system/bin/cat" runs the host's cat); a bare name is looked up on PATH. */
std::string find_program(const char* name) {
    std::string n = name;
    if (n.find('/') != std::string::npos) {
        std::string p = path(n);
        if (!simulated() || executable(p) || n[0] != '/') return p;
        n = n.substr(n.rfind('/') + 1);
    }
    std::string sp = search_path();
    size_t i = 0;
    while (i <= sp.size()) {
        size_t j = sp.find(':', i);
        if (j == std::string::npos) j = sp.size();
        std::string dir = sp.substr(i, j - i);
        if (!dir.empty() && executable(dir + "/" + n)) return dir + "/" + n;
        i = j + 1;
    }
    return "";
}

/* Set by the last wait of this thread: the child ran past its bound. */
thread_local bool t_timed_out = false;
std::atomic<int64_t> g_tool_limit_ms{TOOL_LIMIT_MS};

/* Waits for a child start() made, at most limit_ms (handset ms; 0 or less
 * for no bound); returns the wait status, or -1. */
int reap(pid_t pid, int64_t limit_ms = g_tool_limit_ms.load()) {
    int st = 0;
    int64_t deadline = limit_ms > 0 ? monotonic_ms() + limit_ms : 0;
    pid_t r = wait_child_until(pid, &st, deadline, &t_timed_out);
    return r == pid ? st : -1;
}

/* fork + execve; child_fd/target_fd redirect one standard stream. The
 * child leads a process group of its own, so that a bounded wait can stop
 * it together with whatever it started. */
pid_t start(const std::string& prog, const char* const argv[], Env& env, int child_fd, int target_fd) {
    t_timed_out = false;
    pid_t pid = fork();
    if (pid > 0) ::setpgid(pid, pid);   /* also here: the wait may signal it before the child ran */
    if (pid == 0) {
        ::setpgid(0, 0);
        if (child_fd >= 0) ::dup2(child_fd, target_fd);
        execve(prog.c_str(), const_cast<char* const*>(argv), env.ptrs.data());
        _exit(127);
    }
    return pid;
}

/* Never destroyed, like the seam's other tables. */
std::mutex& g_popen_lock = *new std::mutex;
std::map<FILE*, pid_t>& g_popen = *new std::map<FILE*, pid_t>;

}  // namespace

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string shell_path(const char* abs) { return shell_quote(path(abs)); }

int64_t tool_limit_ms() { return g_tool_limit_ms.load(); }

void set_tool_limit_ms(int64_t ms) {
    if (ms > 0) g_tool_limit_ms = ms;
}

int system(const char* cmd) { return system(cmd, tool_limit_ms()); }

int system(const char* cmd, int64_t limit_ms) {
    t_timed_out = false;
    if (!cmd) return 1;
    if (int f = fault::hit(fault::SYSTEM)) return detail::fault_fail(f);
    Env env;
    const char* argv[] = {"sh", "-c", cmd, nullptr};
    pid_t pid = start(shell_path(), argv, env, -1, -1);
    if (pid < 0) return -1;
    return reap(pid, limit_ms);
}

bool tool_timed_out() { return t_timed_out; }

FILE* popen(const char* cmd, const char* mode) {
    if (!cmd || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
    if (int f = fault::hit(fault::POPEN)) {
        errno = f;
        return nullptr;
    }
    bool reading = mode[0] == 'r';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    Env env;
    const char* argv[] = {"sh", "-c", cmd, nullptr};
    int child_end = reading ? fds[1] : fds[0];
    pid_t pid = start(shell_path(), argv, env, child_end, reading ? 1 : 0);
    ::close(child_end);
    int mine = reading ? fds[0] : fds[1];
    if (pid < 0) {
        ::close(mine);
        return nullptr;
    }
    FILE* f = fdopen(mine, reading ? "r" : "w");
    if (!f) {
        ::close(mine);
        reap(pid);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_popen_lock);
    g_popen[f] = pid;
    return f;
}

int pclose(FILE* f) {
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(g_popen_lock);
        auto it = g_popen.find(f);
        if (it == g_popen.end()) {
            errno = ECHILD;
            return -1;
        }
        pid = it->second;
        g_popen.erase(it);
    }
    fclose(f);
    return reap(pid);
}

/* The program argv names, or "" with errno set (EINVAL no argv, ENOENT
 * not found). */
static std::string program_of(const char* const argv[]) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return "";
    }
    std::string prog = find_program(argv[0]);
    if (prog.empty()) errno = ENOENT;
    return prog;
}

int spawn(const char* const argv[]) {
    if (int f = fault::hit(fault::SPAWN)) return detail::fault_fail(f);
    std::string prog = program_of(argv);
    if (prog.empty()) return -1;
    Env env;
    pid_t pid = start(prog, argv, env, -1, -1);
    return pid < 0 ? -1 : reap(pid);
}

int spawn_to(const char* const argv[], int out_fd) {
    std::string prog = program_of(argv);
    if (prog.empty()) return -1;
    Env env;
    pid_t pid = start(prog, argv, env, out_fd, 1);
    return pid < 0 ? -1 : reap(pid);
}

int spawn_output(const char* const argv[], char* out, size_t size) {
    if (out && size) out[0] = 0;
    if (int f = fault::hit(fault::SPAWN)) return detail::fault_fail(f);
    std::string prog = program_of(argv);
    if (prog.empty()) return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    Env env;
    pid_t pid = start(prog, argv, env, fds[1], 1);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    size_t used = 0;
    char buf[4096];
    const int64_t deadline = monotonic_ms() + tool_limit_ms();
    for (;;) {
        /* Short real-time polls against the handset deadline: a child that
         * never closes its output must not hold the read for ever. */
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR) break;
        if (monotonic_ms() >= deadline) break;
        if (ready <= 0) continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        /* Read to the end even past the buffer, so the child never blocks. */
        size_t take = out && size ? std::min(static_cast<size_t>(n), size - 1 - used) : 0;
        if (take) memcpy(out + used, buf, take);
        used += take;
    }
    if (out && size) out[used] = 0;
    ::close(fds[0]);
    int64_t left = deadline - monotonic_ms();
    return reap(pid, left > 0 ? left : 1);
}

}  // namespace hw
