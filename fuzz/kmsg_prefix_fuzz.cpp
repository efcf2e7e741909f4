/* kmsg_prefix_fuzz.cpp -- the kernel-line prefixer over a run of reads: the
 * input is cut into reads at 0xFF bytes; every piece it emits must end at a
 * line end and fit its output buffer. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tabulo/tabulo.h"

namespace {
void emit(void*, const char* text, size_t len) {
    if (len == 0 || len > KMSG_OUT_SIZE || text[len - 1] != '\n') abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KmsgCarry carry;
    size_t at = 0;
    while (at < size) {
        const uint8_t* cut = static_cast<const uint8_t*>(memchr(data + at, 0xFF, size - at));
        size_t end = cut ? static_cast<size_t>(cut - data) : size;
        size_t n = end - at;
        if (n > KMSG_IN_SIZE - 1) n = KMSG_IN_SIZE - 1;   /* one read */
        kmsg_prefix_lines(&carry, reinterpret_cast<const char*>(data + at), n, "12-21 01:02:03.456 ", emit,
                          nullptr);
        at += n + (cut && at + n == end ? 1 : 0);
    }
    return 0;
}
