// The NinjaTrader bridge feed: listener, connection life, the market side of the
// protocol and the notes in the hub's feed status.
#include "bridge/bridge_feed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::bridge {

namespace asio = boost::asio;

namespace {

// The separator goes before each element but the first, so an empty list gives an empty string and
// a single element comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Contract names are compared by this key: the root upper-cased. Configured, announced and extra
// markets must all go through it, or the same market in another case would count twice.
std::string upper_root(std::string_view name) { return pyfmt::upper_ascii(hub::root_of(name)); }

// A null spec gives false here, so callers that want to refuse unknown roots test for null
// separately.
bool is_crypto_root(const config::InstrumentSpec* spec) { return spec && spec->exchange == "BINANCE"; }

bool is_default_root(std::string_view root) {
  return std::find(std::begin(NT8_DEFAULT_ROOTS), std::end(NT8_DEFAULT_ROOTS), root) != std::end(NT8_DEFAULT_ROOTS);
}

// Field readers of incoming messages: a required field that is missing or
// unreadable is an apply error.
const json* field(const json& m, const char* key) {
  auto it = m.find(key);
  // An explicit JSON null counts as absent: a required field sent as null raises "missing field",
  // an optional one takes its fallback.
  if (it == m.end() || it->is_null()) return nullptr;
  return &*it;
}

// Takes a JSON number or a text that is a number from end to end. Booleans are refused, unlike in
// int_of. `out` may have been written even when the result is false, so use it only after a true.
bool num_of(const json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return std::isfinite(out);
  }
  if (v.is_string()) {
    const std::string t = pyfmt::strip(v.get<std::string>());
    char* end = nullptr;
    out = std::strtod(t.c_str(), &end);
    // The end pointer must reach the terminator, so "12abc" fails; "nan" and "inf" are read by
    // strtod but stopped by the finite check.
    return !t.empty() && end && *end == '\0' && std::isfinite(out);
  }
  return false;
}

bool int_of(const json& v, int64_t& out) {
  // A whole number beyond int64 (18446744073709551615) must not wrap to a small one.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting a double outside the int64 range is undefined behaviour, so the limit sits a little
    // below 9223372036854775807.
    if (!std::isfinite(d) || std::abs(d) > 9.2e18) return false;
    // The cast cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2. The text "2.9" is refused
    // further down, because strtoll stops at the point.
    out = static_cast<int64_t>(d);
    return true;
  }
  if (v.is_string()) {
    const std::string t = pyfmt::strip(v.get<std::string>());
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value from an
    // earlier call would reject a good number.
    errno = 0;
    long long r = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || !end || *end != '\0' || errno) return false;
    out = r;
    return true;
  }
  // true and false read as 1 and 0; a caller for whom that makes no sense has to exclude booleans
  // itself, as apply_status does for `ts`.
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return true;
  }
  return false;
}

// Throws ApplyError for an absent or unreadable field. apply_parsed catches it and turns kind and
// text into the feed's error note, so the message is dropped and the connection goes on.
int64_t req_int(const json& m, const char* key) {
  const json* v = field(m, key);
  if (!v) throw ApplyError("missing field", std::string("'") + key + "' is required");
  int64_t out = 0;
  if (!int_of(*v, out)) throw ApplyError("bad value", std::string("'") + key + "' is not an integer: " + v->dump());
  return out;
}

double req_num(const json& m, const char* key) {
  const json* v = field(m, key);
  if (!v) throw ApplyError("missing field", std::string("'") + key + "' is required");
  double out = 0;
  if (!num_of(*v, out)) throw ApplyError("bad value", std::string("'") + key + "' is not a number: " + v->dump());
  return out;
}

// The fallback covers only an absent or null field. A value that is present but unreadable still
// throws, so garbage is not mistaken for "not sent".
double opt_num(const json& m, const char* key, double fallback) {
  const json* v = field(m, key);
  if (!v) return fallback;
  double out = 0;
  if (!num_of(*v, out)) throw ApplyError("bad value", std::string("'") + key + "' is not a number: " + v->dump());
  return out;
}

int64_t opt_int(const json& m, const char* key, int64_t fallback) {
  const json* v = field(m, key);
  if (!v) return fallback;
  int64_t out = 0;
  if (!int_of(*v, out)) throw ApplyError("bad value", std::string("'") + key + "' is not an integer: " + v->dump());
  return out;
}

// Gives the label used in error notes and so must not throw: a line that is no object yields its
// JSON kind, such as "array", and a missing, empty or non-text type yields "untyped".
std::string type_of(const json& m) {
  if (!m.is_object()) return m.type_name();
  auto it = m.find("type");
  if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "untyped";
  return it->get<std::string>();
}

