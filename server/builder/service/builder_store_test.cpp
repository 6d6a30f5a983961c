// The builder database: schema and migration, JSON columns, guarded writes,
// caps, the sync tables, faults and the whole-file copy.
#include "builder/service/builder_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "testing/builder_fixtures.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_store {
namespace {

namespace fs = std::filesystem;
using testing::FaultVfs;
using testing::TempDir;

// The clock value the fixture's store starts with, so stamps the store takes by itself can be
// compared exactly. Ages in the tests are counted back from it.
constexpr int64_t NOW = 1767225600000;
// One hour in milliseconds, used to place events inside or outside SIGNAL_WINDOW_MS, which is 48
// of these.
constexpr int64_t H = 3600000;

// Builds a small strategy document. A zero created or updated leaves the key out, and put_strategy
// then stores updated 0, which the calls that pass expect_updated 0 depend on. The key order
// matters too: the JSON keeps insertion order, so created comes before updated in the exact text
// that StrategyWritesAndGuards compares.
json strategy(const std::string& id, const std::string& name = "S", int64_t updated = 0, int64_t created = 0) {
  json s = {{"id", id}, {"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()},
            {"links", json::array()}};
  if (created) s["created"] = created;
  if (updated) s["updated"] = updated;
  return s;
}

// gtest builds a new fixture for each test, so every test starts with its own folder and without a
// database file. The store is the object under test; the raw helpers look at the same file through
// a second connection, so they see what was committed and not what the store would report.
class BuilderStoreTest : public ::testing::Test {
 protected:
  TempDir dir{"qzv-builder-store"};
  // Declared before store because members are built in declaration order and the store's
  // constructor takes this path.
  fs::path file = dir / "data" / "builder.sqlite";
  int64_t clock_ms = NOW;
  // The lambda reads clock_ms at each call, so a test that changes the member moves the store's
  // time. The empty second option selects SQLite's default VFS.
  BuilderStore store{file, Options{[this] { return clock_ms; }, ""}};

  // Opens without OPEN_CREATE, so a helper called before the store has made the file throws and
  // does not leave an empty database behind. The connection closes when the returned object dies,
  // which in the one-line helpers is the end of the statement.
  SQLite::Database raw() { return SQLite::Database(file.string(), SQLite::OPEN_READWRITE); }
  std::string text(const std::string& sql) { return raw().execAndGet(sql).getString(); }
  int64_t number(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }
  void run(const std::string& sql) { raw().exec(sql); }
  // Returns the first column of every row. The connection gets a name here because the statement
  // steps through it over several lines; a temporary would be closed before the first step.
  std::vector<int64_t> ids(const std::string& sql) {
    auto db = raw();
    SQLite::Statement st(db, sql);
    std::vector<int64_t> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getInt64());
    return out;
  }
};

// ---- JSON columns

TEST_F(BuilderStoreTest, JsonColumnsUseTheStoredFormAndReadBackWhatWasWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One value for each form the writer treats specially: non-ASCII text, NaN, an infinity, a
  // character beyond 16 bits, an integer next to a float, and null.
  json v = json::object();
  v["name"] = "Übung ✓";
  v["p"] = nan;
  v["q"] = -inf;
  v["e"] = "😀";
  v["l"] = json::array({1, 2.0, "a"});
  v["z"] = nullptr;
  store.set_meta("trader1", "k", v);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'k'"),
            R"({"name":"\u00dcbung \u2713","p":NaN,"q":-Infinity,"e":"\ud83d\ude00","l":[1,2.0,"a"],"z":null})");
  const json back = store.get_meta("trader1", "k");
  EXPECT_EQ(back["name"], "Übung ✓");
  // NaN is unequal to itself, so an equality check would fail here even when the value survived.
  EXPECT_TRUE(std::isnan(back["p"].get<double>()));
  EXPECT_EQ(back["q"].get<double>(), -inf);
  EXPECT_EQ(back["e"], "😀");
  EXPECT_TRUE(back["l"][1].is_number_float());
  EXPECT_TRUE(back["l"][0].is_number_integer());
  EXPECT_TRUE(back["z"].is_null());
  // The fixture's clock stands at NOW, yet the row holds 0: a key-value write does not fall back
  // to the clock.
  EXPECT_EQ(text("SELECT updated FROM meta WHERE key = 'k'"), "0");  // no time given

  // Hand-made rows: text that does not parse (or starts with a byte-order mark)
  // reads as the default and stays as it is; a lone surrogate reaches the caller.
  run(R"(INSERT INTO meta (user, key, value) VALUES ('trader1', 'bad', '{"a":'))");
  // These rows go in by plain SQL because set_meta could not produce them: its writer emits
  // complete JSON.
  run("INSERT INTO meta (user, key, value) VALUES ('trader1', 'bom', char(65279) || '{}')");
  run(R"(INSERT INTO meta (user, key, value) VALUES ('trader1', 'lone', '["\ud800"]'))");
  EXPECT_EQ(store.get_meta("trader1", "bad", "dflt"), "dflt");
  EXPECT_EQ(store.get_meta("trader1", "bom", 7), 7);
  EXPECT_EQ(store.get_meta("trader1", "missing", json::array()), json::array());
  const json lone = store.get_meta("trader1", "lone", "dflt");
  ASSERT_TRUE(lone.is_array());
  // The three bytes are U+D800 in UTF-8 style encoding. Strict UTF-8 forbids them, so a caller
  // that passes such a string on must expect a strict encoder to refuse it.
  EXPECT_EQ(lone[0].get<std::string>(), "\xED\xA0\x80");
  // A failed read must not repair or clear the row, so the broken text is still there after
  // get_meta gave the default.
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'bad'"), R"({"a":)");
}

// Pins the four steps of the form: trim the ends, fold white space, add the prefix unless it is
// already there, cut to length. An empty reason gives the bare prefix without a trailing blank.
TEST(BuilderStoreForms, SyncReasonForm) {
  EXPECT_EQ(_sync_reason("  a\tb  "), "sync: a b");
  EXPECT_EQ(_sync_reason("sync:x"), "sync:x");
  EXPECT_EQ(_sync_reason(""), "sync:");
  // The limit of 200 covers the prefix: "sync: " takes 6 characters, which leaves 194 of the 250.
  EXPECT_EQ(_sync_reason(std::string(250, 'x')), "sync: " + std::string(194, 'x'));
  EXPECT_EQ(_sync_reason("window closed", "unsaved:"), "unsaved: window closed");
}

// Checks that both writers of such backups apply the form, since the cap and the sweep find these
// rows by their prefix. A backup stored without one would count as a repair backup and stay.
TEST_F(BuilderStoreTest, SyncReasonReachesTheBackups) {
  store.put_strategy("u", strategy("s_0000000001", "A", 5, 5), false);
  EXPECT_GT(store.add_backup("u", "s_0000000001", "{}", "window closed"), 0);
  // The expectation 5 still holds after add_backup, because adding a backup does not touch the
  // strategy's updated.
  EXPECT_GT(store.write_synced_text("u", "s_0000000001", strategy("s_0000000001", "B"), 5, "  a\tb  "), 0);
  const auto backups = store.strategy_backups("u", "s_0000000001");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0]["reason"], "sync: a b");
  EXPECT_EQ(backups[1]["reason"], "unsaved: window closed");
}

// ---- The alert log

