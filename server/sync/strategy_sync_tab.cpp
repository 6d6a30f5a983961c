// The Sync tab's operations: turning sync on with a preview of the first sync and
// "Start sync", cancel, "Sync now", off (told to the hub later when it cannot be
// told now), deleting the hub copy, the recently deleted strategies, answers to
// waiting versions, resume, "Sync it too" and the notice.
//
// Every operation runs in the sync thread, checks that the account is the one at
// the station, and answers a record; a refusal writes nothing. The password and
// the device key never reach an answer, a log entry or the state.
#include <algorithm>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_fields.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

namespace {

using fields::field;
using fields::text_of;

auto logger() { return log::get("qzv.sync"); }

constexpr std::string_view BUSY_TEXT = "sync is running";
constexpr std::string_view LOGIN_TEXT = "sync works for the account signed in at the station only";
constexpr std::string_view HUB_REFUSED_TEXT = "The account hub refused the request.";
constexpr std::string_view PREVIEW_GONE = "Turn on sync again - the preview is no longer valid.";
constexpr std::string_view CHANGED_PREVIEW = "Something changed since the preview - look again.";

// A refusal carries the same four fields wherever it is made here. Callers branch on status and
// code, while error is the sentence for the user, so a new refusal needs a code of its own if it
// is to be told apart.
json refusal(int status, std::string_view code, std::string_view error) {
  return json{{"ok", false}, {"status", status}, {"code", std::string(code)}, {"error", std::string(error)}};
}

// Compares with the JSON boolean, so a number 1, the string "true" or a null does not count as
// true. A state that lacks "on" is therefore read as off.
bool is_true(const json& o, const char* k) { return field(o, k) == json(true); }

// The refusals of sync_key and sync_wipe, first match.
json key_refusal(const json& a) {
  // An answer without a usable status counts as 0, which the checks below read as a password
  // refusal unless one of the earlier cases matches first.
  const int status = static_cast<int>(builder_sync::int_of(field(a, "status"), 0));
  const std::string error = text_of(a, "error");
  if (is_true(a, "oldHub")) return refusal(409, "old_hub", text("old_hub"));
  // Must stay ahead of the test for 500 and above: a paused hub that answers 503 would otherwise
  // be reported as unreachable. With code "paused" the result is "paused"; a plain 502 falls
  // through to "net".
  if (text_of(a, "code") == "paused") return refusal(503, "paused", text("paused"));
  if (is_true(a, "net") || status >= 500) return refusal(503, "net", text("unreachable"));
  // Status 0 without a net flag means the refusal did not come with a status from the hub, and it
  // is answered as a wrong password with 403. A status such as 409 goes on to the last line and
  // keeps the sentence it came with.
  if (status == 0) return refusal(403, "password", error.empty() ? "Wrong account password." : error);
  return refusal(409, "refused", error.empty() ? std::string(HUB_REFUSED_TEXT) : error);
}

// Answers of the hub operations' frame for what the hub or the call did.
json hub_failure(SyncRunner& runner, const std::string& user, std::exception_ptr error) {
  // Rethrowing lets one function sort the failure by its type. A type without a handler here
  // passes on to the caller of hub_failure, so a new failure type of the hub calls needs its own
  // handler.
  try {
    std::rethrow_exception(error);
  } catch (const HubRefused& e) {
    // The one failure that also changes something: with 401 and code "key" the hub does not accept
    // this device key, so the account is unlinked here before the answer. A 401 with another code
    // goes on and is answered as 409 with that code.
    if (e.status == 401 && e.code == "key") {
      runner._unlink(user, true);
      return refusal(409, "link", text("link"));
    }
    if (e.status >= 500) {
      if (e.code == "paused") return refusal(503, "paused", text("paused"));
      return refusal(503, "net", text("unreachable"));
    }
    // Of the statuses below 500, 404 and 409 keep their meaning for the caller and the rest are
    // folded into 409. A 400 with code "bad" thus becomes 409 "bad", and an empty code becomes
    // "refused".
    const int status = e.status == 404 || e.status == 409 ? e.status : 409;
    const std::string code = e.code.empty() ? "refused" : e.code;
    return refusal(status, code, e.error.empty() ? code : e.error);
  } catch (const OldHub&) {
    return refusal(409, "old_hub", text("old_hub"));
  } catch (const SyncAbort& e) {
    return refusal(409, "abort", e.what());
  } catch (const HubUnreachable&) {
    return refusal(503, "net", text("unreachable"));
  } catch (const TransportTooBig&) {
    return refusal(503, "net", text("unreachable"));
  }
}

// Copies four known fields instead of handing on the hub's records, so nothing else from the hub
// reaches the tab. An answer without an items array gives an empty list, entries that are not
// objects are skipped, and a missing time becomes 0.
json trash_items(const json& answer) {
  json out = json::array();
  const json& items = field(answer, "items");
  if (!items.is_array()) return out;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    out.push_back(json{{"gid", text_of(it, "gid")},
                       {"name", pyfmt::cp_prefix(text_of(it, "name"), 60)},
                       {"deletedAt", builder_sync::int_of(field(it, "deletedAt"), 0)},
                       {"until", builder_sync::int_of(field(it, "until"), 0)}});
  }
  return out;
}

