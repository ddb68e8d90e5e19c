/*
 * Tests for the awaitable mutex, semaphore, reader-writer lock, notifier, once-only cell and watch
 * channel. Tasks run beside the test thread, so where order matters a test first polls until they
 * are queued, or asleep on a manual clock, and only then releases a lock or moves time. Results
 * and completion are collected through the join handles, so locals captured by reference stay
 * alive until the tasks are done.
 */
#include "common/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
        // A fatal assertion returns only from this helper, so the calling test goes on after a
        // timeout.
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never held";
        std::this_thread::sleep_for(1ms);
    }
}

// Records the order in which tasks get in. They may run on different threads, so both methods
// lock, and ids hands out a copy.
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
            // The gate's guard is a discarded temporary, so the gate opens again at once for the
            // next owner.
            co_await gate.lock();
        }));
        // Each task must be queued before the next is spawned, otherwise ids would not match
        // arrival order.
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
                // Giving up the thread between the read and the write lets other tasks run in the
                // gap. Without exclusion two of them could both read 7 and both write 8, and the
                // final count would fall short of 4000.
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

TEST(Semaphore, LetsAtMostItsPermitsRunAtOnce) {
    common::Semaphore semaphore(3);
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::vector<common::JoinHandle<void>> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(common::spawn([&]() -> asio::awaitable<void> {
            auto permit = co_await semaphore.acquire();
            int now = ++active;
            int seen = most.load();
            // Raises most to now unless another task has already stored more. A failed exchange
            // reloads seen, so with now 2 and a fresh seen of 3 the loop ends.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Holding the permit for a while makes the tasks overlap, so that the peak reaches 3
            // and does not merely stay below it.
            co_await common::sleep(5ms);
            --active;
        }));
    }
    for (auto& task : tasks) {
        task.get();
    }
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncRwLock, AWaitingWriterHoldsBackLaterReadersWhichThenEnterTogether) {
    common::AsyncRwLock lock;
    Order order;
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);

    auto writer = common::spawn([&]() -> asio::awaitable<void> {
        auto guard = co_await lock.write();
        order.add(1);
    });
    eventually([&] { return lock.waiters() == 1; });
    // A reader arriving after the writer must wait although only readers hold the lock.
    EXPECT_FALSE(lock.try_read());

    common::Notify both_inside;
    std::atomic<int> inside{0};
    auto reader = [&]() -> asio::awaitable<bool> {
        auto guard = co_await lock.read();
        order.add(2);
        // The first reader in waits for the second while still holding its guard. Were readers let
        // in one at a time, that wait would run into its timeout and return false. If the second
        // arrives before the first has begun to wait, notify_one stores a permit, so the wake is
        // not lost.
        if (++inside == 2) {
            both_inside.notify_one();
            co_return true;
        }
        // Holds its read guard until the other reader is inside too.
        co_return static_cast<bool>(co_await common::with_timeout(5s, both_inside.notified()));
    };
    auto reader_a = common::spawn(reader);
    auto reader_b = common::spawn(reader);
    // The writer and both readers are queued, and the empty order shows that nobody got in.
    eventually([&] { return lock.waiters() == 3; });
    EXPECT_EQ(order.ids(), std::vector<int>{});

    first_reader.reset();
    writer.get();
    EXPECT_TRUE(reader_a.get());
    EXPECT_TRUE(reader_b.get());
    EXPECT_EQ(order.ids(), (std::vector<int>{1, 2, 2}));
}

