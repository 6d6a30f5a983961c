#pragma once
// The tape recorder: every print, quote, optional depth snapshot, backfilled print
// and stream marker of every contract, written to disk as it arrives so that
// forecasts can later be measured and trained on real data.
//
// The market state's side only packs a record and puts it on a queue (one short
// lock that also hands out the sequence number, no file, constant time). One
// writer thread groups the records into chunks by (kind, root, contract, trading
// day) and writes each chunk as a 64-byte header and one zlib stream of
// fixed-layout little-endian records, to a ".part" side file renamed into place.
//
// Files: <base>/<root>/<contract>/<YYYYMMDD>/<kind>_<first ms, 13 digits>.qzvr,
// the day being the UTC date of the trading day's start (17:00 Chicago).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "market/market_hooks.hpp"
#include "platform/fsutil.hpp"
#include "platform/json_out.hpp"

namespace qzv::recorder {

namespace fs = std::filesystem;

// ---- file format -------------------------------------------------------------------

inline constexpr std::string_view MAGIC = "QZVREC01";
inline constexpr uint16_t FORMAT_VERSION = 1;
inline constexpr size_t HEADER_SIZE = 64;
inline constexpr size_t NAME_FIELD = 16;  // root, contract and marker kind fields
inline constexpr int COMPRESSION_LEVEL = 6;

enum class Kind : uint16_t { none = 0, print = 1, quote = 2, depth = 3, marker = 4 };

inline constexpr size_t PRINT_SIZE = 56;
inline constexpr size_t QUOTE_SIZE = 48;
inline constexpr size_t DEPTH_SIZE = 44;
inline constexpr size_t MARKER_SIZE = 40;
inline constexpr size_t MAX_RECORD_SIZE = PRINT_SIZE;

// "print", "quote", "depth", "marker"; "" for none.
std::string_view kind_name(Kind kind);
// The kind of a header code; none for an unknown code.
Kind kind_of_code(uint16_t code);
// Bytes of one record of the kind; 0 for none.
size_t record_size(Kind kind);

// A chunk file or its header could not be read; what() is the sentence.
struct ChunkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChunkHeader {
  int version = 0;
  Kind kind = Kind::none;  // none: an unknown kind code
  std::string root;
  std::string contract;
  double tick_size = 0.0;
  int64_t session_ms = 0;  // start of the chunk's trading day
  int64_t rows = 0;
};

// A text as a header or marker field: ASCII (every other code point becomes "?"),
// cut to 16 bytes, padded with zero bytes.
std::string name_field(std::string_view text);
// The 64 header bytes. rows is narrowed into its signed 32-bit field.
std::string make_header(Kind kind, std::string_view root, std::string_view contract, double tick_size,
                        int64_t session_ms, int64_t rows);
// Throws ChunkError("not a QZV recorder chunk") when shorter than 64 bytes or the
// magic differs. Trailing zero bytes of the text fields are dropped.
ChunkHeader read_header(std::string_view bytes);

struct PrintRow {
  int64_t seq = 0;
  int64_t ts = 0;
  int64_t recv_ts = 0;
  double px = 0.0;
  int32_t qty = 0;
  int8_t side = 0;
  int8_t src = 0;
  double bid = 0.0;
  double ask = 0.0;
  bool operator==(const PrintRow&) const = default;
};
struct QuoteRow {
  int64_t seq = 0;
  int64_t ts = 0;
  int64_t recv_ts = 0;
  double bid = 0.0;
  double ask = 0.0;
  int32_t bid_size = 0;
  int32_t ask_size = 0;
  bool operator==(const QuoteRow&) const = default;
};
struct DepthRow {
  int64_t seq = 0;
  int64_t ts = 0;
  int64_t recv_ts = 0;
  int8_t level = 0;  // 0 is the best level
  int8_t side = 0;   // +1 bid, -1 ask
  double px = 0.0;
  int32_t size = 0;
  bool operator==(const DepthRow&) const = default;
};
struct MarkerRow {
  int64_t seq = 0;
  int64_t ts = 0;
  std::string kind;  // trailing zero bytes dropped
  int64_t value = 0;
  bool operator==(const MarkerRow&) const = default;
};

// The record bytes of each kind (exactly its record_size). A marker's kind is cut
// and padded as name_field does.
std::string pack(const PrintRow& r);
std::string pack(const QuoteRow& r);
std::string pack(const DepthRow& r);
std::string pack(const MarkerRow& r);

// One chunk read back: its header and the records of its kind (the other lists empty).
struct Chunk {
  ChunkHeader header;
  std::vector<PrintRow> prints;
  std::vector<QuoteRow> quotes;
  std::vector<DepthRow> depth;
  std::vector<MarkerRow> markers;
};
// Header and records of a chunk from its bytes; `where` names it in errors.
// Throws ChunkError: "not a QZV recorder chunk", "unknown chunk kind in %s", or a
// sentence for a damaged stream or a record count that disagrees with the header.
Chunk parse_chunk(std::string_view bytes, const std::string& where);
// The same for a file (for offline tools; the server itself never reads chunks).
Chunk read_chunk(const fs::path& path);

// ---- folders and names ---------------------------------------------------------------

// A name as one folder: every code point other than an ASCII letter, digit, "-" or
// "_" becomes "_" ("NQ 09-25" -> "NQ_09-25", "../x" -> "___x"); empty becomes "_".
std::string safe_folder(std::string_view name);
// YYYYMMDD of the UTC calendar date of an epoch-ms instant.
std::string day_name(int64_t ms);
// <base>/<root>/<contract>/<YYYYMMDD of the trading day's start>.
fs::path day_folder(const fs::path& base, std::string_view root, std::string_view contract, int64_t session_ms);
// "<kind>_<ms as 13 digits>" (no extension).
std::string chunk_stem(Kind kind, int64_t first_ts);

inline constexpr std::string_view CHUNK_EXT = ".qzvr";
inline constexpr std::string_view PART_EXT = ".part";

// ---- the recorder ---------------------------------------------------------------------

inline constexpr size_t CHUNK_ROWS = 200000;
inline constexpr int64_t CHUNK_MS = 60000;
inline constexpr int64_t MAX_PENDING = 500000;
inline constexpr int64_t IDLE_WAIT_MS = 500;
inline constexpr int64_t STOP_WAIT_MS = 2000;
inline constexpr int64_t SWEEP_EVERY_MS = 86400000;
// How often the event side re-reads the followed switches (RecorderEnv::settings).
inline constexpr int64_t SETTINGS_POLL_MS = 250;
inline constexpr uint64_t GIB = 1073741824;
inline constexpr int MAX_DEPTH_LEVELS = 128;  // the level is a signed byte
inline constexpr const char* WRITER_THREAD_NAME = "qzv-recorder";

struct RecorderSettings {
  bool ticks = false;  // record_ticks: prints, quotes, markers, backfills
  bool depth = false;  // record_depth: depth snapshots too (only with ticks)
  int64_t days = 400;       // record_days
  int64_t depth_days = 60;  // record_depth_days
  int64_t min_free_gb = 5;  // record_min_free_gb
};

struct RecorderEnv {
  // Free bytes of the volume holding a folder; nullopt when unknown. Empty: the
  // file system's answer.
  std::function<std::optional<uint64_t>(const fs::path&)> free_bytes;
  // Wall clock for the retention sweep. Empty: the system clock.
  std::function<int64_t()> now_ms;
  // Monotonic clock for the daily sweep and the settings poll. Empty: steady clock.
  std::function<int64_t()> mono_ms;
  // The current settings, followed at most every SETTINGS_POLL_MS from the event
  // side, so that a changed switch takes effect. Empty: the settings stay as given.
  std::function<RecorderSettings()> settings;
  // Writes one finished chunk: the bytes to `side`, then renamed to `target` (the
  // folder exists). Empty: write_chunk_file. fsutil::replace_file fits here too
  // when every chunk must be synced to disk before its rename.
  std::function<fsutil::IoResult(const fs::path& target, std::string_view bytes, const fs::path& side)> write_file;
  // False: no writer thread; records wait in the queue until flush() (tools and
  // single-threaded tests).
  bool writer_thread = true;
};

// Writes bytes to `side` and renames it over `target`, without syncing: a backfill
// makes thousands of chunks at once (one per minute of its tape), and a sync per
// file would leave the writer minutes behind. A process crash loses nothing that
// was renamed; a power loss may lose the newest chunks. On failure the side file
// is removed.
fsutil::IoResult write_chunk_file(const fs::path& target, std::string_view bytes, const fs::path& side);

struct Stats {
  bool enabled = false;
  bool depth = false;
  int64_t written = 0;  // records
  int64_t chunks = 0;
  int64_t dropped = 0;  // records
  int64_t pending = 0;  // queued items, with those the writer has taken but not yet collected
  int64_t clamped = 0;  // values narrowed into their field's range
  std::string message;
  // {enabled, depth, written, chunks, dropped, pending, clamped, message}
  json to_json() const;
};

class Recorder final : public market::TickRecorder {
 public:
  // base: the recorder folder (`recorder` in the data folder). Starts no thread:
  // the writer starts with the first record.
  Recorder(fs::path base, RecorderSettings settings, RecorderEnv env = {});
  // Stops (as stop()) when still running, and joins the writer.
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // True while recording is on and the recorder was not switched off by a failure.
  // Cheap: follows RecorderEnv::settings at most every SETTINGS_POLL_MS.
  bool active();

