/*
 * Checks the tunnel's pure helpers and its request path without ever starting a hub connection.
 * The helper tests pin the hub address rules, the wrapped form of the secret and the cleaning of
 * frame texts. The request tests hand a "req" frame to Tunnel::answer, drive it on a local event
 * loop and parse the "res" text that comes back. Most of them use a small router whose handlers
 * record what arrived, with nominal seconds shortened to milliseconds. The last test puts the real
 * phone application behind the tunnel, to show that its own checks still hold for relayed
 * requests.
 */
#include "app/phone/tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "platform/crypto.hpp"
#include "platform/ws_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"

namespace qzv::tunnel {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using qzv::testing::run_task;
using qzv::testing::run_until;
using tasks::Task;

std::string b64(const std::string& bytes) { return crypto::base64_encode(bytes); }

// Each case is hub address, expected url, expected error; exactly one of the last two is
// non-empty. All trailing slashes go, so "/qzv//" becomes "/qzv/tunnel/agent", while a path prefix
// and a port are kept. User information before a loopback host is enough to lose the plain "http"
// exception.
TEST(PhoneTunnel, TheAgentAddressOfAHubAddress) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://hub.example/", "wss://hub.example/tunnel/agent", ""},
      {"https://hub.example", "wss://hub.example/tunnel/agent", ""},
      {"https://hub.example/qzv//", "wss://hub.example/qzv/tunnel/agent", ""},
      {"http://127.0.0.1:8123/qzv", "ws://127.0.0.1:8123/qzv/tunnel/agent", ""},
      {"http://localhost:8123", "ws://localhost:8123/tunnel/agent", ""},
      {"http://hub.example", "", "the hub address must use https"},
      {"http://user@127.0.0.1/", "", "the hub address must use https"},
      {"hub.example", "", "no hub address"},
      {"", "", "no hub address"},
      {"ftp://hub.example", "", "no hub address"},
  };
  for (const auto& [hub, url, error] : cases) {
    const AgentAddress a = agent_url(hub);
    EXPECT_EQ(a.url, url) << hub;
    EXPECT_EQ(a.error, error) << hub;
  }
}

TEST(PhoneTunnel, ThePlainWebsocketClientOnlyReachesThisComputer) {
  asio::io_context loop;
  // The three outcomes tell a rejected address from a failed connection. std::invalid_argument
  // derives from std::exception, so its handler has to come first, or "refused" would be reported
  // as "failed". The url is taken by value, which keeps it alive in the coroutine while it is
  // suspended.
  auto attempt = [&](std::string url) -> Task<std::string> {
    try {
      auto ws = co_await ws_client::connect_stream(loop.get_executor(), url, {});
      ws->close_now();
      co_return "connected";
    } catch (const std::invalid_argument&) {
      co_return "refused";
    } catch (const std::exception&) {
      co_return "failed";
    }
  };
  EXPECT_EQ(run_task(loop, attempt("ws://hub.example/x")), "refused");
  EXPECT_EQ(run_task(loop, attempt("ws://10.0.0.9:80/x")), "refused");
  // A loopback address passes the check (and fails only for want of a peer).
  EXPECT_EQ(run_task(loop, attempt("ws://127.0.0.1:1/x")), "failed");
}

