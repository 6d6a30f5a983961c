// The book scanner: the band it chooses, its outputs and notes, lids under skip and
// only, ages from the heatmap history and the table that keeps them, locks and chart
// levels.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_book.hpp"
#include "builder/families/builder_book_rig.hpp"
#include "builder/families/builder_book_util.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder_book {
namespace {

using namespace testrig;
using builder_ports4::BookResult;

constexpr double TICK = 0.25;
constexpr int64_t COL = 500;
using Side = std::map<int64_t, double>;

Side flat(int64_t lo, int64_t hi, double size) {
  Side s;
  for (int64_t t = lo; t <= hi; ++t) s[t] = size;
  return s;
}

std::shared_ptr<LiveBook> book_of(const Side& bids, const Side& asks) {
  auto b = std::make_shared<LiveBook>();
  for (auto it = bids.rbegin(); it != bids.rend(); ++it) b->bids.push_back({it->first * TICK, it->second});
  for (const auto& [t, s] : asks) b->asks.push_back({t * TICK, s});
  return b;
}

// Bids 400..370 of 10 with the wall 396..394 (80, 90, 85) and 200 at 384; asks 401..420 of 10.
Side wall_bids() {
  Side b = flat(370, 400, 10);
  b[396] = 80, b[395] = 90, b[394] = 85, b[384] = 200;
  return b;
}
const Side ASKS = flat(401, 420, 10);

domhistory::DomColumn column(int64_t ts, const Side& bids, const Side& asks, double last = 0) {
  domhistory::FlatBook b, a;
  for (auto it = bids.rbegin(); it != bids.rend(); ++it) b.push_back(it->first), b.push_back(static_cast<int64_t>(it->second));
  for (const auto& [t, s] : asks) a.push_back(t), a.push_back(static_cast<int64_t>(s));
  domhistory::DomColumn c;
  c.ts = ts;
  c.last = last;
  c.bids = std::make_shared<const domhistory::FlatBook>(std::move(b));
  c.asks = std::make_shared<const domhistory::FlatBook>(std::move(a));
  return c;
}

// Columns every 500 ms from `first` up to `now` (the newest one still open).
using ColFn = std::function<domhistory::DomColumn(int64_t ts)>;
std::shared_ptr<DomPayload> history(int64_t first, int64_t now, const ColFn& fn, int64_t col_ms = COL) {
  auto d = std::make_shared<DomPayload>();
  d->tick = TICK;
  d->colMs = col_ms;
  for (int64_t ts = first; ts <= now; ts += col_ms) d->cols.push_back(fn(ts));
  d->first = d->cols.front().ts;
  d->last = d->cols.back().ts;
  return d;
}

// A context: the live book, the heatmap history (or none), last price 100.25.
ContextPtr ctx_of(int64_t now, std::shared_ptr<LiveBook> book, std::shared_ptr<DomPayload> dom = nullptr,
                  int64_t session = T0) {
  auto c = market(now);
  c.live(100.25).part("meta", {{"sessionStart", session}}).payload("book", std::move(book));
  if (dom) c.payload("dom", std::move(dom));
  return c.build();
}

const std::vector<std::string> BAND = {"found", "near", "far", "peak", "size", "ratio", "dist", "width", "liquid", "dark"};
const std::vector<std::string> MISC = {"avg", "front", "thin", "vacuum"};
const std::vector<std::string> AGE = {"ageMin", "old", "lid"};

const json& age_table(Rig& r) { return r.rt.state["x"]["age"]; }

// ---------------------------------------------------------------------------
// Registration, locks and chart levels

TEST(BookScan, RegistrationNeedsAndLocks) {
  const builder::Engine& e = builder::engine();
  EXPECT_EQ(e.port_of_type.at("bookscan"), "bookx");
  EXPECT_FALSE(e.event_type_set.count("bookscan"));
  const json n = builder::needs_of(strategy("N", J({node("a", "bookscan")}), json::array(), "NQ", "5m")).to_json();
  EXPECT_EQ(n["book"], true);
  EXPECT_EQ(n["domMin"], DOM_MINUTES);
  EXPECT_EQ(n["tape"], 0);
  EXPECT_EQ(n["big"], false);

  // book comes before dom in the lock order; an absent key counts as met.
  struct Case {
    json rights;
    std::map<std::string, std::string> need;  // type -> need ("" = unlocked)
  };
  const std::vector<Case> cases = {
      {{{"book", false}},
       {{"book", "book"}, {"bookscan", "book"}, {"levelwatch", "book"}, {"pulse", ""}, {"footprint", ""}}},
      {{{"dom", false}}, {{"book", ""}, {"bookscan", "dom"}, {"levelwatch", "dom"}, {"pulse", "dom"}, {"footprint", ""}}},
      {{{"book", false}, {"dom", false}},
       {{"book", "book"}, {"bookscan", "book"}, {"levelwatch", "book"}, {"pulse", "dom"}}},
      {json::object(), {{"book", ""}, {"bookscan", ""}, {"levelwatch", ""}, {"pulse", ""}}},
  };
  for (const auto& c : cases)
    for (const auto& [type, need] : c.need) {
      const auto lock = builder::node_lock(type, json::object(), &c.rights);
      EXPECT_EQ(lock.locked, !need.empty()) << type << " " << c.rights.dump();
      EXPECT_EQ(lock.need, need) << type << " " << c.rights.dump();
      if (need == "dom") {
        EXPECT_EQ(lock.reason, "Needs heatmap history for this market.");
      }
    }
  // The rule picks the defaults of x-fold and surroundings.
  auto norm = [](const char* rule) {
    return builder::validate_strategy(strategy("N", J({node("a", "bookscan", {{"rule", rule}})}), json::array()))
        .strategy["nodes"][0]["params"];
  };
  EXPECT_EQ(norm("thick")["xfold"], 1.5);
  EXPECT_EQ(norm("thick")["envK"], 5);
  EXPECT_EQ(norm("wall")["envK"], 1);
  EXPECT_EQ(norm("wallside")["envK"], 4);
  EXPECT_EQ(norm("band")["xfold"], 5.0);
}

TEST(BookScan, ChartLevelOnTheNearEdgeIsHiddenWhileNothingIsFound) {
  json doc = strategy("C", J({node("s", "bookscan", {{"rank", 2}}), node("c", "chartlevel")}),
                      J({link("l", "s", "near", "c", "price")}));
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  auto reason = [&](const ContextPtr& ctx) {
    Runtime rt;
    const int64_t now = static_cast<int64_t>(*ctx->dataNow);
    auto res = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, now, &ports);
    std::map<std::string, std::string> missing;
    auto lines = builder::chart_levels(doc, *res, 2, &missing);
    EXPECT_TRUE(lines.empty());
    return std::pair{value_word(res->value("s", "found")), missing["c"]};
  };
  // One band and rank 2: nothing in reach when the book is known far enough ...
  Side deep = flat(350, 400, 10);
  deep[396] = 200;
  EXPECT_EQ(reason(ctx_of(T0, book_of(deep, ASKS))), (std::pair<std::string, std::string>{"F", "hidden"}));
  // ... unknown when it is not.
  Side shallow = flat(394, 400, 10);
  shallow[396] = 200;
  EXPECT_EQ(reason(ctx_of(T0, book_of(shallow, ASKS))), (std::pair<std::string, std::string>{"?", "unknown"}));
  // Rank 1 finds it: a line at the near edge.
  doc["nodes"][0]["params"]["rank"] = 1;
  Runtime rt;
  auto res = builder::evaluate(doc, CtxBuilder::view_of(ctx_of(T0, book_of(deep, ASKS))), rt, T0, &ports);
  auto lines = builder::chart_levels(doc, *res, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].price, 99.0);
}

