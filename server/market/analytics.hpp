#pragma once
// Pure order-flow functions on print arrays and price-level profiles: the profile of
// a print window with POC, value area and high/low-volume nodes, the automatic
// big-trade threshold and the big-trade list, the speed of the tape, the delta by
// trade size per bar, the session levels and the nearest volume nodes.
//
// They keep no state, take no lock and do no I/O, so the event loop and worker
// threads call them alike; none throws on empty input. Print arrays are ordered by
// time ascending (the binary searches rely on it); a print window is the half-open
// index range [start, end), clamped to the arrays. Levels are price ticks: the price
// divided by the tick size, rounded half to even.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "market/prints.hpp"
#include "platform/json_out.hpp"

namespace qzv::series {
class Series;
class Footprint;
}  // namespace qzv::series

namespace qzv::analytics {

using market::PrintView;

// The price tick of a price (0 without a positive tick).
int64_t price_tick(double price, double tick);

// Index of the nearest-rank percentile p of a sorted sample of `count` elements:
// the integer part of count * p, at most the last element (count > 0).
size_t nearest_rank_index(size_t count, double p);

// ---- profiles ---------------------------------------------------------------------

// One row of a volume profile: [price tick, bid volume, ask volume, total, trades].
// Bid is the sell-aggressor volume, ask the buy-aggressor volume; a print of unknown
// side gives quantity div 2 to the bid and the rest to the ask.
struct ProfileRow {
  int64_t tick = 0;
  int64_t bid = 0;
  int64_t ask = 0;
  int64_t total = 0;
  int64_t trades = 0;
  bool operator==(const ProfileRow&) const = default;
};
json to_json(const ProfileRow& row);  // [tick, bid, ask, total, trades]
json to_json(std::span<const ProfileRow> rows);

struct ValueArea {
  std::optional<int64_t> poc;
  std::optional<int64_t> vah;
  std::optional<int64_t> val;
  bool operator==(const ValueArea&) const = default;
};

// POC, value-area high and low of rows sorted by tick. The POC is `poc_index` when
// it lies within the rows, else the first row with the largest total; the area grows
// from it by pairs of rows, ties going up, until it holds pct percent of the volume.
ValueArea value_area(std::span<const ProfileRow> rows, double pct = 70.0,
                     std::optional<size_t> poc_index = std::nullopt);

// A profile row with a float weight (volume spread over ticks, composite rows).
struct WeightedRow {
  int64_t tick = 0;
  double weight = 0.0;
};
// The same algorithm over float weights.
ValueArea value_area(std::span<const WeightedRow> rows, double pct = 70.0,
                     std::optional<size_t> poc_index = std::nullopt);

struct Nodes {
  std::vector<int64_t> peaks;    // high-volume nodes, ascending ticks
  std::vector<int64_t> valleys;  // low-volume nodes, ascending ticks
  bool operator==(const Nodes&) const = default;
};

// High- and low-volume nodes: a row that holds the maximum of its 2s+1 neighbourhood
// and exceeds avg * peak_factor is a peak; otherwise one that holds the minimum and
// lies below avg * valley_factor is a valley. The s rows at either end never are.
Nodes peaks_and_valleys(std::span<const ProfileRow> rows, int64_t sensitivity = 4, double peak_factor = 1.8,
                        double valley_factor = 0.3);
// The same test over float weights.
Nodes peaks_and_valleys(std::span<const WeightedRow> rows, int64_t sensitivity = 4, double peak_factor = 1.8,
                        double valley_factor = 0.3);

// Filters and labels of profile_from_ticks; a zero means "not set".
struct ProfileOptions {
  int64_t group_ticks = 1;       // ticks per row; below 1 counts as 1
  double value_area_pct = 70.0;
  int64_t min_size = 0;          // skip prints below this size
  int64_t max_size = 0;          // skip prints above this size
  double price_from = 0.0;       // lower band edge (a half tick below it still counts)
  double price_to = 0.0;         // upper band edge (a half tick above it still counts)
  int64_t window_from = 0;       // the window asked for, reported in `from`
  int64_t window_to = 0;         // reported in `to`
};

struct ProfilePayload {
  std::vector<ProfileRow> levels;
  double tick_size = 0.0;
  int64_t group = 1;
  int64_t total = 0;
  ValueArea va;
  Nodes nodes;
  int64_t from = 0;
  int64_t to = 0;
  int64_t coverage_from = 0;  // time of the first print of the index window, 0 when empty
  int64_t coverage_to = 0;    // time of the last print of the index window, 0 when empty
};
// {levels, tickSize, group, total, poc, vah, val, peaks, valleys, from, to,
//  coverageFrom, coverageTo}; callers add their own keys after these.
json to_json(const ProfilePayload& p);

ProfilePayload profile_from_ticks(const PrintView& prints, double tick, size_t start, size_t end,
                                  const ProfileOptions& options = {});

// ---- big trades -------------------------------------------------------------------

// The automatic big-trade threshold: the intensity's percentile ("low" 0.99,
// "medium" 0.995, "strong" 0.999; anything else counts as "medium") of the newest
// `sample` sizes, at least 2; 0 without sizes. A sample of 0 takes every size.
int64_t auto_big_trade_threshold(std::span<const int32_t> sizes, std::string_view intensity = "medium",
                                 size_t sample = 200000);
// The percentile of an intensity, "medium"'s for an unknown one.
double intensity_pct(std::string_view intensity);

struct BigTradeRow {
  int64_t ts = 0;
  double p = 0.0;
  int64_t q = 0;
  int s = 0;
  bool operator==(const BigTradeRow&) const = default;
};
json to_json(const BigTradeRow& row);  // {ts, p, q, s}
json to_json(std::span<const BigTradeRow> rows);

// The newest max_rows prints of the window with size >= threshold (and <= upper when
// upper is set), oldest first.
std::vector<BigTradeRow> big_trades(const PrintView& prints, int64_t threshold, size_t start, size_t end,
                                    size_t max_rows = 800, int64_t upper = 0);

// ---- speed of the tape ------------------------------------------------------------

struct SpeedWindow {
  int64_t from = 0;
  int64_t to = 0;
  int64_t vol = 0;
  int64_t buy = 0;
  int64_t sell = 0;
  int64_t delta = 0;
  int64_t trades = 0;
  double vps = 0.0;  // volume per second
  double tps = 0.0;  // prints per second
};
json to_json(const SpeedWindow& w);  // {from, to, vol, buy, sell, delta, trades, vps, tps}
json to_json(std::span<const SpeedWindow> ws);

// `windows` consecutive windows of window_s seconds ending at now, oldest first.
// Both edges are inclusive: a print on the boundary of two windows counts in both.
std::vector<SpeedWindow> speed_of_tape(const PrintView& prints, int64_t now, int64_t window_s = 10,
                                       int64_t windows = 3);

// ---- delta by trade size ----------------------------------------------------------

// Sizes lo..hi inclusive; hi <= 0 leaves the upper end open.
struct SizeRange {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const SizeRange&) const = default;
};

