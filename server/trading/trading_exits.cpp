// The paper engine's protection and exits: the automation an entry hands to its
// position (trailing stop, break-even), the bracket a fill opens, the trimming of
// protective orders to a shrinking position, cancel, modify, flatten, exit slice
// and panic, and the views the windows read.
#include <algorithm>
#include <cmath>

#include "platform/pyfmt.hpp"
#include "trading/trading.hpp"
#include "trading/trading_internal.hpp"

namespace qzv::trading {

using namespace detail;

namespace {

// Protects an open position and closes it on request. A fill that opens or adds stores trailing
// and break-even settings on the position and places stop and target legs under one group id. The
// stop's id is kept on the position, so later prints can find that stop and tighten it. Request
// methods settle the clock and roll the day, check the request, then cancel, change or close
// through shared engine calls. Modify, flatten and exit slice refuse before they alter an order,
// while panic cancels first and reports what it could not close. The views build JSON from the
// same accounts and fills.
std::string not_working(const Order& o) {
  return "Order " + o.id + " is no longer working (" + o.status + ").";
}

}  // namespace

// ---- automation -----------------------------------------------------------------------------

void Engine::arm_automation(Account& acct, const Order& order, int64_t before, int64_t after, double price) {
  // The signed position before and after the fill decides what happens here. Flat afterwards, an
  // unknown symbol or a reduce-only order leaves the position's settings alone.
  const auto* spec = spec_for(order.symbol);
  if (after == 0 || !spec || order.reduce_only) return;
  if (sign(signed_qty(order)) != sign(after)) return;  // it reduced the position
  Position* pos = acct.find_position(order.symbol);
  if (!pos) return;
  // A flip counts as a new position. With before -1 and a buy of 3, after is 2, the signs differ,
  // and nothing learned by the short may carry over to the long.
  const bool fresh = before == 0 || sign(before) != sign(after);
  if (fresh) {
    pos->best_price = price;
    pos->be_done = false;
    // Clearing the id drops the link to the previous position's stop. For an opening fill this
    // must run before open_bracket, which stores the new stop's id in the same field.
    pos->stop_order_id.clear();
    pos->trail_ticks = order.trail_ticks;
    pos->be_trigger_ticks = order.be_trigger_ticks;
    pos->be_offset_ticks = order.be_offset_ticks;
    return;
  }
  // An add moves the best price only when its fill price lies further in the position's favour, so
  // the trailing distance is still measured from the best level reached so far.
  if (!pos->best_price || beyond(after > 0, price, *pos->best_price, spec->tick_size)) pos->best_price = price;
  // An add without automation keeps the settings in force. One that carries either setting
  // replaces all three values together: a trail of 8 with no trigger also sets the break-even
  // trigger to 0.
  if (order.trail_ticks != 0 || order.be_trigger_ticks != 0) {
    pos->trail_ticks = order.trail_ticks;
    pos->be_trigger_ticks = order.be_trigger_ticks;
    pos->be_offset_ticks = order.be_offset_ticks;
  }
}

// Places up to two reduce-only legs for the contracts this fill left open. Both carry the same
// group id in oco and the entry's id in parent. An order that only reduced the position, or left
// it flat, gets no bracket.
void Engine::open_bracket(Account& acct, const Order& order, int64_t after, double price, int64_t t) {
  if (after == 0 || sign(signed_qty(order)) != sign(after)) return;
  const auto* spec = spec_for(order.symbol);
  const std::string side = exit_side(after);
  const std::string group = new_group_id();
  // The smaller number wins. A buy of 3 that turns -1 into 2 protects 2 contracts, while a buy of
  // 1 that raises 2 to 3 protects just the 1 it added.
  const int64_t qty = std::min(order.qty, std::abs(after));
  // An explicit stop loss takes precedence. Otherwise a trailing distance supplies the first stop:
  // 8 ticks of 0.25 below a long fill at 5000 gives 4998, and for a short the distance is added.
  // With neither, no stop leg is placed.
  std::optional<double> seed = order.stop_loss;
  if (!seed && order.trail_ticks > 0 && spec) {
    const double dist = static_cast<double>(order.trail_ticks) * spec->tick_size;
    seed = snap(spec, after > 0 ? price - dist : price + dist);
  }
  auto leg = [&](const std::string& type) {
    Order o;
    o.id = new_order_id();
    o.account = acct.key();
    o.symbol = order.symbol;
    o.side = side;
    o.type = type;
    o.qty = qty;
    o.origin = type;
    o.created = t;
    o.updated = t;
    o.oco = group;
    o.parent = order.id;
    o.reduce_only = true;
    return o;
  };
  if (seed) {
    Order stop = leg("stop");
    stop.stop_price = seed;
    auto placed = add_order(acct, std::move(stop));
    // The position remembers one stop id, so the stop placed last is the one automation_on_print
    // moves. The id is read from the order add_order returns, because the local one has been moved
    // away.
    if (Position* pos = acct.find_position(order.symbol)) pos->stop_order_id = placed->id;
  }
  if (order.take_profit) {
    Order target = leg("limit");
    target.price = order.take_profit;
    add_order(acct, std::move(target));
  }
}

// Fits reduce-only orders to the contracts still held. Each order type has its own allowance,
// because a stop and a target may both cover the same contracts. Orders listed earlier use the
// allowance first.
void Engine::trim_protective(Account& acct, const std::string& symbol, int64_t t) {
  const Position* pos = acct.position(symbol);
  const int64_t held = pos ? std::abs(pos->qty) : 0;
  std::map<std::string, int64_t> room;
  for (const auto& o : acct.working(symbol)) {
    if (!o->reduce_only) continue;
    // The first order of a type starts with the full held size. With 3 held and stops of 2, 2 and
    // 1, the first keeps 2, the second is cut to 1 and the third is cancelled. With nothing held,
    // the allowance starts at 0 and all of them are cancelled.
    auto it = room.try_emplace(o->type, held).first;
    if (it->second <= 0) {
      cancel_order(*o, REASON_REDUCED, t);
      continue;
    }
    if (o->qty > it->second) {
      o->qty = it->second;
      o->updated = t;
    }
    it->second -= o->qty;
  }
}

// Gives the largest size this order may have, not how much it may grow, since its own quantity is
// left out of the sum. With 5 held and another stop of 2 on the same side, the answer is 3. Other
// types do not count, and a flat position gives 0.
int64_t Engine::protective_room(const Account& acct, const Order& order) const {
  const Position* pos = acct.position(order.symbol);
  if (!pos) return 0;
  int64_t room = std::abs(pos->qty);
  for (const auto& o : acct.working(order.symbol))
    if (o.get() != &order && o->reduce_only && o->side == order.side && o->type == order.type) room -= o->qty;
  return std::max<int64_t>(room, 0);
}

void Engine::automation_on_print(Account& acct, const std::string& symbol, const config::InstrumentSpec* spec,
                                 int64_t t, double p) {
  Position* pos = acct.find_position(symbol);
  if (!pos || pos->qty == 0 || !spec) return;
  const bool is_long = pos->qty > 0;
  const double tick = spec->tick_size;
  // The best price is tracked even when no automation is set, because a later add can switch
  // trailing on and will then measure from it.
  if (!pos->best_price || beyond(is_long, p, *pos->best_price, tick)) pos->best_price = p;
  if (pos->trail_ticks == 0 && pos->be_trigger_ticks == 0) return;
  std::shared_ptr<Order> stop;
  if (!pos->stop_order_id.empty())
    for (const auto& o : acct.orders)
      if (o->id == pos->stop_order_id) stop = o;
  // Only a working order of type stop with a price can be moved. If the linked stop was filled,
  // cancelled or never placed, the print changes nothing beyond the best price.
  if (!stop || !stop->working() || stop->type != "stop" || !stop->stop_price) return;
  const double current = *stop->stop_price;

  std::optional<double> be;
  if (pos->be_trigger_ticks > 0 && !pos->be_done) {
    const double gain = is_long ? p - pos->avg_price : pos->avg_price - p;
    // The small tolerance lets a gain that equals the trigger pass despite floating-point noise.
    // For a long from 5000 with tick 0.25, trigger 8 and offset 1, a print at 5002 meets the need
    // of 2.0 and proposes a stop at 5000.25.
    const double need = static_cast<double>(pos->be_trigger_ticks) * tick - TICK_EPS * tick;
    if (gain >= need) {
      const double off = static_cast<double>(pos->be_offset_ticks) * tick;
      be = snap(spec, is_long ? pos->avg_price + off : pos->avg_price - off);
    }
  }
  std::optional<double> trail;
  // The trail is measured from the best price, not from the current print, so a pullback does not
  // lower a long's candidate or raise a short's.
  if (pos->trail_ticks > 0 && pos->best_price) {
    const double dist = static_cast<double>(pos->trail_ticks) * tick;
    trail = snap(spec, is_long ? *pos->best_price - dist : *pos->best_price + dist);
  }
  // A candidate must improve on the current stop and still have the print on its profitable side.
  // The first test keeps the stop from loosening; the second keeps it from being placed at or
  // through the market.
  auto counts = [&](const std::optional<double>& c) {
    return c && beyond(is_long, *c, current, tick) && beyond(is_long, p, *c, tick);
  };
  std::optional<double> winner;
  if (counts(be)) winner = be;
  // When both candidates qualify, the tighter one wins. Taking them in turn without this
  // comparison could let the trail replace a better break-even price.
  if (counts(trail) && (!winner || beyond(is_long, *trail, *winner, tick))) winner = trail;
  if (winner) {
    stop->stop_price = winner;
    stop->updated = t;
  }
  // This reads the stop after any move above. Break-even is finished once the stop stands at its
  // level or better, even if the trail took it there. If the candidate was rejected because the
  // print was too close, the flag stays false and a later print tries again.
  if (be && !beyond(is_long, *be, *stop->stop_price, tick)) pos->be_done = true;
}

// ---- cancel, modify -------------------------------------------------------------------------

Engine::Outcome Engine::cancel_orders(const std::string& symbol_in, const std::string& order_id,
                                      const std::string& broker, const std::string& account,
                                      std::optional<int64_t> now_in) {
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  const std::string id = pyfmt::strip(order_id);
  // A given order id decides alone: symbol, broker and account are not consulted, and the account
  // comes from the lookup. Without an id, the working orders of one symbol in the chosen account
  // are cancelled.
  if (!id.empty()) {
    auto [acct, order] = find_order(id);
    if (!order) return refused("Order " + id + " not found.");
    if (!order->working()) return refused(not_working(*order));
    cancel_order(*order, REASON_USER, now);
    Outcome done;
    done.acct = acct;
    // The symbol has to be copied before the next line moves the order pointer away.
    done.symbol = order->symbol;
    done.order = std::move(order);
    done.cancelled = 1;
    return done;
  }
  Account* acct = account_for(broker, account);
  if (!acct) {
    return refused(unknown_account(broker, account));
  }
  const std::string symbol = pyfmt::strip(symbol_in);
  if (symbol.empty()) return refused("Cancel needs an order id or a symbol.");
  if (!spec_for(symbol)) return refused("Unknown symbol " + pyfmt::quote(symbol) + ".");
  // Finding no working orders is not a refusal here; the outcome then reports 0 cancelled.
  int64_t n = 0;
  for (const auto& o : acct->working(symbol)) {
    cancel_order(*o, REASON_USER, now);
    ++n;
  }
  Outcome done;
  done.acct = acct;
  done.symbol = symbol;
  done.cancelled = n;
  return done;
}

json Engine::cancel(const std::string& symbol, const std::string& order_id, const std::string& broker,
                    const std::string& account, std::optional<int64_t> now) {
  return answer(cancel_orders(symbol, order_id, broker, account, now));
}

// Shares cancel_orders with the JSON form, so both decide alike and differ only in how the outcome
// is written.
std::string Engine::cancel_text(const std::string& symbol, const std::string& order_id, const std::string& broker,
                                const std::string& account, std::optional<int64_t> now, std::string_view tail) {
  return answer_text(cancel_orders(symbol, order_id, broker, account, now), tail);
}

json Engine::modify(const std::string& order_id, const json& price_in, const json& stop_in, const json& qty_in,
                    std::optional<int64_t> now_in) {
  // All checks come before the first write to the order, so a refusal over a bad quantity cannot
  // leave a new price behind.
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  const std::string id = pyfmt::strip(order_id);
  auto [acct, order] = find_order(id);
  if (!order) return refusal("Order " + id + " not found.");
  if (!order->working()) return refusal(not_working(*order));
  const auto* spec = spec_for(order->symbol);
  const double tick = spec ? spec->tick_size : 0.0;
  auto price = as_price(price_in, "Limit price", tick);
  if (!price.ok()) return refusal(price.error);
  auto stop = as_price(stop_in, "Stop price", tick);
  if (!stop.ok()) return refusal(stop.error);
  // A plain stop has a single price, so a value sent as the limit price is taken as its stop
  // price. If both are sent, the limit price stays set and is refused further down.
  if (order->type == "stop" && price.value && !stop.value) {
    stop.value = price.value;
    price.value.reset();
  }
  std::optional<int64_t> qty;
  // Null and an empty string both mean that the quantity was not given and stays as it is.
  const bool qty_given = !qty_in.is_null() && !(qty_in.is_string() && qty_in.get_ref<const std::string&>().empty());
  if (qty_given) {
    auto q = as_qty(qty_in);
    if (!q.ok()) return refusal(q.error);
    const int64_t max_qty = settings_.integer("sim_max_qty", 50);
    if (*q.value > max_qty)
      return refusal("Quantity " + std::to_string(*q.value) + " exceeds the limit of " + std::to_string(max_qty) +
                     " contracts.");
    // Only growth of a protective order is checked against the position; shrinking one cannot
    // cover too much. With 3 held and another stop of 1 on that side, this stop may grow to 2.
    if (order->reduce_only && *q.value > order->qty) {
      const int64_t room = protective_room(*acct, *order);
      if (*q.value > room)
        return refusal("A protective order cannot cover more than the open position (" + std::to_string(room) +
                       " contract(s) left).");
    }
    qty = q.value;
  }
  if (!price.value && !stop.value && !qty) return refusal("A modify needs a new price or quantity.");
  if (price.value && order->type != "limit" && order->type != "stoplimit")
    return refusal("Order " + order->id + " has no limit price.");
  if (stop.value && order->type != "stop" && order->type != "stoplimit")
    return refusal("Order " + order->id + " has no stop price.");
  // The stop is put on the tick grid before the side check, so the price being checked is the one
  // that gets stored. Without a market price the side check is skipped.
  std::optional<double> new_stop = snap(spec, stop.value);
  if (new_stop) {
    if (auto mkt = market_price(order->symbol, order->side)) {
      std::string err = stop_side_error(order->side, *new_stop, *mkt, spec);
      if (!err.empty()) return refusal(err);
    }
    order->stop_price = new_stop;
  }
  if (price.value) {
    order->price = snap(spec, price.value);
    // The limit price has just changed, so the marking has to be redone against the new value.
    mark_marketable(*order);
  }
  if (qty) order->qty = *qty;
  order->updated = now;
  return result(*acct, order->symbol, order.get(), {}, 0);
}

// ---- flatten, exit slice, panic -------------------------------------------------------------

json Engine::flatten(const std::string& symbol_in, const std::string& broker, const std::string& account,
                     std::optional<int64_t> now_in) {
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  Account* acct = account_for(broker, account);
  if (!acct) {
    return refusal(unknown_account(broker, account));
  }
  const std::string symbol = pyfmt::strip(symbol_in);
  if (!spec_for(symbol)) return refusal("Unknown symbol " + pyfmt::quote(symbol) + ".");
  const Position* pos = acct->position(symbol);
  const int64_t held = pos ? pos->qty : 0;
  // The price is checked before the cancel loop. Otherwise a symbol without market data would lose
  // its protective orders while the position stayed open.
  if (held != 0 && !market_price(symbol, exit_side(held)))
    return refusal("No market data for " + symbol + " - cannot close the position.");
  int64_t n = 0;
  for (const auto& o : acct->working(symbol)) {
    cancel_order(*o, REASON_FLATTEN, now);
    ++n;
  }
  std::vector<Fill> fills;
  std::shared_ptr<Order> closing;
  // A flat symbol still has its working orders cancelled, but no closing order is sent and the
  // result carries none.
  if (held != 0) closing = close_at_market(*acct, symbol, exit_side(held), std::abs(held), "flatten", now, fills);
  return result(*acct, symbol, closing.get(), fills, n);
}

// Closes part or all of a position through one of its exit orders: that order and its group
// partners are cancelled, then the quantity is closed at market.
json Engine::exit_slice(const std::string& order_id, const json& qty_in, std::optional<int64_t> now_in) {
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  const std::string id = pyfmt::strip(order_id);
  auto [acct, order] = find_order(id);
  if (!order) return refusal("Order " + id + " not found.");
  if (!order->working()) return refusal(not_working(*order));
  const std::string symbol = order->symbol;
  const Position* pos = acct->position(symbol);
  if (!pos) return refusal("No open position in " + symbol + " to exit.");
  // Size and side are taken now, because the cancels and the close below change the account's
  // state.
  const int64_t held = pos->qty;
  const std::string side = exit_side(held);
  if (order->side != side) return refusal("Order " + order->id + " does not protect the open position.");
  auto q = as_qty(qty_in);
  if (!q.ok()) return refusal(q.error);
  // A request beyond the position is cut to what is held: 5 asked with 3 held closes 3, and
  // exitQty reports 3.
  const int64_t qty = std::min(*q.value, std::abs(held));
  if (!market_price(symbol, side)) return refusal("No market data for " + symbol + " - the slice was not touched.");
  // Reduce-only partners with the same group id go together with the named order, so no leg of the
  // bracket is left to act after this exit. An order without a group id is cancelled alone.
  std::vector<std::shared_ptr<Order>> legs{order};
  if (order->reduce_only && !order->oco.empty())
    for (const auto& o : acct->working(symbol))
      if (o != order && o->reduce_only && o->oco == order->oco) legs.push_back(o);
  for (const auto& o : legs) cancel_order(*o, REASON_EXIT, now);
  std::vector<Fill> fills;
  auto closing = close_at_market(*acct, symbol, side, qty, "exit", now, fills);
  json r = result(*acct, symbol, closing.get(), fills, static_cast<int64_t>(legs.size()));
  r["exited"] = true;
  r["exitQty"] = qty;
  r["via"] = "slice";
  return r;
}

// A blank name targets all accounts, and a given name picks the first account that bears it.
// Orders are cancelled in either mode; positions are closed only when flatten is set.
json Engine::panic(const std::string& account_in, bool flatten, std::optional<int64_t> now_in) {
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  const std::string name = pyfmt::strip(account_in);
  std::vector<Account*> targets;
  if (!name.empty()) {
    for (auto& a : accounts_)
      if (a.name == name) {
        targets.push_back(&a);
        break;
      }
    if (targets.empty()) return refusal("Unknown account " + pyfmt::quote(name) + ".");
  } else {
    for (auto& a : accounts_) targets.push_back(&a);
  }
  int64_t cancelled = 0;
  bool flattened = false;
  std::vector<std::string> errors;
  for (Account* acct : targets) {
    for (const auto& o : acct->working()) {
      cancel_order(*o, REASON_PANIC, now);
      ++cancelled;
    }
    if (!flatten) continue;
    // The symbols are copied out first, because closing changes the positions this loop would
    // otherwise be walking. Sorting fixes the order in which they are closed.
    std::vector<std::string> symbols;
    for (const auto& p : acct->positions)
      if (p.qty != 0) symbols.push_back(p.symbol);
    std::sort(symbols.begin(), symbols.end());
    for (const auto& symbol : symbols) {
      const int64_t held = acct->position(symbol) ? acct->position(symbol)->qty : 0;
      if (held == 0) continue;
      std::vector<Fill> fills;
      auto closing = close_at_market(*acct, symbol, exit_side(held), std::abs(held), "panic", now, fills);
      // A missing closing order is recorded and the loop goes on, so one symbol without a price
      // does not stop the others. The answer can therefore have ok false and flattened true
      // together.
      if (closing)
        flattened = true;
      else
        errors.push_back("No market data for " + symbol + " - the position on " + acct->name + " is still open.");
    }
  }
  std::string error;
  for (const auto& e : errors) error += (error.empty() ? "" : "; ") + e;
  json j = json::object();
  j["ok"] = errors.empty();
  j["cancelled"] = cancelled;
  j["flattened"] = flattened;
  j["error"] = error;
  return j;
}

// ---- views ----------------------------------------------------------------------------------

json Engine::recent_fills(const std::string& symbol, const std::string& account_key, size_t limit) const {
  std::vector<const Fill*> picked;
  for (const auto& f : fills_)
    if ((symbol.empty() || f.symbol == symbol) && (account_key.empty() || f.account == account_key))
      picked.push_back(&f);
  // Keeps the last entries in stored order: with 120 matches and a limit of 50, output starts at
  // index 70. A blank symbol or account key matches everything.
  const size_t from = picked.size() > limit ? picked.size() - limit : 0;
  json out = json::array();
  for (size_t i = from; i < picked.size(); ++i) out.push_back(picked[i]->event());
  return out;
}

std::optional<json> Engine::account_block(const std::string& broker, const std::string& account) {
  Account* acct = account_for(broker, account);
  if (!acct) return std::nullopt;
  return account_form(*acct);
}

json Engine::state(const std::string& symbol_in, const std::string& broker, const std::string& account,
                   std::optional<int64_t> now_in) {
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  Account* acct = account_for(broker, account);
  // An unknown account is refused here, whereas status_block falls back to the default account.
  if (!acct) {
    return refusal(unknown_account(broker, account));
  }
  const std::string symbol = pyfmt::strip(symbol_in);
  json j = json::object();
  j["ok"] = true;
  j["ts"] = now;
  j["symbol"] = symbol;
  json accounts = json::array();
  for (const auto& a : accounts_) accounts.push_back(json{{"broker", a.broker}, {"account", a.name}, {"key", a.key()}});
  j["accounts"] = std::move(accounts);
  j["account"] = account_form(*acct);
  j["position"] = symbol.empty() ? json(nullptr) : position_form(*acct, symbol);
  json positions = json::array();
  for (const auto& p : acct->positions)
    if (p.qty != 0) positions.push_back(position_form(*acct, p.symbol));
  j["positions"] = std::move(positions);
  json orders = json::array();
  for (const auto& o : acct->working()) orders.push_back(o->payload());
  j["orders"] = std::move(orders);
  std::vector<std::shared_ptr<Order>> done;
  for (const auto& o : acct->orders)
    if (!o->working()) done.push_back(o);
  // The most recently updated orders come first, so the history limit drops the oldest. The stable
  // sort keeps stored order where times are equal.
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a->updated > b->updated; });
  json history = json::array();
  for (size_t i = 0; i < done.size() && i < STATE_HISTORY; ++i) history.push_back(done[i]->payload());
  j["history"] = std::move(history);
  json fills = json::array();
  // Walks back from the end, so this list is newest first, while events keeps stored order.
  for (auto it = fills_.rbegin(); it != fills_.rend() && fills.size() < STATE_FILLS; ++it) fills.push_back(it->payload());
  j["fills"] = std::move(fills);
  j["events"] = recent_fills(symbol, acct->key());
  j["seqEpoch"] = seq_epoch_;
  json types = json::array();
  for (auto t : ORDER_TYPES) types.push_back(std::string(t));
  json sides = json::array();
  for (auto s : SIDES) sides.push_back(std::string(s));
  json config = json::object();
  config["startBalance"] = settings_.number("sim_start_balance", 100000.0);
  config["commission"] = commission_rate();
  config["maxQty"] = settings_.integer("sim_max_qty", 50);
  config["orderTypes"] = std::move(types);
  config["sides"] = std::move(sides);
  config["sessionOpen"] = settings_.str("session_open", "17:00");
  j["config"] = std::move(config);
  j["simOnly"] = true;
  return j;
}

