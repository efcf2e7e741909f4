/* items_audio.cpp -- benchtest's loopback (4), loudspeaker (5), headset
 * (13), FM radio (14) and receiver (19) items, on the audio procedures of
 * hwcheck's items with benchtest's audio variant. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "benchtest/eng.h"
#include "core/runrecord.h"
#include "items/audio.h"
#include "platform/hw.h"
#include "screen/ui.h"

namespace {
/* The receiver path on control 89, the playback worker's log name, and the
 * loop command's log line at warning priority. */
const audio_variant kEngAudio = {89, "eng_test_playback", 1};
}  // namespace

/* ---- Phone loopback (4) ------------------------------------------------------------------ */

namespace {
// Lives on the stack of eng_loopback_start, which must join the worker before returning. The main
// thread writes stop; mode belongs to the worker alone once it runs.
struct loopback_request {
    std::atomic<int> stop{0};
    int mode = -1;  /* current path: -1 none yet, 0 receiver, 1 loudspeaker */
};

// Called from the loopback worker at each change of path, not from the main thread. Any mode other
// than 1 is shown as the receiver.
void eng_loopback_show(int mode) {
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_title("Vantorix LOOPBACK Test", 40);
    eng_set_color(255, 0, 0);
    eng_draw_text(fb_width() / 2 - 50, fb_height() / 2 - 50, mode == 1 ? "MIC+Speaker Testing" : "MIC+Receiver Testing");
    eng_draw_pass_fail_hint();
    fb_flip();
}

/* The paths alternate by time, receiver first: every 50th pass of 100 ms. */
void* eng_loopback_thread(void* arg) {
    loopback_request* req = static_cast<loopback_request*>(arg);
    for (long pass = 0; !req->stop; pass++) {
        bool changed = false;
        if (pass % 50 == 0) {
            // The initial -1 turns into 0, so the receiver comes first, then 1, 0 and so on.
            req->mode = req->mode == 0 ? 1 : 0;
            changed = true;
            eng_loopback_show(req->mode);
        }
        // Only a pass that changed the path goes on to the audio commands. Passes 1 to 49 just
        // sleep, which holds each path for about 4.9 seconds, and stop is noticed within about 100
        // ms during that time.
        if (!changed) {
            hw::sleep_ms(100);
            continue;
        }
        // The old path is switched off before the new one is set up. On the first pass there is no
        // earlier path of this worker, and the call is made all the same.
        audio_loop_off(&kEngAudio);
        at_cmd_audio_loop_v(&kEngAudio, 1, req->mode, 8, 2, 3, 0);
    }
    audio_loop_off(&kEngAudio);
    return nullptr;
}
}  // namespace

void eng_loopback_start() {
    loopback_request req;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, eng_loopback_thread, &req) == 0;
    // The verdict is taken on the main thread while the worker keeps switching paths. If the
    // thread could not be created, the item can still be judged, and the join below is skipped
    // because t was never set.
    eng_pass_fail_wait(ENG_LOOPBACK);
    req.stop = 1;
    if (started) pthread_join(t, nullptr);
}

/* ---- Loudspeaker (5) and receiver (19) -------------------------------------------------- */

namespace {
void playback_item(int item, const char* who, const char* title, int baseline, int mode) {
    ENG_LOG("%s\n", who);
    eng_clear_screen();
    eng_set_color(0, 0, 0, 0);
    fb_fill_rect(0, 0, fb_width(), fb_height());
    eng_set_color(255, 255, 255);
    eng_title(title, baseline);
    fb_flip();
    playback_request req;
    req.mode = mode;
    req.stop = 0;
    req.variant = &kEngAudio;
    pthread_t t;
    req.failed = 0;
    bool started = pthread_create(&t, nullptr, playback_thread, &req) == 0;
    eng_pass_fail_wait(item);
    req.stop = 1;
    if (started) pthread_join(t, nullptr);
    /* A playback killed or stopped at the tools' bound was not heard whole:
     * the operator's pass cannot stand. */
    if (req.failed) {
        ENG_LOG("%s: the playback was killed, the item fails\n", who);
        eng_handle_result(item, ENG_FAIL);
    }
}
}  // namespace

void eng_speakertest_show() { playback_item(ENG_SPEAKER, "eng_speakertest_show", "Vantorix Speaker TEST", 80, 0); }
void eng_receivertest_show() {
    playback_item(ENG_RECEIVER, "eng_receivertest_show", "Vantorix RECEIVER Test", 80, 1);
}

