/*
 * Exercises the TradingView candle client at three depths: its interval and symbol tables, its
 * wire functions (framing, frame reading, row parsing), and whole fetches against a scripted TLS
 * websocket server on loopback. The fixture gives that server a certificate from a test CA, makes
 * the client trust the CA, maps the service's host name to the local port and fixes the session
 * identifiers, so that requests can be compared byte for byte. A fetch test first loads a script,
 * then calls the client, then waits for the connection to finish before it reads what the server
 * recorded.
 */
#include "analytics/tvdata.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cmath>
#include <regex>
#include <thread>

#include "core/config.hpp"
#include "testing/fake_charting.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/test_ca.hpp"

namespace qzv::tvdata {
namespace {

using testing::FakeCharting;
using testing::ScopedSeam;
using testing::TestCa;
using Step = FakeCharting::Step;

// One CA for the whole test process, made on first use. The certificate the fake presents and the
// PEM the client trusts both come from it, so the handshake succeeds without touching the system's
// trust store.
TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

// Matches the first identifier that the fixed source in SetUp hands out, with the prefix the
// client puts before it. The canned messages below spell out the same session.
const std::string CS = "cs_abcdefghijkl";

// The answer of the task's example: five-entry row, `f` over `v`, a repeated
// time, a fraction of a second and a null volume.
const std::string ROWS_1 =
    R"({"m":"timescale_update","p":["cs_abcdefghijkl",{"s1":{"s":[{"i":0,"v":[1767657600,21000.25,21100.5,20950.0,21080.75,150000.0]},{"i":1,"v":[1767744000,21080.75,21120.0,21010.25,21050.0,155000.0]},{"i":2,"v":[1767830400,1,2,3,4]}]}}]})";
const std::string ROWS_2 =
    R"({"m":"du","p":["cs_abcdefghijkl",{"s1":{"s":[{"i":1,"v":[1767744000,21080.75,21130.0,21010.25,21100.0,160000.0]},{"i":3,"f":[1767571200,20900.0,21010.0,20880.5,21000.25,140000.0],"v":[0,0,0,0,0,0]},{"i":4,"v":[1767830400.5,21100.0,21150.0,21090.0,21140.0,null]}]}}]})";
const std::string COMPLETED = R"({"m":"series_completed","p":["cs_abcdefghijkl","s1","streaming","s1_1"]})";
const std::string ONE_BAR =
    R"({"m":"timescale_update","p":["cs_abcdefghijkl",{"s1":{"s":[{"i":0,"v":[1767657600,1.0,2.0,0.5,1.5,10.0]}]}}]})";

class TvdataTest : public ::testing::Test {
 protected:
  // The order matters: the fake has to be running before its port can be read, and both the trust
  // and the host mapping must be in place before a test fetches. The certificate names WS_HOST, so
  // the client's host name check passes although the connection goes to loopback.
  void SetUp() override {
    // Even calls give the chart identifier, odd calls the quote identifier. A fetch that draws one
    // of each therefore leaves the source where it started, and the next fetch in the same test
    // sends the same names.
    old_source_ = set_session_source([n = 0]() mutable { return n++ % 2 == 0 ? "abcdefghijkl" : "mnopqrstuvwx"; });
    fake_ = std::make_unique<FakeCharting>(test_ca().issue({WS_HOST}));
    fake_->start();
    seam_->trust_pem(test_ca().pem());
    seam_->map_host(WS_HOST, "127.0.0.1", fake_->port());
  }
  // The session source outlives the fixture object, so the previous one is put back here;
  // otherwise later tests would inherit the fixed identifiers.
  void TearDown() override {
    fake_->stop();
    set_session_source(old_source_);
  }
  // The standard request: 30 daily bars, regular session, back-adjusted. RequestSequenceAndHeaders
  // spells out the messages these arguments lead to.
  Candles nq(double timeout_s = 8.0) { return fetch_ohlcv("NQ1!", "CME_MINI", "1d", 30, false, timeout_s, true); }
  // The message the fake got at `i`, after the fetch ended.
  std::vector<std::string> received() {
    EXPECT_TRUE(fake_->wait_finished(1, std::chrono::seconds(10)));
    auto c = fake_->connections();
    return c.empty() ? std::vector<std::string>{} : c[0].received;
  }

