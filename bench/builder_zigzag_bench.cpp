// The zigzag port: the scope legs with the trend machine over a 5000-row scope, cold
// and from the scope-legs cache, the legs operation on 600 rows, and the climax and
// divergence operations on a 5000-row scope that hits the cache. Target on one core:
// a cold scan with the machine under 3 ms, a cache hit under 20 microseconds, each of
// climax and divergence under 0.5 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "builder/engine/builder_node.hpp"
#include "builder/ports/builder_ports3.hpp"
#include "bench_rows.hpp"

namespace {

using qzv::json;
using namespace qzv::builder;
namespace zz = qzv::builder_ports3;

// 17:00 exchange time on 2026-01-04, the start of a session.
constexpr int64_t SESSION = 1767567600000;
constexpr int64_t S10 = 10000;

// A wandering market on 10-second bars: 120 rows of warm-up, then n rows of the session.
RowsPtr make_rows(int n) {
  return std::make_shared<const std::vector<RowPtr>>(qzv::bench::wandering_rows(n + 120, SESSION - 120 * S10, S10));
}

const zz::SwingArgs SW = zz::_swing_args("ticks", 10, nullptr, nullptr);

void scan_and_judge(const RowsPtr& rows, benchmark::State& state) {
  const zz::ZzScope s = zz::_scope_legs(rows, "session", "17:00", SW, 0.25, S10);
  if (!s.ok()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const zz::MachineResult m = zz::_zz_machine(*s.legs, {}, 0.25, s.last);
  benchmark::DoNotOptimize(m.out);
}

void BM_ScopeLegsColdWithMachine(benchmark::State& state) {
  const RowsPtr rows = make_rows(4880);
  for (auto _ : state) {
    zz::_clear_legs_cache();
    scan_and_judge(rows, state);
  }
}
BENCHMARK(BM_ScopeLegsColdWithMachine)->Unit(benchmark::kMillisecond);

void BM_ScopeLegsHitWithMachine(benchmark::State& state) {
  const RowsPtr rows = make_rows(4880);
  zz::_clear_legs_cache();
  scan_and_judge(rows, state);
  for (auto _ : state) scan_and_judge(rows, state);
}
BENCHMARK(BM_ScopeLegsHitWithMachine)->Unit(benchmark::kMicrosecond);

void BM_LegsOperation600(benchmark::State& state) {
  const RowsPtr rows = make_rows(600);
  const PortCall call{"legs",
                      {PortArg(rows)},
                      {{"mode", "ticks"}, {"ticks", 10}, {"tick", 0.25}, {"tf_ms", S10}, {"tail", 600}}};
  for (auto _ : state) benchmark::DoNotOptimize(zz::_op_legs(call));
}
BENCHMARK(BM_LegsOperation600)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The two halves of a hit: the cache lookup alone and the machine alone.
void BM_ScopeLegsHitOnly(benchmark::State& state) {
  const RowsPtr rows = make_rows(4880);
  zz::_clear_legs_cache();
  zz::_scope_legs(rows, "session", "17:00", SW, 0.25, S10);
  for (auto _ : state) benchmark::DoNotOptimize(zz::_scope_legs(rows, "session", "17:00", SW, 0.25, S10));
}
BENCHMARK(BM_ScopeLegsHitOnly)->Unit(benchmark::kMicrosecond);

void BM_MachineOnly(benchmark::State& state) {
  const RowsPtr rows = make_rows(4880);
  const zz::ZzScope s = zz::_scope_legs(rows, "session", "17:00", SW, 0.25, S10);
  state.counters["legs"] = static_cast<double>(s.legs->size());
  for (auto _ : state) benchmark::DoNotOptimize(zz::_zz_machine(*s.legs, {}, 0.25, s.last));
}
BENCHMARK(BM_MachineOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The climax and divergence operations once the scope's legs are cached.
void scope_op(benchmark::State& state, const char* op) {
  const RowsPtr rows = make_rows(4880);
  const PortCall call{op,
                      {PortArg(rows)},
                      {{"mode", "ticks"}, {"ticks", 10}, {"tick", 0.25}, {"tf_ms", S10}, {"scope", "session"}}};
  zz::_clear_legs_cache();
  if (!zz::zz_port(call).value()["error"].is_null()) state.SkipWithError("scope refused");
  for (auto _ : state) benchmark::DoNotOptimize(zz::zz_port(call));
}
void BM_ClimaxOnCachedScope(benchmark::State& state) { scope_op(state, "climax"); }
void BM_DivOnCachedScope(benchmark::State& state) { scope_op(state, "div"); }
BENCHMARK(BM_ClimaxOnCachedScope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DivOnCachedScope)->Unit(benchmark::kMicrosecond);

}  // namespace