  // The enqueue side: each returns at once and does nothing while disabled.
  // recv_ts 0 means the record's own time.
  void record_print(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                    double price, int64_t qty, int side, int src, double bid, double ask,
                    int64_t recv_ts) override;
  void record_quote(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                    double bid, double ask, int64_t bid_size, int64_t ask_size, int64_t recv_ts) override;
  // bids and asks: lists of [price, size] rows, best first; only with depth on. A
  // row whose price or size is not a number is skipped (its position still counts).
  void record_depth(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                    const json& bids, const json& asks, int levels, int64_t recv_ts) override;
  void record_marker(const std::string& symbol, const std::string& root, double tick_size, int64_t ts,
                     std::string_view kind, int64_t value) override;
  // Each row as a print with source SRC_TICK_RULE, no bid or ask, arrival = its time.
  void record_hist(const std::string& symbol, const std::string& root, double tick_size,
                   std::span<const market::HistPrint> rows) override;

  // Sets the stop flag, waits up to STOP_WAIT_MS for the writer, then flushes on
  // the calling thread. The writer ends at the next record (or when the chunk
  // write in hand returns) and gives the rest of its batch back to the queue. A
  // writer that did not end in time is joined at destruction, and what it gave
  // back is written then.
  void stop();
  // Collects every queued item, then writes every open buffer. A failure switches
  // the recorder off with "recorder flush failed: %s".
  void flush();
  // Removes chunks older than their retention (depth: record_depth_days, others:
  // record_days), ".part" files a killed writer left (by the same rule), and day
  // folders left empty; the number of files removed. Never throws.
  int64_t sweep(std::optional<int64_t> now_ms = std::nullopt);
  Stats stats() const;
  // The next sequence number (numbers restart at 1 with each process).
  int64_t next_seq();

