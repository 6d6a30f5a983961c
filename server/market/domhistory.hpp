#pragma once
// The DOM history grid of one contract: the live book, the best prices and the
// print stream written into a fixed time grid (one column per `column_ms`), kept
// for `retention_ms` and bounded by a memory budget, so that the heatmap can draw
// the book's past with volume, cumulative delta and best prices per time slice.
//
// The grid runs on one clock, the prints' clock: books and quotes are moved onto
// it by a measured offset (`book_shift`), and a book's column never lies behind the
// newest print.
//
// Sharing: the grid is written on the event loop and by the replay of prints that
// arrived during a history merge, and it is read on the loop and in worker threads.
// Every public operation takes the grid's own mutex, and everything handed out is a
// copy or a serialised document made under it: a reader never sees a grid in the
// middle of a change, nor holds a reference that a later eviction invalidates.
// Book lists are immutable once made (a book replaces them), so copying a column
// copies two shared pointers.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::domhistory {

// Index constants of the 14-value column.
inline constexpr int C_TS = 0;
inline constexpr int C_BID = 1;
inline constexpr int C_ASK = 2;
inline constexpr int C_VBUY = 3;
inline constexpr int C_VSELL = 4;
inline constexpr int C_PRINTS = 5;
inline constexpr int C_CVD = 6;
inline constexpr int C_CVDHI = 7;
inline constexpr int C_CVDLO = 8;
inline constexpr int C_BIDS = 9;
inline constexpr int C_ASKS = 10;
inline constexpr int C_PXVOL = 11;
inline constexpr int C_LAST = 12;
inline constexpr int C_VOL = 13;
inline constexpr int COLUMN_VALUES = 14;

inline constexpr int64_t MINUTE_MS = 60000;
// Prints in a row stamped before the grid's start that re-anchor it on their clock.
inline constexpr int64_t CLOCK_SHIFT_PRINTS = 200;
// Smallest book-to-print clock offset that is corrected (4 columns when more).
inline constexpr int64_t CLOCK_OFFSET_MIN_MS = 10000;
// A book older than this (wall clock since its arrival) is not paired with a print.
inline constexpr int64_t BOOK_PAIR_MAX_AGE_MS = 2000;
// Agreeing measurements needed before the offset changes.
inline constexpr size_t CLOCK_CONFIRM = 3;
// Estimated memory of one column without its book, and of one flat book element.
inline constexpr int64_t COL_BASE_BYTES = 344;
inline constexpr int64_t BOOK_ENTRY_BYTES = 26;
inline constexpr int64_t DEFAULT_BUDGET_BYTES = 67108864;
// Longest history window, in minutes.
inline constexpr int64_t MAX_HISTORY_MINUTES = 480;
// Columns touched_since answers at most by default.
inline constexpr size_t TOUCHED_LIMIT = 240;

// A flat book side: [tick, size, tick, size, ...], best level first.
using FlatBook = std::vector<int64_t>;
using FlatBookPtr = std::shared_ptr<const FlatBook>;

struct DomColumn {
  int64_t ts = 0;
  double bid = 0.0;
  double ask = 0.0;
  int64_t vbuy = 0;
  int64_t vsell = 0;
  int64_t prints = 0;
  int64_t cvd = 0;
  int64_t cvd_hi = 0;
  int64_t cvd_lo = 0;
  FlatBookPtr bids;  // never null
  FlatBookPtr asks;  // never null
  double pxvol = 0.0;
  double last = 0.0;
  int64_t vol = 0;
  int64_t touched = 0;  // revision of the column's last change (not sent)

  size_t flat_elements() const { return bids->size() + asks->size(); }
};

// The 14-value list the windows receive; without books the two level lists are
// sent empty (the phone copies columns without their books).
json column_json(const DomColumn& c, bool with_books = true);
json columns_json(const std::vector<DomColumn>& cols);

