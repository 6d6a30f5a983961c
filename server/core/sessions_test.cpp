#include "core/sessions.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "testing/tz_database.hpp"

namespace qzv::sessions {
namespace {

constexpr int64_t MIN_MS = 60'000;
constexpr int64_t HOUR_MS = 3'600'000;
constexpr int64_t DAY_MS = 86'400'000;

// Epoch ms of a UTC wall-clock time.
int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  const date::sys_days day{date::year{y} / date::month{mo} / date::day{d}};
  return day.time_since_epoch().count() * DAY_MS + h * HOUR_MS + mi * MIN_MS + s * 1000 + ms;
}

const Zone& database_zone() {
  static const std::optional<Zone> zone = Zone::from_database("America/Chicago");
  if (!zone) throw std::runtime_error("the time-zone database lacks America/Chicago (install tzdata)");
  return *zone;
}

struct ZoneCase {
  const char* label;
  const Zone& (*zone)();
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.label; }

class BothZones : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override {
    if (GetParam().zone == &database_zone) QZV_SKIP_WITHOUT_TZ_DATABASE();
  }
  const Zone& zone() const { return GetParam().zone(); }
};

INSTANTIATE_TEST_SUITE_P(Zones, BothZones,
                         ::testing::Values(ZoneCase{"database", &database_zone},
                                           ZoneCase{"fallback", &Zone::fallback}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ExchangeZone, ChosenFromTheDatabaseWhenItHasTheZone) {
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  EXPECT_TRUE(database_zone().is_database());
  EXPECT_TRUE(EXCHANGE.is_database());
  EXPECT_EQ(EXCHANGE.name(), config::EXCHANGE_TZ);
  EXPECT_FALSE(Zone::fallback().is_database());
  EXPECT_FALSE(Zone::from_database("Nowhere/Atlantis").has_value());
}

#ifdef _WIN32
// Without a database the exchange clock keeps the rule-based zone.
TEST(ExchangeZone, WithoutTheDatabaseTheRulesKeepTheClock) {
  EXPECT_FALSE(Zone::from_database(config::EXCHANGE_TZ).has_value());
  EXPECT_FALSE(EXCHANGE.is_database());
  EXPECT_EQ(EXCHANGE.name(), Zone::fallback().name());
}
#endif

TEST_P(BothZones, ConvertsAroundTheChangesAsTheRulesSay) {
  struct Case {
    int64_t t;
    int hour, minute;
    const char* abbrev;
    int32_t offset_h;
  };
  const std::vector<Case> cases = {
      {utc(2024, 11, 3, 7, 30), 1, 30, "CST", -6},   // the repeated hour, second time
      {utc(2024, 11, 3, 6, 30), 1, 30, "CDT", -5},   // the repeated hour, first time
      {utc(2024, 11, 3, 6, 59, 59, 999), 1, 59, "CDT", -5},
      {utc(2024, 11, 3, 7, 0), 1, 0, "CST", -6},
      {utc(2024, 3, 10, 8, 30), 3, 30, "CDT", -5},
      {utc(2024, 3, 10, 7, 59, 59, 999), 1, 59, "CST", -6},
      {utc(2024, 3, 10, 8, 0), 3, 0, "CDT", -5},
      {utc(2026, 11, 1, 7, 30), 1, 30, "CST", -6},
      {utc(2026, 3, 8, 8, 30), 3, 30, "CDT", -5},
  };
  for (const auto& c : cases) {
    const ExchangeTime et = to_exchange(c.t, zone());
    EXPECT_EQ(et.hour, c.hour) << c.t;
    EXPECT_EQ(et.minute, c.minute) << c.t;
    EXPECT_EQ(et.abbrev, c.abbrev) << c.t;
    EXPECT_EQ(et.dst, std::string(c.abbrev) == "CDT") << c.t;
    EXPECT_EQ(et.utc_offset_s, c.offset_h * 3600) << c.t;
    EXPECT_EQ(to_ms(et), c.t);
  }
}

TEST_P(BothZones, ToExchangeKeepsFractionsWeekdayAndRoundTrips) {
  const int64_t t = utc(2024, 7, 4, 17, 5, 9, 123);  // a Thursday
  const ExchangeTime et = to_exchange(t, zone());
  EXPECT_EQ(et.year, 2024);
  EXPECT_EQ(et.month, 7);
  EXPECT_EQ(et.day, 4);
  EXPECT_EQ(et.hour, 12);
  EXPECT_EQ(et.second, 9);
  EXPECT_EQ(et.millisecond, 123);
  EXPECT_EQ(et.weekday, 3);
  EXPECT_EQ(to_ms(et), t);
  // Before the epoch the fields floor, they do not truncate toward zero.
  const ExchangeTime before = to_exchange(-1, zone());
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.hour, 17);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.millisecond, 999);
  EXPECT_EQ(to_ms(before), -1);
  EXPECT_THROW(to_exchange(std::numeric_limits<int64_t>::max(), zone()), std::out_of_range);
}

