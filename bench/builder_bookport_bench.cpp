// The order-book port's seeds: tapeagg and tapepath over an hour of prints at 100 a
// second, and a closezones seed over 600 one-minute bars with footprints. Target on
// one core: each tape seed under 10 ms, the closezones seed under 20 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "builder/ports/builder_ports4.hpp"
#include "market/series.hpp"

namespace {

using qzv::json;
using namespace qzv::builder_ports4;

constexpr int64_t T0 = 1767618000000;
// 3600 s at 100 prints a second; the 10 ms spacing in hour_tape has to agree with it, which puts
// the last print at T0 + 3599990, just inside `to`.
constexpr size_t HOUR_PRINTS = 360000;

std::shared_ptr<TapeSlice> hour_tape() {
  auto t = std::make_shared<TapeSlice>();
  t->ts.reserve(HOUR_PRINTS);
  double px = 21000;
  for (size_t i = 0; i < HOUR_PRINTS; ++i) {
    t->ts.push_back(T0 + static_cast<int64_t>(i) * 10);
    // The steps repeat every 15 prints as -0.5, 0, +0.5, -0.25, +0.25 and sum to zero, so the
    // price stays between 20999.5 and 21000 all hour.
    if (i % 3 == 0) px += ((i * 7919) % 5) * 0.25 - 0.5;
    t->px.push_back(px);
    t->qty.push_back(1 + static_cast<int64_t>(i % 7));
    // The cast comes before the subtraction: i is unsigned, so i % 3 - 1 would wrap at 0 instead
    // of giving -1.
    t->side.push_back(static_cast<int>(i % 3) - 1);
  }
  t->from = T0;
  t->cover = T0;
  t->to = T0 + 3600000;
  return t;
}

void BM_TapeaggHour(benchmark::State& st) {
  auto tape = hour_tape();
  for (auto _ : st) {
    _spent_reset();  // every iteration is a fresh seed
    PortArg r = book_port(PortCall{"tapeagg", {PortArg(tape)}, {{"tick", 0.25}, {"frm", T0}, {"to", T0 + 3600000}}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TapeaggHour)->Unit(benchmark::kMillisecond);

void BM_TapepathHour(benchmark::State& st) {
  // Built once outside the loop, so the timing covers the reset and the port call, not the making
  // of 360000 prints.
  auto tape = hour_tape();
  for (auto _ : st) {
    _spent_reset();
    PortArg r = book_port(PortCall{"tapepath", {PortArg(tape)}, {{"tick", 0.25}, {"frm", T0}, {"revTicks", 8}}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TapepathHour)->Unit(benchmark::kMillisecond);

void BM_CloseZonesSeed600(benchmark::State& st) {
  // 600 closed one-minute bars with 20-level footprints; the window ladder is their sum.
  auto bars = std::make_shared<std::vector<qzv::series::Bar>>();
  auto ladder = std::make_shared<TradedLadder>();
  // In ticks: 84000 * 0.25 = 21000.
  int64_t base = 84000;
  for (int b = 0; b < 600; ++b) {
    qzv::series::Bar bar(T0 + b * 60000, base * 0.25);
    for (int k = 0; k < 20; ++k) {
      const int64_t t = base - 10 + k;
      qzv::series::Cell& c = bar.levels.at(t);
      c.sell = (b * 13 + k * 7) % 40;
      c.buy = (b * 11 + k * 5) % 40;
      c.prints = 3;
      // Bars overlap in price, so the ladder adds up where each bar's own cell is assigned.
      Cell& l = ladder->cells[t];
      l.sold += c.sell;
      l.bought += c.buy;
      l.prints += 3;
    }
    // The drift runs -3 to +3 and returns to its start every 7 bars. The close uses the moved
    // base, so it equals the next bar's open: bar 0 closes at 83997 * 0.25 = 20999.25.
    base += (b % 7) - 3;
    bar.close = base * 0.25;
    bars->push_back(std::move(bar));
  }
  auto closed = std::make_shared<ClosedBars>();
  closed->bars = bars;
  // This tape carries only its time bounds, no prints; the volumes come from the bars and the
  // ladder.
  auto tape = std::make_shared<TapeSlice>();
  tape->from = T0 - 1;
  tape->to = T0 + 600 * 60000;
  // The end of the last bar, which starts at T0 + 599 * 60000, so all 600 bars lie before
  // `liveFrom`.
  const int64_t live = T0 + 600 * 60000;
  for (auto _ : st) {
    _spent_reset();
    PortArg r = book_port(PortCall{"closezones",
                                   {PortArg(tape), PortArg(ladder), PortArg(closed)},
                                   {{"tick", 0.25}, {"liveFrom", live}, {"now", live}, {"winFrom", T0 - 1}}});
    benchmark::DoNotOptimize(r);
    st.counters["work"] = r.as<BookResult>()->data.value("work", 0);
    st.counters["struck"] = static_cast<double>(r.as<BookResult>()->data["struck"].size());
  }
}
BENCHMARK(BM_CloseZonesSeed600)->Unit(benchmark::kMillisecond);

}  // namespace
