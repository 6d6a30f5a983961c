// The economic calendar service: fetch, normalise, cache, filter and countdown.
#include "analytics/news.hpp"

#include <curl/curl.h>
#include <date/date.h>
#include <date/tz.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "analytics/macro_calendar.hpp"
#include "analytics/news_events.hpp"
#include "platform/curl_client.hpp"
#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"
#include "platform/u8path.hpp"

namespace qzv::news {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The machine's zone: TZ when it names a zone of the database, else the system's.
const date::time_zone* local_zone() {
  // The outer try also catches a throw from current_zone, so a caller gets a zone or nullptr and
  // has no exception to handle.
  try {
    if (auto tz = env::get_nonblank("TZ")) {
      std::string name = pyfmt::strip(*tz);
      // The POSIX form with a leading colon is accepted: ":Europe/Berlin" is looked up as
      // "Europe/Berlin".
      if (!name.empty() && name.front() == ':') name.erase(0, 1);
      // A TZ value that names no known zone is swallowed here, so control falls through to the
      // system's zone instead of to UTC.
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;  // no zone database: local time is UTC
  }
}

// Bounds are checked before any character is read, so parse_iso_ms can probe a position near or
// past the end and simply get false.
bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
// Needs a preceding digits() check on the same range, since it neither checks bounds nor rejects
// other characters. The callers read at most four digits, so int cannot overflow.
int num(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Anything but an array gives an empty list, and members that are not texts are skipped, so a
// mistyped setting narrows the list rather than throwing.
std::vector<std::string> upper_list(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& x : v)
    if (x.is_string()) out.push_back(pyfmt::upper_ascii(pyfmt::strip(x.get<std::string>())));
  return out;
}

// Upper-cases the list side alone, so the names passed in must already be in upper case.
bool has_any(const std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  for (const auto& c : list)
    for (auto n : names)
      if (pyfmt::upper_ascii(c) == n) return true;
  return false;
}

std::string last_segment(const std::string& url) {
  std::string path = url;
  if (const size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // word is not replaced again. The searched word must not be empty, or the loop would keep
    // matching.
    at += to.size();
  }
  return s;
}

// The short form for the countdown. It carries the same four keys as builtin_next, so a reader of
// next_event handles both sources alike.
json event_json(const CalendarEvent& e) {
  return {{"ts", e.ts}, {"title", e.title}, {"impact", e.impact}, {"currency", e.currency}};
}

// Lives on the stack of fetch_calendar and is filled by on_body while perform() runs.
struct Transfer {
  std::string body;
  bool too_big = false;
};

// The libcurl write callback. Returning fewer bytes than were offered makes libcurl abort the
// transfer, and too_big records that the size limit was the cause. The limit is tested before
// appending, so the body does not grow past MAX_BODY_BYTES.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > MAX_BODY_BYTES) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

std::string store_text(const json& v) {
  json_out::Style st;
  st.ensure_ascii = true;
  st.allow_nan = false;
  return json_out::dump(v, st);
}

}  // namespace

// --- values --------------------------------------------------------------------

int impact_rank(std::string_view impact) {
  // The comparison is exact and in lower case, so callers lower the word first: "High" would rank
  // 1, not 3.
  if (impact == "holiday") return 0;
  if (impact == "low") return 1;
  if (impact == "medium") return 2;
  if (impact == "high") return 3;
  return 1;
}

// The full record, shared by the cache file, the archive and the payload. Its keys must stay in
// step with event_from_json, or cached fields would read back as empty.
json to_json(const CalendarEvent& e) {
  return {{"ts", e.ts},           {"title", e.title},       {"currency", e.currency}, {"impact", e.impact},
          {"rank", e.rank},       {"forecast", e.forecast}, {"previous", e.previous}, {"actual", e.actual}};
}

// An integer ts is the one field a record must have. The rest is optional, so a cache record that
// lacks some fields still loads.
std::optional<CalendarEvent> event_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto ts = j.find("ts");
  if (ts == j.end() || !ts->is_number_integer()) return std::nullopt;
  CalendarEvent e;
  e.ts = ts->get<int64_t>();
  // A missing field and a field of another type both read as the empty text.
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  e.title = text("title");
  e.currency = text("currency");
  e.impact = text("impact");
  auto rank = j.find("rank");
  // A record without an integer rank gets it from its impact word, so filtering by rank still
  // works for it.
  e.rank = rank != j.end() && rank->is_number_integer() ? rank->get<int>() : impact_rank(e.impact);
  e.forecast = text("forecast");
  e.previous = text("previous");
  e.actual = text("actual");
  return e;
}

