#pragma once
// Volume profiles over a contract's prints as the chart, the builder's context,
// the analytics and the phone ask for them: the modes (session, previous,
// composite, hour, range), the day profiles of "multiple", the hour window with its
// notes, and the open time of the day profile. Pure computations over a print view:
// any thread; the caller fills the query on the event loop.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.hpp"
#include "market/prints.hpp"
#include "platform/json_out.hpp"

namespace qzv::profiles {

inline constexpr int64_t HOUR_MS = 3'600'000;
// Days of "multiple" profiles at most.
inline constexpr int64_t MULTIPLE_PROFILES_MAX = 10;

// (i0, i1): i0 the first print at or after from (0 when from is 0), i1 one past the
// last print at or before to (the number of prints when to is 0). Prints are in
// time order.
std::pair<size_t, size_t> tick_window(const market::PrintView& prints, int64_t from_ms, int64_t to_ms);

// Whether the text is an open time "HH:MM" (00..23, 00..59, nothing else).
bool is_hhmm(std::string_view text);
// The open of the day volume profile: `profile_open` trimmed when valid, else
// `session_open` when valid, else "17:00".
std::string profile_open_time(const config::Settings& settings);

// One exchange hour: the running one when current, else the last completed one;
// always exactly HOUR_MS long.
std::pair<int64_t, int64_t> hour_window_ms(int64_t t, bool current = false);
// The hour block {empty, hour: {...}} with reason and note copied to the top level
// when the hour took no trades.
json hour_meta(const market::PrintView& prints, int64_t start, int64_t end, bool has_trades, bool current);

// What a profile computation needs; filled on the loop (the data clock, the wall
// clock and the open are read there), computed on a worker.
struct ProfileQuery {
  std::string mode = "session";
  int64_t days = 3;
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int64_t group = 1;
  double value_area = 70.0;
  int64_t min_size = 0;
  int64_t max_size = 0;
  double price_from = 0.0;
  double price_to = 0.0;
  bool hour_current = false;
  int64_t now = 0;   // the data clock: the newest print, else the wall clock
  int64_t wall = 0;  // the wall clock (the hour window follows it)
  std::string open;  // profile_open_time
};
// Whether profile_payload knows the mode.
bool known_profile_mode(std::string_view mode);
// A profile over the prints (any thread; the "session" mode is computed from the
// ticks here: the loop answers the default-open session from the running profile
// itself). HttpError 400 "unknown profile mode '<mode>'".
json profile_payload(const market::PrintView& prints, double tick_size, const ProfileQuery& q);
// Day profiles, oldest first, of up to min(days, 10) trading days (at least one);
// days without prints are left out.
json multiple_profiles(const market::PrintView& prints, double tick_size, const ProfileQuery& q);

}  // namespace qzv::profiles
