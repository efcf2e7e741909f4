/* canvas.cpp -- the demo's rectangles, font and screen. */
#include "tools/demo/canvas.h"

#include <stdio.h>
#include <string.h>

namespace demo {

namespace {

/* 5x7 glyphs, one string of 7 rows x 5 columns each ('#' is ink). */
struct Glyph {
    char ch;
    // The adjacent literals join into one string read row by row: the cell in column gx of row gy
    // is at gy * 5 + gx.
    const char* rows;
};

// Holds capitals only, as glyph_for folds lower case before it searches. The order is free because
// the search is linear.
constexpr Glyph kFont[] = {
    {' ', "....." "....." "....." "....." "....." "....." "....."},
    {'0', ".###." "#...#" "#..##" "#.#.#" "##..#" "#...#" ".###."},
    {'1', "..#.." ".##.." "..#.." "..#.." "..#.." "..#.." ".###."},
    {'2', ".###." "#...#" "....#" "...#." "..#.." ".#..." "#####"},
    {'3', "#####" "...#." "..#.." "...#." "....#" "#...#" ".###."},
    {'4', "...#." "..##." ".#.#." "#..#." "#####" "...#." "...#."},
    {'5', "#####" "#...." "####." "....#" "....#" "#...#" ".###."},
    {'6', "..##." ".#..." "#...." "####." "#...#" "#...#" ".###."},
    {'7', "#####" "....#" "...#." "..#.." ".#..." ".#..." ".#..."},
    {'8', ".###." "#...#" "#...#" ".###." "#...#" "#...#" ".###."},
    {'9', ".###." "#...#" "#...#" ".####" "....#" "...#." ".##.."},
    {'A', ".###." "#...#" "#...#" "#####" "#...#" "#...#" "#...#"},
    {'B', "####." "#...#" "#...#" "####." "#...#" "#...#" "####."},
    {'C', ".###." "#...#" "#...." "#...." "#...." "#...#" ".###."},
    {'D', "####." "#...#" "#...#" "#...#" "#...#" "#...#" "####."},
    {'E', "#####" "#...." "#...." "####." "#...." "#...." "#####"},
    {'F', "#####" "#...." "#...." "####." "#...." "#...." "#...."},
    {'G', ".###." "#...#" "#...." "#.###" "#...#" "#...#" ".####"},
    {'H', "#...#" "#...#" "#...#" "#####" "#...#" "#...#" "#...#"},
    {'I', ".###." "..#.." "..#.." "..#.." "..#.." "..#.." ".###."},
    {'J', "..###" "...#." "...#." "...#." "...#." "#..#." ".##.."},
    {'K', "#...#" "#..#." "#.#.." "##..." "#.#.." "#..#." "#...#"},
    {'L', "#...." "#...." "#...." "#...." "#...." "#...." "#####"},
    {'M', "#...#" "##.##" "#.#.#" "#.#.#" "#...#" "#...#" "#...#"},
    {'N', "#...#" "#...#" "##..#" "#.#.#" "#..##" "#...#" "#...#"},
    {'O', ".###." "#...#" "#...#" "#...#" "#...#" "#...#" ".###."},
    {'P', "####." "#...#" "#...#" "####." "#...." "#...." "#...."},
    {'Q', ".###." "#...#" "#...#" "#...#" "#.#.#" "#..#." ".##.#"},
    {'R', "####." "#...#" "#...#" "####." "#.#.." "#..#." "#...#"},
    {'S', ".####" "#...." "#...." ".###." "....#" "....#" "####."},
    {'T', "#####" "..#.." "..#.." "..#.." "..#.." "..#.." "..#.."},
    {'U', "#...#" "#...#" "#...#" "#...#" "#...#" "#...#" ".###."},
    {'V', "#...#" "#...#" "#...#" "#...#" "#...#" ".#.#." "..#.."},
    {'W', "#...#" "#...#" "#...#" "#.#.#" "#.#.#" "#.#.#" ".#.#."},
    {'X', "#...#" "#...#" ".#.#." "..#.." ".#.#." "#...#" "#...#"},
    {'Y', "#...#" "#...#" ".#.#." "..#.." "..#.." "..#.." "..#.."},
    {'Z', "#####" "....#" "...#." "..#.." ".#..." "#...." "#####"},
    {':', "....." "..#.." "..#.." "....." "..#.." "..#.." "....."},
    {'-', "....." "....." "....." "#####" "....." "....." "....."},
    {'+', "....." "..#.." "..#.." "#####" "..#.." "..#.." "....."},
    {'=', "....." "....." "#####" "....." "#####" "....." "....."},
    {',', "....." "....." "....." "....." ".##.." "..#.." ".#..."},
    {'.', "....." "....." "....." "....." "....." ".##.." ".##.."},
    {'/', "....." "....#" "...#." "..#.." ".#..." "#...." "....."},
    {'(', "...#." "..#.." ".#..." ".#..." ".#..." "..#.." "...#."},
    {')', ".#..." "..#.." "...#." "...#." "...#." "..#.." ".#..."},
    {'#', ".#.#." ".#.#." "#####" ".#.#." "#####" ".#.#." ".#.#."},
};

// Drawn for characters without a glyph. It is not part of kFont, so the check below does not cover
// it and its 35 cells must be kept right by hand.
constexpr const char* kBox = "#####" "#...#" "#...#" "#...#" "#...#" "#...#" "#####";

/* Every glyph is 35 cells. */
constexpr bool glyphs_well_formed() {
    for (const Glyph& g : kFont) {
        size_t n = 0;
        while (g.rows[n]) n++;
        if (n != 35) return false;
    }
    return true;
}
// Canvas::text reads 35 cells without looking for the end of the string, so a glyph with a column
// missing has to stop the build.
static_assert(glyphs_well_formed(), "every glyph has 7 rows of 5 columns");

// Never returns null: 'a' gives the glyph of 'A', and an unknown character such as '!' gives the
// box.
const char* glyph_for(char ch) {
    if (ch >= 'a' && ch <= 'z') ch = (char)(ch - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.ch == ch) return g.rows;
    return kBox;
}

}  // namespace

// The cast makes the whole product size_t arithmetic, so a large screen does not overflow int. A
// 480 x 800 canvas at 2 bytes per pixel takes 768000 bytes.
Canvas::Canvas(int w, int h, int bpp)
    : width(w), height(h), bytes_per_pixel(bpp), pixels((size_t)w * h * bpp) {}

// The right and bottom edges are exclusive: x1 = 2 and x2 = 5 paint columns 2, 3 and 4. The
// rectangle is clipped to the canvas first, so callers may pass coordinates partly or wholly
// outside; an empty or reversed one paints nothing.
void Canvas::fill(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b) {
    if (x1 < 0) x1 = 0;
    if (y1 < 0) y1 = 0;
    if (x2 > width) x2 = width;
    if (y2 > height) y2 = height;
    if (x1 >= x2 || y1 >= y2) return;
    uint8_t px[4] = {r, g, b, 0xff};
    if (bytes_per_pixel == 2) {
        // Packs 5 bits of red, 6 of green and 5 of blue. Yellow (255, 255, 0) becomes 0xF800 |
        // 0x07E0 = 0xFFE0, stored low byte first as E0 FF whatever the host's byte order.
        uint16_t w = (uint16_t)(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
        px[0] = (uint8_t)(w & 0xff);
        px[1] = (uint8_t)(w >> 8);
    }
    for (int y = y1; y < y2; y++) {
        // Rows follow each other without padding, so the offset is computed from width alone.
        uint8_t* p = pixels.data() + ((size_t)y * width + x1) * bytes_per_pixel;
        // Copies the first bytes_per_pixel bytes of px, which has room for 4; a deeper format
        // would need a larger px.
        for (int x = x1; x < x2; x++, p += bytes_per_pixel) memcpy(p, px, bytes_per_pixel);
    }
}

// A character takes 5 columns and a blank one, and the last blank is counted too: "AB" at scale 3
// is 2 * 6 * 3 = 36 pixels.
int text_width(const char* s, int scale) { return (int)strlen(s) * 6 * scale; }

// Paints each ink cell as a square of scale by scale pixels and leaves the background alone. The
// result is the x after the last character, equal to x + text_width(s, scale), so more text can
// follow there. Parts off the canvas are clipped by fill.
int Canvas::text(int x, int y, const char* s, int scale, uint8_t r, uint8_t g, uint8_t b) {
    for (; *s; s++, x += 6 * scale) {
        const char* rows = glyph_for(*s);
        for (int gy = 0; gy < 7; gy++)
            for (int gx = 0; gx < 5; gx++)
                if (rows[gy * 5 + gx] == '#')
                    fill(x + gx * scale, y + gy * scale, x + (gx + 1) * scale,
                         y + (gy + 1) * scale, r, g, b);
    }
    return x;
}

// The codes are Linux input key codes. For others the result is null, which a caller must check
// before printing; draw_screen then shows the number alone.
const char* key_name(int code) {
    switch (code) {
        case 103: return "UP";
        case 108: return "DOWN";
        case 114: return "VOLUME DOWN";
        case 115: return "VOLUME UP";
        case 116: return "POWER";
        case 139: return "MENU";
        case 158: return "BACK";
        case 172: return "HOME";
        case 212: return "CAMERA";
        default: return nullptr;
    }
}

// Repaints the whole canvas on each call, so nothing of the previous screen remains. A negative
// last_key means no key yet, and a negative touch_x means no touch; touch_y is not looked at in
// that case.
void draw_screen(Canvas& c, int last_key, int key_count, int touch_x, int touch_y) {
    static const uint8_t bands[][3] = {
        {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0},
        {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {128, 128, 128},
    };
    const int n = (int)(sizeof bands / sizeof bands[0]);
    int top = c.height / 3;
    c.fill(0, 0, c.width, c.height, 0, 0, 0);
    // Both edges come from i * width / n, so neighbouring bands share an edge and the last ends
    // exactly at the width. At width 100 the edges are 0, 12, 25, 37, 50, 62, 75, 87 and 100, with
    // no gap left by the rounding.
    for (int i = 0; i < n; i++)
        c.fill(i * c.width / n, top, (i + 1) * c.width / n, c.height, bands[i][0], bands[i][1],
               bands[i][2]);

    int scale = c.width >= 400 ? 3 : 2;
    // Glyphs are 7 * scale high, so a line of 10 * scale leaves a gap of 3 * scale between rows of
    // text.
    int line = 10 * scale;
    int y = line / 2;
    c.text(line / 2, y, "HANDSET DEMO", scale + 1, 255, 255, 255);
    // The title is one scale larger and needs the extra line: at scale 3 it covers y 15 to 42, and
    // the next text starts at 75.
    y += 2 * line;
    char buf[64];
    if (last_key < 0) {
        snprintf(buf, sizeof buf, "PRESS A KEY");
    } else {
        const char* name = key_name(last_key);
        if (name)
            snprintf(buf, sizeof buf, "KEY %d %s", last_key, name);
        else
            snprintf(buf, sizeof buf, "KEY %d", last_key);
    }
    c.text(line / 2, y, buf, scale, 255, 255, 0);
    y += line;
    snprintf(buf, sizeof buf, "PRESSES %d", key_count);
    c.text(line / 2, y, buf, scale, 200, 200, 200);
    y += line;
    if (touch_x >= 0)
        snprintf(buf, sizeof buf, "TOUCH %d,%d", touch_x, touch_y);
    else
        snprintf(buf, sizeof buf, "TOUCH THE SCREEN");
    c.text(line / 2, y, buf, scale, 200, 200, 200);
    // Drawn last so that the cross lies over bands and text. Because fill excludes its far edges,
    // -6 and +7 give arms 13 pixels long centred on the touch: at x = 100 they cover 94 to 106.
    // Near a border fill cuts them off.
    if (touch_x >= 0) {
        c.fill(touch_x - 6, touch_y - 1, touch_x + 7, touch_y + 2, 255, 255, 255);
        c.fill(touch_x - 1, touch_y - 6, touch_x + 2, touch_y + 7, 255, 255, 255);
    }
}

}  // namespace demo
