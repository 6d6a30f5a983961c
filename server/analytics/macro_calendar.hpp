// The official US macro release dates of 2026, shipped inside the program so that
// the chart's markers and the calendar countdown work without network or consent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzv::macro_calendar {

inline constexpr std::string_view TZ_NAME = "America/New_York";
inline constexpr std::string_view KNOWN_UNTIL = "2026-12-31";
inline constexpr std::string_view LIST_AS_OF = "2026-09-28";
inline constexpr std::string_view MERGED_TITLE = "FOMC rate decision + press conference";

// One row of the shipped table, the eight text fields in table order.
struct Row {
  std::string date;
  std::string time;
  std::string key;
  std::string title;
  std::string ref;
  std::string source;
  std::string status;
  std::string note;
};

struct MacroMarker {
  std::string id;
  std::string key;
  int tier = 2;
  int64_t ts = 0;
  std::string date;
  std::string time;
  std::string title;
  std::string ref;
  std::string source;
  std::string url;
  std::string status;
  std::string note;
  std::optional<std::string> press_time;
  std::optional<int64_t> press_ts;
};

// Tier of a release key; a key the table does not rank counts as tier 2.
int tier_of(std::string_view key);
// The key's official calendar page, or "" when the key has none.
std::string_view url_of(std::string_view key);

// "YYYY-MM-DD", "HH:MM" in New York local time -> epoch ms. Malformed input throws
// std::invalid_argument.
int64_t et_to_utc_ms(std::string_view day, std::string_view time);
// The New York calendar day of an instant.
std::string et_date(int64_t utc_ms);

std::vector<Row> rows();
// Markers whose ts lies in [from, to] (nullopt = open), sorted by ts then key.
std::vector<MacroMarker> markers(std::optional<int64_t> from_ms, std::optional<int64_t> to_ms);
// The first `count` markers at or after now; a negative count gives none.
std::vector<MacroMarker> upcoming(int64_t now_ms, int count = 5);

std::string impact_of(int tier);
// A tier that is not an integer (a text, say) is always "low".
std::string impact_of(std::string_view tier);

// Tests: use the daylight-saving rule instead of the time-zone database.
void force_fallback_zone(bool on);
// Whether America/New_York came from the database (ignores the test switch).
bool database_zone_available();

}  // namespace qzv::macro_calendar
