#pragma once
// The range forecaster: at each range-bar close, calibrated probabilities that each
// of the next three bars is left upwards, blended from up to five members, graded
// when those exits are known and journaled so that every number can be recomputed.
// Learning belongs to (root, timeframe) and is stored in the station's kv table.
// Everything runs on the event loop except `model_outputs`, which reads only the
// frozen snapshot and an immutable artefact.
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forecast/fcast_model.hpp"
#include "platform/json_out.hpp"

namespace qzv::fcast_engine {

inline constexpr std::array<std::string_view, 5> MEMBERS = {"gbdt_A", "gbdt_B", "committee_R", "markov2", "prior"};
inline constexpr std::array<int, 3> HORIZONS = {1, 2, 3};
inline constexpr size_t RECENT_MAX = 10;
inline constexpr size_t HIT_WINDOW = 50;
inline constexpr size_t HIT_MIN_GRADED = 10;
inline constexpr int64_t SHOW_MIN_GRADED = 200;
inline constexpr int64_t STALE_CLOSES = 64;
inline constexpr std::string_view KV_PREFIX = "qzv.fcast2.";
inline constexpr int BLOB_VERSION = 2;

// {graded, hit50, n50} of a hit window: hit50 rounded to 4 decimals, null without a rate.
json hit_stats(const std::deque<bool>& hits, int64_t graded, std::optional<double> rate);

// Log-loss of p (clamped first) against an outcome 1 (up) or 0 (down).
double log_loss(double p, int outcome);

class Markov2 {
 public:
  static std::string cell(int e1, int e2, bool rth);
  std::optional<double> probability(std::optional<int> e1, std::optional<int> e2, bool rth) const;
  void observe(std::optional<int> e1, std::optional<int> e2, bool rth, int outcome);
  json state() const;
  bool load(const json& stored);

 private:
  std::map<std::string, std::array<int64_t, 2>> counts_;  // cell to [up, total]
};

class PriorRate {
 public:
  double probability() const { return (static_cast<double>(up_) + 1.0) / (static_cast<double>(n_) + 2.0); }
  void observe(int outcome);
  json state() const;
  bool load(const json& stored);

 private:
  int64_t up_ = 0, n_ = 0;
};

struct CommitteeProb {
  double a = 1.2, b = 0.0;
  std::optional<double> probability(std::optional<double> score) const;
};

// What one close hands over, frozen: copies only, so that a worker may read it
// while the bars grow on.
struct Snapshot {
  std::string symbol, root, tf;
  json key = json::array();  // [symbol, session, raw ts, open, volume] of the close
  std::vector<float> x;
  std::optional<int> exit_1, exit_2;
  bool rth = false;
  std::optional<double> score;
  double median_dur_ms = std::nan("");
  int64_t seq = 0;
  int64_t session_ts = 0;
  bool has_book = false;
  double side_source = 0.0;
  int64_t raw_ts = 0;
  double close = 0.0;
};

using Paths = std::vector<std::pair<std::string, double>>;

struct ModelOutputs {
  std::optional<Paths> paths;
  std::optional<fcast_model::Duration> duration;
  std::optional<json> drivers;  // list of {key, contrib}
  std::optional<std::string> error;
};

using MemberProbs = std::map<std::string, double, std::less<>>;

struct OpenEntry {
  int h = 1;
  int64_t due = 0;
  json key = json::array();
  double p = 0.5, raw = 0.5;
  MemberProbs members;  // those that spoke, rounded to 6 decimals
  std::optional<int> e1, e2;
  bool rth = false;
  int64_t session = 0;
  int64_t seq = 0;
  int late = 0;

  json to_json() const;
  // The stored entry when it passes the validity test, else nothing.
  static std::optional<OpenEntry> from_json(const json& stored);
};

struct RangeLearner {
  std::vector<fcast_model::Mixture> mixture;
  std::vector<fcast_model::Temperature> temperature;
  fcast_model::CusumMonitor cusum;
  std::array<Markov2, 3> markov;
  std::array<PriorRate, 3> prior;
  CommitteeProb committee;
  std::map<std::string, std::vector<OpenEntry>> open;
  int64_t graded = 0, late = 0, dropped = 0, errors = 0;
  std::deque<json> recent;
  std::deque<bool> hits;
  std::string model_hash, schema_hash;
  std::map<std::string, int64_t> closes;

  RangeLearner();
  void reset_calibration();  // fresh mixtures and temperatures
  json to_json(const std::string& tf, int64_t range_ticks) const;
  // Field by field; a value of another version or timeframe gives a fresh learner.
  static RangeLearner from_json(const json& stored, const std::string& tf);
  std::optional<double> hit_rate() const;
};

struct HorizonRecord {
  int h = 1;
  double p = 0.5, raw = 0.5;
  fcast_model::Votes members;  // unrounded; an absent member abstained
};

// The last completed close of a symbol, read by the block.
struct CloseRecord {
  std::string symbol, root, tf;
  int64_t seq = 0;
  json key = json::array();
  int64_t raw_ts = 0;
  std::vector<HorizonRecord> horizons;
  std::optional<Paths> paths;
  std::optional<fcast_model::Duration> duration;
  std::optional<json> drivers;
  double close = 0.0;
  double side_source = 0.0;  // rounded to 4 decimals
  bool book = false;
  int late = 0;
};

// The grade journal: (settling snapshot, entry, outcome 1/0, p, loss, hit). May throw.
using JournalFn =
    std::function<void(const Snapshot&, const OpenEntry&, int outcome, double p, double loss, bool hit)>;

struct KvOps {
  std::function<json(const std::string& key)> get_kv;              // on the loop, at first use
  std::function<void(const std::string& key, json value)> set_kv;  // may hand the write on
};

// The members' marginal at horizon h, from the paths (clamped).
double marginal(const Paths& paths, int h);
json net3_of(const Paths& paths);
json reach_of(const Paths& paths);

class RangeForecaster {
 public:
  RangeForecaster(KvOps store, JournalFn journal);

  static std::string kv_key(std::string_view root, std::string_view tf);

  RangeLearner& learner(const std::string& root, const std::string& tf);
  bool loaded(const std::string& root, const std::string& tf) const;
  std::shared_ptr<const fcast_model::Bundle> bundle(const std::string& root, const std::string& tf) const;
  void set_bundle(const std::string& root, const std::string& tf, std::shared_ptr<const fcast_model::Bundle> b);

  // Any thread: reads the snapshot and the artefact current at the call.
  ModelOutputs model_outputs(const Snapshot& snap) const;
  fcast_model::Votes members_for(const Snapshot& snap, const RangeLearner& l, int h,
                                 const std::optional<Paths>& paths) const;

  int64_t open_close(Snapshot& snap);
  int settle(const Snapshot& snap, std::optional<int> outcome);
  const CloseRecord& complete(const Snapshot& snap, const ModelOutputs& out);
  void save(const std::string& root, const std::string& tf, int64_t ticks);

  // The range form of the forecast block; `experts` is the engine's committee list.
  json payload(const std::string& symbol, const std::string& root, const std::string& tf, json experts);
  const CloseRecord* last(const std::string& symbol) const;

  std::string message;

 private:
  void grade(const Snapshot& snap, RangeLearner& l, const OpenEntry& e, int outcome);

  KvOps store_;
  JournalFn journal_;
  mutable std::mutex bundles_mu_;  // the worker takes its artefact under it
  std::map<std::string, std::shared_ptr<const fcast_model::Bundle>> bundles_;
  std::map<std::string, RangeLearner> learners_;
  std::map<std::string, CloseRecord> last_;
};

}  // namespace qzv::fcast_engine
