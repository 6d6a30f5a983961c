// The builder's market context over real market states: the notes of missing
// parts, the typed heatmap and tape, the market order's back-off, and the row cache
// that reads only newly closed bars.
#include "app/builder_ctx.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "builder/engine/builder_ind.hpp"
#include "builder/engine/builder_payloads.hpp"
#include "market/hub.hpp"
#include "market/series.hpp"

namespace qzv::app {
namespace {

namespace asio = boost::asio;

// T0 is also a whole minute (29543910 × 60000), so prints placed whole minutes before it fall on
// the start of one-minute bars.
constexpr int64_t T0 = 1772634600000;  // a Wednesday, in session
constexpr int64_t MIN = 60000;

struct CtxFixture : ::testing::Test {
  config::Settings settings;
  int64_t wall = T0;
  // The hub takes settings on construction and reads wall through its clock, so both members stand
  // before it. A test moves the hub's and the context's time together by assigning wall.
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return wall; };
                 return env;
               }()};
  asio::io_context io;
  std::vector<std::pair<int64_t, std::string>> orders;  // (when, root)
  int64_t rows_calls = 0, rows_bars = 0;
  json forecast = nullptr;
  std::shared_ptr<BuilderCtx> ctx;

  CtxFixture() {
    hub.feed = json{{"source", "nt8"}, {"connected", true}};
    BuilderCtxDeps d;
    d.hub = &hub;
    d.settings = &settings;
    d.feed_status = [this] { return hub.feed; };
    d.clock = [this] { return wall; };
    d.forecast_payload = [this](const std::string&) { return forecast; };
    // Notes when a root was ordered and sends nothing, so the back-off test can read the order
    // times from the list.
    d.request_root = [this](std::string, std::string root) -> tasks::Task<std::string> {
      orders.emplace_back(wall, root);
      co_return std::string();
    };
    // The work is queued on io and runs only while io.run() is turning. co_spawn keeps the lambda,
    // and with it the captured work, until the coroutine ends.
    d.spawn = [this](std::function<tasks::Task<void>()> work) {
      asio::co_spawn(io, [work]() -> tasks::Task<void> { co_await work(); }, asio::detached);
    };
    // Counts calls and bars before handing them to the engine's own rows_of: the rows stay real,
    // while the counters show how much the cache saved.
    d.rows_of = [this](const std::vector<series::Bar>& bars) {
      ++rows_calls;
      rows_bars += static_cast<int64_t>(bars.size());
      return builder_ind::rows_of(bars);
    };
    ctx = std::make_shared<BuilderCtx>(std::move(d));
  }

  // Prints stand step_ms apart and end one step before T0: 600 prints at 1000 ms run from T0 - 600
  // s to T0 - 1 s. Prices cycle through seven values from 20000.00 to 20001.50, and the side
  // alternates.
  std::shared_ptr<hub::SymbolState> market(const std::string& contract, int64_t prints, int64_t step_ms) {
    auto s = hub.ensure_symbol(contract);
    for (int64_t i = 0; i < prints; ++i) {
      const int64_t ts = T0 - (prints - i) * step_ms;
      s->add_trade(ts, 20000.0 + static_cast<double>(i % 7) * 0.25, 1, i % 2 ? 1 : -1, true, 0, 0, ts);
    }
    return s;
  }
  // Runs one context build to its end. The coroutine may capture locals by reference because
  // io.run() returns only after it is done. An exception in the build is dropped by detached and
  // shows up as a null result.
  builder::ContextPtr build(builder::Needs needs, json rights = json::object(), std::string purpose = "tick") {
    builder::ContextPtr out;
    auto frozen = std::make_shared<const json>(rights);
    asio::co_spawn(io, [&]() -> tasks::Task<void> {
      auto task = ctx->build("trader1", needs, frozen, purpose);
      out = co_await std::move(task);
    }, asio::detached);
    // io stays stopped after it has run out of work, so a further run() needs restart() first.
    // This run also drains background tasks the build spawned on io, after the context has been
    // handed back.
    io.restart();
    io.run();
    return out;
  }
  static builder::Needs needs(const std::string& root) {
    builder::Needs n;
    n.root = root;
    return n;
  }
  static bool has_note(const builder::EvalContext& c, const std::string& text) {
    return std::find(c.notes.begin(), c.notes.end(), text) != c.notes.end();
  }
};

