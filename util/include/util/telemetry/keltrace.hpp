// Client of the trace service that holds issue reports: a collection per report, files uploaded into it,
// and the user's e-mail address recorded on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace util::telemetry {

enum class IssueKind { Rename, Classify, Both };
// From the user interface's "Rename", "Classify", "Both".
std::optional<IssueKind> parse_issue_kind(std::string_view text);
// "Rename", "Classify", "RenameAndClassify".
std::string_view wire_name(IssueKind kind);

enum class ProductType { Tessary, Brandle, Quorrin };
enum class Platform { MacArm, MacX86, Windows, Web, Unknown };
std::string_view to_string(ProductType product);
std::string_view to_string(Platform platform);
// From a target triple such as "x86_64-unknown-linux-gnu".
Platform platform_from_triple(std::string_view triple);
// The platform this program was built for.
Platform build_platform();

struct NewCollection {
    std::string title;
    ProductType product_type = ProductType::Tessary;
    std::string issue_kind;
    std::string app_version;
    Platform platform = Platform::Unknown;
    std::string request_id;

    std::string to_json() const;  // compact, keys in declaration order
};
// With the device serial as the request id.
NewCollection new_collection(IssueKind kind, std::string app_version);

struct ErrorDetails {
    std::uint16_t code = 0;
    std::string error_msg;
};

// The answer of every trace-service call.
struct ApiResponse {
    bool success = false;
    std::optional<nlohmann::json> data;
    std::string message;
    std::optional<ErrorDetails> error;
};
// Required keys, exact types, no key twice; other keys are ignored. The error is the reason.
[[nodiscard]] tl::expected<ApiResponse, std::string> parse_api_response(std::string_view text);
// ApiResponse { success: …, data: …, message: …, error: … }
std::string debug_string(const ApiResponse& response);

struct TraceError {
    std::string message;
    std::string cause;  // the underlying error, when there is one
};
// The message followed by ": <cause>" when there is a cause.
std::string to_string(const TraceError& error);
std::ostream& operator<<(std::ostream& out, const TraceError& error);

inline constexpr std::string_view kDefaultTraceUrlPrefix = "https://keltrace.kvrn.com/api/v1";

struct TraceConfig {
    std::string url_prefix{kDefaultTraceUrlPrefix};
    std::optional<std::string> token;  // sent verbatim as "authorization"
    std::chrono::milliseconds timeout{30'000};
};
// KELTRACE_URL_PREFIX (verbatim when set and valid UTF-8) and KELTRACE_TOKEN.
TraceConfig trace_config_from_env();

class TraceClient {
  public:
    explicit TraceClient(TraceConfig config);
    ~TraceClient();

    // The new collection's id.
    [[nodiscard]] boost::asio::awaitable<tl::expected<std::string, TraceError>> create_collection(
        IssueKind kind, std::string app_version);
    // Streams the file as the multipart part "file".
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, TraceError>> upload_file(
        std::filesystem::path path, std::string collection_id);
    // Fails when the service answers with a non-2xx status or with success false.
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, TraceError>> update_email(
        std::string collection_id, std::string email);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's client, configured from the environment on first use.
TraceClient& trace_client();
[[nodiscard]] boost::asio::awaitable<tl::expected<std::string, TraceError>> create_trace_collection(
    IssueKind kind, std::string app_version);
[[nodiscard]] boost::asio::awaitable<tl::expected<void, TraceError>> upload_collection_file(
    std::filesystem::path path, std::string collection_id);
[[nodiscard]] boost::asio::awaitable<tl::expected<void, TraceError>> update_collection_email(
    std::string collection_id, std::string email);

}  // namespace util::telemetry
