// The chart windows' AI analysis routes (/api/ai/).
#include "app/routes/routes_ai.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <map>
#include <memory>
#include <stdexcept>

#include "ai/ai_bridge.hpp"
#include "app/ai_contexts.hpp"
#include "app/series_lookup.hpp"
#include "app/tasks.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "core/sessions.hpp"
#include "core/store.hpp"
#include "core/user_key.hpp"
#include "market/analytics.hpp"
#include "market/analytics_bars.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"
#include "setup/screenshot.hpp"

namespace qzv::routes_ai {

using http::HttpError;
using http::Request;
using http::Response;
using http::Task;

namespace {

// An empty string, array or object, a zero and null count as false, everything else as true. So a
// forecast flag of 1 works like true, and the text "false" is true as well.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// A missing key and a value of another type both give the fallback, so a symbol of 5 reads as no
// symbol. An empty string is returned as it is, which is why callers that have a default test for
// empty again.
std::string body_text(const json& body, const char* key, std::string fallback = {}) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The checked model or effort argument: empty for missing or empty, else the
// trimmed text that passes the check, else a 400 that never repeats the value.
std::string chart_ai_arg(const json& body, const char* name, bool (*check)(std::string_view),
                         std::string_view refusal) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return "";
  // Only a literally empty string means "not given". A string of blanks is trimmed further down
  // and then has to pass the check.
  if (it->is_string() && it->get<std::string>().empty()) return "";
  if (!it->is_string()) throw HttpError(400, std::string(refusal));
  std::string trimmed = pyfmt::strip(it->get<std::string>());
  if (!check(trimmed)) throw HttpError(400, std::string(refusal));
  return trimmed;
}

}  // namespace

// Leaves the result with one of two shapes: a setup object stamped with its contract, timeframe
// and times, or a null setup with a list of problems. Both keys are present either way. A result
// that is no object is left alone.
void quick_setup_scope(json& result, const hub::SymbolState& state, const std::string& tf,
                       std::optional<int64_t> seen_at, std::optional<int64_t> seen_wall) {
  if (!result.is_object()) return;
  auto it = result.find("setup");
  if (it != result.end() && it->is_object()) {
    // Works on a copy and puts it back at the end; the scope keys overwrite fields of the same
    // name that came with the answer.
    json setup = *it;
    const int64_t wall = seen_wall ? *seen_wall : state.wall_now();
    setup["root"] = state.root;
    setup["symbol"] = state.symbol;
    setup["tf"] = tf;
    // Without a given time, the data clock is asked with the same wall time that goes into seenAt,
    // so both stamps describe one moment.
    setup["ts"] = seen_at ? *seen_at : state.data_now(wall);
    setup["seenAt"] = wall;
    result["setup"] = std::move(setup);
    if (!result.contains("setupProblems")) result["setupProblems"] = json::array();
  } else {
    result["setup"] = nullptr;
    // A list that is already there says why the setup was refused and is kept; only a missing or
    // malformed one is replaced.
    auto p = result.find("setupProblems");
    if (p == result.end() || !p->is_array()) result["setupProblems"] = json::array({"no setup was checked"});
  }
}

// ---- routes ------------------------------------------------------------------------

