/*
 * Imitates an OpenAI-style API for chat completions and embeddings, and keeps the exact bytes of
 * what clients send. Clients connect to Front, a relay that cuts the stream into whole requests,
 * records them raw, then forwards them to a LoopbackServer and copies the answers back. The server
 * holds the canned, scripted or computed replies. Front runs one accepting thread and one thread
 * per connection, which share its mutex, while the vector rules sit in a table shared with the
 * embeddings handler. The relay goes down before the server it talks to.
 */
#include "test_support/openai_fake.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http.hpp"

namespace test_support {

namespace {

// Splits at CRLF and drops empty lines at the end, so the blank line that closes a head leaves no
// entry.
std::vector<std::string> split_lines(std::string_view head) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        lines.emplace_back(head.substr(at, end - at));
        at = end + 2;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

std::optional<std::string> header_of(const std::vector<std::string>& lines, std::string_view name) {
    for (const auto& line : lines) {
        auto colon = line.find(':');
        // A line without a colon, such as POST /v1/embeddings HTTP/1.1, cannot be a header and is
        // skipped.
        if (colon == std::string::npos ||
            !common::http::iequals(std::string_view(line).substr(0, colon), name)) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        return value;
    }
    return std::nullopt;
}

// A complete request at the start of `buffer`: its head and body length.
std::optional<std::pair<std::size_t, std::size_t>> complete_request(const std::string& buffer) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t head = end + 4;
    auto lines = split_lines(std::string_view(buffer).substr(0, head));
    std::size_t length = 0;
    // Without a Content-Length the body counts as empty. With a head of 120 bytes and a length of
    // 30, the request is complete at 150 bytes; bytes beyond that belong to the next one.
    if (auto value = header_of(lines, "Content-Length")) {
        length = std::stoul(*value);
    }
    if (buffer.size() < head + length) {
        return std::nullopt;
    }
    return std::pair{head, length};
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A listening socket on 127.0.0.1 with a free port.
int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left at 0, so bind picks a free one and getsockname then reports which. The
    // socket is closed on failure because the throw leaves the caller no descriptor.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Mixes the text into 64 bits, byte by byte, with wrap-around on overflow. The result depends on
// text and seed alone, so it is the same in each run.
std::uint64_t fnv1a(std::string_view text, std::uint64_t seed) {
    std::uint64_t h = 1469598103934665603ULL ^ seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

SilentPeer::SilentPeer() {
    // Listens but never accepts: the kernel completes the connection, and a client then waits for
    // an answer that does not come.
    fd_ = listen_loopback(port_);
}

SilentPeer::~SilentPeer() {
    ::close(fd_);
}

std::string SilentPeer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RawRequest::request_line() const {
    auto lines = split_lines(head);
    return lines.empty() ? std::string() : lines.front();
}

std::vector<std::string> RawRequest::header_lines() const {
    auto lines = split_lines(head);
    if (!lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
    return header_of(header_lines(), name);
}

// Accepts connections on its own port and relays each one to the LoopbackServer, recording the requests.
struct OpenAiFake::Front {
    explicit Front(int backend_port) : backend(backend_port) {
        listener = listen_loopback(port);
        // A pipe to interrupt poll, which otherwise waits without a time limit in the accepting
        // thread and in each relay.
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            ::close(listener);
            throw std::runtime_error("openai fake: no pipe");
        }
        // Started in the body, when all members exist, since accept_loop uses the mutex and list
        // declared after acceptor.
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~Front() {
        stopping = true;
        // The byte is never read, so the pipe stays readable and one write wakes each thread that
        // polls it.
        [[maybe_unused]] auto written = ::write(wake[1], "x", 1);
        // The acceptor goes first; after that no thread can be added to connections.
        acceptor.join();
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but joined without it, as a relay may need the mutex to
            // record a request before it can end.
            finished.swap(connections);
        }
        for (auto& thread : finished) {
            thread.join();
        }
        ::close(listener);
        ::close(wake[0]);
        ::close(wake[1]);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || stopping) {
                return;
            }
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::lock_guard lock(mutex);
            connections.emplace_back([this, client] { relay(client); });
        }
    }

