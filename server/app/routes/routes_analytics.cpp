// The analytics window's shared route pieces and its four data routes: days,
// live price, option levels and news markers.
#include "app/routes/routes_analytics.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "analytics/news_events_service.hpp"
#include "app/app_analytics.hpp"
#include "app/app_news.hpp"
#include "http/guard.hpp"
#include "app/routes/routes_consent.hpp"
#include "core/legal.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::routes_analytics {

namespace {

// Names match exactly, byte for byte, so a parameter or field spelled in another case counts as
// unknown.
bool allowed_name(Names allowed, std::string_view name) {
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

AnalyticsError bad_request(std::string message, std::string root = {}) {
  return AnalyticsError(400, "bad_request", std::move(message), std::move(root));
}

}  // namespace

// Characters beyond ASCII go out as escapes, and NaN is disallowed because JSON has no such
// number.
std::string analytics_json(const json& value) {
  json_out::Style style;
  style.ensure_ascii = true;
  style.allow_nan = false;
  return json_out::dump(value, style);
}

// The data routes and analytics_error build their replies here, so no-store covers refusals as
// well as data. A 503 also tells the client how long to wait before asking again.
http::Response analytics_bytes(std::string bytes, int status) {
  http::Response r;
  r.status = status;
  r.body = std::move(bytes);
  r.content_type = "application/json";
  r.headers.set("Cache-Control", "no-store");
  if (status == 503) r.headers.set("Retry-After", std::to_string(RETRY_AFTER_S));
  return r;
}

http::Response analytics_error(const AnalyticsError& error) { return analytics_bytes(error.body(), error.status); }

// Refused names collect in a sorted set, so the message is the same whatever order the query came
// in: with unknown zeta and alpha, in either order, it names alpha. Only that first name is
// reported.
void analytics_query(const http::Request& req, Names allowed) {
  std::set<std::string> refused;
  for (const auto& pair : req.query.pairs())
    if (!allowed_name(allowed, pair.first)) refused.insert(pair.first);
  if (!refused.empty()) throw bad_request("unknown parameter '" + *refused.begin() + "'");
}

// A blank body counts as an empty object, so a request may leave it out entirely. Text that
// doesn't parse and valid JSON of another kind, such as [1], get the same 400 message. Callers can
// therefore rely on receiving an object.
json analytics_request_body(const http::Request& req) {
  if (pyfmt::strip(req.body).empty()) return json::object();
  json body;
  try {
    body = json_out::parse(req.body);
  } catch (const std::exception&) {
    throw bad_request(std::string(BODY_NOT_OBJECT));
  }
  if (!body.is_object()) throw bad_request(std::string(BODY_NOT_OBJECT));
  return body;
}

// Same rule as analytics_query, applied to the top-level keys of a body. It needs an object,
// because it.key() throws on the elements of an array.
void check_fields(const json& body, Names allowed) {
  std::set<std::string> refused;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!allowed_name(allowed, it.key())) refused.insert(it.key());
  if (!refused.empty()) throw bad_request("unknown field '" + *refused.begin() + "'");
}

// Three cases get the same 403: a request without an account, a station with nobody seated, and an
// account other than the seated one. The empty test comes first so that an empty account can't
// match an empty seat.
void seat_check(const std::string& account, const std::optional<std::string>& seated, const std::string& root) {
  if (account.empty() || !seated || *seated != account)
    throw AnalyticsError(403, "login", pyfmt::fill(LOGIN_NEEDED, {"Analytics"}), root);
}

// An absent parameter and one given without a value both read as empty text.
std::string query_text(const http::Request& req, std::string_view name) {
  const std::string* v = req.query.find(name);
  return v ? *v : std::string();
}

// A negative number is raised to 0 instead of being refused: a parsed -5 becomes 0, while 120
// stays 120.
int64_t non_negative_arg(const http::Request& req, std::string_view name) {
  return std::max<int64_t>(0, analytics_days::int_arg(name, query_text(req, name), 0));
}

// Signed and unsigned integers pass; 5.0 doesn't, since the parser keeps it as a floating-point
// value, and neither does the text "5".
bool whole_number(const json& v) { return v.is_number_integer(); }

