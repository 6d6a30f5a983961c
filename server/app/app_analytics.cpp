// The composition root's analytics services: the chart windows' AI analysis, the
// days service with the station splice, and the helpers the analytics and builder
// services receive as functions (the Cboe consent, the value-area percentage, the
// wide context, the live answer, the days answer, the futures price callback).
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "analytics/ai_alerts.hpp"
#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_auto.hpp"
#include "analytics/analytics_days.hpp"
#include "analytics/analytics_days_cache.hpp"
#include "analytics/analytics_days_splice.hpp"
#include "app/ai_contexts.hpp"
#include "app/app_analytics.hpp"
#include "app/frame_loop.hpp"
#include "app/routes/routes_ai.hpp"
#include "app/series_lookup.hpp"
#include "app/stream.hpp"
#include "core/auth.hpp"
#include "core/consent_gate.hpp"
#include "core/legal.hpp"
#include "core/user_key.hpp"
#include "http/guard.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace {

// The first `"key":{...}` of an encoded answer (an object without nested braces),
// or null: the splice and price-space records are flat.
json json_part(const std::string& text, std::string_view key) {
  // Plain text search spares parsing the whole encoded answer. The needle includes the colon
  // directly after the quoted key, so an answer written with a space before the colon is not found
  // and yields null.
  const std::string needle = "\"" + std::string(key) + "\":";
  const size_t at = text.find(needle);
  if (at == std::string::npos) return nullptr;
  const size_t open = at + needle.size();
  if (open >= text.size() || text[open] != '{') return nullptr;
  // The cut ends at the first closing brace. For "splice":{"offsetTicks":8} the part is
  // {"offsetTicks":8}; a nested object would be cut at its inner brace, fail to parse and come
  // back as null.
  const size_t close = text.find('}', open);
  if (close == std::string::npos) return nullptr;
  json part = json_out::parse_or_discarded(std::string_view(text).substr(open, close - open + 1));
  return part.is_object() ? part : json(nullptr);
}

}  // namespace

// The result points into this App's settings and the hub's feed, so it must not outlive either.
// news_payload_for is tested at each call, not here, so it may be set later; until then news is an
// empty object.
ai_contexts::ContextDeps App::context_deps() const {
  ai_contexts::ContextDeps c;
  c.settings = &settings;
  c.feed = &hub->feed;
  c.news_payload = [this](const std::string& root, int64_t hours) {
    return news_payload_for ? news_payload_for(root, hours) : json::object();
  };
  return c;
}

// The consent, percentage and context functions reach through this App only when called, but the
// store pointer is read right here, so the store must exist before this runs and must outlive the
// level book.
void App::create_analytics() {
  analytics = std::make_shared<AnalyticsParts>();
  analytics->cboe_allowed = [this](const std::string& account) {
    return ai_contexts::cboe_allowed(*gate, *feed_consent, account);
  };
  analytics->value_area_pct = [this] { return ai_contexts::value_area_pct(settings); };
  analytics->ai_context = [this](hub::SymbolState& state, const std::string& tf, const json& view) {
    return ai_contexts::ai_context(context_deps(), state, tf, view);
  };
  analytics_days::AnalyticsDays::Deps days;
  days.workers = &pool;
  analytics_days_svc = std::make_shared<analytics_days::AnalyticsDays>(std::move(days));
  create_analytics_ai();
  ai_alerts::AiLevelBook::Deps book;
  store::Store* st = store.get();
  book.store.get = [st](const std::string& key) { return st->get_kv(key); };
  book.store.set = [st](const std::string& key, const json& value) { st->set_kv(key, value); };
  book.pool = &pool;
  book.loop = loop.get_executor();
  analytics->level_book = std::make_unique<ai_alerts::AiLevelBook>(std::move(book));
}

// The state is taken by value so that the shared pointer keeps it alive while the coroutine waits
// for the series. tf is moved into that lookup, so the context gets the name the series itself
// reports.
Task<json> App::journal_market(hub::StatePtr state, std::string tf, json view) {
  series::Series* series = co_await series_lookup::series_for(*state, std::move(tf), pool);
  const std::string canonical = series->tf();
  co_return analytics->ai_context(*state, canonical, view);
}

