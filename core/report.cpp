/* report.cpp -- the test report page of one item module: results in colour,
 * scrolling with the volume keys, reruns of failed or untested items. The
 * verdict file is rewritten when the page opens and when it is left. */
#include <stdio.h>
#include <string.h>

#include "core/corelog.h"
#include "core/testcore.h"
#include "screen/ui.h"

namespace {

constexpr int kRowHeight = 35;
constexpr int kBarsHeight = 115;  /* title bar 64 + softkey bar 51 */

/* Draws items first .. first + page - 1 (as far as the module goes) from row 2. */
void draw_page(int first, const test_module* module) {
    int page = report_page_size(fb_height());
    int row = 2;
    for (int i = first; i < module->item_count && i < first + page; i++) {
        int index = module->result_base + i;
        uint32_t value = (test_results && index < test_result_count) ? test_results[index].value
                                                                      : (uint32_t)RESULT_NA;
        char line[128];
        ui_set_color(report_line(module->items[i].label, value, line, sizeof line));
        row = ui_show_text(row, 0, line);
    }
}

void redraw(int first, const test_module* module) {
    ui_clear_screen();
    ui_show_title("- 测试报告");
    test_result_refresh(first, module);
}

}  // namespace

int report_page_size(int screen_height) { return (screen_height - kBarsHeight) / kRowHeight; }

int report_line(const char* label, uint32_t value, char* out, int size) {
    const char* word = "未测试";
    int color = COLOR_WHITE;
    if (value == RESULT_FAIL) {
        word = "失败";
        color = COLOR_RED;
    } else if (value == RESULT_PASS) {
        word = "成功";
        color = COLOR_GREEN;
    }
    /* Labels carry a two-character marker ("- ") that the report drops. */
    const char* name = label ? label : "";
    name += strnlen(name, 2);
    snprintf(out, size, "%s: %s", name, word);
    return color;
}

void test_result_refresh(int first, const test_module* module) {
    CORE_LOG("[%s] firstItem:%d, offset:%d\n\n", "test_result_refresh", first, module->result_base);
    draw_page(first, module);
    fb_flip();
}

int show_test_result(test_module* module) {
    ui_clear_screen();
    ui_show_title("- 测试报告");
    draw_page(0, module);
    set_test_result_flag();
    fb_flip();

    int page = report_page_size(fb_height());
    int first = 0;
    int ret;
    for (;;) {
        ret = ui_wait_report_key("测未测项", "测失败项", "返回");
        CORE_LOG("[%s] ret:%d\n\n", "show_test_result", ret);
        if (ret == 1) {
            retest_failed_items(module);
            break;
        }
        if (ret == 2) {
            retest_na_items(module);
            break;
        }
        if (ret == 3) {
            if (module->item_count > page && first < module->item_count - page) redraw(++first, module);
        } else if (ret == 4) {
            if (first > 0) redraw(--first, module);
        } else if (ret == 0) {
            break;
        }
    }
    set_test_result_flag();
    return ret;
}
