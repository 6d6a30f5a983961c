/*
 * Drives a real Server over loopback sockets and checks what clients and the log see of it. The
 * fixture's event loop runs on a thread of its own, while the test thread uses blocking Beast
 * clients. The two meet through atomic counters and through work posted to the loop. A test
 * adjusts ServerOptions, calls start(), talks to the bound port and leaves the shutdown to
 * TearDown, or stops the server earlier when it checks what follows a stop. The parse_request test
 * needs neither a loop nor a socket, and the last tests use up the process's descriptors to make
 * accepts fail.
 */
#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <thread>

#include "platform/fd_limit.hpp"
#include "platform/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using BResponse = bhttp::response<bhttp::string_body>;

// A plain blocking client on its own context: one connection, many requests.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.expires_after(5s);
  }
  // Sends one HTTP/1.1 request and blocks until its answer is read, so calls on one Client reuse
  // its connection in turn. The given headers are set after Host, and set() replaces, so a caller
  // could override Host too.
  BResponse send(bhttp::verb verb, const std::string& target, const std::string& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    bhttp::write(stream_, req);
    return read();
  }
  // With head set, the parser stops after the header block. A HEAD answer carries the
  // Content-Length of a body that never comes, and without the skip the read would wait for those
  // bytes.
  BResponse read(bool head = false) {
    BResponse res;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    bhttp::read(stream_, buffer_, parser);
    return parser.release();
  }
  void write_raw(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }
  // True when the server closed the connection.
  bool closed_by_server() {
    beast::error_code ec;
    char c;
    stream_.expires_after(3s);
    stream_.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as closed because TCP may send one instead of an orderly end when the server
    // closes with request bytes still unread, as after a refused body. A byte that arrives, or
    // another error, gives false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  // Kept between reads: one read may take in bytes of the next answer, and a buffer local to
  // read() would lose them.
  beast::flat_buffer buffer_;
};

