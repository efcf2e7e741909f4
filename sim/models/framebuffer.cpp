/* framebuffer.cpp -- the display: /dev/graphics/fb0 and the console /dev/tty0.
 *
 * fb0 behaves as a double-buffered panel driver: a virtual height of twice
 * the visible height, memory for both pages, and the page shown chosen by
 * yoffset with
 * FBIOPUT_VSCREENINFO or FBIOPAN_DISPLAY. The memory is anonymous shared
 * memory (memfd) whose descriptor each open receives, so that writing a
 * frame costs what writing RAM costs: a shared file on disk would add page
 * cache bookkeeping and writeback to every frame. Geometry and depth come from the
 * scenario value "screen" (serve --screen WxHxD, default 480x854x32): depth
 * 16 is RGB565, depth 32 RGBA8888 with bytes R, G, B, A in memory.
 *
 * tty0 accepts KDSETMODE (text 0 / graphics 1) and KDGETMODE and records the
 * mode. When serve has --http, the viewer starts here, beside the screen it
 * shows, and stops with it.
 *
 * Verbs: shot FILE.png [--ago K | --pan N] (the displayed page; with K, the
 * page that was displayed K pans ago; with N, the page pan N showed, N as fb
 * counts pans), fb [--wait-pans N] [--timeout S] (state of the
 * display, with the virtual height last written by FBIOPUT_VSCREENINFO;
 * waits until N pans have been served).
 *
 * With the scenario value fb.history = N, each pan copies the page it shows
 * (on the server thread, before the program goes on drawing), and the last N
 * copies stay for shot --ago: a test can look at a page that was on screen
 * for a moment only, after the program has moved on.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <list>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/display.h"
#include "sim/models/png_image.h"

namespace sim {

namespace {

std::weak_ptr<ScreenState> g_screen;  /* the running model's, for the viewer */

/* Arguments of fb ("" or the message), for the command line and the verb. */
std::string parse_fb_args(const std::vector<std::string>& a, long long* want, double* timeout_s) {
    *want = -1;
    *timeout_s = 30;
    for (size_t i = 0; i < a.size(); i++) {
        char* end = nullptr;
        if (a[i] == "--wait-pans" && i + 1 < a.size()) {
            *want = strtoll(a[++i].c_str(), &end, 10);
            if (a[i].empty() || *end || *want < 0) return "fb: --wait-pans wants a count";
        } else if (a[i] == "--timeout" && i + 1 < a.size()) {
            *timeout_s = strtod(a[++i].c_str(), &end);
            if (a[i].empty() || *end || !(*timeout_s >= 0) || *timeout_s > 86400)
                return "fb: --timeout wants SECONDS";
        } else {
            return "fb: usage: fb [--wait-pans N] [--timeout SECONDS]";
        }
    }
    return "";
}

std::string check_fb(const std::vector<std::string>& a) {
    long long want;
    double timeout_s;
    return parse_fb_args(a, &want, &timeout_s);
}

SIM_SETTING("fb.history", "int 0..16", "0",
            "pages kept as each of the last N pans showed them, for `shot FILE --ago K`");

/* Arguments of shot: FILE [--ago K | --pan N]; "" or the message. *pan is
 * -1 without --pan. */
std::string parse_shot_args(const std::vector<std::string>& a, long long* ago, long long* pan) {
    *ago = 0;
    *pan = -1;
    const char* usage = "shot: usage: shot FILE.png [--ago K | --pan N]";
    if (a.empty() || a[0].empty() || a[0][0] == '-') return usage;
    if (a.size() == 1) return "";
    char* end = nullptr;
    if (a.size() == 3 && a[1] == "--ago") {
        *ago = strtoll(a[2].c_str(), &end, 10);
        if (!a[2].empty() && !*end && *ago >= 0 && *ago <= 16) return "";
        return "shot: --ago wants a count of pans (0-16)";
    }
    if (a.size() == 3 && a[1] == "--pan") {
        errno = 0;
        *pan = strtoll(a[2].c_str(), &end, 10);
        if (!a[2].empty() && !*end && errno == 0 && *pan >= 1) return "";
        return "shot: --pan wants a pan number (1 or more)";
    }
    return usage;
}

