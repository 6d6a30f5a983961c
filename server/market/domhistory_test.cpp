/*
 * Checks the grid through its public calls: books, quotes and prints go in with stamps counted
 * from T0, and columns, counters and payloads are read back. Apart from the flattening and the
 * thread case, the tests work on a Grid, whose wall clock stands still unless a test moves it and
 * matters only for a book's age. A quote or a book comes first, because prints alone do not start
 * a grid. Several expected numbers follow from the header's constants, such as the 200 prints of a
 * clock shift or the byte estimates per column, so a change there shows up here.
 */
#include "market/domhistory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qzv::domhistory {
namespace {

// Being on a column boundary, it is itself the stamp of the first column: T0 + 10 and T0 + 499
// both belong to column T0.
constexpr int64_t T0 = 1768507200000;  // a multiple of 500 ms

// Sizes arrive as JSON floats here, while full_side writes whole numbers, so the two helpers cover
// both forms of a size.
json rows(std::initializer_list<std::pair<double, double>> r) {
  json out = json::array();
  for (auto [p, s] : r) out.push_back(json::array({p, s}));
  return out;
}

// A negative step builds bids and a positive one asks, so either side comes out best level first.
json full_side(double from, double step, int levels) {
  json out = json::array();
  for (int i = 0; i < levels; ++i) out.push_back(json::array({from + step * i, 10}));
  return out;
}

// The clock lambda holds this object's address, so a Grid has to stay where it was built; the
// member g, which cannot be copied, already rules out copies.
struct Grid {
  int64_t wall = T0;
  DomHistory g;
  explicit Grid(int64_t col = 500, int64_t minutes = 60, int64_t budget = DEFAULT_BUDGET_BYTES)
      : g(0.25, col, minutes * MINUTE_MS, budget) {
    g.set_clock([this] { return wall; });
  }
};

TEST(DomFlatten, SortsBestFirstSkipsEmptyLevelsAndAddsSameTick) {
  double best = -1;
  const json side = rows({{100.00, 5}, {100.25, 0}, {99.75, 3}});
  // The row at 100.25 would be the best bid, but its size is 0, so it gives neither a level nor
  // the best price: 100.00 / 0.25 = 400 leads.
  EXPECT_EQ(flatten_side(side, true, 0.25, &best), (FlatBook{400, 5, 399, 3}));
  EXPECT_DOUBLE_EQ(best, 100.0);
  EXPECT_EQ(flatten_side(side, false, 0.25, &best), (FlatBook{399, 3, 400, 5}));
  EXPECT_DOUBLE_EQ(best, 99.75);
  // 29483.00 at 0.25 is tick 117932; a size of 2.9 counts 2; rows of one tick add up;
  // malformed rows are skipped without an error.
  json mixed = json::array({json::array({29483.0, 2.9}), json::array({29483.0, 1}), json::array({1.0}), "x",
                            json::array({"a", 3})});
  EXPECT_EQ(flatten_side(mixed, true, 0.25, &best), (FlatBook{117932, 3}));
  EXPECT_EQ(flatten_side(json::array(), true, 0.25, &best), FlatBook{});
  // The call before left 29483.0 in `best`, so this also shows that an empty side writes 0.0
  // instead of leaving the old value.
  EXPECT_DOUBLE_EQ(best, 0.0);
}

TEST(DomHistory, PrintsBeforeAnyBookChangeNothing) {
  Grid t;
  t.g.add_trade(T0, 100.0, 3, 1);
  EXPECT_EQ(t.g.column_count(), 0u);
  EXPECT_EQ(t.g.stats()["printsTaken"], 0);
  EXPECT_EQ(t.g.revision(), 0);
}

TEST(DomHistory, ColumnsCarryVolumeDeltaAndBestPricesAsFourteenValues) {
  Grid t;
  t.g.add_depth(rows({{100.0, 5}}), rows({{100.25, 7}}), T0 + 10);
  t.g.add_trade(T0 + 20, 100.25, 4, 1);
  t.g.add_trade(T0 + 30, 100.0, 6, -1);
  // Side 0 counts as a print and as volume but belongs to neither buyer nor seller: the volume is
  // 4 + 6 + 1 = 11, while the delta runs 4, then -2, and stays there.
  t.g.add_trade(T0 + 40, 100.0, 1, 0);
  const auto cols = t.g.columns_since(0);
  ASSERT_EQ(cols.size(), 1u);
  const json c = column_json(cols[0]);
  ASSERT_EQ(c.size(), 14u);
  EXPECT_EQ(c[C_TS], T0);
  EXPECT_EQ(c[C_BID], 100.0);
  EXPECT_EQ(c[C_ASK], 100.25);
  EXPECT_EQ(c[C_VBUY], 4);
  EXPECT_EQ(c[C_VSELL], 6);
  EXPECT_EQ(c[C_PRINTS], 3);
  EXPECT_EQ(c[C_CVD], -2);
  EXPECT_EQ(c[C_CVDHI], 4);
  EXPECT_EQ(c[C_CVDLO], -2);
  EXPECT_EQ(c[C_BIDS], json::array({400, 5}));
  EXPECT_EQ(c[C_ASKS], json::array({401, 7}));
  EXPECT_DOUBLE_EQ(c[C_PXVOL].get<double>(), 100.25 * 4 + 100.0 * 7);
  EXPECT_EQ(c[C_LAST], 100.0);
  EXPECT_EQ(c[C_VOL], 11);
  // The payload answers the same columns with the recording state.
  const json p = t.g.payload(60);
  EXPECT_EQ(p["cols"].size(), 1u);
  EXPECT_EQ(p["cols"][0], c);
  EXPECT_EQ(p["available"], 1);
  EXPECT_EQ(p["capped"], false);
  EXPECT_EQ(p["recording"]["books"], 1);
}

TEST(DomHistory, FuturePrintIsDroppedWithoutMovingTheRevision) {
  Grid t;
  t.g.add_quote(100.0, 100.25, T0, 0);
  const int64_t rev = t.g.revision();
  // Two hours ahead is beyond the 60 minutes this grid keeps. The unchanged revision matters
  // because readers ask for changes by revision.
  t.g.add_trade(T0 + 2 * 3600 * 1000, 100.0, 1, 1);
  EXPECT_EQ(t.g.revision(), rev);
  EXPECT_EQ(t.g.stats()["printsFuture"], 1);
  EXPECT_EQ(t.g.column_count(), 1u);
}

TEST(DomHistory, TwoHundredOldPrintsReanchorTheGrid) {
  Grid t;
  t.g.add_quote(100.0, 100.25, T0, 0);
  // These stamps lie ten minutes before the grid's start. The first 199 are only counted as old;
  // the 200th reaches CLOCK_SHIFT_PRINTS, becomes the new start and is itself taken.
  for (int i = 0; i < 199; ++i) t.g.add_trade(T0 - 600000 + i, 100.0, 1, 1);
  json s = t.g.stats();
  EXPECT_EQ(s["printsOld"], 199);
  EXPECT_EQ(s["printsTaken"], 0);
  EXPECT_EQ(s["clockShifts"], 0);
  t.g.add_trade(T0 - 600000 + 199, 100.0, 1, 1);
  s = t.g.stats();
  EXPECT_EQ(s["clockShifts"], 1);
  EXPECT_EQ(s["printsTaken"], 1);
  EXPECT_EQ(s["startTs"], T0 - 600000 + 199);
}

TEST(DomHistory, FarBookRestartsTheGrid) {
  Grid t;
  t.g.add_depth(rows({{100.0, 5}}), rows({{100.25, 7}}), T0);
  // 61 minutes is past the 60 minute retention, so the old column is not kept beside the new one:
  // the grid starts again and the generation tells readers so.
  t.g.add_depth(rows({{100.0, 5}}), rows({{100.25, 7}}), T0 + 61 * MINUTE_MS);
  EXPECT_EQ(t.g.stats()["restarts"], 1);
  EXPECT_EQ(t.g.column_count(), 1u);
  EXPECT_EQ(t.g.generation(), 1);
}

TEST(DomHistory, ThreeAgreeingOffsetsMoveBooksOntoThePrintClock) {
  Grid t;
  const int64_t shift = 90000;
  t.g.add_quote(100.0, 100.25, T0, 0);
  t.g.add_trade(T0 + 50, 100.0, 1, 1);
  const int64_t d[3] = {0, 40, 20};
  int64_t gen = 0;
  for (int k = 0; k < 3; ++k) {
    // Read just before the third pair, so that the check below counts only what that pair changes.
    if (k == 2) gen = t.g.generation();
    t.g.add_depth(rows({{100.0, 5}}), rows({{100.25, 7}}), T0 + 1000 * k + shift + d[k]);
    t.g.add_trade(T0 + 1000 * k + 100, 100.0, 1, 1);
    if (k < 2) EXPECT_EQ(t.g.book_shift(), 0);
  }
  // votes 89900, 89940, 89920: the middle one
  EXPECT_EQ(t.g.book_shift(), shift - 80);
  EXPECT_EQ(t.g.generation(), gen + 1);
  EXPECT_EQ(t.g.stats()["clockSyncs"], 1);
  // A later book lands in the column of the prints of the same moment.
  t.g.add_depth(rows({{100.0, 5}}), rows({{100.25, 7}}), T0 + 2600 + shift);
  const auto cols = t.g.columns_since(0);
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols.back().ts, T0 + 2500);
}

