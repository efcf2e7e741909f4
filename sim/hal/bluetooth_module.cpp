/* bluetooth_module.cpp -- the simulated handset's Bluetooth stack (module
 * "bluetooth").
 *
 * Calls return at once and finish on the stack's own thread, which reports
 * through the callbacks as a real stack does: enable and disable change the
 * adapter state after a short delay; a discovery reports the devices of the
 * scenario value bt.devices one by one (300 ms apart) until it is cancelled,
 * then ends (discovery stopped) at once, or after bt.discovery_s when it
 * ran out of devices. bt.fault makes one step fail: the device open
 * ("load"), init, enable, an enable that never reports ("silent"), or one
 * that never returns and blocks every signal ("hang"). */
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "sim/hal/halsim.h"

namespace {

bt_callbacks_t callbacks;
bool have_callbacks = false;
std::atomic<bool> enabled{false};
std::atomic<bool> cancel{false};
std::atomic<bool> discovering{false};

/* The stack thread: runs posted jobs in order. */
std::mutex lock;
std::condition_variable wake;
std::deque<std::function<void()>> jobs;
/* Never destroyed: a program that ends without cleanup must not trip over a
 * joinable std::thread in the static destructors. */
std::thread* stack_thread = nullptr;
bool stopping = false;

void stack_main() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        wake.wait(g, [] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;   /* stopping and nothing left */
        auto job = std::move(jobs.front());
        jobs.pop_front();
        g.unlock();
        job();
        g.lock();
    }
}

void post(std::function<void()> job) {
    std::lock_guard<std::mutex> g(lock);
    if (!stack_thread) {
        stopping = false;
        stack_thread = new std::thread(stack_main);
    }
    jobs.push_back(std::move(job));
    wake.notify_all();
}

std::string fault() { return halsim::setting("bt.fault", "none"); }

struct sim_device {
    bt_bdaddr_t addr;
    bool has_name;
    std::string name;
};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "AA:BB:CC:DD:EE:FF[=NAME];..." -- no "=" means the device gives no name. */
std::vector<sim_device> scenario_devices() {
    std::vector<sim_device> out;
    std::string list = halsim::setting("bt.devices", "");
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(pos, end - pos);
        pos = end + 1;
        if (item.size() < 17) continue;
        sim_device d{};
        bool ok = true;
        for (int i = 0; i < 6 && ok; i++) {
            int hi = hex(item[3 * i]), lo = hex(item[3 * i + 1]);
            ok = hi >= 0 && lo >= 0 && (i == 5 || item[3 * i + 2] == ':');
            d.addr.address[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        if (!ok) continue;
        if (item.size() > 17 && item[17] == '=') {
            d.has_name = true;
            d.name = item.substr(18);
        }
        out.push_back(d);
    }
    return out;
}

void report_state(bool on) {
    enabled = on;
    if (callbacks.adapter_state_changed_cb)
        callbacks.adapter_state_changed_cb(on ? BT_STATE_ON : BT_STATE_OFF);
}

void discover() {
    discovering = true;
    if (callbacks.discovery_state_changed_cb) callbacks.discovery_state_changed_cb(BT_DISCOVERY_STARTED);
    double left_ms = halsim::setting_real("bt.discovery_s", 10) * 1000;
    for (const sim_device& d : scenario_devices()) {
        halsim::sleep_ms(300);
        left_ms -= 300;
        if (cancel || !enabled) break;
        bt_bdaddr_t addr = d.addr;
        bt_property_t props[2];
        int n = 0;
        if (d.has_name)
            props[n++] = {BT_PROPERTY_BDNAME, static_cast<int32_t>(d.name.size()),
                          const_cast<char*>(d.name.data())};
        props[n++] = {BT_PROPERTY_BDADDR, static_cast<int32_t>(sizeof addr), &addr};
        if (callbacks.device_found_cb) callbacks.device_found_cb(n, props);
    }
    /* Out of devices: the inquiry runs to its end unless cancelled. */
    while (!cancel && enabled && left_ms > 0) {
        halsim::sleep_ms(100);
        left_ms -= 100;
    }
    discovering = false;
    if (callbacks.discovery_state_changed_cb) callbacks.discovery_state_changed_cb(BT_DISCOVERY_STOPPED);
}

int bt_init(bt_callbacks_t* cb) {
    if (!cb || cb->size != sizeof(bt_callbacks_t)) return BT_STATUS_FAIL;
    if (fault() == "init") return BT_STATUS_FAIL;
    callbacks = *cb;
    have_callbacks = true;
    return BT_STATUS_SUCCESS;
}

int bt_enable() {
    if (!have_callbacks) return BT_STATUS_NOT_READY;
    std::string f = fault();
    if (f == "enable") return BT_STATUS_NOT_READY;
    if (f == "silent") return BT_STATUS_SUCCESS;   /* the adapter never comes up */
    if (f == "hang") {
        /* Stuck in the driver, deaf to the caller's signals. */
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) halsim::sleep_ms(1000);
    }
    post([] {
        halsim::sleep_ms(200);
        report_state(true);
    });
    return BT_STATUS_SUCCESS;
}

int bt_disable() {
    if (!have_callbacks) return BT_STATUS_NOT_READY;
    if (!enabled) return BT_STATUS_DONE;
    cancel = true;
    post([] {
        halsim::sleep_ms(100);
        report_state(false);
    });
    return BT_STATUS_SUCCESS;
}

void bt_cleanup() {
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        wake.notify_all();
    }
    std::thread* t;
    {
        std::lock_guard<std::mutex> g(lock);
        t = stack_thread;
        stack_thread = nullptr;
    }
    if (t) {
        t->join();
        delete t;
    }
    std::lock_guard<std::mutex> g(lock);
    jobs.clear();
    have_callbacks = false;
}

int bt_start_discovery() {
    if (!enabled) return BT_STATUS_NOT_READY;
    if (discovering) return BT_STATUS_BUSY;
    cancel = false;
    post(discover);
    return BT_STATUS_SUCCESS;
}

int bt_cancel_discovery() {
    cancel = true;
    return BT_STATUS_SUCCESS;
}

const bt_interface_t interface = {sizeof(bt_interface_t), bt_init,           bt_enable,
                                  bt_disable,            bt_cleanup,        bt_start_discovery,
                                  bt_cancel_discovery};

const bt_interface_t* get_interface() { return &interface; }

int close_device(hw_device_t*) { return 0; }

bluetooth_device_t device_record;

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
    if (!id || strcmp(id, BT_STACK_MODULE_ID) != 0) return -22;   /* -EINVAL */
    if (fault() == "load") return -19;                             /* -ENODEV */
    device_record.common.tag = HAL_DEVICE_TAG;
    device_record.common.version = 1;
    device_record.common.module = module;
    device_record.common.close = close_device;
    device_record.get_bluetooth_interface = get_interface;
    *device = &device_record.common;
    return 0;
}

const hw_module_methods_t methods = {open_device};

}  // namespace

extern "C" __attribute__((visibility("default"))) const hw_module_t HMI = {
    HAL_MODULE_TAG, 1, 0, BT_HARDWARE_MODULE_ID, "Simulated Bluetooth stack", "handsim", &methods,
};
