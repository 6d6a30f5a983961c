/*
 * Feeds hand-made prints and candles into Series objects and compares the resulting bars, column
 * snapshots and single-bar records with values worked out by hand. Time, range and volume bars are
 * covered first, then the caps, snapshot slicing, the change of trading day, both VWAPs, candle
 * seeding and the bulk build. Expected footprints are written as JSON rows keyed by the bar's
 * position in the snapshot. Each test builds its own series, so no state passes between them, but
 * within a test the order of the prints matters because sums, deltas and VWAPs accumulate from one
 * print to the next.
 */
#include "market/series.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "market/prints.hpp"

namespace qzv::series {
namespace {

using ::testing::ElementsAre;

// 2026-01-15 15:00:00 UTC = 09:00 Chicago (CST); the trading day opened at
// 2026-01-14 17:00 CST = 23:00 UTC. T0 is a whole minute and a whole half hour
// after the open.
constexpr int64_t T0 = 1768489200000;
// T0 lies 57,600,000 ms, exactly 16 hours, after this, so prints near T0 belong to this trading
// day.
constexpr int64_t SESSION = 1768431600000;
// 2026-01-15 16:59:00 CST, one minute before the next trading day.
constexpr int64_t BEFORE_OPEN = 1768517940000;
// Adding 24 hours is right only because no clock change falls between the two opens. The result is
// BEFORE_OPEN + 60,000.
constexpr int64_t NEXT_SESSION = SESSION + 86'400'000;

// at() throws on a missing key, so a dropped column fails the test instead of comparing as null.
json col(const json& snap, const char* key) { return snap.at("bars").at(key); }

// Returns keys in iteration order. The ElementsAre checks on the result therefore also pin the
// order in which fields are written, which is not alphabetical, so the json type must keep
// insertion order.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SeriesTime, MinuteBarsSnapshotColumnsAndFootprint) {
  Series s("1m", "time", 60, 0.25);
  s.add_trade(T0 + 1000, 100.00, 2, BUY);
  s.add_trade(T0 + 2000, 100.25, 3, SELL);    // new high: delta before it is +2
  s.add_trade(T0 + 3000, 99.75, 5, UNKNOWN);  // new low: delta before it is -1
  s.add_trade(T0 + 61000, 100.50, 4, BUY);    // next minute
  // A late print of the previous minute joins the newest bar.
  const Bar& late = s.add_trade(T0 + 59000, 100.00, 1, SELL);
  EXPECT_EQ(late.ts, T0 + 60000);

  json snap = s.snapshot();
  EXPECT_THAT(keys_of(snap), ElementsAre("tf", "kind", "param", "tickSize", "count", "bars", "fp"));
  EXPECT_EQ(snap["tf"], "1m");
  EXPECT_EQ(snap["kind"], "time");
  EXPECT_EQ(snap["param"], 60);
  // Compares the written text rather than the number, so a change in how doubles are printed shows
  // up here.
  EXPECT_EQ(json_out::compact(snap["tickSize"]), "0.25");
  EXPECT_EQ(snap["count"], 2);
  EXPECT_THAT(keys_of(snap["bars"]),
              ElementsAre("ts", "o", "h", "l", "c", "v", "bv", "sv", "d", "cd", "maxd", "mind", "nt",
                          "bnt", "snt", "ntk", "dh", "dl", "ets", "vwap", "vwsd", "vwap2", "vwsd2",
                          "flow", "ss"));

