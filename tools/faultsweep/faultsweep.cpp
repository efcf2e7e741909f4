/* faultsweep.cpp -- fails every call into the platform seam once, in turn,
 * and checks that nothing breaks.
 *
 * For PROGRAM it first runs the program's scenario on a fresh simulated
 * handset with HW_FAULT_COUNTS set: the counts say how often the scenario
 * reaches each call of the seam's table. Then it runs the same scenario once
 * per (CALL, n) with n up to --max-n and the count, each on a fresh handset
 * with HW_FAULT=CALL:n:ERRNO, and checks the run: no crash (a signal, a
 * sanitizer report), no hang (every step and the program's end are
 * bounded), no stored file damaged, and whether the failure showed (logged,
 * on the program's standard error, or a different outcome). One line per
 * run, then "faultsweep: R runs, C crashed, H hung, D damaged, S silent";
 * exit 0 when C, H and D are 0.
 */
#include "platform/fault.h"
#include "platform/hw_internal.h"
#include "platform/program.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fault = hw::fault;

const char kHelp[] =
    "usage: faultsweep PROGRAM [--calls LIST] [--max-n N] [--jobs J] [--bin DIR] [--timeout S] [--keep]\n"
    "Runs PROGRAM's scenario (hwcheck, benchtest, tabulo or magd) on fresh simulated handsets, once\n"
    "per (CALL, n <= N) that a first counting run reached, with HW_FAULT=CALL:n:ERRNO, and checks\n"
    "each run: no crash (signal or sanitizer report), no hang, no stored file damaged, and whether\n"
    "the failure was visible (logged, on standard error, or a different outcome).\n"
    "  --calls LIST  CALL or CALL:ERRNO, comma-separated (default: every call of the seam's table,\n"
    "                each with its realistic failure; docs/faults.md lists them)\n"
    "  --max-n N     at most the first N calls of each (default 3)\n"
    "  --jobs J      runs at a time (default 2)\n"
    "  --bin DIR     the programs and handsim (default: the sanitizer build's build-asan/bin beside\n"
    "                this build when it holds PROGRAM, else the directory of faultsweep itself)\n"
    "  --timeout S   bound of each step of a run, real seconds (default 30)\n"
    "  --keep        keep each run's directory (handset root, outputs) under $TMPDIR\n"
    "One line per run, then \"faultsweep: R runs, C crashed, H hung, D damaged, S silent\".\n"
    "Exit status: 0 when nothing crashed, hung or was damaged; 1 otherwise; 2 bad usage.\n";

struct Options {
    std::string program;
    std::vector<std::pair<int, int>> calls;   /* call, errno (or fault::kShort) */
    uint64_t max_n = 3;
    int jobs = 2;
    std::string bin;
    int timeout_s = 30;
    bool keep = false;
};
Options g_opt;

/* ---- Processes ------------------------------------------------------------------ */

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s = buf;
    return s.substr(0, s.rfind('/'));
}

/* A helper program (tabuloctl, hwoperator): from --bin, else beside
 * faultsweep; "" when neither has it. */
std::string helper(const std::string& name) {
    for (const std::string& dir : {g_opt.bin, self_dir()})
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}


/* The whole file, "" when it cannot be read. */
std::string slurp(const std::string& p) { return hw::detail::read_file(p); }

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

void remove_tree(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            struct stat st;
            if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                ::chmod(p.c_str(), 0700);
                remove_tree(p);
            } else {
                ::unlink(p.c_str());
            }
        }
        closedir(d);
    }
    ::rmdir(dir.c_str());
}

/* What an interrupted sweep must not leave behind: the process groups it
 * started and the run directories. */
std::mutex g_live_lock;
std::set<pid_t> g_live_groups;
std::set<std::string> g_live_dirs;

struct Proc {
    pid_t pid = -1;
    int status = -1;
    bool done = false;
};

/* Starts argv with env added to ours (HW_FAULT* of ours left out), its
 * output to out_path; its own process group, so that a stop reaches the
 * tools it started. */
