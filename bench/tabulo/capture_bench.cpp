/* capture_bench.cpp -- tabulo_capture: how fast tabulo turns logger records
 * into its main stream file, against a reader that only takes the records.
 *
 * One run: a simulated handset (handsim serve on a temporary root), tabulo
 * capturing all five streams (only main busy at first), and a reference
 * reader on the same device that reads one record per read and discards it. A writer then puts N
 * records of 200 bytes into /dev/log/main as fast as it can. Both readers get
 * the same records; the reference gives the device's own rate. Figures:
 * records/s and MB/s of tabulo (until the last record is in the file) as a
 * ratio of the reference's, tabulo's CPU time per MB written, and for context
 * `cat` copying the same bytes from a pipe into a file.
 *
 * CPU per record: tabulo's against the reference reader's thread. Then all
 * five streams busy at once, N/5 records each, against a reference reader
 * per device (tabulo_capture_cpu_per_record_5).
 *
 *   tabulo_capture [N]        (default 100000 records)
 *
 * Exits 1 when a record is lost or a line is not formatted.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tabulo/benchproc.h"
#include "platform/hw.h"

namespace {

using benchproc::Clock;
constexpr size_t kPayload = 200;     /* bytes per record payload */
constexpr const char* kScale = "500";  /* handset time: the 5 s flush every 10 ms */

using benchproc::seconds_since;
using benchproc::spawn_env;

/* CPU seconds of the calling thread so far. */
double thread_cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* User + system CPU seconds of a process so far. */
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* The current file of stream base in subdir ("android", "main"). */
std::string find_file(const std::string& root, const std::string& subdir, const std::string& base) {
    std::string logroot = root + "/sdcard/tabulo";
    std::error_code ec;
    for (auto& dated : std::filesystem::directory_iterator(logroot, ec)) {
        std::string dir = dated.path().string() + "/" + subdir;
        for (auto& f : std::filesystem::directory_iterator(dir, ec))
            if (f.path().filename().string().rfind("0-" + base + "-", 0) == 0) return f.path().string();
    }
    return "";
}

std::string find_main_file(const std::string& root) { return find_file(root, "android", "main"); }

bool tail_has(const std::string& file, const std::string& text);

/* All five streams at once: per records of each of main, system, radio
 * (text, tag FIVE), events (tag 42, one int) and the kernel stream, each
 * from its own writer, with a reference reader on each device. Returns
 * false when a record did not reach its file. */
