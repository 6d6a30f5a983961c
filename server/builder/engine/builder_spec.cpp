/*
 * Builds the JSON records that describe node types, with their ports and parameters, and reads,
 * compares, rounds and prints loosely typed values. The typed parameter constructors start from
 * _p, add their own fields and merge the extras last. Most numeric helpers go through _f, so they
 * agree on what counts as a number. _seen_step is the one helper that changes an argument: its
 * memory lives in the caller's state record, which must be handed back on each call. The rest
 * depend on their arguments alone.
 */
#include "builder/engine/builder_spec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/pyfmt.hpp"

namespace qzv::builder_spec {

namespace {

// Assignment replaces a key that is already there, so extras win over the fixed fields. Extras
// that are not an object are ignored.
void merge_extras(json& rec, const json& extras) {
  if (!extras.is_object()) return;
  for (const auto& [k, v] : extras.items()) rec[k] = v;
}

// Whole text of a decimal number as Python's float() reads it (no hex, no words
// except the non-finite ones, which give nothing anyway).
std::optional<double> read_decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "-"
  // fail.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++ed;
    // An exponent mark needs digits after it: "1e5" is read, "1e" and "1e+" are not.
    if (ed == 0) return std::nullopt;
  }
  // Text left over rejects the whole string, so "5m" does not read as 5.
  if (i != s.size()) return std::nullopt;
  double v = std::strtod(s.c_str(), nullptr);
  // Text such as "1e999" passes the scan but overflows to infinity in strtod.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

int places_of(const json& decimals) {
  auto d = _f(decimals);
  if (!d) return 2;
  double t = std::trunc(*d);
  // Clamping comes before the cast because a huge double does not fit an int. Examples: 2.9 gives
  // 2, -1 gives 0, 12 gives 8.
  return static_cast<int>(std::clamp(t, 0.0, 8.0));
}

std::string fixed(double v, int places) {
  // The largest double has 309 digits before the point; with a sign, the point and 8 places that
  // makes 319 characters, so the buffer holds every finite value at the places used here.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", places, v);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return pyfmt::float_repr(v);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

json _opts(const OptionPairs& pairs) {
  json out = json::array();
  for (const auto& [v, label] : pairs) out.push_back(json{{"v", v}, {"label", label}});
  return out;
}

json _p(std::string_view id, std::string_view label, std::string_view kind, json def, const json& extras) {
  json rec = json::object();
  rec["id"] = std::string(id);
  rec["label"] = std::string(label);
  rec["kind"] = std::string(kind);
  rec["default"] = std::move(def);
  merge_extras(rec, extras);
  return rec;
}

// Calls _p without the extras and merges them after the options, so extras can replace the options
// too. The default is not checked against the pairs.
json _enum(std::string_view id, std::string_view label, std::string_view def, const OptionPairs& pairs,
           const json& extras) {
  json rec = _p(id, label, "enum", std::string(def));
  rec["options"] = _opts(pairs);
  merge_extras(rec, extras);
  return rec;
}

// The range is only recorded: a default outside min and max is not refused here.
json _int(std::string_view id, std::string_view label, int64_t def, int64_t min, int64_t max, const json& extras) {
  json rec = _p(id, label, "int", def);
  rec["min"] = min;
  rec["max"] = max;
  merge_extras(rec, extras);
  return rec;
}

json _float(std::string_view id, std::string_view label, double def, double min, double max, const json& extras) {
  json rec = _p(id, label, "float", def);
  rec["min"] = min;
  rec["max"] = max;
  merge_extras(rec, extras);
  return rec;
}

// The cap is stored as maxLen and the default is not cut to it.
json _text(std::string_view id, std::string_view label, std::string_view def, int64_t cap, std::string_view kind,
           const json& extras) {
  json rec = _p(id, label, kind, std::string(def));
  rec["maxLen"] = cap;
  merge_extras(rec, extras);
  return rec;
}

json _tf() { return _p("tf", "Timeframe", "tf", ""); }

json _in(std::string_view id, std::string_view label, std::string_view type, bool optional, const json& param) {
  json rec = json::object();
  rec["id"] = std::string(id);
  rec["label"] = std::string(label);
  rec["type"] = std::string(type);
  rec["optional"] = optional;
  rec["param"] = param;
  return rec;
}

json _out(std::string_view id, std::string_view label, std::string_view type, std::string_view fmt, bool event) {
  json rec = json::object();
  rec["id"] = std::string(id);
  rec["label"] = std::string(label);
  rec["type"] = std::string(type);
  rec["fmt"] = std::string(fmt);
  // The key exists only when true, so readers must take a missing event as false. The optional
  // flag of _in, by contrast, is written in both cases.
  if (event) rec["event"] = true;
  return rec;
}

json _node(std::string_view type, std::string_view cat, std::string_view label, std::string_view desc, json inputs,
           json outputs, json params, json needs, const json& extras) {
  json rec = json::object();
  rec["type"] = std::string(type);
  rec["cat"] = std::string(cat);
  rec["label"] = std::string(label);
  rec["desc"] = std::string(desc);
  rec["inputs"] = std::move(inputs);
  rec["outputs"] = std::move(outputs);
  rec["params"] = std::move(params);
  rec["needs"] = std::move(needs);
  merge_extras(rec, extras);
  return rec;
}

// Integers beyond 2^53 can lose their last digits in the cast to double; callers that need them
// exact use _fnum. Text is stripped before it is read, so " 5 " gives 5.
std::optional<double> _f(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::discarded:
    case json::value_t::binary:
      return std::nullopt;
    case json::value_t::string: return read_decimal(pyfmt::strip(v.get_ref<const std::string&>()));
    default: return read_decimal(pyfmt::strip(json_out::literal(v)));
  }
}

json _fnum(const json& v) {
  // This test is true for signed and unsigned integers alike, and returning v itself keeps large
  // values exact. Numeric text falls through and comes back as a double: "12" gives 12.0.
  if (v.is_number_integer()) return v;
  if (v.is_number_float() && std::isfinite(v.get<double>())) return v;
  auto d = _f(v);
  if (!d) return nullptr;
  return *d;
}

std::optional<double> _price(const json& v) {
  auto d = _f(v);
  // Zero written as text is dropped as well, while negative values pass.
  if (!d || *d == 0.0) return std::nullopt;
  return d;
}

bool _eq(double a, double b) {
  // The 1.0 in the maximum makes the tolerance an absolute 1e-9 for small values. At 20000 it
  // grows to 0.00002. A NaN on either side gives false.
  return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

std::optional<std::string> _fmt_value(const json& v, std::string_view fmt, const json& decimals) {
  if (v.is_null() || v.is_discarded()) return std::nullopt;
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_number()) return std::nullopt;
  double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  if (fmt == "price") return fixed(x, places_of(decimals));
  if (fmt == "int") {
    double r = pyfmt::round_half_even(x);
    // Stays below the int64 limit of about 9.22e18, since casting a larger double would be
    // undefined. Larger values are printed from the double instead.
    if (std::fabs(r) < 9.0e18) return pyfmt::int_repr(static_cast<int64_t>(r));
    return fixed(r, 0);
  }
  if (fmt == "ratio" || fmt == "pct") return fixed(x, 2);
  if (fmt == "ticks" || fmt == "min") return fixed(x, 1);
  // Other formats show up to 4 places without trailing zeros: 1.5000 becomes 1.5. For 100.0000 the
  // loop stops at the point, so the zeros of 100 survive and only the point is removed after it.
  std::string s = fixed(x, 4);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::optional<double> _round_dec(const json& v, const json& decimals) {
  auto d = _f(v);
  if (!d) return std::nullopt;
  return pyfmt::round_to(*d, places_of(decimals));
}

// Keeps a watermark wm, the newest time stamp handled, and the keys already seen at exactly that
// stamp. Nothing returned means the state was just seeded; an empty list means a normal call
// without news.
std::optional<std::vector<SeenItem>> _seen_step(json& state, const std::vector<SeenItem>& items) {
  if (!state.is_object()) state = json::object();
  // Collects the distinct keys at one stamp in the order they were given.
  auto keys_at = [&](int64_t ts) {
    json keys = json::array();
    std::set<std::string> seen;
    for (const auto& it : items)
      if (it.ts == ts && seen.insert(it.key).second) keys.push_back(it.key);
    return keys;
  };
  int64_t top = 0;
  // Marks whether top holds a real stamp, so that negative stamps work and an empty list is told
  // apart from a stamp of 0.
  bool any = false;
  for (const auto& it : items) {
    if (!any || it.ts > top) top = it.ts;
    any = true;
  }
  auto wm_it = state.find("wm");
  if (wm_it == state.end() || !wm_it->is_number()) {
    // Seeding with no items sets the watermark to 0, so the next call reports items with a stamp
    // above 0 as new.
    int64_t wm = any ? top : 0;
    state["wm"] = wm;
    state["keys"] = keys_at(wm);
    return std::nullopt;
  }
  const int64_t wm = wm_it->is_number_integer() ? wm_it->get<int64_t>() : static_cast<int64_t>(wm_it->get<double>());
  std::set<std::string> known;
  if (auto k = state.find("keys"); k != state.end() && k->is_array())
    for (const auto& s : *k)
      if (s.is_string()) known.insert(s.get<std::string>());
  std::vector<SeenItem> fresh;
  std::set<std::string> fresh_keys;
  for (const auto& it : items) {
    // With wm 100 and known key a, the items (100, a), (100, b) and (99, c) yield only b. Anything
    // older than the watermark counts as handled, even if it was never seen.
    if (it.ts > wm || (it.ts == wm && !known.count(it.key))) {
      // The same item given twice in one call is one event.
      if (it.ts == wm && !fresh_keys.insert(it.key).second) continue;
      fresh.push_back(it);
    }
  }
  if (!fresh.empty()) {
    // Once the watermark moves up, the old keys can go: items at the old stamp are now below it
    // and are refused by time alone.
    if (any && top > wm) {
      state["wm"] = top;
      state["keys"] = keys_at(top);
    } else {
      // The watermark stays, so the earlier keys must be kept beside the new ones; otherwise they
      // would be reported again on the next call.
      json keys = json::array();
      for (const auto& k : known) keys.push_back(k);
      for (const auto& it : items)
        if (it.ts == wm && !known.count(it.key)) {
          known.insert(it.key);
          keys.push_back(it.key);
        }
      state["keys"] = std::move(keys);
    }
  }
  return fresh;
}

std::string _enum_set(std::string_view type) {
  // substr also accepts text shorter than five characters, so short type names simply fail the
  // comparison. "enum:*" gives "*", which callers have to treat separately.
  if (type.substr(0, 5) != "enum:") return {};
  return std::string(type.substr(5));
}

// An input of "any" takes num, bool or an enum set listed in enums; "enum:*" takes only such a
// set. The wildcard is for inputs: an output typed "enum:*" is not a known set. Other inputs need
// the identical type text, and enums is not consulted.
bool _compatible(std::string_view out, std::string_view in, const json& enums) {
  auto known = [&](std::string_view type) {
    std::string set = _enum_set(type);
    return !set.empty() && set != "*" && enums.is_object() && enums.contains(set);
  };
  if (in == "any") return out == "num" || out == "bool" || known(out);
  if (in == "enum:*") return known(out);
  return out == in;
}

bool _carries_market(const json& ctx) {
  if (!ctx.is_object()) return false;
  // Gives a pointer into ctx, or null when the record is no object or lacks the key, so the checks
  // below can be chained without throwing.
  auto get = [&](const json& rec, const char* key) -> const json* {
    if (!rec.is_object()) return nullptr;
    auto it = rec.find(key);
    return it == rec.end() ? nullptr : &*it;
  };
  auto nonempty_list = [](const json* v) { return v && v->is_array() && !v->empty(); };
  // One usable price is enough. A price of 0 does not count, because _price treats it as absent.
  if (const json* live = get(ctx, "live"); live && live->is_object())
    for (const char* k : {"last", "bid", "ask"})
      if (const json* p = get(*live, k); p && _price(*p)) return true;
  // Any time frame will do, with either a non-empty rows list or a liveBar object, whose content
  // is not looked at.
  if (const json* bars = get(ctx, "bars"); bars && bars->is_object())
    for (const auto& [tf, entry] : bars->items()) {
      if (nonempty_list(get(entry, "rows"))) return true;
      if (const json* lb = get(entry, "liveBar"); lb && lb->is_object()) return true;
    }
  if (const json* book = get(ctx, "book"); book && book->is_object())
    if (nonempty_list(get(*book, "bids")) || nonempty_list(get(*book, "asks"))) return true;
  if (const json* dom = get(ctx, "dom"); dom && dom->is_object())
    if (nonempty_list(get(*dom, "cols"))) return true;
  // Each level is tested as a price, so a record whose levels are all null or 0 carries nothing.
  if (const json* levels = get(ctx, "levels"); levels && levels->is_object())
    for (const auto& [k, v] : levels->items())
      if (_price(v)) return true;
  return false;
}

}  // namespace qzv::builder_spec
