/* loop.h -- the measurement loop: timers per delay slot, the rate table,
 * the delay poll, the YPR record; the chip self test and the accelerometer
 * offset reset of the console mode.
 */
#pragma once

#include <stdint.h>

#include "magd/prms.h"
#include "magd/vzd.h"

namespace magd {

/* Flag bits of one loop cycle. */
enum : uint16_t {
    F_SLOT0 = 0x0001, F_SLOT1 = 0x0002, F_SLOT2 = 0x0004, F_SLOT3 = 0x0008,
    F_SLOTS = 0x000F,
    F_ACC = 0x0100,
    F_MAG_START = 0x0400,
    F_MAG_READ = 0x0800,
    F_POLL = 0x1000,
};

constexpr int64_t MIN_DELAY_NS = 10000000;      /* shorter requests are raised to 10 ms */
constexpr int64_t DUE_MARGIN_NS = 3000000;      /* a timer this close is due */
constexpr int64_t MEASURE_WAIT_NS = 10000000;   /* start to read of one measurement */
constexpr int64_t POLL_INTERVAL_NS = 500000000; /* delay poll */
constexpr int64_t MAX_SLEEP_NS = 1000000000;

/* A timer: interval and time remaining in ns; an interval below 0 is off. */
struct Timer {
    int64_t interval;
    int64_t remain;
};

struct LoopState {
    Timer slot[VZ_NUM_DELAYS];
    Timer acc;
    Timer mag;
    Timer poll;
    int16_t est_period;   /* measurements per estimator run */
    bool measuring;       /* between the start and the read of a measurement */
    int64_t meas_wait;    /* ns until the started measurement is read */
};

/* Every timer off, poll due in 500 ms. */
void InitLoopState(LoopState* s);

/* Rate table lookup: the first row whose interval is not shorter than
 * interval_ns (the last row for longer ones); its estimator period. */
int64_t RateTableInterval(int64_t interval_ns, int16_t* est_period);

/* The part of GetInterval after the driver read: applies four delays.
 * Returns true when the timers were reloaded, false when nothing changed.
 * *acc_changed tells whether the accelerometer interval changed. */
bool ApplyDelays(LoopState* s, const int64_t delays[VZ_NUM_DELAYS], bool* acc_changed);
/* Reads the delays from the driver and applies them. 0, or 128 on failure. */
int GetInterval(LoopState* s);

/* One timer tick after elapsed_ns: returns the flags that fired and lowers
 * *sleep_ns to the nearest pending timer. */
uint16_t TickTimers(LoopState* s, int64_t elapsed_ns, int64_t* sleep_ns);

/* The 23-word record handed to the driver. */
void BuildYPR(const DaemonPrms* prms, uint16_t flags, int32_t rec[VZ_YPR_WORDS]);

/* Chip reset and the form's saved state; 0, or 128 when the reset failed. */
int Init_Measure(DaemonPrms* prms);

/* Runs until StopMeasuring() or a failure; returns 0, or 128 when it could
 * not start. */
int MeasureSNGLoop(DaemonPrms* prms);
void StopMeasuring(int stop);
bool StopRequested();

/* Accelerometer offset reset. 0, or 128 when a hook failed. */
int SimpleCalibration(DaemonPrms* prms);
/* Chip self test: 1 pass, -1 a check failed, 0 a chip operation failed. */
int FST_VZ3310();

}  // namespace magd
