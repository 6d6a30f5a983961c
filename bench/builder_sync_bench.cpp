// The canonical text of a strategy body with its SHA-256, and the layout-free twin,
// as sync computes them for every strategy of every round. The body is 512 KiB
// (far beyond a real strategy, so the figure is per byte).
// Target: canonical text plus hash at least 100 MB/s (about 5 ms for 512 KiB).
#include <benchmark/benchmark.h>

#include "platform/crypto.hpp"
#include "sync/builder_sync.hpp"

namespace {

qzv::json body_of_size(size_t bytes) {
  using qzv::json;
  json s = {{"name", "Grüße 🚀 bench"}, {"root", "NQ"}, {"tf", "5m"}, {"share", true},
            {"nodes", json::array()}, {"links", json::array()}};
  int i = 0;
  while (qzv::builder_sync::canonical_text(s).size() < bytes) {
    for (int k = 0; k < 64; ++k, ++i) {
      const std::string id = "n" + std::to_string(i);
      s["nodes"].push_back(json{{"id", id},
                                {"type", i % 3 ? "compare" : "alert"},
                                {"x", (i * 37) % 2000},
                                {"y", 12.5 * (i % 40)},
                                {"params", {{"op", "gt"}, {"b", 0.1 * i}, {"title", "Level \"" + id + "\" crossed\t✓"},
                                            {"phone", i % 2 == 0}, {"cooldownSec", 120}}}});
      if (i > 0)
        s["links"].push_back(json{{"id", "l" + std::to_string(i)},
                                  {"from", {{"node", "n" + std::to_string(i - 1)}, {"port", "result"}}},
                                  {"to", {{"node", id}, {"port", "a"}}}});
    }
  }
  return s;
}

const qzv::json& body() {
  static const qzv::json b = body_of_size(512 * 1024);
  return b;
}

void BM_canonical_text_and_hash(benchmark::State& state) {
  const qzv::json& b = body();
  size_t size = 0;
  for (auto _ : state) {
    const std::string text = qzv::builder_sync::canonical_text(b);
    const std::string hash = qzv::builder_sync::text_hash(text);
    size = text.size();
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["kib"] = static_cast<double>(size) / 1024.0;
}
BENCHMARK(BM_canonical_text_and_hash)->Unit(benchmark::kMillisecond);

void BM_twin(benchmark::State& state) {
  const qzv::json& b = body();
  const size_t size = qzv::builder_sync::canonical_text(b).size();
  for (auto _ : state) {
    const std::string t = qzv::builder_sync::twin(b);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_twin)->Unit(benchmark::kMillisecond);

}  // namespace