  // Declared before the fake and therefore destroyed after it, so the trust and host mapping last
  // as long as the server does.
  ScopedSeam seam_;
  std::unique_ptr<FakeCharting> fake_;
  SessionSource old_source_;
};

TEST(TvdataTables, IntervalNames) {
  // Case is ignored except where it decides the meaning: "1M" and "1m" are both valid and stay
  // apart, while "15M" can only be "15m" because the list has no such month interval. Surrounding
  // blanks, tabs and newlines are dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1M", "1M"}, {"1m", "1m"}, {"1H", "1h"}, {"1w", "1W"},  {" 15m ", "15m"},
      {"15M", "15m"}, {"1D", "1d"}, {"4h", "4h"}, {"\t2d\n", "2d"}, {"1W", "1W"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_interval(in), want) << in;
  // The handler for TradingViewUnreachable stands first, so that a wrong classification fails with
  // its own message instead of passing as the general error. Callers rely on the difference
  // between a bad argument and a lost connection.
  try {
    normalize_interval("7m");
    FAIL() << "7m was accepted";
  } catch (const TradingViewUnreachable&) {
    FAIL() << "an unknown interval is not a connection problem";
  } catch (const TradingViewError& e) {
    EXPECT_STREQ(e.what(), "Unknown interval '7m'. Valid: 1m, 3m, 5m, 15m, 30m, 45m, 1h, 2h, 3h, 4h, 1d, 2d, 1W, 1M");
  }
  // The whole text has to match an entry: a valid beginning such as "1m" in "1mo" is not enough,
  // and an empty text does not fall back to a default.
  EXPECT_THROW(normalize_interval("1mo"), TradingViewError);
  EXPECT_THROW(normalize_interval(""), TradingViewError);
}

TEST(TvdataTables, SymbolsAndConstants) {
  EXPECT_EQ(TV_SYMBOLS.size(), 30u);
  // A fatal check, because the lines below dereference the pointer; an unknown root such as "ZZ"
  // gives a null pointer, not an exception.
  ASSERT_NE(tv_symbol("FDXS"), nullptr);
  EXPECT_EQ(tv_symbol("FDXS")->exchange, "EUREX");
  EXPECT_EQ(tv_symbol("AVAX")->symbol, "AVAXUSDT");
  EXPECT_EQ(tv_symbol("MYM")->exchange, "CBOT_MINI");
  EXPECT_EQ(tv_symbol("ZZ"), nullptr);
  // Every analytics root is a market of the station's instrument table.
  for (const auto& s : TV_SYMBOLS) EXPECT_NE(config::find_instrument(s.root), nullptr) << s.root;
  EXPECT_EQ(MAX_BARS, 10000);
  // The token is checked by its shape, 23 lower-case letters or underscores, which also fixes the
  // length of the first request.
  EXPECT_TRUE(std::regex_match(std::string(AUTH_TOKEN), std::regex("[a-z_]{23}")));
  // The seam redirects by WS_HOST while the client dials WS_URL. If the two drifted apart, the
  // fixture's mapping would no longer apply.
  EXPECT_EQ(std::string(WS_URL), std::string("wss://") + WS_HOST + "/socket.io/websocket");
}

// The length in a frame header counts characters, not bytes. Here 30 bytes hold two two-byte
// letters and one four-byte emoji, so 30 - 1 - 1 - 3 = 25.
TEST(TvdataWire, FrameCountsCodePoints) {
  // The final letter of the word is written as \x65 because a plain e is a hex digit and would be
  // read as part of the escape before it.
  const std::string payload = "{\"m\":\"x\",\"p\":[\"Gr\xC3\xB6\xC3\x9F\x65 \xF0\x9F\x98\x80\"]}";
  ASSERT_EQ(payload.size(), 30u);
  EXPECT_EQ(frame(payload), "~m~25~m~" + payload);
}

TEST(TvdataWire, ReaderTakesWholeFramesAndKeepsTheRest) {
  FrameReader r;
  std::vector<std::string> p, hb;
  const std::string umlaut = "{\"a\":\"\xC3\xA4\xC3\xA4\"}";  // 10 code points, 12 bytes
  // Four frames in a single feed. Payloads and heartbeats come out in separate lists, each in
  // order of arrival, and a heartbeat keeps its ~h~ prefix so that it can be sent back as it is.
  r.feed(frame("{\"m\":1}") + frame("~h~7") + frame(umlaut) + frame("{\"m\":3}"), p, hb);
  EXPECT_EQ(p, (std::vector<std::string>{"{\"m\":1}", umlaut, "{\"m\":3}"}));
  EXPECT_EQ(hb, std::vector<std::string>{"~h~7"});
  EXPECT_EQ(r.pending(), 0u);

  // A frame split inside its payload, then one split inside its header.
  p.clear();
  hb.clear();
  const std::string whole = frame(umlaut) + frame("{\"m\":4}");
  r.feed(whole.substr(0, 13), p, hb);  // the cut lies inside a two-byte character
  EXPECT_TRUE(p.empty());
  r.feed(whole.substr(13, whole.size() - 13 - 6), p, hb);
  EXPECT_EQ(p, std::vector<std::string>{umlaut});
  // feed appends to the output vectors and does not clear them, which is why the first payload is
  // still there when the second one arrives.
  r.feed(whole.substr(whole.size() - 6), p, hb);
  EXPECT_EQ(p, (std::vector<std::string>{umlaut, "{\"m\":4}"}));
  EXPECT_EQ(r.pending(), 0u);

  // Bytes that are no UTF-8 become replacement characters, counted as one each.
  p.clear();
  // The header promises three characters: a, the invalid byte and b. The result holds five bytes,
  // since the replacement character takes three. The literal is split in two because b would
  // otherwise extend the hex escape.
  r.feed("~m~3~m~a\xFF" "b", p, hb);
  EXPECT_EQ(p, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST(TvdataWire, RowsKeepTheLastOfEachTime) {
  std::vector<Row> rows;
  // ROWS_1 adds two rows, as its third entry has five values instead of six and is skipped. ROWS_2
  // adds three. Repeated times stay in the list at this stage; build_candles is what merges them.
  parse_series_update(json_out::parse(ROWS_1), rows);
  parse_series_update(json_out::parse(ROWS_2), rows);
  // Messages without rows.
  parse_series_update(json_out::parse(R"({"m":"du","p":["cs_x"]})"), rows);
  parse_series_update(json_out::parse(R"({"m":"du","p":["cs_x",[1,2]]})"), rows);
  // Here the rows lie directly under `v` as arrays. The first has a seventh value, which is
  // ignored, and the second is too short and dropped, so the total rises from five to six.
  parse_series_update(json_out::parse(R"({"m":"du","p":["cs_x",{"s1":{"v":[[1767571200,1,2,3,4,5,6],[1]]}}]})"), rows);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.back().t, 1767571200);
  EXPECT_EQ(rows.back().v[4], 5);
  // This row shares its time with the 20900 bar and came later, so leaving it in would replace
  // that bar's prices with 1 to 5.
  rows.pop_back();
  // Five rows with four distinct times become four candles in ascending order, though 1767571200
  // arrived after later times. The high of 1767744000 is 21130, from the second message.
  Candles c = build_candles("CME_MINI:NQ1!", "1d", rows);
  EXPECT_EQ(c.ts, (std::vector<int64_t>{1767571200, 1767657600, 1767744000, 1767830400}));
  EXPECT_EQ(c.high, (std::vector<double>{21010.0, 21100.5, 21130.0, 21150.0}));
}

// The receive loop reads payloads without a document; it must read exactly the
// rows the document reading gives, for the shapes the service sends and others.
TEST(TvdataWire, PayloadReaderAgreesWithTheDocumentReading) {
  // Among the cases: `p` ahead of `m`, so rows are met before the kind is known; a number too
  // large for a double; text where a time belongs; a nested `p` that must not be mistaken for the
  // outer one; a kind that carries no bars; and trailing text after a complete document.
  const std::vector<std::string> payloads = {
      ROWS_1,
      ROWS_2,
      R"({"p":["cs",{"s1":{"s":[{"v":[5,1,2,3,4,5]}],"v":[[7,1,2,3,4,5],[8,1,2,3,4]]}}],"m":"du"})",
      R"({"m":"timescale_update","p":["cs",{"a":{"v":[[1,"x",null,true,[1],{"k":2},9]]},"b":[1,2],"c":{"s":[1,{"f":[1,2,3,4,5],"v":[2,1,1,1,1,1]},{"f":["t",1,1,1,1,1],"v":[3,1,1,1,1,1]}]}}]})",
      R"({"m":"du","p":["cs",{"s1":{"v":[[1e400,1,1,1,1,1],["1",1,1,1,1,1],[-5.5,1,1,1,1,1]]}}],"x":{"p":[0,{"s1":{"v":[[9,9,9,9,9,9]]}}]}})",
      R"({"m":"du","p":[{"s1":{"v":[[1,1,1,1,1,1]]}},"cs"]})",
      R"({"m":"qsd","p":["cs",{"s1":{"v":[[1,1,1,1,1,1]]}}]})",
      R"([{"m":"du"}])",
      R"({"m":"du","p":["cs",{"s1":{"v":[[1,1,1,1,1,1]]}}]} trailing)",
  };
  for (const auto& text : payloads) {
    SCOPED_TRACE(text);
    std::vector<Row> fast, slow;
    std::string kind;
    const json doc = json_out::parse_or_discarded(text, false);
    // Both readers must agree on what counts as valid JSON. For the text with trailing characters,
    // `slow` stays empty, so the fast reader must also give up the row it had already passed.
    EXPECT_EQ(read_payload(text, kind, fast), !doc.is_discarded());
    if (!doc.is_discarded() && doc.is_object() && doc.contains("m") && doc["m"].is_string()) {
      EXPECT_EQ(kind, doc["m"].get<std::string>());
      if (kind == "du" || kind == "timescale_update") parse_series_update(doc, slow);
    } else {
      EXPECT_EQ(kind, "");
    }
    // Fatal, because the loop indexes both vectors by the length of the first.
    ASSERT_EQ(fast.size(), slow.size());
    for (size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].t, slow[i].t);
      // NaN differs from itself under ==, so a missing value has to be matched by testing both
      // sides with isnan.
      for (size_t k = 0; k < 5; ++k)
        EXPECT_TRUE(fast[i].v[k] == slow[i].v[k] || (std::isnan(fast[i].v[k]) && std::isnan(slow[i].v[k])));
    }
  }
  std::vector<Row> rows;
  std::string kind;
  // Well-formed brackets nested 100000 deep must be refused, not followed down until the stack
  // runs out.
  EXPECT_FALSE(read_payload(std::string(100000, '[') + std::string(100000, ']'), kind, rows));
}

TEST_F(TvdataTest, RequestSequenceAndHeaders) {
  fake_->script({FakeCharting::send(FakeCharting::frame(ONE_BAR)), FakeCharting::send(FakeCharting::frame(COMPLETED))});
  nq();
  auto conns = fake_->connections();
  // The fetch can return before the fake has recorded the close, so the fields below are read
  // after the connection is finished.
  ASSERT_TRUE(fake_->wait_finished(1, std::chrono::seconds(10)));
  conns = fake_->connections();
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(c.target, "/socket.io/websocket");
  EXPECT_EQ(c.headers.at("Origin"), ORIGIN);
  EXPECT_EQ(c.headers.at("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(c.headers.at("Host"), WS_HOST);  // the real name, though the fake sits on loopback
  EXPECT_TRUE(c.closed_by_client);
  ASSERT_EQ(c.received.size(), 6u);
  // 54 is the length with a 23-character token: 28 characters before it and 3 after.
  EXPECT_TRUE(std::regex_match(c.received[0], std::regex(R"(~m~54~m~\{"m":"set_auth_token","p":\["[a-z_]{23}"\]\})")))
      << c.received[0];
  EXPECT_EQ(c.received[1], R"(~m~55~m~{"m":"chart_create_session","p":["cs_abcdefghijkl",""]})");
  EXPECT_EQ(c.received[2], R"(~m~52~m~{"m":"quote_create_session","p":["qs_mnopqrstuvwx"]})");
  EXPECT_EQ(c.received[3], R"(~m~65~m~{"m":"quote_add_symbols","p":["qs_mnopqrstuvwx","CME_MINI:NQ1!"]})");
  // The symbol description is JSON inside a JSON string, with a leading equals sign. Its escaping
  // backslashes count towards the 179, and its blanks after colons and commas are part of the
  // expected text.
  EXPECT_EQ(c.received[4],
            R"(~m~179~m~{"m":"resolve_symbol","p":["cs_abcdefghijkl","symbol_1","={\"symbol\": \"CME_MINI:NQ1!\", \"adjustment\": \"splits\", \"session\": \"regular\", \"backadjustment\": \"default\"}"]})");
  // The interval "1d" goes out as "1D", and the bar count is a number, not a string.
  EXPECT_EQ(c.received[5], R"(~m~74~m~{"m":"create_series","p":["cs_abcdefghijkl","s1","s1","symbol_1","1D",30]})");
}

TEST_F(TvdataTest, BarCountsSessionsAndAdjustment) {
  struct Case {
    int64_t bars;
    bool extended;
    bool backadjust;
    std::string interval;
    std::string resolve_tail;
    std::string series_tail;
  };
  // A count of 3 is raised to 10, 20000 is cut to MAX_BARS and 500 passes unchanged. Minute
  // intervals lose their unit, so "15M" is sent as "15". The backadjustment field appears when it
  // was asked for and is absent otherwise.
  const std::vector<Case> cases = {
      {3, false, true, "5m", R"("session\": \"regular\", \"backadjustment\": \"default\"}"]})", R"("5",10]})"},
      {20000, true, false, "15M", R"("session\": \"extended\"}"]})", R"("15",10000]})"},
      {500, false, false, "1M", R"("session\": \"regular\"}"]})", R"("1M",500]})"},
  };
  // Set once for three fetches: the fake plays the same script for each new connection.
  fake_->script({FakeCharting::send(FakeCharting::frame(ONE_BAR)), FakeCharting::send(FakeCharting::frame(COMPLETED))});
  size_t n = 0;
  for (const auto& k : cases) {
    fetch_ohlcv("es1!", "cme_mini", k.interval, k.bars, k.extended, 8.0, k.backadjust);
    // The fake counts finished connections over its whole life, so the number grows with each case
    // and n - 1 is the index of the latest.
    ASSERT_TRUE(fake_->wait_finished(++n, std::chrono::seconds(10)));
    const auto got = fake_->connections()[n - 1].received;
    ASSERT_EQ(got.size(), 6u);
    // Exchange and symbol were passed in lower case and must reach the service in capitals.
    EXPECT_NE(got[3].find("\"CME_MINI:ES1!\""), std::string::npos);
    EXPECT_TRUE(got[4].ends_with(k.resolve_tail)) << got[4];
    EXPECT_TRUE(got[5].ends_with(k.series_tail)) << got[5];
  }
}

