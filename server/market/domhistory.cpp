/*
 * Records order books, quotes and prints into time columns of fixed width, kept in a map ordered
 * by start time. Books and quotes start the recording, and prints are ignored until then. Book
 * times are shifted onto the clock of the prints, with the shift learned by pairing a fresh book
 * or quote with the next print. Each change raises the revision and stamps the column it touched,
 * so readers can fetch only what is new; the generation changes when all columns are thrown away.
 * Old columns leave by age and by a byte budget. One mutex guards everything, and the helpers
 * without a lock of their own expect the caller to hold it.
 */
#include "market/domhistory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/pyfmt.hpp"

namespace qzv::domhistory {

namespace {

// One shared empty book serves all new columns, so their book pointers are valid from the start
// and column_json can dereference them unchecked.
const FlatBookPtr& empty_book() {
  static const FlatBookPtr empty = std::make_shared<const FlatBook>();
  return empty;
}

int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A JSON value read as a number; false for anything else.
bool as_number(const json& v, double* out) {
  if (v.is_number()) {
    *out = v.get<double>();
    // Infinity and NaN are refused because the callers round or truncate to an integer next. The
    // output may already have been written by then, so only the return value tells whether it is
    // usable.
    return std::isfinite(*out);
  }
  return false;
}

}  // namespace

// Readers find the fields by position, so the order is part of the format. Leaving out the books
// puts empty arrays in their places and keeps the later positions unchanged.
json column_json(const DomColumn& c, bool with_books) {
  json out = json::array();
  out.push_back(c.ts);
  out.push_back(c.bid);
  out.push_back(c.ask);
  out.push_back(c.vbuy);
  out.push_back(c.vsell);
  out.push_back(c.prints);
  out.push_back(c.cvd);
  out.push_back(c.cvd_hi);
  out.push_back(c.cvd_lo);
  out.push_back(with_books ? json(*c.bids) : json::array());
  out.push_back(with_books ? json(*c.asks) : json::array());
  out.push_back(c.pxvol);
  out.push_back(c.last);
  out.push_back(c.vol);
  return out;
}

json columns_json(const std::vector<DomColumn>& cols) {
  json out = json::array();
  for (const auto& c : cols) out.push_back(column_json(c));
  return out;
}

// Turns price rows into a flat list of tick, size, tick, size with the best level first: bids from
// the top down, asks from the bottom up. Malformed rows are skipped one by one. The tick size must
// be above zero, which the constructor and set_tick_size ensure.
FlatBook flatten_side(const json& rows, bool bids, double tick_size, double* best) {
  std::map<int64_t, int64_t> by_tick;
  bool have_best = false;
  double best_px = 0.0;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_array() || row.size() < 2) continue;
      double px = 0.0, size = 0.0;
      if (!as_number(row[0], &px) || !as_number(row[1], &size)) continue;
      const double whole = std::trunc(size);
      // A size below one lot truncates to 0 and is dropped; the upper limit keeps the cast to
      // int64_t in range.
      if (whole <= 0.0 || whole > 9.0e15) continue;
      const int64_t tick = static_cast<int64_t>(pyfmt::round_half_even(px / tick_size));
      // Prices that round to the same tick are added up. With a tick of 0.25, 100.0 and 100.1 both
      // land on tick 400.
      by_tick[tick] += static_cast<int64_t>(whole);
      // The best price is kept as received, not rounded to the grid. The flag is needed because
      // 0.0 cannot serve as a starting value for the minimum on the ask side.
      if (!have_best || (bids ? px > best_px : px < best_px)) {
        best_px = px;
        have_best = true;
      }
    }
  }
  FlatBook flat;
  flat.reserve(by_tick.size() * 2);
  if (bids) {
    for (auto it = by_tick.rbegin(); it != by_tick.rend(); ++it) {
      flat.push_back(it->first);
      flat.push_back(it->second);
    }
  } else {
    for (const auto& [tick, size] : by_tick) {
      flat.push_back(tick);
      flat.push_back(size);
    }
  }
  if (best) *best = have_best ? best_px : 0.0;
  return flat;
}

// Unusable settings are raised to the smallest workable ones: the retention covers at least one
// column and the budget at least one column without books. A tick that is not above zero becomes
// 0.25.
DomHistory::DomHistory(double tick_size, int64_t column_ms, int64_t retention_ms, int64_t budget_bytes)
    : tick_size_(tick_size > 0 ? tick_size : 0.25),
      column_ms_(std::max<int64_t>(1, column_ms)),
      retention_ms_(std::max(retention_ms, std::max<int64_t>(1, column_ms))),
      budget_bytes_(std::max(budget_bytes, COL_BASE_BYTES)) {}