TEST_P(BothZones, SessionStartAtTheOpenBoundary) {
  struct Case {
    int64_t t, start;
  };
  const std::vector<Case> cases = {
      // Summer: 17:00 CDT is 22:00 UTC.
      {utc(2024, 7, 10, 21, 59, 59, 999), utc(2024, 7, 9, 22)},
      {utc(2024, 7, 10, 22), utc(2024, 7, 10, 22)},
      {utc(2024, 7, 10, 22, 0, 0, 1), utc(2024, 7, 10, 22)},
      // Winter: 17:00 CST is 23:00 UTC; the early hours of the exchange day.
      {utc(2024, 1, 10, 22, 59, 59, 999), utc(2024, 1, 9, 23)},
      {utc(2024, 1, 10, 23), utc(2024, 1, 10, 23)},
      {utc(2024, 1, 11, 5, 59), utc(2024, 1, 10, 23)},  // 23:59 CST
      {utc(2024, 1, 11, 6, 0), utc(2024, 1, 10, 23)},   // 00:00 CST next day
      // Weekends get no special treatment.
      {utc(2024, 1, 13, 12), utc(2024, 1, 12, 23)},  // Saturday morning: Friday's day
  };
  for (const auto& c : cases) EXPECT_EQ(session_start_ms(c.t, zone()), c.start) << c.t;
  // Another open time.
  EXPECT_EQ(session_start_ms(utc(2024, 7, 10, 13, 29), "08:30", zone()), utc(2024, 7, 9, 13, 30));
  EXPECT_EQ(session_start_ms(utc(2024, 7, 10, 13, 30), "08:30", zone()), utc(2024, 7, 10, 13, 30));
  EXPECT_EQ(session_start_ms(utc(2024, 7, 10, 4, 59), "00:00", zone()), utc(2024, 7, 9, 5));
}

TEST_P(BothZones, TradingDaysAcrossTheChangesLast23And25Hours) {
  // Opens on the Saturday before the second Sunday of March and before the first
  // Sunday of November, for several years.
  struct Case {
    int64_t open;  // 17:00 local on that Saturday
    int64_t hours;
  };
  const std::vector<Case> cases = {
      {utc(2024, 3, 9, 23), 23}, {utc(2024, 11, 2, 22), 25}, {utc(2025, 3, 8, 23), 23},
      {utc(2025, 11, 1, 22), 25}, {utc(2026, 3, 7, 23), 23}, {utc(2026, 10, 31, 22), 25},
  };
  for (const auto& c : cases) {
    const int64_t inside = c.open + 5 * HOUR_MS;
    EXPECT_EQ(session_start_ms(inside, zone()), c.open);
    EXPECT_EQ(session_end_ms(inside, zone()) - c.open, c.hours * HOUR_MS) << c.open;
    // The day after the change is an ordinary 24 hours again.
    const int64_t next = session_end_ms(inside, zone());
    EXPECT_EQ(session_end_ms(next, zone()) - next, 24 * HOUR_MS);
  }
  // The end is the next day's start.
  const int64_t t = utc(2024, 3, 10, 12);
  EXPECT_EQ(session_end_ms(t, zone()), session_start_ms(session_end_ms(t, zone()), zone()));
}

