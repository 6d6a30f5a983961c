// The builder service over a real builder.sqlite: the account token, save with its
// optimistic lock and cap, arm with the arm caps, delete, the switch-off a failed
// write must not split between memory and file, and alert delivery with the ring.
#include "builder/service/builder_service.hpp"

#include "builder/service/builder_ai_run.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/user_key.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_service {
namespace {

namespace fs = std::filesystem;
using builder_store::BuilderStore;
using builder_store::BuilderStoreError;
using testing::TempDir;

// 2026-03-04 14:30 UTC, which is 08:30 in Chicago on standard time, as the ServiceForms test
// asserts. No fixture test moves the clock off it, so saves that follow each other share one
// millisecond; delivery tests pass their own times as offsets from it.
constexpr int64_t T0 = 1772634600000;
// A fixed salt makes the account tokens reproducible, which is what lets
// AccountTokenIsSaltedPerInstance compare them with literals.
const char* SALT = "00112233445566778899aabbccddeeff";

json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}

// A valid strategy of no problems; `errors` lone alerts give that many errors.
json doc(const std::string& name, int errors = 0, std::vector<std::string> tfs = {}) {
  json nodes = json::array();
  for (int i = 0; i < errors; ++i) nodes.push_back(node("al" + std::to_string(i), "alert"));
  int k = 0;
  // One bar node per entry, with the ids b0, b1 and so on. The cap test uses this to bring four
  // timeframes into one strategy.
  for (const auto& tf : tfs) nodes.push_back(node("b" + std::to_string(k++), "bar", {{"tf", tf}}));
  return json{{"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", json::array()}};
}

// The order of the members matters: make() reads store and settings while svc is being
// initialised, so both must be declared before it. Destruction runs backwards, so the service goes
// first, then the store, and the directory with the database file last.
class ServiceTest : public ::testing::Test {
 protected:
  TempDir dir{"qzv-builder-service"};
  int64_t now = T0;
  std::shared_ptr<BuilderStore> store =
      std::make_shared<BuilderStore>(dir / "builder.sqlite", builder_store::Options{[this] { return now; }, ""});
  config::Settings settings;
  std::unique_ptr<BuilderService> svc = make();

  // Builds a further service over the same file, with nothing of the first one's memory, which is
  // how a test plays a restart. Passing a store replaces the fixture's own; the full-disk test
  // needs that for a file opened through its fault layer.
  std::unique_ptr<BuilderService> make(std::shared_ptr<BuilderStore> s = nullptr) {
    ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = SALT;
    o.ports = builder::Ports{};
    return std::make_unique<BuilderService>(s ? s : store, settings, o);
  }
  // A refusal is reported with its problems but does not stop the test, because the fatal ASSERT
  // forms cannot be used in a function that returns a value. The result is then a null json.
  json saved(const std::string& account, json body) {
    auto r = svc->save(account, body);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    return r.strategy ? *r.strategy : json();
  }
  // A document without nodes has no errors, so arming it is expected to succeed. Every call makes
  // a new strategy, even under a name already used.
  std::string armed_sid(const std::string& account, const std::string& name) {
    const json s = saved(account, doc(name));
    auto a = svc->arm(account, s["id"].get<std::string>(), true);
    EXPECT_TRUE(a.ok) << a.problems.dump();
    return s["id"];
  }
};

// ---- Small functions and the token

TEST(ServiceForms, NumberAndTextForms) {
  struct Case {
    json v;
    int64_t want;
  };
  // Numbers are cut toward zero (12.7 gives 12, -3.9 gives -3), while text must hold a whole
  // number once trimmed, so "12.7" falls back to the default. A boolean, NaN, null, empty text and
  // an array fall back as well.
  const Case cases[] = {{" 12 ", 12}, {12, 12}, {12.7, 12}, {-3.9, -3}, {"12.7", -1}, {true, -1},
                        {std::numeric_limits<double>::quiet_NaN(), -1}, {nullptr, -1}, {"", -1}, {json::array(), -1}};
  for (const auto& c : cases) EXPECT_EQ(_int(c.v, -1), c.want) << c.v.dump();
  EXPECT_EQ(_clean("  a \t b\n c ", 100), "a b c");
  // The length counts characters, not bytes: the first letter takes two bytes in UTF-8, so a cut
  // at three bytes would leave only two letters.
  EXPECT_EQ(_clean("Übung macht", 3), "Übu");
  // Zero, false and null all clean to empty text, not to the words "0", "false" or "null".
  EXPECT_EQ(_clean(0, 10), "");
  EXPECT_EQ(_clean(false, 10), "");
  EXPECT_EQ(_clean(nullptr, 10), "");
  // A conflict wins even when another error stands before it in the list. A limit problem gives
  // "limit" only when it names which limit was hit, otherwise it counts as "invalid"; warnings
  // alone are no refusal.
  EXPECT_EQ(refusal_code(json::array({_problem("error", "x", "m"), _problem("error", "conflict", "c")})), "conflict");
  EXPECT_EQ(refusal_code(json::array({_problem("error", "limit", "m", {{"limit", "armed_per_user"}})})), "limit");
  EXPECT_EQ(refusal_code(json::array({_problem("error", "limit", "m")})), "invalid");
  EXPECT_EQ(refusal_code(json::array({_problem("warn", "w", "m")})), "");
  EXPECT_EQ(_include_of(json::object()), (std::vector<std::string>{"bars", "profile", "levels"}));
  // The wanted names are trimmed and lower-cased, unknown ones are dropped, and the answer comes
  // in a fixed order: " News" stands first in the request but after "bars" in the result.
  EXPECT_EQ(_include_of({{"include", {" News", "bars", "zzz"}}}), (std::vector<std::string>{"bars", "news"}));
  // A value that is not a list gives nothing at all, unlike a missing key, which gives the three
  // defaults.
  EXPECT_TRUE(_include_of({{"include", "bars"}}).empty());
  EXPECT_FALSE(include_block({{"include", {"analytics"}}}, json{{"tv", false}}, "NQ").empty());
  EXPECT_TRUE(include_block({{"include", {"analytics"}}}, json{{"tv", true}}, "NQ").empty());
  EXPECT_EQ(_ct_day(T0), "2026-03-04");
  EXPECT_EQ(_ct_hhmm(T0), "08:30 CT");
}

