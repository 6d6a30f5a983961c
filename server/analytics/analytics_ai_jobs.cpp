// The analytics AI jobs: one run, the packet of a loader's delivery, the loader's
// packet assembly and the job table with its local-model gate.
#include "analytics/analytics_ai_jobs.hpp"

#include <cxxabi.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "ai/ai_bridge.hpp"
#include "core/store.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_ai {

namespace asio = boost::asio;

namespace {

auto jlog() { return log::get("qzv.analytics_ai"); }

// The short type name of a failure, as the error sentence shows it.
std::string type_name(const std::exception& e) {
  // The demangled name is allocated with malloc, hence std::free as the deleter. Status is 0 only
  // on success; otherwise the raw type name is used.
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  std::string full = status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
  // Keeps what follows the last "::", so std::runtime_error is shown as "runtime_error".
  const size_t colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

// Strings, fractions and absent keys all become null, so a result field is either an integer or
// null.
json int_or_null(const json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_number_integer() ? *it : json(nullptr);
}

// All three lists are present even when there is nothing to show. It serves as the starting value,
// as the fallback for absent marks and as the reset after a failed check.
json empty_marks() { return {{"levels", json::array()}, {"zones", json::array()}, {"scenarios", json::array()}}; }

// Wall-clock time for the result's "ts"; the length of a run is measured on the steady clock
// instead.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ===========================================================================
// One run

json run_analysis(const Settings& settings, const std::string& user, const json& params, const json& packet,
                  const process::CancelToken* cancel) {
  (void)user;
  // AiJobs::start has already normalised its parameters, but this function can also be called
  // directly, so it does not rely on that.
  const json p = normalise_params(params, settings);
  const std::string provider = p["provider"];
  const std::string model = p["model"];
  const std::string effort = p["effort"];
  const std::string question = p["question"];
  const Prompts pr = build_prompts(packet, provider, question, settings, model);

  // The steady clock does not jump when the system time is set. Building the prompts lies before
  // this point and is not counted; checking the marks is.
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = false;
  std::string text;
  json meta = json::object();
  // Never with a picture, never with tools.
  if (provider == "ollama") {
    // An unset, zero or negative setting means the built-in limit.
    int64_t cap = settings.integer("analytics_ai_num_predict", 0);
    if (cap <= 0) cap = OLLAMA_NUM_PREDICT;
    // Only this branch fills meta. For the other providers it stays an empty object, so their
    // measured token counts are null and the model name is the requested one.
    ai_bridge::OllamaResult r = ai_bridge::run_ollama(settings, pr.prompt, std::nullopt, model, cap, nullptr, cancel);
    ok = r.ok;
    text = std::move(r.text);
    meta = std::move(r.meta);
  } else {
    ai_bridge::CliResult r = provider == "claude"
                                 ? ai_bridge::run_claude(settings, pr.prompt, std::nullopt, model, effort, false, cancel)
                                 : ai_bridge::run_codex(settings, pr.prompt, std::nullopt, model, effort, false, cancel);
    ok = r.ok;
    text = std::move(r.text);
  }

  // These defaults stand when the provider fails, so a failed run has the same fields as a good
  // one, along with whatever text came back.
  json marks = empty_marks();
  json problems = json::array();
  std::string bias;
  json confidence = nullptr;
  std::string summary, analysis;
  bool valid = false;
  if (ok) {
    std::optional<json> answer = parse_answer(text);
    if (!answer) {
      problems.push_back(NO_JSON_PROBLEM);
      // Without JSON the bias is looked for in the prose, and "none" becomes "neutral". The run
      // still counts as ok, but its marks stay empty and valid stays false.
      bias = ai_bridge::parse_bias(text);
      if (bias == "none") bias = "neutral";
    } else {
      try {
        const json m = validate_markings(*answer, packet);
        valid = m.value("valid", false);
        problems = m.value("problems", json::array());
        marks = m.value("marks", empty_marks());
        bias = m.value("bias", std::string());
        confidence = m.value("confidence", json());
        summary = m.value("summary", std::string());
        analysis = m.value("analysis", std::string());
      } catch (const std::exception& e) {
        jlog()->error("analytics AI: checking the marks failed: {}", e.what());
        // The fields above are assigned one by one, so an error may come after some are set.
        // Marks, problems and the flag are reset together, which keeps a half-read answer from
        // passing as valid. The text of the reply is still returned.
        marks = empty_marks();
        problems = json::array({CHECK_FAILED_PROBLEM});
        valid = false;
      }
    }
  }
  const double seconds =
      pyfmt::round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1);

  // With no usable _meta an empty object takes its place, so the lookups below simply find
  // nothing.
  const json meta_block = packet.is_object() && packet.contains("_meta") && packet["_meta"].is_object()
                              ? packet["_meta"]
                              : json::object();
  // When a retired model was replaced, the result names the model that answered, even over the
  // requested one. Otherwise the requested name stays, and the reported one is used only if none
  // was requested.
  const bool replaced = meta.contains("retiredModel") && meta.contains("model") && meta["model"].is_string();
  std::string answer_model = model;
  if (replaced) {
    answer_model = meta["model"];
  } else if (answer_model.empty() && meta.contains("model") && meta["model"].is_string()) {
    answer_model = meta["model"];
  }
  std::string root = p["root"];
  // A root in the parameters wins; the packet's root only fills an empty one.
  if (root.empty() && meta_block.contains("root") && meta_block["root"].is_string()) root = meta_block["root"];
  const json as_of = int_or_null(meta_block, "asOfMs");
  json tick = nullptr;
  if (meta_block.contains("tick") && meta_block["tick"].is_number()) tick = meta_block["tick"];

  json res = json::object();
  res["ok"] = ok;
  res["provider"] = provider;
  res["model"] = answer_model;
  res["effort"] = effort;
  res["seconds"] = seconds;
  // Counts code points, not bytes, so an accented letter counts once.
  res["promptChars"] = pyfmt::cp_len(pr.prompt);
  res["promptTokens"] = ai_bridge::estimate_tokens(pr.prompt);
  res["measuredPromptTokens"] = int_or_null(meta, "measuredPromptTokens");
  res["answerTokens"] = int_or_null(meta, "answerTokens");
  res["promptCap"] = pr.cap;
  res["droppedSections"] = pr.dropped;
  res["text"] = text;
  res["bias"] = bias;
  res["confidence"] = confidence;
  res["summary"] = summary;
  res["analysis"] = analysis;
  res["marks"] = marks;
  // Valid marks also require a successful run.
  res["markingsValid"] = ok && valid;
  res["problems"] = problems;
  res["root"] = root;
  res["tf"] = p["tf"];
  res["question"] = question;
  res["asOf"] = as_of;
  res["ts"] = wall_ms();
  res["priceSpace"] = meta_block.contains("priceSpace") ? meta_block["priceSpace"] : json(nullptr);
  res["contract"] = meta_block.contains("contract") && meta_block["contract"].is_string() ? meta_block["contract"]
                                                                                           : json("");
  res["tick"] = tick;
  res["auto"] = p["auto"];
  // The field exists only after a replacement. The note is cleaned and capped like other outside
  // text.
  if (replaced) res["notes"] = json::array({clean_text(meta.value("retiredNote", json()), NOTE_TEXT_MAX)});
  return res;
}

// Accepts two forms of delivery. An object with a _meta object is a finished packet and is
// returned as it is, without looking at tf; one with "days" is raw input from which the packet is
// built here. Everything else, null included, ends in a 502 "no_data".
json context_from(const json& loaded, std::string_view tf) {
  if (loaded.is_object()) {
    auto meta = loaded.find("_meta");
    if (meta != loaded.end() && meta->is_object()) return loaded;
    if (loaded.contains("days")) {
      // Absent parts are passed as null, so a loader may deliver only the days.
      auto part = [&](const char* key) { return loaded.contains(key) ? loaded[key] : json(nullptr); };
      return build_context(loaded["days"], part("options"), part("news"), part("live"), tf);
    }
  }
  throw AnalyticsError(502, "no_data", std::string(NO_DATA_TEXT));
}

// ===========================================================================
// The data loader's packet assembly

int days_for_tf(std::string_view tf) {
  // The first entry with this exact name decides; an unknown timeframe gets the default number of
  // days.
  for (const auto& [name, days] : ANALYTICS_DAYS_FOR_TF)
    if (name == tf) return days;
  return analytics_days::DEFAULT_DAYS;
}

// Blanks the gamma data while leaving the rest, such as the trades, in place. Keys stay and only
// their values change, to null or an empty list, and keys that were absent are not added. Anything
// but an object is returned unchanged.
json _ai_options_part(const json& payload) {
  if (!payload.is_object()) return payload;
  json out = payload;
  for (const std::string& f : AI_GEX_FIELDS)
    if (out.contains(f)) out[f] = nullptr;
  for (const std::string& f : AI_GEX_LISTS)
    if (out.contains(f)) out[f] = json::array();
  return out;
}

// Gathers the inputs for one packet and builds it. The days are required, while options and news
// are extras: if either source throws, the error is logged and the packet is built without it.
// Failed days are returned as {"days": ...} without asking the other sources, a form that
// context_from also accepts.
json _ai_inputs(const json& days_answer, const std::string& root, const Overlays& overlays, bool cboe_allowed,
                const PriceAt& fut_price_at, const InputSources& sources, std::string_view tf, int64_t now_ms) {
  // The days may arrive as JSON text. Text that does not parse is no object and falls into the
  // branch below.
  json days = days_answer.is_string() ? json_out::parse_or_discarded(days_answer.get<std::string>()) : days_answer;
  if (!days.is_object() || days.value("ok", json()) != true) {
    // An object that reports a failure keeps its own code and message; only unusable input gets
    // the general one.
    if (!days.is_object()) days = {{"ok", false}, {"code", "no_data"}, {"error", "no Analytics data"}};
    return {{"days", days}};
  }
  json day_objects = json::array();
  if (days.contains("days") && days["days"].is_array())
    for (const json& d : days["days"])
      if (d.is_object()) day_objects.push_back(d);
  // Options and news are asked for from the first shown day on, by its "s0" or else its "t". With
  // neither, the start stays 0.
  int64_t start = 0;
  if (!day_objects.empty()) {
    const json& first = day_objects[0];
    if (first.contains("s0") && first["s0"].is_number()) start = first["s0"].get<int64_t>();
    else if (first.contains("t") && first["t"].is_number()) start = first["t"].get<int64_t>();
  }

  json options = nullptr;
  // One call delivers both gamma data and trades, so it is made when either overlay is on, and the
  // unwanted half is taken out afterwards.
  if (cboe_allowed && (overlays.gex || overlays.option_trades) && sources.options) {
    try {
      options = sources.options(root, start, fut_price_at);
      if (!overlays.gex) options = _ai_options_part(options);
    } catch (const std::exception& e) {
      log::get("qzv.options")->error("options {}: AI context: {}", root, e.what());
      options = nullptr;
    }
  }
  json news = nullptr;
  if (overlays.news && sources.news) {
    try {
      // The window reaches past the present so that upcoming events are included.
      news = sources.news(root, start, now_ms + AI_NEWS_AHEAD_MS, day_objects);
    } catch (const std::exception& e) {
      log::get("qzv.news")->error("news events {}: AI context: {}", root, e.what());
      news = nullptr;
    }
  }
  json packet = build_context(days, options, news, nullptr, tf, now_ms);
  // Sections are removed after the build as well. With gamma off and trades on, the options were
  // still read, so blanking the inputs alone would not guarantee that no "gex" section remains.
  if (!overlays.gex) packet.erase("gex");
  if (!overlays.option_trades) packet.erase("optionTrades");
  return packet;
}

// ===========================================================================
// The job table

AiJobs::AiJobs(Deps deps) : deps_(std::move(deps)), table_(deps_.keep_s, deps_.clock) {
  // Both are dereferenced later without a check, so their absence has to fail here. The store is
  // optional, and log_entry does nothing without it.
  if (!deps_.settings || !deps_.pool) throw std::invalid_argument("AiJobs needs the settings and the worker pool");
  if (!deps_.runner) deps_.runner = run_analysis;
}

std::shared_ptr<job_table::LoopGate> AiJobs::_ollama_gate(const asio::any_io_executor& ex) { return gate_.gate_for(ex); }

// Registers a job and returns its id at once; the work goes on in run_job. A user can have one
// active job, and a second start throws 409 "busy". The job is in the table with its cancel hook
// set before it is spawned, so it can be found and cancelled from its first step.
std::string AiJobs::start(const std::string& user, const json& params, Loader loader) {
  json p = normalise_params(params, *deps_.settings);
  table_.prune();
  if (table_.active_of(user))
    throw AnalyticsError(409, "busy", std::string(BUSY_TEXT), p.value("root", std::string()));
  auto job = std::make_shared<AiJob>();
  job->params = std::move(p);
  job->phase = PHASE_LOADING;
  table_.add(job, user);
  process::CancelToken token = job->token;
  // Captures a copy of the token and not the job, because a job whose own hook held its shared_ptr
  // would never be freed.
  job->on_cancel = [token] { token.cancel(); };
  table_.spawn(deps_.loop, job, run_job(job, std::move(loader)));
  return job->id;
}

json AiJobs::view(const AiJob& j) const {
  const json& p = j.params;
  json v = json::object();
  v["ok"] = true;
  v["job"] = j.id;
  v["state"] = j.state;
  v["phase"] = j.phase;
  for (const char* k : {"provider", "model", "effort", "root", "tf"}) v[k] = p.value(k, std::string());
  v["days"] = p.contains("days") && p["days"].is_number_integer() ? p["days"] : json(nullptr);
  v["question"] = p.contains("question") && p["question"].is_string() ? p["question"] : json("");
  // Only a real true counts; null, text or an absent value shows as false.
  v["auto"] = p.value("auto", json()) == true;
  // The table keeps times in seconds, while the view gives milliseconds.
  v["startedAt"] = static_cast<int64_t>(j.started * 1000);
  v["finishedAt"] = j.finished ? json(static_cast<int64_t>(*j.finished * 1000)) : json(nullptr);
  // An unfinished job is measured against the table's clock, so elapsed grows with each view and
  // stands still once finished is set. The lower limit of 0 covers a clock that was set back.
  const double end = j.finished ? *j.finished : table_.now();
  v["elapsed"] = pyfmt::round_to(std::max(0.0, end - j.started), 1);
  // Hidden in any state but "done", so a cancelled or failed job shows null.
  v["result"] = j.state == "done" ? j.result : json(nullptr);
  v["error"] = j.error;
  v["code"] = j.code;
  return v;
}

json AiJobs::get(const std::string& user, const std::string& id) {
  // Pruning comes first, so an expired job gives the same 404 as an id that never existed.
  table_.prune();
  auto job = table_.find(user, id);
  if (!job) throw AnalyticsError(404, "no_job", std::string(NO_JOB_TEXT));
  return view(*job);
}

bool AiJobs::cancel(const std::string& user, const std::string& id) {
  table_.prune();
  auto job = table_.find(user, id);
  if (!job) throw AnalyticsError(404, "no_job", std::string(NO_JOB_TEXT));
  // This does not wait for the run to end: run_job sees the changed state after its current wait.
  return table_.cancel(job);
}

std::optional<std::string> AiJobs::busy(const std::string& user) const {
  auto job = table_.active_of(user);
  if (!job) return std::nullopt;
  return job->id;
}

int AiJobs::cancel_all() { return table_.cancel_all(); }

namespace {
// Both arguments are taken by value so that the coroutine frame owns them while it is suspended.
// If the first task throws, the loader is never called and the error goes to whoever awaits this.
tasks::Task<json> load_after(std::shared_ptr<tasks::Task<void>> first, AiJobs::Loader loader) {
  co_await std::move(*first);
  co_return co_await loader();
}
}  // namespace

AiJobs::Loader AiJobs::after(tasks::Task<void> first, Loader loader) {
  // A shared pointer lets the returned lambda be copied although the task was moved in. The task
  // is moved out again when awaited, so the combined loader is good for one call.
  auto once = std::make_shared<tasks::Task<void>>(std::move(first));
  return [once, loader = std::move(loader)] { return load_after(once, loader); };
}

tasks::Task<void> AiJobs::log_entry(std::shared_ptr<AiJob> job, std::string response, bool ok) {
  if (!deps_.store) co_return;
  const json& p = job->params;
  // With a question the entry reads "analytics-ai: ..." and holds at most LOG_QUESTION_MAX code
  // points of it.
  std::string prompt = "analytics-ai";
  const std::string question = p.value("question", std::string());
  if (!question.empty()) prompt += ": " + pyfmt::cp_prefix(question, LOG_QUESTION_MAX);
  store::Store* st = deps_.store;
  // The worker gets its own copies of the strings and touches neither the job nor this object.
  auto write = [st, provider = p.value("provider", std::string()), root = p.value("root", std::string()),
                tf = "analytics-" + p.value("tf", std::string()), prompt, response = std::move(response),
                ok]() -> std::string {
    try {
      st->log_ai(provider, root, tf, prompt, response, ok);
      return {};
    } catch (const std::exception& e) {
      // An empty return means success, so an exception with an empty message needs a text of its
      // own.
      return e.what()[0] ? e.what() : "unknown error";
    }
  };
  const std::string failed = co_await tasks::on_worker(*deps_.pool, std::move(write));
  // A failed log write is only a warning; the state of the job does not change.
  if (!failed.empty()) jlog()->warn("AI log entry for job {} failed: {}", job->id, failed);
}

// Takes a job through loading, building the packet on a worker, waiting for the local model's gate
// and asking the provider. After each of these waits it looks at the state again, because a cancel
// can change it meanwhile and must not be overwritten with "running" or "done". Exceptions become
// the job's error, and the log entry and the on_done hook come last.
tasks::Task<void> AiJobs::run_job(std::shared_ptr<AiJob> job, Loader loader) {
  // A cancel marks the job at once; the task notices it after each wait and still
  // writes its log entry, so later waits must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancelled = [&] { return job->state == "cancelled"; };
  const std::string tf = job->params.value("tf", std::string("1d"));
  const std::string provider = job->params.value("provider", std::string());
  // The log entries are only noted inside the try and written after it, because co_await is not
  // allowed in a catch handler. A cancelled job sets the first and any other outcome the second,
  // so at most one entry is written.
  bool log_cancel = false;
  std::optional<std::pair<std::string, bool>> log_after;
  try {
    if (!cancelled()) {
      json loaded = co_await loader();
      if (!cancelled()) {
        auto build = [loaded = std::move(loaded), tf] { return context_from(loaded, tf); };
        json packet = co_await tasks::on_worker(*deps_.pool, std::move(build));
        // Declared outside the gate block so that the permit is held until the model has answered.
        // For other providers it stays empty.
        job_table::LoopGate::Permit permit;
        if (!cancelled() && provider == "ollama") {
          auto gate = _ollama_gate(co_await asio::this_coro::executor);
          // The waiting phase is shown only if the gate is taken at this moment.
          if (gate->busy()) job->phase = PHASE_GATE;
          try {
            permit = co_await gate->acquire();
          } catch (const boost::system::system_error&) {
            // A cancel ends the wait with this error, which is then expected. Without a cancel it
            // is a real failure and goes to the handlers below.
            if (!cancelled()) throw;
          }
        }
        if (!cancelled()) {
          job->state = "running";
          job->phase = PHASE_ASKING;
          // Marks that the provider is being asked. A job cancelled or failing before this point,
          // for instance while loading, leaves no log entry.
          job->asked = true;
          // Everything is copied or moved into the closure, as it runs on a worker thread. The
          // runner gets the address of the closure's own token, which lives as long as the call.
          auto ask = [runner = deps_.runner, settings = deps_.settings, user = job->user, params = job->params,
                      packet = std::move(packet), token = job->token] {
            return runner(*settings, user, params, packet, &token);
          };
          json result;
          try {
            result = co_await tasks::on_worker(*deps_.pool, std::move(ask));
          } catch (const ai_bridge::Cancelled&) {
            // Cancelled is expected only if the job itself was cancelled; otherwise it is reported
            // as an internal failure.
            if (!cancelled()) throw;
          }
          // The model has finished, so the next job at the gate need not wait for the handling of
          // this result.
          permit.release();
          if (cancelled()) {
            log_cancel = true;
          } else {
            job->result = std::move(result);
            // "done" means that the runner returned, even with ok false in its result. The state
            // "error" is kept for exceptions.
            job->state = "done";
            job->phase.clear();
            log_after = std::pair{job->result.value("text", std::string()), job->result.value("ok", false)};
          }
        }
      }
    }
  } catch (const AnalyticsError& e) {
    // These errors carry a message and code meant for the user, so both are passed on. After a
    // cancel the state is left alone.
    if (!cancelled()) {
      job->state = "error";
      job->phase.clear();
      job->error = e.message;
      job->code = e.code;
    } else if (job->asked) {
      log_cancel = true;
    }
  } catch (const std::exception& e) {
    if (cancelled()) {
      log_cancel = job->asked;
    } else {
      // The full message goes to the server log, while the user sees only the type, as in "the
      // analysis failed (runtime_error)".
      jlog()->error("analytics AI job {} failed: {}: {}", job->id, type_name(e), e.what());
      job->state = "error";
      job->phase.clear();
      job->error = "the analysis failed (" + type_name(e) + ")";
      job->code = "internal";
      if (job->asked) log_after = std::pair{"(failed: " + type_name(e) + ")", false};
    }
  }
  // The time may already be set, as by a cancel, and is then kept.
  if (!job->finished) job->finished = table_.now();
  if (log_cancel) co_await log_entry(job, std::string(CANCELLED_LOG), false);
  if (log_after) co_await log_entry(job, log_after->first, log_after->second);
  // The hook needs more than a finished job: the result must report ok as well, so a failed
  // provider call does not reach it.
  if (job->state == "done" && on_done && job->result.is_object() && job->result.value("ok", false) == true) {
    json with_job = job->params;
    with_job["job"] = job->id;
    // The job is already done and readable at this point, so an error in the hook is logged and
    // changes nothing in the result.
    try {
      co_await on_done(job->user, std::move(with_job), job->result);
    } catch (const std::exception& e) {
      jlog()->error("analytics AI job {}: the on_done hook failed: {}", job->id, e.what());
    }
  }
}

}  // namespace qzv::analytics_ai
