/* font.h -- compiled-in bitmap fonts, their expansion, and UTF-8 text.
 *
 * Two fonts exist, both generated at build time by tools/fontgen from a CJK
 * TrueType font and stored run-length encoded: one byte per run, bits 0-6 the
 * length (1-127 pixels), bit 7 set for ink; a 0 byte ends the stream.
 *  - glyph font (hwcheck): 95 narrow ASCII glyphs 18x35 then 7445 wide GB2312
 *    glyphs 29x35, each tagged with its Unicode code point;
 *  - strip font (benchtest): one 2880x1599 image of 30x39 cells, ASCII in
 *    cells 0-94 with proportional advances, GB2312 level-1 hanzi from cell 95.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "screen/ggl.h"

/* ---- Compiled-in data ---------------------------------------------------- */

struct glyph_font_data {
    uint32_t glyph_count;          /* 7540 */
    uint32_t narrow_width;         /* 18 */
    uint32_t narrow_height;        /* 35 */
    uint32_t wide_width;           /* 29 */
    uint32_t wide_height;          /* 35 */
    const uint32_t* code_points;   /* glyph_count entries, not sorted */
    const uint8_t* rle;            /* run stream ending in a 0 byte */
    size_t rle_size;               /* bytes of rle including the end byte */
};

struct strip_font_data {
    uint32_t strip_width;          /* 2880 */
    uint32_t strip_height;         /* 1599 */
    uint32_t cell_width;           /* 30 */
    uint32_t cell_height;          /* 39 */
    const uint8_t* advances;       /* 95 widths of ASCII 0x20-0x7E */
    const uint8_t* rle;            /* run stream ending in a 0 byte */
    size_t rle_size;
};

/* Generated (build products of tools/fontgen). */
extern const glyph_font_data glyph_font_builtin;
extern const strip_font_data strip_font_builtin;

constexpr int FONT_NARROW_GLYPHS = 95;   /* glyphs 0-94: U+0020-U+007E */
constexpr int STRIP_CELLS_PER_ROW = 96;

/* ---- Expanded fonts -------------------------------------------------------- */

struct glyph_font {
    int count;                   /* glyphs */
    uint8_t** masks;             /* count masks of width x height bytes, 0 or 255 */
    uint8_t* mask_store;         /* one allocation holding every mask */
    uint8_t* width;              /* count widths */
    uint8_t* height;             /* count heights */
    const uint32_t* code_points; /* count code points */
    int ascent;                  /* wide_height - 2: glyph top to baseline */
    int* index;                  /* lookup index (see font_find_glyph), or nullptr */
    int index_size;              /* slots in index (a power of two) */
    GGLSurface texture;          /* A8 descriptor, filled per glyph */
};

struct strip_font {
    uint8_t* pixels;             /* strip_width x strip_height, 0 or 255 */
    int strip_width, strip_height;
    int cell_width, cell_height;
    const uint8_t* advances;     /* 95 entries */
    int ascent;                  /* cell_height - 2 */
    GGLSurface texture;          /* the whole strip, A8 */
};

/* Expands d into f; 0 on success, -1 when out of memory or the header is
 * unusable. A stream with more pixels than the glyphs hold is cut there; one
 * with fewer leaves the rest blank. f is released with glyph_font_free. */
int glyph_font_expand(glyph_font* f, const glyph_font_data* d);
void glyph_font_free(glyph_font* f);
int strip_font_expand(strip_font* f, const strip_font_data* d);
void strip_font_free(strip_font* f);

/* Expands the selected variant's built-in font into the process font (called
 * by fb_init); 0 or -1. A second call does nothing. */
int font_init();
const glyph_font* font_glyph();  /* process glyph font, nullptr if not built */
const strip_font* font_strip();  /* process strip font, nullptr if not built */

/* ---- UTF-8 and lookup ------------------------------------------------------ */

/* Decodes the character at bytes (length bytes available): its byte length
 * and *out set; 0 when the bytes end inside the character; when the sequence
 * is invalid, minus the number of bytes taken into the value (overlong form,
 * a lead byte no row accepts, or a bad continuation byte, which is not
 * counted and so starts the next character). */
int font_decode_utf8(uint32_t* out, const unsigned char* bytes, int length);
/* Index of the first glyph of f whose code point is that of the first
 * character of text; 0 (space) when there is none or text is invalid. */
int glyph_font_find(const glyph_font* f, const char* text);
/* The same on the process font. */
int font_find_glyph(const char* text);
/* Byte length of the first n characters of text, stopping at its end. */
int utf8_prefix_bytes(const char* text, int n);
/* Strip cell of the two-byte GB2312 code (first, second). */
constexpr int strip_cell_gb2312(int first, int second) {
    return FONT_NARROW_GLYPHS + (first - 0xB0) * 94 + (second - 0xA1);
}

/* Drawing with an explicit font and context (fb_draw_text uses these on the
 * memory surface); return the x after the last glyph. */
int glyph_font_draw(GGLContext* c, const glyph_font* f, int x, int baseline, const char* text);
int strip_font_draw(GGLContext* c, const strip_font* f, int x, int baseline, const char* text);
