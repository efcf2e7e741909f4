/* input.cpp -- event devices, the input thread, the key queue, touch virtual
 * keys and trackball motion. */
#include "screen/input.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/hw.h"
#include "screen/fb.h"
#include "screen/variant.h"

/* ---- Key queue ------------------------------------------------------------------------ */

namespace {
// Turns records from Linux input devices into key codes that other threads wait for. Once
// input_open_devices has filled the poll set, the input thread fetches one record at a time with
// input_read_event and hands it to input_handle_record, which runs it through touch tracking, then
// the trackball filter, then the queue. The first two stages may rewrite the record in place into
// a key record, so their order matters. The mutex guards only the queue; the poll set and the
// touch table have no lock and are left to the input thread once it runs.
struct key_queue_t {
    int codes[KEY_QUEUE_SIZE];
    int count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};
key_queue_t key_queue = {{}, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

/* Takes the first code; the queue mutex is held and count > 0. */
int take_first() {
    int code = key_queue.codes[0];
    // Moves the rest down so that codes[0] stays the oldest. With count 1 the size is 0; with
    // count 0 it would wrap to a huge number, hence the precondition.
    memmove(key_queue.codes, key_queue.codes + 1, sizeof(int) * size_t(key_queue.count - 1));
    key_queue.count--;
    return code;
}
}  // namespace

int key_queue_push(int code) {
    pthread_mutex_lock(&key_queue.mutex);
    int rc = -1;
    // A full queue keeps its older codes and drops the new one, so the input thread never blocks
    // here.
    if (key_queue.count < KEY_QUEUE_SIZE) {
        key_queue.codes[key_queue.count++] = code;
        pthread_cond_signal(&key_queue.cond);
        rc = 0;
    }
    pthread_mutex_unlock(&key_queue.mutex);
    return rc;
}

// The count is tested again after each wake-up, because another waiter may have taken the code or
// the wake-up may be spurious. Logging waits until the mutex is released, so it does not hold up
// key_queue_push.
int ui_wait_key() {
    pthread_mutex_lock(&key_queue.mutex);
    while (key_queue.count == 0) pthread_cond_wait(&key_queue.cond, &key_queue.mutex);
    int code = take_first();
    pthread_mutex_unlock(&key_queue.mutex);
    if (ui_current_variant()->log_wait_key) ui_log("[%s]: key=%d\n\n", "ui_wait_key", code);
    return code;
}

void ui_clear_key_queue() {
    pthread_mutex_lock(&key_queue.mutex);
    key_queue.count = 0;
    pthread_mutex_unlock(&key_queue.mutex);
}

/* ---- Polled devices ------------------------------------------------------------------- */

namespace {
/* Only the input thread touches these after start-up. */
struct pollfd g_polled[MAX_INPUT_DEVICES];
int g_errors[MAX_INPUT_DEVICES];   /* read errors in a row, per device */
// Entries below this count are in use, and g_errors shares their index. A device that is gone
// keeps its place with fd -1.
int g_polled_count = 0;
/* A device whose reads fail this many times in a row is given up; a single
 * failure (an I/O error the driver recovers from) keeps it. */
constexpr int kMaxReadErrors = 3;
}  // namespace

int input_open_devices() {
    /* Once per process: opening the devices again would deliver every record
     * twice (each open has its own stream). */
    static bool opened = false;
    if (opened) return 0;
    opened = true;
    /* Without the folder the program has no keys at all: a failure is tried
     * again before giving up, and said. */
    DIR* dir = nullptr;
    for (int attempt = 0; attempt < 3 && !dir; attempt++) {
        if (attempt) hw::sleep_ms(100);
        dir = hw::opendir("/dev/input");
        if (!dir) hw::log_print(hw::LOG_ERROR, "INPUT", "cannot open /dev/input: %s", strerror(errno));
    }
    if (!dir) return 0;
    while (struct dirent* de = readdir(dir)) {
        // Bounds both g_polled and g_errors.
        if (g_polled_count >= MAX_INPUT_DEVICES) break;
        if (strncmp(de->d_name, "event", 5) != 0) continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/input/%s", de->d_name);
        int fd = hw::open(path, O_RDONLY);
        if (fd < 0) continue;
        g_polled[g_polled_count].fd = fd;
        g_polled[g_polled_count].events = POLLIN;
        g_polled[g_polled_count].revents = 0;
        g_errors[g_polled_count] = 0;
        g_polled_count++;
    }
    closedir(dir);
    return 0;
}

// Delivers one record per call. Whatever stays unread is reported by the next poll, so nothing is
// carried over between calls.
int input_read_event(struct input_event* ev, int dont_wait) {
    for (;;) {
        int n = hw::poll(g_polled, nfds_t(g_polled_count), dont_wait ? 0 : -1);
        // After EINTR n is still negative, so the device loop is skipped and the wait starts
        // again, or -1 is returned when dont_wait is set.
        if (n < 0 && errno != EINTR) return -1;
        for (int i = 0; n > 0 && i < g_polled_count; i++) {
            struct pollfd& p = g_polled[i];
            if (p.fd < 0 || p.revents == 0) continue;
            // Data is tried before hang-up is considered, so records still buffered on a departing
            // device can be read.
            if (p.revents & POLLIN) {
                ssize_t got = hw::read(p.fd, ev, sizeof *ev);
                if (got >= 0) g_errors[i] = 0;
                if (got == ssize_t(sizeof *ev)) return p.fd;
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                // ENODEV gives the device up at once. Of other errors, the first and second in a
                // row are logged and tolerated, and the third falls through to the removal below,
                // as does end of file (got is 0).
                if (got < 0 && errno != ENODEV && ++g_errors[i] < kMaxReadErrors) {
                    hw::log_print(hw::LOG_WARN, "INPUT", "read of input device %d failed: %s", p.fd,
                                  strerror(errno));
                    continue;
                }
            } else if (!(p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                continue;
            }
            /* The device is gone (end of file, hang-up, removed, or failing
             * every read). It is taken out of the poll set, so that it
             * neither spins the thread nor keeps the others from being
             * served. */
            hw::log_print(hw::LOG_ERROR, "INPUT", "input device %d is gone, no longer read", p.fd);
            // poll ignores negative descriptors, so the entry can stay and the indexes of the
            // other devices do not shift.
            p.fd = -1;
        }
        if (dont_wait) return -1;
    }
}

namespace {
/* Scans "/dev/input" for the first entry whose driver name equals name.
 * bench_logs: benchtest's messages. */
int open_by_name(int flags, const char* name, bool bench_logs, const char* func) {
    DIR* dir = hw::opendir("/dev/input");
    if (!dir) {
        if (bench_logs) ui_log("%s: cant opendir %s\n\n", func, "/dev/input");
        return -1;
    }
    int found = -1;
    while (struct dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/input/%s", de->d_name);
        int fd = hw::open(path, flags);
        if (bench_logs) ui_log("%s: fd=%d\n", func, fd);  /* every entry, also one that did not open */
        if (fd < 0) continue;
        char dev_name[128];
        // The same number limits the request and places the terminator, so index 79 or 127 stays
        // inside the 128-byte buffer.
        const size_t name_len = bench_logs ? 79 : 127;
        memset(dev_name, 0, sizeof dev_name);
        if (bench_logs) snprintf(dev_name, sizeof dev_name, "Unknown");
        if (hw::dev_ioctl(fd, EVIOCGNAME(name_len), dev_name, name_len) >= 0) {
            dev_name[name_len] = 0;
            if (bench_logs) ui_log("%s: name=%s\n\n", func, dev_name);
            if (strcmp(dev_name, name) == 0) {
                // The matching descriptor stays open and passes to the caller; the others are
                // closed before the next entry is tried.
                found = fd;
                break;
            }
        }
        hw::close(fd);
    }
    closedir(dir);
    return found;
}
}  // namespace

int input_open_by_name(int flags, const char* name) { return open_by_name(flags, name, false, "input_open_by_name"); }

int vtrx_eng_openinput(int flags, const char* name) { return open_by_name(flags, name, true, "vtrx_eng_openinput"); }

/* ---- Touch ------------------------------------------------------------------------------- */

void touch_device_setup(touch_device* d, int fd, int x_min, int x_max, int y_min, int y_max) {
    // This also clears the virtual keys, so they have to be loaded after the set-up.
    memset(d, 0, sizeof *d);
    d->fd = fd;
    d->last_tracking_id = -1;
    d->x_min = x_min;
    d->x_max = x_max;
    d->y_min = y_min;
    d->y_max = y_max;
    // touch_process divides by these ranges and relies on the flag to keep the divisors above
    // zero.
    d->enabled = x_max > x_min && y_max > y_min;
}

// Collects up to 48 fields, six for each of 8 keys, and converts them in a second pass. The
// position within a group carries over from line to line, so a group may be split across lines.
int touch_parse_virtual_keys(touch_device* d, FILE* f) {
    char tokens[48][32];
    int taken = 0, in_group = 0, skip_group = 0;
    char line[322];
    d->key_count = 0;
    for (int lines = 0; lines < 8 && taken < 48 && fgets(line, sizeof line, f);) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
        else if (len == sizeof line - 1) {
            /* Longer than 320 bytes: the rest of the line is dropped. */
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
        }
        // Tested before the line is counted, so "#" lines do not use up the limit of 8.
        if (line[0] == '#') continue;
        lines++;
        char* save = nullptr;
        for (char* tok = strtok_r(line, ":", &save); tok && taken < 48; tok = strtok_r(nullptr, ":", &save)) {
            // The first field decides for all six. A group of another type is counted through
            // without being stored, so the next group still starts at its first field.
            if (in_group == 0) skip_group = strcmp(tok, "0x01") != 0;
            if (!skip_group) snprintf(tokens[taken++], sizeof tokens[0], "%s", tok);
            in_group = (in_group + 1) % 6;
        }
    }
    // Integer division drops an unfinished last group: 14 stored fields give 2 keys.
    d->key_count = taken / 6;
    for (int k = 0; k < d->key_count; k++) {
        virtual_key& v = d->keys[k];
        // The group 0x01:139:100:850:80:60 becomes key 139 centred on (100, 850), 80 wide and 60
        // high.
        v.code = atoi(tokens[6 * k + 1]);
        v.centre_x = atoi(tokens[6 * k + 2]);
        v.centre_y = atoi(tokens[6 * k + 3]);
        v.width = atoi(tokens[6 * k + 4]);
        v.height = atoi(tokens[6 * k + 5]);
    }
    return d->key_count;
}

// EV_ABS records only gather state; the decision falls at SYN_REPORT, which ends a report.
// Releases come in two forms because some drivers close each contact with SYN_MT_REPORT, while
// others announce a lifted contact with tracking id -1.
int touch_process(touch_device* d, struct input_event* ev, int screen_w, int screen_h) {
    if (!d->enabled) return 0;
    if (ev->type == EV_ABS) {
        switch (ev->code) {
        case ABS_MT_SLOT:
            d->current_slot = ev->value;
            break;
        case ABS_MT_TRACKING_ID:
            d->tracking_id_seen = 1;
            d->current_slot = 0;
            // An id equal to the last one changes nothing, so a driver that repeats a contact's id
            // in every report has it counted once.
            if (ev->value != d->last_tracking_id) {
                d->last_tracking_id = ev->value;
                if (ev->value >= 0) d->contacts++;
                else d->contacts--;
            }
            break;
        case ABS_MT_POSITION_X:
        case ABS_MT_POSITION_Y: {
            // While contacts are counted, only slot 0 moves the position. Otherwise the first x
            // and y of a report are taken and those after them ignored.
            bool take = d->contacts != 0 ? d->current_slot == 0 : !(d->got_x && d->got_y);
            if (!take) break;
            if (ev->code == ABS_MT_POSITION_X) {
                // The product is formed in 64 bits so that it cannot overflow. On an axis from 0
                // to 4096 and a screen 1080 wide, 2048 gives 2048 * 1080 / 4096 = 540.
                d->x = int(int64_t(ev->value) * screen_w / (d->x_max - d->x_min));
                d->got_x = 1;
            } else {
                d->y = int(int64_t(ev->value) * screen_h / (d->y_max - d->y_min));
                d->got_y = 1;
            }
            break;
        }
        default:
            break;
        }
        return 0;
    }
    if (ev->type != EV_SYN) return 0;
    int rc = 0;
    if (ev->code == SYN_MT_REPORT) {
        if (!d->down && d->got_x && d->got_y) d->down = 1;
        d->mt_report_seen = 1;
        return 0;
    }
    if (ev->code != SYN_REPORT) return 0;
    if (!d->down && d->tracking_id_seen) d->down = 1;
    bool release = (d->mt_report_seen && !d->got_x && !d->got_y) ||
                   (!d->mt_report_seen && d->tracking_id_seen && d->current_slot == 0 && d->last_tracking_id == -1);
    if (release) {
        int code = -1;
        for (int k = 0; k < d->key_count; k++) {
            const virtual_key& v = d->keys[k];
            // x and y keep the last position taken. The limits are strict: a key centred on 100
            // and 80 wide accepts x from 61 to 139. Where keys overlap, the later one in the table
            // wins.
            if (abs(d->x - v.centre_x) < v.width / 2 && abs(d->y - v.centre_y) < v.height / 2) code = v.code;
        }
        if (code >= 0) {
            ev->type = EV_KEY;
            ev->code = uint16_t(code);
            ev->value = 2;
            rc = 1;
        } else {
            rc = 2;
        }
        d->down = 0;
    }
    // These flags describe a single report and are cleared at its end; contacts, slot, last id and
    // position live on into the next.
    d->got_x = d->got_y = d->mt_report_seen = d->tracking_id_seen = 0;
    return rc;
}

namespace {
// Entries are found by descriptor and handed out on a device's first record. Without a lock,
// touch_handle_event has to stay on one thread.
touch_device g_touch[MAX_TOUCH_DEVICES];
bool g_touch_ready = false;

// Each failure leaves key_count at 0: the panel is still tracked and its releases still flush the
// queue, but no tap yields a key.
void load_virtual_keys(touch_device* d) {
    char name[257];
    memset(name, 0, sizeof name);
    if (hw::dev_ioctl(d->fd, EVIOCGNAME(256), name, 256) < 0) {
        ui_log("[Touch] Could not find virtual keys device name\n\n");
        return;
    }
    char path[400];
    snprintf(path, sizeof path, "/sys/board_properties/virtualkeys.%s", name);
    ui_log("[Touch] Loading virtual keys file: %s\n\n", path);
    /* The name comes from the driver and becomes part of a path: a name with a
     * '/' cannot be a file name here and is refused rather than followed. */
    FILE* f = strchr(name, '/') ? nullptr : hw::fopen(path, "r");
    if (!f) {
        ui_log("[Touch] Could not open virtual keys file\n\n");
        return;
    }
    touch_parse_virtual_keys(d, f);
    fclose(f);
}
}  // namespace

void touch_handle_event(int fd, struct input_event* ev) {
    if (!g_touch_ready) {
        // Static storage starts as 0, which is a valid descriptor, so the entries are marked free
        // before the first search.
        for (auto& t : g_touch) t.fd = -1;
        g_touch_ready = true;
    }
    touch_device* d = nullptr;
    for (auto& t : g_touch)
        if (t.fd == fd) d = &t;
    if (!d) {
        for (auto& t : g_touch)
            if (!d && t.fd < 0) d = &t;
        if (!d) {
            ui_log("[Touch] Maximum # of input devices reached\n\n");
            return;
        }
        struct input_absinfo ax{}, ay{};
        bool have = hw::dev_ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &ax, sizeof ax) >= 0 &&
                    hw::dev_ioctl(fd, EVIOCGABS(ABS_MT_POSITION_Y), &ay, sizeof ay) >= 0;
        if (have) {
            touch_device_setup(d, fd, ax.minimum, ax.maximum, ay.minimum, ay.maximum);
            d->x = ax.value;
            d->y = ay.value;
        } else {
            // Empty ranges leave the entry disabled but taken, so a device without these axes is
            // asked for them only once.
            touch_device_setup(d, fd, 0, 0, 0, 0);
        }
        if (d->enabled) load_virtual_keys(d);
    }
    // The flush comes before input_handle_record queues the rewritten record, so the tap's own key
    // survives it.
    if (touch_process(d, ev, fb_width(), fb_height()) != 0) ui_clear_key_queue();
}

