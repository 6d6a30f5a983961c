// Family registration checks and merge, and chart levels.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "platform/log.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

// A fixed clock value handed to evaluate, so that results do not depend on when the tests run.
constexpr int64_t T0 = 1766000000000;

// Sets no output at all. It is here to satisfy the rule that each catalog type has an evaluator,
// in tests where the evaluator's answer does not matter.
NodeFn empty_fn() {
  return [](Ev&, const PNode& n, const Inputs&) { return Outs(n).done(); };
}

// Builds a family in which each entry with a string type also gets an evaluator, so that a test
// can break one other rule at a time. Entries without a string type are passed on without one,
// because reading the type as text would throw here, before the checks under test could run.
Family fam(const std::string& name, json entries) {
  Family f;
  f.name = name;
  f.CATALOG_EXTRA = std::move(entries);
  for (const auto& e : f.CATALOG_EXTRA)
    if (e.is_object() && e.contains("type") && e["type"].is_string()) f.NODE_FN_EXTRA.emplace_back(e["type"].get<std::string>(), empty_fn());
  return f;
}

// Outputs come before inputs here, the reverse of _node, because most callers give only outputs. A
// caller that wants only inputs must pass an empty array first, as the 'xin' case does.
json market(const std::string& type, json outputs = json::array(), json inputs = json::array()) {
  return _node(type, "market", "M " + type, "d", std::move(inputs), std::move(outputs));
}

// Gives the refusal text of a build, or an empty string when the build succeeds. Only FamilyError
// is caught; another exception type escapes and fails the test.
std::string fails(const std::vector<Family>& fams) {
  try {
    build_engine(fams);
  } catch (const FamilyError& e) {
    return e.what();
  }
  return "";
}

// Each case breaks one rule and compares the whole message, so the wording and the family named in
// it are part of what is fixed here. A change to a message needs a change in this test.
TEST(Families, ChecksRefuseWhatWouldChangeTheCatalog) {
  // The first family is valid and the second is not: the message must name the second, the one
  // that clashes with a type already in the catalog.
  EXPECT_EQ(fails({fam("ok_one", J({market("zzone")})), fam("bad_two", J({market("price")}))}),
            "builder family bad_two: type 'price' exists already");
  // Neither 'dup' is in the catalog beforehand. The clash is between the two families, and the
  // later one in the list is blamed.
  EXPECT_EQ(fails({fam("a", J({market("dup")})), fam("b", J({market("dup")}))}),
            "builder family b: type 'dup' exists already");
  EXPECT_EQ(fails({fam("a", J({market("Bad")}))}), "builder family a: bad type id 'Bad'");
  EXPECT_EQ(fails({fam("a", J({_node("xan", "analytics", "X", "d")}))}),
            "builder family a: xan: category must be market or logic");
  // fam() has supplied an evaluator for 'xnf', so it must be cleared to reach this check.
  Family nofn = fam("a", J({market("xnf")}));
  nofn.NODE_FN_EXTRA.clear();
  EXPECT_EQ(fails({nofn}), "builder family a: xnf has no evaluator in NODE_FN_EXTRA");
  EXPECT_EQ(fails({fam("a", J({_node("xnd", "market", "X", "d", json::array(), json::array(), json::array(), J({"gold"}))}))}),
            "builder family a: xnd: unknown need 'gold'");
  EXPECT_EQ(fails({fam("a", J({_node("xpk", "logic", "X", "d", json::array(), json::array(), J({_p("k", "K", "weird", 1)}))}))}),
            "builder family a: xpk: param 'k' has an unknown kind");
  EXPECT_EQ(fails({fam("a", J({market("xot", J({_out("o", "O", "enum:qual", "enum")}))}))}),
            "builder family a: xot: output 'o' has an unknown type");
  EXPECT_EQ(fails({fam("a", J({market("xin", json::array(), J({_in("i", "I", "money")}))}))}),
            "builder family a: xin: input 'i' has an unknown type");
  // 'xa' is a real type, but it belongs to family a. A family may name only its own types in its
  // hooks, even when the other family is built along with it.
  Family other = fam("b", J({market("xb")}));
  other.NEEDS_EXTRA = {{"xa", [](const json&, const std::string&, Needs&) {}}};
  EXPECT_EQ(fails({fam("a", J({market("xa")})), other}), "builder family b: NEEDS_EXTRA names 'xa', not a type of this family");
  Family bias = fam("a", json::array());
  bias.ENUMS_EXTRA = {{"bias", J({"x"})}};
  EXPECT_EQ(fails({bias}), "builder family a: ENUMS set 'bias' exists already");
  // The set name is accepted as far as this check; the repeated value 'x' is what gets refused.
  Family rep = fam("a", json::array());
  rep.ENUMS_EXTRA = {{"qual", J({"x", "x"})}};
  EXPECT_EQ(fails({rep}), "builder family a: ENUMS set 'qual' needs distinct non-empty strings");
  Family port = fam("a", J({market("xp")}));
  port.PORT_OF_TYPE_EXTRA = {{"xp", ""}};
  EXPECT_EQ(fails({port}), "builder family a: PORT_OF_TYPE_EXTRA[xp] must be a port key");
  Family hx = fam("a", J({market("xh")}));
  hx.HASH_EXCLUDE_EXTRA = {{"xh", {"nope"}}};
  EXPECT_EQ(fails({hx}), "builder family a: HASH_EXCLUDE_EXTRA[xh] names unknown params");
  Family ev = fam("a", J({market("xe")}));
  ev.EVENT_TYPES_EXTRA = {"cross"};
  EXPECT_EQ(fails({ev}), "builder family a: EVENT_TYPES_EXTRA names types of another family");
  Family lim = fam("a", json::array());
  lim.LIMITS_EXTRA = {{"nodes", 5}};
  EXPECT_EQ(fails({lim}), "builder family a: LIMITS key 'nodes' exists already");
  // A JSON boolean does not pass as an integer. The whole map is replaced rather than added to,
  // since the earlier 'nodes' entry would otherwise still be refused first.
  lim.LIMITS_EXTRA = {{"walls", true}};
  EXPECT_EQ(fails({lim}), "builder family a: LIMITS['walls'] must be an int");
  Family nk = fam("a", json::array());
  nk.NEEDS_KEYS_EXTRA = {{"price", NeedsKey{false, "or", nullptr}}};
  EXPECT_EQ(fails({nk}), "builder family a: needs key 'price' exists already");
  nk.NEEDS_KEYS_EXTRA = {{"tape", NeedsKey{0, "sum", nullptr}}};
  EXPECT_EQ(fails({nk}), "builder family a: NEEDS_KEYS_EXTRA['tape'] must be (default, merge)");

  // Nothing is merged when a check fails, not even the families that passed.
  auto eng = build_engine();
  // Taken from an engine that is already built, to compare with after the failed merge.
  const size_t before = eng->catalog.size();
  // The merge is called directly because a throwing build_engine would leave no engine to inspect.
  // The valid family comes first, so a merge that inserted while still checking would leave
  // 'zzone' behind.
  EXPECT_THROW(_merge_families(*eng, {fam("ok_one", J({market("zzone")})), fam("bad_two", J({market("price")}))}),
               FamilyError);
  EXPECT_EQ(eng->catalog.size(), before);
  EXPECT_EQ(eng->node_fn.count("zzone"), 0u);
}