std::string value_text(const json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  // True gives Python's spelling "True", while false counts as no value.
  if (v->is_boolean()) return v->get<bool>() ? "True" : "";
  // The unsigned test has to come first, because nlohmann's is_number_integer is also true for
  // unsigned numbers and a value above the int64 range would be misread as signed.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return pyfmt::int_repr(v->get<int64_t>());
  if (v->is_number_float()) return pyfmt::float_repr(v->get<double>());
  // Just arrays and objects get this far: empty ones count as no value, filled ones throw, which
  // makes normalise reject the whole document.
  if (v->empty()) return "";
  throw std::invalid_argument("a calendar value has no text form");
}

// Reads from left to right with `at` as the cursor: date, optional time, optional offset. Ranges
// are checked after the syntax, and the civil time is then turned into UTC.
std::optional<int64_t> parse_iso_ms(std::string_view in) {
  std::string s = pyfmt::strip(in);
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s = s.substr(0, s.size() - 1) + "+00:00";
  const std::string_view t = s;
  // The size test stands before t[4] and t[7] are read, and the short-circuit order keeps a short
  // text from being indexed past its end.
  if (!digits(t, 0, 4) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2))
    return std::nullopt;
  const int y = num(t, 0, 4), mo = num(t, 5, 2), d = num(t, 8, 2);
  int hh = 0, mi = 0, ss = 0;
  int64_t micros = 0;
  size_t at = 10;
  // A date alone means midnight. Minutes, seconds and fraction are each optional as well, so
  // "2024-05-01T12" reads as 12:00:00.
  if (at < t.size() && (t[at] == 'T' || t[at] == ' ')) {
    ++at;
    if (!digits(t, at, 2)) return std::nullopt;
    hh = num(t, at, 2);
    at += 2;
    if (at < t.size() && t[at] == ':') {
      if (!digits(t, at + 1, 2)) return std::nullopt;
      mi = num(t, at + 1, 2);
      at += 3;
      if (at < t.size() && t[at] == ':') {
        if (!digits(t, at + 1, 2)) return std::nullopt;
        ss = num(t, at + 1, 2);
        at += 3;
        if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
          ++at;
          size_t n = 0;
          int64_t frac = 0;
          while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            // Digits after the sixth are consumed but do not count, which keeps frac below one
            // million however long the fraction is.
            if (n < 6) frac = frac * 10 + (t[at] - '0');
            ++n;
            ++at;
          }
          if (n == 0) return std::nullopt;
          // Scales a short fraction to microseconds: ".5" gives 5, then five multiplications make
          // it 500000, which ends as 500 ms.
          for (size_t k = std::min<size_t>(n, 6); k < 6; ++k) frac *= 10;
          micros = frac;
        }
      }
    }
  }
  // Stays empty when the text names no offset, which must be told apart from an explicit +00:00:
  // the first means local time, the second UTC.
  std::optional<int64_t> offset_s;
  if (at < t.size()) {
    const char sign = t[at];
    if (sign != '+' && sign != '-') return std::nullopt;
    ++at;
    if (!digits(t, at, 2)) return std::nullopt;
    int oh = num(t, at, 2), om = 0, os = 0;
    at += 2;
    // Colons within the offset are optional, so "+05:30" and "+0530" both give 19800 seconds.
    if (at < t.size() && t[at] == ':') ++at;
    if (at < t.size()) {
      if (!digits(t, at, 2)) return std::nullopt;
      om = num(t, at, 2);
      at += 2;
      if (at < t.size() && t[at] == ':') ++at;
      if (at < t.size()) {
        if (!digits(t, at, 2)) return std::nullopt;
        os = num(t, at, 2);
        at += 2;
      }
    }
    // Text left over behind the offset makes the whole value unreadable.
    if (at != t.size() || oh > 23 || om > 59 || os > 59) return std::nullopt;
    offset_s = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60 + os);
  }
  // A leap second written as :60 is refused, as is hour 24.
  if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Refuses days the month does not have, such as 30 February, before they are converted to a day
  // count.
  if (!ymd.ok()) return std::nullopt;
  // Seconds since the epoch as if the written time were UTC; the offset or the zone corrects it
  // below.
  const int64_t civil = date::sys_days{ymd}.time_since_epoch().count() * 86400 + hh * 3600 + mi * 60 + ss;
  int64_t secs = civil;
  if (offset_s) {
    // The offset is how far local time is ahead of UTC, so it is subtracted: 00:00 at -05:00 has
    // offset -18000 and becomes 05:00 UTC.
    secs = civil - *offset_s;
  } else if (const date::time_zone* tz = local_zone()) {
    try {
      const date::local_seconds ls{std::chrono::seconds{civil}};
      // The explicit choice settles the hour that occurs twice when clocks go back: the first
      // occurrence is taken. Without it such a time would throw.
      secs = tz->to_sys(ls, date::choose::earliest).time_since_epoch().count();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The fraction is never negative and is added forwards, also before 1970: -1 s with .5 gives
  // -500 ms.
  return secs * 1000 + micros / 1000;
}

// Strictness differs by kind of damage: a wrong structure throws and loses the whole document,
// while an unreadable date loses just its own entry.
std::vector<CalendarEvent> normalise(const json& doc) {
  if (!doc.is_array()) throw std::invalid_argument("the calendar is not a list");
  std::vector<CalendarEvent> out;
  for (const auto& o : doc) {
    if (!o.is_object()) throw std::invalid_argument("a calendar entry is not an object");
    auto field = [&](const char* k) -> const json* {
      auto it = o.find(k);
      return it == o.end() ? nullptr : &*it;
    };
    const auto ms = parse_iso_ms(value_text(field("date")));
    // A time of exactly 0 is treated like a missing date.
    if (!ms || *ms == 0) continue;
    CalendarEvent e;
    e.ts = *ms;
    e.title = pyfmt::strip(value_text(field("title")));
    // The key "country" wins whenever it is present, even if its value is null; "currency" is read
    // when that key is absent. Upper case is needed because filtered compares codes exactly.
    e.currency = pyfmt::upper_ascii(pyfmt::strip(value_text(o.contains("country") ? field("country") : field("currency"))));
    e.impact = pyfmt::lower_ascii(pyfmt::strip(value_text(field("impact"))));
    // The default is set before the rank is derived, so word and rank agree.
    if (e.impact.empty()) e.impact = "low";
    e.rank = impact_rank(e.impact);
    e.forecast = value_text(field("forecast"));
    e.previous = value_text(field("previous"));
    e.actual = value_text(field("actual"));
    out.push_back(std::move(e));
  }
  // Stable, so events at the same time keep the order of the source.
  std::stable_sort(out.begin(), out.end(), [](const CalendarEvent& a, const CalendarEvent& b) { return a.ts < b.ts; });
  return out;
}

// The shipped dates are all handed out as USD, so a list with neither USD nor ALL gets null, and
// so does an empty list. Tiers other than high and medium are passed over.
json builtin_next(int64_t ms, const std::vector<std::string>& currencies) {
  if (!has_any(currencies, {"USD", "ALL"})) return nullptr;
  for (const auto& m : macro_calendar::upcoming(ms + 1, 8)) {
    const std::string impact = macro_calendar::impact_of(m.tier);
    if (impact == "high" || impact == "medium")
      return {{"ts", m.ts}, {"title", m.title}, {"impact", impact}, {"currency", "USD"}};
  }
  return nullptr;
}

FetchAnswer fetch_calendar(const std::string& url, double timeout_s) {
  FetchAnswer a;
  // A redirect is an answer outside 2xx: its target is never asked.
  curl_client::Get get({"http,https", timeout_s, "QZV/" + std::string{config::QZV_VERSION}});
  if (!get) {
    a.error = "network";
    return a;
  }
  Transfer t;
  get.url(url);
  get.on_body(&on_body, &t);
  const CURLcode rc = get.perform();
  a.status = static_cast<int>(get.status());
  // Tested before rc, because the aborted write also makes perform() fail and would otherwise be
  // reported as "network".
  if (t.too_big) {
    a.error = "too large";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    a.error = "timeout";
  } else if (rc != CURLE_OK) {
    a.error = "network";
  } else {
    // The body is handed over after a complete transfer, so a caller does not see a truncated
    // document. The status stays set even beside an error.
    a.body = std::move(t.body);
  }
  return a;
}

// --- the service ---------------------------------------------------------------

struct NewsService::Task {
  // The timer serves as an event, not as a delay: it is set to the end of time and wakes its
  // waiter when cancelled.
  explicit Task(const asio::any_io_executor& ex) : ended(ex) { ended.expires_at(std::chrono::steady_clock::time_point::max()); }
  asio::cancellation_signal signal;
  asio::steady_timer ended;
  bool done = false;
};

// Settings and pool are held as plain pointers and not owned, so both must outlive the service.
NewsService::NewsService(NewsServiceConfig config) : cfg_(std::move(config)) {
  if (cfg_.settings == nullptr || cfg_.pool == nullptr)
    throw std::invalid_argument("the calendar service needs the settings and the worker pool");
  auto s = std::make_shared<State>();
  s->status = "not loaded";
  // A first state must exist before anything else runs, because set_status copies *state_ and the
  // readers dereference it. load_cache then replaces it if the cache is usable.
  state_ = s;
  load_cache();
}

// Does not stop the loop. The coroutine of run() works on this object, so stop() must have been
// awaited before the service goes away.
NewsService::~NewsService() = default;

int64_t NewsService::now() const { return cfg_.clock ? cfg_.clock() : system_now_ms(); }

// Consent fails closed: a missing callback and a throwing one both count as refusal.
bool NewsService::allowed() const {
  if (!cfg_.consent) return false;
  try {
    return cfg_.consent();
  } catch (const std::exception&) {
    return false;
  }
}

// Hands out the pointer under the lock and lets the caller read without it. A caller that keeps
// the pointer keeps its snapshot, whatever is installed afterwards.
std::shared_ptr<const NewsService::State> NewsService::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void NewsService::install(std::shared_ptr<const State> s) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(s);
}

