// A counting semaphore of bytes. Work that is about to hold a large buffer (a decoded picture, a rendered
// page) reserves its size first and waits while the reservations of other threads would pass the
// capacity, so that the buffers of all the work running at once stay within one limit together.
// Waiters are served in the order they came; a request larger than the whole capacity waits until
// nothing else is reserved and then runs alone. Waits block the calling thread: call it from the
// blocking pool, never from an I/O thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

      private:
        friend class ByteBudget;
        Reservation(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        ByteBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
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
    void give_back(std::size_t bytes);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reserved_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The process's budget for decoded pictures and rendered pages: 512 MiB, the largest picture one decode
// accepts. The OCR engine's own copy of the picture in work comes on top of it, once (its passes take
// turns).
ByteBudget& decode_budget();

}  // namespace common
