#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "common/async.hpp"
#include "common/debug_text.hpp"
#include "common/http.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"

namespace common::http_client {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    // Header lines can carry credentials (Authorization): they are cleared before their memory is released.
    ~HeaderList() {
        for (curl_slist* node = list; node != nullptr; node = node->next) {
            OPENSSL_cleanse(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(list);
    }
    bool append(std::string line) {
        curl_slist* head = curl_slist_append(list, line.c_str());
        OPENSSL_cleanse(line.data(), line.size());
        if (head == nullptr) {
            return false;
        }
        list = head;
        return true;
    }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// State of one transfer, reached from the curl callbacks.
struct Transfer {
    const Request* request = nullptr;
    CURL* easy = nullptr;
    Response response;
    bool head_delivered = false;
    bool aborted_by_body = false;
    std::optional<std::string> body_source_error;
    // The stall limit: bytes moved at the last progress and when that was.
    curl_off_t progress_bytes = 0;
    std::chrono::steady_clock::time_point progress_at = std::chrono::steady_clock::now();
    bool stalled = false;
};

struct FileReader {
    int fd = -1;
    std::uint64_t offset = 0;
    Transfer* transfer = nullptr;
    std::filesystem::path path;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx answer).
        transfer->response.headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return size * count;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    transfer->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return size * count;
}

void deliver_head(Transfer& transfer) {
    if (transfer.head_delivered) {
        return;
    }
    transfer.head_delivered = true;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (transfer.request->on_head) {
        transfer.request->on_head(transfer.response);
    }
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t total = size * count;
    if (!transfer->request->on_body) {
        transfer->response.body.append(data, total);
        return total;
    }
    deliver_head(*transfer);
    if (!transfer->request->on_body(std::string_view(data, total))) {
        transfer->aborted_by_body = true;
        return 0;
    }
    return total;
}

// Bytes that count as progress within the stall time: at least one.
curl_off_t stall_progress_bytes(const Request& request) {
    const auto bytes = static_cast<curl_off_t>(request.stall_bytes_per_second) * request.stall_time.count() / 1000;
    return std::max<curl_off_t>(bytes, 1);
}

// Called by curl at least once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    const Request& request = *transfer->request;
    if (request.cancel && request.cancel->cancelled()) {
        return 1;
    }
    if (request.stall_time.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (received + sent - transfer->progress_bytes >= stall_progress_bytes(request)) {
            transfer->progress_bytes = received + sent;
            transfer->progress_at = now;
        } else if (now - transfer->progress_at >= request.stall_time) {
            transfer->stalled = true;
            return 1;
        }
    }
    return 0;
}

size_t read_file_part(char* buffer, size_t size, size_t count, void* user) {
    auto* reader = static_cast<FileReader*>(user);
    for (;;) {
        ssize_t got = ::pread(reader->fd, buffer, size * count, static_cast<off_t>(reader->offset));
        if (got >= 0) {
            reader->offset += static_cast<std::uint64_t>(got);
            return static_cast<size_t>(got);
        }
        if (errno != EINTR) {
            reader->transfer->body_source_error = reader->path.string() + ": " + errno_text(errno);
            return CURL_READFUNC_ABORT;
        }
    }
}

int seek_file_part(void* user, curl_off_t offset, int origin) {
    auto* reader = static_cast<FileReader*>(user);
    if (origin != SEEK_SET || offset < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    reader->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool is_credential_header(std::string_view name) {
    for (std::string_view secret :
         {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key", "api-key"}) {
        if (text::ascii_iequals(name, secret)) {
            return true;
        }
    }
    return false;
}

std::string masked_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    auto authority_begin = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_begin);
    auto authority = url.substr(authority_begin, authority_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : authority_end - authority_begin);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    return std::string(url.substr(0, authority_begin)) + "***" +
           std::string(url.substr(authority_begin + at));
}

Error error_from_code(CURLcode code, const char* detail, const Transfer& transfer) {
    std::string message(text::c_text(curl_easy_strerror(code)));
    if (detail != nullptr && *detail != '\0') {
        message += ": ";
        message += detail;
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
    }
    if (transfer.body_source_error) {
        return {ErrorKind::BodySource, *transfer.body_source_error};
    }
    if (transfer.request->cancel && transfer.request->cancel->cancelled()) {
        return {ErrorKind::Cancelled, "request cancelled"};
    }
    if (transfer.aborted_by_body) {
        return {ErrorKind::Aborted, "response body consumer stopped the transfer"};
    }
    if (transfer.stalled) {
        const Request& request = *transfer.request;
        const std::string how = request.stall_bytes_per_second > 0
                                    ? "less than " + std::to_string(request.stall_bytes_per_second) +
                                          " bytes a second"
                                    : std::string("no byte");
        return {ErrorKind::Timeout, "stalled: " + how + " for " + text::format_duration(request.stall_time)};
    }
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return {ErrorKind::InvalidRequest, message};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return {ErrorKind::Connect, message};
        case CURLE_OPERATION_TIMEDOUT:
            return {ErrorKind::Timeout, message};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return {ErrorKind::Tls, message};
        default:
            return {ErrorKind::Transport, message};
    }
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (text::ascii_iequals(header.name, name)) {
            return std::string_view(header.value);
        }
    }
    return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

std::string to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidRequest:
            return "invalid request";
        case ErrorKind::Connect:
            return "connection failed";
        case ErrorKind::Timeout:
            return "timed out";
        case ErrorKind::Tls:
            return "TLS failure";
        case ErrorKind::Transport:
            return "transport failure";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::Aborted:
            return "aborted";
        case ErrorKind::BodySource:
            return "request body unreadable";
    }
    return "transport failure";
}

