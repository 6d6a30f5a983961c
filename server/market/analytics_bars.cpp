/*
 * Derives order-flow measures from a span of bars, oldest first, and from the price levels inside
 * a bar. The largest path runs through m_effort: it scores each bar's pressure, smooths and
 * normalises it, then hands the normalised values and the volume per tick to effort_zones, which
 * picks swing pivots, gives each a price band, follows it until price breaks it and folds
 * neighbouring zones together. The vectors along that path share one index with the trimmed bar
 * span, so they must stay equally long. The other functions work on one bar, one footprint or the
 * newest bars, and no state survives a call.
 */
#include "market/analytics_bars.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "market/analytics.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics {

namespace {

// M-Effort blend of delta share and price push.
constexpr double DNORM_WEIGHT = 0.6;
// The two weights sum to 1, so the blend stays within -1..1 as long as the delta does not exceed
// the volume in size.
constexpr double PUSH_WEIGHT = 0.4;
// Kaufman adaptive average: fastest and slowest smoothing (periods 2 and 30).
constexpr double KAMA_FAST = 2.0 / (2 + 1);
constexpr double KAMA_SLOW = 2.0 / (30 + 1);
// Share of the gap to the close that the average takes on each bar before a full length of history
// exists.
constexpr double KAMA_SEED_PULL = 0.5;
// The normalising scale never drops to 0.
constexpr double SCALE_FLOOR = 1e-9;
// Shortest duration of a bar in the statistics row, seconds.
constexpr double MIN_DURATION_S = 0.001;

// The lower bound is applied first. A NaN comes out as lo, because std::max keeps its first
// argument when the comparison is false.
double clamp(double x, double lo, double hi) { return std::min(hi, std::max(lo, x)); }

// Exponential average seeded with the first value, so the output is as long as the input and has
// no warm-up gap. With alpha 0.5 the values 4, 8 give 4, 6.
std::vector<double> ema(const std::vector<double>& xs, double alpha) {
  std::vector<double> out;
  out.reserve(xs.size());
  double v = 0.0;
  for (size_t i = 0; i < xs.size(); ++i) {
    v = i == 0 ? xs[0] : alpha * xs[i] + (1.0 - alpha) * v;
    out.push_back(v);
  }
  return out;
}

std::vector<double> kama(const std::vector<double>& closes, size_t length) {
  std::vector<double> out;
  out.reserve(closes.size());
  double v = 0.0;
  for (size_t i = 0; i < closes.size(); ++i) {
    if (i == 0) {
      v = closes[0];
    } else if (i < length) {
      v = v + KAMA_SEED_PULL * (closes[i] - v);
    } else {
      const double change = std::fabs(closes[i] - closes[i - length]);
      double volatility = 0.0;
      // Reaches back to closes[i - length], which exists because this branch needs i >= length.
      for (size_t j = i - length + 1; j <= i; ++j) volatility += std::fabs(closes[j] - closes[j - 1]);
      // Net move divided by the path walked: 1 for a straight move, near 0 for a back-and-forth
      // one. Flat closes have no path and count as 0, which avoids 0/0 and selects the slowest
      // smoothing.
      const double er = volatility == 0.0 ? 0.0 : change / volatility;
      const double f = er * (KAMA_FAST - KAMA_SLOW) + KAMA_SLOW;
      // The factor is squared, so the effective pull ranges from about 0.004 to 0.444 of the gap.
      v = v + f * f * (closes[i] - v);
    }
    out.push_back(v);
  }
  return out;
}

// Nearest-rank percentile of an already sorted sample; 0.0 for an empty one.
double percentile_sorted(const std::vector<double>& sorted, double pct) {
  if (sorted.empty()) return 0.0;
  // An even count has no averaged middle: with four values the percentile 0.5 picks index 2, the
  // upper of the two middle ones.
  return sorted[nearest_rank_index(sorted.size(), pct)];
}

// The index counts within the span given to swing_pivots, so effort_zones can use it on norm and
// effort as well.
struct Pivot {
  size_t index;
  int side;  // -1 swing high (sell zone), +1 swing low (buy zone)
};

// Swing highs: the w bars before strictly lower, the w after lower or equal, so a
// flat top yields its first bar only. Likewise for lows. At one index the low
// comes first.
std::vector<Pivot> swing_pivots(std::span<const Bar> bars, size_t w) {
  std::vector<Pivot> out;
  const size_t n = bars.size();
  w = std::max<size_t>(1, w);
  // A pivot needs w bars on both sides. The newest w bars therefore never qualify, and a swing
  // shows up only once w later bars exist.
  if (n < 2 * w + 1) return out;
  for (size_t i = w; i + w < n; ++i) {
    bool high = true, low = true;
    for (size_t k = 1; k <= w && (high || low); ++k) {
      const Bar& before = bars[i - k];
      const Bar& after = bars[i + k];
      // The negated comparisons make a NaN price fail the test instead of passing it.
      if (!(before.high < bars[i].high) || !(after.high <= bars[i].high)) high = false;
      if (!(before.low > bars[i].low) || !(after.low >= bars[i].low)) low = false;
    }
    // Both tests can hold for one bar that stands out above and below its neighbours; it then
    // yields two pivots.
    if (low) out.push_back({i, +1});
    if (high) out.push_back({i, -1});
  }
  return out;
}

// Price edges, not ticks. A band taken from the footprint reaches half a tick beyond its outer
// levels.
struct Band {
  double low;
  double high;
};

// Where the absorbed volume of the pivot bar sits: the ask volume of a sell zone
// (buying that was absorbed), the bid volume of a buy zone; without footprint the
// bar's body, at least one tick wide.
Band absorption_band(const Bar& bar, int side, double tick, double band_pct) {
  const auto& levels = bar.levels.levels();
  if (!levels.empty()) {
    std::vector<int64_t> vols;
    vols.reserve(levels.size());
    int64_t total = 0;
    for (const auto& l : levels) {
      vols.push_back(side < 0 ? l.cell.buy : l.cell.sell);
      total += vols.back();
    }
    // When the chosen side traded nothing in this bar, the volume of both sides stands in for it.
    if (total == 0) {
      for (size_t i = 0; i < levels.size(); ++i) {
        vols[i] = levels[i].cell.buy + levels[i].cell.sell;
        total += vols[i];
      }
    }
    if (total > 0) {
      const size_t m = vols.size();
      // The strict comparison below keeps the first maximum, so equal volumes resolve to the
      // lowest tick.
      size_t best = 0;
      for (size_t i = 1; i < m; ++i)
        if (vols[i] > vols[best]) best = i;
      size_t lo = best, hi = best;
      int64_t acc = vols[best];
      // band_pct is a fraction of the total. Volumes 2, 5, 10, 4 with 0.7 need 14.7: the band
      // starts at 10, prefers the 5 below to the 4 above, reaches 15 and stops.
      const double target = band_pct * static_cast<double>(total);
      while (static_cast<double>(acc) < target && (lo > 0 || hi + 1 < m)) {
        // A missing neighbour counts as -1 and so loses to any real volume, even 0. The loop
        // condition guarantees that at least one neighbour exists; ties go up.
        const int64_t up = hi + 1 < m ? vols[hi + 1] : -1;
        const int64_t down = lo > 0 ? vols[lo - 1] : -1;
        if (up >= down) {
          ++hi;
          acc += up;
        } else {
          --lo;
          acc += down;
        }
      }
      // The half tick on each side covers the full price rows: ticks 100 to 102 at a tick size of
      // 0.25 give 24.875 to 25.625.
      return {static_cast<double>(levels[lo].tick) * tick - tick / 2,
              static_cast<double>(levels[hi].tick) * tick + tick / 2};
    }
  }
  double lo = std::min(bar.open, bar.close);
  double hi = std::max(bar.open, bar.close);
  // A body narrower than a tick is replaced by one tick centred on its middle: open and close at
  // 10 with tick 0.25 give 9.875 to 10.125.
  if (hi - lo < tick) {
    const double mid = (lo + hi) / 2;
    lo = mid - tick / 2;
    hi = mid + tick / 2;
  }
  return {lo, hi};
}

// Working form of a zone: inclusive bar indices and unrounded prices. effort_zones turns it into
// an EffortZone with times and rounded values at the end.
struct Zone {
  size_t first;
  size_t last;
  double low;
  double high;
  int side;
  double strength;
  bool broken;
};

// Folds zones of one side whose bar spans overlap and whose bands lie at most
// merge_ticks apart, in whole passes until a pass merges nothing.
std::vector<Zone> merge_effort_zones(std::vector<Zone> zones, double max_gap) {
  // A merged zone has grown and may now touch one it missed before, hence the repeated passes.
  // Each merging pass shortens the list, so the loop ends.
  bool merged = true;
  while (merged && zones.size() > 1) {
    merged = false;
    std::vector<Zone> out;
    out.reserve(zones.size());
    for (const Zone& z : zones) {
      bool folded = false;
      for (Zone& y : out) {
        // The spans are inclusive, so sharing a single bar is enough to overlap.
        if (y.side != z.side || z.first > y.last || y.first > z.last) continue;
        // Negative when the bands overlap, otherwise the distance between them: 10..11 and
        // 11.5..12 give 0.5.
        const double gap = std::max(y.low, z.low) - std::min(y.high, z.high);
        if (gap > max_gap) continue;
        // The zone that reaches further in time decides whether the result is broken. This must
        // run before y.last is widened, or the comparison would use the new end.
        y.broken = z.last >= y.last ? z.broken : y.broken;
        y.first = std::min(y.first, z.first);
        y.last = std::max(y.last, z.last);
        y.low = std::min(y.low, z.low);
        y.high = std::max(y.high, z.high);
        y.strength = std::max(y.strength, z.strength);
        folded = merged = true;
        break;
      }
      if (!folded) out.push_back(z);
    }
    zones = std::move(out);
  }
  return zones;
}

std::vector<EffortZone> effort_zones(std::span<const Bar> bars, const std::vector<double>& norm,
                                     const std::vector<double>& effort, double tick,
                                     const MEffortParams& p) {
  // A pivot becomes a zone only if its pressure is strong enough and its effort stands out from
  // the preceding bars. norm and effort must be parallel to bars.
  std::vector<EffortZone> result;
  const size_t n = bars.size();
  const int64_t w = p.pivot_width;
  if (static_cast<int64_t>(n) < 2 * w + 1) return result;

  const size_t lookback = static_cast<size_t>(std::max(0, p.effort_lookback));
  const size_t max_after = static_cast<size_t>(std::max(0, p.zone_max_bars));
  std::vector<Zone> zones;
  std::vector<double> window;
  for (const Pivot& pv : swing_pivots(bars, static_cast<size_t>(std::max<int64_t>(1, w)))) {
    const size_t i = pv.index;
    // The pressure into the failed push, not the direction the zone predicts.
    const double pressure = norm[i];
    // A sell zone needs buying pressure at the swing high, a buy zone needs selling pressure at
    // the swing low. NaN pressure is rejected.
    if (pv.side < 0 ? !(pressure >= p.pressure_min) : !(pressure <= -p.pressure_min)) continue;

    const size_t from = i > lookback ? i - lookback : 0;
    // Copies the efforts, because the sort below must not disturb their bar order. The window ends
    // with the pivot bar itself and holds at most lookback + 1 values, none from later bars.
    window.assign(effort.begin() + static_cast<std::ptrdiff_t>(from),
                  effort.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    std::sort(window.begin(), window.end());
    // Strictly above: with 21 values and effort_pct 0.9 the index is 18, so only the two largest
    // ranks can pass. A window of one value lets nothing through, as a bar cannot exceed itself.
    if (!(effort[i] > percentile_sorted(window, p.effort_pct))) continue;
    const double median = percentile_sorted(window, 0.5);

    const Band band = absorption_band(bars[i], pv.side, tick, p.band_pct);
    // The zone runs until a close lies more than break_ticks beyond its band or zone_max_bars have
    // passed. The breaking bar still belongs to it, and wicks do not break it. Without later bars
    // the zone ends on its pivot.
    size_t end = i;
    bool broken = false;
    for (size_t j = i + 1; j < n && j - i <= max_after; ++j) {
      end = j;
      const double c = bars[j].close;
      if (pv.side < 0 ? c > band.high + p.break_ticks * tick : c < band.low - p.break_ticks * tick) {
        broken = true;
        break;
      }
    }
    // Effort at the median scores 0, twice the median 0.5, three times or more 1. A median of 0
    // gives no score.
    const double score = median > 0 ? clamp(((effort[i] / median) - 1.0) / 2.0, 0.0, 1.0) : 0.0;
    // Pressure and effort count half each: pressure 0.6 and score 0.5 give 0.55.
    const double strength = clamp(0.5 * std::min(1.0, std::fabs(pressure)) + 0.5 * score, 0.0, 1.0);
    zones.push_back({i, end, band.low, band.high, pv.side, strength, broken});
  }

  // merge_ticks becomes a price distance here, since the bands are in prices.
  zones = merge_effort_zones(std::move(zones), p.merge_ticks * tick);
  // Orders by first bar; on the same bar the sell zone (-1) precedes the buy zone (+1).
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) {
    return a.first != b.first ? a.first < b.first : a.side < b.side;
  });
  result.reserve(zones.size());
  for (const Zone& z : zones) {
    EffortZone ez;
    ez.from = bars[z.first].ts;
    ez.to = bars[z.last].ts;
    // Rounding waits until the merge is done, so gaps are compared at full precision.
    ez.price_low = pyfmt::round_to(z.low, 6);
    ez.price_high = pyfmt::round_to(z.high, 6);
    ez.side = z.side;
    ez.strength = pyfmt::round_to(z.strength, 3);
    ez.bars = static_cast<int64_t>(z.last - z.first + 1);
    ez.broken = z.broken;
    result.push_back(ez);
  }
  return result;
}

