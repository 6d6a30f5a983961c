/*
 * Checks how a day's price ranges and volumes become rows, a POC and a value area, starting with
 * the step ladder and the tie rule and ending with the finished JSON of both profiles. Two tests
 * in between run the whole-number and floating-point versions of the shared value-area and node
 * code on the same tables and demand equal results. Inputs are small enough to work out by hand,
 * and many results are compared as dumped text, so key order and number format count as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analytics/analytics_days.hpp"

namespace qzv::analytics_days {
namespace {

TEST(DayProfiles, AutomaticRowSizeClimbsTheLadder) {
  ASSERT_EQ(NICE_STEPS.size(), 59u);
  EXPECT_EQ(NICE_STEPS[7], 25);
  EXPECT_EQ(NICE_STEPS.back(), 8000000000);
  for (size_t i = 1; i < NICE_STEPS.size(); ++i) {
    EXPECT_LT(NICE_STEPS[i - 1], NICE_STEPS[i]);
    // No step is more than double the one before, so unless the floor of 1 or the top of the
    // ladder applies, the chosen step stays below twice the size asked for.
    EXPECT_LE(NICE_STEPS[i], 2 * NICE_STEPS[i - 1]);
  }
  struct Case {
    double median;
    int64_t step;
  };
  // The medians are divided by a target of 80 rows: 800 gives exactly 10 and stays there, 801
  // gives just over 10 and moves to 20, 1700 gives 21.25 and takes 25. The last case exceeds the
  // ladder and gets its top step.
  for (const Case c : std::vector<Case>{{0, 1}, {80, 1}, {800, 10}, {801, 20}, {1700, 25}, {2001, 40},
                                        {640000000001.0, 8000000000}}) {
    EXPECT_EQ(nice_row_ticks(c.median), c.step) << c.median;
  }
}

TEST(DayProfiles, TiedRowsGoToTheOneNearestTheMiddle) {
  // Two equal tops, 2 ticks either side of the middle 104.
  const std::vector<double> w = {1, 5, 1, 1, 1, 5, 1};  // rows 101..107, tops at 102 and 106
  EXPECT_EQ(poc_va(w, 101, 1, 70, 104.0).poc, 102);   // equal distance: the lower
  EXPECT_EQ(poc_va(w, 101, 1, 70, 104.5).poc, 106);   // nearer
  EXPECT_EQ(poc_va(w, 101, 1, 70, 103.5).poc, 102);
  // Row size 4: centre of the row at bottom 100 is 101.5.
  const std::vector<double> w4 = {3, 3};
  // First row 25 with 4 ticks starts at 100, and the next row, at 104, centres on 105.5. A middle
  // of 103.5 is 2 away from both centres, so the lower wins; at 103.6 the distances are 2.1 and
  // 1.9.
  EXPECT_EQ(poc_va(w4, 25, 4, 70, 103.5).poc, 100);
  EXPECT_EQ(poc_va(w4, 25, 4, 70, 103.6).poc, 104);
  // Rows without any weight have no POC, the same as no rows at all.
  EXPECT_FALSE(poc_va(std::vector<double>{0, 0}, 0, 1, 70, 0).poc);
  EXPECT_FALSE(poc_va({}, 0, 1, 70, 0).poc);
}

TEST(DayProfiles, FloatValueAreaAgreesWithTheWholeNumberOne) {
  const std::vector<std::vector<int64_t>> tables = {
      {5}, {1, 2, 3, 2, 1}, {0, 0, 9, 0, 0}, {4, 4, 4, 4}, {10, 1, 1, 1, 10, 3, 3}, {1, 7, 2, 7, 1, 0, 5}};
  for (const auto& t : tables) {
    std::vector<analytics::ProfileRow> ints;
    std::vector<analytics::WeightedRow> floats;
    for (size_t i = 0; i < t.size(); ++i) {
      ints.push_back({static_cast<int64_t>(100 + i), 0, 0, t[i], 0});
      floats.push_back({static_cast<int64_t>(100 + i), static_cast<double>(t[i])});
    }
    for (double pct : {50.0, 70.0, 100.0}) {
      // Each row is forced as the start in turn, including rows of weight 0 and rows that are not
      // the peak, so agreement does not hang on how the peak is picked.
      for (size_t poc = 0; poc < t.size(); ++poc) {
        EXPECT_EQ(analytics::value_area(std::span<const analytics::ProfileRow>(ints), pct, poc),
                  analytics::value_area(std::span<const analytics::WeightedRow>(floats), pct, poc));
      }
      EXPECT_EQ(analytics::value_area(std::span<const analytics::ProfileRow>(ints), pct),
                analytics::value_area(std::span<const analytics::WeightedRow>(floats), pct));
    }
  }
}

TEST(DayProfiles, FloatNodesAgreeWithTheWholeNumberOnes) {
  std::vector<std::vector<int64_t>> tables = {{}, {5, 5, 5}, {1, 1, 9, 1, 1, 1, 1, 1, 1, 1, 1, 9, 0, 1, 1}};
  std::vector<int64_t> wave;
  // Every tenth row stands out above a low ripple: row 10 has 5 + 40 = 45 and row 11 only 12.
  for (int i = 0; i < 40; ++i) wave.push_back((i * 7) % 13 + (i % 10 == 0 ? 40 : 0));
  tables.push_back(wave);
  for (const auto& t : tables) {
    std::vector<analytics::ProfileRow> ints;
    std::vector<analytics::WeightedRow> floats;
    for (size_t i = 0; i < t.size(); ++i) {
      ints.push_back({static_cast<int64_t>(100 + i), 0, 0, t[i], 0});
      floats.push_back({static_cast<int64_t>(100 + i), static_cast<double>(t[i])});
    }
    for (int64_t sens : {1, 2, 4}) {
      EXPECT_EQ(analytics::peaks_and_valleys(std::span<const analytics::ProfileRow>(ints), sens),
                analytics::peaks_and_valleys(std::span<const analytics::WeightedRow>(floats), sens));
    }
  }
  // The wave has nodes of both kinds, so the agreement above is not between empty lists.
  std::vector<analytics::WeightedRow> rows;
  for (size_t i = 0; i < wave.size(); ++i) rows.push_back({static_cast<int64_t>(i), static_cast<double>(wave[i])});
  const analytics::Nodes w = analytics::peaks_and_valleys(std::span<const analytics::WeightedRow>(rows), 2);
  EXPECT_FALSE(w.peaks.empty());
  EXPECT_FALSE(w.valleys.empty());
}

TEST(DayProfiles, MarketProfileRowsLettersAndWrap) {
  EXPECT_EQ(tpo_profile({}, 1, 70, 0).dump(),
            R"({"periods":0,"wrapped":false,"rows":[],"poc":null,"vah":null,"val":null})");

  // Three periods over 2-tick rows.
  const json p = tpo_profile({{0, {100, 103}}, {1, {102, 105}}, {3, {96, 97}}}, 2, 70, 100.5);
  EXPECT_EQ(p["periods"], 3);
  EXPECT_EQ(p["wrapped"], false);
  EXPECT_EQ(p["rows"].dump(), R"([[96,1,"D"],[98,0,""],[100,1,"A"],[102,2,"AB"],[104,1,"B"]])");
  EXPECT_EQ(p["poc"], 102);

  // All periods in one row: one row, everything on it.
  const json one = tpo_profile({{0, {10, 10}}, {1, {10, 11}}, {2, {11, 11}}}, 4, 70, 10.5);
  EXPECT_EQ(one["rows"].dump(), R"([[8,3,"ABC"]])");
  EXPECT_EQ(one["poc"], 8);
  EXPECT_EQ(one["vah"], 8);
  EXPECT_EQ(one["val"], 8);

  std::map<int64_t, std::pair<int64_t, int64_t>> many;
  // Periods 0 to 52 make 53 letters, one more than the alphabet in use, so the last one is A
  // again.
  for (int64_t k = 0; k <= 52; ++k) many[k] = {500, 500};
  const json w = tpo_profile(many, 1, 70, 500);
  EXPECT_EQ(w["wrapped"], true);
  EXPECT_EQ(w["periods"], 53);
  const std::string letters = w["rows"][0][2];
  EXPECT_EQ(letters.size(), 53u);
  EXPECT_EQ(letters.substr(50), "yzA");
  // Period 51 is the last one with a letter of its own, so it does not count as wrapped.
  EXPECT_EQ(tpo_profile({{0, {1, 1}}, {51, {1, 1}}}, 1, 70, 1)["wrapped"], false);
}

TEST(DayProfiles, VolumeSpreadsEvenlyOverEachCandlesTicks) {
  // Both rows hold 4 and their centres, 100.5 and 102.5, are equally far from 101.5, so the lower
  // is the POC. One row is only half the volume, so the 70 percent area needs the second as well.
  const json a = vp_profile(std::vector<int64_t>{100}, std::vector<int64_t>{103}, std::vector<double>{8}, 2, 70,
                            101.5, "15m");
  EXPECT_EQ(a.dump(), R"({"approx":"15m","total":8.0,"rows":[[100,4.0],[102,4.0]],"poc":100,"vah":102,"val":100})");

  // A missing volume adds nothing but widens the rows; a negative one counts 0;
  // a high below its low is taken as the low.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Volume 6 over ticks 10 and 11 puts 3 on each, and the single tick 14 also gets 3, which sets
  // up the tie below. The last candle, with its high under its low, is what stretches the rows to
  // 30.
  const json b = vp_profile(std::vector<int64_t>{10, 20, 14, 30}, std::vector<int64_t>{11, 23, 14, 29},
                            std::vector<double>{6, nan, 3, -5}, 1, 70, 15, "5m");
  EXPECT_EQ(b["total"], 9.0);
  ASSERT_EQ(b["rows"].size(), 21u);  // 10 .. 30
  EXPECT_EQ(b["rows"][0].dump(), "[10,3.0]");
  EXPECT_EQ(b["rows"][4].dump(), "[14,3.0]");
  EXPECT_EQ(b["rows"][20].dump(), "[30,0.0]");
  // 10 and 14 tie with 3: 14 lies nearer the middle 15.
  EXPECT_EQ(b["poc"], 14);

  // Zero volume still lists the rows and leaves only the levels null, unlike the call without
  // candles below, which lists none.
  const json zero = vp_profile(std::vector<int64_t>{5, 7}, std::vector<int64_t>{6, 8}, std::vector<double>{0, 0},
                               1, 70, 6.5, "15m");
  EXPECT_EQ(zero.dump(),
            R"({"approx":"15m","total":0.0,"rows":[[5,0.0],[6,0.0],[7,0.0],[8,0.0]],"poc":null,"vah":null,"val":null})");
  EXPECT_EQ(vp_profile({}, {}, {}, 1, 70, 0, "ticks").dump(),
            R"({"approx":"ticks","total":0.0,"rows":[],"poc":null,"vah":null,"val":null})");

  // Rows written to 2 decimals; the POC sees the unrounded weights.
  const VolumeRows r = vp_rows(std::vector<int64_t>{0}, std::vector<int64_t>{2}, std::vector<double>{1}, 1);
  ASSERT_EQ(r.weights.size(), 3u);
  // One third per tick is not exact in binary, so the sum is compared with a small tolerance.
  EXPECT_DOUBLE_EQ(r.weights[0] + r.weights[1] + r.weights[2], 1.0);
  EXPECT_EQ(vp_profile(std::vector<int64_t>{0}, std::vector<int64_t>{2}, std::vector<double>{1}, 1, 70, 1, "5m")["rows"]
                .dump(),
            "[[0,0.33],[1,0.33],[2,0.33]]");
}

}  // namespace
}  // namespace qzv::analytics_days
