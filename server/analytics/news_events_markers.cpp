// The pure pieces of the news markers: the archive of high-impact calendar events,
// the module's JSON files, the table of trading days with their price reaction,
// the four marker shapes, the same-minute merge of White House entries and the
// selection of what matters.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "analytics/news_events.hpp"
#include "platform/fsutil.hpp"
#include "platform/json_out.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"

namespace qzv::news_events {

using json = nlohmann::ordered_json;

namespace {

// Points needed to be selected: alone on any day, react on a day with a strong price reaction.
// per_day caps the markers of a kind for one day, or per_day_tier1 if the day's best marker has at
// least tier1 points.
struct Rule {
  int alone, react, per_day, per_day_tier1, tier1;
};
// The last number of each rule matches the tier 1 limit in wiki_marker (9) and wh_marker (6);
// change them together. Kinds without a rule give nullptr.
const Rule* rule_of(std::string_view kind) {
  static const Rule WIKI{7, WIKI_REACT_MIN, 1, 2, 9};
  static const Rule WH{4, 3, 3, 3, 6};
  if (kind == "wiki") return &WIKI;
  if (kind == "whitehouse") return &WH;
  return nullptr;
}

// Must stay lower-case, because calendar_marker lowers the title before searching it.
constexpr const char* TIER1_WORDS[] = {"rate decision",   "interest rate", "refinancing rate",
                                       "deposit facility", "monetary policy", "press conference",
                                       "federal funds",   "cpi",           "non-farm"};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Both neighbours of a hit must be a text end or a non-word character: "cpi" is found in "core cpi
// m/m" but not in "cpix". A failed hit moves on by one character, so a later occurrence still
// counts.
bool has_whole_word(const std::string& lower_text, std::string_view word) {
  size_t at = 0;
  while ((at = lower_text.find(word, at)) != std::string::npos) {
    const bool left = at == 0 || !word_char(lower_text[at - 1]);
    const size_t end = at + word.size();
    const bool right = end >= lower_text.size() || !word_char(lower_text[end]);
    if (left && right) return true;
    ++at;
  }
  return false;
}

std::string rstrip_chars(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}

std::string rstrip_space(std::string s) { return rstrip_chars(std::move(s), " \t\r\n\f\v"); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Takes a detail text apart again at SEP, dropping empty parts, so that merge_same_minute can
// compare the parts.
std::vector<std::string> split_sep(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t at = text.find(SEP, from);
    const std::string part = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!part.empty()) out.push_back(part);
    if (at == std::string::npos) break;
    from = at + SEP.size();
  }
  return out;
}

// A finite number from a number or a numeric text.
std::optional<double> finite_number(const json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The whole text must be used up, so "1.5x" is no number. Booleans, lists and objects have
    // none either.
    if (end == nullptr || *end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The text form of a value; nullopt for one that has none (a list or an object).
std::optional<std::string> text_form(const json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "True" : "False");
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : pyfmt::int_repr(v.get<int64_t>());
  if (v.is_number_float()) return pyfmt::float_repr(v.get<double>());
  return std::nullopt;
}

// A missing key, null, a list and an object all come out as an empty string, so callers test only
// for emptiness.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return text_form(*it).value_or("");
}

// Sorts its own copy and needs at least one value, since n / 2 - 1 would wrap for none. {4, 1, 3,
// 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Defaults for sorting and limits: no score counts as 0 points, no priority as 99, which puts it
// behind smaller numbers, and no time as 0, which puts it first in its day.
int points_of(const NewsMarker& m) { return m.score.value_or(0); }
int prio_of(const NewsMarker& m) { return m.prio.value_or(99); }
int64_t ts_of(const NewsMarker& m) { return m.ts.value_or(0); }

}  // namespace

// --- files ---------------------------------------------------------------------

