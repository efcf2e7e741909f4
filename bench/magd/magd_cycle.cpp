/* magd_cycle.cpp -- CPU cost of one measurement cycle of magd: conversion,
 * history, averaging, estimators at the 100 Hz period, offset and layout,
 * and the YPR record, on samples of the simulated field (figure-eight
 * motion, noise). Reference: a plain loop over the same samples that only
 * applies the sensitivity adjustment and sums the axes.
 *
 * The daemon's debug lines go to a logger that is a FIFO in a temporary
 * handset root, drained by a thread of this process that reads without
 * blocking and sleeps between reads (so a record's write wakes nobody): the
 * figure includes the cost of handing each line over but no disk or
 * terminal output. (A link to the host's /dev/null would not do: the
 * handset's paths resolve inside the root, so the log layer would find no
 * logger and print every line to standard error.)
 *
 * Prints: magd_cycle: NS ns (REF ns reference, ratio R)
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "magd/calib/doep.h"
#include "magd/loop.h"
#include "magd/measure.h"
#include "magd/prms.h"
#include "sim/field/field_model.h"

namespace {

constexpr int kSamples = 4096;

std::vector<std::vector<int16_t>>& samples()
{
    static std::vector<std::vector<int16_t>> v;
    if (v.empty()) {
        simfield::FieldParams p;
        simfield::ParseMotion("figure8:8,60", &p.motion);
        p.hard_iron_ut[0] = 12;
        p.hard_iron_ut[1] = -30;
        p.noise_counts = 1.0;
        p.asa[0] = 170;
        p.asa[1] = 168;
        p.asa[2] = 160;
        simfield::FieldModel m(p);
        for (int i = 0; i < kSamples; i++) {
            simfield::Sample s = m.at(i * 10);
            std::vector<int16_t> r(9, 0);
            r[0] = 1;
            for (int a = 0; a < 3; a++) {
                r[1 + 2 * a] = (int16_t)((uint16_t)s.raw[a] & 0xFF);
                r[2 + 2 * a] = (int16_t)((uint16_t)s.raw[a] >> 8);
            }
            v.push_back(r);
        }
    }
    return v;
}

void BM_Cycle(benchmark::State& state)
{
    auto& in = samples();
    static magd::DaemonPrms prms;
    magd::InitPrms(&prms);
    prms.layout = 3;
    prms.asa[0] = 170;
    prms.asa[1] = 168;
    prms.asa[2] = 160;
    prms.doe = static_cast<magd::DoepState*>(calloc(magd::DOE_STATE_WORDS, 4));
    magd::LoadFormState(&prms);
    int32_t rec[magd::VZ_YPR_WORDS];
    size_t i = 0;
    for (auto _ : state) {
        magd::GetMagneticVector(in[i].data(), &prms, 0, 10);
        magd::BuildYPR(&prms, magd::F_SLOT3, rec);
        benchmark::DoNotOptimize(rec);
        i = (i + 1) % in.size();
    }
    free(prms.doe);
    prms.doe = nullptr;
}

void BM_Reference(benchmark::State& state)
{
    auto& in = samples();
    size_t i = 0;
    int32_t acc = 0;
    for (auto _ : state) {
        const int16_t* r = in[i].data();
        for (int a = 0; a < 3; a++) {
            int16_t h = (int16_t)(uint16_t)((r[1 + 2 * a] & 0xFF) | ((r[2 + 2 * a] & 0xFF) << 8));
            acc += magd::AdjustSensitivity(h, 170);
        }
        benchmark::DoNotOptimize(acc);
        i = (i + 1) % in.size();
    }
}

/* Keeps the time per iteration of each benchmark; prints nothing. */
class Collector : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            double ns = r.GetAdjustedCPUTime();  /* in the run's time unit: ns */
            if (r.benchmark_name().find("BM_Cycle") == 0)
                cycle_ns = ns;
            else if (r.benchmark_name().find("BM_Reference") == 0)
                ref_ns = ns;
        }
    }
    double cycle_ns = 0, ref_ns = 0;
};

}  // namespace

BENCHMARK(BM_Cycle)->Unit(benchmark::kNanosecond)->MinTime(0.5);
BENCHMARK(BM_Reference)->Unit(benchmark::kNanosecond)->MinTime(0.5);

int main(int argc, char** argv)
{
    char tmpl[] = "/tmp/magdcycle.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/dev/log");
    const std::string logger = root + "/dev/log/main";
    int rd = mkfifo(logger.c_str(), 0600) == 0 ? open(logger.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (rd < 0) {
        perror("magd_cycle: logger FIFO");
        return 1;
    }
    fcntl(rd, F_SETPIPE_SZ, 1 << 20);   /* room for a few ms of lines between two drains */
    std::atomic<bool> done{false};
    std::thread drain([rd, &done] {
        static char buf[1 << 16];
        const struct timespec pause = {0, 200000};
        while (!done.load(std::memory_order_relaxed)) {
            while (read(rd, buf, sizeof buf) > 0) {
            }
            nanosleep(&pause, nullptr);
        }
    });
    setenv("HANDSET_ROOT", root.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    done = true;
    drain.join();
    close(rd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (c.cycle_ns <= 0 || c.ref_ns <= 0) {
        fprintf(stderr, "magd_cycle: no result\n");
        return 1;
    }
    printf("magd_cycle: %.1f ns (%.2f ns reference, ratio %.1f)\n", c.cycle_ns, c.ref_ns,
           c.cycle_ns / c.ref_ns);
    return 0;
}
