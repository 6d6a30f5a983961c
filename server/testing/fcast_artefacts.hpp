#pragma once
// Forecast model artefacts for tests, in exactly the format the training tool
// writes: trees from LightGBM dumps, their flat arrays as NPY members of a zip
// archive (stored or deflated), and the JSON metadata beside it. Tests write them
// into their temporary folders only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "forecast/fcast_model.hpp"

namespace qzv::testing {

// The NPY form (version 1.0) of one array.
std::string npy_bytes(const fcast_model::Array& array);

enum class Compression { deflate, store };

// A zip archive with one "<name>.npy" member per array. `stored` names the members
// written uncompressed; the others are deflated.
void write_npz(const std::filesystem::path& path, const fcast_model::Arrays& arrays,
               const std::vector<std::string>& stored = {});
// A zip archive with raw members as given (name to bytes), for damaged artefacts.
void write_zip(const std::filesystem::path& path, const std::map<std::string, std::string>& members,
               Compression compression = Compression::deflate);

// A dump of one tree with one split, in LightGBM's JSON form.
json split_dump(int column, double threshold, double left_leaf, double right_leaf, int max_feature_idx,
                bool default_left = true, const char* missing_type = "NaN");
json leaf_dump(double leaf, int max_feature_idx);

struct ArtefactMeta {
  std::optional<std::string> root = "NQ";
  std::optional<std::string> tf = "R40";
  std::optional<int64_t> range_ticks = 40;
  std::optional<std::string> schema_hash;  // default: this build's
  std::string model_hash = "golden-1";
  std::optional<std::pair<double, double>> committee_platt;  // a, b
  json trees = json{{"m1", 1}};
};
json artefact_meta(const ArtefactMeta& m);

// Heads (name to model) and optional isotonic knots written as "<stem>.npz" with
// "<stem>.json"; answers the arrays path.
std::filesystem::path write_artefact(const std::filesystem::path& folder, const std::string& stem,
                                     const std::map<std::string, fcast_model::TreeModel>& heads, const json& meta,
                                     const std::map<std::string, fcast_model::Isotonic>& isotonic = {});

// The golden heads: m1 on exit_lag_1, m2 and m3 on the chained inputs, three
// single-leaf duration heads.
std::map<std::string, fcast_model::TreeModel> golden_heads();
// The golden artefact for NQ R40 ("fcast_NQ_R40_<suffix>.npz").
std::filesystem::path write_golden_artefact(const std::filesystem::path& folder, const std::string& suffix = "golden");

// One head of 50 full trees of depth 8 with random splits over `n_cols` columns
// (about 25,000 nodes), and the seven heads of an artefact at the 5 MiB budget.
fcast_model::TreeModel budget_head(uint64_t seed, int n_cols);
fcast_model::Bundle budget_bundle();

}  // namespace qzv::testing
