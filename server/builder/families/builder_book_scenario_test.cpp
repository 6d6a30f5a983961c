// A hand-worked session of the order-book family, evaluated second by second: a
// scripted live book, more than ten minutes of heatmap history, the tape and the big
// trades of one market. The book scanners find the walls and judge their ages and
// lids, the target check takes its candidates from them, a chart level shows the
// support wall's near edge, and a level watch latched on the wall follows it to its
// end: consumed on a sell bubble, or pulled without one.
//
// The market (tick 0.25, last 100.25 = tick 401): bids of 10 from 400 down to 360,
// asks of 10 from 401 up to 440, and
// - the bid wall 396..394 (80, 90, 85), standing from B = T0 + 330 s; the price
//   dipped to 99.00 (tick 396) at T0 + 210 s, inside the 5 minutes before the wall
//   came, so the wall is a lid;
// - a bid level of 200 at 384 from T0 + 310 s; no print ever reached 96.00, so it is
//   no lid;
// - an ask level of 150 at 406 for the whole history, pulled at B + 301 s;
// - an ask level of 200 at 413 from T0 + 200 s.
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_book_rig.hpp"
#include "builder/ports/builder_ports4.hpp"

namespace qzv::builder_book {
namespace {

using namespace testrig;

constexpr double TICK = 0.25;
constexpr int64_t COL = 500;
constexpr int64_t B = T0 + 330000;         // the bid wall comes
constexpr int64_t BORN_384 = T0 + 310000;  // the bid level at 384 comes
constexpr int64_t BORN_413 = T0 + 200000;  // the ask level at 413 comes
constexpr int64_t DIP = T0 + 210000;       // the print at 99.00
constexpr int64_t PULL_406 = B + 301000;   // the ask level at 406 goes
constexpr int64_t SESSION = T0 - 3600000;
// The level watch's part, from W = B + 300 s: sells on the wall at W + 2.6 s (5),
// W + 4.6 s (10) and W + 5.1 s (10); the wall dips to 60, 60, 58 from W + 4 s and is
// back at W + 6 s; a sell bubble at 98.75 at W + 10 s; the wall is gone from W + 11 s.
constexpr int64_t W = B + 300000;
constexpr int64_t DIP_FROM = W + 4000, DIP_TO = W + 6000, GONE = W + 11000, BUBBLE = W + 10000;

using Side = std::map<int64_t, int64_t>;

// The book at a time: the same for the live book and the heatmap's columns.
std::pair<Side, Side> book_at(int64_t ts) {
  Side bids, asks;
  for (int64_t t = 360; t <= 400; ++t) bids[t] = 10;
  for (int64_t t = 401; t <= 440; ++t) asks[t] = 10;
  if (ts >= GONE) bids.erase(396), bids.erase(395), bids.erase(394);
  else if (ts >= DIP_FROM && ts < DIP_TO) bids[396] = 60, bids[395] = 60, bids[394] = 58;
  else if (ts >= B) bids[396] = 80, bids[395] = 90, bids[394] = 85;
  if (ts >= BORN_384) bids[384] = 200;
  if (ts < PULL_406) asks[406] = 150;
  if (ts >= BORN_413) asks[413] = 200;
  return {bids, asks};
}

// One print in each column, 100 ms after it opens: 100.25 (a sell) and 100.50 (a buy)
// in turn, the dip to 99.00 and the sells on the wall.
Print print_at(int64_t col_ts) {
  const int64_t ts = col_ts + 100;
  if (col_ts == DIP) return {ts, 99.0, 1, -1};
  if (col_ts == W + 2500) return {ts, 99.0, 5, -1};
  if (col_ts == W + 4500) return {ts, 99.0, 10, -1};
  if (col_ts == W + 5000) return {ts, 98.75, 10, -1};
  return ((col_ts - T0) / COL) % 2 ? Print{ts, 100.5, 1, 1} : Print{ts, 100.25, 1, -1};
}

std::shared_ptr<DomPayload> history_to(int64_t now) {
  auto d = std::make_shared<DomPayload>();
  d->tick = TICK;
  d->colMs = COL;
  for (int64_t ts = T0; ts <= now; ts += COL) {
    const auto [bids, asks] = book_at(ts);
    domhistory::FlatBook b, a;
    for (auto it = bids.rbegin(); it != bids.rend(); ++it) b.push_back(it->first), b.push_back(it->second);
    for (const auto& [t, s] : asks) a.push_back(t), a.push_back(s);
    domhistory::DomColumn c;
    c.ts = ts;
    c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
    c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
    if (const Print p = print_at(ts); p.ts <= now) c.last = p.px, c.vol = p.q, c.prints = 1;
    d->cols.push_back(std::move(c));
  }
  d->first = d->cols.front().ts;
  d->last = d->cols.back().ts;
  return d;
}

std::shared_ptr<TapeSlice> tape_to(int64_t now) {
  std::vector<Print> prints;
  for (int64_t ts = T0; ts + 100 <= now; ts += COL) prints.push_back(print_at(ts));
  return tape_of(prints, T0);
}

// The big-trade markers up to now: the sell bubble inside the wall, unless left out.
json big_to(int64_t now, bool bubble) {
  json big = json::array();
  if (bubble && BUBBLE <= now)
    big.push_back({{"ts", BUBBLE}, {"p", 98.75}, {"q", 60}, {"s", -1}, {"k", 1}, {"ice", false}, {"n", 1}});
  return big;
}

// json_dom: the heatmap history as the JSON part (columns of 14 values) instead of the
// typed payload.
ContextPtr market_at(int64_t now, bool bubble = true, bool json_dom = false) {
  const auto [bids, asks] = book_at(now);
  auto book = std::make_shared<LiveBook>();
  for (auto it = bids.rbegin(); it != bids.rend(); ++it) book->bids.push_back({it->first * TICK, static_cast<double>(it->second)});
  for (const auto& [t, s] : asks) book->asks.push_back({t * TICK, static_cast<double>(s)});
  auto c = market(now);
  c.live(100.25, 100.0, 100.25)
      .part("meta", {{"sessionStart", SESSION}})
      .payload("book", book)
      .payload("tape", tape_to(now))
      .part("big", big_to(now, bubble));
  auto dom = history_to(now);
  if (json_dom)
    c.part("dom", {{"tick", TICK}, {"colMs", COL}, {"first", T0}, {"cols", domhistory::columns_json(dom->cols)}});
  else
    c.payload("dom", dom);
  return c.build();
}

json scenario() {
  return strategy(
      "Book session",
      J({node("px", "price"), node("scan", "bookscan"), node("skip", "bookscan", {{"lids", "skip"}}),
         node("only", "bookscan", {{"lids", "only"}}), node("ask", "bookscan", {{"side", "above"}}),
         node("ask2", "bookscan", {{"side", "above"}, {"rank", 2}}), node("tp", "targetpick"),
         node("cl", "chartlevel", {{"label", "wall"}})}),
      J({link("l1", "px", "value", "tp", "entry"), link("l2", "scan", "far", "tp", "stop"),
         link("l3", "ask", "near", "tp", "c1"), link("l4", "ask2", "near", "tp", "c2"),
         link("l5", "ask", "found", "tp", "known"), link("l6", "scan", "near", "cl", "price")}),
      "NQ", "1m");
}

struct Step {
  int64_t t;
  const char* scan;  // found near far ageMin old lid
  const char* skip;  // found near ageMin old lid
  const char* only;  // found near ageMin old lid
  const char* ask;   // near (ask) near (ask2)
  const char* tp;    // ok target level rr observe stopTicks
};

TEST(BookScenario, ScannersAndTheTargetCheckSecondBySecond) {
  const json doc = scenario();
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  Runtime rt;
  // The wall's age is 4.95 min at the first evaluation and reaches oldMin (5) at
  // B + 300 s. The level at 384 is 20 s older. The target check: entry 100.25, stop at
  // the wall's far edge 98.50 (7 ticks), 101.50 is too near (ratio 0.71) and 103.25
  // is taken (1.714286); once 406 is pulled, 413 is the nearest candidate.
  const std::vector<Step> steps = {
      {B + 297000, "T 99 98.5 4.95 F T", "? ? ? ? ?", "T 99 4.95 F T", "101.5 103.25", "T 103.25 103.25 1.714286 101.5 7"},
      {B + 298000, "T 99 98.5 4.9667 F T", "T 96 5.3 T F", "T 99 4.9667 F T", "101.5 103.25",
       "T 103.25 103.25 1.714286 101.5 7"},
      {B + 299000, "T 99 98.5 4.9833 F T", "T 96 5.3167 T F", "T 99 4.9833 F T", "101.5 103.25",
       "T 103.25 103.25 1.714286 101.5 7"},
      {B + 300000, "T 99 98.5 5 T T", "T 96 5.3333 T F", "T 99 5 T T", "101.5 103.25",
       "T 103.25 103.25 1.714286 101.5 7"},
      {B + 301000, "T 99 98.5 5.0167 T T", "T 96 5.35 T F", "T 99 5.0167 T T", "103.25 ?",
       "T 103.25 103.25 1.714286 ? 7"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t - B);
    auto ctx = market_at(s.t);
    auto res = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, s.t, &ports);
    EXPECT_EQ(outs_text(*res, "scan", {"found", "near", "far", "ageMin", "old", "lid"}), s.scan);
    EXPECT_EQ(outs_text(*res, "skip", {"found", "near", "ageMin", "old", "lid"}), s.skip);
    EXPECT_EQ(outs_text(*res, "only", {"found", "near", "ageMin", "old", "lid"}), s.only);
    EXPECT_EQ(outs_text(*res, "ask", {"near"}) + " " + outs_text(*res, "ask2", {"near"}), s.ask);
    EXPECT_EQ(outs_text(*res, "tp", {"ok", "target", "level", "rr", "observe", "stopTicks"}), s.tp);
    // Every scanner sees the same book around the wall.
    EXPECT_EQ(outs_text(*res, "scan", {"size", "ratio", "dist", "width", "front", "avg", "thin", "vacuum", "liquid", "dark"}),
              "255 8.5 5 3 10 10 0 F 99.25 F");
    // At the first evaluation the skipping scanner has seeded the wall (a lid) and
    // waits for its own budget to seed the level at 384.
    EXPECT_EQ(noted_in(*res, "Book scanner (skip): building history"), s.t == B + 297000);
    EXPECT_FALSE(noted_in(*res, "heatmap history shorter"));
    // The chart line stands on the wall's near edge.
    std::map<std::string, std::string> missing;
    auto lines = builder::chart_levels(doc, *res, 2, &missing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].price, 99.0);
    EXPECT_EQ(lines[0].label, "wall");
    EXPECT_TRUE(missing.empty());
  }
  // With 406 gone the ask scanner took 413 with an age of its own (it came at
  // T0 + 200 s; the 5 minutes before that lie before the history, so its lid is unknown).
  auto ctx = market_at(B + 302000);
  auto res = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, B + 302000, &ports);
  EXPECT_EQ(outs_text(*res, "ask2", {"found", "near"}), "F ?");
  EXPECT_EQ(outs_text(*res, "ask", {"near", "ageMin", "old", "lid"}), "103.25 7.2 T ?");
}


