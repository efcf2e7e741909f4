/* screenshot.cpp -- a JPEG of the page the panel shows (libjpeg, quality
 * 100, baseline), for the command socket's screenshot request. */
#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <vector>

#include <jpeglib.h>

#include "platform/hw_fb.h"
#include "tabulo/capture.h"
#include "tabulo/tabulo.h"

namespace {

// Maps the framebuffer device, converts its pixels row by row to 24-bit RGB and feeds each row to
// libjpeg, which writes the image to the path given by the caller. The opening step hands back a
// descriptor, a mapping and the screen geometry; the depth in that geometry picks one pixel
// converter, used for the whole picture. The descriptor and mapping belong to the capture function
// until it releases both at its end.
constexpr const char* FB_DEV = "/dev/graphics/fb0";

/* Turns one pixel of the mapping into red, green and blue. */
using PixelUnpacker = void (*)(const uint8_t* px, const struct fb_var_screeninfo& vi, uint8_t* rgb);

// Each field is shifted to the top of its byte, and the cast drops the bits of the fields above
// it. 0xF81F gives 248, 0, 248; full white gives 248, 252, 248, since the low bits stay zero.
void unpack_rgb565(const uint8_t* px, const struct fb_var_screeninfo&, uint8_t* rgb) {
    uint16_t v;
    memcpy(&v, px, 2);
    rgb[0] = static_cast<uint8_t>((v >> 11) << 3);
    rgb[1] = static_cast<uint8_t>((v >> 5) << 2);
    rgb[2] = static_cast<uint8_t>(v << 3);
}
// The driver reports channel offsets in bits, so a red offset of 16 reads px[2]. This lets one
// routine serve both RGB and BGR byte orders.
void unpack_bytes(const uint8_t* px, const struct fb_var_screeninfo& vi, uint8_t* rgb) {
    rgb[0] = px[vi.red.offset / 8];
    rgb[1] = px[vi.green.offset / 8];
    rgb[2] = px[vi.blue.offset / 8];
}
void unpack_black(const uint8_t*, const struct fb_var_screeninfo&, uint8_t* rgb) { rgb[0] = rgb[1] = rgb[2] = 0; }

PixelUnpacker set_pixel_unpacker(int bytes_per_pixel) {
    if (bytes_per_pixel == 2) return unpack_rgb565;
    if (bytes_per_pixel == 3 || bytes_per_pixel == 4) return unpack_bytes;
    TLOG("not supported format.");
    // An unsupported depth still yields a picture of the right dimensions, all black, instead of
    // failing the request.
    return unpack_black;
}

/* Where the page the panel shows lies in the mapping. */
struct FbPage {
    size_t first = 0;   /* offset of its first pixel */
    size_t line = 0;    /* bytes from one row to the next */
};

/* The displayed page: yoffset rows and xoffset pixels into the virtual
 * screen, rows line_length bytes apart (xres_virtual pixels when the driver
 * gives no line length). A page that would end outside the memory falls
 * back to the first one. */
FbPage displayed_page(const struct fb_fix_screeninfo& fi, const struct fb_var_screeninfo& vi) {
    const size_t bpp = vi.bits_per_pixel / 8;
    FbPage p;
    p.line = fi.line_length ? fi.line_length : size_t(std::max(vi.xres_virtual, vi.xres)) * bpp;
    p.line = std::max(p.line, size_t(vi.xres) * bpp);
    p.first = size_t(vi.yoffset) * p.line + size_t(vi.xoffset) * bpp;
    const size_t end = p.first + (vi.yres ? size_t(vi.yres - 1) * p.line : 0) + size_t(vi.xres) * bpp;
    if (fi.smem_len && end > fi.smem_len) {
        TLOG_AS("screen_shot", "page at %u,%u lies outside the %u bytes of %s, the first page is read.",
                vi.xoffset, vi.yoffset, fi.smem_len, FB_DEV);
        p.first = 0;
    }
    return p;
}

/* Opens and maps the framebuffer; -1 with the messages when it cannot be used. */
int fb_open(struct fb_var_screeninfo* vi, FbPage* page, void** bits, size_t* size) {
    int fd = hw::open(FB_DEV, O_RDWR);
    if (fd < 0) {
        TLOG_AS("screen_shot", "can't open %s.", FB_DEV);
        return -1;
    }
    struct fb_fix_screeninfo fi;
    if (hw::dev_ioctl(fd, FBIOGET_FSCREENINFO, &fi, sizeof fi) < 0 ||
        hw::dev_ioctl(fd, FBIOGET_VSCREENINFO, vi, sizeof *vi) < 0) {
        TLOG_AS("screen_shot", "%s is not a framebuffer.", FB_DEV);
        hw::close(fd);
        return -1;
    }
    *page = displayed_page(fi, *vi);
    *size = page->first + (vi->yres ? size_t(vi->yres - 1) * page->line : 0) +
            size_t(vi->xres) * (vi->bits_per_pixel / 8);
    *bits = hw::dev_mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (*bits == MAP_FAILED) {
        TLOG_AS("screen_shot", "%s is not a framebuffer.", FB_DEV);
        hw::close(fd);
        return -1;
    }
    return fd;
}

/* libjpeg's error manager, whose failure (a write to a full card) comes
 * back to write_jpeg instead of ending the process as the standard one
 * does. */
struct JpegError {
    struct jpeg_error_mgr mgr;   /* first: libjpeg sees only this part */
    jmp_buf jump;
};

[[noreturn]] void jpeg_failed(j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    c->err->format_message(c, text);
    TLOG_AS("screen_shot", "jpeg: %s", text);
    longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}

/* The page, xres x yres from base with rows page.line bytes apart, as a
 * baseline JPEG of quality 100 into out. 0, or -1 when libjpeg fails. */
int write_jpeg(FILE* out, const struct fb_var_screeninfo& vi, const uint8_t* base, const FbPage& page,
               int bpp, PixelUnpacker unpack) {
    std::vector<uint8_t> row(size_t(3) * vi.xres);
    struct jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_failed;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, out);
    cinfo.image_width = vi.xres;
    cinfo.image_height = vi.yres;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (uint32_t y = 0; y < vi.yres; y++) {
        for (uint32_t x = 0; x < vi.xres; x++)
            unpack(base + size_t(y) * page.line + size_t(x) * bpp, vi, row.data() + 3 * x);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

}  // namespace

int screen_shot(const char* path) {
    if (!g_daemon.screenshot_enabled) return 0;
    struct fb_var_screeninfo vi;
    FbPage page;
    void* bits = nullptr;
    size_t size = 0;
    int fd = fb_open(&vi, &page, &bits, &size);
    if (fd < 0) {
        TLOG("open fb devices failed!");
        return -1;
    }
    const int bpp = int(vi.bits_per_pixel / 8);
    PixelUnpacker unpack = set_pixel_unpacker(bpp);

    int result = 0;
    FILE* out = create_capture_file(path);
    if (!out) {
        fprintf(stderr, "can't open %s\n", path);
        TLOG("can't open %s", path);
        result = -1;   /* no picture: the request failed */
    } else {
        result = write_jpeg(out, vi, static_cast<const uint8_t*>(bits) + page.first, page, bpp, unpack);
        if (fclose(out) != 0) result = -1;
        if (result != 0) TLOG("writing %s failed, the screenshot is incomplete.", path);
    }
    munmap(bits, size);
    hw::close(fd);
    return result;
}
