/* items_sdcard.cpp -- benchtest's memory card item (6): mount the first
 * partition, check that the card has blocks, write, read back and remove a
 * test file, and record the verdict without waiting for a key. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "benchtest/eng.h"
#include "platform/hw.h"
#include "screen/ui.h"

namespace {
constexpr const char* kPartition = "/dev/block/mmcblk1p1";
constexpr const char* kMountPoint = "/sdcard";
constexpr const char* kTestFile = "/sdcard/test.txt";
constexpr const char* kTitle = "Vantorix SDCARD Test";

/* Writes the title text to the test file and reads it back; 0 when it came
 * back the same. */
int sdcard_rdwr() {
    ENG_LOG("go to eng_sdtest_rdwr\n");
    int fd = hw::open(kTestFile, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        ENG_LOG("%s: create %s fail\n", "eng_sdtest_rdwr", kTestFile);
        return -1;
    }
    const size_t len = strlen(kTitle);
    int rc = -1;
    ssize_t n = ::write(fd, kTitle, len);
    if (n < ssize_t(len)) {
        ENG_LOG("%s: write %s fail\n", "eng_sdtest_rdwr", kTestFile);
    } else {
        char buf[32];
        memset(buf, 0, sizeof buf);
        if (::lseek(fd, 0, SEEK_SET) == 0 && ::read(fd, buf, len) == ssize_t(len)) {
            ENG_LOG("%s: buf=%s\n", "eng_sdtest_rdwr", buf);
            if (strcmp(buf, kTitle) == 0) rc = 0;
        }
        if (rc != 0) ENG_LOG("%s: read[%s] from %s error\n", "eng_sdtest_rdwr", buf, kTestFile);
    }
    hw::close(fd);
    return rc;
}
}  // namespace

void eng_sdtest_start() {
    int passed = 0;
    char cmd[512];
    snprintf(cmd, sizeof cmd, "mount -t vfat %s  %s", hw::path(kPartition).c_str(), hw::path(kMountPoint).c_str());
    hw::system(cmd);
    ENG_LOG("%s: config emmc\n\n", "eng_sdtest_start");
    int sd_fd = hw::open(kPartition, O_RDWR);
    ENG_LOG("%s: sd_fd is %d error000\n\n", "eng_sdtest_start", sd_fd);

    bool present = true;
    struct statfs st;
    if (hw::statfs(kMountPoint, &st) != 0) {
        ENG_LOG("%s: statfs %s error1111 [%s]\n\n", "eng_sdtest_start", kMountPoint, strerror(errno));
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
        if (hw::unlink(kTestFile) != 0) passed = 0;
        if (passed) {
            eng_set_color(0, 255, 0);
            eng_draw_text(x, h / 2 - 50, "Pass: SD Card");
        } else {
            eng_set_color(255, 0, 0);
            eng_draw_text(x, h / 2 - 50, "Fail: SD Card");
        }
    }
    fb_flip();
    snprintf(cmd, sizeof cmd, "umount %s", hw::path(kMountPoint).c_str());
    hw::system(cmd);
    hw::sleep(1);
    eng_handle_result(ENG_SDCARD, passed);
}
