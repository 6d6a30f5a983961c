// The normal form of a strategy document and its validation.
#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "ai/ai_bridge.hpp"
#include "builder/engine/builder.hpp"
#include "platform/log.hpp"
#include "builder/engine/builder_internal.hpp"
#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::field;

using namespace builder_spec;

namespace {

// Every problem text of validation, in one place; %s and %d are filled in order.
namespace msg {
constexpr std::string_view NOT_OBJECT = "The strategy must be an object.";
constexpr std::string_view NAME_CUT = "The name was cut to %d characters.";
constexpr std::string_view UNKNOWN_MARKET = "Unknown market '%s'.";
constexpr std::string_view PICK_MARKET = "Pick a market.";
constexpr std::string_view BAD_TF = "Timeframe '%s' is not valid.";
constexpr std::string_view NOTES_CUT = "The notes were cut to %d characters.";
constexpr std::string_view BAD_SHARE = "Share Signals must be on or off - it was switched on.";
constexpr std::string_view NODES_LIST = "Nodes must be a list.";
constexpr std::string_view NODES_LIMIT = "A strategy holds at most %d nodes - the rest were dropped.";
constexpr std::string_view NODE_NOT_OBJECT = "Node #%d is not an object.";
constexpr std::string_view NODE_BAD_ID = "Node #%d has an invalid id.";
constexpr std::string_view NODE_ID_TWICE = "Node id '%s' is used twice.";
constexpr std::string_view UNKNOWN_TYPE = "Node '%s' has an unknown type '%s'.";
constexpr std::string_view PARAMS_NOT_OBJECT = "Settings were not an object - defaults were used.";
constexpr std::string_view UNKNOWN_PARAM = "Unknown setting '%s' was dropped.";
constexpr std::string_view MORE_UNKNOWN = "%d more unknown settings were dropped.";
constexpr std::string_view CLAMPED = "%s was set to %s (allowed range).";
constexpr std::string_view PARAM_CUT = "%s was cut to %d characters.";
constexpr std::string_view AI_LIMIT = "At most %d AI nodes per strategy.";
constexpr std::string_view ALERT_LIMIT = "At most %d alert nodes per strategy.";
constexpr std::string_view CHART_LIMIT = "At most %d Chart level nodes per strategy.";
constexpr std::string_view LINKS_LIST = "Links must be a list.";
constexpr std::string_view LINKS_LIMIT = "A strategy holds at most %d links - the rest were dropped.";
constexpr std::string_view LINK_NOT_OBJECT = "Link #%d is not an object.";
constexpr std::string_view LINK_BAD_ID = "Link #%d has an invalid or repeated id.";
constexpr std::string_view LINK_MISSING_NODE = "Link '%s' points to a missing node.";
constexpr std::string_view LINK_BAD_PORT = "Link '%s' uses a port the node does not have.";
constexpr std::string_view SELF_LINK = "Link '%s' connects a node with itself.";
constexpr std::string_view TYPE_MISMATCH = "%s of '%s' (%s) cannot feed %s of '%s' (%s).";
constexpr std::string_view DUPLICATE_INPUT = "Input %s of '%s' already has a link.";
constexpr std::string_view CYCLE = "Link '%s' closes a loop - rules must flow one way.";
constexpr std::string_view MIN_WIRED = "'%s' needs at least %d wired inputs.";
constexpr std::string_view NOT_CONNECTED = "Input %s of '%s' is not connected.";
constexpr std::string_view NO_DAYS = "'%s' has no weekday selected - it is never inside.";
constexpr std::string_view NEEDS_ONE_OF = "'%s' needs one of %s.";
constexpr std::string_view NOT_A_VALUE = "'%s' is not a value of %s (%s).";
constexpr std::string_view NOT_CHECKED = "'%s' could not be checked (%s).";
constexpr std::string_view LOCKED = "'%s' is locked: %s";
constexpr std::string_view NEEDS_CONSENT =
    "'%s' runs automatically only after you allow automatic AI runs (consent banner in the inspector).";
constexpr std::string_view LOCKED_INCLUDE = "'%s' cannot send %s data: %s";
constexpr std::string_view ALERT_BLOCKED = "Alert '%s' can never ring: it depends on locked node '%s'";
// Parameter coercion (the parameter's label first).
constexpr std::string_view P_NUMBER = "%s must be a number.";
constexpr std::string_view P_CHOICE = "%s is not a valid choice.";
constexpr std::string_view P_ONOFF = "%s must be on or off.";
constexpr std::string_view P_TEXT = "%s must be text.";
constexpr std::string_view P_SPAN = "%s must look like 08:30-14:30.";
constexpr std::string_view P_TIME = "%s must be a time like 08:30.";
constexpr std::string_view P_TF = "%s is not a timeframe.";
constexpr std::string_view P_MODEL = "%s may only use letters, digits and . _ : / @ + - [ ] and must not start with '-'.";
constexpr std::string_view P_EFFORT = "%s must be a single word of letters.";
constexpr std::string_view P_LIST = "%s must be a list.";
constexpr std::string_view P_ENTRY = "%s holds an unknown entry.";
constexpr std::string_view P_KIND = "%s has an unknown kind.";
}  // namespace msg

// Fills the markers from left to right with text that is already formatted, so %s and %d behave
// alike. Arguments are appended and not scanned again, so a % inside a user's name stays as it is.
// A marker without an argument leaves nothing, and surplus arguments are ignored.
std::string fmt(std::string_view f, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%' && i + 1 < f.size() && (f[i + 1] == 's' || f[i + 1] == 'd')) {
      if (it != args.end()) out += *it++;
      ++i;
    } else {
      out += f[i];
    }
  }
  return out;
}

std::string num(int64_t v) { return std::to_string(v); }

// The key must exist in the engine's limits and hold a number, because reading a missing key of a
// const json object is undefined behaviour.
int64_t limit(const Engine& e, const char* key) { return e.limits[key].get<int64_t>(); }

// A user value quoted in a message: one line, cut.
std::string quoted(const json& v, size_t cap) { return _clean_text(v, cap, false).text; }