  const fs::path& base() const { return base_; }
  RecorderSettings settings() const;

 private:
  struct Item {
    Kind kind = Kind::none;
    double tick_size = 0.0;
    int64_t ts = 0;
    std::string symbol;
    std::string root;
    uint8_t size = 0;
    std::array<char, MAX_RECORD_SIZE> bytes{};
  };
  using Key = std::tuple<Kind, std::string, std::string, int64_t>;  // kind, root, symbol, day
  struct Buffer {
    int64_t first_ts = 0;
    double tick_size = 0.0;
    int64_t rows = 0;
    std::string data;
  };
  struct Taken {
    Key key;
    Buffer buffer;
  };

  void follow_settings();
  void apply_settings(const RecorderSettings& s);
  // Takes one sequence number (or, for a snapshot, one for all) and queues the
  // records; drops what does not fit under MAX_PENDING.
  void enqueue(std::vector<Item>& items, bool one_seq);
  void enqueue_one(Item& item);
  void ensure_writer();
  void writer_loop();
  void collect(Item& item);
  void write_all();
  void write_taken(Taken& t);  // throws on a write failure
  int64_t session_of(int64_t ts);
  void switch_off(const std::string& message);
  void maybe_sweep();
  std::optional<uint64_t> free_bytes_at(const fs::path& folder) const;
  int64_t mono_now() const;

  const fs::path base_;
  RecorderEnv env_;

  // Settings: the switches are read on every event.
  std::atomic<bool> enabled_{false};
  std::atomic<bool> depth_{false};
  std::atomic<int64_t> days_{400};
  std::atomic<int64_t> depth_days_{60};
  std::atomic<int64_t> min_free_gb_{5};
  std::atomic<bool> off_{false};  // switched off by a failure: stays off
  std::atomic<int64_t> next_poll_{0};

  // The queue: blocks of items, so that a push is one move into reserved room; the
  // writer takes all blocks at once and hands the emptied ones back for reuse.
  using Block = std::vector<Item>;
  using Blocks = std::vector<std::unique_ptr<Block>>;
  static constexpr size_t BLOCK_ITEMS = 512;
  static constexpr size_t SPARE_BLOCKS = 16;
  void push_locked(Item&& item);  // under queue_mu_
  Blocks take_all();
  void recycle(Blocks& blocks);
  // Puts the uncollected rest of a batch (from item_at of block block_at on) back
  // at the head of the queue; the collected blocks are recycled.
  void give_back(Blocks& batch, size_t block_at, size_t item_at);

  // The queue and the sequence counter share one lock.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  Blocks queue_;
  Blocks spare_;
  int64_t seq_ = 0;
  bool writer_waiting_ = false;
  std::atomic<int64_t> pending_{0};

  // Open chunk buffers.
  mutable std::mutex buffer_mu_;
  std::map<Key, Buffer> buffers_;

  // Chunk writes (the writer and a flush) one at a time, so names stay unique.
  std::mutex write_mu_;
  // The trading day last computed (the collecting side).
  std::mutex session_mu_;
  int64_t session_lo_ = 0, session_hi_ = 0;

  // Counters.
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> chunks_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> clamped_{0};
  mutable std::mutex message_mu_;
  std::string message_;

  // Writer thread.
  std::mutex thread_mu_;
  std::thread writer_;
  std::atomic<bool> writer_running_{false};
  std::atomic<bool> stop_{false};
  bool writer_outlived_stop_ = false;  // under thread_mu_: stop() gave up its wait
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool writer_done_ = true;
  // Retention: the first sweep with the writer's first start, then once a day.
  std::atomic<bool> swept_once_{false};
  int64_t next_sweep_mono_ = 0;  // writer thread only
};

}  // namespace qzv::recorder
