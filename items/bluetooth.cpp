/* bluetooth.cpp -- the Bluetooth stack (hardware module "bluetooth"), the
 * scan in a forked child and hwcheck's Bluetooth item.
 *
 * The stack is only ever loaded in the scan's child process: the child
 * enables the adapter, discovers (the first device found ends the
 * discovery), disables it and writes a 1024-byte report into a pipe; the
 * parent reaps it and parses the report into bt_device_list. The stack's
 * callbacks run on its own threads and post the semaphores the workers
 * wait on; a worker the stack never answers is ended by SIGUSR1. */
#include "items/bluetooth.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/items.h"
#include "platform/hw.h"
#include "platform/hwmodule.h"
#include "platform/process.h"
#include "screen/ui.h"

bt_device_list_t bt_device_list;
int bt_first_scan = 1;

namespace {

constexpr size_t kReplySize = 1024;
constexpr int kExitStatus = 66;
/* The scan child's arguments: kScanChildArg, "first" or "scan", the log tag
 * and priority; its reply goes to descriptor kReplyFd. */
constexpr const char* kScanChildArg = "--bt-scan-child";
constexpr int kReplyFd = 3;
/* The program's name (argv[0]) for the children it starts. */
const char* g_program = "hwcheck";
constexpr const char* kMacFile = "/data/misc/bluedroid/btmac.txt";

/* ---- report and list ---- */

pthread_mutex_t list_lock = PTHREAD_MUTEX_INITIALIZER;
/* Bumped (under list_lock) whenever the list is emptied: a scan that began
 * before then belongs to a run that is over, and what it finds is dropped. */
unsigned list_generation = 0;

void clear_list() {
    pthread_mutex_lock(&list_lock);
    memset(&bt_device_list, 0, sizeof bt_device_list);
    list_generation++;
    pthread_mutex_unlock(&list_lock);
}

unsigned current_generation() {
    pthread_mutex_lock(&list_lock);
    unsigned g = list_generation;
    pthread_mutex_unlock(&list_lock);
    return g;
}

/* True when list already holds the address text addr. A report without an
 * address ("unkown") is never taken for another one. */
bool listed(const bt_device_list_t* list, const char* addr) {
    if (strcmp(addr, "unkown") == 0) return false;
    for (int i = 0; i < list->count; i++)
        if (strcasecmp(list->dev[i].addr, addr) == 0) return true;
    return false;
}

/* The text after key, where key starts a line of [begin, end), up to the
 * line end; "unkown" when no line starts with it. Only line starts count,
 * so a device name holding "addr: " cannot stand in for the address. */
void field_after(const char* begin, const char* end, const char* key, char* out, size_t size) {
    std::string block(begin, end);
    size_t klen = strlen(key);
    for (size_t line = 0; line < block.size();) {
        size_t eol = block.find('\n', line);
        if (eol == std::string::npos) eol = block.size();
        if (block.compare(line, klen, key) == 0) {
            snprintf(out, size, "%s", block.substr(line + klen, eol - line - klen).c_str());
            return;
        }
        line = eol + 1;
    }
    snprintf(out, size, "unkown");
}

}  // namespace

void bt_format_addr(const uint8_t raw[6], char out[18]) {
    snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", raw[0], raw[1], raw[2], raw[3], raw[4],
             raw[5]);
}

int bt_property_fields(int num, const bt_property_t* props, char* name, size_t name_size,
                       uint8_t raw[6]) {
    int have = 0;
    if (name && name_size) name[0] = '\0';
    for (int i = 0; props && i < num; i++) {
        const bt_property_t& p = props[i];
        if (p.type == BT_PROPERTY_BDNAME && p.val && p.len > 0 && name && name_size) {
            size_t n = static_cast<size_t>(p.len) < name_size - 1 ? static_cast<size_t>(p.len) : name_size - 1;
            memcpy(name, p.val, n);
            name[n] = '\0';
            name[strcspn(name, "\r\n")] = '\0';   /* one line per field in a report */
            have |= BT_HAVE_NAME;
        } else if (p.type == BT_PROPERTY_BDADDR && p.val &&
                   p.len >= static_cast<int32_t>(sizeof(bt_bdaddr_t))) {
            if (raw) memcpy(raw, static_cast<const bt_bdaddr_t*>(p.val)->address, 6);
            have |= BT_HAVE_ADDR;
        }
    }
    return have;
}

