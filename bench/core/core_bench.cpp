/* core_bench.cpp -- cost of the test programs' two per-operation paths.
 *
 * Prints:
 *   eng_db_write: US us (REF us reference, ratio R)
 *     one eng_sql_nativetest_set (own connection, row count, update, close,
 *     file-system flush) against the same UPDATE on a connection kept open;
 *   modem_send_at: US us (REF us reference, ratio R)
 *     one AT exchange with a peer thread on a socket pair against a bare
 *     write/read round trip of the same bytes on the same pair.
 * The database lives in a temporary handset root; messages go to bench.log.
 */
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/eng_sqlite.h"
#include "core/modem.h"
#include "platform/hw.h"

namespace {

std::string g_root;

void make_root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hwbench-XXXXXX").string();
    if (const char* d = mkdtemp(tmpl.data())) g_root = d;
    std::filesystem::create_directories(g_root + "/productinfo");
    setenv("HANDSET_ROOT", g_root.c_str(), 1);
    eng_sqlite_create();
    eng_sql_nativetest_set("7", 1);
}

void BM_DbWrite(benchmark::State& state) {
    int v = 0;
    for (auto _ : state) eng_sql_nativetest_set("7", v ^= 1);
}

void BM_DbWriteReference(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open((g_root + ENG_DB_PATH).c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE nativetest SET value=? where name=?;", -1, &st, nullptr);
    int v = 0;
    for (auto _ : state) {
        sqlite3_bind_int(st, 1, v ^= 1);
        sqlite3_bind_text(st, 2, "7", -1, SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

/* A peer that answers every command line with a version line and OK. */
struct Peer {
    int fds[2] = {-1, -1};
    std::thread thread;
    bool echo_only;
    explicit Peer(bool echo) : echo_only(echo) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        thread = std::thread([this] {
            const char answer[] = "\r\nVTX_W1_MODEM_V1.0.3\r\n\r\nOK\r\n";
            char buf[256];
            for (;;) {
                ssize_t n = read(fds[1], buf, sizeof buf);
                if (n <= 0) return;
                if (echo_only || buf[n - 1] == '\r')
                    if (write(fds[1], answer, sizeof answer - 1) < 0) return;
            }
        });
    }
    ~Peer() {
        shutdown(fds[0], SHUT_RDWR);
        thread.join();
        close(fds[0]);
        close(fds[1]);
    }
};

void BM_ModemSendAt(benchmark::State& state) {
    Peer peer(false);
    char reply[64];
    for (auto _ : state) modem_send_at(peer.fds[0], "AT+CGMR", reply, sizeof reply, 0);
}

void BM_ModemReference(benchmark::State& state) {
    Peer peer(true);
    const char cmd[] = "AT+CGMR\r";
    char buf[256];
    for (auto _ : state) {
        if (write(peer.fds[0], cmd, sizeof cmd - 1) < 0) break;
        size_t got = 0;
        while (got < 29) {
            ssize_t n = read(peer.fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got += n;
        }
    }
}

class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) us[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] =
            r.GetAdjustedRealTime();
    }
    std::map<std::string, double> us;
};

}  // namespace

BENCHMARK(BM_DbWrite)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_DbWriteReference)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ModemSendAt)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ModemReference)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->UseRealTime();

int main(int argc, char** argv) {
    make_root();
    benchmark::Initialize(&argc, argv);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    std::filesystem::remove_all(g_root);
    int status = 0;
    auto line = [&](const char* name, const char* bm, const char* ref) {
        double v = c.us[bm], r = c.us[ref];
        if (v <= 0 || r <= 0) {
            fprintf(stderr, "%s: no result\n", name);
            status = 1;
            return;
        }
        printf("%s: %.1f us (%.2f us reference, ratio %.1f)\n", name, v, r, v / r);
    };
    line("eng_db_write", "BM_DbWrite", "BM_DbWriteReference");
    line("modem_send_at", "BM_ModemSendAt", "BM_ModemReference");
    return status;
}
