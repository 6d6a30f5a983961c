#pragma once
// Strategies the benchmarks share.
#include <string>

#include "platform/json_out.hpp"

namespace qzv::bench {

inline json bench_node(const std::string& id, const std::string& type, json params) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}

// 120 nodes and 240 links (the engine's limits): numbers feed maths, maths feed
// compares, compares feed ANDs. `first` is the first number's value.
inline json big_logic_graph(double first = 1.0) {
  json nodes = json::array(), links = json::array();
  int l = 0;
  auto link = [&](const std::string& fn, const std::string& fp, const std::string& tn, const std::string& tp) {
    links.push_back(json{{"id", "l" + std::to_string(l++)},
                         {"from", {{"node", fn}, {"port", fp}}},
                         {"to", {{"node", tn}, {"port", tp}}}});
  };
  auto id = [](const char* p, int i) { return std::string(p) + std::to_string(i % 30); };
  for (int i = 0; i < 30; ++i) nodes.push_back(bench_node(id("n", i), "number", {{"value", first + i}}));
  for (int i = 0; i < 30; ++i) {
    nodes.push_back(bench_node(id("m", i), "math", {{"op", i % 2 ? "add" : "mul"}, {"b", 0.0}}));
    link(id("n", i), "value", id("m", i), "a");
    link(id("n", i + 1), "value", id("m", i), "b");
  }
  for (int i = 0; i < 30; ++i) {
    nodes.push_back(bench_node(id("c", i), "compare", {{"op", "gt"}, {"b", 0.0}}));
    link(id("m", i), "value", id("c", i), "a");
    link(id("m", i + 1), "value", id("c", i), "b");
  }
  for (int i = 0; i < 30; ++i) {
    nodes.push_back(bench_node(id("g", i), "and", {{"label", ""}}));
    for (int k = 0; k < 4; ++k) link(id("c", i + k), "result", id("g", i), std::string(1, static_cast<char>('a' + k)));
  }
  return json{{"name", "Bench"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", links}};
}

// A strategy of 80 notes of 200 characters (about 20 KB of body), numbered n, its
// texts marked by word, so that versions of one strategy differ in every note.
inline json note_strategy(int n, const std::string& word) {
  constexpr int NOTES = 80;
  json nodes = json::array();
  for (int i = 0; i < NOTES; ++i) {
    std::string text = word + " " + std::to_string(n) + "." + std::to_string(i) + " ";
    text += std::string(200 - text.size(), 'x');
    nodes.push_back(json{{"id", "n" + std::to_string(i)}, {"type", "note"}, {"x", 10 * i}, {"y", 20 * n},
                         {"params", {{"text", text}}}});
  }
  return json{{"name", "Bench " + std::to_string(n)}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes},
              {"links", json::array()}};
}

}  // namespace qzv::bench
