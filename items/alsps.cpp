/* alsps.cpp -- the proximity and light sensor item "- 光距离传感器".
 *
 * The operator covers the sensor and uncovers it again and holds the handset
 * to the light. The worker reads the sensor's input device "input_alsps":
 * the second distance event passes the proximity sensor, a light level above
 * 11 lux the light sensor; with both passed the item passes by itself.
 */
#include "items/alsps.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/item_worker.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

constexpr const char* kControlDevice = "/dev/dev_alsps";

std::atomic<int> alsps_running{0};
alsps_state alsps;          /* written by the worker (and reset by the item before it starts) */
int alsps_control_fd = -1;  /* shared by the two calls of lsensor_enable */

void alsps_show() {
    char text[64];
    ui_clear_rows(3, 2);
    ui_set_color(alsps.proximity_passed ? COLOR_GREEN : COLOR_RED);
    int row = ui_show_text(3, 0, alsps.proximity != 0 ? "Proximity Sensor Far" : "Proximity Sensor Near");
    ui_set_color(alsps.light_passed ? COLOR_GREEN : COLOR_RED);
    snprintf(text, sizeof text, "%s %d", "Light Sensor Lux: ", alsps.lux);
    ui_show_text(row, 0, text);
    fb_flip();
}

void* alsps_thread(void*) {
    int fd = input_open_by_name(O_RDONLY, "input_alsps");
    if (fd < 0) {
        /* The operator decides; the message replaces the status rows. */
        ui_clear_rows(3, 2);
        ui_set_color(COLOR_RED);
        ui_show_text(3, 0, "打开设备失败 >_<!");
        fb_flip();
        return nullptr;
    }
    lsensor_enable(1);
    hw::sleep_ms(200);
    while (!(alsps.proximity_passed && alsps.light_passed) && alsps_running.load()) {
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        struct timeval tv = {1, 0};
        int ready = hw::select(fd + 1, &rfds, nullptr, nullptr, &tv);
        if (ready < 0) hw::sleep_ms(1000);   /* a failing wait returns at once */
        if (ready <= 0) continue;
        struct input_event ev;
        ssize_t n = read(fd, &ev, sizeof ev);
        if (n < (ssize_t)sizeof ev) {
            if (n == 0) hw::sleep_ms(1000);   /* the device went away: do not spin */
            continue;
        }
        int kind = alsps_apply_event(&alsps, &ev, ALSPS_LIGHT_THRESHOLD);
        if (kind == 1) CORE_LOG("P:%d\n\n", alsps.proximity);
        if (kind == 2) CORE_LOG("L:%d\n\n", alsps.lux);
        if (kind != 0) alsps_show();
    }
    bool passed = alsps.proximity_passed && alsps.light_passed;
    rr_measure("proximity-events", alsps.proximity_events, nullptr, {{RR_GREATER_THAN, 1}});
    rr_measure("light", alsps.lux, "lux", {{RR_GREATER_THAN, ALSPS_LIGHT_THRESHOLD}});
    lsensor_enable(0);
    hw::close(fd);
    if (passed) item_signal_pass(alsps_running, 200);
    return nullptr;
}

}  // namespace

void alsps_reset(alsps_state* s) {
    memset(s, 0, sizeof *s);
    s->proximity = 1;
}

int alsps_apply_event(alsps_state* s, const struct input_event* ev, int light_threshold) {
    if (ev->type != EV_ABS) return 0;
    if (ev->code == ABS_DISTANCE) {
        s->proximity_events++;
        s->proximity = ev->value;
        if (s->proximity_events > 1) s->proximity_passed = 1;
        return 1;
    }
    if (ev->code == ABS_MISC) {
        s->lux = ev->value;
        if (s->lux > light_threshold) s->light_passed = 1;
        return 2;
    }
    return 0;
}

int alsps_set_flags(int fd, int value, int* lerr, int* perr) {
    int v = value;
    *lerr = hw::dev_ioctl(fd, LTR_IOCTL_SET_LFLAG, &v, sizeof v) < 0 ? -errno : 0;
    v = value;
    *perr = hw::dev_ioctl(fd, LTR_IOCTL_SET_PFLAG, &v, sizeof v) < 0 ? -errno : 0;
    return *lerr == 0 && *perr == 0 ? 0 : -1;
}

void lsensor_enable(int enable) {
    if (enable == 1) {
        if (alsps_control_fd >= 0) hw::close(alsps_control_fd);
        alsps_control_fd = hw::open(kControlDevice, O_RDWR);
        if (alsps_control_fd < 0) {
            CORE_LOG("[%s]:open %s fail\n\n", "lsensor_enable", kControlDevice);
            return;
        }
    }
    if (alsps_control_fd >= 0) {
        int lerr, perr;
        alsps_set_flags(alsps_control_fd, enable, &lerr, &perr);
        if (lerr) CORE_LOG("[%s]:set lflag %d fail, err:%s\n\n", "lsensor_enable", enable, strerror(-lerr));
        if (perr) CORE_LOG("[%s]:set pflag %d fail, err:%s\n\n", "lsensor_enable", enable, strerror(-perr));
    }
    if (enable == 0 && alsps_control_fd >= 0) {
        hw::close(alsps_control_fd);
        alsps_control_fd = -1;
    }
}

int test_alsps_start(void) {
    ui_clear_screen();
    ui_show_title("- 光距离传感器");
    alsps_reset(&alsps);
    alsps_show();
    alsps_running = 1;
    pthread_t worker;
    bool started = item_start_worker(&worker, alsps_thread, "test_alsps_start");
    hw::sleep_ms(100);
    int ret = ui_wait_softkey(nullptr, "失败", "返回");
    alsps_running = 0;
    if (started) pthread_join(worker, nullptr);
    return ret;
}
