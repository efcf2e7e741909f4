/* items_sensors.cpp -- benchtest's accelerometer (7), proximity/light (8)
 * and charger (12) items, on the device code of hwcheck's items. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>

#include "benchtest/eng.h"
#include "core/runrecord.h"
#include "core/modem.h"
#include "items/alsps.h"
#include "items/charge.h"
#include "items/gsensor.h"
#include "platform/hw.h"
#include "platform/hw_input.h"
#include "screen/ui.h"

/* ---- Accelerometer (7) ------------------------------------------------------------------- */

namespace {
/* benchtest's sensor: another node, another read request, a window in mg. */
const gsensor_variant kEngGsensor = {"/dev/lis3dh_acc", 0x40044D16, 965, 1083};
constexpr unsigned long kGsensorDevInfo = 0x80204DFF;  /* _IOR('M', 0xFF, char[32]) */

// Cleared by the item after the operator's key; the worker sees it at the top of its next pass.
std::atomic<int> g_gs_running{0};
// One latch per axis X, Y, Z: the worker sets them during the run and the item reads them for the
// verdict.
std::atomic<int> g_gs_pass[3];

void* eng_gsensor_thread(void*) {
    for (auto& p : g_gs_pass) p = 0;
    int fd = gsensor_open(&kEngGsensor);
    char info[33] = {0};
    if (fd >= 0 && hw::dev_ioctl(fd, kGsensorDevInfo, info, 32) < 0)
        ENG_LOG("%s: Get device info error. [%s]\n", "eng_gsensortest_get_devinfo", strerror(errno));
    const char* axis[3] = {"X", "Y", "Z"};
    while (g_gs_running) {
        const int cx = fb_width() / 2, cy = fb_height() / 2;
        eng_clear_screen();
        eng_set_color(255, 255, 255);
        eng_title("Acceleration Sensor Test", 40);
        if (fd < 0) {
            eng_set_color(255, 0, 0);
            eng_draw_text(cx - 100, cy, "Fail: G-sensor");
        } else {
            eng_draw_text(cx - 200, cy - 100, "[Device info]");
            eng_draw_value(cx - 200, cy - 80, info);
            eng_draw_text(cx - 200, cy - 50, "Test X,Y,Z respectively");
            eng_draw_text(cx - 200, cy - 30, "put each direction flatwise");
            int32_t xyz[3];
            gsensor_read(fd, &kEngGsensor, xyz);
            ENG_LOG("%s: x=%d,y=%d,z=%d\n", "eng_gsensortest_data", xyz[0], xyz[1], xyz[2]);
            ENG_LOG("%s:x_pass=%d; y_pass=%d; z_pass=%d\n", "eng_gsensortest_show", int(g_gs_pass[0]),
                    int(g_gs_pass[1]), int(g_gs_pass[2]));
            eng_set_color(0, 255, 0);
            for (int i = 0; i < 3; i++) {
                int in = gsensor_in_window(xyz[i], &kEngGsensor);
                ENG_LOG("%s: data=%d;(%d,%d); (%d,%d); ret=%d\n", "eng_gsensortest_check", xyz[i], 964, 1084,
                        -1084, -964, in ? 0 : -1);
                if (in && !g_gs_pass[i]) {
                    static const char* const kNames[3] = {"gravity-x", "gravity-y", "gravity-z"};
                    rr_measure(kNames[i], abs(xyz[i]), nullptr,
                               {{RR_GREATER_THAN_OR_EQUAL, (double)kEngGsensor.window_min},
                                {RR_LESS_THAN_OR_EQUAL, (double)kEngGsensor.window_max}});
                }
                if (in) g_gs_pass[i] = 1;
                char line[32];
                if (g_gs_pass[i]) snprintf(line, sizeof line, "%s: %s", axis[i], "Pass");
                else snprintf(line, sizeof line, "%s: ", axis[i]);
                eng_draw_value(cx - 130, cy + 20 * i, line);
            }
        }
        ENG_LOG("%s draw softkey\n\n", "eng_gsensortest_show");
        eng_draw_pass_fail_hint();
        fb_flip();
        if (fd < 0) hw::sleep_ms(100);  /* nothing to read: no busy loop */
    }
    gsensor_close(fd);
    return nullptr;
}
}  // namespace

void eng_gsensor_start() {
    g_gs_running = 1;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, eng_gsensor_thread, nullptr) == 0;
    eng_pass_fail_wait(ENG_GSENSOR);
    g_gs_running = 0;
    /* The axes decide: the operator's key is replaced. */
    if (started) pthread_join(t, nullptr);
    // Read after the join, so the worker's last pass counts too. Two axes out of three still give
    // ENG_FAIL.
    eng_handle_result(ENG_GSENSOR, g_gs_pass[0] && g_gs_pass[1] && g_gs_pass[2] ? ENG_PASS : ENG_FAIL);
}

