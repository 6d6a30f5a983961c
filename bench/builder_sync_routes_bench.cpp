// The Sync tab's and the older versions' routes through the router in-process
// (the gate, the worker hop, the read and the JSON encoding included), on one
// account with 30 strategies of about 20 KB, sync off, in a temporary
// builder.sqlite:
//   BM_get_sync_view: GET /api/builder/sync, the tab of the station's runner;
//   BM_get_versions:  GET /api/builder/strategies/{sid}/versions of a strategy
//                     with 5 backups.
// Targets on one core: the view under 25 ms, the versions under 5 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include "app/routes/routes_builder.hpp"
#include "app/routes/routes_builder_sync.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/user_key.hpp"
#include "http/http_router.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_local.hpp"
#include "testing/temp_dir.hpp"
#include "bench_strategies.hpp"

namespace qzv {
namespace {

constexpr int STRATEGIES = 30;
constexpr int BACKUPS = 5;
const char* USER = "anna";

// The declaration order is also the lifetime order. Members are destroyed in reverse, so the
// router and runner go before the service and store, and the pool, settings, clock and temporary
// directory outlive them all. The lambdas set up below capture `this`, so a Rig has to stay at one
// address.
struct Rig {
  testing::TempDir dir{"qzv-bench-syncroutes"};
  // A hand-driven clock in milliseconds. Only the backup loop moves it, so stored times are the
  // same on each run.
  std::atomic<int64_t> now{1'800'000'000'000};
  config::Settings settings;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<builder_store::BuilderStore> store;
  std::shared_ptr<builder_service::BuilderService> svc;
  std::unique_ptr<strategy_sync::SyncRunner> runner;
  http::Router router;
  std::string sid;
  // Empty means the setup succeeded. After an early return the router has no routes, so run()
  // checks this before its first request.
  std::string error;

  Rig() {
    store = std::make_shared<builder_store::BuilderStore>(dir / "builder.sqlite",
                                                          builder_store::Options{[this] { return now.load(); }, ""});
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now.load(); };
    o.ports = builder::Ports{};
    o.pool = &pool;
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    strategy_sync::install_hooks(*svc);
    // Sync off: no sign-in manager is asked.
    runner = std::make_unique<strategy_sync::SyncRunner>([this] { return svc; }, [] { return nullptr; },
                                                         [] { return std::optional<std::string>(USER); });
    const std::string key = user_key::user_key(USER);
    for (int i = 0; i < STRATEGIES; ++i) {
      auto saved = svc->save(USER, bench::note_strategy(i, "first"));
      if (!saved.strategy) {
        error = "a save failed: " + saved.problems.dump();
        return;
      }
      // The id is known only after the save; this first strategy is the one that gets the backups.
      if (i == 0) sid = (*saved.strategy)["id"];
    }
    // Each pass reads the strategy again, so the `updated` value handed to the rewrite is the
    // stored one and not that of an earlier pass. With BACKUPS at 5 the names run from "Bench 0
    // v2" to "Bench 0 v6", at 1 to 5 seconds after the clock's start.
    for (int b = 0; b < BACKUPS; ++b) {
      now += 1000;
      json s = *store->get_strategy(key, sid);
      s["name"] = "Bench 0 v" + std::to_string(b + 2);
      builder_store::RewriteOptions ro;
      ro.reason = "sync: replaced by the version from another PC";
      ro.now_ms = now;
      if (store->rewrite_strategy(key, s, s["updated"].get<int64_t>(), ro) == 0) {
        error = "a rewrite failed";
        return;
      }
    }
    routes_builder::BuilderRouteDeps d;
    d.service = [this] { return svc; };
    d.pool = &pool;
    d.settings = &settings;
    d.own_page = [](const http::Request&) {};
    d.session_user = [](const http::Request&) { return std::string(USER); };
    d.current_account = [] { return std::optional<std::string>(USER); };
    d.login_required = [] { return true; };
    d.clock = [this] { return now.load(); };
    d.sync = routes_builder::builder_sync_runner([this] { return runner.get(); });
    routes_builder::register_builder_routes(router, std::move(d));
  }
  // Closes the runner while the service and store it reaches through the rig still exist.
  ~Rig() {
    if (runner) runner->close();
  }
  http::Response get(const std::string& target) {
    return router.call(http::make_request("GET", target, {}, {{"Host", "127.0.0.1:7020"}}));
  }
};

// Builds a new rig per call, outside the timed loop. The target comes from a function because
// rig.sid exists only once the rig is built. One untimed request checks status and size first, so
// a short or failed answer is reported and not measured as a fast one.
void run(benchmark::State& state, const std::function<std::string(Rig&)>& target_of, size_t expect_min_bytes) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const std::string target = target_of(rig);
  http::Response first = rig.get(target);
  if (first.status != 200 || first.body.size() < expect_min_bytes) {
    state.SkipWithError(("unexpected answer: " + first.body.substr(0, 200)).c_str());
    return;
  }
  for (auto _ : state) {
    http::Response r = rig.get(target);
    benchmark::DoNotOptimize(r.body.data());
    if (r.status != 200) {
      state.SkipWithError("the route failed");
      // SkipWithError does not leave a range-based loop by itself.
      break;
    }
  }
}

void BM_get_sync_view(benchmark::State& state) {
  run(state, [](Rig&) { return std::string("/api/builder/sync"); }, 100);
}
BENCHMARK(BM_get_sync_view)->Unit(benchmark::kMillisecond);

void BM_get_versions(benchmark::State& state) {
  // At least 5 * 60 = 300 bytes, so a 200 with an empty list does not pass as a result.
  run(state, [](Rig& rig) { return "/api/builder/strategies/" + rig.sid + "/versions"; }, 5 * 60);
}
BENCHMARK(BM_get_versions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qzv
