/* tmproot.h -- a private handset root for one test process.
 *
 * The seam reads HANDSET_ROOT once, so each test process gets one temporary
 * root (mkdtemp) before the first hw:: call; tests empty /productinfo between
 * cases instead of changing the root.
 */
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/hw.h"

inline const std::string& test_root() {
    static std::string root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hwcore-XXXXXX").string();
        const char* dir = mkdtemp(tmpl.data());
        std::string r = dir ? dir : "";
        setenv("HANDSET_ROOT", r.c_str(), 1);
        if (!getenv("HANDSET_TIME_SCALE")) setenv("HANDSET_TIME_SCALE", "1000", 1);
        return r;
    }();
    return root;
}

/* Empties DIR/productinfo (creating it when make is set). */
inline void reset_productinfo(bool make = true) {
    std::filesystem::path p = test_root() + "/productinfo";
    std::filesystem::remove_all(p);
    if (make) std::filesystem::create_directories(p);
}

/* Removes the whole root at the end of the test process. */
struct RootCleanup {
    ~RootCleanup() {
        if (!test_root().empty()) std::filesystem::remove_all(test_root());
    }
};
