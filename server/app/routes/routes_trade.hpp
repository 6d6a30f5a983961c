#pragma once
// The trade routes: state, order, cancel, modify, flatten and panic, the fill rows
// and the trade history, and the history reload of a contract. Each route reads
// the request, decides between the two books (the paper engine on route "sim",
// the order router on route "nt") and hands the call on; the answer is tagged
// with the route that answered.
//
// Every route here moves money or reveals the trading book, so every one of them,
// GET routes included, runs the own-page check before anything else (before the
// body is even read): a page of another site or of another local port is refused
// although it would carry the session cookie.
//
// The operations that other trade paths share with these routes (the phone's
// buttons and book among them) are declared in routes_trade_ops.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/routes/routes_trade_ops.hpp"
#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"
#include "trading/protect.hpp"
#include "trading/trading.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qzv::routes_trade {

// How old a quote may be (after the feed-lag correction) to count as fresh.
inline constexpr int64_t QUOTE_FRESH_MS = 15000;

struct TradeRouteDeps {
  hub::Hub* hub = nullptr;
  trading::Engine* engine = nullptr;
  broker::Router* router = nullptr;
  store::Store* store = nullptr;
  boost::asio::thread_pool* pool = nullptr;  // the fill reads run there
  // The own-page check: throws http::HttpError to refuse (guard::own_page_checker).
  std::function<void(const http::Request&)> own_page;
  // The history reload of a contract or root with an optional day count.
  std::function<http::Task<json>(std::string symbol, std::optional<json> days)> history_reload;
  // Wall clock in epoch ms; empty: the system clock.
  std::function<int64_t()> clock;
  // The settings (the BID/ASK quote age limit); null: the built-in limit.
  config::Settings* settings = nullptr;
  // The protector's status block, answered as `protect` on the bridge route; empty: none.
  std::function<json()> protect_block;
  // The protector of bridge brackets (drag exits, protect-order); null: no groups.
  protect::Protector* protector = nullptr;
};

// The BID/ASK quote age limit: `nt_quote_stale_ms`, 5000 when 0 or missing, at least 1000.
int64_t quote_stale_ms(const config::Settings* settings);
// A BID or ASK order on the bridge route as a limit at the current level of that
// side: (type "limit", price) or the refusal sentence.
struct QuotePrice {
  double level = 0.0;
  std::string error;
};
QuotePrice nt_price_type(const hub::Hub& hub, const std::string& contract, const std::string& kind,
                         int64_t stale_ms, int64_t now);

// Registers every trade route; throws std::invalid_argument when a dependency is missing.
void register_trade_routes(http::Router& router, TradeRouteDeps deps);

}  // namespace qzv::routes_trade
