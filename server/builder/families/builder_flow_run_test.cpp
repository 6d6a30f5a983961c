// The paper-trade companion through the engine: stored positions followed along bars and
// prints, working orders, entries, the message gap, the risk gate and the family hooks.
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using namespace builder_flow;
using qzv::testing::CtxBuilder;

// Drives a strategy through the engine at chosen data times and checks what its companion and risk
// gate report and what they leave in the books. Most scenarios run the strategy once, overwrite
// the stored position or trade list by hand, then evaluate again with a bar, a tape or a live
// price that forces one rule. The runtime and the books persist between evaluations, so the order
// of calls is part of each scenario. Times are offsets from this anchor, which lies on a 5-minute
// bar boundary, so a bar stamped T0 is closed at T0 + 5 * M.
constexpr int64_t T0 = 1797436800000;  // Wednesday 10:00 exchange time
constexpr int64_t M = 60000;

RowPtr bar(int64_t ts, double o, double h, double l, double c) {
  auto r = std::make_shared<BarRow>();
  r->ts = ts;
  // The end stamp is one second before the next bar opens. The go-turning-false scenario depends
  // on it: for a bar at T0, a print at T0 + 298 s lies inside the bar and one at T0 + 301 s lies
  // after it.
  r->ets = ts + 5 * M - 1000;
  r->o = o, r->h = h, r->l = l, r->c = c;
  return r;
}

// One companion "x" (or another node) in strategy "S" on ES 5-minute bars, fed by
// scripted inputs, booking into real books through the context's paper view.
struct Rig {
  // Shared with the scripted family inside the engine, so values written after construction still
  // reach later evaluations. It has to be declared before eng, whose initializer reads it and
  // members are initialized in declaration order.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<Engine> eng = build_engine({scripted_family(script), flow_family()});
  // Outlives single evaluations and is read afresh by at(), so a test can edit it between two
  // calls or replace it entirely, as the restart scenario does.
  std::shared_ptr<PaperBooks> books = std::make_shared<PaperBooks>();
  json doc;
  // Carries state from one evaluation to the next. Assigning a new Runtime while keeping the books
  // imitates a process restart.
  Runtime rt;
  ResultPtr last;

  Rig(json params, const std::vector<std::string>& bools, const std::vector<std::string>& nums,
      json extra_nodes = json::array(), const std::string& type = "papertrade") {
    // The node under test goes in first, ahead of the feeders and the extra nodes. Tests that
    // later change its params through doc["nodes"][0] rely on that position.
    json nodes = J({node("x", type, std::move(params))});
    json links = json::array();
    feed_flags(nodes, links, bools);
    feed_numbers(nodes, links, nums);
    for (const auto& n : extra_nodes) nodes.push_back(n);
    doc = strategy("S", nodes, links, "ES", "5m");
  }
  // The empty name selects the strategy's private book. A gate with a book param moves the
  // bookings elsewhere, and such tests build the key with that name instead.
  std::string key() const { return book_key("S", ""); }
  json& book() { return books->_book(key(), T0); }
  // Returns a reference into the live book, so assigning to it plants a position for the next
  // evaluation. Indexing a missing key creates a null entry, so read it only while the position is
  // expected to exist.
  json& stored() { return book()["positions"]["S:x"]; }
  // Values are keyed by exact data time and by the feeder id, which is "in_" plus the input name.
  // A scenario therefore scripts a value for the same t that it passes to at(); nullopt stands for
  // an unknown value.
  void flag(const std::string& in, int64_t t, std::optional<bool> v) { script->flag["in_" + in][t] = v; }
  void num(const std::string& in, int64_t t, std::optional<double> v) { script->num["in_" + in][t] = v; }
  // Evaluates at t (both clocks) with the given bars, tape and live price.
  ResultPtr at(int64_t t, std::vector<RowPtr> rows, std::optional<double> live = std::nullopt, json tape = nullptr) {
    CtxBuilder cb("ES");
    cb.tick(0.25).decimals(2).data_now(t).bars("5m", std::move(rows));
    if (live) cb.live(*live);
    // The default argument nullptr becomes a JSON null, so a scenario without prints gets no tape
    // part at all rather than an empty one.
    if (!tape.is_null()) cb.part("tape", tape);
    CtxView v = cb.view();
    v.paper = std::make_shared<PaperView>(books->view("S"));
    // Held for the whole evaluation, because the companions write positions and trades into the
    // books while it runs. The mutex is recursive, so locking it again on this thread does not
    // deadlock.
    std::lock_guard<std::recursive_mutex> g(books->lock);
    last = evaluate(doc, v, rt, t, nullptr, eng.get());
    return last;
  }
  // std::get throws when the output holds no string, so a missing message fails the test instead
  // of comparing as empty text.
  std::string msg() const { return std::get<std::string>(last->value("x", "msg")); }
  // An unknown output comes back as nullopt, which equals neither true nor false. Expecting false
  // therefore also proves that the value is known.
  std::optional<bool> out(const std::string& o) const { return bool_of(last->value("x", o)); }
  bool noted(const std::string& text) const { return noted_in(*last, text); }
};

// A stored long of 2 ES at 100.00, stop 99.00, target 1 101.00, split 1 / 1 / 0.
json long_of_two(double t1_part = 2, double t2_part = 0) {
  return json{{"state", "open"},   {"side", "long"},     {"mode", "market"},  {"root", "ES"},
              {"symbol", nullptr}, {"contractMode", "auto"}, {"contract", "ES"}, {"pv", 50},
              {"size", 2},         {"capUnknown", false}, {"capAt", nullptr},  {"tick", 0.25},
              {"placedTs", T0 - M}, {"fillTs", T0 - M},   {"fillBarTs", T0 - 5 * M}, {"fill", 100.0},
              {"parts", json::array({t1_part, t2_part, 2 - t1_part - t2_part})}, {"rem", 2.0},
              {"deadline", nullptr}, {"best", 100.0},     {"entry", 100.0},     {"stop", 99.0},
              {"t1", 101.0},       {"t2", nullptr},      {"t3", nullptr},      {"half", false},
              {"key", nullptr},    {"stop0", 99.0},      {"t1Hit", false},     {"t2Hit", false},
              {"t2Armed", false},  {"beDone", false},    {"closed", json::array()}, {"riskPct", 0.5},
              {"lastTs", T0 - 1},  {"lastPx", 100.0},    {"exitArm", true}};
}

// Rig takes its params by value, so scenarios sharing this constant cannot change it for one
// another.
const json QUIET = {{"msgGapSec", 10}, {"sessionFlat", true}};

