// Strategy sync in the real binary: the sweep of old whole-file backups at
// start-up, a shutdown while the account hub holds the login round's call or a
// round that the Sync tab started, and a hub that trickles its answers.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "sync/builder_sync.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_trickle.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

const std::string USER = "Trader One";
const std::string PASSWORD = "pw-123";
const std::string HWID = "0123456789abcdef0123456789abcdef";

void touch(const fs::path& p, int days_old) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
}

// builder.sqlite with one strategy and sync on for this PC: the device key is
// wrapped with the K that the sign-in will derive from the hub's salt, the
// password and the device identifier the server is started with.
void sync_on(qzv::testing::FakeHub& hub, const fs::path& data) {
  qzv::auth::HubClient client(hub.base_url(), 5.0);
  const qzv::auth::Challenge ch = client.challenge(USER);
  const std::string derived = qzv::auth::derive_key(PASSWORD, ch.salt, ch.iterations);
  const std::string account = qzv::user_key::user_key(USER);
  const std::string k = qzv::sync_wire::wrap_secret(derived, account, HWID);
  const std::string device = qzv::sync_wire::unb64(hub.issue_sync_key(USER, HWID), 32);
  qzv::builder_store::BuilderStore store(data / "builder.sqlite");
  store.put_strategy(account,
                     json{{"id", "s_00000000a1"}, {"name", "Scalp"}, {"root", "NQ"}, {"tf", "5m"},
                          {"nodes", json::array()}, {"links", json::array()}, {"created", 1}, {"updated", 1}},
                     false);
  store.set_meta(account, "sync.key", qzv::builder_sync::wrap_key(device, k).to_json());
  store.set_meta(account, "sync.state", json{{"on", true}, {"hwid", HWID}, {"epoch", ""}, {"cursor", 0}});
  store.close();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A station signed in as USER whose hub is reached through a slow front.
struct SlowHubStation {
  qzv::testing::FakeHub hub;
  std::unique_ptr<qzv::testing::HubFront> front;
  StationTree tree;
  ServerProcess p;
  std::string cookie;

  void start() {
    hub.add_account(USER, PASSWORD, 1000);
    hub.start();
    front = std::make_unique<qzv::testing::HubFront>(hub.port());
    front->start();
    tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", front->base_url()}});
    fs::create_directories(tree.data_dir());
    sync_on(hub, tree.data_dir());
  }
  bool serve() { return p.serve(tree, {{"QZV_TEST_HWID", HWID}}); }
  bool sign_in() {
    const SignIn in = qzv::e2e::sign_in(tree.http_port(), USER, PASSWORD);
    cookie = in.cookie;
    return in.reply.status == 200 && !cookie.empty();
  }
  std::vector<std::pair<std::string, std::string>> headers() const {
    auto h = JSON_TYPE;
    h.push_back({"Cookie", cookie});
    return h;
  }
  json get(const std::string& target) const {
    return json::parse(http_get(tree.http_port(), target, {{"Cookie", cookie}}).body, nullptr, false);
  }
  std::string chip() const {
    const json s = get("/api/builder/status");
    return s.is_object() && s.contains("sync") ? s["sync"].value("state", "") : "";
  }
  // One Sync-tab operation; a kept-alive client that waits up to 90 s for it.
  HttpReply op(const std::string& name) const {
    KeptAliveClient c(tree.http_port(), 90);
    return c.request("POST", "/api/builder/sync", headers(), json{{"op", name}}.dump());
  }
  // The login round (10 s after the sign-in) has ended.
  bool last_round_done() const {
    return eventually([&] {
      const json v = get("/api/builder/sync");
      return v.is_object() && v["last"].is_object() && v["last"].value("at", int64_t{0}) > 0;
    }, std::chrono::seconds(60));
  }
  ~SlowHubStation() {
    if (front) front->stop();
  }
};

std::string integrity(const fs::path& db) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  return d.execAndGet("PRAGMA integrity_check").getString();
}

}  // namespace