  EXPECT_EQ(col(snap, "ts"), json({T0, T0 + 60000}));
  EXPECT_EQ(col(snap, "o"), json({100.0, 100.5}));
  EXPECT_EQ(col(snap, "h"), json({100.25, 100.5}));
  EXPECT_EQ(col(snap, "l"), json({99.75, 100.0}));
  EXPECT_EQ(col(snap, "c"), json({99.75, 100.0}));
  EXPECT_EQ(col(snap, "v"), json({10, 5}));
  // The unknown print counts in the volume but in neither side nor the delta.
  EXPECT_EQ(col(snap, "bv"), json({2, 4}));
  EXPECT_EQ(col(snap, "sv"), json({3, 1}));
  // Buy minus sell within each bar: 2 - 3 = -1, then 4 - 1 = 3.
  EXPECT_EQ(col(snap, "d"), json({-1, 3}));
  // Carries over from bar to bar: -1 after the first, then -1 + 3 = 2.
  EXPECT_EQ(col(snap, "cd"), json({-1, 2}));
  // The extremes start from 0 and follow every print. The first bar's delta runs +2, -1, -1,
  // giving 2 and -1; the second runs +4, +3, so its minimum stays 0 although no print left it
  // there.
  EXPECT_EQ(col(snap, "maxd"), json({2, 4}));
  EXPECT_EQ(col(snap, "mind"), json({-1, 0}));
  EXPECT_EQ(col(snap, "nt"), json({3, 2}));
  EXPECT_EQ(col(snap, "bnt"), json({1, 1}));
  EXPECT_EQ(col(snap, "snt"), json({1, 1}));
  EXPECT_EQ(col(snap, "ntk"), json({1, 1}));
  // In the second bar the opening print sets the high with no delta before it, hence 0. The late
  // print at 100.00 sets the low after the buy of 4, hence 4.
  EXPECT_EQ(col(snap, "dh"), json({2, 0}));
  EXPECT_EQ(col(snap, "dl"), json({-1, 4}));
  // The late print lies before the bar's start: the end stays at the start.
  EXPECT_EQ(col(snap, "ets"), json({T0 + 3000, T0 + 60000}));
  // Accumulates over the trading day, not per bar. First bar: (200 + 300.75 + 498.75) / 10 =
  // 99.95. The second adds 402 and 100, giving 1501.5 / 15 = 100.1.
  EXPECT_EQ(col(snap, "vwap"), json({99.95, 100.1}));
  // Volume-weighted deviation around the final VWAP, rounded in the output: sqrt(0.475 / 10) =
  // 0.217945, then sqrt(1.35 / 15) = 0.3.
  EXPECT_EQ(col(snap, "vwsd"), json({0.217945, 0.3}));
  // T0 opens a half-hour slot of the second VWAP, so both agree here.
  EXPECT_EQ(col(snap, "vwap2"), json({99.95, 100.1}));
  EXPECT_EQ(col(snap, "vwsd2"), json({0.217945, 0.3}));
  EXPECT_EQ(col(snap, "flow"), json({1, 1}));
  EXPECT_EQ(col(snap, "ss"), json({SESSION, SESSION}));

  // Unknown side 5 at 99.75 splits 2 to sell, 3 to buy.
  json fp = json::parse(R"({"0": [[399, 2, 3, 1], [400, 0, 2, 1], [401, 3, 0, 1]],
                            "1": [[400, 1, 0, 1], [402, 0, 4, 1]]})");
  EXPECT_EQ(snap["fp"], fp);
}

TEST(SeriesTime, RollClosesButLatePrintsStillJoinTheNewestBar) {
  Series s("1m", "time", 60, 0.25);
  s.add_trade(T0 + 1000, 100.0, 1, BUY);
  // The minute ends at T0 + 60000 itself, so one millisecond earlier is still inside the bar.
  EXPECT_FALSE(s.roll(T0 + 59999));
  EXPECT_TRUE(s.roll(T0 + 60000));
  EXPECT_FALSE(s.roll(T0 + 60000));  // already closed
  EXPECT_TRUE(s.current()->closed);
  // A closed flag set by roll() does not seal a time bar: only a print from a later bucket opens
  // the next one. Volume becomes 1 + 2 = 3.
  s.add_trade(T0 + 30000, 101.0, 2, BUY);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.current()->volume, 3);
  EXPECT_EQ(s.current()->high, 101.0);
  s.add_trade(T0 + 65000, 102.0, 1, SELL);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].ts, T0 + 60000);
  EXPECT_FALSE(s[1].closed);
}

