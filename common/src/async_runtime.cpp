/*
 * Owns the process-wide pair of thread pools: a few threads run the I/O context that strands are
 * built on, and a larger pool takes blocking work. The free functions ask the global instance
 * which pool the calling thread belongs to. Shutdown stops both pools and joins their threads.
 */
#include "common/async/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace common {

Runtime& Runtime::global() {
    static Runtime runtime = [] {
        // hardware_concurrency may return 0, which counts as 1 here. One core gives 2 I/O and 16
        // blocking threads; 12 cores give 4 and 24.
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        return Runtime(std::clamp(hw, 2u, 4u), std::max(16u, 2 * hw));
    }();
    return runtime;
}

// The work guard keeps io_.run() from returning while nothing is queued, so it must exist before
// the threads start.
Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_(static_cast<int>(io_threads)), work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    io_threads_.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i) {
        io_threads_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    // Runs once, so the destructor does nothing after an explicit shutdown. It must not be called
    // from a pool thread, which would then have to join itself.
    std::call_once(stopped_, [this] {
        work_.reset();
        io_.stop();
        for (auto& thread : io_threads_) {
            thread.join();
        }
        blocking_.stop();
        blocking_.join();
    });
}

asio::any_io_executor Runtime::new_strand() {
    return asio::make_strand(io_);
}

asio::any_io_executor Runtime::blocking_executor() {
    return blocking_.get_executor();
}

bool Runtime::on_io_thread() {
    return io_.get_executor().running_in_this_thread();
}

bool Runtime::on_blocking_thread() {
    return blocking_.get_executor().running_in_this_thread();
}

bool on_io_thread() {
    return Runtime::global().on_io_thread();
}

bool on_blocking_thread() {
    return Runtime::global().on_blocking_thread();
}

namespace detail {

void report_unjoined_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "detached task ended with an exception: %s\n", e.what());
    } catch (...) {
        std::fputs("detached task ended with an unknown exception\n", stderr);
    }
}

void block_on_io_thread() {
    std::fputs("common::block_on or JoinHandle::get called on an I/O thread; use co_await instead\n", stderr);
    std::abort();
}

}  // namespace detail

}  // namespace common
