/* rtc.cpp -- the real-time clock item ("- RTC时钟"): sets the clock to a
 * fixed time, shows it ticking for four seconds and passes when the clock
 * could be set. The worker decides; the item waits for its result. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

constexpr int RTC_SET_SECONDS = 1415750397;
enum { RTC_SET_FAILED = 1, RTC_SET_OK = 2 };

/* 2 set, 1 not set; reset at the start of every run, so that a run in which
 * the device cannot be opened fails instead of repeating an older verdict. */
int rtc_state = RTC_SET_FAILED;
int rtc_running = 0;

void* rtc_thread(void*) {
    int r = fb_height() / 70;
    int k = fb_width() / 36 - 6;
    ui_set_color(COLOR_WHITE);
    ui_show_text(r - 1, k, "实时时钟");

    CORE_LOG("the setting time shown by seconds is:%d!\n\n", RTC_SET_SECONDS);
    int fd = hw::open("/dev/rtc0", O_RDWR);
    if (fd >= 0) {
        struct timeval tv = {RTC_SET_SECONDS, 0};
        rtc_state = hw::settimeofday(&tv) == 0 ? RTC_SET_OK : RTC_SET_FAILED;
        hw::close(fd);
    } else {
        CORE_LOG("[%s]: open %s fail\n", "rtc_thread", "/dev/rtc0");
    }

    for (int i = 0; i < 4 && rtc_running == 1; i++) {
        time_t now = hw::time(nullptr);
        struct tm tm;
        hw::localtime_r(&now, &tm);
        char text[16];
        snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        ui_clear_rows(r, 1);
        ui_set_color(COLOR_GREEN);
        ui_show_text(r, k, text);
        fb_flip();
        hw::sleep(1);
    }

    if (rtc_state == RTC_SET_OK) {
        ui_set_color(COLOR_GREEN);
        ui_show_text(r + 1, k, "测试成功!");
    } else {
        ui_set_color(COLOR_RED);
        ui_show_text(r + 1, k, "测试失败!");
    }
    fb_flip();
    ui_push_result_key(rtc_state);
    return nullptr;
}

}  // namespace

int test_rtc_start(void) {
    ui_clear_screen();
    ui_show_title("- RTC时钟");
    rtc_state = RTC_SET_FAILED;
    rtc_running = 1;
    pthread_t worker;
    bool started = pthread_create(&worker, nullptr, rtc_thread, nullptr) == 0;
    if (!started) {
        CORE_LOG("[%s]: cannot start rtc_thread\n\n", "test_rtc_start");
        rtc_running = 0;
        return RESULT_FAIL;
    }
    hw::sleep(1);
    int result = ui_wait_result();
    rtc_running = 0;
    pthread_join(worker, nullptr);
    hw::sleep(1);
    return result;
}
