// The builder database against the real binary: the one-time repair of retired
// research nodes at start, once per file, and the closing of builder.sqlite at
// shutdown.
#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_repair.hpp"
#include "builder/service/builder_store.hpp"
#include "harness.hpp"
#include "testing/builder_fixtures.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::builder_store::BuilderStore;

namespace {

// Fixed ids let the tests fetch the same two strategies again after the server has rewritten them.
const std::string SID_A = "s_000000000a";
const std::string SID_B = "s_000000000b";
// The mark decides whether a start repairs the file. It holds the repair's version after a
// complete run and stays absent when a strategy failed.
const char* MARK_KEY = "builder.research.repaired";

fs::path db_file(const StationTree& tree) { return tree.data_dir() / "builder.sqlite"; }

// Account "trader1": A, the old complex example without "research" in the custom
// AI's sections; the empty account: B, a custom AI node that still ticks research.
void seed(const StationTree& tree) {
  // The store is local, so the test's own handle on the file is gone before a server process opens
  // it.
  BuilderStore store(db_file(tree));
  json a = qzv::testing::old_complex();
  // A reference into a, so the assignment below changes the strategy itself. The kept sections go
  // into a separate array because the loop is still reading this one.
  auto& include = qzv::testing::node_of(a, "ai")["params"]["include"];
  json kept = json::array();
  for (const auto& s : include)
    if (s != "research") kept.push_back(s);
  include = kept;
  a["id"] = SID_A;
  a["notes"] = "";
  a["created"] = 1000;
  a["updated"] = 1000;
  // The last argument arms the strategy. The tests rely on it: A must come out switched off, B
  // must stay armed.
  store.put_strategy("trader1", a, true);
  json b = {{"id", SID_B},
            {"name", "B"},
            {"root", "NQ"},
            {"tf", "5m"},
            {"notes", ""},
            {"nodes", json::array({json{{"id", "ai"},
                                        {"type", "aicustom"},
                                        {"x", 0},
                                        {"y", 0},
                                        {"params", {{"include", json::array({"bars", "research"})}}}}})},
            {"links", json::array()},
            {"created", 1000},
            {"updated", 1000}};
  store.put_strategy("", b, true);
}

// A fatal assertion leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. It
// returns after the process has exited, which makes the log complete and the database free to
// open.
void start_and_stop(const StationTree& tree, ServerProcess& p) {
  ASSERT_TRUE(p.serve(tree)) << p.err();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait_exit(30s), 0) << p.err();
}

}  // namespace

TEST(BuilderRepair, RetiredResearchIsRepairedOncePerFile) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  seed(tree);
  ServerProcess first;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(tree, first));
  // The counts follow from the seed: B is the one untick, A the one example, and A alone is
  // switched off.
  EXPECT_NE(first.err().find("AI research repaired (1.9.109): 2 accounts checked, 2 strategies rewritten - untick 1, "
                             "unused 0, example 1; 0 skipped; 2 notes added; 1 switched off"),
            std::string::npos)
      << first.err();
  // A shutdown by SIGINT closed the file: no write-ahead log with content is left.
  const fs::path wal = db_file(tree).string() + "-wal";
  // SQLite removes the write-ahead log when the last connection closes properly. This has to be
  // checked before the test opens the file itself, since its own connection could tidy the log
  // away.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);

  std::string a_name;
  {
    BuilderStore store(db_file(tree));
    EXPECT_EQ(store.get_mark(MARK_KEY), "1.9.109");
    auto a = store.get_strategy("trader1", SID_A);
    ASSERT_TRUE(a);
    a_name = (*a)["name"];
    EXPECT_EQ((*a)["armed"], false);
    // One hash stands for the whole rewritten graph, so a change to the graph that the repair
    // writes needs a new value here.
    EXPECT_EQ(qzv::builder::graph_hash(*a), "403c27e512b07bc7e680");
    const std::string notes = (*a)["notes"];
    const std::string off = qzv::builder::REPAIR_NOTE_EXAMPLE_OFF;
    // Guards the unsigned subtraction in the next check, which tests that the notes end with the
    // sentence.
    ASSERT_GE(notes.size(), off.size());
    EXPECT_EQ(notes.substr(notes.size() - off.size()), off);
    auto backups = store.strategy_backups("trader1", SID_A);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0]["reason"], "example");
    // The backup keeps the state from before the repair, so it is still armed although the
    // strategy is not.
    EXPECT_EQ(backups[0]["armed"], true);
    auto log = store.events("trader1");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["title"], "Builder: Alerts off for '" + a_name + "'");
    EXPECT_EQ(log[0]["system"], true);

    auto b = store.get_strategy("", SID_B);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["armed"], true);
    // Just "research" is taken out; the other ticked section stays.
    EXPECT_EQ((*b)["nodes"][0]["params"]["include"], json::array({"bars"}));
    backups = store.strategy_backups("", SID_B);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0]["reason"], "untick");
    // B was not switched off, so its account gets no event.
    EXPECT_TRUE(store.events("").empty());
  }

  // A second start changes nothing.
  const std::string before = [&] {
    // The store lives inside the lambda and is closed before the second server starts. Taking the
    // first entry is enough because the seed puts one strategy in each account.
    BuilderStore store(db_file(tree));
    return store.list_strategies("trader1")[0].dump() + store.list_strategies("")[0].dump();
  }();
  ServerProcess second;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(tree, second));
  // The mark from the first run is found, so the repair does not even log its summary.
  EXPECT_EQ(second.err().find("AI research repaired"), std::string::npos) << second.err();
  BuilderStore store(db_file(tree));
  EXPECT_EQ(store.list_strategies("trader1")[0].dump() + store.list_strategies("")[0].dump(), before);
  // Still one backup per strategy; a repeated repair would have added more.
  EXPECT_EQ(store.strategy_backups("trader1").size() + store.strategy_backups("").size(), 2u);
}

