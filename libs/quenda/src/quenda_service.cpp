/*
 * Hands a document to a remote job service and returns the JSON that comes back, with the settings
 * for this read from the environment. The work is one coroutine with three parts: upload the file,
 * ask for the job's status until it is completed, then fetch the result by the path given in the
 * last status reply. The upload's job id ties the first two parts together. The first failure ends
 * the document with a RemoteError, and the count of retries covers jobs still under way, not
 * failed requests. The settings and the HTTP client are function-local statics, each built on
 * first use and shared from then on.
 */
#include "quenda/quenda_service.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/async.hpp"
#include "common/debug_text.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quenda {
namespace {

constexpr std::string_view kTarget = "quenda::quenda_service";

namespace http_client_ns = common::http_client;
using common::json::Json;

// A variable that is set to bytes that are not UTF-8 gets the same error as one that is not set. A
// variable set to the empty string is present and comes back as an empty string.
tl::expected<std::string, std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !common::text::is_valid_utf8(value)) {
        return tl::unexpected("Environment variable " + std::string(name) + " not found");
    }
    return std::string(value);
}

// An unsigned number setting; the error is the variable's absence or the parser's text alone.
tl::expected<std::uint64_t, std::string> read_number(const char* name) {
    // The parser runs only when the variable was read, so its error names no variable: a bad
    // number in either numeric setting gives the same text.
    return read_variable(name).and_then(common::text::parse_u64);
}

// Wraps the text so that a co_return in process_document_remote turns it straight into the failed
// side of its result.
tl::unexpected<RemoteError> fail(std::string text) {
    return tl::unexpected(RemoteError{std::move(text)});
}

std::string client_error_text(const http_client_ns::Error& error) {
    return error.message;
}

// The last component of the path as text, bytes that are not UTF-8 replaced.
std::string upload_file_name(const std::string& path) {
    return common::text::decode_lossy(std::filesystem::path(path).filename().native());
}

// The I/O layer's text without the path it starts with (the log line names the path already).
std::string io_error_text(const http_client_ns::Error& error, const std::string& path) {
    // For path "a.pdf" a message "a.pdf: No such file" becomes "No such file". A message that does
    // not start with the path and ": " is returned whole.
    const std::string prefix = path + ": ";
    return error.message.starts_with(prefix) ? error.message.substr(prefix.size()) : error.message;
}

http_client_ns::Request get_request(std::string url,
                                    const std::optional<http_client_ns::CancelToken>& cancel) {
    http_client_ns::Request request;
    request.method = "GET";
    request.url = std::move(url);
    // The token is copied into each request, so one token covers the status queries and the final
    // fetch as well as the upload.
    request.cancel = cancel;
    return request;
}

// The pause between two status queries; an interval beyond a century is waited as a century, which keeps
// the clock's arithmetic in range.
std::chrono::milliseconds poll_wait(std::uint64_t interval_ms) {
    // This is 3,162,240,000,000 ms, about 3.2e18 in nanoseconds, which still fits a signed 64-bit
    // count (about 9.2e18). The cap comes before the cast, so a setting near the top of the
    // unsigned range cannot turn negative.
    constexpr std::uint64_t kCentury = 100ULL * 366 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(interval_ms, kCentury)));
}

}  // namespace

// Reads the five variables in a fixed order and stops at the first that fails, so with several bad
// settings the caller hears of the earliest one only. The config is filled after all five have
// been read.
tl::expected<ServiceConfig, std::string> load_service_config() {
    ServiceConfig config;
    auto url = read_variable("QUENDA_URL");
    if (!url) {
        return tl::unexpected(url.error());
    }
    auto account = read_variable("QUENDA_ACCOUNT");
    if (!account) {
        return tl::unexpected(account.error());
    }
    auto pwd = read_variable("QUENDA_PWD");
    if (!pwd) {
        return tl::unexpected(pwd.error());
    }
    auto interval = read_number("QUENDA_POLL_INTERVAL");
    if (!interval) {
        return tl::unexpected(interval.error());
    }
    auto retries = read_number("QUENDA_MAX_RETRIES");
    if (!retries) {
        return tl::unexpected(retries.error());
    }
    config.quenda_url = std::move(*url);
    config.quenda_account = std::move(*account);
    config.quenda_pwd = std::move(*pwd);
    config.quenda_poll_interval = *interval;
    config.quenda_max_retries = *retries;
    return config;
}

