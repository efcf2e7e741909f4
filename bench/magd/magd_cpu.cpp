/* magd_cpu.cpp -- the daemon's CPU use at 100 Hz as a percentage of one
 * core, against the simulator that serves it. handsim serves a handset whose
 * framework asks for the orientation at 100 Hz (a figure-eight with noise, so
 * the estimators work); magd runs on it; both processes' CPU time is read
 * from /proc over the same window of steady measuring. The reference is the
 * floor of the daemon's timers: a thread that only sleeps as the measurement
 * loop does at 100 Hz, twice per 10 ms cycle (to the orientation record, then
 * to the measurement's read and the next start), measured in this process
 * over the same window. What a wake-up costs depends much on the
 * machine (a virtual one pays tens of microseconds), so the ratio shows what
 * the daemon adds to the sleeps it cannot avoid. The simulator's own CPU use
 * goes to standard error. Then the same with magd -p (the precise
 * calibration), against the default mode measured just before.
 *
 * Prints: magd_cpu_100hz: P % (F % reference, ratio R)
 *         magd_wakeups_per_cycle: W switches (1.00 switches reference, ratio W)
 *         magd_precise_cpu_100hz: P % (D % reference, ratio R)
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBin = HW_BIN_DIR;
constexpr double kWindowS = 5.0;

pid_t spawn(const std::vector<std::string>& args, const std::string& root, const std::string& log)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("HANDSET_ROOT", root.c_str(), 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int run(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::string cmd;
    for (auto& a : args)
        cmd += "'" + a + "' ";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        if (out)
            *out += buf;
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double tick_seconds(pid_t pid);

/* CPU time of a process, in seconds: the run time the scheduler counts for
 * each of its threads (/proc/PID/task/TID/schedstat, in ns), which is exact;
 * where that is missing, utime + stime, which the kernel samples at its tick
 * (a 5 s window then resolves 0.2 % of a core at best). */
double cpu_seconds(pid_t pid)
{
    std::error_code ec;
    double run_ns = 0;
    bool have = false;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "schedstat");
        unsigned long long ns = 0;
        if (f >> ns) {
            run_ns += (double)ns;
            have = true;
        }
    }
    if (have)
        return run_ns / 1e9;
    return tick_seconds(pid);
}

/* utime + stime of a process, in seconds. */
double tick_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

/* Context switches (voluntary and not) of all threads of a process: each
 * voluntary one is a sleep the thread later woke from. */
long long switches(pid_t pid)
{
    long long total = 0;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += atoll(line.c_str() + line.find(':') + 1);
    }
    return total;
}

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* Run time the scheduler counted for the calling thread, in seconds (the
 * same count as its schedstat). */
double thread_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The timer floor at 100 Hz, in % of a core: a thread that sleeps 8.6 ms
 * and 1.4 ms in turn (the two wake-ups of one 10 ms cycle of the loop) for
 * the window, and does nothing else. It runs beside the daemon's window, so
 * both see the same load. */
class TimerFloor {
public:
    TimerFloor()
        : thread_([this] {
              const struct timespec to_record = {0, 8600000}, to_read = {0, 1400000};
              double t0 = now_s(), c0 = thread_cpu_seconds();
              while (now_s() - t0 < kWindowS) {
                  nanosleep(&to_record, nullptr);
                  nanosleep(&to_read, nullptr);
              }
              double t1 = now_s(), c1 = thread_cpu_seconds();
              pct_ = (c1 - c0) / (t1 - t0) * 100.0;
          })
    {
    }
    /* Waits for the window's end. */
    double pct()
    {
        if (thread_.joinable())
            thread_.join();
        return pct_;
    }
    ~TimerFloor() { pct(); }

private:
    double pct_ = 0;
    std::thread thread_;
};

/* One measurement: handsim serving a 100 Hz figure-eight, magd with args on
 * it; the CPU shares of both over the window. False when it did not run. */
