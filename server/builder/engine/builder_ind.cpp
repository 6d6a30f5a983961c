/*
 * Turns market bars into rows and computes indicator series over lists whose elements may be
 * unknown. Each series function returns a list as long as its input, so index i still means the
 * same bar. Window functions give an unknown wherever their window holds one, while the recursive
 * ones skip unknowns and keep their state. MACD, Bollinger bands and ATR are built from these
 * pieces, and exact_sum supplies the means and seeds. A separate part reads loosely typed JSON
 * speed windows and compares the newest with the older ones.
 */
#include "builder/engine/builder_ind.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "forecast/research.hpp"
#include "market/series.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ind {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A length as a whole number, 0 when it is below 1 or not a number.
size_t whole_length(double length) {
  if (!std::isfinite(length)) return 0;
  const double t = std::trunc(length);
  if (t < 1) return 0;
  // Fractions are cut, so 2.9 becomes 2. The cap keeps the conversion in range, since casting a
  // double too large for size_t is undefined.
  return t > 1e9 ? static_cast<size_t>(1e9) : static_cast<size_t>(t);
}

// Folds NaN and infinity into the empty optional, so callers have a single test for unknown.
std::optional<double> fin(std::optional<double> x) {
  return x && std::isfinite(*x) ? x : std::nullopt;
}

// Keeps six decimals: 100.1234567 becomes 100.123457 and 0.0000004 becomes a known 0.
std::optional<double> round6(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return pyfmt::round_to(x, 6);
}

// The exponential family: unknowns skipped with the state kept, seeded with the mean
// of the first n known values at the n-th one.
Series exp_avg(const Series& xs, double length, bool wilder) {
  Series out(xs.size());
  const size_t n = whole_length(length);
  if (n == 0) return out;
  // For n = 3 the plain average weighs a new value by 2 / 4 = 0.5, Wilder's by 1 / 3.
  const double alpha = wilder ? 1.0 / static_cast<double>(n) : 2.0 / (static_cast<double>(n) + 1.0);
  std::vector<double> seed;
  seed.reserve(n);
  bool seeded = false;
  double prev = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    auto x = fin(xs[i]);
    // The slot stays unknown but prev is untouched, so the next known value continues from before
    // the gap.
    if (!x) continue;
    if (!seeded) {
      seed.push_back(*x);
      if (seed.size() == n) {
        prev = exact_sum(seed) / static_cast<double>(n);
        seeded = true;
        out[i] = prev;
      }
      continue;
    }
    // With {unknown, 1, 2, 3, 4} and n = 3 the seed is 2 at index 3, and the next value is 2 + 0.5
    // * (4 - 2) = 3.
    prev = prev + alpha * (*x - prev);
    out[i] = prev;
  }
  return out;
}

