// The running-day splice: the station's prints replace the public running day of
// a days answer after the closed 15-minute bars of both sources agree, and a
// steady offset moves the whole answer into the station's price space.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>

#include "analytics/analytics_days_splice.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

constexpr int64_t HOUR = 3600000;
constexpr int64_t BAR15 = 900000;
constexpr int64_t BAR5 = 300000;
// Lets a deviation of exactly the limit pass when floating-point noise puts it a hair above.
constexpr double NEAR_SLACK = 1.000000001;

using pyfmt::fill;

// With sign set a positive value gets its plus: 296 with two decimals gives "+296.00".
std::string fixed(double v, int decimals, bool sign) {
  char buf[64];
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

// Sorts its own copy, so the caller's order stays. Needs at least one value, which compare_bars
// ensures by returning "few" first. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct Grid {
  double tick;
  int dec;
  double operator()(double price) const {
    return pyfmt::round_to(pyfmt::round_half_even(price / tick) * tick, dec);
  }
  int64_t ticks(double price) const { return pyfmt::round_int(price / tick); }
};

// The station's data of a window: prints in public volume units, minute rows.
struct MinuteRow {
  int64_t t;
  double o, h, l, c, v;
};
// pt, pp and pq run in parallel, one entry per print, and pt does not fall; station_bars relies on
// that order.
struct StationData {
  std::vector<int64_t> pt;
  std::vector<double> pp, pq;
  std::vector<MinuteRow> rows;
};

// Cuts the snapshot to [from, end), cleans the values and divides volumes by the quantity scale.
// Minute rows fill in where there are no prints, and the last step removes rows that overlap them.
StationData station_data(const StationSnapshot& snap, int64_t from, int64_t end) {
  StationData d;
  const double scale = std::isfinite(snap.qty_scale) && snap.qty_scale > 0 ? snap.qty_scale : 1.0;
  // The columns are made here, in the worker, from the prints the loop held.
  const market::PrintView v = snap.prints();
  const size_t n = v.size();
  int64_t prev = INT64_MIN;
  d.pt.reserve(n);
  d.pp.reserve(n);
  d.pq.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // A print stamped earlier than its predecessor takes the predecessor's time: stamps 100, 90,
    // 110 become 100, 100, 110. Without this the merge into bars and the minute search below would
    // meet times out of order.
    const int64_t t = std::max(prev, v.t[i]);
    prev = t;
    if (!std::isfinite(v.p[i]) || t < from || t >= end) continue;
    // A missing or negative quantity counts as zero volume, while the price still forms the bar.
    const double q = i < v.q.size() ? static_cast<double>(std::max<int32_t>(v.q[i], 0)) : 0.0;
    d.pt.push_back(t);
    d.pp.push_back(v.p[i]);
    d.pq.push_back(q / scale);
  }
  if (snap.rows) {
    const hub::CandleList& rows = *snap.rows;
    // The binary search needs the candle list sorted by ts.
    auto lo = std::lower_bound(rows.begin(), rows.end(), from,
                               [](const hub::Candle& c, int64_t t) { return c.ts < t; });
    for (auto it = lo; it != rows.end() && it->ts < end; ++it) {
      const hub::Candle& c = *it;
      if (c.ts < from) continue;
      if (!std::isfinite(c.o) || !std::isfinite(c.h) || !std::isfinite(c.l) || !std::isfinite(c.c) || c.v < 0) continue;
      // High and low are taken over all four prices, so a row whose high lies below its close
      // still gives a consistent range.
      const double h = std::max({c.o, c.h, c.l, c.c}), l = std::min({c.o, c.h, c.l, c.c});
      d.rows.push_back({c.ts, c.o, h, l, c.c, static_cast<double>(c.v) / scale});
    }
  }
  if (!d.pt.empty() && !d.rows.empty()) {
    // A bridge may stamp a minute bar with its closing time: a row next to a print's
    // minute would count its volume twice.
    std::vector<int64_t> minutes;
    // Because pt is sorted, comparing with the last entry is enough to keep the minutes sorted and
    // distinct, as binary_search requires.
    for (int64_t t : d.pt) {
      const int64_t m = pyfmt::floor_div(t, MINUTE_MS);
      if (minutes.empty() || minutes.back() != m) minutes.push_back(m);
    }
    auto has = [&](int64_t m) { return std::binary_search(minutes.begin(), minutes.end(), m); };
    std::vector<MinuteRow> kept;
    for (const MinuteRow& r : d.rows) {
      const int64_t m = pyfmt::floor_div(r.t, MINUTE_MS);
      // A print in minute 100 removes the rows of minutes 99, 100 and 101.
      if (!has(m) && !has(m - 1) && !has(m + 1)) kept.push_back(r);
    }
    d.rows = std::move(kept);
  }
  return d;
}

// bars is in time order with one entry per bucket that has data; last_ts stays 0 when there is
// none.
struct StationBars {
  std::vector<StationBar> bars;
  std::vector<int64_t> minutes;  // sorted distinct minute starts with data
  int64_t last_ts = 0;
  bool empty() const { return bars.empty(); }
};

