/* alsps.h -- the proximity and ambient-light sensor: its control device, the
 * event rules and the item worker.
 *
 * The rules take the light threshold as a parameter so another program's
 * item can judge the same events with its own threshold.
 */
#pragma once

#include "platform/hw_input.h"

/* Requests of the sensor control device; the argument points to an int. */
constexpr unsigned long LTR_IOCTL_SET_LFLAG = 0x40041C04;   /* light sensor on (1) / off (0) */
constexpr unsigned long LTR_IOCTL_SET_PFLAG = 0x40041C03;   /* proximity sensor on / off */
constexpr int ALSPS_LIGHT_THRESHOLD = 11;                  /* lux above it passes the light sensor */

struct alsps_state {
    int proximity;          /* last ABS_DISTANCE value; 0 near, other values far */
    int proximity_events;   /* ABS_DISTANCE events received */
    int proximity_passed;   /* 1 from the second distance event on */
    int lux;                /* last ABS_MISC value */
    int light_passed;       /* 1 once lux was above the threshold */
};

/* Start values: proximity 1 (far), everything else 0. */
void alsps_reset(alsps_state* s);
/* Applies one event: ABS_DISTANCE counts and stores the distance, ABS_MISC
 * stores the lux and passes the light sensor above light_threshold. Returns
 * 1 for a distance event, 2 for a light event, 0 for anything else. */
int alsps_apply_event(alsps_state* s, const struct input_event* ev, int light_threshold);
/* Sends both enable requests with value on fd (light first). 0 when both
 * succeeded; the negated errno of each request goes to *lerr and *perr (0 on
 * success) so that the caller reports them in its own words. */
int alsps_set_flags(int fd, int value, int* lerr, int* perr);
/* hwcheck's switch: 1 opens "/dev/dev_alsps" and switches both sensors on,
 * 0 switches them off and closes it. */
void lsensor_enable(int enable);
