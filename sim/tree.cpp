/* tree.cpp -- folders and default files of a simulated handset. */
#include "sim/tree.h"

#include "sim/server_impl.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Paths inside the handset, each appended to the root, with parents listed before their children.
const char* const kFolders[] = {
    "/productinfo", "/data", "/data/local", "/data/local/tmp", "/data/misc",
    "/system", "/system/etc", "/system/bin", "/system/xbin", "/system/lib", "/system/lib/hw",
    "/system/vendor", "/system/vendor/etc", "/sdcard", "/dev", "/dev/log", "/dev/input",
    "/dev/graphics", "/dev/__properties__", "/sys", "/sys/class", "/sys/power", "/proc",
};

/* Properties of a healthy handset; models add their own with the same
 * rule (kept when already present). */
const char* const kProperties[][2] = {
    {"ro.hardware", "vantorix"},
    {"ro.product.model", "Vantorix V1"},
    {"ro.build.display.id", "V1_FACTORY_1.0.0"},
    {"ro.debuggable", "1"},
    {"ro.modem.w.count", "2"},
};

}  // namespace

void make_tree(Server& server, bool fresh) {
    const std::string& root = server.root();
    // Runs on every call, fresh or not. The two chmod calls after it set exact modes, which the
    // umask does not trim; 01777 is world-writable with the sticky bit.
    for (const char* f : kFolders) make_dirs(root + f);
    ::chmod((root + "/data/local/tmp").c_str(), 01777);
    ::chmod((root + "/sdcard").c_str(), 0777);
    // Files already present in a used root survive a new serve, while a fresh one gets every
    // default. access needs the host path, but write_file takes the path inside the handset.
    auto file_default = [&](const char* abs, const std::string& text) {
        if (fresh || ::access((root + abs).c_str(), F_OK) != 0) server.write_file(abs, text);
    };
    file_default("/proc/version",
                 "Linux version 3.10.65 (build@vantorix) (gcc version 4.9 (GCC) ) "
                 "#1 SMP PREEMPT Mon Jun 1 10:00:00 CST 2015\n");
    file_default("/proc/cmdline", "console=ttyS1,115200n8 androidboot.hardware=vantorix\n");
    // Empty, but created so that a program opening it finds a file.
    file_default("/sys/power/wake_lock", "");
    file_default("/sys/power/wake_unlock", "");
    // Each property is one file, named after it and holding the bare value without a newline:
    // ro.debuggable holds 1.
    for (auto& p : kProperties) {
        std::string abs = std::string("/dev/__properties__/") + p[0];
        file_default(abs.c_str(), p[1]);
    }
}

}  // namespace sim
