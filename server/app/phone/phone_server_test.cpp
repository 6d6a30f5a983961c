/*
 * Tests the phone server mostly over real loopback sockets. The fixture lays out a small web
 * folder, records what the callbacks receive and fixes both the clock and the address look-ups. A
 * request is written byte by byte from a second thread while the test thread runs the event loop
 * that client and server depend on. Some cases skip the socket and hand a request straight to the
 * router, to reach header values the HTTP layer would treat itself or to mark a request as
 * relayed. Pure helpers such as the sound name rules have tests without the fixture.
 */
#include "app/phone/phone_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>

#include <boost/asio/ip/udp.hpp>

#include "platform/fd_limit.hpp"
#include "platform/host_check.hpp"
#include "platform/pyfmt.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::phone {
namespace {

namespace asio = boost::asio;
using qzv::testing::run_task;
using qzv::testing::run_until;
using tasks::Task;

// A parsed answer. The fields stay in the order received, repeats included.
struct Reply {
  // Stays 0 when the connection closed before a complete head arrived, so a comparison with any
  // real status fails.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Gives the first match, and an empty string for a field that is absent; has tells absent from
  // empty.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (pyfmt::lower_ascii(k) == pyfmt::lower_ascii(name)) return v;
    return {};
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (pyfmt::lower_ascii(k) == pyfmt::lower_ascii(name)) return true;
    return false;
  }
  json json_body() const { return json_out::parse(body); }
};

// One request written as bytes on a connection of its own, read to its close.
Reply exchange(uint16_t port, std::string bytes) {
  // A context of its own, since this runs on a second thread while the fixture's loop runs on the
  // test thread.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  std::string in;
  boost::system::error_code ec;
  char buf[8192];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is looked at, so bytes that came along with the end of the stream
    // are kept.
    in.append(buf, n);
    // The close of the connection is the normal way out, so a request needs "Connection: close" or
    // an answer after which the server closes by itself.
    if (ec) break;
  }
  Reply r;
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = in.substr(0, head_end);
  r.body = in.substr(head_end + 4);
  // The three characters after the first space: "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
  size_t at = head.find("\r\n");
  // at stands on the line break before a field. The last field has no break after it, since the
  // blank line was cut off, and then takes the rest of the head.
  while (at != std::string::npos) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    // Split at the first colon, so a value with colons of its own, such as a policy or a URL,
    // stays whole.
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), pyfmt::strip(line.substr(colon + 1)));
    at = next;
  }
  return r;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The order of the members matters: the server refers to loop and access, is declared after them
// and is therefore destroyed before them.
struct PhoneServerTest : ::testing::Test {
  qzv::testing::TempDir root{"qzv-phone-server"};
  asio::io_context loop;
  // The clock that access reads, in seconds. It moves when a test changes it, so expiry and lock
  // times are exact.
  double t = 1'700'000'000.0;
  PhoneAccess access{nullptr, [this] { return t; }};
  std::vector<json> snaps, acts;
  std::vector<std::string> heats;
  std::vector<int64_t> trades;
  // Above 0, the action callback waits this long before it records the call, which keeps a request
  // running for as long as a test needs.
  int slow_ms = 0;
  // Set on entry, before the wait, so a test can tell that an action is in progress and not merely
  // sent.
  bool act_entered = false;
  std::unique_ptr<PhoneServer> server;
  uint16_t port = 0;
  AddressLookups old_lookups;

