#pragma once
// The bridge route: the only code from which an order leaves the server towards a
// trading platform. The vocabulary that the router, the protector, the trade
// routes and the dashboard share (routes, order words, router states, reason
// codes, version gates, limits, time constants, the record of one routed order),
// and the order router itself: the merged account roster of the connected
// bridges with its simulation / real-money classification, the route choice,
// the arming of one live account for a limited time, every pre-trade check with
// its audit row, the connection watch, and the views that the pages and the
// status message read.
//
// Everything runs on the event loop; the router has no thread and no lock.
// Nothing here throws: refusals are answers ({ok: false, error, reason}), and a
// failing callback counts as "no bridge", "no paper accounts" or "not connected".
// In doubt an account counts as real money.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace qzv::broker {

using json = qzv::json;

// ---------------------------------------------------------------------------
// Routes and order words

inline constexpr const char* ROUTE_SIM = "sim";
inline constexpr const char* ROUTE_NT = "nt";  // every bridge, not only NinjaTrader
inline constexpr std::array<std::string_view, 2> ROUTES = {"sim", "nt"};
inline constexpr std::array<std::string_view, 2> SIDES = {"buy", "sell"};
inline constexpr std::array<std::string_view, 4> ORDER_TYPES = {"market", "limit", "stop", "stoplimit"};
inline constexpr std::array<std::string_view, 2> TIFS = {"day", "gtc"};

// States of a routed order.
inline constexpr std::string_view ST_PENDING = "pending";
inline constexpr std::string_view ST_UNCONFIRMED = "unconfirmed";
inline constexpr std::string_view ST_WORKING = "working";
inline constexpr std::string_view ST_FILLED = "filled";
inline constexpr std::string_view ST_CANCELLED = "cancelled";
inline constexpr std::string_view ST_REJECTED = "rejected";
inline constexpr std::string_view ST_STALE = "stale";
bool is_open_state(std::string_view state);
bool is_risk_state(std::string_view state);
// The router state a platform's own state word folds into (compared in lower case).
std::string fold_state(std::string_view platform_state);

// Reason codes of refusals.
inline constexpr const char* R_ROUTE = "route";
inline constexpr const char* R_BRIDGE = "bridge";
inline constexpr const char* R_BRIDGE_VERSION = "bridge_version";
inline constexpr const char* R_ACCOUNT = "account";
inline constexpr const char* R_DISCONNECTED = "disconnected";
inline constexpr const char* R_NOT_ARMED = "not_armed";
inline constexpr const char* R_MAX_QTY = "max_order_qty";
inline constexpr const char* R_MAX_POS = "max_position_qty";
inline constexpr const char* R_RATE = "max_orders_per_min";
inline constexpr const char* R_INPUT = "input";
inline constexpr const char* R_SEND = "send";
inline constexpr const char* R_NO_RECEIPT = "no_receipt";
inline constexpr const char* R_REFUSED = "refused";
inline constexpr const char* R_UNKNOWN_ORDER = "unknown_order";
inline constexpr const char* R_PROTECT = "protect";
inline constexpr const char* R_PROTECT_RATE = "protect_rate";
inline constexpr const char* R_PROTECT_SKIP = "protect_skip";
inline constexpr const char* R_REJECTED = "rejected";
inline constexpr const char* R_CHANGE_GONE = "cancelled";
inline constexpr const char* R_PROTECT_ORPHAN = "protect_orphan";

// Protective orders: names "zq:<group>:<role>".
inline constexpr std::string_view PROTECT_PREFIX = "zq:";
inline constexpr std::array<std::string_view, 2> PROTECT_ROLES = {"sl", "tp"};
inline constexpr std::string_view PROTECT_OBO = "Ostrel";
inline constexpr int64_t PROTECT_MAX_TICKS = 10000;

// Bridge version gates, compared as (major, minor).
using Version = std::pair<int, int>;
inline constexpr Version ORDER_MIN_VERSION = {1, 2};
inline constexpr Version PROTECT_MIN_VERSION = {1, 6};
inline constexpr Version LONE_LEG_MIN_VERSION = {1, 9};

// Hard limits: settings key and built-in default.
struct LimitDefault {
  std::string_view key;
  int64_t value;
};
inline constexpr std::array<LimitDefault, 4> LIMIT_DEFAULTS = {{{"max_order_qty", 5},
                                                                {"max_position_qty", 10},
                                                                {"max_orders_per_min", 20},
                                                                {"live_arm_seconds", 1800}}};

