/* fixmath.h -- 16/32-bit fixed-point helpers of magd's calibration maths.
 *
 * Shared by the measurement processing, the offset estimator (HSUC) and the
 * direction calculation. Pure functions: no state, no device, no clock.
 * Q15 means value / 32768, Q14 value / 16384.
 */
#pragma once

#include <stdint.h>

namespace magd {

/* Saturates a 32-bit value to the signed 16-bit range. */
inline int16_t FxSat16(int32_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
inline int16_t FxSat16(int64_t v)
{
    return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
inline int32_t FxSat32(int64_t v)
{
    return (int32_t)(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

/* Rounding shift R_n(v) = (v >> n) + bit n-1 of v (arithmetic shift; n 0..31,
 * n = 0 returns v). */
inline int32_t FxRound(int32_t v, int n)
{
    if (n <= 0)
        return v;
    return (v >> n) + ((v >> (n - 1)) & 1);
}
inline int64_t FxRound64(int64_t v, int n)
{
    if (n <= 0)
        return v;
    return (v >> n) + ((v >> (n - 1)) & 1);
}

/* Integer square root of a 32-bit value, floor(sqrt(v)), by 16 two-bit steps;
 * 0 for negative input. Result 0..46340. */
int32_t FxIsqrt(int32_t v);

/* Q15 quotient floor(a * 32768 / b) by 15 restoring steps, for 0 <= a < b
 * (b below 2^30). a >= b saturates to 32767; b <= 0 or a < 0 gives 0. */
int32_t FxDivQ15(int32_t a, int32_t b);

/* Normalisation shift counts: the left shift that brings the highest
 * significant bit of v just below the sign bit. 0 for v == 0; 15 (31) for -1. */
int FxNorm16(int16_t v);
int FxNorm32(int32_t v);

/* |v| for a 16-bit value; -32768 gives 32767. */
int16_t FxAbs16(int16_t v);

/* Reciprocal square root from the 49-entry table of 32768 / sqrt(1 + k/16),
 * with linear interpolation: 1 / sqrt(v) ~= mantissa / 32768 / 2^exp.
 * mantissa is 16384..32767 for v > 0; v <= 0 gives mantissa 0 and exp 0. */
int32_t FxRsqrt(int32_t v, int* exp);

/* The table itself (entry k = 32768 / sqrt(1 + k/16) rounded, entry 0 32767). */
constexpr int FX_RSQRT_TABLE_LEN = 49;
extern const int16_t fx_rsqrt_table[FX_RSQRT_TABLE_LEN];

}  // namespace magd