// Turns ticks in any order, duplicates included, into inclusive runs of consecutive ticks. With
// min_len 2 the ticks 5, 3, 4, 4, 9 give the run 3..5, and the lone 9 is dropped.
std::vector<TickRun> compress_runs(std::vector<int64_t> ticks, int64_t min_len) {
  std::sort(ticks.begin(), ticks.end());
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
  std::vector<TickRun> runs;
  size_t i = 0;
  while (i < ticks.size()) {
    size_t j = i;
    while (j + 1 < ticks.size() && ticks[j + 1] == ticks[j] + 1) ++j;
    if (ticks[j] - ticks[i] + 1 >= min_len) runs.emplace_back(ticks[i], ticks[j]);
    i = j + 1;
  }
  return runs;
}

// Population z-score of the last value; 0.0 with fewer than two values or no spread.
double zscore(const std::vector<double>& xs) {
  if (xs.size() < 2) return 0.0;
  double sum = 0.0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(xs.size());
  double var = 0.0;
  for (double x : xs) var += (x - mean) * (x - mean);
  // Divides by the count, not the count minus one: for 1, 2, 3 the variance is 2/3 and the last
  // value scores 1.22.
  var /= static_cast<double>(xs.size());
  if (var == 0.0) return 0.0;
  return pyfmt::round_to((xs.back() - mean) / std::sqrt(var), 2);
}

