/* ggl.h -- the toolkit's small software rasteriser.
 *
 * A GGL-style context (context + GL enumerants) that draws into memory
 * surfaces: bind a colour buffer, set the current colour in 16.16 fixed point,
 * enable blending and 2D texturing, fill axis-aligned rectangles, and blit
 * A8 alpha masks with one texel per pixel. Surfaces are RGB 565, RGBA 8888
 * (bytes R, G, B, A) or A 8 (textures only). Nothing else is offered: the
 * toolkit draws only fills and glyph masks.
 *
 * Not thread-safe: a context is one drawing state; the framebuffer layer
 * serialises the threads that draw through it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t GGLfixed;  /* 16.16 fixed point: 0x10000 is 1.0 */

/* Pixel formats of GGLSurface::format. */
enum {
    GGL_PIXEL_FORMAT_RGBA_8888 = 1,
    GGL_PIXEL_FORMAT_RGB_565 = 4,
    GGL_PIXEL_FORMAT_A_8 = 8,
};

/* Capabilities, blend factors and texture enumerants (GL numbering). */
enum : uint32_t {
    GGL_BLEND = 0x0BE2,
    GGL_TEXTURE_2D = 0x0DE1,
    GGL_SRC_ALPHA = 0x0302,
    GGL_ONE_MINUS_SRC_ALPHA = 0x0303,
    GGL_ONE = 1,
    GGL_ZERO = 0,
    GGL_TEXTURE_ENV = 0x2300,
    GGL_TEXTURE_ENV_MODE = 0x2200,
    GGL_REPLACE = 0x1E01,
};

/* Surface descriptor: a colour buffer or a texture. */
struct GGLSurface {
    uint32_t version;  /* sizeof(GGLSurface): 32 */
    uint32_t width;    /* pixels */
    uint32_t height;   /* pixels */
    uint32_t stride;   /* pixels per line */
    uint8_t* data;     /* first pixel */
    uint8_t format;    /* GGL_PIXEL_FORMAT_* */
};

/* Drawing state. Fields are read by the drawing calls; set them through the
 * functions below. */
struct GGLContext {
    GGLSurface cbuf;          /* colour buffer (width 0 until bound) */
    GGLSurface tex;           /* texture of unit 0 (width 0 until bound) */
    GGLfixed colorx[4];       /* current colour as set, 16.16 */
    uint8_t color[4];         /* the same in 8 bits, R, G, B, A */
    bool blend;               /* GGL_BLEND enabled */
    bool texture;             /* GGL_TEXTURE_2D enabled */
    uint32_t blend_src;       /* source factor */
    uint32_t blend_dst;       /* destination factor */
    uint32_t tex_env;         /* texture environment mode (only GGL_REPLACE) */
    int32_t tex_dx, tex_dy;   /* texel = pixel + (tex_dx, tex_dy) */
    int active_unit;          /* only unit 0 exists */
};

/* 0 and a fresh context in *out, -1 when out of memory. */
int gglInit(GGLContext** out);
void gglUninit(GGLContext* c);

void ggl_color_buffer(GGLContext* c, const GGLSurface* s);
/* rgba: four 16.16 components; values are clamped to [0, 1]. */
void ggl_color4xv(GGLContext* c, const GGLfixed rgba[4]);
void ggl_enable(GGLContext* c, uint32_t cap);
void ggl_disable(GGLContext* c, uint32_t cap);
void ggl_blend_func(GGLContext* c, uint32_t src, uint32_t dst);
void ggl_active_texture(GGLContext* c, int unit);
void ggl_bind_texture(GGLContext* c, const GGLSurface* s);
void ggl_tex_envi(GGLContext* c, uint32_t target, uint32_t pname, uint32_t param);
/* One-to-one texture coordinates: texel (s, t) lands on pixel (x, y), and
 * neighbouring pixels take neighbouring texels. */
void ggl_tex_origin(GGLContext* c, int s, int t, int x, int y);
/* Fills [l, r) x [t, b), clipped to the colour buffer. With texturing on, each
 * pixel takes the current colour with the alpha of its A8 texel (texels
 * outside the texture are transparent); with blending on, the result is
 * blended by the blend function, otherwise written. */
void ggl_recti(GGLContext* c, int l, int t, int r, int b);
