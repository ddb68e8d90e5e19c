// The ids of recently tokenized words, shared by all threads: a model's answer for a word never changes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vocab.hpp"

namespace utils::detail {

// Recent words and their ids, shared by all threads; a full shard is simply emptied.
class WordCache {
  public:
    bool find(std::string_view word, std::vector<std::uint32_t>& ids) const {
        const std::size_t h = StringHash{}(word);
        const auto& shard = shards_[h % kShards];
        std::shared_lock lock(shard.mutex);
        const auto it = shard.words.find(word);
        if (it == shard.words.end())
            return false;
        ids.insert(ids.end(), it->second.begin(), it->second.end());
        return true;
    }

    void store(std::string_view word, const std::uint32_t* ids, std::size_t n) const {
        const std::size_t h = StringHash{}(word);
        auto& shard = shards_[h % kShards];
        std::unique_lock lock(shard.mutex);
        if (shard.words.size() >= kPerShard)
            shard.words.clear();
        shard.words.emplace(std::string(word), std::vector<std::uint32_t>(ids, ids + n));
    }

    static constexpr std::size_t kMaxWordBytes = 256;

    // The ids of `word` from the cache, or appended by `tokenize(word, ids)` and then kept; a word that
    // fails is not kept.
    template <typename Tokenize>
    bool lookup_or(std::string_view word, std::vector<std::uint32_t>& ids, Tokenize tokenize) const {
        const bool cacheable = word.size() <= kMaxWordBytes;
        if (cacheable && find(word, ids))
            return true;
        const std::size_t first = ids.size();
        if (!tokenize(word, ids))
            return false;
        if (cacheable)
            store(word, ids.data() + first, ids.size() - first);
        return true;
    }

  private:
    static constexpr std::size_t kShards = 16;
    static constexpr std::size_t kPerShard = 4096;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> words;
    };
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace utils::detail
