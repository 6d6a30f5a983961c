// The order-book port's band age: the since walk over the heatmap history, the lid
// test, the seed and the forward step, and their place in the seed budget.
#include <gtest/gtest.h>

#include "builder/ports/builder_ports4.hpp"

namespace qzv::builder_ports4 {
namespace {

constexpr int64_t T0 = 1767618000000;
constexpr double TICK = 0.25;
constexpr int64_t BEYOND = -1;  // the band lies beyond the column's recorded depth

// One column: bids 380..400 of 10 with `wall` at 395 (BEYOND: bids only 397..400),
// asks 401..410 of 10, the last print at `last`.
domhistory::DomColumn col(int64_t ts, int64_t wall, double last = 101.0) {
  domhistory::FlatBook b, a;
  const int64_t deepest = wall == BEYOND ? 397 : 380;
  for (int64_t t = 400; t >= deepest; --t) {
    const int64_t s = t == 395 ? wall : 10;
    if (s > 0) b.push_back(t), b.push_back(s);
  }
  for (int64_t t = 401; t <= 410; ++t) a.push_back(t), a.push_back(10);
  domhistory::DomColumn c;
  c.ts = ts;
  c.last = last;
  c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
  c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
  return c;
}

// Columns every 500 ms from T0 with the given walls; the last one is the open column.
std::shared_ptr<DomPayload> history(const std::vector<int64_t>& walls) {
  auto d = std::make_shared<DomPayload>();
  d->tick = TICK;
  for (size_t i = 0; i < walls.size(); ++i) d->cols.push_back(col(T0 + 500 * static_cast<int64_t>(i), walls[i]));
  return d;
}

std::vector<int64_t> good(size_t n) { return std::vector<int64_t>(n, 100); }

json age(std::shared_ptr<const DomPayload> dom, std::vector<std::pair<std::string, PortArg>> kw = {}) {
  std::vector<std::pair<std::string, PortArg>> all = {
      {"tick", PortArg(json(TICK))}, {"near", PortArg(json(395))}, {"far", PortArg(json(395))}, {"peak", PortArg(json(395))}};
  for (auto& k : kw) all.push_back(std::move(k));
  PortArg r = book_port(PortCall{"bandage", {PortArg(std::shared_ptr<const builder::Payload>(std::move(dom)))}, std::move(all)});
  const BookResult* res = r.as<BookResult>();
  EXPECT_NE(res, nullptr);
  return res ? res->data : json();
}

TEST(BandAge, SeedAges) {
  _spent_reset();
  struct Case {
    const char* name;
    std::vector<int64_t> walls;
    int64_t shift_from;  // columns from this index start 1 ms later (0: none)
    json since, complete, bridged, badFrom;
    int64_t cover = T0;
  };
  std::vector<Case> cases;
  cases.push_back({"good back to the history start", good(21), 0, T0, false, false, 0});
  {
    auto w = good(21);
    for (int i = 8; i <= 11; ++i) w[i] = 20;  // a hole of exactly 2000 ms: 4000 .. 6000
    cases.push_back({"hole of exactly gapMs", w, 0, T0, false, false, 0});
    cases.push_back({"hole one ms longer", w, 12, T0 + 6001, true, false, 0, T0 + 3500});
  }
  {
    auto w = good(21);
    w[5] = w[6] = BEYOND;
    cases.push_back({"out of view in part", w, 0, T0, false, true, 0});
  }
  {
    auto w = good(21);
    w[17] = w[18] = w[19] = 0;  // failing in the newest closed columns for 1500 ms
    cases.push_back({"failing head", w, 0, T0, false, false, T0 + 8500});
  }
  for (const Case& c : cases) {
    auto d = history(c.walls);
    if (c.shift_from > 0)
      for (size_t i = static_cast<size_t>(c.shift_from); i < d->cols.size(); ++i) d->cols[i].ts += 1;
    const json r = age(d);
    EXPECT_EQ(r["since"], c.since) << c.name;
    EXPECT_EQ(r["complete"], c.complete) << c.name;
    EXPECT_EQ(r["bridged"], c.bridged) << c.name;
    EXPECT_EQ(r["badFrom"], c.badFrom) << c.name;
    EXPECT_EQ(r["checkedTs"], d->cols[d->cols.size() - 2].ts) << c.name;
    EXPECT_EQ(r["coverFrom"], c.cover) << c.name;
    // a lid is known only for a complete age, and this history is shorter than lidMs
    EXPECT_EQ(r["lid"], nullptr) << c.name;
    EXPECT_GT(r["work"].get<int64_t>(), 10) << c.name;
  }
  _spent_reset();
}

TEST(BandAge, LidTest) {
  // A new age after a long hole; one column before it printed at 392 (beyond 395).
  auto w = good(21);
  for (int i = 8; i <= 12; ++i) w[i] = 20;
  auto d = history(w);
  _spent_reset();
  EXPECT_EQ(age(d)["since"], T0 + 6500);
  EXPECT_EQ(age(d)["lid"], nullptr);  // window reaches before the oldest column, no hit
  d = history(w);
  d->cols[3].last = 98.0;
  _spent_reset();
  EXPECT_EQ(age(d)["lid"], true);
  // A window inside the history without a hit is false; the ask side hits at or above.
  EXPECT_EQ(_lid(d->cols, T0 + 6500, T0 + 4000, true, 395, TICK), false);
  EXPECT_EQ(_lid(d->cols, T0 + 6500, T0 + 1500, true, 395, TICK), true);
  EXPECT_EQ(_lid(d->cols, T0 + 6500, T0 + 1500, false, 404, TICK), true);
  EXPECT_EQ(_lid(d->cols, T0 + 6500, T0 + 1500, false, 405, TICK), false);
  EXPECT_EQ(_lid({}, T0, T0, true, 395, TICK), std::nullopt);
  _spent_reset();
}

TEST(BandAge, ForwardSteps) {
  _spent_reset();
  // Over good columns: since and lid stay, checkedTs moves.
  auto d = history(good(23));
  json r = age(d, {{"fromTs", PortArg(json(T0 + 9500))}, {"since", PortArg(json(T0))}, {"complete", PortArg(json(false))},
                   {"lid", PortArg(json(nullptr))}});
  EXPECT_EQ(r["since"], T0);
  EXPECT_EQ(r["lid"], nullptr);
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["checkedTs"], T0 + 10500);
  EXPECT_EQ(r["work"], 2);
  EXPECT_EQ(r["coverFrom"], nullptr);

