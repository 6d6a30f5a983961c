#pragma once
// The next-candle committee: nine small experts vote on the next one-minute candle
// of a symbol at each candle close; the weighted vote is the forecast, graded when
// the target candle has closed, and the weights learn by the Hedge rule with a
// floor. The learning belongs to the root and survives restarts in the station
// store's key-value table; every graded forecast is one journal row.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/store.hpp"
#include "market/series.hpp"
#include "platform/json_out.hpp"

namespace qzv::hub {
class SymbolState;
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

 private:
  StoreOps store_;
  boost::asio::any_io_executor writer_, loop_;
  std::function<void(const std::string&)> message_;
  std::map<std::string, Learner> learners_;
  std::map<std::string, int64_t> last_closed_;
};

}  // namespace qzv::forecaster
