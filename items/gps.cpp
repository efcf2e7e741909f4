/* gps.cpp -- the GPS engine (hardware module "gps") and hwcheck's GPS item.
 *
 * The engine is opened once and left running; its callbacks arrive on
 * threads it asks us to create and store the satellite count, the first
 * three satellite lines and the last NMEA sentence, which the item's worker
 * reads. The item passes as soon as a report lists a satellite and fails
 * after 40 seconds without one. */
#include "items/gps.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/items.h"
#include "platform/gps.h"
#include "platform/hw.h"
#include "platform/hwmodule.h"
#include "screen/ui.h"

volatile int gps_sv_count = 0;
char gps_sv_lines[3][128];
char gps_nmea_last[128];
int gps_auto_opened = 0;

namespace {

constexpr int kFailAfterSeconds = 40;
constexpr const char* kWakeLock = "gps_native_test";
constexpr const char* kOutputFile = "/data/gps_outdirfile.txt";
constexpr int64_t kGlgpsLimitMs = 120000;   /* glgps's factory job */

const GpsInterface* gps_interface = nullptr;
int gps_enabled = 0;
int log_variant = GPS_LOG_HWCHECK;

std::atomic<int> gps_running{0};   /* the item worker's running flag */
int64_t open_time_ms = 0;   /* when the worker started (monotonic, ms) */

/* The start routine of the most recent thread the engine asked for. Each
 * thread also gets its own copy (start_record), so that two requests in
 * quick succession never run the same routine twice. */
void (*volatile last_start_routine)(void*) = nullptr;

struct start_record {
    void (*start)(void*);
    void* arg;
};

/* The worker times itself on the handset's monotonic clock, not the time
 * of day: the 40-second limit then holds when the clock is set meanwhile,
 * and follows the simulator's time scale. */

/* ---- engine callbacks ---- */

void location_callback(GpsLocation* loc) {
    CORE_LOG("%s enter \n\n", __func__);
    if (loc) {
        CORE_LOG("loc: latitude  = %02f\n\n", loc->latitude);
        CORE_LOG("loc: longitude = %02f\n\n", loc->longitude);
        CORE_LOG("loc: altitude  = %02f\n\n", loc->altitude);
        CORE_LOG("loc: speed     = %02f\n\n", static_cast<double>(loc->speed));
        CORE_LOG("loc: bearing   = %02f\n\n", static_cast<double>(loc->bearing));
        CORE_LOG("loc: accuracy  = %02f\n\n", static_cast<double>(loc->accuracy));
    }
    CORE_LOG("%s exit \n\n", __func__);
}

void status_callback(GpsStatus* status) {
    CORE_LOG("%s enter \n\n", __func__);
    if (status) CORE_LOG("GpsStatus: status  = %d\n\n", status->status);
    CORE_LOG("%s exit \n\n", __func__);
}

void sv_status_callback(GpsSvStatus* sv) {
    if (!sv) return;
    int n = sv->num_svs;
    if (n < 0) n = 0;
    if (n > GPS_MAX_SVS) n = GPS_MAX_SVS;
    if (log_variant == GPS_LOG_BENCH) CORE_LOG("GpsSvStatus: num_svs  = %d\n\n", n);
    for (int i = 0; i < n; i++) {
        const GpsSvInfo& s = sv->sv_list[i];
        CORE_LOG("GpsSvStatus lst[%d]: prn       = %d\n\n", i, s.prn);
        CORE_LOG("GpsSvStatus lst[%d]: snr       = %02f\n\n", i, static_cast<double>(s.snr));
        CORE_LOG("GpsSvStatus lst[%d]: elevation = %02f\n\n", i,
                 static_cast<double>(s.elevation));
        CORE_LOG("GpsSvStatus lst[%d]: azimuth   = %02f\n\n", i, static_cast<double>(s.azimuth));
        if (i < 3 && log_variant == GPS_LOG_HWCHECK)
            snprintf(gps_sv_lines[i], sizeof gps_sv_lines[i], "start %d, snr = %02f", i + 1,
                     static_cast<double>(s.snr));
    }
    gps_sv_count = n;
}

void nmea_callback(int64_t /*timestamp*/, const char* nmea, int length) {
    if (log_variant == GPS_LOG_BENCH) CORE_LOG("length = %d, nmea = %s\n\n", length, nmea ? nmea : "");
    if (!nmea || length <= 0) return;
    size_t n = static_cast<size_t>(length);
    if (n > sizeof gps_nmea_last - 1) n = sizeof gps_nmea_last - 1;
    /* The sentence may end before length (a NUL) or run on without one. */
    size_t len = strnlen(nmea, n);
    memcpy(gps_nmea_last, nmea, len);
    gps_nmea_last[len] = '\0';
}

void set_capabilities_callback(uint32_t capabilities) {
    CORE_LOG("%s enter \n\n", __func__);
    CORE_LOG("%s cap = %d\n\n", __func__, static_cast<int>(capabilities));
    CORE_LOG("%s exit \n\n", __func__);
}

void acquire_wakelock_callback() {
    CORE_LOG("%s enter \n\n", __func__);
    hw::acquire_wake_lock(kWakeLock);
    CORE_LOG("%s exit \n\n", __func__);
}

void release_wakelock_callback() {
    CORE_LOG("%s enter \n\n", __func__);
    hw::release_wake_lock(kWakeLock);
    CORE_LOG("%s exit \n\n", __func__);
}

void* gps_thread_callback_stub(void* p) {
    start_record rec = *static_cast<start_record*>(p);
    delete static_cast<start_record*>(p);
    CORE_LOG("%s enter \n\n", __func__);
    rec.start(rec.arg);
    CORE_LOG("%s exit \n\n", __func__);
    return nullptr;
}

pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg) {
    CORE_LOG("%s enter \n\n", __func__);
    pthread_t thread{};
    if (!start) {
        CORE_LOG("%s exit \n\n", __func__);
        return thread;
    }
    last_start_routine = start;
    auto* rec = new start_record{start, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&thread, &attr, gps_thread_callback_stub, rec);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        CORE_LOG("%s pthread_create failed: %s\n\n", __func__, strerror(err));
        delete rec;
        thread = pthread_t{};
    } else if (name) {
        char short_name[16];
        snprintf(short_name, sizeof short_name, "%s", name);
        pthread_setname_np(thread, short_name);
    }
    CORE_LOG("%s exit \n\n", __func__);
    return thread;
}

