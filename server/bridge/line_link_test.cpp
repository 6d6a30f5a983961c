/*
 * Exercises the line listener over real loopback sockets, with one thread driving the server and,
 * in nearly every test, the client too. The rig owns the server's event loop and records what the
 * handlers report; the client is a blocking socket on a context of its own. The server side moves
 * only while the rig's loop is being run, so a test does its client work, runs the loop until the
 * recorded vectors reach an expected size, and then checks them. The last two tests call the free
 * functions directly, without a socket.
 */
#include "bridge/line_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <istream>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace qzv::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listener on the test's own loop, with what its handlers saw.
struct Rig {
  // Declared first so that it is destroyed last: the listener and the connections held in `opened`
  // use its executor.
  asio::io_context io;
  std::vector<std::string> lines;
  std::vector<std::string> closes;
  // Holding the pointers lets a test still ask a connection for its id, peer and state after it
  // has closed.
  std::vector<LineConnPtr> opened;
  std::function<Task<void>(const LineConnPtr&, std::string)> on_line;
  std::unique_ptr<LineListener> listener;

  // The handlers capture `this`, so the rig has to stay where it was built; the io_context member
  // already rules out copying or moving it.
  explicit Rig(LineOptions opt = {}) {
    LineHandlers h;
    h.on_open = [this](const LineConnPtr& c) { opened.push_back(c); };
    h.on_line = [this](const LineConnPtr& c, std::string l) -> Task<void> {
      return handle(this, c, std::move(l));
    };
    h.on_close = [this](const LineConnPtr&, const std::string& e) { closes.push_back(e); };
    listener = std::make_unique<LineListener>(io.get_executor(), "test", h, opt);
  }
  // A static coroutine with by-value parameters: the connection and the line live in its frame and
  // survive a suspension in the test's own handler.
  static Task<void> handle(Rig* self, LineConnPtr c, std::string l) {
    // Recorded before the test's handler is awaited, so `lines` counts lines whose handling has
    // started, not finished.
    self->lines.push_back(l);
    if (self->on_line) {
      auto t = self->on_line(c, std::move(l));
      co_await std::move(t);
    }
  }
  // Port 0 lets the system pick a free port. The check is an EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  uint16_t listen() {
    auto r = listener->listen("127.0.0.1", 0);
    EXPECT_TRUE(r.ok) << r.error;
    return r.port;
  }
  // Runs the loop until pred holds or 5 s passed.
  bool run_until(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the first slice, so one that already holds returns without
    // running the loop.
    while (!pred() && std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(5));
      // A context that ran out of work stays stopped, and later runs would return at once without
      // this restart.
      io.restart();
    }
    return pred();
  }
};

// A blocking client on its own context (the test thread drives both by turns).
struct Client {
  asio::io_context io;
  tcp::socket sock{io};
  // The connect succeeds before the rig's loop has run, because the system completes the handshake
  // for a listening socket by itself.
  explicit Client(uint16_t port) { sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  void write(const std::string& s) { asio::write(sock, asio::buffer(s)); }
};

TEST(LineLink, LinesInOrderLastLineWithoutFeedAndPeer) {
  Rig rig;
  auto port = rig.listen();
  {
    Client c(port);
    // The two writes cover five cases: a plain line, an empty one, one that keeps its '\r', "thr"
    // and "ee" joined into "three", and "last", which is delivered at the end of the stream
    // without a feed.
    c.write("one\n\ntwo\r\nthr");
    c.write("ee\nlast");
    // Closes only the sending direction: the reader sees an orderly end of stream, hence the empty
    // error text below.
    c.sock.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(rig.run_until([&] { return rig.closes.size() == 1; }));
  }
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"one", "", "two\r", "three", "last"}));
  EXPECT_EQ(rig.closes[0], "");
  ASSERT_EQ(rig.opened.size(), 1u);
  EXPECT_EQ(rig.opened[0]->id(), 1u);
  EXPECT_EQ(rig.opened[0]->peer_host(), "127.0.0.1");
  EXPECT_NE(rig.opened[0]->peer_port(), 0);
  EXPECT_EQ(rig.opened[0]->peer(), "127.0.0.1:" + std::to_string(rig.opened[0]->peer_port()));
  EXPECT_FALSE(rig.opened[0]->open());
}

TEST(LineLink, OverlongLineEndsTheConnectionWithAnError) {
  LineOptions opt;
  opt.max_line = 100;
  Rig rig(opt);
  auto port = rig.listen();
  Client c(port);
  // With a limit of 100, the 100 x's just pass and the 101 y's end the connection, so "after" is
  // never delivered and two lines remain.
  c.write("short\n" + std::string(100, 'x') + "\n" + std::string(101, 'y') + "\nafter\n");
  ASSERT_TRUE(rig.run_until([&] { return rig.closes.size() == 1; }));
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_EQ(rig.lines[1].size(), 100u);
  EXPECT_NE(rig.closes[0].find("limit"), std::string::npos) << rig.closes[0];
  // Without a line feed at all the limit holds as well.
  Client c2(port);
  // No feed ever comes, so the limit has to act on the bytes received so far rather than on a
  // completed line.
  c2.write(std::string(5000, 'z'));
  ASSERT_TRUE(rig.run_until([&] { return rig.closes.size() == 2; }));
  EXPECT_NE(rig.closes[1].find("limit"), std::string::npos);
  EXPECT_EQ(rig.lines.size(), 2u);
}