TEST(PhoneTunnel, TheSecretIsWrappedUnderTheSignInsKey) {
  const std::string k(32, '\x11');
  const std::string secret = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc";
  std::string nonce;
  // A fixed nonce of the bytes 0 to 15 makes the wrap repeatable, so the whole stored form can be
  // compared with constants. A change to the key derivation, the stream or the tag breaks this
  // comparison, and would also make secrets that are already stored unreadable.
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<char>(i));
  const json wrapped = wrap_secret(secret, k, nonce);
  EXPECT_EQ(wrapped, json({{"v", 1},
                           {"n", "AAECAwQFBgcICQoLDA0ODw"},
                           {"c", "oKNyFnANR3CCGq-L0CB7tKei6Z4gGAxxYa9i8NZM-USQeFXYKG4DysjbGg"},
                           {"t", "qBirj0NKDTVOWzqGgModdg"}}));
  EXPECT_TRUE(is_wrapped(wrapped));
  EXPECT_EQ(unwrap_secret(wrapped, k), secret);

  // A changed tag byte, another K, another form: no secret.
  json changed = wrapped;
  // Only the first character differs, which changes the tag's first byte and leaves nonce and
  // cipher text intact; the refusal therefore comes from the tag check alone.
  changed["t"] = "rBirj0NKDTVOWzqGgModdg";
  EXPECT_EQ(unwrap_secret(changed, k), std::nullopt);
  EXPECT_EQ(unwrap_secret(wrapped, std::string(32, '\x12')), std::nullopt);
  // A K of the wrong length gives no secret here instead of an exception, unlike wrap_secret,
  // which throws for it.
  EXPECT_EQ(unwrap_secret(wrapped, "short"), std::nullopt);
  const json plain = {{"key", secret}};
  EXPECT_FALSE(is_wrapped(plain));
  EXPECT_EQ(unwrap_secret(plain, k), std::nullopt);
  json other_version = wrapped;
  // The version is part of the form: the other three fields are still valid, yet the value no
  // longer counts as wrapped.
  other_version["v"] = 2;
  EXPECT_FALSE(is_wrapped(other_version));
  // Random nonces: two wraps differ, both open.
  const json a = wrap_secret(secret, k), b = wrap_secret(secret, k);
  EXPECT_NE(a["n"], b["n"]);
  EXPECT_EQ(unwrap_secret(a, k), secret);
  EXPECT_EQ(unwrap_secret(b, k), secret);
  EXPECT_EQ(a.dump().find(secret), std::string::npos);
}

TEST(PhoneTunnel, FrameTextsAreFitForLogLines) {
  EXPECT_EQ(phone_address("10.0.0.9\nX"), "10.0.0.9?X");
  EXPECT_EQ(phone_address(std::string(100, '1')).size(), 64u);
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x7f"
  // directly before "c" would read as one longer escape. The two bytes c2 85 are one control
  // character and give one "?", while the printable two-byte letter at the end stays whole.
  EXPECT_EQ(loggable("a\r\nb\x7f" "c\xc2\x85" "d \xc3\xa9"), "a??b?c?d \xc3\xa9");
  EXPECT_EQ(loggable(std::string(300, 'x')).size(), 200u);
}

// ---- one req frame in process ----------------------------------------------------------

struct Seen {
  std::string method, path, query, host, body;
  std::string client_host;
  // Starts at 1 so that the 0 expected later can only come from a request that went through the
  // tunnel's marking.
  uint16_t client_port = 1;
  bool tunnelled = false;
};

Task<Response> slow_answer(asio::any_io_executor ex, int ms) {
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
  co_return Response::json({{"slow", true}});
}

// Member order matters: the loop is declared first and so destroyed last, after the tunnel and the
// router whose tasks and timers run on it.
struct PhoneTunnelAnswer : ::testing::Test {
  asio::io_context loop;
  Seen seen;
  std::shared_ptr<http::Router> app = std::make_shared<http::Router>();
  // What the tunnel's app callback returns. The callback reads this member on each call, so a test
  // can switch the application off by setting it to null, without building a new tunnel.
  std::shared_ptr<http::Router> current = app;
  std::vector<double> waits;
  std::unique_ptr<Tunnel> tunnel;

  void SetUp() override {
    app->get("/echo", [this](Request& req) {
      seen = {req.method, req.path, req.query_string, std::string(req.header("host")), req.body,
              req.client_host, req.client_port, req.tunnelled};
      Response r = Response::json({{"ok", true}});
      // The same header in two spellings, to show that the tunnel joins repeated names without
      // regard to case.
      r.headers.add("X-Twice", "one");
      r.headers.add("x-twice", "two");
      r.headers.add("Set-Cookie", "a=1");
      return r;
    });
    app->post("/echo", [this](Request& req) {
      seen.body = req.body;
      return Response::text("posted");
    });
    app->get("/big", [](Request& req) {
      return Response::text(std::string(static_cast<size_t>(req.query.int_or("n", 0)), 'x'));
    });
    app->get("/slow", [this](Request& req) { return slow_answer(loop.get_executor(), static_cast<int>(req.query.int_or("ms", 0))); });
    make();
  }

