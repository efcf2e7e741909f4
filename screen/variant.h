/* variant.h -- the toolkit's variant record (internal to screen/).
 *
 * hwcheck and benchtest share one toolkit; everything in which they differ is
 * a field here, chosen once at start-up with ui_select_variant. Each variant
 * lives in its own source so that a program links only the font it uses.
 */
#pragma once

#include "screen/ggl.h"
#include "screen/font.h"

struct ui_variant {
    const char* name;           /* "hwcheck" or "benchtest" */
    const char* log_tag;        /* Android log tag of the toolkit's messages */
    int log_priority;           /* priority of those messages */
    int benchtest;              /* 1: header-line menus, recvkey mapping, black drawing */
    int row_height;             /* text grid, pixels */
    int col_width;
    int log_grid;               /* log "fb_h=..., rows=..." at ui_init */
    int log_wait_key;           /* ui_wait_key logs each key */
    int log_input_keys;         /* the input thread logs every non-trackball key record */
    int pan_sets_virtual_height;/* fb_set_active writes yres_virtual = 2 * yres */
    /* Expands the variant's compiled-in font into the process font; 0 or -1. */
    int (*load_font)();
    /* Draws text in the variant's font; returns the x after the last glyph. */
    int (*draw_text)(GGLContext* c, int x, int baseline, const char* text);
};

/* The selected variant (hwcheck unless ui_select_variant chose another). */
const ui_variant* ui_current_variant();

/* Process fonts: expand the given data once; later calls return the first result. */
int font_load_glyph(const glyph_font_data* d);
int font_load_strip(const strip_font_data* d);

/* Toolkit log with the variant's tag and priority. */
void ui_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