// ---------------------------------------------------------------------------
// The live book

TEST(BookScan, WallBookGoldenWithoutHistory) {
  Rig r("bookscan", json::object());
  EXPECT_EQ(r.at(ctx_of(T0, book_of(wall_bids(), ASKS)), BAND), "T 99 98.5 98.75 255 8.5 5 3 99.25 F");
  EXPECT_EQ(r.at(ctx_of(T0, book_of(wall_bids(), ASKS)), MISC), "10 10 0 F");
  EXPECT_EQ(r.at(ctx_of(T0, book_of(wall_bids(), ASKS)), AGE), "? ? ?");
  EXPECT_TRUE(r.noted("Book scanner (x): no heatmap history for this market"));
  // Rank 2 is the single level of 200; the ask side holds nothing.
  Rig second("bookscan", {{"rank", 2}});
  EXPECT_EQ(second.at(ctx_of(T0, book_of(wall_bids(), ASKS)), {"found", "near", "size", "ratio", "dist"}),
            "T 96 200 20 17");
  Rig asks("bookscan", {{"side", "above"}});
  EXPECT_EQ(asks.at(ctx_of(T0, book_of(wall_bids(), flat(401, 460, 10))), {"found", "front"}), "F 10");
}

TEST(BookScan, RefusalsLeaveEveryOutputUnknown) {
  std::vector<std::string> all = BAND;
  all.insert(all.end(), MISC.begin(), MISC.end());
  const std::string none = "? ? ? ? ? ? ? ? ? ? ? ? ? ?";
  struct Case {
    const char* what;
    std::function<ContextPtr()> ctx;
    bool wire_ref;
    const char* note;
  };
  Side crossed = wall_bids();
  crossed[402] = 10;  // a bid above the best ask
  const std::vector<Case> cases = {
      {"crossed", [&] { return ctx_of(T0, book_of(crossed, ASKS)); }, false, "crossed book"},
      {"empty", [&] { return ctx_of(T0, book_of({}, ASKS)); }, false, "the book is empty"},
      {"no book", [&] { return market(T0).live(100.25).build(); }, false, "no live depth for this market"},
      {"book not a record", [&] { return market(T0).live(100.25).part("book", J({1, 2})).build(); }, false,
       "no live depth for this market"},
      {"no quote", [&] { return market(T0).payload("book", book_of(wall_bids(), ASKS)).build(); }, false,
       "no fresh live quote"},
      {"ref unknown", [&] { return ctx_of(T0, book_of(wall_bids(), ASKS)); }, true, "reference price unknown"},
  };
  for (const auto& c : cases) {
    Rig r("bookscan", json::object(), {}, c.wire_ref ? std::vector<std::string>{"ref"} : std::vector<std::string>{});
    EXPECT_EQ(r.at(c.ctx(), all), none) << c.what;
    EXPECT_TRUE(r.noted(c.note)) << c.what;
  }
  // Without the port every output is unknown too.
  Rig r("bookscan", json::object());
  r.ports.clear();
  EXPECT_EQ(r.at(ctx_of(T0, book_of(wall_bids(), ASKS)), all), none);
  EXPECT_TRUE(r.noted("port_missing"));
}

