/* demo.cpp -- hwdemo: proves the path from a program to the screen and back.
 *
 * Draws coloured bands and a few lines of text on the framebuffer, and
 * redraws them whenever a key is pressed or the panel touched: the last key
 * code and its name, the number of presses, the last touch position. It uses
 * only the platform seam, the way the test programs do: console to graphics
 * mode, fb0 opened, screen information read, both pages mapped, each frame
 * drawn off-screen, copied into the hidden page and panned to. Stands in for
 * hwcheck in `make run` until hwcheck exists. Ends on SIGTERM or SIGINT.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "platform/hw.h"
#include "platform/program.h"
#include "platform/hw_fb.h"
#include "platform/hw_input.h"
#include "tools/demo/canvas.h"

namespace {

const char* kTag = "HWDEMO";
volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

struct Screen {
    int fd = -1;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    uint8_t* map = nullptr;
    int page = 0;              /* page being displayed */
    size_t page_bytes = 0;     /* width * height * bytes per pixel */
};

bool screen_open(Screen& s) {
    int tty = hw::open("/dev/tty0", O_RDWR | O_SYNC);
    if (tty >= 0) {
        if (hw::dev_ioctl(tty, KDSETMODE, (void*)(intptr_t)KD_GRAPHICS, 0) < 0)
            hw::log_print(hw::LOG_WARN, kTag, "KDSETMODE: %s", strerror(errno));
        /* The console stays in graphics mode for the life of the process. */
    }
    s.fd = hw::open("/dev/graphics/fb0", O_RDWR);
    if (s.fd < 0) {
        hw::log_print(hw::LOG_ERROR, kTag, "cannot open fb0: %s", strerror(errno));
        return false;
    }
    if (hw::dev_ioctl(s.fd, FBIOGET_FSCREENINFO, &s.fix, sizeof s.fix) < 0 ||
        hw::dev_ioctl(s.fd, FBIOGET_VSCREENINFO, &s.var, sizeof s.var) < 0) {
        hw::log_print(hw::LOG_ERROR, kTag, "failed to get fb0 info: %s", strerror(errno));
        return false;
    }
    void* m = hw::dev_mmap(nullptr, s.fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
    if (m == MAP_FAILED) {
        hw::log_print(hw::LOG_ERROR, kTag, "failed to mmap framebuffer: %s", strerror(errno));
        return false;
    }
    s.map = static_cast<uint8_t*>(m);
    int bpp = s.var.bits_per_pixel == 16 ? 2 : 4;
    s.page_bytes = (size_t)s.var.xres * s.var.yres * bpp;
    if (s.page_bytes * 2 > s.fix.smem_len) {
        hw::log_print(hw::LOG_ERROR, kTag, "framebuffer memory %u too small for two pages",
                      s.fix.smem_len);
        return false;
    }
    hw::log_print(hw::LOG_INFO, kTag, "framebuffer %ux%u, %u bits", s.var.xres, s.var.yres,
                  s.var.bits_per_pixel);
    return true;
}

/* Copies the frame into the hidden page and pans the display to it. */
void screen_flip(Screen& s, const demo::Canvas& c) {
    int next = 1 - s.page;
    memcpy(s.map + next * s.page_bytes, c.pixels.data(), s.page_bytes);
    s.var.yoffset = next * s.var.yres;
    if (hw::dev_ioctl(s.fd, FBIOPUT_VSCREENINFO, &s.var, sizeof s.var) < 0) {
        hw::log_print(hw::LOG_ERROR, kTag, "pan failed: %s", strerror(errno));
        return;
    }
    s.page = next;
}

struct Inputs {
    std::vector<int> fds;
    int touch_fd = -1;
    int x_max = 0, y_max = 0;  /* touch axis maxima */
};

void inputs_open(Inputs& in) {
    DIR* d = hw::opendir("/dev/input");
    if (!d) {
        hw::log_print(hw::LOG_WARN, kTag, "no /dev/input: %s", strerror(errno));
        return;
    }
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "event", 5) != 0) continue;
        std::string p = std::string("/dev/input/") + e->d_name;
        int fd = hw::open(p.c_str(), O_RDONLY);
        if (fd < 0) continue;
        in.fds.push_back(fd);
        char name[128] = "";
        hw::dev_ioctl(fd, EVIOCGNAME(sizeof name - 1), name, sizeof name - 1);
        input_absinfo ax{}, ay{};
        if (hw::dev_ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &ax, sizeof ax) == 0 &&
            hw::dev_ioctl(fd, EVIOCGABS(ABS_MT_POSITION_Y), &ay, sizeof ay) == 0 &&
            ax.maximum > ax.minimum && ay.maximum > ay.minimum && in.touch_fd < 0) {
            in.touch_fd = fd;
            in.x_max = ax.maximum;
            in.y_max = ay.maximum;
        }
        hw::log_print(hw::LOG_INFO, kTag, "input %s: %s", p.c_str(), name);
    }
    closedir(d);
}

}  // namespace