json tick_runs_json(const std::vector<TickRun>& runs) {
  json a = json::array();
  for (const auto& [first, last] : runs) a.push_back(json::array({first, last}));
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// M-Effort

MEffortResult m_effort(std::span<const Bar> all, double tick, const MEffortParams& p) {
  MEffortResult r;
  r.threshold = p.threshold;
  std::span<const Bar> bars = all;
  // The trim comes before the averages, so both are seeded at the first kept bar and the results
  // depend on the limit. A limit of 0 or less keeps every bar.
  if (p.limit > 0 && static_cast<size_t>(p.limit) < all.size()) bars = all.last(static_cast<size_t>(p.limit));
  const size_t n = bars.size();
  if (n == 0) return r;

  std::vector<double> raw(n), effort(n), closes(n);
  for (size_t i = 0; i < n; ++i) {
    const Bar& b = bars[i];
    // Range in ticks, at least 1, so a bar that traded at one price does not divide by zero.
    const double width = std::max(1.0, (b.high - b.low) / tick);
    effort[i] = static_cast<double>(b.volume) / width;
    const double result = (b.close - b.open) / tick;
    const double dnorm = b.volume == 0 ? 0.0 : static_cast<double>(b.delta()) / static_cast<double>(b.volume);
    const double push = clamp(result / width, -1.0, 1.0);
    // Example with tick 0.25: a bar from 100 to 101 that opens at 100 and closes at 100.5, with
    // volume 200 and delta 50, has width 4, effort 50, dnorm 0.25 and push 0.5, so raw is 0.15 +
    // 0.2 = 0.35.
    raw[i] = DNORM_WEIGHT * dnorm + PUSH_WEIGHT * push;
    closes[i] = b.close;
  }

  // A length of 1 makes alpha 1, which leaves the raw values unsmoothed.
  const int length = std::max(1, p.length);
  const std::vector<double> bias = ema(raw, 2.0 / (length + 1));
  const std::vector<double> ma = kama(closes, static_cast<size_t>(length));

  double abs_sum = 0.0;
  for (double b : bias) abs_sum += std::fabs(b);
  // Twice the mean absolute bias: an average bar lands at 0.5 in size and one of double that size
  // reaches the limit of 1. The scale spans the whole window, so one new bar can shift the values
  // of all the others.
  const double scale = std::max(SCALE_FLOOR, 2.0 * abs_sum / static_cast<double>(n));
  std::vector<double> norm(n);
  for (size_t i = 0; i < n; ++i) norm[i] = clamp(bias[i] / scale, -1.0, 1.0);

  r.ts.reserve(n);
  r.bias.reserve(n);
  r.zone.reserve(n);
  r.ma.reserve(n);
  r.effort.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    r.ts.push_back(bars[i].ts);
    r.bias.push_back(pyfmt::round_to(norm[i], 4));
    // Uses the unrounded value, so a bar can be flagged although its published bias rounds to the
    // threshold itself.
    r.zone.push_back(norm[i] > p.threshold ? 1 : norm[i] < -p.threshold ? -1 : 0);
    r.ma.push_back(pyfmt::round_to(ma[i], 6));
    r.effort.push_back(pyfmt::round_to(effort[i], 2));
  }
  r.zones = effort_zones(bars, norm, effort, tick, p);
  return r;
}

