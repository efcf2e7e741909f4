/* verbs.cpp -- the built-in control verbs: scenario values and power
 * requests. */
#include "sim/handsim.h"

#include "platform/hw_internal.h"
#include "sim/server_impl.h"
#include "sim/settings.h"

#include <stdio.h>

#include <fcntl.h>
#include <unistd.h>

/* Values of the core, the seam and the fallback tools. */
SIM_SETTING("screen", "text", "480x854x32", "screen size and depth WxHxD, depth 16 or 32 (from --screen; read at start)",
            [](const std::string& v) -> std::string {
                unsigned w, h, d;
                char tail;
                // The extra %c catches trailing text, so a result of exactly 3 means three numbers
                // and nothing more: 480x854x32 gives 3, 480x854x32a gives 4 and 480x854 gives 2.
                if (sscanf(v.c_str(), "%ux%ux%u%c", &w, &h, &d, &tail) != 3 || w < 16 || h < 16 ||
                    w > 8192 || h > 8192 || (d != 16 && d != 32))
                    return "wants WxHxD with depth 16 or 32";
                return "";
            });
// The empty default means unset, which the kind alone could not express.
SIM_SETTING("http.port", "int 0..65535", "", "port of the local viewer (from --http; read at start)");
SIM_SETTING("statfs.*.free_kb", "int 0..9223372036854775807", "", "free space, KiB, that statfs reports for paths under the mount *");
SIM_SETTING("statfs.*.total_kb", "int 0..9223372036854775807", "", "total size, KiB, likewise");
SIM_SETTING("statfs.*.fails", "bool", "0", "statfs of paths under the mount * fails (EIO)");
SIM_SETTING("kmsg.boot", "text", "", "more kernel boot messages, \\n between lines (read at start)");
SIM_SETTING("tool.*.output", "text", "", "what the fallback tool * prints (\\n for a new line)");
SIM_SETTING("tool.*.status", "int 0..255", "0", "the fallback tool *'s exit status");

namespace sim {

// Gives the line the power verb wrote, such as "reboot pid=4210", without its newline so that it
// fits inside a message. Callers take an empty result as powered on.
std::string powered_off(const Server& server) {
    std::string line = server.read_file("/.handsim/powered-off");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Removing the marker file is both the test and the action: unlink fails when there is none, and
// that is reported as not powered off. Nothing is started here.
bool power_restart(Server& server) {
    return ::unlink(server.path("/.handsim/powered-off").c_str()) == 0;
}

// The handlers keep a reference to server, so it must outlive them. They share one set of
// statuses: 0 for done, 1 for a request that does not fit the present state, 2 for bad usage.
void add_builtin_verbs(Server& server) {
    server.add_verb("ping", [](std::shared_ptr<VerbCall> c) { c->reply(0, "pong\n"); });
    server.add_verb("set", [&server](std::shared_ptr<VerbCall> c) {
        // A name under a pattern such as tool.*.output can hold almost any text, so the separators
        // are refused here. A blank, '=' or newline would make the "NAME = VALUE" lines of the
        // scenario verb ambiguous.
        if (c->args().size() != 2 || c->args()[0].empty() ||
            c->args()[0].find_first_of(" \t=\n") != std::string::npos)
            return c->reply(2, "handsim: set wants NAME VALUE (NAME without blanks or '=')\n");
        // The declaration check comes first, so an unknown name or bad value is reported as such,
        // and only an acceptable setting can get the start-only refusal.
        std::string err = check_setting(c->args()[0], c->args()[1]);
        if (!err.empty()) return c->reply(2, "handsim: set: " + err + "\n");
        if (start_only_setting(c->args()[0]))
            return c->reply(2, "handsim: set: " + c->args()[0] +
                                   " is read only when serve starts: give it to handsim serve "
                                   "(its option or a scenario file)\n");
        server.scenario().set(c->args()[0], c->args()[1]);
        c->reply(0);
    });
    server.add_verb("get", [&server](std::shared_ptr<VerbCall> c) {
        if (c->args().size() != 1) return c->reply(2, "handsim: get wants NAME\n");
        // A missing value gets status 1, which tells it apart from an empty one, answered with
        // status 0 and a blank line.
        if (!server.scenario().has(c->args()[0]))
            return c->reply(1, "handsim: no scenario value '" + c->args()[0] + "'\n");
        c->reply(0, server.scenario().get(c->args()[0]) + "\n");
    });
    server.add_verb("scenario", [&server](std::shared_ptr<VerbCall> c) {
        std::string out;
        for (auto& [k, v] : server.scenario().all()) out += k + " = " + v + "\n";
        c->reply(0, out);
    });
    /* power poweroff|reboot PID: sent by the seam's power_off()/reboot(). */
    server.add_verb("power", [&server](std::shared_ptr<VerbCall> c) {
        if (c->args().empty() || (c->args()[0] != "poweroff" && c->args()[0] != "reboot"))
            return c->reply(2, "handsim: power wants poweroff|reboot [PID]\n");
        /* pid= is the host's, as in log records (a sandboxed program says
         * its own namespace pid, kept as ns_pid= when it differs). */
        std::string said = c->args().size() > 1 ? c->args()[1] : "";
        // The peer's pid wins over the one in the arguments, and 0 stands in when neither is
        // known. With peer 4210 and argument 7 the line is "poweroff pid=4210 ns_pid=7"; with no
        // peer pid it is "poweroff pid=7".
        std::string pid = c->peer_pid() > 0 ? std::to_string(c->peer_pid()) : said.empty() ? "0" : said;
        std::string line = c->args()[0] + " pid=" + pid;
        if (!said.empty() && said != pid) line += " ns_pid=" + said;
        line += "\n";
        // power.log gathers every request as history, while powered-off below holds only the
        // latest one and marks the present state.
        int fd = ::open(server.path("/.handsim/power.log").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t n = ::write(fd, line.data(), line.size());
            (void)n;
            ::close(fd);
        }
        // Written even when the log could not be opened. A reboot sets the marker as well, so the
        // handset counts as off until a restart removes it.
        server.write_file("/.handsim/powered-off", line);
        server.kmsg(5, c->args()[0] == "reboot" ? "reboot: Restarting system"
                                                 : "reboot: Power down");
        c->reply(0);
    });
    server.add_verb("restart", [&server](std::shared_ptr<VerbCall> c) {
        if (!c->args().empty()) return c->reply(2, "handsim: restart takes no arguments\n");
        if (!power_restart(server))
            return c->reply(1, "handsim: restart: the handset is not powered off\n");
        c->reply(0);
    });
    server.add_verb("events", [&server](std::shared_ptr<VerbCall> c) {
        // A restart does not clear this log, so requests from before it are still listed.
        c->reply(0, server.read_file("/.handsim/power.log"));
    });
}

}  // namespace sim
