// The exit of one slice of a position: what the slice's partners have already
// filled, the cancel of its legs confirmed by the platform's reports (with what
// they filled meanwhile), the market order that takes out what is left, and the
// loud sentences of that road: a leg reported filled only by a cancel refusal,
// an OCO partner that covered more than the slice, and an exit order that ended
// with contracts still open.
#include <algorithm>
#include <cstdlib>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {

namespace {

using detail::exit_key;
using detail::fill;
using detail::gone;
using detail::id_or_ref;
using detail::num_text;
using detail::trim;

// A leg that only a cancel refusal reported as filled.
bool refused_as_filled(const RoutedOrder& o) { return o.state == ST_FILLED && o.absent; }

// Snapshot of one leg before the cancel goes out. Fills during the cancel are measured as growth
// against these figures, because the live record keeps changing while the coroutine is suspended.
struct LegBefore {
  std::string ref;
  int64_t filled = 0;
  int64_t remaining = 0;
};

}  // namespace

// Collects the refs of other at-risk orders on the same account that share the OCO string. If
// anything throws, the list comes back empty rather than half filled.
std::vector<std::string> Router::oco_partners(const RoutedOrder& o) const {
  std::vector<std::string> out;
  try {
    // Without this test an order with no OCO string would match every other order on the account
    // that has none either.
    if (o.oco.empty()) return out;
    for (const RoutedOrder& x : orders_)
      if (&x != &o && x.account == o.account && x.oco == o.oco && x.at_risk()) out.push_back(x.ref);
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// Tells whether a fill of the leg reduces the same position as a fill of d. It says no only when
// the account and symbol key or the side is known to differ; a leg with a blank symbol or side
// still counts as an exit.
bool Router::exit_side(const RoutedOrder& d, const RoutedOrder& leg) const {
  try {
    if (&leg == &d || leg.ref == d.ref) return true;
    if (!trim(leg.symbol).empty() && exit_key(leg.account, leg.symbol) != exit_key(d.account, d.symbol)) return false;
    // A buy limit joined to a sell stop in a user-built OCO grows a long.
    if (!leg.side.empty() && !d.side.empty() && leg.side != d.side) return false;
    return true;
  } catch (const std::exception&) {
    return true;  // in doubt a fill counts as an exit: no second sale
  }
}

// Works out how much of a slice is still to be exited after its partners' fills. With d for 3
// contracts unfilled and a partner for 3 that filled 1, size is 3, done is 1 and left is 2. A null
// left means there is no figure, which is different from 0, where nothing remains.
json Router::exit_room(const RoutedOrder& d) {
  json j = json::object();
  j["cancelling"] = detail::being_cancelled(d);
  j["full"] = json::array();
  j["filled"] = 0;
  j["left"] = nullptr;
  j["size"] = nullptr;
  // An order with neither group nor OCO string has no partners to count, so left and size stay
  // null.
  if (d.group.empty() && d.oco.empty()) return j;
  try {
    std::vector<const RoutedOrder*> side{&d};
    for (const RoutedOrder& o : orders_) {
      if (&o == &d || o.account != d.account) continue;
      // Both links need a non-empty string on d, otherwise unlinked orders would pass as kin by
      // sharing an empty one.
      const bool kin = (!d.group.empty() && o.group == d.group) || (!d.oco.empty() && o.oco == d.oco);
      if (kin && exit_side(d, o)) side.push_back(&o);
    }
    int64_t size = 0, done = 0, others = 0;
    std::vector<std::string> full;
    for (const RoutedOrder* o : side) {
      // The legs cover the same contracts, so the size is the largest quantity and not the sum,
      // while the fills of all exit legs do add up.
      size = std::max(size, o->qty);
      done += std::max<int64_t>(o->filled, 0);
      if (o == &d) continue;
      // A partner counts as full by its state or by its numbers. Its contribution to others is
      // still just the filled count it reported, never less than zero.
      if (o->state == ST_FILLED || (o->qty > 0 && o->filled >= o->qty)) {
        full.push_back(id_or_ref(*o));
        others += std::max<int64_t>(o->filled, 0);
      }
    }
    // Against the size, not the leg's remaining quantity: a platform that shrinks
    // the partner after a part fill would otherwise count that fill twice.
    j["full"] = detail::strings_json(full);
    j["filled"] = others;
    j["left"] = std::max<int64_t>(size - done, 0);
    j["size"] = size;
  } catch (const std::exception&) {
    // Puts the empty values back, so that a failure midway cannot pair a fresh size with an
    // unfinished count.
    j["full"] = json::array();
    j["filled"] = 0;
    j["left"] = nullptr;
    j["size"] = nullptr;
  }
  return j;
}

// Builds the warning for partner legs that protected more than the slice. With size 2, held 5 and
// a stop for 5, the stop leaves 3 contracts bare, giving "The stop for 5 contracts was cancelled
// with it - 3 contracts now have no stop; protect them or use Close." An empty string means there
// is nothing to warn about.
std::string Router::bare_text(const json& bare, std::optional<int64_t> gone_qty, bool uncertain) {
  try {
    if (!bare.is_object()) return "";
    const int64_t size = whole(bare.value("size", json(0)));
    const int64_t held = whole(bare.value("held", json(0)));
    // Contracts that have left the position: the caller's number if given, with negatives read as
    // 0, otherwise the whole slice.
    const int64_t out = gone_qty ? std::max<int64_t>(*gone_qty, 0) : size;
    std::vector<std::string> parts;
    int64_t naked_total = 0;
    for (const json& pair : bare.value("legs", json::array())) {
      if (!pair.is_array() || pair.size() != 2) continue;
      const std::string word = pair[0].is_string() ? pair[0].get<std::string>() : "";
      const int64_t rem = whole(pair[1]);
      // Two limits apply: what the leg covered beyond the exited contracts, and what is still
      // held. A stop for 5 with 2 out of 3 held leaves min(3, 1) = 1 bare contract.
      const int64_t naked = std::min(rem - out, held - out);
      if (rem <= size || naked <= 0) continue;
      naked_total += naked;
      parts.push_back(fill(uncertain ? "the %s for %d contracts was cancelled with it - up to %d contract%s now ha%s no %s"
                                     : "the %s for %d contracts was cancelled with it - %d contract%s now ha%s no %s",
                           {word, num_text(rem), num_text(naked), naked == 1 ? "" : "s", naked == 1 ? "s" : "ve",
                            word}));
    }
    if (parts.empty()) return "";
    std::string text = detail::joined(parts, "; ");
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The text cannot be empty here, since parts holds at least one sentence.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + fill("; protect %s or use Close.", {naked_total == 1 ? "it" : "them"});
  } catch (const std::exception&) {
    return "";
  }
}

// Cancels an order with its group or OCO partners, then waits until the legs are reported gone or
// the window ends. The answer's filled is what the exit legs filled during that window, not their
// lifetime total. It is filled in even when ok is false, so a caller can still subtract it from
// the slice.
tasks::Task<json> Router::cancel_confirmed(std::string order_id, std::string text, std::optional<int64_t> now,
                                           std::optional<int64_t> slice_qty) {
  const int64_t t = at(now);
  // This copy is tested after each suspension before a member is touched, because the router may
  // have been destroyed in the meantime.
  auto alive = alive_;
  const std::string id = trim(order_id);
  const RoutedOrder* d = find(id);
  if (!d) {
    AuditRow row;
    row.order_id = id;
    co_return reject(R_UNKNOWN_ORDER, fill("Order %s not found.", {id}), std::move(row));
  }
  if (!d->is_open())
    co_return reject(R_UNKNOWN_ORDER, fill("Order %s is no longer working (%s).", {id_or_ref(*d), d->state}),
                     detail::order_audit_row(*d, "cancel", false));
  // Copied out because orders may be pruned during the waits below. After the first suspension the
  // legs are looked up again by ref and d is no longer used.
  const std::string dref = d->ref, account = d->account, symbol = d->symbol, group = d->group;
  std::vector<std::string> legs;
  if (!group.empty()) {
    // Takes the at-risk orders of the group whatever their side. Which of them count as exits is
    // decided later by exit_leg.
    for (const RoutedOrder& o : orders_)
      if (o.group == group && o.at_risk()) legs.push_back(o.ref);
  } else {
    legs = oco_partners(*d);
  }
  // oco_partners leaves the order itself out, and a group scan skips it if it is not at risk, so
  // it is put in front here.
  if (std::find(legs.begin(), legs.end(), dref) == legs.end()) legs.insert(legs.begin(), dref);
  std::vector<LegBefore> before;
  for (const std::string& r : legs)
    if (const RoutedOrder* o = find(r)) before.push_back({r, o->filled, o->remaining()});
  // Read before the cancel, since unseen() later compares the position against it to find fills
  // that no order report showed.
  const int64_t pos_before = position_qty(account, symbol);
  const bool pos_known_before = position_known(account, symbol);
  auto remaining_before = [&](const std::string& r) {
    for (const auto& b : before)
      if (b.ref == r) return b.remaining;
    return int64_t{0};
  };
  auto filled_before = [&](const std::string& r) {
    for (const auto& b : before)
      if (b.ref == r) return b.filled;
    return int64_t{0};
  };

  // One waiter serves all legs and is registered before the cancel is sent, so a report that
  // arrives while the cancel is still under way is not missed.
  auto w = std::make_shared<Waiter>();
  detail::OrderWatchScope scope(
      alive, [this](const std::string& r, const std::shared_ptr<Waiter>& x) { unwatch_order(r, x); }, w);
  for (const std::string& r : legs) {
    watch_order(r, w);
    scope.add(r);
  }
  // The deadline is fixed before the cancel goes out, so the time spent sending and answering
  // comes out of the same window.
  const double window_end = mono_now() + receipt_timeout_s;

  json cancel_answer;
  if (!group.empty()) {
    auto pending = cancel_group(group, text, t);
    cancel_answer = co_await std::move(pending);
  } else {
    auto pending = cancel_one(dref, t);
    cancel_answer = co_await std::move(pending);
    // Partners are cancelled only once the order's own cancel was accepted. After a refusal they
    // are left standing and keep their protection.
    if (*alive && cancel_answer.value("ok", false)) {
      for (const std::string& r : legs) {
        if (r == dref) continue;
        const RoutedOrder* o = find(r);
        // Looked up afresh for each partner, because the awaits before may have let in a report
        // that ended it or showed a cancel already on its way.
        if (!o || !o->is_open() || gone(*o) || detail::being_cancelled(*o)) continue;
        // A partner's error is passed over: only the wait decides.
        auto partner = cancel_one(r, t);
        co_await std::move(partner);
        if (!*alive) break;
      }
    }
  }
  if (!*alive) co_return detail::shutting_down();
  const bool cancel_ok = cancel_answer.value("ok", false);

  // A leg whose record is gone counts as an exit, in line with exit_side, which also decides
  // doubtful cases that way.
  auto exit_leg = [&](const std::string& r) {
    const RoutedOrder* o = find(r);
    const RoutedOrder* dd = find(dref);
    return !o || !dd || exit_side(*dd, *o);
  };
  // Contracts a leg filled since the snapshot. If only a cancel refusal says it is filled, the
  // whole earlier remainder counts: with filled 1 and remaining 2 before, and the count still at
  // 1, the result is 2 and not 0.
  auto window_fill = [&](const std::string& r) {
    const RoutedOrder* o = find(r);
    if (!o) return int64_t{0};
    int64_t grown = std::max<int64_t>(o->filled - filled_before(r), 0);
    if (refused_as_filled(*o)) grown = std::max(grown, remaining_before(r));
    return grown;
  };
  // Lists exit legs whose fill rests on a cancel refusal alone. The list is emptied once the
  // position has shrunk by at least the counted fills: long 5 before and 3 now accounts for 2
  // contracts.
  auto unseen = [&]() {
    std::vector<std::string> out;
    try {
      for (const std::string& r : legs) {
        const RoutedOrder* o = find(r);
        if (!o || !exit_leg(r) || !refused_as_filled(*o)) continue;
        if (o->filled - filled_before(r) < remaining_before(r)) out.push_back(r);
      }
      if (out.empty()) return out;
      if (pos_before != 0 && position_known(account, symbol)) {
        const int64_t now_pos = position_qty(account, symbol);
        // The sign of the old position sets the direction, so a short going from -5 to -3 also
        // gives 2. A flat start has no direction and is excluded above.
        const int64_t shrunk = pos_before > 0 ? pos_before - now_pos : now_pos - pos_before;
        int64_t fills = 0;
        for (const std::string& r : legs)
          if (exit_leg(r)) fills += window_fill(r);
        if (shrunk >= fills) out.clear();  // the position report shows the fills
      }
    } catch (const std::exception&) {
      out.clear();
    }
    return out;
  };
  // A leg that is no longer in the order list counts as gone.
  auto all_gone = [&]() {
    for (const std::string& r : legs)
      if (const RoutedOrder* o = find(r); o && !gone(*o)) return false;
    return true;
  };

  if (cancel_ok) {
    while (true) {
      // wait_on returns at once while this flag is set, so leaving it set would make the loop spin
      // without giving way until the deadline.
      w->woken = false;
      const bool something_unseen = !unseen().empty();
      if (all_gone() && !something_unseen) break;
      const double left = window_end - mono_now();
      if (left <= 0) break;
      // The position line that would show a fill wakes no leg: poll meanwhile.
      auto waiting = wait_on(w, something_unseen ? std::min(flat_poll_s, left) : left);
      const bool woke = co_await std::move(waiting);
      if (!*alive) co_return detail::shutting_down();
      // A timeout ends the loop only when no fill is unseen. Otherwise it may have been just a
      // short poll, and the next round checks the position again.
      if (!woke && !something_unseen && mono_now() >= window_end) break;
    }
  }

  // Nothing below suspends, so the figures and warnings all describe the same moment.
  const RoutedOrder* cur = find(dref);
  const std::string platform = named_platform(account);
  int64_t filled = 0;
  std::vector<std::string> partners_filled;
  for (const std::string& r : legs) {
    if (!exit_leg(r)) continue;
    const int64_t f = window_fill(r);
    filled += f;
    if (r != dref && f > 0)
      if (const RoutedOrder* o = find(r)) partners_filled.push_back(id_or_ref(*o));
  }
  // Legs that are not exits count here too: the cancel is confirmed only when none of the known
  // legs still stands.
  int64_t not_gone = 0;
  for (const std::string& r : legs)
    if (const RoutedOrder* o = find(r); o && !gone(*o)) ++not_gone;

  json j = json::object();
  j["route"] = ROUTE_NT;
  j["account"] = account;
  j["group"] = group;
  j["filled"] = filled;
  j["legs"] = detail::strings_json(legs);
  j["ownFilled"] = window_fill(dref);
  j["partnersFilled"] = detail::strings_json(partners_filled);

  std::string warning;
  const std::vector<std::string> missed = unseen();
  // The window ended with fills known only from a refusal. They are already part of filled, so the
  // warning and the audit row tell the user that these contracts were assumed to be out.
  if (!missed.empty()) {
    int64_t size = 0;
    std::vector<std::string> ids;
    for (const std::string& r : missed) {
      size += remaining_before(r);
      if (const RoutedOrder* o = find(r)) ids.push_back(id_or_ref(*o));
    }
    const bool one = missed.size() == 1;
    warning = fill("%s reported %s as already filled - %s counted as exited, no second exit order was sent for %s; "
                   "check the position.",
                   {platform, one ? std::string("the order") : num_text(static_cast<int64_t>(missed.size())) + " orders",
                    size == 1 ? std::string("its 1 contract is") : "its " + num_text(size) + " contracts are",
                    one ? "it" : "them"});
    AuditRow row = cur ? detail::order_audit_row(*cur, "exit", false) : AuditRow{};
    row.action = "exit";
    row.ok = true;
    row.account = account;
    row.symbol = symbol;
    row.qty = size;
    row.ref = dref;
    row.detail = fill("cancel answered 'already filled' for %s, no Filled line or position report in time - counted "
                      "as filled, nothing sent for it",
                      {detail::joined(ids, ", ")});
    audit(std::move(row), t);
  }
  // An OCO partner that covered more than the slice leaves the rest bare.
  if (group.empty() && slice_qty && *slice_qty > 0) {
    json bare = json::object();
    bare["size"] = *slice_qty;
    // An unknown position is entered as 0, which leaves bare_text no bare contracts and so no
    // warning built on a guess.
    bare["held"] = std::abs(pos_known_before ? pos_before : 0);
    json pairs = json::array();
    for (const std::string& r : legs) {
      if (r == dref) continue;
      const RoutedOrder* o = find(r);
      // Only a partner that ended cancelled has taken its protection away; one that filled did its
      // work as an exit.
      if (!o || o->state != ST_CANCELLED || !exit_leg(r)) continue;
      pairs.push_back(json::array({o->otype.starts_with("stop") ? "stop" : "target", remaining_before(r)}));
    }
    bare["legs"] = std::move(pairs);
    const std::string partner = bare_text(bare, *slice_qty, false);
    if (!partner.empty()) {
      warning = warning.empty() ? partner : warning + " " + partner;
      j["partnerWarning"] = partner;
      j["bare"] = bare;
      AuditRow row;
      row.action = "exit";
      row.ok = true;
      row.account = account;
      row.symbol = symbol;
      row.qty = *slice_qty;
      row.ref = dref;
      row.detail = "OCO partner larger than the slice: " + partner;
      audit(std::move(row), t);
    }
  }
  if (!warning.empty()) j["warning"] = warning;
  if (!cancel_ok) {
    j["ok"] = false;
    j["confirmed"] = false;
    const std::string reason = cancel_answer.value("reason", std::string());
    const std::string error = cancel_answer.value("error", std::string());
    j["reason"] = reason.empty() ? std::string(R_REFUSED) : reason;
    j["error"] = error.empty() ? fill("%s refused the cancel.", {platform}) : error;
  } else {
    // An accepted cancel is not enough for ok: a single leg still standing makes the answer a
    // missing receipt.
    const bool confirmed = not_gone == 0;
    j["ok"] = confirmed;
    j["confirmed"] = confirmed;
    if (!confirmed) {
      j["reason"] = R_NO_RECEIPT;
      j["error"] = fill("%s has not confirmed the cancel of %d order(s) yet", {platform, num_text(not_gone)});
    }
  }
  co_return j;
}

// Sends a reduce-only market order for the rest of a slice and waits for the platform's word. The
// position is read here again and not taken from the caller, so a flat or unknown one stops the
// exit before any order is recorded.
tasks::Task<json> Router::submit_exit(std::string account, std::string contract, json qty_in, std::string text,
                                      std::optional<int64_t> now, json since) {
  const int64_t t = at(now);
  const std::string name = account_of(account);
  const std::string sym = trim(contract);
  AuditRow row;
  row.account = name;
  row.symbol = sym;
  if (Check c = check_command(name, t); !c.ok) co_return reject(c.reason, c.error, row);
  if (sym.empty()) co_return reject(R_INPUT, "An exit needs a contract.", row);
  const QtyRead q = as_qty(qty_in);
  if (!q.error.empty()) co_return reject(R_INPUT, q.error, row);
  if (taken_over(name, sym, since)) {
    // Their flatten closes the position: a further sale would be a second one.
    json j = reject(R_PROTECT, fill("Close/PANIC took over %s - no exit order was sent.", {sym}), row);
    j["takenOver"] = true;
    co_return j;
  }
  const int64_t held = position_qty(name, sym);
  if (!position_known(name, sym) || held == 0)
    co_return reject(R_PROTECT, fill("position in %s is flat or unknown - no exit order is sent.", {sym}), row);
  RoutedOrder o;
  o.ref = new_ref('x');
  o.account = name;
  o.symbol = sym;
  o.side = held > 0 ? "sell" : "buy";
  o.otype = "market";
  // Capped at the held size so the exit cannot turn the position around: a request for 3 against a
  // short of 2 becomes a buy of 2.
  o.qty = std::min(q.qty, std::abs(held));
  o.tif = "day";
  o.origin = "exit";
  o.reduce_only = true;
  o.live = is_live(name);
  o.created = o.updated = t;
  o.state = std::string(ST_PENDING);
  // Marks the takeover count at creation, so exit_order_taken_over can later tell whether
  // Close/PANIC stepped in after this order.
  o.exit_since = takeover_seq_;
  const std::string ref = o.ref;
  const int64_t qty = o.qty;
  // The record must be in the list before sending, because send_order finds the order by its ref.
  // The audit row below also relies on it still being last after prune().
  orders_.push_back(std::move(o));
  prune();
  {
    // Written before the send, so the attempt leaves a trace even if no answer comes back.
    AuditRow a = detail::order_audit_row(orders_.back(), "exit", false);
    a.ok = true;
    a.detail = fill("about to send - %s (position %d)", {text.empty() ? std::string("exit at market") : text,
                                                          num_text(held)});
    audit(std::move(a), t);
  }
  auto sending = send_order(ref);
  const SendOutcome outcome = co_await std::move(sending);
  if (outcome.gone) co_return detail::shutting_down();
  RoutedOrder* x = find_mut(ref);
  if (!x)
    co_return json{{"ok", false}, {"reason", R_NO_RECEIPT}, {"error", "Order " + ref + " is no longer known."},
                   {"route", ROUTE_NT}, {"account", name}};
  const std::string platform = named_platform(name);
  if (!outcome.sent) co_return unconfirmed(*x, "command could not be delivered", R_SEND, t);
  const bool settled =
      x->state == ST_WORKING || x->state == ST_FILLED || x->state == ST_CANCELLED || x->state == ST_REJECTED;
  if (!settled) {
    std::string why;
    if (x->state == ST_STALE) why = x->msg.empty() ? fill("connection to %s lost - state unknown", {platform}) : x->msg;
    else if (outcome.receipt) why = fill("no order event from %s after the receipt", {platform});
    else why = fill("no receipt from %s", {platform});
    co_return unconfirmed(*x, why, R_NO_RECEIPT, t);
  }
  AuditRow a = detail::order_audit_row(*x, "exit", false);
  // For a market exit a cancel is as much a failure as a rejection, since contracts may still be
  // open. submit() treats only a rejection that way.
  if (x->state == ST_REJECTED || x->state == ST_CANCELLED) {
    a.ok = false;
    a.reason = R_REFUSED;
    a.detail = x->msg;
    audit(std::move(a), t);
    json j = result(name, sym, x, 0, t);
    j["ok"] = false;
    j["reason"] = R_REFUSED;
    j["error"] = x->msg.empty() ? fill("%s refused the exit order.", {platform}) : x->msg;
    co_return j;
  }
  a.ok = true;
  a.detail = fill("sent qty=%d", {num_text(qty)});
  audit(std::move(a), t);
  json j = result(name, sym, x, 0, t);
  j["qty"] = qty;
  j["held"] = std::abs(held);
  co_return j;
}

// False without a stamp or after an error, which makes exit_order_note choose the stronger
// UNPROTECTED wording.
bool Router::exit_order_taken_over(const RoutedOrder& o) const {
  try {
    if (!o.exit_since) return false;
    return taken_over(o.account, o.symbol, json(*o.exit_since));
  } catch (const std::exception&) {
    return false;
  }
}

// Describes an exit order that ended short. With quantity 3 and 1 filled it reports 2 contracts
// still open; a caller that knows better passes its own number. Nothing missing gives an empty
// text.
std::string Router::exit_order_note(const RoutedOrder& o, std::optional<int64_t> missing_in) {
  const std::string word = o.state == ST_REJECTED ? "rejected" : "cancelled";
  const int64_t missing = std::max<int64_t>(missing_in ? *missing_in : o.qty - o.filled, 0);
  if (missing == 0) return "";
  std::string text;
  if (exit_order_taken_over(o))
    text = fill("Close/PANIC took over the slice exit - the exit order was %s with %s unfilled; check the position",
                {word, missing == 1 ? std::string("1 contract") : num_text(missing) + " contracts"});
  else
    text = fill("the exit order was %s by %s - %s still open and UNPROTECTED, use Close/PANIC",
                {word, named_platform(o.account),
                 missing == 1 ? std::string("1 contract is") : num_text(missing) + " contracts are"});
  if (!o.msg.empty()) text += " (" + o.msg + ")";
  return text;
}

void Router::exit_order_line(RoutedOrder& o) {
  try {
    // A note is written once and then kept, so repeated reports of the same end do not replace it.
    // Orders in other states are left alone.
    if (!o.note.empty() || (o.state != ST_REJECTED && o.state != ST_CANCELLED)) return;
    o.note = exit_order_note(o);
  } catch (const std::exception&) {
    ++store_errors_;
  }
}

}  // namespace qzv::broker
