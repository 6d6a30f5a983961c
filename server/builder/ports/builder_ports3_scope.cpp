// Trading phases, the comparison scope and the scope legs of the zigzag port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

#include "builder/ports/builder_ports2.hpp"
#include "builder/ports/builder_ports3.hpp"
#include "builder/engine/builder_spec.hpp"
#include "core/sessions.hpp"

namespace qzv::builder_ports3 {

// Finds where the comparison scope of the newest bar begins and delivers the annotated swing legs
// from there on. scope_anchor turns the last row's time into an anchor by phase, exchange session
// or fixed Berlin wall time; _scope_legs then adds 120 warm-up rows, scans, annotates and caches
// the answer, and the cache entry also holds trend machine results for those legs. The day bounds
// and the legs cache have a mutex each, and neither is held while the values are computed. The
// order of the phase names must match the starts built in compute_bounds.
const char* const PHASES[6] = {"night", "europe", "midday", "data", "main", "late"};
const char* const QUALITIES[3] = {"A", "B", "none"};
const char* const SCOPES[3] = {"phase", "session", "time"};

namespace {

constexpr int64_t MIN_MS = 60000, HOUR_MS = 3600000, DAY_MS = 86400000;

// Rounds towards minus infinity where C++ division truncates towards zero. One millisecond before
// 1970 belongs to day -1: -1 / DAY_MS is 0, the remainder is not 0 and the signs differ, so 1 is
// taken off.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t days_of(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
}

int year_of_days(int64_t days) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return static_cast<int>(ymd.year());
}

// The last Sunday of a month, as days since 1970-01-01.
int64_t last_sunday(int y, unsigned m) {
  const int64_t last = (m == 12 ? days_of(y + 1, 1, 1) : days_of(y, m + 1, 1)) - 1;
  // The second modulo keeps days before 1970 within 0..6. Day 3, a Sunday, gives (3 + 4) % 7 = 0.
  const int64_t wd = ((last + 4) % 7 + 7) % 7;  // 0 = Sunday (1970-01-01 was a Thursday)
  return last - wd;
}

// The zone database's Berlin, chosen once; nothing when the database lacks it.
const std::optional<sessions::Zone>& berlin_db() {
  static const std::optional<sessions::Zone> z = sessions::Zone::from_database("Europe/Berlin");
  return z;
}

}  // namespace

int64_t _berlin_rule_offset_ms(int64_t utc_ms) {
  const int y = year_of_days(floor_div(utc_ms, DAY_MS));
  const int64_t start = last_sunday(y, 3) * DAY_MS + HOUR_MS;
  const int64_t end = last_sunday(y, 10) * DAY_MS + HOUR_MS;
  return utc_ms >= start && utc_ms < end ? 2 * HOUR_MS : HOUR_MS;
}

int64_t _berlin_rule_local_to_utc_ms(int64_t local_ms) {
  // Decided on the wall time itself: the October overlap hour reads as summer time.
  const int y = year_of_days(floor_div(local_ms, DAY_MS));
  // The changes as the wall clock shows them: 02:00 in March and 03:00 in October. A time in the
  // skipped March hour, such as 02:30, counts as summer time and becomes 00:30 UTC.
  const int64_t start = last_sunday(y, 3) * DAY_MS + 2 * HOUR_MS;
  const int64_t end = last_sunday(y, 10) * DAY_MS + 3 * HOUR_MS;
  return local_ms - (local_ms >= start && local_ms < end ? 2 * HOUR_MS : HOUR_MS);
}

bool _berlin_uses_database() { return berlin_db().has_value(); }

int64_t _berlin_offset_ms(int64_t utc_ms) {
  if (const auto& z = berlin_db()) return static_cast<int64_t>(z->at(utc_ms).utc_offset_s) * 1000;
  return _berlin_rule_offset_ms(utc_ms);
}

int64_t _berlin_local_to_utc_ms(int64_t local_ms) {
  if (const auto& z = berlin_db()) return z->local_to_utc_ms(local_ms);
  return _berlin_rule_local_to_utc_ms(local_ms);
}

// ---------------------------------------------------------------------------
// Day bounds, memoised per Berlin date

