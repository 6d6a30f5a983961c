// One synthetic hour of prints replayed second by second through a strategy with the
// order-book family's four nodes feeding alerts: the rolling window stays equal to a
// fresh aggregation, zone breaks ring only on new closes after the seed, and the
// absorption trigger rings at most once per setup.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "builder/builder.hpp"
#include "builder/builder_book.hpp"
#include "builder/builder_book_util.hpp"
#include "builder/builder_testfam.hpp"
#include "market/series.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder_book {
namespace {

using namespace builder::testfam;
using qzv::testing::CtxBuilder;

constexpr int64_t T0 = 1767618000000;
constexpr double TICK = 0.25;

struct Print {
  int64_t ts;
  int64_t t;  // tick
  int64_t q;
  int side;
};

// Five prints a second on a 10-minute wave of 20 ticks: buyers lead on the way up,
// sellers on the way down, with every fourth print against the move and a big trade
// now and then.
std::vector<Print> hour() {
  std::vector<Print> out;
  int64_t n = 0;
  for (int64_t s = 0; s < 3600; ++s)
    for (int64_t k = 0; k < 5; ++k, ++n) {
      const double ph = 2 * std::numbers::pi * static_cast<double>(s) / 600.0;
      const int64_t t = 400 + std::llround(20 * std::sin(ph)) + (s * 7 + k * 3) % 3 - 1;
      int side = std::cos(ph) >= 0 ? 1 : -1;
      if (n % 4 == 3) side = -side;
      const int64_t q = n % 97 == 0 ? 40 : 1 + (s * 13 + k * 7) % 5;
      out.push_back({T0 + s * 1000 + k * 200, t, q, side});
    }
  return out;
}

std::string b3(const Value& v) {
  if (auto b = builder::bool_of(v)) return *b ? "T" : "F";
  if (auto d = builder::num_of(v)) return std::to_string(*d);
  return "?";
}

TEST(BookReplay, OneHourSecondBySecond) {
  const auto prints = hour();
  auto eng = builder::build_engine({book_family()});
  builder::Ports ports{{"bookx", builder_ports4::book_port}};
  json nodes = J({node("fp", "footprint", {{"window", "rolling"}, {"seconds", 60}}),
                  node("fz", "fpzones", {{"tf", "1m"}, {"minVol", 20}}),
                  node("ab", "absorb", {{"window", "rolling"}, {"seconds", 300}, {"beyondTicks", 3}, {"xfold", 1.2}, {"minSidePct", 55}, {"exhaustBelow", 60}, {"exhaustAt", "extreme"}}),
                  node("bs", "bubbleseq", {{"minQty", 40}, {"side", "sell"}}),
                  node("a1", "alert", {{"cooldownSec", 10}}), node("a2", "alert", {{"cooldownSec", 10}}),
                  node("a3", "alert", {{"cooldownSec", 10}})});
  json links = J({link("l1", "fz", "broken", "a1", "when"), link("l2", "ab", "trigger", "a2", "when"),
                  link("l3", "bs", "newBubble", "a3", "when")});
  const json doc = strategy("R", nodes, links, "NQ", "1m");
  builder::Runtime rt;

  std::map<int64_t, std::pair<int64_t, int64_t>> profile;  // tick -> sold, bought
  auto closed = std::make_shared<std::vector<series::Bar>>();
  std::optional<series::Bar> live;
  json big = json::array();
  double max_sell = 0, max_buy = 0;
  size_t next = 0;
  int breaks = 0, triggers = 0, bubbles = 0;
  std::set<std::string> rang;  // setup keys that rang
  for (int64_t s = 0; s < 3600; ++s) {
    const int64_t now = T0 + s * 1000 + 800;
    const size_t closed_before = closed->size();
    size_t new_sells = 0;
    for (; next < prints.size() && prints[next].ts <= now; ++next) {
      const Print& p = prints[next];
      const int64_t minute = T0 + (p.ts - T0) / 60000 * 60000;
      if (live && live->ts != minute) {
        auto bars = std::make_shared<std::vector<series::Bar>>(*closed);
        bars->push_back(*live);
        closed = bars;
        live.reset();
      }
      const double px = static_cast<double>(p.t) * TICK;
      if (!live) live = series::Bar(minute, px);
      live->close = px;
      const auto [sold, bought] = builder_ports4::split(p.q, p.side);
      series::Cell& c = live->levels.at(p.t);
      c.sell += sold, c.buy += bought, c.prints += 1;
      profile[p.t].first += sold;
      profile[p.t].second += bought;
      if (p.q >= 40) {
        big.push_back({{"ts", p.ts}, {"p", px}, {"q", p.q}, {"s", p.side}});
        if (p.side < 0) max_sell = std::max(max_sell, double(p.q)), ++new_sells;
        else max_buy = std::max(max_buy, double(p.q));
      }
    }
    auto tape = std::make_shared<TapeSlice>();
    for (size_t i = 0; i < next; ++i) {
      tape->ts.push_back(prints[i].ts);
      tape->px.push_back(static_cast<double>(prints[i].t) * TICK);
      tape->qty.push_back(prints[i].q);
      tape->side.push_back(prints[i].side);
    }
    tape->from = tape->cover = T0;
    tape->gen = 1;
    json rows = json::array();
    for (const auto& [t, sb] : profile) rows.push_back({t, sb.first, sb.second});
    const double last = static_cast<double>(prints[next - 1].t) * TICK;
    CtxBuilder cb("NQ");
    cb.tick(TICK).decimals(2).data_now(now).live(last).payload("tape", tape);
    cb.part("profile", {{"levels", rows}, {"from", T0}}).part("meta", {{"sessionStart", T0}});
    cb.part("big", big).part("bigMax", {{"session", T0}, {"sell", max_sell}, {"buy", max_buy}});
    auto ctx = std::make_shared<builder::EvalContext>(*cb.build());
    auto e = std::make_shared<builder::BarsEntry>();
    e->tf = "1m";
    e->tick = TICK;
    e->bars = closed;
    if (!closed->empty()) e->lastClosedTs = closed->back().ts;
    builder::BarRow lr;
    lr.ts = live->ts;
    e->liveBar = std::make_shared<const builder::BarRow>(lr);
    auto map = std::make_shared<builder::BarsMap>();
    (*map)["1m"] = e;
    ctx->bars = map;
    auto res = builder::evaluate(doc, CtxBuilder::view_of(ctx), rt, now, &ports, eng.get());

    // The rolling window equals a fresh aggregation of the last 60 s at the live price.
    const int64_t pt = builder_ports4::price_tick(last, TICK);
    int64_t want_s = 0, want_b = 0;
    for (size_t i = 0; i < next; ++i)
      if (prints[i].ts >= now - 60000 && prints[i].t == pt) {
        const auto [so, bo] = builder_ports4::split(prints[i].q, prints[i].side);
        want_s += so, want_b += bo;
      }
    // (before a minute has passed the tape does not reach back to the window start)
    if (s >= 60) {
      ASSERT_EQ(b3(res->value("fp", "sold")), std::to_string(double(want_s))) << "at " << s;
      ASSERT_EQ(b3(res->value("fp", "bought")), std::to_string(double(want_b))) << "at " << s;
    }
    // Zone breaks ring only on a new close, never at the seed.
    if (b3(res->value("fz", "broken")) == "T") {
      ++breaks;
      EXPECT_GT(closed->size(), closed_before) << "at " << s;
      EXPECT_GT(s, 2);
    }
    // Each absorption setup (node tick, origin tick, origin time) rings once: the key
    // the trigger records is one that never rang before.
    if (b3(res->value("ab", "trigger")) == "T") {
      ++triggers;
      const json& fired = rt.state.at("ab").at("fired");
      ASSERT_FALSE(fired.empty());
      EXPECT_TRUE(rang.insert(fired.back().dump()).second) << "at " << s;
      EXPECT_EQ(builder_ports4::price_tick(*builder::num_of(res->value("ab", "nodePrice")), TICK), fired.back()[0]);
    }
    // A new sell bubble is reported in the evaluation that first sees it.
    const bool nb = b3(res->value("bs", "newBubble")) == "T";
    if (s > 0) EXPECT_EQ(nb, new_sells > 0) << "at " << s;
    else EXPECT_FALSE(nb);
    bubbles += nb;
    for (const auto& f : res->fired) {
      const std::string src = f.nodeId == "a1" ? "fz" : f.nodeId == "a2" ? "ab" : "bs";
      const char* out = f.nodeId == "a1" ? "broken" : f.nodeId == "a2" ? "trigger" : "newBubble";
      EXPECT_EQ(b3(res->value(src, out)), "T") << f.nodeId << " at " << s;
    }
  }
  EXPECT_GT(breaks, 0);
  EXPECT_GT(bubbles, 0);
  EXPECT_GT(triggers, 0);
  std::printf("replay: %d zone breaks, %d absorption triggers, %d new sell bubbles\n", breaks, triggers, bubbles);
}

}  // namespace
}  // namespace qzv::builder_book
