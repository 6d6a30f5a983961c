#pragma once
// The registry of one account's background jobs, shared by the analytics AI jobs
// and the builder's AI runs: jobs in creation order, at most one active per
// account key, a state and a phase for polling, a task on the event loop with a
// cancellation signal of its own, and pruning of ended jobs. Also the one-permit
// gate that lets a single local-model run proceed at a time.
//
// Everything here runs on the event loop; nothing takes a lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"

namespace qzv::job_table {

namespace asio = boost::asio;

inline constexpr double RESULT_KEEP_S = 1800;  // an ended job stays readable for 30 minutes
inline constexpr size_t MAX_JOBS = 200;
inline constexpr size_t JOB_ID_BYTES = 9;

// 9 random bytes as URL-safe Base64 without padding: 12 characters.
inline std::string new_job_id() { return sync_wire::b64(crypto::random_bytes(JOB_ID_BYTES)); }

// The wall clock in seconds.
inline double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// What every job of a table has; a table's job type derives from it.
struct JobCore {
  std::string id;
  std::string user;  // the account as the caller named it
  std::string key;   // its account key
  std::string state = "queued";
  std::string phase;
  double started = 0;
  std::optional<double> finished;
  std::string error;
  std::string code;
  bool task_done = false;
  bool spawned = false;
  asio::cancellation_signal signal;
  // Called once when the job is cancelled (ends a provider call in a worker).
  std::function<void()> on_cancel;
  // Called once when the task has ended (the waits of wait_ended).
  std::vector<std::function<void()>> on_task_end;

  bool active() const { return state == "queued" || state == "running"; }
};

template <class Job>
class JobTable {
 public:
  using Clock = std::function<double()>;
  using Ptr = std::shared_ptr<Job>;
  using IdMaker = std::function<std::string()>;

  explicit JobTable(double keep_s = RESULT_KEEP_S, Clock clock = {}, size_t max_jobs = MAX_JOBS,
                    IdMaker make_id = new_job_id)
      : keep_s_(keep_s), clock_(std::move(clock)), max_jobs_(max_jobs), make_id_(std::move(make_id)) {}

  double now() const { return clock_ ? clock_() : wall_seconds(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Ended jobs past the keep time go; then, while more than max_jobs remain, the
  // oldest ended one. Active jobs never go.
  void prune() {
    const double t = now();
    std::erase_if(jobs_, [&](const Ptr& j) { return !j->active() && j->finished && t - *j->finished > keep_s_; });
    while (jobs_.size() > max_jobs_) {
      auto it = std::find_if(jobs_.begin(), jobs_.end(), [](const Ptr& j) { return !j->active(); });
      if (it == jobs_.end()) break;
      jobs_.erase(it);
    }
  }

  // The account's active job, or null.
  Ptr active_of(std::string_view user) const {
    const std::string k = user_key::user_key(user);
    for (const Ptr& j : jobs_)
      if (j->key == k && j->active()) return j;
    return nullptr;
  }

  // The job of that id when it belongs to the account, else null.
  Ptr find(std::string_view user, std::string_view id) const {
    const std::string k = user_key::user_key(user);
    for (const Ptr& j : jobs_)
      if (j->id == id && j->key == k) return j;
    return nullptr;
  }

  // Puts a new job at the end with a fresh id, its account key and its start time.
  Ptr add(Ptr job, std::string user) {
    job->id = make_id_ ? make_id_() : new_job_id();
    job->key = user_key::user_key(user);
    job->user = std::move(user);
    job->started = now();
    jobs_.push_back(job);
    return job;
  }

  // Starts the job's task on the executor, bound to the job's signal.
  void spawn(const asio::any_io_executor& ex, const Ptr& job, asio::awaitable<void> body) {
    job->spawned = true;
    asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(job->signal.slot(), [job](std::exception_ptr) {
                     job->task_done = true;
                     auto waits = std::move(job->on_task_end);
                     job->on_task_end.clear();
                     for (auto& w : waits) w();
                   }));
  }

  // Waits until the tasks of the jobs have ended, at most wait_s seconds; answers
  // how many still run. Jobs whose task never started count as ended.
  static asio::awaitable<size_t> wait_ended(const std::vector<Ptr>& jobs, double wait_s) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(0.0, wait_s))));
    auto left = std::make_shared<size_t>(0);
    for (const Ptr& j : jobs) {
      if (j->task_done || !j->spawned) continue;
      ++*left;
      j->on_task_end.push_back([timer, left] {
        if (--*left == 0) timer->cancel();
      });
    }
    if (*left > 0) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *left;
  }

  // Marks an active job whose task still runs "cancelled" at once (the account is
  // free from here) and cancels its task; false for a job that already ended.
  bool cancel(const Ptr& job) {
    if (!job->active() || job->task_done) return false;
    job->state = "cancelled";
    job->phase.clear();
    job->error = "cancelled";
    if (!job->finished) job->finished = now();
    if (job->on_cancel) job->on_cancel();
    job->signal.emit(asio::cancellation_type::terminal);
    return true;
  }

  int cancel_all() { return static_cast<int>(cancel_every().size()); }

  // Cancels every active job whose task still runs; answers those jobs.
  std::vector<Ptr> cancel_every() {
    std::vector<Ptr> out;
    // A copy: a cancelled task may end (and be pruned) while we walk.
    const std::vector<Ptr> all = jobs_;
    for (const Ptr& j : all)
      if (cancel(j)) out.push_back(j);
    return out;
  }

  const std::vector<Ptr>& jobs() const { return jobs_; }

 private:
  double keep_s_;
  Clock clock_;
  size_t max_jobs_;
  IdMaker make_id_;
  std::vector<Ptr> jobs_;
};

// ---------------------------------------------------------------------------
// The one-permit gate of an event loop.

class LoopGate : public std::enable_shared_from_this<LoopGate> {
 public:
  explicit LoopGate(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Holds the permit until it is destroyed (every exit path of its coroutine).
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<LoopGate> gate) : gate_(std::move(gate)) {}
    Permit(Permit&& o) noexcept : gate_(std::move(o.gate_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::move(o.gate_);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release() {
      if (auto g = std::move(gate_)) g->release();
      gate_.reset();
    }

   private:
    std::shared_ptr<LoopGate> gate_;
  };

  bool held() const { return held_; }
  size_t waiting() const { return waiters_.size(); }
  // Whether acquiring now would wait.
  bool busy() const { return held_ || !waiters_.empty(); }

  // Waits in order for the permit. A cancelled wait leaves the queue and throws
  // operation_aborted.
  asio::awaitable<Permit> acquire() {
    auto self = shared_from_this();
    if (!busy()) {
      held_ = true;
      co_return Permit(self);
    }
    auto w = std::make_shared<Waiter>(ex_);
    waiters_.push_back(w);
    w->timer.expires_at(asio::steady_timer::time_point::max());
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (w->granted) co_return Permit(self);
    std::erase(waiters_, w);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  // The permit passes straight to the first waiter, so no newcomer slips ahead.
  void release() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
  }

  asio::any_io_executor ex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The gate of the event loop an executor belongs to: made on first use and made
// anew for another loop.
class GateHolder {
 public:
  std::shared_ptr<LoopGate> gate_for(const asio::any_io_executor& ex) {
    asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    if (!gate_ || ctx != ctx_) {
      gate_ = std::make_shared<LoopGate>(ex);
      ctx_ = ctx;
    }
    return gate_;
  }

 private:
  std::shared_ptr<LoopGate> gate_;
  asio::execution_context* ctx_ = nullptr;
};

}  // namespace qzv::job_table
