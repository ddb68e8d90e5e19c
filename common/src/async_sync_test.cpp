#include "common/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls `condition` until it holds; a wait that must happen but never does fails the test instead of
// hanging it.
void eventually(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never held";
        std::this_thread::sleep_for(1ms);
    }
}

class Order {
  public:
    void add(int id) {
        std::lock_guard lock(mutex_);
        ids_.push_back(id);
    }
    std::vector<int> ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> ids_;
};

TEST(AsyncMutex, WaitersAcquireInArrivalOrderAndNewcomersCannotBarge) {
    common::AsyncMutex mutex;
    common::AsyncMutex gate;  // keeps each owner inside the lock until the test opens it
    Order order;
    auto held = mutex.try_lock();
    auto gate_held = gate.try_lock();
    ASSERT_TRUE(held && gate_held);

    std::vector<common::JoinHandle<void>> tasks;
    for (int id = 0; id < 6; ++id) {
        tasks.push_back(common::spawn([&mutex, &gate, &order, id]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.add(id);
            co_await gate.lock();
        }));
        eventually([&] { return mutex.waiters() == static_cast<std::size_t>(id + 1); });
    }
    held.reset();
    // The unlock handed the lock to the first waiter; it is not free for a newcomer.
    EXPECT_FALSE(mutex.try_lock());
    gate_held.reset();
    for (auto& task : tasks) {
        task.get();
    }
    EXPECT_EQ(order.ids(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesTasksRunningOnManyThreads) {
    common::AsyncMutex mutex;
    int counter = 0;
    std::vector<common::JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(common::spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 500; ++i) {
                auto guard = co_await mutex.lock();
                int seen = counter;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                counter = seen + 1;
            }
        }));
    }
    for (auto& task : tasks) {
        task.get();
    }
    EXPECT_EQ(counter, 8 * 500);
}

}  // namespace
