// The decision table with its guard, rule Q and the start of a round: one table of
// facts (L, row, H, flags) and the whole action each must give.
#include <gtest/gtest.h>

#include <functional>

#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {
namespace {

// Optional fields and flags are printed only when set, which keeps the got and want lines of a
// failed case easy to compare.
std::string describe(const Action& a) {
  std::string s = a.kind + " rule=" + a.rule + " rel=" + a.rel;
  if (a.base) s += " base=(" + std::to_string(a.base->first) + "," + a.base->second + ")";
  if (a.gid) s += " gid=" + *a.gid;
  // Only the first entry names std::pair; the braces after it take their type from that one.
  for (auto [flag, name] : {std::pair{a.new_gid, "new_gid"}, {a.take_head, "take_head"}, {a.import_head, "import_head"},
                            {a.backup, "backup"}, {a.link, "link"}, {a.drop_row, "drop_row"}, {a.read_only, "read_only"}})
    if (flag) s += std::string(" ") + name;
  if (!a.rename.empty()) s += " rename=" + a.rename;
  if (!a.inbox.empty()) s += " inbox=" + a.inbox;
  if (!a.note.empty()) s += " note=" + a.note;
  if (!a.held.empty()) s += " held=" + a.held;
  return s;
}

// Fields that a case does not set keep the defaults of Action, so the comparison also catches a
// flag set by mistake.
Action act(std::string kind, std::string rule, std::string rel, const std::function<void(Action&)>& more = {}) {
  Action a;
  a.kind = std::move(kind);
  a.rule = std::move(rule);
  a.rel = std::move(rel);
  // Calling an empty std::function throws, so the default for more has to be tested first.
  if (more) more(a);
  return a;
}

// Shared by the rows and the flags, since ahead_assumed needs both epochs to be equal.
const std::string EPOCH = "E1";
// The common base: the row takes its rev and tag from here and the histories of AHEAD, TOMB and
// UNREADABLE contain it, which makes those heads "ahead".
const Pair B{3, "t3"};

Local local(std::string hash, std::string twin = "", const std::function<void(Local&)>& more = {}) {
  Local l;
  l.hash = std::move(hash);
  l.twin = std::move(twin);
  if (more) more(l);
  return l;
}
// Hash and twin equal those of the default row, so nothing has changed here since the base.
const Local CLEAN = local("hB", "wB");
// The twin matches neither the row's wB nor the head's wH, so this one reaches R7b and not R7a.
const Local CHANGED = local("hL", "wL");
const Local LAYOUT = local("hL", "wH");  // changed here only in layout against H
const Local ARMED = local("hB", "wB", [](Local& l) { l.armed = true; });
const Local RECENT = local("hB", "wB", [](Local& l) { l.recent = true; });
// The hash equals AHEAD's, so R0 gives a link, a kind the guard does not hold even after a recent
// save.
const Local RECENT_AS_H = local("hH", "wH", [](Local& l) { l.recent = true; });
const Local READ_ONLY_CHANGED = local("hL", "wL", [](Local& l) { l.lossless = false; });
// Not lossless but unchanged: it shows that take and delete_local are not held as read_only.
const Local READ_ONLY_CLEAN = local("hB", "wB", [](Local& l) { l.lossless = false; });
const Local AS_H = local("hH", "wH");

// A row with base B, whose hash and twin match CLEAN. Its seen list is left alone, so "back" needs
// a row that fills it.
Row row(const std::function<void(Row&)>& more = {}) {
  Row r;
  r.gid = "s_00000000aa";
  r.rev = B.first;
  r.tag = B.second;
  r.hash = "hB";
  r.twin = "wB";
  r.epoch = EPOCH;
  if (more) more(r);
  return r;
}
const Row BASED = row();
// Rev 0 with an empty tag is a row without a base: it still has its gid, which R1 reuses.
const Row NO_BASE = row([](Row& r) {
  r.rev = 0;
  r.tag.clear();
});
const Row UNCERTAIN = row([](Row& r) { r.uncertain = true; });
const Row PAUSED = row([](Row& r) { r.state = "paused"; });
const Row GONE = row([](Row& r) { r.gone = true; });
const Row LOCAL_ONLY = row([](Row& r) { r.local_only = true; });
// The list holds (2,t2), the pair of BACK, so that head is known as an older one and not a branch.
const Row SEEN = row([](Row& r) { r.seen = {{1, "t1"}, {2, "t2"}, B}; });
// Without this seen entry BACK would be a branch, and R9 would import it instead of pushing the
// delete.
const Row GONE_SEEN = row([](Row& r) {
  r.gone = true;
  r.seen = {{2, "t2"}};
});

// The history is empty unless a case fills it, so a head with another pair than the base is a
// branch by default.
Head head(int64_t rev, std::string tag, std::string hash, const std::function<void(Head&)>& more = {}) {
  Head h;
  h.gid = "s_00000000aa";
  h.rev = rev;
  h.tag = std::move(tag);
  h.hash = std::move(hash);
  if (more) more(h);
  return h;
}
// The pair is (3,t3), the same as B, so the relation is "same" without a history.
const Head SAME = head(3, "t3", "hB", [](Head& h) { h.twin = "wB"; });
const Head AHEAD = head(5, "t5", "hH", [](Head& h) {
  h.hist = {{2, "t2"}, B, {4, "t4"}};
  h.twin = "wH";
});
// The hash equals CLEAN's on purpose: only the deleted flag keeps R0 from linking to it.
const Head TOMB = head(5, "t5", "hB", [](Head& h) {
  h.hist = {B, {4, "t4"}};
  h.deleted = true;
});
// No history, so the base cannot be found and this tombstone is a branch, which leads to R12 and
// not to R6 or R8.
const Head BRANCH_TOMB = head(9, "t9", "hX", [](Head& h) { h.deleted = true; });
const Head BRANCH = head(9, "t9", "hX", [](Head& h) { h.twin = "wX"; });
// Lower than the base at rev 3. It gives "back" only for a row that has (2,t2) in its seen list.
const Head BACK = head(2, "t2", "hOld");
// The hash equals CLEAN's, so R0 would link if the check for unreadable heads did not come first.
const Head UNREADABLE = head(5, "t5", "hB", [](Head& h) {
  h.hist = {B};
  h.readable = false;
});
// The base fell off a full history: 20 entries from rev 10 on.
const Head FULL_HIST = head(30, "t30", "hH", [](Head& h) {
  // Revs 10 to 29 with head 30: the smallest entry lies above the base at rev 3, as ahead_assumed
  // requires.
  for (int64_t r = 10; r < 30; ++r) h.hist.emplace_back(r, "t" + std::to_string(r));
  h.twin = "wH";
});

// The epoch is filled in for each set of flags; left empty it would turn the ahead_assumed cases
// into branches.
DecideInputs flags(const std::function<void(DecideInputs&)>& more = {}) {
  DecideInputs in;
  in.epoch = EPOCH;
  if (more) more(in);
  return in;
}
const DecideInputs PLAIN = flags();
const DecideInputs FIRST = flags([](DecideInputs& in) { in.first_round = true; });
const DecideInputs MASS = flags([](DecideInputs& in) { in.mass_delete = true; });
const DecideInputs NEW_LOGIC = flags([](DecideInputs& in) { in.logic_new = true; });
const DecideInputs NOT_LOSSLESS = flags([](DecideInputs& in) { in.head_lossless = false; });

// Used alone as the whole expectation and also inside other lambdas that add read_only.
auto take = [](Action& a) { a.take_head = a.backup = a.link = true; };
auto copies = [](Action& a) {
  a.new_gid = true;
  a.rename = "conflict_copy";
  a.import_head = true;
  a.note = "both_kept";
};

// Each case goes through decide, so the table and the guard are tested together, and the whole
// action is compared, not only its kind.
TEST(DecisionTable, EveryRowAndTheGuard) {
  struct Case {
    const char* what;
    const Local* l;
    const Row* r;
    const Head* h;
    // Held by value, because one case builds its flags in place and a pointer to that temporary
    // would dangle. The other facts are pointers so that null can mean missing.
    DecideInputs in;
    Action want;
  };
  const Case cases[] = {
      // Linking by equal content.
      {"R0 without base", &AS_H, &NO_BASE, &AHEAD, PLAIN, act("link", "R0", "branch", [](Action& a) { a.link = true; })},
      {"R0 over an older base", &AS_H, &BASED, &AHEAD, PLAIN, act("link", "R0", "ahead", [](Action& a) { a.link = true; })},
      {"R0 without row", &AS_H, nullptr, &AHEAD, PLAIN, act("link", "R0", "", [](Action& a) { a.link = true; })},
      {"R0 not on a tombstone", &CLEAN, &BASED, &TOMB, PLAIN, act("delete_local", "R6", "ahead", [](Action& a) { a.drop_row = true; })},
      // Same head.
      {"R3 unchanged", &CLEAN, &BASED, &SAME, PLAIN, act("none", "R3", "same")},
      {"R4 changed", &CHANGED, &BASED, &SAME, PLAIN, act("send", "R4", "same", [](Action& a) { a.base = B; })},
      // Unreadable H comes before R0.
      {"R16 before R0", &CLEAN, &BASED, &UNREADABLE, PLAIN, act("skip", "R16", "ahead")},
      {"R16 without row", &CLEAN, nullptr, &UNREADABLE, PLAIN, act("skip", "R16", "")},
      // No base.
      {"R1 no row", &CHANGED, nullptr, nullptr, PLAIN, act("create", "R1", "")},
      {"R1 keeps the row's gid", &CHANGED, &NO_BASE, nullptr, PLAIN,
       act("create", "R1", "", [](Action& a) { a.gid = "s_00000000aa"; })},
      {"R2 under a tombstone", &CHANGED, &NO_BASE, &BRANCH_TOMB, NOT_LOSSLESS,
       act("regid", "R2", "branch", [](Action& a) { a.new_gid = true; })},
      {"R2 live, not lossless", &CHANGED, &NO_BASE, &BRANCH, NOT_LOSSLESS,
       act("regid", "R2", "branch", [](Action& a) { a.new_gid = a.import_head = a.read_only = true; })},
      {"R2 without row", &CHANGED, nullptr, &BRANCH, PLAIN, act("regid", "R2", "", [](Action& a) { a.new_gid = a.import_head = true; })},
      {"R13 gone at the hub", &CHANGED, &BASED, nullptr, PLAIN, act("create", "R13", "", [](Action& a) {
         // The row's gid is used again: the strategy goes up under its old identity, not a new
         // one.
         a.gid = "s_00000000aa";
         a.note = "re_uploaded";
       })},
      // Ahead.
      {"R5 take", &CLEAN, &BASED, &AHEAD, PLAIN, act("take", "R5", "ahead", take)},
      {"R5 take read-only", &CLEAN, &BASED, &AHEAD, NOT_LOSSLESS, act("take", "R5", "ahead", [](Action& a) {
         take(a);
         // Not armed, so a head that is not lossless is taken as read-only instead of waiting for
         // an answer.
         a.read_only = true;
       })},
      {"R5 armed, new logic waits", &ARMED, &BASED, &AHEAD, NEW_LOGIC,
       act("wait", "R5", "ahead", [](Action& a) { a.inbox = "logic"; })},
      {"R5 armed, not lossless waits", &ARMED, &BASED, &AHEAD, NOT_LOSSLESS,
       act("wait", "R5", "ahead", [](Action& a) { a.inbox = "logic"; })},
      {"R5 new logic, alerts off takes", &CLEAN, &BASED, &AHEAD, NEW_LOGIC, act("take", "R5", "ahead", take)},
      {"R7a layout only", &LAYOUT, &BASED, &AHEAD, PLAIN, act("take", "R7a", "ahead", take)},
      {"R7b both changed", &CHANGED, &BASED, &AHEAD, NOT_LOSSLESS, act("copies", "R7b", "ahead", [](Action& a) {
         copies(a);
         // The flag comes from the head, which is the version imported here; L itself is lossless,
         // so the guard lets the copies through.
         a.read_only = true;
       })},
      {"ahead_assumed in its epoch", &CLEAN, &BASED, &FULL_HIST, PLAIN, act("take", "R5", "ahead_assumed", take)},
      {"ahead_assumed needs the epoch", &CLEAN, &BASED, &FULL_HIST, flags([](DecideInputs& in) { in.epoch = "E2"; }),
       act("copies", "R12", "branch", copies)},
      {"uncertain row is a branch", &CLEAN, &UNCERTAIN, &FULL_HIST, PLAIN, act("copies", "R12", "branch", copies)},
      {"back sends on H", &CHANGED, &SEEN, &BACK, PLAIN, act("send", "R11", "back", [](Action& a) { a.base = Pair{2, "t2"}; })},
      // Tombstones.
      {"R6 armed waits", &ARMED, &BASED, &TOMB, PLAIN, act("wait", "R6", "ahead", [](Action& a) { a.inbox = "delete"; })},
      {"R6 armed waits in a mass delete", &ARMED, &BASED, &TOMB, MASS,
       act("wait", "R6", "ahead", [](Action& a) { a.inbox = "delete"; })},
      {"R6 mass delete", &CLEAN, &BASED, &TOMB, MASS, act("wait", "R6", "ahead", [](Action& a) { a.inbox = "mass_delete"; })},
      {"R6 first round keeps", &ARMED, &BASED, &TOMB, FIRST,
       act("keep_here", "R6", "ahead", [](Action& a) { a.note = "kept_here"; })},
      {"R8 changed under a tombstone", &CHANGED, &BASED, &TOMB, PLAIN, act("send", "R8", "ahead", [](Action& a) {
         // The base is the tombstone's pair (5,t5), not the row's (3,t3), because the send goes on
         // top of the deletion.
         a.base = Pair{5, "t5"};
         a.note = "kept";
       })},
      {"R8 first round", &CHANGED, &BASED, &TOMB, FIRST, act("keep_here", "R8", "ahead", [](Action& a) { a.note = "kept_here"; })},
      {"R12 branch tombstone", &CLEAN, &BASED, &BRANCH_TOMB, PLAIN, act("send", "R12", "branch", [](Action& a) {
         // L is unchanged here, yet it is sent: on a branch the tombstone does not follow from the
         // row's base, so it does not delete L.
         a.base = Pair{9, "t9"};
         a.note = "kept";
       })},
      {"R12 branch tombstone, first round", &CLEAN, &BASED, &BRANCH_TOMB, FIRST,
       act("keep_here", "R12", "branch", [](Action& a) { a.note = "kept_here"; })},
      // A missing L.
      {"R9 gone, tombstone", nullptr, &GONE, &TOMB, PLAIN, act("drop_row", "R9", "ahead", [](Action& a) { a.drop_row = true; })},
      {"R9 gone, same", nullptr, &GONE, &SAME, PLAIN, act("push_delete", "R9", "same", [](Action& a) { a.base = B; })},
      {"R9 gone, back", nullptr, &GONE_SEEN, &BACK, PLAIN, act("push_delete", "R9", "back", [](Action& a) { a.base = Pair{2, "t2"}; })},
      {"R9 gone, changed elsewhere", nullptr, &GONE, &AHEAD, NOT_LOSSLESS, act("import", "R9", "ahead", [](Action& a) {
         // GONE has its base in AHEAD's history, so the head went on after the deletion here and
         // its content comes back.
         a.import_head = a.drop_row = a.read_only = true;
         a.note = "came_back";
       })},
      {"R10 row, no content", nullptr, &BASED, &TOMB, PLAIN, act("drop_row", "R10", "ahead", [](Action& a) { a.drop_row = true; })},
      {"R10 row, content", nullptr, &BASED, &AHEAD, PLAIN, act("import", "R10", "ahead", [](Action& a) {
         // The row is not marked gone, so a missing L is no deletion: the content is fetched again
         // and the old row dropped.
         a.import_head = a.drop_row = true;
         a.note = "restored";
       })},
      {"R10 nothing at all", nullptr, nullptr, nullptr, PLAIN, act("none", "R10", "")},
      {"R10 no row, content", nullptr, nullptr, &BRANCH, NOT_LOSSLESS,
       act("import", "R10", "", [](Action& a) { a.import_head = a.read_only = true; })},
      // The guard.
      {"Q holds a take", &RECENT, &BASED, &AHEAD, PLAIN, act("hold", "Q", "ahead", [](Action& a) { a.held = "R5"; })},
      {"Q lets a link through", &RECENT_AS_H, &BASED, &AHEAD, PLAIN, act("link", "R0", "ahead", [](Action& a) { a.link = true; })},
      {"Q holds a create", &RECENT, nullptr, nullptr, PLAIN, act("hold", "Q", "", [](Action& a) { a.held = "R1"; })},
      {"paused holds a take", &CLEAN, &PAUSED, &AHEAD, PLAIN, act("hold", "paused", "ahead", [](Action& a) { a.held = "R5"; })},
      {"paused holds a send", &CHANGED, &PAUSED, &SAME, PLAIN, act("hold", "paused", "same", [](Action& a) { a.held = "R4"; })},
      {"read-only changed is not sent", &READ_ONLY_CHANGED, &BASED, &SAME, PLAIN,
       act("hold", "read_only", "same", [](Action& a) { a.held = "R4"; })},
      {"read-only clean is still deleted", &READ_ONLY_CLEAN, &BASED, &TOMB, PLAIN,
       act("delete_local", "R6", "ahead", [](Action& a) { a.drop_row = true; })},
      {"read-only may take", &READ_ONLY_CLEAN, &BASED, &AHEAD, PLAIN, act("take", "R5", "ahead", take)},
      {"local_only under a tombstone", &CLEAN, &LOCAL_ONLY, &TOMB, PLAIN, act("none", "local_only", "")},
      {"local_only, unreadable H", &CLEAN, &LOCAL_ONLY, &UNREADABLE, PLAIN, act("none", "local_only", "")},
  };
  for (const auto& c : cases) {
    const Action got = decide(c.l, c.r, c.h, c.in);
    // The text is streamed only when the comparison fails, and c.what names the case that did.
    EXPECT_EQ(got, c.want) << c.what << "\n  got:  " << describe(got) << "\n  want: " << describe(c.want);
  }
}

// The pause holds only actions for a strategy that is here. With L missing, the guard passes both
// actions on although the row is paused.
TEST(DecisionTable, PausedRowStillDropsATombstoneWithoutL) {
  const Row paused_gone = row([](Row& r) {
    r.gone = true;
    r.state = "paused";
  });
  EXPECT_EQ(decide(nullptr, &paused_gone, &TOMB, PLAIN).kind, "drop_row");
  EXPECT_EQ(decide(nullptr, &paused_gone, &SAME, PLAIN).kind, "push_delete");
}

// Each step of relation is tested apart from the table, above all the conditions that separate
// "ahead_assumed" from "branch".
TEST(DecisionTable, RelationSteps) {
  EXPECT_EQ(relation(nullptr, &SAME, EPOCH), "");
  EXPECT_EQ(relation(&BASED, nullptr, EPOCH), "");
  // A row without a base is a branch of whatever head there is, even one that a based row would
  // call "same".
  EXPECT_EQ(relation(&NO_BASE, &SAME, EPOCH), "branch");
  EXPECT_EQ(relation(&BASED, &SAME, EPOCH), "same");
  EXPECT_EQ(relation(&BASED, &AHEAD, EPOCH), "ahead");
  EXPECT_EQ(relation(&BASED, &FULL_HIST, EPOCH), "ahead_assumed");
  // Only with a full history, a confirmed epoch, an older base and a newer head.
  Head short_hist = FULL_HIST;
  // This leaves 19 entries from rev 10 to 28. The smallest is still 10, so only the missing entry
  // can change the answer.
  short_hist.hist.pop_back();
  EXPECT_EQ(relation(&BASED, &short_hist, EPOCH), "branch");
  const Row no_epoch = row([](Row& r) { r.epoch.clear(); });
  // Both epochs are empty and so equal, but an empty one confirms nothing.
  EXPECT_EQ(relation(&no_epoch, &FULL_HIST, ""), "branch");
  // The pair (10,t3) is not in the history, which has (10,t10), and rev 10 is not below the
  // smallest entry, so nothing shows that the head follows.
  const Row newer_base = row([](Row& r) { r.rev = 10; });
  EXPECT_EQ(relation(&newer_base, &FULL_HIST, EPOCH), "branch");
  EXPECT_EQ(relation(&SEEN, &BACK, EPOCH), "back");
  // The same head as one line above, but this row has no seen list and the answer falls through to
  // "branch".
  EXPECT_EQ(relation(&BASED, &BACK, EPOCH), "branch");
}

// The limit itself is outside: a distance of 19999 ms is recent, one of 20000 ms is not, before or
// after now.
TEST(DecisionTable, RuleQCountsDistanceEitherWay) {
  const int64_t now = 1'700'000'000'000;
  EXPECT_TRUE(is_recent(now - 5000, now));
  EXPECT_TRUE(is_recent(now - 19999, now));
  EXPECT_FALSE(is_recent(now - 20000, now));
  EXPECT_TRUE(is_recent(now + 19999, now));  // the clock was set back after the save
  EXPECT_FALSE(is_recent(now + 20000, now));
  // The distance of 5000 ms would lie within the limit, so only the check for zero can give false
  // here.
  EXPECT_FALSE(is_recent(0, 5000));  // never saved
}

// The inputs are positional: known epoch, cursor, hub epoch, hub seq, wiped_at and known wiped_at.
// The results are kind, rule, full and cursor.
TEST(DecisionTable, RoundStart) {
  struct Case {
    const char* what;
    RoundInputs in;
    RoundStart want;
  };
  const Case cases[] = {
      {"first round ever", {"", 7, "other", 0, 99, 0}, {"go", "", false, 7}},
      {"negative cursor is raised", {"", -5, "E", 0, 0, 0}, {"go", "", false, 0}},
      {"wiped wins over a changed epoch", {"E", 40, "F", 50, 1000, 999}, {"wiped", "R14", false, 0}},
      {"another epoch", {"E", 40, "F", 50, 0, 0}, {"uncertain", "R14", true, 0}},
      {"seq equal to the cursor", {"E", 40, "E", 40, 5, 5}, {"go", "", false, 40}},
      {"seq below the cursor", {"E", 40, "E", 39, 0, 0}, {"uncertain", "R15", true, 0}},
      {"seq above", {"E", 40, "E", 90, 0, 0}, {"go", "", false, 40}},
  };
  for (const auto& c : cases) {
    const RoundStart got = decide_round(c.in);
    EXPECT_EQ(got, c.want) << c.what << ": " << got.kind << " " << got.rule << " " << got.full << " " << got.cursor;
  }
}

TEST(SyncFacts, PairsSeenAndIntegers) {
  // Only the first and last entries are well formed. The others fail by a boolean or fractional
  // revision, a wrong length, a missing list or a tag that is not a string.
  const json list = json::parse(R"([[1,"a"],[true,"b"],[2.5,"c"],[3],[4,"d","e"],"x",[5,6],[6,"f"]])");
  EXPECT_EQ(pairs(list), (std::vector<Pair>{{1, "a"}, {6, "f"}}));
  EXPECT_TRUE(pairs(json("no list")).empty());

  std::vector<Pair> seen;
  // 25 pushes into a list of at most 20 push out revs 1 to 5, which leaves rev 6 at the front.
  for (int64_t r = 1; r <= 25; ++r) seen = push_seen(seen, {r, "t"});
  ASSERT_EQ(seen.size(), SEEN_MAX);
  EXPECT_EQ(seen.front().first, 6);
  seen = push_seen(seen, {10, "t"});  // moves to the end, no duplicate
  EXPECT_EQ(seen.size(), SEEN_MAX);
  EXPECT_EQ(seen.back(), (Pair{10, "t"}));
  // The size alone would not show a duplicate, because the cut at the front would hide it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Pair{10, "t"}), 1);

  EXPECT_EQ(int_of(json(true), 7), 7);
  // Digits in a string are not parsed; the default comes back.
  EXPECT_EQ(int_of(json("12"), 7), 7);
  EXPECT_EQ(int_of(json(12), 7), 12);
  EXPECT_EQ(int_of(json(12.9), 7), 12);
  EXPECT_EQ(int_of(json(nullptr), 7), 7);
}

// The expected hashes come from the same functions, so this checks that of puts each result into
// the right field, not what the hashes are.
TEST(SyncFacts, LocalOfComputesBothHashes) {
  const json payload = json::parse(R"({"id":"s_0123456789","name":"A","nodes":[{"id":"n","x":1,"y":2}],"links":[]})");
  // armed and lossless get opposite values, so swapping the two arguments would fail the test.
  const Local l = Local::of(payload, true, false, false);
  EXPECT_EQ(l.hash, body_hash(payload));
  EXPECT_EQ(l.twin, twin(payload));
  EXPECT_TRUE(l.armed);
  EXPECT_FALSE(l.lossless);
}

}  // namespace
}  // namespace qzv::builder_sync
