#pragma once
// Header only. Stored strategies that tests of the engine, the builder database
// and the server share.
#include <string>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_repair.hpp"

namespace qzv::testing {

// The node of a strategy by id, or a null value that stays null.
inline json& node_of(json& strategy, const std::string& id) {
  for (auto& n : strategy["nodes"])
    if (n["id"] == id) return n;
  static json none;
  none = nullptr;
  return none;
}

// The complex example as it was stored before the AI research node retired: three
// research nodes, their links, and "research" among the custom AI's data sections.
inline json old_complex() {
  auto link = [](const char* id, const char* fn, const char* fp, const char* tn, const char* tp) {
    return json{{"id", id}, {"from", json{{"node", fn}, {"port", fp}}}, {"to", json{{"node", tn}, {"port", tp}}}};
  };
  json s = builder::example_strategy("complex");
  node_of(s, "ai")["params"]["include"] = json::array({"bars", "profile", "levels", "bigtrades", "research"});
  node_of(s, "noteAi")["params"]["text"] = builder::OLD_NOTE_AI;
  s["nodes"].push_back(json{{"id", "research"}, {"type", "research"}, {"x", 504}, {"y", 1000}, {"params", {{"mode", "scalp"}}}});
  s["nodes"].push_back(json{{"id", "resShort"}, {"type", "enumis"}, {"x", 736}, {"y", 1000}, {"params", {{"value", "short"}}}});
  s["nodes"].push_back(json{{"id", "aiConfirms"}, {"type", "or"}, {"x", 1200}, {"y", 760}, {"params", json::object()}});
  for (auto& l : s["links"])
    if (l["id"] == "l28") l["from"]["node"] = "aiConfirms";
  s["links"].push_back(link("l37", "research", "bias", "resShort", "a"));
  s["links"].push_back(link("l38", "resShort", "result", "aiConfirms", "b"));
  s["links"].push_back(link("l39", "aiAgrees", "result", "aiConfirms", "a"));
  return s;
}

}  // namespace qzv::testing