// The level watch, latched on the wall when the scanner finds it old enough (its `old`
// rises at W), follows it through the tape and the heatmap: contact once at W + 2.6 s,
// the dip and the refill (counted when the column at W + 6 s closes), and the end:
// the wall is gone from W + 11 s, its column closes at the evaluation of W + 12 s.
// With the sell bubble at W + 10 s it was consumed (origin 99.00); without it the
// verdict waits until the data clock is 2 s past the moment it emptied.
TEST(BookScenario, LevelWatchOnTheWall) {
  json doc = scenario();
  doc["nodes"].push_back(node("lw", "levelwatch"));
  for (const auto& l : J({link("l7", "scan", "near", "lw", "near"), link("l8", "scan", "far", "lw", "far"),
                          link("l9", "scan", "old", "lw", "latch")}))
    doc["links"].push_back(l);
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  const std::vector<std::string> LW = {"price", "size",  "peak",   "traded",   "contact", "touched",
                                       "tests", "refills", "empty", "pulled", "consumed", "origin"};
  struct Row {
    int64_t t;
    const char* with;     // with the bubble
    const char* without;  // without it
    const char* scan;     // the scanner's found near, both runs
  };
  const char* NONE = "? ? ? ? ? ? ? ? ? ? ? ?";
  const char* HELD = "99 255 255 1 F F 1 0 F F F ?";
  const char* TESTED = "99 255 255 26 F T 2 1 F F F ?";
  const std::vector<Row> rows = {
      {B + 297000, NONE, NONE, "T 99"},
      {B + 299000, NONE, NONE, "T 99"},
      // The latch: a seed from the history's start (the span always held size), whose
      // replay saw the dip to 99.00 (one test, 1 traded) and rang nothing.
      {W, HELD, HELD, "T 99"},
      {W + 1000, HELD, HELD, "T 99"},
      {W + 2000, HELD, HELD, "T 99"},
      {W + 3000, "99 255 255 6 T T 2 0 F F F ?", "99 255 255 6 T T 2 0 F F F ?", "T 99"},
      {W + 4000, "99 178 255 6 F T 2 0 F F F ?", "99 178 255 6 F T 2 0 F F F ?", "T 99"},
      {W + 5000, "99 178 255 16 F T 2 0 F F F ?", "99 178 255 16 F T 2 0 F F F ?", "T 99"},
      {W + 6000, "99 255 255 26 F T 2 0 F F F ?", "99 255 255 26 F T 2 0 F F F ?", "T 99"},
      {W + 7000, TESTED, TESTED, "T 99"},
      {W + 10000, TESTED, TESTED, "T 99"},
      {W + 11000, "99 0 255 26 F T 2 1 F F F ?", "99 0 255 26 F T 2 1 F F F ?", "T 96"},
      {W + 12000, "99 0 255 26 F T 2 1 T F T 99", "99 0 255 26 F T 2 1 T F F ?", "T 96"},
      {W + 13000, "99 0 255 26 F T 2 1 T F F 99", "99 0 255 26 F T 2 1 T T F ?", "T 96"},
      {W + 14000, "99 0 255 26 F T 2 1 T F F 99", "99 0 255 26 F T 2 1 T F F ?", "T 96"},
  };
  for (const bool bubble : {true, false}) {
    Runtime rt;
    int64_t t = rows.front().t;
    for (const Row& r : rows) {
      // second by second: the rows leave out seconds that repeat the one before
      for (; t <= r.t; t += 1000) {
        SCOPED_TRACE(std::to_string(bubble) + " " + std::to_string(t - W));
        auto res = builder::evaluate(doc, CtxBuilder::view_of(market_at(t, bubble)), rt, t, &ports);
        if (t != r.t) continue;
        EXPECT_EQ(outs_text(*res, "lw", LW), bubble ? r.with : r.without);
        EXPECT_EQ(outs_text(*res, "scan", {"found", "near"}), r.scan);
        EXPECT_FALSE(noted_in(*res, "Level watch (lw): no level to watch"));
      }
    }
  }
  // The same watch on the history as a JSON part: the nodes parse it for the port.
  Runtime rt;
  for (const auto& [t, want] : std::vector<std::pair<int64_t, const char*>>{
           {W - 1000, NONE}, {W, HELD}, {W + 3000, "99 255 255 6 T T 2 0 F F F ?"}}) {
    SCOPED_TRACE(t - W);
    auto res = builder::evaluate(doc, CtxBuilder::view_of(market_at(t, true, true)), rt, t, &ports);
    EXPECT_EQ(outs_text(*res, "lw", LW), want);
    EXPECT_EQ(outs_text(*res, "scan", {"ageMin", "old"}), t == W - 1000 ? "4.9833 F" : t == W ? "5 T" : "5.05 T");
  }
}

}  // namespace
}  // namespace qzv::builder_book