// A counter that is missing or not an integer starts again from 0, so the first bump stores 1.
void bump(json& block, const char* key) {
  auto it = block.find(key);
  int64_t v = (it != block.end() && it->is_number_integer()) ? it->get<int64_t>() : 0;
  block[key] = v + 1;
}

// Display text only; comparisons use parse_version. A text passes through, a float goes through
// float_repr, anything else is dumped as JSON, and no version shows as "?".
std::string version_text(const json& m) {
  auto it = m.find("version");
  if (it == m.end() || it->is_null()) return "?";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_float()) return pyfmt::float_repr(it->get<double>());
  return it->dump();
}

}  // namespace

// A line as the reader parsed it, with the history batch already unpacked when
// the line was big enough to be parsed on a worker.
struct NT8Feed::ParsedLine {
  json msg;
  // Filled for "histticks", while `bars` is filled for "histbars" and "histdaily". When both are
  // unset, apply_base unpacks the message's `data` text itself.
  std::optional<std::vector<hub::HistTick>> ticks;
  std::optional<std::vector<hub::Candle>> bars;
};

namespace {

void parse_into(NT8Feed::ParsedLine* out, const std::string& line);

}  // namespace

// ---------------------------------------------------------------------------

NT8Feed::NT8Feed(hub::Hub& hub_, config::Settings& settings_, FeedEnv env)
    : hub(hub_), settings(settings_), env_(std::move(env)) {}

// The timer handlers hold a raw `this`. A cancelled wait reports an error code, and one already
// queued as successful finds `alive_` expired, so neither touches the destroyed feed.
NT8Feed::~NT8Feed() {
  for (auto& [k, t] : rebuild_timers_) t->cancel();
  listener_.reset();
}

int64_t NT8Feed::now() const { return env_.clock ? env_.clock() : hub::now_ms(); }

int64_t NT8Feed::history_days() const { return config::tunable_int(settings, "history_days", 9); }

// Returns the configured address only when it is loopback; an empty, non-text or other address
// gives LOOPBACK_DEFAULT, so a bad setting cannot open the bridge to the network.
std::string NT8Feed::host() const {
  const json v = settings.get(host_setting());
  std::string h = v.is_string() ? pyfmt::strip(v.get<std::string>()) : std::string();
  if (v.is_null() || h.empty()) return LOOPBACK_DEFAULT;
  if (!is_loopback_host(h)) {
    std::string err = std::string(host_setting()) + " " + pyfmt::quote(h) +
                      " is not a loopback address - the " + label() + " bridge listens on " + LOOPBACK_DEFAULT +
                      " only";
    // config_error_ remembers the last text, so asking for the host repeatedly with the same bad
    // setting logs the error once.
    if (err != config_error_) {
      config_error_ = err;
      log::get("qzv.config")->error("configuration error: {}", err);
    }
    return LOOPBACK_DEFAULT;
  }
  return h;
}

int NT8Feed::port() const { return static_cast<int>(settings.integer(port_setting(), 0)); }

ListenResult NT8Feed::start() {
  const std::string h = host();
  const config::ListenPort p = config::listen_port(settings, port_setting());
  // The listener is built once and reused by later calls to start(). Its handlers capture `this`,
  // so it must not outlive the feed.
  if (!listener_) {
    LineHandlers handlers;
    handlers.on_open = [this](const LineConnPtr& c) { on_open(c); };
    handlers.on_line = [this](const LineConnPtr& c, std::string line) { return handle_line(c, std::move(line)); };
    handlers.on_close = [this](const LineConnPtr& c, const std::string& e) { on_close(c, e); };
    listener_ = std::make_unique<LineListener>(env_.loop, label(), std::move(handlers), env_.link);
  }
  if (!p.port) {
    // A setting that is no port opens nothing (not the default, not a free port).
    ListenResult r;
    r.socket_error = true;
    r.error = p.error;
    config_error_ = p.error;
    log::get("qzv.config")->error("configuration error: {}", p.error);
    return r;
  }
  ListenResult r = listener_->listen(h, *p.port);
  // The note names the port from the listen result, not the one read from the settings.
  if (r.ok) note_listening(h, r.port);
  return r;
}

// Ends the link from our side. Besides the listener it drops the pending rebuild timers, and it
// reports the link as down only if a connection was held.
void NT8Feed::stop() {
  for (auto& [k, t] : rebuild_timers_) t->cancel();
  rebuild_timers_.clear();
  if (!listener_) return;
  // writer_ is emptied before the listener stops, so on_close for this connection no longer
  // matches it and the link-down note and callback run once, from here.
  LineConnPtr current = writer_;
  writer_.reset();
  listener_->stop();
  if (current) {
    note_down();
    if (on_link_down) on_link_down();
  }
}

bool NT8Feed::listening() const { return listener_ && listener_->listening(); }
uint16_t NT8Feed::bound_port() const { return listener_ ? listener_->port() : 0; }

