/* fb_probe.cpp -- a program on the platform seam that flips one colour onto
 * the framebuffer, the way the test programs present a frame.
 *
 *   fb_probe COLOR [VHEIGHT]   (red, green, blue, white or black)
 *
 * Puts the console in graphics mode, maps fb0, fills the page that is not
 * displayed with COLOR and pans to it. Prints "page P bpp B" (the page now
 * shown). With VHEIGHT the pan writes that virtual height instead of the
 * one read back. Exit 0 on success, 1 with a message on failure, 2 on bad usage.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "platform/hw.h"
#include "platform/hw_fb.h"

static int fail(const char* what) {
    fprintf(stderr, "fb_probe: %s: %s\n", what, strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        uint8_t r, g, b;
    } colours[] = {{"red", 255, 0, 0},     {"green", 0, 255, 0}, {"blue", 0, 0, 255},
                   {"white", 255, 255, 255}, {"black", 0, 0, 0}};
    int c = -1;
    for (int i = 0; (argc == 2 || argc == 3) && i < 5; i++)
        if (!strcmp(argv[1], colours[i].name)) c = i;
    long vheight = -1;
    if (c >= 0 && argc == 3) {
        char* end;
        vheight = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end || vheight < 0) c = -1;
    }
    if (c < 0) {
        fprintf(stderr, "usage: fb_probe red|green|blue|white|black [VHEIGHT]\n");
        return 2;
    }

    int tty = hw::open("/dev/tty0", O_RDWR | O_SYNC);
    if (tty < 0) return fail("open /dev/tty0");
    if (hw::dev_ioctl(tty, KDSETMODE, (void*)(intptr_t)KD_GRAPHICS, 0) < 0) return fail("KDSETMODE");

    int fd = hw::open("/dev/graphics/fb0", O_RDWR);
    if (fd < 0) return fail("open fb0");
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
    if (hw::dev_ioctl(fd, FBIOGET_FSCREENINFO, &fix, sizeof fix) < 0) return fail("FSCREENINFO");
    if (hw::dev_ioctl(fd, FBIOGET_VSCREENINFO, &var, sizeof var) < 0) return fail("VSCREENINFO");
    void* m = hw::dev_mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return fail("mmap");

    unsigned bpp = var.bits_per_pixel / 8;
    size_t page_bytes = (size_t)fix.line_length * var.yres;
    if (var.yres_virtual < 2 * var.yres || 2 * page_bytes > fix.smem_len) {
        fprintf(stderr, "fb_probe: no room for two pages\n");
        return 1;
    }
    uint8_t px[4] = {colours[c].r, colours[c].g, colours[c].b, 0xff};
    if (bpp == 2) {
        uint16_t w = (uint16_t)(((px[0] >> 3) << 11) | ((px[1] >> 2) << 5) | (px[2] >> 3));
        memcpy(px, &w, 2);
    }
    unsigned next = var.yoffset >= var.yres ? 0 : 1;
    uint8_t* page = static_cast<uint8_t*>(m) + next * page_bytes;
    for (size_t off = 0; off < page_bytes; off += bpp) memcpy(page + off, px, bpp);

    var.yoffset = next * var.yres;
    if (vheight >= 0) var.yres_virtual = (uint32_t)vheight;
    if (hw::dev_ioctl(fd, FBIOPUT_VSCREENINFO, &var, sizeof var) < 0) return fail("pan");
    printf("page %u bpp %u\n", next, var.bits_per_pixel);
    return 0;
}
