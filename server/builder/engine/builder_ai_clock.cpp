/*
 * Turns instants into civil dates and Berlin wall time by integer arithmetic, and decides from
 * them whether a market is open in an hours mode. last_sunday gives the two yearly switch instants
 * that eu_berlin_offset_s compares with, and _berlin and berlin_to_utc_ms add or subtract that
 * offset. market_hours_ok settles the mode and the instrument first, then asks session_open or the
 * sessions calendar. Nothing is kept between calls, so they may come in any order.
 */
#include "builder/engine/builder_ai_clock.hpp"

#include <string>

#include "core/config.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace {

constexpr int64_t DAY_MS = 86400000;
constexpr int64_t HOUR_MS = 3600000;

// Last Sunday of a month as days since the epoch.
int64_t last_sunday(int year, int month) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = DAYS[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) last = 29;
  const int64_t d = days_from_civil(year, month, last);
  const int wd = static_cast<int>(pyfmt::floor_mod(d + 3, int64_t{7}));  // Monday 0
  // Monday 0 to Saturday 5 go back wd + 1 days, Sunday 6 goes back none. October 2024 ends on a
  // Thursday (wd 3), so 4 days back gives the 27th.
  return d - (wd + 1) % 7;
}

}  // namespace

int64_t days_from_civil(int y, int m, int d) {
  // January and February count to the year before, which puts the leap day at the end of the
  // counted year; the month formula then needs no leap case.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

WallTime wall_of(int64_t local_ms) {
  WallTime t;
  // Floor division keeps the remainder within one day before 1970 too: local_ms -1 is day -1 at
  // 23:59:59.999.
  const int64_t days = pyfmt::floor_div(local_ms, DAY_MS);
  int64_t rem = local_ms - days * DAY_MS;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
  t.hour = static_cast<int>(rem / HOUR_MS);
  rem %= HOUR_MS;
  t.minute = static_cast<int>(rem / 60000);
  rem %= 60000;
  t.second = static_cast<int>(rem / 1000);
  t.millisecond = static_cast<int>(rem % 1000);
  t.weekday = static_cast<int>(pyfmt::floor_mod(days + 3, int64_t{7}));
  return t;
}

int64_t local_ms_of(const WallTime& t) {
  return days_from_civil(t.year, t.month, t.day) * DAY_MS + t.hour * HOUR_MS + t.minute * 60000LL + t.second * 1000LL +
         t.millisecond;
}

int eu_berlin_offset_s(int64_t utc_ms) {
  const int year = wall_of(utc_ms).year;
  const int64_t start = last_sunday(year, 3) * DAY_MS + HOUR_MS;
  const int64_t end = last_sunday(year, 10) * DAY_MS + HOUR_MS;
  return start <= utc_ms && utc_ms < end ? 7200 : 3600;
}

WallTime _berlin(int64_t utc_ms) { return wall_of(utc_ms + eu_berlin_offset_s(utc_ms) * 1000LL); }

int64_t berlin_to_utc_ms(const WallTime& t) {
  const int64_t local = local_ms_of(t);
  // When clocks go back, 02:30 happens twice and this picks the later one, 01:30 UTC. The skipped
  // 02:30 in March takes the summer offset and gives 00:30 UTC.
  return local - eu_berlin_offset_s(local - HOUR_MS) * 1000LL;
}

int64_t timeframe_ms(std::string_view tf) {
  try {
    config::Timeframe t = config::parse_timeframe(tf);
    return t.kind == "time" ? t.param * 1000 : 0;
  } catch (...) {
    return 0;
  }
}

namespace {

bool session_open(const config::InstrumentSpec& inst, int64_t t, const sessions::Zone& zone) {
  if (inst.exchange == "EUREX") {
    WallTime b = _berlin(t);
    const int m = b.hour * 60 + b.minute;
    return b.weekday <= 4 && EUREX_OPEN_MIN <= m && m < EUREX_CLOSE_MIN;
  }
  sessions::ExchangeTime x = sessions::to_exchange(t, zone);
  const int m = x.hour * 60 + x.minute;
  switch (x.weekday) {
    case 5: return false;              // Saturday
    case 6: return m >= CME_OPEN_MIN;  // Sunday
    case 4: return m < CME_CLOSE_MIN;  // Friday
    // Monday to Thursday pause only from 16:00 to 17:00; 15:59 and 17:00 are both open.
    default: return m < CME_CLOSE_MIN || m >= CME_OPEN_MIN;
  }
}

}  // namespace

bool market_hours_ok(std::string_view root, int64_t utc_ms, std::string_view mode_in) {
  return market_hours_ok(root, utc_ms, mode_in, sessions::EXCHANGE);
}

bool market_hours_ok(std::string_view root, int64_t utc_ms, std::string_view mode_in, const sessions::Zone& zone) {
  const std::string mode = pyfmt::lower_ascii(pyfmt::strip(mode_in));
  if (mode == "always") return true;
  const config::InstrumentSpec* inst = config::find_instrument(pyfmt::upper_ascii(pyfmt::strip(root)));
  if (!inst) return false;
  // Comes before the mode is looked at, so such a root is open around the clock even in "rth".
  if (inst->exchange == "BINANCE") return true;
  try {
    if (mode == "market") return session_open(*inst, utc_ms, zone);
    return sessions::to_exchange(utc_ms, zone).weekday <= 4 && sessions::in_rth(utc_ms, *inst, zone);
  } catch (...) {
    return false;  // an instant the calendar cannot place counts as closed
  }
}

}  // namespace qzv::builder_ai
