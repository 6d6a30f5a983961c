// The AI run schedule of Custom AI nodes: interval and daily slots in exchange
// time, the hours gates, the next opening, and which due nodes start first.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "builder/service/builder_ai.hpp"
#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace {

// Works out when a scheduled AI run is due and which nodes go first. For a node of an armed
// strategy, the search starts at the last run or at the oldest slot still worth running, whichever
// is later, steps to the next interval or daily slot, and jumps to the next opening when that slot
// falls in closed hours. Slots lie AFTER_CLOSE_MS behind their wall time. Nothing is stored and no
// clock is read: the current time, the last runs and the zone come from the caller, with instants
// in UTC milliseconds.
constexpr int64_t DAY_MS = 86400000;
constexpr int64_t MINUTE_MS = 60000;
constexpr int RTH_SEARCH_DAYS = 10;     // the exchange date of t and the nine after
constexpr int MARKET_SEARCH_DAYS = 9;   // the date of t and the eight after
constexpr int SLOT_SEARCH_DAYS = 4;     // three days after the starting date
constexpr int DAILY_SEARCH_DAYS = 3;

// Spaces and case do not matter in the root; an unknown one gives null, which callers must test
// before use.
const config::InstrumentSpec* instrument(std::string_view root) {
  return config::find_instrument(pyfmt::upper_ascii(pyfmt::strip(root)));
}

bool is_crypto(const config::InstrumentSpec& inst) { return inst.exchange == "BINANCE"; }

// The result refers into params or to a shared null, so it must not outlive params.
const json& param(const json& params, const char* key) {
  static const json none;
  if (!params.is_object()) return none;
  auto it = params.find(key);
  return it == params.end() ? none : *it;
}

struct Day {
  int y, m, d;
};
Day exchange_date(int64_t t, const sessions::Zone& zone) {
  sessions::ExchangeTime x = sessions::to_exchange(t, zone);
  return {x.year, x.month, x.day};
}

// The instants a local wall time has on its day: the readings under the day's two
// offsets that map back to it; a time that does not occur gives both.
int utc_candidates(int64_t local, int off_a, int off_b, const sessions::Zone& zone, int64_t out[2]) {
  // When clocks go back from -4 to -5 hours, 01:30 happens twice, and both 05:30 and 06:30 UTC map
  // back to it. On a day with one offset there is a single reading.
  int n = 0;
  const int offs[2] = {off_a, off_b};
  for (int i = 0; i < (off_a == off_b ? 1 : 2); ++i) {
    const int64_t u = local - offs[i] * 1000LL;
    if (zone.at(u).utc_offset_s == offs[i]) out[n++] = u;
  }
  if (n == 0)
    for (int i = 0; i < (off_a == off_b ? 1 : 2); ++i) out[n++] = local - offs[i] * 1000LL;
  return n;
}

// First multiple of b from the epoch at or after t.
int64_t ceil_to(int64_t t, int64_t b) { return pyfmt::floor_div(t + b - 1, b) * b; }

}  // namespace

// Numbers lose their fraction towards zero, while text must be all digits after an optional sign:
// 12.5 gives 12, but the text "12.5" gives none.
std::optional<int64_t> whole_number(const json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under the largest int64, so the cast below cannot overflow.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    const size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // Digits alone do not guarantee a fit: stoll throws for a number beyond its range, which
    // counts as unreadable.
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int64_t min_interval(const json& value) {
  auto v = whole_number(value);
  return std::clamp<int64_t>(v.value_or(MIN_EVERY_DEFAULT), 1, DAILY_EVERY);
}

// Zero means that the node has no schedule. Only a JSON number counts, so the text "15" gives
// zero, as does 0.5 after truncation; a 3 under a minimum of 5 becomes 5.
int64_t every_of(const json& params, int64_t min_every) {
  const json& v = param(params, "every");
  if (!v.is_number() || v.is_boolean()) return 0;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d <= 0) return 0;
  // The comparison happens before the cast, so a huge value becomes a daily run instead of
  // overflowing.
  int64_t every = d >= DAILY_EVERY ? DAILY_EVERY : static_cast<int64_t>(std::trunc(d));
  if (every <= 0) return 0;
  return std::max(every, std::clamp<int64_t>(min_every, 1, DAILY_EVERY));
}

std::string hours_of(const json& params) {
  const json& v = param(params, "hours");
  const std::string h = v.is_string() ? pyfmt::lower_ascii(pyfmt::strip(v.get<std::string>())) : std::string();
  return h == "market" || h == "always" ? h : std::string("rth");
}

