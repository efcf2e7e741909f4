/* table.cpp -- benchtest's fixed item table, in the order of the full phone
 * test. */
#include "benchtest/eng.h"

// Pairs a Chinese label with the function for that item, one row per item. ENG_ITEM_COUNT fixes
// the size: a row too many does not compile, while a row too few leaves a zeroed entry at the end.
const eng_item_def eng_item_defs[ENG_ITEM_COUNT] = {
    {"屏幕", eng_lcd_start},
    {"震动", eng_vibratortest_on},
    {"背光", eng_backlighttest_start},
    {"触摸屏", eng_tp_start},
    {"手机回路", eng_loopback_start},
    {"扬声器", eng_speakertest_show},
    {"存储卡", eng_sdtest_start},
    {"加速度传感器", eng_gsensor_start},
    {"光距离传感器", eng_pls_start},
    {"前置摄像头", eng_fcamera_start},
    {"后置摄像头", eng_bcamera_start},
    {"按键", eng_key_start},
    {"充电", eng_charge_start},
    {"耳机", eng_headset_start},
    {"收音机", eng_fm_start},
    {"无线网络", eng_wifi_start},
    {"蓝牙", eng_bt_start},
    {"GPS定位", eng_gpstest_start},
    {"SIM卡", eng_sim_start},
    {"听筒", eng_receivertest_show},
};
