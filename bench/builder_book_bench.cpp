// The order-book family's per-second step: a footprint node with a 3600-second rolling
// window, continued by one more second of prints (100 a second) on an hour of tape.
// The window was seeded before the timed loop; each step takes the new second in and
// the leaving second out. Target on one core: under 0.1 ms a step.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "builder/builder.hpp"
#include "builder/builder_book.hpp"
#include "builder/builder_ports4.hpp"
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

}  // namespace
