/* font.cpp -- font expansion, UTF-8 decoding, glyph lookup and text drawing. */
#include "screen/font.h"

#include <mutex>
#include <stdlib.h>
#include <string.h>

#include "screen/variant.h"

/* ---- Expansion ------------------------------------------------------------------ */

namespace {
/* Slack after an expanded image: short runs are written 16 bytes at a time. */
constexpr size_t kRunSlack = 16;

/* Writes the runs of rle (at most size bytes, ending at a 0 byte) into dst,
 * 255 for ink and 0 for background, never past total pixels; dst holds
 * total + kRunSlack bytes. Each run is stored whole, a short one as a single
 * 16-byte store whose tail the following runs overwrite, so every pixel ends
 * up written by its own run. Returns the pixels covered. */
size_t expand_runs(uint8_t* dst, size_t total, const uint8_t* rle, size_t size) {
    static const uint8_t ink[kRunSlack] = {255, 255, 255, 255, 255, 255, 255, 255,
                                           255, 255, 255, 255, 255, 255, 255, 255};
    static const uint8_t blank[kRunSlack] = {};
    size_t pos = 0;
    for (size_t i = 0; i < size && rle[i] != 0 && pos < total; i++) {
        size_t len = rle[i] & 0x7F;
        const bool is_ink = rle[i] & 0x80;
        if (len > total - pos) len = total - pos;
        if (len <= kRunSlack) memcpy(dst + pos, is_ink ? ink : blank, kRunSlack);
        else memset(dst + pos, is_ink ? 255 : 0, len);
        pos += len;
    }
    /* Pixels the stream does not reach (and the last run's tail) are blank. */
    memset(dst + pos, 0, total + kRunSlack - pos);
    return pos;
}
}  // namespace

int glyph_font_expand(glyph_font* f, const glyph_font_data* d) {
    memset(f, 0, sizeof *f);
    const uint32_t narrow = FONT_NARROW_GLYPHS;
    if (d->glyph_count < narrow || d->glyph_count > 0x100000 || d->narrow_width == 0 || d->narrow_width > 255 ||
        d->narrow_height == 0 || d->narrow_height > 255 || d->wide_width == 0 || d->wide_width > 255 ||
        d->wide_height == 0 || d->wide_height > 255 || d->wide_height < 2)
        return -1;
    const size_t narrow_px = size_t(d->narrow_width) * d->narrow_height;
    const size_t wide_px = size_t(d->wide_width) * d->wide_height;
    const size_t count = d->glyph_count;
    const size_t total = narrow * narrow_px + (count - narrow) * wide_px;

    f->masks = static_cast<uint8_t**>(calloc(count, sizeof(uint8_t*)));
    f->mask_store = static_cast<uint8_t*>(malloc(total + kRunSlack));
    f->width = static_cast<uint8_t*>(malloc(count));
    f->height = static_cast<uint8_t*>(malloc(count));
    if (!f->masks || !f->mask_store || !f->width || !f->height) {
        glyph_font_free(f);
        return -1;
    }
    uint8_t* p = f->mask_store;
    for (size_t i = 0; i < count; i++) {
        bool n = i < narrow;
        f->masks[i] = p;
        f->width[i] = uint8_t(n ? d->narrow_width : d->wide_width);
        f->height[i] = uint8_t(n ? d->narrow_height : d->wide_height);
        p += n ? narrow_px : wide_px;
    }
    /* The glyphs are stored back to back in glyph order, each row by row, so
     * the running pixel number is simply an offset into the mask store. A
     * stream longer than the glyphs is cut at their end. */
    expand_runs(f->mask_store, total, d->rle, d->rle_size);
    f->count = int(count);
    f->code_points = d->code_points;
    f->ascent = int(d->wide_height) - 2;
    f->texture.version = sizeof(GGLSurface);
    f->texture.format = GGL_PIXEL_FORMAT_A_8;

    /* Lookup index: open addressing on the code point, filled in glyph order
     * and never overwritten, so that it answers what a linear scan from glyph
     * 0 would (the first glyph with the code point). */
    int size = 1;
    while (size < int(count) * 2) size <<= 1;
    f->index = static_cast<int*>(malloc(sizeof(int) * size));
    if (f->index) {
        f->index_size = size;
        for (int i = 0; i < size; i++) f->index[i] = -1;
        for (int g = 0; g < int(count); g++) {
            uint32_t h = (d->code_points[g] * 2654435761u) & uint32_t(size - 1);
            while (f->index[h] >= 0 && d->code_points[f->index[h]] != d->code_points[g]) h = (h + 1) & uint32_t(size - 1);
            if (f->index[h] < 0) f->index[h] = g;
        }
    }
    return 0;
}

