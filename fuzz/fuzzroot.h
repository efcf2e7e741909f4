/* fuzzroot.h -- a private handset root for one fuzzing process, made on first
 * use and removed at exit. */
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fuzz {

inline const std::string& root() {
    static std::string dir = [] {
        std::string t = (std::filesystem::temp_directory_path() / "hwfuzz-XXXXXX").string();
        std::string d = mkdtemp(t.data()) ? t : "";
        setenv("HANDSET_ROOT", d.c_str(), 1);
        setenv("HANDSET_TIME_SCALE", "100000", 1);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(getenv("HANDSET_ROOT"), ec);
        });
        return d;
    }();
    return dir;
}

/* Writes bytes to the handset path abs (directories made). */
inline void put(const std::string& abs, const uint8_t* data, size_t size) {
    std::string host = root() + abs;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    FILE* f = fopen(host.c_str(), "wb");
    if (!f) return;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace fuzz
