/*
 * Makes runs of test fills and hands them to the store one by one, waiting once for the whole
 * batch.
 */
#include "testing/fill_rows.hpp"

#include <stdexcept>
#include <string>

namespace qzv::testing {

void write_fill_rows(store::Store& store, const std::vector<store::Fill>& rows) {
  for (const store::Fill& f : rows) store.log_fill(f);
  if (!store.settle()) throw std::runtime_error("the fill rows were not written: " + store.unstored().error);
}

std::vector<store::Fill> alternating_fills(int n, int64_t from, const std::string& account,
                                           const std::string& symbol) {
  std::vector<store::Fill> rows;
  for (int i = 0; i < n; ++i) {
    store::Fill f;
    f.ts = from + i;
    f.account = account;
    f.symbol = symbol;
    f.side = i % 2 ? "sell" : "buy";
    f.qty = 1;
    f.price = 21000.0;
    // The position after this fill: i = 0 buys to 1, i = 1 sells back to 0, so n = 3 ends at 1.
    f.position = i % 2 ? 0 : 1;
    rows.push_back(f);
  }
  return rows;
}

}  // namespace qzv::testing
