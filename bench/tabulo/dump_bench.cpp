/* dump_bench.cpp -- tabulo_modem_dump_lost: how much of a busy processor's
 * log tabulo loses while another processor's memory dump drags on.
 *
 * One run, in real time: a simulated handset (handsim serve on a temporary
 * root) whose LTE modem (cp3) logs 4 MiB/s, and tabulo capturing cp1 and
 * cp3. Once cp3 flows, the TD modem (cp1) asserts; its diag channel sends
 * the memory image in 4 chunks 2 s apart, so the dump stalls for 6 s before
 * its 3 s of silence end it. cp3's log goes on, then stops; tabulo is ended
 * and its cp3 files are read back. The simulator numbers the 64-byte lines
 * of each reader's stream from 0, so every line missing from the files is
 * a lost one.
 *
 * Figure: bytes lost against the bytes the channel sent (the reference);
 * the ratio is the share lost, 0 when nothing is.
 *
 *   tabulo_modem_dump [SECONDS_BEFORE_ASSERT]     (default 2)
 *
 * Exits 1 when cp3's stream in the files goes backwards, or the dump never
 * ends.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tabulo/benchproc.h"
#include "sim/models/cplog_pattern.h"

namespace {

using benchproc::Clock;
using benchproc::seconds_since;
using benchproc::spawn_env;

constexpr size_t kTimeSync = 16;   /* record at the head of every cp3 file */

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* Runs a handsim verb to its end; its exit status. */
int handsim(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(HW_BIN_DIR) + "/handsim", args[0], "--root", root};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    pid_t pid = spawn_env(argv, {}, root + "/verb.out");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* cp3's files in the dated directory, oldest first (9-... down to 0-...). */
std::vector<std::string> cp3_files(const std::string& root) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto& dated : std::filesystem::directory_iterator(root + "/sdcard/tabulo", ec))
        for (auto& f : std::filesystem::directory_iterator(dated.path().string() + "/cp3", ec)) {
            std::string name = f.path().filename().string();
            if (name.size() > 5 && name[0] >= '0' && name[0] <= '9' && name.compare(1, 5, "-cp3-") == 0)
                files.push_back(f.path().string());
        }
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return std::filesystem::path(a).filename().string()[0] > std::filesystem::path(b).filename().string()[0];
    });
    return files;
}

long long total_size(const std::vector<std::string>& files) {
    long long n = 0;
    for (const auto& f : files) {
        struct stat st;
        if (::stat(f.c_str(), &st) == 0) n += st.st_size;
    }
    return n;
}

/* The line that begins at data[at] ("lte NNNNNNNNNNNN "): its number, or -1. */
long long header_at(const std::string& data, size_t at) {
    if (at + 17 > data.size() || data.compare(at, 4, "lte ") != 0 || data[at + 16] != ' ') return -1;
    for (size_t i = at + 4; i < at + 16; i++)
        if (data[i] < '0' || data[i] > '9') return -1;
    return strtoll(data.c_str() + at + 4, nullptr, 10);
}

/* The stream's bytes found in the files and the offset after the last of
 * them. The simulator drops whole records of a reader that does not keep
 * up, and records do not end at line ends, so a gap may begin and end
 * anywhere in a line: runs are found from the line heads and checked byte
 * for byte against the stream; a piece that cannot be placed counts as
 * lost. False when the stream goes backwards (it was opened again). */