TEST_P(BothZones, PreviousStartIsTheStartOfTheMillisecondBefore) {
  std::vector<int64_t> times;
  for (int64_t base : {utc(2024, 3, 10, 12), utc(2024, 3, 11, 12), utc(2024, 11, 3, 12),
                       utc(2024, 11, 4, 12), utc(2025, 6, 1), utc(2025, 12, 31, 23, 59)}) {
    for (int64_t d = -30 * HOUR_MS; d <= 30 * HOUR_MS; d += 7 * HOUR_MS) times.push_back(base + d);
  }
  for (int64_t t : times) {
    for (const char* open : {"17:00", "08:30", "00:00"}) {
      const int64_t start = session_start_ms(t, open, zone());
      EXPECT_EQ(previous_session_start_ms(t, open, zone()), session_start_ms(start - 1, open, zone()))
          << t << " " << open;
      EXPECT_LE(start, t);
      EXPECT_GT(session_end_ms(t, open, zone()), t);
    }
  }
  // Across the March change: Sunday's day opened Saturday 17:00 CST, and the
  // day before it opened Friday 17:00 CST.
  EXPECT_EQ(previous_session_start_ms(utc(2024, 3, 10, 22, 30), zone()), utc(2024, 3, 9, 23));
  EXPECT_EQ(previous_session_start_ms(utc(2024, 3, 10, 21, 30), zone()), utc(2024, 3, 8, 23));
}

TEST_P(BothZones, RthWindowBounds) {
  config::InstrumentSpec es;
  es.root = "ES";
  es.rth_start = "08:30";
  es.rth_end = "15:00";
  // 08:30 CDT = 13:30 UTC, 15:00 CDT = 20:00 UTC.
  const int64_t t = utc(2024, 7, 10, 15);
  EXPECT_EQ(rth_window_ms(t, es, zone()), std::make_pair(utc(2024, 7, 10, 13, 30), utc(2024, 7, 10, 20)));
  EXPECT_TRUE(in_rth(utc(2024, 7, 10, 13, 30), es, zone()));
  EXPECT_FALSE(in_rth(utc(2024, 7, 10, 13, 29, 59, 999), es, zone()));
  EXPECT_TRUE(in_rth(utc(2024, 7, 10, 19, 59, 59, 999), es, zone()));
  EXPECT_FALSE(in_rth(utc(2024, 7, 10, 20), es, zone()));  // 15:00:00.000 is outside
  // In winter the same wall-clock times are an hour later in UTC.
  EXPECT_TRUE(in_rth(utc(2024, 1, 10, 20, 30), es, zone()));
  EXPECT_FALSE(in_rth(utc(2024, 1, 10, 21), es, zone()));

  // Crypto pairs: 00:00 to 23:59 leaves the last minute of each day outside.
  EXPECT_TRUE(in_rth(utc(2024, 7, 11, 4, 58, 59, 999), "00:00", "23:59", zone()));  // 23:58:59.999
  EXPECT_FALSE(in_rth(utc(2024, 7, 11, 4, 59, 30), "00:00", "23:59", zone()));      // 23:59:30
  EXPECT_TRUE(in_rth(utc(2024, 7, 11, 5), "00:00", "23:59", zone()));               // 00:00

  // A window across midnight opens on the calendar day of the time: after midnight
  // the time belongs to the window that opens later that day.
  const auto night = rth_window_ms(utc(2024, 7, 11, 6), "17:00", "16:00", zone());  // 01:00 CDT
  EXPECT_EQ(night, std::make_pair(utc(2024, 7, 11, 22), utc(2024, 7, 12, 21)));
  EXPECT_FALSE(in_rth(utc(2024, 7, 11, 6), "17:00", "16:00", zone()));
  EXPECT_TRUE(in_rth(utc(2024, 7, 11, 23), "17:00", "16:00", zone()));
  // Equal bounds: a full day.
  const auto full = rth_window_ms(utc(2024, 7, 11, 12), "09:00", "09:00", zone());
  EXPECT_EQ(full.second - full.first, DAY_MS);
  // On the day of the March change the crypto window is an hour shorter.
  const auto march = rth_window_ms(utc(2024, 3, 10, 12), "00:00", "23:59", zone());
  EXPECT_EQ(march, std::make_pair(utc(2024, 3, 10, 6), utc(2024, 3, 11, 4, 59)));
}

