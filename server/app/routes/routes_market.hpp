#pragma once
// The market-data routes: status, roster, series, profiles, day levels, M-Effort,
// delta by trade size, big trades and order-flow events, bar statistics, tape,
// exchange clock, calendar, page templates, price alerts and the DOM history grid.
// The profiles they answer are made in app/profiles, the state and series lookups
// in app/series_lookup.
//
// Every handler runs on the event loop. Whatever walks the stored prints (series
// builds, profiles over ticks, delta ranges, the DOM history body) runs on the
// worker pool and the handler awaits it; the loop never blocks.
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "market/analytics.hpp"
#include "market/hub.hpp"
#include "platform/json_out.hpp"

namespace qzv::routes_market {

// Longest free range of a profile: 366 days.
inline constexpr int64_t MAX_RANGE_MS = 31'622'400'000;
// Latest plausible end of a free range: 2100-01-01 00:00 UTC.
inline constexpr int64_t MAX_EPOCH_MS = 4'102'444'800'000;
inline constexpr int64_t DOM_HISTORY_MINUTES_DEFAULT = 60;
inline constexpr int64_t DOM_HISTORY_MAX_MINUTES = 480;
inline constexpr int64_t DOM_HISTORY_MAX_COLS = 7200;
// Order-flow events of /api/flow at most.
inline constexpr int64_t FLOW_EVENTS_MAX = 100;
inline constexpr std::string_view FLOW_NO_EVENTS = "No big-trade / sweep events detected yet.";
inline constexpr std::string_view DEFAULT_DELTA_RANGES = "1-4,5-19,20-99,100-0";

// The economic calendar. Its service is not part of this module; every hook may be
// left empty, and the routes then answer as for a calendar that holds no events.
struct NewsHooks {
  std::function<json(const std::string& root, int64_t hours)> payload;
  std::function<json(const std::string& root)> next_event;
  // Fetches the calendar; true when new events were loaded.
  std::function<http::Task<bool>()> refresh;
  std::function<std::string()> status;
  std::function<int64_t()> count;
};
// The status text of an absent calendar service.
inline constexpr std::string_view NEWS_ABSENT_STATUS = "disabled";

// The crypto feed as the status route's crypto block sees it; the feed is not part
// of this module, so each hook may be empty (not connected, no consent, no pairs).
struct CryptoHooks {
  std::function<bool()> connected;
  std::function<bool()> allowed;  // the outside-source gate's answer for "binance"
  std::function<int64_t()> pairs;
};

struct MarketRouteDeps {
  hub::Hub* hub = nullptr;
  store::Store* store = nullptr;
  config::Settings* settings = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  // The own-page check: throws http::HttpError to refuse (guard::own_page_checker).
  std::function<void(const http::Request&)> own_page;
  // Wall clock in epoch ms; empty: the system clock.
  std::function<int64_t()> clock;
  NewsHooks news;
  CryptoHooks crypto;
  // The measured frame rate of the frame loop; empty: 0.0 (no frame loop runs).
  std::function<double()> frame_rate;
  // When set, these replace the blocks this module builds (the websocket stream
  // owns the same blocks; one source for both keeps them equal).
  std::function<json()> crypto_block;
  std::function<json()> settings_block;
  // Registers the forecast routes in their place of the route table.
  std::function<void(http::Router&)> forecast_routes;
};

// Registers every market route, in the order of the route table. Throws
// std::invalid_argument when hub, store, settings, pool or own_page is missing.
void register_market_routes(http::Router& router, MarketRouteDeps deps);

// HttpError 400 with the sentence of the first rule broken.
std::pair<int64_t, int64_t> validate_range(int64_t from_ms, int64_t to_ms);
std::pair<double, double> validate_price_band(double price_from, double price_to);

// "1-4,5-19" -> ranges, at most the first four; HttpError 400 "bad range '<item>'".
std::vector<analytics::SizeRange> parse_size_ranges(std::string_view text);

// The flow events text: one line per marker, newest first as given.
std::string flow_text(const json& events);

// The DOM history window: the setting for 0, else 1..480 or HttpError 400.
int64_t dom_window_minutes(const config::Settings& settings, int64_t minutes);
// The ready JSON answer of the DOM history route (any thread: the grid is read and
// serialised under its own exclusion).
http::Response dom_history_response(const hub::SymbolState& state, int64_t window_minutes);

// The settings block of the status route, keys in the windows' order.
json settings_block(const config::Settings& settings, double frame_rate);
json crypto_block(const config::Settings& settings, const CryptoHooks& hooks);

}  // namespace qzv::routes_market