json to_json(const EffortZone& z) {
  return json{{"from", z.from},         {"to", z.to},     {"priceLow", z.price_low},
              {"priceHigh", z.price_high}, {"side", z.side}, {"strength", z.strength},
              {"bars", z.bars},         {"broken", z.broken}};
}

json to_json(const MEffortResult& r) {
  json zones = json::array();
  for (const auto& z : r.zones) zones.push_back(to_json(z));
  json out = json::object();
  out["ts"] = r.ts;
  out["bias"] = r.bias;
  out["zone"] = r.zone;
  out["ma"] = r.ma;
  out["effort"] = r.effort;
  out["zones"] = std::move(zones);
  out["threshold"] = r.threshold;
  return out;
}

// ---------------------------------------------------------------------------
// One bar

Cot cot(const Bar& bar) {
  // Delta gained or lost relative to the stored marks: a final delta of 120 against delta_at_high
  // of 150 gives -30.
  return {bar.delta() - bar.delta_at_high, bar.delta() - bar.delta_at_low};
}

BarStatsRow bar_stats(const Bar& bar, double tick) {
  // Rounded to whole ticks and at least 1, because it is both reported and used as a divisor.
  const int64_t width = std::max<int64_t>(1, pyfmt::round_int((bar.high - bar.low) / tick));
  // The bar times are in milliseconds. The floor keeps the volume rate finite when a bar starts
  // and ends at the same time.
  const double duration = std::max(MIN_DURATION_S, static_cast<double>(bar.end_ts - bar.ts) / 1000.0);
  const int64_t high_key = price_tick(bar.high, tick);
  const int64_t low_key = price_tick(bar.low, tick);
  auto ask_at = [&](int64_t k) {
    // A price without a level counts as zero volume, so the ratios need no special case for gaps.
    const auto* c = bar.levels.find(k);
    return c ? c->buy : 0;
  };
  auto bid_at = [&](int64_t k) {
    const auto* c = bar.levels.find(k);
    return c ? c->sell : 0;
  };
  // Each ratio compares the extreme price with the price one tick inside the bar: 10 bought at the
  // high and 40 just below give 4. Nothing traded on that side at the extreme gives 0 rather than
  // a division by zero.
  const int64_t ask_high = ask_at(high_key), ask_below = ask_at(high_key - 1);
  const int64_t bid_low = bid_at(low_key), bid_above = bid_at(low_key + 1);
  const double high_ratio =
      ask_high == 0 ? 0.0 : static_cast<double>(ask_below) / static_cast<double>(ask_high);
  const double low_ratio =
      bid_low == 0 ? 0.0 : static_cast<double>(bid_above) / static_cast<double>(bid_low);
  // A close equal to the open counts as bullish and so selects the low-side figures for the bar.
  const bool bullish = bar.close >= bar.open;
  const Cot c = cot(bar);
  const int64_t delta = bar.delta();
  const auto vol = static_cast<double>(bar.volume);

  BarStatsRow r;
  r.tot_vol = bar.volume;
  r.bid_vol = bar.sell;
  r.ask_vol = bar.buy;
  r.vol_per_sec = pyfmt::round_to(vol / duration, 2);
  r.delta_vol = delta;
  r.max_delta = bar.max_delta;
  r.min_delta = bar.min_delta;
  r.delta_nt = bar.buy_trades - bar.sell_trades;
  // Holds the bar's range in ticks, the same width that divides the two effort figures.
  r.delta_hl = width;
  r.delta_pct = bar.volume == 0 ? 0.0 : pyfmt::round_to(100.0 * static_cast<double>(delta) / vol, 2);
  r.delta_dly = bar.cum_delta;
  r.delta_effort = pyfmt::round_to(static_cast<double>(delta) / static_cast<double>(width), 2);
  r.tot_nt = bar.trades;
  r.time_sec = pyfmt::round_to(duration, 2);
  r.total_effort = pyfmt::round_to(vol / static_cast<double>(width), 2);
  r.cot_h = c.from_low;
  r.cot_l = c.from_high;
  r.cot_bar = bullish ? c.from_low : c.from_high;
  r.high_ratio = pyfmt::round_to(high_ratio, 2);
  r.low_ratio = pyfmt::round_to(low_ratio, 2);
  r.bar_ratio = pyfmt::round_to(bullish ? low_ratio : high_ratio, 2);
  return r;
}