// A blocking websocket client. Beast handles control frames only inside a read, so this client
// answers pings and the server's close only while read() is running; one that never reads is a
// silent peer.
class WsClient {
 public:
  WsClient() : ws_(ioc_) {}
  // Answers the handshake's HTTP status (101 when upgraded).
  unsigned connect(uint16_t port, const std::string& target, beast::error_code& ec) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws_).expires_after(5s);
    websocket::response_type res;
    // The overload that fills a response keeps the HTTP answer even when the upgrade is refused.
    // Then ec is set and the status, such as 403, can still be returned.
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    beast::get_lowest_layer(ws_).expires_never();
    return res.result_int();
  }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  // Reads one message (answering pings meanwhile); ec set at close.
  std::string read(beast::error_code& ec) {
    beast::flat_buffer b;
    beast::get_lowest_layer(ws_).expires_after(5s);
    ws_.read(b, ec);
    return beast::buffers_to_string(b.data());
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

// Holds the server, its router and the loop's thread. Handlers and middleware run on the loop
// thread and the assertions on the test thread, which is why the counters are atomic.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(tmp / "web/app.js", "console.log('station');");
    // Counts before deciding anything, so refused and unknown paths are counted as well. The
    // header is added to what next() returned; the 401 returns early and therefore goes out
    // without it.
    router.use([this](Request& req, Next next) -> Task<Response> {
      ++middleware_calls;
      if (req.path == "/api/locked") co_return Response::error(401, "qzv login required");
      Response res = co_await next(req);
      res.headers.set("X-Content-Type-Options", "nosniff");
      co_return res;
    });
    // Reports the client's port so that a test can tell a reused connection from a new one: the
    // port changes only with the connection.
    router.get("/api/echo", [](Request& req) {
      json out = json::object();
      out["port"] = req.client_port;
      out["n"] = req.query.int_or("n", 0);
      out["local"] = req.local_host;
      return Response::json(out);
    });
    router.post("/api/body", [](Request& req) { return Response::json({{"got", req.json_body}}); }).json_object();
    // The route's own limit of 2048 bytes lets tests set it against a smaller body_limit of the
    // server, with a sentence of its own to show which limit refused.
    router.post("/api/picture", [](Request& req) { return Response::json({{"bytes", req.body.size()}}); })
        .max_body(2048, "the picture is too large");
    // Suspends on a timer instead of blocking, so the answer is produced after the handler has
    // given the loop back.
    router.get("/api/slow", [](Request&) -> Task<Response> {
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return Response::json({{"slow", true}});
    });
    router.static_files("/static/", tmp / "web");
  }

  // Handler registration and listen() come before the thread exists, so nothing else is running on
  // the loop at that point. The assertions sit in a void helper: a failure here leaves start(),
  // not the calling test.
  void start(ServerOptions opt = {}) {
    server = std::make_unique<Server>(loop, router, opt);
    server->websocket("/ws", [this](std::shared_ptr<WebSocket> ws) { return serve_ws(ws); });
    auto result = server->listen();
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_NE(server->port(), 0);
    thread = std::thread([this] { loop.run(); });
  }

  // An echo endpoint; a query decides what it does.
  Task<void> serve_ws(std::shared_ptr<WebSocket> ws) {
    const Request& req = ws->request();
    // Closing before accept refuses the upgrade, so the client sees HTTP 403 and ws_accepted stays
    // as it was; 4401 never reaches it.
    if (req.query.str_or("token", "") != "ok") {
      co_await ws->close(4401);
      co_return;
    }
    if (!co_await ws->accept()) co_return;
    ++ws_accepted;
    while (auto msg = co_await ws->receive()) {
      if (msg->data == "bye") {
        co_await ws->close(4401, "refused");
        continue;  // the receive loop ends when the peer answers the close
      }
      if (msg->data == "burst") {
        // Several tasks send at once; each message still goes out whole.
        // (The executor is fetched first: GCC 12 mishandles a temporary lambda
        // in a full-expression that also holds a co_await.)
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 20; ++i) {
          auto task = [ws, i]() -> Task<void> { co_await ws->send_text("part " + std::to_string(i)); };
          // The lambda itself is handed over, not the coroutine it would return. co_spawn keeps
          // the callable alive while it runs, and with it the captured ws and i, which the
          // coroutine reads after this iteration has ended.
          asio::co_spawn(ex, std::move(task), asio::detached);
        }
        continue;
      }
      co_await ws->send_text("echo:" + msg->data + " path=" + req.path);
    }
    // Stored before ws_ended is raised, so a test that has seen the count change reads the final
    // code. 0 stands for a connection that ended without a close code from the peer, -1 for no
    // websocket ended yet.
    ws_ended_with = ws->peer_close_code().value_or(0);
    ++ws_ended;
  }

  // Waits up to the time for a condition that another thread makes true.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds within = 3000ms) {
    auto until = std::chrono::steady_clock::now() + within;
    // The condition is tested before the deadline, so one that already holds succeeds even with no
    // time left.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Stops the server from the test thread and waits until no connection remains. The loop goes on
  // running afterwards because of the work guard, so TearDown can still post its own stop.
  void stop_server() {
    std::promise<void> stopped;
    asio::post(loop, [&] { server->stop([&] { stopped.set_value(); }); });
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  }

  // Stops the loop only from the server's callback, once the connections are gone, and destroys
  // the server after the join, when no thread runs the loop any more. A test that never called
  // start() has no thread to end. After an earlier stop_server() the second stop only adds this
  // callback.
  void TearDown() override {
    if (thread.joinable()) {
      asio::post(loop, [this] { server->stop([this] { loop.stop(); }); });
      thread.join();
    }
    server.reset();
  }

  // Runs fn on the loop and waits for it.
  template <class F>
  void on_loop(F fn) {
    // The caller blocks until fn has run, which is what makes capturing by reference sound. It
    // must be called from outside the loop: on the loop thread the wait would keep the posted work
    // from ever starting.
    std::promise<void> p;
    asio::post(loop, [&] {
      fn();
      p.set_value();
    });
    p.get_future().wait();
  }

  testing::TempDir tmp{"qzv-http"};
  asio::io_context loop;
  // Keeps the loop running between connections until TearDown stops it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
  // Declared before the server, which holds a reference to it, so it is destroyed after the
  // server.
  Router router;
  std::unique_ptr<Server> server;
  std::thread thread;
  std::atomic<int> middleware_calls{0};
  std::atomic<int> ws_accepted{0};
  std::atomic<int> ws_ended_with{-1};
  std::atomic<int> ws_ended{0};
};

