#pragma once
// Header only: the forty one-minute rows whose zigzag legs the swing-legs and
// zigzag tests know by heart (eight legs at a reversal of 8 ticks of 0.25).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "builder/engine/builder_node.hpp"

namespace qzv::testing {

// Rows from t0, one a minute; each row's end time is its start plus ets_after ms.
inline std::vector<builder::RowPtr> swing_rows(int64_t t0, int64_t ets_after = 60000) {
  const double closes[40] = {100.00, 100.50, 101.25, 101.75, 102.50, 103.00, 102.25, 101.50, 101.00, 101.75,
                             102.75, 103.50, 104.25, 105.00, 104.50, 103.75, 103.00, 102.25, 101.50, 101.75,
                             102.50, 103.25, 104.00, 104.75, 105.50, 106.25, 105.75, 105.00, 104.25, 104.75,
                             105.50, 106.50, 107.25, 106.75, 106.00, 105.25, 104.50, 103.75, 104.25, 104.50};
  std::vector<builder::RowPtr> rows;
  double prev = 99.75;
  for (int i = 0; i < 40; ++i) {
    auto r = std::make_shared<builder::BarRow>();
    r->ts = t0 + i * 60000;
    r->ets = r->ts + ets_after;
    r->o = prev;
    r->c = closes[i];
    r->h = std::max(r->o, r->c) + 0.25;
    r->l = std::min(r->o, r->c) - 0.25;
    r->v = 100 + 10 * i;
    r->d = r->c >= r->o ? 20 : -20;
    r->flow = 1;
    rows.push_back(r);
    prev = closes[i];
  }
  return rows;
}

}  // namespace qzv::testing
