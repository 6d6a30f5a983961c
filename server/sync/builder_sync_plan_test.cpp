// The first-sync plan: links by gid and by content, room at the hub, numbered
// names, ticks, the preview, and the copy names.
#include <gtest/gtest.h>

#include "platform/pyfmt.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {
namespace {

// The default name contains the sid, so it never equals a default hub name and no test gets a
// numbered name by accident.
PlanLocal L(std::string sid, std::string hash, std::string twin, std::string name = "", bool armed = false,
            std::optional<std::string> gid = std::nullopt) {
  PlanLocal l;
  l.sid = std::move(sid);
  l.hash = std::move(hash);
  l.twin = std::move(twin);
  l.name = name.empty() ? json("Strategy " + l.sid) : json(name);
  l.armed = armed;
  l.gid = std::move(gid);
  return l;
}

// Entries are live and lossless unless a test says otherwise, so links come out without the
// read-only mark by default.
PlanHub H(std::string gid, std::string hash, std::string twin, std::string name = "", bool deleted = false,
          bool lossless = true) {
  PlanHub h;
  h.gid = std::move(gid);
  h.hash = std::move(hash);
  h.twin = std::move(twin);
  h.name = name.empty() ? json("Hub " + h.gid) : json(name);
  h.deleted = deleted;
  h.lossless = lossless;
  h.rev = 1;
  h.tag = "t1";
  return h;
}

PlanOptions cap30() {
  PlanOptions o;
  o.cap = 30;
  return o;
}

// Puts a whole step on one line, so a failed comparison shows every field at once. A missing gid
// prints as "-", while an empty sid prints as nothing: "down/6 sid= gid=...". Name, backup, ro and
// note appear only when set.
std::string describe(const PlanStep& s) {
  return s.action + "/" + std::to_string(s.step) + " sid=" + s.sid + " gid=" + s.gid.value_or("-") +
         " hub=" + s.hub_gid.value_or("-") + (s.name.empty() ? "" : " name=" + s.name) + (s.backup ? " backup" : "") +
         (s.read_only ? " ro" : "") + (s.note.empty() ? "" : " note=" + s.note);
}

std::vector<std::string> describe(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.steps) out.push_back(describe(s));
  return out;
}

// The sids sort A, B, C, D, and the gids G1 to G3 sort before all of them. The expected orders
// below rely on this, for example when G1 comes down before the entry under A.
const std::string A = "s_00000000a1", B = "s_00000000b2", C = "s_00000000c3", D = "s_00000000d4";
const std::string G1 = "s_0000000001", G2 = "s_0000000002", G3 = "s_0000000003";

