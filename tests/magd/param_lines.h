/* param_lines.h -- magd's stored parameter file as lines, for tests that
 * read what the daemon wrote or damage one line of it. */
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "magd/params.h"
#include "platform/hw.h"

namespace magdtest {

/* The parameter file's host path under the test's root. */
inline std::string param_path() { return hw::path(magd::PARAM_FILE); }

/* The file's lines without their newlines; none when it cannot be read. */
inline std::vector<std::string> read_lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

/* Writes the lines, each ended by a newline, over the file. */
inline void write_lines(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path);
    for (const auto& l : lines)
        out << l << "\n";
}

}  // namespace magdtest
