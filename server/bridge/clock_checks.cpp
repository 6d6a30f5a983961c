/*
 * Judges how far NinjaTrader print stamps stand from this PC's clock and builds the block for the
 * tape-speed reference. The verdict starts in stamps_of, which combines a contract's measured lag
 * with the heartbeat of the bridge connection. check_stamps picks the weightiest verdict among the
 * contracts and writes it into the hub's feed status, where clock_line reads it back.
 * speed_ref_payload goes the other way: it resolves the configured instrument, looks in a two-slot
 * cache, and on a miss lets build_speed_ref either deliver speed windows or give a reason, which
 * may order the root from its bridge. That order runs as a detached task sharing the order record
 * with ClockChecks.
 */
#include "bridge/clock_checks.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "core/config.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::clock_checks {

using pyfmt::fill;

namespace {

namespace asio = boost::asio;

constexpr int64_t HALF_HOUR_MS = 1'800'000;
// Tolerance around a multiple of 30 minutes: a zone error shifts stamps by such a multiple, and
// the rest is ordinary delay and clock drift.
constexpr int64_t ZONE_SLACK_MS = 90'000;
constexpr int64_t HOUR_MS = 3'600'000;
constexpr int64_t ORDER_DOUBLINGS_MAX = 16;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string upper_root(std::string_view name) { return pyfmt::upper_ascii(hub::root_of(name)); }

// A bounded shift: SPEED_REF_ORDER_MS times 2 to the power n.
int64_t doubled(int64_t base, int64_t n) {
  // The loop ends at the first value that reaches SPEED_REF_ORDER_MAX_MS, so a large n cannot
  // overflow. From 30,000 five doublings give 960,000 and further ones change nothing; the result
  // can exceed the maximum, so the caller still has to cap it.
  int64_t v = base;
  for (int64_t i = 0; i < n && v < SPEED_REF_ORDER_MAX_MS; ++i) v *= 2;
  return v;
}

std::string refusal_of(const BridgeFeed& feed, const std::string& root) {
  return feed.order_refusal ? feed.order_refusal(root) : std::string("disconnected");
}

bool cancelled(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The answer of one order of the reference instrument, recorded when it still
// concerns the root the record holds. A cancellation passes on.
Task<void> speed_ref_request(std::shared_ptr<OrderRecord> record, BridgeFeed feed, std::string root, int64_t gen) {
  // Takes back the increment that order_speed_ref made before spawning, on a normal end, an early
  // co_return and an exception alike. The record is a shared_ptr parameter kept in the coroutine
  // frame, so the reference stays valid even if ClockChecks is gone by then.
  struct Running {
    OrderRecord& r;
    ~Running() { r.running -= 1; }
  } running{*record};
  // This value also stands when request_root is empty or throws, so a failed request reads as one
  // that was not sent.
  RootAnswer answer{false, ""};
  bool stop = false;
  try {
    if (feed.request_root) {
      auto pending = feed.request_root(root);
      answer = co_await std::move(pending);
    }
  } catch (const boost::system::system_error& e) {
    if (cancelled(e)) stop = true;
    answer = {false, ""};
  } catch (const std::exception&) {
    answer = {false, ""};
  }
  // Thrown before the record is touched: a cancelled order leaves sent and gen as they were
  // instead of being noted as refused.
  if (stop) throw boost::system::system_error(asio::error::operation_aborted);
  // While the request was waiting, the reference may have been switched and the record given to
  // another root. A late answer for the old root must not be shown for the new one.
  if (record->root != root) co_return;
  // A refused request (closed or old bridge) records nothing: its note says why.
  if (answer.first || refusal_of(feed, root).empty()) {
    record->sent = answer.first;
    // The connection number from the time of ordering, not of the answer. order_speed_ref compares
    // it with the current one, so a rejection from an earlier connection no longer shapes the
    // note.
    record->gen = gen;
  }
}

}  // namespace

// A backlog outranks a clock error, and both outrank a distance without a proven cause. "pending"
// and the empty verdict fall to 0, so they produce no station warning.
int stamp_rank(std::string_view verdict) {
  if (verdict == "unproven" || verdict == "old") return 1;
  if (verdict == "clock") return 2;
  if (verdict == "late") return 3;
  return 0;
}

std::optional<std::string> feed_source_for(std::string_view name) {
  // The table is searched by the upper-cased root, while the suffix tests below use the name as
  // given: they are case-sensitive and need the leading space. A known root without one of these
  // suffixes belongs to NinjaTrader.
  const config::InstrumentSpec* spec = config::find_instrument(upper_root(name));
  if (!spec || spec->exchange == "BINANCE") return std::nullopt;
  // Simulator and Bookmap contracts: nothing can order what they stream.
  if (ends_with(name, " SIM") || ends_with(name, " BMAP")) return std::nullopt;
  if (ends_with(name, " ATAS")) return std::string("atas");
  if (ends_with(name, " MT5")) return std::string("mt5");
  return std::string("nt");
}

bool fresh(int64_t now, int64_t at, int64_t limit) { return at != 0 && now - at <= limit; }

bool near_zone(int64_t ms) {
  const int64_t a = std::llabs(ms);
  // Rounds to the nearest half hour. 3,650,000 ms gives k = 2 and a rest of 50,000, so it is near
  // a zone step; 1,000,000 gives k = 1 and a rest of 800,000, so it is not. With 60,000 k is 0,
  // and k >= 1 keeps small lags from passing as a zone error.
  const int64_t k = pyfmt::floor_div(a + HALF_HOUR_MS / 2, HALF_HOUR_MS);
  return k >= 1 && std::llabs(a - k * HALF_HOUR_MS) <= ZONE_SLACK_MS;
}

std::string human_age(std::optional<int64_t> ms) {
  if (!ms) return "ever";
  // An event after now would give a negative age and is shown as 0s. Minutes do not roll over into
  // hours: 3,700,000 ms becomes 61m40s.
  const int64_t s = std::max<int64_t>(0, pyfmt::floor_div(*ms, int64_t{1000}));
  char buf[48];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  else
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return buf;
}

std::string short_age(int64_t ms) { return ms < HOUR_MS ? human_age(ms) : hub::span_words(ms); }

// ---- the checks ------------------------------------------------------------------------

struct ClockChecks::CacheKey {
  std::string requested;
  int64_t seconds = 0;
  int64_t bars = 0;
  int64_t now = 0;
  const hub::SymbolState* state = nullptr;
  // The -1 defaults here and below stand when the symbol resolves to no state, so that case cannot
  // match a state whose values are 0.
  int64_t prints = -1;
  int64_t last_update = -1;
  int64_t last_arrival = -1;
  int64_t merging = -1;
  int64_t moved_at = -1;
  bool connected = false;
  std::optional<std::pair<int, int>> version;
  int64_t beat_at = 0;
  int64_t beat_gen = 0;
  int64_t link_gen = 0;
  int64_t clock_steps = 0;
  std::optional<bool> sent;
  int64_t gen = 0;
  // The comparison covers every field, now included, so a hit needs the same moment as well as the
  // same inputs. Whatever else build_speed_ref comes to depend on has to be added here, or an
  // outdated block is returned.
  bool operator==(const CacheKey&) const = default;
};

struct ClockChecks::Slot {
  CacheKey key;
  json payload;
  // Holds the state, so that its address cannot be reused by another one while the
  // key names it.
  hub::StatePtr state;
};

// The methods below dereference the hub and the settings without testing them, so both must also
// stay set when the dependencies are changed through deps().
ClockChecks::ClockChecks(ClockDeps deps) : deps_(std::move(deps)), order_(std::make_shared<OrderRecord>()) {
  if (!deps_.hub || !deps_.settings) throw std::invalid_argument("the clock checks need the hub and the settings");
}

// Defined here, where Slot is complete: destroying the unique_ptr members needs the full type,
// which the header only declares.
ClockChecks::~ClockChecks() = default;

int64_t ClockChecks::wall() const { return deps_.wall_ms ? deps_.wall_ms() : hub::now_ms(); }

// Knows exactly the three names that feed_source_for can return. order_speed_ref dereferences the
// result on that ground, so a new source name needs a branch here too.
const BridgeFeed* ClockChecks::feed_of(const std::string& source) const {
  if (source == "nt") return &deps_.nt;
  if (source == "mt5") return &deps_.mt5;
  if (source == "atas") return &deps_.atas;
  return nullptr;
}

bool ClockChecks::served_by_nt(const hub::SymbolState& state) const {
  const auto source = feed_source_for(state.symbol);
  return source && *source == "nt";
}

Stamps ClockChecks::stamps_of(hub::SymbolState* state, int64_t now) {
  // Only the NinjaTrader heartbeat runs on the same clock as its prints.
  if (!state || !served_by_nt(*state)) return {};
  const LinkState link = deps_.nt.state();
  if (!link.connected) return {};
  // A heartbeat proves something only for the connection that sent it. After a reconnect the old
  // delay is ignored until the new connection has sent its own.
  const bool this_link = link.beat_gen == link.link_gen;
  const bool beat_fresh = this_link && fresh(now, link.beat_at, BEAT_FRESH_MS);
  std::optional<int64_t> delay = beat_fresh ? link.beat_delay_ms : std::nullopt;
  // The cautious verdict may keep standing on this connection's older heartbeat.
  if (!delay && this_link && state->stamp_state() == "late") delay = link.beat_delay_ms;
  // The connection is young and has not sent a heartbeat yet. After BEAT_FRESH_MS without one, the
  // distance is no longer excused as waiting.
  const bool pending = !this_link && fresh(now, link.link_at, BEAT_FRESH_MS);
  auto [verdict, number] = state->judge_stamps(delay, pending);
  // The part of the lag that the transport delay does not explain: a feed lag of 65,000 with a
  // heartbeat delay of 5,000 leaves 60,000 for the clock. It stays 0 for the other verdicts, since
  // a backlog or playback would distort it.
  int64_t clock = 0;
  // The risky verdict needs a fresh heartbeat.
  if (beat_fresh && delay && (verdict.empty() || verdict == "clock")) clock = state->feed_lag_ms() - *delay;
  return {verdict, number, clock};
}

// Looks at all NinjaTrader contracts, not just the one being worded, because history of one
// contract can hold up the prints of another in the bridge's queue.
bool ClockChecks::stamp_history_running() const {
  for (const auto& s : deps_.hub->states())
    if (served_by_nt(*s) && s->backfill_in_flight()) return true;
  return false;
}

std::string ClockChecks::stamp_text(std::string_view kind, int64_t ms, std::string_view subject,
                                    std::string_view where) const {
  const std::string n = hub::span_words(ms);
  // Positive numbers mean stamps older than the PC clock, negative ones stamps from its future.
  const std::string side = ms >= 0 ? "behind" : "ahead of";
  const bool zone = near_zone(ms);
  if (kind == "late") {
    if (where == "box")
      return fill(stamp_history_running() ? "%s prints arrive %s late - NinjaTrader is still sending history"
                                          : "%s prints arrive %s late - NinjaTrader's send queue is backed up",
                  {subject, n});
    if (where == "short") return fill("%s late", {n});
    if (where == "station")
      return fill(stamp_history_running() ? "prints arrive %s late - the bridge is still sending history"
                                          : "prints arrive %s late - the bridge's send queue is backed up",
                  {n});
    if (where == "station_short") return fill("NinjaTrader prints %s late", {n});
    if (where == "phone") return fill("%s prints reach the station %s late", {subject, n});
    return "";
  }
  if (kind == "old") {
    if (where == "box")
      return fill("%s prints stamped %s behind this PC's clock - NinjaTrader playback or old data", {subject, n});
    if (where == "short") return "old data";
    if (where == "station")
      return fill("prints are stamped %s behind this PC's clock - NinjaTrader playback or old data, not live", {n});
    if (where == "station_short") return fill("NinjaTrader data %s old", {n});
    if (where == "phone") return fill("%s prints stamped %s old - playback or old data", {subject, n});
    return "";
  }
  if (kind == "unproven") {
    if (where == "box")
      return fill("%s prints arrive stamped %s %s this PC's clock - cause not proven", {subject, n, side});
    if (where == "short") return fill("stamps %s", {n});
    if (where == "station")
      return fill(
          "prints arrive stamped %s %s this PC's clock - cause not proven (Windows clock, time zone, backlog or "
          "playback)",
          {n, side});
    if (where == "station_short") return fill("NinjaTrader stamps %s off", {n});
    if (where == "phone") return fill("%s prints arrive stamped %s %s the station PC's clock", {subject, n, side});
    return "";
  }
  // Has no station wording, because check_stamps asks for texts only from rank 1 upwards and this
  // kind ranks 0.
  if (kind == "pending") {
    if (where == "box")
      return fill("%s prints arrive stamped %s %s this PC's clock - waiting for the bridge heartbeat",
                  {subject, n, side});
    if (where == "short") return "clock check";
    return "";
  }
  if (kind == "clock") {
    if (where == "warn")
      return fill("%s time stamps %s %s this PC's clock - ", {subject, n, side}) +
             (zone ? "check Windows and NinjaTrader time zones" : "sync the Windows clock while flat");
    if (where == "station")
      return fill("time stamps run %s %s this PC's clock - ", {n, side}) +
             (zone ? "check time zone and daylight saving in Windows and in NinjaTrader (Tools > Options > General)"
                   : "sync the Windows clock while flat");
    if (where == "station_short") {
      if (zone) return fill("time zone off by %s", {n});
      // The view is reversed here: stamps behind the PC clock mean that the PC clock is ahead of
      // NinjaTrader.
      return fill(ms >= 0 ? "PC clock %s ahead of NinjaTrader" : "PC clock %s behind NinjaTrader", {n});
    }
    if (where == "phone")
      return fill("%s time stamps %s %s the station PC's clock - ", {subject, n, side}) +
             (zone ? "check Windows and NinjaTrader time zones" : "sync its Windows clock while flat");
    return "";
  }
  return "";
}

void ClockChecks::check_stamps(int64_t now) {
  // A copy: nothing below may add or drop states, but the list is the hub's.
  const std::vector<hub::StatePtr> states = deps_.hub->states();
  hub::StatePtr best;
  Stamps best_stamps;
  // Pairs compare by rank first and by distance second, so a late verdict of 70,000 ms, (3,
  // 70000), beats a clock verdict of an hour, (2, 3600000).
  std::pair<int, int64_t> best_rank{-1, -1};
  for (const auto& s : states) {
    if (!served_by_nt(*s)) continue;
    if (!fresh(now, s->last_arrival(), STAMP_STATION_FRESH_MS)) continue;
    if (s->feed_lag_samples() < hub::STAMP_MIN_SAMPLES) continue;
    Stamps st = stamps_of(s.get(), now);
    const std::pair<int, int64_t> rank{stamp_rank(st.verdict), std::llabs(st.number)};
    // Of equal ranks the first in the hub's order stays.
    if (!best || rank > best_rank) {
      best = s;
      best_stamps = std::move(st);
      best_rank = rank;
    }
  }
  // Both branches write the same keys, so a verdict does not linger in the shared status once no
  // contract qualifies any more.
  json& f = deps_.hub->feed;
  if (!best) {
    f["stampState"] = "";
    f["stampMs"] = 0;
    f["stampSymbol"] = "";
    f["stampWarning"] = "";
    f["stampShort"] = "";
    f["feedLagMs"] = 0;
  } else {
    // A verdict of rank 0, such as "pending", still goes into stampState, but with empty texts.
    // clock_line relies on this to keep quiet while the heartbeat is awaited.
    const bool finding = best_rank.first >= 1;
    f["stampState"] = best_stamps.verdict;
    f["stampMs"] = best_stamps.number;
    f["stampSymbol"] = best->symbol;
    f["stampWarning"] = finding ? stamp_text(best_stamps.verdict, best_stamps.number, "", "station") : "";
    f["stampShort"] = finding ? stamp_text(best_stamps.verdict, best_stamps.number, "", "station_short") : "";
    f["feedLagMs"] = best->feed_lag_ms();
  }
  const LinkState link = deps_.nt.state();
  // Written whether or not a contract qualified. Null tells readers that no current delay is
  // known, which a 0 would hide.
  const bool beat_ok = link.connected && link.beat_gen == link.link_gen && fresh(now, link.beat_at, BEAT_FRESH_MS);
  f["beatDelayMs"] = beat_ok && link.beat_delay_ms ? json(*link.beat_delay_ms) : json(nullptr);
}

void ClockChecks::clock_stepped(int64_t delta, int64_t now) {
  // One now for all, so that the hub's and the feeds' marks stay comparable.
  deps_.hub->note_clock_step(delta, now);
  for (const BridgeFeed* feed : {&deps_.nt, &deps_.mt5, &deps_.atas})
    if (feed->note_clock_step) feed->note_clock_step(delta, now);
}

// Without samples a contract drops out of check_stamps and print_clock until STAMP_MIN_SAMPLES new
// ones have arrived.
void ClockChecks::first_beat() {
  // What stood in the bridge's queue before its first heartbeat may be a backlog
  // from the time without a connection: those samples would prove a false clock.
  for (const auto& s : deps_.hub->states())
    if (served_by_nt(*s)) s->clear_feed_lag();
}

ClockLine ClockChecks::clock_line() const {
  // Reads what check_stamps wrote last, so the line is as old as that run. Absent keys or keys of
  // another type count as no finding.
  const json& f = deps_.hub->feed;
  const auto text_of = [&f](const char* key) {
    auto it = f.find(key);
    return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string warning = text_of("stampWarning");
  if (!warning.empty()) return {"Clock: " + warning, true};
  int64_t ms = 0;
  if (auto it = f.find("stampMs"); it != f.end() && it->is_number()) ms = it->get<int64_t>();
  const int64_t a = std::llabs(ms);
  // Mentions a distance from 5 s up to the warning limit, and only when no verdict stands.
  // Anything smaller gives an empty line.
  if (STAMP_INFO_MS <= a && a < hub::STAMP_WARN_MS && text_of("stampState").empty())
    return {fill("Clock: NinjaTrader time stamps %s %s this PC's clock - fine below 1 min",
                 {hub::span_words(ms), ms >= 0 ? "behind" : "ahead of"}),
            false};
  return {};
}

int64_t ClockChecks::print_clock(const hub::SymbolState& state, int64_t now) const {
  // Moves the end of the rate window to where the stamps are: with a lag of 3,000 ms, now =
  // 100,000 becomes 97,000. Otherwise constantly late stamps would make the newest part of the
  // window look empty. Old or too few samples leave the wall clock in place.
  if (fresh(now, state.last_arrival(), STAMP_STATION_FRESH_MS) && state.feed_lag_samples() >= hub::STAMP_MIN_SAMPLES)
    return now - state.feed_lag_ms();
  return now;
}

bool ClockChecks::bridge_silent(const hub::SymbolState& state, int64_t now, int64_t silence) const {
  if (!served_by_nt(state)) return false;
  const LinkState link = deps_.nt.state();
  // Without a fresh heartbeat of this connection the silence could lie in the bridge link itself.
  // False therefore means not proven, and build_speed_ref then orders the contract again.
  if (!link.connected || link.beat_gen != link.link_gen || !fresh(now, link.beat_at, BEAT_FRESH_MS)) return false;
  // That heartbeat named the contract, and its counter stood still since.
  return state.bridge_seen_at() == link.beat_at && now - state.bridge_moved_at() > silence;
}

// ---- the speed reference ---------------------------------------------------------------

json ClockChecks::speed_ref_payload(int64_t now) {
  const json raw = deps_.settings->get("speed_symbol");
  const std::string requested = raw.is_string() ? pyfmt::upper_ascii(pyfmt::strip(raw.get<std::string>())) : "";
  if (requested.empty()) {
    // Also releases the hub states that the slots keep alive.
    current_.reset();
    previous_.reset();
    return nullptr;
  }
  hub::StatePtr state = deps_.hub->resolve(requested);
  const LinkState link = deps_.nt.state();
  CacheKey key;
  key.requested = requested;
  key.seconds = deps_.settings->integer("tape_speed_seconds", 10);
  key.bars = deps_.settings->integer("tape_speed_bars", 3);
  key.now = now;
  key.state = state.get();
  if (state) {
    key.prints = static_cast<int64_t>(state->tick_count());
    key.last_update = state->last_update();
    key.last_arrival = state->last_arrival();
    key.merging = state->merging() ? 1 : 0;
    key.moved_at = state->bridge_moved_at();
  }
  key.connected = link.connected;
  key.version = link.bridge_version;
  key.beat_at = link.beat_at;
  key.beat_gen = link.beat_gen;
  key.link_gen = link.link_gen;
  key.clock_steps = deps_.hub->clock_steps;
  key.sent = order_->sent;
  key.gen = order_->gen;
  // Two slots let callers with two alternating values of now both hit: the sequence A, B, A builds
  // twice, not three times. A hit also skips the ordering that a build can trigger.
  for (const auto* slot : {current_.get(), previous_.get()})
    if (slot && slot->key == key) return slot->payload;
  json block = build_speed_ref(requested, state.get(), now);
  previous_ = std::move(current_);
  current_ = std::make_unique<Slot>(Slot{std::move(key), block, std::move(state)});
  return block;
}

// Not a pure builder: several of its reasons call order_speed_ref, which may send an order and
// changes the order record. The cases are tested in order and the first match returns, so ok stays
// false unless the end is reached.
json ClockChecks::build_speed_ref(const std::string& requested, hub::SymbolState* state, int64_t now) {
  builds_ += 1;
  const std::string root = upper_root(requested);
  // Every key gets a default first, so a block that returns early has the same shape as a complete
  // one.
  json block = json::object();
  block["requested"] = requested;
  block["root"] = root;
  block["symbol"] = "";
  block["windows"] = json::array();
  block["ok"] = false;
  block["reason"] = "";
  block["ageMs"] = nullptr;
  block["minHoldMs"] = SPEED_ARROW_MIN_HOLD_MS;
  block["short"] = "";
  block["warn"] = "";
  block["clockMs"] = 0;

  if (!config::find_instrument(root)) {
    block["reason"] = fill("%s is not a known instrument", {root.empty() ? std::string_view("?") : root});
    block["short"] = "unknown";
    return block;
  }
  if (!state || state->tick_count() == 0) {
    block["reason"] = fill("no %s prints reaching the station%s", {root, order_speed_ref(requested, root, now)});
    block["short"] = "no prints";
    return block;
  }
  block["symbol"] = state->symbol;
  // A slow contract may pause for a whole window without being silent. A 10 s window gives the
  // floor of 30,000 ms, a 60 s window gives 60,000; an age equal to the limit still counts as
  // flowing.
  const int64_t silence = std::max(state->speed_window_ms(), SPEED_REF_MIN_SILENCE_MS);
  if (state->merging()) {
    block["reason"] = fill("%s history is being merged - prints resume after it", {root});
    block["short"] = "merging";
    return block;
  }
  const std::optional<int64_t> seen = state->arrival_age(now);
  if (!seen) {
    // Only history: after a quarterly roll or a bridge restart that forgot the root.
    block["reason"] = fill("no live %s print yet%s", {root, order_speed_ref(state->symbol, root, now, true)});
    block["short"] = "history only";
    return block;
  }
  block["ageMs"] = *seen;
  if (*seen > silence) {
    block["short"] = "silent " + short_age(*seen);
    // When NinjaTrader itself receives nothing, ordering again would not help, so this branch
    // leaves the order record alone.
    if (bridge_silent(*state, now, silence))
      block["reason"] = fill("no %s print for %s - NinjaTrader gets no %s prints either",
                             {root, human_age(seen), state->symbol});
    else
      block["reason"] = fill("no %s print for %s%s", {root, human_age(seen), order_speed_ref(state->symbol, root, now, true)});
    return block;
  }
  // Prints are flowing: a later silence starts its order count anew.
  order_->tries = 0;
  const Stamps st = stamps_of(state, now);
  // With these verdicts the stamps cannot be placed reliably in time, so the speed windows are
  // withheld. A "clock" verdict passes, because its shift is known: it is handed over as clockMs
  // together with a warning.
  if (st.verdict == "late" || st.verdict == "old" || st.verdict == "unproven" || st.verdict == "pending") {
    block["reason"] = stamp_text(st.verdict, st.number, root, "box");
    block["short"] = stamp_text(st.verdict, st.number, root, "short");
    return block;
  }
  block["windows"] = state->speed_payload(now);
  block["ok"] = true;
  block["clockMs"] = st.clock_ms;
  if (st.verdict == "clock") block["warn"] = stamp_text(st.verdict, st.number, root, "warn");
  return block;
}

std::string ClockChecks::order_speed_ref(const std::string& name, const std::string& root, int64_t now, bool stale) {
  const auto source = feed_source_for(name);
  if (!source) return " - this source only streams what it already shows";
  const BridgeFeed& feed = *feed_of(*source);
  OrderRecord& rec = *order_;
  const bool same_root = rec.root == root;
  // The note describes the situation before this call's order: an answer arrives later in the task
  // and shows in a following build.
  const std::string refusal = refusal_of(feed, root);
  const LinkState link = feed.state();
  std::string note;
  if (refusal == "disconnected") {
    note = " - " + feed.label + " is not connected";
  } else if (refusal == "too_old") {
    const auto v = link.bridge_version.value_or(std::pair<int, int>{0, 0});
    char buf[96];
    std::snprintf(buf, sizeof buf, " - bridge v%d.%d too old to re-order, update it via Setup", v.first, v.second);
    note = buf;
  } else if (same_root && rec.sent.has_value() && !*rec.sent && rec.gen == link.link_gen) {
    note = " - the bridge did not take the order";
  } else {
    note = fill(stale ? " - re-ordered from %s, waiting for prints" : " - ordered from %s, waiting for prints",
                {feed.label});
  }
  // A change of root starts with 0 tries and skips the waiting time below, so a newly chosen
  // instrument is ordered at once.
  const int64_t tries = same_root ? rec.tries : 0;
  int64_t wait = SPEED_REF_ORDER_MS;
  // tries counts the orders already made. Up to 5 the wait stays at 30 s; 6 gives 60 s, 7 gives
  // 120 s, 9 gives 480 s, and from 10 on the cap of 600 s holds.
  if (tries > SPEED_REF_ORDER_TRIES)
    wait = std::min(doubled(SPEED_REF_ORDER_MS, std::min(tries - SPEED_REF_ORDER_TRIES, ORDER_DOUBLINGS_MAX)),
                    SPEED_REF_ORDER_MAX_MS);
  // A negative distance means the wall clock was set back since the last order. Without the >= 0
  // test the next order could be held up for as long as the step was.
  if (same_root && now - rec.at >= 0 && now - rec.at < wait) return note;

  // Ordered whatever the refusal code: the feed's request deals with a closed or
  // old connection itself and remembers the root for the next connection.
  if (!same_root) {
    rec.sent.reset();
    rec.gen = 0;
  }
  rec.root = root;
  // Recorded before anything is sent, and also when no loop is set, so repeated builds keep to the
  // waiting time whatever becomes of the request.
  rec.at = now;
  rec.tries = tries + 1;
  if (deps_.loop) {
    rec.running += 1;
    auto task = speed_ref_request(order_, feed, root, link.link_gen);
    // The detached token discards the task's result, including the cancellation it throws again.
    // The outcome comes back only through the shared record.
    asio::co_spawn(deps_.loop, std::move(task), asio::detached);
  }
  return note;
}

}  // namespace qzv::clock_checks
