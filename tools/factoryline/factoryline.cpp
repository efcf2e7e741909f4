/* factoryline.cpp -- a factory line of simulated handsets on one PC.
 *
 *   factoryline --handsets N --faults FILE --out DIR [--jobs J] [--time-scale K]
 *               [--seed S] [--operator PROGRAM]
 *
 * Each handset gets its own root (DIR/handsets/NNN/root), serial number and
 * scenario: the lines "PROBABILITY NAME = VALUE" of FILE, each drawn for each
 * handset with that probability from the seed (the draws do not depend on J).
 * A handset is one `handsim serve`, one hwcheck and the scripted operator
 * (`hwoperator hwcheck ROOT --carry-on`), each in its own process group; J
 * handsets run at a time. When the operator is done, hwcheck and the
 * simulator are stopped, the run records are copied to DIR/records/ and the
 * results table to DIR/results/SERIAL.db. At the end DIR/handsets.csv lists
 * every handset and linereport writes DIR/report/. Ctrl-C (or SIGTERM)
 * stops every process group started, and nothing is left running.
 */
#include <errno.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/linereport/records.h"

namespace fs = std::filesystem;

namespace {

// Drives all handsets from one thread: main draws the faults, then loops, starting handsets while
// fewer than J run, moving each on by its stage, and reaping ended children. Control passes
// between steps through the stage and the three pids in each Handset; finish() fixes a verdict and
// begins the stop, and the reaping code ends it once all three pids are gone. The signal handler
// only sets a flag, which the loop tests on each pass. The CSV is written from handsets that
// reached DONE, and the report comes last because it reads the collected records.
const char kHelp[] =
    "usage: factoryline --handsets N --faults FILE --out DIR [--jobs J] [--time-scale K]\n"
    "                   [--seed S] [--operator PROGRAM]\n"
    "\n"
    "Runs a factory line of N simulated handsets, J at a time (default: the number of\n"
    "cores), each with its own handset root, serial number and scenario, at K times\n"
    "handset speed (default 20). FILE holds lines \"PROBABILITY NAME = VALUE\" (scenario\n"
    "values, docs/simulator.md) and # comments; each line is drawn for each handset\n"
    "with its probability from the seed S (default 1). Each handset runs hwcheck,\n"
    "played by the scripted operator (PROGRAM, default hwoperator beside this\n"
    "program) with --carry-on.\n"
    "\n"
    "Writes DIR/handsets.csv (handset, serial, faults, verdict, failed_steps),\n"
    "DIR/records/ (every run record), DIR/results/SERIAL.db (each results table),\n"
    "DIR/report/ (linereport) and DIR/handsets/NNN/ (root, scenario, logs).\n"
    "Progress goes to standard error. Ctrl-C stops every handset it started.\n"
    "Exit 0 when the line ran to the end (verdicts in handsets.csv), 1 when a\n"
    "handset or the report could not be run, 2 on bad usage, 130 when stopped.\n";

// One line of the faults file. read_faults() lets in only probabilities from 0 to 1 and names that
// are not empty and hold no blanks; the value may be empty.
struct Fault {
    double probability;
    std::string name, value;
};

// Stages run from left to right. A handset that goes wrong while SERVING skips TESTING, and DONE
// is reached only through STOPPING.
enum Stage { WAITING, SERVING, TESTING, STOPPING, DONE };

struct Handset {
    int index = 0;
    std::string serial, dir, root;
    // Points into main's fault list, which must therefore not grow or move once the draws are
    // made.
    std::vector<const Fault*> faults;
    Stage stage = WAITING;
    // Each is also the process group's id. -1 means not started or already reaped, so a stale
    // number is not signalled by the main loop.
    pid_t sim = -1, program = -1, player = -1;
    // Wall-clock seconds, set on entering SERVING and STOPPING, the two stages that have a time
    // limit here.
    time_t stage_since = 0;
    std::string verdict;  /* PASS, FAIL, ERROR */
    // Why the verdict is ERROR, for standard error at the end; it does not go into the CSV.
    std::string note;
};

// The handler may interrupt any code, so it does nothing but set this flag; the type is one that a
// signal handler may write.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Returns the exit status for bad usage, so that main can end with "return usage(...)".
int usage(const char* why) {
    if (why) fprintf(stderr, "factoryline: %s\n", why);
    fputs("usage: factoryline --handsets N --faults FILE --out DIR [--jobs J] [--time-scale K] [--seed S]\n"
          "       (factoryline --help)\n",
          stderr);
    return 2;
}

// Takes a whole decimal number within min..max, both included. On failure *out keeps its old
// value, which is how defaults survive.
bool parse_long(const char* s, long min, long max, long* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. The tests below also turn down an empty string (end == s) and trailing text
    // such as "12x".
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// Strips '\r' too, so files with CRLF line ends read the same. A string of blanks only gives "".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

/* Reads FILE; false with a message naming the line on a bad one. */
bool read_faults(const std::string& file, std::vector<Fault>* out) {
    std::ifstream in(file);
    if (!in) {
        fprintf(stderr, "factoryline: cannot read %s: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        size_t hash = line.find('#');
        // The comment is cut off before anything else is looked at, so a value cannot contain '#'.
        std::string t = trim(hash == std::string::npos ? line : line.substr(0, hash));
        if (t.empty()) continue;
        // The first blank ends the probability and the first '=' ends the name. For "0.05
        // mag.enable = 1", sp is 4 and eq is 16: the probability is "0.05", the name is the
        // trimmed text between them, and the value is "1". A later '=' stays in the value.
        size_t sp = t.find_first_of(" \t"), eq = t.find('=');
        std::string prob = sp == std::string::npos ? std::string() : t.substr(0, sp);
        char* end = nullptr;
        double p = prob.empty() ? -1 : strtod(prob.c_str(), &end);
        std::string name = eq == std::string::npos || sp == std::string::npos || eq < sp
                               ? std::string()
                               : trim(t.substr(sp, eq - sp));
        // With no blank in the line, strtod is not called and end stays null, which is caught
        // here. Writing the range test as !(p >= 0 && p <= 1) also rejects NaN, for which every
        // comparison is false. A missing '=' leaves the name empty, so the substr(eq + 1) below
        // only runs with a real position.
        if (!end || *end || !(p >= 0 && p <= 1) || name.empty() || name.find_first_of(" \t") != std::string::npos) {
            fprintf(stderr, "factoryline: %s:%d: expected \"PROBABILITY NAME = VALUE\" (probability 0..1)\n",
                    file.c_str(), n);
            return false;
        }
        out->push_back({p, name, trim(t.substr(eq + 1))});
    }
    return true;
}

// The programs started later are looked for beside this one, wherever it was called from; the
// current directory serves if the link cannot be read.
std::string self_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

/* Starts argv in a process group of its own, output to log, with env added. */
pid_t start(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Set here and again in the parent: whichever runs first makes the group, so the parent
        // can signal it at once and the program never runs outside it.
        setpgid(0, 0);
        // Until the exec, the child still has the parent's handler, which would only set a flag in
        // the child's copy; with the default action a stop ends it.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in the
        // program while the original descriptors close.
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        if (devnull >= 0) dup2(devnull, 0);
        // Drops a root inherited from the caller's shell, which would be shared by all handsets.
        // It comes before the loop, so that a root given in env still counts.
        unsetenv("HANDSET_ROOT");
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execvp(args[0], args.data());
        fprintf(stderr, "factoryline: cannot run %s: %s\n", args[0], strerror(errno));
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

// The test matters: kill() with -pid would address process 1 for a pid of -1, and the caller's own
// group for 0.
void stop_group(pid_t pid, int sig) {
    if (pid > 0) kill(-pid, sig);
}

/* The indices whose stored result is 1 (failed), in order. */
std::string failed_steps(const std::string& db, std::string* note) {
    sqlite3* h = nullptr;
    std::vector<int> failed;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *note = "no results table";
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // closing a null one does nothing.
        sqlite3_close(h);
        return "";
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT name FROM nativetest WHERE value = 1", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            long v;
            // Rows whose name is not a plain number from 0 to 1000 are passed over.
            if (name && parse_long(name, 0, 1000, &v)) failed.push_back((int)v);
        }
    } else {
        *note = sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    // Sorted as numbers, not text, so 2 comes before 10: rows "10" and "2" give "2;10".
    std::sort(failed.begin(), failed.end());
    std::string out;
    for (int i : failed) out += (out.empty() ? "" : ";") + std::to_string(i);
    return out;
}

/* Checks every fault's name against the simulator's scenario values (its
 * `settings` list; names with '*' stand for a family), so that a misspelt
 * name stops the line at once instead of failing the handsets that draw it. */
bool check_fault_names(const std::string& handsim, const std::string& scratch, const std::vector<Fault>& faults,
                       const std::string& file) {
    pid_t pid = start({handsim, "settings"}, scratch, {});
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return true;  /* no list to check against: handsim itself reports bad names */
    std::vector<std::string> names;
    std::ifstream in(scratch);
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(0, line.find_first_of(" \t"));
        if (!name.empty()) names.push_back(name);
    }
    ::unlink(scratch.c_str());
    bool ok = true;
    for (const Fault& f : faults) {
        // The listed name is the pattern and the fault's name the text, so a '*' in the
        // simulator's list covers a family, while a '*' in the faults file is no wildcard.
        bool known = std::any_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return fnmatch(n.c_str(), f.name.c_str(), 0) == 0; });
        if (!known) {
            fprintf(stderr, "factoryline: %s: unknown scenario value '%s' (`handsim settings` lists them)\n",
                    file.c_str(), f.name.c_str());
            // Goes on after a bad name, so that one run reports them all.
            ok = false;
        }
    }
    return ok;
}

