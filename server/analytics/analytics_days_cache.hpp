#pragma once
// The days service of the analytics window: per market the three candle series of
// the public feed in memory, refreshed by their fresh tail where it can, backed off
// after a failure (the last good data then shown marked stale), the answers built
// in a worker and the last eight of them kept.
//
// Threads. The service lives on the event loop: entries and kept answers are
// touched only there. Fetches run in its own pool of two threads, builds on the
// general worker pool. tv_price_at may be called from any thread: each entry's
// series are published as immutable values replaced whole, found through a small
// index under a mutex held only for the lookup.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "analytics/analytics_days.hpp"
#include "analytics/tvdata.hpp"
#include "platform/tasks.hpp"

namespace qzv::analytics_days {

inline constexpr double HISTORY_TTL_S = 1800.0;
inline constexpr double LIVE_TTL_S = 60.0;
inline constexpr double IDLE_TTL_S = 900.0;
inline constexpr double FAIL_BACKOFF_S = 20.0;
inline constexpr double EVICT_AFTER_S = 7200.0;
inline constexpr double FETCH_TIMEOUT_S = 8.0;
inline constexpr int64_t TAIL_BARS_5M = 600;
inline constexpr int64_t TAIL_BARS_15M = 200;
inline constexpr int64_t TAIL_BARS_1D = 5;
inline constexpr int64_t BARS_PER_DAY_5M = 288;
inline constexpr int64_t BARS_PER_DAY_15M = 96;
inline constexpr size_t PAYLOAD_CACHE = 8;
inline constexpr std::string_view SHUTTING_DOWN = "the station is shutting down";
inline constexpr std::string_view TV_UNREACHABLE = "TradingView is not reachable - check the internet connection";

class AnalyticsDays {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  // The candle feed: (symbol, exchange, interval, count, timeout, back-adjusted).
  using Fetch = std::function<tvdata::Candles(const std::string& symbol, const std::string& exchange,
                                              const std::string& interval, int64_t count, double timeout_s,
                                              bool adjust)>;
  struct Deps {
    boost::asio::thread_pool* workers = nullptr;  // the builds; required
    Fetch fetch;                                  // empty: the public candle client
    std::function<double()> mono;                 // monotonic seconds; empty: steady clock
    std::function<int64_t()> wall_ms;             // epoch ms; empty: system clock
  };
  struct Answer {
    int status = 200;
    Bytes body;
  };

  explicit AnalyticsDays(Deps deps);
  virtual ~AnalyticsDays();  // joins every fetch thread it ever made
  AnalyticsDays(const AnalyticsDays&) = delete;
  AnalyticsDays& operator=(const AnalyticsDays&) = delete;

  // The answer of a market (root passed resolve_root, days and row_ticks
  // check_args). On the event loop; never throws.
  // The three reads the window's routes make are virtual: route tests put a
  // scripted service in its place.
  virtual tasks::Task<Answer> get(std::string root, int days, int64_t row_ticks, double va_pct,
                                  std::string tf = "1d");
  // The splice window start of the last answer get gave for the root; 0 for none.
  // Read right after get returns, with no wait in between.
  virtual int64_t splice_from_ms(std::string_view root) const;
  // The public feed's candle price at a time, from memory only; any thread.
  virtual std::optional<double> tv_price_at(std::string_view root, int64_t ts_ms) const;
  // Stops fetching: raises the generation, cancels queued fetches, does not wait.
  void stop();

  int64_t wall_ms() const;
  double mono() const;

  // The old series with the fresh tail laid over it; nothing when the tail no
  // longer reaches it or a finished candle's open moved (a contract roll).
  static std::optional<CandleSeries> merge_tail(const CandleSeries* old, const CandleSeries& tail, double tick);
  // The error a failed fetch becomes.
  static AnalyticsError translate(const Spec& spec, std::exception_ptr error);

  // For tests: whether the market has an entry, and how many answers are kept.
  bool has_entry(std::string_view root) const;
  size_t kept_answers() const { return answers_.size(); }

 private:
  using Series = std::shared_ptr<const CandleSeries>;
  struct Entry {
    Series daily, m15, m5;
    int depth_days = 0;
    double full_at = 0, tail_at = 0;
    int64_t fetched_ms = 0;
    int64_t version = 0;
    bool live = true;
    double fail_at = 0;
    std::optional<AnalyticsError> fail;
    double used_at = 0;
    int64_t splice_from = 0;
  };
  using Key = std::tuple<std::string, int, int64_t, double, int64_t, std::string>;
  struct Kept {
    Key key;
    Bytes body;
    int64_t splice_from = 0;
  };
  struct Refreshed;
  struct Pool;
  class Lock;

  tasks::Task<Refreshed> refresh(const Spec& spec, int days, const Entry& entry, bool full);
  std::shared_ptr<Pool> pool();
  void publish(const std::string& root, const Entry& entry);
  void forget(const std::string& root);
  tasks::Task<std::shared_ptr<Lock>> lock_for(std::string root);

  Deps deps_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::deque<Kept> answers_;
  int64_t versions_ = 0;
  std::atomic<uint64_t> generation_{0};

  // The per-market locks belong to the event loop that calls.
  const void* locks_owner_ = nullptr;
  std::map<std::string, std::shared_ptr<Lock>> locks_;

  std::mutex pool_mu_;
  std::shared_ptr<Pool> pool_;
  std::vector<std::shared_ptr<Pool>> retired_;

  struct Published {
    Series m5, m15;
  };
  mutable std::mutex index_mu_;
  std::map<std::string, Published, std::less<>> index_;
};

}  // namespace qzv::analytics_days
