/*
 * Runs AI builds as coroutine jobs, at most one active per account, and keeps the record a client
 * polls. Work accepted by start goes into the shared job table and is spawned on the event loop as
 * run_job, which moves the job from queued to running and then to done or error, while progress
 * updates it in between. A cancel can arrive at any wait, so run_job checks the state again before
 * it writes an outcome. The began flag decides who runs the clean-up: the cancel before the task
 * starts, run_job afterwards.
 */
#include "builder/creator/builder_claude.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>

#include "ai/ai_bridge.hpp"
#include "ai/ai_text.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_claude {

namespace {

auto clog() { return log::get("qzv.builder_claude"); }

}  // namespace

// Catches everything because an exception escaping a handler posted to the thread pool would end
// the process.
void _quiet(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (const std::exception& e) {
    clog()->warn("builder_claude: cleanup after a build failed: {}: {}", builder::failure_kind(e), e.what());
  } catch (...) {
    clog()->warn("builder_claude: cleanup after a build failed");
  }
}

// The base is built before deps_, so it reads its three values before deps is moved from.
BuildJobs::BuildJobs(Deps deps) : JobRegistry(deps.keep_s, deps.clock, deps.max_jobs), deps_(std::move(deps)) {
  if (!deps_.pool) throw std::invalid_argument("BuildJobs needs the worker pool");
}

// The two simpler overloads wrap their work until it fits the cancellable form, so the checks
// stand in one place.
json BuildJobs::start(const std::string& account, PlainWork work, OnEnd on_end) {
  return start(account, Work([work = std::move(work)](Progress) { return work(); }), std::move(on_end));
}

json BuildJobs::start(const std::string& account, Work work, OnEnd on_end) {
  return start(account, CancellableWork([work = std::move(work)](Progress p, process::CancelToken) {
                 return work(std::move(p));
               }),
               std::move(on_end));
}

// A refused start drops on_end without calling it; the caller still has to clean up. The busy
// answer carries the id of the build already active.
json BuildJobs::start(const std::string& account, CancellableWork work, OnEnd on_end) {
  if (account.empty())
    return json{{"ok", false}, {"code", "login"}, {"job", nullptr}, {"error", std::string(BUILD_LOGIN_TEXT)}};
  table_.prune();
  if (auto active = table_.active_of(account))
    return json{{"ok", false}, {"code", "busy"}, {"job", active->id}, {"error", std::string(BUILD_BUSY_TEXT)}};
  auto job = std::make_shared<BuildJob>();
  job->phase = "queued";
  job->on_end = std::move(on_end);
  table_.add(job, account);
  process::CancelToken token = job->token;
  // Captures the token, not the job: a job holding a closure that owns the job would never be
  // freed.
  job->on_cancel = [token] { token.cancel(); };
  table_.spawn(deps_.loop, job, run_job(job, std::move(work)));
  return json{{"ok", true}, {"job", job->id}, {"state", "queued"}};
}

// Bad fields are skipped one by one: {"phase": "checking", "attempt": 2, "repair": -1} sets phase
// and attempt and leaves repair as it was.
void BuildJobs::progress(BuildJob& job, const json& update) {
  if (!job.active() || !update.is_object()) return;
  const auto phase = update.find("phase");
  if (phase != update.end() && phase->is_string() &&
      std::find(PHASES.begin(), PHASES.end(), phase->get<std::string>()) != PHASES.end())
    job.phase = phase->get<std::string>();
  const auto count = [&](const char* key, int64_t& into) {
    const auto it = update.find(key);
    if (it == update.end()) return;
    const auto n = builder_ai::whole_number(*it);
    if (n && *n >= 0) into = *n;
  };
  count("attempt", job.attempt);
  count("repair", job.repair);
  count("problems", job.problems);
}

tasks::Task<void> BuildJobs::run_job(std::shared_ptr<BuildJob> job, CancellableWork work) {
  // A cancel marks the job at once; the task only notices it after its waits, and
  // its clean-up must still run, so no wait may throw for the cancellation.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto cancelled = [&] { return job->state == "cancelled"; };
  if (cancelled()) co_return;  // the cancel took the clean-up
  job->began = true;
  job->phase = "starting";
  job->state = "running";
  try {
    // Weak, so a report callback kept by the work does not keep the job alive.
    std::weak_ptr<BuildJob> weak = job;
    Progress report = [this, weak](const json& update) {
      if (auto j = weak.lock()) progress(*j, update);
    };
    json result = co_await work(std::move(report), job->token);
    if (!cancelled()) {
      if (!result.is_object())
        result = json{{"ok", false}, {"error", "the build returned no result"}, {"code", "internal"}};
      job->result = result;
      job->state = "done";
      job->phase = "done";
      // A build that ran but failed is still "done"; only error and code tell it apart. A result
      // without "ok" counts as failed, and {"ok": false} alone gets the fallback sentence and the
      // code "failed".
      if (result.value("ok", json(false)) != true) {
        const std::string why = ai_text::clean_text(result.value("error", json("")), ERROR_MAX);
        job->error = why.empty() ? std::string("Claude could not build a working strategy") : why;
        const std::string code = result.contains("code") ? ai_text::scalar_text(result["code"]) : std::string();
        job->code = code.empty() ? std::string("failed") : code;
      }
    }
  } catch (const ai_bridge::Cancelled&) {
    // began is true by now, so this leaves on_end to the clean-up below.
    mark_cancelled(job);
  } catch (const std::exception& e) {
    // An exception after a cancel is a consequence of it and must not turn "cancelled" into
    // "error". The exception text goes to the log; the job shows just its kind.
    if (!cancelled()) {
      const std::string kind = builder::failure_kind(e);
      clog()->error("builder Claude build {} failed: {}: {}", job->id, kind, e.what());
      job->state = "error";
      job->phase = "done";
      job->error = "the build failed (" + kind + ")";
      job->code = "internal";
    }
  }
  if (!job->finished) job->finished = table_.now();
  if (job->on_end) {
    auto clean = [fn = std::move(job->on_end)] { _quiet(fn); };
    // A moved-from std::function may still test as set, so it is emptied before the wait;
    // otherwise a second clean-up could start.
    job->on_end = nullptr;
    // No cancellation reaches the worker job, and this task ignores it: shielded.
    co_await tasks::on_worker(*deps_.pool, std::move(clean));
  }
}

bool BuildJobs::mark_cancelled(const std::shared_ptr<BuildJob>& job) {
  const std::string phase = job->phase;
  if (!cancel_core(job)) return false;
  // Puts back the phase from before cancel_core, so the view shows how far the build had come.
  job->phase = phase;
  // A build whose task never began runs its clean-up now, without waiting.
  if (!job->began && job->on_end) {
    auto fn = std::move(job->on_end);
    job->on_end = nullptr;
    boost::asio::post(*deps_.pool, [fn = std::move(fn)] { _quiet(fn); });
  }
  return true;
}

json BuildJobs::view_of(const BuildJob& j) const {
  json v = json::object();
  v["job"] = j.id;
  v["state"] = j.state;
  v["phase"] = j.phase;
  v["attempt"] = j.attempt;
  v["repair"] = j.repair;
  v["problems"] = j.problems;
  v["maxRepairs"] = MAX_REPAIRS;
  put_times(v, j);
  v["result"] = j.state == "done" ? j.result : json(nullptr);
  v["error"] = j.error;
  v["code"] = j.code;
  return v;
}

}  // namespace qzv::builder_claude
