/* hwmodule.h -- hardware modules loaded from the handset's /system/lib/hw/.
 *
 * get_module("gps", &m) loads /system/lib/hw/gps.<ro.hardware>.so, or else
 * gps.default.so (resolved under the root in simulation), and gives the
 * address of its exported symbol "HMI", the module's own structure (the
 * GPS and Bluetooth layers define what it holds). Modules stay loaded. */
#pragma once

namespace hw {

/* 0 with *module set, or a negative errno (-ENOENT: no such module, -EINVAL:
 * bad id or no HMI symbol). */
int get_module(const char* id, const void** module);

}  // namespace hw
