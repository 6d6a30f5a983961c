/*
 * Checks tree models, import-probe hooks and calibration classes against numbers worked out by
 * hand or stored in fixtures. A dump goes through from_dump or from_dump_text into flat node
 * arrays; raw walks rows over them, contributions splits a score into credits per column, and
 * to_arrays with from_arrays carries the model through its stored form. The mixture, temperature
 * and CUSUM tests feed observations in a fixed order, so an expected value depends on the updates
 * before it. Refused tree input raises ModelError, whereas refused calibration state makes load
 * return false.
 */
#include "forecast/fcast_model.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/probe.hpp"
#include "testing/fcast_artefacts.hpp"
#include "testing/temp_dir.hpp"

namespace fm = qzv::fcast_model;
using qzv::json;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::string fixture(const std::string& name) { return qzv::testing::read_file(std::string(QZV_FCAST_FIXTURES) + "/" + name); }

// The three-tree golden dump; leaf_count and internal_count are there to be read past.
const char* GOLDEN3 = R"({"objective": "binary sigmoid:1", "max_feature_idx": 1, "tree_info": [
 {"tree_index": 0, "num_leaves": 3, "tree_structure": {
   "split_index": 0, "split_feature": 0, "threshold": 0.0, "decision_type": "<=", "default_left": true,
   "missing_type": "NaN", "internal_count": 100,
   "left_child": {"leaf_index": 0, "leaf_value": -1.0, "leaf_count": 10},
   "right_child": {"split_index": 1, "split_feature": 1, "threshold": 2.5, "decision_type": "<=",
     "default_left": false, "missing_type": "Zero", "internal_count": 90,
     "left_child": {"leaf_index": 1, "leaf_value": 0.25, "leaf_count": 60},
     "right_child": {"leaf_index": 2, "leaf_value": 0.75, "leaf_count": 30}}}},
 {"tree_index": 1, "num_leaves": 2, "tree_structure": {
   "split_index": 0, "split_feature": 1, "threshold": 1e-35, "decision_type": "<=", "default_left": false,
   "missing_type": "None", "internal_count": 100,
   "left_child": {"leaf_index": 0, "leaf_value": 0.1, "leaf_count": 50},
   "right_child": {"leaf_index": 1, "leaf_value": -0.2, "leaf_count": 50}}},
 {"tree_index": 2, "num_leaves": 1, "tree_structure": {"leaf_value": 0.05}}]})";

// A chain of splits on column 0 `depth` levels deep.
std::string chain_dump(int depth, const char* decision = "<=") {
  // Built from the inside out: the leaf 1.0 is wrapped `depth` times, each wrap adding a split
  // with a leaf 0.0 on its left, so the innermost leaf lies exactly `depth` levels down.
  std::string node = R"({"leaf_value": 1.0})";
  for (int i = 0; i < depth; ++i)
    node = R"({"split_feature": 0, "threshold": 0.0, "decision_type": ")" + std::string(decision) +
           R"(", "left_child": {"leaf_value": 0.0}, "right_child": )" + node + "}";
  return R"({"tree_info": [{"tree_structure": )" + node + "}]}";
}

// The threshold is 0.0 and the leaves are -1.0 and 1.0, so the sign of the score tells which
// branch a value took.
fm::TreeModel probe_with(const char* missing, bool default_left) {
  return fm::TreeModel::from_dump(qzv::testing::split_dump(0, 0.0, -1.0, 1.0, 0, default_left, missing));
}

}  // namespace

TEST(TreeModel, ProbeModel) {
  auto m = fm::TreeModel::from_dump_text(fm::PROBE_DUMP);
  EXPECT_EQ(m.depth, 1);
  EXPECT_EQ(m.n_features, 1);
  EXPECT_EQ(m.n_trees(), 1u);
  EXPECT_EQ(m.sigmoid_factor, 1.0);
  const double one[] = {1.0};
  EXPECT_EQ(m.raw(one), 1.0);
  // 0.0 and -1e-40 satisfy `<= 0.0` and NaN follows the default direction, so all three end in the
  // left leaf.
  for (double v : {0.0, NaN, -1e-40}) {
    const double row[] = {v};
    EXPECT_EQ(m.raw(row), -1.0) << v;
  }
  // The root's expectation is (-1.0 + 1.0) / 2 = 0, so the whole score becomes the credit of
  // column 0.
  auto c = m.contributions(one);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, 0);
  EXPECT_EQ(c[0].second, 1.0);
  EXPECT_EQ(fm::probe_raw(), 1.0);
}

