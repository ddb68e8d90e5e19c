// embedding.bin: the entry map and the profile map.
#include "profile_sync_state_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return round_trip(
        data, size, [](profile_sync::Bytes bytes) { return profile_sync::decode_cache(bytes); },
        [](const auto& maps) { return profile_sync::encode_cache(maps.first, maps.second); });
}
