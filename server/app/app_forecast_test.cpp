/*
 * Exercises the forecast driver and the forecast HTTP routes against a real hub, engine and SQLite
 * store, with jobs held in queues so that a test can act in the middle of a build. A test calls
 * make() first, because hub, engine and driver are null until then; it then feeds prints, beats
 * the driver by hand at chosen times and drains the queues. The route tests extend the same
 * fixture and call routes() after make(), since routes() copies the hub and engine pointers.
 */
#include "app/app_forecast.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "app/routes/routes_forecast.hpp"
#include "core/store.hpp"
#include "forecast/forecaster.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/fcast_artefacts.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

namespace fc = forecaster;
using http::make_request;
using http::Response;

constexpr int64_t T0 = 1772481600766;  // 2026-03-02 14:00 Chicago

// Jobs held until the test runs them: a build is "running" while its job waits.
struct Queue {
  std::deque<market::Task> jobs;
  // The returned function keeps a bare pointer to this queue, so the queue must outlive the hub
  // and driver that hold it.
  market::Submit submit() {
    return [this](market::Task t) { jobs.push_back(std::move(t)); };
  }
  void run_all() {
    while (!jobs.empty()) {
      // The job leaves the deque before it runs, so it may submit another one; the loop then picks
      // that up as well.
      auto t = std::move(jobs.front());
      jobs.pop_front();
      t();
    }
  }
};

// Member order matters, because destruction runs backwards: the driver goes before the engine it
// points to, the engine before its store, the store before its folder is removed, and the hub
// before the queues it submits to.
struct Driver : ::testing::Test {
  config::Settings settings;
  Queue work, loop;
  std::unique_ptr<hub::Hub> hub;
  testing::TempDir dir{"qzv-fcast-driver"};
  store::Store store{dir / "ostrel.sqlite"};
  std::unique_ptr<fc::ForecastEngine> engine;
  std::vector<std::string> watched;
  std::unique_ptr<ForecastDriver> driver;
  testing::TempDir models{"qzv-fcast-models"};

  // With held set, hub and driver share the same two queues and nothing is built until run().
  // Without it the executors stay empty and a build finishes inside the call that starts it.
  void make(std::map<std::string, std::string> tfs, bool held = true) {
    hub::StateEnv env;
    if (held) env.exec = {work.submit(), loop.submit()};
    hub = std::make_unique<hub::Hub>(settings, env);
    fc::EngineDeps d;
    d.store = &store;
    d.root_of = [](const std::string& s) { return hub::root_of(s); };
    d.tf_for_root = std::move(tfs);
    d.model_dirs = {models.path()};
    engine = std::make_unique<fc::ForecastEngine>(std::move(d));
    ForecastDriverDeps dd;
    dd.hub = hub.get();
    dd.settings = &settings;
    dd.engine = engine.get();
    dd.watched = [this] { return watched; };
    if (held) dd.exec = {work.submit(), loop.submit()};
    driver = std::make_unique<ForecastDriver>(std::move(dd));
  }
  hub::StatePtr prints(const std::string& symbol, int n, int64_t t0 = T0, int side = market::SELL) {
    auto st = hub->ensure_symbol(symbol);
    double p = 21000.0;
    for (int i = 0; i < n; ++i) {
      // The price zigzags in runs of ten: prints 0 to 9 climb from 21000.25 to 21002.50, prints 10
      // to 19 fall back to 21000.00. Each call starts again at 21000, one print per millisecond,
      // all size 1.
      p += (i / 10) % 2 == 0 ? 0.25 : -0.25;
      st->add_trade(t0 + i, p, 1, side);
    }
    return st;
  }
  void run() {
    // A finished work job may post its install step to the loop queue, and that step may submit
    // more work, so both are drained until neither holds anything.
    while (!work.jobs.empty() || !loop.jobs.empty()) {
      work.run_all();
      loop.run_all();
    }
  }
};

TEST_F(Driver, SwitchedOffBuildsAndTicksNothing) {
  make({{"NQ", "R4"}});
  settings.set("forecast_enabled", false);
  auto st = prints("NQ 12-26", 50);
  watched = {"NQ 12-26"};
  engine->message = "kept";
  driver->fcast_tick(T0);
  EXPECT_TRUE(work.jobs.empty());
  EXPECT_TRUE(driver->building_range().empty());
  // The engine's text must not be moved either while forecasts are off; the feed may still carry a
  // message of its own.
  EXPECT_FALSE(hub->feed.contains("message") && hub->feed["message"] == "kept");
}

