/*
 * Turns a file or folder entry into one with an embedding. A folder is embedded by its name; a
 * file's text comes from an HTTP service in server mode or from a local parser otherwise, with a
 * text made from its path when that fails. compute_entry_embedding drives this and reaches text
 * and model through the callables in EmbeddingSources, which hold either a fixed configuration or
 * look it up at each use. Embedding failures come back inside the result.
 */
#include "profile_sync/document.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "carrisk/carrisk.hpp"
#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "model_hub/cache.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/queue.hpp"

namespace profile_sync {

namespace {

constexpr std::string_view kQuendaTarget = "profile_sync::quenda";
constexpr std::string_view kQueueTarget = "profile_sync::queue";

// One client for every upload, so that connections to the document service are reused. No user agent and
// no credentials go out; time-outs are set per request.
const common::http_client::Client& document_client() {
    // Built on the first call; if several threads arrive together, the language makes the others
    // wait. The log line therefore appears once per process.
    static const common::http_client::Client client = [] {
        common::log::info(kQuendaTarget, "Initializing shared HTTP client for document processing");
        common::http_client::ClientOptions options;
        options.user_agent.clear();
        return common::http_client::Client(std::move(options));
    }();
    return client;
}

// stat follows symbolic links, so a link to a regular file counts. A path that cannot be reached
// gives false, just as a folder does.
bool is_document_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// CR and LF are legal in Linux file names and would end the part's header: control characters go as %XX
// before the client escapes "\" and '"' with a backslash.
std::string upload_file_name(const std::filesystem::path& path) {
    const std::string name = common::text::decode_lossy(path.filename().native());
    std::string out;
    for (char c : name) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass the
        // test for being below 0x20; the cast prevents that. A name of "a", line feed, "b.pdf"
        // becomes a%0Ab.pdf.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

Error request_error(std::string text) {
    return Error{Error::Kind::HttpClient, std::move(text)};
}

// The answer must be one JSON object with exactly one "text" member holding a string.
tl::expected<std::string, Error> decode_doc(const std::string& body) {
    int text_members = 0;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(
            body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
                // The parser keeps one value when a key repeats, so a duplicate cannot be seen in
                // the finished document and is counted while the keys go by. Depth 1 is the outer
                // object; a "text" key nested deeper is not counted.
                if (depth == 1 && event == nlohmann::json::parse_event_t::key && value == "text") {
                    ++text_members;
                }
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(request_error(fmt::format("error decoding response body: {}", e.what())));
    }
    if (!doc.is_object()) {
        return tl::unexpected(request_error("error decoding response body: expected an object"));
    }
    if (text_members > 1) {
        return tl::unexpected(request_error("error decoding response body: duplicate field `text`"));
    }
    auto it = doc.find("text");
    if (it == doc.end()) {
        return tl::unexpected(request_error("error decoding response body: missing field `text`"));
    }
    if (!it->is_string()) {
        return tl::unexpected(
            request_error("error decoding response body: invalid type for `text`, expected a string"));
    }
    // An empty string passes: a document without text is a valid answer.
    return it->get<std::string>();
}

// Both arguments are references and must live until the coroutine ends. document_text ensures this
// by awaiting it with its own parameters.
boost::asio::awaitable<tl::expected<std::string, Error>> upload(const std::filesystem::path& path,
                                                                const DocumentSource& source) {
    common::log::debug(kQuendaTarget, "Preparing multipart form data for upload");
    common::http_client::Multipart form;
    form.escape_names_with_backslash();
    auto added = co_await common::blocking([&] {
        return form.add_file("file", path, upload_file_name(path),
                             common::http_client::guess_content_type(path));
    });
    if (!added) {
        co_return tl::unexpected(Error{Error::Kind::Io, added.error().message});
    }
    common::log::info(kQuendaTarget, "Submitting document to processing API");
    // Without an address nothing is sent. The form is built first, so a file that cannot be added
    // is reported as Io even when the address is missing too.
    if (!source.quenda_url) {
        co_return tl::unexpected(Error{Error::Kind::Other, "QUENDA_URL is not set"});
    }
    common::log::debug(kQuendaTarget, "Using API endpoint: {}", *source.quenda_url);
    common::http_client::Request request;
    request.method = "POST";
    request.url = *source.quenda_url;
    request.multipart = std::move(form);
    request.connect_timeout = source.connect_timeout;
    request.total_timeout = source.total_timeout;
    auto response = co_await document_client().send(std::move(request));
    if (!response) {
        co_return tl::unexpected(request_error(common::http_client::to_string(response.error())));
    }
    common::log::debug(kQuendaTarget, "Received API response, parsing content");
    // A malformed answer gets the same error kind as a failed request; only the text tells them
    // apart.
    auto text = decode_doc(response->body);
    if (!text) {
        co_return tl::unexpected(text.error());
    }
    common::log::info(kQuendaTarget, "Successfully processed document, extracted {} characters",
                      common::text::char_count(*text));
    co_return std::move(*text);
}

// Reduces the parser's own error type to its text, so that the function fits LocalParser.
tl::expected<std::string, std::string> carrisk_text(const std::filesystem::path& path) {
    auto text = carrisk::parse_document_from_path(path);
    if (!text) {
        return tl::unexpected(text.error().to_string());
    }
    return std::move(*text);
}

}  // namespace

DocumentSource DocumentSource::configured() {
    return from(conf::backend_config());
}

// The parser and the time-outs are not set here and keep the type's defaults.
DocumentSource DocumentSource::from(const conf::BackendConfig& config) {
    DocumentSource source;
    source.mode = config.server_mode;
    source.quenda_url = config.quenda_lite_url;
    return source;
}

// Path and source are taken by value: the coroutine can outlive the caller's expression, and
// references to temporaries would dangle.
boost::asio::awaitable<tl::expected<std::string, Error>> document_text(std::filesystem::path path,
                                                                       DocumentSource source) {
    const std::string shown = common::fs::path_text(path);
    common::log::info(kQuendaTarget, "Starting document processing for: {}", shown);
    // A FIFO or a device would block the reader for ever; only regular files are documents.
    if (!is_document_file(path)) {
        common::log::error(kQuendaTarget, "Invalid file path provided: {}", shown);
        co_return tl::unexpected(Error{Error::Kind::NotFile, shown});
    }
    // A failed upload is returned as it is; there is no second try with the local parser.
    if (source.mode == conf::ServerMode::Server) {
        co_return co_await upload(path, source);
    }
    LocalParser parse = source.parse ? source.parse : LocalParser(carrisk_text);
    // Extraction is MuPDF and CPU work, which never runs on an I/O thread.
    auto text = co_await common::blocking([&]() -> std::optional<tl::expected<std::string, std::string>> {
        // The result has two layers: an empty optional means that the parser threw, an inner error
        // that it reported a failure. The two become different error kinds below.
        try {
            return parse(path);
        } catch (...) {
            return std::nullopt;
        }
    });
    if (!text) {
        common::log::error(kQuendaTarget, "parse doc by quenda-lite panicked");
        co_return tl::unexpected(Error{Error::Kind::Other, "parse doc by quenda-lite panicked"});
    }
    if (!*text) {
        co_return tl::unexpected(Error{Error::Kind::LexmoraRs, text->error()});
    }
    // Document text stays out of logs that users export, below the levels they run with.
    common::log::trace(kQuendaTarget, "pdf content: {}", **text);
    co_return std::move(**text);
}

// An asio coroutine starts when it is awaited, so the configuration is read then and not when the
// awaitable is made.
boost::asio::awaitable<tl::expected<std::string, Error>> document_text(std::filesystem::path path) {
    co_return co_await document_text(std::move(path), DocumentSource::configured());
}

boost::asio::awaitable<tl::expected<Vector, Error>> compute_text_embedding(std::string text, bool use_local) {
    auto embedding = co_await model_hub::compute_text_embedding(std::move(text), use_local, kQueueTarget);
    if (!embedding) {
        co_return tl::unexpected(
            Error{Error::Kind::Embedding, embedding.error().text, embedding.error().permanent});
    }
    co_return std::move(*embedding);
}

namespace {
// As JSON the three values cannot run together as in a plain joined string, and the library sorts
// object keys, so equal values give equal text. Local and remote differ even with the same address
// and model.
std::string model_identity(const conf::BackendConfig& config, bool use_local) {
    const auto endpoint = model_hub::embedding_endpoint_config(config, use_local);
    return nlohmann::json{
        {"kind", use_local ? "local" : "remote"}, {"endpoint", endpoint.api_base}, {"model", endpoint.model}}
        .dump();
}
}  // namespace

// Each callable holds its own copy of the settings it needs, so config may end or change after
// this call.
EmbeddingSources EmbeddingSources::from(const conf::BackendConfig& config) {
    EmbeddingSources sources;
    sources.model = [config](bool use_local) { return model_identity(config, use_local); };
    sources.text = [source = DocumentSource::from(config)](std::filesystem::path path) {
        return document_text(std::move(path), source);
    };
    // This lambda is itself a coroutine, and its capture lives in the closure, not in the
    // coroutine's frame. The callable must therefore outlive the awaitable it returns. The text
    // lambda above passes its copy on by value instead.
    sources.embed = [config](std::string text,
                             bool use_local) -> boost::asio::awaitable<tl::expected<Vector, Error>> {
        auto endpoint = model_hub::embedding_endpoint_config(config, use_local);
        model_hub::CallOptions options;
        auto embedding = co_await model_hub::compute_text_embedding(
            model_hub::embedding_cache(), std::move(endpoint), std::move(text), use_local, std::move(options),
            kQueueTarget);
        if (!embedding) {
            co_return tl::unexpected(
                Error{Error::Kind::Embedding, embedding.error().text, embedding.error().permanent});
        }
        co_return std::move(*embedding);
    };
    return sources;
}

// Each call looks up the configuration anew, so a changed setting takes effect from the next use.
EmbeddingSources EmbeddingSources::configured() {
    EmbeddingSources sources;
    sources.text = [](std::filesystem::path path) { return document_text(std::move(path)); };
    sources.embed = [](std::string text, bool use_local) {
        return compute_text_embedding(std::move(text), use_local);
    };
    sources.model = [](bool use_local) { return model_identity(conf::backend_config(), use_local); };
    return sources;
}

namespace {
// The text's vector into the entry, or the failure into `out`. An empty list is no vector: stored, it would
// score nothing against anything, so it counts as an answer that cannot be one.
boost::asio::awaitable<void> embed_into(DirEntry& entry, EmbeddedEntry& out, std::string text,
                                        std::string shown, bool use_local, const EmbeddingSources& sources) {
    auto embedding = co_await sources.embed(std::move(text), use_local);
    if (embedding && embedding->empty()) {
        embedding = tl::unexpected(Error{Error::Kind::Embedding, "the answer holds no vector", true});
    }
    if (embedding) {
        entry.embedding = std::move(*embedding);
        co_return;
    }
    // The entry is left without a vector, as the caller had reset it.
    out.failure = embedding.error().to_string();
    out.permanent = embedding.error().permanent;
    common::log::error(kQueueTarget, "compute embedding for {} failed. {}", shown, out.failure);
}
}  // namespace

boost::asio::awaitable<EmbeddedEntry> compute_entry_embedding(DirEntry entry, bool use_local,
                                                              const EmbeddingSources& sources) {
    EmbeddedEntry out;
    // Dropped first, or a failure below would return the entry with a vector from an earlier text.
    entry.embedding.reset();
    // An entry that is neither folder nor file, such as a separator, skips both branches and
    // returns with no vector and no failure.
    if (entry.type == EntryType::Directory) {
        co_await embed_into(entry, out, entry.name, entry.name, use_local, sources);
    } else if (entry.type == EntryType::File) {
        const std::string shown = common::fs::path_text(entry.path);
        // The time and size are taken before the text is read: a write meanwhile makes the entry older
        // than the file, and the file is embedded again.
        struct stat st {};
        // These two codes mean that the path is gone, which is not counted as a failure. After
        // another error, such as a denied permission, st is still zero, so the entry is not
        // stamped and reading the text is tried anyway.
        if (::stat(entry.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            common::log::debug(kQueueTarget, "File is gone, nothing to embed: {}", shown);
            out.missing = true;
            out.entry = std::move(entry);
            co_return out;
        }
        if (S_ISREG(st.st_mode)) {
            stamp(entry, st);
        }
        common::log::debug(kQueueTarget, "Computing file embedding for {}", shown);
        auto text = co_await sources.text(entry.path);
        if (!text) {
            common::log::error(kQueueTarget, "Failed to parse document: {}", text.error().to_string());
            // A document that cannot be read is still embedded, and the result does not show the
            // parse failure. The time and size taken above stay on the entry.
            text = file_name_key(entry.path);
        }
        co_await embed_into(entry, out, std::move(*text), shown, use_local, sources);
    }
    // Moved last, because embed_into writes the vector into entry and not into out.
    out.entry = std::move(entry);
    co_return out;
}

}  // namespace profile_sync
