#pragma once
// Many fill rows at once for tests of windows at the store's read limit: one
// transaction beside the store's own connection (the store commits every row
// on its own, which makes thousands of rows slow to write).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"

namespace qzv::testing {

// Appends the rows to sim_fills of the database file (its schema already made
// by a Store) in their order; throws std::runtime_error on a database error.
void write_fill_rows(const std::filesystem::path& db, const std::vector<store::Fill>& rows);

// n paper fills of 1 at 21000.0, 1 ms apart from `from`: buy to long 1, sell to
// flat, and so on (an odd n ends long).
std::vector<store::Fill> alternating_fills(int n, int64_t from, const std::string& account,
                                           const std::string& symbol = "NQ 09-26");

}  // namespace qzv::testing
