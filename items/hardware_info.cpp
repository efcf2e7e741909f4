/* hardware_info.cpp -- the hardware information screen ("- 硬件信息") of the
 * top menu: the parts the hardware-information driver names, one a row, and
 * the serial number. The camera library is loaded first and its low-level
 * start-up run, so that the driver can name the camera sensors. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "items/camera_lib.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

/* Request: read-write, type 'H', a 64-byte text buffer. */
struct hwinfo_request {
    unsigned number;
    const char* part;
    const char* row_format;
    const char* fail_format;
};
const hwinfo_request hwinfo_requests[] = {
    {0xC0404803, "flash", "FLASH: %s", "Get flash info fail: %s\n"},
    {0xC0404801, "lcd", "LCD: %s", "Get LCD info fail: %s\n"},
    {0xC0404802, "tp", "TP: %s", "Get TP info fail: %s\n"},
    {0xC0404805, "main_camera", "MAIN_CAMERA: %s", "Get Camera_Main info fail: %s\n"},
    {0xC0404804, "sub_camera", "SUB_CAMERA: %s", "Get Camera_Sub info fail: %s\n"},
    {0xC0404806, "acc", "ACC: %s", "Get accelerometer info fail: %s\n"},
    {0xC0404807, "alsps", "ALSPS: %s", "Get alsps info fail: %s\n"},
    {0xC0404811, "wifi", "WIFI: %s", "Get wifi info fail: %s\n"},
    {0xC0404810, "bt", "BT: %s", "Get bt info fail: %s\n"},
    {0xC0404813, "fm", "FM: %s", "Get magnetometer info fail: %s\n"},
    {0xC0404812, "gps", "GPS: %s", "Get GPS info fail: %s\n"},
};
constexpr size_t HWINFO_TEXT_SIZE = 64;

static_assert(sizeof hwinfo_requests / sizeof hwinfo_requests[0] == HARDWARE_PART_COUNT);

/* The library stays loaded for the life of the program. */
camera_lib hwinfo_camera;

}  // namespace

int hardware_info_parts(rr_part* parts, char text[][64]) {
    int fd = hw::open("/dev/hardwareinfo", O_RDWR);
    if (fd < 0) return 0;
    int n = 0;
    for (const hwinfo_request& r : hwinfo_requests) {
        char buf[HWINFO_TEXT_SIZE] = {};
        /* A part the driver cannot name yet (a camera not probed) gives no text. */
        if (hw::dev_ioctl(fd, r.number, buf, sizeof buf) < 0 || !buf[0]) continue;
        snprintf(text[n], HWINFO_TEXT_SIZE, "%.*s", (int)sizeof buf - 1, buf);
        parts[n] = {r.part, text[n]};
        n++;
    }
    hw::close(fd);
    return n;
}

int hardware_show(void) {
    CORE_LOG("%s enter\n\n", "hardware_show");
    if (camera_lib_load(&hwinfo_camera) != 0) {
        CORE_LOG("%s fail dlopen\n\n", "hardware_show");
        return -1;
    }
    if (hwinfo_camera.lowlevel_init) {
        int rc = hwinfo_camera.lowlevel_init();
        if (rc != 0) {
            CORE_LOG("%s camera_lowlevel_init fail, ret=%d\n\n", "hardware_show", rc);
            return -1;
        }
    } else {
        CORE_LOG("ttt get camera_lowlevel_init fail\n\n");
    }

    CORE_LOG("==== hardware_show ====\n\n");
    ui_clear_screen();
    ui_show_title("硬件信息");
    ui_set_color(COLOR_WHITE);

    int fd = hw::open("/dev/hardwareinfo", O_RDWR);
    if (fd < 0) {
        CORE_LOG("==== hardware_show ====\n\n");
        return -14;
    }

    /* One buffer for every request: a failure leaves "Fail" for its row, a
     * success replaces whatever the previous request left. */
    char text[HWINFO_TEXT_SIZE] = "Unknown";
    char line[HWINFO_TEXT_SIZE + 32];
    int row = 3;
    for (const hwinfo_request& r : hwinfo_requests) {
        if (hw::dev_ioctl(fd, r.number, text, sizeof text) < 0) {
            CORE_LOG(r.fail_format, strerror(errno));
            snprintf(text, sizeof text, "%s", "Fail");
        }
        text[sizeof text - 1] = 0;   /* a driver that fills all 64 bytes still ends the text */
        snprintf(line, sizeof line, r.row_format, text);
        row = ui_show_text(row, 0, line);
    }

    char serial[hw::PROP_VALUE_MAX];
    hw::property_get("ro.serialno", serial, "");
    row = ui_show_text(row + 1, 0, "Serial Number:");
    ui_show_text(row, 3, serial);
    fb_flip();

    ui_wait_softkey(nullptr, nullptr, "返回");
    hw::close(fd);
    return 0;
}
