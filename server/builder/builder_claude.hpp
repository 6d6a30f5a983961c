#pragma once
// The AI Creator's build runs as cancellable jobs: one active build per account,
// a phase and counters the window polls, ended builds readable for 30 minutes,
// and a clean-up that runs exactly once per build (it deletes the build's
// pictures), whether the build ran, failed or was cancelled before it began.
//
// Everything here runs on the event loop; clean-ups run in a worker.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/job_table.hpp"
#include "builder/builder_ai_run.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::builder_claude {

inline constexpr std::string_view BUILD_BUSY_TEXT =
    "Claude is already building a strategy for this account - wait for it or cancel it.";
inline constexpr std::string_view BUILD_LOGIN_TEXT = "sign in first - builds belong to an account";
inline constexpr int MAX_REPAIRS = 3;
inline constexpr size_t ERROR_MAX = 500;
inline const std::vector<std::string> PHASES = {"queued", "starting", "probe",     "planning",
                                                "asking", "checking", "repairing", "done"};

struct BuildJob : job_table::JobCore {
  json result = nullptr;
  int64_t attempt = 0, repair = 0, problems = 0;
  std::function<void()> on_end;
  bool began = false;
};

class BuildJobs : public builder_ai::JobRegistry<BuildJob> {
 public:
  // Takes {phase, attempt, repair, problems} while the job is active.
  using Progress = std::function<void(const json& update)>;
  using Work = std::function<tasks::Task<json>(Progress progress)>;
  using PlainWork = std::function<tasks::Task<json>()>;
  using OnEnd = std::function<void()>;

  struct Deps {
    boost::asio::any_io_executor loop;
    boost::asio::thread_pool* pool = nullptr;
    job_table::JobTable<BuildJob>::Clock clock{};  // seconds; empty: the wall clock
    double keep_s = job_table::RESULT_KEEP_S;
    size_t max_jobs = job_table::MAX_JOBS;
  };
  explicit BuildJobs(Deps deps);

  // On the loop. {ok, code, job, error} or {ok, job, state}.
  json start(const std::string& account, Work work, OnEnd on_end = {});
  json start(const std::string& account, PlainWork work, OnEnd on_end = {});

 protected:
  json view_of(const BuildJob& job) const override;
  // A build whose task never began runs its clean-up from the cancel.
  bool mark_cancelled(const std::shared_ptr<BuildJob>& job) override;

 private:
  tasks::Task<void> run_job(std::shared_ptr<BuildJob> job, Work work);
  void progress(BuildJob& job, const json& update);

  Deps deps_;
};

// Runs a clean-up; what it throws is logged as a warning and goes no further.
void _quiet(const std::function<void()>& fn);

}  // namespace qzv::builder_claude
