#pragma once
// The station store: one SQLite file, ostrel.sqlite in the data folder, holding the
// small lasting state of many subsystems (layout templates, the key-value table,
// price alerts, the chart AI log, fills, the routing audit trail and the forecast
// journal). No other code opens the file.
//
// The writes of the trading day (fills, bridge executions, the routing audit,
// alerts and the key-value table) never wait for the disk on the caller's thread:
// the row is built and given its id at once (ids come from memory, counted on from
// each table's maximum at open), queued in the order it was made, and committed by
// the store's writer thread "qzv-store-writer" in groups: one transaction and one
// sync (WAL, synchronous FULL) for everything queued, started as soon as a row
// waits; a checkpoint thread beside it copies the WAL into the file. Readers see
// every row queued before them (merged into their answers). A group that fails is
// retried row by row; a row that still fails stays queued, in order, is retried with
// the next row and once a second, counted in unstored(). A power cut loses at most the rows of
// the last few milliseconds that were not yet synced, whole rows, never one twice.
//
// Forecast events and grades are queued too, and written in 0.25 s batches of at
// most 200 rows (capped queue, dropped rows counted). The other operations
// (templates, the chart AI log, graded forecasts, sweeps) commit at once on the
// caller's thread: their callers run them in workers.
//
// JSON columns and key-value values are compact JSON with non-ASCII characters
// escaped and NaN / Infinity allowed. Result rows are JSON objects keyed by column
// name. Failures (a closed store, database errors) throw StoreError.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::store {

namespace fs = std::filesystem;

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view FILE_NAME = "ostrel.sqlite";
inline constexpr std::string_view CLOSED_MESSAGE = "the store is closed";
inline constexpr std::string_view DEFAULT_TEMPLATE_KIND = "workspace";

inline constexpr size_t FORECAST_BATCH = 200;        // rows per writer transaction
inline constexpr size_t FORECAST_QUEUE_CAP = 20000;  // queued rows before new ones drop
inline constexpr double WRITER_INTERVAL_S = 0.25;
// How long close waits for the writer's last batch before writing its own.
inline constexpr double CLOSE_WRITER_WAIT_S = 2.0;
inline constexpr std::string_view WRITER_THREAD_NAME = "qzv-store-writer";
// Queued station rows per group commit (more wait for the next group).
inline constexpr size_t STATION_GROUP_MAX = 2000;
// How often rows that failed to write are tried again when no new row comes.
inline constexpr int64_t STATION_RETRY_MS = 1000;

// Limits of the readers and of the stored texts (in characters).
inline constexpr int64_t RECENT_LIMIT_MAX = 2000;
inline constexpr int64_t GRADES_LIMIT_MAX = 5000;
inline constexpr size_t AI_PROMPT_MAX = 20000;
inline constexpr size_t AI_RESPONSE_MAX = 200000;
inline constexpr size_t AI_PREVIEW_CHARS = 400;
inline constexpr size_t ROUTE_DETAIL_MAX = 500;
inline constexpr int64_t SWEEP_DEFAULT_DAYS = 400;

// One row of sim_fills.
struct Fill {
  int64_t ts = 0;
  std::string account{};
  std::string symbol{};
  std::string side{};  // "buy" or "sell"
  int64_t qty = 0;
  double price = 0;
  std::string order_id{};
  std::string order_type{};
  double commission = 0;
  double realized = 0;
  int64_t position = 0;
  double avg_price = 0;
  // true: `position` is the station-tracked position after the fill; false: stated
  // as not known; empty: not stated (paper fills).
  std::optional<bool> pos_known{};
};

// One row of route_audit.
struct RouteRecord {
  int64_t ts = 0;
  std::string action{};
  bool ok = false;
  std::string route{};
  std::string account{};
  bool live = false;
  bool armed = false;
  std::string symbol{};
  std::string side{};
  std::string otype{};
  int64_t qty = 0;
  std::optional<double> limit_price{};
  std::optional<double> stop_price{};
  std::string ref{};
  std::string order_id{};
  std::string reason{};
  std::string detail{};  // the first ROUTE_DETAIL_MAX characters are kept
};

