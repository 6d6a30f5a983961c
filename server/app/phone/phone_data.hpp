#pragma once
// What a paired phone shows and does: the one-call snapshot of a phone screen
// (bars, big trades, the session and zone profiles, footprint ladders, effort
// zones, quote and feed health, the trading book with its finished trades, the
// builder and AI alerts of the account that switched the phone on), the heatmap
// already serialised, the account sheet of recent trades, and the phone's
// buttons. The phone server calls these four callbacks; they read the station's
// state and run the desk's own operations (the router, the paper engine, the
// protective orders, the drags, the history reload, the settings), so phone and
// desk never disagree and no trading rule exists twice.
//
// Display and action mean the same account: the route, house and account are
// decided in one place (`phone_route`) for the book and for every action.
//
// Everything runs on the event loop except the series build, the zone profile,
// the builder signal look-ups, the fill reads with their settling, and the
// heatmap serialisation, which run on the worker pool. The zone cache is touched
// only on the loop.
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/store.hpp"
#include "market/domhistory.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::trading {
class Engine;
}
namespace qzv::broker {
class Router;
}
namespace qzv::protect {
class Protector;
}
namespace qzv::clock_checks {
class ClockChecks;
}

namespace qzv::app {

using tasks::Task;

// ---- snapshot and heatmap ----------------------------------------------------------
inline constexpr int64_t PHONE_PROFILE_ROWS = 220;
inline constexpr int64_t PHONE_ZONE_ROWS = 12;
inline constexpr int64_t PHONE_BIG_ROWS = 40;
inline constexpr int64_t PHONE_FP_BARS = 60;
inline constexpr int64_t PHONE_AI_ALERTS = 10;
inline constexpr int64_t PHONE_BUILDER_ALERTS = 10;
inline constexpr int64_t PHONE_HEAT_MAX_MIN = 15;
inline constexpr int64_t PHONE_HEAT_COLS = 3000;
inline constexpr int64_t PHONE_HEAT_PULSE_MIN_S = 10;
inline constexpr int64_t PHONE_HEAT_PULSE_MAX_S = 900;
inline constexpr int64_t PHONE_ZONE_TTL_MS = 8000;
inline constexpr int64_t PHONE_ZONE_MAX_MS = 259200000;
// A zone whose first covered print lies later than this after its start is partial.
inline constexpr int64_t PHONE_ZONE_LATE_MS = 60000;
inline constexpr std::string_view PHONE_NO_MARKET = "no market carries prints yet";

// ---- book and rounds -----------------------------------------------------------------
inline constexpr int64_t PHONE_FILL_LIMIT = 600;
inline constexpr int64_t PHONE_MAX_BACK_MS = 691200000;
inline constexpr int PHONE_ROUND_ATTEMPTS = 6;
inline constexpr double PHONE_MOVE_SLACK_S = 4.0;
inline constexpr int64_t PHONE_EXIT_NOTE_MS = 120000;
inline constexpr std::string_view PHONE_EXIT_TAKEN_OVER = "Close/PANIC took over the slice exit";
// The trades sheet reads this many fills per listed round, at least the floor.
inline constexpr int64_t PHONE_TRADES_READ_FACTOR = 8;
inline constexpr int64_t PHONE_TRADES_READ_MIN = 400;

// ---- actions -------------------------------------------------------------------------
inline constexpr std::array<std::string_view, 13> PHONE_ACTIONS = {
    "buy", "sell", "flat", "panic", "stop", "target", "move", "cancel", "reload", "slices", "arm", "disarm", "select"};

// The phone seat: the account that switched phone access on (empty until then).
struct PhoneSeat {
  std::string user;
};

// The builder's shared signals of a market and the account's armed strategies.
struct PhoneSignals {
  json signals = json::array();
  std::vector<std::string> armed_ids;
};

// The station's pieces the phone reads and acts through; the composition root
// fills them, tests hand in their own.
struct PhoneDeps {
  hub::Hub* hub = nullptr;
  trading::Engine* engine = nullptr;
  broker::Router* router = nullptr;
  protect::Protector* protector = nullptr;  // null: no bracket groups
  store::Store* store = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  config::Settings* settings = nullptr;
  // Where `slices` writes the setting back.
  std::filesystem::path config_file;
  // Wall clock in epoch ms; empty: the system clock.
  std::function<int64_t()> clock;
  // The bridge clock checks (stamp verdicts, the print clock); empty or null: none.
  std::function<clock_checks::ClockChecks*()> clock_checks;
  // The history reload of a contract with the configured days (nullopt).
  std::function<Task<json>(std::string contract, std::optional<json> days)> history_reload;
  // Who sits at the station (nullopt: nobody) and the phone seat (nullopt: none).
  std::function<std::optional<std::string>()> current_account;
  std::function<std::optional<PhoneSeat>()> seat;
  // The builder's phone rows of an account (at most limit), on the loop.
  std::function<json(const std::string& account, int64_t limit)> builder_alerts;
  // The builder's shared signals of an account and root since a time (none: every
  // one) with the ids of the account's armed strategies; called on a worker.
  std::function<PhoneSignals(const std::string& account, const std::string& root, std::optional<int64_t> since)>
      builder_signals;
  // The AI level book's phone events of an account (newest last).
  std::function<Task<json>(std::string account)> ai_events;
  // The level book's marks answer {ts, paint, marks, expires} of an account and root.
  std::function<Task<json>(std::string account, std::string root, int64_t now)> ai_marks;
  // Called each time a zone profile is really computed (tests count it).
  std::function<void()> on_zone_computed;
};

// The one decision of route, house and account.
struct PhoneRoute {
  json block;
  std::string house;
  std::string account;
  bool on_bridge = false;
};

// The settle verdict over a window of fill rows.
struct PhoneSettle {
  bool done = false;
  std::vector<json> rows;
  std::set<std::pair<std::string, std::string>> loose;
};

// The live bridge quantities the settling reads, copied on the loop.
using LiveQty = std::map<std::pair<std::string, std::string>, int64_t>;

class PhoneData {
 public:
  explicit PhoneData(PhoneDeps deps);
  PhoneDeps& deps() { return d_; }
  int64_t now() const;

