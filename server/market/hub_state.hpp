#pragma once
// The market state of one contract (`SymbolState`): every print the feeds deliver,
// the last quote and book, the DOM history grid, the session profile and day
// extremes, big-trade markers, the cached bar series, the history backfill and the
// measures of the feed's clock.
//
// Threads. The state belongs to the event loop: the feeds call add_trade,
// add_quote and add_depth there, the payloads are read there, and every derived
// view (profile, extremes, markers, series cache, forecast objects) is changed only
// there. Heavy work (series builds, rebuilds, history merges, the copies behind the
// tick cap) runs on workers (Executors::work) and is installed back through the loop
// (Executors::loop). What workers share with the loop:
//   - the print arrays: append-only buffers (market::PrintBuffer) whose published
//     prefix never changes. A worker holds the buffer and the length it saw
//     (prints()); only a swap, a cut or a growth replaces the buffer, under the
//     state's lock. A swap or a cut raises the array generation (indices went
//     stale); a growth copies the same prints and keeps the generation;
//   - the build counter (atomic), raised by worker readers, holds the tick cap off
//     (up to CUT_OVERDUE prints beyond the batch: a cut under a reader only makes it
//     re-run, and back-to-back readers must not let the arrays grow without bound);
//   - the merge lock, a recursive mutex held for the whole of a print's update, by
//     the parking of prints during a merge, the history buffer and every change of
//     the buffer pointer;
//   - the DOM grid, which has a mutex of its own.
// A worker that needs a series gets a copy made on the loop (series_copy).
//
// States are always owned by a shared_ptr (create()): jobs on other threads keep a
// weak reference and do nothing once the state is dropped.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "market/domhistory.hpp"
#include "market/flow.hpp"
#include "market/hub_cache.hpp"
#include "market/hub_primitives.hpp"
#include "market/market_hooks.hpp"
#include "market/prints.hpp"
#include "market/series.hpp"
#include "platform/json_out.hpp"

namespace qzv::analytics {
struct SizeRange;
struct DeltaRangesAnswer;
}  // namespace qzv::analytics