json to_json(const BarStatsRow& r) {
  json o = json::object();
  o["totVol"] = r.tot_vol;
  o["bidVol"] = r.bid_vol;
  o["askVol"] = r.ask_vol;
  o["volPerSec"] = r.vol_per_sec;
  o["deltaVol"] = r.delta_vol;
  o["maxDelta"] = r.max_delta;
  o["minDelta"] = r.min_delta;
  o["deltaNT"] = r.delta_nt;
  o["deltaHL"] = r.delta_hl;
  o["deltaPct"] = r.delta_pct;
  o["deltaDly"] = r.delta_dly;
  o["deltaEffort"] = r.delta_effort;
  o["totNT"] = r.tot_nt;
  o["timeSec"] = r.time_sec;
  o["totalEffort"] = r.total_effort;
  o["cotH"] = r.cot_h;
  o["cotL"] = r.cot_l;
  o["cotBar"] = r.cot_bar;
  o["highRatio"] = r.high_ratio;
  o["lowRatio"] = r.low_ratio;
  o["barRatio"] = r.bar_ratio;
  return o;
}

Absorption absorption(const Bar* bar) {
  // Without a bar the answer is a default-constructed Absorption.
  if (!bar) return {};
  const Cot c = cot(*bar);
  return {static_cast<double>(c.from_high), static_cast<double>(c.from_low)};
}

