// SyncRunner: construction, the per-account state record in builder.sqlite, the
// memory records with the body cache, the account guard, the copied-file reset,
// the device key and the hooks for changes, sign-in and sign-out.
#include <chrono>
#include <random>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/hwid.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync.hpp"

namespace qzv::strategy_sync {

namespace {

// Built once and shared as const; _state and _copied each take their own copy, so a round can edit
// its record without touching the defaults.
const json& state_defaults() {
  static const json d = {{"on", false},       {"since", 0},          {"epoch", ""},       {"cursor", 0},
                         {"wipedAt", 0},      {"hwid", ""},          {"fullAt", 0},       {"last", json::object()},
                         {"retryAt", 0},      {"notice", json::object()}, {"first", false}, {"code", ""},
                         {"text", ""}};
  return d;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

auto logger() { return log::get("qzv.sync"); }

// The generator is thread-local, so concurrent callers need no lock. The result lies in [0,
// TICK_JITTER_S).
double uniform_jitter() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, TICK_JITTER_S)(gen);
}

}  // namespace

// Empty option fields fall back to the real version, steady clock, machine id and random jitter,
// so a caller can replace just the ones it wants to control. The three providers may be empty; the
// accessors below test them before calling.
SyncRunner::SyncRunner(ServiceProvider service, AuthProvider auth, SeatedFn current_account, Options options)
    : service_(std::move(service)),
      auth_(std::move(auth)),
      current_account_(std::move(current_account)),
      version_(options.version.empty() ? std::string(config::QZV_VERSION) : options.version),
      monotonic_(options.monotonic ? std::move(options.monotonic) : Clock(&steady_seconds)),
      machine_id_(options.machine_id ? std::move(options.machine_id) : IdFn(&hwid::machine_id)),
      jitter_(options.jitter ? std::move(options.jitter) : Clock(&uniform_jitter)),
      push_request_max_(options.push_request_max) {}

SyncRunner::~SyncRunner() { close(); }

// A failed lookup becomes an empty id, which _copied reads as "unknown" and not as a different PC,
// so a passing error cannot reset the sync state.
std::string SyncRunner::machine_id() const {
  try {
    return machine_id_();
  } catch (const std::exception&) {
    return "";
  }
}

SyncRunner::ServicePtr SyncRunner::service() const { return service_ ? service_() : nullptr; }
auth::AuthManager* SyncRunner::auth() const { return auth_ ? auth_() : nullptr; }

std::string SyncRunner::hub_url() const {
  try {
    auth::AuthManager* am = auth();
    auto hub = am ? am->sync_hub() : nullptr;
    return hub ? hub->base_url() : "";
  } catch (const std::exception&) {
    return "";
  }
}

bool SyncRunner::busy() const { return busy_.load() || round_mu_.held(); }

// abort_ is the single flag handed to hub calls and must equal closing or halt. Both inputs and
// the result change under flag_mu_ so two setters cannot leave it stale. With halt_ set,
// set_closing(false) still leaves abort_ true.
void SyncRunner::set_closing(bool on) {
  std::lock_guard lk(flag_mu_);
  closing_.store(on);
  abort_.store(on || halt_.load());
}

void SyncRunner::halt_rounds() {
  std::lock_guard lk(flag_mu_);
  halt_.store(true);
  abort_.store(true);
}

// Lifting the halt must not revive work during shutdown, so abort_ falls back to closing_ and not
// to false.
void SyncRunner::clear_halt() {
  std::lock_guard lk(flag_mu_);
  halt_.store(false);
  abort_.store(closing_.load());
}

// An absent provider, no account and a throwing provider all give an empty string, which the
// checks below treat as nobody being signed in.
std::string SyncRunner::seated() const {
  try {
    std::optional<std::string> who = current_account_ ? current_account_() : std::nullopt;
    return who ? pyfmt::strip(*who) : "";
  } catch (const std::exception&) {
    return "";
  }
}

