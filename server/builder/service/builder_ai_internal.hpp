#pragma once
// The value forms shared by the packet, prompt and answer halves of builder_ai.
#include <optional>
#include <string>

#include "platform/json_out.hpp"

namespace qzv::builder_ai::detail {

// A finite number of a value: a JSON number (booleans are none) or a numeric text.
std::optional<double> number_of(const json& v);
// The number rule: whole numbers as integers, else rounded to 6 decimals; null
// for anything that is no number. Volumes go through it and are never rounded further.
json number_json(const json& v);
// The price rule: 0 is unset (null); rounded to the decimals (8 when unknown); a
// whole result below 10^15 as an integer.
json price_json(const json& v, std::optional<int> decimals);
// The text rule for short foreign text: cleaned, runs of < > and backticks made one
// blank, cut to the limit; null, objects and lists give "".
std::string short_text(const json& v, size_t limit);

}  // namespace qzv::builder_ai::detail