std::string check_shot(const std::vector<std::string>& a) {
    long long ago, pan;
    return parse_shot_args(a, &ago, &pan);
}

/* A page as one pan showed it. */
struct ShownPage {
    uint64_t pan;
    std::vector<uint8_t> pixels;
    PixelView view;
};

struct PanWait {
    uint64_t pans;                     /* answer once this many pans were served */
    std::shared_ptr<VerbCall> call;
    TimerId timer = 0;
};

/* struct fb_fix_screeninfo as a 32-bit ARM program has it: smem_start and
 * mmio_start are its 4-byte longs (68 bytes in all; 80 on x86-64). The
 * variable information is all __u32 and the same everywhere. */
struct FixScreenInfo32 {
    char id[16];
    uint32_t smem_start;
    uint32_t smem_len;
    uint32_t type;
    uint32_t type_aux;
    uint32_t visual;
    uint16_t xpanstep;
    uint16_t ypanstep;
    uint16_t ywrapstep;
    uint32_t line_length;
    uint32_t mmio_start;
    uint32_t mmio_len;
    uint32_t accel;
    uint16_t capabilities;
    uint16_t reserved[2];
};
static_assert(sizeof(FixScreenInfo32) == 68, "the handset's fb_fix_screeninfo");
static_assert(offsetof(FixScreenInfo32, line_length) == 44, "the handset's fb_fix_screeninfo");
static_assert(offsetof(FixScreenInfo32, capabilities) == 60, "the handset's fb_fix_screeninfo");

FixScreenInfo32 fix_ilp32(const fb_fix_screeninfo& f) {
    FixScreenInfo32 o;
    memset(&o, 0, sizeof o);
    memcpy(o.id, f.id, sizeof o.id);
    o.smem_start = (uint32_t)f.smem_start;
    o.smem_len = f.smem_len;
    o.type = f.type;
    o.type_aux = f.type_aux;
    o.visual = f.visual;
    o.xpanstep = f.xpanstep;
    o.ypanstep = f.ypanstep;
    o.ywrapstep = f.ywrapstep;
    o.line_length = f.line_length;
    o.mmio_start = (uint32_t)f.mmio_start;
    o.mmio_len = f.mmio_len;
    o.accel = f.accel;
    o.capabilities = f.capabilities;
    return o;
}

class Framebuffer : public Device {
  public:
    /* mem_fd: the frame memory's descriptor (owned from here), or -1 with
     * mem_file its host path. */
    Framebuffer(Server& server, std::shared_ptr<ScreenState> st, int mem_fd, std::string mem_file)
        : server_(server), st_(std::move(st)), mem_fd_(mem_fd), mem_file_(std::move(mem_file)) {
        memset(&fix_, 0, sizeof fix_);
        memset(&var_, 0, sizeof var_);
        snprintf(fix_.id, sizeof fix_.id, "handsim-fb");
        fix_.smem_len = (uint32_t)st_->mem_len;
        fix_.type = FB_TYPE_PACKED_PIXELS;
        fix_.visual = FB_VISUAL_TRUECOLOR;
        fix_.ypanstep = 1;
        fix_.line_length = (uint32_t)st_->line_length;
        var_.xres = var_.xres_virtual = (uint32_t)st_->width;
        var_.yres = (uint32_t)st_->height;
        var_.yres_virtual = 2 * var_.yres;
        var_.bits_per_pixel = (uint32_t)st_->bits_per_pixel;
        if (st_->bits_per_pixel == 16) {
            var_.red = {11, 5, 0};
            var_.green = {5, 6, 0};
            var_.blue = {0, 5, 0};
            var_.transp = {0, 0, 0};
        } else {
            /* Bytes R, G, B, A in memory: little-endian offsets 0, 8, 16, 24. */
            var_.red = {0, 8, 0};
            var_.green = {8, 8, 0};
            var_.blue = {16, 8, 0};
            var_.transp = {24, 8, 0};
        }
        var_.activate = FB_ACTIVATE_NOW;
        /* A 4.5-inch class panel: about 62 x 110 mm. */
        var_.width = 62;
        var_.height = 110;
        var_.vmode = FB_VMODE_NONINTERLACED;
    }

