// The sync thread's side of the runner: the look of the watch with its due
// reasons, the confirmation of a pending off, the sweeps of old backups, and the
// close and reopen of the runner.
#include <chrono>
#include <cmath>
#include <system_error>

#include "builder/builder_service.hpp"
#include "builder/builder_store.hpp"
#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "platform/u8path.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_call.hpp"

namespace qzv::strategy_sync {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("qzv.sync"); }

// Tolerates a state that is null or lacks the key; both read as false, and so does any value but
// the JSON true.
bool is_true(const json& state, const char* k) {
  return state.is_object() && state.contains(k) && state[k] == json(true);
}

std::string text_at(const json& o, const char* k) {
  return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
}

// Seconds to wait after the n-th failure in a row, with n counted from 1: 60 for the first, 120
// for the second, 240 for the third, and never more than BACKOFF_MAX_S.
double doubling(int64_t n) { return std::min(BACKOFF_MAX_S, 60.0 * std::pow(2.0, static_cast<double>(n - 1))); }

}  // namespace

// ---------------------------------------------------------------------------
// The executor

std::shared_ptr<SyncExecutor> SyncRunner::executor() {
  // Creates the executor on first use and again after a shutdown. The lock keeps two callers from
  // each making one.
  std::lock_guard lk(exec_mu_);
  if (!sync_exec_ || sync_exec_->is_shut()) sync_exec_ = std::make_shared<SyncExecutor>("qzv-sync_0");
  return sync_exec_;
}

