#pragma once
// The market clocks of the builder: timeframe lengths, whether a market is open in
// an hours mode, and Berlin wall time by the EU rule. The engine's time nodes, the
// node families and the Custom AI runs' schedule read them; they need no
// time-zone database.
#include <cstdint>
#include <string_view>

#include "core/sessions.hpp"

namespace qzv::builder_ai {

inline constexpr int CME_OPEN_MIN = 1020;   // 17:00 exchange time
inline constexpr int CME_CLOSE_MIN = 960;   // 16:00
inline constexpr int EUREX_OPEN_MIN = 70;   // 01:10 Berlin
inline constexpr int EUREX_CLOSE_MIN = 1320;  // 22:00

// A wall-clock date and time without a zone; weekday Monday 0 .. Sunday 6.
struct WallTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  int weekday = 3;
};

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int year, int month, int day);
WallTime wall_of(int64_t local_ms);  // local milliseconds since 1970-01-01 00:00
int64_t local_ms_of(const WallTime& t);

// Offset of Berlin from UTC in seconds at an instant by the EU rule: UTC+2 from the
// last Sunday of March 01:00 UTC (included) to the last Sunday of October 01:00 UTC
// (excluded), UTC+1 otherwise. Needs no time-zone database.
int eu_berlin_offset_s(int64_t utc_ms);
// Berlin wall time of an instant by the EU rule.
WallTime _berlin(int64_t utc_ms);
// A Berlin wall time back to an instant: the offset in force at (wall time minus
// one hour, read as UTC) is subtracted.
int64_t berlin_to_utc_ms(const WallTime& t);

// Bar length in ms of a time timeframe; 0 for range and volume bars and for a text
// the timeframe grammar refuses. Never throws.
int64_t timeframe_ms(std::string_view tf);

// Whether the instant lies in the hours of a mode ("always", "rth", "market"; any
// other counts as "rth"). An unknown root is closed except in "always".
bool market_hours_ok(std::string_view root, int64_t utc_ms, std::string_view mode);
// The same on another exchange zone (tests run the database zone and the rules).
bool market_hours_ok(std::string_view root, int64_t utc_ms, std::string_view mode, const sessions::Zone& zone);

}  // namespace qzv::builder_ai
