// The AI contexts of a contract.
#include "app/ai_contexts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <map>
#include <span>
#include <stdexcept>

#include "ai/ai_bridge.hpp"
#include "app/profiles.hpp"
#include "app/tasks.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "core/sessions.hpp"
#include "market/analytics.hpp"
#include "market/analytics_bars.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::ai_contexts {

using http::Task;

namespace {


// The injected clock takes precedence, so a caller can fix the time for a whole context; without
// one the state's own wall clock is used.
int64_t wall_of(const ContextDeps& deps, const hub::SymbolState& state) {
  return deps.clock ? deps.clock() : state.wall_now();
}

// The instrument's price decimals (the state's own spec).
int decimals_of(const hub::SymbolState& state) { return state.spec.price_decimals; }

// A missing value becomes null, not 0, so the reader of the context can tell it from a real zero.
json round_or_null(std::optional<double> v, int decimals) {
  return v ? json(pyfmt::round_to(*v, decimals)) : json(nullptr);
}

// Turns a tick index into a price: 84323 with a tick of 0.25 gives 21080.75. Null or another
// non-number passes through as null, and the result is not rounded; forecast_packet rounds where
// it writes prices.
json tick_price(const json& tick_index, double tick) {
  if (!tick_index.is_number()) return nullptr;
  return tick_index.get<double>() * tick;
}

json quote_json(const hub::Quote& q) {
  json out = json::object();
  out["bid"] = q.bid;
  out["ask"] = q.ask;
  out["bidSize"] = q.bid_size;
  out["askSize"] = q.ask_size;
  out["last"] = q.last;
  out["lastSize"] = q.last_size;
  out["ts"] = q.ts;
  return out;
}

// The cached series of a timeframe key, or nullptr (also for a key that is no
// timeframe: the contexts are built for the builder and the journal too).
series::Series* series_of(hub::SymbolState& state, const std::string& tf) {
  // Just the timeframe error is turned into nullptr. Another exception from get_series goes on to
  // the caller.
  try {
    return state.get_series(tf);
  } catch (const config::TimeframeError&) {
    return nullptr;
  }
}

// A view of the last n bars, or of them all when there are fewer. Nothing is copied, so the span
// holds only as long as the series keeps its bars in place.
std::span<const series::Bar> newest(std::span<const series::Bar> bars, size_t n) {
  return bars.size() > n ? bars.subspan(bars.size() - n) : bars;
}

// Used by both contexts, so the wide one and the forecast packet work out their zones with the
// same length and threshold.
analytics::MEffortParams m_effort_params(const config::Settings& settings) {
  analytics::MEffortParams p;
  p.length = static_cast<int>(settings.integer("m_effort_length", 21));
  p.threshold = settings.number("m_effort_threshold", 0.75);
  return p;
}

}  // namespace

// ---- small functions ---------------------------------------------------------------

std::string hhmm(int64_t ts) {
  // The label is in exchange time and has no date. The forecast packet uses it as an object key,
  // so two bars exactly a day apart would get the same one.
  const sessions::ExchangeTime t = sessions::to_exchange(ts);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  return buf;
}

// Zero is kept as a price here, in contrast to as_level, which reads it as missing.
std::optional<double> as_price(const json& value, int decimals) {
  if (!value.is_number() || value.is_boolean()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return pyfmt::round_to(v, decimals);
}

// A level of exactly 0 means that there is none yet. The value is returned unrounded, since
// dist_ticks divides by the tick and rounds afterwards.
std::optional<double> as_level(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v == 0.0) return std::nullopt;
  return v;
}

// Signed distance in ticks, positive when the price lies above the level: 21080.75 against 21100
// with a tick of 0.25 gives -77. A missing level, a zero tick or a value that is not finite gives
// no distance, so the caller can leave the key out.
std::optional<int64_t> dist_ticks(double price, const json& level, double tick) {
  if (!level.is_number() || tick == 0.0) return std::nullopt;
  const double l = level.get<double>();
  if (!std::isfinite(l) || !std::isfinite(price)) return std::nullopt;
  return static_cast<int64_t>(pyfmt::round_half_even((price - l) / tick));
}