std::string to_string(const Error& error) {
    return to_string(error.kind) + ": " + error.message;
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << to_string(error);
}

struct OpenedFile::Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

tl::expected<OpenedFile, Error> OpenedFile::open(const std::filesystem::path& path) {
    auto handle = std::make_shared<Fd>();
    handle->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle->fd < 0) {
        return tl::unexpected(Error{ErrorKind::BodySource, path.string() + ": " + errno_text(errno)});
    }
    OpenedFile file;
    file.path_ = path;
    struct stat info {};
    if (::fstat(handle->fd, &info) == 0 && S_ISREG(info.st_mode)) {
        file.size_ = static_cast<std::uint64_t>(info.st_size);
    }
    file.fd_ = std::move(handle);
    return file;
}

int OpenedFile::fd() const {
    return fd_ ? fd_->fd : -1;
}

Multipart& Multipart::add_text(std::string name, std::string value) {
    parts_.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
    return *this;
}

Multipart& Multipart::add_bytes(std::string name, std::string bytes, std::string file_name,
                                std::string content_type) {
    parts_.push_back({std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)});
    return *this;
}

tl::expected<void, Error> Multipart::add_file(std::string name, const std::filesystem::path& path,
                                              std::string file_name, std::string content_type) {
    auto file = OpenedFile::open(path);
    if (!file) {
        return tl::unexpected(file.error());
    }
    parts_.push_back({std::move(name), std::move(*file), std::move(file_name), std::move(content_type)});
    return {};
}

std::string describe(const Request& request) {
    std::string text =
        debug_text::escaped(request.method) + " " + debug_text::escaped(masked_url(request.url));
    for (const auto& header : request.headers) {
        text += "\n" + debug_text::escaped(header.name) + ": " +
                (is_credential_header(header.name) ? "***" : debug_text::escaped(header.value));
    }
    return text;
}

