// The crypto feed against a fake exchange on loopback: seeding and candle paging,
// the deep print lookback, the stream with its skipped messages, over-long frames
// and reconnects, consent withdrawals and ban pauses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "crypto/crypto.hpp"
#include "testing/fake_exchange.hpp"

namespace qzv::crypto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeExchange;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The event loop runs on the test thread (run_until), the workers in a pool; the
// hub installs its results through the loop as the station does.
struct FeedRig {
  FakeExchange ex;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool{2};
  config::Settings settings;
  std::unique_ptr<hub::Hub> hub;
  std::atomic<bool> consent{true};
  std::atomic<double> wall_offset{0.0};
  std::unique_ptr<CryptoFeed> feed;

  explicit FeedRig(std::function<void(CryptoDeps&)> tweak = {}, FakeExchange::Options opt = {}) : ex(opt) {
    ex.start();
    settings.set("crypto_history_hours", 1);
    hub::StateEnv env;
    env.exec.work = [this](market::Task t) { asio::post(pool, std::move(t)); };
    env.exec.loop = [this](market::Task t) { asio::post(io, std::move(t)); };
    hub = std::make_unique<hub::Hub>(settings, env);
    CryptoDeps d;
    d.hub = hub.get();
    d.settings = &settings;
    d.loop = io.get_executor();
    d.pool = &pool;
    d.allowed = [this] { return consent.load(); };
    d.endpoints.stream = ex.stream_url();
    d.endpoints.rest = ex.rest_url();
    d.wall_s = [this] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
             wall_offset.load();
    };
    d.print_pause_s = 0.001;
    d.reconnect_delay_s = 0.05;
    d.consent_recheck_s = 0.0;
    d.deep_poll_s = 0.02;
    d.daily_refresh_s = 3600.0;
    if (tweak) tweak(d);
    feed = std::make_unique<CryptoFeed>(std::move(d));
  }
  ~FeedRig() {
    stop();
    pool.join();
    ex.stop();
  }

  template <class P>
  bool run_until(P pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      io.run_for(5ms);
    }
    return pred();
  }
  void stop() {
    bool done = false;
    asio::co_spawn(io, feed->stop(), [&done](std::exception_ptr) { done = true; });
    run_until([&] { return done; });
  }
  // Runs a worker body of the feed on another thread while the loop turns.
  template <class F>
  auto on_worker(F fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    std::thread th(std::move(task));
    run_until([&] { return result.wait_for(0ms) == std::future_status::ready; }, 30s);
    th.join();
    io.run_for(20ms);  // what the job posted to the loop
    return result.get();
  }
  std::vector<FakeExchange::Call> calls(const std::string& route) {
    std::vector<FakeExchange::Call> out;
    for (auto& c : ex.calls())
      if (c.route == route) out.push_back(c);
    return out;
  }
};

TEST(CryptoFeedRest, CandlesPageBackAndAFailedPageKeepsTheFirst) {
  FeedRig r;
  auto rows = r.feed->klines("BTCUSDT", "1m", 1440, 1000);
  ASSERT_EQ(rows.size(), 1440u);
  for (size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].ts - rows[i - 1].ts, 60'000);
  auto k = r.calls("klines");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].query["limit"], "1000");
  EXPECT_EQ(k[0].query.count("endTime"), 0u);
  EXPECT_EQ(k[1].query["limit"], "440");
  EXPECT_EQ(k[1].query["endTime"], std::to_string(rows[440].ts - 1));
  EXPECT_EQ(k[0].user_agent, "QZV/1.0");
  EXPECT_EQ(rows[0].v, 12500);  // 12.5 coins in units of 0.001

  r.ex.clear_calls();
  r.ex.script("klines", FakeExchange::reply(200, R"([[1,"1","1","1","1","1"]])"));  // shorter than asked: ends
  EXPECT_EQ(r.feed->klines("BTCUSDT", "1m", 1440, 1000).size(), 1u);
  r.ex.script("klines", FakeExchange::reply(500, "{}"));
  EXPECT_TRUE(r.feed->klines("BTCUSDT", "1m", 10, 1).empty());
  // A ban passes to the caller.
  r.ex.script("klines", FakeExchange::reply(418, "{}", {{"Retry-After", "60"}}));
  EXPECT_THROW(r.feed->klines("BTCUSDT", "1m", 10, 1), BinanceBanned);
}

