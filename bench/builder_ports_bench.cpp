// The chart-method ports on the row counts the nodes hand them, and one memo hit of
// the per-market sharing wrapper with a 6000-row argument. Target on one core: each
// port under 2 ms, a memo hit under 2 microseconds.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports.hpp"
#include "builder/ports/builder_ports2.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "bench_rows.hpp"

namespace {

using qzv::json;
using namespace qzv::builder;

constexpr int64_t T0 = 1767618000000;

std::vector<RowPtr> make_rows(int n, int64_t step) { return qzv::bench::wandering_rows(n, T0, step); }

void BM_SwingLegs5000(benchmark::State& st) {
  const auto rows = make_rows(5000, 60000);
  for (auto _ : st) {
    json r = qzv::builder_ports2::swing_legs(&rows, {.mode = "atr", .tick = 0.25});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SwingLegs5000)->Unit(benchmark::kMillisecond);

void BM_Playbook6000(benchmark::State& st) {
  // The range runs from 0 to 4 and indexes ENGINES directly, so it must stay within the table.
  const char* engine = qzv::builder_ports::ENGINES[st.range(0)];
  // 6000 rows of five minutes cover 500 hours, a little under 21 days.
  const auto rows = make_rows(6000, 300000);
  // A value area around the middle of the walk, the regular hours of the index futures.
  const double mid = rows[3000]->c / 0.25;
  // The profile is in ticks, not prices: a close of 21000 would give a poc of 84000, and the 40
  // ticks on either side are 10 points. The session starts 20 days in, at row 5760, which leaves
  // the last 240 rows inside it. 86400000 * 20 is computed as an int and still fits; from 25 days
  // on it would overflow.
  const json env{{"profile", {{"poc", mid}, {"vah", mid + 40}, {"val", mid - 40}, {"tickSize", 0.25}}},
                 {"sessionStart", T0 + 86400000 * 20},
                 {"rth", json::array({"08:30", "15:00"})},
                 {"group", "US Minis"}};
  for (auto _ : st) {
    json r = qzv::builder_ports::playbook_signals(engine, &rows, env);
    benchmark::DoNotOptimize(r);
  }
  st.SetLabel(engine);
}
BENCHMARK(BM_Playbook6000)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_FastMarks6000(benchmark::State& st) {
  // One-minute rows, matching the tf in env. They span 100 hours, so both session windows come
  // round several times.
  const auto rows = make_rows(6000, 60000);
  const json env{{"tf", "1m"}, {"s1", "02:00-08:30"}, {"s2", "08:30-14:30"}, {"tz", "America/Chicago"}};
  for (auto _ : st) {
    json r = qzv::builder_ports2::fast_marks(&rows, 10, 5, "vps", env);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FastMarks6000)->Unit(benchmark::kMillisecond);

void BM_SignalEvents134(benchmark::State& st) {
  const auto rows = make_rows(134, 300000);
  // This port takes the row vector itself, where the others in the file take a pointer to it.
  for (auto _ : st) {
    json r = qzv::builder_ports2::signal_events(rows, {.kind = "both", .tick = 0.25});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SignalEvents134)->Unit(benchmark::kMillisecond);

void BM_Pulse7200(benchmark::State& st) {
  json cols = json::array();
  // 7200 columns at 500 ms make one hour. The price cycles through 23 quarter steps, from 21000 to
  // 21005.50.
  for (int k = 0; k < 7200; ++k) {
    const double px = 21000 + 0.25 * ((k * 7) % 23);
    // Columns are read by position, so the order and the number of the 14 values matter. The third
    // value from the end is the product of the two after it.
    cols.push_back(json::array({T0 + k * 500, px - 0.25, px, 6, 4, 1, 0, 0, 0, json::array(), json::array(),
                                10 * px, px, 10}));
  }
  // colMs has to agree with the 500 ms spacing of the timestamps above.
  const json dom{{"cols", std::move(cols)}, {"colMs", 500}};
  for (auto _ : st) {
    json r = qzv::builder_ports2::pulse_value(dom, 300, 70);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Pulse7200)->Unit(benchmark::kMillisecond);

void BM_SharedMemoHit6000(benchmark::State& st) {
  namespace svc = qzv::builder_service;
  // The rows sit behind a shared pointer, so building the call passes a handle and does not copy
  // 6000 rows.
  RowsPtr rows = std::make_shared<const std::vector<RowPtr>>(make_rows(6000, 60000));
  Ports shared = svc::_shared_ports(svc::default_ports(), std::make_shared<svc::PortMemo>());
  // A reference into shared, which must outlive it. at() throws if no port has this name, so a
  // renamed port stops the run instead of timing an empty function.
  const PortFn& fn = shared.at("signals");
  // Built once and passed unchanged each time, so every call carries the same rows object and the
  // same options.
  const PortCall call{std::nullopt,
                      {PortArg(rows)},
                      {{"kind", "divergence"},
                       {"tap_tol_ticks", 2},
                       {"needs_absorption", false},
                       {"div_runs", true},
                       {"tick", 0.25}}};
  fn(call);  // the one computation; every iteration below is a hit
  for (auto _ : st) {
    PortArg r = fn(call);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SharedMemoHit6000)->Unit(benchmark::kMicrosecond);

}  // namespace