TEST_F(Driver, ARangeBuildTakesThePrintsThatArriveMeanwhileAndTheTickRuleSides) {
  make({{"NQ", "R4"}});
  auto st = prints("NQ 12-26", 50);
  watched = {"NQ 12-26"};
  driver->fcast_tick(T0);
  ASSERT_EQ(driver->building_range().count("NQ 12-26"), 1u);
  driver->fcast_tick(T0 + 1000);  // no second build while one runs
  EXPECT_EQ(work.jobs.size(), 1u);
  // The job is still waiting in the work queue, so no series may be visible yet.
  EXPECT_FALSE(st->forecast().series);
  prints("NQ 12-26", 30, T0 + 100);  // during the build
  run();
  EXPECT_TRUE(driver->building_range().empty());
  ASSERT_TRUE(st->forecast().series);
  int64_t volume = 0, sells = 0;
  for (const auto& b : st->forecast().series->bars()) {
    volume += b.volume;
    sells += b.sell;
  }
  // 50 prints before the build and 30 during it, each of size 1: a lost print gives less than 80,
  // one counted twice gives more.
  EXPECT_EQ(volume, 80);
  EXPECT_LT(sells, 80);  // the feed said sell every time; the tick rule did not
  // The close hook is installed: the next breaks reach the engine.
  prints("NQ 12-26", 60, T0 + 200);
  EXPECT_GT(engine->range().learner("NQ", "R4").closes.at("NQ 12-26"), 0);
}

TEST_F(Driver, ACommitteeRootGetsOneMinuteBuildAndIsSkippedUntilItExists) {
  // No root has a range timeframe here, so ES falls to the one-minute path.
  make({});
  auto st = prints("ES 12-26", 20);
  watched = {"ES 12-26"};
  driver->fcast_tick(T0);
  EXPECT_EQ(driver->building_1m().count("ES 12-26"), 1u);
  EXPECT_EQ(work.jobs.size(), 1u);
  driver->fcast_tick(T0 + 1000);
  EXPECT_EQ(work.jobs.size(), 1u);  // no second build
  run();
  EXPECT_TRUE(driver->building_1m().empty());
  EXPECT_NE(st->get_series("1m"), nullptr);
}

TEST_F(Driver, TheEngineIsTickedOnlyWithAWatchedSymbolAndARangeRootBeforeItsSeries) {
  make({{"NQ", "R4"}}, false);
  auto st = prints("NQ 12-26", 50);
  // A close makes the learner dirty; only a beat with a ready symbol saves it.
  st->set_fcast_factory(driver->factory_for(*st, "R4"));
  ASSERT_TRUE(st->rebuild_forecast());
  st->set_on_fcast_close([this](hub::SymbolState& s, int64_t ts) { fc::on_fcast_close(*engine, s, ts); });
  prints("NQ 12-26", 40, T0 + 100);
  driver->fcast_tick(T0);
  // Nothing is watched, so this beat leaves the learner unsaved although it has seen closes.
  EXPECT_TRUE(store.get_kv("qzv.fcast2.NQ.R4").is_null());
  // A second contract of the root, watched but without its own series yet, is ready.
  prints("NQ 03-27", 5);
  watched = {"NQ 03-27"};
  driver->fcast_tick(T0 + 1000);
  // The key names root and timeframe, not the contract, so a beat for the March contract saves
  // what the December one taught.
  EXPECT_TRUE(store.get_kv("qzv.fcast2.NQ.R4").is_object());
}