// Gives an empty name for a strategy that is not in the map, so a list entry still appears and can
// be recognised by its sid.
std::string local_name(const std::map<std::string, json>& strategies, const std::string& sid) {
  auto it = strategies.find(sid);
  return it == strategies.end() ? std::string() : msg_name(text_of(it->second, "name"));
}

// The preview's lists, from the plan's steps and first-round actions.
json preview_lists(const builder_sync::Plan& plan, const std::set<std::string>& held,
                   const std::map<std::string, json>& strategies, const std::vector<json>& items) {
  json up = json::array(), down = json::array(), linked = json::array(), full = json::array(),
       kept = json::array(), copies = json::array(), renamed = json::array(), read_only = json::array();
  // Holds pointers into items, which must stay unchanged while the lambda below is in use. If two
  // items share a gid, the later one wins.
  std::map<std::string, const json*> by_gid;
  for (const auto& it : items) by_gid[text_of(it, "gid")] = &it;
  // Reads the name out of the body the hub sent, because a strategy that is still to come has no
  // local record to take it from. No gid, no such item, a body that is not text or a body that
  // cannot be read all end in an empty name, never in a failed preview.
  auto hub_name = [&](const std::optional<std::string>& gid) -> std::string {
    if (!gid) return "";
    auto it = by_gid.find(*gid);
    if (it == by_gid.end()) return "";
    const json& body_text = field(*it->second, "body");
    if (!body_text.is_string()) return "";
    // With a hash from the hub the body is read against it; an item without one is read by its
    // text alone.
    const std::string hash = text_of(*it->second, "hash");
    auto body = hash.empty() ? builder_sync::read_body(body_text.get_ref<const std::string&>())
                             : builder_sync::read_body(body_text.get_ref<const std::string&>(), hash);
    if (!body) return "";
    return pyfmt::cp_prefix(builder_sync::clean_name(field(*body, "name")), 60);
  };
  // A step whose action is not named in this chain is left out of the lists, so a new action that
  // the user should see needs a branch here.
  for (const auto& s : plan.steps) {
    const std::string name = local_name(strategies, s.sid);
    if (s.action == builder_sync::P_UP || s.action == builder_sync::P_REGID_UP) {
      // A name set in the step goes before the local one, so that the list shows the name the plan
      // sends.
      up.push_back(json{{"sid", s.sid}, {"name", s.name.empty() ? name : msg_name(s.name)}});
    } else if (s.action == builder_sync::P_DOWN) {
      down.push_back(json{{"gid", s.hub_gid.value_or("")}, {"name", hub_name(s.hub_gid)}});
    } else if (s.action == builder_sync::P_LINK || s.action == builder_sync::P_LINK_TAKE) {
      // Both link actions land in one list; layout tells them apart and is true for P_LINK_TAKE.
      linked.push_back(json{{"sid", s.sid}, {"name", name}, {"layout", s.action == builder_sync::P_LINK_TAKE}});
    } else if (s.action == builder_sync::P_FULL) {
      full.push_back(json{{"sid", s.sid}, {"name", name}});
    } else if (s.action == builder_sync::P_KEEP_HERE) {
      kept.push_back(json{{"sid", s.sid}, {"name", name}});
    }
  }
  // First-round actions are kept apart from the steps but feed the same lists. The copy test comes
  // first, so an action that is both a copy and a down is listed once, as a copy. Unlike a down
  // step, a down here concerns a strategy with a local sid, and its name comes from the local map.
  for (const auto& f : plan.first) {
    if (f.is_copy()) {
      copies.push_back(json{{"sid", f.sid}, {"name", local_name(strategies, f.sid)}});
    } else if (f.down) {
      down.push_back(json{{"gid", f.action.gid.value_or("")}, {"name", local_name(strategies, f.sid)}});
    }
  }
  for (const auto& r : plan.renamed())
    renamed.push_back(json{{"sid", r.sid}, {"from", msg_name(r.from)}, {"to", msg_name(r.to)}});
  for (const auto& sid : held) read_only.push_back(json{{"sid", sid}, {"name", local_name(strategies, sid)}});
  return json{{"up", up},       {"down", down},         {"linked", linked},     {"full", full},
              {"keptHere", kept}, {"copies", copies},   {"renamed", renamed}, {"readOnly", read_only}};
}

}  // namespace

// ---------------------------------------------------------------------------
// The notice and the preview sentence

json SyncRunner::notice() {
  const auto& paras = builder_service::SYNC_NOTICE_TEXT;
  // The paragraphs are split by position: the first half goes to "de", the rest to "en". With 8
  // paragraphs that is 0 to 3 and 4 to 7; with 7 it would be 3 and 4. The text must therefore keep
  // its two halves equally long and in this order.
  const size_t half = paras.size() / 2;
  json all = json::array(), de = json::array(), en = json::array();
  for (size_t i = 0; i < paras.size(); ++i) {
    all.push_back(paras[i]);
    (i < half ? de : en).push_back(paras[i]);
  }
  return json{{"version", builder_service::SYNC_NOTICE_VERSION},
              {"sha", builder_service::sync_notice_sha()},
              {"paragraphs", all},
              {"de", de},
              {"en", en}};
}