TEST(CryptoFeedRest, SeedingAPairAndSeedingItAgain) {
  FeedRig r;
  r.settings.set("crypto_history_hours", 0);
  r.feed->ensure_symbols();
  ASSERT_EQ(r.hub->states().size(), PAIRS.size());
  EXPECT_TRUE(r.on_worker([&] { return r.feed->seed_pair("BTC"); }));
  // No minute candles at 0 hours, still the daily candles and the latest prints.
  auto k = r.calls("klines");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].query["interval"], "1d");
  EXPECT_EQ(k[0].query["limit"], "6");
  ASSERT_EQ(r.ex.count("aggTrades"), 1u);
  hub::StatePtr btc = r.hub->find("BTC USDT");
  EXPECT_TRUE(btc->hist.loaded);
  EXPECT_EQ(btc->tick_count(), 1000u);
  EXPECT_EQ(btc->hist.tick_count, 1000);
  EXPECT_EQ(r.feed->first_agg_id("BTC"), 1'000'000 - 999);
  ASSERT_TRUE(btc->daily());
  EXPECT_EQ(btc->daily()->size(), 6u);
  auto v = btc->prints().view();
  EXPECT_TRUE(std::is_sorted(v.t.begin(), v.t.end()));
  EXPECT_EQ(v.s[0], 1);   // odd ids: the taker bought
  EXPECT_EQ(v.s[1], -1);  // even ids: the buyer was the maker, the taker sold

  // With an hour of minute candles and prints the pair is not seeded again.
  r.settings.set("crypto_history_hours", 1);
  EXPECT_TRUE(r.on_worker([&] { return r.feed->seed_pair("ETH"); }));
  EXPECT_EQ(r.hub->find("ETH USDT")->hist.bar_count, 60);
  r.ex.clear_calls();
  EXPECT_FALSE(r.on_worker([&] { return r.feed->seed_pair("ETH"); }));
  EXPECT_TRUE(r.ex.calls().empty());
}