TEST(SyncStation, ShutdownEndsWhileTheHubHoldsTheLoginRoundAndStartUpSweepsOldBackups) {
  qzv::testing::FakeHub hub;
  hub.add_account(USER, PASSWORD, 1000);
  hub.start();
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}});
  const fs::path data = tree.data_dir();
  fs::create_directories(data);

  sync_on(hub, data);
  touch(data / "builder_before_sync_20260101-120000.sqlite", 15);
  touch(data / "builder_before_sync_20260103-120000.sqlite", 13);
  touch(data / "builder_before_sync_x.txt", 20);
  fs::create_directory(data / "builder_before_sync_d.sqlite");

  // The login round's first call gets no answer before the server has ended
  // (the hub client waits up to 30 s).
  hub.script("sync/heads", qzv::testing::FakeHub::hang(std::chrono::seconds(25)));
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"QZV_TEST_HWID", HWID}})) << p.err();
  EXPECT_TRUE(eventually([&] { return !fs::exists(data / "builder_before_sync_20260101-120000.sqlite"); }));
  for (const char* kept : {"builder_before_sync_20260103-120000.sqlite", "builder_before_sync_x.txt",
                           "builder_before_sync_d.sqlite"})
    EXPECT_TRUE(fs::exists(data / kept)) << kept;

  const int port = tree.http_port();
  auto ok = http_request(port, "POST", "/api/qzv/login", {{"Content-Type", "application/json"}},
                         json{{"user", USER}, {"password", PASSWORD}, {"accept_legal", true}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The login round is due 10 s after the sign-in; the watch looks every 5 s.
  ASSERT_TRUE(eventually([&] { return hub.count("sync/heads") > 0; }, std::chrono::seconds(40))) << p.err();
  const auto heads = hub.last("sync/heads");
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->json_body.value("hwid", ""), HWID);

  p.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0) << p.err();
  // Not a speed target: the server must not have waited for the hub to let go of
  // the call (the hang ends 25 s after it began), the close ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
  EXPECT_EQ(p.err().find("terminate called"), std::string::npos) << p.err();
}

// "Sync now" waits for a round whose hub call gets no answer: the stop reaches the
// round first, the request answers, and the station ends at once.
TEST(SyncStation, ShutdownEndsWhileASyncNowRoundWaitsOnASilentHub) {
  SlowHubStation st;
  st.start();
  ASSERT_TRUE(st.serve()) << st.p.err();
  ASSERT_TRUE(st.sign_in());
  // The login round (10 s after the sign-in) passes the front and ends.
  ASSERT_TRUE(st.last_round_done()) << st.get("/api/builder/sync").dump() << st.p.err();
  const size_t heads = st.front->count("sync/heads");
  st.front->silent("sync/heads");
  HttpReply now;
  std::thread request([&] { now = st.op("now"); });
  ASSERT_TRUE(eventually([&] { return st.front->count("sync/heads") > heads; })) << st.p.err();

  st.p.signal(SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  const std::optional<int> code = st.p.wait_exit(std::chrono::seconds(60));
  const double exit_s = seconds_since(signalled);
  request.join();
  std::printf("[figures] silent hub, Sync now, SIGINT: exit after %.2f s; load %s\n", exit_s, load_average().c_str());
  EXPECT_EQ(code, 0) << st.p.err();
  EXPECT_LT(exit_s, 10.0);
  // The waiting request got the answer of a round that stopped.
  ASSERT_EQ(now.status, 200) << now.body;
  const json r = json::parse(now.body, nullptr, false);
  EXPECT_EQ(r.value("kind", ""), "abort") << now.body;
  EXPECT_EQ(r.value("text", ""), "the station is shutting down");
  EXPECT_EQ(integrity(st.tree.data_dir() / "builder.sqlite"), "ok");
  EXPECT_EQ(st.p.err().find("terminate called"), std::string::npos) << st.p.err();
}

// A hub that answers one byte every 5 s: the round ends as a "net" pause at the
// call's deadline (the client's 30 s), the chip leaves "syncing", and "Turn off"
// during the next such round is taken at once.
TEST(SyncStation, ATricklingHubEndsTheRoundWithinItsBoundsAndTurnOffIsTaken) {
  SlowHubStation st;
  st.start();
  st.front->trickle("sync/heads", std::chrono::seconds(5));
  ASSERT_TRUE(st.serve()) << st.p.err();
  ASSERT_TRUE(st.sign_in());
  ASSERT_TRUE(eventually([&] { return st.front->count("sync/heads") > 0; }, std::chrono::seconds(60)))
      << st.p.err();
  const auto round_began = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return st.chip() == "syncing"; }, std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] {
    const json v = st.get("/api/builder/sync");
    return v.is_object() && v["state"].value("code", "") == "net";
  }, std::chrono::seconds(150))) << st.p.err();
  const double round_s = seconds_since(round_began);
  // The state is written just before the round lets go of the account.
  EXPECT_TRUE(eventually([&] { return st.chip() == "paused"; }, std::chrono::seconds(5))) << st.chip();
  std::printf("[figures] trickling hub (1 byte / 5 s): the login round ended after %.1f s as a net pause; load %s\n",
              round_s, load_average().c_str());
  // Budget 90 s plus one client time-out at the most; here the first call's own 30 s.
  EXPECT_LT(round_s, 90.0 + 30.0 + 10.0);

  // "Sync now" starts the next such round; "Turn off" stops it and is taken.
  const size_t heads = st.front->count("sync/heads");
  HttpReply now;
  std::thread request([&] { now = st.op("now"); });
  ASSERT_TRUE(eventually([&] { return st.front->count("sync/heads") > heads; })) << st.p.err();
  const auto off_asked = std::chrono::steady_clock::now();
  const HttpReply off = st.op("off");
  const double off_s = seconds_since(off_asked);
  request.join();
  std::printf("[figures] trickling hub: Turn off during a round answered after %.2f s; load %s\n", off_s,
              load_average().c_str());
  ASSERT_EQ(off.status, 200) << off.body;
  const json o = json::parse(off.body, nullptr, false);
  EXPECT_EQ(o.value("ok", false), true) << off.body;
  EXPECT_EQ(o.value("hub", json()), json(true)) << off.body;
  EXPECT_LT(off_s, 15.0);
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(json::parse(now.body, nullptr, false).value("kind", ""), "abort") << now.body;
  EXPECT_EQ(st.chip(), "off");

  st.p.signal(SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(st.p.wait_exit(std::chrono::seconds(30)), 0) << st.p.err();
  std::printf("[figures] trickling hub: exit %.2f s after SIGINT\n", seconds_since(signalled));
}

