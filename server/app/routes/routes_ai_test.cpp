/*
 * Tests the chart AI code at three levels: small context helpers called directly, whole contexts
 * built over a filled contract, and the routes called through a router with a fake model server
 * behind them. The clock stands still at NOW, so prints can be placed at exact distances from a
 * session's start. StateFixture holds a single contract's state, while ChartAiRoutes adds the hub,
 * the log's store, the worker pool and the router. Its accounts and calendar are read through
 * lambdas at call time, so a test can change them between two requests.
 */
#include "app/routes/routes_ai.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ai/ai_bridge.hpp"
#include "app/ai_contexts.hpp"
#include "app/profiles.hpp"
#include "app/series_lookup.hpp"
#include "http/guard.hpp"
#include "http/http_router.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "core/sessions.hpp"
#include "core/store.hpp"
#include "market/hub.hpp"
#include "market/series.hpp"
#include "platform/pyfmt.hpp"
#include "setup/screenshot.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_ai {
namespace {

using http::make_request;
using http::Response;
using qzv::testing::FakeOllama;
using qzv::testing::TempDir;

// 2026-01-15 14:00 Chicago, a Thursday in the session.
constexpr int64_t NOW = 1768507200000;

// The JSON type keeps insertion order, so comparing this list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ChartAiSmall, DistTicksAndMinutesRoundHalfToEven) {
  // The first three cases are exact halves: 0.625 / 0.25 is 2.5 and gives 2, its mirror gives -2,
  // and 1.125 / 0.25 is 4.5 and gives 4. Rounding halves up would give 3 and 5. A tick size of
  // zero or a level that is no number gives no distance.
  struct Case {
    double price;
    json level;
    double tick;
    std::optional<int64_t> want;
  } cases[] = {
      {21000.0, 20999.375, 0.25, 2},  {21000.0, 21000.625, 0.25, -2}, {21000.0, 20998.875, 0.25, 4},
      {21000.0, 20999.0, 0.0, std::nullopt}, {21000.0, nullptr, 0.25, std::nullopt},
      {21000.0, "x", 0.25, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_contexts::dist_ticks(c.price, c.level, c.tick), c.want) << c.level.dump();

  // The first event is already past and must be skipped, although it is the nearest to NOW.
  const json events = json::array({{{"ts", NOW - 60000}}, {{"ts", NOW + 90000}}, {{"ts", NOW + 150000}}});
  EXPECT_EQ(ai_contexts::mins_to_next(events, NOW), 2);  // 1.5 -> 2
  EXPECT_EQ(ai_contexts::mins_to_next(json::array({{{"ts", NOW + 150000}}}), NOW), 2);  // 2.5 -> 2
  EXPECT_EQ(ai_contexts::mins_to_next(json::array({{{"ts", NOW - 1}}}), NOW), std::nullopt);

  // Zero stands for "no level", so it gives no value instead of a price of 0.
  EXPECT_EQ(ai_contexts::as_level(0), std::nullopt);
  EXPECT_EQ(ai_contexts::as_level("x"), std::nullopt);
  EXPECT_EQ(ai_contexts::as_level(20999.5), 20999.5);
  EXPECT_EQ(ai_contexts::as_price(21000.126, 2), 21000.13);
  EXPECT_EQ(ai_contexts::as_price(nullptr, 2), std::nullopt);
  EXPECT_EQ(ai_contexts::hhmm(NOW), "14:00");
}

TEST(ChartAiSmall, FootprintRowsKeepTheBusiestByPriceDescending) {
  series::Bar bar(NOW, 21000.0);
  // Pairs of sell and buy volume, for the price steps from 84000 upwards; at a tick of 0.25 that
  // is 21000.00 to 21003.25. By total volume the four smallest are 1, 3, 5 and 6, and these are
  // the rows that a limit of ten leaves out.
  const std::pair<int, int> cells[] = {{1, 0}, {6, 3}, {11, 6}, {5, 2}, {10, 5}, {4, 1}, {9, 4},
                                       {3, 0}, {8, 3}, {2, 6}, {7, 2}, {1, 5}, {6, 1}, {11, 4}};
  for (int i = 0; i < 14; ++i) {
    series::Cell& c = bar.levels.at(84000 + i);
    c.sell = cells[i].first;
    c.buy = cells[i].second;
  }
  bar.levels.at(83990);  // an empty level never counts
  // Each row is price, sell, buy. The limit picks by volume but the rows are ordered by price: the
  // busiest level, 21000.50 with 17, stands next to last.
  const json want = json::parse(
      "[[21003.25,11,4],[21003.0,6,1],[21002.5,7,2],[21002.25,2,6],[21002.0,8,3],[21001.5,9,4],"
      "[21001.0,10,5],[21000.75,5,2],[21000.5,11,6],[21000.25,6,3]]");
  EXPECT_EQ(ai_contexts::footprint_rows(bar, 0.25, 2, 10), want);
  // With room to spare all fourteen filled levels appear, and still not the empty one at 83990.
  EXPECT_EQ(ai_contexts::footprint_rows(bar, 0.25, 2, 20).size(), 14u);
}

// One contract's state without a hub. The clock lambda holds this fixture's address, so the
// fixture must stay where it was made and not be copied.
struct StateFixture {
  config::Settings settings;
  int64_t wall = NOW;
  std::shared_ptr<hub::SymbolState> st;
  StateFixture() {
    hub::StateEnv env;
    env.clock = [this] { return wall; };
    st = hub::SymbolState::create("NQ 12-26", *config::find_instrument("NQ"), settings, {}, env);
  }
};

TEST(ChartAiSmall, SessionWindowMedianCountsOnlyWindowsWithPrints) {
  StateFixture f;
  const int64_t start = sessions::session_start_ms(NOW);
  EXPECT_EQ(ai_contexts::session_window_median(*f.st, 10), 0);  // no session yet
  // In ten-second windows from the session's start these prints make 5 (3 + 2), 9 and 2. The
  // median is 5; counting the many empty windows between them would pull it down to 0.
  f.st->add_trade(start + 1000, 21000.0, 3, 1, true, 0, 0, start + 1000);
  f.st->add_trade(start + 2000, 21000.0, 2, 1, true, 0, 0, start + 2000);
  f.st->add_trade(start + 35000, 21000.0, 9, 1, true, 0, 0, start + 35000);
  f.st->add_trade(start + 92000, 21000.0, 2, 1, true, 0, 0, start + 92000);
  ASSERT_EQ(f.st->session_start(), start);
  EXPECT_EQ(ai_contexts::session_window_median(*f.st, 10), 5);
  // The span is at least one second.
  EXPECT_EQ(ai_contexts::session_window_median(*f.st, 0), 3);

  StateFixture g;
  for (auto [at, q] : {std::pair{1000, 3}, {2000, 2}, {35000, 9}, {47000, 7}, {92000, 2}})
    g.st->add_trade(start + at, 21000.0, q, 1, true, 0, 0, start + at);
  EXPECT_EQ(ai_contexts::session_window_median(*g.st, 10), 7);  // the upper median of 2, 5, 7, 9
}

TEST(ChartAiSmall, PreviousValueAreaOfThePreviousSessionOnly) {
  StateFixture f;
  const int64_t today = sessions::session_start_ms(NOW);
  const int64_t yesterday = sessions::previous_session_start_ms(NOW);
  // Yesterday's busiest price is 20900; today's (not counted) is 21100.
  for (int i = 0; i < 50; ++i) f.st->add_trade(yesterday + 60000 + i * 1000, 20900.0 + (i % 5 == 0 ? 0.25 : 0.0), i % 5 == 0 ? 1 : 10, 1, true, 0, 0, NOW);
  // Today's 1500 contracts outweigh yesterday's 410, so if any of the running session leaked into
  // the profile, the busiest price would move to 21100.
  for (int i = 0; i < 50; ++i) f.st->add_trade(today + 60000 + i * 1000, 21100.0, 30, 1, true, 0, 0, NOW);
  const json first = ai_contexts::prev_value_area(*f.st, f.settings, NOW);
  EXPECT_EQ(first["poc"], 20900.0);
  EXPECT_TRUE(first["vah"].is_number());
  // Prints of the running session never reach it.
  f.st->add_trade(NOW - 1000, 21200.0, 500, 1, true, 0, 0, NOW);
  EXPECT_EQ(ai_contexts::prev_value_area(*f.st, f.settings, NOW), first);
  // A contract without prints of the previous session has none.
  StateFixture g;
  g.st->add_trade(today + 60000, 21100.0, 3, 1, true, 0, 0, NOW);
  // The three keys stay in the answer with null values; a reader need not test whether they exist.
  EXPECT_EQ(ai_contexts::prev_value_area(*g.st, g.settings, NOW), (json{{"poc", nullptr}, {"vah", nullptr}, {"val", nullptr}}));
}

// Null, zero, empty or unreadable text and a boolean fall back to 70. Numbers are held between 1
// and 100, so 150 becomes 100 and 0.5 becomes 1, and a number written as text is read as a number.
TEST(ChartAiSmall, ValueAreaPercentFromTheSetting) {
  struct Case {
    json value;
    double want;
  } cases[] = {{nullptr, 70.0}, {0, 70.0}, {"", 70.0}, {"x", 70.0}, {150, 100.0}, {0.5, 1.0}, {80, 80.0},
               {"65", 65.0}, {true, 70.0}};
  for (const auto& c : cases) {
    config::Settings s;
    s.set("value_area_pct", c.value);
    EXPECT_EQ(ai_contexts::value_area_pct(s), c.want) << c.value.dump();
  }
}

TEST(ChartAiSmall, CboeNeedsTheAccountsAndTheSeatedAccountsConsentAndTheSwitch) {
  TempDir dir{"qzv-cboe"};
  config::Settings settings;
  legal::FeedConsentStore consents{dir.path(), "9.9.9"};
  std::optional<std::string> seated = "alice";
  consent_gate::GateAccounts accounts;
  // Captured by reference, so that resetting the seat at the end of the test reaches the gate that
  // was built here.
  accounts.current_account = [&] { return seated; };
  accounts.seated_name = [&] { return seated; };
  accounts.login_required = [] { return true; };
  consent_gate::Gate gate(settings, consents, accounts, {});

  ASSERT_EQ(consents.set("cboe", "bob", true, "h")["ok"], true);
  settings.set("options_enabled", true);
  // Bob has agreed and the switch is on, but alice is the one seated: both the asking and the
  // seated account have to agree.
  EXPECT_FALSE(ai_contexts::cboe_allowed(gate, consents, "bob"));  // the seated account did not consent
  ASSERT_EQ(consents.set("cboe", "alice", true, "h")["ok"], true);
  EXPECT_TRUE(ai_contexts::cboe_allowed(gate, consents, "bob"));
  EXPECT_TRUE(ai_contexts::cboe_allowed(gate, consents, "alice"));
  EXPECT_FALSE(ai_contexts::cboe_allowed(gate, consents, "carol"));  // never consented
  // The switch overrides every consent given so far; it is turned on again below so that the last
  // check depends on the empty seat alone.
  settings.set("options_enabled", false);
  EXPECT_FALSE(ai_contexts::cboe_allowed(gate, consents, "alice"));
  settings.set("options_enabled", true);
  seated.reset();
  EXPECT_FALSE(ai_contexts::cboe_allowed(gate, consents, "alice"));
}

TEST(ChartAiSmall, QuickSetupScope) {
  StateFixture f;
  json with = {{"ok", true}, {"setup", {{"side", "long"}, {"entry", 1.0}}}};
  quick_setup_scope(with, *f.st, "5m", 111, 222);
  // The fields of the setup come first in their own order, the scope is appended behind them.
  EXPECT_EQ(keys_of(with["setup"]),
            (std::vector<std::string>{"side", "entry", "root", "symbol", "tf", "ts", "seenAt"}));
  EXPECT_EQ(with["setup"]["root"], "NQ");
  EXPECT_EQ(with["setup"]["symbol"], "NQ 12-26");
  // The given times are used, not the fixture's clock, which would have put NOW here.
  EXPECT_EQ(with["setup"]["ts"], 111);
  EXPECT_EQ(with["setup"]["seenAt"], 222);
  EXPECT_EQ(with["setupProblems"], json::array());

  // A refused setup arrives with its reason, and the general text must not replace it.
  json kept = {{"setup", nullptr}, {"setupProblems", {"stop distance too small"}}};
  quick_setup_scope(kept, *f.st, "5m", 1, 2);
  EXPECT_EQ(kept["setupProblems"], json::array({"stop distance too small"}));
  // Neither key is there at the start; both have to be there afterwards.
  json none = {{"ok", false}};
  quick_setup_scope(none, *f.st, "5m", 1, 2);
  EXPECT_TRUE(none["setup"].is_null());
  EXPECT_EQ(none["setupProblems"], json::array({"no setup was checked"}));
}

// ---- contexts and routes -------------------------------------------------------------

struct ChartAiRoutes : ::testing::Test {
  TempDir dir{"qzv-ai-routes"};
  config::Settings settings;
  int64_t wall = NOW;
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<store::Store> store;
  boost::asio::thread_pool pool{2};
  http::Router router;
  FakeOllama ollama;
  std::string session_user;
  // An account with an empty name is seated, and the request's user is empty as well, so the
  // history is visible unless a test changes one of the two.
  std::optional<std::string> seated = std::string();
  json calendar = json::object();
  hub::StatePtr nq;
  process::CancelToken stopping;

