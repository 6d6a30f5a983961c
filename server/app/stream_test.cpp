/*
 * Tests the window stream mostly without a network: a fixture builds a Stream over a real hub and
 * settings, gives it fake sockets and hand-set clocks, and turns the event loop itself from the
 * test thread. A test connects a window, pushes command texts, turns the loop until an answer
 * shows, then reads the messages sent or the client's cursors. No frame loop or slow beat runs
 * here, so tests call send_frames, serve_pending and broadcast_status themselves and decide what
 * counts as a beat. Two tests check free functions directly, and the last one repeats admission,
 * greeting and answers over a real socket with the loop on its own thread.
 */
#include "app/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/config.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/fake_ws.hpp"

namespace qzv::stream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using FakeWs = qzv::testing::FakeWs;

// By default this is the request of the station's own page. An extra field with the same name
// replaces the default instead of being added beside it, so a case can change Origin alone; a new
// name such as Cookie is appended. Names are compared exactly, so the spelling must match "Host"
// and "Origin".
http::Request upgrade(std::string target = "/ws", std::vector<http::Headers::Field> extra = {}) {
  std::vector<http::Headers::Field> h{{"Host", "127.0.0.1:7020"}, {"Origin", "http://127.0.0.1:7020"}};
  for (auto& f : extra) {
    bool replaced = false;
    for (auto& g : h)
      if (g.first == f.first) g.second = f.second, replaced = true;
    if (!replaced) h.push_back(f);
  }
  return http::make_request("GET", target, {}, h);
}

// Stream gets raw pointers to the hub, the settings and the pool, so these must outlive it. The
// loop has no thread of its own: nothing on it moves until a test calls settle or wait_until,
// which lets a test look at the state between two steps.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of parallel runs apart, so one test's
    // config.json is never seen by another.
    dir_ = std::filesystem::temp_directory_path() /
           ("qzv_stream_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // With forecasts off the snapshot carries {"off": true} as its forecast and frames leave the
    // block out; several tests below rely on both.
    settings_.set("forecast_enabled", false);
    hub_ = std::make_unique<hub::Hub>(settings_);
    StreamDeps d;
    d.hub = hub_.get();
    d.settings = &settings_;
    d.pool = &pool_;
    d.loop = ioc_.get_executor();
    d.config_file = dir_ / "config.json";
    d.server_started_ms = 1'700'000'000'000;
    // These callbacks read the fixture's members at the time of the call, so a test changes
    // sign-in or time by assigning the member after the Stream is built.
    d.login_required = [this] { return login_required_; };
    d.session_user = [](std::string_view token) -> std::optional<std::string> {
      if (token == "good") return std::string("anna");
      return std::nullopt;
    };
    d.wall_ms = [this] { return now_; };
    d.mono_s = [this] { return mono_; };
    stream_ = std::make_unique<Stream>(std::move(d));
  }
  // The order matters. Hanging up lets the endpoint coroutines end, and settle runs them to that
  // end while the Stream they use still exists. Then the Stream goes, and the pool is joined
  // before the hub that a worker might still be reading is destroyed.
  void TearDown() override {
    for (auto& w : sockets_) w->hang_up();
    settle();
    stream_.reset();
    pool_.join();
    std::filesystem::remove_all(dir_);
  }

  // Runs the loop until pred holds (worker results included) or 3 s pass.
  template <class P>
  bool wait_until(P pred) {
    // poll runs what is ready and returns without blocking; the 1 ms sleep gives pool workers time
    // to post their results back. restart is needed each round because a context that ran out of
    // work stays stopped and would run nothing more. The limit is 3000 rounds of at least 1 ms
    // each.
    for (int i = 0; i < 3000; ++i) {
      ioc_.restart();
      ioc_.poll();
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Twenty short rounds with no condition, for cases where there is nothing to wait for, such as
  // checking that a message was not sent. Where a worker's result is expected, use wait_until,
  // since 20 ms may be too short for a build.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      ioc_.restart();
      ioc_.poll();
      std::this_thread::sleep_for(1ms);
    }
  }

  // Returns after the endpoint had time to admit and greet or to refuse, so callers can check the
  // result at once. The socket is also kept in sockets_ so that TearDown can hang it up.
  std::shared_ptr<FakeWs> connect(http::Request req = upgrade()) {
    auto ws = std::make_shared<FakeWs>(ioc_, std::move(req));
    sockets_.push_back(ws);
    asio::co_spawn(ioc_, stream_->websocket_endpoint(ws), asio::detached);
    settle();
    return ws;
  }

  // A contract with prints, one a minute-ish, from t0.
  hub::StatePtr seed(const std::string& name, int n = 50, int64_t t0 = 1'765'000'000'000) {
    // Prints are 1000 ms apart, so n = 120 spans two minutes. Prices cycle through seven quarter
    // steps from 21000.00 to 21001.50, sizes through 1 to 3, and sides alternate starting with -1.
    auto s = hub_->ensure_symbol(name);
    for (int i = 0; i < n; ++i) s->add_trade(t0 + i * 1000, 21000.0 + (i % 7) * 0.25, 1 + i % 3, i % 2 ? 1 : -1);
    // Moves the shared wall clock to one second after the last print. Seeding a second contract
    // sets it again, so now_ belongs to the latest seed.
    now_ = t0 + n * 1000;
    return s;
  }

  // Finds the record by socket identity. It gives null once the stream has dropped the window,
  // while a pointer taken earlier keeps its record alive.
  ClientPtr client_of(const FakeWs& ws) {
    for (auto& c : stream_->clients())
      if (c->ws.get() == &ws) return c;
    return nullptr;
  }

  std::filesystem::path dir_;
  // Members are destroyed in reverse order, so the loop outlives the pool, the hub, the Stream and
  // the sockets that refer to it.
  asio::io_context ioc_;
  asio::thread_pool pool_{2};
  config::Settings settings_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<Stream> stream_;
  std::vector<std::shared_ptr<FakeWs>> sockets_;
  bool login_required_ = false;
  int64_t now_ = 1'765'000'000'000;
  // Any start well above 0.15 will do: OrderPush::at begins at 0.0, so the first order push must
  // already be past the minimum gap.
  double mono_ = 100.0;
};

