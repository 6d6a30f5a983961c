// The frame of a sync round: what it reads at its start, the start rule, the two
// paths (every head in a full round, page by page since the cursor in a normal
// one), the saving of progress after every page and the finish that sends local
// changes and writes the state. The steps that carry decisions out are in
// strategy_sync_steps.cpp, the push in strategy_sync_push.cpp.
#include <algorithm>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_fields.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

using builder_sync::Action;
using builder_sync::DecideInputs;
using builder_sync::Head;
using builder_sync::Local;
using builder_sync::Row;

namespace {

using fields::field;
using fields::text_of;

// Hub flags may come as booleans or numbers. Text, null, arrays and objects count as false, so
// "more": "1" ends the paging while 1 or true continues it.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != json(0);
  return false;
}

// The items of an answer with a text gid, in gid order.
std::vector<json> by_gid(const json& items) {
  // Items without a text gid are dropped here, which lets the comparator and run() read "gid" as a
  // string without checking again. The sort is stable, so two items with the same gid keep the
  // order the hub gave them.
  std::vector<json> out;
  if (items.is_array())
    for (const auto& it : items)
      if (field(it, "gid").is_string()) out.push_back(it);
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a["gid"].get_ref<const std::string&>() < b["gid"].get_ref<const std::string&>();
  });
  return out;
}

// The hub named a version: a revision of at least 1 and a tag.
bool identified(const json& item) {
  const json& rev = field(item, "rev");
  const json& tag = field(item, "tag");
  // A boolean rev is refused before int_of sees it, so true can never pass as revision 1, whatever
  // the conversion makes of it.
  return !rev.is_boolean() && builder_sync::int_of(rev, 0) >= 1 && tag.is_string() &&
         !tag.get_ref<const std::string&>().empty();
}

RoundResult result_of(std::string kind, bool full = false) {
  RoundResult r;
  r.kind = std::move(kind);
  r.full = full;
  return r;
}

Action none_for(std::string rule) {
  Action a;
  a.kind = "none";
  a.rule = std::move(rule);
  return a;
}

}  // namespace

// key_ is computed from the member user_, not from the parameter, which has been moved from by
// then. This relies on user_ being declared before key_ in the class, so keep that order. A state
// that is not an object is replaced by an empty one.
_Round::_Round(SyncRunner& runner, std::string user, _Hub* hub, json state, RoundOptions options)
    : runner_(runner),
      svc_(runner.service()),
      user_(std::move(user)),
      key_(user_key::user_key(user_)),
      hub_(hub),
      state_(state.is_object() ? std::move(state) : json::object()),
      first_(options.first),
      keep_(std::move(options.keep)),
      expect_(std::move(options.expect)),
      commit_(std::move(options.commit)),
      dry_(options.dry) {
  if (!svc_) throw std::runtime_error("the builder is not running");
  now_ = svc_->_now();
  auto& store = svc_->store();
  // The maps filled here are the round's picture of the account, and the decisions are taken from
  // them rather than from fresh store reads. Entries without an id are left out, because nothing
  // could address them later.
  for (auto& s : store.list_strategies(key_)) {
    std::string id = text_of(s, "id");
    if (!id.empty()) strategies_[id] = std::move(s);
  }
  json rows = store.sync_rows(key_);
  if (rows.is_object())
    for (auto it = rows.begin(); it != rows.end(); ++it) rows_[it.key()] = it.value();
  for (auto& e : store.sync_inbox(key_)) {
    std::string sid = text_of(e, "sid");
    if (!sid.empty()) inbox_[sid] = std::move(e);
  }
  json re = store.get_meta(key_, std::string(SYNC_RECHECK_KEY));
  if (re.is_array())
    for (const auto& g : re)
      if (g.is_string()) recheck_start_.push_back(g.get<std::string>());
  const json& hub_state = field(state_, "hub");
  // -1 means the count of heads on the hub is not known, which differs from a known 0; finish()
  // corrects the count only when it is not negative.
  live_ = hub_state.is_object() && hub_state.contains("count") ? builder_sync::int_of(hub_state["count"], -1) : -1;
  limit_ = builder_sync::int_of(field(state_, "limit"), 0);
  if (limit_ <= 0) limit_ = LIVE_MAX;
}

// ---------------------------------------------------------------------------
// Facts

