/* tp.cpp -- the touch screen item "- 触摸屏".
 *
 * A frame of rectangles covers the screen border; the operator drags a
 * finger along the edges, the track is drawn in white and each rectangle the
 * track reaches is outlined in green. The item passes by itself once every
 * rectangle is done and fails by itself when the touch panel cannot be used;
 * it has no softkeys.
 */
#include "items/tp.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/item_worker.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

// Runs the edge test as a worker thread that turns raw touch events into screen points, draws the
// stroke and marks the border rectangle under each new point. test_tp_start builds and draws the
// frame, starts the worker and waits until tp_finish pushes a verdict. After the start only the
// worker touches the frame, which therefore needs no lock; tp_running is the one value both
// threads use meanwhile. The join before returning keeps the next run from rebuilding the frame
// under a live worker.
tp_frame frame;   /* set up by the item before the worker starts, then the worker's */
std::atomic<int> tp_running{0};

void set_rect(tp_rect* r, int x0, int y0, int x1, int y1) {
    r->tl = {x0, y0};
    r->tr = {x1, y0};
    r->bl = {x0, y1};
    r->br = {x1, y1};
    r->done = 0;
}

}  // namespace

// Integer division leaves a strip outside the grid: 480 x 800 gives rectangles of 48 x 34, and 34
// * 23 = 782, so the lowest 18 pixel rows belong to no rectangle. The right column is measured
// back from w, so it meets the screen edge even when w is not a multiple of 10.
void tp_frame_init(tp_frame* f, int w, int h) {
    memset(f, 0, sizeof *f);
    f->w = w;
    f->h = h;
    f->rect_w = w / 10;
    f->rect_h = h / 23;
    const int rw = f->rect_w, rh = f->rect_h;
    for (int k = 0; k < TP_COLUMN_RECTS; k++) {
        set_rect(&f->left[k], 0, rh * k, rw, rh * (k + 1));
        set_rect(&f->right[k], w - rw, rh * k, w - 1, rh * (k + 1));
    }
    for (int k = 0; k < TP_ROW_RECTS; k++) {
        set_rect(&f->top[k], rw * k, 0, rw * (k + 1), rh);
        set_rect(&f->bottom[k], rw * k, rh * 22, rw * (k + 1), rh * 23);
    }
    // tp_frame_mark gives corner points to the side columns, so these four could never be marked.
    // Without presetting them the count would stop at 62 and the item could not pass.
    f->top[0].done = f->top[9].done = 1;
    f->bottom[0].done = f->bottom[9].done = 1;
    f->touched = 4;
}

// Finds the rectangle by division instead of a search. With 48 x 34 rectangles on a 480 x 800
// screen, (100, 760) is in neither column, 100 / 48 = 2, and 760 lies between 748 and 782, so it
// marks bottom[2].
tp_rect* tp_frame_mark(tp_frame* f, int x, int y) {
    // The size test also prevents a division by zero on a screen narrower than 10 or lower than 23
    // pixels.
    if (x < 0 || y < 0 || f->rect_w <= 0 || f->rect_h <= 0) return nullptr;
    tp_rect* r = nullptr;
    if (x <= f->rect_w) {
        // In the strip below the grid the index reaches 23 or more, hence the bound check.
        int i = y / f->rect_h;
        if (i < TP_COLUMN_RECTS) r = &f->left[i];
    } else if (x >= f->w - f->rect_w && x < f->w) {
        int i = y / f->rect_h;
        if (i < TP_COLUMN_RECTS) r = &f->right[i];
    } else {
        int i = x / f->rect_w;
        if (i < TP_ROW_RECTS) {
            if (y <= f->rect_h) r = &f->top[i];
            else if (y >= f->rect_h * 22 && y <= f->rect_h * 23) r = &f->bottom[i];
        }
    }
    // Counting a rectangle just once keeps touched equal to the number of done flags, which
    // tp_frame_complete relies on.
    if (!r || r->done) return nullptr;
    r->done = 1;
    f->touched++;
    return r;
}

int tp_frame_complete(const tp_frame* f) { return f->touched > TP_RECT_TOTAL - 1; }

