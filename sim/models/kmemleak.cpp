/* kmemleak.cpp -- the kernel memory-leak detector's control file,
 * /sys/kernel/debug/kmemleak.
 *
 * Writes are the detector's commands ("scan=off", "clear", "scan"), recorded
 * one a line in DIR/.handsim/kmemleak.log. After "scan" the next reads give
 * the report (scenario kmemleak.report, "\n" for a new line) in pieces of at
 * most 1024 bytes, then one empty read (the end of the report). With
 * kmemleak.missing the node refuses to open (ENOENT, a kernel without the
 * detector).
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sim/device.h"

SIM_SETTING("kmemleak.missing", "bool", "0", "the kernel has no memory-leak detector (open fails with ENOENT)");
SIM_SETTING("kmemleak.report", "text", "", "what a scan reports (\\n for a new line); empty: no leaks");

namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

class Kmemleak : public sim::Device {
  public:
    explicit Kmemleak(sim::Server& s) : server_(s) {}
    void opened(sim::Client& c) override {
        if (server_.scenario().get_bool("kmemleak.missing")) c.refuse(ENOENT);
    }
    void written(sim::Client& c, const uint8_t* data, size_t size) override {
        std::string cmd(reinterpret_cast<const char*>(data), size);
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\0')) cmd.pop_back();
        int fd = ::open(server_.path("/.handsim/kmemleak.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        0644);
        if (fd >= 0) {
            std::string line = cmd + "\n";
            ssize_t n = ::write(fd, line.data(), line.size());
            (void)n;
            ::close(fd);
        }
        if (cmd != "scan") return;
        std::string report = unescape(server_.scenario().get("kmemleak.report"));
        for (size_t at = 0; at < report.size(); at += 1024)
            c.send(report.data() + at, std::min<size_t>(1024, report.size() - at));
        c.send("", 0);
    }

  private:
    sim::Server& server_;
};

}  // namespace

SIM_MODEL(kmemleak) { server.add_device("/sys/kernel/debug/kmemleak", std::make_unique<Kmemleak>(server)); }
