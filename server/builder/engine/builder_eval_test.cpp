// Evaluation end to end: the scripted alert run, restart from stored memory, the
// simulated market, the alert texts, contract rolls, locks and the runtime's memory.
#include <gtest/gtest.h>

#include <thread>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "platform/pyfmt.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

// Drives the engine on a made-up clock: a test scripts node outputs under T0 plus milliseconds,
// then calls evaluate with the same numbers, so a second without an entry reads as unknown. The
// Runtime passed from call to call carries what must survive between them, such as node state,
// alert memory and the compiled plan. A fresh Runtime therefore means a fresh start, while the
// engine and the script can be shared.
constexpr int64_t T0 = 1766000000000;  // a Wednesday in December 2025

// One price feeds both the cross and the alert's v1 slot, so a ring quotes the value that caused
// it. With the 0.25 tick of golden_ctx, hystTicks 4 makes a band of 4 * 0.25 = 1.0 around the
// level 100.0, and cooldownSec 60 is long enough to swallow a cross a few seconds after a ring.
json golden_strategy() {
  return strategy("Golden",
                  J({node("src", "tsrc"),
                     node("cross", "cross", {{"dir", "any"}, {"hystTicks", 4}, {"b", 100.0}}),
                     node("alert", "alert",
                          {{"title", "{root} crossed {v1}"},
                           {"message", "{name} at {v1} ({tf})"},
                           {"cooldownSec", 60},
                           {"mode", "rearm"}})}),
                  J({link("l1", "src", "value", "cross", "a"), link("l2", "cross", "cross", "alert", "when"),
                     link("l3", "src", "value", "alert", "v1")}));
}

// The script is held by shared_ptr and handed to the engine's family, so a test may add or replace
// scripted values after the engine is built and the next evaluate sees them.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<Engine> eng;
  Fixture() { eng = build_engine({scripted_family(script)}); }
  // Returns just the strategy from the validation result and drops the rest, so a document with a
  // bad link still reaches evaluate. Tests that build their strategy raw skip this step.
  json normal(const json& s) const {
    ValidateOptions o;
    o.eng = eng.get();
    Validated v = validate_strategy(s, nullptr, o);
    return v.strategy;
  }
};

// No live quote is set here, which is why alerts fired on this context carry a null price. The two
// decimals give the "101.00" form in the alert texts.
CtxView golden_ctx() { return CtxBuilder("NQ").symbol("NQ 12-26").tick(0.25).decimals(2).view(); }

// Keeps unknown apart from false: "?" is a null value and "x" is any value that is neither bool
// nor null, so a wrong type shows up in the expected strings instead of passing as unknown.
std::string b3(const Value& v) {
  if (auto b = bool_of(v)) return *b ? "T" : "F";
  return is_null(v) ? "?" : "x";
}

