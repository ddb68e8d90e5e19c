// The desktop's JSON store: reading a file, and the text it writes back, which must stay within a small
// factor of what was read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = host::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) {
        return 0;
    }
    const std::size_t compact = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    const std::size_t written = host::store_text(*value).size();
    // Indentation at most doubles the compact text (or adds 4 KiB to a small one); numbers may grow a few
    // times
    // ("1e15" is written out).
    if (written > std::max<std::size_t>(2 * compact, compact + 4096) || written > 16 * size + 8192) {
        std::abort();
    }
    return 0;
}
