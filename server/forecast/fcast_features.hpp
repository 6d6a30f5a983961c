#pragma once
// The two contracts the range forecast shares with the offline training tool: the
// labels (on which side a range bar was left, and when a bar may be labelled) and
// the feature schema (the ordered model input columns with their clip bounds and
// the fingerprint that ties an artefact to this build).
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market/market_hooks.hpp"
#include "market/series.hpp"
#include "platform/json_out.hpp"

#include "market/analytics.hpp"

namespace qzv::config {
struct InstrumentSpec;
}

namespace qzv::fcast_features {

struct Feature {
  std::string name;
  char group = 'A';
  char era = 'A';  // 'A' backfilled and live alike, 'B' live with quotes, book and calendar only
  std::optional<double> lo;  // nothing: unbounded on that side
  std::optional<double> hi;

  // name|group|era|lo|hi, each bound as its shortest round-trip text ("-1.0").
  std::string key() const;
};

inline constexpr int N_FEATURES = 82;
inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int64_t MAX_GAP_MS = 300000;

// The features in column order; the position is the column in every vector and artefact.
const std::vector<Feature>& FEATURE_SCHEMA();
// The keys in schema order, and key to position.
const std::vector<std::string>& FEATURE_NAMES();
const std::map<std::string, int, std::less<>>& FEATURE_INDEX();
// Clip bounds per column; infinities where a bound is missing.
const std::vector<double>& CLIP_LO();
const std::vector<double>& CLIP_HI();
// Columns of a prints-only model (era A) and of a full model (all).
const std::vector<int>& MODEL_A_COLUMNS();
const std::vector<int>& MODEL_B_COLUMNS();
// The two realised exits the chained heads read behind the 82 features.
inline constexpr std::array<std::string_view, 2> CHAIN_INPUTS = {"y1_realised", "y2_realised"};

// `count` features named prefix_0 .. prefix_{count-1} with one group, era and bounds.
std::vector<Feature> seq(std::string_view prefix, int count, char group, char era, std::optional<double> lo,
                         std::optional<double> hi);

// The text the fingerprint is taken of: "v1", a line feed, the keys joined by line feeds.
std::string fingerprint_text(std::span<const Feature> schema);
// First 12 hex digits of SHA-256 over the fingerprint text.
std::string schema_hash(std::span<const Feature> schema);
std::string schema_hash();

using Bars = std::span<const series::Bar>;

// +1 when bar k+1 opened above bar k's high, -1 below its low, nothing otherwise or
// when either bar has no prints or bar k was closed by the session cut.
std::optional<int> exit_direction(Bars bars, int64_t k);

// Bars k .. k+horizon+1 all exist, have prints, share bar k's session, none but the
// last is session-cut, and no gap between bars exceeds max_gap_ms.
bool label_valid(Bars bars, int64_t k, int horizon = 3, int64_t max_gap_ms = MAX_GAP_MS);

struct LabelRecord {
  std::vector<int> y;  // exits of bars k+1 .. k+h: 1 up, 0 down
  std::string path;    // "U"/"D", oldest first
  int net = 0;         // sum of 2y - 1
  std::vector<int64_t> dur_ms;  // start of bar k+i+1 minus start of bar k+i
};

std::optional<LabelRecord> labels(Bars bars, int64_t k, int horizon = 3);

// ---- the per-print side: tick rule and feature builder ----

inline constexpr int ROLL_SHORT = 20;
inline constexpr int ROLL = 50;
inline constexpr int ROLL_LONG = 200;
inline constexpr int TAPE_QTY_MAX = 8000;
inline constexpr int64_t DAY_MS = 86400000;
inline constexpr int64_t SLOT_MS = 900000;

// A fixed-capacity history, newest last; when full the oldest entry drops out.
template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : buf_(capacity) {}
  void push(const T& v) {
    buf_[(head_ + size_) % buf_.size()] = v;
    if (size_ < buf_.size())
      ++size_;
    else
      head_ = (head_ + 1) % buf_.size();
  }
  size_t size() const { return size_; }
  size_t capacity() const { return buf_.size(); }
  // The k-th newest entry (0: the newest).
  const T& newest(size_t k = 0) const { return buf_[(head_ + size_ - 1 - k) % buf_.size()]; }
  // Every entry, oldest first, appended to `out` as doubles.
  void append_to(std::vector<double>& out) const {
    const size_t first = std::min(size_, buf_.size() - head_);
    for (size_t i = 0; i < first; ++i) out.push_back(static_cast<double>(buf_[head_ + i]));
    for (size_t i = 0; i < size_ - first; ++i) out.push_back(static_cast<double>(buf_[i]));
  }
  // Calls f on every entry, oldest first.
  template <class F>
  void each(F&& f) const {
    const size_t first = std::min(size_, buf_.size() - head_);
    for (size_t i = 0; i < first; ++i) f(buf_[head_ + i]);
    for (size_t i = 0; i < size_ - first; ++i) f(buf_[i]);
  }
  // The newest `k` entries, oldest first.
  std::vector<T> tail(size_t k) const {
    k = std::min(k, size_);
    std::vector<T> out;
    out.reserve(k);
    for (size_t i = k; i-- > 0;) out.push_back(newest(i));
    return out;
  }

 private:
  std::vector<T> buf_;
  size_t head_ = 0, size_ = 0;
};

