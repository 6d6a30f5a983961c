/*
 * Pins the shipped 2026 release table, and the markers built from it, to literal counts, epoch
 * values and titles, so an edit to the table has to be matched by the numbers here. The TEST_P
 * cases run once per clock and compare with the same literals each time, which makes the two
 * clocks agree with each other as well as with the expected instants. The plain TEST cases cover
 * what needs no forced clock: zone availability, impact levels and the text of the rows.
 */
#include "analytics/macro_calendar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/tz_database.hpp"

namespace mc = qzv::macro_calendar;

namespace {

// Every time check runs with the database zone and with the daylight-saving rule.
class MacroCalendar : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { mc::force_fallback_zone(GetParam()); }
  // The switch outlives a single test, so it is turned off again here; otherwise a case run later
  // would inherit the rule-based clock.
  void TearDown() override { mc::force_fallback_zone(false); }
};

std::vector<std::string> keys_dates(const std::vector<mc::MacroMarker>& ms) {
  std::vector<std::string> out;
  // Dropping the first five characters removes the year and its dash: "2026-01-05" becomes
  // "01-05".
  for (const auto& m : ms) out.push_back(m.key + " " + m.date.substr(5));
  return out;
}

TEST(MacroCalendarZone, DatabaseZoneIsAvailableHere) {
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  EXPECT_TRUE(mc::database_zone_available());
}

TEST_P(MacroCalendar, RowsAndMarkerCounts) {
  const auto rows = mc::rows();
  ASSERT_EQ(rows.size(), 139u);
  int released = 0, scheduled = 0, notes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.status == "released") {
      ++released;
      // ISO dates are zero-padded, so comparing them as text orders them by time. A row dated
      // exactly on LIST_AS_OF must still be scheduled, as the other branch accepts equality.
      EXPECT_LT(r.date, std::string{mc::LIST_AS_OF}) << r.date;
    } else {
      EXPECT_EQ(r.status, "scheduled");
      EXPECT_GE(r.date, std::string{mc::LIST_AS_OF}) << r.date;
      ++scheduled;
    }
    if (!r.note.empty()) ++notes;
    EXPECT_LE(r.date, std::string{mc::KNOWN_UNTIL});
    if (i > 0) {
      // Date and time joined also sort as text: "2026-01-2208:30" comes before "2026-01-2210:00".
      // Equal values pass, since releases may share a minute.
      EXPECT_LE(rows[i - 1].date + rows[i - 1].time, r.date + r.time);
    }
  }
  EXPECT_EQ(released, 103);
  EXPECT_EQ(scheduled, 36);
  EXPECT_EQ(notes, 30);

  const auto all = mc::markers(std::nullopt, std::nullopt);
  // Eight fewer than the 139 rows, because a press conference gets no marker of its own and
  // appears as press_time on the decision's marker.
  ASSERT_EQ(all.size(), 131u);
  // t2 counts whatever is not tier 1, so the two totals add up to the 131 markers.
  int t1 = 0, t2 = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    (all[i].tier == 1 ? t1 : t2)++;
    EXPECT_NE(all[i].key, "fomc_press");
    EXPECT_FALSE(all[i].url.empty());
    if (i > 0) {
      // The order is strict: two markers with the same ts and the same key would fail, so this
      // also rules out duplicates.
      EXPECT_TRUE(all[i - 1].ts < all[i].ts || (all[i - 1].ts == all[i].ts && all[i - 1].key < all[i].key));
    }
  }
  EXPECT_EQ(t1, 35);
  EXPECT_EQ(t2, 96);
}