// Time and size constants (ms unless named in seconds).
inline constexpr double RECEIPT_TIMEOUT_S = 3.0;
inline constexpr int64_t ACK_TIMEOUT_MS = 10000;
inline constexpr int64_t CLOCK_STEP_MS = 2000;
inline constexpr int64_t SNAPSHOT_GRACE_MS = 2000;
inline constexpr int64_t POS_RESYNC_MS = 2000;
inline constexpr int64_t TRACE_ANCHOR_EDGE_MS = 250;
inline constexpr int64_t ORDER_RESYNC_MS = 30000;
inline constexpr int64_t ORDER_RESYNC_MIN_MS = 2000;
inline constexpr int64_t OCO_SIBLING_MS = 2000;
inline constexpr int64_t QUOTE_FRESH_MS = 15000;
inline constexpr double FLATTEN_CANCEL_GRACE_S = 1.0;
inline constexpr double FLAT_POLL_S = 0.02;
inline constexpr double LATE_FLAT_S = 15.0;
inline constexpr double TICK_EPS = 1e-09;
inline constexpr size_t ORDER_KEEP = 200;
inline constexpr size_t EXEC_KEEP = 200;
inline constexpr size_t RECEIPT_KEEP = 50;
inline constexpr size_t EVENT_KEEP = 4;
inline constexpr int64_t RATE_WINDOW_MS = 60000;
inline constexpr size_t STATE_HISTORY = 50;
inline constexpr size_t STATE_FILLS = 50;

// ---------------------------------------------------------------------------
// Total helpers (none throws)

int64_t now_ms();
// (major, minor) from the start of the value's text: blanks, digits, optionally
// a point and digits. "1.9.40" is (1, 9), "2" is (2, 0); "v1" and "" are none.
std::optional<Version> parse_version(const json& value);
// The whole tick count under the key of a protective intent; 0 for nothing, an
// unreadable value or one outside 0..PROTECT_MAX_TICKS.
int64_t ticks_of(const json& intent, std::string_view key);
// The capability text split at '|', trimmed, lower case, empty parts dropped.
// The empty set means "not reported", never "nothing is supported".
std::set<std::string> caps(const json& text);
double num(const json& value, double fallback = 0.0);
// A whole number; a boolean or an unreadable value gives 0.
int64_t whole(const json& value);
bool sim_name(std::string_view name);

// A quantity: the size and an empty sentence, or 0 and the sentence. A number
// with a fraction is refused, never cut (2.0 and the text "3" are whole).
struct QtyRead {
  int64_t qty = 0;
  std::string error;
};
QtyRead as_qty(const json& value);
struct PriceRead {
  std::optional<double> price;
  std::string error;
};
// A price beyond any contract (more than 2^53 ticks of the contract's tick, the
// table's fallback tick for an unknown root) is refused as not finite.
PriceRead as_price(const json& value, std::string_view label, std::string_view contract = "");

// Protective names.
std::string protect_name(std::string_view group, std::string_view role);
// (group, role), or two empty texts when the value is no protective name.
std::pair<std::string, std::string> parse_protect_name(const json& value);

// ---------------------------------------------------------------------------
// Records

// One account of the merged roster of the connected bridges.
struct AccountRec {
  std::string name;
  std::string provider;
  bool sim = false;
  bool connected = true;
  std::string currency;
  double cash = 0, realized = 0, unrealized = 0, buying_power = 0;
  std::set<std::string> features, tifs, otypes;  // lower case; empty: not reported

  static AccountRec from_row(const json& row);
};

// The position a bridge reported for one account and contract.
struct PositionRec {
  std::string symbol;
  int64_t qty = 0;  // signed
  double avg = 0;
  double unrealized = 0;
  int64_t ts = 0;
  int64_t rx = 0;
};

// One order on the bridge route as this server sees it.
struct RoutedOrder {
  std::string ref;
  std::string account;
  std::string symbol;
  std::string side;
  std::string otype;
  int64_t qty = 0;
  std::optional<double> limit;
  std::optional<double> stop;
  std::string tif = "day";
  std::string oco;
  std::string label;
  bool live = false;
  std::string origin;
  bool external = false;
  int64_t created = 0;
  int64_t updated = 0;
  std::string state = std::string(ST_PENDING);
  std::string id;
  int64_t filled = 0;
  std::optional<double> fill_price;
  std::string msg;
  std::string nt_state;
  bool cancel_requested = false;
  bool absent = false;
  bool echo = false;
  std::string oname;
  bool sim_stop = false;
  std::string group;
  std::string role;
  bool reduce_only = false;
  int64_t p_sl = 0, p_tp = 0, p_trail = 0, p_be = 0, p_be_off = 0;
  std::string note;
  std::optional<int64_t> exit_since;
  int64_t exec_qty = 0;  // what the executions of this order add up to

