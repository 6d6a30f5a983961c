// Node family registration: every family's export tables are checked before any of
// them is merged, so that no family can silently change an existing type, limit,
// enum set or needs key.
#include <algorithm>
#include <set>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_book.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/engine/builder_internal.hpp"
#include "builder/families/builder_zz.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::_opts;
using builder_spec::OptionPairs;

namespace {

// Checks the extension tables that node families bring along and merges them into the engine's
// catalog, enum sets, limits and per-type tables. _merge_families first runs check_family over the
// whole list, passing names claimed by one family on to the next, so clashes between families are
// caught as well as clashes with the engine. A failed check throws before the engine is touched,
// and the merge then relies on what was checked. production_families supplies the list of families
// built into the server.
const char* const KINDS[] = {"int", "float", "enum", "bool", "text", "textarea", "time", "tf",
                             "voice", "provider", "model", "effort", "days", "multi", "level"};
const char* const KNOWN_NEEDS[] = {"tv", "cboe", "research", "book", "dom"};
// Names a family can't claim for its own needs keys. A new built-in key belongs in this list too,
// or a family could register the same name.
const char* const NEEDS_BUILTIN[] = {"root",  "tfs",      "liveBar", "price", "profile", "prevProfile",
                                     "levels", "big",     "speed",   "meffort", "forecast", "book",
                                     "dom",    "stats",   "analytics", "gex", "news",    "aiNodes"};

// Formats a value for error text: strings are quoted, and other JSON is written as a literal, so a
// bad type id of null or 5 can still be shown.
std::string r(const json& v) { return v.is_string() ? pyfmt::quote(v.get<std::string>()) : json_out::literal(v); }
std::string r(const std::string& s) { return pyfmt::quote(s); }

// Accepts 1 to 24 characters, lowercase letters and digits, starting with a letter: "zz1" passes,
// while "1zz", "Zz" and "z_1" don't. The empty test comes before s[0] is read.
bool type_id_ok(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 24 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

template <class T>
bool has(const T& list, std::string_view x) {
  for (const auto& e : list)
    if (std::string_view(e) == x) return true;
  return false;
}

// Carries just the reason for a failed check. _merge_families catches it and rethrows a
// FamilyError with the family's name in front, so the checks needn't repeat the name.
struct Fail {
  std::string text;
};

// Throws Fail at the first problem found. The engine is only read; accepted names go into the four
// reference arguments, which is how a later family is stopped from reusing them. Enum sets come
// first because the port checks look them up.
void check_family(const Family& f, const Engine& eng, json& known_enums, std::set<std::string>& known_types,
                  std::set<std::string>& limits, std::set<std::string>& needs_keys) {
  // 1. enum sets
  for (const auto& [name, values] : f.ENUMS_EXTRA) {
    if (known_enums.contains(name)) throw Fail{"ENUMS set " + r(name) + " exists already"};
    bool ok = values.is_array() && !values.empty();
    std::set<std::string> seen;
    if (ok)
      for (const auto& v : values) {
        // insert reports false in `second` for a value already seen, so ["a", "a"] is refused, as
        // are an empty string and a non-string.
        if (!v.is_string() || v.get_ref<const std::string&>().empty() || !seen.insert(v.get<std::string>()).second) {
          ok = false;
          break;
        }
      }
    if (!ok) throw Fail{"ENUMS set " + r(name) + " needs distinct non-empty strings"};
    // Recorded before the catalog is checked, so this family's own ports can use types such as
    // "enum:" plus the new set name.
    known_enums[name] = values;
  }
  // 2. catalog entries
  std::set<std::string> mine;
  if (!f.CATALOG_EXTRA.is_array()) throw Fail{"CATALOG_EXTRA must be a list of catalog entries"};
  for (const auto& entry : f.CATALOG_EXTRA) {
    // An entry that isn't an object, or has no type, yields null here and is refused as a bad type
    // id.
    const json& t = entry.is_object() ? entry.value("type", json(nullptr)) : json(nullptr);
    if (!type_id_ok(t)) throw Fail{"bad type id " + r(t)};
    const std::string type = t.get<std::string>();
    // known_types holds the engine's types and those of earlier families, while `mine` catches a
    // type listed twice within this family.
    if (known_types.count(type) || mine.count(type)) throw Fail{"type " + r(type) + " exists already"};
    const json cat = entry.value("cat", json(nullptr));
    if (!(cat == "market" || cat == "logic")) throw Fail{type + ": category must be market or logic"};
    bool fn = false;
    // The table must hold a usable function: a matching name with an empty function still counts
    // as having no evaluator.
    for (const auto& [ft, f2] : f.NODE_FN_EXTRA)
      if (ft == type && f2) fn = true;
    if (!fn) throw Fail{type + " has no evaluator in NODE_FN_EXTRA"};
    for (const auto& need : entry.value("needs", json::array()))
      if (!need.is_string() || !has(KNOWN_NEEDS, need.get<std::string>())) throw Fail{type + ": unknown need " + r(need)};
    for (const auto& p : entry.value("params", json::array())) {
      const json kind = p.is_object() ? p.value("kind", json(nullptr)) : json(nullptr);
      if (!kind.is_string() || !has(KINDS, kind.get<std::string>()))
        throw Fail{type + ": param " + r(p.is_object() ? p.value("id", json(nullptr)) : p) + " has an unknown kind"};
    }
    for (const auto& o : entry.value("outputs", json::array())) {
      const json ty = o.is_object() ? o.value("type", json(nullptr)) : json(nullptr);
      // Outputs must have a concrete type, so wildcards are refused here; the input check below
      // passes true and allows "any" and "enum:*".
      if (!ty.is_string() || !_family_port_type_ok(ty.get<std::string>(), known_enums, false))
        throw Fail{type + ": output " + r(o.is_object() ? o.value("id", json(nullptr)) : o) + " has an unknown type"};
    }
    for (const auto& i : entry.value("inputs", json::array())) {
      const json ty = i.is_object() ? i.value("type", json(nullptr)) : json(nullptr);
      if (!ty.is_string() || !_family_port_type_ok(ty.get<std::string>(), known_enums, true))
        throw Fail{type + ": input " + r(i.is_object() ? i.value("id", json(nullptr)) : i) + " has an unknown type"};
    }
    mine.insert(type);
  }
  // 3. per-type tables
  auto of_mine = [&](const char* table, const std::string& type) {
    if (!mine.count(type)) throw Fail{std::string(table) + " names " + r(type) + ", not a type of this family"};
  };
  // The tables from here on may name only types this family introduced. Without that, a family
  // could replace the evaluator or validator of an existing type during the merge.
  for (const auto& [type, fn] : f.NODE_FN_EXTRA) {
    of_mine("NODE_FN_EXTRA", type);
    if (!fn) throw Fail{"NODE_FN_EXTRA[" + type + "] must be callable"};
  }
  for (const auto& [type, fn] : f.NEEDS_EXTRA) {
    of_mine("NEEDS_EXTRA", type);
    if (!fn) throw Fail{"NEEDS_EXTRA[" + type + "] must be callable"};
  }
  for (const auto& [type, fn] : f.BARS_EXTRA) {
    of_mine("BARS_EXTRA", type);
    if (!fn) throw Fail{"BARS_EXTRA[" + type + "] must be callable"};
  }
  for (const auto& [type, key] : f.PORT_OF_TYPE_EXTRA) {
    of_mine("PORT_OF_TYPE_EXTRA", type);
    if (!key.is_string() || key.get_ref<const std::string&>().empty())
      throw Fail{"PORT_OF_TYPE_EXTRA[" + type + "] must be a port key"};
  }
  for (const auto& [type, fn] : f.VALIDATE_EXTRA) {
    of_mine("VALIDATE_EXTRA", type);
    if (!fn) throw Fail{"VALIDATE_EXTRA[" + type + "] must be callable"};
  }
  for (const auto& [type, params] : f.HASH_EXCLUDE_EXTRA) {
    of_mine("HASH_EXCLUDE_EXTRA", type);
    // The search is bound to set `entry`, because of_mine has just confirmed that the type comes
    // from this family's CATALOG_EXTRA.
    const json* entry = nullptr;
    for (const auto& e : f.CATALOG_EXTRA)
      if (e.value("type", json(nullptr)) == type) entry = &e;
    for (const auto& p : params) {
      bool found = false;
      for (const auto& spec : entry->value("params", json::array()))
        if (spec.is_object() && spec.value("id", json(nullptr)) == p) found = true;
      if (!found) throw Fail{"HASH_EXCLUDE_EXTRA[" + type + "] names unknown params"};
    }
  }
  // 4, 5
  for (const auto& t : f.EVENT_TYPES_EXTRA)
    if (!mine.count(t)) throw Fail{"EVENT_TYPES_EXTRA names types of another family"};
  for (const auto& k : f.MARKET_CTX_KEYS_EXTRA)
    if (k.empty()) throw Fail{"MARKET_CTX_KEYS_EXTRA must hold ctx key names"};
  // 6. limits
  for (const auto& [name, value] : f.LIMITS_EXTRA) {
    // Engine limits and those of earlier families are both checked, since the merge assigns by
    // name and would overwrite without notice. Values such as 1.5 or true are refused.
    if (eng.limits.contains(name) || limits.count(name)) throw Fail{"LIMITS key " + r(name) + " exists already"};
    if (!(value.is_number_integer() || value.is_number_unsigned())) throw Fail{"LIMITS[" + r(name) + "] must be an int"};
    limits.insert(name);
  }
  // 7. needs keys
  for (const auto& [key, spec] : f.NEEDS_KEYS_EXTRA) {
    if (has(NEEDS_BUILTIN, key) || needs_keys.count(key)) throw Fail{"needs key " + r(key) + " exists already"};
    // A merge rule is "or", "max" or "union", or else it is left empty and the family supplies its
    // own function.
    const bool rule_ok = spec.rule == "or" || spec.rule == "max" || spec.rule == "union" || (spec.rule.empty() && spec.fn);
    if (!rule_ok) throw Fail{"NEEDS_KEYS_EXTRA[" + r(key) + "] must be (default, merge)"};
    needs_keys.insert(key);
  }
  for (const auto& t : mine) known_types.insert(t);
}

// Collects the members of all enum sets into one list of choices, using each string as both halves
// of its pair. Sorting comes first because unique drops only neighbouring duplicates: sets {long,
// short} and {none, short} give long, none, short.
OptionPairs enumis_options(const json& enums) {
  std::vector<std::string> all;
  for (const auto& [set, members] : enums.items())
    for (const auto& m : members) all.push_back(m.get<std::string>());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  OptionPairs p;
  for (const auto& v : all) p.emplace_back(v, v);
  return p;
}

}  // namespace

// Decides whether a port may declare a type. Plain num, bool and text pass, and "enum:" needs the
// name of a known set after it, so a bare "enum:" fails. The wildcards pass for inputs only.
bool _family_port_type_ok(std::string_view type, const json& enums, bool is_input) {
  if (type == "num" || type == "bool" || type == "text") return true;
  if (is_input && (type == "any" || type == "enum:*")) return true;
  if (type.rfind("enum:", 0) == 0) {
    std::string set(type.substr(5));
    return !set.empty() && set != "*" && enums.contains(set);
  }
  return false;
}

// Throws FamilyError if any family fails its checks, in which case the engine is left as it was.
// Merging a family that adds types into the same engine twice also fails, since the second pass
// finds those types in the catalog.
void _merge_families(Engine& e, const std::vector<Family>& families) {
  // Check every family before anything is merged.
  json known_enums = e.enums;
  // Working sets shared across the whole list. Types start from the engine's catalog, while limits
  // and needs keys start empty because check_family compares the existing ones separately.
  std::set<std::string> known_types, limits, needs_keys;
  for (const auto& entry : e.catalog) known_types.insert(entry["type"].get<std::string>());
  for (const auto& f : families) {
    try {
      check_family(f, e, known_enums, known_types, limits, needs_keys);
    } catch (const Fail& fail) {
      throw FamilyError("builder family " + f.name + ": " + fail.text);
    }
  }
  if (families.empty()) return;
  // 1. enum sets and the choices of the enumis node
  for (const auto& f : families)
    for (const auto& [name, values] : f.ENUMS_EXTRA) e.enums[name] = values;
  // Done after the enum sets of all families are in, so the choices of the enumis node cover the
  // new members too.
  for (auto& entry : e.catalog)
    if (entry["type"] == "enumis")
      for (auto& p : entry["params"])
        if (p["id"] == "value") p["options"] = _opts(enumis_options(e.enums));
  // 2. catalog places: market entries after the last built-in market type, logic ones before note
  json market = json::array(), logic = json::array();
  for (const auto& f : families)
    for (const auto& entry : f.CATALOG_EXTRA) (entry["cat"] == "market" ? market : logic).push_back(entry);
  json merged = json::array();
  size_t last_market = 0;
  for (size_t i = 0; i < e.catalog.size(); ++i)
    if (e.catalog[i]["cat"] == "market") last_market = i;
  // With a catalog of price (market), and (logic), note, plus a family's market type x and logic
  // type y, the result is price, x, and, y, note. Existing entries keep their relative order.
  for (size_t i = 0; i < e.catalog.size(); ++i) {
    if (e.catalog[i]["type"] == "note")
      for (const auto& x : logic) merged.push_back(x);
    merged.push_back(e.catalog[i]);
    if (i == last_market)
      for (const auto& x : market) merged.push_back(x);
  }
  e.catalog = std::move(merged);
  // 4. per-type tables, limits, needs keys, bar, event and market context sets
  for (const auto& f : families) {
    for (const auto& [t, fn] : f.NODE_FN_EXTRA) e.node_fn[t] = fn;
    for (const auto& [t, fn] : f.NEEDS_EXTRA) e.needs_extra[t] = fn;
    // The type goes into both the set and the list, and the two must stay in step; the event types
    // below follow the same pattern.
    for (const auto& [t, fn] : f.BARS_EXTRA) {
      e.bars_extra[t] = fn;
      e.bar_type_set.insert(t);
      e.bar_types.push_back(t);
    }
    // The same port key is kept twice, as a plain string in port_map and as JSON in port_of_type.
    for (const auto& [t, key] : f.PORT_OF_TYPE_EXTRA) {
      e.port_map[t] = key.get<std::string>();
      e.port_of_type[t] = key;
    }
    for (const auto& [t, fn] : f.VALIDATE_EXTRA) e.validate_extra[t] = fn;
    for (const auto& [t, params] : f.HASH_EXCLUDE_EXTRA) {
      json list = json::array();
      for (const auto& p : params) list.push_back(p);
      e.hash_exclude[t] = std::move(list);
    }
    for (const auto& t : f.EVENT_TYPES_EXTRA) {
      e.event_type_set.insert(t);
      e.event_types.push_back(t);
    }
    for (const auto& k : f.MARKET_CTX_KEYS_EXTRA) e.market_ctx_keys.insert(k);
    for (const auto& [name, v] : f.LIMITS_EXTRA) e.limits[name] = v;
    for (const auto& [key, spec] : f.NEEDS_KEYS_EXTRA) e.needs_keys.emplace_back(key, spec);
  }
}

// Built once on first call and kept for the life of the program, so the returned reference stays
// valid. The list order carries through to the merged catalog, and a name clash is reported
// against the later family.
const std::vector<Family>& production_families() {
  // The zigzag, order-book and flow families join here, in that order, as they land.
  static const std::vector<Family> families = {builder_zz::zigzag_family(), builder_book::book_family(),
                                                builder_flow::flow_family()};
  return families;
}

}  // namespace qzv::builder
