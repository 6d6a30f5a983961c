// The order-book family's per-second step: a footprint node with a 3600-second rolling
// window, continued by one more second of prints (100 a second) on an hour of tape.
// The window was seeded before the timed loop; each step takes the new second in and
// the leaving second out. Target on one core: under 0.1 ms a step.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_book.hpp"
#include "builder/ports/builder_ports4.hpp"
#include "testing/builder_ctx.hpp"

namespace {

using qzv::json;
using namespace qzv;

constexpr int64_t T0 = 1767618000000;
constexpr int64_t RATE = 100;  // prints a second
constexpr int64_t STEPS = 300;

struct Prints {
  std::vector<int64_t> ts;
  std::vector<double> px;
  std::vector<int64_t> qty;
  std::vector<int> side;
};

Prints make_prints(int64_t seconds) {
  Prints p;
  double px = 21000;
  for (int64_t i = 0; i < seconds * RATE; ++i) {
    p.ts.push_back(T0 + i * (1000 / RATE));
    if (i % 3 == 0) px += static_cast<double>((i * 7919) % 5) * 0.25 - 0.5;
    p.px.push_back(px);
    p.qty.push_back(1 + i % 7);
    p.side.push_back(static_cast<int>(i % 3) - 1);
  }
  return p;
}

// The slice the market state would hand over at `now`: the last 3610 s of prints.
std::shared_ptr<builder::TapeSlice> slice(const Prints& all, int64_t now) {
  auto t = std::make_shared<builder::TapeSlice>();
  const auto a = std::lower_bound(all.ts.begin(), all.ts.end(), now - 3610000) - all.ts.begin();
  const auto b = std::upper_bound(all.ts.begin(), all.ts.end(), now) - all.ts.begin();
  t->ts.assign(all.ts.begin() + a, all.ts.begin() + b);
  t->px.assign(all.px.begin() + a, all.px.begin() + b);
  t->qty.assign(all.qty.begin() + a, all.qty.begin() + b);
  t->side.assign(all.side.begin() + a, all.side.begin() + b);
  t->from = now - 3610000;
  t->cover = T0;
  t->gen = 1;
  t->to = now;
  return t;
}

void run_steps(benchmark::State& st, const char* window) {
  const Prints all = make_prints(3620 + STEPS + 10);
  auto eng = builder::build_engine({builder_book::book_family()});
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  const json doc = {{"name", "B"},
                    {"root", "NQ"},
                    {"tf", "1m"},
                    {"nodes", json::array({json{{"id", "x"},
                                                {"type", "footprint"},
                                                {"x", 0},
                                                {"y", 0},
                                                {"params", {{"window", window}, {"seconds", 3600}}}}})},
                    {"links", json::array()}};
  builder::Runtime rt;
  int64_t now = T0 + 3615000;
  auto ctx_at = [&](int64_t t) {
    testing::CtxBuilder c("NQ");
    c.tick(0.25).decimals(2).data_now(t).live(21000.0).payload("tape", slice(all, t));
    return testing::CtxBuilder::view_of(c.build());
  };
  builder::evaluate(doc, ctx_at(now), rt, now, &ports, eng.get());  // the seed
  // The slices are made and freed while the clock is stopped (freeing an hour of
  // prints costs more than the step itself).
  builder::CtxView view;
  builder::ResultPtr res;
  for (auto _ : st) {
    st.PauseTiming();
    now += 1000;
    res.reset();
    view = ctx_at(now);
    st.ResumeTiming();
    res = builder::evaluate(doc, view, rt, now, &ports, eng.get());
    benchmark::DoNotOptimize(res);
  }
}
void BM_RollingFootprintStep(benchmark::State& st) { run_steps(st, "rolling"); }
BENCHMARK(BM_RollingFootprintStep)->Iterations(STEPS)->Unit(benchmark::kMicrosecond);
// The same evaluation without a window to continue (no session profile): the engine's
// own share of a step, for comparison.
void BM_EvaluationBaseline(benchmark::State& st) { run_steps(st, "session"); }
BENCHMARK(BM_EvaluationBaseline)->Iterations(STEPS)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The port's book and history operations: bands on a 200-level book (alone and with
// the last-seen walk over an hour of columns), band-age seeds and a level-watch seed
// over 7200 columns (an hour at 500 ms) and 360000 prints. Targets on one core: bands
// under 0.2 ms (2 ms with the walk), a band seed under 5 ms (20 ms for "thick"),
// watchseed under 20 ms.

namespace bp = builder_ports4;
constexpr int64_t BT0 = 1767618000000;
constexpr int64_t COLS = 7200;

// 100 bid and 100 ask levels around 84000 / 84001 (tick 0.25), a wall 396..394 ticks deep.
std::shared_ptr<builder::LiveBook> deep_book() {
  auto b = std::make_shared<builder::LiveBook>();
  for (int64_t k = 0; k < 100; ++k) {
    const double s = (k >= 4 && k <= 6) ? 90.0 : 10.0 + static_cast<double>(k % 7);
    b->bids.push_back({(84000 - k) * 0.25, s});
    b->asks.push_back({(84001 + k) * 0.25, 10.0 + static_cast<double>(k % 5)});
  }
  return b;
}

// An hour of columns: each shows 150 levels a side (deeper than the live book), the
// wall standing all hour; the last print moves around the best bid.
domhistory::DomColumn column_at(int64_t i) {
  domhistory::FlatBook b, a;
  for (int64_t k = 0; k < 150; ++k) {
    b.push_back(84000 - k), b.push_back((k >= 4 && k <= 6) ? 90 : 10 + (k + i) % 7);
    a.push_back(84001 + k), a.push_back(10 + k % 5);
  }
  domhistory::DomColumn c;
  c.ts = BT0 + i * 500;
  c.last = (84000 + (i % 9) - 4) * 0.25;
  c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
  c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
  return c;
}

std::shared_ptr<builder::DomPayload> hour_columns() {
  auto d = std::make_shared<builder::DomPayload>();
  d->tick = 0.25;
  d->cols.reserve(COLS);
  for (int64_t i = 0; i < COLS; ++i) d->cols.push_back(column_at(i));
  return d;
}

// 100 prints a second from BT0 on, each of 1 contract, cycling over 13 ticks around
// the best bid (three of them on the wall).
std::shared_ptr<builder::TapeSlice> near_prints(int64_t n) {
  auto tape = std::make_shared<builder::TapeSlice>();
  for (int64_t i = 0; i < n; ++i) {
    tape->ts.push_back(BT0 + i * 10);
    tape->px.push_back(static_cast<double>(84000 + (i % 13) - 6) * 0.25);
    tape->qty.push_back(1);
    tape->side.push_back(i % 2 ? 1 : -1);
  }
  return tape;
}

builder::PortArg arg_of(std::shared_ptr<const builder::Payload> p) { return builder::PortArg(std::move(p)); }

void BM_BandsBook(benchmark::State& st) {
  auto book = deep_book();
  for (auto _ : st)
    benchmark::DoNotOptimize(bp::book_port(builder::PortCall{"bands", {arg_of(book)}, {{"tick", json(0.25)}, {"ref", json(84001 * 0.25)}}}));
}
BENCHMARK(BM_BandsBook)->Unit(benchmark::kMicrosecond);

void BM_BandsWithLastSeen(benchmark::State& st) {
  auto book = deep_book();
  auto dom = hour_columns();
  // a radius past every column's depth: ticks stay pending, so the walk visits all 7200 columns
  for (auto _ : st)
    benchmark::DoNotOptimize(bp::book_port(builder::PortCall{
        "bands", {arg_of(book)}, {{"tick", json(0.25)}, {"ref", json(84001 * 0.25)}, {"radius", json(200)}, {"dom", arg_of(dom)}}}));
}
BENCHMARK(BM_BandsWithLastSeen)->Unit(benchmark::kMicrosecond);

void band_seed(benchmark::State& st, const char* rule) {
  auto dom = hour_columns();
  for (auto _ : st) {
    bp::_spent_reset();
    benchmark::DoNotOptimize(bp::book_port(builder::PortCall{
        "bandage", {arg_of(dom)}, {{"tick", json(0.25)}, {"near", json(83996)}, {"far", json(83994)}, {"peak", json(83995)}, {"rule", json(rule)}}}));
  }
}
void BM_BandAgeSeedBand(benchmark::State& st) { band_seed(st, "band"); }
void BM_BandAgeSeedThick(benchmark::State& st) { band_seed(st, "thick"); }
BENCHMARK(BM_BandAgeSeedBand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandAgeSeedThick)->Unit(benchmark::kMillisecond);

void BM_WatchSeed(benchmark::State& st) {
  auto dom = hour_columns();
  auto tape = near_prints(360000);
  for (auto _ : st) {
    bp::_spent_reset();
    benchmark::DoNotOptimize(bp::book_port(builder::PortCall{
        "watchseed", {arg_of(dom)}, {{"tick", json(0.25)}, {"lo", json(83994)}, {"hi", json(83996)}, {"tape", arg_of(tape)}, {"pad", json(1)}}}));
  }
}
BENCHMARK(BM_WatchSeed)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The level watch node on the wall 83996..83994: its seed (the watchseed call and
// the replay of an hour of columns and of the prints near the wall), and the step of
// each second that follows: two new columns and 100 new prints. Target on one core:
// a forward step under 0.1 ms.

constexpr int64_t WATCH_STEPS = 300;

struct WatchRig {
  std::unique_ptr<builder::Engine> eng = builder::build_engine({builder_book::book_family()});
  builder::Ports ports{{"bookx", bp::book_port}};
  std::vector<domhistory::DomColumn> cols;
  Prints all;
  // the wall's edges from two number nodes
  json doc = [] {
    auto node = [](const char* id, const char* type, json params) {
      return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
    };
    auto link = [](const char* id, const char* from, const char* port) {
      return json{{"id", id}, {"from", {{"node", from}, {"port", "value"}}}, {"to", {{"node", "x"}, {"port", port}}}};
    };
    return json{{"name", "W"},
                {"root", "NQ"},
                {"tf", "1m"},
                {"nodes", json::array({node("near", "number", {{"value", 20999.0}}),
                                       node("far", "number", {{"value", 20998.5}}),
                                       node("x", "levelwatch", json::object())})},
                {"links", json::array({link("a", "near", "near"), link("b", "far", "far")})}};
  }();

  WatchRig() {
    for (int64_t i = 0; i < COLS + 2 * WATCH_STEPS + 10; ++i) cols.push_back(column_at(i));
    auto t = near_prints((COLS / 2 + WATCH_STEPS + 5) * RATE);
    all = Prints{t->ts, t->px, t->qty, t->side};
  }
  // What the context holds at `now`: the last hour of columns (the newest open) and
  // the prints of the last 3610 s.
  builder::CtxView at(int64_t now) const {
    auto d = std::make_shared<builder::DomPayload>();
    d->tick = 0.25;
    const int64_t end = (now - BT0) / 500;  // the open column
    d->cols.assign(cols.begin() + std::max<int64_t>(0, end - COLS + 1), cols.begin() + end + 1);
    testing::CtxBuilder c("NQ");
    c.tick(0.25).decimals(2).data_now(now).live(21000.0, 21000.0, 21000.25);
    c.part("big", json::array()).payload("dom", d).payload("tape", slice(all, now));
    return testing::CtxBuilder::view_of(c.build());
  }
};

constexpr int64_t WATCH_NOW = BT0 + COLS * 500 + 500;  // an hour of history behind it

void BM_LevelWatchSeed(benchmark::State& st) {
  WatchRig rig;
  const builder::CtxView view = rig.at(WATCH_NOW);
  for (auto _ : st) {
    bp::_spent_reset();
    builder::Runtime rt;
    auto res = builder::evaluate(rig.doc, view, rt, WATCH_NOW, &rig.ports, rig.eng.get());
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_LevelWatchSeed)->Unit(benchmark::kMillisecond);

void BM_LevelWatchStep(benchmark::State& st) {
  WatchRig rig;
  builder::Runtime rt;
  int64_t now = WATCH_NOW;
  builder::evaluate(rig.doc, rig.at(now), rt, now, &rig.ports, rig.eng.get());  // the seed
  builder::CtxView view;
  builder::ResultPtr res;
  for (auto _ : st) {
    st.PauseTiming();
    now += 1000;
    res.reset();
    view = rig.at(now);
    st.ResumeTiming();
    res = builder::evaluate(rig.doc, view, rt, now, &rig.ports, rig.eng.get());
    benchmark::DoNotOptimize(res);
  }
  st.counters["tests"] = builder::num_of(res->value("x", "tests")).value_or(-1);
}
BENCHMARK(BM_LevelWatchStep)->Iterations(WATCH_STEPS)->Unit(benchmark::kMicrosecond);

}  // namespace