namespace qzv::hub {

using config::InstrumentSpec;
using config::Settings;
using market::PrintBuffer;
using market::PrintSnapshot;
using market::PrintView;

// ---- constants ---------------------------------------------------------------------

inline constexpr int64_t DAY_MS = 86'400'000;
inline constexpr size_t BIG_TRADES_MAX = 1000;
inline constexpr size_t SKEW_SAMPLES_MAX = 64;
inline constexpr size_t LAG_SAMPLES_MAX = 128;
inline constexpr int64_t DEFAULT_MAX_TICKS = 4'000'000;
// The tick cap waits until the arrays hold this many prints beyond the cap.
inline constexpr int64_t CUT_BATCH = 50'000;
// First capacity of a contract's print arrays; they double from there.
inline constexpr size_t INITIAL_PRINT_CAPACITY = 1 << 16;
// With workers, the copy behind a cut or a growth starts this many prints early, so
// that the loop only appends the last few prints and swaps.
inline constexpr int64_t PRECOPY_LEAD = 40'000;
// A prepared copy that fell this many prints behind is topped up on the worker.
inline constexpr size_t PRECOPY_TOPUP = 8'192;
// A cut that fell this far behind (a worker too slow, readers holding it off)
// is done on the loop after all.
inline constexpr int64_t CUT_OVERDUE = 2 * CUT_BATCH;
// Parked prints replayed per loop turn after a merge, so that a long backlog never
// holds the loop for more than a frame.
inline constexpr size_t DRAIN_CHUNK = 4'096;
inline constexpr int64_t DEFAULT_MAX_BARS_PER_SERIES = 4000;
inline constexpr int64_t DEFAULT_MAX_SERIES_PER_SYMBOL = 6;
inline constexpr int64_t DEFAULT_HISTORY_DAYS = 3;
inline constexpr int64_t MAX_TIME_SERIES_BARS = 30'000;
inline constexpr int64_t TAPE_SLICE_LIMIT = 400;
inline constexpr int64_t FEED_LAG_SPREAD_K = 16;

// The largest |price / tick| the state takes: tick levels are int64 and must stay
// exact in a double.
inline constexpr double MAX_TICK_LEVEL = 9007199254740992.0;  // 2^53
// The largest size of a book level (the grid adds sizes of one tick in int64).
inline constexpr double MAX_BOOK_SIZE = 9.0e15;

// ---- records ----------------------------------------------------------------------

// A print, quote or book from outside that the market state cannot hold: refused at
// its entry, before anything is stored; the feed counts it as an apply error.
struct InputRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One history print row as the bridge sends it.
struct HistTick {
  int64_t ts = 0;
  double price = 0.0;
  int64_t qty = 0;
};

struct Quote {
  double bid = 0.0;
  double ask = 0.0;
  int64_t bid_size = 0;
  int64_t ask_size = 0;
  double last = 0.0;
  int64_t last_size = 0;
  int64_t ts = 0;
};

struct BigMax {
  int64_t session = 0;
  int64_t buy = 0;
  int64_t sell = 0;
};

// The session profile: price tick -> [sell volume, buy volume, prints].
using SessionProfile = std::unordered_map<int64_t, series::Cell>;

// A finished worker build of a series, to be installed on the loop.
struct SeriesBuild {
  std::string key;
  std::unique_ptr<series::Series> series;
  size_t used = 0;          // prints the build consumed
  uint64_t generation = 0;  // array generation when the build started
};

// The result of a history merge (finish_history).
struct HistoryResult {
  bool ok = true;
  std::string error;  // English sentence when !ok
  int64_t kept = 0;
  int64_t dropped = 0;
};

// Fields the hub's watchdogs and the feeds read and write (event loop only).
struct HistoryStatus {
  bool loaded = false;
  int64_t window_days = 0;
  int64_t tick_count = 0;
  int64_t bar_count = 0;
  int64_t dropped = 0;
  int64_t seam_ms = 0;
  int64_t hole_ms = 0;
  int64_t requested_at = 0;
  int64_t chunks = 0;
  int64_t last_chunk = 0;
  bool alarmed = false;
  bool failed = false;
  std::string fail_reason;
  int64_t failed_at = 0;
};

struct MetaStatus {
  bool from_bridge = false;
  int64_t expected_at = 0;
  bool alarmed = false;
};

// The custom-levels cache: one open time at a time. The previous day's values are
// scanned once when the start or the array generation changes; after that only new
// prints are read for the running values.
struct CustomLevelsCache {
  std::string open_time;
  int64_t session_start = 0;
  size_t next_index = 0;
  uint64_t generation = 0;
  std::optional<double> open, high, low;
  std::optional<double> prev_open, prev_high, prev_low, prev_close;
  int64_t scanned = 0;  // prints read since the cache was set up (a measure for tests)
  bool valid = false;
};

// What a state needs from its surroundings besides the settings.
struct StateEnv {
  market::Executors exec;
  market::RecorderLookup recorder;    // empty: no recorder
  std::function<int64_t()> clock;     // wall clock in epoch ms; empty: now_ms
  // The first print arrays of a state (and those after a swap to none), of at
  // least INITIAL_PRINT_CAPACITY and empty; empty function: new ones. A rig that
  // makes states over and over hands the same arrays round instead of mapping
  // megabytes for each state.
  std::function<std::shared_ptr<PrintBuffer>()> first_prints;
};

using SeriesInUse = std::function<std::set<std::string>()>;

// Per-print settings, read from the settings at creation and at every frame
// (roll_series, refresh_settings): a lookup per print would cost more than the
// print itself.
struct PrintTunables {
  int64_t max_ticks = DEFAULT_MAX_TICKS;
  int64_t big_trade_max = 0;
};

class SymbolState : public std::enable_shared_from_this<SymbolState> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using FcastCloseFn = std::function<void(SymbolState&, int64_t)>;

  static std::shared_ptr<SymbolState> create(std::string symbol, const InstrumentSpec& spec,
                                             Settings& settings, SeriesInUse series_in_use = {},
                                             StateEnv env = {});
  SymbolState(Key, std::string symbol, const InstrumentSpec& spec, Settings& settings,
              SeriesInUse series_in_use, StateEnv env);
  ~SymbolState();
  SymbolState(const SymbolState&) = delete;
  SymbolState& operator=(const SymbolState&) = delete;

  // ---- identity -------------------------------------------------------------------
  const std::string symbol;
  const std::string root;
  const InstrumentSpec spec;
  Settings& settings;
  json meta;  // instrument data sent to the windows (loop)