// One graded forecast (forecasts).
struct ForecastRecord {
  int64_t ts = 0;
  std::string symbol{};
  std::string root{};
  std::string tf = "1m";
  int64_t target_ts = 0;
  std::string dir{};
  double conf = 0;
  double score = 0;
  double exp_range = 0;
  json votes = json::object();
  json weights = json::object();
  std::string outcome{};
  bool hit = false;
  std::optional<double> a_open{}, a_high{}, a_low{}, a_close{};
};

// One forecast event (forecast_events), queued.
struct ForecastEvent {
  int64_t ts = 0;
  std::string symbol{};
  std::string root{};
  std::string tf{};
  int64_t session_ts = 0;
  json key = json::array();  // the bar key: elements 3, 4, 5 give key_ts, key_open, key_qty
  std::string model_hash{};
  std::string schema_hash{};
  std::optional<double> p1{};
  std::optional<json> paths{};    // empty: written as {}
  std::optional<json> dur_q{};
  std::optional<json> members{};
  std::optional<std::vector<uint8_t>> features{};
  bool late = false;
  double side_source = 0;
  bool book = false;
  int64_t e_ts = 0;  // wall-clock time
  int64_t latency_ms = 0;
};

// One graded prediction (forecast_grades), queued.
struct ForecastGrade {
  int64_t ts = 0;
  std::string symbol{};
  std::string root{};
  std::string tf{};
  int64_t h = 1;
  json key = json::array();  // the bar key: element 3 gives key_ts
  double p = 0;
  int64_t outcome = 0;
  bool hit = false;
  double logloss = 0;
  double brier = 0;
  bool late = false;
  std::optional<json> members{};  // empty: written as {}
  std::string predictor = "model";
};

// Queued station rows that could not be written yet (they are tried again).
struct Unstored {
  int64_t rows = 0;   // every kind of row
  int64_t fills = 0;  // of those, fill rows (paper fills and bridge executions)
  std::string error{};  // the last error of a failed write
};

// What the trader sees of it: "N fill rows not stored yet: <error>"; empty when
// every fill row is written.
std::string unstored_note(const Unstored& unstored);

// Epoch ms of "now"; tests inject their own.
using Clock = std::function<int64_t()>;

struct Options {
  Clock clock;  // empty: the system clock
  // The name of a registered SQLite VFS to open the file through; empty: SQLite's
  // default. Fault tests pass one that fails writes or cuts the power.
  std::string vfs{};
};

class Store {
 public:
  // DATA_DIR / ostrel.sqlite of the installed folders.
  static fs::path default_path();

  // Opens the file at once; StoreError when it cannot be opened or given its schema.
  Store();
  explicit Store(fs::path path, Options options = {});
  ~Store();  // closes
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const fs::path& path() const;
  bool is_closed() const;

  // Opens the file again when closed; nothing when open. Does not start the writer.
  void reopen();
  // Stops the writer (its last rows, waited for at most CLOSE_WRITER_WAIT_S), writes
  // every queued station row and one more forecast batch, and closes. Rows still
  // queued stay queued for a reopen; station rows left are logged as an error with
  // their count, forecast rows count in forecast_dropped until one writes them.
  void close();

  // Writes (or waits for the writer to write) every station row queued before the
  // call, on the caller's thread; true when all of them are in the file. For
  // workers and tests: it waits for the disk.
  bool settle();
  // Station rows that failed to write and wait to be tried again.
  Unstored unstored() const;
  size_t queued_station_rows() const;
  // Station rows written since construction (a count that only grows): with the
  // answers' order, tells when a queued row reached the disk.
  uint64_t station_rows_written() const;

  // Templates. save_template answers the id of the (name, kind) row, new or kept.
  int64_t save_template(const std::string& name, const json& payload,
                        const std::string& kind = std::string(DEFAULT_TEMPLATE_KIND));
  // id, name, kind, created, updated; latest `updated` first. nullopt: every kind.
  std::vector<json> list_templates(const std::optional<std::string>& kind = std::nullopt);
  // The payload; nullopt when missing or not valid JSON.
  std::optional<json> load_template(const std::string& name,
                                    const std::string& kind = std::string(DEFAULT_TEMPLATE_KIND));
  bool delete_template(const std::string& name,
                       const std::string& kind = std::string(DEFAULT_TEMPLATE_KIND));

