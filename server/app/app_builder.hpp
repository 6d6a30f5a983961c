#pragma once
// The composition root's builder: the one builder database (BUILDER_STORE), the
// builder service over it, and the one-time repair of retired research nodes that
// the start-up runs over the database.
#include <memory>

#include "builder/builder_service.hpp"
#include "builder/builder_store.hpp"
#include "platform/json_out.hpp"

namespace qzv::app {

struct BuilderParts {
  // BUILDER_STORE: made without an explicit path, so every opening resolves the
  // data folder anew.
  std::shared_ptr<builder_store::BuilderStore> store;
  // The builder service over that store. Callers copy the pointer on the loop before
  // use: a lifespan start may replace the service with a fresh one.
  std::shared_ptr<builder_service::BuilderService> service;
};

inline constexpr const char* RESEARCH_REPAIRED_KEY = "builder.research.repaired";
inline constexpr const char* RESEARCH_REPAIRED_MARK = "1.9.109";

// Rewires, once per builder.sqlite, the stored strategies of every account that
// still hold the retired research node. Blocking (a worker during start-up); never
// throws for a failure of the file or of one strategy: each is counted in `errors`
// and logged on qzv.builder, and the file stays unmarked for the next start.
// Answers {ran, accounts, strategies, untick, unused, example, skipped, notes,
// switched_off, errors}.
json _research_repair_once(builder_store::BuilderStore& store);

}  // namespace qzv::app
