/*
 * Assembles the context a builder evaluation reads for one market root: live price, bars,
 * profiles, levels, depth, tape and cached outside data. The closure from factory leads into
 * build, which settles the market, records demand, checks the feed, awaits state_parts for what
 * the hub's symbol state holds, and then adds the analytics, option and news blocks. Data that is
 * not ready mostly becomes a line in the context's notes, while background tasks prepare it for a
 * later run. The member caches and records are touched outside the closures sent to the pool;
 * those work on the symbol state, and their results are stored after the await.
 */
#include "app/builder_ctx.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "analytics/analytics_days.hpp"
#include "app/profiles.hpp"
#include "bridge/clock_checks.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/engine/builder_ind.hpp"
#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace {

using builder::EvalContext;
using builder::JsonPtr;
using analytics_days::builder_pos;


// Wraps a finished value as shared and const, so a context can be passed around without copying
// the JSON and nobody changes it through that pointer.
JsonPtr share(json j) { return std::make_shared<const json>(std::move(j)); }

// A value that builder_pos does not accept becomes JSON null, so readers find the key present but
// empty.
json pos_json(const json& v) {
  auto p = builder_pos(v);
  return p ? json(*p) : json(nullptr);
}

// An unknown timeframe gives an empty string instead of an exception; callers test for empty and
// leave that timeframe out.
std::string canonical(const std::string& tf) {
  try {
    return config::canonical_timeframe(tf);
  } catch (...) {
    return "";
  }
}

std::string type_name(const std::exception& e) { return builder::failure_kind(e); }

// A cancelled wait (the stop): it passes through every step.
bool aborted(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// What identifies the content of a closed bar that late prints may still change.
std::vector<double> bar_print(const series::Bar& b) {
  // The ladder enters only by its number of levels, next to the traded totals. A NaN in any field
  // makes two prints unequal, since NaN never equals itself, and the bar then counts as changed.
  return {static_cast<double>(b.ts), static_cast<double>(b.end_ts), b.open, b.high, b.low, b.close,
          static_cast<double>(b.volume), static_cast<double>(b.buy), static_cast<double>(b.sell),
          static_cast<double>(b.trades), static_cast<double>(b.levels.size()), b.vwap};
}

// Any code other than the two tested gets the last label, so another feed needs its own line here.
const char* feed_label(const std::string& code) {
  if (code == "mt5") return "MetaTrader 5";
  if (code == "atas") return "ATAS";
  return "NinjaTrader";
}

// Only the JSON value true counts; 1 or "true" reads as not set.
bool flag(const json& extra, const char* key) {
  auto it = extra.find(key);
  return it != extra.end() && *it == json(true);
}

// Missing, non-numeric and non-finite values read as 0, which the callers take as not requested.
// Fractions are cut toward zero: 2.9 gives 2.
int64_t number(const json& extra, const char* key) {
  auto it = extra.find(key);
  if (it == extra.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isfinite(v) ? static_cast<int64_t>(v) : 0;
}

// fn on the pool, inline without one.
template <class F>
tasks::Task<std::invoke_result_t<F&>> off_loop(boost::asio::thread_pool* pool, F fn) {
  // fn is taken by value, so it and everything it captures stay in the coroutine frame until the
  // worker has finished.
  if (!pool) co_return fn();
  co_return co_await tasks::on_worker(*pool, std::move(fn));
}

}  // namespace

// Turns the profile's levels, given in ticks, into a pair of prices and whole ticks. With a tick
// of 0.25, a poc of 20001 becomes the price 5000.25. A single unusable level is null in both
// halves; if none of the three is usable, both halves are null, which callers read as no profile.
std::pair<json, json> _builder_profile_view(const json& payload, double tick, int64_t decimals) {
  // Written as a negated comparison so that a NaN tick is refused along with zero and negative
  // ones.
  if (!payload.is_object() || !(tick > 0)) return {nullptr, nullptr};
  json ticks = json::object(), prices = json::object();
  bool any = false;
  for (const char* k : {"poc", "vah", "val"}) {
    const json& v = payload.contains(k) ? payload[k] : json();
    // 0 means not computed yet, never the price 0.
    if (v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>()) && v.get<double>() > 0) {
      // Rounded to a whole tick before multiplying, so the price lies on the tick grid and matches
      // the tick value returned beside it.
      const int64_t t = pyfmt::round_int(v.get<double>());
      ticks[k] = t;
      prices[k] = pyfmt::round_to(static_cast<double>(t) * tick, static_cast<int>(decimals));
      any = true;
    } else {
      ticks[k] = nullptr;
      prices[k] = nullptr;
    }
  }
  if (!any) return {nullptr, nullptr};
  ticks["tickSize"] = tick;
  return {prices, ticks};
}

// Minutes of heatmap history to copy: twice the asked seconds, rounded up to minutes, plus one, or
// the explicit minutes if larger. For 90 seconds and 2 minutes, 180 / 60 is 3, plus 1 is 4, so 4
// wins. Zero for both gives 0, and state_parts then skips the heatmap.
int64_t _builder_dom_minutes(int64_t seconds, int64_t minutes) {
  const int64_t from_seconds =
      seconds > 0 ? static_cast<int64_t>(std::ceil(2.0 * static_cast<double>(seconds) / 60.0)) + 1 : 0;
  return std::max(from_seconds, minutes);
}

BuilderCtx::BuilderCtx(BuilderCtxDeps deps) : deps_(std::move(deps)) {}

