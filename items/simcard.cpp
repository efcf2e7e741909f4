/* simcard.cpp -- the SIM item "- SIM卡".
 *
 * Asks every modem channel whether its SIM card is usable (up to three tries
 * each) and decides by itself: it passes when every channel has a usable
 * card. There is no softkey bar.
 */
#include "items/simcard.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/modem.h"
#include "core/testcore.h"
#include "items/item_worker.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

const char* const kSimLabels[MODEM_MAX_CHANNELS] = {"检测SIM卡1", "检测SIM卡2"};
std::atomic<int> sim_running{0};

/* atoi over one field, clamped to int. */
int field_value(const char* p) {
    long v = strtol(p, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

}  // namespace

void sim_status_reset(sim_status* s) {
    s->state = -1;
    s->pin = 0;
    s->type = 0;
}

int sim_parse_euicc(const char* reply, sim_status* s) {
    if (!reply || !strstr(reply, "EUICC")) return -1;
    const char* p = strchr(reply, ':');
    if (!p) return 0;
    p++;
    int* fields[3] = {&s->state, &s->pin, &s->type};
    for (int i = 0; i < 3 && p; i++) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (*p == 0) break;   /* missing field */
        if (*p != ',') *fields[i] = field_value(p);
        else *fields[i] = 0;  /* an empty field is not a number */
        p = strchr(p, ',');
        if (p) p++;
    }
    return 0;
}

int sim_status_ok(const sim_status* s) { return s->state == 0 || (s->state == 2 && s->type != 255); }

int sim_query(int channel, sim_status* s) {
    char reply[512];
    memset(reply, 0, sizeof reply);
    /* A channel that is not open is a failed query: the exchange would
     * otherwise go to the first channel and report its card. */
    int fd = channel >= 0 && channel < MODEM_MAX_CHANNELS ? at_channel_fds[channel] : -1;
    if (fd < 0 || modem_send_at(fd, "AT+EUICC?", reply, sizeof reply, 0) < 0) {
        s->state = -1;
        return -1;
    }
    sim_parse_euicc(reply, s);
    return 0;
}

namespace {

void* sim_check_thread(void*) {
    hw::sleep_ms(200);
    ui_clear_rows(2, 10);
    ui_set_color(COLOR_WHITE);
    ui_show_text(2, 0, "检测结果：");
    int passed = 0, row = 3;
    int count = modem_count < MODEM_MAX_CHANNELS ? modem_count : MODEM_MAX_CHANNELS;
    for (int i = 0; i < count; i++) {
        if (sim_running.load() != 1) return nullptr;
        sim_status s;
        sim_status_reset(&s);
        for (int attempt = 0; attempt < 3; attempt++) {
            sim_query(i, &s);
            if (sim_status_ok(&s)) break;
        }
        CORE_LOG("get sim%d, state=%d, pin=%d, type=%d\n\n", i, s.state, s.pin, s.type);
        row++;   /* a blank row before each channel */
        ui_set_color(COLOR_WHITE);
        row = ui_show_text(row, 0, kSimLabels[i]);
        bool ok = sim_status_ok(&s);
        if (ok) passed++;
        char name[32];
        snprintf(name, sizeof name, "sim%d-state", i + 1);
        rr_measure(name, s.state, nullptr);
        snprintf(name, sizeof name, "sim%d-ready", i + 1);
        rr_measure_flag(name, ok, true);
        ui_set_color(ok ? COLOR_GREEN : COLOR_RED);
        row = ui_show_text(row, 0, ok ? "成功" : "失败");
    }
    row++;
    int result;
    if (passed < count) {
        ui_set_color(COLOR_RED);
        ui_show_text(row, 0, "测试失败!");
        result = RESULT_FAIL;
    } else {
        ui_set_color(COLOR_GREEN);
        ui_show_text(row, 0, "测试成功!");
        result = RESULT_PASS;
    }
    fb_flip();
    hw::sleep_ms(1000);
    ui_push_result_key(result);
    return nullptr;
}

}  // namespace

int test_sim_start(void) {
    ui_clear_screen();
    ui_show_title("- SIM卡");
    ui_set_color(COLOR_WHITE);
    ui_show_text(2, 0, "检测SIM卡中...");
    fb_flip();
    modem_wait_channel_thread();
    sim_running = 1;
    pthread_t worker;
    if (!item_start_worker(&worker, sim_check_thread, "test_sim_start")) {
        sim_running = 0;
        return RESULT_FAIL;
    }
    int ret = ui_wait_result();
    sim_running = 0;
    pthread_join(worker, nullptr);
    return ret;
}
