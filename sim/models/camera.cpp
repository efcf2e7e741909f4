/* camera.cpp -- the cameras and the flash behind the handset's camera library.
 *
 * At start (and when camera.library changes) the model installs one form of
 * the library that handsim ships (sim/camera) as
 * "/system/lib/hw/camera.<ro.hardware>.so": full, or lacking one entry point
 * (no_close, no_flash, no_init, no_lowlevel), or none at all (missing). The
 * library's entry points come here as the verb "camera":
 *   init N      starts camera N (0 back, 1 front): answers camera.init_result,
 *               and when that is 0 draws a moving test picture (scrolling
 *               colour bars and a travelling square) into the displayed page,
 *               above the 51-line softkey bar, until close;
 *   flash V     sets the flash (2 on, 0 off): answers camera.flash_result;
 *   close       stops the preview;
 *   lowlevel    answers camera.lowlevel_result;
 *   state       prints "preview on|off camera N flash V frames K" and every
 *               call so far, one a line (tests read the flash from here).
 */
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "sim/device.h"
#include "sim/models/display.h"

SIM_SETTING("camera.library", "enum full|no_close|no_flash|no_init|no_lowlevel|missing", "full",
            "form of /system/lib/hw/camera.<board>.so installed (missing: no library)");
SIM_SETTING("camera.init_result", "int -1000..1000", "0", "what eng_test_camera_init returns (0 starts the preview)");
SIM_SETTING("camera.flash_result", "int -1000..1000", "0", "what eng_test_flashlight_ctrl returns");
SIM_SETTING("camera.lowlevel_result", "int -1000..1000", "0", "what camera_lowlevel_init returns");

namespace {

constexpr int kSoftkeyBar = 51;   /* lines the preview leaves to the program's bar */
constexpr int kFrameRealMs = 40;

struct CameraState {
    int camera = -1;       /* camera of the running preview, -1 none */
    int flash = -1;        /* last flash value set, -1 never */
    bool preview = false;
    uint64_t frames = 0;
    sim::TimerId timer = 0;
    std::vector<std::string> calls;
};

/* One preview frame into the page being displayed. */
void draw_frame(CameraState& st) {
    auto screen = sim::screen_state();
    if (!screen) return;
    std::lock_guard<std::mutex> g(screen->lock);
    int w = screen->width, h = screen->height - kSoftkeyBar;
    int bpp = screen->bits_per_pixel / 8;
    size_t page = screen->line_length * (size_t)screen->height;
    size_t base = screen->line_length * screen->yoffset;
    if (!screen->mem || h <= 0 || base + page > screen->mem_len) return;
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    int shift = (int)(st.frames * 6 % (uint64_t)w);
    int side = w / 6, sq_x = (int)(st.frames * 9 % (uint64_t)(w - side)), sq_y = h / 2 - side / 2;
    for (int y = 0; y < h; y++) {
        uint8_t* line = screen->mem + base + screen->line_length * (size_t)y;
        for (int x = 0; x < w; x++) {
            const uint8_t* c = bars[((x + shift) % w) * 8 / w];
            uint8_t r = c[0], gr = c[1], b = c[2];
            if (x >= sq_x && x < sq_x + side && y >= sq_y && y < sq_y + side) r = gr = b = 128;
            uint8_t* p = line + (size_t)x * bpp;
            if (bpp == 2) {
                unsigned v = ((unsigned)(r >> 3) << 11) | ((unsigned)(gr >> 2) << 5) | (b >> 3);
                p[0] = (uint8_t)v;
                p[1] = (uint8_t)(v >> 8);
            } else {
                p[0] = r, p[1] = gr, p[2] = b, p[3] = 255;
            }
        }
    }
    st.frames++;
}

/* The directory of handsim's own executable. */
std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

void install_library(sim::Server& server) {
    std::string board = server.read_file("/dev/__properties__/ro.hardware");
    while (!board.empty() && (board.back() == '\n' || board.back() == ' ')) board.pop_back();
    if (board.empty()) board = "default";
    std::string dest = "/system/lib/hw/camera." + board + ".so";
    std::string form = server.scenario().get("camera.library", "full");
    ::unlink(server.path(dest).c_str());
    if (form == "missing") return;
    std::string src = exe_dir() + "/../lib/handsim/camera-" + form + ".so";
    std::string lib = hw::detail::read_file(src);
    if (lib.empty()) {
        server.log(hw::LOG_ID_MAIN, hw::LOG_ERROR, "handsim", "camera: no library " + src);
        return;
    }
    server.write_file(dest, lib);
}

void stop_preview(sim::Server& server, CameraState& st) {
    if (st.timer) server.cancel_timer(st.timer);
    st.timer = 0;
    st.preview = false;
    st.camera = -1;
}

std::string check_camera(const std::vector<std::string>& a) {
    if (a.empty() || (a.size() == 1 && (a[0] == "state" || a[0] == "close" || a[0] == "lowlevel"))) return "";
    if (a.size() == 2 && (a[0] == "init" || a[0] == "flash") && !a[1].empty() &&
        a[1].find_first_not_of("-0123456789") == std::string::npos)
        return "";
    return "camera: wants state, init N, flash V, close or lowlevel";
}

}  // namespace

SIM_VERB_USAGE(camera, "camera --root DIR [state]    camera preview, flash and the library's calls so far");
SIM_VERB_CHECK(camera, check_camera);

SIM_MODEL(camera) {
    auto& st = server.make<CameraState>();
    install_library(server);
    server.on_setting("camera.library", [&server](const std::string&) { install_library(server); });
    server.add_verb("camera", [&server, &st](std::shared_ptr<sim::VerbCall> call) {
        const auto& a = call->args();
        std::string err = check_camera(a);
        if (!err.empty()) return call->reply(2, err + "\n");
        auto& sc = server.scenario();
        if (a.empty() || a[0] == "state") {
            std::string out = std::string("preview ") + (st.preview ? "on" : "off") + " camera " +
                              std::to_string(st.camera) + " flash " + std::to_string(st.flash) + " frames " +
                              std::to_string(st.frames) + "\n";
            for (auto& c : st.calls) out += c + "\n";
            return call->reply(0, out);
        }
        st.calls.push_back(a.size() == 2 ? a[0] + " " + a[1] : a[0]);
        long long rc = 0;
        if (a[0] == "init") {
            rc = sc.get_int("camera.init_result", 0);
            if (rc == 0) {
                stop_preview(server, st);
                st.camera = atoi(a[1].c_str());
                st.preview = true;
                draw_frame(st);
                int64_t period = (int64_t)(kFrameRealMs * hw::time_scale());
                st.timer = server.add_timer(period < 1 ? 1 : period, [&st]() { draw_frame(st); });
            }
        } else if (a[0] == "flash") {
            rc = sc.get_int("camera.flash_result", 0);
            if (rc == 0) st.flash = atoi(a[1].c_str());
        } else if (a[0] == "close") {
            stop_preview(server, st);
        } else {
            rc = sc.get_int("camera.lowlevel_result", 0);
        }
        call->reply(0, std::to_string(rc) + "\n");
    });
}
