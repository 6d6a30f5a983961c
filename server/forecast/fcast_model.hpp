#pragma once
// The range forecast's model runtime: gradient-boosted tree ensembles held as flat
// node arrays and walked depth by depth over many rows at once, the calibration and
// live blending of their probabilities, and the model artefacts (an archive of NPY
// arrays and a JSON metadata file) with their lookup.
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::probe {
struct Hooks;
}

namespace qzv::fcast_model {

inline constexpr double ZERO_THRESHOLD = 1e-35;
inline constexpr uint8_t MISSING_NONE = 0;
inline constexpr uint8_t MISSING_ZERO = 1;
inline constexpr uint8_t MISSING_NAN = 2;
inline constexpr int MAX_DEPTH = 8;
inline constexpr double P_MIN = 0.005;
inline constexpr double P_MAX = 0.995;
inline constexpr size_t DEFAULT_CHUNK = 256;

// A refused model, dump or artefact; the text is the reason shown to the trader.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One one-dimensional NPY array: its type descriptor ("<f8", "|b1", ">i4") and its
// element bytes in that type's byte order.
struct Array {
  std::string descr;
  size_t length = 0;
  std::string bytes;

  // Any numeric type of either byte order, converted element by element.
  std::vector<double> as_double() const;
  std::vector<int64_t> as_int() const;

  template <class T>
  static Array of(const std::vector<T>& values);
};
using Arrays = std::map<std::string, Array, std::less<>>;

// The item size of a numeric descriptor; throws ModelError for any other (objects,
// texts, structured records).
size_t item_size(std::string_view descr);

// Rows of 64-bit floats, row-major.
struct Rows {
  const double* data = nullptr;
  size_t n_rows = 0;
  size_t n_cols = 0;
  const double* row(size_t i) const { return data + i * n_cols; }
};

class TreeModel {
 public:
  std::vector<int32_t> feat;     // split column, -1 for a leaf
  std::vector<double> thr;       // threshold, 0 for a leaf
  std::vector<uint8_t> dleft;    // missing values go left
  std::vector<uint8_t> missing;  // MISSING_NONE, MISSING_ZERO, MISSING_NAN
  std::vector<int32_t> left;     // a leaf points at itself
  std::vector<int32_t> right;
  std::vector<double> value;  // leaf value, 0 for an inner node
  std::vector<int32_t> roots;
  int depth = 0;
  double init_score = 0.0;
  double sigmoid_factor = 1.0;
  int n_features = 0;  // 0: the dump did not say

  TreeModel();
  TreeModel(const TreeModel& other);
  TreeModel& operator=(const TreeModel& other);
  TreeModel(TreeModel&&) noexcept;
  TreeModel& operator=(TreeModel&&) noexcept;
  ~TreeModel();

  // LightGBM's JSON model dump, flattened tree by tree in pre-order without
  // recursion. Throws ModelError for a deeper model, a split other than "<=" or a
  // malformed node; nothing is kept of a refused dump.
  static TreeModel from_dump(const json& dump, int max_depth = MAX_DEPTH);
  static TreeModel from_dump_text(std::string_view text, int max_depth = MAX_DEPTH);

  // The nine arrays under `prefix` ("m1_feat", ..., "m1_meta").
  Arrays to_arrays(std::string_view prefix) const;
  // Reads them back whatever numeric type they were stored in; throws ModelError
  // for a missing array or node arrays that do not form trees.
  static TreeModel from_arrays(const Arrays& arrays, std::string_view prefix);

  size_t n_trees() const { return roots.size(); }

  // Per row, the sum of the reached leaves plus init_score. Throws ModelError when a
  // split column lies beyond the rows.
  std::vector<double> raw(const Rows& rows, size_t chunk = DEFAULT_CHUNK) const;
  double raw(std::span<const double> row) const;
  std::vector<double> predict(const Rows& rows, size_t chunk = DEFAULT_CHUNK) const;
  double predict(std::span<const double> row) const;

  // The path attribution of one row: (column, credit) by descending absolute
  // credit, at most `top`. A column beyond the row reads as NaN.
  std::vector<std::pair<int, double>> contributions(std::span<const double> row, size_t top = 5) const;

 private:
  struct Lazy;
  const std::vector<double>& expectations() const;
  void check_columns(size_t n_cols) const;
  int32_t max_feat_ = -1;
  std::unique_ptr<Lazy> lazy_;
};

double sigmoid(double x, double slope = 1.0);
double logit(double p);
double clamp_p(double p);

// The self-check tree: one split on column 0 at 0.0, leaves -1.0 and 1.0.
extern const std::string_view PROBE_DUMP;
// Raw score of a dump's model for the row [1.0] (1.0 for the self-check tree).
double probe_raw(std::string_view dump = PROBE_DUMP);
// Fills the import probe's forecast hooks: the tree walk of `dump` and the schema
// fingerprint. Tests hand another dump to see the probe fail.
void register_probe_hooks(probe::Hooks& hooks, std::string dump = std::string(PROBE_DUMP));

// ---- calibration and live blending ----

class Isotonic {
 public:
  Isotonic() = default;
  Isotonic(std::vector<double> x, std::vector<double> y);
  double operator()(double p) const;
  std::vector<double> apply(std::span<const double> p) const;
  const std::vector<double>& x() const { return x_; }
  const std::vector<double>& y() const { return y_; }