  void SetUp() override {
    settings.set("ollama_url", ollama.url());
    settings.set("ai_provider", "ollama");
    // Plain big-trade markers at a fixed threshold of 30 contracts.
    settings.set("flow_classify", false);
    settings.set("big_trade_mode", "fixed");
    hub::StateEnv env;
    env.clock = [this] { return wall; };
    // Settings go in before the hub and its contract are made, so both start with the fixed
    // threshold and the fake server's address.
    hub = std::make_unique<hub::Hub>(settings, env);
    hub->feed["source"] = "nt8";
    hub->feed["connected"] = true;
    store = std::make_unique<store::Store>(dir.path() / "station.sqlite");
    AiRouteDeps d;
    d.hub = hub.get();
    d.store = store.get();
    d.settings = &settings;
    d.pool = &pool;
    d.own_page = guard::own_page_checker("127.0.0.1");
    d.session_user = [this](const http::Request&) { return session_user; };
    d.current_account = [this] { return seated; };
    d.news_payload = [this](const std::string&, int64_t) { return calendar; };
    d.clock = [this] { return wall; };
    // Points the lookup at a home directory that does not exist, so the tool settings of the
    // machine that runs the tests have no influence.
    d.cli_choices = [] { return ai_bridge::cli_choices(std::filesystem::path("/nonexistent-home")); };
    d.stopping = &stopping;
    register_ai_routes(router, d);
    nq = hub->ensure_symbol("NQ 12-26");
    nq->refresh_big_threshold();
  }
  // Lets the worker jobs end while the hub, the store and the settings they point to still exist.
  void TearDown() override { pool.join(); }

