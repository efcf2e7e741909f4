/* gsensor.cpp -- the accelerometer items "- 加速度传感器".
 *
 * The whole-phone item (test_gsensor_start) wants every axis to have seen
 * gravity at some moment, so the operator lays the handset on each side in
 * turn; the board item (test_gsensor_pcba_start) only wants Z. One worker
 * serves both; it passes the item by itself, the operator can only fail or
 * leave it.
 */
#include "items/gsensor.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/item_worker.h"
#include "items/items.h"
#include "screen/ui.h"

const gsensor_variant gsensor_hwcheck = {"/dev/dev_acc", GSENSOR_IOCTL_READ_XYZ, 9701, 10099};

int gsensor_vertical_only = 0;

namespace {

std::atomic<int> gsensor_running{0};
int32_t gsensor_data[3];   /* last reading X, Y, Z (worker only) */

int set_enable(int fd, int on) {
    int value = on;
    return hw::dev_ioctl(fd, GSENSOR_IOCTL_ENABLE, &value, sizeof value);
}

}  // namespace

int gsensor_in_window(int32_t value, const gsensor_variant* v) {
    int64_t a = value < 0 ? -(int64_t)value : (int64_t)value;
    return a >= v->window_min && a <= v->window_max;
}

int gsensor_open(const gsensor_variant* v) {
    int fd = hw::open(v->device, O_RDWR);
    CORE_LOG("Open %s fd:%d\n", v->device, fd);
    if (fd < 0 || set_enable(fd, 1) < 0) {
        CORE_LOG("Set G-sensor enable error: %s\n", strerror(errno));
        if (fd >= 0) hw::close(fd);
        return -1;
    }
    return fd;
}

void gsensor_close(int fd) {
    if (fd < 0) return;
    if (set_enable(fd, 0) < 0) CORE_LOG("Set G-sensor disable error: %s\n", strerror(errno));
    hw::close(fd);
}

int gsensor_read(int fd, const gsensor_variant* v, int32_t xyz[3]) {
    memset(xyz, 0, 3 * sizeof(int32_t));
    if (fd < 0) return -1;
    /* The request's size field says 4, the driver fills three ints. */
    int32_t buf[3] = {0, 0, 0};
    if (hw::dev_ioctl(fd, v->read_request, buf, sizeof buf) < 0) return -1;
    memcpy(xyz, buf, sizeof buf);
    return 0;
}

void* gsensor_thread(void*) {
    const gsensor_variant* v = &gsensor_hwcheck;
    const int vertical = gsensor_vertical_only;
    int passed[3] = {0, 0, 0};
    static const char* const kLabels[3] = {"X轴:", "Y轴:", "Z轴:"};
    static const char* const kPassLogs[3] = {"[%s] x_pass\n", "[%s] y_pass\n", "[%s] z_pass\n"};
    int colours[3] = {COLOR_GREEN, COLOR_GREEN, COLOR_GREEN};
    if (vertical) colours[0] = colours[1] = COLOR_WHITE;

    int fd = gsensor_open(v);
    int row = 2;
    if (fd < 0) {
        ui_set_color(COLOR_RED);
        row = ui_show_text(row, 0, "打开传感器失败!!!");
    }
    ui_set_color(COLOR_WHITE);
    row = ui_show_text(row, 0, "加速度传感器测试中...");
    row = ui_show_text(row, 0, vertical ? "请将手机沿垂直方向移动！" : "请手机水平、垂直和横向摆放！");
    const int axis_row = row;
    auto draw_labels = [&] {
        for (int i = 0; i < 3; i++) {
            ui_set_color(colours[i]);
            ui_show_text(axis_row + i, 0, kLabels[i]);
        }
    };
    draw_labels();
    fb_flip();

    while (!(passed[0] && passed[1] && passed[2]) && gsensor_running.load()) {
        hw::sleep_ms(200);
        ui_clear_rows(axis_row, 3);
        draw_labels();
        fb_flip();

        gsensor_read(fd, v, gsensor_data);
        for (int i = 0; i < 3; i++) {
            char text[16];
            snprintf(text, sizeof text, "%4d", gsensor_data[i]);
            ui_set_color(colours[i]);
            ui_show_text(axis_row + i, 5, text);
        }
        fb_flip();

        ui_set_color(COLOR_GREEN);
        for (int i = 0; i < 3; i++) {
            if (vertical && i < 2) {
                passed[i] = 1;   /* the board item does not judge X and Y */
                continue;
            }
            if (passed[i] || gsensor_in_window(gsensor_data[i], v)) {
                static const char* const kNames[3] = {"gravity-x", "gravity-y", "gravity-z"};
                if (!passed[i])
                    rr_measure(kNames[i], abs(gsensor_data[i]), nullptr,
                               {{RR_GREATER_THAN_OR_EQUAL, (double)v->window_min}, {RR_LESS_THAN_OR_EQUAL, (double)v->window_max}});
                passed[i] = 1;
                CORE_LOG(kPassLogs[i], "gsensor_thread");
                ui_show_text(axis_row + i, 15, "通过！");
                fb_flip();
            }
        }
    }
    /* The sensor is switched off before the pass is signalled; a worker
     * stopped by the operator leaves the verdict to the key that stopped it. */
    gsensor_close(fd);
    if (passed[0] && passed[1] && passed[2]) item_signal_pass(gsensor_running, 200);
    return nullptr;
}

namespace {

int run_gsensor_item(int vertical_only, int pause_ms) {
    gsensor_vertical_only = vertical_only;
    ui_clear_screen();
    ui_show_title("- 加速度传感器");
    gsensor_running = 1;
    pthread_t worker;
    bool started = item_start_worker(&worker, gsensor_thread,
                                     vertical_only ? "test_gsensor_pcba_start" : "test_gsensor_start");
    hw::sleep_ms(pause_ms);
    int ret = ui_wait_softkey(nullptr, "失败", "返回");
    gsensor_running = 0;
    if (started) pthread_join(worker, nullptr);
    return ret;
}

}  // namespace

int test_gsensor_start(void) { return run_gsensor_item(0, 1000); }
int test_gsensor_pcba_start(void) { return run_gsensor_item(1, 100); }
