/* audio.cpp -- audio items: receiver, phone loopback, headset and FM radio.
 *
 * The operator listens and judges every one of them: "成功" is offered and
 * the softkey decides. Sound is routed with the tinymix and tinyplay tools
 * on the "vtrxphone" card, the FM downlink is a PCM stream opened on that
 * card, and microphone loops are switched in the modem with AT+SPVLOOP.
 */
#include "items/audio.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/modem.h"
#include "core/testcore.h"
#include "items/items.h"
#include "platform/hw.h"
#include "platform/pcm.h"
#include "screen/ui.h"

// Runs the listening items, most of them as a page plus a worker thread: the item draws, starts
// the worker, blocks in ui_wait_softkey, then sets a stop flag or clears a run flag and joins. The
// join comes before the return because playback requests live on the stack of the function that
// starts the thread. Playback workers build one shell string that switches mixer controls on and a
// second that switches the same ones off. The headset and FM workers poll the headset switch file
// to decide what to show, while the loopback item drives the modem without a worker.
const audio_variant audio_variant_hwcheck = {90, "playback_thread", 0};

const char* const AUDIO_SAMPLE_FILE = "/system/media/benchtest_sample.wav";
const char* const AUDIO_CARD_NAME = "vtrxphone";
const char* const HEADSET_STATE_FILE = "/sys/class/switch/h2w/state";
const char* const HEADSET_KEY_DEVICE = "headset-keyboard";
const char* const FM_DEVICE = "/dev/Kelvo_FM";

namespace {

const char* const kPinToCodec = "/proc/pin_switch/iis0_sys_sel/vbc_iis0";
const char* const kPinToAp = "/proc/pin_switch/iis0_sys_sel/ap_iis0";

/* Mixer controls of the FM to headset path, switched on in this order. */
const int kFmControls[] = {69, 72, 79, 91, 98};

// A null request or a request without a variant falls back to the hwcheck values.
const audio_variant* variant_of(const playback_request* r) {
    return r && r->variant ? r->variant : &audio_variant_hwcheck;
}

/* Appends one "tinymix -D card control value;" to cmd. */
void mix(std::string& cmd, int card, int control, int value) {
    char step[64];
    snprintf(step, sizeof step, "tinymix -D %d %d %d;", card, control, value);
    cmd += step;
}

/* "tinymix -D card 0 2;", the first step of every route. */
std::string route_start(int card) {
    char step[32];
    snprintf(step, sizeof step, "tinymix -D %d 0 2;", card);
    return step;
}

/* Runs a shell command of a playback step and logs its outcome; returns
 * the wait status. A command killed by a signal (or stopped because it did
 * not end in time) failed: it is not logged as done. */
int run_logged(const char* who, const char* cmd) {
    int status = hw::system(cmd);
    if (status < 0)
        CORE_LOG("%s: Error[%d] [%s]\n", who, status, strerror(errno));
    else if (hw::tool_timed_out())
        CORE_LOG("%s: Error: still running after %d s, stopped\n", who, (int)(hw::tool_limit_ms() / 1000));
    else if (WIFSIGNALED(status))
        CORE_LOG("%s: Error: killed by signal %d\n", who, WTERMSIG(status));
    else
        CORE_LOG("%s: OK\n", who);
    return status;
}

bool killed(int status) { return status > 0 && WIFSIGNALED(status); }

/* Sleeps ms in 100 ms steps, returning early once *stop is 1. */
void sleep_unless_stopped(volatile int* stop, int ms) {
    // The flag is tested before each step, so a stop during the 1000 ms pause is seen after about
    // 100 ms and not after all ten steps.
    for (int waited = 0; waited < ms && *stop != 1; waited += 100) hw::sleep_ms(100);
}

/* Writes "1" to a pin-switch selection file. */
void select_pin(const char* path) {
    int fd = hw::open(path, O_RDWR | O_SYNC);
    if (fd < 0) {
        CORE_LOG("[%s]: open %s fail\n", "fm_playback_thread", path);
        return;
    }
    if (hw::write(fd, "1", 1) != 1) CORE_LOG("[%s]: write %s fail\n", "fm_playback_thread", path);
    hw::close(fd);
}

}  // namespace

/* ---- Card, playback, loop ---------------------------------------------------------- */

