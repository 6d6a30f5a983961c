#pragma once
// One Custom AI run and the registry of the builder's AI runs. The run is a
// coroutine on the event loop: the provider call runs in a worker, bounded in time,
// and never fails because of the provider; only a cancellation passes, so that the
// bridge can end a command-line tool's whole process group. The registry holds one
// active run per account; runs on the local model server queue behind the one gate
// they share with the analytics window's AI jobs.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/ai_bridge.hpp"
#include "ai/job_table.hpp"
#include "builder/service/builder_ai.hpp"
#include "core/user_key.hpp"
#include "platform/process.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::builder_ai {

// The local-model gate of the loop an executor belongs to (the analytics AI jobs'
// own function); the holder keeps the function, because a gate belongs to one loop.
using GateFn = std::function<std::shared_ptr<job_table::LoopGate>(const boost::asio::any_io_executor&)>;

// What a provider answered: ok and the answer (or failure) text; for the local
// model server the details of the bridge ({model, ...}).
struct AskAnswer {
  bool ok = false;
  std::string text;
  json meta = json::object();
};
struct AskRequest {
  std::string provider;  // ollama, claude or codex
  std::string prompt;
  std::string model;
  std::string effort;
};
// The blocking provider call, in a worker; none when it has nothing to say. Throws
// ai_bridge::Cancelled when the token fires.
using AskFn = std::function<std::optional<AskAnswer>(const Settings& settings, const AskRequest& request,
                                                     const process::CancelToken* cancel)>;
// The provider bridge itself: one chat call (answer cap OLLAMA_NUM_PREDICT), or a
// CLI run without tools.
std::optional<AskAnswer> ask_bridge(const Settings& settings, const AskRequest& request,
                                    const process::CancelToken* cancel);

// Waits the given seconds on the loop (the backstop of a run); the default is a
// steady timer. A cancelled wait returns early.
using Sleeper = std::function<tasks::Task<void>(double seconds)>;

struct RunOptions {
  boost::asio::thread_pool* pool = nullptr;  // required
  GateFn gate{};                              // empty: no gate
  std::optional<double> limit{};              // seconds; shortens the settings' limit
  process::CancelToken token{};               // fired by the job's cancel, and by the backstop
  AskFn ask{};                                // empty: ask_bridge
  Sleeper backstop{};                         // empty: a steady timer
  std::function<int64_t()> now_ms{};          // empty: the wall clock
};

// A run whose token fired before the provider was asked (while it waited for the
// local-model gate): nothing was asked, so nothing is recorded.
struct CancelledUnasked : ai_bridge::Cancelled {
  CancelledUnasked() = default;
};

// The run result {ok, provider, model, cloud, effort, seconds, promptChars, prompt,
// text, bias, confidence, alert, summary, levels, error, ts, valid, problems,
// droppedSections}. The settings are copied when the run starts.
tasks::Task<json> run_custom_ai(Settings settings, json provider, json model, json effort, json question, json packet,
                                RunOptions options);

// ---------------------------------------------------------------------------
// The registry of Custom AI runs

inline constexpr std::string_view AI_BUSY_TEXT =
    "A Strategie Builder AI run is already running for this account - wait for it or cancel it.";
inline constexpr std::string_view AI_LOGIN_TEXT = "sign in first - AI runs belong to an account";
inline constexpr double CANCEL_WAIT_S = 20;
inline constexpr double CANCEL_WAIT_MIN_S = 0.1;

// 16 lower-case hex characters from 8 random bytes.
std::string new_run_id();

// What the builder's two job registries share: one active job per account, views
// of the account's own jobs only, and cancels that free the account at once. A
// registry adds its start, its view and what else a cancel does.
template <class Job>
class JobRegistry {
 public:
  using Table = job_table::JobTable<Job>;
  using Ptr = std::shared_ptr<Job>;

  JobRegistry(double keep_s, typename Table::Clock clock, size_t max_jobs)
      : table_(keep_s, std::move(clock), max_jobs, new_run_id) {}
  virtual ~JobRegistry() = default;

