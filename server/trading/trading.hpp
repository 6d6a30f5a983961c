#pragma once
// Paper (SIM) trading: the words every order path shares (sides, order types,
// states, fill kinds, keep limits), the paper records with their JSON forms, the
// request readers with their fixed refusal sentences, the market-side tests, the
// paper engine filled against the prints of the market state, and the fill-row
// arithmetic (realised profit, trade rounds, flat starts) over the store's
// sim_fills rows.
//
// The engine lives on the event loop; it has no locks and no threads. Every
// operation answers a JSON record: a trade result, or a refusal {ok: false,
// error}. Bad request values never throw.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/json_out.hpp"

namespace qzv::json_out {
class CompactWriter;
}

namespace qzv::trading {

using json = qzv::json;

// ---------------------------------------------------------------------------
// Vocabulary

inline constexpr std::string_view BUY = "buy";
inline constexpr std::string_view SELL = "sell";
inline constexpr std::array<std::string_view, 2> SIDES = {BUY, SELL};
inline constexpr std::array<std::string_view, 6> ORDER_TYPES = {"market", "limit", "stop",
                                                               "stoplimit", "bid", "ask"};
inline constexpr std::string_view WORKING = "working";
inline constexpr std::string_view FILLED = "filled";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view REJECTED = "rejected";  // bridge route only
inline constexpr std::string_view KIND_ENTRY = "entry";
inline constexpr std::string_view KIND_STOP = "stop";
inline constexpr std::string_view KIND_TARGET = "target";
inline constexpr std::string_view KIND_CLOSE = "close";

inline constexpr size_t HISTORY_KEEP = 100;  // finished orders kept per account
inline constexpr size_t FILL_KEEP = 500;     // fills in the engine's memory ring
inline constexpr size_t EVENT_KEEP = 4;      // fill events in one status block
inline constexpr double TICK_EPS = 1e-6;     // fraction of a tick that counts as equal
inline constexpr size_t OCO_MAX = 40;        // code points of an OCO group name
inline constexpr size_t STATE_HISTORY = 50;  // finished orders in the state view
inline constexpr size_t STATE_FILLS = 50;    // fills in the state view

// Reasons written into cancelled orders.
inline constexpr std::string_view REASON_OCO = "OCO";
inline constexpr std::string_view REASON_FLAT = "Position flat";
inline constexpr std::string_view REASON_REVERSED = "Position reversed";
inline constexpr std::string_view REASON_REDUCED = "Position reduced";
inline constexpr std::string_view REASON_USER = "Cancelled by user";
inline constexpr std::string_view REASON_FLATTEN = "Flatten";
inline constexpr std::string_view REASON_EXIT = "Exit at market - line dragged through the price";
inline constexpr std::string_view REASON_PANIC = "Panic";

// ---------------------------------------------------------------------------
// Records

struct Order {
  std::string id;
  std::string account;  // the account key
  std::string symbol;
  std::string side;
  std::string type;  // market, limit, stop, stoplimit
  int64_t qty = 0;
  std::optional<double> price;
  std::optional<double> stop_price;
  std::string origin;
  std::string status = std::string(WORKING);
  int64_t created = 0;
  int64_t updated = 0;
  std::optional<double> fill_price;
  std::string oco;
  std::string parent;
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  int64_t trail_ticks = 0;
  int64_t be_trigger_ticks = 0;
  int64_t be_offset_ticks = 0;
  bool reduce_only = false;
  std::string reason;
  // A limit that stood at or through the market when its price was last set:
  // it fills at the market on its first print, never better than the market.
  bool marketable = false;

  bool working() const { return status == WORKING; }
  json payload() const;
  // The full form written straight as text: the same bytes as payload()'s. The
  // text is kept with the fields it was written from and used again while they
  // stay the same: every answer of a contract lists all its working orders, and
  // most of them have not changed since the last answer. Call it from the thread
  // that owns the order (the engine's, on the event loop).
  void write_payload(json_out::CompactWriter& w) const;
  json compact() const;

  // What the full form is written from.
  auto payload_fields() const {
    return std::tie(id, account, symbol, side, type, origin, qty, price, stop_price, status, created, updated,
                    fill_price, oco, parent, stop_loss, take_profit, trail_ticks, be_trigger_ticks, be_offset_ticks,
                    reduce_only, reason);
  }
  struct Written;
  mutable std::shared_ptr<const Written> written_;  // the last text of write_payload

 private:
  void write_payload_text(json_out::CompactWriter& w) const;
};

struct Fill {
  int64_t id = 0;
  std::string order_id;
  std::string account;
  std::string symbol;
  std::string side;
  int64_t qty = 0;
  double price = 0;
  int64_t ts = 0;
  double commission = 0;
  double realized = 0;
  int64_t position = 0;
  double avg_price = 0;
  std::string kind = std::string(KIND_ENTRY);