// Builds the sentence from the counts alone, so preview() and the "changed" answer of start() word
// it alike. With local 3, hub 2, linked 1, up 2, down 1 and 4 on both sides afterwards it says
// that the PC has 3 and the hub 2, that both have 4 after the sync, then the three parts, and ends
// with "Nothing is deleted."
std::string SyncRunner::preview_text(const json& p) {
  if (!p.is_object()) return "";
  auto n = [&](const json& o, const char* k) { return builder_sync::int_of(field(o, k), 0); };
  const json& after = field(p, "after");
  const int64_t after_hub = n(after, "hub"), after_local = n(after, "local");
  std::string out = "Before the first sync: this PC has " + count_phrase(n(p, "local"), "%d strategy", "%d strategies") +
                    ", the hub has " + std::to_string(n(p, "hub")) + ". ";
  // Two equal totals get one phrase. They differ when something stays on one side, for example
  // when the hub is full: 5 here and 4 there are then named separately.
  out += after_hub == after_local ? "After the sync both have " + std::to_string(after_hub)
                                  : "After the sync this PC has " + std::to_string(after_local) + " and the hub has " +
                                        std::to_string(after_hub);
  std::vector<std::string> parts = {
      count_phrase(n(p, "linked"), "%d is the same and is linked", "%d are the same and are linked"),
      count_phrase(n(p, "up"), "%d goes to the hub", "%d go to the hub"),
      count_phrase(n(p, "down"), "%d comes to this PC (alerts off)", "%d come to this PC (alerts off)")};
  out += ": " + parts[0] + ", " + parts[1] + ", " + parts[2] + ".";
  const json& renamed = field(p, "renamed");
  // In the preview, renamed is a list of records and not a count like its neighbours, because a
  // single rename is told with its new name. Anything but an array counts as no renames.
  const size_t renames = renamed.is_array() ? renamed.size() : 0;
  if (renames == 1)
    out += " 1 is renamed to '" + text_of(renamed[0], "to") + "' because a different strategy has that name.";
  else if (renames > 1)
    out += " " + std::to_string(renames) +
           " are renamed with (2), (3) ... because a different strategy has the same name.";
  // From here on a sentence appears only for a count above 0, so an ordinary first sync keeps a
  // short text.
  if (int64_t c = n(p, "copies"); c > 0)
    out += " " + count_phrase(c, "%d was changed here and on another PC - both versions are kept.",
                              "%d were changed here and on another PC - both are kept.");
  if (int64_t c = n(p, "keptHere"); c > 0)
    out += " " + count_phrase(c, "%d stays only on this PC - it was deleted on your other PCs while sync was off here.",
                              "%d stay only on this PC - they were deleted on your other PCs while sync was off here.");
  if (int64_t c = n(p, "full"); c > 0)
    out += " " + count_phrase(c, "%d stays only on this PC - the hub is full.", "%d stay only on this PC - the hub is full.");
  if (int64_t c = n(p, "readOnly"); c > 0)
    out += " " + count_phrase(c, "%d stays only on this PC - it is read-only here (saved with a newer QZV).",
                              "%d stay only on this PC - they are read-only here (saved with a newer QZV).");
  out += " Nothing is deleted.";
  return out;
}

// ---------------------------------------------------------------------------
// Turning sync on

