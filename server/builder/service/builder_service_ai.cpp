// The Custom AI node's runs inside the service: consent to automatic runs with its
// record and history, the builder window's status, and the run lifecycle (the
// tick's scheduling pass, "Run now", the checks before and during a run, the record
// of each run and the cache the next evaluation reads).
//
// Order of a start: the start write in a worker, then - with no await between
// them - the start check and the registry's start, so a sign-out or a consent
// withdrawal is either seen by the check or finds a job to cancel. The check runs
// once more right before the provider is asked.
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "ai/ai_bridge.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "builder/service/builder_service.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

namespace asio = boost::asio;

namespace {

// Names of the account's meta rows in the store. The consent row is written by write_consent; the
// other two go out together in one set_metas call of _start_run, so a start's time and its place
// in the daily count are saved in the same step.
const char* const CONSENT_META = "consent";
const char* const LAST_RUN_META = "lastRun";
const char* const AI_DAY_META = "aiDay";

const char* const STATEMENT_TEXT = "Tick 'I agree' to allow automatic AI runs.";
const char* const BAD_VALUE_TEXT = "schedule and statement must be true or false.";
const char* const NO_STRATEGY_TEXT = "Unknown strategy - save it first.";
const char* const NO_NODE_TEXT = "Unknown AI node - save the strategy first.";
const char* const NO_REGISTRY_TEXT = "AI runs are not available on this station right now.";
const char* const NO_RESULT_TEXT = "the AI run returned no result";

// The fields of a provider result a run result carries, in this order.
const char* const RESULT_FIELDS[] = {"ok",   "provider",   "model", "cloud",   "effort", "seconds",
                                     "promptChars", "bias", "confidence", "alert", "summary", "levels",
                                     "error", "ts",      "valid", "problems", "droppedSections"};

auto slog() { return log::get("qzv.builder_service"); }

// Tells a cancellation from a real failure. It can arrive in three shapes: the bridge's own
// Cancelled, an asio operation_aborted error, or a bundle from parallel branches, which is judged
// by its first exception through a recursive call. Other exceptions end in the false at the bottom
// and are handled as failures.
bool ai_cancel(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ai_bridge::Cancelled&) {
    return true;
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& many) {
    // A cancelled race of a context build and its time-out aborts both branches.
    return ai_cancel(many.first_exception());
  } catch (...) {
  }
  return false;
}

std::string ai_what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return builder::failure_kind(x) + ": " + x.what();
  } catch (...) {
  }
  return "unknown error";
}

// A value as text the way a stored record names a version: text as it is, a whole
// number in decimals, anything else nothing.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // The number 3 and the text "3" both give "3", so either form of a stored version compares
  // equal. A fraction such as 3.0 gives the empty string and does not match.
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

