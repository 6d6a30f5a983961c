#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "forecast/fcast_features.hpp"
#include "forecast/fcast_model.hpp"
#include "testing/fcast_artefacts.hpp"
#include "testing/temp_dir.hpp"

namespace fm = qzv::fcast_model;
namespace fs = std::filesystem;
namespace qt = qzv::testing;
using qzv::json;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const std::string HASH = "296a164c9fcb";

std::vector<double> vector_with_lag1(double v) {
  std::vector<double> x(82, NaN);
  x[0] = v;
  return x;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// The artefact at `path` with its arrays file grown (by a stored member that the
// reader ignores) to exactly `bytes`.
void pad_to(const fs::path& npz, const fm::Arrays& arrays, uintmax_t bytes) {
  std::map<std::string, std::string> members;
  for (const auto& [name, a] : arrays) members[name + ".npy"] = qt::npy_bytes(a);
  members["zz_pad.bin"] = std::string(1000, 'x');
  qt::write_zip(npz, members, qt::Compression::store);
  const auto now = fs::file_size(npz);
  members["zz_pad.bin"] = std::string(1000 + (bytes - now), 'x');
  qt::write_zip(npz, members, qt::Compression::store);
}

void put_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

TEST(Bundle, GoldenArtefactPathsDurationAndAttribution) {
  qt::TempDir dir("fcast");
  auto b = fm::load(qt::write_golden_artefact(dir.path()));
  EXPECT_EQ(b->root, "NQ");
  EXPECT_EQ(b->tf, "R40");
  EXPECT_EQ(b->range_ticks, 40);
  EXPECT_EQ(b->schema_hash, HASH);
  EXPECT_EQ(b->model_hash, "golden-1");
  EXPECT_EQ(b->meta["trees"], json({{"m1", 1}}));
  EXPECT_EQ(b->heads.at("m1").n_features, 82);
  EXPECT_EQ(b->heads.at("m2").n_features, 83);
  EXPECT_EQ(b->heads.at("m3").n_features, 84);
  EXPECT_GT(b->mtime, 1.5e9);
  EXPECT_FALSE(b->accepts("NQ", "R40", 40, HASH));

  struct Want {
    double lag1;
    std::vector<double> p;
  };
  const Want wants[] = {
      {1.0, {0.250344, 0.188856, 0.101088, 0.179712, 0.068628, 0.051772, 0.057456, 0.102144}},
      {-1.0, {0.142557, 0.107543, 0.057564, 0.102336, 0.144609, 0.109091, 0.121068, 0.215232}},
      {NaN, {0.142557, 0.107543, 0.057564, 0.102336, 0.144609, 0.109091, 0.121068, 0.215232}},
  };
  const char* order[] = {"UUU", "UUD", "UDU", "UDD", "DUU", "DUD", "DDU", "DDD"};
  for (const auto& w : wants) {
    auto paths = b->path_probabilities(vector_with_lag1(w.lag1));
    ASSERT_EQ(paths.size(), 8u);
    double sum = 0;
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(paths[i].first, order[i]);
      EXPECT_NEAR(paths[i].second, w.p[i], 1e-12) << order[i] << " lag1 " << w.lag1;
      sum += paths[i].second;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // The chained input reaches m2: P(up, up) is not p1 times the marginal of m2.
  auto up = b->path_probabilities(vector_with_lag1(1.0));
  EXPECT_NEAR(up[0].second + up[1].second, 0.4392, 1e-12);
  // The float form of the vector gives the same.
  std::vector<float> f(82, std::numeric_limits<float>::quiet_NaN());
  f[0] = 1.0f;
  EXPECT_NEAR(b->path_probabilities(std::span<const float>(f))[0].second, 0.250344, 1e-12);

  auto d = b->duration(vector_with_lag1(1.0), 20000.0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->p25, 12.13);
  EXPECT_EQ(d->p50, 20.0);
  EXPECT_EQ(d->p75, 29.84);
  EXPECT_FALSE(b->duration(vector_with_lag1(1.0), 0.0));
  EXPECT_FALSE(b->duration(vector_with_lag1(1.0), NaN));
  EXPECT_FALSE(b->duration(vector_with_lag1(1.0), -5.0));

  auto c = b->heads.at("m1").contributions(vector_with_lag1(1.0));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, 0);
  EXPECT_NEAR(c[0].second, 0.6542134930211314, 1e-12);

  // Short rows are padded with NaN, long ones cut, to each head's columns.
  EXPECT_NEAR(*b->head_probability("m1", std::vector<double>{1.0}), 0.72, 1e-12);
  std::vector<double> longer(100, 1.0);
  EXPECT_NEAR(*b->head_probability("m1", longer), 0.72, 1e-12);
  EXPECT_NEAR(*b->head_probability("m2", longer), 0.61, 1e-12);
  EXPECT_FALSE(b->head_probability("dur3_q50", longer));
}

TEST(Bundle, DurationQuantilesSortedAndFlat) {
  qt::TempDir dir("fcast");
  auto heads = qt::golden_heads();
  std::swap(heads.at("dur1_q25"), heads.at("dur1_q75"));
  auto swapped = fm::load(qt::write_artefact(dir.path(), "fcast_NQ_R40_a", heads, qt::artefact_meta({})));
  auto d = swapped->duration(vector_with_lag1(1.0), 20000.0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->p25, 12.13);
  EXPECT_EQ(d->p50, 20.0);
  EXPECT_EQ(d->p75, 29.84);

  for (const char* h : {"dur1_q25", "dur1_q75"}) heads.at(h) = fm::TreeModel::from_dump(qt::leaf_dump(0.0, 81));
  auto flat = fm::load(qt::write_artefact(dir.path(), "fcast_NQ_R40_b", heads, qt::artefact_meta({})));
  auto e = flat->duration(vector_with_lag1(1.0), 20000.0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->p25, 20.0);
  EXPECT_EQ(e->p50, 20.0);
  EXPECT_EQ(e->p75, 20.0);

  // Head outputs of 0.6, 0.5, 0.5 without maps; one of 0.999 enters as 0.995.
  std::map<std::string, fm::TreeModel> constant;
  constant.emplace("m1", fm::TreeModel::from_dump(qt::leaf_dump(std::log(0.6 / 0.4), 81)));
  constant.emplace("m2", fm::TreeModel::from_dump(qt::leaf_dump(0.0, 82)));
  constant.emplace("m3", fm::TreeModel::from_dump(qt::leaf_dump(0.0, 83)));
  auto cb = fm::load(qt::write_artefact(dir.path(), "fcast_NQ_R40_c", constant, qt::artefact_meta({})));
  auto p = cb->path_probabilities(vector_with_lag1(NaN));
  EXPECT_NEAR(p[0].second, 0.15, 1e-12);
  EXPECT_NEAR(p[7].second, 0.1, 1e-12);
  EXPECT_FALSE(cb->duration(vector_with_lag1(NaN), 20000.0));
  constant.at("m1") = fm::TreeModel::from_dump(qt::leaf_dump(std::log(0.999 / 0.001), 81));
  auto high = fm::load(qt::write_artefact(dir.path(), "fcast_NQ_R40_d", constant, qt::artefact_meta({})));
  EXPECT_NEAR(high->path_probabilities(vector_with_lag1(NaN))[0].second, 0.995 * 0.25, 1e-12);

  // With isotonic knots the head's probability goes through the map.
  auto iso = fm::load(qt::write_artefact(dir.path(), "fcast_NQ_R40_e", qt::golden_heads(), qt::artefact_meta({}),
                                         {{"m1", fm::Isotonic({0.5, 0.8}, {0.6, 0.9})}}));
  EXPECT_NEAR(*iso->head_probability("m1", vector_with_lag1(1.0)), 0.82, 1e-12);
}

TEST(Bundle, IndependentlyWrittenFixture) {
  // Written by Python's zipfile: one big-endian member, one stored, one NPY 2.0 header.
  auto b = fm::load(fs::path(QZV_FCAST_FIXTURES) / "fcast_NQ_R40_fixture.npz");
  const auto& m1 = b->heads.at("m1");
  EXPECT_EQ(m1.depth, 2);
  EXPECT_EQ(m1.n_features, 4);
  EXPECT_EQ(m1.init_score, 0.1);
  const auto& check = b->meta["check"];
  ASSERT_EQ(check["rows"].size(), 6u);
  for (size_t i = 0; i < check["rows"].size(); ++i) {
    std::vector<double> row;
    for (const auto& v : check["rows"][i]) row.push_back(v.get<double>());
    EXPECT_NEAR(m1.raw(row), check["raw"][i].get<double>(), 1e-15) << "row " << i;
  }
  // raw 1.1 -> 0.7503 -> above the last knot: 0.65.
  EXPECT_NEAR(*b->head_probability("m1", std::vector<double>{1, 0, 0, 2.0}), 0.65, 1e-15);
  EXPECT_EQ(b->model_hash, "fixture-1");
}

TEST(Bundle, RefusalsAndAcceptance) {
  qt::TempDir dir("fcast");
  const fs::path d = dir.path();
  auto heads = qt::golden_heads();
  auto meta = qt::artefact_meta({});

  auto deep = heads;
  std::string chain = R"({"leaf_value": 1.0})";
  for (int i = 0; i < 9; ++i)
    chain = R"({"split_feature": 0, "threshold": 0.0, "left_child": {"leaf_value": 0.0}, "right_child": )" + chain + "}";
  deep.at("m1") = fm::TreeModel::from_dump_text(R"({"tree_info": [{"tree_structure": )" + chain + "}]}", 9);
  auto no_m1 = heads;
  no_m1.erase("m1");

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::string error;
  };
  const Case cases[] = {
      {"no metadata", [&] {
         auto p = qt::write_artefact(d / "a", "x", heads, meta);
         fs::remove(d / "a" / "x.json");
         return p;
       }, "model artefact incomplete: " + (d / "a" / "x.npz").string()},
      {"no arrays", [&] { return d / "nothing.npz"; }, "model artefact incomplete: " + (d / "nothing.npz").string()},
      {"head too deep", [&] { return qt::write_artefact(d / "b", "x", deep, meta); }, "head m1 is 9 deep, the pin is 8"},
      {"no m1", [&] { return qt::write_artefact(d / "c", "x", no_m1, meta); }, "model artefact has no m1 head"},
      {"metadata not an object", [&] {
         auto p = qt::write_artefact(d / "e", "x", heads, meta);
         qt::write_file(d / "e" / "x.json", "[1, 2]");
         return p;
       }, "model metadata is not an object"},
      {"range_ticks not a number", [&] {
         auto m = meta;
         m["range_ticks"] = "forty";
         return qt::write_artefact(d / "f", "x", heads, m);
       }, "model metadata's range_ticks is not a number"},
      {"object array", [&] {
         auto arrays = heads.at("m1").to_arrays("m1");
         arrays.at("m1_thr").descr = "|O";
         qt::write_npz(d / "g" / "x.npz", arrays);
         qt::write_file(d / "g" / "x.json", "{}");
         return d / "g" / "x.npz";
       }, "object arrays cannot be loaded (pickled data is refused)"},
      {"two-dimensional array", [&] {
         auto arrays = heads.at("m1").to_arrays("m1");
         std::map<std::string, std::string> members;
         for (const auto& [n, a] : arrays) members[n + ".npy"] = qt::npy_bytes(a);
         std::string& thr = members["m1_thr.npy"];
         const auto at = thr.find("(3,)");
         thr.replace(at, 4, "(1,3)");
         thr.erase(thr.find('\n') - 1, 1);  // keep the header length
         qt::write_zip(d / "h" / "x.npz", members);
         qt::write_file(d / "h" / "x.json", "{}");
         return d / "h" / "x.npz";
       }, "array m1_thr is not one-dimensional"},
      {"missing array of a present head", [&] {
         auto arrays = heads.at("m1").to_arrays("m1");
         arrays.erase("m1_value");
         qt::write_npz(d / "i" / "x.npz", arrays);
         qt::write_file(d / "i" / "x.json", "{}");
         return d / "i" / "x.npz";
       }, "array m1_value is missing"},
      {"not a zip", [&] {
         qt::write_file(d / "j" / "x.npz", "not a zip archive");
         qt::write_file(d / "j" / "x.json", "{}");
         return d / "j" / "x.npz";
       }, "cannot open the model archive: Not a zip archive"},
  };
  for (const auto& c : cases) {
    fs::path p = c.make();
    EXPECT_EQ(error_of([&] { fm::load(p); }), c.error) << c.name;
  }

  // A byte-order mark before the metadata is skipped.
  auto bom = qt::write_artefact(d / "k", "x", heads, meta);
  qt::write_file(d / "k" / "x.json", "\xEF\xBB\xBF" + qzv::json_out::compact(meta));
  EXPECT_EQ(fm::load(bom)->model_hash, "golden-1");

  // Acceptance checks each field the artefact carries.
  auto golden = fm::load(qt::write_golden_artefact(d / "l"));
  EXPECT_EQ(golden->accepts("ES", "R40", 40, HASH), "artefact is for root NQ, not ES");
  EXPECT_EQ(golden->accepts("NQ", "R20", 20, HASH), "artefact is for R40, not R20");
  EXPECT_EQ(golden->accepts("NQ", "R40", 40, "abcdef012345"),
            "artefact was trained on feature schema 296a164c9fcb, this build has abcdef012345");
  qt::ArtefactMeta range_only;
  range_only.tf.reset();
  range_only.range_ticks = 20;
  auto r20 = fm::load(qt::write_artefact(d / "m", "x", heads, qt::artefact_meta(range_only)));
  EXPECT_EQ(r20->accepts("NQ", "R40", 40, HASH), "artefact is for R20, not R40");
  qt::ArtefactMeta bare;
  bare.root.reset();
  bare.tf.reset();
  bare.range_ticks.reset();
  bare.schema_hash = "";
  auto any = fm::load(qt::write_artefact(d / "n", "x", heads, qt::artefact_meta(bare)));
  EXPECT_FALSE(any->accepts("ES", "R20", 20, "abcdef012345"));
  EXPECT_EQ(any->root, "");
  EXPECT_EQ(any->range_ticks, 0);

  // A bundle with only m1 loads, but its paths fail naming m2.
  std::map<std::string, fm::TreeModel> only;
  only.emplace("m1", heads.at("m1"));
  auto one = fm::load(qt::write_artefact(d / "o", "x", only, meta));
  EXPECT_EQ(error_of([&] { one->path_probabilities(vector_with_lag1(1.0)); }), "'m2'");
  EXPECT_FALSE(one->duration(vector_with_lag1(1.0), 20000.0));
}

