#pragma once
// Bars of one timeframe with their footprint, delta and two VWAPs.
//
// A Series turns the print stream of one contract into bars of one kind: time
// bars (epoch-aligned buckets of `param` seconds), range bars (at most `param`
// ticks; the breaking print opens the next bar) and volume bars (closed once
// they hold `param` contracts; the filling print stays whole inside). Every bar
// keeps its footprint by integer price tick.
//
// A Series has no lock: exactly one thread changes it at a time, and it is a
// plain copyable value so that a finished build can be published whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market/prints.hpp"
#include "platform/json_out.hpp"

namespace qzv::series {

using market::BUY;
using market::SELL;
using market::UNKNOWN;

// One price level of a footprint: sell (bid) volume, buy (ask) volume, prints.
struct Cell {
  int64_t sell = 0;
  int64_t buy = 0;
  int64_t prints = 0;
};

// The footprint of one bar: cells keyed by integer price tick, ascending.
//
// A flat sorted vector: a bar holds a few dozen levels, consecutive prints
// mostly hit the level of the previous one (remembered) or extend the bar at
// either end, so lookups and inserts stay cheap and iteration is in tick order
// without a tree's pointer chasing.
class Footprint {
 public:
  struct Level {
    int64_t tick;
    Cell cell;
  };
  using const_iterator = std::vector<Level>::const_iterator;

  // The cell of a tick, created as [0, 0, 0] when missing.
  Cell& at(int64_t tick);
  // The cell of a tick, or nullptr when the tick has no level.
  const Cell* find(int64_t tick) const;
  bool contains(int64_t tick) const { return find(tick) != nullptr; }

  size_t size() const { return levels_.size(); }
  bool empty() const { return levels_.empty(); }
  const_iterator begin() const { return levels_.begin(); }
  const_iterator end() const { return levels_.end(); }
  std::span<const Level> levels() const { return levels_; }
  // Drops every level and releases the memory.
  void clear();

  bool operator==(const Footprint& other) const;

 private:
  std::vector<Level> levels_;
  size_t hint_ = 0;  // index of the level touched last
};

// Rows [price tick, sell volume, buy volume, prints], by tick upward.
json footprint_rows(const Footprint& fp);

struct Bar {
  int64_t ts = 0;      // start (time bars: the bucket start)
  int64_t end_ts = 0;  // time of the last print, never before ts
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  int64_t volume = 0;
  int64_t buy = 0;   // volume of BUY prints
  int64_t sell = 0;  // volume of SELL prints
  int64_t trades = 0;
  int64_t buy_trades = 0;
  int64_t sell_trades = 0;
  int64_t max_delta = 0;
  int64_t min_delta = 0;
  int64_t delta_at_high = 0;  // bar delta just before the print that set the high
  int64_t delta_at_low = 0;
  int64_t cum_delta = 0;  // session cumulative delta after the bar's latest print
  Footprint levels;       // emptied for bars older than the footprint cap
  bool closed = false;
  bool ohlc_only = false;  // seeded from a candle: no per-print detail
  double vwap = 0.0;
  double vwap_sd = 0.0;
  double vwap2 = 0.0;
  double vwap2_sd = 0.0;
  int64_t session = 0;       // start of the trading day in which the bar opened
  bool session_cut = false;  // closed by the session cut, not by its own rule
  bool trades_known = true;  // false for a candle seed without a trade count

  Bar() = default;
  Bar(int64_t start, double price) : ts(start), end_ts(start), open(price), high(price), low(price), close(price) {}

  int64_t delta() const { return buy - sell; }
  // "Bar(ts=... o=... h=... l=... c=... v=... d=...)"
  std::string repr() const;
};

enum class Kind { time, range, volume };

// "time", "range", "volume"; parse_kind answers nullopt for anything else.
std::string_view kind_name(Kind kind);
std::optional<Kind> parse_kind(std::string_view text);

// Start of the trading day that holds a time (epoch ms).
using SessionStartFn = int64_t (*)(int64_t t_ms);
// The exchange trading day with the default open.
int64_t exchange_session_start(int64_t t_ms);

constexpr int DEFAULT_MAX_BARS = 4000;
constexpr int DEFAULT_MAX_FOOTPRINT_BARS = 1500;
constexpr int DEFAULT_VWAP2_MINUTES = 30;

// A process-wide number stamped on every series object at construction; a copy is
// another object and gets a number of its own. Bars live by value in a vector that
// moves, so no address identifies a series: caches key on this.
class SeriesSerial {
 public:
  SeriesSerial() : value_(next()) {}
  SeriesSerial(const SeriesSerial&) : value_(next()) {}
  SeriesSerial& operator=(const SeriesSerial&) {
    value_ = next();
    return *this;
  }
  uint64_t value() const { return value_; }