json to_json(const Absorption& a) { return json{{"atHigh", a.at_high}, {"atLow", a.at_low}}; }

// ---------------------------------------------------------------------------
// Imbalances

ImbalanceFlags imbalances(const Footprint& fp, double ratio, int64_t min_diff, bool include_zero) {
  // Compares diagonally: the ask volume at a tick with the bid volume one tick below, and the bid
  // volume with the ask volume one tick above. With ratio 3 and min_diff 10, an ask of 30 over a
  // bid of 10 is a buy imbalance. The ticks come out ascending, like the levels.
  ImbalanceFlags f;
  const auto levels = fp.levels();
  const size_t m = levels.size();
  for (size_t i = 0; i < m; ++i) {
    const int64_t k = levels[i].tick;
    const int64_t bid = levels[i].cell.sell;
    const int64_t ask = levels[i].cell.buy;
    if (bid + ask <= 1) f.single.push_back(k);
    // Levels are sorted by tick, so a neighbour one tick away is the adjacent entry.
    const bool has_below = i > 0 && levels[i - 1].tick == k - 1;
    // A missing neighbour counts as zero volume only with include_zero; otherwise that side is not
    // tested at this level.
    if (has_below || include_zero) {
      const int64_t bid_below = has_below ? levels[i - 1].cell.sell : 0;
      // Against a zero the ratio says nothing, so the minimum difference alone decides. This also
      // holds for a neighbour that exists but has no volume on that side.
      if (ask - bid_below >= min_diff &&
          (bid_below == 0 || static_cast<double>(ask) >= ratio * static_cast<double>(bid_below)))
        f.buy.push_back(k);
    }
    const bool has_above = i + 1 < m && levels[i + 1].tick == k + 1;
    if (has_above || include_zero) {
      const int64_t ask_above = has_above ? levels[i + 1].cell.buy : 0;
      if (bid - ask_above >= min_diff &&
          (ask_above == 0 || static_cast<double>(bid) >= ratio * static_cast<double>(ask_above)))
        f.sell.push_back(k);
    }
  }
  return f;
}

