#include <gtest/gtest.h>

#include <string>

#include "analytics/options_flow.hpp"
#include "testing/tz_database.hpp"

namespace qzv::options_flow {
namespace {

// Every time check runs twice: against the time-zone database and against the
// rule-based zone that takes its place when the database lacks America/New_York.
class NyClock : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_fallback_zone(GetParam()); }
  void TearDown() override { force_fallback_zone(false); }
};

INSTANTIATE_TEST_SUITE_P(Zones, NyClock, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "fallback" : "database"); });

TEST(NyZone, TheDatabaseZoneIsChosenAndTheSwitchForcesTheRules) {
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  EXPECT_TRUE(ny_zone_is_database()) << "install tzdata: America/New_York is missing";
  force_fallback_zone(true);
  EXPECT_FALSE(ny_zone_is_database());
  force_fallback_zone(false);
  EXPECT_TRUE(ny_zone_is_database());
}

TEST_P(NyClock, FetchWindowAndTheShortTexts) {
  // Martin Luther King Day does not close the window.
  EXPECT_TRUE(in_window(1768831200000));
  EXPECT_FALSE(in_window(1772231400000));  // Friday 17:30
  EXPECT_TRUE(in_window(1772197200000));   // Friday 08:00
  EXPECT_FALSE(in_window(1772231400000 - 60'000 + 86'400'000));  // Saturday 17:29

  struct Case {
    int64_t (*fn)(int64_t);
    int64_t at, want;
  };
  const Case cases[] = {
      {&last_window_open, 1772456340000, 1772197200000},  // Monday 07:59 -> Friday 08:00
      {&last_window_open, 1772298000000, 1772197200000},  // Saturday noon
      {&last_window_open, 1772456400000, 1772456400000},  // Monday 08:00 exactly
      {&next_window_open, 1772197200000, 1772456400000},  // Friday 08:00 -> Monday 08:00 EST
      {&basis_time, 1772486099000, 1772485199000},        // 16:14:59 -> 15:59:59
      {&basis_time, 1795802700000, 1795802399000},        // day after Thanksgiving 13:05 -> 12:59:59
      {&basis_time, 1772467200000, 1772467200000},        // 11:00 stays
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.at), c.want) << c.at;

  EXPECT_EQ(ny_ms({2026, 7, 6}, 8, 0), 1783339200000);  // 12:00 UTC in summer
  EXPECT_EQ(ny_ms({2026, 3, 2}, 8, 0), 1772456400000);  // 13:00 UTC in winter

  const int64_t now = ny_ms({2026, 3, 2}, 16, 30);
  EXPECT_EQ(et_text(ny_ms({2026, 3, 2}, 16, 14), now), "16:14 ET");
  EXPECT_EQ(et_text(ny_ms({2026, 2, 27}, 16, 14), now), "Fri 27 Feb 16:14 ET");
  EXPECT_EQ(et_text(ny_ms({2026, 3, 1}, 23, 59), ny_ms({2026, 3, 2}, 0, 1)), "Sun 1 Mar 23:59 ET");
  EXPECT_EQ(et_text(ny_ms({2026, 3, 2}, 0, 5), now), "00:05 ET");
}

TEST_P(NyClock, ReadsCboeTimes) {
  EXPECT_EQ(utc_text_ms("2026-03-02 15:15:02"), 1772464502000);
  EXPECT_EQ(utc_text_ms("  2026-03-02T15:15:02 "), 1772464502000);
  EXPECT_EQ(utc_text_ms("2026-03-02 10:15:02-05:00"), 1772464502000);
  EXPECT_EQ(ny_text_ms("2026-03-02T10:00:00"), 1772463600000);
  EXPECT_EQ(ny_text_ms("2026-03-02T15:00:00+00:00"), 1772463600000);
  EXPECT_EQ(ny_text_ms("2026-07-06T08:00"), 1783339200000);
  EXPECT_EQ(ny_text_ms("2026-03-02T10:00:00.250"), 1772463600250);
  for (const char* bad : {"", "  ", "yesterday", "2026-13-02 10:00:00", "2026-03-02T25:00", "2026-03-02T10:00:00+5"}) {
    EXPECT_FALSE(utc_text_ms(bad).has_value()) << bad;
    EXPECT_FALSE(ny_text_ms(bad).has_value()) << bad;
  }
  // Only the UTC reader turns blanks into the separator.
  EXPECT_FALSE(ny_text_ms("2026-03-02 10:00:00 x").has_value());
  EXPECT_EQ(ny_day(1772463600000), "2026-03-02");
  EXPECT_EQ(ny_day(ny_ms({2026, 3, 2}, 0, 0) - 1), "2026-03-01");
  const NyLocal t = ny_local(1783339200000);
  EXPECT_EQ(t.hour, 8);
  EXPECT_TRUE(t.dst);
  EXPECT_EQ(t.weekday, 0);
}

TEST(NyCalendar, HolidaysAndEarlyCloses) {
  struct Case {
    Date d;
    bool holiday, early;
  };
  const Case cases[] = {
      {{2022, 1, 1}, false, false},   // a Saturday New Year gives no holiday
      {{2021, 12, 31}, false, false}, // and the Friday before stays a session
      {{2023, 1, 2}, true, false},    // a Sunday New Year moves to Monday
      {{2021, 12, 24}, true, false},  // Christmas on a Saturday
      {{2026, 7, 3}, true, false},    // 4 July on a Saturday
      {{2025, 7, 3}, false, true},    // a Thursday 3 July
      {{2026, 12, 24}, false, true},  // a Thursday 24 December
      {{2021, 6, 18}, false, false},  // Juneteenth starts in 2022
      {{2022, 6, 20}, true, false},
      {{2026, 11, 26}, true, false},  // Thanksgiving
      {{2026, 11, 27}, false, true},
      {{2026, 4, 3}, true, false},    // Good Friday
      {{2024, 3, 29}, true, false},
      {{2026, 1, 19}, true, false},   // Martin Luther King Day
      {{2026, 2, 16}, true, false},   // Presidents Day
      {{2026, 5, 25}, true, false},   // Memorial Day
      {{2026, 9, 7}, true, false},    // Labor Day
      {{2026, 12, 25}, true, false},
      {{2026, 3, 2}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(us_market_holiday(c.d), c.holiday) << iso_date(c.d);
    EXPECT_EQ(early_close(c.d), c.early) << iso_date(c.d);
  }
}

TEST(NyCalendar, SessionsBetween) {
  struct Case {
    const char *a, *b;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"2021-12-30", "2022-01-03", 1},
      {"2026-03-02", "2026-03-03", 0},
      {"2026-02-27", "2026-03-02", 0},
      {"2026-03-04", "2026-03-06", 1},
      {"2026-04-01", "2026-04-06", 1},
      {"2026-03-06", "2026-03-02", 0},
      {"2026-02-30", "2026-03-02", std::nullopt},
      {"2026-03-02", "soon", std::nullopt},
      {"", "2026-03-02", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions_between(c.a, c.b), c.want) << c.a << " " << c.b;
}

// The rule-based zone must give the database's instants for every whole hour of New
// York wall time from 2007 on, apart from the spring hour that does not exist, and
// the database's wall time for every whole hour of UTC.
TEST(NyZone, FallbackAgreesWithTheDatabase) {
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  ASSERT_TRUE(ny_zone_is_database());
  int64_t compared = 0;
  for (int64_t day = day_number({2007, 1, 1}); day <= day_number({2037, 12, 31}); ++day) {
    const NyLocal noon = ny_local(day * DAY_MS + 17 * 3'600'000);
    for (int h = 0; h < 24; ++h) {
      force_fallback_zone(false);
      const int64_t db = ny_ms(noon.date, h, 0);
      const NyLocal db_local = ny_local(day * DAY_MS + h * 3'600'000);
      force_fallback_zone(true);
      const int64_t rules = ny_ms(noon.date, h, 0);
      const NyLocal rules_local = ny_local(day * DAY_MS + h * 3'600'000);
      force_fallback_zone(false);
      ASSERT_EQ(db_local.utc_offset_s, rules_local.utc_offset_s) << day << " " << h << " UTC";
      ASSERT_EQ(db_local.hour, rules_local.hour);
      const bool spring_gap = noon.date.month == 3 && h == 2 && db != rules;
      if (spring_gap) {
        EXPECT_EQ(rules + 3'600'000, db);
        EXPECT_EQ(weekday_of(noon.date), 6);
        continue;
      }
      ASSERT_EQ(db, rules) << iso_date(noon.date) << " " << h << ":00";
      ++compared;
    }
  }
  EXPECT_EQ(compared, (day_number({2037, 12, 31}) - day_number({2007, 1, 1}) + 1) * 24 - 31);
}

}  // namespace
}  // namespace qzv::options_flow
