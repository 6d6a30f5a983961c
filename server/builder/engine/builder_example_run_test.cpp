// Both example strategies evaluated end to end on scripted NQ contexts.
#include <gtest/gtest.h>

#include <algorithm>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "core/sessions.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::bar_row;
using qzv::testing::CtxBuilder;

// Drives the engine with hand-built market snapshots and checks what the two example strategies
// ring. Each test fetches a strategy, then calls evaluate several times with rising timestamps and
// one Runtime. That Runtime carries crossing, cooldown and AI-run state from call to call, so the
// order of evaluations matters and a step can't be moved or dropped on its own. The second test
// builds its snapshots through complex_ctx and swaps the AI run between steps, then repeats the
// key transition with fewer rights on a new Runtime.
constexpr int64_t M5 = 300000;
constexpr int64_t H = 3600000;
const int64_t SESSION = sessions::session_start_ms(1766000000000);
const int64_t NOW = SESSION + 17 * H;  // 10:00 exchange time on a weekday

// Last minus VWAP runs -2.00, +1.50, +0.25, -0.50, -1.25, +1.00, +0.25, +0.25. The cross node's
// hysteresis is 4 ticks, which at a 0.25 tick is 1.00 point, so the small steps stay inside the
// band. The ring comes at step 1, and step 5 is held back.
TEST(Examples, SimpleRingsOnceWithCooldownAndReseeds) {
  const json s = example_strategy("simple");
  const double lasts[8] = {21028.00, 21031.50, 21030.25, 21029.50, 21028.75, 21031.00, 21031.25, 21032.50};
  const double vwaps[8] = {21030, 21030, 21030, 21030, 21030, 21030, 21031.00, 21032.25};
  Runtime rt;
  std::vector<FiredAlert> fired;
  std::vector<int> fired_at;
  for (int i = 0; i < 8; ++i) {
    // Steps are one second apart, so step 5 comes 4 seconds after the ring at step 1, well inside
    // the alert's 120 second cooldown.
    const int64_t now = NOW + i * 1000;
    BarRow live = bar_row(NOW - NOW % M5, 21029, 21033, 21027, lasts[i]);
    live.vwap = vwaps[i];
    CtxBuilder b("NQ");
    b.symbol("NQ 12-26").tick(0.25).decimals(2).live(lasts[i]).data_now(now);
    b.bars("5m", {bar_row(NOW - NOW % M5 - M5, 21025, 21030, 21024, 21029)}, live);
    ResultPtr r = evaluate(s, b.view(), rt, now);
    for (const auto& f : r->fired) {
      fired.push_back(f);
      fired_at.push_back(i);
    }
    // Suppressed entries are pairs whose first part is the node id, here the alert node named
    // "alert" in the simple strategy.
    const bool held = std::any_of(r->suppressed.begin(), r->suppressed.end(), [](const auto& p) { return p.first == "alert"; });
    EXPECT_EQ(held, i == 5) << i;
  }
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired_at[0], 1);
  const FiredAlert& f = fired[0];
  EXPECT_EQ(f.title, "Builder: NQ crossed VWAP");
  EXPECT_EQ(f.message, "NQ 12-26 crossed the VWAP at 21031.50 (5m)");
  EXPECT_EQ(f.level, "warn");
  EXPECT_EQ(f.kind, "warn");
  EXPECT_EQ(f.voice, "builder");
  EXPECT_TRUE(f.sound);
  EXPECT_FALSE(f.phone);
  EXPECT_EQ(f.price, 21031.5);
  EXPECT_EQ(f.side, "none");
}

struct ComplexMarket {
  double last = 21080;
  json ai = nullptr;  // the custom AI's run, or none
};

// Builds a market in which the rejection, momentum, order flow and gate conditions hold by
// default, leaving the last price and the AI run as the parts a test varies. Bars are anchored to
// NOW rather than now, so they stay identical between steps.
CtxView complex_ctx(const ComplexMarket& m, int64_t now) {
  std::vector<BarRow> rows;
  double open = 20999.5;
  // Closes climb by 2 from 21000 to 21056, and the bar after the loop drops 11 to 21045. Over 14
  // changes that is 26 points of gain against 11 of loss, an RSI near 70.3, above the strategy's
  // level of 65.
  for (int i = 0; i < 29; ++i) {
    const double c = 21000 + 2 * i;
    rows.push_back(bar_row(NOW - 30 * M5 + i * M5, open, c + 0.5, open - 0.25, c));
    open = c;
  }
  rows.push_back(bar_row(NOW - M5, open, 21056.5, 21044, 21045));  // above VAH, closed back below
  CtxBuilder b("NQ");
  b.symbol("NQ 12-26").tick(0.25).decimals(2).live(m.last).data_now(now).clock(std::pair{1, 600});
  b.rights({{"tv", true}, {"calendar", true}});
  b.bars("5m", rows);
  b.part("profile", {{"session", {{"poc", 21030}, {"vah", 21050}, {"val", 21010}}}});
  // Both sells fall within the strategy's 5 minute window, which gives exactly the 2 that the
  // sells2 node asks for.
  b.part("big", J({json{{"ts", now - 120000}, {"p", 21051}, {"q", 60}, {"s", -1}},
                   json{{"ts", now - 30000}, {"p", 21049}, {"q", 45}, {"s", -1}, {"k", "abs"}}}));
  b.part("news", {{"events", J({json{{"ts", now + 2 * H}, {"title", "CPI"}, {"impact", "High"}}})}, {"fetchedAt", now - H}});
  b.part("analytics", {{"ok", true}, {"levels", {{"pdh", 21100}, {"PDH", 21100}}}});
  CtxView v = b.view();
  // The run is keyed by "ai", the id of the custom AI node in the complex strategy; renaming that
  // node means changing this key too.
  if (!m.ai.is_null()) v.ai = std::make_shared<const json>(json{{"ai", m.ai}});
  return v;
}