// The lower-case root also checks that the context holds it in upper case. A root that is not
// known must not reach the order hook either.
TEST_F(CtxFixture, AnUnknownRootGivesOnlyTheFirstPartsAndOneNote) {
  auto c = build(needs("xyz"));
  EXPECT_EQ(c->root, "XYZ");
  EXPECT_EQ(c->notes, std::vector<std::string>{"XYZ is not a known market"});
  EXPECT_FALSE(c->tick);
  EXPECT_EQ(c->decimals, 2);
  EXPECT_FALSE(c->live);
  EXPECT_TRUE(orders.empty());
}

TEST_F(CtxFixture, NotesOfMissingPartsAndTheTypedPayloads) {
  auto s = market("NQ 03-26", 600, 1000);
  builder::Needs n = needs("NQ");
  // Asked as "5M" on purpose: the bars entry is keyed by the spelling of the need, while the
  // series, the note and the entry's tf use "5m".
  n.ask_tf("5M", 20);
  n.profile = n.book = n.forecast = n.speed = true;
  n.dom = 300;
  // Twice BUILDER_TAPE_MAX_S, so the slice checked below has to be cut to 3600 s. The 600 prints
  // cover only ten minutes and all stay inside it.
  n.extra["tape"] = 7200;
  const json rights = {{"tv", false}, {"cboe", false}};
  auto c = build(n, rights);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->symbol, "NQ 03-26");
  EXPECT_TRUE(has_note(*c, "NQ 5m bars are being built"));
  EXPECT_FALSE(c->bars && c->bars->count("5M")) << "no entry while the series is built";
  EXPECT_TRUE(has_note(*c, "no live depth (Level 2) for NQ"));
  EXPECT_TRUE(has_note(*c, "NQ: no statistical forecast yet"));
  ASSERT_TRUE(c->speed);
  EXPECT_TRUE(c->speed->is_array()) << "the tape speed is a list of windows";
  EXPECT_EQ(*c->rights, rights);
  EXPECT_NE(c->rights.get(), nullptr);

  // The heatmap and the tape only as typed payloads.
  EXPECT_FALSE(c->dom);
  EXPECT_FALSE(c->tape);
  const auto* dom = dynamic_cast<const builder::DomPayload*>(c->payloads.at("dom").get());
  ASSERT_TRUE(dom);
  EXPECT_EQ(dom->generation, s->dom().generation());
  const auto* tape = dynamic_cast<const builder::TapeSlice*>(c->payloads.at("tape").get());
  ASSERT_TRUE(tape);
  EXPECT_EQ(*tape->to - *tape->from, 3600 * 1000) << "a 7200 s tape covers 3600 s";
  EXPECT_EQ(tape->size(), 600u);
  // The two needs have different units: 300 s of dom become 11 minutes of history, while a domMin
  // of 20 stays 20.
  EXPECT_EQ(_builder_dom_minutes(300, 0), 11);
  EXPECT_EQ(_builder_dom_minutes(0, 20), 20);

  // The background build installs the series; the next context has the entry under
  // the name the needs use.
  io.restart();
  io.run();
  ASSERT_TRUE(s->peek_series("5m"));
  c = build(n, rights);
  ASSERT_TRUE(c->bars && c->bars->count("5M"));
  EXPECT_EQ(c->bars->at("5M")->tf, "5m");

  settings.set("forecast_enabled", false);
  EXPECT_TRUE(has_note(*build(n), "the statistical forecast is switched off on this station"));
}

TEST_F(CtxFixture, ProfileViewTreatsZeroAsNotComputed) {
  auto [none, none_ticks] = _builder_profile_view(json{{"poc", 0}, {"vah", 0}, {"val", 0}}, 0.25, 2);
  EXPECT_TRUE(none.is_null());
  EXPECT_TRUE(none_ticks.is_null());
  // The payload counts in ticks: 80000 × 0.25 = 20000.0 and 80010 × 0.25 = 20002.5. A single zero
  // turns only its own price into null, where all zeros above make the whole view null.
  auto [prices, ticks] = _builder_profile_view(json{{"poc", 80000}, {"vah", 80010}, {"val", 0}}, 0.25, 2);
  EXPECT_EQ(prices, (json{{"poc", 20000.0}, {"vah", 20002.5}, {"val", nullptr}}));
  EXPECT_EQ(ticks["tickSize"], 0.25);
}