TEST_F(TvdataTest, RowsOfTwoMessages) {
  fake_->script({FakeCharting::send(FakeCharting::frame(ROWS_1)), FakeCharting::send(FakeCharting::frame(ROWS_2)),
                 FakeCharting::send(FakeCharting::frame(COMPLETED))});
  const Candles c = nq();
  EXPECT_EQ(c.symbol, "CME_MINI:NQ1!");
  EXPECT_EQ(c.interval, "1d");
  EXPECT_EQ(c.ts, (std::vector<int64_t>{1767571200, 1767657600, 1767744000, 1767830400}));
  EXPECT_EQ(c.open, (std::vector<double>{20900.0, 21000.25, 21080.75, 21100.0}));
  EXPECT_EQ(c.high, (std::vector<double>{21010.0, 21100.5, 21130.0, 21150.0}));
  EXPECT_EQ(c.low, (std::vector<double>{20880.5, 20950.0, 21010.25, 21090.0}));
  EXPECT_EQ(c.close, (std::vector<double>{21000.25, 21080.75, 21100.0, 21140.0}));
  // Volumes are compared one by one because the last is NaN, and a vector comparison with NaN in
  // it would fail even for the right answer.
  ASSERT_EQ(c.volume.size(), 4u);
  EXPECT_EQ(c.volume[0], 140000.0);
  EXPECT_EQ(c.volume[1], 150000.0);
  EXPECT_EQ(c.volume[2], 160000.0);
  EXPECT_TRUE(std::isnan(c.volume[3]));
  EXPECT_EQ(bar_count(c), 4u);
  EXPECT_EQ(bar_count(Candles{}), 0u);
}