  // A static coroutine that takes its arguments by value, so they live in its frame. A coroutine
  // lambda would depend on the lambda object still being there when it resumes.
  static Task<json> snap_cb(PhoneServerTest* self, std::string symbol, std::string tf, int64_t limit,
                            std::string zone, int64_t fp) {
    // Records the arguments as the route passed them on, after defaults and clamps.
    self->snaps.push_back({{"symbol", symbol}, {"tf", tf}, {"limit", limit}, {"zone", zone}, {"fp", fp}});
    co_return json{{"bars", json::array()}, {"limit", limit}};
  }
  static Task<json> act_cb(PhoneServerTest* self, json body, std::string address) {
    self->act_entered = true;
    if (self->slow_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(self->slow_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Recorded after the wait, so an entry in acts means the action ran to its end.
    self->acts.push_back({{"body", body}, {"address", address}});
    co_return json{{"ok", true}, {"done", body.value("action", "")}};
  }
  static Task<std::string> heat_cb(PhoneServerTest* self, std::string symbol, int64_t minutes, int64_t pulse) {
    // One string for each call, as symbol/minutes/pulse, so a case can state its expectation in
    // one piece.
    self->heats.push_back(symbol + "/" + std::to_string(minutes) + "/" + std::to_string(pulse));
    co_return std::string(R"({"cols":[]})");
  }
  static Task<json> trades_cb(PhoneServerTest* self, int64_t limit) {
    self->trades.push_back(limit);
    co_return json{{"rows", json::array()}};
  }

  void SetUp() override {
    const auto web = root.path() / "web";
    // pulse.js is left out of the web folder on purpose; a later test asks for it to see the 404.
    for (const char* f : {"index.html", "app.js", "style.css", "manifest.webmanifest", "sw.js", "icon.png"})
      qzv::testing::write_file(web / "phone" / f, std::string("file ") + f);
    qzv::testing::write_file(web / "js" / "risk.js", "risk");
    // One entry for each rule of the name search: a name before the block, one after it, one with
    // a capital, one with extra blanks, one with the wrong ending and a plain good one.
    qzv::testing::write_file(web / "js" / "audio.js",
                             "var other = {file: 'early.wav'};\n"
                             "var SPOKEN = {\n  beep: {file: 'beep.wav'},\n  bad: {file:'Bad.wav'},\n"
                             "  ding: {file:   'ding.wav', profile: 'x'},\n  ogg: {file: 'beep.ogg'}\n};\n"
                             "var LATER = {file: 'late.wav'};\n");
    qzv::testing::write_file(web / "sounds" / "beep.wav", "RIFFwave");
    // Bad.wav and early.wav exist on disk, so their refusal can come from nothing but the list of
    // allowed names.
    qzv::testing::write_file(web / "sounds" / "Bad.wav", "RIFFwave");
    qzv::testing::write_file(web / "sounds" / "early.wav", "RIFFwave");
    PhoneCallbacks cb;
    cb.snapshot = [this](std::string symbol, std::string tf, int64_t limit, std::string zone, int64_t fp) {
      return snap_cb(this, std::move(symbol), std::move(tf), limit, std::move(zone), fp);
    };
    cb.act = [this](json body, std::string address) { return act_cb(this, std::move(body), std::move(address)); };
    cb.heat = [this](std::string symbol, int64_t m, int64_t p) { return heat_cb(this, std::move(symbol), m, p); };
    cb.trades = [this](int64_t limit) { return trades_cb(this, limit); };
    // No pool, so address look-ups run in place and are finished when start returns. It listens on
    // loopback only, where exchange connects.
    server = std::make_unique<PhoneServer>(loop, access, web / "phone", cb, "9.9.9", nullptr, "127.0.0.1");
    old_lookups = set_address_lookups(
        {[] { return std::optional<std::string>("192.168.1.20"); },
         [] { return std::vector<std::string>{"127.0.1.1", "192.168.1.20", "10.0.0.7", "169.254.9.9", "fe80::1"}; }});
  }

  void TearDown() override {
    // Stopped while the loop still exists, because the stop needs the loop to run.
    if (server->running()) run_task(loop, server->stop());
    // The look-ups belong to the whole process, so leaving these in place would change the tests
    // that follow.
    set_address_lookups(old_lookups);
  }

  json start() {
    // A new port for each start; a test that stops and starts again gets its requests to the new
    // one through this member.
    port = static_cast<uint16_t>(qzv::testing::loopback_port());
    return run_task(loop, server->start(port));
  }

  // The request goes out from a thread of its own while this thread runs the loop.
  Reply send(std::string bytes) {
    auto f = std::async(std::launch::async, [p = port, b = std::move(bytes)] { return exchange(p, b); });
    // Polls the future while the loop runs. Waiting on it directly would block forever, since the
    // server can answer only from this thread's loop.
    run_until(loop, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }
  // With host false no Host line is written, so a test can put its own into headers or send none
  // at all.
  Reply request(const std::string& method, const std::string& target, Fields headers = {}, std::string body = "",
                bool host = true) {
    std::string bytes = method + " " + target + " HTTP/1.1\r\n";
    if (host) bytes += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    bytes += "Connection: close\r\n";
    bool has_length = false;
    for (const auto& [k, v] : headers) {
      bytes += k + ": " + v + "\r\n";
      // A test that sets its own framing header gets exactly that one, even when it contradicts
      // the body.
      has_length = has_length || pyfmt::lower_ascii(k) == "content-length" || pyfmt::lower_ascii(k) == "transfer-encoding";
    }
    // A request without a body carries no length, which the gate reads as 0.
    if (!has_length && !body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    return send(std::move(bytes));
  }
  // Pairs over the wire with a new code and returns the bare token, ready for phone to wrap into a
  // Cookie header.
  std::string pair_token() {
    const std::string code = server->new_code();
    Reply r = request("POST", "/api/pair", {{"x-qzv-phone", "1"}, {"Content-Type", "application/json"}},
                      json{{"code", code}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c = r.header("set-cookie");
    // Takes what lies between the first "=" and the first ";", as in "qzv_phone=TOKEN;
    // Max-Age=...".
    return c.substr(c.find('=') + 1, c.find(';') - c.find('=') - 1);
  }
  Fields phone(const std::string& token, Fields more = {}) {
    more.emplace_back("Cookie", std::string(COOKIE) + "=" + token);
    return more;
  }
  // Goes past the socket and the HTTP parser, so the gate sees the headers just as given. It needs
  // a running server, because app() is null while stopped.
  http::Response in_process(http::Request req) {
    auto app = server->app();
    return run_task(loop, app->handle(req));
  }
};

void expect_security_headers(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
  // Written out instead of using the constant, so a change to the policy has to be made here as
  // well.
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'")
      << what;
}

TEST(PhoneHostCheck, AddressLiteralsAndTheComputersNamePassNothingElse) {
  struct Case {
    const char* host;
    bool safe;
  };
  // The computer's name is handed in, so the result does not depend on the machine. Its first
  // label alone also passes, the case of letters does not matter, and an IPv6 literal needs its
  // brackets.
  for (const Case& c : std::vector<Case>{{"192.168.1.20:7030", true},
                                         {"[fe80::1]:7030", true},
                                         {"LOCALHOST", true},
                                         {"desk7.lan", true},
                                         {"desk7", true},
                                         {"evil.example", false},
                                         {"", false},
                                         {"fe80::1", false}})
    EXPECT_EQ(host_check::host_is_safe_for(c.host, "desk7.lan"), c.safe) << c.host;
}

TEST_F(PhoneServerTest, TheGateRefusesForeignHostsAndLargeBodiesBeforeAnyRoute) {
  start();
  // Above the gate's 8192 bytes but below the 64 KiB the server reads, so the request reaches the
  // gate with both faults. The 421 then shows that the Host is checked first.
  const std::string body9000(9000, 'x');
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/", ""}, {"POST", "/api/act", body9000}, {"GET", "/api/me", ""}}) {
    Reply r = request(method, target, {{"Host", "evil.example"}}, body, false);
    EXPECT_EQ(r.status, 421) << target;
    EXPECT_EQ(r.body, R"({"detail":"unknown host"})") << target;
    // The gate refuses before any route runs, and the security headers are added to route answers.
    EXPECT_FALSE(r.has("X-Frame-Options")) << target;
  }
  // No Host at all is no name of this machine either.
  EXPECT_EQ(request("GET", "/", {}, "", false).status, 421);

  // Written with a capital, since the value has to be recognised in any case. The body is tiny, so
  // its size cannot be the reason for the 413.
  Reply chunked = request("POST", "/api/pair", {{"Transfer-Encoding", "Chunked"}, {"x-qzv-phone", "1"}},
                          "2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(chunked.body, R"({"detail":"body too large"})");
  EXPECT_FALSE(chunked.has("X-Frame-Options"));
  // One byte over the limit.
  Reply big = request("POST", "/api/pair", {{"x-qzv-phone", "1"}}, std::string(8193, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"detail":"body too large"})");
  // Exactly 8192 bytes: two for the object and 8190 blanks, which JSON allows after a value.
  Reply edge = request("POST", "/api/pair", {{"x-qzv-phone", "1"}}, "{}" + std::string(8190, ' '));
  EXPECT_EQ(edge.status, 403) << edge.body;  // through the gate: a pairing without a code
  EXPECT_EQ(edge.json_body()["error"], "wrong, used or expired code");

  // On the wire a length that is no number is the gate's 413 too (the HTTP
  // layer tells it apart before its parser would answer 400); two Host headers
  // are refused 400 whichever comes first.
  for (const char* length : {"abc", "-1"}) {
    Reply r = send(std::string("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ") + length + "\r\n\r\n");
    EXPECT_EQ(r.status, 413) << length;
    EXPECT_EQ(r.body, R"({"detail":"body too large"})") << length;
  }
  for (const char* hosts : {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "Host: evil.example\r\nHost: 127.0.0.1\r\n"})
    EXPECT_EQ(send(std::string("GET /api/me HTTP/1.1\r\n") + hosts + "\r\n").status, 400) << hosts;

  // Lengths that are no whole number, handed in without a socket.
  for (const char* length : {"abc", "-1", "1.5"}) {
    auto req = http::make_request("POST", "/api/pair", "", {{"Host", "127.0.0.1"}, {"Content-Length", length}});
    // Here declared_length gets the raw text itself, so its own reading is tested and not the HTTP
    // layer's.
    http::Response r = in_process(std::move(req));
    EXPECT_EQ(r.status, 413) << length;
    EXPECT_EQ(r.body, R"({"detail":"body too large"})") << length;
  }
  // An empty length counts as 0 and is no error.
  EXPECT_EQ(in_process(http::make_request("GET", "/", "", {{"Host", "127.0.0.1"}, {"Content-Length", ""}})).status,
            200);

  // Relayed requests skip the Host check; their real body counts, not the header.
  auto relayed = http::make_request("GET", "/", "", {{"Host", "evil.example"}});
  // Set by hand here, as there is no tunnel in this test.
  relayed.tunnelled = true;
  http::Response served = in_process(std::move(relayed));
  EXPECT_EQ(served.status, 200);
  // A relayed answer passes the same gate and so carries the same headers.
  EXPECT_EQ(served.headers.get("X-Frame-Options"), "DENY");
  // The header claims 10 bytes while the body has 9000. The 413 shows that a relayed request is
  // measured and not believed.
  auto lying = http::make_request("POST", "/api/pair", std::string(9000, ' '),
                                  {{"Host", "evil.example"}, {"Content-Length", "10"}, {"x-qzv-phone", "1"}});
  lying.tunnelled = true;
  http::Response refused = in_process(std::move(lying));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"detail":"body too large"})");
}

TEST_F(PhoneServerTest, ActionsNeedAPairedPhoneOnItsOwnPage) {
  start();
  const std::string action = R"({"action":"buy","qty":1})";
  const Fields json_type = {{"Content-Type", "application/json"}};
  // Unpaired: refused before the page check.
  Reply unpaired = request("POST", "/api/act", {{"Sec-Fetch-Site", "cross-site"}}, action);
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.body, R"({"detail":"pair this phone first"})");
  expect_security_headers(unpaired, "401");
  // The page header is right here, so the 401 is owed to the unknown token alone.
  EXPECT_EQ(request("POST", "/api/act", phone("forged", {{"x-qzv-phone", "1"}}), action).status, 401);

  const std::string token = pair_token();
  // Paired but without the page header, the opposite of the case above.
  Reply no_page = request("POST", "/api/act", phone(token), action);
  EXPECT_EQ(no_page.status, 403);
  EXPECT_EQ(no_page.body, R"({"detail":"not the phone page"})");
  expect_security_headers(no_page, "403");
  // The value must be exactly "1"; any other text is refused like a missing header.
  EXPECT_EQ(request("POST", "/api/act", phone(token, {{"x-qzv-phone", "true"}}), action).status, 403);
  // The page header is right, so the refusal comes from the cross-site mark alone.
  Reply cross = request("POST", "/api/act", phone(token, {{"x-qzv-phone", "1"}, {"Sec-Fetch-Site", "cross-site"}}),
                        action);
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, R"({"detail":"cross-site request refused"})");
  // An array, broken JSON and an empty body: the action route takes nothing but an object.
  for (const char* bad : {"[1]", "nope", ""})
    EXPECT_EQ(request("POST", "/api/act", phone(token, {{"x-qzv-phone", "1"}}), bad).status, 422) << bad;
  // None of the refusals above may have reached the callback.
  EXPECT_TRUE(acts.empty());

  Reply done = request("POST", "/api/act",
                       phone(token, {{"x-qzv-phone", "1"}, {"Sec-Fetch-Site", "same-origin"}, json_type[0]}), action);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body(), json({{"ok", true}, {"done", "buy"}}));
  expect_security_headers(done, "200");
  ASSERT_EQ(acts.size(), 1u);
  // The callback gets the parsed body unchanged, along with the address of the connection's other
  // end.
  EXPECT_EQ(acts[0], json({{"body", {{"action", "buy"}, {"qty", 1}}}, {"address", "127.0.0.1"}}));
}

TEST_F(PhoneServerTest, MeTellsAPairedPhoneTheVersion) {
  start();
  EXPECT_EQ(request("GET", "/api/me").body, R"({"paired":false,"version":""})");
  // An unknown token reads just like no token, so the answer does not tell the two apart.
  EXPECT_EQ(request("GET", "/api/me", phone("forged")).body, R"({"paired":false,"version":""})");
  const std::string token = pair_token();
  // Compared as text, which also fixes the compact form and the order of the keys.
  EXPECT_EQ(request("GET", "/api/me", phone(token)).body, R"({"paired":true,"version":"9.9.9"})");
}

TEST_F(PhoneServerTest, FilesAndSoundsAreServedFromTheirFoldersOnly) {
  start();
  Reply page = request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "file index.html");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  expect_security_headers(page, "page");
  EXPECT_EQ(request("GET", "/manifest.webmanifest").header("Content-Type"), "application/manifest+json");
  EXPECT_EQ(request("GET", "/risk.js").body, "risk");

