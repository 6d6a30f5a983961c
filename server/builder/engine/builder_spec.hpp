#pragma once
// Catalog entry constructors and the small pure value helpers that the strategy
// engine and every node family share. Nothing here knows the engine or the server's
// services: families build their entries with these constructors while the engine
// is still loading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::builder_spec {

using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Constructors. Each gives a fresh record; extras are copied in after the fixed fields.

json _opts(const OptionPairs& pairs);
json _p(std::string_view id, std::string_view label, std::string_view kind, json def,
        const json& extras = json::object());
json _enum(std::string_view id, std::string_view label, std::string_view def, const OptionPairs& pairs,
           const json& extras = json::object());
json _int(std::string_view id, std::string_view label, int64_t def, int64_t min, int64_t max,
          const json& extras = json::object());
json _float(std::string_view id, std::string_view label, double def, double min, double max,
            const json& extras = json::object());
json _text(std::string_view id, std::string_view label, std::string_view def, int64_t cap,
           std::string_view kind = "text", const json& extras = json::object());
json _tf();
json _in(std::string_view id, std::string_view label, std::string_view type, bool optional = false,
         const json& param = nullptr);
json _out(std::string_view id, std::string_view label, std::string_view type, std::string_view fmt,
          bool event = false);
json _node(std::string_view type, std::string_view cat, std::string_view label, std::string_view desc,
           json inputs = json::array(), json outputs = json::array(), json params = json::array(),
           json needs = json::array(), const json& extras = json::object());

// ---------------------------------------------------------------------------
// Value helpers

// A finite number or nothing: null and booleans are never numbers; numeric text
// (blanks around it allowed) reads as its number; NaN, infinities and integers too
// large for a finite double give nothing. Integers come back as doubles.
std::optional<double> _f(const json& v);
// _f for hot loops: integers and finite floats come back unchanged (integers stay
// integers); anything else goes through _f; nothing is null.
json _fnum(const json& v);
// _f, except that 0 is "not computed yet" and gives nothing.
std::optional<double> _price(const json& v);
// Equal within the relative tolerance 1e-9 (reached counts as met).
bool _eq(double a, double b);
// Display text of a value in a display format, or nothing. decimals is the market's
// (read as a number, cut to a whole number, clamped to 0..8; 2 when not a number).
std::optional<std::string> _fmt_value(const json& v, std::string_view fmt, const json& decimals = 2);
// The value rounded to the market's decimals (ties to even on the exact binary value).
std::optional<double> _round_dec(const json& v, const json& decimals = 2);

// One item for _seen_step: (time stamp, identity key, the item itself).
struct SeenItem {
  int64_t ts = 0;
  std::string key;
  json item;
};
// Reports new events once. state is the node's own record ({"wm", "keys"}); the first
// call only seeds it and answers nothing, later calls answer the new items (maybe none).
std::optional<std::vector<SeenItem>> _seen_step(json& state, const std::vector<SeenItem>& items);

// The set name of an "enum:<set>" port type, or empty.
std::string _enum_set(std::string_view type);
// Whether an output of type out may feed an input of type in. enums is the record
// set name -> members of every known enum set.
bool _compatible(std::string_view out, std::string_view in, const json& enums);

// Whether an evaluation context carries any market data of its contract.
bool _carries_market(const json& ctx);

// The value under a key of a record; null when the record is no object or has no
// such key. Never throws.
inline const json& field(const json& rec, std::string_view key) {
  static const json NUL = nullptr;
  if (!rec.is_object()) return NUL;
  auto it = rec.find(key);
  return it == rec.end() ? NUL : *it;
}

}  // namespace qzv::builder_spec