std::optional<_Round::Facts> _Round::lfacts(const std::string& sid) {
  // Hashes are computed once per sid. A failure is memoized as nullopt as well, so a broken
  // strategy is neither tried nor logged again; its sid stays in bad_local_, which judge(), run()
  // and finish() consult to leave it alone.
  auto memo = facts_.find(sid);
  if (memo != facts_.end()) return memo->second;
  auto it = strategies_.find(sid);
  if (it == strategies_.end()) return std::nullopt;
  std::optional<Facts> f;
  try {
    f = Facts{builder_sync::body_hash(it->second), builder_sync::twin(it->second)};
  } catch (const std::exception&) {
    if (bad_local_.insert(sid).second) {
      const std::string name = name_of(sid);
      note("bad_local", sid, fill("Not synced: '%s' cannot be read for sync", name), name);
    }
  }
  facts_[sid] = f;
  return f;
}

bool _Round::recent(const std::string& sid) const {
  auto it = strategies_.find(sid);
  if (it == strategies_.end()) return false;
  const int64_t upd = builder_sync::int_of(field(it->second, "updated"), 0);
  auto row = rows_.find(sid);
  // The change that sync itself wrote is not a user's edit. With updated 500 and applied_upd 500
  // the strategy is not recent, however close 500 is to now_; once the user saves and updated
  // becomes 620, the clock comparison below decides.
  if (row != rows_.end() && builder_sync::int_of(field(row->second, "applied_upd"), 0) == upd) return false;
  return builder_sync::is_recent(upd, now_);
}

bool _Round::local_lossless(const std::string& sid) {
  auto row = rows_.find(sid);
  if (row == rows_.end()) return true;
  // No row, no recorded value or a non-zero value all count as lossless. Only a recorded 0 leads
  // to the store reads below.
  const json& ll = field(row->second, "lossless");
  if (ll.is_null() || builder_sync::int_of(ll, 1) != 0) return true;
  auto& store = svc_->store();
  auto stored = store.get_strategy(key_, sid);
  auto stored_row = store.sync_row(key_, sid);
  if (!stored || !stored_row) return false;
  if (!sync_lock(*svc_, user_, sid, stored).empty()) return false;
  // The recorded 0 no longer holds, as sync_lock found nothing for the stored strategy. The row in
  // memory is corrected so that later questions in this round return early and row_of() sees the
  // new value.
  row->second["lossless"] = 1;
  return true;
}

std::optional<Local> _Round::local_of(const std::string& sid) {
  // This check must stay first: lfacts() gives nullopt both for an unknown sid and for one that
  // cannot be hashed, so strategies_.at() below cannot throw.
  auto f = lfacts(sid);
  if (!f) return std::nullopt;
  Local l;
  l.hash = f->hash;
  l.twin = f->twin;
  l.armed = field(strategies_.at(sid), "armed") == json(true);
  l.recent = recent(sid);
  l.lossless = local_lossless(sid);
  return l;
}

const builder_sync::Exam& _Round::exam_of(const json& body) {
  std::string text;
  try {
    // The canonical text is the memo key, so bodies with the same content share one examination
    // whichever gid they came under. A body that has no canonical text gets a shared default Exam
    // and is not memoized.
    text = builder_sync::canonical_text(body);
  } catch (const std::exception&) {
    static const builder_sync::Exam unreadable{};
    return unreadable;
  }
  auto it = exams_.find(text);
  if (it != exams_.end()) return it->second;
  builder_sync::Exam e;
  try {
    e = builder_sync::examine(body);
  } catch (const std::exception&) {
    e.lossless = false;
  }
  // The returned reference stays valid while more exams are added, because std::map does not move
  // its elements.
  return exams_.emplace(std::move(text), std::move(e)).first->second;
}