TEST(DomHistory, StaleBookIsNotPairedWithAPrint) {
  Grid t;
  t.g.add_quote(100.0, 100.25, T0, 0);
  t.g.add_trade(T0 + 50, 100.0, 1, 1);
  for (int k = 0; k < 3; ++k) {
    t.g.add_depth(rows({{100.0, 5}}), rows({{100.25, 7}}), T0 + 1000 * k + 90000);
    // 3000 ms is above BOOK_PAIR_MAX_AGE_MS, so no pair gives a vote, although the stamps show the
    // same 90 s offset three times.
    t.wall += 3000;  // the book arrived 3 s before the print
    t.g.add_trade(T0 + 1000 * k + 100, 100.0, 1, 1);
  }
  EXPECT_EQ(t.g.book_shift(), 0);
  EXPECT_EQ(t.g.stats()["clockSyncs"], 0);
}

// `effective` is the history in milliseconds that the grid should report once it is filled: the
// configured time, or less where memory runs out first.
struct BudgetCase {
  int levels;
  int64_t col_ms;
  int64_t minutes;
  int64_t effective;
};

class DomBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(DomBudget, GridKeepsItsMemoryBudget) {
  const BudgetCase c = GetParam();
  Grid t(c.col_ms, c.minutes);
  const json bids = full_side(5000.0, -0.25, c.levels);
  const json asks = full_side(5000.25, 0.25, c.levels);
  const int64_t span = c.minutes * MINUTE_MS;
  // A level takes two elements on each of two sides, hence the 4. 15 levels give 344 + 1560 = 1904
  // bytes, and 7200 columns fit easily; 60 levels give 6584 bytes, so 10192 columns fit, and at
  // 100 ms that is 1,019,200 ms.
  const int64_t per_col = COL_BASE_BYTES + BOOK_ENTRY_BYTES * 4 * c.levels;
  const int64_t fit = std::min<int64_t>(span / c.col_ms, DEFAULT_BUDGET_BYTES / per_col);
  // Fill the retention, or well past the budget where the budget binds first.
  const int64_t books = std::min<int64_t>(span / c.col_ms, fit + 2000);
  for (int64_t k = 0; k < books; ++k) t.g.add_depth(bids, asks, T0 + k * c.col_ms);
  EXPECT_EQ(t.g.effective_retention_ms(), c.effective);
  EXPECT_LE(t.g.bytes(), DEFAULT_BUDGET_BYTES);
  EXPECT_EQ(static_cast<int64_t>(t.g.column_count()), fit);
}