json read_json_file(const std::string& path, json fallback) {
  // A file that cannot be read and one that does not parse both give the fallback, so callers see
  // no error.
  const auto text = fsutil::read_file(u8path::from_utf8(path));
  if (!text) return fallback;
  try {
    return json_out::parse(*text, true, true);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Replaces the file by way of a ".tmp" neighbour. Failure is logged and returned as false, not
// thrown; the leftover is removed with an error_code so that the clean-up cannot throw either.
bool write_json_file(const std::string& path, const json& value) {
  std::string error;
  try {
    json_out::Style st;
    st.ensure_ascii = true;
    st.allow_nan = false;
    const std::string bytes = json_out::dump(value, st);
    const fsutil::IoResult r = fsutil::replace_file(u8path::from_utf8(path), bytes, u8path::from_utf8(path + ".tmp"));
    if (r.ok) return true;
    error = r.error;
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::error_code ec;
  std::filesystem::remove(path + ".tmp", ec);
  log::get("qzv.news_events")->warn("news file not writable ({}): {}", path, error);
  return false;
}

// --- archive -------------------------------------------------------------------

std::string ArchiveRecord::key() const { return pyfmt::int_repr(ts) + "|" + currency + "|" + title; }

// Uses the field names that check_record reads, so an archive written here loads back; a renamed
// field must change in both places.
json to_json(const ArchiveRecord& r) {
  return {{"ts", r.ts},           {"currency", r.currency}, {"title", r.title},  {"impact", r.impact},
          {"forecast", r.forecast}, {"previous", r.previous}, {"actual", r.actual}};
}

// Accepts a record only with a positive time, a currency and a title, the three parts of its key.
// Currency is raised and impact lowered, so keys and the "high" test do not depend on the source's
// case.
std::optional<ArchiveRecord> check_record(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  ArchiveRecord r;
  auto ts = entry.find("ts");
  if (ts == entry.end()) return std::nullopt;
  if (ts->is_number_integer()) {
    r.ts = ts->get<int64_t>();
  } else if (ts->is_number_float()) {
    const double d = ts->get<double>();
    // The limit keeps the cast below inside the int64_t range; converting a larger double is
    // undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    r.ts = static_cast<int64_t>(d);
  } else if (ts->is_string()) {
    const std::string s = pyfmt::strip(ts->get<std::string>());
    // At most 18 digits always fit int64_t, so std::stoll cannot overflow. Signs and decimal
    // points are refused in text.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    r.ts = std::stoll(s);
  } else {
    return std::nullopt;
  }
  if (r.ts <= 0) return std::nullopt;
  r.currency = pyfmt::upper_ascii(pyfmt::strip(text_of(entry, "currency")));
  r.title = pyfmt::strip(text_of(entry, "title"));
  if (r.currency.empty() || r.title.empty()) return std::nullopt;
  r.impact = pyfmt::lower_ascii(pyfmt::strip(text_of(entry, "impact")));
  r.forecast = text_of(entry, "forecast");
  r.previous = text_of(entry, "previous");
  r.actual = text_of(entry, "actual");
  return r;
}

// Entries that fail check_record are dropped one by one; a missing file or an unexpected shape
// gives an empty archive.
std::vector<ArchiveRecord> load_archive(const std::string& path) {
  std::vector<ArchiveRecord> out;
  const json doc = read_json_file(path, json::object());
  if (!doc.is_object()) return out;
  auto ev = doc.find("events");
  if (ev == doc.end() || !ev->is_array()) return out;
  for (const auto& e : *ev)
    if (auto r = check_record(e)) out.push_back(std::move(*r));
  return out;
}

namespace {
// Orders by the same fields that form the key, so two lists with the same records compare equal
// whatever order they came in.
void sort_records(std::vector<ArchiveRecord>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ArchiveRecord& a, const ArchiveRecord& b) {
    return std::tie(a.ts, a.currency, a.title) < std::tie(b.ts, b.currency, b.title);
  });
}
}  // namespace

// Merges a fetched calendar into the archive and returns how many high-impact records are new or
// altered. Records that are dropped cause a rewrite but do not count, so 0 does not mean that the
// file stayed as it was.
int archive_calendar(const json& events, const std::string& path, int64_t now_ms) {
  const int64_t cutoff = now_ms - static_cast<int64_t>(HISTORY_KEEP_DAYS) * DAY_MS;
  std::vector<ArchiveRecord> fetched;
  if (events.is_array())
    for (const auto& e : events)
      if (auto r = check_record(e)) fetched.push_back(std::move(*r));
  // A fetch with no usable record says nothing about any span, so the archive is left alone.
  if (fetched.empty()) return 0;
  int64_t lo = fetched.front().ts, hi = fetched.front().ts;
  // The span covers records of every impact, not just high ones, so an archived event that was
  // downgraded still lies inside it and is removed. Old records outside the span are kept until
  // the cutoff.
  for (const auto& r : fetched) lo = std::min(lo, r.ts), hi = std::max(hi, r.ts);
  std::map<std::string, ArchiveRecord> fresh;
  for (const auto& r : fetched)
    if (r.impact == "high" && r.ts >= cutoff) fresh[r.key()] = r;

  std::vector<ArchiveRecord> old = load_archive(path);
  std::map<std::string, ArchiveRecord> old_by_key;
  for (const auto& r : old) old_by_key[r.key()] = r;
  std::map<std::string, ArchiveRecord> rows_by_key;
  for (const auto& r : old) {
    if (r.ts < cutoff) continue;
    const bool in_span = r.ts >= lo && r.ts <= hi;
    if (in_span && !fresh.count(r.key())) continue;  // moved or cancelled: the fetch decides its span
    rows_by_key[r.key()] = r;
  }
  int changed = 0;
  for (const auto& [k, r] : fresh) {
    auto it = old_by_key.find(k);
    // The key holds only time, currency and title, so a newly published actual value is an
    // alteration of the same record, while a moved time makes a new one.
    if (it == old_by_key.end() || !(it->second == r)) ++changed;
    rows_by_key[k] = r;
  }
  std::vector<ArchiveRecord> rows;
  for (auto& [k, r] : rows_by_key) rows.push_back(std::move(r));
  sort_records(rows);
  sort_records(old);
  // Spares the write when nothing differs. Both lists were sorted first, because this comparison
  // depends on order.
  if (rows == old) return 0;
  json list = json::array();
  for (const auto& r : rows) list.push_back(to_json(r));
  write_json_file(path, json{{"version", 1}, {"updatedAt", now_ms}, {"events", std::move(list)}});
  return changed;
}

// --- day table -----------------------------------------------------------------

std::vector<DayRow> day_table(const json& day_ranges) {
  // Reads each day's range, bounds and date, sorts the days, then sets each day's range against
  // the median of the days before it. Later steps rely on this date order.
  std::vector<DayRow> rows;
  if (!day_ranges.is_array()) return rows;
  auto bound = [](const json& obj, const char* key, const char* alt) -> std::optional<int64_t> {
    auto it = obj.find(key);
    // The second name is tried only if the first key is absent, not if its value is unusable. A
    // bound of 0 counts as missing.
    if (it == obj.end()) it = obj.find(alt);
    if (it == obj.end()) return std::nullopt;
    const auto d = finite_number(*it);
    if (!d || *d == 0 || std::fabs(*d) > 9e18) return std::nullopt;
    return static_cast<int64_t>(*d);
  };
  for (const auto& o : day_ranges) {
    if (!o.is_object()) continue;
    DayRow r;
    if (auto it = o.find("range"); it != o.end()) r.range = finite_number(*it);
    // Without a usable range the day's high minus low is taken, and only if both are numbers.
    if (!r.range) {
      auto h = o.find("h"), l = o.find("l");
      if (h != o.end() && l != o.end()) {
        const auto hv = finite_number(*h), lv = finite_number(*l);
        if (hv && lv) r.range = *hv - *lv;
      }
    }
    r.lo = bound(o, "s0", "start");
    r.hi = bound(o, "s1", "end");
    r.date = text_of(o, "date");
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const DayRow& a, const DayRow& b) {
    return std::make_pair(a.date, a.lo.value_or(0)) < std::make_pair(b.date, b.lo.value_or(0));
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<double> earlier;
    // The window counts rows before day i, usable or not, and never includes the day itself. The
    // test on i keeps the unsigned subtraction from wrapping on the first rows.
    for (size_t j = i > static_cast<size_t>(REACTION_LOOKBACK) ? i - REACTION_LOOKBACK : 0; j < i; ++j)
      if (rows[j].range && *rows[j].range > 0) earlier.push_back(*rows[j].range);
    if (!rows[i].range || earlier.size() < static_cast<size_t>(REACTION_MIN_DAYS)) continue;
    const double med = median(earlier);
    if (med == 0) continue;
    // A range of 30 after a median of 20 gives 1.5. Days with too few earlier ranges, or a median
    // of 0, keep no reaction.
    rows[i].reaction = pyfmt::round_to(*rows[i].range / med, 2);
  }
  return rows;
}

// Finds the row whose price reaction belongs to a moment or a date. The time decides if it is
// given and some rows have both bounds; otherwise the date does, taken from the time if there is
// one. Nothing is returned outside the table.
std::optional<size_t> trading_day(const std::vector<DayRow>& rows, std::optional<int64_t> ts, std::string_view date) {
  std::string day{date};
  if (ts) {
    std::vector<size_t> bounded;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].lo && rows[i].hi) bounded.push_back(i);
    if (!bounded.empty()) {
      for (size_t i : bounded)
        if (*rows[i].lo <= *ts && *ts < *rows[i].hi) return i;
      if (*ts < *rows[bounded.front()].lo || *ts >= *rows[bounded.back()].hi) return std::nullopt;
      // The moment lies in a gap between days, such as a weekend, and goes to the first row that
      // starts after it.
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].lo && *rows[i].lo > *ts) return i;
      return std::nullopt;
    }
    day = macro_calendar::et_date(*ts);
  }
  if (day.empty() || rows.empty()) return std::nullopt;
  // Dates are compared as text, which matches time order for year-month-day. With rows for
  // 2025-01-03 and 2025-01-06, the 4th falls to the row of the 6th.
  if (day < rows.front().date || day > rows.back().date) return std::nullopt;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].date >= day) return i;
  return std::nullopt;
}

