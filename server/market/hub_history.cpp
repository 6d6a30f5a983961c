// History backfill and merge, and the rebuild of every derived view from the print
// arrays. The heavy parts run on workers over immutable print prefixes; their
// results are installed on the loop.
#include <algorithm>
#include <map>
#include <numeric>

#include "core/sessions.hpp"
#include "market/analytics.hpp"
#include "market/hub_state.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::hub {

namespace {

// Quantities are stored in 32 bits. Clamping turns 3,000,000,000 into 2,147,483,647, where a plain
// cast would wrap to a negative size.
int32_t narrow(int64_t q) {
  return static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------
// Request tracking

void SymbolState::note_history_requested(std::optional<int64_t> now) {
  // Clearing the chunk count matters because hist_state looks at chunks before the request time;
  // an old count would date the new request by an old chunk. `loaded` is left alone, so a contract
  // that was merged once goes on reporting "loaded".
  hist.requested_at = now ? *now : wall_now();
  hist.chunks = 0;
  hist.last_chunk = 0;
  hist.alarmed = false;
  hist.failed = false;
  hist.fail_reason.clear();
  hist.dropped = 0;
}

// A chunk that arrives after a failure clears it, which takes hist_state from "failed" back to
// "streaming".
void SymbolState::note_history_chunk(std::optional<int64_t> now) {
  hist.chunks += 1;
  hist.last_chunk = now ? *now : wall_now();
  hist.failed = false;
  hist.fail_reason.clear();
}

// Discards the buffered rows and counts them as dropped, so a later merge cannot take in half of a
// failed backfill. Rows that were already merged stay.
void SymbolState::note_history_failed(std::string_view reason, std::optional<int64_t> now) {
  {
    std::lock_guard lk(mu_);
    hist.dropped += static_cast<int64_t>(hb_t_.size());
    hb_t_ = {};
    hb_p_ = {};
    hb_q_ = {};
  }
  hist.failed = true;
  hist.fail_reason = reason.empty() ? std::string("no reason given") : std::string(reason);
  hist.failed_at = now ? *now : wall_now();
  hist.alarmed = false;
}

// The order of the tests is the priority: loaded beats failed, and failed beats the age checks.
// The stall time runs from the last chunk, or from the request while no chunk has come.
std::string SymbolState::hist_state(std::optional<int64_t> now_opt) const {
  const int64_t now = now_opt ? *now_opt : wall_now();
  if (hist.loaded) return "loaded";
  if (hist.failed) return "failed";
  if (hist.chunks > 0) return now - hist.last_chunk < HIST_STALL_MS ? "streaming" : "stalled";
  if (hist.requested_at > 0) return now - hist.requested_at < HIST_STALL_MS ? "requested" : "stalled";
  return "none";
}

void SymbolState::queue_hist_ticks(std::span<const HistTick> rows) {
  const int64_t cap = config::tunable_int(settings, "max_ticks_per_symbol", DEFAULT_MAX_TICKS);
  std::lock_guard lk(mu_);
  for (const auto& r : rows) {
    // History rows take the live prints' entry check: a row the state cannot hold
    // would poison every build of the merged arrays.
    if (refuse_print(r.ts, r.price, r.qty, tick_size())) {
      hist.dropped += 1;
      continue;
    }
    hb_t_.push_back(r.ts);
    hb_p_.push_back(r.price);
    hb_q_.push_back(narrow(r.qty));
  }
  // The excess leaves from the front in order of arrival, since the rows are sorted only at the
  // merge. With a cap of 3 and five rows, the first two go. A cap of 0 or less turns this trim
  // off.
  if (cap > 0 && hb_t_.size() > static_cast<size_t>(cap)) {
    const size_t excess = hb_t_.size() - static_cast<size_t>(cap);
    hb_t_.erase(hb_t_.begin(), hb_t_.begin() + static_cast<std::ptrdiff_t>(excess));
    hb_p_.erase(hb_p_.begin(), hb_p_.begin() + static_cast<std::ptrdiff_t>(excess));
    hb_q_.erase(hb_q_.begin(), hb_q_.begin() + static_cast<std::ptrdiff_t>(excess));
    hist.dropped += static_cast<int64_t>(excess);
  }
}

// True from the first accepted row until finish_history takes the buffer or a failure clears it.
bool SymbolState::backfill_in_flight() const {
  std::lock_guard lk(mu_);
  return !hb_t_.empty();
}

size_t SymbolState::hist_buffered() const {
  std::lock_guard lk(mu_);
  return hb_t_.size();
}

// Daily rows replace the whole stored list, while minute rows are merged into what is there. Both
// build a new list and then swap the pointer, so a reader that took the old pointer keeps an
// unchanged list.
void SymbolState::add_hist_bars(std::string_view timeframe, std::span<const Candle> rows) {
  if (timeframe == "1d") {
    auto list = std::make_shared<DailyList>();
    list->reserve(rows.size());
    for (const auto& r : rows) list->push_back(DailyCandle{r.ts, r.o, r.h, r.l, r.c, static_cast<double>(r.v)});
    std::stable_sort(list->begin(), list->end(),
                     [](const DailyCandle& a, const DailyCandle& b) { return a.ts < b.ts; });
    std::lock_guard lk(mu_);
    daily_ = std::move(list);
    return;
  }
  std::shared_ptr<const CandleList> old;
  {
    std::lock_guard lk(mu_);
    old = minute_hist_;
  }
  // A row replaces a stored candle of the same minute; a later row of one batch
  // replaces an earlier one too.
  std::map<int64_t, Candle> merged;
  if (old)
    for (const auto& c : *old) merged[c.ts] = c;
  for (const auto& r : rows) merged[r.ts] = r;
  // The map is ordered by time, so the new list comes out sorted with one candle per stamp.
  auto list = std::make_shared<CandleList>();
  list->reserve(merged.size());
  for (auto& [ts, c] : merged) list->push_back(c);
  std::lock_guard lk(mu_);
  minute_hist_ = std::move(list);
}

std::shared_ptr<const CandleList> SymbolState::minute_hist() const {
  std::lock_guard lk(mu_);
  return minute_hist_;
}

std::shared_ptr<const DailyList> SymbolState::daily() const {
  std::lock_guard lk(mu_);
  return daily_;
}

// ---------------------------------------------------------------------------
// Big-trade threshold

int64_t SymbolState::big_threshold_for(const PrintView& prints) const {
  // The setting is a lower bound in auto mode too: with a floor of 30, an automatic value of 12
  // gives 30 and one of 55 gives 55. A result of 0 turns size markers off, see is_big.
  const int64_t floor = std::max<int64_t>(0, config::tunable_int(settings, "big_trade_min", 30));
  if (settings.str("big_trade_mode") == "auto" && !prints.empty()) {
    const int64_t automatic =
        analytics::auto_big_trade_threshold(prints.q, settings.str("big_trade_intensity", "medium"));
    return std::max(automatic, floor);
  }
  return floor;
}

// rebuild() reads the stored value instead of working it out again, so this has to run first
// whenever the prints have changed.
int64_t SymbolState::refresh_big_threshold() {
  const PrintSnapshot snap = prints();
  const int64_t thr = big_threshold_for(snap.view());
  big_threshold_.store(thr, std::memory_order_relaxed);
  return thr;
}

// ---------------------------------------------------------------------------
// Rebuild

struct SymbolState::RebuildResult {
  std::shared_ptr<const PrintBuffer> buffer;
  // The generation of the print arrays the result was computed from. A result whose number no
  // longer matches is thrown away, because its indexes belong to other arrays.
  uint64_t generation = 0;
  // How many prints are already in every view below; tail() continues from this index.
  size_t processed = 0;
  double tick = 0.25;
  int64_t thr = 0;
  int64_t upper = 0;
  int64_t session_start = 0;
  SessionProfile profile;
  std::optional<double> day_open, day_high, day_low;
  std::deque<json> big_trades;
  BigMax big_max;
  // Stays null when flow_classify is off; absorb() then marks prints by size alone.
  std::unique_ptr<flow::FlowEngine> engine;
  std::vector<CachedSeries> series;
  std::optional<market::ForecastObjects> fcast;
  bool fcast_failed = false;

  // Both bounds are inclusive and an upper bound of 0 means none. With thr 30 and upper 500, sizes
  // 30 and 500 count and 501 does not.
  bool is_big(int64_t q) const { return thr > 0 && q >= thr && (upper == 0 || q <= upper); }

  // Side and size are read before the marker is moved away. The maxima outlive the list: a marker
  // pushed out by newer ones still counts in big_max.
  void note(json marker) {
    int64_t s = 0, q = 0;
    if (auto it = marker.find("s"); it != marker.end() && it->is_number()) s = it->get<int64_t>();
    if (auto it = marker.find("q"); it != marker.end() && it->is_number()) q = it->get<int64_t>();
    big_trades.push_back(std::move(marker));
    if (big_trades.size() > BIG_TRADES_MAX) big_trades.pop_front();
    if (s > 0 && q > big_max.buy) big_max.buy = q;
    if (s < 0 && q > big_max.sell) big_max.sell = q;
  }

  void absorb(const PrintView& v, size_t i, bool with_engine) {
    const int64_t t = v.t[i];
    const double p = v.p[i];
    const int64_t q = v.q[i];
    const int s = v.s[i];
    if (!day_open) {
      day_open = day_high = day_low = p;
    } else {
      if (p > *day_high) day_high = p;
      if (p < *day_low) day_low = p;
    }
    // Division can land just beside a whole tick, so the index is rounded: 100.25 / 0.25 gives
    // 401.
    series::Cell& cell = profile[static_cast<int64_t>(pyfmt::round_half_even(p / tick))];
    cell.prints += 1;
    if (s == BUY) {
      cell.buy += q;
    } else if (s == SELL) {
      cell.sell += q;
    } else {
      // A print of unknown side is split so that the sum stays exact: 5 becomes 2 sell and 3 buy.
      const int64_t half = pyfmt::floor_div(q, int64_t{2});
      cell.sell += half;
      cell.buy += q - half;
    }
    if (!with_engine) return;
    if (engine) {
      // The day's high and low were updated above, so the engine sees a range that already
      // includes this print.
      flow::FlowResult r = engine->on_print(t, p, q, s, day_high, day_low);
      if (r.label) note(flow::print_marker(t, p, q, s, *r.label));
      for (auto& m : r.markers) note(std::move(m));
    } else if (is_big(q)) {
      note(flow::print_marker(t, p, q, s));
    }
  }

  // Carries prints [processed, n) of the view into every rebuilt view.
  void tail(const PrintView& v, size_t n) {
    if (n <= processed) return;
    // Markers are made only for prints of the session. A session start of 0, as when the rebuild
    // began without prints, turns them off here.
    for (size_t i = processed; i < n; ++i) absorb(v, i, session_start != 0 && v.t[i] >= session_start);
    for (auto& c : series)
      for (size_t i = processed; i < n; ++i) c.series->add_trade(v.t[i], v.p[i], v.q[i], v.s[i]);
    if (fcast) feed_forecast_objects(*fcast, v, processed, n);
    // Set last, after all views took the same range, so a second call with the same n adds nothing
    // twice.
    processed = n;
  }
};

// Computes all views from a fixed prefix of the prints. The lock is held only to copy the keys,
// the candle pointer and the factory, so the long builds do not block the loop.
std::shared_ptr<SymbolState::RebuildResult> SymbolState::compute_rebuild(const PrintSnapshot& snap, int64_t thr,
                                                                         int64_t upper) const {
  auto r = std::make_shared<RebuildResult>();
  r->buffer = snap.buffer;
  r->tick = tick_size();
  r->thr = thr;
  r->upper = upper;
  const PrintView v = snap.view();
  const size_t n = v.size();
  if (n > 0) {
    r->session_start = sessions::try_session_start_ms(v.t[n - 1]).value_or(0);
    // The first print of the session that the last print belongs to. If the session start cannot
    // be determined it is 0, i0 becomes 0 and the whole array counts as one session.
    const size_t i0 =
        static_cast<size_t>(std::lower_bound(v.t.begin(), v.t.end(), r->session_start) - v.t.begin());
    if (settings.flag("flow_classify")) {
      r->engine = std::make_unique<flow::FlowEngine>(r->tick, flow::flow_params(settings), [thr] { return thr; },
                                                     [upper] { return upper; });
    }
    r->big_max.session = r->session_start;
    if (thr > 0) {
      // Earlier sessions get markers by size only, within the lookback. They are pushed directly
      // and not through note(), because big_max covers the current session alone.
      const size_t from = n > static_cast<size_t>(BIG_REBUILD_LOOKBACK) ? n - BIG_REBUILD_LOOKBACK : 0;
      for (size_t i = from; i < i0; ++i)
        if (r->is_big(v.q[i])) {
          r->big_trades.push_back(flow::print_marker(v.t[i], v.p[i], v.q[i], v.s[i]));
          if (r->big_trades.size() > BIG_TRADES_MAX) r->big_trades.pop_front();
        }
    }
    for (size_t i = i0; i < n; ++i) r->absorb(v, i, true);
  }
  std::vector<std::string> keys;
  std::shared_ptr<const CandleList> candles;
  market::ForecastFactory factory;
  {
    std::lock_guard lk(mu_);
    // A series cached after this copy is missing from the result; install_rebuild carries it over.
    keys = series_keys_mirror_;
    candles = minute_hist_;
    factory = fcast_factory_;
  }
  for (const auto& key : keys) {
    const config::Timeframe tf = config::parse_timeframe(key);
    r->series.push_back(CachedSeries{tf.key, build_series_from(tf, v, candles.get())});
  }
  if (factory) {
    // A failing forecast is only recorded as failed; the other views of the rebuild are still
    // installed.
    try {
      market::ForecastObjects objs = factory(market::ForecastInput{symbol, root, r->tick, v});
      if (objs.series)
        r->fcast = std::move(objs);
      else
        r->fcast_failed = true;
    } catch (...) {
      r->fcast_failed = true;
    }
  }
  r->processed = n;
  return r;
}

void SymbolState::rebuild() {
  // Raised before the work starts and lowered by the discard path, the install task or the catch,
  // so it stays up until the result is installed or given up.
  rebuilds_pending_.fetch_add(1);
  try {
    // The loop task shares this hold, which keeps it in place until the install has run and not
    // just until the worker is done.
    auto hold = std::make_shared<BuildHold>(*this);
    PrintSnapshot snap;
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      // Buffer, count and generation are read under one lock so that the number belongs to these
      // arrays.
      snap = PrintSnapshot{buf_, buf_->size()};
      gen = generation();
    }
    const int64_t thr = big_threshold_.load(std::memory_order_relaxed);
    const int64_t upper = config::tunable_int(settings, "big_trade_max", 0);
    auto r = compute_rebuild(snap, thr, upper);
    r->generation = gen;
    if (generation() != gen) {
      log::get("qzv.hub")->warn(
          "rebuild: arrays swapped mid-build for {} - result discarded, the merge rebuilt already", symbol);
      rebuilds_pending_.fetch_sub(1);
      return;
    }
    // Tail rounds over the prints that arrived meanwhile; the published prefix of
    // the arrays never changes, so this needs no lock beyond taking the pointer.
    for (;;) {
      // The snapshot is taken before the generation is compared. In the reverse order a swap
      // between the two could feed prints of new arrays into views of the old ones. With 1000
      // processed and 1040 present, the round adds indexes 1000 to 1039.
      PrintSnapshot cur = prints();
      if (generation() != gen) break;
      if (cur.n <= r->processed) break;
      r->tail(cur.view(), cur.n);
    }
    auto self = shared_from_this();
    env_.exec.to_loop([self, r, hold] {
      self->install_rebuild(r);
      hold->release();
      self->rebuilds_pending_.fetch_sub(1);
    });
  } catch (const std::exception& e) {
    log::get("qzv.hub")->warn("rebuild failed for {}: {}", symbol, e.what());
    rebuilds_pending_.fetch_sub(1);
  }
}

// The check, the last tail round and the replacement of the views happen under one lock, so they
// all refer to the same arrays. A rebuilt series is a new object; a series pointer taken earlier
// does not lead to it.
void SymbolState::install_rebuild(std::shared_ptr<RebuildResult> r) {
  std::lock_guard lk(mu_);
  if (generation() != r->generation) {
    log::get("qzv.hub")->warn(
        "rebuild: arrays swapped during the tail for {} - result discarded, the merge rebuilt already", symbol);
    return;
  }
  // The last round: prints the loop appended since the worker's last round.
  r->tail(buf_->view(), buf_->size());
  // Series added to the cache while the rebuild ran are carried over.
  for (auto& c : series_) {
    const bool rebuilt = std::any_of(r->series.begin(), r->series.end(),
                                     [&](const CachedSeries& x) { return x.key == c.key; });
    if (!rebuilt) r->series.push_back(std::move(c));
  }
  session_start_ = r->session_start;
  profile_ = std::move(r->profile);
  day_open_ = r->day_open;
  day_high_ = r->day_high;
  day_low_ = r->day_low;
  big_trades_ = std::move(r->big_trades);
  // The index describes the marker list, so it is renewed straight after the list is replaced.
  index_big_trades();
  big_max_ = r->big_max;
  series_ = std::move(r->series);
  // compute_rebuild reads the mirror of the keys, not series_ itself; without this the next
  // rebuild would work from an old set of keys.
  sync_series_keys();
  if (r->fcast)
    fcast_ = std::move(*r->fcast);
  else if (r->fcast_failed)
    fcast_errors_ += 1;
}

void SymbolState::request_rebuild() {
  auto self = shared_from_this();
  env_.exec.to_worker([self] { self->rebuild(); });
}

// ---------------------------------------------------------------------------
// Merge

HistoryResult SymbolState::finish_history() {
  HistoryResult res;
  // Merges run one at a time, since each one replaces the arrays the next has to start from.
  std::lock_guard run(merge_run_mu_);
  try {
    MergeGuard guard(*this);
    std::vector<int64_t> t;
    std::vector<double> p;
    std::vector<int32_t> q;
    PrintSnapshot cur;
    {
      // From here on every arriving print is parked: the current arrays are frozen.
      std::lock_guard lk(mu_);
      // Swapping leaves the buffer empty, so rows queued from here on wait for the next merge.
      t.swap(hb_t_);
      p.swap(hb_p_);
      q.swap(hb_q_);
      cur = PrintSnapshot{buf_, buf_->size()};
    }
    struct Commit {
      bool merged = false;
      int64_t kept = 0, dropped = 0, seam = 0, hole = 0;
    };
    auto commit = std::make_shared<Commit>();
    std::shared_ptr<PrintBuffer> merged_arrays;
    if (!t.empty()) {
      // Sorts indexes and leaves the three columns in place. The sort is stable: prints with the
      // same stamp keep their order of arrival, on which the tick rule below depends.
      std::vector<size_t> order(t.size());
      std::iota(order.begin(), order.end(), size_t{0});
      if (!std::is_sorted(t.begin(), t.end()))
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t[a] < t[b]; });
      const PrintView live = cur.view();
      size_t cut = order.size();
      if (!live.empty()) {
        const int64_t first_live = live.t[0];
        // Keeps only history strictly older than the first live print. History at 100, 200, 300,
        // 300 against a first live print at 300 gives cut 2, two rows dropped and a seam of 300 -
        // 200 = 100.
        cut = static_cast<size_t>(std::lower_bound(order.begin(), order.end(), first_live,
                                                   [&](size_t i, int64_t v) { return t[i] < v; }) -
                                  order.begin());
        if (cut > 0) commit->seam = std::max<int64_t>(0, first_live - t[order[cut - 1]]);
      }
      commit->kept = static_cast<int64_t>(cut);
      commit->dropped = static_cast<int64_t>(order.size() - cut);
      // Sides by the tick rule over the kept prints.
      std::vector<int8_t> sides(cut, UNKNOWN);
      // An equal price inherits the side before it: 100, 101, 101, 100 gives unknown, buy, buy,
      // sell. Prints before the first price change stay unknown.
      for (size_t k = 1; k < cut; ++k) {
        const double prev = p[order[k - 1]], now = p[order[k]];
        sides[k] = now > prev ? BUY : now < prev ? SELL : sides[k - 1];
      }
      if (env_.recorder) {
        if (market::TickRecorder* rec = env_.recorder()) {
          std::vector<market::HistPrint> rows;
          rows.reserve(cut);
          for (size_t k = 0; k < cut; ++k) rows.push_back({t[order[k]], p[order[k]], q[order[k]], sides[k]});
          rec->record_marker(symbol, root, tick_size(), cut ? t[order[0]] : 0, "backfill",
                             static_cast<int64_t>(cut));
          rec->record_hist(symbol, root, tick_size(), rows);
        }
      }
      // The merged arrays, with the tick cap applied on the way.
      const size_t total = cut + live.size();
      const auto cap = static_cast<size_t>(
          std::max<int64_t>(1, config::tunable_int(settings, "max_ticks_per_symbol", DEFAULT_MAX_TICKS)));
      // Trims only once the total passes the cap by more than a batch, then cuts down to the cap.
      // With a cap of 1000 and a batch of 100, a total of 1100 stays whole and 1101 gives start
      // 101.
      const size_t start = total > cap + CUT_BATCH ? total - cap : 0;
      const size_t keep = total - start;
      const size_t capacity =
          std::max({INITIAL_PRINT_CAPACITY, std::min(2 * keep, cap + CUT_BATCH + CUT_OVERDUE + 1), keep + 1});
      merged_arrays = std::make_shared<PrintBuffer>(capacity);
      for (size_t k = start; k < cut; ++k)
        merged_arrays->push(t[order[k]], p[order[k]], q[order[k]], sides[k]);
      // The cut can reach past the history into the live prints: with cut 50 and start 101 no
      // history is copied and the live part starts at index 51.
      for (size_t i = (start > cut ? start - cut : 0); i < live.size(); ++i)
        merged_arrays->push(live.t[i], live.p[i], live.q[i], live.s[i]);
      swap_print_arrays(merged_arrays);
      commit->merged = true;
      res.kept = commit->kept;
      res.dropped = commit->dropped;
    }
    // Runs even when no rows were buffered, so candles stored by add_hist_bars still reach the
    // cached series. The threshold comes first because rebuild() uses the stored value.
    refresh_big_threshold();
    rebuild();
    {
      const PrintSnapshot now_arrays = prints();
      commit->hole = largest_hole_ms(now_arrays.view().t);
    }
    auto self = shared_from_this();
    // Posted after rebuild() has posted its install. `dropped` is added to, since rows refused or
    // trimmed while queueing are already in it. An empty history is marked loaded as well.
    env_.exec.to_loop([self, commit] {
      if (commit->merged) {
        self->hist.tick_count = commit->kept;
        self->hist.dropped += commit->dropped;
        self->hist.seam_ms = commit->seam;
      }
      self->hist.hole_ms = commit->hole;
      self->hist.loaded = true;
      self->hist.failed = false;
      self->hist.fail_reason.clear();
    });
  } catch (const std::exception& e) {
    res.ok = false;
    res.error = std::string("history merge failed: ") + e.what();
    log::get("qzv.hub")->warn("{} for {}", res.error, symbol);
  }
  return res;
}