void request_utc_time_callback() {
    CORE_LOG("%s enter \n\n", __func__);
    CORE_LOG("%s exit \n\n", __func__);
}

GpsCallbacks gps_callbacks = {
    sizeof(GpsCallbacks),      location_callback,         status_callback,
    sv_status_callback,        nmea_callback,             set_capabilities_callback,
    acquire_wakelock_callback, release_wakelock_callback, create_thread_callback,
    request_utc_time_callback,
};

/* Removes the plain files of a directory, as "rm DIR/<glob>" does, without a shell. */
void remove_files_in(const char* dir_abs) {
    DIR* d = hw::opendir(dir_abs);
    if (!d) return;
    std::string dir = hw::path(dir_abs);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;   /* rm with a shell glob skips these too */
        std::string f = dir + "/" + e->d_name;
        struct ::stat st;
        if (::lstat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(f.c_str());
    }
    closedir(d);
}

}  // namespace

int gps_run_config(int clear_cg) {
    hw::unlink(kOutputFile);
    remove_files_in("/data/gps/log");
    if (clear_cg) {
        std::string cg = hw::path("/data/cg/");
        const char* rm_argv[] = {"rm", "-rf", cg.c_str(), nullptr};
        hw::spawn(rm_argv);
    }
    std::string cmd = "glgps -c " + hw::shell_path("/system/etc/gpsconfig.xml") +
                      " Factory_High_SNR > " + hw::shell_path(kOutputFile);
    /* The factory job runs at start-up, not while an operator waits: it
     * gets longer than the items' tools. */
    return hw::system(cmd.c_str(), kGlgpsLimitMs);
}

