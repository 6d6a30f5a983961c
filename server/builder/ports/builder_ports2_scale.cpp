// The fast candle scale and the heatmap pulse.
#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "builder/ports/builder_ports2.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ports2 {

using builder::BarRow;
using builder::PortArg;
using builder::PortCall;

namespace {

// Stands for "no relative rate" in fast_marks; every later step tests with isfinite, so a row
// holding it is neither pooled nor marked.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ---------------------------------------------------------------------------
// Heatmap pulse

namespace {

// One heatmap column reduced to what the replay needs. ts is the start in milliseconds, pxvol the
// sum of price times size, and last is 0 or less when the column has no print of its own.
struct PulseCol {
  double ts, vbuy, vsell, pxvol, last, vol;
};

// The replay over the columns of about two spans before the youngest; col(i) reads
// the six fields of column i, ts(i) its start.
template <class TsOf, class ColOf>
json pulse_of(size_t n, TsOf ts_of, ColOf col_of, double span, double threshold, json res) {
  using Col = PulseCol;
  // Walks back from column f to the earliest column that starts within one span of it. It stops at
  // the first older column, so the columns have to come in ascending time.
  auto window_start = [&](size_t f) {
    size_t j = f;
    while (j > 0 && ts_of(j - 1) >= ts_of(f) - span) --j;
    return j;
  };
  // n must be at least 1, or the subtraction wraps around. Both pulse_value overloads return
  // before this point when there are no columns.
  const size_t young = n - 1;
  // Applied twice because the youngest value is scaled by the deviations of all columns in its
  // window, and the oldest of those needs a window of its own. With 13 columns 10 s apart and a 60
  // s span it goes from 12 to 6 and then to 0.
  const size_t begin = window_start(window_start(young));
  std::vector<Col> cs;
  cs.reserve(n - begin);
  for (size_t i = begin; i < n; ++i) cs.push_back(col_of(i));
  // Falls back to the two sides when the column has no total. Such a column adds to the volume
  // even if its pxvol is 0.
  auto vol = [](const Col& c) { return c.vol > 0 ? c.vol : c.vbuy + c.vsell; };
  // pv and v are running sums over cs[front..i]; whatever is added at the head has to be taken off
  // with the same vol() when front moves on.
  double pv = 0, v = 0, last_print_ts = 0;
  size_t front = 0;
  std::optional<size_t> print_col;
  std::vector<std::pair<double, double>> devs;  // (column start, |dev|)
  size_t dev_front = 0;
  for (size_t i = 0; i < cs.size(); ++i) {
    const Col& c = cs[i];
    const bool youngest = i + 1 == cs.size();
    pv += c.pxvol;
    v += vol(c);
    // A column that starts exactly on the edge stays in, the same rule as in window_start. The
    // bound front < i keeps the current column in the sums.
    const double edge = c.ts - span;
    while (front < i && cs[front].ts < edge) {
      pv -= cs[front].pxvol;
      v -= vol(cs[front]);
      ++front;
    }
    if (c.last > 0) {
      print_col = i;
      last_print_ts = c.ts;
    }
    // A last price counts while its column is still inside the window; once front has passed it, 0
    // stands for no price.
    const double last = print_col && *print_col >= front ? cs[*print_col].last : 0.0;
    // Written as negations so that a NaN sum is refused too. An older column is skipped without a
    // trace, and just the youngest one writes a reason.
    if (!(v > 0) || !(last > 0)) {
      if (youngest) res["reason"] = "no_trades";
      continue;
    }
    // The price may be at most half a span old. With a span of 60 s and the youngest column at 120
    // s, a last print at 80 s is before 90 s and gives "stale".
    if (last_print_ts > 0 && last_print_ts < c.ts - span / 2) {
      if (youngest) res["reason"] = "stale";
      continue;
    }
    // Distance of the last price from the volume-weighted mean price of the window. It keeps its
    // sign here, while devs stores the size alone for scaling.
    const double dev = last - pv / v;
    devs.emplace_back(c.ts, std::fabs(dev));
    while (dev_front < devs.size() && devs[dev_front].first < edge) ++dev_front;
    // Older columns end here, having fed the running sums and devs.
    if (!youngest) continue;
    const double cover = c.ts - cs[front].ts;
    // Set before the fill check, so a "filling" answer also tells how much time is covered.
    res["coverMs"] = static_cast<int64_t>(cover);
    if (cover / span < PULSE_MIN_FILL) {
      res["reason"] = "filling";
      break;
    }
    // The youngest deviation is already in devs, so the ratio stays within 100 apart from
    // rounding, which the clamp removes. If every deviation is 0 the value is 0 rather than a
    // division by zero. A deviation of 1/28 against a largest of 19/28 gives 100/19, about 5.26.
    double largest = 0;
    for (size_t k = dev_front; k < devs.size(); ++k) largest = std::max(largest, devs[k].second);
    double value = largest > 0 ? 100.0 * dev / largest : 0.0;
    value = std::clamp(value, -100.0, 100.0);
    res["value"] = value;
    res["dev"] = dev;
    res["hot"] = std::fabs(value) >= threshold;
    res["reason"] = "ok";
  }
  // Written for every outcome of the loop; 0 means that no replayed column had a print.
  res["lastPrintTs"] = static_cast<int64_t>(last_print_ts);
  return res;
}

// Builds the full answer with reason "empty" and hands back the span in milliseconds, at least one
// second: 0 or -5 seconds give 1000. All keys exist from the start, so later steps just overwrite
// values and each early return has the same shape.
json pulse_start(double seconds, double& span) {
  span = std::max(1.0, std::max(1.0, seconds) * 1000.0);
  return json{{"value", nullptr}, {"hot", nullptr},    {"dev", nullptr},    {"coverMs", 0},
              {"span", static_cast<int64_t>(span)}, {"lastPrintTs", 0}, {"reason", "empty"}};
}

}  // namespace

// Takes either the bare list of columns or an object holding it under "cols"; anything else counts
// as empty. The checks run before pulse_of, which relies on at least one column and on every
// column being long enough to index.
json pulse_value(const json& in, const json& seconds_in, const json& threshold_in) {
  const double seconds = _opt_num(seconds_in, 300);
  const double threshold = _opt_num(threshold_in, 70);
  double span = 0;
  json res = pulse_start(seconds, span);
  const json* cols = &in;
  if (in.is_object()) cols = &_member(in, "cols");
  if (!cols->is_array() || cols->empty()) return res;
  for (const auto& c : *cols)
    if (!c.is_array() || c.size() < DOM_COLUMN_FIELDS) {
      // One short column refuses the whole list, even if it lies before the replayed part.
      res["reason"] = "old_server";
      return res;
    }
  // A value that is not a number reads as 0, which the replay takes as no volume or no print.
  auto num = [](const json& v) { return _is_num(v) ? v.get<double>() : 0.0; };
  return pulse_of(
      cols->size(), [&](size_t i) { return num((*cols)[i][0]); },
      [&](size_t i) {
        const json& c = (*cols)[i];
        // The positions are those of the column list and must follow PulseCol's field order, as
        // the braces assign by position.
        return PulseCol{num(c[0]), num(c[3]), num(c[4]), num(c[11]), num(c[12]), num(c[13])};
      },
      span, threshold, std::move(res));
}

// Same pulse from the typed columns, without building JSON for each of them. The field count is
// held once for the payload, so one comparison replaces the check per column; an empty payload
// answers "empty" whatever its field count.
json pulse_value(const builder::DomPayload& dom, const json& seconds_in, const json& threshold_in) {
  const double seconds = _opt_num(seconds_in, 300);
  const double threshold = _opt_num(threshold_in, 70);
  double span = 0;
  json res = pulse_start(seconds, span);
  if (dom.cols.empty()) return res;
  if (dom.fields < DOM_COLUMN_FIELDS) {
    res["reason"] = "old_server";
    return res;
  }
  const auto& cols = dom.cols;
  return pulse_of(
      cols.size(), [&](size_t i) { return static_cast<double>(cols[i].ts); },
      [&](size_t i) {
        const auto& c = cols[i];
        return PulseCol{static_cast<double>(c.ts), static_cast<double>(c.vbuy), static_cast<double>(c.vsell),
                        c.pxvol, c.last, static_cast<double>(c.vol)};
      },
      span, threshold, std::move(res));
}

// ---------------------------------------------------------------------------
// Fast candles

namespace {

const char* const FC_SESSION_DEFAULT[2] = {"02:00-08:30", "08:30-14:30"};
// A zone of this name uses the built-in exchange zone in fast_marks and needs no database lookup.
constexpr const char* FC_TZ = "America/Chicago";

// Compares fixed characters, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [ws] H{1,2} [ws] : [ws] MM [ws]; answers minutes of the day (not range-checked).
std::optional<int> clock_part(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  ws();
  // Takes at most two hour digits; a third one is then met where the colon should be and fails the
  // parse.
  int h = 0, nd = 0;
  while (i < s.size() && is_digit(s[i]) && nd < 2) h = h * 10 + (s[i++] - '0'), ++nd;
  if (nd == 0) return std::nullopt;
  ws();
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  ++i;
  ws();
  // Minutes need exactly two digits side by side, so "08:3" fails. Their range is not checked:
  // "08:75" gives 555.
  if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return std::nullopt;
  const int m = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  ws();
  if (i != s.size()) return std::nullopt;
  return h * 60 + m;
}

// Passes slot -1 so that a default that failed to parse would end in an empty window instead of
// calling back here without end.
FcWindow default_window(int slot) { return _fc_window(json(FC_SESSION_DEFAULT[slot ? 1 : 0]), -1); }

}  // namespace

// Splits at the first dash and parses both halves as clock times in minutes of the day. Any
// failure falls back to the default window of the slot, so a bad setting does not raise an error.
FcWindow _fc_window(const json& text, int slot) {
  const std::string s = text.is_string() ? text.get<std::string>() : "";
  const size_t dash = s.find('-');
  std::optional<int> a, b;
  if (dash != std::string::npos) {
    a = clock_part(std::string_view(s).substr(0, dash));
    b = clock_part(std::string_view(s).substr(dash + 1));
  }
  // The end may be 1440, which allows "24:00", but the start may not. Equal ends are refused
  // because they would count as 1440 minutes while matching no minute at all.
  if (!a || !b || *a >= 1440 || *b > 1440 || *a == *b) {
    if (slot < 0) return FcWindow{};  // the defaults themselves always parse
    return default_window(slot);
  }
  FcWindow w;
  w.from = *a;
  w.to = *b;
  // A window over midnight adds the rest of the first day to the part of the next: 17:00-02:00 is
  // 1440 - 1020 + 120 = 540.
  w.mins = *b > *a ? *b - *a : 1440 - *a + *b;
  w.wrap = *b < *a;
  return w;
}

// Seconds of a time frame such as "5m", with whitespace dropped anywhere in the text. 0 means no
// fixed duration, and _fc_need_bars then uses fixed counts.
int64_t _fc_tf_seconds(const json& tf) {
  if (!tf.is_string()) return 0;
  std::string s;
  for (char c : tf.get_ref<const std::string&>())
    if (!is_space(c)) s += c;
  if (s.empty()) return 0;
  auto all_digits = [](std::string_view d, size_t lo, size_t hi) {
    if (d.size() < lo || d.size() > hi) return false;
    return std::all_of(d.begin(), d.end(), is_digit);
  };
  if ((s[0] == 'R' || s[0] == 'r') && all_digits(std::string_view(s).substr(1), 1, 5)) return 0;
  if ((s[0] == 'V' || s[0] == 'v') && all_digits(std::string_view(s).substr(1), 1, 6)) return 0;
  const char unit = s.back();
  const std::string_view digits = std::string_view(s).substr(0, s.size() - 1);
  // One to five digits before the unit: a lone "m" or "123456m" gives 0, and std::stoll cannot
  // overflow.
  if (!all_digits(digits, 1, 5)) return 0;
  const int64_t n = std::stoll(std::string(digits));
  if (unit == 's' || unit == 'S') return n;
  if (unit == 'm' || unit == 'M') return n * 60;
  if (unit == 'h' || unit == 'H') return n * 3600;
  return 0;
}

// Answers the warm-up bars before a row gets a base, and the relative rates a day needs to count
// as filled. 02:00-08:30 on 300 s is 78 bars: warm-up 78 / 4 = 19, which leaves 59, and 80 % of
// that rounds to 47.
std::pair<int, int> _fc_need_bars(const FcWindow& w, int64_t seconds) {
  if (seconds <= 0) return {FC_BASE_MIN, 30};
  const int bars = std::max(1, static_cast<int>(_js_round(w.mins * 60.0 / static_cast<double>(seconds))));
  const int warm = std::max(FC_WARM_MIN, std::min(FC_BASE_MIN, bars / 4));
  const int able = std::max(1, bars - warm);
  const int need = std::max(1, std::min(able, static_cast<int>(_js_round(able * 0.8))));
  return {warm, need};
}

namespace {

// Day number -> YYYYMMDD.
int64_t ymd_of(int64_t dn) {
  // Day 0 is 1970-01-01 and gives 19700101. The result is a label that sorts by date; going back a
  // day has to happen on the instant, not on this number.
  const date::year_month_day ymd{date::sys_days{date::days{dn}}};
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 10000 + static_cast<unsigned>(ymd.month()) * 100 +
         static_cast<unsigned>(ymd.day());
}

using pyfmt::floor_div;

// Turns instants into local day and minute, looking up the zone offset once per UTC hour and the
// date once per local day. It keeps a reference to the zone, which must outlive it.
class Stamper {
 public:
  explicit Stamper(const sessions::Zone& z) : zone_(z) {}
  // (YYYYMMDD, minute of the day) of an instant in the zone.
  std::pair<int64_t, int> at(int64_t ts) {
    // The offset at the start of the UTC hour serves the whole hour. Floor division keeps instants
    // before 1970 in the right hour and day.
    const int64_t hour = floor_div(ts, int64_t{3600000});
    auto it = offsets_.find(hour);
    if (it == offsets_.end())
      it = offsets_.emplace(hour, static_cast<int64_t>(zone_.at(hour * 3600000).utc_offset_s) * 1000).first;
    const int64_t lm = ts + it->second;
    const int64_t dn = floor_div(lm, int64_t{86400000});
    auto d = days_.find(dn);
    if (d == days_.end()) d = days_.emplace(dn, ymd_of(dn)).first;
    return {d->second, static_cast<int>((lm - dn * 86400000) / 60000)};
  }

