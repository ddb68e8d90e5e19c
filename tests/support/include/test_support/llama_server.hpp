// A real llama-server for a test: one of the tiny generated models on a free loopback port, with few threads
// (through LLAMA_ARG_THREADS, so a loaded machine still answers in milliseconds). Ready once the server's own
// log names its port and /health answers 200, so a port taken in between by another test's server is never
// mistaken for this one; a lost port is tried again.
#pragma once

#include <optional>
#include <string>

#include "common/process.hpp"
#include "test_support/temp_dir.hpp"

namespace test_support {

class LlamaServer {
  public:
    // `model` is a file of the tiny-model directory: "chat.gguf" or "embedding.gguf".
    explicit LlamaServer(const std::string& model, bool embeddings = false);
    ~LlamaServer();
    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;

    bool ready() const { return ready_; }
    // The server's log (or the start failure) when it did not become ready.
    const std::string& failure() const { return failure_; }
    int port() const { return port_; }
    // The OpenAI-compatible base URL, "http://127.0.0.1:<port>/v1".
    std::string base() const;

  private:
    bool wait_ready(const std::string& log);

    int port_ = 0;
    bool ready_ = false;
    std::string failure_;
    TempDir log_dir_{"llama-server-"};
    std::optional<common::process::Child> child_;
};

}  // namespace test_support
