/* vzd.cpp -- the magnetometer driver's requests, one operation each. */
#include "magd/vzd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "magd/log.h"
#include "platform/hw.h"

namespace magd {

namespace {

int default_open(const char* abs, int flags) { return hw::open(abs, flags); }
void default_sleep(int64_t ms) { hw::sleep_ms(ms); }
void default_sleep_ns(int64_t ns)
{
    // Rounds up to whole microseconds, so 1 ns sleeps 1 us and 1500 ns sleeps 2 us; plain division
    // would turn a wait below 1 us into none. Zero or negative values return at once.
    if (ns > 0)
        hw::usleep((uint64_t)((ns + 999) / 1000));
}

const VzdOps kDefaultOps = {default_open, hw::dev_ioctl, hw::close, default_sleep,
                            hw::monotonic_ns, default_sleep_ns};
VzdOps g_ops = kDefaultOps;

/* Shared by the main thread (open, close, status) and the measurement thread. */
std::atomic<int> g_fd{-1};

constexpr int kDataTries = 5;
constexpr int64_t kDataRetryMs = 10;

/* One request on the open handle; logs and returns 0 on any failure. */
int16_t request(const char* fn, int check, unsigned long req, void* arg, size_t size)
{
    int fd = g_fd.load();
    if (fd < 0) {
        MAGD_ERR(fn, check);
        return 0;
    }
    if (g_ops.ioctl(fd, req, arg, size) < 0) {
        // errno is copied first because logging may change it.
        int err = errno;
        MAGD_SYSERR(fn, check + 1, "ioctl", err);
        return 0;
    }
    return 1;
}

}  // namespace

// The table is copied, so the caller's struct need not outlive the call.
void VZD_SetOps(const VzdOps* ops) { g_ops = ops ? *ops : kDefaultOps; }
const VzdOps& VZD_Ops() { return g_ops; }

bool VZD_IsOpen() { return g_fd.load() >= 0; }

int16_t VZD_InitDevice()
{
    // A repeated call keeps the handle that is already open.
    if (g_fd.load() < 0) {
        int fd = g_ops.open(VZ_DEVICE, O_RDWR);
        if (fd < 0) {
            int err = errno;
            MAGD_SYSERR("VZD_InitDevice", 1, "open", err);
            return 0;
        }
        g_fd.store(fd);
    }
    if (!AOT_InitDevice()) {
        VZD_DeinitDevice();
        return 0;
    }
    return 1;
}

int16_t VZD_DeinitDevice()
{
    // The exchange hands the descriptor to one caller only, so two threads closing at once cannot
    // close the same number twice. Closing a closed handle still returns 1.
    int fd = g_fd.exchange(-1);
    if (fd >= 0)
        g_ops.close(fd);
    return 1;
}

int16_t VZD_RxData(uint8_t reg, uint8_t* buf, int length)
{
    // The count byte and 15 values fill the 16-byte buffer, hence the strict upper bound.
    if (length < 0 || length >= (int)VZ_RWBUF_SIZE || !buf) {
        MAGD_ERR("VZD_RxData", 1);
        return 0;
    }
    memset(buf, 0, (size_t)length);
    uint8_t rw[VZ_RWBUF_SIZE] = {};
    rw[0] = (uint8_t)length;
    rw[1] = reg;
    if (!request("VZD_RxData", 2, VZ_IOC_RXDATA, rw, sizeof(rw)))
        return 0;
    // The reply starts at rw[1], over the register number sent there: for length 3, rw[1] to rw[3]
    // are copied. If the request fails, buf stays zeroed.
    memcpy(buf, rw + 1, (size_t)length);
    return 1;
}

int16_t VZD_Reset() { return request("VZD_Reset", 1, VZ_IOC_RESET, nullptr, 0); }

int16_t VZD_SetMode(uint8_t mode)
{
    uint8_t m = mode;
    return request("VZD_SetMode", 1, VZ_IOC_SET_MODE, &m, sizeof(m));
}

void VZD_SetYPR(const int32_t record[VZ_YPR_WORDS])
{
    int32_t rec[VZ_YPR_WORDS];
    memcpy(rec, record, sizeof(rec));
    request("VZD_SetYPR", 1, VZ_IOC_SET_YPR, rec, sizeof(rec));
}

int16_t VZD_GetSensorInfo(uint8_t out[2])
{
    memset(out, 0, 2);
    return request("VZD_GetSensorInfo", 1, VZ_IOC_GET_INFO, out, 2);
}

int16_t VZD_GetSensorConf(uint8_t out[3])
{
    memset(out, 0, 3);
    return request("VZD_GetSensorConf", 1, VZ_IOC_GET_CONF, out, 3);
}

int16_t VZD_GetMagneticData(uint8_t out[VZ_DATA_SIZE])
{
    // Does not go through request(), which would log EAGAIN as a failure instead of trying again.
    memset(out, 0, VZ_DATA_SIZE);
    int fd = g_fd.load();
    if (fd < 0) {
        MAGD_ERR("VZD_GetMagneticData", 1);
        return 0;
    }
    for (int i = 0; i < kDataTries; i++) {
        if (g_ops.ioctl(fd, VZ_IOC_GET_DATA, out, VZ_DATA_SIZE) >= 0)
            return 1;
        int err = errno;
        if (err != EAGAIN) {
            MAGD_SYSERR("VZD_GetMagneticData", 2, "ioctl", err);
            return 0;
        }
        // Also runs after the fifth EAGAIN, so giving up takes about 50 ms.
        g_ops.sleep_ms(kDataRetryMs);
    }
    MAGD_ERR("VZD_GetMagneticData", 3);
    return 0;
}

int16_t VZD_GetOpenStatus(int32_t* out)
{
    // out is not cleared beforehand, unlike in the sensor getters, so its value counts only when 1
    // is returned.
    return request("VZD_GetOpenStatus", 1, VZ_IOC_GET_OPEN_STATUS, out, sizeof(*out));
}

int16_t VZD_GetCloseStatus(int32_t* out)
{
    return request("VZD_GetCloseStatus", 1, VZ_IOC_GET_CLOSE_STATUS, out, sizeof(*out));
}

int16_t VZD_GetDelay(int64_t out[VZ_NUM_DELAYS])
{
    return request("VZD_GetDelay", 1, VZ_IOC_GET_DELAY, out, sizeof(int64_t) * VZ_NUM_DELAYS);
}

int16_t VZD_GetLayout(int16_t* out)
{
    // The driver fills one byte, widened here; on failure *out keeps its old value.
    uint8_t layout = 0;
    if (!request("VZD_GetLayout", 1, VZ_IOC_GET_LAYOUT, &layout, sizeof(layout)))
        return 0;
    *out = (int16_t)layout;
    return 1;
}

int16_t AOT_InitDevice()
{
    // Opens nothing: the accelerometer shares the magnetometer's handle, so VZD_InitDevice must
    // store it before calling this.
    if (g_fd.load() < 0) {
        MAGD_ERR("AOT_InitDevice", 1);
        return 0;
    }
    return 1;
}

int16_t AOT_GetAccData(int16_t out[3])
{
    return request("AOT_GetAccData", 1, VZ_IOC_GET_ACC, out, sizeof(int16_t) * 3);
}

int16_t AOT_SetEnable(int) { return 1; }
int16_t AOT_SetDelay(int64_t) { return 1; }

}  // namespace magd
