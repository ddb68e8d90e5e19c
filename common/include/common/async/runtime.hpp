#pragma once
// The process-wide async runtime: an I/O pool that runs every task and a blocking pool for file, CPU,
// MuPDF and curl work. Tasks are boost::asio::awaitable<T> coroutines; each spawned task runs on its own
// strand of the I/O pool, so one task never runs on two threads at once while different tasks run in
// parallel.
//
//   common::spawn(task)                  start a task; the returned JoinHandle may be dropped (detached)
//   co_await handle.join() / handle.get()  await or block on the task's result
//   common::block_on(task)               run a task from the main thread and return its value
//   co_await common::blocking(fn)        run fn on the blocking pool and return its result
//
// Start tasks through spawn or block_on: with_timeout and the primitives rely on every task having its
// own strand. Never block an I/O thread (get, block_on, long calls); hand such work to blocking().
//
// An exception escaping a task is kept in its JoinHandle and rethrown by join(), get() and block_on();
// for a detached task it is written to stderr.

#include "common/async/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <concepts>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace common {

namespace asio = boost::asio;

class Runtime {
  public:
    // The runtime every free function below uses, started on first use and stopped at exit: a few I/O
    // threads, and a blocking pool large enough for long curl transfers beside CPU work.
    static Runtime& global();

    Runtime(unsigned io_threads, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A new strand of the I/O pool: the executor of one task.
    asio::any_io_executor new_strand();
    asio::any_io_executor blocking_executor();
    bool on_io_thread();
    bool on_blocking_thread();

    // Stops both pools and joins their threads; tasks still suspended are destroyed. Idempotent.
    void shutdown();

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> io_threads_;
    asio::thread_pool blocking_;
    std::once_flag stopped_;
};

// Whether the calling thread belongs to the I/O pool or to the blocking pool of the global runtime.
bool on_io_thread();
bool on_blocking_thread();

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
    using type = T;
};

void report_unjoined_failure(const std::exception_ptr& error);

template <class T>
struct TaskState : Core {
    WaitQueue joiners;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool taken = false;

    // A failure nobody joined would vanish silently; say so once the last handle is gone.
    ~TaskState() override {
        if (error && !taken) {
            report_unjoined_failure(error);
        }
    }

    void finish(std::optional<Stored<T>> v, std::exception_ptr e) {
        Wakes wakes;
        std::lock_guard lock(mutex);
        done = true;
        value = std::move(v);
        error = std::move(e);
        while (!joiners.empty()) {
            wakes.add(*joiners.pop());
        }
        done_cv.notify_all();
    }

    T take() {
        taken = true;
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value);
        }
    }
};

template <class T, class Start>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Start start) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await start();
            state->finish(std::monostate{}, nullptr);
        } else {
            state->finish(co_await start(), nullptr);
        }
    } catch (...) {
        state->finish(std::nullopt, std::current_exception());
    }
}

[[noreturn]] void block_on_io_thread();

}  // namespace detail

// The result of a spawned task. Dropping the handle detaches the task, which runs on.
template <class T>
class JoinHandle {
  public:
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Waits for the task and returns its value (rethrows its exception). Call join or get once.
    asio::awaitable<T> join() {
        auto node = std::make_shared<detail::WaitNode>();
        co_await detail::suspend(state_, state_->joiners, node, [&](detail::Wakes&) { return state_->done; });
        co_return state_->take();
    }

    // Blocks the calling thread until the task ends; never call it on an I/O thread.
    T get() {
        if (on_io_thread()) {
            detail::block_on_io_thread();
        }
        {
            std::unique_lock lock(state_->mutex);
            state_->done_cv.wait(lock, [&] { return state_->done; });
        }
        return state_->take();
    }

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `make()` (a callable returning an awaitable) as a task on its own strand. Prefer this form for
// lambda coroutines: the callable, and so its captures, lives until the task ends.
template <class F>
requires std::invocable<F&>
auto spawn(F make) {
    using T = typename detail::AwaitableValue<std::invoke_result_t<F&>>::type;
    auto state = std::make_shared<detail::TaskState<T>>();
    asio::co_spawn(Runtime::global().new_strand(), detail::run_task<T>(state, std::move(make)),
                   asio::detached);
    return JoinHandle<T>(std::move(state));
}

template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
    return spawn([task = std::move(task)]() mutable { return std::move(task); });
}

// Runs a task to completion from a thread outside the runtime (the main thread) and returns its value.
template <class Task>
auto block_on(Task task) {
    if (on_io_thread()) {
        detail::block_on_io_thread();
    }
    return spawn(std::move(task)).get();
}

// Runs fn() on the blocking pool and resumes the caller on its own executor with fn's result (or
// exception). Cancelling the wait (with_timeout) resumes the caller at once; fn runs to its end on the
// pool and its result is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> blocking(F fn) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    struct Call : detail::Core {
        detail::WaitQueue waiter;
        std::optional<detail::Stored<R>> value;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::suspend(call, call->waiter, node, [&](detail::Wakes&) {
        asio::post(Runtime::global().blocking_executor(), [call, fn = std::move(fn)]() mutable {
            std::optional<detail::Stored<R>> value;
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value.emplace();
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            detail::Wakes wakes;
            std::lock_guard lock(call->mutex);
            call->value = std::move(value);
            call->error = std::move(error);
            if (!call->waiter.empty()) {
                wakes.add(*call->waiter.pop());
            }
        });
        return false;
    });
    if (call->error) {
        std::rethrow_exception(call->error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*call->value);
    }
}

}  // namespace common