  double tick_size() const { return tick_size_.load(std::memory_order_relaxed); }
  double point_value() const { return point_value_; }
  void set_point_value(double v) { point_value_ = v; }
  // New tick: the DOM grid and every cached series take it; a changed value makes a
  // new flow engine and rebuilds the forecast objects. Answers whether it changed.
  bool set_tick_size(double tick);
  // Whether the contract has a book: none until the bridge says (any thread).
  std::optional<bool> has_depth() const;
  void set_has_depth(std::optional<bool> value);

  // ---- feeds (event loop) -------------------------------------------------------------
  void add_trade(int64_t ts, double price, int64_t qty, int side, bool update_series = true,
                 double bid = 0.0, double ask = 0.0, std::optional<int64_t> arrived = std::nullopt);
  void add_quote(double bid, double ask, int64_t bid_size, int64_t ask_size, int64_t ts);
  void add_depth(const json& bids, const json& asks, int64_t ts);
  int64_t clock_skew_ms() const;
  size_t clock_skew_samples() const { return skew_.size(); }
  // {symbol, hasDepth, ...the grid's payload}; serialised under the grid's mutex, so
  // workers may call it.
  json dom_payload(int64_t minutes, int64_t max_cols = 0) const;
  domhistory::DomHistory& dom() { return *dom_; }
  const domhistory::DomHistory& dom() const { return *dom_; }
  // Re-reads the per-print settings (the frame loop does it every frame).
  void refresh_settings();
  const PrintTunables& tunables() const { return tun_; }

  // ---- print arrays -----------------------------------------------------------------
  // The current arrays and their length; any thread. The prefix stays valid and
  // unchanged for as long as the snapshot is held.
  PrintSnapshot prints() const;
  size_t tick_count() const;
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  int builders() const { return builders_.load(std::memory_order_acquire); }
  // Replaces the arrays in one step (raises the generation); any thread.
  void swap_print_arrays(std::shared_ptr<PrintBuffer> arrays);

  // Holds the tick cap off while alive (a worker reading the arrays).
  class BuildHold {
   public:
    explicit BuildHold(const SymbolState& s) : s_(&s) { s_->builders_.fetch_add(1, std::memory_order_acq_rel); }
    ~BuildHold() { release(); }
    BuildHold(const BuildHold&) = delete;
    BuildHold& operator=(const BuildHold&) = delete;
    void release() {
      if (s_) s_->builders_.fetch_sub(1, std::memory_order_acq_rel);
      s_ = nullptr;
    }

   private:
    const SymbolState* s_;
  };

  // Runs a reader of the print arrays (a worker): fn(const PrintSnapshot&) with the
  // tick cap held off; runs it once more when a swap or cut changed the arrays
  // meanwhile, and answers that second result whatever happens.
  template <class F>
  auto run_guarded(F&& fn) const {
    for (int attempt = 0;; ++attempt) {
      BuildHold hold(*this);
      const uint64_t gen = generation();
      PrintSnapshot snap = prints();
      auto result = fn(snap);
      if (attempt == 1 || generation() == gen) return result;
    }
  }

  // ---- merge guard --------------------------------------------------------------------
  class MergeGuard {
   public:
    explicit MergeGuard(SymbolState& s);
    ~MergeGuard();
    MergeGuard(const MergeGuard&) = delete;
    MergeGuard& operator=(const MergeGuard&) = delete;

   private:
    SymbolState& s_;
  };
  // Prints arriving while a guard lives are parked; when the last guard ends they are
  // replayed on the loop in arrival order, in chunks, and prints arriving meanwhile
  // queue behind them.
  MergeGuard merge_guard() { return MergeGuard(*this); }
  bool merging() const;
  size_t parked_count() const;

  // ---- forecast hooks (event loop) ---------------------------------------------------
  void set_forecast(market::ForecastObjects objects, std::string tf);
  void set_fcast_factory(market::ForecastFactory factory);
  void set_on_fcast_close(FcastCloseFn fn) { on_fcast_close_ = std::move(fn); }
  const market::ForecastObjects& forecast() const { return fcast_; }
  const std::string& fcast_tf() const { return fcast_tf_; }
  int64_t fcast_closes() const { return fcast_closes_; }
  int64_t fcast_errors() const { return fcast_errors_; }
  // Rebuilds the forecast objects from every stored print with the factory, on the
  // calling thread; false without a factory or when it failed.
  bool rebuild_forecast(std::string* error = nullptr);
  // The same with the factory on a worker (at once without workers); prints that
  // arrive meanwhile are fed into the new objects when they are installed. `done`
  // (optional) hears on the loop whether the objects were installed, or the error.
  using RebuildDone = std::function<void(bool ok, const std::string& error)>;
  void request_forecast_rebuild(RebuildDone done = {});