// Follows one family with a market type and a logic type through the merge, and checks that each
// lands inside its own group of the catalog and that the extra sets, keys and limits arrive.
TEST(Families, MergeInsertsTypesAndEnumValues) {
  Family a = fam("fam_a", J({market("qmark", J({_out("q", "Q", "enum:qual", "enum")})),
                             _node("qlogic", "logic", "Q logic", "d", J({_in("a", "A", "enum:*")}), J({_out("r", "R", "bool", "bool")}))}));
  a.ENUMS_EXTRA = {{"qual", J({"good", "Zed", "long"})}};
  a.MARKET_CTX_KEYS_EXTRA = {"tape"};
  a.EVENT_TYPES_EXTRA = {"qmark"};
  a.LIMITS_EXTRA = {{"walls", 4}};
  auto eng = build_engine({a});
  std::vector<std::string> types;
  for (const auto& e : eng->catalog) types.push_back(e["type"]);
  // A type that is not found gives the length of the list, so a missing type shows up as a wrong
  // position.
  auto pos = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  // The expected order is pulse, qmark, anlevel for the market type, and timewin, qlogic, note for
  // the logic type. New types go to a fixed place in their category, not to the end of the
  // catalog.
  EXPECT_EQ(pos("qmark"), pos("pulse") + 1);
  EXPECT_EQ(pos("anlevel"), pos("qmark") + 1);
  EXPECT_EQ(pos("qlogic") + 1, pos("note"));
  EXPECT_EQ(pos("timewin") + 1, pos("qlogic"));
  std::vector<std::string> opts;
  for (const auto& p : (*eng->type("enumis")->param("value"))["options"]) opts.push_back(p["v"]);
  // The order is by character code, which is why the capitalised 'Zed' must lead the lower-case
  // values.
  EXPECT_TRUE(std::is_sorted(opts.begin(), opts.end()));
  EXPECT_EQ(opts.front(), "Zed");
  // 'long' must be offered once, however many enum sets hold it.
  EXPECT_EQ(std::count(opts.begin(), opts.end(), "long"), 1);
  EXPECT_NE(std::find(opts.begin(), opts.end(), "good"), opts.end());
  EXPECT_EQ(eng->limits["walls"], 4);
  EXPECT_TRUE(eng->event_type_set.count("qmark"));
  EXPECT_TRUE(eng->market_ctx_keys.count("tape"));
  EXPECT_NE(eng->type("qlogic"), nullptr);
  // The production engine's answer is untouched by test engines.
  EXPECT_EQ(engine().type("qmark"), nullptr);
}