 private:
  static uint64_t next();
  uint64_t value_;
};

class Series {
 public:
  // Throws std::invalid_argument for an unknown kind, a param below 1 or a tick
  // size that is not a positive number: those come from validated timeframes and
  // instrument data, never from a print. `session_start` defaults to the exchange
  // trading day.
  Series(std::string tf, std::string_view kind, int64_t param, double tick_size,
         int max_bars = DEFAULT_MAX_BARS, int max_footprint_bars = DEFAULT_MAX_FOOTPRINT_BARS,
         int vwap2_minutes = DEFAULT_VWAP2_MINUTES, bool session_anchor = false,
         SessionStartFn session_start = nullptr);
  Series(std::string tf, Kind kind, int64_t param, double tick_size, int max_bars = DEFAULT_MAX_BARS,
         int max_footprint_bars = DEFAULT_MAX_FOOTPRINT_BARS, int vwap2_minutes = DEFAULT_VWAP2_MINUTES,
         bool session_anchor = false, SessionStartFn session_start = nullptr);

  // The newest bar, or nullptr.
  const Bar* current() const { return bars_.size() > head_ ? &bars_.back() : nullptr; }

  // Feeds one print; answers the bar that took it.
  const Bar& add_trade(int64_t ts, double price, int64_t qty, int side);
  // Seeds a bar from a candle where no prints are available. `bv` is the
  // aggressor-buy part of `v`, `nt` the candle's trade count, when known.
  void add_ohlc(int64_t ts, double o, double h, double l, double c, int64_t v,
                std::optional<int64_t> bv = std::nullopt, std::optional<int64_t> nt = std::nullopt);
  // Time series only: closes the running bar once `now_ms` reaches its end.
  bool roll(int64_t now_ms);

  // Column object {tf, kind, param, tickSize, count, bars, fp} of the newest
  // `limit` bars (all when limit <= 0); footprints of the last `footprint_from`
  // bars of that slice only (all when 0); `only` names the bar columns to send
  // (all when empty), for callers that show a few of them.
  json snapshot(int limit = 0, int footprint_from = 0, std::span<const std::string_view> only = {}) const;
  // One bar as a record; negative indices count from the newest bar. A null
  // value when the index lies outside the bars.
  json bar_payload(int64_t index = -1) const;

  // The hub may learn a new tick size from the bridge; range series recompute
  // their range in price. Values that are not positive are ignored. Existing
  // bars keep their footprint ticks.
  void set_tick_size(double tick_size);

  const std::string& tf() const { return tf_; }
  uint64_t serial() const { return serial_.value(); }
  Kind kind() const { return kind_; }
  std::string_view kind_name() const { return series::kind_name(kind_); }
  int64_t param() const { return param_; }
  double tick_size() const { return tick_size_; }
  int max_bars() const { return max_bars_; }
  int max_footprint_bars() const { return max_footprint_bars_; }
  int vwap2_minutes() const { return vwap2_minutes_; }
  bool session_anchor() const { return session_anchor_; }
  // The bars, oldest first. The span is invalidated by the next change.
  std::span<const Bar> bars() const { return {bars_.data() + head_, bars_.size() - head_}; }
  size_t size() const { return bars_.size() - head_; }
  bool empty() const { return size() == 0; }
  const Bar& operator[](size_t i) const { return bars_[head_ + i]; }
  int64_t cum_delta() const { return cum_delta_; }
  double range_price() const { return range_price_; }
  int64_t interval_ms() const { return interval_ms_; }
  int64_t volume_target() const { return volume_target_; }
  // Start of the current trading day, 0 before the first print or candle.
  int64_t session_start() const { return session_; }
  // How many of the oldest held bars had their footprint emptied by the cap.
  size_t footprints_emptied() const { return fp_emptied_; }

 private:
  bool track_session(int64_t t);
  void reset_session(int64_t session);
  Bar& open_bar(double price, int64_t start, bool seeded);
  void apply_caps();
  void update_vwap(Bar& bar, int64_t t, double price, double qty);
  Bar& back() { return bars_.back(); }

  SeriesSerial serial_;
  std::string tf_;
  Kind kind_;
  int64_t param_;
  double tick_size_;
  int max_bars_;
  int max_footprint_bars_;
  int vwap2_minutes_;
  bool session_anchor_;
  SessionStartFn session_fn_;

  // Bars live in bars_[head_..]: dropping the oldest bar only advances head_,
  // and the dead prefix is compacted away once it outgrows the live bars, so the
  // bar list is a bounded queue that stays contiguous.
  std::vector<Bar> bars_;
  size_t head_ = 0;
  size_t fp_emptied_ = 0;  // leading live bars whose footprint was emptied

  int64_t cum_delta_ = 0;
  double range_price_ = 0.0;
  int64_t interval_ms_ = 0;
  int64_t volume_target_ = 0;

  int64_t session_ = 0;
  double s_pv_ = 0.0, s_v_ = 0.0, s_p2v_ = 0.0;
  int64_t vwap2_period_ms_ = 0;
  int64_t vwap2_anchor_ = 0;
  double s2_pv_ = 0.0, s2_v_ = 0.0, s2_p2v_ = 0.0;
};

// A new series fed with every print of the view, oldest first (no candles).
Series build_series(std::string tf, std::string_view kind, int64_t param, double tick_size,
                    const market::PrintView& prints, int max_bars = DEFAULT_MAX_BARS,
                    int max_footprint_bars = DEFAULT_MAX_FOOTPRINT_BARS,
                    int vwap2_minutes = DEFAULT_VWAP2_MINUTES, bool session_anchor = false,
                    SessionStartFn session_start = nullptr);

}  // namespace qzv::series
