/*
 * Runs a Gate over a settings object, a consent store in a temporary directory and fake services
 * that note starts, stops, wakes and cancellations in order. A test seats an account, stores
 * consents, runs feeds_sync or feeds_follow to its end and then compares the noted calls and the
 * marks. Marks and consents carry over from one sync to the next within a test, so its steps build
 * on each other and cannot be reordered freely.
 */
#include "core/consent_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "testing/temp_dir.hpp"

namespace qzv::consent_gate {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using qzv::testing::TempDir;

// The services as the gate sees them: every call is noted in order.
struct FakeServices {
  std::vector<std::string> calls;
  // Stands for the stream task that crypto_has_stream reports. A test can set it by hand to get a
  // stream that no sync has started.
  bool crypto_stream = false;
  bool crypto_connected = false;
  // Counted apart from calls, because the fetch runs as a spawned task beside the sync and has no
  // place in the order of the other steps.
  int calendar_fetches = 0;

  // The callbacks hold this, so the object has to stay in place and outlive the gate that receives
  // them.
  GateServices hooks() {
    GateServices s;
    s.crypto_start = [this] {
      calls.push_back("crypto.start");
      crypto_stream = crypto_connected = true;
    };
    s.crypto_stop = [this]() -> Task<void> {
      calls.push_back("crypto.stop");
      crypto_stream = crypto_connected = false;
      co_return;
    };
    s.crypto_has_stream = [this] { return crypto_stream; };
    s.crypto_connected = [this] { return crypto_connected; };
    // The captured this lives in the lambda object and not in the coroutine's frame, so the
    // callable has to last until the coroutine ends. calendar_fetch ensures that with its own
    // copy.
    s.calendar_refresh = [this]() -> Task<bool> {
      ++calendar_fetches;
      co_return true;
    };
    s.calendar_status = [] { return std::string("ok (3 events)"); };
    s.options_start = [this] { calls.push_back("options.start"); };
    s.options_wake = [this] { calls.push_back("options.wake"); };
    s.options_stop = [this] { calls.push_back("options.stop"); };
    s.options_forget_demand = [this] { calls.push_back("options.forget"); };
    s.options_state = [] {
      return json{{"running", true}, {"underlyings", {"SPX"}}, {"SPX", {{"demand", true}, {"fetchedAt", nullptr}}}};
    };
    s.news_start = [this] { calls.push_back("news.start"); };
    s.news_wake = [this] { calls.push_back("news.wake"); };
    s.news_stop = [this]() -> Task<void> {
      calls.push_back("news.stop");
      co_return;
    };
    s.news_forget_demand = [this] { calls.push_back("news.forget"); };
    s.news_status = [](std::string_view source) { return source == "wikipedia" ? std::string("ok") : std::string(); };
    s.news_fetched_at = [](std::string_view source) { return source == "wikipedia" ? int64_t{1700} : int64_t{0}; };
    s.cancel_ai_job = [this](const std::string& a) {
      calls.push_back("ai.cancel " + a);
      return true;
    };
    s.builder_cancel_user = [this](const std::string& a) {
      calls.push_back("builder.cancel " + a);
      return 1;
    };
    return s;
  }
};

struct GateFixture : ::testing::Test {
  // Member order matters: consents needs the path of dir, and gate comes last so that it is
  // destroyed before the settings, the store and the fake it refers to.
  TempDir dir{"qzv-gate"};
  config::Settings settings;
  legal::FeedConsentStore consents{dir.path(), "9.9.9"};
  FakeServices fake;
  std::optional<std::string> seated_name;   // as set at sign-in
  // Kept apart from seated_name so that two endings can be played: clearing this set ends a
  // session without a sign-out, resetting seated_name is a sign-out.
  std::set<std::string> open_sessions;      // accounts with an open session
  bool required = true;
  std::unique_ptr<Gate> gate;

  void SetUp() override {
    GateAccounts accounts;
    accounts.current_account = [this]() -> std::optional<std::string> {
      // A name counts only while its session is open. With Ana's session closed the answer is
      // nobody when sign-in is required, and "" when it is not.
      if (seated_name && !seated_name->empty() && open_sessions.count(*seated_name)) return seated_name;
      if (required) return std::nullopt;
      return std::string();
    };
    accounts.seated_name = [this] { return seated_name; };
    accounts.login_required = [this] { return required; };
    gate = std::make_unique<Gate>(settings, consents, accounts, fake.hooks());
  }

