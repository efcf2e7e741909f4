/* alsps.cpp -- the proximity and ambient-light sensor.
 *
 * Two parts, as on the handset: the control device "/dev/dev_alsps" (request
 * 0x40041C04 switches the light sensor, 0x40041C03 the proximity sensor, int
 * 1 on / 0 off) and the input device "input_alsps", which reports
 * ABS_DISTANCE (0 near, 1 far) and ABS_MISC (lux) records, each followed by
 * SYN_REPORT, served like every other event device (sim/models/input.cpp).
 * While a sensor is on, the next value of its list is reported every
 * alsps.period_ms; `handsim alsps --root DIR distance|lux VALUE` reports one
 * value at once (or as soon as that sensor is switched on). Every enable
 * request is recorded in DIR/.handsim/alsps.log ("light 1", "proximity 0").
 *
 *   alsps.distance     "1,0": distances reported in turn ("" none)
 *   alsps.lux          "120": light levels reported in turn ("" none)
 *   alsps.period_ms    handset ms between reports (0: only the verb reports)
 *   alsps.enable_fail  1: both enable requests fail (EIO)
 *   input.input_alsps.gone  1: the input device vanishes (as for every input device)
 *
 * benchtest's driver names for the same sensor, "/dev/ltr_558als" and the
 * input device "alps_pxy", are served too, driven by the same values.
 */
#include <errno.h>
#include <linux/input.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/display.h"

namespace {

/* "" when the text is a comma-separated list of integers (or empty). */
std::string parse_values(const std::string& text, std::vector<int>* out) {
    std::vector<int> v;
    const char* s = text.c_str();
    while (*s == ' ') s++;
    while (*s) {
        char* end;
        errno = 0;
        long n = strtol(s, &end, 10);
        if (end == s || errno || n < -2000000000L || n > 2000000000L)
            return "want integers separated by commas, got '" + text + "'";
        v.push_back((int)n);
        s = end;
        while (*s == ' ') s++;
        if (*s == ',') s++;
        else if (*s) return "want integers separated by commas, got '" + text + "'";
        while (*s == ' ') s++;
    }
    if (out) *out = v;
    return "";
}
std::string check_values(const std::string& v) { return parse_values(v, nullptr); }

std::string check_alsps_args(const std::vector<std::string>& a) {
    if (a.size() != 2 || (a[0] != "distance" && a[0] != "lux"))
        return "alsps: wants distance VALUE or lux VALUE";
    std::vector<int> v;
    if (!parse_values(a[1], &v).empty() || v.size() != 1) return "alsps: bad value '" + a[1] + "'";
    return "";
}

}  // namespace

constexpr const char* kDefaultDistance = "1,0";
constexpr const char* kDefaultLux = "120";

SIM_SETTING("alsps.distance", "text", kDefaultDistance, "proximity distances reported in turn while the sensor is on (0 near; empty: none)", check_values);
SIM_SETTING("alsps.lux", "text", kDefaultLux, "light levels, lux, reported in turn while the sensor is on (empty: none)", check_values);
SIM_SETTING("alsps.period_ms", "int 0..3600000", "500", "handset ms between proximity/light reports (0: only the alsps verb)");
SIM_SETTING("alsps.enable_fail", "bool", "0", "the proximity/light enable requests fail (EIO)");

SIM_VERB_USAGE(alsps, "alsps --root DIR distance|lux VALUE  one proximity or light report (once that sensor is on)");
SIM_VERB_CHECK(alsps, check_alsps_args);

namespace {

constexpr unsigned long kLightFlag = 0x40041C04;
constexpr unsigned long kProximityFlag = 0x40041C03;

struct Alsps {
    sim::Server* server = nullptr;
    std::string input_node;
    bool light_on = false, proximity_on = false;
    size_t next_distance = 0, next_lux = 0;
    sim::TimerId timer = 0;
    struct Pending {
        int code, value;
        std::shared_ptr<sim::VerbCall> call;
    };
    std::vector<Pending> pending;   /* verb reports waiting for their sensor */

    bool on(int code) const { return code == ABS_DISTANCE ? proximity_on : light_on; }

    bool report(int code, int value) {
        sim::InputNode* d = sim::input_device(*server, input_node);
        if (!d || d->gone()) return false;
        d->emit(EV_ABS, code, value);
        d->sync();
        return true;
    }

