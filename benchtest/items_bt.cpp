/* items_bt.cpp -- benchtest's Bluetooth: the stack runs once, at start-up,
 * in this process (eng_bt_prepare on the preparation thread), and keeps
 * every device its discovery reports; the item (16) shows that list and
 * records a pass when it holds a device. No key is awaited.
 *
 * The stack layer, the property parsing, the device list and the local
 * address are hwcheck's (items/bluetooth.h); only what benchtest does with
 * the stack's reports is here. The stack's callbacks run on its own
 * threads: they only note what happened, start the discovery once the
 * adapter is on, and wake the preparation thread, which does the rest. */
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "benchtest/eng.h"
#include "core/runrecord.h"
#include "benchtest/prestart.h"
#include "items/bluetooth.h"
#include "platform/hw.h"
#include "screen/ui.h"

namespace {

constexpr const char* kColons = ":::::::::::::::::::::::::::::::::::::::::::::::\n";
/* Longest the item waits for the start-up discovery while it is still
 * running and has found nothing (handset time). */
constexpr int64_t kDiscoveryWaitMs = 30000;

pthread_mutex_t g_bt_lock = PTHREAD_MUTEX_INITIALIZER;
bt_device_list_t g_bt_list;  /* under g_bt_lock; kept for the program's life */

std::atomic<int> g_bt_enabled{0};
std::atomic<int> g_bt_prepared{0};
sem_t g_bt_off;    /* the adapter reported off */
sem_t g_bt_done;   /* the discovery ended, could not start, or the adapter went off */
pthread_once_t g_bt_once = PTHREAD_ONCE_INIT;

void init_sems() {
    sem_init(&g_bt_off, 0, 0);
    sem_init(&g_bt_done, 0, 0);
}

void wait_sem(sem_t* s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

/* Successes in a line of their own, failures as the stack layer logs them. */
int log_request(int status) {
    if (status == BT_STATUS_SUCCESS) ENG_LOG("HAL REQUEST SUCCESS\n");
    else bt_log_status(status);
    return status;
}

bt_device_list_t list_copy() {
    pthread_mutex_lock(&g_bt_lock);
    bt_device_list_t copy = g_bt_list;
    pthread_mutex_unlock(&g_bt_lock);
    return copy;
}

void log_list(const bt_device_list_t& list) {
    rr_measure("bluetooth-devices", list.count, nullptr);
    for (int i = 0; i < list.count; i++)
        rr_measure_text_of("bluetooth-device", {{"address", list.dev[i].addr}, {"name", list.dev[i].name}},
                           list.dev[i].addr);
    ENG_LOG("%s", kColons);
    ENG_LOG("The Discoveryed Bluetooth Device List:\n");
    for (int i = 0; i < list.count; i++)
        ENG_LOG("Number:%02X  MAC: %s Name: %s \n", i, list.dev[i].addr, list.dev[i].name);
}

/* Starts the discovery; false when it cannot run. */
bool start_discovery() {
    if (!g_bt_enabled || !bt_hal()) {
        ENG_LOG("Bluetooth must be enabled for bt scan to work.\n");
        return false;
    }
    ENG_LOG("Start Discovery\n");
    return log_request(bt_hal()->start_discovery()) == BT_STATUS_SUCCESS;
}

void on_adapter_state(int on) {
    g_bt_enabled = on;
    ENG_LOG("%s", kColons);
    ENG_LOG("state = %s\n", on ? "BT_STATE_ON" : "BT_STATE_OFF");
    ENG_LOG("%s", kColons);
    if (!on) {
        sem_post(&g_bt_off);
        /* An adapter that goes off ends any discovery with it. */
        sem_post(&g_bt_done);
        return;
    }
    /* A discovery that does not start would never report its end. */
    if (!start_discovery()) sem_post(&g_bt_done);
}

void on_discovery_state(int state) {
    if (state == BT_DISCOVERY_STOPPED) {
        ENG_LOG("BT Discovery State Changed: BT_DISCOVERY_STOPPED\n");
        sem_post(&g_bt_done);
    } else if (state == BT_DISCOVERY_STARTED) {
        ENG_LOG("BT Discovery State Changed: BT_DISCOVERY_STARTED\n");
    } else {
        ENG_LOG("BT Discovery State Changed: BT_DISCOVERY_ERROR\n");
    }
}

/* Every new address is kept; a device reported again is not listed twice. */
void on_device_found(int num, bt_property_t* props) {
    ENG_LOG("%s: num_properties = %d\n", "device_found_cb", num);
    char name[249];
    uint8_t raw[6];
    if (!(bt_property_fields(num, props, name, sizeof name, raw) & BT_HAVE_ADDR)) return;
    pthread_mutex_lock(&g_bt_lock);
    int added = bt_device_list_add(&g_bt_list, raw, name);
    char addr[18];
    bt_format_addr(raw, addr);
    pthread_mutex_unlock(&g_bt_lock);
    if (added) ENG_LOG("Insert the new bt mac : %s name: %s\n", addr, name);
}

const bt_stack_events kEngBtEvents = {on_adapter_state, on_discovery_state, on_device_found};

}  // namespace

void eng_bt_prepare() {
    pthread_once(&g_bt_once, init_sems);
    ENG_LOG("%s", kColons);
    ENG_LOG("%s: Bluedroid test app start\n", "bt_prepare");
    if (bt_hal_load() < 0) {
        ENG_LOG("BT MMI:HAL failed to initialize, exit\n\n");
        g_bt_prepared = 1;
        return;
    }
    ENG_LOG("INIT BT \n");
    int status = log_request(bt_hal_init(&kEngBtEvents));
    if (status == BT_STATUS_SUCCESS) {
        ENG_LOG("ENABLE BT\n");
        status = log_request(bt_hal()->enable());
    }
    /* No time limit: the stack ends the discovery when it has asked
     * around; the item does not wait for it once a device is listed. */
    if (status == BT_STATUS_SUCCESS) wait_sem(&g_bt_done);

    ENG_LOG("DISABLE BT\n");
    if (!g_bt_enabled) {
        ENG_LOG("Bluetooth is already disabled\n");
    } else if (log_request(bt_hal()->disable()) == BT_STATUS_SUCCESS) {
        wait_sem(&g_bt_off);
    }
    ENG_LOG("CLEANUP\n");
    bt_hal()->cleanup();
    bt_hal_unload();
    log_list(list_copy());
    ENG_LOG("Bluedroid test app eixt!\n");
    g_bt_prepared = 1;
}

int eng_bt_prepared() { return g_bt_prepared; }

void eng_bt_start() {
    ENG_LOG("==================%s enter:====================\n", "eng_bt_start");
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_draw_title(18, 40, "Vantorix BT Test");
    eng_draw_text(5, 80, "scan.....");
    fb_flip();

    /* The item shows what the start-up discovery found; while that is still
     * under way and has found nothing yet, it waits for it (bounded), so an
     * item opened early is not failed for a discovery that had no chance. */
    const int64_t until = hw::monotonic_ms() + kDiscoveryWaitMs;
    while (!g_bt_prepared && list_copy().count == 0 && hw::monotonic_ms() < until) hw::sleep_ms(100);

    char addr[18];
    bt_local_address(addr);
    char line[300];
    snprintf(line, sizeof line, "BT address is %s", addr);
    eng_set_color(255, 255, 255);
    eng_draw_value(5, 120, line);

    const bt_device_list_t found = list_copy();
    log_list(found);
    for (int i = 0; i < found.count; i++) {
        const int y = 200 + 60 * i;
        snprintf(line, sizeof line, "%s :", found.dev[i].addr);
        eng_set_color(0, 255, 0);
        eng_draw_value(5, y, line);
        eng_set_color(255, 255, 255);
        eng_draw_value(5, y + 25, found.dev[i].name);
        ENG_LOG("Display->Number:%02X  MAC: %s Name: %s \n", i, found.dev[i].addr, found.dev[i].name);
    }
    if (found.count > 0) {
        eng_set_color(0, 255, 0);
        eng_draw_text(150, 60, "PASS");
    } else {
        eng_set_color(255, 0, 0);
        eng_draw_text(150, 60, "FAIL");
    }
    fb_flip();
    eng_handle_result(ENG_BT, found.count > 0 ? ENG_PASS : ENG_FAIL);
    /* No key is awaited: the verdict stays up for a second before the page
     * that called the item draws over it. */
    hw::sleep(1);
}
