// The paper engine: accounts, quotes and prices, the pump over the tape, the
// fill rules, position accounting, fill rows and the placing of orders.
#include <algorithm>
#include <cmath>

#include "core/sessions.hpp"
#include "platform/json_writer.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/trading.hpp"
#include "trading/trading_internal.hpp"

namespace qzv::trading {

using pyfmt::round_to;

// Rounds to the nearest multiple of the tick, ties going to the even multiple: with a tick of
// 0.25, 5000.13 is 20000.52 ticks, becomes 20001 and returns 5000.25. The negated test also
// catches a NaN tick, which, like zero or a negative one, leaves the price as it came.
double on_tick(double price, double tick) {
  if (!(tick > 0)) return price;
  const double on_grid = pyfmt::round_half_even(price / tick) * tick;
  // The trailing stop snaps on every print, so the common case stays cheap: a
  // grid price is within a few ulps of a number with at most 10 decimals, whose
  // scaled value is then an exact whole number and the division rounds it
  // correctly. Beyond 2^52 the exact decimal rounding takes over.
  const double scaled = on_grid * 1e10;
  // The bound is 2^52, so with the factor of 1e10 the cheap path covers prices up to about 450359.
  // Larger or non-finite values take the slower call below.
  if (std::isfinite(scaled) && std::fabs(scaled) < 4503599627370496.0) return std::nearbyint(scaled) / 1e10;
  return round_to(on_grid, 10);
}

namespace detail {

// A missing price stays missing, and without a spec or a positive tick the price passes through
// unrounded, so callers can snap optional fields without testing them first.
std::optional<double> snap(const config::InstrumentSpec* spec, std::optional<double> price) {
  if (!price || !spec || spec->tick_size <= 0) return price;
  return on_tick(*price, spec->tick_size);
}

int64_t sign(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

int64_t signed_qty(const Order& o) { return o.side == BUY ? o.qty : -o.qty; }

// The side that closes a position. Zero falls to BUY, so a caller has to rule out a flat position
// itself.
std::string exit_side(int64_t position) { return std::string(position > 0 ? SELL : BUY); }

// Slashes at both ends are stripped because either part may be blank: no broker and the name "X"
// would otherwise read "/X" in the message.
std::string unknown_account(std::string_view broker, std::string_view account) {
  std::string shown = pyfmt::strip(broker) + "/" + pyfmt::strip(account);
  while (!shown.empty() && shown.front() == '/') shown.erase(shown.begin());
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  return "Unknown account " + pyfmt::quote(shown) + ".";
}

}  // namespace detail

using namespace detail;

// The clock is stored before the body runs because clock_now() already uses it here. The low 24
// bits of the start second give a tag of at most six hex digits, which fits the buffer; the tag
// value comes round again after 2^24 seconds, about 194 days.
Engine::Engine(config::Settings& settings, store::Store* store, Clock clock)
    : settings_(settings), store_(store), clock_(std::move(clock)) {
  seq_epoch_ = clock_now();
  const int64_t secs = pyfmt::floor_div(seq_epoch_, int64_t{1000});
  char buf[16];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(secs & 0xFFFFFF));
  tag_ = buf;
  build_accounts();
}

// An empty clock function means the real time; passing one in lets the caller drive the engine's
// time.
int64_t Engine::clock_now() const { return clock_ ? clock_() : now_ms(); }
int64_t Engine::resolve_now(std::optional<int64_t> now) const { return now ? *now : clock_now(); }

// Rebuilds the list from the settings with fresh balances and no orders or positions. Account
// pointers handed out earlier, such as those from account_for or in an Outcome, are invalid
// afterwards.
void Engine::build_accounts() {
  accounts_.clear();
  const double start = settings_.number("sim_start_balance", 100000.0);
  auto add = [&](std::string broker, std::string name) {
    Account a;
    a.broker = broker.empty() ? "SIM" : std::move(broker);
    a.name = std::move(name);
    a.start_balance = start;
    accounts_.push_back(std::move(a));
  };
  json list = settings_.get("sim_accounts");
  if (list.is_array()) {
    for (const json& e : list) {
      if (e.is_string()) {
        std::string name = pyfmt::strip(e.get<std::string>());
        if (!name.empty()) add("SIM", name);
      } else if (e.is_object()) {
        std::string broker = pyfmt::strip(text_of(e.value("broker", json(nullptr))));
        // "account" wins over "name" when its text is not empty. A number is accepted as well as a
        // string, so an account called 42 needs no quotes in the settings; other kinds skip the
        // entry.
        json n = e.contains("account") && !text_of(e["account"]).empty() ? e["account"] : e.value("name", json(nullptr));
        if (!(n.is_string() || n.is_number())) continue;
        std::string name = pyfmt::strip(text_of(n));
        if (name.empty()) continue;
        add(broker, name);
      }
    }
  }
  // At least one account must exist, since account_for returns the front of the list for a blank
  // request.
  if (accounts_.empty()) add("SIM", "SIM 1");
}

// Dropping the cursors matters as much as dropping the accounts: the next pump of each symbol
// counts as first sight again, so prints already on the tape cannot fill orders placed after the
// reset. Rows already handed to the store are not touched.
void Engine::reset() {
  build_accounts();
  quotes_.clear();
  fills_.clear();
  cursors_.clear();
  touched_ = false;
}

// Both parts blank picks the first account, a name alone picks the first account with that name
// under any broker, and otherwise the full key must match. Returns null when nothing fits. The
// pointer goes into accounts_, so it must not be kept across reset().
Account* Engine::account_for(std::string_view broker_in, std::string_view name_in) {
  std::string broker = pyfmt::strip(broker_in);
  std::string name = pyfmt::strip(name_in);
  if (broker.empty() && name.empty()) return &accounts_.front();
  if (broker.empty()) {
    for (auto& a : accounts_)
      if (a.name == name) return &a;
    return nullptr;
  }
  const std::string key = broker + "/" + name;
  for (auto& a : accounts_)
    if (a.key() == key) return &a;
  return nullptr;
}

// Searches finished orders too, as long as drop_history has not removed them. The shared pointer
// keeps the order alive even if it is pruned from the account later.
std::pair<Account*, std::shared_ptr<Order>> Engine::find_order(std::string_view id) {
  for (auto& a : accounts_)
    for (auto& o : a.orders)
      if (o->id == id) return {&a, o};
  return {nullptr, nullptr};
}

std::vector<std::pair<std::string, std::string>> Engine::paper_accounts() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : accounts_) out.emplace_back(a.broker, a.name);
  return out;
}