TEST_F(BuilderStoreTest, AlertLogSweepKeepsOrdinaryRowsAndExemptsYoungSignals) {
  // One event to log. share is json and not bool because the last row needs the number 1, which
  // must not count as true.
  struct Ev {
    int64_t age_h;
    json share;
    const char* root;
    bool system;
  };
  // Row n gets id n. Shared rows younger than 48 hours without the system flag are signals and
  // exempt from the sweep: 2, 4 and 7. The rest are ordinary: 1 is 50 hours old, 5 is a system
  // row, 10 has share 1 instead of true, and 3, 6, 8 and 9 are not shared.
  const Ev evs[] = {{50, true, "NQ", false},  {10, true, "NQ", false}, {9, false, "NQ", false}, {8, true, " es ", false},
                    {7, true, "NQ", true},    {6, false, "ES", false}, {5, true, "nq", false},  {4, false, "NQ", false},
                    {3, false, "NQ", false},  {2, 1, "NQ", false}};
  int n = 0;
  for (const auto& e : evs) {
    json ev = {{"ts", NOW - e.age_h * H}, {"share", e.share}, {"root", e.root}, {"strategyId", "s_0000000001"},
               {"title", "e" + std::to_string(++n)}};
    if (e.system) ev["system"] = true;
    // keep is 3, and the sweep runs inside each call. The answer counts the rows added, so it is 1
    // even when the same call deletes an older row.
    EXPECT_EQ(store.add_events("trader1", json::array({ev}), 3, NOW), 1);
  }
  // Of the ordinary ids 1, 3, 5, 6, 8, 9 and 10 the newest three stay, 8, 9 and 10, next to the
  // signals 2, 4 and 7.
  EXPECT_EQ(ids("SELECT id FROM events ORDER BY id"), (std::vector<int64_t>{2, 4, 7, 8, 9, 10}));
  // The root column holds the trimmed, upper-case form: " es " was stored as ES and "nq" as NQ.
  // signal_events looks rows up by this column.
  EXPECT_EQ(text("SELECT group_concat(root) FROM (SELECT root FROM events WHERE id IN (2, 4, 7) ORDER BY id)"),
            "NQ,ES,NQ");
  EXPECT_EQ(number("SELECT share FROM events WHERE id = 10"), 0);

  // Signal 4 belongs to ES and is left out; 7 and 2 come back newest first. The row id is given as
  // rowId here, while events() calls it id.
  auto sig = store.signal_events("trader1", "NQ", 0);
  ASSERT_EQ(sig.size(), 2u);
  EXPECT_EQ(sig[0]["rowId"], 7);
  EXPECT_EQ(sig[1]["rowId"], 2);
  EXPECT_EQ(sig[0]["title"], "e7");
  // The bound lies 6 hours back: signal 7 at 5 hours is inside, signal 2 at 10 hours is not. The
  // root argument is normalised like the stored one, so " nq " finds NQ.
  sig = store.signal_events("trader1", " nq ", NOW - 6 * H);
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0]["rowId"], 7);
  // The empty name is an account of its own, not a wildcard, and an empty root matches nothing.
  EXPECT_TRUE(store.signal_events("", "NQ", 0).empty());
  EXPECT_TRUE(store.signal_events("trader1", "", 0).empty());

  const auto log = store.events("trader1");
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["id"], 10);
  EXPECT_EQ(log[5]["id"], 2);
}

// ---- Schema, migration, opening

TEST_F(BuilderStoreTest, SchemaOpensLazilyWithTheTablesOfTheFile) {
  // These two calls must come before anything that opens the file, as the next check is that it
  // still does not exist. The name is checked against TABLES, so text that is no table name is not
  // run as SQL.
  EXPECT_TRUE(store.columns("users").empty());
  EXPECT_TRUE(store.columns("strategies; DROP TABLE x").empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(store.path(), file);
  // The first operation that needs the file: it creates the database, its tables and indexes.
  EXPECT_EQ(store.journal_mode(), "wal");
  EXPECT_TRUE(fs::exists(file));
  using V = std::vector<std::string>;
  EXPECT_EQ(store.columns("strategies"), (V{"user", "id", "name", "payload", "armed", "created", "updated"}));
  EXPECT_EQ(store.columns("events"), (V{"id", "user", "ts", "strategy_id", "payload", "root", "share"}));
  EXPECT_EQ(store.columns("ai_runs"), (V{"id", "user", "strategy_id", "node_id", "ts", "kind", "provider", "model",
                                         "cloud", "ok", "payload"}));
  EXPECT_EQ(store.columns("meta"), (V{"user", "key", "value", "updated"}));
  EXPECT_EQ(store.columns("wishes"), (V{"id", "user", "ts", "text", "missing", "prompt_excerpt"}));
  EXPECT_EQ(store.columns("strategy_backups"), (V{"id", "user", "strategy_id", "ts", "reason", "name", "payload",
                                                  "armed", "created", "updated"}));
  EXPECT_EQ(store.columns("marks"), (V{"key", "value", "updated"}));
  // The expected columns come from the same constants that name the row fields, so a field added
  // to the constant without its column, or in another position, fails here.
  V map{"user", "sid"};
  map.insert(map.end(), SYNC_MAP_FIELDS.begin(), SYNC_MAP_FIELDS.end());
  EXPECT_EQ(store.columns("sync_map"), map);
  V inbox{"user", "sid"};
  inbox.insert(inbox.end(), SYNC_INBOX_FIELDS.begin(), SYNC_INBOX_FIELDS.end());
  EXPECT_EQ(store.columns("sync_inbox"), inbox);
  EXPECT_EQ(store.columns("sync_log"), (V{"id", "user", "ts", "kind", "sid", "name", "text"}));
  for (const char* index : {"events_user", "events_root", "ai_runs_node", "ai_runs_user", "wishes_user",
                            "strategy_backups_user", "sync_map_gid", "sync_log_user"})
    EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'"),
              1)
        << index;

  // One hub id links to at most one strategy of an account; two accounts may share it.
  store.put_strategy("a", strategy("s_0000000001"), false);
  store.put_strategy("a", strategy("s_0000000002"), false);
  store.put_strategy("b", strategy("s_0000000001"), false);
  ASSERT_TRUE(store.sync_put("a", "s_0000000001", {{"gid", "s_00000000aa"}}));
  ASSERT_TRUE(store.sync_put("b", "s_0000000001", {{"gid", "s_00000000aa"}}));
  // The unique rule covers account and gid together, so account b could take the gid that a
  // already uses, but a second strategy of a cannot. The failed write leaves no row behind.
  EXPECT_THROW(store.sync_put("a", "s_0000000002", {{"gid", "s_00000000aa"}}), BuilderStoreError);
  EXPECT_FALSE(store.sync_row("a", "s_0000000002"));
  // A row without a gid stores null, and SQLite treats nulls as distinct in a unique index, so any
  // number of unlinked rows can stand side by side. sync_gids leaves them out.
  ASSERT_TRUE(store.sync_put("a", "s_0000000002", json::object()));  // two rows without a gid
  EXPECT_TRUE(store.sync_row("a", "s_0000000002")->at("gid").is_null());
  EXPECT_EQ(store.sync_gids("a"), (std::vector<std::string>{"s_00000000aa"}));

  // Closed, then opened again on the next operation.
  store.close();
  EXPECT_FALSE(store.is_open());
  EXPECT_EQ(store.count_strategies("a"), 2);
  EXPECT_TRUE(store.is_open());
}

TEST_F(BuilderStoreTest, OlderFileGainsTheLateColumnsAndKeepsItsRows) {
  // The raw connection below creates the file before the store is used, so the folder has to be
  // there already.
  fs::create_directories(file.parent_path());
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // An events table without root and share, holding one row. Opening must add both columns and
    // keep the row.
    db.exec(
        "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT NOT NULL, ts INTEGER NOT NULL, "
        "strategy_id TEXT NOT NULL DEFAULT '', payload TEXT NOT NULL);"
        "INSERT INTO events (user, ts, payload) VALUES ('trader1', 5, '{\"title\":\"old\"}');");
  }
  // SQLite appends added columns at the end, so an upgraded file has the same column order as a
  // new one.
  EXPECT_EQ(store.columns("events"), (std::vector<std::string>{"id", "user", "ts", "strategy_id", "payload", "root", "share"}));
  // SQLite accepts a NOT NULL column on an existing table only with a default that is not null, so
  // old rows read as root '' and share 0. dflt_value gives the default as SQL text, hence the
  // quotes inside the expected string.
  EXPECT_EQ(text("SELECT type || ' ' || \"notnull\" || ' ' || dflt_value FROM pragma_table_info('events') WHERE name = 'root'"),
            "TEXT 1 ''");
  EXPECT_EQ(text("SELECT type || ' ' || \"notnull\" || ' ' || dflt_value FROM pragma_table_info('events') WHERE name = 'share'"),
            "INTEGER 1 0");
  // This index covers a late column, so it can only be created after the columns were added.
  EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE name = 'events_root'"), 1);
  const auto log = store.events("trader1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["title"], "old");
  store.close();
  EXPECT_EQ(store.count_events("trader1"), 1);  // a second opening finds the columns in place
}

