// Reading an AI Creator answer: the status object, the cleaned user texts, the
// normalised strategy and the automatic layout.
#include <gtest/gtest.h>

#include <limits>

#include "builder/creator/builder_claude.hpp"
#include "builder/creator/builder_claude_fixtures.hpp"

namespace qzv::builder_claude {
namespace {

using namespace testing;

// Each object has a key without a value, so dropping the comma before the brace leaves {"x":},
// which is still not JSON. Removing trailing commas therefore cannot make this filler readable.
std::string broken(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " {\"x\":,}";
  return s;
}

// Runs a table through parse_answer. The rows vary where the JSON sits in the text, how the
// strategy is wrapped, what is repaired and which text becomes the explanation. Status and
// explanation are compared for each row, anything else by the row's own callback.
TEST(Answer, Reading) {
  const json plan_obj = {{"status", "plan"}, {"summary", "Watch RSI."}, {"blocks", {"rsi", "alert"}}};
  const json strat = price_alert();
  // One object with a trailing comma plus 50 fillers makes 51 unreadable objects, one past the
  // limit, so the whole text comes back as the explanation with no status. The table row with 1 +
  // 49 = 50 is still repaired.
  const std::string over = "{\"status\": \"refused\", \"explanation\": \"no\",}" + broken(50);
  struct Row {
    const char* name;
    json text;
    std::string status;
    std::string explanation;
    // Rows that pass nullptr leave this empty. Calling an empty std::function throws, so the loop
    // tests it first.
    std::function<void(const json&)> more;
  };
  // The rows fix an order of sources for the explanation: its own field when that is text, then
  // the prose before the object, then the prose after it. Fence marks are taken out of the prose.
  // With two status objects in one text, the later one decides.
  const std::vector<Row> rows = {
      {"no text", nullptr, "", "", nullptr},
      {"blank", "  \n ", "", "", nullptr},
      {"prose only", "I cannot do that ```json", "", "I cannot do that", nullptr},
      {"a first object early and a corrected one at the end",
       answer("Draft:", {{"status", "strategy"}, {"explanation", "first"}, {"strategy", strat}}) +
           answer("Fixed:", {{"status", "refused"}, {"explanation", "second"}}),
       "refused", "second", nullptr},
      {"a gap whose partial holds a strategy is a gap",
       answer("", {{"status", "gap"}, {"explanation", "No Ichimoku."}, {"missing", {"Ichimoku"}}, {"partial", strat}}),
       "gap", "No Ichimoku.",
       [&](const json& a) {
         // The partial comes back as it was given and is not promoted to the strategy, which stays
         // null for a gap.
         EXPECT_EQ(a["partial"], strat);
         EXPECT_TRUE(a["strategy"].is_null());
         EXPECT_EQ(a["missing"], json{"Ichimoku"});
       }},
      {"a partial wrapped under strategy",
       answer("", {{"status", "gap"}, {"missing", json::array()}, {"partial", {{"strategy", strat}}}}), "gap", "",
       [&](const json& a) { EXPECT_EQ(a["partial"], strat); }},
      {"a wrapped status object, the explanation from the text before the wrapper",
       "Here it is:\n```json\n" + json{{"answer", {{"status", " Strategy "}, {"strategy", strat}}}}.dump() + "\n```\nBye.",
       "strategy", "Here it is:", [&](const json& a) { EXPECT_EQ(a["strategy"], strat); }},
      {"a strategy wrapped under strategy inside the status object",
       answer("", {{"status", "strategy"}, {"explanation", "ok"}, {"strategy", {{"strategy", strat}}}}), "strategy", "ok",
       [&](const json& a) { EXPECT_EQ(a["strategy"], strat); }},
      {"a status object that is itself the strategy",
       answer("", json{{"status", "strategy"}, {"explanation", "x"}, {"nodes", json::array()}}), "strategy", "x",
       [&](const json& a) { EXPECT_EQ(a["strategy"]["nodes"], json::array()); }},
      {"a strategy answer without a strategy", answer("", {{"status", "strategy"}, {"strategy", "none"}}), "strategy", "",
       [&](const json& a) { EXPECT_TRUE(a["strategy"].is_null()); }},
      {"a trailing comma is repaired",
       "Done.\n```json\n{\"status\": \"strategy\", \"strategy\": {\"nodes\": [{\"id\": \"a\",},],},}\n```", "strategy",
       "Done.", [&](const json& a) { EXPECT_EQ(a["strategy"]["nodes"][0]["id"], "a"); }},
      {"fifty unreadable objects still leave a repair",
       "{\"status\": \"refused\", \"explanation\": \"no\",}" + broken(49), "refused", "no", nullptr},
      {"beyond fifty unreadable objects no repair is made", over, "", over, nullptr},
      {"a bare strategy object without a status", "My idea:\n" + strat.dump() + "\nthanks", "strategy", "My idea:",
       [&](const json& a) { EXPECT_EQ(a["strategy"], strat); }},
      {"a bare strategy in a wrapper: the wrapper never reaches the explanation",
       json{{"strategy", strat}, {"note", "x"}}.dump() + "\nafter", "strategy", "after",
       [&](const json& a) { EXPECT_EQ(a["strategy"], strat); }},
      {"an explanation that is not text, with prose before",
       answer("Prose ```json here.", {{"status", "refused"}, {"explanation", 5}}), "refused", "Prose here.", nullptr},
      {"a plan: the summary is the explanation and the raw parts stay", answer("", plan_obj), "plan", "Watch RSI.",
       [&](const json& a) {
         // The status key is not copied into the plan, absent keys come back as null, and block
         // names stay plain strings. clean_plan is what adds labels and locks.
         EXPECT_EQ(a["plan"], (json{{"summary", "Watch RSI."}, {"blocks", {"rsi", "alert"}}, {"assumptions", nullptr},
                                    {"question", nullptr}}));
       }},
      {"the explanation from the text after the object", json{{"status", "refused"}}.dump() + " Orders are not possible.",
       "refused", "Orders are not possible.", nullptr},
      {"an unknown status is no status", "x {\"status\": \"maybe\"}", "", "x {\"status\": \"maybe\"}", nullptr},
  };
  for (const Row& r : rows) {
    const json a = parse_answer(r.text);
    EXPECT_EQ(a["status"], r.status) << r.name;
    EXPECT_EQ(a["explanation"], r.explanation) << r.name;
    if (r.more) r.more(a);
  }
  const BuildAnswer b = parse_build_answer("Before " + strat.dump());
  EXPECT_EQ(b.explanation, "Before");
  EXPECT_EQ(b.strategy, strat);
  EXPECT_EQ(parse_build_answer("no json").explanation, "no json");
  EXPECT_TRUE(parse_build_answer(5).strategy.is_null());
}

TEST(Answer, TypeNamesPlansAndMissingParts) {
  // live_type compares the exact name, so "RSI" fails, while catalog_type trims and lowers the
  // case before it looks.
  EXPECT_TRUE(live_type("rsi"));
  EXPECT_FALSE(live_type("research"));  // retired
  EXPECT_FALSE(live_type("RSI"));
  EXPECT_EQ(catalog_type(" RSI "), "rsi");
  EXPECT_EQ(catalog_type("AND"), "and");
  EXPECT_EQ(catalog_type(" Cross "), "cross");
  EXPECT_FALSE(catalog_type("Research").has_value());
  EXPECT_FALSE(catalog_type("Ichimoku").has_value());
  EXPECT_FALSE(catalog_type(3).has_value());

  const json rights = {{"tv", false}};
  // The same unknown name arrives once as an object and once as a string and is recorded once. The
  // blank entry is dropped without counting as unknown.
  const PlanParts bad = _plan_parts({{"blocks", {"rsi", {{"type", "Ichimoku"}}, "Ichimoku", " "}}}, rights);
  EXPECT_EQ(bad.unknown, (std::vector<std::string>{"Ichimoku"}));
  // One unknown block makes the whole plan null, even with a valid block beside it.
  EXPECT_TRUE(clean_plan({{"blocks", {"rsi", "Ichimoku"}}}, rights).is_null());
  const json plan = clean_plan({{"summary", "Line one\n\n\n\nline two"},
                                {"blocks", {{{"type", " RSI "}, {"why", "momentum"}}, "anlevel", 5, {{"type", 7}}, "rsi"}},
                                {"assumptions", {"5m", "", 3, std::string(300, 'a')}},
                                {"question", "Which\nmarket?"}},
                               rights);
  EXPECT_EQ(plan["summary"], "Line one\n\nline two");
  EXPECT_EQ(plan["blocks"][0], (json{{"type", "rsi"}, {"why", "momentum"}, {"label", "RSI"}, {"locked", nullptr}}));
  EXPECT_EQ(plan["blocks"][1]["locked"], "Open Analytics from the dashboard once and accept the TradingView notice.");
  EXPECT_EQ(plan["blocks"].size(), 3u);  // repeats stay, malformed items go
  // 300 letters are cut to 197 plus three dots, 200 in all. The empty text and the number 3 are
  // dropped.
  EXPECT_EQ(plan["assumptions"], (json{"5m", std::string(197, 'a') + "..."}));
  EXPECT_EQ(plan["question"], "Which market?");
  EXPECT_TRUE(clean_plan({{"blocks", {5, " "}}}, rights).is_null());
  EXPECT_TRUE(_plan_parts({{"blocks", "rsi"}}, rights).plan.is_null());

  json many = json::array();
  for (int i = 0; i < 13; ++i) many.push_back(json{{"what", "w" + std::to_string(i)}});
  // Of these ten names "Ichimoku" and "research" fall out as unknown and retired, and " rsi " and
  // "RSI" count as one. Seven remain and six are kept, so "cvd" is the one cut off.
  many[0]["nearest"] = {"Ichimoku", "research", " rsi ", "RSI", "vwap", "ma", "macd", "atr", "bar", "cvd"};
  many[1] = "telegram";
  const json missing = clean_missing(many);
  // ASSERT stops the test on a wrong size, so the index 11 below cannot run past the end.
  ASSERT_EQ(missing.size(), 12u);
  EXPECT_EQ(missing[0], (json{{"what", "w0"}, {"why", ""}, {"nearest", {"rsi", "vwap", "ma", "macd", "atr", "bar"}}}));
  EXPECT_EQ(missing[1]["what"], "telegram");
  EXPECT_EQ(missing[11]["what"], "w11");
  EXPECT_EQ(missing_for({"Ichimoku", "Ichimoku", ""}),
            (json::array({{{"what", "Ichimoku"},
                           {"why", "Claude wanted to use the block 'Ichimoku' - QZV has no such block."},
                           {"nearest", json::array()}}})));
  const json merged = _merge_missing(clean_missing(json{"Ichimoku"}), {"Ichimoku", "Heikin"});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1]["what"], "Heikin");