// Asked before tick() and sweep_retention() make their own store calls. An error while looking
// counts as no database.
bool SyncRunner::_db_exists() const {
  auto svc = service();
  if (!svc) return false;
  try {
    std::error_code ec;
    const bool there = fs::is_regular_file(svc->store().resolve_path(), ec);
    return there && !ec;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// The look

std::string SyncRunner::_due(std::string_view user, const json& state) {
  Memory& m = _mem(user_key::user_key(user));
  const double t = now();
  // The checks run from what forbids a round to the weakest reason for one, and the first match is
  // the answer; "" means nothing is due.
  if (!is_true(state, "on")) return "";
  const std::string code = text_at(state, "code");
  if (code == "link" || code == "copied") return "";
  if (t < m.retry_at.load()) return "";
  // The first look after the retry time clears the offline flag and sets the login time to now.
  // Unless the code is "unlock" or "old_hub", the check below then answers "login" at once, which
  // makes a full round.
  if (m.offline.exchange(false)) m.login_at.store(t);
  if (code == "unlock") {
    auth::AuthManager* am = auth();
    // Without the wrap key a round could not unlock anything, so the look stays quiet until the
    // key is there.
    return am && am->sync_wrap_key(user) ? "unlock" : "";
  }
  if (code == "old_hub") return "old_hub";
  const double login = m.login_at.load();
  // A login time still ahead holds back all reasons below it, even a kick: with login_at at t + 5
  // nothing is due for five seconds.
  if (login > 0) return t >= login ? "login" : "";
  if (is_true(state, "first")) return "first";
  if (m.kick_at.load() > 0) return "kick";
  // A change is due when it has been quiet for CHANGE_QUIET_S, the last change round is at least
  // CHANGE_GAP_S ago and no round has covered it yet. Each further save moves last_change and
  // starts the quiet time anew, so a series of saves goes out together.
  const double change = m.last_change.load();
  if (change > 0 && t - change >= CHANGE_QUIET_S && t - m.change_round_at.load() >= CHANGE_GAP_S &&
      change >= m.change_done.load())
    return "change";
  if (t - m.full_at.load() >= FULL_EVERY_S) return "full";
  if (t >= m.next_tick.load()) return "tick";
  return "";
}

// One look of the watch, in this order: sweep, withdraw an expired preview, confirm a pending off,
// then at most one round. Returns null when there was nothing to do.
json SyncRunner::tick() {
  const std::string user = seated();
  _drop_foreign(user);
  if (user.empty()) return nullptr;
  if (!_db_exists()) return nullptr;
  auto svc = service();
  if (!svc) return nullptr;
  const std::string key = user_key::user_key(user);
  Memory& m = _mem(key);

  const double t = now();
  const double swept = m.swept_at.load();
  if (swept < 0 || t - swept >= SWEEP_EVERY_S) {
    // Noted before the sweep, so one that fails waits for the next SWEEP_EVERY_S instead of
    // failing at every look. A negative swept_at means not swept yet.
    m.swept_at.store(t);
    try {
      svc->store().sync_sweep(key, svc->_now());
    } catch (const std::exception&) {
      logger()->warn("sync: sweeping old sync backups failed");
    }
    // Has its own try, so a failed sweep of the store does not keep the files from being swept.
    try {
      sweep_files();
    } catch (const std::exception&) {
      logger()->warn("sync: sweeping old sync backup files failed");
    }
  }

  std::optional<Withdrawal> old;
  {
    std::lock_guard lk(mem_mu_);
    // Taken out under the lock but withdrawn after it is released, so that mem_mu_ is not held
    // during the withdrawal.
    if (m.pending && t - m.pending->at > PREVIEW_TTL_S) old = _take_pending(m);
  }
  if (old) _withdraw({*old});

  const json state = _state(key);
  // A pending off takes the place of a round; _due would find nothing for a state that is off.
  if (is_true(state, "offPending") && !is_true(state, "on")) return _confirm_off(user);
  const std::string why = _due(user, state);
  if (why.empty()) return nullptr;
  RunOptions o;
  o.why = why;
  // The reasons left over, "kick", "change" and "tick", run an ordinary round.
  o.full = why == "login" || why == "full" || why == "first" || why == "old_hub" || why == "unlock";
  return run_round(user, std::move(o));
}

// ---------------------------------------------------------------------------
// A pending off

json SyncRunner::_confirm_off(std::string_view user_in) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  Memory& m = _mem(key);
  auto svc = service();
  // Null means not tried, and the backoff stays as it is. Only a try that failed goes through
  // not_confirmed and lengthens the wait.
  if (!svc || now() < m.off_retry_at.load()) return nullptr;
  auto not_confirmed = [&] {
    const int64_t n = m.off_backoff.fetch_add(1) + 1;
    m.off_retry_at.store(now() + doubling(n));
    return json{{"ok", false}, {"kind", "off_pending"}, {"code", "off_pending"}, {"text", text("off_pending")}};
  };

  // Two steps: the hub drops the key, then the local copy is deleted. off_hub_done remembers the
  // first, so when only the local step fails the next try does not call the hub again.
  if (!m.off_hub_done.load()) {
    json wrapped = svc->store().get_meta(key, std::string(SYNC_KEY_KEY));
    std::optional<std::string> plain;
    // With no wrapped key stored there is nothing to present to the hub, and only the local
    // clearing remains.
    if (wrapped.is_object()) {
      auth::AuthManager* am = auth();
      std::optional<std::string> k = am ? am->sync_wrap_key(user) : std::nullopt;
      if (!k) return nullptr;  // the next sign-in brings K
      try {
        plain = sync_wire::b64(builder_sync::unwrap_key(wrapped, *k));
      } catch (const std::exception&) {
        // The password changed, and with it the hub withdrew every key.
      }
    }
    if (plain) {
      // Does not wait for a running round; the next look tries again, without backoff.
      std::unique_lock<std::recursive_mutex> lock(round_mu_, std::try_to_lock);
      if (!lock.owns_lock()) return nullptr;
      // Clears the round's user on every way out of this block. Declared after the lock, it is
      // destroyed before it, so the name is gone before another round can start.
      struct Release {
        SyncRunner& r;
        ~Release() { r.set_round_user(""); }
      } release{*this};
      set_round_user(user);
      bool confirmed = false;
      try {
        _Hub hub(*this, user, *plain);
        hub.call("off");
        confirmed = true;
      } catch (const HubRefused& e) {
        // A 401 with the code "key" also counts as confirmed: the hub no longer accepts this key,
        // which is what the off was to bring about.
        confirmed = e.status == 401 && e.code == "key";
      } catch (const std::exception&) {
      }
      if (!confirmed) return not_confirmed();
    }
    m.off_hub_done.store(true);
  }

  try {
    // Only the stored key goes; the rows and the inbox stay, so the links of the strategies
    // outlast the off.
    builder_store::SyncClearOptions o;
    o.rows = false;
    o.inbox = false;
    o.metas = {std::string(SYNC_KEY_KEY)};
    svc->store().sync_clear(key, o);
    json state = _state(key);
    state.erase("offPending");
    // A text that says something else than the pending off is left alone.
    if (text_at(state, "text") == text("off_pending")) state.erase("text");
    _save_state(key, state);
  } catch (const std::exception&) {
    // Warns once per off rather than at every retry; the flag is cleared when the off succeeds.
    if (!m.off_warned.exchange(true))
      logger()->warn("sync: the sync key could not be deleted here - tried again later (the hub has it already)");
    return not_confirmed();
  }
  // Everything is set back so that a later off starts again with the hub call and a first wait of
  // 60 seconds.
  m.off_hub_done.store(false);
  m.off_warned.store(false);
  m.off_backoff.store(0);
  m.off_retry_at.store(0);
  _log(key, json::array({json{{"ts", svc->_now()},
                              {"kind", "off"},
                              {"sid", ""},
                              {"name", ""},
                              {"text", "The hub confirmed: sync is off on this PC"}}}));
  return json{{"ok", true}, {"kind", "off_confirmed"}, {"code", ""}, {"text", text("off")}};
}

// ---------------------------------------------------------------------------
// Sweeps

int64_t SyncRunner::sweep_files(const std::optional<fs::path>& folder) {
  // Without a folder the one holding the builder database is swept. Returns how many files were
  // deleted.
  fs::path dir;
  if (folder) {
    dir = *folder;
  } else {
    auto svc = service();
    if (!svc) return 0;
    dir = svc->store().resolve_path().parent_path();
  }
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * BEFORE_SYNC_KEEP_DAYS);
  int64_t deleted = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = u8path::to_utf8(p.filename());
    // The 7 is the length of ".sqlite". The length test comes first, so the prefix and the ending
    // cannot overlap and name.size() - 7 cannot wrap on a short name.
    if (name.size() < BEFORE_SYNC_PREFIX.size() + 7 || name.rfind(BEFORE_SYNC_PREFIX, 0) != 0 ||
        name.compare(name.size() - 7, 7, ".sqlite") != 0)
      continue;
    // Errors of a single file have their own code: a locked or vanished file is passed over, while
    // ec is kept for the listing itself, where an error ends the sweep.
    std::error_code fe;
    if (!it->is_regular_file(fe) || fe) continue;
    const auto changed = fs::last_write_time(p, fe);
    if (fe || changed >= cutoff) continue;
    // remove returns false when the file is already gone, so only real deletions are counted.
    if (fs::remove(p, fe) && !fe) ++deleted;
  }
  return deleted;
}