// --- markers -------------------------------------------------------------------

json to_json(const NewsMarker& m) {
  // An absent time, score or reaction is written as null, so the keys are the same for each
  // marker. Priority and exclusion are left out.
  return {{"id", m.id},
          {"kind", m.kind},
          {"ts", m.ts ? json(*m.ts) : json(nullptr)},
          {"date", m.date},
          {"timed", m.timed},
          {"title", m.title},
          {"detail", m.detail},
          {"tier", m.tier},
          {"score", m.score ? json(*m.score) : json(nullptr)},
          {"reaction", m.reaction ? json(*m.reaction) : json(nullptr)},
          {"source", m.source},
          {"url", m.url}};
}

// Limits the text to n code points, dots included, going back to the last blank if that keeps more
// than n / 2. "interest rate decision" with n = 15 is cut to "interest rat", then to "interest",
// and gives "interest...".
std::string shorten(std::string_view text, size_t n) {
  if (pyfmt::cp_len(text) <= n) return std::string{text};
  std::string cut = pyfmt::cp_prefix(text, std::max<size_t>(1, n >= 3 ? n - 3 : 1));
  const size_t blank = cut.rfind(' ');
  if (blank != std::string::npos && pyfmt::cp_len(std::string_view(cut).substr(0, blank)) > n / 2) cut.resize(blank);
  return rstrip_chars(std::move(cut), " ,;:-") + "...";
}