// Copy, change and replace happen under one lock, so a state installed meanwhile is not
// overwritten by an older copy. Events and fetch time carry over, which is why "offline" still
// leaves the last events in place. It assigns state_ directly, since install would lock the same
// mutex again.
void NewsService::set_status(std::string status) {
  std::lock_guard lock(state_mu_);
  auto s = std::make_shared<State>(*state_);
  s->status = std::move(status);
  state_ = std::move(s);
}

std::vector<CalendarEvent> NewsService::events() const { return state()->events; }
int64_t NewsService::fetched_at() const { return state()->fetched_at; }
std::string NewsService::status() const { return state()->status; }

// Every early return leaves the constructor's "not loaded" state standing.
void NewsService::load_cache() {
  const auto text = fsutil::read_file(cfg_.data_dir / CACHE_FILE);
  if (!text) return;
  json doc;
  try {
    doc = json_out::parse(*text, true, true);
  } catch (const std::exception&) {
    return;
  }
  if (!doc.is_object()) return;
  auto fa = doc.find("fetched_at");
  if (fa == doc.end() || !fa->is_number() || fa->is_boolean()) return;
  auto s = std::make_shared<State>();
  const double f = fa->get<double>();
  // Checked before the cast below, since converting infinity or NaN to an integer is undefined.
  if (!std::isfinite(f)) return;
  // An integer is read as such, because a double holds whole numbers exactly only up to 2^53.
  s->fetched_at = fa->is_number_integer() ? fa->get<int64_t>() : static_cast<int64_t>(f);
  // Records that cannot be read are skipped one by one; the rest of the cache still loads.
  if (auto ev = doc.find("events"); ev != doc.end() && ev->is_array())
    for (const auto& e : *ev)
      if (auto ce = event_from_json(e)) s->events.push_back(std::move(*ce));
  // Kept when the time cannot be formatted, so the events load all the same with status "cache
  // from ?".
  std::string when = "?";
  try {
    const date::sys_time<std::chrono::milliseconds> tp{std::chrono::milliseconds{s->fetched_at}};
    const auto secs = date::floor<std::chrono::minutes>(tp);
    if (const date::time_zone* tz = local_zone())
      when = date::format("%Y-%m-%d %H:%M", tz->to_local(secs));
    else
      when = date::format("%Y-%m-%d %H:%M", secs);
  } catch (const std::exception&) {
  }
  s->status = "cache from " + when;
  install(std::move(s));
}

