// The sync facts and the decision table. One strategy's L, its row (with the base
// B) and the hub's head H give one action; the guard may hold it back. The rows
// are checked in a fixed order, so the same facts always give the same action.
#include <algorithm>
#include <cmath>

#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {

// Booleans, strings and null give def, and so does a number that does not fit in int64_t. 12 stays
// 12 and 12.9 gives 12.
int64_t int_of(const json& v, int64_t def) {
  if (v.is_boolean() || !v.is_number()) return def;
  // This has to come before the integer check, which is also true for unsigned values: a number
  // above INT64_MAX would otherwise wrap to a negative one.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? def : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();
  // The bounds lie just inside the int64_t range of about 9.22e18, because casting a NaN or an
  // out-of-range double is undefined behaviour.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return def;
  return static_cast<int64_t>(d);  // cut towards zero, as int() does
}

// Malformed entries are dropped without an error and the rest keep their order. Duplicates stay.
std::vector<Pair> pairs(const json& list) {
  std::vector<Pair> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_array() || e.size() != 2) continue;
    const json& r = e[0];
    // The types are tested before get is called, since get<std::string> throws on a value that is
    // not a string. A revision of 2.5 is refused, not cut.
    if (r.is_boolean() || !(r.is_number_integer() || r.is_number_unsigned()) || !e[1].is_string()) continue;
    if (r.is_number_unsigned() && r.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    out.emplace_back(r.get<int64_t>(), e[1].get<std::string>());
  }
  return out;
}

// The list runs from oldest to newest. Dropping an equal pair before appending moves a repeated
// pair to the end, so it neither appears twice nor pushes another one out.
std::vector<Pair> push_seen(const std::vector<Pair>& seen, const Pair& pair) {
  std::vector<Pair> out;
  out.reserve(seen.size() + 1);
  for (const auto& p : seen)
    if (p != pair) out.push_back(p);
  out.push_back(pair);
  // The excess is cut from the front, so the pair just added survives.
  if (out.size() > SEEN_MAX) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(SEEN_MAX));
  return out;
}

Local Local::of(const json& payload, bool armed, bool recent, bool lossless) {
  Local l;
  l.hash = body_hash(payload);
  l.twin = builder_sync::twin(payload);
  l.armed = armed;
  l.recent = recent;
  l.lossless = lossless;
  return l;
}

// The value is empty without a base, so callers that dereference it must have checked has_base
// first, as table does through its based flag.
std::optional<Pair> Row::base() const {
  if (!has_base()) return std::nullopt;
  return Pair{rev, tag};
}

