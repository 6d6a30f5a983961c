// Sync's compare-and-set take of a hub version into an armed strategy at the
// engine's limits (validation, backup, text, row and waiting version in one
// transaction), and the runner's state record read and written whole.
#include <benchmark/benchmark.h>

#include "bench_strategies.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_local.hpp"
#include "testing/temp_dir.hpp"

namespace {

using qzv::json;
using namespace qzv;

json big_strategy(double first) { return qzv::bench::big_logic_graph(first); }

// Members are destroyed in reverse order, so the service and the store are released before the
// temporary folder that holds the database. The service is built in the constructor body, once the
// store and the settings it takes exist.
struct Rig {
  testing::TempDir dir{"qzv-sync-bench"};
  config::Settings settings;
  std::shared_ptr<builder_store::BuilderStore> store =
      std::make_shared<builder_store::BuilderStore>(dir / "builder.sqlite");
  std::shared_ptr<builder_service::BuilderService> svc;
  Rig() {
    builder_service::ServiceOptions o;
    o.ports = builder::Ports{};
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    strategy_sync::install_hooks(*svc);
  }
};

// Saving, arming and building the bodies happen before the loop, so only the takes are timed. Each
// take starts from the version the one before it wrote.
void BM_apply_synced(benchmark::State& state) {
  Rig rig;
  auto saved = rig.svc->save("anna", big_strategy(1.0));
  if (!saved.strategy) return state.SkipWithError("the strategy did not save");
  const std::string sid = (*saved.strategy)["id"];
  if (!rig.svc->arm("anna", sid, true).ok) return state.SkipWithError("the strategy did not arm");
  // Read after arming, so the first take compares against the row as it then stands. The store is
  // asked by user key, while the service takes the plain name.
  int64_t upd = (*rig.store->get_strategy(user_key::user_key("anna"), sid))["updated"];
  // Both bodies differ from the saved graph (1.0) and from each other, so the takes run 2.0, 3.0,
  // 2.0 and so on, and none repeats the stored logic.
  const json bodies[2] = {builder_sync::body_of(big_strategy(2.0)),
                          builder_sync::body_of(big_strategy(3.0))};
  const json row = {{"gid", sid}, {"base_rev", 1}, {"base_tag", "ab"}, {"base_epoch", "ep1"}};
  int i = 0;
  for (auto _ : state) {
    auto r = strategy_sync::apply_synced(*rig.svc, "anna", sid, bodies[i++ % 2], upd,
                                         strategy_sync::REASON_TAKE, row);
    if (r.updated == 0 || !r.armed) return state.SkipWithError("the take was not written into the armed strategy");
    // The next compare needs this new value; with the old one it would name a version already
    // replaced.
    upd = r.updated;
  }
}
BENCHMARK(BM_apply_synced)->Unit(benchmark::kMillisecond);

void BM_state_roundtrip(benchmark::State& state) {
  Rig rig;
  // The callbacks hold the rig by reference, so it must outlive the runner.
  strategy_sync::SyncRunner runner([&] { return rig.svc; }, [] { return nullptr; },
                                   [] { return std::optional<std::string>("anna"); });
  const std::string key = user_key::user_key("anna");
  json unreadable = json::array(), keep = json::array();
  // Counting from 10 keeps two digits in every id: i = 0 ends in 10 and i = 49 in 59, so all
  // entries have the same size.
  for (int i = 0; i < 50; ++i)
    unreadable.push_back({{"gid", "s_00000000" + std::to_string(10 + i)}, {"sid", "s_00000001" + std::to_string(10 + i)},
                          {"name", std::string(60, 'n')}});
  for (int i = 0; i < 60; ++i) keep.push_back("s_00000002" + std::to_string(10 + i));
  json st = runner._state(key);
  // The merge is shallow: a nested object such as "last" replaces the default whole.
  st.update({{"on", true}, {"since", 1}, {"epoch", "ep1"}, {"cursor", 1234}, {"hwid", std::string(32, 'a')},
             {"last", {{"at", 1}, {"sent", 2}, {"received", 3}, {"linked", 4}, {"copies", 0}, {"renamed", 0},
                       {"deleted", 0}, {"code", ""}, {"text", ""}}},
             {"notice", {{"version", 1}, {"sha", std::string(64, 'f')}, {"at", "2026-03-02T15:00:00Z"}, {"app", "1.9"}}},
             {"hub", {{"count", 30}, {"bytes", 100000}, {"limit", 30}}}, {"limit", 30}, {"limits", {{"push", 20}}},
             {"fails", 2}, {"single", 1}, {"singleHub", "https://hub.example/qzv"}, {"keepLocal", keep},
             {"unreadable", unreadable}});
  runner._save_state(key, st);
  for (auto _ : state) {
    json s = runner._state(key);
    // The first pass turns 1234 into 1235, so every write differs from the record just read. A
    // record that lost its cursor would throw here.
    s["cursor"] = s["cursor"].get<int64_t>() + 1;
    runner._save_state(key, std::move(s));
  }
}
BENCHMARK(BM_state_roundtrip)->Unit(benchmark::kMicrosecond);

}  // namespace
