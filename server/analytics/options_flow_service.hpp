#pragma once
// The option service: decides when which index chain is downloaded from Cboe, turns
// each download into a stored GEX snapshot, volume rows, big trades and verdicts,
// and hands the levels to the analytics window in the chart's price space.
//
// Threads: the poll loop, the downloads' bookkeeping, start/stop/wake run on the event
// loop; the transfer itself runs on a worker of the shared pool; reading, computing
// and storing run in the service's one processing thread; payload_for, polling and
// state are called from route worker threads. Every per-key map sits under the state
// lock.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/options_flow.hpp"

namespace qzv::options_flow {

// Cboe's delayed-quotes host and the host it sends some answers on to.
inline constexpr std::string_view CBOE_HOST = "cdn.cboe.com";
inline constexpr std::string_view CBOE_HOST_2 = "www.cboe.com";
inline constexpr std::string_view CHAIN_PATH = "/api/global/delayed_quotes/options/";

constexpr int POLL_MIN_MINUTES = 5;
constexpr int POLL_MAX_MINUTES = 60;
constexpr double DOWNLOAD_TIMEOUT_S = 60;
constexpr size_t MAX_BYTES = 50'331'648;  // 48 MB
constexpr int MAX_REDIRECTS = 3;
constexpr int LOOP_MAX_SLEEP_S = 60;
constexpr int64_t SWEEP_EVERY_MS = 21'600'000;
constexpr double MAX_BASIS_PCT = 3.0;
constexpr double ACLOSE_WAIT_S = 5.0;

std::string url_for(std::string_view key);

// The answer of one download: status, body and validators.
struct Download {
  int status = 0;
  std::string body;
  std::optional<std::string> etag, last_modified;
};

// A download failure that is not an OptionsError: kind is "network" or "timeout".
struct DownloadError : std::runtime_error {
  DownloadError(std::string kind_, const std::string& what) : std::runtime_error(what), kind(std::move(kind_)) {}
  std::string kind;
};
// The transfer was aborted by a stop.
struct DownloadAborted : std::runtime_error {
  DownloadAborted() : std::runtime_error("aborted") {}
};

// A history row for the basis: quote time, index value and the basis remembered
// for its snapshot.
struct BasisRow {
  int64_t quote_ts = 0;
  double spot = 0;
  std::optional<double> remembered;
};
// The basis of a futures price against an index value (times the multiplier): null
// unless both are positive and they lie within MAX_BASIS_PCT of each other.
std::optional<double> plausible_basis(std::optional<double> fut, double index_value);
// Per row (basis or null, fresh): a fresh basis, else a plausible remembered one,
// else the nearest fresh basis of an earlier row, then of a later one.
std::vector<std::pair<std::optional<double>, bool>> resolve_bases(
    const std::vector<BasisRow>& rows, double mult, const std::function<std::optional<double>(int64_t)>& price_at);

// The futures price that the caller's chart shows for a root at a time, or null.
using PriceAt = std::function<std::optional<double>(std::string_view root, int64_t ms)>;

struct OptionsServiceConfig {
  std::function<json(std::string_view)> setting;  // the settings value of a key, null when missing
  std::function<bool()> consent;                   // empty: always no
  std::shared_ptr<OptionsStore> store;
  std::function<int64_t()> clock;                  // empty: the wall clock (epoch ms)
  boost::asio::thread_pool* pool = nullptr;        // runs the transfers
  double download_timeout_s = DOWNLOAD_TIMEOUT_S;
  std::function<void()> before_parse;  // test hook in the processing thread
};

class OptionsService {
 public:
  explicit OptionsService(OptionsServiceConfig config);
  ~OptionsService();
  OptionsService(const OptionsService&) = delete;
  OptionsService& operator=(const OptionsService&) = delete;

  // Settings as used, read at every use.
  int interval_min() const;
  int max_dte() const;
  double window_pct() const;
  double min_premium() const;
  int64_t keep_ms() const;
  int64_t max_window_ms() const;

  bool note_demand(std::string_view root);
  void forget_demand();
  std::optional<int64_t> next_at(std::string_view key, int64_t now);
  std::vector<std::string> due(int64_t now);

  void start(boost::asio::io_context& loop);
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<void> aclose();
  void wake();
  bool running() const;

  boost::asio::awaitable<std::vector<std::string>> run_once();
  boost::asio::awaitable<std::string> poll(std::string key);
  json polling(std::string_view key, int64_t now);
  json state();

  // The levels of a futures market in chart prices.
  json payload_for(std::string_view root, int64_t from_ms, const PriceAt& fut_price_at);

  boost::asio::awaitable<Download> download(std::string url, std::optional<std::string> etag,
                                            std::optional<std::string> last_modified, double timeout_s);

  std::optional<int64_t> last_ok(std::string_view key) const;
  // The pause the loop took after its last round, in seconds (for the checks).
  int last_pause_s() const { return last_pause_s_.load(); }
  int64_t now() const;
  OptionsStore& store() { return *cfg_.store; }

  struct Worker;

 private:
  struct Processed;
  boost::asio::awaitable<void> loop_task(uint64_t gen);
  boost::asio::awaitable<Processed> process(std::string key, std::string body, int64_t fetched_at, uint64_t gen);
  Processed process_now(const std::string& key, const std::string& body, int64_t fetched_at, uint64_t gen);
  std::shared_ptr<Worker> worker();
  bool consent_ok() const;
  bool active_demand(std::string_view key, int64_t now) const;  // state lock held
  std::optional<int64_t> next_at_locked(std::string_view key, int64_t now, std::optional<int64_t> stored);
  std::string status_sentence(std::string_view key, const std::optional<SnapRow>& latest, int64_t now);
  std::optional<std::pair<int64_t, std::string>> error_of(std::string_view key) const;

  OptionsServiceConfig cfg_;

  mutable std::mutex state_mu_;
  std::map<std::string, int64_t, std::less<>> demand_, attempt_, last_ok_;
  std::map<std::string, std::pair<int64_t, std::string>, std::less<>> errors_;
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>, std::less<>> validators_;
  std::map<std::string, VolState, std::less<>> vol_states_;
  // futures root -> snapshot id -> (quote time, basis)
  std::map<std::string, std::map<int64_t, std::pair<int64_t, double>>, std::less<>> bases_;
  int64_t last_sweep_ = 0;  // processing thread only

  std::atomic<uint64_t> generation_{0};
  std::atomic<int> last_pause_s_{0};

  // Event loop only.
  boost::asio::io_context* loop_ = nullptr;
  struct LoopState;
  std::shared_ptr<LoopState> task_;
  bool download_busy_ = false;
  std::shared_ptr<std::atomic<bool>> abort_;

  std::mutex pool_mu_;
  std::shared_ptr<Worker> worker_;
  std::vector<std::shared_ptr<Worker>> retired_;
};

}  // namespace qzv::options_flow
