// The builder's glue in the composition root: the rights record, the start hook
// bound to the seated account, the clean-up at another account's sign-in, fresh
// builders per lifespan, the gate of the one-second check, the demand registers;
// and the tick over eight markets on one and on two worker threads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/app_builder.hpp"
#include "builder/engine/builder.hpp"
#include "core/auth.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "http/http_router.hpp"
#include "market/hub.hpp"
#include "testing/builder_ctx.hpp"
#include "testing/fake_hub.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

namespace asio = boost::asio;
using testing::run_task;

// Exercises the App's builder from start to stop by calling its hooks and its tick directly, with
// times the test chooses where they matter. Station holds an App over a fake account hub with two
// accounts, because several cases depend on who is seated and on a change of account. Work for the
// io_context runs only while a test drives the loop through on_loop, run_task or run_until,
// whereas the App's worker threads run on their own. The last part leaves the App out and compares
// a bare service's events on one and on two workers.
struct Station {
  testing::FakeHub account_hub;
  testing::TempDir dir{"qzv-appbuildertick"};
  config::Settings settings;
  config::Paths paths;
  asio::io_context loop;
  std::unique_ptr<App> app;
  Station() {
    account_hub.add_account("trader1", "pw-1");
    account_hub.add_account("trader2", "pw-2");
    account_hub.start();
    settings.set("simulator_enabled", false);
    settings.set("qzv_login_required", true);
    settings.set("qzv_hub_url", account_hub.base_url());
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
  }
  void sign_in(const std::string& user, const std::string& pw) {
    const json body = {{"user", user}, {"password", pw}, {"accept_legal", true}};
    const http::Response r = app->router.call(http::make_request(
        "POST", "/api/qzv/login", body.dump(),
        {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:7020"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The seat is checked as well as the reply, since the tests rely on who is seated and not on a
    // cookie.
    ASSERT_EQ(app->current_account(), user);
  }
  // Runs fn as a task on the loop (the builder's tasks need a running loop).
  void on_loop(std::function<void()> fn) {
    asio::co_spawn(loop, [fn]() -> tasks::Task<void> {
      fn();
      co_return;
    }, asio::detached);
    // An io_context that ran out of work stays stopped, and run would return at once without the
    // restart. run then comes back only when the loop has no work left, so tasks that fn spawned
    // there have ended too.
    loop.restart();
    loop.run();
  }
};

TEST(AppBuilderGlue, RightsAndTheSeat) {
  Station s;
  const json r = s.app->_builder_rights("trader1");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order the record gives them, which is not alphabetical, so a
  // reordering fails here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"tv", "cboe", "options", "research", "calendar"}));
  EXPECT_EQ(r["research"], (json{{"swing", false}, {"scalp", false}}));
  EXPECT_EQ(r["options"], true);
  EXPECT_EQ(r["tv"], false);

  const std::string key = user_key::user_key("trader1");
  EXPECT_FALSE(s.app->_builder_may_start(key)) << "nobody seated";
  s.sign_in("trader1", "pw-1");
  EXPECT_TRUE(s.app->_builder_may_start(key));
  // The hook compares user keys, so neither a name in other letter case nor an empty key matches
  // the seated account.
  EXPECT_FALSE(s.app->_builder_may_start("TRADER1"));
  EXPECT_FALSE(s.app->_builder_may_start(""));

  // Another account's sign-in cancels the first account's waiting work.
  auto service = s.app->builder->service;
  {
    // The block ends before the next sign-in, because that sign-in clears the same pending map and
    // must not find the lock held by this thread.
    std::lock_guard lock(service->lock());
    service->_state("trader1").pending[{"s_0000000001", "ai"}] = 1;
  }
  s.sign_in("trader2", "pw-2");
  std::lock_guard lock(service->lock());
  EXPECT_TRUE(service->_state("trader1").pending.empty());
}

TEST(AppBuilderGlue, EachLifespanStartsAFreshBuilder) {
  Station s;
  s.app->_builder_start();
  // Holding the first service keeps its address in use, so the pointer comparison below cannot be
  // fooled by a new object at the same place.
  auto first = s.app->builder->service;
  const auto first_live = s.app->builder->live;
  ASSERT_TRUE(first->save("trader1", json{{"name", "A"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()},
                                          {"links", json::array()}})
                  .strategy);
  run_task(s.loop, s.app->_builder_stop());
  // Sets the two services a few milliseconds apart, so that epochs taken from a millisecond clock
  // could not be equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  s.app->_builder_start();
  auto second = s.app->builder->service;
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(first_live.get(), s.app->builder->live.get());
  EXPECT_NE(first->epoch(), second->epoch());
  EXPECT_NE(first->acct("trader1"), second->acct("trader1"));
  // builder.sqlite opens again after the stop closed it.
  EXPECT_EQ(second->list("trader1").size(), 1u);
  run_task(s.loop, s.app->_builder_stop());
}

// The start's wipe of the AI Creator's pictures is a worker's file work.
TEST(AppBuilderGlue, TheStartWipesThePicturesInAWorker) {
  Station s;
  // The hook runs on another thread, so the promise carries both its thread id and the cut-off
  // time back to the test.
  std::promise<std::pair<std::thread::id, int64_t>> wiped;
  s.app->builder->clear_pictures_before = [&wiped](int64_t before) {
    wiped.set_value({std::this_thread::get_id(), before});
  };
  const int64_t before_start = hub::now_ms();
  s.app->_builder_start();
  auto done = wiped.get_future();
  // The loop is never run in this test, so the wipe has to happen without it. The time limit turns
  // a missing wipe into a failure instead of a hang.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [thread, before] = done.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_GE(before, before_start) << "only what was there before the start goes";
  // The hook refers to the local promise, which is destroyed before the station. Dropping it here
  // keeps the app's teardown from calling into a dead object.
  s.app->builder->clear_pictures_before = nullptr;
}

// A damaged builder.sqlite: the start says it once, the gate starts no check and
// the station's status message carries the file's sentence; the file stays as it is.
TEST(AppBuilderGlue, ADamagedBuilderFileKeepsTheCheckOffAndTellsTheStation) {
  Station s;
  const std::filesystem::path file = s.paths.data_dir / "builder.sqlite";
  {
    // The inner block closes the stream, so all 4096 bytes are on disk before the store first
    // touches the file.
    std::ofstream out(file, std::ios::binary);
    out << std::string(4096, 'z');
  }
  const json report = _research_repair_once(*s.app->builder->store);
  EXPECT_EQ(report["errors"], json::array({"store: damaged"}));
  const auto why = s.app->builder->store->refusal();
  ASSERT_TRUE(why);
  s.app->_builder_start();
  // Switched on and seated, the builder has no other reason to hold back, so the missing check can
  // only come from the refused file.
  s.settings.set("builder_enabled", true);
  s.sign_in("trader1", "pw-1");
  s.on_loop([&] { s.app->builder_tick(1772634600000); });
  EXPECT_FALSE(s.app->builder->live->running) << "no check starts";
  EXPECT_EQ(s.app->hub->feed["message"], *why);
  run_task(s.loop, s.app->_builder_stop());
  std::ifstream in(file, std::ios::binary);
  // Read after the stop and compared byte for byte, so a repair, a rewrite or a newly created
  // database would show.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'z'));
}

TEST(AppBuilderGlue, TheGateStartsNoCheckWhileOffOrNobodySeatsButKeepsTheUpkeep) {
  Station s;
  s.app->_builder_start();
  int sweeps = 0;
  s.app->builder->sweep_pictures = [&] { ++sweeps; };
  // The test moves this clock itself: the ticks come at 0 s, at 1 s and then one full sweep
  // interval later. The first and the third sweep, the second does not.
  int64_t now = 1772634600000;
  s.on_loop([&] { s.app->builder_tick(now); });
  EXPECT_FALSE(s.app->builder->live->run_task) << "nobody seated";
  s.sign_in("trader1", "pw-1");
  s.settings.set("builder_enabled", false);
  now += 1000;
  s.on_loop([&] { s.app->builder_tick(now); });
  EXPECT_FALSE(s.app->builder->live->run_task) << "switched off";
  EXPECT_EQ(sweeps, 1) << "one sweep a minute";
  now += BUILDER_SWEEP_MS;
  s.on_loop([&] { s.app->builder_tick(now); });
  EXPECT_EQ(sweeps, 2);

  // A check running for 61 s is reported once, and no second one starts.
  double mono = 1000;
  // The length of a run is measured on a monotonic clock, apart from the tick's wall time. With
  // the clock at 1000 and the start set to 939, the check seems to have run for 61 s.
  s.app->builder->mono_s = [&] { return mono; };
  s.settings.set("builder_enabled", true);
  auto live = s.app->builder->live;
  live->running = true;
  live->run_at = mono - 61;
  s.on_loop([&] { s.app->builder_tick(now); });
  EXPECT_EQ(s.app->hub->feed["message"], "Strategie Builder: a check has been running for 61 s - alerts wait for it");
  // Emptied so that a repeated report would be visible, as it would otherwise write the same
  // sentence again.
  s.app->hub->feed["message"] = "";
  s.on_loop([&] { s.app->builder_tick(now); });
  EXPECT_EQ(s.app->hub->feed["message"], "") << "once per run";
  EXPECT_FALSE(live->run_task);

  // Seated and switched on: one check runs and ends.
  live->running = false;
  s.on_loop([&] { s.app->builder_tick(now); });
  // on_loop returned only after the loop ran dry, so the check is already over and its task can be
  // inspected for its end.
  ASSERT_TRUE(live->run_task);
  EXPECT_TRUE(live->run_task->done);
  EXPECT_FALSE(live->running);
  run_task(s.loop, s.app->_builder_stop());
}

TEST(AppBuilderGlue, ForecastAndTimeframeDemandOfTheTick) {
  Station s;
  s.app->_builder_start();
  s.app->hub->feed = {{"source", "nt8"}, {"connected", true}};
  auto st = s.app->hub->ensure_symbol("NQ 03-26");
  const int64_t now = hub::now_ms();
  // Gives the contract a last price one second old, so the context is built over a market that has
  // traded.
  st->add_trade(now - 1000, 20000.0, 1, 1, true, 0, 0, now - 1000);
  builder::Needs n;
  n.root = "NQ";
  n.ask_tf("5m", 10);
  n.forecast = true;
  auto factory = s.app->builder->live->ctx->factory(json::object(), "tick");
  auto build = [&]() -> tasks::Task<void> { (void)co_await factory("trader1", n); };  // named: it outlives the run
  run_task(s.loop, build());
  // The need names the root NQ, while the registers hold the contract the hub knows for it, "NQ
  // 03-26".
  EXPECT_EQ(s.app->_builder_forecast_symbols(hub::now_ms()), std::set<std::string>{"NQ 03-26"});
  EXPECT_EQ(s.app->_builder_tfs_for("NQ 03-26"), std::set<std::string>{"5m"});
  // The preview asks no forecast.
  auto preview = s.app->builder->live->ctx->factory(json::object(), "preview");
  auto build_preview = [&]() -> tasks::Task<void> { (void)co_await preview("trader1", n); };
  run_task(s.loop, build_preview());
  // Still only the symbol the tick registered.
  EXPECT_EQ(s.app->_builder_forecast_symbols(hub::now_ms()).size(), 1u);
  run_task(s.loop, s.app->_builder_stop());
}

// ---- The tick on worker threads

constexpr int64_t NOW = 1772634600000 + 120000;
// Five minutes in milliseconds. NOW lies 120000 past a multiple of it, so NOW - NOW % M5 is
// 1772634600000, the start of the live bar, and the closed bar before it starts at 1772634300000.
constexpr int64_t M5 = 300000;

// Arms the same strategy on eight roots, ticks the service three times and returns the events in a
// form that can be compared between runs. The number of pool threads is the only input that
// differs, so a difference in the result comes from the threading.
std::vector<json> tick_eight_markets(size_t threads) {
  testing::TempDir dir("qzv-builderconc");
  config::Settings settings;
  asio::io_context io;
  asio::thread_pool pool(threads);
  auto store = std::make_shared<builder_store::BuilderStore>(dir / "builder.sqlite");
  builder_service::ServiceOptions o;
  o.pool = &pool;
  o.salt = "00112233445566778899aabbccddeeff";
  int64_t now = NOW;
  // The service reads the test's clock by reference, so its time and the tick's argument stay
  // equal.
  o.clock_ms = [&] { return now; };
  builder_service::BuilderService svc(store, settings, o);
  const std::vector<std::string> roots = {"NQ", "ES", "YM", "RTY", "GC", "CL", "6E", "MNQ"};
  for (const auto& root : roots) {
    json s = builder::example_strategy("simple");
    // The example brings its own id. Without it, each save creates a separate strategy for its
    // root.
    s.erase("id");
    s["root"] = root;
    auto r = svc.save("trader1", s);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    if (r.strategy) EXPECT_TRUE(svc.arm("trader1", (*r.strategy)["id"].get<std::string>(), true).ok);
  }
  // Against the VWAP of 21030 set below, the prices are under, over and still over it. The upward
  // cross therefore falls on the second tick, and the third must not count as another one.
  const double lasts[3] = {21028.00, 21031.50, 21030.25};
  int step = 0;
  // Reads step and now by reference. That holds because run_task finishes each tick before the
  // loop below changes either of them.
  builder_service::CtxFactory factory = [&](const std::string&, const builder::Needs& n)
      -> tasks::Task<builder::ContextPtr> {
    builder::BarRow live = testing::bar_row(NOW - NOW % M5, 21029, 21033, 21027, lasts[step]);
    live.vwap = 21030;
    testing::CtxBuilder b(n.root);
    b.symbol(n.root + " 12-26").tick(0.25).decimals(2).live(lasts[step]).data_now(now);
    b.bars("5m", {testing::bar_row(NOW - NOW % M5 - M5, 21025, 21030, 21024, 21029)}, live);
    co_return b.build();
  };
  for (step = 0; step < 3; ++step) {
    now = NOW + step * 1000;
    run_task(io, svc.tick(now, "trader1", json::object(), factory));
  }
  std::vector<json> out;
  for (const auto& e : svc.events_after("trader1", 0, svc.epoch(), svc.acct("trader1")).events) {
    // Copied first, as the event belongs to the service and the next line removes fields.
    json x = *e;
    // These three differ between runs that deliver the same: the epoch belongs to the service, the
    // ids are random, and the sequence follows the order of those ids.
    for (const char* k : {"seq", "epoch", "strategyId"}) x.erase(k);
    out.push_back(x);
  }
  pool.join();
  // Markets follow the order of their strategies' random ids.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["root"] < b["root"]; });
  return out;
}

// The AI Creator's pictures: gone at every start and stop, after an hour (also
// with the builder off, once a minute), and with the account at another account's
// sign-in, whose build is cancelled too.
TEST(AppBuilderGlue, PicturesGoAtStartStopAndSignInAndAfterAnHour) {
  Station s;
  namespace fs = std::filesystem;
  const fs::path root = s.paths.data_dir / "builder_uploads";
  ASSERT_EQ(s.app->builder->uploads->root(), root);
  const fs::path left = root / "be63fb56411ec473";
  // One finished picture and one half-written .tmp, so the wipe has to take both for the folder to
  // vanish.
  testing::write_file(left / (std::string(24, 'a') + ".png"), "x");
  testing::write_file(left / (std::string(24, 'b') + ".tmp"), "x");
  s.app->_builder_start();
  EXPECT_TRUE(testing::run_until(s.loop, [&] { return !fs::exists(left); })) << "a crash's pictures stay behind";

  // The explicit length covers the eight bytes of the PNG signature and two filler bytes.
  std::string png("\x89PNG\r\n\x1a\nxx", 10);
  const std::string url = "data:image/png;base64," + crypto::base64_encode(png);
  auto uploads = s.app->builder->uploads;
  const std::string old = uploads->save("trader2", url);
  const std::string young = uploads->save("trader2", url);
  const fs::path old_file = *uploads->folder("trader2") / (old + ".png");
  // Two hours back puts this file past the one-hour limit while the picture saved beside it stays
  // young.
  fs::last_write_time(old_file, fs::last_write_time(old_file) - std::chrono::hours(2));
  s.settings.set("builder_enabled", false);
  int64_t now = 1772634600000;
  s.on_loop([&] { s.app->builder_tick(now); });
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return !fs::exists(old_file); }));
  EXPECT_TRUE(fs::exists(*uploads->folder("trader2") / (young + ".png")));
  // Within the minute no second sweep runs.
  const std::string later = uploads->save("trader2", url);
  const fs::path later_file = *uploads->folder("trader2") / (later + ".png");
  fs::last_write_time(later_file, fs::last_write_time(later_file) - std::chrono::hours(2));
  // One second short of the interval since the last sweep, so the outdated file has to survive
  // this tick.
  now += BUILDER_SWEEP_MS - 1000;
  s.on_loop([&] { s.app->builder_tick(now); });
  EXPECT_TRUE(fs::exists(later_file));