// Picks by volume but lists by price. With a limit of 2 and totals of 5, 9 and 7 at ticks 10, 11
// and 12, tick 10 drops out and the rows come as 12, then 11. A row is price, sell, buy; levels
// without volume are left out before the limit is applied.
json footprint_rows(const series::Bar& bar, double tick, int decimals, size_t limit) {
  std::vector<series::Footprint::Level> active;
  for (const auto& lv : bar.levels)
    if (lv.cell.sell + lv.cell.buy > 0) active.push_back(lv);
  if (active.size() > limit) {
    // The stable sort keeps levels of equal volume in the order of the bar, so the cut gives the
    // same rows on each call.
    std::stable_sort(active.begin(), active.end(), [](const auto& a, const auto& b) {
      return a.cell.sell + a.cell.buy > b.cell.sell + b.cell.buy;
    });
    active.resize(limit);
  }
  std::sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.tick > b.tick; });
  json rows = json::array();
  for (const auto& lv : active)
    rows.push_back(json::array(
        {pyfmt::round_to(static_cast<double>(lv.tick) * tick, decimals), lv.cell.sell, lv.cell.buy}));
  return rows;
}

// Cuts the session into windows of window_s seconds from its start and returns the median volume
// of those that had prints; windows without a print are not counted as zero. With an even number
// it takes the upper of the two middle values: 10, 20, 30, 40 gives 30.
int64_t session_window_median(const hub::SymbolState& state, int64_t window_s) {
  // At least one second, so the division that finds the window cannot be by zero.
  const int64_t span = std::max<int64_t>(1, window_s) * 1000;
  const int64_t start = state.session_start();
  const int64_t last = state.last_update();
  if (start == 0 || last <= start) return 0;
  const market::PrintSnapshot snap = state.prints();
  const market::PrintView p = snap.view();
  // The bisection relies on print times in ascending order, as does the loop below, which closes a
  // window as soon as the number changes.
  size_t i = static_cast<size_t>(std::lower_bound(p.t.begin(), p.t.end(), start) - p.t.begin());
  std::vector<int64_t> volumes;
  int64_t bucket = -1;
  int64_t vol = 0;
  for (; i < p.size() && p.t[i] <= last; ++i) {
    // With 30-second windows, a print 65 s after the start falls into window 2. The value -1
    // stands for no window yet and keeps an empty one from being stored before the first print.
    const int64_t b = (p.t[i] - start) / span;
    if (b != bucket) {
      if (bucket >= 0) volumes.push_back(vol);
      bucket = b;
      vol = 0;
    }
    vol += p.q[i];
  }
  // The last window is still open when the loop ends and has to be added here, even if it is not
  // complete.
  if (bucket >= 0) volumes.push_back(vol);
  if (volumes.empty()) return 0;
  const size_t mid = volumes.size() / 2;
  // Puts just the middle element in its place, which is all the median needs; the rest stays
  // unsorted.
  std::nth_element(volumes.begin(), volumes.begin() + static_cast<std::ptrdiff_t>(mid), volumes.end());
  return volumes[mid];
}

// Returns the first event in list order that is not over, so the list has to be in time order for
// this to be the nearest one. Halves go to the even minute: 90 s gives 2, 30 s gives 0. An event
// exactly at `now` counts and gives 0; entries without a numeric time are skipped.
std::optional<int64_t> mins_to_next(const json& events, int64_t now) {
  if (!events.is_array()) return std::nullopt;
  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    auto it = ev.find("ts");
    if (it == ev.end() || !it->is_number()) continue;
    const double ts = it->get<double>();
    if (ts < static_cast<double>(now)) continue;
    return static_cast<int64_t>(pyfmt::round_half_even((ts - static_cast<double>(now)) / 60000.0));
  }
  return std::nullopt;
}

// Without a news source, or with an answer that is no object, the window stays at its defaults and
// the contexts go on without news.
NewsWindow news_window(const ContextDeps& deps, const std::string& root) {
  NewsWindow out;
  if (!deps.news_payload) return out;
  const json payload = deps.news_payload(root, NEWS_HOURS);
  if (!payload.is_object()) return out;
  auto ev = payload.find("events");
  if (ev != payload.end() && ev->is_array()) out.events = *ev;
  int64_t now = deps.clock ? deps.clock() : hub::now_ms();
  auto n = payload.find("now");
  // The payload's own time wins over the local clock, so the minutes are measured by the clock the
  // events were served with.
  if (n != payload.end() && n->is_number()) now = n->get<int64_t>();
  out.mins = mins_to_next(out.events, now);
  return out;
}

// The newest markers, bounded by age and by number. The window counts back from the data time that
// the state derives from wall_now, so callers pass wall time and must not convert it first.
json recent_big_trades(const hub::SymbolState& state, size_t limit, int64_t wall_now) {
  const int64_t cutoff = state.data_now(wall_now) - BIG_TRADE_WINDOW_MS;
  const auto& trades = state.big_trades();
  // Runs parallel to the markers: a position found in the times is used as an index into the
  // trades.
  const auto& times = state.big_trade_times();
  // The markers are in time order: the first at or after the cut-off by bisection.
  const size_t first = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), cutoff) - times.begin());
  // The later of the two starts wins. With 100 markers and a limit of 30, a first index of 85
  // leaves 15 markers, while a first index of 50 is moved up to 70.
  const size_t from = std::max(first, trades.size() > limit ? trades.size() - limit : size_t{0});
  json out = json::array();
  for (size_t i = from; i < trades.size(); ++i) out.push_back(trades[i]);
  return out;
}

