#pragma once
// Shared between the engine's source files; not part of the module's contract.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builder/engine/builder.hpp"

namespace qzv::builder {

void build_examples(Engine& eng);
void register_builtin_fns(Engine& eng);
void register_market_fns(Engine& eng);
void register_context_fns(Engine& eng);
// The nearest known price above, below or nearest ("near") to the last price.
std::optional<double> _nearest(const std::vector<std::optional<double>>& prices, std::optional<double> last,
                               std::string_view side);
// Whether an event title names a Fed rate decision (whole words, any case).
bool _fed_title(std::string_view title);
std::string blocked_message(const std::string& alert, const std::string& locked);

}  // namespace qzv::builder
