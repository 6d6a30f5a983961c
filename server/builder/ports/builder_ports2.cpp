// Swing legs and the signal events with their memory, as the chart page computes
// them over closed bars.
#include "builder/ports/builder_ports2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "platform/pyfmt.hpp"

namespace qzv::builder_ports2 {

using builder::BarRow;
using builder::PortArg;
using builder::PortCall;

namespace {
// Turns loosely typed options into clamped numbers, then scans bar rows from oldest to newest. The
// swing path runs one reversal state machine over the rows and measures the resulting legs with
// prefix sums. The signal path copies rows into columns, checks that the data is complete, finds
// price pivots, pairs them into candidates and drops duplicate pairs. The events then go to
// note_signals, which compares them with the memory passed in and returns the fresh ones with the
// memory for the next call. No state survives between calls, so the caller must hand that memory
// back.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
}

// Booleans, numeric strings, NaN and infinities do not count as numbers here.
bool _is_num(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

// A value that is not a finite number is replaced by the fallback instead of being converted, so
// the text "20" also gives the fallback. The limits apply afterwards, to the fallback too.
double _opt_num(const json& v, double fallback, std::optional<double> lo, std::optional<double> hi) {
  double x = _is_num(v) ? v.get<double>() : fallback;
  if (lo && x < *lo) x = *lo;
  if (hi && x > *hi) x = *hi;
  return x;
}

// Halves go up, towards positive infinity: 2.5 gives 3 and -2.5 gives -2, where std::round would
// give -3. This matters for the negative tick counts of down legs.
double _js_round(double x) {
  const double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

// Null and blank text give 0, while lists and maps give NaN. Callers must therefore test the
// result for NaN before using it.
double _js_number(const json& v) {
  if (v.is_null()) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const char* ws = " \t\n\r\f\v";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return 0.0;
    s = s.substr(a, s.find_last_not_of(ws) - a + 1);
    // A decimal number: the whole text must parse.
    char* end = nullptr;
    // strtod itself would accept hexadecimal text, "inf" and "nan", so such spellings are caught
    // first. Of these, just the exact word Infinity, with an optional sign, yields a number.
    const bool hexlike = s.find_first_of("xXpP") != std::string::npos;
    const bool named = s.find_first_of("iInN") != std::string::npos && s.find_first_of("eE") == std::string::npos;
    if (hexlike || named) {
      if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      return NaN;
    }
    const double d = std::strtod(s.c_str(), &end);
    return end && *end == '\0' ? d : NaN;
  }
  return NaN;
}

double _or0(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isnan(d) || d == 0 ? 0.0 : d;
  }
  return 0.0;
}

double _tick(const json& tick) {
  if (_is_num(tick) && tick.get<double>() > 0) return tick.get<double>();
  return 0.25;
}

// A float with a whole value takes the integer form, so that 1000.0 and 1000 lead to the same
// signal key.
std::string _ts_key(const json& ts) {
  if (ts.is_number_float()) {
    const double d = ts.get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return pyfmt::int_repr(static_cast<int64_t>(d));
    return pyfmt::float_repr(d);
  }
  if (ts.is_number_integer()) return std::to_string(ts.get<int64_t>());
  if (ts.is_number_unsigned()) return std::to_string(ts.get<uint64_t>());
  if (ts.is_string()) return ts.get<std::string>();
  return ts.dump();
}

// The result refers either into rec or to one shared static null. It must not outlive rec, so do
// not pass a temporary and keep the reference.
const json& _member(const json& rec, const char* key) {
  static const json NUL = nullptr;
  if (!rec.is_object()) return NUL;
  auto it = rec.find(key);
  return it == rec.end() ? NUL : *it;
}

namespace {

// NaN becomes 0 because a single NaN in a running sum would spoil the sums after it.
double or0d(double d) { return std::isnan(d) || d == 0 ? 0.0 : d; }
double or0o(const std::optional<double>& d) { return d ? or0d(*d) : 0.0; }

// Gives the no-result and success cases the same set of fields. A null direction goes with the
// bad_row error, while "none" means that no leg was found.
json swing_empty(const char* direction, const json& error) {
  return json{{"lastHigh", nullptr}, {"lastLow", nullptr}, {"lastHighTs", nullptr}, {"lastLowTs", nullptr},
              {"direction", direction ? json(direction) : json(nullptr)}, {"legs", json::array()},
              {"error", error}};
}

}  // namespace

// Walks the bars once with a direction, a pivot and the best high and low since that pivot. When
// price moves back from the extreme by the threshold, the leg closes at the extreme, which becomes
// the next pivot. Leg indices count from the start of rows, while the prefix sums and atr count
// from s, hence the subtractions of s.
json swing_legs(const std::vector<RowPtr>* rows_in, const SwingOptions& o) {
  static const std::vector<RowPtr> NONE;
  const std::vector<RowPtr>& rows = rows_in ? *rows_in : NONE;
  // Missing, empty or non-text modes fall back to "atr". The string test must come first, since
  // get_ref throws on a value that is not a string. The colour option below follows the same
  // pattern.
  const bool atr_mode = !(o.mode.is_string() && !o.mode.get_ref<const std::string&>().empty()) ||
                        o.mode.get_ref<const std::string&>() == "atr";
  const double ticks = _opt_num(o.ticks, 12, 1, 400);
  const double atr_len = _js_round(_opt_num(o.atr_len, 14, 2, 200));
  const double atr_mult = _opt_num(o.atr_mult, 1.75, 0.2, 10);
  const double tick = _tick(o.tick);
  const bool volume_colour = !(o.color.is_string() && !o.color.get_ref<const std::string&>().empty()) ||
                             o.color.get_ref<const std::string&>() == "volume";
  const size_t n = rows.size();
  if (n < 3) return swing_empty("none", nullptr);
  // With 6000 rows the scan starts at index 1000. Rows before s are not read, so a bad one there
  // causes no error.
  const size_t s = n > SWING_MAX_SCAN ? n - SWING_MAX_SCAN : 0;
  for (size_t i = s; i < n; ++i) {
    const BarRow* r = rows[i].get();
    // One missing row or non-finite price rejects the whole scan, because the lambdas and loops
    // below dereference rows unchecked. Volume and delta are not tested here; or0d handles their
    // NaN.
    if (!r || !std::isfinite(r->o) || !std::isfinite(r->h) || !std::isfinite(r->l) || !std::isfinite(r->c))
      return swing_empty(nullptr, "bad_row");
  }
  const size_t m = n - s;
  auto H = [&](size_t i) { return rows[i]->h; };
  auto L = [&](size_t i) { return rows[i]->l; };
  // Prefix sums over the run: volume, delta and rows without measured flow.
  std::vector<double> pv(m + 1, 0.0), pd(m + 1, 0.0);
  std::vector<int> pf(m + 1, 0);
  for (size_t k = 0; k < m; ++k) {
    const BarRow& r = *rows[s + k];
    pv[k + 1] = pv[k] + or0d(r.v);
    pd[k + 1] = pd[k] + or0o(r.d);
    pf[k + 1] = pf[k] + (r.flow == 0 ? 1 : 0);
  }
  std::vector<double> atr;
  if (atr_mode) {
    atr.resize(m);
    double a = 0, sum = 0;
    for (size_t k = 0; k < m; ++k) {
      const BarRow& r = *rows[s + k];
      // The first scanned bar has no predecessor in the run, so its own open stands in for the
      // previous close.
      const double pc = k == 0 ? r.o : rows[s + k - 1]->c;
      const double tr = std::max({r.h - r.l, std::fabs(r.h - pc), std::fabs(r.l - pc)});
      // Until atr_len bars are in, the value is the plain mean so far; after that, each true range
      // is smoothed in. With length 2 and true ranges 4, 6 and 8, the values are 4, 5 and (5 * 1 +
      // 8) / 2 = 6.5.
      if (static_cast<double>(k + 1) < atr_len) {
        sum += tr;
        a = sum / static_cast<double>(k + 1);
      } else if (static_cast<double>(k + 1) == atr_len) {
        sum += tr;
        a = sum / atr_len;
      } else {
        a = (a * (atr_len - 1) + tr) / atr_len;
      }
      atr[k] = a;
    }
  }
  // In ATR mode the threshold changes from bar to bar but stays at one tick or more. In the fixed
  // mode, 12 ticks of 0.25 need a move of 3.0.
  auto thr = [&](size_t i) { return atr_mode ? std::max(tick, atr[i - s] * atr_mult) : ticks * tick; };

  struct Leg {
    size_t a, b;
    bool up;
  };
  std::vector<Leg> legs;
  int dir = 0;
  size_t hi_i = s, lo_i = s, pivot = s;
  double hi = H(s), lo = L(s);
  // Restarts the search for the high on the bar after the pivot, so the next leg cannot end on its
  // own starting bar. The bars up to i must be rescanned because they have already passed the main
  // loop. The strict comparison keeps the earliest of equal highs.
  auto reseed_high = [&](size_t p, size_t i) {
    size_t k = std::min(p + 1, i);
    hi_i = k;
    hi = H(k);
    for (++k; k <= i; ++k)
      if (H(k) > hi) hi = H(k), hi_i = k;
  };
  auto reseed_low = [&](size_t p, size_t i) {
    size_t k = std::min(p + 1, i);
    lo_i = k;
    lo = L(k);
    for (++k; k <= i; ++k)
      if (L(k) < lo) lo = L(k), lo_i = k;
  };
  auto emit = [&](size_t a, size_t b, bool up) {
    if (b > a) legs.push_back(Leg{a, b, up});
  };
  for (size_t i = s + 1; i < n; ++i) {
    const double t = thr(i);
    if (dir == 0) {
      if (H(i) > hi) hi = H(i), hi_i = i;
      if (L(i) < lo) lo = L(i), lo_i = i;
      // The extreme must lie on an earlier bar, so one wide bar cannot serve as both the pivot and
      // the reversal from it.
      const bool up_ok = lo_i < i && H(i) - lo >= t;
      const bool down_ok = hi_i < i && hi - L(i) >= t;
      // If both directions qualify on one bar, the older extreme becomes the pivot. A low at bar 2
      // and a high at bar 4 start an up leg from bar 2; a tie also goes up.
      if (up_ok && (!down_ok || lo_i <= hi_i)) {
        pivot = lo_i;
        dir = 1;
        reseed_high(pivot, i);
      } else if (down_ok) {
        pivot = hi_i;
        dir = -1;
        reseed_low(pivot, i);
      }
    } else if (dir > 0) {
      // The extreme is updated before the reversal test, so a bar that sets a new high cannot end
      // the up leg, however low it trades.
      if (H(i) > hi) hi = H(i), hi_i = i;
      if (hi_i < i && hi - L(i) >= t) {
        emit(pivot, hi_i, true);
        pivot = hi_i;
        dir = -1;
        reseed_low(pivot, i);
      }
    } else {
      if (L(i) < lo) lo = L(i), lo_i = i;
      if (lo_i < i && H(i) - lo >= t) {
        emit(pivot, lo_i, false);
        pivot = lo_i;
        dir = 1;
        reseed_high(pivot, i);
      }
    }
  }
  // The leg still in progress is added up to its best extreme so far. It is the last in the list
  // and is reported with confirmed false.
  if (dir > 0) emit(pivot, hi_i, true);
  if (dir < 0) emit(pivot, lo_i, false);

  json out = swing_empty("none", nullptr);
  json legs_j = json::array();
  double prev_vol = 0;
  for (size_t k = 0; k < legs.size(); ++k) {
    const Leg& g = legs[k];
    const size_t ka = g.a - s, kb = g.b - s;
    // The difference covers the bars after a up to and including b: for a = 2 and b = 5, bars 3, 4
    // and 5. A pivot bar thus counts towards the leg that ends on it and not also towards the
    // next.
    const double vol = pv[kb + 1] - pv[ka + 1];
    const double delta = pd[kb + 1] - pd[ka + 1];
    // A single bar with flow 0 in that span makes the delta of the whole leg null, rather than a
    // partial sum.
    const bool no_flow = pf[kb + 1] - pf[ka + 1] > 0;
    const double pa = g.up ? L(g.a) : H(g.a);
    const double pb = g.up ? H(g.b) : L(g.b);
    bool blue = g.up;
    // After the first leg, colour compares volume with the leg before. Following a leg of 500, an
    // up leg of 700 is blue and a down leg of 700 is not; equal volumes are not blue. The first
    // leg has nothing to compare with and goes by direction.
    if (volume_colour && k > 0) blue = g.up ? vol > prev_vol : vol < prev_vol;
    prev_vol = vol;
    // The tick count is signed: a fall from 100 to 97 with a tick of 0.25 gives -12.
    legs_j.push_back(json{{"a", g.a},
                          {"b", g.b},
                          {"up", g.up},
                          {"pa", pa},
                          {"pb", pb},
                          {"vol", vol},
                          {"delta", no_flow ? json(nullptr) : json(delta)},
                          {"noFlow", no_flow},
                          {"ticks", static_cast<int64_t>(_js_round((pb - pa) / tick))},
                          {"blue", blue},
                          {"tsA", rows[g.a]->ts},
                          {"tsB", rows[g.b]->ts},
                          {"confirmed", k + 1 < legs.size()}});
  }
  if (!legs.empty()) out["direction"] = legs.back().up ? "up" : "down";
  bool got_low = false, got_high = false;
  // Reads pivots from the starting points of legs, newest first: an up leg starts at a low and a
  // down leg at a high. The end of the last leg is not used, as it can still move. With a single
  // leg, one of the two pivots stays null.
  for (size_t k = legs.size(); k-- > 0 && !(got_low && got_high);) {
    const json& g = legs_j[k];
    if (legs[k].up && !got_low) {
      out["lastLow"] = g["pa"];
      out["lastLowTs"] = g["tsA"];
      got_low = true;
    } else if (!legs[k].up && !got_high) {
      out["lastHigh"] = g["pa"];
      out["lastHighTs"] = g["tsA"];
      got_high = true;
    }
  }
  out["legs"] = std::move(legs_j);
  return out;
}

// ---------------------------------------------------------------------------
// Signal events

namespace {

struct Cols {
  std::vector<int64_t> ts;
  std::vector<double> h, l;
  std::vector<int64_t> ss;
  std::vector<std::optional<double>> cd;
  size_t n = 0;
};

// A missing row still gets an entry in each column, so column indices equal row indices. A missing
// or non-finite cd becomes an empty optional, which the later checks rely on.
Cols columns(const std::vector<RowPtr>& rows) {
  Cols c;
  c.n = rows.size();
  c.ts.reserve(c.n);
  for (const auto& r : rows) {
    c.ts.push_back(r ? r->ts : 0);
    c.h.push_back(r ? r->h : NaN);
    c.l.push_back(r ? r->l : NaN);
    c.ss.push_back(r ? r->ss : 0);
    c.cd.push_back(r && r->cd && std::isfinite(*r->cd) ? r->cd : std::nullopt);
  }
  return c;
}

enum class Kind { divergence, doubletap, both };

Kind kind_of(const json& kind) {
  if (kind.is_string()) {
    const std::string& k = kind.get_ref<const std::string&>();
    if (k == "divergence") return Kind::divergence;
    if (k == "doubletap") return Kind::doubletap;
    if (k == "both") return Kind::both;
  }
  throw std::invalid_argument("unknown signal kind " + kind.dump() + " (divergence, doubletap, both)");
}

// Double taps need data from before the scanned tail, because flat_gap looks back 70 bars from
// three bars after the second pivot. That pivot lies at least 10 bars into the tail, so flat_gap
// reaches back at most 57 bars before it, within the 64 allowed here. With 200 rows, divergences
// read from index 130 and taps from 66.
size_t first_readable(size_t n, Kind k) {
  const size_t start = n > static_cast<size_t>(SIGNAL_TAIL) ? n - SIGNAL_TAIL : 0;
  if (k == Kind::divergence) return start;
  return start > 64 ? start - 64 : 0;
}

// One gap in cd within the readable range is enough to refuse the scan; gaps in older rows do no
// harm.
bool data_ok(const Cols& c, Kind k) {
  if (c.n < static_cast<size_t>(SIGNAL_MIN_ROWS)) return false;
  for (size_t i = first_readable(c.n, k); i < c.n; ++i)
    if (!c.cd[i]) return false;
  return true;
}

struct Anchor {
  size_t at;
  double v;
};

struct Cand {
  bool bear;
  size_t pa, pb;
  double pav, pbv;
  Anchor ca, cb;
  bool tap, absorb;
  std::optional<double> level;
};

struct Scan {
  const Cols& c;
  size_t start, end;
  double tick;

