#pragma once
// The order router as the trade routes see it, before any bridge account can be
// routed to: every account is on the paper route "sim", the router holds no risk,
// refuses nothing, knows no position and no order, and counts no account as a
// simulation account. Its routing block is null. The real router replaces this
// class with the same members.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json_out.hpp"

namespace qzv::broker {

inline constexpr const char* ROUTE_SIM = "sim";
inline constexpr const char* ROUTE_NT = "nt";

class Router {
 public:
  // The route in force for the account ("sim" or "nt").
  std::string route_for(const std::string& /*broker*/, const std::string& /*account*/) const { return ROUTE_SIM; }
  // Whether the router holds risk (orders, positions) on the account.
  bool owns_account(const std::string& /*account*/) const { return false; }
  // The refusal of a bridge account named while it is not routed, or nullopt.
  std::optional<json> refuse_wrong_route(const std::string& /*broker*/, const std::string& /*account*/,
                                         const std::string& /*contract*/) const {
    return std::nullopt;
  }
  // The signed position the bridge reported for (account, contract), or nullopt.
  std::optional<int64_t> position_known(const std::string& /*account*/, const std::string& /*contract*/) const {
    return std::nullopt;
  }
  bool is_sim(const std::string& /*account*/) const { return false; }
  // Whether the router knows an order of that id.
  bool find(const std::string& /*order_id*/) const { return false; }
  // The routing block of the status message and the trade routes.
  json block() const { return nullptr; }
};

}  // namespace qzv::broker
