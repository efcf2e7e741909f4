/* items_touch.cpp -- benchtest's touch screen item (3): free drawing along
 * two diagonal corridors, judged by the operator. Points come from the panel
 * named "focaltech_ts" in raw panel units (no scaling). */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

#include "benchtest/eng.h"
#include "platform/hw.h"
#include "platform/hw_input.h"
#include "screen/ui.h"

namespace {

/* Written by the item, polled by the worker at the top of each pass. */
std::atomic<int> g_tp_running{0};

// Each corridor lies between two parallel lines. On a 480 by 800 screen the falling one runs
// between (0,50)-(430,800) and (50,0)-(480,750); the other pair mirrors it.
void eng_tstest_show() {
    const int w = fb_width(), h = fb_height();
    eng_clear_screen();
    eng_set_color(0, 0, 255);
    ui_draw_line(0, 50, w - 50, h);
    ui_draw_line(50, 0, w, h - 50);
    ui_draw_line(w - 50, 0, 0, h - 50);
    ui_draw_line(w, 50, 50, h);
    eng_set_color(255, 255, 255);
    eng_title("Vantorix TouchScreen Test", 40);
    eng_title("Please touch along diagonal line", 100);
    fb_flip();
}

void* eng_tstest_thread(void* arg) {
    const int fd = *static_cast<int*>(arg);
    int x = 0, y = 0, last_x = 0, last_y = 0;
    bool got_x = false, got_y = false, report = false, pen_down = false;
    while (g_tp_running) {
        if (fd < 0) {
            hw::sleep_ms(100);
            continue;
        }
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        struct timeval tv = {1, 0};
        int n = hw::select(fd + 1, &rfds, nullptr, nullptr, &tv);
        if (n < 0) {
            ENG_LOG("%s: error from select (%d): %s\n", "eng_tstest_thread", errno, strerror(errno));
            hw::sleep_ms(100);
            continue;
        }
        if (n == 0) continue;
        struct input_event ev;
        ssize_t got = hw::read(fd, &ev, sizeof ev);
        if (got < ssize_t(sizeof ev)) {
            ENG_LOG("%s: read event too small %d\n", "eng_tstest_thread", int(got));
            if (got <= 0) hw::sleep_ms(100);
            continue;
        }
        if (ev.type == EV_ABS && ev.code == ABS_MT_POSITION_X) {
            got_x = true;
            x = ev.value;
            ENG_LOG("X:%d\n", x);
        } else if (ev.type == EV_ABS && ev.code == ABS_MT_POSITION_Y) {
            got_y = true;
            y = ev.value;
            ENG_LOG("Y:%d\n", y);
        } else if (ev.type == EV_SYN && ev.code == SYN_MT_REPORT) {
            report = true;
            ENG_LOG("SYN_MT_RP:%d\n", ev.value);
        } else if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
            ENG_LOG("SYN_RP:%d\n", ev.value);
            if (report && !got_x && !got_y) pen_down = false;  /* a lift */
            if (got_x && got_y) {
                got_x = got_y = false;
                eng_set_color(0, 255, 0);
                fb_fill_rect(x, y, x + 1, y + 1);
                if (pen_down) ui_draw_line(last_x, last_y, x, y);
                last_x = x;
                last_y = y;
                pen_down = true;
                fb_flip();
            }
            report = false;
        }
    }
    return nullptr;
}

}  // namespace

void eng_tp_start() {
    eng_tstest_show();
    int fd = vtrx_eng_openinput(O_RDONLY, "focaltech_ts");
    ENG_LOG("%s: fd=%d\n", "eng_tp_start", fd);
    if (fd < 0) eng_handle_result(ENG_TP, ENG_FAIL);
    g_tp_running = 1;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, eng_tstest_thread, &fd) == 0;
    eng_pass_fail_wait(ENG_TP);
    g_tp_running = 0;
    // The join comes before the close, so the worker cannot be waiting on a descriptor that is
    // already closed.
    if (started) pthread_join(t, nullptr);
    ENG_LOG("%s: Finish\n", "eng_tp_start");
    if (fd >= 0) hw::close(fd);
    hw::sleep(1);
}