TEST(FirstPlan, StepsAsATable) {
  struct Case {
    const char* what;
    std::vector<PlanLocal> locals;
    std::vector<PlanHub> hub;
    std::vector<std::string> want;
  };
  // The expected steps stand in the order the plan adds them, not by step number: links under the
  // own gid, matches under other gids, tombstones, step 3, step 5, then downloads. That is why
  // link_take/4 can come before regid_up/3.
  const Case cases[] = {
      {"same gid, same hash", {L(A, "h1", "w1")}, {H(A, "h1", "w1")}, {"link/1 sid=" + A + " gid=" + A + " hub=" + A}},
      {"same gid, same twin", {L(A, "h1", "w1")}, {H(A, "h2", "w1")},
       {"link_take/2 sid=" + A + " gid=" + A + " hub=" + A + " backup"}},
      {"same twin, not lossless, alerts on: no take", {L(A, "h1", "w1", "", true)}, {H(A, "h2", "w1", "", false, false)},
       {"regid_up/3 sid=" + A + " gid=- hub=-", "down/6 sid= gid=" + A + " hub=" + A + " ro"}},
      {"same gid, other content", {L(A, "h1", "w1")}, {H(A, "h2", "w2")},
       {"regid_up/3 sid=" + A + " gid=- hub=-", "down/6 sid= gid=" + A + " hub=" + A}},
      {"other content, but another local is its twin", {L(A, "h1", "w1"), L(B, "h3", "w2")}, {H(A, "h2", "w2")},
       {"link_take/4 sid=" + B + " gid=" + A + " hub=" + A + " backup", "regid_up/3 sid=" + A + " gid=- hub=-"}},
      {"step 3 with an exact copy under another gid", {L(A, "h1", "w1")}, {H(A, "h2", "w2"), H(G1, "h1", "w1")},
       {"link/4 sid=" + A + " gid=" + G1 + " hub=" + G1, "down/6 sid= gid=" + A + " hub=" + A}},
      {"step 3 takes no mere layout twin elsewhere", {L(A, "h1", "w1")}, {H(A, "h2", "w2"), H(G1, "h9", "w1")},
       {"regid_up/3 sid=" + A + " gid=- hub=-", "down/6 sid=" + G1 + " gid=" + G1 + " hub=" + G1,
        "down/6 sid= gid=" + A + " hub=" + A}},  // gid order
      {"two layout twins of one entry", {L(B, "h2", "w1"), L(A, "h1", "w1")}, {H(G3, "h3", "w1")},
       {"link_take/4 sid=" + A + " gid=" + G3 + " hub=" + G3 + " backup", "up/5 sid=" + B + " gid=" + B + " hub=-"}},
      {"exact copies win over layout twins", {L(A, "h1", "w1"), L(B, "h3", "w1")}, {H(G3, "h3", "w1")},
       {"link/4 sid=" + B + " gid=" + G3 + " hub=" + G3, "up/5 sid=" + A + " gid=" + A + " hub=-"}},
      {"tombstone, content live elsewhere", {L(A, "h1", "w1")}, {H(A, "h0", "w0", "", true), H(G2, "h1", "w1")},
       {"link/4 sid=" + A + " gid=" + G2 + " hub=" + G2}},
      {"tombstone only", {L(A, "h1", "w1")}, {H(A, "h0", "w0", "", true)},
       {"keep_here/7 sid=" + A + " gid=- hub=" + A + " note=" + std::string(NOTE_KEPT_HERE)}},
      {"no hub entry", {L(A, "h1", "w1", "", false, G1)}, {}, {"up/5 sid=" + A + " gid=" + G1 + " hub=-"}},
      {"two locals claim one gid", {L(A, "h1", "w1", "", false, G1), L(B, "h1", "w1", "", false, G1)}, {H(G1, "h1", "w1")},
       {"link/1 sid=" + A + " gid=" + G1 + " hub=" + G1, "up/5 sid=" + B + " gid=- hub=-"}},
      {"an empty hash never links", {L(A, "", "")}, {H(A, "", "")},
       {"regid_up/3 sid=" + A + " gid=- hub=-", "down/6 sid= gid=" + A + " hub=" + A}},
  };
  // The strategies in a case may be listed out of order, as in the case of the two layout twins,
  // since the plan sorts them itself.
  for (const auto& c : cases) EXPECT_EQ(describe(plan_first(c.locals, c.hub, cap30())), c.want) << c.what;
}

// Four candidates compete for the single free place: a re-upload, a first-round copy, a step 3
// strategy and a step 5 strategy. Each variant leaves out the strongest one left, so the place
// must pass to the next in line.
TEST(FirstPlan, RoomGoesInOrder) {
  // 29 live entries and a cap of 30: one place left.
  std::vector<PlanHub> hub;
  // These 27 entries and the claimed one below make 28. Each variant adds one more, which gives 29
  // live entries and 30 - 29 = 1 place.
  for (int i = 0; i < 27; ++i) {
    char gid[16];
    // Writes "s_" and ten hex digits, 12 characters and the closing zero, which fits the 16 bytes.
    std::snprintf(gid, sizeof gid, "s_%010x", 0x100 + i);
    hub.push_back(H(gid, "other" + std::to_string(i), "ow" + std::to_string(i)));
  }
  const std::string claimed_gid = "s_00000000ee";
  hub.push_back(H(claimed_gid, "hc", "wc"));
  Action copy;
  // A copy that wants a place at the hub and also brings the hub version down, so it can be full
  // and down at once.
  copy.kind = "copies";
  copy.rule = "R12";
  copy.new_gid = copy.import_head = true;
  copy.rename = "conflict_copy";

  for (int variant = 0; variant < 4; ++variant) {
    PlanOptions o = cap30();
    std::vector<PlanLocal> locals;
    // No hub entry has this gid, which makes its owner a re-upload, first in line for room.
    if (variant <= 0) o.claimed["s_00000000ff"] = "s_00000000f0";  // re-upload: gone from the hub
    if (variant <= 1) {
      o.claimed[claimed_gid] = C;
      // The claimed gid is still at the hub, so C stays a first-round action and does not turn
      // into a re-upload.
      o.claimed_actions[C] = copy;
    }
    if (variant <= 2) {
      locals.push_back(L(A, "h1", "w1"));
      hub.push_back(H(A, "h2", "w2"));  // step 3: other content under its gid
    } else {
      // Variant 3 has no entry under A, so a filler keeps the count at 29. Without it there would
      // be two places.
      hub.push_back(H("s_0000000fff", "filler", "filler"));
    }
    locals.push_back(L(B, "h5", "w5"));  // step 5
    const Plan plan = plan_first(locals, hub, o);
    // Takes back the entry this variant added, so the next one starts from 28 again.
    hub.pop_back();
    // Keeps the last upload seen, which is enough because the count must be exactly 1.
    std::string up;
    int ups = 0;
    for (const auto& s : plan.steps)
      if (s.action == P_UP || s.action == P_REGID_UP) {
        up = s.sid;
        ++ups;
      }
    for (const auto& f : plan.first)
      if (f.up) {
        up = f.sid;
        ++ups;
      }
    EXPECT_EQ(ups, 1) << variant;
    EXPECT_EQ(plan.up(), 1) << variant;
    const std::string expected[] = {"s_00000000f0", C, A, B};
    EXPECT_EQ(up, expected[variant]) << variant;
    if (variant == 0) {
      // The re-upload comes first because A and B are only set aside before it and get their own
      // steps later.
      EXPECT_EQ(describe(plan.steps[0]), "up/5 sid=s_00000000f0 gid=s_00000000ff hub=- note=re_uploaded");
      ASSERT_EQ(plan.first.size(), 1u);
      EXPECT_TRUE(plan.first[0].full);
      // Only the upload needs room; the hub version still comes down.
      EXPECT_TRUE(plan.first[0].down);
      const auto preview = plan.preview();
      EXPECT_EQ(preview["full"], 3);  // the copy, step 3 and step 5
      EXPECT_EQ(preview["copies"], 1);
      // When step 3 finds no room, the old gid is kept as hub_gid and gid stays empty.
      for (const auto& s : plan.steps)
        if (s.sid == A) EXPECT_EQ(describe(s), "full/3 sid=" + A + " gid=- hub=" + A);
    }
  }
}

