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

}  // namespace

#define PLACEHOLDER(fn, label) \
    int fn(void) { return placeholder_screen(label); }

PLACEHOLDER(test_bt_start, "- 蓝牙")
PLACEHOLDER(test_gps_start, "- GPS定位")

/* The GPS engine and the Bluetooth scan are not built yet either. */
int gps_auto_opened = 0;
int gpsOpen(void) { return 0; }
void* bt_scan_process(void*) { return nullptr; }
void bt_scan_start_background(void) {
    pthread_t t;
    if (pthread_create(&t, nullptr, bt_scan_process, nullptr) == 0) pthread_detach(t);
}
