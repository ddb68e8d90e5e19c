// A hash for maps keyed by strings that look up by string_view without building a key string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace utils::detail {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace utils::detail
