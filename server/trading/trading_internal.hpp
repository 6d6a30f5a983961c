#pragma once
// Small helpers that the engine's files share; not part of the module's contract.
#include <cstdint>
#include <optional>
#include <string>

#include "trading/trading.hpp"

namespace qzv::trading::detail {

// A price on the instrument's tick grid, halves to the even multiple, with the
// floating-point noise rounded away (10 decimals). Missing stays missing.
std::optional<double> snap(const config::InstrumentSpec* spec, std::optional<double> price);
int64_t sign(int64_t v);
int64_t signed_qty(const Order& o);
// The side that closes a position of that sign.
std::string exit_side(int64_t position);
// "Unknown account 'SIM/X'." (a bare name shows alone).
std::string unknown_account(std::string_view broker, std::string_view account);

}  // namespace qzv::trading::detail