std::string Engine::unstored_note() const {
  if (!store_) return {};
  // A failure in the store yields an empty note instead of an exception, so the status can still
  // be answered.
  try {
    return store::unstored_note(store_->unstored());
  } catch (const std::exception&) {
    return {};
  }
}

json Engine::status_block(const std::string& symbol_in, const std::string& broker, const std::string& account,
                          std::optional<int64_t> now_in) {
  const int64_t now = resolve_now(now_in);
  roll_day(now);
  Account* acct = account_for(broker, account);
  if (!acct) acct = &default_account();
  const std::string symbol = pyfmt::strip(symbol_in);
  json j = json::object();
  j["account"] = account_form(*acct);
  j["symbol"] = symbol;
  j["position"] = symbol.empty() ? json(nullptr) : position_form(*acct, symbol);
  json orders = json::array();
  for (const auto& o : acct->working(symbol)) orders.push_back(o->compact());
  j["orders"] = std::move(orders);
  // This counts working orders across the whole account, while the list above is asked for with
  // the symbol.
  j["working"] = acct->working().size();
  j["events"] = recent_fills(symbol, acct->key());
  j["seqEpoch"] = seq_epoch_;
  j["simOnly"] = true;
  // The key is present only when there is something to report.
  if (std::string note = unstored_note(); !note.empty()) j["unstored"] = std::move(note);
  return j;
}

}  // namespace qzv::trading