TEST(Evaluate, ScriptedAlertRunRingsTwiceWithItsTexts) {
  Fixture fx;
  const std::vector<int64_t> secs = {0, 1, 2, 3, 4, 5, 6, 7, 70, 71};
  // Each value pairs with the second at the same index. The nullopt at second 6 makes the input
  // unknown in the middle of the run, and the jump from 7 to 70 gets past the 60 s cooldown of the
  // first ring.
  const std::vector<std::optional<double>> vals = {99.0, 101.0, 100.5, 99.5, 98.9, 100.0, std::nullopt, 101.5, 98.0, 98.5};
  for (size_t i = 0; i < secs.size(); ++i) fx.script->num["src"][T0 + secs[i] * 1000] = vals[i];
  const json s = fx.normal(golden_strategy());
  // One runtime for all ten steps: the side of the level, the hysteresis and the cooldown live
  // between calls, so a new one per step would never see a cross.
  Runtime rt;
  const CtxView ctx = golden_ctx();
  std::string cross, above;
  std::vector<FiredAlert> fired;
  std::vector<int64_t> suppressed_at, cond_at;
  for (size_t i = 0; i < secs.size(); ++i) {
    ResultPtr r = evaluate(s, ctx, rt, T0 + secs[i] * 1000, nullptr, fx.eng.get());
    cross += b3(r->value("cross", "cross"));
    above += b3(r->value("cross", "above"));
    for (const auto& f : r->fired) fired.push_back(f);
    if (!r->suppressed.empty()) {
      EXPECT_EQ(r->to_json()["suppressed"], json({{"alert", 1}}));
      suppressed_at.push_back(secs[i]);
    }
    // A condition counts as true even when the cooldown swallows the ring, so this list also holds
    // second 5, while the fired list does not.
    if (r->conditionTrue == std::vector<std::string>{"alert"}) cond_at.push_back(secs[i]);
    if (secs[i] == 71) {
      // The ring at second 70 sets the cooldown to 70 + 60 = 130. The swallowed count is still 1
      // from second 5, so a later ring does not reset it.
      EXPECT_EQ(r->alert("alert")->to_json(),
                json({{"when", false}, {"lastFired", T0 + 70000}, {"spent", false}, {"cooldownUntil", T0 + 130000},
                      {"swallowed", 1}}));
      EXPECT_EQ(r->hash, graph_hash(s, fx.eng.get()));
    }
  }
  // At 99.5 `above` turns false without a cross, because the value is only 0.5 past the level
  // after the cross at 101.0. At 98.9 it has gone 1.1 away, and coming back to exactly 100.0 is a
  // cross although `above` stays false. After the unknown second, 101.5 turns `above` true with no
  // cross, and 98.0 then crosses down.
  EXPECT_EQ(cross, "FTFFFT?FTF");
  EXPECT_EQ(above, "FTTFFF?TFF");
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].title, "Builder: NQ crossed 101.00");
  EXPECT_EQ(fired[0].message, "Golden at 101.00 (5m)");
  EXPECT_EQ(fired[1].title, "Builder: NQ crossed 98.00");
  EXPECT_EQ(fired[1].message, "Golden at 98.00 (5m)");
  for (const auto& f : fired) {
    json j = f.to_json();
    EXPECT_EQ(j["level"], "warn");
    EXPECT_EQ(j["kind"], "warn");
    EXPECT_EQ(j["voice"], "builder");
    EXPECT_EQ(j["sound"], true);
    EXPECT_EQ(j["phone"], false);
    EXPECT_TRUE(j["price"].is_null());
    EXPECT_EQ(j["side"], "none");
    EXPECT_TRUE(j["barTs"].is_null());
  }
  // The first ring at second 1 blocks until second 61, so the cross at second 5 is swallowed and
  // the one at second 70 rings.
  EXPECT_EQ(suppressed_at, std::vector<int64_t>{5});
  EXPECT_EQ(cond_at, (std::vector<int64_t>{1, 5, 70}));
  // This is the form that gets stored, so the signature is pinned as a literal: a change in how it
  // is computed would make stored alerts look changed after an update.
  const json meta = rt.to_meta();
  EXPECT_EQ(meta, json({{"v", 1},
                        {"hash", graph_hash(s, fx.eng.get())},
                        {"alerts",
                         {{"alert",
                           {{"sig", "f8f0594efdb90295"},
                            {"firedOnce", false},
                            {"cooldownUntil", T0 + 130000},
                            {"lastFired", T0 + 70000},
                            {"swallowed", 1}}}}}}));

  // A restart: the stored memory keeps the cooldown, the first value only seeds.
  for (auto [sec, v] : std::vector<std::pair<int64_t, double>>{{100, 99.0}, {101, 101.0}, {102, 100.5}, {140, 98.5}})
    fx.script->num["src"][T0 + sec * 1000] = v;
  // Only the alert memory comes back from the stored form; node state does not. The 99.0 at second
  // 100 seeds the cross, 101.0 crosses at 101 but is still inside the cooldown up to 130, and 98.5
  // crosses down at 140 and rings, giving a new limit of 140 + 60 = 200.
  Runtime again(meta);
  std::vector<std::pair<int64_t, size_t>> rings;
  for (int64_t sec : {100, 101, 102, 140}) {
    ResultPtr r = evaluate(s, ctx, again, T0 + sec * 1000, nullptr, fx.eng.get());
    rings.emplace_back(sec, r->fired.size());
    if (sec == 101) {
      EXPECT_EQ(r->alert("alert")->swallowed, 2);
      EXPECT_EQ(r->alert("alert")->cooldownUntil, T0 + 130000);
    }
    if (sec == 140) {
      EXPECT_EQ(r->alert("alert")->cooldownUntil, T0 + 200000);
    }
  }
  EXPECT_EQ(rings, (std::vector<std::pair<int64_t, size_t>>{{100, 0}, {101, 0}, {102, 0}, {140, 1}}));
}

TEST(Evaluate, SimulatedMarketRunsLogicAndSilencesMarketNodes) {
  Fixture fx;
  // Two separate parts: a chain fed by a constant, which needs no market data, and an unlinked
  // market source. On simulated data the first must keep working while the second goes silent with
  // a note.
  const json s = fx.normal(strategy(
      "Sim",
      J({node("n", "number", {{"value", 1.0}}), node("c", "compare", {{"op", "gt"}, {"b", 0.0}}),
         node("h", "hold", {{"seconds", 5}}), node("a", "alert"), node("src", "tsrc")}),
      J({link("l1", "n", "value", "c", "a"), link("l2", "c", "result", "h", "a"), link("l3", "h", "result", "a", "when")})));
  fx.script->num["src"][T0] = 100.0;
  // A live price is set on purpose, so that the missing alert price below shows it being withheld
  // and not just absent.
  const CtxView ctx = CtxBuilder("NQ").symbol("NQ 12-26").simulated().live(21000.0).view();
  Runtime rt;
  std::string when;
  size_t rings = 0;
  for (int sec = 0; sec <= 6; ++sec) {
    // The constant 1.0 is above 0.0 from the first second, so the 5 s hold turns true at second 5.
    // The alert has seen false before that, so this is a rise and rings once; at second 6 it is
    // still true and stays quiet.
    ResultPtr r = evaluate(s, ctx, rt, T0 + sec * 1000, nullptr, fx.eng.get());
    when += b3(r->value("h", "result"));
    rings += r->fired.size();
    if (!r->fired.empty()) {
      EXPECT_EQ(sec, 5);
    }
    // ASSERT and not EXPECT, since the next check indexes the first note. The general note about
    // simulated data must come before those of single nodes.
    ASSERT_FALSE(r->notes.empty());
    EXPECT_EQ(r->notes[0],
              "no live NQ data: the station's NQ feed is simulated - the builder does not evaluate simulated data");
    EXPECT_NE(std::find(r->notes.begin(), r->notes.end(),
                        "Source (src): no live data: the station's NQ feed is simulated"),
              r->notes.end());
    for (const auto& f : r->fired) EXPECT_FALSE(f.price.has_value());  // the live quote is hidden too
  }
  EXPECT_EQ(when, "FFFFFTT");
  EXPECT_EQ(rings, 1u);
}

