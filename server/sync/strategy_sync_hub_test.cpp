// The stateful fake account hub that strategy sync tests run against: keys per
// account and device, heads, paged pulls, pushes with their refusals, the trash,
// restore, off and wipe, and the faults it can be told to make.
#include <gtest/gtest.h>

#include <chrono>

#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "platform/crypto.hpp"
#include "sync/builder_sync.hpp"
#include "core/config.hpp"
#include "sync/strategy_sync.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_trickle.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::strategy_sync {
namespace {

using auth::HubClient;
using auth::HubError;
using testing::FakeHub;

// Each test gets a fresh fake hub with one account, a client pointed at it and a key already
// issued for device dev-a. The requests a test builds start from env, so swapping env["key"]
// changes who the hub thinks is calling.
struct HubTest : ::testing::Test {
  FakeHub hub;
  std::unique_ptr<HubClient> client;
  json env;
  int64_t now = 1'800'000'000'000;

  void SetUp() override {
    hub.add_account("anna", "pw", 1000);
    hub.start();
    // The hub reads now through this pointer whenever it needs the time, so the times it reports
    // can be compared exactly with the fixture's own value.
    hub.sync_clock([this] { return now; });
    client = std::make_unique<HubClient>(hub.base_url(), 5.0);
    env = json{{"user", "anna"}, {"hwid", "dev-a"}, {"key", hub.issue_sync_key("anna", "dev-a")}};
  }
  // Fields in extra are copied over the identity in env, so a test can replace user, hwid or key
  // for one call by passing that name.
  json call(const std::string& route, json extra = json::object()) {
    json body = env;
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return client->sync_call(route, body);
  }
  // The body travels as canonical text, not as an object, and the hash is taken over that same
  // text. A null base announces a strategy the hub does not have yet; a later version must name
  // the head it was built on.
  static json put(const std::string& gid, const json& body, json base = nullptr) {
    const std::string text = builder_sync::canonical_text(body);
    return json{{"gid", gid}, {"base", base}, {"op", "put"}, {"hash", crypto::sha256_hex(text)}, {"body", text}};
  }
  // A call that returns counts as 200; otherwise the status comes from the HubError. Other
  // exceptions escape and fail the test.
  int status_of(const std::string& route, json extra = json::object()) {
    try {
      call(route, std::move(extra));
      return 200;
    } catch (const HubError& e) {
      return e.status;
    }
  }
};

TEST_F(HubTest, PushHeadsAndPulls) {
  json r = call("push", {{"items", json::array({put("s_00000000a1", {{"name", "A"}}),
                                                put("s_00000000a2", {{"name", "B"}})})}});
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["status"], "ok");
  EXPECT_EQ(r["results"][0]["rev"], 1);
  EXPECT_FALSE(r["results"][0].contains("hash"));
  // The pair of rev and tag names one exact version. It is kept here and used twice below: once
  // while it is still the head, once when it is stale.
  const json base = {{"rev", 1}, {"tag", r["results"][0]["tag"]}};

  json h = call("heads");
  EXPECT_EQ(h["seq"], 2);
  EXPECT_EQ(h["live"], 2);
  EXPECT_EQ(h["limit"], 30);
  EXPECT_EQ(h["items"].size(), 2u);
  EXPECT_FALSE(h["items"][0].contains("body"));

  // A second version on the base, then a stale base is a conflict.
  r = call("push", {{"items", json::array({put("s_00000000a1", {{"name", "A2"}}, base)})}});
  EXPECT_EQ(r["results"][0]["status"], "ok");
  EXPECT_EQ(r["results"][0]["rev"], 2);
  // Each earlier version is listed as a [rev, tag] pair, so after the second push the history
  // holds just [1, first tag].
  EXPECT_EQ(r["results"][0]["hist"], json::array({json::array({1, base["tag"]})}));
  r = call("push", {{"items", json::array({put("s_00000000a1", {{"name", "A3"}}, base)})}});
  EXPECT_EQ(r["results"][0]["status"], "conflict");

  // The two first pushes took sequence 1 and 2, and the new version of a1 moved it to 3. With one
  // item a page, the pull from 0 therefore brings a2 and the cursor 2, and the pull from 2 brings
  // a1 with its newest text.
  hub.sync_set_page_size(1);
  json p = call("pull", {{"since", 0}});
  EXPECT_EQ(p["items"].size(), 1u);
  EXPECT_EQ(p["more"], true);
  EXPECT_EQ(builder_sync::next_cursor(p, 0), 2);
  p = call("pull", {{"since", 2}});
  EXPECT_EQ(p["more"], false);
  EXPECT_EQ(p["items"][0]["body"], builder_sync::canonical_text({{"name", "A2"}}));
  // An id the hub does not know is left out of the answer and does not fail the pull.
  p = call("pull", {{"gids", json::array({"s_00000000a2", "s_00000000ff"})}});
  ASSERT_EQ(p["items"].size(), 1u);
  EXPECT_EQ(p["items"][0]["gid"], "s_00000000a2");
}

