/*
 * Checks how tasks run, join and fail on the two thread pools, and how timeouts behave on a clock
 * the test controls. The timeout tests share a pattern: spawn the task, wait until the expected
 * number of sleeps is queued, then advance the clock and read the result. Without that wait, the
 * clock could move before the task has computed its deadline, and the task would then sleep on
 * with nobody to wake it.
 */
#include "common/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace {

using common::on_blocking_thread;
using common::on_io_thread;
namespace asio = boost::asio;

TEST(AsyncRuntime, BlockOnReturnsTheTaskValueAndRethrowsItsError) {
    EXPECT_EQ(common::block_on([]() -> asio::awaitable<int> { co_return 42; }), 42);
    EXPECT_THROW(common::block_on([]() -> asio::awaitable<void> {
                     throw std::runtime_error("boom");
                     // Never reached, but its presence makes the lambda a coroutine, so the
                     // exception is raised inside the task and not by the plain call that creates
                     // it.
                     co_return;
                 }),
                 std::runtime_error);
}

TEST(AsyncRuntime, JoinHandleIsAwaitedFromAnotherTask) {
    auto inner = common::spawn([]() -> asio::awaitable<std::string> { co_return std::string("done"); });
    // The outer task runs on an I/O thread, so it awaits join(); a blocking get() there would
    // abort the process.
    auto outer =
        common::spawn([&]() -> asio::awaitable<std::string> { co_return co_await inner.join() + "!"; });
    EXPECT_EQ(outer.get(), "done!");
}

TEST(AsyncRuntime, BlockingRunsOnTheBlockingPoolAndResumesOnTheIoPool) {
    // Each field starts at the opposite of the expected value, so one that is never set fails its
    // check.
    struct Seen {
        bool task_on_io = false;
        bool fn_on_io = true;
        bool fn_on_blocking = false;
        bool back_on_io = false;
    };
    auto seen = common::block_on([]() -> asio::awaitable<Seen> {
        Seen s;
        s.task_on_io = on_io_thread();
        // The function works on its own copy of s and hands it back, so task_on_io survives the
        // assignment and the two new fields arrive with it.
        s = co_await common::blocking([s]() mutable {
            s.fn_on_io = on_io_thread();
            s.fn_on_blocking = on_blocking_thread();
            return s;
        });
        s.back_on_io = on_io_thread();
        co_return s;
    });
    EXPECT_TRUE(seen.task_on_io);
    EXPECT_FALSE(seen.fn_on_io);
    EXPECT_TRUE(seen.fn_on_blocking);
    EXPECT_TRUE(seen.back_on_io);
    EXPECT_FALSE(on_io_thread());
}

TEST(AsyncRuntime, BlockingRethrowsTheFunctionsException) {
    auto result = common::block_on([]() -> asio::awaitable<std::string> {
        try {
            co_await common::blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        co_return std::string();
    });
    EXPECT_EQ(result, "disk gone");
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using common::ManualClock;
using common::TimedOut;

TEST(AsyncTimeout, FiresOnTheInjectedClockAndWithdrawsTheWaiter) {
    ManualClock clock;
    common::Notify never;
    auto task = common::spawn(common::with_timeout(600s, never.notified(), clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One second short of the 600s deadline, so the sleeper stays queued; the next advance reaches
    // it exactly.
    clock.advance(599s);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    auto result = task.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TimedOut{});
    EXPECT_EQ(common::to_string(result.error()), "timed out");
    // The cancelled wait left the queue, so this permit is stored for the next waiter instead of
    // going to a task that no longer listens.
    never.notify_one();
    EXPECT_TRUE(common::block_on(common::with_timeout(5s, never.notified())));
}

TEST(AsyncTimeout, ReturnsTheValueWhenTheOperationFinishesFirst) {
    ManualClock clock;
    auto task = common::spawn([&]() -> asio::awaitable<tl::expected<int, TimedOut>> {
        co_return co_await common::with_timeout(
            600s,
            [](common::Clock& c) -> asio::awaitable<int> {
                co_await common::sleep(10s, c);
                co_return 7;
            }(clock),
            clock);
    });
    // Two sleeps are expected: the operation's at 10s and the timeout's at 600s. Waiting for just
    // one could advance the clock before the other is queued.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(10s);
    EXPECT_EQ(task.get(), 7);
    // The deadline's own sleep was cancelled and left the clock.
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(AsyncTimeout, KeepsAResultThatIsReadyWhenTheDeadlinePasses) {
    ManualClock clock;
    // Read before the task starts, while the clock stands still, so the operation's deadline and
    // the timeout's fall on the same instant.
    auto deadline = clock.now() + 60s;
    auto task = common::spawn([&]() -> asio::awaitable<tl::expected<int, TimedOut>> {
        co_return co_await common::with_timeout(
            60s,
            [](common::Clock& c, common::Clock::time_point at) -> asio::awaitable<int> {
                co_await c.sleep_until(at);
                co_return 42;
            }(clock, deadline),
            clock);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    // Both the deadline and the operation become due in one step.
    clock.advance(60s);
    EXPECT_EQ(task.get(), 42);
}

TEST(AsyncTimeout, RethrowsAnErrorRaisedBeforeTheDeadline) {
    ManualClock clock;
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("refused");
        co_return 0;
    };
    // The clock never advances here, so the deadline cannot be what ends the task; the exception
    // has to come through with_timeout itself.
    EXPECT_THROW(common::block_on(common::with_timeout(60s, failing(), clock)), std::runtime_error);
}

TEST(AsyncTimeout, DoesNotWaitForBlockingWorkToEnd) {
    ManualClock clock;
    std::promise<void> release;
    // A shared future can be copied into the blocking function, which then waits on its own copy
    // until the test sets the promise.
    auto released = release.get_future().share();
    auto task =
        common::spawn(common::with_timeout(600s, common::blocking([released] { released.wait(); }), clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(600s);
    // The blocked function is still running; the caller has its answer anyway.
    EXPECT_FALSE(task.get());
    // Lets the function finish and gives its pool thread back. It comes after task.get(), which
    // shows that the timeout did not depend on it.
    release.set_value();
}

TEST(AsyncClock, RealSleepWaitsAtLeastItsDuration) {
    auto start = std::chrono::steady_clock::now();
    common::block_on(common::sleep(20ms));
    // Only the lower bound is checked, since a busy machine may wake the task later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
