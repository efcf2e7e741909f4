/* hall.cpp -- the hall switch state file "/sys/class/hall/hall_dev/hall".
 *
 * The file holds "open" or "close" and a line feed. It is rewritten in place
 * (never replaced), so a program that keeps it open and reads it again from
 * offset 0 sees each new state, as with the kernel's attribute file.
 *
 *   hall.state      state shown now (any text; "open" and "close" are the
 *                   switch's own words)
 *   hall.toggle_ms  every that many handset milliseconds open and close
 *                   change places (0: the state stays)
 *   hall.present    0: the file is missing
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sim/device.h"

SIM_SETTING("hall.state", "text", "open", "what the hall switch file shows now (open, close, or any text)");
SIM_SETTING("hall.toggle_ms", "int 0..3600000", "1000", "handset ms between open and close changing places (0: the state stays)");
SIM_SETTING("hall.present", "bool", "1", "the hall switch file exists");

namespace {

constexpr const char* kHallFile = "/sys/class/hall/hall_dev/hall";

struct Hall {
    sim::Server* server = nullptr;
    std::string state;
    sim::TimerId timer = 0;

    /* Rewrites the file in place: the new text first, then the length, so a
     * reader never sees an empty file. */
    void write() {
        std::string host = server->path(kHallFile);
        if (!server->scenario().get_bool("hall.present", true)) {
            ::unlink(host.c_str());
            return;
        }
        if (::access(host.c_str(), F_OK) != 0) server->write_file(kHallFile, "");
        int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        std::string text = state + "\n";
        if (::pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size() &&
            ::ftruncate(fd, (off_t)text.size()) != 0) {
            /* A longer old state's tail stays after the line feed; readers
             * go by the first word. */
        }
        ::close(fd);
    }

    void restart() {
        sim::Scenario& sc = server->scenario();
        state = sc.get("hall.state", "open");
        write();
        if (timer) server->cancel_timer(timer);
        timer = 0;
        long long period = sc.get_int("hall.toggle_ms", 1000);
        if (period <= 0) return;
        timer = server->add_timer(period, [this] {
            if (state == "open") state = "close";
            else if (state == "close") state = "open";
            write();
        });
    }
};

}  // namespace

SIM_MODEL(hall) {
    auto& hall = server.make<Hall>();
    hall.server = &server;
    hall.restart();
    server.on_setting("hall.", [&hall](const std::string&) { hall.restart(); });
}