// The shortest text of a clamped value, whole floats without ".0".
std::string plain(const json& v) {
  // A whole float loses its ending, so 5.0 reads as "5" in a message while 2.5 stays "2.5".
  if (v.is_number_float()) {
    std::string s = pyfmt::float_repr(v.get<double>());
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
  }
  if (v.is_number()) return v.dump();
  return json_out::literal(v);
}

// Whole number, ties to even, held to lo..hi; nothing when not a number.
std::optional<int64_t> whole_clamped(const json& v, double lo, double hi) {
  auto d = _f(v);
  if (!d) return std::nullopt;
  // The clamp comes before the cast, since casting a double outside the int64 range is undefined.
  // NaN does not get this far, because _f gives no value for it.
  double r = std::clamp(pyfmt::round_half_even(*d), lo, hi);
  return static_cast<int64_t>(r);
}

bool is_text_of(const json& options, const std::string& s) {
  if (!options.is_array()) return false;
  for (const auto& o : options)
    if (o.is_object() && o.contains("v") && o["v"].is_string() && o["v"].get_ref<const std::string&>() == s)
      return true;
  return false;
}

// What the coercion helpers need during one analysis. All but min_ai are references, with problems
// pointing into the Analysis being built, so a Ctx must not outlive the call that made it.
struct Ctx {
  const Engine& eng;
  int64_t min_ai;
  const TimeframeReader& tf_reader;
  json& problems;
  void add(std::string_view level, std::string_view code, std::string message, const json& node = nullptr,
           const json& link = nullptr) {
    problems.push_back(_problem(level, code, std::move(message), node, link));
  }
};

// Turns any exception of the reader into false, so a bad timeframe becomes a reported problem
// instead of ending the validation. On failure out keeps its former value.
bool read_tf(const TimeframeReader& reader, std::string_view text, std::string& out) {
  try {
    out = reader(text);
    return true;
  } catch (...) {
    return false;
  }
}

// The outcome for one setting. The value is filled in on every path, also next to a problem, so
// the caller can store it without looking at the problem first.
struct Coerced {
  json value;
  std::optional<std::pair<std::string, std::string>> problem;  // (level, code) + message below
  std::string message;
};

// The common answer to an unusable value: the given fallback is stored and an error names the
// setting by its label.
Coerced bad(json def, std::string_view f, const std::string& label) {
  Coerced c;
  c.value = std::move(def);
  c.problem = std::make_pair(std::string("error"), std::string("bad_value"));
  c.message = fmt(f, {label});
  return c;
}