TEST_F(BuilderStoreTest, AFileThatIsNoDatabaseFailsTheOpeningAndIsTriedAgain) {
  // A full 4096 bytes of plain text: neither empty, which SQLite would accept as a new database,
  // nor a database.
  testing::write_file(file, std::string(4096, 'x'));
  EXPECT_THROW(store.count_strategies("u"), BuilderStoreError);
  EXPECT_FALSE(store.is_open());
  // The refused opening must leave the bytes alone, as the file may be something the user still
  // needs.
  EXPECT_EQ(testing::read_file(file), std::string(4096, 'x'));
  EXPECT_THROW(store.put_strategy("u", strategy("s_0000000001"), false), BuilderStoreError);
  // The refusal belongs to that one file. Once it is gone, the same store object makes a new
  // database at the next call, without a restart.
  fs::remove(file);
  store.put_strategy("u", strategy("s_0000000001"), false);
  EXPECT_EQ(store.count_strategies("u"), 1);
}

// ---- Accounts

TEST_F(BuilderStoreTest, AccountKeysAreNormalisedAndTheEmptyKeyIsAnAccount) {
  // Keys are trimmed but keep their case: " Trader1" and "Trader1" are one account, "trader1" is
  // another.
  store.put_strategy(" Trader1", strategy("s_0000000001"), false);
  EXPECT_EQ(store.count_strategies("Trader1"), 1);
  EXPECT_EQ(store.count_strategies("trader1"), 0);
  // Both spellings of the umlaut give one key because the name is brought to its composed form.
  // The literal is split before "bung" since b is a hex digit and would otherwise be read as part
  // of the \x88 escape.
  store.put_strategy("U\xCC\x88" "bung", strategy("s_0000000002"), false);  // NFD
  EXPECT_EQ(store.count_strategies("\xC3\x9C" "bung"), 1);                   // NFC
  store.put_strategy("", strategy("s_0000000003"), false);
  EXPECT_EQ(store.count_strategies(""), 1);
  EXPECT_EQ(store.count_strategies("  "), 1);
  // Bytewise order: the empty key, then T (0x54), then the umlaut, which starts with 0xC3.
  EXPECT_EQ(store.accounts(), (std::vector<std::string>{"", "Trader1", "\xC3\x9C" "bung"}));
  EXPECT_FALSE(store.get_strategy("trader1", "s_0000000001"));
}

// ---- Strategies: guards and transactions

TEST_F(BuilderStoreTest, StrategyWritesAndGuards) {
  const std::string sid = "s_0000000001";
  json doc = strategy(sid, "A", 100, 50);
  // The document claims to be armed, and the column is set as well. Only the column may carry the
  // state, because set_armed changes it without rewriting the text.
  doc["armed"] = true;
  store.put_strategy("u", doc, true);
  EXPECT_EQ(text("SELECT payload FROM strategies"),
            R"({"id":"s_0000000001","name":"A","root":"NQ","tf":"5m","nodes":[],"links":[],"created":50,"updated":100,"armed":false})");
  auto got = store.get_strategy("u", sid);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["armed"], true);  // the column decides
  // Another created on a later save keeps the stored one.
  store.put_strategy("u", strategy(sid, "A", 120, 999), true);
  EXPECT_EQ(store.get_strategy("u", sid)->at("created"), 50);
  EXPECT_EQ(store.get_strategy("u", sid)->at("updated"), 120);
  // Both writers take the id from the document, so without one there is no row they could name.
  EXPECT_THROW(store.put_strategy("u", json{{"name", "no id"}}, false), BuilderStoreError);
  EXPECT_THROW(store.rewrite_strategy("u", json{{"name", "no id"}}, 0), BuilderStoreError);

  // Arming changes no updated; a guard with the old arming writes nothing.
  EXPECT_TRUE(store.set_armed("u", sid, false));
  EXPECT_EQ(store.get_strategy("u", sid)->at("updated"), 120);
  const std::string before = text("SELECT payload FROM strategies");
  // One outdated expectation. Both entries below set updated, so dereferencing it in the loop is
  // valid.
  struct Stale {
    std::optional<int64_t> updated;
    std::optional<bool> armed;
  };
  // The stored state is updated 120 and off. The first case is one behind on updated. The second
  // has the right updated but still believes the strategy is armed: set_armed leaves updated
  // alone, so only expect_armed can notice a switch made in between.
  for (const Stale& st : {Stale{119, std::nullopt}, Stale{120, true}}) {
    RewriteOptions o;
    o.expect_armed = st.armed;
    EXPECT_EQ(store.rewrite_strategy("u", strategy(sid, "B"), *st.updated, o), 0);
    EXPECT_FALSE(store.delete_strategy("u", sid, "", st.updated, st.armed));
  }
  // A failed guard writes nothing at all, so there is no backup of an overwrite that did not
  // happen.
  EXPECT_EQ(text("SELECT payload FROM strategies"), before);
  EXPECT_TRUE(store.strategy_backups("u").empty());

  // A stamp at or before the stored updated gives stored + 1; the backup holds the old text.
  RewriteOptions o;
  o.reason = "untick";
  o.now_ms = 100;
  o.expect_armed = false;
  // The stamp 100 is not above the stored 120, so the result is 120 + 1 = 121. Updated therefore
  // grows with every rewrite even when the clock is behind, and a caller still holding 120 fails
  // its next guard.
  EXPECT_EQ(store.rewrite_strategy("u", strategy(sid, "B"), 120, o), 121);
  auto b = store.strategy_backups("u", sid);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["payload"], before);
  EXPECT_EQ(b[0]["reason"], "untick");
  EXPECT_EQ(b[0]["updated"], 120);
  EXPECT_EQ(b[0]["created"], 50);
  EXPECT_EQ(store.strategy_backup("u", sid, b[0]["id"])->at("name"), "A");
  // The backup id may also come as decimal text. Text that is no number gives none instead of an
  // error, and an id is found only together with the strategy it belongs to.
  EXPECT_EQ(store.strategy_backup("u", sid, std::to_string(b[0]["id"].get<int64_t>()))->at("name"), "A");
  EXPECT_FALSE(store.strategy_backup("u", sid, "abc"));
  EXPECT_FALSE(store.strategy_backup("u", "s_0000000009", b[0]["id"]));
  got = store.get_strategy("u", sid);
  EXPECT_EQ((*got)["name"], "B");
  EXPECT_EQ((*got)["created"], 50);
  EXPECT_EQ((*got)["updated"], 121);

  // A rewrite with a later stamp takes the stamp; disarm in the same statement.
  store.set_armed("u", sid, true);
  o.now_ms = 5000;
  o.expect_armed = true;
  o.disarm = true;
  // The plain 7 is no event object and is skipped, so one row reaches the alert log.
  o.events = json::array({json{{"ts", 5000}, {"title", "Builder: Alerts off for 'B'"}, {"system", true}}, 7});
  // The expectation is the 121 of the last rewrite, and 5000 lies above it, so the stamp is taken
  // as it is.
  EXPECT_EQ(store.rewrite_strategy("u", strategy(sid, "C"), 121, o), 5000);
  EXPECT_EQ(store.get_strategy("u", sid)->at("armed"), false);
  EXPECT_EQ(store.count_events("u"), 1);
  // The backup records the arming from before the write, although the same call switched the
  // strategy off.
  EXPECT_EQ(store.strategy_backups("u", sid)[0]["armed"], true);

  // Delete takes runs, alert memory and backups; the alert log stays.
  store.add_ai_run("u", AiRun{.strategy_id = sid, .node_id = "ai", .ts = 1});
  store.set_meta("u", "alerts:" + sid, json::object());
  store.set_meta("u", "alerts:other", json::object());
  // Both expectations match what the disarming rewrite left: updated 5000 and off. Of the two meta
  // keys only "alerts:" plus this id goes; the other strategy's memory stays.
  EXPECT_TRUE(store.delete_strategy("u", sid, "", 5000, false));
  EXPECT_EQ(store.count_ai_runs("u"), 0);
  EXPECT_EQ(store.meta_keys("u"), (std::vector<std::string>{"alerts:other"}));
  EXPECT_TRUE(store.strategy_backups("u").empty());
  EXPECT_EQ(store.count_events("u"), 1);
  EXPECT_FALSE(store.delete_strategy("u", sid));
}

