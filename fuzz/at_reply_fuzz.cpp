/* at_reply_fuzz.cpp -- the AT reply tokenizers on any reply text: prefix,
 * tokens and integers until the reply is used up. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/modem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    for (int round = 0; round < 2; round++) {
        std::vector<char> copy = text;
        char* cursor = copy.data();
        if (round == 1 && at_skip_prefix(&cursor) < 0) return 0;
        for (int i = 0; i < 64 && cursor; i++) {
            int v = 0;
            if (i % 2 ? at_next_int(&cursor, &v) < 0 : at_next_token(&cursor) == nullptr) break;
        }
    }
    return 0;
}