    ~Framebuffer() override {
        viewer.reset();   /* stop serving pictures before the memory goes */
        if (mem_fd_ >= 0) ::close(mem_fd_);
        if (!mem_file_.empty()) ::unlink(mem_file_.c_str());
    }

    int mmap_fd() override { return mem_fd_; }
    std::string mmap_file() override { return mem_file_; }

    IoctlResult ioctl(Client& c, unsigned long request, unsigned long, std::vector<uint8_t>& buf,
                      Token) override {
        switch (request) {
            case FBIOGET_FSCREENINFO:
                if (c.long_size() == 4) {
                    FixScreenInfo32 fix32 = fix_ilp32(fix_);
                    return give(buf, &fix32, sizeof fix32);
                }
                return give(buf, &fix_, sizeof fix_);
            case FBIOGET_VSCREENINFO:
                return give(buf, &var_, sizeof var_);
            case FBIOPUT_VSCREENINFO:
                return pan(buf, true);
            case FBIOPAN_DISPLAY:
                return pan(buf, false);
            case FBIOBLANK:
                return IoctlResult::ok();
            default:
                return IoctlResult::fail(EINVAL);
        }
    }

    /* The fb verb: state now, or once the pan count reaches a value. */
    void fb_verb(std::shared_ptr<VerbCall> call) {
        long long want;
        double timeout_s;
        std::string err = parse_fb_args(call->args(), &want, &timeout_s);
        if (!err.empty()) return call->reply(2, err + "\n");
        if (want < 0 || st_pans() >= (uint64_t)want) return call->reply(0, describe());
        waits_.push_back({(uint64_t)want, call, 0});
        auto it = std::prev(waits_.end());
        /* The time-out is in real seconds, as for the wait verb. */
        it->timer = server_.add_real_timeout(timeout_s * 1000, [this, it] {
            auto c = it->call;
            waits_.erase(it);
            c->reply(1, "fb: timed out waiting for pans; " + describe());
        });
    }

    void shot_verb(std::shared_ptr<VerbCall> call) {
        long long ago, wanted;
        std::string err = parse_shot_args(call->args(), &ago, &wanted);
        if (!err.empty()) return call->reply(2, err + "\n");
        std::vector<uint8_t> pixels;
        PixelView v;
        const uint64_t now = st_pans();
        if (wanted < 0 && ago == 0) {
            st_->copy_displayed(pixels, v);
        } else {
            /* By number: a test can walk the pages one by one while the
             * program goes on flipping, which moves every --ago count. */
            const bool by_number = wanted >= 0;
            const ShownPage* found = nullptr;
            if (by_number ? (uint64_t)wanted <= now : now > (uint64_t)ago) {
                uint64_t pan = by_number ? (uint64_t)wanted : now - (uint64_t)ago;
                for (const ShownPage& p : history_)
                    if (p.pan == pan) found = &p;
            }
            if (!found) {
                char text[160];
                if (by_number && (uint64_t)wanted > now)
                    snprintf(text, sizeof text, "shot: pan %lld has not been served yet (pans=%llu)\n", wanted,
                             (unsigned long long)now);
                else if (by_number)
                    snprintf(text, sizeof text, "shot: the page of pan %lld was not kept (fb.history = %lld)\n",
                             wanted, server_.scenario().get_int("fb.history", 0));
                else
                    snprintf(text, sizeof text, "shot: the page of %lld pans ago was not kept (fb.history = %lld)\n",
                             ago, server_.scenario().get_int("fb.history", 0));
                return call->reply(1, text);
            }
            v = found->view;
        }
        if (!write_png(v, call->args()[0].c_str(), err)) return call->reply(1, "shot: " + err + "\n");
        call->reply(0);
    }

    std::unique_ptr<Viewer> viewer;

  private:
    static IoctlResult give(std::vector<uint8_t>& buf, const void* data, size_t size) {
        if (buf.size() < size) return IoctlResult::fail(EFAULT);
        memcpy(buf.data(), data, size);
        return IoctlResult::ok();
    }

    uint64_t st_pans() {
        std::lock_guard<std::mutex> g(st_->lock);
        return st_->pans;
    }