TEST(BookScan, JsonBookAndWiredReference) {
  json bids = json::array(), asks = json::array();
  for (const auto& [t, s] : wall_bids()) bids.push_back(J({t * TICK, s}));
  for (const auto& [t, s] : ASKS) asks.push_back(J({t * TICK, s}));
  bids.push_back("junk");
  Rig r("bookscan", json::object(), {}, {"ref"});
  r.num("ref", T0, 98.75);  // inside the wall: the walk starts at the reference
  auto ctx = market(T0).live(100.25).part("book", {{"bids", bids}, {"asks", asks}}).build();
  EXPECT_EQ(r.at(ctx, {"found", "near", "far", "dist", "liquid"}), "T 98.75 98.5 0 99");
}

TEST(BookScan, RankAndTheDepthOfTheBook) {
  Rig r("bookscan", {{"rank", 2}});
  Side deep = flat(350, 400, 10);
  deep[396] = 200;
  EXPECT_EQ(r.at(ctx_of(T0, book_of(deep, ASKS)), {"found", "near", "front"}), "F ? 10");
  // Known only 7 ticks below the reference (401 .. 394): nothing found is not certain.
  Side shallow = flat(394, 400, 10);
  shallow[396] = 200;
  EXPECT_EQ(r.at(ctx_of(T0, book_of(shallow, ASKS)), {"found", "near", "front"}), "? ? 10");
  EXPECT_TRUE(r.noted("Book scanner (x): the book shows only 7 ticks below"));
  Rig above("bookscan", {{"side", "above"}});
  EXPECT_EQ(above.at(ctx_of(T0, book_of(deep, flat(401, 405, 10))), {"found"}), "?");
  EXPECT_TRUE(above.noted("the book shows only 4 ticks above"));
}

