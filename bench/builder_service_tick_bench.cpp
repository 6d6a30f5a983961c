// One whole builder tick as the station runs it: one account with twelve armed
// strategies (the eleven shipped templates and the complex example) on eight
// markets, each a real SymbolState fed by the synthetic tape: 1-, 5- and 15-minute
// series of 6000+ bars from minute candles, an hour of prints, an hour of book
// updates every half second (a 7200-column heatmap) and a book. Measured end to end:
// the context builds on the loop, the evaluation on one worker, the delivery and the
// tick's database write. Counters split the whole into its context and evaluation
// parts (the rest is delivery and the write).
//
// Three ticks: the first after arming (empty row cache, every runtime seeds), the
// steady tick (no bar closes) and a tick after a bar close on every market.
// Targets on one core: steady under 30 ms, bar close under 150 ms, first under
// 300 ms (the builder falls back to a 5-second cadence above 300 ms).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>

#include "app/builder_ctx.hpp"
#include "bench_tape.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_library.hpp"
#include "builder/service/builder_service.hpp"
#include "market/hub.hpp"
#include "market/hub_cache.hpp"
#include "testing/temp_dir.hpp"

namespace qzv {
namespace {

namespace asio = boost::asio;

constexpr int64_t MIN = 60000;
constexpr int64_t CANDLES = 92000;  // 15-minute bars: 6133
const char* USER = "trader1";

json shipped(const std::string& lid) {
  static builder_library::Library lib(std::filesystem::path(QZV_WEB_SOURCE) / "builder" / "library");
  return lib.load(lid);
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Station {
  testing::TempDir dir{"qzv-bench-buildertick"};
  config::Settings settings;
  int64_t wall = 0;
  std::unique_ptr<hub::Hub> hub;
  asio::io_context io;
  asio::thread_pool pool{1};
  std::shared_ptr<builder_store::BuilderStore> store;
  std::unique_ptr<builder_service::BuilderService> svc;
  std::shared_ptr<app::BuilderCtx> ctx;
  std::vector<hub::StatePtr> states;
  double ctx_ms = 0, eval_ms = 0;
  const json rights = {{"tv", true}, {"cboe", true}, {"options", true},
                       {"research", {{"swing", false}, {"scalp", false}}}, {"calendar", true}};

  Station() {
    settings.set("max_bars_per_series", 7000);
    settings.set("big_trade_mode", "manual");
    hub = std::make_unique<hub::Hub>(settings, [this] {
      hub::StateEnv env;
      env.clock = [this] { return wall; };
      return env;
    }());
    hub->feed = {{"source", "nt8"}, {"connected", true}};
    const std::vector<std::pair<std::string, int64_t>> roots = {{"NQ", 80000}, {"ES", 24000}, {"YM", 180000},
                                                                 {"RTY", 9000}, {"GC", 10000}, {"CL", 7000},
                                                                 {"6E", 23000}, {"FDAX", 96000}};
    const int64_t t_end = bench::TAPE_START_MS + 3600 * 1000;
    uint64_t seed = 1;
    for (const auto& [root, mid] : roots) {
      auto st = hub->ensure_symbol(root + " 03-26");
      const double tick = st->tick_size();
      std::vector<hub::Candle> candles;
      const int64_t c0 = bench::TAPE_START_MS - CANDLES * MIN;
      for (int64_t i = 0; i < CANDLES; ++i) {
        const double p = static_cast<double>(mid + static_cast<int64_t>(40 * std::sin(static_cast<double>(i) / 90))) * tick;
        candles.push_back({c0 + i * MIN, p, p + 2 * tick, p - 2 * tick, p + tick, 100 + i % 50, std::nullopt, std::nullopt});
      }
      st->add_hist_bars("1m", candles);
      const auto tape = bench::make_tape(3600 * 50, bench::TAPE_START_MS, seed++, mid);
      int64_t next_book = bench::TAPE_START_MS;
      for (size_t i = 0; i < tape.size(); ++i) {
        const double px = tape.p[i] / bench::TICK * tick;
        wall = tape.t[i];
        st->add_trade(tape.t[i], px, tape.q[i], tape.s[i], true, 0, 0, tape.t[i]);
        if (tape.t[i] >= next_book) {
          json bids = json::array(), asks = json::array();
          for (int k = 1; k <= 10; ++k) {
            bids.push_back({px - k * tick, 10 + k});
            asks.push_back({px + k * tick, 10 + k});
          }
          st->add_depth(bids, asks, tape.t[i]);
          next_book += 500;
        }
      }
      for (const char* tf : {"1m", "5m", "15m"}) st->ensure_series(tf);
      states.push_back(st);
    }
    wall = t_end;
    store = std::make_shared<builder_store::BuilderStore>(dir / "builder.sqlite");
    fresh();
    const std::vector<std::pair<std::string, std::vector<std::string>>> plan = {
        {"NQ", {"qzv01-a", "qzv02-a"}}, {"ES", {"qzv01-b", "qzv02-b"}}, {"YM", {"qzv01-c", "qzv02-c"}},
        {"RTY", {"qzv01-d"}},           {"GC", {"qzv03-b"}},            {"CL", {"qzv03-c"}},
        {"6E", {"qzv03-a", "complex"}}, {"FDAX", {"qzv03-d"}}};
    for (const auto& [root, lids] : plan)
      for (const auto& lid : lids) {
        json doc = lid == "complex" ? builder::example_strategy("complex") : shipped(lid);
        doc.erase("id");
        doc["root"] = root;
        auto r = svc->save(USER, doc, rights);
        if (!r.strategy) throw std::runtime_error("save failed: " + r.problems.dump());
        auto a = svc->arm(USER, (*r.strategy)["id"].get<std::string>(), true, rights);
        if (!a.ok) throw std::runtime_error("arm failed for " + lid + ": " + a.problems.dump());
      }
  }

  // A new service and context: the state right after arming (empty caches).
  void fresh() {
    builder_service::ServiceOptions o;
    o.pool = &pool;
    o.clock_ms = [this] { return wall; };
    auto engine_eval = [](const json& s, const builder::CtxView& v, builder::Runtime& rt, int64_t now,
                          const builder::Ports* ports) { return builder::evaluate(s, v, rt, now, ports); };
    o.evaluate = [this, engine_eval](const json& s, const builder::CtxView& v, builder::Runtime& rt, int64_t now,
                                     const builder::Ports* ports) {
      const auto t = std::chrono::steady_clock::now();
      auto r = engine_eval(s, v, rt, now, ports);
      eval_ms += ms_since(t);
      return r;
    };
    svc = std::make_unique<builder_service::BuilderService>(store, settings, std::move(o));
    app::BuilderCtxDeps d;
    d.hub = hub.get();
    d.settings = &settings;
    d.pool = &pool;
    d.feed_status = [this] { return hub->feed; };
    d.clock = [this] { return wall; };
    d.spawn = [this](std::function<tasks::Task<void>()> work) {
      asio::co_spawn(io, [work]() -> tasks::Task<void> { co_await work(); }, asio::detached);
    };
    ctx = std::make_shared<app::BuilderCtx>(std::move(d));
  }

  void tick() {
    auto inner = ctx->factory(rights, "tick");
    builder_service::CtxFactory timed = [this, inner](const std::string& k, const builder::Needs& n)
        -> tasks::Task<builder::ContextPtr> {
      const auto t = std::chrono::steady_clock::now();
      auto c = co_await inner(k, n);
      ctx_ms += ms_since(t);
      co_return c;
    };
    std::exception_ptr failed;
    asio::co_spawn(io, svc->tick(wall, USER, rights, timed), [&](std::exception_ptr e) { failed = e; });
    io.restart();
    io.run();
    if (failed) std::rethrow_exception(failed);
  }

  // A print in the next minute on every market: the forming bars close.
  void close_bars() {
    wall = (wall / MIN + 1) * MIN + 100;
    for (auto& st : states) {
      const auto snap = st->prints();
      const double last = snap.view().p.back();
      st->add_trade(wall, last, 1, 1, true, 0, 0, wall);
    }
  }
};

Station& station() {
  static Station s;
  return s;
}

void report(benchmark::State& state, Station& s, int64_t runs) {
  state.counters["ctx_ms"] = s.ctx_ms / static_cast<double>(runs);
  state.counters["eval_ms"] = s.eval_ms / static_cast<double>(runs);
}

void BM_FirstTickAfterArming(benchmark::State& state) {
  Station& s = station();
  int64_t runs = 0;
  s.ctx_ms = s.eval_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.fresh();
    s.ctx_ms = s.eval_ms = 0;
    state.ResumeTiming();
    s.tick();
    ++runs;
  }
  report(state, s, 1);
  state.SetLabel("whole tick, row cache empty, runtimes seed");
}

void BM_SteadyTick(benchmark::State& state) {
  Station& s = station();
  s.tick();  // warm
  s.ctx_ms = s.eval_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    s.wall += 1000;
    s.tick();
    ++runs;
  }
  report(state, s, runs);
  state.SetLabel("whole tick, no bar closes");
}

void BM_BarCloseTick(benchmark::State& state) {
  Station& s = station();
  s.tick();
  s.ctx_ms = s.eval_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.close_bars();
    state.ResumeTiming();
    s.tick();
    ++runs;
  }
  report(state, s, runs);
  state.SetLabel("whole tick after a bar close on every market");
}

BENCHMARK(BM_FirstTickAfterArming)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SteadyTick)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BarCloseTick)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qzv