// A hook that throws must not stop the caller. In validation the exception becomes an error-level
// problem and a log line; in evaluation it becomes a note on the result and nothing is logged.
TEST(Families, FailingHooksAtRunTime) {
  Family f = fam("fam_run", J({_node("xv", "logic", "Checked", "d", json::array(), J({_out("v", "V", "num", "num")}))}));
  f.NODE_FN_EXTRA = {{"xv", [](Ev&, const PNode&, const Inputs&) -> OutPtr { throw std::out_of_range("no"); }}};
  f.VALIDATE_EXTRA = {{"xv", [](const json&, const std::set<std::string>&, ProblemSink&) { throw std::invalid_argument("x"); }}};
  auto eng = build_engine({f});
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  // The logger is shared and outlives this test, while the sink writes to a local stream. The sink
  // must therefore be taken out again before the test returns.
  log::get("qzv.builder")->sinks().push_back(sink);
  ValidateOptions o;
  o.eng = eng.get();
  json s = strategy("F", J({node("x", "xv")}), json::array());
  Validated v = validate_strategy(s, nullptr, o);
  bool found = false;
  for (const auto& p : v.problems)
    if (p["message"] == "'Checked' could not be checked (invalid_argument)." && p["level"] == "error") found = true;
  EXPECT_TRUE(found) << v.problems.dump();
  // A snapshot between the two steps: if the log still equals it after evaluate, the evaluation
  // wrote nothing.
  const std::string after_validate = logged.str();
  Runtime rt;
  ResultPtr r = evaluate(v.strategy, CtxBuilder("NQ").view(), rt, T0, nullptr, eng.get());
  EXPECT_EQ(r->notes, std::vector<std::string>{"Checked (x): error out_of_range"});
  log::get("qzv.builder")->flush();
  auto& sinks = log::get("qzv.builder")->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  EXPECT_NE(after_validate.find("VALIDATE_EXTRA[xv] failed"), std::string::npos);
  EXPECT_EQ(logged.str(), after_validate);  // a failing node function is not logged

  // A working hook files its problems through the sink.
  Family g = fam("fam_ok", J({_node("xw", "logic", "Capped", "d")}));
  g.VALIDATE_EXTRA = {{"xw", [](const json&, const std::set<std::string>&, ProblemSink& sink) {
                         // The hook runs for each node of its type, and counts holds how many
                         // there are. With nodes a and b the count is 2, so both runs file the
                         // problem and the total below is 2.
                         if (sink.counts.at("xw") > 1) sink("warn", "limit", sink.label + " once only", false);
                       }}};
  auto eng2 = build_engine({g});
  o.eng = eng2.get();
  Validated w = validate_strategy(strategy("G", J({node("a", "xw"), node("b", "xw")}), json::array()), nullptr, o);
  int n = 0;
  for (const auto& p : w.problems) n += p["message"] == "Capped once only";
  EXPECT_EQ(n, 2);
}

// ---------------------------------------------------------------------------

