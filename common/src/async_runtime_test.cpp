#include "common/async.hpp"

#include <gtest/gtest.h>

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
                     co_return;
                 }),
                 std::runtime_error);
}

TEST(AsyncRuntime, JoinHandleIsAwaitedFromAnotherTask) {
    auto inner = common::spawn([]() -> asio::awaitable<std::string> { co_return std::string("done"); });
    auto outer =
        common::spawn([&]() -> asio::awaitable<std::string> { co_return co_await inner.join() + "!"; });
    EXPECT_EQ(outer.get(), "done!");
}

TEST(AsyncRuntime, BlockingRunsOnTheBlockingPoolAndResumesOnTheIoPool) {
    struct Seen {
        bool task_on_io = false;
        bool fn_on_io = true;
        bool fn_on_blocking = false;
        bool back_on_io = false;
    };
    auto seen = common::block_on([]() -> asio::awaitable<Seen> {
        Seen s;
        s.task_on_io = on_io_thread();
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
