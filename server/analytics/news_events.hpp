// The web sources of the news markers: the one guarded fetch through which every
// request of the news-marker service goes, the address builders, the readers of
// the Wikipedia query answers and of the White House presidential-actions feed,
// and the keyword scoring of the parsed items.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/macro_calendar.hpp"

namespace qzv::news_events {

// --- fetching ------------------------------------------------------------------

inline constexpr std::string_view WIKI_SERVICE = "wikipedia";
inline constexpr std::string_view WH_SERVICE = "whitehouse";
inline constexpr std::string_view WIKI_HOST = "en.wikipedia.org";
inline constexpr std::string_view WH_HOST = "www.whitehouse.gov";
inline constexpr double HTTP_TIMEOUT_S = 20.0;
inline constexpr size_t MAX_BODY_BYTES = 8'388'608;
inline constexpr int REDIRECT_CODES[] = {301, 302, 303, 307, 308};
inline constexpr int MAX_REQUESTS = 4;
inline constexpr std::string_view WIKI_PREFIX = "Portal:Current_events/";
inline constexpr int WIKI_BATCH = 50;
inline constexpr int WIKI_MAXLAG_S = 5;
inline constexpr int WH_MAX_PAGES = 4;

// The services in order, each with the hosts its requests and redirects may reach.
const std::vector<std::pair<std::string, std::vector<std::string>>>& service_hosts();
// "QZV/<version> (Morvane Trading Station)".
std::string user_agent();

struct HttpResult {
  int status = 0;
  std::string text;
  bool operator==(const HttpResult&) const = default;
};

// A transport failure or time-out of the guarded fetch.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Synchronous; workers only. Refused addresses come back as (0, ""), refused
// redirects as (their status, ""), a fourth redirect as (310, ""), a body over
// MAX_BODY_BYTES as (413, ""). Transport errors and time-outs throw TransportError.
HttpResult http_get(std::string_view url, double timeout_s = HTTP_TIMEOUT_S);

// --- addresses -----------------------------------------------------------------

std::string wiki_title(std::string_view iso_day);
std::string wiki_page_url(std::string_view iso_day);
// 1..WIKI_BATCH days, else std::invalid_argument "1..50 days per request".
std::string wiki_batch_url(const std::vector<std::string>& iso_days);
std::string wh_feed_url();
std::string wh_page_url(int page);

// --- reading -------------------------------------------------------------------

// A reader's refusal of an answer (shown by the service in the source's status).
struct ReaderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WikiItem {
  std::string id;
  std::string section;
  std::vector<std::string> topics;
  std::string text;
  std::vector<std::string> outlets;
  bool operator==(const WikiItem&) const = default;
};

struct WhiteHouseItem {
  std::string id;
  std::string title;
  std::string link;
  int64_t ts = 0;
  std::vector<std::string> categories;
  bool operator==(const WhiteHouseItem&) const = default;
};

// The UTC calendar day "YYYY-MM-DD" of an epoch-ms time.
std::string utc_day(int64_t epoch_ms);

// First n lower-case hex digits of the SHA-1 of the text.
std::string sha1_hex(std::string_view text, size_t n = 10);

// Day -> items, or nullopt for a missing page. Throws ReaderError (also for a
// number beyond the double range) and nlohmann's parse_error for a syntax error.
std::map<std::string, std::optional<std::vector<WikiItem>>> parse_wiki_batch(std::string_view body);
std::vector<WikiItem> parse_wikitext(std::string_view page, std::string_view iso_day);
// (plain text, outlet names)
std::pair<std::string, std::vector<std::string>> strip_markup(std::string_view wikitext);
std::vector<WhiteHouseItem> parse_wh_feed(std::string_view page);

// HTML character references (numeric and the HTML5 named list) decoded.
std::string html_unescape(std::string_view text);
// RFC 822 date -> epoch ms; no zone is UTC; unreadable gives 0.
int64_t parse_rfc822_ms(std::string_view text);

// --- scoring -------------------------------------------------------------------

// The surname(s) of the incumbent US president (setting news_president_names).
// Empty: the US, power and head-of-state groups lack that alternative.
void set_president_names(std::vector<std::string> names);
std::vector<std::string> president_names();
// The setting's value as the scoring takes it: the list's non-empty texts; any
// other value (or member) is left out, so a mistyped setting never matches.
std::vector<std::string> president_names_from_setting(const nlohmann::ordered_json& value);

struct WikiScore {
  int points = 0;
  std::vector<std::string> hits;
};
struct WhScore {
  int points = 0;
  std::vector<std::string> hits;
  std::string excluded;
};

inline constexpr std::string_view HEAD_OF_STATE_HIT = "head of state";

std::string remove_background(std::string_view text);
int conflict_points(std::string_view text);
WikiScore score_wiki(const WikiItem& item);
std::pair<int, int> wiki_rank(const WikiItem& item);
WhScore score_wh(const WhiteHouseItem& item);
std::string wh_excluded(const WhiteHouseItem& item);
// Tie-break rank of White House hits (fed, trade, sanctions, energy, partners).
int wh_rank(const std::vector<std::string>& hits);

// --- archive, day table and markers --------------------------------------------

inline constexpr int HISTORY_KEEP_DAYS = 400;
inline constexpr int64_t DAY_MS = 86'400'000;
inline constexpr double REACTION_MIN = 1.3;
inline constexpr int REACTION_LOOKBACK = 20;
inline constexpr int REACTION_MIN_DAYS = 5;
inline constexpr std::string_view SEP = " \u00b7 ";
inline constexpr size_t WIKI_TEXT_MAX = 360;
inline constexpr std::string_view WIKI_ATTRIBUTION = "Wikipedia, Current events, CC BY-SA 4.0";
inline constexpr std::string_view WH_SOURCE = "The White House, Presidential Actions";
inline constexpr std::string_view CAL_SOURCE = "Economic calendar (Fair Economy)";
inline constexpr int64_t WH_MERGE_MS = 60'000;
inline constexpr size_t WH_TITLE_MAX = 100;
inline constexpr size_t WH_ALSO_MAX = 72;
inline constexpr std::string_view HISTORY_FILE = "news_history.json";
// The fewest points that can select a Wikipedia item (its reaction-day rule).
inline constexpr int WIKI_REACT_MIN = 5;

// A JSON file's value, or `fallback` when it cannot be read or is not JSON.
nlohmann::ordered_json read_json_file(const std::string& path, nlohmann::ordered_json fallback);
// The side-file write of the module: "<path>.tmp" in the same folder (created when
// missing), compact with non-ASCII escaped, replaced in one step. A failure logs
// "news file not writable (%s): %s" on qzv.news_events, removes the side file and
// answers false; the old file stays.
bool write_json_file(const std::string& path, const nlohmann::ordered_json& value);

struct ArchiveRecord {
  int64_t ts = 0;
  std::string currency;
  std::string title;
  std::string impact;
  std::string forecast;
  std::string previous;
  std::string actual;
  std::string key() const;  // "ts|currency|title"
  bool operator==(const ArchiveRecord&) const = default;
};
nlohmann::ordered_json to_json(const ArchiveRecord& r);
// The record check: nullopt for an entry that makes no valid record.
std::optional<ArchiveRecord> check_record(const nlohmann::ordered_json& entry);

std::vector<ArchiveRecord> load_archive(const std::string& path);
// Archives the high-impact events of one calendar fetch (objects with ts, currency,
// title, impact, forecast, previous, actual); answers the records that are new or
// changed. Never throws for a write failure.
int archive_calendar(const nlohmann::ordered_json& events, const std::string& path, int64_t now_ms);

struct DayRow {
  std::string date;
  std::optional<double> range;
  std::optional<int64_t> lo;
  std::optional<int64_t> hi;
  std::optional<double> reaction;
};
std::vector<DayRow> day_table(const nlohmann::ordered_json& day_ranges);

struct NewsMarker {
  std::string id;
  std::string kind;  // macro, calendar, wiki, whitehouse
  std::optional<int64_t> ts;
  std::string date;
  bool timed = true;
  std::string title;
  std::string detail;
  int tier = 2;
  std::optional<int> score;
  std::optional<double> reaction;
  std::string source;
  std::string url;
  // Working fields, removed at delivery.
  std::optional<int> prio;
  std::string excluded;
};
// The delivered form (without prio and excluded).
nlohmann::ordered_json to_json(const NewsMarker& m);

// The row index of a marker's trading day, or nullopt.
std::optional<size_t> trading_day(const std::vector<DayRow>& rows, std::optional<int64_t> ts, std::string_view date);
std::vector<NewsMarker> select_important(const std::vector<NewsMarker>& markers,
                                         const nlohmann::ordered_json& day_ranges);
std::vector<NewsMarker> merge_same_minute(const std::vector<NewsMarker>& markers);
// The general shortening: n - 3 code points, cut at the last blank after n / 2,
// trailing blanks and , ; : - removed, "..." appended.
std::string shorten(std::string_view text, size_t n);

NewsMarker macro_marker(const macro_calendar::MacroMarker& m);
NewsMarker calendar_marker(const ArchiveRecord& r);
NewsMarker wiki_marker(std::string_view day, const WikiItem& item, std::optional<std::pair<int, int>> rank = std::nullopt);
NewsMarker wh_marker(const WhiteHouseItem& item, const WhScore& score, int prio);
// Whether a shipped date already marks a calendar event at that time.
bool macro_covers(const std::vector<macro_calendar::MacroMarker>& macros, int64_t ts);

}  // namespace qzv::news_events