  // Another account's sign-in: the first account's build is cancelled and its pictures go.
  s.sign_in("trader1", "pw-1");
  const std::string mine = uploads->save("trader1", url);
  auto builds = s.app->builder->builds;
  json started;
  asio::post(s.loop, [&] {
    // The build sleeps for a minute, far longer than the test takes, so it can end in time only by
    // being cancelled.
    started = builds->start("trader1", builder_claude::BuildJobs::PlainWork([]() -> tasks::Task<json> {
      co_await tasks::sleep_for(std::chrono::seconds(60));
      co_return json{{"ok", true}};
    }));
  });
  s.loop.restart();
  // Waits until the build is really running, so that the sign-in below cancels a task in progress
  // and not one still queued.
  ASSERT_TRUE(testing::run_until(s.loop, [&] {
    return started.is_object() && (*builds->view("trader1", started["job"].get<std::string>()))["state"] == "running";
  }));
  EXPECT_TRUE(builds->busy("trader1"));
  s.sign_in("trader2", "pw-2");
  // The cancel reaches the registry on its loop.
  EXPECT_TRUE(testing::run_until(s.loop, [&] { return !builds->busy("trader1"); }));
  EXPECT_EQ((*builds->view("trader1", started["job"].get<std::string>()))["state"], "cancelled");
  // The state turns to cancelled before the task itself has unwound, so its end is waited for
  // separately.
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return builds->table().jobs()[0]->task_done; }));
  EXPECT_FALSE(fs::exists(*uploads->folder("trader1") / (mine + ".png")));
  EXPECT_TRUE(fs::exists(*uploads->folder("trader2") / (young + ".png")));

  // The stop leaves no picture.
  run_task(s.loop, s.app->_builder_stop());
  // Either outcome is accepted, a removed folder or an empty one.
  EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
}

TEST(BuilderConcurrency, EightMarketsOnTwoWorkersDeliverWhatOneDoes) {
  const auto one = tick_eight_markets(1);
  const auto two = tick_eight_markets(2);
  // One event per market is the minimum. The set of roots then shows that no market is missing
  // behind another's extra events, and that two empty runs cannot pass as equal.
  ASSERT_GE(one.size(), 8u);
  std::set<std::string> roots;
  for (const auto& e : one) roots.insert(e["root"].get<std::string>());
  EXPECT_EQ(roots.size(), 8u) << "every market rang";
  EXPECT_EQ(one, two);
}

}  // namespace
}  // namespace qzv::app
