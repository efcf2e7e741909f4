/* menu_demo.cpp -- a small program on the toolkit for the end-to-end tests.
 *
 *   menu_demo menu      Chinese menu (top level); prints "chosen N" on select
 *   menu_demo softkey   item screen with the three softkeys; prints "result N"
 *   menu_demo keys      logs "demo: key N" for each key until the power key
 *
 * Each mode logs "demo: ready" once its screen is up and the key queue is
 * flushed, so a test can wait for that instead of guessing.
 */
#include <stdio.h>
#include <string.h>

#include "platform/hw.h"
#include "screen/ui.h"

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "menu";
    ui_init();
    ui_set_text_visible(1);
    if (strcmp(mode, "menu") == 0) {
        static const char* labels[] = {"- 屏幕", "- 震动", "- 背光", "- 触摸屏", "- 充电", nullptr};
        hw::log_print(hw::LOG_ERROR, "FACTORY", "demo: ready\n");
        int sel = ui_run_menu("工厂测试", labels, 1, 0);
        printf("chosen %d\n", sel);
        return 0;
    }
    if (strcmp(mode, "softkey") == 0) {
        ui_clear_screen();
        ui_show_title("- 充电");
        ui_set_color(COLOR_GREEN);
        ui_show_text(3, 0, "电压: 4.1V 正常");
        fb_flip();
        /* The wait flushes the queue, then draws its bar: a test that sees
         * the bar's pan may press keys. */
        int r = ui_wait_softkey("成功", "失败", "返回");
        printf("result %d\n", r);
        return 0;
    }
    if (strcmp(mode, "keys") == 0) {
        ui_clear_key_queue();
        hw::log_print(hw::LOG_ERROR, "FACTORY", "demo: ready\n");
        for (;;) {
            int k = ui_wait_key();
            hw::log_print(hw::LOG_ERROR, "FACTORY", "demo: key %d\n", k);
            if (k == KEY_CODE_POWER) return 0;
        }
    }
    fprintf(stderr, "usage: menu_demo menu|softkey|keys\n");
    return 2;
}