  // The plan against the strategy: a note is never extra.
  const json cleaned = clean_plan({{"blocks", {"rsi", "compare", "alert"}}}, nullptr);
  const json s = strategy(json::array({node("p", "price"), node("c1", "compare"), node("n", "note"), node("a", "alert"),
                                       node("p2", "price")}));
  // Two price nodes give one plan_extra, carrying the id of the first, "p".
  EXPECT_EQ(plan_deviations(cleaned, s),
            (json::array({builder::_problem("warn", "plan_missing", "The plan named 'RSI' but the strategy does not use it."),
                          builder::_problem("warn", "plan_extra", "The strategy uses 'Price', which the plan did not name.",
                                            "p")})));
  EXPECT_TRUE(plan_deviations(nullptr, s).empty());
}

// Puts many defects into one answer and checks what normalise_answer mends and what it passes on
// unchanged. Entries keep their index throughout, so the checks below can address nodes and links
// by position.
TEST(Answer, Normalisation) {
  json nodes = json::array({node("price", "price"), node("price", "Price"), node("my node!", "rsi"),
                            node(std::string(30, 'r'), "rsi"), node("", "compare"), json{{"id", 7}, {"type", "ma"}, {"period", 9}, {"label", "x"}},
                            "junk", json{{"id", "a1"}, {"type", " AND "}, {"label", "both"}, {"params", "bad"}}});
  json links = json::array({json{{"id", "l1"}, {"from", "price.value"}, {"to", {"n1", "a"}}},
                            json{{"id", "l1"}, {"from", {{"node", "a.b"}, {"port", "c"}}}, {"to", "a.b.c"}},
                            json{{"id", "l2"}, {"from", {{"node", true}, {"port", "x"}, {"keep", 1}}}, {"to", 5}}, "junk",
                            json{{"id", "bad id!"}, {"from", {"price", "value"}}, {"to", {"x"}}},
                            json{{"id", 9}, {"from", "price.value"}, {"to", "n1.b"}}});
  // The options supply root "ES", timeframe "1m" and share true, which fill the blank root, the
  // absent tf and the null share. The nullptr means that no positions are kept.
  const json out = normalise_answer(json{{"nodes", nodes}, {"links", links}, {"root", " "}, {"share", nullptr},
                                         {"id", "s_x"}, {"armed", true}, {"view", {}}},
                                    NormaliseOptions{"ES", "1m", true, nullptr});
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "share", "tf", "nodes", "links"}));
  EXPECT_EQ(out["root"], "ES");
  EXPECT_EQ(out["tf"], "1m");
  EXPECT_EQ(out["share"], true);
  const json& n = out["nodes"];
  EXPECT_EQ(n[0]["id"], "price");
  EXPECT_EQ(n[1]["id"], "n1");  // a repeat gets the first free n number
  EXPECT_EQ(n[1]["type"], "price");
  EXPECT_EQ(n[2]["id"], "my_node");
  EXPECT_EQ(n[3]["id"], std::string(24, 'r'));
  // n1 already went to the repeated "price", so the empty id takes n2.
  EXPECT_EQ(n[4]["id"], "n2");
  EXPECT_EQ(n[5]["id"], "7");
  EXPECT_EQ(n[5]["params"], (json{{"period", 9}}));  // a stray key moves into params, label not (no such param)
  EXPECT_EQ(n[5]["label"], "x");
  EXPECT_FALSE(n[5].contains("period"));
  // Entries that are not objects pass through untouched instead of being dropped.
  EXPECT_EQ(n[6], "junk");
  EXPECT_EQ(n[7]["type"], "and");
  EXPECT_EQ(n[7]["params"], (json{{"label", "both"}}));  // and has a label parameter
  const json& l = out["links"];
  EXPECT_EQ(l[0]["from"], (json{{"node", "price"}, {"port", "value"}}));
  EXPECT_EQ(l[0]["to"], (json{{"node", "n1"}, {"port", "a"}}));
  EXPECT_EQ(l[1]["id"], "l3");  // l1 is taken and the answer gives l2 to another link
  // The split is at the last dot, so a node id may contain dots itself.
  EXPECT_EQ(l[1]["to"], (json{{"node", "a.b"}, {"port", "c"}}));
  EXPECT_EQ(l[2]["id"], "l2");
  // true is no usable node id, so that key is removed, while the port and the unknown key stay.
  EXPECT_EQ(l[2]["from"], (json{{"port", "x"}, {"keep", 1}}));
  EXPECT_EQ(l[2]["to"], 5);
  EXPECT_EQ(l[3], "junk");
  // l1, l2 and l3 are in use by now, which makes l4 the first free one.
  EXPECT_EQ(l[4]["id"], "l4");
  EXPECT_EQ(l[4]["from"], (json{{"node", "price"}, {"port", "value"}}));
  EXPECT_EQ(l[4]["to"], json{"x"});
  EXPECT_EQ(l[5]["id"], "9");

  // Links naming a repeated id go to the first node of that id.
  const json dup = normalise_answer(strategy(json::array({node("price", "price"), node("price", "price")}),
                                             json::array({link("l1", "price", "value", "x", "a")})));
  EXPECT_EQ(dup["links"][0]["from"]["node"], "price");

  // 130 nodes come in: 121 reach the validation.
  json big = json::array();
  for (int i = 0; i < 130; ++i) big.push_back(node("n" + std::to_string(i), "number"));
  EXPECT_EQ(normalise_answer(strategy(big))["nodes"].size(), 121u);
  EXPECT_EQ(normalise_answer("x")["nodes"], json::array());
}