  // The failing head of a seed: the stretch from 8500, counted up to the first good
  // column, passes gapMs at 11000 and restarts the age there.
  auto w = good(24);
  w[17] = w[18] = w[19] = w[20] = w[21] = 0;
  d = history(w);
  r = age(d, {{"fromTs", PortArg(json(T0 + 9500))}, {"since", PortArg(json(T0))}, {"badFrom", PortArg(json(T0 + 8500))},
              {"complete", PortArg(json(false))}});
  EXPECT_EQ(r["since"], T0 + 11000);
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(r["badFrom"], 0);
  EXPECT_EQ(r["lid"], nullptr);  // recomputed: the window reaches before the history
  // Still failing at the newest closed column: the stretch stays open.
  w = good(22);
  w[17] = w[18] = w[19] = w[20] = 0;
  r = age(history(w), {{"fromTs", PortArg(json(T0 + 9500))}, {"since", PortArg(json(T0))},
                       {"badFrom", PortArg(json(T0 + 8500))}, {"lid", PortArg(json(false))}});
  EXPECT_EQ(r["since"], T0);
  EXPECT_EQ(r["badFrom"], T0 + 8500);
  EXPECT_EQ(r["lid"], false);
  // An unknown column bridges the step.
  w = good(23);
  w[20] = BEYOND;
  r = age(history(w), {{"fromTs", PortArg(json(T0 + 9500))}, {"since", PortArg(json(T0))}});
  EXPECT_EQ(r["bridged"], true);
  EXPECT_EQ(r["complete"], false);
  _spent_reset();
}

TEST(BandAge, ThickRuleAndShortHistories) {
  _spent_reset();
  const json thick = age(history(good(21)), {{"rule", PortArg(json("thick"))}});
  EXPECT_EQ(thick["since"], T0);
  const json band = age(history(good(21)));
  // a thick test counts 16 units where a band test counts 1: the same walk, 15 more per test
  EXPECT_EQ((thick["work"].get<int64_t>() - band["work"].get<int64_t>()) % 15, 0);
  EXPECT_GT(thick["work"].get<int64_t>(), 16 * 10);
  // rule "wall" with one neighbour out of view is unknown in every column
  auto d = std::make_shared<DomPayload>();
  d->tick = TICK;
  for (int i = 0; i < 6; ++i) {
    domhistory::DomColumn c = col(T0 + 500 * i, 100);
    domhistory::FlatBook b = {400, 10, 399, 10, 398, 10, 397, 10, 396, 10, 395, 100};  // 394 beyond the depth
    c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
    d->cols.push_back(c);
  }
  const json wall = age(d, {{"rule", PortArg(json("wall"))}});
  EXPECT_EQ(wall["bridged"], true);
  EXPECT_EQ(wall["complete"], false);
  const json one = age(history(good(1)));
  EXPECT_EQ(one, json::parse(R"({"since": null, "complete": false, "lid": null, "checkedTs": 0, "badFrom": 0,
                                 "coverFrom": null, "work": 0, "bridged": false})"));
  _spent_reset();
}

TEST(BandAge, BudgetDefersSeedsButRunsAndChargesSteps) {
  _spent_reset();
  auto d = history(good(23));
  const PortArg src{std::shared_ptr<const builder::Payload>(d)};
  _charge(d->serial, *_sig(src), SEED_BUDGET);
  EXPECT_EQ(age(d), json({{"deferred", true}}));
  const json step = age(d, {{"fromTs", PortArg(json(T0 + 9500))}, {"since", PortArg(json(T0))}});
  EXPECT_EQ(step["since"], T0);
  EXPECT_EQ(_spent_of(d->serial, *_sig(src)), SEED_BUDGET + step["work"].get<int64_t>());
  _spent_reset();
}

// ---------------------------------------------------------------------------
// Level history

json op(const char* name, std::shared_ptr<const DomPayload> dom, std::vector<std::pair<std::string, PortArg>> kw) {
  kw.insert(kw.begin(), {"tick", PortArg(json(TICK))});
  PortArg r = book_port(PortCall{name, {PortArg(std::shared_ptr<const builder::Payload>(std::move(dom)))}, std::move(kw)});
  const BookResult* res = r.as<BookResult>();
  EXPECT_NE(res, nullptr);
  return res ? res->data : json();
}

TEST(LevelHistory, Presence) {
  _spent_reset();
  const std::vector<std::pair<std::string, PortArg>> at395 = {
      {"lo", PortArg(json(395))}, {"hi", PortArg(json(395))}, {"gapMs", PortArg(json(2000))}};
  struct Case {
    const char* name;
    std::vector<int64_t> walls;
    json start, complete;
  };
  std::vector<Case> cases = {{"carried since the history start", good(21), T0, false}};
  auto w = good(21);
  for (int i = 8; i <= 12; ++i) w[i] = 0;  // empty 4000 .. 6500: longer than the gap
  cases.push_back({"back after a hole", w, T0 + 6500, true});
  w = good(21);
  w[8] = w[9] = 0;
  cases.push_back({"a short dip", w, T0, false});
  w = good(21);
  w[4] = BEYOND;
  for (int i = 8; i <= 12; ++i) w[i] = 0;
  w[15] = BEYOND;
  cases.push_back({"an unknown column inside the age", w, T0 + 6500, false});
  for (const Case& c : cases) {
    const json r = op("presence", history(c.walls), at395);
    EXPECT_EQ(r["start"], c.start) << c.name;
    EXPECT_EQ(r["complete"], c.complete) << c.name;
    EXPECT_EQ(r["lid"], nullptr) << c.name;  // history shorter than lidMs, no print through 395
  }
  // A span partly beyond the depth carries when a tick in view holds size.
  auto d = history(good(6));
  for (auto& c : d->cols) c.bids = std::make_shared<const domhistory::FlatBook>(domhistory::FlatBook{400, 10, 399, 10});
  EXPECT_EQ(op("presence", d, {{"lo", PortArg(json(398))}, {"hi", PortArg(json(399))}})["start"], T0);
  const json unknown = op("presence", d, {{"lo", PortArg(json(397))}, {"hi", PortArg(json(398))}});
  EXPECT_EQ(unknown["complete"], false);
  EXPECT_EQ(op("presence", history(good(1)), at395),
            json::parse(R"({"start": null, "complete": false, "lid": null, "work": 0})"));
  _spent_reset();
}

TEST(LevelHistory, LevelColsCarryTheLastBook) {
  _spent_reset();
  auto d = history({BEYOND, 100, 100, 100, 100, 100});
  d->cols[0].bids = d->cols[0].asks = std::make_shared<const domhistory::FlatBook>();  // no book yet
  d->cols[2].bids = d->cols[2].asks = std::make_shared<const domhistory::FlatBook>();  // a book-less column
  d->cols[3].last = 0;
  const std::vector<std::pair<std::string, PortArg>> span = {{"lo", PortArg(json(394))}, {"hi", PortArg(json(396))}};
  json r = op("levelcols", d, span);
  const json want = json::parse(R"([
    [1767618000000, null, 404, null],
    [1767618000500, [10, 100, 10], 404, 400],
    [1767618001000, [10, 100, 10], 404, 400],
    [1767618001500, [10, 100, 10], null, 400],
    [1767618002000, [10, 100, 10], 404, 400]])");
  EXPECT_EQ(r["cols"], want) << r["cols"].dump();
  EXPECT_EQ(r["work"], 4 * 5);
  EXPECT_EQ(r["checkedTs"], T0 + 2000);
  // A forward step after column 2 carries column 1's book over column 2 and counts once.
  auto e = history({100, 100, 100, 100, 100, 100});
  e->cols[2].bids = e->cols[2].asks = std::make_shared<const domhistory::FlatBook>();
  e->cols[3].bids = e->cols[3].asks = std::make_shared<const domhistory::FlatBook>();
  r = op("levelcols", e, {{"lo", PortArg(json(395))}, {"hi", PortArg(json(395))}, {"fromTs", PortArg(json(T0 + 1000))}});
  EXPECT_EQ(r["cols"], json::parse(R"([[1767618001500, [100], 404, 400], [1767618002000, [100], 404, 400]])"));
  EXPECT_EQ(r["work"], 2 + 2);  // back over 2 and 1 to the carried book, then two columns
  // The ask side: the span below the best ask is on the price side (0).
  r = op("levelcols", e, {{"lo", PortArg(json(399))}, {"hi", PortArg(json(401))}, {"side", PortArg(json("ask"))},
                          {"startTs", PortArg(json(T0 + 2000))}});
  EXPECT_EQ(r["cols"], json::parse(R"([[1767618002000, [0, 0, 10], 404, 401]])"));
  _spent_reset();
}

