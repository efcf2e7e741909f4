/* ggl.cpp -- rectangle fills and A8 mask blits into RGB 565 / RGBA 8888 surfaces. */
#include "screen/ggl.h"

#include <stdlib.h>
#include <string.h>

// Paints clipped rectangles into memory surfaces, either as flat colour or through an alpha mask.
// The setters only record state in the context; ggl_recti reads it when called, so buffer, colour,
// blending and texture have to be set beforehand. Binding copies the surface descriptor but not
// its pixels, so the pixel memory must stay valid while it is bound. Blending happens in 8-bit
// channels: load widens a destination pixel, factor and blend1 mix it with the colour, and store
// packs the result into the surface format.
static_assert(sizeof(GGLSurface) == 32 || sizeof(void*) == 4, "surface descriptor is 32 bytes");

// The zeroed allocation leaves both surfaces without data, so ggl_recti draws nothing until a
// colour buffer is bound. The starting colour is opaque black, with blending and texturing off.
int gglInit(GGLContext** out) {
    GGLContext* c = static_cast<GGLContext*>(calloc(1, sizeof(GGLContext)));
    if (!c) return -1;
    c->color[3] = 255;
    c->colorx[3] = 0x10000;
    c->blend_src = GGL_ONE;
    c->blend_dst = GGL_ZERO;
    c->tex_env = GGL_REPLACE;
    *out = c;
    return 0;
}

void gglUninit(GGLContext* c) { free(c); }

void ggl_color_buffer(GGLContext* c, const GGLSurface* s) {
    if (s) c->cbuf = *s;
    else memset(&c->cbuf, 0, sizeof c->cbuf);
}

// Clamps first, then rounds to nearest: 0x8000 (one half) gives 128.
static uint8_t fixed_to_u8(GGLfixed v) {
    if (v <= 0) return 0;
    if (v >= 0x10000) return 255;
    return uint8_t((int64_t(v) * 255 + 0x8000) >> 16);
}

void ggl_color4xv(GGLContext* c, const GGLfixed rgba[4]) {
    for (int i = 0; i < 4; i++) {
        c->colorx[i] = rgba[i];
        c->color[i] = fixed_to_u8(rgba[i]);
    }
}

void ggl_enable(GGLContext* c, uint32_t cap) {
    if (cap == GGL_BLEND) c->blend = true;
    else if (cap == GGL_TEXTURE_2D) c->texture = true;
}

void ggl_disable(GGLContext* c, uint32_t cap) {
    if (cap == GGL_BLEND) c->blend = false;
    else if (cap == GGL_TEXTURE_2D) c->texture = false;
}

void ggl_blend_func(GGLContext* c, uint32_t src, uint32_t dst) {
    c->blend_src = src;
    c->blend_dst = dst;
}

void ggl_active_texture(GGLContext* c, int unit) { c->active_unit = unit; }

void ggl_bind_texture(GGLContext* c, const GGLSurface* s) {
    if (s) c->tex = *s;
    else memset(&c->tex, 0, sizeof c->tex);
}

void ggl_tex_envi(GGLContext* c, uint32_t target, uint32_t pname, uint32_t param) {
    if (target == GGL_TEXTURE_ENV && pname == GGL_TEXTURE_ENV_MODE) c->tex_env = param;
}

// Stores only the offset between texel and pixel. With s = 0 and x = 100, tex_dx is -100, so pixel
// 103 reads texel 3.
void ggl_tex_origin(GGLContext* c, int s, int t, int x, int y) {
    c->tex_dx = s - x;
    c->tex_dy = t - y;
}

namespace {

/* Blend factor (0-255) for source alpha sa. */
inline unsigned factor(uint32_t f, unsigned sa) {
    switch (f) {
    case GGL_ONE: return 255;
    case GGL_SRC_ALPHA: return sa;
    case GGL_ONE_MINUS_SRC_ALPHA: return 255 - sa;
    // GGL_ZERO lands here, as does a factor this rasteriser does not implement.
    default: return 0;
    }
}

// Adding 127 rounds the division to nearest. The clamp matters when the factors sum to more than
// 255: GGL_ONE with GGL_ONE_MINUS_SRC_ALPHA at alpha 100 turns 200 over 200 into 322, which would
// wrap in a byte.
inline unsigned blend1(unsigned s, unsigned d, unsigned fs, unsigned fd) {
    unsigned v = (s * fs + d * fd + 127) / 255;
    return v > 255 ? 255 : v;
}

struct Pixel {
    unsigned r, g, b, a;
};

inline Pixel load(const GGLSurface& s, uint8_t* p) {
    if (s.format == GGL_PIXEL_FORMAT_RGB_565) {
        uint16_t v;
        memcpy(&v, p, 2);
        unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // Repeating the top bits in the low ones maps full scale to full scale: 31 becomes 255 and
        // 16 becomes 132. store shifts them out again, so an unblended load and store keeps the
        // value. RGB 565 has no alpha and reads as opaque.
        return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2), 255};
    }
    return {p[0], p[1], p[2], p[3]};
}

