/* input.cpp -- the event devices /dev/input/event0, event1, ...
 *
 * Each device answers the evdev requests the programs make (EVIOCGNAME,
 * EVIOCGID, EVIOCGVERSION, EVIOCGBIT, EVIOCGABS, EVIOCGKEY, EVIOCGRAB) and
 * sends struct input_event records in each reader's own layout (16 bytes to
 * a 32-bit ARM program, 24 to an x86-64 one) to every reader:
 * one record per read, in order, each group ending in SYN_REPORT, so record
 * boundaries hold whatever buffer size a program reads with.
 *
 *   event0 "sci-keypad"     the handset's keys (power, volume, menu, ...)
 *   event1 "input_tp"       touch panel, multi-touch protocol A (scenario
 *                           "touch.name" gives it another driver name)
 *   event2 "sci-trackball"  vertical motion (REL_Y)
 *
 * Touch frames: per point ABS_MT_TRACKING_ID, ABS_MT_POSITION_X/Y,
 * SYN_MT_REPORT, SYN_REPORT; the lift is SYN_MT_REPORT alone then
 * SYN_REPORT. No BTN_TOUCH key records: readers turn every key record into a
 * key code. The panel reports screen pixels over 0..width-1 x 0..height-1
 * (scenario "touch.x_max", "touch.y_max" choose other maxima, positions then
 * scale); the virtual-key strip below the display ("touch.key_strip" pixels
 * high, menu, home and back in /sys/board_properties/virtualkeys.input_tp,
 * each under the softkey slot it answers)
 * reports positions past the y maximum, where the key centres are.
 *
 * A device vanishes with `handsim set --root DIR input.NAME.gone 1`: its
 * readers get end of file and new opens fail with ENODEV until the value is
 * set back to 0.
 *
 * Verbs: key CODE [--repeat N], touch X,Y [X,Y ...], trackball DY [DY ...];
 * with --wait-reader [--timeout S] each first waits (30 s by default, real
 * time) until a program has the device open for reading, so a test needs no
 * sleep before its first key.
 */
#include <errno.h>
#include <math.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/display.h"

SIM_SETTING("input.*.gone", "bool", "0", "input device named * vanishes (1) or comes back (0)");
SIM_SETTING("touch.x_max", "int 1..65535", "", "touch panel ABS_MT_POSITION_X maximum (unset: screen width - 1; read at start)");
SIM_SETTING("touch.y_max", "int 1..65535", "", "touch panel ABS_MT_POSITION_Y maximum (unset: screen height - 1; read at start)");
SIM_SETTING("touch.name", "text", "input_tp", "driver name of the touch panel (benchtest's touch item opens \"focaltech_ts\"; read at start)");
SIM_SETTING("touch.key_strip", "int 0..1000", "80", "height, pixels, of the virtual-key strip under the screen (read at start)");

namespace sim {

namespace {

class InputDevice : public Device, public InputNode {
  public:
    InputDevice(Server& server, InputConfig config) : server_(server), config_(std::move(config)) {
        for (const auto& a : config_.abs) {
            input_absinfo info;
            memset(&info, 0, sizeof info);
            info.minimum = a.minimum;
            info.maximum = a.maximum;
            abs_[a.code] = info;
        }
    }

    void opened(Client& c) override {
        if (gone_) return c.refuse(ENODEV);
        if (!c.readable()) return;
        readers_.emplace(c.id(), c);
        if (waits_.empty()) return;
        /* Run the waiting actions once the open has been answered. */
        auto waits = std::move(waits_);
        waits_.clear();
        server_.post([waits] {
            for (const auto& w : waits) w.run();
        });
    }

    /* Runs fn now when a program reads the device, else once one opens it
     * for reading; after timeout_s real seconds without one, on_timeout
     * runs instead. */
    void when_read(double timeout_s, std::function<void()> fn, std::function<void()> on_timeout) {
        if (!readers_.empty()) return fn();
        uint64_t id = ++next_wait_;
        TimerId timer = server_.add_real_timeout(timeout_s * 1000, [this, id, on_timeout] {
            for (auto it = waits_.begin(); it != waits_.end(); ++it)
                if (it->id == id) {
                    waits_.erase(it);
                    on_timeout();
                    return;
                }
        });
        waits_.push_back({id, [this, timer, fn] {
                              server_.cancel_timer(timer);
                              fn();
                          }});
    }
    void closed(Client& c) override { readers_.erase(c.id()); }

