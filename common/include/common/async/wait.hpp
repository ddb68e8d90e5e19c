#pragma once
// Waiter queues shared by every async primitive. Not for direct use outside common/async.
//
// A primitive keeps its state in a Core: a std::mutex plus one or more WaitQueues. A suspended task is a
// WaitNode holding the coroutine's completion handler. Whoever grants a waiter takes its node out of the
// queue under the mutex and hands the handler to a Wakes list; the Wakes list posts the handlers to their
// own executors after the mutex is released, so no coroutine ever resumes inline or under a lock.
// Cancellation (for example from with_timeout) takes the node out under the same mutex and resumes it
// with operation_aborted; a node that was granted first is left alone, so a grant is never lost twice.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace common::detail {

namespace asio = boost::asio;

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

class WaitQueue;

struct WaitNode {
    virtual ~WaitNode() = default;
    WakeHandler handler;
    // Where the handler resumes: the waiting coroutine's own executor.
    asio::any_io_executor executor;
    // Owner-defined kind of wait (for example read or write).
    unsigned kind = 0;
    // Set while the node is queued; guarded by the owner's mutex.
    WaitQueue* queue = nullptr;
    std::list<std::shared_ptr<WaitNode>>::iterator pos;
};

// FIFO of waiting nodes. Every member runs under the owning Core's mutex.
class WaitQueue {
  public:
    using Node = std::shared_ptr<WaitNode>;

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    WaitNode& front() const { return *nodes_.front(); }
    auto begin() const { return nodes_.begin(); }
    auto end() const { return nodes_.end(); }

    void push(Node node) {
        nodes_.push_back(node);
        node->queue = this;
        node->pos = std::prev(nodes_.end());
    }

    Node pop() {
        Node node = std::move(nodes_.front());
        nodes_.pop_front();
        node->queue = nullptr;
        return node;
    }

    void erase(WaitNode& node) {
        node.queue = nullptr;
        nodes_.erase(node.pos);
    }

  private:
    std::list<Node> nodes_;
};

// Handlers to resume once the lock is released. Declare it before the lock guard so that it is destroyed,
// and posts, after the guard has unlocked.
class Wakes {
  public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;

    ~Wakes() {
        for (auto& wake : wakes_) {
            asio::post(wake.executor, [handler = std::move(wake.handler), ec = wake.ec]() mutable {
                std::move(handler)(ec);
            });
        }
    }

    void add(WaitNode& node, boost::system::error_code ec = {}) {
        wakes_.emplace_back(std::move(node.handler), std::move(node.executor), ec);
    }

  private:
    // Move-only on purpose: the handler's converting constructor would otherwise pass for a copy
    // constructor and wrap the handler in itself on every reallocation.
    struct Wake {
        Wake(WakeHandler h, asio::any_io_executor e, boost::system::error_code c)
            : handler(std::move(h)), executor(std::move(e)), ec(c) {}
        Wake(const Wake&) = delete;
        Wake(Wake&&) noexcept = default;
        WakeHandler handler;
        asio::any_io_executor executor;
        boost::system::error_code ec;
    };
    std::vector<Wake> wakes_;
};

struct Core {
    virtual ~Core() = default;
    // Runs under `mutex` after a waiter left its queue through cancellation, so that waiters it was
    // holding back can be granted.
    virtual void on_cancelled(Wakes&) {}
    std::mutex mutex;
};

struct CancelWait {
    std::weak_ptr<Core> core;
    std::weak_ptr<WaitNode> node;

    void operator()(asio::cancellation_type_t) const {
        auto c = core.lock();
        auto n = node.lock();
        if (!c || !n) {
            return;
        }
        Wakes wakes;
        std::lock_guard lock(c->mutex);
        if (n->queue == nullptr) {
            return;
        }
        n->queue->erase(*n);
        wakes.add(*n, asio::error::operation_aborted);
        c->on_cancelled(wakes);
    }
};

// Suspends the calling coroutine on `queue` until a grant takes `node` out and resumes it. `admit(wakes)`
// runs first under the core's mutex; when it returns true the wait is already satisfied and the coroutine
// resumes through its executor without queueing. Cancellation resumes it by throwing operation_aborted.
template <class Admit>
asio::awaitable<void> suspend(std::shared_ptr<Core> core, WaitQueue& queue, std::shared_ptr<WaitNode> node,
                              Admit admit) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [&](auto handler) {
            Wakes wakes;
            std::lock_guard lock(core->mutex);
            auto slot = asio::get_associated_cancellation_slot(handler);
            node->executor = asio::get_associated_executor(handler);
            // Swapped in: the move assignment of any_completion_handler in Boost 1.81 recurses.
            WakeHandler(std::move(handler)).swap(node->handler);
            if (admit(wakes)) {
                wakes.add(*node);
                return;
            }
            queue.push(node);
            if (slot.is_connected()) {
                slot.template emplace<CancelWait>(CancelWait{core, node});
            }
        },
        asio::use_awaitable);
}

}  // namespace common::detail