TEST(FirstPlan, CapThatCannotBeReadIs30) {
  std::vector<PlanHub> hub;
  // With 29 live entries, the default cap of 30 lets one of the two strategies up and a cap of 31
  // lets up both.
  for (int i = 0; i < 29; ++i) {
    char gid[16];
    std::snprintf(gid, sizeof gid, "s_%010x", 0x100 + i);
    hub.push_back(H(gid, "o" + std::to_string(i), "tw" + std::to_string(i)));
  }
  PlanOptions o;
  // A string that is not a number must neither throw nor count as 0; the plan falls back to 30.
  o.cap = "lots";
  const Plan plan = plan_first({L(A, "h1", "w1"), L(B, "h2", "w2")}, hub, o);
  EXPECT_EQ(plan.up(), 1);
  o.cap = 31;
  EXPECT_EQ(plan_first({L(A, "h1", "w1"), L(B, "h2", "w2")}, hub, o).up(), 2);
}

TEST(FirstPlan, NumberedNamesForAlertsOffOnly) {
  const std::vector<PlanHub> hub = {H(G1, "hx", "wx", "Scalp")};
  // The blanks around the name are stripped before it is compared with the hub's names, and
  // old_name holds the stripped form.
  Plan plan = plan_first({L(A, "h1", "w1", " Scalp ")}, hub, cap30());
  ASSERT_EQ(plan.steps[0].action, P_UP);
  EXPECT_EQ(plan.steps[0].name, "Scalp (2)");
  EXPECT_EQ(plan.steps[0].old_name, "Scalp");
  const json preview = plan.preview();
  EXPECT_EQ(preview["renamed"], json::parse(R"j([{"sid":"s_00000000a1","from":"Scalp","to":"Scalp (2)"}])j"));

  // Both the plain name and number 2 are in use at the hub, so the search goes on to 3.
  const std::vector<PlanHub> two = {H(G1, "hx", "wx", "Scalp"), H(G2, "hy", "wy", "Scalp (2)")};
  EXPECT_EQ(plan_first({L(A, "h1", "w1", "Scalp")}, two, cap30()).steps[0].name, "Scalp (3)");
  // Two of ours: each gets its own number.
  plan = plan_first({L(A, "h1", "w1", "Scalp"), L(B, "h2", "w2", "Scalp")}, hub, cap30());
  EXPECT_EQ(plan.steps[0].name, "Scalp (2)");
  EXPECT_EQ(plan.steps[1].name, "Scalp (3)");
  // A name of a local strategy outside the plan is taken too.
  PlanOptions o = cap30();
  // The name is used neither at the hub nor by a planned strategy, so only other_names can rule
  // out number 2.
  o.other_names = {json("Scalp (2)")};
  EXPECT_EQ(plan_first({L(A, "h1", "w1", "Scalp")}, hub, o).steps[0].name, "Scalp (3)");

  // The same clash with alerts on: the strategy still goes up, but under its own name, and the
  // preview lists no rename.
  plan = plan_first({L(A, "h1", "w1", "Scalp", true)}, hub, cap30());
  EXPECT_EQ(plan.steps[0].action, P_UP);
  EXPECT_EQ(plan.steps[0].name, "");
  EXPECT_TRUE(plan.renamed().empty());
}

