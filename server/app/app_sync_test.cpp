// The composition root's sync runner: made with the sign-in manager, attached to
// the builder service (its change hook and the sync hooks), and handed the same
// builder service the routes use.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/app_builder.hpp"
#include "app/app_sync.hpp"
#include "core/user_key.hpp"
#include "http/http_router.hpp"
#include "testing/fake_hub.hpp"
#include "testing/run_loop.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

TEST(AppSync, TheRunnerIsAttachedToTheBuilderService) {
  testing::TempDir dir("qzv-appsync");
  config::Settings settings;
  settings.set("simulator_enabled", false);
  settings.set("qzv_login_required", false);
  config::Paths paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
  config::install(paths, settings);
  boost::asio::io_context loop;
  App app(settings, paths, loop);
  ASSERT_TRUE(app.sync && app.sync->runner);
  auto service = app.builder->service;
  auto& runner = *app.sync->runner;
  EXPECT_EQ(runner.service(), service);
  const std::string key = user_key::user_key("trader1");

  auto r = service->save("trader1", json{{"name", "A"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()},
                                         {"links", json::array()}});
  ASSERT_TRUE(r.strategy);
  EXPECT_GT(runner._mem(key).last_change.load(), 0);  // the change hook reached the runner

  // The user's delete asks sync_on: with sync on, a synced row stays, marked gone.
  const std::string sid = (*r.strategy)["id"];
  service->store().sync_put(key, sid, json{{"gid", "g1"}, {"base_rev", 2}, {"base_tag", "aa"}});
  service->store().set_meta(key, "sync.state", json{{"on", true}});
  ASSERT_TRUE(service->delete_strategy("trader1", sid));
  auto row = service->store().sync_row(key, sid);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["gone"], 1);

  // A fresh service (as the builder start makes one) gets the same attachment.
  auto fresh = std::make_shared<builder_service::BuilderService>(app.builder->store, settings);
  EXPECT_FALSE(fresh->sync_on);
  attach_sync(*fresh, runner);
  EXPECT_TRUE(fresh->sync_on && fresh->sync_lock && fresh->_by_sync && fresh->on_change);
}


// The sign-in routes reach the one runner the App made: a sign-in notes the
// login round, a sign-in of another account first forgets the previous one, and
// a sign-out forgets the account's plain device key.
struct SignedInStation : ::testing::Test {
  qzv::testing::FakeHub account_hub;
  testing::TempDir dir{"qzv-appsync-login"};
  qzv::testing::ScopedSeam seam;
  config::Settings settings;
  config::Paths paths;
  boost::asio::io_context loop;
  std::unique_ptr<App> app;
  std::map<std::string, std::string> cookies;

  void SetUp() override {
    account_hub.add_account("anna", "pw-anna");
    account_hub.add_account("bob", "pw-bob");
    account_hub.start();
    settings.set("simulator_enabled", false);
    settings.set("qzv_login_required", true);
    settings.set("qzv_hub_url", account_hub.base_url());
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
  }
  http::Response post(const std::string& path, const json& body, const std::string& as = "") {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}};
    if (!as.empty()) h.emplace_back("Cookie", cookies[as]);
    http::Request req = http::make_request("POST", path, body.dump(), h);
    return qzv::testing::run_task(loop, app->router.handle(req));
  }
  void sign_in(const std::string& user) {
    http::Response r = post("/api/qzv/login", {{"user", user}, {"password", "pw-" + user}, {"accept_legal", true}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string c = *r.headers.find("set-cookie");
    cookies[user] = c.substr(0, c.find(';'));
  }
  strategy_sync::Memory& mem(const std::string& user) { return app->sync->runner->_mem(user_key::user_key(user)); }
  // What the runner holds in memory only while the account is signed in here.
  void hold_key(const std::string& user) {
    strategy_sync::Memory& m = mem(user);  // _mem takes the lock itself
    std::lock_guard lk(app->sync->runner->mem_lock());
    m.key = "plain-device-key-of-" + user;
  }
  bool holds_key(const std::string& user) {
    strategy_sync::Memory& m = mem(user);
    std::lock_guard lk(app->sync->runner->mem_lock());
    return m.key.has_value();
  }
};

TEST_F(SignedInStation, SignInAndSignOutThroughTheRoutesReachTheRunner) {
  auto& runner = *app->sync->runner;
  sign_in("anna");
  EXPECT_TRUE(mem("anna").signed_in.load());
  EXPECT_FALSE(mem("anna").offline.load());
  // The login round is due ten seconds after the sign-in.
  EXPECT_NEAR(mem("anna").login_at.load(), runner.now() + 10.0, 1.0);

  // Another account signs in: the previous one is signed out of sync first.
  hold_key("anna");
  sign_in("bob");
  EXPECT_FALSE(holds_key("anna"));
  EXPECT_TRUE(mem("bob").signed_in.load());
  EXPECT_NEAR(mem("bob").login_at.load(), runner.now() + 10.0, 1.0);

  // Signing out forgets the account's key.
  hold_key("bob");
  http::Response out = post("/api/qzv/logout", json::object(), "bob");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_FALSE(holds_key("bob"));
}

TEST_F(SignedInStation, AnOfflineSignInIsNotedAsOfflineWithNoLoginRound) {
  sign_in("anna");
  ASSERT_EQ(post("/api/qzv/logout", json::object(), "anna").status, 200);
  account_hub.stop();  // the hub is gone: the sign-in falls back on the stored record
  sign_in("anna");
  EXPECT_TRUE(mem("anna").offline.load());
  EXPECT_EQ(mem("anna").login_at.load(), 0);
  EXPECT_TRUE(mem("anna").signed_in.load());
}

}  // namespace
}  // namespace qzv::app
