// The auto mode's planner: records, consent, due times, the daily cap, and the
// ordered writer of the records.
#include "analytics/analytics_auto.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/sessions.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_auto {

namespace asio = boost::asio;

namespace {

auto alog() { return log::get("qzv.analytics_auto"); }

bool is_cli(std::string_view provider) {
  return std::find(CLI_PROVIDERS.begin(), CLI_PROVIDERS.end(), provider) != CLI_PROVIDERS.end();
}

std::string lower_trim(std::string_view s) { return pyfmt::lower_ascii(pyfmt::strip(std::string(s))); }

// Stored keys and callers' arguments both pass through here, so one market has one spelling as a
// key. Callers must still handle an empty result.
std::string norm_root(const std::string& root) {
  return pyfmt::cp_prefix(pyfmt::upper_ascii(pyfmt::strip(root)), ROOT_MAX);
}

// Keeps NaN, infinities and non-numbers out of lastStart and lastDone. A null lastStart later
// reads as "never started", which makes a planned market due at once.
json finite_or_null(const json& v) {
  if (v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>())) return v;
  return nullptr;
}

// Yields seconds. A missing or non-integer interval gives 0, which is the value for off.
int64_t interval_of(const json& m) {
  const json& v = m.contains("interval") ? m["interval"] : json();
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

json empty_record() {
  return {{"consent", nullptr}, {"markets", json::object()}, {"day", {{"day", ""}, {"count", 0}}}};
}

}  // namespace

// Joined on the first call, not at namespace scope, because the order in which globals of
// different source files are constructed is not fixed. The static then serves every later call.
const std::string& auto_consent_text() {
  static const std::string text = [] {
    std::string t;
    for (size_t i = 0; i < AUTO_CONSENT_PARAGRAPHS.size(); ++i) {
      if (i) t += "\n\n";
      t += AUTO_CONSENT_PARAGRAPHS[i];
    }
    return t;
  }();
  return text;
}

std::string consent_checksum(std::string_view version, const std::vector<std::string>& paragraphs,
                             std::string_view statement) {
  std::string text(version);
  text += "\n";
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) text += "\n\n";
    text += paragraphs[i];
  }
  text += "\n";
  text += statement;
  return crypto::sha256_hex(text).substr(0, 16);
}

// consent_valid compares this with the checksum kept in a consent, so changing the version, a
// paragraph or the statement voids every consent given before.
std::string consent_text_sha() {
  static const std::string sha =
      consent_checksum(AUTO_CONSENT_VERSION, AUTO_CONSENT_PARAGRAPHS, AUTO_CONSENT_STATEMENT);
  return sha;
}

// The checks run from general to specific and the first failure names the refusal. 120 is not in
// INTERVALS, so it is refused for any provider; 60 passes for ollama but not for claude, which
// passes from 300 on. 60.0 is refused as well, since only JSON integers count.
std::string interval_error(const json& interval, std::string_view provider) {
  if (!interval.is_number_integer()) return std::string(INTERVAL_TEXT);
  const int64_t iv = interval.get<int64_t>();
  if (std::find(INTERVALS.begin(), INTERVALS.end(), iv) == INTERVALS.end()) return std::string(INTERVAL_TEXT);
  // Switching off is allowed whatever the provider says, even when it is empty or unknown.
  if (iv == 0) return {};
  const std::string p = lower_trim(provider);
  if (p != "ollama" && !is_cli(p)) return std::string(PROVIDER_TEXT);
  if (is_cli(p) && iv < CLI_MIN_INTERVAL) return std::string(CLI_INTERVAL_TEXT);
  return {};
}