int get_card_num_by_name(const char* name) {
    char link[128], target[128];
    snprintf(link, sizeof link, "/proc/asound/%s", name);
    ssize_t len = readlink(hw::path_nofollow(link).c_str(), target, sizeof target - 1);
    if (len < 0) len = 0;
    target[len] = 0;
    CORE_LOG("%s: open %s len %d\n", "get_card_num_by_name", target, (int)len);
    if (len == 5 && strncmp(target, "card", 4) == 0) return target[4] - '0';
    return -1;
}

void* playback_thread(void* arg) {
    playback_request* req = static_cast<playback_request*>(arg);
    const audio_variant* v = variant_of(req);
    const int card = get_card_num_by_name(AUDIO_CARD_NAME);
    const std::string play = "tinyplay " + hw::shell_path(AUDIO_SAMPLE_FILE) + " -D " + std::to_string(card);
    std::string cmd = route_start(card);
    if (req->mode == 0) {
        mix(cmd, card, 63, 1);
        mix(cmd, card, 64, 1);
        mix(cmd, card, 87, 1);
        cmd += play + ";";
    } else {
        mix(cmd, card, v->receiver_control, 1);
        cmd += play;
    }
    req->failed = 0;
    while (req->stop != 1) {
        int status = run_logged(v->playback_name, cmd.c_str());
        if (killed(status)) req->failed = 1;
        /* A command that failed (no card, no sample) ends at once: pause
         * before the next try instead of starting shells back to back. */
        if (status != 0) sleep_unless_stopped(&req->stop, 1000);
    }
    cmd.clear();
    if (req->mode == 0) {
        mix(cmd, card, 63, 0);
        mix(cmd, card, 64, 0);
        mix(cmd, card, 87, 0);
    } else {
        mix(cmd, card, v->receiver_control, 0);
    }
    run_logged(v->playback_name, cmd.c_str());
    return nullptr;
}

void* fm_playback_thread(void* arg) {
    fm_route_request* req = static_cast<fm_route_request*>(arg);
    const char* who = "playback_thread";
    const int card = get_card_num_by_name(AUDIO_CARD_NAME);
    CORE_LOG("%s: mode=%d, stop=%d\n", who, req->base.mode, req->base.stop);
    std::string cmd = route_start(card);

    select_pin(kPinToCodec);
    pcm_config config;
    memset(&config, 0, sizeof config);
    config.channels = 2;
    config.rate = 32000;
    config.period_size = 7680;
    config.period_count = 2;
    config.format = PCM_FORMAT_S16_LE;
    struct pcm* pcm = pcm_open((unsigned)card, 4, PCM_OUT, &config);
    if (!pcm_is_ready(pcm)) {
        CORE_LOG("%s:cannot open pcm_fm_dl : %s\n", who, pcm_get_error(pcm));
        pcm_close(pcm);
        /* Give the I2S port back to the application processor. */
        select_pin(kPinToAp);
        return nullptr;
    }
    pcm_start(pcm);

    mix(cmd, card, 88, 0);
    mix(cmd, card, 90, 0);
    for (int c : kFmControls) mix(cmd, card, c, 1);
    run_logged(who, cmd.c_str());

    while (req->base.stop != 1 && (!req->running || *req->running == 1)) {
        CORE_LOG("[%s]:cmd=%s\n\n", who, cmd.c_str());
        hw::sleep_ms(100);
    }

    select_pin(kPinToAp);
    cmd.clear();
    for (int c : kFmControls) mix(cmd, card, c, 0);
    run_logged(who, cmd.c_str());
    pcm_close(pcm);
    return nullptr;
}