    // Passes whole requests on (or drops the connection when told to) and the answers back unchanged.
    void relay(int client) {
        int upstream = connect_loopback(backend);
        std::string pending;
        char chunk[65536];
        bool open = upstream >= 0;
        while (open && !stopping) {
            pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN)) {
                break;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                pending.append(chunk, static_cast<std::size_t>(n));
                // One read can end several requests, so take out each complete one and leave the
                // rest for the next read.
                while (auto request = complete_request(pending)) {
                    auto [head, length] = *request;
                    RawRequest raw{pending.substr(0, head), pending.substr(head, length)};
                    std::string bytes = pending.substr(0, head + length);
                    pending.erase(0, head + length);
                    bool drop = false;
                    {
                        std::lock_guard lock(mutex);
                        // Recorded before forwarding, and also when the connection is dropped, so
                        // this list can hold requests that the LoopbackServer never saw.
                        recorded.push_back(std::move(raw));
                        if (to_close > 0) {
                            --to_close;
                            drop = true;
                        }
                    }
                    changed.notify_all();
                    if (drop || !send_all(upstream, bytes)) {
                        open = false;
                        break;
                    }
                }
            }
            // Skipped after a drop, so no answer to an earlier request slips through once the
            // connection is to be closed.
            if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::recv(upstream, chunk, sizeof chunk, 0);
                // The test of n comes first: the cast to size_t would turn -1 into a huge length.
                if (n <= 0 || !send_all(client, std::string_view(chunk, static_cast<std::size_t>(n)))) {
                    break;
                }
            }
        }
        if (upstream >= 0) {
            ::close(upstream);
        }
        ::close(client);
    }

    int backend;
    int listener = -1;
    int port = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::thread> connections;
    std::vector<RawRequest> recorded;
    std::size_t to_close = 0;
};

struct OpenAiFake::VectorTable {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<float>>> rules;
    std::vector<std::pair<std::string, Reply>> refusals;

    // The rule added first wins, whatever the order of the texts, and one matching text refuses
    // the whole request.
    std::optional<Reply> refusal(const std::vector<std::string>& texts) {
        std::lock_guard lock(mutex);
        for (const auto& [part, reply] : refusals) {
            for (const auto& text : texts) {
                if (text.find(part) != std::string::npos) {
                    return reply;
                }
            }
        }
        return std::nullopt;
    }

    std::vector<float> lookup(const std::string& text) {
        std::lock_guard lock(mutex);
        for (const auto& [part, vector] : rules) {
            if (text.find(part) != std::string::npos) {
                return vector;
            }
        }
        // Text that no rule matches gets a vector derived from its own content.
        return vector_for(text);
    }
};

void OpenAiFake::embed_texts_containing(std::string part, std::vector<float> vector) {
    std::lock_guard lock(table_->mutex);
    table_->rules.emplace_back(std::move(part), std::move(vector));
}

void OpenAiFake::refuse_texts_containing(std::string part, Reply reply) {
    std::lock_guard lock(table_->mutex);
    table_->refusals.emplace_back(std::move(part), std::move(reply));
}

