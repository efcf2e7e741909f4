/* vibrator.cpp -- the vibrator item ("- 震动"): three seconds of vibration;
 * the operator judges. */
#include "items/vibrator.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

int vibrator_enable(int ms) {
    int fd = hw::open(VIBRATOR_ENABLE_FILE, O_RDWR);
    if (fd < 0) return -1;
    char text[16];
    int n = snprintf(text, sizeof text, "%d", ms);
    ssize_t w = hw::write(fd, text, (size_t)n);
    hw::close(fd);
    return w == n ? 0 : -2;
}

int test_vibrator_start(void) {
    ui_clear_screen();
    ui_show_title("- 震动");
    ui_set_color(COLOR_WHITE);
    int row = ui_show_text(3, 0, "震动开始");
    fb_flip();
    if (vibrator_enable(3000) == -1) CORE_LOG("[%s]: open %s fail\n", "enable_vibrator", VIBRATOR_ENABLE_FILE);
    // Matches the 3000 ms requested above, so that the end text does not appear while the motor is
    // still running; change both together.
    hw::sleep(3);
    ui_set_color(COLOR_GREEN);
    row = ui_show_text(row, 0, "震动结束");
    ui_show_text(row, 0, "测试结束!!!");
    int result = ui_wait_softkey("成功", "失败", "返回");
    hw::sleep_ms(100);
    return result;
}
