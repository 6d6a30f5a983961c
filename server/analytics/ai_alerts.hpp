#pragma once
// AI level marks and their alerts.
//
// A finished AI analysis names levels, zones and scenarios with ids that are
// numbered afresh in every run. Here they become marks with a stable key (kind
// code and price on the tick grid), so that a line a later run repeats keeps its
// identity, its trigger state and its cooldowns. The level book keeps, per account
// and market, the newest marks with the market's alert settings (both survive a
// restart in the station store's key-value table), evaluates them once a second on
// the station's live prints, and delivers touch and close alerts into one ring per
// account that the windows poll and the phone reads.
//
// Threads. One re-entrant lock guards all of the book's state, and every public
// operation takes it. Store access never happens under it on the loop: an
// account's record is read on a worker before its first use (ensure_loaded), and
// every save goes, as a copy of the whole record taken at that moment, to one FIFO
// writer on the worker pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "analytics/analytics_auto.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::ai_alerts {

// ---------------------------------------------------------------------------
// Constants

inline constexpr int64_t CLOSE_TICKS_DEFAULT = 8;
inline constexpr int64_t CLOSE_TICKS_MIN = 2;
inline constexpr int64_t CLOSE_TICKS_MAX = 40;
inline constexpr size_t MAX_MARKS = 19;
inline constexpr int64_t TTL_MIN_S = 7200;
inline constexpr int64_t TTL_INTERVALS = 3;
inline constexpr double PRICE_BAND = 0.08;
inline constexpr std::string_view KV_PREFIX = "aiLevels:";
inline constexpr size_t ROOT_MAX = 12;

inline constexpr int64_t HYST_TICKS = 4;
inline constexpr int64_t REARM_TICKS = 4;
inline constexpr int64_t COOLDOWN_MS = 120000;
inline constexpr int64_t EVENTS_PER_MINUTE = 12;
inline constexpr int64_t RATE_WINDOW_MS = 60000;
inline constexpr int64_t PHONE_GAP_MS = 30000;
inline constexpr int64_t GAP_RESET_MS = 15000;
inline constexpr size_t RING_PER_USER = 300;
inline constexpr int64_t EVENTS_LIMIT = 50;
inline constexpr int64_t EVENTS_LIMIT_MAX = 100;
inline constexpr int64_t PHONE_LIMIT = 20;
inline constexpr int64_t PHONE_LIMIT_MAX = 50;
inline constexpr int64_t SINCE_TS_FROM = 100000000000;
inline constexpr std::array<std::string_view, 2> TRIGGERS = {"close", "touch"};

inline constexpr std::array<std::string_view, 10> KINDS = {
    "support_area", "resistance_area", "balance_area", "target_area", "support",
    "resistance",   "magnet",          "pivot",        "important_long", "important_short"};
inline constexpr std::array<std::string_view, 4> ZONE_KINDS = {"support_area", "resistance_area", "balance_area",
                                                               "target_area"};
inline constexpr std::array<std::string_view, 2> APPROACH_KINDS = {"magnet", "pivot"};
inline constexpr std::array<std::string_view, 4> VOICES = {"supportArea", "resistanceArea", "importantLevelLong",
                                                           "importantLevelShort"};

inline constexpr std::string_view READ_FAILED = "AI level book of an account could not be read";
inline constexpr std::string_view SAVE_FAILED = "AI level book of an account could not be saved";
inline constexpr std::string_view ROOT_MISSING = "root is missing";

// {alerts false, paint false, phone true, closeTicks 8}.
const json& DEFAULT_SETTINGS();

// A refused settings patch or a put without a root; the sentence is the answer's.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------------------------
// Readers and the tick grid

// A finite number (true and false are none; texts are read as floats).
std::optional<double> read_number(const json& v);
// A finite number above 0.
std::optional<double> read_positive(const json& v);
// A whole number: none, true and false give the default; texts are trimmed floats
// cut toward zero.
int64_t read_whole(const json& v, int64_t fallback);
// Trimmed, upper case, at most 12 code points; the empty text for anything else.
std::string read_root(const json& v);
std::string read_root(const std::string& v);
std::string read_root(const char* v);

// Decimals of the tick grid from the tick's shortest decimal text, 0 to 10; 2 for
// an unreadable tick (0.25 -> 2, 1/32 -> 5, 1 -> 0, 10 -> 0).
int tick_decimals(double tick);
// The price on the grid: index rounded half to even, product rounded to the decimals.
double snap(double price, double tick);
// Fixed-point with exactly the grid's decimals.
std::string price_text(double price, int decimals);

// ---------------------------------------------------------------------------
// Marks and metadata

