// The level watch: a bid level followed second by second through a scripted heatmap
// history, tape and big-trade markers (contact, a refill, then consumed or pulled and
// a return), refills, contact distance, the latch, grid restarts, the registration,
// the seed's place in the port budget and the shared bubble rows.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_book.hpp"
#include "builder/families/builder_book_rig.hpp"
#include "builder/families/builder_book_util.hpp"
#include "builder/families/builder_book_watch.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder_book {
namespace {

using namespace builder::testfam;
using builder::Runtime;
using qzv::testing::CtxBuilder;

constexpr int64_t T0 = 1767618000000;  // the history starts here
constexpr int64_t T = T0 + 12 * 60000;  // the first evaluation
constexpr double TICK = 0.25;

using testrig::Print;

// A scripted market: bids 400 down to 380 and asks 401 to 410, every level 10 unless
// `bid` says otherwise (0 leaves the tick out of the column); a column every 500 ms
// from T0. At an evaluation at `now` the history ends with the open column at
// now - 500, and the tape holds the prints up to now.
struct Market {
  std::function<int64_t(int64_t tick, int64_t ts)> bid = [](int64_t, int64_t) { return 10; };
  std::function<int64_t(int64_t ts)> best = [](int64_t) { return 400; };
  std::vector<Print> prints;
  json big = json::array();
  std::string symbol = "NQH6";
  int64_t colMs = 500;

  domhistory::DomColumn column(int64_t ts) const {
    domhistory::FlatBook b, a;
    for (int64_t t = best(ts); t >= 380; --t)
      if (const int64_t s = bid(t, ts); s > 0) b.push_back(t), b.push_back(s);
    for (int64_t t = 401; t <= 410; ++t) a.push_back(t), a.push_back(10);
    domhistory::DomColumn c;
    c.ts = ts;
    c.last = 100.0;
    c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
    c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
    return c;
  }

  builder::ContextPtr at(int64_t now) const {
    auto d = std::make_shared<builder::DomPayload>();
    d->tick = TICK;
    d->colMs = colMs;
    for (int64_t ts = T0; ts <= now - 500; ts += 500) d->cols.push_back(column(ts));
    auto t = std::make_shared<builder::TapeSlice>();
    for (const auto& p : prints)
      if (p.ts <= now) t->ts.push_back(p.ts), t->px.push_back(p.px), t->qty.push_back(p.q), t->side.push_back(p.side);
    t->from = T0, t->cover = T0, t->gen = 1, t->to = now;
    CtxBuilder c("NQ");
    c.symbol(symbol).tick(TICK).decimals(2).data_now(now).live(100.25, 100.0, 100.25);
    c.part("meta", {{"sessionStart", T0 - 3600000}}).part("big", big);
    c.payload("dom", d).payload("tape", t);
    return c.build();
  }
};

// One level watch "x" fed by scripted inputs (near, and far / latch / reset when asked).
struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<builder::Engine> eng = builder::build_engine({scripted_family(script), book_family()});
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  json doc;
  Runtime rt;
  builder::ResultPtr last;

  explicit Rig(json params, const std::vector<std::string>& bools = {}, bool far = false) {
    json nodes = J({node("x", "levelwatch", std::move(params))});
    json links = json::array();
    feed_numbers(nodes, links, far ? std::vector<std::string>{"near", "far"} : std::vector<std::string>{"near"});
    feed_flags(nodes, links, bools);
    doc = strategy("W", nodes, links, "NQ", "1m");
  }
  void near(int64_t t, std::optional<double> v) { script->num["in_near"][t] = v; }
  void far(int64_t t, std::optional<double> v) { script->num["in_far"][t] = v; }
  void flag(const std::string& in, int64_t t, std::optional<bool> v) { script->flag["in_" + in][t] = v; }
  void eval(const builder::ContextPtr& ctx, int64_t now) {
    last = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, now, &ports, eng.get());
  }
  std::string at(const Market& m, int64_t now, const std::vector<std::string>& outs) {
    eval(m.at(now), now);
    return outs_of(outs);
  }
  std::string outs_of(const std::vector<std::string>& outs) const { return outs_text(*last, "x", outs); }
  bool noted(const std::string& text) const { return noted_in(*last, text); }
};

