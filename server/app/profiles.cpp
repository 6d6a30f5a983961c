/*
 * Turns a span of time into an index range over a contract's time-ordered prints and has the
 * analytics compute a volume profile over that range. profile_payload picks the span from the
 * query's mode, while multiple_profiles walks back one trading day at a time; both narrow it with
 * tick_window and pass the same bounds on in ProfileOptions. For the hour mode, hour_meta adds a
 * labelled block that explains an hour without trades. The clocks and the open time must already
 * be in the query, since no clock is read here.
 */
#include "app/profiles.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "core/sessions.hpp"
#include "market/analytics.hpp"
#include "http/http_types.hpp"
#include "market/hub.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::profiles {

using http::HttpError;

namespace {

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string date_of(const sessions::ExchangeTime& x) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", x.year, x.month, x.day);
  return buf;
}

}  // namespace

std::pair<size_t, size_t> tick_window(const market::PrintView& prints, int64_t from_ms, int64_t to_ms) {
  const auto& t = prints.t;
  // Both bounds are inclusive, but the result is half-open: with prints at 10, 20, 20 and 30, a
  // window from 20 to 20 gives (1, 3), the two prints at 20.
  const size_t i0 = from_ms == 0 ? 0 : static_cast<size_t>(std::lower_bound(t.begin(), t.end(), from_ms) - t.begin());
  const size_t i1 = to_ms == 0 ? t.size() : static_cast<size_t>(std::upper_bound(t.begin(), t.end(), to_ms) - t.begin());
  // A window that ends before it begins becomes the empty range (i0, i0), so i1 - i0 cannot wrap
  // around.
  return {i0, std::max(i0, i1)};
}

