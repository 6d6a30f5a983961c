// The crypto feed's pure parts (pairs, quantities, the ban ladder, the readers of
// the exchange's formats), stream messages applied to the market state, and the
// REST choke point with an injected transport.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "crypto/crypto.hpp"
#include "testing/seam/test_seam.hpp"

namespace qzv::crypto {
namespace {

TEST(CryptoPairs, NamesScalesAndStreamAddress) {
  EXPECT_EQ(crypto_symbol("BTC"), "BTC USDT");
  struct Case {
    const char* name;
    bool crypto;
  };
  for (const Case& c : {Case{"BTC USDT", true}, Case{"  eth usdt", true}, Case{"AVAX", true},
                        Case{"BTCUSDT", false}, Case{"NQ 09-26", false}, Case{"", false}})
    EXPECT_EQ(is_crypto_symbol(c.name), c.crypto) << c.name;
  EXPECT_EQ(pair_of_stream("dogeusdt")->root, "DOGE");
  EXPECT_EQ(pair_of_stream("DOGEUSDT"), nullptr);  // stream names are lower case

  // 0.0004 BTC is 0.4 units: raised to the minimum of one; ties round to even.
  EXPECT_EQ(scale_qty(0.0004, 1000), 1);
  EXPECT_EQ(scale_qty(0.0045, 1000), 4);
  EXPECT_EQ(scale_qty(2.5, 1), 2);
  EXPECT_EQ(scale_qty(3.5, 1), 4);
  EXPECT_EQ(scale_qty(12.34, 100), 1234);

  const std::string path = stream_path();
  EXPECT_EQ(path.rfind("/stream?streams=btcusdt@aggTrade/btcusdt@bookTicker/ethusdt@aggTrade/", 0), 0u) << path;
  EXPECT_EQ(std::count(path.begin(), path.end(), '@'), 20);
  EXPECT_NE(path.find("avaxusdt@bookTicker"), std::string::npos);
  EXPECT_EQ(agg_trades_path("BTCUSDT"), "/api/v3/aggTrades?symbol=BTCUSDT&limit=1000");
  EXPECT_EQ(agg_trades_path("BTCUSDT", 500), "/api/v3/aggTrades?symbol=BTCUSDT&fromId=500&limit=1000");
  EXPECT_EQ(klines_path("ETHUSDT", "1m", 440, 123), "/api/v3/klines?symbol=ETHUSDT&interval=1m&limit=440&endTime=123");
}

TEST(CryptoEndpoints, OverridesComeOnlyFromTheTestSeam) {
  setenv(STREAM_URL_ENV, "ws://127.0.0.1:9/", 1);
  setenv(REST_URL_ENV, "http://127.0.0.1:9", 1);
  setenv("OSTREL_TEST", "1", 1);  // the pinning switch moves no address
  EXPECT_EQ(endpoints_from_env().stream, "wss://stream.binance.com:9443");
  EXPECT_EQ(endpoints_from_env().rest, "https://api.binance.com");
  unsetenv("OSTREL_TEST");
  {
    testing::ScopedSeam seam;
    net_seam::install(testing::TestSeam::from_environment());
    EXPECT_EQ(endpoints_from_env().stream, "ws://127.0.0.1:9");
    EXPECT_EQ(endpoints_from_env().rest, "http://127.0.0.1:9");
  }
  {
    testing::ScopedSeam seam;
    seam->set_address(STREAM_URL_ENV, "  ");
    EXPECT_EQ(endpoints_from_env().stream, "wss://stream.binance.com:9443");
  }
  unsetenv(STREAM_URL_ENV);
  unsetenv(REST_URL_ENV);
}

TEST(CryptoBan, RetryAfterAndTheLadder) {
  EXPECT_EQ(retry_after_seconds(std::nullopt), 0.0);
  EXPECT_EQ(retry_after_seconds(std::string("120")), 120.0);
  EXPECT_EQ(retry_after_seconds(std::string(" 7200 ")), 7200.0);
  EXPECT_EQ(retry_after_seconds(std::string("-5")), 0.0);
  EXPECT_EQ(retry_after_seconds(std::string("soon")), 0.0);

  BanLadder b;
  const double t = 1'000'000.0;
  EXPECT_EQ(b.enter(429, std::nullopt, t), 300.0);
  EXPECT_EQ(b.enter(429, std::nullopt, t + 400), 600.0);
  EXPECT_EQ(b.enter(429, std::nullopt, t + 1200), 1200.0);
  // The server's number wins over the own step (2400 s here).
  EXPECT_EQ(b.enter(418, std::string("7200"), t + 1300), 7200.0);
  EXPECT_EQ(b.step_s, 2400.0);
  EXPECT_EQ(b.code, 418);
  EXPECT_EQ(b.pause_until, t + 1300 + 7200);
  // Doubling stops at six hours.
  for (int i = 0; i < 6; ++i) b.enter(418, std::nullopt, t + 1400 + i);
  EXPECT_EQ(b.step_s, DEEP_BAN_MAX_S);
  // More than an hour without a ban answer: the ladder starts again.
  EXPECT_EQ(b.enter(429, std::nullopt, t + 1405 + 3601), 300.0);
}

TEST(CryptoParse, CandlesAndAggregateTrades) {
  auto c = parse_kline(json::parse(R"([60000,"1.5","2","1","1.75","0.0123",119999,"x",17,"0.02","y","0"])"), 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ts, 60000);
  EXPECT_EQ(c->o, 1.5);
  EXPECT_EQ(c->v, 12);
  EXPECT_EQ(c->bv, 12);  // 20 units bought, kept within the volume
  EXPECT_EQ(c->nt, 17);
  auto short_row = parse_kline(json::parse(R"([60000,"1","2","0.5","1","3"])"), 1);
  ASSERT_TRUE(short_row);
  EXPECT_FALSE(short_row->bv);  // unknown, not 0
  EXPECT_FALSE(short_row->nt);
  EXPECT_FALSE(parse_kline(json::parse(R"([60000,"x","2","0.5","1","3"])"), 1));
  EXPECT_FALSE(parse_kline(json::parse(R"(["t","1","2","0.5","1","3"])"), 1));
  EXPECT_FALSE(parse_kline(json::parse(R"({"a":1})"), 1));

  auto row = parse_agg_row(json::parse(R"({"a":77,"p":"101.5","q":"0.0004","T":5000,"m":true})"), 1000);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, 77);
  EXPECT_EQ(row->qty, 1);
  EXPECT_EQ(row->side, -1);
  EXPECT_FALSE(parse_agg_row(json::parse(R"({"a":77,"p":"101.5","q":"1","T":5000})"), 1));
  EXPECT_FALSE(parse_agg_row(json::parse(R"({"a":"x","p":"101.5","q":"1","T":5000,"m":false})"), 1));
}

// A feed over a hub without workers (jobs run at once), driven from the test thread.
struct Rig {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  config::Settings settings;
  hub::Hub hub{settings};
  std::atomic<bool> consent{true};
  std::atomic<double> wall{1'700'000'000.0};
  std::unique_ptr<CryptoFeed> feed;

  explicit Rig(RestGet get = {}) {
    CryptoDeps d;
    d.hub = &hub;
    d.settings = &settings;
    d.loop = io.get_executor();
    d.pool = &pool;
    d.allowed = [this] { return consent.load(); };
    d.rest_get = std::move(get);
    d.wall_s = [this] { return wall.load(); };
    d.print_pause_s = 0.05;
    feed = std::make_unique<CryptoFeed>(std::move(d));
  }
  ~Rig() { pool.join(); }
};

TEST(CryptoHandle, PrintsQuotesAndSkippedMessages) {
  Rig r;
  const json trade = json::parse(R"({"p":"50000.5","q":"0.0004","T":1700000000123,"m":true})");
  EXPECT_TRUE(r.feed->handle("btcusdt@aggTrade", trade));
  hub::StatePtr btc = r.hub.find("BTC USDT");
  ASSERT_TRUE(btc);
  ASSERT_EQ(btc->tick_count(), 1u);
  auto v = btc->prints().view();
  EXPECT_EQ(v.t[0], 1700000000123);
  EXPECT_EQ(v.p[0], 50000.5);
  EXPECT_EQ(v.q[0], 1);
  EXPECT_EQ(v.s[0], -1);

  // Ignored: another kind of a listed pair, no pair, a pair outside the table, data that is no object.
  EXPECT_TRUE(r.feed->handle("btcusdt@depth", trade));
  EXPECT_TRUE(r.feed->handle("@aggTrade", trade));
  EXPECT_TRUE(r.feed->handle("pepeusdt@aggTrade", trade));
  EXPECT_TRUE(r.feed->handle("btcusdt@aggTrade", json::array()));
  EXPECT_EQ(btc->tick_count(), 1u);
  EXPECT_EQ(r.hub.states().size(), 1u);
  EXPECT_EQ(r.feed->malformed_messages(), 0);

  // A message that lacks a field is skipped and counted; the next one still lands.
  EXPECT_FALSE(r.feed->handle("btcusdt@aggTrade", json::parse(R"({"p":"50000","T":1700000000200,"m":false})")));
  EXPECT_FALSE(r.feed->handle("ethusdt@bookTicker", json::parse(R"({"b":"1","B":"x","a":"2","A":"1"})")));
  EXPECT_EQ(r.feed->malformed_messages(), 2);
  EXPECT_TRUE(r.feed->handle("btcusdt@aggTrade", json::parse(R"({"p":"50001","q":"0.0125","T":1700000000300,"m":false})")));
  ASSERT_EQ(btc->tick_count(), 2u);
  EXPECT_EQ(btc->prints().view().q[1], 12);  // 12.5 units, ties to even
  EXPECT_EQ(btc->prints().view().s[1], 1);

  EXPECT_TRUE(r.feed->handle("ethusdt@bookTicker", json::parse(R"({"b":"3000.1","B":"0.001","a":"3000.2","A":"2.5"})")));
  hub::StatePtr eth = r.hub.find("ETH USDT");
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->quote().bid, 3000.1);
  EXPECT_EQ(eth->quote().ask, 3000.2);
  EXPECT_EQ(eth->quote().bid_size, 1);
  EXPECT_EQ(eth->quote().ask_size, 250);
}

// A transport that answers from a script and counts what it was asked.
struct ScriptedRest {
  std::mutex mu;
  std::vector<std::string> urls;
  std::vector<RestAnswer> answers;  // used in order; the last one repeats
  RestGet fn() {
    return [this](const std::string& url, const std::atomic<bool>*) {
      std::lock_guard lk(mu);
      urls.push_back(url);
      RestAnswer a = answers.empty() ? RestAnswer{200, "[]", std::nullopt, ""} : answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return a;
    };
  }
  size_t sent() {
    std::lock_guard lk(mu);
    return urls.size();
  }
};

TEST(CryptoRequest, BansPauseEveryRequestAndConsentIsAskedFirst) {
  ScriptedRest rest;
  rest.answers = {RestAnswer{429, "{}", std::string("7200"), ""}, RestAnswer{200, "[1]", std::nullopt, ""}};
  Rig r(rest.fn());

  r.consent = false;
  EXPECT_THROW(r.feed->request("/api/v3/klines"), ConsentMissing);
  EXPECT_EQ(rest.sent(), 0u);
  r.consent = true;

  try {
    r.feed->request("/api/v3/aggTrades?symbol=BTCUSDT&limit=1000");
    FAIL() << "no ban";
  } catch (const BinanceBanned& e) {
    EXPECT_EQ(e.status, 429);
    EXPECT_EQ(e.until_s, r.wall.load() + 7200.0);
  }
  EXPECT_EQ(rest.sent(), 1u);
  EXPECT_EQ(rest.urls[0], "https://api.binance.com/api/v3/aggTrades?symbol=BTCUSDT&limit=1000");
  // During the pause nothing leaves the feed.
  r.wall = r.wall.load() + 7199.0;
  EXPECT_THROW(r.feed->request("/api/v3/klines"), BinanceBanned);
  EXPECT_EQ(rest.sent(), 1u);
  r.wall = r.wall.load() + 2.0;
  EXPECT_EQ(r.feed->request("/api/v3/klines"), json::parse("[1]"));
  EXPECT_EQ(rest.sent(), 2u);

  // Other failures are no bans: the pause does not move.
  const double pause = r.feed->pause_until();
  rest.answers = {RestAnswer{500, "oops", std::nullopt, ""}, RestAnswer{0, "", std::nullopt, "connection refused"},
                  RestAnswer{200, "not json", std::nullopt, ""}};
  EXPECT_THROW(r.feed->request("/x"), HttpStatusError);
  EXPECT_THROW(r.feed->request("/x"), NetworkError);
  EXPECT_THROW(r.feed->request("/x"), NetworkError);
  EXPECT_EQ(r.feed->pause_until(), pause);

  // A 418 inside the hour doubles the step and keeps the status; one more than an
  // hour after the last ban answer starts the ladder at 300 s again.
  rest.answers = {RestAnswer{418, "{}", std::nullopt, ""}};
  EXPECT_THROW(r.feed->request("/x"), BinanceBanned);
  EXPECT_EQ(r.feed->ban_code(), 418);
  EXPECT_EQ(r.feed->pause_until(), r.wall.load() + 300.0);
  r.wall = r.wall.load() + 301.0;
  EXPECT_THROW(r.feed->request("/x"), BinanceBanned);
  EXPECT_EQ(r.feed->pause_until(), r.wall.load() + 600.0);
}

TEST(CryptoRequest, OneAtATimePacedAndNoSendAfterAWithdrawalWhileWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::atomic<int> sent{0};
  RestGet get = [&](const std::string&, const std::atomic<bool>*) {
    {
      std::lock_guard lk(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    if (++sent == 1) released.wait();
    return RestAnswer{200, "[]", std::nullopt, ""};
  };
  Rig r(get);
  auto first = std::async(std::launch::async, [&] { return r.feed->request("/a"); });
  while (sent.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = std::async(std::launch::async, [&] { return r.feed->request("/b"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second waits for the lock
  r.consent = false;
  release.set_value();
  EXPECT_EQ(first.get(), json::array());
  EXPECT_THROW(second.get(), ConsentMissing);
  EXPECT_EQ(sent.load(), 1);

  // Two requests in a row start at least the pause apart.
  r.consent = true;
  r.feed->request("/c");
  r.feed->request("/d");
  std::lock_guard lk(mu);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[2] - starts[1], std::chrono::milliseconds(45));
}

}  // namespace
}  // namespace qzv::crypto
