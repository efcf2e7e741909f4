/* magd_local_cpu.cpp -- the measuring loop's own CPU use at 100 Hz where the
 * driver is a call away, as a kernel driver is on the handset. The daemon's
 * MeasureSNGLoop runs in a thread of this process with its own clock and
 * sleeps (real time: no time scale is set), against an in-process driver (the unit tests' fake, through
 * VZD_SetOps) whose magnetometer answers from the simulator's field model
 * (figure-eight with noise, so the estimators work) and whose orientation
 * slot asks for 10 ms. Its debug lines go to a logger that costs a system
 * call per record (fifo_logger.h). So the figure is the daemon's cycle
 * without the simulator's round trips: the rate table, timers, requests and
 * records are the daemon's own. magd_cpu_100hz measures the daemon against
 * the simulator.
 *
 * Reference: the timer alone, a thread that sleeps 10 ms at a time over the
 * same window. The loop's own sleeps per record go to standard error: with a
 * driver that answers at once its timers need not fall due together as they
 * do against the simulator.
 *
 * Prints: magd_local_cpu_100hz: P % (T % reference, ratio R)
 *         magd_local_wakeups_per_cycle: W switches (1.00 switches reference, ratio W)
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fifo_logger.h"
#include "timer_floor.h"
#include "magd/calib/doep.h"
#include "magd/loop.h"
#include "magd/prms.h"
#include "magd/vzd.h"
#include "sim/field/field_model.h"
#include "tests/magd/fake_driver.h"

namespace {

constexpr double kWarmS = 1.0;
constexpr double kWindowS = 5.0;

/* What the driver's operations share (they are plain functions). */
struct Run {
    magd::VzdOps defaults;        /* the daemon's own clock and sleeps */
    simfield::FieldModel* field = nullptr;
    int64_t start_ns = 0;
    std::atomic<long> records{0}, sleeps{0};
};

Run& run()
{
    static Run r;
    return r;
}

/* The fake driver in the daemon's own clock and sleeps: every request sees
 * the time now, and a measurement's counts are the field model's at the
 * time it is read. The loop's sleeps are counted. */
void install_real_time_driver(magdtest::FakeDriver* d)
{
    magdtest::FakeDriver::current() = d;
    run().defaults = magd::VZD_Ops();
    static const magd::VzdOps ops = {
        [](const char*, int) -> int { return 77; },
        [](int, unsigned long req, void* arg, size_t size) -> int {
            std::lock_guard<std::mutex> g(magdtest::FakeDriver::lock());
            magdtest::FakeDriver* drv = magdtest::FakeDriver::current();
            drv->now_ns = run().defaults.monotonic_ns();
            if (req == magd::VZ_IOC_GET_DATA) {
                simfield::Sample s = run().field->at((drv->now_ns - run().start_ns) / 1000000);
                for (int a = 0; a < 3; a++)
                    drv->field[a] = s.raw[a];
            }
            return drv->ioctl(req, arg, size);
        },
        [](int) -> int { return 0; },
        [](int64_t ms) { run().defaults.sleep_ms(ms); },
        []() -> int64_t { return run().defaults.monotonic_ns(); },
        [](int64_t ns) {
            run().sleeps++;
            run().defaults.sleep_ns(ns);
        },
    };
    magd::VZD_SetOps(&ops);
}

}  // namespace

int main()
{
    FifoLogger logger;
    if (!logger.start())
        return 1;

    simfield::FieldParams p;
    simfield::ParseMotion("figure8:8,60", &p.motion);
    p.hard_iron_ut[0] = 12;
    p.hard_iron_ut[1] = -30;
    p.hard_iron_ut[2] = 5;
    p.noise_counts = 1.0;
    simfield::FieldModel model(p);
    run().field = &model;
    run().start_ns = magd::VZD_Ops().monotonic_ns();

    magdtest::FakeDriver drv;
    drv.delays[3] = kCycleNs;
    drv.on_ypr = [](const int32_t*) { run().records++; };
    install_real_time_driver(&drv);
    if (magd::VZD_InitDevice() != 1) {
        fprintf(stderr, "magd_local_cpu_100hz: the driver did not open\n");
        return 1;
    }
    magd::DaemonPrms prms;
    magd::InitPrms(&prms);
    prms.layout = 1;
    for (auto& a : prms.asa)
        a = 128;
    prms.doe = static_cast<magd::DoepState*>(calloc(magd::DOE_STATE_WORDS, 4));
    magd::StopMeasuring(0);

    std::atomic<bool> started{false};
    clockid_t loop_clock;
    struct rusage r1 = {};
    int status = 0;
    std::thread loop([&] {
        pthread_getcpuclockid(pthread_self(), &loop_clock);
        started = true;
        status = magd::MeasureSNGLoop(&prms);
        getrusage(RUSAGE_THREAD, &r1);
    });
    while (!started)
        std::this_thread::yield();
    {
        const struct timespec warm = {(time_t)kWarmS, 0};
        nanosleep(&warm, nullptr);
    }
    long rec0 = run().records;
    double t0 = now_s(), c0 = clock_seconds(loop_clock);
    double timer_pct = TimerFloor(kWindowS).pct();
    double t1 = now_s(), c1 = clock_seconds(loop_clock);
    long rec1 = run().records;
    magd::StopMeasuring(1);
    loop.join();
    magdtest::FakeDriver::uninstall();
    free(prms.doe);

    double rate = (double)(rec1 - rec0) / (t1 - t0);
    double pct = (c1 - c0) / (t1 - t0) * 100.0;
    /* Switches over the loop's whole run (its own count, read at its end),
     * per record of the run. */
    double cycles_total = (double)run().records;
    double switches = cycles_total > 0 ? (double)(r1.ru_nvcsw + r1.ru_nivcsw) / cycles_total : 0;
    fprintf(stderr, "magd_local_cpu_100hz: records at %.1f Hz over %.1f s, %.2f sleeps per record, loop status %d\n",
            rate, t1 - t0, cycles_total > 0 ? (double)run().sleeps / cycles_total : 0, status);
    if (status != 0 || rate < 90 || timer_pct <= 0) {
        fprintf(stderr, "magd_local_cpu_100hz: rate or reference out of range\n");
        return 1;
    }
    printf("magd_local_cpu_100hz: %.2f %% (%.2f %% reference, ratio %.2f)\n", pct, timer_pct, pct / timer_pct);
    printf("magd_local_wakeups_per_cycle: %.2f switches (1.00 switches reference, ratio %.2f)\n", switches,
           switches);
    return 0;
}
