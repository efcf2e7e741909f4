/* canvas.h -- the demo's drawing: filled rectangles and a 5x7 bitmap font on a
 * plain pixel buffer in the framebuffer's layout (RGB565 or RGBA8888). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace demo {

struct Canvas {
    int width = 0;                 /* pixels */
    int height = 0;                /* pixels */
    int bytes_per_pixel = 4;       /* 2: RGB565, 4: bytes R, G, B, A */
    std::vector<uint8_t> pixels;   /* width * height * bytes_per_pixel */

    Canvas(int w, int h, int bpp);
    size_t size() const { return pixels.size(); }
    /* Fills [x1, x2) x [y1, y2), clipped to the canvas. */
    void fill(int x1, int y1, int x2, int y2, uint8_t r, uint8_t g, uint8_t b);
    /* Draws text with its top-left corner at (x, y), each font pixel a
     * scale x scale square; lower case is drawn as upper case, characters
     * without a glyph as a box. Returns the x after the last character. */
    int text(int x, int y, const char* s, int scale, uint8_t r, uint8_t g, uint8_t b);
};

/* Width of text in pixels at the given scale (6 font columns per character,
 * the sixth a space). */
int text_width(const char* s, int scale);

/* Name of a Linux key code the handset has ("POWER" for 116), or nullptr. */
const char* key_name(int code);

/* The demo screen: coloured bands, a title, the last key and the last touch.
 * last_key < 0 means none yet; touch_x < 0 means no touch yet. */
void draw_screen(Canvas& c, int last_key, int key_count, int touch_x, int touch_y);

}  // namespace demo
