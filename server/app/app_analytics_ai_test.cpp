// The composition root's analytics AI: the data loader of one job over the days
// service, and the auto mode's beat starting jobs through the one job table.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_auto.hpp"
#include "analytics/analytics_days_cache.hpp"
#include "analytics/tvdata.hpp"
#include "app/app.hpp"
#include "app/routes/routes_shell.hpp"
#include "core/legal.hpp"
#include "core/store.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/day_candles.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

using analytics_ai::AnalyticsError;
using testing::run_until;

constexpr int64_t NOW_S = 1772640000;  // 2026-03-04 10:00 CT: NQ-8's running day
constexpr int64_t NOW = NOW_S * 1000;
constexpr int64_t MIN = 60000;

const char* MARKS_ANSWER =
    R"({"bias":"long","confidence":0.6,"summary":"s","analysis":"a",)"
    R"("levels":[{"price":21326.13,"kind":"support"}],"zones":[],"scenarios":[]})";

// The composition root on a temporary data folder; the days service on the NQ-8
// candles (or failing), the local model server a fake.
struct Station {
  testing::TempDir dir{"qzv-appai"};
  config::Settings settings;
  config::Paths paths;
  boost::asio::io_context loop;
  testing::FakeOllama ollama;
  std::unique_ptr<App> app;
  const testing::DayCandles c = testing::day_candles();
  bool candles_fail = false;
  explicit Station() {
    settings.set("simulator_enabled", false);
    settings.set("ollama_url", ollama.url());
    settings.set("ollama_text_model", "llama3:8b");
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
    analytics_days::AnalyticsDays::Deps deps;
    deps.workers = &app->pool;
    deps.fetch = [this](const std::string&, const std::string&, const std::string& interval, int64_t, double, bool) {
      if (candles_fail) throw tvdata::TradingViewUnreachable("no route to the candle service");
      return interval == "5m" ? c.m5 : interval == "15m" ? c.m15 : c.daily;
    };
    deps.mono = [] { return 5000.0; };
    deps.wall_ms = [] { return NOW; };
    app->analytics_days_svc = std::make_shared<analytics_days::AnalyticsDays>(std::move(deps));
    app->ai_jobs().table().set_clock([] { return static_cast<double>(NOW_S); });
  }
  ~Station() {
    app->ai_jobs().cancel_all();
    run_until(loop, [&] {
      for (auto& j : app->ai_jobs().table().jobs())
        if (!j->task_done) return false;
      return true;
    });
  }
  void grant_tv() { ASSERT_TRUE(app->tv_consent->set("", true, "hw-1").value("ok", false)); }
  json load(const std::string& root, analytics_ai::Overlays ov = {}) {
    return testing::run_task(loop, app->ai_context_factory("", root, 5, "1d", ov)());
  }
  // The station's NinjaTrader contract with live prints up to the clock.
  void live_nq() {
    app->hub->feed = {{"source", "nt8"}, {"connected", true}};
    hub::StatePtr st = app->hub->ensure_symbol("NQ 12-26");
    for (size_t i = 0; i < c.m15.ts.size(); ++i) {
      const int64_t t = c.m15.ts[i] * 1000;
      if (t < NOW - 3 * 3600000 || t + 14 * MIN > NOW) continue;
      st->add_trade(t + MIN, c.m15.open[i] + 296, 1, 1, false);
      st->add_trade(t + 14 * MIN, c.m15.close[i] + 296, 1, 1, false);
    }
    st->hist.loaded = true;
  }
};

