/* lights.cpp -- the vibrator, the LCD backlight and the key light.
 *
 * The files programs write ("/sys/class/timed_output/vibrator/enable", the
 * two "brightness" files) are served nodes, so every write is kept in order:
 * a test reads the sequence with `handsim writes --root DIR PATH` (one value a
 * line). Nothing is sent back: a program that closes with an unread record
 * would reset the connection and lose what it wrote. The "max_brightness" files are plain files from
 * the scenario; -1 leaves a file out, and "*.missing" makes the writable file
 * fail to open (ENOENT).
 *
 * A brightness file takes only a decimal level in 0..max_brightness, as the
 * kernel's attribute does; anything else is refused with EINVAL and leaves
 * the light as it was. A served node cannot fail the writer's write(2), so
 * the refusal is kept in the history: the value followed by " EINVAL". With
 * no max_brightness file the driver still has its own maximum, 255.
 */
#include <errno.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"

SIM_SETTING("backlight.lcd_max", "int -1..100000", "255", "LCD max_brightness (-1: no such file)");
SIM_SETTING("backlight.key_max", "int -1..100000", "255", "key light max_brightness (-1: no such file)");
SIM_SETTING("backlight.lcd_missing", "bool", "0", "the LCD brightness file cannot be opened");
SIM_SETTING("backlight.key_missing", "bool", "0", "the key light brightness file cannot be opened");
SIM_SETTING("vibrator.missing", "bool", "0", "the vibrator enable file cannot be opened");

namespace {

constexpr const char* kVibrator = "/sys/class/timed_output/vibrator/enable";
constexpr const char* kLcd = "/sys/class/backlight/vtrx_backlight/brightness";
constexpr const char* kLcdMax = "/sys/class/backlight/vtrx_backlight/max_brightness";
constexpr const char* kKey = "/sys/class/leds/keyboard-backlight/brightness";
constexpr const char* kKeyMax = "/sys/class/leds/keyboard-backlight/max_brightness";

/* Every value written to each file, in order. */
struct LightState {
    std::map<std::string, std::vector<std::string>> writes;
};

class WrittenFile : public sim::Device {
  public:
    /* max_setting: the scenario value of the light's max_brightness; empty
     * for a file that takes any value (the vibrator's time). */
    WrittenFile(sim::Server& s, LightState& st, std::string path, std::string missing,
                std::string max_setting = "")
        : server_(s), st_(st), path_(std::move(path)), missing_(std::move(missing)),
          max_setting_(std::move(max_setting)) {}

    void opened(sim::Client& c) override {
        if (server_.scenario().get_bool(missing_)) c.refuse(ENOENT);
    }
    void written(sim::Client&, const uint8_t* data, size_t size) override {
        std::string v(reinterpret_cast<const char*>(data), size);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\0' || v.back() == ' ')) v.pop_back();
        st_.writes[path_].push_back(accepted(v) ? v : v + " EINVAL");
    }

  private:
    /* A level the kernel attribute takes: decimal, 0..max_brightness. */
    bool accepted(const std::string& v) const {
        if (max_setting_.empty()) return true;
        long long max = server_.scenario().get_int(max_setting_, 255);
        if (max < 0) max = 255;
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
        return std::stoll(v) <= max;
    }

    sim::Server& server_;
    LightState& st_;
    std::string path_, missing_, max_setting_;
};

std::string check_writes(const std::vector<std::string>& args) {
    return args.size() == 1 && !args[0].empty() && args[0][0] == '/' ? "" : "writes: wants one handset PATH";
}

}  // namespace

SIM_VERB_USAGE(writes, "writes --root DIR PATH      values written to a light or vibrator file, in order");
SIM_VERB_CHECK(writes, check_writes);

SIM_MODEL(lights) {
    auto& st = server.make<LightState>();
    server.add_device(kVibrator, std::make_unique<WrittenFile>(server, st, kVibrator, "vibrator.missing"));
    server.add_device(kLcd, std::make_unique<WrittenFile>(server, st, kLcd, "backlight.lcd_missing", "backlight.lcd_max"));
    server.add_device(kKey, std::make_unique<WrittenFile>(server, st, kKey, "backlight.key_missing", "backlight.key_max"));

    auto write_max = [&server](const char* setting, const char* file) {
        long long v = server.scenario().get_int(setting, 255);
        if (v < 0) {
            ::unlink(server.path(file).c_str());
            return;
        }
        server.write_file(file, std::to_string(v) + "\n");
    };
    write_max("backlight.lcd_max", kLcdMax);
    write_max("backlight.key_max", kKeyMax);
    server.on_setting("backlight.", [write_max](const std::string& name) {
        if (name == "backlight.lcd_max") write_max("backlight.lcd_max", kLcdMax);
        if (name == "backlight.key_max") write_max("backlight.key_max", kKeyMax);
    });

    server.add_verb("writes", [&st](std::shared_ptr<sim::VerbCall> call) {
        std::string err = check_writes(call->args());
        if (!err.empty()) return call->reply(2, err + "\n");
        std::string out;
        for (auto& v : st.writes[call->args()[0]]) out += v + "\n";
        call->reply(0, out);
    });
}
