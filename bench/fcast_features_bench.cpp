// The range forecast's per-print side over a deterministic tape of 134,000 prints
// (an NQ R8 forecast series): the builder's own work per print, the whole per-print
// path with the series, and one close with its feature vector in the worst
// realistic state (full histories, 8,000 print sizes, 5,000 occupied profile ticks).
#include <benchmark/benchmark.h>


#include "core/config.hpp"
#include "forecast/fcast_features.hpp"
#include "market/hub_state.hpp"
#include "market/series.hpp"
#include "testing/fcast_tape.hpp"

namespace ff = qzv::fcast_features;
using qzv::series::Series;

namespace {

struct Print {
  int64_t t;
  double price;
  int64_t qty;
  std::optional<int> qside;
};

// The tests' golden tape, with quote sides from the quote before each print.
const std::vector<Print>& tape() {
  static const std::vector<Print> prints = [] {
    std::vector<Print> out;
    for (const auto& p : qzv::testing::golden_tape()) {
      std::optional<int> qside;
      if (p.has_quote) qside = qzv::hub::quote_side_of(p.price, p.bid, p.ask);
      out.push_back({p.t, p.price, p.qty, qside});
    }
    return out;
  }();
  return prints;
}

ff::BuilderParams params() { return ff::BuilderParams{"NQ", 0.25, 8, qzv::config::find_instrument("NQ")}; }

void BM_BuilderPerPrint(benchmark::State& state) {
  const auto& prints = tape();
  for (auto _ : state) {
    ff::FeatureBuilder b(params());
    ff::TickRule rule;
    for (const auto& p : prints) {
      if (b.roll_session(p.t)) rule.reset();
      const int side = rule.side(p.price);
      b.on_print(p.t, p.price, p.qty, side, p.qside);
    }
    benchmark::DoNotOptimize(b.session_start());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * prints.size()));
  state.SetLabel("prints/s: roll, side, on_print; target 10 million");
}
BENCHMARK(BM_BuilderPerPrint)->Unit(benchmark::kMillisecond);

void BM_PerPrintPathWithSeries(benchmark::State& state) {
  const auto& prints = tape();
  for (auto _ : state) {
    Series s("R8", qzv::series::Kind::range, 8, 0.25, 20000, 20000, 30, true);
    ff::FeatureBuilder b(params());
    ff::TickRule rule;
    for (const auto& p : prints) {
      if (b.roll_session(p.t)) rule.reset();
      const int side = rule.side(p.price);
      s.add_trade(p.t, p.price, p.qty, side);
      b.on_print(p.t, p.price, p.qty, side, p.qside);
    }
    benchmark::DoNotOptimize(s.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * prints.size()));
  state.SetLabel("prints/s with the forecast series; target 2 million");
}
BENCHMARK(BM_PerPrintPathWithSeries)->Unit(benchmark::kMillisecond);

void BM_CloseWithVector(benchmark::State& state) {
  ff::FeatureBuilder b(params());
  Series s("R8", qzv::series::Kind::range, 8, 0.25, 20000, 20000, 30, true);
  ff::TickRule rule;
  const int64_t t0 = 1772553600000;  // one session
  int64_t t = t0;
  // 5,000 occupied ticks in the session profile and 8,000 print sizes.
  for (int i = 0; i < 8000; ++i) b.on_print(t += 5, 20000.0 + 0.25 * (i % 5000), 1 + i % 7, 1, 1);
  // Two bars in the series and full histories.
  s.add_trade(t, 21000.0, 3, 1);
  s.add_trade(t + 1, 21003.0, 3, 1);
  for (int i = 0; i < 300; ++i) b.on_bar_close(s, t += 1000, qzv::json());
  const qzv::json market = {{"quote", {{"bid", 21002.75}, {"ask", 21003.25}, {"bidSize", 5}, {"askSize", 7}}}};
  for (auto _ : state) {
    b.on_print(t += 1000, 21003.0, 2, 1, 1);  // makes the profile summary stale, as every print does
    benchmark::DoNotOptimize(b.on_bar_close(s, t, market));
  }
  state.SetLabel("one close with its vector; target under 100 us");
}
BENCHMARK(BM_CloseWithVector)->Unit(benchmark::kMicrosecond);

}  // namespace
