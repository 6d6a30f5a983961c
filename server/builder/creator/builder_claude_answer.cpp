// Reading an AI Creator answer: the status object found in free text, the user
// texts cleaned, the plan compared with the strategy, and the model's strategy
// turned into the form the validation expects, with every node placed on the
// canvas. Nothing here raises on model output: what is malformed is dropped or
// left for the validation to report.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>

#include "ai/ai_text.hpp"
#include "builder/creator/builder_claude.hpp"
#include "builder/creator/builder_claude_internal.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_claude {

using ai_text::clean_text;
using detail::at;
using detail::str;

namespace {

const builder::Engine& eng() { return builder::engine(); }

// The status is matched after trimming and lower-casing, so " Plan " counts as plan. Code that
// reads the status later has to fold it the same way, as parse_answer does.
bool is_status(const json& v) {
  const json& s = at(v, "status");
  if (!s.is_string()) return false;
  const std::string t = pyfmt::lower_ascii(pyfmt::strip(s.get_ref<const std::string&>()));
  return std::find(STATUSES.begin(), STATUSES.end(), t) != STATUSES.end();
}

bool is_strategy(const json& v) { return at(v, "nodes").is_array(); }

// A strategy object, or one held by a wrapper under "strategy", or null.
json strategy_in(const json& v) {
  // The value itself is tested before its "strategy" field, so an object that has both a nodes
  // array and a "strategy" is taken whole.
  if (is_strategy(v)) return v;
  if (const json& inner = at(v, "strategy"); is_strategy(inner)) return inner;
  return nullptr;
}

// A part of the answer as text for the user: fence markers blanked, cleaned.
std::string user_text(std::string_view part) {
  std::string s;
  s.reserve(part.size());
  for (size_t i = 0; i < part.size();) {
    // A fence is dropped together with the language tag glued to it, and one space takes its place
    // so the words on both sides don't join: "a```json b" becomes "a", two spaces and "b" before
    // clean_text runs. Near the end of the part, compare sees fewer than three characters and
    // simply doesn't match.
    if (part.compare(i, 3, "```") == 0) {
      i += 3;
      while (i < part.size() && (std::isalnum(static_cast<unsigned char>(part[i])) || part[i] == '_' || part[i] == '-'))
        ++i;
      s += ' ';
      continue;
    }
    s += part[i++];
  }
  return clean_text(s, REPLY_CHARS, true);
}

// The backward scan shared by both searches: the first match from the end, its
// span grown over every value that encloses it.
Found scan(std::string_view tail, bool (*match)(const json&), bool outermost) {
  // The scan visits opening braces from right to left, so inner objects are tried before the ones
  // around them. For `Hi {"strategy":{"nodes":[]}} ok` the strategy search first matches the inner
  // object at 15 to 27, then the wrapper at 3 stretches the span to 3 to 28. The object stays the
  // inner one, but the text before the span is now just "Hi ", with no stray JSON in it.
  Found f;
  bool found = false;
  int repairs = 0;
  size_t pos = tail.size();
  while (pos > 0) {
    // Searching from pos - 1 makes each step move strictly left, and a brace at index 0 ends the
    // loop through the while condition.
    const size_t at_pos = tail.rfind('{', pos - 1);
    if (at_pos == std::string_view::npos) break;
    pos = at_pos;
    // The one repairs counter is handed to each decode of this scan, so it must stay outside the
    // loop. A brace that can't be decoded is passed over and the search goes on.
    std::optional<ai_text::Decoded> d = ai_text::decode_or_repair(tail, at_pos, repairs);
    if (!d) continue;
    if (!found) {
      if (match(d->value)) {
        f = {std::move(d->value), at_pos, d->end};
        found = true;
      }
      continue;
    }
    // This brace lies left of the match, so an end at or past the match's end means it encloses
    // it. With outermost set, an enclosing value that also matches replaces the object: a status
    // nested in a gap's "partial" gives way to the gap around it.
    if (d->end >= f.end) {
      f.start = at_pos;
      f.end = d->end;
      if (outermost && match(d->value)) f.object = std::move(d->value);
    } else if (d->end <= f.start) {
      // A value that closes before the match begins is a separate, earlier one, so growing the
      // span stops here and its text stays part of the explanation.
      break;
    }
  }
  return f;
}

// Text of nothing but whitespace counts as not given, as does a non-string.
bool text_given(const json& text) {
  return text.is_string() && !pyfmt::strip(text.get_ref<const std::string&>()).empty();
}

json field_or_null(const json& obj, const char* key) { return at(obj, key); }

}  // namespace