// Throws SyncAbort with the first reason that applies: closing, then switched off, then a changed
// seat. Accounts are compared through user_key::user_key and not as raw text, and an empty name on
// either side counts as a mismatch.
void SyncRunner::_guard(std::string_view user) const {
  if (closing_.load()) throw SyncAbort(std::string(ABORT_CLOSING));
  if (halt_.load()) throw SyncAbort(std::string(ABORT_OFF));
  std::string who = seated();
  if (user.empty() || who.empty() || user_key::user_key(who) != user_key::user_key(user))
    throw SyncAbort(std::string(ABORT_SEAT));
}

// The same seat test as in _guard, but as a plain answer: it neither throws nor looks at closing_
// or halt_.
bool SyncRunner::_seated_is(std::string_view user) const {
  const std::string who = seated();
  return !user.empty() && !who.empty() && user_key::user_key(who) == user_key::user_key(user);
}

// Returns a copy made under the lock, because set_round_user may replace the string from another
// thread.
std::string SyncRunner::round_user() const {
  std::lock_guard lk(round_user_mu_);
  return round_user_;
}

void SyncRunner::set_round_user(std::string user) {
  std::lock_guard lk(round_user_mu_);
  round_user_ = std::move(user);
}

// ---------------------------------------------------------------------------
// The state record

