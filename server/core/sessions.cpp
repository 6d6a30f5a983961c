#include "core/sessions.hpp"

#include <chrono>
#include <cstdio>
#include <date/date.h>
#include <date/tz.h>
#include <stdexcept>

#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::sessions {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t SECOND_MS = 1000;
constexpr int64_t MINUTE_MS = 60 * SECOND_MS;
constexpr int64_t HOUR_MS = 60 * MINUTE_MS;
constexpr int64_t DAY_MS = 24 * HOUR_MS;

// Rule-based US Central time (US rules in force since 2007).
constexpr int32_t CST_OFFSET_S = -6 * 3600;
constexpr int32_t CDT_OFFSET_S = -5 * 3600;
constexpr int DST_CHANGE_LOCAL_HOUR = 2;  // 02:00 local on both change days
constexpr const char* FALLBACK_NAME = "US/Central rules";

// The years a date-time can show; outside them a conversion fails.
constexpr int MIN_YEAR = 1;
constexpr int MAX_YEAR = 9999;
// 0001-01-01 00:00 and 9999-12-31 23:59:59.999 UTC, widened by a day so that the
// zone offset cannot push a valid local date out of the check below.
constexpr int64_t MIN_UTC_MS = -62135596800000LL - DAY_MS;
constexpr int64_t MAX_UTC_MS = 253402300799999LL + DAY_MS;

struct Civil {
  int year;
  int month;
  int day;
  int weekday;  // Monday 0 .. Sunday 6
};

Civil civil_from_days(int64_t days) {
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int wd = static_cast<int>(pyfmt::floor_mod(days + 3, 7));  // 1970-01-01 was a Thursday
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), wd};
}

int64_t days_from_civil(int year, int month, int day) {
  const date::sys_days d{date::year{year} / date::month{static_cast<unsigned>(month)} /
                         date::day{static_cast<unsigned>(day)}};
  return d.time_since_epoch().count();
}

// The n-th Sunday of a month, as a day of the month: from the first of the month,
// the days to the first Sunday (0 to 6) plus seven times (n - 1).
int nth_sunday(int year, int month, int n) {
  const int64_t first = days_from_civil(year, month, 1);
  const int first_wd = civil_from_days(first).weekday;  // Monday 0 .. Sunday 6
  const int to_sunday = (6 - first_wd + 7) % 7;
  return 1 + to_sunday + 7 * (n - 1);
}

// Daylight time of the rule-based zone in local wall-clock ms of the year:
// [second Sunday of March 02:00, first Sunday of November 02:00).
std::pair<int64_t, int64_t> fallback_dst_local(int year) {
  const int64_t start =
      days_from_civil(year, 3, nth_sunday(year, 3, 2)) * DAY_MS + DST_CHANGE_LOCAL_HOUR * HOUR_MS;
  const int64_t end =
      days_from_civil(year, 11, nth_sunday(year, 11, 1)) * DAY_MS + DST_CHANGE_LOCAL_HOUR * HOUR_MS;
  return {start, end};
}

ZoneInfo fallback_info(bool dst) {
  return dst ? ZoneInfo{CDT_OFFSET_S, true, "CDT"} : ZoneInfo{CST_OFFSET_S, false, "CST"};
}

ZoneInfo fallback_at(int64_t utc_ms) {
  const int year = civil_from_days(pyfmt::floor_div(utc_ms, DAY_MS)).year;
  const auto [start_local, end_local] = fallback_dst_local(year);
  // The change instants in UTC: 02:00 CST is 08:00 UTC, 02:00 CDT is 07:00 UTC.
  const int64_t start_utc = start_local - CST_OFFSET_S * SECOND_MS;
  const int64_t end_utc = end_local - CDT_OFFSET_S * SECOND_MS;
  return fallback_info(start_utc <= utc_ms && utc_ms < end_utc);
}

int64_t fallback_local_to_utc(int64_t local_ms) {
  const int year = civil_from_days(pyfmt::floor_div(local_ms, DAY_MS)).year;
  const auto [start_local, end_local] = fallback_dst_local(year);
  const bool dst = start_local <= local_ms && local_ms < end_local;
  return local_ms - fallback_info(dst).utc_offset_s * SECOND_MS;
}

void check_utc_range(int64_t utc_ms) {
  if (utc_ms < MIN_UTC_MS || utc_ms > MAX_UTC_MS)
    throw std::out_of_range("time out of range: " + std::to_string(utc_ms));
}

