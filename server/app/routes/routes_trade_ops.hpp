#pragma once
// The desk's own trade operations that other trade paths share with the trade
// routes: the answer tag, the stop of everything, the contract of a request (which
// first feeds the paper engine that contract's new prints), the fresh book of
// exactly one contract, the account kinds and positions, and the account name
// forms of the fill journal. The phone's buttons and book call these on purpose:
// the phone does what the desk's routes do. Defined in routes_trade.cpp.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_router.hpp"
#include "market/hub.hpp"
#include "platform/json_out.hpp"
#include "trading/broker.hpp"
#include "trading/trading.hpp"

namespace qzv::routes_trade {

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
