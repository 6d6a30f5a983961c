/*
 * Checks how the update channel is stored, looked up at the hubs, cached and configured. The
 * storage tests pass one file path to save_choice and state, so what the first writes is what the
 * second must report. The probe tests send real requests to fake hubs on loopback and compare the
 * JSON answer, in which a failure is data and not an exception. The cache tests swap the network
 * for a counting function and, where ageing matters, the clock for a plain number. The last test
 * covers where the hub list comes from.
 */
#include "setup/update_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/auth.hpp"
#include "core/config.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"
#include "testing/seam/test_seam.hpp"

namespace qzv::update_channel {
namespace {

using qzv::testing::FakeHub;
using qzv::testing::TempDir;

TEST(UpdateChannelState, MissingFileIsLatestAndNotStored) {
  TempDir dir("qzv-upd");
  // With no file the answer is still "latest"; stored=false is what tells this default from a
  // saved "latest".
  json s = state(dir / "update_channel");
  EXPECT_EQ(s, json({{"ok", true},
                     {"channel", "latest"},
                     {"stored", false},
                     {"installed", std::string(config::QZV_VERSION)},
                     {"appliesAt", "next start"}}));
}

TEST(UpdateChannelState, SavingWritesExactlyTheWordAndRefusesOthersUntouched) {
  TempDir dir("qzv-upd");
  auto file = dir / "update_channel";
  SaveResult ok = save_choice("stable", file);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(qzv::testing::read_file(file), "stable");
  EXPECT_EQ(state(file)["channel"], "stable");
  EXPECT_EQ(state(file)["stored"], true);

  // The words are matched exactly: wrong case, an unknown word, an empty one and a leading blank
  // are refused, not repaired. Reading the file after each refusal shows that it was not emptied
  // or rewritten before the check.
  for (const char* bad : {"Stable", "beta", "", " latest"}) {
    SaveResult r = save_choice(bad, file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, TXT_BAD_CHANNEL) << bad;
    EXPECT_EQ(qzv::testing::read_file(file), "stable");
  }
  ASSERT_TRUE(save_choice("latest", file).ok);
  EXPECT_EQ(qzv::testing::read_file(file), "latest");
}

TEST(UpdateChannelState, AFailedWriteNamesItsKindAndKeepsTheOldChoice) {
  TempDir dir("qzv-upd");
  // A regular file in the place of a folder makes the write fail whatever rights the test runs
  // with, which removed permissions would not do for root.
  qzv::testing::write_file(dir / "blocker", "a file where a folder should be");
  SaveResult r = save_choice("stable", dir / "blocker" / "update_channel");
  EXPECT_FALSE(r.ok);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error.rfind("the choice could not be saved (", 0), 0u) << r.error;
  EXPECT_EQ(r.error.back(), ')');
  EXPECT_EQ(r.error.find("/"), std::string::npos) << "only the kind, not the whole sentence: " << r.error;
}

// ---------------------------------------------------------------------------
// The probe against fake hubs on loopback.

struct ProbeHubsTest : ::testing::Test {
  FakeHub a, b;
  std::map<std::string, int> asked;  // url -> calls
  std::mutex mu;
  ReleaseGet counting;

  void SetUp() override {
    a.start();
    b.start();
    // The lock covers only the counter and is released before the request, so a slow hub does not
    // hold up other callers. The count goes up before release_get, so a call that throws is
    // counted too.
    counting = [this](const std::string& url) {
      {
        std::lock_guard lock(mu);
        ++asked[url];
      }
      return release_get(url);
    };
  }
  // A loopback address where nothing listens.
  static std::string dead_hub() {
    // Starting a hub first yields a port that was free; once it is stopped, a connection there is
    // refused at once and needs no timeout. The address is read while the hub still runs.
    FakeHub gone;
    gone.start();
    std::string url = gone.base_url();
    gone.stop();
    return url;
  }
};

TEST_F(ProbeHubsTest, BothChannelsFromTheFirstHubWithTheStationsHeaders) {
  a.set_version("1.9.200", "1.9.150");
  // The trailing slash must be gone from the "hub" value expected below.
  json p = probe_hubs({a.base_url() + "/", b.base_url()});
  EXPECT_EQ(p, json({{"ok", true},
                     {"latest", "1.9.200"},
                     {"stable", "1.9.150"},
                     {"stableState", "marked"},
                     {"hub", a.base_url()}}));
  auto call = a.last("version/stable");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->user_agent, "qzv/" + std::string(config::QZV_VERSION));
  EXPECT_EQ(call->accept, "application/json");
  EXPECT_EQ(b.count("version"), 0u);
}

