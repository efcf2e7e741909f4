/* libdir.h -- where handsim finds the libraries it installs into the tree
 * (the hardware modules in hw/, the camera library's forms in handsim/).
 *
 * Those libraries are loaded by the programs under test, so they must be
 * built for the programs' machine, not for handsim's: HANDSIM_LIB_DIR names
 * the lib/ directory of the build whose programs run (the armhf build when
 * the armhf programs run under qemu-arm). Unset or empty, it is lib/ beside
 * handsim's own bin/. */
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace sim {

inline std::string library_dir() {
    const char* env = getenv("HANDSIM_LIB_DIR");
    if (env && *env) return env;
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));   /* .../bin */
    dir = dir.substr(0, dir.rfind('/'));   /* the build directory */
    return dir + "/lib";
}

}  // namespace sim
