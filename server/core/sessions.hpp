#pragma once
// Exchange time. The whole station keeps its trading days, regular-hours windows
// and clock block in one zone, America/Chicago, for every instrument. The zone is
// chosen once: the operating system's time-zone database when it has the zone and
// answers a probe, otherwise a rule-based US Central zone (US rules since 2007).
//
// Every function takes the zone as its last argument, EXCHANGE by default, so that
// tests can run the same cases against the database and the rule-based zone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json_out.hpp"

namespace date {
class time_zone;
}

namespace qzv::config {
struct InstrumentSpec;
}

namespace qzv::sessions {

// The zone's state at one instant.
struct ZoneInfo {
  int32_t utc_offset_s = 0;  // local minus UTC, seconds (CST: -21600)
  bool dst = false;
  std::string abbrev;        // "CST", "CDT"; may be empty for a database zone without one
};

class Zone {
 public:
  // The rule-based US Central zone: CST (UTC-6), CDT (UTC-5) from the second Sunday
  // of March 02:00 to the first Sunday of November 02:00 local time.
  static const Zone& fallback();
  // A zone of the time-zone database; nullopt when the database lacks it or cannot
  // answer the offset of the current moment.
  static std::optional<Zone> from_database(std::string_view name);

  // Offset, daylight flag and abbreviation at a UTC instant (epoch ms).
  ZoneInfo at(int64_t utc_ms) const;
  // A local wall-clock time, given as milliseconds since 1970-01-01 00:00 on the
  // local clock, to epoch ms. A database zone resolves a time that occurs twice to
  // its first (daylight) occurrence and a skipped time with the offset in force
  // before the change; the rule-based zone reads both as daylight time.
  int64_t local_to_utc_ms(int64_t local_ms) const;

  bool is_database() const { return tz_ != nullptr; }
  std::string name() const;  // the database name, or "US/Central rules" for the fallback

 private:
  Zone() = default;
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}

  const date::time_zone* tz_ = nullptr;  // nullptr: the rule-based zone
};

// Chosen at first use (in practice while the program loads) and then read-only.
const Zone& choose_exchange_zone();
inline const Zone& EXCHANGE = choose_exchange_zone();

// A zone-aware date-time: the local wall clock with the offset that holds there.
struct ExchangeTime {
  int year = 1970;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // fractions of the second kept
  int weekday = 3;      // Monday 0 .. Sunday 6
  int32_t utc_offset_s = 0;
  bool dst = false;
  std::string abbrev;
};

// The instant as a date-time in the zone. Throws std::out_of_range outside the
// years 1..9999.
ExchangeTime to_exchange(int64_t epoch_ms, const Zone& zone = EXCHANGE);
// A zone-aware date-time to epoch ms (its wall clock minus its offset).
int64_t to_ms(const ExchangeTime& t);

// Open times and regular-hours bounds are "HH:MM"; anything else throws
// std::invalid_argument.
//
// Start of the trading day that holds the time: the open on the time's exchange
// date, or on the day before when the time lies before it. The day opening at the
// default open SESSION_OPEN ("17:00") unless `open` is given.
int64_t session_start_ms(int64_t t, const Zone& zone = EXCHANGE);
int64_t session_start_ms(int64_t t, std::string_view open, const Zone& zone = EXCHANGE);
// End of that trading day: the same wall-clock time one calendar day later (23 or
// 25 hours across a daylight-saving change).
int64_t session_end_ms(int64_t t, const Zone& zone = EXCHANGE);
int64_t session_end_ms(int64_t t, std::string_view open, const Zone& zone = EXCHANGE);
// Whether the calendar can place the instant: every function of this module answers
// for it and for the trading days around it. Stamps from outside are checked with it
// where they enter the station; outside it the functions above throw.
bool in_calendar(int64_t t);
// session_start_ms for paths that must not throw (the print path): nullopt for an
// instant outside the calendar.
std::optional<int64_t> try_session_start_ms(int64_t t, const Zone& zone = EXCHANGE);
// Start of the trading day before it.
int64_t previous_session_start_ms(int64_t t, const Zone& zone = EXCHANGE);
int64_t previous_session_start_ms(int64_t t, std::string_view open, const Zone& zone = EXCHANGE);

// The regular-trading-hours window (start, end) of the exchange calendar day that
// holds the time; an end at or before the start lies on the next day.
std::pair<int64_t, int64_t> rth_window_ms(int64_t t, const config::InstrumentSpec& inst,
                                          const Zone& zone = EXCHANGE);
std::pair<int64_t, int64_t> rth_window_ms(int64_t t, std::string_view rth_start,
                                          std::string_view rth_end, const Zone& zone = EXCHANGE);
// start <= t < end of that window.
bool in_rth(int64_t t, const config::InstrumentSpec& inst, const Zone& zone = EXCHANGE);
bool in_rth(int64_t t, std::string_view rth_start, std::string_view rth_end,
            const Zone& zone = EXCHANGE);

// The ExchangeClock block of one moment: epoch_ms, exchange ("YYYY-MM-DD HH:MM:SS",
// seconds truncated), exchange_tz ("CT" when the zone names none), utc, and
// session_start / session_end with the default open.
json exchange_clock(int64_t t, const Zone& zone = EXCHANGE);

}  // namespace qzv::sessions
