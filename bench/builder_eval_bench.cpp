// Evaluation of a large logic strategy on a warm runtime (the plan reused, the graph
// hash checked every time), and the needs of twelve strategies merged per root.
#include <benchmark/benchmark.h>

#include "builder/builder.hpp"
#include "testing/builder_ctx.hpp"

namespace {

using qzv::json;
using namespace qzv::builder;

json node(const std::string& id, const std::string& type, json params) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}

// 120 nodes and 240 links: numbers feed maths, maths feed compares, compares feed ANDs.
json big_logic_strategy() {
  json nodes = json::array(), links = json::array();
  int l = 0;
  auto link = [&](const std::string& fn, const std::string& fp, const std::string& tn, const std::string& tp) {
    links.push_back(json{{"id", "l" + std::to_string(l++)},
                         {"from", {{"node", fn}, {"port", fp}}},
                         {"to", {{"node", tn}, {"port", tp}}}});
  };
  const int N = 30;
  auto id = [](const char* p, int i) { return std::string(p) + std::to_string(i % 30); };
  for (int i = 0; i < N; ++i) nodes.push_back(node(id("n", i), "number", {{"value", 1.0 + i}}));
  for (int i = 0; i < N; ++i) {
    nodes.push_back(node(id("m", i), "math", {{"op", i % 2 ? "add" : "mul"}, {"b", 0.0}}));
    link(id("n", i), "value", id("m", i), "a");
    link(id("n", i + 1), "value", id("m", i), "b");
  }
  for (int i = 0; i < N; ++i) {
    nodes.push_back(node(id("c", i), "compare", {{"op", "gt"}, {"b", 0.0}}));
    link(id("m", i), "value", id("c", i), "a");
    link(id("m", i + 1), "value", id("c", i), "b");
  }
  for (int i = 0; i < N; ++i) {
    nodes.push_back(node(id("g", i), "and", {{"label", ""}}));
    link(id("c", i), "result", id("g", i), "a");
    link(id("c", i + 1), "result", id("g", i), "b");
    link(id("c", i + 2), "result", id("g", i), "c");
    link(id("c", i + 3), "result", id("g", i), "d");
  }
  json s = {{"name", "Bench"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", links}};
  return validate_strategy(s).strategy;
}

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