TEST(SeriesTime, BucketsAreEpochAligned) {
  Series s("30s", "time", 30, 0.25);
  s.add_trade(T0 + 45'123, 100.0, 1, BUY);
  EXPECT_EQ(s.current()->ts, T0 + 30'000);
  // Before 1970 the buckets still floor towards minus infinity.
  Series old("30s", "time", 30, 0.25, 4000, 1500, 30, false, [](int64_t) -> int64_t { return -86'400'000; });
  // Plain integer division would truncate -1 / 30000 to 0 and place the print in a bucket that
  // starts after it; flooring gives -30000. The series is given a fixed session start, so the
  // exchange calendar plays no part.
  old.add_trade(-1, 1.0, 1, BUY);
  EXPECT_EQ(old.current()->ts, -30'000);
}

TEST(SeriesRange, BreakByNextTickAndByGap) {
  // R16 with tick 0.25: a range of 4.00.
  Series s("R16", "range", 16, 0.25);
  // The range in price is param times tick size: 16 * 0.25.
  EXPECT_EQ(s.range_price(), 4.0);
  s.add_trade(T0 + 1000, 5000.00, 1, BUY);
  s.add_trade(T0 + 2000, 5002.00, 1, BUY);
  s.add_trade(T0 + 3000, 5004.00, 1, BUY);  // exactly the range: joins the bar
  ASSERT_EQ(s.size(), 1u);
  // One tick beyond: the bar closes spanning exactly the range and this print opens
  // the next bar, at the same millisecond moved one past the previous start.
  const Bar& b1 = s.add_trade(T0 + 1000, 5004.25, 2, SELL);
  // The print carries the same time as the first bar's start. Moving the new start to one past it
  // keeps bar starts strictly ascending.
  EXPECT_EQ(b1.ts, T0 + 1001);
  s.add_trade(T0 + 5000, 5003.00, 1, SELL);
  // A gap far below the range: the low is set to exactly high - range.
  s.add_trade(T0 + 6000, 4998.50, 3, BUY);

  json snap = s.snapshot();
  EXPECT_EQ(snap["kind"], "range");
  EXPECT_EQ(col(snap, "ts"), json({T0 + 1000, T0 + 1001, T0 + 6000}));
  EXPECT_EQ(col(snap, "o"), json({5000.0, 5004.25, 4998.5}));
  EXPECT_EQ(col(snap, "h"), json({5004.0, 5004.25, 4998.5}));
  // The second bar's own prints only reach down to 5003.00. The break at 4998.50 forces its low to
  // 5004.25 - 4.00 = 5000.25.
  EXPECT_EQ(col(snap, "l"), json({5000.0, 5000.25, 4998.5}));
  EXPECT_EQ(col(snap, "c"), json({5004.0, 5003.0, 4998.5}));
  EXPECT_EQ(col(snap, "v"), json({3, 3, 3}));
  EXPECT_EQ(col(snap, "d"), json({3, -3, 3}));
  EXPECT_EQ(col(snap, "cd"), json({3, 0, 3}));
  // A breaking print belongs to the bar it opens, so it does not extend the end time of the bar it
  // closes.
  EXPECT_EQ(col(snap, "ets"), json({T0 + 3000, T0 + 5000, T0 + 6000}));
  // Footprints hold the ticks that traded, not the forced edges.
  json fp = json::parse(R"({"0": [[20000, 0, 1, 1], [20008, 0, 1, 1], [20016, 0, 1, 1]],
                            "1": [[20012, 1, 0, 1], [20017, 2, 0, 1]],
                            "2": [[19994, 0, 3, 1]]})");
  EXPECT_EQ(snap["fp"], fp);
  EXPECT_TRUE(s[0].closed);
  EXPECT_TRUE(s[1].closed);
  EXPECT_FALSE(s[2].closed);
  // Range bars have no time limit, so roll() leaves the open one alone however late the clock is.
  EXPECT_FALSE(s.roll(T0 + 999'999'999));
}

TEST(SeriesRange, GapBreakKeepsACloseBelowTheForcedHigh) {
  Series s("R4", "range", 4, 0.25);
  s.add_trade(T0, 100.00, 1, BUY);
  s.add_trade(T0 + 1, 100.50, 1, BUY);
  s.add_trade(T0 + 2, 101.00, 1, BUY);
  ASSERT_EQ(s.size(), 1u);
  s.add_trade(T0 + 3, 100.25, 1, BUY);
  // The range is 4 * 0.25 = 1.00 and the bar already spans 100.00 to 101.00, so this print breaks
  // it from above.
  s.add_trade(T0 + 4, 102.50, 1, BUY);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].high, 101.0);
  EXPECT_EQ(s[0].close, 100.25);  // not above the forced high: kept
  EXPECT_EQ(s[1].open, 102.5);
}

