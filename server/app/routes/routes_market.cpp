/*
 * Serves the market data, news, template and alert routes of the station. Registration packs the
 * dependencies into one shared context that the handlers capture; a handler resolves the symbol,
 * reads its query with defaults, and answers from the live state or hands a job to the thread
 * pool. Results go back as JSON, and bad input leaves as an HttpError with its status. The
 * handlers that change something run the own-page check before anything else. Optional services
 * such as news and crypto are hooks that may be empty, and the routes then answer with fixed
 * substitutes.
 */
#include "app/routes/routes_market.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "app/profiles.hpp"
#include "app/series_lookup.hpp"
#include "app/tasks.hpp"
#include "core/sessions.hpp"
#include "market/analytics_bars.hpp"
#include "market/hub_primitives.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::routes_market {

using http::HttpError;
using http::Request;
using http::Response;
using http::Task;

namespace {

// Pads to two digits, so 7 gives "07".
std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Python-like truthiness of a setting that is not type-checked.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// A text field of a JSON body: a string as it stands, missing or null as empty,
// anything else as its JSON text.
std::string body_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json_out::compact(*it);
}

// The body of a state-changing JSON route: the own-page check has run before.
const json& json_body_of(Request& req) {
  if (!http::has_json_content_type(req)) throw HttpError(422, std::string(http::DETAIL_BODY_CONTENT_TYPE));
  json body = json_out::parse_or_discarded(req.body, false);
  if (body.is_discarded()) throw HttpError(422, std::string(http::DETAIL_BODY_NOT_JSON));
  if (!body.is_object()) throw HttpError(422, std::string(http::DETAIL_BODY_NOT_OBJECT));
  req.json_body = std::move(body);
  return req.json_body;
}

// A store write that failed (a full or unwritable disk): 503 with the store's
// reason, never the bare server error.
template <class F>
auto stored(std::string_view what, F fn) {
  try {
    return fn();
  } catch (const store::StoreError& e) {
    throw HttpError(503, std::string(what) + " could not be written: " + e.what());
  }
}

// An alert's contract: a text of 1 to 64 characters. The roster is not asked (a
// contract that is not connected yet may be meant).
constexpr size_t ALERT_SYMBOL_MAX = 64;
constexpr std::string_view ALERT_SYMBOL_TEXT = "symbol must be a text of 1 to 64 characters";
constexpr std::string_view ALERT_PRICE_TEXT = "price must be a finite number above 0";

// The tick an alert's price is counted in: the contract's when the station has
// it, else its root's, else the finest of the instrument table.
double alert_tick(hub::Hub& hub, const std::string& symbol) {
  if (auto st = hub.resolve(symbol); st && st->tick_size() > 0) return st->tick_size();
  if (const auto* spec = config::find_instrument(pyfmt::upper_ascii(hub::root_of(symbol))); spec && spec->tick_size > 0)
    return spec->tick_size;
  double finest = 0;
  for (const auto& spec : config::INSTRUMENTS())
    if (spec.tick_size > 0 && (finest == 0 || spec.tick_size < finest)) finest = spec.tick_size;
  return finest > 0 ? finest : 1.0;
}