// The body may give days as a number or as text, so 5 and "5" both work. Null or empty text takes
// the default for tf. A fraction, a boolean, an array or an object is refused.
int ai_days_arg(const json& raw, std::string_view tf) {
  const int dflt = analytics_ai::days_for_tf(tf);
  int64_t days = dflt;
  if (raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty())) {
    days = dflt;
  } else if (raw.is_string()) {
    days = analytics_days::int_arg("days", raw.get_ref<const std::string&>(), dflt);
  } else if (raw.is_number_integer()) {
    // Beyond 64 bits it reads negative, which check_args refuses as well.
    days = raw.get<int64_t>();
  } else {
    throw bad_request("days must be a whole number");
  }
  // The range check has to run on the 64-bit value, before the cast: narrowing first could wrap a
  // huge number into an acceptable one. The 0 fills the row_ticks argument, which this caller
  // doesn't have.
  analytics_days::check_args(days, 0);
  return static_cast<int>(days);
}

// Overlays left out of the object keep the defaults of the Overlays struct, as do all of them when
// raw is null: {"gex": false} sets gex alone.
analytics_ai::Overlays ai_overlays(const json& raw, const std::string& root) {
  analytics_ai::Overlays out;
  if (raw.is_null()) return out;
  if (!raw.is_object())
    throw bad_request("overlays must be an object of gex, optionTrades and news (true or false)", root);
  // Unknown names are refused before any value is looked at, so {"gex": 1, "foo": true} complains
  // about foo and not about gex.
  std::set<std::string> unknown;
  for (auto it = raw.begin(); it != raw.end(); ++it)
    if (!allowed_name(ANALYTICS_AI_OVERLAYS, it.key())) unknown.insert(it.key());
  if (!unknown.empty()) throw bad_request("unknown overlay '" + *unknown.begin() + "'", root);
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (!it.value().is_boolean()) throw bad_request("overlays." + it.key() + " must be true or false", root);
    const bool on = it.value().get<bool>();
    // A name added to ANALYTICS_AI_OVERLAYS needs its own line here too; otherwise it is accepted
    // and then has no effect.
    if (it.key() == "gex") out.gex = on;
    if (it.key() == "optionTrades") out.option_trades = on;
    if (it.key() == "news") out.news = on;
  }
  return out;
}

// Writes the same three keys that ai_overlays reads, so its output can be passed back in as
// overlays.
json overlays_json(const analytics_ai::Overlays& o) {
  return {{"gex", o.gex}, {"optionTrades", o.option_trades}, {"news", o.news}};
}

// True when the body does nothing but switch things off. {"interval": 0, "alerts": false} passes;
// {"interval": 5} fails, and so does any key not listed here, so a new setting counts as more than
// switching off until it is added.
bool auto_off_only(const json& body) {
  bool any = false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // These two don't count as a setting, so a body holding only root leaves any false and the
    // answer is false.
    if (k == "root" || k == "statement") continue;
    any = true;
    if (k == "interval") {
      if (!v.is_number() || v != 0) return false;
    } else if (k == "alerts" || k == "paint" || k == "phone" || k == "schedule") {
      if (!v.is_boolean() || v.get<bool>()) return false;
    } else if (k == "clear") {
      if (!v.is_boolean() || !v.get<bool>()) return false;
    } else {
      return false;
    }
  }
  return any;
}

// Keeps one list of day ranges per root and merges each newly seen document into it, so days
// missing from the latest document stay known. The result is null while nothing has been stored
// for the root.
json DayRanges::get(const std::string& root, const Bytes& remembered) {
  // The lock covers only the map lookup and the later store. The shared pointer keeps this entry
  // alive and unchanged while parsing runs unlocked, even if another thread replaces it in the
  // map.
  std::shared_ptr<const Entry> memo;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(root);
    if (it != entries_.end()) memo = it->second;
  }
  const json kept = memo ? memo->list : json(nullptr);
  if (!remembered) return kept;
  // The entry remembers which bytes it was built from, so asking again with the same ones skips
  // the parse and the merge.
  if (memo && memo->bytes == remembered) return kept;
  ++parses;
  const json doc = json_out::parse_or_discarded(*remembered);
  // Nothing is stored here, so the earlier list survives an unreadable document, and the same
  // bytes are parsed again on the next call.
  if (!doc.is_object()) return kept;
  std::map<std::string, json> merged;
  // Kept rows go in first so that the new document wins on a shared date. Reading date back from a
  // row relies on RANGE_FIELDS containing it.
  if (memo)
    for (const json& r : memo->list) merged[r["date"].get<std::string>()] = r;
  if (doc.contains("days") && doc["days"].is_array()) {
    for (const json& day : doc["days"]) {
      if (!day.is_object() || !day.contains("date") || !day["date"].is_string()) continue;
      const std::string date = day["date"].get<std::string>();
      if (date.empty()) continue;
      json range = json::object();
      for (std::string_view f : RANGE_FIELDS) {
        const std::string key(f);
        // Each row carries the full set of fields, with null for a missing one. A newer row
        // replaces the old one whole, so a value known before can become null.
        range[key] = day.contains(key) ? day[key] : json(nullptr);
      }
      merged[date] = std::move(range);
    }
  }
  json list = json::array();
  // The map is ordered by date text, so the skipped rows are those that sort first, the oldest
  // when dates are written year first. With three rows over the limit, the first three are
  // dropped.
  size_t skip = merged.size() > DAY_RANGES_MAX ? merged.size() - DAY_RANGES_MAX : 0;
  for (auto& [date, range] : merged) {
    if (skip > 0) {
      --skip;
      continue;
    }
    list.push_back(std::move(range));
  }
  auto stored = std::make_shared<const Entry>(Entry{remembered, list});
  {
    std::lock_guard lock(mu_);
    entries_[root] = std::move(stored);
  }
  return list;
}

