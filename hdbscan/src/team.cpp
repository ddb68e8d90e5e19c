/*
 * Starts worker threads that block on a condition variable until one task is released to them,
 * then runs that task on them and on the calling thread. The mutex guards the task pointer and the
 * release flag, which are set together before the wake-up. Running joins and discards the workers,
 * so a team is spent after one run or run_chunks.
 */
#include "team.hpp"

#include <atomic>
#include <system_error>

namespace hdbscan {

std::size_t resolve_threads(std::size_t requested) {
    if (requested != 0) {
        return requested;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    // The standard library answers 0 when it cannot tell the number of cores.
    return hardware == 0 ? 1 : hardware;
}

ThreadTeam::ThreadTeam(std::size_t wanted) {
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            workers_.emplace_back([this, i] {
                std::unique_lock lock(mutex_);
                // The predicate covers a worker that reaches the wait after the notification,
                // which would otherwise sleep forever.
                started_.wait(lock, [this] { return released_; });
                const auto* task = task_;
                lock.unlock();
                if (task != nullptr) {
                    (*task)(i);
                }
            });
        } catch (const std::system_error&) {
            // Out of threads: the team works with those it has.
            break;
        }
    }
}

// For a team that never ran, this releases the workers with a null task, so they leave and can be
// joined; after a run there are none left.
ThreadTeam::~ThreadTeam() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    started_.notify_all();
    for (auto& w : workers_) {
        w.join();
    }
}

void ThreadTeam::run(const std::function<void(std::size_t)>& task) {
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        released_ = true;
    }
    started_.notify_all();
    task(0);
    for (auto& w : workers_) {
        w.join();
    }
    workers_.clear();
}

void ThreadTeam::run_chunks(std::size_t count, std::size_t chunk,
                            const std::function<void(std::size_t, std::size_t)>& body) {
    // Members claim ranges through this counter: with count 10 and chunk 4 they get 0–4, 4–8 and
    // 8–10. Relaxed order is enough, as the joins in run make the results visible to the caller.
    std::atomic<std::size_t> next{0};
    run([&](std::size_t) {
        for (;;) {
            const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= count) {
                return;
            }
            body(begin, std::min(count, begin + chunk));
        }
    });
}

}  // namespace hdbscan
