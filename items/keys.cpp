/* keys.cpp -- the key item ("- 按键"): every key of the list must be pressed
 * once; the item then passes by itself. Repeats and other keys are ignored. */
#include "items/keys.h"

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

// The done flags outlive a run; without this reset a second run would ignore keys already pressed
// and never reach its count.
void key_list_reset(key_record* list, int count) {
    for (int i = 0; i < count; i++) list[i].done = 0;
}

// Returns 1 just for a listed key's first press, so the caller can add up the results.
int key_list_press(key_record* list, int count, int code) {
    for (int i = 0; i < count; i++) {
        if (list[i].code != code) continue;
        if (list[i].done) return 0;
        list[i].done = 1;
        return 1;
    }
    return 0;
}

namespace {

// Codes must be unique: the search stops at the first match, so a duplicate entry would stay
// unmarked and the item would never end.
key_record key_list[] = {
    {114, 0, "音量下键"}, {115, 0, "音量上键"}, {116, 0, "电源键"},
    {139, 0, "菜单键"},   {158, 0, "返回键"},   {172, 0, "主页键"},
};
constexpr int KEY_COUNT = sizeof key_list / sizeof key_list[0];

}  // namespace

int test_key_start(void) {
    CORE_LOG("[%s]: start\n\n", "test_key_start");
    ui_clear_key_queue();
    ui_clear_screen();
    ui_show_title("- 按键");
    ui_set_color(COLOR_WHITE);
    ui_show_text(2, 0, "请分别点击如下按键：");
    key_list_reset(key_list, KEY_COUNT);
    int pressed = 0;
    for (;;) {
        for (int i = 0; i < KEY_COUNT; i++) {
            ui_set_color(key_list[i].done ? COLOR_GREEN : COLOR_RED);
            ui_show_text(3 + i, 0, key_list[i].label);
        }
        fb_flip();
        // Tested after the redraw, so the last key still turns green.
        if (pressed >= KEY_COUNT) break;
        int key = ui_wait_key();
        CORE_LOG("[%s]:key = %d\n\n", "test_key_start", key);
        pressed += key_list_press(key_list, KEY_COUNT, key);
    }
    ui_set_color(COLOR_GREEN);
    // Keys fill rows 3 to 8, so this is row 10.
    ui_show_text(3 + KEY_COUNT + 1, 0, "测试成功!");
    fb_flip();
    hw::sleep_ms(100);
    return RESULT_PASS;
}
