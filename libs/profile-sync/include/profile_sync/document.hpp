// The text of a document for its embedding (the extraction library in Local mode, the document service in
// Server mode) and the embedding of an entry: a file by its text, a folder by its name.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "conf/config.hpp"
#include "profile_sync/records.hpp"

namespace profile_sync {

// Document text in process: the text, or the extraction error's display text. May throw.
using LocalParser = std::function<tl::expected<std::string, std::string>(const std::filesystem::path&)>;

struct DocumentSource {
    conf::ServerMode mode = conf::ServerMode::Local;
    std::optional<std::string> quenda_url;  // the upload endpoint, used as it stands
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(300)};
    LocalParser parse;  // the extraction library when empty

    // Mode and URL of the process's backend configuration.
    static DocumentSource configured();
    static DocumentSource from(const conf::BackendConfig& config);
};

// The text of an existing regular file. Local: the extraction on the blocking pool, a throw turned into
// Other "parse doc by quenda-lite panicked". Server: one multipart POST of the file (part "file") whose
// answer, whatever its status, must be a JSON object with one string "text". Logs under
// "profile_sync::quenda".
[[nodiscard]] boost::asio::awaitable<tl::expected<std::string, Error>> document_text(
    std::filesystem::path path, DocumentSource source);
[[nodiscard]] boost::asio::awaitable<tl::expected<std::string, Error>> document_text(
    std::filesystem::path path);

// A text's embedding; failures are the Embedding kind.
using TextEmbedder =
    std::function<boost::asio::awaitable<tl::expected<Vector, Error>>(std::string text, bool use_local)>;

// The model hub's cached text embedding, its lines logged under "profile_sync::queue".
[[nodiscard]] boost::asio::awaitable<tl::expected<Vector, Error>> compute_text_embedding(std::string text,
                                                                                         bool use_local);

struct EmbeddingSources {
    std::function<boost::asio::awaitable<tl::expected<std::string, Error>>(std::filesystem::path)> text;
    TextEmbedder embed;
    // Names the model `embed` uses with the flag (endpoint kind, address and model name): vectors of two
    // models are not comparable. Not tracked when empty.
    std::function<std::string(bool use_local)> model;

    // document_text with the configured source, and compute_text_embedding.
    static EmbeddingSources configured();
    // The same from a configuration at hand (developer programs read their own).
    static EmbeddingSources from(const conf::BackendConfig& config);
};

// An entry after its embedding: `entry.embedding` holds the vector, or is absent when none could be had
// and `failure` tells why. A failed embedding is never stored as a vector, so that it is tried again.
struct EmbeddedEntry {
    DirEntry entry;
    std::string failure;     // the error's display text; empty on success
    bool permanent = false;  // the endpoint refused the document in a way that a retry does not change
    bool missing = false;    // the file was gone: nothing was embedded, and nothing is to be stored

    bool failed() const { return !failure.empty(); }
};

// A file from its document text (its file name when that fails), a folder from its name; a separator gets
// nothing. Any earlier embedding of the entry is dropped; a file's entry records the time and size of the
// file it was read from, and a file that is gone is not embedded. Logs under "profile_sync::queue".
boost::asio::awaitable<EmbeddedEntry> compute_entry_embedding(DirEntry entry, bool use_local,
                                                              const EmbeddingSources& sources);

}  // namespace profile_sync
