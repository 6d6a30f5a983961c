#pragma once
// Shared between the engine's source files; not part of the module's contract.
#include <string>

#include "builder/builder.hpp"

namespace qzv::builder {

void build_examples(Engine& eng);
void register_builtin_fns(Engine& eng);
void register_market_fns(Engine& eng);
std::string blocked_message(const std::string& alert, const std::string& locked);

}  // namespace qzv::builder