TEST(LevelHistory, WatchSeedAndSpanPrints) {
  _spent_reset();
  auto w = good(21);
  for (int i = 8; i <= 12; ++i) w[i] = 0;
  auto d = history(w);
  const std::vector<std::pair<std::string, PortArg>> kw = {
      {"lo", PortArg(json(395))}, {"hi", PortArg(json(395))}, {"gapMs", PortArg(json(2000))}};
  const json pres = op("presence", d, kw);
  json seed = op("watchseed", d, kw);
  EXPECT_EQ(seed["start"], T0 + 6500);
  EXPECT_FALSE(seed.contains("sel"));
  EXPECT_EQ(seed["cols"].size(), 7u);  // 6500 .. 9500
  EXPECT_EQ(seed["checkedTs"], T0 + 9500);
  EXPECT_EQ(seed["work"], pres["work"].get<int64_t>() + 4 * (1 + 7));  // one step back to the carried book

  auto tape = std::make_shared<TapeSlice>();
  const double prices[] = {98.75, 98.875, 98.625, 99.0, 98.76, 98.5};
  for (int i = 0; i < 6; ++i) {
    tape->ts.push_back(T0 + 6000 + 200 * i);
    tape->px.push_back(prices[i]);
    tape->qty.push_back(1);
  }
  auto kt = kw;
  kt.push_back({"tape", PortArg(std::shared_ptr<const builder::Payload>(tape))});
  seed = op("watchseed", d, kt);
  // from 6500 on (index 3): 99.0 is out, 98.76 in, 98.5 out
  EXPECT_EQ(seed["sel"], json::array({4}));
  kt.push_back({"pad", PortArg(json(1))});
  EXPECT_EQ(op("watchseed", d, kt)["sel"], json::array({3, 4, 5}));

  TapeSlice t;
  t.px = {24.874, 24.875, 25.0, 25.125, 25.126};
  t.ts = {1, 2, 3, 4, 5};
  EXPECT_EQ(span_prints(t, 0, 100, 100, 0, 0.25), (std::vector<size_t>{1, 2, 3}));
  EXPECT_EQ(span_prints(t, 2, 100, 100, 0, 0.25), (std::vector<size_t>{2, 3}));
  EXPECT_TRUE(span_prints(t, 5, 100, 100, 0, 0.25).empty());

  // Every watchseed is a seed: with the budget spent it waits, while a levelcols step
  // still runs and is charged.
  const PortArg src{std::shared_ptr<const builder::Payload>(d)};
  _charge(d->serial, *_sig(src), SEED_BUDGET);
  const int64_t spent = _spent_of(d->serial, *_sig(src));
  EXPECT_EQ(op("watchseed", d, kw), json({{"deferred", true}}));
  EXPECT_EQ(op("presence", d, kw), json({{"deferred", true}}));
  const json step = op("levelcols", d, {{"lo", PortArg(json(395))}, {"hi", PortArg(json(395))}, {"fromTs", PortArg(json(T0 + 8000))}});
  EXPECT_EQ(step["cols"].size(), 3u);
  EXPECT_EQ(_spent_of(d->serial, *_sig(src)), spent + step["work"].get<int64_t>());
  _spent_reset();
}

}  // namespace
}  // namespace qzv::builder_ports4