// An unknown timeframe gives an empty object, so the key in the wide context is present even when
// there is no series.
json m_effort_summary(const series::Series* series, const config::Settings& settings) {
  if (!series) return json::object();
  const analytics::MEffortParams params = m_effort_params(settings);
  const analytics::MEffortResult r = analytics::m_effort(*series, params);
  json zones = json::array();
  for (const auto& z : r.zones) zones.push_back(analytics::to_json(z));
  json out = json::object();
  out["zones"] = std::move(zones);
  out["threshold"] = r.threshold;
  out["bars"] = r.ts.size();
  return out;
}

namespace {

// The previous session's value area walks every print of that session (a full
// one costs far more than a frame), yet it cannot change while the session runs:
// its prints are a published prefix of the arrays. So it is computed once per
// session, array generation and setting, on a worker where a route can await it,
// and kept here; the loop only looks it up.
struct PrevVaQuery {
  profiles::ProfileQuery q;
  double tick = 0.0;
  std::string symbol;
  int64_t start = 0;
  int64_t end = 0;
};

// Gathers what the calculation needs into plain values, so a worker can run it without reading the
// settings. The window reaches from the start of the previous session to the start of the current
// one, both taken from the data time and not from the wall clock.
PrevVaQuery prev_va_query(const hub::SymbolState& state, const config::Settings& settings, int64_t wall_now) {
  PrevVaQuery pq;
  pq.q.mode = "prev";
  pq.q.days = 1;
  pq.q.group = 1;
  pq.q.value_area = value_area_pct(settings);
  pq.q.now = state.data_now(wall_now);
  pq.q.wall = wall_now;
  pq.q.open = profiles::profile_open_time(settings);
  pq.tick = state.tick_size();
  pq.symbol = state.symbol;
  pq.start = sessions::previous_session_start_ms(pq.q.now, pq.q.open);
  pq.end = sessions::session_start_ms(pq.q.now, pq.q.open);
  return pq;
}

// What identifies the answer: the contract, the window and the prints in it (by
// position and stamps, and the generation of the arrays), the percentage, the tick.
std::string prev_va_key(const PrevVaQuery& pq, const market::PrintView& v, uint64_t generation) {
  // The positions form a half-open range. If it is empty, zeros stand in for the two stamps,
  // because there is no first or last print to read.
  const auto [i0, i1] = profiles::tick_window(v, pq.start, pq.end);
  std::string key = pq.symbol;
  for (int64_t part : {pq.start, pq.end, static_cast<int64_t>(generation), static_cast<int64_t>(i0),
                       static_cast<int64_t>(i1), i1 > i0 ? v.t[i0] : int64_t{0}, i1 > i0 ? v.t[i1 - 1] : int64_t{0}}) {
    // The separator keeps neighbouring numbers apart; without it 1 and 23 would give the same text
    // as 12 and 3.
    key += '|';
    key += std::to_string(part);
  }
  key += '|' + pyfmt::float_repr(pq.q.value_area) + '|' + pyfmt::float_repr(pq.tick) + '|' + pq.q.open;
  return key;
}

// The three keys are present even when the profile has no value for them; then they hold null.
// forecast_packet reads them from a constant object, where a missing key must not be looked up.
json prev_va_compute(const PrevVaQuery& pq, const market::PrintView& v) {
  const json p = profiles::profile_payload(v, pq.tick, pq.q);
  return {{"poc", tick_price(p.value("poc", json(nullptr)), pq.tick)},
          {"vah", tick_price(p.value("vah", json(nullptr)), pq.tick)},
          {"val", tick_price(p.value("val", json(nullptr)), pq.tick)}};
}

// Bounds the cache across contracts, sessions and settings. The oldest entry goes first, and a hit
// does not renew an entry's place.
constexpr size_t PREV_VA_KEEP = 32;
// Workers store while the loop looks up, so both functions below take this lock. The calculation
// itself runs outside it.
std::mutex prev_va_mu;
std::deque<std::pair<std::string, json>> prev_va_cache;

// Returns a copy, since another thread may remove the entry as soon as the lock is released.
std::optional<json> prev_va_lookup(const std::string& key) {
  std::lock_guard lock(prev_va_mu);
  for (const auto& [k, v] : prev_va_cache)
    if (k == key) return v;
  return std::nullopt;
}

void prev_va_store(std::string key, json value) {
  std::lock_guard lock(prev_va_mu);
  // Two callers can miss the same key and both compute it. The second result is dropped, so a key
  // is in the list once and does not push out other entries.
  for (const auto& entry : prev_va_cache)
    if (entry.first == key) return;
  prev_va_cache.emplace_back(std::move(key), std::move(value));
  while (prev_va_cache.size() > PREV_VA_KEEP) prev_va_cache.pop_front();
}

}  // namespace