bool NT8Feed::connected() const { return writer_ && writer_->open(); }

// ---- connection life ------------------------------------------------------------------

void NT8Feed::on_open(const LineConnPtr& conn) {
  // The newest connection takes over as writer. A close that arrives later for the replaced one no
  // longer matches and is ignored by on_close.
  writer_ = conn;
  // History marks and the bridge version belong to one connection. Clearing them lets
  // request_history ask again after a reconnect and leaves the version unknown until the next
  // hello.
  hist_requested_.clear();
  bridge_version_.reset();
  // apply_status compares this number with beat_gen_ to recognise the first heartbeat of the new
  // link.
  link_gen_ += 1;
  link_at_ = now();
  beat_at_ = 0;
  beat_delay_ms_.reset();
  if (beat_same_clock()) hub.feed["beatDelayMs"] = nullptr;
  // note_up overwrites the feed message, so it has to run before the unknown contracts are
  // appended at the end.
  note_up(conn);
  json depth = {{"cmd", "depth"}, {"levels", settings.integer("depth_levels", 51)}};
  conn->send(map_out(std::move(depth)).dump());
  Configured cfg = configured_contracts();
  // When extra roots are held, nothing is subscribed here: the configured list alone would leave
  // them out. apply_hello sends the combined list once the version shows that the bridge takes it.
  if (!cfg.good.empty() && extra_roots_.empty()) {
    json sub = {{"cmd", "subscribe"}, {"symbols", cfg.good}, {"days", history_days()}};
    conn->send(map_out(std::move(sub)).dump());
  }
  if (!cfg.unknown.empty()) note_append(" | ignored unknown contracts: " + join(cfg.unknown, ", "));
}

void NT8Feed::on_close(const LineConnPtr& conn, const std::string& error) {
  if (!error.empty()) note("bridge read error: " + error);
  // Only the end of the current connection takes the feed down; a late close of a replaced one
  // must leave the live link alone.
  if (conn == writer_) {
    writer_.reset();
    note_down();
    if (on_link_down) on_link_down();
  }
}

// ---- sending --------------------------------------------------------------------------

Task<bool> NT8Feed::send_line(json payload) {
  if (!connected()) co_return false;
  // The local copy keeps the connection alive while the send is suspended, even if on_close or a
  // new connection changes writer_ meanwhile.
  LineConnPtr conn = writer_;
  std::string line = payload.dump();
  co_return co_await conn->send_wait(std::move(line));
}

// Commands pass through map_out first, as in on_open, whereas send_line writes the payload exactly
// as given. The result is false when no open connection is there to take it.
Task<bool> NT8Feed::send(json payload) {
  json out = map_out(std::move(payload));
  co_return co_await send_line(std::move(out));
}

// ---- reading --------------------------------------------------------------------------

namespace {

// Works only on its two arguments and no feed state, which is what lets handle_line run it on a
// worker thread. Bad JSON leaves a discarded value in `msg` for the caller to test.
void parse_into(NT8Feed::ParsedLine* out, const std::string& line) {
  out->msg = json_out::parse_or_discarded(utf8_replace_invalid(line));
  if (!out->msg.is_object()) return;
  auto type = out->msg.find("type");
  auto data = out->msg.find("data");
  // Without a text `data` there is nothing to unpack; the message stays whole and apply_base
  // decides what to do with it.
  if (type == out->msg.end() || !type->is_string() || data == out->msg.end() || !data->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "histticks") {
    out->ticks = parse_tick_batch(data->get_ref<const std::string&>());
    *data = "";
  } else if (t == "histbars" || t == "histdaily") {
    out->bars = parse_bar_batch(data->get_ref<const std::string&>());
    *data = "";
  }
}

}  // namespace

Task<void> NT8Feed::handle_line(LineConnPtr conn, std::string line) {
  (void)conn;
  // Prints and quotes, nearly every line of a busy connection, skip the document.
  if (line.size() < WORKER_PARSE_BYTES && fast_apply(line)) co_return;
  auto parsed = std::make_shared<ParsedLine>();
  // Big lines are parsed on the pool so that unpacking a history batch does not hold up the event
  // loop. Line and result sit in shared pointers, which the job copies, so both live until it
  // ends. Without a pool the same parse runs in place.
  if (line.size() >= WORKER_PARSE_BYTES && env_.pool) {
    auto text = std::make_shared<std::string>(std::move(line));
    auto job = [parsed, text] { parse_into(parsed.get(), *text); };
    co_await tasks::on_worker(*env_.pool, job);
  } else {
    parse_into(parsed.get(), line);
  }
  // A line that is not JSON is skipped without a note.
  if (parsed->msg.is_discarded()) co_return;
  co_await apply_parsed(std::move(parsed));
}