TEST(AsyncRwLock, AWriterThatGivesUpReleasesTheReadersBehindIt) {
    common::ManualClock clock;
    common::AsyncRwLock lock;
    auto held = lock.try_read();
    auto writer = common::spawn(common::with_timeout(10s, lock.write(), clock));
    eventually([&] { return lock.waiters() == 1; });
    auto reader = common::spawn([&]() -> asio::awaitable<void> { auto guard = co_await lock.read(); });
    eventually([&] { return lock.waiters() == 2; });
    // The writer's timeout must be sleeping on the manual clock before time is moved.
    ASSERT_TRUE(clock.wait_for_sleepers(1));

    // Exactly the writer's timeout. It leaves the queue without ever holding the lock, so only its
    // cancellation can admit the reader.
    clock.advance(10s);
    EXPECT_FALSE(writer.get());
    // The first reader still holds its guard; the queued reader gets in beside it.
    EXPECT_TRUE(common::block_on(common::with_timeout(5s, reader.join())));
    EXPECT_EQ(lock.waiters(), 0u);
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) {
    common::ManualClock clock;
    common::Notify notify;
    notify.notify_one();
    notify.notify_one();
    // The first wait consumes the stored permit at once; permits do not add up, so the second waits.
    auto first = common::spawn(common::with_timeout(1s, notify.notified(), clock));
    EXPECT_TRUE(first.get());
    auto second = common::spawn(common::with_timeout(1s, notify.notified(), clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    EXPECT_FALSE(second.get());
}

TEST(Notify, NotifyWaitersWakesEveryWaiterAndStoresNothing) {
    common::ManualClock clock;
    common::Notify notify;
    std::vector<common::JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(common::spawn(notify.notified()));
    }
    // notify_waiters stores nothing, so a task not yet queued would miss the call and its get
    // would hang.
    eventually([&] { return notify.waiters() == 3; });
    notify.notify_waiters();
    for (auto& w : waiters) {
        w.get();
    }
    auto late = common::spawn(common::with_timeout(1s, notify.notified(), clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    EXPECT_FALSE(late.get());
}

TEST(OnceCell, ConcurrentCallersShareOneInitialisation) {
    common::OnceCell<std::string> cell;
    std::atomic<int> runs{0};
    auto caller = [&]() -> asio::awaitable<std::string> {
        const std::string& value = co_await cell.get_or_init([&]() -> asio::awaitable<std::string> {
            ++runs;
            // Keeps the first initialisation unfinished long enough for other callers to arrive
            // while it runs.
            co_await common::sleep(20ms);
            co_return std::string("model");
        });
        // The value is copied out of the cell, so each handle returns its own string.
        co_return value;
    };
    std::vector<common::JoinHandle<std::string>> callers;
    for (int i = 0; i < 16; ++i) {
        callers.push_back(common::spawn(caller));
    }
    for (auto& c : callers) {
        EXPECT_EQ(c.get(), "model");
    }
    EXPECT_EQ(runs.load(), 1);
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "model");
}

TEST(OnceCell, AFailedInitialisationLeavesTheCellForTheNextCaller) {
    common::OnceCell<int> cell;
    // Makes one call with an initialiser that yields the given outcome, and turns the result back
    // into a plain value or error.
    auto attempt = [&](tl::expected<int, std::string> outcome) {
        return common::block_on([&]() -> asio::awaitable<tl::expected<int, std::string>> {
            auto got = co_await cell.get_or_try_init(
                [&]() -> asio::awaitable<tl::expected<int, std::string>> { co_return outcome; });
            if (!got) {
                co_return tl::unexpected(got.error());
            }
            co_return got->get();
        });
    };
    EXPECT_EQ(attempt(tl::unexpected(std::string("offline"))), tl::unexpected(std::string("offline")));
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(attempt(5), 5);
    // The cell already holds 5, so the outcome 9 is never stored.
    EXPECT_EQ(attempt(9), 5);
}

TEST(Watch, ReceiversSeeTheLatestValueAndEndWhenClosed) {
    auto watch = std::make_unique<common::Watch<int>>(0);
    auto rx = watch->subscribe();
    // The value present at subscription counts as seen.
    EXPECT_FALSE(rx.has_changed());
    auto follower = common::spawn([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (co_await rx.changed()) {
            seen.push_back(rx.get());
        }
        co_return seen;
    });
    watch->send(1);
    watch->send(2);
    eventually([&] { return !rx.has_changed(); });
    watch->send(3);
    // Destroying the watch ends the follower's loop, yet the 3 sent just before must still reach
    // it.
    watch.reset();
    auto seen = follower.get();
    // 1 may be skipped (values between two looks coalesce), but the newest is always seen, in order.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 3);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_NE(std::find(seen.begin(), seen.end(), 2), seen.end());
}

}  // namespace