TEST(LineLink, BigLineIsDeliveredWhole) {
  Rig rig;
  auto port = rig.listen();
  // 9437201 bytes, well below the default limit of 33554432, so the line has to arrive in one
  // piece.
  std::string big(9 * 1024 * 1024 + 17, 'a');
  // A blocking write this large can fill the socket buffers, and only this thread runs the loop
  // that drains them, so the client needs its own thread. Its end closes the socket, which gives
  // the awaited close.
  std::thread writer([&] {
    Client c(port);
    c.write(big + "\nnext\n");
  });
  ASSERT_TRUE(rig.run_until([&] { return rig.closes.size() == 1; }));
  writer.join();
  ASSERT_EQ(rig.lines.size(), 2u);
  EXPECT_EQ(rig.lines[0].size(), big.size());
  EXPECT_EQ(rig.lines[1], "next");
}

// The next line is read only after the handler of the previous one finished.
TEST(LineLink, HandlerIsAwaitedBeforeTheNextLine) {
  Rig rig;
  std::vector<std::string> finished;
  rig.on_line = [&](const LineConnPtr&, std::string l) -> Task<void> {
    // The inner lambda takes parameters instead of captures: those are kept in the coroutine's
    // frame, while captures would die with the temporary lambda at the first suspension.
    return [](std::vector<std::string>* out, std::string line) -> Task<void> {
      // "a" takes 80 ms and "b" 1 ms, so handlers running side by side would finish as b, a; the
      // order a, b shows that they ran one after the other.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(line == "a" ? 80 : 1));
      co_await t.async_wait(asio::use_awaitable);
      out->push_back(line);
    }(&finished, std::move(l));
  };
  auto port = rig.listen();
  Client c(port);
  c.write("a\nb\n");
  ASSERT_TRUE(rig.run_until([&] { return rig.lines.size() == 1; }));
  // While "a" is being handled, "b" has not been delivered.
  rig.io.run_for(std::chrono::milliseconds(30));
  rig.io.restart();
  EXPECT_EQ(rig.lines.size(), 1u);
  ASSERT_TRUE(rig.run_until([&] { return finished.size() == 2; }));
  EXPECT_EQ(finished, (std::vector<std::string>{"a", "b"}));
}

TEST(LineLink, SendsLinesInOrderAndSendWaitReports) {
  Rig rig;
  auto port = rig.listen();
  Client c(port);
  ASSERT_TRUE(rig.run_until([&] { return rig.opened.size() == 1; }));
  auto conn = rig.opened[0];
  conn->send("{\"cmd\":\"depth\"}");
  conn->send("second");
  // Empty until the coroutine ends, which keeps "still waiting" apart from a false result.
  std::optional<bool> waited;
  asio::co_spawn(
      rig.io, [](LineConnPtr cn, std::optional<bool>* out) -> Task<void> {
        *out = co_await cn->send_wait("third");
      }(conn, &waited),
      asio::detached);
  ASSERT_TRUE(rig.run_until([&] { return waited.has_value(); }));
  EXPECT_TRUE(*waited);
  asio::streambuf sb;
  std::string got;
  // The expected text is 16 + 7 + 6 = 29 bytes. The blocking reads need no running loop, since
  // "third" was reported as written and the lines before it went out first.
  while (got.size() < std::string("{\"cmd\":\"depth\"}\nsecond\nthird\n").size()) {
    // One read may bring in several lines; the surplus stays in `sb` for the next turn, so the
    // buffer must outlive the loop body.
    asio::read_until(c.sock, sb, '\n');
    std::istream is(&sb);
    std::string l;
    std::getline(is, l);
    got += l + "\n";
  }
  EXPECT_EQ(got, "{\"cmd\":\"depth\"}\nsecond\nthird\n");
  // After close, sends fail at once.
  conn->close();
  waited.reset();
  asio::co_spawn(
      rig.io, [](LineConnPtr cn, std::optional<bool>* out) -> Task<void> {
        *out = co_await cn->send_wait("x");
      }(conn, &waited),
      asio::detached);
  ASSERT_TRUE(rig.run_until([&] { return waited.has_value() && rig.closes.size() == 1; }));
  EXPECT_FALSE(*waited);
}

