#pragma once
// A value set once, on first use, by an async initialiser.
//
//   common::OnceCell<Tokenizer> cell;
//   const Tokenizer& t = co_await cell.get_or_init([]() -> asio::awaitable<Tokenizer> { ... });
//
// Of concurrent callers exactly one runs its initialiser; the others wait and share its value. When the
// initialiser fails (throws, or returns an error from get_or_try_init) nothing is stored and the next
// waiting caller runs its own initialiser.

#include "common/async/wait.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace common {

namespace asio = boost::asio;

template <class T>
class OnceCell {
  public:
    OnceCell() : state_(std::make_shared<State>()) {}
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, or nullptr while unset.
    const T* get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value ? &*state_->value : nullptr;
    }

    // `init` is a callable returning asio::awaitable<T>.
    template <class F>
    asio::awaitable<std::reference_wrapper<const T>> get_or_init(F init) {
        auto result = co_await get_or_try_init(
            [&]() -> asio::awaitable<tl::expected<T, std::monostate>> { co_return co_await init(); });
        co_return *result;
    }

    // `init` is a callable returning asio::awaitable<tl::expected<T, E>>; its error is returned as is.
    template <class F>
    auto get_or_try_init(F init)
        -> asio::awaitable<tl::expected<std::reference_wrapper<const T>,
                                        typename std::invoke_result_t<F&>::value_type::error_type>> {
        using E = typename std::invoke_result_t<F&>::value_type::error_type;
        while (!claim()) {
            auto node = std::make_shared<detail::WaitNode>();
            co_await detail::suspend(state_, state_->waiters, node,
                                     [&](detail::Wakes&) { return state_->value || !state_->running; });
        }
        if (const T* value = get()) {
            co_return std::cref(*value);
        }
        // This caller runs the initialiser; `release` lets the next one try if it does not finish.
        Release release{state_};
        tl::expected<T, E> made = co_await init();
        if (!made) {
            co_return tl::unexpected(std::move(made.error()));
        }
        std::lock_guard lock(state_->mutex);
        state_->value.emplace(std::move(*made));
        co_return std::cref(*state_->value);
    }

  private:
    struct State : detail::Core {
        std::optional<T> value;
        bool running = false;
        detail::WaitQueue waiters;
    };

    struct Release {
        std::shared_ptr<State> state;
        ~Release() {
            detail::Wakes wakes;
            std::lock_guard lock(state->mutex);
            state->running = false;
            while (!state->waiters.empty()) {
                wakes.add(*state->waiters.pop());
            }
        }
    };

    // True when the value is set or this caller may initialise it.
    bool claim() {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            return true;
        }
        if (state_->running) {
            return false;
        }
        state_->running = true;
        return true;
    }

    std::shared_ptr<State> state_;
};

}  // namespace common