void glyph_font_free(glyph_font* f) {
    free(f->masks);
    free(f->mask_store);
    free(f->width);
    free(f->height);
    free(f->index);
    memset(f, 0, sizeof *f);
}

int strip_font_expand(strip_font* f, const strip_font_data* d) {
    memset(f, 0, sizeof *f);
    if (d->strip_width == 0 || d->strip_height == 0 || d->strip_width > 16384 || d->strip_height > 16384 ||
        d->cell_width == 0 || d->cell_height < 2)
        return -1;
    const size_t total = size_t(d->strip_width) * d->strip_height;
    f->pixels = static_cast<uint8_t*>(malloc(total + kRunSlack));
    if (!f->pixels) return -1;
    /* Written run after run, never past the end (a stream may hold more
     * pixels than the strip). */
    expand_runs(f->pixels, total, d->rle, d->rle_size);
    f->strip_width = int(d->strip_width);
    f->strip_height = int(d->strip_height);
    f->cell_width = int(d->cell_width);
    f->cell_height = int(d->cell_height);
    f->advances = d->advances;
    f->ascent = f->cell_height - 2;
    f->texture.version = sizeof(GGLSurface);
    f->texture.width = d->strip_width;
    f->texture.height = d->strip_height;
    f->texture.stride = d->strip_width;
    f->texture.data = f->pixels;
    f->texture.format = GGL_PIXEL_FORMAT_A_8;
    return 0;
}

void strip_font_free(strip_font* f) {
    free(f->pixels);
    memset(f, 0, sizeof *f);
}

/* ---- Process fonts ---------------------------------------------------------------- */

namespace {
glyph_font g_glyph;
strip_font g_strip;
int g_glyph_state = 0;  /* 0 not built, 1 built, -1 failed */
int g_strip_state = 0;
std::mutex g_font_mutex;
}  // namespace

int font_load_glyph(const glyph_font_data* d) {
    std::lock_guard<std::mutex> lock(g_font_mutex);
    if (g_glyph_state == 0) g_glyph_state = glyph_font_expand(&g_glyph, d) == 0 ? 1 : -1;
    return g_glyph_state > 0 ? 0 : -1;
}

int font_load_strip(const strip_font_data* d) {
    std::lock_guard<std::mutex> lock(g_font_mutex);
    if (g_strip_state == 0) g_strip_state = strip_font_expand(&g_strip, d) == 0 ? 1 : -1;
    return g_strip_state > 0 ? 0 : -1;
}

int font_init() { return ui_current_variant()->load_font(); }

const glyph_font* font_glyph() { return g_glyph_state > 0 ? &g_glyph : nullptr; }
const strip_font* font_strip() { return g_strip_state > 0 ? &g_strip : nullptr; }

/* ---- UTF-8 --------------------------------------------------------------------------- */

namespace {
/* {lead mask, lead value, shift, value mask, minimum}, ended by a zero row. */
struct utf8_row {
    unsigned lead_mask, lead_value, shift;
    uint32_t value_mask, minimum;
};
const utf8_row utf8_table[] = {
    {0x80, 0x00, 0, 0x7F, 0},
    {0xE0, 0xC0, 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 24, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 30, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};
}  // namespace

int font_decode_utf8(uint32_t* out, const unsigned char* bytes, int length) {
    if (length <= 0) return 0;
    const unsigned c0 = bytes[0];
    uint32_t v = c0;
    int n = 0;
    for (const utf8_row* row = utf8_table; row->lead_mask != 0; row++) {
        n++;
        if ((c0 & row->lead_mask) == row->lead_value) {
            v &= row->value_mask;
            if (v < row->minimum) return -n;
            *out = v;
            return n;
        }
        if (n >= length) return 0;
        /* A byte that is not a continuation ends the character here: the
         * count covers the bytes taken so far, so the offending byte is
         * decoded afresh as the start of the next character. */
        unsigned c = bytes[n] ^ 0x80u;
        if (c & 0xC0) return -n;
        v = (v << 6) | c;
    }
    return -n;
}

int utf8_prefix_bytes(const char* text, int n) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    int bytes = 0;
    for (int i = 0; i < n && s[bytes] != 0; i++) {
        unsigned c = s[bytes++];
        if (c & 0x80) {
            /* k leading one bits: k - 1 following bytes, never past the end. */
            for (unsigned bit = 0x40; (c & bit) && s[bytes] != 0; bit >>= 1) bytes++;
        }
    }
    return bytes;
}