  // ---- session, profile, markers (event loop) -----------------------------------------
  int64_t session_start() const { return session_start_; }
  const SessionProfile& session_profile() const { return profile_; }
  std::optional<double> day_open() const { return day_open_; }
  std::optional<double> day_high() const { return day_high_; }
  std::optional<double> day_low() const { return day_low_; }
  const std::deque<json>& big_trades() const { return big_trades_; }
  // The `ts` of each big trade, index for index: the windows' frames look for the
  // ones past their cursor on every frame, which must not read every marker.
  const std::deque<int64_t>& big_trade_times() const { return big_trade_times_; }
  const BigMax& big_max() const { return big_max_; }
  int64_t big_threshold() const { return big_threshold_.load(std::memory_order_relaxed); }
  const flow::FlowEngine* flow_engine() const { return flow_.get(); }
  const Quote& quote() const { return quote_; }
  Quote& quote() { return quote_; }
  const json& depth() const { return depth_; }
  int64_t last_update() const { return last_update_; }

  // ---- history backfill and merge ---------------------------------------------------
  HistoryStatus hist;
  MetaStatus meta_state;
  void note_history_requested(std::optional<int64_t> now = std::nullopt);
  void note_history_chunk(std::optional<int64_t> now = std::nullopt);
  void note_history_failed(std::string_view reason = {}, std::optional<int64_t> now = std::nullopt);
  std::string hist_state(std::optional<int64_t> now = std::nullopt) const;
  void queue_hist_ticks(std::span<const HistTick> rows);
  // "1d": daily bars (replaced); any other timeframe: minute candles merged by time.
  void add_hist_bars(std::string_view timeframe, std::span<const Candle> rows);
  // The bridge's hello named the contract: its instrument line must follow.
  void note_meta_expected(std::optional<int64_t> now = std::nullopt);
  bool backfill_in_flight() const;
  size_t hist_buffered() const;
  std::shared_ptr<const CandleList> minute_hist() const;
  std::shared_ptr<const DailyList> daily() const;
  // Worker bodies: merge the buffered history in front of the live prints and
  // rebuild; rebuild every derived view from the arrays. Results are installed on
  // the loop. Neither throws.
  HistoryResult finish_history();
  void rebuild();
  // Loop side: the same on a worker.
  void request_finish_history(std::function<void(HistoryResult)> done = {});
  void request_rebuild();
  int64_t refresh_big_threshold();
  // The threshold the settings give for these prints (any thread).
  int64_t big_threshold_for(const PrintView& prints) const;
  // True while a rebuild's result is on its way (for tests and status).
  bool rebuild_pending() const { return rebuilds_pending_.load() > 0; }

  // ---- series cache (event loop unless said otherwise) ---------------------------------
  // The cached series of the canonical key, marked used; nullptr when absent. Throws
  // config::TimeframeError for an invalid timeframe.
  series::Series* get_series(std::string_view tf);
  // The cached series of a canonical key without marking it used; nullptr when absent.
  const series::Series* peek_series(std::string_view key) const;
  // A copy for a worker; nullptr when absent.
  std::shared_ptr<const series::Series> series_copy(std::string_view tf);
  // Worker: a build from the stored prints and candles.
  SeriesBuild build_series_snapshot(std::string_view tf) const;
  // Loop: installs a worker build (replaying the prints that came since). A build
  // that a swap or cut made stale is built again: on a worker when the state has
  // workers (answers nullptr, the series arrives later), else at once.
  series::Series* install_series(SeriesBuild build);
  // Loop: builds a missing series on a worker and installs it; answers the cached
  // series at once when present, else nullptr.
  series::Series* request_series(std::string_view tf);
  // Owner thread: the synchronous form (never on a busy loop).
  series::Series& ensure_series(std::string_view tf);
  std::vector<std::string> series_keys() const;
  void roll_series(int64_t now);
  // The delta by trade size of a series copy over the print arrays, under the guard
  // (a worker).
  analytics::DeltaRangesAnswer delta_ranges(const series::Series& series,
                                            std::span<const analytics::SizeRange> ranges,
                                            size_t limit = 400) const;
  void set_hist_window_days(int64_t days);
  int64_t hist_window_days() const { return hist_window_days_.load(std::memory_order_relaxed); }

