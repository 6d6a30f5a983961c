#pragma once
// The analytics window's routes: days (with the station's running day spliced
// in), the live price, option levels, news markers, the AI analysis jobs, the
// auto mode, the newest AI result and the AI level alerts.
//
// Every answer is finished JSON bytes (compact, non-ASCII escaped, no NaN) with
// Cache-Control no-store, and every refusal the routes decide themselves has one
// form: {ok false, code, error, root} (plus retryAfterS with 503). The routes
// serve the account seated at the station only.
//
// The routes themselves are members of the composition root (they need most of
// its services); this header holds the pieces they share, which the tests call.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_days.hpp"
#include "http/http_types.hpp"

namespace qzv::routes_analytics {

using analytics_days::AnalyticsError;
using Names = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 6> ANALYTICS_PARAMS = {"root", "symbol", "days", "row_ticks", "tf",
                                                                     "token"};
inline constexpr std::array<std::string_view, 3> ANALYTICS_LIVE_PARAMS = {"root", "after", "token"};
inline constexpr std::array<std::string_view, 3> ANALYTICS_OPTIONS_PARAMS = {"root", "from", "token"};
inline constexpr std::array<std::string_view, 4> ANALYTICS_NEWS_PARAMS = {"root", "from", "to", "token"};
inline constexpr std::array<std::string_view, 1> ANALYTICS_AI_PARAMS = {"token"};
inline constexpr std::array<std::string_view, 8> ANALYTICS_AI_FIELDS = {"root",   "tf",       "days",    "provider",
                                                                        "model",  "effort",   "question", "overlays"};
inline constexpr std::array<std::string_view, 3> ANALYTICS_AI_OVERLAYS = {"gex", "optionTrades", "news"};
inline constexpr std::array<std::string_view, 2> ANALYTICS_AUTO_PARAMS = {"root", "token"};
inline constexpr std::array<std::string_view, 3> ANALYTICS_ALERT_PARAMS = {"since", "epoch", "token"};
inline constexpr std::array<std::string_view, 4> ANALYTICS_AUTO_SETTINGS = {"alerts", "paint", "phone", "closeTicks"};
inline constexpr std::array<std::string_view, 7> ANALYTICS_AUTO_RUN = {"provider", "model",    "effort",  "tf",
                                                                       "days",     "question", "overlays"};
inline constexpr std::array<std::string_view, 16> ANALYTICS_AUTO_FIELDS = {
    "root",   "interval", "alerts", "paint",    "phone",    "closeTicks", "provider",  "model",
    "effort", "tf",       "days",   "question", "overlays", "schedule",   "statement", "clear"};

inline constexpr std::string_view LOGIN_NEEDED = "%s needs a signed-in account - sign in first";
inline constexpr std::string_view CBOE_CONSENT_NEEDED =
    "GEX and option trades load the delayed option data of Cboe (USA) - allow that transfer first";
inline constexpr std::string_view OPTIONS_SWITCHED_OFF =
    "GEX and option trades are switched off on this station (options_enabled in config.json)";
inline constexpr std::string_view BODY_NOT_OBJECT = "the request body must be a JSON object";
inline constexpr std::string_view AI_NOT_ENCODABLE = "the AI result could not be encoded";
inline constexpr std::string_view AUTO_CONSENT_TITLE = "Automatic AI analysis";
inline constexpr size_t DAY_RANGES_MAX = 70;
inline constexpr std::array<std::string_view, 7> RANGE_FIELDS = {"date", "h", "l", "s0", "s1", "start", "end"};
inline constexpr int RETRY_AFTER_S = analytics_days::RETRY_AFTER_S;

// ---- the error contract ----------------------------------------------------------

// The analytics answers' encoding (NonFiniteError on a NaN or infinity).
std::string analytics_json(const json& value);
// Finished bytes as a no-store JSON answer; a 503 also carries Retry-After.
http::Response analytics_bytes(std::string bytes, int status = 200);
// The error answer of the contract.
http::Response analytics_error(const AnalyticsError& error);

// Runs a route's checks; a refusal becomes the contract's answer.
template <class F>
std::optional<http::Response> checked(F&& checks) {
  try {
    checks();
    return std::nullopt;
  } catch (const AnalyticsError& e) {
    return analytics_error(e);
  }
}

// ---- request checks ----------------------------------------------------------------

// 400 "unknown parameter '%s'" for the first refused name in sorted order.
void analytics_query(const http::Request& req, Names allowed);
// The body as a JSON object; an empty or blank body is {}; anything else is 400.
json analytics_request_body(const http::Request& req);
// 400 "unknown field '%s'" for the first body field outside the set, in sorted order.
void check_fields(const json& body, Names allowed);
// The route's account must be non-empty and seated now: else 403 login with root.
void seat_check(const std::string& account, const std::optional<std::string>& seated, const std::string& root);
// "The value of a query parameter", empty when missing.
std::string query_text(const http::Request& req, std::string_view name);
// A whole-number query parameter (int_arg), a negative value counting as 0.
int64_t non_negative_arg(const http::Request& req, std::string_view name);

// ---- AI start arguments --------------------------------------------------------------

// The days of an AI run: missing, null or "" the timeframe's default; a text read
// by int_arg; a JSON whole number; anything else 400; then 5..45.
int ai_days_arg(const json& raw, std::string_view tf);
// The overlay switches; missing or null all off; errors carry the root.
analytics_ai::Overlays ai_overlays(const json& raw, const std::string& root);
json overlays_json(const analytics_ai::Overlays& o);

// ---- auto-mode arguments -------------------------------------------------------------

// Only switching off: no fields besides root and statement but at least one, each
// of interval 0 (a number), alerts/paint/phone/schedule false, clear true.
bool auto_off_only(const json& body);
// A JSON whole number, never a boolean.
bool whole_number(const json& v);

// ---- the day ranges of the news markers ----------------------------------------------

// Per market the merged day ranges (at most DAY_RANGES_MAX, sorted by date) and
// the days-answer bytes they were last computed from, compared by identity.
// Entries are replaced whole under the lock, held only for the lookup or store;
// workers call it concurrently.
class DayRanges {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  // The ranges of root given the remembered answer's bytes (null: none remembered
  // yet); null when there is neither a memory nor an answer.
  json get(const std::string& root, const Bytes& remembered);
  // How many answers were parsed (tests: an unchanged answer is not parsed again).
  std::atomic<int64_t> parses{0};

 private:
  struct Entry {
    Bytes bytes;
    json list;  // array of range objects
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
};


// The demangled name of the exception's type (for the 500 sentences).
std::string error_type(const std::exception& e);

}  // namespace qzv::routes_analytics
