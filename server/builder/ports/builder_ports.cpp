// The playbook engines port. Each engine replays every row in order and emits its
// signals; NaN from a missing field fails every comparison it meets, as on the chart.
#include "builder/ports/builder_ports.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/pyfmt.hpp"

namespace qzv::builder_ports {

using builder_spec::field;

using builder::PortArg;
using builder::PortCall;
using builder::RowPtr;

// ENGINES and LABEL are parallel: the position found here picks the label and also the branch in
// playbook_signals. Reordering one list alone would run an engine under another one's name.
const char* const ENGINES[5] = {"valueArea", "entryZones", "orderflowTricks", "effortModel", "initialBalance"};
const char* const LABEL[5] = {"VA", "EZ", "CVD", "EF", "IB"};

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so the result is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal literal: [sign] (digits [. [digits]] | . digits) [e [sign] digits].
bool decimal_literal(std::string_view s) {
  // Accepts "5.", ".5" and "1e3", and refuses ".", "1e" and "5 px". The scan must end exactly at
  // the end of the text, so anything left over makes it fail.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Collects the digits in a double, so a very long literal loses precision instead of wrapping
// round. For base 16, "1F" gives 1 * 16 + 15 = 31; a digit outside the base, such as 8 in octal,
// makes the whole text NaN.
double radix_literal(std::string_view s, int base) {
  if (s.empty()) return NaN;
  double v = 0;
  for (char c : s) {
    int d = -1;
    if (digit(c))
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= base) return NaN;
    v = v * base + d;
  }
  return v;
}

double text_number(std::string_view raw) {
  std::string_view s = trim(raw);
  // Blank text counts as 0 and not as NaN, as in JavaScript's Number(). Callers for which an empty
  // field means "missing" must test for it first, as levels() does.
  if (s.empty()) return 0.0;
  if (s == "Infinity" || s == "+Infinity") return INF;
  if (s == "-Infinity") return -INF;
  // A bare "0x" is too short for this branch and fails as a decimal below. "010" has no prefix
  // letter and is read as decimal 10.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') return radix_literal(s.substr(2), 16);
    if (p == 'o' || p == 'O') return radix_literal(s.substr(2), 8);
    if (p == 'b' || p == 'B') return radix_literal(s.substr(2), 2);
  }
  // strtod alone would be too generous: it reads "nan", "inf" and hex with a sign, and stops
  // quietly at the first bad character. The check in front keeps those as NaN.
  if (!decimal_literal(s)) return NaN;
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string t(s);
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

// Null gives NaN, so that a missing field is not mistaken for a zero; lists and maps give NaN as
// well.
double _num(const json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<double>();
  if (v.is_null()) return NaN;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return text_number(v.get_ref<const std::string&>());
  return NaN;
}

// Behaves like "x || 0" in JavaScript. _or1 does the same with 1, which keeps an average usable as
// a reference when there is no volume or range yet.
double _or0(double x) { return std::isnan(x) || x == 0 ? 0.0 : x; }
double _or1(double x) { return std::isnan(x) || x == 0 ? 1.0 : x; }
// NaN is tested first because std::max(0.0, NaN) returns 0.0 and would hide the missing value.
double _max0(double x) { return std::isnan(x) ? x : std::max(0.0, x); }
bool _finite(double x) { return std::isfinite(x); }

double _mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double s = 0;
  for (double x : values) s += x;
  return s / static_cast<double>(values.size());
}

bool _truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    double d = v.get<double>();
    return !(std::isnan(d) || d == 0);
  }
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Lists and maps count as true even when empty, and so does the text "0", as in JavaScript.
  return true;
}

namespace {

std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Whole numbers are written without a fraction, so 5.0 becomes "5". Below 1e21 there are at most
  // 21 digits and a sign, which fits the buffer.
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    std::string s(buf, r.ptr);
    return s == "-0" ? "0" : s;
  }
  return pyfmt::float_repr(d);
}

}  // namespace