/* ---- Proximity and light (8) ------------------------------------------------------------ */

namespace {
constexpr const char* kPlsDevice = "/dev/ltr_558als";
constexpr const char* kPlsInput = "alps_pxy";
constexpr int kEngLightThreshold = 29;  /* lux above it passes (hwcheck: 11) */

// Polled by the worker once per pass, and a pass can wait up to a second for an event.
std::atomic<int> g_pls_running{0};
// Held only to copy or update g_pls, not while drawing or printing.
pthread_mutex_t g_pls_lock = PTHREAD_MUTEX_INITIALIZER;
alsps_state g_pls;  /* under g_pls_lock */

// Draws from a copy taken under the lock. The item calls it once before the worker exists; after
// that only the worker does, so two threads do not draw at once.
void eng_pls_show() {
    pthread_mutex_lock(&g_pls_lock);
    alsps_state s = g_pls;
    pthread_mutex_unlock(&g_pls_lock);
    const int x = fb_width() / 2 - 100, cy = fb_height() / 2;
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_title("Proximity&Light Sensor Test", 40);
    eng_draw_text(x, cy - 70, "CHIP ID:0x1c");
    // The colour tells whether the sensor has changed, the text what it says now. One event leaves
    // the line red; from the second on it is green, whether the text is Near or Far.
    if (s.proximity_events >= 2) eng_set_color(0, 255, 0);
    else eng_set_color(255, 0, 0);
    eng_draw_text(x, cy, s.proximity != 0 ? "Proximity Sensor Far" : "Proximity Sensor Near");
    if (s.light_passed) eng_set_color(0, 255, 0);
    else eng_set_color(255, 0, 0);
    char line[64];
    snprintf(line, sizeof line, "Light Sensor Lux is %d", s.lux);
    eng_draw_value(x, cy - 30, line);
    eng_draw_pass_fail_hint();
    fb_flip();
}

// Opens the device anew for each call, so no descriptor is kept between switching on and off. If
// it cannot be opened this is only printed, and the item goes on.
void plsensor_enable(int enable) {
    int fd = hw::open(kPlsDevice, O_RDWR);
    if (fd < 0) {
        printf("open ltr558 device fail! d\n");
        return;
    }
    int lerr = 0, perr = 0;
    alsps_set_flags(fd, enable, &lerr, &perr);
    printf("plsensor::enable enable = %d, LTR_IOCTL_SET_LFLAG = %d,err = %d \n", enable, int(LTR_IOCTL_SET_LFLAG),
           lerr);
    printf("plsensor::enable enable = %d, LTR_IOCTL_SET_PFLAG = %d,err = %d \n", enable, int(LTR_IOCTL_SET_PFLAG),
           perr);
    fflush(stdout);
    hw::close(fd);
}

void* benchtest_pls_thread(void*) {
    int fd = vtrx_eng_openinput(O_RDONLY, kPlsInput);
    printf("%s: input_fd=%d\n", "benchtest_pls_thread", fd);
    fflush(stdout);
    while (g_pls_running) {
        if (fd >= 0) {
            fd_set rfds;
            FD_ZERO(&rfds);
            FD_SET(fd, &rfds);
            struct timeval tv = {1, 0};
            if (hw::select(fd + 1, &rfds, nullptr, nullptr, &tv) > 0) {
                struct input_event ev;
                ssize_t n = hw::read(fd, &ev, sizeof ev);
                if (n < ssize_t(sizeof ev)) {
                    printf("%s: read event too small %d\n", "eng_pls_value", int(n));
                } else {
                    pthread_mutex_lock(&g_pls_lock);
                    alsps_apply_event(&g_pls, &ev, kEngLightThreshold);
                    alsps_state s = g_pls;
                    pthread_mutex_unlock(&g_pls_lock);
                    printf("%s: type=%d; value=%d; code=%d; proximity_value=%d; light_value=%d\n", "eng_pls_value",
                           ev.type, ev.value, ev.code, s.proximity, s.lux);
                }
                fflush(stdout);
            }
        } else {
            hw::sleep(1);
        }
        eng_pls_show();
    }
    if (fd >= 0) hw::close(fd);
    return nullptr;
}
}  // namespace

void eng_pls_start() {
    pthread_mutex_lock(&g_pls_lock);
    // Done before the sensor is switched on, so the event count and the light verdict start afresh
    // on each run.
    alsps_reset(&g_pls);
    pthread_mutex_unlock(&g_pls_lock);
    eng_pls_show();
    plsensor_enable(1);
    hw::sleep(1);
    g_pls_running = 1;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, benchtest_pls_thread, nullptr) == 0;
    eng_pass_fail_wait(ENG_PLS);
    g_pls_running = 0;
    // Once the worker has ended nothing else writes g_pls, so the verdict below can read it
    // without the lock.
    if (started) pthread_join(t, nullptr);
    /* The light sensor decides; the proximity sensor does not take part. */
    eng_handle_result(ENG_PLS, g_pls.light_passed ? ENG_PASS : ENG_FAIL);
    plsensor_enable(0);
}

