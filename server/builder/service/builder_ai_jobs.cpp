// The registry of the builder's Custom AI runs: one active run per account, ended
// runs readable for 30 minutes, a cancel that frees the account at once and ends
// the provider call through the run's token.
#include <boost/asio/this_coro.hpp>

#include "ai/ai_bridge.hpp"
#include "ai/ai_text.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace {

// Eight bytes print as 16 lowercase hex characters, the id length the registry tests check.
constexpr size_t RUN_ID_BYTES = 8;

auto jlog() { return log::get("qzv.builder_ai"); }

// Accepts 1 to 24 characters, a lowercase letter first, then lowercase letters or underscores.
// "seat" passes; "Seat" or "e404" does not, and run_job then stores "failed" instead.
bool code_word(const std::string& s) {
  if (s.empty() || s.size() > 24 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

std::string text_of(const json& v) { return ai_text::scalar_text(v); }

// A key present in both objects takes the value from fields, so callers merge last what has to
// win.
void merge(json& into, const json& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

std::string new_run_id() { return crypto::hex(crypto::random_bytes(RUN_ID_BYTES)); }

// Brings the accepted key shapes (object, array of two or three, string) to the same reply fields.
// Empty object members are left out, yet "key" is always written: {"strategyId":"s_1","kind":""}
// gives strategyId "s_1" and key "s_1:".
json _key_fields(const json& key) {
  json out = json::object();
  if (key.is_object()) {
    std::string sid, nid;
    for (const char* k : {"strategyId", "nodeId", "kind"}) {
      const auto it = key.find(k);
      if (it == key.end()) continue;
      const std::string v = text_of(*it);
      if (v.empty()) continue;
      out[k] = v;
      if (std::string_view(k) == "strategyId") sid = v;
      if (std::string_view(k) == "nodeId") nid = v;
    }
    out["key"] = sid + ":" + nid;
  } else if (key.is_array() && (key.size() == 2 || key.size() == 3)) {
    const std::string sid = text_of(key[0]), nid = text_of(key[1]);
    out["strategyId"] = sid;
    out["nodeId"] = nid;
    if (key.size() == 3) out["kind"] = text_of(key[2]);
    out["key"] = sid + ":" + nid;
  } else if (key.is_string()) {
    const std::string& k = key.get_ref<const std::string&>();
    const size_t colon = k.find(':');
    // Only a string with exactly one colon is split. "s_1:ai1" yields both ids, while "a:b:c" is
    // ambiguous and keeps just "key".
    if (colon != std::string::npos && k.find(':', colon + 1) == std::string::npos) {
      out["strategyId"] = k.substr(0, colon);
      out["nodeId"] = k.substr(colon + 1);
    }
    out["key"] = k;
  } else {
    out["key"] = text_of(key);
  }
  return out;
}

// The base class is initialised before deps_, so it reads its fields while deps is still whole;
// the move comes afterwards.
BuilderAiJobs::BuilderAiJobs(Deps deps) : JobRegistry(deps.keep_s, deps.clock, deps.max_jobs), deps_(std::move(deps)) {
  if (!deps_.pool) throw std::invalid_argument("BuilderAiJobs needs the worker pool");
  if (!deps_.runner) deps_.runner = run_custom_ai;
}

// Wraps a work that takes no token. Cancelling such a job still marks it, but the work itself
// cannot see the token.
json BuilderAiJobs::start(const std::string& account, const json& key, PlainWork work) {
  return start(account, key, Work([work = std::move(work)](const process::CancelToken&) { return work(); }));
}

// Nothing suspends between the check for an active job and table_.add, so two starts on the loop
// cannot both pass the check for one account.
json BuilderAiJobs::start(const std::string& account, const json& key, Work work) {
  if (account.empty())
    return json{{"ok", false}, {"code", "login"}, {"job", nullptr}, {"error", std::string(AI_LOGIN_TEXT)}};
  table_.prune();
  if (auto active = table_.active_of(account)) {
    json out = {{"ok", false}, {"code", "busy"}, {"job", active->id}, {"error", std::string(AI_BUSY_TEXT)}};
    // The refusal carries the key of the job that is running, not the key just asked for.
    merge(out, _key_fields(active->key_value));
    return out;
  }
  auto job = std::make_shared<BuilderAiJob>();
  job->key_value = key;
  table_.add(job, account);
  // The callback holds a copy of the token rather than the job: a job owning a callback that owns
  // the job would never be freed.
  process::CancelToken token = job->token;
  job->on_cancel = [token] { token.cancel(); };
  table_.spawn(deps_.loop, job, run_job(job, std::move(work)));
  json out = {{"ok", true}, {"job", job->id}, {"state", "queued"}};
  merge(out, _key_fields(key));
  return out;
}

tasks::Task<void> BuilderAiJobs::run_job(std::shared_ptr<BuilderAiJob> job, Work work) {
  // A cancel marks the job at once; the task only notices it after its waits.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto cancelled = [&] { return job->state == "cancelled"; };
  if (!cancelled()) {
    job->state = "running";
    try {
      json result = co_await work(job->token);
      // The state is read again after the await, because a cancel may have arrived meanwhile; a
      // late result is then dropped.
      if (!cancelled()) {
        if (!result.is_object()) result = json{{"ok", false}, {"error", "the AI run returned no result"}};
        job->result = result;
        job->state = "done";
        // A result with "ok" false or missing still ends as "done"; the failure shows in error and
        // code. The state "error" is kept for a work that throws.
        if (result.value("ok", json(false)) != true) {
          const std::string why = ai_text::clean_text(result.value("error", json("")), ERROR_MAX);
          job->error = why.empty() ? std::string("the AI run failed") : why;
          const json& code = result.contains("code") ? result["code"] : json(nullptr);
          job->code = code.is_string() && code_word(code.get<std::string>()) ? code.get<std::string>() : "failed";
        }
      }
    } catch (const ai_bridge::Cancelled&) {
      mark_cancelled(job);
    } catch (const std::exception& e) {
      if (!cancelled()) {
        const std::string kind = builder::failure_kind(e);
        jlog()->error("builder AI job {} failed: {}: {}", job->id, kind, e.what());
        job->state = "error";
        job->error = "the AI run failed (" + kind + ")";
        job->code = "internal";
      }
    }
  }
  // A finish time that is already set stays, so a task ending late does not move it.
  if (!job->finished) job->finished = table_.now();
}

json BuilderAiJobs::view_of(const BuilderAiJob& j) const {
  json v = json::object();
  v["job"] = j.id;
  v["state"] = j.state;
  put_times(v, j);
  // The result is shown for "done" alone; other states read null.
  v["result"] = j.state == "done" ? j.result : json(nullptr);
  v["error"] = j.error;
  v["code"] = j.code;
  merge(v, _key_fields(j.key_value));
  return v;
}

tasks::Task<json> BuilderAiJobs::ask(const Settings& settings, json provider, json model, json effort, json question,
                                     json packet, RunOptions options) {
  // Pool and gate are filled in only where the caller left them empty, and the caller's token
  // travels on unchanged. That token is what lets a cancel reach the provider call.
  if (!options.pool) options.pool = deps_.pool;
  if (!options.gate) options.gate = deps_.gate;
  return deps_.runner(settings, std::move(provider), std::move(model), std::move(effort), std::move(question),
                      std::move(packet), std::move(options));
}

// False also covers a missing gate factory and one that throws.
bool BuilderAiJobs::ollama_locked() const {
  if (!deps_.gate) return false;
  try {
    auto gate = deps_.gate(deps_.loop);
    return gate && gate->busy();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qzv::builder_ai
