#pragma once
// The latest value of something, for tasks that follow its changes.
//
//   common::Watch<Status> status(Status::Starting);
//   auto rx = status.subscribe();
//   while (co_await rx.changed()) { use(rx.get()); }   // ends once `status` is closed or destroyed
//
// Receivers see the newest value only; values sent between two looks are skipped.

#include "common/async/wait.hpp"

#include <cstdint>
#include <memory>

namespace common {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct WatchState : Core {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WaitQueue waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
  public:
    // Waits for a value newer than the last one this receiver looked at. False once the watch is closed
    // with nothing new.
    asio::awaitable<bool> changed() {
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::suspend(state_, state_->waiters, node,
                                 [&](detail::Wakes&) { return state_->version != seen_ || state_->closed; });
        std::lock_guard lock(state_->mutex);
        bool fresh = state_->version != seen_;
        seen_ = state_->version;
        co_return fresh;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // A copy of the latest value, which counts as seen.
    T get() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

  private:
    template <class>
    friend class Watch;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), seen_(state_->version) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class Watch {
  public:
    explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { close(); }

    // Replaces the value and wakes every receiver waiting in changed().
    void send(T value) {
        detail::Wakes wakes;
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        wake_all(wakes);
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_);
    }

    void close() {
        detail::Wakes wakes;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        wake_all(wakes);
    }

  private:
    void wake_all(detail::Wakes& wakes) {
        while (!state_->waiters.empty()) {
            wakes.add(*state_->waiters.pop());
        }
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace common