awaitable<void> NewsService::write_files(std::shared_ptr<const State> s) {
  // The job holds the state by shared pointer, so the events stay alive on the worker. Each file
  // has its own lock and its own try, so a failed cache write does not keep the archive from being
  // updated.
  auto job = [this, s] {
    {
      // Written in place: a damaged cache reads as "not loaded" at the next start.
      std::lock_guard lock(cache_mu_);
      if (cfg_.write_hook) cfg_.write_hook(CACHE_FILE);
      try {
        json list = json::array();
        for (const auto& e : s->events) list.push_back(to_json(e));
        const std::string bytes = store_text(json{{"fetched_at", s->fetched_at}, {"events", std::move(list)}});
        // Takes the error of the directory creation so that it does not throw; the write is then
        // attempted anyway.
        std::error_code ec;
        std::filesystem::create_directories(cfg_.data_dir, ec);
        std::ofstream out(cfg_.data_dir / CACHE_FILE, std::ios::binary | std::ios::trunc);
        out << bytes;
      } catch (const std::exception&) {
        // A failed cache write is ignored: the events still serve from memory.
      }
    }
    {
      std::lock_guard lock(archive_mu_);
      if (cfg_.write_hook) cfg_.write_hook(news_events::HISTORY_FILE);
      try {
        json list = json::array();
        for (const auto& e : s->events) list.push_back(to_json(e));
        news_events::archive_calendar(list, u8path::to_utf8(cfg_.data_dir / news_events::HISTORY_FILE), s->fetched_at);
      } catch (const std::exception& e) {
        log::get("qzv.news")->warn("calendar archive failed: {}", e.what());
      }
    }
    return true;
  };
  co_await tasks::on_worker(*cfg_.pool, job);
}

