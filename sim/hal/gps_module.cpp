/* gps_module.cpp -- the simulated handset's GPS engine (module "gps").
 *
 * start() takes the engine's wake lock (released by stop) and asks the
 * program for two threads through its create-thread callback: one reports
 * the satellites of the scenario every second (gps.satellites, gps.snr;
 * read again at every report, so a change while running shows at the next
 * one), and one hands over an NMEA sentence every second (a GGA sentence
 * with the handset clock's UTC time of day and its checksum). stop() and
 * cleanup() end both; cleanup waits until they have. gps.fault makes the
 * device hand out no interface or the init fail. */
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/gps.h"
#include "sim/hal/halsim.h"

namespace {

GpsCallbacks callbacks;
bool have_callbacks = false;

std::mutex lock;
std::condition_variable threads_done;
int threads_running = 0;                 /* engine threads not yet ended */
std::atomic<unsigned> generation{0};     /* bumped by stop: older threads end */
std::atomic<bool> navigating{false};

int satellites() {
    int n = static_cast<int>(halsim::setting_real("gps.satellites", 1));
    return n < 0 ? 0 : n > GPS_MAX_SVS ? GPS_MAX_SVS : n;
}

/* Sleeps one handset second in steps; false once this thread must end. */
bool tick(unsigned gen) {
    for (int i = 0; i < 10; i++) {
        if (generation != gen || !navigating) return false;
        halsim::sleep_ms(100);
    }
    return generation == gen && navigating;
}

void thread_ended() {
    std::lock_guard<std::mutex> g(lock);
    threads_running--;
    threads_done.notify_all();
}

void sv_thread(void* arg) {
    unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    bool located = false;
    while (tick(gen)) {
        int n = satellites();
        double snr = halsim::setting_real("gps.snr", 35);
        GpsSvStatus st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        st.num_svs = n;
        for (int i = 0; i < n; i++) {
            GpsSvInfo& s = st.sv_list[i];
            s.size = sizeof s;
            s.prn = 3 + 2 * i;
            s.snr = static_cast<float>(snr - i);
            s.elevation = static_cast<float>(20 + 5 * i);
            s.azimuth = static_cast<float>((40 * i) % 360);
            st.used_in_fix_mask |= i < 32 && n >= 4 ? 1u << i : 0;
        }
        if (callbacks.sv_status_cb) callbacks.sv_status_cb(&st);
        if (n >= 4 && callbacks.location_cb) {
            GpsLocation loc;
            memset(&loc, 0, sizeof loc);
            loc.size = sizeof loc;
            loc.flags = 0x1f;
            loc.latitude = 31.2304;
            loc.longitude = 121.4737;
            loc.altitude = 12;
            loc.accuracy = 8;
            callbacks.location_cb(&loc);
            located = true;
        } else if (located && callbacks.status_cb) {
            GpsStatus s = {sizeof(GpsStatus), GPS_STATUS_SESSION_BEGIN};
            callbacks.status_cb(&s);
            located = false;
        }
    }
    thread_ended();
}

/* One GGA sentence for UTC time of day utc_us (microseconds since the
 * epoch) and n satellites: "$GPGGA,hhmmss.ss,...*CS", the checksum being the
 * exclusive or of the characters between '$' and '*' in two hex digits. A fix
 * (quality 1) with four satellites or more, none (0) below. */
std::string gps_gga_sentence(long long utc_us, int n) {
    time_t sec = static_cast<time_t>(utc_us / 1000000);
    int centi = static_cast<int>(utc_us % 1000000 / 10000);
    struct tm tm;
    gmtime_r(&sec, &tm);
    char body[96];
    snprintf(body, sizeof body, "GPGGA,%02d%02d%02d.%02d,3113.824,N,12128.422,E,%d,%02d,0.9,12.0,M,,,,",
             tm.tm_hour, tm.tm_min, tm.tm_sec, centi, n >= 4 ? 1 : 0, n);
    unsigned sum = 0;
    for (const char* p = body; *p; p++) sum ^= static_cast<unsigned char>(*p);
    char s[104];
    snprintf(s, sizeof s, "$%s*%02X", body, sum & 0xff);
    return s;
}

void nmea_thread(void* arg) {
    unsigned gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    while (tick(gen)) {
        std::string s = gps_gga_sentence(halsim::now_us(), satellites());
        if (callbacks.nmea_cb) callbacks.nmea_cb(halsim::now_us() / 1000, s.c_str(), static_cast<int>(s.size()));
    }
    thread_ended();
}

/* The engine holds its wake lock while it navigates. */
std::atomic<bool> wake_held{false};

void stop_threads() {
    if (wake_held.exchange(false) && callbacks.release_wakelock_cb) callbacks.release_wakelock_cb();
    navigating = false;
    generation++;
    std::unique_lock<std::mutex> g(lock);
    threads_done.wait_for(g, std::chrono::seconds(5), [] { return threads_running == 0; });
}

int gps_init(GpsCallbacks* cb) {
    if (!cb || cb->size != sizeof(GpsCallbacks)) return -1;
    if (halsim::setting("gps.fault", "none") == "init") return -1;
    callbacks = *cb;
    have_callbacks = true;
    if (callbacks.set_capabilities_cb) callbacks.set_capabilities_cb(0x1);
    return 0;
}

int gps_start() {
    if (!have_callbacks || !callbacks.create_thread_cb) return -1;
    if (navigating) return 0;
    stop_threads();
    navigating = true;
    void* gen = reinterpret_cast<void*>(static_cast<uintptr_t>(generation.load()));
    {
        std::lock_guard<std::mutex> g(lock);
        threads_running += 2;
    }
    /* Asked for one right after the other, as an engine does at start. */
    if (callbacks.acquire_wakelock_cb && !wake_held.exchange(true)) callbacks.acquire_wakelock_cb();
    callbacks.create_thread_cb("gps_sv", sv_thread, gen);
    callbacks.create_thread_cb("gps_nmea", nmea_thread, gen);
    if (callbacks.status_cb) {
        GpsStatus s = {sizeof(GpsStatus), GPS_STATUS_ENGINE_ON};
        callbacks.status_cb(&s);
    }
    return 0;
}

int gps_stop() {
    stop_threads();
    if (have_callbacks && callbacks.status_cb) {
        GpsStatus s = {sizeof(GpsStatus), GPS_STATUS_SESSION_END};
        callbacks.status_cb(&s);
    }
    return 0;
}

void gps_cleanup() {
    stop_threads();
    have_callbacks = false;
}

const GpsInterface interface = {sizeof(GpsInterface), gps_init, gps_start, gps_stop, gps_cleanup};

const GpsInterface* get_interface(gps_device_t*) {
    return halsim::setting("gps.fault", "none") == "no_interface" ? nullptr : &interface;
}

int close_device(hw_device_t*) { return 0; }

/* One engine, one device: every open hands out the same one. */
gps_device_t device_record;

int open_device(const hw_module_t* module, const char* id, hw_device_t** device) {
    if (!id || strcmp(id, GPS_HARDWARE_MODULE_ID) != 0) return -22; /* -EINVAL */
    device_record.common.tag = HAL_DEVICE_TAG;
    device_record.common.version = 1;
    device_record.common.module = module;
    device_record.common.close = close_device;
    device_record.get_gps_interface = get_interface;
    *device = &device_record.common;
    return 0;
}

const hw_module_methods_t methods = {open_device};

}  // namespace

extern "C" __attribute__((visibility("default"))) const hw_module_t HMI = {
    HAL_MODULE_TAG, 1, 0, GPS_HARDWARE_MODULE_ID, "Simulated GPS engine", "handsim", &methods,
};
