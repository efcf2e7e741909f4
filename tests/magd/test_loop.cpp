/* test_loop.cpp -- delay slots, rate table, timers and the measurement loop
 * on the fake driver's virtual clock. */
#include <gtest/gtest.h>

#include "fake_driver.h"
#include "magd/loop.h"
#include "magd/measure.h"

using namespace magd;
using magdtest::FakeDriver;

namespace {
// Nanoseconds in a millisecond; the intervals, remains and sleeps below are int64_t nanoseconds.
constexpr int64_t MS = 1000000;
}

// In these rows slot 3 drives both sensors, slots 1 and 2 just the magnetometer, which takes the
// shortest delay: 100 ms with 20 ms gives 20 ms. The expected period is the whole part of 100 ms
// over the magnetometer interval, at least 1: 31.25 ms gives 3 and 125 ms gives 1.
TEST(Delays, SlotsAccelerometerMagnetometerAndEstimatorPeriod)
{
    // d is indexed by slot and -1 means off, for delays as for the expected intervals.
    struct Case {
        const char* what;
        int64_t d[4];
        int64_t acc, mag;
        int16_t period;
    } cases[] = {
        {"all disabled", {-1, -1, -1, -1}, -1, -1, 1},
        {"5 ms raised to 10 ms", {-1, 5 * MS, -1, -1}, -1, 10 * MS, 10},
        {"0 ms raised to 10 ms", {-1, 0, -1, -1}, -1, 10 * MS, 10},
        {"200 ms alone", {-1, -1, -1, 200 * MS}, 200 * MS, 125 * MS, 1},
        {"100 ms + 20 ms", {-1, 100 * MS, -1, 20 * MS}, 20 * MS, 20 * MS, 5},
        {"slot 0 is never used", {20 * MS, -1, -1, -1}, -1, -1, 1},
        {"21 ms takes the 25 ms row", {-1, -1, 21 * MS, -1}, -1, 25 * MS, 4},
        {"16.667 ms", {-1, 16667000, -1, -1}, -1, 16667000, 6},
        {"32 Hz", {-1, -1, 31250000, -1}, -1, 31250000, 3},
    };
    for (const Case& c : cases) {
        LoopState s;
        InitLoopState(&s);
        bool acc_changed = false;
        /* From the start state (everything off) only a change reloads. */
        bool all_off = c.d[1] < 0 && c.d[2] < 0 && c.d[3] < 0;
        // all_off leaves out d[0], so the row that sets just slot 0 must report no change.
        EXPECT_EQ(ApplyDelays(&s, c.d, &acc_changed), !all_off) << c.what;
        EXPECT_EQ(s.acc.interval, c.acc) << c.what;
        EXPECT_EQ(s.mag.interval, c.mag) << c.what;
        EXPECT_EQ(s.slot[0].interval, -1) << c.what;
        if (c.mag > 0) {
            EXPECT_EQ(s.est_period, c.period) << c.what;
            // A remain of 0 makes the first measurement due at once instead of one interval later.
            EXPECT_EQ(s.mag.remain, 0) << c.what;
        }
        EXPECT_EQ(acc_changed, c.acc != -1) << c.what;
    }
}

TEST(Delays, UnchangedDelaysResetNothingAndAChangeReloadsEverySlot)
{
    LoopState s;
    InitLoopState(&s);
    int64_t d[4] = {-1, 100 * MS, -1, 20 * MS};
    bool acc_changed;
    ASSERT_TRUE(ApplyDelays(&s, d, &acc_changed));
    // Values that are neither 0 nor a full interval, so that an unwanted reload would show.
    s.slot[1].remain = 42 * MS;
    s.mag.remain = 7 * MS;
    EXPECT_FALSE(ApplyDelays(&s, d, &acc_changed));
    EXPECT_EQ(s.slot[1].remain, 42 * MS);
    EXPECT_EQ(s.mag.remain, 7 * MS);

    // Slot 3 still sets the shortest delay, so both sensors stay at 20 ms and acc_changed is
    // false. The slots reload to their full intervals all the same, while the sensor timers go to
    // 0 to fire at once.
    d[1] = 50 * MS;
    ASSERT_TRUE(ApplyDelays(&s, d, &acc_changed));
    EXPECT_FALSE(acc_changed);
    EXPECT_EQ(s.slot[1].remain, 50 * MS);
    EXPECT_EQ(s.slot[3].remain, 20 * MS);
    EXPECT_EQ(s.mag.remain, 0);
    EXPECT_EQ(s.acc.remain, 0);
}

