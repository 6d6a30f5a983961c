#pragma once
// Pure order-flow functions on bars: the M-Effort indicator with its effort zones,
// the statistics row of one bar, the delta traded since a bar's extremes, diagonal
// footprint imbalances and their stacked runs, and four regime measures (average
// true range, range percentile, cumulative-delta slope, delta and volume z-scores).
//
// Like the print functions they keep no state, take no lock and do no I/O; the
// event loop and worker threads call them alike. Short series answer 0 (or 0.0)
// rather than nothing, as the callers expect a number.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "market/series.hpp"
#include "platform/json_out.hpp"

namespace qzv::analytics {

using series::Bar;
using series::Footprint;

// ---- M-Effort ---------------------------------------------------------------------

struct MEffortParams {
  int length = 21;            // EMA of the raw effort balance, and the adaptive average
  double threshold = 0.6;     // |normalised bias| beyond it flags the bar
  int limit = 600;            // newest bars taken (all when <= 0)
  int pivot_width = 3;        // bars on each side of a swing pivot
  double effort_pct = 0.7;    // a pivot's effort must beat this percentile of its window
  double pressure_min = 0.3;  // least normalised pressure into the pivot
  int zone_max_bars = 30;     // longest zone after its pivot
  double merge_ticks = 8;     // largest price gap of zones that merge
  double band_pct = 0.7;      // share of the pivot bar's volume inside the band
  double break_ticks = 2;     // a close this far beyond the band breaks the zone
  int effort_lookback = 120;  // bars before the pivot in the effort window
};

struct EffortZone {
  int64_t from = 0;         // start time of the first bar the zone spans
  int64_t to = 0;           // start time of the last bar
  double price_low = 0.0;   // 6 decimals
  double price_high = 0.0;  // 6 decimals
  int side = 0;             // -1 sell zone on a swing high, +1 buy zone on a swing low
  double strength = 0.0;    // 0..1, 3 decimals
  int64_t bars = 0;
  bool broken = false;      // price closed beyond the zone
  bool operator==(const EffortZone&) const = default;
};

struct MEffortResult {
  std::vector<int64_t> ts;
  std::vector<double> bias;  // normalised, -1..1, 4 decimals
  std::vector<int> zone;     // 1, -1 or 0 per bar
  std::vector<double> ma;    // adaptive moving average of the closes, 6 decimals
  std::vector<double> effort;  // volume per tick of range, 2 decimals
  std::vector<EffortZone> zones;
  double threshold = 0.0;
};

// {from, to, priceLow, priceHigh, side, strength, bars, broken}
json to_json(const EffortZone& z);
// {ts, bias, zone, ma, effort, zones, threshold}
json to_json(const MEffortResult& r);

MEffortResult m_effort(std::span<const Bar> bars, double tick_size, const MEffortParams& params = {});
inline MEffortResult m_effort(const series::Series& s, const MEffortParams& params = {}) {
  return m_effort(s.bars(), s.tick_size(), params);
}

// ---- one bar ----------------------------------------------------------------------

struct BarStatsRow {
  int64_t tot_vol = 0;
  int64_t bid_vol = 0;
  int64_t ask_vol = 0;
  double vol_per_sec = 0.0;
  int64_t delta_vol = 0;
  int64_t max_delta = 0;
  int64_t min_delta = 0;
  int64_t delta_nt = 0;
  int64_t delta_hl = 0;  // range in ticks, at least 1
  double delta_pct = 0.0;
  int64_t delta_dly = 0;
  double delta_effort = 0.0;
  int64_t tot_nt = 0;
  double time_sec = 0.0;
  double total_effort = 0.0;
  int64_t cot_h = 0;    // delta traded since the low was set
  int64_t cot_l = 0;    // delta traded since the high was set
  int64_t cot_bar = 0;  // cot_h for a bullish bar, else cot_l
  double high_ratio = 0.0;
  double low_ratio = 0.0;
  double bar_ratio = 0.0;
  bool operator==(const BarStatsRow&) const = default;
};
// {totVol, bidVol, askVol, volPerSec, deltaVol, maxDelta, minDelta, deltaNT, deltaHL,
//  deltaPct, deltaDly, deltaEffort, totNT, timeSec, totalEffort, cotH, cotL, cotBar,
//  highRatio, lowRatio, barRatio}
json to_json(const BarStatsRow& r);

BarStatsRow bar_stats(const Bar& bar, double tick_size);

// Delta traded since the bar's high and since its low were set.
struct Cot {
  int64_t from_high = 0;
  int64_t from_low = 0;
};
Cot cot(const Bar& bar);

struct Absorption {
  double at_high = 0.0;  // delta since the high: buying that lifted nothing above it
  double at_low = 0.0;
};
json to_json(const Absorption& a);  // {atHigh, atLow}
// No bar: both 0.0.
Absorption absorption(const Bar* bar);

// ---- footprint imbalances ---------------------------------------------------------

struct ImbalanceFlags {
  std::vector<int64_t> buy;     // ticks, ascending
  std::vector<int64_t> sell;
  std::vector<int64_t> single;  // levels with at most one contract
  bool operator==(const ImbalanceFlags&) const = default;
};
json to_json(const ImbalanceFlags& f);  // {buy, sell, single}

// Diagonal imbalances: the ask of a level against the bid one tick below (buy),
// the bid against the ask one tick above (sell). With include_zero a missing
// neighbour counts as 0 volume.
ImbalanceFlags imbalances(const Footprint& levels, double ratio = 3.0, int64_t min_diff = 10,
                          bool include_zero = false);

using TickRun = std::pair<int64_t, int64_t>;  // first tick, last tick
struct ImbalanceRuns {
  std::vector<TickRun> buy;
  std::vector<TickRun> sell;
  std::vector<TickRun> single;
  bool operator==(const ImbalanceRuns&) const = default;
};
json to_json(const ImbalanceRuns& r);  // {buy: [[first, last], ...], sell, single}

// Stacked imbalances: runs of neighbouring flagged ticks at least min_run long
// (below 1 counts as 1); every single-print tick appears, alone or in a run.
ImbalanceRuns imbalance_runs(const Footprint& levels, double ratio = 3.0, int64_t min_diff = 10,
                             int min_run = 3);

// ---- regime measures --------------------------------------------------------------

// Mean true range of the last min(length, bars - 1) bars, 6 decimals; 0.0 with
// fewer than two bars or a length below 1.
double atr(std::span<const Bar> bars, int length = 14);
// Share of the up to `length` bars before the last whose range is at most the
// last bar's, 4 decimals; 0.0 with fewer than two bars or a length below 1.
double range_percentile(std::span<const Bar> bars, int length = 60);

struct CvdSlope {
  double slope = 0.0;              // 2 decimals
  std::string divergence = "none";  // "bear", "bull" or "none"
  bool operator==(const CvdSlope&) const = default;
};
json to_json(const CvdSlope& s);  // {slope, divergence}
CvdSlope cvd_slope(std::span<const Bar> bars, int length = 5);

struct FlowZ {
  double delta_z = 0.0;  // 2 decimals
  double vol_z = 0.0;
  bool operator==(const FlowZ&) const = default;
};
json to_json(const FlowZ& z);  // {deltaZ, volZ}
FlowZ flow_z(std::span<const Bar> bars, int length = 20);

}  // namespace qzv::analytics