TEST(TreeModel, GoldenThreeTrees) {
  auto m = fm::TreeModel::from_dump_text(GOLDEN3);
  EXPECT_EQ(m.depth, 2);
  EXPECT_EQ(m.n_features, 2);
  struct Row {
    double a, b, raw;
  };
  // Row {1.0, 0.0}: the first tree goes right, where 0.0 counts as missing under "Zero" and takes
  // the default right to 0.75; the second has no missing kind, compares 0.0 <= 1e-35 and gives
  // 0.1; the lone leaf adds 0.05, in all 0.9. In row {1.0, -1e-34} column 1 is outside the zero
  // range, so it is compared with 2.5 and reaches 0.25, hence 0.4.
  const Row rows[] = {{1.0, 3.0, 0.6},   {1.0, 0.0, 0.9},     {NaN, 5.0, -1.15},  {0.0, NaN, -0.85},
                      {2.0, 1e-36, 0.9}, {-1.0, 2.5, -1.15},  {1.0, -1e-34, 0.4}, {1e-40, 1e-34, 0.1}};
  std::vector<double> flat;
  for (const auto& r : rows) {
    const double row[] = {r.a, r.b};
    EXPECT_NEAR(m.raw(row), r.raw, 1e-15) << r.a << ", " << r.b;
    flat.push_back(r.a);
    flat.push_back(r.b);
  }
  auto block = m.raw(fm::Rows{flat.data(), 8, 2}, 3);
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(block[i], rows[i].raw, 1e-15);

  // The plain mean of the children: T1's root is -0.25 (a cover-weighted mean
  // would give 0.275 and other credits).
  const double r1[] = {1.0, 3.0}, r2[] = {1.0, 0.0};
  // Trace for r2: the inner split expects (0.25 + 0.75) / 2 = 0.5, so column 0 earns 0.5 - (-0.25)
  // = 0.75 and column 1 earns 0.75 - 0.5 = 0.25. The second tree goes from -0.05 at its root to
  // 0.1, which adds 0.15 to column 1 and makes 0.4. The single leaf credits no column.
  auto c1 = m.contributions(r1), c2 = m.contributions(r2);
  ASSERT_EQ(c1.size(), 2u);
  EXPECT_EQ(c1[0].first, 0);
  EXPECT_NEAR(c1[0].second, 0.75, 1e-15);
  EXPECT_EQ(c1[1].first, 1);
  EXPECT_NEAR(c1[1].second, 0.1, 1e-15);
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2[0].first, 0);
  EXPECT_NEAR(c2[0].second, 0.75, 1e-15);
  EXPECT_EQ(c2[1].first, 1);
  EXPECT_NEAR(c2[1].second, 0.4, 1e-15);
  EXPECT_EQ(m.contributions(r2, 1).size(), 1u);
  // A column beyond the row reads as NaN in the attribution (T1 goes left by default).
  const double short_row[] = {NaN};
  auto c3 = m.contributions(short_row);
  ASSERT_FALSE(c3.empty());
  EXPECT_NEAR(c3[0].second, -0.75, 1e-15);
  // ... while raw refuses it.
  EXPECT_THROW(m.raw(short_row), fm::ModelError);
}

TEST(TreeModel, GeneratedFixtureMatchesRecursiveWalker) {
  auto m = fm::TreeModel::from_dump_text(fixture("trees50.json"));
  EXPECT_EQ(m.n_trees(), 50u);
  EXPECT_EQ(m.depth, 8);
  EXPECT_EQ(m.n_features, 82);
  const json data = qzv::json_out::parse(fixture("trees50_rows.json"));
  const auto& rows = data["rows"];
  const auto& want = data["raw"];
  ASSERT_EQ(rows.size(), 200u);
  std::vector<double> flat;
  for (const auto& r : rows)
    for (const auto& v : r) flat.push_back(v.get<double>());
  const fm::Rows all{flat.data(), 200, 82};
  auto blocks = m.raw(all);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_NEAR(blocks[i], want[i].get<double>(), 1e-12) << "row " << i;
    EXPECT_NEAR(m.raw(std::span<const double>(all.row(i), 82)), want[i].get<double>(), 1e-12) << "row " << i;
  }
  // Odd block sizes give the same numbers.
  auto odd = m.raw(all, 44);
  // Exact equality is right here: a row's leaf values are added in tree order whatever the chunk
  // is. Chunks of 44 also leave a short last block of 24 rows.
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(odd[i], blocks[i]);
  // The array form evaluates alike.
  auto back = fm::TreeModel::from_arrays(m.to_arrays("m1"), "m1");
  auto again = back.raw(all);
  for (size_t i = 0; i < 200; ++i) EXPECT_EQ(again[i], blocks[i]);
  EXPECT_EQ(back.depth, m.depth);
  EXPECT_EQ(back.n_features, m.n_features);
}

