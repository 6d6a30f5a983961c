#pragma once
// The crypto feed: ten USDT pairs of the exchange's public spot market data (no
// account, no key) brought into the market state under the station names
// "<root> USDT". One combined websocket stream carries the prints with their
// aggressor side and the best bid and offer of every pair; public REST calls seed
// each pair with minute and daily candles and its latest prints, refresh the daily
// candles every hour, and load older single prints on demand (the deep print
// lookback) when a window first shows a pair.
//
// Nothing goes out without the signed-in account's consent: the feed asks its
// `allowed` question before it connects, while streaming at the first message 5 s
// or more after the last check, and before every REST request at the one place all
// of them pass (`request`). Ban answers of the exchange (429, 418) pause every
// request of the feed.
//
// Threads. start, stop, handle, ensure_symbols, request_deep_prints and
// reseed_symbol belong to the event loop, and so do the lookback queue and its
// results. REST requests, seeding, the hourly refresh and the merges run on the
// worker pool; one lock serialises all requests and carries their pacing, and one
// re-entrant lock per pair serialises the writers of its print arrays.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "market/hub.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::crypto {

template <class T>
using Task = boost::asio::awaitable<T>;

// ---- pairs ------------------------------------------------------------------------

struct Pair {
  std::string_view root;
  std::string_view exchange_symbol;
  int scale;  // quantity units per coin
};
inline constexpr std::array<Pair, 10> PAIRS{{
    {"BTC", "BTCUSDT", 1000},
    {"ETH", "ETHUSDT", 100},
    {"SOL", "SOLUSDT", 10},
    {"BNB", "BNBUSDT", 10},
    {"XRP", "XRPUSDT", 1},
    {"DOGE", "DOGEUSDT", 1},
    {"ADA", "ADAUSDT", 1},
    {"LINK", "LINKUSDT", 1},
    {"LTC", "LTCUSDT", 10},
    {"AVAX", "AVAXUSDT", 10},
}};

// "BTC" -> "BTC USDT".
std::string crypto_symbol(std::string_view root);
// The first blank-separated word of the name, trimmed and in upper case, is a root of PAIRS.
bool is_crypto_symbol(std::string_view name);
// The pair of an upper-case root / of a lower-case exchange symbol; nullptr when none.
const Pair* pair_of_root(std::string_view root);
const Pair* pair_of_stream(std::string_view lower_symbol);
// Coins to whole units of the instrument: coins x scale rounded, at least 1.
int64_t scale_qty(double coins, int scale);

// ---- constants --------------------------------------------------------------------

inline constexpr double PRINT_PAUSE_S = 0.12;       // between two REST requests of the feed
inline constexpr int KLINES_MAX = 1000;             // candles per request
inline constexpr int DAILY_BARS = 6;                // daily candles per pair
inline constexpr double RECONNECT_DELAY_S = 10.0;   // before the stream reconnects
inline constexpr double DAILY_REFRESH_S = 3600.0;   // period of the daily-candle refresh
inline constexpr double CONSENT_RECHECK_S = 5.0;    // consent check while streaming
inline constexpr double DEEP_BAN_COOLDOWN_S = 300.0;  // first pause after a ban answer
inline constexpr double DEEP_BAN_MAX_S = 21600.0;     // longest own pause
inline constexpr double DEEP_BAN_FORGET_S = 3600.0;   // the ladder starts again after this
inline constexpr double REQUEST_TIMEOUT_S = 15.0;     // per REST request
inline constexpr const char* USER_AGENT = "QZV/1.0";
inline constexpr double STREAM_PING_S = 20.0;         // websocket keep-alive
inline constexpr size_t STREAM_MESSAGE_LIMIT = 1'048'576;  // larger frames end the connection
inline constexpr int PRINT_PAGE = 1000;               // prints per aggregate-trades page
inline constexpr double DEEP_POLL_S = 0.5;            // the lookback loop's pause
inline constexpr int64_t HISTORY_HOURS_DEFAULT = 24, HISTORY_HOURS_MAX = 168;
inline constexpr int64_t PRINT_HOURS_DEFAULT = 24, PRINT_HOURS_MAX = 24;
inline constexpr int64_t PRINT_REQUESTS_DEFAULT = 900, PRINT_REQUESTS_MAX = 5000;
inline constexpr const char* CONSENT_MISSING_TEXT = "no consent to load crypto data from Binance";

// ---- endpoints ----------------------------------------------------------------------