TEST_F(TvdataTest, FramesTogetherSplitAndHeartbeats) {
  // Three frames in one message (one of them a heartbeat), a frame cut in two
  // messages, then a heartbeat whose echo the fake awaits before it goes on:
  // a client that failed to echo would lose the rest of the series.
  const std::string split = FakeCharting::frame(ROWS_2);
  // The first 40 bytes of a frame go out as a binary message and the rest, after a pause, through
  // the ordinary send, so the client's buffer has to carry over between messages. Unframed text
  // and framed text that is no JSON must be passed over without ending the fetch.
  fake_->script({FakeCharting::frames({ROWS_1, "~h~1", R"({"m":"qsd","p":[]})"}),
                 FakeCharting::send_binary(split.substr(0, 40)), FakeCharting::pause(50),
                 FakeCharting::send(split.substr(40)), FakeCharting::heartbeat("~h~2"),
                 FakeCharting::send("not a frame"), FakeCharting::send(FakeCharting::frame("not json")),
                 FakeCharting::frames({COMPLETED})});
  const Candles c = nq();
  EXPECT_EQ(c.ts, (std::vector<int64_t>{1767571200, 1767657600, 1767744000, 1767830400}));
  ASSERT_TRUE(fake_->wait_finished(1, std::chrono::seconds(10)));
  const auto conn = fake_->connections()[0];
  EXPECT_TRUE(conn.heartbeats_echoed);
  EXPECT_FALSE(conn.dropped);
  // Both heartbeats came back unchanged and framed again.
  std::vector<std::string> echoes;
  for (const auto& m : conn.received)
    if (m.find("~h~") != std::string::npos) echoes.push_back(m);
  EXPECT_EQ(echoes, (std::vector<std::string>{"~m~4~m~~h~1", "~m~4~m~~h~2"}));
}

