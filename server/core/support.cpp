/*
 * Checks support questions and talks to a hub over HTTP for its changelog and its version. A
 * question is turned into text and trimmed before its words and code points are counted. Both HTTP
 * calls build an address from a base without trailing slashes, and turn exceptions into a return
 * value: an empty array for the changelog, an error sentence for the probe. The cache makes no
 * request itself; its caller hands it the entries and the time.
 */
#include "core/support.hpp"

#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::support {

namespace {

constexpr size_t PROBE_ERROR_MAX = 200;

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Decodes one code point of valid UTF-8 (the input is sanitised first).
char32_t next_cp(std::string_view s, size_t& i) {
  // The lead byte gives the length and the top bits, each later byte adds six. For C3 BC, 0x03
  // shifted by 6 is 192, plus 0x3C gives 252, U+00FC.
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

std::string text_of(const json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // False becomes empty text, so a body of false is refused as empty, while true passes as the
  // word "True".
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  return json_out::compact(v);
}

}  // namespace

size_t count_words(std::string_view raw) {
  std::string text = pyfmt::utf8_sanitize(raw);
  size_t words = 0, i = 0;
  bool in_word = false;
  while (i < text.size()) {
    bool space = user_key::is_white_space(next_cp(text, i));
    // A word is counted at its first character only, so a run of several spaces adds nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

QuestionCheck check_question(const json& body) {
  QuestionCheck out;
  std::string text = pyfmt::strip(text_of(body));
  if (text.empty()) {
    // The first failing check decides the sentence: a text over both limits reports the words.
    out.error = std::string(TXT_EMPTY);
  } else if (count_words(text) > static_cast<size_t>(SUPPORT_MAX_WORDS)) {
    out.error = "at most " + std::to_string(SUPPORT_MAX_WORDS) + " words per message";
  } else if (pyfmt::cp_len(text) > SUPPORT_MAX_CHARS) {
    out.error = std::string(TXT_TOO_LONG);
  } else {
    out.ok = true;
    out.text = std::move(text);
  }
  return out;
}

void ChangelogCache::store(double now_s, json entries) {
  // The time is stamped even when the entries are unusable, so a bad answer also waits out the
  // lifetime.
  fetched_at_s_ = now_s;
  entries_ = entries.is_array() ? std::move(entries) : json::array();
}

json fetch_changelog(const std::string& hub_url) {
  json entries = json::array();
  try {
    auth::HttpCall call;
    call.url = strip_slashes(hub_url) + "/api/v1/changelog";
    call.headers = {{"User-Agent", "qzv/" + std::string(config::QZV_VERSION)}};
    call.timeout_s = CHANGELOG_TIMEOUT_S;
    auth::HttpAnswer answer = auth::http_exchange(call);
    if (answer.status < 200 || answer.status > 299) return entries;
    json doc = json_out::parse(answer.body);
    if (!doc.is_object()) return entries;
    auto it = doc.find("entries");
    if (it == doc.end() || !it->is_array()) return entries;
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      entries.push_back(entry);
      if (entries.size() == CHANGELOG_MAX_ENTRIES) break;
    }
  } catch (const std::exception&) {
    // Entries collected before the exception are dropped.
    return json::array();
  }
  return entries;
}

json ProbeResult::to_json() const {
  json doc = json::object();
  doc["ok"] = ok;
  if (ok)
    doc["version"] = version;
  else
    doc["error"] = error;
  return doc;
}

ProbeResult probe_hub(const std::string& url, double timeout_s) {
  ProbeResult out;
  try {
    auth::HttpCall call;
    call.url = strip_slashes(url) + "/api/v1/version";
    call.headers = {{"Accept", "application/json"}};
    call.timeout_s = timeout_s;
    auth::HttpAnswer answer = auth::http_exchange(call);
    // Statuses below 400, redirects included, go on to be judged by their body.
    if (answer.status >= 400) {
      out.error = "server answered " + std::to_string(answer.status);
      return out;
    }
    json doc;
    // The inner try gives unparsable bodies their own sentence; otherwise the outer catch would
    // report the parser's message.
    try {
      doc = json_out::parse(pyfmt::utf8_sanitize(answer.body));
    } catch (const std::exception&) {
      out.error = "something answered there, but it is not a QZV server";
      return out;
    }
    if (!doc.is_object()) {
      out.error = "the answer is not a JSON object";
      return out;
    }
    auto it = doc.find("version");
    // A numeric version is accepted as its JSON text; null, false or blanks end up empty and are
    // refused.
    std::string version = it == doc.end() ? std::string() : pyfmt::strip(text_of(*it));
    if (version.empty()) {
      out.error = "answered, but not like a QZV hub";
      return out;
    }
    out.ok = true;
    out.version = version;
  } catch (const std::exception& e) {
    out.error = pyfmt::cp_prefix(e.what(), PROBE_ERROR_MAX);
  }
  return out;
}

}  // namespace qzv::support
