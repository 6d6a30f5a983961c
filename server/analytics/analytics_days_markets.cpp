// Markets of the analytics window, their trading days and the window's refusals.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <utf8proc.h>

#include "analytics/analytics_days.hpp"
#include "analytics/tvdata.hpp"
#include "core/config.hpp"
#include "market/hub_primitives.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

// Ordinal of 1970-01-01 when 0001-01-01 is day 1. Adding it turns epoch days into the ordinals
// used throughout, and subtracting it turns them back.
constexpr int64_t EPOCH_ORDINAL = 719163;
constexpr int64_t DAY_S = 86400;
constexpr int64_t DAY_MS = DAY_S * 1000;

// Roll and close are minutes after local midnight: the trading day turns at 1020 (17:00) and
// closes at 960 (16:00) Chicago time.
constexpr DayRule CME_RULE{"America/Chicago", 1020, true, 10, 960, SESSION_NOTE_CME};
constexpr DayRule EUREX_RULE{"Europe/Berlin", 0, true, 15, 1320, "EUREX trading day (Berlin calendar day)"};
// A close of 1440 is the midnight that ends the day, not the one that starts it.
constexpr DayRule BINANCE_RULE{"UTC", 0, false, 0, 1440, "UTC calendar day - crypto trades around the clock"};

AnalyticsError bad_request(std::string message) { return {400, "bad_request", std::move(message)}; }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March; 10 and 11 are January and February, which belong to the next civil year,
  // hence the correction of y below.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Inverse of civil_from_days with the same March-based year. It does not validate: parse_iso
// checks the month and day before they get here.
int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// m must be 1-12, as it indexes the table. Of the century years only those divisible by 400 are
// leap: 2000 is, 1900 is not.
int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

// mu guards both the map and the flag; zone() and hide_zone_database() share the one instance.
struct ZoneCache {
  std::mutex mu;
  std::unordered_map<std::string, DayZone> zones;
  // While set, zone() acts as if the time-zone database were absent.
  bool hidden = false;
};
ZoneCache& zone_cache() {
  static ZoneCache cache;
  return cache;
}

}  // namespace

// The base class is initialised first and copies message_, so moving it into the member afterwards
// is fine.
AnalyticsError::AnalyticsError(int status_, std::string code_, std::string message_, std::string root_)
    : std::runtime_error(message_),
      status(status_),
      code(std::move(code_)),
      message(std::move(message_)),
      root(std::move(root_)) {}

std::string AnalyticsError::body() const {
  json doc = {{"ok", false}, {"code", code}, {"error", message}, {"root", root}};
  // Only a 503 tells the client when to try again.
  if (status == 503) doc["retryAfterS"] = RETRY_AFTER_S;
  return json_out::store(doc);
}

// Exact, case-sensitive match. Returns a pointer to a static rule that callers must not free, or
// null for an exchange without one.
const DayRule* day_rule(std::string_view exchange) {
  static constexpr std::string_view CME_GROUP[] = {"CME_MINI", "CME", "CBOT_MINI", "COMEX", "COMEX_MINI", "NYMEX"};
  for (std::string_view e : CME_GROUP) {
    if (e == exchange) return &CME_RULE;
  }
  if (exchange == "EUREX") return &EUREX_RULE;
  if (exchange == "BINANCE") return &BINANCE_RULE;
  return nullptr;
}