bool count_stream(const std::vector<std::string>& files, long long* received, long long* end) {
    *received = 0;
    *end = 0;
    long long last_line = -1;
    std::string want;
    for (const auto& path : files) {
        std::string data = slurp(path);
        if (data.size() < kTimeSync) return false;
        data.erase(0, kTimeSync);
        size_t pos = 0;
        while (pos < data.size()) {
            size_t head = data.find("lte ", pos);
            while (head != std::string::npos && header_at(data, head) < 0) head = data.find("lte ", head + 1);
            if (head == std::string::npos) break;   /* a last piece that cannot be placed */
            const long long line = header_at(data, head);
            if (line <= last_line) return false;
            /* The piece before the head: the end of the line before it? */
            const size_t piece = head - pos;
            if (piece > 0 && piece < sim::kCpLineBytes && line > 0) {
                want.clear();
                sim::cplog_pattern("lte", static_cast<uint64_t>(line) * sim::kCpLineBytes - piece, piece, &want);
                if (data.compare(pos, piece, want) == 0) *received += static_cast<long long>(piece);
            }
            /* Whole lines from the head on, and the start of the one a gap cuts. */
            long long n = line;
            size_t at = head;
            while (at < data.size()) {
                const long long next = header_at(data, at);
                if (next >= 0 && next != n) break;   /* a gap at a line end: the next run */
                want.clear();
                sim::cplog_pattern("lte", static_cast<uint64_t>(n) * sim::kCpLineBytes, sim::kCpLineBytes, &want);
                size_t same = 0;
                while (same < want.size() && at + same < data.size() && data[at + same] == want[same]) same++;
                if (same == 0) break;
                *received += static_cast<long long>(same);
                *end = n * static_cast<long long>(sim::kCpLineBytes) + static_cast<long long>(same);
                last_line = n;
                at += same;
                if (same < want.size()) break;
                n++;
            }
            pos = at;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int lead_s = argc > 1 ? atoi(argv[1]) : 2;
    const std::string root = benchproc::enter_bench_root("tabulo-dump-bench", "1");
    if (root.empty()) return 1;
    const std::string bin = HW_BIN_DIR;
    pid_t sim = -1, tabulo = -1;
    auto fail = [&](const char* what) {
        fprintf(stderr, "tabulo_modem_dump: %s (see %s)\n", what, root.c_str());
        if (tabulo > 0) kill(tabulo, SIGTERM), waitpid(tabulo, nullptr, 0);
        if (sim > 0) kill(sim, SIGTERM), waitpid(sim, nullptr, 0);
        return 1;
    };

    /* Room for every file without rotation; cp3 busy, the others silent. */
    std::ofstream(root + "/bench.scenario")
        << "statfs./sdcard.free_kb = 8388608\ncplog.w.rate_kb = 0\ncplog.td.rate_kb = 0\n"
           "cplog.wcn.rate_kb = 0\ncplog.lte.rate_kb = 4096\n"
           "cplog.dump.chunks = 4\ncplog.dump.chunk_size = 32768\ncplog.dump.interval_ms = 2000\n";
    sim = spawn_env({bin + "/handsim", "serve", "--root", root, "--scenario", root + "/bench.scenario"}, {},
                    root + "/handsim.out");
    for (int i = 0; i < 3000 && access((root + "/.handsim/ready").c_str(), F_OK) != 0; i++) usleep(10000);
    if (access((root + "/.handsim/ready").c_str(), F_OK) != 0) return fail("handsim did not start");
    std::filesystem::create_directories(root + "/data/local/tmp/tabulo");
    std::ofstream(root + "/data/local/tmp/tabulo/tabulo.conf")
        << "enable\nvar\tlogpath\tinternal\nstream\tcp1\ton\t0\t3\nstream\tcp3\ton\t0\t3\n\n\n\n\n\n\n\n";
    tabulo = spawn_env({bin + "/tabulo"}, {"EXTERNAL_STORAGE=/storage/sdcard0"}, root + "/tabulo.out");
    if (handsim(root, {"wait", "bind server modemd success", "--timeout", "60"}) != 0)
        return fail("tabulo did not connect to modemd");
    sleep(static_cast<unsigned>(lead_s));

    const auto t0 = Clock::now();
    if (handsim(root, {"modem-notice", "TD Modem Assert"}) != 0) return fail("the notice was not sent");
    if (handsim(root, {"wait", "Dump cp1 memory", "--timeout", "120"}) != 0) return fail("the dump did not end");
    const double dump_s = seconds_since(t0);
    sleep(1);

    /* The log stops; whatever is still on its way reaches the files. */
    if (handsim(root, {"set", "cplog.lte.rate_kb", "0"}) != 0) return fail("cannot stop cp3's log");
    long long last = -1;
    for (int still = 0; still < 5;) {
        usleep(100000);
        long long now = total_size(cp3_files(root));
        still = now == last ? still + 1 : 0;
        last = now;
    }
    kill(tabulo, SIGTERM);
    waitpid(tabulo, nullptr, 0);
    tabulo = -1;
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    sim = -1;

    long long received = 0, sent = 0;
    std::vector<std::string> files = cp3_files(root);
    if (files.empty() || !count_stream(files, &received, &sent)) return fail("cp3's files are not its stream");
    const long long lost = sent - received;
    fprintf(stderr, "tabulo_modem_dump: dump of cp1 ended %.1f s after the notice; cp3 sent %lld bytes, %lld "
                    "in %zu file(s)\n",
            dump_s, sent, sent - lost, files.size());
    printf("tabulo_modem_dump_lost: %lld bytes (%lld bytes reference, ratio %.4f)\n", lost, sent,
           sent > 0 ? static_cast<double>(lost) / static_cast<double>(sent) : 0.0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