TEST(FlowRun, StopBeforeTargetInsideOneBarAndTargetThenStop) {
  {
    Rig r(QUIET, {}, {});
    r.at(T0 - 2 * M, {});  // the first evaluation fixes the book key and enters nothing
    r.stored() = long_of_two();
    // The range 98.75 to 101.25 covers both the stop at 99.00 and target 1 at 101.00. The order
    // inside a bar is unknown, so the worse outcome is booked: (99 - 100) / 1 = -1.00 R.
    r.at(T0 + 5 * M, {bar(T0, 100.25, 101.25, 98.75, 100.0)});
    EXPECT_EQ(r.msg(), "Stopped 99.00: 2 left closed | trade -1.00 R");
    EXPECT_EQ(r.out("stopped"), true);
    EXPECT_EQ(r.out("t1Hit"), false);
    EXPECT_EQ(r.out("open"), false);
    EXPECT_EQ(r.book()["trades"].back()["reason"], "stop");
  }
  {
    // A short in the mirrored bar is stopped by the high first.
    Rig r(json{{"side", "short"}, {"msgGapSec", 10}}, {}, {});
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    // stop0 has to move together with stop, since results are measured against the first stop:
    // (100 - 101) / 1 = -1.00 R for the short.
    p["side"] = "short", p["stop"] = p["stop0"] = 101.0, p["t1"] = 99.0;
    r.stored() = p;
    r.at(T0 + 5 * M, {bar(T0, 99.75, 101.25, 98.75, 100.0)});
    EXPECT_EQ(r.msg(), "Stopped 101.00: 2 left closed | trade -1.00 R");
  }
  {
    Rig r(QUIET, {}, {});
    r.at(T0 - 2 * M, {});
    r.stored() = long_of_two(1, 1);
    // The high equals target 1 exactly, so touching is enough. The low of 100.25 stays above the
    // stop's new place at the entry, 100.00, so this bar cannot also take out the remainder.
    auto b1 = bar(T0, 100.25, 101.00, 100.25, 100.75);
    r.at(T0 + 5 * M, {b1});
    EXPECT_EQ(r.msg(), "T1 101.00 hit: close 1 of 2 | SL 100.00");
    EXPECT_EQ(r.out("t1Hit"), true);
    EXPECT_EQ(r.out("stopMoved"), true);
    EXPECT_EQ(r.out("closed"), false);
    // The first bar is passed again and must not be counted twice. The second bar's low touches
    // the moved stop exactly. Half the size made 1 R and half made 0, so the trade ends at +0.50
    // R; the divisor is still the original one-point risk, because the moved stop has no distance
    // left.
    r.at(T0 + 10 * M, {b1, bar(T0 + 5 * M, 100.5, 100.75, 100.00, 100.25)});
    EXPECT_EQ(r.msg(), "Stopped 100.00: 1 left closed | trade +0.50 R");
    EXPECT_EQ(r.out("closed"), true);
  }
}

