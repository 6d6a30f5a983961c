// One Custom AI run: the model check, the time limit, the provider call bounded in
// time (behind the local-model gate for the local model server) and the answer
// read into a checked result.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <string>

#include "ai/ai_bridge.hpp"
#include "ai/ai_text.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "market/hub_primitives.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

using builder_spec::field;

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool model_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || std::string_view("._:/@+-[]").find(c) != std::string_view::npos;
}

// Returns the reason for a refusal, or an empty string when both texts pass. Empty texts pass too,
// as they stand for the default.
std::string check_texts(std::string_view model_in, std::string_view effort_in) {
  const std::string model = pyfmt::strip(model_in);
  const std::string effort = pyfmt::strip(effort_in);
  // Only ASCII passes, so the byte count is the character count here.
  bool model_ok = model.size() <= MODEL_NAME_MAX;
  for (char c : model) model_ok = model_ok && model_char(c);
  // The character test comes before the test for a leading "-", because "-" is itself an allowed
  // character.
  if (!model_ok)
    return "The model name may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters).";
  // A CLI would read a leading "-" as one of its switches.
  if (!model.empty() && model.front() == '-') return "The model name may not start with '-'.";
  bool effort_ok = effort.size() <= EFFORT_MAX;
  for (char c : effort) effort_ok = effort_ok && ascii_letter(c);
  if (!effort_ok) return "The effort must be a single word of letters.";
  return {};
}

}  // namespace

// Null is taken as an empty text, while any other type that is not a string is refused before the
// content is looked at.
std::string check_model_args(const json& model, const json& effort) {
  if (!model.is_null() && !model.is_string()) return "The model name must be text.";
  if (!effort.is_null() && !effort.is_string()) return "The effort must be text.";
  const std::string m = model.is_string() ? model.get<std::string>() : std::string();
  const std::string e = effort.is_string() ? effort.get<std::string>() : std::string();
  return check_texts(m, e);
}

// Gives whole seconds from 1 to TIMEOUT_MAX_S. A setting that is zero or no whole number means the
// maximum, and the caller's limit can only shorten the time.
int64_t run_timeout(const Settings& settings, std::optional<double> limit) {
  const auto v = whole_number(settings.get("ai_timeout_s"));
  int64_t t = !v || *v == 0 ? TIMEOUT_MAX_S : *v;
  t = std::min(t, TIMEOUT_MAX_S);
  // The cast cuts off the fraction, so a limit of 0.5 becomes 0 and the last line raises it to 1.
  // A negative setting ends at 1 in the same way.
  if (limit && std::isfinite(*limit) && *limit > 0) t = std::min<int64_t>(t, static_cast<int64_t>(*limit));
  return std::max<int64_t>(t, 1);
}

// The default for RunOptions::ask. Any provider other than "ollama" and "claude" goes to the codex
// runner, so the name must be checked before, as run_custom_ai does. Only the Ollama answer
// carries meta data.
std::optional<AskAnswer> ask_bridge(const Settings& settings, const AskRequest& r, const process::CancelToken* cancel) {
  if (r.provider == "ollama") {
    auto a = ai_bridge::run_ollama(settings, r.prompt, std::nullopt, r.model, OLLAMA_NUM_PREDICT, nullptr, cancel);
    return AskAnswer{a.ok, std::move(a.text), std::move(a.meta)};
  }
  // Always without tools: an empty folder, a cleaned environment, no tool at all.
  auto a = r.provider == "claude"
               ? ai_bridge::run_claude(settings, r.prompt, std::nullopt, r.model, r.effort, false, cancel)
               : ai_bridge::run_codex(settings, r.prompt, std::nullopt, r.model, r.effort, false, cancel);
  return AskAnswer{a.ok, std::move(a.text), json::object()};
}

