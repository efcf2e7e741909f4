/* variant_benchtest.cpp -- benchtest's toolkit: GB2312 strip font, 30x20 grid,
 * header-line menus, recvkey mapping, the virtual height set when panning. */
#include "platform/hw.h"
#include "screen/ui.h"
#include "screen/variant.h"

namespace {
int load_strip_font() { return font_load_strip(&strip_font_builtin); }

int draw_strip_text(GGLContext* c, int x, int baseline, const char* text) {
    const strip_font* f = font_strip();
    return f ? strip_font_draw(c, f, x, baseline, text) : x;
}
}  // namespace

const ui_variant ui_variant_benchtest = {
    "benchtest", "BENCHTEST", hw::LOG_DEBUG,
    /*benchtest=*/1, ENG_ROW_HEIGHT, ENG_COL_WIDTH,
    /*log_grid=*/0, /*log_wait_key=*/0, /*log_input_keys=*/1, /*pan_sets_virtual_height=*/1,
    load_strip_font, draw_strip_text,
};