json SyncRunner::preview(std::string_view user_in, std::string_view password) {
  // The view is copied into a string of its own, which the calls below take and which stays valid
  // for the whole operation.
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  json state = _state(key);
  if (is_true(state, "on")) return refusal(409, "on", "Sync is already on on this PC.");
  // Does not wait: a running round makes the preview answer "busy" at once, where off() and wipe()
  // wait. The lock is held until the function returns, so no round can start between the dry run
  // and the lists made from it.
  std::unique_lock<RoundMutex> lock(round_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return refusal(409, "busy", BUSY_TEXT);
  // Clears the round's user on every way out, including the early returns. It is declared after
  // the lock and so destroyed before it, which means the user is cleared while the lock is still
  // held.
  struct Release {
    SyncRunner& r;
    ~Release() { r.set_round_user(""); }
  } release{*this};

  auth::AuthManager* am = auth();
  if (!am) return refusal(503, "net", text("unreachable"));
  // The password is used for this one call. From here on the new device key stands in for it.
  const json answer = am->sync_key(user, password);
  if (!is_true(answer, "ok")) return key_refusal(answer);
  _copied(key, state);

  // The new key is held in memory as pending and is not stored by the preview. It reaches the
  // store in _switch_on, after the user has confirmed.
  Pending p;
  p.key = text_of(answer, "key");
  p.at = now();
  p.user = user;
  p.limits = field(answer, "limits").is_object() ? field(answer, "limits") : json::object();
  // The key is remembered before the dry round runs, so cancel() can still withdraw it if that
  // round fails. Until a preview is attached further down, start() treats the pending entry as not
  // valid.
  Memory& m = _mem(key);
  {
    // A second preview replaces the first; the hub forgets the earlier key itself.
    std::lock_guard lk(mem_mu_);
    m.pending = p;
  }

  set_round_user(user);
  RoundOptions ro;
  ro.first = true;
  ro.dry = true;
  // The hub object gets the fresh key directly, since there is no saved device key for _device_key
  // to find yet.
  _Hub hub(*this, user, p.key);
  RoundResult rr;
  // Kept outside the try block because held() is read for the lists after the round has run.
  std::optional<_Round> round;
  try {
    round.emplace(*this, user, &hub, state, std::move(ro));
    rr = round->run(true);
  } catch (const RoundTooLong&) {
    return refusal(409, "abort", text("slow_again"));
  } catch (const SyncAbort& e) {
    return refusal(409, "abort", e.what());
  } catch (const HubRefused& e) {
    // Refusals are answered here and not through hub_failure, so a refused preview does not unlink
    // the account.
    return refusal(409, e.code.empty() ? "refused" : e.code, e.error.empty() ? std::string(HUB_REFUSED_TEXT) : e.error);
  } catch (const OldHub&) {
    return refusal(409, "old_hub", text("old_hub"));
  } catch (const HubUnreachable&) {
    return refusal(503, "net", text("unreachable"));
  } catch (const TransportTooBig&) {
    return refusal(503, "net", text("unreachable"));
  }
  // The lists below need the plan, so a round that ended in any other way than with a preview is
  // answered like one that took too long.
  if (rr.kind != "preview" || !rr.plan) return refusal(409, "abort", text("slow_again"));
  {
    std::lock_guard lk(mem_mu_);
    // mem_mu_ was free during the round, so cancel() may have taken the pending entry meanwhile.
    // Comparing the key makes sure that the preview is attached to the key it was made with.
    if (m.pending && m.pending->key == p.key) m.pending->preview = rr.shown;
  }

  std::map<std::string, json> strategies;
  for (auto& s : service()->store().list_strategies(key)) {
    // The id is read before the record is moved into the map; after the move the record could no
    // longer supply it. Records without an id are left out.
    std::string id = text_of(s, "id");
    if (!id.empty()) strategies[id] = std::move(s);
  }
  json choices = json::array();
  for (const auto& sid : field(rr.shown, "choices"))
    if (sid.is_string()) choices.push_back(json{{"sid", sid}, {"name", local_name(strategies, sid.get<std::string>())}});
  json out = {{"ok", true},
              {"preview", rr.shown},
              {"choices", choices},
              {"lists", preview_lists(*rr.plan, round->held(), strategies, rr.items)},
              {"text", preview_text(rr.shown)},
              {"notice", notice()}};
  return out;
}

// Called by start() through the commit callback, from inside the round. Both aborts, for a closing
// service and for a missing session key, come before the state is saved, so neither of them leaves
// sync marked as on.
void SyncRunner::_switch_on(const std::string& user, const Pending& p, const std::set<std::string>& ticks) {
  const std::string key = user_key::user_key(user);
  auto svc = service();
  if (!svc) throw SyncAbort(std::string(ABORT_CLOSING));
  auto& store = svc->store();
  // One moment is used for the backup's name, the stored key, since, the notice and the log entry,
  // so they can be matched later.
  const int64_t at = svc->_now();
  // 1. The whole file, before anything of this sync is written.
  try {
    // The copy is placed beside the database, with the local time to the second in its name. A
    // failure is logged and does not stop the switch.
    const auto db = store.resolve_path();
    const std::string name = std::string(BEFORE_SYNC_PREFIX) + fmt_local(at, "%Y%m%d-%H%M%S") + ".sqlite";
    store.backup_file(db.parent_path() / name);
  } catch (const std::exception& e) {
    logger()->warn("sync: the backup before the first sync failed");
  }
  // 2. The device key, wrapped with K of the session.
  auth::AuthManager* am = auth();
  // Asked for again although start() has checked it, because the session may have ended since
  // then.
  std::optional<std::string> k = am ? am->sync_wrap_key(user) : std::nullopt;
  if (!k) throw SyncAbort(std::string(text("unlock")));
  // The key travels as base64 text; its raw bytes are what gets wrapped, and only the wrapped form
  // goes into the store.
  const std::string plain = sync_wire::unb64(p.key, 32);
  store.set_meta(key, std::string(SYNC_KEY_KEY), builder_sync::wrap_key(plain, *k).to_json(), at);
  // 3. The state, read anew.
  json state = _state(key);
  json keep = json::array();
  for (const auto& s : ticks) keep.push_back(s);
  state["on"] = true;
  state["since"] = at;
  state["hwid"] = machine_id();
  state["first"] = true;
  // The user's ticks are saved with the state, not just passed to the round, so they outlast a
  // restart. off() and wipe() erase them.
  state["keepLocal"] = keep;
  // Clears a failure left from an earlier sync, which would otherwise be shown as the present
  // state.
  state["code"] = "";
  state["text"] = "";
  state["limits"] = p.limits.is_object() ? p.limits : json::object();
  // Records which text was in force when sync was turned on, by version and sha. renew_notice()
  // writes a record of the same shape, so the two must be changed together.
  state["notice"] = json{{"version", builder_service::SYNC_NOTICE_VERSION},
                         {"sha", builder_service::sync_notice_sha()},
                         {"at", fmt_stamp(at)},
                         {"app", version()}};
  // The mark belongs to an earlier off that the hub was not told about. Left in place, it would
  // have a state that is on still owing the hub an off.
  state.erase("offPending");
  _save_state(key, state);
  // 4. Memory: the key stays, the preview is used up (its bodies serve the round).
  Memory& m = _mem(key);
  {
    std::lock_guard lk(mem_mu_);
    m.key = p.key;
    m.pending.reset();
  }
  m.off_hub_done.store(false);
  // 5. The log.
  _log(key, json::array({json{{"ts", at}, {"kind", "on"}, {"sid", ""}, {"name", ""}, {"text", "Sync turned on on this PC"}}}));
}

json SyncRunner::start(std::string_view user_in, const std::vector<std::string>& keep_local) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  Memory& m = _mem(key);
  std::optional<Pending> p;
  std::optional<Withdrawal> stale;
  {
    std::lock_guard lk(mem_mu_);
    // Three things make a preview valid: it exists, it is not older than PREVIEW_TTL_S, and its
    // dry round finished. It is copied and not taken, so that after a "changed" answer the user
    // can confirm again with the same key; _switch_on removes it at last.
    if (m.pending && now() - m.pending->at <= PREVIEW_TTL_S && !m.pending->preview.is_null())
      p = *m.pending;
    else
      stale = _take_pending(m);
  }
  if (!p) {
    if (stale) _withdraw_later({*stale});
    return refusal(409, "preview", PREVIEW_GONE);
  }
  auth::AuthManager* am = auth();
  // Checked before the round so that a locked session is refused before any hub traffic.
  // _switch_on repeats the check at the moment of writing.
  if (!am || !am->sync_wrap_key(user)) return refusal(409, "unlock", text("unlock"));

  const std::set<std::string> ticks(keep_local.begin(), keep_local.end());
  bool switched = false;
  RunOptions o;
  o.full = true;
  o.why = "start";
  o.devkey = p->key;
  o.first = true;
  o.keep = ticks;
  // The preview the user agreed to. If the round arrives at a different one it comes back as
  // "changed", and nothing has been switched on.
  o.expect = p->preview;
  // The callback holds references to locals of this function, so it must not be kept beyond the
  // call of run_round. switched is set after _switch_on has returned; an abort inside it leaves
  // the flag false, and the code below reports that sync did not start.
  o.commit = [this, &user, &p, &ticks, &switched] {
    _switch_on(user, *p, ticks);
    switched = true;
  };
  json r = run_round(user, std::move(o));
  const std::string kind = text_of(r, "kind");
  // The new preview replaces the old one under the same key, so the next "Start sync" is compared
  // with what the user sees now. The time of the pending entry is not renewed: the limit still
  // counts from the first preview.
  if (kind == "changed") {
    {
      std::lock_guard lk(mem_mu_);
      if (m.pending && m.pending->key == p->key) m.pending->preview = field(r, "preview");
    }
    json out = refusal(409, "changed", CHANGED_PREVIEW);
    out["preview"] = field(r, "preview");
    out["text"] = preview_text(field(r, "preview"));
    return out;
  }
  if (!switched) {
    // The sentence is looked for in three steps: the one for this code, then the round's own text,
    // then a fixed one. A round without a code counts as "net".
    std::string code = text_of(r, "code");
    if (code.empty()) code = "net";
    std::string error(not_started(code));
    if (error.empty()) error = text_of(r, "text");
    if (error.empty()) error = "sync did not start";
    // busy and abort are conflicts on this PC and give 409; the other codes give 503.
    return refusal(code == "busy" || code == "abort" ? 409 : 503, code, error);
  }
  // The round ran out of time after the switch, so sync is already on. The text that asks to try
  // again would be wrong here and is exchanged.
  if (kind == "abort" && text_of(r, "text") == text("slow_again")) r["text"] = std::string(text("slow_on"));
  // ok says that sync was turned on, not that the first round succeeded. How the round went is
  // told by kind and text.
  r["ok"] = true;
  return r;
}

