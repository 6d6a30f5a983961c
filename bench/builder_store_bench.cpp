// The builder database's two hot writes: one tick of an account (12 events and 12
// alert-memory rows into a file holding 1000 events) and one event at the cap,
// sweep included. The tick writes once per account against its 300 ms budget.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "builder/service/builder_store.hpp"

namespace {

namespace fs = std::filesystem;
using qzv::json;
using qzv::builder_store::BuilderStore;

constexpr int64_t NOW = 1767225600000;

struct BenchFile {
  fs::path dir;
  BenchFile() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("qzv-builder-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

json event(int64_t i) {
  return json{{"ts", NOW + i},     {"strategyId", "s_0123456789"}, {"root", "NQ"},     {"share", (i % 3) == 0},
              {"title", "Builder: VAH touch"}, {"message", "NQ reached the value-area high."}, {"price", 21000.25},
              {"kind", "alert"}, {"seq", i}};
}

// A file with 1000 events of the account.
void fill(BuilderStore& store) {
  json batch = json::array();
  for (int64_t i = 0; i < 1000; ++i) batch.push_back(event(i));
  store.add_events("trader1", batch, 1000, NOW);
}

void BM_PersistTick(benchmark::State& state) {
  BenchFile f;
  BuilderStore store(f.dir / "builder.sqlite");
  fill(store);
  int64_t n = 1000;
  for (auto _ : state) {
    json events = json::array();
    json metas = json::object();
    for (int k = 0; k < 12; ++k) {
      events.push_back(event(n++));
      metas["alerts:s_01234567" + std::to_string(10 + k)] = json{{"last", n}, {"fired", json::array({n, n - 1})}};
    }
    store.persist_tick("trader1", events, metas, NOW + n);
  }
}
BENCHMARK(BM_PersistTick)->Unit(benchmark::kMillisecond);

void BM_AddEventAtCap(benchmark::State& state) {
  BenchFile f;
  BuilderStore store(f.dir / "builder.sqlite");
  fill(store);
  int64_t n = 1000;
  for (auto _ : state) {
    store.add_events("trader1", json::array({event(n)}), 1000, NOW + n);
    ++n;
  }
}
BENCHMARK(BM_AddEventAtCap)->Unit(benchmark::kMillisecond);

}  // namespace