// The one place where a failed message becomes a note: one bad line costs that line, not the
// connection. The type is read first because the message is moved away before an error can be
// reported.
Task<void> NT8Feed::apply_parsed(std::shared_ptr<ParsedLine> parsed) {
  const std::string type = type_of(parsed->msg);
  try {
    // batch_ carries the unpacked history past apply(), which takes only the JSON. apply_base
    // moves it out.
    if (parsed->ticks || parsed->bars) batch_ = parsed;
    co_await apply(std::move(parsed->msg));
  } catch (const ApplyError& e) {
    note_apply_error(type, e.kind, e.what());
  } catch (const hub::InputRefused& e) {
    note_apply_error(type, "bad value", e.what());
  } catch (const boost::system::system_error& e) {
    // An aborted operation is a cancellation, not a bad message, so it is passed on to end the
    // coroutine.
    if (e.code() == asio::error::operation_aborted) throw;
    note_apply_error(type, "error", e.what());
  } catch (const json::exception& e) {
    note_apply_error(type, "bad value", e.what());
  } catch (const std::exception& e) {
    // This handler has to stay last: system_error and json::exception derive from std::exception,
    // and a cancellation caught here would be counted as an apply error.
    note_apply_error(type, "error", e.what());
  }
  // Drops a batch nobody took, for example when the symbol was unknown, so that it cannot be
  // applied to a later message.
  batch_.reset();
}

// Entry for a message that is already JSON. It gets the same error handling as a line from the
// wire, but no unpacked batch, so apply_base parses any history text itself.
Task<void> NT8Feed::apply_message(json msg) {
  auto parsed = std::make_shared<ParsedLine>();
  parsed->msg = std::move(msg);
  co_await apply_parsed(std::move(parsed));
}

Task<void> NT8Feed::apply(json msg) { co_await apply_base(std::move(msg)); }

Task<void> NT8Feed::apply_base(json m) {
  if (!m.is_object()) throw ApplyError("not an object", std::string("the line is a JSON ") + m.type_name());
  // The router sees each object before its type is looked at; returning true means the message is
  // dealt with and nothing below runs.
  if (route && route(m)) co_return;
  auto ti = m.find("type");
  if (ti == m.end() || !ti->is_string()) co_return;
  const std::string type = ti->get<std::string>();
  if (type == "hello") {
    co_await apply_hello(m);
    co_return;
  }
  if (type == "status") {
    apply_status(m);
    co_return;
  }
  const bool market = type == "trade" || type == "quote" || type == "depth" || type == "instrument" ||
                      type == "histticks" || type == "histbars" || type == "histdaily" || type == "histdone";
  if (!market) co_return;  // order-side messages without a router, unknown types
  const json* sym = field(m, "symbol");
  if (!sym) throw ApplyError("missing field", "'symbol' is required");
  if (!sym->is_string()) throw ApplyError("bad value", "'symbol' is not a text: " + sym->dump());
  const std::string symbol = sym->get<std::string>();
  hub::StatePtr st = hub.ensure_symbol(symbol);
  // A symbol the hub will not create a state for is counted under the unknown contracts rather
  // than treated as an error.
  if (!st) {
    note_unknown(symbol);
    co_return;
  }
  if (type == "instrument") {
    hub.apply_instrument_meta(symbol, m);
    co_return;
  }
  if (type == "trade") {
    // All fields are read before add_trade, so a message with one bad field throws before anything
    // in the state has changed.
    const int64_t ts = req_int(m, "ts");
    const double p = req_num(m, "p");
    const int64_t q = req_int(m, "q");
    const json* sl = field(m, "side");
    const int side = sl ? side_of(*sl) : 0;
    const double bid = opt_num(m, "bid", 0.0);
    const double ask = opt_num(m, "ask", 0.0);
    st->add_trade(ts, p, q, side, true, bid, ask);
    // 0 stands for "not sent" here: a print without bid or ask keeps the quote already known
    // instead of wiping it.
    if (bid != 0.0) st->quote().bid = bid;
    if (ask != 0.0) st->quote().ask = ask;
    bump(hub.feed, "trades");
  } else if (type == "quote") {
    const double bid = opt_num(m, "bid", 0.0);
    const double ask = opt_num(m, "ask", 0.0);
    const int64_t bs = opt_int(m, "bidSize", 0);
    const int64_t as = opt_int(m, "askSize", 0);
    // A quote without its own time is stamped with the feed's clock; absent prices and sizes go on
    // as 0.
    const int64_t ts = opt_int(m, "ts", now());
    st->add_quote(bid, ask, bs, as, ts);
    bump(hub.feed, "quotes");
  } else if (type == "depth") {
    const json* b = field(m, "bids");
    const json* a = field(m, "asks");
    const json empty = json::array();
    if (b && !b->is_array()) throw ApplyError("bad value", "'bids' is not a list");
    if (a && !a->is_array()) throw ApplyError("bad value", "'asks' is not a list");
    // A side that was not sent is passed as an empty list, so a message with bids alone hands
    // add_depth no asks.
    st->add_depth(b ? *b : empty, a ? *a : empty, opt_int(m, "ts", now()));
  } else if (type == "histticks") {
    std::vector<hub::HistTick> ticks;
    // Takes the batch parse_into unpacked, if there is one; its `data` text has been blanked by
    // then. The batch is moved out and dropped at once so it is used a single time.
    if (batch_ && batch_->ticks) {
      ticks = std::move(*batch_->ticks);
      batch_.reset();
    } else if (const json* d = field(m, "data"); d && d->is_string()) {
      ticks = parse_tick_batch(d->get_ref<const std::string&>());
    }
    st->queue_hist_ticks(ticks);
    st->note_history_chunk(now());
  } else if (type == "histbars" || type == "histdaily") {
    std::vector<hub::Candle> bars;
    if (batch_ && batch_->bars) {
      bars = std::move(*batch_->bars);
      batch_.reset();
    } else if (const json* d = field(m, "data"); d && d->is_string()) {
      bars = parse_bar_batch(d->get_ref<const std::string&>());
    }
    // A daily batch is daily whatever its `tf` says only when it names none:
    // minute candles and daily bars must never mix.
    std::string tf = type == "histdaily" ? "1d" : "1m";
    // An empty or non-text `tf` keeps the default, "1d" for histdaily and "1m" for histbars. A
    // name that is given wins: a histdaily batch with "1w" is stored under "1w".
    if (const json* t = field(m, "tf"); t && t->is_string() && !t->get_ref<const std::string&>().empty())
      tf = t->get<std::string>();
    st->add_hist_bars(tf, bars);
    st->note_history_chunk(now());
    // Bars that come after the history was loaded need a rebuild to show. It is delayed because
    // batches tend to arrive in a row.
    if (st->hist.loaded) schedule_rebuild(symbol);
  } else if (type == "histdone") {
    co_await apply_histdone(m, st, symbol);
  }
}

