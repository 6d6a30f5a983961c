#pragma once
// The next-candle committee: nine small experts vote on the next one-minute candle
// of a symbol at each candle close; the weighted vote is the forecast, graded when
// the target candle has closed, and the weights learn by the Hedge rule with a
// floor. The learning belongs to the root and survives restarts in the station
// store's key-value table; every graded forecast is one journal row.
#include <array>
#include <atomic>
#include <set>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/store.hpp"
#include "forecast/fcast_engine.hpp"
#include "forecast/fcast_features.hpp"
#include "market/market_hooks.hpp"
#include "market/prints.hpp"
#include "market/series.hpp"
#include "platform/tasks.hpp"
#include "platform/json_out.hpp"

namespace qzv::hub {
class SymbolState;
}
namespace qzv::config {
class Settings;
struct InstrumentSpec;
}

namespace qzv::forecaster {

inline constexpr std::array<std::string_view, 9> EXPERT_KEYS = {
    "momentum1", "momentum3", "meanrev", "deltafollow", "cvdslope", "bookimb", "vwapmagnet", "wickreject", "tapepress"};
inline constexpr size_t N_EXPERTS = EXPERT_KEYS.size();
inline constexpr double ETA = 0.15;
inline constexpr double FLAT_BAND = 0.2;
inline constexpr double GRADE_FLAT = 0.15;
inline constexpr double EWMA_ALPHA = 0.1;
inline constexpr double FLOOR = 0.05;
inline constexpr size_t RECENT_MAX = 10;
inline constexpr size_t HIT_WINDOW = 50;
inline constexpr size_t HIT_MIN_GRADED = 10;
inline constexpr size_t SEED_BARS = 60;
inline constexpr std::string_view KV_PREFIX = "qzv.fcast.";
inline constexpr int64_t BUCKET_MS = 60000;
inline constexpr std::string_view TF = "1m";
inline constexpr int64_t STALE_MS = 86400000;

// Votes of the nine experts in EXPERT_KEYS order: -1, 0 or +1.
using Votes = std::array<int, N_EXPERTS>;
using Candles = std::span<const series::Bar>;

// The book as the market state reports it: `has_depth` (only exactly true counts)
// and `depth` with `bids` and `asks` of [price, size] rows.
struct Book {
  std::optional<bool> has_depth;
  json depth;
};

// The nine votes at the close of candle i.
Votes votes(const Book& book, Candles candles, size_t i);
Votes votes(const hub::SymbolState& state, Candles candles, size_t i);
json votes_json(const Votes& v);

struct OpenForecast {
  int64_t target = 0;
  std::string dir;  // "up", "down", "flat"
  double conf = 0, score = 0, range = 0;
  Votes votes{};
};

struct RecentRow {
  int64_t target = 0;
  std::string dir, outcome;
  bool hit = false;
};

struct Learner {
  std::array<double, N_EXPERTS> weights;
  std::array<std::array<int64_t, 2>, N_EXPERTS> stats{};  // [hits, n]
  int64_t graded = 0;
  std::deque<RecentRow> recent;
  std::deque<bool> hits;
  double ewma_range = 0.0;
  std::map<std::string, OpenForecast> open;

  Learner() { weights.fill(1.0); }
  // The stored form, with `at` the wall time of the save.
  json to_json(int64_t at_ms) const;
  // Field by field with the validity tests; anything doubtful keeps its start value.
  static Learner from_json(const json& stored);
  // The share of hits in the window, nothing until HIT_MIN_GRADED are held.
  std::optional<double> hit_rate() const;
  double weight(std::string_view expert) const;
};

// The station store as the committee uses it. Reads happen on the loop at a
// root's first use; writes run on the writer strand.
struct StoreOps {
  std::function<json(const std::string& key)> get_kv;
  std::function<void(const std::string& key, const json& value)> set_kv;
  std::function<void(const store::ForecastRecord& row)> log_forecast;
};

class Committee {
 public:
  // `writer`: one strand over the worker pool (asio::make_strand(pool)), so that the
  // writes of a root land in the order they were made; `loop`: where failures are
  // reported through `message`.
  Committee(StoreOps store, boost::asio::any_io_executor writer, boost::asio::any_io_executor loop,
            std::function<void(const std::string&)> message);

  // The committee step of one symbol at `now_ms` (wall time, for the save only).
  void tick_symbol(const std::string& symbol, Candles candles, const Book& book, int64_t now_ms);
  void tick_symbol(hub::SymbolState& state, int64_t now_ms);

  Learner& learner(const std::string& root);
  // Grades or drops the symbol's due open forecast; true when one was removed.
  bool settle_open(const std::string& symbol, Learner& l, Candles candles, size_t newest);
  void grade(const std::string& symbol, Learner& l, const OpenForecast& f, const series::Bar& target);
  void predict(const std::string& symbol, Learner& l, const Book& book, Candles candles, size_t newest);
  void save(const std::string& root, const Learner& l, int64_t now_ms);
  // Forgets the processed-candle times older than `before_ms` (memory only).
  void forget_closed_before(int64_t before_ms);
  size_t remembered_closes() const { return last_closed_.size(); }