/* ---- Headset (13) ------------------------------------------------------------------------ */

namespace {
std::atomic<int> g_hs_running{0};
std::atomic<int> g_hs_state{-1};  /* switch value: 0 out, 1 with microphone, 2 without */
std::atomic<int> g_hs_key{-1};    /* 1 once the headset key was pressed while in */

// Drawn once by eng_headset_start before the workers exist, and from then on only by the check
// worker. The switch value is read once into state so that one drawing stays consistent; at -1,
// before the first reading, neither IN nor OUT is shown.
void eng_headset_show() {
    const int w = fb_width(), h = fb_height();
    const int state = g_hs_state;
    if (state == 0) g_hs_key = -1;
    eng_clear_screen();
    eng_set_color(255, 255, 255);
    eng_title("Vantorix Headset Test", 80);
    if (state == 0) {
        eng_set_color(0, 0, 0);
        eng_draw_text(w / 2 - 50, h / 2 - 50, "HEADSET IN");
        eng_set_color(255, 0, 0);
        eng_draw_text(w / 2 - 50, h / 2 - 50, "HEADSET OUT");
    } else if (state > 0) {
        eng_set_color(0, 0, 0);
        eng_draw_text(w / 2 - 50, h / 2 - 50, "HEADSET OUT");
        eng_set_color(0, 255, 0);
        eng_draw_text(w / 2 - 50, h / 2 - 50, "HEADSET IN");
    }
    if (g_hs_key > 0) {
        eng_set_color(0, 255, 0);
        eng_draw_text(w / 2 - 100, h / 2, "HEADSET_KEY PRESS");
    } else {
        eng_set_color(255, 0, 0);
        eng_draw_text(w / 2 - 100, h / 2, "HEADSET_KEY NOT PRESS");
    }
    if (state > 0 && g_hs_key > 0) {
        eng_set_color(255, 255, 255);
        eng_draw_text(w / 2 - 100, h / 2 + 50, "Headset Loopback Start");
    }
    eng_draw_pass_fail_hint();
    fb_flip();
}

// Follows the switch file and the headset key, and redraws the page on each round. Without the
// switch file it ends at once and the first page stays up; without the key device it still tracks
// insertion, but no press can be seen.
void* eng_headsettest_check(void*) {
    int fd = hw::open(HEADSET_STATE_FILE, O_RDONLY);
    if (fd < 0) {
        ENG_LOG("%s: open %s fail\n", "eng_headsettest_check", HEADSET_STATE_FILE);
        return nullptr;
    }
    int input_fd = vtrx_eng_openinput(O_RDONLY, HEADSET_KEY_DEVICE);
    ENG_LOG("%s: fd=%d; input_fd=%d\n", "eng_headsettest_check", fd, input_fd);
    while (g_hs_running) {
        g_hs_state = headset_read_state(fd, g_hs_state, "eng_headsettest_check");
        // The key is read only while a headset is in and no press has been noted. A press then
        // holds until the headset is removed, and the branch below clears it.
        if (g_hs_state > 0 && g_hs_key <= 0) {
            int type = 0, code = 0, value = 0;
            int got = input_fd >= 0 ? headset_read_key(input_fd, 500, &type, &code, &value) : 0;
            // Stands in for the wait inside headset_read_key, so a missing key device does not
            // turn this branch into a busy loop.
            if (input_fd < 0) hw::sleep_ms(500);
            if (got > 0) {
                ENG_LOG("%s: type=%d; value=%d; code=%d\n", "eng_headsetkey_pressed", type, value, code);
                if (headset_key_value(type, code, value) > 0) {
                    ENG_LOG("%s: pressed\n", "eng_headsetkey_pressed");
                    g_hs_key = 1;
                }
            }
        } else if (g_hs_state <= 0) {
            g_hs_key = -1;
        }
        eng_headset_show();
        /* With no headset the screen is redrawn without a pause; a short
         * one keeps the worker from spinning on the switch file. */
        if (g_hs_state <= 0) hw::sleep_ms(20);
    }
    if (input_fd >= 0) hw::close(input_fd);
    hw::close(fd);
    ENG_LOG("%s: Finish\n", "eng_headsettest_check");
    return nullptr;
}

/* Starts the loop once, after the first key press with a headset in. */
void* eng_headsettest_loopback(void*) {
    bool started = false;
    while (g_hs_running) {
        if (!started && g_hs_state > 0 && g_hs_key > 0) {
            // The path is picked from the switch value at this moment: 1 selects the loop with the
            // headset's own microphone, any other value the one without. Since started is never
            // reset, a later change of the switch does not pick again.
            audio_loop_on(&kEngAudio, g_hs_state == 1 ? AUDIO_LOOP_HEADSET_MIC : AUDIO_LOOP_HEADSET);
            ENG_LOG("%s: start loopback\n", "eng_headsettest_loopback");
            started = true;
        }
        hw::sleep_ms(100);
    }
    // Sent on each exit, even when no key was pressed and the loop never began.
    audio_loop_off(&kEngAudio);
    ENG_LOG("%s: EXIT\n", "eng_headsettest_loopback");
    return nullptr;
}
}  // namespace