void DomHistory::set_clock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

// Reads clock_ without locking, so call it with mu_ held.
int64_t DomHistory::wall_now() const { return clock_ ? clock_() : system_now_ms(); }

// Keeps the unshifted time, because measure_offset needs the raw distance between the two clocks.
// The flag lets each arrival be paired with one print only.
void DomHistory::note_raw_book(int64_t time) {
  raw_book_ts_ = time;
  book_arrival_ = wall_now();
  book_fresh_ = true;
}

void DomHistory::start_or_restart(int64_t t) {
  if (!started_) {
    started_ = true;
    start_ts_ = t;
    return;
  }
  if (columns_.empty()) return;
  const int64_t newest = columns_.rbegin()->first;
  // A jump of more than the retention, forward or back, leaves nothing worth joining up, so the
  // recording starts over at the new time.
  if (std::llabs(t - newest) > retention_ms_) {
    clear();
    start_ts_ = t;
    restarts_ += 1;
  }
}

// Drops the columns but keeps started_, start_ts_, the running delta, the book shift and the
// counters; callers that need a new start time set it afterwards. The revision goes on rising, so
// revisions held by readers stay comparable.
void DomHistory::clear() {
  columns_.clear();
  // The cached iterator would dangle after the map is emptied.
  hot_ = columns_.end();
  // Otherwise a print time from before the reset would keep pushing new books forward.
  last_print_ts_ = 0;
  bytes_ = 0;
  revision_ += 1;
  generation_ += 1;
}

// Needs a non-empty map. The bytes must be taken off before the erase, while the column's size can
// still be read.
void DomHistory::drop_oldest() {
  auto it = columns_.begin();
  bytes_ -= COL_BASE_BYTES + BOOK_ENTRY_BYTES * static_cast<int64_t>(it->second.flat_elements());
  if (hot_ == it) hot_ = columns_.end();
  columns_.erase(it);
}

// Stops at one column, so the newest survives even when it exceeds the budget alone.
void DomHistory::enforce_budget() {
  while (bytes_ > budget_bytes_ && columns_.size() > 1) drop_oldest();
}

void DomHistory::evict(int64_t anchor) {
  if (columns_.empty()) return;
  // The anchor is the column about to be created, so room is made for it in advance. With a
  // retention of 60000 and an anchor of 130000, columns starting before 70000 go.
  const int64_t newest = std::max(columns_.rbegin()->first, anchor);
  while (columns_.size() > 1 && columns_.begin()->first < newest - retention_ms_) drop_oldest();
  enforce_budget();
}

DomColumn& DomHistory::column_of(int64_t t) {
  // Rounds down to the column grid: with 250 ms columns, 1730 becomes 1500. The floored remainder
  // keeps this right below zero, where -10 becomes -250.
  const int64_t start = t - pyfmt::floor_mod(t, column_ms_);
  // Consecutive events mostly hit the same column, which saves the map lookup.
  if (hot_ != columns_.end() && hot_->first == start) return hot_->second;
  auto it = columns_.find(start);
  if (it != columns_.end()) {
    hot_ = it;
    return it->second;
  }
  // Evicting before the insert means that the new column cannot be dropped before its reference is
  // returned.
  evict(start);
  DomColumn col;
  col.ts = start;
  // A new column starts at the running delta, so the cumulative line continues without a gap and
  // stays flat while nothing trades. The books are not carried over; they stay empty until the
  // next depth update.
  col.cvd = col.cvd_hi = col.cvd_lo = running_delta_;
  col.bids = empty_book();
  col.asks = empty_book();
  it = columns_.emplace(start, std::move(col)).first;
  bytes_ += COL_BASE_BYTES;
  hot_ = it;
  return it->second;
}

