/* items_wifi.cpp -- benchtest's Wi-Fi: the scan runs once at start-up on the
 * preparation thread (hwcheck's scan with benchtest's driver module, result
 * file and parsing), and the item (15) shows what it found. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "benchtest/eng.h"
#include "benchtest/prestart.h"
#include "items/wifi.h"
#include "platform/hw.h"
#include "screen/ui.h"

namespace {
const wifi_variant kEngWifi = {"ittiam", "Phone MAC is:  ", 120, /*split_fields=*/1};
// Static and so all zero at first, which lets the first prescan free it like any later table.
wifi_results g_wifi_table;  /* under eng_wifi_lock */
}  // namespace

int eng_wifi_prescan() {
    /* The scan itself runs without the lock, so that the item can look at
     * the state meanwhile (and time out); only its outcome is published
     * under the lock. */
    wifi_results table;
    // The table is published even when the scan fails, so it has to be empty then.
    memset(&table, 0, sizeof table);
    // Parsing runs only after a successful scan. A negative result from either step gives state
    // -1; 0 or more gives state 1.
    int rc = wifi_scan_v(&kEngWifi) == 0 ? wifi_parse_results_v(&kEngWifi, &table) : -1;
    pthread_mutex_lock(&eng_wifi_lock);
    wifi_results_free(&g_wifi_table);
    // The cell pointers pass to the global table with this copy, so the local one must not be
    // freed.
    g_wifi_table = table;
    eng_wifi_scan_state = rc < 0 ? -1 : 1;
    pthread_mutex_unlock(&eng_wifi_lock);
    return rc;
}

void eng_wifi_cleanup() { wifi_cleanup_v(&kEngWifi); }

namespace {
const int kRowColours[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};

void eng_wifi_show() {
    ENG_LOG("MMI wifi in eng_wifi_show\n\n");
    const int x0 = fb_width() / 2 - 230;
    int y = fb_height() / 2 - 300;
    for (int r = 0; r < WIFI_ROWS; r++) {
        const char* const* cells = g_wifi_table.cell[r];
        if (!cells[0]) continue;
        const int* c = kRowColours[r % 3];
        eng_set_color(c[0], c[1], c[2]);
        int x = x0, line_y = y;
        /* The column header's fields step evenly on one line; a network's
         * first three share a line at their own widths and the rest go on
         * the line below. The header is wherever its line was in the file
         * (after the MAC line), not the first row. */
        const bool header = g_wifi_table.header[r];
        if (!cells[1]) {
            eng_draw_value(x, line_y, cells[0]);
        } else {
            for (int f = 0, shown = 0; f < WIFI_FIELDS && cells[f]; f++) {
                if (cells[f][0] == '[') continue;
                if (!header && shown == 3) {
                    x = x0;
                    line_y += 50;
                }
                if (shown >= 3) ENG_LOG("MMI wifi drawing\n");
                eng_draw_value(x, line_y, cells[f]);
                if (header) x += 120;
                else if (shown == 0) x += 255;
                else if (shown == 1) x += 85;
                shown++;
            }
        }
        fb_flip();
        y += 60;
    }
}
}  // namespace

void eng_wifi_start() {
    const int h = fb_height();
    ENG_LOG("%s enter\n", "eng_wifi_start");
    eng_clear_screen();
    eng_set_color(175, 37, 239);
    eng_title("Vantorix WIFI Test....", 40);
    fb_flip();
    for (int attempt = 0; attempt < 7; attempt++) {
        pthread_mutex_lock(&eng_wifi_lock);
        const int state = eng_wifi_scan_state;
        if (state == -1) {
            pthread_mutex_unlock(&eng_wifi_lock);
            eng_handle_result(ENG_WIFI, ENG_FAIL);
            ENG_LOG("MMI wifi: system fun error!\n\n");
            eng_title("WIFI Test Error!!", h / 2 - 200);
            fb_flip();
            return;
        }
        if (state == 1) {
            eng_wifi_show();
            wifi_record_signals(&g_wifi_table);
            hw::system(("rm -f " + hw::shell_path(WIFI_RESULT_FILE)).c_str());
            pthread_mutex_unlock(&eng_wifi_lock);
            eng_set_color(255, 255, 255);
            eng_title("wifi PASS...", h / 2);
            fb_flip();
            eng_handle_result(ENG_WIFI, ENG_PASS);
            return;
        }
        pthread_mutex_unlock(&eng_wifi_lock);
        eng_title("Please Waiting....", h / 2 - 200);
        fb_flip();
        hw::sleep(1);
    }
    eng_handle_result(ENG_WIFI, ENG_FAIL);
    ENG_LOG("MMI wifi: system fun time out!\n\n");
    eng_title("Time Out, Rechoose wifi item!!", h / 2 - 100);
    fb_flip();
}