// The order matters: the version is stored before wants_union_push reads it, extra roots are
// collected before the subscribe list is built, and the note is set before the lines that append
// to it.
Task<void> NT8Feed::apply_hello(const json& m) {
  std::vector<std::string> announced;
  if (const json* s = field(m, "symbols"); s && s->is_array())
    for (const auto& e : *s)
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) announced.push_back(e.get<std::string>());
  if (const json* v = field(m, "version"))
    bridge_version_ = parse_version(*v);
  else
    bridge_version_.reset();
  const std::string vt = version_text(m);
  note_bridge(vt);
  note(std::string(label()) + " bridge v" + vt + ", symbols: " + join(announced, ", "));
  Configured cfg = configured_contracts();
  std::set<std::string> configured_roots;
  for (const auto& g : cfg.good) configured_roots.insert(upper_root(g));
  for (const auto& name : announced) {
    const std::string root = upper_root(name);
    const auto* spec = config::find_instrument(root);
    // Known markets the bridge already carries, but which are neither configured nor default, are
    // kept as extra roots. Later subscribe lists then include them instead of leaving them out.
    if (!spec || is_crypto_root(spec) || is_default_root(root) || configured_roots.count(root)) continue;
    extra_roots_.insert(root);
  }
  if (wants_union_push()) {
    json sub = {{"cmd", "subscribe"}, {"symbols", subscribe_symbols()}, {"days", history_days()}};
    co_await send(std::move(sub));
  } else if (!extra_roots_.empty()) {
    note_append(" | bridge too old for extra markets (needs v1.7+)");
  }
  for (const auto& name : announced)
    if (auto st = hub.ensure_symbol(name)) st->note_meta_expected(now());
  std::vector<std::string> requested;
  // request_history returns true only when a request really went out, so the note lists just those
  // contracts and not ones already loaded or asked for.
  for (const auto& name : announced)
    if (co_await request_history(name)) requested.push_back(name);
  if (!requested.empty())
    note_append(" | history requested (" + std::to_string(history_days()) + "d): " + join(requested, ", "));
}

