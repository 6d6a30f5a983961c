#pragma once
// One Custom AI run and the registry of the builder's AI runs. The run is a
// coroutine on the event loop: the provider call runs in a worker, bounded in time,
// and never fails because of the provider; only a cancellation passes, so that the
// bridge can end a command-line tool's whole process group. The registry holds one
// active run per account; runs on the local model server queue behind the one gate
// they share with the analytics window's AI jobs.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/job_table.hpp"
#include "builder/builder_ai.hpp"
#include "platform/process.hpp"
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

// The key fields of a job's key: a mapping {strategyId, nodeId, kind}, a list of two
// or three texts, or a text "sid:nodeId".
json _key_fields(const json& key);

struct BuilderAiJob : job_table::JobCore {
  json key_value = nullptr;
  json result = nullptr;
  process::CancelToken token;
};

class BuilderAiJobs {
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
  std::optional<json> view(const std::string& account, const std::string& id);
  bool busy(const std::string& account) const;
  std::optional<json> running(const std::string& account);
  // None for an unknown or foreign job; false when it is no longer active.
  std::optional<bool> cancel(const std::string& account, const std::string& id);
  int cancel_user(const std::string& account);
  // Cancels every active job and waits up to `wait` seconds (at least 0.1) for their
  // tasks; answers how many were cancelled, also when some have not ended.
  tasks::Task<int> cancel_all(double wait = CANCEL_WAIT_S);

  // The run coroutine of the runner with the registry's gate and worker pool.
  tasks::Task<json> ask(const Settings& settings, json provider, json model, json effort, json question, json packet,
                        RunOptions options = {});
  // Whether the local-model gate is taken right now.
  bool ollama_locked() const;

  job_table::JobTable<BuilderAiJob>& table() { return table_; }

 private:
  tasks::Task<void> run_job(std::shared_ptr<BuilderAiJob> job, Work work);
  json view_of(const BuilderAiJob& job) const;
  bool mark_cancelled(const std::shared_ptr<BuilderAiJob>& job);

  Deps deps_;
  job_table::JobTable<BuilderAiJob> table_;
};

}  // namespace qzv::builder_ai
