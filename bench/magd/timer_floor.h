/* timer_floor.h -- clocks and the timer floor of the magd benchmarks: what
 * a thread that only sleeps 10 ms at a time, as the measuring loop does at
 * 100 Hz, costs over a window. */
#pragma once

#include <time.h>

#include <thread>

/* A clock's reading in seconds. */
inline double clock_seconds(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double now_s() { return clock_seconds(CLOCK_MONOTONIC); }

/* Run time the scheduler counted for the calling thread, in seconds (the
 * same count as its schedstat). */
inline double thread_cpu_seconds() { return clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

constexpr long kCycleNs = 10000000;

/* The timer floor at 100 Hz, in % of a core: a thread, started with the
 * object, that sleeps 10 ms at a time for window_s and does nothing else.
 * It runs beside what is measured, so both see the same load. */
class TimerFloor {
  public:
    explicit TimerFloor(double window_s)
        : thread_([this, window_s] {
              const struct timespec cycle = {0, kCycleNs};
              double t0 = now_s(), c0 = thread_cpu_seconds();
              while (now_s() - t0 < window_s)
                  nanosleep(&cycle, nullptr);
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
