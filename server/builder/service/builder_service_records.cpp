// Two small stores of the builder service for the AI Creator: one build record
// per AI Creator run in the AI run table (never a picture byte: only count, type
// and size), and the account's wish list of blocks the builder lacks (local
// notes, never sent anywhere).
#include <algorithm>
#include <set>

#include "ai/ai_text.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_service.hpp"
#include "core/user_key.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

using builder_ai::starts_ci;

namespace {

// Turns loosely shaped input into the two records it hands to the store: a summary of one AI build
// run, and a wish for blocks the builder lacks. A run passes through record_build_run, which
// unwraps an outer envelope, strips picture data from its prompt, error and summary, and clamps or
// blanks values that do not fit. A wish has two gates with the same limits: check_wish answers
// with the first error it meets, while add_wish cuts or drops what does not fit and stores the
// rest. The helpers in the unnamed namespace keep no state, so their order matters only within a
// single call.
constexpr size_t RECORD_MODEL_CHARS = 120, RECORD_ERROR_CHARS = 500, RECORD_EFFORT_CHARS = 20;
constexpr size_t RECORD_TYPE_CHARS = 24, RECORD_SID_CHARS = 16, RECORD_SUMMARY_CHARS = 600;
constexpr size_t RECORD_IMAGES = 16, RECORD_PROBLEMS = 30;
constexpr size_t PROBLEM_LEVEL_CHARS = 8, PROBLEM_CODE_CHARS = 32, PROBLEM_MESSAGE_CHARS = 200;
constexpr int64_t RECORD_ATTEMPTS_MAX = 10;
constexpr size_t BASE64_RUN = 400;  // a run this long of the Base64 alphabet is picture data
constexpr size_t UNKNOWN_FIELD_CHARS = 40;

// Lives as long as the program, so member() can hand out a reference to it for an absent key.
const json NONE = nullptr;
// Returns a reference into obj, not a copy: obj must outlive the result and stay unchanged while
// it is used. An absent key and a stored null look the same to the caller.
const json& member(const json& obj, const char* key) {
  if (!obj.is_object()) return NONE;
  const auto it = obj.find(key);
  return it == obj.end() ? NONE : *it;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
// '=' is left out on purpose: it is padding and may only end a run, so the callers take it
// separately.
bool b64_char(char c) { return alpha(c) || digit(c) || c == '+' || c == '/'; }
// '/' is left out because data_url_end needs it as the separator between type and subtype.
bool mime_char(char c) { return alpha(c) || digit(c) || c == '.' || c == '+' || c == '-'; }

// The end of a data URL "data:type/subtype;base64,<base64>" at `at`, or 0.
size_t data_url_end(std::string_view s, size_t at) {
  // 0 can stand for "no match" because a real end lies at least past the five characters of
  // "data:".
  if (!starts_ci(s, at, "data:")) return 0;
  size_t i = at + 5;
  const size_t type = i;
  while (i < s.size() && mime_char(s[i])) ++i;
  if (i == type || i >= s.size() || s[i] != '/') return 0;
  const size_t sub = ++i;
  while (i < s.size() && mime_char(s[i])) ++i;
  if (i == sub || !starts_ci(s, i, ";base64,")) return 0;
  // Skips the 8 characters of ";base64,". For "data:image/png;base64,AAAA" at 0 the type ends at
  // 10, the subtype at 14, the data starts at 22 and the result is 26.
  i += 8;
  while (i < s.size() && (b64_char(s[i]) || s[i] == '=')) ++i;
  return i;
}

std::string without_data_urls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Cheap test first: the full match is only tried where a data URL could begin, in either case
    // of the letter.
    if (s[i] == 'd' || s[i] == 'D') {
      if (const size_t e = data_url_end(s, i)) {
        out += "[image]";
        i = e;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// A whole number of a record: an integer (booleans never), a float with no fraction.
std::optional<int64_t> whole(const json& v) {
  if (v.is_boolean() || !v.is_number()) return std::nullopt;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The cast drops the fraction, so 3.0 compares equal and passes while 3.5 does not; d != d is
    // true only for NaN.
    if (d != d || d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
  }
  return builder_ai::whole_number(v);
}

json image_entries(const json& rec) {
  json out = json::array();
  const json& listed = member(rec, "images");
  // A filled list decides alone: if none of its entries is usable the result is empty, and
  // imageCount is not consulted.
  if (listed.is_array() && !listed.empty()) {
    for (const json& e : listed) {
      // Counts the entries kept, so skipped elements do not use up the limit.
      if (out.size() >= RECORD_IMAGES) break;
      if (e.is_object()) {
        const json& bytes = member(e, "bytes").is_null() ? member(e, "size") : member(e, "bytes");
        json type = member(e, "type");
        if (type.is_null()) type = member(e, "mime");
        if (type.is_null()) type = member(e, "mediaType");
        out.push_back(json{{"bytes", std::max<int64_t>(0, _int(bytes, 0))}, {"type", _clean(type, RECORD_TYPE_CHARS)}});
      } else if (e.is_number() && !e.is_boolean()) {
        out.push_back(json{{"bytes", std::max<int64_t>(0, _int(e, 0))}, {"type", ""}});
      }
    }
    return out;
  }
  // Without a filled list only a number is known: "images": 3 gives three entries of 0 bytes, and
  // an empty list with "imageCount": 2 gives two. The loop stops at RECORD_IMAGES, so a huge count
  // costs nothing.
  std::optional<int64_t> count = whole(listed);
  if (!count) count = whole(member(rec, "imageCount"));
  for (int64_t i = 0; count && i < *count && out.size() < RECORD_IMAGES; ++i)
    out.push_back(json{{"bytes", 0}, {"type", ""}});
  return out;
}

json problem_entries(const json& listed) {
  json out = json::array();
  if (!listed.is_array()) return out;
  // The limit is on the position in the input: elements that are neither object nor text are
  // skipped but still count towards the 30.
  for (size_t i = 0; i < listed.size() && i < RECORD_PROBLEMS; ++i) {
    const json& p = listed[i];
    if (p.is_object())
      out.push_back(json{{"level", _clean(member(p, "level"), PROBLEM_LEVEL_CHARS)},
                         {"code", _clean(member(p, "code"), PROBLEM_CODE_CHARS)},
                         {"message", _clean(member(p, "message"), PROBLEM_MESSAGE_CHARS)}});
    else if (p.is_string())
      out.push_back(json{{"level", "error"}, {"code", ""}, {"message", _clean(p, PROBLEM_MESSAGE_CHARS)}});
  }
  return out;
}

// Copies top-level numbers only; texts, booleans and nested values are dropped.
json number_entries(const json& stats) {
  json out = json::object();
  if (!stats.is_object()) return out;
  for (auto it = stats.begin(); it != stats.end(); ++it)
    if (it.value().is_number() && !it.value().is_boolean()) out[it.key()] = it.value();
  return out;
}

// The first non-empty text among the values.
std::string first_text(std::initializer_list<const json*> values) {
  for (const json* v : values)
    if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return {};
}

// The set sorts the names, so the answer does not depend on the order of the fields: with "zeta"
// and "alpha" both unknown it is "alpha". obj must be an object, since other kinds have no keys to
// iterate.
std::string sorted_first_key(const json& obj, const std::set<std::string>& allowed) {
  std::set<std::string> unknown;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!allowed.count(it.key())) unknown.insert(it.key());
  return unknown.empty() ? std::string() : *unknown.begin();
}

}  // namespace

// 1 to 24 characters, a lowercase letter first, then lowercase letters or digits: "ema20" passes,
// "20ema" does not. The empty test must come first, as s[0] and begin() + 1 rely on it.
bool WISH_TYPE_RE(std::string_view s) {
  if (s.empty() || s.size() > 24 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return (c >= 'a' && c <= 'z') || digit(c); });
}

// Works in two passes: data URLs go first, whatever their length, then bare runs of the Base64
// alphabet. A run of 399 characters stays as it is, one of 400 is replaced.
std::string _no_image_bytes(std::string_view text) {
  const std::string s = without_data_urls(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!b64_char(s[i])) {
      out += s[i++];
      continue;
    }
    size_t e = i;
    while (e < s.size() && b64_char(s[e])) ++e;
    if (e - i >= BASE64_RUN) {
      // Takes up to two '=' along with a removed run, so no stray padding is left behind the
      // marker.
      for (int pad = 0; pad < 2 && e < s.size() && s[e] == '='; ++pad) ++e;
      out += "[image data removed]";
    } else {
      out.append(s, i, e - i);
    }
    i = e;
  }
  return out;
}