// A null variant means hwcheck. The volume is capped at 9 from above only; the other numbers go
// into the command unchanged.
void at_cmd_audio_loop_v(const audio_variant* v, int enable, int mode, int volume, int type,
                         int format, int delay) {
    if (!v) v = &audio_variant_hwcheck;
    if (volume > 9) volume = 9;
    if (v->loop_log_bench)
        hw::log_print(hw::LOG_WARN, core_log_tag(),
                      "audio at_cmd_audio_loop enable:%d,mode:%d,voluem:%d,loopbacktype:%d,"
                      "voiceformat:%d,delaytime:%d",
                      enable, mode, volume, type, format, delay);
    else
        CORE_LOG("[%s]:en:%d,mode:%d,vol:%d,type:%d,format:%d,delay:%d\n\n", "at_cmd_audio_loop",
                 enable, mode, volume, type, format, delay);
    // The longest command fits: 11 characters of "AT+SPVLOOP=", six ints of up to 11 characters
    // and 5 commas make 82, plus the terminator.
    char cmd[89];
    snprintf(cmd, sizeof cmd, "AT+SPVLOOP=%d,%d,%d,%d,%d,%d", enable, mode, volume, type, format, delay);
    modem_send_at(-1, cmd, nullptr, 0, 0);
}

void at_cmd_audio_loop(int enable, int mode, int volume, int type, int format, int delay) {
    at_cmd_audio_loop_v(&audio_variant_hwcheck, enable, mode, volume, type, format, delay);
}

// Volume 8, type 2, format 3 and no delay are the same for every route, so only mode varies: mode
// 1 would send "AT+SPVLOOP=1,1,8,2,3,0". audio_loop_off sends six zeros.
void audio_loop_on(const audio_variant* v, int mode) { at_cmd_audio_loop_v(v, 1, mode, 8, 2, 3, 0); }
void audio_loop_off(const audio_variant* v) { at_cmd_audio_loop_v(v, 0, 0, 0, 0, 0, 0); }

/* ---- Headset switch and key ----------------------------------------------------------- */

int headset_read_state(int fd, int previous, const char* who) {
    char buf[9];
    // Reading at offset 0 lets callers poll the same descriptor again and again without seeking
    // back.
    ssize_t n = pread(fd, buf, 8, 0);
    if (n < 0) {
        CORE_LOG("[%s]: read fd fail error[%d]=%x\n", who, errno, errno);
        // Returning the old state makes a failed read look like no change, so callers do not
        // redraw.
        return previous;
    }
    buf[n] = 0;
    // atoi stops at the newline, so "1\n" gives 1; an empty read gives 0, the same as no headset.
    return atoi(buf);
}

int headset_read_key(int fd, int timeout_ms, int* type, int* code, int* value) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = hw::poll(&p, 1, timeout_ms);
    if (r <= 0) return 0;
    struct input_event ev;
    ssize_t n = hw::read(fd, &ev, sizeof ev);
    if (n < (ssize_t)sizeof ev) {
        CORE_LOG("%s: read event too small %d\n", "headset_keypressed", (int)n);
        return -1;
    }
    *type = ev.type;
    *code = ev.code;
    *value = ev.value;
    return 1;
}

// Passes on the value of a media or end key event, 1 for pressed and 0 for released; -1 marks an
// event of any other kind.
int headset_key_value(int type, int code, int value) {
    return type == EV_KEY && (code == KEY_MEDIA || code == KEY_END) ? value : -1;
}

/* ---- FM receiver --------------------------------------------------------------------- */

int fm_request(int fd, unsigned long request, int* value) {
    // The int is passed by address and works both ways: volume and frequency go in through it, the
    // signal strength comes back in it.
    return hw::dev_ioctl(fd, request, value, sizeof *value) < 0 ? -1 : 0;
}

int fm_seek(int fd, fm_seek_request* request) {
    return hw::dev_ioctl(fd, FM_IOCTL_SEEK, request, sizeof *request);
}

// The descriptor is closed even when the disable request failed, so the caller must not use it
// afterwards. The result is 0 only if both steps worked.
int fm_close_receiver(int fd) {
    int off = 0, ret = 0;
    if (fm_request(fd, FM_IOCTL_ENABLE, &off) < 0) {
        CORE_LOG("FM disable faile!\n");
        ret = -1;
    }
    if (hw::close(fd) < 0) {
        CORE_LOG("FM close faile! errno[%d] = %s\n", errno, strerror(errno));
        ret = -1;
    } else if (ret == 0) {
        CORE_LOG("FM close success !\n");
    }
    return ret;
}

/* ---- Receiver item ---------------------------------------------------------------------- */

