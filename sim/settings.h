/* settings.h -- the declared scenario values: name, kind, default and meaning.
 *
 * Every scenario value a model, tool or the seam reads is declared once, at
 * file scope, next to the code that reads it:
 *
 *   SIM_SETTING("battery.voltage", "int 0..6000", "4100", "battery voltage, mV");
 *
 * `handsim set` and scenario files are checked against these declarations
 * (an unknown name or a malformed value is bad usage), `handsim settings`
 * lists them, and docs/simulator.md carries the same list.
 *
 * A name may hold '*', which stands for any non-empty text ("tool.*.output",
 * "statfs.*.free_kb"). Kinds:
 *   bool             1/0, true/false, yes/no, on/off
 *   int LO..HI       a decimal (or 0x) integer in the range
 *   real LO..HI      a finite number in the range
 *   enum A|B|C       one of the words
 *   ints N, reals N  N comma-separated numbers (ints N LO..HI bounds each one)
 *   text             anything on one line
 * A declaration may add its own check for what the kind cannot say. A value
 * whose doc ends in "read at start)" is read only when serve starts: `handsim
 * set` refuses it while serving (the scenario file and serve's options take it).
 */
#pragma once

#include <string>
#include <vector>

namespace sim {

/* "" when value is acceptable, else why not. */
using SettingCheck = std::string (*)(const std::string& value);

struct SettingSpec {
    const char* name;     /* may hold '*' */
    const char* kind;     /* see above */
    const char* def;      /* default, as text ("" for unset) */
    const char* doc;      /* one line: what it does */
    SettingCheck check;   /* extra check or nullptr */
};

struct SettingRegistrar {
    SettingRegistrar(const char* name, const char* kind, const char* def, const char* doc,
                     SettingCheck check = nullptr);
};

/* Every declaration, sorted by name. */
const std::vector<SettingSpec>& settings();
/* The declaration that covers name (exact names before patterns), or nullptr. */
const SettingSpec* find_setting(const std::string& name);
/* "" when NAME = VALUE may be set, else a message naming the problem. */
std::string check_setting(const std::string& name, const std::string& value);
/* True for a value read only when serve starts (see above). */
bool start_only_setting(const std::string& name);
/* The list as text ("NAME  KIND  default DEF  DOC" lines) or as a Markdown table. */
std::string settings_table(bool markdown);

}  // namespace sim

#define SIM_SETTING_CAT2(a, b) a##b
#define SIM_SETTING_CAT(a, b) SIM_SETTING_CAT2(a, b)
/* SIM_SETTING(name, kind, default, doc [, check]) */
#define SIM_SETTING(...)                                                                  \
    static ::sim::SettingRegistrar SIM_SETTING_CAT(sim_setting_reg_, __LINE__)(__VA_ARGS__)