  // Removed while the server runs: the file is looked for at each request, so the next one already
  // notices.
  std::filesystem::remove(root.path() / "web" / "phone" / "index.html");
  Reply missing = request("GET", "/");
  EXPECT_EQ(missing.status, 404);
  // The message names the folder as web/phone and does not reveal the temporary path it really
  // has.
  EXPECT_EQ(missing.body, R"({"detail":"web/phone/index.html missing"})");
  expect_security_headers(missing, "404");
  EXPECT_EQ(request("GET", "/pulse.js").body, R"({"detail":"web/js/pulse.js missing"})");

  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // The first four are not on the allowed list, two of them although the file exists. ding.wav is
  // listed but has no file, which gives a different message, and beep.wav has both.
  for (const Case& c : std::vector<Case>{{"Bad.wav", 404, R"({"detail":"unknown sound"})"},
                                         {"beep.ogg", 404, R"({"detail":"unknown sound"})"},
                                         {"early.wav", 404, R"({"detail":"unknown sound"})"},
                                         {"late.wav", 404, R"({"detail":"unknown sound"})"},
                                         {"ding.wav", 404, R"({"detail":"web/sounds/ding.wav missing"})"},
                                         {"beep.wav", 200, "RIFFwave"}}) {
    Reply r = request("GET", std::string("/sounds/") + c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  Reply beep = request("GET", "/sounds/beep.wav");
  EXPECT_EQ(beep.header("Content-Type"), "audio/wav");
  EXPECT_EQ(beep.header("Cache-Control"), "no-cache");
  // The names are read anew at every request.
  qzv::testing::write_file(root.path() / "web" / "js" / "audio.js", "var SPOKEN = {};");
  // The file is still on disk; it is refused because the new script no longer lists it.
  EXPECT_EQ(request("GET", "/sounds/beep.wav").body, R"({"detail":"unknown sound"})");
  // A known path with the wrong method is 405, an unknown path 404.
  EXPECT_EQ(request("POST", "/").status, 405);
  EXPECT_EQ(request("GET", "/nothing").status, 404);
}

TEST(PhoneSounds, OnlyNamesOfTheSpokenBlockInTheSoundForm) {
  // "xfile:" is not the key, so b.wav is left out. Blanks between the colon and the quote are
  // optional.
  EXPECT_EQ(spoken_sounds("var SPOKEN = {a: {file: 'a-1.mp3'}, b: {xfile: 'b.wav'}, c: {file:'c.wav'}};"),
            (std::vector<std::string>{"a-1.mp3", "c.wav"}));
  EXPECT_TRUE(spoken_sounds("var SPOKEN = {a: {file: 'a.wav'}").empty());  // no end
  EXPECT_TRUE(spoken_sounds("").empty());
  // Each breaks one rule: a leading hyphen, a capital, a capital ending, a foreign ending, no
  // stem, a blank, a dot within the stem, and a path.
  for (const char* bad : {"-a.wav", "A.wav", "a.WAV", "a.ogg", ".wav", "a b.wav", "a.wav.wav", "../a.wav"})
    EXPECT_FALSE(is_sound_name(bad)) << bad;
  // The stem may have 64 characters and not one more; the ending does not count.
  EXPECT_TRUE(is_sound_name(std::string(64, 'a') + ".wav"));
  EXPECT_FALSE(is_sound_name(std::string(65, 'a') + ".wav"));
}

TEST_F(PhoneServerTest, DataRoutesClampTheirQueryValues) {
  start();
  const std::string token = pair_token();
  struct Case {
    std::string query;
    json want;  // the snapshot's arguments
  };
  const std::string zone200(200, 'z');
  // limit=5 is raised to 20 and 10000 cut to 600, but 0 and an empty value take the default of
  // 240. fp=99 becomes 60 and -3 becomes 0, and a zone of 200 characters is cut to 120.
  for (const Case& c : std::vector<Case>{
           {"limit=5", {{"symbol", ""}, {"tf", "1m"}, {"limit", 20}, {"zone", ""}, {"fp", 0}}},
           {"limit=0&tf=", {{"symbol", ""}, {"tf", "1m"}, {"limit", 240}, {"zone", ""}, {"fp", 0}}},
           {"limit=10000&fp=99&symbol=NQZ6&tf=5m",
            {{"symbol", "NQZ6"}, {"tf", "5m"}, {"limit", 600}, {"zone", ""}, {"fp", 60}}},
           {"limit=&fp=-3&zone=" + zone200,
            {{"symbol", ""}, {"tf", "1m"}, {"limit", 240}, {"zone", zone200.substr(0, 120)}, {"fp", 0}}}}) {
    snaps.clear();
    Reply r = request("GET", "/api/snap?" + c.query, phone(token));
    EXPECT_EQ(r.status, 200) << c.query << r.body;
    // Asserted before snaps[0] is read, and it also shows that one request makes one call.
    ASSERT_EQ(snaps.size(), 1u) << c.query;
    EXPECT_EQ(snaps[0], c.want) << c.query;
  }
  // Without a query the defaults 3 and 300 arrive with an empty symbol, hence "/3/300". The other
  // two go past the bounds on both sides: minutes stay within 1 to 15 and pulse within 10 to 900.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/3/300"}, {"minutes=99&pulse=1&symbol=ES", "ES/15/10"}, {"minutes=-2&pulse=5000", "/1/900"}}) {
    heats.clear();
    Reply r = request("GET", "/api/heat?" + query, phone(token));
    EXPECT_EQ(r.body, R"({"cols":[]})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    ASSERT_EQ(heats.size(), 1u);
    EXPECT_EQ(heats[0], want) << query;
  }
  // The default is 60, and values outside 1 to 200 move to the nearer bound.
  for (const auto& [query, want] :
       std::vector<std::pair<std::string, int64_t>>{{"", 60}, {"limit=500", 200}, {"limit=-5", 1}}) {
    trades.clear();
    EXPECT_EQ(request("GET", "/api/trades?" + query, phone(token)).status, 200);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0], want) << query;
  }
  // Not a whole number: 422, even before the pairing check.
  for (const char* bad : {"/api/snap?limit=1.5", "/api/heat?minutes=x", "/api/trades?limit=2e3"}) {
    EXPECT_EQ(request("GET", bad, phone(token)).status, 422) << bad;
    // The same 422 without a cookie: the route reads its numbers before it asks for the pairing.
    EXPECT_EQ(request("GET", bad).status, 422) << bad;
  }
  // With nothing wrong in the query, the missing pairing is what remains.
  EXPECT_EQ(request("GET", "/api/snap").status, 401);
  EXPECT_EQ(request("GET", "/api/trades").status, 401);
}