  bool wants_protection() const { return p_sl || p_tp || p_trail || p_be; }
  bool is_open() const { return is_open_state(state); }
  bool at_risk() const { return is_risk_state(state) && !absent; }
  int64_t remaining() const { return qty > filled ? qty - filled : 0; }
  json payload() const;
  json compact() const;
};

// The answer of one check: ok, or a reason code with its sentence.
struct Check {
  bool ok = true;
  std::string reason;
  std::string error;
  static Check pass() { return {}; }
  static Check fail(std::string reason, std::string error) { return {false, std::move(reason), std::move(error)}; }
};

// The arming in force.
struct Armed {
  std::string account;
  int64_t until = 0;
};

// One row of the routing audit as the router fills it; `live` and `route` are
// taken from the account when not given, `armed` is always computed per row.
struct AuditRow {
  std::string action;
  bool ok = false;
  std::string account;
  std::optional<std::string> route;
  std::optional<bool> live;
  std::string symbol, side, otype;
  int64_t qty = 0;
  std::optional<double> limit_price, stop_price;
  std::string ref, order_id, reason, detail;
};

// A new order as the trade route hands it over; values as the page sent them.
struct OrderRequest {
  std::string symbol;
  json side = "";
  json type = "market";
  json qty = 0;
  json price = nullptr;
  json stop_price = nullptr;
  json stop_loss = nullptr;
  json take_profit = nullptr;
  std::string oco;
  json tif = nullptr;
  json trail_ticks = nullptr;
  json be_trigger_ticks = nullptr;
  json be_offset_ticks = nullptr;
  std::string broker;  // not used: the account decides
  std::string account;
  std::string label;
  std::string origin;
  json protect = nullptr;  // {sl, tp, trail, be, be_offset} in ticks, or null
  std::optional<int64_t> now;
};

// The decision on a new order: a refusal, or the order created in the table
// (gate and creation in one step, so the next decision sees it).
struct Admission {
  std::optional<json> refusal;
  RoutedOrder* order = nullptr;
};

// The connection token: one element per bridge of `connection_names`, the
// number of that bridge's current connection, none while it is not connected.
using Token = std::vector<std::optional<uint64_t>>;

// One receipt of a command as the router keeps it.
struct Receipt {
  std::string ref;
  bool ok = false;
  std::string id;
  std::string msg;
  int64_t ts = 0;
  std::optional<int64_t> count;
};

// The outcome of a command that waits for its receipt.
struct CommandResult {
  bool ok = false;
  std::string reason;
  std::string error;
  std::optional<int64_t> count;
};

// A wake-up of one waiting command: set by the reports, cleared by the waiter
// before it tests what it waits for.
struct Waiter {
  bool woken = false;
  std::shared_ptr<boost::asio::steady_timer> timer;
  void wake() {
    woken = true;
    if (timer) timer->cancel();
  }
};

// One order report as a change in flight sees it: the platform state in lower
// case (empty when the report had none), its message, whether it came in an
// order snapshot, and its prices (none when the report had none or 0).
struct SeenLine {
  std::string state;
  std::string msg;
  bool snap = false;
  std::optional<double> stop, limit;
};

// The orders of a position that a flatten left standing because the position
// was not yet reported flat; they are cancelled when it is, unless the user
// acted on the position first.
struct LateRecord {
  struct Shape {
    int64_t qty = 0, filled = 0;
    double stop = 0, limit = 0;
    std::string side, otype;
    bool operator==(const Shape&) const = default;
  };
  std::string account, symbol;
  bool known = false;
  std::optional<int64_t> held;
  std::vector<std::pair<std::string, Shape>> orders;  // ref and shape then, in the order kept
  int64_t since = 0;
  double until = 0;  // monotonic seconds
};

// Marks of the periodic queries of the router tick, cleared per connection.
struct Polls {
  bool asked_accounts = false;
  bool asked_orders = false;
  int64_t orders_asked = 0;
};