bool five_streams(pid_t tabulo, int per, double* cpu_per_record, double* ref_per_record) {
    struct Stream {
        const char* dev;
        const char* subdir;
        const char* base;
        std::string last;  /* text the last record leaves in a line and a read */
    };
    char seq_last[32];
    snprintf(seq_last, sizeof seq_last, "seq %08d ", per - 1);
    std::vector<Stream> streams = {
        {"/dev/log/main", "android", "main", seq_last},
        {"/dev/log/system", "android", "system", seq_last},
        {"/dev/log/radio", "android", "radio", seq_last},
        {"/dev/log/events", "android", "events", ": " + std::to_string(per - 1) + "\n"},
        {"/proc/kmsg", "kernel", "kernel", seq_last},
    };
    std::vector<std::string> files;
    for (auto& st : streams) {
        files.push_back(find_file(hw::root(), st.subdir, st.base));
        if (files.back().empty()) {
            fprintf(stderr, "tabulo_capture: no %s file\n", st.base);
            return false;
        }
    }
    std::atomic<bool> go{false};
    std::atomic<long long> ref_ns{0};
    std::atomic<int> ref_records{0};
    std::vector<std::thread> refs;
    for (auto& st : streams) {
        int fd = hw::open(st.dev, O_RDONLY);
        if (fd < 0) return false;
        const bool events = strcmp(st.base, "events") == 0;
        const int32_t last_value = per - 1;
        const std::string last = st.last;
        refs.emplace_back([&, fd, events, last_value, last] {
            std::vector<char> buf(5120);
            while (!go) std::this_thread::yield();
            const double c0 = thread_cpu_seconds();
            int seen = 0;
            for (;;) {
                ssize_t r = read(fd, buf.data(), buf.size());
                if (r <= 0) break;
                seen++;
                if (events) {
                    int32_t v;
                    if (r == 29) {
                        memcpy(&v, buf.data() + 25, 4);
                        if (v == last_value) break;
                    }
                } else if (memmem(buf.data(), static_cast<size_t>(r), last.data(), last.size())) {
                    break;
                }
            }
            ref_ns += static_cast<long long>((thread_cpu_seconds() - c0) * 1e9);
            ref_records += seen;
            hw::close(fd);
        });
    }
    const std::string text(kPayload - 1 - 5 - 1 - 13, 'x');
    const double cpu0 = cpu_seconds(tabulo);
    go = true;
    std::vector<std::thread> writers;
    for (auto& st : streams) {
        const char* dev = st.dev;
        writers.emplace_back([&, dev] {
            int fd = hw::open(dev, O_WRONLY);
            if (fd < 0) return;
            const bool events = strcmp(dev, "/dev/log/events") == 0;
            const bool kernel = strcmp(dev, "/proc/kmsg") == 0;
            for (int i = 0; i < per; i++) {
                char rec[256];
                size_t len;
                if (events) {
                    uint32_t tag = 42;
                    int32_t v = i;
                    memcpy(rec, &tag, 4);
                    rec[4] = 0;  /* an int value */
                    memcpy(rec + 5, &v, 4);
                    len = 9;
                } else if (kernel) {
                    len = static_cast<size_t>(snprintf(rec, sizeof rec, "<6>seq %08d %s\n", i, text.c_str()));
                } else {
                    rec[0] = 3;
                    memcpy(rec + 1, "FIVE", 5);
                    int t = snprintf(rec + 6, sizeof rec - 6, "seq %08d %s", i, text.c_str());
                    len = 6 + static_cast<size_t>(t) + 1;
                }
                if (write(fd, rec, len) != static_cast<ssize_t>(len)) break;
            }
            hw::close(fd);
        });
    }
    for (auto& w : writers) w.join();
    Clock::time_point t0 = Clock::now();
    bool all = false;
    while (!all && seconds_since(t0) < 120) {
        all = true;
        for (size_t i = 0; i < streams.size(); i++)
            if (!tail_has(files[i], streams[i].last)) all = false;
        if (!all) usleep(2000);
    }
    const double cpu = cpu_seconds(tabulo) - cpu0;
    for (auto& r : refs) r.join();
    if (!all) {
        fprintf(stderr, "tabulo_capture: five streams: a last record did not reach its file\n");
        return false;
    }
    *cpu_per_record = cpu * 1e6 / (5.0 * per);
    *ref_per_record = ref_records ? static_cast<double>(ref_ns.load()) / 1e3 / ref_records : 0.0;
    fprintf(stderr, "tabulo_capture: five streams: %d records each, tabulo %.3f s CPU, references %d reads\n",
            per, cpu, ref_records.load());
    return true;
}

/* True when the last bytes of the file hold text. */
bool tail_has(const std::string& file, const std::string& text) {
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    long from = size > 8192 ? size - 8192 : 0;
    fseek(f, from, SEEK_SET);
    std::string buf(static_cast<size_t>(size - from), '\0');
    size_t n = fread(buf.data(), 1, buf.size(), f);
    fclose(f);
    buf.resize(n);
    return buf.find(text) != std::string::npos;
}