// Base addresses of the exchange: the public stream (wss) and REST (https) hosts.
struct Endpoints {
  std::string stream = "wss://stream.binance.com:9443";
  std::string rest = "https://api.binance.com";
};
// Test runs point the feed at a fake exchange: the test seam's addresses
// QZV_CRYPTO_STREAM_URL and QZV_CRYPTO_REST_URL (ws:// and http:// are accepted
// there; platform/net_seam.hpp). qzv-server installs no seam, so there, and for a
// blank address, the exchange's own addresses hold.
inline constexpr const char* STREAM_URL_ENV = "QZV_CRYPTO_STREAM_URL";
inline constexpr const char* REST_URL_ENV = "QZV_CRYPTO_REST_URL";
Endpoints endpoints_from_env();

// "/stream?streams=btcusdt@aggTrade/btcusdt@bookTicker/ethusdt@aggTrade/...": 20 streams.
std::string stream_path();
std::string agg_trades_path(std::string_view symbol, std::optional<int64_t> from_id = std::nullopt);
std::string klines_path(std::string_view symbol, std::string_view interval, int limit,
                        std::optional<int64_t> end_time = std::nullopt);

// ---- errors -------------------------------------------------------------------------

// The exchange answered 429 (rate limit) or 418 (address banned). It is no kind of
// network error, so that no handler of those can swallow it: whoever sees it stops.
class BinanceBanned : public std::runtime_error {
 public:
  BinanceBanned(int status, double until_s, std::string text);
  int status;
  double until_s;  // wall-clock end of the pause in seconds; 0 for none
};
// No consent: treated as a ban everywhere, but it sets no pause.
class ConsentMissing : public BinanceBanned {
 public:
  ConsentMissing();
};
// Any other HTTP error answer.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, std::string text) : std::runtime_error(std::move(text)), status(status) {}
  int status;
};
// Connection failures, time-outs, unreadable bodies.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The feed is stopping: the request was not sent.
class FeedStopping : public std::runtime_error {
 public:
  FeedStopping() : std::runtime_error("station closing") {}
};

// ---- REST transport -----------------------------------------------------------------

struct RestAnswer {
  int status = 0;                          // 0: no answer (network_error says why)
  std::string body;
  std::optional<std::string> retry_after;  // the Retry-After header
  std::string network_error;
};
// One GET with the User-Agent header and the time-out; never throws. The transfer
// gives up early once *abort is true.
using RestGet = std::function<RestAnswer(const std::string& url, const std::atomic<bool>* abort)>;
RestAnswer curl_get(const std::string& url, const std::atomic<bool>* abort);

// Retry-After in seconds: a missing header, an unreadable value or a negative
// number count as 0.
double retry_after_seconds(const std::optional<std::string>& header);

// The pause ladder of ban answers (wall-clock seconds). Not thread-safe by itself.
struct BanLadder {
  double pause_until = 0.0;
  int code = 0;
  double step_s = 0.0;
  double last_at = 0.0;
  // Enters a ban answered at now; answers the pause in seconds (pause_until moves).
  double enter(int status, const std::optional<std::string>& retry_after, double now);
};

// ---- parsing ------------------------------------------------------------------------

// A print of the exchange's aggregate trades.
struct AggRow {
  int64_t id = 0;
  int64_t ts = 0;
  double price = 0.0;
  int64_t qty = 0;
  int side = 0;
};
// A REST aggregate-trade row; nullopt when a field is missing or unreadable.
std::optional<AggRow> parse_agg_row(const json& row, int scale);
// One candle array (open time, open, high, low, close, volume, ..., trades at 8,
// taker buy base volume at 9); nullopt when its time, a price or the volume is
// unreadable.
std::optional<hub::Candle> parse_kline(const json& row, int scale);

// ---- the feed -----------------------------------------------------------------------

struct CryptoDeps {
  hub::Hub* hub = nullptr;
  config::Settings* settings = nullptr;
  boost::asio::any_io_executor loop;
  boost::asio::thread_pool* pool = nullptr;
  // The consent question; without one the feed is never allowed. Any thread.
  std::function<bool()> allowed;
  Endpoints endpoints;
  RestGet rest_get;                   // empty: curl_get
  std::function<double()> wall_s;     // wall clock in seconds; empty: the system clock
  // Waits, shortened by tests.
  double reconnect_delay_s = RECONNECT_DELAY_S;
  double consent_recheck_s = CONSENT_RECHECK_S;
  double print_pause_s = PRINT_PAUSE_S;
  double deep_poll_s = DEEP_POLL_S;
  double daily_refresh_s = DAILY_REFRESH_S;
  double stream_ping_s = STREAM_PING_S;
};