struct DeltaRangesAnswer {
  std::vector<int64_t> ts;                  // bar start times
  std::vector<std::vector<int64_t>> delta;  // per bar, one signed volume per range
  std::vector<std::vector<int64_t>> vol;    // per bar, one volume per range
  std::vector<SizeRange> ranges;
};
// {ts, delta, vol, ranges}; without bars {bars: [], ranges}.
json to_json(const DeltaRangesAnswer& a);

// Per bar (the newest `limit` of `bar_starts`, all when limit is 0) and per size
// range: buy minus sell volume and the volume of the prints of that size. A print
// belongs to every range it fits; the last bar takes every later print.
DeltaRangesAnswer delta_ranges(std::span<const int64_t> bar_starts, const PrintView& prints,
                               std::span<const SizeRange> ranges, size_t limit = 400);
DeltaRangesAnswer delta_ranges(const series::Series& series, const PrintView& prints,
                               std::span<const SizeRange> ranges, size_t limit = 400);

// ---- session levels ---------------------------------------------------------------

// A daily bar of the platform.
struct DailyBar {
  double o = 0.0;
  double h = 0.0;
  double l = 0.0;
  double c = 0.0;
};

struct LevelsPayload {
  std::optional<double> open, high, low, last;
  std::optional<double> prev_open, prev_high, prev_low, prev_close;
  int64_t session_start = 0;
};
// {open, high, low, last, prevOpen, prevHigh, prevLow, prevClose, sessionStart}.
json to_json(const LevelsPayload& l);

// Today's open, high, low and last from the prints since session_start (only `last`
// with skip_today); daily bars (newest last) fill what the prints left open and give
// the previous session; without daily bars the prints from prev_session_start (when
// set) up to session_start do.
LevelsPayload session_levels(const PrintView& prints, int64_t session_start, int64_t prev_session_start,
                             std::span<const DailyBar> daily = {}, bool skip_today = false);

// ---- nearest volume nodes ---------------------------------------------------------

struct NearestNodes {
  std::optional<int64_t> peak_above, peak_below, valley_above, valley_below;
  bool operator==(const NearestNodes&) const = default;
};
// {peakAbove, peakBelow, valleyAbove, valleyBelow}.
json to_json(const NearestNodes& n);

// The nearest peak and valley at or above and below the price tick, among the nodes
// that the profile still holds (`available` ticks, any order); a node on the price
// tick counts on both sides.
NearestNodes nearest_nodes(std::span<const int64_t> available, std::optional<int64_t> tick,
                           std::span<const int64_t> peaks, std::span<const int64_t> valleys);
NearestNodes nearest_nodes(std::span<const ProfileRow> rows, std::optional<int64_t> tick,
                           std::span<const int64_t> peaks, std::span<const int64_t> valleys);
NearestNodes nearest_nodes(const series::Footprint& footprint, std::optional<int64_t> tick,
                           std::span<const int64_t> peaks, std::span<const int64_t> valleys);
// The same on JSON values: the profile is a list of rows (the first element of a row
// list is its tick, a bare number counts as a tick) or a footprint map keyed by tick;
// anything else holds no ticks. Node lists keep their numbers (as integers) only.
NearestNodes nearest_nodes(const json& profile, const json& tick, const json& peaks, const json& valleys);

}  // namespace qzv::analytics