int gps_engine_open(int run_config) {
    CORE_LOG("%s enter \n\n", "gpsOpen");
    if (gps_enabled) {
        CORE_LOG("%s Gps is already enabled \n\n", "gpsOpen");
        return 0;
    }
    if (run_config) {
        int status = gps_run_config(1);
        if (status < 0) {
            CORE_LOG("%s system glgps config error =%d \n\n", "gpsOpen", status);
            return -1;
        }
    }
    if (!gps_interface) {
        const void* hmi = nullptr;
        int err = hw::get_module(GPS_HARDWARE_MODULE_ID, &hmi);
        if (err != 0) {
            CORE_LOG("%s call hw_get_module() failed = %d \n\n", "gpsOpen", err);
            return -1;
        }
        CORE_LOG("%s call hw_get_module() success \n\n", "gpsOpen");
        const auto* module = static_cast<const hw_module_t*>(hmi);
        hw_device_t* device = nullptr;
        err = module->methods && module->methods->open
                  ? module->methods->open(module, GPS_HARDWARE_MODULE_ID, &device)
                  : -EINVAL;
        if (err != 0 || !device) {
            CORE_LOG("%scall open() GPS MODULE failed = %d \n\n", "gpsOpen", err);
            return -1;
        }
        CORE_LOG("%scall open() GPS MODULE success \n\n", "gpsOpen");
        auto* gps_device = reinterpret_cast<gps_device_t*>(device);
        gps_interface = gps_device->get_gps_interface ? gps_device->get_gps_interface(gps_device)
                                                      : nullptr;
        if (!gps_interface) {
            CORE_LOG("%scall get_gps_interface() failed \n\n", "gpsOpen");
            return -1;
        }
        CORE_LOG("%scall get_gps_interface() success \n\n", "gpsOpen");
    }
    gps_interface->cleanup();
    if (gps_interface->init(&gps_callbacks) != 0) {
        CORE_LOG("sGpsIntrfc->init(&sGpsCallbacks) failed \n\n");
        return -1;
    }
    int ret = gps_interface->start();
    if (ret != 0)
        CORE_LOG("sGpsIntrfc->start() failed ret = %d \n\n", ret);
    else
        CORE_LOG("sGpsIntrfc->start()  %s \n\n", "success");
    gps_enabled = 1;
    gps_sv_count = 0;
    CORE_LOG("%s exit \n\n", "gpsOpen");
    return 0;
}

int gpsOpen(void) { return gps_engine_open(1); }

int gpsStop(void) {
    if (!gps_interface) return -1;
    int ret = gps_interface->stop();
    CORE_LOG("sGpsIntrfc->stop()  %d \n\n", ret);
    gps_sv_count = 0;
    return 0;
}

int gpsClose(void) {
    if (gps_interface) gps_interface->cleanup();
    gps_interface = nullptr;
    gps_enabled = 0;
    return 0;
}

int gps_engine_enabled(void) { return gps_enabled; }

void gps_set_log_variant(int variant) { log_variant = variant; }

void gps_show_result(int state) {
    CORE_LOG("%s enter \n\n", "gps_show_result");
    ui_clear_rows(3, 2);
    char text[128];
    switch (state) {
    case 1:
        ui_set_color(COLOR_GREEN);
        snprintf(text, sizeof text, "测试成功!");
        break;
    case 0:
        ui_set_color(COLOR_RED);
        snprintf(text, sizeof text, "测试失败!");
        break;
    case 2:
        ui_set_color(COLOR_WHITE);
        snprintf(text, sizeof text, "%s %ds", "扫描中...",
                 static_cast<int>((hw::monotonic_ms() - open_time_ms) / 1000));
        break;
    default:
        CORE_LOG("%s, wrong show result !!!\n\n", "gps_show_result");
        text[0] = '\0';
        break;
    }
    int row = ui_show_text(3, 0, text);
    ui_clear_rows(row, 5);
    char nmea[160];
    snprintf(nmea, sizeof nmea, "nmea info: %s", gps_nmea_last);
    ui_set_color(COLOR_WHITE);
    row = ui_show_text(row, 0, nmea);
    int lines = gps_sv_count;
    if (lines > 3) lines = 3;
    ui_set_color(COLOR_GREEN);
    for (int i = 0; i < lines; i++) row = ui_show_text(row, 0, gps_sv_lines[i]);
    fb_flip();
    if (state == 0 || state == 1) {
        hw::sleep(1);
        if (!gps_auto_opened) ui_push_result_key(state == 1 ? RESULT_PASS : RESULT_FAIL);
    }
    CORE_LOG("%s exit \n\n", "gps_show_result");
}

