// A token-to-id map that looks up by string_view without building a key string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace utils::detail {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using VocabMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

}  // namespace utils::detail
