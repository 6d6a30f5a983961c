// The days answer of one market with 45 shown days, built and encoded as the days
// cache does it in a worker: "1d" (profiles and levels only) and "5m" (with the
// window's 5-minute bars). BM_DayProfiles builds only the 46 pairs of profiles, to
// show their share of a render.
//
// The station splice: BM_LiveSnapshot copies NQ's prints from two hours before the
// running day's session out of about 1.5 million held (on the event loop, whose
// frame is 16 ms), BM_FinishPayload splices that snapshot into a 30-day answer,
// and BM_TvPriceAt / BM_StationPriceAt make 5000 price look-ups each.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "analytics/analytics_days.hpp"
#include "analytics/analytics_days_cache.hpp"
#include "analytics/analytics_days_splice.hpp"
#include "core/config.hpp"
#include "market/hub_state.hpp"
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

// NQ with about 1.5 million prints held: 6000 a bar (one every 150 ms) at the bar's
// close over the newest 250 public 15-minute bars.
struct Station {
  config::Settings settings;
  std::shared_ptr<hub::SymbolState> state;
  Bytes answer;
  int64_t from = 0, now_ms = 0;
  Station() {
    const Series& s = series();
    state = hub::SymbolState::create("NQ 12-26", *config::find_instrument("NQ"), settings);
    constexpr size_t bars = 250, per_bar = 6000;
    auto buf = std::make_shared<market::PrintBuffer>(bars * per_bar + 16);
    for (size_t b = s.m15.size() - bars; b < s.m15.size(); ++b)
      for (size_t i = 0; i < per_bar; ++i)
        buf->push(s.m15.ts[b] * 1000 + static_cast<int64_t>(i) * 150, s.m15.close[b], 1 + static_cast<int32_t>(i % 7), 1);
    state->swap_print_arrays(buf);
    const Rendered r = render(s.spec, s.daily, s.m15, s.m5, 30, 0, 70, s.now_s, 0);
    answer = std::make_shared<const std::string>(r.body);
    from = r.splice_from;
    now_ms = s.now_s * 1000;
  }
};

const Station& station() {
  static const Station s;
  return s;
}

// The event loop's part of the running-day splice: the snapshot of the print
// arrays and the window's bounds, nothing copied. Target under 0.5 ms.
void BM_LiveSnapshot(benchmark::State& state) {
  const Station& st = station();
  size_t n = 0;
  for (auto _ : state) {
    const auto snap = live_snapshot(st.state, st.from);
    n = snap->prints().size();
    benchmark::DoNotOptimize(snap->held.buffer.get());
  }
  state.counters["held"] = static_cast<double>(st.state->prints().n);
  state.counters["window"] = static_cast<double>(n);
}

// The worker's part: the window's prints copied into the splice's columns (the
// copy the loop used to make). Reported, not targeted: it runs in the pool.
void BM_LiveSnapshotCopy(benchmark::State& state) {
  const Station& st = station();
  const auto snap = live_snapshot(st.state, st.from);
  for (auto _ : state) {
    const market::PrintView v = snap->prints();
    std::vector<int64_t> t(v.t.begin(), v.t.end());
    std::vector<double> p(v.p.begin(), v.p.end());
    std::vector<int32_t> q(v.q.begin(), v.q.end());
    benchmark::DoNotOptimize(t.data());
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(q.data());
  }
  state.counters["copied"] = static_cast<double>(snap->prints().size());
}

void BM_FinishPayload(benchmark::State& state) {
  const Station& st = station();
  const auto snap = live_snapshot(st.state, st.from);
  bool spliced = false;
  for (auto _ : state) {
    const Bytes out = finish_payload(st.answer, &*snap, st.now_ms);
    spliced = out != st.answer;
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["spliced"] = spliced ? 1 : 0;
}

void BM_TvPriceAt(benchmark::State& state) {
  static boost::asio::io_context io;
  static boost::asio::thread_pool workers{1};
  static const testing::DayCandles c = [] {
    testing::DayCandlesOptions o;
    o.days = 30;
    o.cutoff_s = 0;
    return testing::day_candles(o);
  }();
  static AnalyticsDays days([] {
    AnalyticsDays::Deps d;
    d.workers = &workers;
    d.fetch = [](const std::string&, const std::string&, const std::string& interval, int64_t, double, bool) {
      return interval == "5m" ? c.m5 : interval == "15m" ? c.m15 : c.daily;
    };
    d.wall_ms = [] { return (c.m15.ts.back() + 600) * 1000; };
    return d;
  }());
  boost::asio::co_spawn(io, days.get("NQ", 30, 0, 70.0), boost::asio::detached);
  io.restart();
  io.run();
  const int64_t first = c.m15.ts.front() * 1000, span = (c.m15.ts.back() - c.m15.ts.front()) * 1000;
  for (auto _ : state) {
    for (int64_t i = 0; i < 5000; ++i) benchmark::DoNotOptimize(days.tv_price_at("NQ", first + span * i / 5000));
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}

void BM_StationPriceAt(benchmark::State& state) {
  const Station& st = station();
  const market::PrintView v = st.state->prints().view();
  const int64_t first = v.t[0], span = v.t[v.size() - 1] - v.t[0];
  for (auto _ : state) {
    for (int64_t i = 0; i < 5000; ++i)
      benchmark::DoNotOptimize(station_price_at(st.state.get(), first + span * i / 5000));
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}

BENCHMARK(BM_RenderDaily)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveSnapshotCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinishPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TvPriceAt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StationPriceAt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFiveMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayProfiles)->Unit(benchmark::kMillisecond);

}  // namespace
