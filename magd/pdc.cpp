/* pdc.cpp -- scramble and check of the compensation bytes. */
#include "magd/pdc.h"

#include <initializer_list>

namespace magd {

namespace {

/* Logical layout: [0..17] coefficient c as low byte 2c and high byte 2c+1,
 * [18..20] check bytes, [21..26] filler. */
constexpr int kCheck = 18;
constexpr int kFill = 21;

/* Stored position of logical byte i: 10 is prime to 27, so this permutes. */
constexpr int stored_pos(int i) { return (i * 10 + 3) % PDC_BYTES; }
/* Stored byte s is the complement (s % 3 == 0) or its logical value plus a
 * constant. */
constexpr uint8_t add_const(int s) { return (uint8_t)((s * 37 + 11) & 0xFF); }

uint8_t scramble(int s, uint8_t v)
{
    return s % 3 == 0 ? (uint8_t)~v : (uint8_t)(v + add_const(s));
}
uint8_t unscramble(int s, uint8_t v)
{
    return s % 3 == 0 ? (uint8_t)~v : (uint8_t)(v - add_const(s));
}

void checks(const uint8_t l[PDC_BYTES], uint8_t c[3])
{
    unsigned lo = 0x5A, hi = 0xA5, mix = 0x3C;
    for (int k = 0; k < 9; k++) {
        lo += l[2 * k];
        hi += l[2 * k + 1];
    }
    for (int k : {0, 4, 8})  /* the diagonal */
        mix += l[2 * k] + l[2 * k + 1];
    for (int i = kFill; i < PDC_BYTES; i++)
        mix += l[i];
    c[0] = (uint8_t)lo;
    c[1] = (uint8_t)hi;
    c[2] = (uint8_t)mix;
}

}  // namespace

void PdcEncode(const int16_t matrix[9], uint8_t out[PDC_BYTES])
{
    uint8_t l[PDC_BYTES];
    for (int k = 0; k < 9; k++) {
        uint16_t u = (uint16_t)matrix[k];
        l[2 * k] = (uint8_t)(u & 0xFF);
        l[2 * k + 1] = (uint8_t)(u >> 8);
    }
    for (int i = kFill; i < PDC_BYTES; i++)
        l[i] = (uint8_t)(0x6B * (i + 1));
    checks(l, l + kCheck);
    for (int i = 0; i < PDC_BYTES; i++) {
        int s = stored_pos(i);
        out[s] = scramble(s, l[i]);
    }
}

bool PdcDecode(const uint8_t in[PDC_BYTES], int16_t matrix[9])
{
    uint8_t l[PDC_BYTES];
    for (int i = 0; i < PDC_BYTES; i++) {
        int s = stored_pos(i);
        l[i] = unscramble(s, in[s]);
    }
    uint8_t c[3];
    checks(l, c);
    if (c[0] != l[kCheck] || c[1] != l[kCheck + 1] || c[2] != l[kCheck + 2])
        return false;
    for (int k = 0; k < 9; k++)
        matrix[k] = (int16_t)(uint16_t)(l[2 * k] | (l[2 * k + 1] << 8));
    return true;
}

int PdcWriteFile(FILE* fp, const int16_t matrix[9])
{
    uint8_t b[PDC_BYTES];
    PdcEncode(matrix, b);
    if (fprintf(fp, "# magnetometer distortion compensation (pdcgen)\n") < 0)
        return 0;
    for (int i = 0; i < PDC_BYTES; i++)
        if (fprintf(fp, "HPRMS%d = %d\n", i, b[i]) < 0)
            return 0;
    return 1;
}

}  // namespace magd
