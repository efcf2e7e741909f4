/* lcd.cpp -- the screen colours item ("- 屏幕"): the whole screen in white,
 * black, red, green and blue, two seconds each; the operator judges. */
#include "core/corelog.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

int test_lcd_start(void) {
    static const int colours[][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ui_clear_screen();
    for (const auto& c : colours) {
        ui_fill_screen(c[0], c[1], c[2]);
        fb_flip();
        hw::sleep(2);
    }
    ui_clear_screen();
    ui_show_title("- 屏幕");
    fb_set_color(255, 255, 255, 255);
    ui_show_text(3, 0, "测试结束!!!");
    int result = ui_wait_softkey("成功", "失败", "返回");
    hw::sleep_ms(100);
    return result;
}