TEST(SeriesVolume, FillingPrintStaysWholeAndUnknownSidesSplit) {
  Series s("V250", "volume", 250, 0.25);
  s.add_trade(T0 + 1000, 200.00, 100, BUY);
  s.add_trade(T0 + 2000, 200.25, 100, SELL);
  // The returned reference points into the series' bar storage, so it is read here before the next
  // print can move or drop bars.
  const Bar& b = s.add_trade(T0 + 3000, 200.00, 60, UNKNOWN);
  EXPECT_TRUE(b.closed);
  // 100 + 100 + 60 passes the target of 250; the surplus 10 is not carried into the next bar.
  EXPECT_EQ(b.volume, 260);
  s.add_trade(T0 + 3000, 200.25, 10, UNKNOWN);
  s.add_trade(T0 + 4000, 200.50, 3, UNKNOWN);

  json snap = s.snapshot();
  EXPECT_EQ(snap["kind"], "volume");
  EXPECT_EQ(col(snap, "ts"), json({T0 + 1000, T0 + 3000}));
  EXPECT_EQ(col(snap, "v"), json({260, 13}));
  EXPECT_EQ(col(snap, "bv"), json({100, 0}));
  EXPECT_EQ(col(snap, "sv"), json({100, 0}));
  EXPECT_EQ(col(snap, "d"), json({0, 0}));
  EXPECT_EQ(col(snap, "cd"), json({0, 0}));
  EXPECT_EQ(col(snap, "nt"), json({3, 2}));
  EXPECT_EQ(col(snap, "bnt"), json({1, 0}));
  EXPECT_EQ(col(snap, "snt"), json({1, 0}));
  EXPECT_EQ(col(snap, "maxd"), json({100, 0}));
  EXPECT_EQ(col(snap, "mind"), json({0, 0}));
  json fp = json::parse(R"({"0": [[800, 30, 130, 2], [801, 100, 0, 1]],
                            "1": [[801, 5, 5, 1], [802, 1, 2, 1]]})");
  // An unknown side is halved in the footprint and the odd contract goes to buy: 60 gives 30 and
  // 30, 10 gives 5 and 5, 3 gives 1 and 2. Level 800 thus holds 30 sell and 100 + 30 = 130 buy
  // from two prints.
  EXPECT_EQ(snap["fp"], fp);
}

TEST(SeriesVolume, SixtyAndFiftyMakeOneClosedBar) {
  Series s("V100", "volume", 100, 0.25);
  s.add_trade(T0, 10.0, 60, BUY);
  s.add_trade(T0 + 1, 10.0, 50, BUY);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].volume, 110);
  EXPECT_TRUE(s[0].closed);
  s.add_trade(T0 + 2, 10.0, 1, BUY);
  EXPECT_EQ(s.size(), 2u);
}

