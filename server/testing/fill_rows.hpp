#pragma once
// Many fill rows at once for tests of windows at the store's read limit, through
// the store (its ids are its own: nothing else may write the file while it is
// open), waited for until they are in the file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace qzv::testing {

// Appends the rows to sim_fills in their order; throws std::runtime_error when
// the store could not write them.
void write_fill_rows(store::Store& store, const std::vector<store::Fill>& rows);

// n paper fills of 1 at 21000.0, 1 ms apart from `from`: buy to long 1, sell to
// flat, and so on (an odd n ends long).
std::vector<store::Fill> alternating_fills(int n, int64_t from, const std::string& account,
                                           const std::string& symbol = "NQ 09-26");

}  // namespace qzv::testing
