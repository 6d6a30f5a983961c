// The first round after sync is switched on: the additive plan with every input
// it needs, its preview, and the plan carried out step by step through the same
// compare-and-set steps as every other round.
#include <algorithm>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_fields.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

using builder_sync::Head;
using builder_sync::Plan;
using builder_sync::PlanHub;
using builder_sync::PlanLocal;
using builder_sync::PlanOptions;
using builder_sync::Row;

namespace {

using fields::field;
using fields::text_of;

std::string pyfmt_ver(const std::string& ver) { return pyfmt::cp_prefix(ver, VER_KEEP); }

}  // namespace

// Plans up to three times with the same options object, each pass adding to what the last one
// found: once over everything, again without the strategies held as read-only, and again with the
// user's keep ticks. Nothing is sent or imported here; execute_plan carries the result out.
PlanBuild _Round::compute_plan(const std::vector<json>& items, const std::string& epoch, const json& limit) {
  PlanBuild out;
  // Keyed by gid, so a repeated gid keeps its last item.
  for (const auto& it : items) out.items[text_of(it, "gid")] = it;

  std::vector<PlanHub> hubs;
  for (const auto& [gid, item] : out.items) {
    auto [head, body] = head_of(item);
    PlanHub h;
    h.gid = gid;
    h.hash = head.hash;
    h.rev = head.rev;
    h.tag = head.tag;
    if (!head.readable) {
      continue;  // judged by the round afterwards: skipped and listed
    } else if (head.deleted) {
      // A deleted item goes in without name or twin, so the planner sees only its gid, hash, rev
      // and tag.
      h.deleted = true;
    } else if (body) {
      h.name = field(*body, "name");
      h.twin = head.twin;
      h.lossless = exam_of(*body).lossless;
    } else {
      continue;  // judged by the round afterwards: unreadable or fetched again
    }
    hubs.push_back(std::move(h));
  }

  std::vector<PlanLocal> planned;
  // Maps a hub gid to the sid that already holds it, or to null when no listed strategy does.
  json claimed = json::object();
  std::vector<json> other_names;
  for (const auto& [sid, s] : strategies_) {
    auto f = lfacts(sid);
    auto row = row_of(sid);
    // Without facts, with a base or marked local_only, a strategy is not planned afresh. Its name
    // still goes to the planner, which has to know which names are in use.
    if (!f || (row && (row->has_base() || row->local_only))) {
      if (row && row->gid && row->has_base()) claimed[*row->gid] = sid;
      other_names.push_back(field(s, "name"));
      continue;
    }
    PlanLocal l;
    l.sid = sid;
    l.name = field(s, "name");
    l.hash = f->hash;
    l.twin = f->twin;
    // Only a literal true counts as armed; a missing field or a number such as 1 does not.
    l.armed = field(s, "armed") == json(true);
    if (row) l.gid = row->gid;
    planned.push_back(std::move(l));
  }
  // Listed strategies with a base have claimed their gids by now, so this adds gids of rows whose
  // strategy is not in strategies_. The null keeps the gid claimed without naming a sid.
  for (const auto& [sid, r] : rows_) {
    auto row = _row_of(r);
    if (row && row->gid && row->has_base() && !claimed.contains(*row->gid)) claimed[*row->gid] = nullptr;
  }

  std::map<std::string, builder_sync::Action> claimed_actions;
  for (auto it = claimed.begin(); it != claimed.end(); ++it) {
    auto item = out.items.find(it.key());
    if (item == out.items.end()) continue;
    // Claimed gids that the hub also lists are judged one by one, as they already have a history
    // here. The actions go into the plan's input, and the full judgements are kept for
    // execute_plan.
    Judged j = judge(item->second, epoch, true);
    if (!j.sid) continue;
    claimed_actions[*j.sid] = j.action;
    // std::move is only a cast here, so the key is read from j before the assignment empties it.
    out.judged[*j.sid] = std::move(j);
  }

  PlanOptions opts;
  opts.cap = limit;
  opts.claimed = claimed;
  opts.taken_sids = taken();
  opts.other_names = other_names;
  // Counts every strategy here, planned or not, and stays the same in the later passes: with 10
  // strategies of which 2 are held, it is still 10.
  opts.local_total = static_cast<int64_t>(strategies_.size());
  opts.claimed_actions = claimed_actions;
  Plan plan = builder_sync::plan_first(planned, hubs, opts);

  // Read-only strategies never go up: they leave the plan and are held here.
  std::set<std::string> held;
  // The first pass is needed to learn who would go up. A strategy that is not lossless here but is
  // only linked or taken does not land in this set.
  for (const auto& s : plan.steps)
    if ((s.action == builder_sync::P_UP || s.action == builder_sync::P_REGID_UP ||
         s.action == builder_sync::P_FULL) &&
        strategies_.count(s.sid) && !local_lossless(s.sid))
      held.insert(s.sid);
  if (!held.empty()) {
    plan_held_ = held;
    std::erase_if(planned, [&](const PlanLocal& l) { return held.count(l.sid) > 0; });
    // Only the value is cleared. The key stays, so the gid still counts as claimed.
    for (auto it = opts.claimed.begin(); it != opts.claimed.end(); ++it)
      if (it->is_string() && held.count(it->get<std::string>())) *it = nullptr;
    for (const auto& sid : held) opts.other_names.push_back(field(strategies_[sid], "name"));
    plan = builder_sync::plan_first(planned, hubs, opts);
  }
  // Taken before the ticks are applied, so a choice the user has already ticked is still offered.
  // out.shown can therefore differ from out.plan.
  out.shown = plan_preview(plan);

  // Ticks count only while the plan still offers them: with keep_ {a, b} and choices [b, c], only
  // b is passed on.
  std::set<std::string> ticks;
  for (const auto& c : field(out.shown, "choices"))
    if (c.is_string() && keep_.count(c.get<std::string>())) ticks.insert(c.get<std::string>());
  if (!ticks.empty()) {
    opts.keep_local = ticks;
    plan = builder_sync::plan_first(planned, hubs, opts);
  }
  out.plan = std::move(plan);
  return out;
}

