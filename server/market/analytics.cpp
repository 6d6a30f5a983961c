/*
 * Computes market figures from trade prints, which are held as parallel columns of time, price,
 * size and side: volume by price with its value area and peaks, large trades, tape speed, delta by
 * trade size and session levels. Nothing is kept between calls; results are plain records that the
 * to_json overloads turn into JSON. Times are located by binary search, so print times must
 * ascend. profile_from_ticks builds rows in rising tick order and hands them to value_area and
 * peaks_and_valleys, which read a higher row index as a higher price. nearest_nodes then matches
 * such nodes against the rows a profile holds now.
 */
#include "market/analytics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>

#include "market/series.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics {

namespace {

// Shared by the "medium" entry and the fallback of intensity_pct, so an unknown name and "medium"
// cannot drift apart.
constexpr double MEDIUM_PCT = 0.995;

struct IntensityPct {
  std::string_view name;
  double pct;
};
// Percentile of each big-trade intensity.
constexpr IntensityPct INTENSITY_PCT[] = {{"low", 0.99}, {"medium", MEDIUM_PCT}, {"strong", 0.999}};

// A missing value becomes null rather than a missing key, so readers find the same keys in an
// answer whether or not a level exists.
json optional_json(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json ticks_json(const std::vector<int64_t>& ticks) {
  json a = json::array();
  for (int64_t t : ticks) a.push_back(t);
  return a;
}

// The clamped half-open window [start, end) of n prints.
std::pair<size_t, size_t> clamp_window(size_t n, size_t start, size_t end) {
  // The end is clamped first and the start against it, which gives start <= end <= n for any
  // input. With n = 10, the window 12 to 20 becomes (10, 10), which is empty.
  end = std::min(end, n);
  start = std::min(start, end);
  return {start, end};
}

// Needs ascending times. Returns ts.size() when every time is earlier, so callers compare the
// result with the size before they index.
size_t first_at_or_after(std::span<const int64_t> ts, int64_t t) {
  return static_cast<size_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
}

size_t first_after(std::span<const int64_t> ts, int64_t t) {
  return static_cast<size_t>(std::upper_bound(ts.begin(), ts.end(), t) - ts.begin());
}

// A JSON number as a whole number (fractions cut towards zero, as int() does);
// none for anything else or a value beyond the integer range.
std::optional<int64_t> json_whole(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // The fraction goes before the range test. The bound is 2^63, the first double too large for
    // int64_t, hence >= above but a plain < below, where -2^63 itself still fits. The cast would
    // be undefined outside that range or for NaN.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::vector<int64_t> json_ticks(const json& nodes) {
  std::vector<int64_t> out;
  if (!nodes.is_array()) return out;
  for (const json& v : nodes) {
    if (auto t = json_whole(v)) out.push_back(*t);
  }
  return out;
}

// Nearest node at or above and below `tick` among the nodes in `available` (sorted).
void nearest_of(std::span<const int64_t> nodes_in, const std::vector<int64_t>& available, int64_t tick,
                std::optional<int64_t>& above, std::optional<int64_t>& below) {
  // Filters the nodes down to those still available, then sorts them, so the callers may pass
  // nodes in any order and with repeats. Only `available` has to be sorted beforehand, for the
  // binary search.
  std::vector<int64_t> nodes;
  nodes.reserve(nodes_in.size());
  for (int64_t n : nodes_in) {
    if (std::binary_search(available.begin(), available.end(), n)) nodes.push_back(n);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  // With nodes 10, 20 and 30, tick 25 gives above 30 and below 20, while tick 20 gives 20 for
  // both. Tick 35 leaves above unset and gives below 30.
  auto it = std::lower_bound(nodes.begin(), nodes.end(), tick);
  if (it != nodes.end()) {
    above = *it;
    if (*it == tick) {
      below = *it;
      return;
    }
  }
  if (it != nodes.begin()) below = *std::prev(it);
}

}  // namespace

// Levels are whole multiples of the tick size, so prices compare and group as integers: 100.25 at
// a tick of 0.25 is level 401. The negated test also catches a NaN tick size, which gives 0 like a
// zero or negative one.
int64_t price_tick(double price, double tick) {
  if (!(tick > 0.0)) return 0;
  return pyfmt::round_int(price / tick);
}

size_t nearest_rank_index(size_t count, double p) {
  if (count == 0) return 0;
  // int(count * p): the integer part, which for a non-negative product is its floor.
  double at = pyfmt::floor_div(static_cast<double>(count) * p, 1.0);
  if (!(at > 0.0)) return 0;  // also NaN
  // Compared as doubles before the cast, so a p of 1 or more ends on the last element and an
  // oversized product never reaches size_t.
  if (at >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<size_t>(at);
}

// ---- profiles ---------------------------------------------------------------------

json to_json(const ProfileRow& r) { return json::array({r.tick, r.bid, r.ask, r.total, r.trades}); }

// Rows are positional arrays of tick, bid, ask, total and trades. The JSON overload of
// nearest_nodes reads the tick from the first element, so the order is part of the format.
json to_json(std::span<const ProfileRow> rows) {
  json a = json::array();
  for (const ProfileRow& r : rows) a.push_back(to_json(r));
  return a;
}

namespace {

// One algorithm for whole-number and float weights; W is the weight type.
template <typename Row, typename W, typename Get>
ValueArea value_area_of(std::span<const Row> rows, double pct, std::optional<size_t> poc_index, Get get) {
  // Without rows all three levels stay unset. With rows but no positive total, only the poc is
  // set, to the middle row (index 2 of 4), and there is no area around it.
  ValueArea va;
  const int64_t n = static_cast<int64_t>(rows.size());
  if (n == 0) return va;
  W total = 0;
  for (const Row& r : rows) total += get(r);
  if (total <= 0) {
    va.poc = rows[static_cast<size_t>(n / 2)].tick;
    return va;
  }

  int64_t poc = 0;
  // An index from the caller wins if it is in range; otherwise the heaviest row is searched. The
  // strict comparison keeps the lowest row among equals.
  if (poc_index && *poc_index < rows.size()) {
    poc = static_cast<int64_t>(*poc_index);
  } else {
    for (int64_t i = 1; i < n; ++i) {
      if (get(rows[i]) > get(rows[poc])) poc = i;
    }
  }

  // Rows past either end weigh zero, so the pair sums below need no bounds checks near the edges.
  auto vol = [&](int64_t i) -> W { return i >= 0 && i < n ? get(rows[i]) : W{0}; };
  // pct is in percent, not a fraction. For totals 10, 20, 50, 15, 5 and pct 70 the target is 70
  // and the area starts with the 50. The pair below weighs 30 against 20 above, so the 20 is
  // taken, the target is met and the area is rows 1 to 2.
  const double target = static_cast<double>(total) * pct / 100.0;
  W acc = get(rows[poc]);
  int64_t up = poc + 1;
  int64_t down = poc - 1;
  while (static_cast<double>(acc) < target && (up < n || down >= 0)) {
    const W up_pair = vol(up) + vol(up + 1);
    const W down_pair = vol(down) + vol(down - 1);
    // Two empty rows on both sides end the growth even when the target is not reached; weight
    // beyond such a gap stays outside the area.
    if (up_pair == 0 && down_pair == 0) break;
    // Ties go up; a side without rows is never taken.
    const bool take_up = up < n && (down < 0 || up_pair >= down_pair);
    if (take_up) {
      acc += get(rows[up]);
      ++up;
      // The pair only decides the direction. Its second row is added only while the target is
      // still missed, so the area stops at the row that reaches it.
      if (static_cast<double>(acc) < target && up < n) {
        acc += get(rows[up]);
        ++up;
      }
    } else {
      acc += get(rows[down]);
      --down;
      if (static_cast<double>(acc) < target && down >= 0) {
        acc += get(rows[down]);
        --down;
      }
    }
  }
  // up and down stand one row outside the area, so the edges are one step back. If nothing was
  // added, both edges are the poc row.
  va.poc = rows[poc].tick;
  va.vah = rows[std::min(up - 1, n - 1)].tick;
  va.val = rows[std::max<int64_t>(down + 1, 0)].tick;
  return va;
}

}  // namespace

// Whole-number weights are summed exactly; only the comparison with the target goes through
// double.
ValueArea value_area(std::span<const ProfileRow> rows, double pct, std::optional<size_t> poc_index) {
  return value_area_of<ProfileRow, int64_t>(rows, pct, poc_index, [](const ProfileRow& r) { return r.total; });
}

ValueArea value_area(std::span<const WeightedRow> rows, double pct, std::optional<size_t> poc_index) {
  return value_area_of<WeightedRow, double>(rows, pct, poc_index, [](const WeightedRow& r) { return r.weight; });
}

namespace {

template <typename Row, typename W, typename Get>
Nodes peaks_and_valleys_of(std::span<const Row> rows, int64_t sensitivity, double peak_factor, double valley_factor,
                           Get get) {
  // A node needs its full window of `sensitivity` rows on each side, so the first and last s rows
  // are never nodes and fewer than 2s + 1 rows give none. A negative sensitivity counts as 0.
  Nodes out;
  const int64_t n = static_cast<int64_t>(rows.size());
  const int64_t s = std::max<int64_t>(0, sensitivity);
  if (n == 0 || n < 2 * s + 1) return out;
  W sum = 0;
  for (const Row& r : rows) sum += get(r);
  const double avg = static_cast<double>(sum) / static_cast<double>(n);
  const double peak_above = avg * peak_factor, valley_below = avg * valley_factor;
  for (int64_t i = s; i < n - s; ++i) {
    // A row that is neither above the peak level nor below the valley level is no
    // node whatever its neighbours hold: most rows end here without the window.
    const double dv0 = static_cast<double>(get(rows[i]));
    if (!(dv0 > peak_above) && !(dv0 < valley_below)) continue;
    W lo = get(rows[i - s]);
    W hi = lo;
    for (int64_t j = i - s + 1; j <= i + s; ++j) {
      lo = std::min(lo, get(rows[j]));
      hi = std::max(hi, get(rows[j]));
    }
    const W v = get(rows[i]);
    const double dv = static_cast<double>(v);
    // The window includes the row itself, so equality means no neighbour is higher, and tied rows
    // are each reported. For totals 2, 2, 12, 2, 2 the average is 4: with sensitivity 1 and
    // factors 1.5 and 0.6, the 12 is a peak and the rows beside it are valleys.
    if (v == hi && dv > avg * peak_factor) {
      out.peaks.push_back(rows[i].tick);
    } else if (v == lo && dv < avg * valley_factor) {
      out.valleys.push_back(rows[i].tick);
    }
  }
  return out;
}

}  // namespace

Nodes peaks_and_valleys(std::span<const ProfileRow> rows, int64_t sensitivity, double peak_factor,
                        double valley_factor) {
  return peaks_and_valleys_of<ProfileRow, int64_t>(rows, sensitivity, peak_factor, valley_factor,
                                                   [](const ProfileRow& r) { return r.total; });
}

Nodes peaks_and_valleys(std::span<const WeightedRow> rows, int64_t sensitivity, double peak_factor,
                        double valley_factor) {
  return peaks_and_valleys_of<WeightedRow, double>(rows, sensitivity, peak_factor, valley_factor,
                                                   [](const WeightedRow& r) { return r.weight; });
}

json to_json(const ProfilePayload& p) {
  json j = json::object();
  j["levels"] = to_json(std::span<const ProfileRow>(p.levels));
  j["tickSize"] = p.tick_size;
  j["group"] = p.group;
  j["total"] = p.total;
  j["poc"] = optional_json(p.va.poc);
  j["vah"] = optional_json(p.va.vah);
  j["val"] = optional_json(p.va.val);
  j["peaks"] = ticks_json(p.nodes.peaks);
  j["valleys"] = ticks_json(p.nodes.valleys);
  j["from"] = p.from;
  j["to"] = p.to;
  j["coverageFrom"] = p.coverage_from;
  j["coverageTo"] = p.coverage_to;
  return j;
}

ProfilePayload profile_from_ticks(const PrintView& prints, double tick, size_t start, size_t end,
                                  const ProfileOptions& o) {
  ProfilePayload out;
  out.tick_size = tick;
  out.group = std::max<int64_t>(1, o.group_ticks);
  std::tie(start, end) = clamp_window(prints.size(), start, end);
  // Coverage is the time span of the prints in the index window, taken before the size and price
  // filters, so it can be wider than the prints that end up in the levels.
  if (start < end) {
    out.coverage_from = prints.t[start];
    out.coverage_to = prints.t[end - 1];
  }
  // A window bound of 0 means not given, and the covered time stands in for it.
  out.from = o.window_from != 0 ? o.window_from : out.coverage_from;
  out.to = o.window_to != 0 ? o.window_to : out.coverage_to;

  // Without a positive tick no print has a level.
  if (tick > 0.0) {
    // The half tick keeps a level whose price lies exactly on a dragged edge.
    const bool lower_set = o.price_from != 0.0;
    // A price of 0 means no edge on that side, so 0 itself cannot be used as a bound.
    const bool upper_set = o.price_to != 0.0;
    const double lower = o.price_from - tick / 2.0;
    const double upper = o.price_to + tick / 2.0;
    std::map<int64_t, ProfileRow> cells;
    // Remembers the row of the previous counted print, so a run of prints on one level skips the
    // map lookup. This is sound because inserting into a std::map leaves existing iterators valid.
    auto last = cells.end();
    for (size_t i = start; i < end; ++i) {
      const int64_t q = prints.q[i];
      if (o.min_size > 0 && q < o.min_size) continue;
      if (o.max_size > 0 && q > o.max_size) continue;
      const double p = prints.p[i];
      if (lower_set && p < lower) continue;
      if (upper_set && p > upper) continue;
      int64_t key = price_tick(p, tick);
      // Each group is keyed by its lowest tick: with a group of 4, ticks 8 to 11 all land on 8.
      if (out.group > 1) key = pyfmt::floor_div(key, out.group) * out.group;
      if (last == cells.end() || last->first != key) {
        last = cells.try_emplace(key).first;
        last->second.tick = key;
      }
      ProfileRow& row = last->second;
      row.trades += 1;
      const int8_t side = prints.s[i];
      if (side == market::BUY) {
        row.ask += q;
      } else if (side == market::SELL) {
        row.bid += q;
      } else {
        // A print without a side is split between both, with the odd unit going to ask: 5 becomes
        // 2 bid and 3 ask. This keeps bid + ask equal to total in each row.
        const int64_t half = pyfmt::floor_div(q, int64_t{2});
        row.bid += half;
        row.ask += q - half;
      }
      row.total += q;
      out.total += q;
    }
    out.levels.reserve(cells.size());
    // The map yields rising ticks, as the value area needs. Ticks without a counted print have no
    // row, so neighbouring rows may be several ticks apart.
    for (auto& [key, row] : cells) out.levels.push_back(row);
  }
  out.va = value_area(out.levels, o.value_area_pct);
  out.nodes = peaks_and_valleys(out.levels);
  return out;
}

// ---- big trades -------------------------------------------------------------------

double intensity_pct(std::string_view intensity) {
  for (const IntensityPct& e : INTENSITY_PCT) {
    if (e.name == intensity) return e.pct;
  }
  return MEDIUM_PCT;
}

// Returns 0 when there are no sizes and at least 2 otherwise. On short samples the rank ends at
// the top: "strong" over 500 sizes gives 499.5, which is clamped to index 499, the largest size.
int64_t auto_big_trade_threshold(std::span<const int32_t> sizes, std::string_view intensity, size_t sample) {
  if (sizes.empty()) return 0;
  // Keeps the last `sample` sizes, the latest ones if the input runs in time order; a sample of 0
  // uses all of them.
  if (sample > 0 && sizes.size() > sample) sizes = sizes.subspan(sizes.size() - sample);
  std::vector<int32_t> sorted(sizes.begin(), sizes.end());
  const size_t at = nearest_rank_index(sorted.size(), intensity_pct(intensity));
  // Only the element at the rank matters, which a selection finds without a full sort.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
  return std::max<int64_t>(2, sorted[at]);
}

json to_json(const BigTradeRow& r) {
  json j = json::object();
  j["ts"] = r.ts;
  j["p"] = r.p;
  j["q"] = r.q;
  j["s"] = r.s;
  return j;
}

json to_json(std::span<const BigTradeRow> rows) {
  json a = json::array();
  for (const BigTradeRow& r : rows) a.push_back(to_json(r));
  return a;
}

std::vector<BigTradeRow> big_trades(const PrintView& prints, int64_t threshold, size_t start, size_t end,
                                    size_t max_rows, int64_t upper) {
  std::vector<BigTradeRow> out;
  std::tie(start, end) = clamp_window(prints.size(), start, end);
  // Walks back from the end so that the max_rows cap keeps the latest matches; the reverse
  // afterwards restores time order. Counting i one above the index lets the loop stop at start = 0
  // without the unsigned value wrapping.
  for (size_t i = end; i > start && out.size() < max_rows; --i) {
    const size_t k = i - 1;
    const int64_t q = prints.q[k];
    if (q < threshold) continue;
    // Both bounds are inclusive, and an upper of 0 means no upper bound.
    if (upper != 0 && q > upper) continue;
    out.push_back({prints.t[k], prints.p[k], q, prints.s[k]});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- speed of the tape ------------------------------------------------------------

json to_json(const SpeedWindow& w) {
  json j = json::object();
  j["from"] = w.from;
  j["to"] = w.to;
  j["vol"] = w.vol;
  j["buy"] = w.buy;
  j["sell"] = w.sell;
  j["delta"] = w.delta;
  j["trades"] = w.trades;
  j["vps"] = w.vps;
  j["tps"] = w.tps;
  return j;
}

json to_json(std::span<const SpeedWindow> ws) {
  json a = json::array();
  for (const SpeedWindow& w : ws) a.push_back(to_json(w));
  return a;
}

std::vector<SpeedWindow> speed_of_tape(const PrintView& prints, int64_t now, int64_t window_s, int64_t windows) {
  std::vector<SpeedWindow> out;
  if (windows <= 0) return out;
  out.reserve(static_cast<size_t>(windows));
  const int64_t span = window_s * 1000;
  // Windows are counted back from now and listed oldest first. With now = 100000, window_s = 10
  // and three windows, the first spans 70000 to 80000 and the last ends at now.
  for (int64_t w = windows - 1; w >= 0; --w) {
    SpeedWindow sw;
    sw.to = now - w * span;
    sw.from = sw.to - span;
    const size_t lo = first_at_or_after(prints.t, sw.from);
    // A negative window_s puts from after to. Holding hi at lo or above then gives an empty window
    // instead of a wrapped unsigned count.
    const size_t hi = std::max(lo, first_after(prints.t, sw.to));
    for (size_t i = lo; i < hi; ++i) {
      const int64_t q = prints.q[i];
      // Prints without a side count in vol and trades but in neither buy nor sell, so buy + sell
      // can be less than vol.
      sw.vol += q;
      if (prints.s[i] == market::BUY) sw.buy += q;
      else if (prints.s[i] == market::SELL) sw.sell += q;
    }
    sw.trades = static_cast<int64_t>(hi - lo);
    sw.delta = sw.buy - sw.sell;
    if (window_s != 0) {
      sw.vps = static_cast<double>(sw.vol) / static_cast<double>(window_s);
      sw.tps = static_cast<double>(sw.trades) / static_cast<double>(window_s);
    }
    out.push_back(sw);
  }
  return out;
}

// ---- delta by trade size ----------------------------------------------------------

json to_json(const DeltaRangesAnswer& a) {
  json ranges = json::array();
  for (const SizeRange& r : a.ranges) ranges.push_back(json::array({r.lo, r.hi}));
  json j = json::object();
  // Without bars the answer has another shape: an empty "bars" array and the ranges, with no ts,
  // delta or vol keys.
  if (a.ts.empty()) {
    j["bars"] = json::array();
    j["ranges"] = std::move(ranges);
    return j;
  }
  auto table = [](const std::vector<std::vector<int64_t>>& rows) {
    json t = json::array();
    for (const auto& row : rows) t.push_back(json(row));
    return t;
  };
  // delta and vol hold one row per entry of ts, with one column per entry of ranges in the same
  // order.
  j["ts"] = json(a.ts);
  j["delta"] = table(a.delta);
  j["vol"] = table(a.vol);
  j["ranges"] = std::move(ranges);
  return j;
}

DeltaRangesAnswer delta_ranges(std::span<const int64_t> bar_starts, const PrintView& prints,
                               std::span<const SizeRange> ranges, size_t limit) {
  DeltaRangesAnswer out;
  out.ranges.assign(ranges.begin(), ranges.end());
  // A limit keeps the last bars; 0 keeps them all.
  if (limit > 0 && bar_starts.size() > limit) bar_starts = bar_starts.subspan(bar_starts.size() - limit);
  if (bar_starts.empty()) return out;
  const size_t nb = bar_starts.size();
  const size_t nr = ranges.size();
  out.ts.assign(bar_starts.begin(), bar_starts.end());
  out.delta.assign(nb, std::vector<int64_t>(nr, 0));
  out.vol.assign(nb, std::vector<int64_t>(nr, 0));

  // The bar index only moves forward, so bars and prints are merged in one pass and both must
  // ascend in time. With starts 0, 60000 and 120000, a print at 60000 belongs to the second bar.
  // The last bar has no end and takes all later prints; bars without prints keep their zeros.
  size_t b = 0;
  for (size_t i = first_at_or_after(prints.t, bar_starts[0]); i < prints.size(); ++i) {
    const int64_t t = prints.t[i];
    while (b + 1 < nb && t >= bar_starts[b + 1]) ++b;
    if (t < bar_starts[b]) continue;
    const int64_t q = prints.q[i];
    const int8_t side = prints.s[i];
    for (size_t r = 0; r < nr; ++r) {
      const SizeRange& range = ranges[r];
      // Both bounds are inclusive and a hi of 0 is open-ended. Ranges may overlap: with 1 to 10
      // and 5 to 0, a print of 7 counts in both.
      if (q < range.lo || (range.hi > 0 && q > range.hi)) continue;
      if (side == market::BUY) out.delta[b][r] += q;
      else if (side == market::SELL) out.delta[b][r] -= q;
      out.vol[b][r] += q;
    }
  }
  return out;
}

DeltaRangesAnswer delta_ranges(const series::Series& series, const PrintView& prints,
                               std::span<const SizeRange> ranges, size_t limit) {
  std::span<const series::Bar> bars = series.bars();
  if (limit > 0 && bars.size() > limit) bars = bars.subspan(bars.size() - limit);
  std::vector<int64_t> starts;
  starts.reserve(bars.size());
  for (const series::Bar& b : bars) starts.push_back(b.ts);
  // The bars are already cut to the limit, so 0 is passed to keep them all.
  return delta_ranges(starts, prints, ranges, 0);
}

// ---- session levels ---------------------------------------------------------------

json to_json(const LevelsPayload& l) {
  json j = json::object();
  j["open"] = optional_json(l.open);
  j["high"] = optional_json(l.high);
  j["low"] = optional_json(l.low);
  j["last"] = optional_json(l.last);
  j["prevOpen"] = optional_json(l.prev_open);
  j["prevHigh"] = optional_json(l.prev_high);
  j["prevLow"] = optional_json(l.prev_low);
  j["prevClose"] = optional_json(l.prev_close);
  j["sessionStart"] = l.session_start;
  return j;
}

LevelsPayload session_levels(const PrintView& prints, int64_t session_start, int64_t prev_session_start,
                             std::span<const DailyBar> daily, bool skip_today) {
  LevelsPayload out;
  out.session_start = session_start;
  const size_t n = prints.size();
  const size_t i0 = first_at_or_after(prints.t, session_start);
  // Today's values come from prints only if one exists at or after the session start. This also
  // guarantees that the range given to minmax_element is not empty, so its results can be
  // dereferenced.
  if (i0 < n) {
    out.last = prints.p[n - 1];
    // With skip_today the caller keeps open, high and low itself and this spares the
    // walk over every price of the session.
    if (!skip_today) {
      out.open = prints.p[i0];
      auto [lo, hi] = std::minmax_element(prints.p.begin() + static_cast<std::ptrdiff_t>(i0), prints.p.end());
      out.high = *hi;
      out.low = *lo;
    }
  }

  // The platform's daily bars follow its own session template and take precedence.
  if (!daily.empty()) {
    const DailyBar& today = daily.back();
    // The last daily bar fills today's four values only while open is unset, and then all four
    // together, so they never mix two sources.
    if (!out.open) {
      out.open = today.o;
      out.high = today.h;
      out.low = today.l;
      out.last = today.c;
    }
    if (daily.size() >= 2) {
      const DailyBar& prev = daily[daily.size() - 2];
      out.prev_open = prev.o;
      out.prev_high = prev.h;
      out.prev_low = prev.l;
      out.prev_close = prev.c;
    }
    // Given any daily bars, the previous session is not derived from prints; a single daily bar
    // leaves the previous levels unset.
    return out;
  }

  if (prev_session_start != 0) {
    const size_t j0 = first_at_or_after(prints.t, prev_session_start);
    // The previous session is the prints from j0 up to but not including i0. The test makes that
    // range non-empty, which also makes i0 - 1 a valid index for its close. It works before
    // today's first print too, when i0 equals n.
    if (j0 < i0) {
      out.prev_open = prints.p[j0];
      auto [lo, hi] = std::minmax_element(prints.p.begin() + static_cast<std::ptrdiff_t>(j0),
                                          prints.p.begin() + static_cast<std::ptrdiff_t>(i0));
      out.prev_high = *hi;
      out.prev_low = *lo;
      out.prev_close = prints.p[i0 - 1];
    }
  }
  return out;
}

// ---- nearest volume nodes ---------------------------------------------------------

json to_json(const NearestNodes& n) {
  json j = json::object();
  j["peakAbove"] = optional_json(n.peak_above);
  j["peakBelow"] = optional_json(n.peak_below);
  j["valleyAbove"] = optional_json(n.valley_above);
  j["valleyBelow"] = optional_json(n.valley_below);
  return j;
}

NearestNodes nearest_nodes(std::span<const int64_t> available_in, std::optional<int64_t> tick,
                           std::span<const int64_t> peaks, std::span<const int64_t> valleys) {
  NearestNodes out;
  // Without a tick or without available levels all four results stay unset.
  if (!tick || available_in.empty()) return out;
  // Nodes the profile no longer holds (it was rebuilt since) are not reported.
  std::vector<int64_t> available(available_in.begin(), available_in.end());
  std::sort(available.begin(), available.end());
  nearest_of(peaks, available, *tick, out.peak_above, out.peak_below);
  nearest_of(valleys, available, *tick, out.valley_above, out.valley_below);
  return out;
}

NearestNodes nearest_nodes(std::span<const ProfileRow> rows, std::optional<int64_t> tick,
                           std::span<const int64_t> peaks, std::span<const int64_t> valleys) {
  std::vector<int64_t> available;
  available.reserve(rows.size());
  for (const ProfileRow& r : rows) available.push_back(r.tick);
  return nearest_nodes(available, tick, peaks, valleys);
}

NearestNodes nearest_nodes(const series::Footprint& footprint, std::optional<int64_t> tick,
                           std::span<const int64_t> peaks, std::span<const int64_t> valleys) {
  std::vector<int64_t> available;
  available.reserve(footprint.size());
  for (const series::Footprint::Level& level : footprint) available.push_back(level.tick);
  return nearest_nodes(available, tick, peaks, valleys);
}

// Accepts a profile as an array of rows, as an array of plain ticks, or as an object keyed by
// tick. Entries that are not numbers are skipped, and a tick that is not a number gives an empty
// result.
NearestNodes nearest_nodes(const json& profile, const json& tick, const json& peaks, const json& valleys) {
  std::vector<int64_t> available;
  if (profile.is_array()) {
    for (const json& row : profile) {
      // An empty row stands for itself, because front() on an empty array is undefined; json_whole
      // then rejects it as a non-number.
      const json& first = row.is_array() ? (row.empty() ? row : row.front()) : row;
      if (auto t = json_whole(first)) available.push_back(*t);
    }
  } else if (profile.is_object()) {
    for (auto it = profile.begin(); it != profile.end(); ++it) {
      const std::string& key = it.key();
      int64_t t = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), t);
      // The whole key must be a number: "12" counts, while "12x" and "1.5" leave unread characters
      // and are skipped.
      if (ec == std::errc() && end == key.data() + key.size()) available.push_back(t);
    }
  }
  const std::vector<int64_t> peak_ticks = json_ticks(peaks);
  const std::vector<int64_t> valley_ticks = json_ticks(valleys);
  return nearest_nodes(available, json_whole(tick), peak_ticks, valley_ticks);
}

}  // namespace qzv::analytics