TEST(SeriesCaps, BarCapAndEmptiedFootprints) {
  Series s("1s", "time", 1, 0.25, /*max_bars=*/3, /*max_footprint_bars=*/2);
  for (int i = 0; i < 3; ++i) s.add_trade(T0 + i * 1000, 100.0 + i, 1, BUY);
  EXPECT_EQ(s.size(), 3u);
  // Three bars against a footprint cap of two leave one emptied, the oldest.
  EXPECT_EQ(s.footprints_emptied(), 1u);
  EXPECT_TRUE(s[0].levels.empty());
  EXPECT_FALSE(s[1].levels.empty());

  // Many more bars: the oldest drop, the count of emptied bars shrinks with them
  // and only the newest two keep their footprint.
  for (int i = 3; i < 50; ++i) s.add_trade(T0 + i * 1000, 100.0 + i, 1, BUY);
  ASSERT_EQ(s.size(), 3u);
  // Counts only bars still held, so bars dropped by the bar cap leave the count too and it does
  // not grow with the stream.
  EXPECT_EQ(s.footprints_emptied(), 1u);
  EXPECT_EQ(s[0].ts, T0 + 47'000);
  EXPECT_EQ(s[2].ts, T0 + 49'000);
  EXPECT_TRUE(s[0].levels.empty());
  EXPECT_EQ(s[0].volume, 1);  // the bar itself stays whole
  json snap = s.snapshot();
  EXPECT_EQ(col(snap, "ts"), json({T0 + 47'000, T0 + 48'000, T0 + 49'000}));
  // Key 0 is absent because that bar's footprint was emptied. The others are 148 / 0.25 = 592 and
  // 149 / 0.25 = 596.
  EXPECT_EQ(snap["fp"], json::parse(R"({"1": [[592, 0, 1, 1]], "2": [[596, 0, 1, 1]]})"));
}

TEST(SeriesSnapshot, LimitAndFootprintWindowNumberTheSlice) {
  Series s("1m", "time", 60, 0.25);
  for (int i = 0; i < 5; ++i) s.add_trade(T0 + i * 60'000, 100.0, 1, BUY);
  json two = s.snapshot(2);
  EXPECT_EQ(two["count"], 2);
  EXPECT_EQ(col(two, "ts"), json({T0 + 180'000, T0 + 240'000}));
  // Footprint keys number the bars within the returned slice, not within the series, so the last
  // two of five bars are 0 and 1.
  EXPECT_THAT(keys_of(two["fp"]), ElementsAre("0", "1"));
  json last = s.snapshot(2, 1);
  EXPECT_THAT(keys_of(last["fp"]), ElementsAre("1"));
  EXPECT_EQ(s.snapshot(0)["count"], 5);
  // A limit above the number of held bars returns them all.
  EXPECT_EQ(s.snapshot(99)["count"], 5);
}

TEST(SeriesSnapshot, OnlyTheNamedColumnsInTheirUsualOrder) {
  Series s("1m", "time", 60, 0.25);
  for (int i = 0; i < 3; ++i) s.add_trade(T0 + i * 60'000, 100.0 + i, 2, i % 2 ? BUY : SELL);
  const json all = s.snapshot(2, 1);
  // Lists the columns out of order and adds an unknown name: the output keeps its usual column
  // order and skips the unknown one.
  const std::string_view only[] = {"vwap", "ts", "mind", "nope"};
  const json some = s.snapshot(2, 1, only);
  EXPECT_THAT(keys_of(some["bars"]), ElementsAre("ts", "mind", "vwap"));
  for (const char* k : {"ts", "mind", "vwap"}) EXPECT_EQ(some["bars"][k], all["bars"][k]) << k;
  EXPECT_EQ(some["fp"], all["fp"]);
  EXPECT_EQ(some["count"], 2);
}

TEST(SeriesSnapshot, EmptySeries) {
  Series s("R16", "range", 16, 0.25);
  json snap = s.snapshot();
  EXPECT_EQ(snap["count"], 0);
  // Columns are present as empty arrays, so a reader needs no special case for a series without
  // bars.
  EXPECT_EQ(col(snap, "ts"), json::array());
  EXPECT_EQ(snap["fp"], json::object());
  EXPECT_TRUE(s.bar_payload().is_null());
  EXPECT_EQ(s.current(), nullptr);
}

TEST(SeriesBarPayload, RecordKeysAndIndices) {
  Series s("1m", "time", 60, 0.25);
  s.add_trade(T0 + 1000, 100.0, 2, BUY);
  s.add_trade(T0 + 61'000, 101.0, 1, SELL);
  json p = s.bar_payload();
  EXPECT_THAT(keys_of(p), ElementsAre("ts", "ets", "o", "h", "l", "c", "v", "bv", "sv", "d", "cd", "maxd",
                                      "mind", "nt", "ntk", "bnt", "snt", "dh", "dl", "vwap", "vwsd", "vwap2",
                                      "vwsd2", "flow", "ss", "closed", "fp"));
  EXPECT_EQ(p["ts"], T0 + 60'000);
  EXPECT_EQ(p["closed"], false);
  EXPECT_EQ(p["fp"], json::parse("[[404, 1, 0, 1]]"));
  EXPECT_EQ(p["cd"], 1);
  json first = s.bar_payload(-2);
  // With two bars the valid indices run from -2 to 1, so -2 and 0 name the same bar, and 2 and -3
  // lie just outside.
  EXPECT_EQ(first, s.bar_payload(0));
  EXPECT_EQ(first["closed"], true);
  EXPECT_EQ(first["c"], 100.0);
  EXPECT_TRUE(s.bar_payload(2).is_null());
  EXPECT_TRUE(s.bar_payload(-3).is_null());
}

TEST(SeriesSession, CutClosesRangeBarAtTheNewTradingDay) {
  for (bool anchor : {true, false}) {
    SCOPED_TRACE(anchor);
    Series s("R16", "range", 16, 0.25, 4000, 1500, 30, anchor);
    s.add_trade(BEFORE_OPEN, 5000.0, 5, BUY);
    s.add_trade(BEFORE_OPEN + 1000, 5001.0, 5, BUY);
    EXPECT_FALSE(s.current()->session_cut);  // the very first print is no new session
    EXPECT_EQ(s.current()->session, SESSION);
    // At 5002.00 the bar would span only 2.00 of its 4.00 range, so any new bar here comes from
    // the session cut and not from the range rule.
    const Bar& b = s.add_trade(NEXT_SESSION + 30'000, 5002.0, 2, SELL);
    EXPECT_EQ(s.session_start(), NEXT_SESSION);
    // The 10 contracts bought before the open are gone from the sum; only the sell of 2 counts.
    EXPECT_EQ(s.cum_delta(), -2);  // restarted with the trading day
    EXPECT_EQ(b.cum_delta, -2);
    EXPECT_EQ(b.vwap, 5002.0);      // VWAP restarted too
    if (anchor) {
      ASSERT_EQ(s.size(), 2u);
      EXPECT_TRUE(s[0].closed);
      EXPECT_TRUE(s[0].session_cut);
      EXPECT_EQ(s[1].open, 5002.0);
      EXPECT_EQ(s[1].session, NEXT_SESSION);
    } else {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_FALSE(s[0].closed);
      // Without the anchor the bar runs on across the open, 5 + 5 + 2 = 12, and keeps the trading
      // day in which it opened, while cumulative delta and VWAP still restart.
      EXPECT_EQ(s[0].volume, 12);
      EXPECT_EQ(s[0].session, SESSION);
    }
  }
  // Time series never cut.
  Series t("1h", "time", 3600, 0.25, 4000, 1500, 30, true);
  // The constructor was given true, yet a time series reports the anchor as off.
  EXPECT_FALSE(t.session_anchor());
}

TEST(SeriesVwap, SecondVwapReanchorsEachSlotAndCanBeOff) {
  Series s("1h", "time", 3600, 0.25);
  s.add_trade(T0 - 1000, 100.0, 1, BUY);  // the slot before T0
  const Bar& b = s.add_trade(T0 + 1000, 102.0, 1, BUY);
  // The first VWAP carries both prints, (100 + 102) / 2 = 101 with a deviation of 1. The second
  // restarted at T0 and knows only the print at 102.
  EXPECT_EQ(b.vwap, 101.0);
  EXPECT_EQ(b.vwap2, 102.0);
  EXPECT_EQ(b.vwap2_sd, 0.0);
  EXPECT_EQ(b.vwap_sd, 1.0);

  // Zero minutes switches the second VWAP off: its columns stay in the snapshot as 0.0 and the
  // first VWAP is unaffected.
  Series off("1h", "time", 3600, 0.25, 4000, 1500, 0);
  off.add_trade(T0, 100.0, 1, BUY);
  json snap = off.snapshot();
  EXPECT_EQ(col(snap, "vwap2"), json({0.0}));
  EXPECT_EQ(col(snap, "vwsd2"), json({0.0}));
  EXPECT_EQ(col(snap, "vwap"), json({100.0}));
}

TEST(SeriesOhlc, SeededBarAdoptedByThePrintsOfItsMinute) {
  Series s("1m", "time", 60, 0.25);
  s.add_ohlc(T0 + 5000, 100.0, 103.0, 99.0, 102.0, 300);
  const Bar& seeded = *s.current();
  EXPECT_TRUE(seeded.ohlc_only);
  EXPECT_FALSE(seeded.trades_known);
  EXPECT_EQ(seeded.ts, T0);
  // A candle covers its whole bucket, so the end is the bucket's last millisecond, whatever time
  // was passed in.
  EXPECT_EQ(seeded.end_ts, T0 + 59'999);
  EXPECT_EQ(s.snapshot()["fp"], json::object());
  EXPECT_EQ(col(s.snapshot(), "flow"), json::array({0}));

  // The print joins the seeded bar instead of replacing it: open, high and low stay, volume goes
  // to 301, and the bar now counts as having print flow.
  s.add_trade(T0 + 20'000, 101.0, 1, BUY);
  json snap = s.snapshot();
  EXPECT_EQ(col(snap, "o"), json({100.0}));
  EXPECT_EQ(col(snap, "h"), json({103.0}));
  EXPECT_EQ(col(snap, "l"), json({99.0}));
  EXPECT_EQ(col(snap, "c"), json({101.0}));
  EXPECT_EQ(col(snap, "v"), json({301}));
  EXPECT_EQ(col(snap, "flow"), json({1}));
  EXPECT_EQ(col(snap, "nt"), json({1}));
  // The trade count stays marked as unknown, because the one counted print says nothing about the
  // trades behind the candle's 300 contracts.
  EXPECT_EQ(col(snap, "ntk"), json::array({0}));
  // The end moves back from T0 + 59,999 to the time of the real print.
  EXPECT_EQ(col(snap, "ets"), json({T0 + 20'000}));
  EXPECT_EQ(snap["fp"], json::parse(R"({"0": [[404, 0, 1, 1]]})"));

  // A candle for a bucket built from prints is ignored; so is one behind the newest bar.
  s.add_ohlc(T0, 1.0, 1.0, 1.0, 1.0, 999, 999, 9);
  s.add_ohlc(T0 - 60'000, 1.0, 1.0, 1.0, 1.0, 999, 999, 9);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].volume, 301);
}

TEST(SeriesOhlc, BuyVolumeAndCountFeedDeltaAndTrades) {
  Series s("1m", "time", 60, 0.25);
  s.add_ohlc(T0, 100.0, 101.0, 99.0, 100.5, 100, 70, 40);
  s.add_ohlc(T0, 100.2, 102.0, 98.0, 101.0, 50, 80, -3);  // same bucket: merged, bv clamped
  const Bar& b = *s.current();
  EXPECT_EQ(b.high, 102.0);
  EXPECT_EQ(b.low, 98.0);
  EXPECT_EQ(b.open, 100.0);
  EXPECT_EQ(b.close, 101.0);
  EXPECT_EQ(b.volume, 150);
  // The second candle's buy part of 80 is cut to its volume of 50, so 70 + 50 = 120 buy, 30 + 0 =
  // 30 sell, and cumulative delta is 40 + 50 = 90.
  EXPECT_EQ(b.buy, 120);
  EXPECT_EQ(b.sell, 30);
  EXPECT_EQ(s.cum_delta(), 90);
  // The negative count of the second candle adds nothing and does not make the known count
  // unknown.
  EXPECT_EQ(b.trades, 40);
  EXPECT_TRUE(b.trades_known);
  EXPECT_EQ(b.max_delta, 0);  // never derived from a candle
  // A candle enters the VWAP as one print at the mean of its high, low and close, weighted by its
  // volume.
  EXPECT_DOUBLE_EQ(b.vwap, (100.0 * (101.0 + 99.0 + 100.5) / 3 + 50.0 * (102.0 + 98.0 + 101.0) / 3) / 150.0);

  // Range series: candle bars stay seeded and the next print opens a bar after them.
  Series r("R16", "range", 16, 0.25);
  r.add_ohlc(T0, 100.0, 101.0, 99.0, 100.5, 100);
  r.add_trade(T0, 100.5, 1, BUY);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].ohlc_only);
  EXPECT_TRUE(r[0].closed);
  // The price lies inside the candle's range, yet the print opens its own bar, one millisecond
  // later because both carry the time T0.
  EXPECT_EQ(r[1].ts, T0 + 1);
}

TEST(SeriesBuild, BuildSeriesEqualsFeedingEveryPrint) {
  market::PrintBuffer buf(64);
  Series fed("R16", "range", 16, 0.25, 4000, 1500, 30, true);
  for (int i = 0; i < 60; ++i) {
    const int64_t t = T0 + i * 7'000;
    // Jumps about between 4998.00 and 5003.50. That spread of 5.50 exceeds the 4.00 range, so the
    // stream produces several bars to compare.
    const double p = 5000.0 + 0.25 * ((i * 37) % 23) - 2.0;
    const int32_t q = 1 + (i % 5);
    const int8_t side = static_cast<int8_t>((i % 3) - 1);
    buf.push(t, p, q, side);
    fed.add_trade(t, p, q, side);
  }
  Series built = build_series("R16", "range", 16, 0.25, buf.view(), 4000, 1500, 30, true);
  EXPECT_EQ(built.snapshot(), fed.snapshot());
  EXPECT_EQ(built.tf(), "R16");
}

TEST(SeriesMisc, KindsTickChangeAndRepr) {
  EXPECT_THROW(Series("X", "tick", 1, 0.25), std::invalid_argument);
  EXPECT_THROW(Series("1m", "time", 0, 0.25), std::invalid_argument);
  EXPECT_THROW(Series("1m", "time", 60, 0.0), std::invalid_argument);
  Series r("R4", "range", 4, 0.25);
  r.set_tick_size(0.5);
  // The range follows the new tick size: 4 * 0.5 = 2.0.
  EXPECT_EQ(r.range_price(), 2.0);
  r.set_tick_size(-1);
  EXPECT_EQ(r.tick_size(), 0.5);
  Series v("V250", "volume", 250, 0.25);
  EXPECT_EQ(v.volume_target(), 250);
  // The settings of the other kinds stay at zero: a volume series has neither a price range nor an
  // interval.
  EXPECT_EQ(v.range_price(), 0.0);
  EXPECT_EQ(v.interval_ms(), 0);
  const Bar& b = v.add_trade(T0, 100.0, 3, SELL);
  EXPECT_EQ(b.repr(), "Bar(ts=1768489200000 o=100.0 h=100.0 l=100.0 c=100.0 v=3 d=-3)");
}

TEST(Footprint, KeepsTicksSortedWhateverTheOrder) {
  Footprint fp;
  // Mixes appends, an insert at the front, inserts in the middle and returns to existing ticks, so
  // the remembered level is often the wrong one.
  for (int64_t t : {5, 3, 9, 3, 7, -2, 9, 4}) fp.at(t).prints += 1;
  std::vector<int64_t> ticks;
  for (const auto& l : fp) ticks.push_back(l.tick);
  EXPECT_THAT(ticks, ElementsAre(-2, 3, 4, 5, 7, 9));
  EXPECT_EQ(fp.find(3)->prints, 2);
  // find() must not create the level it looks for, unlike at().
  EXPECT_EQ(fp.find(6), nullptr);
  fp.clear();
  EXPECT_TRUE(fp.empty());
}

}  // namespace
}  // namespace qzv::series