namespace {

bool contains(const std::vector<Pair>& list, const Pair& p) { return std::find(list.begin(), list.end(), p) != list.end(); }

template <class Kinds>
bool is_one_of(std::string_view kind, const Kinds& kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}
// A braced list cannot deduce the template's Kinds, so calls such as the one in resolution need
// this overload.
bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The kinds rule Q and the pause hold, and the kinds that send.
constexpr std::array<std::string_view, 7> GUARDED = {"create", "send", "take", "wait", "delete_local", "copies", "regid"};
// Each of these must also be in GUARDED: guard returns early for other kinds, so one listed only
// here would skip the read_only check.
constexpr std::array<std::string_view, 4> SENDING = {"create", "send", "copies", "regid"};

Action make(std::string kind, std::string rule, std::string rel = "") {
  Action a;
  a.kind = std::move(kind);
  a.rule = std::move(rule);
  a.rel = std::move(rel);
  return a;
}

// Shared by R5 and R7a. An armed strategy waits for an answer when the logic is new or the head is
// not lossless; an unarmed one takes the head at once, read-only if the head is not lossless.
Action take_rule(const Local& l, const std::string& rule, const std::string& rel, const DecideInputs& in) {
  if (l.armed && (in.logic_new || !in.head_lossless)) {
    Action a = make("wait", rule, rel);
    a.inbox = std::string(INBOX_LOGIC);
    return a;
  }
  Action a = make("take", rule, rel);
  a.take_head = a.backup = a.link = true;
  a.read_only = !in.head_lossless;
  return a;
}

// Both versions survive: the local one moves to a new gid with a rename, and the head is imported
// beside it. Only the imported head's losslessness sets read_only here; the local one is checked
// in guard or resolution.
Action copies(const std::string& rule, const std::string& rel, bool head_lossless) {
  Action a = make("copies", rule, rel);
  a.new_gid = true;
  a.rename = "conflict_copy";
  a.import_head = true;
  a.read_only = !head_lossless;
  a.note = "both_kept";
  return a;
}

Action keep_here(const std::string& rule, const std::string& rel) {
  Action a = make("keep_here", rule, rel);
  a.note = "kept_here";
  return a;
}

// The base names the pair the send builds on: the row's own base for R4, the head's current pair
// for R8, R11 and R12.
Action send_on(const std::string& rule, const std::string& rel, const Pair& base, std::string note = "") {
  Action a = make("send", rule, rel);
  a.base = base;
  a.note = std::move(note);
  return a;
}

Action import_head(const std::string& rule, const std::string& rel, bool head_lossless, bool drop_row,
                   std::string note) {
  Action a = make("import", rule, rel);
  a.import_head = true;
  a.drop_row = drop_row;
  a.read_only = !head_lossless;
  a.note = std::move(note);
  return a;
}

// The rows for a strategy that is not here (R9, R10).
Action decide_missing(const Row* row, const Head* h, const std::string& rel, const DecideInputs& in) {
  // A tombstone counts here like no head at all: there is nothing to import.
  const bool content = h && !h->deleted;
  if (row && row->gone) {
    if (!content) {
      Action a = make("drop_row", "R9", rel);
      a.drop_row = true;
      return a;
    }
    if (row->has_base() && rel == "same") {
      Action a = make("push_delete", "R9", rel);
      a.base = row->base();
      return a;
    }
    // The head stands at a pair this row has already seen, so the delete is based on the head's
    // pair, not on the row's. With base (3,t3) and head (2,t2) it carries (2,t2).
    if (row->has_base() && rel == "back") {
      Action a = make("push_delete", "R9", rel);
      a.base = h->pair();
      return a;
    }
    // The head holds something this row does not know, so the deletion gives way: the content is
    // imported and the gone row dropped.
    return import_head("R9", rel, in.head_lossless, true, "came_back");
  }
  if (row) {
    if (!content) {
      Action a = make("drop_row", "R10", rel);
      a.drop_row = true;
      return a;
    }
    return import_head("R10", rel, in.head_lossless, true, "restored");
  }
  if (!content) return make("none", "R10");
  return import_head("R10", "", in.head_lossless, false, "");
}

// Each return narrows the facts for the rows below it, so moving one can change the action or
// dereference a null pointer.
Action table(const Local* l, const Row* row, const Head* h, const DecideInputs& in) {
  const bool based = row && row->has_base();
  const std::string rel = row ? relation(row, h, in.epoch) : "";
  // An unreadable head stops here even if its hash equals L's. A tombstone passes, as its content
  // is not needed.
  if (h && !h->deleted && !h->readable) return make("skip", "R16", rel);
  // Two empty hashes must not count as equal content. With rel "same" the link is left out, so R3
  // or R4 decides.
  if (l && h && !h->deleted && !l->hash.empty() && l->hash == h->hash && !(based && rel == "same")) {
    Action a = make("link", "R0", rel);
    a.link = true;
    return a;
  }
  if (!l) return decide_missing(row, h, rel, in);
  if (!based && !h) {
    Action a = make("create", "R1");
    if (row) a.gid = row->gid;
    return a;
  }
  // h is not null from here on, because the case without base and head has returned. L gets a new
  // gid, and a live head is imported next to it.
  if (!based) {
    Action a = make("regid", "R2", rel);
    a.new_gid = true;
    if (!h->deleted) {
      a.import_head = true;
      a.read_only = !in.head_lossless;
    }
    return a;
  }
  // A base is certain from here on, which is what lets R4 dereference row->base().
  if (!h) {
    Action a = make("create", "R13");
    a.gid = row->gid;
    a.note = "re_uploaded";
    return a;
  }
  const bool clean = l->hash == row->hash;
  if (rel == "same") {
    if (clean) return make("none", "R3", rel);
    return send_on("R4", rel, *row->base());
  }
  if (rel == "ahead" || rel == "ahead_assumed") {
    if (!h->deleted) {
      if (clean) return take_rule(*l, "R5", rel, in);
      // The hashes differ, but L's twin equals the base's or the head's, so taking the head is
      // enough. Empty twins prove nothing and are left out.
      const bool layout_only = (!row->twin.empty() && row->twin == l->twin) || (!h->twin.empty() && h->twin == l->twin);
      if (layout_only) return take_rule(*l, "R7a", rel, in);
      return copies("R7b", rel, in.head_lossless);
    }
    if (clean) {
      // The order matters: a first round deletes nothing, and an armed strategy asks its own
      // question even during a mass delete.
      if (in.first_round) return keep_here("R6", rel);
      if (l->armed) {
        Action a = make("wait", "R6", rel);
        a.inbox = std::string(INBOX_DELETE);
        return a;
      }
      if (in.mass_delete) {
        Action a = make("wait", "R6", rel);
        a.inbox = std::string(INBOX_MASS);
        return a;
      }
      Action a = make("delete_local", "R6", rel);
      a.drop_row = true;
      return a;
    }
    if (in.first_round) return keep_here("R8", rel);
    return send_on("R8", rel, h->pair(), "kept");
  }
  // Neither the clean flag nor a tombstone is looked at here: L goes on top of the older head in
  // each case.
  if (rel == "back") return send_on("R11", rel, h->pair());
  // branch
  if (h->deleted) {
    if (in.first_round) return keep_here("R12", rel);
    return send_on("R12", rel, h->pair(), "kept");
  }
  return copies("R12", rel, in.head_lossless);
}

// Without L nothing is held, so a paused row can still be dropped or its delete pushed. The first
// matching reason wins: Q, then paused, then read_only.
Action guard(const Local* l, const Row* row, Action a) {
  if (!l || !is_one_of(a.kind, GUARDED)) return a;
  // The held action loses its flags, base and gid; only its rule, in held, and its rel remain.
  auto hold = [&](std::string rule) {
    Action h = make("hold", std::move(rule), a.rel);
    h.held = a.rule;
    return h;
  };
  if (l->recent) return hold("Q");
  if (row && row->state == "paused") return hold("paused");
  if (!l->lossless && is_one_of(a.kind, SENDING)) return hold("read_only");
  return a;
}

}  // namespace