// Turns one raw setting into a value that fits its kind. A value that can be adjusted, by clamping
// a number or cutting a text, is kept in its new form with a warning; one that cannot is replaced
// by a fallback with an error. The node type is needed because aicustom and enumis have rules that
// their specs do not carry.
Coerced coerce(std::string_view type, const json& spec, const json& value, const Ctx& cx) {
  const std::string kind = spec.value("kind", "");
  const std::string label = spec.value("label", "");
  const std::string id = spec.value("id", "");
  const json& def = spec["default"];
  Coerced ok;
  if (kind == "int" || kind == "float") {
    auto d = _f(value);
    if (!d) return bad(def, msg::P_NUMBER, label);
    // A missing bound becomes infinity, so the clamp below leaves that side open.
    double lo = spec.contains("min") ? spec["min"].get<double>() : -HUGE_VAL;
    double hi = spec.contains("max") ? spec["max"].get<double>() : HUGE_VAL;
    double x = kind == "int" ? pyfmt::round_half_even(*d) : *d;
    double out = x;
    // Zero is a valid setting here and stays zero, so a plain range would not do. A positive value
    // below the minimum is raised to it and the top is 1440: with a minimum of 5, -2 becomes 0, 3
    // becomes 5 and 2000 becomes 1440. The spec's own bounds are not used.
    if (type == "aicustom" && id == "every" && kind == "int") {
      if (x < 0)
        out = 0;
      else if (x > 0 && x < static_cast<double>(cx.min_ai))
        out = static_cast<double>(cx.min_ai);
      else if (x > 1440)
        out = 1440;
    } else {
      // The lower bound for this setting comes from the options of this run and replaces the
      // spec's min.
      if (type == "aicustom" && id == "cooldownMin") lo = static_cast<double>(cx.min_ai);
      out = std::clamp(x, lo, hi);
    }
    ok.value = kind == "int" ? json(static_cast<int64_t>(out)) : json(out);
    // The comparison is with the rounded number, so rounding alone gives no warning. For an int
    // with a maximum of 500, 2.5 silently becomes 2, while 600 becomes 500 and is reported.
    if (out != x) {
      ok.problem = std::make_pair(std::string("warn"), std::string("clamped"));
      ok.message = fmt(msg::CLAMPED, {label, plain(ok.value)});
    }
    return ok;
  }
  if (kind == "enum" || kind == "level" || kind == "voice" || kind == "provider") {
    // The value of an enumis node may be empty, and a bad one falls back to empty instead of the
    // spec's default. Whether it suits the wired source is checked in _analyze, once the links are
    // known.
    const bool free_value = type == "enumis" && id == "value";
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if ((free_value && s.empty()) || is_text_of(spec.value("options", json::array()), s)) {
        ok.value = s;
        return ok;
      }
    }
    return bad(free_value ? json("") : def, msg::P_CHOICE, label);
  }
  if (kind == "bool") {
    if (value.is_boolean()) {
      ok.value = value;
      return ok;
    }
    // The numbers 0 and 1 pass as off and on and are stored as booleans. Another number, or a text
    // such as "true", is an error.
    if (value.is_number_integer() || value.is_number_unsigned()) {
      if (value == 0 || value == 1) {
        ok.value = value == 1;
        return ok;
      }
    }
    return bad(def, msg::P_ONOFF, label);
  }
  if (kind == "text" || kind == "textarea") {
    // Numbers and null get through: a number is stored as its text and null as an empty text.
    if (value.is_array() || value.is_object() || value.is_boolean()) return bad(def, msg::P_TEXT, label);
    int64_t cap = spec.contains("maxLen") && spec["maxLen"].is_number_integer()
                      ? spec["maxLen"].get<int64_t>()
                      : limit(cx.eng, "text_param_chars");
    Cleaned c = _clean_text(value, static_cast<size_t>(std::max<int64_t>(cap, 0)), kind == "textarea");
    // The pattern is tested on the cleaned and cut text, because that is what would be stored.
    if (spec.value("pattern", "") == "span" && !SPAN_RE(c.text)) return bad(def, msg::P_SPAN, label);
    ok.value = c.text;
    if (c.cut) {
      ok.problem = std::make_pair(std::string("warn"), std::string("truncated"));
      ok.message = fmt(msg::PARAM_CUT, {label, num(cap)});
    }
    return ok;
  }
  if (kind == "time") {
    if (value.is_string()) {
      std::string t = pyfmt::strip(value.get_ref<const std::string&>());
      if (TIME_RE(t)) {
        ok.value = t;
        return ok;
      }
    }
    return bad(def, msg::P_TIME, label);
  }
  if (kind == "tf") {
    if (!value.is_string()) return bad(def, msg::P_TF, label);
    std::string t = pyfmt::strip(value.get_ref<const std::string&>());
    // An empty timeframe is a valid choice and is stored as an empty text, without asking the
    // reader.
    if (t.empty()) {
      ok.value = "";
      return ok;
    }
    std::string key;
    if (read_tf(cx.tf_reader, t, key)) {
      ok.value = key;
      return ok;
    }
    // Differs from bad() in two ways: the fallback is an empty text instead of the spec's default,
    // and the message quotes what was entered instead of the label.
    Coerced c;
    c.value = "";
    c.problem = std::make_pair(std::string("error"), std::string("bad_value"));
    c.message = fmt(msg::BAD_TF, {quoted(value, 24)});
    return c;
  }
  if (kind == "model" || kind == "effort") {
    if (!value.is_string()) return bad(def, msg::P_TEXT, label);
    std::string t = pyfmt::strip(value.get_ref<const std::string&>());
    bool valid = kind == "model" ? ai_bridge::valid_model_arg(t) : ai_bridge::valid_effort_arg(t);
    // A leading dash is refused here as well, whatever the ai_bridge check answered. An empty text
    // is left to that check, and the size test keeps t[0] from being read on it.
    if (valid && !(t.size() && t[0] == '-')) {
      ok.value = t;
      return ok;
    }
    return bad(def, kind == "model" ? msg::P_MODEL : msg::P_EFFORT, label);
  }
  if (kind == "days" || kind == "multi") {
    if (!value.is_array()) return bad(def, msg::P_LIST, label);
    std::vector<std::string> allowed;
    if (kind == "days") {
      for (const auto& d : cx.eng.day_keys) allowed.push_back(d.get<std::string>());
    } else {
      for (const auto& o : spec.value("options", json::array()))
        if (o.is_object() && o.contains("v") && o["v"].is_string()) allowed.push_back(o["v"].get<std::string>());
    }
    // A set removes duplicates, and the result is then written in the order of the allowed list.
    // With options a, b, c the input ["c","a","c"] becomes ["a","c"], so equal choices give equal
    // documents whatever order they were clicked in.
    std::set<std::string> picked;
    size_t n = 0;
    for (const auto& entry : value) {
      // Entries after the 32nd are not looked at and cause no problem, which bounds the work for a
      // huge list.
      if (n++ >= 32) break;
      // One unknown entry rejects the whole list in favour of the default; the good entries are
      // not kept.
      if (!entry.is_string() ||
          std::find(allowed.begin(), allowed.end(), entry.get_ref<const std::string&>()) == allowed.end())
        return bad(def, msg::P_ENTRY, label);
      picked.insert(entry.get<std::string>());
    }
    json out = json::array();
    for (const auto& a : allowed)
      if (picked.count(a)) out.push_back(a);
    ok.value = std::move(out);
    return ok;
  }
  return bad(def, msg::P_KIND, label);
}

// Builds the full settings object of a node. The result has exactly the settings that the type
// declares, in the declared order: unknown keys are reported and left out, missing ones are filled
// in silently and the others go through coerce.
json normalize_params(const TypeIndex& ix, std::string_view type, const json& raw_in, const std::string& node_id,
                      Ctx& cx) {
  static const json EMPTY = json::object();
  const json* raw = &EMPTY;
  if (raw_in.is_object())
    raw = &raw_in;
  else if (!raw_in.is_null())
    cx.add("warn", "bad_value", std::string(msg::PARAMS_NOT_OBJECT), node_id);
  size_t unknown = 0;
  for (const auto& [key, v] : raw->items()) {
    if (ix.param(key)) continue;
    // The first five unknown settings are named and the rest share one message, so eight of them
    // give five warnings and then "3 more".
    if (++unknown <= 5) cx.add("warn", "unknown_param", fmt(msg::UNKNOWN_PARAM, {quoted(key, 40)}), node_id);
  }
  if (unknown > 5) cx.add("warn", "unknown_param", fmt(msg::MORE_UNKNOWN, {num(static_cast<int64_t>(unknown - 5))}), node_id);
  json out = json::object();
  for (const auto& [pid, spec] : ix.params) {
    auto it = raw->find(pid);
    if (it == raw->end()) {
      json value = (*spec)["default"];
      // The default of this setting can depend on another one. The other setting's raw value is
      // used when the map knows it, otherwise that setting's own default is looked up. If the map
      // has no entry for that either, the plain default stays.
      if (auto db = spec->find("defaultBy"); db != spec->end() && db->is_object()) {
        const std::string ref = db->value("param", "");
        const json& map = (*db)["map"];
        json key;
        if (auto r = raw->find(ref); r != raw->end() && r->is_string() && map.contains(r->get<std::string>()))
          key = *r;
        else if (const json* rs = ix.param(ref))
          key = (*rs)["default"];
        if (key.is_string() && map.is_object() && map.contains(key.get<std::string>())) value = map[key.get<std::string>()];
      }
      out[pid] = std::move(value);
      continue;
    }
    Coerced c = coerce(type, *spec, *it, cx);
    if (c.problem) cx.add(c.problem->first, c.problem->second, c.message, node_id);
    out[pid] = std::move(c.value);
  }
  return out;
}