// Joins the drawn faults in file order, as in "a=1;b=2"; "" when none was drawn.
std::string faults_text(const Handset& h) {
    std::string s;
    for (const Fault* f : h.faults) s += (s.empty() ? "" : ";") + f->name + "=" + f->value;
    return s;
}

// Seconds from a clock that does not jump when the time of day is set; only differences mean
// anything.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    // -1 marks --handsets as not given; parse_long() accepts nothing below 1 for it.
    long handsets = -1, jobs = sysconf(_SC_NPROCESSORS_ONLN), seed = 1;
    double scale = 20;
    std::string faults_file, out, player;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        }
        // Every option but --help takes a value, so the value is fetched before the option's name
        // is looked at.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return usage(("missing value for " + a).c_str());
        i++;
        if (a == "--handsets") {
            if (!parse_long(v, 1, 100000, &handsets)) return usage("--handsets takes 1..100000");
        } else if (a == "--jobs") {
            if (!parse_long(v, 1, 1000, &jobs)) return usage("--jobs takes 1..1000");
        } else if (a == "--seed") {
            if (!parse_long(v, 0, 0x7fffffffL, &seed)) return usage("--seed takes a number");
        } else if (a == "--time-scale") {
            char* end = nullptr;
            scale = strtod(v, &end);
            if (!end || *end || !(scale >= 1 && scale <= 1000)) return usage("--time-scale takes 1..1000");
        } else if (a == "--faults") {
            faults_file = v;
        } else if (a == "--out") {
            out = v;
        } else if (a == "--operator") {
            player = v;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (handsets < 0 || faults_file.empty() || out.empty()) return usage("--handsets, --faults and --out are needed");
    std::vector<Fault> faults;
    if (!read_faults(faults_file, &faults)) return 2;

    const std::string bin = self_dir();
    std::vector<std::string> player_argv;
    if (player.empty()) player = bin + "/hwoperator";
    std::error_code ec;
    fs::create_directories(out + "/records", ec);
    fs::create_directories(out + "/results", ec);
    fs::create_directories(out + "/handsets", ec);
    if (ec) {
        fprintf(stderr, "factoryline: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    // Runs before any handset directory is made, and a misspelt name counts as bad usage.
    if (!check_fault_names(bin + "/handsim", out + "/settings.txt", faults, faults_file)) return 2;

    /* Every draw made up front from the seed and the handset's number, so
     * they depend on nothing else (not on J, not on the other handsets). */
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Sized once and never resized, so references to its elements stay good.
    std::vector<Handset> line((size_t)handsets);
    for (long i = 0; i < handsets; i++) {
        Handset& h = line[i];
        h.index = (int)i + 1;
        char name[32];
        // The number is padded, not cut: handset 7 is FL000007 in directory 007, handset 1234 is
        // FL001234 in 1234.
        snprintf(name, sizeof name, "FL%06d", h.index);
        h.serial = name;
        snprintf(name, sizeof name, "%03d", h.index);
        h.dir = out + "/handsets/" + name;
        h.root = h.dir + "/root";
        std::seed_seq seq{(uint32_t)seed, (uint32_t)h.index};
        // A new generator for each handset: raising N leaves the draws of the earlier handsets as
        // they were.
        std::mt19937_64 rng(seq);
        // One draw per line, in file order, taken or not, so lines added at the end do not change
        // the earlier draws. The draw is at least 0 and below 1, so probability 0 never hits and 1
        // always does.
        for (const Fault& f : faults)
            if (uniform(rng) < f.probability) h.faults.push_back(&f);
    }

    struct sigaction sa = {};
    // No SA_RESTART is set, so a signal cuts the loop's usleep() short and the stop is noticed at
    // once.
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    const std::string scale_text = [&] {
        char b[32];
        snprintf(b, sizeof b, "%g", scale);
        return std::string(b);
    }();
    const std::vector<std::pair<std::string, std::string>> env = {{"HANDSET_TIME_SCALE", scale_text}};
    const bool tty = isatty(2);
    const double t0 = now_s();
    int running = 0, done = 0, failed = 0, errors = 0;
    std::string last_progress;
    auto progress = [&] {
        char b[128];
        snprintf(b, sizeof b, "factoryline: %d/%ld done, %d running, %d failed", done, handsets, running, failed);
        if (b == last_progress) return;
        last_progress = b;
        // On a terminal one line is rewritten in place; in a file or pipe each change gets a line
        // of its own.
        fprintf(stderr, tty ? "\r%s\033[K" : "%s\n", b);
    };
    auto finish = [&](Handset& h, const std::string& verdict, const std::string& note) {
        // The first verdict stands. The ends that the stop itself brings about come through here
        // too and must not overwrite it.
        if (h.stage == DONE || h.stage == STOPPING) return;
        h.verdict = verdict;
        h.note = note;
        h.stage = STOPPING;
        h.stage_since = time(nullptr);
        stop_group(h.player, SIGTERM);
        stop_group(h.program, SIGTERM);
        // While hwcheck runs, its simulator is left up, and is stopped only when hwcheck has been
        // reaped. With no hwcheck there will be no such reaping, so the simulator is told here.
        if (h.program <= 0) stop_group(h.sim, SIGTERM);
    };
    // Copies what there is: a missing runs directory or results table is passed over without a
    // message, and files of the same name are replaced.
    auto collect = [&](Handset& h) {
        fs::path runs = h.root + "/data/misc/factory/runs";
        std::error_code e;
        for (auto it = fs::directory_iterator(runs, e); !e && it != fs::directory_iterator(); it.increment(e))
            if (it->path().extension() == ".jsonl")
                fs::copy_file(it->path(), out + "/records/" + it->path().filename().string(),
                              fs::copy_options::overwrite_existing, e);
        fs::copy_file(h.root + "/productinfo/benchtest.db", out + "/results/" + h.serial + ".db",
                      fs::copy_options::overwrite_existing, e);
    };

    size_t next = 0;
    progress();
    while (done < handsets && !g_stop) {
        /* Start handsets up to J at a time. */
        while (running < jobs && next < line.size()) {
            Handset& h = line[next++];
            fs::create_directories(h.root, ec);
            std::ofstream sc(h.dir + "/scenario");
            sc << "serial = " << h.serial << "\n";
            for (const Fault* f : h.faults) sc << f->name << " = " << f->value << "\n";
            sc.close();
            h.sim = start({bin + "/handsim", "serve", "--root", h.root, "--scenario", h.dir + "/scenario"},
                          h.dir + "/handsim.log", env);
            h.stage = SERVING;
            h.stage_since = time(nullptr);
            running++;
            if (h.sim < 0) finish(h, "ERROR", "handsim did not start");
        }
        /* Move each handset on. */
        for (Handset& h : line) {
            // The simulator's ready file is the signal to go on; hwcheck and the operator are
            // started in the same pass.
            if (h.stage == SERVING && access((h.root + "/.handsim/ready").c_str(), F_OK) == 0) {
                h.program = start({bin + "/hwcheck"}, h.dir + "/hwcheck.log",
                                  {{"HANDSET_TIME_SCALE", scale_text}, {"HANDSET_ROOT", h.root}});
                std::vector<std::string> play = {player, "hwcheck", h.root, "--carry-on", "--timeout", "60"};
                /* The script finds the programs of the source tree's build/ unless told. */
                if (player.size() > 3 && player.compare(player.size() - 3, 3, ".sh") == 0)
                    play.insert(play.end(), {"--bin", bin});
                h.player = start(play, h.dir + "/operator.log", env);
                h.stage = TESTING;
                if (h.program < 0 || h.player < 0) finish(h, "ERROR", "hwcheck or the operator did not start");
            } else if (h.stage == SERVING && time(nullptr) - h.stage_since > 60) {
                finish(h, "ERROR", "the simulator was not ready within 60 s");
            } else if (h.stage == STOPPING && time(nullptr) - h.stage_since > 10) {
                stop_group(h.player, SIGKILL);
                stop_group(h.program, SIGKILL);
                stop_group(h.sim, SIGKILL);
            }
        }
        /* Reap what ended. */
        int status;
        pid_t pid;
        // Takes every child that has ended without blocking; 0 means some still run, -1 that there
        // are none.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (Handset& h : line) {
                if (pid == h.player) {
                    // Cleared before finish(), which would otherwise signal a group whose leader
                    // is already gone.
                    h.player = -1;
                    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                    // Exit status 0 is PASS and 1 is FAIL; a higher status or death by a signal is
                    // ERROR, since it says nothing about the handset.
                    bool judged = WIFEXITED(status) && WEXITSTATUS(status) <= 1;
                    finish(h, ok ? "PASS" : judged ? "FAIL" : "ERROR", judged ? "" : "the operator ended abnormally");
                } else if (pid == h.program) {
                    h.program = -1;
                    // Second half of the ordered stop begun in finish(). If hwcheck ends while
                    // still TESTING, finish() sees its pid cleared and stops the simulator itself.
                    if (h.stage == STOPPING) stop_group(h.sim, SIGTERM);
                    else finish(h, "ERROR", "hwcheck ended on its own");
                } else if (pid == h.sim) {
                    h.sim = -1;
                    if (h.stage != STOPPING) finish(h, "ERROR", "the simulator ended on its own");
                } else {
                    continue;
                }
                // Files are copied only after all three processes are reaped, so none of them can
                // still be writing. This also frees a place for the next handset.
                if (h.stage == STOPPING && h.sim < 0 && h.program < 0 && h.player < 0) {
                    collect(h);
                    h.stage = DONE;
                    running--;
                    done++;
                    // ERROR counts as failed as well, but errors alone decides the exit status.
                    if (h.verdict != "PASS") failed++;
                    if (h.verdict == "ERROR") errors++;
                }
                break;
            }
        }
        progress();
        if (done < handsets && !g_stop) usleep(50000);
    }
    if (tty) fputc('\n', stderr);

    if (g_stop) {
        fprintf(stderr, "factoryline: stopping %d running handset(s)\n", running);
        // A stop skips the ordered shutdown: all three groups are told at once, nothing is
        // collected, and these handsets stay out of the CSV.
        for (Handset& h : line)
            if (h.stage != DONE && h.stage != WAITING) {
                stop_group(h.player, SIGTERM);
                stop_group(h.program, SIGTERM);
                stop_group(h.sim, SIGTERM);
            }
        double until = now_s() + 10;
        // waitpid() gives 0 while children remain and a pid for one it reaps; the loop ends when
        // it fails because none are left. A second Ctrl-C may interrupt it, hence EINTR.
        while (waitpid(-1, nullptr, WNOHANG) >= 0 || errno == EINTR) {
            if (now_s() > until)
                for (Handset& h : line) {
                    stop_group(h.player, SIGKILL);
                    stop_group(h.program, SIGKILL);
                    stop_group(h.sim, SIGKILL);
                }
            usleep(50000);
        }
    }

    std::ofstream table(out + "/handsets.csv");
    table << "handset,serial,faults,verdict,failed_steps\n";
    for (Handset& h : line) {
        if (h.stage != DONE) continue;
        std::string note;
        std::string steps = failed_steps(h.root + "/productinfo/benchtest.db", &note);
        using linereport::csv_field;
        table << h.index << "," << csv_field(h.serial) << "," << csv_field(faults_text(h)) << "," << h.verdict << ","
              << csv_field(steps) << "\n";
        if (!h.note.empty()) fprintf(stderr, "factoryline: handset %d (%s): %s\n", h.index, h.serial.c_str(), h.note.c_str());
    }
    table.close();

    struct rusage ru;
    // Counts only children already waited for, so it is read before linereport starts and leaves
    // that program's time out.
    getrusage(RUSAGE_CHILDREN, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    double wall = now_s() - t0;
    // Both rates are guarded against a line stopped before its first handset was done. 30 handsets
    // in 90 s print as 20.00 handsets/min.
    printf("factoryline: %d handsets in %.1f s (%.2f handsets/min, %ld jobs, time scale %s), CPU %.2f s per handset, "
           "%d failed\n",
           done, wall, done ? done * 60.0 / wall : 0.0, jobs, scale_text.c_str(), done ? cpu / done : 0.0, failed);
    fflush(stdout);
    if (g_stop) return 130;

    pid_t rep = start({bin + "/linereport", "--out", out + "/report", out + "/records"}, out + "/linereport.log", {});
    // If waitpid() fails, for instance interrupted by a signal, this value stays; it does not read
    // as a normal exit, so the report counts as failed.
    int status = 1;
    if (rep > 0) waitpid(rep, &status, 0);
    if (rep < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "factoryline: the report failed (%s/linereport.log)\n", out.c_str());
        return 1;
    }
    printf("factoryline: report in %s/report/index.html\n", out.c_str());
    // Handsets that were judged FAIL do not make the run itself a failure; only ERROR verdicts do.
    return errors ? 1 : 0;
}
