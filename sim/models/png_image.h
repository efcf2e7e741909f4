/* png_image.h -- framebuffer pages to PNG, for `handsim shot` and the viewer.
 *
 * The simulated framebuffer holds pixels in one of the two layouts the
 * drivers offer: RGB565 (16 bits, little-endian words, red in the top five
 * bits) or RGBA8888 (32 bits, bytes R, G, B, A in memory). PNG output is
 * always 8-bit RGB: alpha is dropped because the panel shows no transparency.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

enum class PixelLayout { RGB565, RGBA8888 };

struct PixelView {
    const uint8_t* data = nullptr;  /* first pixel of the page */
    int width = 0;                  /* pixels */
    int height = 0;                 /* pixels */
    size_t stride = 0;              /* bytes per line */
    PixelLayout layout = PixelLayout::RGBA8888;
};

/* The layout of a framebuffer of the given depth: 16 bits is RGB565, any
 * other depth RGBA8888 (what the test programs assume too). */
PixelLayout layout_for_depth(int bits_per_pixel);
int bytes_per_pixel(PixelLayout layout);

/* One pixel as 8-bit R, G, B; RGB565 components are widened by replicating
 * their top bits so that full intensity stays 255. */
void pixel_rgb(const PixelView& v, int x, int y, uint8_t rgb[3]);

/* Encodes the view as a PNG into out. False with a message in err on bad
 * geometry or an encoder failure. */
bool encode_png(const PixelView& v, std::vector<uint8_t>& out, std::string& err);
/* Writes the view as a PNG file: written to a temporary beside path and
 * renamed, so a reader never sees half a file. */
bool write_png(const PixelView& v, const char* path, std::string& err);

}  // namespace sim