// A false result changes the status alone and keeps the events already held. On success the order
// is fetch, merge, sort, write, install.
awaitable<bool> NewsService::refresh() {
  const config::Settings& st = *cfg_.settings;
  if (!st.flag("news_enabled")) {
    set_status("disabled");
    co_return false;
  }
  if (!allowed()) {
    set_status(std::string{NO_CONSENT_STATUS});
    co_return false;
  }
  const std::string url = st.str("news_url");
  std::vector<std::string> urls{url};
  // The second week is derived from the address: ".../cal_thisweek.json" also asks for
  // ".../cal_nextweek.json". An address without that word is fetched alone.
  if (url.find("thisweek") != std::string::npos) urls.push_back(replace_all(url, "thisweek", "nextweek"));

  std::vector<CalendarEvent> merged;
  // Maps an event's key to its position in merged, so a repeat can be replaced where it stands.
  std::map<std::string, size_t> index;
  std::vector<std::string> errors;
  for (const std::string& u : urls) {
    // Asked again before each request, because consent may be withdrawn while the previous one was
    // awaited. What was merged until then is still used.
    if (!allowed()) break;
    const std::string label = last_segment(u);
    auto fetch = cfg_.fetch;
    // Function and address are captured by value, so the job on the worker refers to nothing in
    // this coroutine.
    auto job = [fetch, u] { return fetch ? fetch(u) : fetch_calendar(u); };
    const FetchAnswer a = co_await tasks::on_worker(*cfg_.pool, job);
    // Without a response there is no status to show, so the error's name is used: "cal.json
    // timeout" against "cal.json 404" below. An oversized body can come with status 200, which
    // would mislead, so it is named here too.
    if (!a.error.empty() && (a.status == 0 || a.error == "too large")) {
      errors.push_back(label + " " + a.error);
      continue;
    }
    if (a.status < 200 || a.status >= 300 || !a.error.empty()) {
      errors.push_back(label + " " + std::to_string(a.status));
      continue;
    }
    try {
      // normalise returns the complete list before the loop starts, so a document that throws
      // there adds no events at all.
      for (auto& e : normalise(json_out::parse(a.body, true, true))) {
        const std::string key = pyfmt::int_repr(e.ts) + "|" + e.currency + "|" + e.title;
        if (auto it = index.find(key); it != index.end()) {
          // The later document wins: an event listed in both weeks keeps the values from the
          // second.
          merged[it->second] = std::move(e);
        } else {
          index.emplace(key, merged.size());
          merged.push_back(std::move(e));
        }
      }
    } catch (const std::exception&) {
      // A body that cannot be parsed is reported by its 2xx status, as in "cal.json 200".
      errors.push_back(label + " " + std::to_string(a.status));
    }
  }
  auto joined = [&errors] {
    std::string out;
    for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e;
    return out;
  };
  if (merged.empty()) {
    set_status("offline - " + (errors.empty() ? std::string("no data") : joined()));
    co_return false;
  }
  // The two documents are sorted singly, not together, and next_event relies on the first match
  // being the earliest.
  std::stable_sort(merged.begin(), merged.end(), [](const CalendarEvent& a, const CalendarEvent& b) { return a.ts < b.ts; });
  auto s = std::make_shared<State>();
  s->fetched_at = now();
  s->status = "ok (" + std::to_string(merged.size()) + " events)";
  // One failed week does not discard the other: the status then reads like "ok (80 events),
  // partial: cal_nextweek.json 404".
  if (!errors.empty()) s->status += ", partial: " + joined();
  s->events = std::move(merged);
  // Readers see the new events after both file writes have been attempted, since the install waits
  // for the worker.
  co_await write_files(s);
  install(s);
  co_return true;
}

