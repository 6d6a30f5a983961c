/*
 * Checks the order-flow engines from the bottom up: the pure label cascade, the two aggregators
 * fed directly, then the engine that combines them, and last the marker JSON and the settings. The
 * aggregators and the engine keep state between prints, so each scenario builds a new object and
 * feeds it prints in a chosen order. A cluster or sweep comes out only when a later print closes
 * it, so those scenarios end with a closing print whose side, time or price does that. Timestamps
 * are plain millisecond numbers; no clock is involved.
 */
#include "market/flow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.hpp"
#include "platform/json_out.hpp"

namespace qzv::flow {
namespace {

// ---- classify ----------------------------------------------------------------------

struct ClassifyCase {
  const char* name;
  double price;
  int64_t qty;
  bool is_buy;
  double prev;
  // Day extremes as they stand after the print; a buy at or above the high, or a sell at or below
  // the low, is a breakout if it is also a spike.
  double high;
  double low;
  double recent_avg;
  // Running minute's delta: its sign confirms initiative when it agrees with the trade and
  // absorption when it opposes it.
  int64_t delta;
  double tick;
  bool delta_confirm;
  std::string_view want;
};

TEST(FlowClassify, Cascade) {
  // Tick 0.25 unless noted; a spike is qty >= 2 x recent average.
  const ClassifyCase cases[] = {
      {"buy spike at the high, no move", 101.0, 60, true, 101.0, 101.0, 99.0, 20, 5, 0.25, true, STOPRUN},
      {"buy spike above the high", 101.25, 40, true, 101.25, 101.0, 99.0, 20, -5, 0.25, true, STOPRUN},
      {"sell spike at the low", 99.0, 60, false, 99.0, 101.0, 99.0, 20, 5, 0.25, true, STOPRUN},
      {"buy at the high without spike is no stop", 101.0, 39, true, 101.0, 101.0, 99.0, 20, 5, 0.25, true, BIG},
      {"3 ticks up, delta against: big", 100.0, 50, true, 99.25, 101.0, 99.0, 50, -10, 0.25, true, BIG},
      {"1 tick up, delta against: absorption", 100.0, 50, true, 99.75, 101.0, 99.0, 50, -10, 0.25, true,
       ABSORPTION},
      {"3 ticks up, delta with: initiative", 100.0, 50, true, 99.25, 101.0, 99.0, 50, 10, 0.25, true, INITIATIVE},
      {"3 ticks down on a buy is no initiative", 100.0, 50, true, 100.75, 101.0, 99.0, 50, 10, 0.25, true, BIG},
      {"4 ticks below the high, spike: near stop", 100.0, 60, true, 100.0, 101.0, 99.0, 20, 5, 0.25, true,
       STOPRUN},
      {"near stop loses to initiative", 100.0, 60, true, 99.25, 101.0, 99.0, 20, 10, 0.25, true, INITIATIVE},
      {"initiative unconfirmed falls to near stop", 100.0, 60, true, 99.25, 101.0, 99.0, 20, -10, 0.25, true,
       STOPRUN},
      {"5 ticks below the high is still near", 99.75, 60, true, 99.75, 101.0, 99.0, 20, 5, 0.25, true, STOPRUN},
      {"6 ticks below the high is not", 99.5, 60, true, 99.5, 101.0, 99.0, 20, 5, 0.25, true, BIG},
      {"sell 4 ticks above the low, spike", 100.0, 60, false, 100.0, 101.0, 99.0, 20, -5, 0.25, true, STOPRUN},
      {"sell 3 ticks down, delta with", 100.0, 50, false, 100.75, 101.0, 99.0, 50, -10, 0.25, true, INITIATIVE},
      {"sell stands, delta against", 100.0, 50, false, 100.0, 101.0, 99.0, 50, 10, 0.25, true, ABSORPTION},
      {"sell stands, delta with", 100.0, 50, false, 100.0, 101.0, 99.0, 50, -10, 0.25, true, BIG},
      {"zero delta confirms nothing", 100.0, 50, true, 100.0, 101.0, 99.0, 50, 0, 0.25, true, BIG},
      {"no confirmation: absorption whatever the delta", 100.0, 50, true, 99.75, 101.0, 99.0, 50, 10, 0.25, false,
       ABSORPTION},
      {"no confirmation: initiative whatever the delta", 100.0, 50, true, 99.25, 101.0, 99.0, 50, -10, 0.25,
       false, INITIATIVE},
      {"no tick: no move, no near stop", 100.0, 60, true, 90.0, 101.0, 99.0, 20, -1, 0.0, true, ABSORPTION},
      // Decimal ticks: 0.3 / 0.1 is 2.9999999999999716 in binary; three ticks are three.
      {"decimal tick initiative", 100.3, 50, true, 100.0, 101.0, 99.0, 50, 10, 0.1, true, INITIATIVE},
      {"decimal tick near stop at 5", 127.8, 60, true, 127.8, 128.3, 120.0, 20, 5, 0.1, true, STOPRUN},
  };
  for (const ClassifyCase& c : cases) {
    // Only the confirmation flag varies; the rows rely on the default limits of 3 ticks for
    // initiative, 5 for the near stop, 2 for absorption and a spike factor of 2. Changing a
    // default in FlowParams can therefore change expected labels here.
    FlowParams p;
    p.delta_confirm = c.delta_confirm;
    EXPECT_EQ(classify(c.price, c.qty, c.is_buy, c.prev, c.high, c.low, c.recent_avg, c.delta, c.tick, p), c.want)
        << c.name;
  }
}

// ---- iceberg aggregator ------------------------------------------------------------

TEST(FlowIceberg, FiveTouchesStayOneClusterUntilAGap) {
  IcebergAggregator agg(500, 0.25);
  // Each touch is compared with the running average, not with the first price. The average stays
  // between the two levels, so neither level is ever more than one tick away.
  const double prices[] = {100.00, 100.25, 100.00, 100.25, 100.00};
  int64_t t = 1000;
  for (double p : prices) {
    EXPECT_TRUE(agg.on_print(t, p, 10, true).empty());
    t += 100;  // last print at 1400
  }
  // The gap exceeds the 500 ms join window but not the 750 ms stale limit, so the failed join is
  // what closes the cluster. The replacement starts at 2000 and is not stale itself, which leaves
  // exactly one result.
  auto closed = agg.on_print(2000, 100.0, 10, true);  // 600 ms after the last one
  // A fatal assertion, because closed[0] would be out of range on an empty vector.
  ASSERT_EQ(closed.size(), 1u);
  const IceCluster& c = closed[0];
  EXPECT_TRUE(c.is_buy);
  EXPECT_EQ(c.volume, 50);
  EXPECT_EQ(c.trades, 5);
  // Volume-weighted: (3 x 100.00 + 2 x 100.25) / 5 = 100.1, as the prints are of equal size.
  EXPECT_DOUBLE_EQ(c.price, 100.1);
  EXPECT_EQ(c.first_ts, 1000);
  // The cluster keeps the time of its own last print, not that of the print that closed it.
  EXPECT_EQ(c.last_ts, 1400);
  EXPECT_EQ(c.max_print, 10);
  EXPECT_EQ(c.min_print, 10);
}

TEST(FlowIceberg, PriceBeyondOneTickOfTheAverageStartsANewCluster) {
  IcebergAggregator agg(500, 0.25);
  agg.on_print(0, 100.0, 10, true);
  agg.on_print(10, 100.25, 30, true);  // joins: average now 100.1875
  // The distance is 1.25 ticks from the average but exactly one tick from the last print at
  // 100.25, so this print would join if the comparison used the last price.
  auto closed = agg.on_print(20, 100.5, 5, true);  // 0.3125 away: more than a tick
  ASSERT_EQ(closed.size(), 1u);
  // 10 + 30; the 5 lots that closed the cluster belong to the next one.
  EXPECT_EQ(closed[0].volume, 40);
  EXPECT_EQ(closed[0].max_print, 30);
  EXPECT_EQ(closed[0].min_print, 10);
}

TEST(FlowIceberg, StaleClusterOfTheOtherSideClosesAtTheNextPrint) {
  struct Case {
    int64_t gap;
    size_t closed;
  };
  // The stale limit is 1.5 x 500 = 750 ms and the comparison is strict: an age of 750 stays open,
  // 751 closes.
  for (Case c : {Case{750, 0}, Case{751, 1}}) {
    IcebergAggregator agg(500, 0.25);
    agg.on_print(1000, 100.0, 10, true);
    // The sell only opens a cluster on its own side, so the buy cluster can close here solely
    // through the stale check that runs over both sides after every print.
    auto closed = agg.on_print(1000 + c.gap, 99.0, 10, false);
    ASSERT_EQ(closed.size(), c.closed) << c.gap;
    if (c.closed) {
      EXPECT_TRUE(closed[0].is_buy);
    }
  }
}

TEST(FlowIceberg, SidesKeepTheirOwnClusters) {
  IcebergAggregator agg(500, 0.25);
  agg.on_print(0, 100.0, 10, true);
  agg.on_print(5, 100.0, 10, false);
  agg.on_print(10, 100.0, 10, true);
  // 105.0 is 20 ticks from the sell average, so the sell cluster is replaced. The buy cluster
  // printed 10 ms ago and stays open.
  auto closed = agg.on_print(20, 105.0, 10, false);  // closes only the sell cluster
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].is_buy);
  // Only the one sell print; the buys at the same price were not mixed in.
  EXPECT_EQ(closed[0].volume, 10);
}

