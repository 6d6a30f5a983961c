// A hand-worked session of the order-book family, evaluated second by second: a
// scripted live book, more than ten minutes of heatmap history, the tape and the big
// trades of one market. The book scanners find the walls and judge their ages and
// lids, the target check takes its candidates from them, and a chart level shows the
// support wall's near edge.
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

#include "builder/builder.hpp"
#include "builder/builder_book_rig.hpp"
#include "builder/builder_ports4.hpp"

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

using Side = std::map<int64_t, int64_t>;

// The book at a time: the same for the live book and the heatmap's columns.
std::pair<Side, Side> book_at(int64_t ts) {
  Side bids, asks;
  for (int64_t t = 360; t <= 400; ++t) bids[t] = 10;
  for (int64_t t = 401; t <= 440; ++t) asks[t] = 10;
  if (ts >= B) bids[396] = 80, bids[395] = 90, bids[394] = 85;
  if (ts >= BORN_384) bids[384] = 200;
  if (ts < PULL_406) asks[406] = 150;
  if (ts >= BORN_413) asks[413] = 200;
  return {bids, asks};
}

// One print in each column, 100 ms after it opens: 100.25 and 100.50 in turn, and
// the dip to 99.00.
double print_at(int64_t col_ts) {
  if (col_ts == DIP) return 99.0;
  return ((col_ts - T0) / COL) % 2 ? 100.5 : 100.25;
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
    if (ts + 100 <= now) c.last = print_at(ts), c.vol = 1, c.prints = 1;
    d->cols.push_back(std::move(c));
  }
  d->first = d->cols.front().ts;
  d->last = d->cols.back().ts;
  return d;
}

std::shared_ptr<TapeSlice> tape_to(int64_t now) {
  std::vector<Print> prints;
  for (int64_t ts = T0; ts + 100 <= now; ts += COL) prints.push_back({ts + 100, print_at(ts), 1, print_at(ts) < 100.5 ? -1 : 1});
  return tape_of(prints, T0);
}

ContextPtr market_at(int64_t now) {
  const auto [bids, asks] = book_at(now);
  auto book = std::make_shared<LiveBook>();
  for (auto it = bids.rbegin(); it != bids.rend(); ++it) book->bids.push_back({it->first * TICK, static_cast<double>(it->second)});
  for (const auto& [t, s] : asks) book->asks.push_back({t * TICK, static_cast<double>(s)});
  return market(now)
      .live(100.25, 100.0, 100.25)
      .part("meta", {{"sessionStart", SESSION}})
      .payload("book", book)
      .payload("dom", history_to(now))
      .payload("tape", tape_to(now))
      .part("big", json::array())
      .build();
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

std::string outs(const builder::EvalResult& r, const std::string& id, const std::vector<std::string>& ids) {
  std::string s;
  for (const auto& o : ids) s += (s.empty() ? "" : " ") + b3(r.value(id, o));
  return s;
}

bool noted(const builder::EvalResult& r, const std::string& text) {
  for (const auto& n : r.notes)
    if (n.find(text) != std::string::npos) return true;
  return false;
}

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
    EXPECT_EQ(outs(*res, "scan", {"found", "near", "far", "ageMin", "old", "lid"}), s.scan);
    EXPECT_EQ(outs(*res, "skip", {"found", "near", "ageMin", "old", "lid"}), s.skip);
    EXPECT_EQ(outs(*res, "only", {"found", "near", "ageMin", "old", "lid"}), s.only);
    EXPECT_EQ(outs(*res, "ask", {"near"}) + " " + outs(*res, "ask2", {"near"}), s.ask);
    EXPECT_EQ(outs(*res, "tp", {"ok", "target", "level", "rr", "observe", "stopTicks"}), s.tp);
    // Every scanner sees the same book around the wall.
    EXPECT_EQ(outs(*res, "scan", {"size", "ratio", "dist", "width", "front", "avg", "thin", "vacuum", "liquid", "dark"}),
              "255 8.5 5 3 10 10 0 F 99.25 F");
    // At the first evaluation the skipping scanner has seeded the wall (a lid) and
    // waits for its own budget to seed the level at 384.
    EXPECT_EQ(noted(*res, "Book scanner (skip): building history"), s.t == B + 297000);
    EXPECT_FALSE(noted(*res, "heatmap history shorter"));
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
  EXPECT_EQ(outs(*res, "ask2", {"found", "near"}), "F ?");
  EXPECT_EQ(outs(*res, "ask", {"near", "ageMin", "old", "lid"}), "103.25 7.2 T ?");
}

}  // namespace
}  // namespace qzv::builder_book
