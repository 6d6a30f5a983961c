// The composition root's trading services: the paper engine (built after the
// feeds, with the settings and the station store) and the order router; the
// trade routes; the frame loop's pump of the paper engine and the paper trading
// block of the stream's status message. They live until shutdown and have no
// start or stop of their own: the store closes last, so a fill after that is
// only counted.
#include "app/app.hpp"

#include "app/frame_loop.hpp"
#include "app/tasks.hpp"
#include "app/guard.hpp"
#include "app/routes_trade.hpp"
#include "app/stream.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"
#include "trading/trading.hpp"

namespace qzv::app {

// The history reload of a contract (app_bridges.cpp).
Task<json> history_reload(App* app, BridgeParts* b, std::string symbol, std::optional<json> days);

struct TradingParts {
  std::unique_ptr<trading::Engine> engine;
  std::unique_ptr<broker::Router> router;
};

void App::create_trading() {
  trading = std::make_shared<TradingParts>();
  trading->engine = std::make_unique<trading::Engine>(settings, store.get());
  trading::Engine* engine = trading->engine.get();
  hub::Hub* h = hub.get();
  // The bridge feeds are not routing feeds yet: nothing is connected, no command
  // is taken, and the connection token holds no connection of any bridge.
  auto send = [](json) -> Task<bool> { co_return false; };
  auto connected = [] { return false; };
  auto token = [] { return broker::Token(3); };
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
  r.bridge_names = [] { return std::map<std::string, std::string>{}; };
  r.connection_names = {"nt8", "mt5", "atas"};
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
  d.history_reload = [this](std::string symbol, std::optional<json> days) {
    return history_reload(this, bridges.get(), std::move(symbol), std::move(days));
  };
  routes_trade::register_trade_routes(router, std::move(d));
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
