// The first-sync plan and the names sync gives to copies. The plan is purely
// additive: no step deletes anything and none switches alerts on. It is fully
// deterministic (sid order, gid order, fixed passes), so the preview the user
// confirms is exactly what the first round then does.
#include <algorithm>
#include <map>

#include "platform/pyfmt.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {

// ---------------------------------------------------------------------------
// Names

std::string clean_name(const json& name) {
  // A null name leaves text empty and so ends as DEFAULT_NAME. Any other value that is not a
  // string, such as a number, is named by its compact JSON text.
  std::string text;
  if (name.is_string())
    text = name.get<std::string>();
  else if (!name.is_null())
    text = json_out::compact(name);
  // Stripping comes before the empty check, so a name of blanks only also becomes DEFAULT_NAME.
  // Callers compare cleaned names, which makes " Scalp " and "Scalp" the same name.
  text = pyfmt::strip(text);
  return text.empty() ? std::string(DEFAULT_NAME) : text;
}

// The name is cut before the tail goes on, so the tail always survives whole, however long the
// name is.
std::string conflict_copy_name(const json& name) {
  return pyfmt::cp_prefix(clean_name(name), CONFLICT_KEEP) + std::string(CONFLICT_TAIL);
}

// The cut is derived from the tail: with a limit of 60 and the 16 characters of " (older
// version)", 44 characters of the name remain. OLDER_TAIL.size() counts bytes while cp_prefix
// counts code points, so the sum only holds while the tail is plain ASCII.
std::string older_version_name(const json& name) {
  return pyfmt::cp_prefix(clean_name(name), NAME_MAX_CHARS - OLDER_TAIL.size()) + std::string(OLDER_TAIL);
}

// Tries n, n + 1 and so on until a name is free. The set is finite and each n gives a different
// tail, so the search ends. The caller must add the result to its own set before asking again, or
// it gets the same name twice.
std::string numbered_name(const json& name, const std::set<std::string>& taken, int64_t start) {
  const std::string base = clean_name(name);
  std::set<std::string> trimmed;
  for (const auto& t : taken) trimmed.insert(pyfmt::strip(t));
  // A start below 2 is raised to 2, since the plain name counts as number one.
  for (int64_t n = std::max<int64_t>(start, 2);; ++n) {
    const std::string tail = " (" + std::to_string(n) + ")";
    // The base is cut again for each n because the tail grows: " (9)" leaves 56 of 60 characters,
    // " (10)" leaves 55.
    std::string candidate = pyfmt::cp_prefix(base, NAME_MAX_CHARS - tail.size()) + tail;
    if (!trimmed.count(pyfmt::strip(candidate))) return candidate;
  }
}

// ---------------------------------------------------------------------------
// The plan

int64_t Plan::linked() const {
  return std::count_if(steps.begin(), steps.end(),
                       [](const PlanStep& s) { return s.action == P_LINK || s.action == P_LINK_TAKE; });
}

// Uploads live in two lists: plan steps for strategies being linked for the first time or
// re-uploaded, and first-round actions for claimed ones. Counting only one of them would make the
// preview disagree with the round.
int64_t Plan::up() const {
  int64_t n = std::count_if(steps.begin(), steps.end(),
                            [](const PlanStep& s) { return s.action == P_UP || s.action == P_REGID_UP; });
  return n + std::count_if(first.begin(), first.end(), [](const FirstAction& f) { return f.up; });
}

int64_t Plan::down() const {
  int64_t n = std::count_if(steps.begin(), steps.end(), [](const PlanStep& s) { return s.action == P_DOWN; });
  return n + std::count_if(first.begin(), first.end(), [](const FirstAction& f) { return f.down; });
}

// A step has a name only when numbered_when_due gave it one, so an empty name means the strategy
// keeps its own.
std::vector<Renamed> Plan::renamed() const {
  std::vector<Renamed> out;
  for (const auto& s : steps)
    if (!s.name.empty()) out.push_back({s.sid, s.old_name, s.name});
  return out;
}