// Removes the strategy row past the store, so its runs, alert memory and backups are left as
// orphans. The deletion then answers false, for there was no strategy, and still clears them.
TEST_F(BuilderStoreTest, DeleteWithoutARowStillClearsItsTraceAndLeavesSyncAlone) {
  const std::string sid = "s_0000000001";
  store.put_strategy("u", strategy(sid), false);
  ASSERT_TRUE(store.sync_put("u", sid, {{"gid", "s_00000000aa"}}));
  run("DELETE FROM strategies");
  store.add_ai_run("u", AiRun{.strategy_id = sid, .node_id = "ai", .ts = 1});
  store.set_meta("u", "alerts:" + sid, 1);
  run("INSERT INTO strategy_backups (user, strategy_id, ts, payload) VALUES ('u', 's_0000000001', 1, '{}')");
  EXPECT_FALSE(store.delete_strategy("u", sid, "on"));
  EXPECT_EQ(store.count_ai_runs("u"), 0);
  EXPECT_TRUE(store.meta_keys("u").empty());
  EXPECT_TRUE(store.strategy_backups("u").empty());
  // Without a strategy row the sync row is neither dropped nor marked, even though sync_mark is
  // "on".
  EXPECT_TRUE(store.sync_row("u", sid));
}

// A deletion leaves a gone row only when the strategy has a base (revision and tag), is not local
// only, and the caller passes "on". The four cases break these conditions one at a time.
TEST_F(BuilderStoreTest, DeleteMarksASyncedStrategyGoneOnlyWithABaseAndSyncOn) {
  struct Case {
    const char* name;
    json row;
    const char* mark;
    bool kept;
  };
  const json base = {{"gid", "s_00000000aa"}, {"base_rev", 3}, {"base_tag", "t3"}, {"state", "paused"}};
  json local = base;
  local["local_only"] = 1;
  json no_tag = base;
  no_tag["base_tag"] = "";
  const Case cases[] = {{"base, on", base, "on", true},
                        {"base, off", base, "", false},
                        {"local only", local, "on", false},
                        {"no tag", no_tag, "on", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "s_0000000001";
    // The first case leaves a gone row behind under the same id, so the table is emptied before
    // each case.
    store.sync_clear("u");
    store.put_strategy("u", strategy(sid), false);
    ASSERT_TRUE(store.sync_put("u", sid, c.row));
    ASSERT_TRUE(store.sync_inbox_put("u", sid, {{"gid", "s_00000000aa"}, {"rev", 4}, {"reason", "logic"}}));
    EXPECT_TRUE(store.delete_strategy("u", sid, c.mark));
    // The waiting inbox entry goes in all four cases, whether the sync row is kept or not.
    EXPECT_FALSE(store.sync_inbox_get("u", sid));
    auto row = store.sync_row("u", sid);
    EXPECT_EQ(bool(row), c.kept);
    if (row) {
      // The kept row changes in two fields: gone becomes 1 and the state "paused" is emptied. The
      // base stays, so the row still tells which revision was deleted.
      EXPECT_EQ((*row)["gone"], 1);
      EXPECT_EQ((*row)["state"], "");
      EXPECT_EQ((*row)["base_rev"], 3);
    }
  }
}

// ---- Caps

TEST_F(BuilderStoreTest, EveryGrowingTableKeepsItsCap) {
  // The 1001st ordinary event deletes the oldest.
  json batch = json::array();
  for (int i = 0; i < 1000; ++i) batch.push_back(json{{"ts", NOW}, {"n", i}});
  EXPECT_EQ(store.add_events("u", batch), 1000);
  EXPECT_EQ(store.count_events("u"), 1000);
  // All rows share one stamp, so age is decided by the id: n = 0 goes and n = 1 becomes the
  // oldest.
  store.add_events("u", json::array({json{{"ts", NOW}, {"n", 1000}}}));
  EXPECT_EQ(store.count_events("u"), 1000);
  EXPECT_EQ(store.events("u", 5000).back()["n"], 1);
  EXPECT_EQ(store.events("u", 5000).size(), 1000u);
  // A limit of 0 is raised to 1 and gives the newest row.
  EXPECT_EQ(store.events("u", 0).size(), 1u);
  EXPECT_EQ(store.events("u", 0)[0]["n"], 1000);
  EXPECT_EQ(store.add_events("u", json::array({1, "x"})), 0);

  // The 11th run of a node deletes only that node's oldest run.
  store.put_strategy("u", strategy("s_0000000001"), false);
  // Three series side by side: the node under test, another node of the same strategy, and a node
  // of the same name in another strategy. Only the first gets an eleventh run, which shows that
  // the cap counts per account, strategy and node together. The second strategy has no row, which
  // is allowed because require_strategy is off.
  for (int i = 0; i < 10; ++i) {
    store.add_ai_run("u", AiRun{.strategy_id = "s_0000000001", .node_id = "ai", .ts = i});
    store.add_ai_run("u", AiRun{.strategy_id = "s_0000000001", .node_id = "ai2", .ts = i});
    store.add_ai_run("u", AiRun{.strategy_id = "s_0000000002", .node_id = "ai", .ts = i});
  }
  store.add_ai_run("u", AiRun{.strategy_id = "s_0000000001", .node_id = "ai", .ts = 10});
  EXPECT_EQ(store.count_ai_runs("u", "s_0000000001", "ai"), 10);
  EXPECT_EQ(store.ai_runs("u", {.strategy_id = "s_0000000001", .node_id = "ai", .limit = 200}).back()["ts"], 1);
  EXPECT_EQ(store.count_ai_runs("u", "s_0000000001", "ai2"), 10);
  EXPECT_EQ(store.count_ai_runs("u", "s_0000000002"), 10);

  // The 101st wish deletes the oldest.
  for (int i = 0; i < 101; ++i) store.add_wish("u", "w" + std::to_string(i), json::array(), "", i);
  EXPECT_EQ(store.count_wishes("u"), 100);
  EXPECT_EQ(store.wishes("u").back()["text"], "w1");

  // The sixth "sync:" / "unsaved:" backup deletes the oldest of that kind; a repair backup stays and does not count.
  const std::string sid = "s_0000000001";
  RewriteOptions repair;
  repair.reason = "example";
  repair.now_ms = NOW;
  // put_strategy stored no updated, so the expectation is 0. The reason "example" has neither
  // swept prefix, which makes this a repair backup.
  const int64_t upd = store.rewrite_strategy("u", strategy(sid), 0, repair);
  ASSERT_GT(upd, 0);
  // The two prefixes share one cap of five. Three "unsaved:" backups and three "sync:" ones make
  // six, so the oldest, u0, is deleted when s2 is added.
  for (int i = 0; i < 3; ++i) store.add_backup("u", sid, "{}", "u" + std::to_string(i), NOW + i);
  int64_t cur = upd;
  for (int i = 0; i < 3; ++i) {
    SyncWriteOptions o;
    o.now_ms = NOW + 10 + i;
    // Each write must expect the updated that the one before returned; with a fixed value the
    // second round would answer 0.
    cur = store.write_synced_text("u", sid, strategy(sid), cur, "s" + std::to_string(i), o);
    ASSERT_GT(cur, 0);
  }
  std::vector<std::string> reasons;
  for (const auto& b : store.strategy_backups("u", sid)) reasons.push_back(b["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"sync: s2", "sync: s1", "sync: s0", "unsaved: u2", "unsaved: u1",
                                               "example"}));
  // Thirty days on, every swept kind goes; the repair backup stays.
  EXPECT_EQ(store.sync_sweep("u", NOW + 31 * 86400000LL)["backups"], 5);
  EXPECT_EQ(store.strategy_backups("u").size(), 1u);

  // The sync log keeps 200 rows and answers at most 200.
  json entries = json::array();
  for (int i = 0; i < 201; ++i) entries.push_back(json{{"kind", "k"}, {"text", "t" + std::to_string(i)}});
  // The answer counts the rows written, 201, though the cap then leaves 200 of them and t0 is
  // gone.
  EXPECT_EQ(store.sync_log_add("u", entries, NOW), 201);
  const auto log = store.sync_log("u", 500);
  EXPECT_EQ(log.size(), 200u);
  EXPECT_EQ(log.back()["text"], "t1");
  // Entries without a ts of their own take the now_ms of the call.
  EXPECT_EQ(log.front()["ts"], NOW);
}

// ---- AI runs, wishes, meta