Proc start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& out_path) {
    std::vector<std::string> e;
    for (char** p = environ; *p; p++) {
        std::string s = *p;
        bool replaced = s.rfind("HW_FAULT", 0) == 0;
        for (const auto& x : env)
            if (s.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        if (!replaced) e.push_back(s);
    }
    e.insert(e.end(), env.begin(), env.end());
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& x : e) ev.push_back(const_cast<char*>(x.c_str()));
    ev.push_back(nullptr);
    Proc p;
    p.pid = fork();
    if (p.pid == 0) {
        /* The program gets the signals as if started from a shell: none
         * blocked, SIGPIPE not ignored. */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setpgid(0, 0);
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (in >= 0) dup2(in, 0);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    if (p.pid > 0) {
        std::lock_guard<std::mutex> lock(g_live_lock);
        g_live_groups.insert(p.pid);
    }
    return p;
}

void forget_group(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_live_lock);
    g_live_groups.erase(pid);
}

/* Waits at most ms (real time); true when it ended. */
bool wait_for(Proc& p, int64_t ms) {
    if (p.done) return true;
    if (p.pid <= 0) {
        p.done = true;
        return true;
    }
    for (int64_t waited = 0;; waited += 20) {
        int st;
        pid_t r = waitpid(p.pid, &st, WNOHANG);
        if (r == p.pid) {
            p.status = st;
            p.done = true;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            p.done = true;
            return true;
        }
        if (waited >= ms) return false;
        usleep(20000);
    }
}

void kill_group(Proc& p, int sig) {
    if (p.pid > 0 && !p.done) ::kill(-p.pid, sig);
}

/* Runs argv to its end (bounded); its exit status, or -1 after the bound. */
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
        int timeout_s) {
    Proc p = start(argv, env, out);
    bool ended = wait_for(p, timeout_s * 1000LL);
    if (!ended) {
        kill_group(p, SIGKILL);
        wait_for(p, 5000);
    }
    forget_group(p.pid);
    if (!ended) return -1;
    return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : 128 + WTERMSIG(p.status);
}

/* SIGINT, SIGTERM, SIGHUP: every group the sweep started is killed and
 * every run directory removed (unless --keep) before it ends with 130. The
 * signals are taken by this thread alone (blocked in all others). */
void watch_signals(sigset_t set) {
    int sig = 0;
    sigwait(&set, &sig);
    std::lock_guard<std::mutex> lock(g_live_lock);
    for (pid_t g : g_live_groups) ::kill(-g, SIGKILL);
    usleep(200000);
    if (!g_opt.keep)
        for (const auto& d : g_live_dirs) remove_tree(d);
    fprintf(stderr, "faultsweep: stopped by %s\n", strsignal(sig));
    _exit(130);
}

/* ---- One run on a fresh handset ---------------------------------------------------- */

struct Run {
    std::string dir, root, counts, fault;   /* fault: HW_FAULT, "" for the counting run */
    double scale = 1;
    Proc prog;
    std::string prog_out;
    bool prog_started = false;
    bool hung = false;
    std::string outcome;      /* what the scenario saw, in words */
    std::vector<std::string> notes;