// With the threshold at 0.0 and the default set to right, the value 0.0 shows the difference
// between the kinds: under "NaN" it is compared and gives -1.0, under "Zero" it is missing and
// gives 1.0. A NaN under "Zero" is first read as 0.0 and so is missing as well.
TEST(TreeModel, MissingKindsAndDefaults) {
  struct Case {
    const char* missing;
    bool default_left;
    double v;
    double raw;  // -1 left, +1 right
  };
  const Case cases[] = {
      {"None", true, NaN, -1.0},      // NaN read as 0.0 <= 0.0
      {"None", false, NaN, -1.0},     // the default direction plays no part
      {"Zero", false, NaN, 1.0},      // missing: default right
      {"Zero", false, 0.0, 1.0},
      {"Zero", false, 1e-36, 1.0},
      {"Zero", false, 1e-35, 1.0},    // (-1e-35, 1e-35] is missing
      {"Zero", false, -1e-35, -1.0},  // not missing; compared
      {"Zero", false, 1e-34, 1.0},    // by comparison
      {"Zero", false, -1e-34, -1.0},  // by comparison
      {"NaN", false, NaN, 1.0},
      {"NaN", false, 0.0, -1.0},      // 0.0 is compared
      {"Other", false, NaN, -1.0},    // an unknown kind counts as none
  };
  for (const auto& c : cases) {
    auto m = probe_with(c.missing, c.default_left);
    const double row[] = {c.v};
    EXPECT_EQ(m.raw(row), c.raw) << c.missing << " " << c.v;
  }
}