TEST_F(BuilderStoreTest, RunsAndWishesReadAsTheirViews) {
  store.put_strategy("u", strategy("s_0000000001"), false);
  // Prompt and text are longer than PROMPT_KEEP and TEXT_KEEP, and levels has the wrong type, so
  // one run shows both the cuts and the repair of a bad field.
  json payload = {{"prompt", std::string(5000, 'p')}, {"text", std::string(25000, 't')},
                  {"result", {{"bias", "short"}, {"confidence", 0.7}, {"summary", "sum"}, {"levels", "x"}}},
                  {"seconds", 2.5}};
  const int64_t id = store.add_ai_run("u", AiRun{.strategy_id = "s_0000000001", .node_id = "ai", .ts = 9,
                                                 .kind = "odd", .provider = std::string(30, 'v'),
                                                 .model = "m", .cloud = true, .ok = true, .payload = payload});
  EXPECT_GT(id, 0);
  auto runs = store.ai_runs("u", {.full = true});
  ASSERT_EQ(runs.size(), 1u);
  // "odd" is not in RUN_KINDS and is stored as "manual"; the run is kept and not refused.
  EXPECT_EQ(runs[0]["kind"], "manual");
  EXPECT_EQ(runs[0]["provider"], std::string(20, 'v'));
  EXPECT_EQ(runs[0]["prompt"].get<std::string>().size(), 4000u);
  EXPECT_EQ(runs[0]["text"].get<std::string>().size(), 20000u);
  EXPECT_EQ(runs[0]["bias"], "short");
  // A field the result lacks reads as null, and levels that are no list read as an empty one, so a
  // reader can loop over it without checking the type.
  EXPECT_TRUE(runs[0]["alert"].is_null());
  EXPECT_EQ(runs[0]["levels"], json::array());
  EXPECT_EQ(runs[0]["summary"], "sum");
  EXPECT_EQ(runs[0]["cloud"], true);
  EXPECT_EQ(runs[0]["problems"], json::array());
  // attempts belongs to the view of a "build" run; other kinds do not carry the key.
  EXPECT_FALSE(runs[0].contains("attempts"));
  // A run of a missing strategy with require_strategy is not written.
  EXPECT_EQ(store.add_ai_run("u", AiRun{.strategy_id = "s_0000000009", .node_id = "ai", .require_strategy = true}), 0);
  // A build record has no strategy yet, so its strategy id is empty. That also keeps it out of the
  // per-strategy calls further down.
  store.add_ai_run("u", AiRun{.strategy_id = "", .node_id = "build", .ts = 10, .kind = "build",
                              .payload = {{"attempts", 2}}, .keep = 20});
  EXPECT_EQ(store.ai_runs("u", {.exclude_kinds = {"build"}}).size(), 1u);
  auto builds = store.ai_runs("u", {.node_id = "build"});
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]["attempts"], 2);
  EXPECT_EQ(builds[0]["images"], json::array());
  // A damaged payload reads with empty fields.
  run("INSERT INTO ai_runs (user, strategy_id, node_id, ts, kind, payload) VALUES ('u', 's_0000000001', 'ai', 11, "
      "'manual', 'nope')");
  EXPECT_EQ(store.ai_runs("u", {.strategy_id = "s_0000000001"})[0]["summary"], "");

  // latest_ai_runs: the newest per node and the newest that succeeded.
  auto latest = store.latest_ai_runs("u", "s_0000000001");
  // The damaged row with ts 11 was inserted without ok, so it is the newest but no success. The
  // newest success is still the run with ts 9.
  EXPECT_EQ(latest["ai"]["newest"]["ts"], 11);
  EXPECT_EQ(latest["ai"]["ok"]["ts"], 9);
  store.add_ai_run("u", AiRun{.strategy_id = "s_0000000001", .node_id = "ai9", .ts = 12});
  EXPECT_TRUE(store.latest_ai_runs("u", "s_0000000001")["ai9"]["ok"].is_null());
  // Keeping "ai" deletes the one run of ai9. The call without names then deletes the two runs of
  // ai; the build record is not counted because its strategy id is empty.
  EXPECT_EQ(store.prune_ai_runs("u", "s_0000000001", {"ai"}), 1);
  EXPECT_EQ(store.prune_ai_runs("u", "s_0000000001"), 2);

  // Wishes.
  json missing = json::array({"text", json{{"type", "x"}}});
  for (int i = 0; i < 14; ++i) missing.push_back(json{{"n", i}});
  const json w = store.add_wish("u", std::string(600, 'w'), missing, std::string(400, 'p'));
  EXPECT_EQ(w["text"].get<std::string>().size(), 500u);
  EXPECT_EQ(w["prompt"].get<std::string>().size(), 300u);
  EXPECT_EQ(w["missing"].size(), 12u);
  EXPECT_EQ(w["missing"][0], json({{"type", "x"}}));
  EXPECT_EQ(w["ts"], NOW);
  // The id alone is not enough, the account must match too. An id that is no number deletes
  // nothing and does not throw.
  EXPECT_FALSE(store.delete_wish("other", w["id"]));
  EXPECT_FALSE(store.delete_wish("u", "abc"));
  EXPECT_TRUE(store.delete_wish("u", std::to_string(w["id"].get<int64_t>())));
  EXPECT_EQ(store.count_wishes("u"), 0);
}

// ---- Sync tables

TEST_F(BuilderStoreTest, SyncPutNormalisesAndFollowsTheStrategy) {
  const std::string sid = "s_0000000001";
  store.put_strategy("u", strategy(sid), false);
  // Defaults; lossless absent gives 1, null gives 0; seen as pairs reads back as lists.
  auto row = store.sync_put("u", sid, {{"gid", ""}, {"seen", json::array({json::array({3, "t3"})})}, {"junk", 1}});
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)["gid"].is_null());
  EXPECT_EQ((*row)["lossless"], 1);
  EXPECT_EQ((*row)["seen"], json::array({json::array({3, "t3"})}));
  EXPECT_FALSE(row->contains("junk"));
  // sync_put writes the whole row: an absent lossless means 1, an explicit null means 0. Numbers
  // may arrive as text, and the note is cut at 400 characters.
  row = store.sync_put("u", sid, {{"lossless", nullptr}, {"note", std::string(500, 'n')}, {"base_rev", "7"}});
  EXPECT_EQ((*row)["lossless"], 0);
  EXPECT_EQ((*row)["note"].get<std::string>().size(), 400u);
  EXPECT_EQ((*row)["base_rev"], 7);
  // sync_update changes just the named fields, so base_rev stays 7. "sid" is part of the key and
  // no field, so passing it does not move the row. Without a row it answers false and creates
  // none.
  EXPECT_TRUE(store.sync_update("u", sid, {{"state", "paused"}, {"sid", "other"}}));
  EXPECT_EQ(store.sync_row("u", sid)->at("state"), "paused");
  EXPECT_EQ(store.sync_row("u", sid)->at("base_rev"), 7);
  EXPECT_FALSE(store.sync_update("u", "s_0000000009", {{"state", "x"}}));
  EXPECT_FALSE(store.sync_row("u", "s_0000000009"));

  // A deleted strategy: with a base the row is written gone, without one it goes with the inbox.
  const json base = {{"gid", "s_00000000aa"}, {"base_rev", 2}, {"base_tag", "t2"}, {"state", "limit"}};
  // This id has no strategy. As the row has a base and is not local only, it is written as a
  // deletion: gone is 1 and the given state "limit" is emptied. The returned row shows what was
  // stored, not what was passed.
  row = store.sync_put("u", "s_0000000002", base);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["gone"], 1);
  EXPECT_EQ((*row)["state"], "");
  store.sync_inbox_put("u", "s_0000000003", {{"gid", "g"}, {"reason", "logic"}});
  EXPECT_FALSE(store.sync_put("u", "s_0000000003", {{"gid", "s_00000000bb"}}));
  EXPECT_FALSE(store.sync_inbox_get("u", "s_0000000003"));
  json local = base;
  local["local_only"] = 1;
  // Local only takes away the reason to remember the deletion, so the gone row stored a moment ago
  // is removed too.
  EXPECT_FALSE(store.sync_put("u", "s_0000000002", local));
  EXPECT_FALSE(store.sync_row("u", "s_0000000002"));
  EXPECT_EQ(store.sync_rows("u").size(), 1u);
}

