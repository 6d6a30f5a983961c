// Strategy sync in the real binary: the sweep of old whole-file backups at
// start-up, and a shutdown while the account hub holds the login round's call.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "sync/builder_sync.hpp"
#include "testing/fake_hub.hpp"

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

}  // namespace

TEST(SyncStation, ShutdownEndsWhileTheHubHoldsTheLoginRoundAndStartUpSweepsOldBackups) {
  qzv::testing::FakeHub hub;
  hub.add_account(USER, PASSWORD, 1000);
  hub.start();
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}});
  const fs::path data = tree.data_dir();
  fs::create_directories(data);

  // builder.sqlite with one strategy and sync on for this PC: the device key is
  // wrapped with the K that the sign-in will derive from the hub's salt, the
  // password and the device identifier the server is started with.
  {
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