TEST(Timers, WithEverythingDisabledOnlyThePollFires)
{
    LoopState s;
    InitLoopState(&s);
    int64_t d[4] = {-1, -1, -1, -1};
    bool acc_changed;
    ApplyDelays(&s, d, &acc_changed);
    // sleep is lowered to the nearest deadline and not raised, so it is set to the maximum again
    // before each tick.
    int64_t sleep = MAX_SLEEP_NS;
    EXPECT_EQ(TickTimers(&s, 0, &sleep), 0);
    EXPECT_EQ(sleep, POLL_INTERVAL_NS);
    sleep = MAX_SLEEP_NS;
    EXPECT_EQ(TickTimers(&s, 497 * MS, &sleep), F_POLL);  /* due within 3 ms */
    // The reload is a full interval; the 3 ms by which the poll came early are not added.
    EXPECT_EQ(s.poll.remain, POLL_INTERVAL_NS);
}

TEST(Timers, MagnetometerStartsThenReadsAfterTheMeasurementWait)
{
    LoopState s;
    InitLoopState(&s);
    int64_t d[4] = {-1, -1, -1, 20 * MS};
    bool acc_changed;
    ApplyDelays(&s, d, &acc_changed);
    int64_t sleep = MAX_SLEEP_NS;
    uint16_t f = TickTimers(&s, 0, &sleep);
    EXPECT_EQ(f, F_MAG_START | F_ACC);  /* both fire in the first cycle */
    // The test plays the loop's part here: after F_MAG_START it marks the measurement as running,
    // arms the wait and reloads the magnetometer timer.
    s.measuring = true;
    s.meas_wait = MEASURE_WAIT_NS;
    s.mag.remain = s.mag.interval;
    sleep = MAX_SLEEP_NS;
    EXPECT_EQ(TickTimers(&s, 4 * MS, &sleep), 0);
    // 4 ms of the 10 ms wait have passed. The 6 ms left come before slot 3, which still has 16 of
    // its 20 ms to go, so they set the sleep.
    EXPECT_EQ(sleep, 6 * MS);
    sleep = MAX_SLEEP_NS;
    EXPECT_EQ(TickTimers(&s, 6 * MS, &sleep) & F_MAG_READ, F_MAG_READ);
}

TEST(Ypr, AccuracyFollowsTheEstimatorLevels)
{
    // The accuracy follows the lower of the two levels, but does not drop below 1 while hdst is 1:
    // {1, 0} gives 1, and {0, 3} gives 0.
    struct {
        int32_t hdst;
        int16_t doe_level;
        int32_t accuracy, heading_acc;
    } cases[] = {
        {3, 3, 3, 360}, {3, 2, 2, 720}, {2, 2, 2, 720}, {2, 1, 1, 1440},
        {1, 0, 1, 1440}, {0, 3, 0, 11520},
    };
    for (auto& c : cases) {
        DaemonPrms p;
        InitPrms(&p);
        p.hdst = c.hdst;
        p.doe_level = c.doe_level;
        p.acc[0] = -5;
        p.hcal[2] = 321;
        p.quat[0] = 16384;
        p.quat[3] = 7;
        p.huncal[1] = 70000;
        p.hoffset[2] = -9;
        int32_t rec[VZ_YPR_WORDS];
        // The sensor flags passed along with F_SLOT3 must not reach word 0, which tells the
        // receiver which slots are due.
        BuildYPR(&p, F_SLOT3 | F_ACC | F_MAG_READ, rec);
        EXPECT_EQ(rec[0], F_SLOT3);
        EXPECT_EQ(rec[1], -5);
        EXPECT_EQ(rec[4], 3);
        EXPECT_EQ(rec[7], 321);
        EXPECT_EQ(rec[8], c.accuracy);
        // quat[0] comes after quat[3] in the record, so the two indices do not run in the same
        // order.
        EXPECT_EQ(rec[14], 7);
        EXPECT_EQ(rec[15], 16384);
        EXPECT_EQ(rec[16], c.heading_acc);
        EXPECT_EQ(rec[18], 70000);
        EXPECT_EQ(rec[22], -9);
    }
}

class Loop : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The fake must be in place before VZD_InitDevice, which already talks to the driver.
        drv.install();
        ASSERT_EQ(VZD_InitDevice(), 1);
        InitPrms(&prms);
        prms.layout = 1;
        for (auto& a : prms.asa)
            a = 0x80;
        // The stop request lives outside the fixture, so one left by an earlier test would end the
        // next loop early.
        StopMeasuring(0);
    }
    void TearDown() override { FakeDriver::uninstall(); }
    /* Runs the loop until n records were sent (virtual time). */
    void run_until_records(size_t n)
    {
        // The loop has no record limit, so the callback stops it from inside. The record is
        // already in drv.ypr when the callback runs, and none follows the n-th.
        drv.on_ypr = [this, n](const int32_t*) {
            if (drv.ypr.size() >= n)
                StopMeasuring(1);
        };
        EXPECT_EQ(MeasureSNGLoop(&prms), 0);
    }
    FakeDriver drv;
    DaemonPrms prms;
};