// Prints and minute rows in time order (prints first at equal times) into bars of
// the grid anchor + k x len.
StationBars station_bars(const StationData& d, int64_t anchor, int64_t len, bool with_minutes = true) {
  // Merges both inputs like the merge step of a sort. The minutes list can be switched off for
  // callers that do not need coverage.
  StationBars out;
  size_t i = 0, j = 0;
  auto add = [&](int64_t t, double o, double h, double l, double c, double v, int rows) {
    // Floor division keeps times before the anchor on the same grid: one millisecond before it
    // falls into the bar that starts one len earlier, not into the anchor's own.
    const int64_t bucket = anchor + pyfmt::floor_div(t - anchor, len) * len;
    if (!out.bars.empty() && out.bars.back().t == bucket) {
      StationBar& b = out.bars.back();
      b.h = std::max(b.h, h);
      b.l = std::min(b.l, l);
      b.c = c;
      b.v += v;
      // Counts the minute rows in a bar. Zero means that it was built from prints alone, which
      // compare_bars prefers.
      b.rows += rows;
    } else {
      out.bars.push_back({bucket, o, h, l, c, v, rows});
    }
    if (with_minutes) {
      const int64_t m = pyfmt::floor_div(t, MINUTE_MS) * MINUTE_MS;
      if (out.minutes.empty() || out.minutes.back() < m) out.minutes.push_back(m);
    }
  };
  while (i < d.pt.size() || j < d.rows.size()) {
    if (j >= d.rows.size() || (i < d.pt.size() && d.pt[i] <= d.rows[j].t)) {
      add(d.pt[i], d.pp[i], d.pp[i], d.pp[i], d.pp[i], d.pq[i], 0);
      ++i;
    } else {
      const MinuteRow& r = d.rows[j];
      add(r.t, r.o, r.h, r.l, r.c, r.v, 1);
      ++j;
    }
  }
  if (!d.pt.empty()) out.last_ts = d.pt.back();
  // A minute row describes the whole minute from its stamp, so the data reach to the minute's end.
  if (!d.rows.empty()) out.last_ts = std::max(out.last_ts, d.rows.back().t + MINUTE_MS);
  return out;
}

// One public row of the answer's columns (t in ms).
struct PubRow {
  int64_t t;
  double o, h, l, c, v;
  int src;
};
// The price and volume columns must be as long as t. A missing or shorter src counts as public,
// and an answer without columns gives an empty list.
std::vector<PubRow> pub_rows(const json& cols) {
  std::vector<PubRow> out;
  if (!cols.is_object() || !cols.contains("t")) return out;
  const json& t = cols["t"];
  for (size_t i = 0; i < t.size(); ++i) {
    out.push_back({t[i].get<int64_t>(), cols["o"][i].get<double>(), cols["h"][i].get<double>(),
                   cols["l"][i].get<double>(), cols["c"][i].get<double>(), cols["v"][i].get<double>(),
                   cols.contains("src") && i < cols["src"].size() ? cols["src"][i].get<int>() : 0});
  }
  return out;
}

// From when on the station has data without a hole; nullopt without any.
std::optional<int64_t> coverage(const StationSnapshot& snap, const StationData& d, const StationBars& sb,
                                const std::vector<PubRow>& pub) {
  std::optional<int64_t> start;
  // Prints vouch for the time from the later of the window's start and the snapshot's own
  // coverage; minute rows can only move that start further back.
  if (!d.pt.empty()) start = std::max(snap.cov_from, snap.from);
  if (!d.rows.empty() && (!start || d.rows.front().t < *start)) start = d.rows.front().t;
  if (!start) return std::nullopt;
  // The list opens with the minute of the start itself, so a long silence before the first data is
  // tested as a pause too.
  std::vector<int64_t> minutes{pyfmt::floor_div(*start, MINUTE_MS) * MINUTE_MS};
  for (int64_t m : sb.minutes)
    if (m >= *start && m > minutes.back()) minutes.push_back(m);
  // From the latest pause backwards: a pause is a hole when the public feed traded
  // wholly inside it; a silence without public volume is the break or a holiday.
  for (size_t i = minutes.size(); i-- > 1;) {
    const int64_t a = minutes[i - 1], b = minutes[i];
    if (b - a <= SPLICE_HOLE_MS) continue;
    for (const PubRow& r : pub) {
      if (r.v > 0 && r.t >= a + MINUTE_MS && r.t + BAR15 <= b) return b;
    }
  }
  return start;
}