// ---- sweep aggregator ----------------------------------------------------------------

TEST(FlowSweep, ThreeLevelsFinishedByTheOtherSide) {
  // Window 8 ms, at least 20 lots and 3 prints, tick 0.25, steps of up to 4 ticks.
  SweepAggregator agg(8, 20, 3, 0.25, 4);
  EXPECT_FALSE(agg.on_print(0, 100.00, 10, true));
  EXPECT_FALSE(agg.on_print(8, 100.25, 10, true));
  // The window runs from the previous print, not from the start of the run, so a sweep may last
  // longer than 8 ms as long as each gap is at most 8.
  EXPECT_FALSE(agg.on_print(16, 100.50, 10, true));
  // Only the change of side ends the run here: the gap of 1 ms and the equal price would both be
  // accepted.
  auto s = agg.on_print(17, 100.50, 1, false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_buy);
  EXPECT_EQ(s->volume, 30);
  EXPECT_EQ(s->trades, 3);
  EXPECT_DOUBLE_EQ(s->min_price, 100.0);
  EXPECT_DOUBLE_EQ(s->max_price, 100.5);
  EXPECT_DOUBLE_EQ(s->first_price, 100.0);
  EXPECT_DOUBLE_EQ(s->last_price, 100.5);
  EXPECT_EQ(s->first_ts, 0);
  EXPECT_EQ(s->last_ts, 16);
}