const char kHelp[] =
    "usage: hwdemo          (no arguments; --help prints this)\n"
    "\n"
    "The framebuffer demo: coloured bands and the last key, press count and touch\n"
    "position, redrawn on every key press or touch. Ends on SIGTERM or SIGINT.\n"
    "\n"
    "Devices (handset paths): /dev/tty0, /dev/graphics/fb0, /dev/input/event*\n"
    "\n"
    "Environment:\n"
    "  HANDSET_ROOT=DIR     the handset tree served by `handsim serve --root DIR`\n"
    "                       (required on a PC build)\n";

int main(int argc, char** argv) {
    hw::program_start(argc, argv, kHelp);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    Screen s;
    if (!screen_open(s)) return 1;
    Inputs in;
    inputs_open(in);
    hw::log_print(hw::LOG_INFO, kTag, "ready, %zu input devices", in.fds.size());

    demo::Canvas c((int)s.var.xres, (int)s.var.yres, s.var.bits_per_pixel == 16 ? 2 : 4);
    int last_key = -1, presses = 0, tx = -1, ty = -1, raw_x = 0, raw_y = 0;
    bool got_pos = false;  /* the current touch frame carried a position */
    demo::draw_screen(c, last_key, presses, tx, ty);
    screen_flip(s, c);

    while (!g_stop) {
        fd_set rd;
        FD_ZERO(&rd);
        int maxfd = -1;
        for (int fd : in.fds) {
            FD_SET(fd, &rd);
            if (fd > maxfd) maxfd = fd;
        }
        /* With no input device this simply waits for a signal. */
        if (hw::select(maxfd + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            hw::log_print(hw::LOG_ERROR, kTag, "select: %s", strerror(errno));
            break;
        }
        bool redraw = false;
        for (size_t i = 0; i < in.fds.size(); i++) {
            int fd = in.fds[i];
            if (!FD_ISSET(fd, &rd)) continue;
            input_event ev;
            ssize_t n = read(fd, &ev, sizeof ev);
            if (n != (ssize_t)sizeof ev) {
                /* A device that went away: stop watching it. */
                hw::log_print(hw::LOG_WARN, kTag, "input device %d gone", fd);
                hw::close(fd);
                in.fds.erase(in.fds.begin() + i--);
                if (fd == in.touch_fd) in.touch_fd = -1;
                continue;
            }
            if (ev.type == EV_KEY && ev.value == 1) {
                last_key = ev.code;
                presses++;
                redraw = true;
                hw::log_print(hw::LOG_INFO, kTag, "key %d", ev.code);
            } else if (fd == in.touch_fd && ev.type == EV_ABS) {
                if (ev.code == ABS_MT_POSITION_X) raw_x = ev.value, got_pos = true;
                if (ev.code == ABS_MT_POSITION_Y) raw_y = ev.value, got_pos = true;
            } else if (fd == in.touch_fd && ev.type == EV_SYN && ev.code == SYN_REPORT &&
                       got_pos) {
                got_pos = false;
                tx = (int)((int64_t)raw_x * (c.width - 1) / in.x_max);
                ty = (int)((int64_t)raw_y * (c.height - 1) / in.y_max);
                redraw = true;
            }
        }
        if (redraw) {
            demo::draw_screen(c, last_key, presses, tx, ty);
            screen_flip(s, c);
        }
    }
    hw::log_print(hw::LOG_INFO, kTag, "stopped");
    return 0;
}