class Router {
 public:
  using StoreFn = std::function<store::Store*()>;
  using SendFn = std::function<tasks::Task<bool>(json command)>;
  using ConnectedFn = std::function<bool()>;
  using PaperFn = std::function<std::vector<std::pair<std::string, std::string>>()>;  // (house, name)
  using TokenFn = std::function<Token()>;
  using ClockFn = std::function<int64_t()>;
  using QuotesFn = std::function<json(const std::string& contract)>;  // {bid, ask, last, ts}
  using BookFn = std::function<std::optional<json>(const std::string& contract)>;
  using BridgeNamesFn = std::function<std::map<std::string, std::string>()>;  // account -> "nt8"/"mt5"/"atas"

  Router(config::Settings& settings, StoreFn store = {}, SendFn send = {}, ConnectedFn connected = {},
         PaperFn paper_accounts = {}, TokenFn connection = {}, ClockFn clock = {}, QuotesFn quotes = {});

  // Set after construction by the wiring.
  BridgeNamesFn bridge_names;
  std::vector<std::string> connection_names;
  std::function<int64_t(const std::string& contract, int64_t stamp)> data_clock;
  void set_quotes(QuotesFn quotes) { quotes_ = std::move(quotes); }
  void set_book(BookFn book) { fresh_book_ = std::move(book); }

  // ---- clock, limits, versions, capabilities -------------------------------------------
  int64_t now() const;
  bool connected() const;
  int64_t limit(std::string_view key) const;
  int64_t arm_seconds() const;
  json limits() const;
  void apply_hello(const json& message);
  std::string bridge_version_for(const std::string& account = "") const;
  bool bridge_can_route(const std::string& account = "") const;
  bool bridge_can_protect(const std::string& account = "") const;
  bool bridge_can_cancel_lone(const std::string& account = "") const;
  std::string bridge_version_reason(const std::string& account = "") const;
  std::string bridge_protect_reason(const std::string& account = "") const;
  std::string bridge_lone_reason(const std::string& account = "") const;
  std::optional<bool> capability(const std::string& account, std::string_view feature) const;
  std::optional<bool> supports_tif(const std::string& account, std::string_view tif) const;
  bool require_native_oco() const;

  // ---- roster, classification, platform names -------------------------------------------
  void apply_accounts(const json& message);
  std::map<std::string, std::string> paper_names() const;  // name -> house
  bool is_sim(const std::string& account) const;
  bool is_live(const std::string& account) const { return !is_sim(account); }
  std::string name_conflict(const std::string& account) const;
  const AccountRec* account_rec(const std::string& account) const;
  std::string bridge_of(const std::string& account) const;
  std::string platform_of(const std::string& account) const;
  std::string named_platform(const std::string& account) const;
  std::string lost_platform(const std::string& account) const;
  std::string other_platform(const std::string& account) const;

  // ---- route choice and arming ----------------------------------------------------------
  std::string route_for(const std::string& broker, const std::string& account) const;
  std::string account_of(const std::string& account) const;
  json select(const json& route, const std::string& broker, const std::string& account,
              std::optional<int64_t> now = std::nullopt);
  std::optional<Armed> armed(std::optional<int64_t> now = std::nullopt);
  bool is_armed(const std::string& account, std::optional<int64_t> now = std::nullopt);
  json arm(const std::string& account, const std::string& confirm, std::optional<int64_t> now = std::nullopt);
  json disarm(std::optional<int64_t> now = std::nullopt);
  const std::string& route() const { return route_; }
  const std::string& selected_account() const { return selected_account_; }
  const std::string& selected_broker() const { return selected_broker_; }

  // ---- pre-trade checks -----------------------------------------------------------------
  Check check_command(const std::string& account, std::optional<int64_t> now = std::nullopt);
  Check check_entry(const std::string& account, std::optional<int64_t> now = std::nullopt);
  Check check_live(const std::string& account, std::optional<int64_t> now = std::nullopt);
  Check check(const std::string& account, const std::string& contract, const std::string& side, int64_t qty,
              std::optional<int64_t> now = std::nullopt, std::optional<int64_t> extra_buy = std::nullopt,
              std::optional<int64_t> extra_sell = std::nullopt);
  int64_t exposure(const std::string& account, const std::string& contract, int64_t extra_buys,
                   int64_t extra_sells) const;
  std::optional<json> refuse_wrong_route(const std::string& broker, const std::string& account,
                                         const std::string& contract, std::optional<int64_t> now = std::nullopt);
  // The sentence that refuses a new order's input, empty when it is in order.
  std::string input_error(const OrderRequest& req) const;
  // The refusal before anything was sent, with its "reject" row.
  json reject(const std::string& reason, const std::string& error, AuditRow row);
  // One audit row; a failing write counts in store_errors and stops nothing.
  void audit(AuditRow row, std::optional<int64_t> ts = std::nullopt);
  // Validation, the bracket intent, the full gate and the order record, without
  // yielding: the submit's deciding steps.
  Admission admit_order(const OrderRequest& req);
  // The order made unconfirmed (its command did not go out or was not answered).
  json unconfirmed(RoutedOrder& order, const std::string& explanation, const std::string& reason,
                   std::optional<int64_t> now = std::nullopt);
  std::string protect_error(const std::string& account, const json& intent);