int bt_parse_scan_report(const char* text, bt_device_list_t* list) {
    static const char kBlock[] = "device:\n";
    int added = 0;
    const char* p = text ? strstr(text, kBlock) : nullptr;
    while (p) {
        const char* body = p + strlen(kBlock);
        const char* next = strstr(body, kBlock);
        const char* end = next ? next : body + strlen(body);
        if (list->count < BT_MAX_DEVICES) {
            bt_device& d = list->dev[list->count];
            memset(&d, 0, sizeof d);
            field_after(body, end, "name: ", d.name, sizeof d.name);
            field_after(body, end, "addr: ", d.addr, sizeof d.addr);
            if (listed(list, d.addr)) {
                memset(&d, 0, sizeof d);   /* found again: listed once */
            } else {
                list->count++;
                added++;
            }
        }
        p = next;
    }
    return added;
}

int bt_device_list_add(bt_device_list_t* list, const uint8_t raw[6], const char* name) {
    for (int i = 0; i < list->count; i++)
        if (memcmp(list->dev[i].raw, raw, 6) == 0) return 0;
    if (list->count >= BT_MAX_DEVICES) return 0;
    bt_device& d = list->dev[list->count++];
    memset(&d, 0, sizeof d);
    memcpy(d.raw, raw, 6);
    bt_format_addr(raw, d.addr);
    snprintf(d.name, sizeof d.name, "%s", name ? name : "");
    return 1;
}

/* ---- the stack layer ---- */

namespace {

const bt_interface_t* bt_interface = nullptr;
const bt_stack_events* stack_events = nullptr;

void adapter_state_changed(int32_t state) {
    if (stack_events && stack_events->adapter_state) stack_events->adapter_state(state == BT_STATE_ON);
}
void discovery_state_changed(int32_t state) {
    if (stack_events && stack_events->discovery_state) stack_events->discovery_state(state);
}
void device_found(int32_t num, bt_property_t* props) {
    if (stack_events && stack_events->device_found) stack_events->device_found(num, props);
}

bt_callbacks_t bt_callbacks = {
    sizeof(bt_callbacks_t), adapter_state_changed, nullptr, nullptr, device_found,
    discovery_state_changed, {},
};

}  // namespace

const char* bt_status_name(int status) {
    switch (status) {
    case BT_STATUS_SUCCESS: return "BT_STATUS_SUCCESS";
    case BT_STATUS_FAIL: return "BT_STATUS_FAIL";
    case BT_STATUS_NOT_READY: return "BT_STATUS_NOT_READY";
    case BT_STATUS_NOMEM: return "BT_STATUS_NOMEM";
    case BT_STATUS_BUSY: return "BT_STATUS_BUSY";
    case BT_STATUS_DONE: return "BT_STATUS_DONE";
    case BT_STATUS_UNSUPPORTED: return "BT_STATUS_UNSUPPORTED";
    default: return "unknown status code";
    }
}

int bt_log_status(int status) {
    CORE_LOG("HAL REQUEST  status : %d (%s)\n", status, bt_status_name(status));
    if (status != BT_STATUS_SUCCESS && status != BT_STATUS_DONE)
        CORE_LOG("HAL REQUEST FAILED status : %d (%s)\n", status, bt_status_name(status));
    return status;
}

int bt_hal_load(void) {
    CORE_LOG("Loading HAL lib + extensions\n");
    const void* hmi = nullptr;
    int err = hw::get_module(BT_HARDWARE_MODULE_ID, &hmi);
    if (err == 0) {
        const auto* module = static_cast<const hw_module_t*>(hmi);
        hw_device_t* device = nullptr;
        err = module->methods && module->methods->open
                  ? module->methods->open(module, BT_STACK_MODULE_ID, &device)
                  : -EINVAL;
        if (err == 0 && device) {
            auto* bt_dev = reinterpret_cast<bluetooth_device_t*>(device);
            bt_interface = bt_dev->get_bluetooth_interface ? bt_dev->get_bluetooth_interface()
                                                           : nullptr;
            if (!bt_interface) err = -ENOENT;
        } else if (err == 0) {
            err = -ENODEV;
        }
    }
    CORE_LOG("HAL library loaded (%s)\n", strerror(err < 0 ? -err : err));
    return err;
}

const bt_interface_t* bt_hal(void) { return bt_interface; }

int bt_hal_init(const bt_stack_events* events) {
    if (!bt_interface) return BT_STATUS_NOT_READY;
    stack_events = events;
    return bt_interface->init(&bt_callbacks);
}

