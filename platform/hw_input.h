/* hw_input.h -- evdev types (struct input_event, struct input_absinfo,
 * EVIOCG*, KEY_*, ABS_MT_*) for code outside platform/ and sim/.
 * sizeof(struct input_event) is the build target's: 24 bytes on x86-64,
 * 16 on 32-bit ARM. */
#pragma once

#include <linux/input.h>
