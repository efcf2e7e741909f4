/* menu_demo.cpp -- a small program on the toolkit for the end-to-end tests.
 *
 *   menu_demo menu      Chinese menu (top level); prints "chosen N" on select
 *   menu_demo softkey   item screen with the three softkeys; prints "result N"
 *   menu_demo keys      logs "demo: key N" for each key until the power key
 *   menu_demo bench     benchtest's start page (GB2312 strip font, header
 *                       lines); prints "chosen N" on the enter key
 *   menu_demo open NAME [bench]
 *                       input_open_by_name (or vtrx_eng_openinput) of NAME;
 *                       prints "open NAME: found" or "open NAME: none"
 *
 * Each mode logs "demo: ready" once its screen is up and the key queue is
 * flushed, so a test can wait for that instead of guessing.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "platform/hw.h"
#include "screen/ui.h"

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "menu";
    if (strcmp(mode, "open") == 0 && argc > 2) {
        const bool bench = argc > 3 && strcmp(argv[3], "bench") == 0;
        if (bench) ui_select_variant(&ui_variant_benchtest);
        int fd = bench ? vtrx_eng_openinput(O_RDONLY, argv[2]) : input_open_by_name(O_RDONLY, argv[2]);
        printf("open %s: %s\n", argv[2], fd >= 0 ? "found" : "none");
        if (fd >= 0) hw::close(fd);
        return 0;
    }
    if (strcmp(mode, "bench") == 0) {
        ui_select_variant(&ui_variant_benchtest);
        ui_load_recvkeys();
    }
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
        ui_init();  /* a second start-up must not open the devices twice */
        ui_clear_key_queue();
        hw::log_print(hw::LOG_ERROR, "FACTORY", "demo: ready\n");
        for (;;) {
            int k = ui_wait_key();
            hw::log_print(hw::LOG_ERROR, "FACTORY", "demo: key %d\n", k);
            if (k == KEY_CODE_POWER) return 0;
        }
    }
    if (strcmp(mode, "bench") == 0) {
        /* GB2312 text: "维拓工厂测试", "手机测试", "工厂使用", "" above
         * "整机测试", "单项测试", "查看测试结果", "版本信息", "关机". */
        static const char* headers[] = {"\xCE\xAC\xCD\xD8\xB9\xA4\xB3\xA7\xB2\xE2\xCA\xD4",
                                        "\xCA\xD6\xBB\xFA\xB2\xE2\xCA\xD4", "\xB9\xA4\xB3\xA7\xCA\xB9\xD3\xC3", "",
                                        nullptr};
        static const char* entries[] = {"\xD5\xFB\xBB\xFA\xB2\xE2\xCA\xD4", "\xB5\xA5\xCF\xEE\xB2\xE2\xCA\xD4",
                                        "\xB2\xE9\xBF\xB4\xB2\xE2\xCA\xD4\xBD\xE1\xB9\xFB",
                                        "\xB0\xE6\xB1\xBE\xD0\xC5\xCF\xA2", "\xB9\xD8\xBB\xFA", nullptr};
        ui_clear_key_queue();
        int sel = ui_start_menu(headers, entries);
        /* benchtest draws its English verdicts over the screen at pixel positions. */
        fb_set_color(0, 255, 0, 255);
        fb_draw_text(fb_width() / 2 - 100, fb_height() / 2, "MMI full Phone test PASS");
        fb_set_color(255, 0, 0, 255);
        fb_draw_text(10, fb_height() - 30, "gjpqy 0123456789 {[(#@%&)]}");
        fb_flip();
        for (;;) {
            int action = device_handle_key(ui_wait_key(), ui_text_visible());
            if (action == SELECT_ITEM) break;
            if (action == HIGHLIGHT_DOWN) sel = ui_menu_select(sel + 1);
            if (action == HIGHLIGHT_UP) sel = ui_menu_select(sel - 1);
        }
        ui_end_menu();
        printf("chosen %d\n", sel);
        return 0;
    }
    fprintf(stderr, "usage: menu_demo menu|softkey|keys|bench|open NAME [bench]\n");
    return 2;
}
