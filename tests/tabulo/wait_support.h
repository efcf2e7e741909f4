/* Helpers of the tabulo tests that watch the daemon work on its own
 * schedule: bounded polling waits, directory listings, occurrence counts and
 * the parsed configuration's stream entries. */
#pragma once

#include <string>

#include "tabulo/tabulo.h"
#include "tests/support/poll.h"

namespace tabtest {

using simtest::eventually;
using simtest::names_in;

/* How many times what occurs in text (overlapping occurrences count). */
inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

/* The stream entry of that name in the parsed configuration, or nullptr. */
inline LogEntry* stream_entry(const std::string& name) {
    for (LogEntry* e = g_daemon.stream_list; e; e = e->next)
        if (e->name == name) return e;
    return nullptr;
}

}  // namespace tabtest