// Covers every account the store names, where tick() sweeps only the seated one. A count missing
// from an account's result adds 0.
int64_t SyncRunner::sweep_retention() {
  if (!_db_exists()) return 0;
  auto svc = service();
  if (!svc) return 0;
  int64_t n = 0;
  for (const auto& account : svc->store().sync_sweep_accounts()) {
    json r = svc->store().sync_sweep(account, svc->_now());
    n += lenient_int(r.value("log", json(0))) + lenient_int(r.value("backups", json(0)));
  }
  return n;
}

// ---------------------------------------------------------------------------
// Close and reopen

void SyncRunner::close() {
  // A running round stops at its next guard, and the closing flag is also the
  // abort flag of the transport: a hub call in flight ends within a tick.
  set_closing(true);
  std::shared_ptr<SyncExecutor> ex;
  {
    std::lock_guard lk(exec_mu_);
    // Moved out under the lock and shut down outside it, so exec_mu_ is free while the job ends.
    ex = std::move(sync_exec_);
  }
  if (ex) ex->shutdown(false, true);

  std::vector<Withdrawal> pairs;
  {
    std::lock_guard lk(mem_mu_);
    for (auto& [k, m] : mem_) {
      // Drops what is held in memory for each account; the pending previews are collected here and
      // withdrawn once mem_mu_ is released.
      m->key.reset();
      m->bodies.reset();
      if (auto w = _take_pending(*m)) pairs.push_back(std::move(*w));
    }
  }
  if (!pairs.empty()) {
    // The withdrawals have their own abort flag (the closing one is set), set
    // after REVOKE_WAIT_S: the thread cannot outlive it by more than a tick.
    struct Off {
      std::atomic<bool> abort{false};
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } off;
    // The thread uses off by reference, which is why the join below must come before off leaves
    // its scope.
    std::thread t([this, &off, pairs = std::move(pairs)] {
      _withdraw(pairs, &off.abort);
      std::lock_guard lk(off.mu);
      off.done = true;
      off.cv.notify_all();
    });
    thread::name_thread(t, "qzv-sync-off");
    {
      std::unique_lock lk(off.mu);
      // The predicate covers a thread that finished before the wait began as well as a spurious
      // wake-up. On a timeout the abort flag is set, and the join then waits for the call to
      // notice it.
      if (!off.cv.wait_for(lk, std::chrono::duration<double>(REVOKE_WAIT_S), [&] { return off.done; }))
        off.abort.store(true);
    }
    t.join();
  }
  // Joined last, so the withdrawals do not have to wait until the running job has ended.
  if (ex) ex->join();
}

// Only the flag is lifted; executor() makes a new executor when the next one is asked for.
void SyncRunner::reopen() { set_closing(false); }

// ---------------------------------------------------------------------------
// The watch

tasks::Task<void> watch(SyncRunner& runner) {
  const auto step = std::chrono::milliseconds(static_cast<int64_t>(WATCH_STEP_S * 1000));
  double logged_at = -1;
  for (;;) {
    if (!co_await tasks::sleep_for(step)) co_return;  // cancelled
    // While closed the loop goes on sleeping without looking, so a reopen is noticed at the next
    // step.
    if (runner.closing()) continue;
    runner.set_busy(true);
    std::string failure;
    try {
      auto look = [&runner] { return runner.tick(); };
      co_await call(runner, look);
    } catch (const boost::system::system_error& e) {
      // Cleared here too, because the co_return below would skip the common clearing after the
      // try.
      runner.set_busy(false);
      if (e.code() == boost::asio::error::operation_aborted) co_return;
      failure = e.what();
    } catch (const JobCancelled&) {
      // Cancelled by the close.
    } catch (const std::exception& e) {
      failure = e.what();
    }
    runner.set_busy(false);
    if (runner.closing()) co_return;
    if (!failure.empty()) {
      const double t = runner.now();
      // The first failure is logged at once, as logged_at starts negative; after that at most one
      // line per WATCH_LOG_EVERY_S, even if each look fails.
      if (logged_at < 0 || t - logged_at >= WATCH_LOG_EVERY_S) {
        logged_at = t;
        logger()->warn("sync: the sync watch failed: {}", failure);
      }
    }
  }
}

}  // namespace qzv::strategy_sync