TEST(AppAnalyticsAi, DataLoaderConsentFailuresAndSwitchedOffSections) {
  Station s;
  try {
    s.load("NQ");
    ADD_FAILURE() << "loaded without consent";
  } catch (const AnalyticsError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "consent");
    EXPECT_EQ(e.message, "The AI analysis loads its candles from TradingView (USA) - allow that transfer first");
  }
  s.grant_tv();
  // Every switch on: the option service has no snapshot and Cboe is not allowed,
  // the news markers have none; the packet carries none of the three.
  const json p = s.load("nq", {true, true, true});
  ASSERT_TRUE(p.contains("_meta")) << p.dump();
  EXPECT_EQ(p["_meta"]["root"], "NQ");
  EXPECT_EQ(p["_meta"]["asOfMs"], 1772639700000);
  EXPECT_FALSE(p.contains("gex"));
  EXPECT_FALSE(p.contains("optionTrades"));
  EXPECT_TRUE(p.contains("days"));

  // Through a job: the loader's refusal is the job's code and sentence.
  s.candles_fail = true;
  const std::string id = s.app->ai_jobs().start("", {{"provider", "ollama"}, {"root", "ES"}},
                                               s.app->ai_context_factory("", "ES", 5, "1d", std::nullopt));
  ASSERT_TRUE(run_until(s.loop, [&] { return s.app->ai_jobs().get("", id)["state"] == "error"; }));
  const json v = s.app->ai_jobs().get("", id);
  EXPECT_EQ(v["code"], "tv_unreachable") << v.dump();
  EXPECT_EQ(v["error"], "TradingView is not reachable - check the internet connection");
  EXPECT_TRUE(s.app->store->recent_ai(10).empty());

  // Shutdown and an ended session cancel running jobs through the wired hooks.
  auto never = []() -> Task<json> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return json();
  };
  const std::string a = s.app->ai_jobs().start("", {{"provider", "ollama"}, {"root", "NQ"}}, never);
  ASSERT_TRUE(s.app->lifespan->hooks.cancel_ai_jobs);
  s.app->lifespan->hooks.cancel_ai_jobs();
  EXPECT_EQ(s.app->ai_jobs().get("", a)["state"], "cancelled");
  const std::string b = s.app->ai_jobs().start("Trader One", {{"provider", "ollama"}, {"root", "NQ"}}, never);
  EXPECT_TRUE(s.app->cancel_ai_job(" Trader One"));
  EXPECT_EQ(s.app->ai_jobs().get("Trader One", b)["state"], "cancelled");
  EXPECT_FALSE(s.app->cancel_ai_job("Trader One"));
}

TEST(AppAnalyticsAi, AutoBeatStartsOneJobAndReportsItsEnd) {
  Station s;
  s.ollama.on_chat([](const testing::FakeOllama::Request&) { return testing::FakeOllama::chat_answer(MARKS_ANSWER); });
  s.grant_tv();
  App& app = *s.app;
  analytics_auto::AutoPlanner& planner = app.auto_planner();
  testing::run_task(s.loop, planner.ensure_loaded(""));
  ASSERT_TRUE(planner.set_consent("", true, true).first);
  ASSERT_TRUE(planner.set_interval("", "NQ", 300, "ollama").first);
  ASSERT_TRUE(planner.set_interval("", "ES", 300, "ollama").first);
  // No analytics window beats: "window" (once the beat has read the stored run
  // parameters on a worker).
  ASSERT_TRUE(run_until(s.loop, [&] {
    app.analytics_auto_tick(NOW);
    return planner.state("", "NQ", NOW_S)["reason"] == "window";
  }));
  EXPECT_FALSE(app.ai_jobs().busy(""));

  // Windows of both markets, a live NQ feed only.
  app.shell->note_analytics_beat("", "NQ", NOW);
  app.shell->note_analytics_beat("", "ES", NOW);
  s.live_nq();
  app.analytics_auto_tick(NOW + 5000);
  const auto id = app.ai_jobs().busy("");
  ASSERT_TRUE(id) << planner.state("", "NQ", NOW_S).dump();
  EXPECT_EQ(app.auto_running_root(""), "NQ");
  EXPECT_EQ(planner.state("", "ES", NOW_S)["reason"], "feed");
  EXPECT_EQ(planner.record("")["day"], json({{"day", "2026-03-04"}, {"count", 1}}));
  ASSERT_TRUE(run_until(s.loop, [&] { return app.ai_jobs().get("", *id)["state"] == "done"; }));
  const json view = app.ai_jobs().get("", *id);
  EXPECT_EQ(view["auto"], true);
  EXPECT_EQ(view["result"]["auto"], true);
  ASSERT_EQ(view["result"]["marks"]["levels"].size(), 1u) << view.dump();
  // In the station's price space: the running day came from its NQ 12-26 feed.
  EXPECT_EQ(view["result"]["marks"]["levels"][0]["price"], 21326.25);
  EXPECT_EQ(view["result"]["contract"], "NQ 12-26");
  EXPECT_EQ(view["result"]["priceSpace"]["offsetTicks"], 1184);

  // The beat after its end records the outcome; a fresh start waits its interval.
  app.analytics_auto_tick(NOW + 6000);
  const json rec = planner.record("");
  EXPECT_EQ(rec["markets"]["NQ"]["lastOk"], true);
  EXPECT_EQ(rec["day"]["count"], 1);
  EXPECT_FALSE(app.ai_jobs().busy(""));

  // An old heartbeat pauses the market; a click job makes every market busy.
  app.shell->note_analytics_beat("", "NQ", NOW + 7000 - 91000);
  app.analytics_auto_tick(NOW + 7000);
  EXPECT_EQ(planner.state("", "NQ", NOW_S + 7)["reason"], "window");
  app.shell->note_analytics_beat("", "NQ", NOW + 8000);
  const std::string click = app.ai_jobs().start("", {{"provider", "ollama"}, {"root", "NQ"}},
                                                app.ai_context_factory("", "NQ", 5, "1d", std::nullopt));
  app.analytics_auto_tick(NOW + 8000);
  EXPECT_EQ(planner.state("", "NQ", NOW_S + 8)["reason"], "busy");
  ASSERT_TRUE(run_until(s.loop, [&] { return app.ai_jobs().get("", click)["state"] == "done"; }));
}

