// The analytics, options, news, research and custom AI nodes, and the trigger watch.
#include <gtest/gtest.h>

#include <cmath>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_internal.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "core/sessions.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

// Evaluates one node at a time against a hand-built context and checks the values and notes that
// come back. base() gives a market with data rights, a test adds parts such as analytics, gex or
// news, and run() wraps the node as "x" in a small strategy for evaluate(). NodeRun then reads the
// outputs by name. A run starts with an empty Runtime unless the test passes its own, which is how
// the custom AI tests carry memory from one evaluation to the next. The last test calls evaluate()
// itself, with a scripted engine and a flag linked to the AI node's trigger.
constexpr int64_t H = 3600000;
// 10:00 exchange time on a weekday: the session opened at 17:00 the day before.
const int64_t SESSION = sessions::session_start_ms(1766000000000);
// Event, fetch and run times below are mostly offsets from this fixed instant or from SESSION, so
// results do not depend on the wall clock.
const int64_t NOW = SESSION + 17 * H;

// v() gives null both for an output without a value and for a name the node does not have, so a
// null check alone does not prove that the output exists.
struct NodeRun {
  ResultPtr r;
  Value v(const std::string& out) const { return r->value("x", out); }
  bool noted(const std::string& text) const { return noted_in(*r, text); }
};

// The tv and cboe rights must be an explicit true, because need_met() refuses them when they are
// missing and the node would stop at a "locked" note.
CtxBuilder base() {
  CtxBuilder b("NQ");
  b.symbol("NQ 12-26").tick(0.25).rights({{"tv", true}, {"cboe", true}, {"calendar", true}});
  return b;
}

// Pass keep when a test depends on memory between evaluations; otherwise the local Runtime is
// dropped on return. The node id "x" is also the key under which the AI tests file their run
// record.
NodeRun run(const std::string& type, json params, const CtxView& ctx, Runtime* keep = nullptr, int64_t now = NOW) {
  Runtime local;
  return {evaluate(strategy("C", J({node("x", type, std::move(params))}), json::array()), ctx, keep ? *keep : local,
                   now)};
}