// Symbols that still need prints: those with a working order or an open position in some account,
// listed once each in the order they are met.
std::vector<std::string> Engine::active_symbols() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const auto& a : accounts_) {
    for (const auto& o : a.orders)
      if (o->working()) add(o->symbol);
    for (const auto& p : a.positions)
      if (p.qty != 0) add(p.symbol);
  }
  return out;
}

// Starts a new trading day for the accounts whose stored session start differs from the one that
// holds now. Calls within one session change nothing, so it can run before every pump and order.
// The lifetime totals are left alone; the day totals go back to zero.
void Engine::roll_day(int64_t now) {
  int64_t start = 0;
  std::string open = settings_.str("session_open", "17:00");
  try {
    start = sessions::session_start_ms(now, open);
  } catch (const std::exception&) {
    // An unreadable session_open setting falls back to the default hour, so a bad setting does not
    // stop the pump or the placing of orders.
    start = sessions::session_start_ms(now, "17:00");
  }
  for (auto& a : accounts_) {
    if (a.day_start == start) continue;
    a.day_start = start;
    a.day_realized = 0.0;
    a.day_commission = 0.0;
  }
}

// ---- quotes and prices --------------------------------------------------------------------

void Engine::set_quote(const std::string& symbol, const Quote& q) {
  // One non-finite field rejects the whole quote and the previous one stays in force. Zero is
  // finite and gets through, so readers still have to treat it as no price where that matters.
  if (!std::isfinite(q.bid) || !std::isfinite(q.ask) || !std::isfinite(q.last)) return;
  quotes_[symbol] = q;
}

// An unknown symbol yields a shared default quote, which spares callers a null check and adds no
// entry to the map.
const Quote& Engine::quote_of(const std::string& symbol) const {
  static const Quote none;
  auto it = quotes_.find(symbol);
  return it == quotes_.end() ? none : it->second;
}

// The side is that of the order to be filled, not of the position it closes. An empty result means
// there is no usable price, and callers must then refuse or skip.
std::optional<double> Engine::market_price(const std::string& symbol, std::string_view side) const {
  const Quote& q = quote_of(symbol);
  return market_ref(side, q.bid, q.ask, q.last);
}

// Returns 0.0 both for a flat position and for a missing price; open_pnl reads that value as
// "cannot be marked" and reports zero.
double Engine::mark_of(const std::string& symbol, int64_t qty) const {
  if (qty == 0) return 0.0;
  const Quote& q = quote_of(symbol);
  // A long is closed at the bid, a short at the ask.
  auto v = market_ref(qty > 0 ? SELL : BUY, q.bid, q.ask, q.last);
  return v ? *v : 0.0;
}

std::pair<double, double> Engine::open_pnl(const Position& pos) const {
  const auto* spec = spec_for(pos.symbol);
  const double mark = mark_of(pos.symbol, pos.qty);
  if (!spec || mark == 0.0 || pos.qty == 0) return {0.0, 0.0};
  // The signed quantity gives the result its direction: short 2 from 5000 with a mark of 4999 and
  // a point value of 50 is -1 * -2 * 50 = +100.00. Commission is not part of this figure.
  const double money = round_to((mark - pos.avg_price) * static_cast<double>(pos.qty) * spec->point_value, 2);
  const double ticks = spec->tick_size > 0 ? round_to((mark - pos.avg_price) / spec->tick_size, 2) : 0.0;
  return {money, ticks};
}

