/* items_sdcard.cpp -- benchtest's memory card item (6): mount the first
 * partition, check that /sdcard is now the card's mount and has blocks,
 * write, read back and remove a test file, and record the verdict without
 * waiting for a key. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "benchtest/eng.h"
#include "items/sdcard.h"
#include "platform/hw.h"
#include "screen/ui.h"

namespace {
constexpr const char* kTitle = "Vantorix SDCARD Test";

/* Writes the title text to the test file and reads it back (the card
 * procedure of hwcheck's item, with benchtest's data and messages); 0 when
 * it came back the same. */
int sdcard_rdwr() {
    ENG_LOG("go to eng_sdtest_rdwr\n");
    const size_t len = strlen(kTitle);
    char buf[32];
    memset(buf, 0, sizeof buf);
    int rc = sdcard_rw(SDCARD_TEST_FILE, kTitle, len, buf);
    if (rc == SDCARD_RW_CREATE) ENG_LOG("%s: create %s fail\n", "eng_sdtest_rdwr", SDCARD_TEST_FILE);
    if (rc == SDCARD_RW_WRITE) ENG_LOG("%s: write %s fail\n", "eng_sdtest_rdwr", SDCARD_TEST_FILE);
    if (rc == SDCARD_RW_OK || rc == SDCARD_RW_READ) ENG_LOG("%s: buf=%s\n", "eng_sdtest_rdwr", buf);
    if (rc == SDCARD_RW_READ) ENG_LOG("%s: read[%s] from %s error\n", "eng_sdtest_rdwr", buf, SDCARD_TEST_FILE);
    return rc == SDCARD_RW_OK ? 0 : -1;
}
}  // namespace

void eng_sdtest_start() {
    int passed = 0;
    /* Partition 1 only; benchtest does not try partition 4. */
    sdcard_mount(SDCARD_PART1);
    ENG_LOG("%s: config emmc\n\n", "eng_sdtest_start");
    int sd_fd = hw::open(SDCARD_PART1, O_RDWR);
    ENG_LOG("%s: sd_fd is %d error000\n\n", "eng_sdtest_start", sd_fd);

    /* The card counts only when /sdcard is its mount: an empty mount point
     * has blocks too (those of the internal storage). */
    bool present = true;
    struct statfs st;
    if (!sdcard_is_mounted()) {
        ENG_LOG("%s: %s is not mounted\n\n", "eng_sdtest_start", SDCARD_MOUNT_POINT);
        present = false;
    } else if (hw::statfs(SDCARD_MOUNT_POINT, &st) != 0) {
        ENG_LOG("%s: statfs %s error1111 [%s]\n\n", "eng_sdtest_start", SDCARD_MOUNT_POINT, strerror(errno));
        present = false;
    } else {
        ENG_LOG("%s: SDCARD blocks num %d\n\n", "eng_sdtest_start", int(st.f_blocks));
        if (st.f_blocks == 0) {
            ENG_LOG("SDCARD blocks num %d\n\n", -1);
            present = false;
        }
    }

    eng_clear_screen();
    ENG_LOG("go to eng_sdtest_show\n");
    eng_set_color(255, 255, 255);
    eng_title(kTitle, 40);
    const int x = fb_width() / 2 - 50, h = fb_height();
    if (!present) {
        eng_set_color(255, 0, 0);
        eng_draw_text(x, h / 2 - 100, "Fail: SD Card");
    } else {
        eng_set_color(0, 255, 0);
        eng_draw_text(x, h / 2 - 100, "SD-CARD IN");
    }
    if (sd_fd >= 0) hw::close(sd_fd);
    if (present) {
        if (sdcard_rdwr() == 0) {
            passed = 1;
        }
        /* A test file that cannot be removed is a failure too. */
        if (hw::unlink(SDCARD_TEST_FILE) != 0) passed = 0;
        if (passed) {
            eng_set_color(0, 255, 0);
            eng_draw_text(x, h / 2 - 50, "Pass: SD Card");
        } else {
            eng_set_color(255, 0, 0);
            eng_draw_text(x, h / 2 - 50, "Fail: SD Card");
        }
    }
    fb_flip();
    sdcard_umount();
    hw::sleep(1);
    eng_handle_result(ENG_SDCARD, passed);
}
