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

// The audit row of a decision about one routed order: the order's own fields. The
// time-out row names no prices; every other row carries the order's limit and stop.
inline AuditRow order_audit_row(const RoutedOrder& o, std::string action, bool with_prices = true) {
  AuditRow row;
  row.action = std::move(action);
  row.account = o.account;
  row.live = o.live;
  row.symbol = o.symbol;
  row.side = o.side;
  row.otype = o.otype;
  row.qty = o.qty;
  if (with_prices) {
    row.limit_price = o.limit;
    row.stop_price = o.stop;
  }
  row.ref = o.ref;
  row.order_id = o.id;
  return row;
}

}  // namespace qzv::broker::detail
