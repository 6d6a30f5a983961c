// The days answer of one market: the shown trading days as daily candles on the
// basis of their own 15-minute candles, each with its market and volume profile,
// the bars of the chosen timeframe, the time axis and the notes; encoded once.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analytics/analytics_days.hpp"
#include "analytics/tvdata.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

// Times in the answer are in milliseconds while the candle series carry seconds, so the two units
// meet throughout this code.
constexpr int64_t HOUR_MS = 3600000;
constexpr int64_t TWO_HOURS_MS = 2 * HOUR_MS;

// Price to ticks, halves to even. A price that is no number cannot have a tick.
int64_t to_tick(double price, double tick) {
  // The check comes before the division because a NaN or infinite quotient has no integer value to
  // round to.
  if (!std::isfinite(price)) throw std::domain_error("price is not a finite number");
  return pyfmt::round_int(price / tick);
}

// A price on the tick grid, rounded to the decimals (NaN stays NaN and fails the encoding).
double on_grid(double price, double tick, int decimals) {
  // With a tick of 0.25, 12.38 is 49.52 ticks, which rounds to 50 and gives 12.5.
  return pyfmt::round_to(pyfmt::round_half_even(price / tick) * tick, decimals);
}

// Sorts its own copy, so the caller's order stays. The list must not be empty: with n of 0 the
// even branch would read before the start.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One daily candle with the intraday candles that belong to it.
struct Day {
  // Place of the daily candle in the daily series.
  size_t daily = 0;
  // Places in the 15-minute and 5-minute series, in series order, so front() and back() are the
  // first and last candle of the day.
  std::vector<size_t> m15, m5;
};

// The shift moves the four prices to another price basis; the volume is left as it is.
Bar bar_of(const CandleSeries& s, size_t i, double shift = 0.0) {
  return {s.ts[i], s.open[i] + shift, s.high[i] + shift, s.low[i] + shift, s.close[i] + shift, s.volume[i], 0};
}

// For each intraday candle, the last daily candle whose number is not later.
void assign(const std::vector<int64_t>& daily_ord, const std::vector<int64_t>& ord, std::vector<Day>& days,
            bool five) {
  for (size_t i = 0; i < ord.size(); ++i) {
    // The binary search needs daily_ord in ascending order. With daily numbers 10, 11, 14 a candle
    // numbered 12 finds 14 and steps back to 11, so a candle on a date without its own daily
    // candle joins the day before it.
    auto it = std::upper_bound(daily_ord.begin(), daily_ord.end(), ord[i]);
    // A candle older than the first daily candle has no day to join and is dropped.
    if (it == daily_ord.begin()) continue;
    const size_t d = static_cast<size_t>(it - daily_ord.begin()) - 1;
    (five ? days[d].m5 : days[d].m15).push_back(i);
  }
}

}  // namespace

// Merges candles into bars of step_s seconds counted from anchor_s. A candle is compared with the
// last bar alone, so the input must be in time order; otherwise one bucket would appear twice.
std::vector<Bar> aggregate(std::span<const Bar> candles, int64_t anchor_s, int64_t step_s) {
  std::vector<Bar> out;
  for (const Bar& b : candles) {
    // Floor division also puts candles before the anchor into the right bucket. With anchor 0 and
    // step 3600, a candle at 4500 goes to 3600.
    const int64_t bucket = anchor_s + pyfmt::floor_div(b.t - anchor_s, step_s) * step_s;
    if (!out.empty() && out.back().t == bucket) {
      Bar& a = out.back();
      a.h = std::max(a.h, b.h);
      a.l = std::min(a.l, b.l);
      a.c = b.c;
      a.v += b.v;
      // The larger mark wins, so one candle with a nonzero src marks the whole bar.
      a.src = std::max(a.src, b.src);
    } else {
      out.push_back({bucket, b.o, b.h, b.l, b.c, b.v, b.src});
    }
  }
  return out;
}