// "YYYY-MM-DDTHH:MM:SSZ" of epoch ms (whole seconds, floored).
std::string utc_stamp(int64_t ms) {
  // Floor division matters for times before the epoch: -1 ms becomes -1000, not 0, while 1999 ms
  // becomes 1000.
  const builder_ai::WallTime t = builder_ai::wall_of(pyfmt::floor_div(ms, int64_t{1000}) * 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

// The result refers into the node, or to a shared empty object when params is missing or not an
// object. The node must therefore outlive the reference; _job_work, which suspends many times,
// takes a copy instead.
const json& params_of(const json& node) {
  static const json empty = json::object();
  const json& p = _field(node, "params");
  return p.is_object() ? p : empty;
}

// The aicustom node with that id, or null.
const json* ai_node(const json& strategy, const std::string& node_id) {
  // The pointer returned at the end of the search points into the strategy passed in, so it is
  // good as long as that strategy is neither changed nor destroyed.
  const json& nodes = _field(strategy, "nodes");
  if (!nodes.is_array()) return nullptr;
  for (const auto& n : nodes)
    if (n.is_object() && _text_field(n, "type") == "aicustom" && _text_field(n, "id") == node_id) return &n;
  return nullptr;
}

// The market in one spelling: white space collapsed and ASCII letters in upper case, so "nq" and
// "NQ" meet under one key when feed codes are looked up.
std::string root_of(const json& strategy) { return pyfmt::upper_ascii(pyfmt::collapse_space(_text_field(strategy, "root"))); }

// Turns the map into the JSON object that is both stored and handed to last_run_of and
// due_ai_nodes. Its keys are "strategy:node" and its values epoch ms, for example {"s1:n2":
// 1700000000000}.
json last_runs_json(const std::map<std::string, int64_t>& runs) {
  json out = json::object();
  for (const auto& [k, v] : runs) out[k] = v;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Consent

bool BuilderService::_consent_granted(std::string_view account) {
  // The empty key is a real account (a station without required sign-in).
  std::lock_guard lock(mu_);
  const json& rec = _state(account).consent;
  if (!rec.is_object()) return false;
  // All three parts must hold: granted is the literal true, and both the version and the text hash
  // equal the present ones. A change to the consent text or its version thus ends earlier grants
  // without touching the stored records.
  return _field(rec, "granted") == json(true) && as_text(_field(rec, "version")) == CONSENT_VERSION &&
         as_text(_field(rec, "textSha")) == consent_text_sha();
}

json BuilderService::consent(std::string_view account) {
  // _consent_granted takes mu_ itself, so it is called before the lock below. The date is filled
  // in for a valid grant; after a withdrawal, or when the text has changed since, it stays empty.
  const bool granted = _consent_granted(account);
  std::string at;
  if (granted) {
    std::lock_guard lock(mu_);
    at = _text_field(_state(account).consent, "at");
  }
  std::string text;
  json paragraphs = json::array();
  for (size_t i = 0; i < CONSENT_TEXT.size(); ++i) {
    // The separator goes in front of each paragraph but the first, so three paragraphs give two
    // blank lines and none at the end.
    if (i) text += "\n\n";
    text += CONSENT_TEXT[i];
    paragraphs.push_back(CONSENT_TEXT[i]);
  }
  return json{{"schedule", granted},
              {"granted", granted},
              {"version", CONSENT_VERSION},
              {"textSha", consent_text_sha()},
              {"at", at},
              {"title", CONSENT_TITLE},
              {"text", text},
              {"paragraphs", paragraphs},
              {"statement", CONSENT_STATEMENT},
              {"auto", auto_enabled()},
              {"maxRunsPerDay", max_runs_per_day()},
              {"minEveryMin", min_every()}};
}

// Checks the two flags, stores the new record and then puts it in memory. It does not stop running
// jobs: the key and the withdrawn flag in the result are there for cancel_withdrawn, which the
// caller runs afterwards, as set_consent does.
BuilderService::ConsentWrite BuilderService::write_consent(std::string_view account, const json& schedule,
                                                           const json& statement) {
  ConsentWrite out;
  // Both values must be real JSON booleans. The text "true", the number 1 or a missing statement
  // is refused, on a withdrawal too.
  if (!schedule.is_boolean() || !statement.is_boolean()) {
    out.answer = json{{"ok", false}, {"code", "bad_value"}, {"error", BAD_VALUE_TEXT}};
    return out;
  }
  const bool grant = schedule.get<bool>();
  // The statement is required for a grant alone; a withdrawal goes through with statement false.
  if (grant && !statement.get<bool>()) {
    out.answer = json{{"ok", false}, {"code", "statement"}, {"error", STATEMENT_TEXT}};
    return out;
  }
  const std::string key = user_key::user_key(account);
  const int64_t now = _now();
  // A withdrawal gets a full record as well, with the version and hash of the text in force. The
  // epoch is in whole seconds although now is in ms: 1700000000999 is stored as 1700000000.
  json record = {{"granted", grant},
                 {"version", CONSENT_VERSION},
                 {"textSha", consent_text_sha()},
                 {"at", utc_stamp(now)},
                 {"epoch", pyfmt::floor_div(now, int64_t{1000})},
                 {"statement", grant && statement.get<bool>()},
                 {"app", std::string(config::QZV_VERSION)},
                 {"history", json::array()}};
  {
    // The lock is held across the store write. Two consent writes in this process therefore follow
    // one another, and the second finds the first one's record and carries it into its history.
    std::lock_guard lock(mu_);
    _UserState& st = _state(key);
    if (st.consent.is_object()) {
      json history = json::array();
      const json& old_history = _field(st.consent, "history");
      if (old_history.is_array())
        for (const auto& h : old_history)
          if (h.is_object()) history.push_back(h);
      // The outgoing record joins the history without its own history list, which keeps the list
      // flat. With history [A, B] and current record C the new list is [A, B, C]; once it is
      // longer than CONSENT_HISTORY, the oldest entries go from the front.
      json old = st.consent;
      old.erase("history");
      history.push_back(std::move(old));
      while (history.size() > CONSENT_HISTORY) history.erase(history.begin());
      record["history"] = std::move(history);
    }
    // A failed write passes to the caller before anything in memory changed.
    store_->set_meta(key, CONSENT_META, record, now);
    st.consent = record;
    // The next scheduling pass sees no trigger of the account.
    if (!grant) st.pending.clear();
  }
  out.key = key;
  out.withdrawn = !grant;
  // Built after the block above has released mu_, because consent() locks it again. The 0 under
  // cancelled is a first value that set_consent replaces after a withdrawal.
  out.answer = json{{"ok", true}, {"consent", consent(key)}, {"cancelled", 0}};
  return out;
}

// Does nothing for a grant, and nothing for a refused write, whose result still has an empty key.
int64_t BuilderService::cancel_withdrawn(const ConsentWrite& written) {
  if (!written.withdrawn || written.key.empty()) return 0;
  return _cancel_user_jobs(written.key);
}

json BuilderService::set_consent(std::string_view account, const json& schedule, const json& statement) {
  // The withdrawal is recorded before jobs are cancelled. In the opposite order a run could pass
  // its start check between the two steps, after the cancel had already gone by.
  ConsentWrite written = write_consent(account, schedule, statement);
  if (written.withdrawn) written.answer["cancelled"] = cancel_withdrawn(written);
  return std::move(written.answer);
}

// Cancels through the event loop and returns how many jobs that hit. If the loop has not yet run
// the call when this method returns, the count is not known and the busy state read beforehand, 0
// or 1, is returned in its place.
int64_t BuilderService::_cancel_user_jobs(const std::string& key) {
  if (!jobs_ || key.empty()) return 0;
  const int64_t busy = jobs_->busy(key) ? 1 : 0;
  // The value -1 stands for "the loop has not answered". The counter is shared because the posted
  // call may run after this method has returned; for the same reason the call holds its own copies
  // of jobs_ and the key.
  auto count = std::make_shared<std::atomic<int64_t>>(-1);
  _call_on_loop([jobs = jobs_, key, count] { count->store(jobs->cancel_user(key)); });
  const int64_t got = count->load();
  return got >= 0 ? got : busy;
}

int64_t BuilderService::cancel_user(std::string_view account) {
  const std::string key = user_key::user_key(account);
  if (key.empty()) return 0;
  {
    std::lock_guard lock(mu_);
    // Waiting triggers go first, so the next scheduling pass does not start one of them right
    // after its running job was cancelled. The lookup uses find and leaves an account without
    // state as it is.
    if (auto it = users_.find(key); it != users_.end()) it->second->pending.clear();
  }
  return _cancel_user_jobs(key);
}

// ---------------------------------------------------------------------------
// Jobs and history

std::optional<json> BuilderService::job(std::string_view account, std::string_view job_id) {
  const std::string key = user_key::user_key(account);
  if (!jobs_ || key.empty()) return std::nullopt;
  return jobs_->view(key, std::string(job_id));
}

// The answer has three forms. No value means that the cancel was posted and its outcome is not
// known yet. JSON null means there is no registry, no key, or no job the registry answered for.
// Anything else is the registry's own answer.
std::optional<json> BuilderService::cancel_job(std::string_view account, std::string_view job_id) {
  const std::string key = user_key::user_key(account);
  if (!jobs_ || key.empty()) return json(nullptr);
  // Shared with the posted call, which may finish after this method has returned. The value is
  // written before done is set, so a reader that sees done also sees the complete value.
  struct Answer {
    std::atomic<bool> done{false};
    json value;
  };
  auto answer = std::make_shared<Answer>();
  _call_on_loop([jobs = jobs_, key, id = std::string(job_id), answer] {
    const auto r = jobs->cancel(key, id);
    answer->value = r ? json(*r) : json(nullptr);
    answer->done.store(true);
  });
  if (!answer->done.load()) return std::nullopt;  // posted to the loop
  return answer->value;
}

std::vector<json> BuilderService::ai_history(std::string_view account, const std::optional<std::string>& sid,
                                             const std::optional<std::string>& node_id, int64_t limit) {
  const std::string key = user_key::user_key(account);
  if (key.empty()) return {};
  builder_store::AiRunQuery q;
  // A filter that was not given is passed on as an empty string.
  q.strategy_id = sid.value_or("");
  q.node_id = node_id.value_or("");
  // Keeps the limit between 1 and AI_HISTORY_MAX: 0 or a negative number asks for one run, and a
  // larger number is cut to the maximum.
  q.limit = std::clamp<int64_t>(limit, 1, AI_HISTORY_MAX);
  q.exclude_kinds = {"build"};
  return store_->ai_runs(key, q);
}

// ---------------------------------------------------------------------------
// Status

std::pair<std::string, std::string> BuilderService::_feed_state(const std::string& key, const std::string& market,
                                                                 int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = feed_.find({key, pyfmt::upper_ascii(market)});
  if (it == feed_.end()) return {"", ""};
  const auto& [at, code, text] = it->second;
  // The window is open to both sides. An entry too old is ignored, and so is one dated too far
  // ahead, as can happen after the clock was set back. The caller then gets the same empty pair as
  // for a market with no entry.
  if (at < now - FEED_STATE_MS || at > now + FEED_STATE_MS) return {"", ""};
  return {code, text};
}

// The first reason that applies wins, from the whole station down to the account's daily count.
// The texts are for the builder window; _auto_gate tests the same three things for the scheduler,
// with its own short texts and a check of the node's data.
std::string BuilderService::_auto_block(const std::string& key, int64_t runs_today) {
  if (!auto_enabled()) return "switched off on this station";
  if (!_consent_granted(key)) return "consent missing";
  if (runs_today >= max_runs_per_day()) return "daily limit reached";
  return "";
}

// Takes no lock itself; the callers hold mu_ while they pass the state in. Nothing has to reset
// the counter at midnight, since a count stored under another day is read as 0.
int64_t BuilderService::_runs_today(const _UserState& st, int64_t now) const {
  std::string today;
  try {
    today = _ct_day(now);
  } catch (const std::exception&) {
    return 0;
  }
  // A stored count of 7 for yesterday gives 0 today, and a negative count gives 0 too. A day that
  // could not be computed has already returned 0 above.
  return _text_field(st.day, "day") == today ? std::max<int64_t>(0, _int(_field(st.day, "count"), 0)) : 0;
}

json BuilderService::status(std::string_view account) {
  const std::string key = user_key::user_key(account);
  const int64_t now = _now();
  const int64_t me = min_every();
  const int64_t cap = max_runs_per_day();
  const bool on = auto_enabled();
  json running = nullptr;
  // On the loop's own thread the registry is read directly, because waiting there for a posted
  // handler would block the very thread that has to run it. A stopped loop is also read directly,
  // as it would not run the handler.
  if (jobs_ && !key.empty()) {
    // The registry belongs to the event loop: read there when this is another thread.
    if (loop_ && !loop_->get_executor().running_in_this_thread() && !loop_->stopped()) {
      // Shared with the handler, which may still run after the two-second wait has ended. In that
      // case running stays null and the rest of the status is answered without it.
      auto promise = std::make_shared<std::promise<json>>();
      auto future = promise->get_future();
      asio::post(*loop_, [jobs = jobs_, key, promise] {
        const auto r = jobs->running(key);
        promise->set_value(r ? *r : json(nullptr));
      });
      if (future.wait_for(std::chrono::seconds(2)) == std::future_status::ready) running = future.get();
    } else if (auto r = jobs_->running(key)) {
      running = *r;
    }
  }
  // Everything needed from the account's state is copied in one locked block, so strategies, last
  // runs and counts belong to the same moment. The work after it runs without the lock;
  // _consent_granted and _feed_state take it themselves.
  std::vector<std::pair<std::string, json>> armed;
  std::map<std::string, int64_t> last_runs;
  std::map<NodeKey, std::string> sched;
  int64_t runs_today = 0, last_eval = 0;
  bool slow = false;
  std::string slow_reason;
  {
    std::lock_guard lock(mu_);
    _UserState& st = _state(key);
    for (const auto& [sid, s] : st.armed) armed.emplace_back(sid, s);
    last_runs = st.last_runs;
    sched = st.sched;
    runs_today = _runs_today(st, now);
    last_eval = st.last_eval;
    slow = _slow;
    slow_reason = _slow_reason;
  }
  const bool granted = _consent_granted(key);
  const std::string auto_block = _auto_block(key, runs_today);
  const json lr = last_runs_json(last_runs);

  std::set<std::string> simulated;
  std::map<std::string, std::string> codes;  // market -> feed code
  for (const auto& [sid, s] : armed) {
    const std::string root = root_of(s);
    // Strategies on the same market share one feed lookup, so their rows cannot show different
    // feed states in one answer.
    if (codes.count(root)) continue;
    codes[root] = _feed_state(key, root, now).first;
    if (codes[root] == "simulated") simulated.insert(root);
  }

  const std::string run_sid = running.is_object() ? _text_field(running, "strategyId") : "";
  const std::string run_nid = running.is_object() ? _text_field(running, "nodeId") : "";
  json rows = json::array();
  std::string sim_market;
  for (const auto& [sid, s] : armed) {
    const std::string root = root_of(s);
    for (const json& node : _ai_nodes(s)) {
      const json& params = params_of(node);
      const std::string nid = _text_field(node, "id");
      const int64_t every = std::max<int64_t>(0, _int(_field(params, "every"), 0));
      const bool trigger = _trigger_wired(s, nid);
      // A node gets a row when it has an interval or a wired trigger. A negative interval was
      // raised to 0 above and counts as no interval.
      if (every <= 0 && !trigger) continue;
      const auto last = builder_ai::last_run_of(lr, sid, nid);
      // Stays null for a node that runs on its trigger alone, for one without a next time, and
      // when the computation throws. The row is shown in each of these cases.
      json due = nullptr;
      if (every > 0) {
        try {
          const auto d = builder_ai::next_due(params, last, now, root, me,
                                              builder_ai::timeframe_ms(_text_field(s, "tf")));
          if (d) due = *d;
        } catch (const std::exception& e) {
          slog()->warn("builder: next run of {}:{} not computable: {}", sid, nid, e.what());
        }
      }
      // Starts from the mark the last scheduling pass left for this node. A job running for the
      // node at this moment overrides it, which also covers a manual run the pass knows nothing
      // of.
      std::string state;
      if (auto it = sched.find({sid, nid}); it != sched.end()) state = it->second;
      if (!run_sid.empty() && run_sid == sid && run_nid == nid) state = "running";
      std::string blocked = auto_block;
      const std::string& code = codes[root];
      // A block on the whole account hides the finer reasons. After it comes the market's feed,
      // then the node's own mark. The texts compared here must stay equal to the marks: "data
      // locked" comes from _auto_gate and "signed out" from the why field of _start_refusal.
      if (blocked.empty()) {
        if (code == "simulated")
          blocked = pyfmt::fill("the station's %s feed is simulated", {root});
        else if (!code.empty())
          blocked = pyfmt::fill("no live %s data", {root});
        else if (state == "data locked")
          blocked = "a data section of the node is locked";
        else if (state == "signed out")
          blocked = "the account is not signed in at the station";
      }
      // The message names one market, the first in row order; the full set goes out under
      // simulated.
      if (code == "simulated" && sim_market.empty()) sim_market = root;
      rows.push_back(json{{"strategyId", sid},
                          {"nodeId", nid},
                          {"dueAt", due},
                          {"state", state},
                          {"every", every},
                          {"trigger", trigger},
                          {"lastRun", last ? json(*last) : json(nullptr)},
                          {"blocked", blocked}});
    }
  }

  // One message is chosen, the most general first. An account with no scheduled or triggered node
  // gets none, even when automatic runs are off or consent is missing, because nothing is waiting
  // for them.
  std::string message;
  if (slow)
    message = slow_reason;
  else if (rows.empty())
    message = "";
  else if (!on)
    message = "Automatic AI runs are switched off on this station.";
  else if (!granted)
    message = "Automatic AI runs need your consent (inspector of an AI node).";
  else if (runs_today >= cap)
    message = pyfmt::fill("The daily limit of %s automatic AI runs is reached - they continue tomorrow (CT).",
                          {std::to_string(cap)});
  else if (!sim_market.empty())
    message = "Automatic AI runs wait: " + pyfmt::fill(SIM_TEXT, {sim_market, sim_market}) + ".";

  json sim = json::array();
  for (const auto& m : simulated) sim.push_back(m);
  return json{{"armed", static_cast<int64_t>(armed.size())},
              {"scheduled", std::move(rows)},
              {"running", running},
              {"lastEval", last_eval ? json(last_eval) : json(nullptr)},
              {"message", message},
              {"slow", slow},
              {"auto", on},
              {"consent", granted},
              {"aiRunsToday", runs_today},
              {"aiRunsPerDay", cap},
              {"autoBlock", auto_block},
              {"simulated", std::move(sim)},
              {"epoch", epoch_}};
}

// ---------------------------------------------------------------------------
// Gates

std::string BuilderService::_auto_gate(const std::string& key, _UserState& st, const json& strategy,
                                       const json& node, const json& rights, int64_t now) {
  // Returns the first reason against an automatic run, or an empty string when it may go on.
  // _schedule_ai stores the text as the node's mark, which status() shows and in part compares.
  if (!auto_enabled()) return "auto runs off";
  if (!_consent_granted(key)) return "needs consent";
  if (!include_block(params_of(node), rights, root_of(strategy)).empty()) return "data locked";
  // Locked as late as this because _consent_granted above takes the same mutex.
  std::lock_guard lock(mu_);
  // The count does not include the run being judged. With a limit of 5, a count of 4 passes and
  // _start_run raises it to 5; the next automatic run of that day is refused.
  if (_runs_today(st, now) >= max_runs_per_day()) return "daily cap reached";
  return "";
}

// True when the run would use a model on the local Ollama, so that the scheduler waits while that
// is locked. An Ollama model that resolves to a cloud one need not wait.
bool BuilderService::_local_ollama(const json& params) const {
  if (pyfmt::lower_ascii(pyfmt::collapse_space(_text_field(params, "provider"))) != "ollama") return false;
  try {
    return !builder_ai::effective_model(settings_, "ollama", _text_field(params, "model")).cloud;
  } catch (const std::exception&) {
    // When the model cannot be resolved the run counts as local, which makes it wait for the lock
    // instead of going past it.
    return true;
  }
}

// The check shared by _start_run, just before the registry's start, and _job_work, just before the
// provider is asked. No value means the run may go on. The why field tells the scheduler that a
// refusal is settled and its trigger can be forgotten.
std::optional<json> BuilderService::_start_refusal(const std::string& key, const std::string& sid,
                                                   const std::string& kind) {
  bool seated = false;
  try {
    // An exception from may_start counts as not signed in, so an error in that check refuses the
    // run.
    seated = may_start(key);
  } catch (...) {
    seated = false;
  }
  if (!seated)
    return json{{"ok", false}, {"code", "seat"}, {"job", nullptr}, {"error", SEAT_TEXT}, {"why", "signed out"}};
  // A manual run needs the signed-in account alone; automatic kinds also need the station switch,
  // consent and a strategy that is still armed. The daily limit is left out on purpose of order:
  // the run is already counted, so the last one allowed, 5 of 5, would refuse itself.
  if (kind == "schedule" || kind == "trigger") {
    std::string why;
    if (!auto_enabled()) {
      why = "auto runs off";
    } else if (!_consent_granted(key)) {
      why = "needs consent";
    } else {
      std::lock_guard lock(mu_);
      auto it = users_.find(key);
      if (it == users_.end() || !it->second->armed.count(sid)) why = "disarmed";
    }
    if (!why.empty()) return json{{"ok", false}, {"code", "gate"}, {"job", nullptr}, {"error", why}, {"why", why}};
  }
  return std::nullopt;
}

builder::Needs BuilderService::_ai_needs(const json& strategy, const json& node, const json& rights) const {
  // With nodes and links emptied, needs_of reports what the strategy asks for by itself. The needs
  // of this one AI node are added below, and those of other nodes stay out of the request.
  json bare = strategy;
  bare["nodes"] = json::array();
  bare["links"] = json::array();
  builder::Needs needs = builder::needs_of(bare);
  needs.price = true;
  const std::string tf = _text_field(strategy, "tf");
  if (!tf.empty()) needs.ask_tf(tf, static_cast<int64_t>(builder_ai::MAX_BARS) + 1);
  const json& params = params_of(node);
  const std::vector<std::string> include = _include_of(params);
  const auto has = [&](const char* k) { return std::find(include.begin(), include.end(), k) != include.end(); };
  needs.profile = needs.profile || has("profile");
  needs.levels = needs.levels || has("levels");
  needs.big = needs.big || has("bigtrades");
  needs.news = needs.news || has("news");
  // Set outright, unlike the flags above that keep what needs_of asked for. Analytics needs both
  // the node's include list and a tv right that is the literal true.
  needs.analytics = has("analytics") && rights.is_object() && _field(rights, "tv") == json(true);
  json inc = json::array();
  for (const auto& k : include) inc.push_back(k);
  needs.extra["ai"] = json{{"nodeId", _text_field(node, "id")}, {"tf", tf}, {"include", inc}};
  return needs;
}

// ---------------------------------------------------------------------------
// Scheduling

tasks::Task<void> BuilderService::_schedule_ai(_UserState& st, std::string key, json rights, CtxFactory factory,
                                               int64_t now, std::map<std::string, std::string> feed_codes) {
  // The pass copies the state under the lock, lines up waiting triggers ahead of scheduled nodes,
  // and takes the line through the checks until one run has started. The remaining candidates are
  // still examined, so that each that is held back carries a mark for status().
  const int64_t me = min_every();
  std::vector<json> strategies;
  std::map<std::string, const json*> by_id;
  json last_runs;
  std::vector<std::pair<int64_t, NodeKey>> pending;
  {
    std::lock_guard lock(mu_);
    strategies.reserve(st.armed.size());
    for (const auto& [sid, s] : st.armed) strategies.push_back(s);
    last_runs = last_runs_json(st.last_runs);
    // A trigger is dropped when it has waited longer than TRIGGER_PENDING_MS or its strategy is no
    // longer armed; one that has waited exactly that long stays. Erasing returns the next
    // iterator, so the loop advances by hand.
    for (auto it = st.pending.begin(); it != st.pending.end();) {
      if (now - it->second > TRIGGER_PENDING_MS || !st.armed.count(it->first.first))
        it = st.pending.erase(it);
      else
        ++it;
    }
    // The time is put first in the pair, so the sort below serves the oldest trigger first and
    // settles equal times by the node key.
    for (const auto& [k, t] : st.pending) pending.emplace_back(t, k);
    // Marks describe the latest pass. Cleared here, a node that is no longer a candidate does not
    // keep an old reason.
    st.sched.clear();
  }
  std::sort(pending.begin(), pending.end());
  // The map points into the strategies vector, which is complete by now and must not grow or be
  // reordered while the map is in use.
  for (const auto& s : strategies) by_id[_text_field(s, "id")] = &s;

  std::vector<std::pair<std::string, std::string>> due;
  try {
    due = builder_ai::due_ai_nodes(strategies, last_runs, now, me);
  } catch (const std::exception& e) {
    slog()->warn("builder: due_ai_nodes failed: {}", e.what());
    // With the schedule unknown the pass goes on with the triggers alone; scheduled nodes are
    // computed again on the next one.
    due.clear();
  }

  struct Candidate {
    NodeKey key;
    std::string kind;
  };
  std::vector<Candidate> candidates;
  // A node that is both triggered and due is lined up once, as a trigger. Its start records the
  // last run in the same way, so the schedule also counts on from there.
  std::set<NodeKey> triggered;
  for (const auto& [t, k] : pending) {
    candidates.push_back({k, "trigger"});
    triggered.insert(k);
  }
  for (const auto& d : due)
    if (!triggered.count(d)) candidates.push_back({d, "schedule"});

  bool started = false;
  for (const Candidate& c : candidates) {
    const auto& [sid, nid] = c.key;
    const bool trig = c.kind == "trigger";
    // Forgets the candidate's trigger. A scheduled candidate has nothing stored to forget;
    // due_ai_nodes works it out anew on each pass.
    const auto drop = [&] {
      if (!trig) return;
      std::lock_guard lock(mu_);
      st.pending.erase(c.key);
    };
    const auto mark = [&](const std::string& state) {
      std::lock_guard lock(mu_);
      st.sched[c.key] = state;
    };
    auto sit = by_id.find(sid);
    const json* node = sit == by_id.end() ? nullptr : ai_node(*sit->second, nid);
    if (!node) {
      drop();
      continue;
    }
    const json& strategy = *sit->second;
    const std::string root = root_of(strategy);
    auto fc = feed_codes.find(root);
    // A market missing from the map counts as having no live data, while an entry with an empty
    // code lets the run go on.
    const std::string code = fc == feed_codes.end() ? std::string("no live data") : fc->second;
    if (!code.empty()) {
      drop();
      mark(code);
      continue;
    }
    const json& params = params_of(*node);
    if (trig && !builder_ai::trigger_allowed(params, builder_ai::last_run_of(last_runs, sid, nid), now, root, me)) {
      drop();
      // trigger_allowed gives a plain no, so the hours are checked once more to find the right
      // mark: inside the hours it must have been the cooldown.
      mark(builder_ai::market_hours_ok(root, now, builder_ai::hours_of(params)) ? "cooldown" : "outside hours");
      continue;
    }
    const std::string gate = _auto_gate(key, st, strategy, *node, rights, now);
    if (!gate.empty()) {
      drop();
      mark(gate);
      continue;
    }
    // The trigger is kept here, since a running job is a passing obstacle; a later pass tries it
    // again until it expires. The loop continues instead of ending so that the other candidates
    // get their marks.
    if (started || !jobs_ || jobs_->busy(key)) {
      mark("queued");
      continue;
    }
    // Also a passing obstacle, so the trigger stays. Moving on lets a later candidate with another
    // provider start in this same pass.
    if (_local_ollama(params) && jobs_->ollama_locked()) {
      mark("waiting for Ollama");
      continue;
    }
    auto start = _start_run(st, key, strategy, *node, c.kind, rights, factory, now, true);
    const json answer = co_await std::move(start);
    // Taken after the await and held to the end of this loop round, which contains no further
    // await. Holding it across the suspension would block other users of mu_ for as long as the
    // start takes.
    std::lock_guard lock(mu_);
    // Three outcomes: a started run uses up its trigger; a refusal with a why is settled and uses
    // it up as well; an answer without a why, such as a busy registry, leaves the trigger waiting
    // as queued.
    if (_field(answer, "ok") == json(true)) {
      started = true;
      st.pending.erase(c.key);
      st.sched[c.key] = "running";
    } else if (const std::string why = _text_field(answer, "why"); !why.empty()) {
      st.pending.erase(c.key);
      st.sched[c.key] = why;
    } else {
      st.sched[c.key] = "queued";
    }
  }
}

// ---------------------------------------------------------------------------
// Start

tasks::Task<json> BuilderService::_start_run(_UserState& st, std::string key, json strategy, json node,
                                             std::string kind, json rights, CtxFactory factory, int64_t now,
                                             bool count) {
  // Notes the run's time, and its place in the daily count if asked to, saves both, and then
  // checks and starts. When the start is refused, both are put back in memory and in the store.
  // The registry's answer or the refusal is returned.
  const std::string sid = _text_field(strategy, "id");
  const std::string nid = _text_field(node, "id");
  const std::string lr_key = sid + ":" + nid;
  const std::string today = _ct_day(now);
  // Left without a value when the node has not run before, so that undoing the start can remove
  // the entry instead of writing a false time.
  std::optional<int64_t> old_run;
  json old_day, my_day, rows = json::object();
  {
    std::lock_guard lock(mu_);
    if (auto it = st.last_runs.find(lr_key); it != st.last_runs.end()) old_run = it->second;
    st.last_runs[lr_key] = now;
    rows[LAST_RUN_META] = last_runs_json(st.last_runs);
    if (count) {
      old_day = st.day;
      const int64_t c = _runs_today(st, now);
      // _runs_today already handles the change of day: a stored 7 from yesterday becomes a count
      // of 1 under today, and a 7 from today becomes 8.
      st.day = json{{"day", today}, {"count", c + 1}};
      my_day = st.day;
      rows[AI_DAY_META] = st.day;
    }
  }
  // Written before the run starts: a crash after the start waits for the node's
  // next due time instead of starting it again at once. A failure passes.
  auto write = [this, key, rows, now] { store_->set_metas(key, rows, now); };
  co_await _work(write);

  // No await from the check to the registry's start.
  json answer;
  if (auto refusal = _start_refusal(key, sid, kind)) {
    answer = std::move(*refusal);
  } else if (!jobs_) {
    answer = json{{"ok", false}, {"code", "unavailable"}, {"job", nullptr}, {"error", NO_REGISTRY_TEXT}};
  } else {
    const json job_key = {{"strategyId", sid}, {"nodeId", nid}, {"kind", kind}};
    // The lambda holds copies of all it needs, because the job goes on after this coroutine has
    // returned and its frame is gone.
    builder_ai::BuilderAiJobs::Work work = [this, key, strategy, node, kind, rights,
                                            factory](const process::CancelToken& token) {
      return _job_work(key, strategy, node, kind, rights, factory, token);
    };
    answer = jobs_->start(key, job_key, std::move(work));
  }
  if (_field(answer, "ok") == json(true)) co_return answer;

  // Refused: what this start wrote goes back, unless something newer replaced it.
  json restored = json::object();
  {
    std::lock_guard lock(mu_);
    // The entry is undone only if it still holds this start's time. Say it was 1000 and this start
    // wrote 5000: a 5000 goes back to 1000, but a 6000 written meanwhile by another start stays.
    if (auto it = st.last_runs.find(lr_key); it != st.last_runs.end() && it->second == now) {
      if (old_run)
        it->second = *old_run;
      else
        st.last_runs.erase(it);
    }
    restored[LAST_RUN_META] = last_runs_json(st.last_runs);
    if (count) {
      // The same rule for the daily count: if another run has raised it since, the objects differ
      // and the newer count stands.
      if (st.day == my_day) st.day = old_day;
      restored[AI_DAY_META] = st.day;
    }
  }
  auto rewrite = [this, key, restored, now] { store_->set_metas(key, restored, now); };
  co_await _work(rewrite);
  co_return answer;
}

// ---------------------------------------------------------------------------
// The job

json BuilderService::_refused(const std::string& code, const std::string& error, const std::string& kind,
                              const std::string& sid, const json& node) {
  // The result of a run stopped before its provider was asked. No record is written for it, which
  // the runId of 0 shows; provider and model are the texts entered in the node.
  const json& params = params_of(node);
  return json{{"ok", false},
              {"code", code},
              {"error", error},
              {"kind", kind},
              {"strategyId", sid},
              {"nodeId", _text_field(node, "id")},
              {"runId", 0},
              {"provider", _text_field(params, "provider")},
              {"model", _text_field(params, "model")},
              {"text", ""}};
}

// The path of one run: build the context, check the feed, pack the data in a worker, check the
// start conditions again, ask the provider, then record through _finish_run. A cancellation leaves
// as an exception; refusals and a missing context come back as results with ok false.
tasks::Task<json> BuilderService::_job_work(std::string key, json strategy, json node, std::string kind, json rights,
                                            CtxFactory factory, process::CancelToken token) {
  const std::string sid = _text_field(strategy, "id");
  const json params = params_of(node);
  const std::string root = root_of(strategy);
  const builder::Needs needs = _ai_needs(strategy, node, rights);

  // A cancel marks the job and fires its token at once, while a worker step the
  // job awaits still finishes: the token is looked at after every wait before
  // the provider is asked, and a cancelled run asks nothing and records nothing.
  const auto cancelled_before_asking = [&token] {
    if (token.cancelled()) throw ai_bridge::Cancelled();
  };
  builder::ContextPtr ctx;
  std::exception_ptr failed;
  try {
    ctx = co_await _ctx(factory, key, needs);
  } catch (...) {
    failed = std::current_exception();
  }
  cancelled_before_asking();
  if (failed) {
    // A cancellation passes on, while another failure is logged and handled like a missing
    // context, so the run still ends with a result and a record.
    if (ai_cancel(failed)) std::rethrow_exception(failed);
    slog()->warn("builder: context for the AI run failed: {}", ai_what(failed));
    ctx = nullptr;
  }
  // A context object with no market, live data, bars or meta is as good as none. This outcome goes
  // through _finish_run and so appears in the history, unlike the refusals further down.
  if (!ctx || (ctx->root.empty() && !ctx->live && !ctx->bars && !ctx->meta)) {
    json result = {{"ok", false},
                   {"provider", _text_field(params, "provider")},
                   {"model", _text_field(params, "model")},
                   {"cloud", false},
                   {"error", NO_CONTEXT_TEXT},
                   {"ts", _now()}};
    auto finish = _finish_run(key, sid, node, kind, std::move(result));
    co_return co_await std::move(finish);
  }
  const int64_t now = _now();
  if (!ctx->rights || ctx->root.empty() || !ctx->dataNow) {
    // The gaps are filled on a copy, so the context object the factory handed over stays as it was
    // for others that may hold it.
    auto copy = std::make_shared<builder::EvalContext>(*ctx);
    if (!copy->rights) copy->rights = std::make_shared<const json>(rights);
    if (copy->root.empty()) copy->root = root;
    if (!copy->dataNow) copy->dataNow = static_cast<double>(now);
    ctx = std::move(copy);
  }
  const auto [code, text] = feed_block(ctx.get(), root);
  // Simulated data stops a run of whatever kind. Other feed problems stop automatic runs, while a
  // manual one goes on with the data there is.
  if (code == "simulated") co_return _refused("simulated", text, kind, sid, node);
  if (!code.empty() && kind != "manual") co_return _refused("no_live", text, kind, sid, node);

  const json include = _field(params, "include");
  // Runs in a worker and holds its own share of the context, so the data stays alive for as long
  // as the packing takes.
  auto pack = [ctx, include, rights, now] { return builder_ai::build_ai_context(*ctx, include, rights, now); };
  const json packet = co_await _work(pack);
  cancelled_before_asking();

  // Building the context and the packet takes time in which the account may have signed out,
  // withdrawn consent or disarmed the strategy.
  if (auto refusal = _start_refusal(key, sid, kind))
    co_return _refused(_text_field(*refusal, "code"), _text_field(*refusal, "error"), kind, sid, node);

  // Asked from here (once the runner is past the local-model gate): a
  // cancellation is recorded before it passes.
  json result;
  // Turned off by CancelledUnasked alone, whose handler must stand before the catch-all to be
  // reached. The exceptions are kept in a variable because a coroutine cannot await inside a catch
  // block, and writing the cancelled record needs an await.
  bool asked = true;
  try {
    builder_ai::RunOptions options;
    options.token = token;
    const auto text_or_empty = [&](const char* k) { return json(_text_field(params, k)); };
    auto ask = jobs_->ask(settings_, text_or_empty("provider"), text_or_empty("model"), text_or_empty("effort"),
                          text_or_empty("prompt"), packet, std::move(options));
    result = co_await std::move(ask);
  } catch (const builder_ai::CancelledUnasked&) {
    asked = false;
    failed = std::current_exception();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Real errors, and cancellations before the provider was asked, leave here without a record.
    // What remains is a run cancelled after its request began, which gets one.
    if (!ai_cancel(failed) || !asked) std::rethrow_exception(failed);
    // The registry's cancel was terminal: the next await would throw at once. The
    // record is written anyway; a second cancellation meanwhile is ignored.
    co_await asio::this_coro::reset_cancellation_state();
    auto audit = [this, key, sid, node, kind] { _record_cancelled(key, sid, node, kind); };
    co_await _work(audit);
    // The cancellation is passed on after the record is written, so the job still ends as
    // cancelled and not as a finished run.
    std::rethrow_exception(failed);
  }
  auto finish = _finish_run(key, sid, node, kind, std::move(result));
  co_return co_await std::move(finish);
}

// Records a run in a worker and shapes the answer for the job. A result that is not an object is
// replaced by a failed one, so there is something to record in that case too.
tasks::Task<json> BuilderService::_finish_run(std::string key, std::string sid, json node, std::string kind,
                                              json result) {
  if (!result.is_object()) result = json{{"ok", false}, {"error", NO_RESULT_TEXT}};
  // Filled in before recording, so the stored run, the cached view and the answer carry the same
  // time.
  if (!result.contains("ts") || !result["ts"].is_number()) result["ts"] = _now();
  const std::string nid = _text_field(node, "id");
  auto record = [this, key, sid, nid, kind, result] { return _record_and_note(key, sid, nid, kind, result); };
  const int64_t run_id = co_await _work(record);
  json out = {{"runId", run_id}, {"kind", kind}, {"strategyId", sid}, {"nodeId", nid}};
  for (const char* f : RESULT_FIELDS)
    if (result.contains(f)) out[f] = result[f];
  // Overwrites the copied field with a strict boolean: a missing ok or the number 1 becomes false,
  // as it does in the stored record.
  out["ok"] = _field(result, "ok") == json(true);
  // Cut by code points, so a character of several bytes is not split. The stored payload keeps the
  // full text.
  out["text"] = pyfmt::cp_prefix(_text_field(result, "text"), RESULT_TEXT_MAX);
  co_return out;
}

// Gives the stored payload a fixed shape whatever the provider returned: a list of the wrong type
// becomes an empty one and a number of the wrong type becomes null, so readers find the same
// fields in each record.
json BuilderService::_run_payload(const json& r) {
  const auto list = [&](const char* k) { return _field(r, k).is_array() ? _field(r, k) : json::array(); };
  const auto num_or_null = [&](const char* k) { return _field(r, k).is_number() ? _field(r, k) : json(nullptr); };
  return json{{"promptChars", num_or_null("promptChars")},
              {"prompt", _text_field(r, "prompt")},
              {"text", _text_field(r, "text")},
              {"result",
               {{"bias", _field(r, "bias")},
                {"confidence", _field(r, "confidence")},
                {"alert", _field(r, "alert")},
                {"summary", _text_field(r, "summary")},
                {"levels", list("levels")},
                {"valid", _field(r, "valid")},
                {"problems", list("problems")}}},
              {"error", _text_field(r, "error")},
              {"seconds", num_or_null("seconds")},
              {"effort", _text_field(r, "effort")},
              {"droppedSections", list("droppedSections")}};
}

int64_t BuilderService::_record_run(const std::string& key, const std::string& sid, const std::string& node_id,
                                    const std::string& kind, const json& result) {
  builder_store::AiRun run;
  run.strategy_id = sid;
  run.node_id = node_id;
  // A time that is not a number is replaced by the present one.
  run.ts = _field(result, "ts").is_number() ? _int(_field(result, "ts"), _now()) : _now();
  run.kind = kind;
  run.provider = _text_field(result, "provider");
  run.model = _text_field(result, "model");
  run.cloud = _field(result, "cloud") == json(true);
  run.ok = _field(result, "ok") == json(true);
  run.payload = _run_payload(result);
  run.keep = AI_RUNS_KEPT_PER_NODE;
  run.require_strategy = true;
  return store_->add_ai_run(key, run);
}

// Updates the cached results of a strategy, which hold the newest run and the newest successful
// run per node. A null view drops the whole strategy from the cache, so that it is read afresh.
void BuilderService::_note_run(const std::string& key, const std::string& sid, const std::string& node_id,
                               const json& view) {
  std::lock_guard lock(mu_);
  auto u = users_.find(key);
  if (u == users_.end()) return;
  _UserState& st = *u->second;
  // Moves on for each noted run of a known account, even when the strategy has no cache entry to
  // update.
  ++st.ai_gen;
  auto it = st.ai.find(sid);
  if (it == st.ai.end()) return;  // the next evaluation reads the database
  if (view.is_null()) {
    st.ai.erase(it);
    return;
  }
  if (!it->second.is_object()) it->second = json::object();
  json& slot = it->second[node_id];
  if (!slot.is_object()) slot = json{{"newest", nullptr}, {"ok", nullptr}};
  // A failed run replaces newest and leaves ok alone: after run 7 succeeded and run 8 failed,
  // newest is 8 and ok is still 7.
  slot["newest"] = view;
  if (_field(view, "ok") == json(true)) slot["ok"] = view;
}

int64_t BuilderService::_record_and_note(const std::string& key, const std::string& sid, const std::string& node_id,
                                         const std::string& kind, const json& result) {
  // The store comes first, and the cache is touched for a positive id alone. If the write throws
  // or yields no row, evaluations do not see a result that the history lacks.
  const int64_t id = _record_run(key, sid, node_id, kind, result);
  if (id > 0) {
    json view = _run_view(result);
    view["id"] = id;
    view["ts"] = _int(_field(result, "ts"), _now());
    _note_run(key, sid, node_id, view);
  }
  return id;
}

// Writes the record of a run cancelled after its provider was asked. Standard exceptions are
// logged and kept inside, because the caller is about to pass on the cancellation and another
// error would take its place.
void BuilderService::_record_cancelled(const std::string& key, const std::string& sid, const json& node,
                                       const std::string& kind) {
  try {
    const json& params = params_of(node);
    const std::string provider = _text_field(params, "provider");
    std::string model = _text_field(params, "model");
    // Stands when the model cannot be resolved: the run is then recorded as a cloud one, with the
    // model text from the node.
    bool cloud = true;
    try {
      const auto em = builder_ai::effective_model(settings_, provider, model);
      model = em.model;
      cloud = em.cloud;
    } catch (const std::exception&) {
    }
    const json result = {{"ok", false}, {"provider", provider}, {"model", model},
                         {"cloud", cloud}, {"error", "cancelled"},  {"ts", _now()}};
    _record_run(key, sid, _text_field(node, "id"), kind, result);
    // The null view makes the next evaluation read the database instead of placing the cancelled
    // run in the cache.
    _note_run(key, sid, _text_field(node, "id"), nullptr);
  } catch (const std::exception& e) {
    slog()->warn("builder: audit of a cancelled AI run failed: {}: {}", builder::failure_kind(e), e.what());
  }
}

// ---------------------------------------------------------------------------
// "Run now"

tasks::Task<json> BuilderService::run_ai_now(std::string account, std::string sid, std::string node_id, json rights,
                                             CtxFactory ctx_factory) {
  // Goes from the account to the stored strategy, the node, its data rights and arguments, the
  // feed and the registry, and refuses at the first obstacle. None of these refusals touches the
  // last run time, since _start_run is reached after all of them.
  const std::string key = user_key::user_key(account);
  if (!rights.is_object()) rights = json::object();
  const auto refuse = [](const char* code, const std::string& error) {
    return json{{"ok", false}, {"code", code}, {"error", error}};
  };
  if (key.empty()) co_return refuse("login", std::string(builder_ai::AI_LOGIN_TEXT));
  if (!builder::SID_RE(sid)) co_return refuse("not_found", NO_STRATEGY_TEXT);
  auto read = [this, key, sid] { return store_->get_strategy(key, sid); };
  std::optional<json> stored = co_await _work(read);
  if (!stored || !stored->is_object()) co_return refuse("not_found", NO_STRATEGY_TEXT);
  json strategy = std::move(*stored);
  // The id asked for replaces whatever the stored object holds, because _start_run and _job_work
  // take the strategy's id from this field.
  strategy["id"] = sid;
  const json* found = ai_node(strategy, node_id);
  if (!found) co_return refuse("not_found", NO_NODE_TEXT);
  const json node = *found;
  const json& params = params_of(node);
  const std::string root = root_of(strategy);
  if (const std::string locked = include_block(params, rights, root); !locked.empty())
    co_return refuse("locked", locked);
  if (const std::string bad = builder_ai::check_model_args(_field(params, "model"), _field(params, "effort"));
      !bad.empty())
    co_return refuse("invalid", bad);
  // Stops on a feed known to be simulated. An outdated or missing entry passes here, and _job_work
  // checks the feed again on the context it builds.
  if (const auto [code, text] = _feed_state(key, root, _now()); code == "simulated")
    co_return refuse("simulated", text);
  if (!jobs_) co_return refuse("unavailable", NO_REGISTRY_TEXT);
  // An early answer that also names the running job. A job that starts after this point is met by
  // the registry's own answer further down.
  if (jobs_->busy(key)) {
    json out = refuse("busy", std::string(builder_ai::AI_BUSY_TEXT));
    const auto run = jobs_->running(key);
    out["job"] = run ? _field(*run, "job") : json(nullptr);
    co_return out;
  }
  auto loading = _loaded_state(key);
  _UserState& st = *co_await std::move(loading);
  const int64_t now = _now();
  // The last argument leaves the daily count alone, so manual runs do not use up the automatic
  // ones. The last run time is still written, and the node's schedule counts on from this run.
  auto start = _start_run(st, key, strategy, node, "manual", rights, std::move(ctx_factory), now, false);
  const json answer = co_await std::move(start);
  if (_field(answer, "ok") == json(true))
    co_return json{{"ok", true}, {"job", _field(answer, "job")}, {"state", _field(answer, "state")}};
  json out = {{"ok", false}};
  // An answer without a code or a text of its own is reported as busy.
  const std::string code = _text_field(answer, "code");
  const std::string error = _text_field(answer, "error");
  out["code"] = code.empty() ? std::string("busy") : code;
  out["error"] = error.empty() ? std::string(builder_ai::AI_BUSY_TEXT) : error;
  if (!_field(answer, "job").is_null()) out["job"] = _field(answer, "job");
  co_return out;
}

}  // namespace qzv::builder_service