struct SweepCase {
  const char* name;
  std::vector<std::pair<int64_t, double>> buys;  // (ts, price), 10 lots each
  int64_t gap_ticks;
  double tick;
  // The count also tells which prints formed the run: with five buys and a break after the second,
  // 3 means that the run restarted at the third.
  int64_t want_trades;  // of the sweep the closing sell print finishes; 0 = none
};

TEST(FlowSweep, JoinRules) {
  const SweepCase cases[] = {
      {"one level is no sweep", {{0, 100.0}, {1, 100.0}, {2, 100.0}}, 4, 0.25, 0},
      {"a lower buy breaks the run", {{0, 100.0}, {5, 99.75}, {10, 100.0}, {15, 100.25}}, 4, 0.25, 3},
      {"equal price stays sequential", {{0, 100.0}, {2, 100.0}, {4, 100.25}}, 4, 0.25, 3},
      {"9 ms is beyond the window", {{0, 100.0}, {8, 100.25}, {17, 100.5}, {18, 100.75}, {19, 101.0}}, 4, 0.25, 3},
      {"a step of 5 ticks breaks with gap 4", {{0, 100.0}, {1, 100.25}, {2, 101.5}, {3, 101.75}, {4, 102.0}}, 4,
       0.25, 3},
      {"any step with gap 0", {{0, 100.0}, {1, 100.25}, {2, 101.5}}, 0, 0.25, 3},
      {"a step of exactly 4 decimal ticks joins", {{0, 4500.2}, {1, 4500.6}, {2, 4500.7}}, 4, 0.1, 3},
      {"two decimal-tick levels span a tick", {{0, 4500.1}, {1, 4500.1}, {2, 4500.2}}, 4, 0.1, 3},
  };
  for (const SweepCase& c : cases) {
    // At 10 lots a print, three prints already make 30 lots, so the print count decides here and
    // not the minimum volume of 20.
    SweepAggregator agg(8, 20, 3, c.tick, c.gap_ticks);
    std::optional<Sweep> inside;
    for (auto [ts, p] : c.buys) {
      if (auto s = agg.on_print(ts, p, 10, true)) inside = s;
    }
    // One millisecond after the last buy keeps the run from going stale, so the opposite side is
    // what finishes it. The price of 1.0 plays no part in that.
    auto s = agg.on_print(c.buys.back().first + 1, 1.0, 10, false);
    EXPECT_EQ(s ? s->trades : 0, c.want_trades) << c.name;
  }
}

