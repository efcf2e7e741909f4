/* fb.h -- framebuffer surface: two display pages, one off-screen memory
 * surface that all drawing goes to, and the drawing primitives on it.
 *
 * Frames are drawn into the memory surface and shown by fb_flip, which copies
 * the frame into the hidden page and pans the display to it, so a partial
 * frame is never visible. Drawing calls may come from the main thread and from
 * one item worker at a time; each primitive (fill, text, flip) is atomic, and
 * the current colour is kept per thread (a thread that never set one draws in
 * the colour last set by any thread), so a worker's text keeps its colour while
 * the main thread draws the softkey bar.
 */
#pragma once

#include "screen/ggl.h"

/* 0 on success, -1 on failure (messages on standard error). Builds the font
 * first; on failure width and height stay 0 and drawing goes nowhere. */
int fb_init();
/* Releases the framebuffer descriptor and the memory surface and returns the
 * console to text mode. */
void fb_exit();
/* Presents the memory surface: copy into the hidden page, pan to it. */
void fb_flip();
/* Pans the display to page 0 or 1 (prints "active fb swap failed" on error). */
void fb_set_active(int page);
int fb_width();
int fb_height();
/* Current colour, 8-bit components; passed on as (v * 257) + 1 in 16.16. */
void fb_set_color(int r, int g, int b, int a);
/* Fills [x1, x2) x [y1, y2) in the current colour. */
void fb_fill_rect(int x1, int y1, int x2, int y2);
/* Draws text in the current colour from pixel x with its baseline at y, in
 * the font of the selected variant (UTF-8 glyph font or GB2312 strip font);
 * returns the x after the last glyph. */
int fb_draw_text(int x, int baseline, const char* text);

/* The 16.16 value fb_set_color passes for an 8-bit component. */
constexpr GGLfixed fb_component_fixed(int v) { return v * 257 + 1; }

/* Inspection for tests and benchmarks. */
const GGLSurface* fb_memory_surface();  /* nullptr before a successful fb_init */
int fb_active_page();                   /* 0 or 1 */
int fb_bytes_per_pixel();               /* 2 or 4, 0 when closed */
const GGLContext* fb_context();         /* the renderer context (after fb_init or fb_use_surface) */
/* Draws on a caller's surface instead of the framebuffer (nullptr restores
 * the framebuffer's memory surface); width and height follow the surface.
 * Lets the rasteriser, fonts and layout be tested without a display. */
void fb_use_surface(const GGLSurface* s);
/* Called (outside every lock) after each fb_flip, also when no display is
 * open: lets a caller wait for a frame instead of guessing. nullptr clears. */
void fb_set_flip_hook(void (*hook)(void* arg), void* arg);