// The two searches differ in which object they keep. The status search ends with the outermost
// matching object, the strategy search with the first one met from the end, even inside a wrapper
// that matches too.
Found _last_status(std::string_view tail) { return scan(tail, is_status, true); }
Found _last_strategy(std::string_view tail) { return scan(tail, is_strategy, false); }

// With no strategy found, the whole tail becomes the explanation and the strategy is null.
// Otherwise the text before the object is preferred, and the text after it is used just when
// cleaning leaves nothing of the first.
BuildAnswer parse_build_answer(const json& text) {
  if (!text_given(text)) return {};
  const std::string_view tail = ai_text::answer_tail(text.get_ref<const std::string&>());
  Found f = _last_strategy(tail);
  if (f.object.is_null()) return {user_text(tail), nullptr};
  std::string expl = user_text(tail.substr(0, f.start));
  if (expl.empty()) expl = user_text(tail.substr(f.end));
  return {std::move(expl), std::move(f.object)};
}

// The result has the same seven keys on every path, so a caller can read them without testing for
// presence. Status is "" when neither a status object nor a bare strategy was found.
json parse_answer(const json& text) {
  json out = json::object();
  out["status"] = "";
  out["explanation"] = "";
  for (const char* k : {"plan", "missing", "partial", "strategy", "assumptions"}) out[k] = nullptr;
  if (!text_given(text)) return out;
  const std::string_view tail = ai_text::answer_tail(text.get_ref<const std::string&>());
  Found f = _last_status(tail);
  // An answer without a status object can still carry a plain strategy, which is then reported as
  // if its status had been "strategy".
  if (f.object.is_null()) {
    BuildAnswer b = parse_build_answer(text);
    out["explanation"] = std::move(b.explanation);
    if (!b.strategy.is_null()) {
      out["status"] = "strategy";
      out["strategy"] = std::move(b.strategy);
    }
    return out;
  }
  const json& obj = f.object;
  // Direct access to "status" is sound here because the object passed is_status, which demands a
  // string. The folded form is what gets stored, so the comparisons below can be exact.
  const std::string status = pyfmt::lower_ascii(pyfmt::strip(obj["status"].get_ref<const std::string&>()));
  out["status"] = status;
  // A plan keeps its user text under "summary", the other statuses under "explanation". When that
  // field is missing, not a string or empty after cleaning, the prose before the object is tried
  // and then the prose after it.
  const json& own = at(obj, status == "plan" ? "summary" : "explanation");
  std::string expl = own.is_string() ? user_text(own.get_ref<const std::string&>()) : std::string();
  if (expl.empty()) expl = user_text(tail.substr(0, f.start));
  if (expl.empty()) expl = user_text(tail.substr(f.end));
  out["explanation"] = std::move(expl);
  out["assumptions"] = field_or_null(obj, "assumptions");
  if (status == "plan") {
    json plan = json::object();
    // These fields are copied as the model wrote them; _plan_parts does the cleaning and the type
    // lookup.
    for (const char* k : {"summary", "blocks", "assumptions", "question"}) plan[k] = field_or_null(obj, k);
    out["plan"] = std::move(plan);
  } else if (status == "gap") {
    out["missing"] = field_or_null(obj, "missing");
    // A partial without a nodes array, directly or under "strategy", becomes null.
    out["partial"] = strategy_in(at(obj, "partial"));
  } else if (status == "strategy") {
    json s = strategy_in(at(obj, "strategy"));
    // If "strategy" holds nothing usable but the status object has its own nodes array, that
    // object is the strategy. It then still carries fields such as status and explanation, which
    // normalise_answer leaves behind because it copies a fixed set of keys.
    out["strategy"] = s.is_null() && is_strategy(obj) ? obj : std::move(s);
  }
  return out;
}

// ===========================================================================
// Type names and cleaning

bool live_type(const json& value) {
  // The lookup uses the name exactly as given, with no trimming or case folding; catalog_type does
  // that. An entry without a "retired" field counts as live.
  if (!value.is_string()) return false;
  const builder::TypeIndex* ix = eng().type(value.get_ref<const std::string&>());
  return ix && at(*ix->entry, "retired") != true;
}

