/* settings.cpp -- the registry of declared scenario values and their checks. */
#include "sim/settings.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

namespace sim {

namespace {

// The list is built on the first call, so a SettingRegistrar constructed during static
// initialization in another source file finds it ready whatever the initialization order.
std::vector<SettingSpec>& registry() {
    static std::vector<SettingSpec> r;
    return r;
}
bool g_sorted = false;

/* '*' matches one or more characters. */
bool glob_match(const char* pat, const char* s) {
    if (!*pat) return !*s;
    if (*pat == '*') {
        if (!*s) return false;
        // Starts one character on, so '*' takes at least one, and also tries the terminator, so a
        // trailing '*' can take all the rest: "a.*" matches "a.b" but not "a.".
        for (const char* p = s + 1;; p++) {
            if (glob_match(pat + 1, p)) return true;
            if (!*p) return false;
        }
    }
    // At the end of s the comparison fails first, as *pat is not zero here, so s + 1 is never read
    // past the terminator.
    return *pat == *s && glob_match(pat + 1, s + 1);
}

// Empty pieces are kept: "1,,2" gives three parts and "" gives one empty part. The count check in
// check_kind relies on this to notice a stray comma.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

bool parse_int(const std::string& s, long long* v) {
    // strtoll would skip leading blanks, so they are refused here.
    if (s.empty() || isspace((unsigned char)s[0])) return false;
    char* end = nullptr;
    // Overflow shows only in errno, which strtoll never clears itself. Base 0 also accepts
    // prefixes: "0x10" is 16 and "010" is 8.
    errno = 0;
    *v = strtoll(s.c_str(), &end, 0);
    return !*end && errno == 0;
}
bool parse_real(const std::string& s, double* v) {
    if (s.empty() || isspace((unsigned char)s[0])) return false;
    char* end = nullptr;
    *v = strtod(s.c_str(), &end);
    // Refuses "inf" and "nan", which strtod accepts, and overflow such as "1e999", which it
    // returns as infinity.
    return !*end && isfinite(*v);
}

/* "LO..HI" after the kind word; absent bounds leave the defaults. */
template <class T>
bool range_of(const std::string& text, T* lo, T* hi) {
    size_t dots = text.find("..");
    if (dots == std::string::npos) return false;
    if constexpr (std::is_integral_v<T>) {
        long long a, b;
        // Both bounds must parse before either is stored, so on false the caller's lo and hi are
        // unchanged.
        if (!parse_int(text.substr(0, dots), &a) || !parse_int(text.substr(dots + 2), &b)) return false;
        *lo = a, *hi = b;
    } else {
        double a, b;
        if (!parse_real(text.substr(0, dots), &a) || !parse_real(text.substr(dots + 2), &b)) return false;
        *lo = a, *hi = b;
    }
    return true;
}

// Returns "" when v is accepted, else a phrase that check_setting puts after the setting's name.
// Both bounds are inclusive.
std::string check_number(bool integral, const std::string& range, const std::string& v) {
    if (integral) {
        long long x, lo = LLONG_MIN, hi = LLONG_MAX;
        if (!parse_int(v, &x)) return "wants an integer";
        if (!range.empty() && range_of(range, &lo, &hi) && (x < lo || x > hi))
            return "wants an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    } else {
        double x, lo = -HUGE_VAL, hi = HUGE_VAL;
        if (!parse_real(v, &x)) return "wants a number";
        // The message reuses the declared text of the bounds, since std::to_string would print 0.5
        // as 0.500000.
        if (!range.empty() && range_of(range, &lo, &hi) && (x < lo || x > hi))
            return "wants a number from " + range.substr(0, range.find("..")) + " to " +
                   range.substr(range.find("..") + 2);
    }
    return "";
}

// The first space ends the kind word. "ints 3 0..255" gives word "ints" and rest "3 0..255", which
// the list branch splits again into count "3" and range "0..255"; "1,2,3" then passes and "1,2"
// fails on the count.
std::string check_kind(const std::string& kind, const std::string& v) {
    std::string word = kind.substr(0, kind.find(' '));
    std::string rest = kind.size() > word.size() ? kind.substr(word.size() + 1) : "";
    if (v.find('\n') != std::string::npos) return "wants one line";
    if (word == "text") return "";
    if (word == "bool") {
        static const char* ok[] = {"1", "0", "true", "false", "yes", "no", "on", "off"};
        for (const char* w : ok)
            if (v == w) return "";
        return "wants 1 or 0 (true/false, yes/no, on/off)";
    }
    if (word == "int" || word == "real") return check_number(word == "int", rest, v);
    if (word == "enum") {
        for (const std::string& w : split(rest, '|'))
            if (v == w) return "";
        return "wants one of " + rest;
    }
    if (word == "ints" || word == "reals") {
        std::string count = rest.substr(0, rest.find(' '));
        std::string range = rest.size() > count.size() ? rest.substr(count.size() + 1) : "";
        auto parts = split(v, ',');
        if (parts.size() != (size_t)atoi(count.c_str()))
            return "wants " + count + " comma-separated numbers";
        for (const std::string& p : parts) {
            std::string err = check_number(word == "ints", range, p);
            if (!err.empty()) return err + " in each place";
        }
        return "";
    }
    // A misspelt kind is not noticed at registration, only when a value is checked against it.
    return "has an unknown kind '" + kind + "'";
}

}  // namespace

SettingRegistrar::SettingRegistrar(const char* name, const char* kind, const char* def,
                                   const char* doc, SettingCheck check) {
    // The spec keeps the name, kind, default and doc pointers, so these strings must live as long
    // as the registry, as literals do. Adding an entry may move the others, so earlier SettingSpec
    // pointers must not be used afterwards.
    registry().push_back({name, kind, def, doc, check});
    g_sorted = false;
}

const std::vector<SettingSpec>& settings() {
    if (!g_sorted) {
        // Sorting waits until the list is read. Being stable, it leaves equal names in
        // registration order, so find_setting returns the one registered first.
        std::stable_sort(registry().begin(), registry().end(),
                         [](const SettingSpec& a, const SettingSpec& b) { return strcmp(a.name, b.name) < 0; });
        g_sorted = true;
    }
    return registry();
}

const SettingSpec* find_setting(const std::string& name) {
    for (const SettingSpec& s : settings())
        if (name == s.name) return &s;
    /* The most specific pattern: the one with most literal characters. */
    const SettingSpec* best = nullptr;
    size_t best_len = 0;
    for (const SettingSpec& s : settings()) {
        if (!strchr(s.name, '*') || !glob_match(s.name, name.c_str())) continue;
        size_t literal = strlen(s.name) - std::count(s.name, s.name + strlen(s.name), '*');
        // For "a.b.c", "a.*.c" with 4 literal characters beats "a.*" with 2. On a tie the pattern
        // earlier in name order stays.
        if (!best || literal > best_len) best = &s, best_len = literal;
    }
    return best;
}

std::string check_setting(const std::string& name, const std::string& value) {
    const SettingSpec* s = find_setting(name);
    if (!s) return "unknown scenario value '" + name + "' (`handsim settings` lists them)";
    std::string err = check_kind(s->kind, value);
    // The setting's own check runs only once the kind has accepted the value, so it can count on
    // the declared form. Its error must also read on from the name.
    if (err.empty() && s->check) err = s->check(value);
    if (!err.empty()) return name + " " + err + " (" + s->kind + "), not '" + value + "'";
    return "";
}

std::string settings_table(bool markdown) {
    std::string out;
    if (markdown) out = "| Name | Kind | Default | Meaning |\n|---|---|---|---|\n";
    for (const SettingSpec& s : settings()) {
        std::string def = *s.def ? s.def : "unset";
        if (markdown) {
            std::string kind = s.kind;
            // A '|' from an enum kind would end the table cell early.
            std::replace(kind.begin(), kind.end(), '|', '/');
            out += std::string("| `") + s.name + "` | " + kind + " | " + (*s.def ? "`" + def + "`" : def) +
                   " | " + s.doc + " |\n";
        } else {
            char line[512];
            snprintf(line, sizeof line, "%-28s %-22s %-14s %s\n", s.name, s.kind, def.c_str(), s.doc);
            out += line;
        }
    }
    return out;
}

// The answer comes from the doc text, which must end in exactly this mark, so rewording a doc's
// ending changes behaviour. A name matched by a pattern takes the pattern's doc; an unknown name
// gives false.
bool start_only_setting(const std::string& name) {
    const SettingSpec* spec = find_setting(name);
    if (!spec || !spec->doc) return false;
    const std::string doc = spec->doc;
    const std::string mark = "read at start)";
    return doc.size() >= mark.size() && doc.compare(doc.size() - mark.size(), mark.size(), mark) == 0;
}

}  // namespace sim
