/* fb.cpp -- framebuffer pages, the off-screen memory surface, and the drawing
 * primitives on it. */
#include "screen/fb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <mutex>

#include "platform/hw.h"
#include "platform/hw_fb.h"
#include "screen/font.h"
#include "screen/variant.h"

namespace {

struct fb_state {
    int tty = -1;                 /* console, -1 when closed */
    int fd = -1;                  /* framebuffer device, -1 when closed */
    fb_var_screeninfo vi{};       /* as read from the driver; written back when panning */
    GGLSurface page[2]{};         /* the two display pages on the mapping */
    int pages = 0;                /* display pages the mapping holds (1 or 2) */
    GGLSurface mem{};             /* off-screen surface all drawing goes to */
    int active = 0;               /* page being displayed */
    int bpp = 0;                  /* bytes per pixel, 0 when closed */
    GGLContext* gl = nullptr;     /* created once, never destroyed */
    const GGLSurface* target = nullptr;  /* a caller's surface (fb_use_surface) */
};

fb_state g_fb;

/* Serialises the drawing primitives: each fill, text run and flip is atomic
 * with respect to the others, so two threads never interleave their use of
 * the one context (bound texture, colour) or tear a frame mid-copy. It is a
 * leaf lock: nothing else is taken while it is held. */
std::mutex g_draw_mutex;

/* The colour last set by any thread, and each thread's own colour. A thread
 * that never set a colour draws in the last one set anywhere. */
struct rgba8 {
    int set;
    uint8_t r, g, b, a;
};
rgba8 g_last_color = {1, 255, 255, 255, 255};
thread_local rgba8 t_color = {0, 0, 0, 0, 0};

GGLContext* context() {
    if (!g_fb.gl) {
        if (gglInit(&g_fb.gl) != 0) return nullptr;
        ggl_active_texture(g_fb.gl, 0);
        ggl_enable(g_fb.gl, GGL_BLEND);
        ggl_blend_func(g_fb.gl, GGL_SRC_ALPHA, GGL_ONE_MINUS_SRC_ALPHA);
    }
    return g_fb.gl;
}

/* With the draw lock held: the context, bound to the current target, in the
 * calling thread's colour. nullptr when there is nothing to draw on. */
GGLContext* begin_draw() {
    GGLContext* gl = context();
    if (!gl) return nullptr;
    const GGLSurface* s = g_fb.target ? g_fb.target : &g_fb.mem;
    if (!s->data) return nullptr;
    ggl_color_buffer(gl, s);
    const rgba8& c = t_color.set ? t_color : g_last_color;
    const GGLfixed x[4] = {fb_component_fixed(c.r), fb_component_fixed(c.g), fb_component_fixed(c.b),
                           fb_component_fixed(c.a)};
    ggl_color4xv(gl, x);
    return gl;
}

/* A device call that fails with EINTR (a signal came in) or EAGAIN (the
 * driver is busy for the moment) is tried again, up to kTries times in all,
 * with a short pause before each retry of an EAGAIN. Any other failure, or
 * the last one, is returned as it is, errno kept. */
constexpr int kTries = 5;

template <typename T, typename Call>
T retry_transient(T failed, Call call) {
    for (int attempt = 1;; attempt++) {
        T r = call();
        if (r != failed || attempt == kTries || (errno != EINTR && errno != EAGAIN)) return r;
        if (errno == EAGAIN) hw::sleep_ms(10 * attempt);
    }
}

/* A set-up failure that leaves the program without a screen: the line on
 * standard error, and the same at error priority in the program's log, where
 * the operator's tools and the line's log collection see it. */
void __attribute__((format(printf, 1, 2))) report_no_screen(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", line);
    hw::log_print(hw::LOG_ERROR, ui_current_variant()->log_tag, "%s; running without a screen\n\n",
                  line);
}

}  // namespace

int fb_width() {
    if (g_fb.target) return int(g_fb.target->width);
    return g_fb.mem.data ? int(g_fb.vi.xres) : 0;
}