// Fills made outside the pump are stamped with the time of the last print, so they line up with
// the tape and not with the wall clock. Before the first print, now is used.
int64_t Engine::tape_clock(const std::string& symbol, int64_t now) const {
  auto it = cursors_.find(symbol);
  if (it != cursors_.end() && it->second.last_print) return *it->second.last_print;
  return now;
}

// Charged per contract on every fill, so a round trip pays it twice. A non-finite setting would
// spoil the account totals for good and therefore counts as zero.
double Engine::commission_rate() const {
  double c = settings_.number("sim_commission", 2.5);
  return std::isfinite(c) ? c : 0.0;
}

int64_t Engine::tick_default(std::string_view key) const {
  json v = settings_.get(key);
  // A setting that is not a whole number of at least 0 counts as 0 (off).
  if (v.is_number_integer()) return std::max<int64_t>(0, v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 8.0 is accepted as 8 and 8.5 becomes 0. The upper bound keeps the cast well inside the
    // integer range.
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d && d < 1e9) return static_cast<int64_t>(d);
  }
  return 0;
}

// ---- the pump -------------------------------------------------------------------------------

std::vector<Fill> Engine::pump(const std::string& symbol, std::span<const int64_t> ts, std::span<const double> px,
                               std::optional<Quote> quote, std::optional<int64_t> now_in) {
  // Brings one symbol up to date with its tape: each print not yet consumed is run through the
  // working orders of all accounts, and the fills come back in the order they were made. The times
  // in ts must ascend, because a changed tape is searched by time.
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  // The quote goes in before the prints, as stops and marketable limits are priced against it
  // during the steps below.
  if (quote) set_quote(symbol, *quote);
  const size_t n = std::min(ts.size(), px.size());
  std::vector<Fill> out;
  auto it = cursors_.find(symbol);
  if (it == cursors_.end()) {
    // First sight of the contract: what is already on the tape is history.
    Cursor c;
    // The cursor is placed after the last existing print. An empty tape uses now as its time, so
    // prints that appear later are taken only if they are newer than that.
    c.n = n;
    c.t = n ? ts[n - 1] : now;
    if (n) c.last_print = ts[n - 1];
    cursors_.emplace(symbol, c);
    return out;
  }
  Cursor& c = it->second;
  size_t start = c.n;
  // The cursor holds how many prints were consumed and the time of the last one. A shorter tape, a
  // different time at that position, or prints where there were none mean the count can no longer
  // be trusted as an index. The length test comes first and keeps ts[c.n - 1] within bounds.
  const bool refit = c.n > n || (c.n > 0 && ts[c.n - 1] != c.t) || (c.n == 0 && n > 0);
  if (refit) {
    // Resumes at the first print strictly later than the last consumed one. Example: 100, 200, 300
    // were consumed and the tape now holds 200, 300, 400; the third time is 400, not 300, so the
    // search for 300 gives index 2 and the print at 400 is processed. Prints that share the time
    // 300 count as seen.
    auto first = std::upper_bound(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(n), c.t);
    start = static_cast<size_t>(first - ts.begin());
  }
  for (size_t i = start; i < n; ++i) {
    // The tape clock moves with each print, so fills made inside the step (and
    // their closing partners) stand on it.
    c.last_print = ts[i];
    print_step(symbol, ts[i], px[i], out);
  }
  c.n = n;
  // An emptied tape keeps the old time, so when it fills again the prints up to that time are not
  // run a second time.
  if (n) {
    c.t = ts[n - 1];
    c.last_print = ts[n - 1];
  }
  return out;
}

void Engine::print_step(const std::string& symbol, int64_t t, double p, std::vector<Fill>& out) {
  const auto* spec = spec_for(symbol);
  for (auto& acct : accounts_) {
    // Works on a list taken before the first fill, so an order added during the loop waits for the
    // next print. The list can go stale the other way: a fill may cancel a later entry through its
    // OCO group or by closing the position, hence the working() test before each try.
    auto orders = acct.working(symbol);
    for (const auto& o : orders)
      if (o->working()) try_order(acct, o, t, p, out);
    // Runs after the orders, so it sees the position as this print left it.
    automation_on_print(acct, symbol, spec, t, p);
  }
}

