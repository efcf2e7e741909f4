/* logger_record_fuzz.cpp -- one logger read as tabulo decodes it: header,
 * text or binary event payload, filter, threadtime line. The first byte picks
 * the buffer kind (text or events). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzzroot.h"
#include "tabulo/logprint.h"
#include "tabulo/tabulo.h"

namespace {
// Runs one input through format_logger_record with a print format and an event tag map that are
// built on the first run and shared by later ones. The tags text is put under the fuzz root before
// android_openEventTagMap opens it by path, and the threadtime format and the "*:V" filter are set
// before a record is formatted.
struct Formats {
    AndroidLogFormat* format = nullptr;
    EventTagMap* map = nullptr;
    Formats() {
        static const char tags[] = "42 answer (value|1)\n7 seven (a|2),(b|3),(c|4)\n100 text (s|3)\n";
        fuzz::put("/system/etc/event-log-tags", reinterpret_cast<const uint8_t*>(tags), sizeof tags - 1);
        map = android_openEventTagMap((fuzz::root() + "/system/etc/event-log-tags").c_str());
        format = android_log_format_new();
        android_log_setPrintFormat(format, android_log_formatFromString("threadtime"));
        android_log_addFilterString(format, "*:V");
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Formats f;
    if (size < 1) return 0;
    bool events = data[0] & 1;
    data++;
    size--;
    if (size > LOGGER_ENTRY_MAX_LEN) size = LOGGER_ENTRY_MAX_LEN;
    // One byte longer than the size cap and zero-filled, so a zero byte follows the data even at
    // full length.
    std::vector<char> buf(LOGGER_ENTRY_MAX_LEN + 1);
    memcpy(buf.data(), data, size);
    char line_buf[512];
    char* line = nullptr;
    size_t len = 0;
    int expected = 0, got = 0;
    RecordResult r = format_logger_record(buf.data(), size, events, f.format, f.map, line_buf, sizeof line_buf,
                                          &line, &len, &expected, &got);
    // The line may lie in line_buf on the stack; only another pointer is freed.
    if (r == RECORD_LINE && line != line_buf) free(line);
    return 0;
}
