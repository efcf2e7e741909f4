/* direction.h -- orientation from the calibrated field and the accelerometer.
 *
 * CalcDirection turns hvec and acc of the record into the filtered yaw
 * (m_theta), pitch, roll, rotation matrix, quaternion, field inclination and
 * strength, all in 16/32-bit fixed point. Angles are in 1/64 degree
 * (11520 = 180 degrees, 23040 = 360), matrices and quaternions Q14.
 * Pure module: reads and writes only the record.
 */
#pragma once

#include <stdint.h>

#include "magd/prms.h"

namespace magd {

constexpr int32_t DIR_DEG180 = 11520;
constexpr int32_t DIR_DEG360 = 23040;
constexpr int32_t DIR_DEG90 = 5760;

/* Reads hvec, acc, dir_ref; writes the direction outputs and dir_status.
 * Returns 0. */
int CalcDirection(DaemonPrms* prms);

/* The direction computation alone (no yaw filter, no final sign changes):
 * writes every output but m_theta and returns the status bits; *yaw gets the
 * unfiltered yaw when bit 0 is set. */
int DirCompute(DaemonPrms* prms, int32_t* yaw);

/* atan2(y, x) in 0..23039, -1 when both are 0. Inputs are taken as 16-bit,
 * saturated, with -32768 counted as -32767. */
int32_t DirAtan2(int32_t y, int32_t x);
/* sin and cos of an angle (any value, wrapped) in Q15. */
int32_t DirSin(int32_t a);
int32_t DirCos(int32_t a);
/* Wrap to 0..23039 and to -11520..11519. */
int32_t DirWrap(int32_t a);
int32_t DirSignedWrap(int32_t a);
/* Low-pass yaw filter: one sixteenth of the step within about 7 degrees,
 * else one half. */
int32_t DirYawFilter(int32_t yaw_new, int32_t yaw_old);

constexpr int DIR_TAN_TABLE_LEN = 45;
constexpr int DIR_SIN_TABLE_LEN = 90;
extern const int32_t dir_tan_table[DIR_TAN_TABLE_LEN];
extern const int32_t dir_sin_table[DIR_SIN_TABLE_LEN];

}  // namespace magd
