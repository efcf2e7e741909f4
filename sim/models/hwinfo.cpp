/* hwinfo.cpp -- "/dev/hardwareinfo", the driver that names the parts fitted.
 *
 * Each request (read-write, type 'H', 64 bytes) fills the caller's buffer with
 * one part's text. Scenario: hwinfo.NAME is the text of a part (flash, lcd,
 * tp, main_camera, sub_camera, acc, alsps, wifi, bt, fm, gps), hwinfo.fail a
 * comma-separated list of parts whose request fails (EIO), hwinfo.missing
 * makes the device fail to open (ENOENT). The cameras are named only once
 * the camera driver probed their sensors (camera_lowlevel_init, or starting
 * that camera); before, their requests give an empty text, as the driver
 * learns the sensor's name from the probe.
 */
#include <errno.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/models/camera_probe.h"

SIM_SETTING("hwinfo.*", "text", "", "text the hardware-information driver gives for part * (flash, lcd, tp, main_camera, sub_camera, acc, alsps, wifi, bt, fm, gps; unset: a built-in part name)");
SIM_SETTING("hwinfo.fail", "text", "", "comma-separated parts whose hardware-information request fails (EIO)");
SIM_SETTING("hwinfo.missing", "bool", "0", "/dev/hardwareinfo cannot be opened");
SIM_SETTING("serial", "text", "VTX0123456789", "the handset's serial number, ro.serialno (at start unless the property is already set)");

namespace {

struct Part {
    unsigned number;
    const char* name;
    const char* text;   /* the default handset's */
};
const Part kParts[] = {
    {0xC0404803, "flash", "KMK7U00VMA-B410"}, {0xC0404801, "lcd", "otm8018b_dsi 480x854"},
    {0xC0404802, "tp", "focaltech_ft5x06"},          {0xC0404805, "main_camera", "ov8825 8M"},
    {0xC0404804, "sub_camera", "gc0339 VGA"},        {0xC0404806, "acc", "lis3dh"},
    {0xC0404807, "alsps", "ltr558als"},              {0xC0404811, "wifi", "vtrx_wcn wifi"},
    {0xC0404810, "bt", "vtrx_wcn bt"},               {0xC0404813, "fm", "kelvo_fm"},
    {0xC0404812, "gps", "vtrx_wcn gps"},
};

class HardwareInfo : public sim::Device {
  public:
    explicit HardwareInfo(sim::Server& s) : server_(s) {}
    void opened(sim::Client& c) override {
        if (server_.scenario().get_bool("hwinfo.missing")) c.refuse(ENOENT);
    }
    sim::IoctlResult ioctl(sim::Client&, unsigned long req, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        for (const Part& p : kParts) {
            if (p.number != (unsigned)req) continue;
            if (buf.size() < 64) return sim::IoctlResult::fail(EFAULT);
            if (failing(p.name)) return sim::IoctlResult::fail(EIO);
            std::string text = server_.scenario().get(std::string("hwinfo.") + p.name, p.text);
            if (!probed(p.name)) text.clear();
            memset(buf.data(), 0, 64);
            memcpy(buf.data(), text.data(), std::min<size_t>(text.size(), 63));
            return sim::IoctlResult::ok(0);
        }
        return sim::IoctlResult::fail(ENOTTY);
    }

  private:
    static bool probed(const std::string& name) {
        if (name == "main_camera") return sim::camera_probe().main;
        if (name == "sub_camera") return sim::camera_probe().sub;
        return true;
    }
    bool failing(const std::string& name) const {
        std::stringstream list(server_.scenario().get("hwinfo.fail"));
        std::string item;
        while (std::getline(list, item, ','))
            if (item == name) return true;
        return false;
    }
    sim::Server& server_;
};

}  // namespace

SIM_MODEL(hwinfo) {
    server.add_device("/dev/hardwareinfo", std::make_unique<HardwareInfo>(server));
    server.property_default("ro.serialno", server.scenario().get("serial", "VTX0123456789"));
}