// Tests one working order against one print and fills it completely or not at all; there are no
// partial fills.
void Engine::try_order(Account& acct, const std::shared_ptr<Order>& order, int64_t t, double p,
                       std::vector<Fill>& out) {
  Order& o = *order;
  const bool buy = o.side == BUY;
  if (o.type == "stop" || o.type == "stoplimit") {
    if (!o.stop_price) return;
    const bool hit = buy ? p >= *o.stop_price : p <= *o.stop_price;
    if (!hit) return;
    if (o.type == "stoplimit") {
      // Once triggered the order is a plain limit for good, and control falls through to the limit
      // test on this same print. Its origin still says "stoplimit", which is what the stored row
      // shows.
      o.type = "limit";
      o.updated = t;
      mark_marketable(o);
    } else {
      auto mkt = market_price(o.symbol, o.side);
      double price = p;
      // A stop takes the worse of print and market: a buy stop at 5000 hit by a print at 5000.25
      // with the market at 5000.50 fills at 5000.50.
      if (mkt) price = buy ? std::max(p, *mkt) : std::min(p, *mkt);
      out.push_back(fill_order(acct, order, price, t));
      return;
    }
  }
  // Market orders have no path here; place and close_at_market fill them directly.
  if (o.type != "limit" || !o.price) return;
  const double limit = *o.price;
  const bool reached = buy ? p <= limit : p >= limit;
  if (!reached) return;
  // A resting limit fills at its own price, even when the print went beyond it.
  double price = limit;
  // A marketable limit may do better than its price but never worse. Buy limit 5001, print
  // 5000.25, market 5000.50: the worse of the last two is 5000.50, which is under the limit and
  // becomes the fill price.
  if (o.marketable) {
    auto mkt = market_price(o.symbol, o.side);
    if (buy)
      price = std::min(limit, mkt ? std::max(p, *mkt) : p);
    else
      price = std::max(limit, mkt ? std::min(p, *mkt) : p);
  }
  out.push_back(fill_order(acct, order, price, t));
}

// The flag is fixed when an order is placed as a limit or turns into one, and it decides the fill
// price in try_order. It has to be set again whenever the type changes.
void Engine::mark_marketable(Order& o) {
  if (o.type != "limit") {
    o.marketable = false;
    return;
  }
  const Quote& q = quote_of(o.symbol);
  o.marketable = through_market(o.side, "limit", o.price, market_ref(o.side, q.bid, q.ask, q.last));
}

// ---- fills ----------------------------------------------------------------------------------

Fill Engine::fill_order(Account& acct, const std::shared_ptr<Order>& order_ptr, double price, int64_t t) {
  // Applies a complete fill at a price the caller has already chosen. The order of steps matters:
  // position, account totals, order state, fill record and row come first, then the orders that
  // depend on the result (OCO partners, automation, bracket, reduce-only), and pruning comes last.
  Order& order = *order_ptr;
  const auto* spec = spec_for(order.symbol);
  const double pv = spec ? spec->point_value : 0.0;
  Position& pos = acct.position_for(order.symbol);
  const int64_t before = pos.qty;

  // Reduce-only orders that were working before this fill (the filled one aside):
  // they go when the position goes flat or reverses.
  std::vector<std::shared_ptr<Order>> protective;
  // Collected before the bracket step, so an order added later in this call is not on the list and
  // survives the cancelling at the end.
  for (const auto& o : acct.working(order.symbol))
    if (o->reduce_only && o.get() != &order) protective.push_back(o);

  // A reduce-only order larger than the opposite position closes it and no more;
  // the order itself is cut, so its fill, row and commission carry what was applied.
  if (order.reduce_only && before != 0 && sign(signed_qty(order)) != sign(before) && order.qty > std::abs(before))
    order.qty = std::abs(before);

  const int64_t sq = signed_qty(order);
  double realized = 0.0;
  // Opening or adding averages the price by size: long 2 at 5000 plus 1 bought at 5003 gives
  // (10000 + 5003) / 3 = 5001. Nothing is realized.
  if (before == 0 || sign(sq) == sign(before)) {
    const int64_t total = before + sq;
    pos.avg_price = total != 0 ? (pos.avg_price * static_cast<double>(std::abs(before)) +
                                  price * static_cast<double>(std::abs(sq))) /
                                     static_cast<double>(std::abs(total))
                               : 0.0;
    pos.qty = total;
  } else {
    // Only the overlapping part is closed. Long 2 at 5000, sell 3 at 5010, point value 50: two
    // contracts realize 10 * 2 * 50 = 1000.00, and the remaining one opens a short of 1 at 5010.
    // The sign of the old position turns the price difference round for shorts. A plain reduction
    // keeps the average price.
    const int64_t closed = std::min(std::abs(sq), std::abs(before));
    realized = round_to((price - pos.avg_price) * static_cast<double>(closed) * pv * static_cast<double>(sign(before)), 2);
    pos.qty = before + sq;
    if (pos.qty == 0)
      pos.avg_price = 0.0;
    else if (sign(pos.qty) != sign(before))
      pos.avg_price = price;
  }
  pos.realized = round_to(pos.realized + realized, 2);
  const int64_t after = pos.qty;

  // Uses the quantity after the reduce-only cut. Realized profit stays gross here and commission
  // is summed separately; the account forms subtract one from the other.
  const double commission = round_to(static_cast<double>(order.qty) * commission_rate(), 2);
  acct.realized = round_to(acct.realized + realized, 2);
  acct.commission = round_to(acct.commission + commission, 2);
  acct.day_realized = round_to(acct.day_realized + realized, 2);
  acct.day_commission = round_to(acct.day_commission + commission, 2);

  order.status = std::string(FILLED);
  order.fill_price = price;
  order.updated = t;

  Fill f;
  f.id = next_seq();
  f.order_id = order.id;
  f.account = acct.key();
  f.symbol = order.symbol;
  f.side = order.side;
  f.qty = order.qty;
  f.price = price;
  f.ts = t;
  f.commission = commission;
  f.realized = realized;
  f.position = after;
  f.avg_price = pos.avg_price;
  f.kind = fill_kind(order, before, after);
  // A bounded ring: the oldest fills leave once FILL_KEEP is exceeded. The local copy is what gets
  // returned, so trimming cannot affect the caller.
  fills_.push_back(f);
  while (fills_.size() > FILL_KEEP) fills_.pop_front();
  write_row(f, order);

  // An empty group name means no group; without this test all ungrouped orders would cancel each
  // other. The group spans the whole account, whatever the symbol. Cancelling changes the order's
  // state and not the list being walked.
  if (!order.oco.empty())
    for (const auto& o : acct.orders)
      if (o.get() != &order && o->working() && o->oco == order.oco) cancel_order(*o, REASON_OCO, t);

  arm_automation(acct, order, before, after, price);
  if (order.stop_loss || order.take_profit || order.trail_ticks > 0) open_bracket(acct, order, after, price, t);

  const bool flat = after == 0;
  const bool reversed = before != 0 && after != 0 && sign(before) != sign(after);
  // A closed or reversed position leaves the older reduce-only orders with nothing to protect, so
  // they are cancelled with the matching reason. If a reduce-only fill leaves part of the position
  // open, the rest are handed to trim_protective instead.
  if (flat || reversed) {
    for (const auto& o : protective)
      if (o->working()) cancel_order(*o, flat ? REASON_FLAT : REASON_REVERSED, t);
  } else if (order.reduce_only) {
    trim_protective(acct, order.symbol, t);
  }
  // Comes last because it removes entries from acct.orders, which the steps above walk.
  drop_history(acct);
  return f;
}