json SyncRunner::cancel(std::string_view user_in) {
  // Touches nothing but the pending preview and its bodies, in memory: the saved state is left
  // alone, and without a preview the answer is still ok.
  const std::string user(user_in);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  Memory& m = _mem(user_key::user_key(user));
  std::optional<Withdrawal> w;
  {
    std::lock_guard lk(mem_mu_);
    // Taken under the mutex, while the hub is called after it is released, so a slow hub does not
    // hold up others who need the memory.
    w = _take_pending(m);
    m.bodies.reset();
  }
  if (w) {
    try {
      _Hub hub(*this, user, w->key);
      hub.call("off");
    } catch (const std::exception&) {
      // The hub forgets an unused key by itself.
    }
  }
  return json{{"ok", true}};
}

json SyncRunner::now(std::string_view user_in) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  if (!is_true(_state(key), "on")) return refusal(409, "off", text("off"));
  // The user asked, so a waiting time left from an earlier failure no longer applies.
  _mem(key).retry_at.store(0);
  RunOptions o;
  o.full = true;
  o.why = "now";
  json r = run_round(user, std::move(o));
  // Busy is turned into a refusal here; other results go back just as the round reported them.
  if (text_of(r, "kind") == "busy") return refusal(409, "busy", BUSY_TEXT);
  return r;
}

// ---------------------------------------------------------------------------
// Turning it off and deleting the hub copy

