/*
 * Feeds live market data to browser windows over WebSocket. A connection is admitted, greeted with
 * a hello message and then served by a receive loop for its commands, while separate calls push
 * frames, statuses and settings to the registered windows. Choosing a contract and timeframe leads
 * to a full snapshot, which sets the window's cursors; later frames carry what has moved past
 * those cursors. Three fields on the client tie the paths together: `sending` keeps a snapshot and
 * a frame from overlapping, `gen` lets a snapshot overtaken by a newer selection be thrown away,
 * and `pending` holds a request until serve_pending can start it.
 */
#include "app/stream.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <stdexcept>

#include "ai/ai_bridge.hpp"
#include "http/guard.hpp"
#include "app/series_lookup.hpp"
#include "core/config.hpp"
#include "core/sessions.hpp"
#include "market/analytics_bars.hpp"
#include "market/domhistory.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "market/hub_state.hpp"
#include "market/series.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::stream {

namespace asio = boost::asio;
using hub::SymbolState;

namespace {

// A send that failed: the window is gone; the receive loop ends with it.
struct Disconnected : std::runtime_error {
  Disconnected() : std::runtime_error("the connection is closed") {}
};

json message(std::string_view type) {
  json m = json::object();
  m["type"] = type;
  return m;
}

json error_message(std::string text) {
  json m = message("error");
  m["message"] = std::move(text);
  return m;
}

json quote_json(const hub::Quote& q) {
  return {{"bid", q.bid},           {"ask", q.ask},   {"bidSize", q.bid_size}, {"askSize", q.ask_size},
          {"last", q.last},         {"lastSize", q.last_size}, {"ts", q.ts}};
}

// Without a book the reply keeps the usual shape, with two empty sides and ts 0, so a reader of
// the snapshot needs no separate case for a missing one.
json depth_json(const SymbolState& s) {
  const json& d = s.depth();
  if (d.is_object()) return d;
  return {{"bids", json::array()}, {"asks", json::array()}, {"ts", 0}};
}

// A missing or non-numeric ts reads as 0. frame_base sends depth when this value is above the
// client's cursor, so a book without a timestamp does not get past a cursor of 0.
int64_t depth_ts(const SymbolState& s) {
  const json& d = s.depth();
  if (d.is_object() && d.contains("ts") && d["ts"].is_number()) return d["ts"].get<int64_t>();
  return 0;
}

int64_t marker_ts(const json& m) {
  if (!m.is_object()) return 0;
  auto it = m.find("ts");
  return it != m.end() && it->is_number() ? it->get<int64_t>() : 0;
}

bool contains(const std::vector<std::string>& keys, const std::string& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

bool any_in(const std::vector<std::string>& applied, const std::vector<std::string>& group) {
  return std::any_of(applied.begin(), applied.end(), [&](const std::string& k) { return contains(group, k); });
}

// Turns an unset value into an empty string, so the key is present as text in the settings block
// instead of null.
json setting_or_empty(const config::Settings& s, std::string_view key) {
  json v = s.get(key);
  return v.is_null() ? json("") : v;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The test for whether a contract can be shown: subscribe_op, serve_pending and handover_target
// pass over one that has no ticks.
bool has_prints(const SymbolState& s) { return s.tick_count() > 0; }

// The struct's own defaults serve as the fallback, so an absent setting leaves the analytics
// default in place.
analytics::MEffortParams meffort_params(const config::Settings& s) {
  analytics::MEffortParams p;
  p.length = static_cast<int>(s.integer("m_effort_length", p.length));
  p.threshold = s.number("m_effort_threshold", p.threshold);
  return p;
}

// Send tasks are free coroutines taking their arguments as parameters.
Task<void> send_frame_text_task(std::shared_ptr<bool> alive, Stream* stream, ClientPtr client, std::string text) {
  bool ok = co_await client->ws->send_text(std::move(text));
  // The flag is cleared before `alive` is looked at because the client is owned by this task's
  // pointer, whereas the stream may have been destroyed during the send. The stream pointer may be
  // used only when `alive` still reads true.
  client->sending = false;
  if (!ok && *alive) stream->drop(*client);
}

// One text is shared by several windows without copying it for each. `status` says which kind of
// message it is: a status releases sending_status when done, while a settings broadcast leaves
// that flag alone because it never took it.
Task<void> send_shared_task(std::shared_ptr<bool> alive, Stream* stream, ClientPtr client,
                            std::shared_ptr<const std::string> text, bool status) {
  bool ok = co_await client->ws->send_shared(std::move(text));
  if (status) client->sending_status = false;
  if (!ok && *alive) stream->drop(*client);
}

// Runs detached, and a detached completion ignores exceptions, so a failed build would leave no
// trace if it were not logged here. The caller must have set `sending`; resnapshot clears it.
Task<void> resnapshot_task(std::shared_ptr<bool> alive, Stream* stream, ClientPtr client) {
  try {
    co_await stream->resnapshot(client);
  } catch (const std::exception& e) {
    if (*alive) log::get("qzv.stream")->warn("snapshot for {} failed: {}", client->symbol.value_or("?"), e.what());
  }
}

}  // namespace

// Keys whose change makes settings_op rebuild the series and queue new snapshots.
const std::vector<std::string>& SERIES_SETTINGS() {
  static const std::vector<std::string> v{"vwap2_minutes"};
  return v;
}
// Keys that alter which trades count as big; after a change settings_op refreshes the threshold of
// each state and rebuilds it.
const std::vector<std::string>& BIG_TRADE_SETTINGS() {
  static const std::vector<std::string> v{"big_trade_max", "big_trade_min", "big_trade_mode", "big_trade_intensity"};
  return v;
}
// Keys that define the DOM grid's column width and time span; they go through
// reconfigure_dom_grids instead of a series rebuild.
const std::vector<std::string>& DOM_GRID_SETTINGS() {
  static const std::vector<std::string> v{"dom_column_ms", "dom_history_minutes"};
  return v;
}
// Keys whose change is also announced to the other windows, not just to the one that made it.
const std::vector<std::string>& SHARED_SETTINGS() {
  static const std::vector<std::string> v{"speed_symbol", "tape_speed_bars", "tape_speed_seconds"};
  return v;
}

// Follows Python's notion of truth: null, 0, an empty string and an empty container are false. A
// non-empty string is true whatever it says, so the text "false" or "0" counts as on. A null
// pointer stands for a missing key and is false.
bool truthy(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// Returns the bars from the cursor onward, with the cursor's own bar included because it may have
// changed since it was sent. With bars at 100, 200 and 300 and a cursor of 200, the result is the
// bars at 200 and 300. A limit of 0 means no cap.
json bars_since(const series::Series& s, int64_t cursor, size_t limit) {
  json out = json::array();
  auto bars = s.bars();
  const size_t n = bars.size();
  if (n == 0) return out;
  size_t start;
  if (cursor <= 0) {
    // No cursor yet: start with the last two bars, or with the single one there is.
    start = n >= 2 ? n - 2 : 0;
  } else {
    auto it = std::lower_bound(bars.begin(), bars.end(), cursor,
                               [](const series::Bar& b, int64_t c) { return b.ts < c; });
    // A cursor beyond the last bar makes lower_bound return the end; the clamp to n - 1 then still
    // yields the last bar. It also keeps n - start below from reaching zero.
    start = std::min(static_cast<size_t>(it - bars.begin()), n - 1);
  }
  // Over the limit the oldest bars are given up. With n = 10, start = 2 and limit = 5, start
  // becomes 5 and bars 5 to 9 are sent.
  if (limit > 0 && n - start > limit) start = n - limit;
  for (size_t i = start; i < n; ++i) out.push_back(s.bar_payload(static_cast<int64_t>(i)));
  return out;
}

Stream::Stream(StreamDeps deps) : deps_(std::move(deps)), alive_(std::make_shared<bool>(true)) {
  // Hub, settings and pool are dereferenced without further checks elsewhere, so a missing one is
  // refused here. The hooks and clocks are optional and are tested where they are used.
  if (!deps_.hub || !deps_.settings || !deps_.pool) throw std::invalid_argument("stream needs hub, settings and pool");
}

// Send tasks still in flight hold their own reference to this flag and read it before they touch
// the stream.
Stream::~Stream() { *alive_ = false; }

int64_t Stream::wall() const { return deps_.wall_ms ? deps_.wall_ms() : hub::now_ms(); }

// Seconds on a clock that does not jump when the system time is set; maybe_push_orders uses it to
// space its pushes. Timestamps that go to clients come from wall() instead.
double Stream::mono() const {
  if (deps_.mono_s) return deps_.mono_s();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Stream::spawn(Task<void> task) { asio::co_spawn(deps_.loop, std::move(task), asio::detached); }

// Finds the client by address and does nothing if it is already gone, so several failed sends for
// one window can each call this. The erase shifts the list, which is why the loops that start
// sends walk a copy of clients_.
void Stream::drop(const Client& client) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const ClientPtr& c) { return c.get() == &client; });
  if (it == clients_.end()) return;
  clients_.erase(it);
  if (on_count) on_count(clients_.size());
}

// ---- admission and greeting -----------------------------------------------------------

bool Stream::admit(const http::Request& req) const {
  // A page of another site must neither read the stream nor send settings: the
  // upgrade passes the same Host, Origin and fetch-site checks as the state routes.
  try {
    guard::own_page_only(req, deps_.bound_host);
  } catch (const http::HttpError&) {
    // A failed page check becomes a plain refusal, so the caller has one result to handle.
    return false;
  }
  const std::string token = deps_.settings->str("auth_token");
  // An empty auth_token switches this check off. Otherwise the token must come in the query
  // string, and a missing one is refused like a wrong one.
  if (!token.empty()) {
    const std::string* given = req.query.find("token");
    if (!given || !crypto::ct_equal(*given, token)) return false;
  }
  if (deps_.login_required && deps_.login_required()) {
    auto cookie = req.cookie(guard::SESSION_COOKIE_NAME);
    // When a login is required, a missing session_user hook refuses the connection just as a
    // missing or unknown cookie does.
    if (!cookie || !deps_.session_user || !deps_.session_user(*cookie)) return false;
  }
  return true;
}

// Consent reads as false while the feed is disabled, whatever the hook would answer. The message
// is picked in order: connected, switched off, consent missing, and last retrying. An enabled feed
// with consent but no connection therefore reports the retry text.
json Stream::crypto_block() const {
  const config::Settings& s = *deps_.settings;
  const bool enabled = truthy(&static_cast<const json&>(s.get("crypto_enabled")));
  const bool connected = deps_.hooks.crypto_connected && deps_.hooks.crypto_connected();
  const bool consent = enabled && deps_.hooks.crypto_consent && deps_.hooks.crypto_consent();
  std::string msg;
  if (connected) msg = "live from Binance public streams";
  else if (!enabled) msg = "crypto feed is off";
  else if (!consent)
    msg = "crypto data comes from Binance - it loads once you allow that (feed badge of a crypto chart, or the "
          "Binance tile in the Dashboard)";
  else msg = "no connection to Binance - retrying";
  return {{"enabled", s.get("crypto_enabled")}, {"connected", connected}, {"consent", consent},
          {"source", "binance"}, {"pairs", deps_.hooks.crypto_pairs ? deps_.hooks.crypto_pairs() : 0},
          {"message", msg}};
}

// Collects the settings under the names the browser reads. It is sent in the hello message, in the
// reply to a settings command and in settings broadcasts, so a key added here reaches all three.
json Stream::settings_block() const {
  const config::Settings& s = *deps_.settings;
  json presets = json::array();
  for (auto p : config::SESSION_OPEN_PRESETS) presets.push_back(std::string(p));
  const double rate = deps_.frame_rate ? deps_.frame_rate() : 0.0;
  json b = json::object();
  b["valueAreaPct"] = s.get("value_area_pct");
  b["imbalanceRatio"] = s.get("imbalance_ratio");
  b["imbalanceMinDiff"] = s.get("imbalance_min_diff");
  b["bigTradeMode"] = s.get("big_trade_mode");
  b["bigTradeMin"] = s.get("big_trade_min");
  b["bigTradeIntensity"] = s.get("big_trade_intensity");
  b["tapeSpeedSeconds"] = s.get("tape_speed_seconds");
  b["tapeSpeedBars"] = s.get("tape_speed_bars");
  b["speedSymbol"] = setting_or_empty(s, "speed_symbol");
  b["mEffortLength"] = s.get("m_effort_length");
  b["mEffortThreshold"] = s.get("m_effort_threshold");
  b["depthLevels"] = s.get("depth_levels");
  b["historyDays"] = s.get("history_days");
  b["historyAutoReloadS"] = config::tunable_int(s, "history_auto_reload_s", 20);
  b["maxTicksPerSymbol"] = s.get("max_ticks_per_symbol");
  b["sessionOpen"] = s.get("session_open");
  b["sessionOpenPresets"] = presets;
  b["profileOpen"] = setting_or_empty(s, "profile_open");
  b["profileOpenEffective"] = deps_.hooks.profile_open_time ? deps_.hooks.profile_open_time() : json(nullptr);
  b["profileOpenPresets"] = presets;
  b["vwap2Minutes"] = s.get("vwap2_minutes");
  b["newsMinImpact"] = s.get("news_min_impact");
  b["frameHz"] = config::tunable_int(s, "frame_hz", 60);
  // frameHz is the configured rate and this is what the frame_rate hook reports, to one decimal;
  // without the hook it is 0.
  b["frameHzActual"] = pyfmt::round_to(rate, 1);
  b["domColumnMs"] = config::tunable_int(s, "dom_column_ms", DOM_COLUMN_MS_DEFAULT);
  b["domHistoryMinutes"] = config::tunable_int(s, "dom_history_minutes", DOM_HISTORY_MINUTES_DEFAULT);
  return b;
}

// Carries what a window needs before it has chosen a contract, so it holds no bars or quotes. A
// missing news hook gives null, and an instrument without a group is filed under "Other".
json Stream::hello_payload(int64_t now) const {
  json presets = json::array();
  for (auto p : config::TIMEFRAME_PRESETS) presets.push_back(std::string(p));
  json instruments = json::object();
  for (const auto& spec : config::INSTRUMENTS())
    instruments[spec.root] = {{"label", spec.label}, {"exchange", spec.exchange},
                              {"group", spec.group.empty() ? std::string("Other") : spec.group}};
  json m = message("hello");
  m["serverStarted"] = deps_.server_started_ms;
  m["symbols"] = deps_.hub->roster(now);
  m["timeframes"] = presets;
  m["timeframePresets"] = presets;
  m["timeframeLimits"] = config::timeframe_limits();
  m["feed"] = deps_.hub->feed;
  m["crypto"] = crypto_block();
  m["clock"] = sessions::exchange_clock(now);
  m["settings"] = settings_block();
  m["news"] = deps_.hooks.news_payload ? deps_.hooks.news_payload() : json(nullptr);
  m["providers"] = ai_bridge::available_providers();
  m["instruments"] = instruments;
  return m;
}

// A false result means the client has already been dropped. Command handlers turn it into
// Disconnected so that the receive loop ends as well.
Task<bool> Stream::send_to(ClientPtr client, std::string text) {
  bool ok = co_await client->ws->send_text(std::move(text));
  if (!ok) drop(*client);
  co_return ok;
}

// Runs for the whole life of one connection: admission, accept, registration, hello, then
// commands. The admission check comes before accept, so a refused request is closed without ever
// becoming a client.
Task<void> Stream::websocket_endpoint(std::shared_ptr<http::WebSocket> ws) {
  if (!admit(ws->request())) {
    co_await ws->close(CLOSE_REFUSED);
    co_return;
  }
  if (!co_await ws->accept()) co_return;
  auto client = std::make_shared<Client>(ws);
  // The client is listed before the hello goes out, but it has no contract yet, so send_frames
  // passes over it.
  clients_.push_back(client);
  if (on_count) on_count(clients_.size());
  try {
    std::string hello = json_out::compact(hello_payload(wall()));
    if (co_await send_to(client, std::move(hello))) co_await receive_loop(client);
  } catch (const std::exception& e) {
    log::get("qzv.stream")->warn("websocket ended: {}", e.what());
  }
  if (*alive_) drop(*client);
}

// An empty result from receive ends the loop. Binary messages are ignored without a reply.
Task<void> Stream::receive_loop(ClientPtr client) {
  while (auto msg = co_await client->ws->receive()) {
    if (msg->binary) continue;
    const bool open = co_await handle_text(client, std::move(msg->data));
    if (!open) co_return;
  }
}

// Returns false only when the window can no longer be reached. Text that is not a JSON object is
// ignored and the connection stays open; a command that throws is answered with an error and the
// loop goes on.
Task<bool> Stream::handle_text(ClientPtr client, std::string text) {
  json parsed = json_out::parse_or_discarded(text);
  if (!parsed.is_object()) co_return true;
  // Taken now because `parsed` is moved into handle_op, and the error reply below still needs the
  // name.
  std::string op_name = parsed.contains("op") && parsed["op"].is_string() ? parsed["op"].get<std::string>() : "";
  // C++ does not allow co_await inside a catch handler, so the failure is noted here and the reply
  // is sent after the try block.
  bool failed = false;
  std::string why;
  try {
    co_await handle_op(client, std::move(parsed));
  } catch (const Disconnected&) {
    co_return false;
  } catch (const std::exception& e) {
    failed = true;
    why = e.what();
  }
  if (failed) {
    std::string reply = json_out::compact(error_message("op " + (op_name.empty() ? "None" : op_name) + " failed: " + why));
    const bool sent = co_await send_to(client, std::move(reply));
    co_return sent;
  }
  co_return true;
}

// ---- commands ---------------------------------------------------------------------------

Task<void> Stream::handle_op(ClientPtr client, json m) {
  auto reply = [](json msg) { return json_out::compact(msg); };
  // The DOM switch is a message of its own kind, marked by "cmd" and tested before "op". A message
  // without "on" switches the DOM off.
  if (m.contains("cmd") && m["cmd"] == "dom") {
    client->dom = truthy(m.contains("on") ? &m["on"] : nullptr);
    client->reset_dom_cursor();
    json a = message("dom");
    a["on"] = client->dom;
    a["colMs"] = config::tunable_int(*deps_.settings, "dom_column_ms", DOM_COLUMN_MS_DEFAULT);
    a["minutes"] = config::tunable_int(*deps_.settings, "dom_history_minutes", DOM_HISTORY_MINUTES_DEFAULT);
    std::string text = reply(a);
    if (!co_await send_to(client, std::move(text))) throw Disconnected();
    co_return;
  }
  const json* op = m.contains("op") ? &m["op"] : nullptr;
  // A message without a text op, like an unknown op name further down, gets no answer and is no
  // error.
  if (!op || !op->is_string()) co_return;
  const std::string name = op->get<std::string>();
  if (name == "sub") {
    co_await subscribe_op(client, std::move(m));
  } else if (name == "ping") {
    json a = message("pong");
    a["ts"] = wall();
    std::string text = reply(a);
    if (!co_await send_to(client, std::move(text))) throw Disconnected();
  } else if (name == "refresh") {
    // A snapshot still being built compares this counter when it resumes and gives up if it has
    // changed. snapshot_now then finds `sending` set and queues the refresh in `pending`, so the
    // window still gets a new snapshot.
    ++client->gen;
    co_await snapshot_now(client);
  } else if (name == "settings") {
    co_await settings_op(client, std::move(m));
  }
}

// Settles the timeframe first, then the contract. A contract with data is selected and its
// snapshot sent at once; otherwise the request is kept in `pending` and the window is told that
// there is no data yet.
Task<void> Stream::subscribe_op(ClientPtr client, json m) {
  std::string requested;
  if (m.contains("symbol") && !m["symbol"].is_null())
    requested = pyfmt::strip(m["symbol"].is_string() ? m["symbol"].get<std::string>() : m["symbol"].dump());
  std::string tf;
  bool bad_tf = false;
  std::string tf_error;
  try {
    const json* given = m.contains("tf") ? &m["tf"] : nullptr;
    // An absent, null or empty timeframe keeps the one the window already has.
    bool missing = !given || given->is_null() || (given->is_string() && given->get<std::string>().empty());
    tf = missing ? config::canonical_timeframe(client->tf) : config::canonical_timeframe(*given);
  } catch (const config::TimeframeError& e) {
    bad_tf = true;
    tf_error = e.what();
  }
  // A bad timeframe returns before select runs, so the window's current chart keeps going.
  if (bad_tf) {
    std::string text = json_out::compact(error_message(tf_error));
    if (!co_await send_to(client, std::move(text))) throw Disconnected();
    co_return;
  }
  auto state = deps_.hub->resolve(requested);
  if (!state || !has_prints(*state)) {
    // Clearing the contract stops the frames of the previous one. serve_pending retries the
    // remembered request and serves it once the contract has prints.
    select(*client, std::nullopt, tf);
    client->pending = std::make_pair(requested, tf);
    std::string note;
    const std::string root = pyfmt::upper_ascii(hub::root_of(requested));
    const config::InstrumentSpec* spec = config::find_instrument(root);
    // The feed is asked for data only if the root is a known instrument outside Binance and the
    // name does not end in " SIM" or " BMAP".
    if (spec && spec->exchange != "BINANCE" && !ends_with(requested, " SIM") && !ends_with(requested, " BMAP") &&
        deps_.hooks.request_root) {
      // The suffix picks the feed: "ES ATAS" asks atas, "ES MT5" asks mt5 and a bare "ES" asks nt,
      // each for root.
      std::string feed = ends_with(requested, " ATAS") ? "atas" : ends_with(requested, " MT5") ? "mt5" : "nt";
      auto asked = deps_.hooks.request_root(feed, root);
      note = co_await std::move(asked);
    }
    std::string text = "no data for " + (requested.empty() ? std::string("?") : requested) + " yet";
    if (!note.empty()) text += " - " + note;
    std::string out = json_out::compact(error_message(text));
    if (!co_await send_to(client, std::move(out))) throw Disconnected();
    co_return;
  }
  // This must come before snapshot_now, which stores a new request in `pending` when another send
  // is under way; clearing afterwards would lose it.
  client->pending.reset();
  select(*client, state->symbol, tf);
  co_await snapshot_now(client);
}

// Applies the values, does the rebuilds they call for, and only then answers, so the reply arrives
// after the new data is in place. Rejected values are reported one by one as errors ahead of the
// final reply.
Task<void> Stream::settings_op(ClientPtr client, json m) {
  // Missing or malformed values count as an empty set; the sender then gets the current settings
  // back with nothing applied.
  json values = m.contains("values") && m["values"].is_object() ? m["values"] : json::object();
  config::ApplyResult r = config::apply_settings(*deps_.settings, values, deps_.config_file);
  auto& pool = *deps_.pool;
  if (any_in(r.applied, SERIES_SETTINGS())) {
    std::function<void()> job = deps_.hooks.rebuild_for_settings;
    if (!job) {
      auto states = deps_.hub->states();
      // The list of states is captured by value, so the worker walks its own copy while the loop
      // goes on using the hub.
      job = [states] {
        for (auto& s : states) s->rebuild();
      };
    }
    // The snapshots are queued only after the worker has finished; queued earlier, they could be
    // served from the series as it was before the rebuild.
    co_await app::on_worker(pool, job);
    resnapshot_all();
  }
  if (any_in(r.applied, BIG_TRADE_SETTINGS())) {
    std::function<void()> job = deps_.hooks.rebuild_for_big_trades;
    if (!job) {
      auto states = deps_.hub->states();
      job = [states] {
        for (auto& s : states) {
          s->refresh_big_threshold();
          s->rebuild();
        }
      };
    }
    co_await app::on_worker(pool, job);
    resnapshot_all();
  }
  // The grids are touched only if one of their keys was applied, and new snapshots are queued only
  // if a grid really changed.
  if (any_in(r.applied, DOM_GRID_SETTINGS()) && reconfigure_dom_grids()) resnapshot_all();
  for (const auto& reason : r.rejected) {
    std::string text = json_out::compact(error_message("settings: " + reason));
    if (!co_await send_to(client, std::move(text))) throw Disconnected();
  }
  json block = settings_block();
  std::vector<std::string> shared;
  for (const auto& k : r.applied)
    if (contains(SHARED_SETTINGS(), k)) shared.push_back(k);
  // Other windows hear of the shared keys alone. The sender is skipped because its own reply below
  // lists everything that was applied.
  if (!shared.empty()) broadcast_settings(block, shared, client.get());
  json a = message("settings");
  a["applied"] = r.applied;
  a["settings"] = block;
  std::string text = json_out::compact(a);
  if (!co_await send_to(client, std::move(text))) throw Disconnected();
}

// Points a window at a contract, or at none, and forgets what it has been sent. An empty or absent
// timeframe keeps the current one. Nothing is sent from here: the caller has to start a snapshot
// or set `pending`.
void Stream::select(Client& c, std::optional<std::string> contract, std::optional<std::string> tf) {
  c.symbol = std::move(contract);
  if (tf && !tf->empty()) c.tf = *tf;
  c.bar_cursor = 0;
  c.tape_idx = -1;
  c.big_ts = 0;
  c.depth_ts = 0;
  c.speed_at = 0;
  c.reset_dom_cursor();
  // Makes a snapshot that is still being built for the former selection stop before it sends.
  ++c.gen;
  if (c.symbol && deps_.settings->flag("crypto_enabled") && deps_.hooks.request_deep_prints) {
    const std::string root = hub::root_of(*c.symbol);
    const config::InstrumentSpec* spec = config::find_instrument(pyfmt::upper_ascii(root));
    if (spec && spec->exchange == "BINANCE") {
      // The deep prints are an extra: a failed request is logged and the selection stands.
      try {
        deps_.hooks.request_deep_prints(root);
      } catch (const std::exception& e) {
        log::get("qzv.crypto")->info("deep prints request for {} failed: {}", *c.symbol, e.what());
      }
    }
  }
}

// ---- snapshots --------------------------------------------------------------------------

Task<series::Series*> Stream::series_for(std::shared_ptr<SymbolState> state, std::string tf) {
  // The one way routes and the stream get a series: built on a worker, installed
  // on the loop. The state stays alive through `state` while the build runs.
  series::Series* s = co_await series_lookup::series_for(*state, std::move(tf), *deps_.pool);
  co_return s;
}

// Builds the full picture of one contract and timeframe without waiting at any point, so its parts
// belong to the same moment on the loop. Hooks that are not set give null.
json Stream::snapshot_message(SymbolState& state, series::Series& s, const std::string& tf) {
  const config::Settings& cfg = *deps_.settings;
  const int64_t now = wall();
  // Starts SNAPSHOT_TAPE ticks before the end, or at 0 when there are fewer ticks than that.
  auto [n, tape] = state.tape_slice(std::max<int64_t>(0, static_cast<int64_t>(state.tick_count()) - SNAPSHOT_TAPE),
                                    SNAPSHOT_TAPE);
  (void)n;
  json big = json::array();
  for (const auto& b : state.big_trades()) big.push_back(b);
  json m = message("series");
  m["symbol"] = state.symbol;
  m["root"] = state.root;
  m["tf"] = tf;
  m["meta"] = state.meta;
  m["series"] = s.snapshot(SNAPSHOT_MAX_BARS, static_cast<int>(cfg.integer("max_footprint_bars", 0)));
  m["profile"] = state.session_profile_payload(cfg.number("value_area_pct", 70.0));
  m["levels"] = state.levels_payload(cfg.get("session_open").is_string()
                                         ? std::optional<std::string>(cfg.str("session_open"))
                                         : std::nullopt);
  m["tape"] = tape;
  m["big"] = big;
  m["bigThreshold"] = state.big_threshold();
  m["depth"] = depth_json(state);
  m["quote"] = quote_json(state.quote());
  m["speed"] = state.speed_payload(now);
  m["speedRef"] = deps_.hooks.speed_ref_payload ? deps_.hooks.speed_ref_payload(now) : json(nullptr);
  m["meffort"] = analytics::to_json(analytics::m_effort(s, meffort_params(cfg)));
  // A disabled forecast is marked as off, which tells it apart from the null of an absent hook.
  if (!cfg.flag("forecast_enabled")) m["fcast"] = {{"off", true}};
  else m["fcast"] = deps_.hooks.forecast_payload ? deps_.hooks.forecast_payload(state.symbol) : json(nullptr);
  m["feed"] = deps_.hub->feed;
  m["clock"] = sessions::exchange_clock(now);
  m["historyLoaded"] = state.hist.loaded;
  return m;
}

// The caller holds `sending`, so no frame moves the cursors meanwhile. A missing contract, state
// or series ends it quietly; a failed send throws Disconnected.
Task<void> Stream::send_snapshot(ClientPtr client, uint64_t generation) {
  // Copied because the client may choose another timeframe while the series is being built.
  const std::string tf = client->tf;
  if (!client->symbol) co_return;
  auto state = deps_.hub->find(*client->symbol);
  if (!state) co_return;
  series::Series* s = co_await series_for(state, tf);
  if (client->gen != generation) co_return;
  s = state->get_series(tf);  // the pointer may have moved while we waited
  if (!s) co_return;
  // The cursors are set in the same stretch as the message, with no wait between them, so the
  // first frame afterwards continues where this snapshot stops. A co_await in between could let
  // ticks in that neither one carries.
  client->tape_idx = static_cast<int64_t>(state->tick_count());
  client->bar_cursor = s->bars().empty() ? 0 : s->bars().back().ts;
  client->big_ts = state->big_trades().empty() ? 0 : marker_ts(state->big_trades().back());
  client->depth_ts = depth_ts(*state);
  std::string text = json_out::compact(snapshot_message(*state, *s, tf));
  if (!co_await client->ws->send_text(std::move(text))) throw Disconnected();
}

// Expects `sending` to be set and clears it whichever way the snapshot ends; a flag left standing
// would shut the window out of all further frames. A lost connection ends in drop, other errors go
// on to the caller.
Task<void> Stream::resnapshot(ClientPtr client) {
  bool gone = false;
  try {
    co_await send_snapshot(client, client->gen);
  } catch (const Disconnected&) {
    gone = true;
  } catch (...) {
    client->sending = false;
    throw;
  }
  client->sending = false;
  if (gone) drop(*client);
}

// Sends a snapshot now, or queues it if another snapshot or frame is on its way. The queued
// request names the root, which serve_pending resolves afresh.
Task<void> Stream::snapshot_now(ClientPtr client) {
  if (!client->symbol) co_return;
  if (client->sending) {
    client->pending = std::make_pair(hub::root_of(*client->symbol), client->tf);
    co_return;
  }
  client->sending = true;
  co_await resnapshot(client);
  // resnapshot handles a failed send by dropping the client instead of throwing, so its absence
  // from the list is how the receive path learns that the window is gone.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) throw Disconnected();
}

// Starts the snapshots that were waiting, be it for data, for a rebuild or for an earlier send to
// finish. A request that cannot be served yet stays in place for the next call.
void Stream::serve_pending() {
  auto copy = clients_;
  for (auto& c : copy) {
    if (!c->pending || c->sending) continue;
    auto state = deps_.hub->resolve(c->pending->first);
    if (!state || !has_prints(*state)) continue;
    std::string tf = c->pending->second;
    c->pending.reset();
    select(*c, state->symbol, tf);
    // Set before the task is started, not inside it, so that send_frames cannot slip a frame in
    // before the snapshot.
    c->sending = true;
    spawn(resnapshot_task(alive_, this, c));
  }
}

// Only queues; serve_pending does the sending. Windows without a contract keep whatever request
// they already have.
void Stream::resnapshot_all() {
  for (auto& c : clients_)
    if (c->symbol) c->pending = std::make_pair(hub::root_of(*c->symbol), c->tf);
}

// Matches by root, so windows on another contract of the same root get a new snapshot too.
void Stream::history_done(const std::string& contract) {
  const std::string root = hub::root_of(contract);
  for (auto& c : clients_)
    if (c->symbol && hub::root_of(*c->symbol) == root) c->pending = std::make_pair(root, c->tf);
}

bool Stream::reconfigure_dom_grids() {
  const int64_t col = config::tunable_int(*deps_.settings, "dom_column_ms", DOM_COLUMN_MS_DEFAULT);
  const int64_t minutes = config::tunable_int(*deps_.settings, "dom_history_minutes", DOM_HISTORY_MINUTES_DEFAULT);
  bool changed = false;
  // The call stands left of the `||` on purpose: the other way round, the first changed grid would
  // keep the remaining ones from being reconfigured.
  for (auto& s : deps_.hub->states()) changed = s->dom().reconfigure(col, minutes) || changed;
  if (!changed) return false;
  for (auto& c : clients_) c->reset_dom_cursor();
  return true;
}

// A window counts with its current timeframe if it shows this contract; failing that, its waiting
// request counts if it resolves to this contract.
std::set<std::string> Stream::subscribed_timeframes(const std::string& contract) const {
  std::set<std::string> out;
  for (const auto& c : clients_) {
    if (c->symbol && *c->symbol == contract) out.insert(c->tf);
    else if (c->pending) {
      auto st = deps_.hub->resolve(c->pending->first);
      if (st && st->symbol == contract) out.insert(c->pending->second);
    }
  }
  return out;
}

// ---- frames -------------------------------------------------------------------------------

std::shared_ptr<SymbolState> Stream::handover_target(const std::string& contract) const {
  // The root may by now resolve to a different contract than the one on screen. That one takes
  // over only once it has prints, so a window is not moved to an empty chart.
  auto owner = deps_.hub->resolve(hub::root_of(contract));
  if (owner && owner->symbol != contract && has_prints(*owner)) return owner;
  return nullptr;
}

// Gives the grid columns a window has not seen, or nothing if the grid is unchanged. Two marks
// work together: dom_ts is how far in time the window has got, and dom_rev finds columns behind
// that point that have changed since.
std::optional<json> Stream::dom_frame(SymbolState& state, Client& c) {
  auto& grid = state.dom();
  // A new generation means that the grid was set up anew and the window's old position no longer
  // applies.
  if (c.dom_gen != grid.generation()) {
    c.dom_gen = grid.generation();
    c.reset_dom_cursor();
  }
  const int64_t rev = grid.revision();
  if (rev == c.dom_rev && !c.dom_reset) return std::nullopt;
  // The previous revision is kept because touched_since needs it after the client's own has been
  // moved on.
  const int64_t seen = c.dom_rev;
  c.dom_rev = rev;
  std::vector<domhistory::DomColumn> cols = grid.columns_since(c.dom_ts);
  if (!c.dom_reset && c.dom_ts != 0) {
    auto older = grid.touched_since(seen, c.dom_ts, DOM_FRAME_MAX_COLS);
    // Older columns go in front to keep the list in time order; the cursor is taken from the last
    // element at the end.
    cols.insert(cols.begin(), older.begin(), older.end());
  }
  if (cols.size() > DOM_FRAME_MAX_COLS) {
    if (c.dom_reset) {
      // After a reset the newest columns matter most, so the surplus comes off the front.
      cols.erase(cols.begin(), cols.end() - DOM_FRAME_MAX_COLS);
    } else {
      // Otherwise the earlier columns are kept and the cursor stops at the last one sent, so the
      // rest can follow. The revision of -1 keeps the next frame from ending at the
      // unchanged-revision check.
      cols.resize(DOM_FRAME_MAX_COLS);
      c.dom_rev = -1;
    }
  }
  // A reset is sent even with no columns, so that the window hears of it.
  if (cols.empty() && !c.dom_reset) return std::nullopt;
  json p = {{"tick", grid.tick_size()}, {"colMs", grid.column_ms()}, {"cols", domhistory::columns_json(cols)}};
  if (c.dom_reset) {
    p["reset"] = true;
    c.dom_reset = false;
  }
  if (!cols.empty()) c.dom_ts = cols.back().ts;
  return p;
}

// Collects what is newer than the client's cursors and moves them forward, so a frame once built
// should be sent. Returns nothing when the contract has gone, another one takes over or the series
// is not built; a registered client then gets a snapshot or a waiting request instead. `source` is
// filled only along with a frame.
std::optional<json> Stream::frame_base(Client& c, int64_t now, bool slow, FrameSource& source) {
  auto self = std::find_if(clients_.begin(), clients_.end(), [&](const ClientPtr& p) { return p.get() == &c; });
  // The tasks need an owning pointer, which is looked up in the list. For a client that is not
  // listed no snapshot is started.
  ClientPtr cp = self != clients_.end() ? *self : nullptr;
  std::shared_ptr<SymbolState> state = c.symbol ? deps_.hub->find(*c.symbol) : nullptr;
  std::shared_ptr<SymbolState> target = c.symbol ? handover_target(*c.symbol) : nullptr;
  if (!state || target) {
    if (target) {
      select(c, target->symbol);
      if (cp) {
        c.sending = true;
        spawn(resnapshot_task(alive_, this, cp));
      }
    } else {
      // The contract is gone and nothing replaces it: wait under its root, so that serve_pending
      // picks the window up when data returns.
      std::string root = c.symbol ? hub::root_of(*c.symbol) : std::string();
      select(c, std::nullopt);
      c.pending = std::make_pair(root, c.tf);
    }
    return std::nullopt;
  }
  series::Series* s = state->get_series(c.tf);
  if (!s) {
    if (cp) {
      c.sending = true;
      spawn(resnapshot_task(alive_, this, cp));
    }
    return std::nullopt;
  }
  json f = message("frame");
  f["ts"] = now;
  f["symbol"] = state->symbol;
  f["tf"] = c.tf;
  f["quote"] = quote_json(state->quote());
  const int64_t dts = depth_ts(*state);
  if (dts > c.depth_ts) {
    f["depth"] = state->depth();
    c.depth_ts = dts;
  }
  // Speed is sent on a slow beat or once SPEED_INTERVAL_MS has passed since the last time, not
  // with each frame.
  if (slow || now - c.speed_at >= SPEED_INTERVAL_MS) {
    f["speed"] = state->speed_payload(now);
    if (deps_.hooks.speed_ref_payload) {
      json ref = deps_.hooks.speed_ref_payload(now);
      if (!ref.is_null()) f["speedRef"] = std::move(ref);
    }
    c.speed_at = now;
  }
  if (!s->bars().empty()) {
    json bars = bars_since(*s, c.bar_cursor);
    if (!bars.empty()) {
      f["bars"] = bars;
      // The cursor rests on the last bar, not after it, so that bar is sent again next time with
      // its latest values.
      c.bar_cursor = s->bars().back().ts;
    }
  }
  auto [n, rows] = state->tape_slice(c.tape_idx < 0 ? -1 : c.tape_idx);
  if (!rows.empty()) f["tape"] = rows;
  c.tape_idx = static_cast<int64_t>(n);
  json big = json::array();
  const auto& big_times = state->big_trade_times();
  const auto& trades = state->big_trades();
  // Times and trades are parallel lists; the loop stops at the shorter one. Only trades strictly
  // later than the cursor are taken.
  for (size_t i = 0; i < big_times.size() && i < trades.size(); ++i)
    if (big_times[i] > c.big_ts) big.push_back(trades[i]);
  if (!big.empty()) {
    c.big_ts = marker_ts(big.back());
    f["big"] = std::move(big);
  }
  if (c.dom) {
    if (auto d = dom_frame(*state, c)) f["dom"] = std::move(*d);
  }
  source = FrameSource{state, s};
  return f;
}

// The costlier blocks that need not be in each frame. A disabled forecast is left out here, while
// the snapshot marks it as off.
json Stream::slow_blocks(SymbolState& state, series::Series& s, int64_t now) {
  const config::Settings& cfg = *deps_.settings;
  json f = json::object();
  f["levels"] = state.levels_payload(cfg.get("session_open").is_string()
                                         ? std::optional<std::string>(cfg.str("session_open"))
                                         : std::nullopt);
  f["profile"] = state.session_profile_payload(cfg.number("value_area_pct", 70.0));
  f["feed"] = deps_.hub->feed;
  f["clock"] = sessions::exchange_clock(now);
  f["meffort"] = analytics::to_json(analytics::m_effort(s, meffort_params(cfg)));
  if (cfg.flag("forecast_enabled"))
    f["fcast"] = deps_.hooks.forecast_payload ? deps_.hooks.forecast_payload(state.symbol) : json(nullptr);
  return f;
}

// Builds a whole frame as one JSON object. send_frames reaches the same content by joining texts,
// which lets windows on the same chart share the slow part.
std::optional<json> Stream::build_frame(Client& c, int64_t now, bool slow) {
  FrameSource source;
  auto f = frame_base(c, now, slow, source);
  if (f && slow) {
    json blocks = slow_blocks(*source.state, *source.series, now);
    for (auto& [k, v] : blocks.items()) (*f)[k] = std::move(v);
  }
  return f;
}

void Stream::send_frame_text(ClientPtr client, std::string text) {
  // Set before the task runs, so that the next round of frames already sees this window as busy.
  client->sending = true;
  spawn(send_frame_text_task(alive_, this, std::move(client), std::move(text)));
}

// Sends one frame to each window that has a contract and is not busy. An error in one window is
// collected for the caller and the others still get theirs.
std::vector<std::string> Stream::send_frames(int64_t now, bool slow) {
  std::vector<std::string> errors;
  if (slow) {
    // A new beat: every window is owed the once-a-second blocks, built afresh.
    slow_tails_.clear();
    for (auto& c : clients_) c->slow_due = true;
  }
  // Time spent on slow blocks during this call, added up over all windows and checked by
  // slow_tail.
  double building_s = 0.0;
  auto copy = clients_;
  for (auto& c : copy) {
    // A busy window is skipped with its cursors untouched, so its next frame also covers what it
    // missed.
    if (c->sending || !c->symbol) continue;
    try {
      FrameSource source;
      auto f = frame_base(*c, now, slow, source);
      if (!f) continue;
      std::string text;
      try {
        text = json_out::compact(*f);
      } catch (const std::exception& e) {
        log::get("qzv.stream")->warn("frame for {} not serialisable: {}", c->symbol.value_or("?"), e.what());
        continue;
      }
      if (c->slow_due) {
        if (auto tail = slow_tail(source, c->tf, now, building_s)) {
          // The closing brace goes and the tail brings its own: {"a":1} with the tail ,"b":2}
          // becomes {"a":1,"b":2}. slow_due stays set if there was no tail, so the next frame
          // tries again.
          text.pop_back();
          text += *tail;
          c->slow_due = false;
        }
      }
      send_frame_text(c, std::move(text));
    } catch (const std::exception& e) {
      errors.push_back("frame error for " + c->symbol.value_or("None") + ": " + e.what());
    }
  }
  return errors;
}

// Gives the slow blocks as text ready to append, built once per contract and timeframe and reused
// until send_frames clears the store on the next slow beat. Returns null when the time budget is
// used up. The first build in a call always goes ahead, since nothing has been spent yet.
const std::string* Stream::slow_tail(const FrameSource& source, const std::string& tf, int64_t now,
                                     double& building_s) {
  const std::string key = source.state->symbol + "|" + tf;
  auto tail = slow_tails_.find(key);
  if (tail != slow_tails_.end()) return &tail->second;
  // Many contracts and timeframes at once would stall the frame that builds them
  // all; past the budget the rest are built on the next frames, so every window
  // still gets them once a beat, a frame or a few later.
  if (building_s > 0.0 && building_s >= slow_budget_s) return nullptr;
  const auto started = std::chrono::steady_clock::now();
  std::string blocks = json_out::compact(slow_blocks(*source.state, *source.series, now));
  building_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // An empty object is just "{}", two characters, and would leave a stray comma in the frame.
  if (blocks.size() <= 2) return nullptr;
  blocks.front() = ',';  // "{...}" becomes ",..." to follow the frame's own keys
  return &slow_tails_.emplace(key, std::move(blocks)).first->second;
}

// ---- status and settings ------------------------------------------------------------------

json Stream::status_payload(int64_t now) const {
  json m = message("status");
  m["ts"] = now;
  m["feed"] = deps_.hub->feed;
  m["crypto"] = crypto_block();
  m["symbols"] = deps_.hub->roster(now);
  m["clock"] = sessions::exchange_clock(now);
  return m;
}

// Sends the status to all windows that are not still waiting for the previous one. With routing or
// paper trading active each window gets its own text with the trading block for its contract;
// otherwise they share a single text.
void Stream::broadcast_status(int64_t now) {
  if (clients_.empty()) return;
  const auto& h = deps_.hooks;
  json base = status_payload(now);
  const bool nt_route = h.route && h.route() == "nt";
  const bool routed = nt_route || (h.armed && h.armed(now));
  if (routed && h.router_status_block) base["routing"] = h.router_status_block(now);
  if (h.ai_alert) {
    json a = h.ai_alert();
    if (!a.is_null()) base["aiAlert"] = std::move(a);
  }
  // Notes which order view goes out with this status, for maybe_push_orders, which asks the same
  // object whether a push is due.
  if (nt_route && h.order_view_key) order_push_.sent(h.order_view_key());
  const bool active = routed || (h.paper_touched && h.paper_touched());
  std::shared_ptr<const std::string> shared;
  auto copy = clients_;
  for (auto& c : copy) {
    if (c->sending_status) continue;
    std::shared_ptr<const std::string> text;
    if (active) {
      json own = base;
      const std::string contract = c->symbol.value_or("");
      if (nt_route) own["trading"] = h.router_trading_block ? h.router_trading_block(contract, now) : json(nullptr);
      else own["trading"] = h.paper_status_block ? h.paper_status_block(contract, now) : json(nullptr);
      text = std::make_shared<const std::string>(json_out::compact(own));
    } else {
      // Serialised on first need and then reused for the remaining windows.
      if (!shared) shared = std::make_shared<const std::string>(json_out::compact(base));
      text = shared;
    }
    c->sending_status = true;
    spawn(send_shared_task(alive_, this, c, std::move(text), true));
  }
}

// Sends a status outside the regular rhythm when the order view calls for it, on the "nt" route
// only. Returns whether it did; order_push_ decides from the view's key and the monotonic time.
bool Stream::maybe_push_orders(int64_t now) {
  const auto& h = deps_.hooks;
  if (!h.route || h.route() != "nt" || !h.order_view_key) return false;
  std::string key = h.order_view_key();
  const double beat = mono();
  if (!order_push_.due(key, beat)) return false;
  broadcast_status(now);
  order_push_.pushed(std::move(key), beat);
  return true;
}

// Tells the windows which shared keys changed and gives them the complete settings block. `skip`
// is only compared by address, and null skips nobody. The sends do not take sending_status, so
// they do not hold back a status.
void Stream::broadcast_settings(const json& block, const std::vector<std::string>& keys, const Client* skip) {
  if (clients_.empty()) return;
  json m = message("settings");
  m["applied"] = keys;
  m["settings"] = block;
  auto text = std::make_shared<const std::string>(json_out::compact(m));
  auto copy = clients_;
  for (auto& c : copy)
    if (c.get() != skip) spawn(send_shared_task(alive_, this, c, text, false));
}

}  // namespace qzv::stream