  // Builds the tunnel with a scaled clock. At the default of 4 ms per nominal second the 25 s
  // request time-out lasts 25 * 4 = 100 ms. The hub address and sign-in callbacks stay empty
  // because answer() needs no connection; a test that calls start() would have to supply them.
  void make(double ms_per_s = 4.0) {
    Callbacks cb;
    cb.app = [this]() -> App { return current; };
    Options opt;
    // Every nominal second lasts ms_per_s milliseconds.
    opt.sleep = [this, ms_per_s](double seconds) -> Task<bool> {
      waits.push_back(seconds);
      return tasks::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * ms_per_s * 1000)));
    };
    tunnel = std::make_unique<Tunnel>(loop.get_executor(), std::move(cb), std::move(opt));
  }

  // Runs one frame to its answer and adds the decoded body under "text", a key that is not part of
  // the frame itself.
  json answer(json frame) {
    const std::string text = run_task(loop, tunnel->answer(std::move(frame)));
    json res = json_out::parse(text);
    res["text"] = *crypto::base64_decode(res["body"].get<std::string>());
    return res;
  }
};

TEST_F(PhoneTunnelAnswer, TheRequestReachesTheApplicationMarkedAndItsAnswerIsAResFrame) {
  // The path comes without its leading slash and must still reach "/echo". The header with a
  // number as its value must not make the request fail.
  const json res = answer({{"t", "req"},
                           {"id", 7},
                           {"method", "GET"},
                           {"path", "echo"},
                           {"query", "a=1&b=2"},
                           {"headers", {{"host", "hub.example"}, {"x-num", 5}}},
                           {"ip", "10.0.0.9"}});
  EXPECT_EQ(res["t"], "res");
  EXPECT_EQ(res["id"], 7);
  EXPECT_EQ(res["status"], 200);
  EXPECT_EQ(res["text"], "{\"ok\":true}");
  // Names arrive in lower case and repeated values are joined with ", ". The content length of 11
  // counts the raw body {"ok":true}, not its longer base64 text.
  EXPECT_EQ(res["headers"], json({{"x-twice", "one, two"},
                                  {"set-cookie", "a=1"},
                                  {"content-type", "application/json"},
                                  {"content-length", "11"}}));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/echo");
  EXPECT_EQ(seen.query, "a=1&b=2");
  EXPECT_EQ(seen.host, "hub.example");
  EXPECT_EQ(seen.client_host, "10.0.0.9");
  EXPECT_EQ(seen.client_port, 0);
  EXPECT_TRUE(seen.tunnelled);

  // Defaults: GET, "/" (a 404 here), id 0; an empty query adds no "?".
  const json bare = answer({{"t", "req"}});
  EXPECT_EQ(bare["id"], 0);
  EXPECT_EQ(bare["status"], 404);
  answer({{"t", "req"}, {"id", 8}, {"path", "/echo"}, {"query", ""}, {"ip", "10.0.0.9\r\n"}});
  EXPECT_EQ(seen.query, "");
  EXPECT_EQ(seen.client_host, "10.0.0.9??");

  // A body in standard base64 arrives decoded; one that is not fails that request.
  const std::string raw("h\xff\x00llo", 6);
  const json posted = answer({{"id", 9}, {"method", "POST"}, {"path", "/echo"}, {"body", b64(raw)}});
  EXPECT_EQ(posted["status"], 200);
  EXPECT_EQ(seen.body, raw);
  // One value is a string of a length that padded base64 cannot have, the other is not a string at
  // all. Both end as an answered 502, so a malformed frame does not throw out of answer().
  for (const json& bad : {json("abc"), json(12)}) {
    const json failed = answer({{"id", 10}, {"method", "POST"}, {"path", "/echo"}, {"body", bad}});
    EXPECT_EQ(failed["status"], 502) << bad;
    EXPECT_EQ(failed["text"], "{\"detail\":\"the station could not answer\"}");
    EXPECT_EQ(failed["headers"], json::object());
  }
}

TEST_F(PhoneTunnelAnswer, AnswerBodiesAboveTheLimitBecome502) {
  // The limit is inclusive and applies to the raw body: 4194304 bytes pass although their base64
  // text is 5592408 characters long. One byte more replaces the whole answer, its headers
  // included.
  const json at = answer({{"id", 1}, {"path", "/big"}, {"query", "n=4194304"}});
  EXPECT_EQ(at["status"], 200);
  EXPECT_EQ(at["text"].get<std::string>().size(), 4194304u);
  const json over = answer({{"id", 2}, {"path", "/big"}, {"query", "n=4194305"}});
  EXPECT_EQ(over["status"], 502);
  EXPECT_EQ(over["text"], "{\"detail\":\"answer too large\"}");
  EXPECT_EQ(over["headers"], json::object());
}

