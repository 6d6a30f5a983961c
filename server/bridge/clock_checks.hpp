#pragma once
// The station's verdict on the distance between the NinjaTrader bridge's print
// stamps and this PC's wall clock, and every wording of it: the verdict of one
// contract, the station-wide verdict written into the shared feed status once a
// second, the clock line of the bridge setup dialog, the data clock for print
// rates, the reaction to a step of the PC clock and to the first heartbeat of a
// bridge connection. Also the tape-speed reference instrument (`speedRef` of
// frames and snapshots) with its automatic ordering from the bridge, and the rule
// that tells which bridge can order a contract.
//
// Everything here runs on the event loop. What it needs of the three bridge feeds
// comes through the std::function members of BridgeFeed, so the checks work (and
// are tested) without the feeds themselves; an empty member reads as a feed that
// is not connected.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::config {
class Settings;
}
namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub

namespace qzv::clock_checks {

using tasks::Task;

// A contract whose newest live print arrived longer ago takes no part in the
// station verdict and the data clock.
inline constexpr int64_t STAMP_STATION_FRESH_MS = 120'000;
// Smallest distance that the clock line mentions without a finding.
inline constexpr int64_t STAMP_INFO_MS = 5'000;
// Shortest silence after which the reference counts as silent.
inline constexpr int64_t SPEED_REF_MIN_SILENCE_MS = 30'000;
// Ordering of the reference instrument: the short interval, the orders made at it,
// and the longest interval the doubling reaches.
inline constexpr int64_t SPEED_REF_ORDER_MS = 30'000;
inline constexpr int64_t SPEED_REF_ORDER_TRIES = 5;
inline constexpr int64_t SPEED_REF_ORDER_MAX_MS = 600'000;
// Carried as `minHoldMs` in every reference block for the windows.
inline constexpr int64_t SPEED_ARROW_MIN_HOLD_MS = 15'000;
// A heartbeat of the NinjaTrader feed counts as fresh this long after its arrival.
inline constexpr int64_t BEAT_FRESH_MS = 45'000;

// Weight of a verdict in the station verdict; 1 and more is a finding.
int stamp_rank(std::string_view verdict);

// ---- the bridge feeds, as the checks see them -------------------------------------

// The connection fields of one bridge feed, read in one call.
struct LinkState {
  bool connected = false;
  int64_t link_gen = 0;   // connections accepted so far
  int64_t link_at = 0;    // accept time of the current connection (epoch ms)
  int64_t beat_gen = 0;   // link_gen of the connection that sent the last heartbeat
  int64_t beat_at = 0;    // arrival of the last heartbeat; 0 = none on this connection
  std::optional<int64_t> beat_delay_ms;  // none until the first heartbeat of a connection
  std::optional<std::pair<int, int>> bridge_version;  // (major, minor) of the hello
};

// (requested, note) of a bridge's request for a root.
using RootAnswer = std::pair<bool, std::string>;

struct BridgeFeed {
  BridgeFeed() = default;
  explicit BridgeFeed(std::string name) : label(std::move(name)) {}

  std::string label;  // the platform's name in the notes
  // Empty: the feed is not part of this build and counts as disconnected.
  std::function<LinkState()> link;
  // "" when a request would go out, else "unknown", "disconnected" or "too_old".
  // Empty: "disconnected".
  std::function<std::string(const std::string& root)> order_refusal;
  // Asks the bridge to stream a root. Empty: nothing can be sent (counts as
  // (false, "")).
  std::function<Task<RootAnswer>(std::string root)> request_root;
  // Moves the feed's arrival marks after a step of the wall clock.
  std::function<void(int64_t delta, int64_t now)> note_clock_step;

