// Runs a blocking call off the caller's executor and resumes the caller on its own executor with the result.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::http_client::detail {

boost::asio::thread_pool& transfer_pool();

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
    using Result = std::invoke_result_t<Fn&>;
    // Named locals rather than temporaries inside co_await: GCC 12 mishandles the latter's lifetime.
    auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); };
    auto result =
        co_await boost::asio::co_spawn(transfer_pool(), std::move(task), boost::asio::use_awaitable);
    co_return result;
}

}  // namespace common::http_client::detail
