// Counting helpers shared by the paragraph model and paragraph merging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quenda::pipeline {

// The entry with the highest count; among equal counts the one met last in the table's order wins.
template <class Key>
std::optional<std::pair<Key, std::int32_t>> most_frequent_entry(
    const std::unordered_map<Key, std::int32_t>& table) {
    std::optional<std::pair<Key, std::int32_t>> best;
    for (const auto& [key, count] : table) {
        if (!best || count >= best->second)
            best = std::pair<Key, std::int32_t>(key, count);
    }
    return best;
}

}  // namespace quenda::pipeline
