/* loop.cpp -- MeasureSNGLoop and its timers, GetInterval, the YPR record,
 * SimpleCalibration and the self test FST_VZ3310. */
#include "magd/loop.h"

#include <string.h>

#include <atomic>

#include "magd/estimators.h"
#include "magd/log.h"
#include "magd/measure.h"

namespace magd {

namespace {

/* Written by the main thread, read once per cycle by the measurement thread. */
std::atomic<int> g_stop_measuring{0};

// One step of magnetometer timing: the interval at which the sensor is run, and the est_period
// handed to GetMagneticVector with each sample taken at that interval.
struct RateRow {
    int64_t interval_ns;
    int16_t est_period;
};
// Intervals must ascend, because RateTableInterval takes the first row that is long enough. In the
// first four rows interval times est_period is about 100 ms (20 ms x 5, 25 ms x 4); from 66.667 ms
// on the period stays at 1.
constexpr RateRow kRateTable[] = {
    {10000000, 10}, {16667000, 6}, {20000000, 5}, {25000000, 4},
    {31250000, 3},  {66667000, 1}, {125000000, 1},
};
static_assert(sizeof(kRateTable) / sizeof(kRateTable[0]) == 7, "rate table rows");

/* Rates compare as 1/interval in single precision: an off (negative)
 * interval ranks below every positive one. */
inline float rate(int64_t interval) { return 1.0f / (float)interval; }

// Advances one timer. A negative interval means off, so it neither fires nor shortens the sleep. A
// timer still waiting lowers *sleep to its own remainder, so that after all timers have ticked
// *sleep reaches just to the nearest deadline.
inline void tick(Timer* t, uint16_t bit, int64_t elapsed, uint16_t* flags, int64_t* sleep)
{
    if (t->interval < 0)
        return;
    t->remain -= elapsed;
    if (t->remain <= DUE_MARGIN_NS) {
        *flags |= bit;
        // Restarts from the full interval, not from the overshoot: after a long stall a timer
        // fires once instead of several times in a row.
        t->remain = t->interval;
    } else if (t->remain < *sleep) {
        *sleep = t->remain;
    }
}

// Low byte first; the step through uint16_t keeps the bit pattern, so the bytes FF FF give -1.
inline int16_t le16(const uint8_t* b) { return (int16_t)(uint16_t)(b[0] | (b[1] << 8)); }

}  // namespace

// The measuring loop never clears this flag itself. begin_run clears it before the loop starts, so
// a stop requested before the loop's first check still ends the run.
void StopMeasuring(int stop) { g_stop_measuring.store(stop); }
bool StopRequested() { return g_stop_measuring.load() == 1; }

void InitLoopState(LoopState* s)
{
    for (auto& t : s->slot)
        t = {-1, -1};
    s->acc = {-1, -1};
    s->mag = {-1, -1};
    // The first poll is due a full interval from now, since MeasureSNGLoop calls GetInterval
    // itself before entering the loop.
    s->poll = {POLL_INTERVAL_NS, POLL_INTERVAL_NS};
    s->est_period = 1;
    s->measuring = false;
    s->meas_wait = 0;
}

// Rounds the interval up to a table row: 12 ms gives 16.667 ms with period 6. Anything longer than
// the last row gets the last row, so 200 ms gives 125 ms.
int64_t RateTableInterval(int64_t interval_ns, int16_t* est_period)
{
    for (const RateRow& r : kRateTable) {
        if (r.interval_ns >= interval_ns) {
            *est_period = r.est_period;
            return r.interval_ns;
        }
    }
    const RateRow& last = kRateTable[sizeof(kRateTable) / sizeof(kRateTable[0]) - 1];
    *est_period = last.est_period;
    return last.interval_ns;
}

// Turns the requested delays into timers; returns false, with every timer left running, when
// nothing changed. Example: slots 1 to 3 at 20 ms, 66.667 ms and off give a magnetometer interval
// of 20 ms with est_period 5, and the accelerometer off.
bool ApplyDelays(LoopState* s, const int64_t in[VZ_NUM_DELAYS], bool* acc_changed)
{
    *acc_changed = false;
    int64_t d[VZ_NUM_DELAYS];
    memcpy(d, in, sizeof(d));
    // Slot 0 is kept off whatever was requested, so in practice slot 3 alone decides the
    // accelerometer's interval.
    d[0] = -1;
    // The unsigned comparison makes a negative delay huge, so an off slot stays off while 0 and
    // other too short delays are raised to the minimum.
    for (int i = 1; i < VZ_NUM_DELAYS; i++)
        if ((uint64_t)d[i] <= (uint64_t)MIN_DELAY_NS)
            d[i] = MIN_DELAY_NS;

    // Compared after the clamping above; otherwise a request below the minimum would look new at
    // every poll and restart the timers each time.
    if (s->slot[0].interval < 0 && s->slot[1].interval == d[1] &&
        s->slot[2].interval == d[2] && s->slot[3].interval == d[3])
        return false;

    s->slot[0] = {-1, -1};
    for (int i = 1; i < VZ_NUM_DELAYS; i++)
        s->slot[i] = {d[i], d[i]};

    int64_t acc = -1;
    if (rate(s->slot[0].interval) > -1.0f)
        acc = s->slot[0].interval;
    if (rate(s->slot[3].interval) > rate(acc))
        acc = s->slot[3].interval;
    // The magnetometer has to serve the fastest of slots 1 to 3.
    int64_t mag = -1;
    for (int i = 1; i <= 3; i++)
        if (rate(s->slot[i].interval) > rate(mag))
            mag = s->slot[i].interval;

    *acc_changed = acc != s->acc.interval;
    // A remainder of 0 makes the sensor due at the next tick, whereas the slots wait a full
    // interval, so data is requested ahead of the first report.
    s->acc = {acc, 0};
    if (mag > 0)
        mag = RateTableInterval(mag, &s->est_period);
    s->mag = {mag, 0};
    return true;
}

// Fails only when the delays cannot be read, and then leaves the state as it was. The
// accelerometer is reprogrammed only if its interval changed.
int GetInterval(LoopState* s)
{
    int64_t delays[VZ_NUM_DELAYS];
    if (!VZD_GetDelay(delays))
        return MV_HARD_ERROR;
    bool acc_changed = false;
    if (!ApplyDelays(s, delays, &acc_changed))
        return 0;
    if (acc_changed) {
        if (s->acc.interval < 0) {
            AOT_SetEnable(0);
        } else {
            AOT_SetEnable(1);
            AOT_SetDelay(s->acc.interval);
        }
    }
    return 0;
}

// Returns the bits of everything now due and lowers *sleep, which the caller presets to its upper
// limit. A magnetometer start and a read are never flagged together, because measuring selects one
// or the other.
uint16_t TickTimers(LoopState* s, int64_t elapsed, int64_t* sleep)
{
    uint16_t flags = 0;
    tick(&s->poll, F_POLL, elapsed, &flags, sleep);
    for (int i = 0; i < VZ_NUM_DELAYS; i++)
        tick(&s->slot[i], (uint16_t)(1u << i), elapsed, &flags, sleep);
    tick(&s->acc, F_ACC, elapsed, &flags, sleep);
    if (s->mag.interval >= 0) {
        // Counts down during a measurement too, so the interval runs from start to start. It is
        // not reloaded here: the loop does that once the chip has accepted the start.
        s->mag.remain -= elapsed;
        if (!s->measuring) {
            if (s->mag.remain <= DUE_MARGIN_NS)
                flags |= F_MAG_START;
            else if (s->mag.remain < *sleep)
                *sleep = s->mag.remain;
        } else {
            s->meas_wait -= elapsed;
            if (s->meas_wait <= 0)
                flags |= F_MAG_READ;
            else if (s->meas_wait < *sleep)
                *sleep = s->meas_wait;
        }
    }
    return flags;
}

void BuildYPR(const DaemonPrms* p, uint16_t flags, int32_t rec[VZ_YPR_WORDS])
{
    // The accuracy drops by one level at most: hdst 3 with doe_level 0 reports 2, while hdst 2
    // with doe_level 1 reports 1.
    int32_t accuracy = p->hdst;
    if (accuracy == 3 && p->doe_level <= 2)
        accuracy = 2;
    else if (accuracy == 2 && p->doe_level <= 1)
        accuracy = 1;
    int32_t heading_acc = accuracy == 3 ? 360 : accuracy == 2 ? 720 : accuracy == 1 ? 1440 : 11520;
    /* magd -p's level 1 is a device being turned with no fit yet: the
     * coverage supports no heading estimate (the heading may be off by any
     * angle), so none is claimed. */
    if (p->precise && p->precise->reported && !p->precise->have_fit)
        heading_acc = 11520;

    rec[0] = flags & F_SLOTS;
    for (int i = 0; i < 3; i++)
        rec[1 + i] = p->acc[i];
    rec[4] = 3;
    for (int i = 0; i < 3; i++)
        rec[5 + i] = p->hcal[i];
    rec[8] = accuracy;
    rec[9] = p->m_theta;
    rec[10] = p->pitch;
    rec[11] = p->roll;
    // The quaternion goes out with element 0 last.
    rec[12] = p->quat[1];
    rec[13] = p->quat[2];
    rec[14] = p->quat[3];
    rec[15] = p->quat[0];
    rec[16] = heading_acc;
    for (int i = 0; i < 3; i++) {
        rec[17 + i] = p->huncal[i];
        rec[20 + i] = p->hoffset[i];
    }
}

int Init_Measure(DaemonPrms* prms)
{
    if (!VZD_Reset()) {
        MAGD_ERR("Init_Measure", 1);
        return MV_HARD_ERROR;
    }
    LoadFormState(prms);
    return 0;
}

// Runs on the calling thread until StopRequested. Each pass ticks the timers, then starts or reads
// the magnetometer, reads the accelerometer, computes the direction and reports, in that order, so
// a record carries the newest data of its pass.
int MeasureSNGLoop(DaemonPrms* prms)
{
    const VzdOps& ops = VZD_Ops();
    LoopState s;
    InitLoopState(&s);
    int status = 0;

    if (Init_Measure(prms) != 0) {
        status = MV_HARD_ERROR;
    } else if (GetInterval(&s) != 0) {
        MAGD_ERR("MeasureSNGLoop", 1);
        status = MV_HARD_ERROR;
    } else {
        int64_t last = ops.monotonic_ns();
        s.measuring = false;
        s.meas_wait = 0;
        while (!StopRequested()) {
            int64_t sleep = MAX_SLEEP_NS;
            int64_t now = ops.monotonic_ns();
            // A clock that steps back counts as no time passed.
            int64_t elapsed = now > last ? now - last : 0;
            last = now;

            uint16_t flags = TickTimers(&s, elapsed, &sleep);
            if (flags == 0) {
                if (sleep > 0)
                    ops.sleep_ns(sleep);
                continue;
            }
            if (flags & F_MAG_START) {
                if (VZD_SetMode(VZ_MODE_SINGLE)) {
                    // Reloaded only after a successful start; after a failure the timer stays due
                    // and the next pass tries again.
                    s.mag.remain = s.mag.interval;
                    s.meas_wait = MEASURE_WAIT_NS;
                    s.measuring = true;
                } else {
                    MAGD_ERR("MeasureSNGLoop", 2);
                }
            }
            if (flags & F_MAG_READ) {
                uint8_t data[VZ_DATA_SIZE];
                if (VZD_GetMagneticData(data)) {
                    int16_t raw[VZ_DATA_SIZE];
                    for (size_t i = 0; i < VZ_DATA_SIZE; i++)
                        raw[i] = data[i];
                    int16_t r = GetMagneticVector(raw, prms, 0, s.est_period);
                    if (r > 1)
                        MAGD_LOGE("GetMagneticVector has failed (0x%04X).\n", (unsigned)r);
                } else {
                    MAGD_ERR("MeasureSNGLoop", 3);
                    flags &= (uint16_t)~F_MAG_READ;
                    VZD_Reset();
                }
                s.measuring = false;
            }
            if (flags & F_ACC) {
                int16_t a[3];
                if (AOT_GetAccData(a)) {
                    // The difference wraps at 16 bits. When the read fails, the previous
                    // acceleration stays in use.
                    for (int i = 0; i < 3; i++)
                        prms->acc[i] = (int16_t)(uint16_t)((uint16_t)a[i] - (uint16_t)prms->ao[i]);
                } else {
                    MAGD_ERR("MeasureSNGLoop", 4);
                    flags &= (uint16_t)~F_ACC;
                }
            }
            MAGD_LOGD("ttt CalcDirection start prms->m_theta = 0x%x\n", (unsigned)(uint16_t)prms->m_theta);
            if (flags & F_SLOT3)
                CalcDirection(prms);
            MAGD_LOGD("ttt CalcDirection over prms->m_theta = 0x%x\n", (unsigned)(uint16_t)prms->m_theta);
            if (flags & F_SLOTS) {
                int32_t rec[VZ_YPR_WORDS];
                BuildYPR(prms, flags, rec);
                MAGD_LOGD("ttt VZD_SetYPR prms->m_theta = 0x%x\n", (unsigned)(uint16_t)prms->m_theta);
                VZD_SetYPR(rec);
            }
            // A failed poll is ignored here, and the current intervals stay in force.
            if (flags & F_POLL)
                GetInterval(&s);
        }
    }

    // Reached on every path, a failed start-up included, so both sensors are told to stop.
    if (!VZD_SetMode(VZ_MODE_POWER_DOWN))
        MAGD_ERR("MeasureSNGLoop", 5);
    AOT_SetEnable(0);
    return status;
}

int SimpleCalibration(DaemonPrms* prms)
{
    if (!AOT_SetEnable(1) || !AOT_SetDelay(50000000)) {
        MAGD_ERR("SimpleCalibration", 1);
        return MV_HARD_ERROR;
    }
    VZD_Ops().sleep_ns(100000000);
    // The offsets that MeasureSNGLoop subtracts from each acceleration become zero. This happens
    // before the last check, so they are zero in memory even if that fails and the console does
    // not save.
    for (auto& a : prms->ao)
        a = 0;
    if (!AOT_SetEnable(0)) {
        MAGD_ERR("SimpleCalibration", 2);
        return MV_HARD_ERROR;
    }
    return 0;
}

namespace {

/* One self-test check folded into *result (1 until a check fails, then -1). */
void fst_check(const char* no, const char* name, int value, int lo, int hi, int* result)
{
    // Both limits are inclusive. A failure is remembered in *result, but the remaining checks
    // still run.
    bool pass = value >= lo && value <= hi;
    MAGD_LOGI("FST %-5s %-10s %6d [%d, %d] %s", no, name, value, lo, hi, pass ? "PASS" : "FAIL");
    if (!pass)
        *result = -1;
}

/* h x (1 + asa / 128) in single precision, truncated toward zero to 16 bits.
 * A product beyond 16 bits saturates: wrapped, a chip that reads full scale
 * could land inside the pass window. */
int16_t revise(int16_t h, uint8_t asa)
{
    // For example, h = -20 with asa = 64 gives -30, which just passes the X and Y limits of the
    // self test.
    float v = (float)h * (1.0f + (float)asa / 128.0f);
    int32_t t = (int32_t)v;  /* |v| < 2^17 */
    return (int16_t)(t > 32767 ? 32767 : t < -32768 ? -32768 : t);
}

}  // namespace

// Returns 1 when all checks pass, -1 when a value is out of its range, and 0 when a device call
// fails, which ends the test at once.
int FST_VZ3310()
{
    int result = 1;
    fst_check("0", "START", 0, 0, 0, &result);
    uint8_t wia[2], asa[3], d[VZ_DATA_SIZE];
    // Declared ahead of the first goto, since C++ forbids jumping past an initialised variable
    // into its scope.
    int check = 0;

    if (!VZD_Reset()) { check = 1; goto fail; }
    if (!VZD_RxData(VZ_REG_WIA1, wia, 2)) { check = 2; goto fail; }
    fst_check("1-3", "RST_WIA1", wia[0], 72, 72, &result);
    fst_check("1-4", "RST_WIA2", wia[1], 5, 5, &result);

    if (!VZD_SetMode(VZ_MODE_FUSE_ACCESS)) { check = 3; goto fail; }
    if (!VZD_RxData(VZ_REG_ASAX, asa, 3)) { check = 4; goto fail; }
    fst_check("1-7", "ASAX", asa[0], 1, 254, &result);
    fst_check("1-8", "ASAY", asa[1], 1, 254, &result);
    fst_check("1-9", "ASAZ", asa[2], 1, 254, &result);

    if (!VZD_SetMode(VZ_MODE_POWER_DOWN)) { check = 5; goto fail; }
    if (!VZD_SetMode(VZ_MODE_SINGLE)) { check = 6; goto fail; }
    if (!VZD_GetMagneticData(d)) { check = 7; goto fail; }
    fst_check("2-3", "SNG_ST1", d[0] & 0x7F, 1, 1, &result);
    fst_check("2-4", "SNG_HX", le16(d + 1), -8189, 8189, &result);
    fst_check("2-6", "SNG_HY", le16(d + 3), -8189, 8189, &result);
    fst_check("2-8", "SNG_HZ", le16(d + 5), -8189, 8189, &result);
    fst_check("2-10", "SNG_ST2", d[8], 0, 0, &result);

    if (!VZD_SetMode(VZ_MODE_SELF_TEST)) { check = 8; goto fail; }
    if (!VZD_GetMagneticData(d)) { check = 9; goto fail; }
    fst_check("2-13", "SLF_ST1", d[0] & 0x7F, 1, 1, &result);
    fst_check("2-14", "SLF_REVSHX", revise(le16(d + 1), asa[0]), -30, 30, &result);
    fst_check("2-16", "SLF_REVSHY", revise(le16(d + 3), asa[1]), -30, 30, &result);
    // Unlike X and Y, this window excludes zero, so a Z axis that does not respond fails.
    fst_check("2-18", "SLF_REVSHZ", revise(le16(d + 5), asa[2]), -400, -50, &result);
    fst_check("2-20", "SLF_ST2", d[8], 0, 0, &result);

    fst_check("0", "END", 0, 0, 0, &result);
    MAGD_LOGI("FST_VZ3310 result %d", result);
    return result;

fail:
    MAGD_ERR("FST_VZ3310", check);
    return 0;
}

}  // namespace magd