// "HH:MM" (blanks around either number tolerated, as the settings may carry them).
std::pair<int, int> parse_hhmm(std::string_view text, const char* what) {
  auto fail = [&]() -> std::invalid_argument {
    return std::invalid_argument(std::string(what) + " must be HH:MM: " + pyfmt::quote(text));
  };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    throw fail();
  auto number = [&](std::string_view field) -> int {
    size_t b = 0, e = field.size();
    while (b < e && (field[b] == ' ' || field[b] == '\t')) ++b;
    while (e > b && (field[e - 1] == ' ' || field[e - 1] == '\t')) --e;
    field = field.substr(b, e - b);
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
      negative = field[0] == '-';
      field.remove_prefix(1);
    }
    if (field.empty() || field.size() > 6) throw fail();
    int v = 0;
    for (char c : field) {
      if (c < '0' || c > '9') throw fail();
      v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
  };
  const int h = number(text.substr(0, colon));
  const int m = number(text.substr(colon + 1));
  if (h < 0 || h > 23 || m < 0 || m > 59) throw fail();
  return {h, m};
}

// The wall-clock fields of a local time given as ms since 1970-01-01 00:00.
ExchangeTime broken_down(int64_t local_ms) {
  const int64_t days = pyfmt::floor_div(local_ms, DAY_MS);
  const int64_t in_day = local_ms - days * DAY_MS;
  const Civil c = civil_from_days(days);
  ExchangeTime t;
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  t.weekday = c.weekday;
  t.hour = static_cast<int>(in_day / HOUR_MS);
  t.minute = static_cast<int>(in_day % HOUR_MS / MINUTE_MS);
  t.second = static_cast<int>(in_day % MINUTE_MS / SECOND_MS);
  t.millisecond = static_cast<int>(in_day % SECOND_MS);
  return t;
}

int64_t wall_ms(const ExchangeTime& t) {
  return days_from_civil(t.year, t.month, t.day) * DAY_MS + t.hour * HOUR_MS +
         t.minute * MINUTE_MS + t.second * SECOND_MS + t.millisecond;
}

// Local wall-clock ms of an instant in the zone.
int64_t local_ms_of(int64_t t, const Zone& zone) {
  check_utc_range(t);
  return t + zone.at(t).utc_offset_s * SECOND_MS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Zone

const Zone& Zone::fallback() {
  static const Zone zone;
  return zone;
}

std::optional<Zone> Zone::from_database(std::string_view name) {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    if (tz == nullptr) return std::nullopt;
    // Probe: the offset of the current moment must be computable.
    (void)tz->get_info(std::chrono::floor<seconds>(std::chrono::system_clock::now()));
    return Zone(tz);
  } catch (...) {
    return std::nullopt;
  }
}

ZoneInfo Zone::at(int64_t utc_ms) const {
  if (tz_ == nullptr) return fallback_at(utc_ms);
  const date::sys_seconds s{seconds{pyfmt::floor_div(utc_ms, SECOND_MS)}};
  const date::sys_info info = tz_->get_info(s);
  return {static_cast<int32_t>(info.offset.count()), info.save.count() != 0, info.abbrev};
}

int64_t Zone::local_to_utc_ms(int64_t local_ms) const {
  if (tz_ == nullptr) return fallback_local_to_utc(local_ms);
  const date::local_seconds s{seconds{pyfmt::floor_div(local_ms, SECOND_MS)}};
  // `first` is the offset before a change: the first occurrence of a repeated
  // time, and the offset still in force for a skipped one.
  const date::local_info info = tz_->get_info(s);
  return local_ms - info.first.offset.count() * SECOND_MS;
}

std::string Zone::name() const { return tz_ == nullptr ? FALLBACK_NAME : tz_->name(); }

const Zone& choose_exchange_zone() {
  static const Zone zone = Zone::from_database(config::EXCHANGE_TZ).value_or(Zone::fallback());
  return zone;
}

// ---------------------------------------------------------------------------
// Conversions

ExchangeTime to_exchange(int64_t epoch_ms, const Zone& zone) {
  check_utc_range(epoch_ms);
  ZoneInfo info = zone.at(epoch_ms);
  ExchangeTime t = broken_down(epoch_ms + info.utc_offset_s * SECOND_MS);
  if (t.year < MIN_YEAR || t.year > MAX_YEAR)
    throw std::out_of_range("time out of range: " + std::to_string(epoch_ms));
  t.utc_offset_s = info.utc_offset_s;
  t.dst = info.dst;
  t.abbrev = std::move(info.abbrev);
  return t;
}