TEST(FlowSweep, QuietTapeFinishesTheRunFirst) {
  SweepAggregator agg(8, 20, 3, 0.25, 4);
  agg.on_print(0, 100.0, 10, true);
  agg.on_print(5, 100.25, 10, true);
  // The run's last print is at 10, so the next one at 27 comes 17 ms later, just over the quiet
  // limit of 2 x 8 = 16.
  agg.on_print(10, 100.5, 10, true);
  // More than two windows later, even a print that would otherwise join finishes it.
  auto s = agg.on_print(27, 100.75, 10, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->trades, 3);
  // ... and starts a new run with that print.
  agg.on_print(30, 101.0, 10, true);
  s = agg.on_print(31, 101.25, 10, true);
  EXPECT_FALSE(s);
  // 69 ms of quiet finish the second run before the side of this print is looked at.
  s = agg.on_print(100, 101.25, 1, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->trades, 3);
  // The second run starts at 100.75, so nothing of the first run's price range was carried over.
  EXPECT_DOUBLE_EQ(s->min_price, 100.75);
}

TEST(FlowSweep, TooLittleVolumeOrTooFewPrints) {
  SweepAggregator agg(8, 20, 3, 0.25, 4);
  agg.on_print(0, 100.0, 5, true);
  agg.on_print(1, 100.25, 5, true);
  agg.on_print(2, 100.5, 5, true);
  // Three prints over two ticks would qualify, so the volume alone rejects this run.
  EXPECT_FALSE(agg.on_print(3, 100.5, 1, false));  // 15 < 20
  SweepAggregator two(8, 20, 3, 0.25, 4);
  two.on_print(0, 100.0, 50, true);
  two.on_print(1, 100.25, 50, true);
  // The reverse case: 100 lots over one tick are enough, and only the print count is short.
  EXPECT_FALSE(two.on_print(2, 100.5, 1, false));  // 2 prints < 3
}

// ---- engine ------------------------------------------------------------------------

struct Gauges {
  int64_t threshold = 30;
  int64_t upper = 0;
  // The engine reads the gauges through lambdas that capture this, so the Gauges object must
  // outlive the engine and stay where it is. In return, a test can change a field between two
  // prints and the next print sees it.
  FlowEngine engine(FlowParams p = {}, double tick = 0.25) {
    return FlowEngine(tick, p, [this] { return threshold; }, [this] { return upper; });
  }
};

TEST(FlowEngine, ThresholdAndUpperBound) {
  Gauges g;
  g.upper = 100;
  FlowEngine e = g.engine();
  struct Case {
    int64_t qty;
    bool labelled;
  };
  // Both bounds are inclusive. Side 0 skips the cascade, so only the size decides whether there is
  // a label.
  for (Case c : {Case{29, false}, Case{30, true}, Case{100, true}, Case{101, false}}) {
    EXPECT_EQ(e.on_print(0, 100.0, c.qty, 0, 100.0, 100.0).label.has_value(), c.labelled) << c.qty;
  }
  g.upper = 0;  // the engine reads the gauge at every print
  EXPECT_TRUE(e.on_print(0, 100.0, 101, 0, 100.0, 100.0).label.has_value());
  g.threshold = 0;  // no threshold: nothing is a big trade
  EXPECT_FALSE(e.on_print(0, 100.0, 500, 1, 100.0, 100.0).label.has_value());
}