// Gives the catalogue's own spelling of a live type: if the catalogue has note, " Note " yields
// note. Unknown and retired types both yield nullopt, so callers can't tell them apart from this
// result.
std::optional<std::string> catalog_type(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string t = pyfmt::strip(value.get_ref<const std::string&>());
  // An exact match settles the question even when it is retired, so a retired name can't slip
  // through to another type that differs just in case.
  if (eng().type(t)) return live_type(t) ? std::optional<std::string>(t) : std::nullopt;
  const std::string folded = pyfmt::lower_ascii(t);
  for (const auto& entry : eng().catalog) {
    const std::string& type = entry["type"].get_ref<const std::string&>();
    if (pyfmt::lower_ascii(type) == folded) return live_type(type) ? std::optional<std::string>(type) : std::nullopt;
  }
  return std::nullopt;
}

// Stripping after the cleaning means a text with nothing left in it comes back as "", which is
// what the callers test to drop an entry.
std::string _txt(const json& value, size_t limit, bool multiline) {
  if (!value.is_string()) return {};
  return pyfmt::strip(clean_text(value, limit, multiline));
}

json clean_assumptions(const json& value) {
  json out = json::array();
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    // The cap counts kept entries, so blank or non-string items don't use up room.
    if (out.size() >= MAX_ASSUMPTIONS) break;
    std::string t = _txt(item, ASSUMPTION_CHARS);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

namespace {

// Null means the type is not locked; otherwise the value is the reason. Rights that aren't an
// object are passed on as a null pointer, not as an empty set of rights.
json lock_of(const std::string& type, const json& rights) {
  const builder::Lock lock = builder::node_lock(type, nullptr, rights.is_object() ? &rights : nullptr);
  return lock.locked ? json(lock.reason) : json(nullptr);
}

std::string label_of(const std::string& type) {
  const builder::TypeIndex* ix = eng().type(type);
  return ix ? str(at(*ix->entry, "label")) : type;
}

// 120 applies when the engine's limits have no "nodes" entry.
size_t node_limit() { return static_cast<size_t>(eng().limits.value("nodes", 120)); }

}  // namespace

// Splits a proposed plan into blocks with catalogue types and the names that have none. Retired
// types land in unknown too, since catalog_type rejects them. Repeated known types stay as
// separate blocks, while unknown names are listed once.
PlanParts _plan_parts(const json& raw, const json& rights) {
  PlanParts out;
  const json& blocks_in = at(raw, "blocks");
  if (!blocks_in.is_array()) return out;
  json blocks = json::array();
  const size_t limit = node_limit();
  // The limit is on positions read, not blocks kept: entries past it are ignored even if earlier
  // ones were dropped.
  for (size_t i = 0; i < blocks_in.size() && i < limit; ++i) {
    // A block may be a bare type name; it is wrapped as an object so both forms take the same
    // path, with an empty "why" for the bare one.
    const json item = blocks_in[i].is_string() ? json{{"type", blocks_in[i]}} : blocks_in[i];
    const json& type = at(item, "type");
    if (!type.is_string()) continue;
    const std::string t = pyfmt::strip(type.get_ref<const std::string&>());
    if (t.empty()) continue;
    const std::optional<std::string> ct = catalog_type(t);
    if (!ct) {
      std::string name = _txt(t, MISSING_WHAT_CHARS);
      if (!name.empty() && std::find(out.unknown.begin(), out.unknown.end(), name) == out.unknown.end())
        out.unknown.push_back(std::move(name));
      continue;
    }
    blocks.push_back(json{{"type", *ct},
                          {"why", _txt(at(item, "why"), PLAN_WHY_CHARS)},
                          {"label", label_of(*ct)},
                          {"locked", lock_of(*ct, rights)}});
  }
  // With unknown names but no usable block a plan is still built, with an empty blocks array. A
  // null plan therefore means that nothing at all could be read from the blocks.
  if (blocks.empty() && out.unknown.empty()) return out;
  json plan = json::object();
  plan["summary"] = _txt(at(raw, "summary"), PLAN_SUMMARY_CHARS, true);
  plan["blocks"] = std::move(blocks);
  plan["assumptions"] = clean_assumptions(at(raw, "assumptions"));
  plan["question"] = _txt(at(raw, "question"), PLAN_QUESTION_CHARS);
  out.plan = std::move(plan);
  return out;
}

// Stricter than _plan_parts: a single unknown type rejects the whole plan, as does an empty block
// list.
json clean_plan(const json& raw, const json& rights) {
  PlanParts p = _plan_parts(raw, rights);
  if (p.plan.is_null() || !p.unknown.empty() || p.plan["blocks"].empty()) return nullptr;
  return std::move(p.plan);
}

json missing_for(const std::vector<std::string>& types) {
  json out = json::array();
  std::set<std::string> seen;
  for (const auto& name : types) {
    if (out.size() >= MAX_MISSING) break;
    std::string what = _txt(name, MISSING_WHAT_CHARS);
    // Duplicates are judged on the cleaned text, so two names that clean to the same text give one
    // entry.
    if (what.empty() || !seen.insert(what).second) continue;
    out.push_back(json{{"what", what}, {"why", pyfmt::fill(MISSING_WHY, {what})}, {"nearest", json::array()}});
  }
  return out;
}

json clean_missing(const json& value) {
  json out = json::array();
  if (!value.is_array()) return out;
  for (const auto& raw : value) {
    if (out.size() >= MAX_MISSING) break;
    // A bare string stands for an entry with just "what"; its "why" comes out empty and its
    // "nearest" list too.
    const json item = raw.is_string() ? json{{"what", raw}} : raw;
    if (!item.is_object()) continue;
    std::string what = _txt(at(item, "what"), MISSING_WHAT_CHARS);
    if (what.empty()) continue;
    json nearest = json::array();
    if (const json& n = at(item, "nearest"); n.is_array())
      for (const auto& t : n) {
        if (nearest.size() >= MAX_NEAREST) break;
        // Suggestions pass through catalog_type, so just live types in catalogue spelling remain,
        // and two spellings of one type collapse into a single suggestion.
        const std::optional<std::string> ct = catalog_type(t);
        if (ct && std::find(nearest.begin(), nearest.end(), json(*ct)) == nearest.end()) nearest.push_back(*ct);
      }
    out.push_back(json{{"what", std::move(what)}, {"why", _txt(at(item, "why"), MISSING_WHY_CHARS)},
                       {"nearest", std::move(nearest)}});
  }
  return out;
}

json _merge_missing(const json& entries, const std::vector<std::string>& types) {
  json out = entries.is_array() ? entries : json::array();
  std::vector<std::string> rest;
  for (const auto& t : types) {
    // The name is cleaned exactly as missing_for will clean it; comparing the raw name could miss
    // an entry already present and list it twice.
    const std::string what = _txt(t, MISSING_WHAT_CHARS);
    const bool named = std::any_of(out.begin(), out.end(), [&](const json& e) { return at(e, "what") == what; });
    if (!named) rest.push_back(t);
  }
  for (auto& e : missing_for(rest)) out.push_back(std::move(e));
  // The cut comes last and from the end, so the model's own entries win over those added from
  // types. If they already fill MAX_MISSING, nothing added survives.
  if (out.size() > MAX_MISSING) out.erase(out.begin() + MAX_MISSING, out.end());
  return out;
}

// Compares the sets of types, not their counts: one planned block of a type covers three nodes of
// it. Names are compared exactly, so both sides should already carry catalogue spelling, as
// clean_plan and normalise_answer give it. Anything but two objects yields an empty list.
json plan_deviations(const json& plan, const json& strategy) {
  json out = json::array();
  if (!plan.is_object() || !strategy.is_object()) return out;
  std::vector<std::string> planned;
  if (const json& blocks = at(plan, "blocks"); blocks.is_array())
    for (const auto& b : blocks) {
      const std::string t = str(at(b, "type"));
      if (!t.empty() && std::find(planned.begin(), planned.end(), t) == planned.end()) planned.push_back(t);
    }
  std::vector<std::pair<std::string, json>> used;  // type -> first node id, in node order
  if (const json& nodes = at(strategy, "nodes"); nodes.is_array())
    for (const auto& n : nodes) {
      const std::string t = str(at(n, "type"));
      if (t.empty()) continue;
      if (std::none_of(used.begin(), used.end(), [&](const auto& u) { return u.first == t; }))
        used.emplace_back(t, at(n, "id"));
    }
  const auto uses = [&](const std::string& t) {
    return std::any_of(used.begin(), used.end(), [&](const auto& u) { return u.first == t; });
  };
  // A planned type that is absent has no node to point at, so this warning carries no id, unlike
  // the one for extras. Types the catalogue doesn't know are skipped in both loops.
  for (const auto& t : planned)
    if (!uses(t) && eng().type(t))
      out.push_back(builder::_problem("warn", "plan_missing", pyfmt::fill(PLAN_MISSING_TEXT, {label_of(t)})));
  // A note never counts as a deviation when it is extra, though a planned note that is absent is
  // still reported above.
  for (const auto& [t, id] : used)
    if (t != "note" && std::find(planned.begin(), planned.end(), t) == planned.end() && eng().type(t))
      out.push_back(builder::_problem("warn", "plan_extra", pyfmt::fill(PLAN_EXTRA_TEXT, {label_of(t)}), id));
  return out;
}

// ===========================================================================
// Normalisation

namespace {

// The text a node, port or link id stands for.
std::string id_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_null() || v.is_boolean()) return ai_text::scalar_text(v);
  return _dumps(v);
}