    /* Sends one record to every reader. */
    void emit(int type, int code, int value) override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        for (auto& [id, c] : readers_)
            c.send(input_event_record(c, tv.tv_sec, tv.tv_usec, type, code, value));
    }
    void sync() override { emit(EV_SYN, SYN_REPORT, 0); }

    /* Gone: readers see end of file, opens fail. Back: opens work again. */
    void set_gone(bool gone) {
        gone_ = gone;
        if (!gone) return;
        std::map<uint64_t, Client> rs;
        rs.swap(readers_);
        for (auto& [id, c] : rs) c.close();
    }
    bool gone() const override { return gone_; }
    const input_absinfo& axis(int code) const { return abs_.at(code); }
    size_t readers() const { return readers_.size(); }

    IoctlResult ioctl(Client&, unsigned long request, unsigned long, std::vector<uint8_t>& buf,
                      Token) override {
        if (_IOC_TYPE(request) != 'E') return IoctlResult::fail(ENOTTY);
        unsigned nr = _IOC_NR(request);
        size_t len = std::min<size_t>(_IOC_SIZE(request), buf.size());
        if (request == EVIOCGVERSION) return give(buf, EV_VERSION);
        if (request == EVIOCGID) {
            input_id id = {BUS_VIRTUAL, 0x1d6b, config_.product, 1};
            if (buf.size() < sizeof id) return IoctlResult::fail(EFAULT);
            memcpy(buf.data(), &id, sizeof id);
            return IoctlResult::ok();
        }
        if (request == EVIOCGRAB) return IoctlResult::ok();
        if (_IOC_DIR(request) != _IOC_READ) return IoctlResult::fail(EINVAL);
        if (nr == _IOC_NR(EVIOCGNAME(0))) {
            /* As evdev: at most len bytes, NUL-terminated when it fits;
             * returns the bytes copied. */
            size_t n = std::min(len, config_.name.size() + 1);
            if (n == 0) return IoctlResult::ok(0);
            memcpy(buf.data(), config_.name.c_str(), n);
            return IoctlResult::ok((long)n);
        }
        if (nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0)))
            return IoctlResult::fail(ENOENT);
        if (nr == _IOC_NR(EVIOCGKEY(0)) || nr == _IOC_NR(EVIOCGLED(0)) ||
            nr == _IOC_NR(EVIOCGSND(0)) || nr == _IOC_NR(EVIOCGSW(0)) ||
            nr == _IOC_NR(EVIOCGPROP(0))) {
            /* No key held, no LED or switch on, no device properties. */
            memset(buf.data(), 0, len);
            return IoctlResult::ok((long)len);
        }
        if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(EV_MAX, 0)) + 1)
            return bits(nr - _IOC_NR(EVIOCGBIT(0, 0)), buf, len);
        if (nr >= _IOC_NR(EVIOCGABS(0)) && nr <= _IOC_NR(EVIOCGABS(ABS_MAX))) {
            auto it = abs_.find((int)(nr - _IOC_NR(EVIOCGABS(0))));
            if (it == abs_.end()) return IoctlResult::fail(EINVAL);
            if (buf.size() < sizeof(input_absinfo)) return IoctlResult::fail(EFAULT);
            memcpy(buf.data(), &it->second, sizeof(input_absinfo));
            return IoctlResult::ok();
        }
        return IoctlResult::fail(EINVAL);
    }

  private:
    static IoctlResult give(std::vector<uint8_t>& buf, int value) {
        if (buf.size() < sizeof value) return IoctlResult::fail(EFAULT);
        memcpy(buf.data(), &value, sizeof value);
        return IoctlResult::ok();
    }

    /* EVIOCGBIT(ev, len): the event types (ev 0) or the codes of one type. */
    IoctlResult bits(unsigned ev, std::vector<uint8_t>& buf, size_t len) {
        std::vector<int> codes;
        if (ev == 0) {
            codes.push_back(EV_SYN);
            if (!config_.keys.empty()) codes.push_back(EV_KEY);
            if (!config_.rels.empty()) codes.push_back(EV_REL);
            if (!config_.abs.empty()) codes.push_back(EV_ABS);
        } else if (ev == EV_KEY) {
            codes = config_.keys;
        } else if (ev == EV_REL) {
            codes = config_.rels;
        } else if (ev == EV_ABS) {
            for (auto& [code, info] : abs_) codes.push_back(code);
        }
        memset(buf.data(), 0, len);
        for (int c : codes) {
            size_t byte = (size_t)c / 8;
            if (byte < len) buf[byte] |= (uint8_t)(1u << (c % 8));
        }
        return IoctlResult::ok((long)len);
    }

    struct ReaderWait {
        uint64_t id;
        std::function<void()> run;
    };

    Server& server_;
    InputConfig config_;
    std::list<ReaderWait> waits_;           /* actions waiting for a reader */
    uint64_t next_wait_ = 0;
    std::map<int, input_absinfo> abs_;      /* config_.abs as the driver reports it */
    /* Client handles are copies: the one opened() gets may not outlive the
     * call; each stays usable until closed(). */
    std::map<uint64_t, Client> readers_;
    bool gone_ = false;
};