TEST(Evaluate, AlertTextsRenderOneLineWithPlaceholders) {
  std::map<std::string, std::optional<std::string>> f{{"price", std::nullopt}};
  // A known placeholder without a value becomes n/a, while an unknown name such as {foo} is left
  // as written. Which names are known does not depend on the map: {root} is not in it and still
  // gives n/a further down.
  EXPECT_EQ(render_message("{price} {price} {foo}", f), "n/a n/a {foo}");
  f["text"] = std::string(200, 'x');
  std::string t = render_message("{text}", f);
  // The 160 limit counts code points and includes the dots, so 157 characters of text remain in
  // front of them.
  EXPECT_EQ(pyfmt::cp_len(t), 160u);
  EXPECT_EQ(t.substr(157), "...");
  f["name"] = "a\nb\tc";
  // Each control character turns into one space, so the \r\n pair leaves two spaces before n/a.
  EXPECT_EQ(render_message("{name}\r\n{root}", f), "a b c  n/a");
  f["name"] = "{price}";
  EXPECT_EQ(render_message("{name}", f), "{price}");  // a replacement is never scanned again
  // The root is reduced to its letters in upper case before it enters the note. When nothing is
  // left, as with "--", the words "this market's" stand in for it.
  EXPECT_EQ(simulated_note("m-es!"), simulated_note("MES"));
  EXPECT_EQ(simulated_note("--"), "no live this market's data: the station's this market's feed is simulated - "
                                  "the builder does not evaluate simulated data");
}

// One ring through a scripted flag, with the given alert params and strategy name.
FiredAlert ring_once(Fixture& fx, json alert_params, const json& name, const std::string& txt, double vol = 0) {
  fx.script->flag["f"] = {{T0, false}, {T0 + 1000, true}};
  fx.script->txt["f"] = {{T0, txt}, {T0 + 1000, txt}};
  fx.script->num["f"] = {{T0, vol}, {T0 + 1000, vol}};
  json s = strategy("x", J({node("f", "tflag"), node("a", "alert", std::move(alert_params))}),
                    J({link("l1", "f", "flag", "a", "when"), link("l2", "f", "txt", "a", "text"),
                       link("l3", "f", "vol", "a", "v1")}));
  // Erasing the key differs from an empty name and lets the caller test the fallback title of a
  // strategy that has no name at all.
  if (name.is_null())
    s.erase("name");
  else
    s["name"] = name;
  Runtime rt;
  const CtxView ctx = CtxBuilder("NQ").symbol("NQ 12-26").tick(0.25).decimals(2).view();
  // The false step has to run first: an alert's first known value only seeds its memory, so
  // starting with true would not ring. The runtime is new on each call of ring_once, so no
  // cooldown carries over from the previous one.
  evaluate(s, ctx, rt, T0, nullptr, fx.eng.get());
  ResultPtr r = evaluate(s, ctx, rt, T0 + 1000, nullptr, fx.eng.get());
  EXPECT_EQ(r->fired.size(), 1u);
  return r->fired.empty() ? FiredAlert{} : r->fired[0];
}

TEST(Evaluate, FiredTitlesAndValueSlots) {
  Fixture fx;
  // A placeholder can reach 120 characters; the title template itself is cut to 60.
  FiredAlert a = ring_once(fx, {{"title", "{text}"}}, "S", std::string(150, 'y'));
  // The prefix "Builder: " is 9 characters and is not part of either limit: 9 + 120 = 129 here,
  // and 9 + 60 for the long template below.
  EXPECT_EQ(pyfmt::cp_len(a.title), 129u);
  EXPECT_EQ(a.title, "Builder: " + std::string(120, 'y'));
  a = ring_once(fx, {{"title", std::string(100, 'z')}}, "S", "t");
  EXPECT_EQ(a.title, "Builder: " + std::string(60, 'z'));
  // A title that already starts with the prefix does not get it twice. An empty one falls back to
  // the strategy name, and then to "Strategy".
  a = ring_once(fx, {{"title", "Builder: already"}}, "S", "t");
  EXPECT_EQ(a.title, "Builder: already");
  a = ring_once(fx, {{"title", ""}}, "My plan", "t");
  EXPECT_EQ(a.title, "Builder: My plan");
  a = ring_once(fx, {{"title", ""}}, nullptr, "t");
  EXPECT_EQ(a.title, "Builder: Strategy");
  // v1 is fed by an output whose format follows its field param: volume is whole.
  a = ring_once(fx, {{"message", "v={v1} {symbol} {price} {tf}"}, {"level", "urgent"}, {"side", "long"}}, "S", "t",
                1234.6);
  // The volume format rounds 1234.6 to 1235. Price is n/a because the context has no live quote,
  // and the level "urgent" maps to the kind "err".
  EXPECT_EQ(a.message, "v=1235 NQ 12-26 n/a 5m");
  EXPECT_EQ(a.level, "urgent");
  EXPECT_EQ(a.kind, "err");
  EXPECT_EQ(a.side, "long");
}

