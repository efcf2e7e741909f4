/* items_output.cpp -- benchtest's vibrator (1), backlight (2) and camera
 * (9, 10) items, on the device code of hwcheck's items. */
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "benchtest/eng.h"
#include "items/backlight.h"
#include "items/camera.h"
#include "items/vibrator.h"
#include "platform/hw.h"
#include "screen/ui.h"

/* ---- Vibrator (1) ------------------------------------------------------------------------ */

namespace {
// Draws the whole screen from scratch and keeps no state, so eng_vibratortest_on can call it both
// before and after it starts the motor.
void eng_vibratortest_show() {
    ENG_LOG("%s\n", "eng_vibratortest_show");
    eng_clear_screen();
    eng_set_color(0, 0, 0, 0);
    fb_fill_rect(0, 0, fb_width(), fb_height());
    eng_set_color(255, 255, 255);
    eng_title("Vantorix VIBRATOR TEST", 80);
    eng_set_color(0, 255, 0);
    eng_draw_text(fb_width() / 2 - 50, fb_height() / 2, "VIB: Finish");
    fb_flip();
}
}  // namespace

// A failed enable is only logged. The screen and the wait follow in either case, so the verdict is
// left to the operator.
void eng_vibratortest_on() {
    eng_vibratortest_show();
    /* Half of hwcheck's run, and no pauses around it. */
    if (vibrator_enable(1500) == -1) ENG_LOG("%s: open %s fail\n", "eng_vibratortest_on", VIBRATOR_ENABLE_FILE);
    eng_vibratortest_show();
    eng_pass_fail_wait(ENG_VIBRATOR);
}

/* ---- Backlight (2) ----------------------------------------------------------------------- */

namespace {
// Set by the item, cleared once the operator has answered. The worker looks at it only at the head
// of a blink round, so a round that has begun runs to its end.
std::atomic<int> g_backlight_running{0};
// Written by the worker alone and read by eng_backlighttest_show to add the finish text. The
// worker clears it first, so a second run does not open with the text of the last one.
std::atomic<int> g_backlight_finished{0};

// Gives the brightness limit from the file, or 0 when read_ret is negative. With a limit of 0 the
// bright half of a blink writes 0 as well, so that light does not blink. A read_ret of exactly 0
// is logged, but the value is still used.
int read_max(const char* file) {
    int read_ret = 0;
    int v = backlight_read_max(file, &read_ret);
    if (read_ret < 0) {
        ENG_LOG("%s: open %s fail\n", "eng_backlighttest_thread", file);
        return 0;
    }
    ENG_LOG("%s: open %s sucess\n", "eng_backlighttest_thread", file);
    if (read_ret <= 0) ENG_LOG("%s: read %s fail\n", "eng_backlighttest_thread", file);
    ENG_LOG("%s: read %d fail\n", "eng_backlighttest_thread", v);
    return v;
}

void eng_backlighttest_show() {
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    fb_fill_rect(0, 0, fb_width(), fb_height());
    eng_set_color(0, 0, 0);
    eng_title("Vantorix BACKLIGHT TEST", 80);
    if (g_backlight_finished) {
        eng_set_color(0, 255, 0);
        eng_draw_text(fb_width() / 2 - 50, fb_height() / 2, "Pass: Finish");
    }
    eng_draw_pass_fail_hint();
    fb_flip();
}

// Both lights change together: (0, 0) is the dark half of a round, the two limits the bright half.
void set_lights(int lcd, int key) {
    backlight_write(LCD_BACKLIGHT_FILE, lcd, "eng_lcdbacklight_test");
    backlight_write(KEY_BACKLIGHT_FILE, key, "eng_keybacklight_test");
}

// A full run takes about 8 seconds: 1 with the first screen, three rounds of 1 dark and 1 bright,
// and 1 before the finish screen.
void* eng_backlighttest_thread(void*) {
    g_backlight_finished = 0;
    int max_lcd = read_max(LCD_BACKLIGHT_MAX_FILE);
    int max_key = read_max(KEY_BACKLIGHT_MAX_FILE);
    ENG_LOG("%s max_lcd=%d; max_key=%d\n", "eng_backlighttest_thread", max_lcd, max_key);
    eng_backlighttest_show();
    hw::sleep(1);
    // Each round ends with the bright write, so stopping between rounds does not leave the display
    // at 0. A key pressed just after a round starts is followed by up to 3 more seconds: 2 for the
    // round and 1 below.
    for (int i = 0; i < 3 && g_backlight_running; i++) {
        set_lights(0, 0);
        hw::sleep(1);
        set_lights(max_lcd, max_key);
        hw::sleep(1);
    }
    hw::sleep(1);
    g_backlight_finished = 1;
    eng_backlighttest_show();
    return nullptr;
}
}  // namespace

void eng_backlighttest_start() {
    /* The flag is set before the worker starts, so it never sees 0 first. */
    g_backlight_running = 1;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, eng_backlighttest_thread, nullptr) == 0;
    ENG_LOG("%s: Waiting Key\n\n", "eng_backlighttest_start");
    eng_handle_softkey(ENG_BACKLIGHT);
    g_backlight_running = 0;
    // The worker still draws its finish screen after the flag is cleared; the join keeps that from
    // landing on top of whatever is drawn after this item.
    if (started) pthread_join(t, nullptr);
}

/* ---- Cameras (9, 10) ------------------------------------------------------------------------ */

namespace {
/* The title goes over whatever is on the screen, in the colour last set. */
void fcamera_title() { eng_title("Vantorix FCamera Test", 40); }
void bcamera_title() { eng_title("Vantorix BCAMERA Test", 40); }
// The verdict is taken inside eng_pass_fail_wait; the 0 returned here does not carry it.
int fcamera_wait() {
    eng_pass_fail_wait(ENG_FCAMERA);
    return 0;
}
int bcamera_wait() {
    eng_pass_fail_wait(ENG_BCAMERA);
    return 0;
}
const camera_variant eng_fcamera = {"eng_fcamera_start", fcamera_title, fcamera_wait, 0};
const camera_variant eng_bcamera = {"eng_bcamera_start", bcamera_title, bcamera_wait, /*flash_off=*/1};
}  // namespace

/* A library or start failure returns before the wait: nothing is recorded. */
void eng_fcamera_start() { camera_front_run(&eng_fcamera); }
void eng_bcamera_start() { camera_back_run(&eng_bcamera); }
