// The forecast model runtime at the artefact budget: one head of 50 full trees of
// depth 8 (about 25,000 nodes; seven such heads fill the 5 MiB arrays file) over
// blocks of 256 rows, and the whole per-close model work of one feature vector.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>

#include "forecast/fcast_model.hpp"

namespace fm = qzv::fcast_model;
using qzv::json;

namespace {

json full_tree(std::mt19937_64& rng, int depth, int n_cols) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (depth == 0) return json{{"leaf_value", u(rng) * 0.1}};
  static const char* kinds[] = {"None", "Zero", "NaN"};
  return json{{"split_feature", static_cast<int>(rng() % static_cast<uint64_t>(n_cols))},
              {"threshold", u(rng)},
              {"decision_type", "<="},
              {"default_left", (rng() & 1) != 0},
              {"missing_type", kinds[rng() % 3]},
              {"left_child", full_tree(rng, depth - 1, n_cols)},
              {"right_child", full_tree(rng, depth - 1, n_cols)}};
}

fm::TreeModel budget_head(uint64_t seed, int n_cols) {
  std::mt19937_64 rng(seed);
  json trees = json::array();
  for (int t = 0; t < 50; ++t) trees.push_back(json{{"tree_structure", full_tree(rng, 8, n_cols)}});
  return fm::TreeModel::from_dump(
      json{{"objective", "binary sigmoid:1"}, {"max_feature_idx", n_cols - 1}, {"tree_info", trees}});
}

std::vector<double> rows(size_t n, size_t cols) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  std::vector<double> out(n * cols);
  for (size_t i = 0; i < out.size(); ++i) out[i] = i % 11 == 0 ? std::numeric_limits<double>::quiet_NaN() : u(rng);
  return out;
}

void BM_RawBlocksOf256(benchmark::State& state) {
  const auto head = budget_head(1, 82);
  const auto data = rows(4096, 82);
  const fm::Rows r{data.data(), 4096, 82};
  for (auto _ : state) benchmark::DoNotOptimize(head.raw(r, 256));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
  state.SetLabel("rows/s; 50 trees of depth 8");
}
BENCHMARK(BM_RawBlocksOf256)->Unit(benchmark::kMicrosecond);

void BM_PerCloseModelWork(benchmark::State& state) {
  fm::Bundle b;
  b.heads.emplace("m1", budget_head(11, 82));
  b.heads.emplace("m2", budget_head(12, 83));
  b.heads.emplace("m3", budget_head(13, 84));
  b.heads.emplace("dur1_q25", budget_head(14, 82));
  b.heads.emplace("dur1_q50", budget_head(15, 82));
  b.heads.emplace("dur1_q75", budget_head(16, 82));
  b.heads.emplace("dur3_q50", budget_head(17, 82));
  size_t nodes = 0;
  for (const auto& [name, m] : b.heads) nodes += m.feat.size();
  const auto features = rows(1, 82);
  (void)b.heads.at("m1").contributions(features);  // node expectations are computed once per model
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.path_probabilities(std::span<const double>(features)));
    benchmark::DoNotOptimize(b.duration(features, 20000.0));
    benchmark::DoNotOptimize(b.heads.at("m1").contributions(features));
  }
  state.SetLabel("7 heads, " + std::to_string(nodes) + " nodes; target under 200 us");
}
BENCHMARK(BM_PerCloseModelWork)->Unit(benchmark::kMicrosecond);

}  // namespace
