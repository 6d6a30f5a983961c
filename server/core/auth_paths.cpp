/*
 * Answers whether a request path needs no sign-in: exact names first, then prefixes, and anything
 * unmatched stays closed.
 */
#include "core/auth_paths.hpp"

namespace qzv::auth {

bool path_is_open(std::string_view path) {
  if (path.empty() || path == "/") return false;
  for (std::string_view open : OPEN_PATHS)
    if (path == open) return true;
  for (std::string_view prefix : OPEN_PREFIXES)
    if (path.starts_with(prefix)) return true;
  return false;
}

}  // namespace qzv::auth
