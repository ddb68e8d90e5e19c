// Loopback peer speaking the OpenAI-compatible chat-completion and embeddings API. Requests arrive at a
// recording front that keeps each request's bytes exactly as the client sent them (request line, header
// lines, body) and passes it on to a LoopbackServer that plays the scripted answers; the front can also
// close a connection after reading a request, without answering.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/loopback_server.hpp"

namespace test_support {

// One request as received on the wire.
struct RawRequest {
    std::string head;  // request line and header lines, each ended by CRLF, and the empty line
    std::string body;

    std::string request_line() const;
    // The header lines without their CRLF, in sending order.
    std::vector<std::string> header_lines() const;
    // The value of the first header of that name (case-insensitive), exactly as sent after "Name:" and one
    // optional space: trailing blanks are kept.
    std::optional<std::string> header(std::string_view name) const;
};

// A socket listening on 127.0.0.1 with a free port that never accepts: the kernel takes a client's request
// in and nothing ever answers it.
class SilentPeer {
  public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"

  private:
    int fd_ = -1;
    int port_ = 0;
};

class OpenAiFake {
  public:
    // Until told otherwise, POST .../chat/completions answers completion_body("fake answer") and POST
    // .../embeddings answers one vector_for() per input text.
    OpenAiFake();
    ~OpenAiFake();
    OpenAiFake(const OpenAiFake&) = delete;
    OpenAiFake& operator=(const OpenAiFake&) = delete;

    // "http://127.0.0.1:PORT", the recording front.
    std::string url() const;

    // Answers in turn; the last one repeats.
    void answer_chat(std::vector<Reply> replies);
    void answer_embeddings(std::vector<Reply> replies);
    // From now on the embeddings answer gives `vector` for every input text that contains `part` (the
    // first such rule in the order they were given), and vector_for() for the others.
    void embed_texts_containing(std::string part, std::vector<float> vector);
    // From now on an embeddings request with an input text that contains `part` gets `reply`.
    void refuse_texts_containing(std::string part, Reply reply);
    // The next `count` requests are read whole and recorded, then their connection is closed unanswered.
    void close_without_answer(std::size_t count);

    // Every request the front read, in arrival order, closed ones included.
    std::vector<RawRequest> raw_requests() const;
    bool wait_for_raw_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    LoopbackServer& server();

    // A well-formed chat completion whose one choice says `content`.
    static std::string completion_body(std::string_view content, std::string_view model = "fake-chat");
    // {"error": {...}} with the fields that are given.
    static Reply error_reply(int status, std::string_view message, std::optional<std::string> type = {},
                             std::optional<std::string> param = {}, std::optional<std::string> code = {});
    // A fixed vector for each text (values in [-1, 1]).
    static std::vector<float> vector_for(std::string_view text, std::size_t dimensions = 8);
    // An embeddings answer with one item per vector.
    static std::string embeddings_body(const std::vector<std::vector<float>>& vectors,
                                       std::string_view model = "fake-embedding");

  private:
    struct Front;
    struct VectorTable;
    std::shared_ptr<VectorTable> table_;
    LoopbackServer server_;
    std::unique_ptr<Front> front_;
};

}  // namespace test_support