/* Nodes of the devices the verbs and the viewer drive. */
struct Nodes {
    std::string keypad, touch, trackball;
    TouchArea area;        /* screen pixels a stroke may use */
    int screen_w = 0, screen_h = 0;
} g_nodes;

InputDevice* find(Server& server, const std::string& node) {
    if (node.empty()) return nullptr;
    return dynamic_cast<InputDevice*>(server.device(node));
}

bool parse_int(const std::string& s, long lo, long hi, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (*end || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* Key names accepted besides numbers. */
const std::map<std::string, int> kKeyNames = {
    {"power", KEY_POWER}, {"volup", KEY_VOLUMEUP}, {"voldown", KEY_VOLUMEDOWN},
    {"back", KEY_BACK},   {"home", KEY_HOMEPAGE},  {"menu", KEY_MENU},
    {"camera", KEY_CAMERA}, {"up", KEY_UP},        {"down", KEY_DOWN},
};

/* How long a verb waits for a reader: -1 no wait. */
struct ReaderWaitOpt {
    double seconds = -1;
    bool bad = false;
};

/* Takes "--wait-reader [--timeout SECONDS]" out of args (default 30 s). */
ReaderWaitOpt take_wait_flag(std::vector<std::string>& args) {
    ReaderWaitOpt o;
    auto it = std::find(args.begin(), args.end(), "--wait-reader");
    if (it == args.end()) return o;
    args.erase(it);
    o.seconds = 30;
    it = std::find(args.begin(), args.end(), "--timeout");
    if (it == args.end()) return o;
    char* end = nullptr;
    if (it + 1 == args.end() || (o.seconds = strtod((it + 1)->c_str(), &end), *end) ||
        !(o.seconds >= 0) || o.seconds > 86400) {
        o.bad = true;
        return o;
    }
    args.erase(it, it + 2);
    return o;
}

/* Runs act (which answers call) at once, or with wait once a program reads
 * the device at node. */
void act_on(Server& server, const std::string& node, ReaderWaitOpt wait,
            std::shared_ptr<VerbCall> call, std::function<void()> act) {
    InputDevice* d = find(server, node);
    if (wait.seconds < 0 || !d || d->gone()) return act();
    d->when_read(wait.seconds, act, [call, node, wait] {
        char secs[32];
        snprintf(secs, sizeof secs, "%g", wait.seconds);
        call->reply(1, call->verb() + ": no program opened " + node + " for reading in " + secs +
                           " s\n");
    });
}

/* The arguments of key, touch and trackball, parsed in one place for the
 * command line (checked before any server is asked, so that bad usage is
 * exit 2 with nothing serving) and for the verbs. Each gives "" or the
 * message. */
struct KeyArgs {
    ReaderWaitOpt wait;
    long code = -1, repeat = 0;
};

std::string parse_key_args(std::vector<std::string> a, KeyArgs* k) {
    k->wait = take_wait_flag(a);
    if (k->wait.bad) return "key: --timeout wants SECONDS";
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == "--repeat") {
            if (i + 1 >= a.size() || !parse_int(a[i + 1], 0, 1000, &k->repeat))
                return "key: --repeat wants a count 0-1000";
            i++;
        } else if (k->code < 0) {
            auto it = kKeyNames.find(a[i]);
            if (it != kKeyNames.end())
                k->code = it->second;
            else if (!parse_int(a[i], 1, KEY_MAX, &k->code))
                return "key: bad key code '" + a[i] +
                       "' (a number 1-767, or power, volup, voldown, back, home, menu, camera, up, down)";
        } else {
            return "key: wants one CODE [--repeat N] [--wait-reader [--timeout S]]";
        }
    }
    if (k->code < 0) return "key: wants a key CODE";
    return "";
}

