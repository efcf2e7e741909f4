/* png_test.cpp -- framebuffer pixels to PNG: both layouts, padded lines, and
 * refusal of bad geometry. Decodes the result with libpng and compares. */
#include <gtest/gtest.h>

#include <png.h>
#include <string.h>

#include <vector>

#include "sim/models/png_image.h"

namespace {

/* Decodes a PNG to 8-bit RGB. */
std::vector<uint8_t> decode(const std::vector<uint8_t>& png, int* w, int* h) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    // On either failure the result is empty and w and h keep the caller's values, so the zeros set
    // before the call show up as mismatches.
    if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
    // Must be set before the buffer is sized, because PNG_IMAGE_SIZE works from the format: 2x2
    // RGB gives 12 bytes.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return {};
    *w = (int)img.width;
    *h = (int)img.height;
    return rgb;
}

struct Case {
    const char* name;
    sim::PixelLayout layout;
    std::vector<uint8_t> bytes;  /* 2x2 pixels, each line padded to 'stride' */
    // In bytes, not pixels: a 2-pixel RGB565 line takes 4, so a stride of 6 leaves 2 bytes of
    // padding.
    size_t stride;
    std::vector<uint8_t> rgb;    /* expected, 4 pixels */
};

}  // namespace

TEST(Png, PixelLayouts) {
    // Alpha differs between pixels (255, 0, 255, 40) so that blending or premultiplying would
    // change the colours. For 0x8410, repeating the high bits gives red 16<<3 | 16>>2 = 132 and
    // green 32<<2 | 32>>4 = 130. Padding read as pixels would bring 0xee bytes into the result.
    const Case cases[] = {
        {"rgba8888 bytes R,G,B,A; alpha dropped",
         sim::PixelLayout::RGBA8888,
         {255, 0, 0, 255, 0, 255, 0, 0, /**/ 0, 0, 255, 255, 10, 20, 30, 40},
         8,
         {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}},
        {"rgb565 little-endian words, full scale stays 255",
         sim::PixelLayout::RGB565,
         {0x00, 0xf8, 0xe0, 0x07, /**/ 0x1f, 0x00, 0xff, 0xff},
         4,
         {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}},
        {"rgb565 with padded lines, mid-scale components",
         sim::PixelLayout::RGB565,
         /* 0x8410: r=16 g=32 b=16 -> 132,130,132; padding bytes 0xee */
         {0x10, 0x84, 0x00, 0x00, 0xee, 0xee, /**/ 0x00, 0x00, 0x10, 0x84, 0xee, 0xee},
         6,
         {132, 130, 132, 0, 0, 0, 0, 0, 0, 132, 130, 132}},
    };
    for (const Case& c : cases) {
        sim::PixelView v{c.bytes.data(), 2, 2, c.stride, c.layout};
        std::vector<uint8_t> png;
        std::string err;
        // Stops the test here on failure, so decode never gets the output of a failed encode.
        ASSERT_TRUE(sim::encode_png(v, png, err)) << c.name << ": " << err;
        int w = 0, h = 0;
        std::vector<uint8_t> rgb = decode(png, &w, &h);
        EXPECT_EQ(w, 2) << c.name;
        EXPECT_EQ(h, 2) << c.name;
        EXPECT_EQ(rgb, c.rgb) << c.name;
    }
}

TEST(Png, BadGeometryIsRefused) {
    uint8_t px[16] = {};
    // Each view breaks one rule and is otherwise valid: two RGBA lines of 8 bytes fill px exactly,
    // and a stride of 7 is one byte short.
    const sim::PixelView views[] = {
        {nullptr, 2, 2, 8, sim::PixelLayout::RGBA8888},
        {px, 0, 2, 8, sim::PixelLayout::RGBA8888},
        {px, 2, -1, 8, sim::PixelLayout::RGBA8888},
        {px, 2, 2, 7, sim::PixelLayout::RGBA8888},  /* stride shorter than a line */
    };
    for (const auto& v : views) {
        std::vector<uint8_t> png;
        std::string err;
        EXPECT_FALSE(sim::encode_png(v, png, err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(Png, WriteFailsCleanlyOnBadPath) {
    uint8_t px[16] = {};
    // The geometry is valid, so the failure has to come from the path, which the message must
    // name.
    sim::PixelView v{px, 2, 2, 8, sim::PixelLayout::RGBA8888};
    std::string err;
    EXPECT_FALSE(sim::write_png(v, "/nonexistent-dir/shot.png", err));
    EXPECT_NE(err.find("/nonexistent-dir/shot.png"), std::string::npos) << err;
}
