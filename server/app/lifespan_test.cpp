#include "app/lifespan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/sim_guard.hpp"
#include "testing/temp_dir.hpp"

namespace asio = boost::asio;
using namespace qzv;
using namespace qzv::app;

namespace {

struct Fixture {
  qzv::testing::TempDir dir{"qzv-lifespan"};
  store::Store store{dir / "ostrel.sqlite"};
  config::Settings settings;
  asio::io_context io;
  asio::thread_pool pool{2};
  Lifespan life{io.get_executor(), pool, store, dir.path(), settings};
  std::vector<std::string> calls;

  // Runs the loop until the coroutine has ended; background tasks stay pending.
  void run_void(Task<void> task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    fut.get();
  }
  std::function<void()> note(std::string name) {
    return [this, name] { calls.push_back(name); };
  }
  std::function<ListenOutcome()> listener(std::string name, ListenOutcome outcome = {}) {
    return [this, name, outcome] {
      calls.push_back(name);
      return outcome;
    };
  }
};

}  // namespace

TEST(Lifespan, StartupAndShutdownRunTheirStepsInOrderAndCloseTheStoreLast) {
  Fixture f;
  auto& h = f.life.hooks;
  h.research_repair_once = [&f] { f.calls.push_back("repair"); return json::object(); };
  h.start_nt8_listener = f.listener("nt8");
  h.start_mt5_listener = f.listener("mt5");
  h.start_atas_listener = f.listener("atas");
  h.start_bookmap_listener = f.listener("bookmap");
  h.start_news = f.note("news");
  h.feed_sync = [&f]() -> Task<void> { f.calls.push_back("feed-sync"); co_return; };
  h.forecaster_attach = f.note("forecaster");
  h.builder_start = f.note("builder");
  h.sync_reopen = [&f]() -> Task<void> { f.calls.push_back("sync-reopen"); co_return; };
  h.frame_loop = [&f]() -> Task<void> {
    f.calls.push_back("frame-loop");
    co_await sleep_for(std::chrono::hours(1));
  };
  h.cancel_ai_jobs = f.note("cancel-ai");
  h.sync_close = f.note("sync-close");
  h.builder_stop = [&f]() -> Task<void> { f.calls.push_back("builder-stop"); co_return; };
  h.stop_crypto = [&f]() -> Task<void> { f.calls.push_back("stop-crypto"); co_return; };
  h.stop_simulator = f.note("stop-sim");
  h.mark_sources_off = f.note("sources-off");
  h.stop_nt8_listener = f.note("stop-nt8");
  h.stop_bookmap_listener = f.note("stop-bookmap");
  h.stop_tape = [&f] { f.calls.push_back(f.store.is_closed() ? "tape-after-store" : "stop-tape"); };

  f.run_void(f.life.startup());
  EXPECT_EQ(f.life.tasks().names(), std::vector<std::string>{"frame-loop"});
  f.calls.push_back("serving");
  f.run_void(f.life.shutdown());
  EXPECT_TRUE(f.store.is_closed());
  EXPECT_EQ(f.life.tasks().running(), 0u);
  std::vector<std::string> expected = {"repair",      "nt8",        "mt5",       "atas",         "bookmap",
                                       "news",        "feed-sync",  "forecaster", "builder",     "sync-reopen",
                                       "frame-loop",  "serving",    "cancel-ai", "sync-close",   "builder-stop",
                                       "stop-crypto", "stop-sim", "sources-off", "stop-nt8", "stop-bookmap", "stop-tape"};
  EXPECT_EQ(f.calls, expected);

  // A second lifespan in the same process reopens the store.
  f.run_void(f.life.startup());
  EXPECT_FALSE(f.store.is_closed());
}

// The stop reaches the long operations before the HTTP server waits for the
// requests that wait for them; the shutdown's own steps follow in their order.
TEST(Lifespan, TheFirstStepOfTheStopTellsLongOperationsOnceBeforeTheShutdown) {
  Fixture f;
  auto& h = f.life.hooks;
  h.sync_stopping = f.note("sync-stopping");
  h.requests_stopping = f.note("requests-stopping");
  h.cancel_ai_jobs = f.note("cancel-ai");
  h.sync_close = f.note("sync-close");
  f.run_void(f.life.startup());
  f.life.begin_stop();
  f.life.begin_stop();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"sync-stopping", "requests-stopping"}));
  f.calls.push_back("drained");
  f.run_void(f.life.shutdown());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"sync-stopping", "requests-stopping", "drained", "cancel-ai",
                                               "sync-close"}));
  // A shutdown without the first step (the server was never serving) takes it itself.
  f.calls.clear();
  f.run_void(f.life.startup());
  f.run_void(f.life.shutdown());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"sync-stopping", "requests-stopping", "cancel-ai", "sync-close"}));
}