void DomHistory::add_depth(const json& bids, const json& asks, int64_t time, int64_t print_floor) {
  // Flattening needs no grid state but the tick; do it before taking the lock.
  double tick;
  {
    std::lock_guard lk(mu_);
    tick = tick_size_;
  }
  double best_bid = 0.0, best_ask = 0.0;
  auto flat_bids = std::make_shared<const FlatBook>(flatten_side(bids, true, tick, &best_bid));
  auto flat_asks = std::make_shared<const FlatBook>(flatten_side(asks, false, tick, &best_ask));

  std::lock_guard lk(mu_);
  if (tick != tick_size_) {  // the tick changed in between: flatten again on the new grid
    flat_bids = std::make_shared<const FlatBook>(flatten_side(bids, true, tick_size_, &best_bid));
    flat_asks = std::make_shared<const FlatBook>(flatten_side(asks, false, tick_size_, &best_ask));
  }
  books_ += 1;
  note_raw_book(time);
  // A book must not land before prints already recorded. With a time of 10500, a shift of 400 and
  // a last print at 10200, it goes to 10200 and not 10100.
  const int64_t t = std::max({time - book_shift_, last_print_ts_, print_floor});
  last_book_ts_ = t;
  // Must come before column_of, since a restart empties the map and would invalidate the
  // reference.
  start_or_restart(t);
  DomColumn& col = column_of(t);
  // The new book replaces the old one, so only the difference in size is added to the byte count.
  const auto before = static_cast<int64_t>(col.flat_elements());
  // Matches the revision reached at the end of this call.
  col.touched = revision_ + 1;
  col.bids = std::move(flat_bids);
  col.bid = best_bid;
  col.asks = std::move(flat_asks);
  col.ask = best_ask;
  bytes_ += BOOK_ENTRY_BYTES * (static_cast<int64_t>(col.flat_elements()) - before);
  // May erase columns, so col must not be used after this.
  enforce_budget();
  revision_ += 1;
}

void DomHistory::add_quote(double bid, double ask, int64_t time, int64_t print_floor) {
  std::lock_guard lk(mu_);
  // Also catches NaN. A quote with one usable side is accepted and leaves the other side as it
  // was.
  if (!(bid > 0) && !(ask > 0)) return;
  note_raw_book(time);
  quotes_ += 1;
  const int64_t t = std::max({time - book_shift_, last_print_ts_, print_floor});
  start_or_restart(t);
  DomColumn& col = column_of(t);
  col.touched = revision_ + 1;
  if (bid > 0) col.bid = bid;
  if (ask > 0) col.ask = ask;
  revision_ += 1;
}

// Compares the latest raw book time with print time p. One differing pair changes nothing: the
// last CLOCK_CONFIRM pairs must all disagree with the current shift and agree among themselves
// within the tolerance.
void DomHistory::measure_offset(int64_t p) {
  if (!book_fresh_ || raw_book_ts_ == 0) return;
  book_fresh_ = false;
  // After a long pause the distance would measure the waiting time and not the clocks.
  if (wall_now() - book_arrival_ > BOOK_PAIR_MAX_AGE_MS) return;
  const int64_t want = raw_book_ts_ - p;
  const int64_t tolerance = std::max(CLOCK_OFFSET_MIN_MS, 4 * column_ms_);
  if (std::llabs(want - book_shift_) < tolerance) {
    // A pair that fits the current shift refutes the earlier votes, so collecting starts again.
    votes_.clear();
    return;
  }
  votes_.push_back(want);
  while (votes_.size() > CLOCK_CONFIRM) votes_.pop_front();
  if (votes_.size() < CLOCK_CONFIRM) return;
  const auto [lo, hi] = std::minmax_element(votes_.begin(), votes_.end());
  if (*hi - *lo >= tolerance) return;
  std::vector<int64_t> sorted(votes_.begin(), votes_.end());
  std::sort(sorted.begin(), sorted.end());
  // Takes the middle vote: of 5000, 5040 and 5100 it picks 5040, so one outlier has little effect.
  book_shift_ = sorted[sorted.size() / 2];
  votes_.clear();
  clock_syncs_ += 1;
  // The stored books were placed with the old shift and no longer line up with the prints.
  clear();
  start_ts_ = p;
}

// Used when a run of prints shows that their clock has moved back. It restarts at p and, given a
// recent book, adopts the new shift without votes. Clearing the flag also makes the measure_offset
// call that follows in add_trade return at once.
void DomHistory::reanchor(int64_t p) {
  clear();
  started_ = true;
  start_ts_ = p;
  clock_shifts_ += 1;
  old_run_ = 0;
  if (book_fresh_ && raw_book_ts_ != 0 && wall_now() - book_arrival_ <= BOOK_PAIR_MAX_AGE_MS) {
    book_fresh_ = false;
    votes_.clear();
    book_shift_ = raw_book_ts_ - p;
    clock_syncs_ += 1;
  }
}

