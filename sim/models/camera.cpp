/* camera.cpp -- the cameras and the flash behind the handset's camera library.
 *
 * At start (and when camera.library changes) the model installs one form of
 * the library that handsim ships (sim/camera; from HANDSIM_LIB_DIR/handsim/
 * for programs of another build, sim/libdir.h) as
 * "/system/lib/hw/camera.<ro.hardware>.so": full, or lacking one entry point
 * (no_close, no_flash, no_init, no_lowlevel), or none at all (missing). The
 * library's entry points are requests on the node "/dev/camera_test"
 * (sim/camera/camera_node.h), which the library keeps open:
 *   INIT N      starts camera N (0 back, 1 front): answers camera.init_result,
 *               and when that is 0 draws a moving test picture (scrolling
 *               colour bars and a travelling square) into the displayed page,
 *               above the 51-line softkey bar, until CLOSE or until the
 *               program that started it closes the node (ends);
 *   FLASH V     sets the flash (2 on, 0 off): answers camera.flash_result;
 *   CLOSE       stops the preview;
 *   LOWLEVEL    answers camera.lowlevel_result.
 * `handsim camera --root DIR` prints "preview on|off camera N flash V frames K"
 * and every request so far ("init 1", "flash 2", "close", "lowlevel"), one a
 * line (tests read the flash from here).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "sim/camera/camera_node.h"
#include "sim/device.h"
#include "sim/libdir.h"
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
    uint64_t owner = 0;    /* client that started it */
    int flash = -1;        /* last flash value set, -1 never */
    bool preview = false;
    uint64_t frames = 0;
    sim::TimerId timer = 0;
    std::vector<std::string> calls;
    /* `camera --wait-frames N` calls waiting for frame N. */
    struct FrameWait {
        uint64_t frames;
        std::shared_ptr<sim::VerbCall> call;
        sim::TimerId timer;
    };
    std::vector<std::shared_ptr<FrameWait>> frame_waits;
    sim::Server* server = nullptr;
};

/* "preview on|off camera N flash V frames K", then every call so far. */
std::string camera_report(const CameraState& st) {
    std::string out = std::string("preview ") + (st.preview ? "on" : "off") + " camera " + std::to_string(st.camera) +
                      " flash " + std::to_string(st.flash) + " frames " + std::to_string(st.frames) + "\n";
    for (auto& c : st.calls) out += c + "\n";
    return out;
}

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
    for (auto it = st.frame_waits.begin(); it != st.frame_waits.end();) {
        if (st.frames < (*it)->frames) {
            ++it;
            continue;
        }
        (*it)->call->reply(0, camera_report(st));
        if (st.server) st.server->cancel_timer((*it)->timer);
        it = st.frame_waits.erase(it);
    }
}

void install_library(sim::Server& server) {
    std::string board = server.read_file("/dev/__properties__/ro.hardware");
    while (!board.empty() && (board.back() == '\n' || board.back() == ' ')) board.pop_back();
    if (board.empty()) board = "default";
    std::string dest = "/system/lib/hw/camera." + board + ".so";
    std::string form = server.scenario().get("camera.library", "full");
    ::unlink(server.path(dest).c_str());
    if (form == "missing") return;
    std::string src = sim::library_dir() + "/handsim/camera-" + form + ".so";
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
    st.owner = 0;
}