json to_json(const ImbalanceFlags& f) {
  return json{{"buy", f.buy}, {"sell", f.sell}, {"single", f.single}};
}

ImbalanceRuns imbalance_runs(const Footprint& fp, double ratio, int64_t min_diff, int min_run) {
  // Missing neighbours are not taken as zero here, so the outer edges and gaps of the footprint
  // cannot create an imbalance by themselves.
  ImbalanceFlags f = imbalances(fp, ratio, min_diff, false);
  // Applies to the buy and sell runs; single prints keep runs of any length.
  const int64_t run = std::max(1, min_run);
  return {compress_runs(std::move(f.buy), run), compress_runs(std::move(f.sell), run),
          compress_runs(std::move(f.single), 1)};
}

json to_json(const ImbalanceRuns& r) {
  return json{{"buy", tick_runs_json(r.buy)},
              {"sell", tick_runs_json(r.sell)},
              {"single", tick_runs_json(r.single)}};
}

// ---------------------------------------------------------------------------
// Regime measures

double atr(std::span<const Bar> bars, int length) {
  const size_t n = bars.size();
  if (n < 2 || length < 1) return 0.0;
  // Each range needs the previous close, so the first bar cannot contribute. With a short history
  // the mean covers the bars there are.
  const size_t count = std::min(static_cast<size_t>(length), n - 1);
  double sum = 0.0;
  for (size_t i = n - count; i < n; ++i) {
    const double pc = bars[i - 1].close;
    const Bar& b = bars[i];
    // Includes a gap from the previous close: high 12, low 11 after a close of 9 gives 3, not 1.
    sum += std::max({b.high - b.low, std::fabs(b.high - pc), std::fabs(b.low - pc)});
  }
  return pyfmt::round_to(sum / static_cast<double>(count), 6);
}