std::string _js_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return number_text(v.get<double>());
  return v.dump();
}

// Reads the leading digits and ignores the rest, as parseInt does: "30 min" gives 30, " -7x" gives
// -7, and text that does not begin with a number gives NaN.
double _parse_int10(const json& v) {
  if (v.is_null()) return NaN;
  std::string s = _js_string(v);
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  double x = 0;
  size_t n = 0;
  while (i < s.size() && digit(s[i])) x = x * 10 + (s[i++] - '0'), ++n;
  if (n == 0) return NaN;
  return neg ? -x : x;
}

// The result takes the sign of a, so a caller that wants a value from 0 up must add b and take the
// remainder again, as _ib_offset does.
double _js_rem(double a, double b) {
  if (!std::isfinite(a) || b == 0 || std::isnan(b)) return NaN;
  return std::fmod(a, b);
}

double _ib_offset(const json& first) {
  const std::string t = _js_string(first);
  const size_t colon = t.find(':');
  const json hours = t.substr(0, colon);
  const json minutes = colon == std::string::npos ? json(nullptr) : json(t.substr(colon + 1));
  // A second colon splits again: only the first two parts count.
  json mins = minutes;
  if (minutes.is_string()) {
    const std::string& m = minutes.get_ref<const std::string&>();
    mins = m.substr(0, m.find(':'));
  }
  // An unreadable or absent part counts as 0, so "9" means 09:00. For "09:30" the sum is 570; 570
  // - 1020 = -450, and adding 1440 gives 990 minutes after 17:00. "17:00" itself gives 0.
  const double m = _or0(_parse_int10(hours)) * 60 + _or0(_parse_int10(mins));
  return _js_rem(_js_rem(m - 1020, 1440) + 1440, 1440);
}

namespace {

// The working view of one row.
struct Bar {
  double ts, o, h, l, c, v, d, cd;
  // Borrowed from the caller's rows, so a Bar must not outlive them. emit() goes back to it for
  // the original integer timestamp.
  const builder::BarRow* row;
};

double opt(const std::optional<double>& x) { return x ? *x : NaN; }

// Holds only a reference to the bars, which must outlive it, and collects the signals. As the
// engines walk forward and emit at the current bar, the output is in bar order.
struct Replay {
  const std::vector<Bar>& bars;
  std::string label;
  json out = json::array();

  // The price of a signal is the far end of the bar, the low for a long and the high for a short,
  // not its close.
  void emit(size_t i, bool long_side) {
    const builder::BarRow& r = *bars[i].row;
    out.push_back(json{{"ts", r.ts}, {"price", long_side ? r.l : r.h}, {"side", long_side ? "long" : "short"},
                       {"label", label}});
  }