TEST(FirstPlan, TicksAndFirstRoundActions) {
  PlanOptions o = cap30();
  // A would link exactly, but the tick comes first. The hub entry then has no taker and comes down
  // with an empty sid, because the id A is in use by the planned strategy.
  o.keep_local = {A};
  const Plan ticked = plan_first({L(A, "h1", "w1")}, {H(A, "h1", "w1")}, o);
  EXPECT_EQ(describe(ticked),
            (std::vector<std::string>{"excluded/0 sid=" + A + " gid=- hub=-", "down/6 sid= gid=" + A + " hub=" + A}));
  EXPECT_EQ(ticked.preview()["excluded"], 1);

  // Switching on again: a copy that is ticked stays here, renamed, the hub version comes down.
  Action copy;
  copy.kind = "copies";
  copy.rule = "R7b";
  copy.rel = "ahead";
  copy.new_gid = copy.import_head = true;
  copy.rename = "conflict_copy";
  copy.note = "both_kept";
  Action import;
  import.kind = "import";
  import.rule = "R10";
  import.import_head = true;
  Action keep;
  keep.kind = "keep_here";
  keep.rule = "R6";
  keep.note = "kept_here";
  // This kind sets none of the flags, so it must stay out of every count in the preview except
  // where a test names it.
  Action link;
  link.kind = "link";
  link.rule = "R0";
  PlanOptions again = cap30();
  // Each of the four gids is in the hub list, so none is a re-upload. G3 is a tombstone and still
  // counts as known.
  again.claimed = json{{G1, C}, {G2, D}, {G3, "s_00000000e5"}, {"s_0000000004", "s_00000000f6"}};
  again.claimed_actions = {{C, copy}, {D, import}, {"s_00000000e5", keep}, {"s_00000000f6", link}};
  again.keep_local = {C};
  const std::vector<PlanHub> hub = {H(G1, "h1", "w1"), H(G2, "h2", "w2"), H(G3, "h3", "w3", "", true),
                                    H("s_0000000004", "h4", "w4")};
  const Plan plan = plan_first({}, hub, again);
  // The actions come in sid order: C, D, then the ones ending in e5 and f6.
  ASSERT_EQ(plan.first.size(), 4u);
  EXPECT_EQ(plan.first[0].sid, C);
  // The kind and the note are replaced, while rename, rel and import_head carry over from the
  // original copy.
  EXPECT_EQ(plan.first[0].action.kind, "keep_here");
  EXPECT_EQ(plan.first[0].action.note, "keep_local");
  EXPECT_EQ(plan.first[0].action.rename, "conflict_copy");
  EXPECT_EQ(plan.first[0].action.rel, "ahead");
  EXPECT_TRUE(plan.first[0].action.import_head);
  // An excluded copy takes no place at the hub but still brings the hub version down.
  EXPECT_TRUE(plan.first[0].excluded && plan.first[0].down && !plan.first[0].up);
  EXPECT_TRUE(plan.first[1].down);
  EXPECT_TRUE(plan.first[2].kept_here);
  EXPECT_FALSE(plan.first[3].up || plan.first[3].down || plan.first[3].full || plan.first[3].kept_here);
  EXPECT_TRUE(plan.steps.empty());  // every hub entry is claimed
  const json p = plan.preview();
  // Two downloads: the hub version beside the copy C, and the import for D.
  EXPECT_EQ(p["down"], 2);
  EXPECT_EQ(p["excluded"], 1);
  // Only the action that was keep_here from the start counts here; the ticked copy counts under
  // excluded.
  EXPECT_EQ(p["keptHere"], 1);
  EXPECT_EQ(p["copies"], 1);
  // Nothing goes up, so there is no upload to choose.
  EXPECT_EQ(p["choices"], json::array());

  PlanOptions bad = cap30();
  // A is claimed and planned at once, which would give it two roles in one round, so the plan
  // throws.
  bad.claimed = json{{G1, A}};
  EXPECT_THROW(plan_first({L(A, "h1", "w1")}, {}, bad), std::invalid_argument);
  bad.claimed = json::object();
  // Claims are emptied first so that only the empty sid can cause the second throw.
  bad.claimed_actions = {{"", copy}};
  EXPECT_THROW(plan_first({}, {}, bad), std::invalid_argument);
}

