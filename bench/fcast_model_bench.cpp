// The forecast model runtime at the artefact budget: one head of 50 full trees of
// depth 8 (about 25,000 nodes; seven such heads fill the 5 MiB arrays file) over
// blocks of 256 rows, and the whole per-close model work of one feature vector.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>

#include "forecast/fcast_model.hpp"
#include "testing/fcast_artefacts.hpp"

namespace fm = qzv::fcast_model;
using qzv::json;

namespace {

using qzv::testing::budget_head;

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
  const fm::Bundle b = qzv::testing::budget_bundle();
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