  bool owns_account(const std::string& account) const;
  int64_t position_qty(const std::string& account, const std::string& contract) const;
  bool position_known(const std::string& account, const std::string& contract) const;
  // The order of that broker id or reference; nullptr when none.
  const RoutedOrder* find(const std::string& order_id) const;

  // The quote a protective step judges by: (bid, ask, last), or none.
  std::optional<std::array<double, 3>> book(const std::string& contract, std::optional<int64_t> now = std::nullopt);
  // Empty when a trailing stop may move to the level, else why not.
  std::string book_skip(const RoutedOrder& order, double new_stop, std::optional<int64_t> now = std::nullopt);

  // ---- connection watch and table upkeep ------------------------------------------------
  void sync_connection(std::optional<int64_t> now = std::nullopt);
  void prune();
  std::string new_ref(char prefix);

  // ---- bridge reports ------------------------------------------------------------------
  // True when the report belongs to the router; false for a greeting and anything
  // else, which the feed's market-data handling then takes.
  bool consume(const json& message);
  void apply_receipt(const json& message);
  void apply_order(const json& message);
  void apply_order_snapshot(const json& message);
  void apply_exec(const json& message);
  void apply_position(const json& message);
  // The journal stamp written for that execution (newest first), or none.
  std::optional<int64_t> journal_stamp(const std::set<std::string>& accounts, const std::string& contract,
                                       int64_t exec_ts) const;
  bool knows_orders(const std::string& account) const { return snapshot_accounts_.count(trim_copy(account)) > 0; }
  const std::deque<Receipt>& receipts() const { return receipts_; }
  int64_t data_clock_errors() const { return data_clock_errors_; }
  void set_order_watcher(std::function<void(RoutedOrder&)> watcher) { order_watcher_ = std::move(watcher); }

  // ---- sending --------------------------------------------------------------------------
  // One new order: the deciding steps, one command line, and a wait of at most
  // the receipt budget for the bridge's receipt and the broker's first word.
  tasks::Task<json> submit(OrderRequest req);
  tasks::Task<bool> emit(json command);
  tasks::Task<CommandResult> command(json command, std::string ref);
  bool leg_placed(const RoutedOrder& order) const;
  // The wait budget of a receipt; tests shorten it.
  double receipt_timeout_s = RECEIPT_TIMEOUT_S;

  // The monotonic clock in seconds that bounds the waits for "flat"; tests inject it.
  std::function<double()> mono;
  double mono_now() const;
  // The poll step of the wait for "flat" and the NinjaTrader grace; tests shorten them.
  double flat_poll_s = FLAT_POLL_S;
  double flatten_grace_s = FLATTEN_CANCEL_GRACE_S;
  double late_flat_s = LATE_FLAT_S;

  // ---- order maintenance: cancel and change ----------------------------------------------
  // With an id the order alone; else every open order of the account (default the
  // selected one) of the contract, empty for every contract.
  tasks::Task<json> cancel(std::string contract, std::string order_id, std::string broker, std::string account,
                           std::optional<int64_t> now = std::nullopt);
  // The price or quantity of one working order, with a verdict drawn from the
  // order reports that follow the command.
  tasks::Task<json> change(std::string order_id, json limit, json stop, json qty,
                           std::optional<int64_t> now = std::nullopt);
  // A move refused before anything was sent, with its audit row.
  json refuse_move(const RoutedOrder& order, const std::string& text, const std::string& reason = R_INPUT,
                   std::optional<int64_t> now = std::nullopt);
  // Reads a refused cancel: the state it set (the order is gone), or empty.
  std::string settle_from_refusal(RoutedOrder& order, const std::string& msg, int64_t now);
  const std::map<std::string, int64_t>& change_seq() const { return change_seq_; }