// Carries the tier over and sets no score; select_important keeps this kind without looking at
// points.
NewsMarker macro_marker(const macro_calendar::MacroMarker& m) {
  NewsMarker out;
  out.id = m.id;
  out.kind = "macro";
  out.ts = m.ts;
  out.date = m.date;
  out.timed = true;
  out.title = m.title;
  std::vector<std::string> parts;
  if (!m.ref.empty()) parts.push_back(m.ref);
  if (m.press_time)
    parts.push_back("statement " + m.time + " ET, press conference " + *m.press_time + " ET");
  else
    parts.push_back(m.time + " ET");
  if (!m.note.empty()) parts.push_back(m.note);
  out.detail = join(parts, SEP);
  out.tier = m.tier;
  out.source = m.source;
  out.url = m.url;
  return out;
}

NewsMarker calendar_marker(const ArchiveRecord& r) {
  NewsMarker out;
  // Built from the record's key, so the id survives a new forecast or actual value but changes if
  // the event moves.
  out.id = "cal:" + sha1_hex(r.key(), 12);
  out.kind = "calendar";
  out.ts = r.ts;
  out.date = macro_calendar::et_date(r.ts);
  out.timed = true;
  out.title = r.currency + " " + r.title;
  std::vector<std::string> parts{r.currency + " high impact"};
  if (!r.actual.empty()) parts.push_back("actual " + r.actual);
  if (!r.forecast.empty()) parts.push_back("forecast " + r.forecast);
  if (!r.previous.empty()) parts.push_back("previous " + r.previous);
  out.detail = join(parts, SEP);
  const std::string lower = pyfmt::lower_ascii(r.title);
  // Tier 2 unless the title holds one of the listed words: "Core CPI m/m" becomes tier 1.
  out.tier = 2;
  for (const char* w : TIER1_WORDS)
    if (has_whole_word(lower, w)) out.tier = 1;
  out.source = std::string{CAL_SOURCE};
  return out;
}