struct MarksArgs {
  std::string root;
  std::optional<double> tick;
  std::optional<double> last;
  json meta = json::object();  // an AiResultMeta
};
// The AiLevelMark list of one AI result; never throws.
json marks_from_result(const json& result, const MarksArgs& args);

// The AiResultMeta of a result from the job's parameters (which carry `job`).
// contract: given (also the empty text) wins over the result's.
json result_meta(const json& params, const json& result, const std::optional<std::string>& contract = std::nullopt,
                 int64_t interval = 0);

// A stored or handed-over mark cleaned, or null when unusable.
json _clean_mark(const json& mark);
// Stored metadata cleaned, with the given root.
json _clean_meta(const json& meta, const std::string& root);

// ---------------------------------------------------------------------------
// The level book

class AiLevelBook {
 public:
  using ClockMs = std::function<int64_t()>;
  struct Deps {
    // The key-value table (blocking calls); empty: the book lives in memory only
    // and every account counts as loaded.
    analytics_auto::KvStore store;
    // Reads and the FIFO writer run here; needed with a store.
    boost::asio::thread_pool* pool = nullptr;
    // Where status starts a load it needs; empty: status never starts one.
    boost::asio::any_io_executor loop;
    ClockMs clock_ms;  // empty: the wall clock
  };
  AiLevelBook();  // memory only, the wall clock
  explicit AiLevelBook(Deps deps);
  ~AiLevelBook();
  AiLevelBook(const AiLevelBook&) = delete;
  AiLevelBook& operator=(const AiLevelBook&) = delete;

  // The clock's value when the book was made.
  int64_t epoch() const;
  int64_t now_ms() const;

  // ---- storage ---------------------------------------------------------------
  // Reads the account's record on a worker unless it is loaded (a pending read is
  // awaited, not repeated). A read failure is logged and counts as no record.
  tasks::Task<void> ensure_loaded(std::string user);  // by value: a coroutine
  bool loaded(const std::string& user) const;
  // Starts ensure_loaded on the given executor (fire and forget).
  void start_load(const std::string& user, const boost::asio::any_io_executor& ex);
  // Resolves on the calling executor once every save submitted so far has landed.
  tasks::Task<void> saved();
  // The record as it would be stored now (settings and books), a copy.
  json record(const std::string& user);

  // ---- settings and marks (call after ensure_loaded) ---------------------------
  // The market's settings merged over the defaults.
  json settings(const std::string& user, const std::string& root);
  // Strict patch check, merge, stamp, save; the merged settings. Throws ValueError
  // ("root is missing" or the check's sentence), changing nothing.
  json set_settings(const std::string& user, const std::string& root, const json& patch);
  // Replaces the market's book; the marks kept. Throws ValueError for an empty root.
  json put(const std::string& user, const std::string& root, const json& marks, const json& meta,
           std::optional<int64_t> now_ms = std::nullopt);
  // {ts, paint, marks, expires}; no marks once expired or for another contract
  // than a non-empty one of the book.
  json marks(const std::string& user, const std::string& root, std::optional<int64_t> now_ms = std::nullopt,
             const std::optional<std::string>& contract = std::nullopt);
  // Removes one market's marks; how many of them were still live.
  int64_t clear(const std::string& user, const std::string& root, std::optional<int64_t> now_ms = std::nullopt);

  // ---- alerts -------------------------------------------------------------------
  struct TickArgs {
    std::optional<double> lo;
    std::optional<double> hi;
    std::optional<double> last;
    std::optional<double> tick_size;
    std::string contract;
    std::optional<int64_t> now_ms;
  };
  // One beat of one market: the events delivered in it (a summary of the closing
  // rate window first). An account not loaded yet gives nothing.
  json tick(const std::string& user, const std::string& root, const TickArgs& args);
  // Closes a rate window that has run out: [summary] or []. Never makes a record.
  json flush(const std::string& user, std::optional<int64_t> now_ms = std::nullopt);
  // The poll answer {epoch, seq, events, more}.
  json events(const std::string& user, const json& since, const json& epoch, const json& limit = EVENTS_LIMIT);
  // The newest phone-flagged events, oldest first.
  json phone_events(const std::string& user, const json& since = nullptr, const json& limit = PHONE_LIMIT);
  // {epoch, seq, marksTs}; null (and the load started) before the account's load.
  json status(const std::string& user, std::optional<int64_t> now_ms = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// Putting a result into the book

struct IngestArgs {
  std::optional<double> last;
  std::optional<std::string> contract;
  std::optional<int64_t> now_ms;
  int64_t interval = 0;
};
// The marks put, or null when the book was left unchanged (not ok, no tick, no
// root, or an answer that is not readable).
json ingest(AiLevelBook& book, const std::string& user, const json& params, const json& result,
            const IngestArgs& args = {});

}  // namespace qzv::ai_alerts