json bubble(int64_t ts, double p, int side, double q = 50) {
  return json{{"ts", ts}, {"p", p}, {"q", q}, {"s", side}, {"k", 1}, {"ice", false}, {"n", 1}};
}

// 396 (99.00) at `size` by column time, every other bid level 10.
std::function<int64_t(int64_t, int64_t)> at396(std::function<int64_t(int64_t)> size) {
  return [size](int64_t t, int64_t ts) { return t == 396 ? size(ts) : int64_t{10}; };
}

// ---------------------------------------------------------------------------
// The hand-worked scenario

// The bid level 396 (99.00) stands at 80 for the whole history. A sell print of 2
// touched it five minutes before the watch began (replayed by the seed, never rung).
// At T+3 s a sell print of 5 hits it: a new contact episode. From T+6 s to T+8 s it
// dips to 20 while 30 more trade on it (halved during the contact), then stands at 80
// again: one refill. From T+21 s it is empty. With a sell bubble at 99.00 at T+20 s
// it is consumed as soon as the watch sees the empty column (T+22 s, column T+21 s);
// it comes back at T+25 s and returns. Without the bubble it is pulled at T+23 s,
// once the data clock is 2 s past the moment it emptied.
Market scenario(bool with_bubble, bool comes_back) {
  Market m;
  m.bid = at396([comes_back](int64_t ts) -> int64_t {
    if (ts >= T + 6000 && ts < T + 8000) return 20;
    if (ts >= T + 21000 && (!comes_back || ts < T + 25000)) return 0;
    return 80;
  });
  m.prints = {{T - 300000, 99.0, 2, -1}, {T + 3000, 99.0, 5, -1}, {T + 6200, 99.0, 30, -1}};
  // a buy bubble on the level and a sell bubble off the band never count for a bid level
  m.big = J({bubble(T + 19000, 99.0, 1), bubble(T + 19500, 98.0, -1)});
  if (with_bubble) m.big.push_back(bubble(T + 20000, 99.0, -1));
  return m;
}

const std::vector<std::string> SCENARIO_OUTS = {"price",   "size",  "peak",   "traded", "contact",
                                                "touched", "tests", "halved", "held",   "refills",
                                                "empty",   "pulled", "consumed", "returned", "origin"};

struct Step {
  int64_t sec;  // evaluation at T + sec seconds
  const char* want;
};

void run_scenario(const Market& m, const std::vector<Step>& steps) {
  Rig rig(json::object());
  size_t k = 0;
  for (int64_t s = 0; s <= steps.back().sec; ++s) {
    rig.near(T + s * 1000, 99.0);
    const std::string got = rig.at(m, T + s * 1000, SCENARIO_OUTS);
    if (k < steps.size() && steps[k].sec == s) {
      EXPECT_EQ(got, steps[k].want) << "at T+" << s << " s";
      ++k;
    }
  }
}

TEST(LevelWatch, ScenarioConsumedAfterASellBubbleThenReturned) {
  // price size peak traded contact touched tests halved held refills empty pulled consumed returned origin
  run_scenario(scenario(true, true), {
                                         {0, "99 80 80 2 F F 1 F F 0 F F F F ?"},  // seed: the old touch is not rung
                                         {2, "99 80 80 2 F F 1 F F 0 F F F F ?"},
                                         {3, "99 80 80 7 T T 2 F T 0 F F F F ?"},  // contact, rung once
                                         {4, "99 80 80 7 F T 2 F T 0 F F F F ?"},
                                         {7, "99 20 80 37 F T 2 T F 0 F F F F ?"},  // the dip halves it
                                         {8, "99 20 80 37 F T 2 T F 0 F F F F ?"},  // the dip still open
                                         {9, "99 80 80 37 F T 2 T F 1 F F F F ?"},  // back within 10 s: a refill
                                         {21, "99 80 80 37 F T 2 T F 1 F F F F ?"},  // column T+21 s still open
                                         {22, "99 0 80 37 F T 2 T F 1 T F T F 99"},  // consumed on the bubble
                                         {23, "99 0 80 37 F T 2 T F 1 T F F F 99"},
                                         {25, "99 0 80 37 F T 2 T F 1 T F F F 99"},
                                         {26, "99 80 80 37 F T 2 T F 2 F F F T ?"},  // returned, off the list
                                         {27, "99 80 80 37 F T 2 T F 2 F F F F ?"},
                                     });
}