/* ---- Trackball and the input path ------------------------------------------------------- */

int trackball_filter(int* acc, struct input_event* ev) {
    if (ev->type == EV_REL && ev->code == REL_Y) {
        *acc += ev->value;
        // Motions of 2 and 2 sum to 4 and give one KEY_CODE_DOWN, while a sum of exactly 3 gives
        // nothing yet. The excess is discarded, so one large motion is one key press.
        if (*acc > 3 || *acc < -3) {
            ev->type = EV_KEY;
            ev->code = *acc > 3 ? KEY_CODE_DOWN : KEY_CODE_UP;
            ev->value = 1;
            *acc = 0;
            return 1;
        }
        return 0;
    }
    // EV_SYN closes each report of motion; if it cleared the sum, slow turns would never add up.
    if (ev->type != EV_SYN && ev->type != EV_REL) *acc = 0;
    return 0;
}

// Touch goes first because it may turn an EV_SYN record into a key record, which the trackball
// filter then leaves as it is. A negative fd skips touch tracking.
void input_handle_record(int fd, struct input_event* ev, int* trackball_acc) {
    if (fd >= 0) touch_handle_event(fd, ev);
    int from_trackball = trackball_filter(trackball_acc, ev);
    if (ev->type == EV_KEY && !from_trackball && ui_current_variant()->log_input_keys)
        ui_log("%s: %d\n\n", "input_thread", ev->value);
    // Presses (1) and repeats (2) are queued, releases (0) are not.
    if (ev->type == EV_KEY && ev->code < 768 && ev->value > 0) key_queue_push(ev->code);
}

void* input_thread(void*) {
    // One sum serves all devices, so a key record from any of them restarts the trackball count.
    int acc = 0;
    for (;;) {
        struct input_event ev;
        int fd = input_read_event(&ev, 0);
        if (fd >= 0) input_handle_record(fd, &ev, &acc);
    }
    return nullptr;
}

int input_start_thread() {
    static pthread_mutex_t once = PTHREAD_MUTEX_INITIALIZER;
    static bool started = false;
    pthread_mutex_lock(&once);
    int rc = 0;
    if (!started) {
        pthread_t t;
        rc = pthread_create(&t, nullptr, input_thread, nullptr) == 0 ? 0 : -1;
        if (rc == 0) {
            pthread_detach(t);
            // Set only on success, so a later call tries again after a failed pthread_create.
            started = true;
        }
    }
    pthread_mutex_unlock(&once);
    return rc;
}