// Fetches the days answer, then joins station data to it when the feed permits. Each 200 path
// remembers what it returned for the root, and fut_price_at_for later reads its price offset from
// that record.
tasks::Task<std::pair<int, App::DaysBytes>> App::analytics_days_answer(std::string root, int days, int64_t row_ticks,
                                                                      double va_pct, std::string tf) {
  root = pyfmt::upper_ascii(root);
  // This local copy keeps the service alive across the waits below, even if the member is replaced
  // or reset meanwhile.
  const std::shared_ptr<analytics_days::AnalyticsDays> svc = analytics_days_svc;
  const analytics_days::AnalyticsDays::Answer got = co_await svc->get(root, days, row_ticks, va_pct, tf);
  // A failed answer goes back with its status and body and is not remembered, so price lookups
  // keep relying on what was recorded before.
  if (got.status != 200) co_return std::pair{got.status, got.body};
  // At once, before any other wait: the window start belongs to this very answer.
  const int64_t from = svc->splice_from_ms(root);
  const int64_t now = svc->wall_ms();
  std::optional<analytics_days::StationSnapshot> snap;
  // A start of 0 means there is no window to fill, so the station is not consulted. The snapshot
  // is taken here, before the work moves to the pool, so the worker reads no live hub state.
  if (from != 0) snap = analytics_days::splice_snapshot(root, hub->resolve(root), hub->feed, stream->crypto_block(), now, from);
  if (!snap) {
    analytics->remember(root, DaysSeen{got.body, nullptr, nullptr});
    co_return std::pair{200, got.body};
  }
  // The job holds its own share of the analytics parts, the body and the snapshot, so it uses
  // neither this App nor the coroutine's locals. The remember call therefore runs on a pool thread
  // here, unlike the one above.
  auto parts = analytics;
  auto finish = [parts, root, body = got.body, snapshot = std::make_shared<const analytics_days::StationSnapshot>(std::move(*snap)), now] {
    DaysBytes out = analytics_days::finish_payload(body, snapshot.get(), now);
    // Only a changed body can carry the records of this splice. When the body comes back as it
    // went in, nulls are remembered and the text is not searched.
    if (out != body) {
      parts->remember(root, DaysSeen{out, json_part(*out, "splice"), json_part(*out, "priceSpace")});
    } else {
      parts->remember(root, DaysSeen{out, nullptr, nullptr});
    }
    return out;
  };
  DaysBytes out = co_await tasks::on_worker(pool, finish);
  co_return std::pair{200, out};
}

std::shared_ptr<const App::DaysSeen> App::analytics_seen(const std::string& root) const {
  return analytics->lookup(pyfmt::upper_ascii(root));
}

// Builds a price lookup for one root: the station's prints first, then the days service's price
// moved into the station's price space. Station and shift are fixed when the function is made, so
// a later days answer needs a new one.
App::OptionsReader::PriceAt App::fut_price_at_for(const std::string& root_in) {
  const std::string root = pyfmt::upper_ascii(root_in);
  const std::shared_ptr<const DaysSeen> seen = analytics_seen(root);
  json ref = nullptr;
  // The price-space record wins over the splice record; with neither, the shift stays 0 and the
  // station is not used.
  if (seen) ref = seen->space.is_object() ? seen->space : seen->splice.is_object() ? seen->splice : json(nullptr);
  double shift = 0.0;
  hub::StatePtr station;
  if (ref.is_object()) {
    const double k = analytics_days::num(ref.value("offsetTicks", json())).value_or(0.0);
    // The offset is counted in ticks: 8 ticks at a tick of 0.25 add 2.0 to each price of the days
    // service. If the spec lookup throws, prices stay unshifted.
    try {
      shift = k * analytics_days::spec_for(root).tick;
    } catch (const std::exception&) {
      shift = 0.0;
    }
    // The station may have moved to another contract since the answer was remembered. Its prints
    // count only while its symbol is still the recorded one, as the shift was measured against
    // that contract.
    hub::StatePtr state = hub->resolve(root);
    const int64_t now = analytics_days_svc->wall_ms();
    // The splice's own gates must still admit the contract.
    if (state && state->symbol == ref.value("symbol", std::string()) &&
        analytics_days::splice_snapshot(root, state, hub->feed, stream->crypto_block(), now, now)) {
      station = std::move(state);
    }
  }
  const std::shared_ptr<analytics_days::AnalyticsDays> svc = analytics_days_svc;
  return [station, shift, svc](std::string_view r, int64_t ms) -> std::optional<double> {
    if (station) {
      // Station prints are returned without the shift; it applies only to the fallback below.
      if (auto p = analytics_days::station_price_at(station.get(), ms)) return p;
    }
    const auto p = svc->tv_price_at(r, ms);
    if (!p) return std::nullopt;
    return *p + shift;
  };
}

// The routes receive raw pointers, so hub, store, settings and pool must outlive the router's use
// of them. bound_host is read now and must already be set.
void App::register_analytics_routes() {
  routes_ai::AiRouteDeps d;
  d.hub = hub.get();
  d.store = store.get();
  d.settings = &settings;
  d.pool = &pool;
  d.own_page = guard::own_page_checker(bound_host);
  d.session_user = [this](const http::Request& req) { return session_user_of(req); };
  d.current_account = [this] { return current_account(); };
  d.news_payload = [this](const std::string& root, int64_t hours) {
    return news_payload_for ? news_payload_for(root, hours) : json::object();
  };
  d.stopping = &requests_stop;
  routes_ai::register_ai_routes(router, d);
}