TEST(CryptoFeedDeep, PagesBackByIdUntilTheTimeLimit) {
  FeedRig r;
  // One print every 20 s: a page is 5.5 hours, 24 hours are 4320 prints.
  const int64_t newest = now_ms();
  r.ex.set_trades("BTCUSDT", 1, 10'000, newest, 20'000);
  r.feed->ensure_symbols();
  r.on_worker([&] { return r.feed->seed_pair("BTC"); });
  ASSERT_EQ(r.feed->first_agg_id("BTC"), 9001);
  r.ex.clear_calls();
  EXPECT_TRUE(r.on_worker([&] { return r.feed->deepen_prints("BTC"); }));
  std::vector<std::string> from;
  for (auto& c : r.calls("aggTrades")) from.push_back(c.query["fromId"]);
  EXPECT_EQ(from, (std::vector<std::string>{"8001", "7001", "6001", "5001"}));
  EXPECT_EQ(r.feed->first_agg_id("BTC"), 5001);
  hub::StatePtr btc = r.hub->find("BTC USDT");
  EXPECT_EQ(btc->tick_count(), 5000u);
  auto v = btc->prints().view();
  EXPECT_TRUE(std::is_sorted(v.t.begin(), v.t.end()));
  EXPECT_EQ(v.t[0], newest - (10'000 - 5001) * 20'000);

  // With a print every millisecond the time limit lies far back: the request cap ends it.
  r.ex.set_trades("ETHUSDT", 1, 1'000'000, newest, 1);
  r.on_worker([&] { return r.feed->seed_pair("ETH"); });
  r.settings.set("crypto_print_max_requests", 3);
  r.ex.clear_calls();
  EXPECT_TRUE(r.on_worker([&] { return r.feed->deepen_prints("ETH"); }));
  EXPECT_EQ(r.ex.count("aggTrades"), 3u);
  EXPECT_EQ(r.hub->find("ETH USDT")->tick_count(), 4000u);
}

TEST(CryptoFeedDeep, HistoryStartAndABanMidway) {
  FeedRig r;
  const int64_t newest = now_ms();
  r.ex.set_trades("BTCUSDT", 0, 1799, newest, 1);
  r.ex.set_trades("ETHUSDT", 1, 100'000, newest, 1);
  r.feed->ensure_symbols();
  r.on_worker([&] { return r.feed->seed_pair("BTC"); });
  r.on_worker([&] { return r.feed->seed_pair("ETH"); });
  ASSERT_EQ(r.feed->first_agg_id("BTC"), 800);
  r.ex.clear_calls();
  // Smallest known id 800: the page from 0, and with id 0 the exchange's history begins.
  EXPECT_TRUE(r.on_worker([&] { return r.feed->deepen_prints("BTC"); }));
  ASSERT_EQ(r.calls("aggTrades").size(), 1u);
  EXPECT_EQ(r.calls("aggTrades")[0].query["fromId"], "0");
  EXPECT_EQ(r.hub->find("BTC USDT")->tick_count(), 1800u);

  // A ban on the third page: the rows of the two pages before it are merged all the same.
  r.ex.clear_calls();
  r.settings.set("crypto_print_max_requests", 10);
  FakeExchange::Scripted ban = FakeExchange::reply(429, "{}", {{"Retry-After", "900"}});
  ban.skip = 2;
  r.ex.script("aggTrades", ban);
  EXPECT_TRUE(r.on_worker([&] { return r.feed->deepen_prints("ETH"); }));
  EXPECT_EQ(r.ex.count("aggTrades"), 3u);
  EXPECT_EQ(r.hub->find("ETH USDT")->tick_count(), 3000u);
  EXPECT_EQ(r.feed->ban_code(), 429);
  EXPECT_GE(r.feed->pause_until(), static_cast<double>(newest) / 1000.0 + 899.0);
  // Nothing leaves the feed during the pause.
  r.ex.clear_calls();
  EXPECT_FALSE(r.on_worker([&] { return r.feed->deepen_prints("ETH"); }));
  EXPECT_TRUE(r.ex.calls().empty());
}

json trade(double price, const char* qty, int64_t ts, bool maker) {
  return {{"p", std::to_string(price)}, {"q", qty}, {"T", ts}, {"m", maker}};
}

TEST(CryptoFeedStream, PrintsFlowAndABadMessageDropsNothing) {
  FeedRig r({}, FakeExchange::Options{std::chrono::milliseconds(100)});  // the fake pings often
  r.feed->start();
  ASSERT_TRUE(r.run_until([&] { return r.feed->connected(); }, 20s));
  // The feed may see its handshake done before the fake has listed the client
  // (and its target, which the fake notes first).
  ASSERT_TRUE(r.run_until([&] { return r.ex.stream_clients() == 1; }));
  ASSERT_EQ(r.ex.stream_targets().size(), 1u);
  EXPECT_EQ(r.ex.stream_targets()[0], stream_path());
  // The seeding round ran for every pair before the stream connected: an hour of
  // minute candles, the daily candles and the latest prints each.
  EXPECT_EQ(r.ex.count("aggTrades"), PAIRS.size());
  EXPECT_EQ(r.ex.count("klines"), 2 * PAIRS.size());
  hub::StatePtr btc = r.hub->find("BTC USDT");
  ASSERT_TRUE(btc);
  const size_t before = btc->tick_count();
  const int64_t t = now_ms();

  ASSERT_EQ(r.ex.send_frame("btcusdt@aggTrade", trade(101.25, "0.002", t, false)), 1u);
  ASSERT_TRUE(r.run_until([&] { return btc->tick_count() == before + 1; }));
  EXPECT_EQ(btc->prints().view().q[before], 2);
  EXPECT_EQ(btc->prints().view().s[before], 1);

  // A frame without its fields and a text that is no JSON are skipped; the
  // connection stays, and the next messages of every pair still land.
  r.ex.send_frame("btcusdt@aggTrade", json{{"p", "101"}});
  r.ex.send_raw("not json");
  // Prints the market state cannot hold: a stamp in microseconds, one beyond any
  // integer, a price no tick level holds. Skipped and counted like the others.
  r.ex.send_frame("btcusdt@aggTrade", trade(101.25, "0.002", t * 1000, false));
  r.ex.send_frame("btcusdt@aggTrade", json{{"p", "101.25"}, {"q", "0.002"}, {"T", 1e300}, {"m", false}});
  r.ex.send_frame("btcusdt@aggTrade", json{{"p", "1e308"}, {"q", "0.002"}, {"T", t}, {"m", false}});
  r.ex.send_frame("ethusdt@bookTicker", json{{"b", "3000.5"}, {"B", "1"}, {"a", "3000.6"}, {"A", "2"}});
  r.ex.send_frame("btcusdt@aggTrade", trade(101.5, "0.001", t + 1, true));
  ASSERT_TRUE(r.run_until([&] { return btc->tick_count() == before + 2; }));
  EXPECT_EQ(r.hub->find("ETH USDT")->quote().bid, 3000.5);
  EXPECT_EQ(r.feed->malformed_messages(), 5);
  EXPECT_TRUE(r.feed->connected());
  EXPECT_EQ(r.ex.stream_connects(), 1u);

  // Pings keep the connection; an over-long frame ends it, and the feed reconnects
  // without seeding again.
  r.run_until([] { return false; }, 300ms);
  EXPECT_EQ(r.ex.stream_connects(), 1u);
  r.ex.send_oversized(STREAM_MESSAGE_LIMIT + 100);
  ASSERT_TRUE(r.run_until([&] { return r.ex.stream_connects() == 2 && r.feed->connected(); }));
  EXPECT_EQ(r.ex.count("aggTrades"), PAIRS.size());
  EXPECT_EQ(btc->tick_count(), before + 2);
}

TEST(CryptoFeedStream, ConsentIsAskedBeforeConnectingAndWhileStreaming) {
  FeedRig r;
  r.consent = false;
  r.feed->start();
  r.run_until([] { return false; }, 200ms);
  EXPECT_FALSE(r.feed->has_stream());
  EXPECT_TRUE(r.ex.calls().empty());
  EXPECT_EQ(r.ex.stream_connects(), 0u);

  r.consent = true;
  r.feed->start();
  ASSERT_TRUE(r.run_until([&] { return r.feed->connected(); }, 20s));
  // The feed may see its handshake done before the fake has listed the client.
  ASSERT_TRUE(r.run_until([&] { return r.ex.stream_clients() == 1; }));
  hub::StatePtr btc = r.hub->find("BTC USDT");
  const size_t before = btc->tick_count();
  // Withdrawn: the next message closes the stream unread, and the task ends.
  r.consent = false;
  ASSERT_EQ(r.ex.send_frame("btcusdt@aggTrade", trade(100, "1", now_ms(), false)), 1u);
  ASSERT_TRUE(r.run_until([&] { return !r.feed->has_stream(); }));
  EXPECT_FALSE(r.feed->connected());
  EXPECT_TRUE(r.ex.wait_clients(0, 2s));
  EXPECT_EQ(btc->tick_count(), before);

  // Given again, the feed comes back without a new seeding; stop closes the stream.
  r.consent = true;
  const size_t rest_calls = r.ex.calls().size();
  r.feed->start();
  ASSERT_TRUE(r.run_until([&] { return r.feed->connected(); }));
  EXPECT_EQ(r.ex.calls().size(), rest_calls);
  r.stop();
  EXPECT_FALSE(r.feed->connected());
  EXPECT_FALSE(r.feed->has_stream());
  EXPECT_TRUE(r.ex.wait_clients(0, 2s));
}

TEST(CryptoFeedStream, LookbackRunsOncePerPairUntilAReseed) {
  FeedRig r;
  r.ex.set_trades("BTCUSDT", 1, 10'000, now_ms(), 20'000);
  r.feed->start();
  ASSERT_TRUE(r.run_until([&] { return r.feed->connected(); }, 20s));
  r.ex.clear_calls();
  r.feed->request_deep_prints("BTC");
  r.feed->request_deep_prints("BTC");
  r.feed->request_deep_prints("NQ");
  EXPECT_EQ(r.feed->deep_status("BTC"), "queued");
  EXPECT_EQ(r.feed->deep_status("ETH"), "idle");
  ASSERT_TRUE(r.run_until([&] { return r.feed->deep_status("BTC") == "done"; }));
  EXPECT_EQ(r.ex.count("aggTrades"), 4u);
  r.feed->request_deep_prints("BTC");
  r.run_until([] { return false; }, 100ms);
  EXPECT_EQ(r.ex.count("aggTrades"), 4u);
  EXPECT_EQ(r.hub->find("BTC USDT")->tick_count(), 5000u);

  // The history reload replaces the contract and reseeds it: the result and the
  // smallest id are forgotten, the fresh contract is seeded and looked back again.
  r.ex.clear_calls();
  r.hub->drop_symbol("BTC USDT");
  r.feed->reseed_symbol("BTC");
  EXPECT_EQ(r.feed->deep_status("BTC"), "idle");
  ASSERT_TRUE(r.run_until([&] { return r.feed->deep_status("BTC") == "done" && r.ex.count("aggTrades") > 0; }));
  auto pages = r.calls("aggTrades");
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].query.count("fromId"), 0u);  // the seeding's latest page first
  EXPECT_EQ(pages.size(), 5u);
  EXPECT_EQ(r.hub->find("BTC USDT")->tick_count(), 5000u);

  r.settings.set("crypto_print_hours", 0);
  EXPECT_EQ(r.feed->deep_status("BTC"), "off");
}

