#pragma once
// The composition root's builder: the one builder database (BUILDER_STORE) and the
// one-time repair of retired research nodes that the start-up runs over it.
#include <memory>

#include "builder/builder_store.hpp"
#include "platform/json_out.hpp"

namespace qzv::app {

struct BuilderParts {
  // BUILDER_STORE: made without an explicit path, so every opening resolves the
  // data folder anew.
  std::shared_ptr<builder_store::BuilderStore> store;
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
