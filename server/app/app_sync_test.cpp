// The composition root's sync runner: made with the sign-in manager, attached to
// the builder service (its change hook and the sync hooks), and handed the same
// builder service the routes use.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/app_builder.hpp"
#include "app/app_sync.hpp"
#include "core/user_key.hpp"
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

}  // namespace
}  // namespace qzv::app