// typeid on the reference gives the thrown type rather than std::exception. The demangled text is
// allocated with malloc and must be freed; if demangling fails, the raw name is returned, and
// freeing null is harmless.
std::string error_type(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return out;
}

}  // namespace qzv::routes_analytics

namespace qzv::app {

namespace ra = routes_analytics;
using ra::AnalyticsError;

namespace {

// The live route names a market outside the tables as no instrument of the station.
std::string live_root(const std::string& raw) {
  try {
    return analytics_days::resolve_root(raw, "");
  } catch (const AnalyticsError& e) {
    if (e.code != "unknown_root") throw;
    std::string sentence(analytics_days::NOT_A_ROOT);
    sentence.replace(sentence.find("%s"), 2, e.root);
    throw AnalyticsError(404, "unknown_root", sentence, e.root);
  }
}

}  // namespace

// The handlers share one shape: a checked block parses the arguments, then tests the seat, and a
// refusal ends the request before any data is read. They capture this, so the App must outlive the
// router's use of them.
void App::register_analytics_window_routes() {
  const auto own_page = guard::own_page_checker(bound_host);

  router
      .get("/api/analytics/days",
           [this](http::Request& req) -> http::Task<http::Response> {
             std::string root, tf;
             int64_t days = 0, row_ticks = 0;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_PARAMS);
               // The root is resolved before the seat and consent checks so that their refusals
               // can carry it.
               root = analytics_days::resolve_root(ra::query_text(req, "root"), ra::query_text(req, "symbol"));
               days = analytics_days::int_arg("days", ra::query_text(req, "days"), analytics_days::DEFAULT_DAYS);
               row_ticks = analytics_days::int_arg("row_ticks", ra::query_text(req, "row_ticks"), 0);
               analytics_days::check_args(days, row_ticks);
               tf = analytics_days::tf_arg(ra::query_text(req, "tf"));
               const std::string account = session_user_of(req);
               ra::seat_check(account, current_account(), root);
               if (!tv_consent->granted(account))
                 throw AnalyticsError(403, "consent", routes_consent::tv_consent_needed("Analytics"), root);
             });
             if (refused) co_return std::move(*refused);
             const double va = analytics->value_area_pct();
             const std::pair<int, DaysBytes> got =
                 co_await analytics_days_answer(root, static_cast<int>(days), row_ticks, va, tf);
             // Status and bytes come ready from analytics_days_answer; null bytes become an empty
             // body under the same status.
             co_return ra::analytics_bytes(got.second ? *got.second : std::string(), got.first);
           })
      .check_first(own_page);

  router
      .get("/api/analytics/live",
           [this](http::Request& req) -> http::Response {
             std::string root;
             int64_t after = 0;
             std::string account;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_LIVE_PARAMS);
               root = live_root(ra::query_text(req, "root"));
               after = analytics_days::int_arg("after", ra::query_text(req, "after"), 0);
               account = session_user_of(req);
               ra::seat_check(account, current_account(), root);
             });
             if (refused) return std::move(*refused);
             return ra::analytics_bytes(ra::analytics_json(analytics->live_answer(root, after, account)));
           })
      .check_first(own_page);

  router
      .get("/api/analytics/options",
           [this](http::Request& req) -> http::Task<http::Response> {
             std::string root, account;
             int64_t from = 0;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_OPTIONS_PARAMS);
               root = analytics_days::resolve_root(ra::query_text(req, "root"), "");
               from = ra::non_negative_arg(req, "from");
               account = session_user_of(req);
               ra::seat_check(account, current_account(), root);
             });
             if (refused) co_return std::move(*refused);
             OptionsReader::PriceAt price;
             // Without an underlying, the switch, the consent check and the demand note are all
             // skipped, and price stays empty.
             const bool underlying = options_reader.root_key && options_reader.root_key(root).has_value();
             if (underlying) {
               // Being switched off is an ordinary answer with available false, not an error. It
               // is tested before consent, so nobody is asked to agree to data that is off.
               if (!settings.flag("options_enabled")) {
                 const json off = {{"ok", true},
                                   {"root", root},
                                   {"available", false},
                                   {"reason", std::string(ra::OPTIONS_SWITCHED_OFF)}};
                 co_return ra::analytics_bytes(ra::analytics_json(off));
               }
               if (!analytics->cboe_allowed(account))
                 co_return ra::analytics_error(
                     AnalyticsError(403, "consent_cboe", std::string(ra::CBOE_CONSENT_NEEDED), root));
               // Demand is noted only after consent has passed, so a refused request registers
               // none.
               if (options_reader.note_demand) options_reader.note_demand(root);
               price = fut_price_at_for(root);
             }
             // A market without an underlying gets the service's own answer, fetched nowhere.
             auto body = [read = options_reader.payload_for, root, from, price]() -> http::Response {
               try {
                 // Throwing here sends a missing service through the same catch as a failed read.
                 // The log gets the full message, while the client sees only the error type.
                 if (!read) throw std::runtime_error("no option service");
                 return ra::analytics_bytes(ra::analytics_json(read(root, from, price)));
               } catch (const std::exception& e) {
                 log::get("qzv.options")->error("options {}: answer failed\n{}: {}", root, ra::error_type(e), e.what());
                 return ra::analytics_error(AnalyticsError(
                     500, "internal", "the option data could not be read (" + ra::error_type(e) + ")", root));
               }
             };
             http::Response out = co_await tasks::on_worker(pool, std::move(body));
             co_return out;
           })
      .check_first(own_page);

  router
      .get("/api/analytics/news",
           [this](http::Request& req) -> http::Task<http::Response> {
             std::string root, account;
             int64_t from = 0, to = 0;
             auto refused = ra::checked([&] {
               ra::analytics_query(req, ra::ANALYTICS_NEWS_PARAMS);
               root = analytics_days::resolve_root(ra::query_text(req, "root"), "");
               from = ra::non_negative_arg(req, "from");
               to = ra::non_negative_arg(req, "to");
               account = session_user_of(req);
               ra::seat_check(account, current_account(), root);
             });
             if (refused) co_return std::move(*refused);
             // A bound of 0 is no bound.
             if (news && news->markers) news->markers->note_demand(root, from, to);
             // The day ranges come from TradingView candles: only with that consent.
             const bool ranges = tv_consent->granted(account);
             // This copy of the shared pointer travels with the worker job and keeps the parts
             // alive until it finishes.
             std::shared_ptr<AnalyticsParts> parts = analytics;
             auto body = [read = news_events_payload_for, parts, root, from, to, ranges]() -> http::Response {
               try {
                 if (!read) throw std::runtime_error("no news marker service");
                 // days stays null without consent, so the markers are still built, only without
                 // the day ranges. With consent but nothing seen for the root, get falls back to
                 // the list it already holds.
                 json days = nullptr;
                 if (ranges) {
                   const std::shared_ptr<const DaysSeen> seen = parts->lookup(root);
                   days = parts->day_ranges.get(root, seen ? seen->body : nullptr);
                 }
                 return ra::analytics_bytes(ra::analytics_json(read(root, from, to, days)));
               } catch (const std::exception& e) {
                 log::get("qzv.news")->error("news events {}: answer failed\n{}: {}", root, ra::error_type(e),
                                             e.what());
                 return ra::analytics_error(AnalyticsError(
                     500, "internal", "the news markers could not be built (" + ra::error_type(e) + ")", root));
               }
             };
             http::Response out = co_await tasks::on_worker(pool, std::move(body));
             co_return out;
           })
      .check_first(own_page);
}

}  // namespace qzv::app