INSTANTIATE_TEST_SUITE_P(Cases, DomBudget,
                         ::testing::Values(BudgetCase{15, 500, 60, 3'600'000}, BudgetCase{60, 100, 480, 1'019'200}));

TEST(DomHistory, ReconfigureAndTickChangesClearOnlyOnRealChanges) {
  Grid t;
  t.g.add_quote(100.0, 100.25, T0, 0);
  EXPECT_FALSE(t.g.reconfigure(500, 60));
  EXPECT_EQ(t.g.column_count(), 1u);
  EXPECT_FALSE(t.g.set_tick_size(0.25));
  // A tick size of 0 is refused, as prices are divided by it.
  EXPECT_FALSE(t.g.set_tick_size(0.0));
  EXPECT_TRUE(t.g.reconfigure(250, 60));
  EXPECT_EQ(t.g.column_count(), 0u);
  EXPECT_EQ(t.g.generation(), 1);
  EXPECT_TRUE(t.g.set_tick_size(0.5));
  EXPECT_EQ(t.g.generation(), 2);
}

TEST(DomHistory, TouchedSinceAnswersChangedOlderColumnsOldestFirst) {
  Grid t;
  t.g.add_quote(100.0, 100.25, T0, 0);
  t.g.add_trade(T0 + 500, 100.0, 1, 1);
  t.g.add_trade(T0 + 1000, 100.0, 1, 1);
  const int64_t rev = t.g.revision();
  t.g.add_trade(T0 + 10, 100.0, 1, 1);  // a late print into the first column
  // A negative revision answers nothing, whereas 0 below answers the three columns.
  EXPECT_TRUE(t.g.touched_since(-1, T0 + 5000).empty());
  auto cols = t.g.touched_since(rev, T0 + 1000);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].ts, T0);
  cols = t.g.touched_since(0, T0 + 5000);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].ts, T0);
  EXPECT_EQ(cols[2].ts, T0 + 1000);
  // When the limit cuts, the newest columns stay: of three, the two from T0 + 500 on.
  EXPECT_EQ(t.g.touched_since(0, T0 + 5000, 2).front().ts, T0 + 500);
}