// A day's stamp and open of the newest completed days, before any shift.
std::vector<std::pair<int64_t, double>> space_ref(const json& days) {
  std::vector<std::pair<int64_t, double>> out;
  for (size_t i = days.size(); i-- > 0 && out.size() < SPACE_REF_DAYS;) {
    const json& d = days[i];
    if (!d.is_object() || d.value("partial", false) == true) continue;
    const auto o = num(d.value("o", json()));
    const auto t = num(d.value("t", json()));
    if (!o || !t) continue;
    out.emplace_back(static_cast<int64_t>(*t), *o);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A remembered offset is good only for the same contract and only while the public opens are
// unchanged. Days that have left the answer are passed over, but one open that differs by more
// than half a tick rejects the memo.
bool space_holds(const SpaceMemo& memo, const json& days, std::string_view contract, double tick) {
  if (memo.symbol != contract || memo.k == 0) return false;
  size_t shown = 0;
  for (const auto& [t, open] : memo.ref) {
    for (const json& d : days) {
      if (!d.is_object() || d.value("partial", false) == true) continue;
      const auto dt = num(d.value("t", json()));
      if (!dt || static_cast<int64_t>(*dt) != t) continue;
      const auto o = num(d.value("o", json()));
      if (!o || std::fabs(*o - open) > tick / 2.0) return false;
      ++shown;
    }
  }
  // Without a single day in common nothing confirms the memo, so it does not hold.
  return shown > 0;
}

// Tells whether a new measurement is the remembered offset plus noise. Both must be non-zero with
// the same sign, and the allowed distance grows with the offset's size but has a floor in ticks.
// For 1184 remembered and 1186 measured, the distance of 2 is held against the larger of the floor
// and the share of 1184.
bool same_pair(int64_t remembered, int64_t measured) {
  if (remembered == 0 || measured == 0 || (remembered > 0) != (measured > 0)) return false;
  const double keep = std::max(static_cast<double>(SPACE_KEEP_MIN_TICKS),
                               SPACE_KEEP_SHARE * std::fabs(static_cast<double>(remembered)));
  return std::fabs(static_cast<double>(measured - remembered)) <= keep;
}

// Profile prices are whole tick numbers, so k is added without rounding; entries that are not
// integers, such as a null point of control, stay as they are.
void shift_profile(json& p, int64_t k) {
  if (!p.is_object()) return;
  if (p.contains("rows") && p["rows"].is_array()) {
    for (json& row : p["rows"])
      if (row.is_array() && !row.empty() && row[0].is_number_integer()) row[0] = row[0].get<int64_t>() + k;
  }
  for (const char* key : {"poc", "vah", "val"})
    if (p.contains(key) && p[key].is_number_integer()) p[key] = p[key].get<int64_t>() + k;
}

void shift_columns(json& cols, double by, const Grid& g) {
  if (!cols.is_object()) return;
  for (const char* key : {"o", "h", "l", "c"}) {
    if (!cols.contains(key) || !cols[key].is_array()) continue;
    for (json& v : cols[key])
      if (const auto x = num(v)) v = g(*x + by);
  }
}

void shift_payload(json& a, int64_t k, const Grid& g) {
  const double by = static_cast<double>(k) * g.tick;
  for (json& d : a["days"]) {
    for (const char* key : {"o", "h", "l", "c", "last"})
      if (d.contains(key))
        if (const auto x = num(d[key])) d[key] = g(*x + by);
    if (d.contains("tpo")) shift_profile(d["tpo"], k);
    if (d.contains("vp")) shift_profile(d["vp"], k);
  }
  if (a.contains("bars")) shift_columns(a["bars"], by, g);
  if (a.contains("tail15")) shift_columns(a["tail15"], by, g);
}

// The station's volume profile of [s0, s1): prints on their tick, minute rows
// spread evenly over their ticks. Prints are summed per tick first, so the spread
// works on a few thousand rows, not on every print.
json station_vp(const StationData& d, int64_t s0, int64_t s1, const Grid& g, int64_t row, double pct, double mid) {
  std::map<int64_t, double> per_tick;
  std::vector<int64_t> lows, highs;
  std::vector<double> vols;
  for (size_t i = 0; i < d.pt.size(); ++i)
    if (d.pt[i] >= s0 && d.pt[i] < s1) per_tick[g.ticks(d.pp[i])] += d.pq[i];
  for (const auto& [t, v] : per_tick) {
    lows.push_back(t);
    highs.push_back(t);
    vols.push_back(v);
  }
  // One minute row inside the session is enough to label the whole profile "mixed", and that label
  // later decides which notes the answer carries.
  bool mixed = false;
  for (const MinuteRow& r : d.rows) {
    if (r.t < s0 || r.t >= s1) continue;
    mixed = true;
    const int64_t lo = g.ticks(r.l), hi = std::max(g.ticks(r.h), lo);
    lows.push_back(lo);
    highs.push_back(hi);
    vols.push_back(r.v);
  }
  return vp_profile(lows, highs, vols, row, pct, mid, mixed ? "mixed" : "ticks");
}

struct Point {
  int64_t t = 0;
  double px = 0;
  bool have = false;
};
// The newest data point in [lo, hi). A minute row counts from its end, as its close is the price
// at that moment, and replaces the print only when that end is later. A row stamped 13:58 ends at
// 13:59 and loses to a print at 13:59:30. have stays false when neither source has data.
Point station_last(const StationData& d, int64_t lo, int64_t hi) {
  Point p;
  for (size_t i = d.pt.size(); i-- > 0;) {
    if (d.pt[i] >= lo && d.pt[i] < hi) {
      p = {d.pt[i], d.pp[i], true};
      break;
    }
  }
  for (size_t i = d.rows.size(); i-- > 0;) {
    const MinuteRow& r = d.rows[i];
    if (r.t >= lo && r.t < hi) {
      if (!p.have || r.t + MINUTE_MS > p.t) p = {r.t + MINUTE_MS, r.c, true};
      break;
    }
  }
  return p;
}

// Erasing invalidates the iterator, so the function returns at once and removes just the first
// exact match.
void remove_note(json& notes, const std::string& text) {
  for (auto it = notes.begin(); it != notes.end(); ++it)
    if (it->is_string() && it->get<std::string>() == text) {
      notes.erase(it);
      return;
    }
}

// Works in place, so the note keeps its position among the others.
bool replace_note(json& notes, std::string_view old_text, std::string_view new_text) {
  for (json& n : notes)
    if (n.is_string() && n.get<std::string>() == old_text) {
      n = std::string(new_text);
      return true;
    }
  return false;
}

json bar_columns(const std::vector<PubRow>& rows, const Grid& g) {
  json t = json::array(), o = json::array(), h = json::array(), l = json::array(), c = json::array(),
       v = json::array(), src = json::array();
  for (const PubRow& r : rows) {
    t.push_back(r.t);
    o.push_back(g(r.o));
    h.push_back(g(r.h));
    l.push_back(g(r.l));
    c.push_back(g(r.c));
    v.push_back(pyfmt::round_to(r.v, 4));
    src.push_back(r.src);
  }
  return {{"t", std::move(t)}, {"o", std::move(o)}, {"h", std::move(h)}, {"l", std::move(l)},
          {"c", std::move(c)}, {"v", std::move(v)}, {"src", std::move(src)}};
}

// Rows here count in milliseconds, while Bar, and the anchor and step handed to aggregate, count
// in seconds.
std::vector<Bar> to_bars(const std::vector<PubRow>& rows) {
  std::vector<Bar> out;
  out.reserve(rows.size());
  for (const PubRow& r : rows) out.push_back({r.t / 1000, r.o, r.h, r.l, r.c, r.v, r.src});
  return out;
}

// The answer's bars without the running day's, followed by the new ones.
void replace_running_bars(json& a, size_t day, const std::vector<Bar>& fresh, const Grid& g) {
  json& bars = a["bars"];
  if (!bars.is_object() || !bars.contains("t")) return;
  json out = json::object();
  for (const auto& [key, col] : bars.items()) out[key] = json::array();
  const json& d = bars["d"];
  for (size_t i = 0; i < bars["t"].size(); ++i) {
    if (d.is_array() && i < d.size() && d[i].get<int64_t>() == static_cast<int64_t>(day)) continue;
    for (const auto& [key, col] : bars.items())
      if (i < col.size()) out[key].push_back(col[i]);
  }
  // Each new row gets the same day index, so that a row can be matched to its day through the d
  // column as before.
  const std::vector<size_t> days(fresh.size(), day);
  const json add = columns(fresh, g.tick, g.dec, &days);
  for (const auto& [key, col] : add.items()) {
    if (!out.contains(key)) out[key] = json::array();
    for (const json& v : col) out[key].push_back(v);
  }
  bars = std::move(out);
}

// Matches by prefix, since the rest of the sentence depends on which days are missing.
std::optional<std::string> gap_note(const std::vector<std::string>& notes) {
  for (const std::string& n : notes)
    if (n.starts_with("the feed sent no 5-minute bars yet for")) return n;
  return std::nullopt;
}

}  // namespace

// An empty or unknown zone falls back to UTC instead of failing the whole splice. With an offset
// of -21600 seconds, 20:00 UTC gives minute 840 of the day and so "14:00", followed by the zone's
// abbreviation.
std::string clock_text(int64_t ms, std::string_view tz) {
  DayZone z = DayZone::utc();
  if (!tz.empty()) {
    try {
      z = zone(tz);
    } catch (...) {
      z = DayZone::utc();
    }
  }
  const int64_t local = ms + static_cast<int64_t>(z.offset_s(ms)) * 1000;
  const int64_t minute_of_day = pyfmt::floor_mod(pyfmt::floor_div(local, MINUTE_MS), int64_t{1440});
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minute_of_day / 60),
                static_cast<int>(minute_of_day % 60));
  return std::string(buf) + " " + z.abbrev(ms);
}

