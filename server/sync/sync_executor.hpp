#pragma once
// The sync thread: one named thread working a first-in-first-out queue of jobs,
// each with a future for its result. A job whose future was cancelled before it
// began is skipped. Shutting down works once; it can cancel what is still queued
// and need not wait, so that a hub call in flight never holds up a close (the
// caller joins the thread once the call has been told to end).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace qzv::strategy_sync {

inline constexpr std::string_view EXECUTOR_SHUT = "cannot schedule new futures after shutdown";

// The error a cancelled job's future holds.
struct JobCancelled : std::runtime_error {
  JobCancelled() : std::runtime_error("the sync job was cancelled") {}
};

// One job's handle: cancel() succeeds only before the job began.
class JobTicket {
 public:
  bool cancel();
  bool cancelled() const;

 private:
  friend class SyncExecutor;
  enum : int { QUEUED, RUNNING, CANCELLED };
  std::atomic<int> state_{QUEUED};
  std::function<void()> run_;
  std::function<void()> cancel_;
};

template <class R>
struct JobFuture {
  std::shared_ptr<JobTicket> ticket;
  std::future<R> result;
  bool cancel() { return ticket->cancel(); }
  R get() { return result.get(); }
};

class SyncExecutor {
 public:
  explicit SyncExecutor(std::string thread_name = "qzv-sync_0");
  SyncExecutor(const SyncExecutor&) = delete;
  SyncExecutor& operator=(const SyncExecutor&) = delete;
  // Shuts down with cancelling and joins (unless on the sync thread itself).
  ~SyncExecutor();

  // Throws std::runtime_error(EXECUTOR_SHUT) after shutdown.
  template <class F>
  auto submit(F fn) -> JobFuture<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto ticket = std::make_shared<JobTicket>();
    JobFuture<R> out{ticket, promise->get_future()};
    ticket->run_ = [promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    };
    ticket->cancel_ = [promise] { promise->set_exception(std::make_exception_ptr(JobCancelled())); };
    enqueue(ticket);
    return out;
  }

  // A job without a future: run on the sync thread, or on_cancel (on the thread
  // that cancels) when it is cancelled before it began. Throws like submit.
  std::shared_ptr<JobTicket> post(std::function<void()> run, std::function<void()> on_cancel);

  // Works once. cancel_queued: every job not begun is cancelled; wait: joins the
  // thread (never from the thread itself).
  void shutdown(bool wait, bool cancel_queued);
  bool is_shut() const;
  bool on_thread() const;
  // Joins the thread after a shutdown; false when called from the thread itself.
  bool join();

 private:
  void enqueue(std::shared_ptr<JobTicket> ticket);
  void main();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<JobTicket>> queue_;
  bool shut_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qzv::strategy_sync