TEST_F(ProbeHubsTest, AnUnreachableHubIsAskedOnceAndTheNextAnswersBoth) {
  std::string dead = dead_hub();
  b.set_version("2.0.0", "1.9.0");
  json p = probe_hubs({dead, b.base_url()}, counting);
  EXPECT_EQ(p, json({{"ok", true},
                     {"latest", "2.0.0"},
                     {"stable", "1.9.0"},
                     {"stableState", "marked"},
                     {"hub", b.base_url()}}));
  EXPECT_EQ(asked[dead + "/api/v1/version"], 1);
  // The failed connection on the first path rules this hub out for the second one as well. A url
  // never asked has no entry, and operator[] then yields 0.
  EXPECT_EQ(asked[dead + "/api/v1/version/stable"], 0);
}

TEST_F(ProbeHubsTest, A404OnStableWalksOnToA204FromTheSecondHub) {
  a.set_version("1.9.200", std::nullopt);
  // A 404 means the hub does not offer the stable path, so the next hub is asked; a 204 is a real
  // answer, "none marked", and ends the walk.
  a.script("version/stable", FakeHub::reply(404, R"({"detail":"Not Found"})"));
  b.set_version("1.9.200", std::nullopt);  // 204 on stable
  json p = probe_hubs({a.base_url(), b.base_url()});
  // stableHub appears because stable was answered by another hub than latest.
  EXPECT_EQ(p, json({{"ok", true},
                     {"latest", "1.9.200"},
                     {"stable", nullptr},
                     {"stableState", "none"},
                     {"hub", a.base_url()},
                     {"stableHub", b.base_url()}}));
}

TEST_F(ProbeHubsTest, EveryHubAnswering404OnStableIsUnsupported) {
  for (FakeHub* h : {&a, &b}) {
    h->set_version("1.0.0", std::nullopt);
    auto s = FakeHub::reply(404, "{}");
    s.always = true;
    h->script("version/stable", s);
  }
  json p = probe_hubs({a.base_url(), b.base_url()});
  EXPECT_EQ(p["stableState"], "unsupported");
  EXPECT_EQ(p["stable"], nullptr);
  EXPECT_EQ(p["latest"], "1.0.0");
  EXPECT_FALSE(p.contains("stableHub"));
}

TEST_F(ProbeHubsTest, ALatestPageThatIsNotJsonLeavesLatestUnknown) {
  a.script("version", FakeHub::reply(200, "<html>maintenance</html>"));
  a.set_version("1.0.0", "0.9.0");
  json p = probe_hubs({a.base_url(), b.base_url()});
  // An unreadable latest does not spoil the stable answer of the same hub. The whole object is
  // compared, so latestState has to be absent in the tests above where latest is known.
  EXPECT_EQ(p, json({{"ok", true},
                     {"latest", nullptr},
                     {"latestState", "unknown"},
                     {"stable", "0.9.0"},
                     {"stableState", "marked"},
                     {"hub", a.base_url()}}));
}

TEST_F(ProbeHubsTest, ABrokenStableAnswerIsUnknownWithItsStatus) {
  a.set_version("1.0.0", "0.9.0");
  a.script("version/stable", FakeHub::reply(200, "not json"));
  json p = probe_hubs({a.base_url()});
  EXPECT_EQ(p["stableState"], "unknown");
  EXPECT_EQ(p["stableStatus"], 200);
  EXPECT_EQ(p["latest"], "1.0.0");

  // A status noted on the way (503) without any answer also makes it unknown.
  a.script("version/stable", FakeHub::reply(503, "{}"));
  json q = probe_hubs({a.base_url()});
  EXPECT_EQ(q["stableState"], "unknown");
  EXPECT_EQ(q["stableStatus"], 503);
}

TEST_F(ProbeHubsTest, NothingKnownGivesTheFirstStatusOrTheFirstFailure) {
  std::string dead1 = dead_hub(), dead2 = dead_hub();
  json unreachable = probe_hubs({dead1, dead2});
  EXPECT_EQ(unreachable, json({{"ok", false}, {"error", "hub not reachable (no connection)"}}));

  for (FakeHub* h : {&a, &b}) {
    auto s = FakeHub::reply(500, "{}");
    s.always = true;
    h->script("version", s);
    h->script("version/stable", s);
  }
  json failing = probe_hubs({a.base_url(), b.base_url()});
  EXPECT_EQ(failing, json({{"ok", false}, {"error", "the hub answered 500"}}));

  EXPECT_EQ(probe_hubs({}), json({{"ok", false}, {"error", "no hub address"}}));
  // "/" is empty once its slash is trimmed, and empty addresses are dropped, so this equals
  // passing no hubs.
  EXPECT_EQ(probe_hubs({"/", ""}), json({{"ok", false}, {"error", "no hub address"}}));
}