TEST(Lifespan, BusyOptionalListenerPortsWarnWhileNinjaTraderAndBookmapFailuresEndStartup) {
  {
    Fixture f;
    f.life.hooks.start_mt5_listener = f.listener("mt5", {false, true, "address in use"});
    f.life.hooks.start_atas_listener = f.listener("atas", {false, true, "address in use"});
    f.life.hooks.start_news = f.note("news");
    f.run_void(f.life.startup());
    EXPECT_EQ(f.calls, (std::vector<std::string>{"mt5", "atas", "news"}));
  }
  {
    Fixture f;
    f.life.hooks.start_mt5_listener = f.listener("mt5", {false, false, "no such address"});
    f.life.hooks.start_news = f.note("news");
    EXPECT_THROW(f.run_void(f.life.startup()), StartupError);
    EXPECT_EQ(f.calls, std::vector<std::string>{"mt5"});
  }
  for (bool nt8 : {true, false}) {
    Fixture f;
    auto busy = ListenOutcome{false, true, "address in use"};
    if (nt8)
      f.life.hooks.start_nt8_listener = f.listener("nt8", busy);
    else
      f.life.hooks.start_bookmap_listener = f.listener("bookmap", busy);
    f.life.hooks.start_news = f.note("news");
    EXPECT_THROW(f.run_void(f.life.startup()), StartupError);
    EXPECT_TRUE(f.calls.size() == 1);
  }
  {
    Fixture f;  // switched-off listeners are not started
    f.settings.set("mt5_enabled", false);
    f.settings.set("bookmap_enabled", false);
    f.life.hooks.start_mt5_listener = f.listener("mt5");
    f.life.hooks.start_bookmap_listener = f.listener("bookmap");
    f.run_void(f.life.startup());
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(Lifespan, AutoInstallMergesTheInstallerResultOrItsFailureIntoTheRecord) {
  Fixture f;
  f.life.bridge_auto.delay_s = 0.01;
  f.life.bridge_auto.installer = [](const std::filesystem::path&) {
    return json{{"ok", true}, {"done", true}, {"message", "installed"}};
  };
  f.life.mt5_auto.delay_s = 0.01;
  f.life.mt5_auto.installer = [](const std::filesystem::path&) -> json { throw std::runtime_error("disk full"); };
  EXPECT_EQ(f.life.atas_auto.record, (json{{"done", false}, {"reason", "not checked yet"}}));
  f.run_void(f.life.startup());
  f.io.restart();
  f.io.run();  // the install tasks end by themselves
  EXPECT_EQ(f.life.bridge_auto.record,
            (json{{"done", true}, {"reason", "not checked yet"}, {"ok", true}, {"message", "installed"}}));
  EXPECT_EQ(f.life.mt5_auto.record, (json{{"done", false}, {"reason", "not checked yet"}, {"error", "disk full"}}));
  EXPECT_EQ(f.life.atas_auto.record, (json{{"done", false}, {"reason", "not checked yet"}}));
}

TEST(RetiredAiData, RemovedOnceAndRetriedAfterAFailure) {
  qzv::testing::TempDir dir("qzv-airemoval");
  store::Store store(dir / "ostrel.sqlite");
  store.set_kv("qzv.ai", json{{"x", 1}});
  store.set_kv("qzv.ai.seen", 1);
  store.set_kv("qzv.keep", 2);
  qzv::testing::write_file(dir / "ai" / "a.json", "{}");
  qzv::testing::write_file(dir / "ai" / "deep" / "b.json", "{}");

  // A folder that cannot be removed (here: a link) keeps the mark away and
  // nothing behind the link is deleted.
  qzv::testing::TempDir outside("qzv-outside");
  qzv::testing::write_file(outside / "precious", "x");
  std::filesystem::rename(dir / "ai", dir / "ai-real");
  std::error_code linked;
  std::filesystem::create_directory_symlink(outside.path(), dir / "ai", linked);
#ifdef _WIN32
  // Windows makes links only with a privilege (Wine none): there a file in the
  // folder's place is what cannot be removed as a folder.
  if (linked) qzv::testing::write_file(dir / "ai", "not a folder");
#else
  ASSERT_FALSE(linked) << linked.message();
#endif
  json first = remove_retired_ai_data(store, dir.path());
  EXPECT_EQ(first["ran"], true);
  EXPECT_EQ(first["kv"], 2);
  EXPECT_EQ(first["errors"], json::array({"folder: OSError"}));
  EXPECT_TRUE(std::filesystem::exists(outside / "precious"));
  EXPECT_TRUE(store.get_kv(AI_REMOVED_KEY).is_null());

  std::filesystem::remove(dir / "ai");
  std::filesystem::rename(dir / "ai-real", dir / "ai");
  store.set_kv("qzv.ai.biasHold", true);
  json second = remove_retired_ai_data(store, dir.path());
  EXPECT_EQ(second["ran"], true);
  EXPECT_EQ(second["kv"], 1);
  EXPECT_EQ(second["files"], 2);
  EXPECT_EQ(second["errors"], json::array());
  EXPECT_FALSE(std::filesystem::exists(dir / "ai"));
  EXPECT_EQ(store.get_kv(AI_REMOVED_KEY), AI_REMOVED_MARK);
  EXPECT_EQ(store.get_kv("qzv.keep"), 2);

  json third = remove_retired_ai_data(store, dir.path());
  EXPECT_EQ(third["ran"], false);
}

namespace {
struct FakeSim {
  bool enabled = true, nt8 = false, running = false, fail_start = false;
  int starts = 0, stops = 0;
  int64_t failed_at = 0;
  json feed = {{"source", "none"}, {"connected", false}, {"message", ""}};
  SimGuardDeps deps() {
    SimGuardDeps d;
    d.enabled = [this] { return enabled; };
    d.autostart_delay_s = [] { return 0.0; };
    d.nt8_connected = [this] { return nt8; };
    d.sim_running = [this] { return running; };
    d.sim_start = [this] {
      ++starts;
      if (fail_start) throw std::runtime_error("no prices");
      running = true;
    };
    d.sim_stop = [this] {
      ++stops;
      running = false;
    };
    d.set_sim_preempted = [](std::function<bool()>) {};
    d.sim_mark_failed = [this](int64_t now) {
      running = false;
      failed_at = now;
    };
    d.now_ms = [] { return int64_t{1234}; };
    d.feed_source = [this] { return feed["source"].get<std::string>(); };
    d.update_feed = [this](const json& fields) {
      for (auto& [k, v] : fields.items()) feed[k] = v;
    };
    return d;
  }
};
}  // namespace

TEST(SimulatorGuard, StartsTheSimulatorHandsOverToTheBridgeAndStopsWhenSwitchedOff) {
  FakeSim sim;
  auto d = sim.deps();
  EXPECT_TRUE(sim_guard_step(d));
  EXPECT_TRUE(sim.running);

  sim.nt8 = true;
  EXPECT_TRUE(sim_guard_step(d));
  EXPECT_FALSE(sim.running);
  EXPECT_EQ(sim.feed, (json{{"source", "nt8"}, {"connected", true}, {"message", NT_TOOK_OVER}}));

  sim.feed = {{"source", "none"}, {"connected", false}, {"message", "kept"}};
  EXPECT_TRUE(sim_guard_step(d));
  EXPECT_EQ(sim.feed, (json{{"source", "nt8"}, {"connected", true}, {"message", "kept"}}));

  sim.nt8 = false;
  sim.fail_start = true;
  EXPECT_TRUE(sim_guard_step(d));
  EXPECT_EQ(sim.failed_at, 1234);
  EXPECT_EQ(sim.feed, (json{{"source", "none"}, {"connected", false}, {"message", SIM_FAILED}}));

  sim.fail_start = false;
  EXPECT_TRUE(sim_guard_step(d));
  EXPECT_TRUE(sim.running);
  sim.enabled = false;
  EXPECT_FALSE(sim_guard_step(d));
  EXPECT_FALSE(sim.running);
}

TEST(SimulatorGuard, SwitchedOffSimulatorNeverStartsAndTheGuardEndsAfterItsFirstLook) {
  FakeSim sim;
  sim.enabled = false;
  asio::io_context io;
  auto d = sim.deps();
  d.beat = std::chrono::milliseconds(1);
  auto fut = asio::co_spawn(io, sim_guard(d), asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(sim.starts, 0);
}
