// The ids of recently tokenized words, shared by all threads: a model's answer for a word never changes.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "flat_tables.hpp"

namespace utils::detail {

// Recent words and their ids in shards, each an open-addressing table over one arena that holds every
// entry's ids and then its bytes; a full shard is simply emptied.
class WordCache {
  public:
    static constexpr std::size_t kMaxWordBytes = 4096;

  private:
    bool find(std::uint64_t h, std::string_view word, std::vector<std::uint32_t>& ids) const {
        const std::uint64_t tag = h | 1;
        const Shard& shard = shards_[h >> (64 - kShardBits)];
        std::shared_lock lock(shard.mutex);
        if (shard.slots.empty())
            return false;
        for (std::size_t i = h & kSlotMask;; i = (i + 1) & kSlotMask) {
            const Slot& slot = shard.slots[i];
            if (slot.tag == 0)
                return false;
            if (slot.tag == tag && slot.word_size == word.size()) {
                const std::uint32_t* entry = shard.arena.data() + slot.offset;
                if (std::memcmp(entry + slot.id_count, word.data(), word.size()) == 0) {
                    ids.insert(ids.end(), entry, entry + slot.id_count);
                    return true;
                }
            }
        }
    }

    void store(std::uint64_t h, std::string_view word, const std::uint32_t* ids, std::size_t n) const {
        const std::uint64_t tag = h | 1;
        Shard& shard = shards_[h >> (64 - kShardBits)];
        const std::size_t words = (word.size() + 3) / 4;
        if (n + words > kArenaWords)
            return;
        std::unique_lock lock(shard.mutex);
        if (shard.slots.empty()) {
            shard.slots.assign(kSlots, Slot{});
            shard.arena.reserve(kArenaWords);
        }
        if (shard.count >= kSlots / 2 || shard.arena.size() + n + words > kArenaWords) {
            std::fill(shard.slots.begin(), shard.slots.end(), Slot{});
            shard.arena.clear();
            shard.count = 0;
        }
        for (std::size_t i = h & kSlotMask;; i = (i + 1) & kSlotMask) {
            Slot& slot = shard.slots[i];
            if (slot.tag == tag && slot.word_size == word.size() &&
                std::memcmp(shard.arena.data() + slot.offset + slot.id_count, word.data(), word.size()) ==
                    0) {
                return;  // another thread got there first
            }
            if (slot.tag != 0)
                continue;
            slot = {tag, static_cast<std::uint32_t>(shard.arena.size()),
                    static_cast<std::uint16_t>(word.size()), static_cast<std::uint16_t>(n)};
            shard.arena.insert(shard.arena.end(), ids, ids + n);
            const std::size_t at = shard.arena.size();
            shard.arena.resize(at + words);
            std::memcpy(shard.arena.data() + at, word.data(), word.size());
            ++shard.count;
            return;
        }
    }

  public:
    // The ids of `word` from the cache, or appended by `tokenize(word, ids)` and then kept; a word that
    // fails is not kept.
    template <typename Tokenize>
    bool lookup_or(std::string_view word, std::vector<std::uint32_t>& ids, Tokenize tokenize) const {
        const bool cacheable = word.size() <= kMaxWordBytes;
        const std::uint64_t h = hash_bytes(word);
        const std::uint64_t tag = h | 1;
        if (cacheable && find_recent(tag, word, ids))
            return true;
        const std::size_t first = ids.size();
        if (cacheable && find(h, word, ids)) {
            remember(tag, word, ids.data() + first, ids.size() - first);
            return true;
        }
        if (!tokenize(word, ids))
            return false;
        if (cacheable && ids.size() - first <= kMaxIds) {
            store(h, word, ids.data() + first, ids.size() - first);
            remember(tag, word, ids.data() + first, ids.size() - first);
        }
        return true;
    }

  private:
    // In front of the shards, each thread keeps copies of short words it met last with their ids, so that a
    // word met again takes no lock; an entry names the cache it belongs to. A copy never goes stale, since
    // a word's ids never change.
    static constexpr std::size_t kRecentBytes = 22;
    static constexpr std::size_t kRecentIds = 6;
    static constexpr std::size_t kRecentEntries = 2048;
    struct Recent {
        std::uint64_t tag = 0;
        std::uint32_t owner = 0;
        std::uint8_t word_size = 0;
        std::uint8_t id_count = 0;
        char word[kRecentBytes];
        std::uint32_t ids[kRecentIds];
    };

    // Allocated on a thread's first word, so that threads that never count tokens carry none.
    static Recent* recent_entries() {
        thread_local std::unique_ptr<Recent[]> entries;
        if (!entries)
            entries = std::make_unique<Recent[]>(kRecentEntries);
        return entries.get();
    }

    bool find_recent(std::uint64_t tag, std::string_view word, std::vector<std::uint32_t>& ids) const {
        if (word.size() > kRecentBytes)
            return false;
        const Recent& r = recent_entries()[(tag >> 1) % kRecentEntries];
        if (r.tag != tag || r.owner != id_ || r.word_size != word.size() ||
            std::memcmp(r.word, word.data(), word.size()) != 0) {
            return false;
        }
        ids.insert(ids.end(), r.ids, r.ids + r.id_count);
        return true;
    }

    void remember(std::uint64_t tag, std::string_view word, const std::uint32_t* ids, std::size_t n) const {
        if (word.size() > kRecentBytes || n > kRecentIds)
            return;
        Recent& r = recent_entries()[(tag >> 1) % kRecentEntries];
        r.tag = tag;
        r.owner = id_;
        r.word_size = static_cast<std::uint8_t>(word.size());
        r.id_count = static_cast<std::uint8_t>(n);
        std::memcpy(r.word, word.data(), word.size());
        std::copy(ids, ids + n, r.ids);
    }

    static std::uint32_t next_id() {
        static std::atomic<std::uint32_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    const std::uint32_t id_ = next_id();

    static constexpr unsigned kShardBits = 4;
    static constexpr std::size_t kSlots = 8192;
    static constexpr std::size_t kSlotMask = kSlots - 1;
    static constexpr std::size_t kArenaWords = 1 << 17;
    static constexpr std::size_t kMaxIds = 0xFFFF;

    struct Slot {
        std::uint64_t tag = 0;  // the word's hash with its lowest bit set; 0 for a free slot
        std::uint32_t offset = 0;
        std::uint16_t word_size = 0;
        std::uint16_t id_count = 0;
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::vector<Slot> slots;
        std::vector<std::uint32_t> arena;
        std::size_t count = 0;
    };
    mutable std::array<Shard, std::size_t{1} << kShardBits> shards_;
};

}  // namespace utils::detail