TEST(FlowEngine, PlainBigWithoutSideOrWithoutExtremes) {
  Gauges g;
  FlowEngine e = g.engine();
  // A spike at the day high would be a stop run; without side or extremes it is big.
  EXPECT_EQ(e.on_print(0, 100.0, 100, 0, 100.0, 99.0).label, BIG);
  // One missing extreme is enough to skip the cascade, since it needs both values.
  EXPECT_EQ(e.on_print(1, 100.0, 100, 1, std::nullopt, 99.0).label, BIG);
  EXPECT_EQ(e.on_print(2, 100.0, 100, 1, 100.0, std::nullopt).label, BIG);
}

TEST(FlowEngine, FirstPrintUsesItselfAsPrevAndTheThresholdAsAverage) {
  struct Case {
    int64_t qty;
    std::string_view want;
  };
  // Threshold 30: a spike is 60 or more; no move, minute delta = the print itself.
  for (Case c : {Case{60, STOPRUN}, Case{59, BIG}}) {
    // A new engine for each case: the threshold stands in for the average only while no earlier
    // print has been recorded.
    Gauges g;
    FlowEngine e = g.engine();
    EXPECT_EQ(e.on_print(1000, 100.0, c.qty, 1, 100.0, 99.0).label, c.want) << c.qty;
  }
  // The first price is its own prev, so a far-off price is no initiative.
  Gauges g;
  FlowEngine e = g.engine();
  // An unset last price of 0 must not serve as prev: 90.0 would then be a move of 360 ticks and,
  // with the delta at +40, an initiative.
  EXPECT_EQ(e.on_print(1000, 90.0, 40, 1, 100.0, 80.0).label, BIG);
}

TEST(FlowEngine, RecentAverageOverTheLastTwentyPrints) {
  Gauges g;
  g.threshold = 50;
  FlowEngine e = g.engine();
  e.on_print(0, 100.0, 1000, 1, 100.0, 100.0);
  // Together with the 1000 this fills the buffer of 20 exactly. A print is measured against the
  // average before its own size is added, so the next one still sees the 1000.
  for (int i = 1; i < RECENT_VOLUME_LOOKBACK; ++i) e.on_print(i, 100.0, 10, 1, 100.0, 100.0);
  // Average (1000 + 19 x 10) / 20 = 59.5: 100 is no spike, so no stop run at the high.
  EXPECT_EQ(e.on_print(100, 100.0, 100, 1, 100.0, 99.0).label, BIG);
  // The 1000 has dropped out: average (19 x 10 + 100) / 20 = 14.5, 100 is a spike.
  EXPECT_EQ(e.on_print(101, 100.0, 100, 1, 100.0, 99.0).label, STOPRUN);
}