// The same 99.0 to 101.0 step that rings in the scripted run is placed across a contract change
// here, so any state kept from the old contract would show as a false ring.
TEST(Evaluate, ContractRollRestartsMemoryWithoutRinging) {
  Fixture fx;
  const json s = fx.normal(golden_strategy());
  fx.script->num["src"] = {{T0, 99.0}, {T0 + 1000, 99.0}, {T0 + 2000, 101.0}, {T0 + 3000, 99.0},
                           {T0 + 61000, 99.0}, {T0 + 62000, 99.0}, {T0 + 63000, 99.0}};
  Runtime rt;
  // The live price matters: a contract is taken over only from a context that has market data for
  // it, as the last step shows by leaving the price out.
  auto ctx_of = [](const std::string& sym) {
    return CtxBuilder("NQ").symbol(sym).tick(0.25).decimals(2).live(21000.0).view();
  };
  const std::string note = "contract changed (NQ 09-26 -> NQ 12-26) - the builder starts its memory again";
  auto has_note = [&](const ResultPtr& r) { return std::find(r->notes.begin(), r->notes.end(), note) != r->notes.end(); };
  evaluate(s, ctx_of("NQ 09-26"), rt, T0, nullptr, fx.eng.get());
  ResultPtr r = evaluate(s, ctx_of("NQ"), rt, T0 + 1000, nullptr, fx.eng.get());  // a bare root changes nothing
  EXPECT_EQ(rt.symbol, "NQ 09-26");
  EXPECT_FALSE(has_note(r));
  r = evaluate(s, ctx_of("NQ 12-26"), rt, T0 + 2000, nullptr, fx.eng.get());
  EXPECT_EQ(b3(r->value("cross", "cross")), "F");  // the cross only seeds again
  EXPECT_TRUE(r->fired.empty());
  // The fallback is true so that an unknown condition fails too; after a roll it must be a known
  // false.
  EXPECT_FALSE(r->alert("alert")->when.value_or(true));
  EXPECT_TRUE(has_note(r));
  // The note lasts 60 s from the roll at T0 + 2000. It is still there 59 s later at T0 + 61000 and
  // gone at T0 + 62000, together with the runtime's stored copy.
  r = evaluate(s, ctx_of("NQ 12-26"), rt, T0 + 61000, nullptr, fx.eng.get());
  EXPECT_TRUE(has_note(r));
  r = evaluate(s, ctx_of("NQ 12-26"), rt, T0 + 62000, nullptr, fx.eng.get());
  EXPECT_FALSE(has_note(r));
  EXPECT_FALSE(rt.contract_note.has_value());
  // A context without market data of its contract does not count either.
  r = evaluate(s, CtxBuilder("NQ").symbol("NQ 03-27").tick(0.25).view(), rt, T0 + 63000, nullptr, fx.eng.get());
  EXPECT_EQ(rt.symbol, "NQ 12-26");
}

// The alert rule straight on a flag, so no node state in front of the alert can hide
// what its own memory does: each row is a run of (contract, `when`) steps and the
// rings each step must give.
TEST(Evaluate, AlertMemorySeedsOnItsFirstKnownValueAndOnARoll) {
  struct Step {
    const char* symbol;
    bool when;
    size_t rings;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
  };
  // In the first row the alert starts on a true condition and must wait for a false before it can
  // ring. In the second, false to true would be a rise if the contract were the same, but the roll
  // clears the alert's memory, so true only seeds. The last step of both rows shows that the alert
  // still works afterwards.
  const std::vector<Row> rows = {
      {"armed while true",
       {{"NQ 12-26", true, 0}, {"NQ 12-26", true, 0}, {"NQ 12-26", false, 0}, {"NQ 12-26", true, 1}}},
      {"roll from false to true",
       {{"NQ 09-26", false, 0}, {"NQ 12-26", true, 0}, {"NQ 12-26", false, 0}, {"NQ 12-26", true, 1}}},
  };
  for (const Row& row : rows) {
    // Fixture and runtime are made anew for each row, so neither the flags nor a cooldown of one
    // row can reach the next.
    Fixture fx;
    const json s = strategy("x", J({node("f", "tflag"), node("a", "alert")}), J({link("l1", "f", "flag", "a", "when")}));
    for (size_t i = 0; i < row.steps.size(); ++i) fx.script->flag["f"][T0 + int64_t(i) * 1000] = row.steps[i].when;
    Runtime rt;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const CtxView ctx = CtxBuilder("NQ").symbol(row.steps[i].symbol).tick(0.25).decimals(2).live(21000.0).view();
      ResultPtr r = evaluate(s, ctx, rt, T0 + int64_t(i) * 1000, nullptr, fx.eng.get());
      EXPECT_EQ(r->fired.size(), row.steps[i].rings) << row.what << ", step " << i;
    }
  }
}

