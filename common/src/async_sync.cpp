/*
 * Three primitives for coroutines, a counting semaphore, a reader-writer lock and a notifier, each
 * keep their counters and a queue of waiting tasks in a shared State behind a mutex. A caller
 * first tries to take what it wants and otherwise queues a node and suspends. Releasing picks
 * waiters under the mutex and hands them the permit or the lock directly, so a resumed task
 * already owns it and only builds its guard. Guards share ownership of the State, which therefore
 * outlives the primitive while one is held.
 */
#include "common/async/sync.hpp"

#include <utility>

namespace common {

struct Semaphore::State : detail::Core {
    // Free permits; while tasks wait it is 0, as every release goes to a waiter.
    std::size_t available = 0;
    detail::WaitQueue waiters;

    bool try_take() {
        if (available == 0) {
            return false;
        }
        --available;
        return true;
    }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->available = permits;
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first; overwriting core_ alone would lose it from the
        // count.
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

void Semaphore::Permit::release() {
    if (!core_) {
        return;
    }
    auto& state = static_cast<State&>(*core_);
    {
        // Declared before the lock guard, so it is destroyed after the mutex is unlocked.
        detail::Wakes wakes;
        std::lock_guard lock(state.mutex);
        if (!state.waiters.empty()) {
            wakes.add(*state.waiters.pop());
        } else {
            ++state.available;
        }
    }
    // This may be the last reference to the state that contains the mutex, so it is dropped only
    // after the guard above has unlocked. The empty core_ turns a second release into a no-op.
    core_.reset();
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_take()) {
        return std::nullopt;
    }
    return Permit(state_);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
    if (auto permit = try_acquire()) {
        co_return std::move(*permit);
    }
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::suspend(state_, state_->waiters, node,
                             [&](detail::Wakes&) { return state_->try_take(); });
    co_return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t Semaphore::waiters() const {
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
        // A reader is refused while anything is queued, even if only readers hold the lock;
        // otherwise a steady flow of readers could keep a writer out forever.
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
        // With a free lock and the queue read, read, write, read, readers becomes 2 and the loop
        // stops at the writer. The unlock that brings readers back to 0 admits it, and the last
        // reader stays queued until the writer unlocks.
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

    // A writer that leaves the queue may have been all that held back the readers behind it, and
    // no unlock need follow to admit them.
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

// Returns with the lock taken but no guard, so read and write must build one straight afterwards.
asio::awaitable<void> AsyncRwLock::acquire(bool exclusive) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->try_acquire(exclusive)) {
            co_return;
        }
    }
    auto node = std::make_shared<detail::WaitNode>();
    node->kind = exclusive ? kWrite : kRead;
    // try_acquire refuses when the queue is not empty, so this retry can succeed only before the
    // node itself is queued.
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
    // Takes a stored permit and clears it in one step, so it lets a single wait through.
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