TEST_F(PhoneServerTest, PairingSetsTheCookieAndTheBrakeAnswersInTheRoutesForm) {
  start();
  const Fields page = {{"x-qzv-phone", "1"}, {"Content-Type", "application/json"}};
  // The page check comes first.
  EXPECT_EQ(request("POST", "/api/pair", {}, R"({"code":"1"})").body, R"({"detail":"not the phone page"})");
  // Valid JSON, but no object.
  EXPECT_EQ(request("POST", "/api/pair", page, "[]").status, 422);

  const std::string code = server->new_code();
  // Blanks around the code are forgiven, as happens when it is copied or typed on a phone.
  Reply ok = request("POST", "/api/pair", page, json{{"code", " " + code + " "}}.dump());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  // Lower case makes the comparison of the attributes independent of their spelling. The token is
  // changed by this too, so only its length is checked below.
  const std::string cookie = pyfmt::lower_ascii(ok.header("Set-Cookie"));
  std::vector<std::string> parts;
  // Cuts the cookie at the semicolons. The last part ends at the end of the text, after which at
  // lies one past the size and the loop stops.
  for (size_t at = 0; at <= cookie.size();) {
    size_t semi = cookie.find(';', at);
    if (semi == std::string::npos) semi = cookie.size();
    parts.push_back(pyfmt::strip(cookie.substr(at, semi - at)));
    at = semi + 1;
  }
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].rfind("qzv_phone=", 0), 0u);
  EXPECT_EQ(parts[0].size(), std::string("qzv_phone=").size() + 43);
  // A set, because the order of attributes has no meaning. Equality also proves that Secure is
  // absent over plain HTTP.
  std::set<std::string> attributes(parts.begin() + 1, parts.end());
  EXPECT_EQ(attributes, (std::set<std::string>{"max-age=2592000", "path=/", "httponly", "samesite=strict"}));

  // Through the tunnel the cookie is Secure as well.
  auto relayed = http::make_request("POST", "/api/pair", json{{"code", server->new_code()}}.dump(),
                                    {{"x-qzv-phone", "1"}, {"Content-Type", "application/json"}});
  relayed.tunnelled = true;
  relayed.client_host = "203.0.113.9";
  http::Response secure = in_process(std::move(relayed));
  EXPECT_EQ(secure.status, 200);
  // The one difference from the cookie above.
  EXPECT_NE(pyfmt::lower_ascii(*secure.headers.find("set-cookie")).find("; secure"), std::string::npos);

  server->new_code();
  // The answer counts the failure just made, so the first wrong code leaves 4 and the fifth leaves
  // 0.
  for (int left = 4; left >= 0; --left) {
    Reply wrong = request("POST", "/api/pair", page, R"({"code":"12345a"})");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json_body(), json({{"ok", false}, {"left", left}, {"error", "wrong, used or expired code"}}));
  }
  // The half second shows how the time left is given: in whole seconds, 290 here.
  t += 10.5;
  // Sends the code that access holds, and gets 429 all the same, since the lock is asked before
  // the code.
  Reply locked = request("POST", "/api/pair", page, json{{"code", access.code()}}.dump());
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json_body(), json({{"ok", false}, {"wait", 290}, {"error", "too many attempts - wait 290 s"}}));
  // A number as code is read as its text.
  const std::string fresh = server->new_code();
  // JSON numbers cannot begin with a zero, so such a code cannot be sent as a number and the check
  // is left out.
  if (fresh[0] != '0')
    EXPECT_EQ(request("POST", "/api/pair", page, R"({"code":)" + fresh + "}").status, 200);
}

