/*
 * Checks the Bookmap feed at three levels: the time and name helpers alone, messages given
 * straight to the feed, and real loopback connections. The Feed fixture puts a hub and a feed on
 * one clock that the test moves by hand, so idle times pass without waiting. Its messages skip the
 * connection check; tests that depend on connections open and close them by number. The Listener
 * fixture adds a way to run the event loop until a condition holds.
 */
#include "bridge/bookmap.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "market/hub.hpp"
#include "testing/fake_bookmap.hpp"
#include "testing/raw_socket.hpp"

namespace qzv::bookmap {
namespace {

// Arrival times start here while most messages carry times near 1.7e12 ms, so a test can see which
// of the two was stored.
constexpr int64_t T0 = 1'765'000'000'000;

TEST(BookmapTime, SecondsMillisecondsAndNanoseconds) {
  // No conversion below can produce 42, so a result of 42 proves the fallback to `now`.
  const int64_t now = 42;
  const std::vector<std::pair<json, int64_t>> cases = {
      {1.7e9, 1'700'000'000'000},
      {1'700'000'000.1234, 1'700'000'000'123},
      {int64_t{1'700'000'000'000}, 1'700'000'000'000},
      {1.7e12, 1'700'000'000'000},
      {int64_t{1'700'000'000'123'456'789}, 1'700'000'000'123},
      {1.7e18, 1'700'000'000'000},
      {"1700000000.5", 1'700'000'000'500},
      {0, now},
      {-5, now},
      {"soon", now},
      {nullptr, now},
      {true, now},
      {1e300, now},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(normalise_ms(v, now), want) << v.dump();
}

// "SILK6" also begins with SI and must still give SIL, and the lower-case name shows that case
// does not matter.
TEST(BookmapNames, LongestRootFirst) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SILK6", "SIL"}, {"SIK6", "SI"}, {"esz6.cme@rithmic", "ES"}, {"MESZ6", "MES"},
      {"NQH7", "NQ"},   {"6EZ6", "6E"}, {"EUR/USD", std::nullopt}, {"", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(root_of_name(name), want) << name;
}

class Feed : public ::testing::Test {
 protected:
  Feed() {
    hub::StateEnv env;
    // The hub and the feed both read `wall` through a reference, so changing it moves both clocks
    // together.
    env.clock = [this] { return wall; };
    hub = std::make_unique<hub::Hub>(settings, env);
    feed = std::make_unique<BookmapFeed>(*hub, settings, io.get_executor(), [this] { return wall; });
  }
  // Goes to apply_line() directly, so it works without an open connection; current_ is then 0 and
  // records carry connection 0.
  void line(const json& m) { feed->apply_line(json_out::compact(m), wall); }
  // With a step of 0.25, level 24000 is the price 6000.0 and level 100 is 25.0.
  void es(const std::string& alias = "ESZ6.CME@RITHMIC") {
    line({{"type", "instrument"}, {"alias", alias}, {"full_name", "ESZ6"}, {"pips", 0.25}, {"size_mult", 1},
          {"instrument_mult", 50}});
  }
  json bm() const { return feed->status_block(); }

  // Declaration order matters: members are destroyed in reverse, so the feed goes first, while the
  // hub, the loop and the settings it refers to still exist.
  config::Settings settings;
  int64_t wall = T0;
  boost::asio::io_context io;
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<BookmapFeed> feed;
};

TEST_F(Feed, InstrumentTradeAndBookBecomeTheContract) {
  es();
  auto st = hub->find("ES BMAP");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->tick_size(), 0.25);
  EXPECT_EQ(st->point_value(), 50.0);
  EXPECT_EQ(st->has_depth(), true);
  EXPECT_EQ(hub->by_root["ES"], "ES BMAP");

  line({{"type", "trade"}, {"alias", "ESZ6.CME@RITHMIC"}, {"price_level", 24000}, {"size_level", 3}, {"bid", true},
        {"ts", 1.7e9}});
  // The time is in nanoseconds and is expected back as 1'700'000'000'500 ms.
  line({{"type", "trade"}, {"alias", "ESZ6.CME@RITHMIC"}, {"price_level", 24001}, {"size_level", 2}, {"bid", false},
        {"ts", int64_t{1'700'000'000'500'000'000}}});
  line({{"type", "trade"}, {"alias", "ESZ6.CME@RITHMIC"}, {"price_level", 24001}, {"size_level", 0.4}, {"bid", false},
        {"ts", 1.7e9}});  // rounds to 0: dropped
  // An alias that was neither accepted nor refused has no record, so its trade is ignored, though
  // the line is counted.
  line({{"type", "trade"}, {"alias", "unknown"}, {"price_level", 1}, {"size_level", 1}, {"bid", true}, {"ts", 1}});
  ASSERT_EQ(st->tick_count(), 2u);
  auto p = st->prints();
  EXPECT_EQ(p.view().t[0], 1'700'000'000'000);
  EXPECT_EQ(p.view().p[0], 6000.0);
  EXPECT_EQ(p.view().q[0], 3);
  EXPECT_EQ(p.view().s[0], hub::BUY);
  EXPECT_EQ(p.view().t[1], 1'700'000'000'500);
  EXPECT_EQ(p.view().s[1], hub::SELL);
  EXPECT_EQ(hub->feed["trades"], 2);

  // Two updates are unusable, the level "x" and the bare text; the others must still be applied,
  // with the text "5" read as a size.
  line({{"type", "depth_batch"},
        {"alias", "ESZ6.CME@RITHMIC"},
        {"updates",
         {{{"bid", true}, {"price_level", 23999}, {"size_level", 10}},
          {{"bid", true}, {"price_level", 23998}, {"size_level", 7}},
          {{"bid", false}, {"price_level", 24001}, {"size_level", 4}},
          {{"bid", false}, {"price_level", 24002}, {"size_level", "5"}},
          {{"bid", false}, {"price_level", "x"}, {"size_level", 9}},
          {{"bid", true}, {"price_level", 23000}},  // absent size: removes a level that is not there
          "not an update"}},
        {"ts", 1'700'000'001'000}});
  // The best bid is the highest level, 23999 × 0.25 = 5999.75, and the best ask the lowest, 24001
  // × 0.25 = 6000.25.
  EXPECT_EQ(st->quote().bid, 5999.75);
  EXPECT_EQ(st->quote().ask, 6000.25);
  EXPECT_EQ(st->quote().bid_size, 10);
  EXPECT_EQ(st->quote().ask_size, 4);
  EXPECT_EQ(st->quote().ts, 1'700'000'001'000);
  EXPECT_EQ(st->depth()["bids"], json::parse("[[5999.75,10],[5999.5,7]]"));
  EXPECT_EQ(st->depth()["asks"], json::parse("[[6000.25,4],[6000.5,5]]"));
  EXPECT_EQ(hub->feed["quotes"], 1);
  // One instrument, four trades and one depth batch make 6; the dropped trades are included.
  EXPECT_EQ(feed->lines(), 6);
}

TEST_F(Feed, EmptiedBookHandsOverAnEmptySnapshotAndKeepsTheQuote) {
  settings.set("depth_levels", 0);  // the cap is at least 1
  es();
  const std::string a = "ESZ6.CME@RITHMIC";
  line({{"type", "depth_batch"}, {"alias", a},
        {"updates", {{{"bid", true}, {"price_level", 100}, {"size_level", 2}},
                     {{"bid", true}, {"price_level", 99}, {"size_level", 2}},
                     {{"bid", false}, {"price_level", 101}, {"size_level", 3}}}},
        {"ts", T0}});
  auto st = hub->find("ES BMAP");
  // Level 99 is in the book as well, but with the cap at 1 only the best bid, 100 × 0.25, is
  // shown.
  EXPECT_EQ(st->depth()["bids"], json::parse("[[25.0,2]]"));
  // Only the ask side is emptied: the bid side keeps the contract's quote.
  line({{"type", "depth_batch"}, {"alias", a}, {"updates", {{{"bid", false}, {"price_level", 101}, {"size_level", 0}}}},
        {"ts", T0 + 1}});
  // The ask book is empty now, so the quote repeats the last ask, 101 × 0.25 = 25.25.
  EXPECT_EQ(st->quote().ask, 25.25);
  EXPECT_EQ(st->quote().bid, 25.0);
  // Level 99 never appeared in a snapshot but is still stored, so it has to be removed too; a
  // negative size removes just as 0 does.
  line({{"type", "depth_batch"}, {"alias", a},
        {"updates", {{{"bid", true}, {"price_level", 100}, {"size_level", 0}},
                     {{"bid", true}, {"price_level", 99}, {"size_level", -1}}}},
        {"ts", T0 + 2}});
  EXPECT_EQ(st->depth()["bids"], json::array());
  EXPECT_EQ(st->depth()["asks"], json::array());
  EXPECT_EQ(st->depth()["ts"], T0 + 2);
  // With both sides empty no new quote was sent, so the time of the second batch remains.
  EXPECT_EQ(st->quote().ts, T0 + 1);  // unchanged
  // All three batches count, even the last one, which sent a snapshot but no quote.
  EXPECT_EQ(hub->feed["quotes"], 3);
}

TEST_F(Feed, ReAnnouncedInstrumentKeepsItsBookAndPips) {
  es();
  line({{"type", "depth_batch"}, {"alias", "ESZ6.CME@RITHMIC"},
        {"updates", {{{"bid", true}, {"price_level", 100}, {"size_level", 2}}}}, {"ts", T0}});
  // The step of 0 must not overwrite 0.25, and the missing multiplier gives 1.0.
  line({{"type", "instrument"}, {"alias", "ESZ6.CME@RITHMIC"}, {"full_name", "ESZ6"}, {"pips", 0}});
  const Instrument& rec = feed->instruments().at("ESZ6.CME@RITHMIC");
  EXPECT_EQ(rec.pips, 0.25);
  EXPECT_EQ(rec.size_mult, 1.0);
  EXPECT_EQ(rec.bids.size(), 1u);
  // No alias or no root: ignored.
  line({{"type", "instrument"}, {"full_name", "ESZ6"}, {"pips", 0.25}});
  // Neither the full name nor the alias begins with a known root, so no record is made.
  line({{"type", "instrument"}, {"alias", "EURUSD"}, {"full_name", "Euro"}, {"pips", 0.0001}});
  EXPECT_EQ(feed->instruments().size(), 1u);
}

// Both roots already have a holder. NQ 12-26 has one print and keeps its root, while ES 12-26 has
// none and gives way.
TEST_F(Feed, BookmapTakesTheRootOnlyFromAContractWithoutPrints) {
  auto nt = hub->ensure_symbol("NQ 12-26");
  nt->add_trade(T0, 20000.0, 1, hub::BUY);
  hub->ensure_symbol("ES 12-26");  // no prints
  // With an empty full name the root comes from the alias.
  line({{"type", "instrument"}, {"alias", "NQZ6"}, {"full_name", ""}, {"pips", 0.25}});
  es();
  EXPECT_EQ(hub->by_root["NQ"], "NQ 12-26");
  EXPECT_EQ(hub->by_root["ES"], "ES BMAP");
}

// Only 1000 ms pass between the two announcements, far below the idle limit of 120,000 ms, so the
// first alias keeps the name.
TEST_F(Feed, SecondAliasIsRefusedWhileTheFirstStreams) {
  feed->connection_opened(1, wall);
  es("ESZ6");
  wall += 1000;
  line({{"type", "instrument"}, {"alias", "ESH7"}, {"full_name", "ESH7"}, {"pips", 0.25}});
  EXPECT_EQ(bm()["conflict"], "ESH7 ignored - ESZ6 already feeds ES BMAP");
  EXPECT_EQ(bm()["conflictRx"], wall);
  // Its data lines are ignored and note nothing new.
  wall += 1000;
  // This trade replays the stored announcement, which is refused again without touching the
  // conflict time.
  line({{"type", "trade"}, {"alias", "ESH7"}, {"price_level", 24000}, {"size_level", 1}, {"bid", true}, {"ts", wall}});
  EXPECT_EQ(hub->find("ES BMAP")->tick_count(), 0u);
  EXPECT_EQ(bm()["conflictRx"], wall - 1000);
  EXPECT_EQ(feed->instruments().count("ESH7"), 0u);
}

// The clock is moved one millisecond past the limit, because a silence of exactly ALIAS_IDLE_MS
// would not free the name yet.
TEST_F(Feed, RolledContractTakesTheNameOnceTheOldAliasIsQuiet) {
  feed->connection_opened(1, wall);
  es("ESZ6");
  line({{"type", "instrument"}, {"alias", "ESH7"}, {"full_name", "ESH7"}, {"pips", 0.25}});
  ASSERT_TRUE(bm().contains("conflict"));

  // The old month sends nothing for longer than the idle limit: the new month's
  // next data line takes the name (its announcement was kept).
  wall += ALIAS_IDLE_MS + 1;
  line({{"type", "trade"}, {"alias", "ESH7"}, {"price_level", 24100}, {"size_level", 1}, {"bid", true}, {"ts", wall}});
  EXPECT_EQ(hub->find("ES BMAP")->tick_count(), 1u);
  EXPECT_EQ(feed->instruments().count("ESZ6"), 0u);
  EXPECT_EQ(feed->instruments().at("ESH7").symbol, "ES BMAP");

  // Now the old month is the one refused while the new one streams.
  wall += 1000;
  // The old alias was moved to the refused ones with its announcement, so this line tries to take
  // the name back and fails while ESH7 is active.
  line({{"type", "trade"}, {"alias", "ESZ6"}, {"price_level", 24000}, {"size_level", 1}, {"bid", true}, {"ts", wall}});
  EXPECT_EQ(hub->find("ES BMAP")->tick_count(), 1u);
}

// Only 6000 ms have passed, but ESZ6 was last heard on connection 1; on connection 2 that makes it
// idle without any waiting time.
TEST_F(Feed, AfterAReconnectTheFirstAliasToSpeakHoldsTheName) {
  feed->connection_opened(1, wall);
  es("ESZ6");
  feed->connection_closed(1);
  feed->connection_opened(2, wall + 5000);
  wall += 6000;
  line({{"type", "instrument"}, {"alias", "ESH7"}, {"full_name", "ESH7"}, {"pips", 0.25}});
  EXPECT_EQ(feed->instruments().count("ESH7"), 1u);
  EXPECT_FALSE(bm().contains("conflict"));
  es("ESZ6");  // the old month announced too on this connection: refused now
  EXPECT_EQ(bm()["conflict"], "ESZ6 ignored - ESH7 already feeds ES BMAP");
}

TEST_F(Feed, StatusBlockSessionFieldsHeartbeatAndHello) {
  hub->feed["bookmap"] = "garbage";  // a block that is not a record starts empty
  feed->connection_opened(1, wall);
  EXPECT_EQ(bm(), (json{{"connected", true}, {"since", T0}, {"everConnected", true}}));
  line({{"type", "hello"}, {"version", " 2.1 "}, {"stamp", " 0badc0de "}});
  // The spaces are stripped to nothing and the number 5 is not read as text, so the version and
  // stamp from the first hello stay.
  line({{"type", "hello"}, {"version", "  "}, {"stamp", 5}});  // blank and non-text change nothing
  line({{"type", "heartbeat"}, {"ts", 1.7e9}});
  line({{"type", "something new"}});
  json b = bm();
  EXPECT_EQ(b["version"], "2.1");
  EXPECT_EQ(b["stamp"], "0badc0de");
  EXPECT_EQ(b["versionRx"], T0);
  EXPECT_EQ(b["lastBeat"], 1'700'000'000'000);
  EXPECT_EQ(b["lastBeatRx"], T0);
  // The heartbeat was the third line and counted itself. The unknown message after it raised the
  // counter to 4 but did not write the block.
  EXPECT_EQ(b["lines"], 3);
  BridgeHello h = feed->hello();
  EXPECT_TRUE(h.live);
  EXPECT_EQ(h.version, "2.1");
  EXPECT_EQ(h.stamp, "0badc0de");
  EXPECT_EQ(h.seen_at, T0);

  // A connection that is not the current one changes nothing when it ends.
  feed->connection_closed(7);
  EXPECT_EQ(bm()["connected"], true);
  feed->connection_closed(1);
  b = bm();
  EXPECT_EQ(b["connected"], false);
  for (const char* k : SESSION_FIELDS) EXPECT_FALSE(b.contains(k)) << k;
  EXPECT_EQ(b["lastBeat"], 1'700'000'000'000);  // not a session field
  EXPECT_EQ(feed->hello().version, "");  // not live: the installer shows no running build

  // Lines count since the process started, across connections; bad lines do not count.
  feed->connection_opened(2, wall);
  feed->apply_line("{not json", wall);
  feed->apply_line("[1,2]", wall);
  line({{"type", "heartbeat"}, {"ts", 0}});
  // Four lines from before the reconnect plus this heartbeat; the broken text and the array are
  // not objects and add nothing.
  EXPECT_EQ(bm()["lines"], 5);
  // A time of 0 is no usable time, so the arrival time takes its place.
  EXPECT_EQ(bm()["lastBeat"], T0);
}

// A socket that holds a loopback port busy.
struct BusyPort {
  // The address is zeroed, so binding asks for port 0 and the system picks a free one; getsockname
  // then tells which, and the open socket keeps it taken until the destructor.
  BusyPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { testing::raw_socket::close_socket(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// Uses real sockets on the test's own thread: callbacks run only while the test runs `io`, so a
// wait for the feed has to go through until().
class Listener : public Feed {
 protected:
  // Runs the loop until the condition holds (at most 3 s).
  template <class F>
  bool until(F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!cond() && std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(5));
      // Once the context has run out of work it counts as stopped and a further run_for() would
      // return at once; restart() clears that.
      io.restart();
    }
    // Asked once more after the loop, so a condition met in the last slice still passes.
    return cond();
  }
};

TEST_F(Listener, StreamsFromTheBridgeAndANewConnectionReplacesTheOld) {
  // With port 0 the system chooses, which is why the test reads the real number from feed->port().
  settings.set("bookmap_port", 0);
  settings.set("bookmap_host", "192.168.1.20");  // not loopback: refused, loopback used
  StartResult r = feed->start();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(feed->listen_host(), "127.0.0.1");
  EXPECT_EQ(bm(), (json{{"listening", "127.0.0.1:" + std::to_string(feed->port())}, {"connected", false}}));

  testing::FakeBookmap first;
  ASSERT_TRUE(first.connect(feed->port()));
  ASSERT_TRUE(first.hello("2.0", "abc123"));
  ASSERT_TRUE(first.instrument("ESZ6", "ESZ6", 0.25));
  ASSERT_TRUE(first.depth_batch("ESZ6", {{true, 24000, 5}, {false, 24001, 6}}, 1.7e9));
  // The hello, the instrument and the depth batch are the three lines.
  ASSERT_TRUE(until([&] { return feed->lines() == 3; }));
  EXPECT_EQ(bm()["stamp"], "abc123");
  EXPECT_EQ(hub->find("ES BMAP")->quote().bid, 6000.0);

  testing::FakeBookmap second;
  ASSERT_TRUE(second.connect(feed->port()));
  // `since` was already set by the first connection, so the missing stamp is the sign that the
  // second one has taken over.
  ASSERT_TRUE(until([&] { return feed->status_block().value("since", int64_t{0}) != 0 && !bm().contains("stamp"); }));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(first.wait_closed(std::chrono::seconds(2)));
  // Gives the loop time to handle the end of the old connection before the check that the feed
  // still counts as connected.
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(bm()["connected"], true);  // the old connection's end does not mark the new one down
  // The second connection has not announced ESZ6; its trade is taken because instrument records
  // outlive the connection that made them.
  ASSERT_TRUE(second.trade("ESZ6", 24001, 2, true, 1.7e9));
  ASSERT_TRUE(until([&] { return hub->find("ES BMAP")->tick_count() == 1; }));

  second.close();
  ASSERT_TRUE(until([&] { return bm()["connected"] == false; }));
  feed->stop();
  EXPECT_FALSE(feed->listening());
}

// The port is held by another socket, so listening fails and start() returns before it writes any
// status block.
TEST_F(Listener, BusyPortFailsTheStartAsASocketError) {
  BusyPort busy;
  settings.set("bookmap_port", busy.port);
  StartResult r = feed->start();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.socket_error);
  EXPECT_NE(r.error.find("Bookmap listener cannot listen on 127.0.0.1:" + std::to_string(busy.port)), std::string::npos)
      << r.error;
  EXPECT_FALSE(hub->feed.contains("bookmap"));
}

// A port setting that is no port opens nothing: not the default 5678, not a free port.
TEST_F(Listener, APortSettingThatIsNoPortOpensNothing) {
  for (const char* value : {"-1", "\"abc\"", "1e308", "0", "65536"}) {
    // The values are put in as raw JSON, so numbers and a quoted text are both covered. Assigning
    // to `settings` in place matters, because the feed holds a reference to that object.
    settings = config::settings_from_text(std::string(R"({"bookmap_port": )") + value + "}", false, std::nullopt);
    StartResult r = feed->start();
    EXPECT_FALSE(r.ok) << value;
    EXPECT_FALSE(feed->listening()) << value;
    EXPECT_EQ(r.error, "Bookmap listener: " + settings.config_errors().at(0)) << value;
  }
  EXPECT_FALSE(hub->feed.contains("bookmap"));
}

}  // namespace
}  // namespace qzv::bookmap
