// The builder routes that reach the AI run lifecycle, the consent to automatic runs
// and the status: the catalog (it carries the consent), Run now with its jobs and
// history, the consent and the status.
#include <boost/asio/thread_pool.hpp>

#include "app/routes/routes_builder_internal.hpp"
#include "builder/engine/builder.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::routes_builder::internal {

namespace {

constexpr std::string_view CONSENT_NOT_STORED = "consent not stored";

Task<Response> get_catalog(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  auto svc = st->service();
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  auto providers_job = [st] { return _builder_providers(st->deps.providers); };
  json providers = co_await tasks::on_worker(st->pool(), providers_job);
  // Without the Claude tool no pictures; with it, its probe state (not probed yet
  // until the AI Creator's probe has run).
  const bool claude = field(providers, "claude") == json(true);
  auto images_job = [st, providers, claude]() -> json {
    if (!claude) return json(false);
    try {
      return st->deps.claude_images ? st->deps.claude_images(providers) : json(nullptr);
    } catch (const std::exception&) {
      return json(false);
    }
  };
  json images = co_await tasks::on_worker(st->pool(), images_job);
  auto consent_job = [svc, account] { return svc->consent(account); };
  json consent = co_await tasks::on_worker(st->pool(), consent_job);
  json timeframes = json::array();
  for (auto tf : config::TIMEFRAME_PRESETS) timeframes.push_back(std::string(tf));
  json out = builder::catalog_payload(rights, timeframes, _builder_roots(), consent, providers, svc->min_every());
  out["claudeImages"] = images;
  co_return _builder_json(out);
}

// ---- AI runs -----------------------------------------------------------------------

Task<Response> post_ai_run(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 2> FIELDS = {"strategyId", "nodeId"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  const json& sid_v = field(body, "strategyId");
  const std::string sid = _builder_sid(sid_v.is_string() ? sid_v.get<std::string>() : std::string());
  const json& node_v = field(body, "nodeId");
  const std::string node = node_v.is_string() ? node_v.get<std::string>() : std::string();
  if (!builder::ID_RE(node)) throw bad_request("nodeId is not a node id");
  ai_gate(*st, account);
  auto svc = st->service();
  auto rights_job = [st, account] { return rights_of(*st, account); };
  json rights = co_await tasks::on_worker(st->pool(), rights_job);
  builder_service::CtxFactory factory = st->deps.ctx_factory ? st->deps.ctx_factory(rights, "ai") : nullptr;
  auto starting = svc->run_ai_now(account, sid, node, rights, std::move(factory));
  json started = co_await std::move(starting);
  if (field(started, "ok") != json(true)) {
    std::string code = field(started, "code").is_string() ? started["code"].get<std::string>() : std::string();
    if (code.empty()) code = "busy";
    std::string error = field(started, "error").is_string() ? started["error"].get<std::string>() : std::string();
    if (error.empty()) error = "the AI run did not start";
    json extra = json::object();
    if (!field(started, "job").is_null()) extra["job"] = started["job"];
    throw _BuilderRefusal(builder_run_status(code), code, error, extra);
  }
  co_return _builder_json(json{{"ok", true}, {"job", field(started, "job")}, {"state", field(started, "state")}});
}

std::string job_id(const Request& req) {
  const std::string job = req.path_params.str_or("job", "");
  if (!BUILDER_JOB_RE(job)) throw bad_request("bad job id");
  return job;
}

Response get_ai_job(const State& st, Request& req) {
  const std::string account = gate(st, req);
  const std::string job = job_id(req);
  std::optional<json> view = st.service()->job(account, job);
  if (!view) throw _BuilderRefusal(404, "no_job", "no such AI run");
  return _builder_json(json{{"ok", true}, {"job", *view}});
}

Response delete_ai_job(const State& st, Request& req) {
  const std::string account = gate(st, req);
  const std::string job = job_id(req);
  // On the loop the registry answers at once: true, false when the job had already
  // ended, null when it is unknown, expired or another account's.
  const std::optional<json> cancelled = st.service()->cancel_job(account, job);
  if (!cancelled || !cancelled->is_boolean()) throw _BuilderRefusal(404, "no_job", "no such AI run");
  return _builder_json(json{{"ok", true}, {"cancelled", *cancelled}});
}

Task<Response> get_ai_history(StatePtr st, Request& req) {
  const std::string account = gate(*st, req, BUILDER_HISTORY_PARAMS);
  std::optional<std::string> strategy, node;
  if (const std::string* s = req.query.find("strategy"); s && !s->empty()) strategy = _builder_sid(*s);
  if (const std::string* n = req.query.find("node"); n && !n->empty()) {
    if (!builder::ID_RE(*n)) throw bad_request("node is not a node id");
    node = *n;
  }
  auto svc = st->service();
  auto job = [svc, account, strategy, node] { return svc->ai_history(account, strategy, node, AI_HISTORY_LIMIT); };
  json runs = co_await tasks::on_worker(st->pool(), job);
  co_return _builder_json(json{{"ok", true}, {"runs", runs}});
}

Task<Response> post_consent(StatePtr st, Request& req) {
  const std::string account = gate(*st, req);
  static constexpr std::array<std::string_view, 2> FIELDS = {"schedule", "statement"};
  const json& body = _builder_fields(req.json_body, FIELDS);
  const json schedule = field(body, "schedule"), statement = field(body, "statement");
  auto svc = st->service();
  // The decision is written on a worker; a withdrawal then cancels the account's AI
  // jobs here on the loop, whose registry they belong to. A failed write changes
  // nothing in memory and cancels nothing, and the answer (a 503) says why.
  auto write_job = [svc, account, schedule, statement] { return svc->write_consent(account, schedule, statement); };
  std::optional<BuilderService::ConsentWrite> written = co_await tasks::on_worker(st->pool(), write_job);
  if (written->withdrawn) written->answer["cancelled"] = svc->cancel_withdrawn(*written);
  json answer = std::move(written->answer);
  if (field(answer, "ok") != json(true)) {
    std::string code = field(answer, "code").is_string() ? answer["code"].get<std::string>() : std::string();
    std::string error = field(answer, "error").is_string() ? answer["error"].get<std::string>() : std::string();
    throw _BuilderRefusal(400, code.empty() ? "bad_value" : code, error.empty() ? std::string(CONSENT_NOT_STORED) : error);
  }
  co_return _builder_json(answer);
}

// The status of a builder whose file the opening refused: nothing armed, nothing
// scheduled, the file's sentence as the message.
json refused_status(const BuilderService& svc, const std::string& sentence) {
  return json{{"armed", 0},           {"scheduled", json::array()},
              {"running", nullptr},   {"lastEval", nullptr},
              {"message", sentence},  {"slow", false},
              {"auto", svc.auto_enabled()}, {"consent", false},
              {"aiRunsToday", 0},     {"aiRunsPerDay", svc.max_runs_per_day()},
              {"autoBlock", ""},      {"simulated", json::array()},
              {"epoch", svc.epoch()}};
}

Task<Response> get_status(StatePtr st, Request& req) {
  // The status reports a refused builder.sqlite itself, with the file's sentence.
  const std::string account = gate(*st, req, BUILDER_PARAMS, /*needs_store=*/false);
  auto svc = st->service();
  struct Read {
    json out;
    json station;
    std::optional<std::string> refused;
  };
  // The status, the station fields (the calendar permission reads consent files)
  // and the sync chip, all in one worker hop.
  auto status_job = [st, svc, account] {
    Read r;
    r.refused = svc->store().recheck();  // a file restored meanwhile opens again
    if (!r.refused) {
      try {
        r.out = svc->status(account);
      } catch (const builder_store::BuilderStoreDamaged& e) {
        r.refused = e.what();
      }
    }
    if (r.refused) r.out = refused_status(*svc, *r.refused);
    if (!r.out.is_object()) r.out = json::object();
    r.station = _builder_station_fields(st->deps, account);
    if (r.refused)
      r.out["sync"] = json{{"on", false}, {"state", "off"}, {"attention", 0}, {"code", ""}, {"hub", 0}, {"at", 0}};
    else
      r.out["sync"] = st->deps.sync_chip ? st->deps.sync_chip(account) : json(nullptr);
    return r;
  };
  Read read = co_await tasks::on_worker(st->pool(), status_job);
  json out = std::move(read.out);
  json sync = std::move(out["sync"]);
  out.erase("sync");
  for (auto it = read.station.begin(); it != read.station.end(); ++it) out[it.key()] = it.value();
  out["sync"] = std::move(sync);
  out["ok"] = true;
  const bool enabled = st->deps.settings->get("builder_enabled") == json(true);
  out["enabled"] = enabled;
  if (read.refused) {
    out["storeError"] = *read.refused;
    out["message"] = *read.refused;
  } else if (!enabled) {
    out["message"] = std::string(BUILDER_OFF_MSG);
  } else if (read.station["seated"] != json(true)) {
    out["message"] = std::string(BUILDER_SEATED_ONLY_MSG);
  }
  co_return _builder_json(out);
}

}  // namespace

void register_builder_ai_routes(http::Router& router, const StatePtr& st) {
  const auto own_page = st->deps.own_page;
  auto route = [st](Body body, const char* failed = STORE_READ_FAILED) { return framed_route(st, body, failed); };
  router.get("/api/builder/catalog", route(get_catalog)).check_first(own_page);
  router.post("/api/builder/ai/run", route(post_ai_run, "the AI run could not be started")).check_first(own_page).json_any();
  router.get("/api/builder/ai/jobs/{job}", loop_route(st, get_ai_job)).check_first(own_page);
  router.del("/api/builder/ai/jobs/{job}", loop_route(st, delete_ai_job)).check_first(own_page);
  router.get("/api/builder/ai/history", route(get_ai_history)).check_first(own_page);
  router.post("/api/builder/consent", route(post_consent, "the consent could not be stored")).check_first(own_page).json_any();
  router.get("/api/builder/status", route(get_status)).check_first(own_page);
}

}  // namespace qzv::routes_builder::internal