int fb_height() {
    if (g_fb.target) return int(g_fb.target->height);
    return g_fb.mem.data ? int(g_fb.vi.yres) : 0;
}

const GGLSurface* fb_memory_surface() { return g_fb.mem.data ? &g_fb.mem : nullptr; }
int fb_active_page() { return g_fb.active; }
int fb_bytes_per_pixel() { return g_fb.bpp; }
const GGLContext* fb_context() { return g_fb.gl; }

void fb_use_surface(const GGLSurface* s) {
    std::lock_guard<std::mutex> lock(g_draw_mutex);
    context();
    g_fb.target = s;
}

void fb_exit() {
    if (g_fb.fd >= 0) hw::close(g_fb.fd);
    g_fb.fd = -1;
    free(g_fb.mem.data);
    g_fb.mem = GGLSurface{};
    g_fb.bpp = 0;
    if (g_fb.tty >= 0) {
        hw::dev_ioctl(g_fb.tty, KDSETMODE, reinterpret_cast<void*>(uintptr_t(KD_TEXT)), 0);
        hw::close(g_fb.tty);
    }
    g_fb.tty = -1;
}

void fb_set_active(int page) {
    if (g_fb.fd < 0) return;
    if (page >= g_fb.pages) page = 0;
    g_fb.vi.yoffset = uint32_t(page) * g_fb.vi.yres;
    if (ui_current_variant()->pan_sets_virtual_height) g_fb.vi.yres_virtual = g_fb.vi.yres * 2;
    if (hw::dev_ioctl(g_fb.fd, FBIOPUT_VSCREENINFO, &g_fb.vi, sizeof g_fb.vi) < 0)
        fprintf(stderr, "active fb swap failed: %s\n", strerror(errno));
}