/* ---- Charger (12) -------------------------------------------------------------------------- */

namespace {
std::atomic<int> g_charge_running{0};

/* The calibration flag as benchtest asks: "%s\r", the send's outcome not
 * examined, "ERR" or no colon means not calibrated. */
int eng_charge_calibrated() {
    ENG_LOG("%s\n\n", "eng_charge_get_adccali");
    // The reply starts as all zeros, so if nothing is written to it the search finds no colon and
    // the answer is 0, not calibrated.
    char cmd[32], reply[256] = {0};
    snprintf(cmd, sizeof cmd, "%s\r", "AT+SGMR=0,0,4");
    modem_send_at(-1, cmd, reply, sizeof reply, 0);
    if (strstr(reply, "ERR") || !strchr(reply, ':')) return 0;
    char token[16] = {0};
    int cal = charge_parse_adccali(reply, token, nullptr);
    ENG_LOG("%s---%s--\n\n", "eng_charge_get_adccali", reply);
    ENG_LOG("%s---%d--\n\n", "eng_charge_get_adccali", int(strlen(token)));
    // Reduces the parsed value to a yes or no; zero and negative results both count as not
    // calibrated.
    return cal > 0 ? 1 : 0;
}

/* benchtest's readers log their own lines: a voltage with its value in
 * volts too, and both online files under the text "usbin". */
int eng_charge_volts(const char* file, const char* who) {
    char text[17];
    int v = charge_read_file(file, text, sizeof text);
    ENG_LOG("%s: buffer=%s; voltage=%d; vol=%f\n\n", who, text, v, v * 0.001);
    return v;
}

int eng_charge_online(const char* file, const char* who) {
    char text[17];
    int v = charge_read_file(file, text, sizeof text);
    ENG_LOG("[%s]: buffer=%s; usbin=%d;\n\n", who, text, v);
    return v;
}

void* eng_charge_thread(void*) {
    while (g_charge_running) {
        charge_readings r;
        memset(&r, 0, sizeof r);
        r.calibrated = eng_charge_calibrated();
        r.batvol = eng_charge_volts(CHARGE_BATVOL_FILE, "charge_get_batvol");
        r.chrvol = eng_charge_volts(CHARGE_CHRVOL_FILE, "charge_get_chrvol");
        r.usbin = eng_charge_online(CHARGE_USBIN_FILE, "charge_get_usbin");
        r.acin = eng_charge_online(CHARGE_ACIN_FILE, "charge_get_acin");
        charge_get_chrcur(r.current, sizeof r.current);
        const double bat_v = r.batvol * 0.001, chr_v = r.chrvol * 0.001;
        /* Shown for the operator to judge: values without limits. */
        rr_measure("battery-voltage", r.batvol, "mV");
        rr_measure("charger-voltage", r.chrvol, "mV");
        rr_measure_flag("charger-online", charge_is_charging(&r), true);
        rr_measure("battery-calibrated", r.calibrated, nullptr);
        const int x = fb_width() / 2 - 160, h2 = fb_height() / 2;
        char line[96];
        eng_clear_screen();
        eng_set_color(255, 255, 255);
        eng_title("Vantorix Charger Test", 40);
        eng_draw_text(x, h2 - 60, r.calibrated ? "BatCal: Yes" : "BatCal: No");
        snprintf(line, sizeof line, "%s%.2f %s", "Batter Voltage: ", bat_v, "V");
        eng_draw_value(x, h2 - 30, line);
        eng_draw_text(x, h2, charge_is_charging(&r) ? "Charging: YES" : "Charging: NO");
        eng_draw_text(x, h2 + 30, r.usbin ? "Charger Type: USB" : r.acin ? "Charger Type: AC" : "Charger Type: NO");
        snprintf(line, sizeof line, "%s%.2f %s", "Charger Voltage: ", chr_v, "V");
        eng_draw_value(x, h2 + 60, line);
        if (charge_current_flowing(r.current))
            snprintf(line, sizeof line, "%s%s%s", "Charging Current: ", r.current, "mA");
        else
            snprintf(line, sizeof line, "%s%s", "Charging Current: ", r.current);
        eng_draw_value(x, h2 + 90, line);
        eng_draw_pass_fail_hint();
        fb_flip();
        hw::sleep(1);
    }
    return nullptr;
}
}  // namespace

void eng_charge_start() {
    ENG_LOG("%s enter\n", "eng_charge_start");
    g_charge_running = 1;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, eng_charge_thread, nullptr) == 0;
    // The readings are for the operator to look at; none of them is turned into a verdict here.
    eng_handle_softkey(ENG_CHARGE);
    g_charge_running = 0;
    if (started) pthread_join(t, nullptr);
}
