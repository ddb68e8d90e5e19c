#include "common/async/sync.hpp"

#include <utility>

namespace common {

struct AsyncMutex::State : detail::Core {
    bool locked = false;
    detail::WaitQueue waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (!core_) {
        return;
    }
    auto& state = static_cast<State&>(*core_);
    {
        detail::Wakes wakes;
        std::lock_guard lock(state.mutex);
        // The lock stays taken and passes to the first waiter.
        if (!state.waiters.empty()) {
            wakes.add(*state.waiters.pop());
        } else {
            state.locked = false;
        }
    }
    core_.reset();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) {
        return std::nullopt;
    }
    state_->locked = true;
    return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::suspend(state_, state_->waiters, node, [&](detail::Wakes&) {
        if (state_->locked) {
            return false;
        }
        state_->locked = true;
        return true;
    });
    co_return Guard(state_);
}

std::size_t AsyncMutex::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

namespace {

constexpr unsigned kRead = 0;
constexpr unsigned kWrite = 1;

}  // namespace

struct AsyncRwLock::State : detail::Core {
    std::size_t readers = 0;
    bool writer = false;
    // Readers and writers in one queue, so that arrival order decides.
    detail::WaitQueue waiters;

    // Takes one side at once if no queued task comes first.
    bool try_acquire(bool exclusive) {
        if (writer || !waiters.empty() || (exclusive && readers > 0)) {
            return false;
        }
        if (exclusive) {
            writer = true;
        } else {
            ++readers;
        }
        return true;
    }

    // Admits waiters from the front: one writer, or every reader up to the next writer.
    void grant(detail::Wakes& wakes) {
        while (!waiters.empty() && !writer) {
            if (waiters.front().kind == kWrite) {
                if (readers == 0) {
                    writer = true;
                    wakes.add(*waiters.pop());
                }
                return;
            }
            ++readers;
            wakes.add(*waiters.pop());
        }
    }

    void on_cancelled(detail::Wakes& wakes) override { grant(wakes); }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

detail::RwGuard& detail::RwGuard::operator=(RwGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
        exclusive_ = other.exclusive_;
    }
    return *this;
}

void detail::RwGuard::unlock() {
    if (!core_) {
        return;
    }
    auto& state = static_cast<AsyncRwLock::State&>(*core_);
    {
        detail::Wakes wakes;
        std::lock_guard lock(state.mutex);
        if (exclusive_) {
            state.writer = false;
        } else {
            --state.readers;
        }
        state.grant(wakes);
    }
    core_.reset();
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_acquire(false)) {
        return std::nullopt;
    }
    return ReadGuard(state_, false);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_acquire(true)) {
        return std::nullopt;
    }
    return WriteGuard(state_, true);
}

asio::awaitable<void> AsyncRwLock::acquire(bool exclusive) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->try_acquire(exclusive)) {
            co_return;
        }
    }
    auto node = std::make_shared<detail::WaitNode>();
    node->kind = exclusive ? kWrite : kRead;
    co_await detail::suspend(state_, state_->waiters, node,
                             [&](detail::Wakes&) { return state_->try_acquire(exclusive); });
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    co_await acquire(false);
    co_return ReadGuard(state_, false);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    co_await acquire(true);
    co_return WriteGuard(state_, true);
}

std::size_t AsyncRwLock::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

struct Notify::State : detail::Core {
    bool permit = false;
    detail::WaitQueue waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

asio::awaitable<void> Notify::notified() {
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::suspend(state_, state_->waiters, node,
                             [&](detail::Wakes&) { return std::exchange(state_->permit, false); });
}

void Notify::notify_one() {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
        state_->permit = true;
    } else {
        wakes.add(*state_->waiters.pop());
    }
}

void Notify::notify_waiters() {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    while (!state_->waiters.empty()) {
        wakes.add(*state_->waiters.pop());
    }
}

std::size_t Notify::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace common
