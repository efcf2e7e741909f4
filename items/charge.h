/* charge.h -- the charger and battery: the power-supply readers, the modem's
 * battery calibration flag and the limits the charger item judges by.
 *
 * The readers and rules are shared with another program's charger screen,
 * which shows the same readings with its own words.
 */
#pragma once

#include <stddef.h>

/* Power-supply files (decimal text). */
#define CHARGE_BATVOL_FILE "/sys/class/power_supply/battery/real_time_voltage"  /* mV */
#define CHARGE_BATTEMP_FILE "/sys/class/power_supply/battery/temp"              /* 0.1 degC */
#define CHARGE_CHRVOL_FILE "/sys/class/power_supply/battery/charger_voltage"    /* mV */
#define CHARGE_USBIN_FILE "/sys/class/power_supply/usb/online"
#define CHARGE_ACIN_FILE "/sys/class/power_supply/ac/online"
#define CHARGE_CURRENT_FILE "/sys/class/power_supply/battery/real_time_current" /* mA, as text */

/* One pass of readings. */
struct charge_readings {
    int calibrated;      /* modem battery ADC calibrated (0/1) */
    int batvol;          /* mV */
    int battemp;         /* tenths of a degree Celsius */
    int chrvol;          /* mV */
    int usbin, acin;     /* 1 when that charger is online */
    char current[32];    /* current text as read ("" when unreadable) */
};

/* Reads at most 16 bytes of a decimal file into text (NUL-terminated, "" when
 * unreadable) and returns its atoi value, 0 when it cannot be read. */
int charge_read_file(const char* abs, char* text, size_t size);

/* The readers of the charger item, each logging under its own name. */
int charge_get_adccali(void);
int charge_get_batvol(void);
int charge_get_battemp(void);
int charge_get_chrvol(void);
int charge_get_usbin(void);
int charge_get_acin(void);
/* Fills buf (size bytes, at most 31 characters are taken) with the current
 * text; leaves it empty when the file cannot be opened. */
void charge_get_chrcur(char* buf, size_t size);
/* Every reading, in the order the item takes them. */
void charge_read_all(charge_readings* r);

/* The calibration flag from a reply of "AT+SGMR=0,0,4": the hexadecimal token
 * after the first colon (optional 0x), bit 9. Returns 1 or 0, or -1 when the
 * reply has no colon or no token. The token (at most 15 characters) goes to
 * token and the whole number to *value when they are not null. */
int charge_parse_adccali(const char* reply, char token[16], unsigned* value);

/* Limits. */
int charge_batvol_ok(int mv);       /* above 3400 mV */
int charge_battemp_ok(int tenths);  /* 150 .. 550 */
int charge_chrvol_ok(int mv);       /* 4500 .. 5500 mV */
int charge_is_charging(const charge_readings* r);      /* USB or AC online */
int charge_current_flowing(const char* current_text);  /* begins with a digit */
/* The item's verdict: charging, battery voltage and temperature in range and,
 * while current flows, the charger voltage too. */
int charge_passes(const charge_readings* r);