// The name is trimmed before it is hashed, so both spellings share a token, and the empty account
// has a token of its own.
TEST_F(ServiceTest, AccountTokenIsSaltedPerInstance) {
  EXPECT_EQ(svc->acct("trader1"), "b68d958c15c2c2e8");
  EXPECT_EQ(svc->acct(" trader1 "), "b68d958c15c2c2e8");
  EXPECT_EQ(svc->acct(""), "be94cad7ce0d0c1c");
  // Without a salt in the options each service draws its own, so one account gets a different
  // token from each of them.
  config::Settings s;
  BuilderService a(store, s), b(store, s);
  EXPECT_NE(a.acct("trader1"), b.acct("trader1"));
  EXPECT_EQ(a.acct("trader1").size(), 16u);
}

// ---- Save

TEST_F(ServiceTest, SaveMakesIdsStampsAndKeepsTheCap) {
  const json s = saved("trader1", doc("A"));
  const std::string sid = s["id"];
  EXPECT_TRUE(builder::SID_RE(sid));
  EXPECT_EQ(s["created"], T0);
  EXPECT_EQ(s["updated"], T0);
  EXPECT_EQ(s["armed"], false);
  // A body naming an id that is not stored is a new strategy with a new id.
  json other = doc("B");
  other["id"] = "s_00000000ff";
  EXPECT_NE(saved("trader1", other)["id"], "s_00000000ff");
  // A and B are already stored, so i from 2 to 29 adds 28 more and lands exactly on the cap of 30.
  for (int i = 2; i < 30; ++i) saved("trader1", doc("S" + std::to_string(i)));
  EXPECT_EQ(store->count_strategies("trader1"), 30);
  // Exactly one over the cap: it is refused with no strategy, the count stays at 30, and another
  // account's count is not touched.
  auto refused = svc->save("trader1", doc("31st"));
  EXPECT_FALSE(refused.strategy);
  ASSERT_FALSE(refused.problems.empty());
  EXPECT_EQ(refused.problems[0]["code"], "limit");
  EXPECT_EQ(refused.problems[0]["limit"], "strategies_per_user");
  EXPECT_EQ(refused.problems[0]["message"], "You can keep at most 30 strategies - delete one first.");
  EXPECT_EQ(store->count_strategies("trader1"), 30);
  EXPECT_EQ(store->count_strategies("trader2"), 0);
  // A body that is no object is refused as a bad value before anything is stored.
  EXPECT_EQ(svc->save("trader1", json::array()).problems[0]["code"], "bad_value");
}

// The updated stamp is the optimistic lock: a body that carries one must match the stored stamp.
// It therefore has to change with every save, even when the clock has not moved.
TEST_F(ServiceTest, SaveRefusesAStaleWindowAndAlwaysRaisesUpdated) {
  json s = saved("trader1", doc("A"));
  json again = s;
  again["name"] = "A2";
  const json second = saved("trader1", again);  // same millisecond
  // The clock still reads T0, so the stamp is raised to one above the stored one. Were it left at
  // T0, the stale body below would match and overwrite A2.
  EXPECT_EQ(second["updated"], T0 + 1);
  EXPECT_EQ(second["created"], T0);
  json stale = s;  // still says updated T0
  stale["name"] = "stale";
  auto r = svc->save("trader1", stale);
  EXPECT_FALSE(r.strategy);
  EXPECT_EQ(r.problems[0]["code"], "conflict");
  EXPECT_EQ(r.problems[0]["message"], CONFLICT_TEXT);
  EXPECT_EQ(r.problems[0]["updated"], T0 + 1);
  // The newer version came from an ordinary save, so the conflict does not name the sync as its
  // source.
  EXPECT_EQ(r.problems[0]["bySync"], false);
  EXPECT_EQ(store->get_strategy("trader1", s["id"].get<std::string>())->at("name"), "A2");
  // Without updated the body is not compared; a sync lock refuses with newer.
  stale.erase("updated");
  EXPECT_TRUE(svc->save("trader1", stale).strategy);
  // A non-empty answer from the hook blocks the save. The body carries no updated at this point,
  // so the refusal can only come from the hook and not from the stamp comparison.
  svc->sync_lock = [](const std::string&, const std::string&, const std::optional<json>&) { return std::string("x"); };
  EXPECT_EQ(svc->save("trader1", stale).problems[0]["code"], "newer");
}