TEST_F(HubTest, PushRefusals) {
  json list_base = put("s_00000000b1", {{"name", "x"}});
  // A base has to be null or an object with rev and tag; a list with the same kind of values is
  // refused.
  list_base["base"] = json::array({1, "aa"});
  json not_canonical = put("s_00000000b2", {{"name", "x"}});
  not_canonical["body"] = "{ \"name\": \"x\" }";
  // The hash matches the spaced text, so the only thing wrong with this item is that its text is
  // not canonical.
  not_canonical["hash"] = crypto::sha256_hex("{ \"name\": \"x\" }");
  json wrong_hash = put("s_00000000b3", {{"name", "x"}});
  wrong_hash["hash"] = std::string(64, '0');
  json big = put("s_00000000b4", {{"name", std::string(600000, 'x')}});
  // The items are judged one by one and answered in the order sent, so a refused item does not
  // keep the next from getting its own status.
  json r = call("push", {{"items", json::array({list_base, not_canonical, wrong_hash, big,
                                                put("bad", {{"name", "x"}})})}});
  std::vector<std::string> got;
  for (const auto& x : r["results"]) got.push_back(x["status"]);
  EXPECT_EQ(got, (std::vector<std::string>{"bad", "bad", "bad", "too_big", "bad"}));

  // Nothing above was stored, so c1 takes the account's only place and c2 is the one over the
  // limit.
  hub.sync_set_limit("anna", 1);
  r = call("push", {{"items", json::array({put("s_00000000c1", {{"name", "1"}}), put("s_00000000c2", {{"name", "2"}})})}});
  EXPECT_EQ(r["results"][1]["status"], "limit");
  // The count limit goes back up first, so that the refusal of c3 can only come from the small
  // budget.
  hub.sync_set_limit("anna", 30);
  hub.sync_set_budget("anna", 10);
  r = call("push", {{"items", json::array({put("s_00000000c3", {{"name", "3"}})})}});
  EXPECT_EQ(r["results"][0]["status"], "budget");

  // Two items go out and one result comes back. The budget of 10 still applies, so only the number
  // of results is checked.
  hub.sync_short_results();
  r = call("push", {{"items", json::array({put("s_00000000c4", {{"name", "4"}}), put("s_00000000c5", {{"name", "5"}})})}});
  EXPECT_EQ(r["results"].size(), 1u);
  // The client hands on an ok of 1 or "true" unchanged, which lets tests check that callers insist
  // on a real true.
  hub.sync_odd_ok("heads", 1);
  EXPECT_EQ(call("heads")["ok"], 1);
  hub.sync_odd_ok("heads", "true");
  EXPECT_EQ(call("heads")["ok"], "true");
}

TEST_F(HubTest, TrashRestoreOffAndKeys) {
  json r = call("push", {{"items", json::array({put("s_00000000d1", {{"name", "Gone"}})})}});
  json base = {{"rev", 1}, {"tag", r["results"][0]["tag"]}};
  r = call("push", {{"items", json::array({json{{"gid", "s_00000000d1"}, {"base", base}, {"op", "delete"}}})}});
  EXPECT_EQ(r["results"][0]["status"], "ok");
  json t = call("trash");
  ASSERT_EQ(t["items"].size(), 1u);
  EXPECT_EQ(t["items"][0]["name"], "Gone");
  EXPECT_EQ(t["items"][0]["deletedAt"], now);
  // The trash keeps an item for 30 days, here 2,592,000,000 ms after now. That product does not
  // fit in 32 bits, hence the int64_t.
  EXPECT_EQ(t["items"][0]["until"], now + int64_t{30} * 86400000);
  json back = call("restore", {{"gid", "s_00000000d1"}});
  // The put was revision 1 and the delete 2, so restoring makes revision 3 and does not bring back
  // the old number.
  EXPECT_EQ(back["rev"], 3);
  EXPECT_TRUE(call("trash")["items"].empty());

  // Another hub head between a round's pull and its push: the push conflicts.
  json head = hub.sync_put("anna", "s_00000000d1", builder_sync::canonical_text({{"name", "Other PC"}}));
  r = call("push", {{"items", json::array({put("s_00000000d1", {{"name", "Mine"}},
                                               {{"rev", back["rev"]}, {"tag", back["tag"]}})})}});
  EXPECT_EQ(r["results"][0]["status"], "conflict");
  EXPECT_EQ(head["rev"], 4);

  // Another device, another key; off revokes only the caller's.
  json other = {{"user", "anna"}, {"hwid", "dev-b"}, {"key", env["key"]}};
  EXPECT_THROW(client->sync_call("heads", other), HubError);
  call("off");
  EXPECT_EQ(status_of("heads"), 401);
  EXPECT_FALSE(hub.sync_key_of("anna", "dev-a"));

  // The key before this one was revoked, so a fresh one is needed to show that the password change
  // by itself ends a working key.
  env["key"] = hub.issue_sync_key("anna", "dev-a");
  hub.set_password("anna", "pw2", true);
  EXPECT_EQ(status_of("heads"), 401);

  env["key"] = hub.issue_sync_key("anna", "dev-a");
  hub.sync_new_epoch("anna");
  // The call still succeeds with the key issued before the change, so a new epoch alone does not
  // revoke keys.
  EXPECT_EQ(call("heads")["epoch"], "ep2");
  hub.sync_set_seq("anna", 1);
  EXPECT_EQ(call("heads")["seq"], 1);
}