TEST(Evaluate, NotesAreDistinctAndCutAtSixty) {
  Fixture fx;
  CtxBuilder b("NQ");
  for (int i = 0; i < 70; ++i) b.note("note " + std::to_string(i));
  b.note("note 3");
  Runtime rt;
  ResultPtr r = evaluate(fx.normal(golden_strategy()), b.view(), rt, T0, nullptr, fx.eng.get());
  ASSERT_EQ(r->notes.size(), 60u);
  // The first 60 notes are kept in their order and the later ones dropped, so index 59 is "note
  // 59".
  EXPECT_EQ(r->notes[59], "note 59");
}

TEST(Evaluate, LocksWithoutRightsAndTypesWithoutFunctions) {
  Fixture fx;
  // The four nodes checked for "locked" need a right that this bare context does not grant. Book
  // and pulse need none, so their notes must name the missing data or port instead.
  const json s = fx.normal(strategy("L", J({node("al", "anlevel"), node("ac", "anctx"), node("gx", "gex"),
                                            node("rs", "research"), node("bk", "book"), node("pl", "pulse")}),
                                    json::array()));
  Runtime rt;
  ResultPtr r = evaluate(s, CtxBuilder("NQ").view(), rt, T0, nullptr, fx.eng.get());
  auto has = [&](const std::string& n) { return std::find(r->notes.begin(), r->notes.end(), n) != r->notes.end(); };
  EXPECT_TRUE(has("Analytics level (al): locked (tv)"));
  EXPECT_TRUE(has("Analytics context (ac): locked (tv)"));
  EXPECT_TRUE(has("Options GEX (gx): locked (cboe)"));
  EXPECT_TRUE(has("AI research (rs): locked (research)"));
  for (const auto& n : r->notes) {
    if (n.rfind("Order book (bk)", 0) == 0 || n.rfind("Morvane AI Tracker (pl)", 0) == 0) {
      EXPECT_EQ(n.find("locked"), std::string::npos) << n;
    }
  }
  // Without a ports map a port node is unknown with its note, never a crash.
  EXPECT_TRUE(has("Morvane AI Tracker (pl): port_missing"));
  EXPECT_TRUE(has("Order book (bk): no live depth for this market"));
  EXPECT_TRUE(is_null(r->value("bk", "bidSize")));
}

TEST(Evaluate, BrokenInputNotesAndStaysUnknown) {
  Fixture fx;
  // The second link feeds the bool result of the compare into a number input of the math node. It
  // survives normal(), so evaluate has to deal with it.
  const json s = fx.normal(strategy(
      "B", J({node("c", "compare"), node("n", "number", {{"value", 2.0}}), node("m", "math", {{"op", "add"}})}),
      J({link("l1", "n", "value", "c", "a"), link("l2", "c", "result", "m", "a")})));
  Runtime rt;
  ResultPtr r = evaluate(s, CtxBuilder("NQ").tick(0.25).view(), rt, T0, nullptr, fx.eng.get());
  const PNode* m = rt.plan->node("m");
  ASSERT_NE(m, nullptr);
  // The input counts as both wired and broken. That keeps the node from falling back to its param
  // as an unlinked input would: the output becomes unknown, not a number computed from a default.
  EXPECT_TRUE(m->broken.count("a"));
  EXPECT_TRUE(m->wired.count("a"));
  EXPECT_NE(std::find(r->notes.begin(), r->notes.end(),
                      "Math (m): input A has an invalid link (loop or wrong type) - unknown"),
            r->notes.end());
  EXPECT_TRUE(is_null(r->value("m", "value")));
  EXPECT_EQ(b3(r->value("c", "result")), "T");  // B of compare reads its param 0.0
}

TEST(Evaluate, AiTriggerRisesFromKnownFalseOnly) {
  Fixture fx;
  // There is no entry at T0, so the trigger starts unknown. True at second 1 follows no known
  // false and does not count, false at 2 arms it, true at 3 rises, and true at 4 is no new rise.
  fx.script->flag["f"] = {{T0 + 1000, true}, {T0 + 2000, false}, {T0 + 3000, true}, {T0 + 4000, true}};
  const json s = fx.normal(strategy("T", J({node("f", "tflag"), node("ai", "aicustom")}),
                                    J({link("l1", "f", "flag", "ai", "trigger")})));
  Runtime rt;
  std::vector<int> rose;
  for (int sec = 0; sec <= 4; ++sec)
    if (!evaluate(s, golden_ctx(), rt, T0 + sec * 1000, nullptr, fx.eng.get())->triggers.empty()) rose.push_back(sec);
  EXPECT_EQ(rose, std::vector<int>{3});  // null then true only seeds
}

