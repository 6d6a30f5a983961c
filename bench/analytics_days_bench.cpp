// The days answer of one market with 45 shown days, built and encoded as the days
// cache does it in a worker: "1d" (profiles and levels only) and "5m" (with the
// window's 5-minute bars). BM_DayProfiles builds only the 46 pairs of profiles, to
// show their share of a render.
#include <benchmark/benchmark.h>

#include <map>

#include "analytics/analytics_days.hpp"
#include "analytics/tvdata.hpp"
#include "platform/pyfmt.hpp"
#include "testing/day_candles.hpp"

namespace {

using namespace qzv;
using namespace qzv::analytics_days;

struct Series {
  Spec spec = spec_for("NQ");
  CandleSeries daily, m15, m5;
  int64_t now_s = 0;
  Series() {
    testing::DayCandlesOptions o;
    o.year = 2025;
    o.month = 12;
    o.day = 8;
    o.days = 60;
    o.cutoff_s = 0;
    o.m15_from = 10;   // 50 days of 15-minute candles (4600)
    o.five_from = 24;  // 36 days of 5-minute candles (9936)
    o.adjusted_day = 30;
    o.five_low_day = 40;
    const testing::DayCandles c = testing::day_candles(o);
    daily = clean_series(c.daily);
    m15 = clean_series(c.m15);
    m5 = clean_series(c.m5);
    now_s = m15.ts.back() + 600;  // the newest day still running
  }
};

const Series& series() {
  static const Series s;
  return s;
}

void render_tf(benchmark::State& state, std::string_view tf) {
  const Series& s = series();
  size_t bytes = 0;
  for (auto _ : state) {
    const Rendered r = render(s.spec, s.daily, s.m15, s.m5, 45, 0, 70, s.now_s, 0, nullptr, tf);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["candles"] = static_cast<double>(s.daily.size() + s.m15.size() + s.m5.size());
}

void BM_RenderDaily(benchmark::State& state) { render_tf(state, "1d"); }
void BM_RenderFiveMinute(benchmark::State& state) { render_tf(state, "5m"); }

// The profiles of the newest 46 days: TPO from the 15-minute candles, volume from
// the 5-minute candles, at the automatic row size of the answer.
void BM_DayProfiles(benchmark::State& state) {
  const Series& s = series();
  const int64_t row = json_out::parse(render(s.spec, s.daily, s.m15, s.m5, 45, 0, 70, s.now_s, 0).body)["rowTicks"];
  const double tick = s.spec.tick;
  const size_t days = 46;
  for (auto _ : state) {
    for (size_t d = 0; d < days; ++d) {
      const size_t a15 = s.m15.size() - (days - d) * 92;
      std::map<int64_t, std::pair<int64_t, int64_t>> periods;
      for (size_t j = a15; j < a15 + 92; ++j) {
        const int64_t p = static_cast<int64_t>(j - a15) / 2;
        const int64_t lo = pyfmt::round_int(s.m15.low[j] / tick), hi = pyfmt::round_int(s.m15.high[j] / tick);
        auto [it, fresh] = periods.try_emplace(p, lo, hi);
        if (!fresh) {
          it->second.first = std::min(it->second.first, lo);
          it->second.second = std::max(it->second.second, hi);
        }
      }
      benchmark::DoNotOptimize(tpo_profile(periods, row, 70, 84000));
      const bool five = d + 36 >= days;
      const CandleSeries& src = five ? s.m5 : s.m15;
      const size_t n = five ? 276 : 92;
      const size_t a = five ? s.m5.size() - (days - d) * 276 : a15;
      std::vector<int64_t> lows(n), highs(n);
      for (size_t j = 0; j < n; ++j) {
        lows[j] = pyfmt::round_int(src.low[a + j] / tick);
        highs[j] = pyfmt::round_int(src.high[a + j] / tick);
      }
      benchmark::DoNotOptimize(
          vp_profile(lows, highs, std::span<const double>(src.volume).subspan(a, n), row, 70, 84000, "5m"));
    }
  }
}

BENCHMARK(BM_RenderDaily)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderFiveMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayProfiles)->Unit(benchmark::kMillisecond);

}  // namespace