// Without a store the engine runs in memory alone and nothing is recorded.
void Engine::write_row(const Fill& f, const Order& order) {
  if (!store_) return;
  store::Fill row;
  row.ts = f.ts;
  row.account = f.account;
  row.symbol = f.symbol;
  row.side = f.side;
  row.qty = f.qty;
  row.price = f.price;
  row.order_id = f.order_id;
  // The row shows the type as it was asked for: an order sent as "bid" is stored as "bid" although
  // it worked as a limit.
  row.order_type = order.origin.empty() ? order.type : order.origin;
  row.commission = f.commission;
  row.realized = f.realized;
  row.position = f.position;
  row.avg_price = f.avg_price;
  try {
    // Queued at once; a row the disk refuses stays queued and is written later.
    store_->log_fill(row);
  } catch (const std::exception& e) {
    // A closed store (shutdown): the fill stands in the book and the ring, its row is lost.
    ++store_errors_;
    log::get("qzv.trade")->warn("fill row {} not written: {}", f.id, e.what());
  }
}

// Changes the state and leaves the order in the account's list as history until drop_history
// removes it. Callers check working() first, so a filled order is not overwritten.
void Engine::cancel_order(Order& order, std::string_view reason, int64_t t) {
  order.status = std::string(CANCELLED);
  order.reason = std::string(reason);
  order.updated = t;
}

// Keeps the newest HISTORY_KEEP finished orders; working ones are never removed. The count comes
// first, so the usual call builds no list.
void Engine::drop_history(Account& acct) {
  size_t finished = 0;
  for (const auto& o : acct.orders)
    if (!o->working()) ++finished;
  if (finished <= HISTORY_KEEP) return;
  std::vector<std::shared_ptr<Order>> done;
  for (const auto& o : acct.orders)
    if (!o->working()) done.push_back(o);
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a->updated < b->updated; });
  // After sorting by last update, the surplus at the front is the oldest part: with three finished
  // orders too many, the three oldest stay in done and are erased from the account.
  done.resize(finished - HISTORY_KEEP);
  std::erase_if(acct.orders, [&](const auto& o) { return std::find(done.begin(), done.end(), o) != done.end(); });
}

// The account and the caller share one object, so a later fill or cancel shows through both
// pointers.
std::shared_ptr<Order> Engine::add_order(Account& acct, Order order) {
  auto p = std::make_shared<Order>(std::move(order));
  acct.orders.push_back(p);
  touched_ = true;
  return p;
}