  // _mean without a list: the same left-to-right sum over the n bars before bar i.
  template <class F>
  double window_mean(size_t i, int n, F value) const {
    // The comparison comes before the subtraction because size_t would wrap below zero. Near the
    // start the window is just shorter: bar 3 with n = 20 averages bars 0 to 2. Bar i itself is
    // never part of its own average.
    const size_t from = i > static_cast<size_t>(n) ? i - n : 0;
    if (from == i) return 0.0;
    double s = 0;
    for (size_t k = from; k < i; ++k) s += value(k);
    return s / static_cast<double>(i - from);
  }
  // A missing volume counts as 0 within the sum, and an average of 0, as on the very first bar,
  // becomes 1.
  double avg_vol(size_t i, int n) const {
    return _or1(window_mean(i, n, [&](size_t k) { return _or0(bars[k].v); }));
  }
  double range(size_t k) const { return _max0(_or0(bars[k].h) - _or0(bars[k].l)); }
  double avg_range(size_t i, int n) const {
    return _or1(window_mean(i, n, [&](size_t k) { return range(k); }));
  }
};

struct Levels {
  // These are prices, not ticks. levels() hands them out only when vah and val are finite and vah
  // lies above val, and the engines rely on that.
  double vah, val, poc;
};

// The profile stores its levels in ticks, so a vah of 400 with a tick size of 0.25 becomes 100.0.
// Without usable levels the result is empty, and the engines that need them emit nothing.
std::optional<Levels> levels(const json& env) {
  const json& profile = field(env, "profile");
  if (!profile.is_object() || profile.empty()) return std::nullopt;
  double tick = _num(field(profile, "tickSize"));
  // A tick size in the profile that is missing, zero or negative gives way to the market's tick.
  if (!std::isfinite(tick) || !(tick > 0)) tick = _or0(_num(field(env, "tick")));
  if (!(tick > 0)) return std::nullopt;
  auto price = [&](const char* key) {
    const json& v = field(profile, key);
    // An empty string has to be caught here, since _num would turn it into 0 and so into a real
    // price.
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return NaN;
    double t = _num(v);
    return std::isfinite(t) ? t * tick : NaN;
  };
  Levels lv{price("vah"), price("val"), price("poc")};
  if (!std::isfinite(lv.vah) || !std::isfinite(lv.val) || !(lv.vah > lv.val)) return std::nullopt;
  // Without a point of control the middle of the area stands in: 110 and 100 give 105.
  if (!std::isfinite(lv.poc)) lv.poc = (lv.vah + lv.val) / 2;
  return lv;
}

// Looks for a failed break. A close outside the area opens a break, the closes that stay outside
// are collected, and the first close back inside on rising volume gives a signal towards the area:
// long after a break below, short after a break above.
void value_area(Replay& R, const Levels& L) {
  bool outside = false, is_long = false;
  std::vector<double> vols;
  double ref = 0;
  int count = 0;
  for (size_t i = 0; i < R.bars.size(); ++i) {
    const Bar& b = R.bars[i];
    if (!outside) {
      if (b.c < L.val)
        is_long = true;
      else if (b.c > L.vah)
        is_long = false;
      else
        continue;
      vols.assign(1, _or0(b.v));
      // The reference volume is the average before the break and stays fixed, so the volume of the
      // break cannot raise its own yardstick.
      ref = R.avg_vol(i, LOOKBACK);
      count = 1;
      outside = true;
      continue;
    }
    const bool still = is_long ? b.c < L.val : b.c > L.vah;
    if (still) {
      ++count;
      vols.push_back(_or0(b.v));
      // A break that lasts too long or trades too much volume counts as accepted and is dropped.
      // If the next bar closes outside too, it starts a new break with a new reference.
      if (count > MAX_BREAK_BARS || _mean(vols) > ref * INITIATIVE_MULT) outside = false;
      continue;
    }
    const double m = _mean(vols);
    // The close must lie inside the area: a bar that jumps across to the other side gives no
    // signal, and it does not open a break there either.
    if (b.c >= L.val && b.c <= L.vah && m <= ref && _or0(b.v) > m) R.emit(i, is_long);
    outside = false;
  }
}

// Waits for a close outside the area, tracks the bar with the largest absolute delta as the zone,
// and signals when price comes back to that zone and turns. IMPULSE ends once a whole bar lies
// beyond the zone; WAIT ends with a signal, a failure or after EZ_MAX_WAIT bars.
void entry_zones(Replay& R, const Levels& L) {
  enum { IDLE, IMPULSE, WAIT } st = IDLE;
  bool is_long = false;
  double zlo = 0, zhi = 0, peak = 0;
  int count = 0, waited = 0;
  for (size_t i = 0; i < R.bars.size(); ++i) {
    const Bar& b = R.bars[i];
    if (st == IDLE) {
      if (b.c > L.vah)
        is_long = true;
      else if (b.c < L.val)
        is_long = false;
      else
        continue;
      zlo = b.l;
      zhi = b.h;
      peak = std::fabs(_or0(b.d));
      count = 1;
      st = IMPULSE;
      continue;
    }
    // A close back at the broken edge or behind it cancels the setup in both later states.
    const bool failed = is_long ? b.c <= L.vah : b.c >= L.val;
    if (st == IMPULSE) {
      if (failed) {
        st = IDLE;
        continue;
      }
      ++count;
      const double size = std::fabs(_or0(b.d));
      bool became = false;
      // A bar with a larger delta becomes the new zone, so the zone can move along during the
      // impulse.
      if (size > peak) {
        peak = size;
        zlo = b.l;
        zhi = b.h;
        became = true;
      }
      const bool away = is_long ? b.l > zhi : b.h < zlo;
      if (!became && count >= 2 && away) {
        st = WAIT;
        waited = 0;
      }
      continue;
    }
    ++waited;
    if (failed || waited > EZ_MAX_WAIT) {
      st = IDLE;
      continue;
    }
    if (is_long && b.l <= zhi && b.c > b.o) {
      R.emit(i, true);
      st = IDLE;
    } else if (!is_long && b.h >= zlo && b.c < b.o) {
      R.emit(i, false);
      st = IDLE;
    }
  }
}

// Compares each bar with the one CVD_SPAN bars earlier. It goes long when cumulative delta is
// lower but the low has held, and the bar closes up above the previous high; the short case
// mirrors this. With ref.l 100 and ref.cd 500, a bar with low 100.25 and cd 300 meets the first
// two conditions.
void orderflow_tricks(Replay& R) {
  int cooldown = 0;
  for (size_t i = 0; i < R.bars.size(); ++i) {
    if (cooldown > 0) {
      --cooldown;
      continue;
    }
    // Keeps i - CVD_SPAN from wrapping below zero at the start of the rows.
    if (i < static_cast<size_t>(CVD_SPAN) + 1) continue;
    const Bar& b = R.bars[i];
    const Bar& ref = R.bars[i - CVD_SPAN];
    const Bar& prev = R.bars[i - 1];
    if (!std::isfinite(b.cd) || !std::isfinite(ref.cd)) continue;
    if (b.l >= ref.l && b.cd < ref.cd && b.c > b.o && b.c > prev.h) {
      R.emit(i, true);
      cooldown = CVD_COOLDOWN;
      continue;
    }
    if (b.h <= ref.h && b.cd > ref.cd && b.c < b.o && b.c < prev.l) {
      R.emit(i, false);
      cooldown = CVD_COOLDOWN;
    }
  }
}

// An effort bar has high volume, a narrow range and a delta other than zero. The trade goes
// against that delta, first waiting for a wide bar on modest volume that closes beyond the effort
// bar, then for a pullback to its edge.
void effort_model(Replay& R, const Levels& L) {
  enum { IDLE, ARMED, WAIT } st = IDLE;
  bool is_long = false;
  double blo = 0, bhi = 0, sav = 0, sar = 0;
  int count = 0, waited = 0;
  for (size_t i = 0; i < R.bars.size(); ++i) {
    const Bar& b = R.bars[i];
    const double rng = R.range(i);
    const double v = _or0(b.v);
    if (st == IDLE) {
      const double av = R.avg_vol(i, LOOKBACK), ar = R.avg_range(i, LOOKBACK);
      if (std::isfinite(b.d) && b.d != 0 && v >= av * EF_VOL_MULT && rng <= ar * EF_RANGE_MULT) {
        is_long = b.d < 0;
        blo = b.l;
        bhi = b.h;
        // The averages are frozen at the effort bar, so the bars that follow are measured against
        // the market before it. Further effort bars are ignored until the state is IDLE again.
        sav = av;
        sar = ar;
        count = 0;
        st = ARMED;
      }
      continue;
    }
    if (st == ARMED) {
      if (++count > EF_IMPULSE_BARS) {
        st = IDLE;
        continue;
      }
      const bool disp = rng >= sar * EF_DISP_MULT && v <= sav * EF_INITIATIVE_MULT;
      if (disp && (is_long ? b.c > bhi : b.c < blo)) {
        st = WAIT;
        waited = 0;
      }
      continue;
    }
    if (++waited > EF_MAX_WAIT) {
      st = IDLE;
      continue;
    }
    if (is_long) {
      // A close beyond the far side of the effort bar ends the setup. Otherwise the bar must touch
      // the near edge, close in the trade's direction and stand on the right side of the point of
      // control.
      if (b.c < blo)
        st = IDLE;
      else if (b.l <= bhi && b.c > b.o && b.c >= L.poc) {
        R.emit(i, true);
        st = IDLE;
      }
    } else {
      if (b.c > bhi)
        st = IDLE;
      else if (b.h >= blo && b.c < b.o && b.c <= L.poc) {
        R.emit(i, false);
        st = IDLE;
      }
    }
  }
}

// The opening offset of the regular hours in minutes after 17:00, or nothing when the
// market has no windows (always open, no regular hours).
std::optional<double> ib_offset_of(const json& env) {
  const json& group = field(env, "group");
  if (group.is_string() && group.get_ref<const std::string&>() == "Crypto") return std::nullopt;
  const json& rth = field(env, "rth");
  if (!rth.is_array()) return std::nullopt;
  const json first = rth.size() > 0 ? rth[0] : json(nullptr);
  const json second = rth.size() > 1 ? rth[1] : json(nullptr);
  if (!_truthy(first)) return std::nullopt;
  // A window over the whole day is no real opening. The text comparison works on zero-padded
  // times: "23:59" sorts after "23:5", while "23:45" sorts before it.
  if (_truthy(second) && _js_string(first) == "00:00" && _js_string(second) >= "23:5") return std::nullopt;
  const double off = _ib_offset(first);
  if (!std::isfinite(off)) return std::nullopt;
  return off;
}

void initial_balance(Replay& R, const json& env) {
  if (R.bars.empty()) return;
  const double anchor = _num(field(env, "sessionStart"));
  if (!std::isfinite(anchor) || !(anchor > 0)) return;
  const auto offset = ib_offset_of(env);
  if (!offset) return;
  const double day = static_cast<double>(SESSION_MS);
  auto window_start = [&](double ts) -> std::optional<double> {
    if (!std::isfinite(ts)) return std::nullopt;
    double start = anchor;
    // Steps back in whole days to the session that contains ts. A bar one hour before the anchor
    // needs ceil(1/24) = 1 step; bars at or after the anchor stay with the anchor. The offset
    // added below counts from 17:00, so sessionStart has to stand for that time.
    if (ts < anchor) start = anchor - std::ceil((anchor - ts) / day) * day;
    return start + *offset * 60000.0;
  };
  const double len = IB_MINUTES * 60000.0;
  std::optional<double> cut;
  // If the rows begin after the first window has opened, its high and low would be incomplete, so
  // the whole window is skipped. With an opening at 09:30 and a first row at 09:45, signals can
  // start only with the next window.
  if (auto w = window_start(R.bars[0].ts); w && R.bars[0].ts > *w) cut = *w;
  std::optional<double> current;
  double hi = -INF, lo = INF;
  int bias = 0;
  bool done_long = false, done_short = false;
  for (size_t i = 0; i < R.bars.size(); ++i) {
    const Bar& b = R.bars[i];
    auto w = window_start(b.ts);
    if (!w) continue;
    // A new window starts from nothing: range, bias and the once-per-side flags are all reset.
    if (!current || *current != *w) {
      hi = -INF;
      lo = INF;
      bias = 0;
      done_long = done_short = false;
      current = *w;
    }
    if (cut && *w == *cut) continue;
    if (b.ts < *w) continue;
    if (b.ts < *w + len) {
      // Math.max and Math.min: a NaN operand gives NaN.
      hi = std::isnan(hi) || std::isnan(b.h) ? NaN : std::max(hi, b.h);
      lo = std::isnan(lo) || std::isnan(b.l) ? NaN : std::min(lo, b.l);
      continue;
    }
    // Without bars in the opening span hi is still -INF and lo INF, so this also covers an empty
    // range, next to a flat one and one spoiled by NaN.
    if (!std::isfinite(hi) || !std::isfinite(lo) || !(hi > lo)) continue;
    // The first close beyond the range only sets the bias; a signal needs a later bar that returns
    // to the edge.
    if (bias == 0) {
      if (b.c > hi)
        bias = 1;
      else if (b.c < lo)
        bias = -1;
      continue;
    }
    if (bias > 0) {
      // A close beyond the opposite edge turns the bias, and that bar gives no signal itself. The
      // done flags stay set, so each side signals at most once per window even if the bias turns
      // several times.
      if (b.c < lo) {
        bias = -1;
        continue;
      }
      if (!done_long && b.l <= hi && b.c > hi && b.c > b.o) {
        R.emit(i, true);
        done_long = true;
      }
    } else {
      if (b.c > hi) {
        bias = 1;
        continue;
      }
      if (!done_short && b.h >= lo && b.c < lo && b.c < b.o) {
        R.emit(i, false);
        done_short = true;
      }
    }
  }
}

// Throws the type the JSON library itself uses for a value of the wrong kind, so callers can
// handle both in the same way.
[[noreturn]] void type_error(const std::string& what) {
  throw json::type_error::create(302, what, static_cast<const json*>(nullptr));
}

}  // namespace

