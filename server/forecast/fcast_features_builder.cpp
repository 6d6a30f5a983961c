// The range forecast's per-print side: the tick rule, the feature builder that books
// every print in constant time, and the frozen feature vector at every range-bar close.
#include <array>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/config.hpp"
#include "core/sessions.hpp"
#include "forecast/fcast_features.hpp"
#include "market/analytics.hpp"
#include "market/analytics_bars.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::fcast_features {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The profile array grows in steps of at least 512 ticks, so a print just past either end does not
// cause a reallocation on the next new tick as well. PROFILE_PAD is the least slack kept beyond
// the tick that forced the growth.
constexpr int64_t PROFILE_BLOCK = 512;
constexpr int64_t PROFILE_PAD = 256;
constexpr size_t SORT_LIMIT = 512;

int sign_of(double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// NaN stands for "no value" throughout the builder, so a missing or non-positive operand is turned
// into NaN here, before the logarithm could produce an infinity.
double safe_log_ratio(double value, double ref) {
  if (std::isnan(value) || std::isnan(ref) || !(ref > 0) || !(value > 0)) return NaN;
  return std::log(value / ref);
}

// Median of the newest `count` entries. A ring that holds fewer gives NaN instead of a median over
// a short sample, so features built on it stay missing until enough bars have been recorded.
template <class T>
double tail_median(const Ring<T>& h, size_t count) {
  if (count == 0 || h.size() < count) return NaN;
  std::vector<double> v;
  v.reserve(count);
  for (size_t i = 0; i < count; ++i) v.push_back(static_cast<double>(h.newest(i)));
  return median(std::move(v));
}

int64_t tick_of(double price, double tick) { return static_cast<int64_t>(pyfmt::round_half_even(price / tick)); }

// Sum of the sizes of the first `rows` rows of a book side; nullopt for a row that
// is not a list with a numeric second element.
std::optional<double> side_sum(const json& side, size_t rows) {
  if (!side.is_array()) return std::nullopt;
  double sum = 0;
  size_t i = 0;
  for (const auto& row : side) {
    if (i++ >= rows) break;
    if (!row.is_array() || row.size() < 2 || !row[1].is_number()) return std::nullopt;
    sum += row[1].get<double>();
  }
  return sum;
}

// Result lies in -1..1 for non-negative sizes: bids of 30 against asks of 10 give 20 / 40 = 0.5. A
// side with fewer than `rows` rows is summed as far as it goes; two empty sides sum to 0 and give
// NaN, which also avoids the division by zero.
double book_imbalance(const json& depth, size_t rows) {
  if (!depth.is_object()) return NaN;
  auto bids = depth.find("bids"), asks = depth.find("asks");
  if (bids == depth.end() || asks == depth.end()) return NaN;
  auto b = side_sum(*bids, rows), a = side_sum(*asks, rows);
  if (!b || !a || !(*b + *a > 0)) return NaN;
  return (*b - *a) / (*b + *a);
}

double number_or(const json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

// Returns a reference, so a missing key has to refer to something that outlives the call: the
// static null. Callers then test the type with is_array, is_object or is_number and need no
// separate check for a missing key.
const json& field(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// The nearest node to the close: the candidates are the nodes on either side of the
// insertion point before equal ticks; the lower one wins ties.
double node_distance(const std::vector<int64_t>& nodes, double close, double tick, double range) {
  // The result is signed, positive when the close is above the node, and measured in bar ranges.
  // With nodes at ticks 100 and 110 and a close at tick 105 both gaps are 5 ticks, and the strict
  // comparison below keeps the first candidate, 100, giving +5 ticks divided by the range.
  if (nodes.empty()) return NaN;
  const double p = close / tick;
  const auto i = static_cast<size_t>(
      std::lower_bound(nodes.begin(), nodes.end(), p, [](int64_t n, double v) { return static_cast<double>(n) < v; }) -
      nodes.begin());
  std::optional<double> best;
  for (size_t j : {i - 1, i}) {
    if (j >= nodes.size()) continue;  // i - 1 wraps for i == 0
    const double gap = close - static_cast<double>(nodes[j]) * tick;
    if (!best || std::fabs(gap) < std::fabs(*best)) best = gap;
  }
  // `best` is set by now: with a non-empty list, at least one of i - 1 and i is a valid index,
  // even when the insertion point is 0 or the end.
  return *best / range;
}

// The median of the print sizes. Sizes are small whole numbers, so a count of each
// size finds the middle pair without sorting the thousands of them; a size outside
// the counted range takes the general median.
double size_median(const Ring<int64_t>& sizes, std::vector<double>& scratch) {
  constexpr int64_t COUNTED = 1024;
  std::array<uint32_t, COUNTED> count{};
  bool counted = true;
  sizes.each([&](int64_t v) {
    if (v >= 0 && v < COUNTED)
      ++count[static_cast<size_t>(v)];
    else
      counted = false;
  });
  const size_t n = sizes.size();
  if (!counted || n == 0) {
    scratch.clear();
    sizes.append_to(scratch);
    return median_in_place(scratch);
  }
  // The sizes at sorted positions n / 2 - 1 (for an even count) and n / 2.
  const size_t k_hi = n / 2, k_lo = n % 2 ? k_hi : k_hi - 1;
  // Walks the counts upward until the running total passes each wanted position. Sizes 1, 1, 2, 5
  // have k_lo = 1 and k_hi = 2: at v = 1 the total is 2, which sets lo = 1; at v = 2 it is 3,
  // which sets hi = 2, so the median is 1.5.
  std::optional<double> lo;
  size_t seen = 0;
  for (size_t v = 0; v < count.size(); ++v) {
    seen += count[v];
    if (!lo && seen > k_lo) lo = static_cast<double>(v);
    if (seen > k_hi) {
      const double hi = static_cast<double>(v);
      return n % 2 ? hi : (*lo + hi) / 2.0;
    }
  }
  return NaN;  // not reached: the counts add up to n
}

}  // namespace

double median(std::vector<double> v) { return median_in_place(v); }

// Reorders the caller's vector, which is why median() takes its argument by value. An empty vector
// gives NaN.
double median_in_place(std::vector<double>& v) {
  const size_t n = v.size();
  if (!n) return NaN;
  if (n <= SORT_LIMIT) {
    std::sort(v.begin(), v.end());
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  // Above SORT_LIMIT a partial selection replaces the full sort. After nth_element everything
  // before `mid` is no larger than *mid, so the largest of that part is the lower middle value an
  // even count needs.
  auto mid = v.begin() + static_cast<ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  const double hi = *mid;
  if (n % 2) return hi;
  const double lo = *std::max_element(v.begin(), mid);
  return (lo + hi) / 2.0;
}

std::vector<double> round_levels(std::string_view root) {
  if (root == "NQ" || root == "MNQ") return {25.0, 50.0, 100.0};
  if (root == "ES" || root == "MES") return {5.0, 10.0, 25.0};
  return {10.0, 25.0, 50.0};
}

// ---- TickRule ----

void TickRule::reset() {
  prev_price_.reset();
  prev_side_ = 0;
}

// An unchanged price keeps the previous side, and the side is 0 until the price first moves.
// Prices 100, 101, 101, 100 give 0, 1, 1, -1. The result depends on earlier calls, so prints have
// to be fed in time order, with reset() between unrelated runs.
int TickRule::side(double price) {
  int s = prev_side_;
  if (prev_price_ && price > *prev_price_) s = 1;
  if (prev_price_ && price < *prev_price_) s = -1;
  prev_price_ = price;
  prev_side_ = s;
  return s;
}

std::vector<int> tick_rule_sides(std::span<const double> prices) {
  TickRule rule;
  std::vector<int> out;
  out.reserve(prices.size());
  for (double p : prices) out.push_back(rule.side(p));
  return out;
}

// ---- FeatureBuilder ----

FeatureBuilder::FeatureBuilder(BuilderParams params)
    : p_(std::move(params)),
      range_price_(static_cast<double>(p_.range_ticks) * p_.tick_size),
      rounds_(round_levels(p_.root)) {}

// Returns true when a new session was started. The first test is the fast path for nearly every
// print: a stamp within a day of the known start skips the session lookup.
bool FeatureBuilder::roll_session(int64_t ts) {
  if (session_start_ != 0 && session_start_ <= ts && ts < session_start_ + DAY_MS) return false;
  const int64_t start = p_.session_open ? sessions::session_start_ms(ts, *p_.session_open)
                                        : sessions::session_start_ms(ts);
  if (start == session_start_) return false;
  // The finished session's extremes and last price become the previous-day levels before they are
  // cleared below. On the very first session there is nothing to carry over, so those levels stay
  // unset and their features stay NaN.
  if (session_start_ != 0) {
    prev_high_ = day_high_;
    prev_low_ = day_low_;
    prev_close_ = last_price_;
  }
  session_start_ = start;
  profile_.clear();
  base_ = 0;
  day_high_.reset();
  day_low_.reset();
  summary_.reset();
  return true;
}

// The profile is a dense array in which index i holds the volume of tick base_ + i, so booking a
// print is one addition unless the array has to grow.
void FeatureBuilder::add_volume(int64_t tick, int64_t qty) {
  if (profile_.empty()) {
    base_ = tick - PROFILE_PAD;
    profile_.assign(static_cast<size_t>(PROFILE_BLOCK), 0);
  }
  int64_t index = tick - base_;
  if (index < 0) {
    // Growing at the front shifts every stored row, so base_ and index must move by the same pad.
    // With base_ = 79744, tick 79700 has index -44: the pad is max(512, 300) = 512, base_ becomes
    // 79232 and the index 468, which is still tick 79700.
    const int64_t pad = std::max(PROFILE_BLOCK, -index + PROFILE_PAD);
    profile_.insert(profile_.begin(), static_cast<size_t>(pad), 0);
    base_ -= pad;
    index += pad;
  } else if (index >= static_cast<int64_t>(profile_.size())) {
    const int64_t pad = std::max(PROFILE_BLOCK, index - static_cast<int64_t>(profile_.size()) + PROFILE_PAD);
    profile_.insert(profile_.end(), static_cast<size_t>(pad), 0);
  }
  profile_[static_cast<size_t>(index)] += qty;
}

// Books the print into the session state, the open bar's counters and the size ring. roll_session
// must come first, or the first print of a new session would be added to the old session's profile
// and extremes.
void FeatureBuilder::on_print(int64_t ts, double price, int64_t qty, int /*side*/, std::optional<int> quote_side) {
  roll_session(ts);
  // The gap runs from the previous print or, after start_bar, from the break itself. Without an
  // earlier stamp this print opens the first bar's clock instead.
  if (last_ts_)
    max_gap_ = std::max(max_gap_, ts - *last_ts_);
  else
    bar_first_ts_ = ts;
  last_ts_ = ts;
  day_high_ = day_high_ ? std::max(*day_high_, price) : price;
  day_low_ = day_low_ ? std::min(*day_low_, price) : price;
  last_price_ = price;
  add_volume(tick_of(price, p_.tick_size), qty);
  // The cached value area and nodes no longer match the profile; profile_summary() recomputes them
  // on the next request, so that the cost falls on bar closes and not on prints.
  summary_.reset();
  qty_.push(qty);
  // quote_prints_ also counts prints whose quote side is 0, although these leave the delta alone.
  // A print without a quote side counts in neither.
  if (quote_side) {
    quote_prints_ += 1;
    if (*quote_side > 0) quote_delta_ += qty;
    if (*quote_side < 0) quote_delta_ -= qty;
  }
}

// Computes on demand and caches in summary_ until the next print or session roll. It writes
// summary_ and rows_ although it is const, so two threads must not call it on one builder at the
// same time.
const FeatureBuilder::ProfileSummary& FeatureBuilder::profile_summary() const {
  if (summary_) return *summary_;
  ProfileSummary s;
  auto& rows = rows_;
  rows.clear();
  for (size_t i = 0; i < profile_.size(); ++i)
    if (profile_[i] != 0) rows.push_back({static_cast<int64_t>(i) + base_, 0, 0, profile_[i], 0});
  if (!rows.empty()) {
    // The station's one value area and node search, over the occupied levels only.
    const auto va = analytics::value_area(rows, p_.value_area_pct);
    s.poc = va.poc;
    s.vah = va.vah;
    s.val = va.val;
    const auto nodes = analytics::peaks_and_valleys(rows, std::max(1, p_.node_sensitivity));
    s.peaks = nodes.peaks;
    s.valleys = nodes.valleys;
  }
  summary_ = std::move(s);
  return *summary_;
}

// Clears the per-bar counters for the bar opened at raw_ts. Anything booked by on_print before
// this call belongs to the closed bar, so a breaking print booked before on_bar_close would lose
// its quote delta from the new bar.
void FeatureBuilder::start_bar(int64_t raw_ts) {
  max_gap_ = 0;
  last_ts_ = raw_ts;
  bar_first_ts_ = raw_ts;
  quote_delta_ = 0;
  quote_prints_ = 0;
}

// Turns closed bar `c` into a record, using the open of its successor `o` to find the exit, then
// feeds the rings from which vector_of takes its medians and sequences.
BarRecord FeatureBuilder::push_record(const series::Bar& c, const series::Bar& o, int64_t raw_ts) {
  BarRecord r;
  r.raw_ts = bar_first_ts_ ? bar_first_ts_ : c.ts;
  r.open = c.open;
  r.high = c.high;
  r.low = c.low;
  r.close = c.close;
  r.volume = c.volume;
  r.trades = c.trades;
  r.delta = c.delta();
  r.max_delta = c.max_delta;
  r.min_delta = c.min_delta;
  r.delta_at_high = c.delta_at_high;
  r.delta_at_low = c.delta_at_low;
  r.cum_delta = c.cum_delta;
  r.buy_trades = c.buy_trades;
  r.sell_trades = c.sell_trades;
  r.session = c.session;
  r.session_cut = c.session_cut;
  // The exit is read from where the next bar opens: for a high of 101.00, an open of 101.25 is 1,
  // while an open of exactly 101.00 is 0. A bar cut by the session end has no exit wherever the
  // next one opens.
  r.exit = c.session_cut ? 0 : (o.open > c.high ? 1 : (o.open < c.low ? -1 : 0));
  r.dur_ms = std::max<int64_t>(0, raw_ts - r.raw_ts);
  r.max_gap_ms = max_gap_;
  r.quote_delta = quote_delta_;
  r.quote_prints = quote_prints_;

  // Footprint values, while C's footprint still exists.
  const double t = p_.tick_size;
  const auto absorb = analytics::absorption(&c);
  r.absorb_hi = absorb.at_high;
  r.absorb_lo = absorb.at_low;
  // Delta gained since the extreme opposite to the close: since the low for a bar closing at or
  // above its open, since the high otherwise. A delta of 80 that stood at -20 at the low of a
  // 400-lot bar gives 100 * 100 / 400 = 25.
  const double commitment = c.close >= c.open ? static_cast<double>(r.delta - c.delta_at_low)
                                              : static_cast<double>(r.delta - c.delta_at_high);
  r.cot_bar = 100.0 * commitment / static_cast<double>(std::max<int64_t>(1, c.volume));
  const auto stats = analytics::bar_stats(c, t);
  r.high_ratio = stats.high_ratio;
  r.low_ratio = stats.low_ratio;
  const auto& fp = c.levels;
  if (fp.empty()) {
    r.imb_net = r.stack_up = r.stack_dn = r.poc_pos = r.edge_share = NaN;
  } else {
    const auto imb = analytics::imbalances(fp, p_.imbalance_ratio, p_.imbalance_min_diff);
    r.imb_net = (static_cast<double>(imb.buy.size()) - static_cast<double>(imb.sell.size())) /
                static_cast<double>(fp.size());
    const auto runs = analytics::imbalance_runs(fp, p_.imbalance_ratio, p_.imbalance_min_diff, p_.imbalance_min_run);
    auto longest = [](const std::vector<analytics::TickRun>& rs) {
      int64_t best = 0;
      // Runs are inclusive of both end ticks, so ticks 100 to 102 count as 3. With a 4-tick range
      // that becomes a stack value of 0.75.
      for (const auto& [a, b] : rs) best = std::max(best, b - a + 1);
      return best;
    };
    const double rt = static_cast<double>(std::max<int64_t>(1, p_.range_ticks));
    r.stack_up = std::min(1.0, static_cast<double>(longest(runs.buy)) / rt);
    r.stack_dn = std::min(1.0, static_cast<double>(longest(runs.sell)) / rt);
    // The footprint keeps its levels by tick, so a tie of the largest level goes to
    // the lowest tick.
    int64_t poc_tick = fp.levels().front().tick, poc_vol = -1;
    for (const auto& lv : fp) {
      const int64_t v = lv.cell.sell + lv.cell.buy;
      if (v > poc_vol) {
        poc_vol = v;
        poc_tick = lv.tick;
      }
    }
    r.poc_pos = std::clamp(static_cast<double>(poc_tick - tick_of(c.low, t)) / rt, 0.0, 1.0);
    const auto levels = fp.levels();
    int64_t edge = 0;
    const size_t k = std::min<size_t>(2, levels.size());
    for (size_t i = 0; i < k; ++i) {
      // Takes the two levels nearest the exit: the highest ones after an upward exit, otherwise
      // the lowest ones. A footprint with a single level uses just that one.
      const auto& lv = r.exit > 0 ? levels[levels.size() - 1 - i] : levels[i];
      edge += lv.cell.sell + lv.cell.buy;
    }
    r.edge_share = c.volume ? static_cast<double>(edge) / static_cast<double>(c.volume) : NaN;
  }

  hist_.push(r);
  breaks_.push(raw_ts);
  // Speed note: closes in the 15 minutes up to this one, filed under its quarter hour.
  size_t count = 0;
  // Counts back from the newest close, which is this one, so the count is at least 1 and its
  // logarithm is finite. vector_of must count the same way, since it compares its own count with
  // the ones stored here.
  for (size_t i = 0; i < breaks_.size() && breaks_.newest(i) >= raw_ts - SLOT_MS; ++i) ++count;
  const int64_t slot = session_start_ ? pyfmt::floor_div(raw_ts - session_start_, SLOT_MS) : 0;
  tod_speed_.try_emplace(slot, 64).first->second.push(static_cast<double>(count));
  // Zeros are kept out of these rings because they would pull the medians down, and a median of 0
  // would turn the ratio features into NaN.
  if (r.dur_ms > 0) dur_.push(static_cast<double>(r.dur_ms));
  if (r.volume > 0) vol_.push(static_cast<double>(r.volume));
  if (r.trades > 0) {
    trades_.push(static_cast<double>(r.trades));
    size_.push(static_cast<double>(r.volume) / static_cast<double>(r.trades));
  }
  absorb_hi_.push(std::fabs(r.absorb_hi));
  absorb_lo_.push(std::fabs(r.absorb_lo));
  // Bars without an exit are skipped, so exits_ and hist_ do not line up: the second newest exit
  // may belong to a bar older than hist_.newest(1).
  if (r.exit != 0) exits_.push(r.exit);
  // Records whether the quote-based delta and the bar's own delta point the same way; two zero
  // deltas count as agreement.
  if (r.quote_prints > 0) agree_.push(sign_of(static_cast<double>(r.quote_delta)) == sign_of(static_cast<double>(r.delta)) ? 1 : 0);
  return r;
}

// The series must already contain the new bar: the last one is the bar just opened, the one before
// it the bar that closed. With fewer than two bars there is no closed bar, so the result is all
// NaN and no record is made.
std::vector<float> FeatureBuilder::on_bar_close(const series::Series& series, int64_t raw_ts, const json& market) {
  if (series.size() < 2) {
    start_bar(raw_ts);
    return std::vector<float>(N_FEATURES, std::numeric_limits<float>::quiet_NaN());
  }
  const series::Bar& closed = series[series.size() - 2];
  const series::Bar& opened = series[series.size() - 1];
  // The order matters. vector_of reads the closed bar as hist_.newest(0), so the record is pushed
  // first, and start_bar comes last because push_record still needs the closed bar's first stamp,
  // gap and quote counters.
  push_record(closed, opened, raw_ts);
  const auto v = vector_of(closed, opened, raw_ts, market);
  start_bar(raw_ts);
  std::vector<float> out(N_FEATURES);
  const auto& lo = CLIP_LO();
  const auto& hi = CLIP_HI();
  for (int i = 0; i < N_FEATURES; ++i) {
    const auto u = static_cast<size_t>(i);
    // NaN passes through unclipped, so a missing value stays distinct from one that sits on a
    // bound.
    const double x = std::isnan(v[u]) ? v[u] : std::min(std::max(v[u], lo[u]), hi[u]);
    out[u] = static_cast<float>(x);
  }
  return out;
}

// Starts with every slot NaN and fills those whose inputs exist, so a skipped branch means
// "missing", not zero. The indices are fixed by the feature schema and must change together with
// it. hist_ must hold at least one record, and the closed bar is already part of the medians used
// here.
std::vector<double> FeatureBuilder::vector_of(const series::Bar& C, const series::Bar& O, int64_t raw_ts,
                                              const json& market) const {
  std::vector<double> f(N_FEATURES, NaN);
  const double t = p_.tick_size, R = range_price_;
  const BarRecord& r0 = hist_.newest(0);
  const size_t n = hist_.size();
  const size_t ne = exits_.size();
  auto rec = [&](size_t j) -> const BarRecord* { return j < n ? &hist_.newest(j) : nullptr; };
  const double close = C.close;

  // Exit sequence and bar shape.
  for (size_t L = 1; L <= 8; ++L)
    if (ne >= L) f[L - 1] = exits_.newest(L - 1);
  if (ne) {
    const int e0 = exits_.newest(0);
    size_t m = 0;
    while (m < ne && exits_.newest(m) == e0) ++m;
    // Signed length of the current run of equal exits, capped at 8: newest first, -1, -1, -1, 1
    // gives -3.
    f[8] = static_cast<double>(std::min<size_t>(8, m)) * e0;
  }
  auto up_share = [&](size_t k) {
    if (ne < k) return NaN;
    size_t ups = 0;
    for (size_t i = 0; i < k; ++i) ups += exits_.newest(i) > 0;
    return static_cast<double>(ups) / static_cast<double>(k);
  };
  f[9] = up_share(8);
  f[10] = up_share(20);
  for (size_t j = 0; j < 3; ++j) {
    const BarRecord* r = rec(j);
    if (r && r->high - r->low > 0) f[11 + j] = std::clamp((r->open - r->low) / (r->high - r->low), 0.0, 1.0);
  }
  if (ne >= 20) {
    // Twenty exits have 19 neighbouring pairs; the value is the share of pairs in which the
    // direction changed.
    size_t rev = 0;
    for (size_t i = 1; i < 20; ++i) rev += exits_.newest(i) != exits_.newest(i - 1);
    f[14] = static_cast<double>(rev) / 19.0;
  }
  // Net move over 20 bars as a share of 20 full ranges. It reaches back to newest(20), hence the
  // need for 21 records.
  if (n >= 21) f[15] = std::min(1.0, std::fabs(r0.close - hist_.newest(20).close) / (20.0 * R));

  // The break.
  if (r0.exit > 0) f[16] = (O.open - C.high) / t;
  if (r0.exit < 0) f[16] = (C.low - O.open) / t;
  if (O.volume != 0) {
    f[17] = std::log(static_cast<double>(O.volume) / size_median(qty_, scratch_));
  }
  // The slot stays NaN, not 0, when the bar had no exit.
  if (r0.exit != 0) f[18] = r0.exit;

  // Speed and activity.
  const double dur_med = tail_median(dur_, ROLL);
  if (!std::isnan(dur_med))
    for (size_t j = 0; j < 3; ++j)
      if (const BarRecord* r = rec(j); r && r->dur_ms != 0) f[19 + j] = safe_log_ratio(static_cast<double>(r->dur_ms), dur_med);
  if (session_start_) {
    const int64_t slot = pyfmt::floor_div(raw_ts - session_start_, SLOT_MS);
    auto it = tod_speed_.find(slot);
    if (it != tod_speed_.end() && it->second.size() >= 8) {
      size_t count = 0;
      for (size_t i = 0; i < breaks_.size() && breaks_.newest(i) >= raw_ts - SLOT_MS; ++i) ++count;
      f[22] = safe_log_ratio(static_cast<double>(count), tail_median(it->second, it->second.size()));
    }
  }
  if (dur_.size() >= static_cast<size_t>(ROLL_LONG))
    f[23] = safe_log_ratio(tail_median(dur_, ROLL_SHORT), tail_median(dur_, ROLL_LONG));
  const double vol_med = tail_median(vol_, ROLL);
  if (!std::isnan(vol_med))
    for (size_t j = 0; j < 3; ++j)
      if (const BarRecord* r = rec(j); r && r->volume != 0) f[24 + j] = safe_log_ratio(static_cast<double>(r->volume), vol_med);
  if (trades_.size() >= static_cast<size_t>(ROLL) && r0.trades > 0) {
    f[27] = safe_log_ratio(static_cast<double>(r0.trades), tail_median(trades_, ROLL));
    if (r0.volume != 0)
      f[28] = safe_log_ratio(static_cast<double>(r0.volume) / static_cast<double>(r0.trades), tail_median(size_, ROLL));
  }

  // Order flow of the bar.
  for (size_t j = 0; j < 3; ++j)
    if (const BarRecord* r = rec(j); r && r->volume != 0)
      f[29 + j] = static_cast<double>(r->delta) / static_cast<double>(r->volume);
  const double vol0 = static_cast<double>(r0.volume);
  if (r0.volume != 0) {
    f[32] = static_cast<double>(r0.max_delta) / vol0;
    f[33] = static_cast<double>(r0.min_delta) / vol0;
    f[35] = static_cast<double>(r0.delta_at_high) / vol0;
    f[36] = static_cast<double>(r0.delta_at_low) / vol0;
  }
  {
    // How far delta came back from its extreme in the exit direction. After an upward exit with a
    // maximum of 200 and a final delta of 150 this is 50 / 200 = 0.25; the clamp at 2 bounds bars
    // whose delta turned far over to the other side.
    const double peak = static_cast<double>(r0.exit > 0 ? r0.max_delta : r0.min_delta);
    if (peak != 0) {
      const double d = static_cast<double>(r0.delta);
      f[34] = std::clamp(r0.exit > 0 ? (peak - d) / std::fabs(peak) : (d - peak) / std::fabs(peak), 0.0, 2.0);
    }
  }
  // Change in cumulative delta per unit of volume over the last `span` bars. It needs span + 1
  // records of one session, because the oldest supplies the starting value; its own volume is
  // therefore left out of the divisor.
  auto cvd_change = [&](size_t span) {
    if (n < span + 1) return NaN;
    double v = 0;
    for (size_t j = 0; j <= span; ++j)
      if (hist_.newest(j).session != r0.session) return NaN;
    for (size_t j = 0; j < span; ++j) v += static_cast<double>(hist_.newest(j).volume);
    if (!(v > 0)) return NaN;
    return static_cast<double>(r0.cum_delta - hist_.newest(span).cum_delta) / v;
  };
  f[37] = cvd_change(5);
  f[38] = cvd_change(20);
  if (!std::isnan(f[37]) && ne >= 5) {
    int s = 0;
    for (size_t i = 0; i < 5; ++i) s += exits_.newest(i);
    // Flags divergence: the last five exits lean one way and cumulative delta does not follow. An
    // exit sum of 3 with a negative f[37] gives 1; a flat f[37] counts as not following too.
    f[39] = s != 0 && sign_of(s) != sign_of(f[37]) ? 1.0 : 0.0;
  }
  if (r0.trades > 0) f[40] = static_cast<double>(r0.buy_trades - r0.sell_trades) / static_cast<double>(r0.trades);
  f[41] = r0.imb_net;
  f[42] = r0.stack_up;
  f[43] = r0.stack_dn;
  f[44] = r0.poc_pos;
  f[45] = r0.edge_share;
  if (r0.volume != 0) {
    if (absorb_hi_.size() >= static_cast<size_t>(ROLL))
      f[46] = std::log((std::fabs(r0.absorb_hi) + 1.0) / (tail_median(absorb_hi_, ROLL) + 1.0));
    if (absorb_lo_.size() >= static_cast<size_t>(ROLL))
      f[47] = std::log((std::fabs(r0.absorb_lo) + 1.0) / (tail_median(absorb_lo_, ROLL) + 1.0));
  }
  f[48] = r0.cot_bar;
  f[49] = r0.high_ratio;
  f[50] = r0.low_ratio;

  // Location against session levels.
  if (C.vwap != 0) {
    // The deviation is floored at one tick, so that a near-zero spread early on cannot blow the
    // distance up or divide by zero.
    f[51] = (close - C.vwap) / std::max(C.vwap_sd, t);
    f[53] = (close - C.vwap) / R;
  }
  if (C.vwap2 != 0) f[52] = (close - C.vwap2) / std::max(C.vwap2_sd, t);
  const auto& prof = profile_summary();
  if (prof.poc) f[54] = (close - static_cast<double>(*prof.poc) * t) / R;
  if (prof.vah) f[55] = (close - static_cast<double>(*prof.vah) * t) / R;
  if (prof.val) f[56] = (close - static_cast<double>(*prof.val) * t) / R;
  if (day_high_) f[57] = (close - *day_high_) / R;
  if (day_low_) f[58] = (close - *day_low_) / R;
  if (prev_high_) f[59] = (close - *prev_high_) / R;
  if (prev_low_) f[60] = (close - *prev_low_) / R;
  if (prev_close_) f[61] = (close - *prev_close_) / R;
  f[62] = node_distance(prof.peaks, close, t, R);
  f[63] = node_distance(prof.valleys, close, t, R);
  {
    std::optional<double> best;
    for (double s : rounds_) {
      if (!(s > 0)) continue;
      // Signed distance to the nearest multiple of each step, keeping the smallest. For ES at
      // 5012.25 the steps 5 and 10 both point to 5010 and step 25 to 5000, so the gap is 2.25, or
      // 9 ticks of 0.25.
      const double gap = close - pyfmt::round_half_even(close / s) * s;
      if (!best || std::fabs(gap) < std::fabs(*best)) best = gap;
    }
    if (best) f[64] = *best / t;
  }

  // Calendar and news.
  if (session_start_) {
    // Sine and cosine together place the minute on a circle of 1380 minutes, so that the end of
    // the cycle lies next to its start. Minute 345 is a quarter turn: sine 1, cosine 0.
    const double minutes = static_cast<double>(raw_ts - session_start_) / 60000.0;
    const double angle = 2.0 * std::numbers::pi * minutes / 1380.0;
    f[65] = std::sin(angle);
    f[66] = std::cos(angle);
    try {
      f[70] = sessions::to_exchange(session_start_).weekday;
    } catch (const std::exception&) {
    }
  }
  if (p_.spec) {
    try {
      const bool rth = sessions::in_rth(raw_ts, *p_.spec);
      const auto [ws, we] = sessions::rth_window_ms(raw_ts, *p_.spec);
      f[67] = rth ? 1.0 : 0.0;
      f[68] = std::max(0.0, static_cast<double>(raw_ts - ws) / 60000.0);
      f[69] = std::max(0.0, static_cast<double>(we - raw_ts) / 60000.0);
    } catch (const std::exception&) {
      // A failed session lookup leaves the whole group missing, while the rest of the vector is
      // still built.
      f[67] = f[68] = f[69] = NaN;
    }
  }
  const json& news = field(market, "news_ms");
  if (news.is_array() && !news.empty()) {
    std::optional<double> ahead;
    // Finds the earliest event at or after raw_ts without relying on the list being sorted. If the
    // list holds past events alone, f[71] stays NaN but f[72] is 0, whereas an empty or missing
    // list leaves both NaN.
    for (const auto& x : news)
      if (x.is_number() && x.get<double>() >= static_cast<double>(raw_ts) && (!ahead || x.get<double>() < *ahead))
        ahead = x.get<double>();
    if (ahead) f[71] = (*ahead - static_cast<double>(raw_ts)) / 60000.0;
    f[72] = ahead && f[71] <= 15.0 ? 1.0 : 0.0;
  }

  // Quote and book.
  const json& quote = field(market, "quote");
  const double bid = number_or(quote, "bid", 0), ask = number_or(quote, "ask", 0);
  // Defaults of 0 make a missing price fail this test, as a locked or crossed quote does, so the
  // spread below is positive.
  if (bid > 0 && ask > bid) {
    f[73] = (ask - bid) / t;
    const double bs = number_or(quote, "bidSize", 0), as = number_or(quote, "askSize", 0);
    if (bs + as > 0) {
      f[74] = (bs - as) / (bs + as);
      // Each price is weighted by the opposite side's size, so the value leans towards the thinner
      // side. With bid 100 for 30 and ask 100.25 for 10 it is 100.1875, which is 0.0625 above the
      // middle, or 0.25 of the spread.
      const double micro = (bid * as + ask * bs) / (bs + as);
      f[75] = (micro - (bid + ask) / 2.0) / std::max(ask - bid, t);
    }
  }
  const json& depth = field(market, "depth");
  f[76] = book_imbalance(depth, 5);
  f[77] = book_imbalance(depth, 10);
  const json& prev = field(market, "book_prev");
  if (!std::isnan(f[77]) && prev.is_number()) f[78] = f[77] - prev.get<double>();
  if (r0.quote_prints > 0 && r0.volume != 0) f[79] = static_cast<double>(r0.quote_delta) / vol0;
  if (agree_.size() >= static_cast<size_t>(ROLL)) {
    double sum = 0;
    for (size_t i = 0; i < static_cast<size_t>(ROLL); ++i) sum += agree_.newest(i);
    f[80] = sum / ROLL;
  }

  // Source of the side.
  if (r0.quote_prints > 0)
    f[81] = std::min(1.0, static_cast<double>(r0.quote_prints) / static_cast<double>(std::max<int64_t>(1, r0.trades)));
  return f;
}

// Lags count from 1, the newest exit, and skip bars that had none. Lags below 1 or beyond the
// stored exits give nullopt.
std::optional<int> FeatureBuilder::exit_lag(int lag) const {
  if (lag < 1 || exits_.size() < static_cast<size_t>(lag)) return std::nullopt;
  return exits_.newest(static_cast<size_t>(lag - 1));
}

double FeatureBuilder::median_duration_ms() const { return tail_median(dur_, ROLL); }

// Same ratio as f[81] for the newest bar, but with 0 in place of NaN when there is no bar or no
// trade, so callers get a plain number.
double FeatureBuilder::side_source_share() const {
  if (!hist_.size()) return 0.0;
  const BarRecord& r = hist_.newest(0);
  if (r.trades <= 0) return 0.0;
  return std::min(1.0, static_cast<double>(r.quote_prints) / static_cast<double>(r.trades));
}

// Without a session spec, or when the lookup throws, the answer is false, so false does not prove
// that the time lies outside regular hours.
bool FeatureBuilder::in_rth(int64_t ts) const {
  if (!p_.spec) return false;
  try {
    return sessions::in_rth(ts, *p_.spec);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qzv::fcast_features