namespace {

void* processThread_show(void*) {
    CORE_LOG("%s enter \n\n", "processThread_show");
    open_time_ms = hw::monotonic_ms();
    CORE_LOG("gOpenTime=%ld \n\n", static_cast<long>(open_time_ms / 1000));
    gps_sv_count = 0;
    int verdict = -1;
    while (gps_running) {
        int64_t elapsed_ms = hw::monotonic_ms() - open_time_ms;
        /* In whole seconds since the open, as the screen counts them. */
        CORE_LOG("now_time = %ld, open_time=%ld \n\n",
                 static_cast<long>(open_time_ms / 1000 + elapsed_ms / 1000),
                 static_cast<long>(open_time_ms / 1000));
        if (gps_sv_count > 0) {
            verdict = 1;
            break;
        }
        if (elapsed_ms / 1000 > kFailAfterSeconds) {
            verdict = 0;
            break;
        }
        gps_show_result(2);
        CORE_LOG("GPS Testing ......\n\n");
        /* To the next whole second since the start, so that the time spent
         * drawing does not add up and every second is shown. */
        hw::sleep_ms(1000 - (hw::monotonic_ms() - open_time_ms) % 1000);
    }
    if (verdict >= 0) {
        rr_measure("gps-satellites", gps_sv_count, nullptr, {{RR_GREATER_THAN_OR_EQUAL, 1}});
        gps_show_result(verdict);
        CORE_LOG(verdict ? "GPS Test PASS Catch the Star\n\n" : "GPS Test FAILED\n\n");
        /* The item thread begins its result wait one second after it started
         * this worker, and that wait drops what was pushed before it. A
         * verdict found at once is pushed after the same second (in
         * gps_show_result), so on a busy handset the push can come first and
         * be lost, and the item would never end. The worker's last second
         * therefore repeats the push until the item has taken a result. */
        for (int64_t until = hw::monotonic_ms() + 1000; hw::monotonic_ms() < until || gps_running;) {
            hw::sleep_ms(100);
            if (gps_running && !gps_auto_opened) ui_push_result_key(verdict == 1 ? RESULT_PASS : RESULT_FAIL);
        }
    }
    CORE_LOG("%s exit \n\n", "processThread_show");
    return nullptr;
}

}  // namespace

int test_gps_start(void) {
    CORE_LOG("%s enter \n\n", "test_gps_start");
    CORE_LOG("%s V0001 \n\n", "test_gps_start");
    ui_clear_screen();
    ui_show_title("- GPS定位");

    /* The automatic path only inside auto_test: an automatic run that ended
     * before this item must not turn the next manual run into a look at
     * stale satellites. */
    if (gps_auto_opened && !auto_test_idle) {
        int pass = gps_sv_count > 0;
        rr_measure("gps-satellites", gps_sv_count, nullptr, {{RR_GREATER_THAN_OR_EQUAL, 1}});
        gps_show_result(pass ? 1 : 0);
        gps_auto_opened = 0;
        hw::sleep(1);
        return pass ? RESULT_PASS : RESULT_FAIL;
    }
    gps_auto_opened = 0;

    int ret = gpsOpen();
    if (ret != 0) {
        CORE_LOG("%s gps open error = %d \n\n", "test_gps_start", ret);
        ui_set_color(COLOR_RED);
        ui_show_text(3, 0, "测试失败!");
        fb_flip();
        hw::sleep(1);
        return RESULT_FAIL;
    }
    gps_running = 1;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, processThread_show, nullptr) != 0) {
        gps_running = 0;
        CORE_LOG("%s pthread_create failed \n\n", "test_gps_start");
        return RESULT_FAIL;
    }
    hw::sleep(1);
    int result = ui_wait_result();
    gps_running = 0;
    pthread_join(worker, nullptr);
    return result;
}
