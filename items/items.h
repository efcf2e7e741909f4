/* items.h -- hwcheck's hardware test items: one run function per menu entry.
 *
 * Every run function takes no arguments, draws its own screen and returns the
 * item's result (RESULT_PASS, RESULT_FAIL or RESULT_NA); hardware_show and
 * test_calinfo_start are information screens whose value is not recorded.
 */
#pragma once

/* Main-menu information screens. */
int hardware_show(void);
/* The parts the hardware-information driver names, for the run record: one
 * entry per part that answers, its text in text[i]; returns the count (0
 * without the driver). */
struct rr_part;
constexpr int HARDWARE_PART_COUNT = 11;
int hardware_info_parts(rr_part* parts, char text[][64]);
int test_calinfo_start(void);

/* Items of the two item modules, in menu order. */
int test_version_start(void);
int test_key_start(void);
int test_lcd_start(void);
int test_vibrator_start(void);
int test_backlight_start(void);
int test_tp_start(void);
int test_loopback_start(void);
int test_sdcard_start(void);
int test_gsensor_pcba_start(void);  /* board variant (PCBA items) */
int test_gsensor_start(void);       /* whole-phone variant */
int test_alsps_start(void);
int test_fcamera_start(void);
int test_bcamera_start(void);
int test_charge_start(void);
int test_rtc_start(void);
int test_headset_start(void);
int test_fm_start(void);
int test_bt_start(void);
int test_wifi_start(void);
int test_gps_start(void);
int test_sim_start(void);
int test_receiver_start(void);
int test_hall_start(void);

/* Services the program starts at start-up and at each automatic run. */
extern int gps_auto_opened;  /* set by auto_test after it opened the engine */
int gpsOpen(void);           /* opens the GPS engine; 0 or -1 */
void* bt_scan_process(void* unused);  /* one Bluetooth scan */
void bt_scan_start_background(void);  /* bt_scan_process on a detached thread */
void bt_scan_child_main(int argc, char** argv);  /* a scan child runs here and ends */
