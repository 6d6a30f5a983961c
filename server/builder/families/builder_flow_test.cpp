// The flow family's registration and its memory nodes: latch, sequence and choose.
#include <gtest/gtest.h>

#include <algorithm>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using namespace builder_flow;
using qzv::testing::CtxBuilder;

constexpr int64_t T0 = 1766000100000;  // a multiple of 5 minutes

// One node under test, fed by scripted sources: bool inputs from flag nodes, numeric
// ones from price sources, each named after the input it feeds.
struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<Engine> eng = build_engine({scripted_family(script), flow_family()});
  json doc;
  Runtime rt;
  ResultPtr last;

  Rig(const std::string& type, json params, const std::vector<std::string>& bools, const std::vector<std::string>& nums,
      const std::string& tf = "5m", json extra_nodes = json::array(), json extra_links = json::array()) {
    json nodes = J({node("x", type, std::move(params))});
    json links = json::array();
    feed_flags(nodes, links, bools);
    feed_numbers(nodes, links, nums);
    for (const auto& n : extra_nodes) nodes.push_back(n);
    for (const auto& l : extra_links) links.push_back(l);
    doc = strategy("F", nodes, links, "NQ", tf);
  }
  void flag(const std::string& in, int64_t t, std::optional<bool> v) { script->flag["in_" + in][t] = v; }
  void num(const std::string& in, int64_t t, std::optional<double> v) { script->num["in_" + in][t] = v; }
  // Evaluates at t and answers the named outputs as one text ("T F 12 ?").
  std::string at(int64_t t, const std::vector<std::string>& outs) {
    last = evaluate(doc, CtxBuilder("NQ").view(), rt, t, nullptr, eng.get());
    return outs_text(*last, "x", outs);
  }
  bool noted(const std::string& text) const { return noted_in(*last, text); }
};

const std::vector<std::string> LATCH = {"on", "value", "ageSec", "ageBars"};

// ---------------------------------------------------------------------------
// Registration