// The steps go from proof to assumption: equal pair, base in the head's history, base fallen off a
// full history, head already seen, otherwise branch.
std::string relation(const Row* row, const Head* h, std::string_view epoch) {
  if (!row || !h) return "";
  if (!row->has_base()) return "branch";
  const Pair b{row->rev, row->tag};
  if (h->pair() == b) return "same";
  if (contains(h->hist, b)) return "ahead";
  // A full history may have lost the base. With entries from rev 10 to 29, base rev 3 and head rev
  // 30, the head is assumed to follow; a base at rev 10 is not old enough.
  if (h->hist.size() >= HIST_MAX && !row->epoch.empty() && row->epoch == epoch && !row->uncertain) {
    int64_t smallest = h->hist.front().first;
    for (const auto& p : h->hist) smallest = std::min(smallest, p.first);
    if (b.first < smallest && h->rev > b.first) return "ahead_assumed";
  }
  if (contains(row->seen, h->pair())) return "back";
  return "branch";
}

// local_only is settled before the table, so neither a tombstone nor an unreadable head can touch
// such a row.
Action decide(const Local* local, const Row* row, const Head* head, const DecideInputs& in) {
  if (row && row->local_only) return make("none", "local_only");
  return guard(local, row, table(local, row, head, in));
}

// The distance counts in both directions, so a save time ahead of the clock is recent too. A time
// of zero or less is not.
bool is_recent(int64_t saved_ms, int64_t now_ms) {
  if (saved_ms <= 0) return false;
  const int64_t d = now_ms - saved_ms;
  return (d < 0 ? -d : d) < QUIET_MS;
}