TEST(ChartLevels, LinesFromEvaluatedSources) {
  // 'off' compares -1 with 0 using gt, so its result is a known false. It serves below both as a
  // switch that hides a line and as a price source that is not a number.
  json nodes = J({node("p", "number", {{"value", 21034.123456}}), node("no", "number", {{"value", -1.0}}),
                  node("off", "compare", {{"op", "gt"}, {"b", 0.0}}), node("other", "number", {{"value", 5.0}})});
  json links = J({link("1", "no", "value", "off", "a")});
  // Seven charts share the same parameters: a label of 30 characters, a style that is not accepted
  // and a valid colour. c1 gets no price link and c4 gets a boolean as its price.
  for (int i = 0; i < 7; ++i) {
    const std::string id = "c" + std::to_string(i);
    nodes.push_back(node(id, "chartlevel", {{"label", std::string(30, 'L')}, {"style", "wavy"}, {"colour", "bull"}}));
    if (i != 1) links.push_back(link("p" + std::to_string(i), i == 4 ? "off" : "p", i == 4 ? "result" : "value", id, "price"));
  }
  links.push_back(link("s2", "off", "result", "c2", "show"));
  links.push_back(link("dup", "other", "value", "c3", "price"));  // a second link into one price: the first counts
  json s = strategy("C", nodes, links);
  Runtime rt;
  ResultPtr r = evaluate(s, CtxBuilder("NQ").view(), rt, T0);
  std::map<std::string, std::string> missing;
  std::vector<ChartLine> lines = chart_levels(s, *r, 2, &missing);
  std::vector<std::string> ids;
  for (const auto& l : lines) ids.push_back(l.nodeId);
  // c0, c3 and c5 have a usable price and nothing that hides them. c6 is wired just as c0 is, yet
  // it appears neither here nor among the missing ones.
  EXPECT_EQ(ids, (std::vector<std::string>{"c0", "c3", "c5"}));
  EXPECT_EQ(lines[0].price, 21034.12);
  EXPECT_EQ(lines[1].price, 21034.12);
  // The label is cut from 30 to 24 characters, and the unaccepted style 'wavy' falls back to
  // 'dashed'.
  EXPECT_EQ(lines[0].label, std::string(24, 'L'));
  EXPECT_EQ(lines[0].style, "dashed");
  EXPECT_EQ(lines[0].colour, "bull");
  // 'unknown' stands for no usable price, as with c1 and c4. 'hidden' stands for a line that is
  // switched off, as with c2.
  EXPECT_EQ(missing, (std::map<std::string, std::string>{{"c1", "unknown"}, {"c2", "hidden"}, {"c4", "unknown"}}));
  // The third argument is the number of decimals: 2 gives 21034.12, while 10 leaves the value
  // whole.
  EXPECT_EQ(chart_levels(s, *r, 10)[0].price, 21034.123456);
  EXPECT_EQ(chart_levels(s, *r)[0].price, 21034.12);  // NQ's decimals
  EXPECT_EQ(chart_view(nullptr), json({{"label", ""}, {"style", "dashed"}, {"colour", "neutral"}}));
}

TEST(ChartLevels, ABookScanWithNothingInReachHidesItsLine) {
  // Shared with the evaluator's lambda, so the test can fill in the answers after the engine has
  // been built.
  auto found = std::make_shared<std::map<int64_t, std::optional<bool>>>();
  Family f;
  f.name = "test_book";
  f.CATALOG_EXTRA = J({_node("bookscan", "market", "Book scan", "d", json::array(),
                             J({_out("near", "Near", "num", "price"), _out("found", "Found", "bool", "bool")}))});
  f.NODE_FN_EXTRA = {{"bookscan", [found](Ev& ev, const PNode& n, const Inputs&) {
                        Outs o(n);
                        auto it = found->find(ev.now);
                        // 'near' is not set in either case. A stored false sets 'found' to false,
                        // while an empty optional leaves 'found' unknown too, and this difference
                        // alone decides between 'hidden' and 'unknown'.
                        if (it != found->end() && it->second) o.set("found", *it->second);
                        return o.done();
                      }}};
  auto eng = build_engine({f});
  json s = strategy("B", J({node("bs", "bookscan"), node("c", "chartlevel")}), J({link("1", "bs", "near", "c", "price")}));
  (*found)[T0] = false;
  (*found)[T0 + 1000] = std::nullopt;
  Runtime rt;
  for (auto [t, want] : std::vector<std::pair<int64_t, std::string>>{{T0, "hidden"}, {T0 + 1000, "unknown"}}) {
    ResultPtr r = evaluate(s, CtxBuilder("NQ").view(), rt, t, nullptr, eng.get());
    std::map<std::string, std::string> missing;
    EXPECT_TRUE(chart_levels(s, *r, 2, &missing, eng.get()).empty());
    EXPECT_EQ(missing["c"], want);
  }
}

// Malformed documents must still give a result: a bare string, an array, null, entries of the
// wrong type, and repeated ids with a link from an alert to itself. Nothing may fire, and the run
// still counts and leaves its hash in the runtime.
TEST(Evaluate, HostileDocumentsAndAnEmptyContext) {
  // The AI creator's check: an empty context, a new runtime, no ports.
  for (const json& body : {json("x"), json::array(), json(nullptr),
                           json{{"nodes", J({1, "a", json{{"id", 5}, {"type", "cross"}}})}, {"links", "no"}},
                           json{{"root", "NQ"}, {"nodes", J({node("a", "alert"), node("a", "alert")})},
                                {"links", J({link("1", "a", "x", "a", "when")})}}}) {
    // Made anew for each document, which is why the count of evaluations must be exactly 1.
    Runtime rt;
    ResultPtr r = evaluate(body, CtxView{}, rt, T0);
    EXPECT_EQ(r->hash, rt.hash);
    EXPECT_TRUE(r->fired.empty());
    EXPECT_EQ(rt.evals, 1);
  }
}

}  // namespace
}  // namespace qzv::builder