// Errors do not refuse the save: the faulty version is stored, and only its alerts go off. The two
// cases differ in number because the texts switch between singular and plural.
TEST_F(ServiceTest, ASaveWithErrorsSwitchesAlertsOffWithOneEvent) {
  struct Case {
    int errors;
    const char* warning;
    const char* title;
    const char* message;
  };
  const Case cases[] = {
      {1, "Alerts were switched off: the saved version has 1 error - fix it and switch Alerts on again.",
       "Builder: Alerts off for 'X': fix 1 problem", "The saved version of 'X' has 1 error - Alerts were switched off."},
      {2, "Alerts were switched off: the saved version has 2 errors - fix them and switch Alerts on again.",
       "Builder: Alerts off for 'X': fix 2 problems",
       "The saved version of 'X' has 2 errors - Alerts were switched off."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    const std::string sid = armed_sid("trader1", "X");
    json body = doc("X", c.errors);
    body["id"] = sid;
    auto r = svc->save("trader1", body);
    ASSERT_TRUE(r.strategy);
    EXPECT_EQ((*r.strategy)["armed"], false);
    // The notice about the switch-off comes last, after the errors that caused it.
    EXPECT_EQ(r.problems.back()["code"], "disarmed_invalid");
    EXPECT_EQ(r.problems.back()["message"], c.warning);
    EXPECT_EQ(store->get_strategy("trader1", sid)->at("armed"), false);
    EXPECT_TRUE(svc->armed_ids("trader1").empty());
    // Asks for a single event and expects the one of this pass, also in the second round of the
    // loop.
    const auto log = store->events("trader1", 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["title"], c.title);
    EXPECT_EQ(log[0]["message"], c.message);
    EXPECT_EQ(log[0]["level"], "warn");
    EXPECT_EQ(log[0]["system"], true);
    EXPECT_EQ(log[0]["strategyId"], sid);
    // The stored row carries the sequence number given at delivery and not the 0 an event starts
    // with.
    EXPECT_GT(log[0]["seq"].get<int64_t>(), 0);
    svc->delete_strategy("trader1", sid);
  }
}

// Here the document itself is valid and only the cap for armed strategies is broken, so the save
// stands and the alerts go off with another code than for errors.
TEST_F(ServiceTest, ASaveThatBreaksACapSwitchesAlertsOff) {
  const std::string sid = armed_sid("trader1", "X");
  // Four different timeframes where three are allowed. They are given out of order on purpose,
  // since the message lists them sorted as 1m, 5m, 15m, R8.
  json body = doc("X", 0, {"15m", "R8", "1m", "5m"});
  body["id"] = sid;
  auto r = svc->save("trader1", body);
  ASSERT_TRUE(r.strategy);
  EXPECT_EQ((*r.strategy)["armed"], false);
  const std::string msg = "With Alerts on, NQ can use at most 3 timeframes (now 1m, 5m, 15m, R8).";
  ASSERT_GE(r.problems.size(), 2u);
  // The limit problem stands just before the closing notice, and the notice repeats its sentence
  // after a prefix.
  EXPECT_EQ(r.problems[r.problems.size() - 2]["message"], msg);
  EXPECT_EQ(r.problems[r.problems.size() - 2]["limit"], "tfs_per_root");
  EXPECT_EQ(r.problems.back()["code"], "disarmed_limit");
  EXPECT_EQ(r.problems.back()["message"], "Alerts were switched off: " + msg);
  const auto log = store->events("trader1", 1);
  // The title has no "fix n problems" part, because the document has no errors to count.
  EXPECT_EQ(log[0]["title"], "Builder: Alerts off for 'X'");
  EXPECT_EQ(log[0]["message"], msg);
}

TEST_F(ServiceTest, ArmCapsFreshRuntimeAndKeptRuntime) {
  std::vector<std::string> ids;
  // Twelve is the cap itself, so all of these succeed and the next one is the first to be refused.
  for (int i = 0; i < 12; ++i) ids.push_back(armed_sid("trader1", "S" + std::to_string(i)));
  const std::string thirteenth = saved("trader1", doc("S12"))["id"];
  auto refused = svc->arm("trader1", thirteenth, true);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.problems.back()["message"],
            "At most 12 strategies can have Alerts on at the same time - switch one off first.");
  EXPECT_EQ(store->get_strategy("trader1", thirteenth)->at("armed"), false);
  // armed_ids answers in the order of the ids, not in the order of arming, so the expected list
  // has to be sorted too.
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(svc->armed_ids("trader1"), sorted);

  // Arming again gives a fresh memory and changes no updated; never on_change.
  int changes = 0;
  svc->on_change = [&](const std::string&) { ++changes; };
  _UserState& st = svc->_state("trader1");
  // Taken before the second arm, so that the check below compares the new runtime with the one it
  // replaced.
  const RuntimePtr before = st.runtimes[ids[0]];
  const int64_t upd = store->get_strategy("trader1", ids[0])->at("updated");
  EXPECT_TRUE(svc->arm("trader1", ids[0], true).ok);
  EXPECT_NE(st.runtimes[ids[0]], before);
  EXPECT_EQ(store->get_strategy("trader1", ids[0])->at("updated"), upd);
  EXPECT_EQ(changes, 0);

  // A save with warnings only keeps it armed with the same Runtime object.
  json body = doc("S0");
  // With the tv capability off this node brings warnings but no error, so the save has no reason
  // to disarm. The runtime then has to stay the same object, or an edit would wipe the alert
  // memory of a running strategy.
  body["nodes"].push_back(node("lv", "anlevel"));
  body["id"] = ids[0];
  const RuntimePtr rt = st.runtimes[ids[0]];
  auto r = svc->save("trader1", body, json{{"tv", false}});
  ASSERT_TRUE(r.strategy);
  ASSERT_FALSE(r.problems.empty());
  for (const auto& p : r.problems) EXPECT_EQ(p["level"], "warn") << p.dump();
  EXPECT_EQ((*r.strategy)["armed"], true);
  EXPECT_EQ(st.runtimes[ids[0]], rt);
  EXPECT_EQ(changes, 1);  // a save calls on_change

  // Switching off a strategy that is off answers ok, not armed.
  auto off = svc->arm("trader1", thirteenth, false);
  EXPECT_TRUE(off.ok);
  EXPECT_FALSE(off.armed);
  EXPECT_EQ(svc->arm("trader1", "s_nothere", true).problems[0]["code"], "not_found");
  EXPECT_EQ(svc->arm("trader1", "s_0000000000", true).problems[0]["code"], "not_found");
}

// The sync passes the updated stamp it expects, and the delete happens only if the stored one
// still matches. A user's delete passes none and is unconditional.
TEST_F(ServiceTest, DeleteTakesItsTraceAndHonoursTheSyncExpectation) {
  const std::string sid = armed_sid("trader1", "A");
  store->add_ai_run("trader1", builder_store::AiRun{.strategy_id = sid, .node_id = "ai", .ts = 1});
  store->set_meta("trader1", "alerts:" + sid, json::object());
  const int64_t upd = store->get_strategy("trader1", sid)->at("updated");
  int changes = 0;
  svc->on_change = [&](const std::string&) { ++changes; };
  // One below the stored stamp stands for a strategy edited since the sync looked at it. The
  // delete must then change nothing, neither in the file nor in the armed set.
  EXPECT_FALSE(svc->delete_strategy("trader1", sid, "sync", upd - 1, true));
  EXPECT_TRUE(store->get_strategy("trader1", sid));
  EXPECT_EQ(svc->armed_ids("trader1"), std::vector<std::string>{sid});
  EXPECT_TRUE(svc->delete_strategy("trader1", sid, "sync", upd, true));
  // A delete made by the sync does not call on_change, while the plain delete further down does so
  // once.
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(store->get_strategy("trader1", sid));
  EXPECT_EQ(store->count_ai_runs("trader1"), 0);
  EXPECT_TRUE(svc->armed_ids("trader1").empty());
  const std::string other = saved("trader1", doc("B"))["id"];
  // The save just above counted as a change as well, so the counter starts over before the delete
  // is measured.
  changes = 0;
  EXPECT_TRUE(svc->delete_strategy("trader1", other));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(svc->delete_strategy("trader1", other));
  EXPECT_FALSE(svc->delete_strategy("trader1", "bad id"));
}

