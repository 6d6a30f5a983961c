#include "market/flow.hpp"

#include <algorithm>
#include <cmath>

#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::flow {

namespace {

constexpr int64_t MINUTE_MS = 60'000;
// A stale iceberg cluster closes once its last print is this many windows old.
constexpr double ICEBERG_STALE_WINDOWS = 1.5;
// A running sweep ends once the tape stays quiet for this many windows.
constexpr int64_t SWEEP_STALE_WINDOWS = 2;
// Quotients within this many ticks of a whole number count as that number.
constexpr double TICK_SNAP = 1e-6;

// Distance of two prices in ticks (0 without a tick). Prices on the grid of a
// decimal tick (0.1, 0.01) differ by a whole number of ticks only up to the binary
// representation error, so a near-whole quotient is snapped: "3 ticks" must test
// as 3 on every instrument, not as 2.9999999999971578.
double ticks_between(double a, double b, double tick) {
  if (!(tick > 0.0)) return 0.0;
  double t = std::abs(a - b) / tick;
  double whole = pyfmt::round_half_even(t);
  return std::abs(t - whole) <= TICK_SNAP ? whole : t;
}

// |a - b| <= n ticks.
bool within_ticks(double a, double b, double n, double tick) {
  if (tick > 0.0) return ticks_between(a, b, tick) <= n;
  return std::abs(a - b) <= n * tick;
}

IceCluster start_cluster(int64_t ts, double price, int64_t qty, bool is_buy) {
  IceCluster c;
  c.price = price;
  c.price_sum = price * static_cast<double>(qty);
  c.volume = qty;
  c.trades = 1;
  c.max_print = qty;
  c.min_print = qty;
  c.first_ts = ts;
  c.last_ts = ts;
  c.is_buy = is_buy;
  return c;
}

Sweep start_sweep(int64_t ts, double price, int64_t qty, bool is_buy) {
  Sweep s;
  s.is_buy = is_buy;
  s.first_price = s.last_price = s.min_price = s.max_price = price;
  s.volume = qty;
  s.trades = 1;
  s.first_ts = s.last_ts = ts;
  return s;
}

}  // namespace

FlowParams flow_params(const config::Settings& settings) {
  const FlowParams d;
  FlowParams p;
  p.absorption_ticks = settings.integer("flow_absorption_ticks", d.absorption_ticks);
  p.initiative_ticks = settings.integer("flow_initiative_ticks", d.initiative_ticks);
  p.stoprun_ticks = settings.integer("flow_stoprun_ticks", d.stoprun_ticks);
  p.stoprun_mult = settings.number("flow_stoprun_mult", d.stoprun_mult);
  p.delta_confirm = settings.flag("flow_delta_confirm");
  p.iceberg_ms = settings.integer("flow_iceberg_ms", d.iceberg_ms);
  p.iceberg_min_trades = settings.integer("flow_iceberg_min_trades", d.iceberg_min_trades);
  p.iceberg_small_print = settings.integer("flow_iceberg_small_print", d.iceberg_small_print);
  p.sweep_enabled = settings.flag("flow_sweep_enabled");
  p.sweep_ms = settings.integer("flow_sweep_ms", d.sweep_ms);
  p.sweep_min_qty = settings.integer("flow_sweep_min_qty", d.sweep_min_qty);
  p.sweep_min_trades = settings.integer("flow_sweep_min_trades", d.sweep_min_trades);
  p.sweep_gap_ticks = settings.integer("flow_sweep_gap_ticks", d.sweep_gap_ticks);
  return p;
}

