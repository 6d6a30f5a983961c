// Sync's compare-and-set writes into the builder, the read-only lock of versions
// this station does not understand, the older versions of a strategy and the
// backup of a window's version closed during a conflict.
#include "sync/strategy_sync_local.hpp"

#include <mutex>
#include <stdexcept>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_store.hpp"
#include "core/user_key.hpp"
#include "platform/pyfmt.hpp"
#include "sync/builder_sync.hpp"
#include "sync/strategy_sync.hpp"

namespace qzv::strategy_sync {

namespace {

using builder_service::_int;
using builder_service::_problem;

// A value that is no object, a missing key and a value that is no string all give "", so callers
// need no checks of their own.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The payload without the station's own fields.
json bare(json payload) {
  // copy_version saves the result as a new strategy, so the old id and times must not come along,
  // nor the alerts switch.
  for (const char* k : {"id", "armed", "created", "updated"}) payload.erase(k);
  return payload;
}

std::vector<std::string> ai_node_ids(const json& strategy) {
  std::vector<std::string> out;
  for (const auto& n : builder_service::_ai_nodes(strategy)) out.push_back(text_of(n, "id"));
  return out;
}

// With the defaults, 1 gives "1 error" and 2 gives "2 errors"; plural(n, "them", "it") picks a
// whole word the same way.
std::string plural(int64_t n, const char* many = "s", const char* one = "") { return n == 1 ? one : many; }

}  // namespace

bool sync_on(BuilderService& svc, std::string_view account) {
  json st = svc.store().get_meta(user_key::user_key(account), std::string(SYNC_STATE_KEY));
  // A missing record or an on of 1 counts as off, because a JSON number never equals a JSON true.
  return st.is_object() && st.value("on", json()) == json(true);
}

bool _by_sync(BuilderService& svc, std::string_view account, const std::string& sid, int64_t updated) {
  // A row without applied_upd reads as 0 below, so an updated of 0 would otherwise pass as written
  // by sync.
  if (updated <= 0) return false;
  auto row = svc.store().sync_row(user_key::user_key(account), sid);
  return row && builder_sync::int_of(row->value("applied_upd", json()), 0) == updated;
}

// Only a row whose lossless is the number 0 can lock. The stored text is then examined again,
// because a station that has since been updated may understand it; if so the row is set to 1 and
// later calls stop at the early check.
std::string sync_lock(BuilderService& svc, std::string_view account, const std::string& sid,
                      const std::optional<json>& stored_in) {
  const std::string key = user_key::user_key(account);
  auto row = svc.store().sync_row(key, sid);
  if (!row) return "";
  json lossless = row->value("lossless", json(1));
  // A missing value defaults to 1 and booleans are turned away, so neither locks the strategy.
  if (lossless.is_boolean() || !lossless.is_number() || builder_sync::int_of(lossless, 1) != 0) return "";
  std::optional<json> stored = stored_in ? stored_in : svc.store().get_strategy(key, sid);
  if (!stored) return "";
  bool ok = false;
  try {
    ok = builder_sync::examine(*stored).lossless;
  } catch (const std::exception&) {
    // A text whose examination throws counts as not understood, so the lock stays.
    ok = false;
  }
  if (!ok) return std::string(SYNC_LOCK_TEXT);
  svc.store().sync_update(key, sid, json{{"lossless", 1}});
  return "";
}

// Errors in the incoming version do not stop it from being written; they only decide whether
// alerts stay on. The order matters: compare with the expected version, judge, write to the store,
// and only then change the state in memory and send the event, so a failed write leaves both
// untouched.
ApplyResult apply_synced(BuilderService& svc, std::string_view account, const std::string& sid, const json& body,
                         int64_t expect_updated, std::string_view reason, const std::optional<json>& row,
                         bool lossless, std::optional<int64_t> now_in, std::optional<bool> expect_armed) {
  if (!body.is_object()) throw std::invalid_argument("apply_synced needs a body object");
  const std::string key = user_key::user_key(account);
  // Held from the first read to the last change of st, so that store and memory change together
  // for others who take this lock.
  std::lock_guard lock(svc.lock());
  builder_service::_UserState& st = svc._state(key);
  const int64_t now = now_in ? *now_in : svc._now();
  auto stored = svc.store().get_strategy(key, sid);
  // A strategy that is gone or has changed since the caller looked gives updated 0. The armed of
  // false in this answer says nothing about the actual switch.
  if (!stored || _int(stored->value("updated", json()), -1) != expect_updated) return {};
  const bool was_armed = stored->value("armed", json()) == json(true);
  if (expect_armed && *expect_armed != was_armed) return {0, was_armed, json::array()};

  const json payload = builder_sync::with_local_view(body, &*stored);
  // Validation gets a copy. The payload goes to the store as it is, while the validated s serves
  // the limits, the event and the state in memory.
  auto v = builder::validate_strategy(json(payload), nullptr, svc._vctx(key, {}));
  json s = v.strategy;
  json problems = v.problems.is_array() ? v.problems : json::array();
  s["id"] = sid;
  s["created"] = stored->value("created", json(0));
  std::string name = text_of(s, "name");
  if (name.empty()) name = "Strategy";

  std::string why;
  // The reasons are tried in order and the first one wins: a version not fully understood, then
  // errors, then the limits on armed strategies. With alerts already off there is nothing to
  // decide.
  if (was_armed) {
    int64_t errors = 0;
    // Each comparison adds 1 or 0, so two errors and a warning give 2, and the text reads "has 2
    // errors - fix them".
    for (const auto& p : problems) errors += p.value("level", json()) == json("error");
    if (!lossless) {
      why = "this version was saved with a newer QZV on another PC - update QZV to switch its alerts on";
      problems.push_back(_problem("warn", "disarmed_newer", "Alerts were switched off: " + why + "."));
    } else if (errors > 0) {
      const std::string n = std::to_string(errors);
      why = "the version from the other PC has " + n + " error" + plural(errors);
      problems.push_back(_problem("warn", "disarmed_invalid",
                                  "Alerts were switched off: the saved version has " + n + " error" + plural(errors) +
                                      " - fix " + plural(errors, "them", "it") + " and switch Alerts on again."));
    } else {
      json caps = svc._arm_limits(st, s, sid);
      if (caps.is_array() && !caps.empty()) {
        // All the limits hit are reported, but only the first one's message becomes the reason in
        // the event.
        for (const auto& p : caps) problems.push_back(p);
        why = text_of(caps[0], "message");
        problems.push_back(_problem("warn", "disarmed_limit", "Alerts were switched off: " + why));
      }
    }
  }
  // The reason doubles as the decision: an empty why leaves alerts as they were.
  const bool disarm = !why.empty();
  std::optional<json> event;
  if (disarm) {
    std::string msg = why;
    // A limit's message may end in a full stop already; the event text adds its own.
    if (!msg.empty() && msg.back() == '.') msg.pop_back();
    event = BuilderService::_system_event("Builder: Alerts off for '" + name + "'",
                                          "Alerts were switched off: " + msg + ".", sid, name, text_of(s, "root"),
                                          text_of(s, "tf"), "warn", now);
  }

  builder_store::SyncWriteOptions o;
  o.now_ms = now;
  if (row) {
    json r = *row;
    // The verdict of this call replaces whatever the row carried, since sync_lock later relies on
    // it.
    r["lossless"] = lossless ? 1 : 0;
    o.row = r;
  }
  o.disarm = disarm;
  // The store checks the switch again as it writes, so a change made there since the read above
  // makes the write fail.
  o.expect_armed = was_armed;
  const int64_t upd = svc.store().write_synced_text(key, sid, payload, expect_updated, reason, o);
  if (upd == 0) return {0, was_armed, json::array()};
  s["updated"] = upd;

  const auto keep = ai_node_ids(s);
  // Runs of AI nodes that the new version no longer has are removed. Only if some were does the
  // strategy's entry in memory go too, with ai_gen moved on.
  if (svc.store().prune_ai_runs(key, sid, keep) > 0) {
    st.ai.erase(sid);
    ++st.ai_gen;
  }
  svc._prune_node_state(st, sid, keep);

  // This can keep alerts on or turn them off, but never on: a strategy that was not armed stays
  // so.
  const bool armed = was_armed && !disarm;
  if (armed) {
    svc._keep_armed(st, sid, s);
  } else if (was_armed) {
    svc._drop_armed(st, sid);
  }
  if (event) svc._store_events(key, svc._deliver(st, *event, false, now), now);
  return {upd, armed, problems};
}

int64_t add_synced(BuilderService& svc, std::string_view account, const json& body, const std::string& sid,
                   const std::optional<json>& row, std::optional<int64_t> now) {
  // A malformed id or body is the caller's mistake and throws, whereas an id already taken is an
  // ordinary outcome reported as 0.
  if (!builder::SID_RE(sid)) throw std::invalid_argument("add_synced needs a strategy id");
  if (!body.is_object()) throw std::invalid_argument("add_synced needs a body object");
  const std::string key = user_key::user_key(account);
  // A new strategy has no stored version here, so there is no local view to carry over.
  const json payload = builder_sync::with_local_view(body, nullptr);
  std::lock_guard lock(svc.lock());
  svc._state(key);
  return svc.store().add_synced_text(key, sid, payload, now ? *now : svc._now(), row);
}

// Only the name changes, so nothing is validated again and no alerts are judged. The same
// comparison on updated guards the write as in apply_synced, and 0 means that nothing was written.
int64_t branch_local(BuilderService& svc, std::string_view account, const std::string& sid,
                     const std::string& new_name, int64_t expect_updated, std::string_view reason,
                     const std::optional<json>& row, std::optional<int64_t> now) {
  const std::string key = user_key::user_key(account);
  std::lock_guard lock(svc.lock());
  builder_service::_UserState& st = svc._state(key);
  auto stored = svc.store().get_strategy(key, sid);
  if (!stored || _int(stored->value("updated", json()), -1) != expect_updated) return 0;
  json payload = bare(*stored);
  payload["name"] = new_name;
  builder_store::SyncWriteOptions o;
  o.now_ms = now ? *now : svc._now();
  o.row = row;
  const int64_t upd = svc.store().write_synced_text(key, sid, payload, expect_updated, reason, o);
  if (upd == 0) return 0;
  // An armed strategy is also held in memory. Without this it would keep the old name and updated
  // while the store has the new ones.
  auto it = st.armed.find(sid);
  if (it != st.armed.end()) {
    it->second["name"] = new_name;
    it->second["updated"] = upd;
  }
  return upd;
}

void sync_event(BuilderService& svc, std::string_view account, const std::string& title, const std::string& message,
                const std::string& sid, const std::string& name, const std::string& root, const std::string& tf,
                std::optional<int64_t> now) {
  svc.sync_event(account, title, message, sid, name, root, tf, now ? *now : svc._now());
}

json versions(BuilderService& svc, std::string_view account, const std::string& sid) {
  // Null means a malformed id or an unknown strategy; a known strategy without backups gives an
  // empty array.
  if (!builder::SID_RE(sid)) return nullptr;
  const std::string key = user_key::user_key(account);
  if (!svc.store().get_strategy(key, sid)) return nullptr;
  json out = json::array();
  for (const auto& b : svc.store().strategy_backups(key, sid))
    out.push_back(json{{"id", b.value("id", json())},
                       {"ts", b.value("ts", json())},
                       {"reason", b.value("reason", json())},
                       {"name", b.value("name", json())},
                       {"armed", b.value("armed", json())},
                       {"updated", b.value("updated", json())}});
  return out;
}

// The copy goes through the ordinary save with the caller's rights, so it can be refused like any
// other new strategy, and the original is not changed.
builder_service::SaveResult copy_version(BuilderService& svc, std::string_view account, const std::string& sid,
                                         const json& bid, const json& rights, const builder_service::VCtx& vctx) {
  const std::string key = user_key::user_key(account);
  auto refuse = [](const char* text) {
    return builder_service::SaveResult{std::nullopt, json::array({_problem("error", "not_found", text)})};
  };
  if (!builder::SID_RE(sid) || !svc.store().get_strategy(key, sid)) return refuse(builder_service::NOT_FOUND_TEXT);
  auto backup = svc.store().strategy_backup(key, sid, bid);
  if (!backup) return refuse("Unknown older version.");
  json payload = backup->value("payload", json());
  // A payload kept as text is parsed here; text that does not parse is no object and ends in the
  // refusal below.
  if (payload.is_string()) payload = json_out::parse_or_discarded(payload.get<std::string>());
  if (!payload.is_object()) return refuse("Unknown older version.");
  payload = bare(std::move(payload));
  // The name inside the old version comes first. If it is missing, empty or no string, the name
  // recorded with the backup is used.
  json old_name = payload.contains("name") && payload["name"].is_string() && !payload["name"].get<std::string>().empty()
                      ? payload["name"]
                      : backup->value("name", json(""));
  payload["name"] = builder_sync::older_version_name(old_name);
  return svc.save(account, payload, rights, vctx);
}

// The window's version is not validated, so unfinished work can be kept too. It must only be an
// object that can be written as JSON, fit the size limit and belong to a known strategy.
json keep_unsaved(BuilderService& svc, std::string_view account, const std::string& sid, const json& raw) {
  auto refuse = [](const char* code, std::string error) {
    return json{{"ok", false}, {"code", code}, {"error", std::move(error)}};
  };
  if (!raw.is_object()) return refuse("bad_request", "strategy must be an object");
  const std::string key = user_key::user_key(account);
  if (!builder::SID_RE(sid) || !svc.store().get_strategy(key, sid))
    return refuse("not_found", builder_service::NOT_FOUND_TEXT);
  json doc = raw;
  doc.erase("armed");
  // The backup is filed under sid, so the text must carry that id whatever the window sent.
  doc["id"] = sid;
  std::string text;
  try {
    json_out::Style style;
    // NaN and infinity have no JSON form; the dump throws on them and the caller gets bad_request.
    style.allow_nan = false;
    text = json_out::dump(doc, style);
  } catch (const std::exception&) {
    return refuse("bad_request", "the strategy is not valid JSON");
  }
  // The limit counts bytes of the written text and is inclusive: 1048576 bytes pass, one more is
  // refused as larger than 1024 KB.
  if (static_cast<int64_t>(text.size()) > UNSAVED_MAX_BYTES)
    return refuse("too_big", "the window's version is larger than " + std::to_string(UNSAVED_MAX_BYTES / 1024) + " KB");
  // Spaces are collapsed before the cut, so runs of them do not use up the 60 characters.
  const std::string name = pyfmt::cp_prefix(pyfmt::collapse_space(text_of(raw, "name")), 60);
  const int64_t upd = lenient_int(raw.value("updated", json()), 0);
  const int64_t id = svc.store().add_backup(key, sid, text, UNSAVED_REASON, svc._now(), name, false, 0, upd);
  // No lock is held since the check above, so the strategy may be gone by now; an id of 0 or less
  // is answered as not found.
  if (id <= 0) return refuse("not_found", builder_service::NOT_FOUND_TEXT);
  return json{{"ok", true}, {"id", id}};
}

void install_hooks(BuilderService& svc) {
  // The hooks live in the service and point back at it, so the service must stay at the same
  // address for as long as they are set.
  BuilderService* s = &svc;
  svc.sync_lock = [s](const std::string& user, const std::string& sid, const std::optional<json>& stored) {
    return sync_lock(*s, user, sid, stored);
  };
  svc._by_sync = [s](const std::string& user, const std::string& sid, int64_t updated) {
    return _by_sync(*s, user, sid, updated);
  };
  svc.sync_on = [s](const std::string& user) { return sync_on(*s, user); };
}

}  // namespace qzv::strategy_sync