/* A verb that takes "--wait-reader [--timeout S]" and one or more items,
 * each parsed by item(text, &value) -> "" or the message. */
template <class T, class Item>
std::string parse_list_args(const std::string& verb, const char* items, std::vector<std::string> a,
                            ReaderWaitOpt* wait, std::vector<T>* out, Item item) {
    *wait = take_wait_flag(a);
    if (wait->bad) return verb + ": --timeout wants SECONDS";
    if (a.empty()) return verb + ": wants " + items + " [--wait-reader [--timeout S]]";
    for (const auto& s : a) {
        T v{};
        std::string err = item(s, &v);
        if (!err.empty()) return verb + ": " + err;
        out->push_back(v);
    }
    return "";
}

std::string parse_touch_args(const std::vector<std::string>& a, ReaderWaitOpt* wait, std::vector<Point>* pts) {
    return parse_list_args(std::string("touch"), "X,Y [X,Y ...]", a, wait, pts,
                           [](const std::string& s, Point* p) {
                               std::string err;
                               parse_point(s, p, err);
                               return err;
                           });
}

std::string parse_trackball_args(const std::vector<std::string>& a, ReaderWaitOpt* wait,
                                 std::vector<int>* moves) {
    return parse_list_args(std::string("trackball"), "DY [DY ...]", a, wait, moves,
                           [](const std::string& s, int* dy) {
                               long v;
                               if (!parse_int(s, -1000, 1000, &v))
                                   return "bad motion '" + s + "' (an integer -1000..1000)";
                               *dy = (int)v;
                               return std::string();
                           });
}

std::string check_key(const std::vector<std::string>& a) {
    KeyArgs k;
    return parse_key_args(a, &k);
}
std::string check_touch(const std::vector<std::string>& a) {
    ReaderWaitOpt w;
    std::vector<Point> pts;
    return parse_touch_args(a, &w, &pts);
}
std::string check_trackball(const std::vector<std::string>& a) {
    ReaderWaitOpt w;
    std::vector<int> moves;
    return parse_trackball_args(a, &w, &moves);
}

void key_verb(Server& server, std::shared_ptr<VerbCall> call) {
    KeyArgs k;
    std::string err = parse_key_args(call->args(), &k);
    if (!err.empty()) return call->reply(2, err + "\n");
    long code = k.code, repeat = k.repeat;
    act_on(server, g_nodes.keypad, k.wait, call, [&server, call, code, repeat] {
        std::string err = input_key(server, (int)code, (int)repeat);
        call->reply(err.empty() ? 0 : 1, err.empty() ? "" : "key: " + err + "\n");
    });
}

void touch_verb(Server& server, std::shared_ptr<VerbCall> call) {
    ReaderWaitOpt wait;
    std::vector<Point> pts;
    std::string err = parse_touch_args(call->args(), &wait, &pts);
    if (!err.empty()) return call->reply(2, err + "\n");
    act_on(server, g_nodes.touch, wait, call, [&server, call, pts] {
        std::string err = input_stroke(server, pts);
        call->reply(err.empty() ? 0 : 1, err.empty() ? "" : "touch: " + err + "\n");
    });
}

void trackball_verb(Server& server, std::shared_ptr<VerbCall> call) {
    ReaderWaitOpt wait;
    std::vector<int> moves;
    std::string err = parse_trackball_args(call->args(), &wait, &moves);
    if (!err.empty()) return call->reply(2, err + "\n");
    act_on(server, g_nodes.trackball, wait, call, [&server, call, moves] {
        InputDevice* d = find(server, g_nodes.trackball);
        if (!d || d->gone()) return call->reply(1, "trackball: the trackball is gone\n");
        for (int dy : moves) {
            d->emit(EV_REL, REL_Y, dy);
            d->sync();
        }
        call->reply(0);
    });
}

}  // namespace

