// The composition root's builder: the load-time service answers the phone's
// builder alerts and armed strategies, over the store opened in the data folder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/app_builder.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

// Checks that the service the App creates at construction is usable before any lifespan start,
// with no login required. Two armed strategies and two hand-delivered phone events for trader1 are
// read back through the App's phone methods. Another user sees no events, and phone events alone
// do not turn up among the shared signals.
TEST(AppBuilder, PhoneListsComeFromTheLoadTimeService) {
  testing::TempDir dir("qzv-appbuilder");
  config::Settings settings;
  settings.set("simulator_enabled", false);
  settings.set("qzv_login_required", false);
  config::Paths paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
  config::install(paths, settings);
  boost::asio::io_context loop;
  App app(settings, paths, loop);
  ASSERT_TRUE(app.builder && app.builder->service && app.builder->store);
  auto service = app.builder->service;

  std::vector<std::string> ids;
  for (const char* name : {"A", "B"}) {
    auto r = service->save("trader1", json{{"name", name}, {"root", "NQ"}, {"tf", "5m"},
                                           {"nodes", json::array()}, {"links", json::array()}});
    ASSERT_TRUE(r.strategy);
    ids.push_back((*r.strategy)["id"]);
    ASSERT_TRUE(service->arm("trader1", ids.back(), true).ok);
  }
  EXPECT_EQ(app.builder->store->path(), dir / "data" / "builder.sqlite");
  {
    // _state hands out a reference into the service, so the lock is held for as long as that
    // reference is used.
    std::lock_guard lock(service->lock());
    auto& st = service->_state("trader1");
    for (int i = 0; i < 2; ++i) {
      json ev = builder_service::BuilderService::_system_event("Note", "m", ids[i], "A", "NQ", "5m", "info", 1000 + i);
      ev["phone"] = true;
      // The deliveries happen at 1000 and 41000, which is 40 s apart, although the events' own
      // times differ by 1 ms.
      service->_deliver(st, ev, true, 1000 + i * 40000);
    }
  }
  const json rows = app.builder_phone_events("trader1", 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["title"], "Builder: Note");
  EXPECT_LT(rows[0]["seq"].get<int64_t>(), rows[1]["seq"].get<int64_t>());
  EXPECT_TRUE(app.builder_phone_events("trader2", 10).empty());

  const PhoneSignals sig = app.builder_phone_signals("trader1", "NQ", std::nullopt);
  // Strategy ids do not follow the order of saving, while armed_ids comes back sorted.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(sig.armed_ids, ids);
  EXPECT_EQ(sig.signals, json::array());
}

}  // namespace
}  // namespace qzv::app
