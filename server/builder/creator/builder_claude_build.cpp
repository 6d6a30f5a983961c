// One AI Creator run, the plan or the build step: the prompt, the pictures of
// the last message, the picture probe, up to four CLI calls (the first and three
// repairs), each answer judged, and one audit record when the model was asked.
// Nothing is saved or armed here.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>

#include "ai/ai_bridge.hpp"
#include "ai/ai_text.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/creator/builder_claude.hpp"
#include "builder/creator/builder_claude_internal.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_claude {

using detail::at;

namespace {

auto build_log() { return log::get("qzv.builder_claude"); }

// Both limits apply only to the audit record, not to the problems in the result.
constexpr size_t AUDIT_PROBLEMS = 20;
constexpr size_t AUDIT_PROBLEM_CHARS = 200;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string numbered(std::string_view pattern, int64_t n) { return pyfmt::fill(pattern, {std::to_string(n)}); }

// The result record with every key at its start value, in the order of the record.
json blank_result() {
  json r = json::object();
  // ok starts false and status empty, so refuse only has to add a code and a sentence.
  r["ok"] = false;
  r["reply"] = "";
  r["strategy"] = nullptr;
  r["problems"] = json::array();
  r["stats"] = _empty_stats();
  r["attempts"] = 0;
  r["repairs"] = 0;
  r["code"] = "";
  r["error"] = "";
  r["images"] = 0;
  r["seconds"] = 0.0;
  r["step"] = "";
  r["status"] = "";
  r["plan"] = nullptr;
  r["missing"] = json::array();
  r["partial"] = false;
  r["assumptions"] = json::array();
  return r;
}

// An accepted strategy goes back as a new unsaved one.
json unsaved(json strategy) {
  if (strategy.is_object()) {
    strategy.erase("id");
    strategy.erase("armed");
  }
  return strategy;
}

// What the worker settles before the first call.
struct Prep {
  std::string refusal;  // check_messages' sentence
  std::vector<std::string> image_ids;
  bool refine = false;
  size_t system_chars = 0;
  std::string conversation;
  std::string task;
  // The complete first prompt. Each repair prompt is built from it again, not from the previous
  // repair.
  std::string base;
  json share = nullptr;
  KeptPositions keep;
};

// Runs on a worker. When check_messages objects, only refusal is set and the rest keeps its
// defaults, so the caller must test refusal before it uses anything else.
Prep prepare(const BuildRequest& q, const std::string& step, const json& plan, const json& min_every) {
  Prep p;
  const CheckedMessages checked = check_messages(q.messages);
  if (!checked.error.empty()) {
    p.refusal = checked.error;
    return p;
  }
  const Conversation conv = build_messages(checked.messages, q.strategy);
  p.image_ids = conv.image_ids;
  p.conversation = conv.text;
  p.refine = !strategy_for_prompt(q.strategy).is_null();
  PromptScope scope;
  scope.rights = q.rights;
  scope.min_ai_every_min = min_every;
  scope.roots = q.known_roots;
  scope.timeframes = q.timeframes;
  const std::string system = build_system_prompt(scope);
  p.system_chars = pyfmt::cp_len(system);
  // Called with an empty system prompt and conversation, full_prompt yields just the task part,
  // which the audit excerpt needs. Line breaks at the front are stripped, and a text of line
  // breaks alone becomes empty.
  std::string task = full_prompt("", "", p.refine, q.root_default, q.tf_default, step, plan);
  const size_t lead = task.find_first_not_of('\n');
  p.task = lead == std::string::npos ? std::string() : task.substr(lead);
  p.base = full_prompt(system, conv.text, p.refine, q.root_default, q.tf_default, step, plan);
  if (p.refine) p.share = at(q.strategy, "share");
  p.keep = kept_positions(q.strategy);
  return p;
}

// The verdict on one answer and, when it is not final, the next prompt.
struct Judged {
  json verdict;
  std::string next;
};

}  // namespace

json _empty_stats() { return json{{"nodes", 0}, {"links", 0}, {"alerts", 0}, {"errors", 0}, {"warnings", 0}}; }

// Lines the pictures up with their ids and puts nullopt where an id has no picture. The list is
// then as long as ids, so the other overload can name a picture by its place.
Collected _collect_images(const std::vector<std::string>& ids, const std::map<std::string, Image>& images) {
  std::vector<std::optional<Image>> listed;
  listed.reserve(ids.size());
  for (const std::string& id : ids) {
    const auto it = images.find(id);
    listed.push_back(it == images.end() ? std::nullopt : std::optional<Image>(it->second));
  }
  return _collect_images(ids, listed);
}

