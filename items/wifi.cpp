/* wifi.cpp -- the Wi-Fi item: load the driver, scan with wpa_supplicant
 * and wpa_cli, show the MAC address and the networks found, tear down.
 *
 * It decides by itself: pass when the scan produced results, fail when the
 * setup or the scan failed. Every step is a shell command; the commands
 * are built from the program's own texts and resolved paths only.
 */
#include "items/wifi.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/items.h"
#include "platform/hw.h"
#include "screen/ui.h"

// Drives a Wi-Fi scan through shell commands and passes its outcome along in a text file.
// wifi_scan_v writes the MAC address and the scan results to that file, wifi_parse_results_v loads
// it and cuts it into table cells, and wifi_cleanup_v stops the supplicant, unloads the driver and
// deletes the file, so parsing has to come before cleanup. The item runs this sequence in one
// thread while a second shows the elapsed seconds until wifi_scan_state leaves 0. The variant
// passed in selects the module, the MAC prefix, the size limit and the table layout.
const wifi_variant wifi_variant_hwcheck = {"vtrxwl", "MAC: ", 110, 0};
const char* const WIFI_RESULT_FILE = "/data/misc/wifi/wifi_test.txt";

namespace {

const char* const kConf = "/data/misc/wifi/wpa_supplicant.conf";
const char* const kFwPath = "/data/misc/wifi/fwpath";
const char* const kSockets = "/data/misc/wifi/sockets";

/* Set when a command of the scan had to be stopped: it never ended. */
std::atomic<bool> wifi_tool_stuck{false};

/* Formats a command and runs it; returns the wait status, or -1 when it did
 * not end within the tools' bound (and was stopped). Every path or other
 * text in it comes quoted (Q), so a root of any name stays one word. */
int sh(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sh(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    std::string cmd(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&cmd[0], cmd.size(), fmt, ap);
    va_end(ap);
    cmd.resize(static_cast<size_t>(n));
    int status = hw::system(cmd.c_str());
    if (hw::tool_timed_out()) {
        CORE_LOG("MMI wifi error: '%s' did not end within %d s, stopped\n\n", cmd.c_str(),
                 (int)(hw::tool_limit_ms() / 1000));
        wifi_tool_stuck = true;
        return -1;
    }
    return status;
}

/* A handset path, resolved and quoted for the shell. */
std::string P(const char* abs) { return hw::shell_path(abs); }
/* Other text, quoted for the shell. */
std::string Q(const char* text) { return hw::shell_quote(text); }

// A missing file counts as empty, so callers need no separate check for it.
long file_size(const char* abs) {
    struct stat st;
    return hw::stat(abs, &st) == 0 ? (long)st.st_size : 0;
}

}  // namespace

int wifi_scan_v(const wifi_variant* v) {
    wifi_tool_stuck = false;
    const std::string misc = P("/data/misc/"), wifi = P("/data/misc/wifi"), sockets = P(kSockets),
                      conf = P(kConf), fwpath = P(kFwPath), result = P(WIFI_RESULT_FILE);
    sh("mkdir %s", misc.c_str());
    sh("chown system.misc %s", misc.c_str());
    sh("chmod 1777 %s", P("/data/misc").c_str());
    sh("mkdir %s", wifi.c_str());
    sh("chown wifi.wifi %s", wifi.c_str());
    sh("chmod 0777 %s", wifi.c_str());
    sh("mkdir %s", sockets.c_str());
    sh("chown wifi.wifi %s", sockets.c_str());
    sh("chmod 0777 %s", sockets.c_str());
    sh("cp %s %s/", P("/system/etc/wifi/wpa_supplicant.conf").c_str(), wifi.c_str());
    sh("chown system.wifi %s", conf.c_str());
    sh("echo \"sta_mode\" > %s", fwpath.c_str());
    sh("chown wifi.wifi %s", fwpath.c_str());
    sh("chmod 0777 %s/*", wifi.c_str());

    if (hw::access(kFwPath, F_OK) != 0 || hw::access(kConf, F_OK) != 0) {
        sh("echo \"Wifi cfg file err\n\" > %s", P("/data/local/tmp/wifi_test.txt").c_str());
        CORE_LOG("Wifi cfg file err\n\n");
        return -1;
    }

    char ko[128];
    snprintf(ko, sizeof ko, "/system/lib/modules/%s.ko", v->module);
    sh("rmmod %s", Q(v->module).c_str());
    sh("insmod %s", P(ko).c_str());
    sh("wpa_supplicant -iwlan0 -Dnl80211 -c%s -dd &", conf.c_str());
    hw::sleep(2);

    for (int attempt = 0; attempt < 5; attempt++) {
        if (sh("wpa_cli -iwlan0 -p%s scan", sockets.c_str()) < 0) {
            CORE_LOG("MMI wifi error: wpa_cli scan!\n\n");
            return -1;
        }
        hw::sleep(1);
        sh("echo -n %s > %s", Q(v->mac_prefix).c_str(), result.c_str());
        sh("cat %s >> %s", P("/sys/class/net/wlan0/address").c_str(), result.c_str());
        if (sh("wpa_cli -iwlan0 -p%s scan_results >> %s", sockets.c_str(), result.c_str()) < 0) {
            CORE_LOG("MMI wifi error: wpa_cli scan_results!\n\n");
            return -1;
        }
        if (file_size(WIFI_RESULT_FILE) > v->min_bytes) return 0;
    }
    CORE_LOG("MMI wifi error: no result!\n\n");
    return -1;
}

int wifi_scan(void) { return wifi_scan_v(&wifi_variant_hwcheck); }

// The cells point into buf, so none of them may be read after this call.
void wifi_results_free(wifi_results* table) {
    free(table->buf);
    table->buf = nullptr;
}

int wifi_parse_results_v(const wifi_variant* v, wifi_results* table) {
    static const char* const kHeader[] = {"bssid", "freq", "signal", "ssid"};
    memset(table, 0, sizeof *table);
    long size = file_size(WIFI_RESULT_FILE);
    if (size <= 0) return -1;
    char* buf = static_cast<char*>(calloc(1, (size_t)size + 1));
    if (!buf) {
        CORE_LOG("MMI wifi wifitest malloc fail!\n\n");
        return -1;
    }
    FILE* f = hw::fopen(WIFI_RESULT_FILE, "rb");
    if (!f || fread(buf, 1, (size_t)size, f) != (size_t)size) {
        if (f) fclose(f);
        free(buf);
        return -1;
    }
    fclose(f);
    table->buf = buf;
    CORE_LOG("MMI wifi wifitest filedata: %s\n\n", buf);

    int row = 0;
    char* save = nullptr;
    for (char* line = strtok_r(buf, "\n", &save); line && row < WIFI_ROWS; line = strtok_r(nullptr, "\n", &save)) {
        const char** cells = table->cell[row];
        if (strchr(line, '/')) {
            if (!v->split_fields) continue;   /* the column header uses no row */
            for (size_t i = 0; i < sizeof kHeader / sizeof kHeader[0]; i++) cells[i] = kHeader[i];
            table->header[row] = 1;
        } else if (strchr(line, '\t')) {
            /* Fields stay in place: each tab becomes the end of a field, so
             * an empty field is an empty text. */
            char* field = line;
            for (int i = 0; field && i < WIFI_FIELDS; i++) {
                char* tab = strchr(field, '\t');
                if (tab) *tab = 0;
                if (v->split_fields)
                    cells[i] = field;
                else if (i == 4)
                    cells[0] = field;
                if (i == 0) table->ap_bssid[row] = field;
                if (i == 2) table->ap_signal[row] = atoi(field);  /* dBm */
                if (i == 4) table->ap_ssid[row] = field;
                field = tab ? tab + 1 : nullptr;
            }
        } else if (v->split_fields || (strlen(line) > 5 && !strstr(line, "Selected"))) {
            cells[0] = line;
        }
        row++;
    }

    CORE_LOG("MMI wifi wifitest resort data:\n\n");
    for (int i = 0; i < WIFI_ROWS; i++)
        for (int j = 0; j < WIFI_FIELDS; j++)
            if (table->cell[i][j] && table->cell[i][j][0]) CORE_LOG("i=%d j=%d:%s\n", i, j, table->cell[i][j]);
    return 0;
}

void wifi_record_signals(const wifi_results* table) {
    int best_signal = INT_MIN;
    for (int i = 0; i < WIFI_ROWS; i++) {
        if (!table->ap_bssid[i]) continue;
        const char* ssid = table->ap_ssid[i] ? table->ap_ssid[i] : "";
        rr_measure_of("wifi-ap-signal", {{"bssid", table->ap_bssid[i]}, {"ssid", ssid}}, table->ap_signal[i], "dBm");
        best_signal = std::max(best_signal, table->ap_signal[i]);
    }
    if (best_signal > INT_MIN) rr_measure("wifi-best-signal", best_signal, "dBm");
}

int wifi_parse_results(wifi_results* table) { return wifi_parse_results_v(&wifi_variant_hwcheck, table); }

void wifi_cleanup_v(const wifi_variant* v) {
    if (sh("wpa_cli -iwlan0 -p%s terminate", P(kSockets).c_str()) < 0)
        CORE_LOG("MMI wifi error: wpa_cli terminate!\n\n");
    hw::usleep(100);
    if (sh("rmmod %s", Q(v->module).c_str()) != 0) CORE_LOG("MMI wifi error: rmmod %s!\n\n", v->module);
    sh("rm -f %s", P(WIFI_RESULT_FILE).c_str());
}

/* ---- The item ------------------------------------------------------------------------ */

namespace {

volatile int wifi_scan_state = 0;   /* 0 running, 1 results, -1 failed */
volatile int wifi_scan_busy = 0;
sem_t wifi_done;
wifi_results wifi_table;

// The table is filled before the state becomes 1, so whoever sees 1 finds it complete. The
// semaphore is posted on both paths, so the waiting item is released after a failure too.
void* wifi_scan_thread(void*) {
    wifi_scan_busy = 1;
    if (wifi_scan() < 0) {
        wifi_scan_state = -1;
    } else {
        wifi_parse_results(&wifi_table);
        wifi_scan_state = 1;
    }
    wifi_cleanup_v(&wifi_variant_hwcheck);
    sem_post(&wifi_done);
    wifi_scan_busy = 0;
    return nullptr;
}

// Looks at the state once a second, so joining this thread can take up to about a second after the
// scan has ended.
void* wifi_progress_thread(void*) {
    for (int counter = 0; wifi_scan_state == 0; counter++) {
        char text[64];
        ui_clear_rows(2, 1);
        ui_set_color(COLOR_WHITE);
        snprintf(text, sizeof text, "%s %ds", "扫描中...", counter);
        ui_show_text(2, 0, text);
        fb_flip();
        hw::sleep(1);
    }
    return nullptr;
}

}  // namespace

int test_wifi_start(void) {
    CORE_LOG("%s enter\n", "test_wifi_start");
    const int half = fb_width() / 36;
    sem_init(&wifi_done, 0, 0);
    ui_clear_screen();
    ui_set_color(COLOR_WHITE);
    ui_show_title("- WIFI无线网络");
    fb_flip();

    wifi_scan_state = 0;
    memset(&wifi_table, 0, sizeof wifi_table);
    pthread_t progress, scan;
    bool progressing = pthread_create(&progress, nullptr, wifi_progress_thread, nullptr) == 0;
    bool scanned = false;
    if (wifi_scan_busy != 1 && pthread_create(&scan, nullptr, wifi_scan_thread, nullptr) == 0) {
        pthread_join(scan, nullptr);
        scanned = true;
    }
    if (scanned)
        sem_wait(&wifi_done);
    else
        wifi_scan_state = -1;   /* no scan ran: end the counter and fail */
    sem_destroy(&wifi_done);
    if (progressing) pthread_join(progress, nullptr);
    ui_clear_rows(2, 1);

    int result;
    ui_set_color(COLOR_WHITE);
    if (wifi_scan_state == -1) {
        CORE_LOG("MMI wifi: system fun error!\n\n");
        rr_error("wifi-scan-error", "the scan did not run or gave no results file");
        ui_show_text(2, half - 8, "WIFI Test Error!!");
        if (wifi_tool_stuck) {
            ui_set_color(COLOR_RED);
            ui_show_text(3, 0, "扫描命令无响应，已停止");
        }
        result = RESULT_FAIL;
    } else {
        CORE_LOG("MMI wifi in eng_wifi_show\n\n");
        int row = ui_show_text(3, 0, "WIFI扫描结果:");
        int aps = 0;
        for (int i = 0; i < WIFI_ROWS; i++) aps += wifi_table.cell[i][0] != nullptr;
        rr_measure("wifi-access-points", aps, nullptr);
        wifi_record_signals(&wifi_table);
        for (int i = 0; i < WIFI_ROWS; i++) {
            const char* text = wifi_table.cell[i][0];
            if (!text) continue;
            ui_set_color(i % 3 + 2);
            /* An empty network name still takes its screen row. */
            row = text[0] ? ui_show_text(row, 1, text) : row + 1;
            fb_flip();
        }
        wifi_results_free(&wifi_table);
        ui_set_color(COLOR_WHITE);
        ui_show_text(2, half - 6, "WIFI PASS...");
        result = RESULT_PASS;
    }
    fb_flip();
    hw::sleep(1);
    return result;
}