json Plan::preview() const {
  auto steps_of = [&](std::string_view action) {
    return std::count_if(steps.begin(), steps.end(), [&](const PlanStep& s) { return s.action == action; });
  };
  // Takes a pointer to one of the bool members of FirstAction, so a single counter serves
  // kept_here, full and excluded.
  auto first_of = [&](bool FirstAction::*flag) {
    return std::count_if(first.begin(), first.end(), [&](const FirstAction& f) { return f.*flag; });
  };
  const int64_t up_n = up(), down_n = down();
  json renamed_list = json::array();
  for (const auto& r : renamed()) renamed_list.push_back(json{{"sid", r.sid}, {"from", r.from}, {"to", r.to}});
  // The sids that take a place at the hub, plan steps first and first-round actions after them.
  // Strategies that found no room are not listed.
  json choices = json::array();
  for (const auto& s : steps)
    if (s.action == P_UP || s.action == P_REGID_UP) choices.push_back(s.sid);
  for (const auto& f : first)
    if (f.up) choices.push_back(f.sid);
  json p = json::object();
  p["local"] = local_count;
  p["hub"] = hub_count;
  // Each upload adds one hub entry and each download one local strategy. With 3 at the hub, 2
  // local, 1 up and 2 down, the result is 4 and 4.
  p["after"] = json{{"hub", hub_count + up_n}, {"local", local_count + down_n}};
  p["linked"] = linked();
  p["up"] = up_n;
  p["down"] = down_n;
  p["renamed"] = std::move(renamed_list);
  p["keptHere"] = steps_of(P_KEEP_HERE) + first_of(&FirstAction::kept_here);
  p["full"] = steps_of(P_FULL) + first_of(&FirstAction::full);
  p["excluded"] = steps_of(P_EXCLUDED) + first_of(&FirstAction::excluded);
  p["deleted"] = 0;
  p["copies"] = std::count_if(first.begin(), first.end(), [](const FirstAction& f) { return f.is_copy(); });
  p["choices"] = std::move(choices);
  return p;
}

namespace {

// A local strategy that did not link under its own gid.
struct Aside {
  // Points into the caller's locals_in and is valid only while plan_first runs.
  const PlanLocal* local;
  std::optional<std::string> gid;        // the gid it keeps; nothing when it needs a new one
  std::optional<std::string> tombstone;  // its gid is a tombstone at the hub
  bool step3 = false;                    // its gid holds other content
  bool matched = false;
};

PlanStep make_step(std::string_view action, int number, const std::string& sid) {
  PlanStep s;
  s.action = std::string(action);
  s.step = number;
  s.sid = sid;
  return s;
}

}  // namespace