bool whole_number(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Each run of characters outside the id alphabet made "_", "_" stripped at both
// ends, cut to 24 characters.
std::string id_candidate(std::string_view old) {
  std::string s;
  bool run = false;
  // Bytes are tested one at a time, so the bytes of a non-ASCII letter are all outside the
  // alphabet and fall into one run: "Größe" in UTF-8 becomes "Gr_e".
  for (char c : old) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      s += c;
      run = false;
    } else if (!run) {
      s += '_';
      run = true;
    }
  }
  const size_t b = s.find_first_not_of('_');
  // Input with no usable character, or with just underscores, gives "". The caller must check the
  // result, which need not pass ID_RE.
  if (b == std::string::npos) return {};
  s = s.substr(b, s.find_last_not_of('_') - b + 1);
  // What is left is plain ASCII, so the cut can't split a character. It comes after the stripping,
  // so a cut result may end in "_" again.
  return s.substr(0, 24);
}

}  // namespace

// Reads the three ways a link side can be written: an object with node and port, a two-element
// array, or "node.port". The result is the pair of ids as text, or nullopt if the side fits none
// of them or if either part is null or a boolean.
std::optional<std::pair<std::string, std::string>> _endpoint(const json& side) {
  json node, port;
  if (side.is_object()) {
    node = at(side, "node");
    port = at(side, "port");
  } else if (side.is_array() && side.size() == 2) {
    node = side[0];
    port = side[1];
  } else if (side.is_string()) {
    const std::string& s = side.get_ref<const std::string&>();
    // Splitting at the last dot lets a node id contain dots: "a.b.out" is node "a.b", port "out".
    const size_t dot = s.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    node = s.substr(0, dot);
    port = s.substr(dot + 1);
  } else {
    return std::nullopt;
  }
  if (node.is_null() || node.is_boolean() || port.is_null() || port.is_boolean()) return std::nullopt;
  return std::make_pair(id_text(node), id_text(port));
}