  // ---- payloads and measures (event loop) ---------------------------------------------
  json session_profile_payload(double value_area_pct = 70.0) const;
  json levels_payload(std::optional<std::string> open_time = std::nullopt);
  std::pair<size_t, json> tape_slice(int64_t from_index, int64_t limit = TAPE_SLICE_LIMIT) const;
  int64_t data_now(int64_t now) const { return std::max(now, last_update_); }
  int64_t speed_window_ms() const;
  json speed_payload(int64_t now) const;
  int64_t feed_lag_ms() const;
  int64_t feed_lag_samples() const { return static_cast<int64_t>(lag_.size()); }
  std::optional<int64_t> feed_lag_spread(size_t k = FEED_LAG_SPREAD_K) const;
  void clear_feed_lag();
  std::optional<int64_t> arrival_age(int64_t now) const;
  void note_clock_step(int64_t delta, int64_t now);
  std::pair<std::string, int64_t> judge_stamps(std::optional<int64_t> delay, bool pending);
  void note_bridge_trades(const json& count, int64_t now);
  json status();
  int64_t last_arrival() const { return last_arrival_; }
  const std::optional<int64_t>& bridge_trades() const { return bridge_trades_; }
  int64_t bridge_seen_at() const { return bridge_seen_at_; }
  int64_t bridge_moved_at() const { return bridge_moved_at_; }
  const std::string& stamp_state() const { return stamp_state_; }
  int64_t stamp_ms() const { return stamp_ms_; }
  const CustomLevelsCache& custom_levels_cache() const { return custom_; }

  // The wall clock of this state.
  int64_t wall_now() const { return env_.clock ? env_.clock() : now_ms(); }
  const StateEnv& env() const { return env_; }

 private:
  struct Parked {
    int64_t ts;
    double px;
    int32_t qty;
    int8_t side;
    int64_t arrival;
  };
  struct CachedSeries {
    std::string key;
    std::unique_ptr<series::Series> series;
  };
  // A copy of the arrays prepared on a worker for a growth or a cut.
  struct Prepared {
    std::shared_ptr<PrintBuffer> buffer;
    const PrintBuffer* source = nullptr;
    uint64_t generation = 0;
    size_t from = 0;
    size_t upto = 0;
    bool cut = false;
    size_t due = 0;  // the length at which the copy will be used
  };
  struct RebuildResult;
  friend struct RebuildResult;

  // Print path.
  void apply_print(int64_t ts, double price, int64_t qty, int side, bool update_series, double bid,
                   double ask, std::optional<int64_t> arrived);
  void append_print(int64_t ts, double price, int32_t qty, int8_t side);
  std::shared_ptr<PrintBuffer> first_prints() const;
  void session_roll(int64_t t);
  void note_marker(json marker);
  void feed_forecast(int64_t ts, double price, int64_t qty);
  std::optional<int> quote_side(double price) const;
  void tick_cap();
  void cut_now(size_t n, size_t cap);
  void maybe_prepare(size_t n);
  void start_prepare(size_t from, size_t capacity, bool cut);
  void start_topup();
  std::shared_ptr<PrintBuffer> finish_prepared(size_t n);
  void grow();
  std::unique_ptr<flow::FlowEngine> make_flow_engine() const;

  // Merge guard.
  void enter_guard();
  void exit_guard();
  void schedule_drain_locked();
  void drain_step();

  // Series cache.
  CachedSeries* find_cached(const std::string& key);
  void touch(const std::string& key);
  void evict_series();
  void sync_series_keys();
  std::unique_ptr<series::Series> build_series_from(const config::Timeframe& tf, const PrintView& prints,
                                                    const CandleList* candles) const;
  int64_t series_bar_cap(const config::Timeframe& tf) const;

  // Rebuild.
  void install_rebuild(std::shared_ptr<RebuildResult> result);
  std::shared_ptr<RebuildResult> compute_rebuild(const PrintSnapshot& snap, int64_t threshold,
                                                 int64_t upper) const;