namespace {

// What the handlers share. Each route's lambda holds a shared_ptr to it, so it lives as long as
// any of them or a running request does; the objects behind the raw pointers in deps must outlive
// it.
struct State {
  AiRouteDeps deps;
  ai_contexts::ContextDeps context_deps() const {
    ai_contexts::ContextDeps c;
    c.settings = deps.settings;
    // A pointer into the hub, not a copy: a context built from it reads the feed's values of that
    // moment.
    c.feed = &deps.hub->feed;
    c.news_payload = deps.news_payload;
    c.clock = deps.clock;
    return c;
  }
  int64_t now() const { return deps.clock ? deps.clock() : hub::now_ms(); }
  // The request's account is the one seated at the station (by user key).
  bool seated_request(const Request& req) const {
    // No value means nobody is seated and nothing matches. An empty name is a value: it matches a
    // request without a session user, whose name is empty too.
    const std::optional<std::string> seated = deps.current_account ? deps.current_account() : std::nullopt;
    if (!seated) return false;
    const std::string mine = deps.session_user ? deps.session_user(req) : std::string();
    return user_key::user_key(mine) == user_key::user_key(*seated);
  }
};

// Runs in a fixed order: check the arguments, find the contract and its series, take the clocks
// and the context, ask the provider on a worker, scope a forecast's setup, log, answer. Bad model
// or effort arguments are refused before a series is built or a provider called.
Task<Response> post_analyze(std::shared_ptr<State> s, Request& req) {
  const json& body = req.json_body;
  const std::string model = chart_ai_arg(body, "model", &ai_bridge::valid_model_arg, CHART_AI_MODEL_BAD);
  const std::string effort = chart_ai_arg(body, "effort", &ai_bridge::valid_effort_arg, CHART_AI_EFFORT_BAD);
  const std::string symbol = body_text(body, "symbol");
  hub::StatePtr state = series_lookup::require_state(*s->deps.hub, symbol);
  std::string tf_asked = body_text(body, "tf");
  if (tf_asked.empty()) tf_asked = "1m";
  series::Series* series = co_await series_lookup::series_for(*state, tf_asked, *s->deps.pool);
  // From here on the series' own name for the timeframe is used, not the text that was asked for,
  // so context, setup and log agree.
  const std::string tf = series->tf();
  std::string provider = body_text(body, "provider");
  if (provider.empty()) provider = s->deps.settings->str("ai_provider", "ollama");
  const std::string question = body_text(body, "question");
  auto fit = body.find("forecast");
  const bool forecast = fit != body.end() && truthy(*fit);
  // The picture may be tens of megabytes: moved out of the body, shared with the worker.
  auto image = std::make_shared<const std::string>(body_text(body, "image"));

  // Taken before the provider is asked, which may take long: the setup is stamped with the market
  // the model was shown, not with the time of its answer.
  const int64_t seen_wall = s->now();
  const int64_t seen_at = state->data_now(seen_wall);
  const ai_contexts::ContextDeps cd = s->context_deps();
  json view = json::object();
  if (auto v = body.find("view"); v != body.end() && !v->is_null()) view = *v;
  // The one part of the forecast packet that walks a whole session, on a worker.
  if (forecast) co_await ai_contexts::warm_prev_value_area(state, *s->deps.settings, seen_wall, *s->deps.pool);
  // Built once and then constant, so prints that arrive while the model works do not change what
  // it is asked about. The view goes into the ordinary context only.
  auto context = std::make_shared<const json>(forecast ? ai_contexts::forecast_context(cd, *state, tf)
                                                       : ai_contexts::ai_context(cd, *state, tf, view));

  config::Settings* settings = s->deps.settings;
  const process::CancelToken* stopping = s->deps.stopping;
  // Captures by value, since it runs on another thread; the context and the picture are shared
  // pointers, so no megabytes are copied. The settings and the cancel token are plain pointers and
  // must outlive the job.
  auto ask = [settings, provider, question, context, image, model, forecast, effort, stopping]() -> json {
    try {
      return ai_bridge::analyze(*settings, provider, question, *context, *image, model, forecast, effort, stopping);
    } catch (const ai_bridge::Cancelled&) {
      // Null marks a cancelled run. The coroutine turns it into the 503 and returns before
      // anything is logged.
      return nullptr;
    }
  };
  json result = co_await app::on_worker(*s->deps.pool, std::move(ask));
  if (result.is_null()) co_return Response::error(503, "the station is shutting down");
  if (forecast) quick_setup_scope(result, *state, tf, seen_at, seen_wall);

  store::Store* store = s->deps.store;
  const std::string text = result.contains("text") && result["text"].is_string() ? result["text"].get<std::string>() : "";
  const bool ok = result.value("ok", false);
  const std::string contract = state->symbol;
  // Awaited before the answer goes out, so a page that reloads the history on the answer finds its
  // run there. Runs that failed are logged as well, with ok false, and under the full contract
  // name rather than the symbol in the request.
  auto log = [store, provider, contract, tf, question, text, ok] {
    return store->log_ai(provider, contract, tf, question, text, ok);
  };
  co_await app::on_worker(*s->deps.pool, std::move(log));
  co_return Response::json(result);
}

Task<Response> get_providers(std::shared_ptr<State> s, Request&) {
  config::Settings* settings = s->deps.settings;
  std::function<json()> choices = s->deps.cli_choices;
  // The tools' files, the search path and the local model server: all on a worker.
  auto job = [settings, choices] {
    json out = json::object();
    out["providers"] = ai_bridge::available_providers();
    out["ollamaModels"] = ai_bridge::ollama_models(*settings);
    out["choices"] = choices ? choices() : ai_bridge::cli_choices();
    return out;
  };
  json got = co_await app::on_worker(*s->deps.pool, std::move(job));
  const json& ch = got["choices"];
  // Gives an empty array where a tool or key is missing, so the answer has the same keys whatever
  // was found. The contains tests must come first, because indexing a const object by a missing
  // key is undefined.
  const auto part = [&](const char* tool, const char* key) -> json {
    if (ch.contains(tool) && ch[tool].is_object() && ch[tool].contains(key)) return ch[tool][key];
    return json::array();
  };
  json labels = json::object();
  for (const auto& [id, label] : ai_bridge::CLAUDE_MODELS) labels[id] = label;

  json out = json::object();
  out["providers"] = got["providers"];
  out["default"] = settings->str("ai_provider", "ollama");
  out["ollamaModels"] = got["ollamaModels"];
  out["ollamaModel"] = settings->str("ollama_model");
  out["ollamaTextModel"] = settings->str("ollama_text_model");
  out["claudeModel"] = settings->str("claude_model");
  out["codexModel"] = settings->str("codex_model");
  out["claudeModels"] = part("claude", "models");
  out["codexModels"] = part("codex", "models");
  out["modelLabels"] = {{"claude", std::move(labels)}};
  out["cliConfigured"] = {{"claude", part("claude", "configured")}, {"codex", part("codex", "configured")}};
  out["efforts"] = {{"claude", part("claude", "efforts")}, {"codex", part("codex", "efforts")}};
  out["claudeEffort"] = settings->str("claude_effort");
  out["codexEffort"] = settings->str("codex_effort");
  co_return Response::json(out);
}

Task<Response> get_history(std::shared_ptr<State> s, Request& req) {
  // Read before the account is looked at, so a malformed limit is refused whoever asks.
  const int64_t limit = req.query.int_or("limit", HISTORY_DEFAULT_LIMIT);
  // The log has no account column: only the seated account sees it.
  if (!s->seated_request(req)) co_return Response::json({{"entries", json::array()}});
  store::Store* store = s->deps.store;
  auto job = [store, limit] { return store->recent_ai(limit); };
  std::vector<json> rows = co_await app::on_worker(*s->deps.pool, std::move(job));
  json entries = json::array();
  for (auto& r : rows) entries.push_back(std::move(r));
  co_return Response::json({{"entries", std::move(entries)}});
}

Task<Response> get_history_entry(std::shared_ptr<State> s, Request& req) {
  const int64_t id = req.path_params.req_int("entry_id");
  // The same answer as for an unknown id, so another account does not learn which entries exist.
  if (!s->seated_request(req)) throw HttpError(404, "not found");
  store::Store* store = s->deps.store;
  auto job = [store, id] { return store->get_ai(id); };
  std::optional<json> row = co_await app::on_worker(*s->deps.pool, std::move(job));
  if (!row) throw HttpError(404, "not found");
  co_return Response::json(*row);
}

}  // namespace