// Returns the lowest free number from 1 up, but records nothing. The caller has to add the id to
// its own set before the next call, or the same id comes back.
std::string _fresh_id(std::string_view prefix, const std::function<bool(const std::string&)>& used) {
  for (int64_t n = 1;; ++n) {
    std::string id = std::string(prefix) + std::to_string(n);
    if (!used(id)) return id;
  }
}

// Order matters here: nodes get their final ids first, links are then rewritten through the
// old-to-new map, and placement runs last because it matches kept positions by node id and follows
// the links.
json normalise_answer(const json& strategy, const NormaliseOptions& opts) {
  static const json EMPTY = json::object();
  const json& s = strategy.is_object() ? strategy : EMPTY;
  json out = json::object();
  for (const char* k : {"name", "root", "tf", "notes", "share"})
    if (s.contains(k)) out[k] = s[k];
  // A root or tf that is blank or not a string is replaced by the default, while share is filled
  // just when it is null or absent and the default is a real boolean.
  if (!text_given(at(out, "root"))) out["root"] = opts.root_default;
  if (!text_given(at(out, "tf"))) out["tf"] = opts.tf_default;
  if (at(out, "share").is_null() && opts.share_default.is_boolean()) out["share"] = opts.share_default;

  const json& nodes_in = at(s, "nodes");
  const json& links_in = at(s, "links");
  // One more than the limit is kept, so the work is bounded and an oversized answer is still over
  // the limit afterwards: with 120 allowed, 500 nodes become 121, not a seemingly valid 120.
  const size_t node_cap = node_limit() + 1;
  const size_t link_cap = static_cast<size_t>(eng().limits.value("links", 240)) + 1;

  std::set<std::string> reserved, used;
  json nodes = json::array();
  if (nodes_in.is_array())
    for (size_t i = 0; i < nodes_in.size() && i < node_cap; ++i) nodes.push_back(nodes_in[i]);
  // Valid ids are gathered before any renaming so that a generated one can't take an id belonging
  // to a later node. With "bad id" followed by "bad_id", the first can't become "bad_id" and gets
  // n1, or the next free number.
  for (const auto& n : nodes)
    if (const json& id = at(n, "id"); id.is_string() && builder::ID_RE(id.get_ref<const std::string&>()))
      reserved.insert(id.get<std::string>());

  std::unordered_map<std::string, std::string> renamed;  // old id -> new id (first node only)
  for (auto& n : nodes) {
    // Entries that aren't objects stay in the list untouched, for the validation to report.
    if (!n.is_object()) continue;
    const json& raw_id = at(n, "id");
    // A whole-number id becomes its digits, matching what id_text makes of the same number in a
    // link. Other kinds of id count as empty and are not entered in the map.
    const std::string old = raw_id.is_string() ? raw_id.get<std::string>() : whole_number(raw_id) ? raw_id.dump() : "";
    std::string id = old;
    // A valid id seen for the first time is kept. A repeated one fails again as its own candidate,
    // so it ends up with a fresh "n" id.
    if (!builder::ID_RE(old) || used.count(old)) {
      id = id_candidate(old);
      if (!builder::ID_RE(id) || used.count(id) || reserved.count(id))
        id = _fresh_id("n", [&](const std::string& c) { return used.count(c) || reserved.count(c); });
    }
    used.insert(id);
    // emplace leaves an existing entry alone, so links that name a duplicated id go to the first
    // node that had it.
    if (!old.empty()) renamed.emplace(old, id);
    n["id"] = id;

    if (const std::optional<std::string> ct = catalog_type(at(n, "type"))) n["type"] = *ct;
    // Without a live type there is no parameter list to go by, so the node's other fields stay
    // where they are.
    if (!live_type(at(n, "type"))) continue;
    const builder::TypeIndex* ix = eng().type(n["type"].get_ref<const std::string&>());
    // A "params" that isn't an object is discarded and replaced by an empty one.
    json params = at(n, "params").is_object() ? n["params"] : json::object();
    std::vector<std::string> moved;
    // Settings written beside "params" are moved into it. A value already in "params" wins, and
    // the outer field then stays on the node. "label" belongs to the node itself unless the type
    // has a parameter of that name.
    for (const auto& [k, v] : n.items()) {
      if (k == "id" || k == "type" || k == "x" || k == "y" || k == "params" || params.contains(k)) continue;
      if (k == "label" && !ix->param("label")) continue;
      params[k] = v;
      moved.push_back(k);
    }
    // Erasing waits until the loop is over, since removing a field while iterating over the node
    // would invalidate the iterator.
    for (const auto& k : moved) n.erase(k);
    n["params"] = std::move(params);
  }

  std::set<std::string> answer_link_ids, used_links;
  json links = json::array();
  if (links_in.is_array())
    for (size_t i = 0; i < links_in.size() && i < link_cap; ++i) links.push_back(links_in[i]);
  // Ids found in the answer are gathered up front, so a generated "l" id can't collide with one
  // that a later link still holds.
  for (const auto& l : links)
    if (const json& id = at(l, "id"); id.is_string() || whole_number(id)) answer_link_ids.insert(id_text(id));
  for (auto& l : links) {
    if (!l.is_object()) continue;
    for (const char* side : {"from", "to"}) {
      if (!l.contains(side)) continue;
      if (auto ep = _endpoint(l[side])) {
        auto it = renamed.find(ep->first);
        // Readable sides take the single form {node, port}. A node id that isn't in the map is
        // passed through unchanged, leaving a dangling link visible to the validation.
        l[side] = json{{"node", it == renamed.end() ? ep->first : it->second}, {"port", ep->second}};
      } else if (l[side].is_object()) {
        json kept = json::object();
        // An object side that couldn't be read keeps its fields, except a node or port that isn't
        // a string; those are removed, so what remains reads as a missing field.
        for (const auto& [k, v] : l[side].items())
          if (!((k == "node" || k == "port") && !v.is_string())) kept[k] = v;
        l[side] = std::move(kept);
      }
    }
    const json& raw_id = at(l, "id");
    std::string id = raw_id.is_string() || whole_number(raw_id) ? id_text(raw_id) : "";
    if (!builder::ID_RE(id) || used_links.count(id))
      id = _fresh_id("l", [&](const std::string& c) { return used_links.count(c) || answer_link_ids.count(c); });
    used_links.insert(id);
    l["id"] = id;
  }
  _place(nodes, links, opts.keep);
  out["nodes"] = std::move(nodes);
  out["links"] = std::move(links);
  return out;
}