void NT8Feed::apply_status(const json& m) {
  json counters = json::object();
  for (const char* k : {"trades", "quotes", "dropped", "queue"}) {
    // Counters are copied as sent; an absent one becomes null, so "not reported" stays distinct
    // from 0.
    auto it = m.find(k);
    counters[k] = it == m.end() ? json(nullptr) : *it;
  }
  note_counters(counters);
  // The delay is our clock minus the sender's time, which means something only when both read the
  // same clock.
  if (beat_same_clock()) {
    int64_t ts = 0;
    // int_of would read true as 1, a positive time, so booleans are excluded; any unusable value
    // becomes 0 and the beat is skipped.
    if (const json* t = field(m, "ts"); !t || !int_of(*t, ts) || t->is_boolean()) ts = 0;
    if (ts > 0) {
      const bool first = beat_gen_ != link_gen_;
      const int64_t at = now();
      beat_gen_ = link_gen_;
      beat_at_ = at;
      // With ts 1000 and our clock at 1250 the delay is 250 ms; a ts slightly ahead of us gives 0,
      // not a negative delay.
      beat_delay_ms_ = std::max<int64_t>(0, at - ts);
      hub.feed["beatDelayMs"] = *beat_delay_ms_;
      // Called after the beat fields are set, so the callback can read them, and once per link
      // because beat_gen_ has just caught up with link_gen_.
      if (first && on_first_beat) on_first_beat();
    }
  }
  if (const json* rows = field(m, "symbols"); rows && rows->is_array()) {
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      auto s = row.find("s");
      if (s == row.end() || !s->is_string() || pyfmt::strip(s->get<std::string>()).empty()) continue;
      // Looks the symbol up without ensure_symbol, and rows the hub does not hold are skipped.
      auto st = hub.find(s->get<std::string>());
      if (!st) continue;
      if (auto d = row.find("depth"); d != row.end() && !d->is_null()) {
        // Any JSON kind is read as yes or no: numbers by being non-zero, texts and containers by
        // not being empty. The text "0" therefore counts as yes.
        bool v = d->is_boolean() ? d->get<bool>() : d->is_number() ? d->get<double>() != 0.0
                                                   : d->is_string() ? !d->get<std::string>().empty()
                                                                    : !d->empty();
        st->set_has_depth(v);
      }
      if (auto t = row.find("trades"); t != row.end() && !t->is_null()) st->note_bridge_trades(*t, now());
    }
  }
}

Task<void> NT8Feed::apply_histdone(const json& m, const hub::StatePtr& st, const std::string& symbol) {
  // A repeated histdone is ignored once the history is loaded, unless a backfill is running that
  // it may be closing.
  if (st->hist.loaded && !st->backfill_in_flight()) co_return;
  HistResult r = hist_result(m);
  if (!r.ok) {
    // The state is marked failed first, since the note reads the reason back from it.
    // request_history accepts "failed", and on_open clears the marks, hence the promise of a new
    // request on the next connect.
    st->note_history_failed(r.reason, now());
    note("history failed for " + symbol + " (" + st->hist.fail_reason +
         ") - will be requested again on the next bridge connect");
    co_return;
  }
  hub::HistoryResult res;
  // Finishing the history can be heavy work, so it goes to the pool when there is one. The job
  // holds its own pointer to the state, which keeps it alive until then.
  if (env_.pool) {
    hub::StatePtr state = st;
    auto job = [state] { return state->finish_history(); };
    res = co_await tasks::on_worker(*env_.pool, job);
  } else {
    res = st->finish_history();
  }
  if (!res.ok) {
    // The merge itself failed: the history counts as failed and is asked for again.
    st->note_history_failed(res.error, now());
    note("history failed for " + symbol + " (" + st->hist.fail_reason +
         ") - will be requested again on the next bridge connect");
    co_return;
  }
  std::string text = "history loaded for " + symbol + " (" + std::to_string(st->hist.tick_count) + " prints";
  if (st->hist.dropped > 0) text += ", " + std::to_string(st->hist.dropped) + " dropped beside the live prints";
  if (st->hist.seam_ms >= HIST_SEAM_NOTE_MS)
    text += ", ends " + span_text(st->hist.seam_ms) + " before the first live print";
  text += ")";
  note(text);
  if (on_history_done) on_history_done(symbol);
}

// Restarts the wait for the contract on each call: ten bar batches arriving closer together than
// REBUILD_DELAY_S lead to one rebuild, that long after the last.
void NT8Feed::schedule_rebuild(const std::string& contract) {
  auto it = rebuild_timers_.find(contract);
  if (it != rebuild_timers_.end()) it->second->cancel();
  auto timer = std::make_shared<asio::steady_timer>(
      env_.loop, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(REBUILD_DELAY_S)));
  rebuild_timers_[contract] = timer;
  std::weak_ptr<int> alive = alive_;
  timer->async_wait([this, alive, timer, contract](const boost::system::error_code& ec) {
    // Checked before any member is used: an error code means a newer batch or a stop cancelled the
    // wait, an expired `alive` that the feed is gone.
    if (ec || alive.expired()) return;
    auto cur = rebuild_timers_.find(contract);
    // Cancelling cannot recall a handler that is already queued, so the map may hold a newer timer
    // by now. That one must stay.
    if (cur != rebuild_timers_.end() && cur->second == timer) rebuild_timers_.erase(cur);
    if (auto st = hub.find(contract)) st->request_rebuild();
  });
}

