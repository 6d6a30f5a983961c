// The composition root's AI level marks and alerts: the done hook remembers the
// latest result and books its marks for the station's contract, the span reads
// only the prints since the previous beat, and the once-a-second beat rings on
// live prints of the seated account only.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "analytics/ai_alerts.hpp"
#include "analytics/analytics_auto.hpp"
#include "app/app.hpp"
#include "http/http_types.hpp"
#include "core/auth.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/fake_hub.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

using testing::run_task;

const std::string NQ_C = "NQ 12-26";

json answer(const json& levels) {
  return {{"ok", true},
          {"root", "NQ"},
          {"tick", 0.25},
          {"markingsValid", true},
          {"contract", NQ_C},
          {"priceSpace", nullptr},
          {"provider", "ollama"},
          {"marks", {{"levels", levels}, {"zones", json::array()}, {"scenarios", json::array()}}}};
}

struct Station {
  testing::FakeHub account_hub;
  testing::TempDir dir{"qzv-appalerts"};
  config::Settings settings;
  config::Paths paths;
  boost::asio::io_context loop;
  std::unique_ptr<App> app;
  int64_t now = hub::now_ms();
  Station() {
    account_hub.add_account("trader1", "pw-1");
    account_hub.start();
    settings.set("simulator_enabled", false);
    settings.set("qzv_login_required", true);
    settings.set("qzv_hub_url", account_hub.base_url());
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
  }
  void sign_in() {
    const json body = {{"user", "trader1"}, {"password", "pw-1"}, {"accept_legal", true}};
    const http::Response r = app->router.call(http::make_request(
        "POST", "/api/qzv/login", body.dump(),
        {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:7020"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(app->current_account(), "trader1");
  }
  hub::StatePtr live_nq() {
    app->hub->feed = {{"source", "nt8"}, {"connected", true}};
    hub::StatePtr st = app->hub->ensure_symbol(NQ_C);
    st->hist.loaded = true;
    return st;
  }
  ai_alerts::AiLevelBook& book() { return app->ai_level_book(); }
  // The book of trader1 with one support at 21500.25 and alerts on.
  void book_support() {
    run_task(loop, book().ensure_loaded("trader1"));
    run_task(loop, app->_ai_on_done("trader1", {{"root", "NQ"}, {"job", "j1"}},
                                    answer({{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21500.25}}})));
    book().set_settings("trader1", "NQ", {{"alerts", true}});
  }
  json events() { return book().events("trader1", 0, book().epoch(), 100)["events"]; }
};

TEST(AppAiAlerts, DoneHookRemembersAndBooksForTheStationsContract) {
  Station s;
  hub::StatePtr st = s.live_nq();
  st->add_trade(s.now, 21510.0, 1, 1);
  run_task(s.loop, s.app->_ai_on_done("trader1", {{"root", "nq"}, {"job", "j1"}},
                                      answer({{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21500.13}},
                                              {{"id", "ai-l2"}, {"kind", "pivot"}, {"price", 23500}}})));
  const std::optional<json> latest = s.app->ai_latest(" trader1", "NQ");
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)["meta"]["contract"], NQ_C);
  EXPECT_EQ((*latest)["meta"]["job"], "j1");
  EXPECT_EQ((*latest)["result"]["provider"], "ollama");
  // The band around the station's last price leaves the far pivot out.
  const json view = s.app->_ai_book_marks("trader1", "NQ", s.now);
  ASSERT_EQ(view["marks"].size(), 1u) << view.dump();
  EXPECT_EQ(view["marks"][0]["key"], "ls|21500.25");

  // A root outside the instrument table is neither remembered nor booked.
  run_task(s.loop, s.app->_ai_on_done("trader1", {{"root", "ZZ"}}, answer(json::array())));
  EXPECT_FALSE(s.app->ai_latest("trader1", "ZZ"));
  // A text-only answer is remembered, the book keeps its marks.
  json text = answer(json::array());
  text["markingsValid"] = false;
  text["provider"] = "claude";
  run_task(s.loop, s.app->_ai_on_done("trader1", {{"root", "NQ"}}, text));
  EXPECT_EQ((*s.app->ai_latest("trader1", "NQ"))["result"]["provider"], "claude");
  EXPECT_EQ(s.app->_ai_book_marks("trader1", "NQ", s.now)["marks"].size(), 1u);

  // An automatic run lives three of its market's intervals.
  analytics_auto::AutoPlanner& planner = s.app->auto_planner();
  run_task(s.loop, planner.ensure_loaded("trader1"));
  ASSERT_TRUE(planner.set_interval("trader1", "NQ", 3600, "ollama").first);
  run_task(s.loop, s.app->_ai_on_done("trader1", {{"root", "NQ"}, {"auto", true}},
                                      answer({{{"kind", "support"}, {"price", 21500.25}}})));
  const json auto_view = s.app->_ai_book_marks("trader1", "NQ", s.now);
  EXPECT_EQ(auto_view["expires"].get<int64_t>() - auto_view["ts"].get<int64_t>(), 3 * 3600 * 1000);
  EXPECT_EQ((*s.app->ai_latest("trader1", "NQ"))["meta"]["interval"], 3600);
}