TEST(Evaluate, PlaybookEnvironmentFromTheContext) {
  Fixture fx;
  const json s = fx.normal(strategy("E", J({node("src", "tsrc")}), json::array()));
  Runtime rt;
  CtxBuilder b("NQ");
  b.tick(0.25).part("meta", {{"rth", J({"08:30", "15:00"})}, {"sessionStart", 5}, {"group", "idx"},
                             {"exchange", "CME"}, {"tfMs", {{"5m", 300000}}}});
  b.part("profile", {{"sessionTicks", {{"poc", 4}, {"tickSize", 0.25}}}});
  const CtxView v = b.view();
  // Run only to build the plan that the hand-made Ev points into. Ev holds plain pointers, so the
  // runtime and the view must outlive it.
  evaluate(s, v, rt, T0, nullptr, fx.eng.get());
  CtxView view = v;
  Ev ev;
  ev.plan = rt.plan.get();
  ev.ctx = &view;
  ev.tick = 0.25;
  ev.root = "NQ";
  ev.now = T0;
  // The profile is the inner sessionTicks object, and tfMs is the single number for the 5m
  // timeframe, not the whole map from the context.
  EXPECT_EQ(_env(ev, *rt.plan->node("src")),
            json({{"profile", {{"poc", 4}, {"tickSize", 0.25}}}, {"tick", 0.25}, {"sessionStart", 5},
                  {"rth", J({"08:30", "15:00"})}, {"group", "idx"}, {"exchange", "CME"}, {"root", "NQ"},
                  {"now", T0}, {"tf", "5m"}, {"tfMs", 300000}}));
}

TEST(Memory, PlanFollowsEveryChangeOfTheDocument) {
  Fixture fx;
  json s = fx.normal(golden_strategy());
  Runtime rt;
  evaluate(s, golden_ctx(), rt, T0, nullptr, fx.eng.get());
  // Plans are compared by pointer, so equality below means that nothing was rebuilt. The document
  // is edited in place, so a check by its address alone would miss the changes.
  const PlanPtr first = rt.plan;
  evaluate(s, golden_ctx(), rt, T0 + 1000, nullptr, fx.eng.get());
  EXPECT_EQ(rt.plan, first);  // the same document keeps its plan
  s["nodes"][1]["x"] = 200;   // a move: a new document, the same hash
  evaluate(s, golden_ctx(), rt, T0 + 2000, nullptr, fx.eng.get());
  EXPECT_EQ(rt.plan, first);
  s["nodes"][1]["params"]["b"] = 100;  // the integer 100 hashes apart from 100.0
  ResultPtr r = evaluate(s, golden_ctx(), rt, T0 + 3000, nullptr, fx.eng.get());
  EXPECT_NE(rt.plan, first);
  EXPECT_EQ(r->hash, graph_hash(s, fx.eng.get()));
  EXPECT_NE(r->hash, first->hash);
}

TEST(Memory, StoredMemoryIsClampedAndFiltered) {
  // Each field carries a value its reader must refuse or limit: a number where a bool is needed,
  // times too large and below zero, a text as a time, an id of 25 characters and a record that is
  // no object.
  Runtime rt(json{{"v", 1},
                  {"hash", "x"},
                  {"alerts",
                   {{"ok", {{"sig", "s1"}, {"firedOnce", 1}, {"cooldownUntil", 1e20}, {"lastFired", -5}, {"swallowed", 1e12}}},
                    {std::string(25, 'a'), {{"sig", "s2"}}},
                    {"bad", "not a record"},
                    {"once", {{"firedOnce", true}, {"cooldownUntil", "12"}}}}}});
  json m = rt.to_meta();
  // The stored hash is not taken over; it stays null until an evaluation sets it.
  EXPECT_TRUE(m["hash"].is_null());
  EXPECT_EQ(m["alerts"].size(), 2u);
  // Only a real true counts as firedOnce, so the integer 1 reads as false. Times are held between
  // 0 and 2^53, up to which a double holds whole numbers exactly, and the swallowed count is
  // capped at 2^31.
  EXPECT_EQ(m["alerts"]["ok"], json({{"sig", "s1"}, {"firedOnce", false}, {"cooldownUntil", 9007199254740992LL},
                                     {"lastFired", 0}, {"swallowed", 2147483648LL}}));
  EXPECT_EQ(m["alerts"]["once"]["sig"], "");
  EXPECT_EQ(m["alerts"]["once"]["firedOnce"], true);
  EXPECT_EQ(m["alerts"]["once"]["cooldownUntil"], 0);
  EXPECT_EQ(Runtime(json("x")).to_meta()["alerts"], json::object());
}