TouchArea touch_area() { return g_nodes.area; }

std::string add_input_device(Server& server, InputConfig config) {
    int n = 0;
    while (server.device("/dev/input/event" + std::to_string(n))) n++;
    std::string node = "/dev/input/event" + std::to_string(n);
    std::string name = config.name;
    server.add_device(node, std::make_unique<InputDevice>(server, std::move(config)));
    /* input.NAME.gone: 1 makes the device vanish, 0 brings it back. */
    std::string setting = "input." + name + ".gone";
    server.scenario().declare(setting, "0");
    server.on_setting(setting, [&server, node, setting](const std::string&) {
        if (InputDevice* d = find(server, node)) d->set_gone(server.scenario().get_bool(setting));
    });
    if (server.scenario().get_bool(setting))
        if (InputDevice* d = find(server, node)) d->set_gone(true);
    return node;
}

InputNode* input_device(Server& server, const std::string& node) { return find(server, node); }

std::vector<uint8_t> input_event_record(const Client& reader, int64_t sec, int64_t usec, int type,
                                        int code, int value) {
    /* The kernel's layout: time as two longs of the reader's platform
     * (32-bit ARM keeps them 32 bits even with a 64-bit time_t), then
     * __u16 type, __u16 code, __s32 value. */
    const size_t word = reader.long_size() == 4 ? 4 : 8;
    std::vector<uint8_t> rec(2 * word + 8, 0);
    auto put = [&rec](size_t at, const void* p, size_t n) { memcpy(rec.data() + at, p, n); };
    if (word == 4) {
        uint32_t s32 = (uint32_t)sec, u32 = (uint32_t)usec;
        put(0, &s32, 4);
        put(4, &u32, 4);
    } else {
        put(0, &sec, 8);
        put(8, &usec, 8);
    }
    uint16_t t16 = (uint16_t)type, c16 = (uint16_t)code;
    int32_t v32 = value;
    put(2 * word, &t16, 2);
    put(2 * word + 2, &c16, 2);
    put(2 * word + 4, &v32, 4);
    return rec;
}

std::string input_key(Server& server, int code, int repeats) {
    InputDevice* d = find(server, g_nodes.keypad);
    if (!d || d->gone()) return "the keypad is gone";
    d->emit(EV_KEY, code, 1);
    d->sync();
    for (int i = 0; i < repeats; i++) {
        d->emit(EV_KEY, code, 2);
        d->sync();
    }
    d->emit(EV_KEY, code, 0);
    d->sync();
    return "";
}

bool parse_point(const std::string& s, Point* p, std::string& err) {
    size_t comma = s.find(',');
    long x, y;
    TouchArea a = g_nodes.area;
    /* No panel known (the command line, before asking the server): only
     * the form and the largest screen are checked here. */
    const bool known = a.width > 0 && a.height > 0;
    if (!known) a = {8192, 8192};
    if (comma == std::string::npos || !parse_int(s.substr(0, comma), 0, a.width - 1, &x) ||
        !parse_int(s.substr(comma + 1), 0, a.height - 1, &y)) {
        err = "bad point '" + s + "' (want X,Y in screen pixels" +
              (known ? ", 0 <= X < " + std::to_string(a.width) + ", 0 <= Y < " + std::to_string(a.height)
                     : std::string()) +
              ")";
        return false;
    }
    p->x = (int)x;
    p->y = (int)y;
    return true;
}

std::string input_stroke(Server& server, const std::vector<Point>& points) {
    InputDevice* d = find(server, g_nodes.touch);
    if (!d || d->gone()) return "the touch panel is gone";
    if (points.empty()) return "no points";
    static int tracking_id = 0;
    int x_max = d->axis(ABS_MT_POSITION_X).maximum, y_max = d->axis(ABS_MT_POSITION_Y).maximum;
    int id = tracking_id++ & 0xffff;
    for (const Point& p : points) {
        /* Screen pixel to panel units: 0..width-1 onto 0..x_max; the strip
         * under the display continues the same scale past y_max. */
        long rx = g_nodes.screen_w > 1 ? ::lround((double)p.x * x_max / (g_nodes.screen_w - 1)) : p.x;
        long ry = g_nodes.screen_h > 1 ? ::lround((double)p.y * y_max / (g_nodes.screen_h - 1)) : p.y;
        d->emit(EV_ABS, ABS_MT_TRACKING_ID, id);
        d->emit(EV_ABS, ABS_MT_POSITION_X, (int)rx);
        d->emit(EV_ABS, ABS_MT_POSITION_Y, (int)ry);
        d->emit(EV_SYN, SYN_MT_REPORT, 0);
        d->sync();
    }
    d->emit(EV_SYN, SYN_MT_REPORT, 0);
    d->sync();
    return "";
}

