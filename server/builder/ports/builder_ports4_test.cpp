// The order-book port: ladders, tape operations, zones, close zones and the seed budget.
#include <gtest/gtest.h>

#include <thread>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports4.hpp"
#include "market/series.hpp"

namespace qzv::builder_ports4 {
namespace {

constexpr int64_t T0 = 1767618000000;

const BookResult& res(const PortArg& a) {
  const BookResult* r = a.as<BookResult>();
  EXPECT_NE(r, nullptr);
  static const BookResult NONE;
  return r ? *r : NONE;
}

PortArg src(std::shared_ptr<const builder::Payload> p) { return PortArg(std::move(p)); }

json cells_json(const Cells& c) {
  json j = json::object();
  for (const auto& [t, cell] : c) j[std::to_string(t)] = json::array({cell.sold, cell.bought, cell.prints});
  return j;
}

// ---------------------------------------------------------------------------
// Ladders

domhistory::DomColumn column(int64_t ts, domhistory::FlatBook bids, domhistory::FlatBook asks) {
  domhistory::DomColumn c;
  c.ts = ts;
  c.bids = std::make_shared<const domhistory::FlatBook>(std::move(bids));
  c.asks = std::make_shared<const domhistory::FlatBook>(std::move(asks));
  return c;
}

TEST(BookLadder, SizeAndSideSize) {
  LiveBook book;
  book.bids = {{100.0, 5}, {99.75, 3}, {99.5, 0}, {99.25, 7}, {100.0, 1}, {-1, 4}};
  book.asks = {{100.5, 2}, {101.0, 9}};
  Ladder L = _book_ladder(book, 0.25);
  EXPECT_EQ(L.bb, 400);
  EXPECT_EQ(L.db, 397);
  EXPECT_EQ(L.ba, 402);
  EXPECT_EQ(L.da, 404);
  EXPECT_FALSE(L.crossed());
  L.extra[390] = {11.0, T0};
  L.extra[410] = {12.0, T0};
  struct Case {
    int64_t t;
    Size size, bid, ask;
  } cases[] = {
      {400, 6.0, 6.0, 0.0},  {398, 0.0, 0.0, 0.0},           {397, 7.0, 7.0, 0.0},
      {390, 11.0, {}, 0.0},  {391, {}, {}, 0.0},             {401, 0.0, 0.0, 0.0},
      {402, 2.0, 0.0, 2.0},  {403, 0.0, 0.0, 0.0},           {404, 9.0, 0.0, 9.0},
      {410, 12.0, 0.0, {}},  {405, {}, 0.0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(L.size(c.t), c.size) << c.t;
    EXPECT_EQ(L.side_size(true, c.t), c.bid) << c.t;
    EXPECT_EQ(L.side_size(false, c.t), c.ask) << c.t;
  }
  // One side empty: the other side's far half and the empty side read last-seen levels.
  LiveBook bids_only;
  bids_only.bids = {{100.0, 5}};
  Ladder B = _book_ladder(bids_only, 0.25);
  B.extra[401] = {3.0, T0};
  EXPECT_EQ(B.size(401), 3.0);
  EXPECT_EQ(B.size(402), Size{});
  EXPECT_EQ(B.side_size(false, 401), Size{});
  // A crossed book.
  LiveBook crossed;
  crossed.bids = {{100.5, 1}};
  crossed.asks = {{100.25, 1}};
  EXPECT_TRUE(_book_ladder(crossed, 0.25).crossed());
  // From a column: bounds from the flat arrays' ends.
  Ladder C = _col_ladder(column(T0, {400, 5, 398, 2}, {402, 4, 405, 1}));
  EXPECT_EQ(C.bb, 400);
  EXPECT_EQ(C.db, 398);
  EXPECT_EQ(C.ba, 402);
  EXPECT_EQ(C.da, 405);
  EXPECT_EQ(C.size(399), 0.0);
  EXPECT_EQ(C.size(405), 1.0);
}

TEST(BookLadder, FlatReads) {
  const domhistory::FlatBook bids = {400, 5, 398, 2, 397, 8};
  const domhistory::FlatBook asks = {402, 4, 405, 1};
  struct Case {
    int64_t t;
    Size bid, ask;
  } flat[] = {{401, {}, {}}, {400, 5.0, {}}, {399, 0.0, {}}, {397, 8.0, {}}, {396, {}, {}},
              {402, {}, 4.0}, {403, {}, 0.0}, {405, {}, 1.0}, {406, {}, {}}};
  for (const auto& c : flat) {
    EXPECT_EQ(_flat_size(bids, c.t, true), c.bid) << c.t;
    EXPECT_EQ(_flat_size(asks, c.t, false), c.ask) << c.t;
  }
  EXPECT_EQ(_flat_size({}, 400, true), Size{});
  const auto col = column(T0, bids, asks);
  EXPECT_EQ(_side_size_col(col, true, 401), 0.0);  // on the price side of the best bid
  EXPECT_EQ(_side_size_col(col, false, 401), 0.0);
  EXPECT_EQ(_side_size_col(col, true, 396), Size{});
  EXPECT_EQ(_side_size_col(column(T0, {}, asks), true, 400), Size{});
  EXPECT_EQ(_flat_range(bids, true, 395, 401), (std::vector<Size>{{}, {}, 8.0, 2.0, 0.0, 5.0, 0.0}));
  EXPECT_EQ(_flat_range(asks, false, 401, 406), (std::vector<Size>{0.0, 4.0, 0.0, 0.0, 1.0, {}}));
  EXPECT_FALSE(_flat_range({}, true, 395, 401).has_value());
  RangeLadder R = _range_ladder(col, 396, 406);
  struct RCase {
    int64_t t;
    Size size, bid, ask;
  } rc[] = {{395, {}, {}, {}},  {396, {}, {}, 0.0}, {398, 2.0, 2.0, 0.0}, {400, 5.0, 5.0, 0.0},
            {401, 0.0, 0.0, 0.0}, {402, 4.0, 0.0, 4.0}, {406, {}, 0.0, {}}, {407, {}, {}, {}}};
  for (const auto& c : rc) {
    EXPECT_EQ(R.size(c.t), c.size) << c.t;
    EXPECT_EQ(R.side_size(true, c.t), c.bid) << c.t;
    EXPECT_EQ(R.side_size(false, c.t), c.ask) << c.t;
  }
  RangeLadder half = _range_ladder(column(T0, bids, {}), 399, 403);
  EXPECT_EQ(half.size(402), Size{});  // no asks: the spread is unknown
  std::vector<domhistory::DomColumn> cols = {column(T0, {}, {}), column(T0 + 500, {}, {}), column(T0 + 1000, {}, {})};
  for (const auto& [ts, want] : std::vector<std::pair<int64_t, size_t>>{
           {T0 - 1, 0}, {T0, 1}, {T0 + 499, 1}, {T0 + 500, 2}, {T0 + 1000, 3}})
    EXPECT_EQ(_first_after(cols, ts), want) << ts;
  EXPECT_FALSE(_snap(cols[0]));
  EXPECT_TRUE(_snap(col));
}

// ---------------------------------------------------------------------------
// Tape

std::shared_ptr<TapeSlice> golden_tape() {
  auto t = std::make_shared<TapeSlice>();
  const double px[16] = {100.00, 100.25, 100.25, 100.50, 100.75, 100.50, 100.25, 100.00,
                         99.75,  99.75,  100.00, 100.25, 100.50, 100.75, 101.00, 101.00};
  const int64_t q[16] = {5, 3, 2, 10, 4, 6, 1, 8, 7, 3, 2, 5, 9, 4, 6, 2};
  const int s[16] = {1, 1, -1, 1, 0, -1, -1, -1, 0, -1, 1, 1, 1, 0, 1, 1};
  for (int i = 0; i < 16; ++i) {
    t->ts.push_back(T0 + std::min(i, 14) * 1000);
    t->px.push_back(px[i]);
    t->qty.push_back(q[i]);
    t->side.push_back(s[i]);
  }
  t->from = T0 - 60000;
  t->cover = T0 - 3600000;
  t->to = T0 + 14000;
  t->gen = 1;
  return t;
}

TEST(BookTape, TapeaggGolden) {
  auto tape = golden_tape();
  PortArg r = book_port(PortCall{"tapeagg", {src(tape)}, {{"tick", 0.25}, {"frm", T0 + 2000}, {"to", T0 + 11000}}});
  const BookResult& b = res(r);
  ASSERT_TRUE(b.levels);
  EXPECT_EQ(cells_json(b.levels->cells), (json{{"399", {6, 4, 2}}, {"400", {8, 2, 2}}, {"401", {3, 5, 3}},
                                               {"402", {6, 10, 2}}, {"403", {2, 2, 1}}}));
  EXPECT_EQ(b.data, (json{{"cover", true}, {"prints", 10}, {"work", 4}}));
  // From before the tape's completeness: the ladder of what it has, not covered.
  PortArg early = book_port(PortCall{"tapeagg", {src(tape)}, {{"tick", 0.25}, {"frm", T0 - 120000}, {"to", T0}}});
  EXPECT_EQ(res(early).data["cover"], false);
  EXPECT_EQ(res(early).data["prints"], 1);
  // No tape or no tick: the empty answer.
  EXPECT_EQ(res(book_port(PortCall{"tapeagg", {json(nullptr)}, {{"tick", 0.25}, {"frm", 0}, {"to", 1}}})).data,
            (json{{"cover", false}, {"prints", 0}, {"work", 0}}));
  EXPECT_EQ(res(book_port(PortCall{"tapeagg", {src(tape)}, {{"tick", 0}, {"frm", 0}, {"to", 1}}})).data["work"], 0);
}

TEST(BookTape, TapepathGolden) {
  auto tape = golden_tape();
  const PortArg r = book_port(PortCall{"tapepath", {src(tape)}, {{"tick", 0.25}, {"frm", T0}, {"revTicks", 3}}});
  const BookResult& b = res(r);
  ASSERT_TRUE(b.zig);
  const PrintZigzag& z = *b.zig;
  EXPECT_EQ(z.dir, 1);
  EXPECT_EQ(z.start, 399);
  EXPECT_EQ(z.startTs, T0 + 8000);
  EXPECT_EQ(z.ext, 404);
  EXPECT_EQ(z.extTs, T0 + 14000);
  EXPECT_EQ(*z.legs, (std::vector<ZigLeg>{{400, 403, T0, T0 + 4000, 1}, {403, 399, T0 + 4000, T0 + 8000, -1}}));
  EXPECT_EQ(b.data["wmTs"], T0 + 14000);
  EXPECT_EQ(b.data["wmN"], 2);
  EXPECT_EQ(b.data["cover"], true);
  EXPECT_EQ(b.data["work"], 6);
}

TEST(BookTape, SplitAndCells) {
  EXPECT_EQ(split(5, 0), (std::pair<int64_t, int64_t>{2, 3}));
  EXPECT_EQ(split(1, 0), (std::pair<int64_t, int64_t>{0, 1}));
  EXPECT_EQ(split(4, 1), (std::pair<int64_t, int64_t>{0, 4}));
  EXPECT_EQ(split(4, -1), (std::pair<int64_t, int64_t>{4, 0}));
  auto tape = golden_tape();
  Cells c;
  EXPECT_EQ(add_prints(c, *tape, 2, 5, 0.25), 3);
  EXPECT_EQ(cells_json(c), (json{{"401", {2, 0, 1}}, {"402", {0, 10, 1}}, {"403", {2, 2, 1}}}));
  EXPECT_EQ(add_prints(c, *tape, 3, 5, 0.25, -1), 2);
  EXPECT_EQ(cells_json(c), (json{{"401", {2, 0, 1}}}));  // taking out what went in removes the cell
  EXPECT_EQ(add_prints(c, *tape, 7, 8, 0.25, -1), 1);    // no cell at 400: nothing is created
  EXPECT_EQ(cells_json(c), (json{{"401", {2, 0, 1}}}));
  Cells later;
  EXPECT_EQ(add_prints(later, *tape, -5, 99, 0.25, 1, T0 + 13000), 16);  // clamped; only prints after 13 s
  EXPECT_EQ(cells_json(later), (json{{"404", {0, 8, 2}}}));
  // In and out again equals a fresh aggregation of what stays.
  Cells moved, fresh;
  add_prints(moved, *tape, 0, 16, 0.25);
  add_prints(moved, *tape, 0, 8, 0.25, -1);
  add_prints(fresh, *tape, 8, 16, 0.25);
  EXPECT_EQ(moved, fresh);
  // No side array: every print unknown.
  TapeSlice blind = *tape;
  blind.side.clear();
  Cells u;
  add_prints(u, blind, 0, 1, 0.25);
  EXPECT_EQ(cells_json(u), (json{{"400", {2, 3, 1}}}));
  EXPECT_EQ(tape_from(tape.get()), T0 - 60000);
  EXPECT_EQ(tape_from(nullptr), 0);
}

TEST(BookTape, Watermark) {
  auto tape = golden_tape();
  auto [ts, n] = tape_mark(*tape);
  EXPECT_EQ(ts, T0 + 14000);
  EXPECT_EQ(n, 2);
  TapeSlice grown = *tape;
  for (int k = 0; k < 2; ++k) {
    grown.ts.push_back(T0 + 14000);
    grown.px.push_back(101.25);
    grown.qty.push_back(1);
    grown.side.push_back(1);
  }
  EXPECT_EQ(tape_after(grown, ts, n), 16u);  // the first of the two new prints
  EXPECT_EQ(tape_after(grown, std::nullopt, 0), 0u);
  EXPECT_EQ(tape_after(grown, ts, 99), grown.size());
  EXPECT_EQ(tape_mark(TapeSlice{}).first, std::nullopt);
}

TEST(BookTape, Zigzag) {
  PrintZigzag z = zig_new(4.7);
  EXPECT_EQ(z.rev, 4);
  int64_t t = 0;
  for (int64_t p : {100, 101, 103, 103, 99}) zig_feed(z, p, t++);
  EXPECT_EQ(z.dir, -1);
  EXPECT_EQ(z.start, 103);
  EXPECT_EQ(z.startTs, 2);  // the time 103 was first printed
  EXPECT_EQ(z.ext, 99);
  zig_feed(z, 98, t++);
  zig_feed(z, 98, t++);  // a repeat at the extreme keeps its time
  EXPECT_EQ(z.ext, 98);
  EXPECT_EQ(z.extTs, 5);
  zig_feed(z, 102, t++);
  EXPECT_EQ(*z.legs, (std::vector<ZigLeg>{{103, 98, 2, 5, -1}}));
  EXPECT_EQ(z.dir, 1);
  EXPECT_EQ(z.start, 98);
  // The seventeenth completed leg drops the first.
  PrintZigzag w = zig_new(1);
  for (int k = 0; k < 19; ++k) zig_feed(w, k % 2 ? 101 : 100, k);
  ASSERT_EQ(w.legs->size(), 16u);
  EXPECT_EQ(w.legs->front().startTs, 1);
  // A copy has its own legs; the original is unchanged by the copy's feeding.
  auto c = zig_copy(w);
  zig_feed(*c, 99, 100);
  zig_feed(*c, 101, 101);
  EXPECT_EQ(w.legs->size(), 16u);
  EXPECT_NE(c->legs.get(), w.legs.get());
  EXPECT_NE(c->serial, w.serial);
  // zig_run skips repeated prices before working out the tick.
  PrintZigzag r = zig_new(3);
  auto tape = golden_tape();
  EXPECT_EQ(zig_run(r, *tape, 0, 0.25), (std::pair<int64_t, int64_t>{16, 13}));
  EXPECT_EQ(zig_run(r, *tape, 99, 0.25), (std::pair<int64_t, int64_t>{0, 0}));
}

// ---------------------------------------------------------------------------
// Zones

json zones_of(const json& ladder, json kw = json::object()) {
  PortCall call{"zones", {ladder}, {}};
  for (const auto& [k, v] : kw.items()) call.kw.emplace_back(k, v);
  return res(book_port(call)).data;
}

TEST(BookZones, Golden) {
  const json ladder{{"400", {10, 40}}, {"401", {5, 30}},  {"402", {12, 36}}, {"403", {20, 20}}, {"404", {2, 40}},
                    {"405", {40, 10}}, {"406", {45, 12}}, {"407", {60, 15}}, {"408", {30, 10}}, {"409", {8, 9}}};
  json z = zones_of(ladder);
  EXPECT_EQ(z["zones"], (json{{1, 400, 404}, {-1, 405, 408}}));
  EXPECT_EQ(z["imb"], (json{{"400", 1}, {"401", 1}, {"402", 1}, {"404", 1}, {"405", -1}, {"406", -1}, {"407", -1},
                            {"408", -1}}));
  EXPECT_FALSE(z.contains("work"));
  EXPECT_EQ(zones_of(json{{"410", {0, 12}}})["imb"], json::object());
  EXPECT_EQ(zones_of(json{{"410", {0, 12}}}, {{"minVol", 0}})["imb"], (json{{"410", 1}}));
  // Rows form the same ladder; a ladder that is neither counts as empty.
  EXPECT_EQ(zones_of(json::array({json::array({410, 0, 40, 3}), json::array({411})}))["imb"], (json{{"410", 1}}));
  EXPECT_EQ(zones_of(json("x"))["zones"], json::array());
  // A traded ladder payload.
  auto tl = std::make_shared<TradedLadder>();
  tl->cells[7] = Cell{30, 0, 2};
  PortCall call{"zones", {src(tl)}, {}};
  EXPECT_EQ(res(book_port(call)).data["imb"], (json{{"7", -1}}));
}

TEST(BookZones, ImbalanceAndRuns) {
  EXPECT_EQ(imbalance(29.5, 10, 3, 0), 0);  // 2.95 : 1
  EXPECT_EQ(imbalance(30, 10, 3, 0), -1);
  EXPECT_EQ(imbalance(10, 30, 3, 0), 1);
  EXPECT_EQ(imbalance(-5, 30, 3, 0), 1);
  EXPECT_EQ(imbalance(0, 0, 3, 0), 0);
  EXPECT_EQ(imbalance(20, 9.999999999999, 2, 30), -1);  // reached within the tolerance
  EXPECT_EQ(_zones_of({{10, 1}, {12, 1}, {14, 1}}, 3, 1), (std::vector<Zone>{{1, 10, 14}}));
  EXPECT_TRUE(_zones_of({{10, 1}, {13, 1}, {14, 1}}, 3, 1).empty());
  EXPECT_EQ(_zones_of({{10, 1}, {11, 1}, {12, -1}, {13, -1}}, 2, 0), (std::vector<Zone>{{1, 10, 11}, {-1, 12, 13}}));
  EXPECT_TRUE(overlaps_struck({1, 10, 12}, {{1, 12, 14}}));
  EXPECT_FALSE(overlaps_struck({1, 10, 12}, {{-1, 10, 12}}));
  EXPECT_FALSE(overlaps_struck({1, 10, 12}, {{1, 13, 14}}));
}

// The close-zones fixture: three closed one-minute bars and a live bar from L.
constexpr int64_t L = T0 + 180000;

json cz_bars() {
  return json::array({json{{"ts", T0}, {"close", 100.50}, {"levels", {{"400", {5, 40, 1}}, {"401", {4, 36, 1}}, {"402", {3, 30, 1}}}}},
                      json{{"ts", T0 + 60000}, {"close", 99.25}, {"levels", {{"397", {40, 5, 1}}, {"398", {45, 10, 1}}, {"399", {36, 12, 1}}}}},
                      json{{"ts", T0 + 120000}, {"close", 100.25}, {"levels", {{"396", {3, 2, 1}}}}}});
}

json cz_ladder() {
  return json{{"396", {3, 2}}, {"397", {40, 5}}, {"398", {45, 10}}, {"399", {36, 12}}, {"400", {5, 40}},
              {"401", {4, 46}}, {"402", {3, 30}}};
}

std::shared_ptr<TapeSlice> cz_tape(int64_t from = T0 - 60000) {
  auto t = std::make_shared<TapeSlice>();
  for (int k = 1; k <= 2; ++k) {
    t->ts.push_back(L + k * 1000);
    t->px.push_back(100.25);
    t->qty.push_back(5);
    t->side.push_back(1);
  }
  t->from = from;
  t->cover = T0 - 3600000;
  t->to = L + 2000;
  return t;
}

json closezones(std::shared_ptr<TapeSlice> tape, json bars, json kw) {
  PortCall call{"closezones", {src(std::move(tape)), cz_ladder(), std::move(bars)}, {}};
  json base{{"tick", 0.25}, {"liveFrom", L}, {"winFrom", T0 - 3600000}, {"now", L + 2000}, {"breakTicks", 2}};
  for (const auto& [k, v] : kw.items()) base[k] = v;
  for (const auto& [k, v] : base.items()) call.kw.emplace_back(k, v);
  return res(book_port(call)).data;
}

TEST(BookCloseZones, SeedGolden) {
  json r = closezones(cz_tape(), cz_bars(), {{"mode", "session"}});
  EXPECT_EQ(r["struck"], (json{{1, 400, 402}, {-1, 397, 399}}));
  EXPECT_EQ(r["new"], (json{{1, 400, 402}, {-1, 397, 399}}));
  EXPECT_EQ(r["lastClosed"], T0 + 120000);
  EXPECT_EQ(r["zones"], (json{{-1, 397, 399}, {1, 400, 402}}));
  EXPECT_EQ(r["checkedFrom"], T0);
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(r["work"], 19);
}

TEST(BookCloseZones, ContinuationsAndFailures) {
  // A continuation without a new closed bar: the passed struck zones, nothing checked.
  json cont = closezones(cz_tape(), cz_bars(), {{"upto", T0 + 120000}, {"struck", json{{1, 400, 402}}}});
  EXPECT_EQ(cont["struck"], (json{{1, 400, 402}}));
  EXPECT_EQ(cont["new"], json::array());
  EXPECT_TRUE(cont["checkedFrom"].is_null());
  EXPECT_EQ(cont["complete"], true);
  // A continuation from the second bar tests the newest close only.
  json step = closezones(cz_tape(), cz_bars(), {{"upto", T0 + 60000}, {"struck", json{{1, 400, 402}}}});
  EXPECT_EQ(step["new"], (json{{-1, 397, 399}}));
  EXPECT_EQ(step["checkedFrom"], T0 + 120000);
  // Its upto bar is gone.
  EXPECT_EQ(closezones(cz_tape(), cz_bars(), {{"upto", T0 - 60000}}), (json{{"reseed", true}, {"work", 0}}));
  // A bar without a footprint stops a session walk: not complete.
  json bars = cz_bars();
  bars[0].erase("levels");
  json r = closezones(cz_tape(), bars, {});
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["checkedFrom"], T0 + 60000);
  EXPECT_EQ(r["new"], (json{{1, 400, 402}, {-1, 397, 399}}));
  // The live bar began before the tape is complete.
  EXPECT_EQ(closezones(cz_tape(L + 500), cz_bars(), {})["unknown"], "tape");
  // Nothing to work on.
  PortCall none{"closezones", {json(nullptr), cz_ladder(), cz_bars()}, {{"tick", 0.25}}};
  EXPECT_EQ(res(book_port(none)).data, (json{{"unknown", "no data"}, {"work", 0}}));
}

TEST(BookCloseZones, TheContextsBarsAndTheSinceMode) {
  // The node timeframe's closed bars as the series keeps them give the same answer.
  auto bars = std::make_shared<std::vector<series::Bar>>();
  for (const auto& b : cz_bars()) {
    series::Bar bar(b["ts"].get<int64_t>(), b["close"].get<double>());
    for (const auto& [k, v] : b["levels"].items()) {
      series::Cell& c = bar.levels.at(std::stoll(k));
      c.sell = v[0], c.buy = v[1], c.prints = v[2];
    }
    bars->push_back(std::move(bar));
  }
  auto cb = std::make_shared<ClosedBars>();
  cb->bars = bars;
  PortCall call{"closezones", {src(cz_tape()), cz_ladder(), src(cb)},
                {{"tick", 0.25}, {"liveFrom", L}, {"winFrom", T0 - 3600000}, {"now", L + 2000}}};
  EXPECT_EQ(res(book_port(call)).data, closezones(cz_tape(), cz_bars(), {}));
  // Since a reset inside the second bar: the window was empty at the first close.
  json since = closezones(cz_tape(), cz_bars(), {{"mode", "since"}, {"winFrom", T0 + 60000}});
  EXPECT_EQ(since["complete"], true);
  EXPECT_EQ(since["checkedFrom"], T0 + 60000);
}

TEST(BookCloseZones, RollingWindow) {
  // A 60 s window: sellers at 400 in the first bar, buyers at 390 in the second, one
  // live print at 395. Walking back shifts the window onto the first bar's prints.
  auto tape = std::make_shared<TapeSlice>();
  auto print = [&](int64_t ts, double px, int64_t q, int side) {
    tape->ts.push_back(ts), tape->px.push_back(px), tape->qty.push_back(q), tape->side.push_back(side);
  };
  for (int k = 1; k <= 3; ++k) print(T0 + k * 10000, 100.0, 20, -1);
  for (int k = 7; k <= 9; ++k) print(T0 + k * 10000, 97.5, 20, 1);
  print(T0 + 121000, 98.75, 1, 1);
  tape->from = T0 - 60000;
  tape->cover = T0 - 3600000;
  json bars = json::array({json{{"ts", T0}, {"close", 99.0}}, json{{"ts", T0 + 60000}, {"close", 100.5}}});
  PortCall call{"closezones", {src(tape), json{{"390", {0, 60}}, {"395", {0, 1}}}, bars},
                {{"tick", 0.25}, {"mode", "rolling"}, {"seconds", 60}, {"liveFrom", T0 + 120000}, {"now", T0 + 121000},
                 {"stack", 1}, {"gapRows", 0}, {"minVol", 0}}};
  json r = res(book_port(call)).data;
  EXPECT_EQ(r["zones"], (json{{1, 390, 390}}));
  EXPECT_EQ(r["struck"], (json{{-1, 400, 400}}));
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(r["checkedFrom"], T0 + 60000);
  EXPECT_EQ(r["work"], 10);
  // The walk stops where the window would reach before the tape's completeness.
  tape->from = T0 + 30000;
  json cut = res(book_port(call)).data;
  EXPECT_EQ(cut["complete"], false);
  EXPECT_TRUE(cut["checkedFrom"].is_null());
  EXPECT_EQ(cut["zones"], (json{{1, 390, 390}}));
  // Live prints before it: unknown.
  tape->from = T0 + 150000;
  EXPECT_EQ(res(book_port(call)).data["unknown"], "tape");
}

TEST(BookCloseZones, BreakTicksAndTheStruckCap) {
  // A supply zone 100..102 breaks at a close of 104 ticks (2 beyond), not 103.
  auto run = [](double close_ticks, json struck) {
    auto tape = std::make_shared<TapeSlice>();
    tape->from = 0;
    tape->to = 5000;
    json bars = json::array({json{{"ts", 1000}, {"close", 0.0}, {"levels", {{"50", {1, 1, 1}}}}},
                             json{{"ts", 2000}, {"close", close_ticks * 0.25}, {"levels", {{"51", {1, 1, 1}}}}}});
    json ladder{{"100", {60, 0}}, {"101", {60, 0}}, {"102", {60, 0}}, {"50", {1, 1}}, {"51", {1, 1}}};
    PortCall call{"closezones", {src(tape), ladder, bars},
                  {{"tick", 0.25}, {"liveFrom", 3000}, {"now", 3000}, {"upto", 1000}, {"struck", struck}}};
    return res(book_port(call)).data;
  };
  EXPECT_EQ(run(104, json::array())["new"], (json{{-1, 100, 102}}));
  EXPECT_EQ(run(103, json::array())["new"], json::array());
  // More than 128 struck zones keep the newest 128.
  json many = json::array();
  for (int k = 0; k < 128; ++k) many.push_back(json::array({1, 1000 + 2 * k, 1000 + 2 * k}));
  json r = run(104, many);
  ASSERT_EQ(r["struck"].size(), 128u);
  EXPECT_EQ(r["struck"][0], (json{1, 1002, 1002}));
  EXPECT_EQ(r["struck"][127], (json{-1, 100, 102}));
}

// ---------------------------------------------------------------------------
// The port and the seed budget

std::shared_ptr<TapeSlice> long_tape(size_t n) {
  auto t = std::make_shared<TapeSlice>();
  for (size_t i = 0; i < n; ++i) {
    t->ts.push_back(T0 + static_cast<int64_t>(i));
    t->px.push_back(100.0 + 0.25 * static_cast<double>(i % 7));
    t->qty.push_back(1);
  }
  t->from = T0;
  t->to = T0 + static_cast<int64_t>(n);
  t->gen = 1;
  return t;
}

PortCall agg(const std::shared_ptr<const TapeSlice>& tape, int64_t frm, int64_t to) {
  return PortCall{"tapeagg", {src(tape)}, {{"tick", 0.25}, {"frm", frm}, {"to", to}}};
}

bool deferred(const PortArg& r) { return res(r).data.value("deferred", false); }

TEST(BookPort, UnknownOpsAndSourcesThatAreNoMap) {
  EXPECT_THROW(book_port(PortCall{"walls", {json::object()}, {}}), std::out_of_range);
  EXPECT_THROW(book_port(PortCall{"nope", {json(nullptr)}, {}}), std::out_of_range);
  EXPECT_THROW(book_port(PortCall{std::nullopt, {}, {}}), std::out_of_range);
  _spent_reset();
  // A seed without a tape runs uncharged with its empty answer.
  PortArg r = book_port(PortCall{"tapepath", {json(nullptr)}, {{"tick", 0.25}, {"frm", 0}, {"revTicks", 2}}});
  EXPECT_EQ(res(r).data["work"], 0);
  EXPECT_TRUE(res(r).data["zig"].is_null());
  EXPECT_EQ(_spent_size(), 0u);
}

TEST(BookPort, SeedBudget) {
  _spent_reset();
  auto tape = long_tape(135000);  // a whole-tape tapeagg estimates 45001 units
  const auto sig = *_sig(src(tape));
  EXPECT_EQ(_estimate("tapeagg", agg(tape, T0, T0 + 200000)), 45001);
  // A quarter of the budget spent: runs whatever its estimate, and is charged.
  _charge(tape->serial, sig, 15000);
  EXPECT_FALSE(deferred(book_port(agg(tape, T0, T0 + 200000))));
  EXPECT_EQ(_spent_of(tape->serial, sig), 15000 + 45001);
  // 15001 spent: waits when the estimate would overrun the budget, runs when it fits.
  _spent_reset();
  _charge(tape->serial, sig, 15001);
  EXPECT_TRUE(deferred(book_port(agg(tape, T0, T0 + 200000))));
  EXPECT_EQ(_spent_of(tape->serial, sig), 15001);  // a deferred call spends nothing
  EXPECT_FALSE(deferred(book_port(agg(tape, T0, T0 + 30))));
  // 60000 spent: every seed waits; zones and a closezones continuation never do.
  _charge(tape->serial, sig, 60000 - _spent_of(tape->serial, sig));
  EXPECT_TRUE(deferred(book_port(agg(tape, T0, T0))));
  EXPECT_TRUE(deferred(book_port(PortCall{"tapepath", {src(tape)}, {{"tick", 0.25}, {"frm", T0}, {"revTicks", 2}}})));
  const int64_t before = _spent_of(tape->serial, sig);
  PortArg cont = book_port(PortCall{"closezones", {src(tape), json::object(), json::array()}, {{"tick", 0.25}, {"upto", T0}}});
  EXPECT_FALSE(deferred(cont));
  EXPECT_FALSE(deferred(book_port(PortCall{"zones", {json{{"1", {40, 0}}}}, {}})));
  EXPECT_EQ(_spent_of(tape->serial, sig), before);
  // Another signature of the same payload (a new cut) starts from 0.
  EXPECT_EQ(_spent_of(tape->serial, sig + "x"), 0);
}

TEST(BookPort, SpentTableKeysOnSerialsAndKeepsEight) {
  _spent_reset();
  std::vector<std::shared_ptr<TapeSlice>> tapes;
  for (int k = 0; k < 9; ++k) {
    tapes.push_back(long_tape(10));
    book_port(agg(tapes.back(), T0, T0 + 10));
  }
  EXPECT_EQ(_spent_size(), 8u);
  EXPECT_EQ(_spent_of(tapes[0]->serial, *_sig(src(tapes[0]))), 0);  // the entry made first went
  EXPECT_EQ(_spent_of(tapes[1]->serial, *_sig(src(tapes[1]))), 4);
  // A freed payload followed by one with equal content: not charged with the old work.
  _spent_reset();
  auto old = long_tape(10);
  const uint64_t old_serial = old->serial;
  _charge(old_serial, *_sig(src(old)), 60000);
  old.reset();
  auto fresh = long_tape(10);
  EXPECT_NE(fresh->serial, old_serial);
  EXPECT_FALSE(deferred(book_port(agg(fresh, T0, T0 + 10))));
  // One more print or a new gen is another signature.
  TapeSlice more = *fresh;
  EXPECT_NE(*_sig(src(fresh)), *_sig(src(std::make_shared<TapeSlice>(more))));  // copies get their own serial
  auto dom = std::make_shared<DomPayload>();
  const std::string s0 = *_sig(src(dom));
  auto sig_of_cols = [&](size_t n) {
    dom->cols.resize(n, column(T0, {}, {}));
    return *_sig(src(dom));
  };
  EXPECT_NE(s0, sig_of_cols(1));
  EXPECT_FALSE(_sig(PortArg(json::object())).has_value());
}

TEST(Concurrency, SpentTableTotalsMatchASequentialRun) {
  _spent_reset();
  std::vector<std::shared_ptr<TapeSlice>> tapes;
  for (int k = 0; k < 6; ++k) tapes.push_back(long_tape(30));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        book_port(agg(tapes[static_cast<size_t>(i % 2)], T0, T0 + 30));  // shared payloads: work 11 each
        book_port(agg(tapes[static_cast<size_t>(2 + i)], T0, T0 + 30));  // one payload per thread
        _spent_of(tapes[0]->serial, "x");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(_spent_of(tapes[0]->serial, *_sig(src(tapes[0]))), 2 * 200 * 11);
  EXPECT_EQ(_spent_of(tapes[1]->serial, *_sig(src(tapes[1]))), 2 * 200 * 11);
  for (int k = 2; k < 6; ++k)
    EXPECT_EQ(_spent_of(tapes[static_cast<size_t>(k)]->serial, *_sig(src(tapes[static_cast<size_t>(k)]))), 200 * 11);
}

}  // namespace
}  // namespace qzv::builder_ports4