// Each row sets the token and the sign-in switch anew, so no row inherits them from the one
// before. A refused window must be closed with 4401 and get no message at all, not even the
// greeting.
TEST_F(StreamTest, AdmissionRefusesForeignPagesMissingTokenAndMissingSession) {
  struct Case {
    const char* what;
    std::string token_setting;
    bool login;
    http::Request req;
    bool admitted;
  };
  std::vector<Case> cases;
  cases.push_back({"own page", "", false, upgrade(), true});
  // A client that is not a browser sends no Origin; a missing one passes as long as the Host is
  // accepted.
  cases.push_back({"no browser (no Origin)", "", false,
                   http::make_request("GET", "/ws", {}, {{"Host", "127.0.0.1:7020"}}), true});
  cases.push_back({"foreign origin", "", false, upgrade("/ws", {{"Origin", "http://evil.example"}}), false});
  // Origin and Host agree with each other here and the request must still be refused, so comparing
  // the two is not enough: the Host has to be checked by itself.
  cases.push_back({"foreign host", "", false,
                   upgrade("/ws", {{"Host", "evil.example:7020"}, {"Origin", "http://evil.example:7020"}}), false});
  cases.push_back({"cross-site fetch", "", false, upgrade("/ws", {{"Sec-Fetch-Site", "cross-site"}}), false});
  cases.push_back({"token missing", "s3cret", false, upgrade(), false});
  cases.push_back({"token wrong", "s3cret", false, upgrade("/ws?token=nope"), false});
  cases.push_back({"token right", "s3cret", false, upgrade("/ws?token=s3cret"), true});
  cases.push_back({"no session", "", true, upgrade(), false});
  // The fixture's session_user knows the token "good" and answers nullopt for others, so "stale"
  // stands for a session that has ended.
  cases.push_back({"closed session", "", true, upgrade("/ws", {{"Cookie", "qzv_session=stale"}}), false});
  cases.push_back({"open session", "", true, upgrade("/ws", {{"Cookie", "qzv_session=good"}}), true});
  for (auto& c : cases) {
    settings_.set("auth_token", c.token_setting);
    login_required_ = c.login;
    auto ws = connect(c.req);
    EXPECT_EQ(ws->accepted(), c.admitted) << c.what;
    if (c.admitted) {
      ASSERT_FALSE(ws->sent.empty()) << c.what;
      EXPECT_EQ(json::parse(ws->sent.front()).value("type", ""), "hello") << c.what;
    } else {
      EXPECT_EQ(ws->close_code, CLOSE_REFUSED) << c.what;
      EXPECT_TRUE(ws->sent.empty()) << c.what;
    }
    // Each window leaves before the next row, which is what makes the final check for an empty
    // client set meaningful.
    ws->hang_up();
    settle();
  }
  EXPECT_TRUE(stream_->clients().empty());
}