TEST(TreeModel, DumpRefusalsAndShapes) {
  // A single leaf: depth 0, its value for every row.
  auto leaf = fm::TreeModel::from_dump(qzv::testing::leaf_dump(0.25, 3));
  EXPECT_EQ(leaf.depth, 0);
  std::vector<double> rows(12, 7.0);
  for (double v : leaf.raw(fm::Rows{rows.data(), 3, 4})) EXPECT_EQ(v, 0.25);

  struct Case {
    std::string dump;
    const char* error;  // nullptr: loads
  };
  // The depth is checked after all nodes are laid out, so the text names the full depth, 10000
  // included; flattening has to manage that without recursion. Of several absent keys the first in
  // the order threshold, left_child, right_child is named.
  const Case cases[] = {
      {chain_dump(8), nullptr},
      {chain_dump(9), "tree depth 9 exceeds the pinned maximum 8"},
      {chain_dump(10000), "tree depth 10000 exceeds the pinned maximum 8"},
      {chain_dump(1, "=="), "only numerical '<=' splits are supported, got '=='"},
      {R"({"tree_info": [{"tree_structure": {"split_feature": 0, "left_child": {"leaf_value": 1}, "right_child": {"leaf_value": 2}}}]})",
       "malformed tree node: no 'threshold'"},
      {R"({"tree_info": [{"tree_structure": {"split_feature": 0, "threshold": 1, "left_child": {"leaf_value": 1}}}]})",
       "malformed tree node: no 'right_child'"},
      {R"({"trees": []})", "the model dump has no 'tree_info' list"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_EQ(fm::TreeModel::from_dump_text(c.dump).depth, 8);
      continue;
    }
    try {
      fm::TreeModel::from_dump_text(c.dump);
      // Without this line a dump that loads by mistake would let its case pass unnoticed.
      ADD_FAILURE() << "loaded: " << c.error;
    } catch (const fm::ModelError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A leaf_value of null is 0; the objective's slope is read up to the next blank.
  auto m = fm::TreeModel::from_dump_text(
      R"({"objective": "binary sigmoid:2.5 extra", "tree_info": [{"tree_structure": {"leaf_value": null}}]})");
  EXPECT_EQ(m.sigmoid_factor, 2.5);
  EXPECT_EQ(m.n_features, 0);
  const double any[] = {3.0};
  EXPECT_EQ(m.raw(any), 0.0);
  EXPECT_EQ(m.predict(any), 0.5);
  EXPECT_EQ(fm::TreeModel::from_dump_text(R"({"objective": "binary sigmoid:x", "tree_info": []})").sigmoid_factor, 1.0);
}

// The range is [0.005, 0.995]. logit clamps too, which is why 0.999 and 0.995 agree. Input that is
// not finite becomes 0.5 and not the nearer bound: infinity gives 0.5, while 1.2 gives 0.995.
TEST(TreeModel, ProbabilityHelpers) {
  EXPECT_EQ(fm::logit(0.999), fm::logit(0.995));
  EXPECT_EQ(fm::clamp_p(1.2), 0.995);
  EXPECT_EQ(fm::clamp_p(-3), 0.005);
  EXPECT_EQ(fm::clamp_p(NaN), 0.5);
  EXPECT_EQ(fm::clamp_p(std::numeric_limits<double>::infinity()), 0.5);
  EXPECT_EQ(fm::clamp_p(0.3), 0.3);
  EXPECT_EQ(fm::sigmoid(0.0, 3.0), 0.5);
  EXPECT_NEAR(fm::sigmoid(std::log(3.0)), 0.75, 1e-15);
}

TEST(TreeModel, ArraysRefuseWhatIsNotATree) {
  auto good = fm::TreeModel::from_dump_text(GOLDEN3).to_arrays("m1");
  EXPECT_EQ(good.at("m1_feat").descr, "<i2");
  EXPECT_EQ(good.at("m1_dleft").descr, "|b1");
  EXPECT_EQ(good.at("m1_meta").length, 4u);
  struct Case {
    const char* name;
    std::function<void(fm::Arrays&)> change;
    const char* error;
  };
  // The nine nodes lie in pre-order, the trees starting at 0, 5 and 8, with left = {1, 1, 3, 3, 4,
  // 6, 6, 7, 8}. "child outside" turns the left child of node 2 from 3 into 1: that index exists,
  // but a child has to come after its parent.
  const Case cases[] = {
      {"missing array", [](auto& a) { a.erase("m1_right"); }, "array m1_right is missing"},
      {"child outside", [](auto& a) { a["m1_left"] = fm::Array::of(std::vector<int32_t>{1, 1, 1, 3, 4, 6, 6, 7, 8}); }, "node 2 of m1 has a child outside its tree"},
      {"short array", [](auto& a) { a["m1_thr"] = fm::Array::of(std::vector<double>{0.0}); }, "the node arrays of m1 differ in length"},
      {"root outside", [](auto& a) { a["m1_roots"] = fm::Array::of(std::vector<int32_t>{0, 99}); }, "a root of m1 lies outside the nodes"},
      {"meta of three", [](auto& a) { a["m1_meta"] = fm::Array::of(std::vector<double>{1, 0, 1}); }, "array m1_meta does not hold four values"},
      {"NaN depth", [](auto& a) { a["m1_meta"] = fm::Array::of(std::vector<double>{NaN, 0, 1, 2}); }, "the depth of m1 is not a count"},
  };
  for (const auto& c : cases) {
    auto arrays = good;
    c.change(arrays);
    try {
      fm::TreeModel::from_arrays(arrays, "m1");
      ADD_FAILURE() << c.name;
    } catch (const fm::ModelError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // Stored in wider or other types, the arrays read back the same model.
  auto wide = good;
  auto feat = good.at("m1_feat").as_int();
  wide["m1_feat"] = fm::Array::of(std::vector<int64_t>(feat.begin(), feat.end()));
  std::vector<float> thr;
  for (double t : good.at("m1_thr").as_double()) thr.push_back(static_cast<float>(t));
  wide["m1_thr"] = fm::Array::of(thr);
  auto m = fm::TreeModel::from_arrays(wide, "m1");
  const double row[] = {1.0, 3.0};
  EXPECT_NEAR(m.raw(row), 0.6, 1e-15);
}

TEST(TreeModel, ExpectationsComputedOnceUnderConcurrentUse) {
  auto m = fm::TreeModel::from_dump_text(fixture("trees50.json"));
  std::vector<double> row(82, 0.5);
  // The reference comes from a copy, which starts with expectations of its own still uncomputed.
  // Calling m here would fill its cache and leave the threads nothing to race for.
  const auto want = fm::TreeModel(m).contributions(row);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<int, double>>> got(4);
  // No lock is needed: got has its full size before the first thread starts, and a thread writes
  // to its own slot, with i captured by value.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = m.contributions(row); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(ImportProbe, ForecastHooks) {
  qzv::probe::Hooks h;
  fm::register_probe_hooks(h);
  EXPECT_EQ(h.tree_selftest(), 1.0);
  EXPECT_EQ(h.schema_hash(), "296a164c9fcb");
  auto ok = qzv::probe::run(h);
  EXPECT_EQ(ok.line, "IMPORT-PROBE OK: ");
  EXPECT_EQ(ok.exit_code, 0);
  // A swapped model whose walk does not give 1.0 fails the probe.
  qzv::probe::Hooks bad;
  // The threshold 2.0 sends the self-test's row {1.0} left to -1.0. The hook raises nothing; run
  // is what rejects the value.
  fm::register_probe_hooks(bad, qzv::testing::split_dump(0, 2.0, -1.0, 1.0, 0).dump());
  auto fail = qzv::probe::run(bad);
  EXPECT_EQ(fail.line, "IMPORT-PROBE FEHLT: tree walker returned -1.0");
  EXPECT_EQ(fail.exit_code, 1);
  qzv::probe::Hooks broken;
  // Registering a bad dump succeeds. It is parsed when the hook runs, and its ModelError then
  // shows up in the line as a ValueError.
  fm::register_probe_hooks(broken, chain_dump(1, "=="));
  EXPECT_EQ(qzv::probe::run(broken).line,
            "IMPORT-PROBE FEHLT: forecast runtime (ValueError: only numerical '<=' splits are supported, got '==')");
}

// ---- calibration ----

namespace {
fm::Votes votes(std::initializer_list<std::pair<const char*, double>> v) {
  fm::Votes out;
  for (const auto& [k, p] : v) out[k] = p;
  return out;
}
}  // namespace

TEST(Mixture, FiveMemberSequence) {
  fm::Mixture mix({"A", "B", "C", "D", "E"});
  auto expect_w = [&](std::vector<double> want, int64_t n) {
    const char* keys[] = {"A", "B", "C", "D", "E"};
    double sum = 0;
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(mix.weight(keys[i]), want[static_cast<size_t>(i)], 1e-12) << keys[i] << " at n " << n;
      sum += mix.weight(keys[i]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(mix.n(), n);
  };
  expect_w({0.2, 0.2, 0.2, 0.2, 0.2}, 0);
  // Voters A and B hold 0.4 together. That mass is shared out by weight times the probability
  // given to the outcome, here 0.9 to 0.1, so 0.36 and 0.04. Then every weight w, voter or not,
  // becomes 0.99 w + 0.01 / 5, which gives 0.3584 and 0.0416 and keeps the others at 0.2.
  mix.update(votes({{"A", 0.9}, {"B", 0.1}}), 1);
  expect_w({0.3584, 0.0416, 0.2, 0.2, 0.2}, 1);
  // Only the members that vote count, with their weights rescaled: (0.3584 * 0.9 + 0.0416 * 0.1) /
  // 0.4 = 0.8168.
  EXPECT_NEAR(*mix.blend(votes({{"A", 0.9}, {"B", 0.1}})), 0.8168, 1e-12);
  // With outcome 0 a member is judged by 1 - p, so D gains with its 0.4. B does not vote, yet
  // moves to 0.99 * 0.0416 + 0.002 = 0.043184.
  mix.update(votes({{"A", 0.7}, {"C", 0.6}, {"D", 0.4}}), 0);
  expect_w({0.26451214984391264, 0.043184, 0.19732154006243496, 0.2949823100936524, 0.2}, 2);
  mix.update(votes({{"B", 0.8}, {"E", 0.5}}), 1);
  expect_w({0.2638670283454735, 0.0638170651039338, 0.19734832466181063, 0.2940324869927159, 0.18093509489606618}, 3);
  mix.update(fm::Votes{{"A", std::nullopt}}, 1);
  expect_w({0.2638670283454735, 0.0638170651039338, 0.19734832466181063, 0.2940324869927159, 0.18093509489606618}, 3);
  // A's 1.0 enters as 0.995; taken at face value it would leave A near 0.4576 and not 0.4564.
  mix.update(votes({{"A", 1.0}, {"B", 0.2}, {"C", 0.3}, {"D", 0.5}, {"E", 0.5}}), 1);
  expect_w({0.45640994997600637, 0.02409054591768193, 0.1044694308791693, 0.2564514599905355, 0.15857861323660694}, 4);
  EXPECT_NEAR(*mix.blend(votes({{"A", 0.8}, {"C", 0.4}, {"E", 0.6}})), 0.6978349040491555, 1e-12);
  EXPECT_FALSE(mix.blend(fm::Votes{{"A", std::nullopt}}));
  EXPECT_FALSE(mix.blend({}));
}

TEST(Mixture, SingleVoterBlendClampAndLoad) {
  fm::Mixture mix({"A", "B", "C"});
  // A lone voter has nobody to win weight from or lose it to, so the weights stay equal, but the
  // update still counts in n.
  mix.update(votes({{"B", 0.3}}), 0);
  EXPECT_NEAR(mix.weight("A"), mix.weight("B"), 1e-15);
  EXPECT_NEAR(mix.weight("B"), mix.weight("C"), 1e-15);
  EXPECT_EQ(mix.n(), 1);
  // A probability of 1.0 enters as 0.995.
  EXPECT_NEAR(*fm::Mixture({"A", "B"}).blend(votes({{"A", 1.0}, {"B", 1.0}})), 0.995, 1e-15);

  const json stored = mix.as_dict();
  EXPECT_EQ(stored.dump(), R"({"w":{"A":0.3333333333333333,"B":0.3333333333333333,"C":0.3333333333333333},"n":1,"eta":1.0,"alpha":0.01})");
  fm::Mixture fresh({"A", "B", "C"});
  // Z is not a member and stays out of the sum: A gets 2 / (2 + 1 + 1) = 0.5.
  ASSERT_TRUE(fresh.load(json::parse(R"({"w": {"A": 2, "B": 1, "C": 1, "Z": 9}, "n": 7})")));
  EXPECT_NEAR(fresh.weight("A"), 0.5, 1e-15);
  EXPECT_EQ(fresh.n(), 7);
  // A refused load has to leave the earlier weights and count untouched. The texts go through
  // json_out::parse because Infinity is not valid JSON and json::parse would throw on it.
  for (const char* bad : {R"({"w": {"A": 0, "B": 1, "C": 1}})", R"({"w": {"A": 1, "B": 1}})",
                          R"({"w": {"A": true, "B": 1, "C": 1}})", R"({"w": {"A": Infinity, "B": 1, "C": 1}})",
                          R"({"w": [1, 1, 1]})", "[]"}) {
    EXPECT_FALSE(fresh.load(qzv::json_out::parse(bad))) << bad;
    EXPECT_NEAR(fresh.weight("A"), 0.5, 1e-15) << bad;
    EXPECT_EQ(fresh.n(), 7) << bad;
  }
  // A count that is not a non-negative integer is 0.
  ASSERT_TRUE(fresh.load(json::parse(R"({"w": {"A": 1, "B": 1, "C": 1}, "n": true})")));
  EXPECT_EQ(fresh.n(), 0);
  ASSERT_TRUE(fresh.load(json::parse(R"({"w": {"A": 1, "B": 1, "C": 1}, "n": 3.0})")));
  EXPECT_EQ(fresh.n(), 0);
}

TEST(Temperature, ApplyRefitAndLoad) {
  fm::Temperature t;
  EXPECT_EQ(t.apply(0.999), 0.995);
  ASSERT_TRUE(t.load(json{{"t", 2.0}}));
  // The logit is divided by t: ln(9) / 2 = ln(3), whose sigmoid is 0.75.
  EXPECT_NEAR(t.apply(0.9), 0.75, 1e-12);

  fm::Temperature fit;
  // The refit comes with the 500th observation. By then 400 of 500 outcomes are 1, so 0.9 ought to
  // read 0.8; the t that does this exactly is ln 9 / ln 4, about 1.585, and the expected 1.575
  // lies right beside it.
  for (int i = 0; i < 499; ++i) EXPECT_FALSE(fit.observe(0.9, i < 400 ? 1 : 0));
  EXPECT_EQ(fit.t(), 1.0);
  EXPECT_EQ(fit.pending(), 499u);
  EXPECT_TRUE(fit.observe(0.9, 0));
  EXPECT_NEAR(fit.t(), 1.575, 1e-12);
  EXPECT_EQ(fit.updates(), 1);
  EXPECT_EQ(fit.pending(), 0u);
  EXPECT_EQ(fit.as_dict().dump(), R"({"t":1.575,"updates":1,"pending":0})");

  fm::Temperature load;
  for (const char* bad : {R"({"t": 2.5})", R"({"t": 0.49})", R"({"t": true})", R"({"t": NaN})", R"({})"})
    EXPECT_FALSE(load.load(qzv::json_out::parse(bad))) << bad;
  EXPECT_EQ(load.t(), 1.0);
  ASSERT_TRUE(load.load(json::parse(R"({"t": 0.5, "updates": 4, "pending": 20})")));
  EXPECT_EQ(load.t(), 0.5);
  EXPECT_EQ(load.updates(), 4);
  // The stored form holds just the number of pending observations, not their values, so the 20
  // cannot be resumed and the count restarts at 0.
  EXPECT_EQ(load.pending(), 0u);
}

TEST(CusumMonitor, LimitGrowsWithN) {
  fm::CusumMonitor c;
  for (int i = 0; i < 1499; ++i) c.observe(1.0, 0.0);
  EXPECT_FALSE(c.alarm());  // s is far above any limit, yet too few observations
  EXPECT_EQ(c.n(), 1499);

  // At n = 1500 the limit is 0.125: s 0.13 raises the alarm, which clears only below 0.03125.
  fm::CusumMonitor d;
  // Loading n = 1499 leaves the monitor one observation short of the count at which it may alarm,
  // so the next observe decides.
  ASSERT_TRUE(d.load(json{{"s", 0.0}, {"n", 1499}, {"alarm", false}}));
  d.observe(0.13, 0.0);
  EXPECT_EQ(d.n(), 1500);
  EXPECT_TRUE(d.alarm());
  EXPECT_EQ(d.shrink(), 0.35);
  EXPECT_NEAR(0.5 + (0.8 - 0.5) * d.shrink(), 0.605, 1e-15);
  ASSERT_TRUE(d.load(json{{"s", 0.13}, {"n", 1499}, {"alarm", true}}));
  d.observe(0.0, 0.098);  // s 0.032: between the two limits, the alarm holds
  EXPECT_TRUE(d.alarm());
  ASSERT_TRUE(d.load(json{{"s", 0.13}, {"n", 1499}, {"alarm", true}}));
  d.observe(0.0, 0.1);  // s 0.03, below 0.03125
  EXPECT_FALSE(d.alarm());
  EXPECT_EQ(d.shrink(), 1.0);
  d.observe(0.0, 1.0);
  // s never goes negative.
  EXPECT_EQ(d.s(), 0.0);

  fm::CusumMonitor e;
  for (const char* bad : {R"({"s": -1, "n": 3})", R"({"s": 1, "n": true})", R"({"s": false, "n": 3})",
                          R"({"s": 1, "n": 2.0})", R"({"s": 1})"})
    EXPECT_FALSE(e.load(qzv::json_out::parse(bad))) << bad;
  ASSERT_TRUE(e.load(json::parse(R"({"s": 0.5, "n": 3, "alarm": 1})")));
  EXPECT_FALSE(e.alarm());  // only exactly true
  EXPECT_EQ(e.as_dict().dump(), R"({"s":0.5,"n":3,"alarm":false})");
}

TEST(Isotonic, LookupAndArrayForm) {
  fm::Isotonic iso({0.2, 0.8}, {0.3, 0.7});
  // 0.5 lies halfway between the knots 0.2 and 0.8 and so maps halfway between 0.3 and 0.7;
  // outside the knots the end values hold.
  EXPECT_NEAR(iso(0.5), 0.5, 1e-15);
  EXPECT_EQ(iso(0.1), 0.3);
  EXPECT_EQ(iso(0.999), 0.7);
  EXPECT_EQ(iso(NaN), 0.5);
  EXPECT_EQ(fm::Isotonic()(0.999), 0.995);
  const double ps[] = {0.5, NaN, 0.0};
  auto a = iso.apply(ps);
  EXPECT_NEAR(a[0], 0.5, 1e-15);
  // The two forms differ here: the call turns NaN into 0.5, the array form passes it on.
  EXPECT_TRUE(std::isnan(a[1]));
  EXPECT_EQ(a[2], 0.3);
  const double edge[] = {1.0};
  EXPECT_EQ(fm::Isotonic().apply(edge)[0], 0.995);
}