// Writers on two threads (the loop's books and a merge's replayed prints) and a
// reader serialising payloads: the mutex keeps every payload whole (run under TSAN).
TEST(DomHistory, ConcurrentWritersAndReadersSeeWholeColumns) {
  // Ten levels cost 1384 bytes per column, so 200,000 bytes hold about 144 of the 2000 columns
  // written. Eviction therefore runs while the other threads print and read.
  DomHistory g(0.25, 100, 5 * MINUTE_MS, 200'000);
  std::atomic<bool> stop{false};
  std::thread books([&] {
    for (int i = 0; i < 4000; ++i) g.add_depth(full_side(100.0, -0.25, 10), full_side(100.25, 0.25, 10), T0 + i * 50);
  });
  std::thread prints([&] {
    for (int i = 0; i < 20000; ++i) g.add_trade(T0 + i * 10, 100.0, 1, (i % 2) ? 1 : -1);
  });
  std::thread reader([&] {
    while (!stop.load()) {
      const json p = g.payload(5, 50);
      for (const auto& c : p["cols"]) ASSERT_EQ(c.size(), 14u);
    }
  });
  books.join();
  prints.join();
  // Set after both writers have ended, so the reader keeps serialising for as long as the grid
  // changes.
  stop = true;
  reader.join();
  EXPECT_LE(g.bytes(), 200'000);
}

}  // namespace
}  // namespace qzv::domhistory
