/* magd_cpu.cpp -- the daemon's CPU use at 100 Hz as a percentage of one
 * core, against the simulator that serves it. handsim serves a handset whose
 * framework asks for the orientation at 100 Hz (a figure-eight with noise, so
 * the estimators work); magd runs on it; both processes' CPU time is read
 * from /proc over the same window of steady measuring.
 *
 * The reference is the served floor: what the daemon's cycle costs at the
 * least against any simulator in another process. Per 10 ms cycle the loop
 * makes four ioctls (the magnetometer's data and its next start, the
 * accelerometer, the orientation record) and hands eight debug records to the
 * logger, in one wake-up or two: its timers fall due together in some runs
 * and 3 ms apart in others (handsim counts the runs of requests, each one
 * wake-up of the loop). The floor does
 * the same from a thread of this process, waking as often per cycle, against
 * a child process that answers each request at once and takes each record,
 * both sleeping in a blocking call whenever nothing is pending: the sleeps,
 * four blocking round trips and eight one-way messages per cycle, and no work.
 * On a machine where a wake-up costs tens of microseconds (a virtual one) that
 * floor is most of the figure; the ratio shows what the daemon, the seam and
 * the simulator add to it. It runs after the daemon's window; the timer floor
 * alone (the one sleep per cycle) is measured during the window and goes to
 * standard error with the simulator's own CPU use. Then the same with magd -p
 * (the precise calibration), against the default mode measured just before.
 *
 * Prints: magd_cpu_100hz: P % (F % reference, ratio R)
 *         magd_wakeups_per_cycle: W switches (S switches reference, ratio R)
 *         magd_precise_cpu_100hz: P % (D % reference, ratio R)
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "timer_floor.h"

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

/* The number after "NAME " at the start of a line of handsim's mag report,
 * or 0. */
double report_value(const std::string& report, const std::string& name)
{
    const std::string lines = "\n" + report, key = "\n" + name + " ";
    size_t at = lines.find(key);
    return at == std::string::npos ? 0 : atof(lines.c_str() + at + key.size());
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* The served floor (see the top of the file): the calling thread's CPU use
 * in % of a core and its context switches per cycle, over the window. The
 * sizes are those of the daemon's packets (a request's header and data, the
 * records' tag and text). wakes is the daemon's wake-ups per cycle, 1 to 2:
 * its timers fall due together or 3 ms apart, the magnetometer's read and
 * start in one wake-up and the orientation record in the other, and which
 * way a run goes depends on how its timers started. The floor's cycles wake
 * once or twice in the same proportion. False when the child could not be
 * made. */
bool served_floor(double wakes, double* pct, double* switches_per_cycle)
{
    int req[2], rec[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, req) != 0)
        return false;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, rec) != 0) {
        close(req[0]);
        close(req[1]);
        return false;
    }
    pid_t child = fork();
    if (child == 0) {
        close(req[0]);
        close(rec[0]);
        char buf[512];
        struct pollfd fds[2] = {{req[1], POLLIN, 0}, {rec[1], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents & POLLIN)
                (void)recv(rec[1], buf, sizeof buf, MSG_DONTWAIT);
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = recv(req[1], buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (fds[0].revents & POLLHUP))
                    _exit(0);
                if (n > 0)
                    (void)send(req[1], buf, (size_t)n, 0);
            }
        }
    }
    close(req[1]);
    close(rec[1]);
    if (child < 0) {
        close(req[0]);
        close(rec[0]);
        return false;
    }
    static const size_t kRequests[] = {33, 25, 30, 116};
    static const size_t kRecords[] = {176, 55, 54, 55, 54, 46, 55, 54};
    char buf[512] = {};
    auto round_trip = [&](size_t n) {
        if (send(req[0], buf, n, 0) == (ssize_t)n)
            (void)recv(req[0], buf, sizeof buf, 0);
    };
    const double split_share = wakes < 1 ? 0 : wakes > 2 ? 1 : wakes - 1;
    double split_due = 0;
    auto cycle = [&] {
        const struct timespec whole = {0, kCycleNs}, first = {0, kCycleNs * 7 / 10},
                              second = {0, kCycleNs * 3 / 10};
        split_due += split_share;
        const bool split = split_due >= 1;
        if (split)
            split_due -= 1;
        nanosleep(split ? &first : &whole, nullptr);
        round_trip(kRequests[0]);
        for (size_t i = 0; i < 3; i++)
            (void)send(rec[0], buf, kRecords[i], 0);
        round_trip(kRequests[1]);
        if (split)
            nanosleep(&second, nullptr);
        round_trip(kRequests[2]);
        for (size_t i = 3; i < 6; i++)
            (void)send(rec[0], buf, kRecords[i], 0);
        round_trip(kRequests[3]);
        for (size_t i = 6; i < 8; i++)
            (void)send(rec[0], buf, kRecords[i], 0);
    };
    for (int i = 0; i < 20; i++)
        cycle();   /* both sides settled */
    struct rusage r0, r1;
    getrusage(RUSAGE_THREAD, &r0);
    double t0 = now_s(), c0 = thread_cpu_seconds();
    long cycles = 0;
    while (now_s() - t0 < kWindowS) {
        cycle();
        cycles++;
    }
    double t1 = now_s(), c1 = thread_cpu_seconds();
    getrusage(RUSAGE_THREAD, &r1);
    close(req[0]);
    close(rec[0]);
    waitpid(child, nullptr, 0);
    *pct = (c1 - c0) / (t1 - t0) * 100.0;
    long sw = (r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw);
    *switches_per_cycle = cycles > 0 ? (double)sw / (double)cycles : 0;
    return true;
}