TEST(AnalyticsNodes, LevelMapMergedLabelsAndNakedPocs) {
  json levels = J({json{{"id", "pdh"}, {"label", "PDH/PD VAH"}, {"price", 21100.5}},
                   json{{"id", "pdvah"}, {"label", "PD VAH"}, {"price", 21090}},
                   json{{"id", "x1"}, {"label", "nPOC 12-10 / ONL"}, {"price", 21050}},
                   json{{"id", "npoc:a"}, {"price", 21080}}, json{{"id", "npoc:b"}, {"price", 21070}},
                   json{{"id", "hvn:1"}, {"price", 21000}}, json{{"id", "hvn:2"}, {"price", 21040}}});
  // Keys in extra replace those of the same name, so a case can swap in its own derived block or
  // price space flag. With live set, the quote is 21060, the point from which above, below and
  // near are measured.
  auto ctx = [&](bool live, json extra = json::object()) {
    json a{{"ok", true}, {"levels", levels}, {"derived", json::object()}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    CtxBuilder b = base();
    b.part("analytics", a);
    if (live) b.live(21060);
    return b.view();
  };
  EXPECT_EQ(run("anlevel", {{"level", "pdh"}}, ctx(true)).v("price"), Value{21100.5});
  // The first occurrence wins: the merged label already gave pdvah its price.
  EXPECT_EQ(run("anlevel", {{"level", "pdvah"}}, ctx(true)).v("price"), Value{21100.5});
  EXPECT_EQ(run("anlevel", {{"level", "onl"}}, ctx(true)).v("price"), Value{21050.0});
  // Of the naked levels 21050, 21070 and 21080, two lie above 21060, and the nearer one wins.
  EXPECT_EQ(run("anlevel", {{"level", "npocAbove"}}, ctx(true)).v("price"), Value{21070.0});
  EXPECT_EQ(run("anlevel", {{"level", "npocBelow"}}, ctx(true)).v("price"), Value{21050.0});  // "npoc:12-10"
  // The distances from 21060 are 60 for 21000 and 20 for 21040.
  EXPECT_EQ(run("anlevel", {{"level", "hvnNear"}}, ctx(true)).v("price"), Value{21040.0});
  // Without a quote there is no point to split the list at, so the node answers null with a note
  // instead of picking a level.
  NodeRun no_live = run("anlevel", {{"level", "npocAbove"}}, ctx(false));
  EXPECT_TRUE(is_null(no_live.v("price")));
  EXPECT_TRUE(no_live.noted("level npocAbove not available"));
  // A derived entry, a pair of price and label, answers the same question without a live quote.
  json derived{{"derived", {{"nPocAbove", J({J({21065.25, "nPOC 12-11"})})}}}};
  EXPECT_EQ(run("anlevel", {{"level", "npocAbove"}}, ctx(false, derived)).v("price"), Value{21065.25});
  NodeRun roll = run("anlevel", {{"level", "pdh"}}, ctx(true, {{"priceSpaceOk", false}}));
  EXPECT_TRUE(is_null(roll.v("price")));
  EXPECT_TRUE(roll.noted("Analytics levels are not in the station's price space (contract roll)"));
  // The map form reads the same way.
  CtxBuilder m = base();
  // Here the merged key comes before pdvah, so its 100.5 wins over 99.
  m.part("analytics", {{"ok", true}, {"levels", {{"PDH/PD VAH", 100.5}, {"pdvah", 99}}}});
  EXPECT_EQ(run("anlevel", {{"level", "pdvah"}}, m.view()).v("price"), Value{100.5});
}

// With priceSpaceOk false, rangeUsed, lastVsPdValue and onInventory still come through, while the
// atr of 0 and valueMigration read as null.
TEST(AnalyticsNodes, ContextGuardAndDerivedValues) {
  CtxBuilder b = base();
  b.part("analytics", {{"ok", true},
                       {"priceSpaceOk", false},
                       {"derived",
                        {{"atr", 0}, {"rangeUsed", 0.8}, {"lastVsPdValue", "inside"}, {"valueMigration", "up"},
                         {"onInventory", "long"}}}});
  NodeRun c = run("anctx", json::object(), b.view());
  EXPECT_TRUE(is_null(c.v("atr")));
  EXPECT_EQ(c.v("rangeUsed"), Value{0.8});
  EXPECT_EQ(c.v("lastVsPdValue"), Value{std::string("inside")});
  EXPECT_TRUE(is_null(c.v("valueMigration")));
  EXPECT_EQ(c.v("onInventory"), Value{std::string("long")});
  CtxBuilder bad = base();
  // The line break in the reason must come out as a blank, so that the note stays on one line.
  bad.part("analytics", {{"ok", false}, {"reason", "login\nexpired"}});
  EXPECT_TRUE(run("anctx", json::object(), bad.view()).noted("Analytics: login expired"));
  EXPECT_TRUE(run("anctx", json::object(), base().view()).noted("Analytics data not available"));
  // This context skips base() and its rights, so evaluate() notes the unmet need and does not call
  // the node's function.
  NodeRun locked = run("anlevel", json::object(), CtxBuilder("NQ").view());
  EXPECT_TRUE(locked.noted("locked (tv)"));
}

// An unknown basis withholds the wall but not the regime, which is lowered from "Positive" to
// "positive". With a good basis the wall passes, while a flip of 0 and a regime of "flat" still
// read as null.
TEST(OptionNodes, GexBasisAndStaleness) {
  CtxBuilder b = base();
  b.part("gex", {{"available", true}, {"basisOk", false}, {"regime", "Positive"}, {"callWall", 21200}});
  NodeRun g = run("gex", json::object(), b.view());
  EXPECT_EQ(g.v("regime"), Value{std::string("positive")});
  EXPECT_TRUE(is_null(g.v("callWall")));
  EXPECT_TRUE(g.noted("options basis unknown - walls are not futures prices"));
  CtxBuilder ok = base();
  ok.part("gex", {{"available", true}, {"basisOk", true}, {"regime", "flat"}, {"callWall", 21200}, {"flip", 0}});
  NodeRun o = run("gex", json::object(), ok.view());
  EXPECT_EQ(o.v("callWall"), Value{21200.0});
  EXPECT_TRUE(is_null(o.v("flip")));
  EXPECT_TRUE(is_null(o.v("regime")));
  CtxBuilder stale = base();
  stale.part("gex", {{"available", true}, {"stale", true}, {"basisOk", true}, {"callWall", 1}});
  EXPECT_TRUE(run("gex", json::object(), stale.view()).noted("options data is from an earlier session"));
  CtxBuilder off = base();
  off.part("gex", {{"available", false}});
  EXPECT_TRUE(run("gex", json::object(), off.view()).noted("options data not available"));
}

// The default fetch time is one hour old, recent enough to keep the calendar age notes out of
// tests about events.
CtxView news_ctx(json events, int64_t fetched = NOW - H) {
  CtxBuilder b = base();
  b.part("news", {{"events", std::move(events)}, {"fetchedAt", fetched}});
  return b.view();
}

TEST(NewsNode, ImpactFilterSoonAndBlackout) {
  // The same medium event, three minutes ahead, is invisible under highOnly and starts the
  // blackout without it. The filtered case gives false rather than null, because a loaded calendar
  // with nothing relevant is a known answer.
  json medium = J({json{{"ts", NOW + 3 * 60000}, {"title", "Retail Sales"}, {"impact", "Medium"}}});
  NodeRun high_only = run("news", {{"highOnly", true}}, news_ctx(medium));
  EXPECT_EQ(high_only.v("soon"), Value{false});
  EXPECT_EQ(high_only.v("blackout"), Value{false});
  EXPECT_TRUE(is_null(high_only.v("minsToNext")));
  NodeRun any = run("news", {{"highOnly", false}}, news_ctx(medium));
  EXPECT_EQ(any.v("soon"), Value{true});
  EXPECT_EQ(any.v("blackout"), Value{true});
  EXPECT_EQ(any.v("minsToNext"), Value{3.0});
  // The event lies 150000 ms back, which is 2.5 minutes; the fraction is kept.
  json past = J({json{{"ts", NOW - 2 * 60000 - 30000}, {"title", "CPI"}, {"impact", "high"}}});
  NodeRun after = run("news", json::object(), news_ctx(past));
  EXPECT_EQ(after.v("recent"), Value{true});
  EXPECT_EQ(after.v("blackout"), Value{true});
  EXPECT_EQ(after.v("minsSinceLast"), Value{2.5});
  EXPECT_EQ(run("news", {{"afterMin", 0}}, news_ctx(past)).v("recent"), Value{false});
  // Without an event list the context's minutes serve when every impact counts.
  CtxBuilder mins = base();
  mins.part("news", {{"minsToNext", 4}, {"minsSinceLast", 90}});
  NodeRun m = run("news", {{"highOnly", false}}, mins.view());
  EXPECT_EQ(m.v("soon"), Value{true});
  EXPECT_TRUE(is_null(m.v("recent")));
  // Blackout is true although recent is unknown: a true soon is enough.
  EXPECT_EQ(m.v("blackout"), Value{true});
  EXPECT_TRUE(run("news", json::object(), mins.view()).noted("news events not available"));
  EXPECT_TRUE(run("news", json::object(), base().view()).noted("news calendar not available"));
}

TEST(NewsNode, CalendarAgeAndFedDay) {
  json none = json::array();
  // Age has two steps: at 8 days the answers become null, while at 30 hours the note is added but
  // soon is still answered. A fetch time of 0 means not loaded, not very old.
  NodeRun old = run("news", json::object(), news_ctx(none, NOW - 8 * 24 * H));
  EXPECT_TRUE(old.noted("news calendar is 8 days old - unknown"));
  EXPECT_TRUE(is_null(old.v("soon")));
  NodeRun day = run("news", json::object(), news_ctx(none, NOW - 30 * H));
  EXPECT_TRUE(day.noted("news calendar is 30 h old"));
  EXPECT_EQ(day.v("soon"), Value{false});
  EXPECT_TRUE(run("news", json::object(), news_ctx(none, 0)).noted("news calendar not loaded yet"));
  // 13:00 and 16:30 exchange time of the trading day that opened at 17:00.
  json at13 = J({json{{"ts", SESSION + 20 * H}, {"title", "FOMC Statement"}, {"impact", "low"}}});
  json at1630 = J({json{{"ts", SESSION + 23 * H + H / 2}, {"title", "FOMC Statement"}, {"impact", "low"}}});
  // The event has low impact and highOnly is set, yet 13:00 counts, so fedDay does not follow the
  // impact filter. The event at 16:30 falls after the trading day has ended.
  EXPECT_EQ(run("news", {{"highOnly", true}}, news_ctx(at13)).v("fedDay"), Value{true});
  EXPECT_EQ(run("news", {{"highOnly", true}}, news_ctx(at1630)).v("fedDay"), Value{false});
  // Case is ignored and extra words are allowed, but "Statement" has to stand as a whole word:
  // "Statements" and "statementary" fail, and so do the minutes.
  EXPECT_TRUE(_fed_title("Fed Interest Rate Decision (Dec)"));
  EXPECT_TRUE(_fed_title("fomc press conference"));
  EXPECT_FALSE(_fed_title("FOMC Statements"));
  EXPECT_FALSE(_fed_title("Pre-FOMC statementary"));
  EXPECT_FALSE(_fed_title("FOMC Minutes"));
}

TEST(NewsNode, FedDayWindowFollowsTheExchangeClockAcrossAClockChange) {
  // 2026-03-08 10:00 CDT: the trading day opened at 17:00 CST, so it ends at 16:00 CDT,
  // 22 hours of epoch time after its start.
  const int64_t now = 1772982000000;
  const int64_t start = sessions::session_start_ms(now);
  // From 17:00 CST to 10:00 CDT the clock shows 17 hours, but one was skipped, so 16 have passed.
  ASSERT_EQ(now - start, 16 * H);
  auto fed_at = [&](int64_t ts) {
    CtxBuilder b = base();
    b.part("news", {{"events", J({json{{"ts", ts}, {"title", "FOMC Statement"}, {"impact", "high"}}})}, {"fetchedAt", now - H}});
    return run("news", json::object(), b.view(), nullptr, now).v("fedDay");
  };
  EXPECT_EQ(fed_at(start + 21 * H + H / 2), Value{true});   // 15:30 CDT
  // A fixed window of 23 hours from the start would still include this event; the window has to
  // end by exchange clock time.
  EXPECT_EQ(fed_at(start + 22 * H + H / 2), Value{false});  // 16:30 CDT, inside 23 epoch hours
}

// need_met() refuses research even when the rights say true, so the outputs stay null. Either note
// text satisfies the test.
TEST(ResearchNode, AlwaysLockedAndUnknown) {
  CtxBuilder b = base();
  b.rights({{"tv", true}, {"research", true}});
  NodeRun r = run("research", {{"mode", "scalp"}}, b.view());
  EXPECT_TRUE(is_null(r.v("bias")));
  EXPECT_TRUE(is_null(r.v("fresh")));
  EXPECT_TRUE(r.noted("locked (research)") || r.noted("retired in 1.9.108 - always unknown"));
}

TEST(CustomAiNode, SeedsThenOneAlertPerFreshRun) {
  Runtime rt;
  // The run record is filed under the node's id in the view's ai member, and live false leaves out
  // the 21060 quote.
  auto ctx = [](json run_rec, bool live = true) {
    CtxBuilder b = base();
    if (live) b.live(21060);
    CtxView v = b.view();
    v.ai = std::make_shared<const json>(json{{"x", std::move(run_rec)}});
    return v;
  };
  json r1{{"ts", NOW - 60000}, {"ok", true}, {"bias", "short"}, {"confidence", 0.7}, {"alert", true},
          {"summary", "Sellers\nin control"}, {"levels", J({json{{"price", 21080}}, json{{"price", 21050}}, json{{"price", 21070}}})}};
  // The first record seen in this Runtime sets the baseline and must not ring, even with its alert
  // flag true. Against 21060 the nearest levels are 21070 above and 21050 below, and the run is
  // 60000 ms old, so ageMin is 1.
  NodeRun first = run("aicustom", json::object(), ctx(r1), &rt);
  EXPECT_EQ(first.v("aiAlert"), Value{false});
  EXPECT_EQ(first.v("fresh"), Value{true});
  EXPECT_EQ(first.v("bias"), Value{std::string("short")});
  EXPECT_EQ(first.v("summary"), Value{std::string("Sellers in control")});
  EXPECT_EQ(first.v("levelAbove"), Value{21070.0});
  EXPECT_EQ(first.v("levelBelow"), Value{21050.0});
  EXPECT_EQ(first.v("ageMin"), Value{1.0});
  json r2 = r1;
  // A later ts makes this a new run, which rings once; the second evaluation of the same ts stays
  // silent.
  r2["ts"] = NOW - 1000;
  EXPECT_EQ(run("aicustom", json::object(), ctx(r2), &rt).v("aiAlert"), Value{true});
  EXPECT_EQ(run("aicustom", json::object(), ctx(r2), &rt).v("aiAlert"), Value{false});
  // A new run without a live quote: the alert flag is not used.
  json r3 = r1;
  r3["ts"] = NOW - 500;
  NodeRun quiet = run("aicustom", json::object(), ctx(r3, false), &rt);
  EXPECT_EQ(quiet.v("aiAlert"), Value{false});
  EXPECT_TRUE(is_null(quiet.v("alert")));
  EXPECT_TRUE(quiet.noted("no fresh live quote - the AI alert flag is not used"));
  // Stale and failed runs.
  json stale = r1;
  // At 61 minutes the summary is kept with a stale mark, but the bias is withheld.
  stale["ts"] = NOW - 61 * 60000;
  NodeRun s = run("aicustom", json::object(), ctx(stale));
  EXPECT_EQ(s.v("fresh"), Value{false});
  EXPECT_EQ(s.v("summary"), Value{std::string("Sellers in control (stale)")});
  EXPECT_TRUE(is_null(s.v("bias")));
  // A failed run does not show its summary, even though the record carries one.
  json failed{{"ts", NOW - 1000}, {"ok", false}, {"summary", "x"}, {"error", "timeout"}};
  NodeRun f = run("aicustom", json::object(), ctx(failed));
  EXPECT_EQ(f.v("summary"), Value{std::string()});
  EXPECT_EQ(f.v("fresh"), Value{false});
  EXPECT_TRUE(f.noted("the last AI run failed"));
  // A node that first saw nothing is seeded with 0, so the first run can ring.
  Runtime empty_first;
  NodeRun nothing = run("aicustom", json::object(), ctx(nullptr), &empty_first);
  EXPECT_EQ(nothing.v("summary"), Value{std::string()});
  EXPECT_EQ(run("aicustom", json::object(), ctx(r2), &empty_first).v("aiAlert"), Value{true});
}

TEST(CustomAiNode, TriggerWatchReportsOnlyARise) {
  auto script = std::make_shared<Script>();
  // The plan cached in rt points into this engine for node functions, so eng has to outlive the
  // evaluations that use rt.
  auto eng = build_engine({scripted_family(script)});
  const json s = strategy("T", J({node("f", "tflag"), node("ai", "aicustom")}), J({link("l1", "f", "flag", "ai", "trigger")}));
  // Null neither raises nor resets the trigger. Step 1 is true with nothing known before it and
  // only sets the baseline; step 3 records false, so step 4 is a rise. Step 5 repeats true, step 6
  // falls and step 7 rises again.
  const std::vector<std::optional<bool>> seq{std::nullopt, true, std::nullopt, false, true, true, false, true};
  for (size_t i = 0; i < seq.size(); ++i) script->flag["f"][NOW + static_cast<int64_t>(i) * 1000] = seq[i];
  Runtime rt;
  std::vector<size_t> rose;
  for (size_t i = 0; i < seq.size(); ++i) {
    // The context is new on each pass but rt is shared, because the trigger's last known value
    // lives there.
    ResultPtr r = evaluate(s, base().view(), rt, NOW + static_cast<int64_t>(i) * 1000, nullptr, eng.get());
    if (std::find(r->triggers.begin(), r->triggers.end(), "ai") != r->triggers.end()) rose.push_back(i);
  }
  EXPECT_EQ(rose, (std::vector<size_t>{4, 7}));
}

}  // namespace
}  // namespace qzv::builder