std::string_view classify(double price, int64_t qty, bool is_buy, double prev_price, double day_high,
                          double day_low, double recent_avg, int64_t bar_delta, double tick,
                          const FlowParams& params) {
  const double price_delta = price - prev_price;
  const double moved = ticks_between(price, prev_price, tick);
  const bool spike = static_cast<double>(qty) >= recent_avg * params.stoprun_mult;
  const bool moved_with = (is_buy && price_delta > 0.0) || (!is_buy && price_delta < 0.0);

  // Breakout stop run: the trade takes out the session extreme with size.
  if (is_buy && price >= day_high && spike) return STOPRUN;
  if (!is_buy && price <= day_low && spike) return STOPRUN;

  // Initiative comes before the near stop run: otherwise every fast run close to the
  // high would read as a stop run.
  if (moved >= static_cast<double>(params.initiative_ticks) && moved_with) {
    if (!params.delta_confirm || (is_buy ? bar_delta > 0 : bar_delta < 0)) return INITIATIVE;
  }

  if (tick > 0.0 && spike) {
    const double limit = static_cast<double>(params.stoprun_ticks);
    if (is_buy && price < day_high && ticks_between(day_high, price, tick) <= limit) return STOPRUN;
    if (!is_buy && price > day_low && ticks_between(price, day_low, tick) <= limit) return STOPRUN;
  }

  // Absorption: the price stands while the delta pushes against the trade.
  if (moved <= static_cast<double>(params.absorption_ticks)) {
    if (!params.delta_confirm || (is_buy ? bar_delta < 0 : bar_delta > 0)) return ABSORPTION;
  }
  return BIG;
}

// ---------------------------------------------------------------------------------

IcebergAggregator::IcebergAggregator(int64_t window_ms, double tick)
    : window_(std::max<int64_t>(1, window_ms)), tick_(tick) {}

std::vector<IceCluster> IcebergAggregator::on_print(int64_t ts, double price, int64_t qty, bool is_buy) {
  std::vector<IceCluster> closed;
  std::optional<IceCluster>& active = is_buy ? buy_ : sell_;
  if (!active) {
    active = start_cluster(ts, price, qty, is_buy);
  } else if (within_ticks(price, active->price, 1.0, tick_) && ts - active->last_ts <= window_) {
    IceCluster& c = *active;
    c.price_sum += price * static_cast<double>(qty);
    c.volume += qty;
    c.trades += 1;
    if (c.volume != 0) c.price = c.price_sum / static_cast<double>(c.volume);
    c.last_ts = ts;
    c.max_print = std::max(c.max_print, qty);
    c.min_print = std::min(c.min_print, qty);
  } else {
    closed.push_back(*active);
    active = start_cluster(ts, price, qty, is_buy);
  }

  // No timer: a stale cluster closes at the next print of either side.
  const double stale = ICEBERG_STALE_WINDOWS * static_cast<double>(window_);
  for (std::optional<IceCluster>* side : {&buy_, &sell_}) {
    if (*side && static_cast<double>(ts - (*side)->last_ts) > stale) {
      closed.push_back(**side);
      side->reset();
    }
  }
  return closed;
}

// ---------------------------------------------------------------------------------

SweepAggregator::SweepAggregator(int64_t window_ms, int64_t min_qty, int64_t min_trades, double tick,
                                 int64_t gap_ticks)
    : window_(std::max<int64_t>(1, window_ms)),
      min_qty_(min_qty),
      min_trades_(min_trades),
      tick_(tick),
      gap_ticks_(gap_ticks) {}

std::optional<Sweep> SweepAggregator::finish() {
  std::optional<Sweep> s = std::move(run_);
  run_.reset();
  if (!s) return std::nullopt;
  if (s->volume < min_qty_ || s->trades < min_trades_) return std::nullopt;
  // A fast series on a single level is no sweep through the book.
  const bool spans_a_tick = tick_ > 0.0 ? ticks_between(s->max_price, s->min_price, tick_) >= 1.0
                                        : s->max_price - s->min_price >= tick_;
  if (!spans_a_tick) return std::nullopt;
  return s;
}

std::optional<Sweep> SweepAggregator::on_print(int64_t ts, double price, int64_t qty, bool is_buy) {
  std::optional<Sweep> answer;
  if (run_ && ts - run_->last_ts > SWEEP_STALE_WINDOWS * window_) answer = finish();
  if (!run_) {
    run_ = start_sweep(ts, price, qty, is_buy);
    return answer;
  }
  Sweep& s = *run_;
  const bool sequential = is_buy ? price >= s.last_price : price <= s.last_price;
  const bool step_ok =
      gap_ticks_ <= 0 || within_ticks(price, s.last_price, static_cast<double>(gap_ticks_), tick_);
  if (is_buy == s.is_buy && ts - s.last_ts <= window_ && sequential && step_ok) {
    s.volume += qty;
    s.trades += 1;
    s.last_price = price;
    s.last_ts = ts;
    s.min_price = std::min(s.min_price, price);
    s.max_price = std::max(s.max_price, price);
    return std::nullopt;
  }
  answer = finish();
  run_ = start_sweep(ts, price, qty, is_buy);
  return answer;
}