// ---- requests -------------------------------------------------------------------------

Task<bool> NT8Feed::request_history(const std::string& contract) {
  hub::StatePtr st = hub.ensure_symbol(contract);
  if (!st) co_return false;
  if (st->backfill_in_flight()) co_return false;
  const std::string hs = st->hist_state(now());
  // Asks only when there is nothing to lose: a history that is loaded or still arriving is left
  // alone.
  if (hs != "none" && hs != "stalled" && hs != "failed") co_return false;
  if (hist_requested_.count(contract)) co_return false;
  // Marked before the send suspends, so a second call for the same contract meanwhile returns
  // false. The state learns of the request only after the send succeeded.
  hist_requested_.insert(contract);
  const int64_t days = history_days();
  json cmd = {{"cmd", "history"},
              {"symbol", contract},
              {"barDays", days},
              {"tickDays", days},
              {"maxTicks", config::tunable_int(settings, "max_ticks_per_symbol", hub::DEFAULT_MAX_TICKS)}};
  if (!co_await send(std::move(cmd))) co_return false;
  st->note_history_requested(now());
  co_return true;
}

// Builds the whole list for a subscribe, not a difference. Configured contracts replace the
// default roots, and extra roots are added unless covered: with a configured ES contract and
// extras ES and CL, only CL is added.
std::vector<std::string> NT8Feed::subscribe_symbols() const {
  Configured cfg = configured_contracts();
  std::vector<std::string> out;
  if (!cfg.good.empty()) {
    std::set<std::string> covered;
    for (const auto& g : cfg.good) covered.insert(upper_root(g));
    out = cfg.good;
    for (const auto& r : extra_roots_)
      if (!covered.count(r)) out.push_back(r);
  } else {
    for (auto r : NT8_DEFAULT_ROOTS) out.emplace_back(r);
    for (const auto& r : extra_roots_)
      if (!is_default_root(r)) out.push_back(r);
  }
  return out;
}

// An empty result means the market can be ordered now. The checks run from lasting to passing
// causes, so an unknown root is reported as such even while disconnected.
std::string NT8Feed::order_refusal(std::string_view root) const {
  const std::string r = pyfmt::upper_ascii(pyfmt::strip(root));
  const auto* spec = config::find_instrument(r);
  if (!spec || is_crypto_root(spec)) return "unknown";
  if (!connected()) return "disconnected";
  if (!roots_supported()) return "too_old";
  return "";
}

Task<std::pair<bool, std::string>> NT8Feed::request_root(std::string root_in) {
  const std::string root = pyfmt::upper_ascii(pyfmt::strip(root_in));
  const std::string code = order_refusal(root);
  if (code == "unknown") co_return std::make_pair(false, std::string());
  // Remembered before the connection and version are looked at, so apply_hello can include the
  // root after a reconnect. Unknown roots have already left and are not kept.
  extra_roots_.insert(root);
  if (code == "disconnected")
    co_return std::make_pair(false, std::string(label()) + " is not connected - " + root +
                                        " is ordered automatically once it reconnects");
  if (code == "too_old") {
    // "too_old" arises only with a known version, so the 0.0 fallback is just a guard.
    auto v = bridge_version_.value_or(std::make_pair(0, 0));
    co_return std::make_pair(false, "the installed bridge v" + std::to_string(v.first) + "." +
                                        std::to_string(v.second) +
                                        " cannot subscribe new markets - update the AddOn (v" +
                                        std::to_string(ROOT_SUBSCRIBE_VERSION.first) + "." +
                                        std::to_string(ROOT_SUBSCRIBE_VERSION.second) + "+) via Setup");
  }
  json sub = {{"cmd", "subscribe"}, {"symbols", subscribe_symbols()}, {"days", history_days()}};
  if (!co_await send(std::move(sub)))
    co_return std::make_pair(false, std::string("the bridge did not take the subscribe request"));
  note_requested(root);
  co_return std::make_pair(true, root + " requested from " + label());
}

Task<json> NT8Feed::reload_history(std::string contract, int64_t days) {
  // A reload skips the checks of request_history. The mark is dropped first and set again only
  // after a successful send, so a failed reload leaves the contract open for a normal request.
  hist_requested_.erase(contract);
  json cmd = {{"cmd", "history"},
              {"symbol", contract},
              {"barDays", days},
              {"tickDays", days},
              {"force", 1},
              {"maxTicks", config::tunable_int(settings, "max_ticks_per_symbol", hub::DEFAULT_MAX_TICKS)}};
  if (!co_await send(std::move(cmd)))
    co_return json{{"ok", false}, {"symbol", contract}, {"error", "the bridge did not take the request"}};
  hist_requested_.insert(contract);
  if (auto st = hub.find(contract)) {
    // The window only grows: with 9 days held, a reload of 3 leaves 9, while one of 30 makes it
    // 30.
    st->set_hist_window_days(std::max(st->hist_window_days(), days));
    st->note_history_requested(now());
  }
  co_return json{{"ok", true},
                 {"symbol", contract},
                 {"source", source_name()},
                 {"days", days},
                 {"message", "history requested from " + std::string(label()) + " (" + std::to_string(days) +
                                 " days)"}};
}