TEST_F(HttpServerTest, KeepAliveRequestsPassTheMiddleware) {
  start();
  Client c(server->port());
  uint64_t first_port = 0;
  for (int i = 1; i <= 3; ++i) {
    auto res = c.send(bhttp::verb::get, "/api/echo?n=" + std::to_string(i));
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_TRUE(res.keep_alive());
    auto body = json_out::parse(res.body());
    EXPECT_EQ(body["n"], i);
    EXPECT_EQ(body["local"], "127.0.0.1");
    if (i == 1) first_port = body["port"].get<uint64_t>();
    EXPECT_EQ(body["port"].get<uint64_t>(), first_port) << "a new connection was opened";
  }
  auto res = c.send(bhttp::verb::get, "/api/locked");
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), R"({"detail":"qzv login required"})");
  res = c.send(bhttp::verb::get, "/api/nothing");
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  // A coroutine route awaiting a timer keeps the connection.
  res = c.send(bhttp::verb::get, "/api/slow");
  EXPECT_EQ(res.body(), R"({"slow":true})");
  res = c.send(bhttp::verb::post, "/api/body", R"({"a":[1,2]})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.body(), R"({"got":{"a":[1,2]}})");
  // Valid JSON, but an array: the route is registered with json_object(), so it is answered 422
  // before its handler could echo it.
  res = c.send(bhttp::verb::post, "/api/body", "[]", {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.result_int(), 422);
  // Three echoes, the locked path, the unknown path, the slow route and two posts make 8. The 404
  // and the 422 are included, so the middleware also wraps requests that reach no handler.
  EXPECT_EQ(middleware_calls.load(), 8);

  // "Connection: close" is honoured.
  res = c.send(bhttp::verb::get, "/api/echo", "", {{"Connection", "close"}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(HttpServerTest, StaticFilesAndHead) {
  start();
  Client c(server->port());
  auto res = c.send(bhttp::verb::get, "/static/app.js?v=17");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "console.log('station');");
  EXPECT_EQ(res[bhttp::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");  // static files pass the middleware too
  std::string etag(res[bhttp::field::etag]);

  bhttp::request<bhttp::empty_body> head{bhttp::verb::head, "/static/app.js", 11};
  head.set(bhttp::field::host, "127.0.0.1");
  // Written by hand because send() reads its answer as one with a body, while this answer must be
  // read with the skip.
  c.write_raw([&] {
    std::ostringstream os;
    os << head;
    return os.str();
  }());
  res = c.read(/*head=*/true);
  EXPECT_EQ(res.result_int(), 200);
  // HEAD announces the size a GET would send, 23 bytes here, and the next check shows that none of
  // them follow.
  EXPECT_EQ(res[bhttp::field::content_length], std::to_string(std::string("console.log('station');").size()));
  EXPECT_TRUE(res.body().empty());

  res = c.send(bhttp::verb::get, "/static/app.js", "", {{"If-None-Match", etag}});
  EXPECT_EQ(res.result_int(), 304);
  // Decoded, the path steps out of the static directory and back into it, to a file that exists.
  // The 404 therefore comes from refusing the dot segments, not from a missing file.
  res = c.send(bhttp::verb::get, "/static/%2e%2e/web/app.js");
  EXPECT_EQ(res.result_int(), 404);
  // Still the same connection after all of these.
  EXPECT_EQ(c.send(bhttp::verb::get, "/api/echo").result_int(), 200);
}

TEST_F(HttpServerTest, AccessLogLeavesOutTheQuery) {
  auto logger = qzv::log::get("qzv.http");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  sink->set_pattern("%v");
  // The logger is shared by the process and its list of sinks is not guarded by a lock, so the
  // sink is added before the loop thread starts and removed only after the server has stopped.
  logger->sinks().push_back(sink);
  start();
  {
    Client c(server->port());
    c.send(bhttp::verb::get, "/api/echo?token=TOPSECRET&n=2");
    c.send(bhttp::verb::get, "/api/locked?token=TOPSECRET");
  }
  stop_server();
  logger->sinks().pop_back();
  auto lines = sink->last_formatted();
  std::string all;
  for (auto& l : lines) all += l;
  EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << all;
  // Proves that the requests were logged at all; without it the check for the token would also
  // pass on an empty log.
  EXPECT_NE(all.find("\"GET /api/echo HTTP/1.1\" 200"), std::string::npos) << all;
  EXPECT_NE(all.find("\"GET /api/locked HTTP/1.1\" 401"), std::string::npos) << all;
}

TEST_F(HttpServerTest, LimitsAndMalformedRequests) {
  ServerOptions opt;
  opt.body_limit = 1024;
  start(opt);
  {
    Client c(server->port());
    auto res = c.send(bhttp::verb::post, "/api/body", std::string(4096, 'x'), {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), R"({"detail":"request body too large"})");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    Client c(server->port());
    c.write_raw("GARBAGE\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 400);
  }
  {
    // A body announced with "Expect: 100-continue" gets the interim answer first.
    Client c(server->port());
    c.write_raw(
        "POST /api/body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 7\r\nExpect: 100-continue\r\n\r\n");
    // The 7 body bytes are held back until the interim answer has been read, so a server that
    // waited for the body first would leave both sides waiting. The final answer then arrives on
    // the same connection.
    auto interim = c.read(true);
    EXPECT_EQ(interim.result_int(), 100);
    c.write_raw(R"({"a":1})");
    auto res = c.read();
    EXPECT_EQ(res.body(), R"({"got":{"a":1}})");
  }
}

TEST_F(HttpServerTest, ARouteOwnBodyLimitHoldsForDeclaredAndChunkedBodies) {
  ServerOptions opt;
  opt.body_limit = 1024;
  start(opt);
  {
    // Above the server's limit but within the route's own.
    Client c(server->port());
    // Exactly 2048 bytes still pass, and 2049 below do not: the limit is inclusive.
    auto res = c.send(bhttp::verb::post, "/api/picture", std::string(2048, 'x'));
    EXPECT_EQ(res.body(), R"({"bytes":2048})");
  }
  {
    Client c(server->port());
    auto res = c.send(bhttp::verb::post, "/api/picture", std::string(2049, 'x'));
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), R"({"detail":"the picture is too large"})");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    // Without a length the limit holds while reading.
    Client c(server->port());
    std::string chunked =
        "POST /api/picture HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunk size is hexadecimal, so 400 means 1024 bytes. Two chunks reach 2048, exactly the
    // route's limit, and the third exceeds it, with no declared length that could have given it
    // away earlier.
    for (int i = 0; i < 3; ++i) chunked += "400\r\n" + std::string(1024, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    c.write_raw(chunked);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), R"({"detail":"the picture is too large"})");
  }
  {
    // Other routes keep the server's limit.
    Client c(server->port());
    // 2000 bytes lie between the two limits: the picture route would take them, this one must not.
    auto res = c.send(bhttp::verb::post, "/api/body", std::string(2000, 'x'), {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(res.body(), R"({"detail":"request body too large"})");
  }
}

TEST_F(HttpServerTest, WebsocketHandOverEchoAndCloseCode) {
  start();
  WsClient w;
  beast::error_code ec;
  ASSERT_EQ(w.connect(server->port(), "/ws?token=ok", ec), 101u) << ec.message();
  ASSERT_FALSE(ec);
  w.ws().write(asio::buffer(std::string("hello")));
  EXPECT_EQ(w.read(ec), "echo:hello path=/ws") << ec.message() << " close code " << w.ws().reason().code;
  // Twenty sends started at once arrive whole and each once.
  w.ws().write(asio::buffer(std::string("burst")));
  std::set<std::string> parts;
  // Messages that were split, merged or repeated would leave fewer than 20 distinct texts or lack
  // the expected ones. The order is not checked.
  for (int i = 0; i < 20; ++i) parts.insert(w.read(ec));
  EXPECT_EQ(parts.size(), 20u);
  EXPECT_TRUE(parts.count("part 0") && parts.count("part 19"));

  w.ws().write(asio::buffer(std::string("bye")));
  w.read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(w.ws().reason().code, 4401);
  EXPECT_EQ(std::string(w.ws().reason().reason.c_str()), "refused");
  // The handler leaves its loop only after the client's answer to the close has arrived on the
  // other thread, so the count may lag behind the client's read.
  ASSERT_TRUE(eventually([&] { return ws_ended.load() == 1; }));
  EXPECT_EQ(ws_accepted.load(), 1);
  // The upgrade never passed the HTTP middleware.
  EXPECT_EQ(middleware_calls.load(), 0);
}

TEST_F(HttpServerTest, WebsocketRefusedBeforeAccept) {
  start();
  WsClient w;
  beast::error_code ec;
  EXPECT_EQ(w.connect(server->port(), "/ws?token=wrong", ec), 403u);
  EXPECT_TRUE(ec);
  EXPECT_EQ(ws_accepted.load(), 0);
  // A plain GET on the websocket path is an HTTP request for the router.
  Client c(server->port());
  EXPECT_EQ(c.send(bhttp::verb::get, "/ws").result_int(), 404);
  // One call, from the plain GET; the refused upgrade before it added none.
  EXPECT_EQ(middleware_calls.load(), 1);
}

TEST_F(HttpServerTest, WebsocketPeerCloseEndsTheReceiveLoop) {
  start();
  WsClient w;
  beast::error_code ec;
  ASSERT_EQ(w.connect(server->port(), "/ws?token=ok", ec), 101u);
  w.ws().close(websocket::close_reason(websocket::close_code::normal));
  ASSERT_TRUE(eventually([&] { return ws_ended.load() == 1; }));
  // The peer's own code reaches the handler: 1000, the normal closure sent above.
  EXPECT_EQ(ws_ended_with.load(), 1000);
}

TEST_F(HttpServerTest, WebsocketPingsAndDropsASilentPeer) {
  ServerOptions opt;
  opt.ws_ping_interval = 100ms;
  start(opt);
  // A peer that reads answers the pings and stays.
  WsClient w;
  beast::error_code ec;
  ASSERT_EQ(w.connect(server->port(), "/ws?token=ok", ec), 101u);
  std::atomic<int> pings{0};
  w.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  // Pings are answered only while a read is running, so this client needs a thread that stays in
  // one. It has its own error code because the test thread uses ec for the second client
  // meanwhile.
  std::thread reader([&] {
    beast::error_code rec;
    w.read(rec);  // blocks, answering pings, until the server closes
  });
  // A failed assertion below still ends the reader: stopping the server
  // closes the answering peer, which ends its read.
  struct EndReader {
    std::function<void()> end;
    ~EndReader() { end(); }
  } end_reader{[&] {
    if (!reader.joinable()) return;
    stop_server();
    reader.join();
  }};
  // Three pings at 100 ms take about three intervals, longer than the two after which a silent
  // peer is dropped, so the answers must have kept the connection alive.
  EXPECT_TRUE(eventually([&] { return pings.load() >= 3; })) << pings.load() << " pings";
  EXPECT_EQ(ws_ended.load(), 0) << "an answering peer was dropped";

  // A peer that never reads leaves the pings unanswered and is dropped.
  WsClient silent;
  ASSERT_EQ(silent.connect(server->port(), "/ws?token=ok", ec), 101u);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return ws_ended.load() == 1; }));
  // One interval passes before the ping and another without an answer, so the drop is due after
  // roughly 200 ms; 2 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  stop_server();  // closes the answering peer too, which ends its reader
  reader.join();
  EXPECT_EQ(ws_ended.load(), 2);
}

TEST_F(HttpServerTest, StopClosesConnectionsAndCallsBack) {
  start();
  Client idle(server->port());
  EXPECT_EQ(idle.send(bhttp::verb::get, "/api/echo").result_int(), 200);
  WsClient w;
  beast::error_code ec;
  ASSERT_EQ(w.connect(server->port(), "/ws?token=ok", ec), 101u);
  // The client can see the 101 before the handler has resumed from accept(), hence the wait.
  ASSERT_TRUE(eventually([&] { return ws_accepted.load() == 1; }));

  std::promise<void> stopped;
  // Posted here and not through stop_server(), which would block this thread: the client must read
  // to answer the close frame while the server is stopping.
  asio::post(loop, [&] { server->stop([&] { stopped.set_value(); }); });
  w.read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(w.ws().reason().code, 1001);
  EXPECT_TRUE(idle.closed_by_server());
  // The wait is shorter than the default stop_grace of 5 s, so success means the connections ended
  // by themselves and were not cut off.
  ASSERT_EQ(stopped.get_future().wait_for(3s), std::future_status::ready);
  // Starts at a value that cannot pass, so the 0 has to come from the loop.
  size_t count = 99;
  on_loop([&] { count = server->connection_count(); });
  EXPECT_EQ(count, 0u);
  // Nothing listens any more.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()), ec);
  EXPECT_TRUE(ec);
}

TEST_F(HttpServerTest, BusyPortIsReported) {
  start();
  asio::io_context other_loop;
  ServerOptions opt;
  opt.port = server->port();
  Server second(other_loop, router, opt);
  // The second loop is never run: listen() reports a failed bind in its return value.
  auto result = second.listen();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, "address_in_use");
  EXPECT_NE(result.message.find(std::to_string(opt.port)), std::string::npos);
}

// One request from its bytes, with the server's limits, as a connection reads it.
TEST(ParseRequest, AnswersTheRequestOrTheServersRefusal) {
  ServerOptions opt;
  opt.header_limit = 256;
  // Small limits keep the boundary visible: a body of 8 bytes is accepted and one of 9 refused,
  // whether declared or chunked, and the 300 character header exceeds 256.
  opt.body_limit = 8;
  const std::string host = "Host: 127.0.0.1:7020\r\n";
  // Checks after the loop pick cases by index (0, 2, 3, 5, 9 and 11), so new cases belong at the
  // end.
  struct Case {
    std::string bytes;
    int status;  // 0: a request
  } cases[] = {
      {"GET /api/x?a=%41 HTTP/1.1\r\n" + host + "Cookie: k=v\r\n\r\n", 0},
      {"POST /p HTTP/1.1\r\n" + host + "Content-Length: 8\r\n\r\n12345678", 0},
      {"POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0},
      {"POST /p HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\n123456789", 413},
      {"POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + host, 400},                                       // the header never ends
      {"POST /p HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nab", 400},  // nor the body
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},  // two Hosts, either order
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400},
      {"POST /p HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
      {"", 400},
      {"\x01\x02 garbage\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.bytes, opt);
    if (c.status == 0) {
      ASSERT_TRUE(r.request.has_value()) << c.bytes << " -> " << r.status << " " << r.detail;
    } else {
      EXPECT_FALSE(r.request.has_value()) << c.bytes;
      EXPECT_EQ(r.status, c.status) << c.bytes;
    }
  }
  auto ok = parse_request(cases[0].bytes, opt);
  EXPECT_EQ(ok.request->method, "GET");
  EXPECT_EQ(ok.request->path, "/api/x");
  ASSERT_TRUE(ok.request->query.find("a"));
  EXPECT_EQ(*ok.request->query.find("a"), "A");
  EXPECT_EQ(ok.request->cookie("k").value_or(""), "v");
  // The chunk framing is gone: of the size line, the data and the closing zero chunk only abc
  // remains.
  EXPECT_EQ(parse_request(cases[2].bytes, opt).request->body, "abc");
  EXPECT_EQ(parse_request(cases[5].bytes, opt).detail, "request header fields too large");
  EXPECT_EQ(parse_request(cases[9].bytes, opt).detail, "more than one Host header");
  // A server that answers a length that is no number as too large, in its own words.
  opt.bad_length_too_large = true;
  opt.too_large_detail = "body too large";
  const ParsedRequest bad_length = parse_request(cases[11].bytes, opt);
  EXPECT_EQ(bad_length.status, 413);
  EXPECT_EQ(bad_length.detail, "body too large");
  EXPECT_EQ(parse_request(cases[3].bytes, opt).detail, "body too large");
}

// Raw bytes on a fresh connection: the status line of the answer ("" when the
// server closed without one).
std::string status_line_of(uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(bytes));
  std::string in;
  boost::system::error_code ec;
  char buf[4096];
  while (in.find("\r\n") == std::string::npos) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is looked at, so bytes that came ahead of a close are kept. With
    // no line end found, substr returns whatever arrived, which is empty if nothing did.
    in.append(buf, n);
    if (ec) break;
  }
  return in.substr(0, in.find("\r\n"));
}

TEST_F(HttpServerTest, TwoHostHeadersAreRefusedBeforeAnyRoute) {
  start();
  const std::string own = "Host: 127.0.0.1:7020\r\n", evil = "Host: evil.example\r\n";
  // Both orders are tried, so neither a rule that takes the first Host nor one that takes the last
  // would pass.
  for (const std::string& hosts : {own + evil, evil + own}) {
    EXPECT_EQ(status_line_of(server->port(), "GET /api/echo HTTP/1.1\r\n" + hosts + "\r\n"),
              "HTTP/1.1 400 Bad Request");
  }
  EXPECT_EQ(middleware_calls.load(), 0);
  // The same request with a single Host succeeds, so the refusals above are due to the second
  // header alone.
  EXPECT_EQ(status_line_of(server->port(), "GET /api/echo HTTP/1.1\r\n" + own + "\r\n"), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ConnectionsBeyondTheBoundAreClosedAtOnceAndLoggedOnce) {
  testing::LogCapture log("qzv.http");
  ServerOptions opt;
  opt.max_connections = 2;
  start(opt);
  auto a = std::make_unique<Client>(server->port());
  auto b = std::make_unique<Client>(server->port());
  // An answer on both connections proves that the server has accepted and counted them before the
  // extra ones arrive.
  EXPECT_EQ(a->send(bhttp::verb::get, "/api/echo").result_int(), 200);
  EXPECT_EQ(b->send(bhttp::verb::get, "/api/echo").result_int(), 200);
  for (int i = 0; i < 5; ++i) {
    Client extra(server->port());
    EXPECT_TRUE(extra.closed_by_server()) << i;
  }
  // The two held ones still serve; once one goes, a new one is taken.
  EXPECT_EQ(a->send(bhttp::verb::get, "/api/echo").result_int(), 200);
  b.reset();
  // The server learns of the closed socket only on its own loop, so the count is polled, and read
  // there through on_loop().
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    on_loop([&] { n = server->connection_count(); });
    return n == 1;
  }));
  Client later(server->port());
  EXPECT_EQ(later.send(bhttp::verb::get, "/api/echo").result_int(), 200);
  a.reset();
  stop_server();  // nothing logs once the capture is gone
  const std::string text = log.text();
  size_t lines = 0;
  // Five refusals within the same minute must leave a single line, so occurrences are counted,
  // each search starting just past the previous match.
  for (size_t at = text.find("refused a connection"); at != std::string::npos;
       at = text.find("refused a connection", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
}

// Descriptors run out for real: the soft limit is lowered to what is open plus
// one, the one left goes to a client, and every accept fails with EMFILE.
struct Exhausted {
  std::vector<std::unique_ptr<asio::ip::udp::socket>> held;
  asio::io_context io;
  std::optional<fd_limit::Limits> before = fd_limit::current();
  bool ok = false;
  Exhausted() {
    // With a soft limit of 256 the loop below needs few sockets to reach it.
    if (!before || !fd_limit::set_soft(256)) return;
    for (;;) {
      auto sock = std::make_unique<asio::ip::udp::socket>(io);
      boost::system::error_code ec;
      sock->open(asio::ip::udp::v4(), ec);
      if (ec) break;
      held.push_back(std::move(sock));
      // More sockets than the limit allows means that lowering it had no effect; ok stays false
      // and the tests skip themselves.
      if (held.size() > 300) return;
    }
    ok = !held.empty();
  }
  // Call only when ok is set, which guarantees at least one held socket; pop_back() on an empty
  // vector is undefined.
  void free_one() { held.pop_back(); }
  ~Exhausted() {
    // The sockets are declared before io and would otherwise be destroyed after it. Clearing them
    // here closes them while their context still exists and gives the descriptors back.
    held.clear();
    if (before) fd_limit::set_soft(before->soft);
  }
};

TEST_F(HttpServerTest, FailingAcceptsBackOffWarnOnceAndEndTheListenerWhenGivenUp) {
  testing::LogCapture log("qzv.http");
  std::promise<std::string> ended;
  ServerOptions opt;
  opt.accept_give_up = 400ms;
  // A promise can be set only once, so this relies on the callback running a single time.
  opt.on_listener_end = [&ended](std::string reason) { ended.set_value(std::move(reason)); };
  start(opt);
  auto reason = ended.get_future();
  {
    Exhausted out;
    if (!out.ok) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
    out.free_one();
    // Uses the context that already exists: exactly one descriptor is free, and a Client would
    // bring a context that may need some of its own.
    tcp::socket client(out.io);
    // Succeeds although the server cannot accept, because the system completes the connection in
    // the listening queue. That pending connection is what the failing accepts keep meeting.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Waited for inside the block, so the descriptors stay exhausted for the 400 ms of unbroken
    // failure that end the listener.
    ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(reason.get(), asio::error::make_error_code(asio::error::no_descriptors).message());
  const std::string text = log.text();
  // The first and the last match are the same place when there is one warning, but also when there
  // is none, which the next check rules out.
  EXPECT_EQ(text.find("accept failed"), text.rfind("accept failed")) << "one warning, not one per retry: " << text;
  EXPECT_NE(text.find("accept failed"), std::string::npos) << text;
  // The listener is gone; the server itself stays until its owner stops it.
  EXPECT_THROW({ Client gone(server->port()); }, boost::system::system_error);
  stop_server();
}

TEST_F(HttpServerTest, WithoutAnEndTheListenerRetriesAndServesOnceDescriptorsAreBack) {
  testing::LogCapture log("qzv.http");
  start();
  {
    Exhausted out;
    if (!out.ok) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
    out.free_one();
    tcp::socket client(out.io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Holds the descriptors until a failure has been logged, so the request below really follows a
    // failed accept.
    ASSERT_TRUE(eventually([&] { return log.text().find("accept failed") != std::string::npos; }));
  }
  {
    // The limit is restored by now, so an accept retried after its pause succeeds and this client
    // is served by the same listener.
    Client c(server->port());
    EXPECT_EQ(c.send(bhttp::verb::get, "/api/echo").result_int(), 200);
  }
  stop_server();
}

}  // namespace
}  // namespace qzv::http