std::pair<Head, std::optional<json>> _Round::head_of(const json& item) {
  const std::string gid = text_of(item, "gid");
  const bool tomb = field(item, "deleted") == json(true);
  if (tomb) tombstone_ = true;
  const json& text = field(item, "body");
  std::optional<json> body;
  std::string tw;
  // A head without a revision or a tag could only be linked without a base (and
  // the next edit here would make a second copy): it counts as not readable.
  bool readable = identified(item);
  // A body that is absent is not a body that cannot be read: an item with a revision and a tag but
  // no body text stays readable and just yields no body. Only a text that read_body() refuses, or
  // that twin() throws on, turns readable off.
  if (readable && !tomb && text.is_string()) {
    const json& hash = field(item, "hash");
    body = hash.is_string() ? builder_sync::read_body(text, std::string_view(hash.get_ref<const std::string&>()))
                            : builder_sync::read_body(text);
    if (body) {
      try {
        tw = builder_sync::twin(*body);
        readable_.insert(gid);
      } catch (const std::exception&) {
        body.reset();
        readable = false;
      }
    } else {
      readable = false;
    }
  }
  // Remembered for ver_of(), cut to VER_KEEP (32) because the text comes from the hub and has no
  // length limit of its own here.
  versions_[gid] = pyfmt::cp_prefix(text_of(item, "ver"), VER_KEEP);
  return {Head::from_hub(item, tw, readable), std::move(body)};
}

std::optional<std::string> _Round::lookup(const std::string& gid) const {
  // Rows are tried first, in sid order, and rows marked local_only do not match, so a strategy
  // kept on this PC is not tied to a hub item through its row.
  for (const auto& [sid, row] : rows_)
    if (text_of(row, "gid") == gid && builder_sync::int_of(field(row, "local_only"), 0) == 0) return sid;
  // Without a matching row, a strategy whose own id equals the gid is the same one, but only while
  // it has no row. A row of its own, even a local_only one, means its link is already settled.
  if (strategies_.count(gid) && !rows_.count(gid)) return gid;
  return std::nullopt;
}

std::optional<Row> _Round::row_of(const std::string& sid) const {
  auto it = rows_.find(sid);
  if (it == rows_.end()) return std::nullopt;
  return _row_of(it->second);
}

std::string _Round::name_of(const std::string& sid) const {
  auto it = strategies_.find(sid);
  if (it == strategies_.end()) return "";
  return msg_name(text_of(it->second, "name"));
}

std::string _Round::ver_of(const std::string& gid) const {
  auto it = versions_.find(gid);
  return it == versions_.end() ? std::string() : it->second;
}