// Works by elimination: each local strategy gets exactly one step, and each live gid that is
// linked or claimed goes into assigned, so that section 9 downloads just what is left. The order
// of the sections is therefore part of the result. Throws std::invalid_argument when a claimed
// strategy is also planned or a claimed action has an empty sid.
Plan plan_first(const std::vector<PlanLocal>& locals_in, const std::vector<PlanHub>& hub, const PlanOptions& opts) {
  // 1. Locals by sid, the hub by gid (the last one wins), claimed gid -> sid.
  std::vector<const PlanLocal*> locals;
  for (const auto& l : locals_in) locals.push_back(&l);
  // Sorting by sid makes the plan independent of the input order. It also decides who wins when
  // two locals want the same gid: the smaller sid.
  std::stable_sort(locals.begin(), locals.end(), [](auto* a, auto* b) { return a->sid < b->sid; });
  std::set<std::string> planned;
  for (auto* l : locals) planned.insert(l->sid);
  std::map<std::string, const PlanHub*> by_gid;
  for (const auto& h : hub) by_gid[h.gid] = &h;
  // An empty optional means the gid is claimed but its owner is not known. Such a gid still blocks
  // linking and downloading, but it can never become a re-upload. The array form of opts.claimed
  // gives only this kind.
  std::map<std::string, std::optional<std::string>> claimed;
  if (opts.claimed.is_object()) {
    for (const auto& [gid, sid] : opts.claimed.items())
      if (!gid.empty())
        claimed[gid] = sid.is_string() && !sid.get_ref<const std::string&>().empty()
                           ? std::optional<std::string>(sid.get<std::string>()) : std::nullopt;
  } else if (opts.claimed.is_array()) {
    for (const auto& gid : opts.claimed)
      if (gid.is_string() && !gid.get_ref<const std::string&>().empty()) claimed[gid.get<std::string>()] = std::nullopt;
  }
  std::set<std::string> claimed_sids;
  for (const auto& [gid, sid] : claimed)
    if (sid) claimed_sids.insert(*sid);
  for (const auto& [sid, action] : opts.claimed_actions) {
    if (sid.empty()) throw std::invalid_argument("a claimed action needs its sid");
    claimed_sids.insert(sid);
  }
  for (const auto& sid : claimed_sids)
    if (planned.count(sid)) throw std::invalid_argument("a claimed strategy is also planned");

  // 2. Re-uploads: claimed rows whose gid the hub no longer knows at all.
  std::vector<std::pair<std::string, std::string>> reuploads;  // (sid, gid)
  // A tombstone is still an entry in by_gid, so a strategy deleted at the hub is not uploaded
  // again here.
  for (const auto& [gid, sid] : claimed)
    if (sid && !by_gid.count(gid)) reuploads.emplace_back(*sid, gid);
  std::sort(reuploads.begin(), reuploads.end());
  std::set<std::string> reuploaded;
  for (const auto& r : reuploads) reuploaded.insert(r.first);

  // 3. First-round actions in sid order (the map is sorted).
  Plan plan;
  // A re-upload becomes a plan step below. Keeping its first-round action as well would count the
  // strategy twice and could take two places.
  for (const auto& [sid, action] : opts.claimed_actions)
    if (!reuploaded.count(sid)) plan.first.push_back({sid, action});

  // 4. Live entries by gid, the names in use, the gids already assigned.
  std::vector<const PlanHub*> live;
  for (const auto& [gid, h] : by_gid)
    if (!h->deleted) live.push_back(h);
  std::set<std::string> hub_names, taken_names;
  for (auto* h : live) hub_names.insert(clean_name(h->name));
  // The two sets answer different questions: hub_names decides whether a rename is due,
  // taken_names decides which numbers are free.
  taken_names = hub_names;
  for (auto* l : locals) taken_names.insert(clean_name(l->name));
  for (const auto& n : opts.other_names) taken_names.insert(clean_name(n));
  std::set<std::string> assigned;
  for (const auto& [gid, sid] : claimed) assigned.insert(gid);

  // 5. Each local strategy under its own gid.
  std::set<std::string> linked_here;
  std::vector<Aside> aside;
  for (auto* l : locals) {
    // A strategy without a gid of its own is looked up under its sid.
    const std::string gid = l->gid.value_or(l->sid);
    // The gid is not marked as assigned here, so the hub's version of an excluded strategy still
    // comes down as a separate download.
    if (opts.keep_local.count(l->sid)) {
      plan.steps.push_back(make_step(P_EXCLUDED, 0, l->sid));
      continue;
    }
    // Someone else already holds this gid, so the strategy sets it aside and goes on without one.
    if (claimed.count(gid) || linked_here.count(gid)) {
      aside.push_back({l, std::nullopt, std::nullopt});
      continue;
    }
    auto it = by_gid.find(gid);
    if (it == by_gid.end()) {
      aside.push_back({l, gid, std::nullopt});
      continue;
    }
    const PlanHub& h = *it->second;
    if (h.deleted) {
      aside.push_back({l, std::nullopt, gid});
      continue;
    }
    // Two empty hashes are equal but say nothing about the content, hence the check for empty
    // first.
    if (!l->hash.empty() && l->hash == h.hash) {
      PlanStep s = make_step(P_LINK, 1, l->sid);
      s.gid = s.hub_gid = gid;
      plan.steps.push_back(std::move(s));
    } else if (!l->twin.empty() && l->twin == h.twin && (h.lossless || !l->armed)) {
      // Same layout but a different hash: the hub version is taken over, with a backup. An entry
      // that is not lossless is linked read only, and the condition above refuses it for a
      // strategy with alerts on.
      PlanStep s = make_step(P_LINK_TAKE, 2, l->sid);
      s.gid = s.hub_gid = gid;
      s.backup = true;
      s.read_only = !h.lossless;
      plan.steps.push_back(std::move(s));
    } else {
      // The gid is not assigned, so the hub entry stays open to another local strategy in step 4,
      // or else comes down in step 6.
      Aside a{l, std::nullopt, std::nullopt};
      a.step3 = true;
      a.gid = gid;  // the old gid, for the record of a strategy that cannot go up
      aside.push_back(a);
      continue;
    }
    assigned.insert(gid);
    linked_here.insert(gid);
  }

  // 6. Step 4: exact copies under other gids first, then layout twins.
  std::sort(aside.begin(), aside.end(), [](const Aside& a, const Aside& b) { return a.local->sid < b.local->sid; });
  // Pass 0 goes through all strategies for equal hashes before pass 1 looks at twins. In a single
  // pass, a twin with a smaller sid could take the entry that a later strategy matches exactly.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& a : aside) {
      // A strategy whose gid holds other content may move to another gid only for an exact copy,
      // not for a mere twin.
      if (a.matched || (pass == 1 && a.step3)) continue;
      const PlanLocal& l = *a.local;
      const PlanHub* found = nullptr;
      for (auto* h : live) {
        if (assigned.count(h->gid)) continue;
        const bool hit = pass == 0 ? (!l.hash.empty() && l.hash == h->hash)
                                   : (!l.twin.empty() && l.twin == h->twin && (h->lossless || !l.armed));
        if (hit) {
          found = h;  // live is in gid order: the smallest gid
          break;
        }
      }
      if (!found) continue;
      const bool exact = !l.hash.empty() && l.hash == found->hash;
      PlanStep s = make_step(exact ? P_LINK : P_LINK_TAKE, 4, l.sid);
      s.gid = s.hub_gid = found->gid;
      if (!exact) {
        s.backup = true;
        s.read_only = !found->lossless;
      }
      plan.steps.push_back(std::move(s));
      assigned.insert(found->gid);
      a.matched = true;
    }
  }

  // 7. Under a tombstone and nowhere else: kept here, neither deleted nor revived.
  for (auto& a : aside) {
    // This runs before any room is handed out, so a strategy kept here never uses up a place.
    if (a.matched || !a.tombstone) continue;
    PlanStep s = make_step(P_KEEP_HERE, 7, a.local->sid);
    s.hub_gid = a.tombstone;
    s.note = std::string(NOTE_KEPT_HERE);
    plan.steps.push_back(std::move(s));
    a.matched = true;
  }

  // 8. Room at the hub, taken in a fixed order.
  int64_t cap = 30;
  // Booleans are ruled out so that true is not read as a number. A string must be a whole number
  // once stripped: "31" counts, while "31x" or "lots" leaves the cap at 30.
  if (opts.cap.is_number() && !opts.cap.is_boolean()) cap = int_of(opts.cap, 30);
  else if (opts.cap.is_string()) {
    try {
      size_t used = 0;
      const std::string text = pyfmt::strip(opts.cap.get<std::string>());
      const long long v = std::stoll(text, &used);
      if (used == text.size()) cap = v;
    } catch (const std::exception&) {
    }
  }
  // A hub that is already over the cap gives 0 instead of a negative room.
  int64_t room = std::max<int64_t>(cap - static_cast<int64_t>(live.size()), 0);
  auto numbered_when_due = [&](PlanStep& s, const PlanLocal& l) {
    const std::string name = clean_name(l.name);
    // A strategy with alerts on keeps its name even when the hub has the same one.
    if (l.armed || !hub_names.count(name)) return;
    s.old_name = name;
    s.name = numbered_name(name, taken_names);
    // Reserves the number at once, so that two local strategies called "Scalp" become "Scalp (2)"
    // and "Scalp (3)".
    taken_names.insert(s.name);
  };
  // a. Re-uploads (synced before: never renamed).
  for (const auto& [sid, gid] : reuploads) {
    PlanStep s;
    if (opts.keep_local.count(sid)) {
      s = make_step(P_EXCLUDED, 0, sid);
      s.hub_gid = gid;
    } else {
      s = make_step(room > 0 ? P_UP : P_FULL, 5, sid);
      s.gid = gid;
      s.note = std::string(NOTE_RE_UPLOADED);
      if (room > 0) --room;
    }
    plan.steps.push_back(std::move(s));
  }
  // b. First-round actions.
  for (auto& f : plan.first) {
    const std::string& kind = f.action.kind;
    if (kind == "copies" || kind == "regid") {
      // Set before the room is checked: the hub version comes down even when the local copy is
      // excluded or finds the hub full.
      f.down = f.action.import_head;
      if (opts.keep_local.count(f.sid)) {
        // Builds a fresh action, so fields not copied here, new_gid among them, go back to their
        // defaults.
        Action k;
        k.kind = "keep_here";
        k.rule = f.action.rule;
        k.rel = f.action.rel;
        k.rename = f.action.rename;
        k.import_head = f.action.import_head;
        k.read_only = f.action.read_only;
        k.note = "keep_local";
        // kind refers into f.action and reads "keep_here" from here on. The branch is already
        // chosen, so the strategy is not also counted as kept_here.
        f.action = std::move(k);
        f.excluded = true;
      } else if (room > 0) {
        f.up = true;
        --room;
      } else {
        f.full = true;
      }
    } else if (kind == "import") {
      f.down = true;
    } else if (kind == "keep_here") {
      f.kept_here = true;
    }
  }
  // c. Step 3: other content under the same gid.
  for (auto& a : aside) {
    if (a.matched || !a.step3) continue;
    PlanStep s;
    if (room > 0) {
      // No gid is set, because the old one belongs to the other content at the hub. When there is
      // no room, hub_gid records that old gid instead.
      s = make_step(P_REGID_UP, 3, a.local->sid);
      numbered_when_due(s, *a.local);
      --room;
    } else {
      s = make_step(P_FULL, 3, a.local->sid);
      s.hub_gid = a.gid;
    }
    plan.steps.push_back(std::move(s));
    a.matched = true;
  }
  // d. The rest goes up under the gid it keeps, or a new one.
  for (auto& a : aside) {
    if (a.matched) continue;
    PlanStep s = make_step(room > 0 ? P_UP : P_FULL, 5, a.local->sid);
    // Empty for a strategy that lost its gid to another one; it then needs a new gid.
    s.gid = a.gid;
    if (room > 0) {
      numbered_when_due(s, *a.local);
      --room;
    }
    plan.steps.push_back(std::move(s));
    a.matched = true;
  }

  // 9. Step 6: every live entry nobody took comes down, alerts off.
  std::set<std::string> ids_in_use = planned;
  // A download must not get the id of a strategy that exists outside the plan or is claimed, so
  // those ids join the planned ones.
  ids_in_use.insert(opts.taken_sids.begin(), opts.taken_sids.end());
  ids_in_use.insert(claimed_sids.begin(), claimed_sids.end());
  for (auto* h : live) {
    if (assigned.count(h->gid)) continue;
    PlanStep s;
    s.action = std::string(P_DOWN);
    s.step = 6;
    s.gid = s.hub_gid = h->gid;
    s.read_only = !h->lossless;
    // Without a usable id the step keeps an empty sid. An id handed out here is in use for the
    // downloads that follow.
    if (auto sid = import_sid(h->gid, ids_in_use)) {
      s.sid = *sid;
      ids_in_use.insert(*sid);
    }
    plan.steps.push_back(std::move(s));
  }

  // 10. Counts.
  plan.local_count = static_cast<int64_t>(locals.size());
  // The total can only raise the count, for strategies that exist but are not part of this plan.
  if (opts.local_total && *opts.local_total > plan.local_count) plan.local_count = *opts.local_total;
  plan.hub_count = static_cast<int64_t>(live.size());
  return plan;
}

}  // namespace qzv::builder_sync
