/*
 * Takes one JSON object per line from the Bookmap bridge and turns it into trades, quotes and
 * depth snapshots on the hub. A listener callback hands a line to receive(), which checks the
 * connection number; apply_line() parses and counts it, and apply() picks a handler by its type.
 * An instrument line must come before the data lines of its alias, because it creates the record
 * that holds the price step, the size multiplier and the book. One alias at a time feeds a station
 * name; others wait in refused_ with their announcement.
 */
#include "bridge/bookmap.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "bridge/line_link.hpp"
#include "core/config.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::bookmap {

namespace {

// The same moment is about 1.7e9 in seconds, 1.7e12 in milliseconds and 1.7e18 in nanoseconds, so
// the two limits lie well between the units. A millisecond time before 1973 would fall under the
// lower limit and be read as seconds.
constexpr double NS_ABOVE = 100'000'000'000'000.0;  // larger values are nanoseconds
constexpr double MS_ABOVE = 100'000'000'000.0;      // larger values are milliseconds
// Largest millisecond value that fits: anything beyond it is unreadable.
constexpr double MS_MAX = 9.0e18;

std::shared_ptr<spdlog::logger> logger() { return log::get("qzv.bookmap"); }

// JSON truth: false, 0, "", null and empty containers are false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Only emptiness counts for a text, so "false" and "0" are both true.
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The pointer refers into msg and lives no longer than it. A key that holds null gives a pointer
// to a JSON null, not nullptr, so callers can tell it from an absent key.
const json* field(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

std::string text_of(const json& msg, const char* key) {
  const json* v = field(msg, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A number, or a text that reads wholly as one; none otherwise (booleans too).
std::optional<double> number_of(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) {
    const double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v->is_string()) {
    const std::string t = pyfmt::strip(v->get<std::string>());
    // Without this test a blank text would pass as 0, since strtod stops at once on the terminator
    // that the check below looks for.
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // strtod also reads "inf" and "nan"; the finite check turns those away, and the end check
    // refuses trailing text such as "12x".
    if (end && *end == '\0' && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// A whole number: an integer, a float cut to its whole part, or a text of an
// integer; none otherwise.
std::optional<int64_t> integer_of(const json& v) {
  // This branch must come first: is_number_integer() is true for unsigned values too, and a value
  // above the signed maximum would then come out wrong.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound lies under the int64_t maximum of about 9.22e18, so the cast below cannot
    // overflow.
    if (!std::isfinite(d) || std::fabs(d) > MS_MAX) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string t = pyfmt::strip(v.get<std::string>());
    int64_t out = 0;
    const char* first = t.data();
    // from_chars accepts a minus but no plus sign, so a leading plus is stepped over by hand.
    if (!t.empty() && t[0] == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), out);
    // The whole text must be used up: "5" gives 5 but "5.0" gives none, although the JSON number
    // 5.0 gives 5.
    if (ec == std::errc() && ptr == t.data() + t.size() && first != ptr) return out;
  }
  return std::nullopt;
}

// A counter that is missing or not an integer starts again from 0, so the first bump leaves 1.
void bump(json& feed, const char* key) {
  auto it = feed.find(key);
  const int64_t n = it != feed.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  feed[key] = n + 1;
}

// Roots of the instrument table, longest first (SIL before SI).
const std::vector<std::string>& roots_longest_first() {
  // Built on the first call and kept for the life of the process.
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> r;
    for (const auto& spec : config::INSTRUMENTS()) r.push_back(spec.root);
    std::stable_sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return r;
  }();
  return roots;
}

}  // namespace

int64_t normalise_ms(const json& value, int64_t now) {
  // Integers stay in integer arithmetic because a double cannot hold all 19 digits of a nanosecond
  // time: 1'700'000'000'123'456'789 becomes 1'700'000'000'123.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const std::optional<int64_t> v = integer_of(value);
    if (!v) return now;
    if (*v > static_cast<int64_t>(NS_ABOVE)) return *v / 1'000'000;
    if (*v > static_cast<int64_t>(MS_ABOVE)) return *v;
    // At most 1e11 gets here, so the product is at most 1e14 and cannot overflow.
    if (*v > 0) return *v * 1000;
    return now;
  }
  // Floats and numeric texts go this way; booleans, null and containers give no number and end as
  // `now`.
  const std::optional<double> d = number_of(&value);
  if (!d) return now;
  double ms = 0.0;
  // Same limits as for integers, with fractions kept until the end: 1'700'000'000.1234 seconds is
  // 1'700'000'000'123.4 ms, cut to 1'700'000'000'123.
  if (*d > NS_ABOVE)
    ms = *d / 1'000'000.0;
  else if (*d > MS_ABOVE)
    ms = *d;
  else if (*d > 0.0)
    ms = *d * 1000.0;
  else
    return now;
  // Even after division a value such as 1e300 is too large to cast, so it counts as unreadable.
  if (!(ms < MS_MAX)) return now;
  return static_cast<int64_t>(std::trunc(ms));
}

// Matches at the start of the name only, so "MESZ6" can give MES but not the ES inside it.
std::optional<std::string> root_of_name(std::string_view name) {
  const std::string upper = pyfmt::upper_ascii(name);
  if (upper.empty()) return std::nullopt;
  for (const auto& root : roots_longest_first())
    if (upper.compare(0, root.size(), root) == 0) return root;
  return std::nullopt;
}

// ---- the listener ---------------------------------------------------------------------

struct BookmapFeed::Net {
  std::unique_ptr<bridge::LineListener> listener;
  bridge::LineConnPtr conn;  // the current connection
};

namespace {

// One line of a connection; lines of a connection that a newer one replaced are
// dropped (it is closing).
tasks::Task<void> read_line(BookmapFeed* feed, uint64_t conn, std::string line) {
  feed->receive(conn, line);
  co_return;
}

}  // namespace

BookmapFeed::BookmapFeed(hub::Hub& hub, config::Settings& settings, boost::asio::any_io_executor loop,
                         std::function<int64_t()> wall_ms)
    : hub_(hub), settings_(settings), loop_(std::move(loop)), wall_ms_(std::move(wall_ms)), net_(std::make_unique<Net>()) {}

BookmapFeed::~BookmapFeed() { stop(); }

int64_t BookmapFeed::wall() const { return wall_ms_ ? wall_ms_() : hub::now_ms(); }

// A host that fails the loopback test is replaced, not reported; start() compares the result with
// the setting and logs the difference.
std::string BookmapFeed::listen_host() const {
  const std::string host = pyfmt::strip(settings_.str(HOST_SETTING, DEFAULT_HOST));
  return bridge::is_loopback_host(host) ? host : std::string(DEFAULT_HOST);
}

// Each failure returns before the status block is written, so a failed start leaves the hub's
// block as it was. Exceptions end up in the result's error text.
StartResult BookmapFeed::start() {
  StartResult out;
  try {
    const std::string configured = settings_.str(HOST_SETTING, DEFAULT_HOST);
    host_ = listen_host();
    // The listener takes data from any process that reaches it: never off this machine.
    if (host_ != pyfmt::strip(configured))
      log::get("qzv.config")->error("configuration error: {} {} is not a loopback address - the Bookmap listener uses {}",
                      HOST_SETTING, pyfmt::quote(configured), host_);
    const config::ListenPort listen = config::listen_port(settings_, PORT_SETTING);
    if (!listen.port) {
      // A setting that is no port opens nothing (not the default, not a free port).
      log::get("qzv.config")->error("configuration error: {}", listen.error);
      out.error = "Bookmap listener: " + listen.error;
      return out;
    }
    const int64_t port = *listen.port;
    // The listener and its handlers are built once; a later start() reuses them and only listens
    // again.
    if (!net_->listener) {
      bridge::LineHandlers h;
      h.on_open = [this](const bridge::LineConnPtr& conn) {
        // The new connection becomes current before the old one is closed, so the close report of
        // the old one finds neither net_->conn nor current_ pointing at it and cannot mark the
        // feed as disconnected.
        bridge::LineConnPtr old = std::move(net_->conn);
        net_->conn = conn;
        connection_opened(conn->id(), wall());
        logger()->info("Bookmap bridge connected from {}", conn->peer());
        if (old) old->close();
      };
      h.on_line = [this](const bridge::LineConnPtr& conn, std::string line) {
        return read_line(this, conn->id(), std::move(line));
      };
      h.on_close = [this](const bridge::LineConnPtr& conn, const std::string& error) {
        if (net_->conn == conn) net_->conn.reset();
        // This has to be tested before connection_closed(), which sets current_ to 0.
        if (conn->id() == current_)
          logger()->info("Bookmap bridge disconnected{}", error.empty() ? std::string() : ": " + error);
        connection_closed(conn->id());
      };
      bridge::LineOptions opts;
      opts.max_line = STREAM_LIMIT;
      net_->listener = std::make_unique<bridge::LineListener>(loop_, "Bookmap", std::move(h), opts);
    }
    const bridge::ListenResult r = net_->listener->listen(host_, static_cast<uint16_t>(port));
    if (!r.ok) {
      out.socket_error = r.socket_error;
      out.error = "Bookmap listener cannot listen on " + host_ + ":" + std::to_string(port) + ": " + r.error;
      return out;
    }
    // The block is replaced whole, so `since`, `everConnected` and the last heartbeat of an
    // earlier run disappear here.
    json block = json::object();
    block["listening"] = host_ + ":" + std::to_string(r.port);
    block["connected"] = false;
    hub_.feed["bookmap"] = std::move(block);
    logger()->info("listening on {}:{} for Bookmap", host_, r.port);
    out.ok = true;
  } catch (const std::exception& e) {
    out.ok = false;
    out.error = std::string("Bookmap listener failed to start: ") + e.what();
  }
  return out;
}

void BookmapFeed::stop() {
  if (net_ && net_->listener) net_->listener->stop();
}

bool BookmapFeed::listening() const { return net_->listener && net_->listener->listening(); }

uint16_t BookmapFeed::port() const { return net_->listener ? net_->listener->port() : 0; }

// ---- the status block -----------------------------------------------------------------

void BookmapFeed::merge_block(const json& fields) {
  // Indexing creates a missing entry as null, and the check below turns that or any other
  // non-object into an empty block. Fields not named in `fields` keep their values.
  json& block = hub_.feed["bookmap"];
  if (!block.is_object()) block = json::object();
  for (auto& [k, v] : fields.items()) block[k] = v;
}

void BookmapFeed::drop_session_fields(json& block) {
  for (const char* k : SESSION_FIELDS) block.erase(k);
}

json BookmapFeed::status_block() const {
  auto it = hub_.feed.find("bookmap");
  return it != hub_.feed.end() && it->is_object() ? *it : json::object();
}

BridgeHello BookmapFeed::hello() const { return bridge_hello(status_block()); }

BridgeHello bridge_hello(const json& block) {
  BridgeHello h;
  if (!block.is_object()) return h;
  const json* connected = field(block, "connected");
  // Only a real boolean true counts as connected; a text or a 1 does not.
  h.live = connected && connected->is_boolean() && connected->get<bool>();
  if (!h.live) return h;
  h.version = text_of(block, "version");
  h.stamp = text_of(block, "stamp");
  const json* seen = field(block, "stampRx");
  // The fallback needs stampRx to be absent. One that is present but not a number gives 0 instead
  // of the version's time.
  if (!seen) seen = field(block, "versionRx");
  if (seen && seen->is_number()) h.seen_at = integer_of(*seen).value_or(0);
  return h;
}

// Session fields of the previous connection are erased, while lastBeat and lines stay in the
// block.
void BookmapFeed::connection_opened(uint64_t conn, int64_t now) {
  current_ = conn;
  merge_block({{"connected", true}, {"since", now}, {"everConnected", true}});
  drop_session_fields(hub_.feed["bookmap"]);
}

void BookmapFeed::connection_closed(uint64_t conn) {
  // A replaced connection reports its end after the newer one took over; that late report must not
  // clear the newer one's state.
  if (conn != current_) return;
  current_ = 0;
  merge_block({{"connected", false}});
  drop_session_fields(hub_.feed["bookmap"]);
}

// ---- messages ---------------------------------------------------------------------------

void BookmapFeed::receive(uint64_t conn, std::string_view line) {
  if (conn == current_) apply_line(line, wall());
}

void BookmapFeed::apply_line(std::string_view line, int64_t now) {
  const json msg = json_out::parse_or_discarded(line);
  if (!msg.is_object()) return;
  // Counted before it is applied, so a heartbeat's `lines` includes the heartbeat itself, and
  // unknown or failing messages count as well.
  lines_ += 1;
  try {
    apply(msg, now);
  } catch (const std::exception& e) {
    // A message that cannot be applied is skipped; reading goes on.
    logger()->debug("Bookmap message skipped: {}", e.what());
  }
}

void BookmapFeed::apply(const json& msg, int64_t now) {
  const std::string type = text_of(msg, "type");
  if (type == "instrument") {
    on_instrument(msg, now);
  } else if (type == "trade") {
    on_trade(msg, now);
  } else if (type == "depth_batch") {
    on_depth(msg, now);
  } else if (type == "heartbeat") {
    const json* ts = field(msg, "ts");
    // lastBeat is the bridge's own time, or the arrival time if that is unreadable; lastBeatRx is
    // the arrival time in any case.
    merge_block({{"lastBeat", normalise_ms(ts ? *ts : json(), now)}, {"lastBeatRx", now}, {"lines", lines_}});
  } else if (type == "hello") {
    const std::string version = pyfmt::strip(text_of(msg, "version"));
    const std::string stamp = pyfmt::strip(text_of(msg, "stamp"));
    // A blank or non-text value leaves the earlier one in place.
    if (!version.empty()) merge_block({{"version", version}, {"versionRx", now}});
    if (!stamp.empty()) merge_block({{"stamp", stamp}, {"stampRx", now}});
  }
}

bool BookmapFeed::holder_idle(const Instrument& holder, int64_t now) const {
  // The limit is strict: a holder silent for exactly 120,000 ms still keeps the name. One last
  // heard on another connection is idle at once.
  return holder.seen_conn != current_ || now - holder.seen_at > ALIAS_IDLE_MS;
}

// Decides whether the alias may feed its station name, then creates or refreshes its record and
// passes tick size and point value to the hub. `retry` is true when a data line replays a stored
// refusal.
void BookmapFeed::on_instrument(const json& msg, int64_t now, bool retry) {
  const std::string alias = text_of(msg, "alias");
  if (alias.empty()) return;
  std::optional<std::string> root = root_of_name(text_of(msg, "full_name"));
  if (!root) root = root_of_name(alias);
  if (!root) return;
  const std::string symbol = *root + std::string(SUFFIX);

  // At most one other record can hold the symbol, because a new holder is stored only after the
  // previous one is removed.
  for (auto it = instruments_.begin(); it != instruments_.end(); ++it) {
    if (it->first == alias || it->second.symbol != symbol) continue;
    if (!holder_idle(it->second, now)) {
      // Only an announcement notes the conflict; a refused alias's data lines
      // retry silently.
      if (!retry)
        merge_block({{"conflict", alias + " ignored - " + it->first + " already feeds " + symbol}, {"conflictRx", now}});
      // The latest announcement replaces an earlier refused one and is replayed by record_for() on
      // the alias's next data line.
      refused_[alias] = msg;
      return;
    }
    // A contract roll: the holder went quiet, the new alias takes the name. The
    // old one keeps its announcement in case it streams again later.
    logger()->info("{} now feeds {} ({} sent nothing for a while)", alias, symbol, it->first);
    // The announcement is copied before both erasures, and the record goes last because it->first
    // is its key. The loop must end there, as `it` is no longer valid.
    refused_[it->first] = announced_[it->first];
    announced_.erase(it->first);
    instruments_.erase(it);
    break;
  }
  refused_.erase(alias);
  announced_[alias] = msg;

  // An existing record is kept with its book, so announcing an alias again does not empty it.
  auto [rit, created] = instruments_.try_emplace(alias);
  Instrument& rec = rit->second;
  const std::optional<double> pips = number_of(field(msg, "pips"));
  const std::optional<double> mult = number_of(field(msg, "size_mult"));
  rec.symbol = symbol;
  if (created) rec.pips = pips.value_or(0.0);
  // A missing or zero price step keeps the known one, whereas a missing or zero size multiplier
  // falls back to 1.
  if (pips && *pips != 0.0) rec.pips = *pips;
  rec.size_mult = mult && *mult != 0.0 ? *mult : 1.0;
  rec.seen_at = now;
  rec.seen_conn = current_;

  json meta = json::object();
  meta["depth"] = true;
  if (rec.pips > 0.0) meta["tickSize"] = rec.pips;
  if (auto pv = number_of(field(msg, "instrument_mult")); pv && *pv != 0.0) meta["pointValue"] = *pv;
  // Read before the hub sees the new contract, since the hub may then point the root at it;
  // keep_root() needs the earlier holder to put it back.
  const std::optional<std::string> before = root_holder(*root);
  hub_.apply_instrument_meta(symbol, meta);
  keep_root(*root, before, symbol);
}

std::optional<std::string> BookmapFeed::root_holder(const std::string& root) const {
  auto b = hub_.by_root.find(root);
  if (b == hub_.by_root.end()) return std::nullopt;
  return b->second;
}

void BookmapFeed::keep_root(const std::string& root, const std::optional<std::string>& before,
                            const std::string& symbol) {
  // A Bookmap contract takes its root only when no other contract leads it with prints.
  if (!before || *before == symbol) return;
  hub::StatePtr other = hub_.find(*before);
  // A holder with prints gets the root back; one that has none or no longer exists loses it.
  if (other && other->tick_count() > 0) hub_.by_root[root] = *before;
}

hub::StatePtr BookmapFeed::state_for(const Instrument& rec) {
  if (hub::StatePtr s = hub_.find(rec.symbol)) return s;
  // Dropped meanwhile: made anew under the same rule for the root.
  const std::string root = pyfmt::upper_ascii(hub::root_of(rec.symbol));
  const std::optional<std::string> before = root_holder(root);
  hub::StatePtr s = hub_.ensure_symbol(rec.symbol);
  keep_root(root, before, rec.symbol);
  return s;
}

// Any data line of a known alias renews its hold on the name, even if its contents are dropped
// later. The pointer stays valid until that record is erased.
Instrument* BookmapFeed::record_for(const std::string& alias, int64_t now) {
  auto it = instruments_.find(alias);
  if (it == instruments_.end()) {
    auto r = refused_.find(alias);
    if (r == refused_.end()) return nullptr;
    // A data line of a refused alias: it may take the name now that the holder is quiet.
    const json announcement = r->second;
    on_instrument(announcement, now, true);
    it = instruments_.find(alias);
    if (it == instruments_.end()) return nullptr;
  }
  it->second.seen_at = now;
  it->second.seen_conn = current_;
  return &it->second;
}

void BookmapFeed::on_trade(const json& msg, int64_t now) {
  Instrument* rec = record_for(text_of(msg, "alias"), now);
  if (!rec) return;
  hub::StatePtr state = state_for(*rec);
  if (!state) return;
  const std::optional<double> level = number_of(field(msg, "price_level"));
  const std::optional<double> size = number_of(field(msg, "size_level"));
  if (!level || !size) return;
  // Levels are counts of price steps: level 24000 at 0.25 is 6000.0.
  const double price = *level * rec->pips;
  // A size that rounds to 0, such as 0.4 with multiplier 1, is dropped by the check below.
  const int64_t qty = pyfmt::round_int(*size * rec->size_mult);
  // Trades before a nonzero level price are lost.
  if (!(price > 0.0) || qty <= 0) return;
  const json* bid = field(msg, "bid");
  const int side = bid && truthy(*bid) ? hub::BUY : hub::SELL;
  const json* ts = field(msg, "ts");
  state->add_trade(normalise_ms(ts ? *ts : json(), now), price, qty, side, true, 0.0, 0.0, now);
  bump(hub_.feed, "trades");
}

// Applies the increments in order to the alias's own book, then hands over the best levels as a
// quote and a full snapshot. An unusable update is skipped and the rest of the batch still counts.
void BookmapFeed::on_depth(const json& msg, int64_t now) {
  Instrument* rec = record_for(text_of(msg, "alias"), now);
  if (!rec) return;
  hub::StatePtr state = state_for(*rec);
  if (!state) return;
  if (const json* updates = field(msg, "updates"); updates && updates->is_array()) {
    for (const json& u : *updates) {
      if (!u.is_object()) continue;
      const json* lv = field(u, "price_level");
      if (!lv) continue;
      const std::optional<int64_t> level = integer_of(*lv);
      const json* sz = field(u, "size_level");
      // An absent size means 0 and removes the level, while a size that is present but unreadable,
      // null included, skips the update.
      const std::optional<int64_t> size = sz ? integer_of(*sz) : std::optional<int64_t>(0);
      if (!level || !size) continue;
      // A level the market state could not hold would stay in the book and make
      // every later snapshot of it refused.
      if (*size > 0 && (!(std::abs(static_cast<double>(*level) * rec->pips) <=
                          hub::MAX_TICK_LEVEL * state->tick_size()) ||
                        static_cast<double>(*size) > hub::MAX_BOOK_SIZE))
        continue;
      // The limits above apply to positive sizes only, so a removal gets through at any level.
      const json* b = field(u, "bid");
      auto& book = b && truthy(*b) ? rec->bids : rec->asks;
      if (*size <= 0)
        book.erase(*level);
      else
        book[*level] = *size;
    }
  }
  // The cap limits the snapshot, not the stored book: deeper levels stay and move up when better
  // ones are removed.
  const int64_t cap = std::max<int64_t>(1, settings_.integer("depth_levels", 51));
  json bids = json::array();
  json asks = json::array();
  // The maps are sorted by level, so bids are read from the end and asks from the start, best
  // price first on both sides.
  for (auto it = rec->bids.rbegin(); it != rec->bids.rend() && static_cast<int64_t>(bids.size()) < cap; ++it)
    bids.push_back(json::array({static_cast<double>(it->first) * rec->pips, it->second}));
  for (auto it = rec->asks.begin(); it != rec->asks.end() && static_cast<int64_t>(asks.size()) < cap; ++it)
    asks.push_back(json::array({static_cast<double>(it->first) * rec->pips, it->second}));
  const json* tsv = field(msg, "ts");
  const int64_t ts = normalise_ms(tsv ? *tsv : json(), now);
  if (!rec->bids.empty() || !rec->asks.empty()) {
    // Starting from the current quote lets an empty side keep its last price and size. With both
    // sides empty no quote is sent, but the empty snapshot is.
    const hub::Quote& q = state->quote();
    double bid = q.bid, ask = q.ask;
    int64_t bid_size = q.bid_size, ask_size = q.ask_size;
    if (!rec->bids.empty()) {
      bid = static_cast<double>(rec->bids.rbegin()->first) * rec->pips;
      bid_size = rec->bids.rbegin()->second;
    }
    if (!rec->asks.empty()) {
      ask = static_cast<double>(rec->asks.begin()->first) * rec->pips;
      ask_size = rec->asks.begin()->second;
    }
    state->add_quote(bid, ask, bid_size, ask_size, ts);
  }
  state->add_depth(bids, asks, ts);
  // Counts depth messages handed over, including those that sent no quote.
  bump(hub_.feed, "quotes");
}

}  // namespace qzv::bookmap
