/*
 * Exercises a channel through its non-blocking calls, made from the test thread, and its awaitable
 * calls, run as spawned tasks or through block_on. The tests cover a full buffer, closing, order,
 * many threads at once and a receive cancelled by a timeout. Where a task must be suspended before
 * the next step, a short real sleep gives it time to get there, and the result is then read
 * through its join handle.
 */
#include "common/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::TryRecvError;
using common::TrySendError;

TEST(Channel, ABoundedChannelSuspendsTheSenderUntilAReceiveMakesRoom) {
    common::Channel<int> channel(2);
    ASSERT_TRUE(channel.try_send(1));
    ASSERT_TRUE(channel.try_send(2));
    EXPECT_EQ(channel.try_send(99), tl::unexpected(TrySendError::Full));

    auto sender = common::spawn(
        [&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await channel.send(3)); });
    // Gives the spawned send time to find the buffer full. Were it not yet running, the two checks
    // below would still pass but would not show that it suspends.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sender.is_finished());
    EXPECT_EQ(channel.size(), 2u);

    // Taking 1 frees one of the two slots, which lets the waiting send of 3 complete. Joining the
    // sender before the next reads ensures that 3 is in the buffer behind 2.
    EXPECT_EQ(common::block_on(channel.receive()), 1);
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(channel.try_recv(), 2);
    EXPECT_EQ(channel.try_recv(), 3);
    EXPECT_EQ(channel.try_recv(), tl::unexpected(TryRecvError::Empty));
}

TEST(Channel, CloseFailsSendersAndEndsReceiversAfterTheBufferedValues) {
    common::Channel<std::string> full(1);
    ASSERT_TRUE(full.try_send("kept"));
    auto blocked_sender = common::spawn(
        [&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await full.send("dropped")); });
    common::Channel<std::string> empty(1);
    auto blocked_receiver = common::spawn(empty.receive());
    std::this_thread::sleep_for(20ms);

    full.close();
    empty.close();
    EXPECT_FALSE(blocked_sender.get());
    EXPECT_EQ(blocked_receiver.get(), std::nullopt);
    EXPECT_EQ(full.try_send("late"), tl::unexpected(TrySendError::Closed));
    EXPECT_EQ(common::block_on(full.send("late")), tl::unexpected(common::ChannelClosed{}));
    // The value accepted before close is still delivered, and only then does receive give nullopt.
    // The suspended "dropped" never shows up, because its send failed.
    EXPECT_EQ(common::block_on(full.receive()), "kept");
    EXPECT_EQ(common::block_on(full.receive()), std::nullopt);
    EXPECT_EQ(full.try_recv(), tl::unexpected(TryRecvError::Closed));
}

TEST(Channel, AnUnboundedChannelNeverRefusesAndKeepsOrder) {
    common::Channel<int> channel;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(channel.try_send(i));
    }
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(channel.try_recv(), i);
    }
}

TEST(Channel, ManyProducersAndConsumersOnManyThreadsDeliverEveryValueOnce) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    common::Channel<int> channel(4);
    std::vector<common::JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.push_back(common::spawn([&channel, p]() -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) {
                // Each producer owns its own range of 2000 numbers, so no value repeats and v /
                // kPerProducer gives the producer back: 4001 is producer 2's value with i = 1.
                co_await channel.send(p * kPerProducer + i);
            }
        }));
    }
    std::vector<common::JoinHandle<std::vector<int>>> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.push_back(common::spawn([&channel]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            while (auto value = co_await channel.receive()) {
                got.push_back(*value);
            }
            co_return got;
        }));
    }
    for (auto& p : producers) {
        p.get();
    }
    // Comes after all producers are joined, since a send still waiting at close would fail and
    // lose its value. It must come before the consumers are joined, as their loops end only when
    // receive returns nullopt.
    channel.close();
    std::vector<int> all;
    for (auto& c : consumers) {
        auto got = c.get();
        // One consumer sees each producer's values in the order they were sent.
        for (int p = 0; p < kProducers; ++p) {
            std::vector<int> mine;
            std::copy_if(got.begin(), got.end(), std::back_inserter(mine),
                         [p](int v) { return v / kPerProducer == p; });
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        }
        all.insert(all.end(), got.begin(), got.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kProducers * kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

TEST(Channel, AReceiveThatTimesOutTakesNoValue) {
    common::ManualClock clock;
    common::Channel<int> channel(1);
    auto waiting = common::spawn(common::with_timeout(5s, channel.receive(), clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::this_thread::sleep_for(20ms);  // lets the receive queue up beside the deadline
    clock.advance(5s);
    EXPECT_FALSE(waiting.get());
    // Had the timed-out receive stayed in the queue, it could take this 7 and leave try_recv with
    // nothing.
    ASSERT_TRUE(channel.try_send(7));
    EXPECT_EQ(channel.try_recv(), 7);
}

}  // namespace
