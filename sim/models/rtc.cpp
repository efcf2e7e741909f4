/* rtc.cpp -- "/dev/rtc0", the clock seam's settable flag, and the version
 * texts (/proc/version and the build properties).
 *
 * The RTC node only has to open: the clock itself is set through the seam
 * (hw::settimeofday), which keeps the handset's offset in
 * DIR/.handsim/clock_offset and never touches the host clock. clock.settable
 * = 0 makes that call fail with EPERM, as settimeofday does without the
 * capability. version.kernel replaces /proc/version ("none" removes it).
 */
#include <errno.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sim/device.h"

SIM_SETTING("rtc.present", "bool", "1", "/dev/rtc0 exists (0: opening it fails with ENOENT)");
SIM_SETTING("clock.settable", "bool", "1", "setting the handset clock succeeds (0: EPERM); read by the clock seam");
SIM_SETTING("version.kernel", "text", "", "text of /proc/version (unset: the tree's default; none: no such file)");
SIM_SETTING("version.release", "text", "4.4.2", "ro.build.version.release (at start unless the property is already set; a change replaces it)");

namespace {

class Rtc : public sim::Device {
  public:
    explicit Rtc(sim::Server& s) : server_(s) {}
    void opened(sim::Client& c) override {
        if (!server_.scenario().get_bool("rtc.present", true)) c.refuse(ENOENT);
    }

  private:
    sim::Server& server_;
};

}  // namespace

SIM_MODEL(rtc) {
    server.add_device("/dev/rtc0", std::make_unique<Rtc>(server));
    server.property_default("ro.build.version.release", server.scenario().get("version.release", "4.4.2"));
    /* A change while running replaces the property, as a new build would. */
    server.on_setting("version.release", [&server](const std::string&) {
        server.write_file("/dev/__properties__/ro.build.version.release", server.scenario().get("version.release"));
    });
    auto kernel = [&server]() {
        if (!server.scenario().has("version.kernel")) return;
        std::string v = server.scenario().get("version.kernel");
        if (v == "none") {
            ::unlink(server.path("/proc/version").c_str());
            return;
        }
        server.write_file("/proc/version", v + "\n");
    };
    kernel();
    server.on_setting("version.kernel", [kernel](const std::string&) { kernel(); });
}