void eng_headset_start() {
    g_hs_state = -1;
    g_hs_key = -1;
    eng_headset_show();
    // Must be set before the threads are created: both workers loop on this flag and would end
    // immediately on finding 0. The state and key are reset earlier for the same reason, so that
    // no worker sees values of a previous run.
    g_hs_running = 1;
    pthread_t check, loop;
    bool c = pthread_create(&check, nullptr, eng_headsettest_check, nullptr) == 0;
    bool l = pthread_create(&loop, nullptr, eng_headsettest_loopback, nullptr) == 0;
    eng_handle_softkey(ENG_HEADSET);
    // Both workers are joined before returning, so neither draws over the next page and the audio
    // loop is off by then.
    g_hs_running = 0;
    if (c) pthread_join(check, nullptr);
    if (l) pthread_join(loop, nullptr);
    ENG_LOG("%s: Finish\n\n", "eng_headset_start");
}

/* ---- FM radio (14) -------------------------------------------------------------------------- */

namespace {
/* The seek request: 16 bytes; the driver returns the frequency found in
 * reserved and 0 in result... (fields as the driver fills them). */
struct fm_seek_parm {
    int32_t freq;       /* 100 kHz units */
    int32_t direction;  /* 1 up */
    int32_t timeout;    /* ms */
    int32_t reserved;   /* frequency found */
};
static_assert(sizeof(fm_seek_parm) == 16, "the driver takes 16 bytes");
// The request number carries the structure size: 0x0010 is the 16 bytes, 0x52 is 'R' and 0x04 the
// command. A change to fm_seek_parm would therefore need a new number as well.
constexpr unsigned long kFmSeek = 0x40105204;  /* _IOW('R', 4, 16 bytes) */

int g_fm_switch_fd = -1;

// Ends a run whose seek or tuning failed: shows the failure and closes the receiver if fd is
// valid. It only draws; the caller returns without calling eng_handle_result.
void fm_fail_end(const char* message, int fd) {
    ENG_LOG("%s", message);
    eng_set_color(0, 0, 0);
    eng_draw_text(50, fb_height() / 4 + 100, "正在搜索...");
    eng_set_color(0, 255, 0);
    eng_draw_text(50, fb_height() / 4 + 100, "弱信号,搜台超时");
    eng_set_color(255, 0, 0);
    eng_draw_text(50, fb_height() / 4 + 150, "收音机测试失败");
    fb_flip();
    if (fd >= 0) fm_close_receiver(fd);
}
}  // namespace

