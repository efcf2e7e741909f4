/* magd_cpu.cpp -- the daemon's CPU use at 100 Hz as a percentage of one
 * core, against the simulator that serves it. handsim serves a handset whose
 * framework asks for the orientation at 100 Hz (a figure-eight with noise, so
 * the estimators work); magd runs on it; both processes' CPU time is read
 * from /proc over the same window of steady measuring. The reference is the
 * simulator's own CPU use for serving that rate.
 *
 * Prints: magd_cpu_100hz: P % (Q % reference, ratio R)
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

/* utime + stime of a process, in seconds. */
double cpu_seconds(pid_t pid)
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

}  // namespace

int main()
{
    char tmpl[] = "/tmp/magdcpu.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string base = tmpl, root = base + "/root";
    std::filesystem::create_directories(root);
    std::string scenario = base + "/scenario";
    {
        std::ofstream sc(scenario);
        sc << "mag.enable = 1\nmag.delay3 = 10\nmag.motion = figure8:8,60\nmag.noise = 1\n"
              "mag.hard_iron = 12,-30,5\n";
    }
    int status = 1;
    pid_t sim = spawn({kBin + "/handsim", "serve", "--root", root, "--scenario", scenario}, root,
                      base + "/handsim.log");
    pid_t magd = -1;
    for (int i = 0; i < 300 && !std::filesystem::exists(root + "/.handsim/ready"); i++)
        usleep(100000);
    if (!std::filesystem::exists(root + "/.handsim/ready")) {
        fprintf(stderr, "magd_cpu_100hz: handsim did not start\n");
    } else {
        magd = spawn({kBin + "/magd"}, root, base + "/magd.log");
        /* Steady state first: 200 records (2 s at 100 Hz). */
        if (run({kBin + "/handsim", "mag", "--root", root, "wait", "200", "30"}) != 0) {
            fprintf(stderr, "magd_cpu_100hz: magd sent no records\n");
        } else {
            run({kBin + "/handsim", "mag", "--root", root, "reset"});
            double t0 = now_s(), m0 = cpu_seconds(magd), s0 = cpu_seconds(sim);
            usleep((useconds_t)(kWindowS * 1e6));
            double t1 = now_s(), m1 = cpu_seconds(magd), s1 = cpu_seconds(sim);
            std::string state;
            run({kBin + "/handsim", "mag", "--root", root}, &state);
            double rate = 0;
            size_t at = state.find("ypr_rate_hz ");
            if (at != std::string::npos)
                rate = atof(state.c_str() + at + 12);
            double magd_pct = (m1 - m0) / (t1 - t0) * 100.0;
            double sim_pct = (s1 - s0) / (t1 - t0) * 100.0;
            fprintf(stderr, "magd_cpu_100hz: records at %.1f Hz over %.1f s\n", rate, t1 - t0);
            if (rate < 90 || sim_pct <= 0) {
                fprintf(stderr, "magd_cpu_100hz: rate or reference out of range\n");
            } else {
                printf("magd_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", magd_pct,
                       sim_pct, magd_pct / sim_pct);
                status = 0;
            }
        }
    }
    stop(magd);
    stop(sim);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return status;
}