TEST(Memory, NewSignatureShortensARunningCooldownOnly) {
  Fixture fx;
  fx.script->flag["f"] = {{T0, false}, {T0 + 1000, true}, {T0 + 2000, true}};
  auto strat = [](int cooldown, const char* mode, int pos) {
    json s = strategy("C", J({node("f", "tflag"), node("a", "alert", {{"cooldownSec", cooldown}, {"mode", mode}})}),
                      J({link("l1", "f", "flag", "a", "when")}));
    s["nodes"][0]["x"] = pos;
    return s;
  };
  const CtxView ctx = CtxBuilder("NQ").tick(0.25).view();
  // Both runs ring at T0 + 1000 with a 600 s cooldown, which ends at T0 + 601000. Changing to 60 s
  // pulls the end back to 60 s after the ring, while 1200 s leaves it alone: the earlier of the
  // old end and ring plus new cooldown wins.
  for (auto [next, want] : std::vector<std::pair<int, int64_t>>{{60, T0 + 1000 + 60000}, {1200, T0 + 1000 + 600000}}) {
    Runtime rt;
    evaluate(strat(600, "rearm", 0), ctx, rt, T0, nullptr, fx.eng.get());
    ResultPtr r = evaluate(strat(600, "rearm", 0), ctx, rt, T0 + 1000, nullptr, fx.eng.get());
    ASSERT_EQ(r->fired.size(), 1u);
    r = evaluate(strat(next, "rearm", 0), ctx, rt, T0 + 2000, nullptr, fx.eng.get());
    EXPECT_EQ(r->alert("a")->cooldownUntil, want) << next;
  }
  // A spent "once" alert stays spent across a move or a message change; a new mode frees it.
  Runtime rt;
  evaluate(strat(60, "once", 0), ctx, rt, T0, nullptr, fx.eng.get());
  EXPECT_EQ(evaluate(strat(60, "once", 0), ctx, rt, T0 + 1000, nullptr, fx.eng.get())->fired.size(), 1u);
  json moved = strat(60, "once", 300);
  moved["nodes"][1]["params"]["message"] = "other words";
  ResultPtr r = evaluate(moved, ctx, rt, T0 + 2000, nullptr, fx.eng.get());
  EXPECT_TRUE(r->alert("a")->spent);
  json other = moved;
  // The flag node changes, so a new plan is built, yet the alert's own memory must survive it
  // because its signature does not cover nodes in front of it.
  other["nodes"][0]["params"]["field"] = "close";  // a new graph hash, the same signature
  r = evaluate(other, ctx, rt, T0 + 2000, nullptr, fx.eng.get());
  EXPECT_NE(r->hash, graph_hash(moved, fx.eng.get()));
  EXPECT_TRUE(r->alert("a")->spent);
  // The mode is still "once"; the cooldown going from 60 to 90 is what changes the signature and
  // clears the spent mark. The move, the message and the field were shown above to leave it set.
  r = evaluate(strat(90, "once", 0), ctx, rt, T0 + 2000, nullptr, fx.eng.get());
  EXPECT_FALSE(r->alert("a")->spent);
  // Deleting the alert drops its memory; adding it back starts new.
  evaluate(strategy("C", J({node("f", "tflag")}), json::array()), ctx, rt, T0 + 3000, nullptr, fx.eng.get());
  EXPECT_TRUE(rt.alerts.empty());
  EXPECT_EQ(rt.to_meta()["alerts"], json::object());
}

// A bar-reading family type that memoises its result and calls its port.
struct MemoFixture {
  // Shared between the test and the node function, so the test can count how often the memoised
  // body really ran.
  std::shared_ptr<int> computed = std::make_shared<int>(0);
  std::unique_ptr<Engine> eng;
  MemoFixture() {
    Family f;
    f.name = "test_bars";
    f.CATALOG_EXTRA = J({_node("tbar", "market", "Bar probe", "Memoised.", json::array(),
                               J({_out("close", "Close", "num", "price")}), J({_tf()}))});
    auto counter = computed;
    f.NODE_FN_EXTRA = {{"tbar", [counter](Ev& ev, const PNode& n, const Inputs&) -> OutPtr {
                          const BarsEntry* e = _entry(ev, n);
                          if (!e) return nullptr;
                          // Everything inside the lambda runs only on a miss. The count goes up
                          // before the checks, so failed computations count too. A missing port
                          // leaves a note but still gives the close, while a port call that fails
                          // makes the result unknown.
                          return _memo(ev, n, *e, [&]() -> OutPtr {
                            ++*counter;
                            if (!_rows(ev, n, *e, 2)) return nullptr;
                            if (const PortFn* p = _port(ev, n)) {
                              if (!_call_port(ev, n, *p, PortCall{})) return nullptr;
                            }
                            return Outs(n).set("close", e->rows.back()->c).done();
                          });
                        }}};
    // Asks for the same 2 bars that the _rows check in the node function requires.
    f.BARS_EXTRA = {{"tbar", [](const json&, const std::string&) { return json(2); }}};
    f.PORT_OF_TYPE_EXTRA = {{"tbar", "tport"}};
    eng = build_engine({f});
  }
};