// A hub that answers oddly once: a page that says "more" and brings nothing ends
// the change round as a pause that says so (asked once, not again and again), and
// a push result for another id is not taken; after two more rounds the station
// and the hub hold each strategy exactly once.
TEST(SyncStation, OddHubAnswersNeitherLoopNorDuplicate) {
  SlowHubStation st;
  st.start();
  ASSERT_TRUE(st.serve()) << st.p.err();
  ASSERT_TRUE(st.sign_in());
  ASSERT_TRUE(st.last_round_done()) << st.p.err();

  st.hub.sync_after("pull", [](json& answer) {
    answer["items"] = json::array();
    answer["more"] = true;
  });
  const size_t pulls = st.hub.count("sync/pull");
  const json trend = {{"name", "Trend"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()},
                      {"links", json::array()}};
  const HttpReply saved = http_request(st.tree.http_port(), "POST", "/api/builder/strategies", st.headers(),
                                       json{{"strategy", trend}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto saved_at = std::chrono::steady_clock::now();
  // The change round comes after 25 s of quiet.
  ASSERT_TRUE(eventually([&] {
    const json v = st.get("/api/builder/sync");
    return v.is_object() && v["state"].value("code", "") == "net";
  }, std::chrono::seconds(90))) << st.p.err();
  const double paused_s = seconds_since(saved_at);
  const json v = st.get("/api/builder/sync");
  std::printf("[figures] odd page (more, no items): the change round paused %.1f s after the save; load %s\n",
              paused_s, load_average().c_str());
  EXPECT_EQ(v["state"].value("text", ""),
            "The hub answered oddly - sync tries again in 60 s. Your strategies on this PC are unchanged.");
  EXPECT_EQ(st.hub.count("sync/pull"), pulls + 1);
  // The state is written just before the round lets go of the account.
  EXPECT_TRUE(eventually([&] { return st.chip() == "paused"; }, std::chrono::seconds(5))) << st.chip();

  // The next push answers with another id once.
  st.hub.sync_after("push", [](json& answer) {
    for (auto& r : answer["results"]) r["gid"] = "s_0000000fff";
  });
  for (int i = 0; i < 3; ++i) {
    const HttpReply now = st.op("now");
    ASSERT_EQ(now.status, 200) << now.body;
    EXPECT_EQ(json::parse(now.body, nullptr, false).value("kind", ""), "done") << now.body;
  }
  EXPECT_NE(st.get("/api/builder/sync").dump().find("The hub answered oddly to a send"), std::string::npos);
  const json list = st.get("/api/builder/strategies");
  std::map<std::string, int> names;
  for (const auto& s : list.value("strategies", json::array())) ++names[s.value("name", "")];
  EXPECT_EQ(names, (std::map<std::string, int>{{"Scalp", 1}, {"Trend", 1}})) << list.dump();
  int live = 0;
  const json entries = st.hub.sync_entries(USER);
  for (const auto& [gid, e] : entries.items()) live += !e["deleted"].get<bool>();
  EXPECT_EQ(live, 2);
  st.p.signal(SIGINT);
  EXPECT_EQ(st.p.wait_exit(std::chrono::seconds(30)), 0) << st.p.err();
}
