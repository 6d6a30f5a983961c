// The order-book family: registration and hooks, the shared readers and helpers, the
// traded-ladder windows with the footprint node, the imbalance zones, the absorption
// reversal and the bubble sequence.
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_book.hpp"
#include "builder/families/builder_book_util.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "builder/families/builder_zz.hpp"
#include "market/series.hpp"
#include "testing/builder_ctx.hpp"
#include "builder/families/builder_book_rig.hpp"

namespace qzv::builder_book {
namespace {

using namespace builder::testfam;
using builder::ContextPtr;
using builder::EvalContext;
using builder::Runtime;
using qzv::testing::CtxBuilder;
using namespace testrig;

// ---------------------------------------------------------------------------
// Registration and hooks

TEST(Book, CatalogPlacesNeedsAndSimulatedContext) {
  const builder::Engine& e = builder::engine();
  std::vector<std::string> types;
  for (const auto& entry : e.catalog) types.push_back(entry["type"]);
  // A type that is not in the catalog gets the index types.size(), which the assertion on pulse
  // turns into a failure before positions are compared.
  auto pos = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  const auto pulse = pos("pulse");
  ASSERT_LT(pulse, static_cast<long>(types.size()));
  // The market block ends with pulse, the zigzag nodes, then the order-book nodes in
  // the family's order.
  const auto zzdiv = pos("zzdiv");
  EXPECT_EQ(zzdiv, pulse + 4);
  // Counts on from zzdiv, so the six types must follow it without a gap and in this order:
  // bookscan at zzdiv + 1, bubbleseq at zzdiv + 6.
  long at = zzdiv;
  for (const char* t : {"bookscan", "levelwatch", "footprint", "fpzones", "absorb", "bubbleseq"})
    EXPECT_EQ(pos(t), ++at) << t;
  EXPECT_LT(pos("bubbleseq"), pos("anlevel"));
  // The family's logic type stands after the time window.
  EXPECT_EQ(pos("targetpick"), pos("timewin") + 1);
  for (const char* t : {"levelwatch", "fpzones", "absorb", "bubbleseq"}) EXPECT_TRUE(e.event_type_set.count(t)) << t;
  EXPECT_FALSE(e.event_type_set.count("footprint"));
  EXPECT_TRUE(e.market_ctx_keys.count("tape") && e.market_ctx_keys.count("bigMax"));
  EXPECT_EQ(e.port_of_type.at("absorb"), "bookx");
  EXPECT_FALSE(e.port_of_type.count("bubbleseq"));

  // needs_of through the hooks: the largest tape request wins, capped at an hour.
  auto needs = [](json nodes) { return builder::needs_of(strategy("N", std::move(nodes), json::array(), "NQ", "5m")).to_json(); };
  // The 600 s window asks for 610 s of tape, and the bubble node beside it adds the big trades. A
  // rolling footprint leaves the session profile out, while one with the default window asks for
  // it.
  json n = needs(J({node("a", "footprint", {{"window", "rolling"}, {"seconds", 600}}), node("b", "bubbleseq")}));
  EXPECT_EQ(n["tape"], 610);
  EXPECT_EQ(n["big"], true);
  EXPECT_EQ(n["profileLevels"], false);
  EXPECT_EQ(n["domMin"], 0);
  EXPECT_EQ(needs(J({node("a", "footprint")}))["profileLevels"], true);
  EXPECT_EQ(needs(J({node("a", "footprint")}))["tape"], 20);  // 5 s x 3 + 5
  // A since window asks for the full hour whatever lookbackMin says; without it 10 minutes give 10
  // x 60 + 5 = 605.
  EXPECT_EQ(needs(J({node("a", "absorb", {{"window", "since"}, {"lookbackMin", 10}})}))["tape"], 3600);
  EXPECT_EQ(needs(J({node("a", "absorb", {{"lookbackMin", 10}})}))["tape"], 605);
  // fpzones: 2 x bar + 5 on its close timeframe; a range timeframe assumes 900 s bars.
  EXPECT_EQ(needs(J({node("a", "fpzones", {{"tf", "1m"}})}))["tape"], 125);
  EXPECT_EQ(needs(J({node("a", "fpzones", {{"tf", "4r"}})}))["tape"], 1805);
  EXPECT_EQ(needs(J({node("a", "fpzones", {{"window", "rolling"}, {"seconds", 60}, {"tf", "1m"}})}))["tape"], 250);
  EXPECT_EQ(builder::_bars_needed("fpzones", json::object(), "5m"), FP_BARS);

  // A simulated view hides the tape (JSON and typed) and the bubble maxima like the engine's own keys.
  auto view = CtxBuilder::view_of(market(T0)
                                      .part("bigMax", {{"session", T0}, {"sell", 5}})
                                      .part("tape", json::object())
                                      .payload("tape", tape_of({}, 0))
                                      .build());
  // The view needs the key set to know what to hide. With market_hidden still off the same lookups
  // must find their data, which shows that the nulls further down come from the switch.
  view.market_keys = &e.market_ctx_keys;
  EXPECT_NE(view.payload("tape"), nullptr);
  EXPECT_NE(view.part("bigMax"), nullptr);
  view.market_hidden = true;
  EXPECT_EQ(view.payload("tape"), nullptr);
  EXPECT_EQ(view.part("tape"), nullptr);
  EXPECT_EQ(view.part("bigMax"), nullptr);
}

TEST(Book, SinceWindowNeedsTheResetInput) {
  // Serves only as the owner of the engine: opts.eng is a plain pointer into it, so the rig has to
  // live until the last validation.
  Rig rig("footprint", json::object());
  builder::ValidateOptions opts;
  opts.eng = rig.eng.get();
  auto problems = [&](bool wired) {
    json nodes = J({node("f", "footprint", {{"window", "since"}}), node("r", "tflag")});
    json links = wired ? J({link("l", "r", "flag", "f", "reset")}) : json::array();
    json out = json::array();
    for (const auto& p : builder::validate_strategy(strategy("V", nodes, links), nullptr, opts).problems)
      if (p["code"] == "missing_input") out.push_back(p["message"]);
    return out;
  };
  EXPECT_EQ(problems(false), J({"'Footprint' with window 'since' needs the Reset input."}));
  EXPECT_EQ(problems(true), json::array());
}

// ---------------------------------------------------------------------------
// Helpers

TEST(BookHelpers, LruPutEvictsTheLeastUsedEarliestFirst) {
  // Rows are [key, record] pairs in order of insertion. With a cap of 2 the third put must drop
  // one, and since all counters are 1 the earliest row, a, goes.
  json t = json::array();
  _lru_put(t, "a", {{"used", 1}}, 2);
  _lru_put(t, "b", {{"used", 1}}, 2);
  _lru_put(t, "c", {{"used", 1}}, 2);
  EXPECT_EQ(t, J({J({"b", {{"used", 1}}}), J({"c", {{"used", 1}}})}));
  // Every other key kept: nothing may go, the table stays above the cap.
  _lru_put(t, "d", json::object(), 2, {"b", "c"});
  EXPECT_EQ(t.size(), 3u);
  // A missing counter counts 0 and goes before used ones.
  _lru_put(t, "e", {{"used", 5}}, 3);
  // The table is now b, c, e: d came in without a counter, so it left although it was newer than b
  // and c.
  EXPECT_EQ(t[2][0], "e");
  EXPECT_EQ(t.size(), 3u);
  for (const auto& row : t) EXPECT_NE(row[0], "d");
}

TEST(BookHelpers, ResetEdgeRemembersBooleansOnly) {
  builder::PNode n;
  n.in.push_back(builder::InSlot{"reset"});
  n.wired.insert("reset");
  // st is the node's memory from one evaluation to the next, so the order of the calls on one st
  // matters; a new object starts without a remembered value.
  auto step = [&](json& st, Value v) { return _reset_edge(n, st, Inputs{&n, {v}}); };
  json st = json::object();
  EXPECT_FALSE(step(st, false));
  EXPECT_FALSE(step(st, Value{}));
  EXPECT_TRUE(step(st, true));  // the unknown did not erase the remembered false
  EXPECT_FALSE(step(st, true));
  json fresh = json::object();
  EXPECT_FALSE(step(fresh, true));  // true at the first evaluation is no edge
}

TEST(BookHelpers, StepSumsRisingAndTimeframes) {
  const int64_t s = 1000;
  auto tape = tape_of({{85 * s, 100, 7, 1},
                       {86 * s, 100, 1, -1},
                       {90 * s, 100.25, 2, 1},
                       {91 * s, 100, 3, 0},
                       {95 * s, 100.5, 4, 1},
                       {100 * s, 100, 5, -1}},
                      0);
  // The three steps end at 100 s and hold (85, 90], (90, 95] and (95, 100]: the print at 85 s lies
  // on the open end and drops out, leaving 1 + 2, 3 + 4 and 5.
  EXPECT_EQ(_step_sums(*tape, 100 * s, 5 * s, 3, 0.25), (std::vector<int64_t>{3, 7, 5}));
  EXPECT_EQ(_step_sums(*tape, 100 * s, 5 * s, 3, 0.25, std::pair{400, 400}), (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(_step_sums(*tape, 100 * s, 5 * s, 3, 0.25, std::pair{400, 400}, Part::bought),
            (std::vector<int64_t>{0, 2, 0}));  // 3 of unknown side: 1 sold, 2 bought
  // The steps begin at 85 s and this tape at 86 s; a partly covered first step makes the whole
  // result unknown instead of a sum too small.
  auto late = tape_of({}, 86 * s);
  EXPECT_EQ(_step_sums(*late, 100 * s, 5 * s, 3, 0.25), std::nullopt);
  // A rise has to be strict and to start above zero; unknown sums give an unknown answer, not
  // false.
  EXPECT_EQ(_rising_of(std::vector<int64_t>{1, 2, 2}), false);
  EXPECT_EQ(_rising_of(std::vector<int64_t>{0, 1, 2}), false);
  EXPECT_EQ(_rising_of(std::vector<int64_t>{1, 2, 3}), true);
  EXPECT_EQ(_rising_of(std::nullopt), std::nullopt);
  EXPECT_EQ(_tf_ms("5m"), 300000);
  EXPECT_EQ(_tf_ms("30s"), 30000);
  EXPECT_EQ(_tf_ms("1h"), 3600000);
  // Range and volume timeframes have no fixed length, and malformed text gives 0 as well, so a
  // caller has to treat 0 as no duration.
  for (const char* tf : {"4r", "1000v", "", "m", "5x"}) EXPECT_EQ(_tf_ms(tf), 0) << tf;
}

TEST(BookHelpers, HeatmapReaderChecksShapeAndTickSize) {
  json col = json::array();
  for (int i = 0; i < 14; ++i) col.push_back(0);
  Rig r("bubbleseq", json::object());
  auto check = [&](json dom) {
    auto ctx = market(T0).part("dom", std::move(dom)).build();
    auto view = CtxBuilder::view_of(ctx);
    builder::Ev ev;
    ev.ctx = &view;
    ev.tick = 0.25;
    builder::PNode n;
    n.id = "x";
    n.label = "Book";
    const bool ok = static_cast<bool>(_dom(ev, n, true));
    return std::pair{ok, ev.notes.empty() ? std::string() : ev.notes[0]};
  };
  EXPECT_EQ(check({{"tick", 0.25}, {"cols", J({col, col})}}), (std::pair{true, std::string()}));
  auto other = check({{"tick", 0.5}, {"cols", J({col, col})}});
  EXPECT_FALSE(other.first);
  EXPECT_NE(other.second.find("the heatmap history uses another tick size"), std::string::npos);
  auto thin = check({{"tick", 0.25}, {"cols", J({col})}});
  EXPECT_NE(thin.second.find("no heatmap history for this market"), std::string::npos);
  // The grid identity: the recording generation, or the restart and clock triple.
  auto grid = [&](json rec) {
    json dom = {{"tick", 0.25}, {"colMs", 250}, {"cols", J({col, col})}, {"recording", rec}};
    auto view = CtxBuilder::view_of(market(T0).symbol("NQH6").part("dom", dom).build());
    builder::Ev ev;
    ev.ctx = &view;
    ev.tick = 0.25;
    builder::PNode n;
    return _grid(ev, _dom(ev, n, false));
  };
  // A recording with a generation is identified by that number alone; without one the three
  // counters take its place as a list, in the order restarts, shifts, syncs.
  EXPECT_EQ(grid({{"generation", 7}}), J({"NQH6", 0.25, 250, 7}));
  EXPECT_EQ(grid({{"restarts", 1}, {"clockShifts", 2}, {"clockSyncs", 3}}), J({"NQH6", 0.25, 250, J({1, 2, 3})}));
}

// ---------------------------------------------------------------------------
// Footprint and windows

json golden_profile() {
  // Rows are tick, sold, bought. At a tick of 0.25 row 400 is 100.00 and row 405 is 101.25; both
  // trade 90 in all, the first beside totals of 20 and 35, the second beside 5 and 10.
  return profile_rows({{398, 4, 6}, {399, 10, 10}, {400, 30, 60}, {401, 5, 30}, {402, 12, 36}, {403, 3, 7},
                       {404, 2, 3}, {405, 50, 40}, {406, 6, 4}});
}

// The expected strings list their values in this order, with ? for an unknown one, so a change of
// the order here breaks them without any change in the node.
const std::vector<std::string> FP = {"sold",     "bought",      "total",     "delta",        "buyPct",
                                     "nodeAbove", "nodeAboveVol", "nodeBelow", "nodeBelowVol", "rangeSold",
                                     "rangeBought", "rangeDelta"};

TEST(Footprint, SessionGoldens) {
  struct Case {
    json params;
    std::string want;
  } cases[] = {
      {{{"nodeX", 3}}, "5 30 35 25 85.714286 101.25 90 100 90 50 133 83"},
      {{{"nodeX", 3}, {"offset", 2}}, "3 7 10 4 70 101.25 90 100 90 50 133 83"},
      {{{"nodeX", 3}, {"nodeMin", 100}}, "5 30 35 25 85.714286 ? ? ? ? 50 133 83"},
  };
  // Price 100.25 is row 401: 30 of 35 bought is 85.714286 %. An offset of 2 moves the reading to
  // row 403 but leaves the range alone, whose rows 400 to 403 sum to 50 sold and 133 bought.
  // nodeMin 100 rules out both nodes of 90.
  for (const auto& c : cases) {
    Rig r("footprint", c.params, {}, {"price", "lo", "hi"});
    r.num("price", T0, 100.25);
    r.num("lo", T0, 100.00);
    r.num("hi", T0, 100.75);
    EXPECT_EQ(r.at(market(T0).part("profile", golden_profile()).build(), FP), c.want) << c.params.dump();
  }
}

TEST(Footprint, NodesAndEmptyPrices) {
  // 10 at 100, 40 at 101, 10 at 102 from pt 99: 101 reaches 3 x 10; with nodeMin 50 none.
  json p = profile_rows({{100, 5, 5}, {101, 20, 20}, {102, 5, 5}});
  Rig r("footprint", {{"nodeX", 3}}, {}, {"price"});
  // Nothing traded at tick 99, so the volumes are 0 and not unknown; only buyPct has no value, as
  // there is no total to divide by.
  r.num("price", T0, 99 * 0.25);
  EXPECT_EQ(r.at(market(T0).part("profile", p).build(), {"sold", "total", "delta", "buyPct", "nodeAbove", "nodeAboveVol"}),
            "0 0 0 ? 25.25 40");
  Rig m("footprint", {{"nodeX", 3}, {"nodeMin", 50}}, {}, {"price"});
  m.num("price", T0, 99 * 0.25);
  EXPECT_EQ(m.at(market(T0).part("profile", p).build(), {"nodeAbove"}), "?");
  // A lone traded tick is a node (its neighbours' mean is 0) unless nodeMin exceeds it.
  json lone = profile_rows({{410, 1, 2}});
  Rig l("footprint", {{"nodeX", 20}}, {}, {"price"});
  l.num("price", T0, 100.0);
  EXPECT_EQ(l.at(market(T0).part("profile", lone).build(), {"nodeAbove", "nodeAboveVol", "nodeBelow"}), "102.5 3 ?");
  Rig lm("footprint", {{"nodeX", 20}, {"nodeMin", 4}}, {}, {"price"});
  lm.num("price", T0, 100.0);
  EXPECT_EQ(lm.at(market(T0).part("profile", lone).build(), {"nodeAbove"}), "?");
}

TEST(Footprint, SessionNotes) {
  Rig r("footprint", json::object(), {}, {"price"});
  r.num("price", T0, 100.0);
  r.at(market(T0).build(), {"sold"});
  EXPECT_TRUE(r.noted("no session profile yet"));
  // 2026-01-05 13:00 UTC is 07:00 CT.
  json late = profile_rows({{400, 1, 1}}, {{"from", T0 - 3600000}, {"coverageFrom", T0}});
  // Coverage begins an hour after the profile's from, which brings the note but does not withhold
  // the values: the total of 2 is still read.
  r.at(market(T0).part("profile", late).build(), {"sold"});
  EXPECT_TRUE(r.noted("session profile starts at 07:00 CT"));
  EXPECT_EQ(value_word(r.last->value("x", "total")), "2");
}

TEST(Footprint, PriceNotesAndTheRangeWithoutAPrice) {
  // A wired price that is unknown: the price outputs stay unknown, the range (both
  // ends wired) is still given.
  Rig r("footprint", json::object(), {}, {"price", "lo", "hi"});
  // No value is stored for the wired price, which makes it unknown; the range needs only lo and hi
  // and sums rows 400 and 401: 30 + 5 sold, 60 + 30 bought.
  r.num("lo", T0, 100.0);
  r.num("hi", T0, 100.25);
  EXPECT_EQ(r.at(market(T0).part("profile", golden_profile()).build(), {"sold", "rangeSold", "rangeBought"}), "? 35 90");
  EXPECT_TRUE(r.noted("price unknown"));
  // Not wired and no fresh live price; with a live price the unwired range end is pt + offset.
  Rig l("footprint", {{"offset", 1}}, {}, {"lo"});
  l.num("lo", T0, 100.0);
  EXPECT_EQ(l.at(market(T0).part("profile", golden_profile()).build(), {"sold", "rangeSold"}), "? ?");
  EXPECT_TRUE(l.noted("no fresh live quote"));
  // Live 100.00 plus one tick is row 401, so the range end left open falls there and the sums
  // equal those of the wired range above.
  EXPECT_EQ(l.at(market(T0).live(100.0).part("profile", golden_profile()).build(), {"sold", "rangeSold", "rangeBought"}),
            "5 35 90");
}

// A synthetic tape: a print every 250 ms with a wandering price and mixed sides.
std::vector<Print> wander(int64_t from, int64_t to) {
  std::vector<Print> out;
  int64_t k = 0;
  for (int64_t ts = from; ts <= to; ts += 250, ++k) {
    // The pattern is fixed by k, so each run sees the same tape: prices run over the eleven ticks
    // from 100.00 to 102.50, sizes from 1 to 9, and the side cycles through sold, unknown and
    // bought.
    const double px = 100.0 + 0.25 * static_cast<double>((k * 7 + (k / 13) * 3) % 11);
    out.push_back({ts, px, 1 + (k * 5) % 9, static_cast<int>(k % 3) - 1});
  }
  return out;
}

TEST(Footprint, RollingWindowEqualsAFreshAggregation) {
  const auto prints = wander(T0 - 200000, T0 + 120000);
  json params = {{"window", "rolling"}, {"seconds", 30}, {"nodeX", 2}};
  // cont keeps its state through 61 evaluations and has to carry its window forward; fresh loses
  // its state before each one and has to count the whole window anew. A drift between the two ways
  // shows as a difference at that very second.
  Rig cont("footprint", params, {}, {"price", "lo", "hi"});
  Rig fresh("footprint", params, {}, {"price", "lo", "hi"});
  for (int64_t now = T0; now <= T0 + 60000; now += 1000) {
    std::vector<Print> upto;
    for (const auto& p : prints)
      if (p.ts <= now) upto.push_back(p);
    auto ctx = market(now).payload("tape", tape_of(upto, T0 - 300000)).build();
    for (Rig* r : {&cont, &fresh}) {
      r->num("price", now, 100.5);
      r->num("lo", now, 99.0);
      r->num("hi", now, 103.0);
    }
    fresh.rt = Runtime();  // a new node state seeds afresh over the same span
    const std::string a = cont.at(ctx, FP), b = fresh.at(ctx, FP);
    ASSERT_EQ(a, b) << "at +" << (now - T0);
    // Two unknown results would compare equal, so the first output must also have a value.
    ASSERT_NE(a[0], '?') << a;
  }
  // The window really moves: the range volume is that of 30 s of prints.
  EXPECT_NE(value_word(cont.last->value("x", "rangeSold")), "0");
}

TEST(Footprint, RollingWindowThatCannotSeed) {
  // The tape begins after the window start: nothing is stored, the note says why.
  Rig r("footprint", {{"window", "rolling"}, {"seconds", 60}}, {}, {"price"});
  // The window starts 60 s back and the tape's coverage only 30 s back, so half the span could not
  // be counted.
  r.num("price", T0, 100.0);
  r.at(market(T0).payload("tape", tape_of(wander(T0 - 30000, T0), T0 - 30000)).build(), {"sold"});
  EXPECT_TRUE(r.noted("the tape does not reach back to the window start"));
  r.at(market(T0).build(), {"sold"});
  EXPECT_TRUE(r.noted("no tape for this market"));
  // Without the port map the node says so.
  Rig np("footprint", {{"window", "rolling"}}, {}, {"price"});
  np.ports.clear();
  np.at(market(T0).payload("tape", tape_of({}, 0)).build(), {"sold"});
  EXPECT_TRUE(np.noted("port_missing"));
}

TEST(Footprint, SinceWindowStartsAtTheResetEdge) {
  Rig r("footprint", {{"window", "since"}}, {"reset"}, {"price"});
  std::vector<Print> prints = {{T0 - 5000, 100.0, 9, 1}, {T0, 100.0, 4, 1}, {T0 + 1000, 100.0, 3, -1},
                               {T0 + 2000, 100.0, 2, 1}};
  auto ctx_at = [&](int64_t now) {
    std::vector<Print> upto;
    for (const auto& p : prints)
      if (p.ts <= now) upto.push_back(p);
    return market(now).payload("tape", tape_of(upto, T0 - 60000)).build();
  };
  for (int64_t t = T0 - 2000; t <= T0 + 2000; t += 1000) r.num("price", t, 100.0);
  // An edge needs a remembered false, so the input must be false at one evaluation before it turns
  // true; the unknown a second later must not wipe that memory.
  r.flag("reset", T0 - 2000, false);
  EXPECT_EQ(r.at(ctx_at(T0 - 2000), {"sold", "bought"}), "? ?");
  EXPECT_TRUE(r.noted("waiting for the reset event"));
  r.flag("reset", T0 - 1000, std::nullopt);
  r.at(ctx_at(T0 - 1000), {"sold"});
  r.flag("reset", T0, true);  // the edge, with a print at this very moment: not counted
  // The window is open but empty, which reads as zeros, not as unknown: the 9 lots came before the
  // edge, and the 4 at its very timestamp lie on the open end.
  EXPECT_EQ(r.at(ctx_at(T0), {"sold", "bought", "total"}), "0 0 0");
  // The input stays true here. If that counted as another edge, the window would start at this
  // second and lose the 3 sold in it.
  r.flag("reset", T0 + 1000, true);
  EXPECT_EQ(r.at(ctx_at(T0 + 1000), {"sold", "bought"}), "3 0");
  EXPECT_EQ(r.at(ctx_at(T0 + 2000), {"sold", "bought"}), "3 2");
  // A rewritten tape (new generation) rebuilds from the anchor on.
  auto rebuilt = market(T0 + 2000).payload("tape", tape_of(prints, T0 - 60000, 2)).build();
  // Same sums as before the rewrite: the anchor at T0 outlives the generation change, and the 4
  // lots at T0 stay excluded in the recount.
  EXPECT_EQ(r.at(rebuilt, {"sold", "bought"}), "3 2");
  // A rewritten tape that no longer reaches back to the anchor loses the window.
  auto cut = market(T0 + 2000).payload("tape", tape_of({prints[3]}, T0 + 1500, 3)).build();
  // Coverage now begins at T0 + 1.5 s, later than the anchor, so the 3 sold at T0 + 1 s are out of
  // reach and the node gives unknown, not a smaller sum.
  EXPECT_EQ(r.at(cut, {"sold"}), "?");
  EXPECT_TRUE(r.noted("the tape does not reach back to the window start"));
}

TEST(Footprint, JsonTapeReadsLikeTheTypedSlice) {
  const auto prints = wander(T0 - 100000, T0);
  json tape = {{"ts", json::array()}, {"px", json::array()}, {"qty", json::array()}, {"side", json::array()},
               {"from", T0 - 200000}, {"cover", T0 - 200000}, {"gen", 1}};
  for (const auto& p : prints) {
    tape["ts"].push_back(p.ts);
    tape["px"].push_back(p.px);
    tape["qty"].push_back(p.q);
    tape["side"].push_back(p.side);
  }
  json params = {{"window", "rolling"}, {"seconds", 30}};
  Rig a("footprint", params, {}, {"price"}), b("footprint", params, {}, {"price"});
  a.num("price", T0, 100.5);
  b.num("price", T0, 100.5);
  const std::string typed = a.at(market(T0).payload("tape", tape_of(prints, T0 - 200000)).build(), FP);
  EXPECT_EQ(b.at(market(T0).part("tape", tape).build(), FP), typed);
  // Rules out that the two forms agree merely by both being unknown.
  EXPECT_NE(typed[0], '?');
  // Arrays of unequal length are no tape.
  tape["qty"].erase(tape["qty"].begin());
  Rig c("footprint", params, {}, {"price"});
  c.num("price", T0, 100.5);
  c.at(market(T0).part("tape", tape).build(), FP);
  EXPECT_TRUE(c.noted("no tape for this market"));
}

TEST(Footprint, SecondSeedInOneTickWaitsForTheBudget) {
  // 1600 s of prints at 100 a second. The first strategy's 600 s seed spends 20001
  // units of the tape's budget; the second one's 1500 s seed would bring it past
  // 60000, so it waits for the next tick's slice.
  std::vector<Print> prints;
  // One print each 10 ms, the price cycling over five ticks, so each tick gets 20 lots a second:
  // at the live price of 100.50 the 600 s window holds 12000 and the 1500 s window 30000.
  for (int64_t i = 0; i < 160000; ++i) prints.push_back({T0 - 1600000 + i * 10, 100.0 + 0.25 * (i % 5), 1, 1});
  auto ctx_at = [&](int64_t now) {
    std::vector<Print> upto;
    for (const auto& p : prints)
      if (p.ts <= now) upto.push_back(p);
    return market(now).live(100.5).payload("tape", tape_of(upto, T0 - 1600000)).build();
  };
  Rig a("footprint", {{"window", "rolling"}, {"seconds", 600}});
  Rig b("footprint", {{"window", "rolling"}, {"seconds", 1500}});
  // Both rigs are given the same context and so the same tape slice, whose budget they share; with
  // a slice each, the second seed would not have to wait for the first one's spending.
  auto first = ctx_at(T0 - 1000);
  EXPECT_EQ(a.at(first, {"total"}), "12000");
  EXPECT_EQ(b.at(first, {"total"}), "?");
  EXPECT_TRUE(b.noted("building history"));
  auto next = ctx_at(T0);
  EXPECT_EQ(a.at(next, {"total"}), "12000");
  EXPECT_EQ(b.at(next, {"total"}), "30000");
  EXPECT_FALSE(b.noted("building history"));
}

// ---------------------------------------------------------------------------
// Imbalance zones

constexpr int64_t L = T0 + 180000;

// Gives the first n of three one-minute bars, with n at most 3 because spec is indexed without a
// check. Each entry is a close and its rows of tick, sold, bought: heavy buying on 400 to 402,
// then heavy selling on 397 to 399, then a small bar that closes back at 100.25.
std::shared_ptr<std::vector<series::Bar>> cz_bars(size_t n) {
  const std::vector<std::pair<double, std::vector<std::array<int64_t, 3>>>> spec = {
      {100.50, {{400, 5, 40}, {401, 4, 36}, {402, 3, 30}}},
      {99.25, {{397, 40, 5}, {398, 45, 10}, {399, 36, 12}}},
      {100.25, {{396, 3, 2}}}};
  auto bars = std::make_shared<std::vector<series::Bar>>();
  for (size_t i = 0; i < n; ++i) {
    series::Bar b(T0 + static_cast<int64_t>(i) * 60000, spec[i].first);
    for (const auto& [t, s, bo] : spec[i].second) {
      series::Cell& c = b.levels.at(t);
      c.sell = s, c.buy = bo, c.prints = 1;
    }
    bars->push_back(std::move(b));
  }
  return bars;
}

// Copies the built context to hang the bars map on the copy. The bar list itself is shared, and
// lastClosedTs follows its last entry; an empty list leaves that field at its default. A value in
// live adds a running bar of which only the timestamp is filled.
ContextPtr with_bars(CtxBuilder c, std::shared_ptr<std::vector<series::Bar>> bars, std::optional<int64_t> live) {
  auto ctx = std::make_shared<EvalContext>(*c.build());
  auto e = std::make_shared<builder::BarsEntry>();
  e->tf = "1m";
  e->tick = 0.25;
  e->bars = bars;
  if (!bars->empty()) e->lastClosedTs = bars->back().ts;
  if (live) {
    builder::BarRow row;
    row.ts = *live;
    e->liveBar = std::make_shared<const builder::BarRow>(row);
  }
  auto map = std::make_shared<builder::BarsMap>();
  (*map)["1m"] = e;
  ctx->bars = map;
  return ctx;
}

const std::vector<std::string> FZ = {"broken",   "inZone",   "inDemand",  "inSupply",  "demandLo",   "demandHi",
                                     "supplyLo", "supplyHi", "rangeHigh", "rangeLow",  "deltaTotal", "deltaAbove",
                                     "deltaBelow", "middle",  "atEdge",    "nextEdge"};

TEST(Fpzones, SeedGoldenOnTheCloseZonesFixture) {
  Rig r("fpzones", {{"tf", "1m"}}, {}, {"price"});
  r.num("price", L + 2000, 100.25);
  // The two live prints make 10 bought at tick 401, and the profile has them too: its 46 there are
  // the first bar's 36 plus these 10.
  auto tape = tape_of({{L + 1000, 100.25, 5, 1}, {L + 2000, 100.25, 5, 1}}, T0 - 3600000);
  auto c = market(L + 2000)
               .payload("tape", tape)
               .part("meta", {{"sessionStart", T0 - 3600000}})
               .part("profile", profile_rows({{396, 3, 2}, {397, 40, 5}, {398, 45, 10}, {399, 36, 12}, {400, 5, 40},
                                              {401, 4, 46}, {402, 3, 30}}));
  auto ctx = with_bars(c, cz_bars(3), L);
  // Both zones are gone, each broken by a later close of the seed (99.25 and 100.25), and broken
  // stays false because the replay does not ring. The rows sum to 9; above the price row 402 gives
  // 27, and the price's own row counts as below, which leaves -18.
  EXPECT_EQ(r.at(ctx, FZ), "F F F F ? ? ? ? 100.5 99 9 27 -18 F T 100.5");
  // Nothing new: the record is kept, no break rings.
  EXPECT_EQ(r.at(ctx, {"broken", "inZone"}), "F F");
}

TEST(Fpzones, BreaksRingOnceAfterTheSeed) {
  // The one rig carries its state through the stages, since a break is judged against zones that
  // stood before the new close.
  Rig r("fpzones", {{"tf", "1m"}}, {}, {"price"});
  const auto tape = tape_of({}, T0 - 3600000);
  auto stage = [&](size_t bars, int64_t now, std::vector<std::array<int64_t, 3>> rows, double price = 100.0) {
    r.num("price", now, price);
    auto c = market(now).payload("tape", tape).part("meta", {{"sessionStart", T0}}).part("profile", profile_rows(rows));
    return with_bars(c, cz_bars(bars), std::nullopt);
  };
  const std::vector<std::array<int64_t, 3>> b0 = {{400, 5, 40}, {401, 4, 36}, {402, 3, 30}};
  auto b01 = b0;
  b01.insert(b01.begin(), {{397, 40, 5}, {398, 45, 10}, {399, 36, 12}});
  auto b012 = b01;
  b012.insert(b012.begin(), {396, 3, 2});
  // Seed on the first bar: the demand zone stands, the price sits in it.
  EXPECT_EQ(r.at(stage(1, T0 + 61000, b0), {"broken", "inDemand", "demandLo", "demandHi"}), "F T 100 100.5");
  // The second close (99.25) is 2 ticks below the zone: broken once.
  EXPECT_EQ(r.at(stage(2, T0 + 121000, b01, 99.5), {"broken", "inDemand", "inSupply", "supplyLo", "supplyHi"}),
            "T F T 99.25 99.75");
  // Same bars one second later: the break belongs to the evaluation that first saw the close and
  // is not repeated.
  EXPECT_EQ(r.at(stage(2, T0 + 122000, b01), {"broken"}), "F");
  // The third close (100.25) is 2 ticks above the supply zone.
  EXPECT_EQ(r.at(stage(3, T0 + 181000, b012, 99.5), {"broken", "inSupply", "supplyLo"}), "T F ?");
  EXPECT_EQ(r.at(stage(3, T0 + 182000, b012), {"broken"}), "F");
}

TEST(Fpzones, PositionAmongZones) {
  // Demand 400-402 and 405-407, supply 410-412 (3:1, 30 per row).
  const std::vector<std::array<int64_t, 3>> rows = {{400, 5, 40}, {401, 5, 40}, {402, 5, 40}, {405, 5, 40},
                                                    {406, 5, 40}, {407, 5, 40}, {410, 40, 5}, {411, 40, 5},
                                                    {412, 40, 5}};
  struct Case {
    double price;
    json params;
    std::string want;
  } cases[] = {
      // inside the lower demand zone
      {100.25, json::object(), "T T F 100 100.5 102.5 103 100.5"},
      // between the demand zones: the nearer one below
      {101.0, json::object(), "F F F 100 100.5 102.5 103 101.25"},
      // above both demand zones, below supply
      {102.0, json::object(), "F F F 101.25 101.75 102.5 103 102.5"},
      // dir up, opposite: demand edges above are ignored
      {100.25, {{"nextKind", "opposite"}}, "T T F 100 100.5 102.5 103 102.5"},
      {99.0, {{"nextKind", "opposite"}}, "F F F ? ? 102.5 103 102.5"},
      {99.0, json::object(), "F F F ? ? 102.5 103 100"},
      {102.0, {{"dir", "down"}}, "F F F 101.25 101.75 102.5 103 101.75"},
  };
  // Worked for 101.00 (tick 404): it lies in no zone, the demand outputs show 400 to 402 as the
  // zone below, and going up the next edge is 405, 101.25. From 99.00 the next edge is the lower
  // demand's 100.00, or the supply's 102.50 when only the opposite kind counts.
  for (const auto& c : cases) {
    json params = c.params;
    params["tf"] = "1m";
    Rig r("fpzones", params, {}, {"price"});
    // bars with no closes that break anything: one closed bar far in the past at the range middle
    auto bars = std::make_shared<std::vector<series::Bar>>();
    // 101.50 is tick 406, inside the upper demand zone, above the lower one and below the supply,
    // so this close breaks none of them.
    bars->push_back(series::Bar(T0 - 60000, 101.5));
    r.num("price", T0, c.price);
    auto base = market(T0).payload("tape", tape_of({}, T0 - 3600000)).part("meta", {{"sessionStart", T0 - 120000}}).part(
        "profile", profile_rows(rows));
    EXPECT_EQ(r.at(with_bars(base, bars, std::nullopt),
                   {"inZone", "inDemand", "inSupply", "demandLo", "demandHi", "supplyLo", "supplyHi", "nextEdge"}),
              c.want)
        << c.price << " " << c.params.dump();
  }
}

TEST(Fpzones, RangeEdgesMiddleAndNotes) {
  auto bars = std::make_shared<std::vector<series::Bar>>();
  bars->push_back(series::Bar(T0 - 60000, 100.0));
  // Hands back the rig itself, so that outputs and notes are read from its last result; the empty
  // output list only triggers the evaluation.
  auto run = [&](std::vector<std::array<int64_t, 3>> rows, double price, json params) {
    params["tf"] = "1m";
    auto r = std::make_unique<Rig>("fpzones", params, std::vector<std::string>{}, std::vector<std::string>{"price"});
    r->num("price", T0, price);
    auto base = market(T0).payload("tape", tape_of({}, T0 - 3600000)).part("meta", {{"sessionStart", T0 - 120000}}).part(
        "profile", profile_rows(rows));
    r->at(with_bars(base, bars, std::nullopt), {});
    return r;
  };
  // Range 400..404, middle 402: a price exactly midTicks away is middle.
  auto m = run({{400, 1, 1}, {404, 1, 1}}, 100.5 + 0.25, {{"midTicks", 1.0}});
  // 100.75 is tick 403, one tick from the middle, and the limit counts as inside; 101.00 in the
  // next case is two ticks away and is not.
  EXPECT_EQ(value_word(m->last->value("x", "middle")), "T");
  auto n = run({{400, 1, 1}, {404, 1, 1}}, 100.5 + 0.5, {{"midTicks", 1.0}});
  EXPECT_EQ(value_word(n->last->value("x", "middle")), "F");
  // An empty ladder: delta 0, no range ends and no range edge for the next edge.
  auto e = run({}, 100.0, json::object());
  // With no rows the sum is a real 0, while the ends of the range, and with them the next edge,
  // have nothing to stand on.
  EXPECT_EQ(value_word(e->last->value("x", "deltaTotal")), "0");
  EXPECT_EQ(value_word(e->last->value("x", "rangeHigh")), "?");
  EXPECT_EQ(value_word(e->last->value("x", "nextEdge")), "?");
  // A close timeframe without bars.
  Rig r("fpzones", {{"tf", "1m"}}, {}, {"price"});
  r.num("price", T0, 100.0);
  r.at(market(T0).payload("tape", tape_of({}, 0)).part("profile", profile_rows({{400, 1, 1}})).build(),
       {"deltaTotal"});
  EXPECT_TRUE(r.noted("no 1m bars yet"));
  // Delta comes from the profile and needs no bars; whether a zone still stands depends on the
  // closes, so inZone is unknown.
  EXPECT_EQ(value_word(r.last->value("x", "deltaTotal")), "0");
  EXPECT_EQ(value_word(r.last->value("x", "inZone")), "?");
}

// ---------------------------------------------------------------------------
// Absorption reversal

// A 12-tick down impulse 412 -> 400 with a sold node of 61 at 402 and one lot at 401
// (exhaustion), bought counter prints 1, 2, 3 at 402 in three 5 s steps; then a rally
// to 410, a second drop to 400 from that new origin and a second counter run.
std::vector<Print> absorb_prints() {
  const int64_t s = 1000;
  std::vector<Print> p = {{T0, 103.0, 1, 1}};
  for (int k = 1; k <= 12; ++k) p.push_back({T0 + k * s, 103.0 - 0.25 * k, k == 10 ? 61 : 1, -1});
  // The sizes come from the time: (18 - 13) / 5 = 1, then 2 and 3, a strictly rising run with each
  // print in a 5 s step of its own.
  for (int64_t t : {18, 23, 28}) p.push_back({T0 + t * s, 100.5, (t - 13) / 5, 1});
  for (int k = 0; k < 8; ++k) p.push_back({T0 + (40 + k) * s, 100.75 + 0.25 * k, 1, 1});
  for (int k = 0; k < 10; ++k) p.push_back({T0 + (48 + k) * s, 102.25 - 0.25 * k, 1, -1});
  for (int64_t t : {63, 68, 73}) p.push_back({T0 + t * s, 100.5, (t - 58) / 5, 1});
  return p;
}

const std::vector<std::string> AB = {"node",      "nodePrice",  "nodeVol",    "nodeX",   "sidePct",
                                     "origin",    "extreme",    "impulse",    "exhausted", "exhaustPct",
                                     "initiative", "trigger",   "stop"};

ContextPtr absorb_ctx(const std::vector<Print>& all, int64_t now) {
  std::vector<Print> upto;
  for (const auto& p : all)
    if (p.ts <= now) upto.push_back(p);
  return market(now).payload("tape", tape_of(upto, T0 - 3600000)).build();
}

TEST(Absorb, RingsOncePerSetupAndNeverAtTheFirstEvaluation) {
  Rig r("absorb", {{"window", "rolling"}, {"seconds", 300}});
  const auto prints = absorb_prints();
  struct Step {
    int64_t t;
    std::string want;
  } steps[] = {
      // the zigzag seeds; the window waits for the next evaluation
      {13, "? ? ? ? ? 103 100 ? ? ? ? ? 99.5"},
      // the first evaluation that reaches the node search only records
      {14, "T 100.5 61 61 100 103 100 10 T 1.639344 F F 99.5"},
      {29, "T 100.5 67 67 91.044776 103 100 10 T 1.492537 F T 99.5"},
      {30, "T 100.5 67 67 91.044776 103 100 10 T 1.492537 F F 99.5"},
      // the second drop from 410: a new origin
      {58, "T 100.5 68 27.2 91.176471 102.5 100 8 T 2.941176 F F 99.5"},
      {74, "T 100.5 74 29.6 83.783784 102.5 100 8 T 2.702703 F T 99.5"},
      {75, "T 100.5 74 29.6 83.783784 102.5 100 8 T 2.702703 F F 99.5"},
  };
  // At +29 the node volume is 61 + 1 + 2 + 3 = 67 against 1 on either side, 61 / 67 = 91.04 %
  // sold, exhaustion 1 / 67 = 1.49 %. At +58 the 300 s window still holds the first drop, so the
  // node is 68 and its neighbours 2 and 3, mean 2.5: 68 / 2.5 = 27.2, with an impulse of 410 - 402
  // = 8 ticks.
  for (const auto& st : steps) {
    EXPECT_EQ(r.at(absorb_ctx(prints, T0 + st.t * 1000), AB), st.want) << "at +" << st.t;
    if (st.t == 13) EXPECT_TRUE(r.noted("building history"));
  }
  // A node state that begins while the counter run is on records it without ringing.
  Rig late("absorb", {{"window", "rolling"}, {"seconds", 300}});
  // This evaluation only seeds the zigzag; the next one is the first to reach the node search and
  // finds the finished run, which rang in the rig above at the same second.
  late.at(absorb_ctx(prints, T0 + 28000), AB);
  EXPECT_EQ(late.at(absorb_ctx(prints, T0 + 29000), {"node", "exhausted", "trigger"}), "T T F");
  EXPECT_EQ(late.at(absorb_ctx(prints, T0 + 30000), {"trigger"}), "F");
}

TEST(Absorb, ImpulseTicksExhaustionRowsAndInitiative) {
  const auto prints = absorb_prints();
  // Uses a new rig per case and evaluates twice: the call one second earlier seeds the zigzag, and
  // only the second reaches the node search. With exhaustBelow 1.5 the 1 / 61 = 1.64 % at the
  // extreme is too much, hence exhausted is false there.
  auto eval = [&](json params, int64_t t) {
    params["window"] = "rolling";
    params["seconds"] = 300;
    Rig r("absorb", params);
    r.at(absorb_ctx(prints, T0 + (t - 1) * 1000), {});
    return r.at(absorb_ctx(prints, T0 + t * 1000), AB);
  };
  // impulseTicks 11 against an impulse of 10 ticks to the node: no node, outputs given.
  EXPECT_EQ(eval({{"impulseTicks", 11}}, 14), "F 100.5 61 61 100 103 100 10 T 1.639344 F F 99.5");
  // Measured to the extreme: 12 ticks.
  EXPECT_EQ(eval({{"impulseTo", "extreme"}}, 14), "T 100.5 61 61 100 103 100 12 T 1.639344 F F 99.5");
  // Exhaustion at the extreme (400: 1 lot) and the least of 401..400 under min.
  EXPECT_EQ(eval({{"exhaustAt", "extreme"}, {"exhaustBelow", 1.5}}, 14), "T 100.5 61 61 100 103 100 10 F 1.639344 F F 99.5");
  // beyondTicks 1: the heavy sold tick 2 ticks above the extreme is not near: initiative.
  EXPECT_EQ(eval({{"beyondTicks", 1}}, 14), "F ? ? ? ? 103 100 ? ? ? T F 99.5");
  // A short setup finds no up impulse.
  Rig s("absorb", {{"side", "short"}, {"window", "rolling"}});
  s.at(absorb_ctx(prints, T0 + 13000), AB);
  s.at(absorb_ctx(prints, T0 + 14000), AB);
  EXPECT_TRUE(s.noted("no impulse yet"));
}

TEST(Absorb, ExhaustionRowsWithTheNodeThreeTicksAboveTheExtreme) {
  // Node 61 sold at 403; 4 at 402, 1 at 401 and 2 at the extreme 400.
  std::vector<Print> p = {{T0, 103.0, 1, 1}};
  // Indexed by the ticks below 412, so q[9] is the node at 403; q[0] is a filler that the loop
  // skips.
  const int64_t q[13] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 61, 4, 1, 2};
  for (int k = 1; k <= 12; ++k) p.push_back({T0 + k * 1000, 103.0 - 0.25 * k, q[k], -1});
  struct Case {
    const char* at;
    std::string pct;
  } cases[] = {{"next", "6.557377"}, {"extreme", "3.278689"}, {"min", "1.639344"}};
  // Three ways to pick the row compared with the node's 61: next takes the row beside it (4 at
  // 402), extreme the last row (2 at 400), min the least of them (1 at 401). beyondTicks is 3
  // because the node stands 3 ticks above the extreme.
  for (const auto& c : cases) {
    Rig r("absorb", {{"window", "rolling"}, {"seconds", 300}, {"beyondTicks", 3}, {"exhaustAt", c.at}});
    r.at(absorb_ctx(p, T0 + 13000), {});
    EXPECT_EQ(r.at(absorb_ctx(p, T0 + 14000), {"nodePrice", "impulse", "exhaustPct"}), "100.75 9 " + c.pct) << c.at;
  }
}

// ---------------------------------------------------------------------------
// Bubble sequence

json bubble(int64_t ts, double p, double q, int s) { return {{"ts", ts}, {"p", p}, {"q", q}, {"s", s}}; }

const std::vector<std::string> BS = {"count",      "volume", "lastSize", "shrinking", "growing",
                                     "oneSided",   "mixed",  "sessionMax", "climax",  "countAt",
                                     "volAt",      "newBubble", "counterBubble"};

TEST(BubbleSeq, Golden) {
  Rig r("bubbleseq", {{"side", "sell"}, {"minutes", 2}, {"count", 3}, {"oneSidedX", 2.0}, {"ticks", 2}, {"minQty", 0}},
        {}, {"price"});
  const json all = J({bubble(T0 + 10000, 100.50, 300, -1), bubble(T0 + 40000, 100.25, 200, -1),
                      bubble(T0 + 70000, 100.25, 100, -1), bubble(T0 + 100500, 100.00, 120, 1),
                      bubble(T0 + 101500, 100.00, 80, 1), bubble(T0 + 102500, 100.75, 250, -1)});
  // Evaluates at second s with the first n markers; the calls must run in order, because the rig
  // keeps its state between them.
  auto at = [&](int64_t s, size_t n) {
    r.num("price", T0 + s * 1000, 100.25);
    json big = json::array();
    for (size_t i = 0; i < n; ++i) big.push_back(all[i]);
    return r.at(market(T0 + s * 1000)
                    .part("big", big)
                    .part("bigMax", {{"session", T0 - 3600000}, {"sell", 300}, {"buy", 150}})
                    .build(),
                BS);
  };
  // The three sells are already there at the first evaluation, so newBubble stays false. 300, 200,
  // 100 shrink and sum to 600, and the largest equals the session maximum of 300, with climax
  // true.
  EXPECT_EQ(at(100, 3), "3 600 100 T F T F 300 T 3 600 F F");
  // The 120 bought rings counterBubble but leaves the count alone and the flow one-sided, as 600
  // is still more than 2 x 120.
  EXPECT_EQ(at(101, 4), "3 600 100 T F T F 300 T 3 600 F T");
  EXPECT_EQ(at(102, 5), "3 600 100 T F T F 300 T 3 600 F F");
  // 250 after 100 ends the shrinking without making the row grow. At 100.75 the marker is exactly
  // 2 ticks from the price, which still counts, so countAt and volAt rise as well.
  EXPECT_EQ(at(103, 6), "4 850 250 F F T F 300 T 4 850 T F");
}

TEST(BubbleSeq, EdgeCases) {
  // Evaluates once at T0 + 100 s and returns the rig for reading; a null bigmax leaves the part
  // out altogether, which differs from a part with a zero in it.
  auto one = [](json big, json bigmax, json params = json::object()) {
    auto r = std::make_unique<Rig>("bubbleseq", params);
    auto c = market(T0 + 100000).part("big", std::move(big));
    if (!bigmax.is_null()) c.part("bigMax", std::move(bigmax));
    r->at(c.build(), {});
    return r;
  };
  auto r = one(J({bubble(T0 + 10000, 100, 300, -1), bubble(T0 + 20000, 100, 300, -1), bubble(T0 + 30000, 100, 100, -1)}),
               {{"session", T0}, {"sell", 0}});
  EXPECT_EQ(value_word(r->last->value("x", "shrinking")) + value_word(r->last->value("x", "growing")), "FF");
  // A zero maximum: climax unknown with the note while the session holds own bubbles.
  EXPECT_EQ(value_word(r->last->value("x", "climax")) + value_word(r->last->value("x", "sessionMax")), "??");
  EXPECT_TRUE(r->noted("no session bubble maximum yet"));
  auto none = one(J({bubble(T0 + 10000, 100, 300, 1)}), {{"session", T0}, {"sell", 0}});
  // Without a sell marker there is nothing that could be a climax, so the answer is false even
  // though the maximum is 0.
  EXPECT_EQ(value_word(none->last->value("x", "climax")), "F");
  // Side-0 markers count nowhere; own 100 with no other side is one-sided, not mixed.
  auto z = one(J({bubble(T0 + 10000, 100, 500, 0), json{{"ts", T0 + 11000}, {"p", 100}, {"q", 70}},
                  bubble(T0 + 12000, 100, 100, -1)}),
               nullptr);
  // The two words are joined: count 1 and volume 100 read 1100. The marker that has no s field is
  // left out like the one with side 0.
  EXPECT_EQ(value_word(z->last->value("x", "count")) + value_word(z->last->value("x", "volume")), "1100");
  EXPECT_EQ(value_word(z->last->value("x", "oneSided")) + value_word(z->last->value("x", "mixed")), "TF");
  // Mixed: both sides, not one-sided, and the other side below x times own.
  auto mx = one(J({bubble(T0 + 10000, 100, 100, -1), bubble(T0 + 12000, 100, 80, 1)}), nullptr);
  EXPECT_EQ(value_word(mx->last->value("x", "oneSided")) + value_word(mx->last->value("x", "mixed")), "FT");
  // Growing, old markers and minQty.
  auto g = one(J({bubble(T0 - 30000, 100, 900, -1), bubble(T0 + 10000, 100, 10, -1), bubble(T0 + 20000, 100, 20, -1),
                  bubble(T0 + 30000, 100, 30, -1)}),
               nullptr, {{"minQty", 15}, {"count", 2}});
  // The 900 is 130 s old and outside the window, the 10 is below minQty, so 20 and 30 remain, a
  // rising pair.
  EXPECT_EQ(value_word(g->last->value("x", "count")) + value_word(g->last->value("x", "growing")), "2T");
  Rig nb("bubbleseq", json::object());
  nb.at(market(T0).build(), {});
  EXPECT_TRUE(nb.noted("big trades not available"));
}

}  // namespace
}  // namespace qzv::builder_book

namespace qzv::builder_book {
namespace {

// ---------------------------------------------------------------------------
// Target check

const std::vector<std::string> TP = {"ok", "target", "level", "rr", "observe", "stopTicks"};

// cands needs four entries because the loop reads index 0 to 3; an empty optional stands for a
// candidate without a value.
struct TpCase {
  const char* name;
  json params;
  double entry, stop;
  std::vector<std::optional<double>> cands;  // c1..c4
  const char* want;                           // TP outputs
};

TEST(TargetPick, PicksTheFirstTargetFarEnough) {
  const std::optional<double> U;
  const TpCase cases[] = {
      {"long, 102 too near", json::object(), 100, 98, {102.0, 104.0, U, U}, "T 104 104 2 102 8"},
      {"onFail none", {{"onFail", "none"}}, 100, 98, {102.0, 104.0, U, U}, "F ? ? ? 102 8"},
      {"exactly 1.5 x the risk passes", json::object(), 100, 98, {103.0, U, U, U}, "T 103 103 1.5 ? 8"},
      {"order price checked", {{"frontTicks", 2}, {"checkAt", "order"}}, 100, 98, {103.0, U, U, U}, "F ? ? ? 103 8"},
      {"level checked", {{"frontTicks", 2}, {"checkAt", "level"}}, 100, 98, {103.0, U, U, U}, "T 102.5 103 1.5 ? 8"},
      {"order price on the entry", {{"frontTicks", 1}, {"minRR", 0.5}}, 100, 99.5, {100.25, U, U, U}, "F ? ? ? 100.25 2"},
      {"below a long entry: ignored", json::object(), 100, 98, {97.0, 104.0, U, U}, "T 104 104 2 ? 8"},
      {"nearest first whatever the input order", json::object(), 100, 98, {106.0, U, 104.0, 101.0}, "T 104 104 2 101 8"},
      {"short mirrors", {{"side", "short"}}, 100, 102, {98.0, 96.0, U, U}, "T 96 96 2 98 8"},
      {"short, order above the level", {{"side", "short"}, {"frontTicks", 2}, {"checkAt", "order"}}, 100, 102,
       {97.0, 96.0, U, U}, "T 96.5 96 1.75 97 8"},
  };
  // In the first case the stop is 2 away: 102 gives ratio 1 and becomes the observation mark, 104
  // gives 2 and is taken. In the last case the order for 97 is 97.5, ratio 1.25, too near; that
  // for 96 is 96.5, ratio 1.75.
  for (const auto& c : cases) {
    Rig r("targetpick", c.params, {}, {"entry", "stop", "c1", "c2", "c3", "c4"});
    r.num("entry", T0, c.entry);
    r.num("stop", T0, c.stop);
    for (int i = 0; i < 4; ++i) r.num("c" + std::to_string(i + 1), T0, c.cands[static_cast<size_t>(i)]);
    EXPECT_EQ(r.at(market(T0).build(), TP), c.want) << c.name;
  }
}

TEST(TargetPick, NotesAndTheKnownInput) {
  // known is passed as an optional to tell three states apart: true, false and wired without a
  // value.
  auto rig = [](std::optional<bool> known, double entry, double stop, std::optional<double> c1) {
    auto r = std::make_unique<Rig>("targetpick", json::object(), std::vector<std::string>{"known"},
                                   std::vector<std::string>{"entry", "stop", "c1"});
    r->flag("known", T0, known);
    r->num("entry", T0, entry);
    r->num("stop", T0, stop);
    r->num("c1", T0, c1);
    return r;
  };
  auto r = rig(std::nullopt, 100, 98, 104.0);
  EXPECT_EQ(r->at(market(T0).build(), TP), "? ? ? ? ? ?");
  EXPECT_TRUE(r->noted("a target candidate is unknown"));
  r = rig(false, 100, 98, 104.0);  // a known false still evaluates
  EXPECT_EQ(r->at(market(T0).build(), TP), "T 104 104 2 ? 8");
  r = rig(true, 100, 100, 104.0);
  EXPECT_EQ(r->at(market(T0).build(), TP), "? ? ? ? ? ?");
  EXPECT_TRUE(r->noted("stop equals entry"));
  r = rig(true, 100, 98, std::nullopt);
  // The stop distance is set before the candidates are looked at and so is the one output left.
  EXPECT_EQ(r->at(market(T0).build(), TP), "? ? ? ? ? 8");
  EXPECT_TRUE(r->noted("no target candidate"));
}

TEST(TargetPick, ValidatorNeedsOneCandidate) {
  Rig rig("targetpick", json::object());
  builder::ValidateOptions opts;
  opts.eng = rig.eng.get();
  auto problems = [&](const std::vector<std::string>& cands) {
    json nodes = J({node("t", "targetpick"), node("e", "tsrc"), node("s", "tsrc")});
    json links = J({link("le", "e", "value", "t", "entry"), link("ls", "s", "value", "t", "stop")});
    for (const auto& c : cands) {
      nodes.push_back(node("n" + c, "tsrc"));
      links.push_back(link("l" + c, "n" + c, "value", "t", c));
    }
    json out = json::array();
    for (const auto& p : builder::validate_strategy(strategy("V", nodes, links), nullptr, opts).problems)
      if (p["code"] == "missing_input") out.push_back(p["message"]);
    return out;
  };
  EXPECT_EQ(problems({}), J({"'Target check' needs at least one candidate (Candidate 1-4)."}));
  // c3 alone will do; the slots need not be filled from the first one on.
  EXPECT_EQ(problems({"c3"}), json::array());
}

}  // namespace
}  // namespace qzv::builder_book
