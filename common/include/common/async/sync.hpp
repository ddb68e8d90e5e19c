#pragma once
// Locks and signals for tasks. Waiting suspends the task, never the thread; every waiter resumes on its
// own executor. All of them may be used from tasks on any thread, and every wait can be cancelled
// (with_timeout), which takes the waiter out of the queue.

#include "common/async/wait.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace common {

namespace asio = boost::asio;

// Mutual exclusion with FIFO handoff: an unlock hands the lock straight to the longest waiting task, so
// waiters acquire in arrival order and a newcomer cannot barge in front of them.
class AsyncMutex {
  public:
    // Holds the lock until destroyed or unlock() is called.
    class Guard {
      public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }
        void unlock();

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
        std::shared_ptr<detail::Core> core_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    // Number of tasks waiting for the lock (diagnostics and tests).
    std::size_t waiters() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace common
