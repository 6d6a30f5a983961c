// Getting out of positions on a bridge account: the flatten of one position, the
// exit latch and the takeover marks that tell a running exit that a Close or
// PANIC came after it, the clean-up of the orders left behind after a flatten
// with its wait for "flat", the late clean-up of orders that had to stay, and
// the emergency stop over every account where risk can lie.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {

namespace asio = boost::asio;

namespace {

using detail::exit_key;
using detail::fill;
using detail::gone;
using detail::id_or_ref;
using detail::num_text;
using detail::trim;

// An absent price reads as 0.0 here, so an order without a stop has the same shape as one whose
// stop is 0.0. Rounding to nine decimals keeps float noise from passing for a price change.
double round9(const std::optional<double>& v) { return v ? pyfmt::round_to(*v, 9) : 0.0; }

// The snapshot that late_keep stores and late_check compares later. It includes the filled
// quantity, so a partial fill changes the shape just as a moved price does.
LateRecord::Shape shape_of(const RoutedOrder& o) {
  return {o.qty, o.filled, round9(o.stop), round9(o.limit), o.side, o.otype};
}

// Reads a takeover mark that travelled through JSON: 7 and 7.0 both give 7, while 7.5, a string or
// null give nothing. taken_over treats "nothing" as not taken over.
std::optional<int64_t> mark_of(const json& mark) {
  if (mark.is_number_integer()) return mark.get<int64_t>();
  if (mark.is_number_float()) {
    const double v = mark.get<double>();
    // Infinity equals its own trunc, so the finite test has to rule it out before the cast to an
    // integer.
    if (std::isfinite(v) && std::trunc(v) == v) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// Zero, negative and NaN seconds all become a wait of zero, because none of them passes the "> 0"
// test.
tasks::Task<void> pause(double seconds) {
  auto waiting = tasks::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
  co_await std::move(waiting);
}

}  // namespace

// ---------------------------------------------------------------------------
// Flatten

void Router::stamp_takeover(const std::string& account, const std::string& contract) {
  // One counter numbers the stamps of every position and of PANIC, so any two marks can be
  // compared. An exit that began at 4 is overtaken when a Close writes 5 here.
  takeover_[exit_key(account, contract)] = ++takeover_seq_;
}

// Sends one flatten command, waits for its receipt, then marks the orders, writes the audit row
// and builds the answer. The takeover stamp set before the send is not taken back when the command
// is refused, so a running exit still yields to this Close.
tasks::Task<json> Router::flatten(std::string contract, std::string /*broker*/, std::string account,
                                  std::optional<int64_t> now) {
  const int64_t t = at(now);
  // The router may be gone when this coroutine resumes. The local copy of the flag survives that,
  // and it must be tested after each co_await before a member is touched.
  auto alive = alive_;
  const std::string name = account_of(account);
  const std::string sym = trim(contract);
  AuditRow row;
  row.account = name;
  row.symbol = sym;
  if (Check c = check_command(name, t); !c.ok) co_return reject(c.reason, c.error, std::move(row));
  if (sym.empty()) co_return reject(R_INPUT, "Flatten needs a contract.", std::move(row));
  // Refs are collected rather than pointers, because the order list can change while the command
  // is under way. Only orders open before the send are marked afterwards.
  std::vector<std::string> refs;
  for (const RoutedOrder* o : open_orders(name, sym)) refs.push_back(o->ref);
  // Before anything is sent: a running exit must see this Close.
  stamp_takeover(name, sym);
  const std::string ref = new_ref('f');
  auto pending = command(detail::position_command("flatten", ref, name, sym), ref);
  const CommandResult res = co_await std::move(pending);
  if (!*alive) co_return detail::shutting_down();
  // On the NinjaTrader port the platform's flatten cancels the position's orders itself.
  mark_cancel(refs, res.ok, t);
  row.action = "flatten";
  row.ok = res.ok;
  row.live = is_live(name);
  row.ref = ref;
  row.reason = res.reason;
  // The position is read after the receipt and shows what is known at that moment, so it can still
  // be the old quantity. A receipt without a count is written as "closed=?", which keeps it apart
  // from zero.
  row.detail = res.ok ? fill("orders=%d pos=%d closed=%s",
                             {num_text(static_cast<int64_t>(refs.size())), num_text(position_qty(name, sym)),
                              res.count ? num_text(*res.count) : std::string("?")})
                      : res.error;
  audit(row, t);
  json j = result(name, sym, nullptr, res.ok ? static_cast<int64_t>(refs.size()) : 0, t);
  if (res.count) j["closed"] = *res.count;
  if (!res.ok) {
    j["ok"] = false;
    j["reason"] = res.reason;
    j["error"] = res.error;
  }
  co_return j;
}

// ---------------------------------------------------------------------------
// Exit latch and takeover marks

std::optional<int64_t> Router::exit_begin(const std::string& account, const std::string& contract) {
  // A failed insert means that an exit already runs for this position, and the caller gets no
  // mark. Otherwise the current counter is the mark, so only a Close or PANIC stamped from now on
  // counts against this exit.
  if (!exits_.insert(exit_key(account, contract)).second) return std::nullopt;
  return takeover_seq_;
}

// Has to follow each successful exit_begin, or the position stays latched and further exits are
// turned away. The takeover marks are left as they are.
void Router::exit_end(const std::string& account, const std::string& contract) {
  exits_.erase(exit_key(account, contract));
}

// Compares the mark with the later of the last PANIC and the last Close of this position. With
// PANIC at 3 and Close at 5, a mark of 5 is not overtaken, since the test is strict; the next
// Close writes at least 6, and then it is.
bool Router::taken_over(const std::string& account, const std::string& contract, const json& mark) const {
  const auto m = mark_of(mark);
  if (!m) return false;
  int64_t last = takeover_all_;
  if (auto it = takeover_.find(exit_key(account, contract)); it != takeover_.end()) last = std::max(last, it->second);
  return last > *m;
}

// Has to be taken before the flatten, whose receipt changes the cancel flags. cancel_after_flatten
// gets this map back to restore the flags of orders that nobody cancels.
std::map<std::string, bool> Router::cancel_marks(const std::string& account, const std::string& contract) const {
  std::map<std::string, bool> out;
  for (const RoutedOrder* o : open_orders(account_of(account), trim(contract))) out[o->ref] = o->cancel_requested;
  return out;
}

// ---------------------------------------------------------------------------
// Clean-up after a flatten

bool Router::leaves_standing(const std::string& account) const {
  // Decides whether the clean-up itself has to cancel what a flatten leaves behind. An empty
  // bridge name or a failed lookup counts as no.
  try {
    const std::string b = bridge_of(account);
    return !b.empty() && b != "nt8";
  } catch (const std::exception&) {
    return false;
  }
}

// Collects the dragged order first, then the open orders of the same account that share its group
// or OCO id. With counter set, orders of the same contract and side join as well, since they would
// reduce the same position.
std::vector<std::string> Router::exit_family(const RoutedOrder& d, bool counter) const {
  std::vector<std::string> out{d.ref};
  for (const RoutedOrder& o : orders_) {
    if (&o == &d || !o.is_open() || o.account != d.account) continue;
    // Empty ids must not match each other, or all orders without a group would count as one
    // family.
    const bool kin = (!d.group.empty() && o.group == d.group) || (!d.oco.empty() && o.oco == d.oco);
    const bool beside = counter && o.symbol == d.symbol && o.side == d.side;
    if (kin || beside) out.push_back(o.ref);
  }
  return out;
}

// A quantity of zero is not enough: the position must also be known, because callers cancel
// protective orders on the strength of this answer.
bool Router::flat_now(const std::string& account, const std::string& contract) const {
  try {
    return position_known(account, contract) && position_qty(account, contract) == 0;
  } catch (const std::exception&) {
    return false;  // in doubt the position is open
  }
}

json Router::kept_answer(const RoutedOrder& d, const std::vector<std::string>& legs, bool standing,
                         const std::map<std::string, bool>& marks, int64_t since, std::optional<int64_t> pos_before) {
  const std::string account = d.account, symbol = d.symbol;
  // If a Close or PANIC came after since, the cancel flags belong to that command and must not be
  // reset here.
  if (standing && !marks.empty() && !taken_over(account, symbol, json(since))) {
    // Nobody cancels these orders now: they get back the mark from before.
    for (const RoutedOrder* o : open_orders(account, symbol))
      if (auto it = marks.find(o->ref); it != marks.end()) const_cast<RoutedOrder*>(o)->cancel_requested = it->second;
  }
  std::vector<std::string> kept;
  for (const std::string& r : legs)
    if (const RoutedOrder* o = find(r); o && o->is_open() && !gone(*o)) kept.push_back(r);
  // On a standing bridge the count stays 0, as nothing was cancelled. Elsewhere the platform's own
  // cancels are counted over the orders known before the flatten, or over the legs when no marks
  // were passed.
  int64_t cancelled = 0;
  if (!standing) {
    std::vector<std::string> counted;
    if (marks.empty()) counted = legs;
    else
      for (const auto& [r, m] : marks) counted.push_back(r);
    for (const std::string& r : counted)
      if (const RoutedOrder* o = find(r); o && (o->state == ST_CANCELLED || detail::being_cancelled(*o))) ++cancelled;
  }
  const bool known = position_known(account, symbol);
  json j = json::object();
  j["ok"] = false;
  j["flat"] = false;
  j["sent"] = 0;
  j["left"] = static_cast<int64_t>(kept.size());
  j["kept"] = detail::strings_json(kept);
  j["legs"] = detail::strings_json(legs);
  j["known"] = known;
  // Null means that the position is unknown, which a reader must not take for a held quantity of
  // 0.
  j["held"] = known ? json(position_qty(account, symbol)) : json(nullptr);
  j["cancelled"] = cancelled;
  late_keep(account, symbol, kept, pos_before, since);
  return j;
}

// Runs in up to three steps: on nt8 a short grace for the platform's own cancels, on nt8 and
// standing bridges a wait for "flat", then the cancels. If "flat" does not come in time, no cancel
// is sent and kept_answer leaves a late record.
tasks::Task<json> Router::cancel_after_flatten(std::string dragged, std::string text, std::optional<int64_t> now,
                                               std::map<std::string, bool> marks, std::optional<int64_t> pos_before,
                                               std::optional<std::set<std::string>> allowed) {
  const int64_t t = at(now);
  auto alive = alive_;
  // late_start needs an executor to spawn its job from plain, non-coroutine code, and it does
  // nothing until one has been stored here.
  loop_ = co_await asio::this_coro::executor;
  const RoutedOrder* d = find(dragged);
  if (!d) co_return reject(R_UNKNOWN_ORDER, fill("Order %s not found.", {trim(dragged)}), AuditRow{});
  // These copies replace d from here on. After a wait the order is looked up again by ref, since
  // the pointer may no longer be good.
  const std::string dref = d->ref, account = d->account, symbol = d->symbol;
  const bool standing = leaves_standing(account);
  std::vector<std::string> legs = exit_family(*d, standing);
  // The caller's list narrows the family, but the dragged order itself always stays in it.
  if (allowed)
    std::erase_if(legs, [&](const std::string& r) { return r != dref && !allowed->count(r); });
  // The budget starts before the nt8 grace, so time spent there shortens the wait for "flat".
  const double deadline = mono_now() + receipt_timeout_s;
  // Taken after the preceding flatten has set its own stamp, so that flatten is not mistaken for a
  // takeover. Only a later Close or PANIC exceeds this number.
  const int64_t since = takeover_seq_;
  std::string bridge;
  try {
    bridge = bridge_of(account);
  } catch (const std::exception&) {
    bridge.clear();
  }
  const bool nt = bridge == "nt8";

  if (nt) {
    // The platform's flatten cancels the orders itself; give its cancels a moment.
    auto w = std::make_shared<Waiter>();
    detail::OrderWatchScope scope(
        alive, [this](const std::string& r, const std::shared_ptr<Waiter>& x) { unwatch_order(r, x); }, w);
    for (const std::string& r : legs) {
      watch_order(r, w);
      scope.add(r);
    }
    const double grace_end = mono_now() + flatten_grace_s;
    while (true) {
      // Reset before the orders are read. A report that wakes the waiter after the reading is then
      // still seen by the next wait.
      w->woken = false;
      bool settled = true;
      for (const std::string& r : legs)
        if (const RoutedOrder* o = find(r); o && o->is_open() && !gone(*o) && !detail::being_cancelled(*o))
          settled = false;
      if (settled) break;
      const double left = grace_end - mono_now();
      if (left <= 0) break;
      auto waiting = wait_on(w, left);
      co_await std::move(waiting);
      if (!*alive) co_return detail::shutting_down();
    }
  }
  if (nt || standing) {
    // No cancel before the position is reported flat: its orders are its protection.
    while (!flat_now(account, symbol)) {
      const double left = deadline - mono_now();
      if (left <= 0) break;
      auto sleeping = pause(std::min(flat_poll_s, left));
      co_await std::move(sleeping);
      if (!*alive) co_return detail::shutting_down();
    }
    // The loop above ends on "flat" as well as on the deadline, so the position is asked once more
    // to tell the two apart.
    if (!flat_now(account, symbol)) {
      const RoutedOrder* cur = find(dref);
      if (!cur) co_return json{{"ok", false}, {"flat", false}, {"sent", 0}, {"left", 0}, {"kept", json::array()},
                               {"legs", detail::strings_json(legs)}};
      co_return kept_answer(*cur, legs, standing, marks, since, pos_before);
    }
  }

  int64_t sent = 0;
  std::set<std::string> failed, groups;
  for (const std::string& r : legs) {
    const RoutedOrder* o = find(r);
    // Checked afresh for each leg, because an earlier cancel in this loop may already have taken
    // it along.
    if (!o || !o->is_open() || gone(*o) || detail::being_cancelled(*o)) continue;
    if (!o->group.empty()) {
      const std::string group = o->group;
      // The group is noted before the send, so its other legs are skipped whatever the answer.
      // With s1 and t1 in g1, one command goes out and sent rises by 1.
      if (!groups.insert(group).second) continue;
      auto pending = cancel_group(group, text, t);
      const json a = co_await std::move(pending);
      if (!*alive) co_return detail::shutting_down();
      if (a.value("ok", false)) ++sent;
      else
        for (const std::string& x : legs)
          if (const RoutedOrder* leg = find(x); leg && leg->group == group) failed.insert(x);
    } else {
      auto pending = cancel_one(r, t);
      const json a = co_await std::move(pending);
      if (!*alive) co_return detail::shutting_down();
      if (a.value("ok", false)) ++sent;
      else failed.insert(r);
    }
  }
  // A failed cancel counts as left only while the order is still open; one that filled or vanished
  // in the meantime does no harm to the result.
  int64_t left = 0;
  for (const std::string& r : failed)
    if (const RoutedOrder* o = find(r); o && o->is_open() && !gone(*o)) ++left;
  json j = json::object();
  j["ok"] = left == 0;
  j["sent"] = sent;
  j["left"] = left;
  j["legs"] = detail::strings_json(legs);
  if (standing) {
    try {
      for (const RoutedOrder* o : open_orders(account, symbol)) {
        // The flatten flagged every open order of the contract, but only the legs are cancelled
        // here. The others get their earlier flag back.
        if (std::find(legs.begin(), legs.end(), o->ref) != legs.end()) continue;
        if (auto it = marks.find(o->ref); it != marks.end()) const_cast<RoutedOrder*>(o)->cancel_requested = it->second;
      }
      int64_t cancelled = 0;
      for (const std::string& r : legs) {
        const RoutedOrder* o = find(r);
        // A leg counts as cancelled unless it filled or its cancel failed while it is still open.
        // Of three legs with one filled and one refused but open, the count is 1.
        const bool failed_open = failed.count(r) && o && o->is_open();
        if (!failed_open && !(o && o->state == ST_FILLED)) ++cancelled;
      }
      j["cancelled"] = cancelled;
    } catch (const std::exception&) {
      // no count then
    }
  }
  co_return j;
}

// ---------------------------------------------------------------------------
// Late clean-up

void Router::late_keep(const std::string& account, const std::string& contract, const std::vector<std::string>& kept,
                       std::optional<int64_t> pos_before, int64_t since) {
  try {
    const std::string key = exit_key(account, contract);
    // The earlier record goes first, before any early return, so that an older exit's orders can
    // never be cancelled on behalf of this one.
    late_.erase(key);
    if (taken_over(account, contract, json(since))) return;
    const bool known = position_known(account, contract);
    const int64_t held = position_qty(account, contract);
    // A partial close means that the kept orders still protect the rest: 1 held of 3 before makes
    // no record, an unchanged 3 of 3 does.
    if (known && held != 0 && pos_before && held != *pos_before) {
      log::get("qzv.broker")
          ->info("late flat: {} ({}) partly closed ({} of {}) - the kept orders stay", contract,
                 account.empty() ? "-" : account, held, *pos_before);
      return;
    }
    LateRecord rec;
    rec.account = account;
    rec.symbol = contract;
    rec.known = known;
    if (known) rec.held = held;
    for (const std::string& r : kept) {
      const RoutedOrder* o = find(r);
      // Group legs belong to the protector.
      if (!o || !o->is_open() || gone(*o) || !o->group.empty()) continue;
      rec.orders.emplace_back(o->ref, shape_of(*o));
    }
    if (rec.orders.empty()) return;
    rec.since = since;
    rec.until = mono_now() + late_flat_s;
    late_[key] = std::move(rec);
  } catch (const std::exception&) {
    // no record then
  }
}

// A blank contract drops all records of the account, otherwise only the one with the matching key
// goes.
void Router::late_drop(const std::string& account, const std::string& contract, const std::string& reason) {
  try {
    const std::string acct = trim(account);
    const std::string key = exit_key(acct, contract);
    for (auto it = late_.begin(); it != late_.end();) {
      const bool hit = trim(contract).empty() ? it->second.account == acct : it->first == key;
      if (!hit) {
        ++it;
        continue;
      }
      log::get("qzv.broker")
          ->info("late flat: record for {} ({}) dropped - {}", it->second.symbol,
                 it->second.account.empty() ? "-" : it->second.account, reason.empty() ? "user action" : reason);
      it = late_.erase(it);
    }
  } catch (const std::exception&) {
    // ignored
  }
}

// Returns true only when a clean-up was started. False covers both a record that keeps waiting and
// one that was dropped.
bool Router::late_check(const std::string& key) {
  auto it = late_.find(key);
  if (it == late_.end()) return false;
  // A copy, because drop and the later erase destroy the map entry while its fields are still
  // needed.
  const LateRecord rec = it->second;
  auto drop = [&](const std::string& why) {
    log::get("qzv.broker")
        ->info("late flat: record for {} ({}) dropped - {}", rec.symbol, rec.account.empty() ? "-" : rec.account, why);
    late_.erase(key);
    return false;
  };
  if (mono_now() > rec.until) return drop("window over");
  if (taken_over(rec.account, rec.symbol, json(rec.since))) return drop("Close/PANIC took over");
  // A position that was never known may still be reported, so the record waits until its window
  // ends. One that was known and no longer is drops the record.
  if (!position_known(rec.account, rec.symbol)) {
    if (rec.known) return drop("position no longer known");
    return false;
  }
  const int64_t held = position_qty(rec.account, rec.symbol);
  if (held != 0) {
    // The same quantity as at the start means that the flat report is still to come. A change from
    // 1 to 2 contracts shows a new trade, whose orders must not be cancelled.
    if (rec.known && rec.held && *rec.held == held) return false;
    return drop("position changed without going flat");
  }
  std::vector<std::string> taken;
  for (const auto& [ref, shape] : rec.orders) {
    const RoutedOrder* o = find(ref);
    if (!o || !o->is_open() || gone(*o) || detail::being_cancelled(*o)) continue;
    // One changed order drops the whole record, not just itself, as it shows that somebody is
    // working with these orders again.
    if (o->state != ST_WORKING || !o->group.empty() || o->account != rec.account || o->symbol != rec.symbol ||
        !(shape_of(*o) == shape))
      return drop(fill("order %s changed", {id_or_ref(*o)}));
    taken.push_back(ref);
  }
  // Erased before the job starts, so that a second flat report cannot start a second clean-up.
  late_.erase(key);
  if (taken.empty()) return false;
  late_start(rec.account, rec.symbol, std::move(taken), rec.since);
  return true;
}

void Router::late_start(const std::string& account, const std::string& contract, std::vector<std::string> refs,
                        int64_t since) {
  if (!loop_) return;
  // Raised before the spawn and lowered in the completion handler, which also runs when the job
  // ends with an exception. The handler tests alive first, since it may run after the router is
  // gone.
  ++late_jobs_;
  auto alive = alive_;
  asio::co_spawn(*loop_, late_cleanup(account, contract, std::move(refs), since),
                 [this, alive](std::exception_ptr) {
                   if (*alive) --late_jobs_;
                 });
}

tasks::Task<void> Router::late_cleanup(std::string account, std::string contract, std::vector<std::string> refs,
                                       int64_t since) {
  auto alive = alive_;
  std::vector<std::string> sent, failed;
  try {
    for (const std::string& r : refs) {
      // Asked again before each cancel, because a Close or a new position can arrive during the
      // previous wait. The orders not yet reached then stay as they are.
      if (taken_over(account, contract, json(since)) || !flat_now(account, contract)) break;
      const RoutedOrder* o = find(r);
      if (!o || !o->is_open() || gone(*o) || detail::being_cancelled(*o)) continue;
      // The name is taken before the wait, after which the order may no longer exist.
      const std::string name = id_or_ref(*o);
      auto pending = cancel_one(r, std::nullopt);
      const json a = co_await std::move(pending);
      if (!*alive) co_return;
      (a.value("ok", false) ? sent : failed).push_back(name);
    }
  } catch (const std::exception& e) {
    log::get("qzv.broker")->warn("late flat cleanup failed: {}", e.what());
  }
  if (!*alive || (sent.empty() && failed.empty())) co_return;
  std::string text = fill("late flat report after a drag exit - cancelled the kept order(s) %s",
                          {sent.empty() ? std::string("-") : detail::joined(sent, ", ")});
  if (!failed.empty()) text += "; still working: " + detail::joined(failed, ", ");
  log::get("qzv.broker")->warn("drag exit: {} ({}) {}", contract, account.empty() ? "-" : account, text);
  AuditRow row;
  row.action = "exit";
  row.ok = failed.empty();
  row.account = account;
  row.symbol = contract;
  // This is the number of cancelled orders, not of contracts.
  row.qty = static_cast<int64_t>(sent.size());
  row.detail = text;
  audit(std::move(row));
}

void Router::late_poke(const std::string& account, const std::string& contract) {
  try {
    late_check(exit_key(account, contract));
  } catch (const std::exception&) {
    // ignored
  }
}

void Router::late_tick() {
  std::vector<std::string> keys;
  // late_check erases from the map, so the loop walks over a copy of the keys. The try inside the
  // loop keeps one failing record from stopping the rest.
  for (const auto& [key, rec] : late_) keys.push_back(key);
  for (const std::string& key : keys) {
    try {
      late_check(key);
    } catch (const std::exception&) {
      // ignored
    }
  }
}

// ---------------------------------------------------------------------------
// Panic

std::vector<std::string> Router::panic_accounts() const {
  // The set removes duplicates and sorts, which fixes the order in which panic serves the
  // accounts.
  std::set<std::string> out;
  for (const RoutedOrder& o : orders_)
    if (o.at_risk() && !o.account.empty()) out.insert(o.account);
  for (const auto& [name, by] : positions_)
    for (const auto& [contract, p] : by)
      if (p.qty != 0 && !name.empty()) out.insert(name);
  if (!selected_account_.empty() && accounts_.count(selected_account_)) out.insert(selected_account_);
  if (!armed_account_.empty() && accounts_.count(armed_account_)) out.insert(armed_account_);
  return {out.begin(), out.end()};
}

// Disarms and stamps first, then sends a cancel-all and, with flat, a flatten to each target in
// turn. The first error is the one reported, but it never ends the loop.
tasks::Task<json> Router::panic(std::string account, bool flat, std::optional<int64_t> now) {
  const int64_t t = at(now);
  auto alive = alive_;
  const std::string name = trim(account);
  std::vector<std::string> targets = panic_accounts();
  // A named account is added to those at risk; it does not limit the stop to itself.
  if (!name.empty() && std::find(targets.begin(), targets.end(), name) == targets.end()) {
    targets.push_back(name);
    std::sort(targets.begin(), targets.end());
  }
  const bool disarmed = clear_arm("panic", t);
  // The new number is higher than any mark handed out before, so every running exit on every
  // account sees itself overtaken.
  takeover_all_ = ++takeover_seq_;  // before the first command
  bool blind = false, flattened = false;
  int64_t cancelled = 0;
  std::string error, reason;
  std::vector<std::string> served;
  if (!connected()) {
    error = fill("%s is not connected.", {name.empty() ? std::string("NinjaTrader") : named_platform(name)});
    reason = R_BRIDGE;
  } else {
    // With no risk known, the commands go to every known account and the answer says so with
    // blind.
    if (targets.empty() && !accounts_.empty()) {
      for (const auto& [n, rec] : accounts_) targets.push_back(n);
      blind = true;
    }
    if (targets.empty()) {
      error = "No account known on the bridge yet - nothing was sent. Name an account to send a blind cancel.";
      reason = R_ACCOUNT;
    }
    for (const std::string& target : targets) {
      std::vector<std::string> refs;
      for (const RoutedOrder& o : orders_)
        if (o.account == target && o.at_risk()) refs.push_back(o.ref);
      const std::string cref = new_ref('p');
      auto pending = command(detail::position_command("cancelall", cref, target, ""), cref);
      const CommandResult res = co_await std::move(pending);
      if (!*alive) co_return detail::shutting_down();
      if (res.ok) {
        served.push_back(target);
        // Without a count in the receipt, the number of orders at risk known here is used instead.
        cancelled += res.count.value_or(static_cast<int64_t>(refs.size()));
        mark_cancel(refs, true, t);
      } else if (error.empty()) {
        error = fill("%s: %s", {target, res.error});
        reason = res.reason;
      }
      if (!flat) continue;
      // A refused cancel-all never holds the flatten back.
      const std::string fref = new_ref('p');
      auto flattening = command(detail::position_command("flatten", fref, target, ""), fref);
      const CommandResult fres = co_await std::move(flattening);
      if (!*alive) co_return detail::shutting_down();
      // Only an explicit count of 0 says that nothing was closed; an accepted flatten without a
      // count is taken as flattened.
      if (fres.ok && (!fres.count || *fres.count > 0)) flattened = true;
      else if (!fres.ok && error.empty()) {
        error = fill("%s: %s", {target, fres.error});
        reason = fres.reason;
      }
    }
  }
  const bool ok = error.empty();
  bool live = false;
  for (const std::string& a : targets) live = live || is_live(a);
  AuditRow row;
  row.action = "panic";
  row.ok = ok;
  // The audit row names every target, the answer only the accounts whose cancel-all was accepted.
  // If MT5-1 refuses and Sim101 accepts, the row has both and the answer has Sim101.
  row.account = name.empty() ? detail::joined(targets, ",") : name;
  row.route = route_for("", name);
  row.live = live;
  row.reason = reason;
  row.detail = fill("cancelled=%d flattened=%d disarmed=%d blind=%d accounts=%s",
                    {num_text(cancelled), flattened ? "1" : "0", disarmed ? "1" : "0", blind ? "1" : "0",
                     served.empty() ? std::string("-") : detail::joined(served, ",")});
  audit(std::move(row), t);
  json j = json::object();
  j["ok"] = ok;
  j["cancelled"] = cancelled;
  j["flattened"] = flattened;
  j["disarmed"] = disarmed;
  j["account"] = name.empty() ? detail::joined(served, ",") : name;
  j["accounts"] = detail::strings_json(served);
  j["blind"] = blind;
  if (!ok) {
    j["error"] = error;
    j["reason"] = reason;
  }
  co_return j;
}

}  // namespace qzv::broker