// Flattens one side of a book given as rows [price, size, ...] (JSON as the feed
// sent it). Rows with fewer than two values, a size that is not a number, or a
// whole size of 0 or less are skipped; sizes of one tick are added; the list is
// sorted best first (bids descending, asks ascending). `best` is the raw price of
// the best row kept, 0.0 when none was kept.
FlatBook flatten_side(const json& rows, bool bids, double tick_size, double* best);

class DomHistory {
 public:
  using Clock = std::function<int64_t()>;

  DomHistory(double tick_size, int64_t column_ms, int64_t retention_ms,
             int64_t budget_bytes = DEFAULT_BUDGET_BYTES);
  DomHistory(const DomHistory&) = delete;
  DomHistory& operator=(const DomHistory&) = delete;

  // The wall clock used only for the age of a book since its arrival (tests inject).
  void set_clock(Clock clock);

  void add_depth(const json& bids, const json& asks, int64_t time, int64_t print_floor = 0);
  void add_quote(double bid, double ask, int64_t time, int64_t print_floor = 0);
  void add_trade(int64_t time, double price, int64_t qty, int side);
  void reset_session();

  // Copies, oldest first.
  std::vector<DomColumn> columns_since(int64_t time) const;
  std::vector<DomColumn> touched_since(int64_t revision, int64_t before,
                                       size_t limit = TOUCHED_LIMIT) const;
  std::vector<DomColumn> history(int64_t minutes) const;
  // {tick, colMs, first, last, cols, available, capped, maxCols, recording}
  json payload(int64_t minutes, int64_t max_cols = 0) const;
  int64_t effective_retention_ms() const;
  json stats() const;

  bool set_column_ms(int64_t ms);
  bool set_retention(int64_t ms);
  bool set_tick_size(double tick);
  bool reconfigure(int64_t column_ms, int64_t minutes);

  int64_t generation() const;
  int64_t revision() const;
  double tick_size() const;
  int64_t column_ms() const;
  int64_t retention_ms() const;
  int64_t books() const;
  int64_t bytes() const;
  size_t column_count() const;
  int64_t book_shift() const;

 private:
  using Columns = std::map<int64_t, DomColumn>;

  int64_t wall_now() const;
  void start_or_restart(int64_t t);
  DomColumn& column_of(int64_t t);
  void evict(int64_t anchor);
  void enforce_budget();
  void drop_oldest();
  void clear();
  void measure_offset(int64_t p);
  void reanchor(int64_t p);
  void note_raw_book(int64_t time);
  std::vector<DomColumn> history_locked(int64_t minutes) const;
  int64_t effective_retention_locked() const;
  json stats_locked() const;
  bool set_column_ms_locked(int64_t ms);
  bool set_retention_locked(int64_t ms);

  mutable std::mutex mu_;
  Clock clock_;

  double tick_size_;
  int64_t column_ms_;
  int64_t retention_ms_;
  int64_t budget_bytes_;
  bool started_ = false;
  int64_t start_ts_ = 0;
  int64_t revision_ = 0;
  int64_t generation_ = 0;
  int64_t books_ = 0;
  int64_t quotes_ = 0;
  int64_t last_book_ts_ = 0;
  int64_t restarts_ = 0;
  int64_t prints_taken_ = 0;
  int64_t prints_old_ = 0;
  int64_t prints_future_ = 0;
  int64_t last_drop_ts_ = 0;
  int64_t last_drop_delta_ = 0;
  int64_t clock_shifts_ = 0;
  int64_t book_shift_ = 0;
  int64_t clock_syncs_ = 0;
  int64_t last_print_ts_ = 0;
  int64_t old_run_ = 0;
  int64_t raw_book_ts_ = 0;
  bool book_fresh_ = false;
  int64_t book_arrival_ = 0;
  std::deque<int64_t> votes_;
  Columns columns_;
  int64_t running_delta_ = 0;
  int64_t bytes_ = 0;
  // The column the last print went to (most prints hit it again).
  Columns::iterator hot_ = columns_.end();
};

}  // namespace qzv::domhistory
