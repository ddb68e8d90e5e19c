// The process-wide in-memory cache of embedding vectors, and the cached text embedding of profile sync.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "model_hub/client.hpp"
#include "model_hub/embedding.hpp"

namespace model_hub {

inline constexpr long long kCacheTtlSecs = 3600;
inline constexpr std::size_t kMaxCacheEntries = 1000;
inline constexpr std::size_t kEmbeddingInputTokens = 1024;

// Vectors of different models (or of one model name at two endpoints) are not comparable, so an entry
// belongs to the endpoint and the model that made it, not to the text alone. Fields compare by exact bytes.
struct CacheKey {
    std::string api_base;
    std::string model;
    std::string text;

    static CacheKey of(const EmbeddingEndpoint& endpoint, std::string text) {
        return {endpoint.api_base, endpoint.model, std::move(text)};
    }
    bool operator==(const CacheKey&) const = default;
};

// At most 1000 entries; an entry is fresh while less than 3600 whole seconds of wall-clock time have passed
// since its insertion (or while the clock stands before it). Stale entries stay until replaced or evicted.
// Lookups share the lock, inserts take it alone, and it is never held across a request.
class EmbeddingCache {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    explicit EmbeddingCache(WallClock now = {});
    ~EmbeddingCache();
    EmbeddingCache(const EmbeddingCache&) = delete;
    EmbeddingCache& operator=(const EmbeddingCache&) = delete;

    // A copy of the vector of a fresh entry with exactly this key.
    boost::asio::awaitable<std::optional<std::vector<float>>> get(CacheKey key);
    // Stores the vector stamped now, replacing an entry of the same key. An insert that finds 1000 or more
    // entries first removes the one inserted earliest, even when the key is already present.
    boost::asio::awaitable<void> insert(CacheKey key, std::vector<float> embedding);
    boost::asio::awaitable<std::size_t> size();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The one cache of the process, created empty on first use.
EmbeddingCache& embedding_cache();

// A failed text embedding; `text` is the embedding error's display text.
struct TextEmbeddingError {
    std::string text;
    // The endpoint refused this text for good (ClientError::permanent), or answered without a vector.
    bool permanent = false;
    const std::string& to_string() const { return text; }
    bool operator==(const TextEmbeddingError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TextEmbeddingError& error);

// The text cut to at most 1024 BGE-M3 tokens, answered from the process-wide cache or embedded at the
// endpoint that `embedding_endpoint_config(use_local)` gives and then cached; failures are not cached.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<float>, TextEmbeddingError>>
compute_text_embedding(std::string text, bool use_local);
// The same with the caller's log target for its lines (profile sync logs them as its own).
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<float>, TextEmbeddingError>>
compute_text_embedding(std::string text, bool use_local, std::string_view log_target);
// The same with a given cache and endpoint. With `use_local` a request that the cache does not answer
// first passes the local gate, and a vector of another length than the gate's is refused, never cached.
[[nodiscard]] boost::asio::awaitable<tl::expected<std::vector<float>, TextEmbeddingError>>
compute_text_embedding(EmbeddingCache& cache, EmbeddingEndpoint endpoint, std::string text, bool use_local,
                       CallOptions options = {}, std::string_view log_target = "model_hub::cache");

}  // namespace model_hub