TEST(AppAiAlerts, SpanCountsOnlyPrintsSinceThePreviousBeat) {
  Station s;
  hub::StatePtr st = s.live_nq();
  const int64_t t = s.now;
  EXPECT_FALSE(s.app->_ai_alert_span("NQ", *st, t).last);  // no prints
  st->add_trade(t - 500, 21504.0, 1, 1);
  st->add_trade(t - 100, 21501.0, 1, 1);
  st->add_trade(t - 100, 21502.0, 1, 1);
  // The first beat knows no watermark: the last price three times.
  App::AiSpan a = s.app->_ai_alert_span("NQ", *st, t);
  EXPECT_EQ(a.lo, 21502.0);
  EXPECT_EQ(a.hi, 21502.0);
  EXPECT_EQ(a.last, 21502.0);
  // A print of the same millisecond that arrives after the beat belongs to the next.
  st->add_trade(t - 100, 21499.0, 1, 1);
  st->add_trade(t + 300, 21503.0, 1, 1);
  a = s.app->_ai_alert_span("NQ", *st, t + 1000);
  EXPECT_EQ(a.lo, 21499.0);
  EXPECT_EQ(a.hi, 21503.0);
  EXPECT_EQ(a.last, 21503.0);
  // Nothing new: the last price only.
  a = s.app->_ai_alert_span("NQ", *st, t + 2000);
  EXPECT_EQ(a.lo, 21503.0);
  EXPECT_EQ(a.hi, 21503.0);
  // After a pause over 15 s the new prints do not count.
  st->add_trade(t + 2500, 21490.0, 1, 1);
  st->add_trade(t + 2600, 21500.0, 1, 1);
  a = s.app->_ai_alert_span("NQ", *st, t + 17001);
  EXPECT_EQ(a.lo, 21500.0);
  EXPECT_EQ(a.hi, 21500.0);
}

TEST(AppAiAlerts, BeatRingsOnLivePricesOfTheSeatedAccountOnly) {
  Station s;
  hub::StatePtr st = s.live_nq();
  const int64_t t = s.now;
  st->add_trade(t, 21501.0, 1, 1);
  s.book_support();
  // Nobody seated: no beat, no status.
  s.app->ai_alert_tick(t);
  EXPECT_TRUE(s.app->_ai_alert_status().is_null());
  s.sign_in();
  const json status = s.app->_ai_alert_status();
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status["epoch"], s.book().epoch());
  EXPECT_EQ(status["seq"], 0);
  EXPECT_GT(status["marksTs"].get<int64_t>(), 0);

  s.app->ai_alert_tick(t);  // seeds
  // A wick through the support between two beats rings.
  st->add_trade(t + 300, 21500.0, 1, 1);
  st->add_trade(t + 600, 21501.0, 1, 1);
  s.app->ai_alert_tick(t + 1000);
  ASSERT_EQ(s.events().size(), 1u);
  EXPECT_EQ(s.events()[0]["price"], 21501.0);
  EXPECT_EQ(s.app->_ai_alert_status()["seq"], 1);

  // The simulator raises nothing and drops the watermark; the first beat live
  // again only uses the last price, so the wick meanwhile does not ring.
  s.book().clear("trader1", "NQ", t + 1500);
  s.book_support();
  s.app->ai_alert_tick(t + 2000);  // seeds the new book at 21501
  s.app->hub->feed = {{"source", "sim"}, {"connected", true}};
  st->add_trade(t + 2500, 21499.0, 1, 1);
  st->add_trade(t + 2600, 21501.0, 1, 1);
  s.app->ai_alert_tick(t + 3000);
  s.app->hub->feed = {{"source", "nt8"}, {"connected", true}};
  s.app->ai_alert_tick(t + 4000);
  EXPECT_EQ(s.events().size(), 1u);
  // Live prints again: a wick rings.
  st->add_trade(t + 4500, 21499.0, 1, 1);
  st->add_trade(t + 4600, 21501.0, 1, 1);
  s.app->ai_alert_tick(t + 5000);
  EXPECT_EQ(s.events().size(), 2u);

  // With nobody seated every watermark goes: after the seat returns, the first
  // beat only uses the last price.
  s.app->auth->unseat();
  s.app->ai_alert_tick(t + 6000);
  s.sign_in();
  st->add_trade(t + 6500, 21498.0, 1, 1);
  st->add_trade(t + 6600, 21502.0, 1, 1);
  s.app->ai_alert_tick(t + 7000);
  EXPECT_EQ(s.events().size(), 2u);
}

}  // namespace
}  // namespace qzv::app