// In rth mode only the weekday counts (0 is Monday), not the time: a daily slot at 20:00 on a
// Wednesday passes.
bool daily_gate(std::string_view root, int64_t slot_ms, std::string_view mode, const sessions::Zone& zone) {
  const auto* inst = instrument(root);
  if (mode == "always") return true;
  if (!inst) return false;
  if (is_crypto(*inst)) return true;
  if (mode == "market") return market_hours_ok(root, slot_ms, "market", zone);
  return sessions::to_exchange(slot_ms, zone).weekday <= 4;
}

// Gives t itself when the hours are already open, and none for an unknown root or when the search
// days hold no opening.
std::optional<int64_t> next_opening(std::string_view root, int64_t t, std::string_view mode, const sessions::Zone& zone) {
  const auto* inst = instrument(root);
  if (mode == "always") return t;
  if (!inst) return std::nullopt;
  if (is_crypto(*inst)) return t;
  const Day d0 = exchange_date(t, zone);
  if (mode == "market") {
    if (market_hours_ok(root, t, "market", zone)) return t;
    if (inst->exchange == "EUREX") {
      // Dates are counted in Berlin here, because the exchange zone can still be on the previous
      // day.
      const WallTime b = _berlin(t);
      const int64_t base = days_from_civil(b.year, b.month, b.day);
      for (int i = 0; i < MARKET_SEARCH_DAYS; ++i) {
        WallTime w = wall_of((base + i) * DAY_MS);
        if (w.weekday > 4) continue;
        w.hour = EUREX_OPEN_MIN / 60;
        w.minute = EUREX_OPEN_MIN % 60;
        const int64_t at = berlin_to_utc_ms(w);
        // The opening of the first day may already have passed; then the search moves on to the
        // next weekday.
        if (at >= t) return at;
      }
      return std::nullopt;
    }
    const int64_t base = days_from_civil(d0.y, d0.m, d0.d);
    for (int i = 0; i < MARKET_SEARCH_DAYS; ++i) {
      const WallTime w = wall_of((base + i) * DAY_MS);
      if (w.weekday == 4 || w.weekday == 5) continue;  // Sunday to Thursday
      // Each day is converted on its own, so the opening keeps its wall time across a clock
      // change.
      const int64_t at = zone.local_to_utc_ms((base + i) * DAY_MS + CME_OPEN_MIN * MINUTE_MS);
      if (at >= t) return at;
    }
    return std::nullopt;
  }
  // rth: the first regular-hours window of a weekday whose end lies after t.
  const int64_t base = days_from_civil(d0.y, d0.m, d0.d);
  for (int i = 0; i < RTH_SEARCH_DAYS; ++i) {
    const WallTime w = wall_of((base + i) * DAY_MS);
    if (w.weekday > 4) continue;
    // Noon lies well inside the date, so it names the day's window without touching midnight or a
    // night-time clock change.
    const int64_t noon = zone.local_to_utc_ms((base + i) * DAY_MS + 12 * 3600000LL);
    try {
      const auto [start, end] = sessions::rth_window_ms(noon, *inst, zone);
      // Inside the window this answers t, before it the start; after Friday's end the loop goes on
      // to Monday.
      if (end > t) return std::max(t, start);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Finds the first slot strictly after t on a grid that restarts at each local midnight. With an
// interval of 50 minutes the last point of a day is 23:20 and the next one 00:00.
std::optional<int64_t> interval_slot_after(int64_t t, int64_t every_min, int64_t bar_ms, const sessions::Zone& zone) {
  if (every_min <= 0 || every_min >= DAILY_EVERY) return std::nullopt;
  const int64_t every_ms = every_min * MINUTE_MS;
  // When bars do not fit evenly into the interval, a grid point can fall inside a bar and is moved
  // to that bar's end: with 10-minute bars and a 15-minute interval, 00:15 becomes 00:20.
  const bool shift = bar_ms > 0 && bar_ms < every_ms && every_ms % bar_ms != 0;
  // Goes back by the most a slot can trail its grid point, plus an hour for clock changes. At
  // 01:50, just before clocks return to 01:00, the next quarter-hour is the second 01:00, which a
  // search from 01:50 would skip.
  const int64_t start = t - AFTER_CLOSE_MS - (shift ? bar_ms : 0) - 3600000;
  const sessions::ExchangeTime x = sessions::to_exchange(start, zone);
  int64_t day = days_from_civil(x.year, x.month, x.day);
  const int64_t points = (DAILY_EVERY + every_min - 1) / every_min;  // grid points of a day
  // Starts one grid point early; below zero, that is the last point of the day before.
  int64_t k = (x.hour * 60 + x.minute) / every_min - 1;
  if (k < 0) {
    --day;
    k = points - 1;
  }
  std::optional<int64_t> best;
  for (int d = 0; d < SLOT_SEARCH_DAYS; ++d, ++day, k = 0) {
    const int64_t local0 = day * DAY_MS;
    // The day's two offsets: just before its start and at its end.
    const int off_a = zone.at(local0).utc_offset_s;
    const int off_b = zone.at(local0 + DAY_MS).utc_offset_s;
    // The larger offset gives the earlier UTC instant, so it yields a lower bound for the slots of
    // a grid point.
    const int off_hi = std::max(off_a, off_b);
    for (; k < points; ++k) {
      const int64_t local = local0 + k * every_ms;
      // Later grid points cannot come before the best slot found: stop.
      if (best && local - off_hi * 1000LL + AFTER_CLOSE_MS > *best) return best;
      int64_t c[2];
      const int n = utc_candidates(local, off_a, off_b, zone, c);
      for (int i = 0; i < n; ++i) {
        const int64_t slot = (shift ? ceil_to(c[i], bar_ms) : c[i]) + AFTER_CLOSE_MS;
        // The smallest is kept because a repeated hour breaks the order: the second 01:00 comes
        // later than the first 01:15.
        if (slot > t && (!best || slot < *best)) best = slot;
      }
    }
  }
  return best;
}

// Accepts H:MM or HH:MM, so "9:30" is minute 570; anything else, such as "9:5" or "24:00", leaves
// the default time.
std::optional<int64_t> daily_slot_after(int64_t t, const json& at_time, const sessions::Zone& zone) {
  int minute = DEFAULT_AT_MIN;
  if (at_time.is_string()) {
    const std::string s = pyfmt::strip(at_time.get<std::string>());
    const auto colon = s.find(':');
    if (colon != std::string::npos && colon >= 1 && colon <= 2 && s.size() == colon + 3) {
      const std::string hh = s.substr(0, colon), mm = s.substr(colon + 1);
      if (std::all_of(hh.begin(), hh.end(), ::isdigit) && std::all_of(mm.begin(), mm.end(), ::isdigit)) {
        const int h = std::stoi(hh), m = std::stoi(mm);
        if (h < 24 && m < 60) minute = h * 60 + m;
      }
    }
  }
  // The delay is taken off first, because the slot of a time just before midnight can fall on the
  // next date.
  const Day d0 = exchange_date(t - AFTER_CLOSE_MS, zone);
  const int64_t base = days_from_civil(d0.y, d0.m, d0.d);
  for (int i = 0; i < DAILY_SEARCH_DAYS; ++i) {
    const int64_t slot = zone.local_to_utc_ms((base + i) * DAY_MS + minute * MINUTE_MS) + AFTER_CLOSE_MS;
    if (slot > t) return slot;
  }
  return std::nullopt;
}

// The slot returned may lie in the past, which means due now, or in the future. None means no
// schedule, an unknown root or no opening found.
std::optional<int64_t> next_due(const json& params, std::optional<int64_t> last_run, int64_t now, std::string_view root,
                                int64_t min_every, int64_t bar_ms, const sessions::Zone& zone) {
  const int64_t every = every_of(params, min_interval(min_every));
  if (every == 0) return std::nullopt;
  if (!instrument(root)) return std::nullopt;
  const std::string mode = hours_of(params);
  // A last run too far ahead of now is ignored; after the clock was set back it would otherwise
  // hold the node until that time.
  const bool known = last_run && *last_run > 0 && *last_run <= now + CLOCK_JUMP_MS;
  const bool daily = every >= DAILY_EVERY;
  // An interval node looks back one interval at most, so slots missed during a long pause are not
  // made up one by one.
  const int64_t late = daily ? LATE_MAX_MS : std::min(every * MINUTE_MS, LATE_MAX_MS);
  int64_t t = now - late;
  if (known) t = std::max(t, *last_run);
  for (int step = 0; step < SEARCH_STEPS; ++step) {
    const auto slot = daily ? daily_slot_after(t, param(params, "atTime"), zone)
                            : interval_slot_after(t, every, bar_ms, zone);
    if (!slot) return std::nullopt;
    if (daily) {
      if (daily_gate(root, *slot, mode, zone)) return slot;
      t = *slot;
      continue;
    }
    if (market_hours_ok(root, *slot, mode, zone)) return slot;
    const auto open = next_opening(root, *slot, mode, zone);
    if (!open) return std::nullopt;
    // Slots are searched strictly after t, so one millisecond is taken off to keep a slot exactly
    // at the opening. The maximum guarantees progress: an opening equal to the slot would
    // otherwise find the same slot again.
    t = std::max(*open - 1, *slot);
  }
  return std::nullopt;
}

// Tests the present moment, not the slot: a slot may have been in hours while its late start no
// longer is.
bool hours_ok_now(const json& params, std::string_view root, int64_t now, int64_t min_every,
                  const sessions::Zone& zone) {
  if (!instrument(root)) return false;
  const std::string mode = hours_of(params);
  if (every_of(params, min_interval(min_every)) >= DAILY_EVERY) return daily_gate(root, now, mode, zone);
  return market_hours_ok(root, now, mode, zone);
}

// An entry is either an object with ts or the bare time. Zero and unreadable values count as never
// run.
std::optional<int64_t> last_run_of(const json& last_runs, std::string_view sid, std::string_view node_id) {
  if (!last_runs.is_object()) return std::nullopt;
  const std::string key = std::string(sid) + ":" + std::string(node_id);
  auto it = last_runs.find(key);
  if (it == last_runs.end()) return std::nullopt;
  const json& v = it->is_object() ? (it->contains("ts") ? (*it)["ts"] : json()) : *it;
  auto ms = whole_number(v);
  if (!ms || *ms == 0) return std::nullopt;
  return ms;
}

std::vector<std::pair<std::string, std::string>> due_ai_nodes(const std::vector<json>& strategies,
                                                              const json& last_runs, int64_t now, int64_t min_every,
                                                              const sessions::Zone& zone) {
  using Row = std::tuple<int64_t, int64_t, std::string, std::string>;
  std::vector<Row> rows;
  for (const auto& s : strategies) {
    if (!s.is_object()) continue;
    const json armed = s.value("armed", json(false));
    if (!(armed == json(true) || (armed.is_number_integer() && armed.get<int64_t>() == 1))) continue;
    // The type is tested first because value() with a text default throws when the field holds
    // another type.
    const std::string sid = s.value("id", json("")).is_string() ? s.value("id", "") : "";
    if (sid.empty()) continue;
    const std::string root = s.value("root", json("")).is_string() ? s.value("root", "") : "";
    const std::string tf = s.value("tf", json("")).is_string() ? s.value("tf", "") : "";
    const int64_t bar = timeframe_ms(tf);
    const auto nodes = s.find("nodes");
    if (nodes == s.end() || !nodes->is_array()) continue;
    for (const auto& n : *nodes) {
      if (!n.is_object() || n.value("type", json("")) != "aicustom") continue;
      // The conditional makes a temporary copy, and binding it to the reference keeps it alive for
      // the rest of the loop body.
      const json& id = n.contains("id") ? n["id"] : json();
      if (!id.is_string() || id.get<std::string>().empty()) continue;
      const std::string nid = id.get<std::string>();
      const json& params = n.contains("params") ? n["params"] : json();
      const auto last = last_run_of(last_runs, sid, nid);
      const auto slot = next_due(params, last, now, root, min_every, bar, zone);
      if (!slot || *slot > now) continue;
      if (!hours_ok_now(params, root, now, min_every, zone)) continue;
      rows.emplace_back(*slot, last.value_or(0), sid, nid);
    }
  }
  // The earliest slot goes first, then the node whose last run is oldest, with never run as 0 in
  // front; the ids make ties repeatable.
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.emplace_back(std::move(std::get<2>(r)), std::move(std::get<3>(r)));
  return out;
}

bool trigger_allowed(const json& params, std::optional<int64_t> last_run, int64_t now, std::string_view root,
                     int64_t min_every, const sessions::Zone& zone) {
  // The longer of the two waits applies: a cooldown of 2 minutes under a minimum of 5 blocks for
  // 5.
  const int64_t cooldown =
      std::max(whole_number(param(params, "cooldownMin")).value_or(COOLDOWN_DEFAULT_MIN), min_interval(min_every));
  if (last_run && *last_run > 0 && now - *last_run < cooldown * MINUTE_MS) return false;
  // Daily nodes are held to the market hours here too, not to the looser daily_gate of their
  // schedule.
  return market_hours_ok(root, now, hours_of(params), zone);
}

}  // namespace qzv::builder_ai