TEST_P(BothZones, MalformedTimesThrow) {
  const std::vector<std::string> bad = {"", "1700", "17:00:00", "ab:cd", "24:00", "17:60",
                                        ":", "17:", ":30", "17:3x", "-1:00", "1 7:00"};
  for (const auto& open : bad) {
    EXPECT_THROW(session_start_ms(0, open, zone()), std::invalid_argument) << open;
    EXPECT_THROW(session_end_ms(0, open, zone()), std::invalid_argument) << open;
    EXPECT_THROW(previous_session_start_ms(0, open, zone()), std::invalid_argument) << open;
    EXPECT_THROW(rth_window_ms(0, open, "15:00", zone()), std::invalid_argument) << open;
    EXPECT_THROW(in_rth(0, "08:30", open, zone()), std::invalid_argument) << open;
  }
  // Single digits and surrounding blanks are integers too.
  EXPECT_EQ(session_start_ms(utc(2024, 7, 10, 15), "8:30", zone()), utc(2024, 7, 10, 13, 30));
  EXPECT_EQ(session_start_ms(utc(2024, 7, 10, 15), " 08 : 30 ", zone()), utc(2024, 7, 10, 13, 30));
}

TEST_P(BothZones, ExchangeClockBlock) {
  const int64_t summer = utc(2024, 7, 4, 12, 34, 56, 999);
  const json block = exchange_clock(summer, zone());
  const json expected = {{"epoch_ms", summer},
                         {"exchange", "2024-07-04 07:34:56"},
                         {"exchange_tz", "CDT"},
                         {"utc", "2024-07-04 12:34:56"},
                         {"session_start", utc(2024, 7, 3, 22)},
                         {"session_end", utc(2024, 7, 4, 22)}};
  EXPECT_EQ(block.dump(), expected.dump());  // keys in this order

  const json winter = exchange_clock(utc(2024, 1, 15, 23, 59, 59, 999), zone());
  EXPECT_EQ(winter["exchange"], "2024-01-15 17:59:59");
  EXPECT_EQ(winter["exchange_tz"], "CST");
  EXPECT_EQ(winter["utc"], "2024-01-15 23:59:59");
  EXPECT_EQ(winter["session_start"], utc(2024, 1, 15, 23));
  EXPECT_EQ(winter["session_end"], utc(2024, 1, 16, 23));

  const json before_epoch = exchange_clock(-1, zone());
  EXPECT_EQ(before_epoch["exchange"], "1969-12-31 17:59:59");
  EXPECT_EQ(before_epoch["utc"], "1969-12-31 23:59:59");
}