    std::string handsim() const { return g_opt.bin + "/handsim"; }
    std::vector<std::string> env() const {
        char s[32];
        snprintf(s, sizeof s, "%g", scale);
        return {"HANDSET_ROOT=" + root, std::string("HANDSET_TIME_SCALE=") + s};
    }
    /* handsim VERB --root ROOT ARGS...: its exit status (-1 after the bound). */
    int verb(std::vector<std::string> args, int timeout_s = 0) {
        args.insert(args.begin() + 1, {"--root", root});
        args.insert(args.begin(), handsim());
        return run(args, env(), dir + "/verbs.out", timeout_s ? timeout_s : g_opt.timeout_s);
    }
    /* Until a log line holds text; gives up early once the program has
     * ended (it will log nothing more). */
    bool wait_log(const std::string& text, int timeout_s = 0) {
        int t = timeout_s ? std::min(timeout_s, g_opt.timeout_s) : g_opt.timeout_s;
        for (int waited = 0; waited < t; waited += 2) {
            bool ended = prog_started && !program_running();
            if (verb({"wait", text, "--timeout", "2"}, 12) == 0) return true;
            if (ended) return false;
        }
        return false;
    }
    std::string log() {
        std::string out = dir + "/log.txt";
        ::unlink(out.c_str());
        run({handsim(), "log", "--root", root}, env(), out, g_opt.timeout_s);
        return slurp(out);
    }
    /* The program under test, with the fault and the counts file. */
    void start_program(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
        std::vector<std::string> e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        e.push_back("HW_FAULT_COUNTS=" + counts);
        if (!fault.empty()) e.push_back("HW_FAULT=" + fault);
        /* Sanitizer reports end the program with a status of their own and
         * are found in its output. */
        e.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
        e.push_back("UBSAN_OPTIONS=print_stacktrace=1");
        std::vector<std::string> argv = {g_opt.bin + "/" + args[0]};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        prog_out = dir + "/program.out";
        prog = start(argv, e, prog_out);
        prog_started = true;
    }
    bool program_running() { return prog_started && !wait_for(prog, 0); }
    /* Ends the program: sig (0: it ends by itself), then the bound; a
     * program still there after it hung. */
    void stop_program(int sig, int timeout_s = 0) {
        if (!prog_started || prog.done) return;
        if (sig) ::kill(prog.pid, sig);
        if (!wait_for(prog, (timeout_s ? timeout_s : g_opt.timeout_s) * 1000LL)) {
            hung = true;
            kill_group(prog, SIGKILL);
            wait_for(prog, 5000);
        }
        ::kill(-prog.pid, SIGKILL);   /* tools it left behind, in its process group */
        forget_group(prog.pid);
    }
    std::string host(const std::string& abs) const { return root + abs; }
    bool write_file(const std::string& abs, const std::string& text) {
        std::string h = host(abs);
        for (size_t i = root.size() + 1; (i = h.find('/', i)) != std::string::npos; i++)
            ::mkdir(h.substr(0, i).c_str(), 0755);
        FILE* f = ::fopen(h.c_str(), "w");
        if (!f) return false;
        bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        return fclose(f) == 0 && ok;
    }
};

/* ---- Scenarios and the checks of stored files --------------------------------------- */

struct Scenario {
    const char* program;
    double scale;
    std::vector<std::string> settings;                       /* the handset's scenario file */
    std::function<void(Run&)> prepare;                       /* files before the program starts */
    std::function<void(Run&)> play;                          /* the scenario; sets outcome */
    std::function<std::string(Run&)> damaged;                /* what is damaged, "" when nothing */
};

/* magd's parameter file: absent, or 55 lines "KEY = VALUE". */
std::string magd_damage(Run& r) {
    std::string text = slurp(r.host("/data/misc/magd_set.txt"));
    if (!exists(r.host("/data/misc/magd_set.txt"))) return "";
    static const std::regex line(R"([A-Z0-9_]+(\[[0-9]+\])?(\.[xyz])? = *-?[0-9]+(\.[0-9]+)?)");
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l); n++)
        if (!std::regex_match(l, line)) return "magd_set.txt line " + std::to_string(n + 1) + " \"" + l + "\"";
    if (n != 55 || text.empty() || text.back() != '\n')
        return "magd_set.txt has " + std::to_string(n) + " lines, not 55 whole ones";
    return "";
}

void magd_play(Run& r) {
    r.start_program({"magd"});
    if (!r.wait_log("open status request 1 waiting", 20)) {
        r.outcome = "never waited for the sensor";
    } else {
        r.verb({"set", "mag.enable", "1"});
        bool measured = r.verb({"mag", "wait", "150", "20"}, 30) == 0;
        r.verb({"set", "mag.enable", "0"});
        bool saved = r.wait_log("open status request 2 waiting", 20);
        r.outcome = std::string(measured ? "measured" : "no measurements") + (saved ? ", saved" : ", not saved");
    }
    r.stop_program(SIGTERM);
}

/* tabulo's text files: every line whole (a time stamp or a "## ... ##"
 * marker), the lost-data marker followed by its count. */
