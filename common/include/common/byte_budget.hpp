// A counting semaphore of bytes. Work that is about to hold a large buffer (a decoded picture, a rendered
// page) reserves its size first and waits while the reservations of other threads would pass the
// capacity, so that the buffers of all the work running at once stay within one limit together.
// Waiters are served in the order they came; a request larger than the whole capacity waits until
// nothing else is reserved and then runs alone. Waits block the calling thread: call it from the
// blocking pool, never from an I/O thread.
// A thread that already holds a reservation of a budget gets its further ones at once, even past the
// capacity: waiting there could wait for itself, or for a thread that waits for it in turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace common {

class ByteBudget {
  public:
    // Holds its bytes until destroyed or released.
    class [[nodiscard]] Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        std::size_t bytes() const { return bytes_; }
        void release();
        // Gives back all but BYTES, once the work needs less than it reserved.
        void shrink_to(std::size_t bytes);

      private:
        friend class ByteBudget;
        Reservation(ByteBudget* budget, std::size_t bytes, std::thread::id holder)
            : budget_(budget), bytes_(bytes), holder_(holder) {}
        ByteBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
        std::thread::id holder_;
    };

    explicit ByteBudget(std::size_t capacity);
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    Reservation reserve(std::size_t bytes);

    std::size_t capacity() const { return capacity_; }
    // Bytes reserved now, and the most that were reserved at one time.
    std::size_t reserved() const;
    std::size_t peak() const;

  private:
    void give_back(std::size_t bytes, std::thread::id holder, bool ends);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reserved_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    // Live reservations by the thread that took them.
    std::map<std::thread::id, std::size_t> holders_;
};

// The process's budget for decoded pictures and rendered pages: 512 MiB, the largest picture one decode
// accepts. The OCR engine's own copy of the picture in work comes on top of it, once (its passes take
// turns).
ByteBudget& decode_budget();

}  // namespace common