// Every outcome but success, and the two successes that end early.
TEST_F(TvdataTest, FailuresAndEarlyEnds) {
  using boost::system::error_code;
  // The wording belongs to the library, so it is asked for here and not written out.
  const std::string timeout_text = error_code(boost::beast::error::timeout).message();
  struct Case {
    std::string name;
    std::vector<Step> script;
    double timeout_s;
    enum { bars, error, unreachable } want;
    std::string text;  // whole text, or a prefix ending in "…"
  };
  // Bars already received decide how a broken connection ends: with them the fetch succeeds,
  // without them it is unreachable. A rejection by the service is an error even after bars.
  // Silence runs into the stream's timeout, while heartbeats keep the stream busy and the fetch's
  // own deadline ends it; the 0.5 s limit reads as 1 s in that text.
  const std::vector<Case> cases = {
      {"symbol error after bars",
       {FakeCharting::send(FakeCharting::frame(ROWS_1)),
        FakeCharting::message("symbol_error", json::array({CS, "invalid symbol"}))},
       8.0, Case::error,
       "TradingView rejected the request (symbol_error: ['cs_abcdefghijkl', 'invalid symbol']). Check "
       "symbol/exchange."},
      {"critical error", {FakeCharting::message("critical_error", json::array({CS, "bad"}))}, 8.0, Case::error,
       "TradingView rejected the request (critical_error: ['cs_abcdefghijkl', 'bad']). Check symbol/exchange."},
      {"silence", {}, 0.5, Case::unreachable, "Connection error: " + timeout_text},
      {"heartbeats only", {FakeCharting::heartbeats_every(300)}, 0.5, Case::unreachable,
       "TradingView did not answer within 1 s"},
      {"drop after bars", {FakeCharting::send(FakeCharting::frame(ROWS_1)), FakeCharting::drop()}, 8.0, Case::bars,
       ""},
      {"drop before bars", {FakeCharting::pause(20), FakeCharting::drop()}, 8.0, Case::unreachable,
       "Connection error: …"},
      {"completed without bars", {FakeCharting::send(FakeCharting::frame(COMPLETED))}, 8.0, Case::error,
       "No data for CME_MINI:NQ1! 1d."},
      {"message over the cap", {FakeCharting::send(std::string(MESSAGE_LIMIT + 1, 'x'))}, 8.0, Case::unreachable,
       "Connection error: …"},
      {"message over the cap after bars",
       {FakeCharting::send(FakeCharting::frame(ROWS_1)), FakeCharting::send(std::string(MESSAGE_LIMIT + 1, 'x'))}, 8.0,
       Case::bars, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->script(k.script);
    try {
      const Candles c = nq(k.timeout_s);
      EXPECT_EQ(k.want, Case::bars);
      // ROWS_1 is the sole source of bars in the two successful cases, and its five-value entry
      // does not become a candle.
      EXPECT_EQ(c.ts, (std::vector<int64_t>{1767657600, 1767744000}));
    } catch (const TradingViewUnreachable& e) {
      EXPECT_EQ(k.want, Case::unreachable) << e.what();
      // The ellipsis takes three bytes in UTF-8, so cutting three leaves the bare prefix. These
      // endings carry a system message that differs between platforms.
      if (k.text.ends_with("…"))
        EXPECT_TRUE(std::string(e.what()).starts_with(k.text.substr(0, k.text.size() - 3))) << e.what();
      else
        EXPECT_EQ(e.what(), k.text);
    } catch (const TradingViewError& e) {
      EXPECT_EQ(k.want, Case::error) << e.what();
      EXPECT_EQ(e.what(), k.text);
    }
  }
}

TEST_F(TvdataTest, RefusedConnectionAndForeignCertificates) {
  // A port where nobody listens.
  uint16_t closed_port = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block and
    // leaves a number on which a connection is refused.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  seam_->map_host(WS_HOST, "127.0.0.1", closed_port);
  try {
    nq();
    FAIL() << "no connection, yet candles";
  } catch (const TradingViewUnreachable& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot reach TradingView: ")) << e.what();
  }

  TestCa other("Other CA");
  // One certificate per check: the first has the right name but an unknown issuer, the second a
  // trusted issuer but the wrong name. Either must be enough to stop the fetch.
  const std::vector<std::pair<std::string, testing::IssuedCert>> certs = {
      {"signed by a CA nobody trusts", other.issue({WS_HOST})},
      {"for another host name", test_ca().issue({"other.example.net"})},
  };
  for (const auto& [name, cert] : certs) {
    SCOPED_TRACE(name);
    FakeCharting impostor(cert);
    // The impostor would give a complete, valid answer, so candles here could only mean that its
    // certificate was accepted.
    impostor.script({FakeCharting::send(FakeCharting::frame(ONE_BAR)), FakeCharting::send(FakeCharting::frame(COMPLETED))});
    impostor.start();
    seam_->map_host(WS_HOST, "127.0.0.1", impostor.port());
    try {
      nq();
      FAIL() << "the certificate was accepted";
    } catch (const TradingViewUnreachable& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Cannot reach TradingView: ")) << e.what();
    }
    // The fake has no connection on record, so the client gave up before the websocket was open
    // and none of its requests went out.
    EXPECT_TRUE(impostor.connections().empty());
  }
}

// Four fetches at once, each with its own connection and its own answer.
TEST_F(TvdataTest, ConcurrentFetches) {
  set_session_source({});  // real random identifiers: they must differ between connections
  const std::vector<std::string> symbols = {"NQ1!", "ES1!", "YM1!", "RTY1!"};
  // The index marks each answer: for i = 2 the bar has time 1767657602 and close 2, so an answer
  // delivered to the wrong fetch shows up in both fields.
  for (size_t i = 0; i < symbols.size(); ++i) {
    const std::string bar = R"({"m":"du","p":["cs_x",{"s1":{"s":[{"i":0,"v":[)" + std::to_string(1767657600 + i) +
                            R"(,1,2,0.5,)" + std::to_string(i) + R"(,10]}]}}]})";
    // Scripts are chosen by the requested symbol, since the order in which the four connections
    // arrive is not fixed.
    fake_->script_for("CME_MINI:" + symbols[i],
                      {FakeCharting::pause(100), FakeCharting::send(FakeCharting::frame(bar)),
                       FakeCharting::send(FakeCharting::frame(COMPLETED))});
  }
  // Sized before the threads start, so that each thread writes to its own element and no lock is
  // needed.
  std::vector<Candles> got(symbols.size());
  std::vector<std::string> failures(symbols.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < symbols.size(); ++i)
    threads.emplace_back([&, i] {
      // An exception that left the thread function would end the process, so its text is kept and
      // checked after the join.
      try {
        got[i] = fetch_ohlcv(symbols[i], "CME_MINI", "5m", 100, false, 8.0, false);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < symbols.size(); ++i) {
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(got[i].symbol, "CME_MINI:" + symbols[i]);
    EXPECT_EQ(got[i].ts, std::vector<int64_t>{static_cast<int64_t>(1767657600 + i)});
    EXPECT_EQ(got[i].close, std::vector<double>{static_cast<double>(i)});
  }
  // The second request carries the chart session identifier and nothing else that varies, so four
  // distinct texts mean four distinct identifiers.
  std::set<std::string> ids;
  for (const auto& c : fake_->connections()) {
    ASSERT_GE(c.received.size(), 2u);
    ids.insert(c.received[1]);
    EXPECT_TRUE(std::regex_search(c.received[1], std::regex(R"("cs_[a-z0-9]{12}")"))) << c.received[1];
  }
  EXPECT_EQ(ids.size(), symbols.size());
}

}  // namespace
}  // namespace qzv::tvdata
