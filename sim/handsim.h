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
/* set, get, scenario, events, power, ping. */
void add_builtin_verbs(Server& server);

}  // namespace sim