// ---------------------------------------------------------------------------
// The cache, with a scripted clock and a counting stand-in for the hubs.

struct CacheTest : ::testing::Test {
  double now = 1000.0;
  // Atomic because the concurrent test runs get on several threads at once; delay is set before
  // they start.
  std::atomic<int> gets{0};
  std::atomic<bool> hubs_up{true};
  std::chrono::milliseconds delay{0};
  ReleaseGet get = [this](const std::string& url) -> ReleaseAnswer {
    ++gets;
    if (delay.count()) std::this_thread::sleep_for(delay);
    // The last text is the short form that ends up in brackets in the probe's error.
    if (!hubs_up) throw auth::HubError(auth::HubError::Kind::network, "no connection: refused", "no connection");
    if (url.ends_with("/stable")) return {204, ""};
    return {200, R"({"version":"3.0"})"};
  };
};

TEST_F(CacheTest, ASuccessHoldsTenMinutesAFailureOne) {
  // The limits are inclusive. Fetched at 1000, the success is still served at 1600 and fetched
  // again at 1601; that failure is served at 1661 and retried at 1662. A full round costs two
  // gets, latest and stable, hence 2, 3, 5 and 7.
  ProbeCache cache([this] { return now; }, get);
  const std::vector<std::string> hubs = {"https://one.example/qzv"};
  json first = cache.probe(hubs);
  EXPECT_EQ(first["latest"], "3.0");
  EXPECT_EQ(gets, 2);
  now += 600;
  EXPECT_EQ(cache.probe(hubs), first);
  EXPECT_EQ(gets, 2);
  now += 1;
  hubs_up = false;
  json failed = cache.probe(hubs);
  EXPECT_EQ(failed, json({{"ok", false}, {"error", "hub not reachable (no connection)"}}));
  EXPECT_EQ(gets, 3);  // one dead hub is asked once
  now += 60;
  EXPECT_EQ(cache.probe(hubs), failed);
  EXPECT_EQ(gets, 3);
  now += 1;
  hubs_up = true;
  EXPECT_TRUE(cache.probe(hubs)["ok"].get<bool>());
  EXPECT_EQ(gets, 5);
  // Other hubs are another key.
  cache.probe({"https://two.example/qzv"});
  EXPECT_EQ(gets, 7);
}

TEST_F(CacheTest, ConcurrentCallersCostOneRoundOfRequests) {
  // The delay keeps the first round running while the other threads arrive. Six separate rounds
  // would cost 12 gets, not 2.
  delay = std::chrono::milliseconds(100);
  // No clock is passed, so the threads never read the unguarded now.
  ProbeCache cache({}, get);
  std::vector<std::thread> threads;
  std::vector<json> answers(6);
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; i is
  // captured by value because the loop goes on changing it.
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = cache.probe({"https://one.example/qzv"}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(gets, 2);
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
}

TEST(UpdateHubs, TheOverrideComesOnlyFromTheTestSeam) {
  std::vector<std::string> builtin(UPDATE_HUBS.begin(), UPDATE_HUBS.end());
  // Plain http addresses, as used below, can come in only through the seam.
  for (const auto& h : builtin) EXPECT_EQ(h.substr(0, 8), "https://");
  // The variable alone changes nothing: only the seam reads it.
  ::setenv(TEST_HUBS_ENV, "http://127.0.0.1:1/qzv  http://127.0.0.1:2/qzv", 1);
  EXPECT_EQ(update_hubs(), builtin);
  {
    testing::ScopedSeam seam;
    seam->set_address(TEST_HUBS_ENV, "http://127.0.0.1:1/qzv  http://127.0.0.1:2/qzv");
    // The list is split at blanks, and the double blank adds no empty address.
    EXPECT_EQ(update_hubs(), (std::vector<std::string>{"http://127.0.0.1:1/qzv", "http://127.0.0.1:2/qzv"}));
    // Only blanks count as no override, so the built-in list applies again.
    seam->set_address(TEST_HUBS_ENV, "   ");
    EXPECT_EQ(update_hubs(), builtin);
  }
  {
    testing::ScopedSeam seam;
    // This reads the variable set at the top, so it must run before the unsetenv below.
    net_seam::install(testing::TestSeam::from_environment());
    EXPECT_EQ(update_hubs(), (std::vector<std::string>{"http://127.0.0.1:1/qzv", "http://127.0.0.1:2/qzv"}));
  }
  ::unsetenv(TEST_HUBS_ENV);
  EXPECT_EQ(update_hubs(), builtin);
}

}  // namespace
}  // namespace qzv::update_channel
