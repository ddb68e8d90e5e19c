// A team of threads that run one task together, each with its own index.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hdbscan {

// The threads the distance work of a run uses: 0 asks for the hardware concurrency.
std::size_t resolve_threads(std::size_t requested);

class ThreadTeam {
  public:
    // Starts wanted − 1 threads (fewer if the system refuses more); the calling thread is member 0.
    explicit ThreadTeam(std::size_t wanted);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    std::size_t size() const { return workers_.size() + 1; }

    // Runs task(i) for every member i at the same time, so members may wait for each other; returns when
    // all have finished. A team runs one task.
    void run(const std::function<void(std::size_t)>& task);

    // Runs body(begin, end) over [0, count) in chunks of `chunk`, taken by whichever member is free.
    void run_chunks(std::size_t count, std::size_t chunk,
                    const std::function<void(std::size_t, std::size_t)>& body);

  private:
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable started_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    bool released_ = false;
};

}  // namespace hdbscan
