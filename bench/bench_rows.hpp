#pragma once
// Header only: bar rows of a wandering market for the builder benchmarks.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "builder/engine/builder_node.hpp"

namespace qzv::bench {

// A wandering market with measured flow: n bars of `step` ms from t0.
inline std::vector<builder::RowPtr> wandering_rows(int n, int64_t t0, int64_t step) {
  std::vector<builder::RowPtr> rows;
  rows.reserve(static_cast<size_t>(n));
  double c = 21000, cd = 0;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<builder::BarRow>();
    r->ts = t0 + i * step;
    r->ets = r->ts + step;
    r->o = c;
    c += ((i * 7919) % 13) * 0.25 - 1.5 + ((i / 40) % 2 ? 0.5 : -0.5);
    r->c = c;
    r->h = std::max(r->o, c) + 0.25 * (1 + i % 3);
    r->l = std::min(r->o, c) - 0.25 * (1 + i % 2);
    r->v = 100 + (i * 31) % 170;
    r->d = ((i * 17) % 41) - 20;
    cd += *r->d;
    r->cd = cd;
    r->nt = r->v / 3;
    r->ss = t0 + (i * step / 86400000) * 86400000;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace qzv::bench
