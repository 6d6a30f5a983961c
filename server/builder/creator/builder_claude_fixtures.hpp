#pragma once
// Small strategy and answer builders for the AI Creator's tests.
#include <string>
#include <vector>

#include "builder/creator/builder_claude.hpp"

namespace qzv::builder_claude::testing {

inline json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"params", std::move(params)}};
}
inline json node_at(const std::string& id, const std::string& type, json x, json y, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", std::move(x)}, {"y", std::move(y)}, {"params", std::move(params)}};
}
inline json link(const std::string& id, const std::string& from, const std::string& out, const std::string& to,
                 const std::string& in) {
  return json{{"id", id}, {"from", {{"node", from}, {"port", out}}}, {"to", {{"node", to}, {"port", in}}}};
}
inline json strategy(json nodes, json links = json::array()) {
  return json{{"name", "T"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", std::move(nodes)}, {"links", std::move(links)}};
}
// price > 21000 rings an alert: the smallest strategy that passes the check.
inline json price_alert() {
  return strategy(json::array({node("price", "price"), node("cmp", "compare", {{"op", "gt"}, {"b", 21000}}),
                               node("alert", "alert")}),
                  json::array({link("l1", "price", "value", "cmp", "a"), link("l2", "cmp", "result", "alert", "when")}));
}
// An answer text: prose, then the object in a fenced block.
inline std::string answer(const std::string& prose, const json& object) {
  return prose + "\n```json\n" + object.dump(2) + "\n```\n";
}
inline std::vector<std::string> codes(const json& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p["code"].get<std::string>());
  return out;
}

}  // namespace qzv::builder_claude::testing