TEST(FlowEngine, MinuteDeltaIncludesThePrintAndResetsEachMinute) {
  Gauges g;
  g.threshold = 50;
  FlowEngine e = g.engine();
  e.on_print(60'000, 100.0, 40, -1, 100.0, 99.0);
  // The 7 lots still count towards the recent average, (40 + 7) / 2 = 23.5. The buy of 50 below is
  // therefore also a spike one tick under the high, and it reads as initiative only because that
  // test comes before the near stop run.
  e.on_print(60'001, 100.0, 7, 0, 100.0, 99.0);  // unknown side counts in neither
  EXPECT_EQ(e.minute_delta(), -40);
  // A buy of 50 three ticks up; the minute delta with this print is +10: initiative.
  EXPECT_EQ(e.on_print(60'002, 100.75, 50, 1, 101.0, 99.0).label, INITIATIVE);
  EXPECT_EQ(e.minute_delta(), 10);
  // Next minute: the delta starts again with this print (+50), so a buy that stands
  // is no absorption.
  EXPECT_EQ(e.on_print(120'000, 100.75, 50, 1, 101.0, 99.0).label, BIG);
  EXPECT_EQ(e.minute_delta(), 50);
  // Before the epoch the minute still floors: -1 ms lies in minute -1.
  FlowEngine early = g.engine();
  // Division that truncates towards zero would put -1 in minute 0 and -60'000 in minute -1, and
  // the sum of 10 would be lost to a reset between them.
  early.on_print(-1, 100.0, 5, 1, 100.0, 99.0);
  early.on_print(-60'000, 100.0, 5, 1, 100.0, 99.0);
  EXPECT_EQ(early.minute_delta(), 10);
  // One millisecond further back is minute -2. Any change of minute resets the counters, even a
  // step backwards.
  early.on_print(-60'001, 100.0, 5, 1, 100.0, 99.0);
  EXPECT_EQ(early.minute_delta(), 5);
}

TEST(FlowEngine, IcebergMarkerFromFiveSmallBuys) {
  Gauges g;
  FlowEngine e = g.engine();
  const double prices[] = {100.00, 100.25, 100.00, 100.25, 100.00};
  int64_t t = 1000;
  for (double p : prices) {
    // Prints 100 ms apart also end the sweep run each time, but a run of one print never
    // qualifies, so no sweep marker appears either.
    EXPECT_TRUE(e.on_print(t, p, 10, 1, std::nullopt, std::nullopt).markers.empty());
    t += 100;
  }
  FlowResult r = e.on_print(2000, 100.0, 10, 1, std::nullopt, std::nullopt);
  EXPECT_FALSE(r.label);
  ASSERT_EQ(r.markers.size(), 1u);
  // The marker carries the time of the closing print, 2000, not that of the cluster's last print
  // at 1400. Without day extremes the cluster is not classified, so there is no "k".
  EXPECT_EQ(json_out::compact(r.markers[0]), R"({"ts":2000,"p":100.1,"q":50,"s":1,"n":5,"ice":1})");
}

TEST(FlowEngine, IcebergFilters) {
  struct Case {
    const char* name;
    int64_t threshold;
    // Largest average print size; 0 switches that test off and doubles the required prints from 3
    // to 6 instead.
    int64_t small_print;
    int prints;
    int64_t size;
    bool kept;
  };
  // The first row passes every filter: 4 x 10 = 40 lots reach 30, 4 prints reach 3, and the
  // average of 10 is within 25. The row with too few prints also lowers the threshold to 10, so
  // that its 20 lots pass and only the count rejects it.
  const Case cases[] = {
      {"kept", 30, 25, 4, 10, true},
      {"no threshold", 0, 25, 4, 10, false},
      {"volume below the threshold", 50, 25, 4, 10, false},
      {"too few prints", 10, 25, 2, 10, false},
      {"average print too large", 30, 9, 4, 10, false},
      {"average test off needs twice the prints", 30, 0, 5, 10, false},
      {"average test off with six prints", 30, 0, 6, 10, true},
      {"average test off ignores the size", 30, 0, 6, 100, true},
  };
  for (const Case& c : cases) {
    Gauges g;
    g.threshold = c.threshold;
    g.upper = 0;
    FlowParams p;
    p.iceberg_small_print = c.small_print;
    // With sweeps off, the number of markers counts icebergs only.
    p.sweep_enabled = false;
    FlowEngine e = g.engine(p);
    for (int i = 0; i < c.prints; ++i) e.on_print(i * 50, 100.0, c.size, -1, std::nullopt, std::nullopt);
    // Far beyond the window, so this print closes the cluster instead of joining it; its single
    // lot must not show up in the volume checked below.
    FlowResult r = e.on_print(5000, 100.0, 1, -1, std::nullopt, std::nullopt);
    EXPECT_EQ(r.markers.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept && !r.markers.empty()) {
      EXPECT_EQ(r.markers[0]["s"], -1) << c.name;
      EXPECT_EQ(r.markers[0]["q"], c.prints * c.size) << c.name;
    }
  }
}

TEST(FlowEngine, IcebergThenSweepInOneAnswerWithLabels) {
  Gauges g;
  FlowEngine e = g.engine();
  // Four buys of 10 within 15 ms over two levels: an iceberg cluster and a sweep.
  e.on_print(0, 100.0, 10, 1, 100.0, 99.0);
  e.on_print(5, 100.25, 10, 1, 100.25, 99.0);
  e.on_print(10, 100.25, 10, 1, 100.25, 99.0);
  // Each gap is 5 ms, within the 8 ms sweep window, and each price is within one tick of the
  // cluster average, so both aggregators take all four prints.
  e.on_print(15, 100.25, 10, 1, 100.25, 99.0);
  // A sell much later closes the stale buy cluster and finishes the sweep. The
  // cluster (price 100.1875, 40 lots, recent average 10) is a spike a quarter tick
  // below the high: a near stop run.
  FlowResult r = e.on_print(1000, 100.0, 10, -1, 100.25, 99.0);
  EXPECT_FALSE(r.label);
  ASSERT_EQ(r.markers.size(), 2u);
  // The cluster is classified against the price of the closing print: from 100.0 to 100.1875 is
  // 0.75 ticks, too little for initiative, which lets the near stop run apply.
  EXPECT_EQ(json_out::compact(r.markers[0]),
            R"({"ts":1000,"p":100.1875,"q":40,"s":1,"k":"stop","n":4,"ice":1})");
  // The sweep's price is the middle of its range, (100.0 + 100.25) / 2 = 100.125, not the
  // volume-weighted price that the iceberg reports.
  EXPECT_EQ(json_out::compact(r.markers[1]),
            R"({"ts":1000,"p":100.125,"q":40,"s":1,"k":"sweep","n":4,"lo":100.0,"hi":100.25})");
}

TEST(FlowEngine, SweepMarkerAndSwitch) {
  for (bool enabled : {true, false}) {
    Gauges g;
    FlowParams p;
    p.sweep_enabled = enabled;
    FlowEngine e = g.engine(p);
    e.on_print(0, 100.0, 10, 1, 100.0, 99.0);
    e.on_print(4, 100.25, 10, 1, 100.25, 99.0);
    e.on_print(8, 100.5, 10, 1, 100.5, 99.0);
    // The last buy is only 1 ms old, so the open buy cluster is not stale and adds no iceberg
    // marker. The sweep is the only marker that can appear here.
    FlowResult r = e.on_print(9, 100.5, 1, -1, 100.5, 99.0);
    if (!enabled) {
      EXPECT_TRUE(r.markers.empty());
      continue;
    }
    ASSERT_EQ(r.markers.size(), 1u);
    EXPECT_EQ(json_out::compact(r.markers[0]),
              R"({"ts":9,"p":100.25,"q":30,"s":1,"k":"sweep","n":3,"lo":100.0,"hi":100.5})");
  }
}

TEST(FlowEngine, PrintsWithoutSideNeverReachTheAggregators) {
  Gauges g;
  FlowEngine e = g.engine();
  // One tick up per millisecond would qualify as a sweep if the side were known.
  for (int i = 0; i < 6; ++i) e.on_print(i, 100.0 + 0.25 * i, 10, 0, std::nullopt, std::nullopt);
  // Neither an iceberg (60 lots in 6 prints) nor a sweep comes out later.
  FlowResult r = e.on_print(5000, 90.0, 10, 1, std::nullopt, std::nullopt);
  EXPECT_TRUE(r.markers.empty());
  // This closes the one-print buy cluster from 5000, but 10 lots in a single print fail both the
  // threshold of 30 and the minimum of 3 prints.
  r = e.on_print(10000, 90.0, 10, -1, std::nullopt, std::nullopt);
  EXPECT_TRUE(r.markers.empty());
}

TEST(FlowMarker, PrintMarkerKeysAndLabel) {
  EXPECT_EQ(json_out::compact(print_marker(5, 100.0, 40, -1, BIG)), R"({"ts":5,"p":100.0,"q":40,"s":-1})");
  EXPECT_EQ(json_out::compact(print_marker(5, 100.5, 40, 1, ABSORPTION)),
            R"({"ts":5,"p":100.5,"q":40,"s":1,"k":"abs"})");
  // With the label left out, "k" is missing just as for plain big, and side 0 is written as it is.
  EXPECT_EQ(json_out::compact(print_marker(5, 100.5, 40, 0)), R"({"ts":5,"p":100.5,"q":40,"s":0})");
}

TEST(FlowParamsFromSettings, DefaultsAndChanges) {
  config::Settings s;
  // Compares every field through the defaulted operator==, so a default that differs between the
  // settings and FlowParams fails here.
  EXPECT_EQ(flow_params(s), FlowParams{});
  s.set("flow_sweep_ms", 12);
  s.set("flow_stoprun_mult", 3);
  s.set("flow_delta_confirm", false);
  s.set("flow_iceberg_ms", "soon");  // not a whole number: the default holds
  FlowParams p = flow_params(s);
  EXPECT_EQ(p.sweep_ms, 12);
  EXPECT_DOUBLE_EQ(p.stoprun_mult, 3.0);
  EXPECT_FALSE(p.delta_confirm);
  EXPECT_EQ(p.iceberg_ms, 500);
}

}  // namespace
}  // namespace qzv::flow