  // A pivot needs three bars on both sides, so the last three bars cannot qualify yet. The test is
  // strict towards earlier bars and allows equality towards later ones, so two equal highs next to
  // each other yield one pivot, the first.
  std::vector<size_t> pivots(bool high) const {
    std::vector<size_t> out;
    for (size_t i = start + PIVOT_N; i + PIVOT_N < end; ++i) {
      bool ok = true;
      const double x = high ? c.h[i] : c.l[i];
      for (int k = 1; k <= PIVOT_N && ok; ++k) {
        const double before = high ? c.h[i - k] : c.l[i - k];
        const double after = high ? c.h[i + k] : c.l[i + k];
        ok = high ? (x > before && x >= after) : (x < before && x <= after);
      }
      if (ok) out.push_back(i);
    }
    return out;
  }

  // Takes the most extreme cd within three bars of the price pivot, since the two need not peak on
  // the same bar. Bars with another ss are skipped, and a missing value discards the anchor. On
  // equal values the pivot's own bar is kept.
  std::optional<Anchor> anchor(size_t p, bool high) const {
    if (!c.cd[p]) return std::nullopt;
    Anchor best{p, *c.cd[p]};
    const size_t lo = p >= start + PIVOT_N ? p - PIVOT_N : start;
    const size_t hi = std::min(end - 1, p + PIVOT_N);
    for (size_t j = lo; j <= hi; ++j) {
      if (c.ss[j] != c.ss[p]) continue;
      if (!c.cd[j]) return std::nullopt;
      const double v = *c.cd[j];
      if (high ? v > best.v : v < best.v) best = Anchor{j, v};
    }
    return best;
  }

