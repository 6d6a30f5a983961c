#pragma once
// The support thread and the changelog of the account hub, relayed so that the
// pages talk only to the station, and the version probe of a hub address.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::support {

inline constexpr int SUPPORT_MAX_WORDS = 100;
inline constexpr size_t SUPPORT_MAX_CHARS = 4000;

inline constexpr std::string_view TXT_EMPTY = "the message is empty";
inline constexpr std::string_view TXT_TOO_MANY_WORDS = "at most %d words per message";
inline constexpr std::string_view TXT_TOO_LONG = "the message is too long";
inline constexpr std::string_view TXT_UNREACHABLE = "the support server is not reachable (%s)";
inline constexpr std::string_view TXT_SIGN_IN_FIRST = "sign in first";

// A word is a maximal run of characters that are not white space.
size_t count_words(std::string_view text);

struct QuestionCheck {
  bool ok = false;
  std::string text;   // the trimmed question when ok
  std::string error;  // the 400 sentence otherwise
};
// The question of a send request's `body` (any JSON value; null counts as empty),
// trimmed, then checked: empty, more than 100 words, more than 4,000 characters.
QuestionCheck check_question(const json& body);

// ---------------------------------------------------------------------------
// Changelog

inline constexpr double CHANGELOG_TTL_S = 600;
inline constexpr double CHANGELOG_TIMEOUT_S = 4.0;
inline constexpr size_t CHANGELOG_MAX_ENTRIES = 10;

// The last fetch and its entries. Used from the event loop only.
class ChangelogCache {
 public:
  // More than the lifetime has passed since the last fetch (always at start).
  bool stale(double now_s) const { return now_s - fetched_at_s_ > CHANGELOG_TTL_S; }
  void store(double now_s, json entries);
  const json& entries() const { return entries_; }

 private:
  double fetched_at_s_ = 0;
  json entries_ = json::array();
};

// Blocking (worker threads): GET <hub>/api/v1/changelog with the User-Agent
// "qzv/<version>" and a 4 s time-out; the first 10 entries that are objects.
// Never throws: any failure answers an empty list.
json fetch_changelog(const std::string& hub_url);

// ---------------------------------------------------------------------------
// Version probe of a hub address

inline constexpr double PROBE_TIMEOUT_S = 6.0;

struct ProbeResult {
  bool ok = false;
  std::string version;  // when ok
  std::string error;    // a short English sentence otherwise
  json to_json() const;  // {ok, version} or {ok, error}
};

// Blocking (worker threads): GET <url>/api/v1/version. Never throws.
ProbeResult probe_hub(const std::string& url, double timeout_s = PROBE_TIMEOUT_S);

}  // namespace qzv::support