json SyncRunner::off(std::string_view user_in) {
  // The round that the route halted for this off has ended (it ran before this
  // job in the sync thread): rounds may run again.
  clear_halt();
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  std::unique_lock<RoundMutex> lock(round_mu_);  // waits for a running round
  // As in preview(), the user of the round is cleared before the lock is released, on every
  // return.
  struct Release {
    SyncRunner& r;
    ~Release() { r.set_round_user(""); }
  } release{*this};
  auto svc = service();
  if (!svc) return refusal(503, "net", text("unreachable"));
  json state = _state(key);
  // Tells a first off from a repeated one. In the second case the hub is not called here, and only
  // the mark of the earlier off is carried on.
  const bool was_on = is_true(state, "on");
  // Has three values: null when the hub was not asked, true when nothing is left to tell it, false
  // when the call failed. The retry time further down depends on the difference between null and
  // false.
  json hub = nullptr;
  bool pending = false;
  if (was_on) {
    json probe = state;  // a failure code of the key does not stay
    std::optional<std::string> devkey = _device_key(user, probe);
    if (devkey) {
      set_round_user(user);
      try {
        _Hub h(*this, user, *devkey);
        h.call("off");
        hub = true;
      } catch (const HubRefused& e) {
        // With 401 and code "key" the hub no longer accepts the key, which is what off wants to
        // reach, so it counts as done. Any other refusal counts as a failure.
        hub = e.status == 401 && e.code == "key";
      } catch (const std::exception&) {
        hub = false;
      }
    }
    // Decides whether the hub is still owed an off. A key that was there and a call that failed
    // give true; a key that cannot be unwrapped now (code "unlock") gives true as well. With no
    // usable key for another reason there is nothing to send later, and the result is false.
    pending = hub != json(true) && (devkey || text_of(probe, "code") == "unlock");
  } else {
    pending = is_true(state, "offPending");
  }

  builder_store::SyncClearOptions o;
  // The rows stay, in contrast to wipe(), while the inbox is cleared.
  o.rows = false;
  o.inbox = true;
  o.metas = {std::string(SYNC_RECHECK_KEY)};
  // While the off is pending the wrapped key has to stay, since telling the hub later needs it.
  if (!pending) o.metas.push_back(std::string(SYNC_KEY_KEY));
  svc->store().sync_clear(key, o);
  svc->store().sync_clear_marks(key);

  state["on"] = false;
  state["first"] = false;
  state["code"] = "";
  state["text"] = "";
  state.erase("keepLocal");
  if (pending)
    state["offPending"] = true;
  else
    state.erase("offPending");
  // Saved before the memory is cleared.
  _save_state(key, state);

  Memory& m = _mem(key);
  {
    std::lock_guard lk(mem_mu_);
    m.key.reset();
    m.pending.reset();
    m.bodies.reset();
  }
  if (was_on) m.off_hub_done.store(false);
  // Only a failed call sets a retry, the first after 60 seconds. An off that is pending because
  // the session is locked has hub null, so no retry time is set.
  if (hub == json(false)) {
    m.off_backoff.store(1);
    m.off_retry_at.store(now() + 60.0);
  } else {
    m.off_backoff.store(0);
    m.off_retry_at.store(0);
  }
  _log(key, json::array({json{{"ts", svc->_now()},
                              {"kind", "off"},
                              {"sid", ""},
                              {"name", ""},
                              {"text", pending ? std::string(text("off_pending")) : "Sync turned off on this PC"}}}));
  json out = {{"ok", true}, {"hub", hub}};
  // The field is present only when the off is still owed; its absence means there is nothing left
  // to tell.
  if (pending) out["pending"] = true;
  return out;
}

json SyncRunner::wipe(std::string_view user_in, std::string_view password) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  // No guard for the round's user is needed in this function, because it never sets one.
  std::unique_lock<RoundMutex> lock(round_mu_);  // waits for a running round
  auth::AuthManager* am = auth();
  auto svc = service();
  if (!am || !svc) return refusal(503, "net", text("unreachable"));
  // The hub goes first. Local rows, key and state are cleared only after it has agreed, so a wrong
  // password or an unreachable hub leaves this PC as it was.
  const json answer = am->sync_wipe(user, password);
  if (!is_true(answer, "ok")) return key_refusal(answer);

  builder_store::SyncClearOptions o;
  // Here the rows go too, because the hub copy they refer to no longer exists. keep_locks is set
  // for rows that serve as locks, such as that of a strategy that is read-only here (see
  // include()).
  o.rows = true;
  o.inbox = true;
  o.keep_locks = true;
  // The device key is removed without conditions, unlike in off(): after a wipe no off is owed to
  // the hub.
  o.metas = {std::string(SYNC_KEY_KEY), std::string(SYNC_RECHECK_KEY)};
  svc->store().sync_clear(key, o);

  json state = _state(key);
  state["on"] = false;
  state["first"] = false;
  state["code"] = "";
  state["text"] = "";
  state["hub"] = json{{"count", 0}, {"bytes", 0}, {"limit", field(state, "limit")}};
  state.erase("keepLocal");
  // An off that was still pending is settled by the wipe.
  state.erase("offPending");
  _save_state(key, state);

  Memory& m = _mem(key);
  {
    std::lock_guard lk(mem_mu_);
    m.key.reset();
    m.pending.reset();
    m.bodies.reset();
  }
  m.off_hub_done.store(false);
  _log(key, json::array({json{{"ts", svc->_now()},
                              {"kind", "wipe"},
                              {"sid", ""},
                              {"name", ""},
                              {"text", "The hub copy was deleted - sync is off on all your PCs"}}}));
  json out = {{"ok", true}};
  // Passes on what the account side reported; it is not the offPending mark of this PC.
  if (is_true(answer, "pending")) out["pending"] = true;
  return out;
}

// ---------------------------------------------------------------------------
// Hub operations: recently deleted and restore

