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

/* The root lives as long as the process and is removed at its end. */
struct TestRoot {
    std::string dir;
    TestRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hwcore-XXXXXX").string();
        if (const char* d = mkdtemp(tmpl.data())) dir = d;
        setenv("HANDSET_ROOT", dir.c_str(), 1);
        if (!getenv("HANDSET_TIME_SCALE")) setenv("HANDSET_TIME_SCALE", "1000", 1);
    }
    ~TestRoot() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

inline const std::string& test_root() {
    static TestRoot root;
    return root.dir;
}

/* Empties DIR/productinfo (creating it when make is set). */
inline void reset_productinfo(bool make = true) {
    std::filesystem::path p = test_root() + "/productinfo";
    std::filesystem::remove_all(p);
    if (make) std::filesystem::create_directories(p);
}
