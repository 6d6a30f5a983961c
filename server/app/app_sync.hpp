#pragma once
// The composition root's strategy sync: the one sync runner, made right after the
// sign-in manager, and its attachment to the builder service (the change hook and
// the sync hooks), repeated for every builder service the builder start makes.
#include <memory>

#include "builder/service/builder_service.hpp"
#include "sync/strategy_sync.hpp"

namespace qzv::app {

struct SyncParts {
  std::unique_ptr<strategy_sync::SyncRunner> runner;
};

// Points the service's change hook at the runner and installs the sync hooks.
void attach_sync(builder_service::BuilderService& service, strategy_sync::SyncRunner& runner);

}  // namespace qzv::app