    /* A pan: only the offsets are taken from the caller's record; geometry
     * and depth are fixed, and the record handed back shows the settings in
     * force, as a driver that cannot change mode does. For an accepted
     * FBIOPUT_VSCREENINFO (put) the virtual height the caller asked for is
     * kept for the fb verb, so that a test sees what a program wrote. */
    IoctlResult pan(std::vector<uint8_t>& buf, bool put) {
        fb_var_screeninfo in;
        if (buf.size() < sizeof in) return IoctlResult::fail(EFAULT);
        memcpy(&in, buf.data(), sizeof in);
        if (in.xoffset != 0 || in.yoffset > var_.yres_virtual - var_.yres)
            return IoctlResult::fail(EINVAL);
        var_.yoffset = in.yoffset;
        if (put) written_yres_virtual_ = (long long)in.yres_virtual;
        uint64_t pans;
        {
            std::lock_guard<std::mutex> g(st_->lock);
            st_->yoffset = in.yoffset;
            pans = ++st_->pans;
        }
        memcpy(buf.data(), &var_, sizeof var_);
        keep_page(pans);
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (pans < it->pans) {
                ++it;
                continue;
            }
            server_.cancel_timer(it->timer);
            auto c = it->call;
            it = waits_.erase(it);
            c->reply(0, describe());
        }
        return IoctlResult::ok();
    }

    /* fb.history: the page this pan shows joins the kept ones. */
    void keep_page(uint64_t pan) {
        size_t keep = (size_t)server_.scenario().get_int("fb.history", 0);
        while (history_.size() > keep || (keep && history_.size() == keep)) history_.pop_front();
        if (!keep) return;
        history_.push_back({pan, {}, {}});
        ShownPage& p = history_.back();
        st_->copy_displayed(p.pixels, p.view);
    }

    std::string describe() {
        std::lock_guard<std::mutex> g(st_->lock);
        char line[200];
        /* written-vyres: the yres_virtual of the last accepted
         * FBIOPUT_VSCREENINFO, "-" before the first one. */
        char vyres[24] = "-";
        if (written_yres_virtual_ >= 0) snprintf(vyres, sizeof vyres, "%lld", written_yres_virtual_);
        snprintf(line, sizeof line, "%dx%dx%d yoffset=%u page=%u pans=%llu tty=%s written-vyres=%s\n",
                 st_->width, st_->height, st_->bits_per_pixel, st_->yoffset,
                 st_->height ? st_->yoffset / (unsigned)st_->height : 0,
                 (unsigned long long)st_->pans, st_->tty_mode == KD_GRAPHICS ? "graphics" : "text",
                 vyres);
        return line;
    }

    Server& server_;
    std::shared_ptr<ScreenState> st_;
    int mem_fd_;
    std::string mem_file_;
    fb_fix_screeninfo fix_;
    fb_var_screeninfo var_;
    std::list<PanWait> waits_;
    std::deque<ShownPage> history_;   /* fb.history: oldest first */
    long long written_yres_virtual_ = -1;   /* -1: no FBIOPUT_VSCREENINFO yet */
};

/* The console: only its mode matters to the programs. */
class Console : public Device {
  public:
    explicit Console(std::shared_ptr<ScreenState> st) : st_(std::move(st)) {}

    IoctlResult ioctl(Client&, unsigned long request, unsigned long arg, std::vector<uint8_t>& buf,
                      Token) override {
        if (request == KDSETMODE) {
            if (arg != KD_TEXT && arg != KD_GRAPHICS) return IoctlResult::fail(EINVAL);
            std::lock_guard<std::mutex> g(st_->lock);
            st_->tty_mode = (int)arg;
            return IoctlResult::ok();
        }
        if (request == KDGETMODE) {
            int mode;
            {
                std::lock_guard<std::mutex> g(st_->lock);
                mode = st_->tty_mode;
            }
            if (buf.size() < sizeof mode) return IoctlResult::fail(EFAULT);
            memcpy(buf.data(), &mode, sizeof mode);
            return IoctlResult::ok();
        }
        return IoctlResult::fail(ENOTTY);
    }