  std::pair<double, double> range_gap() const {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t i = start; i < end; ++i)
      if (c.cd[i]) lo = std::min(lo, *c.cd[i]), hi = std::max(hi, *c.cd[i]);
    if (lo > hi) return {0.0, 0.0};
    return {lo, hi};
  }

  // Whether the pair made a new extreme the CVD did not confirm.
  bool diverges(bool high, size_t a, size_t b, const Anchor& ca, const Anchor& cb, double gap) const {
    // Positive when the second pivot goes beyond the first, for highs and lows alike. Highs of 100
    // then 101 with anchors of 500 then 450 diverge if the tick is 0.25 and the gap 10.
    const double moved = high ? c.h[b] - c.h[a] : c.l[a] - c.l[b];
    if (!(moved >= tick)) return false;
    if (high ? !(cb.v < ca.v) : !(cb.v > ca.v)) return false;
    return std::fabs(cb.v - ca.v) >= gap;
  }

  void divergences(std::vector<Cand>& out) const {
    if (end - start < static_cast<size_t>(SIGNAL_MIN_ROWS)) return;
    const auto [lo, hi] = range_gap();
    // The anchors must differ by 1% of the cd range in the tail, and by no less than 1: a range of
    // 2400 asks for 24.
    const double gap = std::max(1.0, (hi - lo) * 0.01);
    for (bool high : {true, false}) {
      const auto piv = pivots(high);
      // Compares neighbouring pivots of the same side; a pivot in between is not skipped to find a
      // better match.
      for (size_t k = 1; k < piv.size(); ++k) {
        const size_t a = piv[k - 1], b = piv[k];
        if (c.ss[a] != c.ss[b]) continue;
        if (b - a < static_cast<size_t>(DIV_SPAN_MIN) || b - a > static_cast<size_t>(DIV_SPAN_MAX)) continue;
        const auto ca = anchor(a, high), cb = anchor(b, high);
        if (!ca || !cb) continue;
        if (!diverges(high, a, b, *ca, *cb, gap)) continue;
        out.push_back(Cand{high, a, b, high ? c.h[a] : c.l[a], high ? c.h[b] : c.l[b], *ca, *cb, false, false,
                           std::nullopt});
      }
    }
  }

