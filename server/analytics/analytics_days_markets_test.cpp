/*
 * Pins the path from request text to exchange days: text is parsed and range-checked, a root
 * selects its market spec, and the spec's zone, roll and close minutes turn timestamps into
 * trading days and days into close times. Refusals are collected through one helper, so status,
 * code, message and JSON body can be compared as plain values. One test flips a switch that hides
 * the zone database and has to flip it back, because other tests look up zones too. In three tests
 * the checks that need the real database come last, behind a skip macro.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_days.hpp"
#include "testing/tz_database.hpp"

namespace qzv::analytics_days {
namespace {

constexpr int64_t HOUR = 3600;

// The error an action raises, or a failure.
template <typename F>
AnalyticsError error_of(F&& f) {
  try {
    f();
  } catch (const AnalyticsError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without returning, which the fatal macros cannot do in a
  // function that returns a value. The placeholder with status 0 then lets the caller's own checks
  // run. Exceptions of other types are not caught here and reach the test framework.
  ADD_FAILURE() << "no AnalyticsError";
  return AnalyticsError(0, "", "");
}

TEST(AnalyticsArgs, RootsArgumentsAndTheirRefusals) {
  EXPECT_EQ(resolve_root("", "nq 12-26"), "NQ");
  EXPECT_EQ(resolve_root("  es ", ""), "ES");
  EXPECT_EQ(resolve_root("btc", ""), "BTC");

  // The text that yields NQ as a symbol is refused as a root: here the blank and the dash are
  // dropped but the digits stay, so NQ1226 is what gets looked up and reported.
  const AnalyticsError unknown = error_of([] { resolve_root("NQ 12-26", ""); });
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body(),
            R"({"ok":false,"code":"unknown_root","error":"no Analytics data for 'NQ1226'","root":"NQ1226"})");
  const AnalyticsError empty = error_of([] { resolve_root(" ", "  "); });
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message, "root or symbol required");
  // Twelve characters at most, then the lookup.
  EXPECT_EQ(error_of([] { resolve_root("abcdefghijklmnop", ""); }).root, "ABCDEFGHIJKL");
  // A letter of another script is kept (and upper-cased), never dropped into a root.
  EXPECT_EQ(error_of([] { resolve_root("nq\xc3\xa9", ""); }).body(),
            R"({"ok":false,"code":"unknown_root","error":"no Analytics data for 'NQ\u00c9'","root":"NQ\u00c9"})");
  EXPECT_EQ(resolve_root("n-q", ""), "NQ");

  struct Case {
    int64_t days;
    int64_t row_ticks;
    std::string error;  // empty: passes
  };
  // Both ends of each range pass and their direct neighbours fail. The other argument is valid in
  // each failing case, so the message can only come from the one under test.
  const std::vector<Case> cases = {
      {5, 0, ""},
      {45, 1000000, ""},
      {4, 0, "days must be 5-45"},
      {46, 0, "days must be 5-45"},
      {30, -1, "row_ticks must be 0 (auto) or 1-1000000"},
      {30, 1000001, "row_ticks must be 0 (auto) or 1-1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.days) + "/" + std::to_string(c.row_ticks));
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_args(c.days, c.row_ticks));
    } else {
      const AnalyticsError e = error_of([&] { check_args(c.days, c.row_ticks); });
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.code, "bad_request");
      EXPECT_EQ(e.message, c.error);
    }
  }

  // Empty text means the default and outer blanks are ignored, but the match is otherwise literal:
  // 60m is not taken for 1h, and upper case is refused.
  EXPECT_EQ(tf_arg(""), "1d");
  EXPECT_EQ(tf_arg(" 15m "), "15m");
  for (const char* bad : {"1H", "60m", "5M"}) {
    EXPECT_EQ(error_of([&] { tf_arg(bad); }).message, "tf must be one of 1d, 4h, 1h, 15m, 5m") << bad;
  }

  EXPECT_EQ(int_arg("days", " 12 ", 30), 12);
  EXPECT_EQ(int_arg("days", "", 30), 30);
  EXPECT_EQ(int_arg("row_ticks", "-1", 0), -1);
  // Twenty digits do not fit in an int64_t, yet the text is still a whole number. The parser must
  // hand on something beyond the limit on the same side, so that the range message appears and not
  // the one about whole numbers.
  EXPECT_EQ(error_of([] { check_args(int_arg("days", "99999999999999999999", 30), 0); }).message,
            "days must be 5-45");
  EXPECT_EQ(error_of([] { check_args(30, int_arg("row_ticks", "-99999999999999999999", 0)); }).message,
            "row_ticks must be 0 (auto) or 1-1000000");
  for (const char* bad : {"1.5", "x", "+", "1e3", "12a"}) {
    EXPECT_EQ(error_of([&] { int_arg("days", bad, 30); }).message, "days must be a whole number") << bad;
  }
}

TEST(AnalyticsError, OnlyA503BodyCarriesTheRetryDelay) {
  EXPECT_EQ(AnalyticsError(503, "tv_unreachable", "no data yet", "NQ").body(),
            R"({"ok":false,"code":"tv_unreachable","error":"no data yet","root":"NQ","retryAfterS":20})");
  // The accented letter leaves as an escape, so the body stays plain ASCII, and a root that was
  // not given is written as an empty string instead of being left out.
  for (int status : {400, 404, 500, 502}) {
    EXPECT_EQ(AnalyticsError(status, "x", "caf\xc3\xa9").body(),
              R"({"ok":false,"code":"x","error":"caf\u00e9","root":""})");
  }
}

TEST(AnalyticsMarkets, SpecsFollowTheVenueRules) {
  const Spec nq = spec_for("NQ");
  EXPECT_EQ(nq.tv(), "CME_MINI:NQ1!");
  EXPECT_EQ(nq.tick, 0.25);
  EXPECT_EQ(nq.decimals, 2);
  EXPECT_EQ(nq.tz, "America/Chicago");
  // Minutes count from local midnight: 1020 is 17:00, when the next trading day begins, and the
  // close at 960 is 16:00.
  EXPECT_EQ(nq.roll_min, 1020);
  EXPECT_TRUE(nq.adjust);
  EXPECT_EQ(nq.delay_min, 10);
  EXPECT_EQ(nq.close_min, 960);
  EXPECT_EQ(nq.note, SESSION_NOTE_CME);
  const Spec fdax = spec_for("FDAX");
  EXPECT_EQ(fdax.tz, "Europe/Berlin");
  EXPECT_EQ(fdax.delay_min, 15);
  EXPECT_EQ(fdax.close_min, 1320);
  const Spec btc = spec_for("BTC");
  EXPECT_EQ(btc.tv(), "BINANCE:BTCUSDT");
  EXPECT_FALSE(btc.adjust);
  // 1440 is the midnight that ends the day, so the close carries the next date.
  EXPECT_EQ(btc.close_min, 1440);
  // An unknown root is a plain out_of_range here, not an AnalyticsError; the refusal with status
  // 404 comes from resolve_root.
  EXPECT_THROW(spec_for("NOPE"), std::out_of_range);
}

TEST(AnalyticsDays, CalendarHelpers) {
  EXPECT_EQ(ordinal_of(1970, 1, 1), 719163);
  EXPECT_EQ(ordinal_of(1, 1, 1), 1);
  EXPECT_EQ(iso(719163), "1970-01-01");
  EXPECT_EQ(parse_iso("2026-03-04"), ordinal_of(2026, 3, 4));
  EXPECT_FALSE(parse_iso("2026-02-30"));
  EXPECT_FALSE(parse_iso("2026-3-04"));
  // Weekdays count from Monday as 0. In nth_weekday the third argument uses the same numbers, and
  // -1 as the last one asks for the final such day of the month.
  EXPECT_EQ(weekday_of(ordinal_of(2026, 3, 4)), 2);  // a Wednesday
  EXPECT_EQ(iso(nth_weekday(2026, 5, 0, -1)), "2026-05-25");
  EXPECT_EQ(iso(nth_weekday(2026, 11, 3, 4)), "2026-11-26");
}

TEST(AnalyticsDays, HaltHolidaysAndTheSessionsBookedPastThem) {
  std::vector<std::string> y2026;
  for (int64_t d = ordinal_of(2026, 1, 1); d <= ordinal_of(2026, 12, 31); ++d) {
    if (cme_halt_holiday(d)) y2026.push_back(iso(d));
  }
  // Fixed dates move off the weekend: 4 July 2026 is a Saturday and is kept on Friday the 3rd,
  // while in 2027 it is a Sunday and moves to Monday the 5th.
  EXPECT_EQ(y2026, (std::vector<std::string>{"2026-01-19", "2026-02-16", "2026-05-25", "2026-06-19", "2026-07-03",
                                             "2026-09-07", "2026-11-26"}));
  EXPECT_TRUE(cme_halt_holiday(ordinal_of(2027, 6, 18)));
  EXPECT_TRUE(cme_halt_holiday(ordinal_of(2027, 7, 5)));
  EXPECT_FALSE(cme_halt_holiday(ordinal_of(2026, 11, 27)));  // early close, still a trading day
  EXPECT_FALSE(cme_halt_holiday(ordinal_of(2026, 12, 24)));
  // A halt day is passed over together with the weekend behind it, Friday to Monday, while a day
  // that already trades is returned unchanged.
  EXPECT_EQ(iso(next_trade_ordinal(ordinal_of(2026, 6, 19))), "2026-06-22");
  EXPECT_EQ(iso(next_trade_ordinal(ordinal_of(2026, 3, 1))), "2026-03-02");  // Sunday -> Monday
  EXPECT_EQ(iso(next_trade_ordinal(ordinal_of(2026, 3, 4))), "2026-03-04");
}

TEST(AnalyticsDays, CandleStartsFallOnTheVenueTradingDay) {
  const DayZone chicago = zone("America/Chicago");
  // Sunday 2026-03-01 17:00 CST = 23:00 UTC; Tuesday 2026-03-03 16:45 CST = 22:45 UTC.
  const int64_t sunday_open = 1772406000;
  const int64_t tuesday_late = 1772577900;
  // With the roll at minute 1020, Sunday 17:00 sits exactly on the boundary and must end up on
  // Monday once next_trade_ordinal is applied. Tuesday 16:45 is minute 1005, still before the
  // roll, and keeps its date.
  const std::vector<int64_t> cme = trade_ordinals(std::vector<int64_t>{sunday_open, tuesday_late}, chicago, 1020);
  ASSERT_EQ(cme.size(), 2u);
  EXPECT_EQ(iso(next_trade_ordinal(cme[0])), "2026-03-02");
  EXPECT_EQ(iso(cme[1]), "2026-03-03");
  const int64_t summer = 1782946800;  // 2026-07-01 23:00 UTC
  EXPECT_EQ(iso(trade_ordinals(std::vector<int64_t>{summer}, zone("UTC"), 0)[0]), "2026-07-01");
  EXPECT_TRUE(trade_ordinals({}, chicago, 1020).empty());
  // Summer: 01:00 in Berlin on 07-02.
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  EXPECT_EQ(iso(trade_ordinals(std::vector<int64_t>{summer}, zone("Europe/Berlin"), 0)[0]), "2026-07-02");
}

TEST(AnalyticsDays, ClosesKeepTheLocalWallClockAcrossDaylightSaving) {
  const int64_t d = ordinal_of(2026, 3, 9);
  // The clocks in Chicago go forward on 8 March 2026, so the two 16:00 closes of 6 and 9 March lie
  // 71 hours apart, not 72. A fixed UTC offset would fail one of these lines.
  EXPECT_EQ(close_ms(spec_for("NQ"), zone("America/Chicago"), d), 1773090000000);  // 21:00 UTC
  EXPECT_EQ(close_ms(spec_for("NQ"), zone("America/Chicago"), ordinal_of(2026, 3, 6)), 1772834400000);  // 22:00
  EXPECT_EQ(close_ms(spec_for("BTC"), zone("UTC"), "2026-03-09"), 1773100800000);  // 03-10 00:00 UTC
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  EXPECT_EQ(close_ms(spec_for("FDAX"), zone("Europe/Berlin"), "2026-07-01"), 1782936000000);  // 20:00 UTC
}

TEST(AnalyticsDays, AHiddenDatabaseStillServesCmeAndCrypto) {
  hide_zone_database(true);
  EXPECT_NO_THROW(zone(spec_for("NQ").tz));
  EXPECT_NO_THROW(zone(spec_for("BTC").tz));
  // Berlin has to fail even if an earlier test in the same process has already looked it up.
  const AnalyticsError e = error_of([] { zone(spec_for("FDAX").tz); });
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.code, "internal");
  EXPECT_EQ(e.message, "timezone data missing (tzdata) for Europe/Berlin");
  // The rule-based Central zone gives the same close.
  EXPECT_EQ(close_ms(spec_for("NQ"), zone("America/Chicago"), ordinal_of(2026, 3, 9)), 1773090000000);
  // Restored before the skip macro, which can end the test early and would otherwise leave the
  // database hidden for the tests that follow.
  hide_zone_database(false);
  QZV_SKIP_WITHOUT_TZ_DATABASE();
  EXPECT_NO_THROW(zone("Europe/Berlin"));
}

TEST(AnalyticsDays, ConcurrentZoneLookupsAgree) {
#ifdef _WIN32
  // The Windows build ships no time-zone database: its other zone is UTC.
  const char* other = "UTC";
  const int32_t other_offset = 0;
#else
  const char* other = "Europe/Berlin";
  const int32_t other_offset = 3600;
#endif
  std::vector<std::thread> threads;
  std::vector<int32_t> offsets(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { offsets[i] = zone(i % 2 ? other : "America/Chicago").offset_s(0); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(offsets[i], i % 2 ? other_offset : -6 * HOUR);
}

}  // namespace
}  // namespace qzv::analytics_days