// Returns the first error found, or an empty text when the wish is acceptable. Lengths are counted
// in code points on the text as sent, before any trimming.
std::string check_wish(const json& body) {
  const json& text = member(body, "text");
  if (!text.is_string() || pyfmt::strip(text.get_ref<const std::string&>()).empty()) return "text must be the wish as text";
  if (pyfmt::cp_len(text.get_ref<const std::string&>()) > WISH_TEXT_MAX)
    return "text may hold at most " + std::to_string(WISH_TEXT_MAX) + " characters";
  const json& missing_in = member(body, "missing");
  // An absent or null list counts as an empty one; only a value of another kind is an error.
  const json missing = missing_in.is_null() ? json::array() : missing_in;
  if (!missing.is_array() || missing.size() > WISH_MISSING_MAX)
    return "missing must be a list of at most " + std::to_string(WISH_MISSING_MAX) + " parts";
  for (const json& part : missing) {
    if (!part.is_object()) return "every missing part must be an object";
    if (const std::string k = sorted_first_key(part, {"what", "why", "nearest"}); !k.empty())
      return "unknown field '" + pyfmt::cp_prefix(k, UNKNOWN_FIELD_CHARS) + "' in missing";
    const json& what = member(part, "what");
    if (!what.is_string() || pyfmt::strip(what.get_ref<const std::string&>()).empty() ||
        pyfmt::cp_len(what.get_ref<const std::string&>()) > WISH_WHAT_MAX)
      return "missing.what must be text of 1 to " + std::to_string(WISH_WHAT_MAX) + " characters";
    const json& why = member(part, "why");
    if (!why.is_null() && (!why.is_string() || pyfmt::cp_len(why.get_ref<const std::string&>()) > WISH_WHY_MAX))
      return "missing.why must be text of at most " + std::to_string(WISH_WHY_MAX) + " characters";
    const json& nearest = member(part, "nearest");
    if (!nearest.is_null()) {
      bool ok = nearest.is_array() && nearest.size() <= WISH_NEAREST_MAX;
      // The elements are looked at only once the value is known to be a list of allowed size.
      if (ok)
        for (const json& t : nearest) ok = ok && t.is_string() && WISH_TYPE_RE(t.get_ref<const std::string&>());
      if (!ok) return "missing.nearest must be a list of at most " + std::to_string(WISH_NEAREST_MAX) + " block types";
    }
  }
  const json& prompt = member(body, "prompt");
  if (!prompt.is_null() && (!prompt.is_string() || pyfmt::cp_len(prompt.get_ref<const std::string&>()) > WISH_PROMPT_MAX))
    return "prompt must be text of at most " + std::to_string(WISH_PROMPT_MAX) + " characters";
  return {};
}