// Pairs closed 15-minute bars of both sources by start time and judges the differences of their
// closes. The outcome is "few" when there are too few pairs, "ok" when the sources agree directly
// or after a steady shift of k ticks, and "mismatch" with a reason otherwise.
Comparison compare_bars(std::span<const StationBar> station, const json& tail15, int64_t cov_start_minus,
                        int64_t final_before, int64_t last_ts, double tick, int decimals) {
  Comparison out;
  std::map<int64_t, double> pub;
  // A public bar that ended after final_before may still change, because the feed runs late.
  for (const PubRow& r : pub_rows(tail15))
    if (r.t + BAR15 <= final_before) pub[r.t] = r.c;
  struct Common {
    double station, pub;
    int rows;
  };
  std::vector<Common> common;
  for (const StationBar& b : station) {
    // Skips bars that the station saw only in part: those that began before its coverage and the
    // one still forming at last_ts.
    if (b.t < cov_start_minus || b.t + BAR15 > last_ts) continue;
    auto it = pub.find(b.t);
    if (it != pub.end()) common.push_back({b.c, it->second, b.rows});
  }
  // A minute row of the bridge's history may sit one minute off: pure print bars
  // are the better witnesses when there are enough of them.
  std::vector<Common> pure;
  for (const Common& c : common)
    if (c.rows == 0) pure.push_back(c);
  if (pure.size() >= SPLICE_MIN_BARS) common = std::move(pure);
  // Keeps the newest pairs, so that an older disagreement does not weigh on today's offset.
  if (common.size() > SPLICE_CMP_BARS) common.erase(common.begin(), common.end() - SPLICE_CMP_BARS);
  if (common.size() < SPLICE_MIN_BARS) {
    out.outcome = "few";
    return out;
  }
  std::vector<double> diff, closes;
  for (const Common& c : common) {
    diff.push_back(c.station - c.pub);
    closes.push_back(std::fabs(c.pub));
  }
  // The median keeps one bad bar from moving the offset. With a tick of 0.25, differences of
  // 296.00, 296.25 and 296.00 give a gap of 296.00 and k = 1184, and the deviations 0, 0.25 and 0
  // have a median of 0.
  const double gap = median(diff);
  const int64_t k = pyfmt::round_int(gap / tick);
  std::vector<double> dev;
  size_t near = 0;
  for (double x : diff) {
    const double e = std::fabs(x - static_cast<double>(k) * tick);
    dev.push_back(e);
    if (e <= SPLICE_NEAR_TICKS * tick * NEAR_SLACK) ++near;
  }
  const double mad = median(dev);
  const double ref = median(closes);
  out.gap = gap;
  // Within half a tick the prices already share one space, so k is not set and the scatter is not
  // examined. The tests after it run from coarse to fine, and the first that fails supplies the
  // reason.
  if (std::fabs(gap) <= tick / 2.0) {
    out.outcome = "ok";
  } else if (std::fabs(gap) > SPLICE_MAX_GAP * ref) {
    out.outcome = "mismatch";
    out.reason = std::string(WHY_FAR);
  } else if (mad > tick * NEAR_SLACK) {
    out.outcome = "mismatch";
    out.reason = fill(WHY_SCATTER, {fixed(mad, decimals, false)});
  } else if (static_cast<double>(near) / static_cast<double>(common.size()) < SPLICE_AGREE) {
    out.outcome = "mismatch";
    out.reason =
        fill(WHY_SHARE, {std::to_string(near), std::to_string(common.size()), std::to_string(SPLICE_NEAR_TICKS)});
  } else {
    out.outcome = "ok";
    out.k = k;
  }
  return out;
}