// Turns bars into parallel arrays, one per field. The optional days list runs parallel to bars and
// adds the column d; without it the key is absent.
json columns(std::span<const Bar> bars, double tick, int decimals, const std::vector<size_t>* days) {
  json t = json::array(), o = json::array(), h = json::array(), l = json::array(), c = json::array(),
       v = json::array(), d = json::array(), src = json::array();
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    t.push_back(b.t * 1000);
    o.push_back(on_grid(b.o, tick, decimals));
    h.push_back(on_grid(b.h, tick, decimals));
    l.push_back(on_grid(b.l, tick, decimals));
    c.push_back(on_grid(b.c, tick, decimals));
    v.push_back(pyfmt::round_to(b.v, 4));
    // A days list shorter than the bars yields place 0 for the rest instead of reading past its
    // end.
    if (days) d.push_back(i < days->size() ? (*days)[i] : 0);
    src.push_back(b.src);
  }
  json out = {{"t", std::move(t)}, {"o", std::move(o)}, {"h", std::move(h)},
              {"l", std::move(l)}, {"c", std::move(c)}, {"v", std::move(v)}};
  // Inserted between v and src because the keys are written in the order in which they were added.
  if (days) out["d"] = std::move(d);
  out["src"] = std::move(src);
  return out;
}

// Appends to all six columns at once, which keeps them equally long, so one index means the same
// candle everywhere.
void CandleSeries::push(int64_t t, double o, double h, double l, double c, double v) {
  ts.push_back(t);
  open.push_back(o);
  high.push_back(h);
  low.push_back(l);
  close.push_back(c);
  volume.push_back(v);
}

CandleSeries clean_series(const tvdata::Candles& in) {
  CandleSeries out;
  // Columns of unequal length are cut to the shortest, so no index runs past an end.
  const size_t n = std::min({in.ts.size(), in.open.size(), in.high.size(), in.low.size(), in.close.size(),
                             in.volume.size()});
  for (size_t i = 0; i < n; ++i) {
    const double o = in.open[i], h = in.high[i], l = in.low[i], c = in.close[i];
    if (!std::isfinite(o) || !std::isfinite(h) || !std::isfinite(l) || !std::isfinite(c)) continue;
    // A swapped high and low are put in order, and a missing volume counts as 0 rather than
    // dropping a candle whose prices are good.
    out.push(in.ts[i], o, std::max(h, l), std::min(h, l), c, std::isnan(in.volume[i]) ? 0.0 : in.volume[i]);
  }
  return out;
}