namespace {

// The two addresses name the zones the starts were computed with; an entry made with other zones
// is not a hit.
struct DayEntry {
  std::array<int64_t, 6> starts;
  const void* berlin;
  const void* exchange;
};

std::mutex& day_mu() {
  static std::mutex m;
  return m;
}
std::unordered_map<int64_t, DayEntry>& day_memo() {
  static std::unordered_map<int64_t, DayEntry> m;
  return m;
}

const void* berlin_identity() { return berlin_db() ? static_cast<const void*>(&*berlin_db()) : nullptr; }

// day counts Berlin dates. The first three starts are 00:00, 08:00 and 10:00 on the Berlin clock,
// the others 07:30, 08:30 and 15:15 of the same date on the exchange clock, so those shift on the
// Berlin clock whenever the gap between the two zones changes.
std::array<int64_t, 6> compute_bounds(int64_t day) {
  const int64_t l0 = day * DAY_MS;
  const sessions::Zone& ex = sessions::EXCHANGE;
  return {_berlin_local_to_utc_ms(l0),
          _berlin_local_to_utc_ms(l0 + 8 * HOUR_MS),
          _berlin_local_to_utc_ms(l0 + 10 * HOUR_MS),
          ex.local_to_utc_ms(l0 + 7 * HOUR_MS + 30 * MIN_MS),
          ex.local_to_utc_ms(l0 + 8 * HOUR_MS + 30 * MIN_MS),
          ex.local_to_utc_ms(l0 + 15 * HOUR_MS + 15 * MIN_MS)};
}

std::array<int64_t, 6> bounds_of_day(int64_t day) {
  const void* be = berlin_identity();
  const void* ex = &sessions::EXCHANGE;
  {
    std::lock_guard<std::mutex> lock(day_mu());
    auto it = day_memo().find(day);
    if (it != day_memo().end() && it->second.berlin == be && it->second.exchange == ex) return it->second.starts;
  }
  const auto starts = compute_bounds(day);
  std::lock_guard<std::mutex> lock(day_mu());
  auto& memo = day_memo();
  // Emptied as a whole instead of tracking use, which bounds the memo at 513 days.
  if (memo.size() > 512) memo.clear();
  memo[day] = DayEntry{starts, be, ex};
  return starts;
}

int64_t berlin_day(int64_t ts_ms) { return floor_div(ts_ms + _berlin_offset_ms(ts_ms), DAY_MS); }

}  // namespace

size_t _day_memo_size() {
  std::lock_guard<std::mutex> lock(day_mu());
  return day_memo().size();
}

std::array<int64_t, 6> _day_bounds(int64_t ts_ms) { return bounds_of_day(berlin_day(ts_ms)); }

int _phase_index(int64_t ts_ms) {
  const auto starts = _day_bounds(ts_ms);
  int k = 0;
  // The last start that has passed wins, and an instant exactly on a start already belongs to the
  // new phase. Before the second start index 0 stands.
  for (int i = 1; i < 6; ++i)
    if (starts[static_cast<size_t>(i)] <= ts_ms) k = i;
  return k;
}

