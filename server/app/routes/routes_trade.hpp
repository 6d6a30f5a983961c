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
// Also the shared functions that other trade paths use: the answer tag, the
// contract of a request (which first feeds the paper engine that contract's new
// prints), the fresh book of exactly one contract, and the account name forms of
// the fill journal.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

// ---- shared functions ---------------------------------------------------------------------

// Sets `route` and `live` unless the answer carries them (route "sim": not live).
json with_route(json answer, const std::string& route, bool live = false);
// The stop of everything, paper and bridge: the engine's panic on every paper
// account, and the router's on every account at risk whenever a bridge is
// connected or still holds risk (else the router is only disarmed). Answers the
// combined record: ok when both are, the counts added, the errors joined.
http::Task<json> panic_everything(trading::Engine& engine, broker::Router& router, bool flatten, int64_t now);
// Feeds the engine every print of the contract it has not seen yet.
void pump_symbol(trading::Engine& engine, const hub::SymbolState& state, int64_t now);
// The contract a request names: the trimmed text, resolved through the hub (the
// engine is fed first); the trimmed text itself when no state exists.
std::string trade_symbol(hub::Hub& hub, trading::Engine& engine, std::string_view raw, int64_t now);
// Both names upper-cased with white space collapsed; the first must not be empty.
bool same_contract(std::string_view a, std::string_view b);
// {bid, ask, last, ts} of exactly that contract when its quote is fresh, else nullopt.
std::optional<json> fresh_book(const hub::Hub& hub, std::string_view name, int64_t now);
// The body's value under the camelCase key, else under the snake_case key, else null.
json body_ticks(const json& body, std::string_view camel, std::string_view snake);

// Both name forms (bare name and key) of every paper account.
std::set<std::string> paper_account_keys(const trading::Engine& engine);
// "paper", "replay", "sim" or "live".
std::string account_kind(const std::string& name, const std::set<std::string>& paper_keys,
                         const broker::Router& router);
// The router's signed position for (account, contract) when it has a report.
std::optional<int64_t> nt_live_qty(const broker::Router& router, const std::string& account,
                                   const std::string& contract);
// (maxProfit, maxDrawdown) of a round from the prints still held, or two nulls.
std::pair<json, json> round_excursions(const hub::Hub& hub, const std::string& contract, const std::string& side,
                                       int64_t qty, int64_t entry_ts, int64_t exit_ts, double entry_px);

struct JournalKeys {
  std::string name;
  std::string key;  // the account key, else the name
  std::set<std::string> names;
};
// The name forms of an account as the journal finds them: the name and key given,
// and for a paper account named either way both of its forms.
JournalKeys journal_keys(const trading::Engine& engine, std::string_view account, std::string_view account_key = {});
// Every name form of the account the history and the dashboard read rows under
// (journal_keys of the name); empty for a blank name or on any failure.
std::set<std::string> account_names(const trading::Engine& engine, std::string_view account);

}  // namespace qzv::routes_trade
