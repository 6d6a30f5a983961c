#pragma once
// The level watch's pieces that other files and the tests reach: the bubble rows of
// the big-trade markers (one process-wide entry, shared by every level watch of a
// market and tick) and the needs hook.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder/engine/builder_node.hpp"

namespace qzv::builder_book {

// A big-trade marker as the level watch searches it: side +1 buy, -1 sell, 0 unknown.
struct BubbleRow {
  int64_t ts = 0;
  int64_t tick = 0;
  int side = 0;
  bool operator==(const BubbleRow&) const = default;
};

// The rows of one marker list at one tick size, ascending. The entry holds the list
// it was built from, so a later list can never be taken for it by its address.
struct BubbleRows {
  builder::JsonPtr list;
  double tick = 0;
  std::vector<BubbleRow> rows;
};

// The rows of `list` at `tick`: the cached entry when it was built from that very
// list and tick, else built afresh and put in its place. Safe from any thread.
std::shared_ptr<const BubbleRows> _bubble_rows(const builder::JsonPtr& list, double tick);
// The cached entry as it stands (tests).
std::shared_ptr<const BubbleRows> _bubble_cache();

void _needs_levelwatch(const json& params, const std::string& tf, builder::Needs& needs);

}  // namespace qzv::builder_book
