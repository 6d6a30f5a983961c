#pragma once
// Order-flow engines on the raw print stream of one contract: labelling of big
// trades (stop run, initiative, absorption, plain big), iceberg clusters (many small
// prints of one side at one level within a short window) and sweeps (one side
// eating successive book levels within milliseconds). FlowEngine combines them for
// the market state: one call per print, constant time.
//
// An engine belongs to the thread that feeds it; it has no lock of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::config {
class Settings;
}  // namespace qzv::config

namespace qzv::flow {

// Labels of big-trade markers.
inline constexpr std::string_view BIG = "big";
inline constexpr std::string_view ABSORPTION = "abs";
inline constexpr std::string_view INITIATIVE = "init";
inline constexpr std::string_view STOPRUN = "stop";
inline constexpr std::string_view SWEEP = "sweep";
inline constexpr std::string_view ICEBERG = "ice";

// Number of recent print sizes whose mean is the "recent average" of a spike.
inline constexpr int RECENT_VOLUME_LOOKBACK = 20;

// Tunables; the defaults equal the defaults of the flow_* settings.
struct FlowParams {
  int64_t absorption_ticks = 2;     // largest move in ticks for absorption
  int64_t initiative_ticks = 3;     // smallest move in ticks for initiative
  int64_t stoprun_ticks = 5;        // largest distance from the day extreme for a near stop run
  double stoprun_mult = 2.0;        // a spike is at least this multiple of the recent average
  bool delta_confirm = true;        // initiative/absorption need the minute's delta to agree
  int64_t iceberg_ms = 500;         // iceberg window
  int64_t iceberg_min_trades = 3;   // fewest prints of an iceberg
  int64_t iceberg_small_print = 25; // largest average print of an iceberg; <= 0 turns the test off
  bool sweep_enabled = true;
  int64_t sweep_ms = 8;             // sweep window
  int64_t sweep_min_qty = 20;
  int64_t sweep_min_trades = 3;
  int64_t sweep_gap_ticks = 4;      // largest step between sweep prints; <= 0 means no limit
  bool operator==(const FlowParams&) const = default;
};

// The parameters from the flow_* settings; a value of the wrong type keeps the default.
FlowParams flow_params(const config::Settings& settings);

// The label of one big trade, by a cascade: breakout stop run, initiative, near stop
// run, absorption, plain big. `bar_delta` is the running minute's delta.
std::string_view classify(double price, int64_t qty, bool is_buy, double prev_price, double day_high,
                          double day_low, double recent_avg, int64_t bar_delta, double tick,
                          const FlowParams& params);

// One running iceberg cluster.
struct IceCluster {
  double price = 0.0;      // volume-weighted price
  double price_sum = 0.0;  // sum of price * quantity
  int64_t volume = 0;
  int64_t trades = 0;
  int64_t max_print = 0;
  int64_t min_print = 0;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  bool is_buy = false;
};

class IcebergAggregator {
 public:
  IcebergAggregator(int64_t window_ms, double tick);
  // Feeds one print of a known side; answers the clusters this print closed (the
  // active cluster of its side when the print does not join it, then stale clusters
  // of the buy and the sell side).
  std::vector<IceCluster> on_print(int64_t ts, double price, int64_t qty, bool is_buy);

 private:
  int64_t window_;
  double tick_;
  std::optional<IceCluster> buy_;
  std::optional<IceCluster> sell_;
};

// One running sweep.
struct Sweep {
  bool is_buy = false;
  double first_price = 0.0;
  double last_price = 0.0;
  double min_price = 0.0;
  double max_price = 0.0;
  int64_t volume = 0;
  int64_t trades = 0;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
};

class SweepAggregator {
 public:
  SweepAggregator(int64_t window_ms, int64_t min_qty, int64_t min_trades, double tick, int64_t gap_ticks);
  // Feeds one print of a known side; answers the sweep it finished when that one
  // qualifies (enough volume and prints, spanning at least one tick).
  std::optional<Sweep> on_print(int64_t ts, double price, int64_t qty, bool is_buy);

 private:
  std::optional<Sweep> finish();

  int64_t window_;
  int64_t min_qty_;
  int64_t min_trades_;
  double tick_;
  int64_t gap_ticks_;
  std::optional<Sweep> run_;
};

// What one print gives: the label of its own big-trade marker (none when it is not a
// big trade) and the finished cluster markers, icebergs first, then the sweep.
struct FlowResult {
  std::optional<std::string_view> label;
  std::vector<json> markers;
};

class FlowEngine {
 public:
  // The threshold and the upper bound (0 = none) are read through functions so that
  // the engine sees the same values as the market state's own marker cut.
  using Gauge = std::function<int64_t()>;

  FlowEngine(double tick, FlowParams params, Gauge threshold, Gauge upper);

  // side: +1 buy, -1 sell, 0 unknown. The day extremes already include this print.
  FlowResult on_print(int64_t ts, double price, int64_t qty, int side, std::optional<double> day_high,
                      std::optional<double> day_low);

  // Buy minus sell volume of the current epoch minute.
  int64_t minute_delta() const { return minute_buy_ - minute_sell_; }

  double tick() const { return tick_; }
  const FlowParams& params() const { return params_; }

 private:
  double tick_;
  FlowParams params_;
  Gauge threshold_;
  Gauge upper_;
  IcebergAggregator ice_;
  SweepAggregator sweep_;
  int64_t recent_[RECENT_VOLUME_LOOKBACK] = {};
  int recent_count_ = 0;
  int recent_next_ = 0;
  int64_t recent_sum_ = 0;
  double last_price_ = 0.0;
  int64_t minute_ = -1;
  int64_t minute_buy_ = 0;
  int64_t minute_sell_ = 0;
};

// The big-trade marker of one print: {ts, p, q, s} plus k = label unless the label
// is empty or "big".
json print_marker(int64_t ts, double price, int64_t qty, int side, std::string_view label = {});

}  // namespace qzv::flow
