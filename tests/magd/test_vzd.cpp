/* test_vzd.cpp -- the driver operations: argument checks, retries, closed
 * handle, pass-through of driver values. */
#include <gtest/gtest.h>

#include "fake_driver.h"
#include "magd/vzd.h"

using namespace magd;
using magdtest::FakeDriver;
using magdtest::LogCapture;

// Runs the driver operations against a fake driver that counts requests, keeps its own clock and
// can be told to fail. Each test starts with the fake installed and the device opened, sets the
// fake's fields, calls an operation, then checks the result, the request counters and the captured
// log. The fake has to be installed before the open, or the open would not reach it.
class Vzd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        drv.install();
        ASSERT_EQ(VZD_InitDevice(), 1);
    }
    void TearDown() override { FakeDriver::uninstall(); }
    FakeDriver drv;
    LogCapture log;
};

TEST_F(Vzd, RxDataReadsUpToFifteenRegistersAndRefusesSixteen)
{
    // The 0xAA fill makes the zero expected in buf[14] proof that the byte was written, not left
    // over.
    uint8_t buf[16];
    memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(VZD_RxData(0x00, buf, 15), 1);
    EXPECT_EQ(buf[0], 72);
    EXPECT_EQ(buf[1], 5);
    EXPECT_EQ(buf[14], 0);  /* cleared and filled by the driver */

    // An unchanged count shows that length 16 is refused before any request reaches the driver.
    int calls = drv.ioctl_calls;
    EXPECT_EQ(VZD_RxData(0x00, buf, 16), 0);
    EXPECT_EQ(drv.ioctl_calls, calls);
    EXPECT_TRUE(log.contains("VZD_RxData:1 Error."));
}

TEST_F(Vzd, MagneticDataRetriesWhileNotReady)
{
    struct Case {
        int64_t conv_ns;
        bool never;
        int expect_ok;
        int expect_requests;
    } cases[] = {
        {0, false, 1, 1},
        {25000000, false, 1, 4},  /* EAGAIN at 0, 10, 20 ms; ready at 30 */
        {0, true, 0, 5},          /* never ready: five requests, ~50 ms */
    };
    // The cases share one fake, so the request count restarts at 0 for each.
    for (const Case& c : cases) {
        drv.conv_ns = c.conv_ns;
        drv.never_ready = c.never;
        drv.data_requests = 0;
        ASSERT_EQ(VZD_SetMode(VZ_MODE_SINGLE), 1);
        int64_t start = drv.now_ns;
        uint8_t d[9];
        EXPECT_EQ(VZD_GetMagneticData(d), c.expect_ok) << c.conv_ns;
        EXPECT_EQ(drv.data_requests, c.expect_requests) << c.conv_ns;
        // Five requests 10 ms apart would end at 40 ms; the expected 50 ms on the fake's clock
        // includes a wait after the last one too.
        if (c.never) {
            EXPECT_EQ(drv.now_ns - start, 50000000);
        }
        if (c.expect_ok) {
            EXPECT_EQ(d[0], 1);
        }
    }
}

TEST_F(Vzd, MagneticDataStopsAtOtherErrors)
{
    // The hook returns the errno to inject, or 0 to let a request through. Unlike EAGAIN, EIO must
    // end the read after a single request.
    drv.fail = [](unsigned long req) { return req == VZ_IOC_GET_DATA ? EIO : 0; };
    uint8_t d[9];
    EXPECT_EQ(VZD_GetMagneticData(d), 0);
    EXPECT_EQ(drv.ioctl_calls, 1);
    EXPECT_TRUE(log.contains("VZD_GetMagneticData:2 ioctl Error ("));
}

TEST_F(Vzd, LayoutIsPassedThroughUnchecked)
{
    drv.layout = 200;
    int16_t layout = 0;
    EXPECT_EQ(VZD_GetLayout(&layout), 1);
    EXPECT_EQ(layout, 200);
}

TEST_F(Vzd, DelayArrayUsesTheFullBuffer)
{
    drv.delays[1] = 5000000;
    drv.delays[3] = 20000000;
    int64_t d[4] = {};
    EXPECT_EQ(VZD_GetDelay(d), 1);
    EXPECT_EQ(d[0], -1);
    EXPECT_EQ(d[1], 5000000);
    EXPECT_EQ(d[3], 20000000);
}

TEST_F(Vzd, EveryOperationFailsWithoutSystemCallOnAClosedHandle)
{
    // The count is taken after closing, so only the calls below can change it. VZD_SetYPR's result
    // is not checked; the count alone covers it.
    VZD_DeinitDevice();
    int calls = drv.ioctl_calls;
    uint8_t b[16];
    int16_t l;
    int32_t s;
    int64_t d[4];
    int16_t a[3];
    int32_t rec[VZ_YPR_WORDS] = {};
    EXPECT_EQ(VZD_RxData(0, b, 2), 0);
    EXPECT_EQ(VZD_Reset(), 0);
    EXPECT_EQ(VZD_SetMode(1), 0);
    EXPECT_EQ(VZD_GetSensorInfo(b), 0);
    EXPECT_EQ(VZD_GetSensorConf(b), 0);
    EXPECT_EQ(VZD_GetMagneticData(b), 0);
    EXPECT_EQ(VZD_GetOpenStatus(&s), 0);
    EXPECT_EQ(VZD_GetCloseStatus(&s), 0);
    EXPECT_EQ(VZD_GetDelay(d), 0);
    EXPECT_EQ(VZD_GetLayout(&l), 0);
    EXPECT_EQ(AOT_GetAccData(a), 0);
    EXPECT_EQ(AOT_InitDevice(), 0);
    VZD_SetYPR(rec);
    EXPECT_EQ(drv.ioctl_calls, calls);
    EXPECT_TRUE(log.contains("AOT_InitDevice:1 Error."));
    EXPECT_TRUE(log.contains("VZD_Reset:1 Error."));
}

TEST_F(Vzd, FailedOpenIsReportedAndLeavesTheHandleClosed)
{
    // SetUp has already opened the device, so it is closed first to make the next open a fresh
    // attempt.
    VZD_DeinitDevice();
    drv.open_fail_errno = ENOENT;
    EXPECT_EQ(VZD_InitDevice(), 0);
    EXPECT_FALSE(VZD_IsOpen());
    EXPECT_TRUE(log.contains("VZD_InitDevice:1 open Error (No such file or directory)."));
}