TEST_P(MacroCalendar, MergedFomcMarker) {
  // Both bounds are inclusive, so a window of one instant picks out the marker at 19:00 UTC, which
  // is 14:00 in New York in winter.
  const auto ms = mc::markers(1769626800000, 1769626800000);
  ASSERT_EQ(ms.size(), 1u);
  const auto& m = ms[0];
  EXPECT_EQ(m.id, "macro:2026-01-28:fomc");
  EXPECT_EQ(m.key, "fomc");
  EXPECT_EQ(m.tier, 1);
  EXPECT_EQ(m.ts, 1769626800000);
  EXPECT_EQ(m.time, "14:00");
  EXPECT_EQ(m.title, "FOMC rate decision + press conference");
  EXPECT_EQ(m.press_time, std::optional<std::string>{"14:30"});
  // Thirty minutes after the decision: 1769626800000 + 1800000.
  EXPECT_EQ(m.press_ts, std::optional<int64_t>{1769628600000});
  EXPECT_EQ(m.ref, "Jan 27-28");
  EXPECT_EQ(m.status, "released");
  // Markers other than merged decisions carry no press time.
  const auto cpi = mc::markers(1768311000000, 1768311000000);
  ASSERT_EQ(cpi.size(), 1u);
  EXPECT_FALSE(cpi[0].press_time.has_value());
  EXPECT_FALSE(cpi[0].press_ts.has_value());
}

TEST_P(MacroCalendar, Epochs) {
  struct Case {
    const char* day;
    const char* time;
    int64_t ts;
  };
  // The cases sit on both sides of the clock changes: 08:30 is 13:30 UTC in January but 12:30 UTC
  // on March 11, and 10:00 on November 2 is 15:00 UTC again.
  const Case cases[] = {
      {"2026-01-13", "08:30", 1768311000000},  // CPI, standard time
      {"2026-03-11", "08:30", 1773232200000},  // CPI, daylight time from March 8
      {"2026-11-02", "10:00", 1793631600000},  // ISM after the November change
      {"2026-01-22", "08:30", 1769088600000},  // GDP
      {"2026-01-22", "10:00", 1769094000000},  // PCE
      {"2026-12-30", "14:00", 1798657200000},  // the last marker
  };
  for (const auto& c : cases) EXPECT_EQ(mc::et_to_utc_ms(c.day, c.time), c.ts) << c.day << " " << c.time;
  // Both ways agree on every row of the table.
  for (const auto& m : mc::markers(std::nullopt, std::nullopt)) {
    EXPECT_EQ(mc::et_date(m.ts), m.date) << m.id;
  }
  // The first input has the right shape but names a day that doesn't exist; the second lacks the
  // leading zero of the hour.
  EXPECT_THROW(mc::et_to_utc_ms("2026-02-30", "08:30"), std::invalid_argument);
  EXPECT_THROW(mc::et_to_utc_ms("2026-01-01", "8:30"), std::invalid_argument);
}

TEST_P(MacroCalendar, JanuaryWindow) {
  const int64_t from = mc::et_to_utc_ms("2026-01-01", "00:00");
  // markers() includes its upper bound, so one millisecond is taken off to keep midnight of
  // February 1 out.
  const int64_t to = mc::et_to_utc_ms("2026-02-01", "00:00") - 1;  // half-open month
  EXPECT_EQ(keys_dates(mc::markers(from, to)),
            (std::vector<std::string>{"ism_mfg 01-05", "ism_services 01-07", "jolts 01-07", "nfp 01-09",
                                      "cpi 01-13", "ppi 01-14", "retail_sales 01-14", "gdp 01-22",
                                      "pce 01-22", "fomc 01-28", "ppi 01-30"}));
}

TEST_P(MacroCalendar, Upcoming) {
  const auto ms = mc::upcoming(1772366400000, 8);  // 2026-03-01 12:00 UTC
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : ms) got.emplace_back(m.key, m.ts);
  // Ties are settled by key: nfp precedes retail_sales at 1772803800000, and gdp precedes pce at
  // 1773405000000.
  const std::vector<std::pair<std::string, int64_t>> want{
      {"ism_mfg", 1772463600000}, {"ism_services", 1772636400000}, {"nfp", 1772803800000},
      {"retail_sales", 1772803800000}, {"cpi", 1773232200000}, {"gdp", 1773405000000},
      {"pce", 1773405000000}, {"jolts", 1773410400000}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(mc::upcoming(1772366400000).size(), 5u);
}

