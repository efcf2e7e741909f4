/* simfixture.cpp -- temporary simulated handsets for tests. */
#include "tests/support/simfixture.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef HW_BIN_DIR
#error "HW_BIN_DIR must be defined (link hwtestsupport)"
#endif

// Gives each test a throwaway handset: a temporary folder holding a root tree, a handsim server
// working on it, and the programs run against it. The constructor makes the folders and can start
// the server; run() and start() then launch programs with HANDSET_ROOT pointing at the root, and
// the handsim verbs and file helpers set up or inspect it. Launches by SimFixture go through
// spawn_with(), which picks the binary and puts programs other than handsim in the sandbox when
// there is one. Children are awaited through pidfds with deadlines, and the destructor stops the
// server before it deletes the tree.
extern char** environ;

namespace simtest {

namespace {

// Monotonic, so deadlines computed from it hold even when the wall clock is set during a wait.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A pidfd turns readable when its process ends, which lets poll() wait for a child with a time
// limit. It is negative on failure, so callers test it before use.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Folds a wait status into one number as shells do: exit 3 gives 3, death by SIGKILL gives 128 + 9
// = 137. Neither can be negative, which leaves -1 free to mean that there is no status.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// A bare name prefers the program in the build's folder over one of the same name on PATH; a name
// with a slash is taken as it is.
std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string p = SimFixture::bin(name);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return name;   /* left to execvp */
}

/* build/bin/hwsandbox when it is built and the kernel grants it namespaces
 * (asked once); "" otherwise. */
const std::string& sandbox_launcher() {
    // The static makes the check run once per test process. It goes through run_status() and not
    // spawn_with(), because spawn_with() asks for this launcher itself and would re-enter the
    // initialisation.
    static const std::string launcher = [] {
        std::string p = SimFixture::bin("hwsandbox");
        if (::access(p.c_str(), X_OK) != 0) return std::string();
        return run_status({p, "--check"}) == 0 ? p : std::string();
    }();
    return launcher;
}

/* fork + exec with the given environment; stdin/stdout/stderr from fds.
 * Programs other than handsim itself run inside hwsandbox (own user, mount
 * and PID namespaces), so that a call slipping past the seam cannot reach
 * the host. */
/* With HW_ARMHF_BIN_DIR in the environment (make test-armhf), the handset's
 * programs named bare are that build's, run under qemu-arm with the
 * multiarch armhf system as its root: every simulator test can drive the
 * 32-bit ARM hwcheck, benchtest, tabulo or magd. */
std::vector<std::string> armhf_command(const std::vector<std::string>& argv) {
    // Only an exact bare name is rewritten: with the variable set to /arm, {"magd", "-v"} becomes
    // {"qemu-arm", "-L", "/", "/arm/magd", "-v"}. A path, another name or an empty variable leaves
    // the command unchanged.
    const char* dir = getenv("HW_ARMHF_BIN_DIR");
    if (!dir || !*dir || argv.empty()) return argv;
    static const char* const kHandset[] = {"hwcheck", "benchtest", "tabulo", "magd"};
    for (const char* name : kHandset) {
        if (argv[0] != name) continue;
        std::vector<std::string> out = {"qemu-arm", "-L", "/", std::string(dir) + "/" + name};
        out.insert(out.end(), argv.begin() + 1, argv.end());
        return out;
    }
    return argv;
}

/* An armhf program that executes an ARM program (hwcheck's Bluetooth scan
 * runs itself as its child) needs the kernel to hand that one to qemu-arm
 * too: the sandbox registers qemu-arm for ARM executables in its own
 * binfmt_misc, and QEMU_LD_PREFIX gives those the same root as the first. */
pid_t spawn_with(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
                 int in_fd, int out_fd, int err_fd) {
    std::vector<char*> av, ev;
    std::vector<std::string> argv = armhf_command(argv_in);
    std::vector<std::string> env = env_in;
    // A rewritten command starts with qemu-arm, so any difference from the input means the ARM
    // build was chosen.
    bool armhf = argv != argv_in;
    if (armhf) env.push_back("QEMU_LD_PREFIX=/");
    std::string prog = program_path(argv.at(0));
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string base = prog.substr(prog.rfind('/') + 1);
    if (base != "handsim" && !sandbox_launcher().empty()) {
        // The resolved path must replace argv[0] before the launcher is put in front of it. The
        // ARM option then goes in at position 1, between the launcher and its "--", giving:
        // hwsandbox --arm-interpreter qemu-arm -- program arguments.
        argv[0] = prog;
        argv.insert(argv.begin(), {sandbox_launcher(), "--"});
        if (armhf) argv.insert(argv.begin() + 1, {"--arm-interpreter", "qemu-arm"});
        prog = sandbox_launcher();
    }
    // These pointers lead into the strings of argv and env, so neither vector may change from here
    // until the exec. Building them before the fork also spares the child any allocation.
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        /* A test that dies (crash, ctest time-out) takes its server and
         * programs with it instead of leaving them running. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between the fork and the prctl, the death signal would not come any
        // more; a changed parent pid reveals that case.
        if (getppid() != parent) _exit(127);
        // dup2() leaves close-on-exec off on the copy, so 0, 1 and 2 survive the exec while the
        // O_CLOEXEC originals close. A negative descriptor keeps the inherited stream.
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        // A blocked-signal mask is inherited through exec; emptied here, it cannot hold back the
        // SIGTERM that stops the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(prog.c_str(), av.data(), ev.data());
        // Stderr is already the caller's descriptor, so the reason lands in the captured output.
        // _exit() avoids running the test process's exit handlers and flushing its buffers a
        // second time.
        fprintf(stderr, "cannot run %s: %s\n", prog.c_str(), strerror(errno));
        _exit(127);
    }
    return pid;
}

}  // namespace

// Unquoted in a shell command, BASE/a b;'$x' splits into BASE/a and b, followed by a second
// command. Wrapped in single quotes, its own quotes end the quoting and $x is expanded. Decoy
// watches for the traces of both.
const char* const kShellHostileRootName = "a b;'$x'";

namespace {
const char* const kDecoyText = "not the handset's\n";
}

// Puts a file at BASE/a, the path that a root name cut at its space would hit. The "x" mode
// refuses an existing file, and the chmod fixes the mode at exactly 0600 whatever the umask, since
// harm() compares it exactly.
bool Decoy::plant(const SimFixture& sim) {
    base = sim.base();
    std::string p = base + "/a";
    FILE* f = ::fopen(p.c_str(), "wxe");
    if (!f) return false;
    bool ok = fputs(kDecoyText, f) >= 0;
    // fclose() stands first so that the file is closed even after a failed write, and so that an
    // error that shows up only on flushing counts too.
    ok = fclose(f) == 0 && ok;
    return ok && ::chmod(p.c_str(), 0600) == 0;
}

// Returns "" when the decoy is untouched, otherwise a description of the first difference found:
// removal, then mode, then contents, then stray names. lstat() makes a dangling link count as
// present.
std::string Decoy::harm() const {
    std::string p = base + "/a";
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return p + " was removed";
    if ((st.st_mode & 07777) != 0600) {
        char b[64];
        snprintf(b, sizeof b, " has mode %o", st.st_mode & 07777);
        return p + b;
    }
    if (slurp(p) != kDecoyText) return p + " was changed";
    for (const char* stray : {"b", "x", "$x"})
        if (::lstat((base + "/" + stray).c_str(), &st) == 0) return base + "/" + stray + " appeared";
    return "";
}

// mkdtemp() writes the chosen name over the X's in tmpl itself, so tmpl is the result. An empty
// TMPDIR counts as unset, and "" reports failure.
std::string make_temp_dir(const std::string& prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/" + prefix + "XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

// Runs a host command outside the sandbox, with the inherited environment and no time limit. With
// out given, stdout and stderr are appended to it through one pipe; otherwise both are discarded.
// -1 means that it could not be started or waited for.
int run_status(const std::vector<std::string>& argv, std::string* out) {
    if (argv.empty()) return -1;
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    if (out && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out ? pipefd[1] : null, 1);
        dup2(out ? pipefd[1] : null, 2);
        execvp(av[0], av.data());
        _exit(127);
    }
    // The parent's write end has to go, or the read loop would not see end of file. Reading comes
    // before waitpid() because a child that fills the pipe would block and not exit.
    if (out) {
        ::close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) out->append(buf, static_cast<size_t>(n));
        ::close(pipefd[0]);
    }
    if (pid < 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return decode_status(st);
}

// A file that cannot be opened reads as "", just like an empty one; exists() tells the two apart
// for handset paths.
std::string slurp(const std::string& path) {
    std::string out;
    FILE* f = ::fopen(path.c_str(), "re");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed.
// FTW_PHYS deletes a symbolic link itself and does not walk into its target, so a link out of the
// tree costs nothing outside. The callback returns 0 even on failure, so that the walk goes on to
// the remaining entries.
void remove_tree(const std::string& dir) {
    if (dir.empty() || dir == "/") return;
    nftw(dir.c_str(),
         [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
         64, FTW_DEPTH | FTW_PHYS);
}

/* ---- Process -------------------------------------------------------------------- */

Process::~Process() {
    // An unreaped child keeps its pid reserved; once it is reaped the kernel may give the number
    // to another process. That is why reaped_ guards the kill here and in signal().
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Returns the decoded status, or -1 when the time runs out, in which case the program keeps
// running and wait() may be called again. After the child is reaped the stored status is returned,
// since waitpid() can deliver it only once.
int Process::wait(int timeout_ms) {
    if (reaped_) return status_;
    if (pid_ <= 0) return -1;
    if (pidfd_ >= 0) {
        struct pollfd p = {pidfd_, POLLIN, 0};
        // A fixed end time, so that a poll() interrupted by signals resumes with what is left and
        // not with the full timeout.
        int64_t end = now_ms() + timeout_ms;
        for (;;) {
            int left = static_cast<int>(end - now_ms());
            if (left < 0) left = 0;
            int r = ::poll(&p, 1, left);
            if (r > 0) break;
            if (r == 0) return -1;
            if (errno != EINTR) break;
        }
    }
    int st;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return -1;
    reaped_ = true;
    status_ = decode_status(st);
    return status_;
}

// Looking may itself reap the child; the status is stored then, so that a later wait() still
// returns it.
bool Process::running() {
    if (reaped_ || pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = decode_status(st);
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// The timeout applies to each of the two waits: with 1000 ms, a program that ignores sig is killed
// after one second and yields 137. One that ends in time yields its own status.
int Process::stop(int sig, int timeout_ms) {
    signal(sig);
    int rc = wait(timeout_ms);
    if (rc == -1 && !reaped_) {
        signal(SIGKILL);
        rc = wait(timeout_ms);
    }
    return rc;
}

std::string Process::output() const { return slurp(out_path_); }

/* ---- SimFixture ----------------------------------------------------------------- */

std::string SimFixture::bin(const std::string& name) { return std::string(HW_BIN_DIR) + "/" + name; }

// On failure error_ is set and no server is started; the file helpers have no root to work in
// then.
SimFixture::SimFixture(const SimOptions& opts) : opts_(opts) {
    base_ = make_temp_dir("hwsim.");
    if (base_.empty()) {
        error_ = "mkdtemp: " + std::string(strerror(errno));
        return;
    }
    // The root lies one level below base_, so the fixture's own files (scenario, handsim.out,
    // procN.out) and the decoy stay out of the handset's tree.
    root_ = base_ + "/" + opts_.root_name;
    ::mkdir(root_.c_str(), 0755);
    ::mkdir((root_ + "/.handsim").c_str(), 0755);
    if (opts_.open_to_others) {
        /* mkdtemp made the folder 0700 and the umask may have narrowed the
         * root: both are ours, nothing above them is touched. */
        ::chmod(base_.c_str(), 0755);
        ::chmod(root_.c_str(), 0755);
    }
    if (opts_.start) start_server();
}

SimFixture::~SimFixture() {
    // The server goes first, because it could otherwise still write into the tree while that is
    // being removed.
    stop_server();
    const char* keep = getenv("HWSIM_KEEP");
    if (keep && *keep && strcmp(keep, "0") != 0)
        fprintf(stderr, "simfixture: kept %s\n", base_.c_str());
    else
        remove_tree(base_);
}

// 0 when the port file is missing or holds no number.
int SimFixture::viewer_port() const { return atoi(read_file("/.handsim/http-port").c_str()); }

std::string SimFixture::viewer_token() const {
    std::string t = read_file("/.handsim/viewer-token");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Cookies are not kept apart by port, so the port in the name keeps servers on one host from
// overwriting each other's token.
std::string SimFixture::viewer_cookie() const {
    return "handsim_token_" + std::to_string(viewer_port()) + "=" + viewer_token();
}

// Another user needs the execute bit on each folder above base_. For /tmp/hwsim.ab the loop checks
// /tmp and ends at the empty string, which leaves "/" to the last test. base_ itself is left out;
// open_to_others takes care of that.
bool SimFixture::reachable_by_others() const {
    if (base_.empty()) return false;
    for (std::string up = base_.substr(0, base_.rfind('/')); !up.empty(); up = up.substr(0, up.rfind('/'))) {
        struct stat st;
        if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
    struct stat st;
    return ::stat("/", &st) == 0 && (st.st_mode & S_IXOTH) != 0;
}

// Starts from the test's own environment without its two handset settings, so that a value set for
// the test process cannot leak into a program. Entries of extra replace those of the same name,
// HANDSET_ROOT included.
std::vector<std::string> SimFixture::env(const std::vector<std::string>& extra) const {
    std::vector<std::string> out;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "HANDSET_ROOT=", 13) == 0 || strncmp(*e, "HANDSET_TIME_SCALE=", 19) == 0)
            continue;
        out.push_back(*e);
    }
    out.push_back("HANDSET_ROOT=" + root_);
    if (opts_.time_scale != 1) {
        char b[64];
        snprintf(b, sizeof b, "HANDSET_TIME_SCALE=%g", opts_.time_scale);
        out.push_back(b);
    }
    for (auto& x : extra) {
        // The key keeps its '=', so A=1 replaces A=0 but not AB=0. Entries therefore need an '=':
        // an empty key would match everything.
        std::string key = x.substr(0, x.find('=') + 1);
        for (auto it = out.begin(); it != out.end();)
            it = it->compare(0, key.size(), key) == 0 ? out.erase(it) : it + 1;
        out.push_back(x);
    }
    return out;
}

// Returns true once the server has created its ready file. It may be called again after
// stop_server() on the same root, and handsim.out is then appended to.
bool SimFixture::start_server() {
    if (base_.empty()) return false;
    std::vector<std::string> argv = {bin("handsim"), "serve", "--root", root_};
    if (!opts_.scenario.empty()) {
        std::string text;
        for (auto& l : opts_.scenario) text += l + "\n";
        std::string file = base_ + "/scenario";
        FILE* f = ::fopen(file.c_str(), "we");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        argv.push_back("--scenario");
        argv.push_back(file);
    }
    if (!opts_.screen.empty()) {
        argv.push_back("--screen");
        argv.push_back(opts_.screen);
    }
    argv.insert(argv.end(), opts_.serve_args.begin(), opts_.serve_args.end());

    // A ready file left by an earlier server would pass for this one's, so it is deleted first.
    // The watch is set before the spawn, so that a quick server's file cannot slip by unnoticed.
    std::string ready = root_ + "/.handsim/ready";
    ::unlink(ready.c_str());
    int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino >= 0) inotify_add_watch(ino, (root_ + "/.handsim").c_str(), IN_CREATE | IN_MOVED_TO);
    int out = ::open((base_ + "/handsim.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> e = env();
    // The server gets the root through --root and works as a host process, so the variable meant
    // for handset programs is taken out.
    for (auto it = e.begin(); it != e.end();)
        it = it->compare(0, 13, "HANDSET_ROOT=") == 0 ? e.erase(it) : it + 1;
    server_pid_ = spawn_with(argv, e, devnull, out, out);
    if (out >= 0) ::close(out);
    if (devnull >= 0) ::close(devnull);

    /* Event wait on the ready file, bounded; a server that dies ends it early. */
    int64_t end = now_ms() + 20000;
    bool is_ready = false;
    while (now_ms() < end) {
        if (::access(ready.c_str(), F_OK) == 0) {
            is_ready = true;
            break;
        }
        int st;
        // This waitpid() has reaped the server, so the pid is cleared to keep stop_server() from
        // signalling a number that may be reused.
        if (waitpid(server_pid_, &st, WNOHANG) == server_pid_) {
            server_pid_ = -1;
            error_ = "handsim serve ended with status " + std::to_string(decode_status(st)) + ": " +
                     server_output();
            break;
        }
        // A dying server causes no inotify event, so the wait is cut into 250 ms slices to notice
        // it. Should inotify be unavailable, poll() ignores the negative descriptor and the slice
        // is a plain sleep.
        struct pollfd p = {ino, POLLIN, 0};
        if (::poll(&p, 1, 250) > 0) {
            char evbuf[4096];
            // Drains the non-blocking descriptor; events left unread would make the next poll()
            // return at once and turn the loop into a busy one.
            while (::read(ino, evbuf, sizeof evbuf) > 0) {
            }
        }
    }
    if (ino >= 0) ::close(ino);
    if (!is_ready && error_.empty()) error_ = "handsim serve not ready after 20 s: " + server_output();
    return is_ready;
}

// Asks with SIGTERM, allows 10 seconds, then kills. Returns the server's exit status, 137 if it
// had to be killed, or -1 when none is running.
int SimFixture::stop_server() {
    if (server_pid_ <= 0) return -1;
    ::kill(server_pid_, SIGTERM);
    // Opening this after the signal is sound: until waitpid() below, the child keeps its pid even
    // if it has already ended.
    int fd = pidfd_open(server_pid_);
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 0) ::kill(server_pid_, SIGKILL);
        ::close(fd);
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(server_pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    server_pid_ = -1;
    return decode_status(st);
}

std::string SimFixture::server_output() const { return slurp(base_ + "/handsim.out"); }

// Runs a program to its end and collects stdout and stderr separately. One deadline covers both
// the reading and the exit; when it passes, the program is killed and timed_out is set, which
// tells that 137 from a kill by someone else.
RunResult SimFixture::run(const std::vector<std::string>& argv, int timeout_ms,
                          const std::string& input, const std::vector<std::string>& extra_env) {
    RunResult res;
    if (argv.empty()) return res;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
    pid_t pid = spawn_with(argv, env(extra_env), in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A program may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t n = ::write(in[1], input.data(), input.size());
        (void)n;
    }
    ::close(in[1]);
    int pfd = pidfd_open(pid);
    int64_t end = now_ms() + timeout_ms;
    bool out_open = true, err_open = true;
    // Both pipes are read in one loop, because a program blocked on a full stderr would not finish
    // its stdout, and the other way round. A stream that has ended is passed as -1, which poll()
    // skips.
    while (out_open || err_open) {
        struct pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        int left = static_cast<int>(end - now_ms());
        if (left <= 0) {
            res.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(p, 2, left) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            // A hang-up sets revents as well; the read then returns 0 and marks the stream as
            // closed.
            if (!p[i].revents) continue;
            ssize_t n = ::read(i ? err[0] : out[0], buf, sizeof buf);
            if (n > 0) (i ? res.err : res.out).append(buf, static_cast<size_t>(n));
            else (i ? err_open : out_open) = false;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // A program can close its output and go on running, so its exit is awaited for the rest of the
    // time before the unbounded waitpid() below.
    if (pfd >= 0) {
        struct pollfd p = {pfd, POLLIN, 0};
        int left = static_cast<int>(end - now_ms());
        if (!res.timed_out && ::poll(&p, 1, left > 0 ? left : 0) == 0) {
            res.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        ::close(pfd);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    res.status = decode_status(st);
    return res;
}

// Output goes to a file and not a pipe, so the program cannot stall on output nobody reads, and
// output() works while it runs. The caller owns the Process, whose destructor kills it if it is
// still running.
std::unique_ptr<Process> SimFixture::start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extra_env) {
    auto p = std::unique_ptr<Process>(new Process);
    // Shared by all fixtures of the test process, so each start gets an output file of its own.
    static int counter = 0;
    p->out_path_ = base_ + "/proc" + std::to_string(++counter) + ".out";
    int out = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    p->pid_ = spawn_with(argv, env(extra_env), devnull, out, out);
    if (out >= 0) ::close(out);
    if (devnull >= 0) ::close(devnull);
    p->pidfd_ = pidfd_open(p->pid_);
    return p;
}

// handsim takes its verb before --root: {"writes", "/x"} becomes handsim writes --root ROOT /x.
RunResult SimFixture::handsim(const std::vector<std::string>& verb_and_args, int timeout_ms) {
    std::vector<std::string> argv = {bin("handsim")};
    if (!verb_and_args.empty()) argv.push_back(verb_and_args[0]);
    argv.push_back("--root");
    argv.push_back(root_);
    for (size_t i = 1; i < verb_and_args.size(); i++) argv.push_back(verb_and_args[i]);
    return run(argv, timeout_ms);
}

bool SimFixture::wait_log(const std::string& text, double timeout_s) {
    char t[32];
    snprintf(t, sizeof t, "%g", timeout_s);
    // The tool's own limit has to run out first, so the outer one is 30 s longer: for 5 s it is
    // 35000 ms.
    return handsim({"wait", text, "--timeout", t}, static_cast<int>(timeout_s * 1000) + 30000).status == 0;
}

std::string SimFixture::log(const std::string& tag) {
    std::vector<std::string> v = {"log"};
    if (!tag.empty()) v.push_back(tag);
    return handsim(v).out;
}

bool SimFixture::set(const std::string& name, const std::string& value) {
    return handsim({"set", name, value}).status == 0;
}

bool SimFixture::write_file(const std::string& abs, const std::string& text) {
    std::string host = path(abs);
    // Creates the missing parents one slash at a time: for /a/b/f it makes ROOT/a, then ROOT/a/b.
    // Folders that exist just make mkdir() fail, and a real problem shows up in the fopen().
    for (size_t i = root_.size() + 1; (i = host.find('/', i)) != std::string::npos; i++)
        ::mkdir(host.substr(0, i).c_str(), 0755);
    FILE* f = ::fopen(host.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string SimFixture::read_file(const std::string& abs) const { return slurp(path(abs)); }

// lstat() counts a dangling link as existing, whereas wait_for_file() follows links and would keep
// waiting.
bool SimFixture::exists(const std::string& abs) const {
    struct stat st;
    return ::lstat(path(abs).c_str(), &st) == 0;
}

bool SimFixture::wait_for_file(const std::string& abs, double timeout_s) const {
    std::string host = path(abs);
    int64_t end = now_ms() + static_cast<int64_t>(timeout_s * 1000);
    int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::string watched;
    bool found = false;
    for (;;) {
        if (::access(host.c_str(), F_OK) == 0) {
            found = true;
            break;
        }
        /* Watch the deepest folder that exists; it changes as folders appear. */
        std::string dir = host.substr(0, host.rfind('/'));
        while (dir.size() > root_.size() && ::access(dir.c_str(), F_OK) != 0) dir = dir.substr(0, dir.rfind('/'));
        // The new watch sees only what happens after it is set, hence the second look before
        // sleeping.
        if (ino >= 0 && dir != watched) {
            inotify_add_watch(ino, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
            watched = dir;
            continue;   /* look again: it may have appeared meanwhile */
        }
        // Tested after the look at the file, so even a timeout of 0 finds one that is already
        // there.
        int left = static_cast<int>(end - now_ms());
        if (left <= 0) break;
        struct pollfd p = {ino, POLLIN, 0};
        /* Bounded slices also cover a file made in a folder not yet watched. */
        if (::poll(&p, 1, left < 250 ? left : 250) > 0) {
            char evbuf[4096];
            while (::read(ino, evbuf, sizeof evbuf) > 0) {
            }
        }
    }
    if (ino >= 0) ::close(ino);
    return found;
}

}  // namespace simtest