  // Measures how much cd change still counts as flat at pivot b: 5% of the range over the bars
  // with the same ss, at least 1. A range of 400 gives 20. It indexes the full columns and can
  // read before start, which is why first_readable reaches further back for taps.
  std::optional<double> flat_gap(size_t b) const {
    const size_t to = std::min(c.n - 1, b + PIVOT_N);
    const size_t from = to > static_cast<size_t>(SIGNAL_TAIL) ? to - SIGNAL_TAIL : 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool any = false;
    for (size_t j = from; j <= to; ++j) {
      if (c.ss[j] != c.ss[b]) continue;
      if (!c.cd[j]) return std::nullopt;
      lo = std::min(lo, *c.cd[j]);
      hi = std::max(hi, *c.cd[j]);
      any = true;
    }
    if (!any) return 1.0;
    return std::max(1.0, (hi - lo) * 0.05);
  }

  void taps(std::vector<Cand>& out, double tol, bool div_runs, bool needs_absorption) const {
    if (end - start < static_cast<size_t>(SIGNAL_MIN_ROWS)) return;
    const auto [lo, hi] = range_gap();
    const double gap = std::max(1.0, std::max(1.0, hi - lo) * 0.01);
    for (bool high : {true, false}) {
      const auto piv = pivots(high);
      for (size_t kb = 1; kb < piv.size(); ++kb) {
        const size_t b = piv[kb];
        const double pbv = high ? c.h[b] : c.l[b];
        std::optional<size_t> partner;
        // Walks back from b, so the nearest pivot at a matching price wins. Spans grow with each
        // step, which makes stopping at the first one that is too long correct, while one that is
        // too short is merely passed over.
        for (size_t ka = kb; ka-- > 0;) {
          const size_t a = piv[ka];
          if (b - a > static_cast<size_t>(TAP_SPAN_MAX) || c.ss[a] != c.ss[b]) break;
          if (b - a < static_cast<size_t>(TAP_SPAN_MIN)) continue;
          const double pav = high ? c.h[a] : c.l[a];
          // The tiny addition keeps a price difference equal to the tolerance from failing through
          // floating-point error.
          if (std::fabs(pbv - pav) <= tol + 0.000000001) {
            partner = a;
            break;
          }
        }
        if (!partner) continue;
        const size_t a = *partner;
        const auto ca = anchor(a, high), cb = anchor(b, high);
        const auto yard = flat_gap(b);
        if (!ca || !cb || !yard) continue;
        // Drops the pair if cd pushed on in the direction of the pivots by more than the
        // yardstick. For highs with a yardstick of 20 and a first anchor of 100, a second of 130
        // is dropped, 110 stays and counts as absorption, and 60 stays without it.
        if (high ? cb->v - ca->v > *yard : ca->v - cb->v > *yard) continue;
        // With div_runs set, a pair that also meets the divergence test is left out here. The flag
        // comes from the options and is not derived from the kind.
        if (div_runs && diverges(high, a, b, *ca, *cb, gap) && b - a >= static_cast<size_t>(DIV_SPAN_MIN) &&
            b - a <= static_cast<size_t>(DIV_SPAN_MAX))
          continue;
        const bool absorb = std::fabs(cb->v - ca->v) <= *yard;
        if (needs_absorption && !absorb) continue;
        const double pav = high ? c.h[a] : c.l[a];
        // The level is the outer of the two prices: the higher for highs, the lower for lows.
        out.push_back(Cand{high, a, b, pav, pbv, *ca, *cb, true, absorb,
                           high ? std::max(pav, pbv) : std::min(pav, pbv)});
      }
    }
  }
};

}  // namespace