TEST_F(Driver, FailuresBecomeTheFeedStatus) {
  make({{"NQ", "M5"}}, false);
  prints("NQ 12-26", 10);
  watched = {"NQ 12-26"};
  driver->fcast_tick(T0);
  EXPECT_EQ(hub->feed["message"], "forecast range build for NQ 12-26 failed: 'M5' is not a range timeframe");
  // A failed build must also leave the building set, otherwise the symbol would count as building
  // for good.
  EXPECT_TRUE(driver->building_range().empty());
  EXPECT_FALSE(hub->find("NQ 12-26")->forecast().series);
  // An engine message is moved into the feed status and emptied.
  engine->message = "forecast NQ 12-26: broken";
  driver->fcast_tick(T0 + 1000);
  EXPECT_EQ(hub->feed["message"], "forecast NQ 12-26: broken");
  EXPECT_EQ(engine->message, "");
}

TEST_F(Driver, TheMarketRecordAtACloseHoldsTheQuoteAndBookBeforeTheBreak) {
  make({{"NQ", "R4"}}, false);
  auto st = prints("NQ 12-26", 5);
  st->set_fcast_factory(driver->factory_for(*st, "R4"));
  ASSERT_TRUE(st->rebuild_forecast());
  st->add_quote(21000.0, 21000.25, 7, 9, T0 + 10);
  std::vector<json> seen;
  st->set_on_fcast_close([&](hub::SymbolState& s, int64_t) { seen.push_back(fc::fcast_market(s)); });
  st->add_trade(T0 + 20, 21005.0, 1, market::BUY);  // a break
  // The last print was 21001.25, so this trade jumps 3.75 points, yet the hook runs once. The
  // record shows the quote set 10 ms earlier.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["quote"]["bid"], 21000.0);
  EXPECT_EQ(seen[0]["quote"]["askSize"], 9);
  EXPECT_TRUE(seen[0]["news_ms"].is_null());
  EXPECT_TRUE(seen[0].contains("depth"));
}

// ---- routes ----

struct Routes : Driver {
  boost::asio::thread_pool pool{2};
  http::Router router;
  // One hour after T0. The route clock reads this member at each call, so the leaderboard's
  // look-back is measured from a fixed instant.
  int64_t now = T0 + 3600000;
  void routes() {
    routes_forecast::ForecastRouteDeps rd;
    rd.hub = hub.get();
    rd.store = &store;
    rd.pool = &pool;
    rd.engine = engine.get();
    rd.recorder_stats = [] { return json{{"enabled", false}}; };
    rd.clock = [this] { return now; };
    routes_forecast::register_forecast_routes(router, rd);
  }
  // Runs before the members and the base fixture are destroyed, so pool jobs finish while hub,
  // store and engine still exist.
  ~Routes() override { pool.join(); }
  Response get(const std::string& target) { return router.call(make_request("GET", target, "", {{"Host", "127.0.0.1:7020"}})); }
  static json body(const Response& r) { return json_out::parse(r.body); }
  // A ts of 0 means one second before now, inside even the shortest look-back.
  void grade(double p, int outcome, json members, bool late = false, int64_t ts = 0) {
    store::ForecastGrade g;
    g.ts = ts ? ts : now - 1000;
    g.root = "NQ";
    g.tf = "R40";
    g.symbol = "NQ 12-26";
    g.p = p;
    g.outcome = outcome;
    g.late = late;
    g.members = std::move(members);
    store.log_forecast_grade(g);
  }
};

TEST_F(Routes, ForecastRowsAndRefusals) {
  make({{"NQ", "R40"}}, false);
  routes();
  prints("ES 12-26", 3);
  // One row more than the cap of 2000, so the limit=5000 request below shows the cap and not the
  // end of the data.
  for (int i = 0; i < 2001; ++i) {
    store::ForecastRecord r;
    r.ts = T0 + i;
    r.symbol = "ES 12-26";
    r.root = "ES";
    store.log_forecast(r);
  }
  json b = body(get("/api/forecast?symbol=ES"));
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts too.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "count", "rows", "state"}));
  EXPECT_EQ(b["symbol"], "ES 12-26");
  EXPECT_EQ(b["count"], 100);
  EXPECT_EQ(b["state"]["tf"], "1m");
  // Limits out of range are clamped to 1 and 2000, while one that is not a number is refused with
  // 422.
  EXPECT_EQ(body(get("/api/forecast?symbol=ES&limit=0"))["count"], 1);
  EXPECT_EQ(body(get("/api/forecast?symbol=ES&limit=5000"))["count"], 2000);
  EXPECT_EQ(get("/api/forecast").status, 422);
  EXPECT_EQ(get("/api/forecast?symbol=ES&limit=x").status, 422);
  Response unknown = get("/api/forecast?symbol=XX");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown)["detail"], "unknown symbol 'XX'");
}