json SyncRunner::_hub_op(const std::string& user, const std::function<json(_Hub&)>& op) {
  const std::string key = user_key::user_key(user);
  // Shared by the operations that talk to the hub outside a round. They take the round's lock
  // without waiting, so they and a round never run at the same time.
  std::unique_lock<RoundMutex> lock(round_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return refusal(409, "busy", BUSY_TEXT);
  struct Release {
    SyncRunner& r;
    ~Release() { r.set_round_user(""); }
  } release{*this};
  json state = _state(key);
  if (!is_true(state, "on")) return refusal(409, "off", text("off"));
  // Leaves the reason in the state's code and text when there is no key. This copy of the state is
  // not saved here; it serves for the refusal below.
  std::optional<std::string> devkey = _device_key(user, state);
  if (!devkey) {
    const std::string code = text_of(state, "code");
    // No code means that there is simply no key on this PC, so the account has to be linked again.
    // Otherwise the reason found by _device_key is answered as it is.
    if (code.empty()) return refusal(409, "link", text("link"));
    return refusal(409, code, text_of(state, "text"));
  }
  set_round_user(user);
  try {
    _Hub hub(*this, user, *devkey);
    // op runs with the round's lock held, so it must not start a round itself; restore() does that
    // after this function has returned.
    return op(hub);
  } catch (const SyncError&) {
    return hub_failure(*this, user, std::current_exception());
  }
}

json SyncRunner::trash(std::string_view user_in) {
  const std::string user(user_in);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  return _hub_op(user, [](_Hub& hub) { return json{{"ok", true}, {"items", trash_items(hub.call("trash"))}}; });
}

json SyncRunner::purge(std::string_view user_in, const std::string& gid) {
  const std::string user(user_in);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  return _hub_op(user, [&gid](_Hub& hub) {
    // The list is read from the answer to the purge itself, which saves a second call.
    return json{{"ok", true}, {"items", trash_items(hub.call("trash", json{{"purge", gid}}))}};
  });
}

json SyncRunner::restore(std::string_view user_in, const std::string& gid) {
  const std::string user(user_in);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  // The restore has two halves: first the hub brings the strategy back, then an ordinary round
  // fetches it. They must stay separate, since the round needs the lock that _hub_op holds.
  json out = _hub_op(user, [&gid](_Hub& hub) {
    const json answer = hub.call("restore", json{{"gid", gid}});
    return json{{"ok", true}, {"rev", builder_sync::int_of(field(answer, "rev"), 0)}, {"tag", text_of(answer, "tag")}};
  });
  if (!is_true(out, "ok")) return out;
  _mem(user_key::user_key(user)).retry_at.store(0);
  RunOptions o;
  o.why = "restore";
  const json r = run_round(user, std::move(o));
  // The round's outcome is reported beside the restore and not in its place: if the round fails,
  // the strategy is still restored on the hub and ok stays true.
  out["round"] = json{{"kind", field(r, "kind")}, {"received", builder_sync::int_of(field(r, "received"), 0)},
                      {"text", text_of(r, "text")}};
  return out;
}

// ---------------------------------------------------------------------------
// Answers to waiting versions

json SyncRunner::resolve(std::string_view user_in, const std::string& sid, const std::string& choice, const json& rev,
                         const std::string& tag) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  auto svc = service();
  if (!svc) return refusal(503, "net", text("unreachable"));
  auto& store = svc->store();
  // The answer must concern the very version the user saw. If the entry waits with rev 7 and the
  // request says 6, or the tag differs, it is refused as changed. An unreadable rev counts as -1
  // and a missing one in the entry as 0, so these two do not match either.
  std::optional<json> entry = store.sync_inbox_get(key, sid);
  if (!entry || builder_sync::int_of(field(*entry, "rev"), 0) != lenient_int(rev, -1) ||
      text_of(*entry, "tag") != tag)
    return refusal(409, "changed", "changed again - look again");
  const std::string reason = text_of(*entry, "reason");
  // Which answers are possible depends on why the entry is waiting. An unknown reason allows none.
  auto allowed = builder_sync::CHOICES().find(reason);
  if (allowed == builder_sync::CHOICES().end() ||
      std::find(allowed->second.begin(), allowed->second.end(), choice) == allowed->second.end()) {
    std::string list;
    if (allowed != builder_sync::CHOICES().end())
      for (const auto& c : allowed->second) list += (list.empty() ? "" : ", ") + c;
    return refusal(400, "bad_request", "choice must be one of " + list);
  }

  // The two answers for all are translated into single ones and applied to the waiting entries
  // with the reason INBOX_MASS: keepAll becomes "keepit" for each, deleteAll becomes "delete".
  // Other waiting entries are not touched.
  std::vector<std::pair<json, std::string>> targets;  // (entry, answer)
  if (choice == "deleteAll" || choice == "keepAll") {
    const std::string each = choice == "deleteAll" ? "delete" : "keepit";
    for (auto& e : store.sync_inbox(key))
      if (text_of(e, "reason") == builder_sync::INBOX_MASS) targets.emplace_back(std::move(e), each);
  } else {
    targets.emplace_back(*entry, choice);
  }
  // These answers need the hub and go through _hub_op, with its checks of state and device key.
  // The others are carried out on this PC alone and also work while the hub cannot be reached.
  const bool sends = choice == "keep" || choice == "keepit" || choice == "keepAll";

  // One round object serves all targets, so what it consumed, its recheck list and its log are
  // gathered and saved once at the end. The state is read when the lambda runs, that is, under the
  // round's lock.
  auto answer_all = [&](_Hub* hub) -> json {
    _Round round(*this, user, hub, _state(key));
    json results = json::array();
    for (const auto& [e, answer] : targets) {
      const std::string s = text_of(e, "sid");
      auto [result, t] = round.resolve_one(s, answer, e);
      results.push_back(json{{"sid", s}, {"result", result}, {"text", t}});
    }
    _save_recheck(key, round.consumed(), round.recheck());
    _log(key, round.log());
    return json{{"ok", true}, {"results", results}};
  };
  if (sends) return _hub_op(user, [&](_Hub& hub) { return answer_all(&hub); });

  // The way without the hub does not pass through _hub_op and so takes the lock and sets the
  // round's user itself.
  std::unique_lock<RoundMutex> lock(round_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return refusal(409, "busy", BUSY_TEXT);
  struct Release {
    SyncRunner& r;
    ~Release() { r.set_round_user(""); }
  } release{*this};
  set_round_user(user);
  try {
    // There is no hub object here, so an answer that comes to need one must be added to sends
    // above.
    return answer_all(nullptr);
  } catch (const SyncAbort& e) {
    return refusal(409, "abort", e.what());
  }
}

// ---------------------------------------------------------------------------
// Resume, "Sync it too" and the notice (no lock: they change one row or the state)

json SyncRunner::resume(std::string_view user_in, const std::string& sid) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  auto svc = service();
  if (!svc) return refusal(503, "net", text("unreachable"));
  std::optional<json> row = svc->store().sync_row(key, sid);
  // A row that is missing or in another state is refused, so a second click on resume does nothing
  // further.
  if (!row || text_of(*row, "state") != "paused") return refusal(404, "not_found", "not paused");
  svc->store().sync_update(key, sid, json{{"state", ""}});
  _forget_takes(key, sid);
  // The strategy is not synced here. Setting the time to now asks for a round soon, and the answer
  // does not wait for it.
  _mem(key).kick_at.store(now());
  return json{{"ok", true}};
}

