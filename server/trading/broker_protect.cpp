// Protecting a position at a bridge account: the group queries, the check of a
// protective move, placing a bracket (a stop leg and/or a target leg as one OCO
// group), moving its stop closer to the market, and cancelling a whole group.
// Every one of them can only lower risk, so they pass the reduced gate only.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {

namespace {

using detail::fill;
using detail::id_or_ref;
using detail::num_text;
using detail::trim;

// Stands in when max_protect_moves_per_min is not a number, is zero or is negative, so a setting
// of 0 does not switch the limit off.
constexpr int64_t PROTECT_MOVES_DEFAULT = 30;

// A price from a caller: a number or a text of one; none otherwise.
std::optional<double> price_in(const json& v) {
  if (v.is_boolean()) return std::nullopt;
  // NaN marks an unreadable value. Infinity passes here, so check_protect() and submit_bracket()
  // test for it themselves.
  const double d = num(v, std::nan(""));
  if (std::isnan(d)) return std::nullopt;
  return d;
}

std::string price_text(const std::optional<double>& v) { return v ? pyfmt::float_repr(*v) : std::string("None"); }

// Touches no router member, so it can still build an answer after an await has found the router
// gone.
json refusal(bool ok, const std::string& reason, const std::string& error, const std::string& group) {
  json j = json::object();
  j["ok"] = ok;
  j["reason"] = reason;
  j["error"] = error;
  j["route"] = ROUTE_NT;
  j["group"] = group;
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------
// Group queries

std::vector<const RoutedOrder*> Router::group_orders(const std::string& group) const {
  // The pointers lead into orders_, a list: they stay good while other orders come and go, but not
  // once their own order is erased. Code that awaits in between keeps the ref instead.
  std::vector<const RoutedOrder*> out;
  const std::string g = trim(group);
  // Orders without a group have an empty group text; without this exit an empty request would
  // match them.
  if (g.empty()) return out;
  for (const RoutedOrder& o : orders_)
    if (o.group == g && o.is_open()) out.push_back(&o);
  return out;
}

// Wider than group_orders(): a stale leg counts too, until a later order snapshot also lacks it
// and sets absent.
bool Router::group_at_risk(const std::string& group) const {
  const std::string g = trim(group);
  if (g.empty()) return false;
  // A stale leg may still stand at the broker: a second stop beside it would
  // over-cover the position.
  for (const RoutedOrder& o : orders_)
    if (o.group == g && (o.is_open() || (o.state == ST_STALE && !o.absent))) return true;
  return false;
}

// Takes the first open leg with role sl and a type of exactly stop; a stoplimit leg does not
// qualify. Null means check_protect() has nothing to move.
const RoutedOrder* Router::protect_stop(const std::string& group) const {
  for (const RoutedOrder* o : group_orders(group))
    if (o->role == "sl" && o->otype == "stop") return o;
  return nullptr;
}

const RoutedOrder* Router::unknown_stop(const std::string& group) const {
  const std::string g = trim(group);
  if (g.empty()) return nullptr;
  for (const RoutedOrder& o : orders_)
    if (o.group == g && o.role == "sl" && o.otype == "stop" && o.state == ST_STALE && !o.absent &&
        !knows_orders(o.account))
      return &o;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Protective moves

Check Router::check_protect(const std::string& group, const json& new_stop, const json& qty_in,
                            std::optional<int64_t> now) {
  const int64_t t = at(now);
  const RoutedOrder* leg = protect_stop(group);
  // The leg comes first because the account for the command check is taken from it.
  if (!leg) return Check::fail(R_PROTECT, fill("no working stop leg for group '%s'.", {trim(group)}));
  if (Check c = check_command(leg->account, t); !c.ok) return c;
  // An order first seen through a report is external. It is accepted when it carries the
  // protective name prefix; otherwise it may be one placed by hand at the platform and is left
  // alone.
  if (leg->external && !leg->oname.starts_with(PROTECT_PREFIX))
    return Check::fail(R_PROTECT, fill("order %s was not placed by this server.", {leg->ref}));
  if (!leg->reduce_only) return Check::fail(R_PROTECT, fill("order %s is not reduce-only.", {leg->ref}));
  const auto stop = price_in(new_stop);
  if (!stop) return Check::fail(R_PROTECT, "the new stop is not a number.");
  if (!std::isfinite(*stop) || *stop <= 0) return Check::fail(R_PROTECT, "the new stop has to be a positive price.");
  // A null quantity becomes 0 and is refused below, so leaving it out does not mean "keep the
  // present quantity".
  const int64_t qty = qty_in.is_null() ? 0 : whole(qty_in);
  if (qty <= 0) return Check::fail(R_PROTECT, "a protective move needs a quantity.");
  if (qty > leg->remaining())
    return Check::fail(R_PROTECT, fill("a protective move never raises the quantity (%d > %d).",
                                       {num_text(qty), num_text(leg->remaining())}));
  // Above 0 is long, below 0 short. On a flat position a triggered stop would open a new one,
  // hence the refusal.
  const int64_t pos = position_qty(leg->account, leg->symbol);
  if (pos == 0)
    return Check::fail(R_PROTECT, fill("position in %s is flat - the stop is cancelled, not moved.", {leg->symbol}));
  // A short of 2 is held as -2 and compared as 2, so a stop for 3 is refused: its third contract
  // would turn the position round when filled.
  if (qty > std::abs(pos))
    return Check::fail(R_PROTECT, fill("a protective move never covers more than the position (%d > %d).",
                                       {num_text(qty), num_text(std::abs(pos))}));
  const bool is_long = pos > 0;
  if (leg->side != (is_long ? "sell" : "buy"))
    return Check::fail(R_PROTECT, fill("order %s stands on the same side as the position.", {leg->ref}));
  if (leg->stop) {
    // Tighter means up for a long and down for a short. With a long's stop at 100, 101 passes
    // while 99 and 100 itself are refused; TICK_EPS keeps a rounding difference from passing as a
    // move.
    const bool tighter = is_long ? *stop > *leg->stop + TICK_EPS : *stop < *leg->stop - TICK_EPS;
    if (!tighter)
      return Check::fail(R_PROTECT, fill("a protective move only ever tightens: %s is not tighter than the confirmed %s.",
                                         {pyfmt::float_repr(*stop), pyfmt::float_repr(*leg->stop)}));
  }
  return Check::pass();
}

// Sliding window: times older than RATE_WINDOW_MS drop off the front and the rest is counted
// against the limit. Nothing is recorded here; move_protect() adds a time once the bridge has
// accepted, so refused and failed moves use up no allowance.
bool Router::protect_rate_ok(int64_t now) {
  while (!protect_at_.empty() && protect_at_.front() < now - RATE_WINDOW_MS) protect_at_.pop_front();
  int64_t limit = 0;
  const json v = settings_.get("max_protect_moves_per_min");
  // Fractions are cut off: 2.9 allows 2 moves, while 0.5 becomes 0 and takes the default.
  if (v.is_number_integer()) limit = v.get<int64_t>();
  else if (v.is_number_float() && std::isfinite(v.get<double>())) limit = static_cast<int64_t>(v.get<double>());
  if (limit <= 0) limit = PROTECT_MOVES_DEFAULT;
  return static_cast<int64_t>(protect_at_.size()) < limit;
}

tasks::Task<json> Router::move_protect(std::string group_in, json new_stop, json qty_in, std::optional<int64_t> now) {
  const int64_t t = at(now);
  // This shared flag outlives the router, which may be destroyed while the coroutine is suspended;
  // it is read on waking, before any member is used.
  auto alive = alive_;
  const std::string group = trim(group_in);
  // Looked up ahead of the check so that a refusal can be audited with its account and symbol.
  const RoutedOrder* leg = protect_stop(group);
  if (Check c = check_protect(group, new_stop, qty_in, t); !c.ok) {
    AuditRow row;
    row.action = "protect";
    row.ok = false;
    if (leg) {
      row.account = leg->account;
      row.symbol = leg->symbol;
    }
    row.ref = group;
    row.reason = c.reason;
    row.detail = c.error;
    audit(std::move(row), t);
    co_return refusal(false, c.reason, c.error, group);
  }
  // The optional holds a value here because check_protect() passed the same input as a finite,
  // positive price.
  const double stop = *price_in(new_stop);
  const int64_t qty = whole(qty_in);
  // A non-empty text holds the move back. That is logged but not audited, and has its own reason
  // code so a caller can tell it from a refused move.
  if (std::string skip = book_skip(*leg, stop, t); !skip.empty()) {
    log::get("qzv.protect")->info("protect {}: {}", group, skip);
    co_return refusal(false, R_PROTECT_SKIP, skip, group);
  }
  // Apart from the order rate: a lively trailing stop never uses up the orders
  // a user needs to close the position.
  if (!protect_rate_ok(t)) {
    json j = json::object();
    j["ok"] = false;
    j["reason"] = R_PROTECT_RATE;
    j["group"] = group;
    j["error"] = "too many protective moves in the last minute - this move is skipped, the stop stays where it is.";
    co_return j;
  }
  // Copied before the await: reports handled meanwhile can erase the leg or change its price, so
  // afterwards it is looked up again by ref.
  const std::string ref = leg->ref;
  const std::optional<double> old = leg->stop;
  AuditRow row = detail::order_audit_row(*leg, "protect", false);
  row.ok = true;
  row.qty = qty;
  row.stop_price = stop;
  row.detail = fill("about to move stop %s -> %s", {price_text(old), pyfmt::float_repr(stop)});
  // Written before the command goes out, so the attempt stays on record even if no answer returns.
  audit(row, t);
  const std::string cref = new_ref('t');
  json cmd = json::object();
  cmd["cmd"] = "change";
  cmd["ref"] = cref;
  cmd["limit"] = 0.0;
  cmd["stop"] = stop;
  cmd["qty"] = qty;
  cmd["account"] = leg->account;
  cmd["id"] = id_or_ref(*leg);
  cmd["obo"] = PROTECT_OBO;
  auto pending = command(std::move(cmd), cref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return refusal(false, R_SEND, "the server is shutting down", group);
  row.ref = cref;
  if (!res.ok) {
    row.ok = false;
    row.reason = res.reason;
    row.detail = res.error;
    audit(row, t);
    co_return refusal(false, res.reason, res.error, group);
  }
  // Null when the leg was removed during the wait. Storing the price at once matters for the next
  // check: after a long's stop went from 100 to 101, a request for 100.5 is already refused.
  if (RoutedOrder* o = find_mut(ref)) {
    o->stop = stop;  // without waiting for the report
    o->updated = t;
  }
  protect_at_.push_back(t);
  row.detail = fill("stop moved %s -> %s", {price_text(old), pyfmt::float_repr(stop)});
  audit(row, t);
  json j = json::object();
  j["ok"] = true;
  j["route"] = ROUTE_NT;
  j["group"] = group;
  j["stop"] = stop;
  co_return j;
}

// ---------------------------------------------------------------------------
// Brackets

tasks::Task<json> Router::submit_bracket(std::string account, std::string contract, std::string side_in, json qty_in,
                                         std::string group_in, json stop_in, json target_in,
                                         std::optional<int64_t> now) {
  // The legs are entered as pending orders, one command is sent for the group, and their reports
  // then tell placed, waiting and refused legs apart. The side is that of the closing orders: sell
  // protects a long, as check_protect() expects later.
  const int64_t t = at(now);
  auto alive = alive_;
  const std::string name = account_of(account);
  const std::string sym = trim(contract);
  const std::string side = pyfmt::lower_ascii(trim(side_in));
  const int64_t qty = whole(qty_in);
  const std::string group = trim(group_in);
  AuditRow row;
  row.account = name;
  row.symbol = sym;
  row.side = side;
  row.qty = std::max<int64_t>(qty, 0);
  if (Check c = check_command(name, t); !c.ok) co_return reject(c.reason, c.error, row);
  if ((side != "buy" && side != "sell") || qty <= 0 || sym.empty() || group.empty())
    co_return reject(R_INPUT, "A bracket needs a side, a quantity, a contract and a group.", row);
  // An unreadable or negative price turns into 0, which means that leg is not wanted; the flags
  // below drop infinity as well. A stop of 0 with a target of 110 asks for a target alone.
  const double stop = std::max(price_in(stop_in).value_or(0.0), 0.0);
  const double target = std::max(price_in(target_in).value_or(0.0), 0.0);
  const bool has_stop = std::isfinite(stop) && stop > 0, has_target = std::isfinite(target) && target > 0;
  if (!has_stop && !has_target) co_return reject(R_INPUT, "A bracket needs a stop price, a target price or both.", row);
  if (!bridge_can_protect(name)) co_return reject(R_BRIDGE_VERSION, bridge_protect_reason(name), row);
  const json cap = capabilities(name);
  // A capability that is not listed reads as false, so an account that says nothing about brackets
  // is refused.
  if (has_stop && has_target && !cap.value("bracket", false)) {
    const std::string why = cap.value("reason", std::string());
    co_return reject(R_INPUT, why.empty() ? fill("Account '%s' cannot hold a bracket.", {name}) : why, row);
  }
  // True when exactly one leg is asked for, so a lone target goes by stopOnly as well.
  if (has_stop != has_target && !cap.value("stopOnly", false)) {
    std::string why = cap.value("stopReason", std::string());
    if (why.empty()) why = cap.value("reason", std::string());
    co_return reject(R_INPUT, why.empty() ? fill("Account '%s' cannot hold a protective stop.", {name}) : why, row);
  }
  // Compared only when the position is known and not flat. Holding 2, a bracket for 3 is refused;
  // with 0 held it goes through.
  const int64_t held = std::abs(position_qty(name, sym));
  if (position_known(name, sym) && held != 0 && held < qty)
    co_return reject(R_PROTECT, fill("a bracket never covers more than the position (%d > %d).",
                                     {num_text(qty), num_text(held)}),
                     row);
  // Both refs are made and sent even for a single leg, but only the wanted legs are entered in
  // orders_.
  const std::string sl_ref = new_ref('p'), tp_ref = new_ref('p');
  const bool live = is_live(name);
  std::vector<std::string> legs;
  // Enters a leg before anything is sent, so that a quick report finds its order by ref instead of
  // creating an external one. The protective name lets echo_owner() match a report that has no
  // ref.
  auto make_leg = [&](const std::string& ref, const std::string& role) {
    RoutedOrder o;
    o.ref = ref;
    o.account = name;
    o.symbol = sym;
    o.side = side;
    o.otype = role == "sl" ? "stop" : "limit";
    if (role == "sl") o.stop = stop;
    else o.limit = target;
    o.qty = qty;
    o.tif = "gtc";
    o.oco = group;
    o.group = group;
    o.role = role;
    o.label = o.oname = protect_name(group, role);
    o.reduce_only = true;
    o.live = live;
    o.created = o.updated = t;
    o.state = std::string(ST_PENDING);
    orders_.push_back(std::move(o));
    legs.push_back(ref);
  };
  if (has_stop) make_leg(sl_ref, "sl");
  if (has_target) make_leg(tp_ref, "tp");
  prune();
  row.action = "bracket";
  row.ok = true;
  row.live = live;
  row.otype = "";
  if (has_target) row.limit_price = target;
  if (has_stop) row.stop_price = stop;
  row.ref = group;
  row.detail = fill("about to send group=%s legs=%d", {group, num_text(static_cast<int64_t>(legs.size()))});
  audit(row, t);

  const std::string cref = new_ref('b');
  // The legs' first reports wake the wait through the receipt-wait table.
  std::vector<std::shared_ptr<Waiter>> leg_waits;
  // Registered before the send: a leg's report can arrive while the command itself is still
  // awaited, and its wake would otherwise find no one waiting.
  for (const std::string& r : legs) leg_waits.push_back(add_waiter(r));
  // Takes the waiters out of the table on whichever co_return is used. It refers to legs and
  // leg_waits, which are declared earlier and so outlive it.
  struct Unregister {
    Router* r;
    std::shared_ptr<bool> alive;
    const std::vector<std::string>& refs;
    const std::vector<std::shared_ptr<Waiter>>& waits;
    ~Unregister() {
      if (!*alive) return;
      for (size_t i = 0; i < refs.size(); ++i) r->drop_waiter(refs[i], waits[i]);
    }
  } unregister{this, alive, legs, leg_waits};
  // The command and its legs share one receipt_timeout_s. If that were 5 s and the command took 2,
  // the first leg could wait 3 and the second whatever is left.
  const double start = mono_now();
  json cmd = json::object();
  cmd["cmd"] = "bracket";
  cmd["ref"] = cref;
  cmd["qty"] = qty;
  cmd["slPrice"] = has_stop ? stop : 0.0;
  cmd["tpPrice"] = has_target ? target : 0.0;
  cmd["account"] = name;
  cmd["symbol"] = sym;
  cmd["action"] = side;
  cmd["tif"] = "gtc";
  cmd["group"] = group;
  cmd["slRef"] = sl_ref;
  cmd["tpRef"] = tp_ref;
  cmd["slName"] = protect_name(group, "sl");
  cmd["tpName"] = protect_name(group, "tp");
  cmd["obo"] = PROTECT_OBO;
  auto pending = command(std::move(cmd), cref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return refusal(false, R_SEND, "the server is shutting down", group);
  if (res.ok) {
    for (size_t i = 0; i < legs.size(); ++i) {
      const double left = receipt_timeout_s - (mono_now() - start);
      if (left <= 0) break;
      auto waiting = await_order(legs[i], leg_waits[i], left);
      co_await std::move(waiting);
      if (!*alive) co_return refusal(false, R_SEND, "the server is shutting down", group);
    }
  }
  json answer = json::object();
  answer["route"] = ROUTE_NT;
  answer["account"] = name;
  answer["group"] = group;
  if (!res.ok) {
    for (const std::string& r : legs)
      if (RoutedOrder* o = find_mut(r)) {
        o->state = std::string(ST_REJECTED);
        o->msg = res.error;
        o->updated = t;
      }
    row.ok = false;
    row.reason = res.reason;
    row.detail = res.error;
    audit(row, t);
    answer["ok"] = false;
    answer["reason"] = res.reason;
    answer["error"] = res.error;
    answer["placed"] = 0;
    answer["pending"] = 0;
    co_return answer;
  }
  // Rejected and cancelled legs raise neither count, nor does a leg that is no longer in orders_.
  int64_t placed = 0, waiting_legs = 0;
  std::string first_msg;
  for (const std::string& r : legs) {
    RoutedOrder* o = find_mut(r);
    if (!o) continue;
    // The wait ended without a state for this leg. Unconfirmed keeps it apart from a refusal,
    // since it may yet stand at the broker.
    if (o->state == ST_PENDING) {
      o->state = std::string(ST_UNCONFIRMED);
      o->updated = t;
    }
    if (leg_placed(*o)) ++placed;
    else if (o->state != ST_REJECTED && o->state != ST_CANCELLED) ++waiting_legs;
    if (first_msg.empty() && !o->msg.empty()) first_msg = o->msg;
  }
  answer["legs"] = json::array();
  for (const std::string& r : legs) answer["legs"].push_back(r);
  // One leg placed and the other refused does not come here: that answers ok with placed 1 and
  // pending 0, so a caller has to compare the counts with the legs.
  if (placed == 0 && waiting_legs == 0) {
    const std::string why = first_msg.empty() ? fill("%s refused every leg of the bracket.", {named_platform(name)})
                                              : first_msg;
    row.ok = false;
    row.reason = R_REFUSED;
    row.detail = why;
    audit(row, t);
    answer["ok"] = false;
    answer["reason"] = R_REFUSED;
    answer["error"] = why;
    answer["placed"] = 0;
    answer["pending"] = 0;
    co_return answer;
  }
  const int64_t count = res.count.value_or(static_cast<int64_t>(legs.size()));
  row.detail = fill("submitted legs=%s placed=%d pending=%d", {num_text(count), num_text(placed), num_text(waiting_legs)});
  audit(row, t);
  answer["ok"] = true;
  answer["count"] = count;
  answer["placed"] = placed;
  answer["pending"] = waiting_legs;
  co_return answer;
}

// ---------------------------------------------------------------------------
// Group cancel

tasks::Task<json> Router::cancel_group(std::string group_in, std::string text, std::optional<int64_t> now) {
  const int64_t t = at(now);
  auto alive = alive_;
  const std::string group = trim(group_in);
  std::vector<std::string> legs;
  // Refs rather than pointers, since orders can be erased during the await.
  for (const RoutedOrder* o : group_orders(group)) legs.push_back(o->ref);
  // Without an open leg the command still goes out, to the selected account, so the bridge can
  // look for group orders this server does not hold.
  const RoutedOrder* first = legs.empty() ? nullptr : find(legs.front());
  const std::string account = first ? first->account : selected_account_;
  AuditRow row;
  row.account = account;
  row.ref = group;
  if (Check c = check_command(account, t); !c.ok) co_return reject(c.reason, c.error, row);
  if (group.empty()) co_return reject(R_INPUT, "A group is needed.", row);
  if (first) row.symbol = first->symbol;
  // Marked before the send and set to the result afterwards, so a failed command leaves no leg
  // looking as if its cancel were under way.
  for (const std::string& r : legs)
    if (RoutedOrder* o = find_mut(r)) o->cancel_requested = true;
  const std::string cref = new_ref('g');
  json cmd = json::object();
  cmd["cmd"] = "cancelgroup";
  cmd["ref"] = cref;
  cmd["account"] = account;
  cmd["group"] = group;
  cmd["obo"] = PROTECT_OBO;
  auto pending = command(std::move(cmd), cref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return refusal(false, R_SEND, "the server is shutting down", group);
  for (const std::string& r : legs)
    if (RoutedOrder* o = find_mut(r)) o->cancel_requested = res.ok;
  row.action = "cancelgroup";
  row.ok = res.ok;
  row.reason = res.reason;
  row.detail = !text.empty() ? text : fill("cancelled=%s", {res.count ? num_text(*res.count) : std::string("None")});
  if (!res.ok) {
    audit(row, t);
    co_return refusal(false, res.reason, res.error, group);
  }
  std::vector<std::string> still;
  for (const std::string& r : legs)
    if (const RoutedOrder* o = find(r); o && o->at_risk()) still.push_back(r);
  // A missing count does not lead here: it says nothing, whereas 0 contradicts the legs still
  // held.
  if (!still.empty() && res.count && *res.count == 0) {
    // The bridge found nothing to cancel while this server still holds legs open.
    const std::string platform = named_platform(account);
    std::string message;
    for (const std::string& r : legs)
      if (RoutedOrder* o = find_mut(r)) o->cancel_requested = false;
    if (bridge_can_cancel_lone(account)) {
      for (const std::string& r : still) {
        RoutedOrder* o = find_mut(r);
        if (!o) continue;
        // A leg updated within the grace period keeps its state, as it may be newer than the
        // answer. With a grace of 2000 ms and t at 10000, a leg last updated at 8000 turns stale
        // and one at 8001 does not.
        if (o->is_open() && o->updated <= t - SNAPSHOT_GRACE_MS) {
          o->state = std::string(ST_STALE);
          o->msg = fill("%s holds no working order of group %s - this station no longer knows whether it exists",
                        {platform, group});
          o->updated = t;
        }
        // Legs too fresh to turn stale get a due time as well. apply_order() erases the entry as
        // soon as a report on that order arrives.
        reconcile_[r] = t + SNAPSHOT_GRACE_MS;
      }
      message = fill("%s holds no working order of group %s, while this station still held %d as open - re-reading "
                     "%s's order list",
                     {platform, group, num_text(static_cast<int64_t>(still.size())), platform});
    } else if (platform == "NinjaTrader") {
      message = fill("NinjaTrader cancelled nothing for group %s although %d protective order(s) are open - recompile "
                     "the AddOn (F5) so it also matches by protective name, then cancel the stop by hand",
                     {group, num_text(static_cast<int64_t>(still.size()))});
    } else {
      message = fill("%s cancelled nothing for group %s although %d protective order(s) are open - cancel the stop by "
                     "hand",
                     {platform, group, num_text(static_cast<int64_t>(still.size()))});
    }
    row.ok = false;
    row.reason = R_PROTECT_ORPHAN;
    row.detail = message;
    audit(row, t);
    json j = refusal(false, R_PROTECT_ORPHAN, message, group);
    j["count"] = 0;
    co_return j;
  }
  audit(row, t);
  json j = json::object();
  j["ok"] = true;
  j["route"] = ROUTE_NT;
  j["group"] = group;
  // Null tells the caller that the bridge gave no count, which is not the same as 0.
  j["count"] = res.count ? json(*res.count) : json(nullptr);
  co_return j;
}

}  // namespace qzv::broker
