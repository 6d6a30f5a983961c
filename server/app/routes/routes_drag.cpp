// Drag plan, drag exits and protective orders from the position line.
#include "app/routes/routes_drag.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <vector>

#include "app/routes/routes_trade.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::routes_trade {

using broker::RoutedOrder;
using broker::detail::fill;
using tasks::Task;

// Templates for the answers, filled with ready-made strings in the order of their placeholders; a
// %d also receives a number already turned into text. Changing the number or order of placeholders
// means changing the fill call as well. Designated initializers must follow the order in which the
// struct declares its members, so a new text has to go in at the matching place.
const DragTexts kTexts = {
    .exited = "Exited %d @ market - line dragged through the price",
    .still_open = " (%d contract(s) still open)",
    .exit_running = "An exit for %s is already running - nothing was sent; wait for its answer or use Close/PANIC.",
    .bracket_busy =
        "The bracket for %s is busy right now - nothing was sent; drag the line again in a moment or use Close.",
    .why = "exit at market - line dragged through the price",
    .closed_still_working = "Position closed, but %d order(s) of it are still working at %s - cancel them or use PANIC.",
    .not_flat = "Close sent to %s, but the position is not reported flat yet (%s) - its orders were kept. Check the "
                "position; cancel leftover orders or use PANIC.",
    .nt_not_flat = "Close sent to %s, but %s - %s",
    .nt_head_open = "the position is still open (%d contract%s)",
    .nt_head_unknown = "the position is not reported flat (position not known)",
    .nt_all_taken = "its orders were cancelled by the Flatten, the position may be UNPROTECTED. Use Close/PANIC.",
    .nt_all_filled =
        "%s filled, nothing was cancelled and no order of it is working; the position may be UNPROTECTED. Use "
        "Close/PANIC.",
    .nt_mixed_done = "the Flatten cancelled %d of its %d orders and %d filled, none is still working; the position "
                     "may be UNPROTECTED. Use Close/PANIC.",
    .nt_some_kept = "the Flatten cancelled %d of its %d orders, %d %s still working; the position may be UNPROTECTED. "
                    "Check the position; use Close/PANIC.",
    .what_open = "%d contract%s still open",
    .what_unknown = "position not known",
    .partly_failed = "Close partly failed at %s (%s) - %s, its orders were kept at full size. Check the position; use "
                     "Close/PANIC.",
    .partly_why_none = "no reason given",
    .partly_moved_flat = "the position is reported flat",
    .partly_unreported_up_to = "the position is not reported yet (up to %d contract%s still open)",
    .partly_unreported = "the position is not reported yet",
    .cleanup_head = "Close partly failed at %s (%s) - the position is reported flat",
    .cleanup_left = "%s, but %d of its orders %s still working - cancel %s or use PANIC.",
    .cleanup_cancelled = "%s, so its orders were cancelled. Check the position.",
    .cleanup_none = "%s, and none of its orders is working any more. Check the position.",
    .slice_not_sent = "Exit not sent - %s. Check this slice's orders and use Close/PANIC if it is unprotected.",
    .slice_cancel_failed = "the cancel failed",
    .slice_taken_over = "Close/PANIC took over - no exit order was sent for this slice. Check the position and use "
                        "Close if contracts are still open.",
    .slice_failed = "Exit failed - this slice is now UNPROTECTED, use Close/PANIC: %s",
    .slice_refused_default = "the exit order was refused",
    .slice_may_be = "Exit failed - this slice may be UNPROTECTED, use Close/PANIC: %s",
    .slice_why = "slice %s dragged through the price",
    .own_fill_default = " - the slice's own order filled while it was being cancelled, nothing else was sent",
    .own_fill = " - %s filled while %s being cancelled, nothing else was sent",
    .own_fill_one = "its partner %s %s",
    .own_fill_many = "its partner orders %s",
    .own_fill_own = "the slice's own order and ",
    .unconfirmed = "Exit sent - %s has not confirmed it yet (%s). Check the position %s",
    .unconfirmed_none = "no answer in time",
    .tail_safe = "before you act and do not repeat the exit by hand - Close/PANIC is safe, it closes only what is "
                 "left.",
    .tail_bookmap = "before you act and do not repeat the exit by hand - on Bookmap a Close/PANIC can close the wrong "
                    "size or nothing at all, so check the position in Bookmap after it as well.",
    .orphan_unknown = "Not moved - position not known yet, and the new price is through the market.",
    .orphan_nothing =
        "Not moved - this order protects no open position right now, and the new price is through the market.",
    .sent_to = " Nothing was sent to %s.",
    .nothing_changed = " Nothing was changed.",
    .orphan_advice = " Drag again in a few seconds or use Close/PANIC.",
    .wrong_side = "The stop would sit on the wrong side of the market.",
    .room_tail = "check the position, use Close if needed.",
    .room_cancelling = "This order is already being cancelled by %s%s - nothing was sent; %s",
    .room_partner_filled = " (its partner filled)",
    .room_partner_one = "Its partner %s %s already filled",
    .room_partner_many = "Its partner orders %s already filled",
    .room_protects_nothing = "%s - this order protects nothing any more, nothing was sent to %s; %s",
    .room_slice_filled = "Its slice already filled (%s) - this order protects nothing any more, nothing was sent to "
                         "%s; %s",
    .room_one_contract = "1 contract",
    .room_all_contracts = "all %d contracts",
    .room_shrunk = "drag exit: %s (%s) slice %s shrunk from %d to %d - its partners already filled %d",
    .paper_exit_not_sent = "Exit not sent - %s",
    .refused_word = "refused",
    .bad_kind = "kind must be 'stop' or 'target'.",
    .no_price = "A protective order needs a price.",
    .no_position = "No open position in %s to protect.",
    .already_leg = "There is already a %s for %s - move that line instead.",
    .stop_loss = "stop loss",
    .take_profit = "take profit",
    .changed_completing = "The position in %s changed while the bracket was being completed - nothing was placed.",
    .not_completed = "The existing bracket could not be completed.",
    .auto_busy = "The bracket for %s is busy right now - drag that line again in a moment.",
    .fully_covered = "The open position in %s is already fully covered.",
    .all_slices = "All %d protective slice(s) are in use. Raise 'max_protect_slices' in Settings, or move an existing "
                  "line instead.",
    .slice_name = "protect-%s",
    .slice_suffix = "#%d",
    .tail_unknown = " Nothing was sent.",
    .tail_stop = " Nothing was sent - the existing stop stays.",
    .tail_target_only = " Nothing was sent - the take profit stays, but there is NO stop: position UNPROTECTED.",
    .tail_none = " Nothing was sent - the position is still UNPROTECTED. Place the stop %s, or use Close.",
    .below_bid = "below the bid",
    .above_ask = "above the ask",
    .retire_dead = "replaced by a new protective order from the chart",
    .retire_exited = "exited at market - the line was dragged through the price",
};

// Only exactly 1 is singular: 0 contracts takes the s as well. The returned views point to
// literals, so they stay valid without an owner.
std::string_view plural_s(int64_t n) { return n == 1 ? "" : "s"; }
std::string_view is_are(int64_t n) { return n == 1 ? "is" : "are"; }
std::string_view it_them(int64_t n) { return n == 1 ? "it" : "them"; }

namespace {

const auto& T = kTexts;
std::string n(int64_t v) { return std::to_string(v); }
std::string s(std::string_view v) { return std::string(v); }
// Trims and lowers ASCII letters, so that " StopLimit " and "stoplimit" compare equal in the order
// type, side and role tests below.
std::string low(std::string_view v) { return pyfmt::lower_ascii(pyfmt::strip(v)); }
std::shared_ptr<spdlog::logger> trade_log() { return log::get("qzv.trade"); }

// Reads a number without throwing on a wrong shape: a non-object, a missing key or a text gives
// the fallback. A fraction is cut, 2.7 becomes 2.
int64_t int_of(const json& j, const char* key, int64_t fallback = 0) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->get<int64_t>();
}
// Empty stands for missing, for another type and for a text that is really empty; callers treat
// the three alike.
std::string text_in(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool ok_of(const json& j) { return j.is_object() && j.value("ok", false); }

// Clears a flag on every way out of a coroutine.
struct Release {
  std::function<void()> fn;
  // Runs on a normal return, on an exception and when a suspended coroutine is destroyed. The
  // callback must not throw, since an exception leaving a destructor ends the program.
  ~Release() {
    if (fn) fn();
  }
};

// Takes seconds as the router's timing values do; a negative rest counts as zero.
Task<void> pause(double seconds) {
  auto waiting = tasks::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
  co_await std::move(waiting);
}

// Decides whether the detailed texts about the Flatten's effect on orders apply. If the bridge
// cannot be told, the answer is false and the general wording is used.
bool nt_port(broker::Router& r, const std::string& account) {
  try {
    return r.bridge_of(account) == "nt8";
  } catch (const std::exception&) {
    return false;
  }
}

// Gives a refusal the fields of an exit answer, so the caller finds exited, exitQty and via
// whatever happened. The error doubles as the message; ok stays as the base has it.
json exit_refusal(json base, std::string_view via) {
  base["exited"] = false;
  base["exitQty"] = 0;
  base["via"] = s(via);
  base["message"] = base.value("error", std::string());
  return base;
}

// Marks every exit-failure answer the same way.
json exit_failed(json answer, std::string_view via) {
  // Sets ok to false even when the answer handed in was a success: a close that was sent but did
  // not leave the position flat must not read as done.
  answer["ok"] = false;
  answer["exited"] = false;
  answer["exitQty"] = 0;
  answer["via"] = s(via);
  return answer;
}

}  // namespace

