/* wifi.h -- the Wi-Fi item's scan: driver reload, wpa_supplicant and
 * wpa_cli, the result file and its parsing.
 *
 * hwcheck's item runs the scan itself; benchtest runs the same scan at
 * start-up with its differences (driver module, MAC line, result size,
 * parsing) in a wifi_variant record.
 */
#pragma once

#include <stddef.h>

struct wifi_variant {
    const char* module;        /* driver module: "vtrxwl" (benchtest "ittiam") */
    const char* mac_prefix;    /* first text of the result file: "MAC: " */
    long min_bytes;            /* the file holds results when longer than this: 110 */
    int split_fields;          /* 0: one text per row (the network name);
                                  1: every tab-separated field, header included */
};
extern const wifi_variant wifi_variant_hwcheck;

/* Result file of the scan. */
extern const char* const WIFI_RESULT_FILE;   /* "/data/misc/wifi/wifi_test.txt" */

constexpr int WIFI_ROWS = 10, WIFI_FIELDS = 10;

/* Parsed results: texts point into buf (the whole result file), or at
 * constant header texts. wifi_results_free releases buf. */
struct wifi_results {
    char* buf;
    const char* cell[WIFI_ROWS][WIFI_FIELDS];
    int header[WIFI_ROWS];   /* 1 for the column header's row (split fields only) */
    /* Per access point (a row with fields): its bssid (null: not one), its
     * network name and its signal in dBm. */
    const char* ap_bssid[WIFI_ROWS];
    const char* ap_ssid[WIFI_ROWS];
    int ap_signal[WIFI_ROWS];
};

/* Sets up the driver and supplicant and scans, up to 5 times: 0 when the
 * result file holds results, -1 otherwise. */
int wifi_scan(void);
int wifi_scan_v(const wifi_variant* v);
/* Parses the result file into table (zeroed first): 0, or -1 when the file
 * is missing, empty or unreadable. */
int wifi_parse_results(wifi_results* table);
int wifi_parse_results_v(const wifi_variant* v, wifi_results* table);
void wifi_results_free(wifi_results* table);
/* Records the scan in the running step: each access point's signal under
 * one name with the access point in its metadata, and the strongest. Called
 * by the item that shows the scan, so the values land in its step even
 * when the scan ran before it. */
void wifi_record_signals(const wifi_results* table);
/* Terminates the supplicant, unloads the driver and removes the result
 * file (logged failures only). */
void wifi_cleanup_v(const wifi_variant* v);
