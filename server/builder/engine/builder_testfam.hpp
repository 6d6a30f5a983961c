#pragma once
// Test families for the engine's tests: scripted market sources whose node functions
// answer a value per node id and evaluation time, and the pieces the node tests'
// rigs share to wire them and read what a node answered.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder::testfam {

using namespace builder_spec;

// node id -> evaluation time -> value; a missing time is unknown.
struct Script {
  std::map<std::string, std::map<int64_t, std::optional<double>>> num;
  std::map<std::string, std::map<int64_t, std::optional<bool>>> flag;
  std::map<std::string, std::map<int64_t, std::optional<std::string>>> txt;
};

inline json J(std::initializer_list<json> items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// tsrc: one output value (num, price). tflag: flag (bool), txt (text), bias (enum:bias)
// and vol (num, shown by its field param: volume as a whole number).
inline Family scripted_family(std::shared_ptr<const Script> s, std::string name = "test_src") {
  Family f;
  f.name = std::move(name);
  f.CATALOG_EXTRA = J({_node("tsrc", "market", "Source", "A scripted price.", json::array(),
                             J({_out("value", "Value", "num", "price")})),
                       _node("tflag", "logic", "Flags", "Scripted flags and texts.", json::array(),
                             J({_out("flag", "Flag", "bool", "bool"), _out("txt", "Text", "text", "text"),
                                _out("bias", "Bias", "enum:bias", "enum"), _out("vol", "Volume", "num", "num")}),
                             J({_enum("field", "Field", "volume", {{"volume", "Volume"}, {"close", "Close"}})}),
                             json::array(),
                             json{{"fmtBy", json{{"param", "field"}, {"map", json{{"volume", "int"}}}}}})});
  f.NODE_FN_EXTRA = {
      {"tsrc",
       [s](Ev& ev, const PNode& n, const Inputs&) {
         Outs o(n);
         auto it = s->num.find(n.id);
         if (it != s->num.end()) {
           auto v = it->second.find(ev.now);
           if (v != it->second.end() && v->second) o.set("value", *v->second);
         }
         return o.done();
       }},
      {"tflag", [s](Ev& ev, const PNode& n, const Inputs&) {
         Outs o(n);
         if (auto it = s->flag.find(n.id); it != s->flag.end())
           if (auto v = it->second.find(ev.now); v != it->second.end() && v->second) o.set("flag", *v->second);
         if (auto it = s->txt.find(n.id); it != s->txt.end())
           if (auto v = it->second.find(ev.now); v != it->second.end() && v->second) {
             o.set("txt", *v->second);
             o.set("bias", *v->second);
           }
         if (auto it = s->num.find(n.id); it != s->num.end())
           if (auto v = it->second.find(ev.now); v != it->second.end() && v->second) o.set("vol", *v->second);
         return o.done();
       }}};
  return f;
}

inline json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}

inline json link(const std::string& id, const std::string& fn, const std::string& fp, const std::string& tn,
                 const std::string& tp) {
  return json{{"id", id}, {"from", json{{"node", fn}, {"port", fp}}}, {"to", json{{"node", tn}, {"port", tp}}}};
}

inline json strategy(const std::string& name, json nodes, json links, const std::string& root = "NQ",
                     const std::string& tf = "5m") {
  return json{{"name", name}, {"root", root}, {"tf", tf}, {"nodes", std::move(nodes)}, {"links", std::move(links)}};
}

// Feeds each named input of node `to` from a scripted node "in_<name>": flags for
// bool inputs, sources for numeric ones.
inline void feed_flags(json& nodes, json& links, const std::vector<std::string>& inputs, const std::string& to = "x") {
  for (const auto& b : inputs) {
    nodes.push_back(node("in_" + b, "tflag"));
    links.push_back(link("l_" + b, "in_" + b, "flag", to, b));
  }
}
inline void feed_numbers(json& nodes, json& links, const std::vector<std::string>& inputs,
                         const std::string& to = "x") {
  for (const auto& n : inputs) {
    nodes.push_back(node("in_" + n, "tsrc"));
    links.push_back(link("l_" + n, "in_" + n, "value", to, n));
  }
}

// A value as one word: T or F, a number without trailing zeros, ? when unknown.
inline std::string value_word(const Value& v) {
  if (auto b = bool_of(v)) return *b ? "T" : "F";
  if (auto d = num_of(v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", *d);
    std::string s = buf;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
  return is_null(v) ? "?" : "x";
}

// The named outputs of a node as one text ("T F 12 ?").
inline std::string outs_text(const EvalResult& r, const std::string& of, const std::vector<std::string>& outs) {
  std::string s;
  for (const auto& o : outs) s += (s.empty() ? "" : " ") + value_word(r.value(of, o));
  return s;
}

// Whether an evaluation noted a text (as part of one of its notes).
inline bool noted_in(const EvalResult& r, const std::string& text) {
  for (const auto& n : r.notes)
    if (n.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace qzv::builder::testfam