/* ---- Lookup ------------------------------------------------------------------------- */

int glyph_font_find(const glyph_font* f, const char* text) {
    uint32_t cp = 0;
    int len = font_decode_utf8(&cp, reinterpret_cast<const unsigned char*>(text), int(strnlen(text, 8)));
    if (len <= 0) return 0;
    if (f->index) {
        uint32_t mask = uint32_t(f->index_size - 1);
        for (uint32_t h = (cp * 2654435761u) & mask; f->index[h] >= 0; h = (h + 1) & mask)
            if (f->code_points[f->index[h]] == cp) return f->index[h];
        return 0;
    }
    for (int i = 0; i < f->count; i++)
        if (f->code_points[i] == cp) return i;
    return 0;
}

int font_find_glyph(const char* text) {
    const glyph_font* f = font_glyph();
    return f ? glyph_font_find(f, text) : 0;
}

/* ---- Drawing ------------------------------------------------------------------------ */

static void texture_setup(GGLContext* c) {
    ggl_tex_envi(c, GGL_TEXTURE_ENV, GGL_TEXTURE_ENV_MODE, GGL_REPLACE);
    ggl_enable(c, GGL_TEXTURE_2D);
}

int glyph_font_draw(GGLContext* c, const glyph_font* f, int x, int baseline, const char* text) {
    texture_setup(c);
    GGLSurface tex = f->texture;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    const int top = baseline - f->ascent;
    while (left > 0) {
        if (*s < 0x20) {
            s++;
            left--;
            continue;
        }
        uint32_t cp;
        int len = font_decode_utf8(&cp, s, int(left > 8 ? 8 : left));
        if (len == 0) break;
        if (len < 0) {
            /* Invalid: draws nothing, passed over by the bytes examined. */
            size_t skip = size_t(-len);
            if (skip > left) skip = left;
            s += skip;
            left -= skip;
            continue;
        }
        int g = glyph_font_find(f, reinterpret_cast<const char*>(s));
        tex.width = f->width[g];
        tex.height = f->height[g];
        tex.stride = f->width[g];
        tex.data = f->masks[g];
        ggl_bind_texture(c, &tex);
        ggl_tex_origin(c, 0, 0, x, top);
        ggl_recti(c, x, top, x + f->width[g], top + f->height[g]);
        x += f->width[g];
        s += len;
        left -= size_t(len);
    }
    return x;
}

int strip_font_draw(GGLContext* c, const strip_font* f, int x, int baseline, const char* text) {
    texture_setup(c);
    ggl_bind_texture(c, &f->texture);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const int top = baseline - f->ascent;
    const int cells = (f->strip_width / f->cell_width) * (f->strip_height / f->cell_height);
    while (*s) {
        unsigned ch = *s;
        int cell, width;
        if (ch >= 0x20 && ch <= 0x7E) {
            cell = int(ch) - 0x20;
            width = f->advances[cell];
            s++;
        } else if (ch >= 0x80) {
            /* A first byte right before the terminator still takes its cell
             * (blank: no level-1 code ends in 0) and its advance; the
             * terminator then ends the text. */
            unsigned second = s[1];
            cell = strip_cell_gb2312(int(ch), int(second));
            width = f->cell_width;
            s += second ? 2 : 1;
            /* Codes outside level 1 (other GB2312 rows, GBK extensions) have no
             * cell: they keep their place blank rather than show a wrong glyph. */
            if (ch < 0xB0 || ch > 0xD7 || second < 0xA1 || second > 0xFE || cell >= cells) {
                x += width;
                continue;
            }
        } else {
            /* Control bytes have no glyph or advance: skipped. */
            s++;
            continue;
        }
        int sx = (cell % STRIP_CELLS_PER_ROW) * f->cell_width;
        int sy = (cell / STRIP_CELLS_PER_ROW) * f->cell_height;
        ggl_tex_origin(c, sx, sy, x, top);
        ggl_recti(c, x, top, x + width, top + f->cell_height);
        x += width;
    }
    return x;
}