// Returns -1 when no node has the id. No coordinate in the layout table is -1, so a lost node
// shows up as a failure.
int64_t xy(const json& s, const std::string& id, const char* k) {
  for (const auto& n : s["nodes"])
    if (n["id"] == id) return n[k].get<int64_t>();
  return -1;
}

// Each row gives nodes, links and the positions kept from before, then lists where nodes must
// land. After the table the layout's helpers are called directly with small boxes, which shows the
// numbers behind the rows.
TEST(Answer, Layout) {
  struct Row {
    const char* name;
    json nodes;
    json links;
    // Maps a node id to the type and position it had before. The type is stored because a node
    // that changed type counts as new.
    KeptPositions keep;
    std::vector<std::tuple<std::string, int64_t, int64_t>> want;
  };
  // Columns are 260 px apart (40, 300, 560) and a blocked node goes down 170 px at a time. A
  // second alert needs two steps, 40 + 340 = 380, an rsi only one, 40 + 170 = 210. In the rounding
  // row "b" has no usable y, so its x is ignored too and it goes to the first column at 40, 210.
  // At the far corner -20000 + 170 = -19830.
  const std::vector<Row> rows = {
      {"an unpositioned chain lands in columns from y = 40",
       json::array({node("alert", "alert"), node("cmp", "compare"), node("price", "price")}),
       json::array({link("l1", "price", "value", "cmp", "a"), link("l2", "cmp", "result", "alert", "when")}),
       {},
       {{"price", 40, 40}, {"cmp", 300, 40}, {"alert", 560, 40}}},
      {"two unpositioned alerts of one column", json::array({node("a1", "alert"), node("a2", "alert")}), json::array(),
       {}, {{"a1", 40, 40}, {"a2", 40, 380}}},
      {"a new note on top of a kept note moves down in 170-px steps",
       json::array({node_at("new", "note", 40, 40), node_at("old", "note", 40, 40)}), json::array(),
       {{"old", {"note", 40, 40}}}, {{"old", 40, 40}, {"new", 40, 210}}},
      {"a kept node of another type is fresh", json::array({node_at("a", "rsi", 40, 40), node_at("b", "rsi", 40, 40)}),
       json::array(), {{"a", {"note", 40, 40}}}, {{"a", 40, 40}, {"b", 40, 210}}},
      {"a second kept node on the same point moves",
       json::array({node_at("a", "rsi", 40, 40), node_at("b", "rsi", 40, 40)}), json::array(),
       {{"a", {"rsi", 40, 40}}, {"b", {"rsi", 40, 40}}}, {{"a", 40, 40}, {"b", 40, 210}}},
      {"touching edges stay", json::array({node_at("a", "rsi", 40, 40), node_at("b", "rsi", 236, 40), node_at("c", "rsi", 40, 113)}),
       json::array(), {}, {{"a", 40, 40}, {"b", 236, 40}, {"c", 40, 113}}},
      {"fresh nodes in order of y then x", json::array({node_at("low", "rsi", 50, 60), node_at("high", "rsi", 40, 40)}),
       json::array(), {}, {{"high", 40, 40}, {"low", 50, 230}}},
      {"halves round to even", json::array({node_at("a", "rsi", 40.5, 41.5), node_at("b", "rsi", 600.5, "x")}),
       json::array(), {}, {{"a", 40, 42}, {"b", 40, 210}}},
      // The model's numbers are clamped to the validator's bounds before any
      // arithmetic: no overflow, and two nodes at the far corner still part.
      {"far coordinates are clamped first",
       json::array({node_at("a", "rsi", 1e300, -1e300), node_at("b", "rsi", 9.2e18, -1e300),
                    node_at("c", "rsi", std::numeric_limits<int64_t>::max(), 40)}),
       json::array(), {}, {{"a", 20000, -20000}, {"b", 20000, -19830}, {"c", 20000, 40}}},
  };
  for (const Row& r : rows) {
    NormaliseOptions o;
    // The options hold only a pointer, so the kept positions must outlive the call; here they live
    // in the row.
    o.keep = &r.keep;
    const json out = normalise_answer(strategy(r.nodes, r.links), o);
    for (const auto& [id, x, y] : r.want) {
      EXPECT_EQ(xy(out, id, "x"), x) << r.name << " " << id;
      EXPECT_EQ(xy(out, id, "y"), y) << r.name << " " << id;
    }
  }
  // A refined strategy returned with every kept node unchanged moves nothing,
  // overlapping kept nodes included.
  json open = strategy(json::array({node_at("a", "alert", 40, 40), node_at("b", "alert", 40, 100), node_at("c", "rsi", 300, 40)}));
  // Nodes "a" and "b" stand 60 px apart, less than an alert's height, so as fresh nodes the lower
  // one would have to move.
  const KeptPositions keep = kept_positions(open);
  ASSERT_EQ(keep.size(), 3u);
  EXPECT_EQ(kept_positions(strategy(json::array({node_at("far", "rsi", 1e300, -1e300)}))).at("far").x, 20000);
  EXPECT_EQ(keep.at("b").y, 100);
  NormaliseOptions o;
  o.keep = &keep;
  const json again = normalise_answer(open, o);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again["nodes"][i]["x"], open["nodes"][i]["x"]);
    EXPECT_EQ(again["nodes"][i]["y"], open["nodes"][i]["y"]);
  }
  // The free row search and the depths on their own.
  EXPECT_EQ(_free_y(40, 40, {196, 73}, {Box{40, 40, 276, 136}}), 210);
  EXPECT_EQ(_free_y(40, 40, {196, 73}, {Box{40, 500, 236, 573}}), 40);
  EXPECT_EQ(_free_y(40, 380, {196, 73}, {Box{40, 40, 236, 286}}), 380);
  EXPECT_EQ(_free_y(251, 40, {196, 73}, {Box{40, 40, 236, 113}}), 210);  // within 16 px beside it
  // The box ends at 236: x = 251 leaves 15 px and is blocked, 252 leaves exactly 16 and is free.
  EXPECT_EQ(_free_y(252, 40, {196, 73}, {Box{40, 40, 236, 113}}), 40);
  // Shared edges are not an overlap, which is why the touching nodes in the table stay where they
  // are although _free_y asks for 16 px.
  EXPECT_FALSE(_overlap(Box{0, 0, 10, 10}, Box{10, 0, 20, 10}));
  EXPECT_TRUE(_overlap(Box{0, 0, 10, 10}, Box{9, 9, 20, 20}));
  const json loop_nodes = json::array({node("a", "rsi"), node("b", "rsi"), node("c", "rsi")});
  // The links form the ring a, b, c, a plus a loop on a. The walk must end all the same, and the
  // closing links add no depth.
  EXPECT_EQ(_depths(loop_nodes, json::array({link("1", "a", "v", "b", "a"), link("2", "b", "v", "c", "a"),
                                             link("3", "c", "v", "a", "a"), link("4", "a", "v", "a", "a")})),
            (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(_endpoint("rsi1.value"), std::make_pair(std::string("rsi1"), std::string("value")));
  EXPECT_EQ(_endpoint(json{"rsi1", "value"}), std::make_pair(std::string("rsi1"), std::string("value")));
  EXPECT_EQ(_endpoint("a.b.c"), std::make_pair(std::string("a.b"), std::string("c")));
  EXPECT_FALSE(_endpoint("nodot").has_value());
  EXPECT_FALSE(_endpoint(json{{"node", "a"}, {"port", nullptr}}).has_value());
  // The callback tells whether an id is taken. Counting starts at 1, so n1 and n2 are passed over.
  EXPECT_EQ(_fresh_id("n", [](const std::string& s) { return s == "n1" || s == "n2"; }), "n3");
}

}  // namespace
}  // namespace qzv::builder_claude