// Answers from the cache when it can; on a miss it walks the prints on the calling thread.
// Awaiting warm_prev_value_area beforehand moves that cost to a worker, provided the key has not
// changed in between.
json prev_value_area(const hub::SymbolState& state, const config::Settings& settings, int64_t wall_now) {
  const PrevVaQuery pq = prev_va_query(state, settings, wall_now);
  const market::PrintSnapshot snap = state.prints();
  const market::PrintView v = snap.view();
  std::string key = prev_va_key(pq, v, state.generation());
  if (auto hit = prev_va_lookup(key)) return *hit;
  json value = prev_va_compute(pq, v);
  prev_va_store(std::move(key), value);
  return value;
}

// The state comes in as a shared pointer and is captured by the job, so it stays alive while the
// coroutine is suspended. The settings are read before the suspension and travel on in pq.
Task<void> warm_prev_value_area(std::shared_ptr<hub::SymbolState> state, const config::Settings& settings,
                                int64_t wall_now, boost::asio::thread_pool& pool) {
  const PrevVaQuery pq = prev_va_query(*state, settings, wall_now);
  {
    // The block ends before the await, so this snapshot is not held while the worker runs.
    const market::PrintSnapshot snap = state->prints();
    if (prev_va_lookup(prev_va_key(pq, snap.view(), state->generation()))) co_return;
  }
  auto job = [state, pq] {
    state->run_guarded([&](const market::PrintSnapshot& snap) {
      const market::PrintView v = snap.view();
      // The key is built again from the snapshot the worker actually uses. Prints or generation
      // may have changed since the check above, and storing under the old key would pair it with
      // an answer for other data.
      prev_va_store(prev_va_key(pq, v, state->generation()), prev_va_compute(pq, v));
      return 0;
    });
  };
  co_await app::on_worker(pool, std::move(job));
}

// ---- the wide context ------------------------------------------------------------

