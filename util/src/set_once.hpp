// A process-wide value written once: the first write wins, readers after it need no lock.
#pragma once

#include <atomic>
#include <mutex>

namespace util::detail {

template <typename T>
class SetOnce {
  public:
    // False when a value was already there; it stays.
    bool set(T value) {
        bool stored = false;
        std::call_once(once_, [&] {
            value_ = std::move(value);
            set_.store(true, std::memory_order_release);
            stored = true;
        });
        return stored;
    }
    // Null until set.
    const T* get() const { return set_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  private:
    std::once_flag once_;
    std::atomic<bool> set_{false};
    T value_{};
};

}  // namespace util::detail