// Changes the answer in stages: check the remembered offset, measure a new one, shift the whole
// answer by the offset chosen, then replace the running day with station bars. Returns whether the
// answer has to be written out again. The decision about the memo is handed back and not stored
// here, and it can be filled in even when the result is false.
bool splice_inplace(json& a, const StationSnapshot& snap, int64_t now_ms, SpaceDecision* decision) {
  SpaceDecision local;
  SpaceDecision& dec_out = decision ? *decision : local;
  if (!a.is_object() || !a.contains("days") || !a["days"].is_array() || a["days"].empty()) return false;
  json& days = a["days"];
  if (!days.back().is_object()) return false;
  const size_t di = days.size() - 1;
  const int64_t s0 = static_cast<int64_t>(num(days[di].value("s0", json())).value_or(0));
  const int64_t s1 = static_cast<int64_t>(num(days[di].value("s1", json())).value_or(0));
  const double tick = num(a.value("tick", json())).value_or(0.0);
  if (s0 == 0 || s1 <= s0 || !(tick > 0)) return false;
  int decimals = 2;
  if (a.contains("priceDecimals") && a["priceDecimals"].is_number_integer() && a["priceDecimals"].get<int64_t>() >= 0)
    decimals = static_cast<int>(a["priceDecimals"].get<int64_t>());
  const Grid g{tick, decimals};
  const std::string contract = snap.symbol.empty() ? a.value("root", std::string()) : snap.symbol;
  const std::string tz = a.contains("tz") && a["tz"].is_string() ? a["tz"].get<std::string>() : "UTC";
  const int64_t delay = a.contains("delayMin") && a["delayMin"].is_number() ? a["delayMin"].get<int64_t>() : 0;
  // A last day that is already complete still gets the offset, but its bars are not replaced.
  const bool running = days[di].value("partial", false) == true;
  if (!a.contains("notes") || !a["notes"].is_array()) a["notes"] = json::array();
  json& notes = a["notes"];

  // The reference of the price space, and whether the remembered one still holds.
  const auto reference = space_ref(days);
  std::optional<SpaceMemo> memo = snap.space;
  if (memo && !space_holds(*memo, days, contract, tick)) {
    // Provisional, as a successful measurement further down overwrites it.
    dec_out = {"clear", std::nullopt};
    memo.reset();
  }

  // Station data, bars and the comparison, all in the station's own prices.
  const int64_t anchor = pyfmt::floor_div(s0, HOUR) * HOUR;
  StationData data;
  StationBars sb;
  std::optional<int64_t> cov;
  Comparison cmp;
  // A snapshot from a memo has no prints to measure. sb then stays empty, so the remembered offset
  // may still shift the answer but the day is not replaced.
  if (snap.measure) {
    data = station_data(snap, snap.from, s1);
    sb = station_bars(data, anchor, BAR15);
    if (!sb.empty()) cov = coverage(snap, data, sb, pub_rows(a.value("tail15", json())));
    if (!sb.empty() && cov) {
      const int64_t final_before = now_ms - (delay + SPLICE_SLACK_MIN) * MINUTE_MS;
      // The minute taken off the coverage lets a bar count whose first print came up to a minute
      // after its start.
      cmp = compare_bars(sb.bars, a["tail15"], *cov - MINUTE_MS, final_before, sb.last_ts, tick, decimals);
    }
  }

  // The offset.
  int64_t k = 0;
  const bool fresh_ok = cmp.outcome == "ok";
  if (fresh_ok) {
    // A measurement close to the remembered offset keeps the remembered one, so the shown prices
    // do not jump by a tick or two from one answer to the next.
    k = memo && same_pair(memo->k, cmp.k) ? memo->k : cmp.k;
    if (k != 0) {
      dec_out = {"set", SpaceMemo{contract, k, reference, now_ms}};
    } else {
      dec_out = {"clear", std::nullopt};
    }
  } else {
    // Without agreement the remembered offset, if it held, goes on being used. It is stored again
    // with newer reference days but with its old time, so that confirmedAt does not claim a fresh
    // measurement.
    k = memo ? memo->k : 0;
    if (k != 0)
      dec_out = {"set", SpaceMemo{memo->symbol, memo->k, reference.empty() ? memo->ref : reference, memo->at}};
  }

  bool changed = false;
  if (k != 0) {
    // The comparison is finished by now; from here on the public numbers are in the station's
    // price space and may be mixed with its bars.
    shift_payload(a, k, g);
    a["priceSpace"] = {
        {"symbol", contract}, {"offsetTicks", k}, {"confirmedAt", fresh_ok ? now_ms : (memo ? memo->at : 0)}};
    notes.push_back(fill(NOTE_SPLICE_SHIFT, {fixed(static_cast<double>(k) * tick, decimals, true), contract}));
    if (!fresh_ok) notes.push_back(fill(NOTE_SPACE_KEPT, {contract}));
    changed = true;
  }
  if (running && cmp.outcome == "few") {
    notes.push_back(std::string(NOTE_SPLICE_FEW));
    changed = true;
  } else if (running && cmp.outcome == "mismatch") {
    notes.push_back(fill(NOTE_SPLICE_MISMATCH,
                         {fixed(cmp.gap, decimals, true), cmp.reason, std::string(k != 0 ? SHOWING_TV_DAY : SHOWING_TV)}));
    changed = true;
  }
  // For the early exits: levels are derived from prices, so they need recomputing only after a
  // shift.
  auto finish = [&] {
    if (changed && k != 0) a["levels"] = key_levels(a);
    return changed;
  };
  if (!running || cmp.outcome != "ok" || sb.empty() || !cov) return finish();

  // The running day. The public rows are shifted already; the station's are its own.
  bool full = *cov <= s0 + SPLICE_TOL_MS;
  // The minute of tolerance used in the comparison applies here too. Coverage from 10:00:40 still
  // admits the 10:00 bar, whereas from 10:05 the first bar admitted is the 10:15 one.
  const int64_t first_full = *cov - MINUTE_MS;
  const int64_t last_ts = sb.last_ts;
  std::vector<PubRow> day_pub, before_day;
  for (const PubRow& r : pub_rows(a["tail15"])) {
    if (r.t < s0) before_day.push_back(r);
    if (r.t >= s0 && r.t < s1) day_pub.push_back(r);
  }
  // The public feed traded well after the station's newest data, so the station has stopped and
  // the market has not. The day then no longer counts as fully covered, and the station's last
  // unfinished bar is dropped below.
  bool stalled = false;
  for (const PubRow& r : day_pub)
    if (r.v > 0 && r.t >= last_ts + SPLICE_STALL_MS) stalled = true;
  if (stalled) full = false;
  std::vector<StationBar> used;
  for (const StationBar& b : sb.bars) {
    if (b.t < s0 || b.t >= s1) continue;
    if (stalled && b.t + BAR15 > last_ts) continue;
    if (!full && b.t < first_full) continue;
    used.push_back(b);
  }
  if (used.empty()) {
    if (stalled) {
      notes.push_back(fill(NOTE_SPLICE_STALL, {contract, clock_text(last_ts, tz), std::string(SHOWING_TV_DAY)}));
      changed = true;
    }
    return finish();
  }
  // From repl to last_bar the station's bars stand in for the public ones. Public rows remain
  // before and after, so no quarter hour appears twice. With full coverage repl is the day's start
  // and nothing public comes first.
  const int64_t repl = full ? s0 : used.front().t;
  const int64_t last_bar = used.back().t;

  std::vector<PubRow> mixed;
  bool later_public = false;
  for (const PubRow& r : day_pub)
    if (r.t < repl) mixed.push_back({r.t, r.o, r.h, r.l, r.c, r.v, 0});
  for (const StationBar& b : used) mixed.push_back({b.t, g(b.o), g(b.h), g(b.l), g(b.c), pyfmt::round_to(b.v, 4), 1});
  for (const PubRow& r : day_pub)
    if (r.t > last_bar) {
      mixed.push_back({r.t, r.o, r.h, r.l, r.c, r.v, 0});
      later_public = true;
    }

  // The running day's candle.
  json& day = days[di];
  double hi = -INFINITY, lo = INFINITY, vol = 0;
  for (const PubRow& r : mixed) {
    hi = std::max(hi, r.h);
    lo = std::min(lo, r.l);
    vol += r.v;
  }
  // With full coverage the station sets open, high and low outright. With part of the day the open
  // stays public and the range can only widen, since an extreme may lie where the station has no
  // data.
  if (full) {
    day["o"] = g(mixed.front().o);
    day["h"] = g(hi);
    day["l"] = g(lo);
  } else {
    day["h"] = g(std::max(num(day.value("h", json())).value_or(hi), hi));
    day["l"] = g(std::min(num(day.value("l", json())).value_or(lo), lo));
  }
  day["c"] = g(mixed.back().c);
  day["last"] = g(mixed.back().c);
  day["start"] = mixed.front().t;
  day["end"] = mixed.back().t + BAR15;
  // The larger of the two volumes, so the day's figure does not drop when the station takes over.
  day["v"] = pyfmt::round_to(std::max(num(day.value("v", json())).value_or(0.0), vol), 4);

  // Profiles from the station when it covers the whole day.
  std::string profile_kind;
  if (full) {
    const int64_t row =
        std::max<int64_t>(1, a.contains("rowTicks") && a["rowTicks"].is_number_integer() ? a["rowTicks"].get<int64_t>() : 1);
    const double pct = num(a.value("valueAreaPct", json())).value_or(70.0);
    // The middle of the day's range in ticks, passed to both profiles so that they work from the
    // same centre.
    const double mid = static_cast<double>(g.ticks(day["h"].get<double>()) + g.ticks(day["l"].get<double>())) / 2.0;
    // Lowest and highest tick per period, counted from the period that holds the first bar. The
    // first bar of a period creates the entry and later ones widen it: bars of 100 to 104 and 98
    // to 102 give 98 to 104.
    std::map<int64_t, std::pair<int64_t, int64_t>> periods;
    const int64_t pa = pyfmt::floor_div(mixed.front().t, PERIOD_MS) * PERIOD_MS;
    for (const PubRow& r : mixed) {
      const int64_t p = pyfmt::floor_div(r.t - pa, PERIOD_MS);
      const int64_t l = g.ticks(r.l), h = g.ticks(r.h);
      auto [it, fresh] = periods.try_emplace(p, l, h);
      if (!fresh) {
        it->second.first = std::min(it->second.first, l);
        it->second.second = std::max(it->second.second, h);
      }
    }
    day["tpo"] = tpo_profile(periods, row, pct, mid);
    day["vp"] = station_vp(data, s0, s1, g, row, pct, mid);
    profile_kind = day["vp"].value("approx", "");
  }

  // Bars of an intraday timeframe.
  const std::string tf = a.contains("tf") && a["tf"].is_string() ? a["tf"].get<std::string>() : "1d";
  // Stays 0 for a name not found in TIMEFRAMES, and the bars are then left alone.
  int64_t step = 0;
  for (const Timeframe& t : TIMEFRAMES)
    if (t.name == tf) step = t.step_s;
  if (step > 0 && a.contains("bars") && a["bars"].is_object() && a["bars"].contains("d")) {
    std::vector<Bar> fresh;
    // The mixed rows are 15 minutes long and too coarse for this timeframe, so the station's data
    // are cut again into 5-minute bars. They cover the same span, repl to end15, with public rows
    // of this day before it and, if the public feed runs on, after it.
    if (tf == "5m") {
      const int64_t end15 = last_bar + BAR15;
      std::vector<PubRow> pub5, fine;
      {
        const std::vector<PubRow> all5 = pub_rows(a["bars"]);
        const json& d = a["bars"]["d"];
        for (size_t i = 0; i < all5.size() && i < d.size(); ++i)
          if (d[i].get<int64_t>() == static_cast<int64_t>(di)) pub5.push_back(all5[i]);
      }
      for (const PubRow& r : pub5)
        if (r.t < repl) fine.push_back(r);
      const StationBars sb5 = station_bars(data, anchor, BAR5, false);
      for (const StationBar& b : sb5.bars)
        if (b.t >= repl && b.t < end15) fine.push_back({b.t, g(b.o), g(b.h), g(b.l), g(b.c), pyfmt::round_to(b.v, 4), 1});
      if (later_public)
        for (const PubRow& r : pub5)
          if (r.t >= end15) fine.push_back(r);
      fresh = aggregate(to_bars(fine), anchor / 1000, step);
      if (full && !later_public) {
        // The note about days without 5-minute bars, now counting the running day.
        std::set<size_t> with;
        // Reads the old d column, so it must run before replace_running_bars. Building the notes
        // for the days before and after the change gives the exact old sentence to look for and
        // the new one to put in its place, or none if the running day was the last one missing.
        for (const json& x : a["bars"]["d"])
          if (x.get<int64_t>() != static_cast<int64_t>(di)) with.insert(static_cast<size_t>(x.get<int64_t>()));
        const std::vector<size_t> before(with.begin(), with.end());
        with.insert(di);
        const std::vector<size_t> after(with.begin(), with.end());
        const auto old_gap = gap_note(five_minute_notes(days, before));
        const auto new_gap = gap_note(five_minute_notes(days, after));
        if (old_gap && old_gap != new_gap) {
          if (new_gap) {
            replace_note(notes, *old_gap, *new_gap);
          } else {
            remove_note(notes, *old_gap);
          }
        }
      }
    } else {
      // The longer timeframes are built from the same mixed rows as the day's candle, so both show
      // the same prices.
      fresh = aggregate(to_bars(mixed), anchor / 1000, step);
    }
    replace_running_bars(a, di, fresh, g);
  }

  // tail15: the rows before the day, then the mixed rows.
  std::vector<PubRow> new_tail = before_day;
  new_tail.insert(new_tail.end(), mixed.begin(), mixed.end());
  a["tail15"] = bar_columns(new_tail, g);

  // The splice record with the station's newest data point of the day.
  const Point lp = station_last(data, s0, s1);
  a["splice"] = {{"source", "station"},
                 {"symbol", contract},
                 {"from", repl},
                 {"offsetTicks", k},
                 {"coverage", full ? "full" : "partial"},
                 {"last", g(lp.have ? lp.px : used.back().c)},
                 {"lastTs", lp.have ? lp.t : last_ts},
                 {"tail", later_public ? "tradingview" : "station"}};

  // The delay no longer applies once the tail comes from the station; with later public rows the
  // note stays.
  if (!later_public && delay != 0) remove_note(notes, fill(NOTE_DELAY, {std::to_string(delay)}));
  if (full && profile_kind == "ticks") replace_note(notes, NOTE_VP, NOTE_VP_EARLIER);
  // Stalled is tested first because it has already set full to false, and the partial note alone
  // would hide that the station stopped.
  if (stalled) {
    notes.push_back(fill(NOTE_SPLICE_STALL, {contract, clock_text(last_ts, tz), std::string(STALL_TAIL)}));
  } else if (full) {
    notes.push_back(
        fill(NOTE_SPLICE_FULL, {contract, profile_kind == "ticks" ? "tick data" : "tick data and 1-minute bars"}));
  } else {
    notes.push_back(fill(NOTE_SPLICE_PART, {contract, clock_text(repl, tz)}));
  }
  // Comes last, since the levels depend on the new candle, the profiles and the shift.
  a["levels"] = key_levels(a);
  return true;
}

