/* input.h -- input devices, the key queue, touch virtual keys and trackball.
 *
 * One input thread reads every event device and turns hardware keys,
 * trackball motion and taps on the touch panel's virtual keys into Linux key
 * codes in a 256-slot queue; menus and item screens take keys from the queue.
 */
#pragma once

#include <stdio.h>

#include "platform/hw_input.h"

/* Key codes with a meaning in the toolkit. */
enum {
    KEY_CODE_UP = 103,
    KEY_CODE_DOWN = 108,
    KEY_CODE_VOLUME_DOWN = 114,
    KEY_CODE_VOLUME_UP = 115,
    KEY_CODE_POWER = 116,
    KEY_CODE_MENU = 139,
    KEY_CODE_BACK = 158,
    KEY_CODE_HOME = 172,
    KEY_CODE_CAMERA = 212,
};

constexpr int KEY_QUEUE_SIZE = 256;
constexpr int MAX_INPUT_DEVICES = 16;
constexpr int MAX_TOUCH_DEVICES = 8;
constexpr int MAX_VIRTUAL_KEYS = 8;

/* ---- Key queue (shared by every thread; all calls take its mutex) --------- */

/* Appends code and wakes a waiter; a full queue drops the code. Returns 0, or
 * -1 when the code was dropped. */
int key_queue_push(int code);
/* Waits until a key is queued and takes the first one (logged as
 * "[ui_wait_key]: key=%d" in the hwcheck variant). */
int ui_wait_key();
/* Empties the queue. */
void ui_clear_key_queue();

/* ---- Devices ------------------------------------------------------------------ */

/* Opens every "/dev/input/event*" read-only for polling (at most 16); 0. */
int input_open_devices();
/* Waits on the polled devices (forever, or one non-blocking look when
 * dont_wait is set) and returns the descriptor of the first one from which a
 * whole record was read, the record in *ev; -1 when dont_wait and nothing. */
int input_read_event(struct input_event* ev, int dont_wait);
/* First "/dev/input" entry opened with flags whose driver name equals name;
 * -1 when none (or the directory cannot be read). */
int input_open_by_name(int flags, const char* name);
/* benchtest's variant of input_open_by_name, with its logs. */
int vtrx_eng_openinput(int flags, const char* name);
/* Starts the input thread once (ui_init does); 0 or -1. */
int input_start_thread();
/* The input thread's body: reads forever. */
void* input_thread(void* arg);

/* ---- Touch tracking (pure state machine, fed record by record) ------------- */

struct virtual_key {
    int code;
    int centre_x, centre_y;
    int width, height;   /* screen pixels */
};

struct touch_device {
    int fd;              /* -1 for a free entry */
    int enabled;         /* both MT position axes have a non-empty range */
    int current_slot;
    int contacts;
    int last_tracking_id;
    int got_x, got_y, mt_report_seen, tracking_id_seen;
    int down;
    int x_min, y_min, x_max, y_max;
    int x, y;            /* last position, screen pixels */
    virtual_key keys[MAX_VIRTUAL_KEYS];
    int key_count;
};

/* Resets d to a fresh entry for fd with the given axis ranges (enabled when
 * both are non-empty). */
void touch_device_setup(touch_device* d, int fd, int x_min, int x_max, int y_min, int y_max);
/* Parses a board virtual-key file (lines of "0x01:code:x:y:w:h" groups joined
 * by ':'; "#" lines skipped; at most 8 lines and 8 keys) into d's keys;
 * returns the key count. */
int touch_parse_virtual_keys(touch_device* d, FILE* f);
/* Feeds one record of d's device. Returns 1 when the record ended a tap on a
 * virtual key: *ev is then rewritten into a key record (EV_KEY, code, 2) and
 * the caller flushes the key queue before queueing it; returns 2 for a tap
 * release on no key (the caller flushes the queue); 0 otherwise. */
int touch_process(touch_device* d, struct input_event* ev, int screen_w, int screen_h);
/* The input thread's step: finds (or sets up, reading the device's axes and
 * virtual keys) the entry for fd and feeds it the record; a tap release
 * flushes the key queue. */
void touch_handle_event(int fd, struct input_event* ev);

/* ---- Trackball ------------------------------------------------------------------ */

/* Accumulates vertical REL motion in *acc; when the sum passes +3 / -3 the
 * record becomes a key press of 108 / 103 and the sum restarts. Records other
 * than EV_SYN and EV_REL reset the sum. Returns 1 when *ev was rewritten. */
int trackball_filter(int* acc, struct input_event* ev);
/* One record through the whole input path (touch, trackball, queue), as the
 * input thread handles it; used by the thread and by tests. */
void input_handle_record(int fd, struct input_event* ev, int* trackball_acc);