std::string tabulo_damage(Run& r) {
    static const std::regex stamped(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d .*)");
    std::vector<std::string> dirs = {"/sdcard/tabulo", "/data/local/tmp/tabulo", "/storage/sdcard0/tabulo"};
    std::string found;
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
        DIR* dp = ::opendir(d.c_str());
        if (!dp) return;
        while (struct dirent* e = readdir(dp)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || !found.empty()) continue;
            std::string p = d + "/" + n;
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                walk(p);
                continue;
            }
            std::string parent = d.substr(d.rfind('/') + 1);
            if ((parent != "android" && parent != "kernel") || n.size() < 4 || n.substr(n.size() - 4) != ".log")
                continue;
            std::string text = slurp(p);
            if (!text.empty() && text.back() != '\n') {
                found = p.substr(r.root.size()) + ": the last line is cut";
                continue;
            }
            std::istringstream in(text);
            bool lost = false;
            for (std::string l; std::getline(in, l);) {
                if (lost && !(l.rfind("## ", 0) == 0 && l.find(" bytes lost ##") != std::string::npos)) {
                    found = p.substr(r.root.size()) + ": a lost-data marker without its count";
                    break;
                }
                lost = l == "## APMessageLost, retry ##";
                /* Blank lines and the "====  date  ====" head of a file. */
                if (l.empty() || l.rfind("## ", 0) == 0 || l.rfind("============", 0) == 0) continue;
                if (!std::regex_match(l, stamped)) {
                    found = p.substr(r.root.size()) + ": line \"" + l.substr(0, 60) + "\" is not whole";
                    break;
                }
            }
        }
        closedir(dp);
    };
    for (const auto& d : dirs) walk(r.host(d));
    return found;
}

void tabulo_play(Run& r) {
    r.start_program({"tabulo"}, {"SECOND_STORAGE_TYPE=0", "EXTERNAL_STORAGE=/storage/sdcard0"});
    bool up = r.wait_log("tabulo use internal storage", 20);
    std::vector<std::string> failed;
    if (up) {
        /* Kernel text past the 8 KiB rotation size of the internal storage. */
        std::string text(3000, 'k');
        for (int i = 0; i < 4; i++) r.verb({"kmsg", std::to_string(i) + " " + text});
        if (!r.wait_log("tabulo rotatelogs", 10)) failed.push_back("rotation");
        std::string ctl = helper("tabuloctl");
        /* The socket is set up by a thread of its own: the first command
         * waits for it (a few seconds). */
        bool answered = false;
        for (int i = 0; i < 10 && !answered; i++) {
            if (i) usleep(300000);
            answered = run({ctl, "--root", r.root, "state"}, r.env(), r.dir + "/verbs.out", g_opt.timeout_s) == 0;
        }
        if (!answered) failed.push_back("state");
        for (const char* cmd : {"capture", "modem-dump", "screenshot", "nothing"}) {
            if (run({ctl, "--root", r.root, cmd}, r.env(), r.dir + "/verbs.out", g_opt.timeout_s) != 0 &&
                strcmp(cmd, "nothing") != 0)
                failed.push_back(cmd);
        }
        run({ctl, "--root", r.root, "stop"}, r.env(), r.dir + "/verbs.out", g_opt.timeout_s);
    }
    std::string o = up ? "started" : "never started";
    for (const auto& f : failed) o += ", " + f + " failed";
    r.outcome = o;
    r.stop_program(SIGTERM);
}

/* The results database: integrity_check "ok" and every value 0-2; the
 * verdict file "0" or "1" (NUL padded) or absent. */