// Connections, DNS answers and TLS sessions shared by the transfers of one client.
struct Client::Shared {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    explicit Shared(ClientOptions client_options) : options(std::move(client_options)) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Shared() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

Client::Client(ClientOptions options) {
    global_init();
    shared_ = std::make_shared<Shared>(std::move(options));
}

Client::~Client() = default;

const ClientOptions& Client::options() const {
    return shared_->options;
}

tl::expected<Response, Error> Client::perform(const Request& request) const {
    return run_transfer(*shared_, request);
}

tl::expected<Response, Error> Client::run_transfer(Shared& shared, const Request& request) {
    const ClientOptions& options = shared.options;
    if (request.cancel && request.cancel->cancelled()) {
        return tl::unexpected(Error{ErrorKind::Cancelled, "request cancelled"});
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return tl::unexpected(Error{ErrorKind::Transport, "cannot create a transfer handle"});
    }
    CURL* h = easy.get();
    Transfer transfer;
    transfer.request = &request;
    transfer.easy = h;

    // Request headers first, then the defaults the request does not override. A multipart body brings its own
    // content type with the boundary.
    HeaderList header_list;
    auto add_header = [&](const Header& header) -> tl::expected<void, Error> {
        if (!http::is_token(header.name) || !is_valid_header_value(header.value)) {
            return tl::unexpected(Error{ErrorKind::InvalidRequest, "invalid header " + header.name});
        }
        if (request.multipart && text::ascii_iequals(header.name, "content-type")) {
            return {};
        }
        // "Name;" is curl's form for a header with an empty value.
        if (!header_list.append(header.value.empty() ? header.name + ";"
                                                     : header.name + ": " + header.value)) {
            return tl::unexpected(Error{ErrorKind::Transport, "out of memory"});
        }
        return {};
    };
    for (const auto& header : request.headers) {
        if (auto added = add_header(header); !added) {
            return tl::unexpected(added.error());
        }
    }
    for (const auto& header : options.default_headers) {
        if (find_header(request.headers, header.name)) {
            continue;
        }
        if (auto added = add_header(header); !added) {
            return tl::unexpected(added.error());
        }
    }
    // No 100-continue round trip before a body; "Expect:" tells curl to leave the header out.
    if (!find_header(request.headers, "expect") && !header_list.append("Expect:")) {
        return tl::unexpected(Error{ErrorKind::Transport, "out of memory"});
    }

    char error_detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_detail);
    curl_easy_setopt(h, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);

    auto connect_timeout =
        request.connect_timeout.count() > 0 ? request.connect_timeout : options.connect_timeout;
    auto total_timeout = request.total_timeout.count() > 0 ? request.total_timeout : options.total_timeout;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
    if (request.low_speed_limit > 0 && request.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_limit));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    transfer.progress_at = std::chrono::steady_clock::now();
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::vector<std::unique_ptr<FileReader>> readers;
    const bool is_get = request.method == "GET";
    const bool is_head = request.method == "HEAD";
    if (request.multipart) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : request.multipart->parts()) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            curl_mime_name(field, part.name.c_str());
            if (const auto* text = std::get_if<std::string>(&part.content)) {
                curl_mime_data(field, text->data(), text->size());
            } else {
                const auto& file = std::get<OpenedFile>(part.content);
                auto reader = std::make_unique<FileReader>();
                reader->fd = file.fd();
                reader->transfer = &transfer;
                reader->path = file.path();
                curl_off_t size = file.size() ? static_cast<curl_off_t>(*file.size()) : -1;
                curl_mime_data_cb(field, size, &read_file_part, &seek_file_part, nullptr, reader.get());
                readers.push_back(std::move(reader));
            }
            if (part.file_name) {
                curl_mime_filename(field, part.file_name->c_str());
            }
            if (part.content_type) {
                curl_mime_type(field, part.content_type->c_str());
            }
        }
        if (request.multipart->backslash_escaped()) {
            curl_easy_setopt(h, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (!request.body.empty() || (!is_get && !is_head)) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (is_head) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST" && !(is_get && request.body.empty())) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        return tl::unexpected(error_from_code(code, error_detail, transfer));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (request.on_body) {
        deliver_head(transfer);
    }
    return std::move(transfer.response);
}

boost::asio::awaitable<tl::expected<Response, Error>> Client::send(Request request) const {
    // Named locals rather than temporaries inside co_await: GCC 12 mishandles the latter's lifetime.
    auto work = [shared = shared_, request = std::move(request)] { return run_transfer(*shared, request); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}

}  // namespace common::http_client
