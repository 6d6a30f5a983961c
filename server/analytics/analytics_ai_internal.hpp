#pragma once
// Small forms shared by the packet, prompt and answer halves of analytics_ai.
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_text.hpp"
#include "platform/json_out.hpp"

namespace qzv::analytics_ai::detail {

// A price rounded to `decimals` (halves to even), whole values as JSON integers:
// every character counts in a small context.
json price_json(double value, int decimals);
// A price written with exactly `decimals` decimals (at least 0), as problem texts show it.
std::string price_text(double value, int decimals);
// The text a scalar stands for (True, 5, 5.0, the string itself); "" for null,
// objects and lists.
using ai_text::scalar_text;
// Trimmed and lower case (ASCII letters only are folded).
std::string lower_trim(const json& value);
bool contains_ci(std::string_view text, std::string_view needle);

}  // namespace qzv::analytics_ai::detail