TEST_P(MacroCalendar, BoundsAndEdges) {
  // Bounds equal to a ts include it.
  EXPECT_EQ(mc::markers(1768311000000, 1768311000000).size(), 1u);
  // One millisecond between CPI (01-13) and PPI/retail (01-14) holds nothing.
  EXPECT_TRUE(mc::markers(1768311000001, 1768311000002).empty());
  // Now equal to the last marker's ts still returns it, and asking for eight yields just the one
  // left. A millisecond later the result is empty.
  const auto at_end = mc::upcoming(1798657200000, 8);
  ASSERT_EQ(at_end.size(), 1u);
  EXPECT_EQ(at_end[0].key, "fomc_minutes");
  EXPECT_TRUE(mc::upcoming(1798657200001, 8).empty());
  EXPECT_TRUE(mc::upcoming(0, -1).empty());
  EXPECT_TRUE(mc::upcoming(0, 0).empty());
  // 03:00 UTC less five hours is 22:00 of the day before, so the New York date falls in the
  // previous year.
  EXPECT_EQ(mc::et_date(1767236400000), "2025-12-31");  // 2026-01-01 03:00 UTC
  EXPECT_EQ(mc::et_date(1767243600000), "2026-01-01");  // 05:00 UTC is midnight ET
}

// The parameter goes straight to force_fallback_zone: false runs as "Database", true as "Rule".
INSTANTIATE_TEST_SUITE_P(Clocks, MacroCalendar, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rule" : "Database"; });

TEST(MacroCalendarImpact, Table) {
  EXPECT_EQ(mc::impact_of(1), "high");
  EXPECT_EQ(mc::impact_of(2), "medium");
  EXPECT_EQ(mc::impact_of(3), "low");
  EXPECT_EQ(mc::impact_of(0), "low");
  // The text "1" picks the string_view overload and gives "low", although the integer 1 gives
  // "high".
  EXPECT_EQ(mc::impact_of("1"), "low");
  EXPECT_EQ(mc::tier_of("unknown_key"), 2);
  EXPECT_EQ(mc::tier_of("jackson_hole"), 1);
}

TEST(MacroCalendarTable, TitlesAndReferences) {
  const auto rows = mc::rows();
  // The pointers refer to elements of rows, which must stay alive and unchanged while the map is
  // used. Each list keeps table order, so front() is a key's earliest row and back() its latest.
  std::map<std::string, std::vector<const mc::Row*>> by_key;
  for (const auto& r : rows) by_key[r.key].push_back(&r);
  // Counted before the lookups below, because operator[] would add an entry for a missing key.
  EXPECT_EQ(by_key.size(), 14u);
  EXPECT_EQ(by_key["gdp"].front()->title, "GDP Q3 2025 updated estimate");
  EXPECT_EQ(by_key["gdp"][1]->title, "GDP Q4 2025 advance estimate");
  EXPECT_EQ(by_key["gdp"].back()->ref, "Q3 2026 third");
  EXPECT_EQ(by_key["pce"].front()->ref, "Oct+Nov 2025");
  EXPECT_EQ(by_key["pce"].front()->time, "10:00");
  EXPECT_EQ(by_key["pce"][1]->ref, "Dec 2025");
  EXPECT_EQ(by_key["ppi"].front()->ref, "Nov 2025");
  EXPECT_EQ(by_key["jolts"].back()->ref, "Oct 2026");
  EXPECT_EQ(by_key["cpi"].back()->ref, "Nov 2026");
  EXPECT_EQ(by_key["fomc_minutes"].back()->ref, "Dec 8-9");
  EXPECT_EQ(by_key["fomc_press"][1]->ref, "Mar 17-18 (SEP)");
}

}  // namespace