TEST(FirstPlan, DownloadsTakeTheirGidAsIdWhenFree) {
  PlanOptions o = cap30();
  // G2 is the id of a strategy outside the plan, so the entry with that gid must come down without
  // it.
  o.taken_sids = {G2};
  // The array form claims a gid without naming its owner. That alone keeps the entry from being
  // downloaded.
  o.claimed = json::array({"s_0000000009"});
  const std::vector<PlanHub> hub = {H(G1, "h1", "w1"), H(G2, "h2", "w2"), H("not-an-id", "h3", "w3"),
                                    H("s_0000000009", "h9", "w9")};
  const Plan plan = plan_first({}, hub, o);
  // Four live entries less the claimed one leaves three downloads.
  ASSERT_EQ(plan.steps.size(), 3u);  // the claimed gid is assigned already
  for (const auto& s : plan.steps) {
    if (s.gid == G1) EXPECT_EQ(s.sid, G1);
    if (s.gid == G2) EXPECT_EQ(s.sid, "");  // taken by a strategy outside the plan
    // This gid does not serve as a local id, so the sid stays empty although nobody else uses it.
    if (s.gid == "not-an-id") EXPECT_EQ(s.sid, "");
  }
}

TEST(FirstPlan, EmptyPlanPreview) {
  PlanOptions o = cap30();
  // No strategy is planned, yet the preview must count the 4 that exist.
  o.local_total = 4;
  const json p = plan_first({}, {}, o).preview();
  EXPECT_EQ(p, json::parse(R"({"local":4,"hub":0,"after":{"hub":0,"local":4},"linked":0,"up":0,"down":0,
      "renamed":[],"keptHere":0,"full":0,"excluded":0,"deleted":0,"copies":0,"choices":[]})"));
  // A link joins two strategies that are already there, so both totals stay at 1.
  const json q = plan_first({L(A, "h1", "w1")}, {H(A, "h1", "w1")}, cap30()).preview();
  EXPECT_EQ(q["linked"], 1);
  EXPECT_EQ(q["after"], json::parse(R"({"hub":1,"local":1})"));
  EXPECT_EQ(q["deleted"], 0);
}

TEST(CopyNames, CutsAndTails) {
  std::string sixty;
  // Every second character takes two bytes, so the 60 code points fill 90 bytes. A cut by bytes
  // would give a shorter name or split a character.
  for (int i = 0; i < 60; ++i) sixty += (i % 2) ? "ä" : "b";  // code points, not bytes
  const std::string numbered = numbered_name(json(sixty), {});
  EXPECT_EQ(pyfmt::cp_len(numbered), 60u);
  // The tail " (2)" has 4 characters, which leaves 60 - 4 = 56 for the name.
  EXPECT_EQ(numbered, pyfmt::cp_prefix(sixty, 56) + " (2)");
  // Taken names are compared without the blanks around them, so " Scalp (3) " rules out number 3.
  EXPECT_EQ(numbered_name(json("Scalp"), {"Scalp (2)", " Scalp (3) "}), "Scalp (4)");
  EXPECT_EQ(numbered_name(json("Scalp"), {}, 7), "Scalp (7)");
  // A start of 0 is raised to 2; "Scalp (0)" and "Scalp (1)" never occur.
  EXPECT_EQ(numbered_name(json("Scalp"), {}, 0), "Scalp (2)");

  // The empty string, blanks only and null all fall back to the default name before the tail is
  // added.
  EXPECT_EQ(conflict_copy_name(json("")), "New strategy (conflict copy)");
  EXPECT_EQ(conflict_copy_name(json("   ")), "New strategy (conflict copy)");
  EXPECT_EQ(conflict_copy_name(json(nullptr)), "New strategy (conflict copy)");
  // " (conflict copy)" has 16 characters, so 44 of the 60 remain.
  EXPECT_EQ(conflict_copy_name(json(sixty)), pyfmt::cp_prefix(sixty, 44) + " (conflict copy)");
  EXPECT_EQ(pyfmt::cp_len(conflict_copy_name(json(sixty))), 60u);

  const std::string older = older_version_name(json(sixty));
  EXPECT_EQ(pyfmt::cp_len(older), 60u);
  // substr counts bytes, so this checks that the tail is whole at the very end, whatever the cut
  // did to the name before it.
  EXPECT_EQ(older.substr(older.size() - OLDER_TAIL.size()), OLDER_TAIL);
  EXPECT_EQ(older_version_name(json("Scalp")), "Scalp (older version)");
}

}  // namespace
}  // namespace qzv::builder_sync