std::string record_text(int seq) {
    char head[32];
    snprintf(head, sizeof head, "seq %08d ", seq);
    std::string t = head;
    /* priority byte + "BENCH" NUL + text NUL = kPayload bytes */
    t.resize(kPayload - 1 - 6 - 1, 'x');
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 100000;
    const std::string root = benchproc::enter_bench_root("tabulo-bench", kScale);
    if (root.empty()) return 1;
    const std::string bin = HW_BIN_DIR;

    /* The handset, with room for one large file and a capture of main only. */
    std::filesystem::create_directories(root + "/.handsim");
    std::ofstream(root + "/bench.scenario") << "statfs./sdcard.free_kb = 4194304\n";
    pid_t sim = spawn_env({bin + "/handsim", "serve", "--root", root, "--scenario",
                           root + "/bench.scenario"},
                          {}, root + "/handsim.out");
    for (int i = 0; i < 3000 && access((root + "/.handsim/ready").c_str(), F_OK) != 0; i++)
        usleep(10000);
    if (access((root + "/.handsim/ready").c_str(), F_OK) != 0) {
        fprintf(stderr, "tabulo_capture: handsim did not start (%s/handsim.out)\n", root.c_str());
        kill(sim, SIGTERM);
        return 1;
    }
    std::filesystem::create_directories(root + "/data/local/tmp/tabulo");
    std::ofstream(root + "/data/local/tmp/tabulo/tabulo.conf")
        << "enable\nvar\tlogpath\tinternal\nstream\tkernel\ton\t0\t3\nstream\tmain\ton\t0\t3\n"
           "stream\tsystem\ton\t0\t3\nstream\tradio\ton\t0\t3\nstream\tevents\ton\t0\t3\n\n\n\n\n\n\n\n\n";
    pid_t tabulo = spawn_env({bin + "/tabulo"}, {"EXTERNAL_STORAGE=/storage/sdcard0"}, root + "/tabulo.out");

    std::string file;
    for (int i = 0; i < 3000 && (file = find_main_file(root)).empty(); i++) usleep(10000);
    if (file.empty()) {
        fprintf(stderr, "tabulo_capture: tabulo did not start (%s/tabulo.out)\n", root.c_str());
        kill(tabulo, SIGTERM);
        kill(sim, SIGTERM);
        return 1;
    }
    usleep(200000);  /* let tabulo finish its set-up before the clock starts */

    /* Reference: one read per record, discarded. */
    int ref_fd = hw::open("/dev/log/main", O_RDONLY);
    std::atomic<int> ref_seen{0};
    std::atomic<double> ref_secs{0};
    std::atomic<double> ref_cpu{0};
    const std::string last = record_text(n - 1).substr(0, 12);
    Clock::time_point t0;
    std::atomic<bool> go{false};
    std::thread ref([&] {
        std::vector<char> buf(5120);
        while (!go) std::this_thread::yield();
        const double c0 = thread_cpu_seconds();
        for (;;) {
            ssize_t r = read(ref_fd, buf.data(), buf.size());
            if (r <= 0) break;
            if (r > 26 && memcmp(buf.data() + 21, "BENCH", 6) == 0) {
                ref_seen++;
                if (memcmp(buf.data() + 27, last.data(), last.size()) == 0) break;
            }
        }
        ref_secs = seconds_since(t0);
        ref_cpu = thread_cpu_seconds() - c0;
    });

    int wfd = hw::open("/dev/log/main", O_WRONLY);
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) texts.push_back(record_text(i));
    double cpu0 = cpu_seconds(tabulo);
    t0 = Clock::now();
    go = true;
    for (int i = 0; i < n; i++) {
        std::string rec(1, '\3');
        rec += "BENCH";
        rec += '\0';
        rec += texts[static_cast<size_t>(i)];
        rec += '\0';
        if (write(wfd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
            perror("write /dev/log/main");
            break;
        }
    }
    const double write_secs = seconds_since(t0);
    while (!tail_has(file, last) && seconds_since(t0) < 600) usleep(2000);
    const double tab_secs = seconds_since(t0);
    const double cpu = cpu_seconds(tabulo) - cpu0;
    ref.join();

    double five_cpu = 0, five_ref = 0;
    const bool five_ok = five_streams(tabulo, n / 5, &five_cpu, &five_ref);

    kill(tabulo, SIGTERM);
    waitpid(tabulo, nullptr, 0);

    /* Every record must be in the file, each as one threadtime line. */
    std::ifstream in(file);
    std::string line;
    int lines = 0, bad = 0;
    long long bench_bytes = 0;
    static const std::regex shape(
        "[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} +[0-9]+ +[0-9]+ D BENCH   : seq [0-9]{8} x+");
    std::string bench_text;
    while (std::getline(in, line)) {
        if (line.find("BENCH") == std::string::npos) continue;
        lines++;
        bench_bytes += static_cast<long long>(line.size()) + 1;
        if (!std::regex_match(line, shape)) bad++;
        bench_text += line;
        bench_text += '\n';
    }

    /* Context: cat copying the same bytes from a pipe into a file. */
    std::string cat_out = root + "/cat.out";
    int p[2];
    if (pipe(p) != 0) return 1;
    pid_t cat = fork();
    if (cat == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        int fd = open(cat_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execlp("cat", "cat", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[0]);
    Clock::time_point c0 = Clock::now();
    size_t off = 0;
    while (off < bench_text.size()) {
        ssize_t w = write(p[1], bench_text.data() + off, bench_text.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    close(p[1]);
    int status;
    struct rusage ru;
    wait4(cat, &status, 0, &ru);
    const double cat_secs = seconds_since(c0);
    const double cat_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;

    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    const double mb = static_cast<double>(bench_bytes) / 1e6;
    const double in_mb = static_cast<double>(n) * (kPayload + 20) / 1e6;
    const double ref_rate = ref_seen / ref_secs;
    const double tab_rate = lines / tab_secs;
    fprintf(stderr,
            "tabulo_capture: %d records written in %.3f s; reference read %d in %.3f s; "
            "tabulo wrote %d lines (%.1f MB, %d malformed) in %.3f s, %.3f s CPU; cat %.3f s\n",
            n, write_secs, ref_seen.load(), ref_secs.load(), lines, mb, bad, tab_secs, cpu,
            cat_secs);
    printf("tabulo_capture_records: %.0f records/s (%.0f records/s reference, ratio %.2f)\n",
           tab_rate, ref_rate, tab_rate / ref_rate);
    printf("tabulo_capture_mb: %.2f MB/s (%.2f MB/s reference, ratio %.2f)\n", mb / tab_secs,
           in_mb * ref_seen / n / ref_secs, (mb / tab_secs) / (in_mb * ref_seen / n / ref_secs));
    printf("tabulo_capture_cpu: %.2f ms/MB (%.2f ms/MB reference, ratio %.2f)\n",
           cpu * 1000 / mb, cat_cpu * 1000 / mb, cat_cpu > 0 ? cpu / cat_cpu : 0.0);
    const double per_rec = lines ? cpu * 1e6 / lines : 0.0;
    const double ref_per_rec = ref_seen ? ref_cpu * 1e6 / ref_seen : 0.0;
    printf("tabulo_capture_cpu_per_record: %.2f us (%.2f us reference, ratio %.2f)\n", per_rec,
           ref_per_rec, ref_per_rec > 0 ? per_rec / ref_per_rec : 0.0);
    if (five_ok)
        printf("tabulo_capture_cpu_per_record_5: %.2f us (%.2f us reference, ratio %.2f)\n", five_cpu,
               five_ref, five_ref > 0 ? five_cpu / five_ref : 0.0);
    printf("tabulo_capture_vs_cat: %.2f MB/s (%.2f MB/s reference, ratio %.4f)\n", mb / tab_secs,
           mb / cat_secs, cat_secs / tab_secs);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (lines != n || bad != 0 || !five_ok) {
        fprintf(stderr, "tabulo_capture: %d of %d records captured, %d malformed\n", lines, n,
                bad);
        return 1;
    }
    return 0;
}
