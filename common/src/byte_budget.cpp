/*
 * Limits how many bytes are reserved at once: reserve blocks until there is room and returns a
 * handle that gives its share back when released or destroyed. Threads are served by ticket,
 * except that one already holding a reservation passes at once. The counts sit behind one mutex,
 * and each change to them wakes the waiters to look again.
 */
#include "common/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace common {

ByteBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      holder_(other.holder_) {}

ByteBudget::Reservation& ByteBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        holder_ = other.holder_;
    }
    return *this;
}

ByteBudget::Reservation::~Reservation() {
    release();
}

void ByteBudget::Reservation::release() {
    if (budget_ != nullptr) {
        // Clearing budget_ here and in moves lets each share be given back just once.
        std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0), holder_, true);
    }
}

void ByteBudget::Reservation::shrink_to(std::size_t bytes) {
    if (budget_ != nullptr && bytes < bytes_) {
        budget_->give_back(bytes_ - bytes, holder_, false);
        bytes_ = bytes;
    }
}

ByteBudget::ByteBudget(std::size_t capacity) : capacity_(capacity) {}

ByteBudget::Reservation ByteBudget::reserve(std::size_t bytes) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // In turn; an oversized request counts as the whole capacity, so it waits for an empty budget.
    const std::size_t counted = std::min(bytes, capacity_);
    // A thread that already holds a share must not wait, since others may be waiting for it to
    // finish. reserved_ can then exceed the capacity, as with 100 of 100 held and 30 more.
    if (!holders_.contains(self)) {
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(lock, [&] { return serving_ == ticket && reserved_ + counted <= capacity_; });
        ++serving_;
    }
    ++holders_[self];
    reserved_ += counted;
    peak_ = std::max(peak_, reserved_);
    // The next ticket may fit as well, and waiters share one condition variable, so all are woken
    // to find it.
    changed_.notify_all();
    return Reservation(this, counted, self);
}

void ByteBudget::give_back(std::size_t bytes, std::thread::id holder, bool ends) {
    {
        std::lock_guard lock(mutex_);
        reserved_ -= bytes;
        if (ends) {
            // Counts against the thread that reserved, even if another one releases.
            if (auto it = holders_.find(holder); it != holders_.end() && --it->second == 0)
                holders_.erase(it);
        }
    }
    changed_.notify_all();
}

std::size_t ByteBudget::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::size_t ByteBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

ByteBudget& decode_budget() {
    static ByteBudget budget(std::size_t{512} << 20);
    return budget;
}

}  // namespace common