TEST(Bundle, SizeBudgetOnDisk) {
  qt::TempDir dir("fcast");
  fm::Arrays arrays;
  for (const auto& [name, m] : qt::golden_heads())
    for (auto& [k, v] : m.to_arrays(name)) arrays[k] = v;
  const fs::path at = dir / "fcast_NQ_R40_a.npz", over = dir / "fcast_NQ_R40_b.npz";
  pad_to(at, arrays, 5242880);
  pad_to(over, arrays, 5242881);
  ASSERT_EQ(fs::file_size(at), 5242880u);
  ASSERT_EQ(fs::file_size(over), 5242881u);
  const std::string meta = qzv::json_out::compact(qt::artefact_meta({}));
  qt::write_file(dir / "fcast_NQ_R40_a.json", meta);
  qt::write_file(dir / "fcast_NQ_R40_b.json", meta);
  EXPECT_EQ(fm::load(at)->model_hash, "golden-1");
  EXPECT_EQ(error_of([&] { fm::load(over); }), "model artefact is 5242881 bytes, the budget is 5242880");
}

TEST(Bundle, InflationIsBoundedByDeclaredSizesAndTheCap) {
  qt::TempDir dir("fcast");
  const std::string meta = "{}";
  // A member whose stream yields more than its directory entry declares: an NPY
  // header for 10 values followed by 90 more, with the declared size cut to match 10.
  fm::Array ten = fm::Array::of(std::vector<double>(10, 1.0));
  std::string member = qt::npy_bytes(ten) + std::string(720, '\0');
  const fs::path lying = dir / "lying.npz";
  qt::write_zip(lying, {{"m1_thr.npy", member}});
  std::string zip = qt::read_file(lying);
  const uint32_t real = static_cast<uint32_t>(member.size()), declared = real - 720;
  const size_t cd = zip.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  put_le32(zip, cd + 24, declared);
  uint32_t local = 0;
  for (int i = 0; i < 4; ++i) local |= static_cast<uint32_t>(static_cast<unsigned char>(zip[cd + 42 + static_cast<size_t>(i)])) << (8 * i);
  ASSERT_EQ(zip.compare(local, 4, "PK\x03\x04"), 0);
  put_le32(zip, local + 22, declared);
  qt::write_file(lying, zip);
  qt::write_file(dir / "lying.json", meta);
  EXPECT_EQ(error_of([&] { fm::read_npz(lying); }), "archive member m1_thr inflates beyond its declared size");
  EXPECT_THROW(fm::load(lying), fm::ModelError);

  // A member whose NPY header disagrees with its declared size.
  qt::write_zip(dir / "short.npz", {{"m1_thr.npy", qt::npy_bytes(ten).substr(0, 150)}});
  EXPECT_EQ(error_of([&] { fm::read_npz(dir / "short.npz"); }), "archive member m1_thr does not match its declared size");

  // Members that would inflate beyond the cap are refused before any is read; the
  // file itself is small.
  fm::Array big = fm::Array::of(std::vector<double>(9 * 1024 * 1024, 0.0));
  qt::write_zip(dir / "big.npz", {{"m1_value.npy", qt::npy_bytes(big)}});
  qt::write_file(dir / "big.json", meta);
  EXPECT_LT(fs::file_size(dir / "big.npz"), 5242880u);
  EXPECT_EQ(error_of([&] { fm::load(dir / "big.npz"); }), "model artefact inflates beyond 67108864 bytes");
  fm::Array half = fm::Array::of(std::vector<double>(5 * 1024 * 1024, 0.0));
  qt::write_zip(dir / "two.npz", {{"a.npy", qt::npy_bytes(half)}, {"b.npy", qt::npy_bytes(half)}});
  EXPECT_EQ(error_of([&] { fm::read_npz(dir / "two.npz"); }), "model artefact inflates beyond 67108864 bytes");

  // Any numeric type of either byte order reads back.
  fm::Array be;
  be.descr = ">i4";
  be.length = 2;
  be.bytes = std::string("\x00\x00\x01\x00\xff\xff\xff\xfe", 8);
  qt::write_zip(dir / "be.npz", {{"v.npy", qt::npy_bytes(be)}}, qt::Compression::store);
  auto arrays = fm::read_npz(dir / "be.npz");
  EXPECT_EQ(arrays.at("v").as_int(), (std::vector<int64_t>{256, -2}));
  EXPECT_EQ(arrays.at("v").as_double(), (std::vector<double>{256.0, -2.0}));
}