// The side of each print from the price path alone: up +1, down -1, the previous
// side when unchanged, 0 before the first change.
class TickRule final : public market::TickRule {
 public:
  void reset() override;
  int side(double price) override;

 private:
  std::optional<double> prev_price_;
  int prev_side_ = 0;
};
// The sides of a block of prices with a fresh rule.
std::vector<int> tick_rule_sides(std::span<const double> prices);

struct BuilderParams {
  std::string root;
  double tick_size = 0.0;
  int64_t range_ticks = 0;
  const config::InstrumentSpec* spec = nullptr;  // regular trading hours; must outlive the builder
  std::optional<std::string> session_open;       // "HH:MM"; nothing: the station's default open
  double imbalance_ratio = 3.0;
  int64_t imbalance_min_diff = 10;
  double value_area_pct = 70.0;
  int imbalance_min_run = 3;
  int node_sensitivity = 4;
};

// What remains of one closed bar: copies that do not depend on the series, which
// later drops old bars and empties old footprints.
struct BarRecord {
  int64_t raw_ts = 0;
  double open = 0, high = 0, low = 0, close = 0;
  int64_t volume = 0, trades = 0, delta = 0, max_delta = 0, min_delta = 0, delta_at_high = 0, delta_at_low = 0,
          cum_delta = 0, buy_trades = 0, sell_trades = 0, session = 0;
  bool session_cut = false;
  int exit = 0;
  int64_t dur_ms = 0, max_gap_ms = 0;
  int64_t quote_delta = 0, quote_prints = 0;
  double absorb_hi = 0, absorb_lo = 0, imb_net = 0, stack_up = 0, stack_dn = 0, poc_pos = 0, edge_share = 0,
         cot_bar = 0, high_ratio = 0, low_ratio = 0;
};

// Round steps of a root: NQ/MNQ 25, 50, 100; ES/MES 5, 10, 25; others 10, 25, 50.
std::vector<double> round_levels(std::string_view root);

class FeatureBuilder final : public market::FeatureBuilder {
 public:
  explicit FeatureBuilder(BuilderParams params);

  bool roll_session(int64_t ts) override;
  void on_print(int64_t ts, double price, int64_t qty, int side, std::optional<int> quote_side) override;
  // Books the bar the break print closed and answers the frozen vector; `market` is
  // the market record {quote, depth, book_prev, news_ms} (null: none).
  std::vector<float> on_bar_close(const series::Series& series, int64_t raw_ts, const json& market = json());

  std::optional<int> exit_lag(int lag) const;
  double median_duration_ms() const;
  double side_source_share() const;
  bool in_rth(int64_t ts) const;
  size_t bar_count() const { return hist_.size(); }

  // Inspection for tests and the benchmark.
  struct ProfileSummary {
    std::optional<int64_t> poc, vah, val;
    std::vector<int64_t> peaks, valleys;
  };
  const ProfileSummary& profile_summary() const;
  int64_t profile_base() const { return base_; }
  size_t profile_size() const { return profile_.size(); }
  std::optional<double> prev_high() const { return prev_high_; }
  std::optional<double> prev_low() const { return prev_low_; }
  std::optional<double> prev_close() const { return prev_close_; }
  int64_t session_start() const { return session_start_; }

 private:
  void start_bar(int64_t raw_ts);
  void add_volume(int64_t tick, int64_t qty);
  BarRecord push_record(const series::Bar& closed, const series::Bar& opened, int64_t raw_ts);
  std::vector<double> vector_of(const series::Bar& closed, const series::Bar& opened, int64_t raw_ts,
                                const json& market) const;

  BuilderParams p_;
  double range_price_;
  std::vector<double> rounds_;
  // session
  int64_t session_start_ = 0;
  std::optional<double> day_high_, day_low_, last_price_, prev_high_, prev_low_, prev_close_;
  std::vector<int64_t> profile_;
  int64_t base_ = 0;
  mutable std::optional<ProfileSummary> summary_;
  mutable std::vector<double> scratch_;  // reused for the median of the print sizes
  mutable std::vector<analytics::ProfileRow> rows_;  // reused for the occupied profile levels
  // open bar
  int64_t max_gap_ = 0;
  std::optional<int64_t> last_ts_;
  int64_t bar_first_ts_ = 0;
  int64_t quote_delta_ = 0, quote_prints_ = 0;
  // histories
  Ring<BarRecord> hist_{static_cast<size_t>(ROLL_LONG + 16)};
  Ring<int64_t> qty_{static_cast<size_t>(TAPE_QTY_MAX)};
  Ring<double> dur_{static_cast<size_t>(ROLL_LONG + 8)}, vol_{static_cast<size_t>(ROLL_LONG + 8)},
      trades_{static_cast<size_t>(ROLL_LONG + 8)}, size_{static_cast<size_t>(ROLL_LONG + 8)},
      absorb_hi_{static_cast<size_t>(ROLL_LONG + 8)}, absorb_lo_{static_cast<size_t>(ROLL_LONG + 8)};
  Ring<int> exits_{64};
  Ring<int> agree_{static_cast<size_t>(ROLL + 8)};
  Ring<int64_t> breaks_{4096};
  std::map<int64_t, Ring<double>> tod_speed_;
};

// Median: NaN for no values, the mean of the middle two for an even count.
double median(std::vector<double> values);
// The same, reordering the values in place (no copy).
double median_in_place(std::vector<double>& values);

}  // namespace qzv::fcast_features
