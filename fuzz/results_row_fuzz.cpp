/* results_row_fuzz.cpp -- the results database read: the row callback on any
 * columns, and the read of a row from a database file made of any bytes.
 * (Writes are left out: each ends in a file-system flush of the machine.) */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/eng_sqlite.h"
#include "fuzz/fuzzroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::root();
    /* Columns: NUL-separated name=value pairs. */
    std::vector<std::string> names, values;
    std::string all(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at < all.size() && names.size() < 16;) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        std::string pair = all.substr(at, end - at);
        size_t eq = pair.find('=');
        names.push_back(pair.substr(0, eq));
        values.push_back(eq == std::string::npos ? "" : pair.substr(eq + 1));
        at = end + 1;
    }
    std::vector<char*> cols, heads;
    for (size_t i = 0; i < names.size(); i++) {
        heads.push_back(names[i].data());
        cols.push_back(i % 3 == 2 ? nullptr : values[i].data());
    }
    EngNativetestRead read = {0, 0};
    eng_nativetestcallback(&read, static_cast<int>(cols.size()), cols.data(), heads.data());

    fuzz::put("/productinfo/benchtest.db", data, size);
    int v = 0;
    eng_sql_nativetest_read("1", &v);
    std::error_code ec;
    std::filesystem::remove_all(fuzz::root() + "/productinfo", ec);
    std::filesystem::create_directories(fuzz::root() + "/productinfo", ec);
    return 0;
}