TEST_F(BuilderStoreTest, SyncInboxAndRecheck) {
  const std::string sid = "s_0000000001";
  store.put_strategy("u", strategy(sid, "A", 10, 10), false);
  const json f = {{"gid", "s_00000000aa"}, {"rev", 4},     {"tag", "t4"},          {"hash", "h"},
                  {"deleted", false},      {"body", "{}"}, {"ver", std::string(40, 'v')}, {"reason", "logic"},
                  {"ts", 5}};
  // Both expectations match the stored strategy, updated 10 and off, so the entry is written. They
  // are compared under the same lock as the write.
  EXPECT_TRUE(store.sync_inbox_put("u", sid, f, 10, false));
  auto e = store.sync_inbox_get("u", sid);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["ver"].get<std::string>().size(), 32u);
  EXPECT_EQ((*e)["body"], "{}");
  json g = f;
  g["rev"] = 5;
  g["body"] = nullptr;
  EXPECT_FALSE(store.sync_inbox_put("u", sid, g, 9));  // saved since
  // The strategy is off, so an expected true refuses the write. Rev 4 below shows that neither
  // refused call replaced the earlier entry.
  EXPECT_FALSE(store.sync_inbox_put("u", sid, g, std::nullopt, true));
  EXPECT_EQ(store.sync_inbox_get("u", sid)->at("rev"), 4);
  EXPECT_EQ(store.sync_inbox("u").size(), 1u);

  // Expiring twice: the gid once, at the end of the recheck list, which keeps 300.
  json list = json::array();
  // The list is filled to its cap of 300 with the gid in the middle, so expiring must move it and
  // not add it a second time.
  for (int i = 0; i < 300; ++i) list.push_back("g" + std::to_string(i));
  list[5] = "s_00000000aa";
  store.set_meta("u", "sync.recheck", list);
  // Expiring deletes the inbox entry and puts its gid at the end of "sync.recheck". The second
  // call finds no entry, answers false and leaves the list alone.
  EXPECT_TRUE(store.sync_inbox_expire("u", sid, NOW));
  EXPECT_FALSE(store.sync_inbox_expire("u", sid, NOW));
  const json recheck = store.get_meta("u", "sync.recheck");
  EXPECT_EQ(recheck.size(), 300u);
  EXPECT_EQ(recheck.back(), "s_00000000aa");
  // Moving a gid that was already listed keeps the length at 300, so nothing falls off the front.
  // A new gid makes 301 entries, and g0 is cut.
  EXPECT_EQ(recheck[0], "g0");
  EXPECT_EQ(std::count(recheck.begin(), recheck.end(), json("s_00000000aa")), 1);
  json other = f;
  other["gid"] = "s_00000000bb";
  store.sync_inbox_put("u", sid, other);
  EXPECT_TRUE(store.sync_inbox_expire("u", sid, NOW));
  EXPECT_EQ(store.get_meta("u", "sync.recheck").size(), 300u);
  EXPECT_EQ(store.get_meta("u", "sync.recheck")[0], "g1");
  // The second expiry already took the entry, so there is nothing left to drop.
  EXPECT_FALSE(store.sync_inbox_drop("u", sid));
}

TEST_F(BuilderStoreTest, SyncedTextWritesAndClears) {
  const std::string sid = "s_0000000001";
  store.put_strategy("u", strategy(sid, "A", 10, 10), true);
  store.sync_inbox_put("u", sid, {{"gid", "s_00000000aa"}, {"reason", "logic"}});
  // Without disarm an armed strategy stays armed; with backup false there is no backup.
  SyncWriteOptions o;
  o.now_ms = 5;
  o.backup = false;
  o.row = json{{"gid", "s_00000000aa"}, {"base_rev", 1}, {"base_tag", "t1"}};
  // The stamp 5 is behind the stored 10, so the write gets 11. The payload's id "x" is replaced by
  // the id of the call, so a text cannot land under another strategy.
  EXPECT_EQ(store.write_synced_text("u", sid, strategy("x", "B"), 10, "r", o), 11);
  auto s = store.get_strategy("u", sid);
  EXPECT_EQ((*s)["armed"], true);
  EXPECT_EQ((*s)["id"], sid);
  EXPECT_EQ((*s)["name"], "B");
  EXPECT_TRUE(store.strategy_backups("u").empty());
  // applied_upd equals the updated just written. Once the strategy is saved again the two differ,
  // which tells a later local change from the synced text.
  EXPECT_EQ(store.sync_row("u", sid)->at("applied_upd"), 11);
  EXPECT_FALSE(store.sync_inbox_get("u", sid));
  // With disarm it ends off, the backup records the old arming.
  o = SyncWriteOptions{};
  o.now_ms = 100;
  o.disarm = true;
  o.expect_armed = true;
  EXPECT_EQ(store.write_synced_text("u", sid, strategy(sid, "C"), 11, "r", o), 100);
  EXPECT_EQ(store.get_strategy("u", sid)->at("armed"), false);
  EXPECT_EQ(store.strategy_backups("u", sid)[0]["armed"], true);
  // The strategy is now at 100 and the row still says 11: applied_upd moves only with a row passed
  // in the call.
  EXPECT_EQ(store.sync_row("u", sid)->at("applied_upd"), 11);  // no row given: the row stays
  EXPECT_EQ(store.write_synced_text("u", sid, strategy(sid), 11, "r"), 0);
  EXPECT_THROW(store.write_synced_text("u", "", strategy(sid), 11, "r"), BuilderStoreError);
  EXPECT_THROW(store.write_synced_text("u", sid, json::array(), 11, "r"), BuilderStoreError);

  // add_synced_text: a new strategy switched off; an existing id is left alone.
  EXPECT_EQ(store.add_synced_text("u", "s_0000000002", strategy("x", "N"), 77, json{{"gid", "s_00000000bb"}}), 77);
  s = store.get_strategy("u", "s_0000000002");
  EXPECT_EQ((*s)["created"], 77);
  EXPECT_EQ((*s)["armed"], false);
  EXPECT_EQ(store.sync_row("u", "s_0000000002")->at("applied_upd"), 77);
  // With an existing id neither the text nor the row is written, so the gid ending in cc does not
  // appear below.
  EXPECT_EQ(store.add_synced_text("u", "s_0000000002", strategy("x", "Z"), 99, json{{"gid", "s_00000000cc"}}), 0);
  EXPECT_EQ(store.get_strategy("u", "s_0000000002")->at("name"), "N");
  EXPECT_EQ(store.sync_row("u", "s_0000000002")->at("gid"), "s_00000000bb");
  EXPECT_THROW(store.add_synced_text("u", "", strategy("x"), 1), BuilderStoreError);

  // Marks of the rows.
  EXPECT_EQ(store.sync_mark_uncertain("u"), 1);
  // No strategy has this id, so the row is stored as gone. sync_clear_marks resets that flag and
  // keeps the row.
  store.sync_put("u", "s_0000000009", {{"gid", "s_00000000dd"}, {"base_rev", 1}, {"base_tag", "t"}});  // gone
  EXPECT_EQ(store.sync_clear_marks("u"), 1);
  EXPECT_EQ(store.sync_row("u", "s_0000000009")->at("gone"), 0);

  // sync_clear with keep_locks keeps the read-only rows of existing strategies, reset.
  store.sync_update("u", sid, {{"lossless", 0}, {"ver", "9.9"}, {"note", "n"}});
  store.sync_inbox_put("u", sid, {{"gid", "s_00000000aa"}, {"reason", "logic"}});
  store.set_meta("u", "sync.state", json{{"on", true}});
  // Three rows go in and one stays. The second strategy's row and the one without a strategy have
  // lossless 1 and are deleted. The lock keeps gid, ver and lossless, while base, note and
  // applied_upd fall back to their empty values.
  store.sync_clear("u", {.metas = {"sync.state"}, .keep_locks = true});
  const json rows = store.sync_rows("u");
  ASSERT_EQ(rows.size(), 1u);
  const json& lock = rows[sid];
  EXPECT_EQ(lock["gid"], "s_00000000aa");
  EXPECT_EQ(lock["ver"], "9.9");
  EXPECT_EQ(lock["lossless"], 0);
  EXPECT_EQ(lock["base_rev"], 0);
  EXPECT_EQ(lock["base_tag"], "");
  EXPECT_EQ(lock["note"], "");
  EXPECT_EQ(lock["applied_upd"], 0);
  EXPECT_TRUE(store.sync_inbox("u").empty());
  EXPECT_TRUE(store.get_meta("u", "sync.state").is_null());
  // Clearing the sync data touches no strategy.
  EXPECT_EQ(store.count_strategies("u"), 2);
  EXPECT_TRUE(store.sync_drop("u", sid));
  EXPECT_FALSE(store.sync_drop("u", sid));
}

