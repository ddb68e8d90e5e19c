// The .env file parser.
#include <cstdint>
#include <string_view>

#include "common/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = common::env::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parsed.error) {
        (void)common::env::to_string(*parsed.error);
    }
    for (const auto& [key, value] : parsed.entries) {
        // What setenv would be given: the loader must never pass a value it would cut.
        if (key.find('\0') != key.npos || value.find('\0') != value.npos) {
            __builtin_trap();
        }
    }
    return 0;
}