  json payload() const;
  void write_payload(json_out::CompactWriter& w) const;  // the same bytes as payload()'s
  json event() const;
};

struct Position {
  std::string symbol;
  int64_t qty = 0;
  double avg_price = 0;
  double realized = 0;
  int64_t trail_ticks = 0;
  int64_t be_trigger_ticks = 0;
  int64_t be_offset_ticks = 0;
  std::optional<double> best_price;
  bool be_done = false;
  std::string stop_order_id;

  json payload(double mark, double open_pnl, double ticks) const;
  void write_payload(json_out::CompactWriter& w, double mark, double open_pnl, double ticks) const;
};

struct Account {
  std::string broker;
  std::string name;
  double start_balance = 0;
  double realized = 0;
  double commission = 0;
  double day_realized = 0;
  double day_commission = 0;
  int64_t day_start = 0;
  std::vector<Position> positions;             // in order of first fill
  std::vector<std::shared_ptr<Order>> orders;  // in order of creation

  std::string key() const { return broker + "/" + name; }
  // Working orders of the symbol (every symbol when empty), oldest first.
  std::vector<std::shared_ptr<Order>> working(std::string_view symbol = {}) const;
  // The position when its quantity is not 0.
  const Position* position(std::string_view symbol) const;
  Position* find_position(std::string_view symbol);
  Position& position_for(const std::string& symbol);  // created at 0 when missing
};

// The quote the engine keeps per symbol: 0 is unknown.
struct Quote {
  double bid = 0;
  double ask = 0;
  double last = 0;
};

// ---------------------------------------------------------------------------
// Stateless helpers

int64_t now_ms();
std::string root_of(std::string_view symbol);
const config::InstrumentSpec* spec_for(std::string_view symbol);
// The price on a tick grid, halves to the even multiple, float noise rounded away
// (10 decimals). A tick of 0 or less leaves the price as it is.
double on_tick(double price, double tick);
// The most ticks a price may lie from zero: the market state takes no print
// beyond it, and a tick count stays exact in a double.
inline constexpr double MAX_PRICE_TICKS = 9007199254740992.0;  // 2^53
// The tick used to judge a price of a contract outside the instrument table.
inline constexpr double FALLBACK_TICK = 0.25;
// Whether a price, rounded to its tick (FALLBACK_TICK when the tick is 0 or
// less), stays finite and within MAX_PRICE_TICKS ticks. A price beyond that
// can belong to no contract and would round to infinity on the grid.
bool price_on_scale(double price, double tick);

// The price an order of that side stands against: buy the ask, sell the bid,
// then the last trade, then the other side. Values that are not finite or not
// above 0 count as absent.
std::optional<double> market_ref(std::string_view side, double bid, double ask, double last);
// Whether a stop ("stop") or limit ("limit") level lies at or beyond the reference.
bool through_market(std::string_view side, std::string_view kind, std::optional<double> level,
                    std::optional<double> reference);
// The refusal for a stop on the wrong side of the market, empty when placeable.
std::string stop_side_error(std::string_view side, double trigger, double market,
                            const config::InstrumentSpec* spec);

// A reader's answer: a value, nothing (not given), or a refusal sentence.
template <class T>
struct Read {
  std::optional<T> value;
  std::string error;
  bool ok() const { return error.empty(); }
};
Read<int64_t> as_qty(const json& value);
Read<int64_t> as_ticks(const json& value, std::string_view label);
Read<double> as_price(const json& value, std::string_view label);
// The same, and a price beyond any contract (price_on_scale) is refused as not finite.
Read<double> as_price(const json& value, std::string_view label, double tick);

// The fill kind of an order given the position before and after its fill.
std::string fill_kind(const Order& order, int64_t before, int64_t after);
// Whether a price lies on the favourable side of a reference (long: higher).
bool beyond(bool is_long, double price, double reference, double tick);
// A price as users read it in refusals: the instrument's decimals, a decimal comma.
std::string fmt(const config::InstrumentSpec* spec, double price);
// {ok: false, error}
json refusal(std::string sentence);

// The text of a request value: null is empty, a text itself, others their literal.
std::string text_of(const json& value);

// ---------------------------------------------------------------------------
// The paper engine

struct SubmitArgs {
  std::string symbol;
  json side = "";
  json type = nullptr;  // null or empty: market
  json qty = 0;
  json price = nullptr;
  json stop_price = nullptr;
  json stop_loss = nullptr;
  json take_profit = nullptr;
  json oco = nullptr;
  json trail_ticks = nullptr;  // null: the configured default
  json be_trigger_ticks = nullptr;
  json be_offset_ticks = nullptr;
  bool reduce_only = false;
  std::string broker;
  std::string account;
  std::optional<int64_t> now;
};

class Engine {
 public:
  using Clock = std::function<int64_t()>;