void register_ai_routes(http::Router& router, AiRouteDeps deps) {
  if (!deps.hub || !deps.store || !deps.settings || !deps.pool || !deps.own_page)
    throw std::invalid_argument("register_ai_routes: hub, store, settings, pool and own_page are required");
  auto state = std::make_shared<State>();
  state->deps = std::move(deps);
  // Copied from the stored deps, because the parameter has just been moved from.
  const auto own_page = state->deps.own_page;

  router.get("/api/ai/providers", [state](Request& req) { return get_providers(state, req); });
  // The picture rides in the body: the screenshot route's limit, held while reading.
  std::string too_large = "the picture is larger than " +
                          std::to_string(std::max<size_t>(1, screenshots::MAX_BYTES / 1048576)) + " MB";
  // own_page runs first, so a request from a foreign page is refused before its body is checked to
  // be a JSON object.
  router.post("/api/ai/analyze", [state](Request& req) { return post_analyze(state, req); })
      .check_first(own_page)
      .json_object()
      .max_body(screenshots::MAX_BYTES, std::move(too_large));
  router.get("/api/ai/history", [state](Request& req) { return get_history(state, req); });
  router.get("/api/ai/history/{entry_id}", [state](Request& req) { return get_history_entry(state, req); });
}

}  // namespace qzv::routes_ai