std::shared_ptr<Order> Engine::close_at_market(Account& acct, const std::string& symbol, std::string_view side,
                                               int64_t qty, std::string_view origin, int64_t now,
                                               std::vector<Fill>& fills) {
  // With no market price, null is returned and nothing is added to the account or to fills.
  auto mkt = market_price(symbol, side);
  if (!mkt) return nullptr;
  Order o;
  o.id = new_order_id();
  o.account = acct.key();
  o.symbol = symbol;
  o.side = std::string(side);
  o.type = "market";
  o.qty = qty;
  o.origin = std::string(origin);
  o.created = now;
  o.updated = now;
  // Lets fill_order cut the quantity to the open position: 5 asked against a long of 3 closes 3
  // and cannot open a short.
  o.reduce_only = true;
  auto order = add_order(acct, std::move(o));
  fills.push_back(fill_order(acct, order, *mkt, tape_clock(symbol, now)));
  return order;
}

// ---- placing an order -----------------------------------------------------------------------

Engine::Outcome Engine::place(const SubmitArgs& a) {
  // Every check comes before the first change to the book: a refusal leaves no order, no fill and
  // no used order id behind. The day roll is the one step that has already happened by then.
  const int64_t now = resolve_now(a.now);
  roll_day(now);
  Account* acct = account_for(a.broker, a.account);
  if (!acct) {
    return refused(unknown_account(a.broker, a.account));
  }
  const std::string symbol = pyfmt::strip(a.symbol);
  const auto* spec = spec_for(symbol);
  if (!spec) return refused("Unknown symbol " + pyfmt::quote(symbol) + ".");
  const std::string side = pyfmt::lower_ascii(pyfmt::strip(text_of(a.side)));
  if (side != BUY && side != SELL) return refused("Invalid side " + pyfmt::quote(side) + " - use 'buy' or 'sell'.");
  std::string type = pyfmt::lower_ascii(pyfmt::strip(text_of(a.type)));
  if (type.empty()) type = "market";
  if (std::find(ORDER_TYPES.begin(), ORDER_TYPES.end(), type) == ORDER_TYPES.end()) {
    std::string allowed;
    for (auto t : ORDER_TYPES) allowed += (allowed.empty() ? "" : ", ") + std::string(t);
    return refused("Unknown order type " + pyfmt::quote(type) + " - allowed: " + allowed + ".");
  }
  auto q = as_qty(a.qty);
  if (!q.ok()) return refused(q.error);
  const int64_t max_qty = settings_.integer("sim_max_qty", 50);
  if (*q.value > max_qty)
    return refused("Quantity " + std::to_string(*q.value) + " exceeds the limit of " + std::to_string(max_qty) +
                   " contracts.");
  const int64_t qty = *q.value;
  // A field that was not sent is no error; it comes back ok with an empty value. Whether the order
  // type needs that price is decided further down.
  auto limit = as_price(a.price, "Limit price", spec->tick_size);
  if (!limit.ok()) return refused(limit.error);
  auto stop = as_price(a.stop_price, "Stop price", spec->tick_size);
  if (!stop.ok()) return refused(stop.error);
  auto sl = as_price(a.stop_loss, "Stop loss", spec->tick_size);
  if (!sl.ok()) return refused(sl.error);
  auto tp = as_price(a.take_profit, "Take profit", spec->tick_size);
  if (!tp.ok()) return refused(tp.error);
  auto trail = as_ticks(a.trail_ticks, "Trailing distance");
  if (!trail.ok()) return refused(trail.error);
  auto be_trigger = as_ticks(a.be_trigger_ticks, "Break even trigger");
  if (!be_trigger.ok()) return refused(be_trigger.error);
  auto be_offset = as_ticks(a.be_offset_ticks, "Break even offset");
  if (!be_offset.ok()) return refused(be_offset.error);
  // A distance sent with the order wins; the setting fills in only when none was given.
  const int64_t trail_ticks = trail.value ? *trail.value : tick_default("sim_trail_ticks");
  const int64_t be_trigger_ticks = be_trigger.value ? *be_trigger.value : tick_default("sim_be_trigger_ticks");
  const int64_t be_offset_ticks = be_offset.value ? *be_offset.value : tick_default("sim_be_offset_ticks");

  // Kept before "bid" and "ask" are turned into limits, so the requested type is not lost.
  std::string origin = type;
  std::optional<double> price = limit.value;
  if (type == "bid" || type == "ask") {
    const Quote& quote = quote_of(symbol);
    const double level = type == "bid" ? quote.bid : quote.ask;
    if (!(level > 0)) return refused("No " + type + " quoted for " + symbol + ".");
    // The quoted level is read once and replaces any limit price that was sent. The order then
    // rests there and does not follow the quote.
    price = level;
    type = "limit";
  }
  const auto mkt = market_price(symbol, side);
  if (type == "market" && !mkt) return refused("No market data for " + symbol + " - cannot price a market order.");
  if (type == "limit" && !price) return refused("A limit order needs a limit price.");
  if (type == "stop" && !stop.value) return refused("A stop order needs a stop price.");
  if (type == "stoplimit" && (!stop.value || !price))
    return refused("A stop-limit order needs a stop price and a limit price.");
  price = snap(spec, price);
  const auto stop_price = snap(spec, stop.value);
  const auto stop_loss = snap(spec, sl.value);
  const auto take_profit = snap(spec, tp.value);
  // The side of a stop can be judged only against a market price; without one the stop is accepted
  // as given.
  if (stop_price && mkt) {
    std::string err = stop_side_error(side, *stop_price, *mkt, spec);
    if (!err.empty()) return refused(err);
  }
  // The expected entry against which the protective prices are checked: the limit price, else the
  // stop price, else the market. For a buy limit at 5000, a stop loss of 4990 passes and one of
  // 5000 is refused, since equality counts as the wrong side.
  std::optional<double> ref;
  if (type == "limit" || type == "stoplimit")
    ref = price;
  else
    ref = stop_price ? stop_price : mkt;
  if (ref) {
    const std::string shown = fmt(spec, *ref);
    if (side == BUY) {
      if (stop_loss && *stop_loss >= *ref) return refused("Stop loss must sit below the entry (" + shown + ").");
      if (take_profit && *take_profit <= *ref) return refused("Take profit must sit above the entry (" + shown + ").");
    } else {
      if (stop_loss && *stop_loss <= *ref) return refused("Stop loss must sit above the entry (" + shown + ").");
      if (take_profit && *take_profit >= *ref) return refused("Take profit must sit below the entry (" + shown + ").");
    }
  }
  std::string oco = pyfmt::cp_prefix(pyfmt::strip(text_of(a.oco)), OCO_MAX);

  Order o;
  o.id = new_order_id();
  o.account = acct->key();
  o.symbol = symbol;
  o.side = side;
  o.type = type;
  o.qty = qty;
  o.price = price;
  o.stop_price = stop_price;
  o.origin = origin;
  o.created = now;
  o.updated = now;
  o.oco = oco;
  o.stop_loss = stop_loss;
  o.take_profit = take_profit;
  o.trail_ticks = trail_ticks;
  o.be_trigger_ticks = be_trigger_ticks;
  o.be_offset_ticks = be_offset_ticks;
  o.reduce_only = a.reduce_only;
  // Needs the type, side and price set above, and must run before the order is moved into the
  // account.
  mark_marketable(o);
  auto order = add_order(*acct, std::move(o));

  std::vector<Fill> fills;
  // Market orders are filled within this call, so the answer already carries the fill. Other
  // types, marketable limits included, wait for the next print in pump.
  if (type == "market") fills.push_back(fill_order(*acct, order, *mkt, tape_clock(symbol, now)));
  Outcome done;
  // A set account is what marks the outcome as accepted; answer and answer_text test for it.
  done.acct = acct;
  done.symbol = symbol;
  done.order = std::move(order);
  done.fills = std::move(fills);
  return done;
}

