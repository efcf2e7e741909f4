/* touch_strokes.cpp -- whole stroke scripts on the touch panel.
 *
 *   handsim strokes --root DIR STROKE [STROKE ...]
 *
 * Each STROKE is a named one -- left, right, top or bottom (a finger drawn
 * along that edge of the screen, through the middle of the border band the
 * edge test frames: a tenth of the width, a 23rd of the height), or edges
 * (all four in turn) -- or its points, "X,Y X,Y ..." in screen pixels. Every
 * stroke goes down at its first point and lifts after its last, as `touch`.
 */
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/models/display.h"

namespace {

const char* const kNamed[] = {"left", "right", "top", "bottom"};

bool named(const std::string& s) {
    if (s == "edges") return true;
    for (const char* n : kNamed)
        if (s == n) return true;
    return false;
}

/* One edge of a w x h screen: a start point, then the middle of every band
 * cell along it. */
std::vector<sim::Point> edge(const std::string& name, int w, int h) {
    const int rw = w / 10, rh = h / 23;
    std::vector<sim::Point> pts;
    if (name == "left" || name == "right") {
        int x = name == "left" ? rw / 2 : w - 1 - rw / 2;
        pts.push_back({x, 2});
        for (int k = 0; k < 23; k++) pts.push_back({x, rh * k + rh / 2});
    } else {
        int y = name == "top" ? rh / 2 : rh * 22 + rh / 2;
        pts.push_back({2, y});
        for (int k = 0; k < 10; k++) pts.push_back({rw * k + rw / 2, y});
    }
    return pts;
}

/* The strokes of the arguments; "" or the message. Points are checked against
 * the panel when the server parses them, against their form otherwise. */
std::string parse(const std::vector<std::string>& args, int w, int h,
                  std::vector<std::vector<sim::Point>>* out) {
    if (args.empty()) return "strokes: wants STROKE [STROKE ...] (edges, left, right, top, bottom or \"X,Y X,Y ...\")";
    for (const std::string& a : args) {
        if (named(a)) {
            if (a == "edges") {
                for (const char* n : kNamed) out->push_back(edge(n, w, h));
            } else {
                out->push_back(edge(a, w, h));
            }
            continue;
        }
        std::vector<sim::Point> pts;
        size_t p = 0;
        while (p < a.size()) {
            size_t e = a.find(' ', p);
            if (e == std::string::npos) e = a.size();
            if (e > p) {
                sim::Point pt;
                std::string err;
                if (!sim::parse_point(a.substr(p, e - p), &pt, err)) return "strokes: " + err;
                pts.push_back(pt);
            }
            p = e + 1;
        }
        if (pts.empty()) return "strokes: an empty stroke";
        out->push_back(pts);
    }
    return "";
}

std::string check_strokes(const std::vector<std::string>& args) {
    std::vector<std::vector<sim::Point>> strokes;
    return parse(args, 480, 854, &strokes);
}

}  // namespace

SIM_VERB_USAGE(strokes, "strokes --root DIR STROKE [STROKE ...]  strokes on the touch panel: edges, left, right, top, bottom, or \"X,Y X,Y ...\"");
SIM_VERB_CHECK(strokes, check_strokes);

SIM_MODEL(touch_strokes) {
    server.add_verb("strokes", [&server](std::shared_ptr<sim::VerbCall> call) {
        int w = 480, h = 854, depth = 32;
        sim::parse_screen_size(server.scenario().get("screen", "480x854x32"), &w, &h, &depth);
        std::vector<std::vector<sim::Point>> strokes;
        std::string err = parse(call->args(), w, h, &strokes);
        if (!err.empty()) return call->reply(2, err + "\n");
        for (const auto& s : strokes) {
            err = sim::input_stroke(server, s);
            if (!err.empty()) return call->reply(1, "strokes: " + err + "\n");
        }
        call->reply(0);
    });
}