// Anything that is not a number becomes 0, and the rest is rounded and held to 0..STAMP_MAX before
// the cast. No problem is reported for either.
int64_t stamp(const json& v) {
  auto d = _f(v);
  if (!d) return 0;
  return static_cast<int64_t>(std::clamp(pyfmt::round_half_even(*d), 0.0, static_cast<double>(STAMP_MAX)));
}

// Null becomes an empty text, so an absent field and an explicit null look the same to the
// callers.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json_out::literal(v);
}

}  // namespace

// ---------------------------------------------------------------------------

Cleaned _clean_text(const json& value, size_t cap, bool multiline) {
  // Printable ASCII within the cap and without spaces at its ends is already clean
  // (labels and names mostly are): nothing below would change it.
  if (value.is_string()) {
    const std::string& v = value.get_ref<const std::string&>();
    // Bytes of multi-byte characters fail this test whether char is signed or not: they are either
    // negative or above 0x7F. What passes is pure ASCII, so comparing the byte length with the cap
    // is the same as counting characters.
    const bool printable = std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (printable && v.size() <= cap && (v.empty() || (v.front() != ' ' && v.back() != ' '))) return Cleaned{v, false};
  }
  std::string raw = text_of(value);
  // Surrogate code points (which a tolerant reader keeps as three-byte sequences)
  // are removed before anything else; other broken bytes become U+FFFD.
  std::string s = pyfmt::no_surrogates(raw);
  // The loop below and the code point functions after it work on valid UTF-8, so the repair has to
  // come first.
  if (!pyfmt::is_valid_utf8(s)) s = pyfmt::utf8_sanitize(s);
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both CRLF and a lone CR become one newline before the control character test. "a\r\nb"
    // therefore turns into "a b" on a single line, with one space, and keeps one newline in
    // multiline text.
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      c = '\n';
    } else if (c == '\t') {
      c = ' ';
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // Multiline text keeps newlines and drops other control characters. Single-line text puts a
      // space in their place, so the words around them do not run together.
      if (multiline) {
        if (c == '\n') t += c;
      } else {
        t += ' ';
      }
      continue;
    }
    t += c;
  }
  Cleaned out;
  out.text = pyfmt::strip(t);
  // The cap counts code points, not bytes, so a character is never split. The second strip is
  // needed because the cut may end on a space: "ab cd" with a cap of 3 gives "ab ", which is
  // stored as "ab".
  if (pyfmt::cp_len(out.text) > cap) {
    out.text = pyfmt::strip(pyfmt::cp_prefix(out.text, cap));
    out.cut = true;
  }
  return out;
}

int64_t _min_every(const json& value) {
  std::optional<int64_t> n;
  if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_number_unsigned()) {
    n = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), 1u << 30));
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // The value is clamped before the cast because a large double does not fit into int64. NaN and
    // infinity leave n empty and lead to the default.
    if (std::isfinite(d)) n = static_cast<int64_t>(std::clamp(std::trunc(d), -1e9, 1e9));
  } else if (value.is_string()) {
    std::string s = pyfmt::strip(value.get_ref<const std::string&>());
    size_t i = (s.size() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool digits = i < s.size();
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') digits = false;
    // The limit of nine digits keeps std::stoll from throwing on a number that is out of range.
    if (digits && s.size() - i <= 9) n = std::stoll(s);
  }
  if (!n) return MIN_AI_EVERY_DEFAULT;
  return std::clamp<int64_t>(*n, 1, 1440);
}

// Safe to apply twice: a title that already starts with the prefix is returned without a second
// one.
std::string prefixed_title(const json& title) {
  std::string t = pyfmt::strip(text_of(title));
  if (t.rfind(TITLE_PREFIX, 0) == 0) return t;
  return std::string(TITLE_PREFIX) + t;
}

// The node and link keys are present in every problem, as null when the problem belongs to
// neither, so a reader need not test for them.
json _problem(std::string_view level, std::string_view code, std::string message, const json& node, const json& link) {
  json p = json::object();
  p["level"] = std::string(level);
  p["code"] = std::string(code);
  p["message"] = std::move(message);
  p["node"] = node;
  p["link"] = link;
  return p;
}

// Finds the name used for a node in messages: its own label cut to 60 code points, then the
// catalog label of its type, then the raw type text. A label of nothing but spaces counts as
// missing.
std::string _node_label(const json& node, const Engine& eng) {
  const json& params = field(node, "params");
  const json& label = field(params, "label");
  if (label.is_string()) {
    std::string t = pyfmt::strip(label.get_ref<const std::string&>());
    if (!t.empty()) return pyfmt::cp_prefix(t, 60);
  }
  const json& type = field(node, "type");
  if (type.is_string())
    if (const TypeIndex* ix = eng.type(type.get_ref<const std::string&>())) return (*ix->entry)["label"].get<std::string>();
  return text_of(type);
}

// Asks three places in turn, and the first that holds a boolean decides, even when it says false.
// Inside an object, schedule goes before granted. No value means that consent is unknown, which
// rights_problems treats differently from a refusal.
std::optional<bool> _consent_granted(const json& consent, const json& rights) {
  auto look = [](const json& v) -> std::optional<bool> {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_object()) {
      if (auto s = v.find("schedule"); s != v.end() && s->is_boolean()) return s->get<bool>();
      if (auto g = v.find("granted"); g != v.end() && g->is_boolean()) return g->get<bool>();
    }
    return std::nullopt;
  };
  if (auto r = look(consent)) return r;
  if (auto r = look(field(rights, "consent"))) return r;
  if (auto r = look(field(rights, "schedule"))) return r;
  return std::nullopt;
}

const std::string* Analysis::link_into(std::string_view node, std::string_view input) const {
  // The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
  // "bc" and "ab" with "c". set_link_into has to build its key in the same way.
  std::string key(node);
  key += '\x1f';
  key += input;
  auto it = input_index.find(key);
  return it == input_index.end() ? nullptr : &it->second;
}

