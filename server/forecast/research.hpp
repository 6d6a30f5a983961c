#pragma once
// Indicators and price levels over bar columns. Not-a-number marks a missing value.
// Beside the true range (on which the strategy engine's ATR rests) a family of level
// and range statistics over a window of one-minute bars: levels with strengths, how
// far the market usually runs within 15 bars, which of two targets is touched first,
// a three-vote bias and two target scenarios.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::research {

// True range per bar: high - low, widened from the second bar on by the gaps to the
// previous close. A missing close spoils the next bar's range, not its own.
std::vector<double> true_range(const std::vector<double>& high, const std::vector<double>& low,
                               const std::vector<double>& close);

// A window of bars, oldest first; every column has one value per bar.
struct Bars {
  std::vector<int64_t> ts;  // bar open, epoch seconds
  std::vector<double> open, high, low, close, volume;
  size_t size() const { return close.size(); }
};

inline constexpr int64_t SESSION_SHIFT_S = 25200;  // moves the 17:00 session start onto a day boundary
inline constexpr int HORIZON = 15;
inline constexpr int ATR_WINDOW = 15;

struct Level {
  double price = 0.0;
  std::set<std::string> kinds;  // "swing", "round", "poc", "fib:<name>", "pivot:<name>", "anchor:<name>"
  int64_t touches = 0;
  int64_t last_touch_age = 1000000000;
  double strength = 0.0;
};

// Ordered name-to-price lists (fib levels, pivots, anchors).
using Named = std::vector<std::pair<std::string, double>>;

std::vector<double> ewm(const std::vector<double>& values, double alpha);
std::vector<double> ema(const std::vector<double>& values, double span);
std::vector<double> atr(const Bars& bars, int period = 14);

struct Swings {
  std::vector<size_t> highs, lows;
};
Swings swing_points(const std::vector<double>& high, const std::vector<double>& low, int left = 5, int right = 5);

struct Cluster {
  std::vector<std::pair<size_t, double>> points;
  double mean = 0.0;
};
std::vector<Cluster> cluster(const std::vector<std::pair<size_t, double>>& points, double tolerance);

double nice_step(double price, double atr);
std::vector<double> round_number_levels(double price, double atr);
Named fib_levels(const std::vector<double>& high, const std::vector<double>& low, int lookback = 150);
Named pivot_points(double high, double low, double close);

// Offsets of America/Chicago from UTC (seconds) at each time.
std::vector<int64_t> exchange_offsets(const std::vector<int64_t>& ts);

struct Sessions {
  std::vector<int64_t> keys;               // day keys, ascending
  std::vector<std::vector<size_t>> rows;   // rows of each session
  std::vector<bool> start_seen;            // the session's first row lies near its start
  std::vector<size_t> owner;               // session of each row
};
Sessions sessions_of(const std::vector<int64_t>& ts, bool utc_days = false);
std::optional<std::vector<size_t>> prev_session_rows(const Bars& bars, bool utc_days = false);
Named session_anchors(const Bars& bars, bool utc_days = false);

std::optional<double> poc_price(const Bars& bars, int bins = 40);
std::set<std::string> families(const std::set<std::string>& kinds);
std::vector<Level> merge_levels(std::vector<Level> levels, double tol);
std::vector<Level> detect_levels(const Bars& bars, bool utc_days = false);

int decimals(double tick);
double on_tick(double value, double tick = 0.0);

std::vector<double> tr_scale(const Bars& bars, int window = ATR_WINDOW);
// {method, samples, scale, upP75, downP75, upMedian, downMedian, upHeld, downHeld,
// bothHeld}; empty without a full window.
json reach(const Bars& bars, int horizon = HORIZON);
// {longFirst, shortFirst, neither, sameBar, samples}; empty when nothing can be measured.
json target_odds(const Bars& bars, const json& reach_result, double up_distance, double down_distance,
                 int horizon = HORIZON);
// {score, bias, emaStack, rangePos, upShare, rangeHigh, rangeLow}.
json bias(const Bars& bars);
std::optional<double> snap(double target, const std::vector<Level>& levels, double last, bool up);
json scenarios(double last, const json& reach_result, const std::vector<Level>& levels, const json& bias_result,
               double tick = 0.0);

// Linear interpolation between order statistics at (n - 1) * p / 100; NaN for no values.
double percentile(std::vector<double> values, double p);

}  // namespace qzv::research
