// The desktop's JSON store reader.
#include <cstdint>
#include <string_view>

#include "host/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto value = host::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size))) {
        (void)value->dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    return 0;
}
