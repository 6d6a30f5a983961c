/*
 * Drives SymbolState through its public calls and checks the bar cap, the build, install and
 * eviction of cached series, and the payloads built from the prints. Most tests create a fresh
 * state on NQ, feed prints stamped relative to T0 and compare the answers with numbers that can be
 * worked by hand. Where timing matters, a StateEnv is passed in whose clock reads a local variable
 * or whose executors only queue their tasks, so the test decides when time moves and when a step
 * runs.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "market/analytics.hpp"
#include "market/hub_state.hpp"

namespace qzv::hub {
namespace {

constexpr int64_t T0 = 1768507200000;  // Thursday 14:00 Chicago, a whole minute

const config::InstrumentSpec& nq() { return *config::find_instrument("NQ"); }

// One row: the timeframe key, the max_bars_per_series setting, the history window in days and the
// cap expected from them. A window of 0 raises nothing, so the days come from the settings.
struct BarCapCase {
  const char* tf;
  int64_t max_bars;
  int64_t window_days;
  int64_t cap;
};

class BarCaps : public ::testing::TestWithParam<BarCapCase> {};

TEST_P(BarCaps, FollowTheHistoryWindowForMinuteSeries) {
  const BarCapCase c = GetParam();
  Settings settings;
  settings.set("max_bars_per_series", c.max_bars);
  EXPECT_EQ(bar_cap(settings, config::parse_timeframe(c.tf), c.window_days), c.cap);
}

// A minute series over 20 days needs 20 * 1440 + 60 = 28860 bars; 13020 is the same sum for 9
// days. The 5m row needs far fewer bars than its base of 4000, so the base wins.
INSTANTIATE_TEST_SUITE_P(Cases, BarCaps,
                         ::testing::Values(BarCapCase{"1m", 4000, 0, 13020}, BarCapCase{"5m", 4000, 0, 4000},
                                           BarCapCase{"R16", 4000, 0, 4000}, BarCapCase{"30s", 4000, 0, 4000},
                                           BarCapCase{"1m", 4000, 20, 28860}, BarCapCase{"1m", 3000, 0, 3000},
                                           BarCapCase{"V250", 3000, 20, 3000}));

TEST(SeriesBuild, CandlesFillOnlyMinutesWithoutPrints) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0 + 5000, 100.0, 1, BUY);
  st->add_trade(T0 + 2 * 60000 + 5000, 101.0, 1, BUY);
  const std::vector<Candle> candles = {
      {T0, 50, 50, 50, 50, 999},              // this minute holds a print: never used
      {T0 + 60000, 100.5, 102, 100, 101, 7},  // an empty minute between two prints
  };
  // The candles must be stored before the series is first asked for: add_hist_bars only replaces
  // the stored list and does not touch a series that is already built.
  st->add_hist_bars("1m", candles);
  const series::Series& s = st->ensure_series("1m");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].volume, 1);
  EXPECT_EQ(s[1].ts, T0 + 60000);
  EXPECT_EQ(s[1].volume, 7);
  EXPECT_TRUE(s[1].ohlc_only);
  EXPECT_EQ(s[2].ts, T0 + 120000);
  // Range series take no candles.
  EXPECT_EQ(st->ensure_series("R4").size(), 1u);
}

TEST(SeriesCache, EvictionSkipsATimeframeInUse) {
  Settings settings;
  std::set<std::string> in_use = {"10s"};
  // The set is captured by reference and handed out through the callback, so the state learns
  // which timeframes are in use without owning that knowledge.
  auto st = SymbolState::create("NQ 03-26", nq(), settings, [&] { return in_use; });
  for (const char* tf : {"10s", "30s", "1m", "2m", "5m", "15m", "60m"}) st->ensure_series(tf);
  // Seven series were requested and six remain. "10s" was built first but is in use, so "30s", the
  // next one, goes instead.
  const auto keys = st->series_keys();
  EXPECT_EQ(keys, std::vector<std::string>({"10s", "1m", "2m", "5m", "15m", "60m"}));
  EXPECT_THROW(st->get_series("7x"), config::TimeframeError);
}

TEST(SeriesCache, InstallKeepsASeriesAnotherCallerBuiltFirst) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0, 100.0, 1, BUY);
  // "60s" and "1m" name the same series. The install must find the one already cached and return
  // it, otherwise the reference held in `first` would no longer be the cached series.
  SeriesBuild build = st->build_series_snapshot("60s");
  series::Series& first = st->ensure_series("1m");
  EXPECT_EQ(st->install_series(std::move(build)), &first);
}

TEST(SeriesCache, InstallReplaysNewPrintsAndRebuildsAfterASwap) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0, 100.0, 1, BUY);
  SeriesBuild build = st->build_series_snapshot("1m");
  // This print comes after the snapshot, so the build holds volume 1. The install has to replay it
  // to reach 1 + 2 = 3.
  st->add_trade(T0 + 10, 100.0, 2, BUY);
  series::Series* s = st->install_series(std::move(build));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bars().back().volume, 3);
  // Live prints keep it current from now on.
  st->add_trade(T0 + 20, 100.0, 4, BUY);
  EXPECT_EQ(st->get_series("1m")->bars().back().volume, 7);

  // A merge between build and install: the install builds anew from all prints.
  SeriesBuild stale = st->build_series_snapshot("5m");
  // The row is older than the first live print, so the merge keeps it and swaps the print arrays,
  // which makes the snapshot in `stale` outdated. The volumes must add up to 5 + 1 + 2 + 4 = 12.
  st->queue_hist_ticks(std::vector<HistTick>{{T0 - 1000, 99.0, 5}});
  st->finish_history();
  s = st->install_series(std::move(stale));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->size(), 2u);  // the history print lies in the 5-minute bucket before
  EXPECT_EQ(s->bars().front().volume + s->bars().back().volume, 12);
}

TEST(SeriesCache, RequestBuildsOnAWorkerAndInstallsOnTheLoop) {
  Settings settings;
  std::deque<market::Task> work, loop;
  StateEnv env;
  // Both executors only store their tasks. That opens the gap between build and install, in which
  // another print can be added.
  env.exec.work = [&](market::Task t) { work.push_back(std::move(t)); };
  env.exec.loop = [&](market::Task t) { loop.push_back(std::move(t)); };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  st->add_trade(T0, 100.0, 1, BUY);
  EXPECT_EQ(st->request_series("1m"), nullptr);
  EXPECT_EQ(st->request_series("1m"), nullptr);
  EXPECT_EQ(work.size(), 1u);  // one build per key
  // Running the worker task builds the series and posts its install to the loop queue; nothing is
  // cached until that second task runs.
  work.front()();
  work.clear();
  st->add_trade(T0 + 5, 100.0, 2, BUY);  // arrives between build and install
  ASSERT_EQ(loop.size(), 1u);
  loop.front()();
  series::Series* s = st->get_series("1m");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bars().back().volume, 3);
}

TEST(Payloads, TapeSliceFollowsTheCursor) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  for (int i = 0; i < 1000; ++i) st->add_trade(T0 + i, 100.0, 1, BUY);
  // A cursor of -1 asks for the newest rows: with 1000 prints and a limit of 400 the slice starts
  // at index 600. A cursor of 950 leaves 50 rows, and one past the end gives no rows but still the
  // true count.
  auto [n, rows] = st->tape_slice(-1, 400);
  EXPECT_EQ(n, 1000u);
  ASSERT_EQ(rows.size(), 400u);
  EXPECT_EQ(rows[0][0], T0 + 600);
  EXPECT_EQ(st->tape_slice(950, 400).second.size(), 50u);
  EXPECT_EQ(st->tape_slice(950, 400).second[0][0], T0 + 950);
  auto [n2, none] = st->tape_slice(1200, 400);
  EXPECT_EQ(n2, 1000u);
  EXPECT_TRUE(none.empty());
}

TEST(Payloads, CustomOpenLevelsScanOnlyNewPrints) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  // 08:30 Chicago on Thursday is T0 - 5.5 h; prints before and after it.
  const int64_t open_0830 = T0 - 19'800'000;
  st->add_trade(open_0830 - 60000, 90.0, 1, BUY);
  st->add_trade(open_0830 - 30000, 95.0, 1, BUY);
  st->add_trade(open_0830 + 1000, 100.0, 1, BUY);
  st->add_trade(T0, 104.0, 1, BUY);
  // The custom open splits the prints: 90 and 95 fall before 08:30 and form the previous day, 100
  // and 104 form the current one.
  json l = st->levels_payload("08:30");
  EXPECT_EQ(l["sessionStart"], open_0830);
  EXPECT_EQ(l["open"], 100.0);
  EXPECT_EQ(l["high"], 104.0);
  EXPECT_EQ(l["prevHigh"], 95.0);
  EXPECT_EQ(l["prevClose"], 95.0);
  EXPECT_EQ(l["last"], 104.0);
  EXPECT_EQ(l["openTime"], "08:30");
  EXPECT_EQ(st->custom_levels_cache().next_index, 4u);
  st->add_trade(T0 + 1, 98.0, 1, SELL);
  l = st->levels_payload("08:30");
  EXPECT_EQ(st->custom_levels_cache().next_index, 5u);
  EXPECT_EQ(l["low"], 98.0);
  // The default open uses the running day values.
  l = st->levels_payload();
  EXPECT_EQ(l["openTime"], "17:00");
  EXPECT_EQ(l["open"], 90.0);
  EXPECT_EQ(l["low"], 90.0);
}

// The once-a-second beat asks for the custom levels of a contract holding a full
// day: the previous day is read once, then only the prints that came since.
TEST(Payloads, CustomOpenLevelsReadThePreviousDayOnceOverManyBeats) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  // The previous day's prints are 4 s apart, so 20,000 of them span just under 80,000 s and end
  // before the 08:30 open. Prices cycle through 100 to 106, which gives the previous high and low
  // expected below.
  const int64_t open_0830 = T0 - 19'800'000;
  const int64_t prev_open = open_0830 - 86'400'000;
  constexpr int64_t PREV_PRINTS = 20'000;
  for (int64_t i = 0; i < PREV_PRINTS; ++i) st->add_trade(prev_open + i * 4000, 100.0 + static_cast<double>(i % 7), 1, BUY);
  st->add_trade(open_0830 + 1000, 120.0, 1, BUY);
  json first = st->levels_payload("08:30");
  EXPECT_EQ(st->custom_levels_cache().scanned, PREV_PRINTS + 1);
  for (int beat = 1; beat <= 60; ++beat) {
    st->add_trade(open_0830 + 1000 + beat, 120.0 + beat * 0.25, 1, BUY);
    json l = st->levels_payload("08:30");
    EXPECT_EQ(l["prevHigh"], 106.0);
    EXPECT_EQ(l["prevLow"], 100.0);
    EXPECT_EQ(l["prevOpen"], 100.0);
    EXPECT_EQ(l["prevClose"], first["prevClose"]);
  }
  // One more print is read per beat, 20,061 in total. A rescan on every beat would push this count
  // past a million.
  EXPECT_EQ(st->custom_levels_cache().scanned, PREV_PRINTS + 1 + 60);
  EXPECT_EQ(st->levels_payload("08:30")["high"], 135.0);
}

TEST(Payloads, SpeedWindowsMoveBackByAPositiveFeedLag) {
  Settings settings;
  settings.set("tape_speed_seconds", 10);
  settings.set("tape_speed_bars", 3);
  for (int64_t lag : {int64_t{3000}, int64_t{-3000}}) {
    int64_t wall = 0;
    StateEnv env;
    env.clock = [&] { return wall; };
    auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
    for (int i = 0; i < 20; ++i) {
      wall = T0 + i * 100 + lag;
      st->add_trade(T0 + i * 100, 100.0, 1, BUY);
    }
    EXPECT_EQ(st->feed_lag_ms(), lag);
    // With a lag of 3000 the window end moves back from T0 + 4900 to T0 + 1900. With -3000, `now`
    // is T0 - 1100, before the last print, and the window must still end at that print.
    const int64_t now = T0 + 1900 + lag;
    const json w = st->speed_payload(now);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2]["to"], T0 + 1900);
  }
  EXPECT_EQ(SymbolState::create("NQ 03-26", nq(), settings)->speed_window_ms(), 30000);
}

TEST(Payloads, StampVerdictKeepsItsNumberInsideOneDisplayUnit) {
  Settings settings;
  int64_t wall = 0;
  StateEnv env;
  env.clock = [&] { return wall; };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  int64_t t = T0;
  // Each call feeds 128 prints with one constant lag. `t` lives outside the lambda, so stamps keep
  // rising from one call to the next.
  auto feed = [&](int64_t lag) {
    for (int i = 0; i < 128; ++i) {
      ++t;
      wall = t + lag;
      st->add_trade(t, 100.0, 1, BUY);
    }
  };
  feed(1'560'000);
  EXPECT_EQ(st->judge_stamps(0, false), std::make_pair(std::string("clock"), int64_t{1'560'000}));
  // The lags are 26, 26.5 and 27 minutes. Half a minute more leaves the reported number alone; a
  // full minute replaces it.
  feed(1'590'000);
  EXPECT_EQ(st->judge_stamps(0, false).second, 1'560'000);
  feed(1'620'000);
  EXPECT_EQ(st->judge_stamps(0, false).second, 1'620'000);
  st->note_clock_step(-5000, wall);
  EXPECT_EQ(st->feed_lag_samples(), 0);
  EXPECT_EQ(st->stamp_state(), "");
}

TEST(Payloads, BridgeCounterChangeMarksTheContractMoved) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->note_bridge_trades(500, T0);
  EXPECT_EQ(st->bridge_moved_at(), T0);
  st->note_bridge_trades(500, T0 + 1000);
  EXPECT_EQ(st->bridge_moved_at(), T0);
  // A counter falling to 0 is a change like any other, while the repeated 500 was not. The text
  // "12" is not a number and leaves even the time last seen untouched.
  st->note_bridge_trades(0, T0 + 2000);
  EXPECT_EQ(st->bridge_moved_at(), T0 + 2000);
  st->note_bridge_trades("12", T0 + 3000);
  EXPECT_EQ(st->bridge_seen_at(), T0 + 2000);
  EXPECT_EQ(st->arrival_age(T0), std::nullopt);
}

TEST(Payloads, SessionProfileAndStatus) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0, 100.0, 4, BUY);
  st->add_trade(T0 + 1, 100.25, 2, SELL);
  st->add_trade(T0 + 2, 100.0, 1, UNKNOWN);
  const json p = st->session_profile_payload();
  // A row reads tick index, sell, buy, total and prints. 100.0 / 0.25 gives 400; the unknown print
  // of 1 adds 0 to sell and 1 to buy, so buy is 4 + 1 = 5.
  EXPECT_EQ(p["levels"], json::parse("[[400,0,5,5,2],[401,2,0,2,1]]"));
  EXPECT_EQ(p["total"], 7);
  EXPECT_EQ(p["poc"], 400);
  EXPECT_EQ(p["coverageFrom"], T0);
  EXPECT_EQ(p["coverageTo"], T0 + 2);
  const json s = st->status();
  EXPECT_EQ(s["ticks"], 3);
  EXPECT_EQ(s["histState"], "none");
  EXPECT_EQ(s["feedLagSpread"], nullptr);
  EXPECT_EQ(s["hasDepth"], nullptr);
  EXPECT_TRUE(s["dom"].contains("budgetBytes"));
  EXPECT_EQ(s["fcastBars"], 0);
}

TEST(Payloads, DeltaRangesReadThePrintsUnderTheGuard) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  for (int i = 0; i < 10; ++i) st->add_trade(T0 + i * 1000, 100.0, 1 + i, i % 2 ? BUY : SELL);
  // series_copy does not build: it gives null until ensure_series has cached the timeframe.
  auto copy = st->series_copy("1m");
  EXPECT_EQ(copy, nullptr);
  st->ensure_series("1m");
  copy = st->series_copy("1m");
  // An upper size of 0 means no upper limit, so the second range takes sizes 5 to 10. All ten
  // prints lie within nine seconds and therefore in one bar.
  const std::vector<analytics::SizeRange> ranges = {{1, 4}, {5, 0}};
  const auto a = st->delta_ranges(*copy, ranges);
  ASSERT_EQ(a.delta.size(), 1u);
  // sizes 1..10, odd index buy: buys 2,4,6,8,10, sells 1,3,5,7,9
  EXPECT_EQ(a.delta[0], std::vector<int64_t>({(2 + 4) - (1 + 3), (6 + 8 + 10) - (5 + 7 + 9)}));
  EXPECT_EQ(st->builders(), 0);
}

}  // namespace
}  // namespace qzv::hub
