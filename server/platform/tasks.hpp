#pragma once
// Background tasks of the event loop and jobs on the worker pool.
//
// A TaskSet holds the long-running coroutines that the start-up starts (the frame
// loop, the simulator guard, timers): each runs until it ends or is cancelled, and
// the shutdown cancels them all and awaits their end. Failures of a task are
// logged and never reach the loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qzv::tasks {

template <class T>
using Task = boost::asio::awaitable<T>;

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor loop) : loop_(std::move(loop)) {}

  // Starts the coroutine as a task of its own, in the order of the calls.
  void spawn(std::string name, std::function<Task<void>()> body);
  // Emits the cancellation to every running task (their pending waits end with
  // operation_aborted).
  void cancel_all();
  // Waits until every task has ended, then forgets them.
  Task<void> wait_all();

  size_t running() const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::function<Task<void>()> body;
    boost::asio::cancellation_signal signal;
    bool done = false;
  };
  boost::asio::any_io_executor loop_;
  std::list<std::shared_ptr<Entry>> entries_;
};

// Sleeps on the loop; answers false when the wait was cancelled.
Task<bool> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
// The function travels as a coroutine parameter (copied into the frame): a
// capturing coroutine lambda would leave its captures in a temporary closure.
template <class F>
Task<std::invoke_result_t<F&>> invoke_in_coroutine(F fn) {
  co_return fn();
}
}  // namespace detail

// Runs fn on the worker pool and resumes the awaiting coroutine on its own
// executor with the result (or its exception). Callers pass a named function
// object: GCC 12 miscompiles capturing temporaries inside a co_await expression,
// so the job and the pending operation are built in statements of their own here.
template <class F>
Task<std::invoke_result_t<F&>> on_worker(boost::asio::thread_pool& pool, F fn) {
  auto job = detail::invoke_in_coroutine(std::move(fn));
  // No cancellation reaches the job: the awaiting task's cancellation would be
  // emitted on the loop into a coroutine running on a pool thread (a data race).
  // A cancelled task waits for its job to finish, then sees its next wait aborted.
  auto pending = boost::asio::co_spawn(
      pool.get_executor(), std::move(job),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return co_await std::move(pending);
}

// A few named threads of a service's own serving one queue of blocking jobs in
// the order they came, beside the shared worker pool (a download that may take
// its full time-out, a processing step that must not run twice at once). A job
// that has not begun when the pool ends is dropped: its `drop` runs instead, on
// the thread that ended the pool (or that submitted after the end), never both.
class WorkerPool {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;
  };

  // One thread for each name, named by this constructor.
  explicit WorkerPool(const std::vector<std::string>& thread_names);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Ends the pool and joins its threads.
  ~WorkerPool();

  void submit(Job job);
  // Ends after the jobs that are running; every job not begun is dropped now.
  // Does not wait.
  void end();
  // Waits up to `seconds` for every thread to have left its last job after
  // end(); true when they all have.
  bool wait_finished(double seconds);
  // end(), then joins the threads.
  void join();

 private:
  void main();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool ending_ = false;
  size_t finished_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qzv::tasks
