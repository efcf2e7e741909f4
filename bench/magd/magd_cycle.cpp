/* magd_cycle.cpp -- CPU cost of one measurement cycle of magd: conversion,
 * history, averaging, estimators at the 100 Hz period, offset and layout,
 * and the YPR record, on samples of the simulated field (figure-eight
 * motion, noise). Reference: a plain loop over the same samples that only
 * applies the sensitivity adjustment and sums the axes.
 *
 * The daemon's debug lines go to a logger that costs a system call per
 * record (fifo_logger.h), so the figure includes the cost of handing each
 * line over but no disk or terminal output.
 *
 * Prints: magd_cycle: NS ns (REF ns reference, ratio R)
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fifo_logger.h"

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
    Collector c;
    {
        FifoLogger logger;
        if (!logger.start())
            return 1;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks(&c);
    }
    if (c.cycle_ns <= 0 || c.ref_ns <= 0) {
        fprintf(stderr, "magd_cycle: no result\n");
        return 1;
    }
    printf("magd_cycle: %.1f ns (%.2f ns reference, ratio %.1f)\n", c.cycle_ns, c.ref_ns,
           c.cycle_ns / c.ref_ns);
    return 0;
}