TEST_F(HubTest, KeyAndWipeThroughTheSignInManager) {
  // The proof routes: sync/key issues a key for the device, wipe empties the
  // account under a new epoch and revokes the keys.
  config::Settings settings;
  settings.set("qzv_hub_url", hub.base_url());
  testing::TempDir dir("qzv-hubkey");
  auth::AuthManager am(settings, dir.path(), std::make_shared<const HubClient>(hub.base_url()),
                       std::make_shared<const HubClient>(hub.base_url()), [this] { return now; });
  ASSERT_TRUE(am.login("anna", "pw").ok);
  json k = am.sync_key("anna", "pw");
  ASSERT_EQ(k["ok"], true) << k.dump();
  EXPECT_EQ(k["limits"], json({{"push", 20}}));
  EXPECT_EQ(k["epoch"], "ep1");
  // This push and the heads call after the wipe use the fixture's key in env, not the one returned
  // in k.
  call("push", {{"items", json::array({put("s_00000000e1", {{"name", "E"}})})}});
  json w = am.sync_wipe("anna", "pw");
  EXPECT_EQ(w, json({{"ok", true}, {"epoch", "ep2"}}));
  EXPECT_TRUE(hub.sync_entries("anna").empty());
  EXPECT_EQ(status_of("heads"), 401);
  hub.sync_wipe_pending(true);
  // A pending wipe is also ok, but its epoch is null, so a caller has to look at pending before it
  // uses the epoch.
  EXPECT_EQ(am.sync_wipe("anna", "pw"), json({{"ok", true}, {"pending", true}, {"epoch", nullptr}}));
}

TEST_F(HubTest, OnlyA200AnswersASyncRouteWhileSignInTakesAny2xx) {
  for (int status : {201, 202, 204}) {
    hub.script("sync/heads", FakeHub::reply(status, R"({"ok": true, "epoch": "ep1", "seq": 0, "items": []})"));
    try {
      call("heads");
      ADD_FAILURE() << "HTTP " << status << " was taken as an answer";
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind, HubError::Kind::http) << status;
      EXPECT_EQ(e.status, status);
      // The round reads it as a refusal of the hub ("bad"), never as its answer.
      try {
        // classify returns an exception pointer; throwing it again is how the test learns its
        // type.
        std::rethrow_exception(classify(e));
      } catch (const HubRefused& r) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.code, "bad");
      } catch (...) {
        ADD_FAILURE() << "HTTP " << status << " is no refusal";
      }
    }
  }
  hub.script("challenge", FakeHub::reply(202, R"({"nonce": "bm9uY2U", "salt": "c2FsdA", "iterations": 1000})"));
  EXPECT_EQ(client->challenge("anna").nonce, "bm9uY2U");
}

TEST_F(HubTest, ASyncCallEndsAtTheClientsTimeOutHoweverTheAnswerTrickles) {
  testing::HubFront front(hub.port());
  front.start();
  // A byte every 100 ms never lets the wait for a byte run out; the whole answer
  // would take half a minute.
  front.trickle("sync/heads", std::chrono::milliseconds(100));
  HubClient slow(front.base_url(), 1.0);
  const auto began = std::chrono::steady_clock::now();
  try {
    slow.sync_call("heads", env);
    ADD_FAILURE() << "the trickled answer was waited for";
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind, HubError::Kind::network);
    EXPECT_EQ(e.kind_name, "timeout");
  }
  // Ten seconds leaves a slow machine plenty of room over the one second time-out, yet stays far
  // below the half minute the whole answer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // One request means that the client did not try again after the time-out.
  EXPECT_EQ(front.count("sync/heads"), 1u);
  // The same route answered at once passes the front whole.
  front.pass("sync/heads");
  EXPECT_EQ(slow.sync_call("heads", env)["ok"], true);
}

}  // namespace
}  // namespace qzv::strategy_sync
