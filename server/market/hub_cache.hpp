#pragma once
// Pieces of the series cache that need no market state: the candle records the
// bridges send, the bar cap of a series and the build of a series from stored
// prints and minute candles. Pure; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "market/prints.hpp"
#include "market/series.hpp"

namespace qzv::hub {

// A minute candle row: (ts, open, high, low, close, volume[, buy volume[, trades]]).
struct Candle {
  int64_t ts = 0;
  double o = 0, h = 0, l = 0, c = 0;
  int64_t v = 0;
  std::optional<int64_t> bv;
  std::optional<int64_t> nt;
};
// A daily bar {ts, o, h, l, c, v}.
struct DailyCandle {
  int64_t ts = 0;
  double o = 0, h = 0, l = 0, c = 0;
  double v = 0;
};
using CandleList = std::vector<Candle>;
using DailyList = std::vector<DailyCandle>;

// The bar cap of a series: `max_bars_per_series` (range and volume series, time
// series under a minute, and any base below the built-in 4000 keep the base); time
// series of a minute and more widen with the history window: days = history_days
// (3 when unreadable), raised to hist_window_days, bounded 1..30; need = days *
// 86400 div param + 60; cap = max(base, min(30000, need)).
int64_t bar_cap(const config::Settings& settings, const config::Timeframe& tf, int64_t hist_window_days);

// A new series of the timeframe from the prints of the view and the minute candles
// (time series of a minute and more only; a candle whose minute holds a print is
// left out, the rest interleave with the prints by time).
std::unique_ptr<series::Series> build_series_from(const config::Settings& settings, const config::Timeframe& tf,
                                                  double tick_size, int64_t hist_window_days,
                                                  const market::PrintView& prints, const CandleList* candles);

}  // namespace qzv::hub
