/* sdcard.cpp -- the memory card item ("- 存储卡") and the card steps it shares
 * with benchtest. The item passes by itself when a card is found, its
 * capacity is read and a 512-byte pattern is written and read back; on any
 * failure it shows the failing step in red and waits for the operator. */
#include "items/sdcard.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/corelog.h"
#include "core/runrecord.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

void sdcard_mount(const char* dev) {
    /* An argument vector: the resolved paths never pass through a shell. */
    std::string d = hw::path(dev), m = hw::path(SDCARD_MOUNT_POINT);
    const char* argv[] = {"mount", "-t", "vfat", d.c_str(), m.c_str(), nullptr};
    hw::spawn(argv);
}

void sdcard_umount(void) {
    std::string m = hw::path(SDCARD_MOUNT_POINT);
    const char* argv[] = {"umount", m.c_str(), nullptr};
    hw::spawn(argv);
}

int sdcard_detect(const char* dev) {
    int fd = hw::open(dev, O_RDWR);
    if (fd < 0) return 0;
    hw::close(fd);
    return 1;
}

int sdcard_is_mounted(void) {
    /* lstat: a link named /sdcard to storage elsewhere is no mount of the
     * card, though its target's device differs; a mount point directory
     * shows the mounted file system's device either way. */
    struct stat dir, parent;
    if (hw::lstat(SDCARD_MOUNT_POINT, &dir) == 0 && S_ISDIR(dir.st_mode) && hw::stat("/", &parent) == 0 &&
        dir.st_dev != parent.st_dev)
        return 1;
    FILE* f = hw::fopen("/proc/mounts", "re");
    if (!f) return 0;
    /* "DEVICE MOUNTPOINT TYPE OPTIONS ..." */
    char line[1024], point[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "%*s %511s", point) == 1 && strcmp(point, SDCARD_MOUNT_POINT) == 0;
    fclose(f);
    return found;
}

int sdcard_capacity(uint64_t* bytes) {
    struct statfs st;
    if (hw::statfs(SDCARD_MOUNT_POINT, &st) != 0) return -1;
    *bytes = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    return 0;
}

int sdcard_rw(const char* file, const void* data, size_t len, void* back) {
    int fd = hw::open(file, O_RDWR | O_CREAT, 0666);
    if (fd < 0) return SDCARD_RW_CREATE;
    int rc = SDCARD_RW_OK;
    std::vector<uint8_t> local;
    if (!back) {
        local.resize(len);
        back = local.data();
    }
    memset(back, 0, len);
    ssize_t n = ::write(fd, data, len);
    if (n < 0 || static_cast<size_t>(n) < len) {
        rc = SDCARD_RW_WRITE;
    } else {
        ::lseek(fd, 0, SEEK_SET);
        size_t got = 0;
        while (got < len) {
            ssize_t r = ::read(fd, static_cast<uint8_t*>(back) + got, len - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (got < len || memcmp(back, data, len) != 0) rc = SDCARD_RW_READ;
    }
    hw::close(fd);
    return rc;
}

namespace {

/* The 512-byte pattern (byte i = i mod 256) through the card; logs the
 * failing step under the check's name. 0 when it passed. */
int sdcard_rw_pattern() {
    uint8_t pattern[512];
    for (int i = 0; i < 512; i++) pattern[i] = static_cast<uint8_t>(i % 256);
    int rc = sdcard_rw(SDCARD_TEST_FILE, pattern, sizeof pattern, nullptr);
    if (rc == SDCARD_RW_CREATE) CORE_LOG("[%s]: create %s fail\n", "sdcard_rw", SDCARD_TEST_FILE);
    if (rc == SDCARD_RW_WRITE) CORE_LOG("[%s]: write data error\n", "sdcard_rw");
    if (rc == SDCARD_RW_READ) CORE_LOG("[%s]: read data error\n", "sdcard_rw");
    return rc;
}

}  // namespace

int test_sdcard_start(void) {
    ui_clear_screen();
    ui_show_title("- 存储卡");
    ui_set_color(COLOR_WHITE);
    int row = ui_show_text(2, 0, "存储卡测试开始：");
    fb_flip();

    sdcard_mount(SDCARD_PART1);
    int card = sdcard_detect(SDCARD_PART1);
    if (!card) {
        sdcard_mount(SDCARD_PART4);
        card = sdcard_detect(SDCARD_PART4);
    }

    bool passed = false;
    rr_measure_flag("sdcard-present", card != 0, true);
    if (!card) {
        ui_set_color(COLOR_RED);
        row = ui_show_text(row, 0, "未检测到存储卡");
    } else {
        ui_set_color(COLOR_GREEN);
        row = ui_show_text(row, 0, "检测到存储卡");
        fb_flip();
        uint64_t bytes = 0;
        /* A mount that did not take leaves the empty mount point, whose size
         * is the internal storage's: that is no capacity of the card. */
        bool mounted = sdcard_is_mounted();
        if (!mounted) CORE_LOG("[%s]: %s is not mounted\n", "sdcard_capacity", SDCARD_MOUNT_POINT);
        if (!mounted || sdcard_capacity(&bytes) != 0) {
            ui_set_color(COLOR_RED);
            row = ui_show_text(row, 0, "存储卡容量检测失败!");
        } else {
            char text[64];
            snprintf(text, sizeof text, "%d MB", static_cast<int>(bytes >> 20));
            row = ui_show_text(row, 0, "存储卡容量:");
            row = ui_show_text(row, 0, text);
            fb_flip();
            passed = sdcard_rw_pattern() == SDCARD_RW_OK;
            rr_measure("sdcard-capacity", (double)(bytes >> 20), "MiB", {{RR_GREATER_THAN, 0}});
            rr_measure_flag("sdcard-readback", passed, true);
            ui_set_color(passed ? COLOR_GREEN : COLOR_RED);
            row = ui_show_text(row, 0, passed ? "读写测试成功!" : "读写测试失败!");
        }
    }
    fb_flip();
    sdcard_umount();

    ui_set_color(passed ? COLOR_GREEN : COLOR_RED);
    ui_show_text(row, 0, passed ? "测试成功!" : "测试失败!");
    fb_flip();
    hw::sleep(1);
    if (passed) {
        ui_push_result_key(RESULT_PASS);
        return RESULT_PASS;
    }
    return ui_wait_softkey(nullptr, "失败", "返回");
}