int fb_init() {
    if (!context()) {
        report_no_screen("fb_init: out of memory for the renderer");
        return -1;
    }
    if (font_init() != 0) fprintf(stderr, "fb_init: the font could not be built\n");
    if (g_fb.fd >= 0) return 0;  /* already open */

    g_fb.tty = retry_transient(-1, [] { return hw::open("/dev/tty0", O_RDWR | O_SYNC); });
    if (g_fb.tty < 0) {
        fprintf(stderr, "can't open /dev/tty0: %s\n", strerror(errno));
    } else if (retry_transient(-1, [] {
                   return hw::dev_ioctl(g_fb.tty, KDSETMODE, reinterpret_cast<void*>(uintptr_t(KD_GRAPHICS)), 0);
               }) < 0) {
        report_no_screen("failed KDSETMODE to KD_GRAPHICS on tty0: %s", strerror(errno));
        fb_exit();
        return -1;
    }

    int fd = retry_transient(-1, [] { return hw::open("/dev/graphics/fb0", O_RDWR); });
    if (fd < 0) {
        report_no_screen("cannot open fb0: %s", strerror(errno));
        fb_exit();
        return -1;
    }
    fprintf(stderr, "can open fb0\n");

    fb_fix_screeninfo fi{};
    fb_var_screeninfo vi{};
    if (retry_transient(-1, [&] { return hw::dev_ioctl(fd, FBIOGET_FSCREENINFO, &fi, sizeof fi); }) < 0 ||
        retry_transient(-1, [&] { return hw::dev_ioctl(fd, FBIOGET_VSCREENINFO, &vi, sizeof vi); }) < 0) {
        report_no_screen("failed to get fb0 info: %s", strerror(errno));
        hw::close(fd);
        fb_exit();
        return -1;
    }
    void* bits = retry_transient(MAP_FAILED, [&] {
        return hw::dev_mmap(nullptr, fi.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    });
    if (bits == MAP_FAILED || bits == nullptr) {
        report_no_screen("failed to mmap framebuffer: %s", strerror(bits ? errno : EINVAL));
        hw::close(fd);
        fb_exit();
        return -1;
    }

    const int bpp = vi.bits_per_pixel == 16 ? 2 : 4;
    const uint8_t format = bpp == 2 ? GGL_PIXEL_FORMAT_RGB_565 : GGL_PIXEL_FORMAT_RGBA_8888;
    const size_t frame = size_t(vi.xres) * vi.yres * size_t(bpp);
    if (frame == 0 || fi.smem_len < frame) {
        report_no_screen("failed to get fb0 info: %u bytes of memory for a %ux%u frame", fi.smem_len, vi.xres,
                         vi.yres);
        ::munmap(bits, fi.smem_len);
        hw::close(fd);
        fb_exit();
        return -1;
    }
    uint8_t* mem = static_cast<uint8_t*>(calloc(frame, 1));
    if (!mem) {
        report_no_screen("fb_init: out of memory for the frame");
        ::munmap(bits, fi.smem_len);
        hw::close(fd);
        fb_exit();
        return -1;
    }

    std::lock_guard<std::mutex> lock(g_draw_mutex);
    g_fb.fd = fd;
    g_fb.vi = vi;
    g_fb.bpp = bpp;
    /* A mapping too small for a second page would be written past its end:
     * such a display keeps one page and is redrawn in place. */
    g_fb.pages = fi.smem_len >= 2 * frame ? 2 : 1;
    if (g_fb.pages < 2) fprintf(stderr, "framebuffer: one page only (%u bytes), no page flipping\n", fi.smem_len);
    for (int i = 0; i < 2; i++) {
        GGLSurface& p = g_fb.page[i];
        p.version = sizeof(GGLSurface);
        p.width = vi.xres;
        p.height = vi.yres;
        p.stride = vi.xres;
        p.data = static_cast<uint8_t*>(bits) + (i < g_fb.pages ? size_t(i) * frame : 0);
        p.format = format;
    }
    g_fb.mem = g_fb.page[0];
    g_fb.mem.data = mem;
    fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", fd, int(vi.xres), int(vi.yres));
    g_fb.active = 0;
    fb_set_active(0);
    return 0;
}

namespace {
std::mutex g_hook_mutex;
void (*g_flip_hook)(void*) = nullptr;
void* g_flip_hook_arg = nullptr;
}  // namespace

void fb_set_flip_hook(void (*hook)(void* arg), void* arg) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_flip_hook = hook;
    g_flip_hook_arg = arg;
}

void fb_flip() {
    {
        std::lock_guard<std::mutex> lock(g_draw_mutex);
        if (g_fb.fd >= 0 && g_fb.mem.data) {
            g_fb.active = 1 - g_fb.active;
            const size_t frame = size_t(g_fb.mem.width) * g_fb.mem.height * size_t(g_fb.bpp);
            memcpy(g_fb.page[g_fb.active < g_fb.pages ? g_fb.active : 0].data, g_fb.mem.data, frame);
            fb_set_active(g_fb.active);
        }
    }
    void (*hook)(void*);
    void* arg;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_flip_hook;
        arg = g_flip_hook_arg;
    }
    if (hook) hook(arg);
}

void fb_set_color(int r, int g, int b, int a) {
    auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    rgba8 c = {1, clamp(r), clamp(g), clamp(b), clamp(a)};
    t_color = c;
    /* The renderer gets the colour when a draw begins (each thread draws in
     * its own last colour), so nothing is handed to it here. */
    std::lock_guard<std::mutex> lock(g_draw_mutex);
    g_last_color = c;
}

void fb_fill_rect(int x1, int y1, int x2, int y2) {
    std::lock_guard<std::mutex> lock(g_draw_mutex);
    GGLContext* gl = begin_draw();
    if (!gl) return;
    ggl_disable(gl, GGL_TEXTURE_2D);
    ggl_recti(gl, x1, y1, x2, y2);
}

int fb_draw_text(int x, int baseline, const char* text) {
    if (!text) return x;
    std::lock_guard<std::mutex> lock(g_draw_mutex);
    GGLContext* gl = begin_draw();
    if (!gl) return x;
    return ui_current_variant()->draw_text(gl, x, baseline, text);
}
