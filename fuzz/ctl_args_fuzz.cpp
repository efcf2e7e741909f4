/* ctl_args_fuzz.cpp -- handsim's control-socket request line: whatever
 * decodes must encode back to the same arguments. */
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/hw_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    if (!hw::detail::decode_args(line, &args)) return 0;
    std::vector<std::string> again;
    if (!hw::detail::decode_args(hw::detail::encode_args(args), &again) || again != args) abort();
    return 0;
}
