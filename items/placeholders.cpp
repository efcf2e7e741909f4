/* placeholders.cpp -- stand-ins for the items that are not built yet.
 *
 * Each shows its menu label and a note, and waits for the softkeys, so that
 * the menus, results, report and reruns can be exercised end to end. An item
 * that gets its real implementation drops its line here.
 */
#include <pthread.h>

#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

void placeholder_body(const char* label, const char* hint) {
    ui_clear_screen();
    ui_show_title(label);
    ui_set_color(COLOR_WHITE);
    ui_show_text(3, 0, "此项尚未实现");
    ui_show_text(4, 0, hint);
    fb_flip();
}

int placeholder_screen(const char* label) {
    placeholder_body(label, "请按键选择结果");
    return ui_wait_softkey("成功", "失败", "返回");
}

/* Information screens judge nothing: only "返回", and no result. */
int info_placeholder(const char* label) {
    placeholder_body(label, "按返回键退出");
    ui_wait_softkey(nullptr, nullptr, "返回");
    return RESULT_NA;
}

}  // namespace

#define PLACEHOLDER(fn, label) \
    int fn(void) { return placeholder_screen(label); }

int test_calinfo_start(void) { return info_placeholder("- 校准信息"); }
PLACEHOLDER(test_tp_start, "- 触摸屏")
PLACEHOLDER(test_loopback_start, "- 手机回路")
PLACEHOLDER(test_gsensor_pcba_start, "- 加速度传感器")
PLACEHOLDER(test_gsensor_start, "- 加速度传感器")
PLACEHOLDER(test_alsps_start, "- 光距离传感器")
PLACEHOLDER(test_charge_start, "- 充电")
PLACEHOLDER(test_headset_start, "- 耳机")
PLACEHOLDER(test_fm_start, "- 收音机")
PLACEHOLDER(test_wifi_start, "- WIFI无线网络")
PLACEHOLDER(test_sim_start, "- SIM卡")
PLACEHOLDER(test_receiver_start, "- 听筒")
PLACEHOLDER(test_hall_start, "- HALL")