json ai_context(const ContextDeps& deps, hub::SymbolState& state, const std::string& tf, const json& view) {
  // The settings pointer must be set, as it is used without a check. One reading of the clock
  // serves the whole context, so its exchange clock, trades and tape speed refer to the same
  // moment.
  const config::Settings& settings = *deps.settings;
  const int64_t now = wall_of(deps, state);
  const double tick = state.tick_size();
  // Null for an unknown timeframe; then the bars and statistics are empty arrays and the rest of
  // the context is still built.
  series::Series* series = series_of(state, tf);

  json bars = json::array();
  json stats = json::array();
  if (series) {
    for (const auto& b : newest(series->bars(), WIDE_BARS)) {
      json row = json::object();
      row["t"] = b.ts;
      row["o"] = b.open;
      row["h"] = b.high;
      row["l"] = b.low;
      row["c"] = b.close;
      row["v"] = b.volume;
      row["delta"] = b.delta();
      row["cvd"] = b.cum_delta;
      row["buy"] = b.buy;
      row["sell"] = b.sell;
      row["trades"] = b.trades;
      row["vwap"] = pyfmt::round_to(b.vwap, 4);
      bars.push_back(std::move(row));
    }
    // A second pass with its own limit, as the detailed statistics may cover a different number of
    // bars. The time is added so the rows can be matched to the bars above.
    for (const auto& b : newest(series->bars(), WIDE_STATS)) {
      json row = analytics::to_json(analytics::bar_stats(b, series->tick_size()));
      row["t"] = b.ts;
      stats.push_back(std::move(row));
    }
  }

  const json sp = state.session_profile_payload(value_area_pct(settings));
  json top = json::array();
  {
    // The rows are copied because the payload is constant and they have to be reordered by volume.
    // A row is an array of tick index, bid, ask and total, so index 3 is the total.
    std::vector<json> rows;
    if (sp.contains("levels") && sp["levels"].is_array())
      for (const auto& r : sp["levels"]) rows.push_back(r);
    // Busiest first; on equal totals the lower price first (the rows come ascending).
    std::stable_sort(rows.begin(), rows.end(),
                     [](const json& a, const json& b) { return a[3].get<int64_t>() > b[3].get<int64_t>(); });
    if (rows.size() > WIDE_TOP_LEVELS) rows.resize(WIDE_TOP_LEVELS);
    for (const auto& r : rows) {
      json row = json::object();
      row["priceTick"] = r[0];
      row["price"] = r[0].get<double>() * tick;
      row["bid"] = r[1];
      row["ask"] = r[2];
      row["total"] = r[3];
      top.push_back(std::move(row));
    }
  }
  json profile = json::object();
  profile["poc"] = tick_price(sp.value("poc", json(nullptr)), tick);
  profile["vah"] = tick_price(sp.value("vah", json(nullptr)), tick);
  profile["val"] = tick_price(sp.value("val", json(nullptr)), tick);
  profile["total"] = sp.value("total", json(0));
  profile["tickSize"] = sp.value("tickSize", json(tick));
  profile["topLevels"] = std::move(top);

  const NewsWindow news = news_window(deps, state.root);
  json first_news = json::array();
  for (size_t i = 0; i < news.events.size() && i < WIDE_NEWS; ++i) first_news.push_back(news.events[i]);

  json out = json::object();
  out["instrument"] = state.meta;
  // The series names its own timeframe; the caller's text is used only when there is no series.
  out["timeframe"] = series ? series->tf() : tf;
  out["clock"] = sessions::exchange_clock(now);
  out["feed"] = deps.feed ? *deps.feed : json::object();
  out["quote"] = quote_json(state.quote());
  out["dailyLevels"] = state.levels_payload(settings.str("session_open", "17:00"));
  out["sessionProfile"] = std::move(profile);
  out["bars"] = std::move(bars);
  out["deepStats"] = std::move(stats);
  out["bigTrades"] = recent_big_trades(state, WIDE_BIG_TRADES, now);
  out["bigTradeThreshold"] = state.big_threshold();
  out["tapeSpeed"] = state.speed_payload(now);
  out["mEffort"] = m_effort_summary(series, settings);
  out["news"] = std::move(first_news);
  // Null means that no event lies ahead, while 0 means that one is due now.
  out["minsToNextNews"] = news.mins ? json(*news.mins) : json(nullptr);
  out["view"] = view;
  const json& depth = state.depth();
  const auto side_full = [&](const char* key) {
    if (!depth.is_object()) return false;
    auto it = depth.find(key);
    return it != depth.end() && it->is_array() && !it->empty();
  };
  // The order book is included when at least one side has rows. The other side then falls back to
  // an empty array, and with two empty sides the key is missing altogether.
  if (side_full("bids") || side_full("asks")) {
    out["dom"] = {{"bids", depth.value("bids", json::array())},
                  {"asks", depth.value("asks", json::array())},
                  {"ts", depth.value("ts", json(0))}};
  }
  return out;
}

// ---- the forecast packet -----------------------------------------------------------