// Account a has an "unsaved:" backup and c a log row, so both are listed. Account b has only a
// repair backup, which the sweep does not remove, so there is nothing to visit it for.
TEST_F(BuilderStoreTest, SweepAccountsListThoseWithSyncData) {
  store.put_strategy("a", strategy("s_0000000001"), false);
  store.put_strategy("b", strategy("s_0000000001"), false);
  store.put_strategy("c", strategy("s_0000000001"), false);
  store.add_backup("a", "s_0000000001", "{}", "closed");
  store.sync_log_add("c", json::array({json{{"kind", "k"}, {"text", "t"}}}), NOW);
  RewriteOptions repair;
  repair.reason = "untick";
  store.rewrite_strategy("b", strategy("s_0000000001"), 0, repair);
  EXPECT_EQ(store.sync_sweep_accounts(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(store.sync_sweep("c", NOW + 31 * 86400000LL)["log"], 1);
}

// ---- Faults

TEST_F(BuilderStoreTest, AFailingStatementRollsBackTheWholeWrite) {
  const std::string sid = "s_0000000001";
  store.put_strategy("u", strategy(sid, "A", 10, 10), true);
  store.set_meta("u", "keep", 1);
  // The trigger makes the last part of a combined write fail. By then the text, the arming and the
  // backup may already be changed inside the transaction, so the checks below show that all of it
  // goes back.
  run("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no events'); END");
  const std::string before = text("SELECT payload FROM strategies");
  RewriteOptions o;
  o.disarm = true;
  o.events = json::array({json{{"ts", 1}, {"system", true}}});
  EXPECT_THROW(store.rewrite_strategy("u", strategy(sid, "B"), 10, o), BuilderStoreError);
  EXPECT_EQ(text("SELECT payload FROM strategies"), before);
  EXPECT_EQ(store.get_strategy("u", sid)->at("armed"), true);
  EXPECT_TRUE(store.strategy_backups("u").empty());
  EXPECT_THROW(store.persist_tick("u", json::array({json{{"ts", 1}}}), json{{"alerts:" + sid, {{"a", 1}}}}), BuilderStoreError);
  EXPECT_EQ(store.meta_keys("u"), (std::vector<std::string>{"keep"}));
  run("DROP TRIGGER no_events");
  // The same write succeeds once the trigger is gone, so the failure left no open transaction
  // behind in the store.
  store.persist_tick("u", json::array({json{{"ts", 1}}}), json{{"alerts:" + sid, {{"a", 1}}}}, 7);
  EXPECT_EQ(store.count_events("u"), 1);
  EXPECT_EQ(store.get_meta("u", "alerts:" + sid), json({{"a", 1}}));
}

// Unlike the trigger, which SQLite reports as a failed statement, this fails the disk write below
// SQLite. The inner block closes the store before vfs goes away, and a second store on the default
// VFS then shows what is really on the disk.
TEST(BuilderStoreFault, AWriteFailureInsidePersistTickLeavesTheFileAsBefore) {
  TempDir dir{"qzv-builder-fault"};
  const fs::path file = dir / "builder.sqlite";
  FaultVfs vfs{"qzv-fault-builder"};
  {
    BuilderStore store(file, Options{[] { return NOW; }, vfs.name()});
    // A first write before the fault is set, so there is a known state to return to.
    store.persist_tick("u", json::array({json{{"ts", 1}, {"n", 0}}}), json{{"m0", 0}}, 1);
    vfs.fail_from(FaultVfs::Op::write, 2, SQLITE_IOERR_WRITE);
    json events = json::array();
    // Twelve events and twelve values of 3000 characters come to about 72 KB, which cannot go out
    // in a single page write, so the failure hits partway through.
    for (int i = 1; i <= 12; ++i) events.push_back(json{{"ts", i}, {"n", i}, {"pad", std::string(3000, 'x')}});
    json metas = json::object();
    for (int i = 1; i <= 12; ++i) metas["m" + std::to_string(i)] = std::string(3000, 'y');
    EXPECT_THROW(store.persist_tick("u", events, metas, 2), BuilderStoreError);
    vfs.clear();
    EXPECT_EQ(store.count_events("u"), 1);
    EXPECT_EQ(store.meta_keys("u"), (std::vector<std::string>{"m0"}));
  }
  BuilderStore again(file);
  EXPECT_EQ(again.count_events("u"), 1);
  EXPECT_EQ(again.meta_keys("u"), (std::vector<std::string>{"m0"}));
}

// None of these calls may open the file, since opening creates it. A list without event objects
// counts as nothing to write, just like an empty one.
TEST_F(BuilderStoreTest, NothingToWriteNeverCreatesTheFile) {
  store.set_metas("u", json::object());
  store.persist_tick("u");
  store.persist_tick("u", json::array({1}), json::object());
  EXPECT_EQ(store.add_events("u", json::array()), 0);
  EXPECT_EQ(store.sync_log_add("u", json::array({"x"})), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.is_open());
}

// ---- The whole-file copy while another thread writes

TEST(Concurrency, BuilderStoreBackupFileIsAConsistentCopyWhileWritesGoOn) {
  TempDir dir{"qzv-builder-copy"};
  BuilderStore store(dir / "builder.sqlite");
  store.put_strategy("u", strategy("s_0000000001", "A", 1, 1), false);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Each round is an event and then a meta row with the same number, in two separate operations.
  // written is raised after both, so the main thread can wait for whole rounds.
  std::thread writer([&] {
    int i = 0;
    while (!stop) {
      store.add_events("u", json::array({json{{"ts", i}, {"n", i}}}));
      store.set_meta("u", "n", i);
      ++i;
      written = i;
    }
  });
  while (written < 20) std::this_thread::yield();
  std::vector<fs::path> copies;
  // The copies are taken while the writer runs; backup_file holds the store's lock for the whole
  // copy, so it falls between two operations and not inside one.
  for (int k = 0; k < 3; ++k) copies.push_back(store.backup_file(dir / "copies" / ("c" + std::to_string(k) + ".sqlite")));
  stop = true;
  writer.join();
  for (const auto& c : copies) {
    // Opening the copy as a store of its own also runs the opening's checks on it.
    BuilderStore copy(c);
    EXPECT_EQ(copy.count_strategies("u"), 1);
    const int64_t n = copy.count_events("u");
    // Copying starts after 20 finished rounds, so that many events must be in each copy.
    EXPECT_GE(n, 20);
    // The event and the meta row of one round are two operations, each whole.
    const int64_t last = copy.events("u", 1)[0]["n"].get<int64_t>();
    const int64_t meta = copy.get_meta("u", "n").get<int64_t>();
    // If the copy falls between the two writes of round 57, the last event says 57 and the meta
    // row 56; after the round both say 57. Any other pair would mean a torn copy.
    EXPECT_TRUE(meta == last || meta == last - 1) << meta << " " << last;
    EXPECT_EQ(copy.journal_mode(), "wal");
  }
}

// ---- Transactions over several operations

TEST_F(BuilderStoreTest, ATransactionCommitsItsOperationsTogetherOrNoneOfThem) {
  store.put_strategy("u", strategy("s_0000000001"), false);
  // A failure inside: every operation before it, those with transactions of their
  // own included, goes back.
  EXPECT_THROW(store.transaction([&] {
                 EXPECT_TRUE(store.in_transaction());
                 store.set_armed("u", "s_0000000001", true);
                 store.add_events("u", json::array({json{{"ts", 1}}}));
                 store.set_metas("u", json{{"a", 1}, {"b", 2}});
                 // A nested transaction joins the outer one.
                 store.transaction([&] { store.set_meta("u", "c", 3); });
                 // Thrown after the inner transaction returned normally. Its write must still go
                 // back, because joining means that nothing is committed before the outermost one
                 // ends.
                 throw std::runtime_error("the caller gives up");
               }),
               std::runtime_error);
  EXPECT_FALSE(store.in_transaction());
  EXPECT_EQ(store.get_strategy("u", "s_0000000001")->at("armed"), false);
  EXPECT_EQ(store.count_events("u"), 0);
  EXPECT_TRUE(store.meta_keys("u").empty());

  // An operation that fails inside it (a value error here) fails the whole.
  EXPECT_THROW(store.transaction([&] {
                 store.set_meta("u", "a", 1);
                 // The error has to leave fn to undo the work. The meta row written just before
                 // goes with it, though that call had succeeded.
                 store.put_strategy("u", json::object(), false);
               }),
               BuilderStoreError);
  EXPECT_TRUE(store.meta_keys("u").empty());

  // A failing statement of the commit's file (a trigger standing in for a full
  // disk) leaves nothing either; a guarded write that finds its guard failed
  // writes nothing and the others still commit.
  run("CREATE TRIGGER t BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(store.transaction([&] {
                 store.set_meta("u", "a", 1);
                 store.add_events("u", json::array({json{{"ts", 1}}}));
               }),
               BuilderStoreError);
  EXPECT_TRUE(store.meta_keys("u").empty());
  run("DROP TRIGGER t");
  store.transaction([&] {
    // The stored updated is 0, so the expectation 99 fails. That is an answer and not an
    // exception, so the transaction goes on and the other two writes commit.
    EXPECT_FALSE(store.delete_strategy("u", "s_0000000001", "", 99));
    store.set_armed("u", "s_0000000001", true);
    store.add_events("u", json::array({json{{"ts", 1}}}));
  });
  EXPECT_EQ(store.get_strategy("u", "s_0000000001")->at("armed"), true);
  EXPECT_EQ(store.count_events("u"), 1);
}