// Without a known epoch there is nothing to compare, so the round goes on from the cursor. A wipe
// is tested before the epoch, so it wins when both changed.
RoundStart decide_round(const RoundInputs& in) {
  const int64_t cursor = std::max<int64_t>(in.cursor, 0);
  if (in.known_epoch.empty()) return {"go", "", false, cursor};
  if (in.wiped_at > in.known_wiped_at) return {"wiped", "R14", false, 0};
  if (in.hub_epoch != in.known_epoch) return {"uncertain", "R14", true, 0};
  if (in.hub_seq < cursor) return {"uncertain", "R15", true, 0};
  return {"go", "", false, cursor};
}

}  // namespace qzv::builder_sync

// ===========================================================================
// Brakes and answers to waiting versions

namespace qzv::builder_sync {

const std::map<std::string, std::vector<std::string>, std::less<>>& CHOICES() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> choices = {
      {std::string(INBOX_LOGIC), {"apply", "keep", "later"}},
      {std::string(INBOX_DELETE), {"delete", "keepit", "later"}},
      {std::string(INBOX_MASS), {"delete", "keepit", "deleteAll", "keepAll", "later"}},
  };
  return choices;
}

// Throws std::invalid_argument for an unknown reason or an answer that CHOICES does not list for
// it.
Action resolution(std::string_view reason, std::string_view answer, const Head& head, bool head_lossless,
                  bool local_lossless) {
  auto it = CHOICES().find(reason);
  if (it == CHOICES().end()) throw std::invalid_argument("unknown inbox reason");
  if (std::find(it->second.begin(), it->second.end(), answer) == it->second.end())
    throw std::invalid_argument("answer not allowed for this question");
  const std::string rule(answer);
  Action a;
  if (answer == "later") return make("none", "later");
  if (answer == "apply") {
    a = make("take", rule);
    a.take_head = a.backup = a.link = true;
    a.read_only = !head_lossless;
  } else if (answer == "keep") {
    a = copies(rule, "", head_lossless);
  } else if (answer == "delete" || answer == "deleteAll") {
    a = make("delete_local", rule);
    a.drop_row = true;
  } else {  // keepit, keepAll: alive again on every PC
    a = send_on(rule, "", head.pair(), "kept");
  }
  // Only answers that would send L are held; taking the head or deleting here needs no lossless L.
  if (!local_lossless && is_one_of(a.kind, {"copies", "send"})) {
    Action h = make("hold", "read_only");
    h.held = rule;
    return h;
  }
  return a;
}

// Both the minimum count and the share must be reached. Multiplying instead of dividing avoids
// rounding and a division by zero when nothing is synced.
bool is_mass_delete(int64_t deletions, int64_t synced) {
  synced = std::max<int64_t>(synced, 0);
  return deletions >= MASS_DELETE_MIN && deletions * 100 >= MASS_DELETE_PERCENT * synced;
}

// R6 deletions that wait or are held count as well, together with the waiting ones passed in, but
// only the delete_local actions are turned into questions.
Braked hold_mass_delete(const std::vector<Action>& actions, int64_t synced, int64_t waiting) {
  int64_t count = std::max<int64_t>(waiting, 0);
  for (const auto& a : actions)
    if ((a.rule == "R6" && (a.kind == "delete_local" || a.kind == "wait")) || (a.kind == "hold" && a.held == "R6"))
      ++count;
  Braked out{actions, false};
  if (!is_mass_delete(count, synced)) return out;
  out.braked = true;
  for (auto& a : out.actions)
    if (a.kind == "delete_local" && a.rule == "R6") {
      // The new action has no drop_row, so the row stays until the question is answered.
      Action w = make("wait", a.rule, a.rel);
      w.inbox = std::string(INBOX_MASS);
      a = std::move(w);
    }
  return out;
}

bool is_ping_pong(const json& take_times, int64_t last_save_ms, int64_t now_ms) {
  // The later of the two limits applies, so a save here starts the count afresh.
  const int64_t edge = std::max(now_ms - PING_PONG_WINDOW_MS, last_save_ms);
  int64_t counted = 0;
  if (take_times.is_array())
    for (const auto& t : take_times) {
      if (t.is_boolean() || !(t.is_number_integer() || t.is_number_unsigned())) continue;
      if (t.is_number_unsigned() && t.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
      const int64_t v = t.get<int64_t>();
      if (v > edge && v <= now_ms) ++counted;
    }
  return counted > PING_PONG_MAX;
}

}  // namespace qzv::builder_sync