void DomHistory::add_trade(int64_t time, double price, int64_t qty, int side) {
  std::lock_guard lk(mu_);
  if (!started_) return;
  if (time < start_ts_) {
    prints_old_ += 1;
    last_drop_ts_ = time;
    last_drop_delta_ = time - start_ts_;
    old_run_ += 1;
    // The print that completes the run is not lost: it falls through after reanchor and is
    // recorded as the first of the new period.
    if (old_run_ < CLOCK_SHIFT_PRINTS) return;
    reanchor(time);
  } else {
    // With the newest column at 100000 and a retention of 60000, prints after 160000 are refused.
    // Otherwise one stray timestamp would evict nearly the whole history.
    const int64_t cap = (columns_.empty() ? start_ts_ : columns_.rbegin()->first) + retention_ms_;
    if (time > cap) {
      prints_future_ += 1;
      last_drop_ts_ = time;
      last_drop_delta_ = time - cap;
      return;
    }
    // Only an accepted print breaks the run of old ones.
    old_run_ = 0;
  }
  prints_taken_ += 1;
  // Has to run before the column is looked up, since a new shift clears the map and
  // last_print_ts_.
  measure_offset(time);
  last_print_ts_ = std::max(last_print_ts_, time);
  DomColumn& col = column_of(time);
  if (side > 0) {
    running_delta_ += qty;
    col.vbuy += qty;
  } else if (side < 0) {
    running_delta_ -= qty;
    col.vsell += qty;
  }
  col.prints += 1;
  // Prints without a usable price still count for delta and the number of prints, but stay out of
  // vol so that pxvol / vol remains a true average price.
  if (price > 0) {
    col.last = price;
    col.pxvol += price * static_cast<double>(qty);
    col.vol += qty;
  }
  col.cvd = running_delta_;
  col.cvd_hi = std::max(col.cvd_hi, running_delta_);
  col.cvd_lo = std::min(col.cvd_lo, running_delta_);
  revision_ += 1;
  col.touched = revision_;
}

// Stored columns keep their values; the next print counts from zero.
void DomHistory::reset_session() {
  std::lock_guard lk(mu_);
  running_delta_ = 0;
}

std::vector<DomColumn> DomHistory::columns_since(int64_t time) const {
  std::lock_guard lk(mu_);
  std::vector<DomColumn> out;
  // Compares column starts, so a column that began before the given time is left out even if it
  // reaches past it.
  for (auto it = columns_.lower_bound(time); it != columns_.end(); ++it) out.push_back(it->second);
  return out;
}