TEST(Memory, BarMemoComputesOncePerBarAndReplaysNotes) {
  MemoFixture fx;
  json s = strategy("M", J({node("b", "tbar")}), json::array());
  // The note names the exception type and not its text "down".
  Ports ports{{"tport", [](const PortCall&) -> PortArg { throw std::runtime_error("down"); }}};
  auto ctx = [](double last_close, bool forming) {
    using qzv::testing::bar_row;
    CtxBuilder b("NQ");
    b.tick(0.25);
    std::optional<BarRow> live;
    if (forming) live = bar_row(T0 + 600000, 1, 2, 0.5, 1.5);
    b.bars("5m", {bar_row(T0, 1, 2, 0.5, 1.5), bar_row(T0 + 300000, 1, 2, 0.5, last_close)}, live);
    return b.view();
  };
  Runtime rt;
  const std::string note = "Bar probe (b): port_error runtime_error";
  for (int i = 0; i < 3; ++i) {
    ResultPtr r = evaluate(s, ctx(1.75, i == 2), rt, T0 + 600000 + i * 1000, &ports, fx.eng.get());
    // The body runs only in the first round, so in the other two the note can come only from the
    // stored record: a memo hit must replay notes, or a failure would seem to vanish after one
    // second.
    EXPECT_EQ(r->notes, std::vector<std::string>{note}) << i;
  }
  EXPECT_EQ(*fx.computed, 1);  // a new forming bar is no bar close
  // The timestamp of the last closed bar is unchanged and only its close moves from 1.75 to 1.8,
  // so the memo has to look at the bar's content too. The ports are gone as well, which is why the
  // note changes.
  ResultPtr r = evaluate(s, ctx(1.8, false), rt, T0 + 604000, nullptr, fx.eng.get());  // a late print
  EXPECT_EQ(*fx.computed, 2);
  EXPECT_EQ(r->notes, std::vector<std::string>{"Bar probe (b): port_missing"});
  ResultPtr again = evaluate(s, ctx(1.8, false), rt, T0 + 605000, nullptr, fx.eng.get());
  EXPECT_EQ(*fx.computed, 2);
  EXPECT_EQ(again->notes, r->notes);
  // The recomputed record replaces the old one, so the memo does not grow with each change of the
  // bars.
  EXPECT_EQ(rt.memo.size(), 1u);
  // With a working port the stored record itself comes back on a hit.
  Ports ok{{"tport", [](const PortCall&) { return PortArg(json(1)); }}};
  Runtime rt2;
  ResultPtr a = evaluate(s, ctx(1.9, false), rt2, T0, &ok, fx.eng.get());
  ResultPtr b = evaluate(s, ctx(1.9, false), rt2, T0 + 1000, &ok, fx.eng.get());
  EXPECT_EQ(std::get<double>(b->value("b", "close")), 1.9);
  // Compares addresses, not values: a hit must hand out the same stored output and not an equal
  // copy.
  EXPECT_EQ(a->values[0].second.out.get(), b->values[0].second.out.get());
  // Too few rows and a missing timeframe are notes.
  Runtime rt3;
  CtxBuilder one("NQ");
  one.bars("5m", {qzv::testing::bar_row(T0, 1, 2, 0.5, 1.5)});
  EXPECT_EQ(evaluate(s, one.view(), rt3, T0, &ok, fx.eng.get())->notes,
            std::vector<std::string>{"Bar probe (b): not enough closed bars (1 of 2)"});
  EXPECT_EQ(evaluate(s, CtxBuilder("NQ").view(), rt3, T0, &ok, fx.eng.get())->notes,
            std::vector<std::string>{"Bar probe (b): no 5m bars yet"});
}

TEST(Concurrency, TwelveRuntimesOnFourThreadsMatchOneThread) {
  Fixture fx;
  const std::vector<int64_t> secs = {0, 1, 2, 3, 4, 5, 6, 7, 70, 71};
  const std::vector<std::optional<double>> vals = {99.0, 101.0, 100.5, 99.5, 98.9, 100.0, std::nullopt, 101.5, 98.0, 98.5};
  for (size_t i = 0; i < secs.size(); ++i) fx.script->num["src"][T0 + secs[i] * 1000] = vals[i];
  const json s = fx.normal(golden_strategy());
  const CtxView ctx = golden_ctx();  // one shared context for every runtime
  // Joins the full JSON of every step into one text, so a difference in any field at any second
  // makes the comparison fail.
  auto run = [&](Runtime& rt) {
    std::string out;
    for (int64_t sec : secs) {
      ResultPtr r = evaluate(s, ctx, rt, T0 + sec * 1000, nullptr, fx.eng.get());
      out += r->to_json().dump();
    }
    return out;
  };
  Runtime solo;
  const std::string want = run(solo);
  // Both vectors have their full size before a thread starts, so no element moves while threads
  // hold references to it.
  std::vector<Runtime> rts(12);
  std::vector<std::string> got(12);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes k = t, t + 4 and t + 8, for example 1, 5 and 9. Each runtime and result
      // slot thus belongs to one thread and needs no lock; the engine, script, strategy and
      // context are shared, and the test does not change them while the threads run.
      for (int k = t; k < 12; k += 4) got[static_cast<size_t>(k)] = run(rts[static_cast<size_t>(k)]);
    });
  // All threads must end before the results are read, and a std::thread destroyed while still
  // joinable ends the program.
  for (auto& th : threads) th.join();
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(got[k], want) << k;
    EXPECT_EQ(rts[k].alerts.at("alert").lastFired, T0 + 70000);
  }
}

}  // namespace
}  // namespace qzv::builder