json forecast_packet(const ContextDeps& deps, hub::SymbolState& state, const std::string& tf) {
  // The packet grows section by section, and most sections are left out when they have nothing to
  // say, which saves characters against the limit in forecast_context. A reader must therefore
  // treat a missing key as no data.
  const config::Settings& settings = *deps.settings;
  const int64_t wall = wall_of(deps, state);
  const int64_t data_now = state.data_now(wall);
  const double tick = state.tick_size();
  const int dec = decimals_of(state);
  series::Series* series = series_of(state, tf);
  // The indicators below work on the whole history, while the bar rows use the shorter view.
  // Passing the short view to them could change their results, because their look-back may be
  // longer.
  const std::span<const series::Bar> history = series ? series->bars() : std::span<const series::Bar>{};
  const std::span<const series::Bar> bars = newest(history, FORECAST_BARS);
  const series::Bar* last_bar = history.empty() ? nullptr : &history.back();

  double price = 0.0;
  // The last trade comes first; a zero or non-finite one counts as absent and the close of the
  // newest bar takes its place. With neither, the price stays 0.
  if (state.quote().last != 0.0 && std::isfinite(state.quote().last))
    price = state.quote().last;
  else if (last_bar)
    price = last_bar->close;
  // Rounded before the distances are measured, so that they agree with the price shown in the
  // packet.
  price = pyfmt::round_to(price, dec);

  const json sp = state.session_profile_payload(value_area_pct(settings));
  const json poc = tick_price(sp.value("poc", json(nullptr)), tick);
  const json vah = tick_price(sp.value("vah", json(nullptr)), tick);
  const json val = tick_price(sp.value("val", json(nullptr)), tick);
  const json levels = state.levels_payload(settings.str("session_open", "17:00"));
  const NewsWindow news = news_window(deps, state.root);

  json out = json::object();
  out["sym"] = state.symbol;
  out["tf"] = series ? series->tf() : tf;
  out["hhmm"] = hhmm(data_now);
  out["price"] = price;
  out["tickSize"] = tick;
  out["decimals"] = dec;

  // derived: always present.
  {
    json derived = json::object();
    derived["atr14"] = pyfmt::round_to(analytics::atr(history, 14), dec);
    derived["rangePct"] = pyfmt::round_to(analytics::range_percentile(history, 60), 2);
    json dist = json::object();
    const auto add = [&](const char* key, const json& level) {
      // A level without a distance leaves no key, so a null never appears among the distances.
      if (auto d = dist_ticks(price, level, tick)) dist[key] = *d;
    };
    const auto level_of = [&](const char* key) -> json {
      // Zero is read as no level. Without this, a missing previous close would show as a distance
      // of the full price.
      auto v = as_level(levels.value(key, json(nullptr)));
      return v ? json(*v) : json(nullptr);
    };
    add("vwap", last_bar && last_bar->vwap != 0.0 ? json(last_bar->vwap) : json(nullptr));
    add("vwap2", last_bar && last_bar->vwap2 != 0.0 ? json(last_bar->vwap2) : json(nullptr));
    add("poc", poc);
    add("vah", vah);
    add("val", val);
    add("dayHigh", level_of("high"));
    add("dayLow", level_of("low"));
    add("prevHigh", level_of("prevHigh"));
    add("prevLow", level_of("prevLow"));
    add("prevClose", level_of("prevClose"));
    derived["distTicks"] = std::move(dist);
    const analytics::CvdSlope slope = analytics::cvd_slope(history, 5);
    derived["cvdSlope"] = pyfmt::round_to(slope.slope, 1);
    derived["divergence"] = slope.divergence;
    const analytics::FlowZ z = analytics::flow_z(history, 20);
    derived["deltaZ"] = pyfmt::round_to(z.delta_z, 2);
    derived["volZ"] = pyfmt::round_to(z.vol_z, 2);
    const analytics::Absorption a = analytics::absorption(last_bar);
    derived["absorption"] = {{"atHigh", pyfmt::round_to(a.at_high, 1)}, {"atLow", pyfmt::round_to(a.at_low, 1)}};
    derived["minsToNextNews"] = news.mins ? json(*news.mins) : json(nullptr);
    out["derived"] = std::move(derived);
  }

  const std::span<const series::Bar> fp_bars = newest(history, FORECAST_FP_BARS);

  if (!bars.empty()) {
    json rows = json::array();
    // The rows have no field names, so the order is the contract: time, open, high, low, close,
    // volume, delta, cumulative delta.
    for (const auto& b : bars)
      rows.push_back(json::array({hhmm(b.ts), pyfmt::round_to(b.open, dec), pyfmt::round_to(b.high, dec),
                                  pyfmt::round_to(b.low, dec), pyfmt::round_to(b.close, dec), b.volume, b.delta(),
                                  b.cum_delta}));
    out["bars"] = std::move(rows);
  }

  {
    // Bars that open within one minute share a key; the later one wins.
    json fp = json::object();
    // A bar without volume keeps an empty list as long as another bar has rows; if none has, the
    // whole section is dropped.
    bool any = false;
    for (const auto& b : fp_bars) {
      json rows = footprint_rows(b, tick, dec, FORECAST_FP_LEVELS);
      if (!rows.empty()) any = true;
      fp[hhmm(b.ts)] = std::move(rows);
    }
    if (any) out["footprint"] = std::move(fp);
  }

  {
    json va = json::object();
    const auto put = [&](const char* key, const json& v) {
      // Skips nulls, so the section holds just the levels that exist and disappears when it has
      // none.
      if (v.is_number()) va[key] = pyfmt::round_to(v.get<double>(), dec);
    };
    put("poc", poc);
    put("vah", vah);
    put("val", val);
    // Takes wall time, like the warm-up; the same wall time and settings lead to the same session
    // window and thus to the cached answer.
    const json prev = prev_value_area(state, settings, wall);
    put("prevPoc", prev["poc"]);
    put("prevVah", prev["vah"]);
    put("prevVal", prev["val"]);
    if (!va.empty()) out["valueArea"] = std::move(va);
  }

  {
    // Profile levels, peaks and valleys are tick indices, so the price is converted to one as
    // well: 21080.75 / 0.25 = 84323. A zero tick would divide by zero and gives index 0 instead.
    const json price_tick = tick != 0.0 ? json(static_cast<int64_t>(pyfmt::round_half_even(price / tick))) : json(0);
    const analytics::NearestNodes nn = analytics::nearest_nodes(sp.value("levels", json::array()), price_tick,
                                                                sp.value("peaks", json::array()),
                                                                sp.value("valleys", json::array()));
    const json nodes_raw = analytics::to_json(nn);
    json nodes = json::object();
    for (const char* key : {"peakAbove", "peakBelow", "valleyAbove", "valleyBelow"}) {
      auto it = nodes_raw.find(key);
      // The nodes come back as tick indices and are turned into prices here; a side without a node
      // is left out.
      if (it != nodes_raw.end() && it->is_number())
        nodes[key] = pyfmt::round_to(it->get<double>() * tick, dec);
    }
    if (!nodes.empty()) out["nodes"] = std::move(nodes);
  }

  if (series) {
    const analytics::MEffortResult me = analytics::m_effort(*series, m_effort_params(settings));
    std::vector<analytics::EffortZone> zones = me.zones;
    // Unbroken zones come first and the stronger ones lead within each group, so an unbroken zone
    // of strength 0.4 stands ahead of a broken one of 0.9. The cut below then removes broken zones
    // before unbroken ones.
    std::stable_sort(zones.begin(), zones.end(), [](const auto& a, const auto& b) {
      if (a.broken != b.broken) return !a.broken;
      return a.strength > b.strength;
    });
    if (zones.size() > FORECAST_ZONES) zones.resize(FORECAST_ZONES);
    if (!zones.empty()) {
      json rows = json::array();
      for (const auto& z : zones)
        rows.push_back({{"priceLow", pyfmt::round_to(z.price_low, dec)},
                        {"priceHigh", pyfmt::round_to(z.price_high, dec)},
                        {"side", z.side},
                        {"strength", z.strength},
                        {"broken", z.broken}});
      out["zones"] = std::move(rows);
    }
  }

  if (last_bar && last_bar->vwap != 0.0) {
    json v = json::object();
    v["vwap"] = pyfmt::round_to(last_bar->vwap, dec);
    // Inside this section a missing second value is written as null, unlike in the distances,
    // where its key is left out.
    v["vwap2"] = last_bar->vwap2 != 0.0 ? json(pyfmt::round_to(last_bar->vwap2, dec)) : json(nullptr);
    // The bands are computed from the unrounded values and rounded once at the end.
    v["sd1Up"] = pyfmt::round_to(last_bar->vwap + last_bar->vwap_sd, dec);
    v["sd1Dn"] = pyfmt::round_to(last_bar->vwap - last_bar->vwap_sd, dec);
    out["vwap"] = std::move(v);
  }

  if (series && !fp_bars.empty()) {
    std::vector<analytics::SizeRange> ranges;
    json range_pairs = json::array();
    // Two lists from the same source in the same order: one for the calculation, one for the
    // packet, so the reader can match the deltas to their size ranges.
    for (const auto& [lo, hi] : FORECAST_DELTA_BUCKETS) {
      ranges.push_back({lo, hi});
      range_pairs.push_back(json::array({lo, hi}));
    }
    const analytics::DeltaRangesAnswer dr = state.delta_ranges(*series, ranges, FORECAST_FP_BARS);
    const json drj = analytics::to_json(dr);
    json per_bar = json::object();
    // value returns a temporary; binding it to a constant reference keeps it alive to the end of
    // the block.
    const json& ts = drj.value("ts", json::array());
    const json& delta = drj.value("delta", json::array());
    // Stops at the shorter of the two arrays, so a time without a delta is not read past the end.
    for (size_t i = 0; i < ts.size() && i < delta.size(); ++i) per_bar[hhmm(ts[i].get<int64_t>())] = delta[i];
    if (!per_bar.empty()) out["deltaBuckets"] = {{"ranges", std::move(range_pairs)}, {"delta", std::move(per_bar)}};
  }

  {
    // Sums several bars tick by tick before looking for imbalances: sells of 5 and 7 at the same
    // tick in two bars count as 12. A run can thus show up that no single bar contains.
    series::Footprint merged;
    for (const auto& b : newest(history, FORECAST_IMBALANCE_BARS))
      for (const auto& lv : b.levels) {
        series::Cell& c = merged.at(lv.tick);
        c.sell += lv.cell.sell;
        c.buy += lv.cell.buy;
        c.prints += lv.cell.prints;
      }
    if (!merged.empty()) {
      const analytics::ImbalanceRuns runs =
          analytics::imbalance_runs(merged, settings.number("imbalance_ratio", 3.0),
                                    settings.integer("imbalance_min_diff", 10), 3);
      json imb = json::object();
      const auto put = [&](const char* key, const std::vector<analytics::TickRun>& rs) {
        // Each kind is written only if it has runs, and the section only if one of the kinds was
        // written.
        if (rs.empty()) return;
        json a = json::array();
        // A run is a pair of tick indices, lowest and highest, and becomes a pair of prices.
        for (const auto& [lo, hi] : rs)
          a.push_back(json::array({pyfmt::round_to(static_cast<double>(lo) * tick, dec),
                                   pyfmt::round_to(static_cast<double>(hi) * tick, dec)}));
        imb[key] = std::move(a);
      };
      put("buy", runs.buy);
      put("sell", runs.sell);
      put("single", runs.single);
      if (!imb.empty()) out["imbalances"] = std::move(imb);
    }
  }

  if (!fp_bars.empty()) {
    json st = json::object();
    for (const auto& b : fp_bars) {
      const analytics::BarStatsRow r = analytics::bar_stats(b, tick);
      st[hhmm(b.ts)] = {{"cotBar", r.cot_bar},
                        {"highRatio", r.high_ratio},
                        {"lowRatio", r.low_ratio},
                        {"deltaPct", r.delta_pct},
                        {"totalEffort", r.total_effort}};
    }
    out["stats"] = std::move(st);
  }

  {
    json lv = json::object();
    for (const char* key : {"open", "high", "low", "prevOpen", "prevHigh", "prevLow", "prevClose"}) {
      // as_price keeps a zero, so a level of 0 can appear here although the distances above left
      // it out.
      auto v = as_price(levels.value(key, json(nullptr)), dec);
      if (v) lv[key] = *v;
    }
    if (!lv.empty()) out["levels"] = std::move(lv);
  }

  {
    // Gets the wall time, because recent_big_trades converts it to data time itself.
    const json big = recent_big_trades(state, FORECAST_BIG_TRADES, wall);
    if (!big.empty()) {
      json rows = json::array();
      for (const auto& t : big)
        rows.push_back(json::array({hhmm(t.value("ts", int64_t{0})), round_or_null(as_price(t.value("p", json(nullptr)), dec), dec),
                                    t.value("q", json(0)), t.value("s", json(0))}));
      out["bigTrades"] = std::move(rows);
    }
  }

  {
    // Volume and delta per window only: the windows' times and rates would cost
    // the packet several times the characters and tell the model nothing more.
    const json windows = state.speed_payload(data_now);
    if (windows.is_array() && !windows.empty()) {
      // The length is taken from the first window, in milliseconds: 30000 - 0 becomes 30. The
      // session median uses the same length, so it can be compared directly with the volumes
      // listed beside it.
      const int64_t window_s = (windows[0].value("to", int64_t{0}) - windows[0].value("from", int64_t{0})) / 1000;
      json win = json::array();
      for (const auto& w : windows) win.push_back(json::array({w.value("vol", int64_t{0}), w.value("delta", int64_t{0})}));
      out["tape"] = {{"windowSec", window_s}, {"win", std::move(win)}, {"medVol", session_window_median(state, window_s)}};
    }
  }
  return out;
}