  // The store may be null (no fill rows are written). The clock is the wall
  // clock of operations called without a time; empty: the system clock.
  Engine(config::Settings& settings, store::Store* store, Clock clock = {});

  const std::vector<Account>& accounts() const { return accounts_; }
  Account& default_account() { return accounts_.front(); }
  Account* account_for(std::string_view broker, std::string_view name);
  std::pair<Account*, std::shared_ptr<Order>> find_order(std::string_view id);
  // The (broker, name) pairs of the paper accounts.
  std::vector<std::pair<std::string, std::string>> paper_accounts() const;

  // Symbols with a working order or an open position, each once.
  std::vector<std::string> active_symbols() const;

  // Tries the working orders of the symbol against every print new since the
  // previous call for it; answers the fills. ts ascending, px of the same length.
  std::vector<Fill> pump(const std::string& symbol, std::span<const int64_t> ts, std::span<const double> px,
                         std::optional<Quote> quote, std::optional<int64_t> now = std::nullopt);
  // Stores bid, ask and last; a quote with a value that is not finite leaves the old one.
  void set_quote(const std::string& symbol, const Quote& quote);

  json submit(const SubmitArgs& args);
  json cancel(const std::string& symbol, const std::string& order_id, const std::string& broker,
              const std::string& account, std::optional<int64_t> now = std::nullopt);
  // The same operations answering compact JSON text, written straight from the
  // records with no tree in between: the bytes of json_out::compact of their tree
  // answers, with `tail` (further members as text, each led by a comma) before
  // the closing brace. The trade routes answer orders and cancels this way, since
  // an answer lists every working order of the contract.
  std::string submit_text(const SubmitArgs& args, std::string_view tail = {});
  std::string cancel_text(const std::string& symbol, const std::string& order_id, const std::string& broker,
                          const std::string& account, std::optional<int64_t> now = std::nullopt,
                          std::string_view tail = {});
  json modify(const std::string& order_id, const json& price, const json& stop_price, const json& qty,
              std::optional<int64_t> now = std::nullopt);
  json flatten(const std::string& symbol, const std::string& broker, const std::string& account,
               std::optional<int64_t> now = std::nullopt);
  json exit_slice(const std::string& order_id, const json& qty, std::optional<int64_t> now = std::nullopt);
  json panic(const std::string& account, bool flatten, std::optional<int64_t> now = std::nullopt);

  json state(const std::string& symbol, const std::string& broker, const std::string& account,
             std::optional<int64_t> now = std::nullopt);
  json status_block(const std::string& symbol, const std::string& broker, const std::string& account,
                    std::optional<int64_t> now = std::nullopt);
  std::optional<json> account_block(const std::string& broker, const std::string& account);
  // Fill events filtered by symbol and account key (each when given), the newest
  // `limit`, oldest first.
  json recent_fills(const std::string& symbol, const std::string& account_key, size_t limit = EVENT_KEEP) const;

  bool touched() const { return touched_; }
  int64_t seq_epoch() const { return seq_epoch_; }
  const std::deque<Fill>& fills() const { return fills_; }
  int64_t store_errors() const { return store_errors_; }
  // "N fill rows not stored yet: <error>" while the store cannot write; empty else.
  std::string unstored_note() const;
  const std::string& tag() const { return tag_; }
  // Fresh accounts, no quotes, fills, cursors or orders; the sequence goes on.
  void reset();

 private:
  // What an operation did, for its answer: a refusal, or what its trade result names.
  struct Outcome {
    json refusal;  // an object when the operation was refused
    const Account* acct = nullptr;
    std::string symbol;
    std::shared_ptr<Order> order;
    std::vector<Fill> fills;
    int64_t cancelled = 0;
  };
  static Outcome refused(std::string sentence);

  struct Cursor {
    size_t n = 0;
    int64_t t = 0;
    std::optional<int64_t> last_print;  // the tape clock
  };

  int64_t clock_now() const;
  int64_t resolve_now(std::optional<int64_t> now) const;
  void build_accounts();
  void roll_day(int64_t now);
  int64_t next_seq() { return seq_++; }
  std::string new_order_id() { return "o" + tag_ + "-" + std::to_string(next_seq()); }
  std::string new_group_id() { return "g" + tag_ + "-" + std::to_string(next_seq()); }
  const Quote& quote_of(const std::string& symbol) const;
  std::optional<double> market_price(const std::string& symbol, std::string_view side) const;
  double mark_of(const std::string& symbol, int64_t qty) const;
  std::pair<double, double> open_pnl(const Position& pos) const;  // (money, ticks)
  int64_t tape_clock(const std::string& symbol, int64_t now) const;
  double commission_rate() const;
  int64_t tick_default(std::string_view key) const;

