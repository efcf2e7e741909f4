/* decimal.h -- integers as printf's "%5d" writes them, without printf: the
 * log formatters (tabulo's threadtime lines, the simulated logger's
 * history) write one per record field, where printf's general path costs
 * more than the rest of the line. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hw {

/* v as "%5d" writes it (right-aligned in 5, wider when it needs more), at
 * p (room for 11 bytes); returns the bytes written. */
inline size_t put_int5(char* p, int32_t v) {
    char digits[12];
    size_t n = 0;
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) digits[n++] = '-';
    size_t out = 0;
    for (size_t pad = n; pad < 5; pad++) p[out++] = ' ';
    while (n) p[out++] = digits[--n];
    return out;
}

}  // namespace hw