// Checks presence, real type and size picture by picture, and the total only at the end. A failure
// returns an empty image list, so callers get the full set or none. If the second picture is too
// large and the third is gone, the answer is "too_big" for number 2.
Collected _collect_images(const std::vector<std::string>& ids, const std::vector<std::optional<Image>>& images) {
  Collected out;
  if (ids.empty()) return out;
  const bool usable = images.size() == ids.size();
  size_t total = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i + 1);
    if (!usable || !images[i]) return {{}, "bad_image", numbered(PICTURE_GONE_TEXT, n)};
    const Image& img = *images[i];
    const std::string real = sniff_image(img.bytes);
    // The bytes decide the type. An empty declared type is accepted, a contradicting one is not,
    // and the sniffed type is the one stored for the call.
    if (real.empty() || (!img.mime.empty() && img.mime != real)) return {{}, "bad_image", numbered(PICTURE_TYPE_TEXT, n)};
    if (img.bytes.size() > IMAGE_MAX_BYTES) return {{}, "too_big", numbered(PICTURE_BIG_TEXT, n)};
    total += img.bytes.size();
    out.images.push_back(Image{img.bytes, real});
  }
  if (total > IMAGES_TOTAL_MAX_BYTES) return {{}, "too_big", std::string(PICTURES_BIG_TEXT)};
  return out;
}

// Returns a function that can be called without a check: with no callback it does nothing,
// otherwise it fills in the missing fields. So {"phase": "probe"} arrives with attempt 0, repair 0
// and problems 0.
ProgressFn _progress_fn(BuildJobs::Progress callback) {
  if (!callback) return [](const json&) {};
  return [callback = std::move(callback)](const json& fields) {
    json report = {{"phase", ""}, {"attempt", 0}, {"repair", 0}, {"maxRepairs", MAX_REPAIRS}, {"problems", 0}};
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) report[it.key()] = it.value();
    try {
      callback(report);
    } catch (const std::exception& e) {
      build_log()->debug("builder_claude: progress callback failed: {}", e.what());
    } catch (...) {
      build_log()->debug("builder_claude: progress callback failed");
    }
  };
}

tasks::Task<void> _call_audit(boost::asio::thread_pool& pool, AuditFn audit, json entry) {
  if (!audit) co_return;
  // The station's callback writes the builder database: a worker's job.
  auto job = [audit = std::move(audit), entry = std::move(entry)]() -> std::string {
    // Exceptions are turned into text inside the job, so a failed audit write ends in a warning
    // and does not replace the result or the failure that run_build is about to hand on.
    try {
      audit(entry);
      return {};
    } catch (const std::exception& e) {
      return builder::failure_kind(e) + ": " + e.what();
    } catch (...) {
      return "unknown failure";
    }
  };
  const std::string failed = co_await tasks::on_worker(pool, std::move(job));
  if (!failed.empty()) build_log()->warn("builder_claude: audit of a build failed: {}", failed);
}

json _audit_entry(const AuditParts& a) {
  std::string text;
  // Two answers A and B become "--- attempt 1 ---", A, a blank line, "--- attempt 2 ---", B. The
  // cut to AUDIT_TEXT_CHARS comes after the joining, so later answers are lost first.
  for (size_t i = 0; i < a.answers.size(); ++i) {
    if (i) text += "\n\n";
    text += "--- attempt " + std::to_string(i + 1) + " ---\n" + a.answers[i];
  }
  json images = json::array();
  for (const Image& img : a.images) images.push_back(json{{"mime", img.mime}, {"bytes", img.bytes.size()}});
  json problems = json::array();
  if (a.problems.is_array())
    for (const json& p : a.problems) {
      // The count is of messages already taken, so warnings do not use up the 20 places.
      if (problems.size() >= AUDIT_PROBLEMS) break;
      if (at(p, "level") != "error") continue;
      const json& m = at(p, "message");
      problems.push_back(pyfmt::cp_prefix(m.is_string() ? m.get<std::string>() : ai_text::scalar_text(m),
                                          AUDIT_PROBLEM_CHARS));
    }
  json payload = json::object();
  payload["prompt"] = pyfmt::cp_prefix(a.excerpt, AUDIT_PROMPT_CHARS);
  payload["promptChars"] = a.prompt_chars;
  payload["text"] = pyfmt::cp_prefix(text, AUDIT_TEXT_CHARS);
  payload["attempts"] = a.attempts;
  payload["effort"] = a.effort;
  payload["images"] = std::move(images);
  payload["imageCount"] = a.images.size();
  payload["error"] = a.error;
  payload["refine"] = a.refine;
  payload["problems"] = std::move(problems);
  payload["result"] = json{{"name", a.name}, {"stats", a.stats.is_object() ? a.stats : _empty_stats()}};
  payload["step"] = a.step;
  payload["status"] = a.status;
  json entry = json::object();
  entry["user"] = a.user;
  entry["strategyId"] = "";
  entry["nodeId"] = "build";
  entry["kind"] = "build";
  entry["ts"] = _now_ms();
  entry["provider"] = "claude";
  entry["model"] = a.model;
  entry["cloud"] = true;
  entry["ok"] = a.ok;
  entry["payload"] = std::move(payload);
  return entry;
}