// Reads plan_held_, so compute_plan has to fill that set before it calls this.
json _Round::plan_preview(const Plan& plan) const {
  json p = plan.preview();
  p["readOnly"] = static_cast<int64_t>(plan_held_.size());
  return p;
}

// Links, imports and row changes happen at once, while uploads are only appended to queue for the
// caller. Returns the hub gids dealt with here and the judgements still to be carried out.
std::pair<std::set<std::string>, std::vector<Judged>> _Round::execute_plan(const PlanBuild& build,
                                                                           std::vector<Send>& queue) {
  std::set<std::string> handled;
  for (const auto& [sid, j] : build.judged)
    if (j.head) handled.insert(j.head->gid);

  std::set<std::string> hub_live;
  for (const auto& [gid, item] : build.items)
    if (field(item, "deleted") != json(true)) hub_live.insert(gid);
  for (const auto& sid : plan_held_) {
    guard();
    auto row = row_of(sid);
    // A held strategy whose gid is live on the hub gets a new one, so its row no longer points at
    // that hub item.
    if (row && row->gid && hub_live.count(*row->gid)) {
      std::set<std::string> used = taken();
      // Deleted items count as used too, so the fresh gid cannot match anything in this listing.
      for (const auto& [gid, item] : build.items) used.insert(gid);
      row->gid = builder_sync::fresh_gid(used);
      put_row(sid, *row);
    }
    // insert reports true only the first time, so a sid already in held_ro_ is not noted again.
    if (held_ro_.insert(sid).second) {
      const std::string name = name_of(sid);
      note("read_only", sid, fill("Not sent: '%s' is read-only here - update QZV to sync it from this PC", name),
           name);
    }
  }

  auto read_item = [&](const std::optional<std::string>& gid) -> std::optional<std::pair<Head, std::optional<json>>> {
    if (!gid) return std::nullopt;
    auto it = build.items.find(*gid);
    if (it == build.items.end()) return std::nullopt;
    return head_of(it->second);
  };

  for (const auto& step : build.plan.steps) {
    guard();
    const std::string& act = step.action;
    const std::string& sid = step.sid;
    if (act == builder_sync::P_EXCLUDED || act == builder_sync::P_KEEP_HERE) {
      // Starts from an empty Row, so no earlier gid or base is carried over. The local_only mark
      // makes compute_plan leave the strategy out of later plans.
      Row r;
      r.local_only = true;
      put_row(sid, r,
              json{{"note", act == builder_sync::P_KEEP_HERE ? std::string(builder_sync::NOTE_KEPT_HERE)
                                                             : std::string("keep_local")}});
      decided_.insert(sid);
      if (step.hub_gid) handled.insert(*step.hub_gid);
      if (act == builder_sync::P_KEEP_HERE) {
        const std::string name = name_of(sid);
        note("kept_here", sid,
             fill("Only on this PC: '%s' - it was deleted on your other PCs while sync was off here", name), name);
      }
    } else if (act == builder_sync::P_LINK || act == builder_sync::P_LINK_TAKE) {
      auto got = read_item(step.hub_gid);
      // Marked before the item is read, so the sid and gid count as settled even when a step below
      // gives up.
      decided_.insert(sid);
      if (step.hub_gid) handled.insert(*step.hub_gid);
      if (!got) continue;
      const auto& [head, body] = *got;
      Row fresh_row;
      fresh_row.gid = step.gid;
      if (act == builder_sync::P_LINK_TAKE) {
        if (!body) {
          hold_recheck(head.gid);
          continue;
        }
        if (!take(sid, head, *body, fresh_row, REASON_LAYOUT, step.read_only, epoch_, false)) continue;
      } else {
        // A plain link changes no content and only records the hub's head as the base. The twin
        // comes from the local facts, or from the head when there are none; an item without a body
        // is stored as lossless.
        auto f = lfacts(sid);
        const Row r = _based(fresh_row, head, epoch_, f ? f->twin : head.twin);
        put_row(sid, r,
                json{{"note", ""}, {"ver", ver_of(head.gid)}, {"lossless", body ? (exam_of(*body).lossless ? 1 : 0) : 1}});
      }
      // Reached only when the link or take succeeded, because the failures above continue with the
      // next step.
      ++counters_.linked;
    } else if (act == builder_sync::P_REGID_UP || act == builder_sync::P_UP || act == builder_sync::P_FULL) {
      const std::string gid = step.gid ? gid_for(sid, step.gid) : fresh();
      auto old = row_of(sid);
      const bool reupload = step.note == builder_sync::NOTE_RE_UPLOADED;
      Row r;
      // Only a re-upload keeps the old row. Any other upload starts from an empty one, so just the
      // gid is set.
      if (reupload && old) r = *old;
      r.gid = gid;
      if (!step.name.empty()) {
        auto s = strategies_.find(sid);
        if (s == strategies_.end()) continue;
        no_dry();
        // The row fields are handed to branch_local together with the new name, so the rename and
        // its row go through one call. That is why put_row is skipped further down for a renamed
        // strategy.
        const json fields = _fields_of(r, reupload && rows_.count(sid) ? rows_[sid] : json(nullptr),
                                       json{{"note", reupload ? std::string(builder_sync::NOTE_RE_UPLOADED) : ""}});
        const int64_t upd = branch_local(*svc_, user_, sid, step.name,
                                         builder_sync::int_of(field(s->second, "updated"), 0), REASON_RENAME, fields);
        refresh(sid);
        decided_.insert(sid);
        // Zero means the rename did not go through. The sid is put in lost_ and nothing is queued
        // for it.
        if (upd == 0) {
          lost_.insert(sid);
          continue;
        }
        ++counters_.renamed;
        note("renamed", sid, fill("Renamed to '%s' - a different strategy has that name", step.name), name_of(sid));
      }
      const std::string name = name_of(sid);
      if (act == builder_sync::P_FULL) {
        auto f = lfacts(sid);
        // Over the limit, nothing is queued. The row keeps the current local hash as its note,
        // which records the content that was turned away.
        r.state = "limit";
        put_row(sid, r, json{{"note", f ? f->hash : ""}});
        note("limit", sid, "Only on this PC: '" + name + "' - " + fill(why("limit"), limit_), name);
      } else {
        if (step.name.empty())
          put_row(sid, r, json{{"note", reupload ? std::string(builder_sync::NOTE_RE_UPLOADED) : ""}});
        queue.push_back(Send{sid, "put", gid, std::nullopt});
      }
      decided_.insert(sid);
    } else if (act == builder_sync::P_DOWN) {
      auto got = read_item(step.hub_gid);
      if (step.hub_gid) handled.insert(*step.hub_gid);
      if (!got) continue;
      // An empty sid in the step is passed as no sid at all.
      do_import(got->first, got->second, epoch_,
                step.sid.empty() ? std::nullopt : std::optional<std::string>(step.sid), step.read_only);
    }
  }

  std::vector<Judged> decisions;
  // Takes the judgement made in compute_plan but lets the plan's action replace its own. Entries
  // of first without a judgement are skipped.
  for (const auto& f : build.plan.first) {
    auto it = build.judged.find(f.sid);
    if (it == build.judged.end()) continue;
    Judged j = it->second;
    j.action = f.action;
    decisions.push_back(std::move(j));
  }
  return {std::move(handled), std::move(decisions)};
}

