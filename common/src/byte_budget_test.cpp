#include "common/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

// Threads that reserve at once never hold more than the capacity together, and do overlap.
TEST(ByteBudget, ReservationsAtOnceStayWithinTheCapacityTogether) {
    ByteBudget budget(1000);
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const std::size_t bytes = 100 + 150 * static_cast<std::size_t>((t + round) % 5);  // 100..700
                auto reservation = budget.reserve(bytes);
                const std::size_t now = held.fetch_add(bytes) + bytes;
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(200us);
                held.fetch_sub(bytes);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_LE(most.load(), 1000u);
    EXPECT_GT(most.load(), 700u);  // two or more held at once
    EXPECT_LE(budget.peak(), 1000u);
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(ByteBudget, AnOversizedRequestWaitsForAnEmptyBudgetAndRunsAlone) {
    ByteBudget budget(100);
    auto small = budget.reserve(60);
    std::atomic<bool> got{false};
    std::thread big([&] {
        auto whole = budget.reserve(5000);
        EXPECT_EQ(whole.bytes(), 100u);
        EXPECT_EQ(budget.reserved(), 100u);
        got = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    small.release();
    big.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(budget.reserved(), 0u);
}

// Waiters are served in turn: a large request is not passed by smaller ones that came after it.
TEST(ByteBudget, ALaterSmallRequestDoesNotOvertakeAWaitingLargeOne) {
    ByteBudget budget(100);
    auto first = budget.reserve(50);
    std::vector<int> order;
    std::mutex order_mutex;
    std::thread large([&] {
        auto r = budget.reserve(80);
        std::lock_guard lock(order_mutex);
        order.push_back(80);
    });
    std::this_thread::sleep_for(50ms);
    std::thread small([&] {
        auto r = budget.reserve(30);  // would fit beside `first`, not beside the large one
        std::lock_guard lock(order_mutex);
        order.push_back(30);
    });
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    first.release();
    large.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{80, 30}));
}

TEST(ByteBudget, AMovedReservationIsGivenBackOnce) {
    ByteBudget budget(100);
    {
        auto a = budget.reserve(40);
        ByteBudget::Reservation b = std::move(a);
        EXPECT_EQ(budget.reserved(), 40u);
        ByteBudget::Reservation c;
        c = std::move(b);
        a.release();
        EXPECT_EQ(budget.reserved(), 40u);
    }
    EXPECT_EQ(budget.reserved(), 0u);
}

// Two threads that each hold a share and then want more, with a large request queued between them: were
// the second requests to wait, each would wait for the other and the large one for both.
TEST(ByteBudget, AThreadHoldingAReservationIsNotKeptWaitingForMore) {
    ByteBudget budget(100);
    std::atomic<int> holding{0};
    std::atomic<bool> queued{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            auto first = budget.reserve(50);
            ++holding;
            while (!queued)
                std::this_thread::sleep_for(1ms);
            auto more = budget.reserve(30);
            EXPECT_EQ(more.bytes(), 30u);
        });
    }
    while (holding < 2)
        std::this_thread::sleep_for(1ms);
    std::thread large([&] { auto r = budget.reserve(90); });
    std::this_thread::sleep_for(20ms);
    queued = true;
    for (auto& thread : threads)
        thread.join();
    large.join();
    EXPECT_GE(budget.peak(), 130u);  // granted past the capacity instead of waiting
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(ByteBudget, AShrunkReservationLetsAWaiterIn) {
    ByteBudget budget(100);
    auto decode = budget.reserve(90);
    std::atomic<bool> got{false};
    std::thread other([&] {
        auto r = budget.reserve(60);
        got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    decode.shrink_to(40);
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(decode.bytes(), 40u);
    decode.shrink_to(50);  // never grows
    EXPECT_EQ(budget.reserved(), 40u);
    decode.release();
    EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace common
