// Sync's compare-and-set writes into a real builder.sqlite through the builder
// service: a save or an alert switch in between makes them no-ops, alerts only
// ever go off, backups carry the reason, and the builder's own save, get and
// delete see the hooks.
#include "sync/strategy_sync_local.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builder/service/builder_store.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "sync/strategy_sync.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::strategy_sync {
namespace {

using builder_store::BuilderStore;
using testing::TempDir;

// Start of the tests' clock in milliseconds. `now` begins here and moves only when a test adds to
// it, so stamps do not depend on the wall clock.
constexpr int64_t T0 = 1772634600000;

json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}

// A valid strategy; `errors` lone alerts give that many errors.
json doc(const std::string& name, int errors = 0) {
  // Node ids are numbered, so two errors come from nodes al0 and al1 and never from a repeated id.
  json nodes = json::array();
  for (int i = 0; i < errors; ++i) nodes.push_back(node("al" + std::to_string(i), "alert"));
  return json{{"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", json::array()}};
}

// Each test gets its own database file in its own temp dir. The order of the members matters: the
// store needs `dir` and `now`, and make() reads the store and the settings, so all of these must
// stand above `svc`. Destruction runs the other way, so the service goes before the folder.
class LocalTest : public ::testing::Test {
 protected:
  TempDir dir{"qzv-sync-local"};
  int64_t now = T0;
  // The clock lambda reads `now` through `this` at each call, so a test that moves `now` is seen
  // by the store and the service alike.
  std::shared_ptr<BuilderStore> store =
      std::make_shared<BuilderStore>(dir / "builder.sqlite", builder_store::Options{[this] { return now; }, ""});
  config::Settings settings;
  std::unique_ptr<BuilderService> svc = make();
  std::string key = user_key::user_key("anna");

  // install_hooks ties sync to the service. Without it the tests below could not see the lock in
  // get(), the refused save or the gone mark after a delete.
  std::unique_ptr<BuilderService> make() {
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = "00112233445566778899aabbccddeeff";
    o.ports = builder::Ports{};
    auto s = std::make_unique<BuilderService>(store, settings, o);
    install_hooks(*s);
    return s;
  }
  // A failed save is recorded but does not stop the test. The null returned then makes the later
  // reading of "id" as a string throw, which ends it.
  json saved(json body) {
    auto r = svc->save("anna", body);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    return r.strategy ? *r.strategy : json();
  }
  // Reads the strategy back from the store after the switch, because the answer of the save was
  // made before alerts went on. Tests compare against this copy, `armed` and `updated` included.
  json armed(const std::string& name) {
    json s = saved(doc(name));
    auto a = svc->arm("anna", s["id"].get<std::string>(), true);
    EXPECT_TRUE(a.ok) << a.problems.dump();
    return *store->get_strategy(key, s["id"].get<std::string>());
  }
  static bool has_code(const json& problems, const std::string& code) {
    for (const auto& p : problems)
      if (p.value("code", "") == code) return true;
    return false;
  }
};

TEST_F(LocalTest, ApplySyncedIsANoOpAfterASaveOrAnAlertSwitch) {
  json s = saved(doc("Scalp"));
  const std::string sid = s["id"];
  const int64_t read_upd = s["updated"];
  // Moves the clock so that the second save is stamped later than read_upd, the version sync
  // claims to have read.
  now += 1000;
  json again = doc("Scalp 2");
  again["id"] = sid;
  saved(again);
  // The stamp is stale now, so the write returns 0. The name stays "Scalp 2", and no backup is
  // left either, since nothing was replaced.
  auto r = apply_synced(*svc, "anna", sid, doc("Hub"), read_upd, REASON_TAKE);
  EXPECT_EQ(r.updated, 0);
  EXPECT_EQ((*store->get_strategy(key, sid))["name"], "Scalp 2");
  EXPECT_TRUE(store->strategy_backups(key, sid).empty());

  const int64_t upd = (*store->get_strategy(key, sid))["updated"];
  ASSERT_TRUE(svc->arm("anna", sid, true).ok);  // same updated, alerts now on
  // The stamp matches this time, as arm() leaves `updated` alone. Only the last argument, the
  // alert state the caller read, differs from what is stored, and that is enough to stop the
  // write. The result reports the stored state, on.
  r = apply_synced(*svc, "anna", sid, doc("Hub"), upd, REASON_TAKE, std::nullopt, true, std::nullopt, false);
  EXPECT_EQ(r.updated, 0);
  EXPECT_TRUE(r.armed);
  EXPECT_EQ((*store->get_strategy(key, sid))["name"], "Scalp 2");
}