TEST(CryptoFeedStream, ABanPauseHoldsEveryRequestUntilItEnds) {
  FeedRig r([](CryptoDeps& d) { d.daily_refresh_s = 0.1; });
  r.ex.script("klines", FakeExchange::reply(429, "{}", {{"Retry-After", "3600"}}));
  r.feed->start();
  // The ban ends the seeding round; the stream connects all the same.
  ASSERT_TRUE(r.run_until([&] { return r.feed->connected(); }, 20s));
  EXPECT_EQ(r.ex.calls().size(), 1u);
  EXPECT_EQ(r.feed->ban_code(), 429);
  r.feed->request_deep_prints("BTC");
  // The hourly refresh retries the seeding, the lookback waits: nothing is sent.
  r.run_until([] { return false; }, 600ms);
  EXPECT_EQ(r.ex.calls().size(), 1u);
  EXPECT_EQ(r.feed->deep_status("BTC"), "queued");

  r.wall_offset = 3601.0;  // the pause is over
  ASSERT_TRUE(r.run_until([&] { return r.feed->deep_status("BTC") == "done"; }, 20s));
  EXPECT_GT(r.ex.count("klines"), 1u);
  bool paged = false;
  for (auto& c : r.calls("aggTrades")) paged = paged || c.query.count("fromId") > 0;
  EXPECT_TRUE(paged);
}

TEST(CryptoFeedStream, TheSecureStreamChecksItsPeer) {
  // A wss address whose peer speaks no TLS: the handshake fails, the feed stays
  // unconnected and keeps retrying after its pause.
  FeedRig r([](CryptoDeps& d) { d.endpoints.stream = "wss" + d.endpoints.stream.substr(2); });
  r.feed->start();
  r.run_until([] { return false; }, 500ms);
  EXPECT_FALSE(r.feed->connected());
  EXPECT_TRUE(r.feed->has_stream());
  EXPECT_EQ(r.ex.stream_connects(), 0u);
}

}  // namespace
}  // namespace qzv::crypto
