// Context needs of strategies and their union per root.
#include <gtest/gtest.h>

#include <sstream>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "platform/log.hpp"
#include "testing/log_capture.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;

using qzv::testing::LogCapture;

TEST(Needs, ComplexExample) {
  Needs n = needs_of(example_strategy("complex"));
  json want = {{"root", "NQ"},      {"tfs", {{"5m", 600}}}, {"liveBar", json::array()}, {"price", true},
               {"profile", true},   {"prevProfile", false}, {"levels", false},          {"big", true},
               {"speed", false},    {"meffort", json::array()}, {"forecast", false},    {"book", false},
               {"dom", 0},          {"stats", json::array()}, {"analytics", true},      {"gex", false},
               {"news", true},      {"aiNodes", J({"ai"})}};
  // the order-book family's keys at their defaults
  want["tape"] = 0;
  want["domMin"] = 0;
  want["profileLevels"] = false;
  // The whole record is compared, so a new key in Needs::to_json or in the default engine's
  // families has to be added to want as well.
  EXPECT_EQ(n.to_json(), want);
  // Neither node type reads bars, so a strategy made of them must leave tfs empty and every
  // unrelated flag off.
  Needs p = needs_of(strategy("P", J({node("p", "price"), node("a", "alert")}), json::array()));
  EXPECT_TRUE(p.price);
  EXPECT_TRUE(p.tfs.empty());
  EXPECT_FALSE(p.profile || p.big || p.analytics || p.news || p.book);
  // An array in place of a strategy must still yield a usable record, with an empty root, instead
  // of an exception.
  EXPECT_EQ(needs_of(json::array()).to_json()["root"], "");
}

// The node is given no tf unless params holds one, so the count also goes through the fallback to
// the strategy's tf. A type that asks for no bars would show up as 0.
int64_t bars_of(const std::string& type, json params, const std::string& tf = "5m") {
  return needs_of(strategy("B", J({node("n", type, std::move(params))}), json::array(), "NQ", tf)).tf_count(tf);
}

TEST(Needs, ClosedBarsPerNodeType) {
  Needs two = needs_of(strategy("B", J({node("a", "bar", {{"offset", 3}}), node("b", "bar", {{"offset", 0}})}),
                                json::array()));
  // The two nodes ask for 3 + 1 and 0 + 1 bars on the same tf; the larger request stands, they are
  // not summed.
  EXPECT_EQ(two.tf_count("5m"), 4);
  struct Case {
    const char* type;
    json params;
    const char* tf;
    int64_t want;
  };
  // The rows sit on both sides of each bound. The default macd needs 175 and is raised to 600,
  // while fast 200 needs 1045 and passes through. With 50 days clamped to 40, 1m bars would come
  // to 1440 * 41 = 59040, so 6000 is the answer. An unreadable length falls back to 21, whose 105
  // bars are raised to 600.
  const Case cases[] = {
      {"ma", {{"kind", "ema"}, {"length", 200}}, "5m", 1000},
      {"ma", {{"kind", "sma"}, {"length", 200}}, "5m", 200},
      {"ma", {{"length", "x"}}, "5m", 600},
      {"macd", json::object(), "5m", 600},
      {"macd", {{"fast", 200}}, "5m", 1045},
      {"fastcandle", {{"days", 50}}, "1m", 6000},
      {"fastcandle", {{"days", 5}}, "60m", 144},
      {"fastcandle", json::object(), "R8", 6000},
      {"playbook", {{"engine", "initialBalance"}}, "5m", 600},
      {"playbook", {{"engine", "initialBalance"}}, "15s", 5761},
      {"playbook", {{"engine", "valueArea"}}, "5m", 600},
      {"bollinger", {{"length", 30.9}}, "5m", 30},
      {"cvd", json::object(), "5m", 21},
      {"delta", json::object(), "5m", 20},
      {"vwap", json::object(), "5m", 1},
  };
  // The type and params are printed on failure, because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(bars_of(c.type, c.params, c.tf), c.want) << c.type << " " << c.params.dump();
  // Only the vwap node names its own tf, so it lands on 1m while the other two use the strategy's
  // 5m. There stats asks for 1 bar and meffort for 600, and 600 remains.
  Needs v = needs_of(strategy("V", J({node("v", "vwap", {{"tf", "1m"}}), node("s", "stats"), node("m", "meffort")}),
                              json::array()));
  EXPECT_EQ(v.to_json()["tfs"], json({{"1m", 1}, {"5m", 600}}));
  EXPECT_EQ(v.to_json()["liveBar"], J({"1m"}));
  EXPECT_EQ(v.to_json()["stats"], J({"5m"}));
  EXPECT_EQ(v.to_json()["meffort"], J({"5m"}));
  Needs pulses = needs_of(strategy("P", J({node("a", "pulse", {{"seconds", 120}}), node("b", "pulse", {{"seconds", 600}})}),
                                   json::array()));
  // The longer window comes second here, so a fold that kept the first value would fail.
  EXPECT_EQ(pulses.dom, 600);
  EXPECT_EQ(needs_of(strategy("P", J({node("a", "pulse", {{"seconds", ""}})}), json::array())).dom, 300);
}

