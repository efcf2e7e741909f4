/* shot.cpp -- screenshot read-back for the screen tests. */
#include "tests/screen/shot.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>

#include "screen/font.h"
#include "screen/ggl.h"

namespace shot {

bool Image::load(const std::string& path, std::string* err) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        if (err) *err = std::string("cannot read ") + path + ": " + img.message;
        return false;
    }
    img.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE works from the format as well as the dimensions, so the format has to be set
    // before the buffer is sized.
    rgba.assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
        if (err) *err = std::string("cannot decode ") + path + ": " + img.message;
        png_image_free(&img);
        return false;
    }
    width = int(img.width);
    height = int(img.height);
    return true;
}

uint32_t Image::at(int x, int y) const {
    // Outside the image the result is above 0xFFFFFF, which near() rejects at any tolerance, so
    // boxes reaching past an edge simply match nothing there.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFF;
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return rgb(p[0], p[1], p[2]);
}

bool near(uint32_t a, uint32_t b, int tol) {
    if (a > 0xFFFFFF || b > 0xFFFFFF) return false;
    // Blue, green and red are tested separately: with tol 8, 0xF80000 matches 0xFF0000 (7 apart),
    // but 0xF00000 does not (15 apart).
    for (int s = 0; s < 24; s += 8)
        if (abs(int((a >> s) & 255) - int((b >> s) & 255)) > tol) return false;
    return true;
}

int count(const Image& img, int x0, int y0, int x1, int y1, uint32_t c, int tol) {
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) n += near(img.at(x, y), c, tol);
    return n;
}

int draw_alone(int width, int height, const std::function<int(GGLContext*)>& draw, std::vector<uint8_t>* px) {
    px->assign(size_t(width) * height * 4, 0);
    // The stride equals the width, in pixels, so pixel (x, y) starts at byte (y * width + x) * 4
    // of *px.
    GGLSurface s{sizeof(GGLSurface), uint32_t(width), uint32_t(height), uint32_t(width), px->data(),
                 GGL_PIXEL_FORMAT_RGBA_8888};
    GGLContext* gl;
    if (gglInit(&gl) != 0) return -1;
    ggl_color_buffer(gl, &s);
    ggl_enable(gl, GGL_BLEND);
    ggl_blend_func(gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
    const GGLfixed white[4] = {0x10000, 0x10000, 0x10000, 0x10000};
    ggl_color4xv(gl, white);
    int end = draw(gl);
    gglUninit(gl);
    return end;
}

int text_mismatches(const Image& img, int x, int baseline, const char* text, uint32_t fg, int* ink, int tol) {
    if (font_init() != 0 || !font_glyph()) return -1;
    const glyph_font* f = font_glyph();
    // Scratch row 0 stands for image row top: with baseline 100 and ascent 28, scratch row 5 is
    // compared with image row 77.
    const int top = baseline - f->ascent, h = 35;
    /* Draw the text alone on a scratch surface as wide as the image. */
    std::vector<uint8_t> px;
    int end = draw_alone(img.width, h, [&](GGLContext* gl) { return glyph_font_draw(gl, f, x, f->ascent, text); },
                         &px);
    if (end < 0) return -1;
    int bad = 0, inked = 0;
    for (int y = 0; y < h; y++)
        for (int px_x = x; px_x < end && px_x < img.width; px_x++) {
            // The surface starts with alpha 0, so any other alpha marks a pixel the text touched,
            // however faintly.
            bool is_ink = px[(size_t(y) * img.width + px_x) * 4 + 3] != 0;
            bool is_fg = near(img.at(px_x, top + y), fg, tol);
            inked += is_ink;
            // Both kinds of disagreement count, and ink falling above or below the image counts as
            // bad because at() matches no colour there.
            bad += is_ink != is_fg;
        }
    if (ink) *ink = inked;
    return bad;
}

}  // namespace shot