TEST(Lookup, NewestByNameFolderOrderAndReasons) {
  qt::TempDir dir("fcast");
  const fs::path one = dir / "data", two = dir / "assets";
  auto heads = qt::golden_heads();
  qt::ArtefactMeta es;
  es.root = "ES";

  EXPECT_EQ(fm::load_for({one, two}, "NQ", "R40", 40, HASH).reason, "no model artefact for NQ R40");
  EXPECT_EQ(fm::artefact_mtime({one, two}, "NQ", "R40"), 0.0);

  // Names that must never match a lookup for NQ R40.
  qt::write_golden_artefact(one, "x");
  fs::rename(one / "fcast_NQ_R40_x.npz", one / "fcast_NQ_R400_x.npz");
  fs::rename(one / "fcast_NQ_R40_x.json", one / "fcast_NQ_R400_x.json");
  qt::write_artefact(one, "fcast_NQ_R40", heads, qt::artefact_meta({}));
  qt::write_artefact(one, "fcast_NQ_R40_z", heads, qt::artefact_meta({}));
  fs::rename(one / "fcast_NQ_R40_z.npz", one / "fcast_NQ_R40_z.npzx");
  EXPECT_FALSE(fm::find_artefact(one, "NQ", "R40"));
  EXPECT_EQ(fm::find_artefact(one, "NQ", "R400"), one / "fcast_NQ_R400_x.npz");
  EXPECT_FALSE(fm::find_artefact(dir / "missing", "NQ", "R40"));

  // Of two dated artefacts the later name is tried; refused, the older one is not.
  qt::write_artefact(one, "fcast_NQ_R40_20260101", heads, qt::artefact_meta({}));
  qt::write_artefact(one, "fcast_NQ_R40_20260301", heads, qt::artefact_meta(es));
  // A whole second: Windows' C runtime sets a file's time to the second.
  const auto newest =
      std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  fs::last_write_time(one / "fcast_NQ_R40_20260301.npz", newest);  // file times play no part
  EXPECT_EQ(fm::find_artefact(one, "NQ", "R40"), one / "fcast_NQ_R40_20260301.npz");
  auto refused = fm::load_for({one, two}, "NQ", "R40", 40, HASH);
  EXPECT_FALSE(refused.bundle);
  EXPECT_EQ(refused.reason, "fcast_NQ_R40_20260301.npz: artefact is for root ES, not NQ");
  EXPECT_NEAR(fm::artefact_mtime({one, two}, "NQ", "R40"),
              std::chrono::duration<double>(std::chrono::file_clock::to_sys(newest).time_since_epoch()).count(), 1e-3);

  // The next folder is searched and its artefact taken.
  qt::write_golden_artefact(two, "20250101");
  auto found = fm::load_for({one, two}, "NQ", "R40", 40, HASH);
  ASSERT_TRUE(found.bundle);
  EXPECT_EQ(found.reason, "");
  EXPECT_EQ(found.bundle->path, two / "fcast_NQ_R40_20250101.npz");

  // Reasons of every folder are joined.
  qt::write_file(two / "fcast_NQ_R40_20250101.json", "{");
  auto both = fm::load_for({one, two}, "NQ", "R40", 40, HASH);
  EXPECT_FALSE(both.bundle);
  EXPECT_EQ(both.reason.rfind("fcast_NQ_R40_20260301.npz: artefact is for root ES, not NQ; fcast_NQ_R40_20250101.npz: model metadata is not JSON: ", 0), 0u)
      << both.reason;
}
