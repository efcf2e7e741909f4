/* fallback_tools.cpp -- the handset's own tools that a PC lacks or must never
 * run for a simulated handset (mount, insmod ... as root would act on the
 * machine). Each is a fallback: a model that registers a tool of the same
 * name replaces it. A fallback records its call (tools.log), prints the
 * scenario value tool.NAME.output ("\n" for new lines) and exits with
 * tool.NAME.status (default 0). */
#include "sim/device.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

int fallback(int /*argc*/, char** /*argv*/, sim::ToolEnv& env) {
    std::string out = env.setting("tool." + env.name + ".output");
    std::string text;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == 'n') {
            text += '\n';
            i++;
        } else {
            text += out[i];
        }
    }
    fputs(text.c_str(), stdout);
    return atoi(env.setting("tool." + env.name + ".status", "0").c_str());
}

#define FALLBACK_TOOL(ident, name) \
    ::sim::ToolRegistrar fallback_tool_##ident(name, fallback, /*fallback=*/true)
FALLBACK_TOOL(tinymix, "tinymix");
FALLBACK_TOOL(tinyplay, "tinyplay");
FALLBACK_TOOL(wpa_supplicant, "wpa_supplicant");
FALLBACK_TOOL(wpa_cli, "wpa_cli");
FALLBACK_TOOL(insmod, "insmod");
FALLBACK_TOOL(rmmod, "rmmod");
FALLBACK_TOOL(mount, "mount");
FALLBACK_TOOL(umount, "umount");
FALLBACK_TOOL(glgps, "glgps");
FALLBACK_TOOL(tcp, "tcp");
FALLBACK_TOOL(reboot, "reboot");
FALLBACK_TOOL(am, "am");

}  // namespace
