// For tests: moves a manual clock on by 100 ms (or `step`) every 5 ms of real time while it lives, so that
// the service's waits pass in virtual time (600 s take 30 s: room for a loaded machine to embed a few
// documents).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "common/async/clock.hpp"

namespace profile_sync {

class ManualTicker {
  public:
    explicit ManualTicker(common::ManualClock& clock,
                          std::chrono::milliseconds step = std::chrono::milliseconds(100))
        : thread_([this, &clock, step] {
              while (!stop_) {
                  clock.advance(step);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~ManualTicker() {
        stop_ = true;
        thread_.join();
    }
    ManualTicker(const ManualTicker&) = delete;
    ManualTicker& operator=(const ManualTicker&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace profile_sync