// ---- the drag plan ---------------------------------------------------------------------------

std::optional<double> drag_number(const json& v) {
  // Reads a price from a number or a text; null, booleans, objects, blank texts and values of zero
  // or less give nothing. "21850.25 " is accepted after trimming.
  double x = 0;
  if (v.is_number() && !v.is_boolean()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    const std::string t = pyfmt::strip(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    try {
      size_t used = 0;
      x = std::stod(t, &used);
      // stod stops at the first character it cannot use and would read "21850x" as 21850, so the
      // whole text must have been consumed.
      if (used != t.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // A price beyond any contract is none either: it would round to infinity.
  if (!std::isfinite(x) || !(x > 0) || !trading::price_on_scale(x, 0.0)) return std::nullopt;
  return x;
}

// Decides, without changing anything, what a dragged line means. none is an ordinary move; exit
// closes contracts at market; orphan is a protective leg with nothing left to protect; refuse is a
// stop on the wrong side. held is signed, remaining is the order's open size. Long 3 with a sell
// stop for 2 dragged above the market gives an exit of 2 as a slice; a sell stop for 3 gives a
// flatten.
DragPlan drag_plan(std::string_view type, std::string_view side_in, const json& price, const json& stop_price,
                   int64_t held, int64_t remaining, std::optional<double> reference, bool protective_leg,
                   bool known) {
  DragPlan none;
  std::string kind = low(type);
  const std::string side = low(side_in);
  std::optional<double> level = drag_number(price), trigger = drag_number(stop_price);
  if (kind == "mit") {
    // An MIT moves like a limit; its level may travel in the stop field.
    if (!level) level = trigger;
    trigger.reset();
    kind = "limit";
  }
  // A stop may arrive with its level in the price field; it is moved over so that the tests below
  // see a trigger.
  if (kind == "stop" && !trigger && level) {
    trigger = level;
    level.reset();
  }
  // Fields that do not fit the order type end the plan here, for example a plain stop with both a
  // price and a trigger. The caller then passes the request on as an ordinary change.
  if (level && kind != "limit" && kind != "stoplimit") return none;
  if (trigger && kind != "stop" && kind != "stoplimit") return none;
  std::string tested;
  double at = 0;
  // A stop-limit that carries both values is judged by its trigger.
  if (trigger) {
    tested = "stop";
    at = *trigger;
  } else if (level) {
    tested = "limit";
    at = *level;
  } else {
    return none;
  }
  // Without a market reference nothing can be called crossed, so an unknown market leads to an
  // ordinary move and never to an exit.
  if (!reference || !trading::through_market(side, tested, at, reference)) return none;
  // An order protects when it trades against the position: a sell for a long, a buy for a short. A
  // flat book has no protective side.
  const bool protective = held != 0 && side == (held > 0 ? "sell" : "buy");
  DragPlan p;
  p.level = at;
  p.market = *reference;
  // A known leg that protects nothing must not go through the market, because it would open a new
  // position. Any other order is an entry: a crossed stop is refused, a crossed limit stays an
  // ordinary move.
  if (!protective) {
    if (protective_leg) {
      p.kind = DragPlan::Kind::orphan;
      p.why = known ? "nothing" : "unknown";
      return p;
    }
    if (tested == "stop") p.kind = DragPlan::Kind::refuse;
    else return none;
    return p;
  }
  const int64_t size = std::abs(held);
  // An exit never exceeds the position: an order for 5 against 2 held closes 2.
  const int64_t q = std::min(remaining, size);
  if (q <= 0) return none;
  p.kind = DragPlan::Kind::exit;
  p.qty = q;
  // Closing as much as is held goes by the flatten path, which also deals with the orders left
  // behind; less than that leaves the rest of the position alone.
  p.via = q >= size ? "flatten" : "slice";
  return p;
}

// An empty platform means the paper book, where the text says that nothing was changed in place of
// nothing sent. The advice to drag again is added only while the position is unknown, since
// waiting can cure just that case.
std::string orphan_text(std::string_view why, std::string_view platform) {
  std::string out = s(why == "unknown" ? T.orphan_unknown : T.orphan_nothing);
  out += platform.empty() ? s(T.nothing_changed) : fill(T.sent_to, {s(platform)});
  if (why == "unknown") out += T.orphan_advice;
  return out;
}

std::string partner_word(std::string_view type) {
  const std::string t = low(type);
  // The prefix test covers stop-limits too.
  if (t.starts_with("stop")) return "stop";
  if (t == "limit" || t == "mit") return "target";
  return "order";
}

// The price a drag is measured against, chosen for the order's side from the book. No fresh book,
// or a reference that is not positive, gives nothing, and the drag then counts as an ordinary
// move.
std::optional<double> drag_market(const DragDeps& d, const std::string& contract, std::string_view side) {
  auto book = fresh_book(*d.hub, contract, d.now());
  if (!book) return std::nullopt;
  auto ref = trading::market_ref(side, broker::num((*book)["bid"]), broker::num((*book)["ask"]),
                                 broker::num((*book)["last"]));
  if (!ref || !(*ref > 0)) return std::nullopt;
  return ref;
}

// ---- the exit answer ---------------------------------------------------------------------------

std::string exit_message(int64_t qty, int64_t left) {
  std::string m = fill(T.exited, {n(qty)});
  // Zero left adds nothing. With 1 exited and 2 left the text ends in "(2 contract(s) still
  // open)"; the sign is dropped so that a short reads the same.
  if (left != 0) m += fill(T.still_open, {n(std::abs(left))});
  return m;
}

// Puts the exit fields on an engine or bridge answer. Success replaces the message with the exit
// text; failure keeps a message that is already there and otherwise copies the error. An answer
// that is no object counts as a failure.
json exit_answer(const json& answer, int64_t qty, std::string_view via, int64_t left) {
  json a = answer.is_object() ? answer : json{{"ok", false}};
  if (ok_of(a)) {
    a["exited"] = true;
    a["exitQty"] = qty;
    a["via"] = s(via);
    a["message"] = exit_message(qty, left);
  } else {
    a["exited"] = false;
    a["exitQty"] = 0;
    a["via"] = s(via);
    if (!a.contains("message")) a["message"] = text_in(a, "error");
  }
  return a;
}

// ---- the paper path -------------------------------------------------------------------------------

json modify_paper(DragDeps& d, trading::Account* acct, const std::shared_ptr<trading::Order>& order,
                  const std::string& id, const json& price, const json& stop_price, const json& qty) {
  trading::Engine& e = *d.engine;
  const int64_t now = d.now();
  // Starts as none, so an order that is missing, finished or without an account goes to the
  // engine's modify, which gives the answer.
  DragPlan plan;
  int64_t held = 0;
  if (order && acct && order->working()) {
    try {
      const trading::Position* pos = acct->position(order->symbol);
      held = pos ? pos->qty : 0;
      // A parent or the reduce-only mark makes this a protective leg; that decides between an
      // orphan answer and a normal entry when no position stands against it.
      const bool leg = !order->parent.empty() || order->reduce_only;
      // The last argument says that the position is known: the paper book is held in this process
      // and waits for no report.
      plan = drag_plan(order->type, order->side, price, stop_price, held, order->qty,
                       drag_market(d, order->symbol, order->side), leg, true);
    } catch (const std::exception& x) {
      trade_log()->warn("drag plan failed: {}", x.what());
      // A plan that failed half way must not act, so it is reset and the drag is treated as a
      // plain move.
      plan = DragPlan{};
    }
  }
  switch (plan.kind) {
    case DragPlan::Kind::orphan:
      return with_route(json{{"ok", false}, {"reason", broker::R_INPUT}, {"error", orphan_text(plan.why)}},
                        broker::ROUTE_SIM);
    case DragPlan::Kind::exit:
      if (plan.via == "flatten") {
        json f = e.flatten(order->symbol, acct->broker, acct->name, now);
        return with_route(exit_answer(f, std::abs(held), "flatten"), broker::ROUTE_SIM);
      } else {
        // Closes only the planned part through the order's own id; the whole position takes the
        // flatten branch above.
        json x = e.exit_slice(id, plan.qty, now);
        if (!ok_of(x)) {
          const std::string err = text_in(x, "error");
          x["error"] = fill(T.paper_exit_not_sent, {err.empty() ? s(T.refused_word) : err});
          // exit_answer keeps an existing message, so the old one is removed and the new error
          // takes its place.
          x.erase("message");
        }
        // The position is read again after the exit, because what is left depends on the fill; no
        // position any more means 0 left.
        const trading::Position* after = acct->position(order->symbol);
        return with_route(exit_answer(x, plan.qty, "slice", after ? std::abs(after->qty) : 0), broker::ROUTE_SIM);
      }
    default:
      // A plan of kind refuse lands here as well: on paper the engine's modify answers a stop on
      // the wrong side.
      return with_route(e.modify(id, price, stop_price, qty, now), broker::ROUTE_SIM);
  }
}

// ---- the bridge path ------------------------------------------------------------------------------

namespace {

// Role names, a bracket group or the reduce-only mark each suffice. It matters when no position
// stands against the order: such a leg is held back as an orphan where an entry would be let
// through.
bool protective_leg(const RoutedOrder& o) {
  const std::string role = low(o.role);
  return role == "sl" || role == "tp" || role == "stop" || role == "target" || !o.group.empty() || o.reduce_only;
}

// The room check: narrows an exit to what the dragged leg still protects.
DragPlan exit_room(DragDeps& d, const RoutedOrder& o, DragPlan plan, const std::string& platform) {
  broker::Router& r = *d.router;
  try {
    // room tells what fills of the partner orders have already used up of this slice. It is const,
    // so reading full and left with [] requires the router to supply both keys.
    const json room = r.exit_room(o);
    const json& full = room["full"];
    const int64_t partners = int_of(room, "filled");
    const bool left_given = room["left"].is_number();
    const int64_t left = int_of(room, "left"), size = int_of(room, "size");
    // Turns the plan into a refusal that carries its sentence. modify_routed sends nothing for a
    // dead plan.
    auto dead = [&](std::string sentence) {
      plan.kind = DragPlan::Kind::dead;
      plan.sentence = std::move(sentence);
      return plan;
    };
    if (room.value("cancelling", false)) {
      // Any trace of a partner fill adds the remark about it: a partner listed as full, contracts
      // counted as filled, or less left than the slice's size.
      const bool any = !full.empty() || partners > 0 || (left_given && left < size);
      return dead(fill(T.room_cancelling, {platform, any ? s(T.room_partner_filled) : "", s(T.room_tail)}));
    }
    // A partner that filled completely has already closed this slice's contracts. Sending the exit
    // as well would trade them a second time and could open a position the other way.
    if (!full.empty()) {
      std::string who;
      if (full.size() == 1) {
        const std::string pid = full[0].get<std::string>();
        // The partner may no longer be in the router's list; the text then calls it an order and
        // not a stop or a target.
        const RoutedOrder* p = r.find(pid);
        who = fill(T.room_partner_one, {partner_word(p ? p->otype : ""), pid});
      } else {
        std::string ids;
        for (const auto& x : full) ids += (ids.empty() ? "" : ", ") + x.get<std::string>();
        who = fill(T.room_partner_many, {ids});
      }
      return dead(fill(T.room_protects_nothing, {who, platform, s(T.room_tail)}));
    }
    // An unknown rest, or one that covers the plan, changes nothing.
    if (!left_given || left >= plan.qty) return plan;
    if (left <= 0)
      return dead(fill(T.room_slice_filled,
                      {size == 1 ? s(T.room_one_contract) : fill(T.room_all_contracts, {n(size)}), platform,
                       s(T.room_tail)}));
    const std::string slice = !o.group.empty() ? o.group : !o.oco.empty() ? o.oco : o.ref;
    trade_log()->warn("{}", fill(T.room_shrunk, {o.symbol, o.account.empty() ? "-" : o.account, slice, n(plan.qty),
                                                n(left), n(partners)}));
    // Only what the partners left is closed: a plan for 3 with 1 left becomes an exit of 1. It
    // also turns a planned flatten into a slice, since a flatten would go beyond this leg's share.
    plan.qty = left;
    plan.via = "slice";
    return plan;
  } catch (const std::exception& x) {
    trade_log()->warn("exit room failed: {}", x.what());
    // The check only narrows an exit. If it fails, the plan goes ahead as it stood.
    return plan;
  }
}

}  // namespace

// Entry of a bridge drag: look up the order, plan, narrow the plan by what partners filled, then
// exit, refuse or pass on as a change. The parameters are taken by value because the coroutine
// outlives the caller's expression. The order pointer is used only up to the first suspension;
// exit_once receives the ref and looks it up anew.
Task<json> modify_routed(DragDeps d, std::string ref, std::string id, json price, json stop_price, json qty) {
  broker::Router& r = *d.router;
  const RoutedOrder* o = r.find(ref);
  if (!o) o = r.find(id);
  if (!o) {
    // An order unknown under both names still goes to change, which gives the answer for it.
    auto pending = r.change(id, price, stop_price, qty, d.now());
    co_return co_await std::move(pending);
  }
  const std::string account = o->account, symbol = o->symbol;
  try {
    // Runs before the plan reads the position and the open size. A failure is logged and does not
    // stop the drag.
    r.late_drop(account, symbol, "drag");
  } catch (const std::exception& x) {
    trade_log()->warn("late drop failed: {}", x.what());
  }
  DragPlan plan;
  // A finished order gets no plan and so ends in the change path below.
  if (o->is_open()) {
    try {
      plan = drag_plan(o->otype, o->side, price, stop_price, r.position_qty(account, symbol), o->remaining(),
                       drag_market(d, symbol, o->side), protective_leg(*o), r.position_known(account, symbol));
    } catch (const std::exception& x) {
      trade_log()->warn("drag plan failed: {}", x.what());
      plan = DragPlan{};
    }
  }
  if (plan.kind == DragPlan::Kind::none) {
    auto pending = r.change(id, price, stop_price, qty, d.now());
    co_return co_await std::move(pending);
  }
  const std::string platform = r.platform_of(account);
  // Refused and not passed on: with the position gone or unknown, a leg moved through the market
  // could open a position.
  if (plan.kind == DragPlan::Kind::orphan) co_return r.refuse_move(*o, orphan_text(plan.why, platform));
  if (plan.kind == DragPlan::Kind::refuse) {
    // The shared wording for a stop on the wrong side names the prices; the short text steps in
    // when it comes back empty.
    std::string text = trading::stop_side_error(low(o->side), plan.level, plan.market, trading::spec_for(symbol));
    if (text.empty()) text = s(T.wrong_side);
    co_return r.refuse_move(*o, text + fill(T.sent_to, {platform}));
  }
  plan = exit_room(d, *o, plan, platform);
  if (plan.kind == DragPlan::Kind::dead) {
    // No order went out, so the exit fields say false and 0; the sentence is given as a warning
    // too.
    json a = exit_refusal(r.refuse_move(*o, plan.sentence), plan.via);
    a["warning"] = plan.sentence;
    co_return a;
  }
  auto exiting = exit_once(d, o->ref, plan.qty, plan.via);
  co_return co_await std::move(exiting);
}

// ---- drag exits on the bridge -----------------------------------------------------------------------

namespace {

using Marks = std::optional<std::map<std::string, bool>>;

// Snapshot taken when the exit starts. It holds copies and the order's ref, not a pointer to the
// order, because the steps that use it suspend and the router's orders can change meanwhile.
struct ExitCtx {
  DragDeps d;
  std::string ref, account, symbol, platform;
  // Compared later with the reported position to see whether the close had any effect, and
  // meaningful for that only when known is true.
  int64_t held = 0;  // signed, at the start
  bool known = false;
  broker::Router& r() const { return *d.router; }
  int64_t now_abs() const { return std::abs(r().position_qty(account, symbol)); }
};

// Sorts the position's orders by what the Flatten did to them and words the result. Nothing is
// returned when there are no orders to judge, or when some still work and none was taken; the
// caller's general sentence, that the orders were kept, then stands.
std::optional<std::string> not_flat_nt(ExitCtx& c, const json& follow, const Marks& marks) {
  broker::Router& r = c.r();
  std::vector<std::string> legs;
  // The orders marked before the Flatten are the better list; those named in the cleanup's answer
  // serve only when there are no marks.
  if (marks && !marks->empty()) {
    for (const auto& [k, v] : *marks) legs.push_back(k);
  } else if (follow.is_object() && follow.contains("legs") && follow["legs"].is_array()) {
    for (const auto& x : follow["legs"]) legs.push_back(x.get<std::string>());
  }
  int64_t kept = 0, taken = 0, done = 0;
  for (const std::string& ref : legs) {
    const RoutedOrder* o = r.find(ref);
    const bool gone = o && (o->state == broker::ST_FILLED || o->state == broker::ST_CANCELLED ||
                            o->state == broker::ST_REJECTED || o->absent);
    // An order whose cancel is under way still counts as open, yet it protects nothing for long,
    // so it is grouped with the taken ones.
    const std::string ns = o ? pyfmt::lower_ascii(o->nt_state) : "";
    const bool cancelling = ns == "cancelpending" || ns == "cancelsubmitted";
    if (o && o->is_open() && !gone && !cancelling) ++kept;
    else if (o && o->state == broker::ST_FILLED) ++done;
    else ++taken;
  }
  if (legs.empty() || (kept > 0 && taken == 0)) return std::nullopt;
  const bool known = r.position_known(c.account, c.symbol);
  // An unknown position is not shown as a number; the head then says that it is not known.
  const int64_t now_held = known ? c.now_abs() : 0;
  const std::string head = known && now_held != 0 ? fill(T.nt_head_open, {n(now_held), s(plural_s(now_held))})
                                                  : s(T.nt_head_unknown);
  std::string tail;
  // The cases run from nothing kept to some kept. With 2 taken and 1 kept the last one reads: the
  // Flatten cancelled 2 of its 3 orders, 1 is still working.
  if (kept == 0 && done == 0) tail = s(T.nt_all_taken);
  else if (kept == 0 && taken == 0)
    tail = fill(T.nt_all_filled, {done == 1 ? std::string("its order") : "its " + n(done) + " orders"});
  else if (kept == 0) tail = fill(T.nt_mixed_done, {n(taken), n(taken + done), n(done)});
  else tail = fill(T.nt_some_kept, {n(taken), n(taken + kept), n(kept), s(is_are(kept))});
  return fill(T.nt_not_flat, {c.platform, head, tail});
}

// Answer for a close that went out while the position is not reported flat. It is marked pending
// with the no-receipt reason, because the close may still fill.
json not_flat(ExitCtx& c, const json& answer, const json& follow, const Marks& marks) {
  broker::Router& r = c.r();
  const bool known = r.position_known(c.account, c.symbol);
  const int64_t now_held = known ? c.now_abs() : 0;
  const std::string what =
      known && now_held != 0 ? fill(T.what_open, {n(now_held), s(plural_s(now_held))}) : s(T.what_unknown);
  std::string sentence = fill(T.not_flat, {c.platform, what});
  // The general sentence is already complete; the detailed one replaces it only for this bridge
  // and only if it can be built.
  if (nt_port(r, c.account)) {
    try {
      if (auto nt = not_flat_nt(c, follow, marks)) sentence = *nt;
    } catch (const std::exception& x) {
      trade_log()->warn("not-flat text failed: {}", x.what());
    }
  }
  trade_log()->warn("{}", sentence);
  json a = exit_failed(answer, "flatten");
  a["pending"] = true;
  a["reason"] = broker::R_NO_RECEIPT;
  a["error"] = a["warning"] = a["message"] = sentence;
  if (follow.is_object() && follow.contains("cancelled")) a["cancelled"] = follow["cancelled"];
  return a;
}

struct Cleanup {
  std::string sentence;
  // Empty when the router gave no figure, which is not the same as zero cancelled.
  std::optional<int64_t> cancelled;
};

// Cancels what is left of the orders after a close that reported a failure although the position
// went flat. Returns nothing when the router finds the position not flat after all; the caller
// then keeps its own sentence.
Task<std::optional<Cleanup>> flat_cleanup(ExitCtx c, Marks marks, std::string why) {
  // With marks, the cleanup is limited to orders that existed before the close, so one placed
  // since is not swept away. Without marks the list stays unset, which is different from an empty
  // list.
  std::optional<std::set<std::string>> allowed;
  if (marks) {
    allowed.emplace();
    for (const auto& [k, v] : *marks) allowed->insert(k);
  }
  // The starting position goes along only if it was known; a figure read while unknown would give
  // the router a false base to compare with.
  auto pending = c.r().cancel_after_flatten(c.ref, s(T.why), c.d.now(), marks.value_or(std::map<std::string, bool>{}),
                                            c.known ? std::optional<int64_t>(c.held) : std::nullopt, allowed);
  const json f = co_await std::move(pending);
  if (f.is_object() && f.contains("flat") && !f.value("flat", true)) co_return std::nullopt;
  const std::string head = fill(T.cleanup_head, {c.platform, why});
  // A successful cleanup leaves nothing; otherwise the router's count decides between the warning
  // about working orders and the two calmer texts.
  const int64_t left = ok_of(f) ? 0 : int_of(f, "left");
  Cleanup out;
  if (left > 0) out.sentence = fill(T.cleanup_left, {head, n(left), s(is_are(left)), s(it_them(left))});
  else if (int_of(f, "sent") > 0) out.sentence = fill(T.cleanup_cancelled, {head});
  else out.sentence = fill(T.cleanup_none, {head});
  if (f.is_object() && f.contains("cancelled") && f["cancelled"].is_number()) out.cancelled = int_of(f, "cancelled");
  trade_log()->warn("{}", out.sentence);
  co_return out;
}

// Examines a flatten that answered with a failure. If no contract was closed and the position has
// not moved, the failure is passed on untouched. Otherwise it waits for the position report and
// tells what is really left, with the orders cancelled only if the position is reported flat.
Task<json> partly_flat(ExitCtx c, json answer, Marks marks) {
  broker::Router& r = c.r();
  try {
    const std::optional<int64_t> before = c.known ? std::optional<int64_t>(c.held) : std::nullopt;
    // True only when both positions are known and differ; an unknown one on either side proves no
    // movement.
    auto moved = [&] {
      return before && r.position_known(c.account, c.symbol) && r.position_qty(c.account, c.symbol) != *before;
    };
    if (int_of(answer, "closed") <= 0 && !moved()) co_return answer;
    // The deadline runs on the router's monotonic clock, so a change of the wall clock cannot
    // stretch or cut the wait.
    const double end = r.mono_now() + r.receipt_timeout_s;
    // Ends as soon as the position moves. With an unknown start there is nothing to compare, so
    // the loop is not entered.
    while (before && !moved()) {
      const double left = end - r.mono_now();
      if (left <= 0) break;
      // The last sleep is cut to the time remaining: with 0.2 s left and a longer poll step it
      // sleeps 0.2 s.
      auto sleeping = pause(std::min(r.flat_poll_s, left));
      co_await std::move(sleeping);
    }
    std::string why = pyfmt::strip(text_in(answer, "error"));
    if (why.empty()) why = s(T.partly_why_none);
    const bool mv = moved();
    const int64_t now_held = mv ? c.now_abs() : 0;
    std::string what;
    // Three degrees of knowledge: the position moved and its rest can be named, it has not moved
    // and the starting size is the upper bound, or no size was known at all.
    if (mv) what = now_held == 0 ? s(T.partly_moved_flat) : fill(T.what_open, {n(now_held), s(plural_s(now_held))});
    else if (before && *before != 0)
      what = fill(T.partly_unreported_up_to, {n(std::abs(*before)), s(plural_s(std::abs(*before)))});
    else what = s(T.partly_unreported);
    std::string sentence = fill(T.partly_failed, {c.platform, why, what});
    std::optional<int64_t> cancelled;
    // Orders are cancelled only on a reported flat position. While contracts may be open the
    // orders stay, since they are what protects them.
    if (mv && now_held == 0) {
      std::optional<Cleanup> clean;
      try {
        auto cleaning = flat_cleanup(c, marks, why);
        clean = co_await std::move(cleaning);
      } catch (const std::exception& x) {
        trade_log()->warn("partly-flat cleanup failed: {}", x.what());
      }
      // If the cleanup threw or found the position not flat, the sentence built above stays in
      // use.
      if (clean) {
        sentence = clean->sentence;
        cancelled = clean->cancelled;
      }
    } else {
      trade_log()->warn("{}", sentence);
    }
    // Still a failure, but marked pending: the numbers may change with the next report.
    json a = exit_failed(answer, "flatten");
    a["pending"] = true;
    a["error"] = a["warning"] = a["message"] = sentence;
    if (cancelled) a["cancelled"] = *cancelled;
    co_return a;
  } catch (const std::exception& x) {
    trade_log()->warn("partly-flat check failed: {}", x.what());
    co_return answer;
  }
}

// Second half of a flatten exit. A failed close goes to partly_flat; after a successful one the
// leftover orders are cancelled, and the answer is corrected if the position is not flat or orders
// remain.
Task<json> flatten_rest(ExitCtx c, json answer, Marks marks) {
  if (!ok_of(answer)) {
    auto partly = partly_flat(c, answer, marks);
    co_return co_await std::move(partly);
  }
  json follow;
  try {
    auto pending = c.r().cancel_after_flatten(c.ref, s(T.why), c.d.now(), marks.value_or(std::map<std::string, bool>{}),
                                              c.known ? std::optional<int64_t>(c.held) : std::nullopt);
    follow = co_await std::move(pending);
  } catch (const std::exception& x) {
    trade_log()->warn("drag exit cleanup failed: {}", x.what());
    // A cleanup that threw has an unknown result. One order is assumed to be left, so that the
    // user is warned and not told that everything is gone.
    follow = json{{"ok", false}, {"left", 1}};
  }
  // An explicit flat of false overrides the successful close; a missing flat field does not.
  if (follow.is_object() && follow.contains("flat") && !follow.value("flat", true))
    co_return not_flat(c, answer, follow, marks);
  int64_t still = 1;
  try {
    if (follow.contains("cancelled")) answer["cancelled"] = follow["cancelled"];
    // A failed cleanup without a count again stands for one order left.
    still = ok_of(follow) ? 0 : int_of(follow, "left", 1);
  } catch (const std::exception&) {
    still = 1;
  }
  // ok stays true, since the position did close; the remaining orders are reported as a warning
  // and appended to the message.
  if (still > 0) {
    const std::string w = fill(T.closed_still_working, {n(still), c.platform});
    std::string m = text_in(answer, "message");
    answer["warning"] = w;
    answer["message"] = (m.empty() ? std::string("Exited") : m) + " - " + w;
  }
  co_return answer;
}

// Fits the router's error into the brackets of a longer sentence: "Order is unconfirmed - timed
// out." becomes "timed out". Without the trimming the text would say unconfirmed twice and carry a
// full stop inside the brackets.
std::string unconfirmed_text(broker::Router& r, const std::string& account, const std::string& error) {
  std::string why = pyfmt::strip(error);
  const std::string lead = "Order is unconfirmed - ";
  if (why.starts_with(lead)) why = why.substr(lead.size());
  while (!why.empty() && why.back() == '.') why.pop_back();
  why = pyfmt::strip(why);
  if (why.empty()) why = s(T.unconfirmed_none);
  const std::string platform = r.platform_of(account);
  // The closing advice depends on the platform, because on Bookmap a repeated Close is not
  // described as harmless.
  return fill(T.unconfirmed, {platform, why, s(platform == "Bookmap" ? T.tail_bookmap : T.tail_safe)});
}

// Gone's warning carried into the answer; never touches gone.
json exit_carry(json answer, const json& gone) {
  try {
    const std::string gw = text_in(gone, "warning");
    if (gw.empty() || !answer.is_object()) return answer;
    const std::string w = text_in(answer, "warning");
    // Both warnings are kept, the answer's own first.
    answer["warning"] = w.empty() ? gw : w + " " + gw;
    const std::string m = text_in(answer, "message");
    // The message may already contain the warning; the search keeps it from being shown twice.
    if (m.find(gw) == std::string::npos) answer["message"] = m.empty() ? gw : m + " - " + gw;
  } catch (const std::exception&) {
  }
  return answer;
}

// A copy of gone with the partner sentence built anew for what the slice took out.
json exit_recount(broker::Router& r, const json& gone, int64_t took, bool up_to = false) {
  try {
    // The sentence can be rebuilt only if the cancel's answer holds both the old sentence and the
    // data behind it; otherwise gone is returned unchanged.
    const std::string old = text_in(gone, "partnerWarning");
    if (old.empty() || !gone.contains("bare")) return gone;
    const std::string fresh = r.bare_text(gone["bare"], took, up_to);
    if (fresh == old) return gone;
    json g = gone;
    std::string w = text_in(g, "warning");
    // Only the partner sentence is swapped, so other parts of the warning survive. If it is not
    // found there, the new one is appended.
    if (auto at = w.find(old); at != std::string::npos) w.replace(at, old.size(), fresh);
    else w = w.empty() ? fresh : w + " " + fresh;
    g["warning"] = w;
    g["partnerWarning"] = fresh;
    return g;
  } catch (const std::exception&) {
    return gone;
  }
}

// Explains why no exit order was needed: fills during the cancel closed the slice. Names the
// partner orders if the cancel's answer lists them, else falls back to a general remark.
std::string own_fill_text(broker::Router& r, const json& gone) {
  try {
    std::vector<std::string> ids;
    if (gone.contains("partnersFilled") && gone["partnersFilled"].is_array())
      for (const auto& x : gone["partnersFilled"])
        if (x.is_string() && !x.get<std::string>().empty()) ids.push_back(x.get<std::string>());
    if (ids.empty()) return s(T.own_fill_default);
    std::string who;
    if (ids.size() == 1) {
      const RoutedOrder* p = r.find(ids[0]);
      who = fill(T.own_fill_one, {partner_word(p ? p->otype : ""), ids[0]});
    } else {
      std::string joined;
      for (const auto& i : ids) joined += (joined.empty() ? "" : ", ") + i;
      who = fill(T.own_fill_many, {joined});
    }
    const bool own = int_of(gone, "ownFilled") > 0;
    if (own) who = s(T.own_fill_own) + who;
    // Picks the grammar: one partner alone gives "it was", while a partner together with the
    // slice's own order gives "they were".
    const size_t count = ids.size() + (own ? 1 : 0);
    return fill(T.own_fill, {who, count > 1 ? "they were" : "it was"});
  } catch (const std::exception&) {
    return s(T.own_fill_default);
  }
}

// The protector's bookkeeping of a slice exit; a failure retires the group.
void exit_settles(protect::Protector* p, const std::string& group, int64_t qty, std::optional<int64_t> base,
                  const std::string& how = protect::EXIT_SENT) {
  // A slice without a protector or a group has no books to keep.
  if (!p || group.empty()) return;
  try {
    // With a base, the call opens the record of an exit against a position of that size; without
    // one it reports how much was sent and how it went. exit_slice makes the first kind before the
    // order leaves and the second once the outcome is known.
    if (base) p->begin_exit(group, qty, *base);
    else p->exit_sent(group, qty, how);
  } catch (const std::exception& x) {
    trade_log()->warn("exit record failed: {}", x.what());
    try {
      // A group with a broken exit record could be treated as still covering its contracts, so it
      // is retired; a failure of that too is swallowed, because the exit itself must go on.
      if (auto g = p->find(group)) p->retire_group(g, s(T.retire_exited));
    } catch (const std::exception&) {
    }
  }
}

// Hands the exit order's ref to the protector. The quantity in the order wins over the one asked
// for; without a ref there is nothing to follow.
void exit_watch(protect::Protector* p, const std::string& group, const json& answer, int64_t qty) {
  if (!p || group.empty()) return;
  try {
    const json& o = answer.is_object() && answer.contains("order") ? answer["order"] : json(nullptr);
    const std::string ref = text_in(o, "ref");
    if (ref.empty()) return;
    p->exit_order(group, ref, o.contains("qty") && o["qty"].is_number() ? o["qty"].get<int64_t>() : qty);
  } catch (const std::exception& x) {
    trade_log()->warn("exit watch failed: {}", x.what());
  }
}

int64_t exit_left(broker::Router& r, const std::string& account, const std::string& symbol, int64_t figure) {
  try {
    // The smaller of the computed rest and the reported position: a report that still shows 3
    // cannot raise a computed 2, while a report of 1 lowers it.
    return std::min(figure, std::abs(r.position_qty(account, symbol)));
  } catch (const std::exception&) {
    return figure;
  }
}

// Closes one slice in a fixed order: claim the group, cancel the dragged leg and wait for the
// confirmation, count what filled meanwhile, send a market exit for the rest, then settle the
// protector's record. Sending before the cancel is confirmed could let both the leg and the exit
// fill and turn the position round. since comes from the latch in exit_once and lets the router
// notice a Close that came in between.
Task<json> exit_slice(ExitCtx c, int64_t qty, std::optional<int64_t> since) {
  broker::Router& r = c.r();
  protect::Protector* p = c.d.protector;
  const RoutedOrder* o = r.find(c.ref);
  std::shared_ptr<protect::Group> g;
  if (p && o && !o->group.empty()) g = p->find(o->group);
  // The group is claimed by another bracket operation. Nothing suspends between this test and
  // setting the flag, so two coroutines on the event loop cannot both pass.
  if (g && g->in_flight) co_return exit_refusal(r.refuse_move(*o, fill(T.bracket_busy, {c.symbol}), broker::R_PROTECT),
                                                "slice");
  if (g) g->in_flight = true;
  // Holds its own share of the group, so the flag can be cleared on each way out even if the
  // protector has dropped the group by then.
  Release flight{[g] {
    if (g) g->in_flight = false;
  }};
  // Stays empty when no group was found, which turns the bookkeeping calls below into no-ops.
  const std::string group = g ? g->group : "";
  const std::string name = group.empty() ? c.ref : group;
  try {
    const int64_t size = std::abs(c.held);
    trade_log()->warn("drag exit: slice {} of {} ({}) qty {} of position {}", name, c.symbol, c.account, qty, size);
    const std::string oid = o && !o->id.empty() ? o->id : c.ref;
    auto cancelling = r.cancel_confirmed(oid, s(T.why), c.d.now(), qty);
    json gone = co_await std::move(cancelling);
    // Looked up again because the router's orders may have changed during the wait; the earlier
    // pointer must not be used from here on.
    const RoutedOrder* cur = r.find(c.ref);
    // Without a confirmed cancel no exit is sent, because the leg may still be working. Contracts
    // that filled meanwhile are worked into the partner sentence.
    if (!ok_of(gone)) {
      const std::string reason = text_in(gone, "reason"), err = text_in(gone, "error");
      json a = exit_failed(r.result(c.account, c.symbol, cur), "slice");
      a["reason"] = reason.empty() ? std::string(broker::R_REFUSED) : reason;
      a["error"] = a["message"] = fill(T.slice_not_sent, {err.empty() ? s(T.slice_cancel_failed) : err});
      co_return exit_carry(a, exit_recount(r, gone, int_of(gone, "filled")));
    }
    const int64_t own = int_of(gone, "filled");
    // Fills during the cancel have already reduced the position: with 3 to close and 1 filled, an
    // order for 2 is sent.
    const int64_t rest = qty - own;
    // Opened before the exit order goes out, so that the protector knows the coming drop of the
    // position as this slice's. The larger figure is used because more than the plan may have
    // filled.
    exit_settles(p, group, std::max(qty, own), size);
    // The fills covered the whole slice, so the exit counts as done without an order of its own.
    if (rest <= 0) {
      exit_settles(p, group, own, std::nullopt);
      json a = exit_answer(r.result(c.account, c.symbol, cur), own, "slice",
                           exit_left(r, c.account, c.symbol, std::max<int64_t>(size - own, 0)));
      a["message"] = text_in(a, "message") + own_fill_text(r, gone);
      co_return exit_carry(a, gone);
    }
    // A missing since, after a latch that failed, is passed as null; the exit is still sent.
    auto sending = r.submit_exit(c.account, c.symbol, rest, fill(T.slice_why, {name}), c.d.now(),
                                 since ? json(*since) : json(nullptr));
    json x = co_await std::move(sending);
    // A Close or PANIC overtook this exit while the leg was being cancelled. No order was sent,
    // and the protector is told that the contracts are no longer this slice's business.
    if (x.value("takenOver", false)) {
      if (p && !group.empty()) {
        try {
          p->exit_taken_over(group);
        } catch (const std::exception& e) {
          trade_log()->warn("exit note failed: {}", e.what());
        }
      }
      json a = exit_failed(r.result(c.account, c.symbol, r.find(c.ref)), "slice");
      a["takenOver"] = true;
      a["reason"] = broker::R_PROTECT;
      a["error"] = a["message"] = s(T.slice_taken_over);
      co_return exit_carry(a, exit_recount(r, gone, own));
    }
    // No receipt is not a refusal: the order may be working or filled. The full amount is booked
    // as unconfirmed, the order is watched, and the answer is pending with the advice not to
    // repeat the exit by hand.
    if (!ok_of(x) && text_in(x, "reason") == broker::R_NO_RECEIPT) {
      exit_settles(p, group, own + rest, std::nullopt, protect::EXIT_UNCONFIRMED);
      exit_watch(p, group, x, rest);
      json a = exit_failed(exit_answer(x, 0, "slice"), "slice");
      a["pending"] = true;
      a["error"] = a["message"] = unconfirmed_text(r, c.account, text_in(x, "error"));
      // The last argument words the partner sentence as an upper bound, as the exit's fill is not
      // known.
      co_return exit_carry(a, exit_recount(r, gone, own, true));
    }
    if (!ok_of(x)) {
      // The leg is cancelled and the exit refused, so only the contracts filled during the cancel
      // are booked; the answer says plainly that the slice has no protection now.
      exit_settles(p, group, own, std::nullopt, protect::EXIT_FAILED);
      const std::string err = text_in(x, "error");
      json a = exit_failed(exit_answer(x, 0, "slice"), "slice");
      a["error"] = a["message"] = fill(T.slice_failed, {err.empty() ? s(T.slice_refused_default) : err});
      co_return exit_carry(a, exit_recount(r, gone, own));
    }
    // The router may have sent less than asked; its own figure counts when it gives one.
    const int64_t done = x.contains("qty") && x["qty"].is_number() ? x["qty"].get<int64_t>() : rest;
    exit_settles(p, group, own + done, std::nullopt);
    exit_watch(p, group, x, done);
    int64_t left = std::max<int64_t>(size - done - own, 0);
    // held is the position the router saw when sending. Without fills during the cancel it is the
    // better base. With them it may lag behind, so the smaller rest wins: size 5, own 1 and done 2
    // leave 2, even if held was still 5 and would give 3.
    if (x.contains("held") && x["held"].is_number()) {
      const int64_t at_send = std::max<int64_t>(x["held"].get<int64_t>() - done, 0);
      left = own == 0 ? at_send : std::min(left, at_send);
    }
    co_return exit_carry(exit_answer(x, done + own, "slice", exit_left(r, c.account, c.symbol, left)), gone);
  } catch (const std::exception& e) {
    trade_log()->warn("drag exit failed: {}", e.what());
    // An exception does not tell how far the exit got, so the text says that the slice may be
    // unprotected.
    const std::string err = fill(T.slice_may_be, {e.what()});
    co_return json{{"ok", false},          {"exited", false}, {"exitQty", 0},   {"via", "slice"},
                   {"route", broker::ROUTE_NT}, {"reason", broker::R_REFUSED}, {"error", err}, {"message", err}};
  }
}

// Takes the snapshot and chooses the path. Runs under the latch of exit_once, except for an
// unknown order, which gets its not-found answer here.
Task<json> exit_routed(DragDeps d, std::string ref, int64_t qty, std::string via, std::optional<int64_t> since) {
  broker::Router& r = *d.router;
  const RoutedOrder* o = r.find(ref);
  if (!o) co_return json{{"ok", false}, {"exited", false}, {"exitQty", 0}, {"via", via},
                         {"error", "Order " + ref + " not found."}, {"message", "Order " + ref + " not found."}};
  ExitCtx c{d, o->ref, o->account, o->symbol, r.platform_of(o->account), r.position_qty(o->account, o->symbol),
            r.position_known(o->account, o->symbol)};
  if (via == "slice") {
    auto slicing = exit_slice(c, qty, since);
    co_return co_await std::move(slicing);
  }
  trade_log()->warn("drag exit: flatten {} ({}) size {}", c.symbol, c.account, std::abs(c.held));
  // Marks are taken before the flatten, because afterwards the orders of the old position could
  // not be told from new ones. If that fails the flatten still runs and the cleanup works without
  // a list.
  Marks marks;
  try {
    marks = r.cancel_marks(c.account, c.symbol);
  } catch (const std::exception& x) {
    trade_log()->warn("drag exit marks failed: {}", x.what());
  }
  auto flattening = r.flatten(c.symbol, "", c.account, d.now());
  const json f = co_await std::move(flattening);
  // The size reported as exited is the one held at the start; flatten_rest corrects the answer if
  // the position did not become flat.
  auto rest = flatten_rest(c, exit_answer(f, std::abs(c.held), "flatten"), marks);
  co_return co_await std::move(rest);
}

}  // namespace

// Lets one exit per account and contract run at a time, so that dragging a line twice cannot send
// two closes. The latch is held until the exit has its answer, across all its waits.
Task<json> exit_once(DragDeps d, std::string ref, int64_t qty, std::string via) {
  broker::Router& r = *d.router;
  const RoutedOrder* o = r.find(ref);
  if (!o) {
    auto running = exit_routed(d, ref, qty, via, std::nullopt);
    co_return co_await std::move(running);
  }
  const std::string account = o->account, symbol = o->symbol;
  std::optional<int64_t> since;
  bool latched = false;
  try {
    since = r.exit_begin(account, symbol);
    // An empty result means that another exit holds the latch. The return happens before Release
    // exists, so the other exit's latch is left alone.
    if (!since)
      co_return exit_refusal(r.refuse_move(*o, fill(T.exit_running, {symbol}), broker::R_PROTECT), via);
    latched = true;
  } catch (const std::exception& x) {
    // A latch that throws does not block the exit: it runs without one, and latched stays false so
    // that nothing is released.
    trade_log()->warn("exit latch failed: {}", x.what());
  }
  // Captures copies of the names but a reference to the router, which therefore has to outlive the
  // coroutine.
  Release latch{[&r, account, symbol, latched] {
    if (latched) r.exit_end(account, symbol);
  }};
  auto running = exit_routed(d, ref, qty, via, since);
  co_return co_await std::move(running);
}

// ---- protective orders from the position line ------------------------------------------------------

int64_t protect_slices(const config::Settings* settings) {
  if (!settings) return 1;
  // Held between 1 and 4: a setting of 0 gives 1, a setting of 9 gives 4. Exactly 1 selects the
  // single automatic bracket in protect_order.
  return std::clamp<int64_t>(config::tunable_int(*settings, "max_protect_slices", 1), 1, 4);
}

// The first slice has no suffix: for NQ 09-26 the names run "protect-NQ 09-26", "protect-NQ
// 09-26#1" and so on. protect_paper finds a free slice by these names, so the format must stay
// stable while orders are open.
std::string slice_name(const std::string& contract, int64_t i) {
  std::string name = fill(T.slice_name, {contract});
  if (i > 0) name += fill(T.slice_suffix, {n(i)});
  return name;
}

// Gives refusals the same counters as placed orders; values already present are left alone.
json protect_counts(json answer) {
  if (!answer.is_object()) return answer;
  if (!answer.contains("placed")) answer["placed"] = 0;
  if (!answer.contains("pending")) answer["pending"] = 0;
  return answer;
}

namespace {

// (stop stands, target stands) at the broker, or nothing when it cannot be told.
std::optional<std::pair<bool, bool>> standing_exits(broker::Router& r, const std::string& account,
                                                    const std::string& contract, const std::string& side) {
  try {
    const std::string name = r.account_of(account);
    bool stop = false, target = false;
    for (const RoutedOrder& o : r.orders()) {
      if (o.account != name || o.symbol != contract || o.side != side) continue;
      // An order that is not confirmed working, or whose cancel was asked for, gives no protection
      // the user could rely on.
      if (o.state != broker::ST_WORKING || o.cancel_requested) continue;
      const std::string t = low(o.otype);
      if (t == "stop" || t == "stoplimit") stop = true;
      if (t == "limit" || t == "mit") target = true;
    }
    return std::make_pair(stop, target);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Ends a stop refusal with what still protects the position: a standing stop is reassuring, a lone
// target leaves the loss side open, and nothing at all brings advice on where to place the stop.
// For a sell stop that is below the bid.
std::string refusal_tail(broker::Router& r, const std::string& account, const std::string& contract,
                         const std::string& side) {
  auto st = standing_exits(r, account, contract, side);
  if (!st) return s(T.tail_unknown);
  if (st->first) return s(T.tail_stop);
  if (st->second) return s(T.tail_target_only);
  return fill(T.tail_none, {s(side == "sell" ? T.below_bid : T.above_ask)});
}

// The old groups go only after the new order was accepted; a refusal leaves them as they were.
json retire_dead(protect::Protector* p, json answer, const std::vector<std::shared_ptr<protect::Group>>& dead) {
  if (!p || !ok_of(answer)) return answer;
  for (const auto& g : dead) {
    try {
      // Asked again because the placing took time and a group may have come back to life since the
      // list was made.
      if (p->dead(*g)) p->retire_group(g, s(T.retire_dead));
    } catch (const std::exception&) {
    }
  }
  return answer;
}

// The reason is added only when the caller gives one, so its absence means that no class of
// refusal was stated.
json nt_refusal(const std::string& account, const std::string& error, const char* reason = nullptr) {
  json j{{"ok", false}, {"error", error}, {"route", broker::ROUTE_NT}, {"account", account}};
  if (reason) j["reason"] = reason;
  return j;
}

Task<json> complete_group(DragDeps d, std::shared_ptr<protect::Group> g, std::string kind, double price,
                          int64_t wanted, std::string account, std::string contract,
                          std::vector<std::shared_ptr<protect::Group>> dead) {
  protect::Protector* p = d.protector;
  // Shared with the job, which writes its result there; it starts as null, so an unset answer can
  // be told from a real one.
  auto answer = std::make_shared<json>(nullptr);
  auto job = p->complete(g, kind, price, d.router->now(), wanted, answer);
  // No job means the protector declined before sending anything; its reason is taken from the
  // group if there is one.
  if (!job) {
    json j = nt_refusal(account, g->reason.empty() ? s(T.not_completed) : g->reason);
    j["group"] = g->group;
    co_return j;
  }
  auto running = (*job)();
  co_await std::move(running);
  // The job ran but wrote no answer: the position changed under it and no order was placed.
  if (!answer->is_object()) co_return nt_refusal(account, fill(T.changed_completing, {contract}));
  co_return retire_dead(p, *answer, dead);
}

// With `slice` the bracket is one of several slices of the position (its size
// reserved): it covers its own quantity and never becomes the automatic bracket.
Task<json> place_bracket(DragDeps d, std::string account, std::string contract, std::string side, bool is_long,
                         int64_t size, std::string group, std::string kind, double price,
                         std::vector<std::shared_ptr<protect::Group>> dead, bool slice) {
  broker::Router& r = *d.router;
  // The bracket call takes both legs; 0.0 stands for the one that is not wanted.
  const json stop = kind == "stop" ? json(price) : json(0.0);
  const json target = kind == "target" ? json(price) : json(0.0);
  auto placing = r.submit_bracket(account, contract, side, size, group, stop, target, d.now());
  json a = co_await std::move(placing);
  if (ok_of(a)) {
    // Dead groups are retired before the new bracket is claimed, so the old ones no longer count
    // beside it.
    a = retire_dead(d.protector, a, dead);
    const std::optional<double> stop_level = kind == "stop" ? std::optional<double>(price) : std::nullopt;
    const std::optional<double> target_level = kind == "target" ? std::optional<double>(price) : std::nullopt;
    if (d.protector && slice)
      d.protector->claim_slice(r.account_of(account), contract, is_long, group, size, stop_level, target_level);
    else if (d.protector)
      d.protector->claim(r.account_of(account), contract, is_long, group, size, stop_level, target_level);
  }
  co_return a;
}

// Protects a paper position. Slices that lack this kind of leg are completed first, each at its
// own size and without regard to wanted; only if there was none does it open a new slice for
// contracts not yet covered.
json protect_paper(DragDeps& d, const std::string& broker, const std::string& account, const std::string& contract,
                   const std::string& kind, double price, int64_t wanted) {
  trading::Engine& e = *d.engine;
  const int64_t now = d.now();
  if (auto refused = d.router->refuse_wrong_route(broker, account, contract, now))
    return with_route(*refused, broker::ROUTE_SIM);
  trading::Account* acct = e.account_for(broker, account);
  const trading::Position* pos = acct ? acct->position(contract) : nullptr;
  if (!pos) return with_route(json{{"ok", false}, {"error", fill(T.no_position, {contract})}}, broker::ROUTE_SIM);
  const std::string type = kind == "stop" ? "stop" : "limit";
  const std::string side = pos->qty > 0 ? "sell" : "buy";
  const int64_t held = std::abs(pos->qty);
  struct Slice {
    std::set<std::string> types;
    int64_t size = 0;
  };
  std::map<std::string, Slice> slices;  // by OCO name, sorted
  for (const auto& o : acct->working(contract)) {
    // Only reduce-only orders with an OCO name form slices; an ordinary order on the same contract
    // covers nothing here.
    if (!o->reduce_only || o->oco.empty()) continue;
    Slice& sl = slices[o->oco];
    sl.types.insert(o->type);
    // The legs of one OCO pair cover the same contracts, so the larger size counts and not the
    // sum: a stop for 2 and a target for 2 cover 2.
    sl.size = std::max(sl.size, o->qty);
  }
  // Sends one leg at the dragged price. The shared OCO name ties it to its partner, and
  // reduce-only keeps it from opening a position once the other leg has closed it.
  auto leg = [&](const std::string& oco, int64_t qty) {
    trading::SubmitArgs a;
    a.symbol = contract;
    a.side = side;
    a.type = type;
    a.qty = qty;
    if (type == "stop") a.stop_price = price;
    else a.price = price;
    a.oco = oco;
    a.reduce_only = true;
    a.broker = broker;
    a.account = account;
    a.now = now;
    return e.submit(a);
  };
  std::optional<json> first, failed;
  int64_t tried = 0, placed = 0;
  for (const auto& [name, sl] : slices) {
    // A slice that already has this kind of leg is skipped; its line is moved, not doubled.
    if (sl.types.count(type) || sl.size <= 0) continue;
    json a = leg(name, sl.size);
    ++tried;
    if (ok_of(a)) ++placed;
    else if (!failed) failed = a;
    if (!first) first = a;
  }
  auto counted = [&](json a, int64_t legs, int64_t ok) {
    a["legs"] = legs;
    a["placed"] = ok;
    a["pending"] = 0;
    return with_route(std::move(a), broker::ROUTE_SIM);
  };
  // If one of several legs failed, that failure is the answer, while the counters still show how
  // many were placed.
  if (tried > 0) return counted(failed ? *failed : *first, tried, placed);
  const int64_t allowed = protect_slices(d.settings);
  std::optional<std::string> free;
  // Takes the first unused name, so a slice that was closed makes its name free again.
  for (int64_t i = 0; i < allowed && !free; ++i)
    if (!slices.count(slice_name(contract, i))) free = slice_name(contract, i);
  if (!free)
    return with_route(json{{"ok", false}, {"error", fill(T.all_slices, {n(allowed)})}}, broker::ROUTE_SIM);
  int64_t covered = 0;
  // Example for the new slice: 5 held and 2 covered leave room for 3, so a wish for 4 is cut to 3
  // and no wish takes all 3.
  for (const auto& [name, sl] : slices) covered += sl.size;
  const int64_t room = std::max<int64_t>(held - covered, 0);
  if (room == 0)
    return with_route(json{{"ok", false}, {"error", fill(T.fully_covered, {contract})}}, broker::ROUTE_SIM);
  const int64_t size = wanted > 0 ? std::min(wanted, room) : room;
  json a = leg(*free, size);
  const bool ok = ok_of(a);
  return counted(std::move(a), 1, ok ? 1 : 0);
}

}  // namespace

// Empty means no objection, and that includes an unknown market and a failed check: the stop is
// then left to the later steps. Otherwise the text joins the reason with what still protects the
// position.
std::string protect_stop_refusal(const DragDeps& d, const std::string& contract, const std::string& side,
                                 double price, const std::string& account) {
  try {
    auto ref = drag_market(d, contract, side);
    if (!ref || !trading::through_market(side, "stop", price, ref)) return "";
    std::string text = trading::stop_side_error(side, price, *ref, trading::spec_for(contract));
    if (text.empty()) text = s(T.wrong_side);
    return text + refusal_tail(*d.router, account, contract, side);
  } catch (const std::exception&) {
    return "";
  }
}

// Places a stop or target from the position line. Input is checked first, then paper accounts
// branch off. At the bridge one allowed slice means completing or opening the automatic bracket,
// several mean a new slice for uncovered contracts. Each path first looks for an existing bracket
// to complete, or for room, so that the protective orders do not add up to more than is held.
Task<json> protect_order(DragDeps d, std::string broker_name, std::string account, std::string contract,
                         json kind_in, json price_in, json qty_in, bool paper) {
  const std::string kind = low(kind_in.is_string() ? kind_in.get<std::string>() : "");
  if (kind != "stop" && kind != "target") co_return json{{"ok", false}, {"error", s(T.bad_kind)}};
  const std::optional<double> price = drag_number(price_in);
  const config::InstrumentSpec* spec = trading::spec_for(contract);
  // An unknown contract is checked with a tick size of 0.0.
  if (!price || !trading::price_on_scale(*price, spec ? spec->tick_size : 0.0))
    co_return json{{"ok", false}, {"error", s(T.no_price)}};
  int64_t wanted = 0;
  if (!qty_in.is_null()) {
    const broker::QtyRead q = broker::as_qty(qty_in);
    // Zero stands for no wish. A missing quantity or a number of zero or less leads there;
    // anything else that cannot be read, such as a word, is refused.
    if (q.error.empty()) wanted = q.qty;
    else if (!(qty_in.is_number() && !qty_in.is_boolean() && qty_in.get<double>() <= 0))
      co_return json{{"ok", false}, {"reason", broker::R_INPUT}, {"error", q.error}};
  }
  broker::Router& r = *d.router;
  if (paper || r.route_for(broker_name, account) != broker::ROUTE_NT)
    co_return protect_paper(d, broker_name, account, contract, kind, *price, wanted);

  const std::string name = r.account_of(account);
  const int64_t net = r.position_qty(name, contract);
  if (net == 0) co_return nt_refusal(account, fill(T.no_position, {contract}));
  const std::string side = net > 0 ? "sell" : "buy";
  const bool is_long = net > 0;
  // Only a stop is tested against the market here; a target goes on without this check.
  if (kind == "stop") {
    const std::string refusal = protect_stop_refusal(d, contract, side, *price, account);
    if (!refusal.empty()) co_return nt_refusal(account, refusal, broker::R_INPUT);
  }
  protect::Protector* p = d.protector;
  std::vector<std::shared_ptr<protect::Group>> dead;
  if (p) {
    try {
      // Groups whose orders are gone but which are still on the books. They are only collected now
      // and retired once a new order stands.
      dead = p->dead_groups(name, contract, is_long);
    } catch (const std::exception&) {
      dead.clear();
    }
  }
  const int64_t held = std::abs(net);
  if (protect_slices(d.settings) == 1) {
    std::shared_ptr<protect::Group> g = p ? p->auto_group(name, contract, is_long, true) : nullptr;
    if (g) {
      const auto [sl, tp] = p->legs_of(*g);
      // One stop and one target per automatic bracket: a second one of the same kind is refused
      // with the advice to move the line.
      if (kind == "stop" ? sl.has_value() : tp.has_value())
        co_return nt_refusal(account, fill(T.already_leg, {s(kind == "stop" ? T.stop_loss : T.take_profit), contract}));
      auto completing = complete_group(d, g, kind, *price, wanted, account, contract, dead);
      co_return co_await std::move(completing);
    }
    // No group was offered, yet one is being worked on. Opening another now could cover the same
    // contracts twice.
    if (p && p->auto_busy(name, contract, is_long)) co_return nt_refusal(account, fill(T.auto_busy, {contract}));
    const std::string group = p ? p->new_group() : r.new_ref('g');
    const int64_t size = wanted > 0 ? std::min(wanted, held) : held;
    auto placing = place_bracket(d, account, contract, side, is_long, size, group, kind, *price, dead, false);
    co_return co_await std::move(placing);
  }
  int64_t covered = p ? p->covered(name, contract, is_long) : 0;
  // Dead groups still count in covered, so their share is taken out again, by the wanted size if
  // set and else by the quantity. With 3 held, 3 covered and a dead group of 2, room for 2
  // remains.
  for (const auto& g : dead) covered -= g->want > 0 ? g->want : g->qty;
  const int64_t room = std::max<int64_t>(held - covered, 0);
  if (room == 0) {
    // With everything covered, a request without a size can still complete a group that lacks this
    // leg. A request with a size asks for new contracts, and there are none.
    if (wanted == 0 && p) {
      if (auto g = p->needs_leg(name, contract, is_long, kind, true)) {
        auto completing = complete_group(d, g, kind, *price, 0, account, contract, dead);
        co_return co_await std::move(completing);
      }
    }
    co_return nt_refusal(account, fill(T.fully_covered, {contract}));
  }
  const int64_t size = wanted > 0 ? std::min(wanted, room) : room;
  const std::string group = p ? p->new_group() : r.new_ref('g');
  // Reserved before the first suspension, so a second drag during the placing sees these contracts
  // as covered. It takes the position's side, buy for a long, not the side of the exit order.
  if (p) p->reserve(name, contract, is_long ? "buy" : "sell", size, group);
  auto placing = place_bracket(d, account, contract, side, is_long, size, group, kind, *price, dead, true);
  co_return co_await std::move(placing);
}

}  // namespace qzv::routes_trade
