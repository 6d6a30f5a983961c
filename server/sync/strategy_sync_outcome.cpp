// One sync round as the runner runs it, and what its outcome does to the
// account: a done round resets every pause and schedules the next one, an abort
// comes back soon, a refusal of the hub is read by its status and code (a 4xx is
// never a network outage), network failures and errors of this PC pause with a
// doubling wait, and a key the hub no longer takes turns sync off here.
//
// Before the switch-on step of "Start sync" has run, sync is not on yet: a
// failure then leaves no pause, no state and no log entry behind, only the
// answer that the start did not happen.
#include <algorithm>
#include <cmath>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

namespace {

auto logger() { return log::get("qzv.sync"); }

constexpr std::string_view BUSY_TEXT = "sync is running";

json record(std::string_view kind, std::string_view code, std::string_view text_, bool ok = false) {
  return json{{"ok", ok}, {"kind", std::string(kind)}, {"code", std::string(code)}, {"text", std::string(text_)}};
}

std::string text_at(const json& o, const char* k) {
  return o.is_object() && o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
}

// The answer of a "Start sync" that failed before sync was on.
json not_started_record(std::string_view code) {
  std::string_view t = not_started(code);
  if (t.empty()) t = not_started("net");
  return record(code, code, t);
}

}  // namespace

void SyncRunner::_unlink(std::string_view user, bool with_event) {
  const std::string key = user_key::user_key(user);
  auto svc = service();
  if (!svc) return;
  json state = _state(key);
  const bool was_on = state.value("on", json(false)) == json(true);
  Memory& m = _mem(key);
  // Whether sync was on or a "Start sync" had not switched it on yet: the waiting
  // versions and the wrapped key go, the rows stay without their gone marks, and
  // the state tells the user to turn sync on again.
  auto& store = svc->store();
  builder_store::SyncClearOptions o;
  o.rows = false;
  o.inbox = true;
  o.metas = {std::string(SYNC_KEY_KEY)};
  store.sync_clear(key, o);
  store.sync_clear_marks(key);
  state["on"] = false;
  state["first"] = false;
  state["code"] = "link";
  state["text"] = std::string(text("link"));
  state.erase("keepLocal");
  _save_state(key, state);
  {
    std::lock_guard lk(mem_mu_);
    m.key.reset();
    m.bodies.reset();
    // The preview key was refused: the preview goes, and the hub needs no off
    // for a key it does not know.
    if (!was_on) m.pending.reset();
  }
  if (!was_on) return;
  _log(key, json::array({json{
                {"ts", svc->_now()}, {"kind", "off"}, {"sid", ""}, {"name", ""}, {"text", std::string(text("link"))}}}));
  if (!with_event) return;
  try {
    sync_event(*svc, user, std::string(EVT_OFF_BY_HUB), std::string(EVT_OFF_BY_HUB));
  } catch (const std::exception&) {
    logger()->warn("sync: the off event could not be written");
  }
}

