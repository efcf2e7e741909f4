/* fontgen.cpp -- renders the toolkit's two compiled-in bitmap fonts.
 *
 *   fontgen glyph|strip --font FILE.ttc [--face N] --out FILE.cpp [--preview FILE.png]
 *
 * Glyphs are rendered by FreeType in monochrome from a CJK TrueType font;
 * GB2312 positions are mapped to Unicode with iconv. The output is a C++
 * source defining glyph_font_builtin or strip_font_builtin (screen/font.h):
 * run-length encoded pixels, one byte per run, bits 0-6 the length (1-127),
 * bit 7 set for ink, the stream ended by a 0 byte.
 *
 * Glyph font: 95 ASCII glyphs of 18x35 then the 7445 graphic GB2312
 * characters (rows 0xA1-0xF7, cells 0xA1-0xFE, unassigned skipped) of 29x35,
 * with their code points. Strip font: a 2880x1599 image of 30x39 cells, ASCII
 * in cells 0-94 with proportional advances, GB2312 level-1 hanzi from cell 95.
 */
#include <errno.h>
#include <iconv.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

namespace {

/* A monochrome image, one byte per pixel (0 or 1). */
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    Bitmap(int w, int h) : width(w), height(h), px(size_t(w) * h, 0) {}
    uint8_t& at(int x, int y) { return px[size_t(y) * width + x]; }
};

struct Renderer {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
};

bool open_font(Renderer& r, const char* file, int face_index) {
    if (FT_Init_FreeType(&r.lib) != 0) {
        fprintf(stderr, "fontgen: FreeType did not initialise\n");
        return false;
    }
    if (FT_New_Face(r.lib, file, face_index, &r.face) != 0) {
        fprintf(stderr, "fontgen: cannot open font %s (face %d)\n", file, face_index);
        return false;
    }
    return true;
}

/* Renders code point cp at pixel size px_size into dst, with the glyph's
 * origin at (origin_x, baseline) of the cell at (cell_x, cell_y) of size
 * cw x ch; ink outside the cell is cut. center: place the advance box in the
 * middle of the cell. Returns the advance in pixels, or -1 when the font has
 * no glyph for cp. */
int render(Renderer& r, uint32_t cp, int px_size, Bitmap& dst, int cell_x, int cell_y, int cw, int ch,
           int baseline, bool center, bool fit = false) {
    FT_UInt gi = FT_Get_Char_Index(r.face, cp);
    if (gi == 0) return -1;
    FT_Set_Pixel_Sizes(r.face, 0, px_size);
    if (FT_Load_Glyph(r.face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return -1;
    FT_GlyphSlot g = r.face->glyph;
    bool narrowed = false;
    /* fit: a glyph whose ink is wider than the cell less a pixel on each side
     * (M, W, m, w in an 18-pixel cell) is rendered narrower, so that it keeps
     * its right side instead of losing it to the cell's edge. */
    if (fit && int(g->bitmap.width) > cw - 2) {
        FT_Matrix m = {FT_Fixed(0x10000L * (cw - 2) / int(g->bitmap.width)), 0, 0, 0x10000L};
        FT_Set_Transform(r.face, &m, nullptr);
        int rc = FT_Load_Glyph(r.face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME);
        FT_Set_Transform(r.face, nullptr, nullptr);
        if (rc != 0) return -1;
        g = r.face->glyph;
        narrowed = true;
    }
    int advance = int((g->advance.x + 32) >> 6);
    int origin_x = center ? (cw - advance) / 2 : 0;
    /* A narrowed glyph fills its cell: its ink is centred instead. */
    if (center && narrowed) origin_x = (cw - int(g->bitmap.width)) / 2 - g->bitmap_left;
    /* Centred ink that would leave the cell on the right moves left, and
     * never past the cell's left edge. */
    if (center && origin_x + g->bitmap_left + int(g->bitmap.width) > cw)
        origin_x = cw - g->bitmap_left - int(g->bitmap.width);
    if (center && origin_x + g->bitmap_left < 0) origin_x = -g->bitmap_left;
    const FT_Bitmap& b = g->bitmap;
    for (unsigned row = 0; row < b.rows; row++) {
        for (unsigned col = 0; col < b.width; col++) {
            const uint8_t* line = b.buffer + int(row) * b.pitch;
            bool ink = b.pixel_mode == FT_PIXEL_MODE_MONO ? (line[col >> 3] >> (7 - (col & 7))) & 1
                                                          : line[col] >= 128;
            if (!ink) continue;
            int x = origin_x + g->bitmap_left + int(col);
            int y = baseline - g->bitmap_top + int(row);
            if (x < 0 || x >= cw || y < 0 || y >= ch) continue;
            dst.at(cell_x + x, cell_y + y) = 1;
        }
    }
    return advance;
}

/* Appends the runs of n pixels of value ink. */
void put_runs(std::vector<uint8_t>& out, bool ink, size_t n) {
    while (n > 0) {
        size_t len = n > 127 ? 127 : n;
        out.push_back(uint8_t(len | (ink ? 0x80 : 0)));
        n -= len;
    }
}

/* Run-length encodes pixels in the given order (a flat sequence). */
void encode(std::vector<uint8_t>& out, const std::vector<uint8_t>& seq) {
    size_t i = 0;
    while (i < seq.size()) {
        size_t j = i;
        while (j < seq.size() && seq[j] == seq[i]) j++;
        put_runs(out, seq[i] != 0, j - i);
        i = j;
    }
}

/* GB2312 code (first, second) to a code point through iconv; 0 when the
 * position is unassigned. */
uint32_t gb2312_to_unicode(iconv_t cd, int first, int second) {
    char in[2] = {char(first), char(second)};
    unsigned char out[4] = {0, 0, 0, 0};
    char* ip = in;
    size_t il = 2;
    char* op = reinterpret_cast<char*>(out);
    size_t ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1) || il != 0 || ol != 0) return 0;
    return uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
}