  // Builds the same dependencies as the route does for itself, so that a context made in a test
  // can be compared with what the model was sent.
  ai_contexts::ContextDeps cdeps() {
    ai_contexts::ContextDeps c;
    c.settings = &settings;
    c.feed = &hub->feed;
    c.news_payload = [this](const std::string&, int64_t) { return calendar; };
    c.clock = [this] { return wall; };
    return c;
  }

  // A busy session: a print every 250 ms for `minutes`, ending just before NOW.
  void fill(int minutes, int64_t big_every = 97) {
    const int64_t start = NOW - int64_t{minutes} * 60000;
    double px = 21000.0;
    // A fixed seed and a plain linear generator give the same prints on every run and platform, so
    // that failures can be repeated.
    uint64_t seed = 12345;
    for (int64_t t = start, i = 0; t < NOW; t += 250, ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Moves by -4 to +4 ticks of 0.25, one point at most per print; the next line keeps the
      // price from falling below 20000.
      const int step = static_cast<int>((seed >> 33) % 9) - 4;
      px = std::max(20000.0, px + step * 0.25);
      // Every big_every-th print has 60 contracts, above the threshold of 30, and the others 1 to
      // 6. At four prints a second and a step of 97, that is a big trade about every 24 seconds.
      const int64_t q = (i % big_every == 0) ? 60 : 1 + static_cast<int64_t>((seed >> 40) % 6);
      nq->add_trade(t, px, q, (seed >> 20) & 1 ? 1 : -1, true, 0, 0, t + 5);
    }
  }

