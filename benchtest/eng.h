/* eng.h -- benchtest, the engineering test program: item table, results,
 * operator keys and the screen helpers every item uses.
 *
 * Results are 1 pass, 0 fail, 2 not tested (ENG_SQL_NO_RESULT when the
 * database has no row), stored per item name (GB2312) in the results
 * database shared with hwcheck. Items record their own results through
 * eng_handle_result or eng_handle_softkey; run functions return nothing.
 * Everything here runs on the main thread unless a comment says otherwise.
 */
#pragma once

#include <pthread.h>

#include "core/corelog.h"

constexpr int ENG_ITEM_COUNT = 20;
/* The item number the pages that judge nothing (verdict, results, version)
 * pass to eng_handle_softkey: above 19, so nothing is recorded. */
constexpr int ENG_NO_ITEM = 20;

enum { ENG_FAIL = 0, ENG_PASS = 1, ENG_UNTESTED = 2 };

/* Item numbers, in table order. */
enum {
    ENG_LCD, ENG_VIBRATOR, ENG_BACKLIGHT, ENG_TP, ENG_LOOPBACK, ENG_SPEAKER, ENG_SDCARD, ENG_GSENSOR,
    ENG_PLS, ENG_FCAMERA, ENG_BCAMERA, ENG_KEY, ENG_CHARGE, ENG_HEADSET, ENG_FM, ENG_WIFI, ENG_BT,
    ENG_GPS, ENG_SIM, ENG_RECEIVER,
};

struct eng_item {
    int result;          /* 1 pass, 0 fail, 2 untested, ENG_SQL_NO_RESULT */
    char name[50];       /* GB2312; also the database row name */
    void (*run)(void);   /* draws the item and records its result; null: skipped */
};

/* The fixed table as written in the source: UTF-8 names. */
struct eng_item_def {
    const char* name;
    void (*run)(void);
};
extern const eng_item_def eng_item_defs[ENG_ITEM_COUNT];

/* Working table (copied from eng_item_defs at install) and the item page. */
extern eng_item eng_items[ENG_ITEM_COUNT];
constexpr int ENG_LINE_SIZE = 50;
extern char eng_item_lines[ENG_ITEM_COUNT + 1][ENG_LINE_SIZE];

/* benchtest's messages: tag "BENCHTEST", debug priority. */
#define ENG_LOG(...) CORE_LOG(__VA_ARGS__)

/* ---- Driver ---- */
/* The program: start-up, then the start page until power-off. */
void eng_start_page();
/* install: copy the fixed table, write 2 for names without a row. Always:
 * re-read every result and rebuild the item page lines. */
void eng_update_item(int install);
/* Item page line of a name and result: the name, spaces, and in byte 30 "P"
 * (result not 0) or "F" (0). */
void eng_item_line(char* out, const char* name, int result);
/* Runs every item in table order and shows the overall verdict; returns it
 * (1 only when all twenty working results are 1). */
int eng_full_test();

/* ---- Results and keys ---- */
void eng_handle_result(int item, int value);
/* The value eng_handle_result recorded last (-1: none since it was reset). */
extern int eng_recorded_result;
/* Runs item i as one step of the run record (named by its UTF-8 name). */
void eng_run_item(int i);
/* Waits for the operator: the home key of recvkey records 1, the enter key
 * 0; other keys are ignored. */
void eng_handle_softkey(int item);
void eng_draw_pass_fail_hint();
void eng_pass_fail_wait(int item);
void eng_wait_any_key();

/* ---- Drawing ---- */
void eng_clear_screen();  /* black */
void eng_set_color(int r, int g, int b, int a = 255);
/* Text (UTF-8; drawn in GB2312) at pixel x with its baseline at y. The
 * GB2312 form is kept (eng_gb): for the program's own fixed texts. */
int eng_draw_text(int x, int baseline, const char* utf8);
/* The same for text made at run time (readings, names from a device): it is
 * converted for this one drawing and not kept. */
int eng_draw_value(int x, int baseline, const char* utf8);
/* Centred-title placement: x = (screen width / 4 - n) / 2. */
int eng_draw_title(int n, int baseline, const char* utf8);
/* A title t at y: the centred placement with t's own length. */
int eng_title(const char* utf8, int baseline);
void eng_lcdtest_show(int r, int g, int b, int a, int width, int height);

/* ---- Start-up preparation (Wi-Fi, Bluetooth, GPS) ---- */
/* Guards eng_wifi_scan_state and the scan results. */
extern pthread_mutex_t eng_wifi_lock;
/* 0 while the start-up scan runs, 1 done with results, -1 failed. */
extern int eng_wifi_scan_state;
void* eng_bt_wifi_pre_start(void* unused);
void* eng_gps_prestart(void* unused);

/* ---- Pages of the start page ---- */
void eng_version_show();

/* ---- Items ---- */
void eng_lcd_start();
void eng_key_start();
void eng_sim_start();
void eng_sdtest_start();
void eng_tp_start();
void eng_loopback_start();
void eng_speakertest_show();
void eng_receivertest_show();
void eng_headset_start();
void eng_fm_start();
void eng_wifi_start();
void eng_gsensor_start();
void eng_pls_start();
void eng_charge_start();
void eng_vibratortest_on();
void eng_backlighttest_start();
void eng_fcamera_start();
void eng_bcamera_start();
void eng_bt_start();
void eng_gpstest_start();
