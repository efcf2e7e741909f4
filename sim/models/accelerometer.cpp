/* accelerometer.cpp -- the accelerometer device "/dev/dev_acc".
 *
 * Requests: 0x40044D02 switches the sensor on (int 1) or off (int 0);
 * 0x80044D05 fills three ints X, Y, Z (the request's size field says 4, the
 * driver fills 12 bytes). A sensor that is off reads zeros. The readings come
 * from a list that advances with handset time, so a handset laid on each of
 * its sides in turn is the default. Every enable request is recorded in
 * DIR/.handsim/accel.log ("enable 1", "enable 0", "enable 1 refused").
 *
 *   acc.readings  "X,Y,Z;X,Y,Z;..." in the driver's units (about 9800 is 1 g)
 *   acc.step_ms   handset milliseconds each reading lasts
 *   acc.enable_fail  1: the enable request fails (EIO)
 *   acc.present   0: no device node
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/triples.h"

namespace {

/* "" when every entry of a reading list is three integers. */
std::string parse_readings(const std::string& text, std::vector<std::vector<int>>* out) {
    return sim::parse_triples(text, 2000000000L, "want X,Y,Z[;X,Y,Z...] integers", out);
}

std::string check_readings(const std::string& v) { return parse_readings(v, nullptr); }

}  // namespace

constexpr const char* kDefaultReadings = "0,0,9800;9800,0,0;0,9800,0";

SIM_SETTING("acc.readings", "text", kDefaultReadings,
            "accelerometer readings X,Y,Z;... taken in turn (about 9800 is 1 g)", check_readings);
SIM_SETTING("acc.step_ms", "int 1..3600000", "400", "handset ms each accelerometer reading lasts");
SIM_SETTING("acc.enable_fail", "bool", "0", "the accelerometer's enable request fails (EIO)");
SIM_SETTING("acc.present", "bool", "1", "the accelerometer device /dev/dev_acc exists");

namespace {

constexpr unsigned long kEnable = 0x40044D02;
constexpr unsigned long kRead = 0x80044D05;

class Accelerometer : public sim::Device {
  public:
    explicit Accelerometer(sim::Server& s) : server_(s) {}

    void opened(sim::Client& c) override {
        if (!server_.scenario().get_bool("acc.present", true)) c.refuse(ENODEV);
    }

    sim::IoctlResult ioctl(sim::Client&, unsigned long request, unsigned long,
                           std::vector<uint8_t>& buf, sim::Token) override {
        sim::Scenario& sc = server_.scenario();
        if (request == kEnable) {
            int v = 0;
            if (buf.size() < sizeof v) return sim::IoctlResult::fail(EFAULT);
            memcpy(&v, buf.data(), sizeof v);
            bool refuse = sc.get_bool("acc.enable_fail");
            record("enable " + std::to_string(v) + (refuse ? " refused" : ""));
            if (refuse) return sim::IoctlResult::fail(EIO);
            enabled_ = v != 0;
            return sim::IoctlResult::ok();
        }
        if (request == kRead) {
            int xyz[3] = {0, 0, 0};
            std::vector<std::vector<int>> list;
            if (enabled_ && parse_readings(sc.get("acc.readings", kDefaultReadings), &list).empty() && !list.empty()) {
                long long step = sc.get_int("acc.step_ms", 400);
                if (step < 1) step = 1;
                size_t i = (size_t)((hw::monotonic_ms() / step) % (long long)list.size());
                for (int k = 0; k < 3; k++) xyz[k] = list[i][k];
            }
            memcpy(buf.data(), xyz, std::min(buf.size(), sizeof xyz));
            return sim::IoctlResult::ok();
        }
        return sim::IoctlResult::fail(ENOTTY);
    }

  private:
    void record(const std::string& line) {
        std::ofstream out(server_.path("/.handsim/accel.log"), std::ios::app);
        out << line << '\n';
    }

    sim::Server& server_;
    bool enabled_ = false;
};

}  // namespace

SIM_MODEL(accelerometer) {
    server.add_device("/dev/dev_acc", std::make_unique<Accelerometer>(server));
}