  void sign_in(const std::string& name) {
    seated_name = name;
    open_sessions.insert(name);
  }
  // io.run returns only when no work is left, so a calendar fetch spawned by the sync has finished
  // too and its counter can be read at once. done.get rethrows what the task threw, which fails
  // the test.
  void run(Task<void> task) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    done.get();
  }
  void sync() {
    // Only the call list starts afresh; the fetch counter and the gate's marks carry on.
    fake.calls.clear();
    run(gate->feeds_sync());
  }
  void consent(const std::string& service, const std::string& account, bool grant = true) {
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(consents.set(service, account, grant, "h")["ok"], true);
  }
};

TEST_F(GateFixture, NothingIsAllowedBeforeAnyoneSitsDown) {
  // Ana's consents are all stored, so the empty seat is the one thing that holds the services
  // back.
  for (auto s : legal::FEED_SERVICES) consent(std::string(s), "Ana");
  for (auto s : legal::FEED_SERVICES) EXPECT_FALSE(gate->feed_allowed(s)) << s;
  sync();
  // The option and news services are told to stop even though they never ran. Crypto is not, since
  // it has neither a mark nor a stream.
  EXPECT_THAT(fake.calls, ElementsAre("options.stop", "news.stop"));
  EXPECT_EQ(fake.calendar_fetches, 0);
  EXPECT_FALSE(gate->feeds_account().has_value());
  for (auto s : legal::FEED_SERVICES) EXPECT_FALSE(gate->feed_on(s));
}

TEST_F(GateFixture, AllowedOnlyForTheSeatedAccountWithItsSwitchOn) {
  consent("binance", "Ana");
  consent("cboe", "Bob");
  sign_in("Ana");
  // No switch was set before this, so the test also relies on crypto being on by default.
  EXPECT_TRUE(gate->feed_allowed("binance"));
  EXPECT_FALSE(gate->feed_allowed("cboe"));  // Bob's consent counts only for Bob
  EXPECT_FALSE(gate->feed_allowed("calendar"));
  EXPECT_FALSE(gate->feed_allowed("tradingview"));
  settings.set("crypto_enabled", false);
  EXPECT_FALSE(gate->feed_allowed("binance"));
  settings.set("crypto_enabled", "yes");  // a switch of another type is off
  EXPECT_FALSE(gate->feed_allowed("binance"));
  settings.set("crypto_enabled", true);
  open_sessions.clear();  // session ended without sign-out
  EXPECT_FALSE(gate->feed_allowed("binance"));

  // A run without required sign-in: the person at the keyboard is "".
  required = false;
  // Ana is still the seated name but has no open session, so the account is now "". Her consent
  // does not carry over to it; the empty name needs its own.
  EXPECT_FALSE(gate->feed_allowed("binance"));
  consent("binance", "");
  EXPECT_TRUE(gate->feed_allowed("binance"));
}

TEST_F(GateFixture, RequestAccount) {
  EXPECT_EQ(gate->feed_request_account(std::string("Ana")), std::nullopt);  // nobody seated
  sign_in("Ana");
  EXPECT_EQ(gate->feed_request_account(std::string("Ana")), "Ana");
  EXPECT_EQ(gate->feed_request_account(std::string("Bob")), std::nullopt);
  EXPECT_EQ(gate->feed_request_account(std::nullopt), std::nullopt);
  required = false;
  // Without required sign-in the request's session plays no part: no session at all still gives
  // Ana, and below Bob's session gives "".
  EXPECT_EQ(gate->feed_request_account(std::nullopt), "Ana");
  seated_name.reset();
  EXPECT_EQ(gate->feed_request_account(std::string("Bob")), "");
}

TEST_F(GateFixture, SyncStartsAndStopsEachService) {
  sign_in("Ana");
  for (auto s : legal::FEED_SERVICES) consent(std::string(s), "Ana");
  sync();
  // The order is that of the steps in feeds_sync. Two news sources became allowed together, yet
  // the shared service is woken once.
  EXPECT_THAT(fake.calls, ElementsAre("crypto.start", "options.start", "options.wake", "news.start", "news.wake"));
  EXPECT_EQ(fake.calendar_fetches, 1);
  for (auto s : legal::FEED_SERVICES) EXPECT_TRUE(gate->feed_on(s)) << s;

  sync();  // nothing new: no second calendar fetch, no wake
  EXPECT_THAT(fake.calls, ElementsAre("crypto.start", "options.start", "news.start"));
  EXPECT_EQ(fake.calendar_fetches, 1);

  consent("binance", "Ana", false);
  consent("wikipedia", "Ana", false);
  consent("cboe", "Ana", false);
  sync();
  // Whitehouse is still allowed, so the news service gets its start again instead of a stop, and
  // no wake because no source is new.
  EXPECT_THAT(fake.calls, ElementsAre("crypto.stop", "options.stop", "news.start"));
  EXPECT_FALSE(fake.crypto_connected);
  EXPECT_FALSE(gate->feed_on("binance"));
  EXPECT_TRUE(gate->feed_on("whitehouse"));

  consent("wikipedia", "Ana", true);  // a source that was off and is allowed again wakes the service
  sync();
  // No crypto.stop this time: the sync before cleared the mark and the stream. The option service
  // has no such check and is stopped again.
  EXPECT_THAT(fake.calls, ElementsAre("options.stop", "news.start", "news.wake"));

  consent("wikipedia", "Ana", false);
  consent("whitehouse", "Ana", false);
  sync();
  EXPECT_THAT(fake.calls, ElementsAre("options.stop", "news.stop"));

  // A crypto stream that still runs without a mark is stopped as well.
  fake.crypto_stream = true;
  sync();
  EXPECT_THAT(fake.calls, ElementsAre("crypto.stop", "options.stop", "news.stop"));
}