// A second service over the same store has to rebuild its state from the file alone, and tolerate
// rows that are not well formed.
TEST_F(ServiceTest, StateLoadsFromTheFileAndStaysPerAccount) {
  const std::string sid = armed_sid("trader1", "A");
  // Only the first entry is usable: text in place of a time and a negative time are dropped when
  // the state is loaded, without costing the good entry beside them.
  store->set_meta("trader1", "lastRun", json{{sid + ":ai", 5}, {"bad", "x"}, {"neg", -1}});
  // A negative count reads as 0, so a bad row cannot hand out extra runs for the day.
  store->set_meta("trader1", "aiDay", json{{"day", "2026-03-04"}, {"count", -3}});
  auto fresh = make();
  // The leading blank is trimmed, so this reaches the same account as "trader1".
  _UserState& st = fresh->_state(" trader1");
  EXPECT_EQ(st.armed.count(sid), 1u);
  EXPECT_EQ(st.armed[sid]["armed"], true);
  EXPECT_EQ(st.last_runs, (std::map<std::string, int64_t>{{sid + ":ai", 5}}));
  EXPECT_EQ(st.day["count"], 0);
  EXPECT_TRUE(fresh->armed_ids("trader2").empty());
  EXPECT_TRUE(fresh->armed_ids("").empty());
  const auto l = fresh->list("trader1");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["armed"], true);
  // The document never set share, and it reads as on.
  EXPECT_EQ(l[0]["share"], true);
  auto g = fresh->get("trader1", sid);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["strategy"]["armed"], true);
  // The key appears only when there is a lock to report; this service has no sync_lock hook set.
  EXPECT_FALSE(g->contains("syncLock"));
  EXPECT_FALSE(fresh->get("trader2", sid));
}

// ---- The mend: a failed write never leaves memory and file disagreeing

// Runs fn while a trigger refuses one kind of write of the file (a full disk for
// that statement).
void refused_by(const fs::path& file, const char* trigger, const std::function<void()>& fn) {
  {
    // The trigger is stored in the file's schema, so it also stops the store's own connection.
    // This connection is closed at the end of the block, before fn runs, and holds no lock on the
    // file meanwhile.
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec(trigger);
  }
  fn();
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
  // The trigger has to go again, or every later write of that kind would be refused too. All the
  // triggers are named t so that this one statement fits each case.
  db.exec("DROP TRIGGER t");
}

// An armed strategy with everything a save that switches it off writes: a run and
// a last run of a node the new version drops, an alert memory row and a waiting
// hub version. What stood before such a save, in the file and in memory.
struct SaveScene {
  std::string sid;
  int64_t updated = 0;
};

SaveScene save_scene(ServiceTest& t, BuilderService& svc, BuilderStore& store) {
  SaveScene sc;
  const json s = svc.save("trader1", doc("X")).strategy.value();
  sc.sid = s["id"];
  // Taken from the save and compared after the arm, so expect_untouched also relies on arming
  // leaving updated alone.
  sc.updated = s["updated"];
  EXPECT_TRUE(svc.arm("trader1", sc.sid, true).ok);
  // No node of the document is called "gone", so the next save has this run to prune. It is added
  // after the first save, which would otherwise have been the one to face it.
  store.add_ai_run("trader1", builder_store::AiRun{.strategy_id = sc.sid, .node_id = "gone", .ts = 1});
  store.set_meta("trader1", "alerts:" + sc.sid, json{{"k", 1}});
  store.set_meta("trader1", "lastRun", json{{sc.sid + ":gone", 5}});
  {
    std::lock_guard lock(svc.lock());
    // The account's state was already loaded when the row above was written to the file, so the
    // same entry is put into memory by hand. Without it the two sides would differ before the test
    // begins.
    svc._state("trader1").last_runs[sc.sid + ":gone"] = 5;
  }
  store.sync_inbox_put("trader1", sc.sid, json{{"gid", "g1"}, {"rev", 1}, {"tag", "t"}, {"hash", "h"}, {"reason", "r"}});
  (void)t;
  return sc;
}

// Nothing of a refused save: the file and the memory as they stood.
void expect_untouched(BuilderService& svc, BuilderStore& store, const SaveScene& sc) {
  // Compares both sides after a refused save: rows, runs, metadata, events and hub version in the
  // file, then the armed set, the ring and the last runs in memory. It only reads, so it can run
  // while a trigger is still in place.
  const auto stored = store.get_strategy("trader1", sc.sid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("armed"), true);
  EXPECT_EQ(stored->at("updated"), sc.updated);
  EXPECT_EQ(store.count_ai_runs("trader1", sc.sid), 1);
  EXPECT_EQ(store.get_meta("trader1", "lastRun"), (json{{sc.sid + ":gone", 5}}));
  EXPECT_EQ(store.get_meta("trader1", "alerts:" + sc.sid), (json{{"k", 1}}));
  EXPECT_EQ(store.count_events("trader1"), 0);
  EXPECT_TRUE(store.sync_inbox_get("trader1", sc.sid));
  EXPECT_EQ(svc.armed_ids("trader1"), std::vector<std::string>{sc.sid});
  // Polling from 0 with the right epoch and token would show any event delivered so far, so an
  // empty answer means that no switch-off was announced for a save that failed.
  const auto poll = svc.events_after("trader1", 0, svc.epoch(), svc.acct("trader1"));
  EXPECT_TRUE(poll.events.empty()) << "nothing in the ring";
  std::lock_guard lock(svc.lock());
  EXPECT_EQ(svc._state("trader1").last_runs.count(sc.sid + ":gone"), 1u);
}

// The save that switches it off, and what it leaves once it goes through.
json switch_off_body(const SaveScene& sc) {
  // A single lone alert makes the one error that switches the alerts off. The body carries no
  // updated, so it can be sent again and again without meeting the conflict check.
  json body = doc("X", 1);
  body["id"] = sc.sid;
  return body;
}

void expect_saved_once(BuilderService& svc, BuilderStore& store, const SaveScene& sc) {
  auto r = svc.save("trader1", switch_off_body(sc));
  ASSERT_TRUE(r.strategy) << r.problems.dump();
  EXPECT_EQ((*r.strategy)["armed"], false);
  EXPECT_EQ(store.get_strategy("trader1", sc.sid)->at("armed"), false);
  EXPECT_EQ(store.count_ai_runs("trader1", sc.sid), 0);
  // The last runs are rewritten as an empty object, while the alert memory row below is deleted
  // and reads as null.
  EXPECT_EQ(store.get_meta("trader1", "lastRun"), json::object());
  EXPECT_TRUE(store.get_meta("trader1", "alerts:" + sc.sid).is_null());
  EXPECT_FALSE(store.sync_inbox_get("trader1", sc.sid));
  const auto stored = store.events("trader1");
  // Exactly one event, although the same save may have been refused many times before: proof that
  // no failed attempt left one behind.
  ASSERT_EQ(stored.size(), 1u);
  const auto poll = svc.events_after("trader1", 0, svc.epoch(), svc.acct("trader1"));
  ASSERT_EQ(poll.events.size(), 1u);
  // The stored event is the delivered one, sequence number included.
  EXPECT_EQ(stored[0]["seq"], (*poll.events[0])["seq"]);
  EXPECT_EQ(stored[0]["title"], "Builder: Alerts off for 'X': fix 1 problem");
  EXPECT_TRUE(svc.armed_ids("trader1").empty());
}