  // Goes through the router, not straight to the handler, so the page check and the JSON check are
  // tested along with it. Headers given by the test are sent together with the two fixed ones.
  Response post(const json& body, std::vector<http::Headers::Field> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    headers.push_back({"Host", "127.0.0.1:7020"});
    return router.call(make_request("POST", "/api/ai/analyze", body.dump(), headers));
  }
  Response get(const std::string& target) {
    return router.call(make_request("GET", target, {}, {{"Host", "127.0.0.1:7020"}}));
  }
};

TEST_F(ChartAiRoutes, WideContextKeysInOrderAndTheBookOnlyWhenItHoldsLevels) {
  fill(60);
  // The series must exist, as the route builds it before the context.
  nq->ensure_series("1m");
  // The event is 90 seconds ahead, which is 1.5 minutes and rounds to the 2 expected below.
  calendar = {{"events", json::array({{{"ts", NOW + 90000}, {"title", "CPI"}}})}, {"now", NOW}};
  const json view = {{"from", 1}, {"to", 2}};
  json ctx = ai_contexts::ai_context(cdeps(), *nq, "1m", view);
  // No depth has been added yet, so "dom" must be missing from this list.
  const std::vector<std::string> want = {"instrument", "timeframe",  "clock",          "feed",
                                         "quote",      "dailyLevels", "sessionProfile", "bars",
                                         "deepStats",  "bigTrades",  "bigTradeThreshold", "tapeSpeed",
                                         "mEffort",    "news",       "minsToNextNews", "view"};
  EXPECT_EQ(keys_of(ctx), want);
  // An hour of prints makes more one-minute bars than the context takes, so this checks the limit
  // of 40 and not the amount of data.
  ASSERT_EQ(ctx["bars"].size(), 40u);
  EXPECT_EQ(keys_of(ctx["bars"][0]), (std::vector<std::string>{"t", "o", "h", "l", "c", "v", "delta", "cvd", "buy",
                                                                 "sell", "trades", "vwap"}));
  EXPECT_EQ(ctx["deepStats"].size(), 8u);
  EXPECT_EQ(ctx["deepStats"][0].items().begin().key(), "totVol");
  EXPECT_TRUE(ctx["deepStats"][0].contains("t"));
  EXPECT_EQ(ctx["sessionProfile"]["topLevels"].size(), 12u);
  const json& top = ctx["sessionProfile"]["topLevels"];
  // Neighbours may be equal, but a later level never has more volume than the one before it.
  for (size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1]["total"], top[i]["total"]);
  EXPECT_EQ(keys_of(ctx["mEffort"]), (std::vector<std::string>{"zones", "threshold", "bars"}));
  EXPECT_EQ(ctx["minsToNextNews"], 2);
  EXPECT_EQ(ctx["news"].size(), 1u);
  EXPECT_EQ(ctx["view"], view);
  EXPECT_EQ(ctx["timeframe"], "1m");
  // Big trades of the last ten minutes of data time only, oldest first.
  ASSERT_FALSE(ctx["bigTrades"].empty());
  EXPECT_LE(ctx["bigTrades"].size(), 25u);
  EXPECT_GE(ctx["bigTrades"][0]["ts"].get<int64_t>(), NOW - 600000);

