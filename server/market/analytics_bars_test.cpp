/*
 * Pins the order-flow functions to exact results on bars and footprints small enough to work out
 * by hand. Most cases build bars from literal rows through make_bars or levels through make_fp,
 * call one function, and compare the rounded output; a few feed trades into a Series so that the
 * bar's own bookkeeping is covered too. The expected numbers depend on the default parameters
 * wherever a call does not override them, so changing a default, a rounding step or a fixture row
 * shifts several expectations at once. Fixtures are rebuilt for each test and share no mutable
 * state.
 */
#include "market/analytics_bars.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace qzv::analytics {
namespace {

using ::testing::ElementsAre;
using series::Series;

// The tests that feed a Series expect bars to start exactly at T0 plus whole minutes, so this must
// stay on a minute boundary.
constexpr int64_t T0 = 1768489200000;  // a whole minute, mid-session

// Prices, then volume v and signed delta d (buy minus sell).
struct Ohlcv {
  double o, h, l, c;
  int64_t v, d;
};

// Bars with start times T0, T0+60s, ...; buy and sell split the volume by delta.
std::vector<Bar> make_bars(std::initializer_list<Ohlcv> rows) {
  // Only the fields assigned below are set. Footprint levels and cum_delta are left alone, so
  // tests that need them fill them in afterwards.
  std::vector<Bar> out;
  int64_t t = T0;
  for (const auto& r : rows) {
    Bar b(t, r.o);
    b.high = r.h;
    b.low = r.l;
    b.close = r.c;
    b.volume = r.v;
    // Keep v and d both even or both odd: the integer division would otherwise drop a half and the
    // bar's delta would no longer equal d. For example v 10, d -6 gives buy 2, sell 8.
    b.buy = (r.v + r.d) / 2;
    b.sell = r.v - b.buy;
    b.end_ts = t + 59'000;
    out.push_back(std::move(b));
    t += 60'000;
  }
  return out;
}

// Creates the levels as needed and sets only their ask volume. The bar's own buy total is not
// adjusted to match.
void set_ask(Bar& b, std::initializer_list<std::pair<int64_t, int64_t>> cells) {
  for (auto [tick, ask] : cells) b.levels.at(tick).buy = ask;
}

// Cells are given as tick, bid, ask. Volume traded at the bid is stored as sell and volume at the
// ask as buy, so the order in the literals is the reverse of the assignment to buy and sell one
// might expect.
Footprint make_fp(std::initializer_list<std::tuple<int64_t, int64_t, int64_t>> cells) {
  Footprint fp;
  for (auto [tick, bid, ask] : cells) {
    auto& c = fp.at(tick);
    c.sell = bid;
    c.buy = ask;
    c.prints = 1;
  }
  return fp;
}

// ---- M-Effort ---------------------------------------------------------------------

TEST(MEffort, NoBarsEchoesTheThreshold) {
  MEffortResult r = m_effort(std::span<const Bar>{}, 0.25, {.threshold = 0.75});
  EXPECT_TRUE(r.ts.empty());
  EXPECT_TRUE(r.bias.empty());
  EXPECT_TRUE(r.zones.empty());
  EXPECT_EQ(to_json(r), json::parse(R"({"ts":[],"bias":[],"zone":[],"ma":[],"effort":[],"zones":[],
                                        "threshold":0.75})"));
}

TEST(MEffort, TooFewBarsGiveLinesButNoZones) {
  // A: range 4 ticks, close at the high, 80% buying. B: high equals low, all selling.
  auto bars = make_bars({{100, 101, 100, 101, 10, 6}, {101, 101, 101, 101, 5, -5}});
  // The raw balances equal 0.6 times delta over volume plus 0.4 times body over range. A: 0.6 *
  // 0.6 + 0.4 * 1 = 0.76. B has no range, so only the delta part is left: 0.6 * -1 = -0.6.
  MEffortResult r = m_effort(bars, 0.25, {.threshold = 0.5});
  EXPECT_THAT(r.ts, ElementsAre(T0, T0 + 60'000));
  // raw 0.76 and -0.6; EMA (alpha 2/22) 0.76, 0.636364; scale 2 * mean |bias|.
  EXPECT_THAT(r.bias, ElementsAre(0.5443, 0.4557));
  // B was sold outright, yet its smoothed bias stays positive; 0.4557 is within the 0.5 threshold,
  // so it is not flagged.
  EXPECT_THAT(r.zone, ElementsAre(1, 0));
  EXPECT_THAT(r.ma, ElementsAre(101.0, 101.0));
  EXPECT_THAT(r.effort, ElementsAre(2.5, 5.0));  // width 1 tick: effort is the volume
  EXPECT_TRUE(r.zones.empty());
  EXPECT_EQ(r.threshold, 0.5);
}

TEST(MEffort, FlatWindowHasNoBiasAndKamaFollowsTheCloses) {
  auto flat = make_bars({{10, 10, 10, 10, 0, 0}, {12, 12, 12, 12, 0, 0}, {11, 11, 11, 11, 0, 0},
                         {15, 15, 15, 15, 0, 0}});
  MEffortResult r = m_effort(flat, 1.0, {.length = 2, .threshold = 0.0});
  EXPECT_THAT(r.bias, ElementsAre(0.0, 0.0, 0.0, 0.0));
  // The threshold is 0 here, so this also shows that the comparison is strict: a bias equal to the
  // threshold flags nothing.
  EXPECT_THAT(r.zone, ElementsAre(0, 0, 0, 0));
  // Seeds: 10, then half way to 12; then efficiency 1/3 and 3/5.
  EXPECT_THAT(r.ma, ElementsAre(10.0, 11.0, 11.0, 11.725245));
  EXPECT_THAT(r.effort, ElementsAre(0.0, 0.0, 0.0, 0.0));
}

TEST(MEffort, LimitTakesTheNewestBarsOfASeries) {
  Series s("1m", "time", 60, 0.25);
  for (int i = 0; i < 5; ++i) s.add_trade(T0 + i * 60'000, 100.0 + i, 1, series::BUY);
  MEffortResult r = m_effort(s, {.limit = 3});
  // Of the five one-minute bars, the oldest two are dropped and the order stays ascending.
  EXPECT_THAT(r.ts, ElementsAre(T0 + 120'000, T0 + 180'000, T0 + 240'000));
  EXPECT_EQ(m_effort(s, {.limit = 0}).ts.size(), 5u);
}

// Seven bars, one swing high at index 3 with heavy effort and buying pressure into it.
std::vector<Bar> swing_high_bars(int64_t pivot_volume = 60, int64_t pivot_delta = 20) {
  // With the default pivot width of 3, only index 3 of seven bars has enough neighbours on both
  // sides, so at most this one bar can be a pivot. The surrounding bars each have an effort of at
  // most 5.
  auto bars = make_bars({{10, 11, 9, 11, 10, 6},
                         {11, 12, 10, 12, 10, 6},
                         {12, 13, 11, 13, 10, 6},
                         {13, 15, 12, 14, pivot_volume, pivot_delta},
                         {14, 14, 11, 12, 10, -6},
                         {12, 13, 10, 11, 10, -6},
                         {11, 12, 9, 10, 10, -6}});
  // The asks add up to 40, which matches the buy volume of the default pivot (60 + 20) / 2. They
  // stay the same when a test passes another pivot volume, so the band does not move.
  set_ask(bars[3], {{12, 5}, {13, 10}, {14, 20}, {15, 5}});
  return bars;
}

TEST(MEffort, SellZoneOnASwingHigh) {
  auto bars = swing_high_bars();
  MEffortResult r = m_effort(bars, 1.0, {.length = 3});
  ASSERT_EQ(r.zones.size(), 1u);
  // Ask volume 40: the band grows from tick 14 (20) to 13 (10) and holds 75%.
  // Pressure 0.538926, effort 20 against a median of 5: score 1.
  EffortZone want{T0 + 180'000, T0 + 360'000, 12.5, 14.5, -1, 0.769, 4, false};
  // Strength is half the pressure plus half the effort score: 0.269 + 0.5 = 0.769. The four bars
  // count the pivot itself, indices 3 to 6, and the band reaches half a tick beyond ticks 13 and
  // 14.
  EXPECT_EQ(r.zones[0], want);
  EXPECT_EQ(to_json(r.zones[0]),
            json::parse(R"({"from":1768489380000,"to":1768489560000,"priceLow":12.5,"priceHigh":14.5,
                            "side":-1,"strength":0.769,"bars":4,"broken":false})"));
  // Fewer bars than 2 * pivot width + 1: no zones.
  EXPECT_TRUE(m_effort(std::span<const Bar>(bars).first(6), 1.0, {.length = 3}).zones.empty());
}

TEST(MEffort, EffortGateIsStrict) {
  // Effort 15 / 3 ticks = 5, equal to the 70th percentile of [5, 5, 5, 5].
  auto bars = swing_high_bars(15, 5);
  EXPECT_TRUE(m_effort(bars, 1.0, {.length = 3}).zones.empty());
  // Effort is now 16 / 3 = 5.33, just above the percentile, and the zone appears.
  auto heavier = swing_high_bars(16, 6);
  EXPECT_EQ(m_effort(heavier, 1.0, {.length = 3}).zones.size(), 1u);
  // Pressure below the minimum: no zone.
  EXPECT_TRUE(m_effort(swing_high_bars(), 1.0, {.length = 3, .pressure_min = 0.6}).zones.empty());
}

TEST(MEffort, ZoneBrokenOnTheFirstFollowingBarSpansTwoBars) {
  auto bars = swing_high_bars();
  // This ties the pivot's high of 15. The zone is still expected, so an equal high after the pivot
  // must not disqualify it.
  bars[4].high = 15;
  bars[4].close = 15;  // closes above the band's 14.5
  MEffortResult r = m_effort(bars, 1.0, {.length = 3, .break_ticks = 0});
  ASSERT_EQ(r.zones.size(), 1u);
  EXPECT_EQ(r.zones[0].to, T0 + 240'000);
  // The pivot and the bar that breaks the zone are both counted.
  EXPECT_EQ(r.zones[0].bars, 2);
  EXPECT_TRUE(r.zones[0].broken);
  // The strength differs from the 0.769 of the unchanged bars although the pivot is the same: bias
  // is scaled by the mean over the whole window, so a later bar changes an earlier zone's
  // pressure, here to about 0.565.
  EXPECT_EQ(r.zones[0].strength, 0.783);
  // With the default two ticks of room it runs to the last bar unbroken.
  MEffortResult d = m_effort(bars, 1.0, {.length = 3});
  // The zone would now break only on a close above 14.5 + 2 = 16.5, and 15 stays below that.
  EXPECT_EQ(d.zones[0].bars, 4);
  EXPECT_FALSE(d.zones[0].broken);
}

TEST(MEffort, OverlappingSellZonesMergeWhenClose) {
  auto bars = make_bars({{10, 11, 9, 11, 10, 6},
                         {11, 12, 10, 12, 10, 6},
                         {12, 13, 11, 13, 10, 6},
                         {13, 15, 12, 14, 60, 20},  // pivot: band 12.5 .. 14.5
                         {13, 14, 12, 14, 10, 6},
                         {13, 14, 12, 14, 10, 6},
                         {13, 14, 12, 14, 10, 6},
                         {15, 18, 14, 16, 120, 40},  // pivot: band 16.5 .. 17.5, 2 ticks above
                         {16, 17, 14, 15, 10, -6},
                         {15, 16, 13, 14, 10, -6},
                         {14, 15, 12, 13, 10, -6}});
  set_ask(bars[3], {{12, 5}, {13, 10}, {14, 20}, {15, 5}});
  // Tick 17 alone holds 30 of the 39 asks, or 77%, which already exceeds the 70% share, so the
  // band is a single tick wide.
  set_ask(bars[7], {{15, 3}, {16, 3}, {17, 30}, {18, 3}});

  MEffortResult apart = m_effort(bars, 1.0, {.length = 3, .merge_ticks = 1});
  ASSERT_EQ(apart.zones.size(), 2u);
  // The close of 16 on the second pivot does not pass 14.5 + 2 = 16.5, so the first zone survives
  // it and runs to the last bar.
  EXPECT_EQ(apart.zones[0], (EffortZone{T0 + 180'000, T0 + 600'000, 12.5, 14.5, -1, 0.755, 8, false}));
  EXPECT_EQ(apart.zones[1], (EffortZone{T0 + 420'000, T0 + 600'000, 16.5, 17.5, -1, 0.742, 4, false}));

  MEffortResult merged = m_effort(bars, 1.0, {.length = 3});  // merge_ticks 8
  ASSERT_EQ(merged.zones.size(), 1u);
  // The merged zone covers both price bands and both time spans, and keeps the greater strength,
  // 0.755, rather than a sum or mean. Its 8 bars run from index 3 to 10, with the overlap counted
  // once.
  EXPECT_EQ(merged.zones[0], (EffortZone{T0 + 180'000, T0 + 600'000, 12.5, 17.5, -1, 0.755, 8, false}));
}

TEST(MEffort, BuyZoneOnASwingLowUsesTheBodyWithoutFootprint) {
  // The mirror image of the swing high, without footprint levels: the band is the
  // pivot bar's body; selling pressure into the low.
  auto bars = make_bars({{20, 21, 19, 19, 10, -6},
                         {19, 20, 18, 18, 10, -6},
                         {18, 19, 17, 17, 10, -6},
                         {17, 18, 15, 16, 60, -20},
                         {16, 19, 16, 18, 10, 6},
                         {18, 20, 17, 19, 10, 6},
                         {19, 21, 18, 20, 10, 6}});
  MEffortResult r = m_effort(bars, 1.0, {.length = 3});
  ASSERT_EQ(r.zones.size(), 1u);
  // The body from 17 to 16 is used as it is, without the half tick added around footprint levels.
  // Prices mirror the sell case about 15, hence the same strength.
  EXPECT_EQ(r.zones[0], (EffortZone{T0 + 180'000, T0 + 360'000, 16.0, 17.0, 1, 0.769, 4, false}));
  // A doji pivot gets a band one tick wide around its close.
  bars[3].open = 16.0;
  // Without a body the pivot's raw bias loses its 0.4 part, so the pressure falls to about 0.46
  // and the strength to 0.73.
  bars[3].close = 16.0;
  MEffortResult doji = m_effort(bars, 1.0, {.length = 3});
  ASSERT_EQ(doji.zones.size(), 1u);
  EXPECT_EQ(doji.zones[0], (EffortZone{T0 + 180'000, T0 + 360'000, 15.5, 16.5, 1, 0.73, 4, false}));
}

// ---- one bar ----------------------------------------------------------------------

TEST(BarStats, RowOfABarBuiltFromPrints) {
  Series s("1m", "time", 60, 0.25);
  s.add_trade(T0, 100.00, 10, series::BUY);
  s.add_trade(T0 + 500, 100.25, 5, series::BUY);     // new high, delta before 10
  s.add_trade(T0 + 1000, 100.00, 3, series::SELL);
  s.add_trade(T0 + 1500, 99.75, 8, series::SELL);    // new low, delta before 12
  // Touches the high of 100.25 again without exceeding it, so the delta recorded at the high stays
  // 10.
  const Bar& b = s.add_trade(T0 + 2500, 100.25, 2, series::BUY);

  json row = to_json(bar_stats(b, 0.25));
  // The final delta is 6, so cotL is 6 - 10 = -4 and cotH is 6 - 12 = -6. The ratios divide the
  // second level by the extreme one: asks 10 / 7 = 1.43 at the top, bids 3 / 8 = 0.38 at the
  // bottom. minDelta is 0 because the bar starts from zero; after the first trade the delta never
  // drops below 4.
  json want = json::parse(R"({"totVol":28,"bidVol":11,"askVol":17,"volPerSec":11.2,"deltaVol":6,
      "maxDelta":15,"minDelta":0,"deltaNT":1,"deltaHL":2,"deltaPct":21.43,"deltaDly":6,"deltaEffort":3.0,
      "totNT":5,"timeSec":2.5,"totalEffort":14.0,"cotH":-6,"cotL":-4,"cotBar":-6,
      "highRatio":1.43,"lowRatio":0.38,"barRatio":0.38})");
  EXPECT_EQ(row, want);
  EXPECT_EQ(json_out::compact(row), json_out::compact(want));  // key order and 3.0 vs 3

  // The names cross over: atHigh carries the same value as cotL, and atLow the same as cotH.
  EXPECT_EQ(to_json(absorption(&b)), json::parse(R"({"atHigh":-4.0,"atLow":-6.0})"));
  EXPECT_EQ(to_json(absorption(nullptr)), json::parse(R"({"atHigh":0.0,"atLow":0.0})"));
}

TEST(BarStats, BearishBarWithoutLevelsAndNoDuration) {
  Bar b(T0, 100.0);
  b.close = 99.0;
  b.low = 99.0;
  b.volume = 5;
  b.sell = 5;
  b.delta_at_high = 0;
  b.delta_at_low = -2;
  BarStatsRow r = bar_stats(b, 0.25);
  EXPECT_EQ(r.time_sec, 0.0);
  // A bar without duration is divided by one millisecond instead of zero: 5 / 0.001.
  EXPECT_EQ(r.vol_per_sec, 5000.0);
  EXPECT_EQ(r.delta_hl, 4);
  EXPECT_EQ(r.high_ratio, 0.0);
  EXPECT_EQ(r.low_ratio, 0.0);
  EXPECT_EQ(r.cot_bar, r.cot_l);  // bearish: delta since the high
  // Both count from the final delta of -5: -5 - 0 since the high, and -5 - (-2) = -3 since the
  // low.
  EXPECT_EQ(r.cot_l, -5);
  EXPECT_EQ(r.cot_h, -3);
  Bar empty(T0, 1.0);
  // Zero volume must not lead to a division by zero, and the range below is raised to one tick.
  EXPECT_EQ(bar_stats(empty, 0.25).delta_pct, 0.0);
  EXPECT_EQ(bar_stats(empty, 0.25).delta_hl, 1);
}

// ---- imbalances -------------------------------------------------------------------

TEST(Imbalances, DiagonalFlagsAndSingles) {
  Footprint fp = make_fp({{10, 4, 1},
                          {11, 2, 20},  // 20 vs bid 4 below: buy
                          {12, 6, 14},  // 14 vs 2: buy
                          {13, 0, 11},  // 11 - 6 < 10
                          {14, 30, 1},  // nothing above
                          {16, 1, 0},   // single
                          {20, 5, 0},
                          {21, 0, 15},  // exactly 3x and exactly min_diff: buy
                          {30, 6, 0},
                          {31, 0, 17}});  // 17 < 3 x 6
  ImbalanceFlags f = imbalances(fp);
  EXPECT_THAT(f.buy, ElementsAre(11, 12, 21));
  EXPECT_TRUE(f.sell.empty());
  EXPECT_THAT(f.single, ElementsAre(16));
  ImbalanceFlags z = imbalances(fp, 3.0, 10, true);
  EXPECT_THAT(z.buy, ElementsAre(11, 12, 21));
  // Tick 14 has no level above it, so its bid of 30 is skipped by default but compared with 0
  // here. Tick 16 also lacks neighbours, yet its single contract misses the minimum difference.
  EXPECT_THAT(z.sell, ElementsAre(14));
  EXPECT_EQ(to_json(f), json::parse(R"({"buy":[11,12,21],"sell":[],"single":[16]})"));

  Footprint one = make_fp({{5, 20, 20}});
  EXPECT_EQ(imbalances(one), ImbalanceFlags{});
  // A lone level has no neighbour on either side, so with zeros counted the same tick is flagged
  // as both buy and sell.
  EXPECT_EQ(imbalances(one, 3.0, 10, true), (ImbalanceFlags{{5}, {5}, {}}));
  EXPECT_EQ(imbalances(Footprint{}), ImbalanceFlags{});
}

TEST(Imbalances, StackedRuns) {
  // Ticks 19 and 29 are there to supply the bid below the first flagged level. Each holds two
  // contracts, so neither counts as a single print.
  Footprint fp = make_fp({{19, 2, 0}, {20, 2, 20}, {21, 2, 20}, {22, 2, 20}, {23, 2, 2},
                          {29, 2, 0}, {30, 2, 20},  // lone buy imbalance
                          {40, 0, 1}});             // lone single print
  ImbalanceRuns r = imbalance_runs(fp);
  EXPECT_EQ(r.buy, (std::vector<TickRun>{{20, 22}}));
  EXPECT_TRUE(r.sell.empty());
  // The minimum run of 3 does not apply to single prints.
  EXPECT_EQ(r.single, (std::vector<TickRun>{{40, 40}}));
  EXPECT_EQ(to_json(r), json::parse(R"({"buy":[[20,22]],"sell":[],"single":[[40,40]]})"));
  EXPECT_EQ(imbalance_runs(fp, 3.0, 10, 1).buy, (std::vector<TickRun>{{20, 22}, {30, 30}}));
  EXPECT_EQ(imbalance_runs(fp, 3.0, 10, 0).buy, imbalance_runs(fp, 3.0, 10, 1).buy);
}

// ---- regime measures --------------------------------------------------------------

TEST(RegimeMeasures, ShortSeriesAnswerZero) {
  auto one = make_bars({{10, 11, 9, 10, 5, 1}});
  EXPECT_EQ(atr(one), 0.0);
  EXPECT_EQ(range_percentile(one), 0.0);
  EXPECT_EQ(cvd_slope(one), CvdSlope{});
  EXPECT_EQ(to_json(cvd_slope(one)), json::parse(R"({"slope":0.0,"divergence":"none"})"));
  EXPECT_EQ(flow_z(one), FlowZ{});
  EXPECT_EQ(to_json(flow_z(one)), json::parse(R"({"deltaZ":0.0,"volZ":0.0})"));
  EXPECT_EQ(atr(std::span<const Bar>{}), 0.0);
  auto two = make_bars({{10, 11, 9, 10, 5, 1}, {10, 12, 9, 11, 5, 1}});
  // Two bars would be enough, so these zeros come from the length of 0 alone.
  EXPECT_EQ(atr(two, 0), 0.0);
  EXPECT_EQ(range_percentile(two, 0), 0.0);
  EXPECT_EQ(cvd_slope(two, 0), CvdSlope{});
  EXPECT_EQ(flow_z(two, 0), FlowZ{});
}

TEST(RegimeMeasures, AverageTrueRange) {
  // The first bar only supplies a previous close and has no true range of its own.
  auto bars = make_bars({{9, 10, 8, 9, 1, 1}, {9, 12, 9, 11, 1, 1}, {11, 11, 7, 8, 1, 1}});
  EXPECT_EQ(atr(bars), 3.5);     // true ranges 3 and 4
  EXPECT_EQ(atr(bars, 1), 4.0);  // the last one only
  EXPECT_EQ(atr(std::span<const Bar>(bars).first(2)), 3.0);
}

TEST(RegimeMeasures, RangePercentile) {
  auto widest = make_bars({{0, 2, 0, 1, 1, 1}, {0, 3, 0, 1, 1, 1}, {0, 3, 0, 1, 1, 1}});
  EXPECT_EQ(range_percentile(widest), 1.0);  // as wide as the widest earlier bar
  auto mixed = make_bars({{0, 5, 0, 1, 1, 1}, {0, 1, 0, 1, 1, 1}, {0, 3, 0, 1, 1, 1}, {0, 2, 0, 1, 1, 1}});
  // Of the earlier ranges 5, 1 and 3, only 1 is at most the last bar's 2, giving 1/3. A length of
  // 2 leaves out the 5 and gives 1/2.
  EXPECT_EQ(range_percentile(mixed), 0.3333);
  EXPECT_EQ(range_percentile(mixed, 2), 0.5);
}

TEST(RegimeMeasures, CvdSlopeAndDivergence) {
  auto bear = make_bars({{0, 10, 9, 9, 1, 1}, {0, 11, 9, 9, 1, 1}, {0, 12, 9, 9, 1, 1}, {0, 13, 10, 9, 1, 1}});
  const int64_t cds[] = {100, 150, 120, 150};
  for (size_t i = 0; i < 4; ++i) bear[i].cum_delta = cds[i];
  // The slope is the change from first to last over the number of steps, (150 - 100) / 3, not a
  // fitted line. Four bars are accepted although the default length is 5.
  EXPECT_EQ(cvd_slope(bear), (CvdSlope{16.67, "bear"}));  // new high, delta only equal to the top
  bear[3].cum_delta = 151;
  EXPECT_EQ(cvd_slope(bear).divergence, "none");
  // A length of 1 looks one bar back: 151 - 120 = 31.
  EXPECT_EQ(cvd_slope(bear, 1), (CvdSlope{31.0, "none"}));

  auto bull = make_bars({{0, 10, 9, 9, 1, 1}, {0, 10, 8, 9, 1, 1}, {0, 10, 7, 9, 1, 1}, {0, 10, 6, 9, 1, 1}});
  const int64_t bcds[] = {100, 50, 80, 50};
  for (size_t i = 0; i < 4; ++i) bull[i].cum_delta = bcds[i];
  // The low of 6 is new while the cumulative delta only equals its earlier low of 50, so equality
  // counts as divergence on this side as well.
  EXPECT_EQ(cvd_slope(bull), (CvdSlope{-16.67, "bull"}));
}

TEST(RegimeMeasures, FlowZScores) {
  auto bars = make_bars({{0, 1, 0, 1, 10, 2}, {0, 1, 0, 1, 10, 4}, {0, 1, 0, 1, 10, 6}});
  // Deltas 2, 4, 6 (buy - sell of the split): z of the last = 2 / sqrt(8/3).
  EXPECT_EQ(flow_z(bars), (FlowZ{1.22, 0.0}));
  // The window includes the last bar and the deviation is the population one: deltas 4 and 6 have
  // mean 5 and deviation 1. The equal volumes have no deviation and score 0.
  EXPECT_EQ(flow_z(bars, 2), (FlowZ{1.0, 0.0}));
  // The reverse case: deltas are constant at 2 while volume rises, so only the volume score moves,
  // 10 / sqrt(200/3) = 1.22.
  auto same = make_bars({{0, 1, 0, 1, 10, 2}, {0, 1, 0, 1, 20, 2}, {0, 1, 0, 1, 30, 2}});
  EXPECT_EQ(flow_z(same).delta_z, 0.0);
  EXPECT_EQ(flow_z(same).vol_z, 1.22);
}

}  // namespace
}  // namespace qzv::analytics
