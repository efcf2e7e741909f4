/* handsim.h -- entry points of the handsim program (inside sim/ only). */
#pragma once

#include "sim/device.h"

#include <string>

namespace sim {

/* main() of handsim: a simulated tool when argv[0] names one, else a verb. */
int handsim_main(int argc, char** argv);
/* Runs a tool: records the call in DIR/.handsim/tools.log, then fn. */
int run_tool(ToolFn fn, const std::string& name, int argc, char** argv);
/* Links every registered tool into DIR/system/bin as handsim. */
void install_tools(const std::string& root);
/* set, get, scenario, events, power, restart, ping. */
void add_builtin_verbs(Server& server);
/* The last power-off or reboot request not yet followed by a restart
 * ("poweroff pid=N ..."), "" while the handset is on. */
std::string powered_off(const Server& server);
/* Clears that state (the viewer's Restart button, `handsim restart`); a
 * supervisor such as `make run` then starts the program again. False when
 * the handset was not powered off. */
bool power_restart(Server& server);

}  // namespace sim