TEST(BookScan, ThinLevelsAndVacuum) {
  struct Case {
    Side bids;
    int64_t minThin;
    const char* want;  // thin vacuum
  };
  auto with = [](std::map<int64_t, double> front) {
    Side b = flat(370, 400, 10);
    for (const auto& [t, s] : front) b[t] = s;
    return b;
  };
  const std::vector<Case> cases = {
      {with({{400, 2}, {399, 2}}), 2, "2 T"},
      {with({{400, 2}}), 2, "1 F"},
      {with({}), 2, "0 F"},
      {{{400, 2}, {399, 2}}, 3, "2 ?"},  // every known level in front is thin: a lower bound
      {{{400, 2}, {399, 2}}, 2, "2 T"},
  };
  for (const auto& c : cases) {
    Rig r("bookscan", {{"minThin", c.minThin}});
    EXPECT_EQ(r.at(ctx_of(T0, book_of(c.bids, ASKS)), {"thin", "vacuum"}), c.want) << json(c.bids).dump();
  }
}

TEST(BookScan, BandsBeyondTheLiveBook) {
  // Bids 400..398 only, 200 at 398: five of the ten surrounding levels are out of view.
  const Side shallow = {{400, 10}, {399, 10}, {398, 200}};
  Rig r("bookscan", json::object());
  EXPECT_EQ(r.at(ctx_of(T0, book_of(shallow, ASKS)), {"found", "near"}), "? ?");
  EXPECT_TRUE(r.noted("surroundings out of view"));
  // Levels a column showed 2.5 minutes ago fill them in: the band is found with its
  // edges but no age.
  const int64_t now = T0 + 600000;
  auto dom = std::make_shared<DomPayload>();
  dom->tick = TICK;
  dom->cols = {column(now - 200000, flat(380, 400, 10), ASKS), column(now - 150000, flat(380, 400, 10), ASKS),
               column(now - 1000, shallow, ASKS)};
  Rig seen("bookscan", {{"outOfView", "lastSeen"}});
  EXPECT_EQ(seen.at(ctx_of(now, book_of(shallow, ASKS), dom), {"found", "near", "size", "ageMin", "old", "lid"}),
            "T 99.5 200 ? ? ?");
  EXPECT_TRUE(seen.noted("Book scanner (x): band partly out of view (last seen 2 min ago)"));
}

// ---------------------------------------------------------------------------
// Ages

// A history from `first` to `now` in which the wall 396..394 stands from `born` on
// (flat bids before), and the level of 200 at 384 from `born384` on; a print at
// `print_px` in the column at `print_ts`.
struct Hist {
  int64_t first, born;
  int64_t print_ts = 0;
  double print_px = 0;
  int64_t born384 = std::numeric_limits<int64_t>::max();
  std::shared_ptr<DomPayload> at(int64_t now, int64_t col_ms = COL) const {
    return history(first, now, [this](int64_t ts) {
      Side b = flat(360, 400, 10);
      if (ts >= born) b[396] = 80, b[395] = 90, b[394] = 85;
      if (ts >= born384) b[384] = 200;
      return column(ts, b, ASKS, ts == print_ts ? print_px : 0);
    }, col_ms);
  }
};

Side bids_with_both() {
  Side b = flat(360, 400, 10);
  b[396] = 80, b[395] = 90, b[394] = 85, b[384] = 200;
  return b;
}

TEST(BookScan, AgeOldAndLid) {
  const int64_t born = T0 + 360000;
  struct Case {
    const char* what;
    Hist h;
    int64_t now;
    double oldMin;
    const char* want;  // ageMin old lid
    const char* note;
  };
  const std::vector<Case> cases = {
      {"exactly oldMin", {T0, born}, born + 300000, 5.0, "5 T F", nullptr},
      {"one second short, complete", {T0, born}, born + 299000, 5.0, "4.9833 F F", nullptr},
      // the price touched the near edge (99.00) four minutes before the wall came
      {"a lid", {T0, born, born - 240000, 99.0}, born + 60000, 5.0, "1 F T", nullptr},
      // a print above the near edge is no lid
      {"no lid", {T0, born, born - 240000, 99.25}, born + 60000, 5.0, "1 F F", nullptr},
      // the history starts two minutes before the wall: the lid window is not covered
      {"lid window not covered", {born - 120000, born}, born + 60000, 1.0, "1 T ?", nullptr},
      {"history too short", {born, born}, born + 180000, 5.0, "3 ? ?", "heatmap history shorter than 5 min"},
      {"history too short, 2.5", {born, born}, born + 120000, 2.5, "2 ? ?", "heatmap history shorter than 2.5 min"},
      {"old though incomplete", {born, born}, born + 180000, 2.5, "3 T ?", nullptr},
  };
  for (const auto& c : cases) {
    Rig r("bookscan", {{"oldMin", c.oldMin}});
    Side b = flat(360, 400, 10);
    b[396] = 80, b[395] = 90, b[394] = 85;
    EXPECT_EQ(r.at(ctx_of(c.now, book_of(b, ASKS), c.h.at(c.now)), AGE), c.want) << c.what;
    if (c.note) {
      EXPECT_TRUE(r.noted(std::string("Book scanner (x): ") + c.note)) << c.what;
    } else {
      EXPECT_FALSE(r.noted("heatmap history shorter")) << c.what;
    }
  }
}