bool measure(const std::vector<std::string>& magd_args, const char* name, double* magd_pct, double* sim_pct,
             double* wakeups = nullptr, double* floor_pct = nullptr)
{
    char tmpl[] = "/tmp/magdcpu.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return false;
    }
    std::string base = tmpl, root = base + "/root";
    std::filesystem::create_directories(root);
    std::string scenario = base + "/scenario";
    {
        std::ofstream sc(scenario);
        sc << "mag.enable = 1\nmag.delay3 = 10\nmag.motion = figure8:8,60\nmag.noise = 1\n"
              "mag.hard_iron = 12,-30,5\n";
    }
    bool ok = false;
    pid_t sim = spawn({kBin + "/handsim", "serve", "--root", root, "--scenario", scenario}, root,
                      base + "/handsim.log");
    pid_t magd = -1;
    for (int i = 0; i < 300 && !std::filesystem::exists(root + "/.handsim/ready"); i++)
        usleep(100000);
    if (!std::filesystem::exists(root + "/.handsim/ready")) {
        fprintf(stderr, "%s: handsim did not start\n", name);
    } else {
        std::vector<std::string> argv = {kBin + "/magd"};
        argv.insert(argv.end(), magd_args.begin(), magd_args.end());
        magd = spawn(argv, root, base + "/magd.log");
        /* Steady state first: 200 records (2 s at 100 Hz). */
        if (run({kBin + "/handsim", "mag", "--root", root, "wait", "200", "30"}) != 0) {
            fprintf(stderr, "%s: magd sent no records\n", name);
        } else {
            run({kBin + "/handsim", "mag", "--root", root, "reset"});
            long long w0 = switches(magd);
            double t0 = now_s(), m0 = cpu_seconds(magd), s0 = cpu_seconds(sim);
            TimerFloor floor;
            usleep((useconds_t)(kWindowS * 1e6));
            double t1 = now_s(), m1 = cpu_seconds(magd), s1 = cpu_seconds(sim);
            long long w1 = switches(magd);
            std::string state;
            run({kBin + "/handsim", "mag", "--root", root}, &state);
            double rate = 0;
            size_t at = state.find("ypr_rate_hz ");
            if (at != std::string::npos)
                rate = atof(state.c_str() + at + 12);
            *magd_pct = (m1 - m0) / (t1 - t0) * 100.0;
            *sim_pct = (s1 - s0) / (t1 - t0) * 100.0;
            if (floor_pct)
                *floor_pct = floor.pct();
            double per_cycle = rate > 0 ? (double)(w1 - w0) / (rate * (t1 - t0)) : 0;
            if (wakeups)
                *wakeups = per_cycle;
            fprintf(stderr, "%s: records at %.1f Hz over %.1f s, %.2f context switches per cycle\n", name,
                    rate, t1 - t0, per_cycle);
            if (rate < 90 || *sim_pct <= 0)
                fprintf(stderr, "%s: rate or reference out of range\n", name);
            else
                ok = true;
        }
    }
    stop(magd);
    stop(sim);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return ok;
}

}  // namespace

/* magd_cpu_100hz: the default mode against the simulator serving it;
 * magd_precise_cpu_100hz: magd -p against the default mode, in one run. */
int main()
{
    double def_pct = 0, def_sim = 0, pre_pct = 0, pre_sim = 0, wake = 0;
    double floor_pct = 0;
    if (!measure({}, "magd_cpu_100hz", &def_pct, &def_sim, &wake, &floor_pct))
        return 1;
    fprintf(stderr, "magd_cpu_100hz: handsim used %.2f %% of a core serving it\n", def_sim);
    printf("magd_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", def_pct, floor_pct, def_pct / floor_pct);
    /* The reference is the floor of a timer loop: one wake-up per cycle. */
    printf("magd_wakeups_per_cycle: %.2f switches (1.00 switches reference, ratio %.2f)\n", wake, wake);
    if (!measure({"-p"}, "magd_precise_cpu_100hz", &pre_pct, &pre_sim))
        return 1;
    printf("magd_precise_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", pre_pct, def_pct,
           pre_pct / def_pct);
    return 0;
}
