#pragma once
// The market payloads that the context hands the ports by shared reference: the live
// book, the heatmap history and a cut of the tape. Immutable once made.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "builder/engine/builder_portarg.hpp"
#include "market/domhistory.hpp"

namespace qzv::builder {

// The live book: [price, size] rows of each side in any order.
struct LiveBook : Payload {
  std::vector<std::pair<double, double>> bids, asks;
};

// The heatmap history of one contract; the open column no longer moves in it.
struct DomPayload : Payload {
  std::vector<domhistory::DomColumn> cols;  // oldest first
  size_t fields = 14;                       // fields per column at the source (14 for the station's grid)
  double tick = 0;
  int64_t colMs = 500;
  int64_t first = 0, last = 0;
  // The heatmap's recording generation: a wiped grid of the same column width is
  // another grid.
  int64_t generation = 0;
};

// A cut of the tape: prints oldest first.
struct TapeSlice : Payload {
  std::vector<int64_t> ts;
  std::vector<double> px;
  std::vector<int64_t> qty;
  std::vector<int> side;  // empty: every side unknown
  std::optional<int64_t> from, to, cover, gen;
  size_t size() const { return ts.size(); }
  int side_at(size_t i) const { return side.empty() ? 0 : side[i]; }
};

}  // namespace qzv::builder