// Fills the ordered list and the lookup index together. Because emplace does not overwrite, the
// index keeps the first link of an input; _analyze asks link_into before calling this.
void Analysis::set_link_into(const std::string& node, const std::string& input, const std::string& link) {
  by_input.push_back({{node, input}, link});
  input_index.emplace(node + '\x1f' + input, link);
}

// Builds the normal form of a strategy and collects its problems on the way. Bad fields get a
// fallback and unusable nodes and links are dropped, so a document always comes out. The order
// matters: links need the index of kept nodes, the loop search needs the kept links, and the
// checks per node need to know which inputs are wired.
Analysis _analyze(const json& body_in, const ValidateOptions& opts) {
  const Engine& eng = opts.eng ? *opts.eng : engine();
  static const TimeframeReader DEFAULT_TF = [](std::string_view t) { return config::canonical_timeframe(t); };
  const TimeframeReader& tf_reader = opts.canonical_tf ? opts.canonical_tf : DEFAULT_TF;
  Analysis an;
  Ctx cx{eng, _min_every(opts.min_ai_every_min), tf_reader, an.problems};

  static const json EMPTY = json::object();
  const json* body = &body_in;
  if (!body_in.is_object()) {
    cx.add("error", "bad_value", std::string(msg::NOT_OBJECT));
    body = &EMPTY;
  }
  const json& b = *body;
  json doc = json::object();
  doc["v"] = GRAPH_VERSION;
  const json& rid = field(b, "id");
  // A missing or malformed id becomes an empty text without a problem.
  doc["id"] = rid.is_string() && SID_RE(rid.get_ref<const std::string&>()) ? rid.get<std::string>() : "";

  Cleaned name = _clean_text(field(b, "name"), static_cast<size_t>(limit(eng, "name_chars")), false);
  if (name.cut) cx.add("warn", "truncated", fmt(msg::NAME_CUT, {num(limit(eng, "name_chars"))}));
  doc["name"] = name.text.empty() ? "New strategy" : name.text;

  std::string root;
  // Only ASCII letters and digits survive, and the cut to 12 comes after this filter, so " /es"
  // becomes "ES".
  for (char c : text_of(field(b, "root")))
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) root += c;
  root = pyfmt::upper_ascii(root.substr(0, 12));
  if (root.empty()) {
    cx.add("error", "bad_value", std::string(msg::PICK_MARKET));
    root = "NQ";
  } else {
    bool known = false;
    // A list passed by the caller replaces the configured instruments completely; it does not add
    // to them.
    if (opts.known_roots)
      known = std::find(opts.known_roots->begin(), opts.known_roots->end(), root) != opts.known_roots->end();
    else
      known = config::find_instrument(root) != nullptr;
    // Unlike an empty market, an unknown one stays in the document next to its error, so the user
    // still sees what was entered.
    if (!known) cx.add("error", "bad_value", fmt(msg::UNKNOWN_MARKET, {root}));
  }
  doc["root"] = root;

  const json& rtf = field(b, "tf");
  std::string tf;
  if (!rtf.is_string() || !read_tf(tf_reader, rtf.get_ref<const std::string&>(), tf)) {
    cx.add("error", "bad_value", fmt(msg::BAD_TF, {quoted(rtf, 24)}));
    tf = "5m";
  }
  doc["tf"] = tf;
  // The body's own armed value is not read: a document leaves validation unarmed.
  doc["armed"] = false;

  const json& share = field(b, "share");
  // Sharing is on when the field is absent or null. Booleans and the numbers 0 and 1 are obeyed,
  // and anything else gives a warning and leaves it on.
  bool share_v = true;
  if (share.is_boolean())
    share_v = share.get<bool>();
  else if ((share.is_number_integer() || share.is_number_unsigned()) && (share == 0 || share == 1))
    share_v = share == 1;
  else if (!share.is_null())
    cx.add("warn", "bad_value", std::string(msg::BAD_SHARE));
  doc["share"] = share_v;
  doc["nodes"] = json::array();
  doc["links"] = json::array();

  const json& view = field(b, "view");
  json v = json::object();
  // The view may move five times as far out as a node can lie. A coordinate that is not a number
  // becomes 0 without a problem.
  v["x"] = whole_clamped(field(view, "x"), -5.0 * XY_LIMIT, 5.0 * XY_LIMIT).value_or(0);
  v["y"] = whole_clamped(field(view, "y"), -5.0 * XY_LIMIT, 5.0 * XY_LIMIT).value_or(0);
  auto zoom = _f(field(view, "zoom"));
  // Zoom is held to 0.3..2.0 and rounded to three decimals: 5 becomes 2.0 and 1.23456 becomes
  // 1.235.
  v["zoom"] = zoom ? pyfmt::round_to(std::clamp(*zoom, 0.3, 2.0), 3) : 1.0;
  doc["view"] = std::move(v);

  Cleaned notes = _clean_text(field(b, "notes"), static_cast<size_t>(limit(eng, "notes_chars")), true);
  if (notes.cut) cx.add("warn", "truncated", fmt(msg::NOTES_CUT, {num(limit(eng, "notes_chars"))}));
  doc["notes"] = notes.text;
  doc["created"] = stamp(field(b, "created"));
  doc["updated"] = stamp(field(b, "updated"));

  // Nodes
  json& nodes = doc["nodes"];
  std::unordered_map<std::string, size_t> node_at;  // id -> index in nodes
  {
    const json& raw = field(b, "nodes");
    const int64_t cap = limit(eng, "nodes");
    if (!raw.is_null() && !raw.is_array()) cx.add("error", "bad_value", std::string(msg::NODES_LIST));
    if (raw.is_array()) {
      if (static_cast<int64_t>(raw.size()) > cap) cx.add("error", "limit", fmt(msg::NODES_LIMIT, {num(cap)}));
      int64_t pos = 0;
      for (const auto& n : raw) {
        // The position counts rejected entries too, so "Node #3" is the third entry of the list as
        // it was sent. Entries past the cap are covered by the single limit error above.
        if (++pos > cap) break;
        if (!n.is_object()) {
          cx.add("error", "bad_node", fmt(msg::NODE_NOT_OBJECT, {num(pos)}));
          continue;
        }
        const json& id = field(n, "id");
        if (!id.is_string() || !ID_RE(id.get_ref<const std::string&>())) {
          cx.add("error", "bad_node", fmt(msg::NODE_BAD_ID, {num(pos)}));
          continue;
        }
        const std::string& sid = id.get_ref<const std::string&>();
        // The first node with an id keeps it. Later ones are dropped, since a link could not tell
        // them apart.
        if (node_at.count(sid)) {
          cx.add("error", "bad_node", fmt(msg::NODE_ID_TWICE, {sid}), sid);
          continue;
        }
        const json& type = field(n, "type");
        const TypeIndex* ix = type.is_string() ? eng.type(type.get_ref<const std::string&>()) : nullptr;
        // Dropping nodes of unknown type here is what allows the later steps to use eng.type() of
        // a kept node without testing for null.
        if (!ix) {
          cx.add("error", "unknown_type", fmt(msg::UNKNOWN_TYPE, {sid, quoted(type, 24)}), sid);
          continue;
        }
        json node = json::object();
        node["id"] = sid;
        node["type"] = type;
        node["x"] = whole_clamped(field(n, "x"), -static_cast<double>(XY_LIMIT), XY_LIMIT).value_or(0);
        node["y"] = whole_clamped(field(n, "y"), -static_cast<double>(XY_LIMIT), XY_LIMIT).value_or(0);
        node["params"] = normalize_params(*ix, type.get_ref<const std::string&>(), field(n, "params"), sid, cx);
        // The size before the push is the index that the node is about to get, so these two lines
        // must stay in this order.
        node_at.emplace(sid, nodes.size());
        nodes.push_back(std::move(node));
      }
    }
  }
  {
    int64_t ai = 0, alerts = 0, charts = 0;
    for (const auto& n : nodes) {
      const auto& t = n["type"].get_ref<const std::string&>();
      ai += t == "aicustom";
      alerts += t == "alert";
      charts += t == "chartlevel";
    }
    // Nodes above these limits are reported but stay in the document, unlike those above the
    // overall node cap.
    auto over = [&](int64_t count, const char* key, std::string_view f) {
      int64_t cap = limit(eng, key);
      if (count > cap) cx.add("error", "limit", fmt(f, {num(cap)}));
    };
    over(ai, "ai_nodes_per_strategy", msg::AI_LIMIT);
    over(alerts, "alert_nodes_per_strategy", msg::ALERT_LIMIT);
    over(charts, "chart_nodes_per_strategy", msg::CHART_LIMIT);
  }

  // Links
  json& links = doc["links"];
  std::unordered_set<std::string> link_ids;
  // Per kept link: (source index, target index, output spec, input spec).
  struct KeptLink {
    std::string id;
    size_t src, dst;
    std::string in_port;
    bool usable;
  };
  std::vector<KeptLink> kept;
  {
    const json& raw = field(b, "links");
    const int64_t cap = limit(eng, "links");
    if (!raw.is_null() && !raw.is_array()) cx.add("error", "bad_value", std::string(msg::LINKS_LIST));
    if (raw.is_array()) {
      if (static_cast<int64_t>(raw.size()) > cap) cx.add("error", "limit", fmt(msg::LINKS_LIMIT, {num(cap)}));
      int64_t pos = 0;
      for (const auto& l : raw) {
        if (++pos > cap) break;
        if (!l.is_object()) {
          cx.add("error", "bad_link", fmt(msg::LINK_NOT_OBJECT, {num(pos)}));
          continue;
        }
        const json& id = field(l, "id");
        // Only links that pass the port check below enter link_ids, so the id of a dropped link
        // can still be used by a later one.
        if (!id.is_string() || !ID_RE(id.get_ref<const std::string&>()) ||
            link_ids.count(id.get_ref<const std::string&>())) {
          cx.add("error", "bad_link", fmt(msg::LINK_BAD_ID, {num(pos)}));
          continue;
        }
        const std::string lid = id.get<std::string>();
        const json& from = field(l, "from");
        const json& to = field(l, "to");
        const json& fn = field(from, "node");
        const json& tn = field(to, "node");
        auto fi = fn.is_string() ? node_at.find(fn.get_ref<const std::string&>()) : node_at.end();
        auto ti = tn.is_string() ? node_at.find(tn.get_ref<const std::string&>()) : node_at.end();
        // A link to a node that was dropped above also ends here, because node_at holds kept nodes
        // only.
        if (fi == node_at.end() || ti == node_at.end()) {
          cx.add("error", "bad_link", fmt(msg::LINK_MISSING_NODE, {lid}), nullptr, lid);
          continue;
        }
        const json& src = nodes[fi->second];
        const json& dst = nodes[ti->second];
        const TypeIndex* sx = eng.type(src["type"].get_ref<const std::string&>());
        const TypeIndex* dx = eng.type(dst["type"].get_ref<const std::string&>());
        const json& fp = field(from, "port");
        const json& tp = field(to, "port");
        const json* out = fp.is_string() ? sx->output(fp.get_ref<const std::string&>()) : nullptr;
        const json* in = tp.is_string() ? dx->input(tp.get_ref<const std::string&>()) : nullptr;
        if (!out || !in) {
          cx.add("error", "bad_port", fmt(msg::LINK_BAD_PORT, {lid}), nullptr, lid);
          continue;
        }
        // From here on the link stays in the document whatever else is wrong with it. Further
        // faults only mark it as not usable, which keeps it out of the loop search and is recorded
        // in an.good.
        link_ids.insert(lid);
        json rec = json::object();
        rec["id"] = lid;
        rec["from"] = json{{"node", fn}, {"port", fp}};
        rec["to"] = json{{"node", tn}, {"port", tp}};
        links.push_back(std::move(rec));
        const std::string& dst_id = tn.get_ref<const std::string&>();
        const std::string& in_id = tp.get_ref<const std::string&>();
        bool usable = true;
        if (fi->second == ti->second) {
          cx.add("error", "self_link", fmt(msg::SELF_LINK, {lid}), dst_id, lid);
          usable = false;
        } else if (!_compatible((*out)["type"].get_ref<const std::string&>(), (*in)["type"].get_ref<const std::string&>(),
                                eng.enums)) {
          cx.add("error", "type_mismatch",
                 fmt(msg::TYPE_MISMATCH,
                     {(*out)["label"].get<std::string>(), _node_label(src, eng), (*out)["type"].get<std::string>(),
                      (*in)["label"].get<std::string>(), _node_label(dst, eng), (*in)["type"].get<std::string>()}),
                 dst_id, lid);
          usable = false;
        }
        // The first link to reach an input claims it, even when that link is itself a mismatch or
        // a self link. Later ones are kept as records but are not usable.
        if (an.link_into(dst_id, in_id)) {
          cx.add("error", "duplicate_input",
                 fmt(msg::DUPLICATE_INPUT, {(*in)["label"].get<std::string>(), _node_label(dst, eng)}), dst_id, lid);
          usable = false;
        } else {
          an.set_link_into(dst_id, in_id, lid);
        }
        an.good[lid] = usable;
        kept.push_back({lid, fi->second, ti->second, in_id, usable});
      }
    }
  }

  // Loops: a usable link whose target reaches its source along usable links.
  {
    // Maps each node index to the targets of its usable links, so faulty links cannot form a loop.
    std::vector<std::vector<size_t>> adj(nodes.size());
    for (const auto& k : kept)
      if (k.usable) adj[k.src].push_back(k.dst);
    std::vector<std::string> cyc;
    std::vector<char> seen(nodes.size());
    std::vector<size_t> stack;
    for (const auto& k : kept) {
      if (!k.usable) continue;
      // The search starts afresh for each link, from its target. If it gets back to the link's
      // source, the link closes a loop. With a to b, b to c and c to a, all three links are
      // reported.
      std::fill(seen.begin(), seen.end(), 0);
      stack.assign(1, k.dst);
      seen[k.dst] = 1;
      bool found = false;
      while (!stack.empty() && !found) {
        size_t n = stack.back();
        stack.pop_back();
        if (n == k.src) {
          found = true;
          break;
        }
        for (size_t m : adj[n])
          if (!seen[m]) {
            seen[m] = 1;
            stack.push_back(m);
          }
      }
      if (found) {
        cx.add("error", "cycle", fmt(msg::CYCLE, {k.id}), nodes[k.dst]["id"], k.id);
        cyc.push_back(k.id);
      }
    }
    // Each link of a loop loses its good mark, while a link that merely leads into the loop keeps
    // it.
    for (const auto& id : cyc) an.good[id] = false;
  }

  // Per-node checks.
  for (const auto& n : nodes) {
    const std::string& nid = n["id"].get_ref<const std::string&>();
    const std::string& type = n["type"].get_ref<const std::string&>();
    const TypeIndex* ix = eng.type(type);
    const json& entry = *ix->entry;
    // A type with minWired only needs that many wired inputs, whichever they are, and its optional
    // flags are not consulted. With minWired 2 and three inputs, any two are enough.
    if (auto mw = entry.find("minWired"); mw != entry.end() && mw->is_number_integer()) {
      int64_t wired = 0;
      for (const auto& [iid, spec] : ix->inputs) wired += an.link_into(nid, iid) != nullptr;
      if (wired < mw->get<int64_t>())
        cx.add("error", "missing_input", fmt(msg::MIN_WIRED, {_node_label(n, eng), num(mw->get<int64_t>())}), nid);
    } else {
      // An input counts as connected once a link has claimed it, even a faulty one. That link
      // already has its own error, so a second message is avoided.
      for (const auto& [iid, spec] : ix->inputs)
        if (!(*spec)["optional"].get<bool>() && !an.link_into(nid, iid))
          cx.add("error", "missing_input",
                 fmt(msg::NOT_CONNECTED, {(*spec)["label"].get<std::string>(), _node_label(n, eng)}), nid);
    }
    if (type == "timewin") {
      const json& days = n["params"]["days"];
      // Only a warning, because the document is well formed; the window just never applies.
      if (days.is_array() && days.empty()) cx.add("warn", "no_days", fmt(msg::NO_DAYS, {_node_label(n, eng)}), nid);
    }
    if (type == "enumis") {
      // The chosen value must belong to the enum set that the wired output sends, which is known
      // only now. Without a link on input a there is nothing to compare with, and the check is
      // skipped.
      if (const std::string* lid = an.link_into(nid, "a")) {
        for (const auto& l : links) {
          if (l["id"].get_ref<const std::string&>() != *lid) continue;
          // The lookup cannot throw, because a kept link refers only to kept nodes and to ports
          // that exist.
          const json& src = nodes[node_at.at(l["from"]["node"].get<std::string>())];
          const json* out = eng.type(src["type"].get<std::string>())->output(l["from"]["port"].get<std::string>());
          std::string set = _enum_set((*out)["type"].get<std::string>());
          // An output that is not an enum gives an empty set name and is passed over; the link
          // step has already reported it as a mismatch.
          if (!set.empty() && eng.enums.contains(set)) {
            const json& members = eng.enums[set];
            const std::string& value = n["params"]["value"].get_ref<const std::string&>();
            bool member = false;
            std::string joined;
            for (const auto& m : members) {
              if (!joined.empty()) joined += ", ";
              joined += m.get<std::string>();
              member = member || m == value;
            }
            // An empty value gets a list of the choices, and a foreign one is named together with
            // them. For a set bias of long, short and neutral, "none" gives "'none' is not a value
            // of bias (long, short, neutral)."
            if (value.empty())
              cx.add("error", "bad_value", fmt(msg::NEEDS_ONE_OF, {_node_label(n, eng), joined}), nid);
            else if (!member)
              cx.add("error", "bad_value", fmt(msg::NOT_A_VALUE, {value, set, joined}), nid);
          }
          break;
        }
      }
    }
  }
  // Family checks: a hook that fails is logged and reported on its node.
  if (opts.family_checks && !eng.validate_extra.empty()) {
    // Counted once for the whole strategy and copied into each sink, so a hook can judge its type
    // as a whole. As first holds the earliest node id of a type, a hook can report such a problem
    // on one node only.
    std::map<std::string, int64_t> counts;
    std::map<std::string, std::string> first;
    for (const auto& n : nodes) {
      const std::string& type = n["type"].get_ref<const std::string&>();
      ++counts[type];
      first.emplace(type, n["id"].get<std::string>());
    }
    for (const auto& n : nodes) {
      const std::string& type = n["type"].get_ref<const std::string&>();
      auto hook = eng.validate_extra.find(type);
      if (hook == eng.validate_extra.end()) continue;
      const std::string nid = n["id"].get<std::string>();
      std::set<std::string> wired;
      for (const auto& [iid, spec] : eng.type(type)->inputs)
        if (an.link_into(nid, iid)) wired.insert(iid);
      // The sink's add function refers to local variables of this loop, so a hook may use it only
      // during its own call.
      ProblemSink sink;
      sink.counts = counts;
      sink.first = first;
      sink.label = _node_label(n, eng);
      // A wrong level or an empty code throws. If the hook lets that exception through, the catch
      // below turns it into a "could not be checked" error on the node.
      sink.add = [&](std::string_view level, std::string_view code, std::string message, bool on_node) {
        if ((level != "error" && level != "warn") || code.empty())
          throw std::invalid_argument("problem sink: bad level or code");
        if (on_node)
          cx.add(level, code, std::move(message), nid);
        else
          cx.add(level, code, std::move(message));
      };
      try {
        hook->second(n, wired, sink);
      } catch (...) {
        log::get("qzv.builder")->error("VALIDATE_EXTRA[{}] failed: {}", type, failure_kind(std::current_exception()));
        // Problems that the hook added before it failed stay in the list, and the other nodes are
        // still checked.
        cx.add("error", "bad_value", fmt(msg::NOT_CHECKED, {sink.label, failure_kind(std::current_exception())}), nid);
      }
    }
  }
  // The references nodes and links point into doc, so the move has to come after their last use.
  an.strategy = std::move(doc);
  return an;
}