int test_receiver_start(void) {
    ui_clear_screen();
    ui_show_title("- 听筒");
    ui_set_color(COLOR_WHITE);
    ui_show_text(3, 0, "听筒中正在播放...");
    fb_flip();
    playback_request req = {1, 0, &audio_variant_hwcheck, 0};
    pthread_t t;
    bool started = pthread_create(&t, nullptr, playback_thread, &req) == 0;
    int ret = ui_wait_softkey("成功", "失败", "返回");
    req.stop = 1;
    if (started) pthread_join(t, nullptr);
    /* What the operator heard was not the whole sample: a pass cannot stand. */
    if (req.failed && ret == RESULT_PASS) {
        CORE_LOG("[%s]: the playback was killed, the item fails\n\n", "test_receiver_start");
        ui_set_color(COLOR_RED);
        ui_show_text(5, 0, "播放被中止，测试失败!");
        fb_flip();
        hw::sleep(1);
        ret = RESULT_FAIL;
    }
    return ret;
}

/* ---- Phone loopback item ----------------------------------------------------------------- */

int test_loopback_start(void) {
    ui_clear_screen();
    ui_show_title("- 手机回路");
    ui_set_color(COLOR_WHITE);
    int row = ui_show_text(3, 0, "麦克风与听筒回路测试中...");
    ui_show_text(row, 0, "按电源键进行下一项测试！");
    fb_flip();

    // Any loop still on is ended first, with 500 ms before the next command; the change to the
    // speaker below does the same.
    audio_loop_off(nullptr);
    hw::sleep_ms(500);
    audio_loop_on(nullptr, AUDIO_LOOP_RECEIVER);
    // Other keys are swallowed here, so only the power key leads to the speaker loop.
    while (ui_wait_key() != KEY_CODE_POWER) {
    }

    ui_clear_rows(3, 5);
    ui_set_color(COLOR_WHITE);
    ui_show_text(3, 0, "麦克风与扬声器回路测试中...");
    fb_flip();
    audio_loop_off(nullptr);
    hw::sleep_ms(500);
    audio_loop_on(nullptr, AUDIO_LOOP_SPEAKER);

    int ret = ui_wait_softkey("成功", "失败", "返回");
    // Switched off whichever softkey was chosen, so the loop does not outlast the item.
    audio_loop_off(nullptr);
    hw::sleep_ms(100);
    return ret;
}

/* ---- Headset item -------------------------------------------------------------------------- */

