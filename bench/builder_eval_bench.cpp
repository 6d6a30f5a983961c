// Evaluation of a large logic strategy on a warm runtime (the plan reused, the graph
// hash checked every time), and the needs of twelve strategies merged per root.
#include <benchmark/benchmark.h>

#include "builder/engine/builder.hpp"
#include "bench_strategies.hpp"
#include "testing/builder_ctx.hpp"

namespace {

using qzv::json;
using namespace qzv::builder;

// The engine's limits, validated.
json big_logic_strategy() { return validate_strategy(qzv::bench::big_logic_graph()).strategy; }

void BM_EvaluateWarm120Nodes(benchmark::State& state) {
  const json s = big_logic_strategy();
  if (s["nodes"].size() != 120 || s["links"].size() != 240) state.SkipWithError("strategy was cut");
  const CtxView ctx = qzv::testing::CtxBuilder("NQ").symbol("NQ 12-26").tick(0.25).decimals(2).view();
  Runtime rt;
  int64_t now = 1766000000000;
  evaluate(s, ctx, rt, now);
  for (auto _ : state) {
    now += 1000;
    ResultPtr r = evaluate(s, ctx, rt, now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvaluateWarm120Nodes)->Unit(benchmark::kMicrosecond);

// The part of every evaluation that checks the plan still fits the strategy.
void BM_GraphHash120Nodes(benchmark::State& state) {
  const json s = big_logic_strategy();
  for (auto _ : state) benchmark::DoNotOptimize(graph_hash(s));
}
BENCHMARK(BM_GraphHash120Nodes)->Unit(benchmark::kMicrosecond);

void BM_NeedsOfTwelveMerged(benchmark::State& state) {
  std::vector<json> strategies;
  for (int i = 0; i < 12; ++i) strategies.push_back(example_strategy(i % 2 ? "complex" : "simple"));
  for (auto _ : state) {
    std::vector<Needs> list;
    list.reserve(strategies.size());
    for (const auto& s : strategies) list.push_back(needs_of(s));
    Needs merged = merge_needs(list);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_NeedsOfTwelveMerged)->Unit(benchmark::kMicrosecond);

}  // namespace
