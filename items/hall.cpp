/* hall.cpp -- the hall switch item "- HALL".
 *
 * The operator brings a magnet to the hall sensor and takes it away again;
 * the worker polls the switch state file every 300 ms and passes the item
 * once it has read both "open" and "close" (in either order).
 */
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/item_worker.h"
#include "items/items.h"
#include "screen/ui.h"

namespace {

constexpr const char* kHallFile = "/sys/class/hall/hall_dev/hall";

std::atomic<int> hall_running{0};

void show_state(const char* state) {
    ui_clear_rows(4, 1);
    ui_set_color(COLOR_WHITE);
    ui_show_text(4, 0, "hall状态:");
    fb_flip();
    ui_set_color(COLOR_GREEN);
    ui_show_text(4, 10, state);
    fb_flip();
}

void* hall_check_thread(void*) {
    CORE_LOG("[%s]:thread start\n\n", "hall_check_thread");
    int fd = hw::open(kHallFile, O_RDONLY);
    if (fd < 0) CORE_LOG("open hall file fail\n\n");
    ui_set_color(fd >= 0 ? COLOR_GREEN : COLOR_RED);
    ui_show_text(2, 0, fd >= 0 ? "open hall sucess" : "open hall fail");
    ui_set_color(COLOR_WHITE);
    ui_show_text(3, 0, "请用磁铁接进hall器件");
    ui_show_text(4, 0, "hall状态:");
    fb_flip();

    bool open_seen = false, close_seen = false;
    while (hall_running.load()) {
        /* Up to 10 bytes of state and always a terminator after them. */
        char buf[11];
        memset(buf, 0, sizeof buf);
        ssize_t n = -1;
        if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0) n = hw::read(fd, buf, sizeof buf - 1);
        if (n <= 0) {
            CORE_LOG("HALL read state fail\n\n");
            buf[0] = 0;
        }
        CORE_LOG("HALL state %s\n\n", buf);
        if (strncmp(buf, "open", 4) == 0) {
            show_state("open");
            open_seen = true;
        } else if (strncmp(buf, "close", 5) == 0) {
            show_state("close");
            close_seen = true;
        }
        hw::sleep_ms(300);
        if (open_seen && close_seen) break;
    }
    if (fd >= 0) hw::close(fd);
    if (open_seen && close_seen) item_signal_pass(hall_running, 300);
    return nullptr;
}

}  // namespace

int test_hall_start(void) {
    CORE_LOG("[%s]: start\n\n", "test_hall_start");
    ui_clear_screen();
    ui_show_title("- HALL");
    hall_running = 1;
    pthread_t worker;
    bool started = item_start_worker(&worker, hall_check_thread, "test_hall_start");
    hw::sleep_ms(1000);
    int ret = ui_wait_softkey(nullptr, "失败", "返回");
    hall_running = 0;
    if (started) pthread_join(worker, nullptr);
    return ret;
}
