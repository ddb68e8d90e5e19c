/*
 * Provides two clocks behind one interface: one sleeps on a steady timer, the other moves only
 * when advance is called. A sleep on the manual clock queues a node holding its deadline, and
 * advance wakes the nodes that have become due. The manual clock's time and queue share one mutex,
 * so a sleeper sees a time change either before it queues or through advance.
 */
#include "common/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <vector>

namespace common {

namespace {

class SteadyClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    asio::awaitable<void> sleep_until(time_point deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

struct SleepNode : detail::WaitNode {
    Clock::time_point deadline;
};

}  // namespace

Clock& real_clock() {
    static SteadyClock clock;
    return clock;
}

struct ManualClock::State : detail::Core {
    time_point now;
    detail::WaitQueue sleepers;
    // Signalled, under the mutex, whenever a sleeper is queued.
    mutable std::condition_variable queued;
};

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) {
    state_->now = start;
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
    auto node = std::make_shared<SleepNode>();
    node->deadline = deadline;
    // A deadline equal to or before the current time returns true, so such a sleep needs no
    // advance to end.
    co_await detail::suspend(state_, state_->sleepers, node, [&](detail::Wakes&) {
        if (deadline <= state_->now) {
            return true;
        }
        state_->queued.notify_all();
        return false;
    });
}

void ManualClock::advance(duration d) {
    // Declared before the lock, so it is destroyed after the mutex has been released.
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    // Due nodes are gathered first because erasing them inside the loop would disturb the queue
    // being walked.
    std::vector<SleepNode*> due;
    for (const auto& node : state_->sleepers) {
        auto* sleeper = static_cast<SleepNode*>(node.get());
        if (sleeper->deadline <= state_->now) {
            due.push_back(sleeper);
        }
    }
    // Wakes go out by deadline, with equal deadlines in queue order: deadlines queued as 8s, 3s,
    // 8s are woken as 3s, first 8s, second 8s.
    std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->deadline < b->deadline; });
    for (auto* sleeper : due) {
        wakes.add(*sleeper);
        // Erasing drops the queue's reference; the sleeping coroutine still holds the node.
        state_->sleepers.erase(*sleeper);
    }
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

// Blocks the calling thread until at least n sleepers are queued, and returns false if the limit
// passes first.
bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->queued.wait_for(lock, limit, [&] { return state_->sleepers.size() >= n; });
}

std::string to_string(TimedOut) {
    return "timed out";
}

std::ostream& operator<<(std::ostream& out, TimedOut t) {
    return out << to_string(t);
}

}  // namespace common
