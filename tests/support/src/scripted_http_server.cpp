/*
 * Serves HTTP on a loopback port from one background thread, answering each request with what the
 * handler returns and keeping a copy for later inspection. The constructor opens the listener
 * before starting the thread, so the port is known and connections can queue as soon as it
 * returns. The loop takes one connection at a time: it reads the request head, records it under
 * the mutex, calls the handler, then sends a full answer, half a body or a reset. Stopping sets a
 * flag that the loop checks between connections.
 */
#include "test_support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "header_lookup.hpp"

namespace test_support {
namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
// `port`. The caller owns the returned descriptor.
int listen_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// send may take only part of the data, so the loop drops what went out and tries again with the
// rest. MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
// process.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Linger switched on with a zero timeout makes close discard unsent data and send a RST, so the
// peer sees a reset instead of an orderly end.
void reset_connection(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Gives nullopt when the peer closes early, recv fails, or 5 seconds pass without data; that limit
// applies to each wait, not to the whole request. Bytes after the blank line are ignored.
std::optional<HttpExchange> read_request(int fd) {
    std::string data;
    char buffer[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    HttpExchange ex;
    const auto head = data.substr(0, data.find("\r\n\r\n"));
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // For "GET /a?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is the 6 characters
    // "/a?x=1"; q is 2, which gives the path "/a" and the query "x=1".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    ex.method = request_line.substr(0, sp1);
    const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    ex.path = target.substr(0, q);
    ex.query = q == std::string::npos ? "" : target.substr(q + 1);
    // line_end stands on the CRLF before the next header, hence the steps of 2. The head was cut
    // before its final CRLF, so the last header finds no `next`, and that ends the loop.
    while (line_end != std::string::npos && line_end < head.size()) {
        const auto next = head.find("\r\n", line_end + 2);
        const std::string line =
            head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(value.begin());
            ex.headers.emplace_back(line.substr(0, colon), value);
        }
        line_end = next;
    }
    return ex;
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
    return detail::first_header(headers, name);
}

// The first matching pair wins and nothing is percent-decoded. In "a=1&b" the key "b" gives an
// empty string because it has no '=', while an absent key gives nullopt.
std::optional<std::string> HttpExchange::query_value(std::string_view key) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

struct ScriptedHttpServer::Impl {
    HttpHandler handler;
    int fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<HttpExchange> requests;
    std::thread thread;

    void serve(int client) {
        auto ex = read_request(client);
        if (!ex) {
            ::close(client);
            return;
        }
        {
            // The lock is released before the handler runs, so a handler may call requests()
            // without deadlock and will find the current request in it.
            std::lock_guard guard(mutex);
            requests.push_back(*ex);
        }
        const HttpAction action = handler(*ex);
        if (action.kind == HttpAction::Kind::Reset) {
            reset_connection(client);
            return;
        }
        const bool partial = action.kind == HttpAction::Kind::ResetMidBody;
        std::string head = "HTTP/1.1 " + std::to_string(action.status) + " " + reason(action.status) + "\r\n";
        for (const auto& [k, v] : action.headers)
            head += k + ": " + v + "\r\n";
        // The full length is announced even when only half the body follows, so the client can
        // tell that the answer was cut: a 10-byte body is announced as 10 and 5 bytes are sent.
        head += "Content-Length: " + std::to_string(action.body.size()) + "\r\nConnection: close\r\n\r\n";
        send_all(client, head);
        if (partial) {
            send_all(client, std::string_view(action.body).substr(0, action.body.size() / 2));
            // Gives the client time to read the first half, since a reset can discard data not yet
            // delivered.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reset_connection(client);
            return;
        }
        send_all(client, action.body);
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    void run() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms timeout bounds how long an idle thread takes to notice `stopping`.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                serve(client);
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->fd = listen_loopback(impl_->port);
    // The thread starts last because it uses the handler and the descriptor without a lock.
    impl_->thread = std::thread([this] { impl_->run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stop();
}

void ScriptedHttpServer::stop() {
    // After the first join the thread is no longer joinable, so a repeated stop, such as the
    // destructor's, does nothing. The listener is closed after the join because the loop polls it
    // until then.
    if (impl_->thread.joinable()) {
        impl_->stopping = true;
        impl_->thread.join();
        ::close(impl_->fd);
    }
}

int ScriptedHttpServer::port() const {
    return impl_->port;
}
std::string ScriptedHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpExchange> ScriptedHttpServer::requests() const {
    // The copy is made under the lock, so callers can iterate over it while the thread records
    // more.
    std::lock_guard guard(impl_->mutex);
    return impl_->requests;
}

// Closing the listener leaves a port number that was just free, so connecting to it is refused
// unless another socket takes it meanwhile.
int refused_port() {
    int port = 0;
    const int fd = listen_loopback(port);
    ::close(fd);
    return port;
}

}  // namespace test_support
