// Downloads run on one thread of their own that drives libcurl's multi interface: a slow or stalled site
// holds no thread of the shared blocking pool, so hashing, model copies and service stops never wait
// behind transfers, however many there are.
//
// The callbacks run on the transfer thread; they must be quick (a write to a file, a hash update, a
// watch send) and never wait for an async task.
#pragma once

#include <common/http_client.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace service_manager {

struct TransferSpec {
    std::string url;
    common::http_client::Headers headers;
    std::string user_agent = "tessary";
    std::chrono::milliseconds connect_timeout{30'000};
    // The answer's head must arrive within this time (zero: no limit of its own).
    std::chrono::milliseconds head_timeout{0};
    std::uint32_t low_speed_limit = 0;  // bytes per second
    std::chrono::seconds low_speed_time{0};

    // The headers of each redirect that is followed, in order, before the final answer's.
    std::function<void(const common::http_client::Headers& headers)> on_redirect;
    // The final answer's status and headers, once, before its first body chunk. False stops the transfer.
    std::function<bool(long status, const common::http_client::Headers& headers)> on_head;
    // One body chunk; false stops the transfer (it then ends with ErrorKind::Aborted).
    std::function<bool(std::string_view chunk)> on_body;
    // Once, last: nothing when the whole body arrived, else what ended the transfer.
    std::function<void(std::optional<common::http_client::Error> error)> on_end;
};

using TransferId = std::uint64_t;

// Queues the transfer on the transfer thread (started on first use).
TransferId start_transfer(TransferSpec spec);
// Ends a running transfer with ErrorKind::Cancelled; nothing when it has already ended.
void cancel_transfer(TransferId id);

}  // namespace service_manager
