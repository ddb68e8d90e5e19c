#pragma once
// Multi-producer, multi-consumer FIFO channel between tasks.
//
//   common::Channel<Event> events(4);   bounded: send() suspends while 4 values wait (back-pressure)
//   common::Channel<Event> jobs;        unbounded: send() never suspends
//
// close() ends the channel: later sends fail, suspended senders fail and their values are dropped, and
// receivers get the values still buffered, then std::nullopt. Share one Channel by reference or
// shared_ptr between the producing and the consuming tasks.

#include "common/async/wait.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace common {

namespace asio = boost::asio;

struct ChannelClosed {
    friend bool operator==(ChannelClosed, ChannelClosed) = default;
};

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

std::string to_string(ChannelClosed);
std::string to_string(TrySendError);
std::string to_string(TryRecvError);
std::ostream& operator<<(std::ostream& out, ChannelClosed e);
std::ostream& operator<<(std::ostream& out, TrySendError e);
std::ostream& operator<<(std::ostream& out, TryRecvError e);

template <class T>
class Channel {
  public:
    // Unbounded.
    Channel() : Channel(std::numeric_limits<std::size_t>::max()) {}
    // Bounded to `capacity` buffered values (at least 1).
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>()) {
        state_->capacity = capacity == 0 ? 1 : capacity;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { close(); }

    // Suspends while the channel is full; senders are admitted in arrival order.
    [[nodiscard]] asio::awaitable<tl::expected<void, ChannelClosed>> send(T value) {
        {
            detail::Wakes wakes;
            std::lock_guard lock(state_->mutex);
            auto sent = state_->offer(value, wakes);
            if (sent != Offer::Full) {
                co_return result(sent);
            }
        }
        auto node = std::make_shared<SendNode>();
        node->value.emplace(std::move(value));
        co_await detail::suspend(state_, state_->senders, node, [&](detail::Wakes& wakes) {
            auto sent = state_->offer(*node->value, wakes);
            node->accepted = sent == Offer::Sent;
            return sent != Offer::Full;
        });
        co_return result(node->accepted ? Offer::Sent : Offer::Closed);
    }

    [[nodiscard]] tl::expected<void, TrySendError> try_send(T value) {
        detail::Wakes wakes;
        std::lock_guard lock(state_->mutex);
        switch (state_->offer(value, wakes)) {
            case Offer::Sent:
                return {};
            case Offer::Full:
                return tl::unexpected(TrySendError::Full);
            case Offer::Closed:
                break;
        }
        return tl::unexpected(TrySendError::Closed);
    }

    // The next value, or std::nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        auto node = std::make_shared<RecvNode>();
        {
            detail::Wakes wakes;
            std::lock_guard lock(state_->mutex);
            if (state_->take(node->value, wakes) || state_->closed) {
                co_return std::move(node->value);
            }
        }
        co_await detail::suspend(state_, state_->receivers, node, [&](detail::Wakes& wakes) {
            return state_->take(node->value, wakes) || state_->closed;
        });
        co_return std::move(node->value);
    }

    [[nodiscard]] tl::expected<T, TryRecvError> try_recv() {
        std::optional<T> value;
        detail::Wakes wakes;
        std::lock_guard lock(state_->mutex);
        if (state_->take(value, wakes)) {
            return std::move(*value);
        }
        return tl::unexpected(state_->closed ? TryRecvError::Closed : TryRecvError::Empty);
    }

    void close() {
        detail::Wakes wakes;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        while (!state_->receivers.empty()) {
            wakes.add(*state_->receivers.pop());
        }
        while (!state_->senders.empty()) {
            auto node = state_->senders.pop();
            static_cast<SendNode&>(*node).value.reset();
            wakes.add(*node);
        }
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Values buffered now.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

  private:
    enum class Offer { Sent, Full, Closed };

    struct SendNode : detail::WaitNode {
        std::optional<T> value;
        bool accepted = false;
    };
    struct RecvNode : detail::WaitNode {
        std::optional<T> value;
    };

    // Every member runs under `mutex`.
    struct State : detail::Core {
        std::deque<T> buffer;
        std::size_t capacity = 0;
        bool closed = false;
        detail::WaitQueue senders;
        detail::WaitQueue receivers;

        // Moves `value` into a waiting receiver or the buffer, unless full or closed.
        Offer offer(T& value, detail::Wakes& wakes) {
            if (closed) {
                return Offer::Closed;
            }
            if (!receivers.empty()) {
                auto node = receivers.pop();
                static_cast<RecvNode&>(*node).value.emplace(std::move(value));
                wakes.add(*node);
                return Offer::Sent;
            }
            if (buffer.size() >= capacity) {
                return Offer::Full;
            }
            buffer.push_back(std::move(value));
            return Offer::Sent;
        }

        // Takes the oldest value and lets the first waiting sender refill the freed place.
        bool take(std::optional<T>& out, detail::Wakes& wakes) {
            if (buffer.empty()) {
                return false;
            }
            out.emplace(std::move(buffer.front()));
            buffer.pop_front();
            if (!senders.empty()) {
                auto node = senders.pop();
                auto& sender = static_cast<SendNode&>(*node);
                buffer.push_back(std::move(*sender.value));
                sender.value.reset();
                sender.accepted = true;
                wakes.add(*node);
            }
            return true;
        }
    };

    [[nodiscard]] static tl::expected<void, ChannelClosed> result(Offer offer) {
        if (offer == Offer::Sent) {
            return {};
        }
        return tl::unexpected(ChannelClosed{});
    }

    std::shared_ptr<State> state_;
};

}  // namespace common
