/*
 * Serves three GET routes under /api/forecast: the recent rows of a symbol, a leaderboard of
 * predictors and the state of the model bundles. Registration puts the dependencies into one
 * shared immutable context that the handlers capture. A handler reads its query first, sends the
 * store or model reading to the worker pool, and builds the JSON after it resumes. The leaderboard
 * flushes queued rows before it reads, so its scores include what was still waiting.
 */
#include "app/routes/routes_forecast.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "app/routes/routes_market.hpp"
#include "app/tasks.hpp"
#include "core/store.hpp"
#include "forecast/fcast_features.hpp"
#include "forecast/forecaster.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::routes_forecast {

using app::Task;
using http::Request;
using http::Response;

namespace {

constexpr int64_t DAY_MS = 86400000;
constexpr int64_t LEADERBOARD_ROWS = 5000;
// Bounds a probability before its logarithm is taken: a forecast of exactly 0 or 1 that turns out
// wrong costs about 13.8 instead of infinity.
constexpr double SCORE_MIN = 0.000001, SCORE_MAX = 0.999999;

struct Ctx {
  ForecastRouteDeps d;
  int64_t now() const { return d.clock ? d.clock() : hub::now_ms(); }
};
using CtxPtr = std::shared_ptr<const Ctx>;

// Waits for the writer of the store's queued rows: every batch written now.
void flush_all(store::Store& store) {
  while (store.flush_forecast() > 0) {
  }
}

Task<Response> forecast_route(CtxPtr c, Request& req) {
  auto st = routes_market::require_state(*c->d.hub, req.query.req_str("symbol"));
  const int64_t limit = req.query.int_or("limit", 100);
  const std::string symbol = st->symbol;
  store::Store* store = c->d.store;
  // The lambda holds its own copies of the symbol and limit, so the worker touches neither the
  // request nor the context.
  auto read = [store, symbol, limit] { return store->recent_forecasts(symbol, limit); };
  std::vector<json> rows = co_await app::on_worker(*c->d.pool, read);
  // The count stands before the rows because a braced list is evaluated left to right and the move
  // empties the vector.
  json out = {{"symbol", symbol}, {"count", rows.size()}, {"rows", std::move(rows)}, {"state", c->d.engine->payload(symbol)}};
  co_return Response::json(out);
}

Task<Response> leaderboard_route(CtxPtr c, Request& req) {
  const std::string root = req.query.str_or("root", "");
  const std::string tf = req.query.str_or("tf", "");
  const int64_t sessions = req.query.int_or("sessions", 20);
  // A session counts as 24 hours back from now. Zero or a negative number is raised to 1, while
  // the answer still echoes the number requested.
  const int64_t since = c->now() - std::max<int64_t>(1, sessions) * DAY_MS;
  store::Store* store = c->d.store;
  auto read = [store, root, tf, since] {
    flush_all(*store);
    std::vector<json> rows = store->recent_forecast_grades(root, tf, 1, LEADERBOARD_ROWS, since);
    // This runs after the row cap, so fewer than 5000 rows can remain even when the store has
    // more. A row without the field is kept.
    std::erase_if(rows, [](const json& r) { return r.value("late", 0) != 0; });
    return rows;
  };
  std::vector<json> rows = co_await app::on_worker(*c->d.pool, read);
  json out = {{"root", root}, {"tf", tf}, {"sessions", sessions}, {"graded", rows.size()}, {"rows", leaderboard_rows(rows)}};
  co_return Response::json(out);
}

Task<Response> models_route(CtxPtr c, Request&) {
  forecaster::ForecastEngine* engine = c->d.engine;
  // Read and checked on a worker, installed here on the loop in one step.
  auto read = [engine] { return engine->read_models(); };
  forecaster::ForecastEngine::ModelLoad load = co_await app::on_worker(*c->d.pool, read);
  // Installing comes before the loop below, which asks the engine for the bundles; the report
  // supplies the reason for a root that has none.
  const std::map<std::string, std::string> report = engine->install_models(load);
  json rows = json::array();
  for (const auto& [root, tf] : engine->tf_by_root()) {
    auto b = engine->range().bundle(root, tf);
    auto it = report.find(root);
    json trees = nullptr;
    if (b && b->meta.is_object())
      if (auto t = b->meta.find("trees"); t != b->meta.end()) trees = *t;
    rows.push_back({{"root", root},
                    {"tf", tf},
                    {"loaded", b != nullptr},
                    {"reason", b ? std::string() : (it == report.end() ? std::string() : it->second)},
                    {"modelHash", b ? b->model_hash : std::string()},
                    {"schemaHash", b ? b->schema_hash : std::string()},
                    {"trees", trees},
                    {"path", b ? u8path::to_utf8(b->path) : std::string()}});
  }
  json out = {{"schemaHash", fcast_features::schema_hash()},
              {"features", fcast_features::N_FEATURES},
              {"recorder", c->d.recorder_stats ? c->d.recorder_stats() : json(nullptr)},
              {"rows", std::move(rows)}};
  co_return Response::json(out);
}

}  // namespace

