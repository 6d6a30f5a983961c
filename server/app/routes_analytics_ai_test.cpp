// The analytics window's AI job routes through the composition root's router:
// the start request's checks, the packet of what the window switched on, busy,
// state, cancel, and the cancel hooks of a consent withdrawal and a new sign-in.
#include <gtest/gtest.h>

#include <cctype>

#include "analytics/analytics_ai_fixtures.hpp"
#include "app/routes_analytics_fixture.hpp"

namespace qzv::app {
namespace {

using namespace analytics_station;

std::string user_prompt(const testing::FakeOllama::Request& r) {
  for (const json& m : r.body.value("messages", json::array()))
    if (m.value("role", "") == "user") return m.value("content", "");
  return {};
}

struct AiStation : Station {
  AiStation() {
    sign_in(ONE, "pw-1");
    grant_tv(ONE);
    days->answers["NQ"] = {200, std::make_shared<const std::string>(
                                    ra::analytics_json(analytics_ai::fixtures::nq8_answer(8)))};
  }
  Response start(const json& body, const std::string& account = ONE) {
    return call("POST", "/api/analytics/ai", body.dump(), account);
  }
  json view(const std::string& id) { return body_of(get("/api/analytics/ai/" + id)); }
  bool ends(const std::string& id) {
    return testing::run_until(loop, [&] {
      const std::string st = app->ai_jobs().get(ONE, id).value("state", "");
      return st == "done" || st == "error" || st == "cancelled";
    });
  }
};

TEST(AnalyticsAiRoutes, StartChecks) {
  AiStation s;
  s.hold_chats(true);
  const Response r = s.start(json::parse(
      R"({"root": "NQ", "tf": "4h", "overlays": {"gex": false, "optionTrades": true, "news": false}})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  const json started = body_of(r);
  const std::string id = started.value("job", "");
  EXPECT_EQ(started, json({{"ok", true}, {"job", id}, {"root", "NQ"}}));
  ASSERT_EQ(id.size(), 12u);
  for (char ch : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << id;
  const json v = s.view(id);
  EXPECT_EQ(v["days"], 45);
  EXPECT_EQ(v["tf"], "4h");
  EXPECT_EQ(v["auto"], false);

  // A second start while it runs: busy, naming the running job.
  const Response busy = s.start({{"root", "ES"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, ra::analytics_json({{"ok", false},
                                           {"code", "busy"},
                                           {"error", "an AI analysis is already running for this account - cancel it or wait for it"},
                                           {"root", "ES"},
                                           {"job", id}}));
  const Response cancel = s.call("DELETE", "/api/analytics/ai/" + id);
  EXPECT_EQ(body_of(cancel), json({{"ok", true}, {"job", id}, {"cancelled", true}}));
  EXPECT_EQ(s.view(id)["state"], "cancelled");

  // Text days count; the refusals of the body, in the contract's form.
  const Response twenty = s.start({{"root", "NQ"}, {"days", "20"}});
  ASSERT_EQ(twenty.status, 200) << twenty.body;
  const std::string id20 = body_of(twenty)["job"];
  EXPECT_EQ(s.view(id20)["days"], 20);
  s.call("DELETE", "/api/analytics/ai/" + id20);

  struct Case {
    std::string body;
    int status;
    const char* error;
    const char* root;
  };
  const Case cases[] = {
      {R"({"root":"NQ","days":20.0})", 400, "days must be a whole number", ""},
      {R"({"root":"NQ","days":true})", 400, "days must be a whole number", ""},
      {R"({"root":"NQ","days":50})", 400, "days must be 5-45", ""},
      {R"({"root":"NQ","overlays":{"news":"on"}})", 400, "overlays.news must be true or false", "NQ"},
      {R"({"root":"NQ","overlays":[true]})", 400,
       "overlays must be an object of gex, optionTrades and news (true or false)", "NQ"},
      {R"({"root":"NQ","overlays":{"vol":true}})", 400, "unknown overlay 'vol'", "NQ"},
      {R"({"root":"NQ","auto":true})", 400, "unknown field 'auto'", ""},
      {R"([1])", 400, "the request body must be a JSON object", ""},
      {"", 400, "root or symbol required", ""},
      {R"({"root":"NQ","tf":"1H"})", 400, "tf must be one of 1d, 4h, 1h, 15m, 5m", ""},
      {R"({"root":"NQ","provider":"gpt"})", 400, "provider must be one of ollama, claude, codex", "NQ"},
      {R"({"root":"ZZ"})", 404, "no Analytics data for 'ZZ'", "ZZ"},
  };
  for (const Case& c : cases) {
    const Response rr = s.call("POST", "/api/analytics/ai", c.body);
    EXPECT_EQ(rr.status, c.status) << c.body;
    const json b = body_of(rr);
    EXPECT_EQ(b["error"], c.error) << c.body;
    EXPECT_EQ(b["root"], c.root) << c.body;
  }
  EXPECT_EQ(body_of(s.call("POST", "/api/analytics/ai?foo=1", R"({"root":"NQ"})"))["error"],
            "unknown parameter 'foo'");
  // An overlays null means all off: a start.
  const Response nulls = s.start({{"root", "NQ"}, {"overlays", nullptr}});
  EXPECT_EQ(nulls.status, 200) << nulls.body;
  // The seat and the consent come after the arguments.
  s.grant_tv(ONE, false);
  const Response no_tv = s.start({{"root", "ES"}});
  EXPECT_EQ(no_tv.status, 403);
  EXPECT_EQ(body_of(no_tv)["error"],
            "The AI analysis loads its candles from TradingView (USA) - allow that transfer first");
  EXPECT_EQ(body_of(s.start({{"root", "ES"}, {"days", 3}}))["error"], "days must be 5-45");
}

TEST(AnalyticsAiRoutes, OnlyWhatIsSwitchedOnIsReadAndSent) {
  AiStation s;
  int reads = 0;
  s.app->options_reader.payload_for = [&reads](const std::string&, int64_t, App::OptionsReader::PriceAt) {
    ++reads;
    return analytics_ai::fixtures::options_payload();
  };
  // Both option switches on, but no Cboe consent: the payload is never read.
  Response r = s.start(json::parse(R"({"root":"NQ","overlays":{"gex":true,"optionTrades":true}})"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = body_of(r)["job"];
  ASSERT_TRUE(s.ends(id));
  EXPECT_EQ(s.view(id)["state"], "done") << s.view(id).dump();
  EXPECT_EQ(reads, 0);
  auto chats = s.ollama.requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(user_prompt(chats[0]).find("\"gex\""), std::string::npos);
  EXPECT_EQ(user_prompt(chats[0]).find("optionTrades"), std::string::npos);

  // Trades without the GEX half, Cboe allowed: the trades travel, GEX does not.
  s.grant_cboe(ONE);
  r = s.start(json::parse(R"({"root":"NQ","overlays":{"gex":false,"optionTrades":true,"news":false}})"));
  ASSERT_EQ(r.status, 200) << r.body;
  id = body_of(r)["job"];
  ASSERT_TRUE(s.ends(id));
  EXPECT_EQ(s.view(id)["state"], "done") << s.view(id).dump();
  EXPECT_EQ(reads, 1);
  chats = s.ollama.requests("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  const std::string prompt = user_prompt(chats[1]);
  EXPECT_NE(prompt.find("optionTrades"), std::string::npos) << prompt.substr(0, 400);
  EXPECT_EQ(prompt.find("\"gex\""), std::string::npos);
  EXPECT_EQ(prompt.find("\"callWall\":"), std::string::npos);
}

TEST(AnalyticsAiRoutes, StateCancelAndTheCancelHooks) {
  AiStation s;
  // A job that ends: its state with the result; a cancel finds it ended.
  Response r = s.start({{"root", "NQ"}, {"days", 5}});
  const std::string id = body_of(r)["job"];
  ASSERT_TRUE(s.ends(id));
  const json v = s.view(id);
  EXPECT_EQ(v["state"], "done") << v.dump();
  EXPECT_EQ(v["auto"], false);
  EXPECT_TRUE(v["result"].is_object());
  // Withdrawn consent: no state, but the cancel still answers.
  s.grant_tv(ONE, false);
  EXPECT_EQ(body_of(s.get("/api/analytics/ai/" + id))["code"], "consent");
  EXPECT_EQ(body_of(s.call("DELETE", "/api/analytics/ai/" + id)),
            json({{"ok", true}, {"job", id}, {"cancelled", false}}));
  s.grant_tv(ONE);

  // The consent withdrawn between the click and the loader: the job fails in it.
  // (The route runs on a loop of its own, so the job has not started yet.)
  http::Request req = http::make_request(
      "POST", "/api/analytics/ai", R"({"root":"NQ"})",
      {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}, {"Cookie", "qzv_session=" + s.cookies[ONE]}});
  const Response early = s.app->router.call(req);
  ASSERT_EQ(early.status, 200) << early.body;
  const std::string late = body_of(early)["job"];
  s.grant_tv(ONE, false);
  ASSERT_TRUE(s.ends(late));
  const json failed = s.app->ai_jobs().get(ONE, late);
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["code"], "consent");
  s.grant_tv(ONE);

  // Another account signs in: the previous account's running job is cancelled,
  // and its job is no job of the new account (404, never 403).
  s.hold_chats(true);
  r = s.start({{"root", "NQ"}});
  const std::string held = body_of(r)["job"];
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return s.ollama.chats_open() == 1; }));
  s.sign_in(TWO, "pw-2");
  EXPECT_EQ(s.app->ai_jobs().get(ONE, held)["state"], "cancelled");
  s.grant_tv(TWO);
  const Response foreign = s.get("/api/analytics/ai/" + held, TWO);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body,
            R"({"ok":false,"code":"no_job","error":"no such AI analysis - it may have expired after 30 minutes","root":""})");
  EXPECT_EQ(s.call("DELETE", "/api/analytics/ai/" + held, "", TWO).status, 404);
  // The old session is not seated any more.
  EXPECT_EQ(body_of(s.get("/api/analytics/ai/" + held, ONE))["code"], "login");
}

}  // namespace
}  // namespace qzv::app
