/* halsim.h -- what the simulated hardware modules share: the scenario of the
 * handset they run in and its clock.
 *
 * A module is loaded by a program into its own process, so it reads the
 * scenario the way tools do: from HANDSET_ROOT/.handsim/scenario, which the
 * simulator rewrites on every change (so values changed while a program
 * runs take effect at the module's next look). Sleeps follow
 * HANDSET_TIME_SCALE like the programs' own. */
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace halsim {

/* The scenario value name, or def when the file or the name is missing. */
inline std::string setting(const char* name, const char* def) {
    const char* root = getenv("HANDSET_ROOT");
    if (!root || !*root) return def;
    std::string file = std::string(root) + "/.handsim/scenario";
    FILE* f = fopen(file.c_str(), "re");
    if (!f) return def;
    std::string value = def;
    char line[4096];
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, name, n) != 0) continue;
        const char* p = line + n;
        while (*p == ' ' || *p == '\t') p++;
        if (*p != '=') continue;
        p++;
        while (*p == ' ' || *p == '\t') p++;
        std::string v = p;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        value = v;
        break;
    }
    fclose(f);
    return value;
}

inline double setting_real(const char* name, double def) {
    std::string v = setting(name, "");
    if (v.empty()) return def;
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    return end && *end == '\0' ? d : def;
}

inline double time_scale() {
    const char* s = getenv("HANDSET_TIME_SCALE");
    if (!s || !*s) return 1;
    char* end = nullptr;
    double d = strtod(s, &end);
    return end && *end == '\0' && d > 0 ? d : 1;
}

/* Sleeps ms of handset time. */
inline void sleep_ms(double ms) {
    double real = ms / time_scale();
    if (real <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(real / 1000);
    ts.tv_nsec = static_cast<long>((real - ts.tv_sec * 1000.0) * 1e6);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

/* The handset's wall clock, microseconds since the epoch: host time plus
 * the offset the simulator keeps for the handset's clock. */
inline long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const char* root = getenv("HANDSET_ROOT");
    if (!root || !*root) return us;
    std::string file = std::string(root) + "/.handsim/clock_offset";
    FILE* f = fopen(file.c_str(), "re");
    if (!f) return us;
    long long offset = 0;
    if (fscanf(f, "%lld", &offset) != 1) offset = 0;
    fclose(f);
    return us + offset;
}

}  // namespace halsim
