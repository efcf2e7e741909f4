/* vzd.h -- magnetometer (VZD_) and accelerometer (AOT_) operations over the
 * driver node "/dev/vz3310_dev".
 *
 * One process-wide handle, -1 while closed. Every operation returns 1 on
 * success and 0 on failure and logs its own failure (tag "MAGD2"); callers
 * only look at the value. Only VZD_InitDevice opens the handle.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace magd {

/* Driver requests (ioctl type 0xA1). The size encoded in VZ_IOC_GET_DELAY is
 * the driver's; the daemon's buffer is the full 32-byte delay array. */
constexpr unsigned long VZ_IOC_RXDATA = 0xC001A101UL;
constexpr unsigned long VZ_IOC_RESET = 0x0000A103UL;
constexpr unsigned long VZ_IOC_SET_MODE = 0x4001A110UL;
constexpr unsigned long VZ_IOC_SET_YPR = 0x405CA111UL;
constexpr unsigned long VZ_IOC_GET_INFO = 0x8002A120UL;
constexpr unsigned long VZ_IOC_GET_CONF = 0x8003A121UL;
constexpr unsigned long VZ_IOC_GET_DATA = 0x8009A122UL;
constexpr unsigned long VZ_IOC_GET_OPEN_STATUS = 0x8004A123UL;
constexpr unsigned long VZ_IOC_GET_CLOSE_STATUS = 0x8004A124UL;
constexpr unsigned long VZ_IOC_GET_DELAY = 0x8008A125UL;
constexpr unsigned long VZ_IOC_GET_LAYOUT = 0x8001A126UL;
constexpr unsigned long VZ_IOC_GET_ACC = 0x8006A130UL;

constexpr const char* VZ_DEVICE = "/dev/vz3310_dev";

/* Sizes of the request buffers, in bytes. */
constexpr size_t VZ_RWBUF_SIZE = 16;   /* [0] count (1..15), [1] register; values from [1] */
constexpr size_t VZ_DATA_SIZE = 9;     /* ST1, HXL, HXH, HYL, HYH, HZL, HZH, -, ST2 */
constexpr int VZ_YPR_WORDS = 23;
constexpr int VZ_NUM_DELAYS = 4;

/* Chip registers and modes. */
constexpr uint8_t VZ_REG_WIA1 = 0x00;
constexpr uint8_t VZ_REG_ASAX = 0x60;
constexpr uint8_t VZ_MODE_POWER_DOWN = 0x00;
constexpr uint8_t VZ_MODE_SINGLE = 0x01;
constexpr uint8_t VZ_MODE_SELF_TEST = 0x10;
constexpr uint8_t VZ_MODE_FUSE_ACCESS = 0x1F;

/* The system calls behind the operations. The defaults are the platform
 * seam's; tests plug in a fake driver. */
struct VzdOps {
    int (*open)(const char* abs, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg, size_t size);
    int (*close)(int fd);
    void (*sleep_ms)(int64_t ms);
    int64_t (*monotonic_ns)();          /* the measurement loop's clock */
    void (*sleep_ns)(int64_t ns);       /* the measurement loop's sleeps */
};
/* The installed operations (for the loop's clock and sleeps). */
const VzdOps& VZD_Ops();
/* Installs ops (null restores the defaults). Call only while no operation runs. */
void VZD_SetOps(const VzdOps* ops);

int16_t VZD_InitDevice();
int16_t VZD_DeinitDevice();
/* True while the handle is open. */
bool VZD_IsOpen();

int16_t VZD_RxData(uint8_t reg, uint8_t* buf, int length);
int16_t VZD_Reset();
int16_t VZD_SetMode(uint8_t mode);
/* Failure is only logged. */
void VZD_SetYPR(const int32_t record[VZ_YPR_WORDS]);
int16_t VZD_GetSensorInfo(uint8_t out[2]);
int16_t VZD_GetSensorConf(uint8_t out[3]);
/* Up to 5 requests, 10 ms apart while the driver answers EAGAIN. */
int16_t VZD_GetMagneticData(uint8_t out[VZ_DATA_SIZE]);
/* Both block in the driver until the state changes. */
int16_t VZD_GetOpenStatus(int32_t* out);
int16_t VZD_GetCloseStatus(int32_t* out);
int16_t VZD_GetDelay(int64_t out[VZ_NUM_DELAYS]);
int16_t VZD_GetLayout(int16_t* out);

int16_t AOT_InitDevice();
int16_t AOT_GetAccData(int16_t out[3]);
/* Hooks for an accelerometer that would need its own enabling: no-ops. */
int16_t AOT_SetEnable(int on);
int16_t AOT_SetDelay(int64_t interval_ns);

}  // namespace magd