int64_t _Round::synced_count() const {
  int64_t n = 0;
  for (const auto& [sid, row] : rows_) {
    auto r = _row_of(row);
    // Counts strategies that have a synced base and still exist here. Rows left over from
    // strategies deleted here are not counted, so they do not inflate the total that the
    // mass-delete brake measures against.
    n += r && r->has_base() && strategies_.count(sid);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Judging and the epoch

Judged _Round::judge(const json& item, const std::string& epoch, bool first) {
  auto [head, body] = head_of(item);
  Judged j;
  j.head = head;
  j.body = body;
  j.sid = lookup(head.gid);
  std::optional<Local> local;
  std::optional<Row> row;
  if (j.sid) {
    if (strategies_.count(*j.sid)) {
      local = local_of(*j.sid);
      if (bad_local_.count(*j.sid)) {
        // The strategy here cannot be hashed, so there is nothing to compare the head with. A
        // "none" action keeps it untouched instead of letting decide() see it as missing.
        j.action = none_for("bad_local");
        return j;
      }
    }
    // Read after local_of(), which may have set lossless to 1 in this very row; the other order
    // would hand decide() the old value.
    row = row_of(*j.sid);
  }
  DecideInputs in;
  in.epoch = epoch;
  in.first_round = first;
  if (body) {
    const builder_sync::Exam& hub_exam = exam_of(*body);
    in.head_lossless = hub_exam.lossless;
    if (local && local->armed) {
      try {
        in.logic_new = builder_sync::logic_new(strategies_.at(*j.sid), *body, nullptr, &hub_exam);
      } catch (const std::exception&) {
        // If the comparison fails, an armed strategy is treated as getting new logic, since it is
        // not known that the logic stayed the same.
        in.logic_new = true;
      }
    }
  }
  j.action = builder_sync::decide(local ? &*local : nullptr, row ? &*row : nullptr, &*j.head, in);
  return j;
}

void _Round::check_epoch(const json& answer) const {
  // gids, revisions and cursors of two epochs cannot be mixed, so a change in the middle of the
  // round ends it by exception.
  if (text_of(answer, "epoch") != epoch_) throw SyncAbort(std::string(EPOCH_CHANGED));
}

void _Round::guard() const {
  if (!dry_) runner_._guard(user_);
}

void _Round::no_dry() const {
  if (dry_) throw RoundBug(std::string(PREVIEW_NEVER_WRITES));
}

std::vector<json> _Round::pull_gids(const std::vector<std::string>& gids) {
  if (gids.empty()) return {};
  json wanted = json::array();
  for (const auto& g : gids) wanted.push_back(g);
  try {
    return builder_sync::pull_by_gids(
        [this](const std::vector<std::string>& ask) {
          json list = json::array();
          for (const auto& g : ask) list.push_back(g);
          json answer = hub_->call("pull", json{{"gids", list}});
          check_epoch(answer);
          return answer;
        },
        wanted);
  } catch (const builder_sync::BrokenAnswer&) {
    // The gids are remembered for a later round before the throw, since the runner can read
    // recheck() afterwards. Each batch has its epoch checked in the callback, before its items are
    // used.
    recheck_.insert(gids.begin(), gids.end());
    throw HubUnreachable(std::string(ODD_ANSWER));
  }
}

// ---------------------------------------------------------------------------
// The round

RoundResult _Round::run(bool full_asked) {
  if (!hub_) throw RoundBug("a round without transport cannot run");
  const int64_t cursor0 = std::max<int64_t>(lenient_int(field(state_, "cursor"), 0), 0);
  json answer = full_asked || first_ ? hub_->call("heads") : hub_->call("pull", json{{"since", cursor0}});

  builder_sync::RoundInputs ri;
  ri.known_epoch = text_of(state_, "epoch");
  ri.cursor = cursor0;
  ri.hub_epoch = text_of(answer, "epoch");
  ri.hub_seq = builder_sync::int_of(field(answer, "seq"), 0);
  ri.wiped_at = builder_sync::int_of(field(answer, "wiped_at"), 0);
  ri.known_wiped_at = builder_sync::int_of(field(state_, "wipedAt"), 0);
  const builder_sync::RoundStart start = builder_sync::decide_round(ri);
  epoch_ = ri.hub_epoch;
  const json wiped_at = field(answer, "wiped_at").is_null() ? json(0) : field(answer, "wiped_at");

  if (start.kind == "wiped") {
    // Outside the first round nothing is changed here: the caller gets the result and the state
    // stays as it was.
    if (!first_) return result_of("wiped_outside");
    std::vector<std::string> local_sids;
    for (const auto& [sid, s] : strategies_) local_sids.push_back(sid);
    json all = json::object();
    for (const auto& [sid, r] : rows_) all[sid] = r;
    // Only the memory copy is reset at this point, because the round may still turn out to be a
    // preview. The store is cleared in the same way further down, after the dry returns.
    json kept = _lock_rows(all, local_sids);
    rows_.clear();
    for (auto it = kept.begin(); it != kept.end(); ++it) rows_[it.key()] = it.value();
    inbox_.clear();
    recheck_start_.clear();
    state_["cursor"] = 0;
  } else if (start.kind == "uncertain") {
    for (auto& [sid, r] : rows_) {
      auto row = _row_of(r);
      // An empty base_epoch no longer matches the hub's epoch, while the base itself is kept for
      // comparison. The store gets the same mark later through sync_mark_uncertain().
      if (row && row->has_base()) r["base_epoch"] = "";
    }
    state_["cursor"] = 0;
  }

  if (first_ && !dry_) {
    for (const auto& [sid, s] : strategies_)
      if (recent(sid)) {
        // The switch-on step runs even though the round stops here: the account is switched on,
        // and the syncing itself waits until no strategy is freshly edited. A preview skips this
        // check and shows its plan at once.
        if (commit_) commit_();
        return result_of("waiting");
      }
  }

  full_ = full_asked || first_ || start.full;
  if (!full_) {
    if (dry_) return result_of("dry");
    const int64_t cursor = run_pages(answer);
    finish(cursor, wiped_at, queue_);
    return result_of("done", false);
  }

  // Full: every head.
  json heads = answer.contains("limit") ? answer : hub_->call("heads");
  // When the round became full only through decide_round(), answer is a page without "limit" and
  // the heads came from a second call, so the epoch has to be compared again.
  check_epoch(heads);
  std::vector<json> items = by_gid(field(heads, "items"));
  const int64_t seq = builder_sync::int_of(field(heads, "seq"), 0);
  limit_ = builder_sync::int_of(field(heads, "limit"), 0);
  if (limit_ <= 0) limit_ = LIVE_MAX;
  live_ = heads.contains("live") ? builder_sync::int_of(heads["live"], -1) : -1;
  state_["hub"] = json{{"count", live_}, {"bytes", field(heads, "bytes")}, {"limit", limit_}};
  state_["limit"] = limit_;

  pull_bodies(items);

  std::optional<PlanBuild> build;
  if (first_) {
    build = compute_plan(items, epoch_, json(limit_));
    if (dry_) {
      RoundResult r = result_of("preview", true);
      r.plan = build->plan;
      r.shown = build->shown;
      r.items = items;
      return r;
    }
    // The plan is computed anew and compared with what the user confirmed. This stands before
    // commit_() and the first write, so a hub that changed in between costs nothing but another
    // confirmation.
    if (!expect_.is_null() && build->shown != expect_) throw _Changed(build->shown);
  }
  if (dry_) return result_of("dry", true);

  if (commit_) {
    commit_();
    // commit_() may have rewritten the stored state, so it is read again; keeping the old copy
    // would undo that step at the next save. The cursor, the hub numbers and the limit were worked
    // out by this round and are carried over.
    json fresh = runner_._state(key_);
    fresh["cursor"] = state_["cursor"];
    fresh["hub"] = state_["hub"];
    fresh["limit"] = state_["limit"];
    state_ = std::move(fresh);
  }

  guard();
  auto& store = svc_->store();
  if (start.kind == "wiped") {
    builder_store::SyncClearOptions o;
    o.rows = true;
    o.inbox = true;
    o.keep_locks = true;
    o.metas = {std::string(SYNC_RECHECK_KEY)};
    store.sync_clear(key_, o);
    note("wiped", "", "The hub copy was deleted - sync starts from scratch here; your strategies stay");
  } else if (start.kind == "uncertain") {
    store.sync_mark_uncertain(key_);
    note("uncertain", "", "The hub was restored from a backup - sync compares everything once (nothing is lost)");
  }

  // A full round looks at every listed head, so the gids left over for rechecking need no separate
  // pull and can be struck off.
  consumed_.insert(recheck_start_.begin(), recheck_start_.end());
  recheck_.clear();
  unpause();

  std::vector<Judged> decisions;
  std::set<std::string> handled;
  if (build) {
    auto [gids, firsts] = execute_plan(*build, queue_);
    // Heads the plan has dealt with are skipped below. The decisions it hands back instead join
    // the common list, so the brake counts them together with the others.
    handled = std::move(gids);
    for (auto& j : firsts) decisions.push_back(std::move(j));
  }
  std::set<std::string> listed;
  for (const auto& it : items) listed.insert(it["gid"].get<std::string>());
  for (const auto& it : items)
    if (!handled.count(it["gid"].get<std::string>())) decisions.push_back(judge(it, epoch_, first_));

  const std::map<std::string, json> rows_now = rows_;
  for (const auto& [sid, r] : rows_now) {
    auto row = _row_of(r);
    // What remains is a row with a base whose gid the hub no longer lists. It is judged with a
    // null head, which is how decide() learns that the item is absent.
    if (!row || !row->has_base() || !row->gid || listed.count(*row->gid) || row->local_only || decided_.count(sid))
      continue;
    std::optional<Local> local;
    if (strategies_.count(sid)) {
      local = local_of(sid);
      if (bad_local_.count(sid)) continue;
    }
    DecideInputs in;
    in.epoch = epoch_;
    in.first_round = first_;
    Judged j;
    j.sid = sid;
    j.action = builder_sync::decide(local ? &*local : nullptr, &*row, nullptr, in);
    decisions.push_back(std::move(j));
  }

  int64_t waiting = 0;
  // Deletions held back in earlier rounds count towards the brake, unless their gid is listed now:
  // then the head was already judged above and would count twice.
  for (const auto& [sid, e] : inbox_)
    if (text_of(e, "reason") == builder_sync::INBOX_MASS && !listed.count(text_of(e, "gid"))) ++waiting;
  std::vector<Action> actions;
  for (const auto& j : decisions) actions.push_back(j.action);
  // Decided over the whole list before anything is applied, so synced_count() is not yet lowered
  // by this round's deletions. The returned actions match decisions index by index, so neither
  // list may be reordered or filtered in between.
  const builder_sync::Braked braked = builder_sync::hold_mass_delete(actions, synced_count(), waiting);
  for (size_t i = 0; i < decisions.size(); ++i) {
    const Judged& j = decisions[i];
    apply(j.sid, j.head ? &*j.head : nullptr, j.body, braked.actions[i], epoch_, queue_, true);
    if (j.sid) decided_.insert(*j.sid);
  }
  brake_note(braked.braked, waiting);
  finish(seq, wiped_at, queue_);
  return result_of("done", true);
}

int64_t _Round::run_pages(const json& first_answer) {
  int64_t cursor = std::max<int64_t>(lenient_int(field(state_, "cursor"), 0), 0);
  const std::vector<std::string> pending = recheck_start_;
  recheck_.clear();
  std::set<std::string> mass;
  for (const auto& [sid, e] : inbox_)
    if (text_of(e, "reason") == builder_sync::INBOX_MASS) mass.insert(text_of(e, "gid"));
  guard();
  unpause();
  // Taken before the first page is applied, because the brake at the end has to compare the
  // deletions with what was synced at the start.
  const int64_t synced = synced_count();

  std::vector<Action> all;           // every decision of the round, for the brake
  std::vector<Judged> deferred;      // R6 deletions held to the end
  std::vector<size_t> deferred_at;   // their places in `all`
  std::map<std::string, size_t> open;  // gid -> index in `deferred` while not superseded
  std::set<std::string> brought;

  auto handle = [&](const json& item) {
    Judged j = judge(item, epoch_, false);
    const std::string gid = j.head->gid;
    brought.insert(gid);
    // A later item for the same gid replaces a deletion still on hold. Say the deletion is
    // deferred[0] and all[4]: both become "none", so the brake no longer counts it, and the new
    // item is judged like any other.
    if (auto it = open.find(gid); it != open.end()) {
      deferred[it->second].action = none_for("superseded");
      all[deferred_at[it->second]] = deferred[it->second].action;
      open.erase(it);
    }
    // Pages arrive one at a time, so whether there are too many deletions is known only after the
    // last one. R6 deletions are therefore put aside, while other actions are applied at once.
    if (j.action.kind == "delete_local" && j.action.rule == "R6") {
      open[gid] = deferred.size();
      deferred_at.push_back(all.size());
      all.push_back(j.action);
      deferred.push_back(std::move(j));
      return;
    }
    all.push_back(j.action);
    apply(j.sid, &*j.head, j.body, j.action, epoch_, queue_, true);
    if (j.sid) decided_.insert(*j.sid);
  };

  json page = first_answer;
  for (;;) {
    check_epoch(page);
    const std::vector<json> items = by_gid(field(page, "items"));
    for (const auto& item : items) handle(item);
    const int64_t before = cursor;
    cursor = builder_sync::next_cursor(page, cursor);
    std::set<std::string> held;
    for (const auto& [gid, at] : open) held.insert(gid);
    // The cursor moves past deletions that are not carried out yet, so their gids are saved for
    // rechecking with it. Without them a round that broke off before the end would never see those
    // deletions again.
    save_progress(cursor, held);
    if (!truthy(field(page, "more"))) break;
    // "More" with nothing new would ask the same page again for ever: the paging
    // ends here, and the round with it, as a pause that says the hub answered oddly.
    if (items.empty() || cursor == before) throw HubOdd();
    page = hub_->call("pull", json{{"since", cursor}});
  }

  std::vector<std::string> rest;
  // Gids left from earlier rounds are pulled by name only if no page brought them, as the page
  // already gave their current version.
  for (const auto& g : pending)
    if (!brought.count(g)) rest.push_back(g);
  if (!rest.empty()) {
    std::vector<json> items = pull_gids(rest);
    std::stable_sort(items.begin(), items.end(),
                     [](const json& a, const json& b) { return text_of(a, "gid") < text_of(b, "gid"); });
    for (const auto& item : items)
      if (field(item, "gid").is_string()) handle(item);
  }

  int64_t waiting = 0;
  // For example, with two deletions held from before and one of their gids brought again in this
  // round, waiting is 1; the other was judged as a new decision.
  for (const auto& g : mass) waiting += !brought.count(g);
  const builder_sync::Braked braked = builder_sync::hold_mass_delete(all, synced, waiting);
  for (size_t k = 0; k < deferred.size(); ++k) {
    const Judged& j = deferred[k];
    // deferred_at leads from the deferred list back to the place in the full list: if deferred[1]
    // was recorded as all[7], its verdict is braked.actions[7]. A superseded entry finds "none"
    // there.
    apply(j.sid, &*j.head, j.body, braked.actions[deferred_at[k]], epoch_, queue_, true);
    if (j.sid) decided_.insert(*j.sid);
  }
  consumed_.insert(pending.begin(), pending.end());
  // save_progress() put these gids on the recheck list as a precaution. They have now been applied
  // or held by the brake, so they can come off it.
  for (const auto& j : deferred) consumed_.insert(j.head->gid);
  brake_note(braked.braked, waiting);
  return cursor;
}

void _Round::pull_bodies(std::vector<json>& heads) {
  std::vector<std::string> want;
  for (auto& item : heads) {
    Head h = Head::from_hub(item);
    if (h.deleted) continue;
    bool need = first_;
    if (!need) {
      auto sid = lookup(h.gid);
      auto row = sid && strategies_.count(*sid) ? row_of(*sid) : std::nullopt;
      // Outside a first round a body is needed only if the strategy is missing here, was never
      // synced or has a base other than the head's pair. An unchanged strategy costs no download.
      need = !row || !row->has_base() || row->base() != h.pair();
    }
    if (!need) continue;
    if (auto kept = runner_._kept_body(key_, epoch_, h)) {
      item["body"] = *kept;
      continue;
    }
    want.push_back(h.gid);
  }
  if (want.empty()) return;
  json wanted = json::array();
  for (const auto& g : want) wanted.push_back(g);
  std::vector<json> got;
  try {
    got = builder_sync::pull_by_gids(
        [this](const std::vector<std::string>& ask) {
          json list = json::array();
          for (const auto& g : ask) list.push_back(g);
          json answer = hub_->call("pull", json{{"gids", list}});
          check_epoch(answer);
          const json& items = field(answer, "items");
          if (items.is_array())
            for (const auto& it : items)
              if (runner_._keep_body(key_, epoch_, it)) ++progress_;
          return answer;
        },
        wanted);
  } catch (const builder_sync::BrokenAnswer&) {
    recheck_.insert(want.begin(), want.end());
    throw HubUnreachable(std::string(ODD_ANSWER));
  }
  std::map<std::string, json> by;
  for (auto& it : got) {
    std::string gid = text_of(it, "gid");
    by[gid] = std::move(it);
  }
  for (auto& item : heads) {
    auto it = by.find(text_of(item, "gid"));
    // The pulled item replaces the whole head, not just its body, so revision, tag and body belong
    // together even if the item changed after the heads were listed. A head that got no answer
    // stays as it was, without a body.
    if (it != by.end()) item = it->second;
  }
}

void _Round::save_progress(int64_t cursor, const std::set<std::string>& deferred) {
  guard();
  no_dry();
  state_["cursor"] = cursor;
  runner_._save_state(key_, state_);
  ++progress_;
  std::set<std::string> add = recheck_;
  add.insert(deferred.begin(), deferred.end());
  runner_._save_recheck(key_, consumed_, add);
}

void _Round::unpause() {
  // A copy is walked because put_row() works on the rows while the loop runs.
  const std::map<std::string, json> rows_now = rows_;
  for (const auto& [sid, r] : rows_now) {
    if (text_of(r, "state") != "paused") continue;
    auto s = strategies_.find(sid);
    if (s == strategies_.end()) continue;
    // Only a change made here after the last applied version ends a pause. With applied_upd 100,
    // updated 100 stays paused, while 140 clears the state and forgets the counted takes.
    if (builder_sync::int_of(field(s->second, "updated"), 0) == builder_sync::int_of(field(r, "applied_upd"), 0))
      continue;
    auto row = _row_of(r);
    row->state.clear();
    put_row(sid, *row);
    runner_._forget_takes(key_, sid);
  }
}

void _Round::brake_note(bool braked, int64_t waiting) {
  if (!braked) return;
  note("mass_delete", "", "Another PC deleted several strategies at once - they stay here until you choose (Sync tab)");
  // The event is raised only when this round itself put something on hold, but its number includes
  // the older ones: 3 new and 2 waiting give 5. The log note is written whenever the brake worked.
  if (mass_waits_ > 0) event(fill(EVT_MASS, mass_waits_ + waiting), "", "");
}

void _Round::finish(int64_t seq, const json& wiped_at, std::vector<Send>& queue) {
  auto& store = svc_->store();
  std::set<std::string> ids;
  // The ids are read afresh from the store, so a strategy deleted during the round is forgotten
  // rather than judged from the copy read at the start.
  for (auto& id : store.strategy_ids(key_)) ids.insert(std::move(id));
  DecideInputs in;
  in.epoch = epoch_;
  in.first_round = first_;

  std::vector<std::string> sids;
  // The sids are copied first, since forget() and apply() may change strategies_ during the loop.
  for (const auto& [sid, s] : strategies_) sids.push_back(sid);
  for (const auto& sid : sids) {
    if (!ids.count(sid)) {
      forget(sid);
      continue;
    }
    if (decided_.count(sid) || bad_local_.count(sid)) continue;
    auto row = row_of(sid);
    if (row && row->local_only) continue;
    auto local = local_of(sid);
    if (!local) continue;
    decided_.insert(sid);
    if (row && row->has_base()) {
      // The hub said nothing about this strategy in the round, so its head is rebuilt from the
      // base, meaning "unchanged there". Any difference decide() finds is then a change made here.
      // Without a base there is no head to compare with.
      const Head h = Head::from_base(*row);
      apply(sid, &h, std::nullopt, builder_sync::decide(&*local, &*row, &h, in), epoch_, queue);
    } else {
      apply(sid, nullptr, std::nullopt, builder_sync::decide(&*local, row ? &*row : nullptr, nullptr, in), epoch_,
            queue);
    }
  }
  const std::map<std::string, json> rows_now = rows_;
  for (const auto& [sid, r] : rows_now) {
    auto row = _row_of(r);
    // Strategies that no longer exist here but whose row is marked gone: they are not in the loop
    // above, so their deletion is decided here.
    if (!row || !row->gone || decided_.count(sid) || strategies_.count(sid)) continue;
    decided_.insert(sid);
    if (row->has_base()) {
      const Head h = Head::from_base(*row);
      apply(sid, &h, std::nullopt, builder_sync::decide(nullptr, &*row, &h, in), epoch_, queue);
    } else {
      apply(sid, nullptr, std::nullopt, builder_sync::decide(nullptr, &*row, nullptr, in), epoch_, queue);
    }
  }

  // While lost_ is not empty the first sync is not complete, so the flag stays set and keepLocal,
  // the user's choice for it, is kept too.
  const bool still_first = first_ && !lost_.empty();
  state_["cursor"] = seq;
  state_["epoch"] = epoch_;
  state_["wipedAt"] = builder_sync::int_of(wiped_at, 0);
  state_["first"] = still_first;
  const json& unread = field(state_, "unreadable");
  if (unread.is_array()) {
    json keep = json::array();
    for (const auto& e : unread)
      if (!readable_.count(text_of(e, "gid"))) keep.push_back(e);
    state_["unreadable"] = keep;
  }
  if (full_) state_["fullAt"] = now_;
  if (!still_first) state_.erase("keepLocal");
  guard();
  no_dry();
  // Saved before the push: what came from the hub is done, and a push that fails must not make the
  // next round fetch it again.
  runner_._save_state(key_, state_);

  push(std::move(queue));
  queue.clear();

  if (hub_delta_ != 0 && field(state_, "hub").is_object()) {
    json& hub = state_["hub"];
    const int64_t count = builder_sync::int_of(field(hub, "count"), -1);
    if (count >= 0) {
      // The push changed the number of strategies on the hub, so the stored count follows without
      // asking again: 12 with a delta of -2 becomes 10, and it never falls below 0. An unknown
      // count (-1) is left unknown.
      hub["count"] = std::max<int64_t>(0, count + hub_delta_);
      guard();
      runner_._save_state(key_, state_);
    }
  }
}

}  // namespace qzv::strategy_sync