std::string exchange_date(double seconds) {
  const sessions::ExchangeTime t = sessions::to_exchange(static_cast<int64_t>(std::floor(seconds * 1000)));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// Builds a fresh record and copies over only what has the expected type, so later code can rely on
// the consent, markets and day keys being there. Anything unusable falls back to its default
// instead of failing the whole read.
json read_record(const json& stored) {
  json rec = empty_record();
  if (!stored.is_object()) return rec;
  if (stored.contains("consent") && stored["consent"].is_object()) rec["consent"] = stored["consent"];
  if (stored.contains("markets") && stored["markets"].is_object()) {
    for (auto it = stored["markets"].begin(); it != stored["markets"].end(); ++it) {
      // If two stored keys normalise to the same root, the one visited later replaces the earlier.
      const std::string root = norm_root(it.key());
      if (root.empty() || !it.value().is_object()) continue;
      const json& m = it.value();
      int64_t iv = 0;
      if (m.contains("interval") && m["interval"].is_number() && !m["interval"].is_boolean()) {
        const double d = m["interval"].get<double>();
        if (std::isfinite(d)) {
          // The clamp keeps the cast in range, as converting a double too large for int64_t is
          // undefined. After truncation 60.9 counts as 60 and is kept, while 59.9 becomes 59, is
          // not in INTERVALS and leaves the market off.
          const int64_t t = static_cast<int64_t>(std::trunc(std::clamp(d, -1e15, 1e15)));
          if (std::find(INTERVALS.begin(), INTERVALS.end(), t) != INTERVALS.end()) iv = t;
        }
      }
      json out = json::object();
      out["interval"] = iv;
      out["provider"] = m.contains("provider") && m["provider"].is_string()
                            ? pyfmt::cp_prefix(m["provider"].get<std::string>(), PROVIDER_MAX)
                            : std::string();
      out["lastStart"] = finite_or_null(m.value("lastStart", json()));
      out["lastDone"] = finite_or_null(m.value("lastDone", json()));
      out["lastOk"] = m.contains("lastOk") && m["lastOk"].is_boolean() ? m["lastOk"] : json(nullptr);
      rec["markets"][root] = std::move(out);
    }
  }
  if (stored.contains("day") && stored["day"].is_object()) {
    const json& d = stored["day"];
    // The date is not checked for its form. runs_today only compares it for equality, so a
    // malformed one simply counts as another day.
    rec["day"]["day"] = d.contains("day") && d["day"].is_string() ? d["day"] : json("");
    const json& c = d.contains("count") ? d["count"] : json();
    rec["day"]["count"] = c.is_number_integer() ? std::max<int64_t>(0, c.get<int64_t>()) : 0;
  }
  return rec;
}

// ===========================================================================
// The planner

struct AutoPlanner::Waiters {
  // One timer per coroutine waiting for the same account's read; the list is changed under mu_.
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
};

// The strand runs one write at a time in the order posted, although the pool may have several
// threads. It is built from deps_, which must therefore stay declared before writer_, since the
// parameter has already been moved from.
AutoPlanner::AutoPlanner(Deps deps) : deps_(std::move(deps)), writer_(asio::make_strand(deps_.pool->get_executor())) {
  if (!deps_.settings || !deps_.pool || !deps_.store.get || !deps_.store.set)
    throw std::invalid_argument("AutoPlanner needs the settings, a store and the worker pool");
}

bool AutoPlanner::enabled() const { return deps_.settings->get("analytics_auto_enabled") == true; }

// A value that is not an integer gives the default; others are clamped, so -5 becomes 0 and 250000
// becomes 100000. A cap of 0 holds back every run, as runs_today is then already at the cap.
int64_t AutoPlanner::cap() const {
  const json v = deps_.settings->get("analytics_auto_daily_cap");
  if (!v.is_number_integer()) return DAILY_CAP_DEFAULT;
  return std::clamp<int64_t>(v.get<int64_t>(), 0, DAILY_CAP_MAX);
}

double AutoPlanner::now() const {
  if (deps_.clock) return deps_.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Creates an empty record on first use without touching loaded_, so ensure_loaded can still bring
// in the stored one. The reference stays valid when other accounts are added, but use it only
// under mu_.
AutoPlanner::Account& AutoPlanner::account(const std::string& key) {
  auto it = accounts_.find(key);
  if (it == accounts_.end()) it = accounts_.emplace(key, Account{empty_record(), {}}).first;
  return it->second;
}

// A new entry has interval 0, so recording a start or an end for an unplanned market does not plan
// it.
json& AutoPlanner::market(Account& a, const std::string& root) {
  json& markets = a.record["markets"];
  if (!markets.contains(root))
    markets[root] = {{"interval", 0}, {"provider", ""}, {"lastStart", nullptr}, {"lastDone", nullptr},
                     {"lastOk", nullptr}};
  return markets[root];
}

bool AutoPlanner::loaded(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = loaded_.find(user_key::user_key(user));
  return it != loaded_.end() && it->second;
}

tasks::Task<void> AutoPlanner::ensure_loaded(std::string user) {
  const std::string key = user_key::user_key(user);
  {
    // A unique_lock, because the waiting path must release it before it suspends; holding a mutex
    // across the wait would keep the loading coroutine from finishing.
    std::unique_lock lock(mu_);
    auto it = loaded_.find(key);
    if (it != loaded_.end() && it->second) co_return;
    if (it != loaded_.end()) {
      // A read is pending: wait for it.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      // The timer never runs out by itself in practice; the loader's cancel ends the wait.
      // as_tuple hands that cancellation back as a value, where it would otherwise be thrown.
      timer->expires_at(asio::steady_timer::time_point::max());
      pending_[key]->timers.push_back(timer);
      lock.unlock();
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Marked as pending before the lock is released, so a second caller finds the entry and waits
    // instead of starting another read.
    loaded_[key] = false;
    pending_[key] = std::make_shared<Waiters>();
  }
  // Runs on a worker with its own copies of the getter and the key. An exception becomes nullopt,
  // which keeps a failed read apart from a missing record, for which the store returns null.
  auto read = [get = deps_.store.get, k = std::string(KV_PREFIX) + key]() -> std::optional<json> {
    try {
      return get(k);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  std::optional<json> stored = co_await tasks::on_worker(*deps_.pool, std::move(read));
  if (!stored) alog()->warn("{}", READ_FAILED);
  std::shared_ptr<Waiters> waiters;
  {
    std::lock_guard lock(mu_);
    // A caller that skipped the load made the account meanwhile. Had it changed
    // something, memory wins (its save is already on the way); a record made by
    // reads alone is an empty stand-in and must not hide the stored plan.
    auto it = accounts_.find(key);
    if (it == accounts_.end())
      accounts_.emplace(key, Account{read_record(stored.value_or(json())), {}});
    else if (!it->second.written)
      it->second.record = read_record(stored.value_or(json()));
    // Also set after a failed read: the account then goes on with an empty record, or with the one
    // already changed in memory, and is not read again.
    loaded_[key] = true;
    waiters = std::move(pending_[key]);
    pending_.erase(key);
  }
  if (waiters)
    for (auto& t : waiters->timers) t->cancel();
}

// Call with mu_ held, after the change is complete: the copy taken here is what gets written. The
// writer works on that copy, so it needs neither the lock nor the account. A failed write is only
// logged; memory keeps the change, and the next save carries it again as part of the whole record.
void AutoPlanner::save(const std::string& key, Account& a) {
  a.written = true;
  auto write = [set = deps_.store.set, k = std::string(KV_PREFIX) + key, copy = a.record] {
    try {
      set(k, copy);
    } catch (const std::exception& e) {
      alog()->warn("{}: {}", SAVE_FAILED, e.what());
    }
  };
  asio::post(writer_, std::move(write));
}

// The strand is first in, first out, so this empty step runs only after all writes posted before
// it. It also completes when one of them failed, since save catches the error.
tasks::Task<void> AutoPlanner::saved() { co_await asio::post(writer_, asio::use_awaitable); }

// A count from another exchange date reads as 0, so the cap starts afresh at the date change
// without any reset being written.
int64_t AutoPlanner::runs_today(const Account& a, double t) const {
  const json& d = a.record["day"];
  return d.value("day", std::string()) == exchange_date(t) ? d.value("count", int64_t{0}) : 0;
}

// Missing fields read as null and fail the comparison. All three must match, so a granted consent
// to an earlier text does not count.
bool AutoPlanner::consent_valid(const Account& a) const {
  const json& c = a.record["consent"];
  return c.is_object() && c.value("granted", json()) == true && c.value("version", json()) == AUTO_CONSENT_VERSION &&
         c.value("textSha", json()) == consent_text_sha();
}

// Holds mu_ while calling markets, which locks it again; this is why the mutex is recursive. An
// outdated consent is reported as not granted with ts 0, next to the current text and checksum.
json AutoPlanner::get(const std::string& user) {
  std::lock_guard lock(mu_);
  Account& a = account(user_key::user_key(user));
  const bool granted = consent_valid(a);
  json consent = json::object();
  consent["granted"] = granted;
  consent["version"] = AUTO_CONSENT_VERSION;
  consent["ts"] = granted ? a.record["consent"].value("ts", json(0)) : json(0);
  consent["textSha"] = consent_text_sha();
  consent["text"] = auto_consent_text();
  consent["statement"] = AUTO_CONSENT_STATEMENT;
  json out = json::object();
  out["consent"] = std::move(consent);
  out["markets"] = markets(user);
  out["runsToday"] = runs_today(a, now());
  out["cap"] = cap();
  out["enabled"] = enabled();
  out["intervals"] = INTERVALS;
  out["cliMinInterval"] = CLI_MIN_INTERVAL;
  return out;
}

// Markets switched off are listed too, with interval 0 and their last provider.
json AutoPlanner::markets(const std::string& user) {
  std::lock_guard lock(mu_);
  Account& a = account(user_key::user_key(user));
  json out = json::object();
  // std::map keeps the roots sorted.
  std::map<std::string, json> sorted;
  for (auto it = a.record["markets"].begin(); it != a.record["markets"].end(); ++it)
    sorted[it.key()] = {{"interval", it.value()["interval"]}, {"provider", it.value()["provider"]}};
  for (auto& [root, m] : sorted) out[root] = std::move(m);
  return out;
}

json AutoPlanner::record(const std::string& user) {
  std::lock_guard lock(mu_);
  return account(user_key::user_key(user)).record;
}

std::pair<bool, std::string> AutoPlanner::set_interval(const std::string& user, const std::string& root_in,
                                                       const json& interval, const std::string& provider) {
  const std::string root = norm_root(root_in);
  if (root.empty()) return {false, std::string(MARKET_MISSING)};
  if (std::string err = interval_error(interval, provider); !err.empty()) return {false, err};
  std::lock_guard lock(mu_);
  const std::string key = user_key::user_key(user);
  Account& a = account(key);
  json& m = market(a, root);
  // The conversion cannot throw, as interval_error lets only integers through. lastStart stays as
  // it is, so a new interval counts from the previous start.
  m["interval"] = interval.get<int64_t>();
  const std::string p = pyfmt::strip(provider);
  // An empty provider gets this far only with interval 0; the stored one is then kept for when the
  // market is switched on again.
  if (!p.empty()) m["provider"] = pyfmt::cp_prefix(p, PROVIDER_MAX);
  save(key, a);
  return {true, {}};
}

std::pair<bool, std::string> AutoPlanner::set_consent(const std::string& user, const json& schedule,
                                                      const json& statement) {
  if (!schedule.is_boolean() || !statement.is_boolean()) return {false, std::string(BOOL_TEXT)};
  const bool sched = schedule.get<bool>();
  const bool stat = statement.get<bool>();
  // Only granting needs the tick. Withdrawing, with schedule false, is accepted either way and
  // recorded with statement false.
  if (sched && !stat) return {false, std::string(STATEMENT_TEXT)};
  std::lock_guard lock(mu_);
  const std::string key = user_key::user_key(user);
  Account& a = account(key);
  json rec = json::object();
  rec["granted"] = sched;
  rec["version"] = AUTO_CONSENT_VERSION;
  rec["textSha"] = consent_text_sha();
  rec["ts"] = static_cast<int64_t>(std::floor(now() * 1000));
  rec["statement"] = sched && stat;
  json history = json::array();
  const json& prev = a.record["consent"];
  if (prev.is_object()) {
    if (prev.contains("history") && prev["history"].is_array()) history = prev["history"];
    json earlier = prev;
    // The earlier consent is filed without its own history, which keeps the list flat instead of
    // nesting it deeper with each change. With 20 entries stored, the next change makes 21 and the
    // oldest is dropped.
    earlier.erase("history");
    history.push_back(std::move(earlier));
    while (history.size() > CONSENT_HISTORY) history.erase(history.begin());
  }
  rec["history"] = std::move(history);
  a.record["consent"] = std::move(rec);
  save(key, a);
  return {true, {}};
}

// The first reason that applies wins, in the order off, consent, cli_interval, cap. due and state
// both rely on an empty result meaning that the market exists in the record with a nonzero
// interval.
std::string AutoPlanner::_plan_reason(const std::string& user, const std::string& root_in, double t) {
  std::lock_guard lock(mu_);
  Account& a = account(user_key::user_key(user));
  const std::string root = norm_root(root_in);
  const json& markets = a.record["markets"];
  const int64_t iv = markets.contains(root) ? interval_of(markets[root]) : 0;
  if (!enabled() || iv == 0) return "off";
  if (!consent_valid(a)) return "consent";
  // Checked again although set_interval refuses such pairs, because read_record checks interval
  // and provider separately and a stored record may combine them.
  if (is_cli(lower_trim(markets[root].value("provider", std::string()))) && iv < CLI_MIN_INTERVAL)
    return "cli_interval";
  // With a cap of 480, the run that starts at a count of 479 is the last one of the day.
  if (runs_today(a, t) >= cap()) return "cap";
  return {};
}

// Blocks set by note_block are not consulted here; they only show up in state.
bool AutoPlanner::due(const std::string& user, const std::string& root_in, double t) {
  std::lock_guard lock(mu_);
  if (!_plan_reason(user, root_in, t).empty()) return false;
  const json& m = account(user_key::user_key(user)).record["markets"][norm_root(root_in)];
  const json& last = m["lastStart"];
  if (!last.is_number()) return true;
  const double since = t - last.get<double>();
  const double iv = static_cast<double>(interval_of(m));
  // With a last start at 1000 and an interval of 300, 1299 is too early and 1300 is due. The
  // second test covers a clock set back: at 900 the market still waits, but at 600 the start lies
  // more than one interval ahead and is disregarded, so the market does not stall until the clock
  // catches up.
  return since >= iv || since < -iv;
}

json AutoPlanner::state(const std::string& user, const std::string& root_in, double t) {
  std::lock_guard lock(mu_);
  const std::string reason = _plan_reason(user, root_in, t);
  if (!reason.empty()) return {{"next", nullptr}, {"reason", reason}};
  Account& a = account(user_key::user_key(user));
  const std::string root = norm_root(root_in);
  const json& m = a.record["markets"][root];
  const json& last = m["lastStart"];
  const double iv = static_cast<double>(interval_of(m));
  double next = t;
  // Mirrors due. With a last start at 1000 and an interval of 300, t 1100 gives 1300, t 1400 gives
  // 1400 because the time is never in the past, and t 600 gives 600.
  if (last.is_number() && t - last.get<double>() >= -iv) next = std::max(t, last.get<double>() + iv);
  auto b = a.blocks.find(root);
  // Rounded up so that the whole second shown is not before the market is due: 1300.4 becomes
  // 1301. A block is reported beside the time and does not change it.
  return {{"next", static_cast<int64_t>(std::ceil(next))}, {"reason", b == a.blocks.end() ? "" : b->second}};
}

// Not a coroutine itself: the record is changed and the save posted during the call, even if the
// returned task is never awaited. The run counts toward the cap from its start, whatever its
// outcome.
tasks::Task<void> AutoPlanner::note_start(const std::string& user, const std::string& root_in, double t) {
  {
    std::lock_guard lock(mu_);
    const std::string key = user_key::user_key(user);
    Account& a = account(key);
    const std::string root = norm_root(root_in);
    market(a, root)["lastStart"] = t;
    json& d = a.record["day"];
    const std::string day = exchange_date(t);
    if (d.value("day", std::string()) == day) {
      d["count"] = d.value("count", int64_t{0}) + 1;
    } else {
      d["day"] = day;
      d["count"] = 1;
    }
    // A start settles whatever last held the market back, so state stops showing the old reason.
    a.blocks.erase(root);
    save(key, a);
  }
  // Lazily awaited: the save was submitted above, the wait only follows it.
  return saved();
}

// Leaves lastStart and the day's count alone, so neither the next due time nor the cap depends on
// how a run ended.
void AutoPlanner::note_done(const std::string& user, const std::string& root_in, double t, bool ok) {
  std::lock_guard lock(mu_);
  const std::string key = user_key::user_key(user);
  Account& a = account(key);
  json& m = market(a, norm_root(root_in));
  m["lastDone"] = t;
  m["lastOk"] = ok;
  save(key, a);
}

// Blocks live only in memory: nothing is saved and written stays as it was, so a pending read may
// still replace the record. An empty reason clears the block.
void AutoPlanner::note_block(const std::string& user, const std::string& root_in, std::string_view reason) {
  if (std::find(REASONS.begin(), REASONS.end(), reason) == REASONS.end())
    throw std::invalid_argument("unknown auto block reason " + pyfmt::quote(std::string(reason)));
  std::lock_guard lock(mu_);
  Account& a = account(user_key::user_key(user));
  const std::string root = norm_root(root_in);
  if (reason.empty()) a.blocks.erase(root);
  else a.blocks[root] = std::string(reason);
}

}  // namespace qzv::analytics_auto
