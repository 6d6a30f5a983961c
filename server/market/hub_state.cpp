/*
 * Takes one contract's prints, quotes and books, refuses what it cannot represent, and updates the
 * stored arrays and the live views from each accepted print. A print goes from add_trade either
 * into the parked queue, while a merge or its replay runs, or straight to apply_print, which
 * appends it and then feeds the session, grid, profile, markers, series, forecast and recorder in
 * a fixed order. The arrays are replaced rather than edited when they grow or get cut, with copies
 * prepared on a worker where possible. The generation number tells late worker results whether
 * their indices still mean the same prints.
 */
#include "market/hub_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/sessions.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::hub {

namespace {

// Clamps instead of wrapping: 3,000,000,000 becomes 2,147,483,647. Sizes that passed refuse_print
// are already in range and come through unchanged.
int32_t narrow_qty(int64_t q) {
  return static_cast<int32_t>(std::clamp<int64_t>(q, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int8_t norm_side(int side) { return static_cast<int8_t>(side > 0 ? BUY : side < 0 ? SELL : UNKNOWN); }

// Copies prints [from, to) of a view onto the end of a buffer.
void copy_into(PrintBuffer& dst, const PrintView& v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) dst.push(v.t[i], v.p[i], v.q[i], v.s[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<SymbolState> SymbolState::create(std::string symbol, const InstrumentSpec& spec,
                                                 Settings& settings, SeriesInUse series_in_use,
                                                 StateEnv env) {
  // The constructor is public because make_shared must reach it, but the private Key keeps other
  // callers out. Shared ownership is required: the worker and loop jobs call shared_from_this.
  return std::make_shared<SymbolState>(Key{}, std::move(symbol), spec, settings, std::move(series_in_use),
                                       std::move(env));
}

// buf_ is filled by first_prints(), which reads env_, so env_ must stay declared before buf_ in
// the class. Nothing here may call shared_from_this, since no shared_ptr owns the object yet.
SymbolState::SymbolState(Key, std::string symbol_, const InstrumentSpec& spec_, Settings& settings_,
                         SeriesInUse series_in_use, StateEnv env)
    : symbol(std::move(symbol_)),
      root(spec_.root),
      spec(spec_),
      settings(settings_),
      env_(std::move(env)),
      series_in_use_(std::move(series_in_use)),
      tick_size_(spec_.tick_size),
      point_value_(spec_.point_value),
      buf_(first_prints()) {
  meta = json::object();
  meta["symbol"] = symbol;
  meta["root"] = root;
  meta["label"] = spec.label;
  meta["tickSize"] = spec.tick_size;
  meta["pointValue"] = spec.point_value;
  meta["tickValue"] = spec.tick_value();
  meta["decimals"] = spec.price_decimals;
  meta["exchange"] = spec.exchange;
  meta["rth"] = json::array({spec.rth_start, spec.rth_end});
  quote_ = Quote{};
  depth_ = json::object({{"bids", json::array()}, {"asks", json::array()}, {"ts", 0}});
  const int64_t column_ms = config::tunable_int(settings, "dom_column_ms", 500);
  // At least one minute of history is kept, even for a setting of 0 or less; the grid takes the
  // span in milliseconds, so 60 minutes become 3,600,000.
  const int64_t minutes = std::max<int64_t>(1, config::tunable_int(settings, "dom_history_minutes", 60));
  dom_ = std::make_unique<domhistory::DomHistory>(spec.tick_size, column_ms, minutes * 60000);
  big_threshold_.store(config::tunable_int(settings, "big_trade_min", 30));
  refresh_settings();
  flow_ = make_flow_engine();
}

SymbolState::~SymbolState() = default;

void SymbolState::refresh_settings() {
  // The floor of 1 matters beyond the cap itself: max_ticks is cast to size_t in the cut
  // arithmetic, where a negative value would turn into a huge one.
  tun_.max_ticks = std::max<int64_t>(1, config::tunable_int(settings, "max_ticks_per_symbol", DEFAULT_MAX_TICKS));
  tun_.big_trade_max = config::tunable_int(settings, "big_trade_max", 0);
}

// The engine gets the tick size and flow parameters by value of the moment, but asks for the two
// big-trade limits through callbacks, so changes to those need no new engine. The callbacks
// capture this, which holds because the state owns the engine. A null result sends apply_print to
// its plain threshold test.
std::unique_ptr<flow::FlowEngine> SymbolState::make_flow_engine() const {
  if (!settings.flag("flow_classify")) return nullptr;
  return std::make_unique<flow::FlowEngine>(
      tick_size(), flow::flow_params(settings), [this] { return big_threshold_.load(std::memory_order_relaxed); },
      [this] { return tun_.big_trade_max; });
}

std::optional<bool> SymbolState::has_depth() const {
  const int v = has_depth_.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return v != 0;
}

void SymbolState::set_has_depth(std::optional<bool> value) {
  has_depth_.store(value ? (*value ? 1 : 0) : -1, std::memory_order_relaxed);
}

bool SymbolState::set_tick_size(double tick) {
  // Written as a negation so that NaN is refused along with zero and negative ticks.
  if (!(tick > 0)) return false;
  const double old = tick_size();
  tick_size_.store(tick, std::memory_order_relaxed);
  meta["tickSize"] = tick;
  dom_->set_tick_size(tick);
  for (auto& c : series_) c.series->set_tick_size(tick);
  // The grid and the series have been handed the tick even when it is the same; the costly part
  // below runs only on a real change. It must follow the store above, because both the new engine
  // and the forecast build read tick_size().
  if (tick == old) return false;
  flow_ = make_flow_engine();
  request_forecast_rebuild();
  return true;
}

// ---------------------------------------------------------------------------
// Print arrays

PrintSnapshot SymbolState::prints() const {
  // Pointer and length are read under one lock so that they belong to the same buffer; a length
  // taken after a cut would not fit the old pointer.
  std::lock_guard lk(mu_);
  return PrintSnapshot{buf_, buf_->size()};
}

size_t SymbolState::tick_count() const {
  std::lock_guard lk(mu_);
  return buf_->size();
}

// A null argument starts again with empty arrays. Raising the generation makes worker copies and
// builds already under way stale. preparing_ is left alone, because the job still running clears
// it when it lands.
void SymbolState::swap_print_arrays(std::shared_ptr<PrintBuffer> arrays) {
  std::lock_guard lk(mu_);
  buf_ = arrays ? std::move(arrays) : first_prints();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  prepared_.reset();
  planned_cut_from_ = 0;
}

std::shared_ptr<PrintBuffer> SymbolState::first_prints() const {
  return env_.first_prints ? env_.first_prints() : std::make_shared<PrintBuffer>(INITIAL_PRINT_CAPACITY);
}

void SymbolState::append_print(int64_t ts, double price, int32_t qty, int8_t side) {
  // Room is made before the push, and the look ahead for the next copy comes after it, so
  // maybe_prepare sees the length including this print. The caller holds mu_.
  if (buf_->full()) grow();
  buf_->push(ts, price, qty, side);
  maybe_prepare(buf_->size());
}

// Completes the worker's copy with the prints that arrived after it. The caller must have checked
// that prepared_ exists and was made from the current buffer and generation; otherwise the range
// from upto to n would join two different arrays.
std::shared_ptr<PrintBuffer> SymbolState::finish_prepared(size_t n) {
  auto nb = prepared_->buffer;
  const PrintView v = buf_->view(n);
  copy_into(*nb, v, prepared_->upto, n);
  prepared_.reset();
  return nb;
}

void SymbolState::grow() {
  const size_t n = buf_->size();
  // Only a complete copy fits here: one that starts at print 0, comes from this very buffer and
  // has room for at least one more print. The source pointer is compared, not followed.
  if (prepared_ && !prepared_->cut && prepared_->source == buf_.get() &&
      prepared_->generation == generation() && prepared_->from == 0 && prepared_->buffer->capacity() > n) {
    buf_ = finish_prepared(n);
    return;
  }
  // No fitting copy is on hand, so the whole prefix is copied on the calling thread. The
  // generation stays as it is, since print i is still print i afterwards.
  auto nb = std::make_shared<PrintBuffer>(std::max(INITIAL_PRINT_CAPACITY, 2 * buf_->capacity()));
  copy_into(*nb, buf_->view(n), 0, n);
  buf_ = std::move(nb);
  prepared_.reset();
}

// Copies prints [from, length now) on a worker and installs the result on the loop. The job holds
// the source buffer and a fixed length, so prints appended meanwhile do not disturb it;
// finish_prepared or a top-up adds them later.
void SymbolState::start_prepare(size_t from, size_t capacity, bool cut) {
  preparing_ = true;
  std::shared_ptr<const PrintBuffer> src = buf_;
  const size_t upto = src->size();
  const uint64_t gen = generation();
  auto self = shared_from_this();
  env_.exec.to_worker([self, src, from, upto, capacity, gen, cut] {
    auto nb = std::make_shared<PrintBuffer>(capacity);
    copy_into(*nb, src->view(upto), from, upto);
    self->env_.exec.to_loop([self, src, nb, from, upto, gen, cut] {
      std::lock_guard lk(self->mu_);
      // Cleared before the staleness test, because a copy that is thrown away must still let the
      // next one start.
      self->preparing_ = false;
      if (gen != self->generation() || src.get() != self->buf_.get()) return;
      // A cut copy is wanted once the prints from its start fill the cap: 50,001 plus a cap of
      // 4,000,000 gives 4,050,001. A growth copy is wanted when the source is full.
      const size_t due = cut ? from + static_cast<size_t>(self->tun_.max_ticks) : src->capacity();
      self->prepared_ = Prepared{nb, src.get(), gen, from, upto, cut, due};
    });
  });
}

void SymbolState::start_topup() {
  preparing_ = true;
  // The copy is moved out of prepared_ while the worker appends to it, so the loop cannot finish
  // and publish the same buffer at the same time. Until it lands, a cut or growth finds no
  // prepared copy.
  auto job = std::make_shared<Prepared>(std::move(*prepared_));
  prepared_.reset();
  std::shared_ptr<const PrintBuffer> src = buf_;
  const size_t upto = src->size();
  auto self = shared_from_this();
  env_.exec.to_worker([self, job, src, upto] {
    copy_into(*job->buffer, src->view(upto), job->upto, upto);
    job->upto = upto;
    self->env_.exec.to_loop([self, job, src] {
      std::lock_guard lk(self->mu_);
      self->preparing_ = false;
      // A swap, cut or growth during the top-up replaced the source, so the copy no longer matches
      // and is dropped.
      if (job->generation != self->generation() || src.get() != self->buf_.get()) return;
      self->prepared_ = std::move(*job);
    });
  });
}

// Decides after each append whether a copy should start. At most one job runs at a time, and an
// existing copy is only topped up, not replaced.
void SymbolState::maybe_prepare(size_t n) {
  if (!env_.exec.has_workers() || preparing_) return;
  if (prepared_) {
    // Keep the prepared copy close behind, so that finishing it on the loop appends
    // only a few prints whatever the print rate.
    // No top-up close to the length the copy is due at: it must be on hand then.
    if (prepared_->source == buf_.get() && prepared_->generation == generation() &&
        n - prepared_->upto >= PRECOPY_TOPUP && n + 2 * PRECOPY_TOPUP < prepared_->due)
      start_topup();
    return;
  }
  const auto cap = static_cast<size_t>(tun_.max_ticks);
  const size_t limit = cap + CUT_BATCH;
  // Without another plan, the cut starts at the print that is oldest when the batch is first
  // exceeded. With a cap of 4,000,000, cut_from is 50,001 and cut_at is 4,050,001, the first
  // length tick_cap acts on.
  const size_t cut_from = planned_cut_from_ ? planned_cut_from_ : CUT_BATCH + 1;
  const size_t cut_at = cut_from + cap;  // the length at which the cut is planned
  const size_t capacity = buf_->capacity();
  // For a cap of 4,000,000 the copy starts at 3,890,001 prints, 160,000 ahead of the cut. The test
  // against cut_from keeps the copied range from running backwards under a small cap: with 1,000,
  // cut_at is 51,001, and the copy waits for print 50,001 although the lead is long reached.
  if (n <= limit + CUT_OVERDUE && n + 4 * PRECOPY_LEAD >= cut_at && n >= cut_from && n < cut_at) {
    start_prepare(cut_from, cap + CUT_BATCH + CUT_OVERDUE + 1, true);
    return;
  }
  // The arrays fill up before their cut: copy them into a larger buffer in time.
  if (capacity < cut_at && n >= capacity / 2) {
    // Doubling stops at the largest length the arrays reach before a forced cut. With a cap of
    // 4,000,000, a full doubling of 2,097,152 would give 4,194,304, and the limit makes it
    // 4,150,001.
    const size_t want = std::min(std::max(INITIAL_PRINT_CAPACITY, 2 * capacity),
                                 cap + CUT_BATCH + CUT_OVERDUE + 1);
    if (want > capacity) start_prepare(0, want, false);
  }
}

// Copies the newest cap prints on the calling thread. It needs n to be at least cap, which
// tick_cap has checked. Readers keep the old buffer through their own shared_ptr, and the raised
// generation tells them that their indices are stale.
void SymbolState::cut_now(size_t n, size_t cap) {
  auto nb = std::make_shared<PrintBuffer>(cap + CUT_BATCH + CUT_OVERDUE + 1);
  copy_into(*nb, buf_->view(n), n - cap, n);
  buf_ = std::move(nb);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  prepared_.reset();
  planned_cut_from_ = 0;
}

void SymbolState::tick_cap() {
  const auto cap = static_cast<size_t>(tun_.max_ticks);
  const size_t n = buf_->size();
  if (n <= cap + CUT_BATCH) return;
  // Readers on workers hold the cut off, but only so far: they keep the buffer they
  // hold alive (its prefix never changes), so a cut under them costs them a re-run,
  // never memory; readers that follow each other must not let the arrays grow
  // without bound.
  const bool overdue = n - cap - CUT_BATCH >= static_cast<size_t>(CUT_OVERDUE);
  // With a cap of 4,000,000, readers can delay the cut from 4,050,001 prints up to 4,149,999; at
  // 4,150,000 it goes ahead despite them.
  if (!overdue && builders_.load(std::memory_order_acquire) > 0) return;
  const size_t from = n - cap;
  // A copy prepared on a worker: on time it starts exactly at the oldest kept print;
  // when it landed late (or readers held the cut off) it starts a little earlier and
  // the cut keeps those few prints more than the cap, to be trimmed by the next cut.
  if (prepared_ && prepared_->cut && prepared_->source == buf_.get() && prepared_->generation == generation() &&
      prepared_->from <= from) {
    // If readers held the cut off until 4,060,000 prints, a copy from 50,001 leaves 4,009,999, a
    // little over a cap of 4,000,000. The generation goes up because old print 50,001 is now print
    // 0.
    buf_ = finish_prepared(n);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    planned_cut_from_ = 0;
    return;
  }
  if (!env_.exec.has_workers() || overdue) {
    cut_now(n, cap);
    return;
  }
  if (preparing_) return;  // the copy is on its way; the next print cuts
  // A copy still present here does not fit this cut, so it makes way for one that does. Later
  // prints only move the wanted start forward, so the new copy will still start early enough when
  // it lands.
  prepared_.reset();
  start_prepare(from, cap + CUT_BATCH + CUT_OVERDUE + 1, true);
}

// ---------------------------------------------------------------------------
// Print path

void SymbolState::add_trade(int64_t ts, double price, int64_t qty, int side, bool update_series, double bid,
                            double ask, std::optional<int64_t> arrived) {
  // Both checks come before the lock and before any change, so a refused print leaves no trace. A
  // bid and ask of 0 together mean that no quote came with the print.
  if (auto why = refuse_print(ts, price, qty, tick_size())) throw InputRefused(*why);
  if (bid != 0.0 || ask != 0.0)
    if (auto why = refuse_quote(bid, ask, ts, tick_size())) throw InputRefused(*why);
  std::lock_guard lk(mu_);
  // Parking goes on while the backlog is replayed, not just during the merge; otherwise a new
  // print would overtake older ones still in the queue.
  if (guards_ > 0 || draining_) {
    // The arrival time is taken now, so that waiting in the queue does not count as feed lag. An
    // arrival of 0 makes the replay record no lag sample. The print's own bid and ask are not
    // kept.
    const int64_t arrival = update_series ? (arrived ? *arrived : wall_now()) : 0;
    parked_.push_back(Parked{ts, price, narrow_qty(qty), norm_side(side), arrival});
    return;
  }
  apply_print(ts, price, qty, side, update_series, bid, ask, arrived);
}

// The caller holds mu_ and has validated the print or taken it from the parked queue. The order
// matters: the session rolls before the extremes, grid and profile take the print, so the first
// print of a session lands in fresh ones, and the flow engine sees day extremes that already
// include it.
void SymbolState::apply_print(int64_t ts, double price, int64_t qty, int side, bool update_series, double bid,
                              double ask, std::optional<int64_t> arrived) {
  const int32_t q = narrow_qty(qty);
  const int8_t s = norm_side(side);
  append_print(ts, price, q, s);
  session_roll(ts);

  if (!day_open_) {
    day_open_ = day_high_ = day_low_ = price;
  } else {
    if (price > *day_high_) day_high_ = price;
    if (price < *day_low_) day_low_ = price;
  }

  dom_->add_trade(ts, price, q, s);

  const double tick = tick_size();
  // Rounding absorbs the error of the division: 0.3 / 0.1 comes out just below 3, and truncating
  // it would put the print one level too low.
  const auto lvl = static_cast<int64_t>(pyfmt::round_half_even(price / tick));
  series::Cell& cell = profile_[lvl];
  cell.prints += 1;
  if (s == BUY) {
    cell.buy += q;
  } else if (s == SELL) {
    cell.sell += q;
  } else {
    // A print of unknown side is split so that buy and sell still add up to its size; the odd lot
    // goes to buy, so 5 becomes 2 sell and 3 buy.
    const int64_t half = pyfmt::floor_div(static_cast<int64_t>(q), int64_t{2});
    cell.sell += half;
    cell.buy += q - half;
  }

  if (flow_) {
    flow::FlowResult r = flow_->on_print(ts, price, q, s, day_high_, day_low_);
    if (r.label) note_marker(flow::print_marker(ts, price, q, s, *r.label));
    for (auto& m : r.markers) note_marker(std::move(m));
  } else {
    // Without a flow engine, size alone makes a marker. A threshold of 0 or less turns markers
    // off, and an upper limit of 0 means none.
    const int64_t thr = big_threshold_.load(std::memory_order_relaxed);
    if (thr > 0 && q >= thr && (tun_.big_trade_max == 0 || q <= tun_.big_trade_max))
      note_marker(flow::print_marker(ts, price, q, s));
  }

  quote_.last = price;
  quote_.last_size = q;
  // A live print with an older stamp does not move the clock back, while one without a series
  // update sets it to its own stamp, whichever way that goes.
  last_update_ = update_series ? std::max(last_update_, ts) : ts;

  if (update_series) {
    const int64_t arrival = arrived ? *arrived : wall_now();
    if (arrival != 0) {
      lag_.push_back(arrival - ts);
      if (lag_.size() > LAG_SAMPLES_MAX) lag_.pop_front();
      last_arrival_ = arrival;
    }
    for (auto& c : series_) c.series->add_trade(ts, price, q, s);
  }

  if (fcast_.series) feed_forecast(ts, price, q);

  if (env_.recorder) {
    if (market::TickRecorder* rec = env_.recorder()) {
      rec->record_print(symbol, root, tick, ts, price, q, s, market::side_source(price, bid, ask), bid, ask, 0);
    }
  }

  // Comes last, so that a cut happens only after the views above have taken the print.
  tick_cap();
}

// A stamp within 24 hours of the known start returns at once, which spares most prints the
// calendar lookup. Otherwise the calendar decides, and a lookup that gives the same start resets
// nothing. A roll clears the profile, the day extremes and the biggest sizes, but leaves the
// marker list as it is.
void SymbolState::session_roll(int64_t t) {
  if (session_start_ != 0 && session_start_ <= t && t < session_start_ + DAY_MS) return;
  const std::optional<int64_t> found = sessions::try_session_start_ms(t);
  if (!found) return;  // a stamp outside the calendar: no roll
  const int64_t start = *found;
  if (start == session_start_) return;
  session_start_ = start;
  big_max_ = BigMax{start, 0, 0};
  profile_.clear();
  dom_->reset_session();
  day_open_.reset();
  day_high_.reset();
  day_low_.reset();
}

namespace {
// Gives 0 for a marker without a numeric ts, so that the list of times still gets an entry and
// stays aligned with the markers.
int64_t marker_time(const json& m) {
  if (!m.is_object()) return 0;
  auto it = m.find("ts");
  return it != m.end() && it->is_number() ? it->get<int64_t>() : 0;
}
}  // namespace

void SymbolState::index_big_trades() {
  big_trade_times_.clear();
  for (const auto& m : big_trades_) big_trade_times_.push_back(marker_time(m));
}

void SymbolState::note_marker(json marker) {
  // Side and size are read before the marker is moved into the list, after which it can no longer
  // be relied on. The session maxima are kept apart from the list, so they outlast markers dropped
  // at its cap.
  int64_t s = 0, q = 0;
  if (auto it = marker.find("s"); it != marker.end() && it->is_number()) s = it->get<int64_t>();
  if (auto it = marker.find("q"); it != marker.end() && it->is_number()) q = it->get<int64_t>();
  big_trades_.push_back(std::move(marker));
  big_trade_times_.push_back(marker_time(big_trades_.back()));
  if (big_trades_.size() > BIG_TRADES_MAX) {
    big_trades_.pop_front();
    big_trade_times_.pop_front();
  }
  if (s > 0 && q > big_max_.buy) big_max_.buy = q;
  if (s < 0 && q > big_max_.sell) big_max_.sell = q;
}

// Bid 100 and ask 101 make 100.75 a buy and 100.25 a sell; the exact middle, 100.5, counts as a
// sell. A missing bid and a locked or crossed quote give no side.
std::optional<int> quote_side_of(double price, double bid, double ask) {
  if (bid <= 0 || ask <= bid) return std::nullopt;
  if (price >= ask) return BUY;
  if (price <= bid) return SELL;
  return price > (bid + ask) / 2.0 ? BUY : SELL;
}

std::optional<int> SymbolState::quote_side(double price) const {
  return quote_side_of(price, quote_.bid, quote_.ask);
}

// The forecast uses the side its own rule gives, not the feed's; the quote side goes to the
// builder alone. The rule is reset when the builder rolls its session, before it judges this
// print. An exception is counted and swallowed, so that a failing forecast, or its close callback,
// does not stop the rest of the print's update.
void SymbolState::feed_forecast(int64_t ts, double price, int64_t qty) {
  try {
    if (fcast_.builder && fcast_.builder->roll_session(ts) && fcast_.rule) fcast_.rule->reset();
    const int side = fcast_.rule ? fcast_.rule->side(price) : UNKNOWN;
    series::Series& fs = *fcast_.series;
    const size_t before = fs.size();
    // Kept as a value, because adding the print may drop or move the bars. An empty series gives
    // before == 0, so its first bar does not count as a close.
    const int64_t before_ts = before ? fs[before - 1].ts : 0;
    const series::Bar& bar = fs.add_trade(ts, price, qty, side);
    if (fcast_.builder) fcast_.builder->on_print(ts, price, qty, side, quote_side(price));
    // A bar opened by this print closed the one before. The count alone stops
    // growing once the series holds its bar cap (the oldest bar drops out as the new
    // one opens), so the newest bar's start and its first print tell it as well.
    const bool opened =
        before > 0 && (fs.size() > before || bar.ts != before_ts || (bar.trades == 1 && bar.trades_known));
    if (opened) {
      fcast_closes_ += 1;
      if (on_fcast_close_) on_fcast_close_(*this, ts);
    }
  } catch (...) {
    fcast_errors_ += 1;
  }
}

// ---------------------------------------------------------------------------
// Quote and book

void SymbolState::add_quote(double bid, double ask, int64_t bid_size, int64_t ask_size, int64_t ts) {
  if (auto why = refuse_quote(bid, ask, ts, tick_size())) throw InputRefused(*why);
  quote_.bid = bid;
  quote_.ask = ask;
  quote_.bid_size = bid_size;
  quote_.ask_size = ask_size;
  quote_.ts = ts;
  dom_->add_quote(bid, ask, ts, last_update_);
  if (env_.recorder) {
    if (market::TickRecorder* rec = env_.recorder())
      rec->record_quote(symbol, root, tick_size(), ts, bid, ask, bid_size, ask_size, data_now(ts));
  }
}

void SymbolState::add_depth(const json& bids, const json& asks, int64_t ts) {
  if (auto why = refuse_book(bids, asks, ts, tick_size())) throw InputRefused(*why);
  depth_ = json::object({{"bids", bids}, {"asks", asks}, {"ts", ts}});
  // Until a print has set last_update_ there is nothing to compare the book's stamp with, so no
  // skew sample is taken.
  if (last_update_ != 0) {
    skew_.push_back(ts - last_update_);
    if (skew_.size() > SKEW_SAMPLES_MAX) skew_.pop_front();
  }
  dom_->add_depth(bids, asks, ts, last_update_);
  if (env_.recorder) {
    if (market::TickRecorder* rec = env_.recorder())
      rec->record_depth(symbol, root, tick_size(), ts, bids, asks, 10, data_now(ts));
  }
}

// The median keeps a few odd stamps from shifting the answer. A copy is sorted because skew_ must
// stay in arrival order for its oldest sample to drop out first. An even count takes the upper
// middle: 10, 20, 30, 40 give 30.
int64_t SymbolState::clock_skew_ms() const {
  if (skew_.empty()) return 0;
  std::vector<int64_t> v(skew_.begin(), skew_.end());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

json SymbolState::dom_payload(int64_t minutes, int64_t max_cols) const {
  json out = json::object();
  out["symbol"] = symbol;
  const auto hd = has_depth();
  out["hasDepth"] = hd ? json(*hd) : json(nullptr);
  json grid = dom_->payload(minutes, max_cols);
  for (auto& [k, v] : grid.items()) out[k] = std::move(v);
  return out;
}

// ---------------------------------------------------------------------------
// Merge guard

SymbolState::MergeGuard::MergeGuard(SymbolState& s) : s_(s) { s_.enter_guard(); }
// The guard holds a plain reference, so the state must outlive it.
SymbolState::MergeGuard::~MergeGuard() { s_.exit_guard(); }

void SymbolState::enter_guard() {
  std::lock_guard lk(mu_);
  guards_ += 1;
}

void SymbolState::exit_guard() {
  std::lock_guard lk(mu_);
  guards_ -= 1;
  // Guards are counted and may overlap; only the end of the last one starts the replay.
  if (guards_ == 0) schedule_drain_locked();
}

bool SymbolState::merging() const {
  std::lock_guard lk(mu_);
  return guards_ > 0 || draining_;
}

size_t SymbolState::parked_count() const {
  std::lock_guard lk(mu_);
  return parked_.size();
}

// The caller holds mu_. draining_ stays true until the queue is empty, which keeps new prints
// parked, and drain_posted_ ensures that no second step is posted while one is waiting.
void SymbolState::schedule_drain_locked() {
  if (parked_.empty()) {
    draining_ = false;
    return;
  }
  draining_ = true;
  if (drain_posted_) return;
  drain_posted_ = true;
  auto self = shared_from_this();
  env_.exec.to_loop([self] { self->drain_step(); });
}

void SymbolState::drain_step() {
  std::lock_guard lk(mu_);
  // Cleared first, so that the call at the end, or the end of a new merge, can post the next step.
  drain_posted_ = false;
  if (guards_ > 0) return;  // another merge began; its end drains
  // With a loop, 10,000 parked prints are replayed in steps of 4,096, 4,096 and 1,808. Without
  // one, the queue is emptied in a single step.
  const bool chunked = static_cast<bool>(env_.exec.loop);
  size_t done = 0;
  while (!parked_.empty() && (!chunked || done < DRAIN_CHUNK)) {
    const Parked p = parked_.front();
    parked_.pop_front();
    // Calls apply_print directly, since add_trade would park the print again while draining_ is
    // set. The zero quote stands for none.
    apply_print(p.ts, p.px, p.qty, p.side, true, 0.0, 0.0, p.arrival);
    ++done;
  }
  schedule_drain_locked();
}

// ---------------------------------------------------------------------------
// Forecast hooks

void SymbolState::set_forecast(market::ForecastObjects objects, std::string tf) {
  fcast_ = std::move(objects);
  fcast_tf_ = std::move(tf);
}

void SymbolState::set_fcast_factory(market::ForecastFactory factory) {
  std::lock_guard lk(mu_);
  fcast_factory_ = std::move(factory);
}

// The factory is copied under the lock and run outside it. The new objects replace the old ones
// only when the build succeeds, so a failure leaves the old forecast running. A missing factory is
// reported but not counted as an error.
bool SymbolState::rebuild_forecast(std::string* error) {
  market::ForecastFactory factory;
  {
    std::lock_guard lk(mu_);
    factory = fcast_factory_;
  }
  if (!factory) {
    if (error) *error = "no forecast factory";
    return false;
  }
  const PrintSnapshot snap = prints();
  try {
    market::ForecastObjects objs = factory(market::ForecastInput{symbol, root, tick_size(), snap.view()});
    if (!objs.series) throw std::runtime_error("the forecast factory built no series");
    fcast_ = std::move(objs);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "unknown error";
  }
  fcast_errors_ += 1;
  return false;
}

// Follows the same steps per print as feed_forecast, so that caught-up prints and live ones build
// the same kind of bars. No quote side is passed, because the arrays hold no quotes.
void feed_forecast_objects(market::ForecastObjects& f, const PrintView& v, size_t from, size_t to) {
  if (!f.series) return;
  for (size_t i = from; i < to; ++i) {
    if (f.builder && f.builder->roll_session(v.t[i]) && f.rule) f.rule->reset();
    const int side = f.rule ? f.rule->side(v.p[i]) : UNKNOWN;
    f.series->add_trade(v.t[i], v.p[i], v.q[i], side);
    if (f.builder) f.builder->on_print(v.t[i], v.p[i], v.q[i], side, std::nullopt);
  }
}

void SymbolState::request_forecast_rebuild(RebuildDone done) {
  if (!env_.exec.has_workers()) {
    std::string error;
    const bool ok = rebuild_forecast(&error);
    if (done) done(ok, error);
    return;
  }
  market::ForecastFactory factory;
  PrintSnapshot snap;
  uint64_t gen;
  {
    // Factory, snapshot and generation are taken under one lock; a cut between them would pair the
    // prints with the wrong generation.
    std::lock_guard lk(mu_);
    factory = fcast_factory_;
    snap = PrintSnapshot{buf_, buf_->size()};
    gen = generation();
  }
  if (!factory) {
    if (done) done(false, "no forecast factory");
    return;
  }
  // Holds the tick cap off until the result reaches the loop, where it is released before anything
  // else, whether the build worked or not.
  auto hold = std::make_shared<BuildHold>(*this);
  auto self = shared_from_this();
  env_.exec.to_worker([self, factory, snap, gen, hold, done = std::move(done)]() mutable {
    auto objs = std::make_shared<std::optional<market::ForecastObjects>>();
    auto error = std::make_shared<std::string>();
    try {
      market::ForecastObjects o = factory(market::ForecastInput{self->symbol, self->root, self->tick_size(), snap.view()});
      if (o.series)
        *objs = std::move(o);
      else
        *error = "the forecast factory built no series";
    } catch (const std::exception& e) {
      *error = e.what();
    } catch (...) {
      *error = "unknown error";
    }
    self->env_.exec.to_loop([self, objs, error, snap, gen, hold, done = std::move(done)]() mutable {
      hold->release();
      if (!*objs) {
        self->fcast_errors_ += 1;
        if (done) done(false, *error);
        return;
      }
      {
        std::unique_lock lk(self->mu_);
        // After a swap or cut, snap.n no longer marks where the snapshot ended, so the build
        // starts over and hands done on to the new attempt. A growth keeps the generation, and the
        // catch-up below can still start at snap.n.
        if (self->generation() != gen) {  // the arrays changed under the build: again
          lk.unlock();
          self->request_forecast_rebuild(std::move(done));
          return;
        }
        // The prints since the snapshot; the old objects already reported their closes.
        feed_forecast_objects(**objs, self->buf_->view(), snap.n, self->buf_->size());
        self->fcast_ = std::move(**objs);
      }
      if (done) done(true, "");
    });
  });
}

void SymbolState::note_meta_expected(std::optional<int64_t> now) {
  // Keeps the first expected time, so repeated calls do not push it back, and does nothing once
  // the instrument data came from the bridge.
  if (meta_state.from_bridge || meta_state.expected_at != 0) return;
  meta_state.expected_at = now ? *now : wall_now();
}

// ---- the entry checks ------------------------------------------------------------------

namespace {

std::optional<std::string> refuse_stamp(const char* what, int64_t ts) {
  if (sessions::in_calendar(ts)) return std::nullopt;
  return std::string(what) + " stamp " + std::to_string(ts) + " lies outside the exchange calendar";
}

std::optional<std::string> refuse_price(const char* what, double price, double tick) {
  // The limit scales with the tick, so that the level computed in apply_print fits an int64
  // exactly. Negative prices pass; NaN and infinities do not.
  if (std::isfinite(price) && std::abs(price) <= MAX_TICK_LEVEL * tick) return std::nullopt;
  return std::string(what) + " " + pyfmt::float_repr(price) + " is not a price a tick level can hold";
}

}  // namespace

std::optional<std::string> refuse_print(int64_t ts, double price, int64_t qty, double tick) {
  if (auto why = refuse_stamp("print", ts)) return why;
  if (qty < 1 || qty > std::numeric_limits<int32_t>::max())
    return "print size " + std::to_string(qty) + " is not a whole number from 1 to " +
           std::to_string(std::numeric_limits<int32_t>::max());
  return refuse_price("print price", price, tick);
}

// Checks each price on its own. A price of 0 passes, and so does a crossed quote, which
// quote_side_of later answers with no side.
std::optional<std::string> refuse_quote(double bid, double ask, int64_t ts, double tick) {
  if (auto why = refuse_stamp("quote", ts)) return why;
  if (auto why = refuse_price("bid", bid, tick)) return why;
  return refuse_price("ask", ask, tick);
}

// One bad level refuses the whole book, so a partly applied book cannot arise. A side that is not
// an array is passed over.
std::optional<std::string> refuse_book(const json& bids, const json& asks, int64_t ts, double tick) {
  if (auto why = refuse_stamp("book", ts)) return why;
  for (const json* side : {&bids, &asks}) {
    if (!side->is_array()) continue;
    for (const json& row : *side) {
      // Rows that are no [price, size] pair, and sizes of 0 or less (a removed level),
      // are skipped by the grid; a kept row must fit a tick level and the size type.
      if (!row.is_array() || row.size() < 2 || !row[0].is_number() || !row[1].is_number()) continue;
      // Sizes are cut to whole numbers first, so 0.9 counts as 0 and its row is skipped. The
      // negated test skips NaN as well.
      const double size = std::trunc(row[1].get<double>());
      if (!(size >= 1.0)) continue;
      if (size > MAX_BOOK_SIZE) return "book size " + row[1].dump() + " is larger than a book level can hold";
      if (auto why = refuse_price("book price", row[0].get<double>(), tick)) return why;
    }
  }
  return std::nullopt;
}

}  // namespace qzv::hub