// Frames, stream and lifespan are dereferenced at once, so all three must exist before this is
// called.
void App::wire_analytics() {
  wire_analytics_ai();
  ai_jobs().on_done = [this](const std::string& account, json params, json result) {
    return _ai_on_done(account, std::move(params), std::move(result));
  };
  // After the auto mode's beat, before the status goes out.
  frames->deps().hooks.ai_alerts_tick = [this] { ai_alert_tick(hub::now_ms()); };
  stream->deps().hooks.ai_alert = [this] { return _ai_alert_status(); };
  lifespan->hooks.stop_analytics_days = [this] {
    if (analytics_days_svc) analytics_days_svc->stop();
  };
  analytics->live_answer = [this](const std::string& root, int64_t after_ms, const std::string& account) {
    auto state = hub->resolve(root);
    return analytics_days::live_answer(root, state.get(), after_ms, hub->feed, stream->crypto_block(), hub::now_ms(),
                                       tv_consent->granted(account));
  };
}

// ---------------------------------------------------------------------------
// AI level marks and alerts

ai_alerts::AiLevelBook& App::ai_level_book() { return *analytics->level_book; }

// The contract the station holds now is passed along so the book can judge its marks against it. A
// root that cannot be read or resolved is passed without a contract.
json App::_ai_book_marks(const std::string& account, const std::string& root, int64_t now_ms) {
  const std::string r = ai_alerts::read_root(root);
  hub::StatePtr state = r.empty() ? nullptr : hub->resolve(r);
  std::optional<std::string> contract;
  if (state) contract = state->symbol;
  return ai_level_book().marks(account, r, now_ms, contract);
}

// The key is normalised the same way as in _ai_on_done, so " trader1" finds what was stored for
// "trader1". Both sides must change together.
std::optional<json> App::ai_latest(const std::string& account, const std::string& root) const {
  auto it = analytics->ai_latest.find({user_key::user_key(account), ai_alerts::read_root(root)});
  if (it == analytics->ai_latest.end()) return std::nullopt;
  return it->second;
}

// Parameters are taken by value because the coroutine suspends while planner and book load. The
// root comes from the request and, failing that, from the result; a root with no instrument leaves
// nothing behind.
Task<void> App::_ai_on_done(std::string account, json params, json result) {
  if (!result.is_object()) co_return;
  std::string root = ai_alerts::read_root(params.is_object() ? params.value("root", json()) : json());
  if (root.empty()) root = ai_alerts::read_root(result.value("root", json()));
  if (!config::find_instrument(root)) co_return;
  std::optional<std::string> contract;
  std::optional<double> last;
  // Contract and last price are read before the first wait, so they describe the station as the
  // run finished, not after the loads.
  if (hub::StatePtr state = hub->resolve(root)) {
    contract = state->symbol;
    const double q = state->quote().last;
    if (std::isfinite(q) && q > 0) last = q;
  }
  int64_t interval = 0;
  // Only a JSON true marks an automatic run. Its market's interval sets how long the marks live:
  // 3600 seconds gives three hours. Otherwise the interval stays 0.
  if (params.is_object() && params.value("auto", json()) == true) {
    analytics_auto::AutoPlanner& planner = auto_planner();
    co_await planner.ensure_loaded(account);
    const json markets = planner.markets(account);
    if (markets.contains(root)) interval = markets[root].value("interval", int64_t{0});
  }
  ai_alerts::AiLevelBook& book = ai_level_book();
  const int64_t now = book.now_ms();
  json meta = ai_alerts::result_meta(params, result, contract, interval);
  // Stored before the book is loaded, so the latest result can be read while that load is still
  // pending. The same timestamp goes to the book below.
  analytics->ai_latest[{user_key::user_key(account), root}] = {{"ts", now}, {"meta", std::move(meta)}, {"result", result}};
  co_await book.ensure_loaded(account);
  ai_alerts::IngestArgs args;
  args.last = last;
  args.contract = contract;
  args.now_ms = now;
  args.interval = interval;
  ai_alerts::ingest(book, account, params, result, args);
}