  // ---- flatten, exit bookkeeping, panic ---------------------------------------------------
  tasks::Task<json> flatten(std::string contract, std::string broker, std::string account,
                            std::optional<int64_t> now = std::nullopt);
  // The start mark of a drag exit, or none while one of that position runs.
  std::optional<int64_t> exit_begin(const std::string& account, const std::string& contract);
  void exit_end(const std::string& account, const std::string& contract);
  bool taken_over(const std::string& account, const std::string& contract, const json& mark) const;
  std::map<std::string, bool> cancel_marks(const std::string& account, const std::string& contract) const;
  tasks::Task<json> cancel_after_flatten(std::string dragged, std::string text, std::optional<int64_t> now,
                                         std::map<std::string, bool> marks, std::optional<int64_t> pos_before,
                                         std::optional<std::set<std::string>> allowed = std::nullopt);
  void late_drop(const std::string& account, const std::string& contract, const std::string& reason);
  const std::map<std::string, LateRecord>& late_records() const { return late_; }
  size_t late_jobs() const { return late_jobs_; }
  std::vector<std::string> panic_accounts() const;
  tasks::Task<json> panic(std::string account, bool flatten, std::optional<int64_t> now = std::nullopt);
  int64_t takeover_seq() const { return takeover_seq_; }

  // ---- exit slices ------------------------------------------------------------------------
  json exit_room(const RoutedOrder& order);
  tasks::Task<json> cancel_confirmed(std::string order_id, std::string text, std::optional<int64_t> now,
                                     std::optional<int64_t> slice_qty);
  std::string bare_text(const json& bare, std::optional<int64_t> gone = std::nullopt, bool uncertain = false);
  tasks::Task<json> submit_exit(std::string account, std::string contract, json qty, std::string text,
                                std::optional<int64_t> now, json since);
  bool exit_order_taken_over(const RoutedOrder& order) const;
  std::string exit_order_note(const RoutedOrder& order, std::optional<int64_t> missing = std::nullopt);

  // ---- brackets and protective moves -------------------------------------------------------
  std::vector<const RoutedOrder*> group_orders(const std::string& group) const;
  bool group_at_risk(const std::string& group) const;
  const RoutedOrder* protect_stop(const std::string& group) const;
  // The group's stop leg while its state is unknown: stale after a connection
  // change, not known to be absent, its account not re-reported by an order
  // snapshot since. Such a leg may well still stand at the platform.
  const RoutedOrder* unknown_stop(const std::string& group) const;
  Check check_protect(const std::string& group, const json& new_stop, const json& qty,
                      std::optional<int64_t> now = std::nullopt);
  tasks::Task<json> submit_bracket(std::string account, std::string contract, std::string side, json qty,
                                   std::string group, json stop, json target, std::optional<int64_t> now = std::nullopt);
  tasks::Task<json> move_protect(std::string group, json new_stop, json qty, std::optional<int64_t> now = std::nullopt);
  tasks::Task<json> cancel_group(std::string group, std::string text, std::optional<int64_t> now = std::nullopt);

  // ---- the 1 Hz tick --------------------------------------------------------------------
  // Never waits for a send: the account and order-list queries run as tasks of
  // their own on the loop, at most one of each kind at a time.
  tasks::Task<void> tick(std::optional<int64_t> now = std::nullopt);
  bool accounts_query_running() const { return accounts_task_running_; }
  bool orders_query_running() const { return orders_task_running_; }
  int64_t query_errors() const { return query_errors_; }

  // ---- views ----------------------------------------------------------------------------
  std::vector<const RoutedOrder*> open_orders(const std::string& account = "", const std::string& contract = "") const;
  json counts(const std::string& account = "") const;
  json account_payload(const std::string& account) const;
  std::optional<json> position_payload(const std::string& account, const std::string& contract) const;
  std::string reason(std::optional<int64_t> now = std::nullopt);
  json block(std::optional<int64_t> now = std::nullopt);
  json status_block(std::optional<int64_t> now = std::nullopt);
  json capabilities(std::optional<std::string> account = std::nullopt) const;
  json order_view_key(std::optional<std::string> account = std::nullopt) const;
  json trading_block(const std::string& contract, std::optional<int64_t> now = std::nullopt);
  json recent_fills(const std::string& contract, const std::string& account, size_t limit = EVENT_KEEP) const;
  json result(const std::string& account, const std::string& contract, const RoutedOrder* order,
              int64_t cancelled = 0, std::optional<int64_t> now = std::nullopt);
  json state(const std::string& contract, const std::string& broker, const std::string& account,
             std::optional<int64_t> now = std::nullopt);

