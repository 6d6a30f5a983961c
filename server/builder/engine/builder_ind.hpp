#pragma once
// Bar rows and the indicator arithmetic every bar-based node rests on. Pure functions
// over plain values: no live series, clock or setting. Unknown is an empty optional.
#include <optional>
#include <vector>

#include "builder/engine/builder_node.hpp"

namespace qzv::series {
struct Bar;
}

namespace qzv::builder_ind {

using builder::BarRow;
using builder::RowPtr;
using Series = std::vector<std::optional<double>>;

constexpr double SP_RISE_FULL = 2.5;
constexpr int SP_MIN_TRADES = 5;

// One closed bar as a row; each row depends on its own bar alone, so callers may keep
// the rows of bars that no longer change.
RowPtr row_of(const series::Bar& bar);
std::vector<RowPtr> rows_of(const std::vector<series::Bar>& bars);

// The exact sum of the values rounded once (the indicators' means and seeds).
double exact_sum(const double* xs, size_t n);
inline double exact_sum(const std::vector<double>& xs) { return exact_sum(xs.data(), xs.size()); }
// A plain left-to-right sum, for callers that must match a browser's arithmetic.
double plain_sum(const std::vector<double>& xs);

// Newest element, unknown for an empty list or an unknown newest element.
std::optional<double> last(const Series& xs);

// Lengths are cut to whole numbers; below 1 or not a number gives all unknown.
Series sma(const Series& xs, double length);
Series ema(const Series& xs, double length);
Series rma(const Series& xs, double length);
Series rsi(const Series& xs, double length = 14);
Series stdev(const Series& xs, double length);
Series highest(const Series& xs, double length);
Series lowest(const Series& xs, double length);

struct Macd {
  Series line, signal, hist;
};
Macd macd(const Series& xs, double fast = 12, double slow = 26, double signal = 9);

struct Bands {
  Series upper, mid, lower;
};
Bands bollinger(const Series& xs, double length = 20, std::optional<double> mult = 2.0);

Series atr(const Series& high, const Series& low, const Series& close, double length = 14);

struct SpeedTrend {
  double vps = 0, base = 0, ratio = 0, delta = 0, trades = 0, from = 0, to = 0;
};
// The newest speed window against the mean of the older ones.
std::optional<SpeedTrend> speed_trend(const json& windows);
// A field read as a browser reads a number from JSON (NaN when it is not one).
double browser_number(const json* v);

}  // namespace qzv::builder_ind
