// The two builder answers the chart and heatmap windows ask for every few seconds,
// through the router in-process (the frame, the worker hop and the JSON encoding
// included):
//   BM_Signals: the shared signals of a market whose index holds 2000 signals
//               (after the first read, so no database read): the newest 500.
//   BM_Levels:  the levels of 12 armed strategies with 6 chart lines each and an
//               open paper position each, while the market's live tick is fresh.
// Targets on one core: signals under 1 ms, levels under 0.3 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include "app/routes/routes_builder.hpp"
#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_service.hpp"
#include "core/user_key.hpp"
#include "http/http_router.hpp"
#include "testing/builder_ctx.hpp"
#include "testing/temp_dir.hpp"

namespace qzv {
namespace {

constexpr int64_t T0 = 1772634600000;
const char* USER = "trader1";

json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}
json link(const std::string& id, const std::string& from, const std::string& fport, const std::string& to,
          const std::string& tport) {
  return json{{"id", id}, {"from", {{"node", from}, {"port", fport}}}, {"to", {{"node", to}, {"port", tport}}}};
}

json chart_strategy(const std::string& name, double base) {
  json nodes = json::array(), links = json::array();
  for (int i = 0; i < 6; ++i) {
    const std::string p = "p" + std::to_string(i), c = "c" + std::to_string(i);
    nodes.push_back(node(p, "number", {{"value", base + i}}));
    nodes.push_back(node(c, "chartlevel", {{"label", "Level " + std::to_string(i)}, {"colour", "bull"}}));
    links.push_back(link("l" + p, p, "value", c, "price"));
  }
  return json{{"version", 1}, {"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", links}};
}

struct Rig {
  testing::TempDir dir{"qzv-bench-builderroutes"};
  config::Settings settings;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<builder_store::BuilderStore> store =
      std::make_shared<builder_store::BuilderStore>(dir / "builder.sqlite");
  std::shared_ptr<builder_service::BuilderService> svc;
  http::Router router;

  Rig() {
    builder_service::ServiceOptions o;
    o.clock_ms = [] { return T0; };
    o.ports = builder::Ports{};
    o.pool = &pool;
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    routes_builder::BuilderRouteDeps d;
    d.service = [this] { return svc; };
    d.pool = &pool;
    d.settings = &settings;
    d.own_page = [](const http::Request&) {};
    d.session_user = [](const http::Request&) { return std::string(USER); };
    d.current_account = [] { return std::optional<std::string>(USER); };
    d.login_required = [] { return true; };
    d.clock = [] { return T0; };
    routes_builder::register_builder_routes(router, std::move(d));
  }
  http::Response get(const std::string& target) {
    return router.call(http::make_request("GET", target, {}, {{"Host", "127.0.0.1:7020"}}));
  }
};

void BM_Signals(benchmark::State& state) {
  Rig rig;
  const std::string key = user_key::user_key(USER);
  for (int i = 0; i < 2000; ++i)
    rig.svc->_index_signal(key, json{{"seq", i + 1},
                                     {"epoch", T0},
                                     {"ts", T0 - 40 * 3600000LL + i * 60000LL},
                                     {"barTs", T0 - 40 * 3600000LL + i * 60000LL},
                                     {"root", "NQ"},
                                     {"share", true},
                                     {"side", i % 2 ? "long" : "short"},
                                     {"price", 21000.25 + i * 0.25},
                                     {"title", "Builder: NQ crossed VWAP"},
                                     {"message", "NQ 03-26 crossed the VWAP at 21000.25 (5m)"},
                                     {"strategyId", "s_0123456789"},
                                     {"strategyName", "Price crosses VWAP"},
                                     {"tf", "5m"}});
  if (rig.get("/api/builder/signals?root=NQ").status != 200) state.SkipWithError("signals failed");
  for (auto _ : state) {
    http::Response r = rig.get("/api/builder/signals?root=NQ");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_Signals)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The twelve strategies of BM_Levels, their chart lines and open positions; the
// market's live tick fresh.
void arm_levels(Rig& rig, benchmark::State& state) {
  auto& st = rig.svc->_state(USER);
  for (int s = 0; s < 12; ++s) {
    json doc = chart_strategy("Levels " + std::to_string(s), 21000.0 + 10 * s);
    auto saved = rig.svc->save(USER, doc);
    const std::string sid = (*saved.strategy)["id"];
    if (!rig.svc->arm(USER, sid, true).ok) state.SkipWithError("arm failed");
    builder::Runtime rt;
    auto ctx = testing::CtxBuilder("NQ").data_now(T0).build();
    builder::CtxView view;
    view.base = ctx;
    auto result = builder::evaluate(doc, view, rt, T0);
    json armed = doc;
    armed["id"] = sid;
    {
      std::lock_guard lock(rig.svc->lock());
      rig.svc->_note_chart(st, sid, armed, *result, *ctx, T0);
    }
    std::lock_guard g(st.paper->lock);
    auto v = st.paper->view(sid);
    v.book(builder_flow::book_key(sid, ""), T0)["positions"][sid + ":pt"] =
        json{{"state", "open"}, {"side", "long"}, {"root", "NQ"}, {"symbol", "NQ 03-26"}, {"size", 1},
             {"entry", 21000.0}, {"fill", 21000.25}, {"fillTs", T0 - 60000}, {"stop", 20990.0},
             {"t1", 21010.0},   {"t2", 21020.0},   {"t3", nullptr}};
  }
  std::lock_guard lock(rig.svc->lock());
  st.served["NQ"] = {T0, ""};
}

void BM_Levels(benchmark::State& state) {
  Rig rig;
  arm_levels(rig, state);
  http::Response first = rig.get("/api/builder/levels?root=NQ");
  const json b = json_out::parse(first.body);
  if (b["lines"].size() != 60 || b["levels"].size() != 12) state.SkipWithError("levels incomplete");
  for (auto _ : state) {
    http::Response r = rig.get("/api/builder/levels?root=NQ");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_Levels)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The service's part of BM_Levels alone, on the calling thread (no router, no
// worker hop): what a worker spends per answer, the rows written as text.
void BM_LevelsService(benchmark::State& state) {
  Rig rig;
  arm_levels(rig, state);
  for (auto _ : state) {
    std::optional<std::string> text = rig.svc->levels_text(USER, "NQ");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LevelsService)->Unit(benchmark::kMicrosecond);

// The tree form of the same answer, which the route falls back to only for a value
// that needs the encoder's fallbacks.
void BM_LevelsTree(benchmark::State& state) {
  Rig rig;
  arm_levels(rig, state);
  for (auto _ : state) {
    json levels = rig.svc->levels(USER, "NQ");
    benchmark::DoNotOptimize(levels);
  }
}
BENCHMARK(BM_LevelsTree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qzv