// ===========================================================================
// Layout

// A model's coordinate as a whole number within the validator's bounds, taken
// before any arithmetic: a coordinate such as 1e300 must not overflow the layout.
int64_t _coord(const json& v) {
  const double d = pyfmt::round_half_even(v.get<double>());
  // The clamp has to come before the cast, because converting a double outside the int64 range is
  // undefined behaviour. The value must be a number; callers check with _is_num first.
  return static_cast<int64_t>(std::clamp(d, -static_cast<double>(builder::XY_LIMIT), static_cast<double>(builder::XY_LIMIT)));
}

KeptPositions kept_positions(const json& strategy) {
  KeptPositions out;
  if (const json& nodes = at(strategy, "nodes"); nodes.is_array())
    for (const auto& n : nodes) {
      const json& id = at(n, "id");
      if (!id.is_string() || !_is_num(at(n, "x")) || !_is_num(at(n, "y"))) continue;
      // Coordinates go through the same rounding as in _place, which compares them for equality.
      // If an id occurs twice, the later node's position is the one remembered.
      out[id.get<std::string>()] = {str(at(n, "type")), _coord(n["x"]), _coord(n["y"])};
    }
  return out;
}

Box _box(const json& type, int64_t x, int64_t y) {
  const NodeSize s = _node_size(type);
  return {x, y, x + s.w, y + s.h};
}