// Works in three stages: checks that refuse before the model is asked and leave no audit record,
// the loop of calls and verdicts, and the audit with the result. Refusals and invalid answers come
// back as a record with ok false. A cancel or a standard exception inside the loop is audited if a
// call was begun, and then thrown on.
tasks::Task<json> run_build(Settings settings, BuildRequest q, BuildDeps deps) {
  const auto clock = deps.clock_s ? deps.clock_s : std::function<double()>(steady_seconds);
  const double started = clock();
  json r = blank_result();
  int64_t attempts = 0;
  // Called by each refusal and once at the end. Repairs are attempts minus one but not below 0, so
  // a run refused before the first call reports 0 for both.
  const auto finish = [&]() -> json {
    r["attempts"] = attempts;
    r["repairs"] = std::max<int64_t>(0, attempts - 1);
    r["seconds"] = pyfmt::round_to(std::max(0.0, clock() - started), 1);
    return r;
  };
  const auto refuse = [&](std::string_view code, std::string text) {
    r["code"] = code;
    r["error"] = std::move(text);
    return finish();
  };
  if (!deps.pool) co_return refuse("internal", "the build has no worker pool");
  boost::asio::thread_pool& pool = *deps.pool;
  if (!deps.cli.pool) deps.cli.pool = &pool;
  const ProgressFn report = _progress_fn(deps.progress);

  // 1-2. The step, and a confirmed plan that must clean (a plan step sets it aside).
  const std::string step = q.step.is_string() ? q.step.get<std::string>() : std::string();
  if (step != "plan" && step != "build") co_return refuse("bad_request", std::string(STEP_BAD));
  r["step"] = step;
  json plan = nullptr;
  if (!q.plan.is_null()) {
    auto clean = [raw = q.plan, rights = q.rights] { return clean_plan(raw, rights); };
    plan = co_await tasks::on_worker(pool, std::move(clean));
    // The plan is checked in the plan step too, before it is set aside, so an unusable one is
    // refused in either step.
    if (plan.is_null()) co_return refuse("bad_request", std::string(PLAN_BAD));
    if (step == "plan") plan = nullptr;
  }
  // 3-4. The minimum AI interval, then the chat and the prompts in a worker.
  const json min_every = builder::_min_every(settings.get("builder_ai_min_every_min"));
  // Captures q by reference: the coroutine's frame owns q and waits right below until the worker
  // is done.
  auto prep_job = [&q, step, plan, min_every] { return prepare(q, step, plan, min_every); };
  Prep p = co_await tasks::on_worker(pool, std::move(prep_job));
  if (!p.refusal.empty()) co_return refuse("bad_request", p.refusal);
  // 5. Model and effort.
  const ModelEffort me = _model_effort(settings, q.model, q.effort);
  // The resolved model and effort serve this check and the audit; the calls below get q.model and
  // q.effort as requested.
  if (!me.problem.empty()) co_return refuse("bad_args", me.problem);
  // 6. The pictures of the last message.
  Collected pics = _collect_images(p.image_ids, q.images);
  if (!pics.code.empty()) co_return refuse(pics.code, pics.text);
  r["images"] = pics.images.size();
  // 7. A CLI that cannot read pictures is found out before the model is asked.
  if (!pics.images.empty()) {
    report({{"phase", "probe"}});
    // Each await a statement of its own: GCC 12 miscompiles co_await inside a conditional.
    ProbeResult probe;
    if (deps.prober)
      probe = co_await deps.prober(settings, deps.cli);
    else
      probe = co_await probe_images(settings, deps.cli, deps.image_runner);
    if (!probe.ok) {
      report({{"phase", "done"}});
      // The wording of the message separates the two codes: one that begins with PROBE_FAILED is a
      // check that went wrong, any other means that pictures are not supported.
      const bool transient = probe.message.starts_with(PROBE_FAILED);
      co_return refuse(transient ? "images_check_failed" : "images_unsupported",
                       probe.message.empty() ? std::string(IMAGES_UNSUPPORTED) : probe.message);
    }
  }
  // 8. The check options of every answer.
  CheckOptions opts;
  opts.root_default = q.root_default;
  opts.tf_default = q.tf_default;
  opts.known_roots = q.known_roots;
  opts.canonical_tf = q.canonical_tf;
  opts.min_ai_every_min = min_every;
  opts.now_ms = q.now_ms;
  opts.share_default = p.share;
  opts.keep = p.keep;

  // 9. Up to four calls, one after another.
  const json limit = _limit(settings);
  std::vector<std::string> answers;
  std::optional<json> gap;  // {missing, reply} of a gap whose partial failed the check
  bool had_strategy = false;
  std::string name;
  int64_t previous_errors = 0;
  // Set just before the first call; it decides whether a cancelled or failed run leaves an audit
  // record.
  bool asked = false;
  std::string prompt = p.base;
  json last_verdict = nullptr;
  // co_await is not allowed inside a catch handler, so the handlers store the exception and the
  // audit is awaited after the try block.
  std::exception_ptr failure;
  std::string failure_text;
  bool cancelled = false;
  try {
    for (int a = 1; a <= 1 + MAX_REPAIRS; ++a) {
      report({{"phase", a == 1 ? (step == "plan" ? "planning" : "asking") : "repairing"},
              {"attempt", a},
              {"repair", a - 1},
              {"problems", previous_errors}});
      // Stands before asked is set, so a cancel seen here on the first round leaves no audit
      // record.
      if (deps.cli.cancel.cancelled()) throw ai_bridge::Cancelled();
      asked = true;
      attempts = a;
      std::optional<Triple> answer;
      // Pictures go with the first call only; repairs are text calls.
      if (a == 1 && !pics.images.empty()) {
        if (deps.image_runner)
          answer = co_await deps.image_runner(settings, prompt, pics.images, q.model, q.effort, limit, deps.cli);
        else
          answer = co_await run_claude_images(settings, prompt, pics.images, q.model, q.effort, limit, deps.cli);
      } else if (deps.text_runner) {
        answer = co_await deps.text_runner(settings, prompt, q.model, q.effort, limit, deps.cli);
      } else {
        answer = co_await run_claude_text(settings, prompt, q.model, q.effort, limit, deps.cli);
      }
      const Triple t = _triple(answer);
      if (!t.ok) {
        // A failed call is not repaired: the loop ends, and a gap remembered from an earlier
        // answer is not used. Reply and problems of the last judged answer stay in the result.
        r["code"] = t.code.empty() ? std::string("cli") : t.code;
        std::string why = _safe_error(t.text);
        r["error"] = why.empty() ? std::string(CLAUDE_FAILED) : why;
        break;
      }
      answers.push_back(t.text);
      report({{"phase", "checking"}, {"attempt", a}, {"repair", a - 1}});
      auto judge = [text = t.text, step, plan, rights = q.rights, opts, base = p.base, a] {
        Judged j;
        j.verdict = _judge(text, step, plan, rights, opts);
        // The last allowed answer (a = 4 with three repairs) has no follow-up, so no prompt is
        // built for it. Otherwise the next prompt is made from base, this answer and its problems;
        // earlier answers are not passed in, so they do not pile up.
        if (j.verdict["final"] != true && a <= MAX_REPAIRS)
          j.next = repair_prompt(base, text, j.verdict["problems"], a, step, j.verdict["repair_partial"] == true);
        return j;
      };
      Judged j = co_await tasks::on_worker(pool, std::move(judge));
      // A cancel during the judgement (the worker still finishes it) ends the run
      // as cancelled, never with the verdict.
      if (deps.cli.cancel.cancelled()) throw ai_bridge::Cancelled();
      const json& v = j.verdict;
      last_verdict = v;
      // Written for each verdict, final or not, so a run that ends as invalid still shows the last
      // answer's reply, figures and problems.
      r["reply"] = v["reply"];
      r["stats"] = v["stats"];
      r["assumptions"] = v["assumptions"];
      r["problems"] = _for_operator(v["problems"]);
      previous_errors = builder_ai::whole_number(v["errors"]).value_or(0);
      if (!v["checked"].is_null()) {
        had_strategy = true;
        name = detail::str(at(v["checked"], "name"));
      }
      // An answer that is neither leaves the remembered gap in place, while one that gives a
      // strategy clears it. A gap followed by three answers that are neither ends as a gap; with a
      // failing strategy in between, the run ends as invalid.
      if (!v["gap"].is_null())
        gap = v["gap"];
      else if (v["answered"] == "strategy")
        gap.reset();
      if (v["final"] == true) {
        r["ok"] = true;
        r["status"] = v["status"];
        r["strategy"] = unsaved(v["strategy"]);
        r["plan"] = v["plan"];
        r["missing"] = v["missing"];
        r["partial"] = v["partial"];
        r["code"] = "";
        r["error"] = "";
        break;
      }
      // On the last attempt a remembered gap still counts as success, but without its partial
      // strategy. Otherwise one of three sentences is chosen: this answer held a strategy with
      // problems, an earlier one held a strategy, or none did.
      if (a == 1 + MAX_REPAIRS) {
        if (gap) {
          r["ok"] = true;
          r["status"] = "gap";
          r["strategy"] = nullptr;
          r["missing"] = (*gap)["missing"];
          r["partial"] = false;
          r["reply"] = _dropped_reply(detail::str((*gap)["reply"]));
        } else {
          r["code"] = "invalid";
          if (!v["checked"].is_null())
            r["error"] = pyfmt::fill(STILL_PROBLEMS_TEXT, {std::to_string(previous_errors), std::to_string(MAX_REPAIRS)});
          else if (had_strategy)
            r["error"] = numbered(LOST_STRATEGY_TEXT, MAX_REPAIRS);
          else
            r["error"] = numbered(NO_STRATEGY_TEXT, 1 + MAX_REPAIRS);
        }
        break;
      }
      prompt = std::move(j.next);
    }
  } catch (const ai_bridge::Cancelled&) {
    cancelled = true;
    failure = std::current_exception();
  } catch (const boost::system::system_error& e) {
    // The task's own cancellation aborting a wait is a cancel too.
    cancelled = e.code() == boost::asio::error::operation_aborted;
    failure = std::current_exception();
    if (!cancelled) failure_text = "failed (" + builder::failure_kind(e) + ")";
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = "failed (" + builder::failure_kind(e) + ")";
  }

  AuditParts audit;
  audit.user = q.user;
  audit.model = me.model;
  audit.effort = me.effort;
  // The system prompt appears in the excerpt only as a sentence with its length, while
  // prompt_chars counts the whole first prompt.
  audit.excerpt = numbered(SYSTEM_EXCERPT, static_cast<int64_t>(p.system_chars)) + "\n\n" + p.conversation + "\n\n" +
                  p.task;
  audit.prompt_chars = static_cast<int64_t>(pyfmt::cp_len(p.base));
  audit.answers = answers;
  audit.images = pics.images;
  audit.refine = p.refine;
  audit.step = step;
  audit.name = name;
  if (failure) {
    // A cancelled or failed run still leaves its record, then the failure goes on.
    if (asked) {
      audit.ok = false;
      audit.attempts = std::max<int64_t>(1, attempts);
      audit.error = cancelled ? std::string("cancelled") : failure_text;
      audit.problems = r["problems"];
      audit.stats = r["stats"];
      co_await _call_audit(pool, deps.audit, _audit_entry(audit));
    }
    std::rethrow_exception(failure);
  }

  // 10. Done.
  report({{"phase", "done"},
          {"attempt", attempts},
          {"repair", std::max<int64_t>(0, attempts - 1)},
          {"problems", builder_ai::whole_number(r["stats"]["errors"]).value_or(0)}});
  // Called for its effect on r, whose returned copy is not needed. The time of the audit write
  // below is not counted in seconds.
  finish();
  if (asked) {
    audit.ok = r["ok"] == true;
    audit.attempts = attempts;
    audit.error = r["error"].get<std::string>();
    audit.problems = r["problems"];
    audit.stats = r["stats"];
    audit.status = r["status"].get<std::string>();
    co_await _call_audit(pool, deps.audit, _audit_entry(audit));
  }
  co_return r;
}

}  // namespace qzv::builder_claude