namespace {

// Adds what the user's rights and consent mean for a finished analysis. All of it is warnings on a
// document that is left unchanged. It reads an.strategy, so it must run before validate_strategy
// moves that out.
void rights_problems(Analysis& an, const json& rights, const std::optional<bool>& consent, const Engine& eng) {
  const json& nodes = an.strategy["nodes"];
  std::vector<std::pair<std::string, std::string>> locked;
  for (const auto& n : nodes) {
    Lock lk = node_lock(n["type"].get<std::string>(), n["params"], &rights, nullptr, &eng);
    if (!lk.locked) continue;
    const std::string& nid = n["id"].get_ref<const std::string&>();
    an.problems.push_back(_problem("warn", "locked_node", fmt(msg::LOCKED, {_node_label(n, eng), lk.reason}), nid));
    locked.emplace_back(nid, lk.reason);
  }
  // Only an explicit false counts as switched off; a missing entry says nothing. One warning, on
  // the first news node, stands for all of them.
  if (field(rights, "calendar").is_boolean() && !field(rights, "calendar").get<bool>()) {
    for (const auto& n : nodes)
      if (n["type"] == "news") {
        an.problems.push_back(_problem("warn", "news_off", NEWS_OFF_TEXT, n["id"]));
        break;
      }
  }
  // The opposite reading to the calendar check above: a missing tv entry counts as not met, so
  // including analytics data is reported unless the right is clearly there.
  const bool tv_met = field(rights, "tv").is_boolean() && field(rights, "tv").get<bool>();
  for (const auto& n : nodes) {
    if (n["type"] != "aicustom") continue;
    const std::string& nid = n["id"].get_ref<const std::string&>();
    const json& params = n["params"];
    // A node runs by itself when it has an interval above zero or when something is wired to its
    // trigger.
    const bool automatic = (params["every"].is_number() && params["every"].get<double>() > 0) ||
                           an.link_into(nid, "trigger") != nullptr;
    // The warning needs a known refusal. While consent is unknown, nothing is said.
    if (automatic && consent.has_value() && !*consent)
      an.problems.push_back(_problem("warn", "schedule_needs_consent", fmt(msg::NEEDS_CONSENT, {_node_label(n, eng)}), nid));
    const json& include = params["include"];
    if (include.is_array() && std::find(include.begin(), include.end(), json("analytics")) != include.end() && !tv_met)
      an.problems.push_back(_problem(
          "warn", "locked_include",
          fmt(msg::LOCKED_INCLUDE, {_node_label(n, eng), "analytics", eng.lock_reasons["tv"].get<std::string>()}), nid));
  }
  // This runs last because it works from the complete list of locked nodes gathered above.
  if (!locked.empty()) _blocked_alerts(an, locked, eng);
}

}  // namespace

// Gives code outside this file the alert text, since the msg constants are visible only here.
std::string blocked_message(const std::string& alert, const std::string& locked) {
  return fmt(msg::ALERT_BLOCKED, {alert, locked});
}

// Analyses the document first and then adds the rights warnings, which are skipped when rights is
// not an object. An exception from either step is answered with a default document and one error.
Validated validate_strategy(const json& body, const json& rights, const ValidateOptions& opts) {
  const Engine& eng = opts.eng ? *opts.eng : engine();
  Validated out;
  try {
    Analysis an = _analyze(body, opts);
    if (rights.is_object()) rights_problems(an, rights, _consent_granted(opts.consent, rights), eng);
    out.strategy = std::move(an.strategy);
    out.problems = std::move(an.problems);
  } catch (const std::exception& e) {
    // Validation answers for every input; reaching here is a fault of ours, shown as one.
    Analysis an = _analyze(nullptr, opts);
    out.strategy = std::move(an.strategy);
    out.problems = json::array();
    out.problems.push_back(_problem("error", "bad_value", fmt(msg::NOT_CHECKED, {"Strategy", failure_kind(e)})));
  }
  return out;
}

}  // namespace qzv::builder