TEST_F(Loop, SendsRecordsAtEachSlotsRateAndPowersDownAtTheEnd)
{
    drv.delays[1] = 100 * MS;
    drv.delays[3] = 20 * MS;
    run_until_records(60);
    int slot1 = 0, slot3 = 0;
    for (auto& r : drv.ypr) {
        slot1 += (r[0] & F_SLOT1) != 0;
        slot3 += (r[0] & F_SLOT3) != 0;
        EXPECT_EQ(r[0] & ~F_SLOTS, 0);
    }
    // Slot 1 falls due together with every fifth slot 3 record and shares it, so 60 records hold
    // 60 slot 3 flags and about 12 slot 1 flags.
    EXPECT_EQ(slot3, 60);
    EXPECT_NEAR(slot1, 12, 1);
    // 60 records span 59 intervals.
    double seconds = (double)(drv.ypr_ns.back() - drv.ypr_ns.front()) / 1e9;
    EXPECT_NEAR(59 / seconds, 50.0, 1.0);
    /* Measurements ran: the calibrated field of the fake's counts. */
    EXPECT_EQ(drv.ypr.back()[5], 1000);
    EXPECT_EQ(drv.ypr.back()[6], 2000);
    EXPECT_EQ(drv.modes.back(), VZ_MODE_POWER_DOWN);
    EXPECT_GE(drv.resets, 1);  /* Init_Measure */
}

TEST_F(Loop, AllDisabledPollsTheDelaysEveryHalfSecondAndSendsNothing)
{
    int polls = 0;
    // The hook sees each driver request and returns the error to inject; 0 lets the request
    // through, so here it just counts.
    drv.fail = [&](unsigned long req) {
        if (req == VZ_IOC_GET_DELAY && ++polls >= 5)
            StopMeasuring(1);
        return 0;
    };
    int64_t start = drv.now_ns;
    EXPECT_EQ(MeasureSNGLoop(&prms), 0);
    EXPECT_TRUE(drv.ypr.empty());
    EXPECT_EQ(polls, 5);
    // The first read comes at the start, so five reads span four poll intervals, and each poll may
    // fire up to 3 ms early.
    EXPECT_NEAR((double)(drv.now_ns - start) / 1e6, 4 * 500.0, 4 * 3.0 + 1);
}

TEST_F(Loop, EnablingWhileRunningIsPickedUpByThePoll)
{
    int polls = 0;
    drv.fail = [&](unsigned long req) {
        // The delay changes during the second read, the first one made by the poll. If the poll
        // missed it, no record would come and the loop would not end.
        if (req == VZ_IOC_GET_DELAY && ++polls == 2)
            drv.delays[3] = 20 * MS;
        return 0;
    };
    run_until_records(10);
    EXPECT_EQ(drv.ypr.size(), 10u);
}

TEST_F(Loop, FailedReadsResetTheChipAndTheLoopGoesOn)
{
    drv.delays[3] = 20 * MS;
    int reads = 0;
    drv.fail = [&](unsigned long req) {
        if (req == VZ_IOC_GET_DATA && ++reads <= 2)
            return EIO;
        return 0;
    };
    // Counted from here, so that resets made during SetUp do not matter.
    int resets_before = drv.resets;
    run_until_records(10);
    EXPECT_EQ(drv.resets - resets_before, 3);  /* Init_Measure + two failed reads */
    EXPECT_EQ(drv.ypr.back()[5], 1000);
}

TEST_F(Loop, FailedFirstDelayReadEndsTheLoopAndStillPowersDown)
{
    drv.fail = [](unsigned long req) { return req == VZ_IOC_GET_DELAY ? EIO : 0; };
    EXPECT_EQ(MeasureSNGLoop(&prms), MV_HARD_ERROR);
    EXPECT_EQ(drv.modes.back(), VZ_MODE_POWER_DOWN);
}

// The fake reads 10, -20 and 1024 counts; ao[1] stays 0, so the y value passes unchanged.
TEST_F(Loop, AccelerometerIsReportedMinusItsOffset)
{
    drv.delays[3] = 20 * MS;
    prms.ao[0] = 10;
    prms.ao[2] = 24;
    run_until_records(3);
    EXPECT_EQ(drv.ypr.back()[1], 0);
    EXPECT_EQ(drv.ypr.back()[2], -20);
    EXPECT_EQ(drv.ypr.back()[3], 1000);
}
