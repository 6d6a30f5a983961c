// The round's push: every queued strategy is read again so that nothing goes up
// from the round's old snapshot, read-only and oversized versions stay here with a
// state on their row, the rest is cut into bundles by count and encoded size, and
// each bundle's results set the new bases. Conflicts are fetched and decided at
// once; the copies they make go up in a second stage.
#include <algorithm>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync_fields.hpp"
#include "sync/strategy_sync_round.hpp"

namespace qzv::strategy_sync {

using builder_sync::Head;
using builder_sync::Row;

namespace {

using fields::field;
using fields::text_of;

// Joins op and gid, as in "put g1", to find the Sent record of an entry again after the bundles
// are cut. The entries themselves carry no local id.
std::string entry_key(const json& entry) { return text_of(entry, "op") + " " + text_of(entry, "gid"); }

}  // namespace

// Decides whether a strategy held back earlier may be tried again. The hash in the row's note is
// that of the version refused then, so a different hash means the user has changed it since.
// Without a row or a held state, nothing stands in the way.
bool _Round::send_ok(const std::string& sid, const std::string& hash) const {
  auto it = rows_.find(sid);
  if (it == rows_.end()) return true;
  const std::string state = text_of(it->second, "state");
  const bool changed = hash != _note_hash(text_of(it->second, "note"));
  if (state == "too_big" || state == "bad") return changed;
  // The budget can free up without an edit here, so a full round tries the same version again.
  if (state == "budget") return full_ || changed;
  // The limit needs a sign of room: a known count below it, such as 29 of 30, or tombstone_. While
  // live_ is negative the count is unknown and gives no such sign.
  if (state == "limit") return (live_ >= 0 && live_ < limit_) || tombstone_ || changed;
  return true;
}

void _Round::mark(const std::string& sid, const std::string& state, const std::string& hash, const std::string& text,
                  bool conn) {
  if (!rows_.count(sid)) return;
  auto r = row_of(sid);
  // The "conn:" prefix keeps a version stopped by the connection apart from the same version
  // refused for its size, so a change of reason is still written and logged.
  const std::string row_note = (conn ? "conn:" : "") + hash;
  // The same state for the same version is no news: nothing to write or log.
  if (r->state == state && text_of(rows_[sid], "note") == row_note) return;
  const std::string name = name_of(sid);
  r->state = state;
  put_row(sid, *r, json{{"note", row_note}});
  note(state, sid, "Only on this PC: '" + name + "' - " + text, name);
}

void _Round::single_on() {
  // Never below 1, because push() reads any value above 0 as "one at a time". The hub's address is
  // kept beside it, as the runner drops the mode when the hub changes.
  state_["single"] = std::max<int64_t>(1, svc_->_now());
  state_["singleHub"] = runner_.hub_url();
}

// Turns the queue into entries, sends them bundle by bundle and hands each answer to result().
// sent_by remembers the hash, twin and stamp of what really went out, so the new bases rest on
// that and not on a later read.
void _Round::push(std::vector<Send> queue, int stage) {
  auto& store = svc_->store();
  std::vector<json> entries;
  std::map<std::string, Sent> sent_by;  // entry_key -> what was sent
  for (const auto& q : queue) {
    json entry;
    Sent s{q.sid, q.op, q.gid, "", "", 0};
    try {
      if (q.op == "put") {
        if (!strategies_.count(q.sid) || !rows_.count(q.sid)) continue;
        auto stored = store.get_strategy(key_, q.sid);
        // A strategy saved or deleted since the round began is not sent, because its action was
        // decided for the old version. Its gid is kept for another look instead.
        if (!stored || builder_sync::int_of(field(*stored, "updated"), 0) !=
                           builder_sync::int_of(field(strategies_[q.sid], "updated"), 0)) {
          if (!stored) forget(q.sid);
          hold_recheck(q.gid);
          continue;
        }
        std::string text;
        try {
          text = builder_sync::canonical(*stored);
        } catch (const std::exception&) {
          continue;
        }
        if (!local_lossless(q.sid)) {
          // insert() reports whether the id is new in held_ro_, so the log gets one line per
          // strategy even if it is queued again.
          if (held_ro_.insert(q.sid).second) {
            const std::string name = name_of(q.sid);
            note("read_only", q.sid,
                 fill("Not sent: '%s' is read-only here - update QZV to sync it from this PC", name), name);
          }
          continue;
        }
        const std::string hash = builder_sync::text_hash(text);
        // Measured on the canonical text that would be sent. Exactly ITEM_MAX bytes still pass.
        if (static_cast<int64_t>(text.size()) > ITEM_MAX) {
          mark(q.sid, "too_big", hash, std::string(why("too_big")));
          continue;
        }
        if (!send_ok(q.sid, hash)) continue;
        auto f = lfacts(q.sid);
        s.hash = hash;
        s.twin = f ? f->twin : builder_sync::twin(*stored);
        s.updated = builder_sync::int_of(field(*stored, "updated"), 0);
        entry = builder_sync::push_item(q.gid, "put", builder_sync::wire_base(q.base), text);
      } else {
        entry = builder_sync::push_item(q.gid, "delete", builder_sync::wire_base(q.base));
      }
    } catch (const std::invalid_argument&) {
      continue;  // not a hub id or no base the hub could read: nothing to send
    }
    const std::string k = entry_key(entry);
    // The first entry for an op and gid wins. Results are matched through this key, so two entries
    // must not share one.
    if (sent_by.count(k)) continue;
    sent_by.emplace(k, std::move(s));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return;
  // Checked only here, so a round with nothing to send gets by without a transport.
  if (!hub_) throw RoundBug("a push needs the transport");

  // The frame is what surrounds the items in a request, version included, so the cutter can count
  // its bytes as well.
  json frame = hub_->envelope();
  frame["ver"] = runner_.version();
  // The hub's own limit is used within 1 and PUSH_ITEMS_MAX: a missing value gives the maximum,
  // and 0 gives bundles of one.
  const int64_t per = std::clamp<int64_t>(builder_sync::int_of(field(field(state_, "limits"), "push"),
                                                               static_cast<int64_t>(builder_sync::PUSH_ITEMS_MAX)),
                                          1, static_cast<int64_t>(builder_sync::PUSH_ITEMS_MAX));
  const int64_t max_bytes = std::max<int64_t>(1, runner_.push_request_max());
  builder_sync::Bundles cut =
      builder_sync::push_bundles(entries, frame, static_cast<size_t>(per), static_cast<size_t>(max_bytes));
  for (const auto& e : cut.too_big) {
    const Sent& s = sent_by.at(entry_key(e));
    if (s.op == "put") mark(s.sid, "too_big", s.hash, std::string(why("too_big")));
  }
  std::vector<std::vector<json>> bundles;
  // In single mode each entry travels alone, so bundles of 3 and 2 become five requests. A refusal
  // for size then points at one strategy.
  if (builder_sync::int_of(field(state_, "single"), 0) > 0) {
    for (auto& b : cut.bundles)
      for (auto& e : b) bundles.push_back({std::move(e)});
  } else {
    bundles = std::move(cut.bundles);
  }

  std::vector<Send> stage2;
  for (const auto& bundle : bundles) {
    guard();
    std::vector<const Sent*> meta;
    // Pointers into sent_by stay valid, since a map does not move its nodes and nothing is added
    // during the sending.
    for (const auto& e : bundle) meta.push_back(&sent_by.at(entry_key(e)));
    auto recheck_all = [&] {
      for (const Sent* m : meta) hold_recheck(m->gid);
    };
    json items = json::array();
    for (const auto& e : bundle) items.push_back(e);
    json answer;
    try {
      answer = hub_->call("push", json{{"ver", runner_.version()}, {"items", items}});
    } catch (const TransportTooBig&) {
      // With several items nobody can tell which was too large, so none is marked: single mode
      // goes on, all are looked at again, and the throw ends the round. Alone, the item is known,
      // gets its mark, and the next bundle follows.
      if (bundle.size() > 1) {
        single_on();
        recheck_all();
        throw;
      }
      if (meta[0]->op == "put") mark(meta[0]->sid, "too_big", meta[0]->hash, std::string(why("connection")), true);
      continue;
    } catch (const HubRefused& e) {
      // Other refusals go up to the runner, which reads status and code. Here the round goes on
      // with its remaining bundles as cut; single mode counts from the next push() call.
      if (e.status != 413 || e.code != "too_big") throw;
      if (bundle.size() > 1) {
        single_on();
        recheck_all();
      } else if (meta[0]->op == "put") {
        mark(meta[0]->sid, "too_big", meta[0]->hash, std::string(why("too_big")));
      }
      continue;
    } catch (const HubUnreachable&) {
      // The request may have reached the hub before the line broke, so every item must be compared
      // again.
      recheck_all();
      throw;
    }
    check_epoch(answer);
    const json& results = field(answer, "results");
    // Results are paired with entries by position, so a wrong count makes all of them unusable.
    if (!results.is_array() || results.size() != bundle.size()) {
      recheck_all();
      continue;
    }
    std::vector<Sent> conflicting;
    for (size_t i = 0; i < bundle.size(); ++i)
      if (result(*meta[i], results[i], stage)) conflicting.push_back(*meta[i]);
    // Settled before the next bundle goes out; sends that come of it wait in stage2.
    if (!conflicting.empty()) conflicts(conflicting, stage2);
  }
  // This goes no deeper than stage 2, since result() reports a conflict for settling only in stage
  // 1.
  if (!stage2.empty()) push(std::move(stage2), stage + 1);
}

// Books one answer on the row and the counters. True is returned only for a conflict that
// conflicts() should settle now.
bool _Round::result(const Sent& entry, const json& res, int stage) {
  const std::string status = text_of(res, "status");
  const bool has_row = rows_.count(entry.sid) > 0;
  // A result for another hub id than the one sent, or a put taken without the
  // version it made, is not taken: linked so, the strategy would come back as a
  // second copy. The entry stays as if unanswered.
  const json& gid = field(res, "gid");
  const bool foreign = !gid.is_string() || gid.get_ref<const std::string&>() != entry.gid;
  const bool nameless = status == "ok" && entry.op == "put" &&
                        (field(res, "rev").is_boolean() || builder_sync::int_of(field(res, "rev"), 0) < 1 ||
                         !field(res, "tag").is_string() || text_of(res, "tag").empty());
  if (foreign || nameless) {
    hold_recheck(entry.gid);
    if (!odd_noted_) {
      odd_noted_ = true;
      note("odd", "", "The hub answered oddly to a send - sync looks at it again in the next round");
    }
    return false;
  }
  if (status == "ok") {
    ++counters_.sent;
    ++progress_;
    // Revision 1 is a strategy new to the hub, so the hub's count rises; later revisions replace
    // one already counted.
    if (entry.op == "put" && builder_sync::int_of(field(res, "rev"), 0) == 1) {
      ++hub_delta_;
      if (live_ >= 0) ++live_;
    }
    if (entry.op == "delete") {
      // A delete answered without a revision leaves the hub's count alone.
      if (!field(res, "rev").is_null()) --hub_delta_;
      if (has_row) drop_row(entry.sid);
      return false;
    }
    if (strategies_.count(entry.sid) && has_row) {
      // The base is built from the hash, twin and stamp that were sent. An edit saved while the
      // request was under way therefore still differs from it and is not taken for synced. The
      // empty note also ends an earlier hold on this version.
      const Head h = Head::from_push(res, entry.hash, entry.twin);
      const Row r = _based(*row_of(entry.sid), h, epoch_, entry.twin);
      put_row(entry.sid, r,
              json{{"note", ""},
                   {"lossless", 1},
                   {"applied_upd", entry.updated},
                   {"ver", pyfmt::cp_prefix(runner_.version(), VER_KEEP)}});
      runner_._forget_takes(key_, entry.sid);
    }
    return false;
  }
  if (status == "limit" || status == "budget") {
    if (has_row)
      mark(entry.sid, status, entry.hash,
           status == "limit" ? fill(why("limit"), limit_) : std::string(why("budget")));
    return false;
  }
  if (status == "too_big" || status == "bad") {
    if (has_row) mark(entry.sid, status, entry.hash, std::string(why(status)));
    return false;
  }
  if (status == "conflict" && stage == 1) return true;
  // Reached by a conflict in stage 2 and by any status not handled above: nothing is assumed, and
  // the gid is looked at again.
  hold_recheck(entry.gid);
  return false;
}

void _Round::conflicts(const std::vector<Sent>& entries, std::vector<Send>& stage2) {
  std::vector<std::string> gids;
  for (const auto& e : entries) gids.push_back(e.gid);
  std::vector<json> items = pull_gids(gids);
  std::set<std::string> returned;
  for (const auto& it : items) returned.insert(text_of(it, "gid"));
  for (const auto& g : gids)
    if (!returned.count(g)) hold_recheck(g);
  // Sorted by gid so that the decisions do not depend on the order of the hub's answer.
  std::stable_sort(items.begin(), items.end(),
                   [](const json& a, const json& b) { return text_of(a, "gid") < text_of(b, "gid"); });
  for (const auto& item : items) {
    if (!field(item, "gid").is_string()) continue;
    Judged j = judge(item, epoch_, first_);
    // In a first round a conflict never deletes a local strategy. The action becomes a hold under
    // the rule "first", and the rule that asked for the delete is kept in `held`.
    if (first_ && j.action.kind == "delete_local") {
      builder_sync::Action hold;
      hold.kind = "hold";
      hold.rule = "first";
      hold.rel = j.action.rel;
      hold.held = j.action.rule;
      j.action = hold;
    }
    apply(j.sid, &*j.head, j.body, j.action, epoch_, stage2, true);
  }
}

}  // namespace qzv::strategy_sync