// Rescans the whole window for each element, so one unknown empties exactly the windows that
// contain it. Better is a strict comparison, so on a tie the earlier value stays.
template <class Better>
Series extreme(const Series& xs, double length, Better better) {
  Series out(xs.size());
  const size_t n = whole_length(length);
  if (n == 0) return out;
  // Starting at n - 1 keeps j from wrapping below zero; when the list is shorter than n the loop
  // does not run.
  for (size_t i = n - 1; i < xs.size(); ++i) {
    std::optional<double> best;
    bool ok = true;
    for (size_t j = i + 1 - n; j <= i; ++j) {
      auto x = fin(xs[j]);
      if (!x) {
        ok = false;
        break;
      }
      if (!best || better(*x, *best)) best = x;
    }
    if (ok) out[i] = best;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

RowPtr row_of(const series::Bar& b) {
  auto r = std::make_shared<BarRow>();
  r->ts = b.ts;
  r->ets = b.end_ts;
  r->o = b.open;
  r->h = b.high;
  r->l = b.low;
  r->c = b.close;
  r->v = static_cast<double>(b.volume);
  r->nt = static_cast<double>(b.trades);
  // Tells a known trade count from one that was merely filled in, because nt is set in both cases.
  r->ntk = b.trades_known ? 1 : 0;
  r->vwap = round6(b.vwap);
  r->vwsd = round6(b.vwap_sd);
  r->vwap2 = round6(b.vwap2);
  r->vwsd2 = round6(b.vwap2_sd);
  r->ss = b.session;
  r->flow = b.ohlc_only ? 0 : 1;
  // Bars without order flow leave these fields unset, so readers see unknown rather than a
  // misleading zero delta.
  if (!b.ohlc_only) {
    r->bv = static_cast<double>(b.buy);
    r->sv = static_cast<double>(b.sell);
    r->d = static_cast<double>(b.buy - b.sell);
    r->cd = static_cast<double>(b.cum_delta);
    r->maxd = static_cast<double>(b.max_delta);
    r->mind = static_cast<double>(b.min_delta);
    r->dh = static_cast<double>(b.delta_at_high);
    r->dl = static_cast<double>(b.delta_at_low);
    r->bnt = static_cast<double>(b.buy_trades);
    r->snt = static_cast<double>(b.sell_trades);
  }
  return r;
}

std::vector<RowPtr> rows_of(const std::vector<series::Bar>& bars) {
  std::vector<RowPtr> out;
  out.reserve(bars.size());
  for (const auto& b : bars) out.push_back(row_of(b));
  return out;
}

// Shewchuk's partials with the final half-way correction: the exact sum rounded once.
double exact_sum(const double* xs, size_t count) {
  // Holds pieces that do not overlap, in rising magnitude, whose exact total is the sum so far.
  std::vector<double> partials;
  double special = 0;
  bool any_special = false;
  for (size_t k = 0; k < count; ++k) {
    double x = xs[k];
    if (!std::isfinite(x)) {
      // Non-finite inputs are summed apart because they would ruin the partials. They decide the
      // result: infinity plus minus infinity gives NaN.
      special += x;
      any_special = true;
      continue;
    }
    size_t i = 0;
    for (double y : partials) {
      // The larger magnitude has to be in x; only then is lo the exact rounding error of hi.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      // Overwrites the vector while it is being read, which works because i never runs ahead of
      // the element in hand.
      if (lo != 0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    partials.push_back(x);
  }
  if (any_special) return special;
  size_t n = partials.size();
  double hi = 0;
  if (n > 0) {
    hi = partials[--n];
    double lo = 0;
    // Adds from the largest piece down and stops at the first remainder, since the smaller pieces
    // can then matter only for a half-way case.
    while (n > 0) {
      const double x = hi;
      const double y = partials[--n];
      hi = x + y;
      const double yr = hi - x;
      lo = y - yr;
      if (lo != 0) break;
    }
    // Corrects a tie rounded the wrong way. For 1e16 + 1 + 1e-16, hi is 1e16 and lo is 1, exactly
    // half a step; the leftover 1e-16 has the same sign, so the result must go up to 1e16 + 2. The
    // test y == yr confirms that lo was exactly half.
    if (n > 0 && ((lo < 0 && partials[n - 1] < 0) || (lo > 0 && partials[n - 1] > 0))) {
      const double y = lo * 2;
      const double x = hi + y;
      const double yr = x - hi;
      if (y == yr) hi = x;
    }
  }
  return hi;
}

// Keeps the ordinary rounding of each step, so ten times 0.1 does not give 1. Replacing it with
// exact_sum would change the results.
double plain_sum(const std::vector<double>& xs) {
  double s = 0;
  for (double x : xs) s += x;
  return s;
}

std::optional<double> last(const Series& xs) {
  if (xs.empty()) return std::nullopt;
  return fin(xs.back());
}

Series sma(const Series& xs, double length) {
  Series out(xs.size());
  const size_t n = whole_length(length);
  if (n == 0) return out;
  double sum = 0;
  // Counts unknowns inside the current window. They never enter the sum, so a gap stops mattering
  // once it has left.
  size_t unknown = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (auto x = fin(xs[i]))
      sum += *x;
    else
      ++unknown;
    // Drops the element that just left the window, from the sum or from the unknown count,
    // matching how it was added.
    if (i >= n) {
      if (auto y = fin(xs[i - n]))
        sum -= *y;
      else
        --unknown;
    }
    if (i + 1 >= n && unknown == 0) out[i] = sum / static_cast<double>(n);
  }
  // The newest value, the one rules read, without the drift of the running sum.
  if (!xs.empty() && out.back()) {
    // A known newest value proves that the last n inputs exist and are known, so the dereference
    // below has a value each time.
    std::vector<double> w;
    w.reserve(n);
    for (size_t j = xs.size() - n; j < xs.size(); ++j) w.push_back(*xs[j]);
    out.back() = exact_sum(w) / static_cast<double>(n);
  }
  return out;
}

Series ema(const Series& xs, double length) { return exp_avg(xs, length, false); }
Series rma(const Series& xs, double length) { return exp_avg(xs, length, true); }

Series rsi(const Series& xs, double length) {
  Series out(xs.size());
  const size_t n = whole_length(length);
  if (n == 0) return out;
  const double nd = static_cast<double>(n);
  std::optional<double> prev;
  std::vector<double> gains, losses;
  bool seeded = false;
  double ag = 0, al = 0;
  size_t changes = 0;
  // Handles the zero cases before dividing: no movement is 50, no losses 100, no gains 0.
  auto value = [](double g, double l) {
    if (g == 0 && l == 0) return 50.0;
    if (l == 0) return 100.0;
    if (g == 0) return 0.0;
    return 100.0 - 100.0 / (1.0 + g / l);
  };
  for (size_t i = 0; i < xs.size(); ++i) {
    auto x = fin(xs[i]);
    if (!x) continue;
    // The first known value only sets the starting point, so the first result needs n + 1 known
    // values.
    if (!prev) {
      prev = x;
      continue;
    }
    const double ch = *x - *prev;
    prev = x;
    const double g = ch > 0 ? ch : 0.0, l = ch < 0 ? -ch : 0.0;
    ++changes;
    if (!seeded) {
      gains.push_back(g);
      losses.push_back(l);
      if (changes == n) {
        ag = exact_sum(gains) / nd;
        al = exact_sum(losses) / nd;
        seeded = true;
        out[i] = value(ag, al);
      }
      continue;
    }
    // For {1, 2, unknown, 1, 2} and n = 2 the seeds are 0.5 and 0.5, giving 50. The last gain of 1
    // makes them 0.75 and 0.25, giving 75.
    ag = (ag * (nd - 1) + g) / nd;
    al = (al * (nd - 1) + l) / nd;
    out[i] = value(ag, al);
  }
  return out;
}

Series stdev(const Series& xs, double length) {
  Series out(xs.size());
  const size_t n = whole_length(length);
  if (n == 0) return out;
  std::vector<double> w(n), sq(n);
  for (size_t i = n - 1; i < xs.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < n; ++j) {
      auto x = fin(xs[i + 1 - n + j]);
      if (!x) {
        ok = false;
        break;
      }
      w[j] = *x;
    }
    if (!ok) continue;
    const double mean = exact_sum(w) / static_cast<double>(n);
    for (size_t j = 0; j < n; ++j) sq[j] = (w[j] - mean) * (w[j] - mean);
    // Divides by n, not n - 1. For {2, 4, 4, 4, 5, 5, 7, 9} the squares add up to 32, so the
    // variance is 4 and the deviation 2.
    const double var = exact_sum(sq) / static_cast<double>(n);
    out[i] = var > 0 ? std::sqrt(var) : 0.0;
  }
  return out;
}

Series highest(const Series& xs, double length) {
  return extreme(xs, length, [](double a, double b) { return a > b; });
}
Series lowest(const Series& xs, double length) {
  return extreme(xs, length, [](double a, double b) { return a < b; });
}

Macd macd(const Series& xs, double fast, double slow, double signal) {
  Macd m;
  const Series f = ema(xs, fast), s = ema(xs, slow);
  m.line.resize(xs.size());
  for (size_t i = 0; i < xs.size(); ++i)
    if (f[i] && s[i]) m.line[i] = *f[i] - *s[i];
  // The line begins with unknowns, which ema skips, so the signal is seeded from the first known
  // line values. With 12, 26 and 9 the line starts at index 25 and the signal at index 33.
  m.signal = ema(m.line, signal);
  m.hist.resize(xs.size());
  for (size_t i = 0; i < xs.size(); ++i)
    if (m.line[i] && m.signal[i]) m.hist[i] = *m.line[i] - *m.signal[i];
  return m;
}

Bands bollinger(const Series& xs, double length, std::optional<double> mult) {
  Bands b;
  b.mid = sma(xs, length);
  const Series sd = stdev(xs, length);
  b.upper.resize(xs.size());
  b.lower.resize(xs.size());
  // Without a usable multiplier the middle line is still returned, and the outer bands stay
  // unknown at full length.
  mult = fin(mult);
  if (!mult) return b;
  for (size_t i = 0; i < xs.size(); ++i)
    if (b.mid[i] && sd[i]) {
      b.upper[i] = *b.mid[i] + *mult * *sd[i];
      b.lower[i] = *b.mid[i] - *mult * *sd[i];
    }
  return b;
}

Series atr(const Series& high, const Series& low, const Series& close, double length) {
  const size_t n = high.size();
  // Lists of different lengths cannot be matched bar by bar, so the answer is unknown throughout,
  // as long as high.
  if (n == 0 || low.size() != n || close.size() != n) return Series(n);
  // true_range takes plain doubles, so unknowns travel as NaN and are turned back into empty slots
  // afterwards.
  auto raw = [](const Series& s) {
    std::vector<double> v(s.size());
    for (size_t i = 0; i < s.size(); ++i) v[i] = fin(s[i]) ? *s[i] : NaN;
    return v;
  };
  const std::vector<double> tr = research::true_range(raw(high), raw(low), raw(close));
  Series t(n);
  for (size_t i = 0; i < n; ++i)
    if (std::isfinite(tr[i])) t[i] = tr[i];
  return rma(t, length);
}

// ---------------------------------------------------------------------------

double browser_number(const json* v) {
  if (!v) return NaN;
  // Null, false and blank text read as 0, but a missing field is NaN, so callers can tell the two
  // apart.
  if (v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return NaN;
  const std::string& s = v->get_ref<const std::string&>();
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  if (a == b) return 0;
  const std::string t = s.substr(a, b - a);
  // A plain decimal only: digits, one point, an exponent, a leading sign.
  for (char ch : t)
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' ||
          ch == '-'))
      return NaN;
  char* end = nullptr;
  const double x = std::strtod(t.c_str(), &end);
  // Rejects text with leftovers, such as 1-2 or 1e, which pass the character check but are not one
  // number.
  if (end != t.c_str() + t.size()) return NaN;
  return x;
}

std::optional<SpeedTrend> speed_trend(const json& windows) {
  if (!windows.is_array() || windows.size() < 2) return std::nullopt;
  auto falsy = [](const json& w) {
    return w.is_null() || (w.is_boolean() && !w.get<bool>()) || (w.is_number() && w.get<double>() == 0) ||
           (w.is_string() && w.get_ref<const std::string&>().empty());
  };
  auto field = [](const json& w, const char* key) -> double {
    if (!w.is_object()) return NaN;
    auto it = w.find(key);
    return browser_number(it == w.end() ? nullptr : &*it);
  };
  const json& newest = windows.back();
  // An empty newest window means there is no trend, whereas an empty older window below counts as
  // a speed of 0.
  const double now = falsy(newest) ? NaN : field(newest, "vps");
  if (!std::isfinite(now)) return std::nullopt;
  std::vector<double> olds;
  for (size_t i = 0; i + 1 < windows.size(); ++i) {
    const json& w = windows[i];
    const double v = falsy(w) ? 0.0 : field(w, "vps");
    if (std::isfinite(v)) olds.push_back(v);
  }
  if (olds.empty()) return std::nullopt;
  SpeedTrend t;
  t.vps = now;
  t.base = plain_sum(olds) / static_cast<double>(olds.size());
  // With a zero base the ratio cannot be computed: any speed now counts as a full rise, and no
  // speed as unchanged. Windows of 0, 0 and 5 give 2.5.
  t.ratio = t.base > 0 ? now / t.base : (now > 0 ? SP_RISE_FULL : 1.0);
  // The side figures fall back to 0, so one bad field does not discard the trend.
  auto z = [](double x) { return std::isfinite(x) ? x : 0.0; };
  t.delta = z(field(newest, "delta"));
  t.trades = z(field(newest, "trades"));
  t.from = z(field(newest, "from"));
  t.to = z(field(newest, "to"));
  return t;
}

}  // namespace qzv::builder_ind