int64_t BuilderService::record_build_run(std::string_view account, const json& input) {
  if (user_key::user_key(account).empty() || !input.is_object()) return 0;
  json rec = input;
  // An envelope's inner object becomes the record, but the four fields named below win from
  // outside: "ok": true beside a payload with "ok": false is recorded as true. inner points into
  // input, not into rec, so assigning it to rec does not overwrite its own source.
  if (const json& inner = member(input, "payload"); inner.is_object()) {
    rec = inner;
    for (const char* k : {"ok", "model", "ts", "strategyId"})
      if (input.contains(k)) rec[k] = input[k];
  }
  const std::string prompt = _no_image_bytes(text_of(member(rec, "prompt")));
  int64_t prompt_chars = _int(member(rec, "promptChars"), 0);
  // When no count is given, the length is that of the prompt after picture data was removed.
  if (prompt_chars == 0) prompt_chars = static_cast<int64_t>(pyfmt::cp_len(prompt));
  // From here on references into rec are held until the run is stored, so rec must not be changed
  // below.
  const json& result = member(rec, "result");
  const json& mode = member(rec, "mode");
  const bool refine = member(rec, "refine") == json(true) || (mode.is_string() && mode.get<std::string>() == "refine");
  const json& status = member(rec, "status");
  // A status outside BUILD_STATUSES is stored as an empty text rather than refused.
  const bool status_ok = status.is_string() && std::find(BUILD_STATUSES.begin(), BUILD_STATUSES.end(),
                                                         status.get<std::string>()) != BUILD_STATUSES.end();
  const json& seconds = member(rec, "seconds");
  const json& stats = member(rec, "stats").is_object() ? member(rec, "stats") : member(result, "stats");

  json payload = json::object();
  payload["promptChars"] = prompt_chars;
  payload["prompt"] = prompt;
  payload["text"] = without_data_urls(text_of(member(rec, "text")));
  // Picture data must go before the cut: a long run starting at character 200 and cut at 500 would
  // keep 300 characters, too few for the 400 that mark it as picture data.
  payload["error"] = _clean(_no_image_bytes(text_of(member(rec, "error"))), RECORD_ERROR_CHARS);
  payload["attempts"] = std::clamp<int64_t>(_int(member(rec, "attempts"), 0), 0, RECORD_ATTEMPTS_MAX);
  payload["images"] = image_entries(rec);
  payload["effort"] = _clean(member(rec, "effort"), RECORD_EFFORT_CHARS);
  // null keeps an unknown duration apart from a run of 0 seconds.
  payload["seconds"] = seconds.is_number() && !seconds.is_boolean() ? seconds : json(nullptr);
  payload["mode"] = refine ? "refine" : "new";
  payload["step"] = member(rec, "step") == json("plan") ? "plan" : "build";
  payload["status"] = status_ok ? status.get<std::string>() : std::string();
  payload["strategyId"] = _clean(member(rec, "strategyId"), RECORD_SID_CHARS);
  const std::string summary =
      first_text({&member(rec, "reply"), &member(rec, "summary"), &member(result, "name")});
  payload["result"] = json{{"summary", _clean(_no_image_bytes(summary), RECORD_SUMMARY_CHARS)},
                           {"problems", problem_entries(member(rec, "problems"))},
                           {"stats", number_entries(stats)}};

  builder_store::AiRun run;
  run.strategy_id = "";
  run.node_id = "build";
  run.kind = "build";
  run.provider = "claude";
  run.model = _clean(member(rec, "model"), RECORD_MODEL_CHARS);
  run.cloud = true;
  // Only the boolean true counts as success; 1 or "true" does not.
  run.ok = member(rec, "ok") == json(true);
  const int64_t ts = _int(member(rec, "ts"), 0);
  run.ts = ts > 0 ? ts : _now();
  run.payload = std::move(payload);
  run.keep = BUILD_RUNS_KEPT;
  return store_->add_ai_run(account, run);
}