TEST(BookScan, LidsUnderSkipAndOnly) {
  // The wall 396..394 stood since the history began (its lid is unknown); the level at
  // 384 came 6 minutes ago, after a print at 96.00 (a lid) or without one (no lid).
  const int64_t first = T0, born384 = T0 + 400000, now = born384 + 360000;
  const Hist lid{first, first, born384 - 60000, 96.0, born384};
  const Hist nolid{first, first, 0, 0, born384};
  const std::vector<std::string> outs = {"found", "near", "lid", "ageMin", "old"};
  {
    // only: the unknown wall drops out; the level at 384 needs a seed of its own,
    // which waits for the next evaluation.
    Rig r("bookscan", {{"lids", "only"}});
    EXPECT_EQ(r.at(ctx_of(now, book_of(bids_with_both(), ASKS), lid.at(now)), outs), "? ? ? ? ?");
    EXPECT_TRUE(r.noted("lid unknown: the heatmap history does not reach back far enough"));
    EXPECT_TRUE(r.noted("Book scanner (x): building history"));
    EXPECT_EQ(r.at(ctx_of(now + 1000, book_of(bids_with_both(), ASKS), lid.at(now + 1000)), outs), "T 96 T 6.0167 T");
    EXPECT_FALSE(r.noted("building history"));
    EXPECT_EQ(age_table(r).size(), 2u);
  }
  {
    // only, and 384 is no lid: nothing kept, and an unknown candidate leaves found unknown.
    Rig r("bookscan", {{"lids", "only"}});
    r.at(ctx_of(now, book_of(bids_with_both(), ASKS), nolid.at(now)), outs);
    EXPECT_EQ(r.at(ctx_of(now + 1000, book_of(bids_with_both(), ASKS), nolid.at(now + 1000)), outs), "? ? ? ? ?");
  }
  for (const Hist* h : {&lid, &nolid}) {
    // skip: the first candidate's unknown lid makes every band output unknown.
    Rig r("bookscan", {{"lids", "skip"}});
    for (int64_t t : {now, now + 1000}) {
      EXPECT_EQ(r.at(ctx_of(t, book_of(bids_with_both(), ASKS), h->at(t)), outs), "? ? ? ? ?");
      EXPECT_EQ(r.out({"avg", "front"}), "10 10");
      EXPECT_TRUE(r.noted("lid unknown: the heatmap history does not reach back far enough"));
    }
  }
  {
    // skip with both known: a print at 98.00 before both came makes the wall a lid
    // (skipped) but not the level at 384, which is taken once its age is seeded.
    const Hist both{first, first + 300000, first + 200000, 98.0, first + 300000};
    Rig r("bookscan", {{"lids", "skip"}});
    EXPECT_EQ(r.at(ctx_of(now, book_of(bids_with_both(), ASKS), both.at(now)), outs), "? ? ? ? ?");
    EXPECT_TRUE(r.noted("building history"));
    EXPECT_EQ(r.at(ctx_of(now + 1000, book_of(bids_with_both(), ASKS), both.at(now + 1000)), outs), "T 96 F 7.6833 T");
  }
  {
    // Without a history lids cannot be judged.
    Rig r("bookscan", {{"lids", "skip"}});
    EXPECT_EQ(r.at(ctx_of(now, book_of(bids_with_both(), ASKS)), outs), "? ? ? ? ?");
    EXPECT_TRUE(r.noted("no heatmap history for this market"));
  }
}

