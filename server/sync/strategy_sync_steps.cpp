// The round's steps that carry one decision out: each writes through the
// builder's sync hooks or the store's sync tables in one transaction, with
// compare-and-set on the updated and alerts switch the round read. A step that
// finds the strategy changed writes nothing, puts the gid on the recheck list and
// leaves the strategy to the next round. Sends only go into the send queue.
#include <algorithm>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_fields.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

using builder_sync::Action;
using builder_sync::Head;
using builder_sync::Row;

namespace {

using fields::field;
using fields::text_of;

// With no gid the row belongs to a strategy that has no identity on the hub, as rename_copy needs
// for a local-only copy.
Row new_row(const std::optional<std::string>& gid) {
  Row r;
  r.gid = gid;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row operations

void _Round::put_row(const std::string& sid, const Row& row, const json& extra) {
  // Store writes in these steps come after no_dry, and the round's maps change only after the
  // store has answered, so they mirror what was saved and not what was intended.
  no_dry();
  auto old = rows_.find(sid);
  const json fields = _fields_of(row, old == rows_.end() ? json(nullptr) : old->second, extra);
  auto& store = svc_->store();
  std::optional<json> res = store.sync_put(key_, sid, fields);
  if (!res) {
    // An empty result means there is no row to mirror, so its inbox entry leaves memory as well.
    rows_.erase(sid);
    inbox_.erase(sid);
  } else {
    rows_[sid] = *res;
  }
  const bool gone = res && builder_sync::int_of(field(*res, "gone"), 0) != 0;
  // A missing or gone row does not by itself mean the strategy is gone, so the store is asked
  // before the strategy and its facts are dropped.
  if ((!res || gone) && !store.get_strategy(key_, sid)) {
    strategies_.erase(sid);
    facts_.erase(sid);
  }
}

void _Round::drop_row(const std::string& sid) {
  no_dry();
  svc_->store().sync_drop(key_, sid);
  rows_.erase(sid);
  inbox_.erase(sid);
}

// Sids and gids go into one set because each can become the other: gid_for may use a sid as gid,
// and an import derives its sid from the gid. A fresh id must clash with neither.
std::set<std::string> _Round::taken() const {
  std::set<std::string> used;
  for (const auto& [sid, s] : strategies_) used.insert(sid);
  for (const auto& [sid, r] : rows_) {
    used.insert(sid);
    const std::string g = text_of(r, "gid");
    if (!g.empty()) used.insert(g);
  }
  return used;
}

std::string _Round::fresh() const { return builder_sync::fresh_gid(taken()); }

// Prefers the wanted gid, then the sid itself, and falls back to a fresh one if that is malformed
// or another row holds it. For sid "a" with nothing wanted, "a" is used unless, say, row "b"
// already has gid "a". The strategy's own row does not count as a clash.
std::string _Round::gid_for(const std::string& sid, const std::optional<std::string>& wanted) {
  const std::string g = wanted && !wanted->empty() ? *wanted : sid;
  if (builder_sync::gid_ok(std::string_view(g))) {
    bool other = false;
    for (const auto& [s, r] : rows_) other = other || (s != sid && text_of(r, "gid") == g);
    if (!other) return g;
  }
  return fresh();
}

// Rereads strategy and row after a write done outside put_row, and drops the facts since they
// described the earlier content. The inbox is not touched; take and rename_copy erase that entry
// themselves.
void _Round::refresh(const std::string& sid) {
  auto& store = svc_->store();
  if (auto s = store.get_strategy(key_, sid)) {
    strategies_[sid] = std::move(*s);
  } else {
    strategies_.erase(sid);
  }
  if (auto r = store.sync_row(key_, sid)) {
    rows_[sid] = std::move(*r);
  } else {
    rows_.erase(sid);
  }
  facts_.erase(sid);
}

// Clears only the round's memory and writes nothing; use it when the store no longer has the
// strategy.
void _Round::forget(const std::string& sid) {
  strategies_.erase(sid);
  rows_.erase(sid);
  inbox_.erase(sid);
  facts_.erase(sid);
}

void _Round::note(const std::string& kind, const std::string& sid, const std::string& text, const std::string& name) {
  log_.push_back(json{{"ts", svc_->_now()}, {"kind", kind}, {"sid", sid}, {"name", name}, {"text", text}});
}

// Root and timeframe come from the given payload or else from the loaded strategy. A deletion has
// to pass its own copy. A dry round emits nothing, and a failed write is only warned about, as the
// step it reports is already done.
void _Round::event(const std::string& text, const std::string& sid, const std::string& name, const json* payload) {
  if (dry_) return;
  if (!payload) {
    auto it = strategies_.find(sid);
    if (it != strategies_.end()) payload = &it->second;
  }
  const std::string root = payload ? text_of(*payload, "root") : "";
  const std::string tf = payload ? text_of(*payload, "tf") : "";
  try {
    sync_event(*svc_, user_, text, text, sid, name, root, tf);
  } catch (const std::exception&) {
    log::get("qzv.sync")->warn("sync: a builder event could not be written");
  }
}

// ---------------------------------------------------------------------------
// Applying one action

bool _Round::apply(const std::optional<std::string>& sid_in, const Head* head, const std::optional<json>& body,
                   const Action& a, const std::string& epoch, std::vector<Send>& queue, bool from_hub) {
  // The guard comes before any write of the action. The result is false when the action did not
  // take hold, for example on a missing body or a lost compare-and-set.
  guard();
  const std::string sid = sid_in.value_or("");
  const std::string name = name_of(sid);
  bool effect = true;
  const std::string& k = a.kind;
  // Deliberately empty: nothing is done here, but the confirm step at the end still runs for a
  // head from the hub.
  if (k == "none") {
  } else if (k == "skip") {
    if (head) unreadable(sid_in, *head);
  } else if (k == "hold") {
    if (head) hold_recheck(head->gid);
  } else if (k == "link") {
    // Links the local strategy to the head without rewriting its content. The twin comes from the
    // local facts where they exist, and from the head otherwise.
    auto old = row_of(sid);
    Row base = old ? *old : new_row(head->gid);
    auto f = lfacts(sid);
    Row r = _based(base, *head, epoch, f ? f->twin : head->twin);
    const json old_ll = rows_.count(sid) ? field(rows_[sid], "lossless") : json(1);
    // A body at hand decides the lossless mark. Without one the old mark is kept, and a missing
    // row or null mark counts as 1: no body with old mark 0 stays 0, no body and no row gives 1.
    const json ll = body ? json(exam_of(*body).lossless ? 1 : 0) : (old_ll.is_null() ? json(1) : old_ll);
    put_row(sid, r, json{{"note", ""}, {"ver", ver_of(head->gid)}, {"lossless", ll}});
    ++counters_.linked;
  } else if (k == "take") {
    if (!body) {
      hold_recheck(head->gid);
      effect = false;
    } else if (ping_pong(sid)) {
      // Checked before the write, so the take that would complete the back-and-forth pattern is
      // not applied; the row is marked paused instead.
      auto r = row_of(sid);
      if (r) {
        r->state = "paused";
        put_row(sid, *r);
      }
      note("paused", sid, fill("Paused: '%s' changed more than 10 times in 10 minutes on two PCs", name), name);
      effect = false;
    } else {
      auto r = row_of(sid);
      effect = take(sid, *head, *body, r ? *r : new_row(head->gid), REASON_TAKE, a.read_only, epoch);
    }
  } else if (k == "wait") {
    effect = wait(sid, *head, body, a.inbox);
  } else if (k == "delete_local") {
    auto s = strategies_.find(sid);
    // Copied, not referenced: forget removes the map entry, and the event after it may still need
    // root and timeframe. The copy also supplies the updated and alerts values for the
    // compare-and-set.
    const json payload = s == strategies_.end() ? json(nullptr) : s->second;
    no_dry();
    const int64_t upd = builder_sync::int_of(field(payload, "updated"), 0);
    const bool armed = field(payload, "armed") == json(true);
    const bool deleted = svc_->delete_strategy(user_, sid, "sync", upd, armed);
    if (deleted) {
      ++counters_.deleted;
      note("deleted", sid, fill("Deleted: '%s' was deleted on another PC", name), name);
      event(fill(EVT_DELETED, name), sid, name, &payload);
      // A failed delete has two meanings. If the strategy still exists it was changed meanwhile,
      // so it is held for a recheck; if it is already gone the goal is reached and only memory
      // needs clearing.
      forget(sid);
    } else if (svc_->store().get_strategy(key_, sid)) {
      if (head) hold_recheck(head->gid);
      lost_.insert(sid);
      effect = false;
    } else {
      forget(sid);
    }
  } else if (k == "copies") {
    // The local version moves to a fresh gid first, which leaves the head's gid to the imported
    // hub version. If the rename fails, neither the import nor the send happens.
    const std::string g = fresh();
    if (!rename_copy(sid, g)) {
      if (head) hold_recheck(head->gid);
      effect = false;
    } else {
      const std::string after = name_of(sid);
      if (head) do_import(*head, body, epoch, std::nullopt, a.read_only, a.note);
      // The copy is new to the hub, so it is sent without a base revision.
      queue.push_back(Send{sid, "put", g, std::nullopt});
      ++counters_.copies;
      note("copies", sid, fill_each("Both kept: '%s' and '%s'", {name, after}), name);
      event(fill_each(EVT_COPIES, {name, name, after}), sid, name);
    }
  } else if (k == "regid") {
    // Giving the local row a fresh gid before the import keeps two rows from claiming the head's
    // gid.
    const std::string g = fresh();
    put_row(sid, new_row(g), json{{"note", ""}, {"lossless", 1}});
    if (a.import_head && head) do_import(*head, body, epoch, std::nullopt, a.read_only, a.note);
    queue.push_back(Send{sid, "put", g, std::nullopt});
  } else if (k == "import") {
    // The old row goes first, because do_import counts the sids of existing rows as used and would
    // otherwise avoid this one.
    if (a.drop_row && !sid.empty()) drop_row(sid);
    if (head) do_import(*head, body, epoch, std::nullopt, a.read_only, a.note);
  } else if (k == "push_delete") {
    auto r = row_of(sid);
    if (r && r->gid) queue.push_back(Send{sid, "delete", *r->gid, a.base});
  } else if (k == "drop_row") {
    drop_row(sid);
  } else if (k == "create") {
    auto r = row_of(sid);
    const std::optional<std::string> wanted = a.gid ? a.gid : (r ? r->gid : std::nullopt);
    const std::string g = gid_for(sid, wanted);
    // The chosen gid is saved before the send is queued, so a later round finds the same gid in
    // the row even if this send does not get through.
    if (!r || r->gid != g) {
      Row nr = r ? *r : new_row(g);
      nr.gid = g;
      put_row(sid, nr);
    }
    queue.push_back(Send{sid, "put", g, std::nullopt});
  } else if (k == "send") {
    auto r = row_of(sid);
    if (r && r->gid) queue.push_back(Send{sid, "put", *r->gid, a.base});
    if (a.note == "kept") note("kept", sid, fill("Kept: '%s' was deleted on another PC but changed here", name), name);
  } else if (k == "keep_here") {
    const std::string row_note = a.note == "kept_here" ? std::string(builder_sync::NOTE_KEPT_HERE) : "keep_local";
    bool ok = true;
    // Two ways to stay local: a conflict copy gets a new name and a row without gid through
    // rename_copy, while the plain case resets the row to local-only and drops the waiting inbox
    // entry. The hub version is imported only if this succeeded.
    if (a.rename == "conflict_copy") {
      ok = rename_copy(sid, std::nullopt, true, row_note);
      if (!ok && head) hold_recheck(head->gid);
    } else {
      Row nr;
      nr.local_only = true;
      put_row(sid, nr, json{{"note", row_note}});
      no_dry();
      svc_->store().sync_inbox_drop(key_, sid);
      inbox_.erase(sid);
    }
    if (!ok) {
      effect = false;
    } else {
      if (a.note == "kept_here")
        note("kept_here", sid,
             fill("Only on this PC: '%s' - it was deleted on your other PCs while sync was off here", name), name);
      if (a.import_head && head) do_import(*head, body, epoch, std::nullopt, a.read_only, "");
    }
  } else {
    throw RoundBug("unknown action kind '" + k + "'");
  }

  // Runs after the action, on the row as it now stands, and is skipped if the action removed it.
  // If the row's base equals the head's pair, a "limit" or "too_big" state no longer applies and
  // is cleared with its note. An unchanged row is not written again.
  if (from_hub && head && rows_.count(sid)) {
    auto r = row_of(sid);
    std::optional<Row> c = builder_sync::confirm(&*r, head, epoch);
    json extra = nullptr;
    if (c && (c->state == "limit" || c->state == "too_big") && c->base() == head->pair()) {
      c->state.clear();
      extra = json{{"note", ""}};
    }
    if (c && (*c != *r || !extra.is_null())) put_row(sid, *c, extra);
  }
  return effect;
}

// ---------------------------------------------------------------------------
// Taking, importing, renaming, waiting

bool _Round::take(const std::string& sid, const Head& head, const json& body, const Row& row, std::string_view reason,
                  bool read_only, const std::string& epoch, bool log_it) {
  auto s = strategies_.find(sid);
  if (s == strategies_.end()) return false;
  no_dry();
  const std::string name = name_of(sid);
  // The alerts switch and updated time as this round knows them. apply_synced gets both, so an
  // edit or switch made since then makes the write fail instead of being overwritten.
  const bool armed_before = field(s->second, "armed") == json(true);
  const int64_t upd = builder_sync::int_of(field(s->second, "updated"), 0);
  const Row r = _based(row, head, epoch, head.twin);
  auto old = rows_.find(sid);
  // The row fields travel in the same call as the body, so content and sync row cannot drift
  // apart. A read-only version is marked lossless 0.
  json fields = _fields_of(r, old == rows_.end() ? json(nullptr) : old->second,
                           json{{"note", ""}, {"ver", ver_of(head.gid)}, {"lossless", read_only ? 0 : 1}});
  const ApplyResult res =
      apply_synced(*svc_, user_, sid, body, upd, reason, fields, !read_only, std::nullopt, armed_before);
  // Done on success and failure alike: after a lost compare-and-set the round must continue with
  // the user's newer version and not with its old copy.
  refresh(sid);
  inbox_.erase(sid);
  if (res.updated == 0) {
    hold_recheck(head.gid);
    lost_.insert(sid);
    return false;
  }
  // Recorded only for takes that were written; ping_pong reads these times to detect two PCs
  // overwriting each other.
  runner_._note_take(key_, sid, now_);
  const std::string after = name_of(sid).empty() ? name : name_of(sid);
  if (log_it) {
    ++counters_.received;
    note("updated", sid, fill("Updated from another PC: '%s'", after), after);
  }
  // The write may leave the alerts off even though they were on before, and the user has to learn
  // of that separately from the update note.
  if (armed_before && !res.armed)
    note("alerts_off", sid, fill("Alerts off for '%s' - the version from the other PC cannot run here", after), after);
  return true;
}

std::optional<std::string> _Round::do_import(const Head& head, const std::optional<json>& body,
                                             const std::string& epoch, const std::optional<std::string>& sid_in,
                                             bool read_only, const std::string& note_kind) {
  if (!body) {
    hold_recheck(head.gid);
    return std::nullopt;
  }
  no_dry();
  // Holds sids only, unlike taken(): a gid noted in some row is no reason to refuse it as the sid
  // of this import.
  std::set<std::string> used;
  for (const auto& [sid, s] : strategies_) used.insert(sid);
  for (const auto& [sid, r] : rows_) used.insert(sid);
  std::string sid;
  // Order of choice: the requested sid if valid and free, then one derived from the head's gid,
  // then a fresh id. The row keeps the head's gid whichever sid wins, so the link to the hub does
  // not depend on it.
  if (sid_in && builder::SID_RE(*sid_in) && !used.count(*sid_in)) {
    sid = *sid_in;
  } else if (auto g = builder_sync::import_sid(head.gid, used)) {
    sid = *g;
  } else {
    sid = builder_sync::fresh_gid(taken());
  }
  const Row r = _based(new_row(head.gid), head, epoch, head.twin);
  const json fields = _fields_of(r, nullptr, json{{"note", ""}, {"ver", ver_of(head.gid)}, {"lossless", read_only ? 0 : 1}});
  int64_t upd = 0;
  // The first attempt uses the sid chosen above and each further one a fresh id, until an add
  // returns a nonzero updated time or IMPORT_TRIES is used up. After that the gid is held for a
  // recheck.
  for (int i = 0; i < IMPORT_TRIES && upd == 0; ++i) {
    if (i > 0) sid = builder_sync::fresh_gid(taken());
    upd = add_synced(*svc_, user_, *body, sid, fields);
  }
  if (upd == 0) {
    hold_recheck(head.gid);
    return std::nullopt;
  }
  refresh(sid);
  ++counters_.received;
  const std::string name = name_of(sid);
  if (note_kind == "came_back") {
    note("came_back", sid, fill("Came back: '%s' was changed on another PC after you deleted it here", name), name);
    event(fill(EVT_CAME_BACK, name), sid, name);
  } else if (note_kind == "restored") {
    note("restored", sid, fill("Restored from the hub: '%s'", name), name);
  } else {
    note("received", sid, fill("Added from another PC: '%s'", name), name);
  }
  return sid;
}

// Turns the local strategy into a conflict copy under the same sid, with a new name and a new row.
// False means the strategy is missing or was changed meanwhile; the latter also puts the sid into
// lost_.
bool _Round::rename_copy(const std::string& sid, const std::optional<std::string>& gid, bool local_only,
                         const std::string& row_note) {
  auto s = strategies_.find(sid);
  if (s == strategies_.end()) return false;
  no_dry();
  const std::string new_name = builder_sync::conflict_copy_name(field(s->second, "name"));
  Row r = new_row(local_only ? std::nullopt : gid);
  r.local_only = local_only;
  const json fields = _fields_of(r, nullptr, json{{"note", row_note}});
  const int64_t upd = branch_local(*svc_, user_, sid, new_name, builder_sync::int_of(field(s->second, "updated"), 0),
                                   REASON_COPY, fields);
  // The reread brings in the new name on success, which apply uses in its note, and the user's
  // newer version on failure.
  refresh(sid);
  inbox_.erase(sid);
  if (upd == 0) {
    lost_.insert(sid);
    return false;
  }
  return true;
}

bool _Round::wait(const std::string& sid, const Head& head, const std::optional<json>& body, const std::string& reason) {
  // An entry with the same revision, tag and reason is already waiting, so nothing is written and
  // the user is not told again in each round. A new revision or another reason replaces it.
  auto have = inbox_.find(sid);
  if (have != inbox_.end() && builder_sync::int_of(field(have->second, "rev"), 0) == head.rev &&
      text_of(have->second, "tag") == head.tag && text_of(have->second, "reason") == reason)
    return true;
  auto s = strategies_.find(sid);
  if (s == strategies_.end()) return true;
  no_dry();
  // The body stays null for a deletion or when it cannot be put into canonical text; the entry is
  // stored all the same, so the question still reaches the user.
  json text = nullptr;
  if (body && !head.deleted) {
    try {
      text = builder_sync::canonical_text(*body);
    } catch (const std::exception&) {
      text = nullptr;
    }
  }
  json entry = {{"gid", head.gid}, {"rev", head.rev},         {"tag", head.tag},
                {"hash", head.hash}, {"deleted", head.deleted}, {"ver", ver_of(head.gid)},
                {"body", text},      {"reason", reason},       {"ts", now_}};
  // The strategy's updated time and alerts switch go along, so the question is stored only against
  // the version the round judged.
  const bool written = svc_->store().sync_inbox_put(key_, sid, entry,
                                                    builder_sync::int_of(field(s->second, "updated"), 0),
                                                    field(s->second, "armed") == json(true));
  if (!written) {
    // A failed compare-and-set like any other: a first round stays a first round.
    hold_recheck(head.gid);
    lost_.insert(sid);
    return true;
  }
  entry["sid"] = sid;
  inbox_[sid] = entry;
  ++counters_.waiting;
  const std::string name = name_of(sid);
  std::string why_text;
  if (reason == builder_sync::INBOX_LOGIC)
    why_text = "changed on another PC; its alerts are on here";
  else if (reason == builder_sync::INBOX_DELETE)
    why_text = "deleted on another PC; its alerts are on here";
  else
    why_text = "deleted on another PC together with others";
  note("waiting", sid, fill_each("To check: '%s' - %s", {name, why_text}), name);
  // Entries of a mass deletion are only counted here instead of raising one builder event each;
  // the log note is written in both cases.
  if (reason == builder_sync::INBOX_MASS)
    ++mass_waits_;
  else
    event(fill(EVT_WAITING, name), sid, name);
  return true;
}

void _Round::unreadable(const std::optional<std::string>& sid, const Head& head) {
  const std::string s = sid.value_or("");
  const bool here = !s.empty() && strategies_.count(s);
  if (!s.empty() && rows_.count(s)) {
    auto r = row_of(s);
    // The row is written only when its state changes, so meeting the same unreadable head again
    // costs no further row write.
    if (r->state != "unreadable") {
      r->state = "unreadable";
      put_row(s, *r);
    }
  }
  // Rebuilt without this gid and then appended to, so a gid appears once and the latest stands
  // last. Over UNREADABLE_KEEP the front entries go. Only state_ in memory changes here.
  json list = json::array();
  const json& old = field(state_, "unreadable");
  if (old.is_array())
    for (const auto& e : old)
      if (text_of(e, "gid") != head.gid) list.push_back(e);
  const std::string name = here ? name_of(s) : "";
  list.push_back(json{{"gid", head.gid}, {"sid", here ? s : ""}, {"name", name}});
  while (list.size() > UNREADABLE_KEEP) list.erase(list.begin());
  state_["unreadable"] = list;
  if (here)
    note("unreadable", s,
         fill("Not readable: the hub copy of '%s' could not be read; your copy on this PC is unchanged", name), name);
  else
    note("unreadable", "",
         fill("Not readable: a strategy from another PC could not be read (%s) - nothing on this PC changed", head.gid));
}

bool _Round::ping_pong(const std::string& sid) {
  json times = json::array();
  // The take about to happen is counted along with the recorded ones, so the pattern is caught
  // before the write and not one round later.
  for (int64_t t : runner_._takes(key_, sid)) times.push_back(t);
  times.push_back(now_);
  int64_t last_save = 0;
  auto s = strategies_.find(sid);
  if (s != strategies_.end()) {
    const int64_t upd = builder_sync::int_of(field(s->second, "updated"), 0);
    auto r = rows_.find(sid);
    const int64_t applied = r == rows_.end() ? 0 : builder_sync::int_of(field(r->second, "applied_upd"), 0);
    // If updated equals applied_upd, sync made the last write and there is no user save to report.
    // With both at 500 last_save is 0; with updated at 700 and applied_upd at 500 it is 700.
    last_save = upd == applied ? 0 : upd;
  }
  return builder_sync::is_ping_pong(times, last_save, now_);
}

}  // namespace qzv::strategy_sync