TEST_F(CtxFixture, AMarketWithoutPrintsIsOrderedWithBackOff) {
  const int64_t t0 = T0;
  // One build a second, as the builder would ask again and again; only the context's own back-off
  // may thin out the orders.
  for (int64_t s = 0; s <= 2300; ++s) {
    wall = t0 + s * 1000;
    auto c = build(needs("YM"));
    if (s == 0)
      EXPECT_TRUE(has_note(*c, "no YM prints reaching the station - ordered from NinjaTrader, waiting for prints"));
  }
  std::vector<int64_t> at;
  for (auto& [when, root] : orders) {
    EXPECT_EQ(root, "YM");
    at.push_back((when - t0) / 1000);
  }
  // Five waits of 30 s come first, then the wait doubles: 60, 120, 240, 480. The next would be 960
  // s and is held at 600 s (SPEED_REF_ORDER_MAX_MS), which gives 1650 and 2250.
  EXPECT_EQ(at, (std::vector<int64_t>{0, 30, 60, 90, 120, 150, 210, 330, 570, 1050, 1650, 2250}));
  // Prints arrive: the record is forgotten.
  market("YM 03-26", 5, 1000);
  // wall still stands at T0 + 2300 s, so these prints are some 38 minutes old; the order record is
  // dropped all the same.
  build(needs("YM"));
  EXPECT_FALSE(ctx->order_of("YM"));
  // The preview does not order.
  orders.clear();
  // RTY has no order record yet, so an empty list comes from the purpose and not from a running
  // back-off.
  build(needs("RTY"), json::object(), "preview");
  EXPECT_TRUE(orders.empty());
}

TEST_F(CtxFixture, RowCacheReadsOnlyNewlyClosedBars) {
  // Room for all 6002 one-minute bars, so no bar is trimmed while the row counts are compared.
  settings.set("max_bars_per_series", 7000);
  auto s = market("ES 03-26", 6002, MIN);
  s->ensure_series("1m");
  builder::Needs n = needs("ES");
  n.ask_tf("1m", 6000);
  auto first = build(n);
  ASSERT_TRUE(first->bars && first->bars->count("1m"));
  const auto& e1 = *first->bars->at("1m");
  // 6002 prints make 6002 bars. The newest, starting at T0 - 1 min, is still forming, which leaves
  // 6001 closed bars, and the need asks for 6000 of them.
  ASSERT_EQ(e1.rows.size(), 6000u);
  EXPECT_TRUE(e1.liveBar);

  rows_calls = rows_bars = 0;
  auto second = build(n);
  const auto& e2 = *second->bars->at("1m");
  EXPECT_EQ(rows_bars, 1) << "an unchanged series: only the forming bar is read";
  // Compares addresses, not values: a row computed again with equal content would fail here.
  EXPECT_EQ(e2.rows.front().get(), e1.rows.front().get()) << "rows are shared between ticks";
  EXPECT_EQ(e2.bars.get(), e1.bars.get());

  // One bar closes.
  s->add_trade(T0 + 5, 20001.0, 1, 1, true, 0, 0, T0 + 5);
  // The print at T0 + 5 ms opens a new bar and so closes the one that started at T0 - 1 min. The
  // window moves on by one bar and keeps its 6000 rows.
  rows_calls = rows_bars = 0;
  auto third = build(n);
  const auto& e3 = *third->bars->at("1m");
  EXPECT_EQ(rows_calls, 2) << "one call for the newly closed bar, one for the forming bar";
  EXPECT_EQ(rows_bars, 2);
  EXPECT_EQ(e3.rows.size(), 6000u);
  EXPECT_EQ(*e3.lastClosedTs, T0 - MIN);

  // A replaced series (as after a merge) is read in full once.
  hub.drop_symbol("ES 03-26");
  // Gives up the test's own reference, which would otherwise keep the dropped market state alive
  // behind the cache's weak pointer. The cache entry itself is still there until the next build.
  s.reset();
  EXPECT_EQ(ctx->row_entries(), 1u);
  // Same contract, bar times and prices as before, so only the identity of the series can tell the
  // cache that its rows are stale.
  auto again = market("ES 03-26", 6002, MIN);
  again->ensure_series("1m");
  rows_calls = rows_bars = 0;
  build(n);
  EXPECT_GE(rows_bars, 6000);
  EXPECT_EQ(ctx->row_entries(), 1u) << "the entry of the dropped series did not stay";
}

}  // namespace
}  // namespace qzv::app
