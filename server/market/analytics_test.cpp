/*
 * Checks the trade analytics on small hand-made tapes and profiles whose results can be worked out
 * on paper, from volume profiles and value areas to session levels and nearest nodes. Tape
 * collects prints as parallel columns and hands them over as a PrintView, while rows_of skips the
 * tape and makes profile rows directly. The table tests push named cases through one function and
 * print the name when a case fails. Several tests compare whole compact JSON strings, which pins
 * key order, number format and the use of null along with the values. Each test builds its own
 * input, so they can run in any order.
 */
#include "market/analytics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "market/series.hpp"
#include "platform/json_out.hpp"

namespace qzv::analytics {
namespace {

using market::BUY;
using market::SELL;
using market::UNKNOWN;

// Columns of a hand-made tape.
struct Tape {
  // The four columns are parallel: index i in each of them belongs to the same print, so they must
  // keep equal lengths. Going through add() ensures that.
  std::vector<int64_t> t;
  std::vector<double> p;
  std::vector<int32_t> q;
  std::vector<int8_t> s;
  // Returns the tape itself so that prints can be chained. Nothing is sorted here, so a test has
  // to add its prints in time order.
  Tape& add(int64_t ts, double price, int32_t qty, int8_t side) {
    t.push_back(ts);
    p.push_back(price);
    q.push_back(qty);
    s.push_back(side);
    return *this;
  }
  PrintView view() const { return {t, p, q, s}; }
};

// Gives each total its own tick, counting up from first_tick, with all volume on the ask side and
// a trade count of 1, or 0 for an empty row. With the default start, index i is tick i + 1, which
// is how to read the expected ticks in the tables below.
std::vector<ProfileRow> rows_of(std::initializer_list<int64_t> totals, int64_t first_tick = 1) {
  std::vector<ProfileRow> rows;
  int64_t tick = first_tick;
  for (int64_t v : totals) rows.push_back({tick++, 0, v, v, v > 0 ? 1 : 0});
  return rows;
}

// ---- profiles ----------------------------------------------------------------------

TEST(AnalyticsProfile, BuildsRowsWithSplitAndHalfEvenTicks) {
  Tape tape;
  tape.add(1000, 100.0, 5, BUY)
      .add(1001, 100.25, 3, SELL)
      .add(1002, 100.0, 5, UNKNOWN)   // bid 2, ask 3
      .add(1003, 100.5, 2, BUY)
      .add(1004, 100.125, 4, SELL)    // 400.5 ticks: to the even 400
      .add(1005, 100.375, 1, SELL);   // 401.5 ticks: to the even 402
  // Tick 400 gathers three prints: 5 bought, 5 of unknown side split 2 and 3, and 4 sold at
  // 100.125. That gives bid 2 + 4 = 6, ask 5 + 3 = 8, total 14. Rounding halves upward would move
  // the 4 lots to tick 401.
  ProfilePayload p = profile_from_ticks(tape.view(), 0.25, 0, tape.t.size());
  const std::vector<ProfileRow> want = {
      {400, 6, 8, 14, 3},
      {401, 3, 0, 3, 1},
      {402, 1, 2, 3, 2},
  };
  EXPECT_EQ(p.levels, want);
  EXPECT_EQ(p.total, 20);
  // Row 400 holds 14 of the 20 lots, and the value area stays on that single level.
  EXPECT_EQ(json_out::compact(to_json(p)),
            R"({"levels":[[400,6,8,14,3],[401,3,0,3,1],[402,1,2,3,2]],"tickSize":0.25,"group":1,)"
            R"("total":20,"poc":400,"vah":400,"val":400,"peaks":[],"valleys":[],"from":1000,"to":1005,)"
            R"("coverageFrom":1000,"coverageTo":1005})");
}

TEST(AnalyticsProfile, EmptyWindowReportsTheAskedWindow) {
  Tape tape;
  tape.add(1000, 100.0, 5, BUY);
  // Start and end are both 1, so no print is selected and the reported window has to come from the
  // options. Coverage stays 0 because it describes prints, and there are none.
  ProfileOptions o;
  o.window_from = 500;
  o.window_to = 900;
  ProfilePayload p = profile_from_ticks(tape.view(), 0.25, 1, 1, o);
  EXPECT_EQ(json_out::compact(to_json(p)),
            R"({"levels":[],"tickSize":0.25,"group":1,"total":0,"poc":null,"vah":null,"val":null,)"
            R"("peaks":[],"valleys":[],"from":500,"to":900,"coverageFrom":0,"coverageTo":0})");
  // With neither prints nor window options there is nothing to report, so both ends fall back to
  // 0.
  ProfilePayload none = profile_from_ticks(tape.view(), 0.25, 0, 0);
  EXPECT_EQ(none.from, 0);
  EXPECT_EQ(none.to, 0);
  // A window past the arrays is clamped, never read beyond them.
  ProfilePayload past = profile_from_ticks(tape.view(), 0.25, 0, 99);
  EXPECT_EQ(past.total, 5);
  EXPECT_EQ(past.coverage_to, 1000);
}

TEST(AnalyticsProfile, FiltersAndCoverage) {
  Tape tape;
  tape.add(1000, 100.0, 4, BUY)     // below the band
      .add(1001, 100.25, 5, BUY)    // on price_from
      .add(1002, 100.5, 50, SELL)   // on price_to, too big
      .add(1003, 100.5, 7, SELL)    // on price_to
      .add(1004, 100.75, 9, BUY)    // one tick beyond
      .add(1005, 100.25, 2, BUY);   // too small
  // Both ends of the price band are inclusive. Only the 5 lots at 100.25 and the 7 lots at 100.5
  // pass price and size together, hence the total of 12.
  ProfileOptions o;
  o.price_from = 100.25;
  o.price_to = 100.5;
  o.min_size = 3;
  o.max_size = 20;
  ProfilePayload p = profile_from_ticks(tape.view(), 0.25, 0, tape.t.size(), o);
  const std::vector<ProfileRow> want = {{401, 0, 5, 5, 1}, {402, 7, 0, 7, 1}};
  EXPECT_EQ(p.levels, want);
  EXPECT_EQ(p.total, 12);
  // Coverage describes the index window, whether or not its ends passed the filters.
  EXPECT_EQ(p.coverage_from, 1000);
  // The print at 1005 was dropped for its size and still ends the coverage.
  EXPECT_EQ(p.coverage_to, 1005);
}

TEST(AnalyticsProfile, GroupingFloorsToAMultiple) {
  // Ticks are floored, not truncated: with a group of 4, tick -1 goes to -4 where truncation would
  // give 0, and 101 to 103 go to 100. A group of 0 or below behaves as 1.
  struct Case {
    int64_t group;
    std::vector<int64_t> want_ticks;
  };
  Tape tape;
  // Multiples of 0.25 are exact in binary, so rounding to ticks plays no part in this test.
  for (int64_t tick : {-1, 101, 102, 103, 104}) tape.add(0, tick * 0.25, 1, BUY);
  for (const Case& c : {Case{4, {-4, 100, 104}}, Case{0, {-1, 101, 102, 103, 104}},
                        Case{-3, {-1, 101, 102, 103, 104}}}) {
    ProfileOptions o;
    o.group_ticks = c.group;
    ProfilePayload p = profile_from_ticks(tape.view(), 0.25, 0, tape.t.size(), o);
    std::vector<int64_t> ticks;
    for (const ProfileRow& r : p.levels) ticks.push_back(r.tick);
    EXPECT_EQ(ticks, c.want_ticks) << c.group;
    // The payload reports the group size that was applied, so a request for -3 reads back as 1.
    EXPECT_EQ(p.group, std::max<int64_t>(1, c.group));
  }
}

TEST(AnalyticsProfile, ValueAreaAndNodesSeeTheFilteredRows) {
  Tape tape;
  // Nine levels; the middle one is heavy: a peak and the POC.
  for (int i = 0; i < 9; ++i) tape.add(i, 100.0 + 0.25 * i, i == 4 ? 100 : 10, BUY);
  // These 1000 lots would be the POC by a wide margin if the value area were computed before the
  // price filter.
  tape.add(9, 90.0, 1000, SELL);  // outside the band
  ProfileOptions o;
  o.price_from = 100.0;
  o.value_area_pct = 50.0;
  ProfilePayload p = profile_from_ticks(tape.view(), 0.25, 0, tape.t.size(), o);
  EXPECT_EQ(p.va.poc, 404);
  EXPECT_EQ(p.va.vah, 404);  // 100 of 180 is more than half
  EXPECT_EQ(p.va.val, 404);
  // The heavy level is i = 4, price 101.0, which is tick 404.
  EXPECT_EQ(p.nodes.peaks, std::vector<int64_t>{404});
}

// ---- value area --------------------------------------------------------------------

TEST(AnalyticsValueArea, Table) {
  // The expected ValueArea is given as POC, high, low, all in ticks, whereas poc_index is a
  // position in rows. Index 1 therefore means tick 2.
  struct Case {
    const char* name;
    std::vector<ProfileRow> rows;
    double pct;
    std::optional<size_t> poc_index;
    ValueArea want;
  };
  // Growth compares the next two rows above with the next two below, then adds the winning pair
  // row by row and stops once the target is met. In "pairs downward" the target is 70 of 100: 40
  // at the POC, then 20 + 10 below beats 15 + 5 above, ending at tick 2. In the tie case the
  // target is 50.4 of 90, and 50 + 10 reaches it after one row, so the high is 4 and not 5. In
  // "empty pairs" the 10 lots at tick 1 lie behind two zero rows and are not reached.
  const Case cases[] = {
      {"no rows", {}, 70.0, std::nullopt, {}},
      {"all zero, odd count", rows_of({0, 0, 0}), 70.0, std::nullopt, {2, std::nullopt, std::nullopt}},
      {"all zero, even count: index n // 2", rows_of({0, 0, 0, 0}), 70.0, std::nullopt,
       {3, std::nullopt, std::nullopt}},
      {"pairs downward", rows_of({5, 10, 20, 40, 15, 5, 5}), 70.0, std::nullopt, {4, 4, 2}},
      {"a tie of pairs goes up", rows_of({10, 10, 50, 10, 10}), 56.0, std::nullopt, {3, 4, 3}},
      {"equal largest rows: the lower is the POC", rows_of({10, 30, 5, 30, 10}), 0.0, std::nullopt, {2, 2, 2}},
      {"zero percent", rows_of({5, 10, 20, 40, 15}), 0.0, std::nullopt, {4, 4, 4}},
      {"negative percent", rows_of({5, 10, 20, 40, 15}), -5.0, std::nullopt, {4, 4, 4}},
      {"100 percent takes every row with volume", rows_of({5, 10, 20, 40, 15}), 100.0, std::nullopt, {4, 5, 1}},
      {"empty pairs stop the growth", rows_of({10, 0, 0, 50, 5}), 150.0, std::nullopt, {4, 5, 4}},
      {"growth at the top edge goes down", rows_of({10, 20, 50}), 100.0, std::nullopt, {3, 3, 1}},
      {"given POC", rows_of({5, 10, 20, 40, 15}), 0.0, size_t{1}, {2, 2, 2}},
      {"given POC out of range is ignored", rows_of({5, 10, 20, 40, 15}), 0.0, size_t{9}, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    ValueArea va = value_area(c.rows, c.pct, c.poc_index);
    // The -99 only marks a missing value in the failure text; the comparison itself works on the
    // optionals.
    EXPECT_EQ(va, c.want) << c.name << ": got " << (va.poc ? *va.poc : -99) << " " << (va.vah ? *va.vah : -99)
                          << " " << (va.val ? *va.val : -99);
  }
}

// ---- peaks and valleys -------------------------------------------------------------

TEST(AnalyticsNodes, Table) {
  // Sensitivity is the number of rows looked at on either side. A row needs that many neighbours
  // both ways, so a sensitivity of 4 takes at least nine rows.
  struct Case {
    const char* name;
    std::vector<ProfileRow> rows;
    int64_t sensitivity;
    Nodes want;
  };
  // A node must be the extreme of its window as well as stand out from it. In the last case row 4
  // holds 1 next to 30 but is no valley, because the 0 in row 5 is lower. Row 2 only ties with row
  // 1 and still counts.
  const Case cases[] = {
      {"eight rows are too few", rows_of({1, 1, 1, 1, 90, 1, 1, 1}), 4, {}},
      {"nine rows: a peak in the middle", rows_of({10, 10, 10, 10, 100, 10, 10, 10, 10}), 4, {{5}, {}}},
      {"a valley", rows_of({10, 10, 10, 10, 10, 1, 10, 10, 10, 10, 10}), 4, {{}, {6}}},
      {"each row of a plateau counts", rows_of({0, 0, 0, 0, 50, 50, 0, 0, 0, 0}), 4, {{5, 6}, {}}},
      {"the ends are never nodes", rows_of({100, 20, 20, 20, 20, 20, 20, 20, 20, 20, 100}), 4, {}},
      {"not above the factor", rows_of({10, 10, 10, 10, 15, 10, 10, 10, 10}), 4, {}},
      {"narrow window", rows_of({1, 10, 1, 10, 1}), 1, {{2, 4}, {3}}},
      {"narrow window, peak and valleys", rows_of({1, 1, 30, 1, 0, 1, 1}), 1, {{3}, {2, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peaks_and_valleys(c.rows, c.sensitivity), c.want) << c.name;
  }
}

// ---- big trades ----------------------------------------------------------------------

TEST(AnalyticsBigTrades, AutomaticThreshold) {
  std::vector<int32_t> sizes(1000);
  std::iota(sizes.begin(), sizes.end(), 1);
  // Shuffling shows that the function does its own ordering, and the fixed seed keeps a failure
  // repeatable.
  std::shuffle(sizes.begin(), sizes.end(), std::mt19937(7));
  struct Case {
    std::string_view intensity;
    int64_t want;
  };
  // Index int(1000 * p) of the sorted sizes 1..1000.
  for (Case c : {Case{"low", 991}, Case{"medium", 996}, Case{"strong", 1000}, Case{"bogus", 996}}) {
    // The sizes equal their index plus one, so 991 means index 990. An unknown intensity name
    // gives the same answer as "medium".
    EXPECT_EQ(auto_big_trade_threshold(sizes, c.intensity), c.want) << c.intensity;
  }
  // No sizes means no threshold, reported as 0.
  EXPECT_EQ(auto_big_trade_threshold({}), 0);
  const std::vector<int32_t> ones(500, 1);
  // Where nearly every print is a single lot the threshold is held at 2, or the whole tape would
  // count as big. The 7 below stays 7, so this is a lower limit and not an added lot.
  EXPECT_EQ(auto_big_trade_threshold(ones), 2);
  const std::vector<int32_t> one = {7};
  EXPECT_EQ(auto_big_trade_threshold(one), 7);
  // Only the newest `sample` sizes count.
  std::vector<int32_t> old_big(10, 1000);
  old_big.insert(old_big.end(), 100, 3);
  EXPECT_EQ(auto_big_trade_threshold(old_big, "strong", 100), 3);
  // A sample of 0 means the whole history, which brings the ten old prints of 1000 back into the
  // ranking.
  EXPECT_EQ(auto_big_trade_threshold(old_big, "strong", 0), 1000);
}

TEST(AnalyticsBigTrades, NewestRowsOldestFirst) {
  Tape tape;
  tape.add(1, 100.0, 5, BUY).add(2, 100.25, 40, SELL).add(3, 100.5, 30, UNKNOWN).add(4, 100.0, 200, BUY)
      .add(5, 99.75, 31, BUY);
  // The window from start to end is half open and counts positions in the tape, not timestamps.
  struct Case {
    const char* name;
    int64_t threshold;
    size_t start, end, max_rows;
    int64_t upper;
    std::vector<int64_t> want_ts;
  };
  // The threshold is inclusive, since the print of exactly 30 passes. An upper value of 0 switches
  // that bound off, while max_rows of 0 really returns nothing. When max_rows cuts, it drops the
  // oldest matches, yet the rest still comes out oldest first.
  const Case cases[] = {
      {"threshold", 30, 0, 5, 800, 0, {2, 3, 4, 5}},
      {"upper bound", 30, 0, 5, 800, 100, {2, 3, 5}},
      {"newest rows kept", 30, 0, 5, 2, 0, {4, 5}},
      {"threshold 0 takes every print", 0, 0, 5, 800, 0, {1, 2, 3, 4, 5}},
      {"index window", 30, 1, 3, 800, 0, {2, 3}},
      {"no rows", 30, 0, 5, 0, 0, {}},
      {"window clamped", 0, 3, 50, 800, 0, {4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ts;
    for (const BigTradeRow& r : big_trades(tape.view(), c.threshold, c.start, c.end, c.max_rows, c.upper)) {
      ts.push_back(r.ts);
    }
    EXPECT_EQ(ts, c.want_ts) << c.name;
  }
  // Leaves out the last two arguments, so their defaults must let the one 200-lot print through.
  auto rows = big_trades(tape.view(), 100, 0, 5);
  EXPECT_EQ(json_out::compact(to_json(std::span<const BigTradeRow>(rows))), R"([{"ts":4,"p":100.0,"q":200,"s":1}])");
}

// ---- speed of the tape ---------------------------------------------------------------

TEST(AnalyticsSpeed, WindowsWithInclusiveEdges) {
  Tape tape;
  tape.add(0, 100.0, 1, BUY)
      .add(5000, 100.0, 4, SELL)
      .add(10000, 100.0, 10, BUY)  // on the edge of the first two windows
      .add(15000, 100.0, 3, UNKNOWN)
      .add(29999, 100.0, 6, SELL)
      .add(30001, 100.0, 100, BUY);  // after now
  // Three windows of 10 seconds end at 30000. Both edges are inclusive, so the 10 lots at 10000
  // count in two windows and the volumes add up to 34 although only 24 lots traded by then. Prints
  // of unknown side add volume but no delta: the second window has 13 lots and a delta of 10.
  auto ws = speed_of_tape(tape.view(), 30000, 10, 3);
  EXPECT_EQ(json_out::compact(to_json(std::span<const SpeedWindow>(ws))),
            R"([{"from":0,"to":10000,"vol":15,"buy":11,"sell":4,"delta":7,"trades":3,"vps":1.5,"tps":0.3},)"
            R"({"from":10000,"to":20000,"vol":13,"buy":10,"sell":0,"delta":10,"trades":2,"vps":1.3,"tps":0.2},)"
            R"({"from":20000,"to":30000,"vol":6,"buy":0,"sell":6,"delta":-6,"trades":1,"vps":0.6,"tps":0.1}])");
}

TEST(AnalyticsSpeed, ZeroWidthWindowsAndNoWindows) {
  Tape tape;
  tape.add(30000, 100.0, 4, BUY);
  // With zero width, all windows collapse onto the present moment and each one sees the print
  // there. The rates must come out as 0 instead of dividing by zero seconds.
  auto ws = speed_of_tape(tape.view(), 30000, 0, 2);
  ASSERT_EQ(ws.size(), 2u);
  for (const SpeedWindow& w : ws) {
    EXPECT_EQ(w.from, 30000);
    EXPECT_EQ(w.to, 30000);
    EXPECT_EQ(w.vol, 4);
    EXPECT_EQ(w.vps, 0.0);
    EXPECT_EQ(w.tps, 0.0);
  }
  EXPECT_TRUE(speed_of_tape(tape.view(), 30000, 10, 0).empty());
  // An empty tape still yields the requested windows, filled with zeros.
  EXPECT_EQ(speed_of_tape(PrintView{}, 30000, 10, 1).at(0).trades, 0);
}

// ---- delta by trade size -------------------------------------------------------------

TEST(AnalyticsDeltaRanges, BarsRangesAndSides) {
  Tape tape;
  tape.add(59999, 100.0, 50, BUY)     // before the first bar
      .add(60000, 100.0, 3, BUY)
      .add(60500, 100.0, 10, SELL)
      .add(61000, 100.0, 7, UNKNOWN)  // volume only
      .add(120000, 100.0, 100, SELL)
      .add(999999, 100.0, 20, BUY);   // the last bar takes every later print
  const std::vector<int64_t> starts = {60000, 120000, 180000};
  // An upper limit of 0 leaves the range open, so {100, 0} means 100 lots or more. Ranges may
  // overlap: {1, 10} counts prints that the first two ranges have already taken.
  const std::vector<SizeRange> ranges = {{1, 4}, {5, 19}, {20, 99}, {100, 0}, {1, 10}};
  DeltaRangesAnswer a = delta_ranges(starts, tape.view(), ranges);
  // In the first bar, range 1 to 10 sees 3 bought, 10 sold and 7 of unknown side, giving a delta
  // of -7 and a volume of 20.
  EXPECT_EQ(json_out::compact(to_json(a)),
            R"({"ts":[60000,120000,180000],)"
            R"("delta":[[3,-10,0,0,-7],[0,0,0,-100,0],[0,0,20,0,0]],)"
            R"("vol":[[3,17,0,0,20],[0,0,0,100,0],[0,0,20,0,0]],)"
            R"("ranges":[[1,4],[5,19],[20,99],[100,0],[1,10]]})");
  // The newest two bars only: earlier prints are left out.
  DeltaRangesAnswer last2 = delta_ranges(starts, tape.view(), ranges, 2);
  // Index 0 is now the bar at 120000. Prints from the dropped bar must not slide into it.
  EXPECT_EQ(last2.ts, (std::vector<int64_t>{120000, 180000}));
  EXPECT_EQ(last2.vol[0], (std::vector<int64_t>{0, 0, 0, 100, 0}));
}

TEST(AnalyticsDeltaRanges, NoBarsAnswersBarsAndRanges) {
  const std::vector<SizeRange> ranges = {{1, 4}};
  // Without bars the answer has another shape: an empty "bars" list replaces the ts, delta and vol
  // keys.
  DeltaRangesAnswer a = delta_ranges(std::span<const int64_t>{}, PrintView{}, ranges);
  EXPECT_EQ(json_out::compact(to_json(a)), R"({"bars":[],"ranges":[[1,4]]})");
}

TEST(AnalyticsDeltaRanges, FromASeries) {
  Tape tape;
  tape.add(60000, 100.0, 3, BUY).add(61000, 100.0, 5, SELL).add(125000, 100.25, 8, BUY);
  series::Series s = series::build_series("1m", "time", 60, 0.25, tape.view());
  const std::vector<SizeRange> ranges = {{1, 0}};
  // The range {1, 0} takes every size, so each delta is the bar's full one: 3 - 5 = -2, then 8. A
  // bar count of 0 asks for all bars.
  DeltaRangesAnswer a = delta_ranges(s, tape.view(), ranges, 0);
  EXPECT_EQ(a.ts, (std::vector<int64_t>{60000, 120000}));
  EXPECT_EQ(a.delta, (std::vector<std::vector<int64_t>>{{-2}, {8}}));
  DeltaRangesAnswer one = delta_ranges(s, tape.view(), ranges, 1);
  EXPECT_EQ(one.ts, (std::vector<int64_t>{120000}));
}

// ---- session levels ------------------------------------------------------------------

Tape two_sessions() {
  // Prices within a session all differ, so a mixed-up field shows at once. The 50.0 at the front
  // would become the previous high if the session's lower bound slipped, and the prints at exactly
  // 1000 and 2000 show that a session start is inclusive.
  Tape tape;
  tape.add(100, 50.0, 1, BUY)     // before the previous session
      .add(1000, 10.0, 1, BUY)    // previous session
      .add(1500, 12.0, 1, SELL)
      .add(1800, 9.0, 1, BUY)
      .add(1900, 11.0, 1, BUY)
      .add(2000, 20.0, 1, BUY)    // today
      .add(2100, 25.0, 1, SELL)
      .add(2200, 18.0, 1, BUY)
      .add(2300, 21.0, 1, BUY);
  return tape;
}

TEST(AnalyticsLevels, FromThePrints) {
  Tape tape = two_sessions();
  LevelsPayload l = session_levels(tape.view(), 2000, 1000);
  EXPECT_EQ(json_out::compact(to_json(l)),
            R"({"open":20.0,"high":25.0,"low":18.0,"last":21.0,"prevOpen":10.0,"prevHigh":12.0,)"
            R"("prevLow":9.0,"prevClose":11.0,"sessionStart":2000})");
  // The final flag suppresses today's open, high and low only; the last price and the previous
  // session still come from the prints.
  LevelsPayload skip = session_levels(tape.view(), 2000, 1000, {}, true);
  EXPECT_FALSE(skip.open);
  EXPECT_FALSE(skip.high);
  EXPECT_FALSE(skip.low);
  EXPECT_EQ(skip.last, 21.0);
  EXPECT_EQ(skip.prev_open, 10.0);
  // A previous start of 0 means that no previous session is known, even though older prints are on
  // the tape.
  LevelsPayload no_prev = session_levels(tape.view(), 2000, 0);
  EXPECT_FALSE(no_prev.prev_open);
  EXPECT_FALSE(no_prev.prev_close);
  // No print has reached the session starting at 5000. The last price stays empty and does not
  // borrow the previous close.
  LevelsPayload nothing_today = session_levels(tape.view(), 5000, 2000);
  EXPECT_FALSE(nothing_today.open);
  EXPECT_FALSE(nothing_today.last);
  EXPECT_EQ(nothing_today.prev_open, 20.0);
  EXPECT_EQ(nothing_today.prev_close, 21.0);
  EXPECT_EQ(json_out::compact(to_json(session_levels(PrintView{}, 7, 3))),
            R"({"open":null,"high":null,"low":null,"last":null,"prevOpen":null,"prevHigh":null,)"
            R"("prevLow":null,"prevClose":null,"sessionStart":7})");
}

TEST(AnalyticsLevels, DailyBarsTakePrecedence) {
  Tape tape = two_sessions();
  const std::vector<DailyBar> one = {{30.0, 31.0, 29.0, 30.5}};
  // One record: today's prints keep open..last, the previous fields stay null and
  // do not fall back to the prints.
  LevelsPayload l = session_levels(tape.view(), 2000, 1000, one);
  EXPECT_EQ(l.open, 20.0);
  EXPECT_EQ(l.last, 21.0);
  EXPECT_FALSE(l.prev_open);
  EXPECT_FALSE(l.prev_close);
  // Records run oldest first, so the final one is today and the one before it is the previous
  // session.
  const std::vector<DailyBar> two = {{1.0, 2.0, 0.5, 1.5}, {30.0, 31.0, 29.0, 30.5}};
  // The flag is set here too, yet the daily record still fills open, high and low: it holds back
  // only values taken from prints.
  LevelsPayload s = session_levels(tape.view(), 2000, 1000, two, true);
  EXPECT_EQ(json_out::compact(to_json(s)),
            R"({"open":30.0,"high":31.0,"low":29.0,"last":30.5,"prevOpen":1.0,"prevHigh":2.0,)"
            R"("prevLow":0.5,"prevClose":1.5,"sessionStart":2000})");
}

// ---- nearest nodes -------------------------------------------------------------------

TEST(AnalyticsNearest, Table) {
  const std::vector<ProfileRow> rows = rows_of({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 100);  // ticks 100..109
  // The expected nodes are listed as peak above, peak below, valley above, valley below.
  struct Case {
    const char* name;
    std::optional<int64_t> tick;
    std::vector<int64_t> peaks, valleys;
    NearestNodes want;
  };
  // The node lists need not be sorted. In the first case 102 beats 101 as the peak below 104
  // because it is closer, although it comes last.
  const Case cases[] = {
      {"between nodes", 104, {101, 108, 102}, {103, 109}, {108, 102, 109, 103}},
      {"a node on the tick counts both ways", 102, {102, 106}, {100}, {102, 102, std::nullopt, 100}},
      {"nodes outside the profile are ignored", 104, {50, 108, 200}, {120}, {108, std::nullopt, std::nullopt, std::nullopt}},
      {"no tick", std::nullopt, {101}, {103}, {}},
      {"all above", 99, {101, 100}, {}, {100, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_nodes(std::span<const ProfileRow>(rows), c.tick, c.peaks, c.valleys), c.want) << c.name;
  }
  // An empty profile gives no nodes, even where a peak sits exactly on the tick.
  EXPECT_EQ(nearest_nodes(std::span<const ProfileRow>{}, 5, std::vector<int64_t>{5}, std::vector<int64_t>{}),
            NearestNodes{});
}

TEST(AnalyticsNearest, JsonProfilesAndNodes) {
  // Rows that are not arrays, or are empty, are skipped without spoiling the rest. Row 101 has no
  // volume and still counts as a level.
  const json rows = json::parse(R"([[100,1,1,2,1],[101,0,0,0,0],102,"x",[],[103.0,1]])");
  const json peaks = json::parse(R"([101.9, "102", null, 103])");
  const json valleys = json::parse(R"([100, 100])");
  NearestNodes n = nearest_nodes(rows, json(102), peaks, valleys);
  // 101.9 reads as 101; "102" is no number; 103.0 counts as tick 103.
  EXPECT_EQ(json_out::compact(to_json(n)), R"({"peakAbove":103,"peakBelow":101,"valleyAbove":null,"valleyBelow":100})");

  // A footprint arrives as an object with ticks as text keys; the key that is no number is
  // ignored. Peak 105 lies above the highest level, 104, and drops out.
  const json footprint = json::parse(R"({"100":[1,2,3],"104":[0,1,1],"bad":[1,1,1]})");
  NearestNodes f = nearest_nodes(footprint, json(104), json::parse("[104, 105]"), json::parse("[100]"));
  EXPECT_EQ(f, (NearestNodes{104, 104, std::nullopt, 100}));

  // Input of the wrong type, or a null tick, gives an empty result and no exception.
  EXPECT_EQ(nearest_nodes(json("profile"), json(1), json::parse("[1]"), json::array()), NearestNodes{});
  EXPECT_EQ(nearest_nodes(rows, json(nullptr), peaks, valleys), NearestNodes{});
}

TEST(AnalyticsNearest, FootprintOfABar) {
  series::Footprint fp;
  fp.at(200).buy = 3;
  fp.at(205).sell = 1;
  // The levels are 200 and 205, so peak 210 and valley 199 fall outside.
  NearestNodes n = nearest_nodes(fp, 201, std::vector<int64_t>{205, 210}, std::vector<int64_t>{200, 199});
  EXPECT_EQ(n, (NearestNodes{205, std::nullopt, std::nullopt, 200}));
}

TEST(AnalyticsHelpers, NearestRankAndPriceTick) {
  // The index is n times p rounded down and capped at n - 1: 9.9 becomes 9, and so does 15.
  EXPECT_EQ(nearest_rank_index(10, 0.5), 5u);
  EXPECT_EQ(nearest_rank_index(10, 0.99), 9u);
  EXPECT_EQ(nearest_rank_index(10, 1.5), 9u);
  EXPECT_EQ(nearest_rank_index(3, 0.0), 0u);
  EXPECT_EQ(price_tick(100.125, 0.25), 400);
  EXPECT_EQ(price_tick(-0.125, 0.25), 0);  // -0.5 ticks: to the even 0
  // A tick size of zero yields tick 0 instead of a division by zero.
  EXPECT_EQ(price_tick(100.0, 0.0), 0);
}

}  // namespace
}  // namespace qzv::analytics