namespace {

/* The headset and FM items: the title, then the check on a thread of its own
 * while the operator answers (the thread offers the success key once the
 * check allows it); *running drops to 0 when an answer ends the item. */
int run_check_thread(const char* title, volatile int* running, void* (*check)(void*)) {
    ui_clear_screen();
    ui_show_title(title);
    *running = 1;
    pthread_t t;
    bool started = pthread_create(&t, nullptr, check, nullptr) == 0;
    int ret = ui_wait_softkey(nullptr, "失败", "返回");
    *running = 0;
    if (started) pthread_join(t, nullptr);
    return ret;
}

// Set by the item before its worker starts and cleared to end it; the worker tests it once per
// pass.
volatile int headset_running = 0;

void draw_key_row(int row, const char* state) {
    char text[128];
    snprintf(text, sizeof text, "%s%s", "耳机按键状态:", state);
    ui_show_text(row, 0, text);
}

void* headset_check_thread(void*) {
    const char* who = "headset_check_thread";
    int headset_state = -1, key_state = -1;
    int fd = hw::open(HEADSET_STATE_FILE, O_RDONLY);
    int key_fd = fd < 0 ? -1 : input_open_by_name(O_RDONLY, HEADSET_KEY_DEVICE);
    if (fd < 0 || key_fd < 0) {
        CORE_LOG("[%s]: open %s fail\n", who, fd < 0 ? HEADSET_STATE_FILE : HEADSET_KEY_DEVICE);
    } else {
        int key_row = 4, last_row = 4;
        bool pass_offered = false;   /* a headset with microphone was seen */
        while (headset_running == 1) {
            /* The offer is made again on every pass: the item's softkey
             * wait draws its own bar when it begins, which may be after
             * the worker's. Nothing is drawn while the bar already shows it. */
            if (pass_offered) ui_show_softkeys("成功", "失败", "返回");
            int value = headset_read_state(fd, headset_state, who);
            CORE_LOG("[%s]:%d-%d\n\n", who, value, headset_state);
            if (value != headset_state) {
                ui_clear_rows(3, last_row - 2);
                ui_set_color(COLOR_WHITE);
                headset_state = value;
                if (value == 1 || value == 2) {
                    int row = ui_show_text(3, 0, "耳机已插入!");
                    row = ui_show_text(row, 0, value == 1 ? "耳机带有麦克风" : "耳机不带麦克风");
                    row = ui_show_text(row, 0, "麦克风与耳机回路测试中....");
                    key_row = last_row = row;
                    draw_key_row(key_row, "释放");
                    fb_flip();
                    if (value == 1) {
                        pass_offered = true;
                        ui_show_softkeys("成功", "失败", "返回");
                        audio_loop_on(nullptr, AUDIO_LOOP_HEADSET_MIC);
                    } else {
                        audio_loop_on(nullptr, AUDIO_LOOP_HEADSET);
                    }
                } else if (value == 0) {
                    last_row = ui_show_text(3, 0, "请插入耳机!");
                    fb_flip();
                    pass_offered = false;
                    ui_show_softkeys(nullptr, "失败", "返回");
                    audio_loop_off(nullptr);
                }
                fb_flip();
            }
            if (headset_state <= 0) {
                if (key_state <= 0) key_state = -1;
                hw::sleep_ms(200);
                continue;
            }
            int type = 0, code = 0, ev_value = 0;
            if (headset_read_key(key_fd, 500, &type, &code, &ev_value) != 1) continue;
            CORE_LOG("[%s]: type=%d; value=%d; code=%d\n\n", "headset_keypressed", type, ev_value, code);
            int key = headset_key_value(type, code, ev_value);
            CORE_LOG("[%s]: ret=%d\n\n", "headset_keypressed", key);
            if (key < 0 || key == key_state) continue;
            key_state = key;
            if (key == 0 || key == 1) {
                ui_clear_rows(key_row, 1);
                ui_set_color(COLOR_WHITE);
                draw_key_row(key_row, key == 1 ? "按下" : "释放");
            }
            fb_flip();
        }
    }
    audio_loop_off(nullptr);
    if (fd >= 0) hw::close(fd);
    if (key_fd >= 0) hw::close(key_fd);
    return nullptr;
}

}  // namespace

int test_headset_start(void) { return run_check_thread("- 耳机", &headset_running, headset_check_thread); }

/* ---- FM radio item ------------------------------------------------------------------------- */

