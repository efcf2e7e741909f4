/* pdc.h -- the factory distortion-compensation matrix and its stored form.
 *
 * pdc.txt carries 27 bytes in a scrambled form: nine signed 16-bit Q14
 * coefficients (row-major, 16384 = 1.0) as low and high bytes, three check
 * bytes and six filler bytes. Each stored byte is unscrambled by its own
 * transform (complement, or subtraction of a constant, mod 256) and moved to
 * its logical place; the set counts only when the three check sums agree.
 * pdcgen writes files with PdcEncode, the daemon reads them with PdcDecode.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace magd {

constexpr int PDC_BYTES = 27;

/* Scrambles the matrix into the 27 stored bytes. */
void PdcEncode(const int16_t matrix[9], uint8_t out[PDC_BYTES]);
/* Unscrambles and checks; true and the matrix when the checks hold. */
bool PdcDecode(const uint8_t in[PDC_BYTES], int16_t matrix[9]);
/* Writes a complete pdc.txt (title line, then "HPRMS%d = %d" lines). 1 or 0. */
int PdcWriteFile(FILE* fp, const int16_t matrix[9]);

}  // namespace magd