  LinkState state() const { return link ? link() : LinkState{}; }
};

struct ClockDeps {
  hub::Hub* hub = nullptr;
  config::Settings* settings = nullptr;
  BridgeFeed nt{"NinjaTrader"};
  BridgeFeed mt5{"MetaTrader 5"};
  BridgeFeed atas{"ATAS"};
  // Where the order tasks of the reference run; empty: nothing is ordered.
  boost::asio::any_io_executor loop;
  // The wall clock (epoch ms) of the once-a-second check; empty: the system clock.
  std::function<int64_t()> wall_ms;
};

// ---- pure rules ----------------------------------------------------------------------

// Which bridge can order a contract: "nt", "mt5" or "atas", or none (a root outside
// the instrument table, a crypto pair, a simulator or Bookmap contract).
std::optional<std::string> feed_source_for(std::string_view name);

// True when at is not 0 and now - at <= limit (an event after now is fresh).
bool fresh(int64_t now, int64_t at, int64_t limit);
// Within 90 s of a whole multiple (at least one) of 30 minutes: a wrong time zone
// or a PC clock set an hour wrong.
bool near_zone(int64_t ms);
// "ever" for none, "45s", "4m12s".
std::string human_age(std::optional<int64_t> ms);
// human_age below an hour, else the duration in words ("2.5 h").
std::string short_age(int64_t ms);

// The verdict of one contract: kind ("" for none), its number and the proven clock
// share of the distance.
struct Stamps {
  std::string verdict;
  int64_t number = 0;
  int64_t clock_ms = 0;
  bool operator==(const Stamps&) const = default;
};

// The clock line of the bridge setup dialog.
struct ClockLine {
  std::string text;
  bool warning = false;
  bool operator==(const ClockLine&) const = default;
};

// The order record of the reference instrument.
struct OrderRecord {
  std::string root;
  int64_t at = 0;     // wall ms of the last order
  int64_t tries = 0;
  std::optional<bool> sent;  // whether the last answered request went out
  int64_t gen = 0;    // connection number on which `sent` was recorded
  int64_t running = 0;  // order tasks not yet answered
};

class ClockChecks {
 public:
  explicit ClockChecks(ClockDeps deps);
  ~ClockChecks();
  ClockChecks(const ClockChecks&) = delete;
  ClockChecks& operator=(const ClockChecks&) = delete;

  // The composition root fills the feed members once the feeds exist.
  ClockDeps& deps() { return deps_; }

  // Verdict of one contract (state may be null).
  Stamps stamps_of(hub::SymbolState* state, int64_t now);
  // The wording of a verdict; where is "box", "short", "warn", "station",
  // "station_short" or "phone". Unlisted pairs give "".
  std::string stamp_text(std::string_view kind, int64_t ms, std::string_view subject, std::string_view where) const;
  // Whether a contract of the NinjaTrader feed has history batches in flight.
  bool stamp_history_running() const;

  // The station verdict into the shared feed status (slow beat).
  void check_stamps(int64_t now);
  void check_stamps() { check_stamps(wall()); }
  // A step of the wall clock: the hub's and the three feeds' marks, same now.
  void clock_stepped(int64_t delta, int64_t now);
  // The NinjaTrader feed's first heartbeat of a connection.
  void first_beat();

  ClockLine clock_line() const;
  // The clock against which print rates count stamps.
  int64_t print_clock(const hub::SymbolState& state, int64_t now) const;
  // NinjaTrader itself receives no prints for the contract.
  bool bridge_silent(const hub::SymbolState& state, int64_t now, int64_t silence) const;

  // The reference block, or null when no reference instrument is set. Built at
  // most once per `now` (two cache slots).
  json speed_ref_payload(int64_t now);
  json build_speed_ref(const std::string& requested, hub::SymbolState* state, int64_t now);
  // The note appended to a reason; orders the root from its bridge when due.
  std::string order_speed_ref(const std::string& name, const std::string& root, int64_t now, bool stale = false);

  const OrderRecord& order_record() const { return *order_; }
  // Builds of the reference block so far (the cache's effect, for tests and status).
  int64_t speed_ref_builds() const { return builds_; }

 private:
  struct CacheKey;
  struct Slot;
  int64_t wall() const;
  const BridgeFeed* feed_of(const std::string& source) const;
  bool served_by_nt(const hub::SymbolState& state) const;

  ClockDeps deps_;
  std::shared_ptr<OrderRecord> order_;
  std::unique_ptr<Slot> current_, previous_;
  int64_t builds_ = 0;
};

}  // namespace qzv::clock_checks
