/*
 * Computes price levels, expected reach, target odds and a directional bias from a series of bars.
 * Small numeric helpers (true range, smoothing, percentiles, swings) feed detect_levels, which
 * gathers candidates from swings, round numbers, retracements, pivots, session anchors and volume,
 * then merges those that lie close together. reach measures how far price moved within a horizon,
 * target_odds replays given distances on the same bars, and scenarios joins reach, levels and bias
 * into a long and a short target. Functions keep no state between calls, and bars are expected in
 * time order, oldest first.
 */
#include "forecast/research.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include <date/date.h>

#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::research {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t DAY_S = 86400;
constexpr int64_t SAME_OFFSET_SPAN_S = 5184000;  // 60 days
// Lower bound for how late a first bar may come and still count as the session start; on
// one-minute bars it allows ten minutes.
constexpr int64_t MIN_TOLERANCE_S = 600;

// The larger of two, the first on a tie or when the second is not a number.
double pmax(double a, double b) { return b > a ? b : a; }
// Argument order matters: pmin(NaN, 5) stays NaN while pmin(5, NaN) is 5. Loops that keep a
// running extreme therefore replace a NaN start value before calling it.
double pmin(double a, double b) { return b < a ? b : a; }

// Largest and smallest of a span; NaN as soon as one value is.
double span_max(const std::vector<double>& v, size_t from, size_t to) {
  // An empty span returns this infinity, not NaN.
  double m = -std::numeric_limits<double>::infinity();
  for (size_t i = from; i < to; ++i) {
    if (std::isnan(v[i])) return NaN;
    m = std::max(m, v[i]);
  }
  return m;
}
double span_min(const std::vector<double>& v, size_t from, size_t to) {
  double m = std::numeric_limits<double>::infinity();
  for (size_t i = from; i < to; ++i) {
    if (std::isnan(v[i])) return NaN;
    m = std::min(m, v[i]);
  }
  return m;
}

double median_of(std::vector<double> v) { return percentile(std::move(v), 50.0); }

// Python-style float text keeps the name short, as in "fib 0.236".
std::string ratio_name(double r) { return "fib " + pyfmt::float_repr(r); }

// Month number (year * 12 + month) of a day key.
int64_t month_of(int64_t day_key) {
  const date::year_month_day ymd{date::sys_days{date::days{day_key}}};
  // March 2026 becomes 2026 * 12 + 3 = 24315, so equal months of different years stay apart and
  // later months compare higher.
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 12 + static_cast<unsigned>(ymd.month());
}

// Entry i of each vector belongs to bar i. Bars too close to the end to have a full horizon after
// them have no entry.
struct Windows {
  std::vector<double> closes;
  std::vector<double> up, down;  // highest high minus close, close minus lowest low
  size_t count = 0;
};

std::optional<Windows> windows(const Bars& bars, int horizon) {
  const auto n = static_cast<int64_t>(bars.size());
  if (horizon < 1 || n - horizon <= 0) return std::nullopt;
  Windows w;
  // With 100 bars and a horizon of 10 there are 90 windows; the last starts at bar 89 and looks at
  // bars 90 to 99.
  w.count = static_cast<size_t>(n - horizon);
  const auto h = static_cast<size_t>(horizon);
  for (size_t i = 0; i < w.count; ++i) {
    const double c = bars.close[i];
    w.closes.push_back(c);
    // The window starts one bar after i, so the bar's own high is left out. The result is negative
    // when the later highs all stay below the close.
    w.up.push_back(span_max(bars.high, i + 1, i + 1 + h) - c);
    w.down.push_back(c - span_min(bars.low, i + 1, i + 1 + h));
  }
  return w;
}

double share3(size_t part, size_t whole) {
  return whole ? pyfmt::round_to(static_cast<double>(part) / static_cast<double>(whole), 3) : 0.0;
}

}  // namespace

// The previous close counts the gap between bars: high 12, low 10 and a previous close of 8 give
// 4, not 2. The first bar has no previous close and uses high minus low. Unequal input lengths
// give NaN throughout.
std::vector<double> true_range(const std::vector<double>& high, const std::vector<double>& low,
                               const std::vector<double>& close) {
  const size_t n = high.size();
  std::vector<double> out(n, NaN);
  if (low.size() != n || close.size() != n) return out;
  for (size_t i = 0; i < n; ++i) {
    double tr = high[i] - low[i];
    if (i > 0) {
      const double pc = close[i - 1];
      const double a = std::fabs(high[i] - pc), b = std::fabs(low[i] - pc);
      // std::max drops a NaN depending on argument order; propagate it instead.
      if (std::isnan(tr) || std::isnan(a) || std::isnan(b))
        tr = NaN;
      else
        tr = std::max(tr, std::max(a, b));
    }
    out[i] = tr;
  }
  return out;
}