namespace {

void line(tp_point a, tp_point b) { ui_draw_line(a.x, a.y, b.x, b.y); }

// Draws shared grid lines, not single rectangles, with the coordinates tp_frame_init uses; a
// change of geometry must be made in both. The column loops draw only upper edges, and the
// full-width line at rh * 23 closes the last rectangle.
void tp_draw_rects() {
    const int w = frame.w, h = frame.h, rw = frame.rect_w, rh = frame.rect_h;
    CORE_LOG("width=%d, height=%d\n\n", w, h);
    CORE_LOG("rect_w=%d, rect_h=%d\n\n", rw, rh);
    ui_set_color(COLOR_RED);
    ui_draw_line(0, 0, 0, h);
    ui_draw_line(rw, 0, rw, h);
    for (int k = 0; k < TP_COLUMN_RECTS; k++) ui_draw_line(0, rh * k, rw, rh * k);
    ui_draw_line(w - rw, 0, w - rw, h);
    ui_draw_line(w - 1, 0, w - 1, h);
    for (int k = 0; k < TP_COLUMN_RECTS; k++) ui_draw_line(w - rw, rh * k, w - 1, rh * k);
    ui_draw_line(0, 0, w, 0);
    ui_draw_line(0, rh, w, rh);
    for (int k = 0; k < TP_ROW_RECTS; k++) ui_draw_line(rw * k, 0, rw * k, rh);
    ui_draw_line(0, rh * 22, w, rh * 22);
    ui_draw_line(0, rh * 23, w, rh * 23);
    for (int k = 0; k < TP_ROW_RECTS; k++) ui_draw_line(rw * k, rh * 22, rw * k, rh * 23);
    fb_flip();
}

/* Shows the verdict. */
void tp_show_verdict(int result) {
    ui_clear_screen();
    ui_show_title("- 触摸屏");
    ui_set_color(result == RESULT_FAIL ? COLOR_RED : COLOR_GREEN);
    ui_show_text(3, 1, result == RESULT_FAIL ? "测试失败!" : "测试成功!");
    fb_flip();
}

/* The worker's end: the verdict, then the result offered until the item
 * takes it (a push made before the item's wait began would be lost). */
void tp_finish(int result) {
    tp_show_verdict(result);
    item_signal_result(tp_running, result, 200);
}

/* Marks the rectangle under (x, y); true once the frame is complete. */
bool tp_mark_rect(int x, int y) {
    if (tp_rect* r = tp_frame_mark(&frame, x, y)) {
        ui_set_color(COLOR_GREEN);
        line(r->tl, r->tr);
        line(r->tl, r->bl);
        line(r->tr, r->br);
        line(r->bl, r->br);
        CORE_LOG("rect_cnt=%d\n\n", frame.touched);
    }
    return tp_frame_complete(&frame);
}

// Leaves *max unchanged when the ioctl fails.
int axis_max(int fd, unsigned long request, int* max) {
    struct input_absinfo info;
    memset(&info, 0, sizeof info);
    if (hw::dev_ioctl(fd, request, &info, sizeof info) < 0) return -1;
    *max = info.maximum;
    return 0;
}

void* tp_thread(void*) {
    int pen_down = 0;
    int fd = input_open_by_name(O_RDONLY, "input_tp");
    if (fd < 0) {
        CORE_LOG("[%s]: open %s fail\n", "tp_thread", "input_tp");
        ui_set_color(COLOR_RED);
        ui_show_text(3, 3, "打开设备失败 >_<!");
        fb_flip();
        tp_finish(RESULT_FAIL);
        return nullptr;
    }
    tp_point cur = {0, 0}, last = {0, 0};
    int max_x = 0, max_y = 0;
    /* A maximum of 0 or less would divide by zero when scaling: such a
     * panel is as unusable as one without axis information. */
    if (axis_max(fd, EVIOCGABS(ABS_MT_POSITION_X), &max_x) < 0 ||
        axis_max(fd, EVIOCGABS(ABS_MT_POSITION_Y), &max_y) < 0 || max_x <= 0 || max_y <= 0) {
        CORE_LOG("can not get absinfo\n\n");
        hw::close(fd);
        tp_finish(RESULT_FAIL);
        return nullptr;
    }
    CORE_LOG("[%s]tp width=%d, height=%d\n\n", "tp_thread", max_x, max_y);

    bool x_seen = false, y_seen = false, report_seen = false;
    while (tp_running.load()) {
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        struct timeval tv = {1, 0};
        int ready = hw::select(fd + 1, &rfds, nullptr, nullptr, &tv);
        if (ready < 0) {
            CORE_LOG("[%s]: error from select (%d): %s\n", "tp_thread", ready, strerror(errno));
            hw::sleep_ms(1000);   /* a failing wait returns at once */
            continue;
        }
        if (ready == 0) {
            CORE_LOG("[%s]: timeout, %d\n", "tp_thread", (int)tv.tv_sec);
            continue;
        }
        struct input_event ev;
        ssize_t n = hw::read(fd, &ev, sizeof ev);
        if (n < (ssize_t)sizeof ev) {
            CORE_LOG("[%s]: read event too small %d\n", "tp_thread", (int)n);
            if (n <= 0) hw::sleep_ms(1000);   /* the panel went away: do not spin */
            continue;
        }
        if (ev.type == EV_ABS && ev.code == ABS_MT_POSITION_X) {
            x_seen = true;
            cur.x = (int)((int64_t)frame.w * ev.value / max_x);
        } else if (ev.type == EV_ABS && ev.code == ABS_MT_POSITION_Y) {
            y_seen = true;
            cur.y = (int)((int64_t)frame.h * ev.value / max_y);
        } else if (ev.type == EV_SYN && ev.code == SYN_MT_REPORT) {
            report_seen = true;
            if (!pen_down) {
                pen_down = 1;   /* the first point of a stroke is not tested */
                last = cur;
            } else if ((cur.x != last.x || cur.y != last.y) && (last.x != 0 || last.y != 0)) {
                ui_set_color(COLOR_WHITE);
                line(last, cur);
                bool complete = tp_mark_rect(cur.x, cur.y);
                last = cur;
                fb_flip();
                if (complete) break;
            }
        } else if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
            if (report_seen && !x_seen && !y_seen) pen_down = 0;   /* finger lifted */
            x_seen = y_seen = report_seen = false;
        }
    }
    hw::close(fd);
    if (tp_frame_complete(&frame)) tp_finish(RESULT_PASS);
    return nullptr;
}

}  // namespace

int test_tp_start(void) {
    tp_frame_init(&frame, fb_width(), fb_height());
    ui_clear_screen();
    tp_draw_rects();
    tp_running = 1;
    pthread_t worker;
    if (!item_start_worker(&worker, tp_thread, "test_tp_start")) {
        tp_running = 0;
        tp_show_verdict(RESULT_FAIL);
        return RESULT_FAIL;
    }
    int ret = ui_wait_result();
    tp_running = 0;
    pthread_join(worker, nullptr);
    hw::sleep_ms(1000);
    return ret;
}
