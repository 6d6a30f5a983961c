// Prints per second through the bar series of one contract: one Series of each
// kind with footprint, and the six series a busy contract keeps together
// (1m, 5m, 30s, 60m, R16, V250) on one core. Run a Release build; the figure
// that matters is items_per_second (prints).
#include <benchmark/benchmark.h>

#include "bench_tape.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "market/prints.hpp"
#include "market/series.hpp"

namespace {

using qzv::series::Series;

using qzv::bench::TAPE_START_MS;
using qzv::bench::TICK;
using qzv::bench::Tape;
constexpr size_t TAPE_PRINTS = 1 << 20;

// ES near 5000.00.
const Tape& tape() {
  static const Tape tape = qzv::bench::make_tape(TAPE_PRINTS, TAPE_START_MS, 20260115, 20000);
  return tape;
}

struct Tf {
  const char* key;
  const char* kind;
  int64_t param;
};

constexpr Tf SIX[] = {{"1m", "time", 60},     {"5m", "time", 300},     {"30s", "time", 30},
                      {"60m", "time", 3600}, {"R16", "range", 16},   {"V250", "volume", 250}};

void feed(std::vector<Series>& all, const Tape& tp) {
  const size_t n = tp.t.size();
  for (size_t i = 0; i < n; ++i) {
    const int64_t t = tp.t[i];
    const double p = tp.p[i];
    const int32_t q = tp.q[i];
    const int8_t s = tp.s[i];
    for (Series& se : all) se.add_trade(t, p, q, s);
  }
}

void run(benchmark::State& state, std::vector<Tf> tfs) {
  const Tape& tp = tape();
  size_t bars = 0;
  for (auto _ : state) {
    std::vector<Series> all;
    all.reserve(tfs.size());
    for (const Tf& tf : tfs) all.emplace_back(tf.key, tf.kind, tf.param, TICK);
    feed(all, tp);
    bars = 0;
    for (const Series& se : all) bars += se.size();
    benchmark::DoNotOptimize(bars);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tp.t.size()));
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["per_print"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(tp.t.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void one_series(benchmark::State& state, Tf tf) { run(state, {tf}); }
void six_series(benchmark::State& state) { run(state, {std::begin(SIX), std::end(SIX)}); }

}  // namespace

BENCHMARK_CAPTURE(one_series, 1m, Tf{"1m", "time", 60})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(one_series, 30s, Tf{"30s", "time", 30})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(one_series, R16, Tf{"R16", "range", 16})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(one_series, V250, Tf{"V250", "volume", 250})->Unit(benchmark::kMillisecond);
BENCHMARK(six_series)->Unit(benchmark::kMillisecond);