// Interpolates between the two nearest sorted values. For 1, 2, 3, 4 and p = 75 the position is 3
// * 0.75 = 2.25, so the result is 3 + 0.25 * (4 - 3) = 3.25. p has to lie between 0 and 100. The
// vector is taken by value because it gets sorted.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NaN;
  // Must come before the sort, because NaN breaks the ordering that std::sort relies on.
  for (double v : values)
    if (std::isnan(v)) return NaN;
  std::sort(values.begin(), values.end());
  const double pos = static_cast<double>(values.size() - 1) * p / 100.0;
  const auto lo = static_cast<size_t>(std::floor(pos));
  // At p = 100 lo is already the last index, and without the limit hi would point past the end.
  const size_t hi = std::min(lo + 1, values.size() - 1);
  const double t = pos - static_cast<double>(lo);
  return values[lo] + (values[hi] - values[lo]) * t;
}

// The first value is the seed, and a later NaN repeats the previous result. With alpha 0.5, the
// values 10, 20 give 10, 15. A NaN in first place stays in the whole output, since later results
// build on it.
std::vector<double> ewm(const std::vector<double>& values, double alpha) {
  std::vector<double> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == 0)
      out.push_back(values[0]);
    else if (std::isnan(values[i]))
      out.push_back(out.back());
    else
      out.push_back(alpha * values[i] + (1.0 - alpha) * out.back());
  }
  return out;
}

// A span of 9 gives alpha 0.2, so a larger span reacts more slowly.
std::vector<double> ema(const std::vector<double>& values, double span) { return ewm(values, 2.0 / (span + 1.0)); }

// Uses 1 / period as the weight of the newest bar, which is slower than ema with the same number.
// The period must be above zero.
std::vector<double> atr(const Bars& bars, int period) {
  return ewm(true_range(bars.high, bars.low, bars.close), 1.0 / period);
}

// A bar is a swing when no neighbour within left bars before and right bars after goes beyond it.
// Equal extremes all qualify, so a flat top yields several points. A NaN in the window makes the
// comparison false and rules the bar out.
Swings swing_points(const std::vector<double>& high, const std::vector<double>& low, int left, int right) {
  Swings s;
  const auto n = static_cast<int64_t>(std::min(high.size(), low.size()));
  // The newest right bars can't be judged yet and are skipped. The signed arithmetic keeps the
  // limit negative on a short series, so the loop doesn't run.
  for (int64_t i = left; i <= n - right - 1; ++i) {
    const auto from = static_cast<size_t>(i - left), to = static_cast<size_t>(i + right + 1);
    const auto u = static_cast<size_t>(i);
    if (high[u] >= span_max(high, from, to)) s.highs.push_back(u);
    if (low[u] <= span_min(low, from, to)) s.lows.push_back(u);
  }
  return s;
}

// Points are taken in price order and join the first cluster whose mean is within tolerance. The
// mean moves with each point: with tolerance 1, 10 and 10.8 join at mean 10.4, and 11.5 then
// starts a new cluster because it is 1.1 away.
std::vector<Cluster> cluster(const std::vector<std::pair<size_t, double>>& points, double tolerance) {
  auto sorted = points;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<Cluster> out;
  for (const auto& p : sorted) {
    bool joined = false;
    for (auto& c : out) {
      if (std::fabs(p.second - c.mean) <= tolerance) {
        c.points.push_back(p);
        double sum = 0;
        for (const auto& q : c.points) sum += q.second;
        c.mean = sum / static_cast<double>(c.points.size());
        joined = true;
        break;
      }
    }
    if (!joined) out.push_back({{p}, p.second});
  }
  return out;
}

