// A trading day's market profile (half-hour letters) and volume profile, with the
// automatic row size and the one POC rule both share.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/analytics_days.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

// Ten decades give five steps each and the first nine add 25 times the power, 50 + 9 = 59, which
// fills the array exactly. Sorting is needed because 25 is stored ahead of 10 and 20 from the next
// decade. A change to the multipliers must change the array size too.
std::array<int64_t, 59> make_steps() {
  std::array<int64_t, 59> steps{};
  size_t n = 0;
  int64_t p = 1;
  for (int k = 0; k <= 9; ++k, p *= 10) {
    for (int64_t m : {1, 2, 4, 5, 8}) steps[n++] = m * p;
    if (k <= 8) steps[n++] = 25 * p;
  }
  std::sort(steps.begin(), steps.end());
  return steps;
}

// Keeps the key in the output with a null value when there is no level, so the shape of the JSON
// does not depend on the data.
json nullable(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

const std::array<int64_t, 59> NICE_STEPS = make_steps();

int64_t nice_row_ticks(double median_range_ticks) {
  // The floor of 1.0 covers zero and negative medians. It also covers NaN, since std::max returns
  // its first argument when the comparison is false.
  const double raw = std::max(1.0, median_range_ticks / TARGET_ROWS);
  for (int64_t step : NICE_STEPS) {
    if (static_cast<double>(step) >= raw) return step;
  }
  // Beyond the top of the ladder the largest step is used, and the profile then gets more rows
  // than the target.
  return NICE_STEPS.back();
}

analytics::ValueArea poc_va(std::span<const double> weights, int64_t first_row, int64_t row_ticks, double pct,
                            double mid_tick) {
  if (weights.empty()) return {};
  double sum = 0.0;
  double top = -std::numeric_limits<double>::infinity();
  for (double w : weights) {
    sum += w;
    top = std::max(top, w);
  }
  // Written as a negation so that a NaN sum is refused along with zero and negative ones. The
  // result then has no POC and no value area.
  if (!(sum > 0.0)) return {};
  // The candidates are the rows of exactly the largest weight; the one centred
  // nearest the day's middle wins, the lower one on equal distance.
  size_t poc = 0;
  double best = std::numeric_limits<double>::infinity();
  // A row covers row_ticks whole ticks starting at its bottom, so its centre is half of one less:
  // two ticks 102 and 103 centre on 102.5.
  const double half = static_cast<double>(row_ticks - 1) / 2.0;
  for (size_t i = 0; i < weights.size(); ++i) {
    // Exact comparison works because top is a copy of one of these weights. Rows that should tie
    // must therefore arrive bit for bit equal, which vp_rows takes care of.
    if (weights[i] != top) continue;
    const double centre = static_cast<double>((first_row + static_cast<int64_t>(i)) * row_ticks) + half;
    const double dist = std::fabs(centre - mid_tick);
    // Rows are visited upwards, so the strict comparison leaves a tie in distance with the lower
    // row.
    if (dist < best) {
      best = dist;
      poc = i;
    }
  }
  std::vector<analytics::WeightedRow> rows(weights.size());
  for (size_t i = 0; i < weights.size(); ++i) {
    rows[i] = {(first_row + static_cast<int64_t>(i)) * row_ticks, weights[i]};
  }
  // The chosen index is passed along so that the tie rule above, not value_area, decides the POC.
  return analytics::value_area(std::span<const analytics::WeightedRow>(rows), pct, poc);
}

json tpo_profile(const std::map<int64_t, std::pair<int64_t, int64_t>>& periods, int64_t row_ticks, double pct,
                 double mid_tick) {
  if (periods.empty()) {
    return {{"periods", 0}, {"wrapped", false}, {"rows", json::array()}, {"poc", nullptr}, {"vah", nullptr},
            {"val", nullptr}};
  }
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (const auto& [p, lh] : periods) {
    lo = std::min(lo, lh.first);
    hi = std::max(hi, lh.second);
  }
  // Floor division keeps rows the same size below zero: with 4 ticks per row, tick -1 belongs to
  // row -1, whose bottom is -4, whereas plain division would put it in row 0.
  const int64_t lo_row = pyfmt::floor_div(lo, row_ticks);
  const int64_t hi_row = pyfmt::floor_div(hi, row_ticks);
  const size_t n = static_cast<size_t>(hi_row - lo_row + 1);
  std::vector<double> counts(n, 0.0);
  std::vector<std::string> letters(n);
  for (const auto& [p, lh] : periods) {
    // The letter follows the period's number, not its place in the map, so a missing period leaves
    // a gap in the letters. Period 52 starts again at the first letter.
    const char letter = LETTERS[static_cast<size_t>(pyfmt::floor_mod(p, int64_t{52}))];
    const int64_t a = std::max(pyfmt::floor_div(lh.first, row_ticks), lo_row);
    const int64_t b = std::min(pyfmt::floor_div(lh.second, row_ticks), hi_row);
    // A period adds one count to each row it touches, however many of the row's ticks it covers.
    // The map is ordered by period, so the letters in a row stay in time order.
    for (int64_t r = a; r <= b; ++r) {
      counts[static_cast<size_t>(r - lo_row)] += 1.0;
      letters[static_cast<size_t>(r - lo_row)] += letter;
    }
  }
  json rows = json::array();
  for (size_t i = 0; i < n; ++i) {
    rows.push_back(json::array({(lo_row + static_cast<int64_t>(i)) * row_ticks,
                                static_cast<int64_t>(counts[i]), letters[i]}));
  }
  const analytics::ValueArea va = poc_va(counts, lo_row, row_ticks, pct, mid_tick);
  return {{"periods", periods.size()},
          {"wrapped", periods.rbegin()->first >= 52},
          {"rows", std::move(rows)},
          {"poc", nullable(va.poc)},
          {"vah", nullable(va.vah)},
          {"val", nullable(va.val)}};
}

VolumeRows vp_rows(std::span<const int64_t> lows, std::span<const int64_t> highs, std::span<const double> volumes,
                   int64_t row_ticks) {
  VolumeRows out;
  // Columns of unequal length are cut to the shortest, so entries beyond it count for nothing.
  const size_t m = std::min({lows.size(), highs.size(), volumes.size()});
  if (m == 0) return out;
  std::vector<int64_t> lo(m), n(m);
  std::vector<double> per_tick(m);
  int64_t min_lo = std::numeric_limits<int64_t>::max();
  int64_t max_hi = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < m; ++i) {
    const int64_t h = std::max(highs[i], lows[i]);
    // An unusable volume becomes 0, but the candle's range still widens the profile below.
    const double v = std::isfinite(volumes[i]) && volumes[i] > 0.0 ? volumes[i] : 0.0;
    lo[i] = lows[i];
    n[i] = h - lows[i] + 1;
    per_tick[i] = v / static_cast<double>(n[i]);
    out.total += v;
    min_lo = std::min(min_lo, lows[i]);
    max_hi = std::max(max_hi, h);
  }
  out.first_row = pyfmt::floor_div(min_lo, row_ticks);
  const int64_t last_row = pyfmt::floor_div(max_hi, row_ticks);
  const size_t rows = static_cast<size_t>(last_row - out.first_row + 1);
  // Volume below each row edge, candles summed in their order; a row's volume is
  // the difference of its two edges. One fixed form, so that equal rows stay equal
  // to the last bit and the POC tie rule sees them as equal.
  std::vector<double> below(rows + 1, 0.0);
  for (size_t e = 0; e <= rows; ++e) {
    const int64_t edge = (out.first_row + static_cast<int64_t>(e)) * row_ticks;
    double acc = 0.0;
    for (size_t i = 0; i < m; ++i) {
      // Counts the candle's ticks below the edge, from none to all of them. A candle 100 to 103
      // with volume 8 has 2 per tick; with 2-tick rows the edges 100, 102 and 104 give 0, 4 and 8,
      // hence two rows of 4.
      const int64_t k = std::clamp<int64_t>(edge - lo[i], 0, n[i]);
      acc += per_tick[i] * static_cast<double>(k);
    }
    below[e] = acc;
  }
  out.weights.resize(rows);
  for (size_t r = 0; r < rows; ++r) out.weights[r] = below[r + 1] - below[r];
  return out;
}