  // ---- tables ---------------------------------------------------------------------------
  const std::map<std::string, AccountRec>& accounts() const { return accounts_; }
  const std::map<std::string, int64_t>& account_dupes() const { return account_dupes_; }
  std::map<std::string, std::map<std::string, PositionRec>>& positions() { return positions_; }
  const std::map<std::string, std::map<std::string, PositionRec>>& positions() const { return positions_; }
  // Orders by reference in creation order.
  std::list<RoutedOrder>& orders() { return orders_; }
  const std::list<RoutedOrder>& orders() const { return orders_; }
  std::deque<json>& execs() { return execs_; }
  std::map<std::string, std::string>& by_id() { return by_id_; }
  std::map<std::string, int64_t>& reconcile() { return reconcile_; }
  Polls polls;
  int64_t accounts_ts() const { return accounts_ts_; }
  int64_t seq_epoch() const { return seq_epoch_; }
  int64_t store_errors() const { return store_errors_; }
  void count_store_error() { ++store_errors_; }
  const std::string& bridge_version() const { return bridge_version_; }
  const std::map<std::string, std::string>& bridge_versions() const { return bridge_versions_; }
  const std::string& tag() const { return tag_; }

 private:
  int64_t at(std::optional<int64_t> now) const { return now ? *now : this->now(); }
  bool clear_arm(const std::string& reason, int64_t now);
  void remember_bridges();
  std::string platform_name(const std::string& bridge) const;
  std::string other_of(const std::string& account) const;  // gate sentences' other platform
  std::set<std::string> unchanged_bridges(const std::optional<Token>& old_token, const Token& new_token) const;
  std::set<std::string> kept_accounts(const std::set<std::string>& unchanged) const;
  void forget_connection(const std::set<std::string>& unchanged, int64_t now);
  bool version_at_least(const std::string& account, Version gate, bool unreported) const;
  static std::string trim_copy(const std::string& s);
  RoutedOrder* find_mut(const std::string& order_id);
  std::shared_ptr<Waiter> add_waiter(const std::string& ref);
  void drop_waiter(const std::string& ref, const std::shared_ptr<Waiter>& w);
  void wake(const std::string& ref);
  tasks::Task<bool> wait_on(std::shared_ptr<Waiter> w, double seconds);
  tasks::Task<bool> await_order(std::string ref, std::shared_ptr<Waiter> w, std::optional<double> budget_s = {});
  // The order command of a stored order and the wait for its receipt and the
  // broker's first word.
  struct SendOutcome {
    bool sent = false;
    bool gone = false;  // the router ended meanwhile
    std::optional<Receipt> receipt;
  };
  tasks::Task<SendOutcome> send_order(std::string ref);
  bool answered(const RoutedOrder& order) const;
  bool drop_ghost(const RoutedOrder& order, const std::string& id);
  bool retire_echo(RoutedOrder& order, const std::string& id);
  RoutedOrder* echo_owner(const std::string& account, const std::string& name);
  std::string exec_kind(const RoutedOrder* order, const std::string& key, const std::string& side, int64_t qty,
                        int64_t& after);
  int64_t trace_before(const std::string& key, const std::string& account, const std::string& contract);
  std::optional<int64_t> trace_anchored(const std::string& key, const std::string& account,
                                        const std::string& contract, int64_t exec_ts);
  bool exec_repeat(const std::string& account, const std::string& id);
  // Adds an execution to its order; beyond the order's quantity it records the overfill.
  void note_exec_qty(RoutedOrder& o, const std::string& exec_id, int64_t qty, int64_t ts);
  void watch_oco(int64_t now);
  void expire_pending(int64_t now);
  Token token_now() const;
  // Order watches: wake-ups registered on orders (woken by every report of the
  // order) and the line lists of the changes in flight.
  void watch_order(const std::string& ref, const std::shared_ptr<Waiter>& w);
  void unwatch_order(const std::string& ref, const std::shared_ptr<Waiter>& w);
  void note_line(RoutedOrder& o, const SeenLine& line);
  void mark_cancel(const std::vector<std::string>& refs, bool requested, int64_t now);
  void exit_order_line(RoutedOrder& o);
  tasks::Task<json> cancel_one(std::string ref, std::optional<int64_t> now);
  std::string change_verdict(const RoutedOrder& o, const std::vector<SeenLine>& lines,
                             const std::optional<double>& want_limit, const std::optional<double>& want_stop,
                             std::string& msg) const;
  bool bridge_settled(const std::vector<SeenLine>& lines) const;
  bool leaves_standing(const std::string& account) const;
  std::vector<std::string> exit_family(const RoutedOrder& dragged, bool counter) const;
  void stamp_takeover(const std::string& account, const std::string& contract);
  bool flat_now(const std::string& account, const std::string& contract) const;
  json kept_answer(const RoutedOrder& dragged, const std::vector<std::string>& legs, bool standing,
                   const std::map<std::string, bool>& marks, int64_t since, std::optional<int64_t> pos_before);
  void late_keep(const std::string& account, const std::string& contract, const std::vector<std::string>& kept,
                 std::optional<int64_t> pos_before, int64_t since);
  bool late_check(const std::string& key);
  void late_start(const std::string& account, const std::string& contract, std::vector<std::string> refs,
                  int64_t since);
  tasks::Task<void> late_cleanup(std::string account, std::string contract, std::vector<std::string> refs,
                                 int64_t since);
  void late_poke(const std::string& account, const std::string& contract);
  void late_tick();
  std::vector<std::string> oco_partners(const RoutedOrder& o) const;
  bool exit_side(const RoutedOrder& dragged, const RoutedOrder& leg) const;
  bool protect_rate_ok(int64_t now);
  const PositionRec* position_rec(const std::string& account, const std::string& contract) const;

