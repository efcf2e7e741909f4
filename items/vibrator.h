/* vibrator.h -- the vibrator, shared by hwcheck's item and benchtest's. */
#pragma once

#define VIBRATOR_ENABLE_FILE "/sys/class/timed_output/vibrator/enable"

/* Runs the vibrator for ms milliseconds (the decimal text written to the
 * enable file). 0; -1 when the file cannot be opened (the caller logs it in
 * its own words); -2 when the write fell short. */
int vibrator_enable(int ms);
