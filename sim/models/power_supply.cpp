/* power_supply.cpp -- the charger and battery files under
 * /sys/class/power_supply: battery/real_time_voltage (mV), battery/temp
 * (tenths of a degree Celsius), battery/charger_voltage (mV),
 * battery/real_time_current (mA, as text), usb/online and ac/online.
 * Each file follows its scenario value at once.
 */
#include <unistd.h>

#include <string>

#include "sim/device.h"

// Turns scenario values into small text files, each holding one value and a newline. One routine
// handles the whole set, at start and again when a setting under one of the three prefixes
// changes, so a new reading and a new list of left-out files take the same path. Values are read
// from the scenario afresh on each pass.
SIM_SETTING("battery.voltage", "int -100000..100000", "3850", "battery voltage, mV (battery/real_time_voltage)");
SIM_SETTING("battery.temp", "int -1000..2000", "250", "battery temperature, tenths of a degree C (battery/temp)");
SIM_SETTING("battery.current", "text", "450", "charge current text, mA (battery/real_time_current; a leading minus: not charging)");
SIM_SETTING("charger.voltage", "int 0..100000", "5000", "charger voltage, mV (battery/charger_voltage)");
SIM_SETTING("charger.usb", "bool", "1", "a USB charger is online (usb/online)");
SIM_SETTING("charger.ac", "bool", "0", "an AC charger is online (ac/online)");
SIM_SETTING("power_supply.missing", "text", "", "power-supply files left out, by name relative to /sys/class/power_supply (battery/temp,usb/online)");

namespace {

constexpr const char* kBase = "/sys/class/power_supply/";

void write_all(sim::Server& server) {
    sim::Scenario& sc = server.scenario();
    // Commas at both ends let a name match only as a whole entry: "battery/temp,usb/online"
    // becomes ",battery/temp,usb/online,", where ",usb/online," is found. Spaces are not trimmed,
    // so a name after ", " does not match.
    const std::string missing = "," + sc.get("power_supply.missing") + ",";
    auto put = [&](const std::string& name, const std::string& text) {
        std::string abs = kBase + name;
        if (missing.find("," + name + ",") != std::string::npos) {
            ::unlink(server.path(abs).c_str());
            return;
        }
        // A name taken off the list gets its file written again on the next pass.
        server.write_file(abs, text + "\n");
    };
    put("battery/real_time_voltage", sc.get("battery.voltage", "3850"));
    put("battery/temp", sc.get("battery.temp", "250"));
    put("battery/charger_voltage", sc.get("charger.voltage", "5000"));
    put("battery/real_time_current", sc.get("battery.current", "450"));
    // The switches are read as booleans, so the file holds just 1 or 0, while the readings above
    // are copied as text.
    put("usb/online", sc.get_bool("charger.usb", true) ? "1" : "0");
    put("ac/online", sc.get_bool("charger.ac", false) ? "1" : "0");
}

}  // namespace

SIM_MODEL(power_supply) {
    write_all(server);
    for (const char* prefix : {"battery.", "charger.", "power_supply."})
        server.on_setting(prefix, [&server](const std::string&) { write_all(server); });
}