// Covers the row count and cd alone. signal_events also demands finite highs and lows in all rows,
// so true here does not rule out a null result there.
bool signals_data_ok(const std::vector<RowPtr>& rows, const json& kind) {
  return data_ok(columns(rows), kind_of(kind));
}

// The kind is checked before the rows, so an unknown one throws even for an empty list. Null means
// the scan could not run, while an empty list means it ran and found nothing; note_signals treats
// the two differently.
json signal_events(const std::vector<RowPtr>& rows, const SignalOptions& o) {
  const Kind kind = kind_of(o.kind);
  if (rows.size() < static_cast<size_t>(SIGNAL_MIN_ROWS)) return nullptr;
  for (const auto& r : rows)
    if (!r || !std::isfinite(r->h) || !std::isfinite(r->l)) return nullptr;
  const Cols c = columns(rows);
  if (!data_ok(c, kind)) return nullptr;
  Scan sc{c, c.n > static_cast<size_t>(SIGNAL_TAIL) ? c.n - SIGNAL_TAIL : 0, c.n, _tick(o.tick)};
  std::vector<Cand> cands;
  // Divergences must be collected before taps, because the duplicate check below keeps the first
  // candidate for a pair.
  if (kind != Kind::doubletap) sc.divergences(cands);
  if (kind != Kind::divergence) {
    double tt = o.tap_tol_ticks.is_null() ? NaN : _js_number(o.tap_tol_ticks);
    // Null, unreadable, infinite or negative tolerances become 2 ticks, which is 0.5 at a tick of
    // 0.25. Zero is accepted and asks for equal prices.
    if (!std::isfinite(tt) || tt < 0) tt = 2;
    sc.taps(cands, tt * sc.tick, o.div_runs, o.needs_absorption);
  }
  json out = json::array();
  std::set<std::string> made;
  for (const Cand& k : cands) {
    // Lows at 1000 and 5000 give the pair "U1000:5000" and, for a tap, the key "TU1000:5000".
    // note_signals rebuilds the same "T" form, so the two must change together.
    const std::string pair = std::string(k.bear ? "B" : "U") + _ts_key(json(c.ts[k.pa])) + ":" + _ts_key(json(c.ts[k.pb]));
    const std::string key = k.tap ? "T" + pair : pair;
    if (made.count(key) || made.count(pair) || made.count("T" + pair)) continue;
    made.insert(key);
    // A pivot is known once the three bars after it exist, so this is the time at which the signal
    // became visible. note_signals compares it with its mark, not the time of the pivot itself.
    const size_t confirm = std::min(c.n - 1, k.pb + PIVOT_N);
    out.push_back(json{{"kind", k.tap ? "double-tap" : "cvd-divergence"},
                       {"bear", k.bear},
                       {"absorb", k.absorb},
                       {"ts", c.ts[k.pb]},
                       {"price", k.level ? *k.level : k.pbv},
                       {"tsA", c.ts[k.pa]},
                       {"priceA", k.pav},
                       {"priceB", k.pbv},
                       {"level", k.level ? json(*k.level) : json(nullptr)},
                       {"cvdA", k.ca.v},
                       {"cvdB", k.cb.v},
                       {"a", k.pa},
                       {"b", k.pb},
                       {"confirmTs", c.ts[confirm]},
                       {"key", key},
                       {"pair", pair}});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Signal memory

namespace {


// A value that is not a map counts as no memory, just like null or an empty map.
bool empty_memory(const json& m) { return m.is_null() || (m.is_object() && m.empty()) || !m.is_object(); }

json mark_of(const json& v) { return v.is_null() ? json(0) : v; }

// Trims the map to the 512 newest keys. A key dropped here is no longer recognised if its event
// comes in again.
void cap_seen(json& seen) {
  if (seen.size() <= SIGNAL_MEMORY_KEYS) return;
  // Newest first by ts; keys without a numeric ts go first.
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [k, v] : seen.items())
    order.emplace_back(_is_num(v) ? v.get<double>() : -std::numeric_limits<double>::infinity(), k);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> keep;
  // The early return guarantees more than 512 entries, so this index stays in range.
  for (size_t i = 0; i < SIGNAL_MEMORY_KEYS; ++i) keep.insert(order[i].second);
  json kept = json::object();
  for (const auto& [k, v] : seen.items())
    if (keep.count(k)) kept[k] = v;
  seen = std::move(kept);
}

}  // namespace

// The first call, without memory, records the keys of the events present but returns none as new.
// Later calls return events that are unknown by key and were confirmed after the stored mark.
std::pair<json, json> note_signals(const json& events, const json& memory, const json& last_ts) {
  const bool first = empty_memory(memory);
  const json& old_seen = _member(memory, "seen");
  json seen = old_seen.is_object() ? old_seen : json::object();
  const json old_mark = mark_of(_member(memory, "lastScanTs"));
  const json new_mark = _is_num(last_ts) ? last_ts : old_mark;
  if (!events.is_array()) {
    // Without a list of events and without memory, the memory stays null, so the next call still
    // counts as the first.
    if (first) return {json::array(), nullptr};
    return {json::array(), json{{"seen", std::move(seen)}, {"lastScanTs", new_mark}}};
  }
  const double mark = _is_num(old_mark) ? old_mark.get<double>() : 0.0;
  json fresh = json::array();
  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    const json& key = _member(ev, "key");
    const json& pair = _member(ev, "pair");
    auto known = [&](const json& k) { return k.is_string() && seen.contains(k.get<std::string>()); };
    // A pair already seen in one form blocks the other as well, so a divergence is not reported
    // again as a double tap, or the reverse.
    if (known(key) || known(pair) || (pair.is_string() && seen.contains("T" + pair.get<std::string>()))) continue;
    // The key is stored before the tests below, so an event that is not returned now is still
    // treated as known on later calls.
    if (key.is_string()) seen[key.get<std::string>()] = _member(ev, "ts");
    if (first) continue;
    const json& confirm = _member(ev, "confirmTs");
    // Strictly later than the mark: with a mark of 1000, a confirmation at 1000 is not new and one
    // at 1300 is.
    if (_is_num(confirm) && confirm.get<double>() > mark) fresh.push_back(ev);
  }
  cap_seen(seen);
  return {std::move(fresh), json{{"seen", std::move(seen)}, {"lastScanTs", new_mark}}};
}