    void tick() {
        sim::Scenario& sc = server->scenario();
        std::vector<int> v;
        if (proximity_on && parse_values(sc.get("alsps.distance", kDefaultDistance), &v).empty() && !v.empty())
            report(ABS_DISTANCE, v[next_distance++ % v.size()]);
        v.clear();
        if (light_on && parse_values(sc.get("alsps.lux", kDefaultLux), &v).empty() && !v.empty())
            report(ABS_MISC, v[next_lux++ % v.size()]);
    }

    void restart_timer() {
        if (timer) server->cancel_timer(timer);
        timer = 0;
        long long period = server->scenario().get_int("alsps.period_ms", 500);
        if (period > 0) timer = server->add_timer(period, [this] { tick(); });
    }

    void flush_pending() {
        for (auto it = pending.begin(); it != pending.end();) {
            if (!on(it->code)) {
                ++it;
                continue;
            }
            bool ok = report(it->code, it->value);
            it->call->reply(ok ? 0 : 1, ok ? "" : "alsps: the input device is gone\n");
            it = pending.erase(it);
        }
    }

    void record(const std::string& line) {
        std::ofstream out(server->path("/.handsim/alsps.log"), std::ios::app);
        out << line << '\n';
    }
};

class AlspsControl : public sim::Device {
  public:
    explicit AlspsControl(Alsps& st) : st_(st) {}
    sim::IoctlResult ioctl(sim::Client&, unsigned long request, unsigned long,
                           std::vector<uint8_t>& buf, sim::Token) override {
        if (request != kLightFlag && request != kProximityFlag) return sim::IoctlResult::fail(ENOTTY);
        int v = 0;
        if (buf.size() < sizeof v) return sim::IoctlResult::fail(EFAULT);
        memcpy(&v, buf.data(), sizeof v);
        bool refuse = st_.server->scenario().get_bool("alsps.enable_fail");
        const char* which = request == kLightFlag ? "light" : "proximity";
        st_.record(std::string(which) + " " + std::to_string(v) + (refuse ? " refused" : ""));
        if (refuse) return sim::IoctlResult::fail(EIO);
        (request == kLightFlag ? st_.light_on : st_.proximity_on) = v != 0;
        st_.flush_pending();
        return sim::IoctlResult::ok();
    }

  private:
    Alsps& st_;
};

}  // namespace

/* Named to run after the input model, so the keypad, touch panel and trackball
 * keep event0 to event2 and the sensor takes the next node. */
SIM_MODEL(proximity_light) {
    auto& st = server.make<Alsps>();
    st.server = &server;
    st.input_node = sim::add_input_device(
        server, {"input_alsps", {}, {}, {{ABS_DISTANCE, 0, 1}, {ABS_MISC, 0, 65535}}, 4});
    server.add_device("/dev/dev_alsps", std::make_unique<AlspsControl>(st));
    st.restart_timer();
    /* benchtest's names for the same sensor: control "/dev/ltr_558als", input
     * "alps_pxy"; the same scenario values drive it (not the alsps verb). */
    auto& bench = server.make<Alsps>();
    bench.server = &server;
    bench.input_node = sim::add_input_device(
        server, {"alps_pxy", {}, {}, {{ABS_DISTANCE, 0, 1}, {ABS_MISC, 0, 65535}}, 4});
    server.add_device("/dev/ltr_558als", std::make_unique<AlspsControl>(bench));
    bench.restart_timer();
    server.on_setting("alsps.period_ms", [&st, &bench](const std::string&) {
        st.restart_timer();
        bench.restart_timer();
    });
    server.add_verb("alsps", [&st](std::shared_ptr<sim::VerbCall> call) {
        std::string err = check_alsps_args(call->args());
        if (!err.empty()) return call->reply(2, err + "\n");
        int code = call->args()[0] == "distance" ? ABS_DISTANCE : ABS_MISC;
        int value = atoi(call->args()[1].c_str());
        st.pending.push_back({code, value, call});
        st.flush_pending();
        /* A sensor never switched on: give up after 30 s (real time). */
        st.server->add_real_timeout(30000, [&st, call] {
            for (auto it = st.pending.begin(); it != st.pending.end(); ++it)
                if (it->call == call) {
                    st.pending.erase(it);
                    return call->reply(1, "alsps: the sensor was not switched on in 30 s\n");
                }
        });
    });
}
