/* backlight.cpp -- the backlight item ("- 背光"): the LCD backlight and the
 * key light stepped down from their maxima in halves, then the LCD back at
 * its maximum and the key light off; the operator judges. */
#include "items/backlight.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/corelog.h"
#include "core/testcore.h"
#include "items/items.h"
#include "screen/ui.h"

int backlight_write(const char* file, int level, const char* func) {
    int fd = hw::open(file, O_RDWR);
    if (fd < 0) {
        CORE_LOG("[%s]: open %s fail\n", func, file);
        return -1;
    }
    char text[8];
    int n = snprintf(text, sizeof text, "%d", level);
    if (n > 7) n = 7;
    ssize_t w = hw::write(fd, text, (size_t)n);
    (void)w;   /* sysfs takes the whole value or refuses it; nothing to retry */
    hw::close(fd);
    return 0;
}

int backlight_read_max(const char* file, int* read_ret) {
    int fd = hw::open(file, O_RDONLY);
    if (fd < 0) {
        *read_ret = -1;
        return -1;
    }
    char text[9] = {0};
    ssize_t n = hw::read(fd, text, 8);
    hw::close(fd);
    *read_ret = (int)n;
    if (n <= 0) return 0;
    text[n] = 0;
    return atoi(text);
}

namespace {

int read_max(const char* file, const char* func) {
    int ret = 0;
    int v = backlight_read_max(file, &ret);
    if (ret < 0 && v < 0) {
        CORE_LOG("[%s]: open %s fail\n", func, file);
    } else if (ret <= 0) {
        CORE_LOG("[%s]: read fail, ret=%d\n", func, ret);
    }
    return v;
}

}  // namespace

int en_lcd_backlight(int level) { return backlight_write(LCD_BACKLIGHT_FILE, level, "en_lcd_backlight"); }
int en_key_backlight(int level) { return backlight_write(KEY_BACKLIGHT_FILE, level, "en_key_backlight"); }
int max_lcd_backlight(void) { return read_max(LCD_BACKLIGHT_MAX_FILE, "max_lcd_backlight"); }
int max_key_backlight(void) { return read_max(KEY_BACKLIGHT_MAX_FILE, "max_key_backlight"); }

int test_backlight_start(void) {
    int key_max = max_key_backlight();
    int lcd_max = max_lcd_backlight();
    CORE_LOG("[%s]: key_max=%d, lcd_max=%d\n\n", "test_backlight_start", key_max, lcd_max);
    ui_clear_screen();
    ui_show_title("- 背光");
    ui_set_color(COLOR_WHITE);
    ui_show_text(3, 0, "请观察背光亮度是否变化！");
    fb_flip();
    /* A missing maximum (-1) is not shifted: -1 >> i stays -1, which the
     * driver refuses like any other bad level. */
    for (int i = 0; i < 5; i++) {
        en_lcd_backlight(lcd_max >> i);
        en_key_backlight(key_max >> i);
        hw::sleep_ms(500);
    }
    en_lcd_backlight(lcd_max);
    en_key_backlight(0);
    int result = ui_wait_softkey("成功", "失败", "返回");
    hw::sleep_ms(100);
    return result;
}