// ---------------------------------------------------------------------------------

json print_marker(int64_t ts, double price, int64_t qty, int side, std::string_view label) {
  json m = json::object();
  m["ts"] = ts;
  m["p"] = price;
  m["q"] = qty;
  m["s"] = side;
  if (!label.empty() && label != BIG) m["k"] = std::string(label);
  return m;
}

FlowEngine::FlowEngine(double tick, FlowParams params, Gauge threshold, Gauge upper)
    : tick_(tick),
      params_(params),
      threshold_(std::move(threshold)),
      upper_(std::move(upper)),
      ice_(params.iceberg_ms, tick),
      sweep_(params.sweep_ms, params.sweep_min_qty, params.sweep_min_trades, tick, params.sweep_gap_ticks) {}

FlowResult FlowEngine::on_print(int64_t ts, double price, int64_t qty, int side,
                                std::optional<double> day_high, std::optional<double> day_low) {
  FlowResult result;

  // The running minute: the server has no chart timeframe for the engine, so the
  // delta confirmation uses whole epoch minutes.
  const int64_t m = pyfmt::floor_div(ts, MINUTE_MS);
  if (m != minute_) {
    minute_ = m;
    minute_buy_ = 0;
    minute_sell_ = 0;
  }
  if (side > 0) minute_buy_ += qty;
  else if (side < 0) minute_sell_ += qty;

  // One reading of each gauge per print, so the label and the clusters of this print
  // are cut at the same values.
  const int64_t threshold = threshold_ ? threshold_() : 0;
  const int64_t upper = upper_ ? upper_() : 0;

  double recent_avg;
  if (recent_count_ > 0) {
    recent_avg = static_cast<double>(recent_sum_) / recent_count_;
  } else {
    recent_avg = static_cast<double>(threshold > 0 ? threshold : qty);
  }
  if (recent_count_ == RECENT_VOLUME_LOOKBACK) {
    recent_sum_ -= recent_[recent_next_];
  } else {
    ++recent_count_;
  }
  recent_[recent_next_] = qty;
  recent_sum_ += qty;
  recent_next_ = (recent_next_ + 1) % RECENT_VOLUME_LOOKBACK;

  const double prev = last_price_ > 0.0 ? last_price_ : price;
  last_price_ = price;

  const bool extremes = day_high.has_value() && day_low.has_value();
  if (threshold > 0 && qty >= threshold && (upper == 0 || qty <= upper)) {
    if (side == 0 || !extremes) {
      result.label = BIG;
    } else {
      result.label = classify(price, qty, side > 0, prev, *day_high, *day_low, recent_avg, minute_delta(),
                              tick_, params_);
    }
  }

  if (side == 0) return result;
  const bool is_buy = side > 0;

  for (const IceCluster& c : ice_.on_print(ts, price, qty, is_buy)) {
    if (threshold <= 0 || c.volume < threshold || c.trades < params_.iceberg_min_trades) continue;
    if (params_.iceberg_small_print > 0) {
      const double avg = static_cast<double>(c.volume) / static_cast<double>(c.trades);
      if (avg > static_cast<double>(params_.iceberg_small_print)) continue;
    } else if (c.trades < 2 * params_.iceberg_min_trades) {
      continue;
    }
    std::string_view label;
    if (extremes) {
      label = classify(c.price, c.volume, c.is_buy, price, *day_high, *day_low, recent_avg, minute_delta(),
                       tick_, params_);
    }
    json marker = print_marker(ts, c.price, c.volume, c.is_buy ? 1 : -1, label);
    marker["n"] = c.trades;
    marker["ice"] = 1;
    result.markers.push_back(std::move(marker));
  }

  if (params_.sweep_enabled) {
    if (std::optional<Sweep> s = sweep_.on_print(ts, price, qty, is_buy)) {
      json marker = print_marker(ts, (s->min_price + s->max_price) / 2.0, s->volume, s->is_buy ? 1 : -1, SWEEP);
      marker["n"] = s->trades;
      marker["lo"] = s->min_price;
      marker["hi"] = s->max_price;
      result.markers.push_back(std::move(marker));
    }
  }
  return result;
}

}  // namespace qzv::flow