// Both marks were taken from now(), so when that clock jumps they must move with it, or ages
// measured from them would be off by the jump.
void NT8Feed::note_clock_step(int64_t delta, int64_t at) {
  beat_at_ = hub::rebase_mark(beat_at_, delta, at);
  link_at_ = hub::rebase_mark(link_at_, delta, at);
}

// ---- customisation points: NinjaTrader's own ------------------------------------------------

void NT8Feed::note_listening(const std::string& h, int p) {
  note("listening on " + h + ":" + std::to_string(p) + " for " + label());
}

void NT8Feed::note(const std::string& text) { hub.feed["message"] = text; }

// Extends the current message, so it has to follow the note() it belongs to; a missing or non-text
// message counts as empty.
void NT8Feed::note_append(const std::string& text) {
  auto it = hub.feed.find("message");
  std::string cur = it != hub.feed.end() && it->is_string() ? it->get<std::string>() : std::string();
  hub.feed["message"] = cur + text;
}

void NT8Feed::note_bridge(const std::string& version) { hub.feed["bridgeVersion"] = version; }

void NT8Feed::note_counters(const json& counters) { hub.feed["bridge"] = counters; }

void NT8Feed::note_up(const LineConnPtr& conn) {
  hub.feed["source"] = "nt8";
  hub.feed["connected"] = true;
  hub.feed["since"] = now();
  hub.feed["message"] = std::string(label()) + " connected from " + conn->peer();
}

void NT8Feed::note_down() {
  hub.feed["connected"] = false;
  hub.feed["message"] = std::string(label()) + " disconnected - waiting for reconnect";
  // The delay belongs to the closed link and would otherwise stay on display as if it were
  // current.
  if (beat_same_clock()) hub.feed["beatDelayMs"] = nullptr;
}

void NT8Feed::note_apply_error(const std::string& type, const std::string& kind, const std::string& text) {
  bump(hub.feed, "applyErrors");
  const std::string line = "bad " + type + " message from bridge: " + kind + ": " + text;
  // Kept beside `message` because the next note() replaces that one, while the last error stays
  // readable here.
  hub.feed["applyError"] = line;
  hub.feed["message"] = line;
  log::get("qzv.feed")->warn("{}", line);
}

void NT8Feed::note_unknown(const std::string& symbol) { count_unknown(hub.feed, symbol); }

void NT8Feed::count_unknown(json& block, const std::string& symbol) {
  json& seen = block["unknownContracts"];
  if (!seen.is_object()) seen = json::object();
  // Names are cut to a fixed length, which bounds what a strange message can store; names alike up
  // to that length share one counter.
  const std::string name = pyfmt::cp_prefix(symbol, UNKNOWN_NAME_CHARS);
  auto it = seen.find(name);
  if (it != seen.end()) {
    *it = (it->is_number_integer() ? it->get<int64_t>() : 0) + 1;
    return;
  }
  // Once the table is full new names are dropped, while those already listed go on counting.
  if (seen.size() < UNKNOWN_CONTRACTS_MAX) seen[name] = 1;
}

// Reads the setting anew on each call, so a change takes effect with the next subscribe. Entries
// that are blank or not text are passed over silently; names without a known root are returned
// apart for the note.
NT8Feed::Configured NT8Feed::configured_contracts() const {
  Configured c;
  const json list = settings.get("contracts");
  if (!list.is_array()) return c;
  for (const auto& e : list) {
    if (!e.is_string()) continue;
    const std::string name = pyfmt::strip(e.get<std::string>());
    if (name.empty()) continue;
    if (config::find_instrument(upper_root(name)))
      c.good.push_back(name);
    else
      c.unknown.push_back(name);
  }
  return c;
}

// A bridge that has not told its version gets the benefit of the doubt here, so a user's request
// is not refused for that alone.
bool NT8Feed::roots_supported() const { return !bridge_version_ || *bridge_version_ >= ROOT_SUBSCRIBE_VERSION; }

// Stricter than roots_supported: the unasked push needs a known version. Versions compare as
// number pairs, so 1.10 ranks above 1.7.
bool NT8Feed::wants_union_push() const { return bridge_version_ && *bridge_version_ >= ROOT_SUBSCRIBE_VERSION; }

void NT8Feed::note_requested(const std::string& root) {
  note(root + " requested from " + label() + " - waiting for the contract to resolve");
}

}  // namespace qzv::bridge