TEST(FlowRun, BreakEvenTargetBehindTheFillAndUnknownSize) {
  {
    Rig r(json{{"beTicks", 8}, {"beOffset", 2}, {"msgGapSec", 10}}, {}, {});
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    p["fill"] = p["entry"] = 5012.25, p["stop"] = p["stop0"] = 5008.0, p["t1"] = 5020.0;
    r.stored() = p;
    // Break-even triggers 8 ticks above the fill: 5012.25 + 8 * 0.25 = 5014.25, the first print.
    // The stop then goes 2 ticks above the fill, to 5012.75. The second print, 5013.00, stays
    // above that, so the position survives; the "+8 ticks" in the message is the trigger, not the
    // offset.
    json tape = {{"ts", {T0 + 1000, T0 + 2000}}, {"px", {5014.25, 5013.0}}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
    r.at(T0 + 3000, {}, std::nullopt, tape);
    EXPECT_EQ(r.msg(), "SL 5012.75 (+8 ticks)");
    EXPECT_EQ(r.stored()["stop"], 5012.75);
    EXPECT_EQ(r.stored()["beDone"], true);
  }
  {
    // A long stop order of 2 filled on a gap print at 101.50.
    Rig r(json{{"mode", "stop"}, {"parts", "pct"}, {"t1Pct", 50}, {"t2Pct", 50}, {"msgGapSec", 10}}, {}, {"entry"});
    r.at(T0 - 2 * M, {});
    r.book()["account"] = 20000;
    json p = long_of_two();
    // Turns the open template into a working order: the state and mode change and the fill is
    // cleared, while the entry of 100.00, stop, target and size stay as stored.
    p["state"] = "pending", p["mode"] = "stop", p["fill"] = nullptr, p["fillTs"] = nullptr;
    r.stored() = p;
    // The print jumps over both the entry at 100.00 and target 1 at 101.00. The fill is taken at
    // the print, so the target lies behind it: its share closes at 101.50 with no gain, and the
    // stop for the rest moves to 101.50.
    json tape = {{"ts", {T0 + 1000}}, {"px", {101.5}}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
    r.at(T0 + 3000, {}, std::nullopt, tape);
    EXPECT_NE(r.msg().find("T1 101.00 behind the fill: close 1 of 2 at 101.50 | SL 101.50"), std::string::npos)
        << r.msg();
    EXPECT_TRUE(r.noted("target 1 behind the fill - closed at the fill price"));
    EXPECT_TRUE(r.noted("filled on a gap - target 1 on the wrong side at the fill price"));
  }
  {
    // No size: shares of 1.0 under 50 / 25.
    Rig r(QUIET, {}, {});
    r.at(T0 - 2 * M, {});
    json p = long_of_two(0.5, 0.25);
    // The helper works out the third part from size 2 and would give 1.25, so the shares are
    // written by hand to add up to 1.0. With the size null, the message counts in percent instead
    // of contracts.
    p["size"] = nullptr, p["rem"] = 1.0, p["parts"] = json::array({0.5, 0.25, 0.25});
    r.stored() = p;
    r.at(T0 + 5 * M, {bar(T0, 100.25, 101.00, 100.25, 100.75)});
    EXPECT_EQ(r.msg(), "T1 101.00 hit: close 50 % | SL 100.00");
    EXPECT_TRUE(r.noted("no paper account size - size unknown"));
  }
}

TEST(FlowRun, DamagedStoredFieldsReadAsUnknown) {
  Rig r(QUIET, {}, {});
  r.at(T0 - 2 * M, {});
  json p = long_of_two();
  // A string where a number belongs and an object where an array belongs. The bar, 99.50 to
  // 100.75, reaches neither the stop nor target 1, so the evaluation has no reason to change the
  // position.
  p["fill"] = "abc", p["parts"] = json::object();
  r.stored() = p;
  r.at(T0 + 5 * M, {bar(T0, 100.25, 100.75, 99.5, 100.5)});
  for (const auto& n : r.last->notes) EXPECT_EQ(n.find("error"), std::string::npos) << n;
  // The damaged values must come back exactly as they were stored: reading them as unknown may not
  // overwrite them with a default.
  EXPECT_EQ(r.stored()["fill"], "abc");
  EXPECT_EQ(r.stored()["parts"], json::object());
  EXPECT_EQ(r.stored()["stop"], 99.0);
}

TEST(FlowRun, EntriesBlockedAndCancelled) {
  {
    // minRR 2, a 4-tick stop and a 7-tick target.
    Rig r(json{{"minRR", 2}, {"msgGapSec", 10}}, {"go"}, {"stop", "t1"});
    for (int64_t t : {T0, T0 + 10000}) {
      r.num("stop", t, 99.0);
      r.num("t1", t, 101.75);
    }
    // Go has to be seen false before it turns true, because an entry starts on that change. The
    // first evaluation supplies the false, the second makes the attempt.
    r.flag("go", T0, false);
    r.flag("go", T0 + 10000, true);
    r.at(T0, {}, 100.0);
    r.at(T0 + 10000, {}, 100.0);
    EXPECT_EQ(r.out("blocked"), true);
    // Entry at the live price of 100.00, stop 99.00 and target 101.75 give 1.75 / 1.00 = 1.75,
    // below the required 2.
    EXPECT_EQ(r.msg(), "Blocked: RR 1.75 < 2.00");
    EXPECT_EQ(r.out("order"), false);
  }
  {
    // The chase limit, in German for a short.
    Rig r(json{{"side", "short"}, {"lang", "de"}, {"chase", "ticks"}, {"chaseTicks", 2}, {"msgGapSec", 10}}, {"go"},
          {"stop", "entry"});
    for (int64_t t : {T0, T0 + 10000}) {
      r.num("stop", t, 102.0);
      r.num("entry", t, 100.75);
    }
    r.flag("go", T0, false);
    r.flag("go", T0 + 10000, true);
    r.at(T0, {}, 100.0);
    r.at(T0 + 10000, {}, 100.0);
    // The live price of 100.00 is (100.75 - 100.00) / 0.25 = 3 ticks beyond the short's entry, one
    // more than the limit of 2.
    EXPECT_EQ(r.msg(), "Gesperrt: 3 Ticks unter dem Einstieg");
  }
  {
    // cancelAt ticks, 1 tick, a long limit at 100.00 before any fill.
    Rig r(json{{"mode", "limit"}, {"cancelAt", "ticks"}, {"cancelTicks", 1}, {"msgGapSec", 10}}, {"go"},
          {"stop", "entry"});
    for (int64_t t : {T0, T0 + 10000, T0 + 20000}) {
      r.num("stop", t, 99.0);
      r.num("entry", t, 100.0);
    }
    r.flag("go", T0, false);
    r.flag("go", T0 + 10000, true);
    r.flag("go", T0 + 20000, true);
    r.at(T0, {}, 100.5);
    r.at(T0 + 10000, {}, 100.5);
    EXPECT_EQ(r.msg(), "LONG limit 100.00 placed | SL 99.00");
    EXPECT_EQ(r.out("placed"), true);
    // At 100.50 the price was already two ticks above the limit, yet the evaluation that placed
    // the order did not cancel it. The next one, at 100.25, is one tick above the entry and does.
    r.at(T0 + 20000, {}, 100.25);
    EXPECT_EQ(r.out("cancelled"), true);
    EXPECT_EQ(r.msg(), "Order cancelled: price ran 1 tick past entry");
  }
}

TEST(FlowRun, GapOfMoreThanTenOpenMinutesAbandons) {
  Rig r(QUIET, {}, {});
  r.at(T0 - 2 * M, {});
  json p = long_of_two();
  p["lastTs"] = T0;
  r.stored() = p;
  // The tape starts 15 minutes after lastTs and no bars fill the hole, so the stop or target might
  // have been reached unseen. The print at 100.50 touches neither, which leaves the gap as the
  // sole reason for the close.
  json tape = {{"ts", {T0 + 15 * M + 1000}}, {"px", {100.5}}, {"from", T0 + 15 * M}, {"cover", T0 + 15 * M}};
  r.at(T0 + 16 * M, {}, std::nullopt, tape);
  EXPECT_TRUE(r.noted("paper position gap > 10 min - closed as abandoned"));
  EXPECT_EQ(r.out("open"), false);
  EXPECT_EQ(r.book()["trades"].back()["reason"], "abandoned");
}

TEST(FlowRun, RiskGateRules) {
  // 14:05 CT on Wednesday is 20:05 UTC.
  const int64_t x2 = 1797451500000;
  auto trade = [](int64_t exit, double R, const char* reason, double pct) {
    return json{{"owner", "S:x"}, {"root", "ES"}, {"fillTs", exit - M}, {"exitTs", exit},
                {"reason", reason}, {"R", R},     {"pct", pct}};
  };
  {
    Rig r(json{{"streakN", 2}, {"streakPause", 30}}, {}, {}, json::array(), "riskgate");
    json& b = r.books->_book(book_key("S", ""), x2);
    b["account"] = 10000;
    // The second loss ends at 14:05, so the pause runs to 14:35. The evaluation five minutes later
    // leaves 25 minutes, and the streak output already reads 0 while the pause is still in force.
    b["trades"] = json::array({trade(x2 - 10 * M, -1, "stop", -0.5), trade(x2, -1, "stop", -0.5)});
    r.at(x2 + 5 * M, {});
    EXPECT_EQ(std::get<std::string>(r.last->value("x", "reason")), "2 losses in a row - pause until 14:35 CT");
    EXPECT_EQ(num_of(r.last->value("x", "pauseMin")), 25.0);
    EXPECT_EQ(num_of(r.last->value("x", "streak")), 0.0);
    EXPECT_EQ(bool_of(r.last->value("x", "allowed")), false);
  }
  // The limit is inclusive: exactly -2.00 % blocks, -1.99 % still passes.
  for (const auto& [pct, blocked] : {std::pair{-2.0, true}, std::pair{-1.99, false}}) {
    Rig r(json{{"dayLoss", 2}}, {}, {}, json::array(), "riskgate");
    json& b = r.books->_book(book_key("S", ""), x2);
    b["account"] = 10000;
    b["trades"] = json::array({trade(x2 - 10 * M, -1, "stop", pct)});
    r.at(x2, {});
    EXPECT_EQ(bool_of(r.last->value("x", "allowed")), !blocked) << pct;
    if (blocked)
      EXPECT_EQ(std::get<std::string>(r.last->value("x", "reason")), "day loss -2.00 % - done for the day");
  }
  {
    // An abandoned trade counts for the day but neither breaks nor extends the streak;
    // a book without account size says so.
    Rig r(json{{"streakN", 2}, {"streakPause", 30}, {"dayLoss", 5}}, {}, {}, json::array(), "riskgate");
    json& b = r.books->_book(book_key("S", ""), x2);
    json ab = trade(x2 - 5 * M, 0, "abandoned", 0);
    // An abandoned trade has no known result, hence the nulls. The losses on either side of it
    // still add up to 2, while the trade count includes it and reaches 3.
    ab["R"] = nullptr, ab["pct"] = nullptr;
    b["trades"] = json::array({trade(x2 - 10 * M, -1, "stop", -0.5), ab, trade(x2, -1, "stop", -0.5)});
    r.at(x2 + M, {});
    EXPECT_EQ(std::get<std::string>(r.last->value("x", "reason")), "2 losses in a row - pause until 14:35 CT");
    EXPECT_EQ(num_of(r.last->value("x", "trades")), 3.0);
    EXPECT_TRUE(r.noted("book S has no account size - limits in R x risk %"));
  }
  {
    Rig r(json{{"maxOpen", 1}}, {}, {}, json::array(), "riskgate");
    json& b = r.books->_book(book_key("S", ""), x2);
    // The strategy has no node "y", so the gate must be counting the positions stored in the book,
    // not the companions of the strategy.
    b["positions"]["S:y"] = long_of_two();
    r.at(x2, {});
    EXPECT_EQ(std::get<std::string>(r.last->value("x", "reason")), "position open");
    // Checks for an empty optional: one holding 0 would convert to true and fail. This block ends
    // when the position closes, so there is no time to report.
    EXPECT_FALSE(num_of(r.last->value("x", "pauseMin")));
  }
}

// An ES strategy replayed second by second: a risk gate and a stop-entry companion with
// both targets, break-even and a paper account of 10000 at 0.5 %.
struct EsReplay {
  // With a stop 4.25 points away and 0.5 % of 10000 = 50 at risk, one ES contract would risk
  // 212.50, but one MES risks 21.25. The automatic contract choice therefore ends at 50 / 21.25,
  // rounded down to 2 MES.
  Rig r{json{{"mode", "stop"}, {"beTicks", 8}, {"beOffset", 2}, {"contract", "auto"}, {"riskPct", 0.5},
             {"msgGapSec", 10}},
        {"go"}, {"entry", "stop", "t1", "t2"},
        J({node("g", "riskgate", json{{"book", "main"}, {"dayLoss", 2}, {"streakN", 2}, {"streakPause", 30}})})};
  std::map<int, double> px;  // second -> print price
  explicit EsReplay(bool de = false) {
    // Rig links the feeders to "x" but leaves extra nodes unlinked, so the gate's output has to be
    // joined to the companion here.
    r.doc["links"].push_back(link("lg", "g", "allowed", "x", "allow"));
    if (de) r.doc["nodes"][0]["params"]["lang"] = "de";
    // The account belongs to the gate's book "main", because that is where the companion's trades
    // are booked and where its size comes from.
    r.books->set_account(book_key("S", "main"), 10000, T0, "main");
    for (int i = 0; i <= 60; ++i) {
      const int64_t t = T0 + i * 1000;
      r.num("entry", t, 5012.25);
      r.num("stop", t, 5008.0);
      r.num("t1", t, 5020.0);
      r.num("t2", t, 5028.0);
      r.flag("go", t, i >= 5);
      // The path reaches each level at a known second: the entry 5012.25 at 8, the break-even
      // trigger 5014.25 at 12, target 1 at 18 (5020.25) and target 2 at 30. After 12 no print
      // falls back to the moved stop at 5012.75.
      px[i] = i < 8 ? 5011.0 : i < 12 ? 5012.25 + (i - 8) * 0.5 : i < 20 ? 5014.25 + (i - 12) : i < 30 ? 5020.5 : 5028.0;
    }
  }
  // Returns the whole history up to the given second, so successive evaluations see old prints
  // again and have to skip those already followed. The map keeps the times ascending.
  json tape_at(int sec) const {
    json ts = json::array(), ps = json::array();
    for (const auto& [i, p] : px)
      if (i <= sec) {
        ts.push_back(T0 + i * 1000);
        ps.push_back(p);
      }
    return json{{"ts", ts}, {"px", ps}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
  }
  // Gathered messages by second.
  std::vector<std::pair<int, std::string>> run(int from, int to) {
    std::vector<std::pair<int, std::string>> out;
    for (int i = from; i <= to; ++i) {
      r.at(T0 + i * 1000, {}, std::nullopt, tape_at(i));
      if (r.out("order") == true || r.out("update") == true) out.emplace_back(i, r.msg());
    }
    return out;
  }
};

TEST(FlowRun, EsReplayPlacesFillsAndGathersMessages) {
  EsReplay es;
  auto msgs = es.run(0, 40);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], (std::pair<int, std::string>{5, "LONG stop 5012.25 placed | SL 5008.00 | T1 5020.00 | T2 5028.00 | 2 MES"}));
  // The fill happens at second 8, but the placement went out at 5, so with a 10-second gap it
  // waits until 15. The break-even move at 12 falls into the same wait and travels in the same
  // message.
  EXPECT_EQ(msgs[1].first, 15);
  EXPECT_NE(msgs[1].second.find("LONG filled 5012.25 | SL 5008.00 | T1 5020.00 | T2 5028.00 | 2 MES"), std::string::npos)
      << msgs[1].second;
  EXPECT_NE(msgs[1].second.find("SL 5012.75 (+8 ticks)"), std::string::npos) << msgs[1].second;
  for (size_t i = 1; i < msgs.size(); ++i) EXPECT_GE(msgs[i].first - msgs[i - 1].first, 10);
  // The close goes first in the message that carries it.
  const std::string& last = msgs.back().second;
  // Result per half: (5020 - 5012.25) / 4.25 = 1.82 R and (5028 - 5012.25) / 4.25 = 3.71 R, on
  // average 2.76 R.
  EXPECT_EQ(last.rfind("T2 5028.00 hit: close 1 of 2 | trade +2.76 R", 0), 0u) << last;
  EXPECT_NE(msgs[2].second.find("T1 5020.00 hit: close 1 of 2 | SL 5012.75"), std::string::npos) << msgs[2].second;
  EXPECT_EQ(es.r.book()["trades"].size(), 0u);  // the private book stays empty: the gate's book holds the trade
  const json& trades = es.r.books->_book(book_key("S", "main"), T0)["trades"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["reason"], "target");

  EsReplay de(true);
  auto dm = de.run(0, 8);
  ASSERT_FALSE(dm.empty());
  EXPECT_EQ(dm[0].second, "LONG Stop 5012.25 platziert | SL 5008.00 | T1 5020.00 | T2 5028.00 | 2 MES");
}

TEST(FlowRun, RestartFollowsTheStoredPositionAndCatchesUp) {
  EsReplay es;
  es.run(0, 17);
  // The replay has to stop before target 1 is reached at second 18, so that the hit falls into the
  // time when nothing is running.
  ASSERT_EQ(es.r.books->_book(book_key("S", "main"), T0)["positions"]["S:x"]["state"], "open");
  // A restart: a new runtime and the books loaded from the written rows.
  auto rows = es.r.books->metas(T0 + 17000, true);
  es.r.books = PaperBooks::from_metas(rows);
  es.r.rt = Runtime();
  es.r.at(T0 + 25000, {}, std::nullopt, es.tape_at(25));
  EXPECT_EQ(es.r.out("t1Hit"), true);  // the print at 20 s was caught up
  EXPECT_EQ(es.r.out("open"), true);
  // Go is still true for the new runtime, yet the stored position must keep it from placing a
  // second order.
  EXPECT_EQ(es.r.out("placed"), false);
  EXPECT_NE(es.r.msg().find("T1 5020.00 hit: close 1 of 2"), std::string::npos) << es.r.msg();
}

TEST(FlowRun, WorkingOrdersFillCancelAndWaitForTheBook) {
  {
    // A buy limit at 100.00, stop 99.75, a bar falling from 100.25 to 99.50: filled and
    // stopped in the same run.
    Rig r(json{{"mode", "limit"}, {"msgGapSec", 10}}, {}, {"entry"});
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    p["state"] = "pending", p["mode"] = "limit", p["fill"] = nullptr, p["stop"] = p["stop0"] = 99.75;
    r.stored() = p;
    // The bar falls through the limit at 100.00 and then the stop at 99.75. The exit is booked at
    // the stop price, not at the bar's low or close of 99.50.
    r.at(T0 + 5 * M, {bar(T0, 100.25, 100.25, 99.50, 99.50)});
    EXPECT_EQ(r.out("filled"), true);
    EXPECT_EQ(r.out("stopped"), true);
    EXPECT_EQ(r.book()["trades"].back()["exitAvg"], 99.75);
  }
  {
    // cancelAt t1: the price reaches target 1 before the entry.
    Rig r(json{{"mode", "limit"}, {"cancelAt", "t1"}, {"msgGapSec", 10}}, {}, {"entry"});
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    p["state"] = "pending", p["mode"] = "limit", p["fill"] = nullptr;
    r.stored() = p;
    json tape = {{"ts", {T0 + 1000}}, {"px", {101.0}}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
    r.at(T0 + 2000, {}, std::nullopt, tape);
    EXPECT_EQ(r.msg(), "Order cancelled: price reached T1 first");
  }
  for (bool inside : {true, false}) {
    // Go turning false under orderLife "go": prints up to the end of the newest closed
    // bar may still fill, later ones cancel with "setup gone".
    Rig r(json{{"mode", "stop"}, {"msgGapSec", 10}}, {"go"}, {"entry"});
    r.flag("go", T0 - 2 * M, true);
    r.flag("go", T0 + 5 * M + 2000, false);
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    p["state"] = "pending", p["mode"] = "stop", p["fill"] = nullptr;
    r.stored() = p;
    const int64_t print_at = inside ? T0 + 5 * M - 2000 : T0 + 5 * M + 1000;
    json tape = {{"ts", {print_at}}, {"px", {100.0}}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
    // The bar's high of 99.75 stays below the stop entry at 100.00, so the bar itself cannot fill
    // the order and the single print decides the outcome.
    r.at(T0 + 5 * M + 2000, {bar(T0, 99.5, 99.75, 99.5, 99.75)}, std::nullopt, tape);
    if (inside) EXPECT_EQ(r.out("filled"), true);
    else EXPECT_EQ(r.msg(), "Order cancelled: setup gone");
  }
  {
    // Two companions of one book with market entries at one data time.
    Rig r(json{{"msgGapSec", 10}}, {"go"}, {"stop"},
          J({node("y", "papertrade", json{{"msgGapSec", 10}})}));
    // Both companions hang on the same feeders, so their entries become due in the same
    // evaluation.
    r.doc["links"].push_back(link("ly", "in_go", "flag", "y", "go"));
    r.doc["links"].push_back(link("lys", "in_stop", "value", "y", "stop"));
    for (int64_t t : {T0, T0 + 10000}) r.num("stop", t, 99.0);
    r.flag("go", T0, false);
    r.flag("go", T0 + 10000, true);
    r.at(T0, {}, 100.0);
    r.at(T0 + 10000, {}, 100.0);
    const bool x_open = bool_of(r.last->value("x", "open")).value_or(false);
    // The test does not fix which node goes first. It asks which one got in and expects the
    // refusal from the other.
    const std::string other = x_open ? "y" : "x";
    EXPECT_NE(x_open, bool_of(r.last->value("y", "open")).value_or(false));
    EXPECT_EQ(std::get<std::string>(r.last->value(other, "msg")), "Blocked: book busy");
  }
}

TEST(FlowRun, ExitRulesAndTimeStop) {
  // The first pair shows that a stop at the fill price counts as protected, which "unprotected"
  // spares and "all" does not. The second shows that earlySec includes its limit: 30 seconds after
  // the fill closes, 31 does not. The last shows that exitRest leaves a position alone while
  // target 1 has not been hit.
  struct Case {
    json params;
    std::vector<std::string> bools;
    int64_t since_fill;
    bool closes;
    std::string text;
  } cases[] = {
      {{{"flatScope", "unprotected"}}, {"flat"}, 60000, false, ""},
      {{{"flatScope", "all"}}, {"flat"}, 60000, true, "EXIT NOW 100.50: flat"},
      {{{"earlySec", 30}}, {"exitEarly"}, 31000, false, ""},
      {{{"earlySec", 30}}, {"exitEarly"}, 30000, true, "EXIT NOW 100.50: early exit"},
      {{}, {"exitRest"}, 60000, false, ""},
  };
  for (const auto& c : cases) {
    json params = c.params;
    // The last case has null params; indexing a JSON null turns it into an object, so the
    // assignment works for it too.
    params["msgGapSec"] = 10;
    Rig r(params, c.bools, {});
    const int64_t now = T0 + 5 * M;
    for (const auto& b : c.bools) r.flag(b, now, true);
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    p["fillTs"] = now - c.since_fill;
    // Moves the position's last seen time close to now, so the evaluation follows just the last
    // second and the exit input is what decides.
    p["lastTs"] = now - 1000;
    p["stop"] = 100.0;  // protected: the stop at the fill price
    r.stored() = p;
    r.at(now, {}, 100.5);
    EXPECT_EQ(r.out("open"), !c.closes) << c.params.dump();
    // rfind with start position 0 can match only at the beginning, which makes this a prefix
    // check. The trade result that follows the text is left open.
    if (c.closes) EXPECT_EQ(r.msg().rfind(c.text, 0), 0u) << r.msg();
  }
  {
    // A 10-bar time stop on 5-minute bars after a fill at 10:02:30: the deadline is 10:50.
    Rig r(json{{"timeStop", "bars"}, {"timeStopN", 10}, {"msgGapSec", 10}}, {"go"}, {"stop"});
    r.flag("go", T0, false);
    r.flag("go", T0 + 150000, true);
    r.num("stop", T0 + 150000, 99.0);
    r.at(T0, {}, 100.0);
    r.at(T0 + 150000, {}, 100.0);
    // The bars count from the open of the bar holding the fill, not from the fill itself: 10:00
    // plus 10 * 5 minutes is 10:50, not 10:52:30.
    EXPECT_EQ(r.stored()["deadline"], T0 + 50 * M);
    EXPECT_NE(r.msg().find("time stop 10:50 CT"), std::string::npos) << r.msg();
  }
  {
    // A nearer target 1 and the RR hold.
    for (double hold : {0.0, 1.5}) {
      Rig r(json{{"t1Pull", "closer"}, {"rrHold", hold}, {"msgGapSec", 10}}, {}, {"t1Near"});
      const int64_t now = T0 + 5 * M;
      r.num("t1Near", now, 101.5);
      r.at(T0 - 2 * M, {});
      json p = long_of_two();
      p["t1"] = 102.0;
      p["lastTs"] = now - 1000;
      r.stored() = p;
      r.at(now, {}, 100.5);
      // Pulling target 1 to 101.50 leaves one point from the live price of 100.50, and against the
      // one-point risk that is RR 1.00. A hold of 0 lets this pass; a hold of 1.5 closes at 100.50
      // for +0.50 R, with the close put ahead of the pull in the message.
      if (hold == 0) EXPECT_EQ(r.msg(), "T1 pulled to 101.50");
      else EXPECT_EQ(r.msg(), "EXIT NOW 100.50: T1 pulled to 101.50, RR 1.00 < 1.50 | trade +0.50 R | T1 pulled to 101.50");
    }
  }
}

TEST(FlowRun, EpisodesMaxOpenAndTheMessageGap) {
  {
    // Go already true at the first evaluation: a stop companion places nothing until Go
    // has been false.
    Rig r(json{{"mode", "stop"}, {"msgGapSec", 10}}, {"go"}, {"stop", "entry"});
    for (int64_t t : {T0, T0 + 10000, T0 + 20000, T0 + 30000}) {
      r.num("stop", t, 99.0);
      r.num("entry", t, 100.5);
    }
    r.flag("go", T0, true);
    r.flag("go", T0 + 10000, true);
    r.flag("go", T0 + 20000, false);
    r.flag("go", T0 + 30000, true);
    r.at(T0, {}, 100.0);
    r.at(T0 + 10000, {}, 100.0);
    EXPECT_EQ(r.out("pending"), false);
    // This evaluation has to take place: the false value re-arms the companion, and the next true
    // places the order. The price of 100.00 stays below the entry at 100.50, so the order remains
    // pending instead of filling.
    r.at(T0 + 20000, {}, 100.0);
    r.at(T0 + 30000, {}, 100.0);
    EXPECT_EQ(r.out("pending"), true);
  }
  {
    // Max open 1 from the gate, two working stops of one book reached by one print:
    // the first fills, the second is postponed, then cancelled at the next data time.
    Rig r(json{{"mode", "stop"}, {"msgGapSec", 10}}, {}, {"entry"},
          J({node("y", "papertrade", json{{"mode", "stop"}, {"msgGapSec", 10}}),
             node("g", "riskgate", json{{"maxOpen", 1}})}));
    // The entry feeder is joined to "y" as well. The gate is linked to neither companion's allow
    // input, yet its limit still holds back the second fill.
    r.doc["links"].push_back(link("lye", "in_entry", "value", "y", "entry"));
    r.at(T0 - 2 * M, {});
    json p = long_of_two();
    p["state"] = "pending", p["mode"] = "stop", p["fill"] = nullptr;
    json& b = r.books->_book(book_key("S", ""), T0);
    b["positions"]["S:x"] = p;
    b["positions"]["S:y"] = p;
    json tape = {{"ts", {T0 + 1000}}, {"px", {100.0}}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
    r.at(T0 + 2000, {}, std::nullopt, tape);
    const bool x_open = bool_of(r.last->value("x", "open")).value_or(false);
    const std::string second = x_open ? "y" : "x";
    EXPECT_EQ(bool_of(r.last->value(second, "pending")), true);
    // The tape is unchanged and only the data time moves on by a second, which is enough to turn
    // the postponed fill into a cancellation.
    r.at(T0 + 3000, {}, std::nullopt, tape);
    EXPECT_EQ(std::get<std::string>(r.last->value(second, "msg")), "Order cancelled: position open (OCO)");
  }
  {
    // msgGapSec 10: the fill at t goes out, target 1 at t + 3 s waits, at t + 10 s on both
    // clocks it goes out.
    Rig r(json{{"msgGapSec", 10}, {"parts", "pct"}, {"t1Pct", 50}}, {}, {});
    r.at(T0 - 2 * M, {});
    r.book()["account"] = 20000;
    json p = long_of_two(1, 0);
    p["state"] = "pending", p["mode"] = "stop", p["fill"] = nullptr;
    r.stored() = p;
    // The node ran once in its default mode; it is switched here to match the stored stop order,
    // which changes the plan. That is why a new runtime and another evaluation before the first
    // print follow.
    r.doc["nodes"][0]["params"]["mode"] = "stop";
    json prints = {{"ts", json::array()}, {"px", json::array()}, {"from", T0 - 10 * M}, {"cover", T0 - 10 * M}};
    // Appends to the captured tape and returns a copy, so the calls must come in time order and
    // each result still carries the earlier prints.
    auto tape_with = [&](int64_t t, double x) {
      prints["ts"].push_back(t);
      prints["px"].push_back(x);
      return prints;
    };
    r.rt = Runtime();
    r.at(T0 - M, {});  // seeds the state of the new plan
    r.at(T0 + 1000, {}, std::nullopt, tape_with(T0 + 500, 100.0));
    EXPECT_EQ(r.out("order"), true);
    EXPECT_EQ(r.msg().rfind("LONG filled 100.00", 0), 0u) << r.msg();
    const std::string fill_msg = r.msg();
    r.at(T0 + 4000, {}, std::nullopt, tape_with(T0 + 3500, 101.0));
    // Outputs and messages run on separate schedules: the hit shows at once, three seconds after
    // the fill message, while its text is held and msg keeps the old one.
    EXPECT_EQ(r.out("t1Hit"), true);
    EXPECT_EQ(r.out("update"), false);
    EXPECT_EQ(r.msg(), fill_msg);
    // Exactly 10 seconds after the fill message, so the gap is inclusive. The print at 100.75
    // stays above the moved stop at 100.00 and adds no event of its own to the waiting text.
    r.at(T0 + 11000, {}, std::nullopt, tape_with(T0 + 10500, 100.75));
    EXPECT_EQ(r.out("update"), true);
    EXPECT_EQ(r.msg(), "T1 101.00 hit: close 1 of 2 | SL 100.00");
  }
}

TEST(FlowRun, LateTargetTwo) {
  // Target 2 unknown at the fill is taken later, beyond target 1 and without an event;
  // one not beyond target 1 is refused with a note.
  for (const auto& [t2, taken] : {std::pair{102.0, true}, std::pair{100.75, false}}) {
    Rig r(QUIET, {}, {"t2"});
    const int64_t now = T0 + 5 * M;
    r.num("t2", now, t2);
    r.at(T0 - 2 * M, {});
    json p = long_of_two(1, 1);
    p["lastTs"] = now - 1000;
    r.stored() = p;
    r.at(now, {}, 100.5);
    // Target 1 is at 101.00, so 102.00 lies beyond it and is stored, while 100.75 is refused and
    // the field stays null for a later value.
    if (taken) EXPECT_EQ(r.stored()["t2"], 102.0);
    else EXPECT_TRUE(r.stored()["t2"].is_null());
    EXPECT_EQ(r.noted("target 2 not beyond target 1"), !taken);
    EXPECT_EQ(r.out("update"), false);
  }
}

TEST(FlowRun, ExitEdgeAndRiskBlockReportedOnce) {
  {
    // exitMode "edge": an exit already true at the placement does not cancel the order;
    // after it has been false once, its next true does.
    Rig r(json{{"mode", "stop"}, {"exitMode", "edge"}, {"msgGapSec", 10}}, {"go", "exit"}, {"stop", "entry"});
    for (int i = 0; i < 5; ++i) {
      const int64_t t = T0 + i * 10000;
      r.num("stop", t, 99.0);
      r.num("entry", t, 100.5);
      r.flag("go", t, i >= 1);
      // Exit reads true, true, true, false, true. The order is placed at the second step and
      // outlives the third because exit has not changed; the false at the fourth arms it and the
      // fifth cancels. The price stays below the entry, so no fill interferes.
      r.flag("exit", t, i != 3);
    }
    r.at(T0, {}, 100.0);
    r.at(T0 + 10000, {}, 100.0);
    EXPECT_EQ(r.out("placed"), true);
    r.at(T0 + 20000, {}, 100.0);
    EXPECT_EQ(r.out("pending"), true);
    r.at(T0 + 30000, {}, 100.0);
    EXPECT_EQ(r.out("pending"), true);
    r.at(T0 + 40000, {}, 100.0);
    EXPECT_EQ(r.out("cancelled"), true);
    EXPECT_EQ(r.msg(), "Order cancelled: instant exit");
  }
  {
    // A stop entry blocked by the risk gate while Go stays true: reported once, placed at
    // the first evaluation at which allow is true.
    Rig r(json{{"mode", "stop"}, {"msgGapSec", 10}}, {"go", "allow"}, {"stop", "entry"});
    std::vector<bool> blocked;
    for (int i = 0; i < 4; ++i) {
      const int64_t t = T0 + i * 10000;
      r.num("stop", t, 99.0);
      r.num("entry", t, 100.5);
      r.flag("go", t, i >= 1);
      r.flag("allow", t, i == 3);
      r.at(t, {}, 100.0);
      blocked.push_back(r.out("blocked") == true);
      if (i == 1) EXPECT_EQ(r.msg(), "Blocked: risk gate");
    }
    // At the third step the gate still refuses, but the block is not reported again. The fourth
    // places the order without a new change of Go, so a blocked entry stays due while Go holds.
    EXPECT_EQ(blocked, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(r.out("placed"), true);
  }
  {
    // German, a short limit that runs one tick below its entry.
    Rig r(json{{"mode", "limit"}, {"side", "short"}, {"lang", "de"}, {"cancelAt", "ticks"}, {"cancelTicks", 1},
               {"msgGapSec", 10}},
          {"go"}, {"stop", "entry"});
    for (int i = 0; i < 3; ++i) {
      const int64_t t = T0 + i * 10000;
      r.num("stop", t, 101.0);
      r.num("entry", t, 100.0);
      r.flag("go", t, i >= 1);
    }
    r.at(T0, {}, 99.5);
    r.at(T0 + 10000, {}, 99.5);
    EXPECT_EQ(r.out("placed"), true);
    r.at(T0 + 20000, {}, 99.75);
    // Mirrors the long case: 99.75 is one tick on the far side of a short limit at 100.00.
    EXPECT_EQ(r.msg(), "Order gestrichen: Kurs lief 1 Tick unter den Einstieg");
  }
}

TEST(FlowRun, RiskGateReasonTableAndTrail) {
  const int64_t now = 1797451500000;  // Wednesday 14:05 CT
  auto trade = [](int64_t exit, double R, const char* reason, double pct, const char* root = "ES") {
    return json{{"owner", "S:x"}, {"root", root}, {"fillTs", exit - M}, {"exitTs", exit},
                {"reason", reason}, {"R", R},     {"pct", pct}};
  };
  // An empty reason means the gate allows trading. The pauses run from the last exit, not from
  // now: 14:00 plus 15 minutes gives 14:15, and 13:55 plus 30 gives 14:25. Under "stop" the time
  // exit splits the two stop losses, while under "stopExit" both "exit" and "rr" losses count.
  struct Case {
    json params;
    json trades;
    std::string reason;
  } cases[] = {
      {{{"weekLoss", 1}}, J({trade(now - 60 * M, -2, "stop", -1.0)}), "week loss -1.00 % - pause until Monday"},
      {{{"maxTrades", 2}}, J({trade(now - 60 * M, 1, "target", 0.5), trade(now - 30 * M, 1, "target", 0.5)}),
       "2 trades today - done for the day"},
      {{{"pauseAfter", 15}}, J({trade(now - 5 * M, 1, "target", 0.5)}), "pause after a trade until 14:15 CT"},
      // lossKind "stop": a losing time stop resets the streak.
      {{{"streakN", 2}, {"streakPause", 30}, {"lossKind", "stop"}},
       J({trade(now - 20 * M, -1, "stop", -0.5), trade(now - 10 * M, -0.5, "time", -0.25), trade(now, -1, "stop", -0.5)}),
       ""},
      {{{"streakN", 2}, {"streakPause", 30}, {"lossKind", "stopExit"}},
       J({trade(now - 20 * M, -1, "exit", -0.5), trade(now - 10 * M, -0.5, "rr", -0.25)}),
       "2 losses in a row - pause until 14:25 CT"},
  };
  for (const auto& c : cases) {
    Rig r(c.params, {}, {}, json::array(), "riskgate");
    json& b = r.books->_book(book_key("S", ""), now);
    b["account"] = 10000;
    b["trades"] = c.trades;
    r.at(now, {});
    EXPECT_EQ(std::get<std::string>(r.last->value("x", "reason")), c.reason) << c.params.dump();
    // Ties the two outputs together: the gate allows exactly when it has no reason to give.
    EXPECT_EQ(bool_of(r.last->value("x", "allowed")), c.reason.empty());
  }
  {
    Rig r(json::object(), {}, {}, json::array(), "riskgate");
    r.books->_book(book_key("S", ""), now)["trades"] = J({trade(now - 60 * M, 1, "target", 0.5),
                                                         trade(now - 30 * M, 1, "target", 0.5, "NQ")});
    r.at(now, {});
    EXPECT_TRUE(r.noted("book S is used on several markets"));
  }
  {
    // A trail level after target 1 tightens the stop with its text; one behind the stop
    // changes nothing.
    Rig r(json{{"trailTicks", 4}, {"trailFrom", "t1"}, {"msgGapSec", 10}}, {}, {"trail"});
    const int64_t t = T0 + 5 * M;
    r.num("trail", t, 101.5);
    // Trail level minus 4 ticks gives the stop: 101.50 - 1.00 = 100.50, above the current 100.00,
    // so it moves. Now 100.75 - 1.00 = 99.75 would loosen it, and the stop may only tighten.
    r.num("trail", t + 20000, 100.75);
    r.at(T0 - 2 * M, {});
    json p = long_of_two(1, 0);
    // The trail starts from target 1, so the position has to look as if that target had already
    // closed its share: the flag set, one contract left and a matching closed entry.
    p["t1Hit"] = true, p["rem"] = 1.0, p["stop"] = 100.0, p["lastTs"] = t - 1000;
    p["closed"] = J({J({1, 101.0, "t1"})});
    r.stored() = p;
    r.at(t, {}, 101.75);
    EXPECT_EQ(r.msg(), "SL 100.50 (trail)");
    r.at(t + 20000, {}, 101.75);
    EXPECT_EQ(r.out("stopMoved"), false);
    EXPECT_EQ(r.stored()["stop"], 100.5);
  }
}

TEST(FlowRun, HooksAndValidators) {
  // The time-based values fit ten minutes of bars plus two: 10 + 2 on 1m and 120 + 2 on 5s, with
  // 1s held at 600. A time stop of 20 bars needs more than that and gives 20 + 2. The r10 bars
  // have no fixed length and get 3.
  struct Case {
    const char* tf;
    json params;
    int64_t want;
  } cases[] = {{"1m", json::object(), 12},
               {"5s", json::object(), 122},
               {"1s", json::object(), 600},
               {"r10", json::object(), 3},
               {"1m", json{{"timeStop", "bars"}, {"timeStopN", 20}}, 22}};
  for (const auto& c : cases) EXPECT_EQ(_bars_papertrade(c.params, c.tf), c.want) << c.tf;
  Needs n;
  // The hook raises a smaller need to 30 but leaves a larger one alone, so needs already set by
  // other nodes are not reduced.
  n.extra["tape"] = 10;
  _needs_papertrade(json::object(), "5m", n);
  EXPECT_EQ(n.extra["tape"], 30);
  EXPECT_TRUE(n.price);
  n.extra["tape"] = 120;
  _needs_papertrade(json::object(), "5m", n);
  EXPECT_EQ(n.extra["tape"], 120);

  std::vector<std::string> got;
  ProblemSink sink;
  sink.add = [&](std::string_view, std::string_view code, std::string msg, bool on_node) {
    got.push_back(std::string(code) + (on_node ? " node: " : " strategy: ") + msg);
  };
  sink.label = "Paper 1";
  // Both counts are above their limits of 4 and 1. The first map names the node that reports such
  // a strategy-wide problem, so it appears once and not for each node.
  sink.counts = {{"papertrade", 5}, {"riskgate", 2}};
  sink.first = {{"papertrade", "p1"}, {"riskgate", "g1"}};
  _check_papertrade(json{{"id", "p1"}, {"params", {{"mode", "stop"}, {"parts", "pct"}, {"t1Pct", 60}, {"t2Pct", 50}}}},
                    {}, sink);
  // Yields no problem: a market order needs no entry input, the percentages are ignored unless
  // parts is "pct", and "p2" is not the first companion.
  _check_papertrade(json{{"id", "p2"}, {"params", {{"mode", "market"}, {"parts", "q502525"}, {"t1Pct", 60}, {"t2Pct", 50}}}},
                    {}, sink);
  _check_riskgate(json{{"id", "g1"}}, {}, sink);
  // Comparing whole vectors also fixes the order and rules out extra problems. The shares of "p1"
  // add up to 60 + 50 = 110 %.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "missing_input node: Input Entry price of 'Paper 1' is not connected - stop and limit orders need it.",
                     "bad_value node: 'Paper 1': Close at Target 1 and Close at Target 2 add up to more than 100 %.",
                     "limit strategy: At most 4 Paper trade nodes per strategy.",
                     "limit strategy: At most 1 Risk gate per strategy - every Paper trade of a strategy books into "
                     "its book."}));
}

}  // namespace
}  // namespace qzv::builder