double range_percentile(std::span<const Bar> bars, int length) {
  const size_t n = bars.size();
  if (n < 2 || length < 1) return 0.0;
  const double last = bars[n - 1].high - bars[n - 1].low;
  // The window holds up to length bars before the last one, which is measured against them and not
  // counted. At least one bar remains, so the division below is defined.
  const size_t start = n - 1 > static_cast<size_t>(length) ? n - 1 - static_cast<size_t>(length) : 0;
  size_t at_most = 0;
  for (size_t i = start; i + 1 < n; ++i)
    if (bars[i].high - bars[i].low <= last) ++at_most;
  // Equal ranges count: earlier ranges 1, 2, 3, 4 and a last range of 3 give 0.75.
  return pyfmt::round_to(static_cast<double>(at_most) / static_cast<double>(n - 1 - start), 4);
}

CvdSlope cvd_slope(std::span<const Bar> bars, int length) {
  CvdSlope out;
  const size_t n = bars.size();
  if (n < 2 || length < 1) return out;
  const size_t count = std::min(static_cast<size_t>(length), n - 1);
  // One bar more than the steps between them: cum_delta going from 100 to 400 over 3 steps is a
  // slope of 100.
  const auto w = bars.last(count + 1);
  const Bar& last = w.back();
  out.slope = pyfmt::round_to(
      static_cast<double>(last.cum_delta - w.front().cum_delta) / static_cast<double>(count), 2);
  double max_high = w[0].high, min_low = w[0].low;
  int64_t max_cd = w[0].cum_delta, min_cd = w[0].cum_delta;
  // Stops before the last bar, so the extremes describe only the bars it is compared with.
  for (size_t i = 1; i < count; ++i) {
    max_high = std::max(max_high, w[i].high);
    min_low = std::min(min_low, w[i].low);
    max_cd = std::max(max_cd, w[i].cum_delta);
    min_cd = std::min(min_cd, w[i].cum_delta);
  }
  // A new price high that cum_delta does not confirm is "bear", a new low it does not confirm is
  // "bull". When both hold, the high takes precedence.
  if (last.high > max_high && last.cum_delta <= max_cd)
    out.divergence = "bear";
  else if (last.low < min_low && last.cum_delta >= min_cd)
    out.divergence = "bull";
  return out;
}

json to_json(const CvdSlope& s) { return json{{"slope", s.slope}, {"divergence", s.divergence}}; }

FlowZ flow_z(std::span<const Bar> bars, int length) {
  const size_t n = bars.size();
  if (n < 2 || length < 1) return {};
  // The newest bar is part of its own sample, so it also moves the mean and spread it is scored
  // against. A length of 1 leaves one value and both scores are 0.
  const auto w = bars.last(std::min(static_cast<size_t>(length), n));
  std::vector<double> deltas, vols;
  deltas.reserve(w.size());
  vols.reserve(w.size());
  for (const Bar& b : w) {
    deltas.push_back(static_cast<double>(b.delta()));
    vols.push_back(static_cast<double>(b.volume));
  }
  return {zscore(deltas), zscore(vols)};
}

json to_json(const FlowZ& z) { return json{{"deltaZ", z.delta_z}, {"volZ", z.vol_z}}; }

}  // namespace qzv::analytics