TEST(LevelWatch, ScenarioPulledTwoSecondsAfterItEmptiedWithoutABubble) {
  run_scenario(scenario(false, false), {
                                           {21, "99 80 80 37 F T 2 T F 1 F F F F ?"},
                                           {22, "99 0 80 37 F T 2 T F 1 T F F F ?"},  // the verdict waits
                                           {23, "99 0 80 37 F T 2 T F 1 T T F F ?"},  // 2 s past: pulled
                                           {24, "99 0 80 37 F T 2 T F 1 T F F F ?"},
                                           {40, "99 0 80 37 F T 2 T F 1 T F F F ?"},  // never returns
                                       });
}

// ---------------------------------------------------------------------------
// Refills

TEST(LevelWatch, RefillsCountDipsWithVolumeAndWholeMarksTradedAtASteadySize) {
  struct Case {
    const char* name;
    std::function<int64_t(int64_t)> size;  // of 396 by column time
    std::vector<Print> prints;
    int64_t refills;
  };
  auto steady = [](int64_t) { return int64_t{40}; };
  auto dip_until = [](int64_t end) {
    return [end](int64_t ts) { return ts >= T + 2000 && ts < end ? int64_t{25} : int64_t{40}; };
  };
  const std::vector<Case> cases = {
      // 100 traded at a steady 40: two whole marks, 20 left over
      {"2.5 marks at a steady size", steady, {{T + 2200, 99.0, 60, -1}, {T + 2300, 99.0, 40, -1}}, 2},
      {"1.9 marks", steady, {{T + 2200, 99.0, 76, -1}}, 1},
      {"a dip back with volume", dip_until(T + 4000), {{T + 2700, 99.0, 3, -1}}, 1},
      {"a dip back without volume", dip_until(T + 4000), {}, 0},
      {"a dip back after the return window", dip_until(T + 14000), {{T + 2700, 99.0, 3, -1}}, 0},
  };
  for (const Case& c : cases) {
    Market m;
    m.bid = at396(c.size);
    m.prints = c.prints;
    Rig rig(json::object());
    std::string got;
    for (int64_t s = 0; s <= 20; ++s) {
      rig.near(T + s * 1000, 99.0);
      got = rig.at(m, T + s * 1000, {"refills", "returned"});
    }
    EXPECT_EQ(got, std::to_string(c.refills) + " F") << c.name;
  }
}

// ---------------------------------------------------------------------------
// Contact

TEST(LevelWatch, ContactDistanceAndTheFirstForwardStep) {
  struct Case {
    int64_t ct;
    double px;
    const char* want;  // contact, tests and traded at T+1, then contact at T+2
  };
  const std::vector<Case> cases = {
      {0, 99.0, "T 1 4 F"},   // on the level, in the first step after the seed
      {0, 99.25, "F 0 0 F"},  // one tick away counts only with a contact distance
      {2, 99.5, "T 1 0 F"},   // two ticks away under 2: contact, not traded on the level
      {2, 99.75, "F 0 0 F"},  // three ticks away under 2
      {2, 98.5, "T 1 0 F"},   // and below it
  };
  for (const Case& c : cases) {
    Market m;
    m.bid = at396([](int64_t) { return int64_t{80}; });
    m.prints = {{T + 500, c.px, 4, -1}};
    Rig rig(json{{"contactTicks", c.ct}});
    rig.near(T, 99.0), rig.near(T + 1000, 99.0), rig.near(T + 2000, 99.0);
    EXPECT_EQ(rig.at(m, T, {"contact", "tests"}), "F 0");
    std::string got = rig.at(m, T + 1000, {"contact", "tests", "traded"});
    got += " " + rig.at(m, T + 2000, {"contact"});
    EXPECT_EQ(got, c.want) << "contactTicks " << c.ct << " print at " << c.px;
  }
}

