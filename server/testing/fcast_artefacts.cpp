#include "testing/fcast_artefacts.hpp"

#include <random>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <zip.h>

#include "forecast/fcast_features.hpp"
#include "platform/u8path.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::testing {

namespace fs = std::filesystem;
namespace fm = qzv::fcast_model;

std::string npy_bytes(const fm::Array& a) {
  std::string header = "{'descr': '" + a.descr + "', 'fortran_order': False, 'shape': (" + std::to_string(a.length) +
                       ",), }";
  // The header ends in a line feed and pads the data start to 64 bytes.
  const size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>((header.size() >> 8) & 0xff);
  out += header;
  out += a.bytes;
  return out;
}

namespace {

struct Member {
  std::string name;
  std::string bytes;
  bool stored = false;
};

void write_members(const fs::path& path, const std::vector<Member>& members) {
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(u8path::to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("cannot create " + path.string());
  // The members' bytes live in `members` until the archive is closed.
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
    const zip_int64_t idx = src ? zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("cannot add " + m.name);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) < 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("cannot write " + path.string() + ": " + text);
  }
}

}  // namespace

void write_zip(const fs::path& path, const std::map<std::string, std::string>& members, Compression compression) {
  std::vector<Member> list;
  for (const auto& [name, bytes] : members) list.push_back({name, bytes, compression == Compression::store});
  write_members(path, list);
}

void write_npz(const fs::path& path, const fm::Arrays& arrays, const std::vector<std::string>& stored) {
  std::vector<Member> list;
  for (const auto& [name, array] : arrays)
    list.push_back({name + ".npy", npy_bytes(array), std::find(stored.begin(), stored.end(), name) != stored.end()});
  write_members(path, list);
}

json split_dump(int column, double threshold, double left_leaf, double right_leaf, int max_feature_idx,
                bool default_left, const char* missing_type) {
  json node = {{"split_index", 0},
               {"split_feature", column},
               {"threshold", threshold},
               {"decision_type", "<="},
               {"default_left", default_left},
               {"missing_type", missing_type},
               {"internal_count", 100},
               {"left_child", {{"leaf_index", 0}, {"leaf_value", left_leaf}, {"leaf_count", 50}}},
               {"right_child", {{"leaf_index", 1}, {"leaf_value", right_leaf}, {"leaf_count", 50}}}};
  return json{{"objective", "binary sigmoid:1"},
              {"max_feature_idx", max_feature_idx},
              {"tree_info", json::array({json{{"tree_index", 0}, {"tree_structure", node}}})}};
}

json leaf_dump(double leaf, int max_feature_idx) {
  return json{{"objective", "regression"},
              {"max_feature_idx", max_feature_idx},
              {"tree_info", json::array({json{{"tree_index", 0}, {"tree_structure", {{"leaf_value", leaf}}}}})}};
}

json artefact_meta(const ArtefactMeta& m) {
  json j = json::object();
  if (m.root) j["root"] = *m.root;
  if (m.tf) j["tf"] = *m.tf;
  if (m.range_ticks) j["range_ticks"] = *m.range_ticks;
  j["schema_hash"] = m.schema_hash.value_or(fcast_features::schema_hash());
  if (m.schema_hash && m.schema_hash->empty()) j.erase("schema_hash");
  j["model_hash"] = m.model_hash;
  if (m.committee_platt) j["committee_platt"] = {{"a", m.committee_platt->first}, {"b", m.committee_platt->second}};
  j["trees"] = m.trees;
  return j;
}

fs::path write_artefact(const fs::path& folder, const std::string& stem, const std::map<std::string, fm::TreeModel>& heads,
                        const json& meta, const std::map<std::string, fm::Isotonic>& isotonic) {
  fm::Arrays arrays;
  for (const auto& [name, model] : heads)
    for (auto& [k, v] : model.to_arrays(name)) arrays[k] = std::move(v);
  for (const auto& [name, iso] : isotonic) {
    arrays[name + "_iso_x"] = fm::Array::of(iso.x());
    arrays[name + "_iso_y"] = fm::Array::of(iso.y());
  }
  const fs::path npz = folder / (stem + ".npz");
  write_npz(npz, arrays);
  write_file(folder / (stem + ".json"), json_out::compact(meta));
  return npz;
}

std::map<std::string, fm::TreeModel> golden_heads() {
  auto lo = [](double p) { return std::log(p / (1.0 - p)); };
  std::map<std::string, fm::TreeModel> h;
  h.emplace("m1", fm::TreeModel::from_dump(split_dump(0, 0.0, lo(0.41), lo(0.72), 81)));
  h.emplace("m2", fm::TreeModel::from_dump(split_dump(82, 0.5, lo(0.43), lo(0.61), 82)));
  h.emplace("m3", fm::TreeModel::from_dump(split_dump(83, 0.5, lo(0.36), lo(0.57), 83)));
  h.emplace("dur1_q25", fm::TreeModel::from_dump(leaf_dump(-0.5, 81)));
  h.emplace("dur1_q50", fm::TreeModel::from_dump(leaf_dump(0.0, 81)));
  h.emplace("dur1_q75", fm::TreeModel::from_dump(leaf_dump(0.4, 81)));
  return h;
}

fs::path write_golden_artefact(const fs::path& folder, const std::string& suffix) {
  return write_artefact(folder, "fcast_NQ_R40_" + suffix, golden_heads(), artefact_meta(ArtefactMeta{}));
}

namespace {
json full_tree(std::mt19937_64& rng, int depth, int n_cols) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (depth == 0) return json{{"leaf_value", u(rng) * 0.1}};
  static const char* kinds[] = {"None", "Zero", "NaN"};
  return json{{"split_feature", static_cast<int>(rng() % static_cast<uint64_t>(n_cols))},
              {"threshold", u(rng)},
              {"decision_type", "<="},
              {"default_left", (rng() & 1) != 0},
              {"missing_type", kinds[rng() % 3]},
              {"left_child", full_tree(rng, depth - 1, n_cols)},
              {"right_child", full_tree(rng, depth - 1, n_cols)}};
}
}  // namespace

fm::TreeModel budget_head(uint64_t seed, int n_cols) {
  std::mt19937_64 rng(seed);
  json trees = json::array();
  for (int t = 0; t < 50; ++t) trees.push_back(json{{"tree_structure", full_tree(rng, 8, n_cols)}});
  return fm::TreeModel::from_dump(
      json{{"objective", "binary sigmoid:1"}, {"max_feature_idx", n_cols - 1}, {"tree_info", trees}});
}

fm::Bundle budget_bundle() {
  fm::Bundle b;
  b.root = "NQ";
  b.tf = "R40";
  b.range_ticks = 40;
  b.model_hash = "budget";
  b.heads.emplace("m1", budget_head(11, 82));
  b.heads.emplace("m2", budget_head(12, 83));
  b.heads.emplace("m3", budget_head(13, 84));
  b.heads.emplace("dur1_q25", budget_head(14, 82));
  b.heads.emplace("dur1_q50", budget_head(15, 82));
  b.heads.emplace("dur1_q75", budget_head(16, 82));
  b.heads.emplace("dur3_q50", budget_head(17, 82));
  return b;
}

}  // namespace qzv::testing