std::vector<DomColumn> DomHistory::touched_since(int64_t revision, int64_t before, size_t limit) const {
  std::lock_guard lk(mu_);
  std::vector<DomColumn> out;
  if (revision < 0 || columns_.empty()) return out;
  // Walks back from the newest, so the limit cuts the oldest matches. With 100, 200 and 300
  // touched and a limit of 2, the result is 200 and 300, put back in time order below.
  for (auto it = columns_.rbegin(); it != columns_.rend() && out.size() < limit; ++it) {
    if (it->first >= before) continue;
    if (it->second.touched > revision) out.push_back(it->second);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<DomColumn> DomHistory::history_locked(int64_t minutes) const {
  std::vector<DomColumn> out;
  if (columns_.empty()) return out;
  minutes = std::clamp<int64_t>(minutes, 1, MAX_HISTORY_MINUTES);
  // Counts back from the newest column, not from the wall clock, so a paused feed still shows its
  // history.
  const int64_t from = columns_.rbegin()->first - minutes * MINUTE_MS;
  for (auto it = columns_.lower_bound(from); it != columns_.end(); ++it) out.push_back(it->second);
  return out;
}

std::vector<DomColumn> DomHistory::history(int64_t minutes) const {
  std::lock_guard lk(mu_);
  return history_locked(minutes);
}

json DomHistory::payload(int64_t minutes, int64_t max_cols) const {
  std::lock_guard lk(mu_);
  std::vector<DomColumn> cols = history_locked(minutes);
  const auto available = static_cast<int64_t>(cols.size());
  bool capped = false;
  size_t from = 0;
  // A limit of 0 or less means no limit. With 500 columns and a limit of 200, output starts at
  // index 300 and keeps the newest.
  if (max_cols > 0 && max_cols < available) {
    capped = true;
    from = static_cast<size_t>(available - max_cols);
  }
  json out = json::object();
  out["tick"] = tick_size_;
  out["colMs"] = column_ms_;
  out["first"] = from < cols.size() ? cols[from].ts : 0;
  out["last"] = cols.empty() ? 0 : cols.back().ts;
  json arr = json::array();
  for (size_t i = from; i < cols.size(); ++i) arr.push_back(column_json(cols[i]));
  out["cols"] = std::move(arr);
  out["available"] = available;
  out["capped"] = capped;
  out["maxCols"] = max_cols;
  // stats() would try to take mu_ a second time.
  out["recording"] = stats_locked();
  return out;
}

// Estimates how much time the budget can hold at the present average column size. A budget of
// 1000000 with 2000 bytes per column fits 500 columns, or 50 seconds at 100 ms each. The
// configured retention is the upper limit.
int64_t DomHistory::effective_retention_locked() const {
  const int64_t n = static_cast<int64_t>(columns_.size());
  const int64_t per_column = n > 0 ? bytes_ / n : COL_BASE_BYTES;
  const int64_t capacity = std::max<int64_t>(1, budget_bytes_ / std::max<int64_t>(1, per_column));
  return std::min(retention_ms_, capacity * column_ms_);
}

int64_t DomHistory::effective_retention_ms() const {
  std::lock_guard lk(mu_);
  return effective_retention_locked();
}

json DomHistory::stats_locked() const {
  json out = json::object();
  out["started"] = started_;
  out["startTs"] = start_ts_;
  out["books"] = books_;
  out["quotes"] = quotes_;
  out["lastBook"] = last_book_ts_;
  out["columns"] = columns_.size();
  // Adds the width of the newest column, so a single column spans column_ms_ and not 0.
  out["spanMs"] = columns_.empty()
                      ? int64_t{0}
                      : columns_.rbegin()->first - columns_.begin()->first + column_ms_;
  out["colMs"] = column_ms_;
  out["retentionMs"] = retention_ms_;
  out["effectiveRetentionMs"] = effective_retention_locked();
  out["bytes"] = bytes_;
  out["budgetBytes"] = budget_bytes_;
  out["revision"] = revision_;
  out["generation"] = generation_;
  out["restarts"] = restarts_;
  out["printsTaken"] = prints_taken_;
  out["printsOld"] = prints_old_;
  out["printsFuture"] = prints_future_;
  out["lastDropTs"] = last_drop_ts_;
  out["lastDropDelta"] = last_drop_delta_;
  out["clockShifts"] = clock_shifts_;
  out["bookShiftMs"] = book_shift_;
  out["clockSyncs"] = clock_syncs_;
  return out;
}

json DomHistory::stats() const {
  std::lock_guard lk(mu_);
  return stats_locked();
}

// Old columns sit on the old grid and cannot be mixed with new ones, so a real change clears them.
// An unchanged value keeps the history and returns false.
bool DomHistory::set_column_ms_locked(int64_t ms) {
  ms = std::max<int64_t>(1, ms);
  if (ms == column_ms_) return false;
  column_ms_ = ms;
  retention_ms_ = std::max(ms, retention_ms_);
  clear();
  return true;
}

bool DomHistory::set_retention_locked(int64_t ms) {
  ms = std::max(column_ms_, ms);
  if (ms == retention_ms_) return false;
  retention_ms_ = ms;
  clear();
  return true;
}

bool DomHistory::set_column_ms(int64_t ms) {
  std::lock_guard lk(mu_);
  return set_column_ms_locked(ms);
}

bool DomHistory::set_retention(int64_t ms) {
  std::lock_guard lk(mu_);
  return set_retention_locked(ms);
}

bool DomHistory::set_tick_size(double tick) {
  std::lock_guard lk(mu_);
  if (!(tick > 0) || tick == tick_size_) return false;
  tick_size_ = tick;
  // Stored books hold tick numbers that mean other prices on the new grid.
  clear();
  return true;
}

bool DomHistory::reconfigure(int64_t column_ms, int64_t minutes) {
  std::lock_guard lk(mu_);
  // Both results are stored first, because joining the calls with || would skip the retention
  // whenever the width had changed. Holding one lock keeps readers from seeing half of the change.
  const bool a = set_column_ms_locked(column_ms);
  const bool b = set_retention_locked(std::max<int64_t>(1, minutes) * MINUTE_MS);
  return a || b;
}

int64_t DomHistory::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}
int64_t DomHistory::revision() const {
  std::lock_guard lk(mu_);
  return revision_;
}
double DomHistory::tick_size() const {
  std::lock_guard lk(mu_);
  return tick_size_;
}
int64_t DomHistory::column_ms() const {
  std::lock_guard lk(mu_);
  return column_ms_;
}
int64_t DomHistory::retention_ms() const {
  std::lock_guard lk(mu_);
  return retention_ms_;
}
int64_t DomHistory::books() const {
  std::lock_guard lk(mu_);
  return books_;
}
int64_t DomHistory::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}
size_t DomHistory::column_count() const {
  std::lock_guard lk(mu_);
  return columns_.size();
}
int64_t DomHistory::book_shift() const {
  std::lock_guard lk(mu_);
  return book_shift_;
}

}  // namespace qzv::domhistory