  config::Settings& settings_;
  StoreFn store_;
  SendFn send_;
  ConnectedFn connected_;
  PaperFn paper_accounts_;
  TokenFn conn_;
  ClockFn clock_;
  QuotesFn quotes_;
  BookFn fresh_book_;

  std::map<std::string, AccountRec> accounts_;
  int64_t accounts_ts_ = 0;
  std::map<std::string, int64_t> account_dupes_;
  std::list<RoutedOrder> orders_;  // stable addresses: callers hold pointers across a wait
  std::map<std::string, std::map<std::string, PositionRec>> positions_;
  std::deque<json> execs_;
  std::map<std::string, std::string> by_id_;
  std::map<std::string, int64_t> reconcile_;
  int64_t seq_epoch_ = 0;
  std::map<std::string, std::string> bridges_seen_;
  std::string route_ = ROUTE_SIM;
  std::string selected_broker_, selected_account_;
  std::string armed_account_;
  int64_t armed_until_ = 0;
  bool armed_live_ = false;
  std::deque<int64_t> sent_at_;
  int64_t seq_ = 1;
  std::string tag_;
  std::optional<Token> conn_token_;
  int64_t store_errors_ = 0;
  std::string bridge_version_;
  std::map<std::string, std::string> bridge_versions_;
  std::string nt_port_source_ = "nt8";

  // Reports and sending.
  std::deque<Receipt> receipts_;
  std::map<std::string, std::shared_ptr<Waiter>> waits_;
  std::map<std::string, Receipt> wait_receipts_;
  std::function<void(RoutedOrder&)> order_watcher_;
  std::set<std::string> snapshot_accounts_;
  int64_t snapshot_ts_ = 0;
  std::map<std::string, int64_t> oco_fills_;
  std::deque<std::string> exec_ids_;  // account and id, as the store keys them
  int64_t exec_seq_ = 0;
  struct PendingPos {
    int64_t qty = 0;
    int64_t rx = 0;
  };
  std::map<std::string, PendingPos> pending_pos_;  // key "account\x1fcontract"
  std::map<std::string, int64_t> traced_;
  std::map<std::string, Token> anchors_;
  struct JournalStamp {
    int64_t exec_ts;
    std::string account, contract;
    int64_t stamp;
  };
  std::deque<JournalStamp> journal_stamps_;
  int64_t data_clock_errors_ = 0;
  bool accounts_task_running_ = false;
  bool orders_task_running_ = false;
  int64_t query_errors_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Order maintenance and exits.
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> order_waits_;
  std::map<std::string, std::vector<std::shared_ptr<std::vector<SeenLine>>>> line_watch_;
  std::map<std::string, int64_t> change_seq_;
  std::set<std::string> exits_;
  int64_t takeover_seq_ = 0;
  std::map<std::string, int64_t> takeover_;
  int64_t takeover_all_ = 0;
  std::map<std::string, LateRecord> late_;
  size_t late_jobs_ = 0;
  std::optional<boost::asio::any_io_executor> loop_;
  std::deque<int64_t> protect_at_;

 public:
  ~Router() { *alive_ = false; }
};

}  // namespace qzv::broker
