#pragma once
// The small interfaces through which a market state reaches its neighbours: the
// threads it may use (a worker pool for heavy work, the event loop for installing
// results), the tape recorder and the forecaster's per-print objects. The market
// state knows nothing else of them; the real recorder and forecaster implement
// these interfaces.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "market/prints.hpp"
#include "platform/json_out.hpp"

namespace qzv::series {
class Series;
}

namespace qzv::market {

// ---- threads ----------------------------------------------------------------------

using Task = std::function<void()>;
using Submit = std::function<void(Task)>;

// Where a market state runs its heavy work and installs the results. `work` hands a
// job to a worker thread; `loop` posts a job to the event loop that owns the state.
// Either may be empty: the job then runs at once on the calling thread (a state used
// from one thread only, as in tools and single-threaded tests).
struct Executors {
  Submit work;
  Submit loop;

  bool has_workers() const { return static_cast<bool>(work); }
  void to_worker(Task task) const {
    if (work)
      work(std::move(task));
    else
      task();
  }
  void to_loop(Task task) const {
    if (loop)
      loop(std::move(task));
    else
      task();
  }
};

// ---- tape recorder ----------------------------------------------------------------

// Side source codes of a recorded print.
inline constexpr int SRC_TICK_RULE = 0;  // no usable quote, and every backfilled print
inline constexpr int SRC_QUOTE = 1;      // at or beyond the ask, at or below the bid
inline constexpr int SRC_MID = 2;        // strictly inside the spread
inline constexpr int SRC_FEED = 3;       // reserved

inline int side_source(double price, double bid, double ask) {
  if (bid <= 0 || ask <= bid) return SRC_TICK_RULE;
  if (price >= ask || price <= bid) return SRC_QUOTE;
  return SRC_MID;
}

// One backfilled print handed to the recorder.
struct HistPrint {
  int64_t ts = 0;
  double price = 0.0;
  int64_t qty = 0;
  int side = 0;
};

// The recorder's enqueue side. Every call returns at once; calls may come from the
// event loop and from the worker that merges a history backfill.
class TickRecorder {
 public:
  virtual ~TickRecorder() = default;
  virtual void record_print(const std::string& symbol, const std::string& root, double tick_size,
                            int64_t ts, double price, int64_t qty, int side, int src, double bid,
                            double ask, int64_t recv_ts) = 0;
  virtual void record_quote(const std::string& symbol, const std::string& root, double tick_size,
                            int64_t ts, double bid, double ask, int64_t bid_size, int64_t ask_size,
                            int64_t recv_ts) = 0;
  virtual void record_depth(const std::string& symbol, const std::string& root, double tick_size,
                            int64_t ts, const json& bids, const json& asks, int levels,
                            int64_t recv_ts) = 0;
  virtual void record_marker(const std::string& symbol, const std::string& root, double tick_size,
                             int64_t ts, std::string_view kind, int64_t value) = 0;
  virtual void record_hist(const std::string& symbol, const std::string& root, double tick_size,
                           std::span<const HistPrint> rows) = 0;
};

// The one cheap call per event: the active recorder, or nullptr when recording is off.
using RecorderLookup = std::function<TickRecorder*()>;

// ---- forecaster's per-print objects -------------------------------------------------

// Side of a print from the price steps alone.
class TickRule {
 public:
  virtual ~TickRule() = default;
  // Forgets the previous price and side.
  virtual void reset() = 0;
  // BUY above the previous price, SELL below, the previous side when equal, UNKNOWN
  // for the first price; remembers price and side.
  virtual int side(double price) = 0;
};

// The forecaster's per-print feature builder.
class FeatureBuilder {
 public:
  virtual ~FeatureBuilder() = default;
  // True when this print starts a new trading day for the builder (asked once per print).
  virtual bool roll_session(int64_t ts) = 0;
  virtual void on_print(int64_t ts, double price, int64_t qty, int side, std::optional<int> quote_side) = 0;
};

// The three objects the forecaster's factory builds from a contract's stored prints.
struct ForecastObjects {
  std::shared_ptr<series::Series> series;
  std::shared_ptr<FeatureBuilder> builder;
  std::shared_ptr<TickRule> rule;
};

// What the factory reads: the contract and its stored prints in order. The view is
// valid for the duration of the call.
struct ForecastInput {
  std::string symbol;
  std::string root;
  double tick_size = 0.0;
  PrintView prints;
};

// May throw; the market state then counts an error and keeps its old objects. Runs on
// a worker thread during rebuilds, so it must read only its input.
using ForecastFactory = std::function<ForecastObjects(const ForecastInput&)>;

}  // namespace qzv::market