// The feed's tasks and worker jobs point at it: destroy it after stop() (or after
// halt() once the worker pool was joined and the loop no longer runs).
class CryptoFeed {
 public:
  explicit CryptoFeed(CryptoDeps deps);
  ~CryptoFeed();
  CryptoFeed(const CryptoFeed&) = delete;
  CryptoFeed& operator=(const CryptoFeed&) = delete;

  // Only when allowed: clears the stop flag and starts the stream task, the hourly
  // refresh and the lookback task, each unless it runs already.
  void start();
  // Sets the stop flag, ends the stream and waits until the three tasks ended.
  Task<void> stop();
  // The same without waiting (shutdown): the tasks end on their own shortly.
  void halt();

  bool connected() const { return connected_.load(); }
  bool has_stream() const { return stream_tasks_.running() > 0; }
  bool stopping() const { return stop_.load(); }
  bool allowed() const;

  // Applies one stream message, synchronously and without network. Answers false
  // when the message of a known pair and kind lacks a field or holds an unreadable
  // one (it is then skipped and counted); ignored messages answer true.
  bool handle(std::string_view stream, const json& data);
  // Stream messages skipped as malformed since the feed was made.
  int64_t malformed_messages() const { return malformed_.load(); }
  // Creates the ten contracts in the hub.
  void ensure_symbols();

  // The one REST choke point: consent, ban pause, pacing, one request at a time.
  // Worker thread. Throws ConsentMissing, BinanceBanned, HttpStatusError,
  // NetworkError or FeedStopping.
  json request(const std::string& path);
  // Candles oldest first, one per open time (worker thread).
  std::vector<hub::Candle> klines(std::string_view symbol, std::string_view interval, int wanted, int scale);
  // Seeds one pair (worker thread); answers whether it holds anything new.
  bool seed_pair(std::string_view root);
  // Seeds every pair in table order; false when a ban or missing consent cut it short.
  bool seed_history();
  // Merges rows in front of the pair's prints (worker thread); answers the rows merged.
  int64_t merge_old_prints(std::string_view root, const hub::StatePtr& state, std::vector<AggRow> rows);

  // The deep print lookback.
  void request_deep_prints(std::string_view root);
  void reseed_symbol(std::string_view root);
  bool deepen_prints(std::string_view root);  // worker thread
  // "off", "loading", "queued", "done", "empty" or "idle".
  std::string deep_status(std::string_view root) const;
  std::optional<int64_t> first_agg_id(std::string_view root) const;

  // The ban pause as it stands (wall-clock seconds, 0 = none) and its last status.
  double pause_until() const;
  int ban_code() const;

  // Settings as the feed reads them.
  int64_t history_hours() const;
  int64_t print_hours() const;
  int64_t print_max_requests() const;

 private:
  struct PairSlot;
  Task<void> run();
  Task<void> stream_once();
  Task<void> daily_loop();
  Task<void> deep_loop();
  Task<void> reseed_task(std::string root);
  void refresh_daily();
  hub::StatePtr state_of(size_t index) const;
  void set_state(size_t index, hub::StatePtr st);
  void to_loop(std::function<void()> fn) const;
  double wall_now() const;
  bool ban_pause_runs() const;
  bool wait_pacing();

  CryptoDeps d_;
  RestGet get_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> seeded_{false};
  std::atomic<int64_t> malformed_{0};

  // Per pair: the contract the feed serves, its lock, its smallest aggregate id and
  // its lookback generation.
  std::array<std::unique_ptr<PairSlot>, PAIRS.size()> slots_;
  mutable std::mutex states_mu_;

  // REST choke point.
  std::mutex net_mu_;
  std::mutex pace_mu_;
  std::condition_variable pace_cv_;
  double next_send_at_ = 0.0;  // monotonic seconds
  mutable std::mutex ban_mu_;
  BanLadder ban_;

  // Lookback (event loop).
  std::deque<std::string> deep_queue_;
  std::set<std::string> deep_seen_;
  std::string deep_loading_;
  uint64_t deep_loading_gen_ = 0;
  std::map<std::string, bool> deep_done_;

  // Tasks (event loop).
  tasks::TaskSet stream_tasks_, daily_tasks_, deep_tasks_, reseed_tasks_;
  // The open stream connection, closed by stop (shared with the stream task, which
  // may outlive the feed at shutdown).
  struct StreamHandle;
  std::shared_ptr<StreamHandle> stream_handle_;
};

}  // namespace qzv::crypto