// ---------------------------------------------------------------------------
// Port functions of the two ports above

namespace {

// The result can be null. swing_legs accepts that as no rows, while signals_port puts an empty
// list in its place.
const std::vector<RowPtr>* rows_arg(const PortCall& call) { return call.arg(0).rows(); }

}  // namespace

// Options are handed over raw; defaults, limits and type checks are applied in swing_legs.
PortArg swing_port(const PortCall& call) {
  SwingOptions o;
  o.mode = call.named_json("mode");
  o.ticks = call.named_json("ticks");
  o.atr_len = call.named_json("atr_len");
  o.atr_mult = call.named_json("atr_mult");
  o.tick = call.named_json("tick");
  o.color = call.named_json("color");
  return builder::port_json(swing_legs(rows_arg(call), o));
}

PortArg signals_port(const PortCall& call) {
  static const std::vector<RowPtr> NONE;
  const std::vector<RowPtr>* rows = rows_arg(call);
  SignalOptions o;
  // Assigned when the name is present, so that the defaults of SignalOptions, "both" and 2 ticks,
  // survive when it is absent.
  if (const PortArg* k = call.named("kind")) o.kind = k->value();
  if (const PortArg* t = call.named("tap_tol_ticks")) o.tap_tol_ticks = t->value();
  const json& na = call.named_json("needs_absorption");
  o.needs_absorption = na.is_boolean() ? na.get<bool>() : (na.is_number() && na.get<double>() != 0);
  const json& dr = call.named_json("div_runs");
  // Leaving the name out means true, but a given value that is not a boolean means false, even the
  // number 1. This differs from needs_absorption, where a non-zero number counts as true.
  o.div_runs = dr.is_boolean() ? dr.get<bool>() : !call.named("div_runs");
  o.tick = call.named_json("tick");
  return builder::port_json(signal_events(rows ? *rows : NONE, o));
}

}  // namespace qzv::builder_ports2
