#pragma once
// A synthetic CME market of consecutive trading days in the column form of the
// public candle client: daily, 15-minute and 5-minute candles whose prices and
// volumes follow fixed formulas, so that profiles, ties and levels can be worked
// out by hand. The default options give the eight-day "NQ-8" series (tick 0.25).
#include <cstdint>

#include "analytics/tvdata.hpp"

namespace qzv::testing {

struct DayCandlesOptions {
  int year = 2026, month = 2, day = 23;  // first trading date (a weekday)
  int days = 8;                          // trading days, weekdays only
  double tick = 0.25;
  // Intraday candles stop before this instant (seconds); 0: complete days only.
  int64_t cutoff_s = 1772640000;  // 2026-03-04 10:00 CT
  int adjusted_day = 3;           // daily candle moved by adjust_by (-1: none)
  double adjust_by = 297.25;
  int m15_from = 0;       // first day with 15-minute candles
  int five_from = 4;      // first day with 5-minute candles
  int five_low_day = 6;   // day whose 5-minute prices lie five_low ticks lower (-1: none)
  int five_low = 5;
};

struct DayCandles {
  tvdata::Candles daily, m15, m5;
};

DayCandles day_candles(const DayCandlesOptions& options = {});

}  // namespace qzv::testing