TEST_F(BuilderStoreTest, OtherThreadsWaitForATransaction) {
  store.set_meta("u", "n", 0);
  std::atomic<bool> inside{false}, read_done{false};
  json seen;
  // Declared outside the transaction so that it can be joined after it. Joining inside would hang:
  // the reader waits for the lock this thread holds.
  std::thread reader;
  store.transaction([&] {
    store.set_meta("u", "n", 1);
    reader = std::thread([&] {
      seen = store.get_meta("u", "n");
      read_done = true;
    });
    inside = true;
    // The value passes through 1 and ends at 2, so a reader let in too early could see 0 or 1.
    store.set_meta("u", "n", 2);
    EXPECT_FALSE(read_done) << "the reader cannot get in while the transaction is open";
  });
  reader.join();
  EXPECT_TRUE(inside);
  // Reading seen without a lock is fine here, since join orders the reader's write before it.
  EXPECT_EQ(seen, 2) << "the reader saw the committed state, never a half";
}

// ---- The opening refuses a damaged file and never writes it

std::string file_bytes(const fs::path& p) {
  // Binary mode, as any newline translation would spoil the byte-for-byte comparison.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A sound file of a few hundred wishes, closed (its write-ahead log folded in).
void sound_file(const fs::path& file) {
  // Of the 150 wishes the cap leaves 100, and at 300 characters each they fill several pages, so
  // there is a real tree to damage. Closing matters: content still in the write-ahead log would
  // not be in the main file the cases alter.
  BuilderStore s(file);
  s.put_strategy("u", strategy("s_0000000001"), false);
  for (int i = 0; i < 150; ++i) s.add_wish("u", std::string(300, 'a' + i % 26), json::array(), "p");
  s.close();
}

// The first page of a table (1-based), read from the file itself.
int64_t root_page(const fs::path& file, const std::string& table) {
  // Read-only, so looking up the page does not change the file about to be damaged.
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").getInt64();
}

TEST_F(BuilderStoreTest, ADamagedFileIsRefusedWithOneSentenceAndKeptByteForByte) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"random bytes in the middle",
       [](const fs::path& f) {
         std::string b = file_bytes(f);
         // A fixed seed gives the same damage in every run.
         std::mt19937 rng(7);
         for (size_t i = 0; i < 8192 && b.size() / 3 + i < b.size(); ++i) b[b.size() / 3 + i] = static_cast<char>(rng());
         put_bytes(f, b);
       }},
      {"one page of the wishes table",
       [](const fs::path& f) {
         const int64_t page = root_page(f, "wishes");
         std::string b = file_bytes(f);
         // Pages are counted from 1, so page p starts at byte (p - 1) * 4096. The first 8 bytes of
         // the page header stay, so it still looks like a table page, while the 64 bytes after
         // them, which hold cell pointers, are spoilt.
         for (size_t i = 0; i < 64; ++i) b[(page - 1) * 4096 + 8 + i] = static_cast<char>(0xA5);
         put_bytes(f, b);
       }},
      {"cut in half", [](const fs::path& f) { put_bytes(f, file_bytes(f).substr(0, file_bytes(f).size() / 2)); }},
      {"a bad header",
       [](const fs::path& f) {
         std::string b = file_bytes(f);
         // Replaces the 16-byte signature at the start of every SQLite file with text of the same
         // length, so the size stays and just the header is wrong.
         b.replace(0, 16, "not a database!!");
         put_bytes(f, b);
       }},
      {"a folder of that name",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f / "inside");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d{"qzv-builder-damaged"};
    const fs::path f = d / "builder.sqlite";
    sound_file(f);
    c.damage(f);
    // A folder has no bytes to compare, so a fixed word stands for it before and after.
    const std::string before = fs::is_regular_file(f) ? file_bytes(f) : std::string("(folder)");
    testing::LogCapture log("qzv.builder_store");
    BuilderStore s(f);
    // list_strategies does not read the wishes table, yet it is refused when that table is the
    // broken one: the check happens at the opening and covers the whole file.
    EXPECT_THROW(s.list_strategies("u"), BuilderStoreDamaged);
    const auto why = s.refusal();
    ASSERT_TRUE(why);
    // rfind with position 0 looks for a match at the very start, so the sentence has to begin with
    // this text; the reason in the brackets is left open.
    EXPECT_EQ(why->rfind("The Strategie Builder is off: " + f.string() + " is damaged or cannot be opened (", 0), 0u)
        << *why;
    EXPECT_NE(why->find(") - it was kept as it is; restore a whole-file backup of it and restart the station."),
              std::string::npos)
        << *why;
    // Every later operation, writes included, gets the same sentence and never
    // touches the file; the log says it once.
    try {
      s.add_wish("u", "w", json::array(), "");
      ADD_FAILURE() << "a write went through";
    } catch (const BuilderStoreDamaged& e) {
      EXPECT_EQ(std::string(e.what()), *why);
    }
    EXPECT_THROW(s.set_meta("u", "k", 1), BuilderStoreDamaged);
    EXPECT_THROW(s.transaction([&] { s.set_meta("u", "k", 1); }), BuilderStoreDamaged);
    const std::string logged = log.text();
    // Four calls were refused by now, and the log holds a single line.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // Closed before the comparison, so a write made while closing would show up as well.
    s.close();
    EXPECT_EQ(fs::is_regular_file(f) ? file_bytes(f) : std::string("(folder)"), before);
    EXPECT_FALSE(fs::exists(fs::path(f.string() + "-wal")) && fs::file_size(fs::path(f.string() + "-wal")) > 0);
  }
  // A sound file opens as it always did.
  TempDir d{"qzv-builder-sound"};
  sound_file(d / "builder.sqlite");
  BuilderStore s(d / "builder.sqlite");
  // 100, not the 150 that sound_file adds, because of the wish cap.
  EXPECT_EQ(s.count_wishes("u"), 100);
  EXPECT_FALSE(s.refusal());
  EXPECT_EQ(s.quick_check(), "ok");
}

TEST_F(BuilderStoreTest, ATableTheOpeningRecreatesIsAWarning) {
  store.put_strategy("u", strategy("s_0000000001"), false);
  store.close();
  // The table is dropped while the store is closed, so the next opening meets a sound database
  // that just lacks one table. That is mended with a warning and not refused, and the other tables
  // keep their rows.
  run("DROP TABLE wishes");
  testing::LogCapture log("qzv.builder_store");
  EXPECT_EQ(store.count_wishes("u"), 0);
  EXPECT_EQ(store.count_strategies("u"), 1);
  EXPECT_NE(log.text().find("warning builder.sqlite lacked the table wishes - it was created empty"), std::string::npos)
      << log.text();
  // A new file gets its tables without a word.
  TempDir d{"qzv-builder-new"};
  testing::LogCapture quiet("qzv.builder_store");
  // A new file lacks all ten tables, so the warning must tell a fresh database from one that lost
  // a table.
  BuilderStore fresh(d / "builder.sqlite");
  EXPECT_EQ(fresh.count_wishes("u"), 0);
  EXPECT_EQ(quiet.text(), "");
}

// ---- The shared fixture of the retired research node

TEST_F(BuilderStoreTest, OldComplexFixtureRoundTripsThroughTheStore) {
  json old = testing::old_complex();
  old["id"] = "s_00000000ab";
  store.put_strategy("trader1", old, true);
  auto back = store.get_strategy("trader1", "s_00000000ab");
  ASSERT_TRUE(back);
  // Nodes and links are compared on their own because get_strategy sets id, armed, created and
  // updated from the columns, so the whole document need not be equal. The store keeps node kinds
  // as given, without judging them.
  EXPECT_EQ((*back)["nodes"], old["nodes"]);
  EXPECT_EQ((*back)["links"], old["links"]);
}

}  // namespace
}  // namespace qzv::builder_store
