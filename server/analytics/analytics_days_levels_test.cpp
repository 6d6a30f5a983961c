/*
 * Feeds small hand-made days answers to the level functions and checks ids, labels, prices and
 * start times. The helpers day and answer_of build the input, with defaults that keep the groups a
 * test is not about out of the way; a test then changes the fields it needs. Most cases read
 * raw_levels, so merging cannot hide a level, while key_levels and merge_levels are tested for the
 * joining itself. The last test covers the notes on missing five-minute bars.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/analytics_days.hpp"

namespace qzv::analytics_days {
namespace {

// Zero s0 and s1 make the levels start at t, 1000, and the empty rows yield no volume nodes. One
// bottom tick serves as POC, VAH and VAL; null means a profile without a POC.
json day(const std::string& date, double l, double h, double c, json vp_poc = nullptr, json tpo_poc = nullptr) {
  return {{"date", date},
          {"t", 1000},
          {"s0", 0},
          {"s1", 0},
          {"l", l},
          {"h", h},
          {"c", c},
          {"last", c},
          {"partial", false},
          {"tpo", {{"poc", tpo_poc}, {"vah", tpo_poc}, {"val", tpo_poc}}},
          {"vp", {{"rows", json::array()}, {"poc", vp_poc}, {"vah", vp_poc}, {"val", vp_poc}}}};
}

// The UTC default switches off the overnight and balance levels, which need the Chicago zone.
json answer_of(json days, std::string tz = "UTC") {
  return {{"tick", 0.25}, {"rowTicks", 1}, {"priceDecimals", 2}, {"tz", tz}, {"days", std::move(days)},
          {"tail15", {{"t", json::array()}, {"h", json::array()}, {"l", json::array()}}}};
}

std::vector<std::string> ids(const json& levels) {
  std::vector<std::string> out;
  for (const json& l : levels) out.push_back(l["id"]);
  return out;
}

// The result points into levels, so the array must still exist when the level is read through it.
const json* find(const json& levels, const std::string& id) {
  for (const json& l : levels) {
    if (l["id"] == id) return &l;
  }
  return nullptr;
}

TEST(KeyLevels, PriorDayLevelsMergeWithinTwoTicks) {
  // Prior day: high 110.0, its volume VAH row 439 -> top edge 110.0 + ... one tick apart.
  json prior = day("2026-03-03", 100.0, 110.0, 105.0);
  // Row 438 has its top edge at 439 * 0.25 = 109.75, one tick under the high. Both levels are in
  // the prior group, so PDH, appended first, is the one kept.
  prior["vp"] = {{"rows", json::array()}, {"poc", 420}, {"vah", 438}, {"val", 404}};  // VAH 109.75
  const json a = answer_of({prior, day("2026-03-04", 104.0, 106.0, 105.5)});
  const json levels = key_levels(a);
  const json* pdh = find(levels, "pdh");
  ASSERT_TRUE(pdh);
  EXPECT_EQ((*pdh)["label"], "PDH/PD VAH");
  EXPECT_EQ((*pdh)["price"], 110.0);
  EXPECT_FALSE(find(levels, "pdvah"));
  // No Chicago zone: no overnight or initial balance.
  EXPECT_FALSE(find(levels, "onh"));
  EXPECT_FALSE(find(levels, "ibh"));
  EXPECT_EQ(key_levels(answer_of({})), json::array());
  json no_tick = a;
  // A zero tick cannot price anything, so the answer is an empty array and not an error.
  no_tick["tick"] = 0;
  EXPECT_EQ(key_levels(no_tick), json::array());
}

TEST(KeyLevels, TpoProfileStandsInForAVolumeProfileWithoutPoc) {
  const json a = answer_of({day("2026-03-03", 100.0, 110.0, 105.0, nullptr, 400), day("2026-03-04", 104, 106, 105)});
  const json raw = raw_levels(a);
  const json* poc = find(raw, "pdpoc");
  ASSERT_TRUE(poc);
  EXPECT_EQ((*poc)["price"], 100.0);
  // POC and VAH share row 400 but not the price: the VAH is the row's top edge, 401 * 0.25.
  EXPECT_EQ((*find(raw, "pdvah"))["price"], 100.25);
}

TEST(KeyLevels, OvernightAndInitialBalanceOnChicagoTime) {
  // Running day 2026-03-04, session from 17:00 CT on 03-03 (23:00 UTC).
  json ref = day("2026-03-04", 100, 120, 110);
  ref["partial"] = true;
  ref["s0"] = 1772578800000;
  ref["s1"] = 1772661600000;
  // Builds 15-minute candles from the session start, bar n running from 99 + n/4 to 101 + n/4. The
  // rising prices make it visible which bars went into a level.
  auto with_tail = [&](int64_t until_ms) {
    json a = answer_of({day("2026-03-03", 90, 100, 95), ref}, "America/Chicago");
    json t = json::array(), h = json::array(), l = json::array();
    for (int64_t ts = 1772578800000; ts < until_ms; ts += 900000) {
      const double x = 100.0 + static_cast<double>((ts - 1772578800000) / 900000) * 0.25;
      t.push_back(ts);
      h.push_back(x + 1);
      l.push_back(x - 1);
    }
    a["tail15"] = {{"t", t}, {"h", h}, {"l", l}};
    return raw_levels(a);
  };
  const int64_t ib0 = 1772634600000;  // 08:30 CT
  // The end is exclusive, so the extra millisecond would admit a bar starting right at it. Here
  // the last bar starts at 09:00, inside the balance.
  const json at_0910 = with_tail(ib0 + 40 * 60000 + 1);
  EXPECT_TRUE(find(at_0910, "onh"));
  EXPECT_TRUE(find(at_0910, "onl"));
  EXPECT_FALSE(find(at_0910, "ibh"));  // the balance is not complete yet
  // This admits the bar starting at 09:30 sharp, the first one after the balance, which completes
  // it.
  const json at_0930 = with_tail(ib0 + 60 * 60000 + 1);
  ASSERT_TRUE(find(at_0930, "ibh"));
  EXPECT_EQ((*find(at_0930, "ibh"))["t0"], ib0);
  EXPECT_EQ((*find(at_0930, "onh"))["t0"], 1772578800000);
  // 08:30 is bar 62, 09:15 is bar 65: IBH = 100 + 65/4 + 1, IBL = 100 + 62/4 - 1.
  EXPECT_EQ((*find(at_0930, "ibh"))["price"], 117.25);
  EXPECT_EQ((*find(at_0930, "ibl"))["price"], 114.5);
  // The last overnight bar is 61, giving 100 + 61/4 + 1 = 116.25; the low comes from bar 0.
  EXPECT_EQ((*find(at_0930, "onh"))["price"], 116.25);
  EXPECT_EQ((*find(at_0930, "onl"))["price"], 99.0);
}

TEST(KeyLevels, PreviousWeekOnlyWhenTheAnswerReachesBeforeIt) {
  // Reference Wednesday 2026-03-04: the previous week is 02-23 .. 02-27.
  const json partial = answer_of({day("2026-02-26", 10, 20, 15), day("2026-02-27", 12, 30, 15),
                                  day("2026-03-03", 14, 16, 15), day("2026-03-04", 14, 16, 15)});
  EXPECT_FALSE(find(raw_levels(partial), "pwh"));
  // 02-20 lies before the week and opens the way for its levels. Its own range of 1 to 50 is wider
  // than the week's, so it would show if it were counted.
  const json whole = answer_of({day("2026-02-20", 1, 50, 15), day("2026-02-26", 10, 20, 15),
                                day("2026-02-27", 12, 30, 15), day("2026-03-04", 14, 16, 15)});
  const json raw = raw_levels(whole);
  ASSERT_TRUE(find(raw, "pwh"));
  EXPECT_EQ((*find(raw, "pwh"))["price"], 30.0);
  EXPECT_EQ((*find(raw, "pwl"))["price"], 10.0);
}

TEST(KeyLevels, NakedPocsNearestFirstNewerOnTiesAtMostSix) {
  // POC rows in ticks (tick 0.25): 30, 31, 32, 34, 35, 36, 50 (traded through later) and 29.
  json days = json::array();
  const std::vector<int> pocs = {120, 124, 128, 136, 140, 144, 200, 116};
  for (size_t i = 0; i < pocs.size(); ++i) {
    // The 70 to 71 range stays clear of the POC prices, so these days do not touch one another's.
    days.push_back(day("2026-02-" + std::to_string(10 + i), 70, 71, 70.5, pocs[i]));
  }
  days.push_back(day("2026-02-20", 49, 51, 50, nullptr));  // trades through 50.0
  json ref = day("2026-02-23", 32.9, 33.1, 33.0);  // last 33.0: 32 and 34 tie
  days.push_back(ref);
  const json raw = raw_levels(answer_of(days));
  std::vector<std::string> naked;
  for (const json& l : raw) {
    if (l["group"] == "naked") naked.push_back(l["label"]);
  }
  // Distances from 33 are 1 for 34 and 32, 2 for 35 and 31, 3 for 36 and 30; in each pair the
  // newer day leads. The POC at 29, distance 4, would be the seventh and is cut.
  EXPECT_EQ(naked, (std::vector<std::string>{"nPOC 02-13", "nPOC 02-12", "nPOC 02-14", "nPOC 02-11", "nPOC 02-15",
                                             "nPOC 02-10"}));
}

TEST(KeyLevels, CompositePocMissedByThePeakTestIsStillOffered) {
  // A flat profile with a broad top: no row stands out 1.8 times the average.
  json rows = json::array();
  for (int64_t t = 400; t <= 420; ++t) rows.push_back(json::array({t, t == 410 ? 12.0 : 10.0}));
  json a = day("2026-03-03", 100, 105, 102.5);
  a["vp"]["rows"] = rows;
  json b = day("2026-03-04", 102, 103, 102.5);
  // The running day is left out of the composite, so the profile and the start time come from the
  // first day alone.
  b["partial"] = true;
  const json raw = raw_levels(answer_of({a, b}));
  const json* hvn = find(raw, "hvn:410");
  ASSERT_TRUE(hvn);
  EXPECT_EQ((*hvn)["price"], 102.5);
  EXPECT_EQ((*hvn)["t0"], 1000);
}

TEST(KeyLevels, MergeKeepsTheMoreImportantLevelAndJoinsLabelsOnce) {
  const json levels = {
      {{"id", "npoc:x"}, {"kind", "npoc"}, {"label", "nPOC"}, {"price", 10.0}, {"t0", 1}, {"group", "naked"},
       {"zone", nullptr}},
      {{"id", "hvn:40"}, {"kind", "hvn"}, {"label", "HVN"}, {"price", 10.25}, {"t0", 2}, {"group", "node"},
       {"zone", {10.25, 10.5}}},
      {{"id", "pdh"}, {"kind", "pdh"}, {"label", "PDH"}, {"price", 10.5}, {"t0", 3}, {"group", "prior"},
       {"zone", nullptr}},
      {{"id", "odd"}, {"kind", "x"}, {"label", "PDH"}, {"price", 10.4}, {"t0", 4}, {"group", "other"},
       {"zone", nullptr}},
      {{"id", "far"}, {"kind", "x"}, {"label", "FAR"}, {"price", 9.25}, {"t0", 5}, {"group", "prior"},
       {"zone", nullptr}},
  };
  // The tolerance is 0.5. PDH at 10.5 is taken before the less important groups, so nPOC at 10.0
  // and HVN at 10.25 join it, while FAR at 9.25 is 1.25 away and stays alone.
  const json merged = merge_levels(levels, 0.25);
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"far", "pdh"}));
  // The level with the unknown group comes last and also reads PDH, so it merges without adding
  // its label again.
  EXPECT_EQ(merged[1]["label"], "PDH/nPOC/HVN");
  EXPECT_EQ(merged[1]["zone"], (json{10.25, 10.5}));
  EXPECT_EQ(merged[1]["t0"], 3);
}

TEST(FiveMinuteNotes, NoneSinceAndGaps) {
  json days = json::array();
  for (int i = 1; i <= 5; ++i) days.push_back({{"date", "2026-03-0" + std::to_string(i)}, {"start", i}});
  days.push_back({{"date", "2026-03-09"}, {"start", 0}});  // no 15-minute candles: not counted
  // The second argument holds the indices of the days that have five-minute bars.
  EXPECT_EQ(five_minute_notes(days, {}), (std::vector<std::string>{std::string(NOTE_5M_NONE)}));
  EXPECT_TRUE(five_minute_notes(json::array({{{"date", "x"}, {"start", 0}}}), {}).empty());
  EXPECT_TRUE(five_minute_notes(days, {0, 1, 2, 3, 4}).empty());
  // Index 2 is 03-03, the first day with bars: the two days before it fall under the since note,
  // and index 3, between days with bars, is a gap.
  EXPECT_EQ(five_minute_notes(days, {2, 4}),
            (std::vector<std::string>{"the feed holds 5-minute bars only since 2026-03-03 - older days show their profiles",
                                      "the feed sent no 5-minute bars yet for 2026-03-04 - that day shows its profiles"}));
  // The first day has bars, so there is no since note. Indices 1, 2 and 4 are gaps, the last one
  // although no later counted day has bars.
  EXPECT_EQ(five_minute_notes(days, {0, 3}),
            (std::vector<std::string>{
                "the feed sent no 5-minute bars yet for 2026-03-02, 2026-03-03, 2026-03-05 - those days show their "
                "profiles"}));
}

}  // namespace
}  // namespace qzv::analytics_days