// The rank is points and priority; it is computed here only if the caller passes none. No time is
// set, so the marker is matched to a trading day by its date.
NewsMarker wiki_marker(std::string_view day, const WikiItem& item, std::optional<std::pair<int, int>> rank) {
  const auto [points, prio] = rank ? *rank : wiki_rank(item);
  NewsMarker out;
  out.id = item.id;
  out.kind = "wiki";
  out.date = std::string{day};
  out.timed = false;
  out.title = pyfmt::cp_len(item.text) > WIKI_TEXT_MAX
                  ? rstrip_space(pyfmt::cp_prefix(item.text, WIKI_TEXT_MAX - 3)) + "..."
                  : item.text;
  std::vector<std::string> parts;
  if (!item.section.empty()) parts.push_back(item.section);
  if (const std::string t = join(item.topics, " > "); !t.empty()) parts.push_back(t);
  if (const std::string o = join(item.outlets, ", "); !o.empty()) parts.push_back(o);
  out.detail = join(parts, SEP);
  out.tier = points >= 9 ? 1 : 2;
  out.score = points;
  out.source = std::string{WIKI_ATTRIBUTION};
  // wiki_page_url throws for a malformed day; the marker is then kept without a link.
  try {
    out.url = wiki_page_url(day);
  } catch (const std::exception&) {
    out.url = "";
  }
  out.prio = prio;
  return out;
}

// Carries the exclusion along, which keeps the entry out of merging and selection. An item without
// a link points to the feed.
NewsMarker wh_marker(const WhiteHouseItem& item, const WhScore& score, int prio) {
  NewsMarker out;
  out.id = item.id;
  out.kind = "whitehouse";
  out.ts = item.ts;
  out.date = macro_calendar::et_date(item.ts);
  out.timed = true;
  out.title = item.title;
  std::vector<std::string> parts;
  for (const auto& c : item.categories)
    if (pyfmt::lower_ascii(c) != "presidential actions") parts.push_back(c);
  out.detail = join(parts, SEP);
  out.tier = score.points >= 6 ? 1 : 2;
  out.score = score.points;
  out.source = std::string{WH_SOURCE};
  out.url = item.link.empty() ? wh_feed_url() : item.link;
  out.prio = prio;
  out.excluded = score.excluded;
  return out;
}

// Tells whether a scheduled event already accounts for this moment: within a minute either side,
// or up to 30 minutes after an "fomc" event. After one at 14:00, an entry at 14:30 is covered and
// one at 14:31 is not.
bool macro_covers(const std::vector<macro_calendar::MacroMarker>& macros, int64_t ts) {
  for (const auto& m : macros) {
    if (std::llabs(m.ts - ts) <= 60'000) return true;
    if (m.key == "fomc" && ts - m.ts >= 0 && ts - m.ts <= 1'800'000) return true;
  }
  return false;
}

// Joins scored entries published close together into one marker each. Entries that are excluded or
// have no points pass through unchanged and come first, so the result is not in time order.
std::vector<NewsMarker> merge_same_minute(const std::vector<NewsMarker>& markers) {
  std::vector<NewsMarker> out, scored;
  for (const auto& m : markers) {
    if (points_of(m) <= 0 || !m.excluded.empty())
      out.push_back(m);
    else
      scored.push_back(m);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const NewsMarker& a, const NewsMarker& b) {
    return std::make_pair(ts_of(a), a.id) < std::make_pair(ts_of(b), b.id);
  });
  std::vector<std::vector<NewsMarker>> groups;
  for (auto& m : scored) {
    // Measured from the group's first entry, not its latest, so a steady trickle cannot stretch a
    // group. With a 60 s window, entries at 0, 40 and 80 s form two groups.
    if (!groups.empty() && ts_of(m) - ts_of(groups.back().front()) < WH_MERGE_MS)
      groups.back().push_back(std::move(m));
    else
      groups.push_back({std::move(m)});
  }
  for (auto& g : groups) {
    if (g.size() == 1) {
      out.push_back(std::move(g.front()));
      continue;
    }
    std::vector<NewsMarker> ranked = g;
    std::stable_sort(ranked.begin(), ranked.end(), [](const NewsMarker& a, const NewsMarker& b) {
      return std::make_tuple(-points_of(a), prio_of(a), a.title, a.id) <
             std::make_tuple(-points_of(b), prio_of(b), b.title, b.id);
    });
    // The entry with most points, then lowest priority number, supplies id, link, score and tier;
    // only time, date, title and detail are rebuilt.
    NewsMarker merged = ranked.front();
    int64_t earliest = ts_of(g.front());
    for (const auto& m : g) earliest = std::min(earliest, ts_of(m));
    merged.ts = earliest;
    merged.date = macro_calendar::et_date(earliest);
    const std::string suffix = " (+" + std::to_string(g.size() - 1) + " more)";
    // Room for the suffix is taken off the limit first, so " (+2 more)" is never cut away.
    merged.title = shorten(ranked.front().title, WH_TITLE_MAX - pyfmt::cp_len(suffix)) + suffix;
    std::vector<std::string> parts;
    std::set<std::string> seen;
    for (const auto& m : ranked)
      for (auto& p : split_sep(m.detail))
        if (seen.insert(p).second) parts.push_back(p);
    std::vector<std::string> also;
    for (size_t i = 1; i < ranked.size(); ++i) also.push_back(shorten(ranked[i].title, WH_ALSO_MAX));
    parts.push_back("also: " + join(also, "; "));
    merged.detail = join(parts, SEP);
    out.push_back(std::move(merged));
  }
  return out;
}

