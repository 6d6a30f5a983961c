#pragma once
// Small helpers shared by the router's source files; not part of its contract.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"

namespace qzv::broker::detail {

inline std::string trim(std::string_view s) { return pyfmt::strip(s); }

// A sentence pattern with %s and %d placeholders, filled in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      if (it != args.end()) out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

inline json armed_json(const std::optional<Armed>& a) {
  if (!a) return nullptr;
  return json{{"account", a->account}, {"until", a->until}};
}

inline json opt_price(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace qzv::broker::detail
