/* fixmath.cpp -- fixed-point helpers: square roots, Q15 division, shifts. */
#include "magd/calib/fixmath.h"

namespace magd {

/* 32768 / sqrt(1 + k/16), rounded; entry 0 held at 32767 to stay in Q15. */
const int16_t fx_rsqrt_table[FX_RSQRT_TABLE_LEN] = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214,
    25705, 25225, 24770, 24339, 23930, 23541, 23170, 22817, 22479, 22155,
    21845, 21548, 21263, 20988, 20724, 20470, 20225, 19988, 19760, 19539,
    19326, 19119, 18919, 18725, 18536, 18354, 18176, 18004, 17837, 17674,
    17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514, 16384,
};

int32_t FxIsqrt(int32_t v)
{
    if (v <= 0)
        return 0;
    // res carries the root bits found so far, halved at each step to line up with one, while op
    // keeps the remainder. For v = 10 the last two steps subtract 4 and then 5, leaving op = 1 and
    // res = 3.
    uint32_t op = (uint32_t)v;
    uint32_t res = 0;
    uint32_t one = 1u << 30;
    for (int step = 0; step < 16; step++) {
        if (op >= res + one) {
            op -= res + one;
            res = (res >> 1) + one;
        } else {
            res >>= 1;
        }
        one >>= 2;
    }
    return (int32_t)res;
}

int32_t FxDivQ15(int32_t a, int32_t b)
{
    if (a < 0 || b <= 0)
        return 0;
    if (a >= b)
        return 32767;
    uint32_t r = (uint32_t)a;
    uint32_t q = 0;
    // r is below b before each doubling, so with b under 2^30 it fits 32 bits and one subtraction
    // per step is enough. a = 1, b = 3 gives 10922.
    for (int step = 0; step < 15; step++) {
        r <<= 1;
        q <<= 1;
        if (r >= (uint32_t)b) {
            r -= (uint32_t)b;
            q |= 1;
        }
    }
    return (int32_t)q;
}

int FxNorm16(int16_t v)
{
    if (v == 0)
        return 0;
    // The complement turns the copies of a negative sign bit into leading zeros. -1 becomes 0, for
    // which __builtin_clz is undefined, hence the separate return.
    uint32_t u = v < 0 ? (uint32_t)(uint16_t)~v : (uint32_t)v;
    if (u == 0)
        return 15;
    return __builtin_clz(u) - 17;
}

int FxNorm32(int32_t v)
{
    if (v == 0)
        return 0;
    uint32_t u = v < 0 ? ~(uint32_t)v : (uint32_t)v;
    if (u == 0)
        return 31;
    return __builtin_clz(u) - 1;
}

int16_t FxAbs16(int16_t v)
{
    if (v == -32768)
        return 32767;
    return (int16_t)(v < 0 ? -v : v);
}

int32_t FxRsqrt(int32_t v, int* exp)
{
    if (v <= 0) {
        *exp = 0;
        return 0;
    }
    /* Bring v to [2^28, 2^30) with an even shift s, so that
     * 1/sqrt(v) = 2^(s/2) / sqrt(v') and v' / 2^28 is in [1, 4). */
    int top = 30 - FxNorm32(v);
    // The even shift puts the top bit at 28 or 29, so idx is at most 47 and idx + 1 stays inside
    // the table. v = 100 has top 6, hence s = 22, idx 9, frac 0: mantissa 26214 with exp 3, about
    // 0.1.
    int s = 28 - top;
    if (s & 1)
        s++;
    uint32_t vn = s >= 0 ? (uint32_t)v << s : (uint32_t)v >> -s;
    uint32_t rel = vn - (1u << 28);
    int idx = (int)(rel >> 24);                  /* 1/16 steps of x */
    int32_t frac = (int32_t)((rel >> 9) & 0x7FFF); /* Q15 position inside the step */
    int32_t hi = fx_rsqrt_table[idx];
    int32_t lo = fx_rsqrt_table[idx + 1];
    int32_t m = hi - (((hi - lo) * frac + 16384) >> 15);
    *exp = 14 - s / 2;
    return m;
}

}  // namespace magd