int64_t BuilderCtx::now() const {
  // Epoch milliseconds either way; an injected clock takes precedence over the system clock.
  if (deps_.clock) return deps_.clock();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<builder::RowPtr> BuilderCtx::rows_of(const std::vector<series::Bar>& bars) const {
  return deps_.rows_of ? deps_.rows_of(bars) : builder_ind::rows_of(bars);
}

// The rights are copied once here, so every context from this closure sees the same rights even if
// the caller changes its JSON later.
builder_service::CtxFactory BuilderCtx::factory(const json& rights, std::string purpose) {
  auto frozen = std::make_shared<const json>(rights);
  // Weak, so a closure that is kept for long does not keep this object alive. The object must be
  // owned by a shared_ptr, otherwise the lock below fails and each context comes back empty.
  std::weak_ptr<BuilderCtx> weak = weak_from_this();
  return [weak, frozen, purpose](const std::string& account, const builder::Needs& needs)
             -> tasks::Task<builder::ContextPtr> {
    auto self = weak.lock();
    if (!self) co_return std::make_shared<const EvalContext>();
    // An "ai" object in the needs overrides the purpose given to factory, so the run is recorded
    // and served as an AI run.
    const bool ai = needs.extra.is_object() && needs.extra.contains("ai") && needs.extra["ai"].is_object();
    // Built in statements of their own: GCC 12 mishandles temporaries inside a
    // co_await expression.
    std::string used = ai ? "ai" : purpose;
    auto build = self->build(account, needs, frozen, std::move(used));
    co_return co_await std::move(build);
  };
}

// Union of the timeframes that the different purposes asked for within the last BUILDER_DEMAND_MS.
// Older demand stays in the map and is merely skipped. The root is upper-cased because build
// stores its keys that way.
std::set<std::string> BuilderCtx::tfs_for(const std::string& contract) const {
  std::set<std::string> out;
  const std::string root = pyfmt::upper_ascii(hub::root_of(contract));
  auto it = demand_.find(root);
  if (it == demand_.end()) return out;
  const int64_t t = now();
  for (const auto& [purpose, d] : it->second)
    if (t - d.at <= BUILDER_DEMAND_MS) out.insert(d.tfs.begin(), d.tfs.end());
  return out;
}

// Looks at the demand of purpose "tick" alone, the one for which build sets the forecast flag.
// Each root is resolved anew, so the result names the symbol the hub holds now, and only if it has
// prints.
std::set<std::string> BuilderCtx::forecast_symbols(int64_t t) const {
  std::set<std::string> out;
  if (!deps_.hub) return out;
  for (const auto& [root, by] : demand_) {
    auto d = by.find("tick");
    if (d == by.end() || !d->second.forecast || t - d->second.at > BUILDER_DEMAND_MS) continue;
    auto state = deps_.hub->resolve(root);
    if (state && state->tick_count() > 0) out.insert(state->symbol);
  }
  return out;
}

// Gives the time of the last order and the number of tries. The root is looked up as passed, so it
// must already be in the upper-case form that build uses. Nothing is returned once build has seen
// prints and erased the record.
std::optional<std::pair<int64_t, int64_t>> BuilderCtx::order_of(const std::string& root) const {
  auto it = orders_.find(root);
  if (it == orders_.end()) return std::nullopt;
  return std::make_pair(it->second.at, it->second.tries);
}

// Asks the feed behind a root to start sending it and returns the tail for the "no prints" note.
// build calls this on each tick run without prints, so the wait below is what keeps the feed from
// being asked every time.
std::string BuilderCtx::order_root(const std::string& root, int64_t t) {
  const auto feed = clock_checks::feed_source_for(root);
  if (!feed) return " - this source only streams what it already shows";
  const std::string note = pyfmt::fill(" - ordered from %s, waiting for prints", {feed_label(*feed)});
  Order& o = orders_[root];
  int64_t wait = SPEED_REF_ORDER_MS;
  // Up to SPEED_REF_ORDER_TRIES the wait is constant, then it doubles with every further try: one
  // try beyond the limit waits twice as long, three beyond wait eight times, up to
  // SPEED_REF_ORDER_MAX_MS. Capping the doublings at 16 bounds the shift however high the count
  // gets.
  if (o.tries > SPEED_REF_ORDER_TRIES) {
    const int64_t doublings = std::min<int64_t>(o.tries - SPEED_REF_ORDER_TRIES, 16);
    wait = std::min<int64_t>(SPEED_REF_ORDER_MS << doublings, SPEED_REF_ORDER_MAX_MS);
  }
  // The test for a non-negative age matters when the clock jumps back: the order then goes out at
  // once instead of waiting for the old time to come round again.
  if (o.tries > 0 && t - o.at >= 0 && t - o.at < wait) return note;
  if (!deps_.spawn || !deps_.request_root) return note;
  try {
    auto request = deps_.request_root;
    const std::string code = *feed;
    deps_.spawn([request, code, root]() -> tasks::Task<void> { co_await request(code, root); });
  } catch (...) {
    // No running loop: nothing was ordered.
    return "";
  }
  // Counted only after spawn has accepted the task. If spawn throws, time and count stay as they
  // were and the next call may try again immediately.
  o.at = t;
  ++o.tries;
  return note;
}

// Builds a missing series in the background, one at a time for this whole object. A request that
// arrives while another build runs is dropped, not queued; state_parts asks again on its next run
// if the bars are still missing.
void BuilderCtx::start_series_build(const std::shared_ptr<hub::SymbolState>& state, const std::string& tf) {
  if (!deps_.spawn || !series_builds_.empty()) return;
  const auto key = std::make_pair(state->symbol, tf);
  std::weak_ptr<hub::SymbolState> weak = state;
  auto self = shared_from_this();
  boost::asio::thread_pool* pool = deps_.pool;
  try {
    // Entered before the spawn so that the one-at-a-time rule already holds when the task starts.
    // The task removes the key when it ends, the outer catch removes it when spawn itself fails.
    series_builds_.insert(key);
    // The coroutine reads its captures from the closure object, so spawn has to keep that object
    // alive until the task is done.
    deps_.spawn([self, weak, tf, key, pool]() -> tasks::Task<void> {
      std::exception_ptr failed;
      try {
        auto st = weak.lock();
        // The state may be gone by the time the task runs, or the series may have been installed
        // by an AI run meanwhile; in both cases there is nothing to build.
        if (st && !st->peek_series(tf)) {
          auto build = [st, tf] { return st->build_series_snapshot(tf); };
          hub::SeriesBuild b = co_await off_loop(pool, build);
          st->install_series(std::move(b));
        }
      } catch (...) {
        failed = std::current_exception();
      }
      // Reached after success and failure alike, which is why the exception was stored first. A
      // key left behind would block every later background build.
      self->series_builds_.erase(key);
      if (failed) {
        try {
          std::rethrow_exception(failed);
        } catch (const std::exception& e) {
          if (aborted(e)) throw;
          if (self->deps_.feed_note)
            self->deps_.feed_note(pyfmt::fill("builder %s build for %s failed: %s", {tf, key.first, e.what()}));
        }
      }
    });
  } catch (...) {
    series_builds_.erase(key);
  }
}

// Converts closed bars to rows, reusing what the last read stored. Say the entry holds bars 10 to
// 50 in steps of 10 plus a separate newest bar 60, and 20 to 70 is requested: start is 1, m is 4,
// rows 20 to 50 are taken over, 60 too if its print is unchanged, and only 70 is converted.
std::vector<builder::RowPtr> BuilderCtx::cached_rows(const std::shared_ptr<hub::SymbolState>& state,
                                                     const series::Series& s, const std::vector<series::Bar>& closed,
                                                     Rows*& entry_out) {
  // Stays null for an empty window, as no entry is stored then.
  entry_out = nullptr;
  if (closed.empty()) return {};
  const auto key = std::make_pair(s.serial(), s.tf());
  const size_t n = closed.size();
  std::vector<builder::RowPtr> rows;
  auto it = rows_.find(key);
  size_t start = 0;  // where the requested window starts in the entry
  bool hit = false;
  if (it != rows_.end() && !it->second.state.expired() && !it->second.ts.empty()) {
    Rows& e = it->second;
    // Needs the stored timestamps in ascending order. If the window's first bar is not in the
    // entry, for example because it reaches further back, everything is converted again.
    auto pos = std::lower_bound(e.ts.begin(), e.ts.end(), closed.front().ts);
    if (pos != e.ts.end() && *pos == closed.front().ts) {
      start = static_cast<size_t>(pos - e.ts.begin());
      const size_t m = e.ts.size() - start;
      // Having both ends match means the same number of bars lies between them; if the count
      // differs, the position is off and all rows are rebuilt. n > m also guarantees that
      // closed[m] exists for the check below.
      if (n > m && closed[m - 1].ts == e.ts.back()) {
        hit = true;
        rows.assign(e.rows.begin() + static_cast<std::ptrdiff_t>(start), e.rows.end());
        size_t from = m;
        // The newest closed bar of the last read, unchanged since: its row again.
        if (e.last_row && closed[m].ts == e.last_ts && bar_print(closed[m]) == e.last_print) {
          rows.push_back(e.last_row);
          ++from;
        }
        if (from < n) {
          const std::vector<series::Bar> tail(closed.begin() + static_cast<std::ptrdiff_t>(from), closed.end());
          for (auto& r : rows_of(tail)) rows.push_back(std::move(r));
        }
      }
    }
  }
  if (!hit) rows = rows_of(closed);

  // Store: the requested bars except the newest (a copy that may still change).
  Rows fresh;
  fresh.state = state;
  fresh.serial = s.serial();
  fresh.tf = s.tf();
  // Rows older than the window are kept, so a short request does not shrink the entry that a
  // longer one relies on. They are copied here because the sweep further down may erase the old
  // entry.
  if (hit && start > 0) {
    Rows& e = it->second;
    fresh.ts.assign(e.ts.begin(), e.ts.begin() + static_cast<std::ptrdiff_t>(start));
    fresh.rows.assign(e.rows.begin(), e.rows.begin() + static_cast<std::ptrdiff_t>(start));
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    fresh.ts.push_back(closed[i].ts);
    fresh.rows.push_back(rows[i]);
  }
  // Cut from the front, so the oldest bars go, and by the same count in both vectors, because a
  // row is found by the position of its timestamp.
  if (fresh.ts.size() > BUILDER_ROWS_KEEP) {
    const auto cut = static_cast<std::ptrdiff_t>(fresh.ts.size() - BUILDER_ROWS_KEEP);
    fresh.ts.erase(fresh.ts.begin(), fresh.ts.begin() + cut);
    fresh.rows.erase(fresh.rows.begin(), fresh.rows.begin() + cut);
  }
  // The newest closed bar is kept apart with its print, so the next read can tell whether late
  // prints have changed it.
  fresh.last_ts = closed.back().ts;
  fresh.last_print = bar_print(closed.back());
  fresh.last_row = rows.back();
  // Read before the sweep, which can erase the entry that this iterator points to.
  if (it != rows_.end()) fresh.window = it->second.window;
  // Entries of series that are gone (the state dropped, the series evicted or
  // replaced by a merge) leave first.
  for (auto e = rows_.begin(); e != rows_.end();) {
    auto st = e->second.state.lock();
    const series::Series* live = st ? st->peek_series(e->second.tf) : nullptr;
    if (!live || live->serial() != e->second.serial)
      e = rows_.erase(e);
    else
      ++e;
  }
  // A full cache that meets a new key is emptied completely. This costs only speed: the next reads
  // convert their bars again.
  if (rows_.size() >= BUILDER_ROWS_CACHE_MAX && !rows_.count(key)) rows_.clear();
  Rows& stored = rows_[key] = std::move(fresh);
  // Points into the map, so it is good only until the entry is erased or replaced; bars_entry uses
  // it right after the call.
  entry_out = &stored;
  return rows;
}

// Packs up to n closed bars, their rows and the open bar, if there is one, for a single series. A
// count below 1 is raised to 1.
builder::BarsPtr BuilderCtx::bars_entry(const std::shared_ptr<hub::SymbolState>& state, const series::Series& s,
                                        int64_t n_in) {
  const size_t n = static_cast<size_t>(std::max<int64_t>(1, n_in));
  const auto all = s.bars();
  // One bar more than asked, since the newest may still be open. With n = 3 and an open newest
  // bar, the four taken bars split into three closed and one live; with a closed newest bar, the
  // oldest of the four is dropped.
  const size_t take = std::min(all.size(), n + 1);
  const auto tail = all.subspan(all.size() - take);
  const series::Bar* live = nullptr;
  std::span<const series::Bar> closed_span;
  if (!tail.empty() && !tail.back().closed) {
    live = &tail.back();
    closed_span = tail.first(tail.size() - 1);
  } else {
    closed_span = tail.size() > n ? tail.subspan(tail.size() - n) : tail;
  }
  auto entry = std::make_shared<builder::BarsEntry>();
  entry->tf = s.tf();
  entry->kind = std::string(s.kind_name());
  entry->tick = s.tick_size();
  // The closed window: the last read's copy again when nothing in it changed, else a
  // fresh copy (the newest closed bar with its own ladder: late prints keep landing
  // there until the next bar opens, and the evaluation reads it in a worker).
  auto key = std::make_pair(s.serial(), s.tf());
  std::shared_ptr<const std::vector<series::Bar>> window;
  if (auto it = rows_.find(key); it != rows_.end() && it->second.window && !closed_span.empty()) {
    const auto& w = *it->second.window;
    if (w.size() == closed_span.size() && w.front().ts == closed_span.front().ts &&
        bar_print(w.back()) == bar_print(closed_span.back()))
      window = it->second.window;
  }
  if (!window) window = std::make_shared<const std::vector<series::Bar>>(closed_span.begin(), closed_span.end());
  Rows* stored = nullptr;
  entry->rows = cached_rows(state, s, *window, stored);
  // Must follow cached_rows, which replaces the whole entry and carries over just the previous
  // window. The next call compares its bars with the window stored here.
  if (stored) stored->window = window;
  entry->bars = window;
  if (!window->empty()) entry->lastClosedTs = window->back().ts;
  // The open bar is converted on each call and kept out of the rows, so the cache holds closed
  // bars only.
  if (live) {
    const std::vector<series::Bar> one{*live};
    auto r = rows_of(one);
    if (!r.empty()) entry->liveBar = r.front();
  }
  return entry;
}

// Returns the previous day's levels from a cache kept per symbol, and never waits for them. The
// first call usually starts the computation and returns null with a note; a later call finds the
// result.
json BuilderCtx::prev_profile(const std::shared_ptr<hub::SymbolState>& state, double va, int64_t decimals, int64_t t,
                              std::vector<std::string>& notes) {
  // The day is chosen by the feed's last update, and by the caller's time only while the state has
  // none.
  const int64_t clock = state->last_update() > 0 ? state->last_update() : t;
  const std::string open = deps_.settings ? profiles::profile_open_time(*deps_.settings) : "17:00";
  int64_t anchor = 0;
  try {
    anchor = sessions::previous_session_start_ms(clock, open);
  } catch (...) {
    // Zero serves as a stable key, so a failing session lookup does not make the slot look stale
    // on every call.
    anchor = 0;
  }
  auto& slot = prev_[state->symbol];
  // A slot is replaced when the symbol has a new state object, the session or value area changed,
  // or a finished result was empty for BUILDER_DATA_TTL_MS. A result with data does not age, and a
  // running computation is not restarted just because it takes long.
  const bool stale = !slot || slot->state.lock() != state || slot->anchor != anchor || slot->va != va ||
                     (slot->done && slot->data.is_null() && t - slot->at >= BUILDER_DATA_TTL_MS);
  if (stale) {
    auto entry = std::make_shared<Prev>();
    entry->state = state;
    entry->anchor = anchor;
    entry->va = va;
    entry->data = nullptr;
    entry->at = t;
    // A new object goes into the slot instead of resetting the old one. A task still running for
    // the old key writes into its own entry and cannot overwrite the new result.
    slot = entry;
    boost::asio::thread_pool* pool = deps_.pool;
    std::weak_ptr<hub::SymbolState> weak = state;
    profiles::ProfileQuery q;
    q.mode = "prev";
    q.days = 1;
    q.group = 1;
    q.value_area = va;
    q.now = clock;
    q.wall = t;
    q.open = open;
    const double tick = state->tick_size();
    try {
      // Without a spawner this takes the same path as a failed spawn: the entry is marked done
      // with null data and tried again after the TTL.
      if (!deps_.spawn) throw std::runtime_error("no loop");
      deps_.spawn([entry, weak, q, tick, decimals, pool]() -> tasks::Task<void> {
        auto compute = [weak, q, tick, decimals]() -> std::pair<json, std::string> {
          auto st = weak.lock();
          if (!st) return {nullptr, ""};
          try {
            const json payload =
                st->run_guarded([&](const market::PrintSnapshot& snap) { return profiles::profile_payload(snap.view(), tick, q); });
            return {_builder_profile_view(payload, tick, decimals).first, ""};
          } catch (const std::exception& e) {
            return {nullptr, type_name(e)};
          }
        };
        std::pair<json, std::string> got = co_await off_loop(pool, compute);
        entry->data = std::move(got.first);
        entry->error = std::move(got.second);
        // Set after data and error, since the reader below takes done as the sign that the data is
        // final.
        entry->done = true;
      });
    } catch (...) {
      entry->done = true;
    }
  }
  const auto& e = *slot;
  if (!e.done) {
    notes.push_back(pyfmt::fill("%s: the previous-day profile is being computed", {state->root}));
    return nullptr;
  }
  if (e.data.is_null()) {
    notes.push_back(pyfmt::fill("%s: no previous-day profile", {state->root}));
    return nullptr;
  }
  return e.data;
}

// All parameters are taken by value, because a coroutine outlives the call expression and
// references could dangle across the awaits. The steps run in order: defaults, market lookup,
// demand, feed check, state_parts, then the cached blocks and news.
tasks::Task<builder::ContextPtr> BuilderCtx::build(std::string account, builder::Needs needs,
                                                   std::shared_ptr<const json> rights, std::string purpose) {
  (void)account;
  auto self = shared_from_this();  // the caches outlive the awaits below
  auto ctx = std::make_shared<EvalContext>();
  // This cleaned, upper-case form is the key for demand, orders and the cached blocks, so
  // different spellings of a root share one entry.
  const std::string root = pyfmt::upper_ascii(pyfmt::collapse_space(needs.root));
  const config::InstrumentSpec* inst = config::find_instrument(root);
  const int64_t t = now();
  ctx->root = root;
  ctx->symbol = root;
  ctx->decimals = 2;
  ctx->dataNow = static_cast<double>(t);
  ctx->rights = rights ? share(*rights) : share(json::object());
  {
    json tz = json::object();
    try {
      const auto ct = sessions::to_exchange(t);
      // Minutes since midnight, so 14:05 becomes 845. If the second zone fails to convert, the
      // first one remains in the block.
      tz["ct"] = json{{"wd", ct.weekday}, {"min", ct.hour * 60 + ct.minute}};
      if (deps_.berlin) {
        const auto b = sessions::to_exchange(t, *deps_.berlin);
        tz["berlin"] = json{{"wd", b.weekday}, {"min", b.hour * 60 + b.minute}};
      }
    } catch (...) {
    }
    ctx->tz = share(std::move(tz));
  }
  // Leaves before demand is recorded, so an unknown name never appears in tfs_for or
  // forecast_symbols.
  if (!inst) {
    ctx->meta = share(json::object());
    ctx->notes.push_back(pyfmt::fill("%s is not a known market", {root.empty() ? std::string("?") : root}));
    co_return ctx;
  }
  ctx->tick = inst->tick_size;
  ctx->decimals = inst->price_decimals;
  ctx->pointValue = inst->point_value;

  json meta = {{"rth", json::array({inst->rth_start, inst->rth_end})},
               {"sessionStart", nullptr},
               {"group", inst->group.empty() ? json(nullptr) : json(inst->group)},
               {"exchange", inst->exchange},
               {"tfMs", json::object()},
               {"meffort",
                {{"length", deps_.settings ? deps_.settings->get("m_effort_length") : json(21)},
                 {"threshold", deps_.settings ? deps_.settings->get("m_effort_threshold") : json(0.75)}}}};
  // On failure sessionStart keeps the null set above.
  try {
    meta["sessionStart"] = sessions::session_start_ms(t);
  } catch (...) {
  }
  // Kept per root and purpose, so an AI run does not overwrite what the tick asked for. Each run
  // replaces its timeframes and renews the time; demand that is not renewed expires in tfs_for and
  // forecast_symbols.
  Demand& d = demand_[root][purpose];
  d.at = t;
  d.tfs.clear();
  d.forecast = needs.forecast && purpose == "tick";
  for (const auto& [tf, n] : needs.tfs) {
    const int64_t ms = builder_ai::timeframe_ms(tf);
    // Keyed by the spelling in the needs, not the canonical one. state_parts later overwrites the
    // value with the interval of the series itself when that is positive.
    meta["tfMs"][tf] = ms > 0 ? json(ms) : json(nullptr);
    const std::string c = canonical(tf);
    if (!c.empty()) d.tfs.insert(c);
  }

  std::shared_ptr<hub::SymbolState> state = deps_.hub ? deps_.hub->resolve(root) : nullptr;
  const bool prints = state && state->tick_count() > 0;
  bool simulated = false;
  if (prints) {
    const json feed = deps_.feed_status ? deps_.feed_status() : json::object();
    const json crypto = deps_.crypto_block ? deps_.crypto_block() : json::object();
    simulated = analytics_days::feed_refusal(root, state.get(), feed, crypto, t).code == "sim";
  }
  // With a simulated feed the context gets the symbol and a note but nothing from the state, as
  // state_parts is skipped below. Prints do arrive, so the order record goes and a later gap
  // starts with a fresh count.
  if (simulated) {
    ctx->simulated = true;
    ctx->symbol = state->symbol;
    ctx->notes.push_back(pyfmt::fill(builder_service::SIM_TEXT, {root, root}));
    orders_.erase(root);
  } else if (!prints) {
    // Only a tick run orders the feed; any other purpose just gets the plain note.
    const std::string half = purpose == "tick" ? order_root(root, t) : "";
    ctx->notes.push_back(pyfmt::fill("no %s prints reaching the station%s", {root, half}));
  } else {
    orders_.erase(root);
  }
  // Also runs for a state without prints, which then yields its own notes about what is lacking.
  // meta goes in by reference and is frozen only afterwards, because the timeframe intervals are
  // still filled in there.
  if (state && !simulated) co_await state_parts(*ctx, state, needs, *inst, purpose, t, meta);
  ctx->meta = share(std::move(meta));

  // The analytics and option blocks from their caches: the tick takes what they
  // hold, an AI run waits for a first or a due block.
  const bool wait = purpose == "ai" || (needs.extra.is_object() && needs.extra.contains("ai"));
  BlockCacheDeps cache_deps;
  cache_deps.spawn = deps_.spawn;
  // Holds this object weakly, so the cache's clock does not keep it alive; once it is gone the
  // time reads 0.
  cache_deps.clock = [weak = weak_from_this()]() -> int64_t {
    auto s = weak.lock();
    return s ? s->now() : 0;
  };
  cache_deps.wait_s = deps_.ai_wait_s;
  cache_deps.ttl_ms = BUILDER_DATA_TTL_MS;
  // The right must be exactly true. Without it the block is left out silently, with no note.
  if (needs.analytics && rights && rights->value("tv", json(false)) == json(true)) {
    auto cached = _builder_cached(analytics_, root, t, deps_.fetch_analytics, wait, cache_deps);
    json block = co_await std::move(cached);
    if (block.is_null())
      ctx->notes.push_back(pyfmt::fill("Analytics data for %s is loading", {root}));
    else
      ctx->analytics = share(std::move(block));
  }
  if (needs.gex && rights && rights->value("cboe", json(false)) == json(true)) {
    auto cached = _builder_cached(gex_, root, t, deps_.fetch_gex, wait, cache_deps);
    json block = co_await std::move(cached);
    if (block.is_null()) {
      ctx->notes.push_back(pyfmt::fill("option data for %s is loading", {root}));
    } else {
      if (block.value("stale", json(false)) == json(true)) {
        std::string why = block.value("reason", json("")).is_string() ? block["reason"].get<std::string>() : "";
        ctx->notes.push_back(pyfmt::fill("%s: %s", {root, why.empty() ? std::string("GEX is out of date") : why}));
      }
      ctx->gex = share(std::move(block));
    }
  }
  if (needs.news) {
    // A calendar that throws costs only its own block: the error kind goes into the notes and the
    // context is still returned.
    try {
      json block = nullptr;
      if (deps_.news)
        block = deps_.news(root, t, ctx->notes);
      else
        ctx->notes.push_back("news calendar: off");
      if (!block.is_null()) ctx->news = share(std::move(block));
    } catch (const std::exception& e) {
      ctx->notes.push_back(pyfmt::fill("news calendar not readable (%s)", {type_name(e)}));
    }
  }
  co_return ctx;
}

// Fills the context from the symbol's state, part by part, each with its own note when data is
// lacking. The references point into the frame of build, which awaits this directly and so keeps
// them valid; state is held by value to survive the awaits.
tasks::Task<void> BuilderCtx::state_parts(EvalContext& ctx, std::shared_ptr<hub::SymbolState> state,
                                          const builder::Needs& needs, const config::InstrumentSpec& inst,
                                          const std::string& purpose, int64_t t, json& meta) {
  const int64_t decimals = inst.price_decimals;
  // The state's own tick size wins over the instrument table when it is positive, and replaces the
  // one build put in the context.
  const double tick = state->tick_size() > 0 ? state->tick_size() : inst.tick_size;
  const std::string& root = ctx.root;
  ctx.symbol = state->symbol;
  ctx.tick = tick;
  // The feed's time, with its lag taken off. The windows for big trades and tape end here, while
  // the live verdict uses the uncorrected t.
  const int64_t data_now = state->data_now(t - state->feed_lag_ms());
  ctx.dataNow = static_cast<double>(data_now);

  // Live price and its verdict: freshness from the arrival of prints, never from
  // the quote's own time.
  {
    const auto& q = state->quote();
    json last = pos_json(q.last);
    // Without a usable last price in the quote, the newest print stands in.
    if (last.is_null()) {
      const auto snap = state->prints();
      const auto view = snap.view();
      if (!view.empty()) last = pos_json(view.p.back());
    }
    const json feed = deps_.feed_status ? deps_.feed_status() : json::object();
    const json crypto = deps_.crypto_block ? deps_.crypto_block() : json::object();
    const auto verdict = analytics_days::feed_refusal(root, state.get(), feed, crypto, t);
    // A price that is not live is still passed on, marked as not fresh, and the note gives the
    // reason.
    if (!verdict.live()) ctx.notes.push_back(pyfmt::fill("no live %s price: %s", {root, verdict.reason}));
    ctx.live = share(json{{"last", last}, {"bid", pos_json(q.bid)}, {"ask", pos_json(q.ask)}, {"fresh", verdict.live()}});
  }

  // Bars of every needed timeframe.
  auto bars = std::make_shared<builder::BarsMap>();
  for (const auto& [tf, n] : needs.tfs) {
    const std::string c = canonical(tf);
    if (c.empty()) {
      ctx.notes.push_back(pyfmt::fill("timeframe %s is not valid", {tf}));
      continue;
    }
    series::Series* s = state->get_series(c);
    // An AI run waits for the missing series; other runs go on without it and leave the build to
    // the background. If the build fails here, s stays null and the branch below starts a
    // background attempt.
    if (!s && purpose == "ai") {
      try {
        auto build = [state, c] { return state->build_series_snapshot(c); };
        hub::SeriesBuild b = co_await off_loop(deps_.pool, build);
        state->install_series(std::move(b));
        // Looked up again after the await. The raw pointer is used up within this pass of the
        // loop, before another await could let the series change.
        s = state->get_series(c);
      } catch (const std::exception& e) {
        if (aborted(e)) throw;
      }
    }
    if (!s) {
      start_series_build(state, c);
      ctx.notes.push_back(pyfmt::fill("%s %s bars are being built", {root, c}));
      continue;
    }
    (*bars)[tf] = bars_entry(state, *s, n);
    if (s->interval_ms() > 0) meta["tfMs"][tf] = s->interval_ms();
  }
  ctx.bars = bars;

  // Profile.
  const double va = deps_.value_area_pct ? deps_.value_area_pct() : 70.0;
  {
    // The session profile goes into the context whether or not it was asked for; needs.profile
    // only decides if its absence is noted.
    const json payload = state->session_profile_payload(va);
    auto [session, ticks] = _builder_profile_view(payload, tick, decimals);
    json profile = {{"session", session}, {"sessionTicks", ticks}, {"prev", nullptr}};
    // The raw ladder fields are copied on request only, and one missing from the payload becomes
    // null.
    if (flag(needs.extra, "profileLevels") && payload.is_object())
      for (const char* k : {"levels", "peaks", "valleys", "from", "coverageFrom"})
        profile[k] = payload.contains(k) ? payload[k] : json(nullptr);
    if (needs.profile && session.is_null()) ctx.notes.push_back(pyfmt::fill("%s: no session profile yet", {root}));
    if (needs.prevProfile) profile["prev"] = prev_profile(state, va, decimals, t, ctx.notes);
    ctx.profile = share(std::move(profile));
  }

  if (needs.levels) {
    const std::string open = deps_.settings ? deps_.settings->str("session_open", "17:00") : "17:00";
    const json lv = state->levels_payload(open);
    json out = json::object();
    // Each listed key is written even when the payload lacks it, so a missing level shows as null
    // and not as an absent key.
    for (const char* k : {"open", "high", "low", "prevOpen", "prevHigh", "prevLow", "prevClose"})
      out[k] = lv.is_object() && lv.contains(k) ? pos_json(lv[k]) : json(nullptr);
    ctx.levels = share(std::move(out));
  }

  if (needs.big) {
    json big = json::array();
    const int64_t from = data_now - BUILDER_BIG_WINDOW_MS;
    // An entry without a timestamp reads as 0 and falls outside the window.
    for (const auto& b : state->big_trades())
      if (b.is_object() && b.value("ts", int64_t{0}) >= from) big.push_back(b);
    ctx.big = share(std::move(big));
    ctx.bigThreshold = share(json(state->big_threshold()));
    const auto& m = state->big_max();
    ctx.bigMax = share(json{{"session", m.session}, {"buy", m.buy}, {"sell", m.sell}});
  }

  if (needs.speed) ctx.speed = share(state->speed_payload(t));

  if (needs.forecast) {
    // On unless the setting is exactly false; with no settings at all it counts as on.
    const bool on = !deps_.settings || deps_.settings->get("forecast_enabled") != json(false);
    if (!on) {
      ctx.notes.push_back("the statistical forecast is switched off on this station");
    } else {
      json block = deps_.forecast_payload ? deps_.forecast_payload(state->symbol) : json(nullptr);
      if (block.is_object())
        ctx.forecast = share(std::move(block));
      else
        ctx.notes.push_back(pyfmt::fill("%s: no statistical forecast yet", {root}));
    }
  }

  if (needs.book) {
    const json& depth = state->depth();
    auto book = std::make_shared<builder::LiveBook>();
    json jb = json::array(), ja = json::array();
    // Fills the JSON and the typed side from the same rows, so both list the same levels in the
    // same order. Rows without two finite numbers at the front are skipped, not treated as errors.
    auto side = [](const json& rows, json& out, std::vector<std::pair<double, double>>& typed) {
      if (!rows.is_array()) return;
      for (const auto& r : rows) {
        if (!r.is_array() || r.size() < 2 || !r[0].is_number() || !r[1].is_number()) continue;
        const double p = r[0].get<double>(), s = r[1].get<double>();
        if (!std::isfinite(p) || !std::isfinite(s)) continue;
        out.push_back(json::array({p, s}));
        typed.emplace_back(p, s);
      }
    };
    if (depth.is_object()) {
      side(depth.value("bids", json::array()), jb, book->bids);
      side(depth.value("asks", json::array()), ja, book->asks);
    }
    // Tested after the filtering, so depth made up of unusable rows counts as none. One filled
    // side is enough for a book.
    if (jb.empty() && ja.empty()) {
      ctx.notes.push_back(pyfmt::fill("no live depth (Level 2) for %s", {root}));
    } else {
      ctx.book = share(json{{"bids", std::move(jb)}, {"asks", std::move(ja)}});
      ctx.payloads["book"] = book;
    }
  }

  // Heatmap history, typed only (no JSON copy of thousands of columns per tick).
  const int64_t dom_s = needs.dom;
  const int64_t dom_min = number(needs.extra, "domMin");
  const int64_t minutes = _builder_dom_minutes(dom_s, dom_min);
  if (minutes > 0) {
    // Holds the state by shared pointer, so it stays alive while a worker copies the columns.
    auto copy = [state, minutes]() {
      auto p = std::make_shared<builder::DomPayload>();
      const auto& h = state->dom();
      auto cols = h.history(minutes);
      // Drops from the front, so the newest columns survive the limit.
      if (cols.size() > static_cast<size_t>(DOM_HISTORY_MAX_COLS))
        cols.erase(cols.begin(), cols.end() - DOM_HISTORY_MAX_COLS);
      p->tick = h.tick_size();
      p->colMs = h.column_ms();
      p->generation = h.generation();
      if (!cols.empty()) p->first = cols.front().ts, p->last = cols.back().ts;
      p->cols = std::move(cols);
      return std::shared_ptr<const builder::DomPayload>(std::move(p));
    };
    try {
      std::shared_ptr<const builder::DomPayload> dom = co_await off_loop(deps_.pool, copy);
      ctx.payloads["dom"] = dom;
    } catch (const std::exception& e) {
      // Cancellation has to pass through or the stop would be swallowed as a note. Other errors
      // cost just this part and the next ones still run.
      if (aborted(e)) throw;
      ctx.notes.push_back(pyfmt::fill("heatmap history not readable (%s)", {type_name(e)}));
    }
  }

  // Tape, typed only, copied under the state's guard.
  const int64_t tape_s = std::min<int64_t>(number(needs.extra, "tape"), BUILDER_TAPE_MAX_S);
  if (tape_s > 0) {
    const int64_t from = data_now - tape_s * 1000;
    auto copy = [state, from, data_now]() {
      return state->run_guarded([&](const market::PrintSnapshot& snap) {
        auto p = std::make_shared<builder::TapeSlice>();
        const auto v = snap.view();
        // Both ends are inclusive and the times must ascend. For a window from 1000 to 4000 over
        // prints at 900, 1000, 2500, 4000 and 4100, a is 1 and b is 4, which copies the middle
        // three. The same indices cut all four columns, so they stay aligned.
        const auto a = std::lower_bound(v.t.begin(), v.t.end(), from) - v.t.begin();
        const auto b = std::upper_bound(v.t.begin(), v.t.end(), data_now) - v.t.begin();
        p->ts.assign(v.t.begin() + a, v.t.begin() + b);
        p->px.assign(v.p.begin() + a, v.p.begin() + b);
        p->qty.assign(v.q.begin() + a, v.q.begin() + b);
        p->side.assign(v.s.begin() + a, v.s.begin() + b);
        p->from = from;
        p->to = data_now;
        // Time of the oldest print held, or 0 without prints. If it is later than from, the start
        // of the window is not covered.
        p->cover = v.empty() ? 0 : v.t.front();
        p->gen = static_cast<int64_t>(state->generation());
        return std::shared_ptr<const builder::TapeSlice>(std::move(p));
      });
    };
    try {
      std::shared_ptr<const builder::TapeSlice> tape = co_await off_loop(deps_.pool, copy);
      ctx.payloads["tape"] = tape;
    } catch (const std::exception& e) {
      if (aborted(e)) throw;
      ctx.notes.push_back(pyfmt::fill("the tape is not readable (%s)", {type_name(e)}));
    }
  }

  // The wide chart context of an AI run.
  if (needs.extra.is_object() && needs.extra.contains("ai") && needs.extra["ai"].is_object() && deps_.ai_context) {
    try {
      const std::string c = canonical(needs.extra["ai"].value("tf", std::string("5m")));
      // Thrown only to reach the catch below, which turns a bad timeframe into the same note as
      // any other failure.
      if (c.empty()) throw std::invalid_argument("timeframe");
      // Built and awaited here if missing, so the series is requested before ai_context runs, even
      // when this timeframe was not among needs.tfs.
      if (!state->get_series(c)) {
        auto build = [state, c] { return state->build_series_snapshot(c); };
        hub::SeriesBuild b = co_await off_loop(deps_.pool, build);
        state->install_series(std::move(b));
      }
      ctx.aiPacket = share(deps_.ai_context(*state, c, json::object()));
    } catch (const std::exception& e) {
      if (aborted(e)) throw;
      ctx.notes.push_back(pyfmt::fill("the AI packet could not be built (%s)", {type_name(e)}));
    }
  }
  co_return;
}

}  // namespace qzv::app