json Engine::submit(const SubmitArgs& a) { return answer(place(a)); }

std::string Engine::submit_text(const SubmitArgs& a, std::string_view tail) { return answer_text(place(a), tail); }

// ---- answer forms ---------------------------------------------------------------------------

json Engine::account_form(const Account& a) const {
  // Rounded to cents after each position, as the single results are. Balance leaves open profit
  // out and equity includes it: start 100000, realized 150, commission 10 and open -40 give a
  // balance of 100140 and an equity of 100100.
  double open = 0.0;
  for (const auto& p : a.positions)
    if (p.qty != 0) open = round_to(open + open_pnl(p).first, 2);
  const double balance = round_to(a.start_balance + a.realized - a.commission, 2);
  json j = json::object();
  j["broker"] = a.broker;
  j["account"] = a.name;
  j["key"] = a.key();
  j["startBalance"] = a.start_balance;
  j["realized"] = a.realized;
  j["commission"] = a.commission;
  j["netRealized"] = round_to(a.realized - a.commission, 2);
  j["dayRealized"] = a.day_realized;
  j["dayCommission"] = a.day_commission;
  j["dayNet"] = round_to(a.day_realized - a.day_commission, 2);
  j["dayStart"] = a.day_start;
  j["openPnl"] = open;
  j["balance"] = balance;
  j["equity"] = round_to(balance + open, 2);
  return j;
}

// Null means the account has no record for the symbol.
json Engine::position_form(const Account& acct, const std::string& symbol) const {
  const Position* p = acct.position(symbol);
  if (!p) return nullptr;
  auto [money, ticks] = open_pnl(*p);
  return p->payload(mark_of(symbol, p->qty), money, ticks);
}

// Leaves the account unset, which is how the answer functions recognise a refusal.
Engine::Outcome Engine::refused(std::string sentence) {
  Outcome o;
  o.refusal = refusal(std::move(sentence));
  return o;
}

json Engine::answer(const Outcome& done) const {
  if (!done.acct) return done.refusal;
  return result(*done.acct, done.symbol, done.order.get(), done.fills, done.cancelled);
}