// Does not rely on check_wish having run: unusable parts are skipped, and nullopt comes back only
// when no wish text is left after cleaning.
std::optional<json> BuilderService::add_wish(std::string_view account, const json& text, const json& missing,
                                             const json& prompt) {
  const std::string clean = ai_text::clean_text(text, WISH_TEXT_MAX, true);
  if (clean.empty()) return std::nullopt;
  json parts = json::array();
  if (missing.is_array())
    for (size_t i = 0; i < missing.size() && i < WISH_MISSING_MAX; ++i) {
      const json& m = missing[i];
      if (!m.is_object()) continue;
      const std::string what = ai_text::clean_text(member(m, "what"), WISH_WHAT_MAX);
      if (what.empty()) continue;
      json nearest = json::array();
      if (const json& n = member(m, "nearest"); n.is_array())
        for (const json& t : n) {
          // Counts kept types instead: invalid and repeated ones take no place, so "ema", "rsi",
          // "ema" fills two.
          if (nearest.size() >= WISH_NEAREST_MAX) break;
          if (!t.is_string() || !WISH_TYPE_RE(t.get_ref<const std::string&>())) continue;
          if (std::find(nearest.begin(), nearest.end(), t) == nearest.end()) nearest.push_back(t);
        }
      parts.push_back(json{{"what", what},
                           {"why", ai_text::clean_text(member(m, "why"), WISH_WHY_MAX)},
                           {"nearest", std::move(nearest)}});
    }
  const std::string excerpt = ai_text::clean_text(prompt, WISH_PROMPT_MAX, true);
  return store_->add_wish(account, clean, parts, excerpt, _now());
}

std::vector<json> BuilderService::wishes(std::string_view account) { return store_->wishes(account); }

bool BuilderService::delete_wish(std::string_view account, const json& wid) { return store_->delete_wish(account, wid); }

}  // namespace qzv::builder_service
