/* items_gps.cpp -- benchtest's GPS: the factory configuration tool runs once
 * at start-up (eng_gps_prepare on the GPS preparation thread); the item (17)
 * starts the engine itself, shows the satellite count every 4 seconds and
 * lets the operator judge, then stops and closes the engine again.
 *
 * The engine procedures and callbacks are hwcheck's (items/gps.h), run
 * without their configuration step and with benchtest's callback logging. */
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>

#include "benchtest/eng.h"
#include "core/runrecord.h"
#include "benchtest/prestart.h"
#include "items/gps.h"
#include "platform/hw.h"
#include "screen/ui.h"

namespace {

constexpr int64_t kRedrawMs = 4000;

std::atomic<int> g_gps_running{0};
std::atomic<int> g_gps_configured{0};
/* Screens drawn so far in this run; the time shown is 4 s per screen before. */
int g_gps_counter = 0;

void eng_gps_show() {
    const int w = fb_width(), h = fb_height();
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_draw_title(19, 40, "Vantorix GPS Test");
    char line[64];
    snprintf(line, sizeof line, "Star Number [ %d ]", static_cast<int>(gps_sv_count));
    rr_measure("gps-satellites", gps_sv_count, nullptr);
    eng_draw_value(w / 2 - 240, h / 2 - 20, line);
    snprintf(line, sizeof line, "Used Time [ %d s]", 4 * g_gps_counter);
    eng_draw_value(w / 2 - 240, h / 2 + 20, line);
    eng_draw_pass_fail_hint();
    fb_flip();
    g_gps_counter++;
}

/* Redraws every 4 seconds from the item's start; the sleep is cut into
 * short steps so that the item ends as soon as the operator has answered. */
void* eng_gps_thread(void*) {
    const int64_t start = hw::monotonic_ms();
    while (g_gps_running) {
        const int64_t next = start + kRedrawMs * g_gps_counter;
        while (g_gps_running && hw::monotonic_ms() < next) hw::sleep_ms(100);
        if (!g_gps_running) break;
        eng_gps_show();
    }
    return nullptr;
}

}  // namespace

void eng_gps_prepare() {
    /* glgps's status as the shell reports it: -1 when no shell ran, exit
     * code 127 when the tool is not there. */
    const int status = gps_run_config(/*clear_cg=*/0);
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        ENG_LOG("test failed on cmd \n\n");
        return;
    }
    g_gps_configured = 1;
    ENG_LOG("%s: glgps configuration done\n", "gps_prestart_thread");
}

void eng_gpstest_start() {
    ENG_LOG("%s enter \n\n", "eng_gpstest_start");
    ENG_LOG("%s V0001 \n\n", "eng_gpstest_start");
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_draw_title(19, 40, "Vantorix GPS Test");
    fb_flip();
    g_gps_counter = 0;
    gps_sv_count = 0;
    gps_set_log_variant(GPS_LOG_BENCH);
    const int ret = gps_engine_open(/*run_config=*/0);
    if (ret != 0) {
        ENG_LOG("%s gps open error = %d \n\n", "eng_gpstest_start", ret);
        return;
    }
    /* The first screen is drawn here, before the worker and the wait start,
     * so that the two never draw at once. */
    eng_gps_show();
    g_gps_running = 1;
    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, eng_gps_thread, nullptr) == 0;
    eng_pass_fail_wait(ENG_GPS);
    g_gps_running = 0;
    if (started) pthread_join(worker, nullptr);
    gpsStop();
    gpsClose();
}