void bt_hal_unload(void) {
    CORE_LOG("Unloading HAL lib\n");
    bt_interface = nullptr;
    CORE_LOG("HAL library unloaded (%s)\n", strerror(0));
}

/* ---- hwcheck's scan (runs in the child) ---- */

namespace {

volatile int bt_enabled = 0;
volatile int bt_discovering = 0;
sem_t adapter_sem, discovery_sem;
pthread_once_t sem_once = PTHREAD_ONCE_INIT;
char scan_report[kReplySize];

void init_sems() {
    sem_init(&adapter_sem, 0, 0);
    sem_init(&discovery_sem, 0, 0);
}

void reset_sem(sem_t* s) {
    while (sem_trywait(s) == 0) {
    }
}

void sem_wait_retry(sem_t* s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

void append_report(const char* fmt, const char* value) {
    size_t used = strlen(scan_report);
    if (used < sizeof scan_report) snprintf(scan_report + used, sizeof scan_report - used, fmt, value);
}

void on_adapter_state(int on) {
    CORE_LOG("ADAPTER STATE UPDATED : %s\n", on ? "ON" : "OFF");
    bt_enabled = on;
    sem_post(&adapter_sem);
}

void on_discovery_state(int state) {
    if (state == BT_DISCOVERY_STOPPED) {
        CORE_LOG("BT Discovery State Changed: BT_DISCOVERY_STOPPED\n");
        bt_discovering = 0;
        sem_post(&discovery_sem);
    } else if (state == BT_DISCOVERY_STARTED) {
        CORE_LOG("BT Discovery State Changed: BT_DISCOVERY_STARTED\n");
        bt_discovering = 1;
    } else {
        CORE_LOG("BT Discovery State Changed: BT_DISCOVERY_ERROR\n");
    }
}

void on_device_found(int num, bt_property_t* props) {
    CORE_LOG("%s: num_properties = %d\n", "device_found_cb", num);
    snprintf(scan_report, sizeof scan_report, "device:\n");
    char name[249];
    uint8_t raw[6];
    int have = bt_property_fields(num, props, name, sizeof name, raw);
    if (have & BT_HAVE_NAME) {
        CORE_LOG("Device name is : %s\n\n", name);
        append_report("name: %s\n", name);
        append_report("%s", "\n");
    }
    if (have & BT_HAVE_ADDR) {
        char addr[18];
        bt_format_addr(raw, addr);
        CORE_LOG("Device addr is : %s, %s\n\n", addr, addr);
        append_report("addr: %s\n", addr);
        append_report("%s", "\n");
    }
    if (bt_enabled && bt_discovering && bt_interface) {
        CORE_LOG("Cancel Discovery\n");
        bt_interface->cancel_discovery();
    }
}

const bt_stack_events hwcheck_events = {on_adapter_state, on_discovery_state, on_device_found};

/* A worker the caller waits for with a time limit. */
struct bt_worker {
    pthread_t thread;
    std::atomic<int> done{0};
    void (*body)(void);
};

void* worker_main(void* p) {
    auto* w = static_cast<bt_worker*>(p);
    w->body();
    w->done = 1;
    return nullptr;
}

/* Ends the calling thread: how a worker stuck in the stack is stopped. */
void on_kill_signal(int) { pthread_exit(nullptr); }

void install_kill_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_kill_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

/* 0 once the worker ended, -1 when ms ran out (checked every 200 ms). */
int wait_thread_exit(bt_worker* w, int ms) {
    for (int i = 0; i <= ms / 200; i++) {
        if (w->done) {
            CORE_LOG("%s: 0x%x kill result is %d\n", "wait_thread_exit",
                     (unsigned)(uintptr_t)w->thread, 0);
            return 0;
        }
        if (i < ms / 200) hw::sleep_ms(200);
    }
    return -1;
}

/* Runs body on a worker for at most ms; a worker still running then is
 * ended by signal. */
void run_worker(void (*body)(void), int ms, const char* who) {
    bt_worker w;
    w.body = body;
    install_kill_handler();
    if (pthread_create(&w.thread, nullptr, worker_main, &w) != 0) {
        CORE_LOG("%s: pthread_create failed\n", who);
        return;
    }
    if (wait_thread_exit(&w, ms) != 0) {
        CORE_LOG("%s: timeout, kill thread\n", who);
        pthread_kill(w.thread, SIGUSR1);
    }
    pthread_join(w.thread, nullptr);
}

/* The stack's files: old pairing state removed, folders made, configuration
 * copied in. The tools run in one shell (one process started from the
 * program instead of a dozen: the 3-second limit of the start includes
 * them); every path is one of ours, resolved and quoted. */
void prepare_stack_files() {
    hw::mkdir("/data/misc/", 0777);
    hw::mkdir("/data/misc/bluedroid", 0777);
    hw::mkdir("/etc/", 0755);
    hw::mkdir("/etc/bluetooth/", 0777);
    std::string cmd =
        "rm -f " + hw::shell_path("/data/misc/bluedroid/bt_config.xml") +
        "; rm -f " + hw::shell_path("/data/misc/bluedroid/bt_config.new") +
        "; rm -f " + hw::shell_path("/data/misc/bluedroid/bt_config.old") +
        "; chown system.misc " + hw::shell_path("/data/misc/") +
        "; chmod 1777 " + hw::shell_path("/data/misc") +
        "; chown bluetooth.bluetooth " + hw::shell_path("/data/misc/bluedroid") +
        "; chmod 0777 " + hw::shell_path("/data/misc/bluedroid") +
        "; cp " + hw::shell_path("/system/etc/bluetooth/bt_stack.conf") + " " +
        hw::shell_path("/data/misc/bluedroid/") +
        "; chown bluetooth.bluetooth " + hw::shell_path("/etc/bluetooth/") +
        "; chmod 1777 " + hw::shell_path("/etc/bluetooth/") +
        "; cp " + hw::shell_path("/system/etc/bluetooth/bt_vendor.conf") + " " + hw::shell_path("/etc/bluetooth/") +
        "; cp " + hw::shell_path("/system/etc/bluetooth/bt_did.conf") + " " + hw::shell_path("/etc/bluetooth/");
    hw::system(cmd.c_str());
}

void open_worker() {
    CORE_LOG("init bt test env!\n");
    prepare_stack_files();

    bt_enabled = 0;
    if (bt_hal_load() < 0) {
        CORE_LOG("HAL failed to initialize\n\n");
        return;
    }
    CORE_LOG("INIT BT \n");
    int status = bt_log_status(bt_hal_init(&hwcheck_events));
    if (status == BT_STATUS_SUCCESS) {
        reset_sem(&adapter_sem);
        CORE_LOG("ENABLE BT\n");
        if (bt_enabled) {
            CORE_LOG("Bluetooth is already enabled\n");
            status = -1;
        } else {
            status = bt_log_status(bt_interface->enable());
        }
        if (status == BT_STATUS_SUCCESS) {
            sem_wait_retry(&adapter_sem);
            return;
        }
    }
    CORE_LOG("Failed to initialize\n\n");
}

void close_worker() {
    if (!bt_interface) return;
    reset_sem(&adapter_sem);
    CORE_LOG("DISABLE BT\n");
    if (bt_log_status(bt_interface->disable()) == BT_STATUS_SUCCESS) sem_wait_retry(&adapter_sem);
    bt_discovering = 0;
    CORE_LOG("CLEANUP\n");
    bt_interface->cleanup();
    bt_hal_unload();
}

void discovery_worker() {
    reset_sem(&discovery_sem);
    CORE_LOG("Start Discovery\n");
    scan_report[0] = '\0';
    if (bt_log_status(bt_interface->start_discovery()) == BT_STATUS_SUCCESS)
        sem_wait_retry(&discovery_sem);
}

std::atomic<int> scan_busy{0};

/* Longest a scan child may take: its workers are bounded (3 s open, then
 * the 5 s warm-up sleep or the 20 s discovery, 3 s close), so one still
 * running 4 s past that is stuck (a lock inherited across fork, a stack
 * that ignores the signal) and is killed rather than holding the item for
 * ever. */
int child_limit_ms(int first_scan) { return 3000 + (first_scan ? 5000 : 20000) + 3000 + 4000; }

/* Reads the child's reply (up to kReplySize bytes, until end of file);
 * kills the child when it outlives limit_ms. Returns the bytes read. */
size_t read_reply(int fd, char* buf, pid_t child, int limit_ms) {
    size_t got = 0;
    int64_t deadline = hw::monotonic_ms() + limit_ms;
    while (got < kReplySize) {
        int64_t left = deadline - hw::monotonic_ms();
        struct pollfd p = {fd, POLLIN, 0};
        int r = left > 0 ? hw::poll(&p, 1, static_cast<int>(left)) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            CORE_LOG("%s: child %d does not answer, kill it\n", "bt_scan_process", child);
            kill(child, SIGKILL);
            break;
        }
        ssize_t n = hw::read(fd, buf + got, kReplySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace

int open_bluetooth(void) {
    pthread_once(&sem_once, init_sems);
    run_worker(open_worker, 3000, "open_bluetooth");
    return bt_enabled ? 0 : -1;
}

int close_bluetooth(void) {
    pthread_once(&sem_once, init_sems);
    run_worker(close_worker, 3000, "close_bluetooth");
    return bt_enabled ? -1 : 0;
}

const char* get_device_name(int seconds) {
    pthread_once(&sem_once, init_sems);
    scan_report[0] = '\0';
    if (bt_enabled && bt_interface) run_worker(discovery_worker, seconds * 1000, "get_device_name");
    return scan_report;
}

namespace {

/* The scan child's work: open the stack, then wait out the warm-up (the
 * first scan) or discover, close it and write the report on kReplyFd. */
[[noreturn]] void scan_child() {
    CORE_LOG("The child process id is %d\n\n", getpid());
    char reply[kReplySize];
    memset(reply, 0, sizeof reply);
    open_bluetooth();
    if (bt_first_scan)
        hw::sleep(5);
    else
        snprintf(reply, sizeof reply, "%s\n", get_device_name(20));
    close_bluetooth();
    size_t off = 0;
    while (off < sizeof reply) {
        ssize_t n = ::write(kReplyFd, reply + off, sizeof reply - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    /* _exit: nothing of the program's own shutdown is the child's. */
    _exit(kExitStatus);
}

}  // namespace

void bt_scan_child_main(int argc, char** argv) {
    if (argc >= 1 && argv[0]) g_program = argv[0];
    if (argc != 5 || strcmp(argv[1], kScanChildArg) != 0) return;
    core_set_log(argv[3], atoi(argv[4]));
    bt_first_scan = strcmp(argv[2], "first") == 0;
    scan_child();
}

void* bt_scan_process(void*) {
    int expected = 0;
    while (!scan_busy.compare_exchange_weak(expected, 1)) {
        expected = 0;
        hw::sleep_ms(100);
    }
    const unsigned generation = current_generation();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        CORE_LOG("%s: pipe failed: %s\n\n", "bt_scan_process", strerror(errno));
        scan_busy = 0;
        return nullptr;
    }
    /* Everything the child needs is made before the fork: between fork and
     * exec a child of a threaded process may only make system calls. */
    char prio[16];
    snprintf(prio, sizeof prio, "%d", core_log_priority());
    const char* argv[] = {g_program, kScanChildArg, bt_first_scan ? "first" : "scan", core_log_tag(),
                          prio, nullptr};
    pid_t pid = hw::fork_bound_child();
    if (pid < 0) {
        CORE_LOG("%s: fork failed: %s\n\n", "bt_scan_process", strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        scan_busy = 0;
        return nullptr;
    }
    if (pid == 0) {
        /* The reply end on kReplyFd, left open across exec. */
        if (fds[1] == kReplyFd)
            fcntl(kReplyFd, F_SETFD, 0);
        else
            dup2(fds[1], kReplyFd);
        execv("/proc/self/exe", const_cast<char* const*>(argv));
        _exit(127);
    }
    /* The parent's copy of the write end is closed at once, so a child
     * that dies before writing gives end of file instead of a hang. */
    ::close(fds[1]);
    CORE_LOG("The main process id is %d\n\n", getpid());
    char buf[kReplySize + 1];
    size_t got = read_reply(fds[0], buf, pid, child_limit_ms(bt_first_scan));
    int status = 0;
    hw::wait_child(pid, &status);
    bt_first_scan = 0;
    buf[got] = '\0';
    CORE_LOG("Read : %s\n", buf);
    pthread_mutex_lock(&list_lock);
    if (generation == list_generation)
        bt_parse_scan_report(buf, &bt_device_list);
    else
        CORE_LOG("%s: the run that started this scan is over, its devices are dropped\n\n", "bt_scan_process");
    pthread_mutex_unlock(&list_lock);
    ::close(fds[0]);
    scan_busy = 0;
    return nullptr;
}

void bt_scan_start_background(void) {
    clear_list();   /* a new run: nothing found before it counts */
    pthread_t t;
    if (pthread_create(&t, nullptr, bt_scan_process, nullptr) == 0) pthread_detach(t);
}

/* ---- local address and the item ---- */

void bt_local_address(char out[18]) {
    FILE* f = hw::fopen(kMacFile, "r");
    if (f) {
        size_t n = fread(out, 1, 17, f);
        out[n] = '\0';
        fclose(f);
        CORE_LOG("Local MAC address:%s\n", out);
        return;
    }
    CORE_LOG("the mac file %s: %s is not exists\n", "read_local_bt_mac", kMacFile);
    struct timeval tv;
    hw::gettimeofday(&tv);
    srand(static_cast<unsigned>(tv.tv_sec ^ tv.tv_usec));
    unsigned c = static_cast<unsigned>(rand()), d = static_cast<unsigned>(rand());
    snprintf(out, 18, "00:%02x:%02x:%02x:%02x:%02x", (c >> 8) & 0xff, (c >> 16) & 0xff, d & 0xff,
             (d >> 8) & 0xff, (d >> 16) & 0xff);
    CORE_LOG("Randomly generated MAC address:%s\n", out);
}

void read_local_bt_mac(void) {
    char addr[18];
    bt_local_address(addr);
    CORE_LOG(" bt_mac_address addr = %s\n", addr);
    ui_clear_rows(2, 1);
    ui_set_color(COLOR_WHITE);
    ui_show_text(2, 0, "本机蓝牙地址:");
    ui_show_text(3, 0, addr);
    ui_show_text(4, 0, "扫描中...");
    fb_flip();
}

namespace {

volatile int scan_display_running = 0;

void* scan_display(void*) {
    int seconds = 0;
    while (scan_display_running) {
        char text[64];
        snprintf(text, sizeof text, "%s %ds", "扫描中...", seconds);
        ui_clear_rows(4, 1);
        ui_set_color(COLOR_WHITE);
        ui_show_text(4, 0, text);
        fb_flip();
        hw::sleep(1);
        seconds++;
    }
    return nullptr;
}

int list_count() {
    pthread_mutex_lock(&list_lock);
    int n = bt_device_list.count;
    pthread_mutex_unlock(&list_lock);
    return n;
}

}  // namespace

int test_bt_start(void) {
    CORE_LOG("==================%s enter:====================\n", "test_bt_start");
    ui_clear_screen();
    ui_show_title("- 蓝牙");
    read_local_bt_mac();
    int row = 5;
    /* Run on its own, the item scans for itself: devices in the list came
     * from an automatic run's scan, and that run is over. Within an
     * automatic run the scan it started is the item's. */
    if (auto_test_idle) clear_list();

    if (list_count() == 0) {
        scan_display_running = 1;
        pthread_t display;
        bool displaying = pthread_create(&display, nullptr, scan_display, nullptr) == 0;
        /* A scan already running (start-up, auto_test) may find a device:
         * wait for it before scanning again, so its device is used and not
         * listed twice. */
        while (scan_busy) hw::sleep_ms(100);
        if (list_count() == 0) {
            bt_scan_process(nullptr);
            if (list_count() == 0) {
                hw::sleep(2);
                bt_scan_process(nullptr);
                if (list_count() == 0) hw::sleep(2);
            }
        }
        scan_display_running = 0;
        if (displaying) pthread_join(display, nullptr);
    }

    pthread_mutex_lock(&list_lock);
    bt_device_list_t found = bt_device_list;
    pthread_mutex_unlock(&list_lock);

    ui_clear_rows(4, 1);
    char text[300];
    snprintf(text, sizeof text, "%d %s", found.count, found.count < 2 ? "device" : "devices");
    ui_set_color(COLOR_WHITE);
    row = ui_show_text(row, 0, text);
    for (int i = 0; i < found.count; i++) {
        snprintf(text, sizeof text, "%s :", found.dev[i].addr);
        ui_set_color(COLOR_GREEN);
        row = ui_show_text(row, 0, text);
        ui_set_color(COLOR_WHITE);
        row = ui_show_text(row, 0, found.dev[i].name[0] ? found.dev[i].name : "unknow");
        fb_flip();
    }
    rr_measure("bluetooth-devices", found.count, nullptr, {{RR_GREATER_THAN_OR_EQUAL, 1}});
    for (int i = 0; i < found.count; i++)
        rr_measure_text_of("bluetooth-device", {{"address", found.dev[i].addr}, {"name", found.dev[i].name}},
                           found.dev[i].addr);
    if (found.count >= 1) {
        ui_set_color(COLOR_GREEN);
        ui_show_text(row, 0, "测试成功!");
    } else {
        ui_set_color(COLOR_RED);
        ui_show_text(row, 0, "测试失败!");
    }
    fb_flip();

    clear_list();
    hw::sleep(1);
    return found.count >= 1 ? RESULT_PASS : RESULT_FAIL;
}