  private:
    std::shared_ptr<ScreenState> st_;
};

}  // namespace

ScreenState::~ScreenState() {
    if (mem) ::munmap(mem, mem_len);
}

uint64_t ScreenState::copy_displayed(std::vector<uint8_t>& pixels, PixelView& view) const {
    std::lock_guard<std::mutex> g(lock);
    size_t page = line_length * (size_t)height;
    size_t off = line_length * yoffset;
    pixels.resize(page);
    if (mem && off + page <= mem_len) memcpy(pixels.data(), mem + off, page);
    view.data = pixels.data();
    view.width = width;
    view.height = height;
    view.stride = line_length;
    view.layout = layout_for_depth(bits_per_pixel);
    return pans;
}

bool parse_screen_size(const std::string& s, int* w, int* h, int* depth) {
    unsigned a, b, d;
    char tail;
    if (sscanf(s.c_str(), "%ux%ux%u%c", &a, &b, &d, &tail) != 3) return false;
    if (a < 16 || b < 16 || a > 8192 || b > 8192 || (d != 16 && d != 32)) return false;
    *w = (int)a;
    *h = (int)b;
    *depth = (int)d;
    return true;
}

std::shared_ptr<ScreenState> screen_state() { return g_screen.lock(); }

SIM_VERB_CHECK(shot, check_shot);
SIM_VERB_CHECK(fb, check_fb);
SIM_VERB_USAGE(shot, "shot  --root DIR FILE.png [--ago K | --pan N]  the framebuffer page being displayed (K pans ago, or the one pan N showed: fb.history), as PNG");
SIM_VERB_USAGE(fb, "fb    --root DIR [--wait-pans N] [--timeout S]  display state (waits for N pans)");

SIM_MODEL(framebuffer) {
    int w = 480, h = 854, depth = 32;
    server.scenario().declare("screen", "480x854x32");
    std::string size = server.scenario().get("screen");
    if (!parse_screen_size(size, &w, &h, &depth)) {
        fprintf(stderr, "handsim: framebuffer: bad screen '%s', using 480x854x32\n", size.c_str());
        w = 480, h = 854, depth = 32;
    }
    auto st = std::make_shared<ScreenState>();
    st->width = w;
    st->height = h;
    st->bits_per_pixel = depth;
    st->line_length = (size_t)w * (depth / 8);
    st->mem_len = st->line_length * (size_t)h * 2;

    /* A kernel without memfd gets a shared file in the simulator's folder. */
    std::string mem_file;
    int fd = ::memfd_create("handsim-fb0", MFD_CLOEXEC);
    if (fd < 0) {
        mem_file = server.path("/.handsim/fb0.mem");
        fd = ::open(mem_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0 || ::ftruncate(fd, (off_t)st->mem_len) != 0) {
        fprintf(stderr, "handsim: framebuffer: %s: %s\n", mem_file.empty() ? "memfd" : mem_file.c_str(),
                strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
    }
    void* m = ::mmap(nullptr, st->mem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        fprintf(stderr, "handsim: framebuffer: mmap: %s\n", strerror(errno));
        ::close(fd);
        return;
    }
    st->mem = static_cast<uint8_t*>(m);
    g_screen = st;
    if (!mem_file.empty()) {
        ::close(fd);   /* each open maps the file by its name */
        fd = -1;
    }

    auto fb = std::make_unique<Framebuffer>(server, st, fd, mem_file);
    Framebuffer* fbp = fb.get();
    server.add_device("/dev/graphics/fb0", std::move(fb));
    server.add_device("/dev/tty0", std::make_unique<Console>(st));
    server.add_verb("shot", [fbp](std::shared_ptr<VerbCall> c) { fbp->shot_verb(c); });
    server.add_verb("fb", [fbp](std::shared_ptr<VerbCall> c) { fbp->fb_verb(c); });

    std::string port = server.scenario().get("http.port");
    if (!port.empty()) {
        std::string err;
        fbp->viewer = start_viewer(server, atoi(port.c_str()), err);
        if (!fbp->viewer) {
            fprintf(stderr, "handsim: viewer: %s\n", err.c_str());
            server.stop(1);
        }
    }
}

}  // namespace sim