  void print_step(const std::string& symbol, int64_t t, double p, std::vector<Fill>& out);
  void try_order(Account& acct, const std::shared_ptr<Order>& order, int64_t t, double p,
                 std::vector<Fill>& out);
  Fill fill_order(Account& acct, const std::shared_ptr<Order>& order, double price, int64_t t);
  void arm_automation(Account& acct, const Order& order, int64_t before, int64_t after, double price);
  void open_bracket(Account& acct, const Order& order, int64_t after, double price, int64_t t);
  void trim_protective(Account& acct, const std::string& symbol, int64_t t);
  void automation_on_print(Account& acct, const std::string& symbol, const config::InstrumentSpec* spec, int64_t t,
                           double p);
  int64_t protective_room(const Account& acct, const Order& order) const;
  void cancel_order(Order& order, std::string_view reason, int64_t t);
  void drop_history(Account& acct);
  void write_row(const Fill& fill, const Order& order);
  void mark_marketable(Order& order);
  std::shared_ptr<Order> add_order(Account& acct, Order order);
  // Makes and fills a closing market order at once; the fill, or nullopt.
  std::shared_ptr<Order> close_at_market(Account& acct, const std::string& symbol, std::string_view side,
                                         int64_t qty, std::string_view origin, int64_t now,
                                         std::vector<Fill>& fills);

  Outcome place(const SubmitArgs& args);
  Outcome cancel_orders(const std::string& symbol, const std::string& order_id, const std::string& broker,
                        const std::string& account, std::optional<int64_t> now);
  json answer(const Outcome& done) const;
  std::string answer_text(const Outcome& done, std::string_view tail) const;

  json account_form(const Account& acct) const;
  void write_account_form(json_out::CompactWriter& w, const Account& acct) const;
  void write_position_form(json_out::CompactWriter& w, const Account& acct, const std::string& symbol) const;
  bool store_behind(const std::vector<Fill>& fills) const;
  void write_result(json_out::CompactWriter& w, const Account& acct, const std::string& symbol, const Order* order,
                    const std::vector<Fill>& fills, int64_t cancelled) const;
  json position_form(const Account& acct, const std::string& symbol) const;
  json result(const Account& acct, const std::string& symbol, const Order* order, const std::vector<Fill>& fills,
              int64_t cancelled) const;

  config::Settings& settings_;
  store::Store* store_;
  Clock clock_;
  std::vector<Account> accounts_;
  std::map<std::string, Quote> quotes_;
  std::deque<Fill> fills_;
  std::map<std::string, Cursor> cursors_;
  int64_t seq_epoch_ = 0;
  bool touched_ = false;
  int64_t store_errors_ = 0;
  int64_t seq_ = 1;
  std::string tag_;
};

// ---------------------------------------------------------------------------
// Fill-row arithmetic (pure functions of sim_fills rows)

inline constexpr std::string_view START_FLAT = "flat";
inline constexpr std::string_view START_CUT = "cut";
inline constexpr std::string_view START_UNKNOWN = "unknown";

// The position a bridge reports for (account, symbol), or nullopt.
using LiveLookup = std::function<std::optional<int64_t>(const std::string& account, const std::string& symbol)>;
using RowKey = std::pair<std::string, std::string>;  // (account, symbol)

struct FillsHistory {
  std::vector<json> rows;  // input order, each with "pnl"
  json summary;
};
struct TradeRounds {
  std::vector<json> rounds;  // oldest exit first
  json summary;
};
struct FlatStart {
  std::vector<json> rows;  // input order
  std::map<RowKey, std::string> states;
};

// The rows in the order they were written.
std::vector<json> journal_order(const std::vector<json>& rows);
FillsHistory fills_history(const std::vector<json>& rows);
TradeRounds trade_rounds(const std::vector<json>& rows, double fee_per_contract = 0.0);
FlatStart flat_start_states(const std::vector<json>& rows, const LiveLookup& live = {});
// The rows, and whether every key started flat.
std::pair<std::vector<json>, bool> flat_start_rows(const std::vector<json>& rows, const LiveLookup& live = {});

// The fill rows of one account read under each of its name forms (a paper
// account's rows stand under its key, a request may name it by its bare name):
// with more than one form, one read per form in sorted order, each row once,
// newest id first; otherwise one read with `account` as given. `cut` tells that
// a read returned `budget` rows or more.
struct NamedFills {
  std::vector<json> rows;
  bool cut = false;
};
NamedFills fills_of_names(store::Store& store, const std::set<std::string>& names, const std::string& account,
                          const std::string& contract, int64_t since, int64_t limit, int64_t budget);

}  // namespace qzv::trading
