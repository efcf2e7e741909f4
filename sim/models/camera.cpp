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
 *               and when that is 0 probes that camera's sensor and draws its
 *               moving test picture into the displayed page, above the
 *               51-line softkey bar, until CLOSE or until the program that
 *               started it closes the node (ends). Each sensor has its own
 *               picture: the back camera's 8-megapixel sensor fills the
 *               area with scrolling colour bars and a travelling grey square;
 *               the front camera's VGA sensor (4:3) gives a band the width
 *               of the screen, centred, of a drifting orange and teal
 *               checkerboard, black above and below. Nothing is drawn
 *               before INIT or after CLOSE;
 *   FLASH V     sets the flash (2 on, 0 off): answers camera.flash_result;
 *   CLOSE       stops the preview;
 *   LOWLEVEL    answers camera.lowlevel_result; 0 probes both sensors.
 * The hardware-information driver names a camera only once its sensor was
 * probed (sim/models/camera_probe.h).
 * `handsim camera --root DIR` prints "preview on|off camera N flash V frames K
 * sensor WxH" (the running preview's sensor, 0x0 for none) and every request so far ("init 1", "flash 2", "close", "lowlevel"), one a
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
#include "sim/models/camera_probe.h"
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

/* The sensors behind the two cameras. */
struct Sensor {
    int width, height;
};
constexpr Sensor kBackSensor = {3264, 2448};   /* 8 megapixels */
constexpr Sensor kFrontSensor = {640, 480};    /* VGA */

}  // namespace

sim::CameraProbe& sim::camera_probe() {
    static CameraProbe probe;
    return probe;
}

namespace {

/* Pixel (x, y) of camera's picture in frame number frame, for an area w x h. */
void picture_pixel(int camera, uint64_t frame, int x, int y, int w, int h, uint8_t rgb[3]) {
    if (camera == 1) {
        /* The VGA sensor's 4:3 picture across the width, centred. */
        int band = w * kFrontSensor.height / kFrontSensor.width, top = (h - band) / 2;
        if (y < top || y >= top + band) {
            rgb[0] = rgb[1] = rgb[2] = 0;
            return;
        }
        int side = w / 8 > 0 ? w / 8 : 1, drift = (int)(frame * 4 % (uint64_t)(2 * side));
        bool odd = (((x + drift) / side) + ((y - top + drift) / side)) % 2;
        static const uint8_t orange[3] = {255, 128, 0}, teal[3] = {0, 128, 128};
        memcpy(rgb, odd ? orange : teal, 3);
        return;
    }
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    int shift = (int)(frame * 6 % (uint64_t)w);
    int side = w / 6, sq_x = (int)(frame * 9 % (uint64_t)(w - side)), sq_y = h / 2 - side / 2;
    memcpy(rgb, bars[((x + shift) % w) * 8 / w], 3);
    if (x >= sq_x && x < sq_x + side && y >= sq_y && y < sq_y + side) rgb[0] = rgb[1] = rgb[2] = 128;
}

/* "WxH" of the running preview's sensor, "0x0" with none. */
std::string sensor_size(const CameraState& st) {
    if (!st.preview) return "0x0";
    const Sensor& s = st.camera == 1 ? kFrontSensor : kBackSensor;
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

/* "preview on|off camera N flash V frames K sensor WxH", then every call so far. */
std::string camera_report(const CameraState& st) {
    std::string out = std::string("preview ") + (st.preview ? "on" : "off") + " camera " + std::to_string(st.camera) +
                      " flash " + std::to_string(st.flash) + " frames " + std::to_string(st.frames) +
                      " sensor " + sensor_size(st) + "\n";
    for (auto& c : st.calls) out += c + "\n";
    return out;
}

/* One preview frame into the page being displayed. */
void draw_frame(CameraState& st) {
    auto screen = sim::screen_state();
    if (!screen || !st.preview) return;
    std::lock_guard<std::mutex> g(screen->lock);
    int w = screen->width, h = screen->height - kSoftkeyBar;
    int bpp = screen->bits_per_pixel / 8;
    size_t page = screen->line_length * (size_t)screen->height;
    size_t base = screen->line_length * screen->yoffset;
    if (!screen->mem || h <= 0 || w <= 6 || base + page > screen->mem_len) return;
    for (int y = 0; y < h; y++) {
        uint8_t* line = screen->mem + base + screen->line_length * (size_t)y;
        for (int x = 0; x < w; x++) {
            uint8_t c[3];
            picture_pixel(st.camera, st.frames, x, y, w, h, c);
            uint8_t r = c[0], gr = c[1], b = c[2];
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
            if (rc == 0 && value != 0 && value != 1) rc = -ENODEV;   /* no such camera */
            if (rc == 0) {
                (value == 0 ? sim::camera_probe().main : sim::camera_probe().sub) = true;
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
            if (rc == 0) sim::camera_probe().main = sim::camera_probe().sub = true;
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