SIM_VERB_CHECK(key, check_key);
SIM_VERB_CHECK(touch, check_touch);
SIM_VERB_CHECK(trackball, check_trackball);
SIM_VERB_USAGE(key, "key   --root DIR CODE [--repeat N] [--wait-reader [--timeout S]]  press (auto-repeat N times) and release a key");
SIM_VERB_USAGE(touch, "touch --root DIR X,Y [X,Y ...] [--wait-reader [--timeout S]]  one stroke on the touch panel, screen pixels");
SIM_VERB_USAGE(trackball, "trackball --root DIR DY [DY ...] [--wait-reader [--timeout S]]  trackball motion records (REL_Y)");

SIM_MODEL(input) {
    Scenario& sc = server.scenario();
    int w = 480, h = 854, depth = 32;
    parse_screen_size(sc.get("screen", "480x854x32"), &w, &h, &depth);
    sc.declare("touch.x_max", std::to_string(w - 1));
    sc.declare("touch.y_max", std::to_string(h - 1));
    sc.declare("touch.key_strip", "80");
    int strip = (int)std::clamp<long long>(sc.get_int("touch.key_strip", 80), 0, 1000);
    int x_max = (int)std::max<long long>(1, sc.get_int("touch.x_max", w - 1));
    int y_max = (int)std::max<long long>(1, sc.get_int("touch.y_max", h - 1));
    g_nodes = Nodes();
    g_nodes.screen_w = w;
    g_nodes.screen_h = h;
    g_nodes.area = {w, h + strip};

    g_nodes.keypad = add_input_device(
        server, {"sci-keypad",
                 {KEY_UP, KEY_DOWN, KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK,
                  KEY_HOMEPAGE, KEY_CAMERA},
                 {}, {}, 1});
    /* The name is part of the virtual-key file's name: no '/' in it. */
    std::string touch_name = sc.get("touch.name", "input_tp");
    if (touch_name.empty() || touch_name.find('/') != std::string::npos) touch_name = "input_tp";
    g_nodes.touch = add_input_device(
        server, {touch_name, {}, {},
                 {{ABS_MT_POSITION_X, 0, x_max}, {ABS_MT_POSITION_Y, 0, y_max},
                  {ABS_MT_TRACKING_ID, 0, 0xffff}},
                 2});
    g_nodes.trackball =
        add_input_device(server, {"sci-trackball", {BTN_MOUSE}, {REL_X, REL_Y}, {}, 3});

    /* Menu, home and back side by side in the strip under the display, each
     * under the softkey slot whose key it is (left 139, middle 172, right
     * 158), so a finger under a label answers that label:
     * "0x01:code:centre x:centre y:width:height" per key. */
    if (strip > 0) {
        int kw = w / 3, cy = h + strip / 2;
        char line[256];
        snprintf(line, sizeof line, "0x01:%d:%d:%d:%d:%d:0x01:%d:%d:%d:%d:%d:0x01:%d:%d:%d:%d:%d\n",
                 KEY_MENU, kw / 2, cy, kw, strip, KEY_HOMEPAGE, w / 2, cy, kw, strip, KEY_BACK,
                 w - kw / 2, cy, kw, strip);
        server.write_file("/sys/board_properties/virtualkeys." + touch_name, line);
    }

    server.add_verb("key", [&server](std::shared_ptr<VerbCall> c) { key_verb(server, c); });
    server.add_verb("touch", [&server](std::shared_ptr<VerbCall> c) { touch_verb(server, c); });
    server.add_verb("trackball",
                    [&server](std::shared_ptr<VerbCall> c) { trackball_verb(server, c); });
}

}  // namespace sim
