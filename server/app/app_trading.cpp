// The composition root's trading services: the paper engine (built after the
// feeds, with the settings and the station store) and the order router; the
// trade routes; the frame loop's pump of the paper engine and the paper trading
// block of the stream's status message. They live until shutdown and have no
// start or stop of their own: the store closes last, so a fill after that is
// only counted.
#include "app/app.hpp"

#include "analytics/ai_alerts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/frame_loop.hpp"
#include "app/tasks.hpp"
#include "http/guard.hpp"
#include "app/routes/routes_dash.hpp"
#include "app/routes/routes_journal.hpp"
#include "app/routes/routes_shell.hpp"
#include "app/routes/routes_trade.hpp"
#include "bridge/clock_checks.hpp"
#include "app/stream.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"
#include "trading/protect.hpp"
#include "trading/journal.hpp"
#include "platform/log.hpp"
#include "trading/trading.hpp"

namespace qzv::app {

// The history reload of a contract (app_bridges.cpp).
Task<json> history_reload(App* app, BridgeParts* b, std::string symbol, std::optional<json> days);

// The router's bridges (app_bridges.cpp).
Task<bool> send_to_bridge(BridgeParts* b, json command);
bool bridge_connected(const BridgeParts* b);
broker::Token bridge_token(const BridgeParts* b);
std::map<std::string, std::string> bridge_owners(const BridgeParts* b);
int64_t journal_clock(App* app, BridgeParts* b, const std::string& contract, int64_t stamp);
bool bridge_key_connected(const BridgeParts* b, const std::string& key);
Task<bool> send_to_bridge_key(BridgeParts* b, std::string key, json command);
// The bridge clock checks (app_bookmap.cpp).
clock_checks::ClockChecks* bookmap_clock_checks(BookmapParts* parts);

struct TradingParts {
  std::unique_ptr<trading::Engine> engine;
  std::unique_ptr<broker::Router> router;
  std::unique_ptr<protect::Protector> protector;
  std::unique_ptr<journal::Journal> journal;
};

broker::Router* trading_router(TradingParts* parts) { return parts ? parts->router.get() : nullptr; }

namespace {
// Stored execution ids older than this are dropped at start; a bridge replays
// executions of the current session, not of last month.
constexpr int64_t EXEC_ID_KEEP_MS = 30LL * 86400 * 1000;
}  // namespace

void App::create_trading() {
  trading = std::make_shared<TradingParts>();
  trading->engine = std::make_unique<trading::Engine>(settings, store.get());
  trading->journal = std::make_unique<journal::Journal>(paths.data_dir / "journal", store.get());
  trading::Engine* engine = trading->engine.get();
  hub::Hub* h = hub.get();
  BridgeParts* b = bridges.get();
  auto send = [b](json command) { return send_to_bridge(b, std::move(command)); };
  auto connected = [b] { return bridge_connected(b); };
  auto token = [b] { return bridge_token(b); };
  auto quotes = [h](const std::string& contract) -> json {
    auto st = h->find(contract);
    if (!st) return json::object();
    const hub::Quote q = st->quote();
    return json{{"bid", q.bid}, {"ask", q.ask}, {"last", q.last}, {"ts", q.ts}};
  };
  trading->router = std::make_unique<broker::Router>(
      settings, [this] { return store.get(); }, send, connected, [engine] { return engine->paper_accounts(); },
      token, broker::Router::ClockFn{}, quotes);
  broker::Router& r = *trading->router;
  r.bridge_names = [b] { return bridge_owners(b); };
  r.connection_names = {"nt8", "mt5", "atas"};
  r.data_clock = [this, b](const std::string& contract, int64_t stamp) { return journal_clock(this, b, contract, stamp); };
  // The protector sees prices only through these callbacks: the quote, the last
  // trade with its quote's own stamp, and the fresh book of exactly one contract.
  auto last_trade = [h](const std::string& contract) -> std::pair<double, int64_t> {
    auto st = h->find(contract);
    if (!st) return {0.0, 0};
    const hub::Quote q = st->quote();
    return {q.last, q.ts};
  };
  auto note = [](const std::string& text) { log::get("qzv.protect")->info("{}", text); };
  auto book = [h](const std::string& contract) { return routes_trade::fresh_book(*h, contract, hub::now_ms()); };
  trading->protector = std::make_unique<protect::Protector>(r, settings, quotes, last_trade,
                                                           [this] { return store.get(); }, note, book);
  protect::Protector* protector = trading->protector.get();
  r.set_order_watcher([protector](broker::RoutedOrder& order) { protector->on_fill(order); });
  try {
    if (store) store->prune_bridge_exec_ids(hub::now_ms() - EXEC_ID_KEEP_MS);
  } catch (const std::exception&) {
    // A store that cannot prune still answers its look-ups.
  }
  r.set_book([h](const std::string& contract) { return routes_trade::fresh_book(*h, contract, hub::now_ms()); });
}

void App::register_trading_routes() {
  routes_trade::TradeRouteDeps d;
  d.hub = hub.get();
  d.engine = trading->engine.get();
  d.router = trading->router.get();
  d.store = store.get();
  d.pool = &pool;
  d.settings = &settings;
  d.own_page = guard::own_page_checker(bound_host);
  protect::Protector* protector = trading->protector.get();
  d.protect_block = [protector] { return protector->block(); };
  d.protector = protector;
  d.history_reload = [this](std::string symbol, std::optional<json> days) {
    return history_reload(this, bridges.get(), std::move(symbol), std::move(days));
  };
  routes_trade::register_trade_routes(router, std::move(d));

  routes_journal::JournalRouteDeps j;
  j.hub = hub.get();
  j.engine = trading->engine.get();
  j.router = trading->router.get();
  j.store = store.get();
  j.journal = trading->journal.get();
  j.pool = &pool;
  j.own_page = guard::own_page_checker(bound_host);
  BridgeParts* b = bridges.get();
  j.journal_clock = [this, b](const std::string& contract, int64_t stamp) { return journal_clock(this, b, contract, stamp); };
  j.market_context = [this](hub::StatePtr st, std::string tf, json view) {
    return journal_market(std::move(st), std::move(tf), std::move(view));
  };
  routes_journal::register_journal_routes(router, std::move(j));
}

void App::register_dash_routes() {
  routes_dash::DashRouteDeps d;
  d.hub = hub.get();
  d.engine = trading->engine.get();
  d.router = trading->router.get();
  d.store = store.get();
  d.pool = &pool;
  d.settings = &settings;
  d.shell = shell;
  d.own_page = guard::own_page_checker(bound_host);
  // The stream is created after the routes: read through the App.
  d.crypto_block = [this] { return stream ? stream->crypto_block() : json::object(); };
  d.calendar = [this] { return calendar_record(); };
  d.clients = [this] { return static_cast<int64_t>(clients); };
  d.print_clock = [this](const hub::SymbolState& st, int64_t now) {
    clock_checks::ClockChecks* cc = bookmap_clock_checks(bookmap.get());
    return cc ? cc->print_clock(st, now) : now;
  };
  BridgeParts* b = bridges.get();
  d.bridge_connected = [b](const std::string& key) { return bridge_key_connected(b, key); };
  d.bridge_send = [b](std::string key, json command) { return send_to_bridge_key(b, std::move(key), std::move(command)); };
  d.version = std::string(config::QZV_VERSION);
  d.server_started_ms = server_started_ms;
  routes_dash::register_dash_routes(router, std::move(d));
}

namespace {
// Coroutines with their arguments in the frame (a capturing coroutine lambda
// would read its captures through the closure after a suspension).
Task<json> phone_ai_events(App* app, std::string account) {
  ai_alerts::AiLevelBook& book = app->ai_level_book();
  co_await book.ensure_loaded(account);
  co_return book.phone_events(account, json(0));
}
Task<json> phone_ai_marks(App* app, std::string account, std::string root, int64_t now) {
  co_await app->ai_level_book().ensure_loaded(account);
  co_return app->_ai_book_marks(account, root, now);
}
}  // namespace

void App::create_phone_data() {
  PhoneDeps d;
  d.hub = hub.get();
  d.engine = trading->engine.get();
  d.router = trading->router.get();
  d.protector = trading->protector.get();
  d.store = store.get();
  d.pool = &pool;
  d.settings = &settings;
  d.config_file = paths.config_file;
  d.clock_checks = [this] { return bookmap_clock_checks(bookmap.get()); };
  BridgeParts* b = bridges.get();
  d.history_reload = [this, b](std::string contract, std::optional<json> days) {
    return history_reload(this, b, std::move(contract), std::move(days));
  };
  d.current_account = [this] { return current_account(); };
  d.seat = [this] { return phone_seat(); };
  d.builder_alerts = [this](const std::string& account, int64_t limit) { return builder_phone_events(account, limit); };
  d.builder_signals = [this](const std::string& account, const std::string& root, std::optional<int64_t> since) {
    return builder_phone_signals(account, root, since);
  };
  // The AI level book reads an account's record on first use: both look-ups wait
  // for that load, so a phone asking right after a restart sees the stored marks.
  d.ai_events = [this](std::string account) { return phone_ai_events(this, std::move(account)); };
  d.ai_marks = [this](std::string account, std::string root, int64_t now) {
    return phone_ai_marks(this, std::move(account), std::move(root), now);
  };
  phone_data = std::make_unique<PhoneData>(std::move(d));
}

void App::wire_trading() {
  trading::Engine* engine = trading->engine.get();
  hub::Hub* h = hub.get();
  // Every frame, after the bars rolled: the new prints of every contract that has
  // a working paper order or an open paper position.
  frames->deps().hooks.pump_trading = [engine, h](int64_t now) {
    for (const std::string& contract : engine->active_symbols())
      if (auto st = h->find(contract)) routes_trade::pump_symbol(*engine, *st, now);
  };
  broker::Router* router = trading->router.get();
  frames->deps().hooks.router_tick = [router]() { return router->tick(); };
  // Each job waits for a router command: it runs as a task of its own, never
  // inside the frame.
  protect::Protector* protector = trading->protector.get();
  auto ex = loop.get_executor();
  frames->deps().hooks.protect_walk = [protector, router, ex] {
    for (auto& job : protector->walk(router->now())) boost::asio::co_spawn(ex, job(), boost::asio::detached);
  };
  frames->deps().hooks.protect_sweep = [protector, router, ex] {
    for (auto& job : protector->sweep(router->now())) boost::asio::co_spawn(ex, job(), boost::asio::detached);
  };
  auto& hooks = stream->deps().hooks;
  hooks.route = [router] { return router->route(); };
  hooks.armed = [router](int64_t now) { return router->armed(now).has_value(); };
  hooks.router_status_block = [router](int64_t now) { return router->status_block(now); };
  hooks.router_trading_block = [router](const std::string& contract, int64_t now) {
    return router->trading_block(contract, now);
  };
  hooks.order_view_key = [router] { return json_out::compact(router->order_view_key()); };
  stream->deps().hooks.paper_touched = [engine] { return engine->touched(); };
  stream->deps().hooks.paper_status_block = [engine](const std::string& contract, int64_t now) {
    return engine->status_block(contract, "", "", now);
  };
}

}  // namespace qzv::app
