/*
 * Builds a signed-in sync client whose auth, store and service share one hand-driven clock, then
 * runs sync rounds against the fake hub without a sync thread. The constructor signs in, stores
 * the wrapped device key and a fresh sync state, saves the strategies and links them with a full
 * round. Later rounds reuse that store and runner, so each starts from what the previous one left.
 * Setup failures are put in a string rather than thrown, so a caller has to look at it before
 * timing anything.
 */
#pragma once
// The sync benchmarks' station: one account signed in at the stateful fake hub on
// loopback, 30 strategies of about 20 KB saved in a temporary builder.sqlite and
// linked by a first full round; `round` runs one more on the calling thread, as
// the sync thread runs it.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_strategies.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_round.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::bench {

inline constexpr int SYNC_STRATEGIES = 30;

// Several members hold callbacks that capture this, so the rig must stay at one address. Members
// are destroyed in reverse order, so the runner goes before the service, store and auth manager
// that its callbacks reach.
struct SyncRig {
  const std::string hwid = "cccccccccccccccccccccccccccccccc";
  const std::string k = user_key::user_key("anna");
  testing::FakeHub hub;
  testing::TempDir dir;
  config::Settings settings;
  std::atomic<int64_t> now_ms{1'800'000'000'000};
  std::unique_ptr<auth::AuthManager> am;
  std::shared_ptr<builder_store::BuilderStore> store;
  std::shared_ptr<builder_service::BuilderService> svc;
  std::unique_ptr<strategy_sync::SyncRunner> runner;
  std::vector<std::string> sids;
  // Empty means the rig is ready; the constructor may return early with a message here and later
  // members unfilled.
  std::string error;

  explicit SyncRig(const std::string& folder) : dir(folder) {
    hub.add_account("anna", "pw-anna", 1000);
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    am = std::make_unique<auth::AuthManager>(
        settings, dir / "auth", std::make_shared<const auth::HubClient>(hub.base_url(), 5.0),
        std::make_shared<const auth::HubClient>(hub.base_url(), 30.0), [this] { return now_ms.load(); },
        [this] { return hwid; });
    store = std::make_shared<builder_store::BuilderStore>(
        dir / "builder.sqlite", builder_store::Options{[this] { return now_ms.load(); }, ""});
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now_ms.load(); };
    o.ports = builder::Ports{};
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    strategy_sync::install_hooks(*svc);
    strategy_sync::SyncRunner::Options ro;
    ro.machine_id = [this] { return hwid; };
    runner = std::make_unique<strategy_sync::SyncRunner>([this] { return svc; }, [this] { return am.get(); },
                                                         [] { return std::optional<std::string>("anna"); }, ro);
    const std::string device_key = sync_wire::unb64(hub.issue_sync_key("anna", hwid), 32);
    if (!am->login("anna", "pw-anna").ok) {
      error = "the sign-in failed";
      return;
    }
    // Needs the sign-in above, because the wrap key is dereferenced without a check.
    store->set_meta(k, "sync.key", builder_sync::wrap_key(device_key, *am->sync_wrap_key("anna")).to_json());
    // An empty epoch and cursor 0 describe a machine that has not synced yet.
    store->set_meta(k, "sync.state", json{{"on", true}, {"hwid", hwid}, {"epoch", ""}, {"cursor", 0}});
    for (int n = 0; n < SYNC_STRATEGIES; ++n) {
      auto r = svc->save("anna", bench::note_strategy(n, "first"));
      if (!r.strategy) {
        error = "a strategy did not save: " + r.problems.dump();
        return;
      }
      sids.push_back((*r.strategy)["id"]);
    }
    if (round(true) != "done") error = "the first round did not link the strategies";
    for (const auto& sid : sids)
      if (builder_sync::int_of(store->sync_row(k, sid).value_or(json()).value("base_rev", json(0))) != 1)
        error = "a strategy was not linked";
  }

  // One round on this thread, as the sync thread runs it.
  std::string round(bool full) {
    // The step is 900,000 ms, and every round moves the clock, including the one in the
    // constructor.
    now_ms += 15 * 60 * 1000;  // past rule Q and the ping-pong window
    // Held until the function returns, so the state read, the run and the recheck save form one
    // unit.
    std::lock_guard lk(runner->round_lock());
    json st = runner->_state(k);
    auto key = runner->_device_key("anna", st);
    if (!key) return "no key";
    strategy_sync::_Hub h(*runner, "anna", *key);
    strategy_sync::_Round r(*runner, "anna", &h, st);
    const std::string kind = r.run(full).kind;
    // Comes after run, since it stores what that round consumed and what it left to recheck.
    runner->_save_recheck(k, r.consumed(), r.recheck());
    return kind;
  }
};

}  // namespace qzv::bench