// ---------------------------------------------------------------------------
// Answering a waiting version. The caller has checked that the entry still is the
// one the user saw and that the answer is allowed for its reason.

std::pair<std::string, std::string> _Round::resolve_one(const std::string& sid, const std::string& answer,
                                                        const json& entry) {
  static const std::string CHANGED_TEXT = "The strategy changed here - look again.";
  // Without an epoch set by a round, the stored one is used, since take and apply below need it.
  if (epoch_.empty()) epoch_ = text_of(state_, "epoch");
  const std::string gid = text_of(entry, "gid");
  versions_[gid] = pyfmt_ver(text_of(entry, "ver"));
  // The flag may be stored as a number or as a boolean: 1 and true both mean deleted, while 0,
  // false and a missing field do not.
  const bool tomb = builder_sync::int_of(field(entry, "deleted"), 0) != 0 || field(entry, "deleted") == json(true);
  std::optional<json> body;
  std::string tw;
  const json& text = field(entry, "body");
  if (!tomb && text.is_string()) {
    const std::string hash = text_of(entry, "hash");
    body = hash.empty() ? builder_sync::read_body(text.get_ref<const std::string&>())
                        : builder_sync::read_body(text.get_ref<const std::string&>(), hash);
    if (body) {
      try {
        tw = builder_sync::twin(*body);
      } catch (const std::exception&) {
        // A body whose twin cannot be computed is treated like one that could not be read.
        body.reset();
      }
    }
  }
  // Rebuilds the entry in the shape of a hub item, so the head is made by from_hub.
  json item = json{{"gid", gid},
                   {"rev", field(entry, "rev")},
                   {"tag", text_of(entry, "tag")},
                   {"hash", text_of(entry, "hash")},
                   {"deleted", tomb}};
  // Unreadable only if there is a text, it is no deletion, and no body came out of it. An entry
  // with no text counts as readable, so the take branch checks for the body itself.
  const Head head = Head::from_hub(item, tw, !text.is_string() || tomb || body.has_value());

  auto drop_entry = [&] {
    no_dry();
    svc_->store().sync_inbox_drop(key_, sid);
    inbox_.erase(sid);
  };
  if (!strategies_.count(sid)) {
    drop_entry();
    return {"gone", "The strategy is no longer on this PC."};
  }
  // With no body there is nothing to examine, so a deletion is not held back as read-only on the
  // hub's account.
  const bool hub_lossless = body ? exam_of(*body).lossless : true;
  const builder_sync::Action a =
      builder_sync::resolution(text_of(entry, "reason"), answer, head, hub_lossless, local_lossless(sid));
  // The entry stays in the inbox, so the question can be answered later.
  if (a.kind == "none") return {"later", ""};
  if (a.kind == "hold")
    return {"hold", "This strategy is read-only here - update QZV before you send it from this PC."};
  if (a.kind == "take") {
    if (!body) return {"hold", "The waiting version could not be read - sync asks again."};
    auto r = row_of(sid);
    Row start;
    if (r) {
      // An existing row is the starting point, so its other fields survive; only a strategy
      // without a row starts from the head's gid.
      start = *r;
    } else {
      start.gid = head.gid;
    }
    if (!take(sid, head, *body, start, REASON_APPLY, a.read_only, epoch_)) return {"changed", CHANGED_TEXT};
    return {"done", ""};
  }
  if (a.kind == "delete_local") {
    // The delete checks against the alerts switch the question was written with,
    // not the one this answer's round read: a question is only written while the
    // switch is as its round read it (a deletion waits as "delete" because the
    // alerts are on, as "mass_delete" because they are off), and a save drops the
    // question. So a switch made since the question answers "changed".
    strategies_[sid]["armed"] = text_of(entry, "reason") != builder_sync::INBOX_MASS;
  }
  std::vector<Send> queue;
  const bool effect = apply(sid, &head, body, a, epoch_, queue);
  // Asks the store rather than strategies_, because only the store shows whether apply really
  // removed the strategy.
  const bool still_here = svc_->store().get_strategy(key_, sid).has_value();
  // A deletion that left the strategy in place counts as changed even if apply reported an effect.
  // The entry is then kept.
  if (!effect || (a.kind == "delete_local" && still_here)) return {"changed", CHANGED_TEXT};
  if (still_here) drop_entry();
  // Sending comes last, after the answer has taken effect here and its entry is gone.
  if (!queue.empty()) push(std::move(queue));
  return {"done", ""};
}

}  // namespace qzv::strategy_sync