 private:
  double interp(double p) const;
  std::vector<double> x_, y_;
};

// Member name to probability; a member without one abstains.
using Votes = std::map<std::string, std::optional<double>, std::less<>>;

class Mixture {
 public:
  explicit Mixture(std::vector<std::string> keys, double eta = 1.0, double alpha = 0.01);
  std::optional<double> blend(const Votes& votes) const;
  void update(const Votes& votes, int outcome);
  json as_dict() const;
  bool load(const json& stored);

  const std::vector<std::string>& keys() const { return keys_; }
  double weight(std::string_view key) const;
  int64_t n() const { return n_; }

 private:
  const std::optional<double>* vote_of(const Votes& votes, size_t i) const;
  std::vector<std::string> keys_;
  std::vector<double> w_;
  double eta_, alpha_;
  int64_t n_ = 0;
};

class Temperature {
 public:
  explicit Temperature(size_t block = 500, double lo = 0.5, double hi = 2.0);
  double apply(double p) const;
  bool observe(double p, int outcome);
  json as_dict() const;
  bool load(const json& stored);

  double t() const { return t_; }
  int64_t updates() const { return updates_; }
  size_t pending() const { return pending_p_.size(); }

 private:
  double t_ = 1.0;
  size_t block_;
  double lo_, hi_;
  std::vector<double> pending_p_;
  std::vector<int> pending_y_;
  int64_t updates_ = 0;
};

class CusumMonitor {
 public:
  static constexpr double THRESHOLD = 0.05;
  static constexpr double DRIFT = 0.0;
  static constexpr int64_t MIN_N = 1500;
  static constexpr double ALARM_SHRINK = 0.35;

  void observe(double model_loss, double baseline_loss);
  double shrink() const { return alarm_ ? ALARM_SHRINK : 1.0; }
  json as_dict() const;
  bool load(const json& stored);

  double s() const { return s_; }
  int64_t n() const { return n_; }
  bool alarm() const { return alarm_; }

 private:
  double s_ = 0.0;
  int64_t n_ = 0;
  bool alarm_ = false;
};

// ---- model artefacts ----

inline constexpr int64_t MAX_ARTEFACT_BYTES = 5242880;
// What the members of one artefact may inflate to, together: the on-disk budget
// bounds the compressed file only.
inline constexpr int64_t MAX_INFLATED_BYTES = 64ll << 20;
extern const std::vector<std::string> HEADS;

struct Duration {
  double p25 = 0, p50 = 0, p75 = 0;  // seconds
};

struct Bundle {
  std::string root, tf, schema_hash, model_hash;
  int64_t range_ticks = 0;
  std::map<std::string, TreeModel, std::less<>> heads;
  std::map<std::string, Isotonic, std::less<>> isotonic;
  json meta;
  std::filesystem::path path;
  double mtime = 0.0;

  // Nothing when the artefact fits, else the reason.
  std::optional<std::string> accepts(std::string_view want_root, std::string_view want_tf, int64_t want_range_ticks,
                                     std::string_view fingerprint) const;
  // The calibrated probability of one head, nothing when the bundle lacks it.
  std::optional<double> head_probability(std::string_view head, std::span<const double> row) const;
  // The eight exit paths of the next three bars, UUU first. Throws ModelError
  // naming a missing chained head ('m2').
  std::vector<std::pair<std::string, double>> path_probabilities(std::span<const double> features) const;
  std::vector<std::pair<std::string, double>> path_probabilities(std::span<const float> features) const;
  // Quantiles of the next bar's duration in seconds; nothing without a positive
  // median or without the three duration heads.
  std::optional<Duration> duration(std::span<const double> features, double median_ms) const;
};

// Reads the NPY members of an archive: the size check against the declared sizes and
// the inflation cap, and refusal of object and multi-dimensional arrays. Throws ModelError.
Arrays read_npz(const std::filesystem::path& path);

// Loads and checks one artefact; throws ModelError with the refusal.
std::shared_ptr<const Bundle> load(const std::filesystem::path& arrays_path);

std::optional<std::filesystem::path> find_artefact(const std::filesystem::path& folder, std::string_view root,
                                                   std::string_view tf);

struct LoadOutcome {
  std::shared_ptr<const Bundle> bundle;  // null when none was acceptable
  std::string reason;                    // empty on success
};
// The newest artefact of each folder in turn; never throws.
LoadOutcome load_for(const std::vector<std::filesystem::path>& folders, std::string_view root, std::string_view tf,
                     int64_t range_ticks, std::string_view fingerprint);

double artefact_mtime(const std::vector<std::filesystem::path>& folders, std::string_view root, std::string_view tf);

// ---- Array::of ----

namespace detail {
template <class T>
constexpr const char* descr_of();
template <>
constexpr const char* descr_of<int16_t>() { return "<i2"; }
template <>
constexpr const char* descr_of<int32_t>() { return "<i4"; }
template <>
constexpr const char* descr_of<int64_t>() { return "<i8"; }
template <>
constexpr const char* descr_of<uint8_t>() { return "|u1"; }
template <>
constexpr const char* descr_of<bool>() { return "|b1"; }
template <>
constexpr const char* descr_of<float>() { return "<f4"; }
template <>
constexpr const char* descr_of<double>() { return "<f8"; }
}  // namespace detail

template <class T>
Array Array::of(const std::vector<T>& values) {
  static_assert(std::endian::native == std::endian::little, "the descriptors above are little-endian");
  Array a;
  a.descr = detail::descr_of<T>();
  a.length = values.size();
  a.bytes.resize(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    T v = values[i];
    std::memcpy(a.bytes.data() + i * sizeof(T), &v, sizeof(T));
  }
  return a;
}

}  // namespace qzv::fcast_model
