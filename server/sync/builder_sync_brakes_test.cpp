// The mass-delete and ping-pong brakes and the answers to waiting versions.
#include <gtest/gtest.h>

#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {
namespace {

// Fields not named here keep the defaults of Action, so an expected value built with this helper
// also pins down what must stay unset. Answers pass "" for rel, because the default "ahead" would
// not match them.
Action act(std::string kind, std::string rule, std::string rel = "ahead") {
  Action a;
  a.kind = std::move(kind);
  a.rule = std::move(rule);
  a.rel = std::move(rel);
  return a;
}

// drop_row is what marks the deletion as carried out at once. Rule and relation are the same as in
// waits(), so a braked deletion can be compared with waits() directly.
Action delete_local() {
  Action a = act("delete_local", "R6");
  a.drop_row = true;
  return a;
}

Action waits(std::string inbox) {
  Action a = act("wait", "R6");
  a.inbox = std::move(inbox);
  return a;
}

TEST(Brakes, MassDeleteThreshold) {
  // 3 of 12 is exactly a quarter and already brakes, while 3 of 13 is about 23 % and does not.
  EXPECT_TRUE(is_mass_delete(3, 12));   // 25 %
  EXPECT_FALSE(is_mass_delete(3, 13));
  EXPECT_FALSE(is_mass_delete(2, 2));   // fewer than 3
  EXPECT_TRUE(is_mass_delete(3, 0));    // nothing synced yet
  // A negative total is answered like zero.
  EXPECT_TRUE(is_mass_delete(3, -4));
  // The share scales with the total: 10 of 40 is again exactly 25 %, 10 of 41 about 24.4 %.
  EXPECT_TRUE(is_mass_delete(10, 40));
  EXPECT_FALSE(is_mass_delete(10, 41));
}

TEST(Brakes, HoldMassDeleteTurnsImmediateDeletionsIntoQuestions) {
  const Action take = act("take", "R5");
  // Three deletions count here, the two immediate ones and the one already asking. Without the
  // waiting one the round would stay below the minimum of three.
  const std::vector<Action> round = {delete_local(), waits("delete"), take, delete_local()};
  const Braked braked = hold_mass_delete(round, 12);
  ASSERT_TRUE(braked.braked);
  // Stops the test before the indexing below could read past a shorter list.
  ASSERT_EQ(braked.actions.size(), 4u);
  EXPECT_EQ(braked.actions[0], waits("mass_delete"));  // rule and relation kept, no row dropped
  EXPECT_EQ(braked.actions[1], waits("delete"));       // alerts on here: its own question
  EXPECT_EQ(braked.actions[2], take);
  EXPECT_EQ(braked.actions[3], waits("mass_delete"));

  // With 13 the same three deletions fall under a quarter, and the round must come back unchanged,
  // drop_row included.
  const Braked free = hold_mass_delete(round, 13);
  EXPECT_FALSE(free.braked);
  EXPECT_EQ(free.actions, round);

  // Deletions already waiting count, so a held-back one a round later is braked too.
  EXPECT_TRUE(hold_mass_delete({delete_local()}, 8, 2).braked);
  // One new deletion plus two waiting makes 3 of 8 and brakes. One plus one is 2 of 8, still a
  // quarter, but below the minimum of three.
  EXPECT_FALSE(hold_mass_delete({delete_local()}, 8, 1).braked);
  // A hold of an R6 deletion counts; a deletion of another rule does not.
  Action held = act("hold", "Q");
  // The action's own rule is "Q", so the count has to look at the rule kept in held.
  held.held = "R6";
  // Same kind as an R6 deletion but another rule, which leaves two that count out of 4.
  Action answer = act("delete_local", "delete", "");
  EXPECT_TRUE(hold_mass_delete({held, delete_local(), delete_local()}, 4).braked);
  const Braked other = hold_mass_delete({answer, delete_local(), delete_local()}, 4);
  EXPECT_FALSE(other.braked);
}

TEST(Brakes, PingPong) {
  const int64_t now = 1'700'000'000'000;
  // Builds n takes one second apart, the first one first_ago milliseconds before now.
  auto takes = [&](int n, int64_t first_ago) {
    json t = json::array();
    for (int i = 0; i < n; ++i) t.push_back(now - first_ago + i * 1000);
    return t;
  };
  // Ten takes are still allowed; the eleventh trips the brake.
  EXPECT_FALSE(is_ping_pong(takes(10, 300000), 0, now));
  EXPECT_TRUE(is_ping_pong(takes(11, 300000), 0, now));
  // The user saved after the first take: it no longer counts.
  EXPECT_FALSE(is_ping_pong(takes(11, 300000), now - 300000, now));
  // A take exactly at the window's lower edge does not count, one after it does.
  json edge = takes(10, 300000);
  edge.push_back(now - PING_PONG_WINDOW_MS);
  EXPECT_FALSE(is_ping_pong(edge, 0, now));
  // The list now has twelve entries, of which eleven count.
  edge.push_back(now - PING_PONG_WINDOW_MS + 1);
  EXPECT_TRUE(is_ping_pong(edge, 0, now));
  // Later than now, and values that are not integers, never count.
  json odd = takes(10, 300000);
  // Ten takes already count, so a single one of these wrongly accepted would turn the result to
  // true. The double lies shortly before now and is refused for its type alone.
  for (const json& v : {json(now + 1), json(true), json(static_cast<double>(now - 5)), json("123"), json(nullptr)}) odd.push_back(v);
  EXPECT_FALSE(is_ping_pong(odd, 0, now));
  EXPECT_FALSE(is_ping_pong(json("not a list"), 0, now));
}

TEST(Answers, Resolution) {
  // One deleted head serves all the cases. Its rev and tag must come back as the base of a version
  // that is kept and sent again.
  Head tomb;
  tomb.rev = 7;
  tomb.tag = "t7";
  tomb.deleted = true;
  struct Case {
    const char* what;
    std::string reason, answer;
    bool head_lossless, local_lossless;
    std::function<void(Action&)> want;
  };
  // A head that is not lossless still gets applied or copied, but read-only. A local version that
  // is not lossless blocks keep and keepit, which become a hold with the answer stored in held;
  // delete goes through regardless.
  const Case cases[] = {
      {"later", "logic", "later", true, true, [](Action& a) { a = act("none", "later", ""); }},
      {"apply", "logic", "apply", true, true, [](Action& a) {
         a = act("take", "apply", "");
         a.take_head = a.backup = a.link = true;
       }},
      {"apply, not lossless", "logic", "apply", false, false, [](Action& a) {
         a = act("take", "apply", "");
         a.take_head = a.backup = a.link = a.read_only = true;
       }},
      {"keep", "logic", "keep", false, true, [](Action& a) {
         a = act("copies", "keep", "");
         a.new_gid = a.import_head = a.read_only = true;
         a.rename = "conflict_copy";
         a.note = "both_kept";
       }},
      {"keep, read-only here", "logic", "keep", true, false, [](Action& a) {
         a = act("hold", "read_only", "");
         a.held = "keep";
       }},
      {"delete", "delete", "delete", true, false, [](Action& a) {
         a = act("delete_local", "delete", "");
         a.drop_row = true;
       }},
      {"deleteAll", "mass_delete", "deleteAll", true, true, [](Action& a) {
         a = act("delete_local", "deleteAll", "");
         a.drop_row = true;
       }},
      {"keepit", "delete", "keepit", true, true, [](Action& a) {
         a = act("send", "keepit", "");
         a.base = Pair{7, "t7"};
         a.note = "kept";
       }},
      {"keepAll", "mass_delete", "keepAll", true, true, [](Action& a) {
         a = act("send", "keepAll", "");
         a.base = Pair{7, "t7"};
         a.note = "kept";
       }},
      {"keepit, read-only here", "delete", "keepit", true, false, [](Action& a) {
         a = act("hold", "read_only", "");
         a.held = "keepit";
       }},
  };
  for (const auto& c : cases) {
    // Starts fresh for each case, so nothing set by one expectation leaks into the next.
    Action want;
    c.want(want);
    EXPECT_EQ(resolution(c.reason, c.answer, tomb, c.head_lossless, c.local_lossless), want) << c.what;
  }
  // An answer is accepted only for a reason that offers it: apply belongs to logic, keepit to
  // delete and deleteAll to mass_delete. An unknown reason throws even for "later".
  EXPECT_THROW(resolution("delete", "apply", tomb), std::invalid_argument);
  EXPECT_THROW(resolution("logic", "keepit", tomb), std::invalid_argument);
  EXPECT_THROW(resolution("delete", "deleteAll", tomb), std::invalid_argument);
  EXPECT_THROW(resolution("other", "later", tomb), std::invalid_argument);
  EXPECT_EQ(CHOICES().at("mass_delete").size(), 5u);
}

}  // namespace
}  // namespace qzv::builder_sync