// Accepts a JSON number or a text that is a number as a whole: " 21850.25 " is read, "21850.25x"
// is not, since stod stops at the x and fewer characters are used than the text has. Infinity and
// NaN give nothing, and a value stod cannot represent throws and ends the same way. The sign is
// left to the caller.
std::optional<double> read_price(const json& v) {
  if (v.is_number() && !v.is_boolean()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = pyfmt::strip(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const double d = std::stod(s, &used);
    if (used != s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "%s" of a marker's number: whole numbers without a fraction, others as repr.
std::string num_text(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return pyfmt::float_repr(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return json_out::compact(v);
}

// Uses the zone of the server process, not the exchange's. Floor division keeps times before 1970
// right: -1 ms belongs to second -1, where plain division would give 0.
std::string local_time_of_day(int64_t ts_ms) {
  const std::time_t secs = static_cast<std::time_t>(pyfmt::floor_div(ts_ms, int64_t{1000}));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec);
}

// The time of the latest data, or the wall clock while the symbol has received none. Replayed or
// delayed data is thus measured against its own time.
int64_t data_clock(const hub::SymbolState& st) {
  return st.last_update() > 0 ? st.last_update() : st.wall_now();
}

}  // namespace

// The order of the checks matters: once both ends are positive and to_ms is capped, the
// subtraction cannot overflow, and from_ms is bounded as well because it is smaller. A span of
// exactly MAX_RANGE_MS passes.
std::pair<int64_t, int64_t> validate_range(int64_t from_ms, int64_t to_ms) {
  if (from_ms <= 0 || to_ms <= 0) throw HttpError(400, "mode=range needs from_ms and to_ms in epoch ms");
  if (from_ms >= to_ms) throw HttpError(400, "from_ms has to be older than to_ms");
  if (to_ms > MAX_EPOCH_MS) throw HttpError(400, "to_ms is not a plausible epoch ms timestamp");
  if (to_ms - from_ms > MAX_RANGE_MS) throw HttpError(400, "the range spans more than 366 days");
  return {from_ms, to_ms};
}

// Zero means "not given", so two zeros switch the band off and a single zero is refused. Negative
// prices are allowed, as some contracts can trade below zero: -40 to -30 is a valid band.
// Comparisons with NaN are false, which is why the finite check has to come first.
std::pair<double, double> validate_price_band(double price_from, double price_to) {
  if (!std::isfinite(price_from) || !std::isfinite(price_to))
    throw HttpError(400, "price_from/price_to have to be finite");
  if (price_from == 0.0 && price_to == 0.0) return {0.0, 0.0};
  if (price_from == 0.0 || price_to == 0.0) throw HttpError(400, "price_from and price_to have to be given together");
  if (price_from >= price_to) throw HttpError(400, "price_from has to be below price_to");
  return {price_from, price_to};
}

// Reads a list such as "1-9,10-49,50-" into the pairs 1 to 9, 10 to 49, and 50 with an upper end
// of 0. A single number without a dash also gets 0 as its upper end. An empty item is an error, so
// an empty text or a trailing comma gives 400.
std::vector<analytics::SizeRange> parse_size_ranges(std::string_view text) {
  std::vector<analytics::SizeRange> out;
  // Accepts an optional sign and digits with blanks around them. The digit test comes first
  // because stoll would stop quietly at the first other character; after it, the remaining failure
  // is a number too large for 64 bits, which is caught.
  auto read_whole = [](const std::string& s, int64_t& v) {
    const std::string t = pyfmt::strip(s);
    if (t.empty()) return false;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return false;
    try {
      v = std::stoll(t);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  };
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string item(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Splits at the first dash. A text that starts with one, such as "-5", has an empty lower end
    // and is refused.
    const size_t dash = item.find('-');
    const std::string lo_text = dash == std::string::npos ? item : item.substr(0, dash);
    const std::string hi_text = dash == std::string::npos ? "" : item.substr(dash + 1);
    analytics::SizeRange r;
    if (!read_whole(lo_text, r.lo)) throw HttpError(400, "bad range '" + item + "'");
    if (pyfmt::strip(hi_text).empty()) {
      r.hi = 0;
    } else if (!read_whole(hi_text, r.hi)) {
      throw HttpError(400, "bad range '" + item + "'");
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The surplus is cut after the loop, so a malformed fifth item still fails the request although
  // it would not have been used.
  if (out.size() > 4) out.resize(4);
  return out;
}

std::string flow_text(const json& events) {
  if (events.empty()) return std::string(FLOW_NO_EVENTS);
  std::string text;
  for (const auto& e : events) {
    const std::string kind = e.contains("k") && e["k"].is_string() ? e["k"].get<std::string>() : "";
    // The default for events without a kind and for kinds not named below.
    std::string word = "BIG TRADE";
    if (kind == "abs") word = "ABSORPTION";
    else if (kind == "init") word = "INITIATIVE";
    else if (kind == "stop") word = "STOP RUN";
    else if (kind == "sweep") word = "SWEEP";
    // The sign gives the side: above zero is a buy, below is a sell, and zero or a missing value
    // shows as "?".
    const double s = e.contains("s") && e["s"].is_number() ? e["s"].get<double>() : 0.0;
    const std::string side = s > 0 ? "BUY" : (s < 0 ? "SELL" : "?");
    const int64_t ts = e.contains("ts") && e["ts"].is_number() ? e["ts"].get<int64_t>() : 0;
    std::string line = local_time_of_day(ts) + "  " + word + " " + side + " | " + num_text(e.value("q", json(0))) +
                       " @ " + num_text(e.value("p", json(0)));
    if (e.contains("n") && e["n"].is_number()) line += " x" + std::to_string(e["n"].get<int64_t>());
    // A range needs both ends; an event with just one of them is printed without it.
    if (e.contains("lo") && e.contains("hi") && !e["lo"].is_null() && !e["hi"].is_null())
      line += " range " + num_text(e["lo"]) + "-" + num_text(e["hi"]);
    if (e.contains("ice") && truthy(e["ice"])) line += " [iceberg]";
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

// Zero is what the route passes when the query names no window, and it selects the configured
// value. An explicit number has to lie between 1 and the maximum, so a negative one is refused and
// not taken for "not given".
int64_t dom_window_minutes(const config::Settings& settings, int64_t minutes) {
  if (minutes == 0) return config::tunable_int(settings, "dom_history_minutes", DOM_HISTORY_MINUTES_DEFAULT);
  if (minutes < 1 || minutes > DOM_HISTORY_MAX_MINUTES)
    throw HttpError(400, "minutes has to be between 1 and " + std::to_string(DOM_HISTORY_MAX_MINUTES));
  return minutes;
}

// Turns the payload into text here instead of leaving that to the caller. The route runs this
// function in the pool, so the costly serialising of a large history stays off the request's
// thread too.
Response dom_history_response(const hub::SymbolState& state, int64_t window_minutes) {
  json body = state.dom_payload(window_minutes, DOM_HISTORY_MAX_COLS);
  // The window used is written into the answer, so a client that sent none learns which one
  // applied.
  body["minutes"] = window_minutes;
  Response r;
  r.body = json_out::compact(body);
  r.content_type = "application/json";
  return r;
}

// Maps the settings' snake_case keys to the names the client reads. Values pass through with their
// JSON type; the tunable ones get a default here for when the setting gives none.
json settings_block(const config::Settings& s, double frame_rate) {
  // Sends an unset text setting as "" so the client does not have to handle null for it.
  auto text_or_empty = [&](std::string_view key) {
    json v = s.get(key);
    return v.is_null() ? json("") : v;
  };
  json presets = json::array();
  for (auto p : config::SESSION_OPEN_PRESETS) presets.push_back(std::string(p));
  return {{"valueAreaPct", s.get("value_area_pct")},
          {"imbalanceRatio", s.get("imbalance_ratio")},
          {"imbalanceMinDiff", s.get("imbalance_min_diff")},
          {"bigTradeMode", s.get("big_trade_mode")},
          {"bigTradeMin", s.get("big_trade_min")},
          {"bigTradeIntensity", s.get("big_trade_intensity")},
          {"tapeSpeedSeconds", s.get("tape_speed_seconds")},
          {"tapeSpeedBars", s.get("tape_speed_bars")},
          {"speedSymbol", text_or_empty("speed_symbol")},
          {"mEffortLength", s.get("m_effort_length")},
          {"mEffortThreshold", s.get("m_effort_threshold")},
          {"depthLevels", s.get("depth_levels")},
          {"historyDays", s.get("history_days")},
          {"historyAutoReloadS", config::tunable_int(s, "history_auto_reload_s", 20)},
          {"maxTicksPerSymbol", s.get("max_ticks_per_symbol")},
          {"sessionOpen", s.get("session_open")},
          {"sessionOpenPresets", presets},
          {"profileOpen", text_or_empty("profile_open")},
          {"profileOpenEffective", profiles::profile_open_time(s)},
          {"profileOpenPresets", presets},
          {"vwap2Minutes", s.get("vwap2_minutes")},
          {"newsMinImpact", s.get("news_min_impact")},
          {"frameHz", config::tunable_int(s, "frame_hz", 60)},
          {"frameHzActual", pyfmt::round_to(frame_rate, 1)},
          {"domColumnMs", config::tunable_int(s, "dom_column_ms", 500)},
          {"domHistoryMinutes", config::tunable_int(s, "dom_history_minutes", DOM_HISTORY_MINUTES_DEFAULT)}};
}

// Describes the crypto feed for the status route. Hooks that are not set count as not connected,
// not allowed and no pairs.
json crypto_block(const config::Settings& s, const CryptoHooks& h) {
  const json enabled = s.get("crypto_enabled");
  const bool on = truthy(enabled);
  const bool connected = h.connected ? h.connected() : false;
  // Consent is reported only while the feed is switched on; when it is off, the hook is not even
  // asked.
  const bool consent = on && (h.allowed ? h.allowed() : false);
  std::string message;
  // The first matching case wins, so an existing connection is reported as live even if the
  // setting has been turned off meanwhile. Switched on but not allowed gives the request for
  // consent, and allowed but not connected gives the retry text.
  if (connected) message = "live from Binance public streams";
  else if (!on) message = "crypto feed is off";
  else if (!consent)
    message =
        "crypto data comes from Binance - it loads once you allow that (feed badge of a crypto chart, or the Binance "
        "tile in the Dashboard)";
  else message = "no connection to Binance - retrying";
  // The setting is returned as stored, which need not be a boolean, while the choice of message
  // used its truthiness.
  return {{"enabled", enabled},
          {"connected", connected},
          {"consent", consent},
          {"source", "binance"},
          {"pairs", h.pairs ? h.pairs() : 0},
          {"message", message}};
}

// ---- routes ---------------------------------------------------------------------

namespace {

// What the handlers share. The hub, store, settings and pool are plain pointers and are not owned,
// so they have to outlive the router. Coroutines take the shared pointer by value, which keeps the
// context alive while they are suspended; the request comes by reference and has to last until the
// handler is done.
struct Ctx {
  MarketRouteDeps d;
  // Falls back to the system time, so a test can inject a clock and get repeatable answers from
  // the status, clock and news routes.
  int64_t now() const { return d.clock ? d.clock() : hub::now_ms(); }
  hub::Hub& hub() const { return *d.hub; }
  config::Settings& settings() const { return *d.settings; }
  boost::asio::thread_pool& pool() const { return *d.pool; }
};
using CtxPtr = std::shared_ptr<const Ctx>;

Task<Response> templates_list_route(CtxPtr c, Request& req) {
  const std::string kind = req.query.str_or("kind", "");
  store::Store* st = c->d.store;
  // Named: a temporary inside the co_await expression is miscompiled by GCC 12.
  auto job = [st, kind] { return st->list_templates(kind.empty() ? std::nullopt : std::optional<std::string>(kind)); };
  // The handler is suspended while the store works. The job holds copies of what it needs, not
  // references to the request's query.
  auto rows = co_await app::on_worker(c->pool(), job);
  json list = json::array();
  for (auto& r : rows) list.push_back(std::move(r));
  co_return Response::json({{"templates", std::move(list)}});
}

Task<Response> template_load_route(CtxPtr c, Request& req) {
  const std::string kind = req.path_params.req_str("kind");
  const std::string name = req.path_params.req_str("name");
  store::Store* st = c->d.store;
  auto job = [st, name, kind] { return st->load_template(name, kind); };
  auto payload = co_await app::on_worker(c->pool(), job);
  // The store reports a missing template as an empty result, not as an exception, so the 404 is
  // made here.
  if (!payload) throw HttpError(404, "template not found");
  co_return Response::json({{"name", name}, {"kind", kind}, {"payload", *payload}});
}

Task<Response> template_save_route(CtxPtr c, Request& req) {
  // Comes before the body is read, so a foreign page learns nothing about whether its body was
  // well formed.
  c->d.own_page(req);
  const json& body = json_body_of(req);
  const std::string name = pyfmt::strip(body_text(body, "name"));
  if (name.empty()) throw HttpError(400, "name is required");
  // The load and delete routes take the name as one segment of the path, which a slash would
  // split.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    throw HttpError(400, "the name must not contain / or \\");
  std::string kind = body_text(body, "kind");
  if (kind.empty()) kind = "workspace";
  auto it = body.find("payload");
  // The iterator points into the JSON kept in the request, and the payload is copied into the job
  // below, so the worker does not touch the request.
  if (it == body.end() || !it->is_object()) throw HttpError(400, "payload must be an object");
  store::Store* st = c->d.store;
  auto job = [st, name, payload = *it, kind] {
    // The wrapper sits inside the job because the store throws there, on the worker.
    return stored("the template", [&] { return st->save_template(name, payload, kind); });
  };
  const int64_t id = co_await app::on_worker(c->pool(), job);
  co_return Response::json({{"ok", true}, {"id", id}, {"name", name}, {"kind", kind}});
}

Task<Response> template_delete_route(CtxPtr c, Request& req) {
  c->d.own_page(req);
  store::Store* st = c->d.store;
  const std::string name = req.path_params.req_str("name");
  const std::string kind = req.path_params.req_str("kind");
  auto job = [st, name, kind] { return stored("the template", [&] { return st->delete_template(name, kind); }); };
  const bool ok = co_await app::on_worker(c->pool(), job);
  // The store's result is passed on with status 200, also when it is false.
  co_return Response::json({{"ok", ok}});
}

Task<Response> alerts_list_route(CtxPtr c, Request&) {
  store::Store* st = c->d.store;
  auto job = [st] { return st->list_alerts(false); };
  auto rows = co_await app::on_worker(c->pool(), job);
  json list = json::array();
  for (auto& r : rows) list.push_back(std::move(r));
  co_return Response::json({{"alerts", std::move(list)}});
}

Task<Response> alert_add_route(CtxPtr c, Request& req) {
  c->d.own_page(req);
  const json& body = json_body_of(req);
  auto sit = body.find("symbol");
  // Has to come before body_text, which would turn the number 123 into the symbol "123". A missing
  // or null symbol passes here and is then reported as required.
  if (sit != body.end() && !sit->is_null() && !sit->is_string()) throw HttpError(400, std::string(ALERT_SYMBOL_TEXT));
  const std::string symbol = pyfmt::strip(body_text(body, "symbol"));
  if (symbol.empty()) throw HttpError(400, "symbol is required");
  // Measured after blanks are stripped, so padding does not count towards the 64.
  if (pyfmt::cp_len(symbol) > ALERT_SYMBOL_MAX) throw HttpError(400, std::string(ALERT_SYMBOL_TEXT));
  auto pit = body.find("price");
  // Covers a missing field and an unreadable one alike; both are answered as not numeric.
  std::optional<double> price = pit == body.end() ? std::nullopt : read_price(*pit);
  if (!price) throw HttpError(400, "price must be numeric");
  // The bound the market state puts on prints: a tick count that stays exact.
  if (!(*price > 0) || *price > hub::MAX_TICK_LEVEL * alert_tick(*c->d.hub, symbol))
    throw HttpError(400, std::string(ALERT_PRICE_TEXT));
  // An absent or empty direction means "cross".
  std::string direction = body_text(body, "direction");
  if (direction.empty()) direction = "cross";
  const std::string note = body_text(body, "note");
  // Queued in the store: the id comes at once, the row follows on its writer.
  const int64_t id = stored("the alert", [&] { return c->d.store->add_alert(symbol, *price, direction, note); });
  co_return Response::json({{"ok", true}, {"id", id}});
}

Task<Response> alert_delete_route(CtxPtr c, Request& req) {
  c->d.own_page(req);
  const int64_t id = req.path_params.req_int("alert_id");
  store::Store* st = c->d.store;
  auto job = [st, id] { return stored("the alert", [&] { return st->delete_alert(id); }); };
  const bool ok = co_await app::on_worker(c->pool(), job);
  co_return Response::json({{"ok", ok}});
}

// Returns the bars of a timeframe. The series pointer is used right after the co_await that
// delivered it, with no further suspension in which the series could change underneath.
Task<Response> series_route(CtxPtr c, Request& req) {
  auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
  const std::string tf = req.query.str_or("tf", "1m");
  const int64_t limit = req.query.int_or("limit", 1500);
  const int64_t footprint = req.query.int_or("footprint", 600);
  series::Series* s = co_await series_lookup::series_for(*st, tf, c->pool());
  // The query allows 64-bit numbers, but snapshot takes int. Clamping turns 5000000000 into
  // 2147483647, where a plain cast could give a negative or unrelated number.
  auto clamp_int = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  json out = s->snapshot(clamp_int(limit), clamp_int(footprint));
  out["symbol"] = st->symbol;
  out["meta"] = st->meta;
  co_return Response::json(out);
}

// Gathers the query into one value that can be copied into a pool job, then picks one of three
// ways: several profiles, the running session profile, or one computed from the prints.
Task<Response> profile_route(CtxPtr c, Request& req) {
  const auto& qp = req.query;
  // Two spellings of the same wish: hour_current as a flag, or which=running in any case and with
  // blanks around it.
  const bool hour_current =
      qp.bool_or("hour_current", false) || pyfmt::lower_ascii(pyfmt::strip(qp.str_or("which", ""))) == "running";
  auto st = series_lookup::require_state(c->hub(), qp.req_str("symbol"));
  profiles::ProfileQuery q;
  q.mode = qp.str_or("mode", "session");
  q.days = qp.int_or("days", 3);
  q.from_ms = qp.int_or("from_ms", 0);
  q.to_ms = qp.int_or("to_ms", 0);
  q.group = qp.int_or("group", 1);
  q.value_area = qp.float_or("va", 0.0);
  // Zero or no value selects the configured value area, and 70 percent if the setting is missing.
  if (q.value_area == 0.0) q.value_area = c->settings().number("value_area_pct", 70.0);
  q.min_size = qp.int_or("min_size", 0);
  q.max_size = qp.int_or("max_size", 0);
  std::tie(q.price_from, q.price_to) = validate_price_band(qp.float_or("price_from", 0.0), qp.float_or("price_to", 0.0));
  q.hour_current = hour_current;
  // from_ms and to_ms matter in range mode, so other modes do not fail on odd values there.
  if (q.mode == "range") validate_range(q.from_ms, q.to_ms);
  // Both clocks are handed over, since the latest data can lie well behind the wall clock, for
  // example at a weekend.
  q.now = data_clock(*st);
  q.wall = st->wall_now();
  q.open = profiles::profile_open_time(c->settings());
  const double tick = st->tick_size();

  // Answered before the check for known modes and with a different shape: a list under "profiles"
  // instead of one profile.
  if (q.mode == "multiple") {
    // Holds the state by its shared pointer and the query by value, so both outlast the wait in
    // the pool even if the hub drops the symbol. The inner lambda may capture by reference because
    // it runs within the job.
    auto job = [st, q, tick] {
      return st->run_guarded([&](const market::PrintSnapshot& snap) { return profiles::multiple_profiles(snap.view(), tick, q); });
    };
    json profiles = co_await app::on_worker(c->pool(), job);
    co_return Response::json({{"profiles", std::move(profiles)}, {"tickSize", tick}, {"mode", "multiple"}});
  }
  if (!profiles::known_profile_mode(q.mode)) throw HttpError(400, "unknown profile mode '" + q.mode + "'");
  const bool band = q.price_from != 0.0 || q.price_to != 0.0;
  // Refused whichever open time applies, because the running session profile below has no means of
  // limiting itself to a band.
  if (q.mode == "session" && band) throw HttpError(400, "a price band needs a tick based mode, not session");
  // The running profile is kept for the session_open setting. With another profile_open, session
  // mode goes on to the pool and is computed from the prints like the tick based modes.
  if (q.mode == "session" && q.open == c->settings().str("session_open")) {
    // The running session profile answers at once, without a walk over the prints.
    json out = st->session_profile_payload(q.value_area);
    out["mode"] = q.mode;
    out["openTime"] = q.open;
    co_return Response::json(out);
  }
  auto job = [st, q, tick] {
    return st->run_guarded([&](const market::PrintSnapshot& snap) { return profiles::profile_payload(snap.view(), tick, q); });
  };
  json out = co_await app::on_worker(c->pool(), job);
  co_return Response::json(out);
}

// Computes the effort figures over a series, by default of the timeframe R40. Parameters are taken
// from the query, then from the settings, then from the defaults of the parameter struct.
Task<Response> meffort_route(CtxPtr c, Request& req) {
  auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
  const std::string tf = req.query.str_or("tf", "R40");
  const int64_t length = req.query.int_or("length", 0);
  const double threshold = req.query.float_or("threshold", 0.0);
  series::Series* s = co_await series_lookup::series_for(*st, tf, c->pool());
  analytics::MEffortParams p;
  // Zero means "not given". The clamp keeps the length between 1 and 100000, so -5 becomes 1 and
  // the cast to int cannot overflow.
  p.length = static_cast<int>(
      std::clamp<int64_t>(length != 0 ? length : c->settings().integer("m_effort_length", p.length), 1, 100000));
  p.threshold = threshold != 0.0 ? threshold : c->settings().number("m_effort_threshold", p.threshold);
  co_return Response::json(analytics::to_json(analytics::m_effort(*s, p)));
}

// Splits the delta of the bars by trade size. The walk is done in the pool, on a copy of the
// series.
Task<Response> deltaranges_route(CtxPtr c, Request& req) {
  auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
  const std::string tf = req.query.str_or("tf", "1m");
  const std::string ranges_text = req.query.str_or("ranges", std::string(DEFAULT_DELTA_RANGES));
  const int64_t limit = req.query.int_or("limit", 400);
  series::Series* s = co_await series_lookup::series_for(*st, tf, c->pool());
  auto ranges = parse_size_ranges(ranges_text);
  // The live series can take new prints while the worker reads, so the job gets its own copy.
  // There is none while the series is being rebuilt, and the client is then asked to try again
  // with a 503.
  std::shared_ptr<const series::Series> copy = st->series_copy(s->tf());
  if (!copy) throw HttpError(503, "the series of " + s->tf() + " is being rebuilt - try again");
  // Raised to zero before the cast, because -1 as a size_t would be the largest possible count.
  const size_t lim = static_cast<size_t>(std::max<int64_t>(0, limit));
  auto job = [st, copy, ranges, lim] { return analytics::to_json(st->delta_ranges(*copy, ranges, lim)); };
  json out = co_await app::on_worker(c->pool(), job);
  co_return Response::json(out);
}

Task<Response> domhistory_route(CtxPtr c, Request& req) {
  auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
  // Checked before the job starts, so a bad window is answered with 400 without using the pool.
  const int64_t window = dom_window_minutes(c->settings(), req.query.int_or("minutes", 0));
  auto job = [st, window] { return dom_history_response(*st, window); };
  Response r = co_await app::on_worker(c->pool(), job);
  co_return r;
}

// Asks the news service to load again and reports how it stands afterwards.
Task<Response> news_refresh_route(CtxPtr c, Request& req) {
  c->d.own_page(req);
  bool ok = false;
  if (c->d.news.refresh) {
    auto refresh = c->d.news.refresh;
    const bool loaded = co_await refresh();
    ok = loaded;
  }
  // Read after the refresh has finished, so status and count describe its result. Without a news
  // service the answer is still a 200, with ok false, the fixed status and a count of 0.
  const std::string status = c->d.news.status ? c->d.news.status() : std::string(NEWS_ABSENT_STATUS);
  const int64_t count = c->d.news.count ? c->d.news.count() : 0;
  co_return Response::json({{"ok", ok}, {"status", status}, {"count", count}});
}

// The bars' start of the parallel lists in the stats answer: the time at index i belongs to the
// row at index i, because both are built from the same span.
json bar_ts(std::span<const series::Bar> bars) {
  json ts = json::array();
  for (const auto& b : bars) ts.push_back(b.ts);
  return ts;
}

// Returns the figures of the newest bars, oldest of them first.
Task<Response> stats_route(CtxPtr c, Request& req) {
  auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
  const std::string tf = req.query.str_or("tf", "1m");
  // At least one bar is asked for, so zero and negative counts act as 1 and the cast below cannot
  // turn into a huge number.
  const int64_t count = std::max<int64_t>(1, req.query.int_or("count", 30));
  series::Series* s = co_await series_lookup::series_for(*st, tf, c->pool());
  auto bars = s->bars();
  // Limits the request to what exists: with 10 bars and a count of 30 the span starts at 0, with
  // 500 bars it starts at 470. Without this the subtraction below would wrap round.
  const size_t take = std::min<size_t>(bars.size(), static_cast<size_t>(count));
  auto newest = bars.subspan(bars.size() - take);
  json rows = json::array();
  const double tick = st->tick_size();
  for (const auto& b : newest) rows.push_back(analytics::to_json(analytics::bar_stats(b, tick)));
  co_return Response::json({{"symbol", st->symbol}, {"tf", s->tf()}, {"rows", std::move(rows)}, {"ts", bar_ts(newest)}});
}

}  // namespace

// Adds the routes to the router. The five required dependencies are checked once here, so handlers
// use them without testing; the other hooks are tested where they are called.
void register_market_routes(http::Router& router, MarketRouteDeps deps) {
  if (!deps.hub || !deps.store || !deps.settings || !deps.pool || !deps.own_page)
    throw std::invalid_argument("register_market_routes needs hub, store, settings, pool and own_page");
  auto c = std::make_shared<const Ctx>(Ctx{std::move(deps)});

  // Reads the time once for the exchange clock. A caller may supply whole crypto and settings
  // blocks; otherwise they are built here from the settings and the hooks.
  router.get("/api/status", [c](Request&) {
    json out = c->hub().status();
    const int64_t now = c->now();
    out["clock"] = sessions::exchange_clock(now);
    out["crypto"] = c->d.crypto_block ? c->d.crypto_block() : crypto_block(c->settings(), c->d.crypto);
    out["news"] = {{"status", c->d.news.status ? c->d.news.status() : std::string(NEWS_ABSENT_STATUS)},
                   {"count", c->d.news.count ? c->d.news.count() : 0}};
    out["settings"] = c->d.settings_block ? c->d.settings_block()
                                          : settings_block(c->settings(), c->d.frame_rate ? c->d.frame_rate() : 0.0);
    return Response::json(out);
  });

  // The same preset list goes out under two keys, so clients that read either name are served.
  router.get("/api/symbols", [c](Request&) {
    json presets = json::array();
    for (auto p : config::TIMEFRAME_PRESETS) presets.push_back(std::string(p));
    return Response::json({{"symbols", c->hub().roster()},
                           {"timeframes", presets},
                           {"timeframePresets", presets},
                           {"timeframeLimits", config::timeframe_limits()}});
  });

  // Coroutine handlers are wrapped in http::Handler, while the short routes return their response
  // directly. The captured context pointer is passed by value into the coroutine, which then holds
  // its own share.
  router.get("/api/series", http::Handler([c](Request& req) { return series_route(c, req); }));
  router.get("/api/profile", http::Handler([c](Request& req) { return profile_route(c, req); }));

  // The open time is taken from the query, then the session_open setting, then the built-in
  // default. A text of blanks counts as not given. The setting passes through the same HH:MM check
  // as the query.
  router.get("/api/levels", [c](Request& req) {
    auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
    std::string open = pyfmt::strip(req.query.str_or("open", ""));
    if (open.empty()) open = c->settings().str("session_open", std::string(config::SESSION_OPEN));
    // An open time that is no "HH:MM" would fail deep in the session arithmetic.
    if (!profiles::is_hhmm(open)) throw HttpError(400, "open has to be an exchange time HH:MM");
    return Response::json(st->levels_payload(open));
  });

  router.get("/api/meffort", http::Handler([c](Request& req) { return meffort_route(c, req); }));
  router.get("/api/deltaranges", http::Handler([c](Request& req) { return deltaranges_route(c, req); }));

  router.get("/api/bigtrades", [c](Request& req) {
    auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
    int64_t threshold = req.query.int_or("threshold", 0);
    const int64_t limit = req.query.int_or("limit", 500);
    // Zero selects the threshold in force for the symbol, and the answer reports the one actually
    // used.
    if (threshold == 0) threshold = st->big_threshold();
    // The snapshot keeps its own name because the view refers to it; it has to live until the
    // search is done.
    const market::PrintSnapshot snap = st->prints();
    const market::PrintView v = snap.view();
    // Searches the prints from index 0 to the end. A negative limit is raised to 0 before it
    // becomes an unsigned count.
    auto rows = analytics::big_trades(v, threshold, 0, v.size(), static_cast<size_t>(std::max<int64_t>(0, limit)),
                                      st->tunables().big_trade_max);
    return Response::json({{"threshold", threshold},
                           {"trades", analytics::to_json(rows)},
                           {"mode", c->settings().get("big_trade_mode")},
                           {"intensity", c->settings().get("big_trade_intensity")}});
  });

  router.get("/api/flow", [c](Request& req) {
    auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
    // At least 1 and at most FLOW_EVENTS_MAX, so zero or a negative limit still gives one event if
    // there is one.
    const int64_t limit = std::clamp<int64_t>(req.query.int_or("limit", 12), 1, FLOW_EVENTS_MAX);
    const auto& markers = st->big_trades();
    json events = json::array();
    // Walks from the back of the marker list, so the last one added comes first in both the events
    // and the text.
    for (auto it = markers.rbegin(); it != markers.rend() && static_cast<int64_t>(events.size()) < limit; ++it)
      events.push_back(*it);
    // Has to be built before the events are moved into the answer; afterwards the list would be
    // empty and the text would claim that there are none.
    std::string text = flow_text(events);
    return Response::json(
        {{"symbol", st->symbol}, {"threshold", st->big_threshold()}, {"events", std::move(events)}, {"text", text}});
  });

  router.get("/api/stats", http::Handler([c](Request& req) { return stats_route(c, req); }));

  router.get("/api/tape", [c](Request& req) {
    auto st = series_lookup::require_state(c->hub(), req.query.req_str("symbol"));
    // Negative limits become 0 instead of reaching the tape with a meaning of their own.
    const int64_t limit = std::max<int64_t>(0, req.query.int_or("limit", 500));
    auto [count, rows] = st->tape_slice(-1, limit);
    return Response::json(
        {{"symbol", st->symbol}, {"count", count}, {"rows", std::move(rows)}, {"bigThreshold", st->big_threshold()}});
  });

  // The forecast routes of their own module follow here in the route table.
  if (c->d.forecast_routes) c->d.forecast_routes(router);

  router.get("/api/domhistory", http::Handler([c](Request& req) { return domhistory_route(c, req); }));

  router.get("/api/clock", [c](Request&) { return Response::json(sessions::exchange_clock(c->now())); });

  router.get("/api/news", [c](Request& req) {
    const std::string root = req.query.str_or("root", "");
    const int64_t hours = req.query.int_or("hours", 72);
    // With a service present its payload is the whole answer. The substitute below still reports
    // the configured alert minutes, impact and currencies, so the client can show them.
    if (c->d.news.payload) return Response::json(c->d.news.payload(root, hours));
    // No calendar service: a calendar that holds no events.
    return Response::json({{"events", json::array()},
                           {"consent", false},
                           {"status", NEWS_ABSENT_STATUS},
                           {"fetchedAt", 0},
                           {"alertMinutes", c->settings().get("news_alert_minutes")},
                           {"minImpact", c->settings().get("news_min_impact")},
                           {"currencies", c->settings().get("news_currencies")},
                           {"now", c->now()}});
  });

  router.get("/api/news/next", [c](Request& req) {
    const std::string root = req.query.str_or("root", "");
    // Without a service the answer is a success with a null event, not an error.
    if (c->d.news.next_event) return Response::json(c->d.news.next_event(root));
    return Response::json({{"ok", true}, {"source", "builtin"}, {"event", nullptr}});
  });

  router.post("/api/news/refresh", http::Handler([c](Request& req) { return news_refresh_route(c, req); }));

  // The template and alert routes reach the file: their store calls run in the
  // pool, never on the loop.
  router.get("/api/templates", http::Handler([c](Request& req) { return templates_list_route(c, req); }));
  // Kind and name together identify a template, here and for the delete, so one name can be used
  // again under another kind.
  router.get("/api/templates/{kind}/{name}", http::Handler([c](Request& req) { return template_load_route(c, req); }));
  router.post("/api/templates", http::Handler([c](Request& req) { return template_save_route(c, req); }));
  router.del("/api/templates/{kind}/{name}", http::Handler([c](Request& req) { return template_delete_route(c, req); }));
  router.get("/api/alerts", http::Handler([c](Request& req) { return alerts_list_route(c, req); }));
  router.post("/api/alerts", http::Handler([c](Request& req) { return alert_add_route(c, req); }));
  router.del("/api/alerts/{alert_id}", http::Handler([c](Request& req) { return alert_delete_route(c, req); }));
}

}  // namespace qzv::routes_market