TEST(LevelWatch, APassedLevelLeavesShrinkingUnknownWhileUntouched) {
  Market m;
  m.bid = at396([](int64_t) { return int64_t{80}; });
  m.best = [](int64_t ts) { return ts >= T + 1000 ? int64_t{394} : int64_t{400}; };  // the price ran through 396
  Rig rig(json::object());
  rig.near(T, 99.0), rig.near(T + 3000, 99.0);
  EXPECT_EQ(rig.at(m, T, {"shrank", "held"}), "F F");
  EXPECT_EQ(rig.at(m, T + 3000, {"shrank", "size", "empty"}), "? 0 T");
  EXPECT_TRUE(rig.noted("the price is beyond the watched level"));
}

// Untouched, a level that loses more than 10 % of its peak without trade has shrunk
// for good; trade on it explains its loss.
TEST(LevelWatch, ShrinkingBeforeContact) {
  struct Case {
    const char* name;
    int64_t after;  // size of 396 from T+2 s on (80 before)
    std::vector<Print> prints;
    const char* want;  // shrank at T+5 s, then at T+20 s
  };
  const std::vector<Case> cases = {
      {"lost 25 %", 60, {}, "T T"},
      {"lost exactly 10 %", 72, {}, "F F"},
      {"lost 25 %, 15 of it traded away", 60, {{T - 100000, 99.0, 15, -1}}, "F F"},
      {"lost 25 % while touched", 60, {{T + 1500, 99.0, 1, -1}}, "F F"},
  };
  for (const Case& c : cases) {
    Market m;
    const int64_t after = c.after;
    m.bid = at396([after](int64_t ts) { return ts >= T + 2000 ? after : int64_t{80}; });
    m.prints = c.prints;
    Rig rig(json::object());
    std::string got;
    for (int64_t s : {0, 5, 20}) {
      rig.near(T + s * 1000, 99.0);
      const std::string v = rig.at(m, T + s * 1000, {"shrank"});
      if (s) got += (got.empty() ? "" : " ") + v;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The events of a level stay visible for three evaluations after it stopped being
// the watched one.
TEST(LevelWatch, EventsOfALevelLeftStayForThreeEvaluations) {
  for (const int64_t empties : {2, 3}) {  // 396 empties at T + empties s, seen one second later
    Market m;
    m.bid = [empties](int64_t t, int64_t ts) -> int64_t {
      if (t == 396) return ts >= T + empties * 1000 ? 0 : 40;
      return t == 392 ? 40 : 10;
    };
    m.prints = {{T + empties * 1000 - 500, 99.0, 40, -1}};
    Rig rig(json{{"consumeBy", "volume"}});
    rig.near(T, 99.0);  // evaluation 1 watches 396, the later ones 392
    std::string got;
    for (int64_t s = 0; s <= empties + 1; ++s) {
      if (s) rig.near(T + s * 1000, 98.0);
      got = rig.at(m, T + s * 1000, {"price", "consumed", "origin"});
    }
    // seen at the 4th evaluation it is joined; at the 5th the level is out of the recent ones
    EXPECT_EQ(got, empties == 2 ? "98 T 99" : "98 F 99") << empties;
  }
}

// ---------------------------------------------------------------------------
// Latch, grid and side

TEST(LevelWatch, ALatchWithoutARisingEdgeWatchesNothing) {
  Market m;
  m.bid = [](int64_t t, int64_t) { return t == 396 || t == 392 ? int64_t{80} : int64_t{10}; };
  Rig rig(json::object(), {"latch"});
  rig.near(T, 99.0), rig.flag("latch", T, true);  // true from the start: no edge
  EXPECT_EQ(rig.at(m, T, {"price", "size", "contact"}), "? ? ?");
  EXPECT_FALSE(rig.noted("no level to watch"));  // near is known
  rig.near(T + 1000, std::nullopt), rig.flag("latch", T + 1000, false);
  rig.at(m, T + 1000, {"price"});
  EXPECT_TRUE(rig.noted("no level to watch"));
  rig.near(T + 2000, 99.0), rig.flag("latch", T + 2000, true);  // the first edge seeds 396
  EXPECT_EQ(rig.at(m, T + 2000, {"price", "size"}), "99 80");
  rig.near(T + 3000, 98.0), rig.flag("latch", T + 3000, true);  // kept until the next edge
  EXPECT_EQ(rig.at(m, T + 3000, {"price"}), "99");
  rig.near(T + 4000, 98.0), rig.flag("latch", T + 4000, false);
  EXPECT_EQ(rig.at(m, T + 4000, {"price"}), "99");
  rig.near(T + 5000, 98.0), rig.flag("latch", T + 5000, true);
  EXPECT_EQ(rig.at(m, T + 5000, {"price"}), "98");
}

// Two bands consumed on volume one after the other give origin and waymark; a new
// grid of the same symbol drops the levels but keeps both, another symbol drops them.
TEST(LevelWatch, AGridRestartKeepsOriginAndWaymark) {
  Market m;
  m.bid = [](int64_t t, int64_t ts) -> int64_t {
    if (t == 396) return ts >= T + 3000 ? 0 : 40;
    if (t == 392) return ts >= T + 5000 ? 0 : 40;
    return 10;
  };
  m.prints = {{T + 2500, 99.0, 40, -1}, {T + 4500, 98.0, 40, -1}};
  Rig rig(json{{"consumeBy", "volume"}});
  rig.near(T, 99.0);
  for (int64_t s = 1; s <= 7; ++s) rig.near(T + s * 1000, 98.0);
  const std::vector<std::string> outs = {"price", "consumed", "origin", "waymark"};
  EXPECT_EQ(rig.at(m, T, outs), "99 F ? ?");
  EXPECT_EQ(rig.at(m, T + 1000, outs), "98 F ? ?");
  // 396 is no longer the current level but still moved on: its verdict is joined
  EXPECT_EQ(rig.at(m, T + 4000, outs), "98 T 99 ?");
  EXPECT_EQ(rig.at(m, T + 5000, outs), "98 F 99 ?");
  EXPECT_EQ(rig.at(m, T + 6000, outs), "98 T 98 99");
  m.colMs = 250;  // a new grid: the recorder started a new axis
  rig.near(T + 8000, std::nullopt);
  EXPECT_EQ(rig.at(m, T + 8000, outs), "? ? 98 99");
  EXPECT_TRUE(rig.noted("no level to watch"));
  m.symbol = "NQM6";
  rig.near(T + 9000, std::nullopt);
  EXPECT_EQ(rig.at(m, T + 9000, outs), "? ? ? ?");
}

TEST(LevelWatch, NotesAndRefusals) {
  Market m;
  {
    Rig rig(json::object());
    rig.near(T, 99.0);
    auto bare = std::make_shared<builder::EvalContext>(*m.at(T));
    bare->payloads.erase("tape");
    rig.eval(bare, T);
    EXPECT_TRUE(rig.noted("no tape for this market"));
    bare->payloads.erase("dom");
    rig.eval(bare, T);
    EXPECT_TRUE(rig.noted("no heatmap history for this market"));
  }
  {
    // a span across the spread without a live price has no side
    Rig rig(json::object(), {}, true);
    rig.near(T, 100.0), rig.far(T, 100.25);
    auto ctx = std::make_shared<builder::EvalContext>(*m.at(T));
    ctx->live = nullptr;
    rig.eval(ctx, T);
    EXPECT_TRUE(rig.noted("the book side of the level is unknown"));
  }
  {
    // a far edge of 0 would make a span of half the price axis
    Rig rig(json::object(), {}, true);
    rig.near(T, 99.0), rig.far(T, 0.0);
    EXPECT_EQ(rig.at(m, T, {"price"}), "?");
    EXPECT_TRUE(rig.noted("the watched span is too wide"));
  }
  {
    // under "bubbles" without a marker list the verdict is "none"
    Market g;
    g.bid = at396([](int64_t ts) { return ts < T + 2000 ? int64_t{40} : int64_t{0}; });
    Rig rig(json{{"consumeBy", "bubbles"}});
    rig.near(T, 99.0), rig.near(T + 4000, 99.0);
    rig.at(g, T, {"price"});
    auto ctx = std::make_shared<builder::EvalContext>(*g.at(T + 4000));
    ctx->big = nullptr;
    rig.eval(ctx, T + 4000);
    EXPECT_TRUE(rig.noted("big trades not available"));
    EXPECT_EQ(rig.outs_of({"empty", "pulled", "consumed"}), "T F F");
  }
}

// ---------------------------------------------------------------------------
// Registration, locks, needs, and the seed in the port budget

TEST(LevelWatch, RegistrationLocksAndNeeds) {
  const builder::Engine& e = builder::engine();
  std::vector<std::string> types;
  for (const auto& entry : e.catalog) types.push_back(entry["type"]);
  const auto pos = [&](const std::string& t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_EQ(pos("levelwatch") + 1, pos("footprint"));
  EXPECT_TRUE(e.event_type_set.count("levelwatch"));
  EXPECT_EQ(e.port_of_type.at("levelwatch"), "bookx");

  struct Lock {
    json rights;
    bool locked;
    const char* need;
  };
  for (const Lock& c : std::vector<Lock>{{{{"book", false}}, true, "book"},
                                          {{{"dom", false}}, true, "dom"},
                                          {{{"book", false}, {"dom", false}}, true, "book"},
                                          {json::object(), false, ""}}) {
    const auto l = builder::node_lock("levelwatch", json::object(), &c.rights);
    EXPECT_EQ(l.locked, c.locked) << c.rights;
    EXPECT_EQ(l.need, c.need) << c.rights;
  }

  const json n = builder::needs_of(strategy("N", J({node("a", "levelwatch")}), json::array(), "NQ", "5m")).to_json();
  EXPECT_EQ(n["book"], true);
  EXPECT_EQ(n["big"], true);
  EXPECT_EQ(n["domMin"], 61);
  EXPECT_EQ(n["tape"], 3600);
}

// Every level watch seeds on its own, through the per-tick sharing of port calls too,
// and every seed is charged against the payload's budget.
TEST(LevelWatch, EverySeedIsChargedApart) {
  Market m;
  m.bid = at396([](int64_t) { return int64_t{80}; });
  m.prints = {{T - 60000, 99.0, 3, -1}, {T - 30000, 99.25, 3, 1}};
  const auto ctx = m.at(T);
  const builder::PortArg dom(ctx->payloads.at("dom"));
  const auto sig = *builder_ports4::_sig(dom);
  const uint64_t serial = ctx->payloads.at("dom")->serial;
  // the work of one seed, as the port counts it
  builder_ports4::_spent_reset();
  const builder::PortArg seed = builder_ports4::book_port(builder::PortCall{
      "watchseed",
      {dom},
      {{"tick", TICK}, {"side", "bid"}, {"lo", 396}, {"hi", 396}, {"gapMs", 10000}, {"lidMs", 300000},
       {"tape", builder::PortArg(ctx->payloads.at("tape"))}, {"pad", 0}}});
  const int64_t work = seed.as<builder_ports4::BookResult>()->data.value("work", int64_t{0});
  ASSERT_GT(work, 0);
  auto spent_after = [&](int strategies, int nodes) {
    builder_ports4::_spent_reset();
    auto memo = std::make_shared<builder_service::PortMemo>();
    const builder::Ports shared = builder_service::_shared_ports({{"bookx", builder_ports4::book_port}}, memo);
    auto script = std::make_shared<Script>();
    script->num["in_near"][T] = 99.0;
    auto eng = builder::build_engine({scripted_family(script), book_family()});
    json list = J({node("in_near", "tsrc")}), links = json::array();
    for (int k = 0; k < nodes; ++k) {
      const std::string id = "w" + std::to_string(k);
      list.push_back(node(id, "levelwatch"));
      links.push_back(link("l" + id, "in_near", "value", id, "near"));
    }
    const json doc = strategy("S", list, links, "NQ", "1m");
    std::vector<Runtime> rts(static_cast<size_t>(strategies));
    for (auto& rt : rts) {
      auto r = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, T, &shared, eng.get());
      EXPECT_EQ(value_word(r->value("w0", "traded")), "3");
    }
    return builder_ports4::_spent_of(serial, sig);
  };
  // one seed and the first (shared) forward step; each further watch adds its own seed
  const int64_t one = spent_after(1, 1);
  EXPECT_GE(one, work);
  EXPECT_EQ(spent_after(2, 1), one + work);  // two strategies
  EXPECT_EQ(spent_after(1, 2), one + work);  // two nodes of one strategy
}

// ---------------------------------------------------------------------------
// The bubble rows

TEST(LevelWatch, BubbleRowsAreBuiltOncePerListAndTick) {
  auto list = std::make_shared<const json>(J({bubble(T + 2000, 99.0, -1), json{{"ts", T}, {"p", "x"}},
                                              bubble(T + 1000, 99.125, 1), json{{"ts", T + 3000}, {"p", 98.0}}}));
  const auto a = _bubble_rows(list, TICK);
  // sorted by time; a marker without a price is skipped; 396.5 rounds to the even 396
  EXPECT_EQ(a->rows, (std::vector<BubbleRow>{{T + 1000, 396, 1}, {T + 2000, 396, -1}, {T + 3000, 392, 0}}));
  EXPECT_EQ(_bubble_rows(list, TICK), a);  // the very same entry
  EXPECT_NE(_bubble_rows(list, 0.5), a);   // another tick
  // an equal list that is another object is another market's list
  auto copy = std::make_shared<const json>(*list);
  const auto b = _bubble_rows(copy, TICK);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->rows, a->rows);
  EXPECT_EQ(_bubble_cache(), b);
}

TEST(Concurrency, BubbleRowCacheGivesEveryReaderItsOwnRows) {
  constexpr int THREADS = 4, ROUNDS = 2000;
  std::vector<builder::JsonPtr> lists;
  for (int k = 0; k < THREADS; ++k) {
    json l = json::array();
    for (int i = 0; i < 20; ++i) l.push_back(bubble(T + i * 100, (400 + k * 10 + i % 3) * TICK, k % 2 ? 1 : -1));
    lists.push_back(std::make_shared<const json>(std::move(l)));
  }
  std::vector<int> bad(THREADS, 0);
  std::vector<std::thread> pool;
  for (int k = 0; k < THREADS; ++k)
    pool.emplace_back([&lists, &bad, k] {
      const double tick = k < 2 ? TICK : 0.5;  // two tick sizes among the four
      const auto& mine = lists[static_cast<size_t>(k)];
      for (int r = 0; r < ROUNDS; ++r) {
        const auto rows = _bubble_rows(mine, tick);
        bool ok = rows->list == mine && rows->tick == tick && rows->rows.size() == 20;
        for (int i = 0; ok && i < 20; ++i) {
          const BubbleRow& b = rows->rows[static_cast<size_t>(i)];
          ok = b.ts == T + i * 100 && b.side == (k % 2 ? 1 : -1) &&
               b.tick == builder_ports4::price_tick((400 + k * 10 + i % 3) * TICK, tick);
        }
        if (!ok) ++bad[static_cast<size_t>(k)];
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(bad, std::vector<int>(THREADS, 0));
}

}  // namespace
}  // namespace qzv::builder_book