namespace {

auto rlog() { return log::get("qzv.builder_ai"); }

tasks::Task<void> default_sleep(double seconds) {
  co_await tasks::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

// The backstop of one call: after the bound it fires the run's token, unless the
// call ended first.
struct Backstop {
  // The run sets done and the timer sets fired. A shared pointer holds both, because the detached
  // timer may outlive the run's block.
  bool done = false;
  bool fired = false;
};

// Everything is taken by value: the coroutine is started detached and must not refer to locals of
// the run.
tasks::Task<void> backstop_wait(Sleeper sleep, double seconds, std::shared_ptr<Backstop> state,
                                process::CancelToken token) {
  co_await sleep(seconds);
  if (state->done) co_return;
  // Set before the token is cancelled, so that the run, once the cancelled call returns, can tell
  // its own time limit from a cancel by the caller.
  state->fired = true;
  token.cancel();
}

// Holds every key of the result from the start, so an early return with an error has the same
// shape as a full answer.
json blank_result(const std::string& provider, const std::string& effort, int64_t now) {
  return json{{"ok", false},           {"provider", provider},     {"model", ""},           {"cloud", false},
              {"effort", effort},      {"seconds", 0.0},           {"promptChars", 0},      {"prompt", ""},
              {"text", ""},            {"bias", nullptr},          {"confidence", nullptr}, {"alert", nullptr},
              {"summary", ""},         {"levels", json::array()},  {"error", ""},           {"ts", now},
              {"valid", false},        {"problems", json::array()}, {"droppedSections", json::array()}};
}

}  // namespace

// Refused input, a timeout and a failed provider come back as a result with "error" set; a cancel
// by the caller leaves as an exception instead. The checks all run before the prompt is built, and
// the provider call and the parsing run on the worker pool.
tasks::Task<json> run_custom_ai(Settings settings, json provider_v, json model_v, json effort_v, json question,
                                json packet, RunOptions o) {
  const auto now = [&o] { return o.now_ms ? o.now_ms() : hub::now_ms(); };
  const std::string provider =
      provider_v.is_string() ? pyfmt::lower_ascii(pyfmt::strip(provider_v.get<std::string>())) : std::string();
  const bool model_text = model_v.is_null() || model_v.is_string();
  const bool effort_text = effort_v.is_null() || effort_v.is_string();
  std::string model = model_v.is_string() ? pyfmt::strip(model_v.get<std::string>()) : std::string();
  std::string effort = effort_v.is_string() ? pyfmt::lower_ascii(pyfmt::strip(effort_v.get<std::string>())) : std::string();
  json r = blank_result(provider, effort, now());

  if (provider != "ollama" && provider != "claude" && provider != "codex") {
    r["error"] = "Unknown AI provider - choose Claude, ChatGPT (codex) or Ollama.";
    co_return r;
  }
  // Looks at the raw values, because a wrong type has already become an empty string in model and
  // effort and would pass the next check.
  if (!model_text || !effort_text) {
    const std::string why = check_model_args(model_v, effort_v);
    r["error"] = why.empty() ? std::string("The model name must be text.") : why;
    co_return r;
  }
  if (std::string why = check_model_args(model, effort); !why.empty()) {
    r["error"] = why;
    co_return r;
  }
  // run_ollama takes no effort, so the result shows none either.
  if (provider == "ollama") {
    effort.clear();
  } else {
    // The defaults from the settings, such as "claude_model" and "codex_effort", pass the same
    // check as the caller's values, since they reach the same command line.
    const std::string use_model = model.empty() ? settings.str(provider + "_model") : model;
    const std::string use_effort = effort.empty() ? settings.str(provider + "_effort") : effort;
    if (std::string why = check_model_args(use_model, use_effort); !why.empty()) {
      r["error"] = "The " + provider + " default in the settings is not usable: " + why;
      co_return r;
    }
    effort = pyfmt::strip(use_effort);
  }
  const EffectiveModel em = effective_model(settings, provider, model);
  r["model"] = em.model;
  r["cloud"] = em.cloud;
  r["effort"] = effort;

  BuiltPrompt bp = build_prompt(settings, provider, model, question, packet.is_object() ? packet : json::object());
  // Counts code points and not bytes, so an accented letter counts as one.
  r["promptChars"] = pyfmt::cp_len(bp.prompt);
  r["prompt"] = bp.prompt;
  r["droppedSections"] = bp.dropped;

  // The bridge's runners read their limit from the settings: a copy carries it.
  const int64_t limit = run_timeout(settings, o.limit);
  if (settings.get("ai_timeout_s") != json(limit)) settings.set("ai_timeout_s", limit);

  const auto started = std::chrono::steady_clock::now();
  std::optional<AskAnswer> answer;
  std::string failure;
  bool timed_out = false;
  {
    // The permit lives to the end of this block. The gate is thus held during the provider call
    // but free again before the answer is parsed.
    job_table::LoopGate::Permit permit;
    auto ex = co_await boost::asio::this_coro::executor;
    // The wait for the gate has no limit; the bound starts once it is held.
    if (provider == "ollama" && o.gate) {
      auto gate = o.gate(ex);
      if (gate) permit = co_await gate->acquire();
    }
    // A run cancelled while it waited (for the gate, or before) asks nothing.
    if (o.token.cancelled()) throw CancelledUnasked();
    auto state = std::make_shared<Backstop>();
    auto stop = std::make_shared<boost::asio::cancellation_signal>();
    // The timer runs BACKSTOP_S longer than the limit given to the runner, so the runner's own
    // timeout comes first. The completion handler holds the signal, which keeps the slot valid for
    // as long as the wait lasts.
    boost::asio::co_spawn(ex, backstop_wait(o.backstop ? o.backstop : Sleeper(default_sleep),
                                            static_cast<double>(limit + BACKSTOP_S), state, o.token),
                          boost::asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
    // The flag is set before the signal, so a timer that wakes at the same moment sees that the
    // call is over and leaves the token alone.
    const auto end_backstop = [&] {
      state->done = true;
      stop->emit(boost::asio::cancellation_type::terminal);
    };
    AskFn ask = o.ask ? o.ask : AskFn(ask_bridge);
    // Ollama gets the model as the caller gave it, even when empty; the name reported in the
    // answer's meta data replaces the result's entry below. The other providers get the resolved
    // name.
    AskRequest req{provider, bp.prompt, provider == "ollama" ? model : em.model, effort};
    // Captures copies, because the call runs on another thread. The pointer handed to ask refers
    // to the token inside the lambda itself.
    auto call = [ask, settings, req, token = o.token] { return ask(settings, req, &token); };
    try {
      answer = co_await tasks::on_worker(*o.pool, std::move(call));
    } catch (const ai_bridge::Cancelled&) {
      end_backstop();
      // If the timer fired, the cancel is a timeout and is reported below. Otherwise it came from
      // outside and is passed on to the caller.
      if (!state->fired) throw;
    } catch (const std::exception& e) {
      // The result names only the kind of failure; the full message goes to the log.
      failure = builder::failure_kind(e);
      rlog()->error("builder AI run failed: {}: {}", failure, e.what());
    }
    end_backstop();
    // Also true when an answer still came in after the timer had fired. The timeout is tested
    // first below, so such an answer is not used.
    timed_out = state->fired;
  }
  // The clock was started before the gate, so the time spent waiting for it is included.
  r["seconds"] = pyfmt::round_to(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1);

  if (timed_out) {
    r["error"] = "The AI did not answer within " + std::to_string(limit) + " s.";
  } else if (!failure.empty()) {
    r["error"] = "the AI run failed (" + failure + ")";
  } else if (!answer) {
    r["error"] = "the AI runner returned no answer";
  } else {
    if (provider == "ollama") {
      const json& named = field(answer->meta, "model");
      if (named.is_string() && !named.get_ref<const std::string&>().empty()) {
        r["model"] = named;
        r["cloud"] = ai_bridge::is_ollama_cloud_model(named.get<std::string>());
      }
    }
    // Filled before ok is tested, so the reader can see the text of a failed run too.
    r["text"] = ai_text::clean_text(answer->text, TEXT_MAX, true);
    if (answer->ok) {
      const json& inst = field(packet, "instrument");
      // Parses the raw answer and not the cleaned text above, whose cut at TEXT_MAX could break
      // the JSON. The values are captured as the lambda's own members, because it runs on a
      // worker.
      auto parse = [text = answer->text, tick = field(inst, "tickSize"), last = field(field(packet, "quote"), "last"),
                    decimals = field(inst, "decimals")] { return parse_ai_answer(text, tick, last, decimals); };
      json parsed = co_await tasks::on_worker(*o.pool, std::move(parse));
      for (const char* k : {"bias", "confidence", "alert", "summary", "levels", "valid", "problems"}) r[k] = parsed[k];
      // ok says only that a JSON object was found; whether its content holds up is told by valid
      // and problems.
      r["ok"] = parsed["found"];
      if (parsed["found"] != true) r["error"] = "The AI answer holds no JSON object - see the text.";
    } else {
      // When a run fails, the reason is taken from the answer text, cut to ERROR_MAX.
      std::string why = ai_text::clean_text(answer->text, ERROR_MAX);
      r["error"] = why.empty() ? std::string("the AI run failed") : why;
    }
  }
  // Replaces the start time from blank_result with the time of completion; the early returns above
  // keep the start time.
  r["ts"] = now();
  co_return r;
}

}  // namespace qzv::builder_ai