TEST_F(StreamTest, HelloCarriesTheGreetingFieldsInOrder) {
  auto ws = connect();
  ASSERT_EQ(stream_->clients().size(), 1u);
  json hello = json::parse(ws->sent.at(0));
  std::vector<std::string> keys;
  // Keys are gathered in iteration order and compared as a list, so moving a greeting field fails
  // the test just as a missing one does.
  for (auto it = hello.begin(); it != hello.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want{"type",  "serverStarted", "symbols", "timeframes", "timeframePresets",
                                "timeframeLimits", "feed", "crypto", "clock", "settings", "news",
                                "providers", "instruments"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(hello["serverStarted"], 1'700'000'000'000);
  EXPECT_EQ(hello["timeframes"], hello["timeframePresets"]);
  EXPECT_TRUE(hello["news"].is_null());  // no news service in this build
  EXPECT_EQ(hello["crypto"]["source"], "binance");
  EXPECT_EQ(hello["settings"]["frameHz"], 60);
  // The fixture leaves frame_rate empty, which counts as a measured rate of 0.0.
  EXPECT_EQ(hello["settings"]["frameHzActual"], 0.0);
  EXPECT_EQ(hello["instruments"]["NQ"]["group"].is_string(), true);
  // The window leaves: the set forgets it.
  ws->hang_up();
  settle();
  EXPECT_TRUE(stream_->clients().empty());
}

TEST_F(StreamTest, SubscribeToRootSelectsTheOwnerAndSendsTheSnapshot) {
  seed("NQ 12-26", 120);
  auto ws = connect();
  // The blanks around the root are deliberate: the name is trimmed, then resolved to the contract
  // that owns the root.
  ws->push(R"({"op":"sub","symbol":" NQ ","tf":"1m"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("series").empty(); }));
  json snap = ws->messages("series").front();
  EXPECT_EQ(snap["symbol"], "NQ 12-26");
  EXPECT_EQ(snap["root"], "NQ");
  EXPECT_EQ(snap["tf"], "1m");
  // 120 prints are below the SNAPSHOT_TAPE limit of 600, so the whole tape travels.
  EXPECT_EQ(snap["tape"].size(), 120u);
  EXPECT_EQ(snap["fcast"], (json{{"off", true}}));
  EXPECT_TRUE(snap["speedRef"].is_null());
  auto c = client_of(*ws);
  ASSERT_TRUE(c);
  // The cursor starts at -1 and stands at the print count after the snapshot, so the next frame
  // begins with the first print after these 120.
  EXPECT_EQ(c->tape_idx, 120);
  EXPECT_GT(c->bar_cursor, 0);
  EXPECT_FALSE(c->sending);
  EXPECT_FALSE(c->pending);
}

TEST_F(StreamTest, SubscribeErrorsLeaveOrParkTheSelection) {
  seed("NQ 12-26", 20);
  auto ws = connect();
  ws->push(R"({"op":"sub","symbol":"NQ","tf":"5m"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("series").empty(); }));
  auto c = client_of(*ws);

  // Both the timeframe and the contract are unusable here. The bad timeframe wins: the command is
  // dropped as a whole and the old selection stays, whereas a contract without data clears it, as
  // the next command shows.
  ws->push(R"({"op":"sub","symbol":"ES","tf":"7x"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("error").empty(); }));
  EXPECT_EQ(c->symbol, "NQ 12-26");
  EXPECT_EQ(c->tf, "5m");

  ws->push(R"({"op":"sub","symbol":"ZZ"})");
  ASSERT_TRUE(wait_until([&] { return ws->messages("error").size() == 2; }));
  EXPECT_EQ(ws->messages("error")[1]["message"], "no data for ZZ yet");
  EXPECT_FALSE(c->symbol);
  ASSERT_TRUE(c->pending);
  EXPECT_EQ(c->pending->first, "ZZ");
  EXPECT_EQ(c->pending->second, "5m");  // the connection's timeframe when tf is missing
}

TEST_F(StreamTest, ParkedSubscriptionIsServedOnceTheContractHasPrints) {
  auto ws = connect();
  ws->push(R"({"op":"sub","symbol":"ES"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("error").empty(); }));
  EXPECT_EQ(ws->messages("error")[0]["message"], "no data for ES yet");
  // A failed attempt must leave the subscription parked, or the second call below would have
  // nothing to serve.
  stream_->serve_pending();  // still nothing to serve
  settle();
  EXPECT_TRUE(ws->messages("series").empty());
  seed("ES 12-26", 10);
  stream_->serve_pending();
  ASSERT_TRUE(wait_until([&] { return !ws->messages("series").empty(); }));
  EXPECT_EQ(ws->messages("series")[0]["symbol"], "ES 12-26");
  // The command named no timeframe, so the connection's initial "1m" was parked with the name.
  EXPECT_EQ(stream_->subscribed_timeframes("ES 12-26"), (std::set<std::string>{"1m"}));
}

TEST_F(StreamTest, FramesCarryOnlyWhatIsNewAndSkipABusyWindow) {
  auto st = seed("NQ 12-26", 30);
  auto ws = connect();
  ws->push(R"({"op":"sub","symbol":"NQ 12-26"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("series").empty(); }));
  auto c = client_of(*ws);

  // Nothing new but the open bar and the quote.
  auto f0 = stream_->build_frame(*c, now_ + 50, false);
  ASSERT_TRUE(f0);
  EXPECT_EQ((*f0)["type"], "frame");
  EXPECT_FALSE(f0->contains("tape"));
  EXPECT_FALSE(f0->contains("levels"));
  EXPECT_TRUE(f0->contains("bars"));

  // Two prints after the snapshot give a tape of exactly two; the 30 seeded ones already went with
  // the snapshot and must not come again.
  st->add_trade(now_ + 100, 21001.0, 4, 1);
  st->add_trade(now_ + 200, 21001.25, 2, -1);
  auto f1 = stream_->build_frame(*c, now_ + 300, true);
  ASSERT_TRUE(f1);
  ASSERT_TRUE(f1->contains("tape"));
  EXPECT_EQ((*f1)["tape"].size(), 2u);
  for (auto k : {"levels", "profile", "feed", "clock", "meffort", "speed"}) EXPECT_TRUE(f1->contains(k)) << k;
  EXPECT_FALSE(f1->contains("fcast"));  // forecasts off

  // A window with a frame in flight is skipped; the cursors wait for it.
  ws->hold = true;
  st->add_trade(now_ + 400, 21002.0, 1, 1);
  // With the socket held, this frame takes the print at +400 and stays in flight.
  stream_->send_frames(now_ + 500, false);
  settle();
  EXPECT_TRUE(c->sending);
  const auto idx = c->tape_idx;
  st->add_trade(now_ + 600, 21002.0, 1, 1);
  stream_->send_frames(now_ + 700, false);
  EXPECT_EQ(c->tape_idx, idx);
  ws->release();
  ASSERT_TRUE(wait_until([&] { return !c->sending; }));
  stream_->send_frames(now_ + 800, false);
  // Two frames in total: the held one and this one. The call at +700 left nothing queued, and the
  // print at +600 that it skipped arrives here alone.
  ASSERT_TRUE(wait_until([&] { return ws->messages("frame").size() == 2; }));
  EXPECT_EQ(ws->messages("frame")[1]["tape"].size(), 1u);
}

// The cursor is inclusive: from bar 495 of 500 come bars 495 to 499, five in all. A bar that was
// still open when last sent is therefore sent again with its later values.
TEST(BarsSince, CursorRulesAndTheCap) {
  config::Settings settings;
  hub::Hub h(settings);
  auto st = h.ensure_symbol("NQ 12-26");
  // Rounds down to a whole minute, so prints 60'000 ms apart fall into one bar each.
  const int64_t t0 = 1'765'000'020'000 - (1'765'000'020'000 % 60000);
  for (int i = 0; i < 500; ++i) st->add_trade(t0 + i * 60'000, 21000.0 + i * 0.25, 1, 1);
  auto& s = st->ensure_series("1m");
  ASSERT_EQ(s.bars().size(), 500u);
  EXPECT_EQ(bars_since(s, 0).size(), 2u);
  // From bar 100 on there are 400 bars and the cap is 300. The newest bar must be the last
  // element, so the cut falls on older ones.
  json tail = bars_since(s, s.bars()[100].ts);
  EXPECT_EQ(tail.size(), 300u);
  EXPECT_EQ(tail.back(), s.bar_payload(-1));
  EXPECT_EQ(bars_since(s, s.bars().back().ts + 999'999).size(), 1u);  // the open bar always travels
  EXPECT_EQ(bars_since(s, s.bars()[495].ts).size(), 5u);
}

TEST_F(StreamTest, SentFramesCarryTheSlowBlocksOnceABeatSharedAndSpreadUnderLoad) {
  seed("NQ 12-26", 30);
  seed("ES 12-26", 30);
  auto a = connect();
  auto b = connect();
  auto d = connect();
  a->push(R"({"op":"sub","symbol":"NQ 12-26"})");
  b->push(R"({"op":"sub","symbol":"NQ 12-26"})");
  d->push(R"({"op":"sub","symbol":"ES 12-26"})");
  ASSERT_TRUE(wait_until([&] {
    return !a->messages("series").empty() && !b->messages("series").empty() && !d->messages("series").empty();
  }));
  // Needs at least one delivered frame, as back() on an empty list is undefined; wait for the
  // count first.
  const auto last_frame = [](FakeWs& ws) { return ws.messages("frame").back(); };
  // Until the budget's own part below, a beat builds every contract: on a busy
  // machine building one can take longer than the shipped few milliseconds.
  stream_->slow_budget_s = 1.0;

  // The spliced text is the frame the json path builds, keys in the same order.
  stream_->send_frames(now_ + 100, true);
  ASSERT_TRUE(wait_until([&] { return a->messages("frame").size() == 1 && d->messages("frame").size() == 1; }));
  json fa = last_frame(*a);
  std::vector<std::string> keys;
  for (auto& [k, v] : fa.items()) keys.push_back(k);
  // The slow blocks are spliced in as text at the end of the frame, so they must be its last five
  // keys. With forecasts on there would be a sixth.
  const std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"levels", "profile", "feed", "clock", "meffort"}));
  EXPECT_EQ(fa["profile"], last_frame(*b)["profile"]);
  EXPECT_TRUE(last_frame(*d).contains("meffort"));

  // Between beats nothing is owed.
  stream_->send_frames(now_ + 120, false);
  ASSERT_TRUE(wait_until([&] { return a->messages("frame").size() == 2 && d->messages("frame").size() == 2; }));
  EXPECT_FALSE(last_frame(*a).contains("levels"));
  EXPECT_FALSE(last_frame(*d).contains("levels"));

  // Past the building budget a beat builds one contract per frame; the other
  // contract's windows get theirs on the next frame, and only once.
  stream_->slow_budget_s = 1e-12;
  // Windows are served in the order they connected. Building the blocks for NQ uses up the tiny
  // budget, b reuses that text at no cost, and ES stays owed.
  stream_->send_frames(now_ + 1100, true);
  ASSERT_TRUE(wait_until([&] { return a->messages("frame").size() == 3 && d->messages("frame").size() == 3; }));
  EXPECT_TRUE(last_frame(*a).contains("levels"));
  EXPECT_TRUE(last_frame(*b).contains("levels"));  // same contract: shared, no building
  EXPECT_FALSE(last_frame(*d).contains("levels"));
  // Not a beat, yet d gets its blocks: slow_due stays set until a frame has carried them. For a it
  // is already cleared, so its frame has none.
  stream_->send_frames(now_ + 1120, false);
  ASSERT_TRUE(wait_until([&] { return a->messages("frame").size() == 4 && d->messages("frame").size() == 4; }));
  EXPECT_FALSE(last_frame(*a).contains("levels"));
  EXPECT_TRUE(last_frame(*d).contains("levels"));
  stream_->slow_budget_s = 1.0;

  // A window busy at the beat gets the blocks with its next frame.
  a->hold = true;
  stream_->send_frames(now_ + 1140, false);
  settle();
  // The beat falls while a's fifth frame is held, so a is skipped and d alone receives its sixth.
  stream_->send_frames(now_ + 2100, true);
  ASSERT_TRUE(wait_until([&] { return d->messages("frame").size() == 6; }));
  EXPECT_TRUE(client_of(*a)->sending);
  a->release();
  ASSERT_TRUE(wait_until([&] { return !client_of(*a)->sending; }));
  stream_->send_frames(now_ + 2120, false);
  ASSERT_TRUE(wait_until([&] { return a->messages("frame").size() == 6; }));
  // Index 4 is the held fifth frame, built before the beat and thus without the blocks. The sixth,
  // sent after the release, carries the ones owed since then.
  EXPECT_FALSE(a->messages("frame")[4].contains("levels"));
  EXPECT_TRUE(last_frame(*a).contains("levels"));
}

TEST_F(StreamTest, StatusIsSerialisedOnceAndSkipsAWindowWithOneInFlight) {
  auto a = connect();
  auto b = connect();
  a->hold = true;
  stream_->broadcast_status(now_);
  settle();
  // shared_seen counts a text when it is handed to the socket, messages only after the send went
  // through; that is why the held window already shows one here.
  ASSERT_EQ(a->shared_seen.size(), 1u);
  ASSERT_EQ(b->shared_seen.size(), 1u);
  EXPECT_EQ(a->shared_seen[0], b->shared_seen[0]);  // one text for both
  auto st = b->messages("status");
  ASSERT_EQ(st.size(), 1u);
  // The router hooks are empty in this test, so the status leaves out both blocks instead of
  // sending them as null.
  EXPECT_FALSE(st[0].contains("routing"));
  EXPECT_FALSE(st[0].contains("trading"));
  stream_->broadcast_status(now_ + 1000);
  settle();
  EXPECT_EQ(a->shared_seen.size(), 1u);  // still in flight: skipped
  EXPECT_EQ(b->messages("status").size(), 2u);
  a->release();
  settle();
  // Just the first status comes out after the release; the one skipped meanwhile was not queued.
  EXPECT_EQ(a->messages("status").size(), 1u);
}

TEST_F(StreamTest, CommandsPingDomAndJunk) {
  auto ws = connect();
  // Three useless messages come first: broken text, JSON that is not an object, and an unknown op.
  // The pong afterwards proves that none of them ended the connection.
  ws->push("not json");
  ws->push("[1, 2]");
  ws->push(R"({"op":"nothing"})");
  ws->push(R"({"op":"ping"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("pong").empty(); }));
  EXPECT_EQ(ws->messages("pong")[0]["ts"], now_);
  // An empty array counts as off and the non-empty string below as on, following truthy.
  ws->push(R"({"cmd":"dom","on":[],"op":"ping"})");
  ws->push(R"({"cmd":"dom","on":"yes"})");
  ASSERT_TRUE(wait_until([&] { return ws->messages("dom").size() == 2; }));
  EXPECT_EQ(ws->messages("dom")[0], (json{{"type", "dom"}, {"on", false}, {"colMs", 500}, {"minutes", 60}}));
  EXPECT_EQ(ws->messages("dom")[1]["on"], true);
  EXPECT_EQ(ws->messages("pong").size(), 1u);  // the dom command wins over op
  EXPECT_EQ(stream_->clients().size(), 1u);
}

TEST_F(StreamTest, SettingsOpAnswersTheAskerAndSharesOnlySharedKeys) {
  auto asker = connect();
  auto other = connect();
  // One of the three values, frame_hz, is rejected with a single error, and the other two are
  // still applied. The asker hears of both; the other window hears of speed_symbol alone, since
  // value_area_pct is not a shared key.
  asker->push(R"({"op":"settings","values":{"speed_symbol":"ES","frame_hz":5,"value_area_pct":68}})");
  ASSERT_TRUE(wait_until([&] { return !asker->messages("settings").empty() && !other->messages("settings").empty(); }));
  auto errors = asker->messages("error");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with start position 0 can match at the beginning only, so this is a prefix test.
  EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("settings: ", 0), 0u);
  json mine = asker->messages("settings")[0];
  EXPECT_EQ(mine["applied"], (json{"speed_symbol", "value_area_pct"}));
  EXPECT_EQ(mine["settings"]["speedSymbol"], "ES");
  json theirs = other->messages("settings")[0];
  EXPECT_EQ(theirs["applied"], (json{"speed_symbol"}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));
}

TEST_F(StreamTest, RefreshWhileASnapshotIsInFlightParksInsteadOfSendingTwice) {
  seed("NQ 12-26", 20);
  auto ws = connect();
  ws->push(R"({"op":"sub","symbol":"NQ"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("series").empty(); }));
  auto c = client_of(*ws);
  // Set by hand to imitate a send in progress; it must be cleared by hand too, or serve_pending
  // would keep passing the window over.
  c->sending = true;  // a frame in flight
  ws->push(R"({"op":"refresh"})");
  ASSERT_TRUE(wait_until([&] { return c->pending.has_value(); }));
  // The root is parked, not "NQ 12-26", so the name is resolved afresh when the snapshot is
  // finally served.
  EXPECT_EQ(c->pending->first, "NQ");
  EXPECT_EQ(ws->messages("series").size(), 1u);
  c->sending = false;
  stream_->serve_pending();
  ASSERT_TRUE(wait_until([&] { return ws->messages("series").size() == 2; }));
}

TEST_F(StreamTest, DomFrameResetThenDeltas) {
  auto st = seed("NQ 12-26", 5);
  st->add_depth(json::parse("[[21000.0, 5]]"), json::parse("[[21000.25, 4]]"), now_);
  auto ws = connect();
  ws->push(R"({"op":"sub","symbol":"NQ 12-26"})");
  ws->push(R"({"cmd":"dom","on":true})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("dom").empty(); }));
  auto c = client_of(*ws);
  // Building a reset frame clears dom_reset and advances the window's cursors, so calling
  // dom_frame has a lasting effect even when its result is thrown away.
  auto first = stream_->dom_frame(*st, *c);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["reset"], true);
  EXPECT_FALSE(c->dom_reset);
  auto again = stream_->dom_frame(*st, *c);  // nothing changed since
  EXPECT_FALSE(again);
  // A print alone, without a new depth update, is enough to give a delta.
  st->add_trade(now_ + 10, 21000.5, 3, 1);
  auto delta = stream_->dom_frame(*st, *c);
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->contains("reset"));
  EXPECT_GE((*delta)["cols"].size(), 1u);
}

TEST_F(StreamTest, OrderPushOnTheBridgeRouteIsRateLimitedAndSkipsWhatStatusDelivered) {
  std::string key = "k1";
  // The hooks are filled in after the Stream was built, which works because they are looked up at
  // each use.
  auto& h = stream_->deps().hooks;
  h.route = [] { return std::string("nt"); };
  h.order_view_key = [&] { return key; };
  h.router_status_block = [](int64_t) { return json{{"route", "nt"}}; };
  h.router_trading_block = [](const std::string& contract, int64_t) { return json{{"for", contract}}; };
  auto ws = connect();
  stream_->broadcast_status(now_);  // delivers k1
  settle();
  auto st = ws->messages("status");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["routing"]["route"], "nt");
  EXPECT_EQ(st[0]["trading"]["for"], "");
  // broadcast_status recorded k1 through OrderPush::sent, which sets the key but not the time. An
  // unchanged key is never due, and k2 below may go at once.
  EXPECT_FALSE(stream_->maybe_push_orders(now_));  // already delivered
  key = "k2";
  EXPECT_TRUE(stream_->maybe_push_orders(now_));
  // Lets the status send finish; a window with one still in flight would be skipped by the next
  // push.
  settle();
  key = "k3";
  mono_ += 0.1;
  EXPECT_FALSE(stream_->maybe_push_orders(now_));  // too soon after the last push
  // Computed from 100.0 and not by adding to 100.1: the last push was at 100.0, and in doubles the
  // difference comes out a hair above 0.15, so the >= test holds exactly at the limit.
  mono_ = 100.0 + 0.15;
  EXPECT_TRUE(stream_->maybe_push_orders(now_));
  settle();
  // One broadcast and two pushes; the two refused attempts sent nothing.
  EXPECT_EQ(ws->messages("status").size(), 3u);
}

TEST_F(StreamTest, AWindowFollowsTheRootToTheNextContract) {
  seed("NQ 09-26", 10);
  auto ws = connect();
  ws->push(R"({"op":"sub","symbol":"NQ 09-26","tf":"5m"})");
  ASSERT_TRUE(wait_until([&] { return !ws->messages("series").empty(); }));
  auto c = client_of(*ws);
  seed("NQ 12-26", 10, 1'765'100'000'000);
  // Points the root at the newer contract by hand, so the roll does not depend on how the hub
  // chooses an owner.
  hub_->by_root["NQ"] = "NQ 12-26";
  ASSERT_EQ(hub_->resolve("NQ")->symbol, "NQ 12-26");
  // No frame comes back because the window has just been moved: build_frame changes the selection
  // and the new contract's snapshot follows as a separate send.
  EXPECT_FALSE(stream_->build_frame(*c, now_, false));
  EXPECT_EQ(c->symbol, "NQ 12-26");
  ASSERT_TRUE(wait_until([&] { return ws->messages("series").size() == 2; }));
  EXPECT_EQ(ws->messages("series")[1]["symbol"], "NQ 12-26");
  EXPECT_EQ(ws->messages("series")[1]["tf"], "5m");
  // A contract that disappears parks the window on its root.
  hub_->drop_symbol("NQ 12-26");
  hub_->by_root.erase("NQ");
  // The new snapshot must be out first, as build_frame is meant for an idle window.
  ASSERT_TRUE(wait_until([&] { return !c->sending; }));
  EXPECT_FALSE(stream_->build_frame(*c, now_, false));
  EXPECT_FALSE(c->symbol);
  ASSERT_TRUE(c->pending);
  EXPECT_EQ(c->pending->first, "NQ");
}

TEST(Truthy, DomFlagReading) {
  json f = false, n = nullptr, z = 0, e = "", a = json::array(), o = json::object(), one = 1, s = "x";
  for (json* v : {&f, &n, &z, &e, &a, &o}) EXPECT_FALSE(truthy(v)) << v->dump();
  // A null pointer stands for a missing field, which differs from the JSON null tested above.
  EXPECT_FALSE(truthy(nullptr));
  EXPECT_TRUE(truthy(&one));
  EXPECT_TRUE(truthy(&s));
}

// Over a real socket: the upgrade's own headers decide admission, and a window
// gets its greeting and answers.
TEST(StreamSocket, UpgradeChecksHelloAndAnswers) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = asio::ip::tcp;
  auto dir = std::filesystem::temp_directory_path() / ("qzv_stream_socket_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  config::Settings settings;
  settings.set("forecast_enabled", false);
  hub::Hub h(settings);
  auto st = h.ensure_symbol("NQ 12-26");
  for (int i = 0; i < 20; ++i) st->add_trade(1'765'000'000'000 + i * 1000, 21000.0, 1, 1);
  asio::io_context loop;
  asio::thread_pool pool(1);
  http::Router router;
  StreamDeps d;
  d.hub = &h;
  d.settings = &settings;
  d.pool = &pool;
  d.loop = loop.get_executor();
  d.config_file = dir / "config.json";
  // The sign-in, session and clock callbacks stay empty here, so this also covers a Stream running
  // on its defaults and the system clocks.
  Stream stream(std::move(d));
  http::Server server(loop, router);
  server.websocket("/ws", [&stream](std::shared_ptr<http::WebSocket> ws) { return stream.websocket_endpoint(std::move(ws)); });
  ASSERT_TRUE(server.listen().ok);
  const uint16_t port = server.port();
  // Keeps run() from returning whenever the loop has nothing to do, for instance before the first
  // client connects.
  auto guard = asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });

  // Opens a blocking client connection. The context is returned along with the socket because the
  // socket needs it; a pair destroys its second member first, so the socket goes before its
  // context.
  auto open = [&](const std::string& origin, beast::error_code& ec) {
    auto ioc = std::make_shared<asio::io_context>();
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(*ioc);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(*ws).expires_after(5s);
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    // The Host includes the port, as a browser would send it. The error_code form reports a
    // refused upgrade in ec instead of throwing.
    ws->handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return std::make_pair(ioc, ws);
  };
  auto read = [](websocket::stream<beast::tcp_stream>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  };

  beast::error_code ec;
  auto foreign = open("http://evil.example", ec);
  EXPECT_TRUE(ec) << "a foreign page must not be upgraded";

  ec = {};
  auto own = open("http://127.0.0.1:" + std::to_string(port), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto& ws = *own.second;
  EXPECT_EQ(read(ws)["type"], "hello");
  ws.write(asio::buffer(std::string(R"({"op":"sub","symbol":"NQ"})")));
  // The reads can rely on strict order: nothing here sends frames or status, so after the greeting
  // each command brings exactly one message.
  json snap = read(ws);
  EXPECT_EQ(snap["type"], "series");
  EXPECT_EQ(snap["symbol"], "NQ 12-26");
  ws.write(asio::buffer(std::string(R"({"op":"ping"})")));
  EXPECT_EQ(read(ws)["type"], "pong");
  ws.close(websocket::close_code::normal);

  std::promise<void> stopped;
  // The server is stopped on the loop's own thread, and the promise tells this thread when that is
  // done. Only then is the loop ended and its thread joined, before the locals it refers to go
  // away.
  asio::post(loop, [&] { server.stop([&] { stopped.set_value(); }); });
  stopped.get_future().wait_for(10s);
  guard.reset();
  loop.stop();
  runner.join();
  pool.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qzv::stream
