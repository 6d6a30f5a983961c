// The New York clock of the option levels: Cboe's times, the fetch window, the US
// exchange holidays and early closes, and the basis time before the close.
#include <date/date.h>
#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "analytics/options_flow.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::options_flow {

namespace {

constexpr int64_t SECOND_MS = 1000;
constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t HOUR_MS = 3'600'000;
constexpr int32_t EST_OFFSET_S = -5 * 3600;
constexpr int32_t EDT_OFFSET_S = -4 * 3600;
// How far last_window_open and next_window_open look for a weekday.
constexpr int WINDOW_SEARCH_DAYS = 9;

constexpr std::array<const char*, 7> WEEKDAY_NAMES{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 12> MONTH_NAMES{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t days_of(const Date& d) {
  const date::sys_days s{date::year{d.year} / date::month{static_cast<unsigned>(d.month)} /
                         date::day{static_cast<unsigned>(d.day)}};
  return s.time_since_epoch().count();
}

Date date_of_days(int64_t days) {
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

int mod7(int64_t v) { return static_cast<int>(pyfmt::floor_mod(v, int64_t{7})); }

int weekday_of_days(int64_t days) {
  // 1970-01-01 was a Thursday (3 with Monday 0).
  return mod7(days + 3);
}

// The n-th (1-based) given weekday of a month; n = 0 asks for the last one.
Date nth_weekday(int year, int month, int weekday, int n) {
  if (n == 0) {
    const int next_month = month == 12 ? 1 : month + 1;
    const int next_year = month == 12 ? year + 1 : year;
    const int64_t last = days_of({next_year, next_month, 1}) - 1;
    const int back = mod7(weekday_of_days(last) - weekday);
    return date_of_days(last - back);
  }
  const int64_t first = days_of({year, month, 1});
  const int ahead = mod7(weekday - weekday_of_days(first));
  return date_of_days(first + ahead + 7 * (n - 1));
}

// --- the rule-based US Eastern zone (US rules since 2007) ---------------------

// Local wall ms (since 1970-01-01 00:00 on the New York clock) of a date and time.
int64_t wall_ms(const Date& d, int hour, int minute) {
  return days_of(d) * DAY_MS + hour * HOUR_MS + minute * MINUTE_MS;
}

// Daylight time runs from the second Sunday of March 02:00 up to the first Sunday of
// November 02:00, both read on the local wall clock.
int64_t dst_start_wall(int year) { return wall_ms(nth_weekday(year, 3, 6, 2), 2, 0); }
int64_t dst_end_wall(int year) { return wall_ms(nth_weekday(year, 11, 6, 1), 2, 0); }

bool fallback_dst_at_wall(int64_t wall) {
  const int year = date_of_days(pyfmt::floor_div(wall, DAY_MS)).year;
  return wall >= dst_start_wall(year) && wall < dst_end_wall(year);
}

int32_t fallback_offset_at_utc(int64_t utc_ms) {
  // The instants of the two changes: 02:00 EST and 02:00 EDT on the wall clock.
  const int year = date_of_days(pyfmt::floor_div(utc_ms + EST_OFFSET_S * SECOND_MS, DAY_MS)).year;
  const int64_t start = dst_start_wall(year) - EST_OFFSET_S * SECOND_MS;
  const int64_t end = dst_end_wall(year) - EDT_OFFSET_S * SECOND_MS;
  return utc_ms >= start && utc_ms < end ? EDT_OFFSET_S : EST_OFFSET_S;
}

// --- choosing America/New_York once ------------------------------------------

const date::time_zone* probe_database() {
  try {
    const date::time_zone* tz = date::locate_zone("America/New_York");
    if (tz == nullptr) return nullptr;
    (void)tz->get_info(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    return tz;
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* database_zone() {
  static const date::time_zone* tz = probe_database();
  return tz;
}

std::atomic<bool> g_force_fallback{false};

const date::time_zone* ny_zone() {
  if (g_force_fallback.load(std::memory_order_relaxed)) return nullptr;
  return database_zone();
}

int32_t offset_at_utc(int64_t utc_ms) {
  const date::time_zone* tz = ny_zone();
  if (tz == nullptr) return fallback_offset_at_utc(utc_ms);
  const date::sys_seconds s{std::chrono::seconds{pyfmt::floor_div(utc_ms, SECOND_MS)}};
  return static_cast<int32_t>(tz->get_info(s).offset.count());
}

int64_t wall_to_utc(int64_t wall) {
  const date::time_zone* tz = ny_zone();
  if (tz == nullptr) {
    return wall - (fallback_dst_at_wall(wall) ? EDT_OFFSET_S : EST_OFFSET_S) * SECOND_MS;
  }
  const date::local_seconds s{std::chrono::seconds{pyfmt::floor_div(wall, SECOND_MS)}};
  // `first` is the earlier (daylight) occurrence of a repeated time and the offset
  // still in force for a skipped one, as a zone-aware wall time with fold 0 reads.
  const date::local_info info = tz->get_info(s);
  return wall - info.first.offset.count() * SECOND_MS;
}

// --- ISO 8601 reading ----------------------------------------------------------

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  return date::year_month_day{date::year{y} / date::month{static_cast<unsigned>(m)} /
                              date::day{static_cast<unsigned>(d)}}
      .ok();
}

bool read_date(Cursor& c, Date& out) {
  int y = 0, m = 0, d = 0;
  if (!c.digits(4, y)) return false;
  if (c.eat('-')) {
    if (!c.digits(2, m) || !c.eat('-') || !c.digits(2, d)) return false;
  } else if (!c.digits(2, m) || !c.digits(2, d)) {
    return false;
  }
  if (!valid_date(y, m, d)) return false;
  out = {y, m, d};
  return true;
}

// HH[:MM[:SS[.f...]]] or HHMM[SS]; fills ms of the day.
bool read_time(Cursor& c, int64_t& ms_of_day) {
  int h = 0, mi = 0, sec = 0;
  int64_t frac_ms = 0;
  if (!c.digits(2, h)) return false;
  const bool extended = c.i < c.s.size() && c.s[c.i] == ':';
  auto sep = [&] { return extended ? c.eat(':') : true; };
  auto more = [&] {
    if (c.done()) return false;
    return extended ? c.s[c.i] == ':' : (c.s[c.i] >= '0' && c.s[c.i] <= '9');
  };
  if (more()) {
    if (!sep() || !c.digits(2, mi)) return false;
    if (more()) {
      if (!sep() || !c.digits(2, sec)) return false;
      if (c.eat('.') || c.eat(',')) {
        size_t n = 0;
        int64_t scaled = 0;
        while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
          if (n < 3) scaled = scaled * 10 + (c.s[c.i] - '0');
          ++n;
          ++c.i;
        }
        if (n == 0) return false;
        for (size_t k = n; k < 3; ++k) scaled *= 10;
        frac_ms = scaled;
      }
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  ms_of_day = h * HOUR_MS + mi * MINUTE_MS + sec * SECOND_MS + frac_ms;
  return true;
}

// Z, or +HH[:MM[:SS]] / -HHMM; offset in ms (local minus UTC).
bool read_offset(Cursor& c, int64_t& off) {
  if (c.eat('Z') || c.eat('z')) {
    off = 0;
    return true;
  }
  int sign = 0;
  if (c.eat('+')) sign = 1;
  else if (c.eat('-')) sign = -1;
  else return false;
  int h = 0, mi = 0, sec = 0;
  if (!c.digits(2, h)) return false;
  const bool extended = c.eat(':');
  if (!c.done()) {
    if (!c.digits(2, mi)) return false;
    if (!c.done()) {
      if (extended && !c.eat(':')) return false;
      if (!c.digits(2, sec)) return false;
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  off = sign * (h * HOUR_MS + mi * MINUTE_MS + sec * SECOND_MS);
  return true;
}

struct IsoTime {
  int64_t wall = 0;  // ms on the clock of the text
  std::optional<int64_t> offset_ms;
};

// A date, optionally followed by one separator character and a time with an offset.
std::optional<IsoTime> read_iso(std::string_view text) {
  Cursor c{text};
  Date d;
  if (!read_date(c, d)) return std::nullopt;
  IsoTime out;
  out.wall = days_of(d) * DAY_MS;
  if (c.done()) return out;
  ++c.i;  // the separator
  int64_t tod = 0;
  if (!read_time(c, tod)) return std::nullopt;
  out.wall += tod;
  if (!c.done()) {
    int64_t off = 0;
    if (!read_offset(c, off) || !c.done()) return std::nullopt;
    out.offset_ms = off;
  }
  return out;
}

std::string_view trim_view(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int64_t holiday_observed(const Date& d) {
  const int64_t days = days_of(d);
  const int wd = weekday_of_days(days);
  if (wd == 5) return days - 1;
  if (wd == 6) return days + 1;
  return days;
}

Date easter_sunday(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4;
  const int f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4, k = c % 4;
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = ((h + l - 7 * m + 114) % 31) + 1;
  return {y, month, day};
}

// The whole-day closures of one year, as day numbers.
std::vector<int64_t> holidays_of(int y) {
  std::vector<int64_t> out;
  const int64_t jan1 = days_of({y, 1, 1});
  const int jan1_wd = weekday_of_days(jan1);
  if (jan1_wd <= 4) out.push_back(jan1);
  else if (jan1_wd == 6) out.push_back(jan1 + 1);  // a Saturday gives no holiday at all
  out.push_back(days_of(nth_weekday(y, 1, 0, 3)));
  out.push_back(days_of(nth_weekday(y, 2, 0, 3)));
  out.push_back(days_of(easter_sunday(y)) - 2);
  out.push_back(days_of(nth_weekday(y, 5, 0, 0)));
  if (y >= 2022) out.push_back(holiday_observed({y, 6, 19}));
  out.push_back(holiday_observed({y, 7, 4}));
  out.push_back(days_of(nth_weekday(y, 9, 0, 1)));
  out.push_back(days_of(nth_weekday(y, 11, 3, 4)));
  out.push_back(holiday_observed({y, 12, 25}));
  return out;
}

bool is_holiday_day(int64_t days, int year) {
  for (int64_t h : holidays_of(year))
    if (h == days) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

bool ny_zone_is_database() { return ny_zone() != nullptr; }
void force_fallback_zone(bool on) { g_force_fallback.store(on, std::memory_order_relaxed); }

int64_t ny_ms(const Date& d, int hour, int minute) { return wall_to_utc(wall_ms(d, hour, minute)); }

std::optional<int64_t> utc_text_ms(std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.empty()) return std::nullopt;
  std::string s(t);
  for (char& ch : s)
    if (ch == ' ') ch = 'T';
  const auto iso = read_iso(s);
  if (!iso) return std::nullopt;
  return iso->wall - iso->offset_ms.value_or(0);
}

std::optional<int64_t> ny_text_ms(std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.empty()) return std::nullopt;
  const auto iso = read_iso(t);
  if (!iso) return std::nullopt;
  if (iso->offset_ms) return iso->wall - *iso->offset_ms;
  return wall_to_utc(iso->wall);
}

NyLocal ny_local(int64_t ms) {
  NyLocal out;
  out.utc_offset_s = offset_at_utc(ms);
  out.dst = out.utc_offset_s == EDT_OFFSET_S;
  const int64_t wall = ms + out.utc_offset_s * SECOND_MS;
  const int64_t days = pyfmt::floor_div(wall, DAY_MS);
  const int64_t rest = wall - days * DAY_MS;
  out.date = date_of_days(days);
  out.weekday = weekday_of_days(days);
  out.hour = static_cast<int>(rest / HOUR_MS);
  out.minute = static_cast<int>(rest % HOUR_MS / MINUTE_MS);
  out.second = static_cast<int>(rest % MINUTE_MS / SECOND_MS);
  out.millisecond = static_cast<int>(rest % SECOND_MS);
  return out;
}

std::string ny_day(int64_t ms) { return iso_date(ny_local(ms).date); }

bool in_window(int64_t ms) {
  const NyLocal t = ny_local(ms);
  const int m = t.hour * 60 + t.minute;
  return t.weekday <= 4 && m >= WINDOW_OPEN_MIN && m < WINDOW_CLOSE_MIN;
}

int64_t last_window_open(int64_t ms) {
  const int64_t today = days_of(ny_local(ms).date);
  for (int k = 0; k < WINDOW_SEARCH_DAYS; ++k) {
    const int64_t d = today - k;
    if (weekday_of_days(d) > 4) continue;
    const int64_t open = ny_ms(date_of_days(d), WINDOW_OPEN_MIN / 60, WINDOW_OPEN_MIN % 60);
    if (open <= ms) return open;
  }
  return ms - 7 * DAY_MS;
}

int64_t next_window_open(int64_t ms) {
  const int64_t today = days_of(ny_local(ms).date);
  for (int k = 0; k < WINDOW_SEARCH_DAYS; ++k) {
    const int64_t d = today + k;
    if (weekday_of_days(d) > 4) continue;
    const int64_t open = ny_ms(date_of_days(d), WINDOW_OPEN_MIN / 60, WINDOW_OPEN_MIN % 60);
    if (open > ms) return open;
  }
  return ms + DAY_MS;
}

bool us_market_holiday(const Date& d) { return is_holiday_day(days_of(d), d.year); }

bool early_close(const Date& d) {
  const int64_t days = days_of(d);
  if (days == days_of(nth_weekday(d.year, 11, 3, 4)) + 1) return true;
  const bool eve = (d.month == 12 && d.day == 24) || (d.month == 7 && d.day == 3);
  return eve && weekday_of_days(days) <= 3;
}

std::optional<int> sessions_between(std::string_view day0, std::string_view day1) {
  const auto a = parse_iso_date(day0);
  const auto b = parse_iso_date(day1);
  if (!a || !b) return std::nullopt;
  const int64_t first = days_of(*a) + 1;
  const int64_t stop = days_of(*b);
  int count = 0;
  int year = 0;
  std::vector<int64_t> closed;
  for (int64_t d = first; d < stop; ++d) {
    if (weekday_of_days(d) > 4) continue;
    const Date date = date_of_days(d);
    if (date.year != year) {
      year = date.year;
      closed = holidays_of(year);
    }
    bool holiday = false;
    for (int64_t h : closed) holiday = holiday || h == d;
    if (!holiday) ++count;
  }
  return count;
}

int64_t basis_time(int64_t quote_ts) {
  const Date d = ny_local(quote_ts).date;
  const int close_min = early_close(d) ? EARLY_CLOSE_MIN : CASH_CLOSE_MIN;
  return std::min(quote_ts, ny_ms(d, close_min / 60, close_min % 60) - CLOSE_LEAD_MS);
}

std::string et_text(int64_t ms, int64_t now) {
  const NyLocal t = ny_local(ms);
  char buf[64];
  if (t.date == ny_local(now).date) {
    std::snprintf(buf, sizeof buf, "%02d:%02d ET", t.hour, t.minute);
  } else {
    std::snprintf(buf, sizeof buf, "%s %d %s %02d:%02d ET", WEEKDAY_NAMES[t.weekday], t.date.day,
                  MONTH_NAMES[t.date.month - 1], t.hour, t.minute);
  }
  return buf;
}

std::optional<Date> parse_iso_date(std::string_view text) {
  Cursor c{text};
  Date d;
  if (!read_date(c, d) || !c.done()) return std::nullopt;
  return d;
}

std::string iso_date(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

int weekday_of(const Date& d) { return weekday_of_days(days_of(d)); }
int64_t day_number(const Date& d) { return days_of(d); }

}  // namespace qzv::options_flow