int64_t to_ms(const ExchangeTime& t) { return wall_ms(t) - t.utc_offset_s * SECOND_MS; }

// ---------------------------------------------------------------------------
// Trading days

int64_t session_start_ms(int64_t t, const Zone& zone) {
  return session_start_ms(t, config::SESSION_OPEN, zone);
}

int64_t session_start_ms(int64_t t, std::string_view open, const Zone& zone) {
  const auto [h, m] = parse_hhmm(open, "open time");
  const int64_t local = local_ms_of(t, zone);
  int64_t anchor = pyfmt::floor_div(local, DAY_MS) * DAY_MS + h * HOUR_MS + m * MINUTE_MS;
  if (local < anchor) anchor -= DAY_MS;  // same wall-clock time on the day before
  return zone.local_to_utc_ms(anchor);
}

bool in_calendar(int64_t t) {
  // A margin of a few days keeps the day before and after inside the range too.
  constexpr int64_t MARGIN = 4 * DAY_MS;
  return t >= MIN_UTC_MS + MARGIN && t <= MAX_UTC_MS - MARGIN;
}

std::optional<int64_t> try_session_start_ms(int64_t t, const Zone& zone) {
  if (!in_calendar(t)) return std::nullopt;
  return session_start_ms(t, zone);
}

namespace {
// The session start moved by whole calendar days at the same wall-clock time.
int64_t shift_session(int64_t start, int days, const Zone& zone) {
  return zone.local_to_utc_ms(local_ms_of(start, zone) + days * DAY_MS);
}
}  // namespace

int64_t session_end_ms(int64_t t, const Zone& zone) {
  return session_end_ms(t, config::SESSION_OPEN, zone);
}

int64_t session_end_ms(int64_t t, std::string_view open, const Zone& zone) {
  return shift_session(session_start_ms(t, open, zone), 1, zone);
}

int64_t previous_session_start_ms(int64_t t, const Zone& zone) {
  return previous_session_start_ms(t, config::SESSION_OPEN, zone);
}

int64_t previous_session_start_ms(int64_t t, std::string_view open, const Zone& zone) {
  return shift_session(session_start_ms(t, open, zone), -1, zone);
}

// ---------------------------------------------------------------------------
// Regular trading hours

std::pair<int64_t, int64_t> rth_window_ms(int64_t t, std::string_view rth_start,
                                          std::string_view rth_end, const Zone& zone) {
  const auto [sh, sm] = parse_hhmm(rth_start, "rth_start");
  const auto [eh, em] = parse_hhmm(rth_end, "rth_end");
  const int64_t day = pyfmt::floor_div(local_ms_of(t, zone), DAY_MS) * DAY_MS;
  const int64_t start = day + sh * HOUR_MS + sm * MINUTE_MS;
  int64_t end = day + eh * HOUR_MS + em * MINUTE_MS;
  if (end <= start) end += DAY_MS;
  return {zone.local_to_utc_ms(start), zone.local_to_utc_ms(end)};
}

std::pair<int64_t, int64_t> rth_window_ms(int64_t t, const config::InstrumentSpec& inst,
                                          const Zone& zone) {
  return rth_window_ms(t, inst.rth_start, inst.rth_end, zone);
}

bool in_rth(int64_t t, std::string_view rth_start, std::string_view rth_end, const Zone& zone) {
  const auto [start, end] = rth_window_ms(t, rth_start, rth_end, zone);
  return start <= t && t < end;
}

bool in_rth(int64_t t, const config::InstrumentSpec& inst, const Zone& zone) {
  return in_rth(t, inst.rth_start, inst.rth_end, zone);
}

// ---------------------------------------------------------------------------
// Clock block

namespace {
std::string format_seconds(const ExchangeTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace

json exchange_clock(int64_t t, const Zone& zone) {
  const ExchangeTime local = to_exchange(t, zone);
  json block = json::object();
  block["epoch_ms"] = t;
  block["exchange"] = format_seconds(local);
  block["exchange_tz"] = local.abbrev.empty() ? std::string("CT") : local.abbrev;
  block["utc"] = format_seconds(broken_down(t));
  block["session_start"] = session_start_ms(t, config::SESSION_OPEN, zone);
  block["session_end"] = session_end_ms(t, config::SESSION_OPEN, zone);
  return block;
}

}  // namespace qzv::sessions