namespace {

// Read by fm_test_thread and, through the pointer in the route request, by fm_playback_thread, so
// clearing it ends both.
volatile int fm_running = 0;

/* Offers "成功" until the item ends: the item's softkey wait draws its own
 * bar when it begins, which may be after the worker's offer. */
void fm_offer_pass_until_stopped() {
    while (fm_running == 1) {
        ui_show_softkeys("成功", "失败", "返回");
        hw::sleep_ms(100);
    }
}

void fm_show_failed() {
    ui_set_color(COLOR_RED);
    ui_show_text(4, 0, "测试失败!");
    fb_flip();
}

/* A request that failed after the receiver was enabled: no station. */
void fm_weak_signal(int fd) {
    // Takes over fd: the receiver is disabled and closed below, so the caller just returns.
    ui_clear_rows(4, 1);
    fb_flip();
    ui_clear_rows(6, 2);
    ui_set_color(COLOR_RED);
    int row = ui_show_text(6, 0, "弱信号，搜台超时");
    ui_show_text(row, 0, "收音机测试失败");
    fb_flip();
    fm_close_receiver(fd);
    fm_show_failed();
    hw::sleep(1);
}

/* Enables, tunes and reads the receiver, then keeps the radio routed to
 * the headset until the item ends. */
void fm_radio_check() {
    int fd = hw::open(FM_DEVICE, O_RDONLY);
    if (fd < 0) {
        CORE_LOG("FM open faile! errno[%d] = %s\n", errno, strerror(errno));
        fm_show_failed();
        return;
    }
    CORE_LOG("FM open success ! fd = %d\n", fd);
    int value = 1;
    if (fm_request(fd, FM_IOCTL_ENABLE, &value) < 0) {
        CORE_LOG("FM enable faile!\n");
        if (hw::close(fd) < 0) CORE_LOG("FM close faile! errno[%d] = %s\n", errno, strerror(errno));
        fm_show_failed();
        return;
    }
    struct step {
        unsigned long request;
        int value;
        const char* failure;
    } steps[] = {
        {FM_IOCTL_VOLUME, 0, "FM set mute faile!\n"},
        {FM_IOCTL_TUNE, FM_TEST_FREQ, "FM set tune faile!\n"},
        {FM_IOCTL_VOLUME, 9, "FM set unmute faile!\n"},
        {FM_IOCTL_RSSI, 0, "FM get rssi faile!\n"},
    };
    for (step& s : steps) {
        if (fm_request(fd, s.request, &s.value) < 0) {
            CORE_LOG("%s", s.failure);
            fm_weak_signal(fd);
            return;
        }
    }
    const int freq = FM_TEST_FREQ, rssi = steps[3].value;
    CORE_LOG("FM get freq = %d, rssi = %d\n", freq, rssi);
    CORE_LOG("FM get freq = %d, rssi = %d\n", freq, rssi);

    fm_route_request route = {{1, 0, &audio_variant_hwcheck, 0}, &fm_running};
    pthread_t t;
    bool routed = pthread_create(&t, nullptr, fm_playback_thread, &route) == 0;
    ui_clear_rows(4, 1);
    fb_flip();
    char text[128];
    ui_set_color(COLOR_WHITE);
    snprintf(text, sizeof text, "%s:%d.%dMHz", "设置接收频率", freq / 10, freq % 10);
    int row = ui_show_text(5, 0, text);
    snprintf(text, sizeof text, "%s:%d(dBm)", "当前信号强度", rssi);
    row = ui_show_text(row, 0, text);
    CORE_LOG("inpw=%d\n\n", rssi);
    rr_measure("fm-rssi", rssi, "dBm", {{RR_GREATER_THAN_OR_EQUAL, FM_RSSI_LIMIT}});
    if (rssi < FM_RSSI_LIMIT) {
        snprintf(text, sizeof text, "%s<-105(dBm)", "当前信号强度");
        row = ui_show_text(row, 0, text);
        ui_show_text(row + 1, 0, "收音机测试失败");
    } else {
        snprintf(text, sizeof text, "%s>=-105(dBm)", "当前信号强度");
        row = ui_show_text(row, 0, text);
        ui_show_text(row + 1, 0, "是否能听到电台节目?");
    }
    fb_flip();

    fm_offer_pass_until_stopped();
    if (routed) pthread_join(t, nullptr);
    fm_close_receiver(fd);
}

void* fm_test_thread(void*) {
    const char* who = "fm_test_thread";
    int fd = hw::open(HEADSET_STATE_FILE, O_RDONLY);
    int key_fd = fd < 0 ? -1 : input_open_by_name(O_RDONLY, HEADSET_KEY_DEVICE);
    if (fd < 0 || key_fd < 0) {
        CORE_LOG("[%s]: open %s fail\n", who, fd < 0 ? HEADSET_STATE_FILE : HEADSET_KEY_DEVICE);
        if (fd >= 0) hw::close(fd);
        return nullptr;
    }
    int previous = -1;
    while (fm_running == 1) {
        int state = headset_read_state(fd, previous, who);
        if (state == previous) {
            hw::sleep_ms(200);
            continue;
        }
        CORE_LOG("[%s]:%d-%d\n\n", who, state, previous);
        ui_clear_rows(3, 10);
        ui_set_color(COLOR_WHITE);
        if (state == 0) {
            ui_show_text(3, 0, "请插入耳机!");
            fb_flip();
            ui_show_softkeys(nullptr, "失败", "返回");
            previous = 0;
            hw::sleep_ms(200);
            continue;
        }
        ui_show_text(3, 0, "耳机已插入!");
        fb_flip();
        ui_show_softkeys("成功", "失败", "返回");
        fm_radio_check();
        fm_offer_pass_until_stopped();   /* also after a failed check, as before it */
        break;
    }
    hw::close(fd);
    hw::close(key_fd);
    return nullptr;
}

}  // namespace

int test_fm_start(void) { return run_check_thread("- 收音机", &fm_running, fm_test_thread); }
