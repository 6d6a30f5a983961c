#pragma once
// Small helpers shared by the router's source files; not part of its contract.
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>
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

// The order command of a routed order.
inline json order_command(const RoutedOrder& o) {
  json c = json::object();
  c["cmd"] = "order";
  c["ref"] = o.ref;
  c["qty"] = o.qty;
  c["limit"] = opt_price(o.limit);
  c["stop"] = opt_price(o.stop);
  c["account"] = o.account;
  c["symbol"] = o.symbol;
  c["action"] = o.side;
  c["otype"] = o.otype;
  c["tif"] = o.tif;
  c["oco"] = o.oco;
  c["label"] = o.label;
  return c;
}

// A command on one account and contract (cancel-all, flatten): the field order
// of the bridge protocol.
inline json position_command(const char* cmd, const std::string& ref, const std::string& account,
                             const std::string& symbol) {
  json c = json::object();
  c["cmd"] = cmd;
  c["ref"] = ref;
  c["account"] = account;
  c["symbol"] = symbol;
  return c;
}

// The answer of an operation whose router ended while it waited.
inline json shutting_down() {
  return json{{"ok", false}, {"reason", R_SEND}, {"error", "the server is shutting down"}};
}

inline std::string joined(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

inline json strings_json(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The platform's own words in refusals and order reports.
// "unknown order: 7", "Unknown order '7'", "order not found: 7" (any case).
bool no_such_order(std::string_view text);
// "Order 7 already Filled" as a whole text (any case): the last word as written.
std::optional<std::string> already_settled(std::string_view text);
// A text that begins with one of the platform's error words, exactly in its case.
bool platform_error(std::string_view text);

// The key of a position for the exit bookkeeping: the account trimmed, the
// contract in upper case with its blanks collapsed.
std::string exit_key(std::string_view account, std::string_view contract);

inline bool being_cancelled(const RoutedOrder& o) {
  const std::string s = pyfmt::lower_ascii(o.nt_state);
  return s == "cancelpending" || s == "cancelsubmitted";
}
inline bool gone(const RoutedOrder& o) {
  return o.state == ST_FILLED || o.state == ST_CANCELLED || o.state == ST_REJECTED || o.absent;
}
inline std::string id_or_ref(const RoutedOrder& o) { return o.id.empty() ? o.ref : o.id; }
inline std::string num_text(int64_t v) { return std::to_string(v); }

// Keeps a wake-up registered on orders for as long as the scope lives, on every
// way out of a coroutine.
class OrderWatchScope {
 public:
  using Hook = std::function<void(const std::string&, const std::shared_ptr<Waiter>&)>;
  OrderWatchScope(std::shared_ptr<bool> alive, Hook unwatch, std::shared_ptr<Waiter> w)
      : alive_(std::move(alive)), unwatch_(std::move(unwatch)), w_(std::move(w)) {}
  ~OrderWatchScope() {
    if (*alive_)
      for (const auto& ref : refs_) unwatch_(ref, w_);
  }
  OrderWatchScope(const OrderWatchScope&) = delete;
  OrderWatchScope& operator=(const OrderWatchScope&) = delete;
  void add(const std::string& ref) { refs_.push_back(ref); }

 private:
  std::shared_ptr<bool> alive_;
  Hook unwatch_;
  std::shared_ptr<Waiter> w_;
  std::vector<std::string> refs_;
};

}  // namespace qzv::broker::detail