TEST(BookScan, AtMostFiveLidChecks) {
  // Six single walls of 200 (rule "wall": x-fold of each direct neighbour), all born
  // after the price traded at 95.50, below every one of them: all lids.
  const int64_t born = T0 + 360000, now = born + 60000;
  Side b = flat(360, 400, 10);
  for (int64_t t : {398, 395, 392, 389, 386, 383}) b[t] = 200;
  auto dom_at = [&](int64_t t) {
    return history(T0, t, [&](int64_t ts) {
      return column(ts, ts >= born ? b : flat(360, 400, 10), ASKS, ts == born - 60000 ? 95.5 : 0);
    });
  };
  Rig r("bookscan", {{"lids", "skip"}, {"rule", "wall"}});
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    const int64_t t = now + (k - 1) * 1000;
    EXPECT_EQ(r.at(ctx_of(t, book_of(b, ASKS), dom_at(t)), {"found", "near"}), "? ?");
    // one new age an evaluation; the sixth candidate is never checked
    EXPECT_EQ(r.noted("building history"), k < 5);
    EXPECT_EQ(r.noted("Book scanner (x): too many lid checks"), k == 5);
    EXPECT_EQ(age_table(r).size(), static_cast<size_t>(k));
  }
}

TEST(BookScan, AgeTableContinuesExpiresAndForgets) {
  const int64_t born = T0 + 60000;
  const Hist h{T0, born};
  Side b = flat(360, 400, 10);
  b[396] = 80, b[395] = 90, b[394] = 85;
  auto keys = [](Rig& r) {
    std::string s;
    for (const auto& row : age_table(r)) s += (s.empty() ? "" : ",") + row[0].get<std::string>();
    return s;
  };
  const int64_t t1 = born + 600000;
  Rig r("bookscan", json::object());
  EXPECT_EQ(r.at(ctx_of(t1, book_of(b, ASKS), h.at(t1)), {"ageMin", "old"}), "10 T");
  const json e1 = age_table(r)[0][1];
  EXPECT_EQ(e1["since"], born);
  EXPECT_EQ(e1["checked"], t1 - COL);
  EXPECT_EQ(e1["lo"], 394);
  EXPECT_EQ(e1["hi"], 396);

  // A forward step keeps the age and moves the check; a band that grew keeps its entry.
  Side grown = b;
  grown[397] = 85;  // the peak stays at 395
  const int64_t t2 = t1 + 120000 - COL;  // exactly 120000 ms after the last check
  EXPECT_EQ(r.at(ctx_of(t2, book_of(grown, ASKS), h.at(t2)), {"near", "ageMin"}), "99.25 11.9917");
  EXPECT_EQ(keys(r), "1");
  EXPECT_EQ(age_table(r)[0][1]["checked"], t2 - COL);
  EXPECT_EQ(age_table(r)[0][1]["hi"], 397);
  EXPECT_EQ(age_table(r)[0][1]["since"], born);

  // More than 120000 ms without a check: seeded again.
  const int64_t t3 = t2 + 120001 - COL;
  r.at(ctx_of(t3, book_of(b, ASKS), h.at(t3)), {"ageMin"});
  EXPECT_EQ(keys(r), "2");

  // A history that no longer holds the last checked column: seeded again.
  const int64_t t4 = t3 + 1000;
  const Hist cut{t3 + 500, born};
  EXPECT_EQ(r.at(ctx_of(t4, book_of(b, ASKS), cut.at(t4)), {"ageMin", "old"}), "0.0083 ?");
  EXPECT_EQ(keys(r), "3");

  // Another column width is a new grid: the table is emptied.
  const int64_t t5 = t4 + 1000;
  r.at(ctx_of(t5, book_of(b, ASKS), h.at(t5, 250)), {"ageMin"});
  EXPECT_EQ(keys(r), "4");

  // A new session forgets every age and starts counting again.
  const int64_t t6 = t5 + 1000;
  EXPECT_EQ(r.at(ctx_of(t6, book_of(b, ASKS), h.at(t6), T0 + 1), {"old"}), "T");
  EXPECT_EQ(keys(r), "1");
  EXPECT_EQ(r.rt.state["x"]["evals"], 1);
}

