/* triples.h -- scenario lists of readings "X,Y,Z;X,Y,Z..." (integers, each
 * within +-limit), shared by the accelerometer models. */
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace sim {

/* "" when every entry of text is three integers within +-limit, the list in
 * *out (when given); else "WANT, got 'ENTRY'". */
inline std::string parse_triples(const std::string& text, long limit, const char* want,
                                 std::vector<std::vector<int>>* out) {
    std::vector<std::vector<int>> list;
    size_t p = 0;
    while (p <= text.size()) {
        size_t e = text.find(';', p);
        if (e == std::string::npos) e = text.size();
        std::string item = text.substr(p, e - p);
        const std::string bad = std::string(want) + ", got '" + item + "'";
        std::vector<int> v;
        const char* s = item.c_str();
        for (int i = 0; i < 3; i++) {
            char* end;
            errno = 0;
            long n = strtol(s, &end, 10);
            if (end == s || errno || n < -limit || n > limit) return bad;
            v.push_back(int(n));
            s = end;
            while (*s == ' ') s++;
            if (i < 2) {
                if (*s != ',') return bad;
                s++;
            }
        }
        while (*s == ' ') s++;
        if (*s) return bad;
        list.push_back(v);
        p = e + 1;
    }
    if (out) *out = list;
    return "";
}

}  // namespace sim
