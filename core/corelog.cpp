/* corelog.cpp -- the program's log tag (see corelog.h). */
#include "core/corelog.h"

namespace {
const char* g_tag = "FACTORY";
int g_priority = hw::LOG_ERROR;
}  // namespace

void core_set_log(const char* tag, int priority) {
    if (tag) g_tag = tag;
    g_priority = priority;
}

const char* core_log_tag() { return g_tag; }
int core_log_priority() { return g_priority; }
