// The builder's one-second tick as the builder service runs it: all twelve armed
// strategies of an account (the eleven shipped templates and the complex example)
// over the eight roots it may arm, up to three timeframes per root. Per root one
// frozen context: 6000 one-minute rows (and the 5- and 15-minute rows over the same
// span), an hour of prints at 100 a second, 7200 heatmap columns, a 200-level book,
// an hour of big trades and the session ladder. The strategies of a root share one
// port memo, each evaluation holds the paper books' lock, and the roots are spread
// over one or two worker threads. Building the contexts stays outside the measured
// time.
//
// Three ticks: the cold tick right after arming (every seed within its budget), a
// bar close on every root, and the steady tick in between (forward steps only); and
// the seconds after arming until no seed waits for its budget, with the slowest one.
// Targets on one core: steady under 20 ms, bar close under 100 ms, cold under 250 ms
// (the builder falls back to a 5-second cadence above 300 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "builder/service/builder_templates_fixture.hpp"
#include "market/domhistory.hpp"

namespace qzv {
namespace {

using namespace builder;
using namespace builder::template_fixture;

constexpr int64_t T0 = MIDDAY;
constexpr int64_t HOUR_S = 3600;
constexpr int64_t ROWS = 6000;
constexpr double TICK = 0.25;
constexpr int64_t MID = 80000;  // tick of the middle price

// Rows of tf_min minutes over the 6000 minutes before `end`: a slow wave of 40 ticks.
std::vector<RowPtr> wave_rows(int64_t end, int tf_min, int64_t n) {
  std::vector<RowPtr> rows;
  const int64_t step = tf_min * MIN;
  for (int64_t i = 0; i < n; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = end - (n - i) * step;
    r->ets = r->ts + step - 1;
    const double a = (MID + 40 * std::sin(static_cast<double>(i * tf_min) / 45.0)) * TICK;
    const double b = (MID + 40 * std::sin(static_cast<double>((i + 1) * tf_min) / 45.0)) * TICK;
    r->o = std::nearbyint(a / TICK) * TICK, r->c = std::nearbyint(b / TICK) * TICK;
    r->h = std::max(r->o, r->c) + TICK, r->l = std::min(r->o, r->c) - TICK;
    r->v = 400 + static_cast<double>((i * 37) % 300) * tf_min;
    r->bv = r->v * (r->c >= r->o ? 0.6 : 0.4), r->sv = r->v - *r->bv, r->d = *r->bv - *r->sv;
    rows.push_back(r);
  }
  return rows;
}

// The frozen market of one root at `now` (the end of an hour of prints).
struct RootMarket {
  std::shared_ptr<TapeSlice> tape = std::make_shared<TapeSlice>();
  std::shared_ptr<DomPayload> dom = std::make_shared<DomPayload>();
  std::shared_ptr<LiveBook> book = std::make_shared<LiveBook>();
  json big = json::array(), ladder = json::array();
  std::map<std::string, std::vector<RowPtr>> bars;

  RootMarket() {
    const int64_t t_end = T0 + HOUR_S * 1000;
    std::map<int64_t, std::pair<int64_t, int64_t>> prof;
    for (int64_t i = 0; i < HOUR_S * 100; ++i) {
      const int64_t ts = T0 + i * 10;
      const int64_t t = MID + std::llround(20 * std::sin(2 * M_PI * static_cast<double>(i) / 60000.0)) + i % 3 - 1;
      const int side = (i % 4 == 3) ? -1 : ((i / 30000) % 2 ? -1 : 1);
      const int64_t q = i % 997 == 0 ? 60 : 1 + i % 4;
      tape->ts.push_back(ts), tape->px.push_back(static_cast<double>(t) * TICK), tape->qty.push_back(q),
          tape->side.push_back(side);
      (side < 0 ? prof[t].first : prof[t].second) += q;
      if (q >= 40) big.push_back({{"ts", ts}, {"p", static_cast<double>(t) * TICK}, {"q", q}, {"s", side}});
    }
    tape->from = tape->cover = T0;
    tape->gen = 1;
    for (const auto& [t, sb] : prof) ladder.push_back({t, sb.first, sb.second});
    for (int64_t k = 0; k < 100; ++k) {
      const double s = (k >= 4 && k <= 6) ? 90.0 : 10.0 + static_cast<double>(k % 7);
      book->bids.push_back({static_cast<double>(MID - 1 - k) * TICK, s});
      book->asks.push_back({static_cast<double>(MID + k) * TICK, 10.0 + static_cast<double>(k % 5)});
    }
    dom->tick = TICK;
    for (int64_t i = 0; i < 7200; ++i) {
      domhistory::FlatBook b, a;
      for (int64_t k = 0; k < 150; ++k) {
        b.push_back(MID - 1 - k), b.push_back((k >= 4 && k <= 6) ? 90 : 10 + (k + i) % 7);
        a.push_back(MID + k), a.push_back(10 + k % 5);
      }
      domhistory::DomColumn c;
      c.ts = T0 + i * 500;
      c.last = static_cast<double>(MID + (i % 9) - 4) * TICK;
      c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
      c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
      dom->cols.push_back(std::move(c));
    }
    bars["1m"] = wave_rows(t_end, 1, ROWS);
    bars["5m"] = wave_rows(t_end, 5, ROWS / 5);
    bars["15m"] = wave_rows(t_end, 15, ROWS / 15);
  }