  // A single level on one side is enough for the book to appear, as one more key at the very end.
  nq->add_depth(json::array({json::array({20999.75, 5})}), json::array(), NOW);
  ctx = ai_contexts::ai_context(cdeps(), *nq, "1m", nullptr);
  ASSERT_EQ(ctx.size(), want.size() + 1);
  EXPECT_EQ(keys_of(ctx).back(), "dom");
  EXPECT_TRUE(ctx["view"].is_null());

  // Without a series of the timeframe: no bars, no M-Effort.
  ctx = ai_contexts::ai_context(cdeps(), *nq, "7m", json::object());
  EXPECT_EQ(ctx["bars"], json::array());
  EXPECT_EQ(ctx["mEffort"], json::object());
}

TEST_F(ChartAiRoutes, ForecastPacketWithoutPrintsIsHeaderDerivedAndTape) {
  json p = ai_contexts::forecast_context(cdeps(), *nq, "1m");
  // Sections that need prints, such as bars and levels, are left out altogether and not sent
  // empty.
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"sym", "tf", "hhmm", "price", "tickSize", "decimals", "derived", "tape"}));
  EXPECT_EQ(p["price"], 0.0);
  EXPECT_EQ(p["derived"]["distTicks"], json::object());
  EXPECT_EQ(p["derived"]["divergence"], "none");
  EXPECT_EQ(p["derived"]["atr14"], 0.0);
  EXPECT_TRUE(p["derived"]["minsToNextNews"].is_null());
  // The windows exist without prints: they are there, empty.
  EXPECT_EQ(p["tape"].dump(), R"({"windowSec":10,"win":[[0,0],[0,0],[0,0]],"medVol":0})");
}

TEST_F(ChartAiRoutes, ForecastTapeAndLevelsSectionsAsText) {
  settings.set("tape_speed_seconds", 20);
  settings.set("tape_speed_bars", 3);
  const int64_t prev = sessions::previous_session_start_ms(NOW - 10000);
  const int64_t start = sessions::session_start_ms(NOW);
  // NOW must fall on the edge of a 20-second window counted from the session's start; otherwise
  // the last minute would touch four windows and the numbers below would not hold.
  ASSERT_EQ((NOW - start) % 20000, 0);
  auto print = [&](int64_t t, double px, int64_t q, int side) { nq->add_trade(t, px, q, side, true, 0, 0, t); };
  // The previous session: open, high, low, close.
  print(prev + 60000, 20990.0, 1, 1);
  print(prev + 120000, 21010.0, 1, 1);
  print(prev + 180000, 20980.0, 1, -1);
  print(prev + 240000, 21000.0, 1, 1);
  // This session's 20-second windows with prints: 4 (the first), 8 (a minute in),
  // 15 and 7 (the last minute, whose middle window stays empty).
  print(start + 5000, 21000.0, 4, 1);
  // 65 and 70 seconds after the start lie in the same window, 60 to 80, and add up to 8. They also
  // set the session's high and low.
  print(start + 65000, 21012.5, 6, -1);
  print(start + 70000, 20987.25, 2, 1);
  // 50 and 45 seconds before NOW share the first of the last three windows: 10 bought and 5 sold
  // make a volume of 15 and a delta of 5. Nothing falls between 40 and 20 seconds before NOW.
  print(NOW - 50000, 21001.0, 10, 1);
  print(NOW - 45000, 21002.0, 5, -1);
  print(NOW - 10000, 21003.5, 7, 1);
  // The packet before it is fitted to its budget, so no section can be missing for reasons of
  // size.
  const json p = ai_contexts::forecast_packet(cdeps(), *nq, "1m");
  // Volume and delta of the three tape windows, newest last; the median of the
  // session's windows 4, 7, 8, 15 is the upper one, 8.
  EXPECT_EQ(p["tape"].dump(), R"({"windowSec":20,"win":[[15,5],[0,0],[7,7]],"medVol":8})");
  EXPECT_EQ(p["levels"].dump(),
            R"({"open":21000.0,"high":21012.5,"low":20987.25,"prevOpen":20990.0,"prevHigh":21010.0,)"
            R"("prevLow":20980.0,"prevClose":21000.0})");
}

