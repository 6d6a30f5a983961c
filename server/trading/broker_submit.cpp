// The sending half of the router: the emission primitive every command uses,
// the wait for a receipt, the road of a new order from its record to the
// broker's first word, and the 1 Hz tick with its account and order-list
// queries, which run as tasks of their own so that a slow bridge socket never
// holds the frame loop.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "trading/broker.hpp"
#include "trading/broker_internal.hpp"

namespace qzv::broker {

namespace asio = boost::asio;
using detail::fill;

namespace {

// Linear search by ref, null if absent. The pointer survives changes to other list entries but not
// the removal of its own, so coroutines here search again after a suspension.
RoutedOrder* by_ref(std::list<RoutedOrder>& orders, const std::string& ref) {
  for (RoutedOrder& o : orders)
    if (o.ref == ref) return &o;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Waiters

std::shared_ptr<Waiter> Router::add_waiter(const std::string& ref) {
  // Registers a fresh waiter in place of an earlier one for the same ref. Any stored receipt is
  // dropped, so the answer to an earlier command cannot be taken for the new one.
  auto w = std::make_shared<Waiter>();
  waits_[ref] = w;
  wait_receipts_.erase(ref);
  return w;
}

void Router::drop_waiter(const std::string& ref, const std::shared_ptr<Waiter>& w) {
  auto it = waits_.find(ref);
  // Removes the entry only if it is still this waiter; a newer one registered under the same ref
  // stays.
  if (it != waits_.end() && it->second == w) waits_.erase(it);
  wait_receipts_.erase(ref);
}

void Router::wake(const std::string& ref) {
  auto it = waits_.find(ref);
  if (it != waits_.end()) it->second->wake();
}

// Suspends until the waiter is woken or the time runs out. The result comes from the woken flag
// and not from the timer's error code, which is captured only so that a cancelled timer does not
// throw.
tasks::Task<bool> Router::wait_on(std::shared_ptr<Waiter> w, double seconds) {
  if (w->woken) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
  w->timer = timer;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Cleared only if it is still this call's timer, since another wait on the same waiter may have
  // stored its own.
  if (w->timer == timer) w->timer.reset();
  co_return w->woken;
}

// Tells whether the order has got past the mere sending. Final states count at once; otherwise the
// platform's word decides, so "Accepted" is an answer while "Submitted" and an empty word are not.
bool Router::answered(const RoutedOrder& o) const {
  if (o.state == ST_FILLED || o.state == ST_CANCELLED || o.state == ST_REJECTED) return true;
  const std::string s = pyfmt::lower_ascii(o.nt_state);
  return !s.empty() && s != "unknown" && s != "initialized" && s != "submitted";
}

// Waits until the order is answered, under one total budget. A wake-up may bring news that is no
// answer yet, so the loop tests again with what is left: with a budget of 3 s, a wake-up after 1 s
// leaves 2 s for the next wait.
tasks::Task<bool> Router::await_order(std::string ref, std::shared_ptr<Waiter> w, std::optional<double> budget_s) {
  auto alive = alive_;
  const double start = mono_now();
  const double budget = budget_s ? *budget_s : receipt_timeout_s;
  while (true) {
    const double left = budget - (mono_now() - start);
    if (left <= 0) break;
    // Cleared before the test: a report landing between a wake-up and the test
    // has already written its state.
    w->woken = false;
    const RoutedOrder* o = by_ref(orders_, ref);
    if (!o) co_return false;
    if (answered(*o)) co_return true;
    auto pending = wait_on(w, left);
    const bool woke = co_await std::move(pending);
    if (!*alive) co_return false;
    if (!woke) break;
  }
  // One last look after the time ran out, so an answer that is already recorded still counts.
  const RoutedOrder* o = by_ref(orders_, ref);
  co_return o && answered(*o);
}

// ---------------------------------------------------------------------------
// Emission and commands

tasks::Task<bool> Router::emit(json command) {
  // Hands the command to the send callback. A missing callback and a thrown exception both come
  // back as false, so callers have one failure to handle.
  if (!send_) co_return false;
  // The callback travels with the task: the router may be gone when it resumes.
  auto send = std::make_shared<SendFn>(send_);
  bool ok = false;
  try {
    auto pending = (*send)(std::move(command));
    ok = co_await std::move(pending);
  } catch (const std::exception& e) {
    log::get("qzv.broker")->warn("command not delivered: {}", e.what());
    ok = false;
  }
  co_return ok;
}

// Sends a command and waits for its receipt, not for an order event. The waiter is registered
// before the send, because the receipt may arrive before emit() has returned.
tasks::Task<CommandResult> Router::command(json cmd, std::string ref) {
  auto alive = alive_;
  loop_ = co_await asio::this_coro::executor;
  auto w = add_waiter(ref);
  const std::string platform = named_platform(cmd.is_object() ? cmd.value("account", std::string()) : "");
  auto pending = emit(std::move(cmd));
  const bool sent = co_await std::move(pending);
  if (!*alive) co_return CommandResult{false, R_SEND, "", std::nullopt};
  if (!sent) {
    drop_waiter(ref, w);
    co_return CommandResult{false, R_SEND, fill("%s did not accept the command.", {platform}), std::nullopt};
  }
  auto waiting = wait_on(w, receipt_timeout_s);
  co_await std::move(waiting);
  if (!*alive) co_return CommandResult{false, R_NO_RECEIPT, "", std::nullopt};
  std::optional<Receipt> r;
  // The stored receipt decides, not the result of the wait. It has to be copied before
  // drop_waiter, which erases it.
  if (auto it = wait_receipts_.find(ref); it != wait_receipts_.end()) r = it->second;
  drop_waiter(ref, w);
  if (!r)
    co_return CommandResult{false, R_NO_RECEIPT, fill("No receipt from %s - the command is unconfirmed.", {platform}),
                            std::nullopt};
  if (!r->ok) {
    std::string why = detail::trim(r->msg);
    if (why.empty()) why = fill("%s refused the command.", {platform});
    co_return CommandResult{false, R_REFUSED, why, r->count};
  }
  co_return CommandResult{true, "", "", r->count};
}

// A leg counts as placed only with an id and a working or filled state; either one alone is not
// enough.
bool Router::leg_placed(const RoutedOrder& o) const {
  return !o.id.empty() && (o.state == ST_WORKING || o.state == ST_FILLED);
}

// ---------------------------------------------------------------------------
// Submit

tasks::Task<Router::SendOutcome> Router::send_order(std::string ref) {
  auto alive = alive_;
  SendOutcome out;
  RoutedOrder* o = by_ref(orders_, ref);
  if (!o) co_return out;
  // Built before the first suspension, while the pointer to the order is certain to be valid.
  json cmd = detail::order_command(*o);
  auto w = add_waiter(ref);
  auto pending = emit(std::move(cmd));
  out.sent = co_await std::move(pending);
  // A command that was not delivered cannot be answered, so the wait is skipped and the caller
  // learns of it at once.
  if (out.sent) {
    auto waiting = await_order(ref, w);
    co_await std::move(waiting);
  }
  if (!*alive) {
    out.gone = true;
    co_return out;
  }
  if (auto it = wait_receipts_.find(ref); it != wait_receipts_.end()) out.receipt = it->second;
  drop_waiter(ref, w);
  co_return out;
}

tasks::Task<json> Router::submit(OrderRequest req) {
  // A refused admission ends here with its answer. Otherwise ref and account are copied, since the
  // order is looked up again after the send.
  Admission adm = admit_order(req);
  if (adm.refusal) co_return *adm.refusal;
  const std::string ref = adm.order->ref;
  const std::string account = adm.order->account;
  auto sending = send_order(ref);
  const SendOutcome outcome = co_await std::move(sending);
  if (outcome.gone) co_return json{{"ok", false}, {"reason", R_SEND}, {"error", "the server is shutting down"}};
  const bool sent = outcome.sent;
  const std::optional<Receipt>& receipt = outcome.receipt;
  // Read after the wait, so the audit rows and the arming window carry the time of the answer and
  // not of the request.
  const int64_t t = now();
  RoutedOrder* o = by_ref(orders_, ref);
  if (!o) {
    // Only the pruning of a finished order removes it, and a finished order has answered.
    co_return json{{"ok", false}, {"reason", R_NO_RECEIPT}, {"error", "Order " + ref + " is no longer known."},
                   {"route", ROUTE_NT}, {"account", account}};
  }
  if (!sent) co_return unconfirmed(*o, "command could not be delivered", R_SEND, t);
  const std::string platform = named_platform(o->account);
  const bool settled =
      o->state == ST_WORKING || o->state == ST_FILLED || o->state == ST_CANCELLED || o->state == ST_REJECTED;
  if (!settled) {
    // The reasons run from the most specific to the least: a lost connection, an order the
    // platform holds without the broker's word, a receipt with no event, and no sign at all.
    const std::string word = pyfmt::lower_ascii(o->nt_state);
    std::string why;
    if (o->state == ST_STALE)
      why = o->msg.empty() ? fill("connection to %s lost - state unknown", {platform}) : o->msg;
    else if (word == "initialized" || word == "submitted")
      why = fill("%s has not acknowledged the order (state=%s) - the broker has not answered", {platform, o->nt_state});
    else if (receipt)
      why = fill("no order event from %s after the receipt", {platform});
    else
      why = fill("no receipt from %s", {platform});
    co_return unconfirmed(*o, why, R_NO_RECEIPT, t);
  }
  AuditRow row = detail::order_audit_row(*o, "order");
  // Only a rejection is reported as a refusal. An order that has already been cancelled goes on to
  // the normal result, which is built from its record.
  if (o->state == ST_REJECTED) {
    row.ok = false;
    row.reason = R_REFUSED;
    row.detail = o->msg;
    audit(std::move(row), t);
    json j = result(o->account, o->symbol, o, 0, t);
    j["ok"] = false;
    j["reason"] = R_REFUSED;
    j["error"] = o->msg.empty() ? fill("%s refused the order.", {platform}) : o->msg;
    co_return j;
  }
  // The arming window counts from the last order that went out.
  if (o->live && armed_account_ == o->account && armed_until_ > t) armed_until_ = t + arm_seconds() * 1000;
  row.ok = true;
  row.detail = fill("armed=%d tif=%s", {o->live ? "1" : "0", o->tif});
  audit(std::move(row), t);
  co_return result(o->account, o->symbol, o, 0, t);
}

// ---------------------------------------------------------------------------
// The tick

void Router::expire_pending(int64_t t) {
  // Moves orders that stayed pending for the full timeout to unconfirmed. They are not marked
  // rejected, because silence does not prove that the order failed to arrive.
  for (RoutedOrder& o : orders_) {
    if (o.state != ST_PENDING || t - o.created < ACK_TIMEOUT_MS) continue;
    const std::string platform = named_platform(o.account);
    const std::string why = o.nt_state.empty()
                                ? fill("no receipt from %s", {platform})
                                : fill("no acknowledgement from %s (state=%s)", {platform, o.nt_state});
    o.state = std::string(ST_UNCONFIRMED);
    o.updated = t;
    o.msg = why;
    AuditRow row = detail::order_audit_row(o, "timeout", false);
    row.reason = R_NO_RECEIPT;
    row.detail = why;
    audit(std::move(row), t);
  }
}

// After a fill in an OCO group the siblings get a grace period to report their own end. Those
// still open with no update since the fill are put down for an order-list query that is due at
// once.
void Router::watch_oco(int64_t t) {
  for (auto it = oco_fills_.begin(); it != oco_fills_.end();) {
    if (t - it->second < OCO_SIBLING_MS) {
      ++it;
      continue;
    }
    // Copied before the erase below, which destroys the entry they come from.
    const std::string group = it->first;
    const int64_t filled_at = it->second;
    it = oco_fills_.erase(it);
    for (const RoutedOrder& o : orders_)
      if (o.group == group && o.is_open() && o.updated <= filled_at) reconcile_.emplace(o.ref, t);
  }
}

// One round of upkeep. Overdue orders are settled first, then the account query is started, and
// the order-list query follows only once the accounts have been asked for and are known.
tasks::Task<void> Router::tick(std::optional<int64_t> now_in) {
  const int64_t t = at(now_in);
  sync_connection(t);
  armed(t);
  auto ex = co_await asio::this_coro::executor;
  loop_ = ex;
  late_tick();
  expire_pending(t);

  // The running flag keeps a slow query from being started again on each tick. asked_accounts is
  // set only after delivery, so a failed query is tried again on a later tick.
  if (connected() && !polls.asked_accounts && !accounts_task_running_ && bridge_can_route()) {
    accounts_task_running_ = true;
    auto alive = alive_;
    auto send = std::make_shared<SendFn>(send_);
    Token started = token_now();
    asio::co_spawn(
        ex,
        [this, alive, send, started]() -> tasks::Task<void> {
          bool delivered = false;
          try {
            if (*send) {
              auto pending = (*send)(json{{"cmd", "accounts"}});
              delivered = co_await std::move(pending);
            }
          } catch (const std::exception& e) {
            if (*alive) ++query_errors_;
            log::get("qzv.broker")->warn("account query failed: {}", e.what());
          }
          // The router may have gone during the send, so this test must come before the running
          // flag is touched.
          if (!*alive) co_return;
          accounts_task_running_ = false;
          // A mark of an older connection says nothing about this one.
          if (delivered && token_now() == started) polls.asked_accounts = true;
        },
        asio::detached);
  }

  watch_oco(t);
  // Drops entries whose order is gone or no longer at risk, so that they cannot bring the next
  // query forward.
  for (auto it = reconcile_.begin(); it != reconcile_.end();) {
    const RoutedOrder* o = by_ref(orders_, it->first);
    if (!o || !o->at_risk()) it = reconcile_.erase(it);
    else ++it;
  }
  bool early = false;
  for (const auto& [ref, due] : reconcile_)
    if (due <= t) early = true;
  // A query is due when none was delivered yet, when the regular interval has passed, or when a
  // doubtful order asks for one. That last case still keeps a shorter minimum gap between queries.
  const bool due = !polls.asked_orders || t - polls.orders_asked >= ORDER_RESYNC_MS ||
                   (early && t - polls.orders_asked >= ORDER_RESYNC_MIN_MS);
  if (connected() && polls.asked_accounts && !accounts_.empty() && due && !orders_task_running_) {
    std::vector<json> commands;
    // The commands are built before the task starts, so it need not walk accounts_ across
    // suspensions in which the map could change.
    for (const auto& [name, rec] : accounts_)
      if (bridge_can_protect(name)) commands.push_back(json{{"cmd", "orders"}, {"ref", new_ref('o')}, {"account", name}});
    // With no command there is no task, and so nothing that would clear the running flag again.
    if (!commands.empty()) {
      orders_task_running_ = true;
      auto alive = alive_;
      auto send = std::make_shared<SendFn>(send_);
      Token started = token_now();
      asio::co_spawn(
          ex,
          [this, alive, send, started, t, commands = std::move(commands)]() -> tasks::Task<void> {
            bool delivered = false;
            for (const json& c : commands) {
              // The try sits inside the loop, so a failed query for one account does not keep the
              // others from being sent.
              try {
                if (!*send) break;
                auto pending = (*send)(c);
                const bool ok = co_await std::move(pending);
                delivered = delivered || ok;
              } catch (const std::exception& e) {
                if (*alive) ++query_errors_;
                log::get("qzv.broker")->warn("order-list query failed: {}", e.what());
              }
              if (!*alive) co_return;
            }
            if (!*alive) co_return;
            orders_task_running_ = false;
            // One delivered query is enough to mark the round as done. The interval counts from
            // the tick that started it, and a round with no delivery leaves the marks alone, so
            // the query stays due.
            if (delivered && token_now() == started) {
              polls.asked_orders = true;
              polls.orders_asked = t;
            }
          },
          asio::detached);
    }
  }
  co_return;
}

}  // namespace qzv::broker
