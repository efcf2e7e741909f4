/* gb.h -- UTF-8 text in GB2312 by the build machine's iconv: what the tests
 * expect benchtest's own conversion and databases to hold. */
#pragma once

#include <iconv.h>

#include <string>

namespace gbtest {

/* "<no iconv>" or "<not GB2312>" when the text cannot be converted. */
inline std::string gb(const std::string& utf8) {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    if (cd == (iconv_t)-1) return "<no iconv>";
    std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == (size_t)-1) return "<not GB2312>";
    out.resize(out.size() - ol);
    return out;
}

}  // namespace gbtest