  // The view, or none for an unknown, expired or foreign job.
  std::optional<json> view(const std::string& account, const std::string& id) {
    table_.prune();
    auto job = table_.find(account, id);
    if (!job) return std::nullopt;
    return view_of(*job);
  }
  bool busy(const std::string& account) const { return table_.active_of(account) != nullptr; }
  std::optional<json> running(const std::string& account) {
    auto job = table_.active_of(account);
    if (!job) return std::nullopt;
    return view_of(*job);
  }
  // None for an unknown or foreign job; false when it is no longer active.
  std::optional<bool> cancel(const std::string& account, const std::string& id) {
    table_.prune();
    auto job = table_.find(account, id);
    if (!job) return std::nullopt;
    if (!job->active() || job->task_done) return false;
    return mark_cancelled(job);
  }
  // Cancels every active job of the account whose task still runs; how many.
  int cancel_user(const std::string& account) {
    const std::string k = user_key::user_key(account);
    return static_cast<int>(cancel_live([&k](const Ptr& j) { return j->key == k; }).size());
  }
  // Cancels every active job and waits up to `wait` seconds (at least 0.1) for
  // their tasks; answers how many were cancelled, also when some have not ended.
  tasks::Task<int> cancel_all(double wait = CANCEL_WAIT_S) {
    const std::vector<Ptr> cancelled = cancel_live([](const Ptr&) { return true; });
    co_await Table::wait_ended(cancelled, std::max(wait, CANCEL_WAIT_MIN_S));
    co_return static_cast<int>(cancelled.size());
  }

  Table& table() { return table_; }

 protected:
  virtual json view_of(const Job& job) const = 0;
  // Marks an active job cancelled (and does what else the registry's cancel does).
  virtual bool mark_cancelled(const Ptr& job) { return cancel_core(job); }

  // The job marked cancelled at once; its task is cancelled when it still runs.
  bool cancel_core(const Ptr& job) {
    if (!table_.cancel(job)) {
      // The task itself saw the cancellation of a job that was still active.
      if (!job->active()) return false;
      job->state = "cancelled";
      job->error = "cancelled";
      if (!job->finished) job->finished = table_.now();
    }
    job->code = "cancelled";
    return true;
  }
  // The start, end and elapsed time of a view.
  void put_times(json& v, const Job& j) const {
    v["startedAt"] = static_cast<int64_t>(j.started * 1000);
    v["finishedAt"] = j.finished ? json(static_cast<int64_t>(*j.finished * 1000)) : json(nullptr);
    const double end = j.finished ? *j.finished : table_.now();
    v["elapsed"] = pyfmt::round_to(std::max(0.0, end - j.started), 1);
  }

  Table table_;

 private:
  std::vector<Ptr> cancel_live(const std::function<bool(const Ptr&)>& pick) {
    std::vector<Ptr> out;
    const std::vector<Ptr> all = table_.jobs();  // a copy: cancels may end tasks
    for (const Ptr& j : all)
      if (pick(j) && j->active() && !j->task_done && mark_cancelled(j)) out.push_back(j);
    return out;
  }
};

// The key fields of a job's key: a mapping {strategyId, nodeId, kind}, a list of two
// or three texts, or a text "sid:nodeId".
json _key_fields(const json& key);

struct BuilderAiJob : job_table::JobCore {
  json key_value = nullptr;
  json result = nullptr;
  process::CancelToken token;
};

class BuilderAiJobs : public JobRegistry<BuilderAiJob> {
 public:
  // The work of a job, called once inside it with the job's cancel token (which
  // the job's cancel fires); a factory without parameters is accepted as well.
  using Work = std::function<tasks::Task<json>(const process::CancelToken& token)>;
  using PlainWork = std::function<tasks::Task<json>()>;
  using Runner = std::function<tasks::Task<json>(Settings settings, json provider, json model, json effort,
                                                 json question, json packet, RunOptions options)>;

  struct Deps {
    boost::asio::any_io_executor loop;
    boost::asio::thread_pool* pool = nullptr;
    GateFn gate{};                                     // empty: no local-model gate
    Runner runner{};                                   // empty: run_custom_ai
    job_table::JobTable<BuilderAiJob>::Clock clock{};  // seconds; empty: the wall clock
    double keep_s = job_table::RESULT_KEEP_S;
    size_t max_jobs = job_table::MAX_JOBS;
  };
  explicit BuilderAiJobs(Deps deps);

  // On the loop. {ok, code, job, error[, key, strategyId, nodeId, kind]}.
  json start(const std::string& account, const json& key, Work work);
  json start(const std::string& account, const json& key, PlainWork work);

  // The run coroutine of the runner with the registry's gate and worker pool.
  tasks::Task<json> ask(const Settings& settings, json provider, json model, json effort, json question, json packet,
                        RunOptions options = {});
  // Whether the local-model gate is taken right now.
  bool ollama_locked() const;

 protected:
  json view_of(const BuilderAiJob& job) const override;

 private:
  tasks::Task<void> run_job(std::shared_ptr<BuilderAiJob> job, Work work);

  Deps deps_;
};

}  // namespace qzv::builder_ai