TEST_F(PhoneServerTest, StartStopAndTheInfoRecord) {
  EXPECT_FALSE(server->running());
  // Below PORT_MIN, so it is refused before a router or a listener is made.
  EXPECT_THROW(run_task(loop, server->start(80)), StartError);
  EXPECT_EQ(server->error(), "port 80 is out of range - allowed is 1024 to 65535");
  EXPECT_FALSE(server->running());
  // A refused port is not remembered as the last one.
  EXPECT_EQ(server->port(), DEFAULT_PORT);
  EXPECT_EQ(server->info()["error"], "port 80 is out of range - allowed is 1024 to 65535");

  // A busy port.
  const int busy = qzv::testing::loopback_port();
  // This acceptor binds and listens at once, so the port is taken when the server tries it.
  asio::ip::tcp::acceptor holder(loop, {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(busy)});
  try {
    run_task(loop, server->start(busy));
    // Reached only when start did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE() << "started on a busy port";
  } catch (const StartError& e) {
    // The system's reason alone, not the HTTP layer's sentence around it.
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(busy) + " is busy (" +
                                         asio::error::make_error_code(asio::error::address_in_use).message() + ")");
    // The exception and the stored error carry the same text.
    EXPECT_EQ(server->error(), e.what());
  }
  EXPECT_FALSE(server->running());

  const json first = start();
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["port"], port);
  // A successful start clears the error that the busy port left behind.
  EXPECT_EQ(first["error"], "");
  // What remains of the fixture's look-ups, with the address of the UDP look-up first.
  EXPECT_EQ(first["addresses"], json({"192.168.1.20", "10.0.0.7"}));
  EXPECT_EQ(first["urls"], json({"http://192.168.1.20:" + std::to_string(port) + "/",
                                 "http://10.0.0.7:" + std::to_string(port) + "/"}));
  EXPECT_EQ(first["since"], static_cast<int64_t>(t * 1000));
  EXPECT_EQ(first["paired"], 0);
  const std::string code = first["code"];
  EXPECT_EQ(code.size(), 6u);
  // The code lives 600 s from the start, given in milliseconds like "since".
  EXPECT_EQ(first["codeExpires"], static_cast<int64_t>((t + 600) * 1000));
  EXPECT_EQ(first["codeUsed"], false);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Fixes the order of the keys as well, with the three code fields at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port", "addresses", "urls", "paired", "requests", "since",
                                            "error", "code", "codeExpires", "codeUsed"}));
  // The code appears only when it is asked for.
  EXPECT_FALSE(server->info().contains("code"));

  // Starting again changes nothing, not even for another port.
  const json again = run_task(loop, server->start(port + 1));
  EXPECT_EQ(again["code"], code);
  EXPECT_EQ(again["port"], port);

  request("GET", "/api/me");
  request("GET", "/", {{"Host", "evil.example"}}, "", false);
  const int64_t counted = server->requests();
  // The request refused with 421 counts as well, because the gate counts before it checks.
  EXPECT_EQ(counted, 2);
  const json stopped = run_task(loop, server->stop());
  EXPECT_EQ(stopped["running"], false);
  // The list is hidden while stopped, since no address answers then.
  EXPECT_EQ(stopped["addresses"], json::array());
  EXPECT_EQ(stopped["since"], 0);
  EXPECT_FALSE(server->app());
  EXPECT_FALSE(access.code_valid());
  // Withdrawn by the stop, which is not the same as used by a phone.
  EXPECT_FALSE(access.code_used());
  // The count goes on across a stop and a start.
  start();
  request("GET", "/api/me");
  // The new start built a new router, yet its gate adds to the same counter.
  EXPECT_EQ(server->info()["requests"], counted + 1);
  EXPECT_NE(server->info(true)["code"], "");
}

