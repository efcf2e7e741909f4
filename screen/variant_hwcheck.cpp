/* variant_hwcheck.cpp -- hwcheck's toolkit: UTF-8 glyph font, 35x18 grid, bars. */
#include "platform/hw.h"
#include "screen/ui.h"
#include "screen/variant.h"

namespace {
int load_glyph_font() { return font_load_glyph(&glyph_font_builtin); }

int draw_glyph_text(GGLContext* c, int x, int baseline, const char* text) {
    const glyph_font* f = font_glyph();
    return f ? glyph_font_draw(c, f, x, baseline, text) : x;
}
}  // namespace

const ui_variant ui_variant_hwcheck = {
    "hwcheck", "FACTORY", hw::LOG_ERROR,
    /*benchtest=*/0, UI_ROW_HEIGHT, UI_COL_WIDTH,
    /*log_grid=*/1, /*log_wait_key=*/1, /*log_input_keys=*/0, /*pan_sets_virtual_height=*/0,
    load_glyph_font, draw_glyph_text,
};