class CameraNode : public sim::Device {
  public:
    CameraNode(sim::Server& s, CameraState& st) : server_(s), st_(st) {}
    void closed(sim::Client& c) override {
        if (st_.preview && st_.owner == c.id()) stop_preview(server_, st_);
    }
    sim::IoctlResult ioctl(sim::Client& c, unsigned long req, unsigned long arg, std::vector<uint8_t>&,
                           sim::Token) override {
        auto& sc = server_.scenario();
        int value = static_cast<int>(static_cast<long>(arg));
        long long rc = 0;
        switch (req) {
        case CAMERA_REQ_INIT:
            st_.calls.push_back("init " + std::to_string(value));
            rc = sc.get_int("camera.init_result", 0);
            if (rc == 0) {
                stop_preview(server_, st_);
                st_.camera = value;
                st_.owner = c.id();
                st_.preview = true;
                draw_frame(st_);
                int64_t period = (int64_t)(kFrameRealMs * hw::time_scale());
                CameraState* st = &st_;
                st_.timer = server_.add_timer(period < 1 ? 1 : period, [st]() { draw_frame(*st); });
            }
            break;
        case CAMERA_REQ_FLASH:
            st_.calls.push_back("flash " + std::to_string(value));
            rc = sc.get_int("camera.flash_result", 0);
            if (rc == 0) st_.flash = value;
            break;
        case CAMERA_REQ_CLOSE:
            st_.calls.push_back("close");
            stop_preview(server_, st_);
            break;
        case CAMERA_REQ_LOWLEVEL:
            st_.calls.push_back("lowlevel");
            rc = sc.get_int("camera.lowlevel_result", 0);
            break;
        default:
            return sim::IoctlResult::fail(ENOTTY);
        }
        return sim::IoctlResult::ok(static_cast<long>(rc));
    }

  private:
    sim::Server& server_;
    CameraState& st_;
};

/* camera [state] | camera --wait-frames N [--timeout SECONDS]; "" or the usage. */
std::string check_camera(const std::vector<std::string>& a) {
    if (a.empty() || (a.size() == 1 && a[0] == "state")) return "";
    const std::string usage = "camera: wants no argument (or state), or --wait-frames N [--timeout SECONDS]";
    bool frames = false;
    for (size_t i = 0; i < a.size(); i += 2) {
        if (i + 1 >= a.size() || a[i + 1].empty()) return usage;
        char* end = nullptr;
        if (a[i] == "--wait-frames") {
            strtoull(a[i + 1].c_str(), &end, 10);
            if (*end || a[i + 1][0] == '-') return usage;
            frames = true;
        } else if (a[i] == "--timeout") {
            double v = strtod(a[i + 1].c_str(), &end);
            if (*end || !(v >= 0) || v > 86400) return usage;
        } else {
            return usage;
        }
    }
    return frames ? "" : usage;
}

}  // namespace

SIM_VERB_USAGE(camera, "camera --root DIR [state] | [--wait-frames N [--timeout S]]  camera preview, flash and the library's calls so far (waits until N frames were drawn)");
SIM_VERB_CHECK(camera, check_camera);

SIM_MODEL(camera) {
    auto& st = server.make<CameraState>();
    st.server = &server;
    install_library(server);
    server.on_setting("camera.library", [&server](const std::string&) { install_library(server); });
    server.add_device(CAMERA_NODE, std::make_unique<CameraNode>(server, st));
    server.add_verb("camera", [&st, &server](std::shared_ptr<sim::VerbCall> call) {
        std::string err = check_camera(call->args());
        if (!err.empty()) return call->reply(2, err + "\n");
        const auto& a = call->args();
        if (a.empty() || a[0] == "state") return call->reply(0, camera_report(st));
        uint64_t want = 0;
        double secs = 30;
        for (size_t i = 0; i + 1 < a.size(); i += 2) {
            if (a[i] == "--wait-frames") want = strtoull(a[i + 1].c_str(), nullptr, 10);
            if (a[i] == "--timeout") secs = strtod(a[i + 1].c_str(), nullptr);
        }
        if (st.frames >= want) return call->reply(0, camera_report(st));
        auto w = std::make_shared<CameraState::FrameWait>();
        w->frames = want;
        w->call = call;
        /* The time-out is in real seconds, as every waiting verb's. */
        w->timer = server.add_real_timeout(secs * 1000, [&st, w, secs] {
            auto& v = st.frame_waits;
            v.erase(std::remove(v.begin(), v.end(), w), v.end());
            char msg[96];
            snprintf(msg, sizeof msg, "camera: %llu frames not drawn after %g s\n",
                     static_cast<unsigned long long>(w->frames), secs);
            w->call->reply(1, msg);
        });
        st.frame_waits.push_back(w);
    });
}
