#pragma once
// The news-marker service: keeps the caches of the Wikipedia day pages and the
// White House feed, fetches them in the background only while a window asks for
// news and only with the consent to each service, and answers the analytics
// window's markers of a market and a time window.
//
// Threads: the loop, its passes, demand, wake, start and stop run on the event
// loop; requests, readers, cache writes and the rank warm-up run on workers while
// the pass waits. The caches are changed only by the pass, on the loop, under the
// state mutex; payload_for runs on workers and works on copies taken under it.
// The rank memo and the archive memo share that mutex.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/news_events.hpp"
#include "core/config.hpp"

namespace qzv::news_events {

inline constexpr int64_t DEMAND_WINDOW_S = 7200;
inline constexpr int64_t REFRESH_S = 3600;
inline constexpr int64_t LOOP_TICK_S = 300;
inline constexpr int64_t DEFAULT_WINDOW_DAYS = 45;
inline constexpr int64_t CACHE_KEEP_DAYS = 70;
inline constexpr int64_t WIKI_FRESH_DAYS = 2;
inline constexpr size_t RANK_MEMO_MAX = 20'000;
inline constexpr std::string_view WIKI_CACHE_FILE = "news_wiki.json";
inline constexpr std::string_view WH_CACHE_FILE = "news_wh.json";
inline constexpr std::string_view CALENDAR_SERVICE = "calendar";

// USD and EUR for the euro and EUREX roots, USD for every other root.
std::vector<std::string> marker_currencies(std::string_view root);

struct WikiDay {
  int64_t fetched_at = 0;
  bool final = false;
  bool missing = false;
  std::vector<WikiItem> items;
};

struct NewsEventsConfig {
  const config::Settings* settings = nullptr;
  std::function<bool(std::string_view service)> consent;  // empty: every service refused
  std::filesystem::path data_dir;
  boost::asio::thread_pool* pool = nullptr;
  std::function<int64_t()> wall;  // epoch ms; empty: the system clock
  std::function<double()> mono;   // seconds; empty: the steady clock
  std::function<HttpResult(const std::string& url, double timeout_s)> http;  // empty: http_get
};

class NewsEventsService {
 public:
  explicit NewsEventsService(NewsEventsConfig config);
  ~NewsEventsService();
  NewsEventsService(const NewsEventsService&) = delete;
  NewsEventsService& operator=(const NewsEventsService&) = delete;

  bool enabled(std::string_view service) const;
  bool may(std::string_view service) const;

  void note_demand(std::string_view root, int64_t from_ms, int64_t to_ms);
  bool demand_active() const;
  void forget_demand();
  void wake();
  void start(boost::asio::any_io_executor loop);
  boost::asio::awaitable<void> stop();
  bool running() const;

  // One pass over both sources: {wikipedia: requests, whitehouse: requests}.
  boost::asio::awaitable<json> refresh(std::optional<int64_t> now_ms = std::nullopt);

  json payload_for(std::string_view root, int64_t from_ms, int64_t to_ms, const json& day_ranges = json(),
                   std::optional<int64_t> now_ms = std::nullopt);
  json state() const;
  std::vector<ArchiveRecord> archive();
  void warm_scores();

  // The start of a pass's window: the wanted start (else 45 days back), no later
  // than now and no earlier than 69 days back.
  int64_t window_start(int64_t now) const;

  std::string status(std::string_view source) const;
  int64_t wiki_fetched_at() const;
  int64_t wh_fetched_at() const;
  int64_t wh_covered_from() const;
  int64_t run_at(std::string_view source) const;
  std::map<std::string, WikiDay> wiki_days() const;
  std::map<std::string, WhiteHouseItem> wh_items() const;
  size_t rank_memo_size() const;

 private:
  struct Reply;
  struct Loop;
  int64_t wall_now() const;
  double mono_now() const;
  std::string refusal(std::string_view service) const;
  boost::asio::awaitable<Reply> guarded(std::string service, std::string url, int64_t now);
  boost::asio::awaitable<int> wiki_pass(int64_t now, int64_t start);
  boost::asio::awaitable<int> wh_pass(int64_t now, int64_t start);
  boost::asio::awaitable<void> run(std::shared_ptr<Loop> lp);
  boost::asio::awaitable<void> lock_pass();
  void unlock_pass();
  void prune(int64_t now);  // mu_ held
  void set_source_status(std::string_view source, std::string text);
  void load_caches();
  std::pair<int, int> rank_of(const WikiItem& item);

  NewsEventsConfig cfg_;
  mutable std::mutex mu_;
  // Day records are shared and replaced whole, so copies of the map stay cheap.
  using DayMap = std::map<std::string, std::shared_ptr<const WikiDay>>;
  DayMap wiki_days_;
  std::map<std::string, WhiteHouseItem> wh_items_;
  int64_t wiki_fetched_at_ = 0, wh_fetched_at_ = 0, wh_covered_from_ = 0;
  int64_t wiki_run_at_ = 0, wh_run_at_ = 0;
  std::string wiki_status_, wh_status_;
  std::optional<double> demand_at_;
  std::optional<int64_t> wanted_start_;
  std::map<std::string, std::pair<int, int>> rank_memo_;
  struct ArchiveMemo {
    bool valid = false;
    int64_t mtime_ns = 0;
    uintmax_t size = 0;
    std::vector<ArchiveRecord> records;
  } archive_memo_;

  // Event loop only.
  std::shared_ptr<Loop> loop_;
  struct PassLock;
  std::shared_ptr<PassLock> pass_lock_;
};

}  // namespace qzv::news_events
