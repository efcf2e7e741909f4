/* modem_bench.cpp -- tabulo_modem_mb: how fast tabulo moves cp log data
 * from a modem log channel into its cp file, against `cat` of the same
 * channel into a file.
 *
 * One run: a simulated handset (handsim serve on a temporary root), tabulo
 * capturing only cp1 (the TD modem's log channel /dev/slog_td), and a
 * reference reader on the same channel that does what `cat` does (32 KiB
 * reads, each written to a file). `handsim cplog-push` then streams N bytes
 * to each reader as fast as that reader takes them. Figure: MB/s of tabulo
 * (until all N bytes are in its file) against the reference's.
 *
 *   tabulo_modem [MIB]        (default 64)
 *
 * Exits 1 when either file differs from the bytes the channel sent.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tabulo/benchproc.h"
#include "platform/hw.h"
#include "sim/models/cplog_pattern.h"

namespace {

using benchproc::Clock;
constexpr const char* kScale = "500";   /* the 5 s flush every 10 ms of real time */
constexpr size_t kTimeSync = 16;        /* record at the head of a cp file */

using benchproc::seconds_since;
using benchproc::spawn_env;

std::string find_cp1_file(const std::string& root) {
    std::error_code ec;
    for (auto& dated : std::filesystem::directory_iterator(root + "/sdcard/tabulo", ec))
        for (auto& f : std::filesystem::directory_iterator(dated.path().string() + "/cp1", ec))
            if (f.path().filename().string().rfind("0-cp1-", 0) == 0) return f.path().string();
    return "";
}

long long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 64;
    const size_t n = mib << 20;
    const std::string root = benchproc::enter_bench_root("tabulo-modem-bench", kScale);
    if (root.empty()) return 1;
    const std::string bin = HW_BIN_DIR;
    auto fail = [&](const char* what, pid_t a, pid_t b) {
        fprintf(stderr, "tabulo_modem: %s (see %s)\n", what, root.c_str());
        if (a > 0) kill(a, SIGTERM);
        if (b > 0) kill(b, SIGTERM);
        return 1;
    };

    /* Room for the whole file without rotation; no log but the pushed one. */
    std::ofstream(root + "/bench.scenario")
        << "statfs./sdcard.free_kb = 8388608\ncplog.w.rate_kb = 0\ncplog.td.rate_kb = 0\n"
           "cplog.wcn.rate_kb = 0\ncplog.lte.rate_kb = 0\n";
    pid_t sim = spawn_env({bin + "/handsim", "serve", "--root", root, "--scenario",
                           root + "/bench.scenario"},
                          {}, root + "/handsim.out");
    for (int i = 0; i < 3000 && access((root + "/.handsim/ready").c_str(), F_OK) != 0; i++)
        usleep(10000);
    if (access((root + "/.handsim/ready").c_str(), F_OK) != 0) return fail("handsim did not start", sim, -1);
    std::filesystem::create_directories(root + "/data/local/tmp/tabulo");
    std::ofstream(root + "/data/local/tmp/tabulo/tabulo.conf")
        << "enable\nvar\tlogpath\tinternal\nstream\tcp1\ton\t0\t3\n\n\n\n\n\n\n\n\n";
    pid_t tabulo = spawn_env({bin + "/tabulo"}, {"EXTERNAL_STORAGE=/storage/sdcard0"}, root + "/tabulo.out");

    std::string file;
    for (int i = 0; i < 3000; i++) {
        file = find_cp1_file(root);
        if (!file.empty() && slurp(root + "/.handsim/cplog.log").find("open /dev/slog_td") != std::string::npos)
            break;
        usleep(10000);
    }
    if (file.empty()) return fail("tabulo did not open cp1", tabulo, sim);
    usleep(200000);   /* the rest of tabulo's set-up before the clock starts */
    const long long head = file_size(file);

    /* The reference: cat of the channel into a file. */
    const std::string ref_path = root + "/cat.out";
    int ref_fd = hw::open("/dev/slog_td", O_RDWR);
    int out_fd = open(ref_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ref_fd < 0 || out_fd < 0) return fail("reference cannot open the channel", tabulo, sim);
    std::atomic<double> ref_secs{0};
    Clock::time_point t0;
    std::atomic<bool> go{false};
    std::thread ref([&] {
        std::vector<char> buf(32768);
        while (!go) std::this_thread::yield();
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(ref_fd, buf.data(), buf.size());
            if (r <= 0) break;
            if (write(out_fd, buf.data(), static_cast<size_t>(r)) != r) break;
            got += static_cast<size_t>(r);
        }
        ref_secs = seconds_since(t0);
    });

    t0 = Clock::now();
    go = true;
    pid_t push = spawn_env({bin + "/handsim", "cplog-push", "--root", root, "td", std::to_string(n)},
                           {}, root + "/push.out");
    const long long want = head + static_cast<long long>(n);
    while (file_size(file) < want && seconds_since(t0) < 600) usleep(500);
    const double tab_secs = seconds_since(t0);
    ref.join();
    int status = 0;
    waitpid(push, &status, 0);
    close(ref_fd);
    close(out_fd);

    kill(tabulo, SIGTERM);
    waitpid(tabulo, nullptr, 0);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    /* No byte lost: both files hold exactly the stream the channel sent. */
    std::string expected;
    sim::cplog_pattern("td", 0, n, &expected);
    std::string captured = slurp(file);
    bool tab_ok = captured.size() == kTimeSync + n && captured.compare(kTimeSync, n, expected) == 0;
    bool ref_ok = slurp(ref_path) == expected;

    const double mb = static_cast<double>(n) / 1e6;
    fprintf(stderr, "tabulo_modem: %zu MiB; tabulo %.3f s (%s), cat %.3f s (%s)\n", mib, tab_secs,
            tab_ok ? "all bytes" : "DIFFERS", ref_secs.load(), ref_ok ? "all bytes" : "DIFFERS");
    printf("tabulo_modem_mb: %.2f MB/s (%.2f MB/s reference, ratio %.2f)\n", mb / tab_secs,
           mb / ref_secs, ref_secs / tab_secs);
    std::error_code ec;
    if (tab_ok && ref_ok) std::filesystem::remove_all(root, ec);
    if (!tab_ok || !ref_ok) {
        fprintf(stderr, "tabulo_modem: captured %zu bytes, want %zu after the %zu-byte record\n",
                captured.size(), n, kTimeSync);
        return 1;
    }
    return 0;
}