 private:
  const sessions::Zone& zone_;
  std::unordered_map<int64_t, int64_t> offsets_;
  std::unordered_map<int64_t, int64_t> days_;
};

// Expects ascending order. An even count takes the mean of the middle two, so 1, 2, 3, 4 gives
// 2.5.
double median(const std::vector<double>& s) {
  if (s.empty()) return 0;
  const size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// Expects ascending order and interpolates between neighbours: q 0.5 over six values is position
// 2.5, halfway from the third to the fourth. The early return keeps s[lo + 1] from being read past
// the end.
double quantile(const std::vector<double>& s, double q) {
  if (s.empty()) return NaN;
  const double pos = static_cast<double>(s.size() - 1) * q;
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const double frac = pos - static_cast<double>(lo);
  if (frac == 0 || lo + 1 >= s.size()) return s[lo];
  return s[lo] + (s[lo + 1] - s[lo]) * frac;
}

// Whole numbers leave as integers, so 10.0 is written as 10. The bound stays inside the range
// where a double holds every integer exactly.
json number_out(double x) {
  if (x == std::trunc(x) && std::fabs(x) < 9e15) return static_cast<int64_t>(x);
  return x;
}

// State of one window on one day. sorted gives the median and seq tells which rate is the oldest
// to drop. group feeds the thresholds of later days, while have, pool and thr come from earlier
// ones.
struct DayScale {
  std::vector<double> sorted;  // newest rates, at most FC_BASE_N
  std::vector<double> seq;     // every rate, in row order
  std::vector<double> group;   // finite relative rates
  int have = 0;
  size_t pool = 0;
  std::optional<double> thr;
};

}  // namespace

// Works in passes: each row's rate is divided by the median of earlier rates of its window and
// day, then each day gets a threshold from the pooled relative rates of earlier filled days, and
// rows above it are marked. The remaining fields describe the last row.
json fast_marks(const std::vector<RowPtr>* rows_in, const json& pct_in, const json& days_in, const json& metric_in,
                const json& env_in) {
  static const std::vector<RowPtr> NONE;
  const std::vector<RowPtr>& rows = rows_in ? *rows_in : NONE;
  const double pct = _opt_num(pct_in, 10, 1, 50);
  const int days = static_cast<int>(_js_round(_opt_num(days_in, 5, 3, 40)));
  const bool tps = metric_in.is_string() && metric_in.get_ref<const std::string&>() == "tps";
  const json env = env_in.is_object() ? env_in : json::object();
  // Enough values that the top pct percent holds at least one: pct 3 needs 34. pct is clamped to 1
  // or more, so the division is sound.
  const size_t pool_need = static_cast<size_t>(std::ceil(100.0 / pct));
  json res{{"marks", json::array()}, {"fast", nullptr}, {"percentile", nullptr}, {"rel", nullptr},
           {"thr", nullptr},         {"state", "empty"}, {"session", nullptr},   {"lastTs", nullptr},
           {"have", 0},              {"need", days},     {"pool", 0},            {"poolNeed", pool_need},
           {"warm", nullptr},        {"pct", number_out(pct)}, {"days", days},  {"metric", tps ? "tps" : "vps"}};
  if (rows.empty()) return res;
  for (const auto& r : rows)
    if (!r) {
      res["state"] = "bad_row";
      return res;
    }
  const json& tz = _member(env, "tz");
  std::optional<sessions::Zone> named;
  // Points either at the built-in zone or into named, which therefore has to live as long as the
  // stamper below.
  const sessions::Zone* zone = &sessions::EXCHANGE;
  if (tz.is_string() && !tz.get_ref<const std::string&>().empty() && tz.get_ref<const std::string&>() != FC_TZ) {
    named = sessions::Zone::from_database(tz.get_ref<const std::string&>());
    if (!named) throw std::invalid_argument("unknown time zone " + tz.get<std::string>());
    zone = &*named;
  } else if (!tz.is_null() && !tz.is_string()) {
    throw std::invalid_argument("unknown time zone " + tz.dump());
  }
  const json& s1 = _member(env, "s1");
  const json& s2 = _member(env, "s2");
  const FcWindow win[2] = {
      s1.is_string() && !s1.get_ref<const std::string&>().empty() ? _fc_window(s1, 0) : default_window(0),
      s2.is_string() && !s2.get_ref<const std::string&>().empty() ? _fc_window(s2, 1) : default_window(1)};
  const int64_t secs = _fc_tf_seconds(_member(env, "tf"));
  const std::pair<int, int> wn[2] = {_fc_need_bars(win[0], secs), _fc_need_bars(win[1], secs)};

  Stamper stamp(*zone);
  const size_t n = rows.size();
  std::vector<int> sess(n, -1);
  std::vector<int64_t> day(n, 0);
  std::vector<double> rel(n, NaN), base(n, 0.0);
  std::vector<bool> has_span(n, false), blind(n, false);
  // An ordered map, because the threshold pass depends on meeting the days from oldest to newest.
  std::map<int64_t, DayScale> scale[2];
  for (size_t i = 0; i < n; ++i) {
    const BarRow& r = *rows[i];
    const auto [d, minute] = stamp.at(r.ts);
    // The first matching window wins, so a row in an overlap belongs to window 0.
    for (int w = 0; w < 2; ++w) {
      const FcWindow& W = win[w];
      const bool in = W.wrap ? (minute >= W.from || minute < W.to) : (minute >= W.from && minute < W.to);
      if (!in) continue;
      sess[i] = w;
      // Minutes after midnight in a wrapped window count to the day on which it opened: 01:00 in
      // 17:00-02:00 gets the date of the evening before.
      day[i] = W.wrap && minute < W.to ? stamp.at(r.ts - 86400000).first : d;
      break;
    }
    const int64_t end = r.ets != 0 ? r.ets : r.ts;
    const double span = end - r.ts > 0 ? static_cast<double>(end - r.ts) : 0.0;
    const double v = r.v, nt = r.nt;
    double amount = tps ? nt : v;
    if (std::isnan(amount)) amount = 0;
    // No usable trade count: either ntk is 0, or there is volume but no trades. It matters for the
    // tps metric alone.
    blind[i] = r.ntk == 0 || (v > 0 && !(nt > 0));
    has_span[i] = span > 0;
    if (!(span > 0) || (tps && blind[i]) || sess[i] < 0) continue;
    const double rate = amount / (span / 1000.0);
    DayScale& ds = scale[sess[i]][day[i]];
    // The median is taken before the row's own rate goes in, so a burst does not raise its own
    // base. With a warm-up of 4 and rates 1 to 6, the fifth is 5 / 2.5 = 2 and the sixth 6 / 3 =
    // 2.
    const double b = static_cast<int>(ds.sorted.size()) >= wn[sess[i]].first ? median(ds.sorted) : 0.0;
    base[i] = b;
    rel[i] = b > 0 ? rate / b : NaN;
    ds.sorted.insert(std::upper_bound(ds.sorted.begin(), ds.sorted.end(), rate), rate);
    ds.seq.push_back(rate);
    if (ds.sorted.size() > FC_BASE_N) {
      // seq already ends with the new rate, so this is the one just outside the newest FC_BASE_N.
      // Equal rates are interchangeable, so erasing the first match is enough.
      const double drop = ds.seq[ds.seq.size() - FC_BASE_N - 1];
      auto it = std::lower_bound(ds.sorted.begin(), ds.sorted.end(), drop);
      if (it != ds.sorted.end() && *it == drop) ds.sorted.erase(it);
    }
  }
  // Days of a window also exist when none of their rows got a rate.
  for (size_t i = 0; i < n; ++i)
    if (sess[i] >= 0) {
      DayScale& ds = scale[sess[i]][day[i]];
      if (std::isfinite(rel[i])) ds.group.push_back(rel[i]);
    }
  const size_t last = n - 1;
  const double q = 1 - pct / 100;
  std::vector<double> last_pool;
  for (int w = 0; w < 2; ++w) {
    // Pointers into the map stay valid, since map nodes do not move.
    std::vector<const DayScale*> filled;
    for (auto& [d, ds] : scale[w]) {
      const int take = std::min(days, static_cast<int>(filled.size()));
      ds.have = take;
      if (take >= FC_MIN_DAYS) {
        std::vector<double> pool;
        for (size_t k = filled.size() - take; k < filled.size(); ++k)
          pool.insert(pool.end(), filled[k]->group.begin(), filled[k]->group.end());
        ds.pool = pool.size();
        if (pool.size() >= pool_need) {
          std::sort(pool.begin(), pool.end());
          // The threshold is the (1 - pct / 100) quantile: with pct 50 it is the median of the
          // pool.
          const double t = quantile(pool, q);
          if (std::isfinite(t)) ds.thr = t;
          // The sorted pool is kept for the last row's percentile below.
          if (sess[last] == w && day[last] == d) last_pool = pool;
        }
      }
      // A day joins after its own threshold is set, so its rates affect later days alone; a day
      // with too few relative rates is passed over.
      if (static_cast<int>(ds.group.size()) >= wn[w].second) filled.push_back(&ds);
    }
  }
  json marks = json::array();
  for (size_t i = 0; i < n; ++i) {
    if (sess[i] < 0 || !std::isfinite(rel[i])) continue;
    const DayScale& ds = scale[sess[i]].at(day[i]);
    // Strictly above: a rate equal to the threshold is not fast.
    if (ds.thr && rel[i] > *ds.thr) marks.push_back(rows[i]->ts);
  }
  res["marks"] = std::move(marks);
  res["lastTs"] = rows[last]->ts;
  // Marks of earlier rows are already in the result and stay there.
  if (sess[last] < 0) {
    res["state"] = "outside";
    res["fast"] = false;
    return res;
  }
  const DayScale& ds = scale[sess[last]][day[last]];
  res["session"] = sess[last] == 0 ? "A" : "B";
  res["warm"] = wn[sess[last]].first;
  res["have"] = ds.have;
  res["pool"] = ds.pool;
  if (ds.thr) res["thr"] = *ds.thr;
  const double r = rel[last];
  if (std::isfinite(r)) res["rel"] = r;
  if (!std::isfinite(r)) {
    // "warm" is a row that had a rate but no positive base yet; a row without a span, or blind
    // under tps, is "noRate".
    const bool warm = has_span[last] && !(tps && blind[last]) && !(base[last] > 0);
    res["state"] = warm ? "warm" : "noRate";
  } else if (!ds.thr) {
    res["state"] = "noScale";
  } else {
    res["state"] = "ok";
    res["fast"] = r > *ds.thr;
    // Counts the pool values at or below r. For 2.5 in 1, 1.5, 2, 2, 2, 3 that is 5 of 6, or 83.3.
    // The pool is not empty here because thr was set from it.
    size_t at_or_below = std::upper_bound(last_pool.begin(), last_pool.end(), r) - last_pool.begin();
    res["percentile"] = 100.0 * static_cast<double>(at_or_below) / static_cast<double>(last_pool.size());
  }
  return res;
}

// ---------------------------------------------------------------------------

PortArg fast_port(const PortCall& call) {
  return builder::port_json(fast_marks(call.arg(0).rows(), call.named_json("pct"), call.named_json("days"),
                                       call.named_json("metric"), call.named_json("env")));
}

// A typed heatmap payload goes straight to its own overload; any other argument is read as JSON.
PortArg pulse_port(const PortCall& call) {
  if (const auto* dom = call.arg(0).as<builder::DomPayload>())
    return builder::port_json(pulse_value(*dom, call.named_json("seconds"), call.named_json("threshold")));
  return builder::port_json(
      pulse_value(call.arg(0).value(), call.named_json("seconds"), call.named_json("threshold")));
}

}  // namespace qzv::builder_ports2
