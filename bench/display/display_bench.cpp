/* display_bench.cpp -- cost of one viewer picture.
 *
 * Prints:
 *   viewer_png_32: MS ms (REF ms reference, ratio R)
 *   viewer_png_16: MS ms (REF ms reference, ratio R)
 *     encoding the displayed page of a 480x854 panel (the demo's screen:
 *     bands and text) as the PNG that `shot` writes and the viewer serves,
 *     at 32 and 16 bits, against copying that page out of the framebuffer
 *     (what the viewer does before encoding). The viewer asks for a new
 *     picture only when the frame changed, at most four times a second, so
 *     this bounds the simulator's time spent on the viewer.
 * Each figure is the median of 31 runs.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/models/png_image.h"
#include "tools/demo/canvas.h"

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

template <typename F>
double median_ms(F&& f) {
    std::vector<double> t;
    for (int i = 0; i < 31; i++) {
        double a = now_ms();
        f();
        t.push_back(now_ms() - a);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int run(int depth) {
    demo::Canvas c(480, 854, depth / 8);
    demo::draw_screen(c, 116, 3, 240, 400);
    sim::PixelView v{c.pixels.data(), c.width, c.height, (size_t)c.width * (depth / 8),
                     sim::layout_for_depth(depth)};
    std::vector<uint8_t> copy(c.size()), png;
    std::string err;
    if (!sim::encode_png(v, png, err)) {
        fprintf(stderr, "encode: %s\n", err.c_str());
        return 1;
    }
    volatile uint8_t sink = 0;
    double ref = median_ms([&] {
        memcpy(copy.data(), c.pixels.data(), c.size());
        sink = sink + copy[copy.size() / 2];
    });
    double enc = median_ms([&] { sim::encode_png(v, png, err); });
    printf("viewer_png_%d: %.3f ms (%.3f ms reference, ratio %.1f)\n", depth, enc, ref,
           ref > 0 ? enc / ref : 0.0);
    return 0;
}

}  // namespace

int main() { return run(32) | run(16); }
