/*
 * Pins the limits of the shared helpers with literal values on both sides of each edge that
 * matters. Durations and stamp verdicts are checked from tables whose rows stand alone, since the
 * previous verdict is an input there. The ClockWatch test is different: its calls form one
 * sequence in which each result depends on the offset left by the call before, so its steps cannot
 * be reordered.
 */
#include "market/hub_primitives.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qzv::hub {
namespace {

TEST(HubPrimitives, SpanWordsAndUnitsByBand) {
  struct Case {
    int64_t ms;
    const char* words;
    int64_t unit;
  };
  // The pairs sit on rounding and band edges. 89,999 ms and below is told in seconds and 90,000 in
  // minutes, so "90 s" and "2 min" are neighbours. 5,399,999 rounds to "90 min", while one
  // millisecond more becomes "1.5 h".
  const Case cases[] = {
      {0, "0 s", 1'000},
      {499, "0 s", 1'000},
      {500, "1 s", 1'000},
      {89'499, "89 s", 1'000},
      {89'500, "90 s", 1'000},
      {-61'000, "61 s", 1'000},
      {90'000, "2 min", 60'000},
      {1'560'000, "26 min", 60'000},
      {5'399'999, "90 min", 60'000},
      {5'400'000, "1.5 h", 1'800'000},
      {7'200'000, "2 h", 1'800'000},
      {8'099'999, "2 h", 1'800'000},
      {8'100'000, "2.5 h", 1'800'000},
      {129'599'999, "36 h", 1'800'000},
      {129'600'000, "2 days", 86'400'000},
      {-129'600'000, "2 days", 86'400'000},
      {86'400'000 * 10 + 43'199'999LL, "10 days", 86'400'000},
      {86'400'000 * 10 + 43'200'000LL, "11 days", 86'400'000},
  };
  for (const auto& c : cases) {
    // Adds the failing row's duration to the message, since the expectations in the loop share the
    // same two lines.
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(span_words(c.ms), c.words);
    EXPECT_EQ(span_unit(c.ms), c.unit);
  }
  // The lowest value has no positive counterpart in 64 bits, so it must neither overflow nor leave
  // the days band.
  EXPECT_EQ(span_unit(INT64_MIN), 86'400'000);
  EXPECT_FALSE(span_words(INT64_MIN).empty());
}

TEST(HubPrimitives, StampVerdictTable) {
  using std::nullopt;
  struct Case {
    const char* what;
    int64_t lag;
    int64_t samples;
    std::optional<int64_t> spread;
    std::optional<int64_t> delay;
    bool pending;
    const char* prev;
    StampVerdict want;
  };
  // Several rows differ in one input only, to show which rule decides. A 50 s delay stays "late"
  // when that was the last verdict; without it the test moves on to the gap, which is 50,000 -
  // 50,000 = 0. A spread of 8 s keeps a held "clock" but is too wide for a new one.
  const Case cases[] = {
      {"too few samples", 999'999'999, 15, 0, 0, false, "clock", {"", 0}},
      {"late heartbeat", 70'000, 16, 0, 65'000, false, "", {"late", 65'000}},
      {"late held at 50 s", 50'000, 16, 0, 50'000, false, "late", {"late", 50'000}},
      {"50 s delay, no prev: gap tested", 50'000, 16, 0, 50'000, false, "", {"", 0}},
      {"small gap", 30'000, 16, 0, 0, false, "", {"", 30'000}},
      {"steady wrong clock", 70'000, 20, 4'000, 0, false, "", {"clock", 70'000}},
      {"clock held at 50 s and spread 8 s", 50'000, 16, 8'000, 0, false, "clock", {"clock", 50'000}},
      {"50 s after no finding", 50'000, 16, 8'000, 0, false, "", {"", 50'000}},
      {"new clock needs 5 s spread", 70'000, 16, 8'000, 0, false, "", {"unproven", 70'000}},
      {"held clock loses at 10.001 s", 70'000, 16, 10'001, 0, false, "clock", {"unproven", 70'000}},
      {"spread unknown", 70'000, 16, nullopt, 0, false, "", {"unproven", 70'000}},
      {"old data", 130'000'000, 16, 0, 0, false, "", {"old", 130'000'000}},
      {"feed far ahead is not old", -130'000'000, 16, 0, 0, false, "", {"clock", -130'000'000}},
      {"first heartbeat missing", 70'000, 16, 0, nullopt, true, "", {"pending", 70'000}},
      {"no heartbeat at all", 70'000, 16, 0, nullopt, false, "", {"unproven", 70'000}},
      {"pending held at 46 s", 46'000, 16, 0, nullopt, true, "pending", {"pending", 46'000}},
      {"unproven dropped below 45 s", 44'999, 16, 0, nullopt, false, "unproven", {"", 44'999}},
      {"gap is lag minus delay", 100'000, 16, 0, 30'000, false, "", {"clock", 70'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(stamp_verdict(c.lag, c.samples, c.spread, c.delay, c.pending, c.prev), c.want);
  }
}

TEST(HubPrimitives, ClockWatchReportsOnlyFrameToFrameSteps) {
  ClockWatch w;
  EXPECT_FALSE(w.last_offset());
  EXPECT_EQ(w.step(1'000'000, 100.0), 0);  // the first call only stores
  EXPECT_EQ(*w.last_offset(), 900'000);
  // 1,002,500 - 100,500 = 902,000, which is 2,000 above the first offset. The limit must be
  // exceeded, not just reached.
  EXPECT_EQ(w.step(1'002'500, 100.5), 0);     // offset +2000 exactly: no step
  // The offset is now 904,001. Measured from the last frame that is 2,001, while measured from the
  // first call it would be 4,001.
  EXPECT_EQ(w.step(1'005'001, 101.0), 2001);  // +2001
  // Slow slewing, 1 ms per 125 ms frame, never adds up to a step.
  int64_t wall = 1'005'001;
  double mono = 101.0;
  // The drift adds up to 4,000 ms, twice the step limit, so a watch that compared with a fixed
  // start would report it. The step of 0.125 s is exact in binary, so no rounding disturbs the 1
  // ms per frame.
  for (int i = 0; i < 4000; ++i) {
    wall += 126;
    mono += 0.125;
    ASSERT_EQ(w.step(wall, mono), 0) << i;
  }
  // A clock set back by 26 minutes is reported once, negative.
  wall += 500 - 1'560'000;
  mono += 0.5;
  EXPECT_EQ(w.step(wall, mono), -1'560'000);
  wall += 500;
  mono += 0.5;
  // An ordinary frame after the jump gives 0, because the shifted offset has become the new
  // reference.
  EXPECT_EQ(w.step(wall, mono), 0);
  // Forward by 25 minutes.
  wall += 500 + 1'500'000;
  mono += 0.5;
  EXPECT_EQ(w.step(wall, mono), 1'500'000);
  // The monotonic seconds are truncated to whole milliseconds.
  ClockWatch t;
  // 1.0009 s is 1000.9 ms, cut to 1,000, and 10,000 - 1,000 = 9,000; rounding would give 8,999.
  t.step(10'000, 1.0009);
  EXPECT_EQ(*t.last_offset(), 9'000);
}

TEST(HubPrimitives, RebaseMark) {
  // The moved mark, 1,000 + 60,000, is still before now, so it belongs to the old clock and
  // shifts.
  EXPECT_EQ(rebase_mark(1000, 60'000, 70'000), 61'000);
  EXPECT_EQ(rebase_mark(69'000, 60'000, 70'000), 69'000);  // already on the new clock
  EXPECT_EQ(rebase_mark(10'000, 60'000, 70'000), 70'000);  // lands exactly on now
  // 0 means no mark, so it must not turn into a time, whichever way the clock stepped.
  EXPECT_EQ(rebase_mark(0, 60'000, 70'000), 0);
  EXPECT_EQ(rebase_mark(0, -60'000, 1), 0);
  // On a step back the mark moves down with the clock; left at 200,000 it would lie in the future
  // of the new time, 150,000.
  EXPECT_EQ(rebase_mark(200'000, -60'000, 150'000), 140'000);  // step back: reads as old
}

TEST(HubPrimitives, RootOfAndClock) {
  EXPECT_EQ(root_of("ES 12-26"), "ES");
  EXPECT_EQ(root_of("ES"), "ES");
  EXPECT_EQ(root_of("NQ 12-26"), "NQ");
  // The outer blanks go first, so the split happens at the blank before "SIM".
  EXPECT_EQ(root_of("  mes SIM "), "mes");  // case kept
  EXPECT_EQ(root_of(""), "");
  EXPECT_EQ(BUY, 1);
  EXPECT_EQ(SELL, -1);
  EXPECT_EQ(UNKNOWN, 0);
  const int64_t a = now_ms();
  // The lower bound also catches a result in seconds, which would be about a thousand times too
  // small.
  EXPECT_GT(a, 1'600'000'000'000);  // after 2020
  EXPECT_LE(a, now_ms());
}

}  // namespace
}  // namespace qzv::hub