// Produces the answer directly as text and splices tail in before the final brace. The tail must
// be raw JSON members with a leading comma: {"ok":true} with the tail ,"id":7 becomes
// {"ok":true,"id":7}. An empty tail changes nothing.
std::string Engine::answer_text(const Outcome& done, std::string_view tail) const {
  std::string out;
  if (!done.acct) {
    out = json_out::compact(done.refusal);
  } else {
    // Sized for a contract with a few dozen working orders: one growth at most.
    out.reserve(4096);
    json_out::CompactWriter w(out);
    write_result(w, *done.acct, done.symbol, done.order.get(), done.fills, done.cancelled);
  }
  // Both forms are objects that end in their closing brace.
  out.insert(out.size() - 1, tail);
  return out;
}

// The streaming twin of account_form. Keys and formulas are written out in both, so a change to
// one has to be made in the other.
void Engine::write_account_form(json_out::CompactWriter& w, const Account& a) const {
  double open = 0.0;
  for (const auto& p : a.positions)
    if (p.qty != 0) open = round_to(open + open_pnl(p).first, 2);
  const double balance = round_to(a.start_balance + a.realized - a.commission, 2);
  w.begin_object();
  w.key("broker");
  w.str(a.broker);
  w.key("account");
  w.str(a.name);
  w.key("key");
  w.str(a.key());
  w.key("startBalance");
  w.number(a.start_balance);
  w.key("realized");
  w.number(a.realized);
  w.key("commission");
  w.number(a.commission);
  w.key("netRealized");
  w.number(round_to(a.realized - a.commission, 2));
  w.key("dayRealized");
  w.number(a.day_realized);
  w.key("dayCommission");
  w.number(a.day_commission);
  w.key("dayNet");
  w.number(round_to(a.day_realized - a.day_commission, 2));
  w.key("dayStart");
  w.integer(a.day_start);
  w.key("openPnl");
  w.number(open);
  w.key("balance");
  w.number(balance);
  w.key("equity");
  w.number(round_to(balance + open, 2));
  w.end_object();
}

void Engine::write_position_form(json_out::CompactWriter& w, const Account& acct, const std::string& symbol) const {
  const Position* p = acct.position(symbol);
  if (!p) {
    w.null();
    return;
  }
  auto [money, ticks] = open_pnl(*p);
  p->write_payload(w, mark_of(symbol, p->qty), money, ticks);
}

// The fills stand; their rows wait in the store's queue. While the store cannot
// write (a full disk), the answer says so instead of passing for stored.
bool Engine::store_behind(const std::vector<Fill>& fills) const {
  // Looks at the whole queue, so older unwritten rows also make the answer say so. An answer
  // without fills has nothing to store and skips the question.
  if (fills.empty() || !store_) return false;
  try {
    return store_->unstored().fills > 0;
  } catch (const std::exception&) {
    // A store that cannot even be asked counts as behind.
    return true;
  }
}

// The streaming twin of result(); the two must offer the same fields. Position, orders and account
// are read as they stand after the operation, so a market order that has filled appears under
// "order" but no longer under "orders".
void Engine::write_result(json_out::CompactWriter& w, const Account& acct, const std::string& symbol,
                          const Order* order, const std::vector<Fill>& fills, int64_t cancelled) const {
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("order");
  if (order)
    order->write_payload(w);
  else
    w.null();
  w.key("fills");
  w.begin_array();
  for (const auto& f : fills) f.write_payload(w);
  w.end_array();
  w.key("seqEpoch");
  w.integer(seq_epoch_);
  w.key("cancelled");
  w.integer(cancelled);
  w.key("position");
  write_position_form(w, acct, symbol);
  w.key("orders");
  w.begin_array();
  for (const auto& o : acct.working(symbol)) o->write_payload(w);
  w.end_array();
  w.key("account");
  write_account_form(w, acct);
  // "stored" appears only with the value false; its absence means no backlog was found.
  if (store_behind(fills)) {
    w.key("stored");
    w.boolean(false);
  }
  w.end_object();
}

// Builds the same answer as a json value for callers that want to work on it further. Position and
// order are null when there is none, while fills and orders are then empty arrays.
json Engine::result(const Account& acct, const std::string& symbol, const Order* order, const std::vector<Fill>& fills,
                    int64_t cancelled) const {
  json j = json::object();
  j["ok"] = true;
  j["order"] = order ? order->payload() : json(nullptr);
  json fl = json::array();
  for (const auto& f : fills) fl.push_back(f.payload());
  j["fills"] = std::move(fl);
  j["seqEpoch"] = seq_epoch_;
  j["cancelled"] = cancelled;
  j["position"] = position_form(acct, symbol);
  json orders = json::array();
  for (const auto& o : acct.working(symbol)) orders.push_back(o->payload());
  j["orders"] = std::move(orders);
  j["account"] = account_form(acct);
  if (store_behind(fills)) j["stored"] = false;
  return j;
}

}  // namespace qzv::trading