// The static is set up once, on the first call, even when several threads arrive together. A
// failure is kept just as a success is: later changes to the environment are not seen until the
// process restarts. The reference points into the static, so callers may hold it for the life of
// the process.
tl::expected<std::reference_wrapper<const ServiceConfig>, std::string> service_config() {
    static const tl::expected<ServiceConfig, std::string> loaded = load_service_config();
    if (!loaded) {
        return tl::unexpected("Failed to load configuration: " + loaded.error());
    }
    return std::cref(*loaded);
}

const http_client_ns::Client& http_client() {
    // The options are built in a lambda called on the spot, which lets the client be const from
    // its construction.
    static const http_client_ns::Client client([] {
        http_client_ns::ClientOptions options;
        options.user_agent = "curl/7.68.0";
        options.connect_timeout = std::chrono::milliseconds(0);
        options.total_timeout = std::chrono::milliseconds(0);
        return options;
    }());
    return client;
}

// The path and the token are copied into the coroutine's frame, but the config is held by
// reference across every suspension. The caller must keep it alive until the coroutine has ended.
boost::asio::awaitable<tl::expected<Json, RemoteError>> process_document_remote(
    std::string path, const ServiceConfig& config, std::optional<http_client_ns::CancelToken> cancel) {
    common::log::info(kTarget, "[quenda] Processing document: {}", path);

    // The time limit can end this coroutine while the file is still being opened on the blocking pool:
    // the work owns everything it touches.
    auto open_form = [path, file_name = upload_file_name(path),
                      content_type = http_client_ns::guess_content_type(path)]() {
        http_client_ns::Multipart form;
        // The file name and content type were worked out when the lambda was made; only the adding
        // of the file is left to the blocking pool. The form is moved out only if the file was
        // added, otherwise the error passes through map unchanged.
        auto added = form.add_file("file", path, file_name, content_type);
        return added.map([&form] { return std::move(form); });
    };
    auto opened = co_await common::blocking(std::move(open_form));
    if (!opened) {
        const std::string text = io_error_text(opened.error(), path);
        common::log::info(kTarget, "[upload document] path error. path: {}. error: {}", path, text);
        co_return fail(text);
    }
    http_client_ns::Multipart form = std::move(*opened);

    const std::string upload_url = config.quenda_url + "/api/v2/documents";
    common::log::info(kTarget, "[quenda] Uploading document to {}", upload_url);
    http_client_ns::Request upload;
    upload.method = "POST";
    upload.url = upload_url;
    upload.multipart = std::move(form);
    upload.cancel = cancel;
    auto uploaded = co_await http_client().send(std::move(upload));
    if (!uploaded) {
        common::log::error(kTarget, "[quenda] upload file error. {}", client_error_text(uploaded.error()));
        co_return fail(client_error_text(uploaded.error()));
    }
    common::log::info(kTarget, "[quenda] Document upload request completed with status: {}",
                      common::http::status_line(static_cast<std::uint16_t>(uploaded->status)));
    // Bytes that are not UTF-8 are replaced first, so the parser, the log and the error text all
    // work on the same valid text.
    const std::string upload_text = common::text::decode_lossy(uploaded->body);
    common::log::debug(kTarget, "[quenda] Upload response text: {}", upload_text);
    // The HTTP status of the upload is logged but decides nothing: the body has to parse as an
    // UploadResp. An error reply with other fields therefore ends with the parser's text about the
    // first field it misses.
    auto upload_reply = common::json::from_str<UploadResp>(upload_text);
    if (!upload_reply) {
        const std::string error = upload_reply.error().to_string();
        common::log::error(kTarget, "[quenda] upload deserialize response. error: {}. resp: {}", error,
                           upload_text);
        co_return fail(error);
    }
    common::log::info(kTarget, "[quenda] Successfully parsed upload response");
    common::log::info(kTarget, "[quenda] Document uploaded successfully. job_id: {}, status: {}",
                      upload_reply->job_id, upload_reply->status);
    // The id is moved out of the reply here, so the log call above has to come first.
    const std::string job_id = std::move(upload_reply->job_id);

    std::optional<DocumentStatusResp> completed;
    // The limit counts status queries. The first goes out right after the upload, with no pause
    // before it, and a limit of 0 sends none and goes straight to the timeout error. A request
    // that cannot be sent ends the document at once instead of using up an attempt.
    for (std::uint64_t attempt = 0; attempt < config.quenda_max_retries; ++attempt) {
        auto reply = co_await http_client().send(
            get_request(config.quenda_url + "/api/v2/documents/" + job_id, cancel));
        if (!reply) {
            common::log::error(kTarget, "[quenda] check status error. {}", client_error_text(reply.error()));
            co_return fail(client_error_text(reply.error()));
        }
        const std::string text = common::text::decode_lossy(reply->body);
        const auto status = static_cast<std::uint16_t>(reply->status);
        // Only 4xx and 5xx count as API errors. Any other status, a 204 with an empty body
        // included, goes on to the status parser below.
        if (reply->status >= 400 && reply->status <= 599) {
            // A gateway may answer with a page that is not JSON; its whole body then becomes the
            // error text.
            auto error = common::json::from_str<ErrorResponse>(text);
            if (!error) {
                common::log::error(kTarget, "[quenda] API error with unknown format. status: {}, body: {}",
                                   common::http::status_line(status), text);
                co_return fail("Document processing API error: " + text);
            }
            // Both pieces are matched with their case, so "job x not found" is reported as a plain
            // API error. The error returned carries the id from the upload reply, not the one in
            // the message.
            if (error->message.find("Job") != std::string::npos &&
                error->message.find("not found") != std::string::npos) {
                common::log::error(kTarget, "[quenda] Job not found. job_id: {}, message: {}", job_id,
                                   error->message);
                co_return fail("Document job not found: " + job_id);
            }
            common::log::error(kTarget, "[quenda] API error. status: {}, message: {}, traceback: {}",
                               common::http::status_line(status), error->message,
                               common::debug_text::quoted_option(error->traceback));
            co_return fail("Document processing API error: " + error->message);
        }
        auto document = common::json::from_str<DocumentStatusResp>(text);
        if (!document) {
            const std::string parse_error = document.error().to_string();
            common::log::error(kTarget, "[quenda] status deserialize response. error: {}. resp: {}",
                               parse_error, text);
            // The body is tried as an error only after it failed as a status. If it is neither,
            // the text from the first attempt is returned, since that names what the status reply
            // lacked.
            auto error = common::json::from_str<ErrorResponse>(text);
            if (error) {
                common::log::error(kTarget, "[quenda] Error response detected: {} (job_id: {})",
                                   error->message, job_id);
                co_return fail("Document processing error: " + error->message);
            }
            co_return fail(parse_error);
        }
        common::log::debug(kTarget, "[quenda] Document status check: job_id: {}, status: {}", job_id,
                           document->status);
        // The two final states are compared exactly. Every other status, "Completed" with a
        // capital included, counts as still under way and leads to another pause.
        if (document->status == "completed") {
            completed = std::move(*document);
            break;
        }
        if (document->status == "failed") {
            common::log::error(kTarget, "[quenda] Document processing failed. job_id: {}, status: {}", job_id,
                               document->status);
            co_return fail("Document processing failed with status: " + document->status);
        }
        co_await common::sleep(poll_wait(config.quenda_poll_interval));
    }
    // Empty here means that the loop ran out of attempts, since every failure inside it has
    // already returned.
    if (!completed) {
        co_return fail("Document processing timed out after maximum retries");
    }

    common::log::info(kTarget, "[quenda] Document processing completed. Fetching result from: {}",
                      completed->result_file_path);
    auto result = co_await http_client().send(
        get_request(config.quenda_url + "/api/v2/files/" + completed->result_file_path, cancel));
    if (!result) {
        common::log::error(kTarget, "[quenda] fetch result error. {}", client_error_text(result.error()));
        co_return fail(client_error_text(result.error()));
    }
    // The body is parsed as it arrived, without the replacement of bytes used for the other
    // replies, and the HTTP status is not consulted: whatever JSON the body holds is the result.
    auto value = common::json::parse(result->body);
    if (!value) {
        const std::string text = "error decoding response body: " + value.error().to_string();
        common::log::error(kTarget, "[quenda] result deserialize error. {}", text);
        co_return fail(text);
    }
    co_return std::move(*value);
}

}  // namespace quenda
