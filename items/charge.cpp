/* charge.cpp -- the charger and battery item "- 充电".
 *
 * Once a second the worker reads the power-supply files and the modem's
 * battery calibration flag, shows them with a verdict per reading and passes
 * the item when the battery and the charger are in range. The calibration
 * flag is shown only; it takes no part in the verdict.
 */
#include "items/charge.h"

#include <ctype.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/modem.h"
#include "core/testcore.h"
#include "items/item_worker.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

// Polls the charger and battery from a worker thread while the item thread waits for a key. Each
// pass fills a charge_readings record local to the worker, judges it with the limit functions and
// redraws the screen from row 3. The threads share only this flag, which test_charge_start sets
// before starting the worker and clears before joining it; a pass travels back through
// ui_push_result_key. The readers and limit functions draw nothing and keep no state between
// calls, so they work without the item.
std::atomic<int> charge_running{0};

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_gap(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// A return of 0 can mean a real zero or an unreadable file; text tells them apart ("0" against
// ""). The number comes from all the bytes read, even when size cuts text shorter. A trailing
// newline stays in text but ends the number: "3850\n" gives 3850.
int charge_read_file(const char* abs, char* text, size_t size) {
    if (size == 0) return 0;
    text[0] = 0;
    int fd = hw::open(abs, O_RDONLY);
    if (fd < 0) return 0;
    char buf[17];
    ssize_t n = read(fd, buf, 16);
    hw::close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    snprintf(text, size, "%s", buf);
    return atoi(buf);
}

// For ": 0x0200 OK" the token is "0x0200", the value 512 and the result 1; "0x01ff" gives 0. A
// token without hexadecimal digits counts as the number 0, not as -1. The outputs are written only
// when a token was found.
int charge_parse_adccali(const char* reply, char token[16], unsigned* value) {
    const char* p = reply ? strchr(reply, ':') : nullptr;
    if (!p) return -1;
    p++;
    while (*p && is_gap(*p)) p++;
    char tok[16];
    size_t n = 0;
    while (p[n] && !is_gap(p[n]) && n < sizeof tok - 1) {
        tok[n] = p[n];
        n++;
    }
    tok[n] = 0;
    if (n == 0) return -1;
    const char* h = tok;
    if (h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h += 2;
    unsigned v = 0;
    // Stops at the first character that is not a hexadecimal digit. Surplus leading digits wrap
    // out of the unsigned value, which leaves bit 9 intact.
    for (; *h && hexval(*h) >= 0; h++) v = v * 16 + (unsigned)hexval(*h);
    // n is at most 15, so the copy with its NUL fits the 16 bytes of token.
    if (token) memcpy(token, tok, n + 1);
    if (value) *value = v;
    return (v & 0x200) ? 1 : 0;
}

int charge_get_adccali(void) {
    char reply[20];
    memset(reply, 0, sizeof reply);
    if (modem_send_at(-1, "AT+SGMR=0,0,4", reply, sizeof reply, 0) < 0) {
        CORE_LOG("[%s]: get adc cali fail\n\n", "charge_get_adccali");
        return 0;
    }
    if (reply[0] == 0) return 0;
    if (strstr(reply, "ERR")) {
        CORE_LOG("[%s]: get adc cali error info\n\n", "charge_get_adccali");
        return 0;
    }
    char token[16];
    unsigned value = 0;
    int cali = charge_parse_adccali(reply, token, &value);
    // An unparsable reply is folded into 0, so the screen shows it as not calibrated, just like a
    // failed request.
    if (cali < 0) return 0;
    CORE_LOG("cali=%s, ret=0x%x\n\n", token, value);
    return cali;
}

namespace {
// fmt must take a string, a string and an int, in that order: the reader's name, the raw text and
// the number.
int read_logged(const char* abs, const char* fn, const char* fmt) {
    char text[17];
    int v = charge_read_file(abs, text, sizeof text);
    CORE_LOG(fmt, fn, text, v);
    return v;
}
}  // namespace

int charge_get_batvol(void) {
    return read_logged(CHARGE_BATVOL_FILE, "charge_get_batvol", "[%s]: buffer=%s; voltage=%d\n\n");
}
int charge_get_battemp(void) {
    return read_logged(CHARGE_BATTEMP_FILE, "charge_get_battemp", "[%s]: buffer=%s; temperature=%d\n\n");
}
int charge_get_chrvol(void) {
    return read_logged(CHARGE_CHRVOL_FILE, "charge_get_chrvol", "[%s]: buffer=%s; voltage=%d\n\n");
}
int charge_get_usbin(void) {
    return read_logged(CHARGE_USBIN_FILE, "charge_get_usbin", "[%s]: buffer=%s; usbin=%d;\n\n");
}
int charge_get_acin(void) {
    return read_logged(CHARGE_ACIN_FILE, "charge_get_acin", "[%s]: buffer=%s; acin=%d;\n\n");
}

void charge_get_chrcur(char* buf, size_t size) {
    if (size == 0) return;
    buf[0] = 0;
    int fd = hw::open(CHARGE_CURRENT_FILE, O_RDONLY);
    if (fd < 0) return;
    // Keeps one byte for the NUL: the 32-byte field of charge_readings allows 31 characters.
    size_t want = size - 1 < 31 ? size - 1 : 31;
    ssize_t n = read(fd, buf, want);
    hw::close(fd);
    // A failed read returns -1 and ends up as an empty string, like an empty file.
    buf[n > 0 ? n : 0] = 0;
    CORE_LOG("[%s]: current=%s;\n\n", "charge_get_chrcur", buf);
}

void charge_read_all(charge_readings* r) {
    memset(r, 0, sizeof *r);
    r->calibrated = charge_get_adccali();
    r->batvol = charge_get_batvol();
    r->battemp = charge_get_battemp();
    r->chrvol = charge_get_chrvol();
    r->usbin = charge_get_usbin();
    r->acin = charge_get_acin();
    charge_get_chrcur(r->current, sizeof r->current);
    rr_measure("battery-calibrated", r->calibrated, nullptr);
    rr_measure("battery-voltage", r->batvol, "mV", {{RR_GREATER_THAN, 3400}});
    rr_measure("battery-temperature", r->battemp / 10.0, "degC", {{RR_GREATER_THAN_OR_EQUAL, 15}, {RR_LESS_THAN_OR_EQUAL, 55}});
    rr_measure_flag("charger-online", charge_is_charging(r), true);
    if (charge_current_flowing(r->current)) {
        rr_measure("charger-voltage", r->chrvol, "mV", {{RR_GREATER_THAN_OR_EQUAL, 4500}, {RR_LESS_THAN_OR_EQUAL, 5500}});
        rr_measure("charge-current", atoi(r->current), "mA");
    }
}

// This limit is exclusive, so 3400 fails and 3401 passes, while both ends of the two ranges below
// are inclusive. An unreadable file yields 0, which fails all three.
int charge_batvol_ok(int mv) { return mv > 3400; }
int charge_battemp_ok(int tenths) { return tenths >= 150 && tenths <= 550; }
int charge_chrvol_ok(int mv) { return mv >= 4500 && mv <= 5500; }
int charge_is_charging(const charge_readings* r) { return r->usbin == 1 || r->acin == 1; }
// Only the first character counts: "450" and "0" are flowing, "-20" and an empty text are not.
int charge_current_flowing(const char* t) { return isdigit((unsigned char)t[0]) != 0; }

int charge_passes(const charge_readings* r) {
    if (!charge_is_charging(r) || !charge_batvol_ok(r->batvol) || !charge_battemp_ok(r->battemp))
        return 0;
    // With USB online, 3900 mV and 300 tenths, a current of "450" needs the charger voltage in
    // range: 5000 passes and 4400 fails. With an empty current text 4400 passes, because the
    // voltage is not looked at.
    if (charge_current_flowing(r->current) && !charge_chrvol_ok(r->chrvol)) return 0;
    return 1;
}

namespace {

/* Draws one reading with its verdict: "LABEL%.2fUNIT Pass|Fail". */
int show_reading(int row, const char* label, double value, const char* unit, int ok) {
    char text[96];
    snprintf(text, sizeof text, "%s%.2f%s %s", label, value, unit, ok ? "Pass" : "Fail");
    ui_set_color(ok ? COLOR_GREEN : COLOR_RED);
    return ui_show_text(row, 0, text);
}

void* charge_thread(void*) {
    while (charge_running.load()) {
        charge_readings r;
        charge_read_all(&r);
        const int charging = charge_is_charging(&r);
        const int flowing = charge_current_flowing(r.current);

        ui_set_color(r.calibrated ? COLOR_GREEN : COLOR_RED);
        int row = ui_show_text(3, 0, r.calibrated ? "已校准!" : "未校准!");

        int ok = charge_batvol_ok(r.batvol);
        CORE_LOG(ok ? "[%s]: battery voltage =%d Pass\n\n" : "[%s]: battery voltage =%d Fail\n\n",
                 "charge_thread", r.batvol);
        row = show_reading(row, "电池电压:", r.batvol / 1000.0, "V", ok);

        ok = charge_battemp_ok(r.battemp);
        CORE_LOG(ok ? "[%s]: battery temperature =%d Pass\n\n" : "[%s]: battery temperature =%d Fail\n\n",
                 "charge_thread", r.battemp);
        row = show_reading(row, "电池温度:", r.battemp / 10.0, "°C", ok);

        ui_set_color(charging ? COLOR_GREEN : COLOR_RED);
        // Charging without a current text that starts with a digit is shown as a full battery.
        row = ui_show_text(row, 0, !charging ? "当前未在充电" : flowing ? "当前正在充电..." : "电池已充满");

        char text[96];
        // USB wins when both chargers are online.
        snprintf(text, sizeof text, "%s%s", "充电器类型:", r.usbin == 1 ? "USB" : r.acin == 1 ? "AC" : "");
        ui_set_color(COLOR_WHITE);
        if (charging) row = ui_show_text(row, 0, text);

        if (charging && flowing) {
            ok = charge_chrvol_ok(r.chrvol);
            CORE_LOG(ok ? "[%s]: charger voltage = %d Pass\n\n" : "[%s]: charger voltage = %d Fail\n\n",
                     "charge_thread", r.chrvol);
            row = show_reading(row, "充电电压:", r.chrvol / 1000.0, "V", ok);
            snprintf(text, sizeof text, "%s%s%s", "充电电流:", r.current, "mA");
            ui_set_color(COLOR_WHITE);
            row = ui_show_text(row, 0, text);
        }

        if (charge_passes(&r)) {
            ui_set_color(COLOR_GREEN);
            row = ui_show_text(row + 1, 0, "测试成功!");
            /* Signalled on every pass while the item runs, so a pass seen
             * before the softkey wait began is not lost. */
            ui_push_result_key(RESULT_PASS);
        }
        fb_flip();
        hw::sleep_ms(1000);
        // row is the first free row, so row - 3 is the number of rows used. Clearing after the
        // sleep keeps the readings visible for the whole second and removes lines the next pass
        // may not draw.
        ui_clear_rows(3, row - 3);
    }
    return nullptr;
}

}  // namespace

int test_charge_start(void) {
    ui_clear_screen();
    ui_show_title("- 充电");
    CORE_LOG("%s start\n", "test_charge_start");
    // Has to come before the worker starts, or its first test of the flag could end the loop at
    // once.
    charge_running = 1;
    pthread_t worker;
    bool started = item_start_worker(&worker, charge_thread, "test_charge_start");
    hw::sleep_ms(100);
    // There is no success key: a pass can come only from the worker, while the operator can fail
    // the item or go back.
    int ret = ui_wait_softkey(nullptr, "失败", "返回");
    charge_running = 0;
    // The worker may still be in its one-second sleep, so leaving can take about that long. When
    // it was not started, worker holds no thread to join.
    if (started) pthread_join(worker, nullptr);
    CORE_LOG("%s end\n", "test_charge_start");
    return ret;
}