// Strict comparison means that boxes sharing just an edge don't overlap: 0 to 10 and 10 to 20 are
// both fine.
bool _overlap(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// Finds the first y, from the given one downwards, where a node of this size fits at x with
// LAYOUT_GAP above and below. Only boxes whose horizontal range, widened by LAYOUT_SIDE, meets the
// node's are considered. x is not changed.
int64_t _free_y(int64_t x, int64_t y, const NodeSize& size, const std::vector<Box>& boxes) {
  std::vector<Box> column;
  for (const Box& b : boxes)
    if (b.x0 < x + size.w + LAYOUT_SIDE && x < b.x1 + LAYOUT_SIDE) column.push_back(b);
  // Sorting by top edge lets one pass suffice: y only grows, so a box already cleared stays
  // cleared, and once a box starts far enough below, the later ones do too.
  std::stable_sort(column.begin(), column.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  for (const Box& b : column) {
    if (b.y1 + LAYOUT_GAP <= y) continue;
    if (b.y0 >= y + size.h + LAYOUT_GAP) break;
    const int64_t need = b.y1 + LAYOUT_GAP - y;
    // The shift is rounded up to whole steps of LAYOUT_DY. If the step were 20, a need of 45 would
    // give (45 + 19) / 20 * 20 = 60.
    y += (need + LAYOUT_DY - 1) / LAYOUT_DY * LAYOUT_DY;
  }
  return y;
}

// The depth of a node is the length of the longest chain of links leading to it: with a to b, b to
// c and a to c, the depths are 0, 1 and 2. Links from a node to itself or to an unknown id are
// ignored.
std::vector<int64_t> _depths(const json& nodes, const json& links) {
  const size_t n = nodes.is_array() ? nodes.size() : 0;
  std::vector<int64_t> depth(n, 0);
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < n; ++i)
    if (const json& id = at(nodes[i], "id"); id.is_string()) index.emplace(id.get<std::string>(), i);
  std::vector<std::pair<size_t, size_t>> edges;
  if (links.is_array())
    for (const auto& l : links) {
      const auto from = _endpoint(at(l, "from"));
      const auto to = _endpoint(at(l, "to"));
      if (!from || !to || from->first == to->first) continue;
      auto a = index.find(from->first), b = index.find(to->first);
      if (a != index.end() && b != index.end()) edges.emplace_back(a->second, b->second);
    }
  // Edges are relaxed until nothing changes, for at most n passes. Depths are held below n, which
  // is the longest a chain without a loop can need, so a cycle can't push them up without end: for
  // a to b to a they settle at 0 and 1.
  for (size_t pass = 0; pass < n; ++pass) {
    bool changed = false;
    for (const auto& [s, t] : edges)
      if (depth[s] + 1 > depth[t] && depth[s] + 1 < static_cast<int64_t>(n)) {
        depth[t] = depth[s] + 1;
        changed = true;
      }
    if (!changed) break;
  }
  return depth;
}

// Nodes settle in order of claim: unchanged nodes hold their place, then new or changed ones stay
// where the model put them if there is room, then colliding ones move down, and those without
// coordinates come last. Each step tests against the boxes left by the earlier ones, so the order
// can't be swapped freely.
void _place(json& nodes, const json& links, const KeptPositions* keep) {
  if (!nodes.is_array()) return;
  std::vector<Box> boxes;
  std::set<std::pair<int64_t, int64_t>> kept_points;
  std::vector<size_t> duplicates, fresh, unplaced;
  for (size_t i = 0; i < nodes.size(); ++i) {
    json& n = nodes[i];
    if (!n.is_object()) continue;
    if (!_is_num(at(n, "x")) || !_is_num(at(n, "y"))) {
      unplaced.push_back(i);
      continue;
    }
    const int64_t x = _coord(n["x"]), y = _coord(n["y"]);
    n["x"] = x;
    n["y"] = y;
    bool kept = false;
    if (keep && at(n, "id").is_string()) {
      auto it = keep->find(n["id"].get<std::string>());
      // A node is kept just when id, type and both coordinates agree with the remembered ones; a
      // changed type can mean a different size, so it has to be tested again.
      kept = it != keep->end() && at(n, "type") == it->second.type && it->second.x == x && it->second.y == y;
    }
    if (!kept) {
      fresh.push_back(i);
    } else if (!kept_points.insert({x, y}).second) {
      duplicates.push_back(i);
    } else {
      boxes.push_back(_box(at(n, "type"), x, y));
    }
  }
  // Sorting from top to bottom, then left to right, gives the upper of two colliding nodes the
  // right to stay, whatever their order in the answer.
  std::stable_sort(fresh.begin(), fresh.end(), [&](size_t a, size_t b) {
    return std::make_pair(nodes[a]["y"].get<int64_t>(), nodes[a]["x"].get<int64_t>()) <
           std::make_pair(nodes[b]["y"].get<int64_t>(), nodes[b]["x"].get<int64_t>());
  });
  std::vector<size_t> to_move = duplicates;
  for (size_t i : fresh) {
    const Box b = _box(at(nodes[i], "type"), nodes[i]["x"].get<int64_t>(), nodes[i]["y"].get<int64_t>());
    // A colliding node doesn't add its box yet, so it can't push away a later fresh node from a
    // place it is about to leave.
    if (std::any_of(boxes.begin(), boxes.end(), [&](const Box& o) { return _overlap(b, o); }))
      to_move.push_back(i);
    else
      boxes.push_back(b);
  }
  // Keeps x and slides the node down to a free y, then records its box at once so the next node
  // put down avoids it.
  const auto put = [&](json& n, int64_t x, int64_t from_y) {
    const int64_t y = _free_y(x, from_y, _node_size(at(n, "type")), boxes);
    n["x"] = x;
    n["y"] = y;
    boxes.push_back(_box(at(n, "type"), x, y));
  };
  for (size_t i : to_move) put(nodes[i], nodes[i]["x"].get<int64_t>(), nodes[i]["y"].get<int64_t>());
  if (unplaced.empty()) return;
  const std::vector<int64_t> depth = _depths(nodes, links);
  // Unplaced nodes go in columns by depth, so a link between two of them runs rightwards unless it
  // is part of a cycle. Each starts at the top of its column and moves down past what is already
  // there.
  for (size_t i : unplaced) put(nodes[i], LAYOUT_X0 + LAYOUT_DX * depth[i], LAYOUT_Y0);
}

}  // namespace qzv::builder_claude
