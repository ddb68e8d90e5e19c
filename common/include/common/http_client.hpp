// HTTP client on libcurl: one call runs one easy handle to completion on the blocking pool. Connections, DNS
// answers and TLS sessions are shared between the calls of one Client. TLS peer and host verification is
// always on; only http and https URLs are accepted, redirects included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace common::http_client {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};
// In sending order; a name may appear more than once.
using Headers = std::vector<Header>;

// The value of the first header of that name (case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class ErrorKind {
    InvalidRequest,  // the request cannot be made as given (bad URL, bad header, unsupported scheme)
    Connect,         // name resolution or connection failed
    Timeout,         // connect, total or low-speed time-out
    Tls,             // certificate or handshake failure
    Transport,       // the exchange broke off
    Cancelled,       // the cancel token fired
    Aborted,         // the body callback asked to stop
    BodySource,      // a request body or multipart file could not be opened or read
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    std::string message;
};
std::string to_string(ErrorKind kind);
std::string to_string(const Error& error);
std::ostream& operator<<(std::ostream& out, const Error& error);

// Shared between a caller and a running request; cancel() ends the transfer with ErrorKind::Cancelled.
class CancelToken {
  public:
    CancelToken() : state_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { state_->store(true); }
    bool cancelled() const { return state_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> state_;
};

// A file opened when the multipart body is built, so that a missing file is reported before anything is
// sent; its content is streamed from disk during the transfer.
class OpenedFile {
  public:
    [[nodiscard]] static tl::expected<OpenedFile, Error> open(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }
    std::optional<std::uint64_t> size() const { return size_; }
    int fd() const;

  private:
    struct Fd;
    std::filesystem::path path_;
    std::optional<std::uint64_t> size_;
    std::shared_ptr<Fd> fd_;
};

struct MultipartPart {
    std::string name;
    std::variant<std::string, OpenedFile> content;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

class Multipart {
  public:
    Multipart& add_text(std::string name, std::string value);
    Multipart& add_bytes(std::string name, std::string bytes, std::string file_name,
                         std::string content_type);
    // Opens the file now; the part carries `file_name` and `content_type` and streams the file when sent.
    [[nodiscard]] tl::expected<void, Error> add_file(std::string name, const std::filesystem::path& path,
                                                     std::string file_name, std::string content_type);
    const std::vector<MultipartPart>& parts() const { return parts_; }

    // Part and file names are sent with a backslash before each "\" and '"' instead of percent-encoding
    // '"', CR and LF; a caller that turns this on must encode control characters itself.
    Multipart& escape_names_with_backslash() {
        backslash_escaped_ = true;
        return *this;
    }
    bool backslash_escaped() const { return backslash_escaped_; }

  private:
    std::vector<MultipartPart> parts_;
    bool backslash_escaped_ = false;
};

struct Response {
    long status = 0;
    Headers headers;
    std::string body;  // empty when the body was streamed through Request::on_body
    bool success() const { return status >= 200 && status <= 299; }
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::optional<Multipart> multipart;  // replaces `body` when set

    // Zero means no limit of that kind.
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    // The transfer fails when it stays below `low_speed_limit` bytes per second for `low_speed_time`.
    std::uint32_t low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    // The transfer fails (ErrorKind::Timeout) once `stall_time` has passed since it last moved
    // `stall_bytes_per_second` bytes a second of that time, either way: a peer that sends nothing, or a byte
    // now and then. Unlike the low-speed limit, which averages over curl's last seconds and so lets the
    // request's own bytes hold it off, it ends the transfer close to `stall_time` after the last progress.
    std::chrono::milliseconds stall_time{0};
    std::uint32_t stall_bytes_per_second = 0;

    bool follow_redirects = true;
    std::optional<CancelToken> cancel;

    // When set, the body is handed over chunk by chunk instead of being collected; returning false stops the
    // transfer with ErrorKind::Aborted. `on_head` sees the final status and headers before the first chunk.
    std::function<void(const Response& head)> on_head;
    std::function<bool(std::string_view chunk)> on_body;
};

// Request line and headers for logs, with the values of credential headers masked.
std::string describe(const Request& request);

struct ClientOptions {
    Headers default_headers;  // sent unless the request sets a header of the same name
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{0};
    std::string user_agent = "tessary";
};

class Client {
  public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs the request on the calling thread.
    [[nodiscard]] tl::expected<Response, Error> perform(const Request& request) const;
    // Runs the request on the blocking pool and resumes the caller when it ends. A caller that stops waiting
    // (a time-out around the await) leaves the transfer running to its own end; fire request.cancel to end
    // it.
    [[nodiscard]] boost::asio::awaitable<tl::expected<Response, Error>> send(Request request) const;

    const ClientOptions& options() const;

  private:
    // Kept alive by every running transfer, so that the client may go away while one runs.
    struct Shared;
    [[nodiscard]] static tl::expected<Response, Error> run_transfer(Shared& shared, const Request& request);
    std::shared_ptr<Shared> shared_;
};

// Whether a header value can be sent as it stands: visible ASCII, space and tab only.
bool is_valid_header_value(std::string_view value);

// Content type from the file extension, "application/octet-stream" when none is known.
std::string guess_content_type(const std::filesystem::path& path);

// A uniform number in [0, 1), for back-off waits (common/backoff.hpp); tests give fixed ones.
using RandomSource = std::function<double()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

RandomSource default_random_source();

}  // namespace common::http_client