// The seed is left out on purpose, as opening a store would create the file. Neither start nor
// shutdown may create it.
TEST(BuilderRepair, AFolderWithoutTheFileGetsNone) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  ServerProcess p;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(tree, p));
  EXPECT_FALSE(fs::exists(db_file(tree)));
}

// A failure on one strategy must not hold back the other, and the next start must finish the work
// without repeating what succeeded.
TEST(BuilderRepair, AFailedWriteLeavesTheFileUnmarkedForTheNextStart) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  seed(tree);
  {
    SQLite::Database db(db_file(tree).string(), SQLite::OPEN_READWRITE);
    // The trigger is stored in the database file, so it also acts on the server's connection. It
    // aborts updates of A's row, while B's row does not match the WHEN clause.
    db.exec("CREATE TRIGGER no_a BEFORE UPDATE ON strategies WHEN OLD.id = '" + SID_A +
            "' BEGIN SELECT RAISE(ABORT, 'test refuses A'); END");
  }
  ServerProcess first;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(tree, first));
  EXPECT_NE(first.err().find("AI research repair: strategy " + SID_A + " not repaired"), std::string::npos)
      << first.err();
  {
    BuilderStore store(db_file(tree));
    // B was repaired, but a single failure is enough to withhold the mark.
    EXPECT_FALSE(store.get_mark(MARK_KEY));
    // A is untouched: still armed, with no backup and no event, so the next start finds it exactly
    // as seeded.
    EXPECT_EQ(store.get_strategy("trader1", SID_A)->at("armed"), true);
    EXPECT_TRUE(store.strategy_backups("trader1").empty());
    EXPECT_TRUE(store.events("trader1").empty());
    EXPECT_EQ(store.strategy_backups("", SID_B).size(), 1u);
  }
  {
    SQLite::Database db(db_file(tree).string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TRIGGER no_a");
  }
  ServerProcess second;
  ASSERT_NO_FATAL_FAILURE(start_and_stop(tree, second));
  // Both accounts are checked again, but B no longer ticks research, so the untick count is 0 and
  // only A is rewritten.
  EXPECT_NE(second.err().find("2 accounts checked, 1 strategies rewritten - untick 0, unused 0, example 1"),
            std::string::npos)
      << second.err();
  BuilderStore store(db_file(tree));
  EXPECT_EQ(store.get_mark(MARK_KEY), "1.9.109");
  EXPECT_EQ(store.get_strategy("trader1", SID_A)->at("armed"), false);
  // The second pass left B alone; another rewrite would have made a second backup.
  EXPECT_EQ(store.strategy_backups("", SID_B).size(), 1u);
}
