// The series cache of a market state and the payloads built from it.
#include "market/hub_cache.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/sessions.hpp"
#include "market/analytics.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::hub {

namespace {

json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Binary search, so the print times must be in ascending order. Returns the size of the view when
// all prints are earlier than t.
size_t first_at_or_after(const PrintView& v, int64_t t) {
  return static_cast<size_t>(std::lower_bound(v.t.begin(), v.t.end(), t) - v.t.begin());
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure pieces

int64_t bar_cap(const config::Settings& settings, const config::Timeframe& tf, int64_t hist_window_days) {
  const int64_t base = settings.integer("max_bars_per_series", DEFAULT_MAX_BARS_PER_SERIES);
  // Only time bars of a minute or longer are widened to cover the history. A configured base below
  // the default is also returned as it stands, so a deliberately small limit holds.
  if (tf.kind != "time" || tf.param < 60 || base < DEFAULT_MAX_BARS_PER_SERIES) return base;
  int64_t days = settings.integer("history_days", DEFAULT_HISTORY_DAYS);
  days = std::max(days, hist_window_days);
  days = std::clamp<int64_t>(days, 1, 30);
  // Bars needed for the whole window plus 60 spare: 10 days of 60 second bars give 14400 + 60 =
  // 14460. MAX_TIME_SERIES_BARS limits this need, but a larger configured base still wins.
  const int64_t need = pyfmt::floor_div(days * 86400, tf.param) + 60;
  return std::max(base, std::min(MAX_TIME_SERIES_BARS, need));
}

// Replays the prints, and where the timeframe allows it the minute candles, into a new series.
// Other kinds of bars and time bars under a minute are built from prints alone, since a one minute
// candle can't be split into them. The candles are merged in list order, so they must come sorted
// by time.
std::unique_ptr<series::Series> build_series_from(const config::Settings& settings, const config::Timeframe& tf,
                                                  double tick_size, int64_t hist_window_days,
                                                  const market::PrintView& prints, const CandleList* candles) {
  const int64_t cap = bar_cap(settings, tf, hist_window_days);
  const auto fp_bars = static_cast<int>(settings.integer("max_footprint_bars", series::DEFAULT_MAX_FOOTPRINT_BARS));
  const auto vwap2 = static_cast<int>(config::tunable_int(settings, "vwap2_minutes", series::DEFAULT_VWAP2_MINUTES));
  auto s = std::make_unique<series::Series>(tf.key, tf.kind, tf.param, tick_size, static_cast<int>(cap), fp_bars,
                                            vwap2);
  const size_t n = prints.size();
  const bool with_candles = candles && !candles->empty() && tf.kind == "time" && tf.param >= 60;
  if (!with_candles) {
    for (size_t i = 0; i < n; ++i) s->add_trade(prints.t[i], prints.p[i], prints.q[i], prints.s[i]);
    return s;
  }
  // Minutes that hold a print keep the prints; candles fill only the empty ones.
  std::vector<int64_t> minutes;
  minutes.reserve(n / 8 + 1);
  int64_t last_minute = INT64_MIN;
  for (size_t i = 0; i < n; ++i) {
    // Start of the minute holding the print: 125000 becomes 120000. Comparing with the previous
    // minute keeps the list short, and the sort and unique below make it fit for binary search
    // even if a minute comes up twice.
    const int64_t m = prints.t[i] - pyfmt::floor_mod(prints.t[i], int64_t{60000});
    if (m != last_minute) {
      minutes.push_back(m);
      last_minute = m;
    }
  }
  std::sort(minutes.begin(), minutes.end());
  minutes.erase(std::unique(minutes.begin(), minutes.end()), minutes.end());
  std::vector<const Candle*> use;
  use.reserve(candles->size());
  for (const auto& c : *candles) {
    const int64_t m = c.ts - pyfmt::floor_mod(c.ts, int64_t{60000});
    // A candle whose minute holds even one print is dropped whole, otherwise that volume would be
    // counted twice.
    if (!std::binary_search(minutes.begin(), minutes.end(), m)) use.push_back(&c);
  }
  size_t k = 0;
  auto feed_candle = [&](const Candle& c) { s->add_ohlc(c.ts, c.o, c.h, c.l, c.c, c.v, c.bv, c.nt); };
  // Merges both sources by time, so the series sees them in order. A candle and a print can't tie
  // here, because candles sharing a minute with a print were left out above. Candles later than
  // the last print follow after the loop.
  for (size_t i = 0; i < n; ++i) {
    while (k < use.size() && use[k]->ts < prints.t[i]) feed_candle(*use[k++]);
    s->add_trade(prints.t[i], prints.p[i], prints.q[i], prints.s[i]);
  }
  while (k < use.size()) feed_candle(*use[k++]);
  return s;
}

// ---------------------------------------------------------------------------
// Series cache

int64_t SymbolState::series_bar_cap(const config::Timeframe& tf) const {
  return bar_cap(settings, tf, hist_window_days());
}

std::unique_ptr<series::Series> SymbolState::build_series_from(const config::Timeframe& tf, const PrintView& prints,
                                                               const CandleList* candles) const {
  return hub::build_series_from(settings, tf, tick_size(), hist_window_days(), prints, candles);
}

void SymbolState::set_hist_window_days(int64_t days) {
  // The atomic copy can be read by a build on a worker while the loop stores a new value. The
  // relaxed store orders nothing else, so no other field may be assumed to be updated along with
  // it.
  hist_window_days_.store(days, std::memory_order_relaxed);
  hist.window_days = days;
}

// The pointer leads into the series_ vector and goes stale with the next insertion or eviction.
SymbolState::CachedSeries* SymbolState::find_cached(const std::string& key) {
  for (auto& c : series_)
    if (c.key == key) return &c;
  return nullptr;
}

// Use is stamped with a growing counter instead of a time, so clock steps can't disturb the
// eviction order.
void SymbolState::touch(const std::string& key) { use_stamps_[key] = ++use_clock_; }

// Collects the keys first and holds mu_ only for the move. It takes mu_ itself, so install_series
// and ensure_series call it after their own lock has ended. It must follow every change of
// series_, or the mirror names the wrong series.
void SymbolState::sync_series_keys() {
  std::vector<std::string> keys;
  keys.reserve(series_.size());
  for (const auto& c : series_) keys.push_back(c.key);
  std::lock_guard lk(mu_);
  series_keys_mirror_ = std::move(keys);
}

// Removes the least recently used series until the limit is met. With a limit of 3 and stamps 5,
// 9, 2 and 7, the series stamped 2 goes. Series without a stamp count as 0 and go first, and equal
// stamps leave in cache order.
void SymbolState::evict_series() {
  const auto cap = static_cast<size_t>(
      std::max<int64_t>(1, settings.integer("max_series_per_symbol", DEFAULT_MAX_SERIES_PER_SYMBOL)));
  if (series_.size() <= cap) return;
  const std::set<std::string> in_use = series_in_use_ ? series_in_use_() : std::set<std::string>{};
  std::vector<std::pair<uint64_t, std::string>> order;
  for (const auto& c : series_) {
    auto it = use_stamps_.find(c.key);
    order.emplace_back(it == use_stamps_.end() ? 0 : it->second, c.key);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : order) {
    const std::string& key = entry.second;  // a plain name: clang 14 cannot capture a structured binding
    if (series_.size() <= cap) break;
    // Series in use are passed over, so the cache can stay above its limit when too many are
    // needed at once.
    if (in_use.count(key)) continue;
    series_.erase(std::remove_if(series_.begin(), series_.end(), [&](const CachedSeries& c) { return c.key == key; }),
                  series_.end());
    use_stamps_.erase(key);
  }
  sync_series_keys();
}

// Looks up without building: an uncached timeframe gives nullptr. A hit counts as use and protects
// the series from early eviction.
series::Series* SymbolState::get_series(std::string_view tf) {
  const std::string key = config::canonical_timeframe(tf);
  CachedSeries* c = find_cached(key);
  if (!c) return nullptr;
  touch(key);
  return c->series.get();
}

// Leaves the use stamps alone and does not normalize the name, so the caller must pass the
// canonical key.
const series::Series* SymbolState::peek_series(std::string_view key) const {
  for (const auto& c : series_)
    if (c.key == key) return c.series.get();
  return nullptr;
}

std::shared_ptr<const series::Series> SymbolState::series_copy(std::string_view tf) {
  series::Series* s = get_series(tf);
  if (!s) return nullptr;
  // The copy is a separate object, so trades added to the cached series later do not change it.
  return std::make_shared<const series::Series>(*s);
}

std::vector<std::string> SymbolState::series_keys() const {
  std::vector<std::string> keys;
  for (const auto& c : series_) keys.push_back(c.key);
  return keys;
}

// Runs on a worker when called through request_series. Only the generation, the buffer with its
// print count and the candles are taken under mu_; the long replay runs after the lock is
// released. The generation and used let install_series decide later whether the result still fits
// and which prints it lacks.
SeriesBuild SymbolState::build_series_snapshot(std::string_view tf_text) const {
  const config::Timeframe tf = config::parse_timeframe(tf_text);
  BuildHold hold(*this);
  SeriesBuild out;
  out.key = tf.key;
  PrintSnapshot snap;
  std::shared_ptr<const CandleList> candles;
  {
    std::lock_guard lk(mu_);
    out.generation = generation();
    snap = PrintSnapshot{buf_, buf_->size()};
    candles = minute_hist_;
  }
  out.used = snap.n;
  out.series = build_series_from(tf, snap.view(), candles.get());
  return out;
}

series::Series* SymbolState::install_series(SeriesBuild build) {
  const config::Timeframe tf = config::parse_timeframe(build.key);
  // A series that reached the cache in the meantime wins, and the finished build is thrown away.
  if (CachedSeries* c = find_cached(tf.key)) {
    touch(tf.key);
    return c->series.get();
  }
  std::unique_ptr<series::Series> s;
  {
    std::lock_guard lk(mu_);
    // A changed generation means print indexes from the snapshot no longer match the buffer, so
    // catching up from used would add wrong or missing trades.
    if (build.generation != generation() || !build.series) {
      if (env_.exec.has_workers()) {
        // Stale: a swap or a cut came between build and install. Build again where
        // heavy work belongs; the series arrives with that build.
        building_.erase(tf.key);
        request_series(tf.key);
        return nullptr;
      }
      // Without workers the rebuild happens here, under mu_ and from the current buffer, so no
      // catching up is needed.
      s = build_series_from(tf, buf_->view(), minute_hist_.get());
    } else {
      s = std::move(build.series);
      const PrintView v = buf_->view();
      // Adds the prints that arrived during the build: with used 1000 and 1040 prints now, indexes
      // 1000 to 1039 follow. Holding mu_ keeps the buffer still meanwhile.
      for (size_t i = build.used; i < v.size(); ++i) s->add_trade(v.t[i], v.p[i], v.q[i], v.s[i]);
    }
  }
  series::Series* out = s.get();
  series_.push_back(CachedSeries{tf.key, std::move(s)});
  touch(tf.key);
  sync_series_keys();
  evict_series();
  // Eviction may have removed the new series itself if all the others are in use, so the pointer
  // is handed out only when the key is still cached.
  return find_cached(tf.key) ? out : nullptr;
}

// Returns a cached series at once; otherwise starts one background build and returns nullptr, and
// the series appears in the cache once the loop has installed it. Without workers it builds on the
// spot.
series::Series* SymbolState::request_series(std::string_view tf_text) {
  const config::Timeframe tf = config::parse_timeframe(tf_text);
  if (CachedSeries* c = find_cached(tf.key)) {
    touch(tf.key);
    return c->series.get();
  }
  if (!env_.exec.has_workers()) return &ensure_series(tf.key);
  // A failed insert means a build for this key is already under way, so repeated requests don't
  // queue the same work twice.
  if (!building_.insert(tf.key).second) return nullptr;
  // The shared pointer keeps the state alive until both the worker step and the loop step are
  // done, even if the hub drops the contract.
  auto self = shared_from_this();
  const std::string key = tf.key;
  env_.exec.to_worker([self, key] {
    auto build = std::make_shared<SeriesBuild>();
    try {
      *build = self->build_series_snapshot(key);
    } catch (...) {
      // Restores the key after a failed build, because the loop step needs it to clear the
      // building mark. Without that the timeframe could never be requested again.
      build->key = key;
    }
    // building_ and series_ are changed on the loop only, so the worker just hands over its
    // result. The mark is cleared before installing, also when there is no series to install.
    self->env_.exec.to_loop([self, build] {
      self->building_.erase(build->key);
      if (build->series) self->install_series(std::move(*build));
    });
  });
  return nullptr;
}

series::Series& SymbolState::ensure_series(std::string_view tf_text) {
  const config::Timeframe tf = config::parse_timeframe(tf_text);
  if (CachedSeries* c = find_cached(tf.key)) {
    touch(tf.key);
    return *c->series;
  }
  std::unique_ptr<series::Series> s;
  {
    std::lock_guard lk(mu_);
    // The whole build runs under mu_ on the calling thread, so code that needs the lock can't
    // change the buffer or the candles midway, but it also has to wait for the full replay.
    s = build_series_from(tf, buf_->view(), minute_hist_.get());
  }
  series::Series& out = *s;
  series_.push_back(CachedSeries{tf.key, std::move(s)});
  touch(tf.key);
  sync_series_keys();
  evict_series();
  return out;
}

void SymbolState::roll_series(int64_t now) {
  // Settings are refreshed first, so the data time and the rolls below work with current values.
  // All cached series get the same data time.
  refresh_settings();
  const int64_t dn = data_now(now);
  for (auto& c : series_) c.series->roll(dn);
}

analytics::DeltaRangesAnswer SymbolState::delta_ranges(const series::Series& series,
                                                       std::span<const analytics::SizeRange> ranges,
                                                       size_t limit) const {
  return run_guarded(
      [&](const PrintSnapshot& snap) { return analytics::delta_ranges(series, snap.view(), ranges, limit); });
}

// ---------------------------------------------------------------------------
// Payloads

json SymbolState::session_profile_payload(double value_area_pct) const {
  std::vector<analytics::ProfileRow> rows;
  rows.reserve(profile_.size());
  int64_t total = 0;
  for (const auto& [tick, c] : profile_) {
    rows.push_back({tick, c.sell, c.buy, c.sell + c.buy, c.prints});
    total += c.sell + c.buy;
  }
  // Levels go out from the lowest tick to the highest.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
  const analytics::ValueArea va = analytics::value_area(rows, value_area_pct);
  const analytics::Nodes nodes = analytics::peaks_and_valleys(rows);
  int64_t coverage_from = 0;
  {
    const PrintSnapshot snap = prints();
    const PrintView v = snap.view();
    if (!v.empty()) {
      // coverageFrom is the time of the first print actually held for the session, which can be
      // later than from when prints begin after the session start. With no known session start it
      // is the oldest print, and it stays 0 when no print qualifies.
      if (session_start_ == 0) {
        coverage_from = v.t[0];
      } else {
        const size_t i = first_at_or_after(v, session_start_);
        if (i < v.size()) coverage_from = v.t[i];
      }
    }
  }
  json out = json::object();
  out["levels"] = analytics::to_json(std::span<const analytics::ProfileRow>(rows));
  out["tickSize"] = tick_size();
  out["total"] = total;
  out["poc"] = opt(va.poc);
  out["vah"] = opt(va.vah);
  out["val"] = opt(va.val);
  out["peaks"] = nodes.peaks;
  out["valleys"] = nodes.valleys;
  out["from"] = session_start_;
  out["to"] = last_update_;
  out["coverageFrom"] = coverage_from;
  out["coverageTo"] = last_update_;
  return out;
}

// The default open time uses the session levels, any other goes through levels_custom and its
// cache. The time base is the last update when there is one, so a quiet market keeps the session
// of its last data.
json SymbolState::levels_payload(std::optional<std::string> open_time) {
  const int64_t now = last_update_ ? last_update_ : wall_now();
  const std::string open = open_time ? *open_time : std::string(config::SESSION_OPEN);
  json out;
  if (open != config::SESSION_OPEN) {
    out = levels_custom(open, now);
  } else {
    const PrintSnapshot snap = prints();
    std::vector<analytics::DailyBar> bars;
    if (auto d = daily()) {
      bars.reserve(d->size());
      for (const auto& b : *d) bars.push_back({b.o, b.h, b.l, b.c});
    }
    analytics::LevelsPayload l = analytics::session_levels(snap.view(), session_start_,
                                                           sessions::previous_session_start_ms(now), bars,
                                                           day_open_.has_value());
    // The tracked open, high and low of the day replace those worked out from the prints held.
    if (day_open_) {
      l.open = day_open_;
      l.high = day_high_;
      l.low = day_low_;
    }
    out = analytics::to_json(l);
  }
  // A last price of 0 means none is known, so the value already in the payload stays; for a custom
  // open that is null.
  if (quote_.last != 0.0) out["last"] = quote_.last;
  out["openTime"] = open;
  return out;
}

// Keeps running levels for one open time, so a repeated call reads just the new prints: after a
// first pass over 1000 prints, 20 more cost 20 steps. Asking for two open times in turn starts
// over at each change.
json SymbolState::levels_custom(const std::string& open_time, int64_t now) {
  const int64_t start = sessions::session_start_ms(now, open_time);
  const PrintSnapshot snap = prints();
  const PrintView v = snap.view();
  const uint64_t gen = generation();
  // The stored index is valid only for the same open time, session and buffer generation; a
  // difference in any of them forces a fresh start.
  if (!custom_.valid || custom_.open_time != open_time || custom_.session_start != start ||
      custom_.generation != gen) {
    custom_ = CustomLevelsCache{};
    custom_.valid = true;
    custom_.open_time = open_time;
    custom_.session_start = start;
    custom_.generation = gen;
    custom_.next_index = first_at_or_after(v, start);
    // One millisecond before the current start lies in the previous session, so this gives that
    // session's start. Its prints run from a up to, but not including, b.
    const int64_t prev_start = sessions::session_start_ms(start - 1, open_time);
    const size_t a = first_at_or_after(v, prev_start), b = custom_.next_index;
    for (size_t i = a; i < b; ++i) {
      const double p = v.p[i];
      if (!custom_.prev_open) {
        custom_.prev_open = custom_.prev_high = custom_.prev_low = p;
      } else {
        if (p > *custom_.prev_high) custom_.prev_high = p;
        if (p < *custom_.prev_low) custom_.prev_low = p;
      }
      // Overwritten by each print, so the last one before the session start remains as the close.
      custom_.prev_close = p;
    }
    custom_.scanned += static_cast<int64_t>(b > a ? b - a : 0);
  }
  for (size_t i = custom_.next_index; i < v.size(); ++i) {
    const double p = v.p[i];
    if (!custom_.open) {
      custom_.open = custom_.high = custom_.low = p;
    } else {
      if (p > *custom_.high) custom_.high = p;
      if (p < *custom_.low) custom_.low = p;
    }
  }
  if (v.size() > custom_.next_index) custom_.scanned += static_cast<int64_t>(v.size() - custom_.next_index);
  // Moves past the prints just read, so the next call neither repeats nor skips any. The index
  // never moves back.
  custom_.next_index = std::max(custom_.next_index, v.size());
  json out = json::object();
  out["open"] = opt(custom_.open);
  out["high"] = opt(custom_.high);
  out["low"] = opt(custom_.low);
  out["last"] = nullptr;
  out["prevOpen"] = opt(custom_.prev_open);
  out["prevHigh"] = opt(custom_.prev_high);
  out["prevLow"] = opt(custom_.prev_low);
  out["prevClose"] = opt(custom_.prev_close);
  out["sessionStart"] = start;
  return out;
}

std::pair<size_t, json> SymbolState::tape_slice(int64_t from_index, int64_t limit) const {
  const PrintSnapshot snap = prints();
  const PrintView v = snap.view();
  const auto n = static_cast<int64_t>(v.size());
  // A negative from_index asks for the latest rows. With 1000 prints and a limit of 200, from 950
  // gives 50 rows, while from 100 starts at 800 and skips the older ones. An index past the end is
  // clamped to 1000 and gives no rows.
  int64_t start = from_index >= 0 ? std::max(from_index, n - limit) : std::max<int64_t>(0, n - limit);
  start = std::clamp<int64_t>(start, 0, n);
  json rows = json::array();
  for (int64_t i = start; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    rows.push_back(json::array({v.t[k], v.p[k], v.q[k], v.s[k]}));
  }
  // The total goes back with the rows and can serve as from_index of the next call.
  return {static_cast<size_t>(n), std::move(rows)};
}

namespace {
int64_t speed_setting(const config::Settings& s, std::string_view key, int64_t fallback) {
  const int64_t v = s.integer(key, 0);
  // Zero or a missing setting selects the fallback, and a negative one becomes 1, so the window
  // can't be empty or negative.
  return v == 0 ? fallback : std::max<int64_t>(1, v);
}
}  // namespace

int64_t SymbolState::speed_window_ms() const {
  // With both settings unset this is 10 * 1000 * 3 = 30000 ms.
  return speed_setting(settings, "tape_speed_seconds", 10) * 1000 * speed_setting(settings, "tape_speed_bars", 3);
}

json SymbolState::speed_payload(int64_t now) const {
  const int64_t lag = feed_lag_ms();
  // Moves the window back by the feed's delay, so late prints are measured against the time they
  // belong to: now 100000 with a lag of 1500 gives 98500. A negative lag is ignored, as it would
  // push the window into the future.
  const int64_t t = lag > 0 ? now - lag : now;
  const PrintSnapshot snap = prints();
  const auto windows = analytics::speed_of_tape(snap.view(), data_now(t), speed_setting(settings, "tape_speed_seconds", 10),
                                                speed_setting(settings, "tape_speed_bars", 3));
  return analytics::to_json(std::span<const analytics::SpeedWindow>(windows));
}

// The median keeps one late packet from moving the result: 5, 300, 10 and 20 give 20, the upper of
// the two middle values. It works on a copy because nth_element reorders its input. Without
// samples the lag is 0.
int64_t SymbolState::feed_lag_ms() const {
  if (lag_.empty()) return 0;
  std::vector<int64_t> v(lag_.begin(), lag_.end());
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

std::optional<int64_t> SymbolState::feed_lag_spread(size_t k) const {
  // Fewer than k samples give no answer. The zero test also keeps the range below from being
  // empty, where lo and hi could not be read.
  if (k == 0 || lag_.size() < k) return std::nullopt;
  auto first = lag_.end() - static_cast<std::ptrdiff_t>(k);
  const auto [lo, hi] = std::minmax_element(first, lag_.end());
  // For the last three samples 100, 140 and 90 this is 50.
  return *hi - *lo;
}

void SymbolState::clear_feed_lag() {
  lag_.clear();
  // The stamp verdict was drawn from the samples just cleared, so it goes with them.
  stamp_state_.clear();
  stamp_ms_ = 0;
}

std::optional<int64_t> SymbolState::arrival_age(int64_t now) const {
  if (last_arrival_ == 0) return std::nullopt;
  // Never negative, even when the clock was set back after the last arrival.
  return std::max<int64_t>(0, now - last_arrival_);
}

void SymbolState::note_clock_step(int64_t delta, int64_t now) {
  // Lag samples compare times across the old clock, so they are dropped, while the single time
  // marks below are shifted and kept.
  clear_feed_lag();
  last_arrival_ = rebase_mark(last_arrival_, delta, now);
  bridge_seen_at_ = rebase_mark(bridge_seen_at_, delta, now);
  bridge_moved_at_ = rebase_mark(bridge_moved_at_, delta, now);
  // Only the parked entries need mu_, so the lock is taken after the other marks are done.
  std::lock_guard lk(mu_);
  for (auto& p : parked_) p.arrival = rebase_mark(p.arrival, delta, now);
}

std::pair<std::string, int64_t> SymbolState::judge_stamps(std::optional<int64_t> delay, bool pending) {
  const StampVerdict v = stamp_verdict(feed_lag_ms(), feed_lag_samples(), feed_lag_spread(FEED_LAG_SPREAD_K), delay,
                                       pending, stamp_state_);
  // Keeps the shown value steady: it changes on a new verdict, when none is set yet, or when it
  // moved by at least one unit. If span_unit gives 1000 for a stored 5000, then 5600 leaves 5000
  // in place and 6000 replaces it. The test needs the old verdict, so stamp_state_ is updated
  // after it.
  if (v.verdict != stamp_state_ || stamp_ms_ == 0 || std::llabs(v.value - stamp_ms_) >= span_unit(stamp_ms_))
    stamp_ms_ = v.value;
  stamp_state_ = v.verdict;
  return {stamp_state_, stamp_ms_};
}

void SymbolState::note_bridge_trades(const json& count, int64_t now) {
  if (!count.is_number_integer()) return;
  const auto c = count.get<int64_t>();
  // Any change counts as movement, a lower count too. This must be tested before the count is
  // stored. A bridge that repeats the same number keeps bridge_seen_at_ fresh while
  // bridge_moved_at_ stands still, which tells a silent bridge from one without new trades.
  if (!bridge_trades_ || *bridge_trades_ != c) bridge_moved_at_ = now;
  bridge_trades_ = c;
  bridge_seen_at_ = now;
}

json SymbolState::status() {
  const int64_t now = wall_now();
  json out = json::object();
  out["symbol"] = symbol;
  out["root"] = root;
  out["ticks"] = tick_count();
  out["historyLoaded"] = hist.loaded;
  out["histTicks"] = hist.tick_count;
  out["histBars"] = hist.bar_count;
  out["histDropped"] = hist.dropped;
  out["histState"] = hist_state(now);
  out["histFailReason"] = hist.fail_reason;
  out["histRequestedAt"] = hist.requested_at;
  out["histLastChunkAt"] = hist.last_chunk;
  out["histChunks"] = hist.chunks;
  out["metaFromBridge"] = meta_state.from_bridge;
  out["bigThreshold"] = big_threshold();
  out["lastUpdate"] = last_update_;
  std::vector<std::string> keys = series_keys();
  // The cache order depends on when series were built, so the keys are sorted to keep the output
  // stable.
  std::sort(keys.begin(), keys.end());
  out["series"] = keys;
  out["dom"] = dom_->stats();
  const auto hd = has_depth();
  // Null means the depth state is unknown, which is not the same as false.
  out["hasDepth"] = hd ? json(*hd) : json(nullptr);
  out["clockSkewMs"] = clock_skew_ms();
  out["clockSkewSamples"] = skew_.size();
  out["lastArrival"] = last_arrival_;
  out["feedLagMs"] = feed_lag_ms();
  out["feedLagSamples"] = feed_lag_samples();
  out["feedLagSpread"] = opt(feed_lag_spread(FEED_LAG_SPREAD_K));
  out["stampState"] = stamp_state_;
  out["stampMs"] = stamp_ms_;
  out["bridgeTrades"] = opt(bridge_trades_);
  out["bridgeMovedAt"] = bridge_moved_at_;
  out["fcastTf"] = fcast_tf_;
  out["fcastBars"] = fcast_.series ? fcast_.series->size() : size_t{0};
  out["fcastCloses"] = fcast_closes_;
  out["fcastErrors"] = fcast_errors_;
  return out;
}

}  // namespace qzv::hub
