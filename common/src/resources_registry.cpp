/*
 * Gathers tables of named bytes into one process-wide list and answers lookups from it.
 * register_table() keeps the list sorted, which the binary search in find() depends on, and one
 * mutex guards both.
 */
#include <algorithm>
#include <mutex>

#include "common/resources.hpp"

namespace common::resources {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Entry> sorted;  // by name; first registration of a name kept
};

// Built on first use, so that tables registering during static initialisation always find it.
Registry& registry() {
    static Registry r;
    return r;
}

bool by_name(const Entry& a, const Entry& b) {
    return a.name < b.name;
}

}  // namespace

namespace detail {

void register_table(std::span<const Entry> entries) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& entry : entries) {
        auto at = std::lower_bound(r.sorted.begin(), r.sorted.end(), entry, by_name);
        if (at == r.sorted.end() || at->name != entry.name) {
            r.sorted.insert(at, entry);
        }
    }
}

}  // namespace detail

std::optional<std::span<const std::uint8_t>> find(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Only the name is compared, so the probe needs no bytes.
    auto at = std::lower_bound(r.sorted.begin(), r.sorted.end(), Entry{name, {}}, by_name);
    // The search gives the first name not less than the one wanted: "b" among "a" and "c" lands on
    // "c", hence the second test.
    if (at == r.sorted.end() || at->name != name) {
        return std::nullopt;
    }
    return at->bytes;
}

std::optional<std::string_view> find_text(std::string_view name) {
    auto bytes = find(name);
    if (!bytes) {
        return std::nullopt;
    }
    return Entry{name, *bytes}.text();
}

std::vector<Entry> all() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied while the lock is held, so callers can iterate without it.
    return r.sorted;
}

}  // namespace common::resources