// The callback runs on the loop, also after a failed merge, which it can tell by `ok`. The
// captured pointer keeps the state alive until then.
void SymbolState::request_finish_history(std::function<void(HistoryResult)> done) {
  auto self = shared_from_this();
  env_.exec.to_worker([self, done = std::move(done)] {
    HistoryResult r = self->finish_history();
    if (done) self->env_.exec.to_loop([done, r] { done(r); });
  });
}

// ---------------------------------------------------------------------------
// Holes and pauses

bool expected_pause(int64_t start_ms) {
  sessions::ExchangeTime et;
  try {
    // A stamp that cannot be converted is not treated as a pause, so its gap still counts as a
    // hole.
    et = sessions::to_exchange(start_ms);
  } catch (const std::exception&) {
    return false;
  }
  const int m = et.hour * 60 + et.minute;
  // Minutes since midnight, exchange time: 955 is 15:55 and 1030 is 17:10. This window applies on
  // every weekday.
  if (m >= 955 && m <= 1030) return true;
  if (et.weekday == 5) return true;              // Saturday
  if (et.weekday == 4 && m >= 955) return true;  // Friday from 15:55
  if (et.weekday == 6 && m <= 1030) return true; // Sunday until 17:10
  return false;
}

// Needs ascending stamps because of the binary search. Stamps 0, 1000, 61000 and 62000 give 60000,
// unless the pause began at an expected time. Fewer than two stamps give 0.
int64_t largest_hole_ms(std::span<const int64_t> ts, int64_t lookback_ms) {
  if (ts.size() < 2) return 0;
  const int64_t from = ts.back() - lookback_ms;
  size_t i = static_cast<size_t>(std::lower_bound(ts.begin(), ts.end(), from) - ts.begin());
  if (i == 0) i = 1;  // the gap into the window from the print before it counts too
  int64_t worst = 0;
  for (; i < ts.size(); ++i) {
    const int64_t gap = ts[i] - ts[i - 1];
    // Only the start of a gap decides whether it was expected. The size is compared first, which
    // spares the time conversion for gaps that could not win.
    if (gap > worst && !expected_pause(ts[i - 1])) worst = gap;
  }
  return worst;
}

}  // namespace qzv::hub
