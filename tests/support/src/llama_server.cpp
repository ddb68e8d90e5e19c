/*
 * Runs a real llama server as a child process on a loopback port for the length of a test. The
 * constructor picks a port, spawns the server with its output going to a log file, and waits until
 * it answers; if that fails it stops the child and tries again on a newly picked port. In the end
 * either ready_ is set or failure_ holds the spawn error or the log text. The destructor ends the
 * child.
 */
#include "test_support/llama_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "test_support/loopback_server.hpp"

namespace test_support {

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

LlamaServer::LlamaServer(const std::string& model, bool embeddings) {
    const auto log = log_dir_ / (model + ".log");
    // The picked port is released before the child binds it, so another process can take it in
    // between; up to three attempts cover that. A spawn error returns at once instead.
    for (int tries = 0; tries < 3 && !ready_; ++tries) {
        port_ = free_loopback_port();
        common::process::Command command(TESSARY_LLAMA_SERVER);
        command.args({"-m", std::string(TESSARY_TINY_MODELS_DIR) + "/" + model, "--host", "127.0.0.1",
                      "--port", std::to_string(port_)});
        if (embeddings) {
            command.arg("--embeddings");
        }
        command.env("LLAMA_ARG_THREADS", "2")
            .set_stdin(common::process::Stdio::null())
            .set_stdout(common::process::Stdio::file(log, false))
            .set_stderr(common::process::Stdio::file(log))
            .kill_on_drop();
        auto child = common::process::spawn(command);
        if (!child) {
            failure_ = common::process::to_string(child.error());
            return;
        }
        child_.emplace(std::move(*child));
        ready_ = wait_ready(log.string());
        if (!ready_) {
            failure_ = read_file(log);
            // A server that failed to start is dropped; a kill or wait that fails finds it gone already.
            (void)child_->kill();
            (void)child_->wait();
            child_.reset();
        }
    }
}

LlamaServer::~LlamaServer() {
    if (child_) {
        // The test is over: a failed kill or wait means the server has ended already.
        (void)child_->kill(SIGTERM);
        // Five seconds to leave on SIGTERM; an error or a child still running then leads to the
        // second kill.
        if (auto ended = child_->wait_for(5s); !ended || !*ended) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
}

std::string LlamaServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

bool LlamaServer::wait_ready(const std::string& log) {
    const std::string listening = "listening on http://127.0.0.1:" + std::to_string(port_);
    common::http_client::Client client;
    common::http_client::Request health;
    health.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    health.total_timeout = 1s;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (; std::chrono::steady_clock::now() < deadline && child_->is_alive();
         std::this_thread::sleep_for(50ms)) {
        // The log must name this port first: a healthy answer alone could come from another
        // process that holds the port. The continue still runs the 50 ms sleep in the loop header.
        if (read_file(log).find(listening) == std::string::npos) {
            continue;
        }
        if (auto answer = client.perform(health); answer && answer->status == 200) {
            return true;
        }
    }
    return false;
}

}  // namespace test_support
