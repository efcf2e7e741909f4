/* backlight.h -- the LCD backlight and the key light, shared by hwcheck's
 * backlight item and benchtest's. */
#pragma once

#define LCD_BACKLIGHT_FILE "/sys/class/backlight/vtrx_backlight/brightness"
#define LCD_BACKLIGHT_MAX_FILE "/sys/class/backlight/vtrx_backlight/max_brightness"
#define KEY_BACKLIGHT_FILE "/sys/class/leds/keyboard-backlight/brightness"
#define KEY_BACKLIGHT_MAX_FILE "/sys/class/leds/keyboard-backlight/max_brightness"

/* Writes level as decimal text (at most 7 characters) to a brightness file.
 * 0, or -1 when the file cannot be opened (logged "[func]: open FILE fail"). */
int backlight_write(const char* file, int level, const char* func);
/* Reads up to 8 bytes of a max_brightness file into a number. -1 when the
 * file cannot be opened (*read_ret -1), else the number (0 when the read gave
 * nothing); *read_ret is what read returned. Logs nothing. */
int backlight_read_max(const char* file, int* read_ret);

/* hwcheck's helpers on the two lights, with its log lines. */
int en_lcd_backlight(int level);
int en_key_backlight(int level);
int max_lcd_backlight(void);
int max_key_backlight(void);