TEST_F(GateFixture, AnotherAccountDropsTheAnalyticsDemand) {
  sign_in("Ana");
  consent("cboe", "Ana");
  consent("cboe", "Bob");
  sync();
  EXPECT_EQ(gate->feeds_account(), "Ana");
  sync();  // same account: the demand stays
  EXPECT_THAT(fake.calls, ::testing::Not(::testing::Contains("options.forget")));
  sign_in("Bob");
  sync();
  // Cboe was on for Ana and Bob has consented too, so its mark never went off and no wake follows.
  // Bob has no news consent, hence news.stop.
  EXPECT_THAT(fake.calls, ElementsAre("options.forget", "news.forget", "options.start", "news.stop"));
  EXPECT_EQ(gate->feeds_account(), "Bob");
  seated_name.reset();  // sign-out
  sync();
  // A sign-out counts as a change of account as well, so the demand is dropped a second time.
  EXPECT_THAT(fake.calls, ElementsAre("options.forget", "news.forget", "options.stop", "news.stop"));
  EXPECT_EQ(gate->feeds_account(), std::nullopt);
}

TEST_F(GateFixture, FollowUpAfterASessionEndedWithoutSignOut) {
  sign_in("Ana");
  for (auto s : legal::FEED_SERVICES) consent(std::string(s), "Ana");
  sync();
  // feeds_follow is run directly and not through sync(), so the list has to be cleared by hand.
  fake.calls.clear();
  run(gate->feeds_follow());  // all in line: nothing to do
  EXPECT_TRUE(fake.calls.empty());

  open_sessions.clear();
  run(gate->feeds_follow());
  // The jobs are cancelled before the sync. Binance is not compared by feeds_follow, but the sync
  // set off by cboe stops it too, and the list shows that this sync ran once although three
  // sources differed.
  EXPECT_THAT(fake.calls, ElementsAre("ai.cancel Ana", "builder.cancel Ana", "options.forget", "news.forget",
                                      "crypto.stop", "options.stop", "news.stop"));
  EXPECT_FALSE(gate->feed_on("cboe"));
  EXPECT_FALSE(gate->feed_on("binance"));
}

TEST_F(GateFixture, ShutdownMarksAndState) {
  sign_in("Ana");
  for (auto s : legal::FEED_SERVICES) consent(std::string(s), "Ana");
  sync();
  // Only the marks go off. feed_state below still reports cboe as allowed, because it asks the
  // gate afresh and does not read the marks.
  gate->mark_sources_off();
  EXPECT_TRUE(gate->feed_on("binance"));
  EXPECT_TRUE(gate->feed_on("calendar"));
  for (auto s : FEEDS_V2) EXPECT_FALSE(gate->feed_on(s));

  json state = gate->feed_state();
  EXPECT_EQ(state["binance"], (json{{"enabled", true}, {"allowed", true}, {"connected", true}}));
  EXPECT_EQ(state["calendar"], (json{{"enabled", true}, {"allowed", true}, {"status", "ok (3 events)"}}));
  // running, underlyings and SPX come from the fake's options_state and stand beside the gate's
  // own two keys, not in an object of their own.
  EXPECT_EQ(state["cboe"], (json{{"enabled", true},
                                 {"allowed", true},
                                 {"running", true},
                                 {"underlyings", {"SPX"}},
                                 {"SPX", {{"demand", true}, {"fetchedAt", nullptr}}}}));
  EXPECT_EQ(state["wikipedia"], (json{{"enabled", true}, {"allowed", true}, {"status", "ok"}, {"fetchedAt", 1700}}));
  EXPECT_EQ(state["whitehouse"]["fetchedAt"], 0);
  EXPECT_EQ(feed_label("cboe"), "Cboe");
  EXPECT_EQ(feed_label("other"), "other");
}

}  // namespace
}  // namespace qzv::consent_gate
