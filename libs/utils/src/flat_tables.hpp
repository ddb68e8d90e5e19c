// The look-up tables of a model as plain arrays: open addressing over slots of fixed size, so that a table
// is built once from a definition and can then be kept in a tokenizer image (tokenizer_image.hpp) and used
// from there as it is, without being built again.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::detail {

// An array that either owns its elements or borrows them from an image that outlives it.
template <typename T>
class Array {
  public:
    Array() = default;
    explicit Array(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_) {}
    explicit Array(std::span<const T> borrowed) : view_(borrowed) {}
    // A moved vector keeps its buffer, so the view stays valid; a copy would not.
    Array(Array&&) noexcept = default;
    Array& operator=(Array&&) noexcept = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    const T& operator[](std::size_t i) const { return view_[i]; }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    const T* data() const { return view_.data(); }
    std::span<const T> span() const { return view_; }

  private:
    std::vector<T> owned_;
    std::span<const T> view_;
};

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Eight bytes at a time; short strings in one or two overlapping loads.
inline std::uint64_t hash_bytes(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xC2B2AE3D27D4EB4FULL);
    for (; n > 8; n -= 8, p += 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
    }
    std::uint64_t v = 0;
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        v = (static_cast<std::uint64_t>(a) << 32) | b;
    } else if (n > 0) {
        v = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    return mix64(h ^ v);
}

// A power of two with room for `n` entries at a load of at most three quarters.
inline std::size_t slot_count_for(std::size_t n) {
    return std::bit_ceil(std::max<std::size_t>(16, n + n / 3 + 1));
}

// Strings to ids. A string given twice keeps its last id.
class VocabTable {
  public:
    struct Slot {
        std::uint32_t offset;  // into the bytes
        std::uint32_t length;  // kEmpty for a free slot
        std::uint32_t id;
        std::uint32_t hash;
    };
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

    VocabTable() = default;
    VocabTable(Array<Slot> slots, Array<char> bytes) : slots_(std::move(slots)), bytes_(std::move(bytes)) {}

    // `entries` in order, each a string and its id.
    template <typename Entries, typename Key, typename Id>
    static VocabTable build(const Entries& entries, Key key, Id id) {
        std::vector<Slot> slots(slot_count_for(entries.size()), Slot{0, kEmpty, 0, 0});
        std::string bytes;
        const std::size_t mask = slots.size() - 1;
        for (const auto& entry : entries) {
            const std::string_view k = key(entry);
            const std::uint64_t h = hash_bytes(k);
            for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                Slot& slot = slots[i];
                if (slot.length == kEmpty) {
                    slot = {static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(k.size()),
                            id(entry), static_cast<std::uint32_t>(h >> 32)};
                    bytes.append(k);
                    break;
                }
                if (slot.hash == static_cast<std::uint32_t>(h >> 32) && slot.length == k.size() &&
                    std::string_view(bytes).substr(slot.offset, slot.length) == k) {
                    slot.id = id(entry);
                    break;
                }
            }
        }
        return VocabTable(Array<Slot>(std::move(slots)),
                          Array<char>(std::vector<char>(bytes.begin(), bytes.end())));
    }

    const std::uint32_t* find(std::string_view k) const {
        if (slots_.empty())
            return nullptr;
        const std::uint64_t h = hash_bytes(k);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.length == kEmpty)
                return nullptr;
            if (slot.hash == static_cast<std::uint32_t>(h >> 32) && slot.length == k.size() &&
                std::string_view(bytes_.data() + slot.offset, slot.length) == k) {
                return &slot.id;
            }
        }
    }

    // Calls `f(string, id)` for every entry, in no particular order.
    template <typename F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const Slot& slot = slots_[i];
            if (slot.length != kEmpty)
                f(std::string_view(bytes_.data() + slot.offset, slot.length), slot.id);
        }
    }

    const Array<Slot>& slots() const { return slots_; }
    const Array<char>& bytes() const { return bytes_; }

  private:
    Array<Slot> slots_;
    Array<char> bytes_;
};

// Pairs of ids (as one 64-bit key) to the rank and id of their merge. A pair given twice keeps its last
// entry.
class MergeTable {
  public:
    struct Slot {
        std::uint64_t key;
        std::uint32_t rank;  // kEmpty for a free slot
        std::uint32_t id;
    };
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;

    MergeTable() = default;
    explicit MergeTable(Array<Slot> slots) : slots_(std::move(slots)) {}

    static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
        return (static_cast<std::uint64_t>(a) << 32) | b;
    }

    // `entries` as (key, rank, id), in rank order.
    static MergeTable build(const std::vector<Slot>& entries) {
        std::vector<Slot> slots(slot_count_for(entries.size()), Slot{0, kEmpty, 0});
        const std::size_t mask = slots.size() - 1;
        for (const Slot& entry : entries) {
            for (std::size_t i = mix64(entry.key) & mask;; i = (i + 1) & mask) {
                Slot& slot = slots[i];
                if (slot.rank == kEmpty || slot.key == entry.key) {
                    slot = entry;
                    break;
                }
            }
        }
        return MergeTable(Array<Slot>(std::move(slots)));
    }

    const Slot* find(std::uint32_t a, std::uint32_t b) const {
        if (slots_.empty())
            return nullptr;
        const std::uint64_t k = key(a, b);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix64(k) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.rank == kEmpty)
                return nullptr;
            if (slot.key == k)
                return &slot;
        }
    }

    const Array<Slot>& slots() const { return slots_; }

  private:
    Array<Slot> slots_;
};

}  // namespace utils::detail