TEST_F(PhoneServerTest, AStopLetsARunningRequestFinish) {
  start();
  const std::string token = pair_token();
  // Long enough for the stop to begin while the action waits, and far below the grace of 5 s.
  slow_ms = 400;
  // Written by hand, since request would wait for its answer while this test has to act in
  // between. The body has 17 bytes, as the length says.
  const std::string bytes = "POST /api/act HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-qzv-phone: 1\r\n"
                            "Cookie: qzv_phone=" + token + "\r\nContent-Length: 17\r\n\r\n{\"action\":\"flat\"}";
  auto reply = std::async(std::launch::async, [p = port, bytes] { return exchange(p, bytes); });
  // The stop must not begin before the action has, or there would be no running request to wait
  // for.
  ASSERT_TRUE(run_until(loop, [&] { return act_entered; }));
  // Started as a task of its own, so the loop can carry on the action and the stop side by side.
  auto stopping = asio::co_spawn(loop, server->stop(), asio::use_future);
  ASSERT_TRUE(run_until(loop, [&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // The stop returned only once the action had run.
  EXPECT_EQ(acts.size(), 1u);
  EXPECT_EQ(stopping.get()["running"], false);
  // The client thread may still be reading when the stop is done, so the loop runs on until it has
  // the whole answer.
  run_until(loop, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  Reply r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), json({{"ok", true}, {"done", "flat"}}));
}

TEST_F(PhoneServerTest, StopWithForgetSignsThePhonesOff) {
  start();
  const std::string token = pair_token();
  run_task(loop, server->stop());
  EXPECT_TRUE(access.valid(token));  // a plain stop keeps the phones
  // Started again so that the stop with forget meets a running server.
  start();
  run_task(loop, server->stop(true));
  EXPECT_FALSE(access.valid(token));
  // Stopping a stopped server only clears the code.
  EXPECT_EQ(run_task(loop, server->stop())["running"], false);
}

// Descriptors run out for real while the phone server listens: its accepts
// fail until it gives up, and then it is stopped with the reason kept and
// logged once, its tunnel hook run; a later start works again.
TEST_F(PhoneServerTest, AListenerThatKeepsFailingStopsThePhoneAccessWithItsReason) {
  PhoneServer::Limits limits;
  limits.accept_give_up = std::chrono::milliseconds(300);
  server->set_limits(limits);
  int hooks = 0;
  server->on_ended([&hooks]() -> Task<void> {
    ++hooks;
    co_return;
  });
  start();
  const uint64_t generation = server->generation();
  const auto before = fd_limit::current();
  if (!before || !fd_limit::set_soft(256)) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
  {
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> held;
    // Opens sockets until the system refuses one. With a soft limit of 256 that happens before 300
    // are held.
    for (boost::system::error_code ec; !ec && held.size() < 300;) {
      auto sock = std::make_unique<asio::ip::udp::socket>(io);
      sock->open(asio::ip::udp::v4(), ec);
      if (!ec) held.push_back(std::move(sock));
    }
    ASSERT_FALSE(held.empty());
    // Frees one descriptor for the client socket opened next; after that the process is at its
    // limit again.
    held.pop_back();
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(run_until(loop, [&] { return !server->running(); }, 5000));
    held.clear();
  }
  // The old limit returns before the next start, which needs descriptors of its own.
  fd_limit::set_soft(before->soft);
  const std::string reason = asio::error::make_error_code(asio::error::no_descriptors).message();
  EXPECT_EQ(server->error(), "the phone access stopped: " + reason);
  EXPECT_EQ(server->info()["error"], "the phone access stopped: " + reason);
  EXPECT_EQ(server->info()["running"], false);
  EXPECT_FALSE(server->app());
  EXPECT_EQ(hooks, 1);
  EXPECT_NE(server->generation(), generation);
  start();
  EXPECT_EQ(server->error(), "");
  EXPECT_EQ(request("GET", "/api/me").status, 200);
}

TEST(PhoneAddresses, TheLookupsAreMergedFilteredAndKept) {
  int calls = 0;
  // Counts how often the look-up really runs, which tells a kept list from a new one.
  auto old = set_address_lookups({[&calls] {
                                    ++calls;
                                    return std::optional<std::string>("10.1.1.1");
                                  },
                                  [] {
                                    // A repeat of the UDP address, loopback, link-local, one good
                                    // address, IPv6 and text that is no address; just the good one
                                    // is added.
                                    return std::vector<std::string>{"10.1.1.1", "127.0.0.1", "169.254.1.2",
                                                                    "192.168.0.3", "::1", "x"};
                                  }});
  EXPECT_EQ(local_addresses(true), (std::vector<std::string>{"10.1.1.1", "192.168.0.3"}));
  EXPECT_EQ(local_addresses(), (std::vector<std::string>{"10.1.1.1", "192.168.0.3"}));
  EXPECT_EQ(calls, 1);  // kept for 30 s
  local_addresses(true);
  // Asking for a fresh list passes over the kept one although it is still young.
  EXPECT_EQ(calls, 2);
  // A failing look-up is skipped.
  set_address_lookups({[]() -> std::optional<std::string> { throw std::runtime_error("no route"); },
                       [] { return std::vector<std::string>{"192.168.0.3"}; }});
  // The exception of the first look-up is swallowed and the second still supplies its address.
  EXPECT_EQ(local_addresses(true), (std::vector<std::string>{"192.168.0.3"}));
  // Puts back what was installed before this test, as the look-ups are shared by the process.
  set_address_lookups(old);
}

TEST(PhoneServerOptions, TheProductListensOnEveryAddressWithItsOwnLimits) {
  asio::io_context loop;
  PhoneAccess access(nullptr);
  // Empty callbacks and a folder that need not exist are enough here, since the server is never
  // started.
  PhoneServer server(loop, access, "web/phone", {}, "1");
  const http::ServerOptions o = server.server_options(7030);
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 7030);
  EXPECT_EQ(o.backlog, 64);
  EXPECT_EQ(o.body_limit, 64u * 1024);
  EXPECT_FALSE(o.access_log);
  EXPECT_EQ(o.stop_grace, std::chrono::milliseconds(5000));
  // Bounded: no device on the home network can hold the station's descriptors.
  EXPECT_EQ(o.max_connections, 64u);
  EXPECT_EQ(o.idle_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(o.io_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(o.accept_give_up, std::chrono::milliseconds(60000));
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(server.app());
}

}  // namespace
}  // namespace qzv::phone