bool write_png(const char* file, const Bitmap& bm) {
    FILE* f = fopen(file, "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, bm.width, bm.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(bm.width);
    for (int y = 0; y < bm.height; y++) {
        for (int x = 0; x < bm.width; x++) row[x] = bm.px[size_t(y) * bm.width + x] ? 0 : 255;
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

/* Emits bytes as adjacent string literals (cheap for the compiler). */
void emit_bytes(FILE* f, const char* name, const std::vector<uint8_t>& bytes) {
    fprintf(f, "static const char %s[] =\n", name);
    for (size_t i = 0; i < bytes.size(); i += 40) {
        fputs("    \"", f);
        for (size_t j = i; j < i + 40 && j < bytes.size(); j++) fprintf(f, "\\%03o", bytes[j]);
        fputs("\"\n", f);
    }
    if (bytes.empty()) fputs("    \"\"\n", f);
    fputs("    ;\n", f);
}

/* Sizes and placement, chosen so that text reads well on the handset's
 * screens: ASCII and hanzi share one baseline two rows above the cell's foot
 * so descenders fit; hanzi sit inside the cell with a pixel of air. */
constexpr int kGlyphAsciiPx = 30;
constexpr int kGlyphWidePx = 27;
constexpr int kGlyphBaseline = 27;   /* cell row of the glyph origin (cells are 35 high) */
/* Strip font: cells are 39 high and drawn 37 rows above the text baseline,
 * so benchtest's 30-pixel row r (baseline 30r + 29) covers cell rows 8-37.
 * ASCII advances are tight (ink extent + 2, the space 7): 'A' advances 19
 * and benchtest's verdict "MMI full Phone test PASS", drawn from
 * x = width/2 - 100, still ends inside a 480-pixel screen. */
constexpr int kStripAsciiAdvanceA = 19;
constexpr int kStripAsciiPxDefault = 30;
constexpr int kStripAsciiBaseline = 31;  /* ink of 'g' and '(' ends on cell row 38 */
constexpr int kStripWidePx = 28;
constexpr int kStripWideBaseline = 33;   /* hanzi ink within cell rows 8-37 */
constexpr int kStripSpaceAdvance = 7;

/* Tight advance of ASCII c at px pixels: its ink's right edge + 2 (the
 * space kStripSpaceAdvance), within 7-27; -1 when the font lacks c. */
int strip_ascii_advance(Renderer& r, uint32_t c, int px) {
    if (c == ' ') return kStripSpaceAdvance;
    FT_UInt gi = FT_Get_Char_Index(r.face, c);
    if (gi == 0) return -1;
    FT_Set_Pixel_Sizes(r.face, 0, px);
    if (FT_Load_Glyph(r.face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return -1;
    const FT_GlyphSlot g = r.face->glyph;
    int adv = (g->bitmap_left > 0 ? g->bitmap_left : 0) + int(g->bitmap.width) + 2;
    return adv < 7 ? 7 : adv > 27 ? 27 : adv;
}

int make_glyph_font(Renderer& r, iconv_t cd, FILE* out, const char* preview) {
    const int nw = 18, nh = 35, ww = 29, wh = 35;
    std::vector<uint32_t> cps;
    for (uint32_t c = 0x20; c <= 0x7E; c++) cps.push_back(c);
    for (int first = 0xA1; first <= 0xF7; first++)
        for (int second = 0xA1; second <= 0xFE; second++) {
            uint32_t cp = gb2312_to_unicode(cd, first, second);
            if (cp != 0) cps.push_back(cp);
        }
    if (cps.size() != 95 + 7445) {
        fprintf(stderr, "fontgen: iconv gave %zu GB2312 characters, expected 7445\n", cps.size() - 95);
        return 1;
    }
    std::vector<uint8_t> seq;
    seq.reserve(95 * nw * nh + 7445 * ww * wh);
    /* Preview: the ASCII glyphs and the first hanzi (GB2312 row 0xB0 on). */
    const int cols = 32, first_hanzi = 95 + 682, preview_glyphs = 96 + 8 * cols;
    Bitmap sheet(cols * ww, (preview_glyphs / cols) * wh);
    int missing = 0;
    for (size_t i = 0; i < cps.size(); i++) {
        bool narrow = i < 95;
        int w = narrow ? nw : ww, h = narrow ? nh : wh;
        Bitmap cell(w, h);
        int adv = render(r, cps[i], narrow ? kGlyphAsciiPx : kGlyphWidePx, cell, 0, 0, w, h, kGlyphBaseline, true,
                         narrow);
        if (adv < 0 && cps[i] != 0x3000) missing++;
        seq.insert(seq.end(), cell.px.begin(), cell.px.end());
        int slot = i < 95 ? int(i) : int(i) < first_hanzi ? -1 : int(i) - first_hanzi + 96;
        if (slot < 0 || slot >= preview_glyphs) continue;
        int sx = (slot % cols) * ww, sy = (slot / cols) * wh;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) sheet.at(sx + x, sy + y) = cell.at(x, y);
    }
    std::vector<uint8_t> rle;
    encode(rle, seq);
    rle.push_back(0);
    fprintf(out, "/* Generated by fontgen: the glyph font. Do not edit. */\n");
    fprintf(out, "#include \"screen/font.h\"\n\n");
    fprintf(out, "static const uint32_t code_points[%zu] = {\n", cps.size());
    for (size_t i = 0; i < cps.size(); i++) fprintf(out, "%s0x%04X,%s", i % 10 ? "" : "    ", cps[i], i % 10 == 9 ? "\n" : " ");
    fprintf(out, "\n};\n");
    emit_bytes(out, "rle", rle);
    fprintf(out,
            "const glyph_font_data glyph_font_builtin = {\n"
            "    %zu, %d, %d, %d, %d, code_points,\n"
            "    reinterpret_cast<const uint8_t*>(rle), %zu,\n};\n",
            cps.size(), nw, nh, ww, wh, rle.size());
    fprintf(stderr, "fontgen: glyph font: %zu glyphs, %zu run bytes, %d without a glyph in the font\n",
            cps.size(), rle.size(), missing);
    if (preview && !write_png(preview, sheet)) fprintf(stderr, "fontgen: cannot write %s\n", preview);
    return 0;
}

int make_strip_font(Renderer& r, iconv_t cd, FILE* out, const char* preview) {
    const int sw = 2880, sh = 1599, cw = 30, ch = 39;
    Bitmap strip(sw, sh);
    std::vector<uint8_t> advances(95);
    /* The ASCII size is the smallest at which 'A' advances 19. */
    int ascii_px = -1;
    for (int px = 20; px <= 40 && ascii_px < 0; px++)
        if (strip_ascii_advance(r, 'A', px) == kStripAsciiAdvanceA) ascii_px = px;
    if (ascii_px < 0) {
        ascii_px = kStripAsciiPxDefault;
        fprintf(stderr, "fontgen: no size gives 'A' an advance of %d; ASCII at %d pixels\n", kStripAsciiAdvanceA,
                ascii_px);
    }
    for (int c = 0x20; c <= 0x7E; c++) {
        int cell = c - 0x20;
        int adv = strip_ascii_advance(r, uint32_t(c), ascii_px);
        advances[cell] = uint8_t(adv < 0 ? 7 : adv);
        render(r, uint32_t(c), ascii_px, strip, (cell % 96) * cw, (cell / 96) * ch, cw, ch, kStripAsciiBaseline,
               false);
    }
    for (int first = 0xB0; first <= 0xD7; first++)
        for (int second = 0xA1; second <= 0xFE; second++) {
            uint32_t cp = gb2312_to_unicode(cd, first, second);
            if (cp == 0) continue;
            int cell = 95 + (first - 0xB0) * 94 + (second - 0xA1);
            render(r, cp, kStripWidePx, strip, (cell % 96) * cw, (cell / 96) * ch, cw, ch, kStripWideBaseline, true);
        }
    std::vector<uint8_t> rle;
    encode(rle, strip.px);
    rle.push_back(0);
    fprintf(out, "/* Generated by fontgen: the strip font. Do not edit. */\n");
    fprintf(out, "#include \"screen/font.h\"\n\n");
    fprintf(out, "static const uint8_t advances[95] = {\n   ");
    for (int i = 0; i < 95; i++) fprintf(out, " %d,%s", advances[i], i % 16 == 15 ? "\n   " : "");
    fprintf(out, "\n};\n");
    emit_bytes(out, "rle", rle);
    fprintf(out,
            "const strip_font_data strip_font_builtin = {\n"
            "    %d, %d, %d, %d, advances,\n"
            "    reinterpret_cast<const uint8_t*>(rle), %zu,\n};\n",
            sw, sh, cw, ch, rle.size());
    fprintf(stderr, "fontgen: strip font: %zu run bytes, ASCII at %d pixels, 'A' advances %d\n", rle.size(), ascii_px,
            advances['A' - 0x20]);
    if (preview && !write_png(preview, strip)) fprintf(stderr, "fontgen: cannot write %s\n", preview);
    return 0;
}

int usage() {
    fprintf(stderr, "usage: fontgen glyph|strip --font FILE [--face N] --out FILE.cpp [--preview FILE.png]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        printf("usage: fontgen glyph|strip --font FILE [--face N] --out FILE.cpp [--preview FILE.png]\n"
               "\n"
               "Renders the screen toolkit's bitmap fonts from an installed TrueType or\n"
               "OpenType font into a C++ source: glyph, the per-character font; strip,\n"
               "the run-length strip font. --preview also writes the glyphs as a PNG.\n");
        return 0;
    }
    std::string kind = argv[1];
    const char* font = nullptr;
    const char* out_file = nullptr;
    const char* preview = nullptr;
    int face = 0;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--font") font = argv[++i];
        else if (a == "--face") face = atoi(argv[++i]);
        else if (a == "--out") out_file = argv[++i];
        else if (a == "--preview") preview = argv[++i];
        else return usage();
    }
    if (!font || !out_file || (kind != "glyph" && kind != "strip")) return usage();
    Renderer r;
    if (!open_font(r, font, face)) return 1;
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    if (cd == iconv_t(-1)) {
        fprintf(stderr, "fontgen: iconv has no GB2312: %s\n", strerror(errno));
        return 1;
    }
    std::string tmp = std::string(out_file) + ".tmp";
    FILE* out = fopen(tmp.c_str(), "w");
    if (!out) {
        fprintf(stderr, "fontgen: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return 1;
    }
    int rc = kind == "glyph" ? make_glyph_font(r, cd, out, preview) : make_strip_font(r, cd, out, preview);
    if (fclose(out) != 0) rc = 1;
    iconv_close(cd);
    FT_Done_Face(r.face);
    FT_Done_FreeType(r.lib);
    /* Written whole or not at all, so a failed run never leaves a half file
     * that the build would take as up to date. */
    if (rc == 0 && rename(tmp.c_str(), out_file) != 0) rc = 1;
    if (rc != 0) remove(tmp.c_str());
    return rc;
}