  // The context at `now`; with `closed` false the newest one-minute row is still forming.
  ContextPtr at(const std::string& root, int64_t now, bool closed) const {
    CtxBuilder cb(root);
    cb.tick(TICK).decimals(2).data_now(now).live(static_cast<double>(MID) * TICK, static_cast<double>(MID - 1) * TICK,
                                                 static_cast<double>(MID) * TICK);
    // Each tick's context carries payload objects of its own, as the service's do: the
    // port's seed budget is counted per payload object.
    cb.payload("tape", std::make_shared<TapeSlice>(*tape))
        .payload("dom", std::make_shared<DomPayload>(*dom))
        .payload("book", std::make_shared<LiveBook>(*book));
    cb.part("profile", {{"levels", ladder}, {"from", T0}}).part("meta", {{"sessionStart", T0}});
    cb.part("big", big).part("bigMax", {{"session", T0}, {"sell", 60}, {"buy", 60}});
    for (const auto& [tf, rows] : bars) {
      std::vector<RowPtr> shown = rows;
      RowPtr live;
      if (!closed && tf == "1m") {
        live = shown.back();
        shown.pop_back();
      }
      cb.bars(tf, shown, live);
    }
    return cb.build();
  }
};

const RootMarket& market() {
  static const RootMarket m;
  return m;
}

// A whole tick over fresh desks: prepared contexts, then the timed evaluation.
struct Tick {
  WholeTick tick;
  std::vector<ContextPtr> ctx;
  std::vector<std::string>* sample = nullptr;  // the notes of one run, single-threaded
  void set(int64_t now, bool closed) {
    ctx.clear();
    for (auto& r : tick.roots) ctx.push_back(market().at(r.root, now, closed));
  }
  void run(int64_t now, int threads) {
    auto one = [this, now](size_t k) {
      auto& r = tick.roots[k];
      const Ports shared =
          builder_service::_shared_ports(r.armed.front().desk->table, std::make_shared<builder_service::PortMemo>());
      for (auto& a : r.armed) {
        const ResultPtr res = a.desk->eval(ctx[k], now, shared);
        if (sample)
          for (const auto& n : res->notes) sample->push_back(r.root + " " + a.lid + ": " + n);
      }
    };
    if (threads <= 1) {
      for (size_t k = 0; k < tick.roots.size(); ++k) one(k);
      return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&one, t, threads, this] {
        for (size_t k = static_cast<size_t>(t); k < tick.roots.size(); k += static_cast<size_t>(threads)) one(k);
      });
    for (auto& th : pool) th.join();
  }
};

constexpr int64_t NOW = T0 + HOUR_S * 1000;

// The time per tick is the benchmark's own; beside it the time per strategy.
void report(benchmark::State& st) {
  st.counters["s_per_strategy"] = benchmark::Counter(12.0 * static_cast<double>(st.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The cold tick right after arming: fresh runtimes, every seed.
void BM_ColdTick(benchmark::State& st) {
  const int threads = static_cast<int>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto t = std::make_unique<Tick>();
    t->set(NOW, false);
    st.ResumeTiming();
    t->run(NOW, threads);
    st.PauseTiming();
    t.reset();
    st.ResumeTiming();
  }
  report(st);
}

// A bar close on every root: the tick after the newest one-minute row closed.
void BM_BarCloseTick(benchmark::State& st) {
  const int threads = static_cast<int>(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    auto t = std::make_unique<Tick>();
    t->set(NOW - 1000, false);
    t->run(NOW - 1000, 1);  // warmed before the close
    t->set(NOW + 500, true);
    st.ResumeTiming();
    t->run(NOW + 500, threads);
    st.PauseTiming();
    t.reset();
    st.ResumeTiming();
  }
  report(st);
}

// The steady tick: no bar closes, one second later than the last.
void BM_SteadyTick(benchmark::State& st) {
  const int threads = static_cast<int>(st.range(0));
  Tick t;
  t.set(NOW - 30000, false);
  t.run(NOW - 30000, 1);
  int64_t now = NOW - 29000;
  for (auto _ : st) {
    st.PauseTiming();
    t.set(now, false);
    st.ResumeTiming();
    t.run(now, threads);
    now += 1000;
  }
  report(st);
}

// Prints the notes of one cold and one steady tick, so that a reader sees which
// seeds ran, which waited for their budget and which nodes had no data.
void BM_NotesOfOneTick(benchmark::State& st) {
  for (auto _ : st) {
    std::vector<std::string> notes;
    Tick t;
    t.sample = &notes;
    t.set(NOW, false);
    t.run(NOW, 1);
    t.set(NOW + 1000, false);
    t.run(NOW + 1000, 1);
    for (const auto& n : notes) std::printf("  %s\n", n.c_str());
  }
}

// The ticks after arming until no seed waits for its budget any more: their count and
// the slowest of them (each tick is one of the seconds after the cold tick).
void BM_SeedingTicks(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Tick t;
    std::vector<std::string> notes;
    t.sample = &notes;
    double slowest = 0;
    int ticks = 0;
    for (int64_t now = NOW; ticks < 120; now += 1000) {
      notes.clear();
      t.set(now, false);
      const auto a = std::chrono::steady_clock::now();
      t.run(now, 1);
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
      ++ticks;
      bool waiting = false;
      for (const auto& n : notes) waiting |= n.find("building history") != std::string::npos;
      if (!waiting) break;
    }
    for (const auto& n : notes)
      if (n.find("building history") != std::string::npos) std::printf("  still waiting: %s\n", n.c_str());
    st.counters["ticks_until_seeded"] = ticks;
    st.counters["slowest_ms"] = slowest;
    st.ResumeTiming();
  }
}

BENCHMARK(BM_NotesOfOneTick)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeedingTicks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdTick)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarCloseTick)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SteadyTick)->Arg(1)->Arg(2)->Iterations(25)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qzv
