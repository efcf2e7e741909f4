/* common.cpp -- what every benchtest item uses: recording a result, the
 * operator's pass and fail keys with their hints, and the drawing helpers. */
#include <string.h>

#include "benchtest/eng.h"
#include "benchtest/gbtext.h"
#include "core/eng_sqlite.h"
#include "screen/ui.h"

int eng_recorded_result = -1;

void eng_handle_result(int item, int value) {
    ENG_LOG("%s: is go in %d\n\n", "eng_handle_result", value);
    /* Pages that judge nothing pass 20; a negative number is no item either. */
    if (item < 0 || item >= ENG_ITEM_COUNT) return;
    eng_items[item].result = value;
    eng_recorded_result = value;
    ENG_LOG("%s: is item %d\n\n", "eng_handle_result", item);
    const unsigned replacements = eng_sql_replacements();
    int r = eng_sql_nativetest_set(eng_items[item].name, value);
    ENG_LOG("%s: %s: %d++%d\n\n", "eng_handle_result", eng_items[item].name, value, r);
    /* A damaged database was replaced by a fresh, empty one: the other
     * results held here go back into it. */
    if (eng_sql_replacements() != replacements)
        for (int i = 0; i < ENG_ITEM_COUNT; i++)
            if (i != item && eng_items[i].result != ENG_SQL_NO_RESULT)
                eng_sql_nativetest_set(eng_items[i].name, eng_items[i].result);
}

void eng_handle_softkey(int item) {
    /* The queue is flushed before the entry is logged, so a key pressed once
     * "is go in" appears in the log is the operator's answer. */
    ui_clear_key_queue();
    ENG_LOG("%s: is go in\n\n", "eng_handle_softkey");
    ENG_LOG("%s: waiting for item [%d]\n", "eng_handle_softkey", item);
    for (;;) {
        int action = device_handle_key(ui_wait_key(), ui_text_visible());
        ENG_LOG("eng_handle_softkey action=%d\n\n", action);
        if (action == GO_BACK) {
            eng_handle_result(item, ENG_PASS);
            return;
        }
        if (action == SELECT_ITEM) {
            eng_handle_result(item, ENG_FAIL);
            return;
        }
    }
}

void eng_draw_pass_fail_hint() {
    const int baseline = fb_height() - 30;
    eng_set_color(0, 255, 0);
    eng_draw_text(10, baseline, "通过: 相机键");
    eng_set_color(255, 0, 0);
    eng_draw_text(fb_width() - 240, baseline, "失败: 电源键");
}

void eng_pass_fail_wait(int item) {
    eng_draw_pass_fail_hint();
    fb_flip();
    eng_handle_softkey(item);
}

void eng_wait_any_key() {
    ui_clear_key_queue();
    /* Logged once the queue is empty: a key pressed from here on is taken. */
    ENG_LOG("%s\n", "eng_wait_any_key");
    ui_wait_key();
}

void eng_clear_screen() {
    fb_set_color(0, 0, 0, 255);
    fb_fill_rect(0, 0, fb_width(), fb_height());
}

void eng_set_color(int r, int g, int b, int a) { fb_set_color(r, g, b, a); }

int eng_draw_text(int x, int baseline, const char* utf8) { return fb_draw_text(x, baseline, eng_gb(utf8)); }

int eng_draw_value(int x, int baseline, const char* utf8) {
    char gb[512];
    eng_utf8_to_gb(utf8, gb, sizeof gb);
    return fb_draw_text(x, baseline, gb);
}

int eng_draw_title(int n, int baseline, const char* utf8) { return ui_draw_text_n(n, baseline, eng_gb(utf8)); }

int eng_title(const char* utf8, int baseline) {
    const char* gb = eng_gb(utf8);
    return ui_draw_text_n(int(strlen(gb)), baseline, gb);
}

void eng_lcdtest_show(int r, int g, int b, int a, int width, int height) {
    ENG_LOG("%s\n", "eng_lcdtest_show");
    eng_clear_screen();
    eng_set_color(r, g, b, a);
    fb_fill_rect(0, 0, width, height);
    eng_set_color(255, 255, 255);
    eng_draw_title(19, 40, "Vantorix LCD Test");
    eng_draw_text(width / 2 - 140, height / 2, "Press any key to continue");
    fb_flip();
}
