#pragma once
// The economic calendar: this week's and next week's events of the public weekly
// calendar (Fair Economy), kept in memory and in news_cache.json, refreshed on a
// timer while the seated account consents, filtered per market and handed to the
// chart's countdown, the calendar routes and the AI contexts. Without consent it
// hands out no calendar events at all: the calendar reads as off, never as stale.
//
// Threads: refresh, run, start and stop belong to the event loop; each request
// and each file write runs on a worker of the pool while the refresh waits. The
// installed state (events, fetch time, status) is one immutable value replaced
// whole, so payload, filtered and next_event may be read from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/json_out.hpp"

namespace qzv::news {

inline constexpr double FETCH_TIMEOUT_S = 20.0;
inline constexpr size_t MAX_BODY_BYTES = 8'388'608;
inline constexpr int64_t MIN_REFRESH_S = 60;
inline constexpr int64_t PAYLOAD_BACK_MS = 21'600'000;
inline constexpr std::string_view CACHE_FILE = "news_cache.json";
inline constexpr std::string_view NO_CONSENT_STATUS = "calendar off - allow Fair Economy (USA) first";

struct CalendarEvent {
  int64_t ts = 0;
  std::string title;
  std::string currency;
  std::string impact;
  int rank = 1;
  std::string forecast;
  std::string previous;
  std::string actual;
  bool operator==(const CalendarEvent&) const = default;
};
json to_json(const CalendarEvent& e);
std::optional<CalendarEvent> event_from_json(const json& j);  // a cache record

// holiday 0, low 1, medium 2, high 3; any other word 1.
int impact_rank(std::string_view impact);
// ISO 8601 date and time -> epoch ms (fraction below a millisecond cut); a trailing
// "Z" is +00:00, no offset is the machine's local zone. nullopt when unreadable.
std::optional<int64_t> parse_iso_ms(std::string_view text);
// The events of one source document, sorted by ts (stable). Throws
// std::invalid_argument when it is not an array of objects or a value has no text form.
std::vector<CalendarEvent> normalise(const json& doc);
// The text of a calendar value: missing, null, empty and false give "", a numeric
// zero its text ("0", "0.0"), texts stay as they are, numbers in the station's form.
std::string value_text(const json* v);

// The next shipped US date strictly after `ms` for these currencies, as
// {ts, title, impact, currency}, or null.
json builtin_next(int64_t ms, const std::vector<std::string>& currencies);

// One calendar request: the status (0 without a response), the body, and the short
// name of a failure without a response ("timeout", "network", "too large").
struct FetchAnswer {
  int status = 0;
  std::string body;
  std::string error;
};
// Synchronous (workers only): GET with a 20 s time-out, User-Agent "QZV/<version>",
// no redirect followed, certificates verified, the body cut at 8 MiB.
FetchAnswer fetch_calendar(const std::string& url, double timeout_s = FETCH_TIMEOUT_S);

struct NewsServiceConfig {
  const config::Settings* settings = nullptr;
  std::function<bool()> consent;  // empty: always refused
  std::filesystem::path data_dir;
  boost::asio::thread_pool* pool = nullptr;
  std::function<int64_t()> clock;  // wall clock in epoch ms; empty: the system clock
  std::function<FetchAnswer(const std::string& url)> fetch;  // empty: fetch_calendar
  // Tests: called with a file's write lock held ("news_cache.json", "news_history.json").
  std::function<void(std::string_view file)> write_hook;
};

class NewsService {
 public:
  explicit NewsService(NewsServiceConfig config);
  ~NewsService();
  NewsService(const NewsService&) = delete;
  NewsService& operator=(const NewsService&) = delete;

  // One fetch of the calendar; true when new events were installed.
  boost::asio::awaitable<bool> refresh();
  // The refresh loop: refresh, then sleep max(60 s, news_refresh_minutes).
  boost::asio::awaitable<void> run();
  void start(boost::asio::any_io_executor loop);
  boost::asio::awaitable<void> stop();
  bool running() const;

  std::vector<CalendarEvent> filtered(const std::vector<std::string>& currencies,
                                      std::optional<std::string> min_impact, int64_t from_ms, int64_t to_ms) const;
  std::vector<std::string> currencies_for(std::string_view root) const;
  json next_event(std::string_view root, std::optional<int64_t> now_ms = std::nullopt) const;
  json payload(std::string_view root, int64_t hours = 72) const;

  std::vector<CalendarEvent> events() const;
  int64_t fetched_at() const;
  std::string status() const;
  int64_t now() const;

 private:
  struct State {
    std::vector<CalendarEvent> events;
    int64_t fetched_at = 0;
    std::string status;
  };
  std::shared_ptr<const State> state() const;
  void install(std::shared_ptr<const State> s);
  void set_status(std::string status);
  bool allowed() const;
  void load_cache();
  boost::asio::awaitable<void> write_files(std::shared_ptr<const State> s);

  NewsServiceConfig cfg_;
  mutable std::mutex state_mu_;
  std::shared_ptr<const State> state_;
  // One writer per file: two refreshes finishing together write one after the other.
  std::mutex cache_mu_;
  std::mutex archive_mu_;
  struct Task;
  std::shared_ptr<Task> task_;  // event loop only
};

}  // namespace qzv::news
