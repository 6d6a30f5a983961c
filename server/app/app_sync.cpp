#include "app/app_sync.hpp"

#include "app/app.hpp"
#include "app/app_builder.hpp"
#include "core/auth.hpp"
#include "platform/log.hpp"
#include "sync/strategy_sync_call.hpp"
#include "sync/strategy_sync_local.hpp"

namespace qzv::app {

void attach_sync(builder_service::BuilderService& service, strategy_sync::SyncRunner& runner) {
  strategy_sync::SyncRunner* r = &runner;
  service.on_change = [r](const std::string& user_key) { r->on_change(user_key); };
  strategy_sync::install_hooks(service);
}

void App::create_sync() {
  sync = std::make_shared<SyncParts>();
  // The runner asks for the builder service and the sign-in manager at every use:
  // the builder start may replace the service.
  std::weak_ptr<BuilderParts> parts = builder;
  strategy_sync::SyncRunner::Options o;
  // One device identifier for the station: the sign-in manager's.
  o.machine_id = [this] { return auth->machine_id(); };
  sync->runner = std::make_unique<strategy_sync::SyncRunner>(
      [parts] {
        auto p = parts.lock();
        return p ? p->service : nullptr;
      },
      [this] { return auth.get(); }, [this] { return current_account(); }, o);
  if (builder && builder->service) attach_sync(*builder->service, *sync->runner);
}

void App::wire_sync(LifespanHooks& h) {
  strategy_sync::SyncRunner* r = sync->runner.get();
  // Reopened first; the backup files are swept on a worker and the retention
  // sweep runs on the sync thread, in the order of its other jobs.
  h.sync_reopen = [r, this]() -> Task<void> {
    r->reopen();
    auto files = [r] {
      try {
        return r->sweep_files();
      } catch (const std::exception&) {
        log::get("qzv.sync")->warn("sync: sweeping old sync backup files failed");
        return int64_t{0};
      }
    };
    co_await on_worker(pool, files);
    auto retention = [r] { return r->sweep_retention(); };
    try {
      co_await strategy_sync::call(*r, retention);
    } catch (const std::exception&) {
      log::get("qzv.sync")->warn("sync: sweeping old sync backups failed");
    }
  };
  // Spawned last among the background tasks; cancelled at shutdown.
  h.sync_watch = [r]() -> Task<void> { return strategy_sync::watch(*r); };
  // Before the HTTP server drains: a round waited for by a Sync-tab request stops
  // at its next guard and its hub call ends, so the request answers.
  h.sync_stopping = [r] { r->begin_close(); };
  // Returns with the sync thread and the withdrawal thread joined, also while
  // the hub holds a call.
  h.sync_close = [r] { r->close(); };
}

}  // namespace qzv::app