void eng_fm_start() {
    const int q = fb_height() / 4;
    ENG_LOG("%s enter\n", "eng_fm_start");
    eng_set_color(255, 255, 255);
    eng_title("Vantorix FM Test", 40);
    hw::system(("insmod " + hw::shell_path("/system/lib/modules/kelvo_fm.ko")).c_str());

    if (g_fm_switch_fd >= 0) {
        ENG_LOG("headset device already open !\n");
        return;
    }
    g_fm_switch_fd = hw::open(HEADSET_STATE_FILE, O_RDONLY);
    if (g_fm_switch_fd < 0) {
        ENG_LOG("headset device open faile! errno[%d] = %s\n", errno, strerror(errno));
        return;
    }
    ENG_LOG("open headset device success, fd =  %d\n", g_fm_switch_fd);
    char buf[9] = {0};
    ssize_t n = pread(g_fm_switch_fd, buf, 8, 0);
    if (n < 0) ENG_LOG("%s: read fd fail error[%d]=%s\n", "fm_check_headset", errno, strerror(errno));
    const int headset = n > 0 ? atoi(buf) : 0;
    hw::close(g_fm_switch_fd);
    g_fm_switch_fd = -1;
    if (headset <= 0) {
        ENG_LOG("%s:%d headset out\n", "eng_fm_start", __LINE__);
        eng_set_color(0, 0, 0);
        eng_draw_text(50, q, "耳机已插入");
        eng_set_color(255, 0, 0);
        eng_draw_text(50, q, "请插入耳机");
        fb_flip();
        hw::sleep_ms(500);
        return;  /* nothing recorded */
    }
    ENG_LOG("%s:%d headset in\n", "eng_fm_start", __LINE__);
    eng_set_color(0, 0, 0);
    eng_draw_text(50, q, "请插入耳机");
    eng_set_color(0, 255, 0);
    eng_draw_text(50, q, "耳机已插入");
    fb_flip();
    eng_set_color(255, 0, 0);
    eng_draw_text(50, q + 100, "正在搜索...");

    int fd = hw::open(FM_DEVICE, O_RDWR);
    if (fd < 0) {
        ENG_LOG("FM open faile! errno[%d] = %s\n", errno, strerror(errno));
        return;
    }
    int value = 1;
    if (fm_request(fd, FM_IOCTL_ENABLE, &value) < 0) {
        ENG_LOG("FM enable faile!\n");
        hw::close(fd);
        return;
    }
    value = 0;
    if (fm_request(fd, FM_IOCTL_VOLUME, &value) < 0) ENG_LOG("FM set mute faile!\n");

    fm_seek_parm seek = {878, 1, 6000, 0};
    ENG_LOG("(before seek)freq=%d direction=%d timeout=%d reserve=%d\n", seek.freq, seek.direction, seek.timeout,
            seek.reserved);
    int result = hw::dev_ioctl(fd, kFmSeek, &seek, sizeof seek);
    ENG_LOG("(after seek)freq=%d direction=%d timeout=%d reserve=%d result=%d\n", seek.freq, seek.direction,
            seek.timeout, seek.reserved, result);
    if (result != 0) {
        fm_fail_end("FM seek timeout!\n", fd);
        return;
    }
    const int found = seek.reserved;
    ENG_LOG("FM seek success. freq = %d\n", found);
    value = seek.freq;
    if (fm_request(fd, FM_IOCTL_TUNE, &value) < 0) {
        fm_fail_end("FM set tune faile!\n", fd);
        return;
    }
    value = 1;
    if (fm_request(fd, FM_IOCTL_VOLUME, &value) < 0) ENG_LOG("FM set unmute faile!\n");
    int rssi = 0;
    if (fm_request(fd, FM_IOCTL_RSSI, &rssi) < 0) ENG_LOG("FM get rssi faile!\n");
    ENG_LOG("FM get freq = %d, rssi = %d\n", found, rssi);
    if (fm_close_receiver(fd) != 0) return;

    eng_set_color(0, 0, 0);
    eng_draw_text(50, q + 100, "正在搜索...");
    eng_set_color(0, 255, 0);
    char line[96];
    snprintf(line, sizeof line, "设置接收频率: %d.%dMHz", found / 10, found % 10);
    eng_draw_value(50, q + 100, line);
    snprintf(line, sizeof line, "当前信号强度: %d (dBm)", rssi);
    eng_draw_value(50, q + 150, line);
    const bool pass = rssi >= FM_RSSI_LIMIT;
    rr_measure("fm-rssi", rssi, "dBm", {{RR_GREATER_THAN_OR_EQUAL, FM_RSSI_LIMIT}});
    if (!pass) {
        eng_draw_text(50, q + 200, "当前信号强度 < -105 (dBm)");
        eng_set_color(255, 0, 0);
        eng_draw_text(50, q + 250, "收音机测试失败");
    } else {
        eng_draw_text(50, q + 200, "当前信号强度 >= -105 (dBm)");
        eng_draw_text(50, q + 250, "收音机测试通过");
    }
    fb_flip();
    eng_handle_result(ENG_FM, pass ? ENG_PASS : ENG_FAIL);
    ENG_LOG("%s exit.\n", "eng_fm_start");
}
