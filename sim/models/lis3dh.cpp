/* lis3dh.cpp -- benchtest's accelerometer "/dev/lis3dh_acc".
 *
 * Requests: 0x40044D02 switches it on (int 1) or off (int 0); 0x40044D16
 * (write-encoded with size 4, yet the driver fills three ints) reads X, Y, Z
 * in milli-g; 0x80204DFF fills a 32-byte description. A sensor that is off
 * reads zeros. Readings come from a list that advances with handset time,
 * each side of the handset down in turn by default.
 *
 *   lis3dh.readings   "X,Y,Z;X,Y,Z;..." in milli-g (1000 is 1 g)
 *   lis3dh.step_ms    handset milliseconds each reading lasts
 *   lis3dh.present    0: no device node
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hw.h"
#include "sim/device.h"
#include "sim/models/triples.h"

namespace {

/* "" when every entry is three integers; the list in *out. */
std::string parse(const std::string& text, std::vector<std::vector<int>>* out) {
    return sim::parse_triples(text, 1000000L, "want X,Y,Z[;X,Y,Z...]", out);
}
std::string check(const std::string& v) { return parse(v, nullptr); }

constexpr const char* kDefault = "0,0,1000;1000,0,0;0,1000,0";
constexpr unsigned long kEnable = 0x40044D02;
constexpr unsigned long kRead = 0x40044D16;
constexpr unsigned long kInfo = 0x80204DFF;
constexpr const char kDescription[] = "LIS3DH 3-axis accelerometer";

}  // namespace

SIM_SETTING("lis3dh.readings", "text", kDefault, "benchtest accelerometer readings X,Y,Z;... in milli-g, taken in turn",
            check);
SIM_SETTING("lis3dh.step_ms", "int 1..3600000", "400", "handset ms each benchtest accelerometer reading lasts");
SIM_SETTING("lis3dh.present", "bool", "1", "benchtest's accelerometer /dev/lis3dh_acc exists");

namespace {

class Lis3dh : public sim::Device {
  public:
    explicit Lis3dh(sim::Server& s) : server_(s) {}
    void opened(sim::Client& c) override {
        if (!server_.scenario().get_bool("lis3dh.present", true)) c.refuse(ENODEV);
    }
    sim::IoctlResult ioctl(sim::Client&, unsigned long request, unsigned long, std::vector<uint8_t>& buf,
                           sim::Token) override {
        if (request == kEnable) {
            int v = 0;
            if (buf.size() < sizeof v) return sim::IoctlResult::fail(EFAULT);
            memcpy(&v, buf.data(), sizeof v);
            enabled_ = v != 0;
            return sim::IoctlResult::ok();
        }
        if (request == kRead) {
            int xyz[3] = {0, 0, 0};
            std::vector<std::vector<int>> list;
            sim::Scenario& sc = server_.scenario();
            if (enabled_ && parse(sc.get("lis3dh.readings", kDefault), &list).empty() && !list.empty()) {
                long long step = std::max<long long>(1, sc.get_int("lis3dh.step_ms", 400));
                size_t i = size_t((hw::monotonic_ms() / step) % (long long)list.size());
                for (int k = 0; k < 3; k++) xyz[k] = list[i][k];
            }
            memcpy(buf.data(), xyz, std::min(buf.size(), sizeof xyz));
            return sim::IoctlResult::ok();
        }
        if (request == kInfo) {
            memset(buf.data(), 0, buf.size());
            memcpy(buf.data(), kDescription, std::min(buf.size(), sizeof kDescription));
            return sim::IoctlResult::ok();
        }
        return sim::IoctlResult::fail(ENOTTY);
    }

  private:
    sim::Server& server_;
    bool enabled_ = false;
};

}  // namespace

SIM_MODEL(lis3dh) { server.add_device("/dev/lis3dh_acc", std::make_unique<Lis3dh>(server)); }