std::string results_damage(Run& r) {
    std::string db = r.host("/productinfo/benchtest.db");
    if (exists(db)) {
        sqlite3* h = nullptr;
        std::string bad;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            bad = "benchtest.db does not open";
        } else {
            auto query = [&](const char* sql, std::vector<std::string>* rows) {
                return sqlite3_exec(
                    h, sql,
                    [](void* p, int, char** v, char**) {
                        static_cast<std::vector<std::string>*>(p)->push_back(v[0] ? v[0] : "NULL");
                        return 0;
                    },
                    rows, nullptr);
            };
            std::vector<std::string> rows;
            if (query("PRAGMA integrity_check", &rows) != SQLITE_OK || rows.empty() || rows[0] != "ok")
                bad = "benchtest.db integrity_check: " + (rows.empty() ? std::string(sqlite3_errmsg(h)) : rows[0]);
            rows.clear();
            if (bad.empty() && query("SELECT value FROM nativetest", &rows) == SQLITE_OK)
                for (const auto& v : rows)
                    if (v != "0" && v != "1" && v != "2") bad = "benchtest.db holds the value " + v;
        }
        sqlite3_close(h);
        if (!bad.empty()) return bad;
    }
    /* Run records: one JSON object a line, every line whole. */
    std::string runs = r.host("/data/misc/factory/runs");
    if (DIR* d = ::opendir(runs.c_str())) {
        std::string bad;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() < 6 || n.substr(n.size() - 6) != ".jsonl") continue;
            std::string text = slurp(runs + "/" + n);
            if (!text.empty() && text.back() != '\n') bad = n + ": the last line is cut";
            std::istringstream in(text);
            for (std::string l; bad.empty() && std::getline(in, l);)
                if (l.empty() || l.front() != '{' || l.back() != '}') bad = n + ": line \"" + l.substr(0, 60) + "\" is not a record";
            if (!bad.empty()) break;
        }
        closedir(d);
        if (!bad.empty()) return bad;
    }
    std::string verdict = r.host("/productinfo/mmitest.txt");
    if (exists(verdict)) {
        std::string v = slurp(verdict);
        bool ok = !v.empty() && (v[0] == '0' || v[0] == '1') &&
                  std::all_of(v.begin() + 1, v.end(), [](char c) { return c == 0; });
        if (!ok) return "mmitest.txt holds " + std::to_string(v.size()) + " bytes, not \"0\" or \"1\"";
    }
    return "";
}

/* The scripted operator: hwoperator when it is built, else the script. */
std::vector<std::string> operator_argv(Run& r, const std::string& program) {
    std::string op = helper("hwoperator");
    if (op.empty()) op = std::string(HW_SOURCE_DIR) + "/scripts/operator.sh";
    std::vector<std::string> a = {op, program, r.root, "--timeout", std::to_string(g_opt.timeout_s)};
    if (op.size() > 12 && op.substr(op.size() - 12) == "/operator.sh") a.insert(a.end(), {"--bin", g_opt.bin});
    if (program == "hwcheck") a.push_back("--carry-on");
    return a;
}

void operated_play(Run& r, const std::string& program, const std::string& ready) {
    r.start_program({program});
    if (!r.wait_log(ready, 30)) {
        r.outcome = "never came up";
    } else {
        std::string out = r.dir + "/operator.out";
        int st = run(operator_argv(r, program), r.env(), out, g_opt.timeout_s * 20);
        std::string text = slurp(out);
        std::string o;
        for (const char* v : {"MMI full Phone test PASS", "MMI full Phone test FAIL", "mmitest: 1", "mmitest: 0"})
            if (text.find(v) != std::string::npos) o = v;
        if (o.empty()) o = st < 0 ? "operator timed out" : "operator ended " + std::to_string(st);
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("failed: ", 0) == 0) o += "; " + l;
        r.outcome = o;
    }
    r.stop_program(SIGTERM);
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> s = {
        {"magd", 1,
         {"mag.delay3 = 20", "mag.field_ut = 50", "mag.inclination = 60", "mag.hard_iron = 20,-10,5",
          "mag.motion = figure8"},
         nullptr, magd_play, magd_damage},
        {"tabulo", 50, {"statfs./sdcard.free_kb = 5240"}, nullptr, tabulo_play, tabulo_damage},
        {"benchtest", 40, {}, nullptr,
         [](Run& r) { operated_play(r, "benchtest", "go to chosen_item"); }, results_damage},
        {"hwcheck", 40, {}, nullptr,
         [](Run& r) { operated_play(r, "hwcheck", "[ui_run_menu]:"); }, results_damage},
    };
    return s;
}

/* ---- Checks ------------------------------------------------------------------------ */

/* A log line with its stamp, pid and tid taken off and numbers masked
 * (decimal and 0x hex): the same message in two runs compares equal. */
std::string masked(const std::string& line) {
    std::string s = line;
    size_t slash = s.find('/');
    if (slash != std::string::npos && slash >= 1) s = s.substr(slash - 1);
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            i += 2;
            while (i < s.size() && isxdigit(static_cast<unsigned char>(s[i]))) i++;
            i--;
            out += '#';
        } else if (isxdigit(static_cast<unsigned char>(s[i])) && (i == 0 || !isalnum(static_cast<unsigned char>(s[i - 1])))) {
            /* A number, or a word of hex digits holding one (an address,
             * a time stamp). */
            size_t j = i;
            bool digit = false;
            while (j < s.size() && isxdigit(static_cast<unsigned char>(s[j]))) digit |= isdigit(static_cast<unsigned char>(s[j++]));
            if (digit && (j == s.size() || !isalnum(static_cast<unsigned char>(s[j])))) {
                out += '#';
                i = j - 1;
            } else {
                out += s[i];
            }
        } else if (s[i] >= '0' && s[i] <= '9') {
            while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') i++;
            out += '#';
        } else {
            out += s[i];
        }
    }
    return out;
}