json vp_profile(std::span<const int64_t> lows, std::span<const int64_t> highs, std::span<const double> volumes,
                int64_t row_ticks, double pct, double mid_tick, std::string_view approx) {
  const VolumeRows vr = vp_rows(lows, highs, volumes, row_ticks);
  // Only a call without candles ends here. Candles with no volume still produce rows, and poc_va
  // then leaves the three levels null.
  if (vr.weights.empty()) {
    return {{"approx", approx}, {"total", 0.0}, {"rows", json::array()}, {"poc", nullptr}, {"vah", nullptr},
            {"val", nullptr}};
  }
  json rows = json::array();
  for (size_t r = 0; r < vr.weights.size(); ++r) {
    rows.push_back(json::array({(vr.first_row + static_cast<int64_t>(r)) * row_ticks,
                                pyfmt::round_to(vr.weights[r], 2)}));
  }
  const analytics::ValueArea va = poc_va(vr.weights, vr.first_row, row_ticks, pct, mid_tick);
  return {{"approx", approx},
          {"total", pyfmt::round_to(vr.total, 2)},
          {"rows", std::move(rows)},
          {"poc", nullable(va.poc)},
          {"vah", nullable(va.vah)},
          {"val", nullable(va.val)}};
}

}  // namespace qzv::analytics_days
