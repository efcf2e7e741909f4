/* gsensor.h -- the accelerometer: device access, the gravity window and the
 * item worker shared by the board and whole-phone items.
 *
 * The device helpers take a gsensor_variant so that another program's item
 * (another device node, read request or window) calls the same code with its
 * own record.
 */
#pragma once

#include <stdint.h>

/* Requests of the accelerometer driver. */
constexpr unsigned long GSENSOR_IOCTL_ENABLE = 0x40044D02;   /* _IOW('M', 2, int): 1 on, 0 off */
constexpr unsigned long GSENSOR_IOCTL_READ_XYZ = 0x80044D05; /* _IOR('M', 5, int): fills 3 ints */

struct gsensor_variant {
    const char* device;          /* device node, opened read-write */
    unsigned long read_request;  /* request that fills X, Y, Z */
    int window_min, window_max;  /* |value| in [min, max] has seen gravity */
};
/* hwcheck's: "/dev/dev_acc", GSENSOR_IOCTL_READ_XYZ, 9701..10099. */
extern const gsensor_variant gsensor_hwcheck;

/* 1 when |value| lies in the variant's gravity window (INT32_MIN is outside). */
int gsensor_in_window(int32_t value, const gsensor_variant* v);
/* Opens the device (logs "Open %s fd:%d") and switches it on. Returns the
 * descriptor, or -1 when the open or the enable failed (logged as
 * "Set G-sensor enable error: %s"; the descriptor is closed). */
int gsensor_open(const gsensor_variant* v);
/* Switches the sensor off (a failure is logged) and closes fd; fd < 0 does
 * nothing. */
void gsensor_close(int fd);
/* Fills xyz (zeroed first) with one reading; 0 or -1 (xyz stays zero). */
int gsensor_read(int fd, const gsensor_variant* v, int32_t xyz[3]);

/* Item state, for the worker (gsensor_thread) and its two items. */
extern int gsensor_vertical_only;   /* 1: only Z must see gravity (board item) */
void* gsensor_thread(void* unused);
