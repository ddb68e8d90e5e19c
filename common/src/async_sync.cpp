#include "common/async/sync.hpp"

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

}  // namespace common
