/* cplog_pattern.h -- the bytes the simulated cp log channels stream: 64-byte
 * text lines "TAG NNNNNNNNNNNN ...\n" numbered from the first byte the
 * channel ever sent, so that a reader can check that no byte was lost. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace sim {

constexpr size_t kCpLineBytes = 64;

/* Appends n bytes of the stream of tag, starting at byte offset. */
inline void cplog_pattern(const std::string& tag, uint64_t offset, size_t n, std::string* out) {
    char line[kCpLineBytes + 1];
    uint64_t number = offset / kCpLineBytes;
    size_t skip = offset % kCpLineBytes;
    out->reserve(out->size() + n);
    while (n > 0) {
        int len = snprintf(line, sizeof line, "%s %012llu ", tag.c_str(),
                           static_cast<unsigned long long>(number));
        for (size_t i = static_cast<size_t>(len); i < kCpLineBytes - 1; i++)
            line[i] = static_cast<char>('a' + (number + i) % 26);
        line[kCpLineBytes - 1] = '\n';
        size_t take = std::min(n, kCpLineBytes - skip);
        out->append(line + skip, take);
        n -= take;
        skip = 0;
        number++;
    }
}

}  // namespace sim
