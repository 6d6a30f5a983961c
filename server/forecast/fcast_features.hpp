#pragma once
// The two contracts the range forecast shares with the offline training tool: the
// labels (on which side a range bar was left, and when a bar may be labelled) and
// the feature schema (the ordered model input columns with their clip bounds and
// the fingerprint that ties an artefact to this build).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market/series.hpp"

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

}  // namespace qzv::fcast_features