TEST(Flow, CatalogPlacesLimitsEventsAndIdentity) {
  const Engine& e = engine();
  std::vector<std::string> types;
  for (const auto& entry : e.catalog) types.push_back(entry["type"]);
  auto pos = [&](const char* t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_EQ(pos("latch"), pos("timewin") + 2);  // the order-book family's target check comes first
  EXPECT_EQ(pos("sequence"), pos("latch") + 1);
  EXPECT_EQ(pos("select"), pos("sequence") + 1);
  EXPECT_EQ(pos("riskgate"), pos("select") + 1);
  EXPECT_EQ(pos("note"), pos("riskgate") + 1);
  // The companion ends the market block.
  size_t last_market = 0;
  for (size_t i = 0; i < e.catalog.size(); ++i)
    if (e.catalog[i]["cat"] == "market") last_market = i;
  EXPECT_EQ(types[last_market], "papertrade");
  EXPECT_TRUE(e.event_type_set.count("papertrade"));
  EXPECT_EQ(e.limits["paper_nodes_per_strategy"], 4);
  EXPECT_EQ(e.limits["risk_nodes_per_strategy"], 1);
  EXPECT_TRUE(e.event_type_set.count("sequence"));
  EXPECT_FALSE(e.event_type_set.count("latch"));

  // A display format is not part of the logic; what the latch holds is.
  json s = strategy("H", J({node("l", "latch"), node("c", "select")}), json::array());
  const std::string h = graph_hash(s);
  s["nodes"][0]["params"]["fmt"] = "ticks";
  s["nodes"][1]["params"]["fmt"] = "int";
  EXPECT_EQ(graph_hash(s), h);
  s["nodes"][0]["params"]["hold"] = "max";
  EXPECT_NE(graph_hash(s), h);
  // The companion's language is display only; its side is logic.
  json c = strategy("P", J({node("p", "papertrade")}), json::array());
  const std::string hc = graph_hash(c);
  c["nodes"][0]["params"]["lang"] = "de";
  EXPECT_EQ(graph_hash(c), hc);
  c["nodes"][0]["params"]["side"] = "short";
  EXPECT_NE(graph_hash(c), hc);

  // The format override reaches the held value only.
  json doc = strategy("F", J({node("l", "latch", {{"fmt", "ticks"}})}), json::array());
  Runtime rt;
  PlanPtr plan = _plan_for(rt, doc);
  EXPECT_EQ(_out_fmt(*plan->node("l"), "value"), "ticks");
  EXPECT_EQ(_out_fmt(*plan->node("l"), "ageSec"), "int");
}

TEST(Flow, CompanionAndGateEntriesAreWhole) {
  const json pt = papertrade_entry(), rg = riskgate_entry();
  EXPECT_EQ(pt["cat"], "market");
  EXPECT_EQ(pt["inputs"].size(), 19u);
  EXPECT_EQ(pt["outputs"].size(), 23u);
  EXPECT_EQ(pt["params"].size(), 36u);
  EXPECT_EQ(pt["needs"], json::array());
  size_t events = 0;
  for (const auto& o : pt["outputs"]) events += o.value("event", false) ? 1 : 0;
  EXPECT_EQ(events, 13u);
  for (const auto& p : pt["params"]) {
    EXPECT_TRUE(p.contains("group")) << p["id"];
    if (p["id"] == "timeStopN") {
      EXPECT_EQ(p["defaultBy"], (json{{"param", "timeStop"}, {"map", {{"off", 10}, {"bars", 10}, {"sec", 120}}}}));
    }
    if (p["id"] == "riskPct") {
      EXPECT_EQ(p["default"], 0.5);
      EXPECT_EQ(p["max"], 10.0);
    }
  }
  EXPECT_EQ(rg["cat"], "logic");
  EXPECT_EQ(rg["inputs"], json::array());
  EXPECT_EQ(rg["outputs"].size(), 8u);
  EXPECT_EQ(rg["params"].size(), 9u);
  EXPECT_EQ(rg["params"][0]["maxLen"], 24);
  // Both pass the engine's family checks once their node functions exist.
  Family f;
  f.name = "entries";
  f.CATALOG_EXTRA = J({pt, rg});
  auto none = [](Ev&, const PNode& n, const Inputs&) { return Outs(n).done(); };
  f.NODE_FN_EXTRA = {{"papertrade", none}, {"riskgate", none}};
  EXPECT_NO_THROW(build_engine({f}));
}

// ---------------------------------------------------------------------------
// Latch

TEST(Flow, LatchAlreadySetWhenWatchingBegins) {
  for (int64_t expire : {0, 60}) {
    Rig r("latch", {{"expire", expire}}, {"set", "reset"}, {"value"});
    r.flag("set", T0, true);
    r.num("value", T0, 7.0);
    r.flag("set", T0 + 30000, true);
    r.flag("set", T0 + 60000, true);
    if (expire == 0) {
      EXPECT_EQ(r.at(T0, LATCH), "T ? ? ?");
      EXPECT_TRUE(r.noted("Latch (x): set was already true when watching began - held value unknown"));
      EXPECT_EQ(r.at(T0 + 60000, LATCH), "T ? ? ?");
    } else {
      EXPECT_EQ(r.at(T0, LATCH), "? ? ? ?");
      EXPECT_TRUE(r.noted("set was already true when watching began - expiry unknown"));
      EXPECT_EQ(r.at(T0 + 30000, LATCH), "? ? ? ?");
      // Counted from the start of watching; Set staying true is no new edge.
      EXPECT_EQ(r.at(T0 + 60000, LATCH), "F ? ? ?");
      EXPECT_FALSE(r.noted("watching began"));
    }
  }
  // Nothing known of Set yet: everything unknown, no note.
  Rig u("latch", json::object(), {"set"}, {});
  EXPECT_EQ(u.at(T0, LATCH), "? ? ? ?");
  EXPECT_TRUE(u.last->notes.empty());
}

TEST(Flow, LatchSetResetPriorityAndRetrigger) {
  struct Case {
    json params;
    std::string together;  // Set and Reset rise at once
  };
  for (const auto& c : {Case{json::object(), "F ? ? ?"}, Case{{{"priority", "set"}}, "T 5 0 0"}}) {
    Rig r("latch", c.params, {"set", "reset"}, {"value"});
    for (int64_t t : {T0, T0 + 1000}) r.num("value", t, 5.0);
    r.flag("set", T0, false);
    r.flag("reset", T0, false);
    r.flag("set", T0 + 1000, true);
    r.flag("reset", T0 + 1000, true);
    EXPECT_EQ(r.at(T0, LATCH), "F ? ? ?");
    EXPECT_EQ(r.at(T0 + 1000, LATCH), c.together) << c.params;
  }
  // A second Set edge while on: "keep" holds the first set, "restart" begins again.
  for (const char* mode : {"keep", "restart"}) {
    Rig r("latch", {{"retrigger", mode}}, {"set"}, {"value"});
    const int64_t ts[] = {T0, T0 + 10000, T0 + 20000, T0 + 330000};
    const bool set[] = {false, true, false, true};
    const double val[] = {9, 10, 11, 12};
    std::string got;
    for (int i = 0; i < 4; ++i) {
      r.flag("set", ts[i], set[i]);
      r.num("value", ts[i], val[i]);
      got = r.at(ts[i], LATCH);
    }
    EXPECT_EQ(got, std::string(mode) == "keep" ? "T 10 320 1" : "T 12 0 0") << mode;
  }
  // Reset by level while true, by edge only when it turns true.
  for (const char* on : {"level", "edge"}) {
    Rig r("latch", {{"resetOn", on}}, {"set", "reset"}, {});
    r.flag("set", T0, false);
    r.flag("reset", T0, true);
    r.flag("set", T0 + 1000, true);
    r.flag("reset", T0 + 1000, true);
    r.at(T0, LATCH);
    EXPECT_EQ(r.at(T0 + 1000, {"on"}), std::string(on) == "level" ? "F" : "T") << on;
  }
}

TEST(Flow, LatchExpiryInBarsCountsBarBoundaries) {
  Rig r("latch", {{"expire", 3}, {"expireUnit", "bars"}}, {"set"}, {"value"}, "5m");
  const int64_t set_at = T0 + 200000;  // 3:20 into a 5-minute bar
  r.flag("set", T0, false);
  r.flag("set", set_at, true);
  r.num("value", set_at, 21.5);
  r.at(T0, LATCH);
  EXPECT_EQ(r.at(set_at, LATCH), "T 21.5 0 0");
  EXPECT_EQ(r.at(T0 + 600000, LATCH), "T 21.5 400 2");
  EXPECT_EQ(r.at(T0 + 899999, {"on"}), "T");
  // The third boundary after the set bar's start, not 15 minutes after Set.
  EXPECT_EQ(r.at(T0 + 900000, LATCH), "F ? ? ?");

  // Range bars have no bar clock: on and value unknown while on, with the note.
  Rig rb("latch", {{"expire", 3}, {"expireUnit", "bars"}, {"tf", "R8"}}, {"set"}, {"value"});
  rb.flag("set", T0, false);
  rb.flag("set", T0 + 5000, true);
  rb.num("value", T0 + 5000, 3.0);
  rb.flag("set", T0 + 9000, true);
  rb.at(T0, LATCH);
  EXPECT_TRUE(rb.noted("Latch (x): bars since needs a time timeframe (R8)"));
  EXPECT_EQ(rb.at(T0 + 5000, LATCH), "T 3 0 ?");  // the Set edge clears the mark for its evaluation
  EXPECT_EQ(rb.at(T0 + 9000, LATCH), "? ? 4 ?");

  // Without an expiry the note follows a linked Bars since output alone.
  Rig lb("latch", json::object(), {"set"}, {}, "R8", J({node("m", "math", {{"op", "add"}})}),
         J({link("lm", "x", "ageBars", "m", "a")}));
  lb.flag("set", T0, false);
  lb.at(T0, LATCH);
  EXPECT_TRUE(lb.noted("bars since needs a time timeframe (R8)"));
  Rig nl("latch", json::object(), {"set"}, {}, "R8");
  nl.flag("set", T0, false);
  nl.at(T0, LATCH);
  EXPECT_FALSE(nl.noted("bars since"));
}

TEST(Flow, LatchHoldsTheHighSinceSet) {
  Rig r("latch", {{"hold", "max"}}, {"set"}, {"value"});
  r.flag("set", T0, false);
  for (int i = 1; i <= 4; ++i) r.flag("set", T0 + i * 1000, true);
  r.num("value", T0 + 2000, 5.0);
  r.num("value", T0 + 3000, 3.0);
  r.num("value", T0 + 4000, 8.0);
  r.at(T0, LATCH);
  EXPECT_EQ(r.at(T0 + 1000, {"on", "value"}), "T ?");  // unknown at Set
  EXPECT_EQ(r.at(T0 + 2000, {"value"}), "5");          // the first known value after Set
  EXPECT_EQ(r.at(T0 + 3000, {"value"}), "5");
  EXPECT_EQ(r.at(T0 + 4000, {"value"}), "8");

  // Hold at Set with the value unknown at Set: noted, and it stays unknown.
  Rig a("latch", json::object(), {"set"}, {"value"});
  a.flag("set", T0, false);
  a.flag("set", T0 + 1000, true);
  a.num("value", T0 + 2000, 4.0);
  a.flag("set", T0 + 2000, true);
  a.at(T0, LATCH);
  EXPECT_EQ(a.at(T0 + 1000, LATCH), "T ? 0 0");
  EXPECT_TRUE(a.noted("value was unknown at Set"));
  EXPECT_EQ(a.at(T0 + 2000, {"value"}), "?");
}

// ---------------------------------------------------------------------------
// Sequence

const std::vector<std::string> SEQ = {"hit", "waiting", "ageSec"};

// A at T0 + 10 s after watching began at T0 (long enough before for a window of 60 s
// not to be covered yet by watching alone).
Rig seq_rig(json params = json::object()) {
  Rig r("sequence", std::move(params), {"a", "b", "cancel"}, {});
  r.flag("a", T0, false);
  r.flag("b", T0, false);
  return r;
}

TEST(Flow, SequenceWindowBoundsAndSameEvaluation) {
  for (int64_t late : {0, 1}) {
    Rig r = seq_rig();
    const int64_t a = T0 + 10000, b = a + 60000 + late;
    r.flag("a", a, true);
    r.flag("b", a, false);
    r.flag("a", b, true);
    r.flag("b", b, true);
    EXPECT_EQ(r.at(T0, SEQ), "F ? ?");
    EXPECT_TRUE(r.noted("Sequence (x): watching since "));
    EXPECT_TRUE(r.noted(" CT - an earlier A is unknown"));
    EXPECT_EQ(r.at(a, SEQ), "F T 0");
    // The window closes only when strictly older than W.
    EXPECT_EQ(r.at(b, SEQ), late ? "F F ?" : "T F 60") << late;
  }
  for (bool same : {true, false}) {
    Rig r = seq_rig({{"sameEval", same}});
    r.flag("a", T0 + 1000, true);
    r.flag("b", T0 + 1000, true);
    r.at(T0, SEQ);
    EXPECT_EQ(r.at(T0 + 1000, {"hit"}), same ? "T" : "F") << same;
  }
  // Cancel ends the wait.
  Rig c = seq_rig();
  c.flag("a", T0 + 1000, true);
  c.flag("cancel", T0 + 2000, true);
  c.flag("a", T0 + 3000, true);
  c.flag("b", T0 + 3000, true);
  c.at(T0, SEQ);
  c.at(T0 + 1000, SEQ);
  EXPECT_EQ(c.at(T0 + 2000, SEQ), "F F ?");
  EXPECT_EQ(c.at(T0 + 3000, SEQ), "F F ?");
}

TEST(Flow, SequenceIsBlindToAnEarlierA) {
  Rig r = seq_rig();
  r.flag("b", T0 + 20000, true);
  r.flag("b", T0 + 70000, false);
  r.flag("b", T0 + 80000, true);
  r.at(T0, SEQ);
  // An A before watching began could still have its window open.
  EXPECT_EQ(r.at(T0 + 20000, SEQ), "? ? ?");
  EXPECT_TRUE(r.noted("an earlier A is unknown"));
  r.at(T0 + 70000, SEQ);
  EXPECT_EQ(r.at(T0 + 80000, SEQ), "F F ?");
  EXPECT_FALSE(r.noted("an earlier A is unknown"));
}

TEST(Flow, SequenceEveryBWhileTrue) {
  Rig r = seq_rig({{"mode", "every"}, {"bWhen", "true"}});
  r.flag("a", T0 + 1000, true);
  const std::pair<int64_t, bool> bs[] = {{T0 + 2000, true}, {T0 + 3000, true}, {T0 + 4000, false}, {T0 + 5000, true}};
  for (const auto& [t, v] : bs) r.flag("b", t, v);
  r.at(T0, SEQ);
  r.at(T0 + 1000, SEQ);
  std::string hits;
  for (const auto& [t, v] : bs) hits += r.at(t, {"hit"});
  EXPECT_EQ(hits, "TFFT");  // B staying true does not hit again; a new B edge does
  EXPECT_EQ(r.at(T0 + 5000, {"waiting"}), "T");
  // Mode "first": one hit per window.
  Rig f = seq_rig();
  f.flag("a", T0 + 1000, true);
  for (const auto& [t, v] : bs) f.flag("b", t, v);
  f.at(T0, SEQ);
  f.at(T0 + 1000, SEQ);
  hits.clear();
  for (const auto& [t, v] : bs) hits += f.at(t, {"hit"});
  EXPECT_EQ(hits, "TFFF");
  EXPECT_EQ(f.at(T0 + 5000, {"waiting"}), "F");
}

// ---------------------------------------------------------------------------
// Choose

TEST(Flow, ChooseByCondition) {
  struct Case {
    std::optional<bool> cond;
    std::optional<double> a, b;
    bool wire_b;
    std::string out, note;
  };
  const Case cases[] = {
      {true, 1, 2, true, "1", ""},
      {false, 1, 2, true, "2", ""},
      {false, 1, std::nullopt, false, "?", "Choose (x): no value when false"},
      {std::nullopt, 3, 3.0000000001, true, "3", ""},
      {std::nullopt, 3, 4, true, "?", "Choose (x): condition unknown"},
      {std::nullopt, 3, std::nullopt, false, "?", "condition unknown"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> nums = {"a"};
    if (c.wire_b) nums.push_back("b");
    Rig r("select", json::object(), {"cond"}, nums);
    r.flag("cond", T0, c.cond);
    r.num("a", T0, c.a);
    if (c.wire_b) r.num("b", T0, c.b);
    EXPECT_EQ(r.at(T0, {"out"}), c.out) << c.out << " " << c.note;
    if (!c.note.empty()) {
      EXPECT_TRUE(r.noted(c.note)) << c.note;
    } else {
      EXPECT_TRUE(r.last->notes.empty());
    }
  }
}

}  // namespace
}  // namespace qzv::builder
