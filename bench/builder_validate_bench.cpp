// Validation and the graph hash of a strategy at the limits (120 nodes, 240 links), as
// the builder runs them on every save, drag, sync and evaluation.
// Targets on one core: validation under 1 ms, the graph hash under 0.1 ms.
#include <benchmark/benchmark.h>

#include "builder/engine/builder.hpp"

namespace {

qzv::json strategy_at_limits() {
  using qzv::json;
  json s = {{"name", "Limits"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()}, {"links", json::array()}};
  const int n = 40;
  auto id = [](const char* p, int i) { return std::string(p) + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    s["nodes"].push_back(json{{"id", id("p", i)}, {"type", "price"}, {"x", i * 10}, {"y", 0}, {"params", {{"field", "last"}}}});
    s["nodes"].push_back(json{{"id", id("c", i)}, {"type", "compare"}, {"x", i * 10}, {"y", 100}, {"params", {{"op", "gt"}, {"b", 0.0}}}});
    s["nodes"].push_back(json{{"id", id("g", i)}, {"type", "and"}, {"x", i * 10}, {"y", 200}, {"params", {{"label", "gate"}}}});
  }
  int k = 0;
  auto link = [&](const std::string& from, const char* out, const std::string& to, const char* in) {
    s["links"].push_back(json{{"id", "l" + std::to_string(++k)},
                              {"from", {{"node", from}, {"port", out}}},
                              {"to", {{"node", to}, {"port", in}}}});
  };
  for (int i = 0; i < n; ++i) {
    link(id("p", i), "value", id("c", i), "a");
    link(id("p", (i + 1) % n), "value", id("c", i), "b");
    const char* ins[] = {"a", "b", "c", "d"};
    for (int j = 0; j < 4; ++j) link(id("c", (i + j) % n), "result", id("g", i), ins[j]);
  }
  return s;
}

void BM_validate_strategy(benchmark::State& state) {
  const qzv::json body = strategy_at_limits();
  const qzv::json rights = {{"tv", true}, {"cboe", false}, {"calendar", true}};
  for (auto _ : state) {
    auto v = qzv::builder::validate_strategy(body, rights);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_validate_strategy)->Unit(benchmark::kMicrosecond);

void BM_graph_hash(benchmark::State& state) {
  const qzv::json doc = qzv::builder::validate_strategy(strategy_at_limits()).strategy;
  for (auto _ : state) {
    auto h = qzv::builder::graph_hash(doc);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_graph_hash)->Unit(benchmark::kMicrosecond);

// The payload text alone, to tell its writing from the SHA-256 over it.
void BM_graph_payload_text(benchmark::State& state) {
  const qzv::json doc = qzv::builder::validate_strategy(strategy_at_limits()).strategy;
  for (auto _ : state) {
    auto t = qzv::builder::graph_payload_text(doc);
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes"] = static_cast<double>(qzv::builder::graph_payload_text(doc).size());
}
BENCHMARK(BM_graph_payload_text)->Unit(benchmark::kMicrosecond);

}  // namespace
