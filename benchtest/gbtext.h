/* gbtext.h -- benchtest's screen texts and item names in GB2312.
 *
 * Sources are UTF-8; the strip font and the results database take two-byte
 * GB2312. A table generated at build time (gbgen) maps code points to GB2312
 * codes; eng_gb converts a text the first time it is asked for and keeps the
 * result for the life of the process, so each text is converted once.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct eng_gb_pair {
    uint32_t code_point;
    uint16_t gb;  /* first byte << 8 | second byte */
};
/* Generated: every GB2312 character, sorted by code point. */
extern const eng_gb_pair eng_gb_table[];
extern const int eng_gb_table_size;

/* GB2312 code of a code point, 0 when GB2312 has none. */
uint16_t eng_gb_code(uint32_t code_point);

/* Converts UTF-8 text into out (size bytes, always terminated): ASCII stays,
 * other characters become their two GB2312 bytes, and characters GB2312 lacks
 * or invalid bytes become '?'. A character that does not fit is left out with
 * everything after it. Returns the bytes written. */
size_t eng_utf8_to_gb(const char* utf8, char* out, size_t size);

/* The GB2312 form of a UTF-8 text, converted once and kept (thread-safe). */
const char* eng_gb(const char* utf8);