json playbook_signals(const json& engine, const std::vector<RowPtr>* rows, const json& env_in) {
  int which = -1;
  if (engine.is_string())
    for (int k = 0; k < 5; ++k)
      if (engine.get_ref<const std::string&>() == ENGINES[k]) which = k;
  // Checked before the rows, so an unknown name or a value that is not text throws even when there
  // is no data yet.
  if (which < 0)
    throw std::invalid_argument("unknown playbook engine " + _js_string(engine) +
                                " (valueArea, entryZones, orderflowTricks, effortModel, initialBalance)");
  // Static, so that the reference to it stays valid; a null env reads as an empty map.
  static const json EMPTY = json::object();
  const json& env = env_in.is_null() ? EMPTY : env_in;
  if (!env.is_object()) type_error("playbook env must be a map");
  if (!rows || rows->empty()) return json::array();
  std::vector<Bar> bars;
  bars.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const builder::BarRow* r = (*rows)[i].get();
    // An empty row pointer is refused with its position, before an engine could read through it.
    if (!r) type_error("playbook row " + std::to_string(i) + " is not a map");
    bars.push_back(Bar{static_cast<double>(r->ts), r->o, r->h, r->l, r->c, r->v, opt(r->d), opt(r->cd), r});
  }
  // Refers to bars above, which must not be resized from here on.
  Replay R{bars, LABEL[which]};
  if (which == 2) {
    orderflow_tricks(R);
  } else if (which == 4) {
    initial_balance(R, env);
  } else if (auto L = levels(env)) {
    if (which == 0) value_area(R, *L);
    if (which == 1) entry_zones(R, *L);
    if (which == 3) effort_model(R, *L);
  }
  // R.out is a member and would be copied by a plain return, so it is moved.
  return std::move(R.out);
}

PortArg playbook_port(const PortCall& call) {
  const PortArg& rows = call.arg(1);
  // Null rows mean "no data" and give an empty list. Any other kind of argument is refused, since
  // it would otherwise look just like missing data.
  if (!rows.rows() && !rows.is_null()) type_error("playbook rows must be a list");
  return builder::port_json(playbook_signals(call.arg(0).value(), rows.rows(), call.arg(2).value()));
}

}  // namespace qzv::builder_ports