bool is_hhmm(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  // The length test above makes these indexes valid. Comparing the characters by hand refuses
  // signs and blanks: "+9:30" fails here, "24:00" at the hour check.
  for (size_t i : {0u, 1u, 3u, 4u})
    if (s[i] < '0' || s[i] > '9') return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

std::string profile_open_time(const config::Settings& settings) {
  const std::string p = pyfmt::strip(settings.str("profile_open"));
  if (is_hhmm(p)) return p;
  // Unlike profile_open, this one is not trimmed: " 17:00" fails the length test and the constant
  // is used.
  const std::string s = settings.str("session_open");
  if (is_hhmm(s)) return s;
  return std::string(config::SESSION_OPEN);
}

std::pair<int64_t, int64_t> hour_window_ms(int64_t t, bool current) {
  auto x = sessions::to_exchange(t);
  x.minute = 0;
  x.second = 0;
  x.millisecond = 0;
  int64_t start = sessions::to_ms(x);
  // Stepping back in milliseconds, not in clock hours, needs no case for midnight or a clock
  // change. At 14:37 the running hour is 14:00-15:00 and the completed one 13:00-14:00.
  if (!current) start -= HOUR_MS;
  return {start, start + HOUR_MS};
}

json hour_meta(const market::PrintView& prints, int64_t start, int64_t end, bool has_trades, bool current) {
  const auto xs = sessions::to_exchange(start);
  const auto xe = sessions::to_exchange(end);
  const std::string start_text = two(xs.hour) + ":" + two(xs.minute);
  const std::string end_text = two(xe.hour) + ":" + two(xe.minute);
  const std::string tz = xs.abbrev.empty() ? "CT" : xs.abbrev;
  json block = {{"start", start},
                {"end", end},
                {"startText", start_text},
                {"endText", end_text},
                {"tz", tz},
                {"date", date_of(xs)},
                {"label", start_text + "-" + end_text + " " + tz},
                {"current", current},
                {"empty", !has_trades}};
  // In spring the hour that begins at 01:00 ends at 03:00 on the clock, so the label alone would
  // look like two hours.
  if (xs.utc_offset_s != xe.utc_offset_s) {
    block["dstShift"] = true;
    block["dstNote"] =
        "Daylight saving switches inside this hour - the window is still exactly 60 minutes, the clock labels "
        "jump.";
  }
  json out = {{"empty", !has_trades}};
  if (!has_trades) {
    std::string reason, note;
    // This test has to come first, because the next branch reads the oldest print.
    if (prints.empty()) {
      reason = "no-data";
      note = "No prints for this contract yet - no trades to profile.";
    } else if (start < prints.t[0]) {
      const auto xo = sessions::to_exchange(prints.t[0]);
      reason = "before-history";
      note = "No trades held for this hour - it is older than the prints this station keeps (oldest print " +
             date_of(xo) + " " + two(xo.hour) + ":" + two(xo.minute) + "). Missing history, not an empty market.";
    } else {
      reason = "no-trades";
      note = "No trades in this hour - holiday, exchange break or a silent contract.";
    }
    block["reason"] = reason;
    block["note"] = note;
    out["hour"] = std::move(block);
    out["reason"] = reason;
    out["note"] = note;
  } else {
    out["hour"] = std::move(block);
  }
  return out;
}

// Must name the same modes as the branches of profile_payload.
bool known_profile_mode(std::string_view mode) {
  return mode == "session" || mode == "prev" || mode == "composite" || mode == "hour" || mode == "range";
}

json profile_payload(const market::PrintView& prints, double tick_size, const ProfileQuery& q) {
  int64_t start = 0, end = 0;
  const std::string& open = q.open;
  if (q.mode == "session") {
    start = sessions::session_start_ms(q.now, open);
    // One millisecond past the data clock, so that a print stamped exactly now is inside the
    // window.
    end = q.now + 1;
  } else if (q.mode == "prev") {
    start = sessions::previous_session_start_ms(q.now, open);
    end = sessions::session_start_ms(q.now, open);
  } else if (q.mode == "composite") {
    end = q.now + 1;
    start = sessions::session_start_ms(q.now, open);
    // Today's session counts as the first day: days = 3 steps back twice, and zero or less leaves
    // today alone.
    for (int64_t i = 1; i < std::max<int64_t>(1, q.days); ++i) start = sessions::previous_session_start_ms(start + 1, open);
  } else if (q.mode == "hour") {
    std::tie(start, end) = hour_window_ms(q.wall, q.hour_current);
  } else if (q.mode == "range") {
    // A zero on either side passes through to tick_window, which leaves that side open.
    start = q.from_ms;
    end = q.to_ms;
  } else {
    throw HttpError(400, "unknown profile mode '" + q.mode + "'");
  }
  const bool hour = q.mode == "hour";
  // tick_window includes its end, so the hour stops one millisecond early: a print at 15:00:00.000
  // belongs to the next hour.
  const auto [i0, i1] = tick_window(prints, start, hour ? end - 1 : end);
  analytics::ProfileOptions opt;
  opt.group_ticks = q.group;
  opt.value_area_pct = q.value_area;
  opt.min_size = q.min_size;
  opt.max_size = q.max_size;
  opt.price_from = q.price_from;
  opt.price_to = q.price_to;
  opt.window_from = start;
  opt.window_to = end;
  json out = analytics::to_json(analytics::profile_from_ticks(prints, tick_size, i0, i1, opt));
  out["mode"] = q.mode;
  if (q.mode == "session" || q.mode == "prev" || q.mode == "composite") out["openTime"] = open;
  if (hour) {
    json meta = hour_meta(prints, start, end, i1 > i0, q.hour_current);
    // Merged into the top level; where both have a key, the value of hour_meta wins.
    for (auto it = meta.begin(); it != meta.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

json multiple_profiles(const market::PrintView& prints, double tick_size, const ProfileQuery& q) {
  int64_t start = sessions::session_start_ms(q.now, q.open);
  int64_t end = start + hub::DAY_MS;
  // Limits the sessions walked, not the profiles kept: 25 becomes 10, zero becomes 1, and a day
  // without prints still uses up a step.
  const int64_t n = std::max<int64_t>(1, std::min(q.days, MULTIPLE_PROFILES_MAX));
  json kept = json::array();
  for (int64_t i = 0; i < n; ++i) {
    const auto [i0, i1] = tick_window(prints, start, end);
    if (i1 > i0) {
      analytics::ProfileOptions opt;
      opt.group_ticks = q.group;
      opt.value_area_pct = q.value_area;
      opt.price_from = q.price_from;
      opt.price_to = q.price_to;
      opt.window_from = start;
      opt.window_to = end;
      json p = analytics::to_json(analytics::profile_from_ticks(prints, tick_size, i0, i1, opt));
      p["sessionStart"] = start;
      p["openTime"] = q.open;
      kept.push_back(std::move(p));
    }
    // The end has to take the old start before the start moves back.
    end = start;
    start = sessions::previous_session_start_ms(start + 1, q.open);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace qzv::profiles
