#include "test_support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "header_lookup.hpp"

namespace test_support {

namespace {

// A throw-away key and certificate for 127.0.0.1, signed by itself.
struct SelfSigned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (key == nullptr || cert == nullptr) {
            throw std::runtime_error("loopback server: cannot make a key");
        }
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer and subject are the same name, as the key signs its own certificate. The
        // signature covers the fields set above, so signing has to come last.
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) == 0) {
            throw std::runtime_error("loopback server: cannot sign the certificate");
        }
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    SelfSigned(const SelfSigned&) = delete;
    SelfSigned& operator=(const SelfSigned&) = delete;
};

struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return detail::first_header(headers, name);
}

const RecordedPart* RecordedRequest::part(std::string_view name) const {
    for (const auto& p : parts) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

struct LoopbackServer::Impl {
    std::unique_ptr<httplib::Server> owned;
    // Refers to *owned, so owned must stay declared before it: members are initialised in
    // declaration order.
    httplib::Server& server;
    bool tls = false;

    explicit Impl(std::unique_ptr<httplib::Server> made, bool secure)
        : owned(std::move(made)), server(*owned), tls(secure) {}
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> recorded;

    // Sleeps for `delay` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // wait_for returns the value of stopping, which is also checked before the first wait, so
        // a pause begun after stop() ends at once.
        return !changed.wait_for(lock, delay, [this] { return stopping; });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        record.body = req.body;
        for (const auto& [key, value] : req.headers) {
            record.headers.emplace_back(key, value);
        }
        for (const auto& [name, file] : req.files) {
            record.parts.push_back({file.name, file.filename, file.content_type, file.content});
        }
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Newest route first, so a later on() overrides an earlier one for the same path. The
            // pattern has to match the whole path.
            for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
                std::smatch match;
                if (route->method == req.method && std::regex_match(req.path, match, route->pattern)) {
                    // Group 0 is the whole match, so captures start at 1:
                    // /collections/([^/]+)/file on /collections/a1/file records just a1.
                    for (std::size_t i = 1; i < match.size(); ++i) {
                        record.captures.push_back(match[i].str());
                    }
                    // Copied so that it can be called after the lock is released; a slow handler
                    // then holds up no other request.
                    handler = route->handler;
                    break;
                }
            }
            recorded.push_back(record);
        }
        // The request is on record before its handler runs, so a waiter can see a request whose
        // answer is still delayed.
        changed.notify_all();
        Reply reply = handler ? handler(record) : Reply{404, "not found", "text/plain"};
        if (reply.delay.count() > 0 && !pause(reply.delay)) {
            return;
        }
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) {
            res.set_header(key, value);
        }
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // httplib calls the provider after handle() has returned, when reply is gone, so the
        // lambda owns copies of the chunks and the delay. Returning false cuts the transfer short.
        res.set_chunked_content_provider(
            reply.content_type,
            [this, chunks = reply.chunks, chunk_delay = reply.chunk_delay](size_t, httplib::DataSink& sink) {
                for (const auto& chunk : chunks) {
                    if (chunk_delay.count() > 0 && !pause(chunk_delay)) {
                        return false;
                    }
                    if (!sink.write(chunk.data(), chunk.size())) {
                        return false;
                    }
                }
                sink.done();
                return true;
            });
    }
};

LoopbackServer::LoopbackServer(Transport transport) {
    if (transport == Transport::SelfSignedHttps) {
        SelfSigned identity;
        impl_ =
            std::make_unique<Impl>(std::make_unique<httplib::SSLServer>(identity.cert, identity.key), true);
    } else {
        impl_ = std::make_unique<Impl>(std::make_unique<httplib::Server>(), false);
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Patch(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.Options(".*", handler);
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) {
        throw std::runtime_error("loopback server: no free port");
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // Holds the constructor back until the listener thread serves, so that a request or a stop()
    // right after it meets a running server.
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set and announced before the server stops: a handler asleep in pause() wakes at once,
        // and the shutdown need not sit out its delay. A second call finds the thread joined
        // already and does nothing more.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

void LoopbackServer::on(std::string method, std::string path_pattern, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::regex(path_pattern), std::move(handler)});
}

void LoopbackServer::on(std::string method, std::string path_pattern, Reply reply) {
    on(std::move(method), std::move(path_pattern),
       [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::script(std::string method, std::string path_pattern, std::vector<Reply> replies) {
    // Shared, since the handler is a std::function that is copied for each request; with its own
    // state each copy would start again at the first reply.
    auto state = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
    state->second = std::move(replies);
    auto next = std::make_shared<std::size_t>(0);
    on(std::move(method), std::move(path_pattern), [state, next](const RecordedRequest&) {
        std::lock_guard lock(state->first);
        const auto& replies = state->second;
        if (replies.empty()) {
            return Reply{404, "no scripted reply", "text/plain"};
        }
        // The last reply repeats once the list is used up: two replies give indices 0, 1, 1 and so
        // on.
        std::size_t index = std::min(*next, replies.size() - 1);
        ++*next;
        return replies[index];
    });
}

int LoopbackServer::port() const {
    return impl_->port;
}

std::string LoopbackServer::url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t LoopbackServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

// Binds to port 0, which makes the kernel pick a free port, and reads it back. The socket is
// closed before the return, so nothing reserves the port for the caller.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace test_support