TEST(Needs, MergeByRoot) {
  Needs a = needs_of(strategy("A", J({node("p", "price"), node("b", "bar", {{"offset", 5}})}), json::array(), "NQ"));
  // The root is in lower case on purpose: it must merge with "NQ" instead of being taken for a
  // second market.
  Needs b = needs_of(strategy("B", J({node("g", "gex"), node("b", "bar", {{"offset", 9}, {"tf", "1m"}})}),
                              json::array(), "nq"));
  // A default record has no root and so must neither clash with the others nor change the result.
  Needs empty;
  Needs m = merge_needs({a, b, empty});
  EXPECT_EQ(m.root, "NQ");
  // Offsets 5 and 9 need 6 and 10 bars, and each tf keeps its own count.
  EXPECT_EQ(m.to_json()["tfs"], json({{"5m", 6}, {"1m", 10}}));
  EXPECT_TRUE(m.price && m.gex);
  // The copy differs from a in its root alone, so nothing else can be the cause of the throw.
  Needs es = a;
  es.root = "ES";
  try {
    merge_needs({a, es});
    // Reached only if the merge wrongly succeeds.
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The root seen first is named first, so the text depends on the order of the list.
    EXPECT_STREQ(e.what(), "merge_needs: mixed roots NQ and ES");
  }
}

TEST(Needs, FamilyKeysAndHooks) {
  Family f = scripted_family(std::make_shared<Script>(), "fam_needs");
  // The four keys cover each way to merge: the three named rules, and a custom function behind an
  // empty rule that adds counts.
  f.NEEDS_KEYS_EXTRA = {{"tape", NeedsKey{0, "max", nullptr}},
                        {"profileLevels", NeedsKey{false, "or", nullptr}},
                        {"zones", NeedsKey{json::array(), "union", nullptr}},
                        {"count", NeedsKey{0, "", [](const json& c, const json& v) { return c.get<int64_t>() + v.get<int64_t>(); }}}};
  // The first hook writes three keys and then throws, to show that its writes survive the failure.
  f.NEEDS_EXTRA = {{"tsrc",
                    [](const json&, const std::string&, Needs& n) {
                      n.extra["tape"] = 120;
                      n.extra["zones"] = J({"a"});
                      n.extra["count"] = 1;
                      throw std::runtime_error("late");
                    }},
                   {"tflag", [](const json&, const std::string&, Needs& n) {
                      // This hook assigns instead of merging, so its zones and count replace those
                      // left by the first one.
                      n.extra["profileLevels"] = true;
                      n.extra["zones"] = J({"b", "a"});
                      n.extra["count"] = 2;
                    }}};
  auto eng = build_engine({f});
  // Must exist before needs_of runs, or the failure line would not be captured.
  LogCapture log;
  // The price node stands between the two hooked nodes, so its flag proves that the loop went on
  // after the throw.
  json s = strategy("F", J({node("s", "tsrc"), node("p", "price"), node("f", "tflag")}), json::array());
  Needs n = needs_of(s, eng.get());
  EXPECT_NE(log.text().find("NEEDS_EXTRA[tsrc] failed"), std::string::npos);
  EXPECT_TRUE(n.price);  // the other needs stay
  EXPECT_EQ(n.extra, json({{"tape", 120}, {"profileLevels", true}, {"zones", J({"b", "a"})}, {"count", 2}}));
  // Merging n with itself shows which rules repeat: max, or and union leave their values alone,
  // while the adding function gives 0 + 2 + 2 + 0 = 4, counting the defaults of the starting
  // record and of the last one.
  Needs m = merge_needs({n, n, _needs_template("NQ", eng.get())}, eng.get());
  EXPECT_EQ(m.extra, json({{"tape", 120}, {"profileLevels", true}, {"zones", J({"b", "a"})}, {"count", 4}}));
  // Each record gets its own copy of a default.
  Needs t1 = _needs_template("NQ", eng.get());
  // Changes one record's zones; the next template must still start with an empty array.
  t1.extra["zones"].push_back("x");
  EXPECT_EQ(_needs_template("NQ", eng.get()).extra["zones"], json::array());
  EXPECT_EQ(_merge_need(NeedsKey{0, "max", nullptr}, 5, "x"), 5);
  // A number is weighed for truth, and the result is a real boolean.
  EXPECT_EQ(_merge_need(NeedsKey{false, "or", nullptr}, false, 1), true);
}

TEST(Needs, BarsHooksAreHeldToTheirRange) {
  Family f = scripted_family(std::make_shared<Script>(), "fam_bars");
  // One hook answers above the upper limit or throws on demand, the other answers with text; each
  // must end inside the allowed range.
  f.BARS_EXTRA = {{"tsrc", [](const json& p, const std::string&) -> json {
                     if (p.contains("boom")) throw std::logic_error("x");
                     return 10000;
                   }},
                  {"tflag", [](const json&, const std::string&) -> json { return "many"; }}};
  auto eng = build_engine({f});
  LogCapture log;
  EXPECT_EQ(_bars_needed("tsrc", json::object(), "5m", eng.get()), 6000);
  EXPECT_EQ(_bars_needed("tsrc", json{{"boom", 1}}, "5m", eng.get()), 600);
  EXPECT_NE(log.text().find("BARS_EXTRA[tsrc] failed"), std::string::npos);
  EXPECT_EQ(_bars_needed("tflag", json::object(), "5m", eng.get()), 600);
  // A family type with a bars hook is a bar-reading type.
  Needs n = needs_of(strategy("F", J({node("s", "tsrc")}), json::array(), "NQ", "1m"), eng.get());
  // Were the type missing from bar_type_set, no bars would be requested and the count would be 0.
  EXPECT_EQ(n.tf_count("1m"), 6000);
}

}  // namespace
}  // namespace qzv::builder
