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

// Counting semaphore with FIFO handoff: a released permit goes straight to the longest waiting task, so
// waiters acquire in arrival order and a newcomer cannot barge in front of them.
class Semaphore {
  public:
    // Holds one permit until destroyed or release() is called.
    class [[nodiscard]] Permit {
      public:
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }
        void release();

      private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
        std::shared_ptr<detail::Core> core_;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    asio::awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available() const;
    // Number of tasks waiting for a permit (diagnostics and tests).
    std::size_t waiters() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Mutual exclusion with the FIFO handoff of Semaphore.
class AsyncMutex {
  public:
    // Holds the lock until destroyed or unlock() is called.
    class [[nodiscard]] Guard {
      public:
        void unlock() { permit_.release(); }

      private:
        friend class AsyncMutex;
        explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
        Semaphore::Permit permit_;
    };

    AsyncMutex() : permit_(1) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await permit_.acquire()); }
    std::optional<Guard> try_lock() {
        if (auto permit = permit_.try_acquire()) {
            return Guard(std::move(*permit));
        }
        return std::nullopt;
    }
    std::size_t waiters() const { return permit_.waiters(); }

  private:
    Semaphore permit_;
};

// Read-write lock, fair in arrival order: a waiting writer holds back every reader that arrives after it,
// so a stream of readers cannot starve writers; readers queued together behind a writer enter together.
namespace detail {
class RwGuard;
}

class AsyncRwLock {
  public:
    class ReadGuard;
    class WriteGuard;

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    asio::awaitable<ReadGuard> read();
    asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    // Number of tasks waiting for either side (diagnostics and tests).
    std::size_t waiters() const;

  private:
    friend class detail::RwGuard;
    asio::awaitable<void> acquire(bool exclusive);
    struct State;
    std::shared_ptr<State> state_;
};

namespace detail {

// Releases one side of an AsyncRwLock when destroyed or on unlock().
class [[nodiscard]] RwGuard {
  public:
    RwGuard(RwGuard&&) noexcept = default;
    RwGuard& operator=(RwGuard&& other) noexcept;
    ~RwGuard() { unlock(); }
    void unlock();

  protected:
    RwGuard(std::shared_ptr<Core> core, bool exclusive) : core_(std::move(core)), exclusive_(exclusive) {}

  private:
    std::shared_ptr<Core> core_;
    bool exclusive_;
};

}  // namespace detail

class [[nodiscard]] AsyncRwLock::ReadGuard : public detail::RwGuard {
    friend class AsyncRwLock;
    using RwGuard::RwGuard;
};

class [[nodiscard]] AsyncRwLock::WriteGuard : public detail::RwGuard {
    friend class AsyncRwLock;
    using RwGuard::RwGuard;
};

// Wakes tasks. notify_one() resumes the longest waiting task, or, when none waits, stores one permit that
// the next notified() consumes at once (permits do not add up). notify_waiters() resumes every task
// waiting now and stores nothing.
class Notify {
  public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    asio::awaitable<void> notified();
    void notify_one();
    void notify_waiters();
    // Number of tasks waiting in notified() (diagnostics and tests).
    std::size_t waiters() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace common