TEST(ZoneAgreement, FallbackMatchesTheDatabaseOverYears) {
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  const Zone& db = database_zone();
  const Zone& fb = Zone::fallback();
  // Every 37 minutes from 2007 to 2030, plus each change instant and its neighbours.
  std::vector<int64_t> times;
  for (int64_t t = utc(2007, 1, 1); t < utc(2031, 1, 1); t += 37 * MIN_MS) times.push_back(t);
  for (int y = 2007; y <= 2030; ++y) {
    const auto second_sunday_march = date::sys_days{date::year{y} / date::March / date::Sunday[2]};
    const auto first_sunday_nov = date::sys_days{date::year{y} / date::November / date::Sunday[1]};
    const int64_t starts = second_sunday_march.time_since_epoch().count() * DAY_MS + 8 * HOUR_MS;
    const int64_t ends = first_sunday_nov.time_since_epoch().count() * DAY_MS + 7 * HOUR_MS;
    for (int64_t change : {starts, ends}) {
      for (int64_t d : std::initializer_list<int64_t>{-HOUR_MS, -1, 0, 1, HOUR_MS}) times.push_back(change + d);
    }
  }
  int compared = 0;
  for (int64_t t : times) {
    const ZoneInfo a = db.at(t);
    const ZoneInfo b = fb.at(t);
    ASSERT_EQ(a.utc_offset_s, b.utc_offset_s) << t;
    ASSERT_EQ(a.dst, b.dst) << t;
    ASSERT_EQ(a.abbrev, b.abbrev) << t;
    ++compared;
  }
  EXPECT_GT(compared, 300000);
}

TEST(ZoneAgreement, LocalToUtcAgreesOutsideTheSkippedHour) {
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  const Zone& db = database_zone();
  const Zone& fb = Zone::fallback();
  // Local wall-clock times are encoded as if the wall clock were UTC.
  for (int64_t local = utc(2007, 1, 1); local < utc(2031, 1, 1); local += 15 * MIN_MS) {
    const date::year_month_day ymd{date::floor<date::days>(date::sys_time<std::chrono::milliseconds>{
        std::chrono::milliseconds{local}})};
    const auto march = date::sys_days{ymd.year() / date::March / date::Sunday[2]};
    const int64_t gap_start = march.time_since_epoch().count() * DAY_MS + 2 * HOUR_MS;
    if (local >= gap_start && local < gap_start + HOUR_MS) {
      // The skipped hour: the database takes the offset before the change (CST),
      // the rule-based zone reads it as daylight time.
      EXPECT_EQ(db.local_to_utc_ms(local), local + 6 * HOUR_MS);
      EXPECT_EQ(fb.local_to_utc_ms(local), local + 5 * HOUR_MS);
      continue;
    }
    ASSERT_EQ(db.local_to_utc_ms(local), fb.local_to_utc_ms(local)) << local;
  }
  // The repeated hour in November resolves to its first (daylight) occurrence.
  const int64_t repeated = utc(2024, 11, 3, 1, 30);
  EXPECT_EQ(db.local_to_utc_ms(repeated), utc(2024, 11, 3, 6, 30));
  EXPECT_EQ(fb.local_to_utc_ms(repeated), utc(2024, 11, 3, 6, 30));
}

// The guarded forms answer for every stamp, where the plain ones throw outside
// the years the calendar knows.
TEST(ExchangeCalendar, GuardedFormsPlaceOnlyStampsInsideTheCalendar) {
  const int64_t stamps[] = {INT64_MIN, -62135596800000LL - 1, 1'800'000'000'000'000, INT64_MAX};
  for (int64_t t : stamps) {
    EXPECT_FALSE(in_calendar(t)) << t;
    EXPECT_FALSE(try_session_start_ms(t).has_value()) << t;
  }
  EXPECT_THROW(session_start_ms(1'800'000'000'000'000), std::out_of_range);
  for (int64_t t : {int64_t{0}, int64_t{-86'400'000}, int64_t{1768507200000}, int64_t{253402000000000}}) {
    EXPECT_TRUE(in_calendar(t)) << t;
    ASSERT_TRUE(try_session_start_ms(t).has_value()) << t;
    EXPECT_EQ(*try_session_start_ms(t), session_start_ms(t));
    // The days around it are placed too.
    EXPECT_NO_THROW(session_end_ms(t));
    EXPECT_NO_THROW(previous_session_start_ms(t));
    EXPECT_NO_THROW(to_exchange(t));
  }
}

}  // namespace
}  // namespace qzv::sessions