// Returns the lowest, highest and last price since the previous beat, and moves the root's
// watermark forward. Calling it twice for one beat would therefore lose the range the second time.
App::AiSpan App::_ai_alert_span(const std::string& root, const hub::SymbolState& state, int64_t now_ms) {
  const market::PrintSnapshot snap = state.prints();
  const market::PrintView v = snap.view();
  const size_t n = std::min(v.t.size(), v.p.size());
  if (n == 0) return {};
  std::optional<double> last;
  const double q = state.quote().last;
  if (std::isfinite(q) && q > 0) last = q;
  else if (std::isfinite(v.p[n - 1]) && v.p[n - 1] > 0) last = v.p[n - 1];
  if (!last) return {};

  const auto t_begin = v.t.begin();
  const auto t_end = v.t.begin() + static_cast<std::ptrdiff_t>(n);
  const int64_t newest = v.t[n - 1];
  // Time alone cannot tell which prints of the newest millisecond were seen, so their number is
  // kept with it. The binary searches need print times in ascending order.
  const size_t same = static_cast<size_t>(t_end - std::lower_bound(t_begin, t_end, newest));
  auto& marks = analytics->alert_marks;
  const auto prev_it = marks.find(root);
  std::optional<AnalyticsParts::AlertMark> prev;
  if (prev_it != marks.end()) prev = prev_it->second;
  // Written before the checks below, so a first beat, a new contract or a long pause also sets the
  // starting point for the next beat.
  marks[root] = AnalyticsParts::AlertMark{state.symbol, newest, same, now_ms};

  if (!prev || prev->contract != state.symbol || std::llabs(now_ms - prev->beat) > ai_alerts::GAP_RESET_MS)
    return {last, last, last};
  // Past the prints the previous beat counted at its newest time, but never
  // beyond that time: later prints of the same millisecond belong to this beat.
  const auto first_at = std::lower_bound(t_begin, t_end, prev->time);
  const auto after = std::upper_bound(first_at, t_end, prev->time);
  // Example: the watermark is t-100 with 2 prints counted, and a third with that time arrives at
  // 21499, then one at t+300 at 21503. Skipping two leaves both, so the range is 21499 to 21503.
  // If the old prints are gone, the minimum with "after" skips nothing newer.
  const auto counted = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(prev->count), t_end - first_at);
  const size_t from = static_cast<size_t>(std::min(first_at + counted, after) - t_begin);
  std::optional<double> lo, hi;
  for (size_t i = from; i < n; ++i) {
    const double p = v.p[i];
    if (!std::isfinite(p) || !(p > 0)) continue;
    lo = lo ? std::min(*lo, p) : p;
    hi = hi ? std::max(*hi, p) : p;
  }
  if (!lo) return {last, last, last};
  // The last price may come from the quote instead of a print, so the range is widened to contain
  // it.
  return {std::min(*lo, *last), std::max(*hi, *last), last};
}

// One beat for the seated account: each root with prints, marks and a live feed hands its price
// range to the book, which decides what rings.
void App::ai_alert_tick(int64_t now_ms) {
  const std::optional<std::string> seated = current_account();
  if (!seated || seated->empty()) {
    analytics->alert_marks.clear();
    return;
  }
  const std::string& account = *seated;
  ai_alerts::AiLevelBook& book = ai_level_book();
  if (!book.loaded(account)) {
    // Its first beat would only seed anyway.
    book.start_load(account, loop.get_executor());
    return;
  }
  // The loop walks a copy, so changes to the hub's map during the calls below cannot invalidate
  // it.
  const std::map<std::string, std::string> roots = hub->by_root;
  const json crypto = stream->crypto_block();
  for (const auto& entry : roots) {
    const std::string& root = entry.first;
    if (!config::find_instrument(root)) continue;
    hub::StatePtr state = hub->resolve(root);
    if (!state || state->prints().n == 0) continue;
    const json view = _ai_book_marks(account, root, now_ms);
    if (!view["marks"].is_array() || view["marks"].empty()) continue;
    if (!analytics_days::feed_refusal(root, state.get(), hub->feed, crypto, now_ms).live()) {
      // Without this, the first live beat would take in prints made while the feed was refused,
      // and a wick from the simulator could ring.
      analytics->alert_marks.erase(root);
      continue;
    }
    const AiSpan span = _ai_alert_span(root, *state, now_ms);
    if (!span.last) continue;
    ai_alerts::AiLevelBook::TickArgs args;
    args.lo = span.lo;
    args.hi = span.hi;
    args.last = span.last;
    args.tick_size = state->tick_size();
    args.contract = state->symbol;
    args.now_ms = now_ms;
    book.tick(account, root, args);
  }
  // Runs once after all roots, so one beat's changes are flushed together.
  book.flush(account, now_ms);
}

// Null stands for nobody seated and also for a failed lookup; the exception stays here so it
// cannot break the stream status that calls this hook.
json App::_ai_alert_status() {
  const std::optional<std::string> seated = current_account();
  if (!seated || seated->empty()) return nullptr;
  try {
    return ai_level_book().status(*seated);
  } catch (const std::exception& e) {
    log::get("qzv.ai")->debug("AI alert status failed: {}", e.what());
    return nullptr;
  }
}

}  // namespace qzv::app
