/* version.cpp -- the software version item ("- 软件版本信息"): the Android
 * release, the kernel's version line and the build number; the operator
 * judges. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

int test_version_start(void) {
    ui_clear_screen();
    ui_show_title("  手机软件版本信息");
    ui_set_color(COLOR_WHITE);

    char value[hw::PROP_VALUE_MAX];
    char line[hw::PROP_VALUE_MAX + 16];
    hw::property_get("ro.build.version.release", value, "");
    snprintf(line, sizeof line, "Android %s", value);
    int row = ui_show_text(3, 0, line);

    int fd = hw::open("/proc/version", O_RDONLY);
    if (fd < 0) {
        CORE_LOG("open %s fail!\n", "/proc/version");
    } else {
        char text[256] = {0};
        ssize_t n = hw::read(fd, text, 255);
        hw::close(fd);
        if (n > 0) {
            text[n] = 0;
            /* The version line ends in a newline; the screen wraps it itself. */
            while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
            row = ui_show_text(row, 0, text);
        }
    }

    hw::property_get("ro.build.display.id", value, "");
    ui_show_text(row, 0, value);
    fb_flip();
    return ui_wait_softkey("成功", "失败", "返回");
}