TEST_F(LocalTest, ApplySyncedSwitchesAlertsOffForErrorsAndNewerVersions) {
  json s = armed("Scalp");
  const std::string sid = s["id"];
  const int64_t old_upd = s["updated"];
  json row = {{"gid", "g1"}, {"base_rev", 3}, {"base_tag", "ab"}, {"base_epoch", "ep"}};
  // The new version has two errors, so it is stored but cannot keep its alerts. The row is written
  // in the same call.
  auto r = apply_synced(*svc, "anna", sid, doc("Scalp", 2), old_upd, REASON_TAKE, row);
  ASSERT_GT(r.updated, 0);
  // The clock has not moved since the save, yet the new stamp must be at least one higher. With an
  // equal stamp a later compare could not tell the two versions apart.
  EXPECT_GE(r.updated, old_upd + 1);
  EXPECT_FALSE(r.armed);
  bool found = false;
  for (const auto& p : r.problems)
    if (p.value("code", "") == "disarmed_invalid") {
      found = true;
      EXPECT_EQ(p["message"],
                "Alerts were switched off: the saved version has 2 errors - fix them and switch Alerts on again.");
    }
  EXPECT_TRUE(found) << r.problems.dump();
  json stored = *store->get_strategy(key, sid);
  EXPECT_EQ(stored["armed"], false);
  EXPECT_EQ(stored["updated"], r.updated);
  EXPECT_EQ(stored["nodes"].size(), 2u);
  EXPECT_TRUE(svc->armed_ids("anna").empty());
  auto backups = store->strategy_backups(key, sid);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["reason"], std::string(REASON_TAKE));
  auto srow = store->sync_row(key, sid);
  ASSERT_TRUE(srow);
  // The row records the stamp this write made, and lossless is 1 because the call left that
  // argument at its default.
  EXPECT_EQ((*srow)["applied_upd"], r.updated);
  EXPECT_EQ((*srow)["lossless"], 1);
  auto events = svc->history("anna", 10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["title"], "Builder: Alerts off for 'Scalp'");
  EXPECT_EQ(events[0]["level"], "warn");
  // Only the exact stamp of sync's own write counts as made by sync; one millisecond less does
  // not.
  EXPECT_TRUE(_by_sync(*svc, "anna", sid, r.updated));
  EXPECT_FALSE(_by_sync(*svc, "anna", sid, r.updated - 1));

  // A failure inside the transaction rolls back backup, text and row together.
  json t = armed("Trend");
  const std::string tid = t["id"];
  // `row` still carries gid g1, which the row of "Scalp" already holds, so this write throws. The
  // checks after it compare the whole strategy, so alerts, stamp and text must all be as before.
  EXPECT_THROW(apply_synced(*svc, "anna", tid, doc("Trend", 2), t["updated"], REASON_TAKE, row), std::exception);
  EXPECT_EQ(*store->get_strategy(key, tid), t);
  EXPECT_TRUE(store->strategy_backups(key, tid).empty());
  EXPECT_FALSE(store->sync_row(key, tid));
  EXPECT_EQ(svc->armed_ids("anna"), std::vector<std::string>{tid});

  // A version that is not lossless here.
  row["gid"] = "g2";
  // With a free gid the write goes through. The document has no errors, so it is the false for
  // lossless alone that switches alerts off.
  r = apply_synced(*svc, "anna", tid, doc("Trend"), t["updated"], REASON_TAKE, row, false);
  ASSERT_GT(r.updated, 0);
  EXPECT_FALSE(r.armed);
  EXPECT_TRUE(has_code(r.problems, "disarmed_newer")) << r.problems.dump();
  EXPECT_EQ((*store->sync_row(key, tid))["lossless"], 0);

  // Alerts off stay off, whatever the version holds; alerts on with a clean version stay on.
  json off = saved(doc("Off"));
  // One error in the version, but there were no alerts to switch off: the write succeeds and the
  // result stays off.
  r = apply_synced(*svc, "anna", off["id"], doc("Off", 1), off["updated"], REASON_TAKE);
  ASSERT_GT(r.updated, 0);
  EXPECT_FALSE(r.armed);
  json on = armed("On");
  r = apply_synced(*svc, "anna", on["id"], doc("On again"), on["updated"], REASON_APPLY);
  ASSERT_GT(r.updated, 0);
  EXPECT_TRUE(r.armed);
  EXPECT_EQ((*store->get_strategy(key, on["id"].get<std::string>()))["armed"], true);
  // The stamp is current, so the throw comes from the document itself, which must be an object.
  EXPECT_THROW(apply_synced(*svc, "anna", on["id"], json::array(), r.updated, REASON_TAKE), std::invalid_argument);
}

