// The order-book port's walls and bands: spans, surroundings, the visible average,
// the last liquid level and last-seen levels from the heatmap history.
#include <gtest/gtest.h>

#include "builder/ports/builder_ports4.hpp"

namespace qzv::builder_ports4 {
namespace {

constexpr int64_t T0 = 1767618000000;
constexpr double TICK = 0.25;

std::shared_ptr<LiveBook> book_of(const std::map<int64_t, double>& bids, const std::map<int64_t, double>& asks) {
  auto b = std::make_shared<LiveBook>();
  for (auto it = bids.rbegin(); it != bids.rend(); ++it) b->bids.push_back({it->first * TICK, it->second});
  for (const auto& [t, s] : asks) b->asks.push_back({t * TICK, s});
  return b;
}

// Bids at every tick from 400 down to 370 (10 each but a wall 396..394 and 200 at
// 384), asks at every tick from 401 to 420 (10 each).
std::shared_ptr<LiveBook> wall_book() {
  std::map<int64_t, double> bids, asks;
  for (int64_t t = 370; t <= 400; ++t) bids[t] = 10;
  bids[396] = 80, bids[395] = 90, bids[394] = 85, bids[384] = 200;
  for (int64_t t = 401; t <= 420; ++t) asks[t] = 10;
  return book_of(bids, asks);
}

json bands(std::shared_ptr<const builder::Payload> book, std::vector<std::pair<std::string, PortArg>> kw) {
  kw.insert(kw.begin(), {"tick", PortArg(json(TICK))});
  PortArg r = book_port(PortCall{"bands", {PortArg(std::move(book))}, std::move(kw)});
  const BookResult* res = r.as<BookResult>();
  EXPECT_NE(res, nullptr);
  return res ? res->data : json();
}

domhistory::DomColumn column(int64_t ts, const std::map<int64_t, int64_t>& bids, const std::map<int64_t, int64_t>& asks) {
  domhistory::FlatBook b, a;
  for (auto it = bids.rbegin(); it != bids.rend(); ++it) b.push_back(it->first), b.push_back(it->second);
  for (const auto& [t, s] : asks) a.push_back(t), a.push_back(s);
  domhistory::DomColumn c;
  c.ts = ts;
  c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
  c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
  return c;
}

TEST(Bands, WallBookGolden) {
  const json got = bands(wall_book(), {{"ref", json(100.25)}});
  const json want = json::parse(R"({
    "bands": [
      {"near": 396, "far": 394, "peak": 395, "size": 255, "width": 3, "ratio": 8.5, "dist": 5,
       "envKnown": 1.0, "seenTs": null, "liquid": 397, "dark": false, "liquidNote": null},
      {"near": 384, "far": 384, "peak": 384, "size": 200, "width": 1, "ratio": 20.0, "dist": 17,
       "envKnown": 1.0, "seenTs": null, "liquid": 385, "dark": false, "liquidNote": null}],
    "avg": 10.0, "front": 10, "thin": 0, "thinOpen": false, "seen": 31, "reach": 35,
    "bestBid": 400, "bestAsk": 401, "crossed": false, "empty": false, "work": 0})");
  EXPECT_EQ(got, want) << got.dump();
}

TEST(Bands, WalkStartAndDistances) {
  // A reference inside the bid side starts the walk at the reference: the wall's
  // front part above it is cut off.
  const json in = bands(wall_book(), {{"ref", json(395 * TICK)}});
  ASSERT_FALSE(in["bands"].empty());
  EXPECT_EQ(in["bands"][0]["near"], 395);
  EXPECT_EQ(in["bands"][0]["dist"], 0);
  EXPECT_EQ(in["seen"], 25);
  // Above the best bid the walk starts at the best bid and dist counts from the reference.
  const json above = bands(wall_book(), {{"ref", json(410 * TICK)}});
  EXPECT_EQ(above["bands"][0]["near"], 396);
  EXPECT_EQ(above["bands"][0]["dist"], 14);
  // The ask side scanned upward finds nothing in a flat side.
  const json asks = bands(wall_book(), {{"ref", json(100.0)}, {"side", json("above")}});
  EXPECT_TRUE(asks["bands"].empty());
  EXPECT_EQ(asks["front"], 10);
}

TEST(Bands, JoinTicksPeaksAndTheThickRule) {
  // 100, 30, 100 at 392..390 in a side of 10s.
  std::map<int64_t, double> bids, asks;
  for (int64_t t = 370; t <= 400; ++t) bids[t] = 10;
  bids[392] = 100, bids[391] = 30, bids[390] = 100;
  for (int64_t t = 401; t <= 420; ++t) asks[t] = 10;
  const auto book = book_of(bids, asks);
  struct Want {
    int64_t near, far, peak;
    double size, ratio;
  };
  struct Case {
    const char* rule;
    int join;
    std::vector<Want> want;
  } cases[] = {
      // the 30 between breaks the span and each 100 alone is under 5 x its surroundings
      {"band", 0, {}},
      // one non-qualifying level is allowed; equal peaks: the one nearer the reference
      {"band", 1, {{392, 390, 392, 230, 10.0}}},
      // thick: each 100 against the visible average 500 / 30, a single level each
      {"thick", 0, {{392, 392, 392, 100, 6.0}, {390, 390, 390, 100, 6.0}}},
  };
  for (const auto& c : cases) {
    const json r = bands(book, {{"ref", json(100.25)}, {"rule", json(c.rule)}, {"joinTicks", json(c.join)}});
    ASSERT_EQ(r["bands"].size(), c.want.size()) << c.rule << c.join << r.dump();
    for (size_t k = 0; k < c.want.size(); ++k) {
      const json& b = r["bands"][k];
      EXPECT_EQ(b["near"], c.want[k].near);
      EXPECT_EQ(b["far"], c.want[k].far);
      EXPECT_EQ(b["peak"], c.want[k].peak);
      EXPECT_EQ(b["size"], c.want[k].size);
      EXPECT_NEAR(b["ratio"].get<double>(), c.want[k].ratio, 1e-9);
    }
  }
}

TEST(Bands, UnreadableAndCrossedBooks) {
  EXPECT_EQ(bands(wall_book(), {}), json({{"empty", true}}));
  EXPECT_EQ(bands(book_of({}, {}), {{"ref", json(100.0)}}), json({{"empty", true}}));
  EXPECT_EQ(bands(book_of({{402, 5}}, {{401, 5}}), {{"ref", json(100.0)}}), json({{"crossed", true}}));
  PortArg r = book_port(PortCall{"bands", {PortArg(json(nullptr))}, {{"tick", json(0.0)}, {"ref", json(1.0)}}});
  EXPECT_EQ(r.as<BookResult>()->data, json({{"empty", true}}));
}

TEST(Bands, WallMaskWidthsAndTheExactFactor) {
  struct Case {
    std::vector<double> vals;
    Size left, right;
    std::vector<bool> mask;
  } cases[] = {
      // exactly 5 x the larger neighbour is a wall
      {{10, 50, 10}, 10.0, 10.0, {false, true, false}},
      // just below 5 x is not
      {{10, 49.99, 10}, 10.0, 10.0, {false, false, false}},
      // a run of 3 before 2 before 1
      {{10, 60, 60, 60, 10}, 10.0, 10.0, {false, true, true, true, false}},
      {{10, 60, 60, 10, 10}, 10.0, 10.0, {false, true, true, false, false}},
      // a run of 4: every narrower run has a 60 as neighbour, so nothing is masked
      {{10, 60, 60, 60, 60, 10}, 10.0, 10.0, {false, false, false, false, false, false}},
      // the first level against the given left neighbour; a null right neighbour stops it
      {{60, 10}, 10.0, 10.0, {true, false}},
      {{60}, 10.0, std::nullopt, {false}},
      {{60, 10}, std::nullopt, 10.0, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(_wall_mask_ext(c.vals, c.left, c.right), c.mask) << c.vals.size();
}

TEST(Bands, SurroundingsByRule) {
  // bids 390..400 (10, but 100 at 395 and 20 at 398), one ask at 401; below 390 unknown
  std::map<int64_t, double> bids;
  for (int64_t t = 390; t <= 400; ++t) bids[t] = 10;
  bids[395] = 100;
  bids[398] = 20;
  Ladder L = _book_ladder(*book_of(bids, {{401, 30}}), TICK);
  struct Case {
    const char* rule;
    int64_t lo, hi;
    std::optional<int64_t> stop;
    std::optional<double> env;
    double known;
  } cases[] = {
      {"band", 395, 395, std::nullopt, 11.0, 1.0},
      {"band", 392, 392, std::nullopt, 160.0 / 7, 0.7},  // 387..389 unknown
      {"wall", 390, 390, std::nullopt, 10.0, 0.5},                                 // 389 unknown
      {"wall", 397, 397, std::nullopt, 20.0, 1.0},
      {"wallside", 395, 395, 401, (10 + 10 + 20 + 10 + 10) / 5.0, 1.0},
      {"wallside", 395, 395, 397, (10 + 10) / 2.0, 1.0},
      {"wallside", 395, 395, 395, std::nullopt, 0.0},
      {"thick", 395, 395, std::nullopt, 12.5, 1.0},
      {"unlisted", 395, 395, std::nullopt, 11.0, 1.0},
  };
  SizeRow row;
  row.base = 380;
  for (int64_t t = 380; t <= 410; ++t) row.v.push_back(L.size(t));
  for (const auto& c : cases) {
    const Env e = _env(L, c.rule, c.lo, c.hi, 5, true, c.stop, 12.5);
    EXPECT_EQ(e.env, c.env) << c.rule << " " << c.lo;
    EXPECT_DOUBLE_EQ(e.known, c.known) << c.rule << " " << c.lo;
    // The size row gives the same double to the last bit.
    const Env f = _env_of(row, c.rule, c.lo, c.hi, 5, true, c.stop, 12.5);
    EXPECT_EQ(f.env, e.env);
    EXPECT_EQ(f.known, e.known);
  }
}

TEST(Bands, ColumnAverageEqualsTheLadderAverageExactly) {
  // Irregular sizes so that the order of the additions shows in the last bit.
  std::map<int64_t, int64_t> bids, asks;
  const int64_t sizes[] = {7, 3, 11, 13, 1, 90, 95, 2, 17, 0, 19, 23, 29, 5, 31, 37, 41};
  int64_t i = 0;
  for (int64_t t = 400; t >= 384; --t, ++i)
    if (sizes[i] > 0) bids[t] = sizes[i];
  i = 0;
  for (int64_t t = 402; t <= 414; ++t, ++i) asks[t] = sizes[16 - i];
  const domhistory::DomColumn col = column(T0, bids, asks);
  const Ladder L = _col_ladder(col);
  int known = 0;
  for (int levels : {1, 3, 5, 15, 40})
    for (const char* scope : {"both", "side"})
      for (bool below : {true, false}) {
        const auto a = _visible_avg(L, levels, scope, below);
        const auto b = _col_avg(col, levels, scope, below);
        EXPECT_EQ(a, b) << levels << scope << below;  // exact, not a tolerance
        known += a.has_value();
      }
  EXPECT_GE(known, 15);  // only a window that is all wall has no average
  // One side empty: the neighbour before the best level is unknown.
  const domhistory::DomColumn one = column(T0, bids, {});
  EXPECT_EQ(_visible_avg(_col_ladder(one), 15, "both", true), _col_avg(one, 15, "both", true));
}

TEST(Bands, ThinRunsLiquidAndDark) {
  // best bids 400, 399 thin (2), 398..390 20 each; asks 401.. 20 each
  std::map<int64_t, double> bids, asks;
  for (int64_t t = 380; t <= 400; ++t) bids[t] = 20;
  bids[400] = 2, bids[399] = 2;
  bids[390] = 300;
  for (int64_t t = 401; t <= 420; ++t) asks[t] = 20;
  json r = bands(book_of(bids, asks), {{"ref", json(100.25)}});
  EXPECT_EQ(r["thin"], 2);
  EXPECT_EQ(r["thinOpen"], false);
  ASSERT_EQ(r["bands"].size(), 1u);
  EXPECT_EQ(r["bands"][0]["near"], 390);
  EXPECT_EQ(r["bands"][0]["liquid"], nullptr);
  EXPECT_EQ(r["bands"][0]["dark"], false);  // liquid levels follow the dark front
  EXPECT_EQ(r["bands"][0]["liquidNote"], "no liquid level in front of the gap");

  // darkAbs replaces the thin percentage: 25 makes every level in front dark
  r = bands(book_of(bids, asks), {{"ref", json(100.25)}, {"darkAbs", json(25)}});
  EXPECT_EQ(r["bands"][0]["dark"], true);
  EXPECT_EQ(r["bands"][0]["liquid"], nullptr);
  // darkAbs 1: nothing in front is dark, the last tick before the band is liquid
  r = bands(book_of(bids, asks), {{"ref", json(100.25)}, {"darkAbs", json(1)}});
  EXPECT_EQ(r["bands"][0]["liquid"], 391);
  EXPECT_EQ(r["bands"][0]["dark"], false);

  // every known level in front thin: the run ends at the end of the known book
  r = bands(book_of({{400, 1}, {399, 1}}, {{401, 50}, {402, 50}}), {{"ref", json(100.25)}, {"avgScope", json("both")}});
  EXPECT_EQ(r["thin"], 2);
  EXPECT_EQ(r["thinOpen"], true);
}

TEST(Bands, SeenAndLastSeenLevels) {
  // Live bids only 400..395; a column showed 394..380 (394 as 0 next to a wall).
  std::map<int64_t, double> live;
  for (int64_t t = 395; t <= 400; ++t) live[t] = 10;
  auto book = book_of(live, {{401, 10}, {402, 10}});
  json r = bands(book, {{"ref", json(100.25)}});
  EXPECT_EQ(r["seen"], 6);
  EXPECT_TRUE(r["bands"].empty());
  EXPECT_EQ(bands(book, {{"ref", json(80.0)}})["seen"], -1);  // reference out of view

  std::map<int64_t, int64_t> old_bids;
  for (int64_t t = 380; t <= 400; ++t) old_bids[t] = 10;
  old_bids.erase(394);  // shown as 0: inside the column's view
  old_bids[390] = 200;
  auto dom = std::make_shared<DomPayload>();
  dom->tick = TICK;
  dom->cols.push_back(column(T0, old_bids, {{401, 10}}));
  dom->cols.push_back(column(T0 + 500, {{400, 10}, {399, 10}}, {{401, 10}}));  // sees none of the ticks
  dom->cols.push_back(column(T0 + 1000, {}, {}));                             // no book
  r = bands(book, {{"ref", json(100.25)}, {"dom", PortArg(std::shared_ptr<const builder::Payload>(dom))}});
  EXPECT_EQ(r["work"], 3);
  EXPECT_EQ(r["seen"], 21);  // down to 380, the column's deepest tick
  ASSERT_EQ(r["bands"].size(), 1u);
  EXPECT_EQ(r["bands"][0]["near"], 390);
  EXPECT_EQ(r["bands"][0]["seenTs"], T0);
  EXPECT_EQ(r["bands"][0]["envKnown"], 1.0);
}

TEST(Bands, NeverDeferredOrCharged) {
  // The budget is spent on a heatmap history that bands reads for last-seen levels:
  // bands still runs and adds nothing to the table.
  _spent_reset();
  auto dom = std::make_shared<DomPayload>();
  dom->tick = TICK;
  dom->cols.push_back(column(T0, {{400, 10}}, {{401, 10}}));
  const PortArg dom_arg{std::shared_ptr<const builder::Payload>(dom)};
  ASSERT_TRUE(_sig(dom_arg));
  _charge(dom->serial, *_sig(dom_arg), SEED_BUDGET);
  for (int i = 0; i < 3; ++i) {
    const json r = bands(wall_book(), {{"ref", json(100.25)}, {"dom", dom_arg}});
    EXPECT_FALSE(r.contains("deferred"));
    EXPECT_EQ(r["bands"].size(), 2u);
  }
  EXPECT_EQ(_spent_of(dom->serial, *_sig(dom_arg)), SEED_BUDGET);
  EXPECT_EQ(_spent_size(), 1u);
  _spent_reset();
}

}  // namespace
}  // namespace qzv::builder_ports4