/* One measurement: handsim serving a 100 Hz figure-eight, magd with args on
 * it; the CPU shares of both over the window. False when it did not run. */
bool measure(const std::vector<std::string>& magd_args, const char* name, double* magd_pct, double* sim_pct,
             double* wakeups = nullptr, double* floor_pct = nullptr, double* loop_wakes = nullptr)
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
            TimerFloor floor(kWindowS);
            usleep((useconds_t)(kWindowS * 1e6));
            double t1 = now_s(), m1 = cpu_seconds(magd), s1 = cpu_seconds(sim);
            long long w1 = switches(magd);
            std::string state;
            run({kBin + "/handsim", "mag", "--root", root}, &state);
            double rate = report_value(state, "ypr_rate_hz");
            /* Each run of requests is one wake-up of the loop. */
            double records = report_value(state, "ypr");
            if (loop_wakes)
                *loop_wakes = records > 0 ? report_value(state, "request_runs") / records : 0;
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
    double timer_pct = 0, floor_pct = 0, floor_switches = 0, loop_wakes = 0;
    if (!measure({}, "magd_cpu_100hz", &def_pct, &def_sim, &wake, &timer_pct, &loop_wakes))
        return 1;
    if (!served_floor(loop_wakes, &floor_pct, &floor_switches) || floor_pct <= 0 || floor_switches <= 0) {
        fprintf(stderr, "magd_cpu_100hz: the served floor did not run\n");
        return 1;
    }
    fprintf(stderr, "magd_cpu_100hz: handsim used %.2f %% of a core serving it\n", def_sim);
    fprintf(stderr, "magd_cpu_100hz: the loop woke %.2f times per cycle; the timer alone (one sleep per cycle) "
                    "%.2f %%; the served floor %.2f %%, %.2f context switches per cycle\n",
            loop_wakes, timer_pct, floor_pct, floor_switches);
    printf("magd_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", def_pct, floor_pct, def_pct / floor_pct);
    printf("magd_wakeups_per_cycle: %.2f switches (%.2f switches reference, ratio %.2f)\n", wake, floor_switches,
           wake / floor_switches);
    if (!measure({"-p"}, "magd_precise_cpu_100hz", &pre_pct, &pre_sim))
        return 1;
    printf("magd_precise_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", pre_pct, def_pct,
           pre_pct / def_pct);
    return 0;
}