awaitable<void> NewsService::run() {
  for (;;) {
    try {
      co_await refresh();
    } catch (const boost::system::system_error& e) {
      // Cancellation ends the loop; any other failure becomes the status, and the loop tries again
      // after the sleep.
      if (e.code() == asio::error::operation_aborted) co_return;
      set_status(std::string("refresh failed: ") + e.what());
    } catch (const std::exception& e) {
      set_status(std::string("refresh failed: ") + e.what());
    }
    // Read anew each round, so a changed interval takes effect from the next sleep on.
    const int64_t minutes = cfg_.settings->integer("news_refresh_minutes", 30);
    // The cap avoids overflow in the multiplication: 30 gives 1800 s, zero or a negative value
    // gives 60 s, and anything above 1,000,000 minutes gives 60,000,000 s.
    const int64_t secs = std::max<int64_t>(MIN_REFRESH_S, minutes > 1'000'000 ? 60'000'000 : minutes * 60);
    if (!co_await tasks::sleep_for(std::chrono::seconds(secs))) co_return;
  }
}

// Does nothing while a loop is running; after the loop has ended or was stopped it can be started
// again.
void NewsService::start(asio::any_io_executor loop) {
  if (task_ && !task_->done) return;
  auto t = std::make_shared<Task>(loop);
  task_ = t;
  // The handler holds the Task, so signal and timer outlive the coroutine even after stop() has
  // taken task_. Setting done before the cancel lets stop() see the end whether or not it is
  // waiting yet.
  asio::co_spawn(loop, run(), asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr) {
                   t->done = true;
                   t->ended.cancel();
                 }));
}

