/*
 * Keeps embedding vectors in memory and puts that store in front of the embeddings endpoint. A
 * text is first cut to the model's token limit, then looked up under its endpoint, model and cut
 * text. On a miss, a local request has to pass the gate, the endpoint is asked, the vector's
 * length is checked where it is known, and the result is stored. Failures return before the
 * insertion, so they are asked again next time. The map and its clock live in a shared state
 * behind an asynchronous read-write lock, which is not held while the endpoint works.
 */
#include "model_hub/cache.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <unordered_map>
#include <utility>

#include "common/async/runtime.hpp"
#include "common/async/sync.hpp"
#include "common/log.hpp"
#include "utils/tokens.hpp"

namespace model_hub {

namespace {

// Seeded at random for each run, so that the map's layout cannot be steered from outside.
struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const CacheKey& key) const {
        std::size_t h = seed;
        // The running value is mixed into each step, so the order of the parts counts: the same
        // strings in other fields generally hash differently. Equality of keys still decides a
        // match.
        for (const std::string* part : {&key.api_base, &key.model, &key.text}) {
            h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};

struct Entry {
    std::vector<float> embedding;
    std::chrono::system_clock::time_point created_at;
};

bool is_fresh(std::chrono::system_clock::time_point created_at, std::chrono::system_clock::time_point now) {
    if (now < created_at) {
        return true;  // the clock was set back
    }
    return std::chrono::duration_cast<std::chrono::seconds>(now - created_at).count() < kCacheTtlSecs;
}

}  // namespace

// Held by shared pointer so that a running call can keep it alive on its own. The lock guards the
// map; readers may call the clock at the same time.
struct EmbeddingCache::State {
    explicit State(WallClock wall_clock)
        : now(wall_clock ? std::move(wall_clock)
                         : WallClock([] { return std::chrono::system_clock::now(); })),
          map(0, KeyHash{std::random_device{}()}) {}

    WallClock now;
    common::AsyncRwLock lock;
    std::unordered_map<CacheKey, Entry, KeyHash> map;
};

EmbeddingCache::EmbeddingCache(WallClock now) : state_(std::make_shared<State>(std::move(now))) {}

EmbeddingCache::~EmbeddingCache() = default;

boost::asio::awaitable<std::optional<std::vector<float>>> EmbeddingCache::get(CacheKey key) {
    // The coroutine's own reference: after a wait for the lock the cache object may be gone, so
    // nothing below touches a member through it. The guard is declared later and so is released
    // first.
    auto state = state_;
    auto guard = co_await state->lock.read();
    auto found = state->map.find(key);
    // A stale entry is a miss but stays in the map, since a read lock does not allow erasing it.
    if (found == state->map.end() || !is_fresh(found->second.created_at, state->now())) {
        co_return std::nullopt;
    }
    co_return found->second.embedding;
}

boost::asio::awaitable<void> EmbeddingCache::insert(CacheKey key, std::vector<float> embedding) {
    auto state = state_;
    auto guard = co_await state->lock.write();
    auto& map = state->map;
    // Room is made before looking whether the key exists, so replacing an entry of a full map also
    // drops the oldest one. The search walks the whole map under the write lock.
    if (map.size() >= kMaxCacheEntries) {
        auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
            return a.second.created_at < b.second.created_at;
        });
        map.erase(oldest);
    }
    // An existing key gets the new vector and a new time stamp, so its hour starts again.
    map.insert_or_assign(std::move(key), Entry{std::move(embedding), state->now()});
}

boost::asio::awaitable<std::size_t> EmbeddingCache::size() {
    auto state = state_;
    auto guard = co_await state->lock.read();
    co_return state->map.size();
}

EmbeddingCache& embedding_cache() {
    static EmbeddingCache cache;
    return cache;
}

std::ostream& operator<<(std::ostream& out, const TextEmbeddingError& error) {
    return out << error.text;
}

boost::asio::awaitable<tl::expected<std::vector<float>, TextEmbeddingError>> compute_text_embedding(
    EmbeddingCache& cache, EmbeddingEndpoint endpoint, std::string text, bool use_local, CallOptions options,
    std::string_view log_target) {
    // Tokenising a long text is CPU work: keep it off the I/O threads.
    auto cut = [text = std::move(text)] {
        return utils::truncate_to_tokens(text, kEmbeddingInputTokens, utils::TokenizerKind::BgeM3);
    };
    std::string input = co_await common::blocking(std::move(cut));
    common::log::debug(log_target, "Computing embedding for input use local_model {}", use_local);
    // Made from the cut text, so long texts that differ only after the cut share an entry. It must
    // come before the request below, which moves the input and the endpoint away.
    CacheKey key = CacheKey::of(endpoint, input);
    // The lock is released between this lookup and the insertion: two calls that miss on the same
    // text both ask the endpoint, and the later insertion wins.
    if (auto hit = co_await cache.get(key)) {
        common::log::debug(log_target, "Using cached embedding");
        co_return std::move(*hit);
    }
    std::optional<std::size_t> dimension;
    // Asked only after a miss, so a cached vector is returned even when the local server is not
    // running.
    if (use_local) {
        auto grant = co_await pass_local_gate(LocalService::Embedding, endpoint.api_base);
        if (!grant) {
            common::log::error(log_target, "Embedding computation failed: {}", grant.error());
            co_return tl::unexpected(TextEmbeddingError{std::move(grant.error())});
        }
        dimension = grant->dimension;
    }
    auto embedding = co_await create_embedding(common::json::Json(std::move(input)), std::move(endpoint),
                                               std::move(options));
    if (!embedding) {
        std::string message = embedding.error().to_string();
        common::log::error(log_target, "Embedding computation failed: {}", message);
        co_return tl::unexpected(TextEmbeddingError{std::move(message), embedding.error().permanent()});
    }
    // Vectors of another length belong to another model and would never compare with the folder profiles.
    if (dimension && embedding->size() != *dimension) {
        std::string message = "the embedding has " + std::to_string(embedding->size()) +
                              " values, the sorting model gives " + std::to_string(*dimension) +
                              "; it is not used";
        common::log::error(log_target, "Embedding computation failed: {}", message);
        co_return tl::unexpected(TextEmbeddingError{std::move(message)});
    }
    co_await cache.insert(std::move(key), *embedding);
    common::log::debug(log_target, "Generated and cached new embedding for query");
    co_return std::move(*embedding);
}

boost::asio::awaitable<tl::expected<std::vector<float>, TextEmbeddingError>> compute_text_embedding(
    std::string text, bool use_local) {
    auto endpoint = embedding_endpoint_config(use_local);
    co_return co_await compute_text_embedding(embedding_cache(), std::move(endpoint), std::move(text),
                                              use_local);
}

boost::asio::awaitable<tl::expected<std::vector<float>, TextEmbeddingError>> compute_text_embedding(
    std::string text, bool use_local, std::string_view log_target) {
    auto endpoint = embedding_endpoint_config(use_local);
    co_return co_await compute_text_embedding(embedding_cache(), std::move(endpoint), std::move(text),
                                              use_local, {}, log_target);
}

}  // namespace model_hub
