/* tree.cpp -- hwcheck's fixed menu tree: main, the PCBA and whole-phone
 * branches, and their two item modules (22 items each; they differ only in
 * the accelerometer variant). */
#include "core/hwcheck.h"
#include "core/testcore.h"
#include "core/tree.h"
#include "items/items.h"

namespace {

// List position is part of the stored data: an item's result goes to entry result_base + position,
// and that index also names its database row. In the PCBA list the accelerometer is at position 8,
// so its result is entry 8, row "8". Inserting or reordering items would attach stored results to
// other tests.
#define ITEMS(gsensor)                                                             \
    {"- 软件版本信息", test_version_start}, {"- 按键", test_key_start},            \
    {"- 屏幕", test_lcd_start},             {"- 震动", test_vibrator_start},       \
    {"- 背光", test_backlight_start},       {"- 触摸屏", test_tp_start},           \
    {"- 手机回路", test_loopback_start},    {"- 存储卡", test_sdcard_start},       \
    {"- 加速度传感器", gsensor},            {"- 光距离传感器", test_alsps_start},  \
    {"- 前置摄像头", test_fcamera_start},   {"- 后置摄像头", test_bcamera_start},  \
    {"- 充电", test_charge_start},          {"- RTC时钟", test_rtc_start},         \
    {"- 耳机", test_headset_start},         {"- 收音机", test_fm_start},           \
    {"- 蓝牙", test_bt_start},              {"- WIFI无线网络", test_wifi_start},   \
    {"- GPS定位", test_gps_start},          {"- SIM卡", test_sim_start},           \
    {"- 听筒", test_receiver_start},        {"- HALL", test_hall_start}

const test_item pcba_item_list[] = {ITEMS(test_gsensor_pcba_start)};
const test_item phone_item_list[] = {ITEMS(test_gsensor_start)};
// The modules below take their item_count from these constants, and loops over items run up to it,
// so a shorter list would be read past its end.
static_assert(sizeof pcba_item_list / sizeof pcba_item_list[0] == PCBA_ITEM_COUNT);
static_assert(sizeof phone_item_list / sizeof phone_item_list[0] == PHONE_ITEM_COUNT);

// Declared early because of a cycle: the lists need these functions' addresses, while the
// functions need the modules, which point back at the lists.
int enter_pcba();
int enter_phone();
int enter_pcba_items();
int enter_phone_items();
int auto_pcba();
int auto_phone();
int report_pcba();
int report_phone();
int power_off_entry() { return power_off(); }

const test_item main_list[] = {
    {"- PCBA测试", enter_pcba},        {"- 整机测试", enter_phone},
    {"- 硬件信息", hardware_show},     {"- 校准信息", test_calinfo_start},
    {"< 关闭手机", power_off_entry},
};
const test_item pcba_list[] = {
    {"- 自动测试", auto_pcba}, {"- 单项测试", enter_pcba_items}, {"- 测试报告", report_pcba},
};
const test_item phone_list[] = {
    {"- 自动测试", auto_phone}, {"- 单项测试", enter_phone_items}, {"- 测试报告", report_phone},
};

}  // namespace

// The count is written by hand and must match main_list. A last_selected of -1 is out of range, so
// the menu opens on entry 0.
test_module main_module = {" 维拓工厂测试模式 ", 5, main_list, MODULE_TOP, 0, -1};
test_module pcba_module = {"- PCBA测试", 3, pcba_list, 0, 0, -1};
test_module phone_module = {"- 整机测试", 3, phone_list, 0, 0, 0};
test_module pcba_items_module = {"- 单项测试", PCBA_ITEM_COUNT, pcba_item_list,
                                 MODULE_SAVE_RESULT, 0, -1};
test_module phone_items_module = {"- 单项测试", PHONE_ITEM_COUNT, phone_item_list,
                                  MODULE_SAVE_RESULT, 0, 0};

namespace {
// Entering only pushes the module on the stack; its menu appears on a later pass of the main loop.
int enter_pcba() { enter_module(&pcba_module); return 0; }
int enter_phone() { enter_module(&phone_module); return 0; }
int enter_pcba_items() { enter_module(&pcba_items_module); return 0; }
int enter_phone_items() { enter_module(&phone_items_module); return 0; }
// Runs the item module without pushing it, so the branch menu stays on top of the stack
// afterwards.
int auto_pcba() { return auto_test(&pcba_items_module); }
int auto_phone() { return auto_test(&phone_items_module); }
// The key value that ended the report is dropped.
int report_pcba() { show_test_result(&pcba_items_module); return 0; }
int report_phone() { show_test_result(&phone_items_module); return 0; }
}  // namespace