// Picks a round step near the larger of price / 60 and eight ATRs. For price 21000 and ATR 20 the
// target is 350; the candidates are 100, 200, 250, 500 and 1000, and 250 wins. A NaN ATR leaves
// price / 60 as the target.
double nice_step(double price, double atr_value) {
  const double target = pmax(price / 60.0, 8.0 * atr_value);
  // Written as a negation so that NaN takes this branch too, before the logarithm.
  if (!(target > 0.0)) return pmax(price / 60.0, 1e-9);
  const double m = std::pow(10.0, std::floor(std::log10(target)));
  const double candidates[] = {m, 2 * m, 2.5 * m, 5 * m, 10 * m};
  // Distance is measured on the ratio, so half the target and twice the target count as equally
  // far.
  double best = candidates[0], best_d = std::fabs(std::log(candidates[0] / target));
  for (double c : candidates) {
    const double d = std::fabs(std::log(c / target));
    if (d < best_d) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

std::vector<double> round_number_levels(double price, double atr_value) {
  std::vector<double> out;
  const double step = nice_step(price, atr_value);
  if (!std::isfinite(price) || !(step > 0.0)) return out;
  // Starts at the first multiple of step at or above 85 percent of price: for 21000 and step 250
  // that is 18000, and the list ends at 24000.
  double v = std::ceil(0.85 * price / step) * step;
  for (int i = 0; i < 10000 && v <= 1.15 * price; ++i) {
    // Repeated addition leaves small binary errors, which the rounding removes from the stored
    // value while v keeps running.
    out.push_back(pyfmt::round_to(v, 12));
    v += step;
  }
  return out;
}

Named fib_levels(const std::vector<double>& high, const std::vector<double>& low, int lookback) {
  const size_t n = std::min(high.size(), low.size());
  // A lookback of zero or less puts from at or past the end, so no bar is read and the result is
  // empty.
  const size_t from = n > static_cast<size_t>(std::max(lookback, 0)) ? n - static_cast<size_t>(lookback) : 0;
  std::optional<size_t> hi_at, lo_at;
  for (size_t i = from; i < n; ++i) {
    // The strict comparison keeps the earliest bar among equal extremes, and this position later
    // decides the direction.
    if (!std::isnan(high[i]) && (!hi_at || high[i] > high[*hi_at])) hi_at = i;
    if (!std::isnan(low[i]) && (!lo_at || low[i] < low[*lo_at])) lo_at = i;
  }
  if (!hi_at || !lo_at) return {};
  const double h = high[*hi_at], l = low[*lo_at], span = h - l;
  if (!(span > 0.0)) return {};
  Named out;
  // If the high came after the low, levels are measured down from the high, otherwise up from the
  // low. With low 100 and high 200, ratio 0.236 gives 176.4 in the first case and 123.6 in the
  // second.
  for (double r : {0.236, 0.382, 0.5, 0.618, 0.786})
    out.emplace_back(ratio_name(r), *hi_at > *lo_at ? h - r * span : l + r * span);
  return out;
}

// For high 110, low 100 and close 105 the pivot is 105, the resistances are 110, 115 and 120, and
// the supports are 100, 95 and 90.
Named pivot_points(double h, double l, double c) {
  const double pp = (h + l + c) / 3.0;
  return {{"PP", pp},
          {"R1", 2 * pp - l},
          {"S1", 2 * pp - h},
          {"R2", pp + (h - l)},
          {"S2", pp - (h - l)},
          {"R3", h + 2 * (pp - l)},
          {"S3", l - 2 * (h - pp)}};
}

// Returns the UTC offset in seconds for each timestamp, which is also in seconds; the zone lookup
// takes milliseconds.
std::vector<int64_t> exchange_offsets(const std::vector<int64_t>& ts) {
  if (ts.empty()) return {};
  const auto& zone = sessions::EXCHANGE;
  auto at = [&zone](int64_t s) { return static_cast<int64_t>(zone.at(s * 1000).utc_offset_s); };
  const int64_t first = at(ts.front()), last = at(ts.back());
  // Over a short span, equal offsets at both ends mean no clock change in between, so one lookup
  // serves all bars. Over a longer one, such as winter to winter, the ends can match with a summer
  // between them.
  if (first == last && ts.back() - ts.front() < SAME_OFFSET_SPAN_S) return std::vector<int64_t>(ts.size(), first);
  std::vector<int64_t> out;
  out.reserve(ts.size());
  for (auto t : ts) out.push_back(at(t));
  return out;
}

// Groups bars into trading days. Adding the offset and the shift moves the session start to
// midnight, so a plain division by a day gives the key. owner maps a bar to its session index, and
// keys, rows and start_seen share that index.
Sessions sessions_of(const std::vector<int64_t>& ts, bool utc_days) {
  Sessions s;
  const size_t n = ts.size();
  if (!n) return s;
  const auto offsets = utc_days ? std::vector<int64_t>(n, 0) : exchange_offsets(ts);
  const int64_t shift = utc_days ? 0 : SESSION_SHIFT_S;
  std::vector<int64_t> key(n);
  for (size_t i = 0; i < n; ++i) key[i] = pyfmt::floor_div(ts[i] + offsets[i] + shift, DAY_S);
  double spacing = 60.0;
  if (n >= 2) {
    std::vector<double> gaps;
    for (size_t i = 1; i < n; ++i) gaps.push_back(static_cast<double>(ts[i] - ts[i - 1]));
    // The median ignores the few long gaps over nights and weekends.
    spacing = median_of(gaps);
  }
  const double tolerance = pmax(spacing, static_cast<double>(MIN_TOLERANCE_S));
  // The ordered map puts sessions in ascending order, on which the callers' "second from the end"
  // depends.
  std::map<int64_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < n; ++i) groups[key[i]].push_back(i);
  s.owner.resize(n);
  for (auto& [k, rows] : groups) {
    const size_t first = rows.front();
    const int64_t start = k * DAY_S - shift - offsets[first];
    // Tells whether the data reaches back to the session start. With UTC days, a first bar at
    // 01:00 is 3600 seconds late: accepted on hourly bars, rejected on one-minute bars, where the
    // tolerance is 600.
    s.start_seen.push_back(static_cast<double>(ts[first] - start) <= tolerance);
    for (size_t r : rows) s.owner[r] = s.keys.size();
    s.keys.push_back(k);
    s.rows.push_back(std::move(rows));
  }
  return s;
}

// The newest session may still be running, so the one before it is used, and only if its start is
// in the data. Otherwise its high and low could be those of a partial day.
std::optional<std::vector<size_t>> prev_session_rows(const Bars& bars, bool utc_days) {
  if (bars.size() < 2) return std::nullopt;
  const Sessions s = sessions_of(bars.ts, utc_days);
  if (s.keys.size() < 2 || !s.start_seen[s.keys.size() - 2]) return std::nullopt;
  return s.rows[s.keys.size() - 2];
}

Named session_anchors(const Bars& bars, bool utc_days) {
  Named out;
  try {
    if (bars.size() < 2) return out;
    const Sessions s = sessions_of(bars.ts, utc_days);
    const size_t ns = s.keys.size();
    if (ns >= 2 && s.start_seen[ns - 2]) {
      const auto& rows = s.rows[ns - 2];
      double h = NaN, l = NaN;
      for (size_t r : rows) {
        // Replaces a NaN running value first, because pmax would keep it for good.
        h = std::isnan(h) ? bars.high[r] : pmax(h, bars.high[r]);
        l = std::isnan(l) ? bars.low[r] : pmin(l, bars.low[r]);
      }
      out.emplace_back("prev day H", h);
      out.emplace_back("prev day L", l);
      out.emplace_back("prev day C", bars.close[rows.back()]);
    }
    // Weeks of day keys, Monday first.
    std::map<int64_t, std::vector<size_t>> weeks;  // week to session indices
    // Day 0 of the key count was a Thursday, so adding 3 makes weeks begin on Monday: day 4, a
    // Monday, gives 7 / 7 = 1, and the Sunday before gives 0.
    for (size_t i = 0; i < ns; ++i) weeks[pyfmt::floor_div(s.keys[i] + 3, 7)].push_back(i);
    if (weeks.size() >= 2) {
      auto prev = std::prev(weeks.end(), 2);
      const size_t first_session = prev->second.front();
      const bool monday_start =
          s.start_seen[first_session] && pyfmt::floor_mod(s.keys[first_session] + 3, 7) == 0;
      // With three weeks loaded, the previous one can't be cut off by the start of the data. With
      // two it is the oldest, and counts only when its Monday session was seen from the start.
      if (weeks.size() >= 3 || monday_start) {
        double h = NaN, l = NaN;
        for (size_t si : prev->second)
          for (size_t r : s.rows[si]) {
            h = std::isnan(h) ? bars.high[r] : pmax(h, bars.high[r]);
            l = std::isnan(l) ? bars.low[r] : pmin(l, bars.low[r]);
          }
        out.emplace_back("prev week H", h);
        out.emplace_back("prev week L", l);
      }
    }
    std::vector<int64_t> months;
    for (auto k : s.keys) months.push_back(month_of(k));
    // With a single month loaded, nothing shows that its first session here is the month's first,
    // so no month open is given.
    if (std::set<int64_t>(months.begin(), months.end()).size() >= 2) {
      const int64_t running = months.back();
      for (size_t i = 0; i < ns; ++i) {
        if (months[i] != running) continue;
        if (s.start_seen[i]) out.emplace_back("month open", bars.open[s.rows[i].front()]);
        break;
      }
    }
  } catch (const std::exception&) {
    // What was found so far.
  }
  return out;
}

// Spreads volume over equal price bins by typical price and returns the middle of the fullest bin.
// With prices from 100 to 110 and 10 bins, a bar at 103.4 falls in bin 3, whose middle is 103.5. A
// NaN volume counts as 0, and a NaN price drops the bar.
std::optional<double> poc_price(const Bars& bars, int bins) {
  const size_t n = bars.size();
  if (bars.volume.size() != n || bins < 1) return std::nullopt;
  std::vector<double> tp, w;
  bool positive = false;
  for (size_t i = 0; i < n; ++i) {
    const double v = std::isnan(bars.volume[i]) ? 0.0 : bars.volume[i];
    if (v > 0) positive = true;
    const double t = (bars.high[i] + bars.low[i] + bars.close[i]) / 3.0;
    if (std::isnan(t)) continue;
    tp.push_back(t);
    w.push_back(v);
  }
  if (!positive || tp.empty()) return std::nullopt;
  double lo = *std::min_element(tp.begin(), tp.end()), hi = *std::max_element(tp.begin(), tp.end());
  // One single price would give bins of zero width and a division by zero below.
  if (lo == hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  std::vector<double> edges(static_cast<size_t>(bins) + 1);
  const double step = (hi - lo) / bins;
  for (int i = 0; i <= bins; ++i) edges[static_cast<size_t>(i)] = lo + i * step;
  edges.back() = hi;
  std::vector<double> hist(static_cast<size_t>(bins), 0.0);
  const double norm = bins / (hi - lo);
  for (size_t i = 0; i < tp.size(); ++i) {
    auto idx = static_cast<int64_t>((tp[i] - lo) * norm);
    // The highest price computes to exactly bins, one past the last bin.
    if (idx >= bins) idx = bins - 1;
    if (idx < 0) idx = 0;
    // The edge arithmetic can put a value one bin off; the edges decide.
    if (tp[i] < edges[static_cast<size_t>(idx)] && idx > 0) --idx;
    if (idx + 1 < bins && tp[i] >= edges[static_cast<size_t>(idx) + 1]) ++idx;
    hist[static_cast<size_t>(idx)] += w[i];
  }
  double total = 0;
  for (double h : hist) total += h;
  // Checked again because the positive volume may have belonged to a bar dropped for its NaN
  // price.
  if (!(total > 0)) return std::nullopt;
  // On a tie the first maximum is taken, which is the lowest price.
  const auto best = static_cast<size_t>(std::max_element(hist.begin(), hist.end()) - hist.begin());
  return (edges[best] + edges[best + 1]) / 2.0;
}

// Cuts a kind at its colon: "pivot:R1" becomes "pivot", and "swing" stays whole.
std::set<std::string> families(const std::set<std::string>& kinds) {
  std::set<std::string> out;
  for (const auto& k : kinds) out.insert(k.substr(0, k.find(':')));
  return out;
}

// Walks the levels in price order and folds a level into the last zone when it lies within tol.
// The price is averaged by touches, with at least one touch per level. Comparing with the last
// zone is enough, since zones come out in ascending order.
std::vector<Level> merge_levels(std::vector<Level> levels, double tol) {
  std::stable_sort(levels.begin(), levels.end(), [](const Level& a, const Level& b) { return a.price < b.price; });
  std::vector<Level> out;
  for (auto& lv : levels) {
    if (!out.empty() && std::fabs(lv.price - out.back().price) <= tol) {
      Level& m = out.back();
      const int64_t ta = std::max<int64_t>(m.touches, 1), tb = std::max<int64_t>(lv.touches, 1);
      const auto fm = families(m.kinds), fl = families(lv.kinds);
      const bool covered = std::includes(fm.begin(), fm.end(), fl.begin(), fl.end());
      // A new family adds half its strength, up to 10; a family already present just keeps the
      // larger value, so several pivots at one price don't pile up. A round level of 1.5 joined by
      // a poc of 4.0 gives 1.5 + 2.0 = 3.5.
      m.strength = covered ? std::max(m.strength, lv.strength) : std::min(10.0, m.strength + 0.5 * lv.strength);
      m.price = (m.price * static_cast<double>(ta) + lv.price * static_cast<double>(tb)) / static_cast<double>(ta + tb);
      m.kinds.insert(lv.kinds.begin(), lv.kinds.end());
      m.touches = ta + tb;
      m.last_touch_age = std::min(m.last_touch_age, lv.last_touch_age);
    } else {
      out.push_back(std::move(lv));
    }
  }
  return out;
}

// Collects candidates from all sources, merges them and returns the strongest first. Fewer than 30
// bars give no levels. The last close is the reference for the tolerance and for the price range
// that is kept.
std::vector<Level> detect_levels(const Bars& bars, bool utc_days) {
  const size_t n = bars.size();
  if (n < 30) return {};
  const double price = bars.close.back();
  const double a = atr(bars).back();
  // At a price of 6000 the lower bound is 7.2; an ATR of 12 raises the tolerance to 9. It serves
  // both the swing clusters and the final merge.
  const double tol = pmax(0.75 * a, 0.0012 * price);
  std::vector<Level> levels;

  const Swings sw = swing_points(bars.high, bars.low, 5, 5);
  std::vector<std::pair<size_t, double>> points;
  for (size_t i : sw.highs) points.emplace_back(i, bars.high[i]);
  for (size_t i : sw.lows) points.emplace_back(i, bars.low[i]);
  for (const auto& c : cluster(points, tol)) {
    size_t newest = 0;
    for (const auto& p : c.points) newest = std::max(newest, p.first);
    Level lv;
    lv.price = c.mean;
    lv.kinds = {"swing"};
    lv.touches = static_cast<int64_t>(c.points.size());
    lv.last_touch_age = static_cast<int64_t>(n - 1 - newest);
    // Recent touches earn up to 3 extra points, fading to 0 after 180 bars. Three touches with the
    // newest 60 bars ago give 5.4 + 2 = 7.4.
    lv.strength = std::min(10.0, 1.8 * static_cast<double>(lv.touches) +
                                     std::max(0.0, 3.0 - static_cast<double>(lv.last_touch_age) / 60.0));
    levels.push_back(std::move(lv));
  }
  auto add = [&levels](double p, std::string kind, double strength) {
    Level lv;
    lv.price = p;
    lv.kinds = {std::move(kind)};
    lv.strength = strength;
    levels.push_back(std::move(lv));
  };
  for (double p : round_number_levels(price, a)) add(p, "round", 1.5);
  // The part before the colon is the family that merge_levels compares, so all retracements count
  // as one source.
  for (const auto& [name, p] : fib_levels(bars.high, bars.low)) add(p, "fib:" + name, 2.5);
  try {
    if (auto rows = prev_session_rows(bars, utc_days); rows && !rows->empty()) {
      double h = NaN, l = NaN;
      for (size_t r : *rows) {
        h = std::isnan(h) ? bars.high[r] : pmax(h, bars.high[r]);
        l = std::isnan(l) ? bars.low[r] : pmin(l, bars.low[r]);
      }
      for (const auto& [name, p] : pivot_points(h, l, bars.close[rows->back()])) add(p, "pivot:" + name, 3.0);
    }
  } catch (const std::exception&) {
    // Pivots are skipped when the previous session cannot be read.
  }
  for (const auto& [name, p] : session_anchors(bars, utc_days)) add(p, "anchor:" + name, 3.5);
  if (auto poc = poc_price(bars)) add(*poc, "poc", 4.0);

  auto merged = merge_levels(std::move(levels), tol);
  std::vector<Level> near;
  for (auto& lv : merged)
    if (lv.price >= 0.8 * price && lv.price <= 1.2 * price) near.push_back(std::move(lv));
  // Being stable, the sort leaves levels of equal strength in ascending price order.
  std::stable_sort(near.begin(), near.end(), [](const Level& x, const Level& y) { return x.strength > y.strength; });
  return near;
}

// Counts the digits left after trailing zeros are removed: 0.25 gives 2. For 10 the text ends as
// "10.", where the point stops the removal, and the result is 0.
int decimals(double tick) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", tick);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  const auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
}

// Snaps to the nearest tick, with ties going to the even multiple: at tick 0.25, 100.3 becomes
// 100.25 and 100.125 becomes 100.0. The last rounding clears binary residue with at least two
// decimals. Without a usable tick or a finite value, it just rounds to two.
double on_tick(double value, double tick) {
  if (!(tick > 0.0) || !std::isfinite(value)) return pyfmt::round_to(value, 2);
  const double snapped = pyfmt::round_half_even(value / tick) * tick;
  return pyfmt::round_to(snapped, std::max(2, decimals(tick)));
}

// Plain average of the true range over the last window bars, or over fewer at the start. It looks
// back only, so the scale at bar i holds nothing from the bars that follow.
std::vector<double> tr_scale(const Bars& bars, int window) {
  const auto tr = true_range(bars.high, bars.low, bars.close);
  std::vector<double> out(tr.size());
  const auto w = static_cast<size_t>(std::max(window, 1));
  for (size_t i = 0; i < tr.size(); ++i) {
    const size_t from = i + 1 >= w ? i + 1 - w : 0;
    double sum = 0;
    // Summed afresh for each bar, so a NaN affects only the windows that contain it; a running sum
    // would carry it on.
    for (size_t j = from; j <= i; ++j) sum += tr[j];
    out[i] = sum / static_cast<double>(i + 1 - from);
  }
  return out;
}

// Estimates the distance price covers within the horizon. Moves are divided by the scale of their
// own bar and multiplied by the current one, so calm and wild periods compare: a move of 6 at
// scale 2 counts as 3, which at a current scale of 4 means 12.
json reach(const Bars& bars, int horizon) {
  auto w = windows(bars, horizon);
  if (!w) return json::object();
  const auto scale = tr_scale(bars);
  const double current = scale.back();
  std::vector<size_t> valid;
  for (size_t i = 0; i < w->count; ++i)
    if (scale[i] > 0.0) valid.push_back(i);
  // Scaling needs a positive current scale and enough usable bars: for 90 windows at least 45, and
  // never below 20. Otherwise the raw distances are used with factor 1.
  const bool by_atr = current > 0.0 && valid.size() >= std::max<size_t>(20, w->count / 2);
  std::vector<double> up, down;
  double factor = 1.0;
  if (by_atr) {
    for (size_t i : valid) {
      up.push_back(w->up[i] / scale[i]);
      down.push_back(w->down[i] / scale[i]);
    }
    factor = current;
  } else {
    up = w->up;
    down = w->down;
  }
  const double up75 = percentile(up, 75), down75 = percentile(down, 75);
  // Held shares compare the very values the percentiles were taken of.
  size_t up_held = 0, down_held = 0, both_held = 0;
  for (size_t i = 0; i < up.size(); ++i) {
    const bool u = up[i] <= up75, d = down[i] <= down75;
    up_held += u;
    down_held += d;
    both_held += u && d;
  }
  return json{{"method", by_atr ? "atr" : "raw"},
              {"samples", static_cast<int64_t>(w->count)},
              {"scale", current},
              {"upP75", up75 * factor},
              {"downP75", down75 * factor},
              {"upMedian", percentile(up, 50) * factor},
              {"downMedian", percentile(down, 50) * factor},
              {"upHeld", share3(up_held, up.size())},
              {"downHeld", share3(down_held, down.size())},
              {"bothHeld", share3(both_held, up.size())}};
}

// Replays the two targets from each past close and counts which was touched first. The four shares
// add up to 1 apart from rounding.
json target_odds(const Bars& bars, const json& reach_result, double up_distance, double down_distance, int horizon) {
  try {
    auto w = windows(bars, horizon);
    if (!w) return json::object();
    const auto scale = tr_scale(bars);
    const double current = scale.back();
    // Follows the method that reach chose, so the distances are scaled back the same way. A method
    // entry that isn't text throws here and ends in the empty result below.
    const bool by_atr = reach_result.is_object() && reach_result.value("method", std::string()) == "atr" && current > 0.0;
    size_t long_first = 0, short_first = 0, neither = 0, same_bar = 0, samples = 0;
    const auto h = static_cast<size_t>(horizon);
    for (size_t i = 0; i < w->count; ++i) {
      double ud = up_distance, dd = down_distance;
      if (by_atr) {
        if (!(scale[i] > 0.0)) continue;
        // A distance of 12 at a current scale of 4 becomes 6 on a bar whose scale was 2.
        ud *= scale[i] / current;
        dd *= scale[i] / current;
      }
      const double c = bars.close[i], up_target = c + ud, down_target = c - dd;
      // The value h means not touched, since real positions run from 0 to h - 1.
      size_t t_up = h, t_down = h;
      for (size_t j = 0; j < h; ++j) {
        if (t_up == h && bars.high[i + 1 + j] >= up_target) t_up = j;
        if (t_down == h && bars.low[i + 1 + j] <= down_target) t_down = j;
      }
      ++samples;
      if (t_up == h && t_down == h)
        ++neither;
      else if (t_up == t_down)
        ++same_bar;
      else if (t_up < t_down)
        ++long_first;
      else
        ++short_first;
    }
    if (!samples) return json::object();
    return json{{"longFirst", share3(long_first, samples)},
                {"shortFirst", share3(short_first, samples)},
                {"neither", share3(neither, samples)},
                {"sameBar", share3(same_bar, samples)},
                {"samples", static_cast<int64_t>(samples)}};
  } catch (const std::exception&) {
    return json::object();
  }
}

// Adds three votes of -1, 0 or 1: the order of close and averages, the place in the recent range,
// and the share of rising closes. A side needs a score of 2, so two votes against one opposing
// vote, 1 + 1 - 1 = 1, stay neutral.
json bias(const Bars& bars) {
  const size_t n = bars.size();
  if (!n) return json::object();
  const double c = bars.close.back();
  const double e9 = ema(bars.close, 9).back(), e21 = ema(bars.close, 21).back();
  int stack = 0;
  if (c > e9 && e9 > e21) stack = 1;
  if (c < e9 && e9 < e21) stack = -1;
  const size_t from = n > 60 ? n - 60 : 0;
  const double hi = span_max(bars.high, from, n), lo = span_min(bars.low, from, n);
  // The small lower bound keeps the division below defined when high and low are equal.
  const double span = pmax(hi - lo, 1e-9);
  const double pos = (c - lo) / span;
  const int range_vote = pos >= 0.66 ? 1 : (pos <= 0.34 ? -1 : 0);
  // 31 closes give 30 changes. With 18 of them rising the share is 0.6 and votes up; 12 give 0.4
  // and vote down. An unchanged close counts as a change that did not rise.
  const size_t cfrom = n > 31 ? n - 31 : 0;
  size_t rising = 0, changes = 0;
  for (size_t i = cfrom + 1; i < n; ++i, ++changes) rising += bars.close[i] > bars.close[i - 1];
  const double up_share = changes ? static_cast<double>(rising) / static_cast<double>(changes) : 0.5;
  const int share_vote = up_share >= 0.58 ? 1 : (up_share <= 0.42 ? -1 : 0);
  const int score = stack + range_vote + share_vote;
  return json{{"score", score},
              {"bias", score >= 2 ? "long" : (score <= -2 ? "short" : "neutral")},
              {"emaStack", stack > 0 ? "up" : (stack < 0 ? "down" : "flat")},
              {"rangePos", pyfmt::round_to(pos, 3)},
              {"upShare", pyfmt::round_to(up_share, 3)},
              {"rangeHigh", pyfmt::round_to(hi, 2)},
              {"rangeLow", pyfmt::round_to(lo, 2)}};
}

// Finds the level nearest to the target that lies between last and target, the target included.
// From 100 towards 110 with levels at 104, 108 and 112 it returns 108; 112 is beyond reach.
std::optional<double> snap(double target, const std::vector<Level>& levels, double last, bool up) {
  std::optional<double> best;
  for (const auto& lv : levels) {
    const double p = lv.price;
    if (up && p > last && p <= target && (!best || p > *best)) best = p;
    if (!up && p < last && p >= target && (!best || p < *best)) best = p;
  }
  return best;
}

// Builds both targets from the 75th percentile reach. With last 100, an upward reach of 10.1 and
// tick 0.25, the reach becomes 10.0 and the plain target 110; a level at 108 pulls the target
// there, while the reported reach stays 10.0.
json scenarios(double last, const json& reach_result, const std::vector<Level>& levels, const json& bias_result,
               double tick) {
  auto number = [](const json& j, const char* key) {
    if (!j.is_object()) return 0.0;
    auto it = j.find(key);
    // A missing or non-numeric entry reads as 0, which puts the target at the last price.
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  const double up_reach = on_tick(number(reach_result, "upP75"), tick);
  const double down_reach = on_tick(number(reach_result, "downP75"), tick);
  auto side = [&](bool up) {
    const double r = up ? up_reach : down_reach;
    const double plain = up ? last + r : last - r;
    const auto at = snap(plain, levels, last, up);
    // Rounded once more because a merged level is an average and may fall between ticks.
    return json{{"target", on_tick(at ? *at : plain, tick)}, {"reach", r}, {"atLevel", at.has_value()}};
  };
  json b = bias_result.is_object() && bias_result.contains("bias") ? bias_result["bias"] : json("neutral");
  return json{{"long", side(true)}, {"short", side(false)}, {"bias", b}};
}

}  // namespace qzv::research
