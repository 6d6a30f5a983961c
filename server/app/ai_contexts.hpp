#pragma once
// The AI contexts of a contract, made from the market state as it stands: the
// wide numeric context (the chart windows' AI analysis, the builder's AI packet
// and the journal's market context of a trade), the compact forecast packet of the
// three-candle forecast, and the small pieces they are built from (the news
// window, recent big trades, M-Effort, the previous session's value area, the
// value-area setting, the Cboe consent). Built on the event loop; the previous
// value area can be warmed on a worker.
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "http/http_router.hpp"
#include "platform/json_out.hpp"

namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::series {
struct Bar;
class Series;
}  // namespace qzv::series
namespace qzv::legal {
class FeedConsentStore;
}
namespace qzv::consent_gate {
class Gate;
}

namespace qzv::ai_contexts {

inline constexpr int64_t NEWS_HOURS = 72;
inline constexpr int64_t BIG_TRADE_WINDOW_MS = 600000;
inline constexpr int64_t FORECAST_MAX_CHARS = 3200;
inline constexpr size_t FORECAST_BARS = 12;
inline constexpr size_t FORECAST_FP_BARS = 3;
inline constexpr size_t FORECAST_FP_LEVELS = 10;
inline constexpr size_t FORECAST_IMBALANCE_BARS = 10;
inline constexpr size_t FORECAST_ZONES = 4;
inline constexpr size_t FORECAST_BIG_TRADES = 8;
// Trade-size ranges in contracts; an upper bound of 0 means none.
inline constexpr std::pair<int64_t, int64_t> FORECAST_DELTA_BUCKETS[] = {{1, 4}, {5, 19}, {20, 99}, {100, 0}};

// Rows and events of the wide context.
inline constexpr size_t WIDE_BARS = 40;
inline constexpr size_t WIDE_STATS = 8;
inline constexpr size_t WIDE_TOP_LEVELS = 12;
inline constexpr size_t WIDE_BIG_TRADES = 25;
inline constexpr size_t WIDE_NEWS = 12;

// What the contexts read besides the market state.
struct ContextDeps {
  const config::Settings* settings = nullptr;
  // The hub's shared feed status block.
  const json* feed = nullptr;
  // The calendar view of a market (root, hours ahead); empty: no calendar yet.
  std::function<json(const std::string& root, int64_t hours)> news_payload;
  // Wall clock in epoch ms; empty: the market state's own.
  std::function<int64_t()> clock;
};

// ---- small functions -----------------------------------------------------------

// Exchange-local time of day "HH:MM".
std::string hhmm(int64_t ts);
// The value as a float rounded to the decimals; empty for null or what is no number.
std::optional<double> as_price(const json& value, int decimals);
// The value as a float; empty when it is no number or 0 (not set at the source).
std::optional<double> as_level(const json& value);
// Price minus level in whole ticks (half to even); empty without a level, with a
// tick of 0 or a level that is no number.
std::optional<int64_t> dist_ticks(double price, const json& level, double tick);
// The busiest `limit` levels of a bar as [price, bid, ask], price descending.
json footprint_rows(const series::Bar& bar, double tick, int decimals, size_t limit);
// Median volume of the session's windows of window_s seconds that saw a print
// (the upper median for an even count); 0 without any.
int64_t session_window_median(const hub::SymbolState& state, int64_t window_s);

struct NewsWindow {
  json events = json::array();  // from 6 hours back to NEWS_HOURS ahead, in time order
  std::optional<int64_t> mins;  // whole minutes to the next event
};
NewsWindow news_window(const ContextDeps& deps, const std::string& root);
// Minutes (half to even) from now to the first event not before now.
std::optional<int64_t> mins_to_next(const json& events, int64_t now);

// The newest `limit` big trades within BIG_TRADE_WINDOW_MS of data time, oldest first.
json recent_big_trades(const hub::SymbolState& state, size_t limit, int64_t wall_now);
// {zones, threshold, bars}; the empty object without a series.
json m_effort_summary(const series::Series* series, const config::Settings& settings);
// {poc, vah, val} of the previous session as prices, each null when unknown. Kept
// per session and array generation: only the first call walks the session's prints.
json prev_value_area(const hub::SymbolState& state, const config::Settings& settings, int64_t wall_now);
// Computes that value area on a worker (under the print arrays' guard) when it is
// not kept yet, so that a route's forecast packet finds it.
http::Task<void> warm_prev_value_area(std::shared_ptr<hub::SymbolState> state, const config::Settings& settings,
                                      int64_t wall_now, boost::asio::thread_pool& pool);

// The wide context of a contract for a timeframe (view: the page's object, null
// for the builder's packet).
json ai_context(const ContextDeps& deps, hub::SymbolState& state, const std::string& tf, const json& view);
// The forecast packet, before and after the fit.
json forecast_packet(const ContextDeps& deps, hub::SymbolState& state, const std::string& tf);
json forecast_context(const ContextDeps& deps, hub::SymbolState& state, const std::string& tf);

// The setting value_area_pct as a float: 70.0 when missing, 0, empty or no number,
// limited to 1..100.
double value_area_pct(const config::Settings& settings);
// The account consented to Cboe and the station may send to Cboe now.
bool cboe_allowed(const consent_gate::Gate& gate, const legal::FeedConsentStore& consents,
                  std::string_view account);

}  // namespace qzv::ai_contexts