inline void store(const GGLSurface& s, uint8_t* p, Pixel v) {
    if (s.format == GGL_PIXEL_FORMAT_RGB_565) {
        uint16_t w = uint16_t(((v.r >> 3) << 11) | ((v.g >> 2) << 5) | (v.b >> 3));
        memcpy(p, &w, 2);
        return;
    }
    p[0] = uint8_t(v.r);
    p[1] = uint8_t(v.g);
    p[2] = uint8_t(v.b);
    p[3] = uint8_t(v.a);
}

inline int bpp(uint8_t format) {
    // Zero marks a format that cannot be drawn into, A 8 included; ggl_recti returns on it.
    return format == GGL_PIXEL_FORMAT_RGB_565 ? 2 : format == GGL_PIXEL_FORMAT_RGBA_8888 ? 4 : 0;
}

}  // namespace

void ggl_recti(GGLContext* c, int l, int t, int r, int b) {
    const GGLSurface& cb = c->cbuf;
    const int bytes = bpp(cb.format);
    if (!cb.data || bytes == 0) return;
    // Clipping comes before any address is computed, because a negative l or y would turn into a
    // huge offset once cast to size_t.
    if (l < 0) l = 0;
    if (t < 0) t = 0;
    if (r > int(cb.width)) r = int(cb.width);
    if (b > int(cb.height)) b = int(cb.height);
    if (l >= r || t >= b) return;

    // With texturing enabled but no A 8 texture bound, the rectangle is filled as if texturing
    // were off.
    const bool textured = c->texture && c->tex.data && c->tex.format == GGL_PIXEL_FORMAT_A_8;
    const Pixel src = {c->color[0], c->color[1], c->color[2], c->color[3]};
    Pixel opaque = src;
    /* Without blending the written pixel is the source as it stands. */
    uint8_t packed[4];
    store(cb, packed, opaque);
    // An opaque colour under the usual alpha blend has factors 255 and 0, which reproduce the
    // source exactly, so the destination need not be read.
    const bool plain_fill = !textured && (!c->blend || (src.a == 255 && c->blend_src == GGL_SRC_ALPHA &&
                                                        c->blend_dst == GGL_ONE_MINUS_SRC_ALPHA));

    for (int y = t; y < b; y++) {
        // Stride counts pixels, not bytes, hence the multiplication after the column is added.
        uint8_t* row = cb.data + (size_t(y) * cb.stride + size_t(l)) * bytes;
        if (plain_fill) {
            if (bytes == 4) {
                for (int x = l; x < r; x++, row += 4) memcpy(row, packed, 4);
            } else {
                for (int x = l; x < r; x++, row += 2) memcpy(row, packed, 2);
            }
            continue;
        }
        const uint8_t* texrow = nullptr;
        int ty = y + c->tex_dy;
        if (textured) {
            if (ty < 0 || ty >= int(c->tex.height)) continue;  /* transparent outside the texture */
            texrow = c->tex.data + size_t(ty) * c->tex.stride;
        }
        for (int x = l; x < r; x++, row += bytes) {
            unsigned sa = src.a;
            if (textured) {
                int tx = x + c->tex_dx;
                if (tx < 0 || tx >= int(c->tex.width)) continue;
                // The texel replaces the colour's own alpha rather than scaling it, so a
                // translucent current colour does not fade a mask.
                sa = texrow[tx];
                if (sa == 0 && c->blend) continue;  /* nothing to paint: fast path for glyph background */
            }
            if (!c->blend) {
                store(cb, row, Pixel{src.r, src.g, src.b, sa});
                continue;
            }
            if (sa == 255 && c->blend_src == GGL_SRC_ALPHA && c->blend_dst == GGL_ONE_MINUS_SRC_ALPHA) {
                memcpy(row, packed, size_t(bytes));
                continue;
            }
            Pixel d = load(cb, row);
            // For example, alpha 128 gives factors 128 and 127, so white over black comes out as
            // 128.
            unsigned fs = factor(c->blend_src, sa), fd = factor(c->blend_dst, sa);
            /* Colour by the blend function; alpha composited "over", so an
             * opaque screen stays opaque under translucent drawing. */
            store(cb, row, Pixel{blend1(src.r, d.r, fs, fd), blend1(src.g, d.g, fs, fd),
                                 blend1(src.b, d.b, fs, fd), blend1(255, d.a, sa, 255 - sa)});
        }
    }
}