json leaderboard_rows(const std::vector<json>& rows) {
  struct Acc {
    int64_t n = 0;
    double loss = 0.0;
    int64_t hits = 0;
  };
  std::map<std::string, Acc> acc;  // name order
  auto score = [&](const std::string& who, double p, int outcome) {
    Acc& a = acc[who];
    a.n += 1;
    p = std::clamp(p, SCORE_MIN, SCORE_MAX);
    // Adds the negative log of the probability given to what happened: 0.8 costs about 0.223 when
    // the outcome is 1 and about 1.609 when it is 0.
    a.loss += outcome == 1 ? -std::log(p) : -std::log(1.0 - p);
    // A probability of exactly 0.5 counts as a call for outcome 0.
    if ((p > 0.5) == (outcome == 1)) a.hits += 1;
  };
  for (const json& r : rows) {
    const auto p = r.find("p"), y = r.find("outcome");
    if (p == r.end() || y == r.end() || !p->is_number() || !y->is_number()) continue;
    const int outcome = y->get<int64_t>() == 1 ? 1 : 0;
    score("shown", p->get<double>(), outcome);
    // Members are scored on the same row as the shown forecast, but a member without a number is
    // skipped, so its n can be smaller.
    if (auto m = r.find("members"); m != r.end() && m->is_object())
      for (const auto& [k, v] : m->items())
        if (v.is_number()) score(k, v.get<double>(), outcome);
  }
  std::vector<std::pair<std::string, Acc>> sorted(acc.begin(), acc.end());
  // An entry exists only once it has been scored, so n is at least 1 and the division is defined.
  // The unrounded means are compared, and the stable sort keeps the map's name order for ties.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.loss / static_cast<double>(a.second.n) < b.second.loss / static_cast<double>(b.second.n);
  });
  json out = json::array();
  for (const auto& [k, a] : sorted) {
    const double n = static_cast<double>(a.n);
    out.push_back({{"predictor", k},
                   {"n", a.n},
                   {"logloss", pyfmt::round_to(a.loss / n, 5)},
                   {"hit", pyfmt::round_to(static_cast<double>(a.hits) / n, 4)}});
  }
  return out;
}

void register_forecast_routes(http::Router& router, ForecastRouteDeps deps) {
  // The other two dependencies, the recorder statistics and the clock, may be left empty; they are
  // tested where they are used.
  if (!deps.hub || !deps.store || !deps.pool || !deps.engine)
    throw std::invalid_argument("the forecast routes need the hub, the store, the pool and the engine");
  auto c = std::make_shared<const Ctx>(Ctx{std::move(deps)});
  router.get("/api/forecast", http::Handler([c](Request& req) { return forecast_route(c, req); }));
  router.get("/api/forecast/leaderboard", http::Handler([c](Request& req) { return leaderboard_route(c, req); }));
  router.get("/api/forecast/models", http::Handler([c](Request& req) { return models_route(c, req); }));
}

}  // namespace qzv::routes_forecast
