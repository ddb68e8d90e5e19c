// sync_folders.bin: the watched folders.
#include "profile_sync_state_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The decoder and encoder are passed as a pair, so round_trip needs to know nothing of the
    // folder format.
    return round_trip(
        data, size, [](profile_sync::Bytes bytes) { return profile_sync::decode_folders(bytes); },
        [](const auto& folders) { return profile_sync::encode_folders(folders); });
}