TEST(AppAnalyticsAi, RefusedAutoStartCountsTheRun) {
  Station s;
  s.grant_tv();
  App& app = *s.app;
  analytics_auto::AutoPlanner& planner = app.auto_planner();
  testing::run_task(s.loop, planner.ensure_loaded(""));
  ASSERT_TRUE(planner.set_consent("", true, true).first);
  ASSERT_TRUE(planner.set_interval("", "NQ", 300, "ollama").first);
  // Stored run parameters the job table refuses: a model that may not go onto a
  // command line.
  app.auto_run_save("", "NQ", {{"provider", "ollama"}, {"model", "-rm"}});
  ASSERT_TRUE(run_until(s.loop, [&] {
    app.analytics_auto_tick(NOW);
    return planner.state("", "NQ", NOW_S)["reason"] == "window";
  }));
  EXPECT_EQ(app.auto_run("", "NQ")["model"], "-rm");
  app.shell->note_analytics_beat("", "NQ", NOW);
  s.live_nq();
  testing::LogCapture cap("qzv.ai");
  app.analytics_auto_tick(NOW + 1000);
  EXPECT_FALSE(app.ai_jobs().busy(""));
  EXPECT_NE(cap.text().find("auto AI analysis NQ not started: "), std::string::npos);
  const json rec = planner.record("");
  EXPECT_EQ(rec["day"]["count"], 1);
  EXPECT_EQ(rec["markets"]["NQ"]["lastOk"], false);

  // Without a stored provider the station's default runs: codex at one minute is
  // held back, and never started.
  s.settings.set("ai_provider", "codex");
  app.auto_run_save("", "NQ", json::object());
  ASSERT_TRUE(planner.set_interval("", "NQ", 60, "ollama").first);
  app.shell->note_analytics_beat("", "NQ", NOW + 400000);
  app.analytics_auto_tick(NOW + 400000);
  EXPECT_EQ(planner.state("", "NQ", NOW_S + 400)["reason"], "cli_interval");
  EXPECT_FALSE(app.ai_jobs().busy(""));
  EXPECT_EQ(planner.record("")["day"]["count"], 1);
}

}  // namespace
}  // namespace qzv::app