TEST_F(LocalTest, AddSyncedAndBranchLocal) {
  json a = armed("Local");
  // "Local" and these 29 make 30 strategies, so the next save, the 31st, is refused.
  for (int i = 0; i < 29; ++i) saved(doc("S" + std::to_string(i)));
  EXPECT_FALSE(svc->save("anna", doc("over")).strategy);  // the user's cap
  const std::string sid = "s_00000000aa";
  // add_synced is not held by that cap: the same account takes a 31st strategy from the hub, under
  // an id the caller chose.
  EXPECT_GT(add_synced(*svc, "anna", doc("From hub"), sid, json{{"gid", "g9"}}), 0);
  // The id is taken, so the second call returns 0 and leaves the first name in place. A malformed
  // id throws instead.
  EXPECT_EQ(add_synced(*svc, "anna", doc("Again"), sid), 0);
  EXPECT_EQ((*store->get_strategy(key, sid))["name"], "From hub");
  EXPECT_EQ((*store->get_strategy(key, sid))["armed"], false);
  EXPECT_THROW(add_synced(*svc, "anna", doc("x"), "bad-id"), std::invalid_argument);

  const std::string aid = a["id"];
  // One millisecond off the stored stamp is enough for a no-op. The next call passes the right
  // stamp and renames the strategy, keeping its id and alerts and leaving a backup.
  EXPECT_EQ(branch_local(*svc, "anna", aid, "Local (this PC)", a["updated"].get<int64_t>() - 1, REASON_COPY), 0);
  const int64_t upd = branch_local(*svc, "anna", aid, "Local (this PC)", a["updated"], REASON_COPY);
  ASSERT_GT(upd, 0);
  json b = *store->get_strategy(key, aid);
  EXPECT_EQ(b["name"], "Local (this PC)");
  EXPECT_EQ(b["armed"], true);
  EXPECT_EQ(svc->armed_ids("anna"), std::vector<std::string>{aid});
  EXPECT_EQ(store->strategy_backups(key, aid)[0]["reason"], std::string(REASON_COPY));
}

TEST_F(LocalTest, TheReadOnlyLockLiftsOnceUnderstood) {
  json s = saved(doc("Newer"));
  const std::string sid = s["id"];
  json newer = s;
  newer["share"] = 1;  // a field this station would change
  // Goes straight to the store, past the service's save, so that the extra field is stored as it
  // is.
  store->put_strategy(key, newer, false);
  store->sync_put(key, sid, json{{"gid", "g1"}, {"base_rev", 1}, {"base_tag", "aa"}, {"lossless", 0}});
  EXPECT_EQ(sync_lock(*svc, "anna", sid), SYNC_LOCK_TEXT);
  auto got = svc->get("anna", sid);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["syncLock"], std::string(SYNC_LOCK_TEXT));
  json edit = newer;
  edit["name"] = "Edited";
  EXPECT_FALSE(svc->save("anna", edit).strategy);

  store->put_strategy(key, s, false);  // now the station reads it without loss
  // The stored text now reads back without loss, so the answer is empty although the row said
  // lossless 0, and the row holds 1 afterwards. From then on the newer text does not bring the
  // lock back.
  EXPECT_EQ(sync_lock(*svc, "anna", sid), "");
  EXPECT_EQ((*store->sync_row(key, sid))["lossless"], 1);
  store->put_strategy(key, newer, false);
  EXPECT_EQ(sync_lock(*svc, "anna", sid), "");  // lifted for good
}