TEST_F(PhoneTunnelAnswer, WithoutThePhoneApplicationEveryRequestGets503) {
  current = nullptr;
  const json res = answer({{"id", 3}, {"path", "/echo"}});
  EXPECT_EQ(res["status"], 503);
  EXPECT_EQ(res["text"], "{\"detail\":\"the phone access is switched off\"}");
  EXPECT_EQ(res["headers"], json::object());
}

TEST_F(PhoneTunnelAnswer, AWorkThatOutlivesItsTimeGets504AndRunsOnToItsEnd) {
  qzv::testing::LogCapture log("qzv.tunnel");
  // 25 nominal seconds are 100 ms here; the work takes 300 ms.
  const json res = answer({{"id", 4}, {"path", "/slow"}, {"query", "ms=300"}});
  EXPECT_EQ(res["status"], 504);
  EXPECT_EQ(res["text"],
            "{\"detail\":\"the station took too long - it may still carry the request out; check before you repeat "
            "it\"}");
  EXPECT_EQ(tunnel->works_running(), 1u);
  EXPECT_NE(log.text().find("warning tunnel: GET /slow still running after 25 s - answered 504, it runs on to its end"),
            std::string::npos)
      << log.text();
  // The work lives on the loop and moves only while the loop runs, so it has to be driven on here
  // before the late log line can appear.
  ASSERT_TRUE(run_until(loop, [&] { return tunnel->works_running() == 0; }));
  EXPECT_NE(log.text().find("warning tunnel: GET /slow finished after its 504 (status 200)"), std::string::npos)
      << log.text();
  // In time: its own answer, and the time-out's wait is gone with it.
  const json quick = answer({{"id", 5}, {"path", "/slow"}, {"query", "ms=1"}});
  EXPECT_EQ(quick["status"], 200);
  EXPECT_EQ(tunnel->works_running(), 0u);
}

// The phone application itself: the gate judges a relayed body by its real length.
TEST(PhoneTunnel, ThePhoneApplicationsGateJudgesTheRealBody) {
  asio::io_context loop;
  phone::PhoneAccess access{nullptr};
  phone::PhoneServer server(loop, access, "no-such-web/phone", {}, "v");
  std::shared_ptr<http::Router> app = server.build_app();
  Callbacks cb;
  cb.app = [app]() -> App { return app; };
  Tunnel tunnel(loop.get_executor(), cb);
  // Reduces an answer to its status. The frames leave out "t" and "id", which answer() accepts.
  auto status = [&](json frame) { return json_out::parse(run_task(loop, tunnel.answer(std::move(frame))))["status"]; };
  const json headers = {{"host", "hub.example"}, {"content-type", "application/json"}, {"x-qzv-phone", "1"}};
  EXPECT_EQ(status({{"method", "POST"}, {"path", "/api/pair"}, {"headers", headers}, {"body", b64(std::string(9000, ' '))}}),
            413);
  json lying = headers;
  // The declared length of 10 would pass if it were believed; the 413 shows that the 9000 decoded
  // bytes are what counts.
  lying["content-length"] = "10";
  EXPECT_EQ(status({{"method", "POST"}, {"path", "/api/pair"}, {"headers", lying}, {"body", b64(std::string(9000, ' '))}}),
            413);
  // The foreign Host passes because of the mark: the pairing answers (a wrong code).
  EXPECT_EQ(status({{"method", "POST"}, {"path", "/api/pair"}, {"headers", headers}, {"body", b64("{\"code\":\"1\"}")},
                    {"ip", "10.0.0.9"}}),
            403);
  // A read needs neither the content type nor the x-qzv-phone header that the posts above carry,
  // and the foreign host passes here too.
  EXPECT_EQ(status({{"path", "api/me"}, {"headers", {{"host", "hub.example"}}}}), 200);
}

}  // namespace
}  // namespace qzv::tunnel