 private:
  StoreOps store_;
  boost::asio::any_io_executor writer_, loop_;
  std::function<void(const std::string&)> message_;
  std::map<std::string, Learner> learners_;
  std::map<std::string, int64_t> last_closed_;
};

// ---- the engine ----

inline constexpr size_t QUEUE_CAP = 1000;
inline constexpr int64_t CHECK_PERIOD_MS = 60000;
inline constexpr int FCAST_MAX_BARS = 20000;
inline constexpr int FCAST_MAX_FOOTPRINT_BARS = 20000;

// The ticks of a range timeframe ("R40" and "r40" give 40); 0 for anything else.
int64_t range_ticks(std::string_view tf);

// A symbol's own forecast series: range bars anchored to the session, with caps far
// above the chart's, filled with the prints in order and the given sides. Throws
// std::invalid_argument "'M5' is not a range timeframe".
std::shared_ptr<series::Series> build_series(std::string_view tf, double tick_size, const market::PrintView& prints,
                                             std::span<const int> sides);

class ForecastEngine;

// The factory's work for one contract: a builder and a fresh tick rule, every stored
// print replayed in order with its tick-rule side (never the stored one) and no quote
// side, and the forecast series built from the same prints and sides. No close is
// reported. Reads only its arguments (a worker may run it).
market::ForecastObjects forecast_objects(const ForecastEngine& engine, const market::ForecastInput& input,
                                         const std::string& tf, const config::InstrumentSpec* spec,
                                         const config::Settings* settings);

// The market record at a close: a copy of the state's quote, its book and no news
// time. The close hook runs before the feed writes the breaking print's quote.
json fcast_market(const hub::SymbolState& state);
// The close hook of a state's forecast series: the engine's range close with the
// state's series, builder and market record.
void on_fcast_close(ForecastEngine& engine, hub::SymbolState& state, int64_t raw_ts);

struct EngineDeps {
  store::Store* store = nullptr;
  std::function<std::string(const std::string& symbol)> root_of;
  std::map<std::string, std::string> tf_for_root;  // read once
  std::vector<std::filesystem::path> model_dirs;
  bool inline_outputs = true;
  boost::asio::any_io_executor loop;    // where failures of the writer strand are reported
  boost::asio::any_io_executor writer;  // one strand over the pool: kv saves, committee rows
  boost::asio::any_io_executor work;    // where a changed artefact is read; empty: on the caller's thread
};

// The one statistical forecaster: the next-candle committee for roots without a
// range timeframe, the range forecast for the others, with one worker thread for
// the tree models. Everything but the worker's evaluation runs on the event loop.
class ForecastEngine {
 public:
  explicit ForecastEngine(EngineDeps deps);
  ~ForecastEngine();  // joins the worker
  ForecastEngine(const ForecastEngine&) = delete;
  ForecastEngine& operator=(const ForecastEngine&) = delete;

  // One beat over the ready states.
  void tick(const std::vector<hub::SymbolState*>& states, int64_t now_ms);
  // The forecast block of a symbol, or null; never throws.
  json payload(const std::string& symbol);
  // One range-bar close; never throws.
  void on_bar_close(hub::SymbolState& state, const series::Series& series, fcast_features::FeatureBuilder& builder,
                    int64_t raw_ts, const json& market);
  void on_bar_close(const std::string& symbol, const Book& book, const series::Series& series,
                    fcast_features::FeatureBuilder& builder, int64_t raw_ts, const json& market);
  size_t drain();

  std::optional<std::string> tf_for(const std::string& root) const;
  const std::map<std::string, std::string>& tf_by_root() const { return tf_for_root_; }
  std::string root_of(const std::string& symbol) const;
  // A builder for a state, with the imbalance and value-area settings of this moment.
  std::shared_ptr<fcast_features::FeatureBuilder> make_builder(const std::string& root, double tick_size,
                                                               const config::InstrumentSpec* spec, std::string_view tf,
                                                               const config::Settings* settings) const;

  void set_notifier(std::function<void()> notify);
  void stop();

  // Reads and checks the artefacts (any thread) and installs them (the loop) in one step.
  struct ModelLoad {
    std::map<std::string, fcast_model::LoadOutcome> outcomes;  // root to outcome
  };
  ModelLoad read_models(std::optional<std::string> schema = std::nullopt) const;
  std::map<std::string, std::string> install_models(const ModelLoad& load);
  std::map<std::string, std::string> load_models(std::optional<std::string> schema = std::nullopt);
  bool check_models(int64_t now_ms, int64_t period_ms = CHECK_PERIOD_MS, std::optional<std::string> schema = std::nullopt);
  void save_range();
  // At shutdown, while the store is open: stop the worker, merge what it finished,
  // save every dirty learner and wait for the writer's queue.
  tasks::Task<void> close();

  fcast_engine::RangeForecaster& range() { return range_; }
  Committee& committee() { return committee_; }
  const Votes& last_votes() const { return last_votes_; }
  std::map<std::string, std::string> last_reasons() const { return reasons_; }

  std::string message;
  int64_t overflow = 0;

  // Test seams: hold the worker before it takes a snapshot; the queue's length.
  void hold_worker_for_test(bool held);
  size_t queued_for_test();
  size_t finished_for_test();
  bool worker_alive() const { return worker_.joinable(); }

 private:
  json committee_payload(const std::string& symbol, const std::string& root);
  json experts_json(const Learner& l, const Votes& votes) const;
  void submit(fcast_engine::Snapshot snap);
  void worker_loop();
  void note(const std::string& text);

  EngineDeps deps_;
  std::map<std::string, std::string> tf_for_root_;
  Committee committee_;
  fcast_engine::RangeForecaster range_;
  std::set<std::pair<std::string, std::string>> dirty_;
  std::map<std::string, std::string> model_state_;
  std::map<std::string, std::string> reasons_;
  int64_t checked_at_ = 0;
  Votes last_votes_{};

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<fcast_engine::Snapshot> jobs_;
  bool held_ = false;
  std::mutex done_lock_;
  std::vector<std::pair<fcast_engine::Snapshot, fcast_engine::ModelOutputs>> done_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  mutable std::mutex notify_mu_;
  std::function<void()> notify_;
};

}  // namespace qzv::forecaster