/* A log line that reports a failure: warning priority or above, or words
 * that say something went wrong, or the failure's own text. */
bool reports_failure(const std::string& line, int err) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && slash >= 1 && strchr("WEF", line[slash - 1])) return true;
    std::string low = line;
    for (char& c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* w : {"fail", "error", "cannot", "can't", "unable", "refused", "lost", "not "})
        if (low.find(w) != std::string::npos) return true;
    return err > 0 && line.find(strerror(err)) != std::string::npos;
}

std::set<std::string> masked_lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(masked(l));
    return out;
}

/* Standard error holds the tools' chatter too: only the program's own log
 * lines (the seam writes them there without a logger, "E/TAG( pid): text")
 * at warning priority or above, or the failure's own text, count. */
bool reports_failure_on_stderr(const std::string& line, int err) {
    bool own = line.size() > 2 && line[1] == '/' && strchr("WEF", line[0]) && line.find("): ") != std::string::npos;
    return own || (err > 0 && line.find(strerror(err)) != std::string::npos);
}

struct Result {
    std::string label;
    bool crashed = false, hung = false, reached = true, visible = false;
    std::string damage, outcome, how;   /* how: what made it crash or visible */
    std::map<int, uint64_t> counts;
    std::string log, err;
};

struct Baseline {
    std::set<std::string> log, err;
    std::string outcome;
};

std::string make_dir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/faultsweep.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

Result run_one(const Scenario& sc, const std::string& fault_text, int err, const Baseline* base) {
    Result res;
    Run r;
    r.fault = fault_text;
    r.scale = sc.scale;
    r.dir = make_dir();
    if (r.dir.empty()) {
        res.damage = std::string("no temporary directory: ") + strerror(errno);
        return res;
    }
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        g_live_dirs.insert(r.dir);
    }
    r.root = r.dir + "/root";
    r.counts = r.dir + "/counts";
    ::mkdir(r.root.c_str(), 0755);
    std::string scen = r.dir + "/scenario";
    {
        std::string text;
        for (const auto& l : sc.settings) text += l + "\n";
        FILE* f = ::fopen(scen.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }
    Proc server = start({r.handsim(), "serve", "--root", r.root, "--scenario", scen}, r.env(), r.dir + "/handsim.out");
    bool ready = false;
    for (int i = 0; i < g_opt.timeout_s * 50 && !ready; i++) {
        ready = exists(r.root + "/.handsim/ready");
        if (!ready) {
            if (wait_for(server, 0)) break;
            usleep(20000);
        }
    }
    if (!ready) {
        res.damage = "the simulated handset did not come up: " + slurp(r.dir + "/handsim.out").substr(0, 200);
    } else {
        if (sc.prepare) sc.prepare(r);
        sc.play(r);
        res.log = r.log();
    }
    res.outcome = r.outcome;
    res.hung = r.hung;
    res.err = slurp(r.prog_out);
    if (r.prog_started && r.prog.done && WIFSIGNALED(r.prog.status)) {
        int sig = WTERMSIG(r.prog.status);
        if (sig != SIGTERM && sig != SIGKILL) {
            res.crashed = true;
            res.how = std::string("signal ") + strsignal(sig);
        }
    }
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "ThreadSanitizer"})
        if (res.err.find(mark) != std::string::npos) {
            res.crashed = true;
            size_t at = res.err.find(mark);
            res.how = res.err.substr(at, res.err.find('\n', at) - at).substr(0, 120);
        }
    if (ready && res.damage.empty()) res.damage = sc.damaged(r);
    std::string raw = slurp(r.counts);
    if (raw.size() == sizeof(uint64_t) * (1 + fault::kCallCount)) {
        std::vector<uint64_t> v(1 + fault::kCallCount);
        memcpy(v.data(), raw.data(), raw.size());
        if (v[0] == fault::kCountsMagic)
            for (int i = 0; i < fault::kCallCount; i++) res.counts[i] = v[1 + i];
    }
    if (base) {
        /* A changed outcome, and the first new line that reports a failure:
         * beside a changed outcome that line says why it changed. */
        std::string shown = res.outcome != base->outcome ? "outcome: " + res.outcome : "", why;
        std::istringstream in(res.log);
        for (std::string l; why.empty() && std::getline(in, l);)
            if (!base->log.count(masked(l)) && reports_failure(l, err))
                why = "logged: " + l.substr(l.find('/') == std::string::npos ? 0 : l.find('/') - 1, 100);
        std::istringstream ein(res.err);
        for (std::string l; why.empty() && std::getline(ein, l);)
            if (!base->err.count(masked(l)) && reports_failure_on_stderr(l, err))
                why = "stderr: " + l.substr(0, 100);
        if (!why.empty()) shown += (shown.empty() ? "" : "; ") + why;
        if (!shown.empty()) {
            res.visible = true;
            res.how = shown;
        }
    }
    if (!server.done) ::kill(server.pid, SIGTERM);
    if (!wait_for(server, 10000)) {
        kill_group(server, SIGKILL);
        wait_for(server, 5000);
    }
    ::kill(-server.pid, SIGKILL);   /* tools the simulator or the program left */
    forget_group(server.pid);
    if (r.prog_started) {
        ::kill(-r.prog.pid, SIGKILL);
        forget_group(r.prog.pid);
    }
    if (g_opt.keep)
        res.how += (res.how.empty() ? "" : "; ") + std::string("kept ") + r.dir;
    else
        remove_tree(r.dir);
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        g_live_dirs.erase(r.dir);
    }
    return res;
}