TEST(BookScan, AgeTableKeepsSixteenLeastUsedOut) {
  // The table alone, with a port that answers a fixed age.
  auto dom = std::make_shared<DomPayload>();
  dom->tick = TICK;
  dom->cols = {column(T0, {}, {}), column(T0 + COL, {}, {})};
  int calls = 0;
  const builder::PortFn port = [&](const builder::PortCall& call) {
    ++calls;
    auto r = std::make_shared<BookResult>();
    r->data = {{"since", T0}, {"complete", true}, {"lid", false}, {"checkedTs", T0}, {"badFrom", 0},
               {"bridged", call.named("fromTs") != nullptr}};
    return builder::PortArg(std::shared_ptr<const BookResult>(r));
  };
  auto view = CtxBuilder::view_of(market(T0).build());
  builder::Ev ev;
  ev.ctx = &view;
  ev.tick = TICK;
  ev.data_now = T0 + 1000;
  builder::PNode n;
  n.id = "x";
  n.label = "Book scanner";
  json st = {{"evals", 0}, {"age", json::array()}};
  int budget = 100;
  auto band = [](int64_t near) { return json{{"near", near}, {"far", near - 1}, {"peak", near}}; };
  for (int64_t i = 1; i <= 16; ++i) {
    st["evals"] = i;
    EXPECT_EQ(_band_age(ev, n, port, st, dom, band(400 - 3 * i), &budget)["used"], i);
  }
  EXPECT_EQ(st["age"].size(), 16u);
  // The first band is used again (a forward step: overlap with its far edge).
  st["evals"] = 17;
  EXPECT_EQ(_band_age(ev, n, port, st, dom, band(396), &budget)["bridged"], true);
  EXPECT_EQ(_age_entry(st, 395, 395), "1");
  st["evals"] = 18;
  _band_age(ev, n, port, st, dom, band(300), &budget);
  EXPECT_EQ(st["age"].size(), 16u);
  EXPECT_EQ(st["age"][0][0], "1");
  EXPECT_EQ(st["age"][1][0], "3");  // the least used, "2", went
  EXPECT_EQ(st["age"].back()[0], "17");
  EXPECT_EQ(calls, 18);
  EXPECT_EQ(budget, 100 - 17);
  // A spent budget refuses a seed with a note, and no entry is made.
  budget = 0;
  EXPECT_EQ(_band_age(ev, n, port, st, dom, band(200), &budget)["pending"], true);
  EXPECT_EQ(ev.notes.back(), "Book scanner (x): building history");
  EXPECT_EQ(calls, 18);
}

TEST(BookScan, JsonHistoryReadsLikeTheTypedOne) {
  const int64_t born = T0 + 60000, now = born + 420000;
  const Hist h{T0, born};
  auto typed = h.at(now);
  json dom = {{"tick", TICK}, {"colMs", COL}, {"first", T0}, {"cols", domhistory::columns_json(typed->cols)},
              {"recording", {{"generation", 3}}}};
  Side b = flat(360, 400, 10);
  b[396] = 80, b[395] = 90, b[394] = 85;
  Rig r("bookscan", json::object());
  auto ctx = market(now).live(100.25).part("meta", {{"sessionStart", T0}}).payload("book", book_of(b, ASKS)).part("dom", dom).build();
  EXPECT_EQ(r.at(ctx, AGE), "7 T ?");  // the lid window reaches before the history
  // A new recording generation is a new grid.
  dom["recording"]["generation"] = 4;
  auto ctx2 = market(now + 1000).live(100.25).part("meta", {{"sessionStart", T0}}).payload("book", book_of(b, ASKS)).part("dom", dom).build();
  r.at(ctx2, AGE);
  EXPECT_EQ(age_table(r)[0][0], "2");

  // The parsed history is made once per context part: every strategy of the market
  // hands the port the same object (one seed budget), and a new part is parsed anew.
  auto parsed = [](const ContextPtr& c) {
    auto view = CtxBuilder::view_of(c);
    builder::Ev ev;
    ev.ctx = &view;
    ev.tick = TICK;
    builder::PNode n;
    return _dom_payload(ev, _dom(ev, n, false));
  };
  auto a = parsed(ctx2), again = parsed(ctx2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), again.get());
  EXPECT_EQ(a->cols.size(), typed->cols.size());
  EXPECT_EQ(*a->cols.back().bids, *typed->cols.back().bids);
  EXPECT_NE(parsed(ctx).get(), a.get());
}

}  // namespace
}  // namespace qzv::builder_book