TEST_F(Routes, LeaderboardComparesEveryMemberOnTheSameRows) {
  make({{"NQ", "R40"}}, false);
  routes();
  EXPECT_EQ(body(get("/api/forecast/leaderboard?root=NQ&tf=R40&sessions=1")),
            json::parse(R"({"root":"NQ","tf":"R40","sessions":1,"graded":0,"rows":[]})"));
  grade(0.7, 1, {{"gbdt_A", 0.8}, {"prior", 0.5}});
  grade(0.4, 1, {{"gbdt_A", 0.3}, {"markov2", 0.6}, {"prior", 0.5}});
  grade(0.45, 0, {{"gbdt_A", 0.35}, {"markov2", 0.55}, {"prior", 0.5}});
  // A late grade is left out of the counts, whatever the look-back.
  grade(0.9, 0, {{"gbdt_A", 0.9}}, true);
  grade(0.9, 0, {{"gbdt_A", 0.9}}, false, now - 2 * 86400000 + 1000);  // two days back
  json b = body(get("/api/forecast/leaderboard?root=NQ&tf=R40&sessions=1"));
  EXPECT_EQ(b["graded"], 3);
  // Log loss averages -ln of the probability given to the actual outcome: gbdt_A has (0.2231 +
  // 1.2040 + 0.4308) / 3 = 0.6193. "shown" is scored from p itself, and rows sort by lowest loss.
  // A probability of exactly 0.5 counts as a call for outcome 0, so prior hits once in three.
  EXPECT_EQ(b["rows"], json::parse(R"([{"predictor":"gbdt_A","n":3,"logloss":0.6193,"hit":0.6667},
                                        {"predictor":"shown","n":3,"logloss":0.6236,"hit":0.6667},
                                        {"predictor":"markov2","n":2,"logloss":0.65467,"hit":0.5},
                                        {"predictor":"prior","n":3,"logloss":0.69315,"hit":0.3333}])"));
  // Zero is echoed back but still looks back one day; three sessions also reach the grade from two
  // days ago, giving 4.
  json zero = body(get("/api/forecast/leaderboard?root=NQ&tf=R40&sessions=0"));
  EXPECT_EQ(zero["sessions"], 0);
  EXPECT_EQ(zero["graded"], 3);  // one day back
  EXPECT_EQ(body(get("/api/forecast/leaderboard?root=NQ&tf=R40&sessions=3"))["graded"], 4);
  EXPECT_EQ(get("/api/forecast/leaderboard?sessions=x").status, 422);
}

TEST_F(Routes, ModelsReportAndReload) {
  make({{"NQ", "R40"}}, false);
  routes();
  EXPECT_EQ(body(get("/api/forecast/models")), json::parse(R"({"schemaHash":"296a164c9fcb","features":82,
      "recorder":{"enabled":false},"rows":[{"root":"NQ","tf":"R40","loaded":false,
      "reason":"no model artefact for NQ R40","modelHash":"","schemaHash":"","trees":null,"path":""}]})"));
  // The same engine stays in use: the next models request finds the new file, and the one after
  // its removal drops the model again, with the payload's mode following both times.
  const auto path = testing::write_golden_artefact(models.path());
  json row = body(get("/api/forecast/models"))["rows"][0];
  EXPECT_EQ(row["loaded"], true);
  EXPECT_EQ(row["reason"], "");
  EXPECT_EQ(row["modelHash"], "golden-1");
  EXPECT_EQ(row["schemaHash"], "296a164c9fcb");
  EXPECT_EQ(row["trees"], json::parse(R"({"m1":1})"));
  EXPECT_EQ(row["path"], path.string());
  EXPECT_EQ(engine->payload("NQ 12-26")["quality"]["mode"], "model");
  std::filesystem::remove(path);
  EXPECT_EQ(body(get("/api/forecast/models"))["rows"][0]["loaded"], false);
  EXPECT_EQ(engine->payload("NQ 12-26")["quality"]["mode"], "committee");
}

}  // namespace
}  // namespace qzv::app