[[noreturn]] void usage(const char* why) {
    fprintf(stderr, "faultsweep: %s\n%s", why, kHelp);
    exit(2);
}

bool parse_uint(const char* s, uint64_t* out, uint64_t lo, uint64_t hi) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (!*s || *end || errno || v < lo || v > hi || s[0] == '-') return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    hw::program_help(argc, argv, kHelp);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string calls_text;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        uint64_t v;
        if (a == "--calls") {
            calls_text = value();
        } else if (a == "--max-n") {
            if (!parse_uint(value(), &v, 1, 1000000)) usage("--max-n takes a number from 1");
            g_opt.max_n = v;
        } else if (a == "--jobs") {
            if (!parse_uint(value(), &v, 1, 64)) usage("--jobs takes a number from 1 to 64");
            g_opt.jobs = static_cast<int>(v);
        } else if (a == "--timeout") {
            if (!parse_uint(value(), &v, 1, 3600)) usage("--timeout takes seconds from 1 to 3600");
            g_opt.timeout_s = static_cast<int>(v);
        } else if (a == "--bin") {
            g_opt.bin = value();
        } else if (a == "--keep") {
            g_opt.keep = true;
        } else if (!a.empty() && a[0] == '-') {
            usage(("unknown option " + a).c_str());
        } else if (g_opt.program.empty()) {
            g_opt.program = a;
        } else {
            usage("one PROGRAM only");
        }
    }
    const Scenario* sc = nullptr;
    for (const auto& s : scenarios())
        if (g_opt.program == s.program) sc = &s;
    if (!sc) usage(g_opt.program.empty() ? "no PROGRAM given" : ("no scenario for \"" + g_opt.program + "\"").c_str());

    if (calls_text.empty()) {
        for (int c = 0; c < fault::kCallCount; c++) g_opt.calls.push_back({c, fault::info(c).sweep_err});
    } else {
        std::istringstream in(calls_text);
        for (std::string item; std::getline(in, item, ',');) {
            std::string name = item.substr(0, item.find(':'));
            int c = fault::find(name), err;
            if (c < 0) usage(("unknown call \"" + name + "\" in --calls").c_str());
            err = fault::info(c).sweep_err;
            if (item.find(':') != std::string::npos &&
                !fault::parse_err(item.substr(item.find(':') + 1), &err))
                usage(("unknown errno in \"" + item + "\"").c_str());
            if (err == fault::kShort && !fault::info(c).can_short) usage(("\"" + item + "\": only read and write can be short").c_str());
            g_opt.calls.push_back({c, err});
        }
    }
    if (g_opt.bin.empty()) {
        std::string self = self_dir();
        std::string asan = self + "/../../build-asan/bin";
        g_opt.bin = ::access((asan + "/" + sc->program).c_str(), X_OK) == 0 &&
                            ::access((asan + "/handsim").c_str(), X_OK) == 0
                        ? asan
                        : self;
    }
    for (const char* need : {sc->program, "handsim"})
        if (::access((g_opt.bin + "/" + need).c_str(), X_OK) != 0)
            usage(("no " + g_opt.bin + "/" + need).c_str());
    if (g_opt.program == "tabulo" && helper("tabuloctl").empty()) usage("no tabuloctl in --bin or beside faultsweep");
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread(watch_signals, stops).detach();

    printf("faultsweep: %s from %s; counting run\n", sc->program, g_opt.bin.c_str());
    Result first = run_one(*sc, "", 0, nullptr);
    Baseline base;
    base.log = masked_lines(first.log);
    base.err = masked_lines(first.err);
    base.outcome = first.outcome;
    printf("faultsweep: counting run: %s%s%s%s%s%s\n", first.outcome.c_str(), first.crashed ? ", CRASHED " : "",
           first.crashed ? first.how.c_str() : "", first.hung ? ", HUNG" : "",
           first.damage.empty() ? "" : (", DAMAGED: " + first.damage).c_str(),
           g_opt.keep ? ("; " + first.how).c_str() : "");
    std::string reached;
    struct Job {
        int call, err;
        uint64_t n;
    };
    std::vector<Job> jobs;
    for (auto [c, err] : g_opt.calls) {
        uint64_t n = first.counts.count(c) ? first.counts[c] : 0;
        if (n) reached += std::string(reached.empty() ? "" : " ") + fault::info(c).name + "=" + std::to_string(n);
        for (uint64_t k = 1; k <= std::min(n, g_opt.max_n); k++) jobs.push_back({c, err, k});
    }
    printf("faultsweep: calls reached: %s\n", reached.empty() ? "none" : reached.c_str());
    /* A program that counted no call at all was built without the injection
     * table (a handset build, or an old build in --bin): nothing can be swept,
     * and a clean summary would be a failure reported as success. */
    if (first.counts.empty()) {
        fprintf(stderr, "faultsweep: %s/%s counted no seam call: is it a simulation build with fault injection?\n",
                g_opt.bin.c_str(), sc->program);
        return 1;
    }

    std::atomic<size_t> next{0};
    std::mutex out_lock;
    int crashed = first.crashed, hung = first.hung, damaged = !first.damage.empty(), silent = 0;
    size_t runs = 0;
    auto worker = [&] {
        for (size_t i; (i = next++) < jobs.size();) {
            const Job& j = jobs[i];
            std::string label = std::string(fault::info(j.call).name) + ":" + std::to_string(j.n) + ":" +
                                fault::err_name(j.err);
            Result r = run_one(*sc, label, j.err, &base);
            bool reached_it = r.counts.count(j.call) && r.counts[j.call] >= j.n;
            std::string verdict;
            if (r.crashed) verdict = "CRASHED";
            else if (r.hung) verdict = "HUNG";
            else if (!r.damage.empty()) verdict = "DAMAGED";
            else if (!reached_it) verdict = "not reached";
            else verdict = r.visible ? "visible" : "silent";
            std::lock_guard<std::mutex> lock(out_lock);
            runs++;
            crashed += r.crashed;
            hung += r.hung;
            damaged += !r.damage.empty();
            silent += reached_it && !r.visible && !r.crashed && !r.hung && r.damage.empty();
            printf("%-28s %-11s %s%s%s%s\n", label.c_str(), verdict.c_str(), r.outcome.c_str(),
                   r.damage.empty() ? "" : (" | " + r.damage).c_str(), r.how.empty() ? "" : " | ",
                   r.how.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < g_opt.jobs; t++) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    printf("faultsweep: %zu runs, %d crashed, %d hung, %d damaged, %d silent\n", runs, crashed, hung, damaged, silent);
    return crashed || hung || damaged ? 1 : 0;
}
