/* items_simple.cpp -- benchtest items that need no device of their own: the
 * screen colours, the keys, the SIM cards (one AT exchange per channel), and
 * the version page of the start page. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "benchtest/eng.h"
#include "core/modem.h"
#include "items/keys.h"
#include "items/simcard.h"
#include "platform/hw.h"
#include "screen/ui.h"

/* ---- Screen colours (0) ---------------------------------------------------------------- */

void eng_lcd_start() {
    /* Black first; the operator advances by key, and judges on blue. */
    static const int colours[][4] = {
        {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255},
    };
    const int n = int(sizeof colours / sizeof colours[0]);
    for (int i = 0; i < n; i++) {
        const int* c = colours[i];
        eng_lcdtest_show(c[0], c[1], c[2], c[3], fb_width(), fb_height());
        if (i + 1 < n) eng_wait_any_key();
    }
    eng_pass_fail_wait(ENG_LCD);
}

/* ---- Keys (11) --------------------------------------------------------------------------- */

namespace {
/* hwcheck's six keys, then the camera key. */
key_record g_eng_keys[] = {
    {114, 0, "音量下键"}, {115, 0, "音量上键"}, {116, 0, "电源键"}, {139, 0, "菜单键"},
    {158, 0, "返回键"},   {172, 0, "主页键"},   {212, 0, "相机键"},
};
constexpr int kEngKeyCount = int(sizeof g_eng_keys / sizeof g_eng_keys[0]);

void key_show() {
    eng_clear_screen();
    eng_set_color(0, 0, 0, 255);
    fb_fill_rect(0, 0, fb_width(), fb_height());
    eng_set_color(255, 255, 255);
    eng_title("按键", 40);
    for (int i = 0; i < kEngKeyCount; i++) {
        if (g_eng_keys[i].done) eng_set_color(0, 255, 0);
        else eng_set_color(255, 0, 0);
        eng_draw_text(60, 200 + 40 * i, g_eng_keys[i].label);
    }
    fb_flip();
}
}  // namespace

void eng_key_start() {
    key_list_reset(g_eng_keys, kEngKeyCount);
    int pressed = 0;
    ui_clear_key_queue();
    ENG_LOG("%s: start\n", "eng_key_start");
    key_show();
    while (pressed < kEngKeyCount) {
        int key = ui_wait_key();
        ENG_LOG("[%s]:key = %d\n\n", "eng_key_start", key);
        if (key_list_press(g_eng_keys, kEngKeyCount, key)) {
            pressed++;
            key_show();
        }
    }
    /* The camera key counted as a key above; only now does it pass. */
    eng_pass_fail_wait(ENG_KEY);
}

/* ---- SIM (18) ------------------------------------------------------------------------------ */

void eng_sim_start() {
    ENG_LOG("%s enter\n", "eng_sim_start");
    eng_set_color(255, 255, 255);
    eng_title("SIM卡", 40);
    static const char* const labels[MODEM_MAX_CHANNELS] = {"检测SIM卡1", "检测SIM卡2"};
    const int h = fb_height();
    const int channels = modem_count > 0 && modem_count <= MODEM_MAX_CHANNELS ? modem_count : MODEM_MAX_CHANNELS;
    for (int i = 0; i < channels; i++) {
        /* One query, no retries, no wait for the channel start-up. */
        sim_status st;
        sim_status_reset(&st);
        sim_query(i, &st);
        const int state = st.state;
        ENG_LOG("get sim%d, state=%d\n\n", i, state);
        const int y = h / 4 + 80 * i;
        eng_set_color(255, 255, 255);
        eng_draw_text(50, y, labels[i]);
        if (state == 0) {
            eng_set_color(0, 255, 0);
            eng_draw_text(220, y, "成功");
        } else {
            eng_set_color(255, 0, 0);
            eng_draw_text(220, y, "失败");
        }
    }
    fb_flip();
    eng_pass_fail_wait(ENG_SIM);
}

/* ---- Version page ------------------------------------------------------------------------- */

namespace {
/* Draws text at (10, y), in pieces of 29 characters 30 pixels apart when it
 * is 31 characters or longer; returns the y after the last line. */
int draw_cut(const char* text, int y) {
    const int len = int(strlen(text));
    if (len < 31) {
        eng_draw_value(10, y, text);
        return y + 30;
    }
    for (int at = 0; at < len; at += 29) {
        char piece[30];
        snprintf(piece, sizeof piece, "%.29s", text + at);
        ENG_LOG("%s: tmpbuf=%s\n\n", "eng_version_show", piece);
        eng_draw_value(10, y, piece);
        y += 30;
    }
    return y;
}
}  // namespace

void eng_version_show() {
    ENG_LOG("%s\n", "eng_version_show");
    const int h = fb_height();
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_title("Vantorix Version", 40);
    eng_set_color(0, 255, 0);
    char release[hw::PROP_VALUE_MAX], description[hw::PROP_VALUE_MAX], line[128];
    hw::property_get("ro.build.version.release", release, "");
    snprintf(line, sizeof line, "Android %s", release);
    eng_draw_value(10, h / 2 - 250, line);
    hw::property_get("ro.build.description", description, "");
    int y = draw_cut(description, h / 2 - 220);
    draw_cut(modem_version, y);
    fb_flip();
    eng_pass_fail_wait(ENG_NO_ITEM);
}
