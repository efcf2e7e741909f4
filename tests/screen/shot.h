/* shot.h -- reading back what a screenshot shows, without golden images.
 *
 * A test loads a `handsim shot` PNG and asks about regions: which colour a
 * band has, how many pixels of a colour a box holds, and whether a text is
 * drawn at a place, by drawing the same text with the toolkit's own font
 * on a scratch surface and comparing ink pixel by pixel.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct GGLContext;

namespace shot {

constexpr uint32_t rgb(int r, int g, int b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b); }

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  /* 4 bytes per pixel */
    /* Loads a PNG of any colour type; false with why in err. */
    bool load(const std::string& path, std::string* err = nullptr);
    uint32_t at(int x, int y) const;  /* 0xRRGGBB */
};

/* Colours equal within tol per channel (16-bit screens round colours). */
bool near(uint32_t a, uint32_t b, int tol = 8);
/* Pixels of [x0, x1) x [y0, y1) near colour c. */
int count(const Image& img, int x0, int y0, int x1, int y1, uint32_t c, int tol = 8);
/* Pixels where the image and the text drawn in the toolkit's glyph font at
 * (x, baseline) disagree: ink not in colour fg, or fg where there is no ink.
 * *ink (if given) receives the number of ink pixels of the text. */
int text_mismatches(const Image& img, int x, int baseline, const char* text, uint32_t fg, int* ink = nullptr,
                    int tol = 8);
/* Runs draw (which draws text in white and returns where it ended) on a
 * cleared RGBA scratch surface width x height, left in *px; draw's end, or
 * -1 when no context could be made. Any font's text comparison starts so. */
int draw_alone(int width, int height, const std::function<int(GGLContext*)>& draw, std::vector<uint8_t>* px);

}  // namespace shot
