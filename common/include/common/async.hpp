#pragma once
// Async runtime and task primitives on Boost.Asio C++20 coroutines (boost::asio::awaitable<T>).
//
//   runtime.hpp    Runtime, spawn, JoinHandle, block_on, blocking, on_io_thread
//   clock.hpp      Clock, real_clock, ManualClock, sleep, with_timeout
//   sync.hpp       Semaphore and AsyncMutex (FIFO), AsyncRwLock (fair), Notify
//   channel.hpp    Channel<T> (bounded or unbounded)
//   watch.hpp      Watch<T>, WatchReceiver<T>
//   once_cell.hpp  OnceCell<T>
//
// Every primitive may be shared by tasks running on different threads of the I/O pool; waits suspend
// the task (never the thread) and resume it on its own executor.

#include "common/async/channel.hpp"
#include "common/async/clock.hpp"
#include "common/async/once_cell.hpp"
#include "common/async/runtime.hpp"
#include "common/async/sync.hpp"
#include "common/async/watch.hpp"