// Turns user input into a known market root: " nq! " becomes "NQ". A blank root falls back to the
// symbol's. Throws 400 when no letter or digit is left and 404 when the market is unknown.
std::string resolve_root(std::string_view root, std::string_view symbol) {
  std::string raw = pyfmt::strip(root);
  if (raw.empty()) raw = hub::root_of(symbol);
  // Letters and digits of any script count, as the window's own checks see them;
  // the lookup then refuses anything that is not an ASCII market root.
  std::string clean;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(raw.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(raw.size());
  size_t kept = 0;
  // The limit of 12 counts kept characters, not bytes, so a multi-byte letter is never cut in
  // half.
  while (left > 0 && kept < 12) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Invalid UTF-8 ends the scan; what was kept before it still goes to the lookup.
    if (n <= 0) break;
    p += n;
    left -= n;
    const utf8proc_category_t cat = utf8proc_category(cp);
    // The letter categories are consecutive in utf8proc's enum, as are the number categories, so
    // two range tests suffice.
    const bool alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                       (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    if (!alnum) continue;
    pyfmt::append_utf8(clean, utf8proc_toupper(cp));
    ++kept;
  }
  if (clean.empty()) throw bad_request("root or symbol required");
  // Both tables must know the root, since spec_for needs an entry from each.
  if (!tvdata::tv_symbol(clean) || !config::find_instrument(clean)) {
    throw AnalyticsError(404, "unknown_root", pyfmt::fill("no Analytics data for '%s'", {clean}), clean);
  }
  return clean;
}

// Blank input gives the default; otherwise an optional sign and ASCII digits only, so "1.5" and
// "1e3" are refused.
int64_t int_arg(std::string_view name, std::string_view raw, int64_t dflt) {
  const std::string text = pyfmt::strip(raw);
  if (text.empty()) return dflt;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  // A sign without digits would otherwise pass as 0.
  if (i >= text.size()) throw bad_request(pyfmt::fill("%s must be a whole number", {name}));
  // A number too long for 64 bits is still a whole number: it saturates, and the
  // range checks refuse it.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw bad_request(pyfmt::fill("%s must be a whole number", {name}));
    // The bound leaves room for one more digit up to 9. Once at INT64_MAX the value stays there,
    // and its negation still fits.
    value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

void check_args(int64_t days, int64_t row_ticks) {
  if (days < MIN_DAYS || days > MAX_DAYS) {
    throw bad_request("days must be " + std::to_string(MIN_DAYS) + "-" + std::to_string(MAX_DAYS));
  }
  // Zero is valid and means automatic, so only negative and too large values are refused.
  if (row_ticks < 0 || row_ticks > MAX_ROW_TICKS) {
    throw bad_request("row_ticks must be 0 (auto) or 1-" + std::to_string(MAX_ROW_TICKS));
  }
}

// Names must match exactly, including case; blank input means "1d".
std::string tf_arg(std::string_view raw) {
  const std::string text = pyfmt::strip(raw);
  if (text.empty()) return "1d";
  for (const Timeframe& tf : TIMEFRAMES) {
    if (tf.name == text) return text;
  }
  throw bad_request(std::string(TF_ERROR));
}

// Joins the data symbol, the instrument and the day rule of one market. resolve_root checks the
// first two but not the rule, so an exchange that day_rule does not know throws out_of_range here.
Spec spec_for(std::string_view root) {
  const tvdata::TvSymbol* tv = tvdata::tv_symbol(root);
  const config::InstrumentSpec* inst = config::find_instrument(root);
  const DayRule* rule = tv ? day_rule(tv->exchange) : nullptr;
  if (!tv || !inst || !rule) throw std::out_of_range("no analytics market " + std::string(root));
  Spec s;
  s.root = std::string(root);
  s.exchange = std::string(tv->exchange);
  s.symbol = std::string(tv->symbol);
  s.tick = inst->tick_size;
  s.decimals = inst->price_decimals;
  s.label = inst->label;
  s.tz = std::string(rule->tz);
  s.roll_min = rule->roll_min;
  s.adjust = rule->adjust;
  s.delay_min = rule->delay_min;
  s.note = std::string(rule->note);
  s.close_min = rule->close_min;
  return s;
}

// A DayZone without a zone inside is UTC: offset 0, and local time equal to UTC.
DayZone DayZone::utc() { return DayZone(); }

int32_t DayZone::offset_s(int64_t utc_ms) const { return zone_ ? zone_->at(utc_ms).utc_offset_s : 0; }

std::string DayZone::abbrev(int64_t utc_ms) const {
  if (!zone_) return "UTC";
  std::string a = zone_->at(utc_ms).abbrev;
  return a.empty() ? "UTC" : a;
}

int64_t DayZone::local_to_utc_ms(int64_t local_ms) const {
  return zone_ ? zone_->local_to_utc_ms(local_ms) : local_ms;
}

// Returns a copy, from the cache if possible. Failures are not cached, so a later call looks the
// zone up again.
DayZone zone(std::string_view name) {
  ZoneCache& cache = zone_cache();
  const std::string key(name);
  bool hidden = false;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.zones.find(key);
    if (it != cache.zones.end()) return it->second;
    // Read under the same lock as the map, to be compared again before the result is stored.
    hidden = cache.hidden;
  }
  // The lookup runs outside the lock: a lost race only repeats it.
  std::optional<DayZone> found;
  if (key == "UTC") {
    found = DayZone::utc();
  } else {
    // A hidden database gives the same empty result as a missing zone, so both take the fallback
    // path.
    std::optional<sessions::Zone> db = hidden ? std::nullopt : sessions::Zone::from_database(key);
    if (db) {
      found.emplace(*db);
    } else if (key == "America/Chicago") {
      // The station's own Central zone, with its US rules when the database lacks the zone.
      found.emplace(sessions::EXCHANGE.is_database() && !hidden ? sessions::EXCHANGE : sessions::Zone::fallback());
      log::get("qzv.analytics_days")->info("America/Chicago is not in the time-zone data: US Central rules used");
    }
  }
  // Only Chicago has built-in rules; any other zone without data is an error, as guessed offsets
  // would move trading days.
  if (!found) {
    log::get("qzv.analytics_days")->warn("no time-zone data for {}", key);
    throw AnalyticsError(500, "internal", pyfmt::fill("timezone data missing (tzdata) for %s", {key}));
  }
  std::lock_guard lock(cache.mu);
  // If the flag changed during the lookup, the result belongs to the old setting: it is returned
  // but not cached.
  if (cache.hidden == hidden) cache.zones.insert_or_assign(key, *found);
  return *found;
}

void hide_zone_database(bool hidden) {
  ZoneCache& cache = zone_cache();
  std::lock_guard lock(cache.mu);
  cache.hidden = hidden;
  // Zones found under the old setting must not outlive the switch.
  cache.zones.clear();
}

// Maps each bar start, in UTC seconds, to its trading day; the output keeps the input's order and
// length.
std::vector<int64_t> trade_ordinals(std::span<const int64_t> starts_s, const DayZone& z, int roll_min) {
  std::vector<int64_t> out;
  out.reserve(starts_s.size());
  std::unordered_map<int64_t, int32_t> offsets;  // UTC hour -> offset at its start
  // Moves the roll time onto midnight: for 1020 the shift is 7 hours, so 17:00 already counts as
  // the next day while 16:59 stays at 23:59. A roll of 0 must give no shift, because the formula
  // would add a full day.
  const int64_t shift = roll_min != 0 ? static_cast<int64_t>(1440 - roll_min) * 60 : 0;
  for (int64_t s : starts_s) {
    const int64_t hour = pyfmt::floor_div(s, int64_t{3600});
    auto it = offsets.find(hour);
    // One zone lookup per distinct UTC hour, however many bars fall into it.
    if (it == offsets.end()) it = offsets.emplace(hour, z.offset_s(hour * 3600 * 1000)).first;
    const int64_t local = s + it->second + shift;
    out.push_back(pyfmt::floor_div(local, DAY_S) + EPOCH_ORDINAL);
  }
  return out;
}

int64_t ordinal_of(int year, int month, int day) { return days_from_civil(year, month, day) + EPOCH_ORDINAL; }

// 0 is Monday and 6 is Sunday; ordinal 1 is a Monday.
int weekday_of(int64_t ordinal) { return static_cast<int>(pyfmt::floor_mod(ordinal - 1, int64_t{7})); }

// With n >= 1 it counts from the start of the month, otherwise it takes the last such weekday. If
// the month starts on a Tuesday (1), the first Monday (0) is mod(0 - 1, 7) = 6 days later, on the
// 7th.
int64_t nth_weekday(int year, int month, int weekday, int n) {
  if (n >= 1) {
    const int64_t first = ordinal_of(year, month, 1);
    return first + pyfmt::floor_mod(int64_t{weekday - weekday_of(first)}, int64_t{7}) + 7 * (n - 1);
  }
  const int64_t last = ordinal_of(year, month, days_in_month(year, month));
  // Steps back from the month's end: from a Sunday (6) to the last Monday is 6 days.
  return last - pyfmt::floor_mod(int64_t{weekday_of(last) - weekday}, int64_t{7});
}

// A holiday on Saturday moves to Friday, one on Sunday to Monday.
int64_t observed(int64_t ordinal) {
  const int wd = weekday_of(ordinal);
  if (wd == 5) return ordinal - 1;
  if (wd == 6) return ordinal + 1;
  return ordinal;
}

// Rebuilds the list for the year of the ordinal. That year is enough, because the observed shift
// of the June and July days cannot cross into another.
bool cme_halt_holiday(int64_t ordinal) {
  int y = 0, m = 0, d = 0;
  civil_from_days(ordinal - EPOCH_ORDINAL, y, m, d);
  const int64_t days[] = {
      nth_weekday(y, 1, 0, 3),          // Martin Luther King Jr. Day
      nth_weekday(y, 2, 0, 3),          // Presidents' Day
      nth_weekday(y, 5, 0, -1),         // Memorial Day
      observed(ordinal_of(y, 6, 19)),   // Juneteenth
      observed(ordinal_of(y, 7, 4)),    // Independence Day
      nth_weekday(y, 9, 0, 1),          // Labor Day
      nth_weekday(y, 11, 3, 4),         // Thanksgiving
  };
  return std::find(std::begin(days), std::end(days), ordinal) != std::end(days);
}

// Returns the ordinal itself if it is a trading day, else the next one. From a Friday holiday it
// passes Saturday and Sunday to Monday, and goes on to Tuesday if that Monday is a holiday too.
int64_t next_trade_ordinal(int64_t ordinal) {
  while (weekday_of(ordinal) >= 5 || cme_halt_holiday(ordinal)) ++ordinal;
  return ordinal;
}

int64_t close_ms(const Spec& spec, const DayZone& z, int64_t ordinal) {
  const int64_t local_midnight_ms = (ordinal - EPOCH_ORDINAL) * DAY_MS;
  // The close is added in local time and converted afterwards, so the zone's offset for that
  // moment applies, not the one at midnight.
  return z.local_to_utc_ms(local_midnight_ms + static_cast<int64_t>(spec.close_min) * 60000);
}

// Unlike parse_iso, which returns empty, this throws on text that is not a valid day.
int64_t close_ms(const Spec& spec, const DayZone& z, std::string_view iso_day) {
  const std::optional<int64_t> ord = parse_iso(iso_day);
  if (!ord) throw std::invalid_argument("not a day: " + std::string(iso_day));
  return close_ms(spec, z, *ord);
}

std::string iso(int64_t ordinal) {
  int y = 0, m = 0, d = 0;
  civil_from_days(ordinal - EPOCH_ORDINAL, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// Accepts exactly YYYY-MM-DD and nothing around it; the digit test also refuses signs and blanks.
std::optional<int64_t> parse_iso(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Start and length of the year, month and day fields.
  const size_t at[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = at[p][0]; i < at[p][0] + at[p][1]; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (t[i] - '0');
    }
  }
  // The month range is tested before days_in_month is called, since that function indexes its
  // table by month.
  if (parts[0] < 1 || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > days_in_month(parts[0], parts[1])) {
    return std::nullopt;
  }
  return ordinal_of(parts[0], parts[1], parts[2]);
}

}  // namespace qzv::analytics_days