  // Key-value table. get_kv answers the stored value (a stored null is null), or
  // `fallback` when the key is missing or its text is not valid JSON.
  void set_kv(const std::string& key, const json& value);
  json get_kv(const std::string& key, const json& fallback = nullptr);

  // Price alerts. add_alert and set_alert_active are queued; list_alerts and
  // delete_alert wait for the rows queued before them (call them from a worker).
  int64_t add_alert(const std::string& symbol, double price, const std::string& direction,
                    const std::string& note = "");
  std::vector<json> list_alerts(bool active_only = true);  // newest `created` first
  void set_alert_active(int64_t id, bool active);
  bool delete_alert(int64_t id);

  // Chart AI log.
  int64_t log_ai(const std::string& provider, const std::string& symbol, const std::string& tf,
                 const std::string& prompt, const std::string& response, bool ok = true);
  // id, ts, provider, symbol, tf, ok, preview; highest id first; limit unclamped.
  std::vector<json> recent_ai(int64_t limit = 20);
  std::optional<json> get_ai(int64_t id);

  // Fills and routing audit. Readers: highest id first, limit clamped to 1..2000,
  // an empty text filter or a since of 0 filters nothing.
  int64_t log_fill(const Fill& fill);
  std::vector<json> recent_fills(int64_t limit = 100, const std::string& account = "",
                                 const std::string& symbol = "", int64_t since = 0);
  // A bridge execution: its id (per account) and its fill row (none for an
  // execution that writes no row), queued as one unit and written in one
  // transaction, so that a crash loses both or neither. false when the id is
  // already stored or queued: a replay, and nothing is queued.
  bool log_bridge_exec(const std::string& account, const std::string& exec_id, int64_t seen_at,
                       const Fill* fill);
  bool bridge_exec_seen(const std::string& account, const std::string& exec_id);
  // Deletes stored execution ids seen before the stamp; answers the count.
  int64_t prune_bridge_exec_ids(int64_t before);
  int64_t log_route(const RouteRecord& record);
  std::vector<json> recent_routes(int64_t limit = 100, const std::string& account = "",
                                  const std::string& action = "", int64_t since = 0);

  // Forecast journal. recent_forecasts: votes and weights as objects, hit a boolean.
  int64_t log_forecast(const ForecastRecord& record);
  std::vector<json> recent_forecasts(const std::string& symbol = "", int64_t limit = 100,
                                     int64_t since = 0);

  // Queued rows: built now, written by the writer thread (started on demand).
  void log_forecast_event(const ForecastEvent& event);
  void log_forecast_grade(const ForecastGrade& grade);
  // Writes up to one batch of queued rows now; answers the number written. A
  // failing row is dropped (and counted) without taking its batch with it. On a
  // closed store nothing is taken from the queue and 0 is answered.
  int flush_forecast();
  // Deletes forecast events and grades older than now - days; answers the count
  // deleted, 0 on a closed store.
  int64_t sweep_forecast(int64_t now, int64_t days = SWEEP_DEFAULT_DAYS);
  // members as an object, hit a boolean; limit clamped to 1..5000; h 0: any.
  std::vector<json> recent_forecast_grades(const std::string& root = "", const std::string& tf = "",
                                           int64_t h = 0, int64_t limit = 500, int64_t since = 0);

  // Deletes exactly these kv keys and every row of the retired table scalp_grades
  // (when present) in one transaction: {"kv": keys deleted, "scalp_grades": rows}.
  json drop_ai_analytics(const std::vector<std::string>& keys);

  // Queued rows that were never written: dropped at the queue cap or failing to write.
  std::atomic<int64_t> forecast_dropped{0};

  size_t queued_forecast_rows() const;
  // Test seam: while held, the writer thread takes no rows (flush, settle and close
  // still do).
  void hold_writer_for_test(bool held);

 private:
  struct State;  // internals, in store.cpp
  void writer_loop();
  int write_station();
  std::unique_ptr<State> state_;
};

}  // namespace qzv::store
