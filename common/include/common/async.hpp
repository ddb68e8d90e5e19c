#pragma once
// Async runtime and task primitives on Boost.Asio C++20 coroutines (boost::asio::awaitable<T>).
//
//   runtime.hpp  Runtime, spawn, JoinHandle, block_on, blocking, on_io_thread
//   sync.hpp     AsyncMutex (FIFO)

#include "common/async/runtime.hpp"
#include "common/async/sync.hpp"