TEST_F(ChartAiRoutes, BusyForecastPacketFitsByDroppingTheLowestRankedSections) {
  // Forty tape windows on top of a busy session take the packet over its budget.
  settings.set("tape_speed_bars", 40);
  // Every seventh print is a big trade here, which fills that section as well.
  fill(180, 7);
  nq->ensure_series("1m");
  const json raw = ai_contexts::forecast_packet(cdeps(), *nq, "1m");
  // The test is only worth something if the raw packet really is too long.
  ASSERT_GT(ai_bridge::context_chars(raw), static_cast<size_t>(ai_contexts::FORECAST_MAX_CHARS));
  const json p = ai_contexts::forecast_context(cdeps(), *nq, "1m");
  EXPECT_LE(ai_bridge::context_chars(p), static_cast<size_t>(ai_contexts::FORECAST_MAX_CHARS));
  const std::vector<std::string> keys = keys_of(p);
  ASSERT_GE(keys.size(), 7u);
  // The six header fields are never candidates for dropping, so they must lead the packet
  // unchanged.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"sym", "tf", "hhmm", "price", "tickSize", "decimals"}));
  ASSERT_EQ(keys.back(), "_dropped");
  // The kept sections keep the rank order; the dropped ones are exactly the raw
  // packet's sections after the last kept one, from the lowest rank upwards.
  std::vector<std::string> raw_sections, kept;
  // The ranking is taken from the bridge's own list, so the expectation follows when that order
  // changes.
  for (const auto& name : ai_bridge::CONTEXT_PRIORITY)
    if (raw.contains(name)) raw_sections.push_back(name);
  // Starts behind the six header fields and stops before the last key, which is "_dropped".
  for (size_t i = 6; i + 1 < keys.size(); ++i) kept.push_back(keys[i]);
  ASSERT_LT(kept.size(), raw_sections.size());
  EXPECT_EQ(kept, std::vector<std::string>(raw_sections.begin(), raw_sections.begin() + kept.size()));
  // Walks the ranked sections from the back and stops at the kept ones: with a, b, c, d in the
  // packet and a, b kept, it yields d, c.
  std::vector<std::string> dropped(raw_sections.rbegin(), raw_sections.rend() - kept.size());
  EXPECT_EQ(p["_dropped"].get<std::vector<std::string>>(), dropped);
  EXPECT_EQ(dropped.front(), "tape");
  EXPECT_EQ(raw["bars"].size(), ai_contexts::FORECAST_BARS);
  EXPECT_EQ(raw["bars"][0].size(), 8u);
}