// Works on a parsed copy, so a failure halfway leaves the caller's bytes as they were. The same
// pointer comes back when there is no snapshot, when the answer is not ok, when nothing changed
// and when an exception is caught.
Bytes finish_payload(const Bytes& bytes, const StationSnapshot* snapshot, int64_t now_ms) {
  if (!snapshot || !bytes) return bytes;
  try {
    json a = json_out::parse(*bytes);
    if (!a.is_object() || a.value("ok", false) != true) return bytes;
    SpaceDecision decision;
    const bool changed = splice_inplace(a, *snapshot, now_ms, &decision);
    Bytes out = bytes;
    if (changed) {
      json_out::Style style;
      style.ensure_ascii = true;
      style.allow_nan = false;
      out = std::make_shared<const std::string>(json_out::dump(a, style));
    }
    // Stored after the answer has been written out, so a failure there leaves the old memo in
    // place. It also runs for an unchanged answer, because a memo may have to be cleared even
    // then.
    remember(*snapshot, decision);
    return out;
  } catch (const std::exception& e) {
    log::get("qzv.analytics_days")->error("analytics: station splice failed - TradingView only ({})", e.what());
  } catch (...) {
    log::get("qzv.analytics_days")->error("analytics: station splice failed - TradingView only");
  }
  return bytes;
}

}  // namespace qzv::analytics_days
