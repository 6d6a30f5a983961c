/*
 * Builds time, range or volume bars from a stream of prints, with footprints, delta figures and
 * two volume-weighted average prices, and turns them into JSON. A print enters through add_trade,
 * which settles the trading day, then picks or opens a bar, then updates its figures; a ready
 * candle takes a coarser path through add_ohlc. Both feed the same running session sums, so the
 * order of calls shapes the result. Opening a bar also trims old ones and may move the storage, so
 * a reference to a bar must not be kept across later input.
 */
#include "market/series.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::series {

// Counts from 1, so 0 is never the first serial handed out. Relaxed order is enough because
// callers on several threads need distinct numbers, not any ordering of other memory.
uint64_t SeriesSerial::next() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}


namespace {

constexpr int64_t DAY_MS = 86'400'000;
// Applied only when JSON is written; the bars keep full precision.
constexpr int VWAP_DECIMALS = 6;

json int_array(size_t reserve) {
  json a = json::array();
  a.get_ref<json::array_t&>().reserve(reserve);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Footprint

Cell& Footprint::at(int64_t tick) {
  const size_t n = levels_.size();
  // hint_ remembers the level touched last, since consecutive prints often share a price. Bounds
  // and tick are both checked, so an outdated hint costs a search and never yields a wrong cell.
  if (hint_ < n && levels_[hint_].tick == tick) return levels_[hint_].cell;
  if (n == 0 || tick > levels_.back().tick) {
    levels_.push_back({tick, {}});
    hint_ = n;
    return levels_.back().cell;
  }
  auto it = std::lower_bound(levels_.begin(), levels_.end(), tick,
                             [](const Level& l, int64_t t) { return l.tick < t; });
  // Inserting at the lower bound keeps the levels ascending, which the binary search relies on:
  // with ticks 100 and 102, asking for 101 inserts at index 1. An insertion can move the other
  // levels, so cell references from earlier calls must not be reused.
  if (it == levels_.end() || it->tick != tick) it = levels_.insert(it, Level{tick, {}});
  hint_ = static_cast<size_t>(it - levels_.begin());
  return it->cell;
}

// Leaves hint_ where it is and creates nothing; a tick without a level gives null.
const Cell* Footprint::find(int64_t tick) const {
  if (hint_ < levels_.size() && levels_[hint_].tick == tick) return &levels_[hint_].cell;
  auto it = std::lower_bound(levels_.begin(), levels_.end(), tick,
                             [](const Level& l, int64_t t) { return l.tick < t; });
  if (it == levels_.end() || it->tick != tick) return nullptr;
  return &it->cell;
}

void Footprint::clear() {
  // Swapping with an empty vector gives the memory back, which clearing alone would not. Old bars
  // live on without their footprints, so this is what limits the memory they use.
  std::vector<Level>().swap(levels_);
  hint_ = 0;
}

// hint_ is left out because it depends on the order of access, not on the content.
bool Footprint::operator==(const Footprint& other) const {
  if (levels_.size() != other.levels_.size()) return false;
  for (size_t i = 0; i < levels_.size(); ++i) {
    const Level& a = levels_[i];
    const Level& b = other.levels_[i];
    if (a.tick != b.tick || a.cell.sell != b.cell.sell || a.cell.buy != b.cell.buy ||
        a.cell.prints != b.cell.prints)
      return false;
  }
  return true;
}

json footprint_rows(const Footprint& fp) {
  json rows = json::array();
  rows.get_ref<json::array_t&>().reserve(fp.size());
  for (const auto& l : fp) rows.push_back(json::array({l.tick, l.cell.sell, l.cell.buy, l.cell.prints}));
  return rows;
}

// ---------------------------------------------------------------------------
// Bar, kinds

std::string Bar::repr() const {
  return "Bar(ts=" + pyfmt::int_repr(ts) + " o=" + pyfmt::float_repr(open) +
         " h=" + pyfmt::float_repr(high) + " l=" + pyfmt::float_repr(low) +
         " c=" + pyfmt::float_repr(close) + " v=" + pyfmt::int_repr(volume) +
         " d=" + pyfmt::int_repr(delta()) + ")";
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::time: return "time";
    case Kind::range: return "range";
    case Kind::volume: return "volume";
  }
  return "time";
}

std::optional<Kind> parse_kind(std::string_view text) {
  if (text == "time") return Kind::time;
  if (text == "range") return Kind::range;
  if (text == "volume") return Kind::volume;
  return std::nullopt;
}

int64_t exchange_session_start(int64_t t_ms) { return sessions::session_start_ms(t_ms); }

// ---------------------------------------------------------------------------
// Series

namespace {
// Runs while the delegating constructor's arguments are evaluated, so an unknown kind throws
// before any member is built.
Kind kind_or_throw(std::string_view kind) {
  auto k = parse_kind(kind);
  if (!k) throw std::invalid_argument("unknown bar kind: " + std::string(kind));
  return *k;
}
}  // namespace

Series::Series(std::string tf, std::string_view kind, int64_t param, double tick_size, int max_bars,
               int max_footprint_bars, int vwap2_minutes, bool session_anchor,
               SessionStartFn session_start)
    : Series(std::move(tf), kind_or_throw(kind), param, tick_size, max_bars, max_footprint_bars,
             vwap2_minutes, session_anchor, session_start) {}

// At least one bar must be allowed, since open_bar returns the newest bar after trimming. Session
// anchoring is switched off for time bars, which end on clock buckets instead. A null session
// function selects the exchange calendar.
Series::Series(std::string tf, Kind kind, int64_t param, double tick_size, int max_bars,
               int max_footprint_bars, int vwap2_minutes, bool session_anchor,
               SessionStartFn session_start)
    : tf_(std::move(tf)),
      kind_(kind),
      param_(param),
      tick_size_(tick_size),
      max_bars_(std::max(1, max_bars)),
      max_footprint_bars_(std::max(0, max_footprint_bars)),
      vwap2_minutes_(std::max(0, vwap2_minutes)),
      session_anchor_(session_anchor && kind != Kind::time),
      session_fn_(session_start ? session_start : &exchange_session_start) {
  if (param_ < 1) throw std::invalid_argument("bar parameter must be at least 1");
  // Written as a negation so that NaN is refused along with zero and negative sizes.
  if (!(tick_size_ > 0.0) || !std::isfinite(tick_size_))
    throw std::invalid_argument("tick size must be a positive number");
  // Four ticks of 0.25 give a range of 1.0. For time bars the parameter is in seconds, so 60
  // becomes 60'000 ms.
  range_price_ = kind_ == Kind::range ? static_cast<double>(param_) * tick_size_ : 0.0;
  interval_ms_ = kind_ == Kind::time ? param_ * 1000 : 0;
  volume_target_ = kind_ == Kind::volume ? param_ : 0;
  vwap2_period_ms_ = static_cast<int64_t>(vwap2_minutes_) * 60'000;
}

// An unusable size is ignored and the old one stays. Bars already built are not converted: their
// footprint ticks remain counted in the size that was in force when they were filled.
void Series::set_tick_size(double tick_size) {
  if (!(tick_size > 0.0) || !std::isfinite(tick_size)) return;
  tick_size_ = tick_size;
  if (kind_ == Kind::range) range_price_ = static_cast<double>(param_) * tick_size_;
}

// Clearing the second average's anchor forces update_vwap to derive a new slot from the new
// session start. Bars already built are not touched.
void Series::reset_session(int64_t session) {
  cum_delta_ = 0;
  s_pv_ = s_v_ = s_p2v_ = 0.0;
  s2_pv_ = s2_v_ = s2_p2v_ = 0.0;
  vwap2_anchor_ = 0;
  session_ = session;
}

// Answers true when the time starts a new trading day. The calendar is asked only
// when the time leaves the window a trading day can cover, so the common print
// costs two comparisons.
bool Series::track_session(int64_t t) {
  // A stamp the calendar cannot place (the market state refuses those at its entry)
  // leaves the series in the session it has instead of throwing out of a print.
  if (!sessions::in_calendar(t)) return false;
  // Zero means no session yet. The first print sets one but does not report a change, as there is
  // no earlier day to end.
  if (session_ == 0) {
    reset_session(session_fn_(t));
    return false;
  }
  if (t < session_ || t >= session_ + DAY_MS) {
    int64_t s = session_fn_(t);
    // The calendar may answer with the same start even outside the 24 hour window; the sums then
    // carry on.
    if (s != session_) {
      reset_session(s);
      return true;
    }
  }
  return false;
}

Bar& Series::open_bar(double price, int64_t start, bool seeded) {
  const Bar* prev = current();
  if (prev) {
    Bar& p = back();
    p.closed = true;
    // Several range or volume bars can open within one millisecond, so the start is pushed on to
    // keep stamps strictly rising: after a bar at 1000, another at 1000 starts at 1001. Time bars
    // are opened only for a later bucket.
    if (kind_ != Kind::time && start <= p.ts) start = p.ts + 1;
  }
  Bar bar(start, price);
  bar.cum_delta = cum_delta_;
  bar.session = session_;
  bar.ohlc_only = seeded;
  // Gives the new bar usable averages until update_vwap has volume to divide by. The copy must
  // come before push_back, which can reallocate the bars and leave prev dangling.
  if (prev) {
    bar.vwap = prev->vwap;
    bar.vwap_sd = prev->vwap_sd;
    bar.vwap2 = prev->vwap2;
    bar.vwap2_sd = prev->vwap2_sd;
  }
  bars_.push_back(std::move(bar));
  apply_caps();
  return back();
}

void Series::apply_caps() {
  size_t n = size();
  const auto cap = static_cast<size_t>(max_bars_);
  if (n > cap) {
    size_t drop = n - cap;
    // Dropped bars stay in the vector until compaction, so their footprints are released now.
    for (size_t i = 0; i < drop; ++i) bars_[head_ + i].levels.clear();
    head_ += drop;
    // fp_emptied_ counts from head_, so it shrinks by the number of bars head_ just passed.
    fp_emptied_ = fp_emptied_ > drop ? fp_emptied_ - drop : 0;
    // Compact once the dead prefix is as long as the live bars: each bar moves
    // at most once per cap's worth of new bars.
    if (head_ >= bars_.size() - head_) {
      bars_.erase(bars_.begin(), bars_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    n = size();
  }
  const auto keep = static_cast<size_t>(max_footprint_bars_);
  if (n > keep) {
    // With 5 bars and 2 footprints to keep, the oldest 3 are emptied. The counter remembers how
    // far this got, so bars already done are not visited again.
    while (fp_emptied_ < n - keep) {
      bars_[head_ + fp_emptied_].levels.clear();
      ++fp_emptied_;
    }
  }
}

// The deviation comes from the mean of squares minus the square of the mean. One contract at 100
// and one at 102 give sums 202, 2 and 20404, hence an average of 101 and a variance of 10202 -
// 10201 = 1. Rounding can push that difference slightly below zero, so it is clamped before the
// root.
void Series::update_vwap(Bar& bar, int64_t t, double price, double qty) {
  s_pv_ += price * qty;
  s_v_ += qty;
  s_p2v_ += price * price * qty;
  if (s_v_ > 0) {
    bar.vwap = s_pv_ / s_v_;
    bar.vwap_sd = std::sqrt(std::max(0.0, s_p2v_ / s_v_ - bar.vwap * bar.vwap));
  }
  if (vwap2_period_ms_ > 0) {
    // The anchor is session start + whole periods; a time inside the current slot
    // keeps it without the division.
    const bool in_slot =
        vwap2_anchor_ != 0 && t >= vwap2_anchor_ && t - vwap2_anchor_ < vwap2_period_ms_;
    // With 30 minute periods, a print 70 minutes into the session belongs to the slot anchored at
    // minute 60. Leaving a slot restarts the second set of sums.
    const int64_t anchor =
        in_slot ? vwap2_anchor_
                : session_ + pyfmt::floor_div(t - session_, vwap2_period_ms_) * vwap2_period_ms_;
    if (anchor != vwap2_anchor_) {
      vwap2_anchor_ = anchor;
      s2_pv_ = s2_v_ = s2_p2v_ = 0.0;
    }
    s2_pv_ += price * qty;
    s2_v_ += qty;
    s2_p2v_ += price * price * qty;
    if (s2_v_ > 0) {
      bar.vwap2 = s2_pv_ / s2_v_;
      bar.vwap2_sd = std::sqrt(std::max(0.0, s2_p2v_ / s2_v_ - bar.vwap2 * bar.vwap2));
    }
  }
}

const Bar& Series::add_trade(int64_t ts, double price, int64_t qty, int side) {
  // Must run before a bar is opened, because open_bar copies the cumulative delta and the session
  // into the new bar.
  const bool new_session = track_session(ts);
  if (new_session && session_anchor_ && !empty()) {
    Bar& cur = back();
    // Marking the bar closed is enough: the switch below then opens a fresh one. A closed or
    // candle-seeded bar would be replaced there anyway.
    if (!cur.closed && !cur.ohlc_only) {
      cur.closed = true;
      cur.session_cut = true;
    }
  }

  Bar* bar = empty() ? nullptr : &back();
  switch (kind_) {
    case Kind::time: {
      // Most prints fall into the newest bucket; a time bar's start is always a
      // bucket start, so the division is needed only when the print leaves it.
      const int64_t bucket = (bar && ts >= bar->ts && ts - bar->ts < interval_ms_)
                                 ? bar->ts
                                 : pyfmt::floor_div(ts, interval_ms_) * interval_ms_;
      if (!bar || bucket > bar->ts) {
        bar = &open_bar(price, bucket, false);
      } else if (bucket == bar->ts && bar->ohlc_only) {
        // The first print in the bucket of a candle: the candle's figures stay and
        // the prints add on top; a candle without volume gives way to the print.
        bar->ohlc_only = false;
        if (bar->volume <= 0) {
          bar->open = bar->high = bar->low = bar->close = price;
          bar->trades_known = true;
        }
        bar->levels.clear();
      }
      // Otherwise the same bucket, or an older one of a late print: the newest bar
      // takes it, even after roll closed it.
      break;
    }
    case Kind::volume:
      if (!bar || bar->ohlc_only || bar->closed) bar = &open_bar(price, ts, false);
      break;
    case Kind::range: {
      if (!bar || bar->ohlc_only || bar->closed) {
        bar = &open_bar(price, ts, false);
        break;
      }
      // Half a tick of tolerance keeps float noise from breaking a full range.
      const double half = tick_size_ / 2.0;
      // With a range of 1.0, a tick of 0.25 and a low of 100, the bar breaks above 101.125, so
      // 101.25 is the first price to do it. The old bar is completed to a high of exactly 101 and
      // the new one opens at the print's price. A larger jump still opens a single bar, without
      // fillers for the gap.
      if (price > bar->low + range_price_ + half) {
        bar->high = bar->low + range_price_;
        if (bar->close > bar->high) bar->close = bar->high;
        bar->closed = true;
        bar = &open_bar(price, ts, false);
      } else if (price < bar->high - range_price_ - half) {
        bar->low = bar->high - range_price_;
        if (bar->close < bar->low) bar->close = bar->low;
        bar->closed = true;
        bar = &open_bar(price, ts, false);
      }
      break;
    }
  }

  Bar& b = *bar;
  // Taken before this print is counted, so the delta stored at a new high or low is the one that
  // led up to it.
  const int64_t delta_before = b.buy - b.sell;
  if (price > b.high) {
    b.high = price;
    b.delta_at_high = delta_before;
  }
  if (price < b.low) {
    b.low = price;
    b.delta_at_low = delta_before;
  }
  b.close = price;
  // A late print, or a start pushed on by open_bar, can lie after ts; the end must not precede the
  // start.
  b.end_ts = std::max(ts, b.ts);
  b.volume += qty;
  b.trades += 1;

  Cell& cell = b.levels.at(pyfmt::round_int(price / tick_size_));
  cell.prints += 1;
  if (side == BUY) {
    b.buy += qty;
    b.buy_trades += 1;
    cell.buy += qty;
    cum_delta_ += qty;
  } else if (side == SELL) {
    b.sell += qty;
    b.sell_trades += 1;
    cell.sell += qty;
    cum_delta_ -= qty;
  } else {
    // Unknown aggressor: only the footprint sees it, split with the odd contract
    // to the buy side.
    const int64_t half = pyfmt::floor_div(qty, int64_t{2});
    cell.sell += half;
    cell.buy += qty - half;
  }

  const int64_t d = b.buy - b.sell;
  if (d > b.max_delta) b.max_delta = d;
  if (d < b.min_delta) b.min_delta = d;
  b.cum_delta = cum_delta_;

  update_vwap(b, ts, price, static_cast<double>(qty));

  // The print that reaches the target stays whole: with a target of 100, a bar at 95 that takes 10
  // closes at 105. The next print opens a new bar.
  if (kind_ == Kind::volume && b.volume >= volume_target_) b.closed = true;
  return b;
}

void Series::add_ohlc(int64_t ts, double o, double h, double l, double c, int64_t v,
                      std::optional<int64_t> bv, std::optional<int64_t> nt) {
  track_session(ts);
  const int64_t bucket =
      kind_ == Kind::time ? pyfmt::floor_div(ts, interval_ms_) * interval_ms_ : ts;

  Bar* bar = empty() ? nullptr : &back();
  if (bar && bar->ts == bucket && !bar->ohlc_only) return;  // prints already cover it
  // A time bar older than the newest one would break the bars' time order; its
  // span lies behind the bars already built, so the candle has nothing to add.
  if (bar && kind_ == Kind::time && bucket < bar->ts) return;

  // A second candle with the same stamp merges into the seeded bar: it widens the high and low,
  // replaces the close and adds its volume, while the open stays.
  if (!bar || bar->ts != bucket) {
    bar = &open_bar(o, bucket, true);
    bar->high = h;
    bar->low = l;
  } else {
    bar->high = std::max(bar->high, h);
    bar->low = std::min(bar->low, l);
  }
  bar->close = c;
  bar->volume += v;
  if (bv) {
    // The buy volume is held between 0 and the candle's volume, so 120 bought out of 100 counts as
    // 100 bought and 0 sold. Without a buy figure the candle leaves the delta alone.
    const int64_t buy = std::max<int64_t>(0, std::min(*bv, v));
    const int64_t sell = v - buy;
    bar->buy += buy;
    bar->sell += sell;
    cum_delta_ += buy - sell;
  }
  if (!nt) {
    bar->trades_known = false;
  } else {
    bar->trades += std::max<int64_t>(0, *nt);
  }
  // A one minute candle starting at 120'000 ends at 179'999. Range and volume series have an
  // interval of 0, so there the end equals the start.
  bar->end_ts = bucket + std::max<int64_t>(0, interval_ms_ - 1);
  bar->cum_delta = cum_delta_;
  // A candle does not tell where its volume traded, so all of it is weighted at the mean of high,
  // low and close.
  update_vwap(*bar, bucket, (h + l + c) / 3.0, static_cast<double>(v));
}

bool Series::roll(int64_t now_ms) {
  if (kind_ != Kind::time || empty()) return false;
  Bar& b = back();
  // Closes a time bar by the clock when no print arrives to do it. The answer is true once per
  // bar, since a closed bar is refused here.
  if (b.closed || now_ms < b.ts + interval_ms_) return false;
  b.closed = true;
  return true;
}

namespace {
// The bar columns of a snapshot, in the order they are sent.
struct BarColumn {
  const char* name;
  json (*value)(const Bar&);
};
// bar_payload writes the same keys by hand, so a column added or renamed here needs the same
// change there.
const BarColumn BAR_COLUMNS[] = {
    {"ts", [](const Bar& b) { return json(b.ts); }},
    {"o", [](const Bar& b) { return json(b.open); }},
    {"h", [](const Bar& b) { return json(b.high); }},
    {"l", [](const Bar& b) { return json(b.low); }},
    {"c", [](const Bar& b) { return json(b.close); }},
    {"v", [](const Bar& b) { return json(b.volume); }},
    {"bv", [](const Bar& b) { return json(b.buy); }},
    {"sv", [](const Bar& b) { return json(b.sell); }},
    {"d", [](const Bar& b) { return json(b.delta()); }},
    {"cd", [](const Bar& b) { return json(b.cum_delta); }},
    {"maxd", [](const Bar& b) { return json(b.max_delta); }},
    {"mind", [](const Bar& b) { return json(b.min_delta); }},
    {"nt", [](const Bar& b) { return json(b.trades); }},
    {"bnt", [](const Bar& b) { return json(b.buy_trades); }},
    {"snt", [](const Bar& b) { return json(b.sell_trades); }},
    {"ntk", [](const Bar& b) { return json(b.trades_known ? 1 : 0); }},
    {"dh", [](const Bar& b) { return json(b.delta_at_high); }},
    {"dl", [](const Bar& b) { return json(b.delta_at_low); }},
    {"ets", [](const Bar& b) { return json(b.end_ts); }},
    {"vwap", [](const Bar& b) { return json(pyfmt::round_to(b.vwap, VWAP_DECIMALS)); }},
    {"vwsd", [](const Bar& b) { return json(pyfmt::round_to(b.vwap_sd, VWAP_DECIMALS)); }},
    {"vwap2", [](const Bar& b) { return json(pyfmt::round_to(b.vwap2, VWAP_DECIMALS)); }},
    {"vwsd2", [](const Bar& b) { return json(pyfmt::round_to(b.vwap2_sd, VWAP_DECIMALS)); }},
    {"flow", [](const Bar& b) { return json(b.ohlc_only ? 0 : 1); }},
    {"ss", [](const Bar& b) { return json(b.session); }},
};
}  // namespace

json Series::snapshot(int limit, int footprint_from, std::span<const std::string_view> only) const {
  const size_t n = size();
  const size_t start = (limit > 0 && static_cast<size_t>(limit) < n) ? n - static_cast<size_t>(limit) : 0;
  const size_t count = n - start;
  const Bar* first = bars_.data() + head_ + start;

  json bars = json::object();
  for (const BarColumn& col : BAR_COLUMNS) {
    // An empty filter means all columns. It does not affect the footprints, and names that match
    // no column are ignored.
    if (!only.empty() && std::find(only.begin(), only.end(), std::string_view(col.name)) == only.end()) continue;
    json values = int_array(count);
    for (size_t i = 0; i < count; ++i) values.push_back(col.value(first[i]));
    bars[col.name] = std::move(values);
  }

  json fp = json::object();
  // Counts bars back from the newest: with 200 bars sent, a value of 50 starts at index 150. Zero,
  // a negative value or one not below the count includes the whole window.
  const size_t fp_from =
      (footprint_from > 0 && static_cast<size_t>(footprint_from) < count) ? count - static_cast<size_t>(footprint_from) : 0;
  for (size_t i = fp_from; i < count; ++i) {
    if (first[i].levels.empty()) continue;
    // The key is the position within the bars sent here, not within the whole series, so it lines
    // up with the columns.
    fp[std::to_string(i)] = footprint_rows(first[i].levels);
  }

  json out = json::object();
  out["tf"] = tf_;
  out["kind"] = std::string(kind_name());
  out["param"] = param_;
  out["tickSize"] = tick_size_;
  out["count"] = count;
  out["bars"] = std::move(bars);
  out["fp"] = std::move(fp);
  return out;
}

json Series::bar_payload(int64_t index) const {
  const auto n = static_cast<int64_t>(size());
  // Negative indexes count from the end, so -1 is the newest bar. Anything out of range gives a
  // JSON null.
  const int64_t i = index < 0 ? n + index : index;
  if (i < 0 || i >= n) return json();
  const Bar& b = (*this)[static_cast<size_t>(i)];
  json out = json::object();
  out["ts"] = b.ts;
  out["ets"] = b.end_ts;
  out["o"] = b.open;
  out["h"] = b.high;
  out["l"] = b.low;
  out["c"] = b.close;
  out["v"] = b.volume;
  out["bv"] = b.buy;
  out["sv"] = b.sell;
  out["d"] = b.delta();
  out["cd"] = b.cum_delta;
  out["maxd"] = b.max_delta;
  out["mind"] = b.min_delta;
  out["nt"] = b.trades;
  out["ntk"] = b.trades_known ? 1 : 0;
  out["bnt"] = b.buy_trades;
  out["snt"] = b.sell_trades;
  out["dh"] = b.delta_at_high;
  out["dl"] = b.delta_at_low;
  out["vwap"] = pyfmt::round_to(b.vwap, VWAP_DECIMALS);
  out["vwsd"] = pyfmt::round_to(b.vwap_sd, VWAP_DECIMALS);
  out["vwap2"] = pyfmt::round_to(b.vwap2, VWAP_DECIMALS);
  out["vwsd2"] = pyfmt::round_to(b.vwap2_sd, VWAP_DECIMALS);
  out["flow"] = b.ohlc_only ? 0 : 1;
  out["ss"] = b.session;
  out["closed"] = b.closed;
  out["fp"] = footprint_rows(b.levels);
  return out;
}

// Replays the prints through add_trade, so stored prints follow the same rules as live ones,
// including the caps and session cuts. They must be in order. Nothing calls roll here, so the last
// time bar stays open until later input or the clock closes it.
Series build_series(std::string tf, std::string_view kind, int64_t param, double tick_size,
                    const market::PrintView& prints, int max_bars, int max_footprint_bars,
                    int vwap2_minutes, bool session_anchor, SessionStartFn session_start) {
  Series s(std::move(tf), kind, param, tick_size, max_bars, max_footprint_bars, vwap2_minutes,
           session_anchor, session_start);
  const size_t n = prints.size();
  for (size_t i = 0; i < n; ++i) s.add_trade(prints.t[i], prints.p[i], prints.q[i], prints.s[i]);
  return s;
}

}  // namespace qzv::series