  // ---- snapshot and market data (loop) ------------------------------------------------
  Task<json> phone_snapshot(std::string symbol = "", std::string tf = "1m", int64_t limit = 240,
                            std::string zone = "", int64_t fp = 0);
  // The finished compact JSON answer.
  Task<std::string> phone_heat(std::string symbol = "", int64_t minutes = 3, int64_t pulse = 300);
  json phone_markets() const;
  std::string phone_symbol(std::string_view wanted);

  // ---- book and rounds -------------------------------------------------------------------
  PhoneRoute phone_route();
  json phone_book(const std::string& contract, const PhoneRoute& route);
  std::string phone_bridge_gap(const json& block, const std::string& account);
  static std::string phone_role(const json& order);
  static json phone_order_price(const json& order);
  int64_t phone_move_wait_ms(const std::string& account) const;
  json phone_exit_notes(const json& state, bool on_bridge);
  Task<json> phone_rounds(std::string contract, int64_t since, std::string account);
  static PhoneSettle phone_settle(const std::vector<json>& rows, const LiveQty& live);
  Task<json> phone_trades(int64_t limit = 60);
  // The router's known bridge positions, for the settling on a worker.
  LiveQty live_quantities() const;

  // ---- actions (loop) ----------------------------------------------------------------------
  Task<json> phone_act(json body, std::string address = "");

 private:
  struct ZoneCache {
    std::string key;
    int64_t at = 0;
    json data;
  };
  Task<json> zone_profile(std::shared_ptr<hub::SymbolState> state, std::string zone);
  Task<json> alert_lists(std::string root, int64_t since, bool with_root);
  Task<json> act_on(std::string action, json body, std::string contract, PhoneRoute route, std::string address);

  PhoneDeps d_;
  ZoneCache zone_cache_;
};

// ---- pure pieces, exposed for the tests ------------------------------------------------

// Every lone surrogate (its three-byte form) and every other invalid byte removed
// from every text inside the value, keys included, at any depth.
json strip_lone_surrogates(const json& value);
void strip_lone_surrogates_in_place(json& value);
// The session profile compacted for the phone (from session_profile_payload).
json phone_profile(const json& profile, double contract_tick);
// A zone text "from,to,low,high" turned into ascending pairs; nullopt for anything
// else (not four finite numbers, an empty or too long span).
struct ZoneBox {
  int64_t from = 0, to = 0;
  double low = 0, high = 0;
};
std::optional<ZoneBox> parse_zone(std::string_view text);
std::string zone_key(const std::string& contract, const ZoneBox& box);
// The zone answer from a range profile payload; null when the tick is not above 0.
json zone_answer(const json& profile, const ZoneBox& box, double contract_tick);
// Big trades since a time: {rows, maxQ}.
json phone_big(const std::deque<json>& trades, int64_t since);
// One heatmap column as the phone gets it (the book levels are never sent).
// The compact heatmap answer: the head's fields with `cols` filled in, the
// columns without their book levels (a worker).
std::string phone_heat_encode(const std::vector<domhistory::DomColumn>& cols, json head);
// The footprint ladders of the last `wanted` bars (snapshot fp rows to prices).
json phone_ladders(const json& fp, int64_t bar_count, int64_t wanted, double tick);

}  // namespace qzv::app