json forecast_context(const ContextDeps& deps, hub::SymbolState& state, const std::string& tf) {
  // The packet is built in full first and then fitted to the character limit; callers get the
  // fitted form, which need not hold everything forecast_packet put in.
  return ai_bridge::fit_context(forecast_packet(deps, state, tf), FORECAST_MAX_CHARS).context;
}

double value_area_pct(const config::Settings& settings) {
  // Accepts a number or a text that is a number and falls back to 70 for the rest. The result lies
  // between 1 and 100, so callers need no check of their own.
  const json v = settings.get("value_area_pct");
  double pct = 0.0;
  if (v.is_number() && !v.is_boolean()) {
    pct = v.get<double>();
  } else if (v.is_string()) {
    const std::string text = pyfmt::strip(v.get<std::string>());
    // strtod also reads hexadecimal, so "0x46" would pass as 70. Texts with x or p are refused,
    // which leaves decimal notation.
    if (!text.empty() && text.find_first_of("xXpP") == std::string::npos) {
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // The number has to fill the whole text: in "65%" the sign is left over, so the value is
      // dropped and the default applies.
      if (end == text.c_str() + text.size()) pct = d;
    }
  }
  // Zero doubles as the mark for nothing usable, so a configured 0 also gives 70. Other values are
  // clamped: 0.5 becomes 1 and 150 becomes 100.
  if (!std::isfinite(pct) || pct == 0.0) pct = 70.0;
  return std::clamp(pct, 1.0, 100.0);
}

bool cboe_allowed(const consent_gate::Gate& gate, const legal::FeedConsentStore& consents,
                  std::string_view account) {
  try {
    // Both must agree: the account's own consent and the gate for the feed. The gate is asked only
    // once the consent is there.
    return consents.granted("cboe", account) && gate.feed_allowed("cboe");
  } catch (const std::exception&) {
    return false;  // an unreadable consent or an account name the store refuses
  }
}

}  // namespace qzv::ai_contexts
