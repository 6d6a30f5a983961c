// The builder routes in the composition root: behind the guard (its own 401 for
// /api paths without a session, the own-page refusal before the body), the seat
// check of the station fields, and the phone's shared signals of a market from the
// service's signal index with the armed strategies.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/app_builder.hpp"
#include "app/app_sync.hpp"
#include "builder/engine/builder.hpp"
#include "core/user_key.hpp"
#include "http/http_router.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

namespace asio = boost::asio;

// Drives the builder's HTTP routes and phone signals through a complete App, with requests handed
// straight to the router instead of a socket. Each test builds its own station on a temporary data
// folder and a fake account hub, so nothing carries over between tests. sign_in posts the login
// and keeps the session cookie, and call attaches that cookie to later requests unless told not
// to. Some tests also put state straight into the app's service or sync runner and read it back
// through a route or an App method.
struct Station {
  testing::FakeHub account_hub;
  testing::TempDir dir{"qzv-appbuilderroutes"};
  config::Settings settings;
  config::Paths paths;
  asio::io_context loop;
  // Members are destroyed in reverse order, so the app goes before the loop, the data folder and
  // the account hub it was built on.
  std::unique_ptr<App> app;
  std::string cookie;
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
  std::vector<http::Headers::Field> headers(bool with_cookie = true) const {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}};
    if (with_cookie && !cookie.empty()) h.emplace_back("Cookie", cookie);
    return h;
  }
  // The ASSERT macros only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
  // the test as well.
  void sign_in() {
    const json body = {{"user", "trader1"}, {"password", "pw-1"}, {"accept_legal", true}};
    auto h = headers(false);
    h.emplace_back("Origin", "http://127.0.0.1:7020");
    const http::Response r = app->router.call(http::make_request("POST", "/api/qzv/login", body.dump(), h));
    ASSERT_EQ(r.status, 200) << r.body;
    // Keeps the name=value pair and drops the attributes: "qzv_session=abc; Path=/" becomes
    // "qzv_session=abc", the form a Cookie header sends back.
    for (const auto& [name, value] : r.headers.fields())
      if (name == "Set-Cookie" && value.rfind("qzv_session=", 0) == 0) cookie = value.substr(0, value.find(';'));
    ASSERT_FALSE(cookie.empty());
  }
  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::vector<http::Headers::Field> extra = {}, bool with_cookie = true) {
    auto h = headers(with_cookie);
    for (auto& x : extra) h.push_back(x);
    return app->router.call(http::make_request(method, target, body, h));
  }
};

TEST(AppBuilderRoutes, TheGuardAnswersFirstAndTheStationFieldsSeeTheSeat) {
  Station s;
  http::Response r = s.call("GET", "/api/builder/strategies", "", {}, false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail":"qzv login required"})");
  r = s.call("POST", "/api/builder/strategies", "{oops", {}, false);
  EXPECT_EQ(r.status, 401) << "the guard answers before the body is read";

  ASSERT_NO_FATAL_FAILURE(s.sign_in());
  // The session is valid now and the body is still broken JSON, so a 403 instead of a parse error
  // pins the order of the two checks.
  r = s.call("POST", "/api/builder/strategies", "{oops", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"detail":"cross-site request refused"})");
  r = s.call("GET", "/api/builder/strategies");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  // The expected acct is asked from the app because it is not a constant: two services give the
  // same user different values.
  EXPECT_EQ(json_out::parse(r.body)["acct"], s.app->builder_acct("trader1"));
}

TEST(AppBuilderRoutes, ThePhoneReadsTheSharedSignalsOfAMarketWithTheArmedIds) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.sign_in());
  auto svc = s.app->builder->service;
  json doc = builder::example_strategy("simple");
  auto saved = svc->save("trader1", doc);
  ASSERT_TRUE(saved.strategy) << saved.problems.dump();
  const std::string sid = (*saved.strategy)["id"];
  ASSERT_TRUE(svc->arm("trader1", sid, true).ok);
  const int64_t now = svc->_now();
  json ev = {{"ts", now},        {"strategyId", sid}, {"strategyName", "Price crosses VWAP"}, {"root", "NQ"},
             {"title", "Builder: NQ crossed VWAP"}, {"message", "m"}, {"price", 21000.25},
             {"share", true},    {"side", "none"},    {"tf", "5m"},                           {"phone", false}};
  // Delivering by hand needs no market data and no check. The event has share set and phone unset,
  // so it can only be found as a shared signal.
  svc->_deliver(svc->_state("trader1"), ev, false, now);

  const PhoneSignals got = s.app->builder_phone_signals("trader1", "NQ", std::nullopt);
  ASSERT_EQ(got.signals.size(), 1u) << got.signals.dump();
  // A phone signal's id is the service's epoch and the event's sequence number, so the first event
  // of epoch 1700 would be "1700-1".
  EXPECT_EQ(got.signals[0]["id"], std::to_string(svc->epoch()) + "-1");
  EXPECT_EQ(got.signals[0]["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(got.armed_ids, std::vector<std::string>{sid});
  // The event's ts is exactly now, so a start one millisecond later already leaves it out. The ES
  // query is empty because the event's root is NQ.
  EXPECT_TRUE(s.app->builder_phone_signals("trader1", "NQ", now + 1).signals.empty());
  EXPECT_TRUE(s.app->builder_phone_signals("trader1", "ES", std::nullopt).signals.empty());
}

// The status's `sync` field comes from the sync runner: after this station was
// unlinked, the chip says "link" there too.
TEST(AppBuilderRoutes, TheStatusAndTheListReadTheSyncRunner) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.sign_in());
  ASSERT_TRUE(s.app->sync && s.app->sync->runner);
  auto& runner = *s.app->sync->runner;
  http::Response r = s.call("GET", "/api/builder/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_out::parse(r.body)["sync"]["state"], "off");

  // Sync on here, then the hub no longer takes this station's key.
  const std::string key = user_key::user_key("trader1");
  // This is a copy, so the change counts only once _save_state has written it back.
  json state = runner._state(key);
  state["on"] = true;
  runner._save_state(key, state);
  runner._unlink("trader1", false);
  const json chip = runner.chip("trader1");
  // Checked on its own first, so that the comparison with the route below cannot pass on two equal
  // "off" answers.
  ASSERT_EQ(chip["state"], "link");
  r = s.call("GET", "/api/builder/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_out::parse(r.body)["sync"], chip);
}

// The Sync tab's routes reach the station's own runner: the tab of a station that
// never synced, the runner's refusal of a round, and a preview at the account hub.
TEST(AppBuilderRoutes, TheSyncTabReachesTheStationsRunner) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.sign_in());
  http::Response r = s.call("GET", "/api/builder/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_out::parse(r.body)["text"], "Sync is off on this PC. Your strategies stay on this PC only.");
  const std::vector<http::Headers::Field> origin = {{"Origin", "http://127.0.0.1:7020"}};
  // Sync was never switched on here, so a round is refused with 409 and a code the page can tell
  // apart.
  r = s.call("POST", "/api/builder/sync", R"({"op": "now"})", origin);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(json_out::parse(r.body)["code"], "off");
  // A preview works while sync is still off. It carries the password, which the account hub knows
  // from the station's set-up.
  r = s.call("POST", "/api/builder/sync", R"({"op": "preview", "password": "pw-1"})", origin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json_out::parse(r.body)["preview"].is_object()) << r.body;
  r = s.call("POST", "/api/builder/sync", R"({"op": "cancel"})", origin);
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace qzv::app