// Attaches each marker's price reaction, then filters. Macro and calendar markers all stay; the
// scored kinds must reach their rule's points and then compete within one trading day.
std::vector<NewsMarker> select_important(const std::vector<NewsMarker>& markers, const json& day_ranges) {
  const std::vector<DayRow> rows = day_table(day_ranges);
  std::vector<NewsMarker> selected;
  std::map<std::pair<std::string, std::string>, std::vector<NewsMarker>> buckets;
  for (const auto& src : markers) {
    NewsMarker m = src;
    const auto idx = trading_day(rows, m.timed ? m.ts : std::nullopt, m.date);
    // Overwrites what the marker carried, so a marker outside the table ends up with no reaction.
    m.reaction = idx ? rows[*idx].reaction : std::nullopt;
    if (m.kind == "macro" || m.kind == "calendar") {
      selected.push_back(std::move(m));
      continue;
    }
    const Rule* rule = rule_of(m.kind);
    if (rule == nullptr || !m.excluded.empty()) continue;
    const int p = points_of(m);
    // A feed entry with 4 points passes on any day; one with 3 needs a reaction of at least
    // REACTION_MIN.
    const bool qualifies = p >= rule->alone || (m.reaction && *m.reaction >= REACTION_MIN && p >= rule->react);
    if (!qualifies) continue;
    // Grouping goes by trading day, so weekend entries share the limit of the next session; the
    // marker's own date is not changed.
    const std::string day = idx ? rows[*idx].date : m.date;
    buckets[{m.kind, day}].push_back(std::move(m));
  }
  for (auto& [key, bucket] : buckets) {
    std::stable_sort(bucket.begin(), bucket.end(), [](const NewsMarker& a, const NewsMarker& b) {
      return std::make_tuple(-points_of(a), prio_of(a), a.date, ts_of(a), a.id) <
             std::make_tuple(-points_of(b), prio_of(b), b.date, ts_of(b), b.id);
    });
    const Rule* rule = rule_of(key.first);
    // The best entry sets the limit for the whole bucket: with 9 points at the top, two wiki
    // markers may stay, otherwise one. The rule cannot be null, as only kinds with a rule reach a
    // bucket.
    const size_t cap = static_cast<size_t>(points_of(bucket.front()) >= rule->tier1 ? rule->per_day_tier1 : rule->per_day);
    for (size_t i = 0; i < bucket.size() && i < cap; ++i) selected.push_back(std::move(bucket[i]));
  }
  // Needed because the buckets were added after the markers kept at once. Within a date, markers
  // without a time come first, and the id settles ties, so equal input gives equal order.
  std::stable_sort(selected.begin(), selected.end(), [](const NewsMarker& a, const NewsMarker& b) {
    return std::make_tuple(a.date, ts_of(a), a.kind, a.id) < std::make_tuple(b.date, ts_of(b), b.kind, b.id);
  });
  return selected;
}

}  // namespace qzv::news_events
