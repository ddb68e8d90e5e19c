#pragma once
// Time for tasks through an injectable Clock, so that rules over minutes or hours can be tested with a
// ManualClock that the test advances.
//
//   co_await common::sleep(5s);                          real steady clock
//   co_await common::sleep(600s, clock);                 any Clock
//   auto r = co_await common::with_timeout(30s, op());   tl::expected<T, TimedOut>

#include "common/async/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

namespace common {

namespace asio = boost::asio;

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Suspends until now() >= deadline; cancellable.
    virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
    asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The real monotonic clock (std::chrono::steady_clock and asio timers).
Clock& real_clock();

// A clock that only moves when advance() is called. Sleepers whose deadline is reached are resumed by
// advance(); tests wait for the code under test to reach its sleep with wait_for_sleepers().
class ManualClock final : public Clock {
  public:
    explicit ManualClock(time_point start = time_point{});
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    time_point now() const override;
    asio::awaitable<void> sleep_until(time_point deadline) override;

    void advance(duration d);
    std::size_t sleepers() const;
    // Blocks the calling thread until at least `n` tasks sleep on this clock; false after `limit` of real
    // time.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

inline asio::awaitable<void> sleep(Clock::duration d, Clock& clock = real_clock()) {
    return clock.sleep_for(d);
}

struct TimedOut {
    friend bool operator==(TimedOut, TimedOut) = default;
};
std::string to_string(TimedOut);
std::ostream& operator<<(std::ostream& out, TimedOut);

namespace detail {

template <class T>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> capture(
    asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(op);
    }
}

}  // namespace detail

// Runs `op` with a deadline of `limit` on `clock`. When the deadline comes first, op is cancelled and the
// result is TimedOut. A result that op produced anyway while being cancelled is returned rather than
// dropped, so a value taken from a channel or a lock handed over is never lost. An exception op throws
// before the deadline is rethrown.
template <class T>
[[nodiscard]] asio::awaitable<tl::expected<T, TimedOut>> with_timeout(Clock::duration limit,
                                                                      asio::awaitable<T> op,
                                                                      Clock& clock = real_clock()) {
    namespace experimental = asio::experimental;
    auto deadline = clock.now() + limit;
    auto executor = co_await asio::this_coro::executor;
    auto [order, timer_error, op_error, result] =
        co_await experimental::make_parallel_group(
            asio::co_spawn(executor, clock.sleep_until(deadline), asio::deferred),
            asio::co_spawn(executor, detail::capture(std::move(op)), asio::deferred))
            .async_wait(experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (result) {
        if constexpr (std::is_void_v<T>) {
            co_return tl::expected<void, TimedOut>();
        } else {
            co_return std::move(*result);
        }
    }
    if (order[0] == 1 && op_error) {
        std::rethrow_exception(op_error);
    }
    co_return tl::unexpected(TimedOut{});
}

}  // namespace common