awaitable<void> NewsService::stop() {
  // Taken out of the member first, so running() is false at once and a second stop() returns
  // without waiting.
  auto t = std::move(task_);
  task_.reset();
  if (!t || t->done) co_return;
  t->signal.emit(asio::cancellation_type::all);
  boost::system::error_code ec;
  // Asked again because the loop may end while the signal is emitted; its cancel would then have
  // found no waiter, and this wait would not end. The cancel completes the wait with an error,
  // which goes into ec instead of being thrown.
  if (!t->done) co_await t->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool NewsService::running() const { return task_ && !task_->done; }

// Known roots have fixed currencies, so " 6e " gives EUR and USD whatever the setting says; other
// roots use the setting.
std::vector<std::string> NewsService::currencies_for(std::string_view root) const {
  const std::string r = pyfmt::upper_ascii(pyfmt::strip(root));
  if (r == "NQ" || r == "ES" || r == "GC" || r == "CL") return {"USD"};
  if (r == "6E") return {"EUR", "USD"};
  return upper_list(cfg_.settings->get("news_currencies"));
}

// An empty currency list means the setting's list, and a bound of 0 means no limit on that side.
// Both bounds are inclusive.
std::vector<CalendarEvent> NewsService::filtered(const std::vector<std::string>& currencies,
                                                 std::optional<std::string> min_impact, int64_t from_ms,
                                                 int64_t to_ms) const {
  std::vector<std::string> wanted;
  for (const auto& c : currencies.empty() ? upper_list(cfg_.settings->get("news_currencies")) : currencies)
    wanted.push_back(pyfmt::upper_ascii(c));
  const bool all = std::find(wanted.begin(), wanted.end(), "ALL") != wanted.end();
  const std::string floor_word =
      pyfmt::lower_ascii(min_impact ? *min_impact : cfg_.settings->str("news_min_impact", "medium"));
  // An unknown word ranks 1, so it lets everything but holidays through.
  const int floor = impact_rank(floor_word);
  std::vector<CalendarEvent> out;
  for (const auto& e : state()->events) {
    if (!all && std::find(wanted.begin(), wanted.end(), e.currency) == wanted.end()) continue;
    if (e.rank < floor) continue;
    if (from_ms != 0 && e.ts < from_ms) continue;
    if (to_ms != 0 && e.ts > to_ms) continue;
    out.push_back(e);
  }
  return out;
}

json NewsService::next_event(std::string_view root, std::optional<int64_t> now_ms) const {
  const int64_t t = now_ms ? *now_ms : now();
  const auto cur = currencies_for(root);
  const auto st = state();
  if (allowed() && !st->events.empty()) {
    // The bounds of filtered are inclusive, so t + 1 excludes an event at this very moment. The
    // setting's minimum applies as well, so with "high" a medium event is not found here.
    for (const auto& e : filtered(cur, std::nullopt, t + 1, 0))
      if (e.impact == "high" || e.impact == "medium")
        return {{"ok", true}, {"source", "calendar"}, {"event", event_json(e)}};
    // The loaded calendar speaks for the time up to its last event, so shipped dates are sought
    // after that point. With events up to Friday and none left that match, a shipped date on
    // Wednesday is not offered.
    int64_t horizon = t;
    for (const auto& e : st->events) horizon = std::max(horizon, e.ts);
    json b = builtin_next(horizon, cur);
    if (!b.is_null()) return {{"ok", true}, {"source", "builtin"}, {"event", std::move(b)}};
    return {{"ok", true}, {"source", "calendar"}, {"event", nullptr}};
  }
  // Without consent or without loaded events, the countdown runs on the shipped dates alone.
  return {{"ok", true}, {"source", "builtin"}, {"event", builtin_next(t, cur)}};
}

json NewsService::payload(std::string_view root, int64_t hours) const {
  const int64_t t = now();
  const bool consent = allowed();
  const auto cur = currencies_for(root);
  const auto st = state();
  json events = json::array();
  if (consent)
    for (const auto& e : filtered(cur, std::nullopt, t - PAYLOAD_BACK_MS, t + hours * 3'600'000))
      events.push_back(to_json(e));
  std::string status = st->status;
  // The refusal replaces a status that could still speak of a cache or a fetch. With the calendar
  // disabled in the settings, the stored status stands.
  if (!consent && cfg_.settings->flag("news_enabled")) status = std::string{NO_CONSENT_STATUS};
  return {{"events", std::move(events)},
          {"consent", consent},
          {"status", status},
          {"fetchedAt", consent ? st->fetched_at : int64_t{0}},
          {"alertMinutes", cfg_.settings->get("news_alert_minutes")},
          {"minImpact", cfg_.settings->get("news_min_impact")},
          {"currencies", cur},
          {"now", t}};
}

}  // namespace qzv::news
