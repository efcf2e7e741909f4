/* png_image.cpp -- framebuffer pages to PNG with libpng's simplified API. */
#include "sim/models/png_image.h"

#include <errno.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace sim {

// Checks a view's geometry, unpacks it to packed RGB, has libpng encode that in memory and, for
// files, puts the bytes in place by rename. write_png goes through encode_png, so it touches the
// disk only once a whole picture has been encoded. The layout sets the pixel size, which the
// stride check and the pixel address both use.
PixelLayout layout_for_depth(int bits_per_pixel) {
    return bits_per_pixel == 16 ? PixelLayout::RGB565 : PixelLayout::RGBA8888;
}

int bytes_per_pixel(PixelLayout layout) { return layout == PixelLayout::RGB565 ? 2 : 4; }

// x and y are not checked here: the caller keeps them inside the view, as to_rgb's loops do after
// check_view has passed.
void pixel_rgb(const PixelView& v, int x, int y, uint8_t rgb[3]) {
    const uint8_t* p = v.data + (size_t)y * v.stride + (size_t)x * bytes_per_pixel(v.layout);
    if (v.layout == PixelLayout::RGB565) {
        unsigned w = (unsigned)p[0] | ((unsigned)p[1] << 8);
        unsigned r = (w >> 11) & 0x1f, g = (w >> 5) & 0x3f, b = w & 0x1f;
        // A 5-bit 16 becomes 128 | 4 = 132 and a 6-bit 32 becomes 128 | 2 = 130; shifting alone
        // would top out at 248 and 252.
        rgb[0] = (uint8_t)((r << 3) | (r >> 2));
        rgb[1] = (uint8_t)((g << 2) | (g >> 4));
        rgb[2] = (uint8_t)((b << 3) | (b >> 2));
    } else {
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
    }
}

static bool check_view(const PixelView& v, std::string& err) {
    // The upper bound keeps to_rgb's buffer to at most 16384 * 16384 * 3 = 805306368 bytes.
    if (!v.data || v.width <= 0 || v.height <= 0 || v.width > 16384 || v.height > 16384) {
        err = "bad picture geometry " + std::to_string(v.width) + "x" + std::to_string(v.height);
        return false;
    }
    // A longer stride is fine, since pixel_rgb steps by stride and skips the padding. An RGB565
    // line of 480 pixels needs at least 960 bytes.
    if (v.stride < (size_t)v.width * bytes_per_pixel(v.layout)) {
        err = "line stride " + std::to_string(v.stride) + " shorter than a line";
        return false;
    }
    return true;
}

/* Packs the view into tightly packed 8-bit RGB rows. */
static std::vector<uint8_t> to_rgb(const PixelView& v) {
    std::vector<uint8_t> rgb((size_t)v.width * v.height * 3);
    uint8_t* o = rgb.data();
    for (int y = 0; y < v.height; y++)
        for (int x = 0; x < v.width; x++, o += 3) pixel_rgb(v, x, y, o);
    return rgb;
}

static void init_image(png_image& img, const PixelView& v) {
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)v.width;
    img.height = (png_uint_32)v.height;
    img.format = PNG_FORMAT_RGB;
    /* Speed over size: the viewer encodes a frame at each change. */
    img.flags = PNG_IMAGE_FLAG_FAST;
}

bool encode_png(const PixelView& v, std::vector<uint8_t>& out, std::string& err) {
    if (!check_view(v, err)) return false;
    std::vector<uint8_t> rgb = to_rgb(v);
    png_image img;
    init_image(img, v);
    png_alloc_size_t size = 0;
    /* First pass measures, second pass writes. */
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
        err = std::string("png encoder: ") + img.message;
        png_image_free(&img);
        return false;
    }
    out.resize(size);
    // Set up afresh so that nothing the measuring pass left in the struct reaches the second pass.
    init_image(img, v);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
        err = std::string("png encoder: ") + img.message;
        png_image_free(&img);
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

bool write_png(const PixelView& v, const char* path, std::string& err) {
    std::vector<uint8_t> data;
    if (!encode_png(v, data, err)) return false;
    std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
    FILE* f = ::fopen(tmp.c_str(), "wb");
    if (!f) {
        err = std::string("cannot write ") + path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that it runs even after a short write; it also
    // reports buffered bytes that could not be flushed.
    ok = (fclose(f) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path) != 0) {
        err = std::string("cannot write ") + path + ": " + strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
