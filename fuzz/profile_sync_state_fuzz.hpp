// The store's state files: a file that decodes is written again as it would be saved, and that text must
// decode to what it was made from (the second encoding equals the first).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile_sync/codec.hpp"

template <class Decode, class Encode>
int round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = decode(profile_sync::as_bytes(input));
    if (!decoded) {
        return 0;
    }
    auto first = encode(decoded->value);
    // A value the writer refuses (a path it cannot name) is the writer's rule, not a reader's fault.
    if (!first) {
        return 0;
    }
    auto again = decode(profile_sync::as_bytes(*first));
    if (!again) {
        std::abort();
    }
    auto second = encode(again->value);
    if (!second || *second != *first) {
        std::abort();
    }
    return 0;
}