TEST_F(ChartAiRoutes, RefusalsComeBeforeAnySeriesBuildOrProviderCall) {
  // There are prints to build a series from, so an empty series list at the end shows that no
  // request got that far.
  fill(5);
  struct Case {
    // An empty detail means that only the status is compared, as for the unknown timeframe.
    json body;
    int status;
    std::string detail;
  };
  const std::string model_bad(CHART_AI_MODEL_BAD);
  // The model of 81 characters is one over the limit, and the model 5 is refused for its type, not
  // its text.
  const std::vector<Case> cases = {
      {{{"symbol", "NQ"}, {"model", "a&b"}}, 400, model_bad},
      {{{"symbol", "NQ"}, {"model", "-x"}}, 400, model_bad},
      {{{"symbol", "NQ"}, {"model", "a b"}}, 400, model_bad},
      {{{"symbol", "NQ"}, {"model", std::string(81, 'm')}}, 400, model_bad},
      {{{"symbol", "NQ"}, {"model", 5}}, 400, model_bad},
      {{{"symbol", "NQ"}, {"effort", "very high"}}, 400, std::string(CHART_AI_EFFORT_BAD)},
      {{{"symbol", "XYZ"}}, 404, "unknown symbol 'XYZ'"},
      {{{"symbol", "NQ"}, {"tf", "banana"}}, 400, ""},
  };
  for (const auto& c : cases) {
    Response r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    const json body = json::parse(r.body);
    ASSERT_EQ(keys_of(body), std::vector<std::string>{"detail"}) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(body["detail"], c.detail);
  }
  // None of the refused requests may leave a trace: no series, no call to the model, no line in
  // the log.
  EXPECT_TRUE(nq->series_keys().empty());
  EXPECT_TRUE(ollama.requests("/api/chat").empty());
  EXPECT_TRUE(store->recent_ai(10).empty());
  // A body that is no JSON object is the HTTP layer's 422; a cross-site page is refused first.
  EXPECT_EQ(router.call(make_request("POST", "/api/ai/analyze", "[1]",
                                     {{"Content-Type", "application/json"}, {"Host", "127.0.0.1:7020"}}))
                .status,
            422);
  // The body is valid here, so the 403 can only come from the page check.
  EXPECT_EQ(post({{"symbol", "NQ"}}, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // The picture's limit is the screenshot route's, held while the body is read.
  const http::Route* route = router.route_for("POST", "/api/ai/analyze");
  // Stops the test here if the route is missing, since the next lines read through the pointer.
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->body_limit, screenshots::MAX_BYTES);
  EXPECT_EQ(route->too_large_detail, "the picture is larger than 40 MB");
}

TEST_F(ChartAiRoutes, AnalyzeAsksTheLocalModelAndLogsTheRun) {
  fill(60);
  Response r = post({{"symbol", "NQ"}, {"tf", "1m"}, {"provider", "ollama"}, {"question", "Where is support?"},
                     {"model", " claude-sonnet-5-5 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = json::parse(r.body);
  EXPECT_EQ(a["ok"], true) << r.body;
  EXPECT_EQ(a["provider"], "ollama");
  EXPECT_EQ(a["forecast"], false);
  EXPECT_EQ(a["bias"], "long");
  EXPECT_EQ(a["promptCap"], 7000);
  const auto chats = ollama.requests("/api/chat");
  // One request from the page must lead to exactly one question to the model.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].body["model"], "claude-sonnet-5-5");  // sent trimmed
  EXPECT_NE(chats[0].raw_body.find("Where is support?"), std::string::npos);
  EXPECT_NE(chats[0].raw_body.find("instrument"), std::string::npos);

  // The seated account sees the run; another account sees nothing.
  Response h = get("/api/ai/history");
  ASSERT_EQ(h.status, 200);
  const json entries = json::parse(h.body)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(keys_of(entries[0]), (std::vector<std::string>{"id", "ts", "provider", "symbol", "tf", "ok", "preview"}));
  // The request said "NQ"; the log has the full contract name.
  EXPECT_EQ(entries[0]["symbol"], "NQ 12-26");
  EXPECT_EQ(entries[0]["tf"], "1m");
  const int64_t id = entries[0]["id"];
  Response one = get("/api/ai/history/" + std::to_string(id));
  ASSERT_EQ(one.status, 200);
  // The list carries a short preview, the single entry the whole question.
  EXPECT_EQ(json::parse(one.body)["prompt"], "Where is support?");
  EXPECT_EQ(get("/api/ai/history/999999").status, 404);
  EXPECT_EQ(json::parse(get("/api/ai/history/999999").body), (json{{"detail", "not found"}}));
  // Text where a number belongs is refused while parsing, before the log is asked; a number
  // without an entry is the 404 above.
  EXPECT_EQ(get("/api/ai/history/abc").status, 422);
  EXPECT_EQ(get("/api/ai/history?limit=x").status, 422);

  // The run was logged while the empty name was seated, yet it shows up for Alice: entries carry
  // no account, only the seat decides who sees them.
  seated = "Alice";
  session_user = " Alice";  // the same account by its key
  EXPECT_EQ(json::parse(get("/api/ai/history").body)["entries"].size(), 1u);
  session_user = "bob";
  EXPECT_EQ(json::parse(get("/api/ai/history").body), (json{{"entries", json::array()}}));
  Response other = get("/api/ai/history/" + std::to_string(id));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(json::parse(other.body), (json{{"detail", "not found"}}));
  // With nobody seated even an empty user matches nothing, unlike at the start of the test, where
  // the seat held an empty name.
  seated.reset();
  session_user = "";
  EXPECT_EQ(json::parse(get("/api/ai/history").body)["entries"].size(), 0u);
}

// The station's stop reaches an analysis in flight: the model call ends and the
// request answers, so the HTTP server's drain need not wait for the model.
TEST_F(ChartAiRoutes, TheStationsStopEndsAnAnalysisInFlight) {
  fill(10);
  ollama.on_chat([](const FakeOllama::Request&) {
    FakeOllama::Reply r = FakeOllama::chat_answer("bias: long");
    // Twice as long as the time allowed below, so the request can only be on time if the cancel
    // really ended the model call.
    r.delay = std::chrono::seconds(60);
    return r;
  });
  // A second thread is needed because the request blocks this one. It waits until the model call
  // is open, so that the cancel hits a running analysis; after 20 seconds it cancels anyway and
  // the test cannot hang.
  std::thread stopper([this] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ollama.chats_open() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopping.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  Response r = post({{"symbol", "NQ"}, {"tf", "1m"}, {"provider", "ollama"}});
  // Joined before the checks, as a thread that is still joinable when destroyed ends the whole
  // program.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"detail", "the station is shutting down"}}));
  EXPECT_EQ(json::parse(get("/api/ai/history").body)["entries"].size(), 0u);  // nothing logged as a run
}

TEST_F(ChartAiRoutes, ForecastScopesTheCheckedSetup) {
  fill(90);
  nq->ensure_series("1m");
  // The price and the range measure come from the same context the route will build, so the answer
  // made from them fits the market and passes the setup check.
  const json packet = ai_contexts::forecast_context(cdeps(), *nq, "1m");
  const double price = packet["price"];
  const double atr = packet["derived"]["atr14"];
  ASSERT_GT(atr, 0.0);
  // Puts a price on the 0.25 grid: 21000.30 / 0.25 is 84001.2, rounded 84001, which is 21000.25.
  const auto snap = [](double v) { return pyfmt::round_half_even(v / 0.25) * 0.25; };
  const std::string entry = pyfmt::float_repr(snap(price));
  // Half the range measure below the entry, with the target a whole one above it: about two points
  // to gain for each one at risk, before rounding to the grid.
  const std::string stop = pyfmt::float_repr(snap(price - atr * 0.5));
  const std::string target = pyfmt::float_repr(snap(price + atr * 1.0));
  const std::string lo = pyfmt::float_repr(snap(price - atr)), hi = pyfmt::float_repr(snap(price + atr));
  const std::string answer = "C+1 dir=up conf=0.6 range=" + lo + "-" + hi + "\nC+2 dir=up conf=0.5 range=" + lo +
                             "-" + hi + "\nC+3 dir=flat conf=0.4 range=" + lo + "-" + hi + "\nsetup: long entry=" +
                             entry + " stop=" + stop + " target=" + target + " valid=20min";
  ollama.on_chat([answer](const FakeOllama::Request&) { return FakeOllama::chat_answer(answer); });
  // The flag is sent as the number 1 to show that it need not be a JSON boolean.
  Response r = post({{"symbol", "NQ"}, {"tf", "1m"}, {"provider", "ollama"}, {"forecast", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = json::parse(r.body);
  EXPECT_EQ(a["forecast"], true);
  ASSERT_TRUE(a["setup"].is_object()) << r.body;
  EXPECT_EQ(a["setupProblems"], json::array()) << r.body;
  EXPECT_EQ(a["setup"]["root"], "NQ");
  EXPECT_EQ(a["setup"]["symbol"], "NQ 12-26");
  EXPECT_EQ(a["setup"]["tf"], "1m");
  // The time of the data and the time on the wall are separate stamps, and both are taken when the
  // context is made.
  EXPECT_EQ(a["setup"]["ts"], nq->data_now(NOW));
  EXPECT_EQ(a["setup"]["seenAt"], NOW);
  // The packet the model saw is the fitted one.
  ASSERT_EQ(ollama.requests("/api/chat").size(), 1u);
  EXPECT_NE(ollama.requests("/api/chat")[0].raw_body.find("tickSize"), std::string::npos);

  // An unknown provider is not an HTTP error: the answer is a 200 with ok false, and it still
  // carries both setup keys.
  Response nope = post({{"symbol", "NQ"}, {"provider", "nope"}, {"forecast", true}});
  ASSERT_EQ(nope.status, 200);
  const json b = json::parse(nope.body);
  EXPECT_EQ(b["ok"], false);
  EXPECT_TRUE(b["setup"].is_null());
  EXPECT_EQ(b["setupProblems"], json::array({"no setup was checked"}));
  // Both runs are in the log, the failed one with ok 0.
  const auto rows = store->recent_ai(10);
  ASSERT_EQ(rows.size(), 2u);
  // The newest run comes first, so the failed one is at index 0.
  EXPECT_EQ(rows[0]["provider"], "nope");
  EXPECT_EQ(rows[0]["ok"], 0);
}

TEST_F(ChartAiRoutes, ProvidersAnswerKeysInOrder) {
  // This directory becomes the whole search path and holds one fake tool, so claude is found and
  // codex is not, whatever the machine has installed.
  TempDir bin{"qzv-ai-path"};
  // Found on the search path, never run: on Windows by a program's extension.
#ifdef _WIN32
  const auto claude = bin.path() / "claude.exe";
#else
  const auto claude = bin.path() / "claude";
#endif
  {
    std::ofstream f(claude);
    f << "#!/bin/sh\necho fake\n";
  }
  // Sets the execute bit for the owner, without which a search for programs may pass the file
  // over.
  std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after the variable is
  // changed.
  const std::string saved = old ? old : "";
  ::setenv("PATH", bin.path().string().c_str(), 1);
  // The path is put back right after this call and before the first check, since a failing ASSERT
  // leaves the function and would carry the changed path into later tests.
  Response r = get("/api/ai/providers");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = json::parse(r.body);
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"providers", "default", "ollamaModels", "ollamaModel",
                                                   "ollamaTextModel", "claudeModel", "codexModel", "claudeModels",
                                                   "codexModels", "modelLabels", "cliConfigured", "efforts",
                                                   "claudeEffort", "codexEffort"}));
  EXPECT_EQ(a["providers"]["claude"]["available"], true);
  EXPECT_EQ(a["providers"]["codex"]["available"], false);
  EXPECT_EQ(a["providers"]["codex"]["detail"], "codex CLI not on PATH");
  EXPECT_EQ(a["default"], "ollama");
  EXPECT_EQ(a["modelLabels"]["claude"]["claude-sonnet-5-5"], "Sonnet 5.5");
  // Empty arrays and not missing keys: the home directory does not exist, so there is no
  // configured model to report.
  EXPECT_EQ(a["cliConfigured"], (json{{"claude", json::array()}, {"codex", json::array()}}));
  // The effort levels are offered even without a home directory to read.
  EXPECT_FALSE(a["efforts"]["claude"].empty());
}

}  // namespace
}  // namespace qzv::routes_ai