OpenAiFake::OpenAiFake() : table_(std::make_shared<VectorTable>()) {
    server_.on("POST", ".*/chat/completions", Reply(200, completion_body("fake answer")));
    // The handler holds its own share of the table, so rules added later through table_ apply to
    // it and the table lives as long as the handler.
    server_.on("POST", ".*/embeddings", [table = table_](const RecordedRequest& request) {
        // The false turns off exceptions: bad JSON gives a discarded value and is answered with
        // 400.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("input")) {
            return Reply(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})");
        }
        std::vector<std::string> texts;
        const auto& input = body["input"];
        if (input.is_string()) {
            texts.push_back(input.get<std::string>());
        } else {
            for (const auto& item : input) {
                texts.push_back(item.dump());
            }
        }
        if (auto refused = table->refusal(texts)) {
            return *refused;
        }
        std::vector<std::vector<float>> vectors;
        for (const auto& text : texts) {
            vectors.push_back(table->lookup(text));
        }
        return Reply(200, embeddings_body(vectors, body.value("model", "fake-embedding")));
    });
    // Made last, as it needs the port the server is already listening on.
    front_ = std::make_unique<Front>(server_.port());
}

OpenAiFake::~OpenAiFake() {
    // The destructor of Front joins its threads, so no relay is left using the server when that
    // stops.
    front_.reset();
    server_.stop();
}

std::string OpenAiFake::url() const {
    return "http://127.0.0.1:" + std::to_string(front_->port);
}

void OpenAiFake::answer_chat(std::vector<Reply> replies) {
    // Registered later than the default from the constructor, so the script takes over; its last
    // reply then repeats.
    server_.script("POST", ".*/chat/completions", std::move(replies));
}

void OpenAiFake::answer_embeddings(std::vector<Reply> replies) {
    server_.script("POST", ".*/embeddings", std::move(replies));
}

void OpenAiFake::close_without_answer(std::size_t count) {
    std::lock_guard lock(front_->mutex);
    // Replaces the number still left rather than adding to it; 0 cancels pending drops.
    front_->to_close = count;
}

std::vector<RawRequest> OpenAiFake::raw_requests() const {
    std::lock_guard lock(front_->mutex);
    return front_->recorded;
}

bool OpenAiFake::wait_for_raw_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(front_->mutex);
    return front_->changed.wait_for(lock, timeout, [&] { return front_->recorded.size() >= count; });
}

LoopbackServer& OpenAiFake::server() {
    return server_;
}

std::string OpenAiFake::completion_body(std::string_view content, std::string_view model) {
    nlohmann::ordered_json body = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"created", 1767225600},
        {"model", model},
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", content}}},
           {"finish_reason", "stop"},
           {"logprobs", nullptr}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}},
    };
    return body.dump();
}

Reply OpenAiFake::error_reply(int status, std::string_view message, std::optional<std::string> type,
                              std::optional<std::string> param, std::optional<std::string> code) {
    nlohmann::ordered_json error = {{"message", message}};
    // Fields without a value are sent as null rather than left out.
    error["type"] = type ? nlohmann::ordered_json(*type) : nlohmann::ordered_json(nullptr);
    error["param"] = param ? nlohmann::ordered_json(*param) : nlohmann::ordered_json(nullptr);
    error["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
    return Reply(status, nlohmann::ordered_json{{"error", error}}.dump());
}

std::vector<float> OpenAiFake::vector_for(std::string_view text, std::size_t dimensions) {
    std::vector<float> vector;
    for (std::size_t i = 0; i < dimensions; ++i) {
        // Seed i + 1 gives each dimension a hash of its own for the same text.
        auto h = fnv1a(text, i + 1);
        // Maps the hash to -1 to 1 in steps of 0.001: a remainder of 0 gives -1, 1000 gives 0 and
        // 2000 gives 1.
        vector.push_back(static_cast<float>(static_cast<double>(h % 2001) / 1000.0 - 1.0));
    }
    return vector;
}

std::string OpenAiFake::embeddings_body(const std::vector<std::vector<float>>& vectors,
                                        std::string_view model) {
    // Made an array from the start, so no vectors yields [] and not null.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
    }
    nlohmann::ordered_json body = {{"object", "list"},
                                   {"data", data},
                                   {"model", model},
                                   {"usage", {{"prompt_tokens", 4}, {"total_tokens", 4}}}};
    return body.dump();
}

}  // namespace test_support