json SyncRunner::run_round(std::string_view user_in, RunOptions opts) {
  const std::string user(user_in);
  std::unique_lock<RoundMutex> lock(round_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return record("busy", "busy", BUSY_TEXT);
  struct Release {
    SyncRunner& r;
    ~Release() { r.set_round_user(""); }
  } release{*this};
  try {
    return _run_locked(user, std::move(opts));
  } catch (const std::exception& e) {
    // Even the outcome could not be written (the database failed): the pause
    // holds in memory and the answer tells its wait.
    Memory& m = _mem(user_key::user_key(user));
    const int64_t b = m.backoff.fetch_add(1) + 1;
    const double wait = std::min(BACKOFF_MAX_S, 60.0 * std::pow(2.0, static_cast<double>(b - 1)));
    m.retry_at.store(now() + wait);
    logger()->warn("sync: a round failed - sync pauses and tries again later: {}", e.what());
    return record("error", "error", pause_text("error", wait));
  }
}

json SyncRunner::_run_locked(const std::string& user, RunOptions opts) {
  const std::string key = user_key::user_key(user);

  try {
    _guard(user);
  } catch (const SyncAbort& e) {
    return record("abort", "abort", e.what());
  }
  auto svc = service();
  if (!svc) return record("abort", "abort", ABORT_CLOSING);
  set_round_user(user);
  Memory& m = _mem(key);
  const double kick_seen = m.kick_at.load();
  json state = _state(key);
  const bool signed_in = m.signed_in.exchange(false);

  const int64_t single = lenient_int(state.value("single", json(0)), 0);
  if (single > 0 &&
      (signed_in || text_at(state, "singleHub") != hub_url() || svc->_now() - single >= SINGLE_KEEP_MS)) {
    state.erase("single");
    state.erase("singleHub");
    _save_state(key, state);
  }

  if (_copied(key, state)) return record("copied", "copied", text("copied"));

  std::string devkey;
  if (opts.devkey) {
    devkey = *opts.devkey;
  } else {
    if (state.value("on", json(false)) != json(true)) return record("off", "off", text("off"));
    auto k = _device_key(user, state);
    if (!k) {
      _save_state(key, state);
      const std::string code = text_at(state, "code");
      const std::string t = text_at(state, "text");
      if (code == "link") _unlink(user, false);
      return record(code, code, t);
    }
    devkey = *k;
  }

  RoundOptions ro;
  ro.first = opts.first.value_or(state.value("first", json(false)) == json(true));
  if (opts.keep) {
    ro.keep = *opts.keep;
  } else if (state.contains("keepLocal") && state["keepLocal"].is_array()) {
    for (const auto& s : state["keepLocal"])
      if (s.is_string()) ro.keep.insert(s.get<std::string>());
  }
  ro.expect = opts.expect;
  bool committed = false;
  if (opts.commit) {
    ro.commit = [&committed, &opts] {
      if (committed) return;
      opts.commit();
      committed = true;
    };
  }
  const bool first = ro.first;
  // Sync is on unless this is a "Start sync" whose switch-on step has not run.
  auto on = [&] { return !opts.commit || committed; };

  try {
    svc->store().sync_sweep(key, svc->_now());
  } catch (const std::exception&) {
    logger()->warn("sync: sweeping old sync backups failed");
  }

  _Hub hub(*this, user, devkey);
  const double start = now();
  std::optional<_Round> round;

  // Single pushes survive whatever end the round takes.
  auto carry_single = [&] {
    if (!round) return;
    const json& rs = round->state();
    if (!rs.is_object() || !rs.contains("single")) return;
    json stored = _state(key);
    if (stored.value("single", json()) == rs["single"]) return;
    stored["single"] = rs["single"];
    stored["singleHub"] = rs.value("singleHub", json(""));
    _save_state(key, stored);
  };
  auto save_recheck = [&] {
    if (round) _save_recheck(key, round->consumed(), round->recheck());
  };
  auto write_log = [&] {
    if (round) _log(key, round->log());
  };

  // A pause with a doubling wait.
  // text_key: the pause text when it is not the code's own (the code stays).
  auto pause = [&](std::string_view code, std::string_view text_key = {}) -> json {
    const int64_t b = m.backoff.fetch_add(1) + 1;
    const double wait = std::min(BACKOFF_MAX_S, 60.0 * std::pow(2.0, static_cast<double>(b - 1)));
    m.retry_at.store(start + wait);
    if (!on()) {
      m.backoff.fetch_sub(1);
      m.retry_at.store(0);
      return not_started_record(code);
    }
    const std::string t = text_key.empty() ? pause_text(code, wait) : fill(text(text_key), fmt_duration(wait));
    try {
      json st = _state(key);
      st["code"] = std::string(code);
      st["text"] = t;
      st["retryAt"] = svc->_now() + static_cast<int64_t>(wait * 1000);
      st["fails"] = b;
      json last = st.value("last", json::object());
      if (!last.is_object()) last = json::object();
      last["code"] = std::string(code);
      last["text"] = t;
      st["last"] = last;
      _save_state(key, st);
      if (b == 1)
        _log(key, json::array({json{{"ts", svc->_now()}, {"kind", std::string(code)}, {"sid", ""}, {"name", ""},
                                    {"text", t}}}));
    } catch (const std::exception&) {
      // The pause holds in memory; the answer tells the wait that is left.
      const double left = std::max(1.0, m.retry_at.load() - now());
      return record("error", "error", pause_text("error", left));
    }
    return record(code, code, t);
  };

  // A flat wait that the hub asked for; backoff, fails and the log stay.
  auto hub_wait = [&](std::string_view code, double wait, const std::string& t) -> json {
    m.retry_at.store(start + wait);
    json st = _state(key);
    st["code"] = std::string(code);
    st["text"] = t;
    st["retryAt"] = svc->_now() + static_cast<int64_t>(wait * 1000);
    _save_state(key, st);
    return record(code, code, t);
  };

  try {
    try {
      round.emplace(*this, user, &hub, state, std::move(ro));
      RoundResult rr = round->run(opts.full);
      carry_single();

      if (rr.kind == "wiped_outside") {
        builder_store::SyncClearOptions o;
        o.rows = true;
        o.inbox = true;
        o.keep_locks = true;
        svc->store().sync_clear(key, o);
        _unlink(user, true);
        return record("link", "link", text("link"));
      }
      if (rr.kind == "waiting") {
        m.retry_at.store(start + FIRST_QUIET_S);
        json st = _state(key);
        st["text"] = std::string(text("waiting"));
        _save_state(key, st);
        return record("waiting", "", text("waiting"), true);
      }

      // Done.
      save_recheck();
      m.backoff.store(0);
      m.errors.store(0);
      m.retry_at.store(0);
      m.next_tick.store(start + TICK_S + std::clamp(jitter_(), 0.0, TICK_JITTER_S));
      if (round->full()) {
        m.full_at.store(start);
        std::lock_guard lk(mem_mu_);
        m.bodies.reset();
      }
      double done = m.change_done.load();
      while (done < start && !m.change_done.compare_exchange_weak(done, start)) {
      }
      double seen = kick_seen;
      m.kick_at.compare_exchange_strong(seen, 0.0);
      if (opts.why == "change") m.change_round_at.store(start);
      m.login_at.store(0);

      const RoundCounters& c = round->counters();
      json st = round->state();
      st["last"] = json{{"at", svc->_now()},   {"sent", c.sent},       {"received", c.received},
                        {"linked", c.linked},  {"copies", c.copies},   {"renamed", c.renamed},
                        {"deleted", c.deleted}, {"code", ""},          {"text", ""}};
      st["code"] = "";
      st["text"] = "";
      st["retryAt"] = 0;
      st["fails"] = 0;
      _save_state(key, st);
      write_log();

      json out = record("done", "", "", true);
      out["sent"] = c.sent;
      out["received"] = c.received;
      out["linked"] = c.linked;
      out["copies"] = c.copies;
      out["renamed"] = c.renamed;
      out["deleted"] = c.deleted;
      if (first) {
        if (!opts.expect.is_null()) out["preview"] = opts.expect;
        out["toast"] = "Sync on: " + std::to_string(c.sent) + " sent, " + std::to_string(c.received) +
                       " received, " + std::to_string(c.linked) + " linked, " + std::to_string(c.renamed) +
                       " renamed.";
      }
      return out;
    } catch (...) {
      carry_single();
      throw;
    }
  } catch (const _Changed& e) {
    json out = record("changed", "changed", "Something changed since the preview - look again.");
    out["preview"] = e.preview;
    return out;
  } catch (const RoundTooLong&) {
    write_log();
    if (!round || round->progress() == 0) {
      save_recheck();
      return pause("slow");
    }
    m.retry_at.store(now() + ABORT_RETRY_S);
    return record("abort", "abort", text("slow_again"));
  } catch (const SyncAbort& e) {
    write_log();
    m.retry_at.store(start + ABORT_RETRY_S);
    return record("abort", "abort", e.what());
  } catch (const HubRefused& e) {
    save_recheck();
    write_log();
    if (e.status == 401 && e.code == "key") {
      _unlink(user, true);
      return record("link", "link", text("link"));
    }
    if (e.status == 429) {
      if (!on()) return not_started_record("throttled");
      const double wait =
          std::clamp(e.retry > 0 ? static_cast<double>(e.retry) : 60.0, 1.0, RETRY_AFTER_MAX_S);
      return hub_wait("throttled", wait, fill(text("throttled"), fmt_duration(wait)));
    }
    if (e.status == 503 && e.code == "paused") {
      if (!on()) return not_started_record("paused");
      return hub_wait("paused", HUB_PAUSED_RETRY_S, std::string(text("paused")));
    }
    return pause(e.status >= 500 ? "net" : "bad");
  } catch (const OldHub&) {
    write_log();
    m.retry_at.store(start + OLD_HUB_RETRY_S);
    json st = _state(key);
    st["code"] = "old_hub";
    st["text"] = std::string(text("old_hub"));
    _save_state(key, st);
    return record("old_hub", "old_hub", text("old_hub"));
  } catch (const TransportTooBig&) {
    save_recheck();
    write_log();
    return pause("connection");
  } catch (const HubOdd&) {
    save_recheck();
    write_log();
    return pause("net", "odd");
  } catch (const HubUnreachable&) {
    save_recheck();
    write_log();
    return pause("net");
  } catch (const std::exception& e) {
    const int64_t n = m.errors.fetch_add(1) + 1;
    if (n == 1)
      logger()->warn("sync: a round failed - sync pauses and tries again later: {}", e.what());
    else
      logger()->debug("sync: a round failed again ({} in a row)", n);
    return pause("error");
  }
}

}  // namespace qzv::strategy_sync