namespace {
std::optional<int64_t> finite_ms(const json& v) {
  if (v.is_boolean() || !v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return static_cast<int64_t>(std::floor(d));
}
}  // namespace

json zzphase(const json& ts_ms) {
  auto t = finite_ms(ts_ms);
  if (!t) return nullptr;
  return PHASES[_phase_index(*t)];
}

int64_t phase_start_ms(int64_t ts_ms) { return _day_bounds(ts_ms)[static_cast<size_t>(_phase_index(ts_ms))]; }

std::optional<int64_t> phase_start_ms(const json& ts_ms) {
  auto t = finite_ms(ts_ms);
  if (!t) return std::nullopt;
  return phase_start_ms(*t);
}

namespace {

// "HH:MM" of scope "time": two whole numbers around one colon, 0..23 and 0..59.
int64_t start_minutes(const json& text) {
  constexpr int64_t DEF = 17 * 60;
  if (!text.is_string()) return DEF;
  std::string s = text.get<std::string>();
  const char* ws = " \t\n\r\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return DEF;
  s = s.substr(a, s.find_last_not_of(ws) - a + 1);
  const size_t colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return DEF;
  const std::string hs = s.substr(0, colon), ms = s.substr(colon + 1);
  auto digits = [](const std::string& x) {
    return !x.empty() && x.size() <= 4 && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(hs) || !digits(ms)) return DEF;
  const int h = std::stoi(hs), m = std::stoi(ms);
  if (h > 23 || m > 59) return DEF;
  // "7:5" gives 425, while "24:00" has already fallen back to 1020, which is 17:00.
  return h * 60 + m;
}

}  // namespace

int64_t scope_anchor(int64_t ts_ms, const std::string& scope, const json& scope_from) {
  if (scope == "session") {
    // An instant the exchange calendar cannot place falls back to its phase start.
    if (auto s = sessions::try_session_start_ms(ts_ms)) return *s;
    return phase_start_ms(ts_ms);
  }
  if (scope == "time") {
    const int64_t mins = start_minutes(scope_from);
    const int64_t day = berlin_day(ts_ms);
    int64_t anchor = _berlin_local_to_utc_ms(day * DAY_MS + mins * MIN_MS);
    // Goes back one Berlin date rather than 24 hours, so the wall time stays the same across a
    // clock change. With 17:00, an instant at 10:00 gets yesterday's 17:00 and one at 17:00 sharp
    // gets itself.
    if (anchor > ts_ms) anchor = _berlin_local_to_utc_ms((day - 1) * DAY_MS + mins * MIN_MS);
    return anchor;
  }
  return phase_start_ms(ts_ms);
}

std::string _anchor_text(int64_t ms) {
  const int64_t local = ms + _berlin_offset_ms(ms);
  const int64_t mins = (local - floor_div(local, DAY_MS) * DAY_MS) / MIN_MS;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return buf;
}

// ---------------------------------------------------------------------------
// Annotated legs

json ZzLeg::to_json() const {
  return json{{"a", a},
              {"b", b},
              {"up", up},
              {"pa", pa},
              {"pb", pb},
              {"vol", vol},
              {"delta", delta ? json(*delta) : json(nullptr)},
              {"noFlow", noFlow},
              {"ticks", ticks},
              {"blue", blue},
              {"tsA", tsA},
              {"tsB", tsB},
              {"confirmed", confirmed},
              {"abs", abs},
              {"bars", bars},
              {"etsB", etsB ? json(*etsB) : json(nullptr)},
              {"phase", phase >= 0 ? json(PHASES[phase]) : json(nullptr)},
              {"idx", idx}};
}

// The a and b of a raw leg are indices into rows, so rows must be the list that was scanned. Legs
// before start are dropped and idx counts from 0 again, equal to the position in the result.
Legs _annotate(const json& raw, const std::vector<RowPtr>& rows, int64_t tf_ms, size_t start) {
  Legs out;
  if (!raw.is_array()) return out;
  for (size_t k = start, j = 0; k < raw.size(); ++k, ++j) {
    const json& g = raw[k];
    ZzLeg l;
    l.a = g.value("a", int64_t{0});
    l.b = g.value("b", int64_t{0});
    l.up = g.value("up", false);
    l.pa = g.value("pa", 0.0);
    l.pb = g.value("pb", 0.0);
    l.vol = g.value("vol", 0.0);
    if (g.contains("delta") && g["delta"].is_number()) l.delta = g["delta"].get<double>();
    l.noFlow = g.value("noFlow", false);
    l.ticks = g.value("ticks", int64_t{0});
    l.blue = g.value("blue", false);
    l.tsA = g.value("tsA", int64_t{0});
    l.tsB = g.value("tsB", int64_t{0});
    l.confirmed = g.value("confirmed", false);
    // A bar seeded from price history without volume makes the leg's volume unknown
    // rather than a partial sum.
    if (l.noFlow) {
      // Bar a is left out, in step with bars = b - a. One row without flow and volume is enough to
      // void the sum.
      for (int64_t i = l.a + 1; i <= l.b && i < static_cast<int64_t>(rows.size()); ++i) {
        const BarRow* r = rows[static_cast<size_t>(i)].get();
        if (r && r->flow == 0 && !(r->v > 0)) {
          l.vol = 0;
          break;
        }
      }
    }
    l.abs = l.ticks < 0 ? -l.ticks : l.ticks;
    l.bars = l.b - l.a;
    const BarRow* end = l.b >= 0 && l.b < static_cast<int64_t>(rows.size()) ? rows[static_cast<size_t>(l.b)].get() : nullptr;
    // A row without its end time (0) falls back to the bar's start plus its length.
    l.etsB = end && end->ets != 0 ? end->ets : l.tsB + tf_ms;
    l.phase = _phase_index(l.tsB);
    l.idx = static_cast<int64_t>(j);
    out.push_back(std::move(l));
  }
  return out;
}

// Anything but the exact text "atr" means ticks. The numbers are clamped here, before they enter
// the cache key, so 400 and 500 ticks share one entry.
SwingArgs _swing_args(const json& mode, const json& ticks, const json& atr_len, const json& atr_mult) {
  SwingArgs s;
  s.mode = mode.is_string() && mode.get_ref<const std::string&>() == "atr" ? "atr" : "ticks";
  s.ticks = _num(ticks, 10, 1, 400, false);
  s.atr_len = _num(atr_len, 14, 2, 200, true);
  s.atr_mult = _num(atr_mult, 1.75, 0.2, 10.0, false);
  return s;
}

// ---------------------------------------------------------------------------
// The scope-legs cache

namespace {

// Names one scan: the list, its length, its first time, the time and values of the last row, the
// window and the settings. A running bar that changes therefore misses the cache. Rows in between
// are not compared, so they must not be changed in place after a scan.
struct CacheKey {
  const void* list = nullptr;
  size_t n = 0;
  int64_t ts0 = 0, tsN = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  int64_t anchor = 0;
  size_t s0 = 0;
  SwingArgs sw;
  double tick = 0;
  int64_t tf_ms = 0;
  bool operator==(const CacheKey&) const = default;
};

struct CacheEntry {
  CacheKey key;
  RowPtr w0, wN;  // the witness rows at the scan start and at the end
  // The list the entry was made from. Its control block stays allocated while the
  // entry lives, so a later list can never be taken for it, while the rows are
  // freed as soon as the tick drops the list.
  std::weak_ptr<const std::vector<RowPtr>> owner;
  std::shared_ptr<const ZzScope> scope;  // without rows
  // The trend machine's answers over these legs, newest last.
  struct Machine {
    TrendParams p;
    double tick = 0;
    std::optional<int64_t> last;
    std::shared_ptr<const MachineResult> m;
  };
  std::vector<Machine> machines;
};
constexpr size_t MACHINES_PER_ENTRY = 4;

std::mutex _LEGS_LOCK;
std::list<CacheEntry> _LEGS_CACHE;  // least recently used first
std::atomic<uint64_t> scans{0};

// Equal in both owner_before directions means the same control block, which an address alone
// cannot tell once memory has been reused.
bool same_owner(const std::weak_ptr<const std::vector<RowPtr>>& w, const RowsPtr& p) {
  return !w.expired() && !w.owner_before(p) && !p.owner_before(w);
}

// The copy shares the legs by pointer, so their address stays the cached one and _machine_memo can
// recognise them. The rows come from the caller, because the cache keeps no list alive.
ZzScope with_rows(const ZzScope& s, const RowsPtr& rows, size_t s0) {
  ZzScope out = s;
  if (out.ok()) out.rows = ScopeRows{rows, s0};
  return out;
}

}  // namespace

uint64_t _scan_count() { return scans.load(); }

void _clear_legs_cache() {
  std::lock_guard<std::mutex> lock(_LEGS_LOCK);
  _LEGS_CACHE.clear();
}

// Finds the entry by the address of its legs, then compares the arguments exactly. cached without
// found tells the caller that an answer computed now can be stored.
MachineMemo _machine_memo(const Legs& legs, const TrendParams& p, double tick, std::optional<int64_t> last_idx) {
  MachineMemo out;
  std::lock_guard<std::mutex> lock(_LEGS_LOCK);
  for (const CacheEntry& e : _LEGS_CACHE) {
    if (e.scope->legs.get() != &legs) continue;
    out.cached = true;
    for (const auto& m : e.machines)
      if (m.tick == tick && m.last == last_idx && m.p == p) {
        out.found = m.m;
        break;
      }
    break;
  }
  return out;
}

// Does nothing when the entry has been evicted in the meantime. An equal answer, perhaps stored by
// another thread, is replaced first, and then the oldest beyond four is dropped.
void _machine_memo_store(const Legs& legs, const TrendParams& p, double tick, std::optional<int64_t> last_idx,
                         std::shared_ptr<const MachineResult> m) {
  std::lock_guard<std::mutex> lock(_LEGS_LOCK);
  for (CacheEntry& e : _LEGS_CACHE) {
    if (e.scope->legs.get() != &legs) continue;
    auto& ms = e.machines;
    std::erase_if(ms, [&](const CacheEntry::Machine& x) { return x.tick == tick && x.last == last_idx && x.p == p; });
    ms.push_back(CacheEntry::Machine{p, tick, last_idx, std::move(m)});
    if (ms.size() > MACHINES_PER_ENTRY) ms.erase(ms.begin());
    return;
  }
}

// Checks the rows, fixes the anchor, then serves the cache or scans. Failures found before the
// cache return early and are not stored, while an error from the scan is stored like a success.
// The rows must be in ascending time, as the anchor is found by binary search.
ZzScope _scope_legs(const RowsPtr& rows_p, const std::string& scope, const json& scope_from, const SwingArgs& sw,
                    double tick, int64_t tf_ms) {
  ZzScope res;
  static const std::vector<RowPtr> NONE;
  const std::vector<RowPtr>& rows = rows_p ? *rows_p : NONE;
  const size_t n = rows.size();
  if (n < 3) {
    res.error = "few";
    res.nrows = n;
    return res;
  }
  if (!rows.front() || !rows.back()) {
    res.error = "bad_row";
    return res;
  }
  const int64_t A = scope_anchor(rows.back()->ts, scope, scope_from);
  res.anchor = A;
  res.anchorText = _anchor_text(A);
  const auto first_at = std::partition_point(rows.begin(), rows.end(), [&](const RowPtr& r) { return r && r->ts < A; });
  const size_t i0 = static_cast<size_t>(first_at - rows.begin());
  // The warm-up counts towards the limit, so the scope itself can hold 4880 rows: with 6000 rows
  // and the anchor at row 1000, 5000 + 120 is too many.
  if (n - i0 + ZZ_WARM > static_cast<size_t>(ZZ_ROWS_MAX)) {
    res.error = "long";
    return res;
  }
  if (i0 < static_cast<size_t>(ZZ_WARM)) {
    // "short" means the list begins after the anchor; "warm" means it reaches the anchor but has
    // fewer than 120 rows ahead of it, and before tells how many.
    res.error = rows.front()->ts > A ? "short" : "warm";
    res.before = static_cast<int64_t>(i0);
    return res;
  }
  const size_t s0 = i0 - ZZ_WARM;
  if (!rows[s0]) {
    res.error = "bad_row";
    return res;
  }
  const BarRow& last = *rows.back();
  const CacheKey key{rows_p.get(), n,     rows.front()->ts, last.ts, last.o, last.h, last.l, last.c, last.v, A, s0, sw,
                     tick,         tf_ms};
  {
    std::lock_guard<std::mutex> lock(_LEGS_LOCK);
    for (auto it = _LEGS_CACHE.begin(); it != _LEGS_CACHE.end(); ++it) {
      if (!(it->key == key)) continue;
      // A matching key with another owner or other witness rows is stale; the scan runs and its
      // result replaces the entry below.
      if (!same_owner(it->owner, rows_p) || rows[s0].get() != it->w0.get() || rows.back().get() != it->wN.get()) break;
      _LEGS_CACHE.splice(_LEGS_CACHE.end(), _LEGS_CACHE, it);
      return with_rows(*_LEGS_CACHE.back().scope, rows_p, s0);
    }
  }
  scans.fetch_add(1);
  const std::vector<RowPtr> sub(rows.begin() + static_cast<std::ptrdiff_t>(s0), rows.end());
  builder_ports2::SwingOptions opts;
  opts.mode = sw.mode;
  opts.ticks = sw.ticks;
  opts.atr_len = sw.atr_len;
  opts.atr_mult = sw.atr_mult;
  opts.tick = tick;
  // Runs on a copy of the window, so leg indices count from s0 as ScopeRows does.
  const json raw = builder_ports2::swing_legs(&sub, opts);
  auto stored = std::make_shared<ZzScope>(res);
  if (raw.value("error", json(nullptr)).is_string()) {
    stored->error = raw["error"].get<std::string>();
  } else {
    const json& legs = raw["legs"];
    // The first leg kept is the one that ends at or after the anchor, even if it began earlier. If
    // none does, the result is an empty list and still a success.
    size_t from = legs.size();
    for (size_t k = 0; k < legs.size(); ++k)
      if (legs[k].value("tsB", int64_t{0}) >= A) {
        from = k;
        break;
      }
    stored->legs = std::make_shared<const Legs>(_annotate(legs, sub, tf_ms, from));
    stored->last = static_cast<int64_t>(sub.size()) - 1;
  }
  {
    std::lock_guard<std::mutex> lock(_LEGS_LOCK);
    // Another thread may have scanned the same key meanwhile; its entry gives way so that a key
    // occurs once.
    _LEGS_CACHE.remove_if([&](const CacheEntry& e) { return e.key == key; });
    _LEGS_CACHE.push_back(CacheEntry{key, rows[s0], rows.back(), rows_p, stored, {}});
    while (_LEGS_CACHE.size() > ZZ_CACHE) _LEGS_CACHE.pop_front();
  }
  return with_rows(*stored, rows_p, s0);
}

}  // namespace qzv::builder_ports3