json SyncRunner::_state(const std::string& user_key) {
  // Stored fields are laid over the defaults, so a record that lacks a field still reads complete,
  // while stored keys outside the defaults survive a load and save. A stored null does replace its
  // default.
  json out = state_defaults();
  auto svc = service();
  if (!svc) return out;
  json stored = svc->store().get_meta(user_key, std::string(SYNC_STATE_KEY));
  if (stored.is_object())
    for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The whole record is replaced, so pass one that came from _state and not a fragment. A value that
// is not an object is saved as an empty one, which _state later reads as pure defaults.
void SyncRunner::_save_state(const std::string& user_key, json state) {
  if (!state.is_object()) state = json::object();
  // Key material must not end up in the plain state record; the wrapped key has its own meta entry
  // under SYNC_KEY_KEY.
  state.erase("key");
  state.erase("devkey");
  auto svc = service();
  if (!svc) return;
  svc->store().set_meta(user_key, std::string(SYNC_STATE_KEY), state, svc->_now());
}

// Best effort: a failed write is only warned about, so a log problem cannot fail the sync step
// that reported the entry.
void SyncRunner::_log(const std::string& user_key, const json& entries) {
  if (!entries.is_array() || entries.empty()) return;
  try {
    auto svc = service();
    if (svc) svc->store().sync_log_add(user_key, entries, svc->_now());
  } catch (const std::exception&) {
    logger()->warn("sync: the activity log could not be written");
  }
}

// Returns true after a reset, with the caller's state replaced in place. The test needs both ids:
// stored "A" on machine "B" resets, while an empty id on either side, or equal ids, returns false
// and changes nothing.
bool SyncRunner::_copied(const std::string& user_key, json& state) {
  std::string mine = machine_id();
  std::string theirs = state.value("hwid", json("")).is_string() ? state["hwid"].get<std::string>() : "";
  if (theirs.empty() || mine.empty() || theirs == mine) return false;
  auto svc = service();
  if (!svc) return false;
  builder_store::SyncClearOptions opts;
  opts.rows = true;
  opts.inbox = true;
  opts.keep_locks = true;
  // The state record is among the cleared metas, so the fresh one has to be saved after
  // sync_clear; the other way round it would be wiped again.
  opts.metas = {std::string(SYNC_KEY_KEY), std::string(SYNC_RECHECK_KEY), std::string(SYNC_STATE_KEY)};
  svc->store().sync_clear(user_key, opts);
  // The defaults carry an empty hwid, so the next call returns false and the reset does not repeat
  // until an id is stored again.
  state = state_defaults();
  state["code"] = "copied";
  state["text"] = std::string(text("copied"));
  _save_state(user_key, state);
  {
    // _device_key answers from memory before it looks at the store, so the cached key has to go
    // along with the stored one. Using find avoids creating a record for an account that has none.
    std::lock_guard lk(mem_mu_);
    auto it = mem_.find(user_key);
    if (it != mem_.end()) it->second->key.reset();
  }
  _log(user_key, json::array({json{{"ts", svc->_now()},
                                   {"kind", "copied"},
                                   {"sid", ""},
                                   {"name", ""},
                                   {"text", std::string(text("copied"))}}}));
  logger()->info("sync: the builder file came from another PC - sync state reset");
  return true;
}

// Returns the base64 device key, or nullopt with code and text set in state. The codes differ by
// cause: "link" when no usable wrapped key is stored or unwrapping fails, "unlock" when the
// account's wrapping key is not available. The state is changed only in the caller's copy; saving
// it is up to the caller.
std::optional<std::string> SyncRunner::_device_key(std::string_view user, json& state) {
  const std::string key = user_key::user_key(user);
  Memory& m = _mem(key);
  {
    // The lock covers only the cached value and is released before the store read and the
    // unwrapping, so other users of mem_mu_ do not wait for them.
    std::lock_guard lk(mem_mu_);
    if (m.key) return m.key;
  }
  auto fail = [&](std::string_view code) -> std::optional<std::string> {
    state["code"] = std::string(code);
    state["text"] = std::string(text(code));
    return std::nullopt;
  };
  auto svc = service();
  json wrapped = svc ? svc->store().get_meta(key, std::string(SYNC_KEY_KEY)) : json();
  if (!wrapped.is_object()) return fail("link");
  auth::AuthManager* am = auth();
  std::optional<std::string> k = am ? am->sync_wrap_key(user) : std::nullopt;
  if (!k) return fail("unlock");
  std::string plain;
  try {
    plain = builder_sync::unwrap_key(wrapped, *k);
  } catch (const std::exception&) {
    return fail("link");
  }
  std::string b64 = sync_wire::b64(plain);
  std::lock_guard lk(mem_mu_);
  m.key = b64;
  return b64;
}

// ---------------------------------------------------------------------------
// Memory and hooks

Memory& SyncRunner::_mem(const std::string& user_key) {
  // Creates the record on first use. The map owns each Memory through a pointer, so the returned
  // reference stays valid when mem_ grows. mem_mu_ is taken here, which is why callers fetch the
  // record before locking it themselves.
  std::lock_guard lk(mem_mu_);
  auto& slot = mem_[user_key];
  if (!slot) slot = std::make_unique<Memory>(now());
  return *slot;
}

void SyncRunner::on_change(const std::string& user_key) { _mem(user_key).last_change.store(now()); }

// An online sign-in sets its time LOGIN_DELAY_S ahead of now; an offline one stores 0 and raises
// the offline flag. Both clear retry_at and backoff, so waits from an earlier session do not carry
// over.
void SyncRunner::note_login(std::string_view user, bool offline) {
  Memory& m = _mem(user_key::user_key(user));
  if (offline) {
    m.login_at.store(0);
    m.offline.store(true);
  } else {
    m.login_at.store(now() + LOGIN_DELAY_S);
    m.offline.store(false);
  }
  m.retry_at.store(0);
  m.backoff.store(0);
  // Stored last, so a thread that sees this write also sees the times and flags set above.
  m.signed_in.store(true);
}

// Hands out the pending key at most once, as a pair to withdraw from the hub. The caller holds
// mem_mu_.
std::optional<Withdrawal> SyncRunner::_take_pending(Memory& m) {
  std::optional<Pending> p = std::move(m.pending);
  // A moved-from optional still counts as filled; the reset is what makes a second call return
  // nullopt.
  m.pending.reset();
  if (!p) return std::nullopt;
  // The cached bodies go even when the pair turns out incomplete and nothing is returned for
  // withdrawal.
  m.bodies.reset();
  if (p->key.empty() || p->user.empty()) return std::nullopt;
  return Withdrawal{p->user, p->key};
}

// Needs mem_mu_ held by the caller. It only collects the withdrawal in out, because the hub call
// has to happen after the lock is released.
void SyncRunner::_forget(Memory& m, std::vector<Withdrawal>& out) {
  m.key.reset();
  m.bodies.reset();
  if (auto w = _take_pending(m)) out.push_back(std::move(*w));
}

// An account without a memory record is left alone. The lock ends before the hand-over, so signing
// out does not hold mem_mu_ during scheduling or hub traffic.
void SyncRunner::sign_out(std::string_view user) {
  std::vector<Withdrawal> out;
  {
    std::lock_guard lk(mem_mu_);
    auto it = mem_.find(user_key::user_key(user));
    if (it != mem_.end()) _forget(*it->second, out);
  }
  _withdraw_later(std::move(out));
}

// With nobody seated, keep is empty and the records of all accounts are forgotten; otherwise the
// seated one is spared. The Memory objects stay in the map, so references to them remain valid.
void SyncRunner::_drop_foreign(std::string_view seated_user) {
  const std::string keep = seated_user.empty() ? std::string() : user_key::user_key(seated_user);
  std::vector<Withdrawal> out;
  {
    std::lock_guard lk(mem_mu_);
    for (auto& [k, m] : mem_)
      if (keep.empty() || k != keep) _forget(*m, out);
  }
  _withdraw_later(std::move(out));
}

void SyncRunner::set_executor(Executor executor) {
  std::lock_guard lk(exec_mu_);
  executor_ = std::move(executor);
}

// A null abort means the runner's own flag, so closing or halting also reaches these calls. Each
// pair has its own try block: if the first of two calls throws, the second is still sent.
void SyncRunner::_withdraw(const std::vector<Withdrawal>& pairs, const std::atomic<bool>* abort) {
  if (!abort) abort = abort_flag();
  auth::AuthManager* am = auth();
  std::shared_ptr<const auth::HubClient> client;
  try {
    client = am ? am->sync_hub() : nullptr;
  } catch (const std::exception&) {
    return;
  }
  if (!client) return;
  const std::string hwid = machine_id();
  for (const auto& w : pairs) {
    try {
      client->sync_call("off", json{{"user", w.user}, {"hwid", hwid}, {"key", w.key}}, abort);
    } catch (const std::exception&) {
      // The hub forgets unused keys by itself; nothing here depends on the answer.
    }
  }
}

void SyncRunner::_withdraw_later(std::vector<Withdrawal> pairs) {
  // Once closing has begun nothing new is queued.
  if (pairs.empty() || closing_.load()) return;
  Executor ex;
  {
    std::lock_guard lk(exec_mu_);
    // The executor is copied out and called without exec_mu_, so one that runs the job at once, or
    // calls set_executor, does not meet a held lock. The job captures this, so the runner must
    // outlive it.
    ex = executor_;
  }
  try {
    if (!ex) {
      executor()->submit([this, pairs = std::move(pairs)] { _withdraw(pairs); });
      return;
    }
    ex([this, pairs = std::move(pairs)] { _withdraw(pairs); });
  } catch (const std::exception&) {
    // A hand-over after the executor shut down is dropped.
  }
}

// ---------------------------------------------------------------------------
// The body cache and take times (the sync thread's own)

BodyCache& SyncRunner::_cache(Memory& m, std::string_view epoch) {
  // The caller holds mem_mu_. A changed epoch or more than BODY_CACHE_TTL_S since the last use
  // replaces the whole cache, since revisions are compared only within one epoch. The reference is
  // valid until the next reset of m.bodies.
  const double t = now();
  if (!m.bodies || m.bodies->epoch != epoch || t - m.bodies->at > BODY_CACHE_TTL_S) {
    m.bodies = BodyCache{};
    m.bodies->epoch = std::string(epoch);
    m.bodies->at = t;
  }
  return *m.bodies;
}

std::optional<std::string> SyncRunner::_kept_body(const std::string& user_key, std::string_view epoch,
                                                  const builder_sync::Head& head) {
  if (head.deleted || epoch.empty()) return std::nullopt;
  Memory& m = _mem(user_key);
  std::lock_guard lk(mem_mu_);
  BodyCache& c = _cache(m, epoch);
  auto it = c.items.find(head.gid);
  if (it == c.items.end()) return std::nullopt;
  const BodyEntry& e = it->second;
  // A gid alone does not prove the body is current; revision, tag and hash must all match the
  // head, or the caller gets nothing.
  if (e.rev != head.rev || e.tag != head.tag || e.hash != head.hash) return std::nullopt;
  // A hit renews the time, so the limit counts from the last use and not from when the body was
  // stored.
  c.at = now();
  return e.body;
}

// Returns true only if the cache changed. Deleted items, items without a text body or gid, an
// identical entry and one over the budget all give false.
bool SyncRunner::_keep_body(const std::string& user_key, std::string_view epoch, const json& item) {
  if (epoch.empty() || !item.is_object()) return false;
  if (item.value("deleted", json()) == json(true)) return false;
  auto body = item.find("body");
  auto gid = item.find("gid");
  if (body == item.end() || !body->is_string() || gid == item.end() || !gid->is_string()) return false;
  BodyEntry e;
  e.rev = builder_sync::int_of(item.value("rev", json()), 0);
  e.tag = item.value("tag", json("")).is_string() ? item["tag"].get<std::string>() : "";
  e.hash = item.value("hash", json("")).is_string() ? item["hash"].get<std::string>() : "";
  e.body = body->get<std::string>();
  const std::string g = gid->get<std::string>();
  Memory& m = _mem(user_key);
  std::lock_guard lk(mem_mu_);
  BodyCache& c = _cache(m, epoch);
  auto it = c.items.find(g);
  if (it != c.items.end() && it->second == e) return false;
  const int64_t len = static_cast<int64_t>(pyfmt::cp_len(e.body));
  const int64_t old = it == c.items.end() ? 0 : static_cast<int64_t>(pyfmt::cp_len(it->second.body));
  // Replacing an entry charges just the difference. With 500 counted, a body of 100 replaced by
  // one of 130 gives 530. When the budget would be exceeded the new body is refused and the old
  // entry stays; nothing is evicted.
  if (c.bytes + (len - old) > BODY_CACHE_MAX) return false;
  c.bytes += len - old;
  c.items[g] = std::move(e);
  c.at = now();
  return true;
}

// Returns a copy, so the caller can go through the times without holding mem_mu_.
std::vector<int64_t> SyncRunner::_takes(const std::string& user_key, const std::string& sid) {
  Memory& m = _mem(user_key);
  std::lock_guard lk(mem_mu_);
  auto it = m.takes.find(sid);
  return it == m.takes.end() ? std::vector<int64_t>{} : it->second;
}

void SyncRunner::_note_take(const std::string& user_key, const std::string& sid, int64_t at_ms) {
  Memory& m = _mem(user_key);
  std::lock_guard lk(mem_mu_);
  m.takes[sid].push_back(at_ms);
}

void SyncRunner::_forget_takes(const std::string& user_key, const std::string& sid) {
  Memory& m = _mem(user_key);
  std::lock_guard lk(mem_mu_);
  m.takes.erase(sid);
}

void SyncRunner::_save_recheck(const std::string& user_key, const std::set<std::string>& consumed,
                               const std::set<std::string>& added) {
  try {
    auto svc = service();
    if (!svc) return;
    // Read and written in one transaction: a user's save that expires a question
    // adds its gid to the same list in a transaction of its own.
    svc->store().update_meta(
        user_key, std::string(SYNC_RECHECK_KEY),
        [&](const json& stored) -> std::optional<json> {
          // Consumed gids leave before added ones enter, so a gid in both sets stays. Stored {a,
          // b} with consumed {a} and added {a, c} becomes {a, b, c}. Over RECHECK_KEEP the
          // smallest gids in string order are cut, not the oldest.
          std::set<std::string> before;
          if (stored.is_array())
            for (const auto& g : stored)
              if (g.is_string()) before.insert(g.get<std::string>());
          std::set<std::string> next;
          for (const auto& g : before)
            if (!consumed.count(g)) next.insert(g);
          next.insert(added.begin(), added.end());
          while (next.size() > RECHECK_KEEP) next.erase(next.begin());
          if (next == before) return std::nullopt;
          json out = json::array();
          for (const auto& g : next) out.push_back(g);
          return out;
        },
        svc->_now());
  } catch (const std::exception&) {
    logger()->warn("sync: the recheck list could not be written");
  }
}

}  // namespace qzv::strategy_sync
