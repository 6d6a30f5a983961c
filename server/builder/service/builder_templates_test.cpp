// The shipped template library: the folder as the station ships it, each template's
// file against the rules of the library (normal form, no problem with every consent,
// names, alerts, no retired node, every family type across the set) and the wiring
// that makes each template work (alerts fed by family nodes, family nodes heard).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_library.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder_library {
namespace {

const fs::path SHIPPED = fs::path(QZV_WEB_SOURCE) / "builder" / "library";

json raw_file(const std::string& lid) {
  std::ifstream in(SHIPPED / (lid + ".json"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return json_out::parse(ss.str());
}

std::set<std::string> family_types() {
  std::set<std::string> out;
  for (const auto& f : builder::production_families())
    for (const auto& e : f.CATALOG_EXTRA) out.insert(e["type"].get<std::string>());
  return out;
}

TEST(ShippedLibrary, CompleteWithTheRequirementsOfEachTemplate) {
  Library lib(SHIPPED);
  EXPECT_EQ(lib.probe(), std::vector<std::string>{});
  const json rows = lib.index();
  ASSERT_EQ(rows.size(), 11u);
  // Worked out by hand from each template's nodes: a book scanner or a level watch
  // brings depth and heatmap history; the others read bars, prints and bubbles only.
  const std::map<std::string, json> want = {
      {"qzv01-a", {"live"}},
      {"qzv01-b", {"live"}},
      {"qzv01-c", {"live"}},
      {"qzv01-d", {"live"}},
      {"qzv02-a", {"live", "book", "heatmap"}},
      {"qzv02-b", {"live", "book", "heatmap"}},
      {"qzv02-c", {"live", "book", "heatmap"}},
      {"qzv03-a", {"live", "book", "heatmap"}},
      {"qzv03-b", {"live"}},
      {"qzv03-c", {"live"}},
      {"qzv03-d", {"live"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string lid = EXPECTED[i];
    EXPECT_EQ(rows[i]["lid"], lid);
    EXPECT_EQ(rows[i]["requires"], want.at(lid)) << lid;
    EXPECT_GE(rows[i]["alerts"].get<int>(), 1) << lid;
    EXPECT_EQ(rows[i]["root"], "NQ") << lid;
  }
}

TEST(ShippedLibrary, EachFileFollowsTheRules) {
  std::set<std::string> names = {"Price crosses VWAP", "VAH rejection short, AI-confirmed"};
  std::set<std::string> used;
  for (const auto& lid : EXPECTED) {
    SCOPED_TRACE(lid);
    const json raw = raw_file(lid);
    ASSERT_TRUE(raw.is_object());
    for (const auto& k : DROP_KEYS) EXPECT_FALSE(raw.contains(k)) << k;
    EXPECT_EQ(raw.value("armed", true), false);
    // Normal form: what a save stores is what the file holds (floats as floats, every
    // param present in catalog order).
    const builder::Validated v = builder::validate_strategy(raw, FULL_RIGHTS());
    json normal = v.strategy;
    for (const auto& k : DROP_KEYS) normal.erase(k);
    EXPECT_EQ(normal.dump(1), raw.dump(1));
    EXPECT_EQ(v.problems, json::array());
    const std::string name = raw["name"];
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_GE(raw["notes"].get<std::string>().size(), 80u);
    int alerts = 0;
    for (const auto& n : raw["nodes"]) {
      const std::string type = n["type"];
      alerts += type == "alert";
      EXPECT_NE(type, "research");
      used.insert(type);
    }
    EXPECT_GE(alerts, 1);
  }
  for (const auto& t : family_types()) EXPECT_TRUE(used.count(t)) << t << " is in no template";
}

TEST(ShippedLibrary, AlertsHearFamilyNodesAndFamilyNodesReachAlerts) {
  const std::set<std::string> family = family_types();
  for (const auto& lid : EXPECTED) {
    SCOPED_TRACE(lid);
    const json raw = raw_file(lid);
    const builder::Analysis an = builder::_analyze(raw);
    std::map<std::string, std::string> type_of;
    for (const auto& n : an.strategy["nodes"]) type_of[n["id"]] = n["type"];
    std::map<std::string, std::set<std::string>> down;  // node -> nodes it feeds over good links
    for (const auto& l : an.strategy["links"])
      if (an.good.at(l["id"])) down[l["from"]["node"]].insert(l["to"]["node"].get<std::string>());
    auto reach = [&down](const std::string& from) {
      std::set<std::string> seen;
      std::vector<std::string> todo = {from};
      while (!todo.empty()) {
        std::string n = todo.back();
        todo.pop_back();
        for (const auto& m : down[n])
          if (seen.insert(m).second) todo.push_back(m);
      }
      return seen;
    };
    std::set<std::string> heard;  // alerts some family node reaches
    for (const auto& [id, type] : type_of) {
      if (!family.count(type)) continue;
      bool reaches = false;
      for (const auto& m : reach(id))
        if (type_of[m] == "alert") {
          reaches = true;
          heard.insert(m);
        }
      EXPECT_TRUE(reaches) << id << " (" << type << ") reaches no alert";
    }
    for (const auto& [id, type] : type_of)
      if (type == "alert") EXPECT_TRUE(heard.count(id)) << id << " hears no family node";
  }
}

}  // namespace
}  // namespace qzv::builder_library