// The mend: every write of a save commits together or not at all. Each of its
// writes refused in turn: the save fails with the store's error, and nothing of it
// stands in the file or in memory; then the same save goes through once.
TEST_F(ServiceTest, EachWriteOfASaveFailingLeavesFileAndMemoryAsTheyWere) {
  // One scene serves all the cases. That works only because each refused save leaves it as it was,
  // so a leak in one case would show in the following ones as well.
  const SaveScene sc = save_scene(*this, *svc, *store);
  const fs::path file = dir / "builder.sqlite";
  struct Case {
    const char* write;
    const char* trigger;
  };
  // Each trigger blocks one kind of write that this save performs, so together they stop it at six
  // different points of the same transaction.
  const Case cases[] = {
      {"the strategy row", "CREATE TRIGGER t BEFORE UPDATE ON strategies BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"the run prune", "CREATE TRIGGER t BEFORE DELETE ON ai_runs BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"the last runs", "CREATE TRIGGER t BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"the alert memory", "CREATE TRIGGER t BEFORE DELETE ON meta BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"the event", "CREATE TRIGGER t BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"the hub version", "CREATE TRIGGER t BEFORE DELETE ON sync_inbox BEGIN SELECT RAISE(ABORT, 'no'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    refused_by(file, c.trigger, [&] {
      // The store's error must reach the caller, and the state is checked while the write is still
      // blocked.
      EXPECT_THROW(svc->save("trader1", switch_off_body(sc)), BuilderStoreError);
      expect_untouched(*svc, *store, sc);
    });
  }
  expect_saved_once(*svc, *store, sc);
}

// The same through a disk that refuses the n-th write (or sync) of the save: a
// disk that fills up in the middle of the commit.
TEST_F(ServiceTest, AFullDiskAtAnyWriteOfASaveLeavesFileAndMemoryAsTheyWere) {
  for (const auto op : {testing::FaultVfs::Op::write, testing::FaultVfs::Op::sync}) {
    SCOPED_TRACE(op == testing::FaultVfs::Op::write ? "write" : "sync");
    TempDir d{"qzv-builder-full"};
    // Declared before the store that opens its file through it, so on leaving the loop body the
    // service and the store are gone before the fault layer is.
    testing::FaultVfs fault("qzv-fault-save");
    auto s = std::make_shared<BuilderStore>(d / "builder.sqlite", builder_store::Options{[this] { return now; }, fault.name()});
    auto service = make(s);
    const SaveScene sc = save_scene(*this, *service, *s);
    int failed = 0;
    // Each round moves the fault one call further: n = 1 hits the first write of the save, n = 2
    // the second, until n lies beyond the last one and the save succeeds. The 200 only bounds the
    // loop.
    for (int n = 1; n < 200; ++n) {
      fault.fail_from(op, n, SQLITE_FULL, 1);
      try {
        auto r = service->save("trader1", switch_off_body(sc));
        // The fault is lifted before the results are read, here and in the catch branch, so that
        // the checks cannot trip over it themselves.
        fault.clear();
        // The n-th call came after the save's last one: it went through whole.
        ASSERT_TRUE(r.strategy);
        EXPECT_TRUE(service->armed_ids("trader1").empty());
        // One event after all the failed rounds: none of them left a row in the file.
        EXPECT_EQ(s->count_events("trader1"), 1);
        break;
      } catch (const BuilderStoreError&) {
        fault.clear();
        ++failed;
        SCOPED_TRACE(n);
        expect_untouched(*service, *s, sc);
      }
    }
    // Guards against an empty proof: if the fault never fired, the first save would succeed and
    // the loop would end without having tested a single failure.
    EXPECT_GT(failed, 0) << "the save writes";
  }
}

// Arming writes in more than one place, and whichever write fails, the strategy must read as off
// in both the file and memory.
TEST_F(ServiceTest, AFailingWriteWhileArmingLeavesTheStrategyOff) {
  const std::string sid = saved("trader1", doc("X"))["id"];
  const fs::path file = dir / "builder.sqlite";
  struct Case {
    const char* name;
    const char* trigger;
  };
  const Case cases[] = {
      {"alert memory delete", "CREATE TRIGGER t BEFORE DELETE ON meta BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"set_armed", "CREATE TRIGGER t BEFORE UPDATE ON strategies BEGIN SELECT RAISE(ABORT, 'no'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
      db.exec(c.trigger);
    }
    // SQLite runs a trigger once per affected row, so a delete that finds no row would never meet
    // it. The row is therefore stored on every pass.
    store->set_meta("trader1", "alerts:" + sid, json::object());
    EXPECT_THROW(svc->arm("trader1", sid, true), BuilderStoreError);
    EXPECT_EQ(store->get_strategy("trader1", sid)->at("armed"), false);
    EXPECT_TRUE(svc->armed_ids("trader1").empty());
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TRIGGER t");
  }
  // With the triggers gone the same call succeeds, so the failures left nothing behind that blocks
  // a later arm.
  EXPECT_TRUE(svc->arm("trader1", sid, true).ok);
}

// A station without required sign-in stores under the empty key: a real account,
// whose consent counts and whose strategies have paper books.
TEST_F(ServiceTest, TheEmptyAccountIsARealAccountForConsentAndPaper) {
  ASSERT_EQ(svc->set_consent("", true, true)["ok"], true);
  // Consent belongs to the account that gave it: granting it under the empty key does not grant it
  // to trader1.
  EXPECT_TRUE(svc->_consent_granted(""));
  EXPECT_EQ(svc->consent("")["granted"], true);
  EXPECT_FALSE(svc->_consent_granted("trader1"));
  const std::string sid = saved("", doc("A"))["id"];
  const auto book = svc->set_paper_account("", sid, "", 25000.0);
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->is_object());
  EXPECT_FALSE(svc->set_paper_account("trader1", sid, "", 25000.0)) << "another account's strategy";
}

// Switching alerts off and deleting commit their writes together too: a refused
// write leaves the strategy on, in the file and in memory.
TEST_F(ServiceTest, AFailingSwitchOffOrDeleteLeavesTheStrategyOn) {
  const std::string sid = armed_sid("trader1", "X");
  const fs::path file = dir / "builder.sqlite";
  const std::pair<const char*, const char*> cases[] = {
      {"switch off", "CREATE TRIGGER t BEFORE DELETE ON sync_inbox BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"delete", "CREATE TRIGGER t BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'no'); END"},
  };
  for (const auto& [what, trigger] : cases) {
    SCOPED_TRACE(what);
    // Put back on each pass, since the switch-off case needs a row whose deletion the trigger can
    // refuse.
    store->sync_inbox_put("trader1", sid, json{{"gid", "g1"}, {"rev", 1}, {"tag", "t"}, {"hash", "h"}, {"reason", "r"}});
    {
      std::lock_guard lock(svc->lock());
      svc->_state("trader1").last_runs[sid + ":ai1"] = 5;
    }
    // Compares the text; comparing the two char pointers would depend on where the literals happen
    // to lie.
    const bool switch_off = std::string(what) == "switch off";
    refused_by(file, trigger, [&] {
      if (switch_off)
        EXPECT_THROW(svc->arm("trader1", sid, false), BuilderStoreError);
      else
        EXPECT_THROW(svc->delete_strategy("trader1", sid), BuilderStoreError);
      ASSERT_TRUE(store->get_strategy("trader1", sid));
      EXPECT_EQ(store->get_strategy("trader1", sid)->at("armed"), true);
      EXPECT_EQ(svc->armed_ids("trader1"), std::vector<std::string>{sid});
    });
  }
  // Both operations go through once the triggers are dropped, and the switch-off also clears the
  // waiting hub version.
  EXPECT_TRUE(svc->arm("trader1", sid, false).ok);
  EXPECT_FALSE(store->sync_inbox_get("trader1", sid));
  EXPECT_TRUE(svc->delete_strategy("trader1", sid));
  EXPECT_FALSE(store->get_strategy("trader1", sid));
}

// ---- Delivery

json alert(const std::string& sid, bool phone = false) {
  // The sequence number and the epoch are 0 here because delivery fills them in; the tests read
  // them back from what _deliver returns or from the ring.
  return json{{"seq", 0}, {"epoch", 0}, {"ts", 0}, {"strategyId", sid}, {"strategyName", "N"},
              {"title", "Builder: a"}, {"message", "m"}, {"level", "warn"}, {"kind", "warn"},
              {"voice", "builder"}, {"sound", true}, {"phone", phone}, {"price", 1.5}, {"side", "long"}};
}

TEST_F(ServiceTest, TheMinuteCapHoldsBackAndSummarises) {
  // The test works directly on the account's state through _deliver and _rate_flush, so it holds
  // the service lock throughout.
  std::lock_guard lock(svc->lock());
  _UserState& st = svc->_state("trader1");
  std::vector<int64_t> seqs;
  // Thirteen alerts one second apart, from T0 to T0 + 12000. Twelve fit into the minute, and the
  // last one returns nothing.
  for (int i = 0; i < 13; ++i) {
    json ev = alert("s_a");
    for (const auto& d : svc->_deliver(st, ev, true, T0 + i * 1000)) seqs.push_back(d["seq"]);
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ((*st.ring.back())["epoch"], svc->epoch());
  // The minute runs from the first delivered alert, not from the one held back at T0 + 12000: at
  // 59999 ms it is still full, at 60000 ms the first alert has left it and the summary is due.
  EXPECT_TRUE(svc->_rate_flush(st, T0 + 59999).empty());
  const auto summary = svc->_rate_flush(st, T0 + 60000);
  ASSERT_EQ(summary.size(), 1u);
  // The summary takes the next free number, so the alert held back did not use one up and a
  // polling window sees no gap.
  EXPECT_EQ(summary[0]["seq"], 13);
  EXPECT_EQ(summary[0]["title"], "Builder: 1 alert suppressed");
  EXPECT_EQ(summary[0]["message"],
            "More than 12 builder alerts within one minute - 1 was held back. Check the cooldowns of your alerts.");
  EXPECT_EQ(summary[0]["level"], "warn");
  EXPECT_EQ(summary[0]["system"], true);
  // The count is reset once it has been reported, so the same alert is not announced a second
  // time.
  EXPECT_TRUE(svc->_rate_flush(st, T0 + 120000).empty());
}

// The last argument marks an alert as a companion's. Those are counted per strategy and apart from
// the ordinary ones, so three sources can each use a full minute.
TEST_F(ServiceTest, CompanionAlertsCountPerStrategy) {
  std::lock_guard lock(svc->lock());
  _UserState& st = svc->_state("trader1");
  int delivered = 0;
  for (int i = 0; i < 12; ++i) {
    json a = alert("s_a"), b = alert("s_b"), o = alert("s_o");
    delivered += svc->_deliver(st, a, true, T0 + i, true).size();
    delivered += svc->_deliver(st, b, true, T0 + i, true).size();
    delivered += svc->_deliver(st, o, true, T0 + i).size();
  }
  // Twelve rounds of three alerts all pass, where a single shared count would have stopped at
  // twelve.
  EXPECT_EQ(delivered, 36);
  json a13 = alert("s_a");
  EXPECT_TRUE(svc->_deliver(st, a13, true, T0 + 100, true).empty());
  json next = alert("s_o");
  // A delivery first flushes what is due, so the summary for s_a comes out ahead of the alert that
  // triggered it.
  const auto out = svc->_deliver(st, next, true, T0 + 60000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["title"], "Builder: 1 alert suppressed");
  EXPECT_EQ(out[1]["strategyId"], "s_o");
}

TEST_F(ServiceTest, PhoneGapAndPhoneCap) {
  std::lock_guard lock(svc->lock());
  _UserState& st = svc->_state("trader1");
  json first = alert("s_a", true), other = alert("s_b", true), second = alert("s_a", true);
  // The gap holds per strategy: s_b may ring five seconds after s_a, but s_a itself may not after
  // ten. The alert is still delivered, only its phone flag is cleared.
  EXPECT_EQ(svc->_deliver(st, first, true, T0)[0]["phone"], true);
  EXPECT_EQ(svc->_deliver(st, other, true, T0 + 5000)[0]["phone"], true);
  EXPECT_EQ(svc->_deliver(st, second, true, T0 + 10000)[0]["phone"], false);

  // A new service starts with empty counters, so the three alerts above do not count toward the
  // phone cap tested next.
  auto fresh = make();
  std::lock_guard lock2(fresh->lock());
  _UserState& u = fresh->_state("trader1");
  for (int i = 0; i < 12; ++i) {
    json ev = alert("s_" + std::to_string(i), true);
    // Twelve different strategies keep the phone gap out of play. They go in as companions because
    // the ordinary minute cap would otherwise hold back the thirteenth alert entirely, and its
    // phone flag could not be checked.
    EXPECT_EQ(fresh->_deliver(u, ev, true, T0 + i, true)[0]["phone"], true);
  }
  json thirteenth = alert("s_x", true);
  EXPECT_EQ(fresh->_deliver(u, thirteenth, true, T0 + 20, true)[0]["phone"], false);
  const auto summary = fresh->_rate_flush(u, T0 + 60000);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["title"], "Builder: 1 phone alert held back");
  EXPECT_EQ(summary[0]["message"],
            "More than 12 builder alerts for the phone within one minute - 1 reached only the Builder window. Check "
            "the cooldowns of your alerts.");
}

TEST_F(ServiceTest, PollAndPhoneRows) {
  {
    // The inner block ends the lock before the polls below, which go through the service's public
    // calls.
    std::lock_guard lock(svc->lock());
    _UserState& st = svc->_state("trader1");
    for (int i = 0; i < 120; ++i) {
      json ev = alert("s_" + std::to_string(i), i % 2 == 0);
      if (i == 118) ev["sound"] = false;
      // With false here the minute caps do not apply, so 120 alerts within 120 ms all get through,
      // numbered 1 to 120. An even i asks for the phone, which makes the phone alerts the odd
      // numbers.
      svc->_deliver(st, ev, false, T0 + i);
    }
  }
  const json ep = svc->epoch();
  const std::string tok = svc->acct("trader1");
  json r = svc->events_after("trader1", 0, ep, tok, 50).to_json();
  ASSERT_EQ(r["events"].size(), 50u);
  EXPECT_EQ(r["events"][0]["seq"], 1);
  EXPECT_EQ(r["more"], true);
  // The answer names the newest number in the ring and not the last one returned, while more tells
  // that the page of 50 did not reach it.
  EXPECT_EQ(r["seq"], 120);
  r = svc->events_after("trader1", 120, ep, tok).to_json();
  EXPECT_TRUE(r["events"].empty());
  EXPECT_EQ(r["more"], false);
  // The position may come as text, and a wish for 500 events is cut to 100.
  EXPECT_EQ(svc->events_after("trader1", "0", ep, tok, 500).events.size(), 100u);
  // In turn an older epoch, a wrong token, a negative position and one that is no number. Each
  // gets no events, but the current epoch, sequence number and token, from which a window can
  // start over.
  for (const json& bad : {json::array({0, ep.get<int64_t>() - 1, tok}), json::array({0, ep, "other"}),
                          json::array({-1, ep, tok}), json::array({"x", ep, tok})}) {
    r = svc->events_after("trader1", bad[0], bad[1], bad[2]).to_json();
    EXPECT_TRUE(r["events"].empty()) << bad.dump();
    EXPECT_EQ(r["more"], false);
    EXPECT_EQ(r["epoch"], ep);
    EXPECT_EQ(r["seq"], 120);
    EXPECT_EQ(r["acct"], tok);
  }
  // Another account has its own (empty) ring.
  EXPECT_TRUE(svc->events_after("trader2", 0, ep, svc->acct("trader2")).events.empty());

  const json rows = svc->phone_events("trader1", 3);
  ASSERT_EQ(rows.size(), 3u);
  // The newest three phone alerts, oldest first: 115, 117 and 119. The last one is i = 118, the
  // alert whose sound was turned off above.
  EXPECT_EQ(rows[0]["seq"], 115);
  EXPECT_EQ(rows[2]["seq"], 119);
  EXPECT_EQ(rows[2]["sound"], false);
  EXPECT_EQ(rows[2]["side"], "long");
  EXPECT_EQ(rows[2]["price"], 1.5);
  EXPECT_EQ(rows[2]["strategy"], "N");
  // Sixty alerts asked for the phone, and the answer is capped at 50.
  EXPECT_EQ(svc->phone_events("trader1", 500).size(), 50u);
  EXPECT_TRUE(svc->phone_events("trader2").empty());
}

TEST_F(ServiceTest, CallOnLoopAndShutdown) {
  int calls = 0;
  svc->_call_on_loop([&] { ++calls; });  // no loop: at once
  EXPECT_EQ(calls, 1);
  boost::asio::io_context loop;
  svc->capture_loop(&loop);
  svc->_call_on_loop([&] { ++calls; });  // another thread's loop: posted
  EXPECT_EQ(calls, 1);
  boost::asio::post(loop, [&] { svc->_call_on_loop([&] { ++calls; }); });  // on the loop: at once
  loop.run();
  // One call at once, one that waited for the loop to run, and one made from inside the loop.
  EXPECT_EQ(calls, 3);
  saved("trader1", doc("A"));
  EXPECT_TRUE(store->is_open());
  svc->close();
  EXPECT_FALSE(store->is_open());
  // Closing does not end the store's use: the next read opens the file again and finds the
  // strategy saved before.
  EXPECT_EQ(svc->list("trader1").size(), 1u);  // a later access opens the file again
}

tasks::Task<json> never_answers() {
  // Far longer than the test runs, so such a job can only end by being cancelled.
  co_await tasks::sleep_for(std::chrono::hours(1));
  co_return json{{"ok", true}};
}

TEST_F(ServiceTest, DeleteCancelsItsStrategysRunAndShutdownCancelsEveryJob) {
  boost::asio::io_context loop;
  boost::asio::thread_pool pool(2);
  auto jobs = std::make_shared<builder_ai::BuilderAiJobs>(
      builder_ai::BuilderAiJobs::Deps{.loop = loop.get_executor(), .pool = &pool});
  ServiceOptions o;
  o.clock_ms = [this] { return now; };
  o.salt = SALT;
  o.ports = builder::Ports{};
  o.jobs = jobs;
  // Replaces the fixture's service with one that shares the job table. The store stays the same,
  // and saved() now goes through the new service.
  svc = std::make_unique<BuilderService>(store, settings, o);
  EXPECT_EQ(svc->jobs(), jobs.get());
  const std::string a = saved("trader1", doc("A"))["id"], b = saved("trader1", doc("B"))["id"];
  const std::string key = user_key::user_key("trader1");
  // Jobs are filed under the user key derived from the account name, so the test has to look them
  // up with the same key.
  const json run = jobs->start(key, json{{"strategyId", a}, {"nodeId", "ai1"}, {"kind", "manual"}}, never_answers);
  ASSERT_EQ(run["ok"], true);
  EXPECT_TRUE(svc->delete_strategy("trader1", b));  // another strategy: the run goes on
  EXPECT_TRUE(jobs->busy(key));
  EXPECT_TRUE(svc->delete_strategy("trader1", a));
  EXPECT_FALSE(jobs->busy(key));
  // The loop has not run yet, so the state has to change with the cancel itself and not only when
  // the task winds down.
  EXPECT_EQ(jobs->view(key, run["job"])->at("state"), "cancelled");

  jobs->start(key, "s_x:ai1", never_answers);
  jobs->start(user_key::user_key("trader2"), "s_y:ai1", never_answers);
  saved("trader1", doc("C"));
  // Shutdown waits for the cancelled tasks to end, which they can only do while the loop runs;
  // run_task drives it until shutdown returns.
  testing::run_task(loop, svc->shutdown(pool));
  EXPECT_FALSE(jobs->busy(key));
  EXPECT_FALSE(jobs->busy(user_key::user_key("trader2")));
  for (const auto& j : jobs->table().jobs()) {
    EXPECT_EQ(j->state, "cancelled");
    EXPECT_TRUE(j->task_done);  // the wait saw every task end
  }
  EXPECT_FALSE(store->is_open());
  pool.join();
}

// ---- Blind alerts of the data watch

TEST(ServiceForms, BlindAlertsNameTheBranchWithoutData) {
  auto link = [](const char* id, const char* fn, const char* fp, const char* tn, const char* tp) {
    return json{{"id", id}, {"from", {{"node", fn}, {"port", fp}}}, {"to", {{"node", tn}, {"port", tp}}}};
  };
  // The graph: x1 and c1 feed and1, which opens the companion pt, whose order triggers al; al2
  // hangs directly on c1. Only the output of x1 that enters the AND changes between the cases.
  auto make = [&](const char* and_port) {
    return json{{"nodes", json::array({node("x1", "cross"), node("c1", "compare"), node("and1", "and"),
                                        node("pt", "papertrade"), node("al", "alert"), node("al2", "alert")})},
                {"links", json::array({link("l1", "x1", and_port, "and1", "a"), link("l2", "c1", "result", "and1", "b"),
                                       link("l3", "and1", "result", "pt", "go"), link("l4", "pt", "order", "al", "when"),
                                       link("l5", "c1", "result", "al2", "when")})}};
  };
  // c1 is left out on purpose: the lookup answers an empty value for it, which stands for a node
  // without data.
  std::map<std::pair<std::string, std::string>, builder::Value> v = {
      {{"x1", "cross"}, false}, {{"x1", "above"}, false}, {{"and1", "result"}, false},
      {{"pt", "order"}, false}, {{"pt", "open"}, false},  {{"pt", "pending"}, false}};
  const ValueLookup values = [&](std::string_view n, std::string_view p) -> builder::Value {
    auto it = v.find({std::string(n), std::string(p)});
    return it == v.end() ? builder::Value{} : it->second;
  };
  using Ids = std::vector<std::string>;
  // False only through an event output while c1 has no data: the AND is blind.
  EXPECT_EQ(_blind_alerts(make("cross"), values, {"al"}), Ids{"and1"});
  // al2 takes its input straight from c1, so c1 itself is named as the second cause.
  EXPECT_EQ(_blind_alerts(make("cross"), values, {"al", "al2"}), (Ids{"and1", "c1"}));
  EXPECT_EQ(_upstream_of_alerts(make("cross"), {"and1"}), (std::set<std::string>{"and1", "c1", "x1"}));
  // A false input from an output that is no event: the alert shows data.
  EXPECT_EQ(_blind_alerts(make("above"), values, {"al", "al2"}), std::nullopt);
  // A companion with a position is not blind either.
  v[{"pt", "open"}] = true;
  EXPECT_EQ(_blind_alerts(make("cross"), values, {"al"}), std::nullopt);
}

// ---- Two accounts from four threads end as one thread would

TEST(Concurrency, ServiceSavesArmsAndPollsOfTwoAccounts) {
  // Runs the same work on one thread or on four and returns three counts per account: strategies
  // stored, armed in the file and armed in memory. The last two must agree, whatever the
  // interleaving.
  auto run = [](int threads) {
    TempDir dir{"qzv-builder-service-threads"};
    auto store = std::make_shared<BuilderStore>(dir / "builder.sqlite");
    config::Settings settings;
    ServiceOptions o;
    o.ports = builder::Ports{};
    BuilderService svc(store, settings, o);
    auto work = [&](int t) {
      // Threads 1 and 3 share alice, 0 and 2 share bob, so there is contention within an account
      // as well as between the two.
      const std::string account = t % 2 ? "alice" : "bob";
      for (int i = 0; i < 4; ++i) {
        auto r = svc.save(account, doc("S" + std::to_string(t) + "-" + std::to_string(i)));
        if (!r.strategy) continue;
        const std::string sid = (*r.strategy)["id"];
        svc.arm(account, sid, true);
        svc.events_after(account, 0, svc.epoch(), svc.acct(account));
        // Of the four strategies of each worker the second and the fourth are switched off again,
        // which leaves two armed.
        if (i % 2) svc.arm(account, sid, false);
      }
    };
    if (threads == 1) {
      for (int t = 0; t < 4; ++t) work(t);
    } else {
      std::vector<std::thread> pool;
      for (int t = 0; t < 4; ++t) pool.emplace_back(work, t);
      for (auto& th : pool) th.join();
    }
    std::vector<size_t> out;
    for (const char* a : {"alice", "bob"}) {
      out.push_back(store->list_strategies(a).size());
      out.push_back(store->armed_strategies(a).size());
      out.push_back(svc.armed_ids(a).size());
    }
    return out;
  };
  EXPECT_EQ(run(4), run(1));
  // Two workers per account give 8 stored and 4 armed. Even with all 8 armed at once the caps of
  // 12 and 30 are not reached, so no order of the threads can cause a refusal and change the
  // counts.
  EXPECT_EQ(run(1), (std::vector<size_t>{8, 4, 4, 8, 4, 4}));
}

}  // namespace
}  // namespace qzv::builder_service