// Gives one empty result for null, text, booleans and non-finite numbers, so callers test a single
// condition.
std::optional<double> num(const json& value) {
  if (!value.is_number() || value.is_boolean()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

ProfilePrices profile_prices(const json& profile, int64_t row_ticks, double tick, int decimals) {
  ProfilePrices out;
  // Written as a negation so that a NaN tick is refused along with zero and negative ones.
  if (!profile.is_object() || !(tick > 0.0)) return out;
  const auto poc = num(profile.value("poc", json()));
  if (!poc) return out;
  const int64_t row = std::max<int64_t>(row_ticks, 1);
  // The row middle is put on the grid with halves up: the window draws it so.
  const double mid_ticks = std::floor(*poc + static_cast<double>(row - 1) / 2.0 + 0.5);
  // For a POC row starting at tick 100 with 4 ticks per row, the middle is floor(100 + 1.5 + 0.5)
  // = 102, which at 0.25 is 25.5.
  out.poc = pyfmt::round_to(mid_ticks * tick, decimals);
  // The profile names a row by its lowest tick, so the upper value edge is one row higher: 108 + 4
  // = 112 ticks, or 28.0. The lower edge needs no such step.
  if (const auto vah = num(profile.value("vah", json()))) out.vah = pyfmt::round_to((*vah + row) * tick, decimals);
  if (const auto val = num(profile.value("val", json()))) out.val = pyfmt::round_to(*val * tick, decimals);
  return out;
}

// Reports where 5-minute bars are missing among the shown days. with_bars holds places in days, as
// collected by build_payload.
std::vector<std::string> five_minute_notes(const json& days, const std::vector<size_t>& with_bars) {
  std::vector<std::string> notes;
  std::vector<size_t> counted;
  for (size_t i = 0; i < days.size(); ++i) {
    const auto start = num(days[i].value("start", json()));
    // A start of 0 marks a day without 15-minute candles; it can be neither a gap nor the first
    // day.
    if (start && *start != 0) counted.push_back(i);
  }
  if (counted.empty()) return notes;
  auto has = [&](size_t i) { return std::find(with_bars.begin(), with_bars.end(), i) != with_bars.end(); };
  auto first = std::find_if(counted.begin(), counted.end(), has);
  if (first == counted.end()) {
    notes.emplace_back(NOTE_5M_NONE);
    return notes;
  }
  // Days before the first one with bars are covered by this single note, so the gap list below
  // starts after it.
  if (first != counted.begin()) notes.push_back(pyfmt::fill(NOTE_5M_SINCE, {days[*first].value("date", "")}));
  std::string gaps;
  size_t n_gaps = 0;
  for (auto it = first + 1; it != counted.end(); ++it) {
    if (has(*it)) continue;
    // The counter is raised here as well, so the comma comes before the second and later dates.
    if (n_gaps++) gaps += ", ";
    gaps += days[*it].value("date", "");
  }
  if (n_gaps == 1) notes.push_back(pyfmt::fill(NOTE_5M_GAP, {gaps}));
  if (n_gaps > 1) notes.push_back(pyfmt::fill(NOTE_5M_GAPS, {gaps}));
  return notes;
}

// Gives the time in milliseconds two hours before the running day's start, or two hours before a
// finished day's end. 0 means there is no usable last day.
int64_t splice_from(const json& answer) {
  const json* days = answer.is_object() && answer.contains("days") ? &answer["days"] : nullptr;
  if (!days || !days->is_array() || days->empty() || !days->back().is_object()) return 0;
  const json& d = days->back();
  const int64_t s0 = static_cast<int64_t>(num(d.value("s0", json())).value_or(0));
  const int64_t s1 = static_cast<int64_t>(num(d.value("s1", json())).value_or(0));
  // The result is kept from going below 0, and an unknown start stays 0.
  if (d.value("partial", false) == true) return s0 == 0 ? 0 : std::max<int64_t>(0, s0 - TWO_HOURS_MS);
  if (s0 == 0 || s1 <= s0) return 0;
  // A finished day shorter than two hours starts at its own s0 instead of reaching into the day
  // before.
  return std::max(s0, s1 - TWO_HOURS_MS);
}

// Works in stages that build on each other: candles are assigned to days, the shown days chosen,
// the row size settled, then days, bars, tail, axis and notes built. The levels come last because
// they are read from the finished answer. Bad requests and missing data leave as AnalyticsError.
json build_payload(const Spec& spec, const CandleSeries& daily, const CandleSeries& m15, const CandleSeries& m5,
                   int days_asked, int64_t row_ticks, double va_pct, int64_t now_s, int64_t fetched_ms,
                   std::string_view tf) {
  const Timeframe* tfp = nullptr;
  for (const Timeframe& t : TIMEFRAMES) {
    if (t.name == tf) tfp = &t;
  }
  // Checked before any candle is looked at, so a wrong timeframe is a 400 even when the data is
  // missing too.
  if (!tfp) throw AnalyticsError(400, "bad_request", std::string(TF_ERROR), spec.root);
  const std::string tv = spec.tv();
  const DayZone z = zone(spec.tz);
  const double tick = spec.tick;
  const int dec = spec.decimals;
  // For a market with a roll time the ordinal is moved on to a trading date; without one the
  // ordinal is the date itself.
  auto trade_date = [&](int64_t ord) { return spec.roll_min != 0 ? next_trade_ordinal(ord) : ord; };

  // Days and their candles.
  const std::vector<int64_t> daily_ord = trade_ordinals(daily.ts, z, spec.roll_min);
  if (daily_ord.empty()) {
    throw AnalyticsError(502, "no_data", pyfmt::fill("TradingView sent no daily candles for %s", {tv}), spec.root);
  }
  std::vector<Day> all(daily.size());
  for (size_t i = 0; i < all.size(); ++i) all[i].daily = i;
  const std::vector<int64_t> ord15 = trade_ordinals(m15.ts, z, spec.roll_min);
  const std::vector<int64_t> ord5 = trade_ordinals(m5.ts, z, spec.roll_min);
  assign(daily_ord, ord15, all, false);
  assign(daily_ord, ord5, all, true);
  // The size of the list stands for "no such day" until a day with candles is found.
  size_t first15 = all.size(), first5 = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (first15 == all.size() && !all[i].m15.empty()) first15 = i;
    if (first5 == all.size() && !all[i].m5.empty()) first5 = i;
  }
  if (first15 == all.size()) {
    throw AnalyticsError(502, "no_data", pyfmt::fill("TradingView sent no intraday candles for %s", {tv}), spec.root);
  }
  // The first day with 15-minute candles is only partly covered: never shown.
  if (first15 + 1 >= all.size()) {
    throw AnalyticsError(502, "no_data", pyfmt::fill("not enough history for %s", {tv}), spec.root);
  }
  const size_t newest = all.size() - 1;
  auto day_close_ms = [&](const Day& d) {
    // The newest 15-minute candle decides the date of the close; the daily candle's own number
    // serves when there is none.
    const int64_t ord = d.m15.empty() ? daily_ord[d.daily] : ord15[d.m15.back()];
    return close_ms(spec, z, trade_date(ord));
  };
  bool live = false;
  {
    const Day& d = all[newest];
    // A newest day that has a daily candle but no 15-minute candles yet counts as running whatever
    // the clock says.
    if (d.m15.empty()) {
      live = true;
    } else {
      const int64_t end_s = m15.ts[d.m15.back()] + BAR15_S;
      // The day ends only when both waits are over: the grace after its last candle, and the
      // market's close plus the feed's delay. A feed that stops early thus keeps the day running
      // until the delayed close.
      live = now_s < end_s + LIVE_GRACE_S ||
             now_s * 1000 < day_close_ms(d) + static_cast<int64_t>(spec.delay_min) * 60000;
    }
  }
  std::vector<size_t> completed;
  for (size_t i = first15 + 1; i <= newest; ++i) {
    if (!(live && i == newest)) completed.push_back(i);
  }
  std::vector<size_t> shown;
  // A negative number of days counts as none, which also keeps the cast to an unsigned type from
  // becoming huge.
  const size_t take = std::min(completed.size(), static_cast<size_t>(std::max(days_asked, 0)));
  shown.assign(completed.end() - static_cast<std::ptrdiff_t>(take), completed.end());
  // The running day comes on top of the days asked for, so five days asked can show six.
  if (live) shown.push_back(newest);

  // Each day's candle on the basis of its 15-minute candles.
  struct Shape {
    // The first four are the daily candle moved to the 15-minute basis; last is the close of the
    // newest 15-minute candle.
    double o, h, l, c, last;
    int64_t hi_t, lo_t;
  };
  auto shape = [&](size_t i) {
    const Day& d = all[i];
    const size_t k = d.daily;
    Shape s{daily.open[k], daily.high[k], daily.low[k], daily.close[k], daily.close[k], 0, 0};
    if (!d.m15.empty()) {
      // The two feeds may differ by a constant, measured at the open: a daily open of 100 and a
      // first 15-minute open of 102 move the whole daily candle up by 2.
      const double shift = m15.open[d.m15.front()] - daily.open[k];
      s.o += shift;
      s.h += shift;
      s.l += shift;
      s.c += shift;
      for (size_t j : d.m15) {
        // Widening the range keeps every 15-minute candle inside the day's high and low even when
        // the shifted daily candle is narrower.
        s.h = std::max(s.h, m15.high[j]);
        s.l = std::min(s.l, m15.low[j]);
      }
      s.last = m15.close[d.m15.back()];
    }
    s.hi_t = to_tick(s.h, tick);
    s.lo_t = to_tick(s.l, tick);
    return s;
  };
  std::vector<Shape> shapes(all.size());
  // Shapes are worked out on first use and kept. The vector has its full size from the start, so
  // the references handed out stay valid.
  std::vector<bool> shaped(all.size(), false);
  auto shape_of = [&](size_t i) -> const Shape& {
    if (!shaped[i]) {
      shapes[i] = shape(i);
      shaped[i] = true;
    }
    return shapes[i];
  };
  // Both end ticks count, so a day with equal high and low has a range of 1.
  auto range_of = [&](size_t i) { return static_cast<double>(shape_of(i).hi_t - shape_of(i).lo_t + 1); };

  // Row size.
  std::vector<double> ranges;
  for (size_t i : shown) {
    // A running day's range is still incomplete and would distort the count.
    if (!(live && i == newest)) ranges.push_back(range_of(i));
  }
  // Leaves at least one range, which the median below relies on.
  if (ranges.empty()) ranges.push_back(range_of(newest));
  int64_t row = row_ticks;
  if (row == 0) {
    std::vector<double> last_completed;
    // Taken from the completed days rather than the shown ones, so the automatic row size does not
    // change with the number of days asked for.
    const size_t from = completed.size() > ROW_MEDIAN_DAYS ? completed.size() - ROW_MEDIAN_DAYS : 0;
    for (size_t j = from; j < completed.size(); ++j) last_completed.push_back(range_of(completed[j]));
    row = nice_row_ticks(median(last_completed.empty() ? ranges : last_completed));
  }
  auto rows_needed = [&](int64_t r) {
    int64_t total = 0;
    // An upper bound per day: the extra 2 allows for rows cut at both ends. 2222 ticks at 8 per
    // row give 277 + 2 = 279.
    for (double g : ranges) total += pyfmt::floor_div(static_cast<int64_t>(g), r) + 2;
    return total;
  };
  if (rows_needed(row) > MAX_ROWS_TOTAL) {
    // Named is the smallest step that passes this same count, so that the advice is
    // never refused in turn.
    int64_t fits = NICE_STEPS.back();
    for (int64_t step : NICE_STEPS) {
      if (rows_needed(step) <= MAX_ROWS_TOTAL) {
        fits = step;
        break;
      }
    }
    throw AnalyticsError(400, "bad_request",
                         pyfmt::fill("row size too fine - try row_ticks %d or more", {std::to_string(fits)}),
                         spec.root);
  }

  // Shown days.
  json days = json::array();
  // Offset in ticks from the 5-minute to the 15-minute basis. This list and the next go by the
  // place in shown, not in all.
  std::vector<int64_t> d5s(shown.size(), 0);
  std::vector<bool> uses5(shown.size(), false);
  struct Window {
    int64_t t, s0, s1;
  };
  auto window_of = [&](size_t i) {
    const Day& d = all[i];
    Window w{daily.ts[d.daily] * 1000, 0, 0};
    if (d.m15.empty()) {
      w.s0 = w.t;
      w.s1 = day_close_ms(d);
    } else {
      const int64_t start = m15.ts[d.m15.front()] * 1000;
      const int64_t end = m15.ts[d.m15.back()] * 1000 + BAR15_MS;
      w.s0 = std::min(w.t, start);
      // The running day's window reaches to its coming close, a finished one ends with its last
      // candle.
      w.s1 = (live && i == newest) ? std::max(day_close_ms(d), end) : end;
    }
    // Keeps the window at least one candle wide, even if the close is not after the start.
    w.s1 = std::max(w.s1, w.s0 + BAR15_MS);
    return w;
  };
  for (size_t n = 0; n < shown.size(); ++n) {
    const size_t i = shown[n];
    const Day& d = all[i];
    const Shape& s = shape_of(i);
    const Window w = window_of(i);
    int64_t ord = daily_ord[d.daily];
    if (!d.m15.empty()) {
      ord = ord15[d.m15.front()];
      // A day can hold candles of several dates when a daily candle is missing; it is named after
      // the latest.
      for (size_t j : d.m15) ord = std::max(ord, ord15[j]);
    }
    const double mid = static_cast<double>(s.hi_t + s.lo_t) / 2.0;
    std::map<int64_t, std::pair<int64_t, int64_t>> periods;
    if (!d.m15.empty()) {
      // Periods are counted from the period boundary at or before the first candle, so its number
      // is 0.
      const int64_t anchor = pyfmt::floor_div(m15.ts[d.m15.front()], PERIOD_S) * PERIOD_S;
      for (size_t j : d.m15) {
        const int64_t p = pyfmt::floor_div(m15.ts[j] - anchor, PERIOD_S);
        const int64_t lo = to_tick(m15.low[j], tick), hi = to_tick(m15.high[j], tick);
        auto [it, fresh] = periods.try_emplace(p, lo, hi);
        // A period already seen is widened to take in this candle's low and high.
        if (!fresh) {
          it->second.first = std::min(it->second.first, lo);
          it->second.second = std::max(it->second.second, hi);
        }
      }
    }
    // The first day with 5-minute candles may be covered in part, so it keeps to the 15-minute
    // ones, like the days before it.
    uses5[n] = i > first5 && first5 < all.size() && !d.m5.empty();
    std::vector<int64_t> lows, highs;
    std::vector<double> vols;
    if (uses5[n]) {
      // The opens can be compared only if both series begin at the same moment; otherwise the
      // offset stays 0.
      if (!d.m15.empty() && m5.ts[d.m5.front()] == m15.ts[d.m15.front()]) {
        d5s[n] = pyfmt::round_int((m15.open[d.m15.front()] - m5.open[d.m5.front()]) / tick);
      }
      for (size_t j : d.m5) {
        lows.push_back(to_tick(m5.low[j], tick) + d5s[n]);
        highs.push_back(to_tick(m5.high[j], tick) + d5s[n]);
        vols.push_back(m5.volume[j]);
      }
    } else {
      // A day with no candles at all leaves the lists empty and so gets an empty profile.
      for (size_t j : d.m15) {
        lows.push_back(to_tick(m15.low[j], tick));
        highs.push_back(to_tick(m15.high[j], tick));
        vols.push_back(m15.volume[j]);
      }
    }
    const bool partial = live && i == newest;
    days.push_back({{"date", iso(trade_date(ord))},
                    {"t", w.t},
                    {"start", d.m15.empty() ? 0 : m15.ts[d.m15.front()] * 1000},
                    {"end", d.m15.empty() ? 0 : m15.ts[d.m15.back()] * 1000 + BAR15_MS},
                    {"s0", w.s0},
                    {"s1", w.s1},
                    {"o", on_grid(s.o, tick, dec)},
                    {"h", on_grid(s.h, tick, dec)},
                    {"l", on_grid(s.l, tick, dec)},
                    {"c", on_grid(s.c, tick, dec)},
                    {"last", on_grid(s.last, tick, dec)},
                    {"v", pyfmt::round_to(daily.volume[d.daily], 4)},
                    {"partial", partial},
                    {"tpo", tpo_profile(periods, row, va_pct, mid)},
                    {"vp", vp_profile(lows, highs, vols, row, va_pct, mid, uses5[n] ? "5m" : "15m")}});
  }

  // Bars of the timeframe.
  json bars = nullptr;
  std::vector<size_t> with_bars;
  // A step of 0 is the daily timeframe: the days are its candles, and bars stays null.
  if (tfp->step_s != 0) {
    std::vector<Bar> all_bars;
    std::vector<size_t> bar_days;
    for (size_t n = 0; n < shown.size(); ++n) {
      const Day& d = all[shown[n]];
      if (d.m15.empty()) continue;
      const int64_t s0 = days[n]["s0"].get<int64_t>() / 1000;
      const int64_t s1 = days[n]["s1"].get<int64_t>() / 1000;
      // Buckets restart at the full hour of each day's start, so no bar joins two days and a
      // session from 17:00 gets 4-hour bars at 17, 21 and so on.
      const int64_t anchor = pyfmt::floor_div(s0, int64_t{3600}) * 3600;
      std::vector<Bar> candles;
      if (tfp->name == "5m") {
        if (!uses5[n]) continue;
        const double shift = static_cast<double>(d5s[n]) * tick;
        for (size_t j : d.m5) {
          // 5-minute candles outside the day's window are left out, so bars stay within s0 and s1.
          if (s0 <= m5.ts[j] && m5.ts[j] < s1) candles.push_back(bar_of(m5, j, shift));
        }
      } else {
        for (size_t j : d.m15) candles.push_back(bar_of(m15, j));
      }
      const std::vector<Bar> agg = aggregate(candles, anchor, tfp->step_s);
      if (!agg.empty()) with_bars.push_back(n);
      all_bars.insert(all_bars.end(), agg.begin(), agg.end());
      // One entry per bar, which keeps bar_days parallel to all_bars.
      bar_days.insert(bar_days.end(), agg.size(), n);
    }
    bars = columns(all_bars, tick, dec, &bar_days);
  }

  std::vector<Bar> tail;
  {
    // The last two shown days; one without candles adds none.
    const size_t from = shown.size() > 2 ? shown.size() - 2 : 0;
    for (size_t n = from; n < shown.size(); ++n) {
      const size_t i = shown[n];
      for (size_t j : all[i].m15) tail.push_back(bar_of(m15, j));
    }
  }

  json axis = json::array();
  {
    // The axis covers up to MAX_DAYS completed days, however few are shown.
    const size_t from = completed.size() > static_cast<size_t>(MAX_DAYS) ? completed.size() - MAX_DAYS : 0;
    std::vector<size_t> places(completed.begin() + static_cast<std::ptrdiff_t>(from), completed.end());
    if (live) places.push_back(newest);
    for (size_t i : places) {
      const Window w = window_of(i);
      axis.push_back(json::array({w.t, w.s0, w.s1}));
    }
  }

  json notes = json::array();
  if (spec.delay_min != 0) notes.push_back(pyfmt::fill(NOTE_DELAY, {std::to_string(spec.delay_min)}));
  if (spec.adjust) {
    notes.push_back(NOTE_ADJUSTED);
    notes.push_back(NOTE_VOLUME);
  }
  notes.push_back(NOTE_VP);
  if (completed.size() < static_cast<size_t>(std::max(days_asked, 0))) {
    notes.push_back(pyfmt::fill(NOTE_FEW_DAYS, {std::to_string(static_cast<int64_t>(completed.size()))}));
  }
  // Has to run before days is moved into the answer below.
  if (tfp->name == "5m") {
    for (std::string& n : five_minute_notes(days, with_bars)) notes.push_back(std::move(n));
  }

  int64_t as_of = 0;
  int as_of_min = 15;
  if (m15.size()) as_of = m15.ts.back() * 1000;
  // On equal stamps the 5-minute candle wins, because it is the finer one.
  if (m5.size() && m5.ts.back() * 1000 >= as_of) {
    as_of = m5.ts.back() * 1000;
    as_of_min = 5;
  }

  std::string vol_unit = "contracts";
  if (spec.exchange == "BINANCE") {
    vol_unit = spec.symbol;
    // The quote currency is cut off, so BTCUSDT gives BTC.
    if (vol_unit.size() >= 4 && vol_unit.ends_with("USDT")) vol_unit.resize(vol_unit.size() - 4);
  }

  json answer = {{"ok", true},
                 {"root", spec.root},
                 {"label", spec.label},
                 {"source", "tradingview"},
                 {"tvSymbol", tv},
                 {"adjusted", spec.adjust},
                 {"tick", tick},
                 {"priceDecimals", dec},
                 {"rowTicks", row},
                 {"periodMin", PERIOD_MIN},
                 {"valueAreaPct", va_pct},
                 {"tz", spec.tz},
                 {"sessionNote", spec.note},
                 {"volUnit", vol_unit},
                 {"delayMin", spec.delay_min},
                 {"daysAsked", days_asked},
                 {"live", live},
                 {"fetchedAt", fetched_ms},
                 {"asOf", as_of},
                 {"asOfBarMin", as_of_min},
                 {"stale", false},
                 {"error", ""},
                 {"notes", std::move(notes)},
                 {"days", std::move(days)},
                 {"tf", std::string(tfp->name)},
                 {"tfMs", tfp->step_s ? json(tfp->step_s * 1000) : json(nullptr)},
                 {"bars", std::move(bars)},
                 {"tail15", columns(tail, tick, dec)},
                 {"splice", nullptr},
                 {"priceSpace", nullptr},
                 {"axis", std::move(axis)},
                 {"levels", json::array()}};
  // The key was set to an empty array above to hold its position; the value can be computed only
  // once the other fields are in place.
  answer["levels"] = key_levels(answer);
  return answer;
}

Rendered render(const Spec& spec, const CandleSeries& daily, const CandleSeries& m15, const CandleSeries& m5,
                int days, int64_t row_ticks, double va_pct, int64_t now_s, int64_t fetched_ms,
                const AnalyticsError* stale, std::string_view tf) {
  json answer = build_payload(spec, daily, m15, m5, days, row_ticks, va_pct, now_s, fetched_ms, tf);
  // The stale marks go in before the encoding, so the body carries them.
  if (stale) {
    answer["stale"] = true;
    answer["error"] = stale->message;
    answer["notes"].push_back(std::string(NOTE_STALE) + stale->message);
  }
  json_out::Style style;
  style.ensure_ascii = true;
  // A NaN that passed through on_grid makes the dump throw here instead of producing invalid JSON.
  style.allow_nan = false;
  Rendered out;
  out.body = json_out::dump(answer, style);
  // Repeated beside the body so that a caller need not parse the text again.
  out.live = answer["live"].get<bool>();
  out.splice_from = splice_from(answer);
  return out;
}

}  // namespace qzv::analytics_days
