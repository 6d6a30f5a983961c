#pragma once
// Shared between the AI Creator's source files; not part of the module's contract.
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::builder_claude::detail {

// The member of an object, or null (also for a value that is not an object).
const json& at(const json& obj, std::string_view key);
// The text of a string value, or empty.
std::string str(const json& value);
// A JSON block in a prompt: the opening fence line, the compact JSON, the closing fence.
std::string fenced(const json& value);
// The strategy cut to the prompt keys it has, in their order.
json prompt_keys(const json& strategy);

}  // namespace qzv::builder_claude::detail
