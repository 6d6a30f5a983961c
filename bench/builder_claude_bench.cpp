// The AI Creator's work per attempt, in a worker: the system prompt over the full
// live catalog, and the judgement of a 100-node answer (reading the answer text,
// normalisation with the automatic layout, validation, the dry run and the alert
// reachability). Targets on one core: the system prompt under 5 ms, the
// judgement under 20 ms.
#include <benchmark/benchmark.h>

#include <set>

#include "bench_strategies.hpp"
#include "builder/builder_claude.hpp"
#include "core/config.hpp"

namespace {

using qzv::json;
namespace bc = qzv::builder_claude;

// 99 nodes of the shared logic graph, every one at (0, 0) so the layout moves
// them all, plus an alert on the first gate: 100 nodes.
std::string answer_of_100_nodes() {
  json s = qzv::bench::big_logic_graph();
  s["nodes"].erase(s["nodes"].begin() + 99, s["nodes"].end());
  std::set<std::string> kept;
  for (const auto& n : s["nodes"]) kept.insert(n["id"].get<std::string>());
  json links = json::array();
  for (const auto& l : s["links"])
    if (kept.count(l["from"]["node"].get<std::string>()) && kept.count(l["to"]["node"].get<std::string>()))
      links.push_back(l);
  s["nodes"].push_back(qzv::bench::bench_node("alert", "alert", {{"title", "{root} gate"}}));
  links.push_back(json{{"id", "la"}, {"from", {{"node", "g0"}, {"port", "result"}}}, {"to", {{"node", "alert"}, {"port", "when"}}}});
  s["links"] = std::move(links);
  const json status = {{"status", "strategy"}, {"explanation", "Rings when the gate opens."}, {"strategy", s}};
  return "Here is the strategy.\n```json\n" + status.dump(2) + "\n```\n";
}

void BM_build_system_prompt(benchmark::State& state) {
  qzv::config::Settings settings;
  const bc::PromptScope scope = bc::station_scope(settings, bc::full_rights());
  size_t size = 0;
  for (auto _ : state) {
    std::string text = bc::build_system_prompt(scope);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_build_system_prompt)->Unit(benchmark::kMillisecond);

void BM_judge_100_nodes(benchmark::State& state) {
  const std::string text = answer_of_100_nodes();
  const json rights = bc::full_rights();
  bc::CheckOptions opts;
  opts.now_ms = 1765000000000;
  const json first = bc::_judge(text, "build", nullptr, rights, opts);
  if (first["stats"]["nodes"] != 100) state.SkipWithError("the answer does not hold 100 nodes");
  for (auto _ : state) {
    json v = bc::_judge(text, "build", nullptr, rights, opts);
    benchmark::DoNotOptimize(v);
  }
  state.counters["errors"] = first["errors"].get<double>();
}
BENCHMARK(BM_judge_100_nodes)->Unit(benchmark::kMillisecond);

}  // namespace