json ai_run(int64_t ts, const char* bias, double conf, bool alert, const char* summary) {
  return json{{"ts", ts}, {"ok", true}, {"bias", bias}, {"confidence", conf}, {"alert", alert}, {"summary", summary}};
}

TEST(Examples, ComplexRingsItsThreeAlertsAndTriggersTheAi) {
  const json s = example_strategy("complex");
  Runtime rt;
  auto titles = [](const ResultPtr& r) {
    std::vector<std::string> t;
    for (const auto& f : r->fired) t.push_back(f.title);
    return t;
  };
  // Far from VAH, the AI neutral: nothing rings and nothing triggers.
  ComplexMarket m;
  m.ai = ai_run(NOW - 60000, "neutral", 0.5, false, "Balanced");
  ResultPtr r0 = evaluate(s, complex_ctx(m, NOW), rt, NOW);
  EXPECT_TRUE(r0->fired.empty());
  EXPECT_TRUE(r0->triggers.empty());
  EXPECT_EQ(r0->value("rsiHigh", "result"), Value{true});
  EXPECT_EQ(r0->value("sells2", "result"), Value{true});
  EXPECT_EQ(r0->value("allowed", "result"), Value{true});
  EXPECT_EQ(r0->value("belowPdh", "result"), Value{true});

  // Price comes within 24 ticks of VAH: the AI is triggered.
  m.last = 21047;
  // 21047 is 3.00 points, or 12 ticks, from VAH at 21050, while the starting 21080 was 120 ticks
  // away.
  ResultPtr r1 = evaluate(s, complex_ctx(m, NOW + 1000), rt, NOW + 1000);
  EXPECT_EQ(r1->triggers, std::vector<std::string>{"ai"});
  EXPECT_TRUE(r1->fired.empty());

  // A fresh run says short with 0.7 and raises its alert: all three alerts ring.
  m.ai = ai_run(NOW + 1500, "short", 0.7, true, "Sellers in control");
  ResultPtr r2 = evaluate(s, complex_ctx(m, NOW + 2000), rt, NOW + 2000);
  EXPECT_TRUE(r2->triggers.empty());
  auto t = titles(r2);
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<std::string>{"Builder: AI alert NQ", "Builder: AI bias changed NQ", "Builder: NQ VAH rejection"}));
  for (const auto& f : r2->fired) {
    if (f.title == "Builder: NQ VAH rejection") {
      EXPECT_EQ(f.message, "NQ 12-26 21047.00: rejected VAH 21050.00. AI: Sellers in control");
      EXPECT_EQ(f.level, "urgent");
      EXPECT_EQ(f.side, "short");
    }
    if (f.title == "Builder: AI bias changed NQ") {
      EXPECT_EQ(f.message, "NQ 12-26: the AI now says Sellers in control");
    }
  }
  // The same run again rings nothing more.
  ResultPtr r3 = evaluate(s, complex_ctx(m, NOW + 3000), rt, NOW + 3000);
  EXPECT_TRUE(r3->fired.empty());
  // The next fresh run with its alert raised rings the AI alert again (after its cooldown).
  m.ai = ai_run(NOW + 400000, "short", 0.8, true, "Still heavy");
  // The AI alert last rang at NOW + 2000, so 399 seconds have passed against its 300 second
  // cooldown. The bias is still short, so the bias alert stays quiet.
  ResultPtr r4 = evaluate(s, complex_ctx(m, NOW + 401000), rt, NOW + 401000);
  EXPECT_EQ(titles(r4), std::vector<std::string>{"Builder: AI alert NQ"});

  // Without the TradingView right the prior day high is locked and the setup can never ring.
  Runtime locked_rt;
  ComplexMarket lm;
  lm.ai = ai_run(NOW - 60000, "neutral", 0.5, false, "Balanced");
  CtxView lv = complex_ctx(lm, NOW);
  auto ctx_no_tv = std::make_shared<EvalContext>(*lv.base);
  ctx_no_tv->rights = std::make_shared<const json>(json{{"calendar", true}});
  lv.base = ctx_no_tv;
  // The result is dropped on purpose: this call gives locked_rt a neutral run first, so the next
  // one sees the same change to short that made the setup ring above.
  evaluate(s, lv, locked_rt, NOW);
  lm.last = 21047;
  lm.ai = ai_run(NOW + 1500, "short", 0.7, true, "Sellers in control");
  CtxView lv2 = complex_ctx(lm, NOW + 2000);
  auto c2 = std::make_shared<EvalContext>(*lv2.base);
  c2->rights = ctx_no_tv->rights;
  lv2.base = c2;
  ResultPtr rl = evaluate(s, lv2, locked_rt, NOW + 2000);
  for (const auto& f : rl->fired) EXPECT_NE(f.title, "Builder: NQ VAH rejection");
}

}  // namespace
}  // namespace qzv::builder