json SyncRunner::include(std::string_view user_in, const std::string& sid) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  auto svc = service();
  if (!svc) return refusal(503, "net", text("unreachable"));
  auto& store = svc->store();
  std::optional<json> row = store.sync_row(key, sid);
  // States in which a strategy stays behind for a reason of transport, without the user having
  // chosen it. Clearing the state is enough to have it tried again.
  static const std::set<std::string> TRANSPORT = {"limit", "too_big", "budget", "bad"};
  // Tells the two kinds of staying here apart: a set local_only, or one of the transport states. A
  // row with neither is refused.
  const bool kept = row && builder_sync::int_of(field(*row, "local_only"), 0) != 0;
  if (!row || (!kept && !TRANSPORT.count(text_of(*row, "state"))))
    return refusal(404, "not_found", "not kept on this PC only");
  // A row without the lossless field counts as lossless and is dropped. Only an explicit 0 leads
  // to the branch that keeps the row.
  if (kept && builder_sync::int_of(field(*row, "lossless"), 1) != 0) {
    // The next round sees a strategy without a row and sends it.
    store.sync_drop(key, sid);
  } else if (kept) {
    // Read-only here: the row stays its lock and gets a hub id of its own.
    std::set<std::string> used;
    for (const auto& g : store.sync_gids(key)) used.insert(g);
    // The strategy's own sid is the first choice as hub id. If it does not have the right form or
    // another row already uses it, a fresh one is made; strategy ids and row keys are added to
    // used first, so that the new id does not collide with those either.
    std::string gid = sid;
    if (!builder_sync::gid_ok(std::string_view(gid)) || used.count(gid)) {
      for (const auto& id : store.strategy_ids(key)) used.insert(id);
      json rows = store.sync_rows(key);
      for (auto it = rows.begin(); it != rows.end(); ++it) used.insert(it.key());
      gid = builder_sync::fresh_gid(used);
    }
    store.sync_update(key, sid, json{{"local_only", 0}, {"state", ""}, {"note", ""}, {"gid", gid}});
  } else {
    // local_only is already 0 on this path, so state and note are all there is to clear.
    store.sync_update(key, sid, json{{"state", ""}, {"note", ""}});
  }
  _mem(key).kick_at.store(now());
  return json{{"ok", true}};
}

json SyncRunner::renew_notice(std::string_view user_in) {
  const std::string user(user_in);
  const std::string key = user_key::user_key(user);
  if (!_seated_is(user)) return refusal(403, "login", LOGIN_TEXT);
  auto svc = service();
  if (!svc) return refusal(503, "net", text("unreachable"));
  json state = _state(key);
  // The notice belongs to a sync that is on; while it is off there is nothing to renew, and
  // _switch_on writes a new record anyway.
  if (!is_true(state, "on")) return refusal(409, "off", text("off"));
  const json record = {{"version", builder_service::SYNC_NOTICE_VERSION},
                       {"sha", builder_service::sync_notice_sha()},
                       {"at", fmt_stamp(svc->_now())},
                       {"app", version()}};
  // Replaces the whole record, so version, sha, time and app stay from the same moment.
  state["notice"] = record;
  _save_state(key, state);
  return json{{"ok", true}, {"notice", record}};
}

}  // namespace qzv::strategy_sync