  json levels_custom(const std::string& open_time, int64_t now);

  StateEnv env_;
  SeriesInUse series_in_use_;
  PrintTunables tun_;
  std::atomic<double> tick_size_;
  double point_value_;

  // ---- shared with workers (under mu_) ----
  mutable std::recursive_mutex mu_;
  std::shared_ptr<PrintBuffer> buf_;
  std::atomic<uint64_t> generation_{0};
  mutable std::atomic<int> builders_{0};
  int guards_ = 0;
  bool draining_ = false;
  bool drain_posted_ = false;
  std::deque<Parked> parked_;
  std::vector<int64_t> hb_t_;
  std::vector<double> hb_p_;
  std::vector<int32_t> hb_q_;
  std::shared_ptr<const CandleList> minute_hist_;
  std::shared_ptr<const DailyList> daily_;
  std::vector<std::string> series_keys_mirror_;
  market::ForecastFactory fcast_factory_;
  std::optional<Prepared> prepared_;
  bool preparing_ = false;
  size_t planned_cut_from_ = 0;  // 0: the natural plan (first cut at cap + CUT_BATCH + 1)
  std::atomic<int64_t> hist_window_days_{0};
  std::mutex merge_run_mu_;  // one merge body at a time
  std::atomic<int> rebuilds_pending_{0};

  // ---- event loop only ----
  std::unique_ptr<domhistory::DomHistory> dom_;
  Quote quote_;
  json depth_;
  int64_t session_start_ = 0;
  SessionProfile profile_;
  std::optional<double> day_open_, day_high_, day_low_;
  std::atomic<int64_t> big_threshold_{0};
  std::atomic<int> has_depth_{-1};  // -1 none, 0 false, 1 true
  std::deque<json> big_trades_;
  std::deque<int64_t> big_trade_times_;
  void index_big_trades();
  BigMax big_max_;
  std::unique_ptr<flow::FlowEngine> flow_;
  int64_t last_update_ = 0;
  std::deque<int64_t> skew_;
  std::deque<int64_t> lag_;
  int64_t last_arrival_ = 0;
  std::optional<int64_t> bridge_trades_;
  int64_t bridge_seen_at_ = 0;
  int64_t bridge_moved_at_ = 0;
  std::string stamp_state_;
  int64_t stamp_ms_ = 0;
  std::vector<CachedSeries> series_;
  std::unordered_map<std::string, uint64_t> use_stamps_;
  uint64_t use_clock_ = 0;
  std::set<std::string> building_;  // keys with a worker build on its way
  CustomLevelsCache custom_;
  market::ForecastObjects fcast_;
  std::string fcast_tf_;
  FcastCloseFn on_fcast_close_;
  int64_t fcast_closes_ = 0;
  int64_t fcast_errors_ = 0;
};

// ---- module functions --------------------------------------------------------------

// Why the state cannot hold a print: a stamp the calendar cannot place, a size that
// is not a whole number from 1 to the size type's largest, a price that is not finite
// or beyond MAX_TICK_LEVEL ticks. nullopt when it can.
std::optional<std::string> refuse_print(int64_t ts, double price, int64_t qty, double tick);
// The same for a quote (prices of 0 mean "none") and for a book's levels, each a
// [price, size] pair.
std::optional<std::string> refuse_quote(double bid, double ask, int64_t ts, double tick);
std::optional<std::string> refuse_book(const json& bids, const json& asks, int64_t ts, double tick);

// The largest gap between prints of the last `lookback_ms` that does not start at an
// expected pause (0 with fewer than two prints).
int64_t largest_hole_ms(std::span<const int64_t> ts, int64_t lookback_ms = HOLE_LOOKBACK_MS);
// A gap starting here is expected: the daily maintenance break (15:55-17:10 exchange
// time), Saturday, Friday from 15:55, Sunday until 17:10.
bool expected_pause(int64_t start_ms);

// Feeds prints [from, to) of a view into forecast objects without close callbacks
// (a catch-up of prints the old objects already saw live).
void feed_forecast_objects(market::ForecastObjects& objects, const PrintView& prints, size_t from, size_t to);

// Quote side of a price against a quote: none without a two-sided quote.
std::optional<int> quote_side_of(double price, double bid, double ask);

}  // namespace qzv::hub
