#pragma once
// The event loop's side of the sync thread: `call` runs one function in the sync
// executor and resumes the awaiting coroutine on its own executor with the
// function's result or error, and `watch` is the task that looks every 5 s.
// Kept apart from strategy_sync.hpp so that only the loop's callers (the routes,
// the start-up, the watch) include Asio.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/tasks.hpp"
#include "sync/strategy_sync.hpp"

namespace qzv::strategy_sync {

namespace detail {

// What a job leaves for the loop: its outcome, and the awaiting coroutine's
// completion once it waits. Touched on the loop only (the job posts its outcome
// there), so it needs no lock.
template <class R>
struct CallState {
  std::exception_ptr error;
  std::optional<R> value;
  bool finished = false;
  std::function<void(std::exception_ptr, R)> resume;
  void deliver() {
    auto done = std::move(resume);
    resume = nullptr;
    done(error, value ? std::move(*value) : R{});
  }
};

}  // namespace detail

// Runs fn in the sync thread and gives its result, or raises its error, on the
// caller's executor. A job cancelled at close raises JobCancelled; after close
// nothing is handed in ("cannot schedule new futures after shutdown").
template <class F>
tasks::Task<std::invoke_result_t<F&>> call(SyncRunner& runner, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "call needs a default-constructible result");
  if (runner.closing()) throw std::runtime_error(std::string(EXECUTOR_SHUT));
  auto loop = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::CallState<R>>();
  auto work = std::make_shared<boost::asio::executor_work_guard<decltype(loop)>>(loop);
  // The outcome travels to the loop; the coroutine resumes there. The work is
  // released by this thread once the post has returned: released on the loop, a
  // loop that ends with this outcome (a test's private one) could be destroyed
  // while the post here still signals its wake-up.
  auto finish = [state, work, loop](std::exception_ptr error, std::optional<R> value) {
    boost::asio::post(loop, [state, error, value = std::move(value)]() mutable {
      state->error = error;
      state->value = std::move(value);
      state->finished = true;
      if (state->resume) state->deliver();
    });
    work->reset();
  };
  std::shared_ptr<SyncExecutor> ex = runner.executor();
  ex->post(
      [fn = std::move(fn), finish]() mutable {
        try {
          finish(nullptr, std::optional<R>(fn()));
        } catch (...) {
          finish(std::current_exception(), std::nullopt);
        }
      },
      [finish] { finish(std::make_exception_ptr(JobCancelled()), std::nullopt); });
  // The initiation and the pending operation are named statements of their own:
  // GCC 12 miscompiles capturing temporaries inside a co_await expression (a
  // capture destroyed twice, heap corruption under load).
  auto initiation = [state, loop](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    state->resume = [h](std::exception_ptr e, R r) { (*h)(e, std::move(r)); };
    // Never resumed from inside its own initiation.
    if (state->finished) boost::asio::post(loop, [state] { state->deliver(); });
  };
  auto pending = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return co_await std::move(pending);
}

// The watch task: every 5 s (WATCH_STEP_S) one look in the sync thread, with the
// busy flag set on the loop while it runs; ends when cancelled or once the runner
// closes. A failure of a look is logged (the first, then at most every 600 s) and
// the watch goes on.
tasks::Task<void> watch(SyncRunner& runner);

}  // namespace qzv::strategy_sync
