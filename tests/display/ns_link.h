/* ns_link.h -- the namespace a process runs in, for the sandbox tests. */
#pragma once

#include <unistd.h>

#include <string>

/* Target of /proc/self/ns/WHICH ("user:[4026531837]"), "" when unreadable. */
inline std::string ns_link(const char* which) {
    char buf[128];
    std::string p = std::string("/proc/self/ns/") + which;
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return "";
    buf[n] = 0;
    return buf;
}