// A peer that reads nothing: the send buffer fills, the write stalls, and the
// send timeout closes that connection only.
TEST(LineLink, StalledSendClosesOnlyThatConnection) {
  LineOptions opt;
  // The default of 5 s would be as long as `run_until` itself waits.
  opt.send_timeout_s = 0.2;
  Rig rig(opt);
  auto port = rig.listen();
  Client stuck(port);
  Client other(port);
  ASSERT_TRUE(rig.run_until([&] { return rig.opened.size() == 2; }));
  auto conn = rig.opened[0];
  std::optional<bool> waited;
  std::string chunk(1 << 20, 'q');
  // Queues 64 MiB that the client never reads, meant to be far more than the socket buffers take.
  // "tail" waits behind all of it, so its false result comes from the timeout closing the
  // connection.
  for (int i = 0; i < 64; ++i) conn->send(chunk);
  asio::co_spawn(
      rig.io, [](LineConnPtr cn, std::optional<bool>* out) -> Task<void> {
        *out = co_await cn->send_wait("tail");
      }(conn, &waited),
      asio::detached);
  ASSERT_TRUE(rig.run_until([&] { return waited.has_value() && rig.closes.size() == 1; }))
      << "the waiter " << (waited ? "ended" : "still waits") << ", " << rig.closes.size() << " closes";
  EXPECT_FALSE(*waited);
  EXPECT_FALSE(conn->open());
  EXPECT_TRUE(rig.opened[1]->open());
  EXPECT_EQ(rig.listener->open_connections(), 1u);
}

TEST(LineLink, StopClosesAcceptorAndConnectionsAndBusyPortIsASocketError) {
  Rig rig;
  auto port = rig.listen();
  Client a(port), b(port);
  ASSERT_TRUE(rig.run_until([&] { return rig.opened.size() == 2; }));
  EXPECT_EQ(rig.opened[1]->id(), 2u);

  asio::io_context other;
  // Its context is never run: `listen` reports a busy port directly in its result.
  LineListener second(other.get_executor(), "second", {});
  auto busy = second.listen("127.0.0.1", port);
  EXPECT_FALSE(busy.ok);
  EXPECT_TRUE(busy.socket_error);
  EXPECT_FALSE(busy.error.empty());

  rig.listener->stop();
  ASSERT_TRUE(rig.run_until([&] { return rig.closes.size() == 2; }));
  EXPECT_FALSE(rig.listener->listening());
  EXPECT_EQ(rig.listener->port(), 0);
  boost::system::error_code ec;
  tcp::socket s(other);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
  rig.listener->stop();  // twice is fine
  // The port can be taken again.
  EXPECT_TRUE(second.listen("127.0.0.1", port).ok);
}

// Connections beyond the cap make room: the earlier connection idle the longest
// goes first, the busy one and the new one stay.
TEST(LineLink, ConnectionsAreCappedClosingTheIdlestEarlierOne) {
  Rig rig;
  auto port = rig.listen();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    // Waiting for each accept before the next connect keeps `opened[i]` the server side of
    // `clients[i]`.
    ASSERT_TRUE(rig.run_until([&] { return rig.opened.size() == i + 1; }));
  }
  // Every connection but the first sends a line: the first is the idlest.
  for (size_t i = 1; i < clients.size(); ++i) clients[i]->write("alive\n");
  ASSERT_TRUE(rig.run_until([&] { return rig.lines.size() == clients.size() - 1; }));
  EXPECT_EQ(rig.listener->open_connections(), MAX_CONNECTIONS);

  Client extra(port);
  // The fifth connection is accepted and one is closed for it, which leaves the count at four.
  ASSERT_TRUE(rig.run_until([&] { return rig.opened.size() == MAX_CONNECTIONS + 1 && rig.closes.size() == 1; }));
  EXPECT_FALSE(rig.opened[0]->open());
  for (size_t i = 1; i <= MAX_CONNECTIONS; ++i) EXPECT_TRUE(rig.opened[i]->open()) << i;
  EXPECT_EQ(rig.listener->open_connections(), MAX_CONNECTIONS);
  extra.write("new\n");
  // Three "alive" lines plus "new" make four, so the newcomer is being read and not merely open.
  ASSERT_TRUE(rig.run_until([&] { return rig.lines.size() == MAX_CONNECTIONS; }));
}

TEST(LineLink, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loop;
  } cases[] = {{"127.0.0.1", true}, {"localhost", true},   {" LocalHost ", true}, {"127.4.5.6", true},
               {"::1", true},       {"[::1]", true},       {"0.0.0.0", false},    {"::", false},
               {"192.168.1.5", false}, {"10.0.0.1", false}, {"", false},          {"example.com", false},
               {"127.1", false},    {"::ffff:10.0.0.1", false}};
  for (auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loop) << c.host;
}

TEST(LineLink, InvalidUtf8IsReplaced) {
  EXPECT_EQ(utf8_replace_invalid("plain é €"), "plain é €");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(utf8_replace_invalid("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement; the next byte stays.
  EXPECT_EQ(utf8_replace_invalid("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // A surrogate encoding is three invalid bytes.
  EXPECT_EQ(utf8_replace_invalid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A lead byte with nothing after it gives one replacement at the end of the text.
  EXPECT_EQ(utf8_replace_invalid("end\xC3"), "end\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qzv::bridge
