/* tabulo_config_fuzz.cpp -- tabulo's configuration lines: each line goes to
 * the parser its first word selects, as the daemon's reader does. */
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz/fuzzroot.h"
#include "tabulo/tabulo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::root();
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        /* The daemon's read buffer: at most 2047 bytes of a line. */
        std::string line = text.substr(at, std::min<size_t>(end - at, 2047));
        at = end;
        char buf[2048];
        memcpy(buf, line.c_str(), line.size() + 1);
        if (buf[0] == '#') continue;
        if (!strncmp(buf, "var", 3)) parse_3_entries(buf);
        else if (!strncmp(buf, "snap", 4)) parse_6_entries(buf);
        else if (!strncmp(buf, "stream", 6) || !strncmp(buf, "misc", 4)) parse_5_entries(buf);
        else if (!strncmp(buf, "notify", 6)) parse_4_entries(buf);
    }
    tabulo_reset_state();
    return 0;
}