TEST_F(LocalTest, SyncOnAndTheUsersDelete) {
  json s = saved(doc("Synced"));
  const std::string sid = s["id"];
  store->sync_put(key, sid, json{{"gid", "g1"}, {"base_rev", 2}, {"base_tag", "aa"}});
  // Only the boolean true in an object counts as on. The number 1, the string "true" and a state
  // that is an array all read as off, without a throw.
  for (const json& st : {json{{"on", 1}}, json{{"on", "true"}}, json::array({true})}) {
    store->set_meta(key, "sync.state", st);
    EXPECT_FALSE(sync_on(*svc, "anna")) << st.dump();
  }
  store->set_meta(key, "sync.state", json{{"on", true}});
  EXPECT_TRUE(sync_on(*svc, "anna"));
  // The strategy goes but its row stays, marked gone, so the link to the hub's copy outlives the
  // delete.
  ASSERT_TRUE(svc->delete_strategy("anna", sid));
  auto row = store->sync_row(key, sid);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["gone"], 1);
}

TEST_F(LocalTest, VersionsCopyAndUnsaved) {
  json s = saved(doc("Scalp"));
  const std::string sid = s["id"];
  ASSERT_GT(apply_synced(*svc, "anna", sid, doc("Hub"), s["updated"], REASON_TAKE).updated, 0);
  json v = versions(*svc, "anna", sid);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["reason"], std::string(REASON_TAKE));
  EXPECT_FALSE(v[0].contains("payload"));
  // Null means that this user has no such strategy, which differs from an empty list for one
  // without backups.
  EXPECT_TRUE(versions(*svc, "bob", sid).is_null());
  EXPECT_TRUE(versions(*svc, "anna", "s_ffffffffff").is_null());

  // The copy is named after the backup, "Scalp", not after the current "Hub". It is a strategy of
  // its own, with a new id and alerts off.
  auto copy = copy_version(*svc, "anna", sid, v[0]["id"]);
  ASSERT_TRUE(copy.strategy) << copy.problems.dump();
  EXPECT_EQ((*copy.strategy)["name"], "Scalp (older version)");
  EXPECT_EQ((*copy.strategy)["armed"], false);
  EXPECT_NE((*copy.strategy)["id"], sid);
  auto missing = copy_version(*svc, "anna", sid, 999);
  EXPECT_FALSE(missing.strategy);
  EXPECT_EQ(missing.problems[0]["message"], "Unknown older version.");
  EXPECT_EQ(copy_version(*svc, "bob", sid, v[0]["id"]).problems[0]["message"], "Unknown strategy.");

  json big = doc("Big  window   name");
  // 1536 KB of notes, well over the limit of 1024 KB.
  big["notes"] = std::string(1536 * 1024, 'x');
  json r = keep_unsaved(*svc, "anna", sid, big);
  EXPECT_EQ(r["code"], "too_big");
  EXPECT_EQ(r["error"], "the window's version is larger than 1024 KB");
  json nan = doc("NaN");
  // JSON has no NaN, and the library would dump it as null, so the value must be refused rather
  // than stored changed.
  nan["x"] = std::numeric_limits<double>::quiet_NaN();
  r = keep_unsaved(*svc, "anna", sid, nan);
  EXPECT_EQ(r["code"], "bad_request");
  EXPECT_EQ(r["error"], "the strategy is not valid JSON");
  EXPECT_EQ(keep_unsaved(*svc, "anna", sid, json::array())["error"], "strategy must be an object");
  EXPECT_EQ(keep_unsaved(*svc, "bob", sid, doc("x"))["code"], "not_found");
  // The window's version is tidied on the way in: runs of spaces in the name become one, the stamp
  // "12" becomes the number 12, and the payload loses `armed` and gains the strategy's id.
  json win = doc("Win   dow");
  win["updated"] = "12";
  win["armed"] = true;
  r = keep_unsaved(*svc, "anna", sid, win);
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto b = store->strategy_backup(key, sid, r["id"]);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["reason"], std::string(UNSAVED_REASON));
  EXPECT_EQ((*b)["name"], "Win dow");
  EXPECT_EQ((*b)["updated"], 12);
  json text = json::parse((*b)["payload"].get<std::string>());
  EXPECT_FALSE(text.contains("armed"));
  EXPECT_EQ(text["id"], sid);
  EXPECT_EQ((*store->get_strategy(key, sid))["name"], "Hub");  // never overwritten
}

}  // namespace
}  // namespace qzv::strategy_sync
