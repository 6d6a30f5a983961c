#pragma once
// Inputs of the AI packet tests and benchmark: the NQ-8 days answer (and a longer
// one of 45 days), an options payload and a news-events payload around the same
// clock, 2026-03-04 10:00 CT.
#include <string>
#include <string_view>

#include "analytics/analytics_days.hpp"
#include "testing/day_candles.hpp"

namespace qzv::analytics_ai::fixtures {

inline constexpr int64_t NOW_S = 1772640000;  // 2026-03-04 10:00 CT
inline constexpr int64_t NOW_MS = NOW_S * 1000;
inline constexpr int64_t HOUR_MS = 3600000;
inline constexpr int64_t DAY_MS = 86400000;

// The days answer of the NQ-8 series: `days` shown, automatic rows, value area 70.
inline json nq8_answer(int days = 5, std::string_view tf = "1d", const testing::DayCandlesOptions& o = {}) {
  using namespace analytics_days;
  const testing::DayCandles c = testing::day_candles(o);
  return build_payload(spec_for("NQ"), clean_series(c.daily), clean_series(c.m15), clean_series(c.m5), days, 0, 70,
                       NOW_S, NOW_S * 1000 - 10000, tf);
}

// 45 completed days and the running day, ending on the NQ-8 clock.
inline json long_answer(std::string_view tf = "1d") {
  testing::DayCandlesOptions o;
  o.year = 2025;
  o.month = 12;
  o.day = 29;
  o.days = 48;
  o.adjusted_day = -1;
  o.five_from = 20;
  o.five_low_day = -1;
  return nq8_answer(45, tf, o);
}

// An options payload around the NQ-8 prices. basis false: no futures basis (the
// walls, flip and zones stay in index points and the packet withholds them).
inline json options_payload(bool basis = true, int zones = 12, int trades = 16, bool repeat_history = false) {
  json o = {{"ok", true},
            {"available", true},
            {"underlying", "NDX"},
            {"asOf", NOW_MS - 15 * 60000},
            {"fetchedAt", NOW_MS - 14 * 60000},
            {"delayMin", 15},
            {"regime", "positive"},
            {"totalGex", 2.35e9},
            {"basisOk", true},
            {"flip", 21020.1},
            {"callWall", 21050},
            {"putWall", 21000}};
  if (basis) o["basis"] = 2811.5;
  o["zones"] = json::array();
  for (int i = 0; i < zones; ++i)
    o["zones"].push_back({{"price", 20990.1 + 5 * i}, {"gex", (i % 2 ? -1.0 : 1.0) * (i + 1) * 1e6}});
  o["history"] = json::array();
  for (int i = 0; i < 3; ++i) {
    const bool moved = !repeat_history && i == 2;
    o["history"].push_back({{"ts", NOW_MS - (3 - i) * HOUR_MS},
                            {"callWall", moved ? 21055 : 21050},
                            {"putWall", 21000},
                            {"flip", 21020},
                            {"regime", "positive"}});
  }
  o["notes"] = {"Cboe data delayed 15 minutes", "futures basis from the 09:45 price", "a third note"};
  o["trades"] = json::array();
  for (int i = 0; i < trades; ++i) {
    // Premiums out of time order, so that ranking and time order differ.
    o["trades"].push_back({{"ts", NOW_MS - (trades - i) * HOUR_MS},
                           {"right", i % 2 ? "Put" : "Call"},
                           {"strike", 18250.456 + 5 * i},
                           {"price", 21000.1 + 5 * i},
                           {"expiry", "2026-03-20"},
                           {"dte", 16},
                           {"dvol", 1234.4},
                           {"premium", ((i * 7 + 3) % trades + 1) * 0.41e6},
                           {"status", "opening-ask"},
                           {"confirmed", i % 3 == 0},
                           {"side", "buyer"},
                           {"delta", 0.456}});
  }
  return o;
}

// A news-events payload: `t2` second-tier releases of the last hours, one older
// tier-1 release that moved the market, a date-only release of today and upcoming ones.
inline json news_payload(int t2 = 11, int upcoming = 3) {
  json events = json::array();
  events.push_back({{"ts", NOW_MS - 12 * DAY_MS}, {"timed", true}, {"kind", "macro"}, {"tier", 1},
                    {"reaction", 1.5}, {"title", "CPI"}});
  for (int j = 0; j < t2; ++j)
    events.push_back({{"ts", NOW_MS - (t2 - j) * HOUR_MS}, {"timed", true}, {"kind", "calendar"}, {"tier", 2},
                      {"reaction", nullptr}, {"title", "Release " + std::to_string(j)}});
  for (int j = 0; j < upcoming; ++j)
    events.push_back({{"ts", NOW_MS + (j + 2) * HOUR_MS}, {"timed", true}, {"kind", "macro"}, {"tier", j == 1 ? 1 : 2},
                      {"title", "Upcoming <<" + std::to_string(j) + ">>"}});
  return {{"ok", true},
          {"events", std::move(events)},
          {"sources", {{"macro", {{"on", true}}}, {"calendar", {{"on", true}}}, {"wikipedia", {{"on", false}}}}}};
}

}  // namespace qzv::analytics_ai::fixtures
