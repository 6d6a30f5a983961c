// The analytics window's AI job routes through the composition root's router:
// the start request's checks, the packet of what the window switched on, busy,
// state, cancel, and the cancel hooks of a consent withdrawal and a new sign-in.
#include <gtest/gtest.h>

#include <cctype>

#include "analytics/ai_alerts.hpp"
#include "analytics/analytics_ai_fixtures.hpp"
#include "analytics/analytics_auto.hpp"
#include "app/app_builder.hpp"
#include "app/routes/routes_analytics_fixture.hpp"
#include "app/routes/routes_shell.hpp"
#include "core/user_key.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"

namespace qzv::app {
namespace {

using namespace analytics_station;

// Gives the text of the first message whose role is "user" in a recorded chat request. A request
// without one gives an empty string, in which nothing is found, so the checks that a word is
// absent hold for it as well.
std::string user_prompt(const testing::FakeOllama::Request& r) {
  for (const json& m : r.body.value("messages", json::array()))
    if (m.value("role", "") == "user") return m.value("content", "");
  return {};
}

// A station one step from a start: ONE is signed in and seated, its TradingView transfer is
// allowed, and NQ has candles to load. Tests take away or add to this state and must put the
// consent back before they need another start.
struct AiStation : Station {
  AiStation() {
    sign_in(ONE, "pw-1");
    grant_tv(ONE);
    // NQ is the sole root with a canned answer; FakeDays gives any other root a 503. The ES starts
    // below are therefore ones that get refused before any candles are loaded.
    days->answers["NQ"] = {200, std::make_shared<const std::string>(
                                    ra::analytics_json(analytics_ai::fixtures::nq8_answer(8)))};
  }
  // Takes a json value, so it can send only well-formed bodies; tests that need exact or broken
  // text use call() directly.
  Response start(const json& body, const std::string& account = ONE) {
    return call("POST", "/api/analytics/ai", body.dump(), account);
  }
  json view(const std::string& id) { return body_of(get("/api/analytics/ai/" + id)); }
  // Drives the loop until the job of ONE reaches one of its three end states. It reads the job
  // table and not the route, so it also works while the consent is withdrawn and the route would
  // refuse. A job that is not found has no state and counts as not ended.
  bool ends(const std::string& id) {
    return testing::run_until(loop, [&] {
      const std::string st = app->ai_jobs().get(ONE, id).value("state", "");
      return st == "done" || st == "error" || st == "cancelled";
    });
  }
};

TEST(AnalyticsAiRoutes, StartChecks) {
  AiStation s;
  // With the chats held, the model server does not answer, so the first job stays running long
  // enough for the second start to meet it.
  s.hold_chats(true);
  const Response r = s.start(json::parse(
      R"({"root": "NQ", "tf": "4h", "overlays": {"gex": false, "optionTrades": true, "news": false}})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  const json started = body_of(r);
  const std::string id = started.value("job", "");
  EXPECT_EQ(started, json({{"ok", true}, {"job", id}, {"root", "NQ"}}));
  ASSERT_EQ(id.size(), 12u);
  // The id is put into the path of the state and cancel routes unescaped, so its characters must
  // be fit for a URL. The cast is needed because isalnum is undefined for a negative char.
  for (char ch : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << id;
  const json v = s.view(id);
  // No days were sent. The 45 goes with the 4h frame: the automatic route's test sees 30 days
  // without a tf and 45 once tf is 4h.
  EXPECT_EQ(v["days"], 45);
  EXPECT_EQ(v["tf"], "4h");
  EXPECT_EQ(v["auto"], false);

  // A second start while it runs: busy, naming the running job.
  const Response busy = s.start({{"root", "ES"}});
  EXPECT_EQ(busy.status, 409);
  // The bodies are compared as text, so the order of the keys counts too. root is the market just
  // asked for (ES), while job is the id of the NQ run that blocks it.
  EXPECT_EQ(busy.body, ra::analytics_json({{"ok", false},
                                           {"code", "busy"},
                                           {"error", "an AI analysis is already running for this account - cancel it or wait for it"},
                                           {"root", "ES"},
                                           {"job", id}}));
  const Response cancel = s.call("DELETE", "/api/analytics/ai/" + id);
  EXPECT_EQ(body_of(cancel), json({{"ok", true}, {"job", id}, {"cancelled", true}}));
  // The cancelled state shows at once, although the model's chat is still held; a cancel does not
  // wait for the model to answer.
  EXPECT_EQ(s.view(id)["state"], "cancelled");

  // Text days count; the refusals of the body, in the contract's form.
  const Response twenty = s.start({{"root", "NQ"}, {"days", "20"}});
  // The 200 also shows that a cancelled job no longer makes the account busy.
  ASSERT_EQ(twenty.status, 200) << twenty.body;
  const std::string id20 = body_of(twenty)["job"];
  EXPECT_EQ(s.view(id20)["days"], 20);
  s.call("DELETE", "/api/analytics/ai/" + id20);

  // root is the market the refusal names. Errors in days, tf or an unknown field answer with an
  // empty root even when the body has NQ; errors in overlays or provider, and a market without
  // data, name it.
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
    // The body goes out as written, since 20.0, a bare array and an empty text must reach the
    // route unchanged. The empty one is sent without a Content-Type and is answered as a missing
    // root, not as bad JSON.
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
  // The consent is still withdrawn here, yet the answer is about days: 3 is below the minimum of
  // 5, and arguments are checked before the consent.
  EXPECT_EQ(body_of(s.start({{"root", "ES"}, {"days", 3}}))["error"], "days must be 5-45");
}

TEST(AnalyticsAiRoutes, OnlyWhatIsSwitchedOnIsReadAndSent) {
  AiStation s;
  int reads = 0;
  // Stands in for the options reader and counts its calls. The count shows whether the payload was
  // read at all, which the prompt alone could not show.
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
  // The fake server keeps its requests for the whole test, so the first run is chats[0] and the
  // second, further down, is chats[1] of two.
  ASSERT_EQ(chats.size(), 1u);
  // The quotes are part of the search, so it looks for the JSON key and would not trip over the
  // word in the prompt's instructions.
  EXPECT_EQ(user_prompt(chats[0]).find("\"gex\""), std::string::npos);
  EXPECT_EQ(user_prompt(chats[0]).find("optionTrades"), std::string::npos);

  // Trades without the GEX half, Cboe allowed: the trades travel, GEX does not.
  s.grant_cboe(ONE);
  r = s.start(json::parse(R"({"root":"NQ","overlays":{"gex":false,"optionTrades":true,"news":false}})"));
  ASSERT_EQ(r.status, 200) << r.body;
  id = body_of(r)["job"];
  ASSERT_TRUE(s.ends(id));
  EXPECT_EQ(s.view(id)["state"], "done") << s.view(id).dump();
  // The counter runs on from the first job: 0 before, 1 now, so this job read the payload exactly
  // once.
  EXPECT_EQ(reads, 1);
  chats = s.ollama.requests("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  const std::string prompt = user_prompt(chats[1]);
  EXPECT_NE(prompt.find("optionTrades"), std::string::npos) << prompt.substr(0, 400);
  EXPECT_EQ(prompt.find("\"gex\""), std::string::npos);
  // The colon limits the search to a key with a value, so a mention of the name elsewhere in the
  // prompt does not count.
  EXPECT_EQ(prompt.find("\"callWall\":"), std::string::npos);
}

TEST(AnalyticsAiRoutes, StateCancelAndTheCancelHooks) {
  AiStation s;
  // A job that ends: its state with the result; a cancel finds it ended.
  Response r = s.start({{"root", "NQ"}, {"days", 5}});
  const std::string id = body_of(r)["job"];
  // Days of 5 is the lowest value allowed. No chat is held here, so the job can run through to its
  // result.
  ASSERT_TRUE(s.ends(id));
  const json v = s.view(id);
  EXPECT_EQ(v["state"], "done") << v.dump();
  EXPECT_EQ(v["auto"], false);
  EXPECT_TRUE(v["result"].is_object());
  // Withdrawn consent: no state, but the cancel still answers.
  s.grant_tv(ONE, false);
  EXPECT_EQ(body_of(s.get("/api/analytics/ai/" + id))["code"], "consent");
  // cancelled is false because the job had already ended; the call is still ok and not an error.
  EXPECT_EQ(body_of(s.call("DELETE", "/api/analytics/ai/" + id)),
            json({{"ok", true}, {"job", id}, {"cancelled", false}}));
  s.grant_tv(ONE);

  // The consent withdrawn between the click and the loader: the job fails in it.
  // (The route runs on a loop of its own, so the job has not started yet.)
  http::Request req = http::make_request(
      "POST", "/api/analytics/ai", R"({"root":"NQ"})",
      {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}, {"Cookie", "qzv_session=" + s.cookies[ONE]}});
  // The request is built by hand because the station's call() runs the station's loop, which could
  // carry the job past its consent check before the next lines withdraw the consent.
  const Response early = s.app->router.call(req);
  ASSERT_EQ(early.status, 200) << early.body;
  const std::string late = body_of(early)["job"];
  s.grant_tv(ONE, false);
  // Only now does the station's loop run, so the job starts with the consent already gone.
  ASSERT_TRUE(s.ends(late));
  // Read from the job table, because the state route would itself answer with a consent refusal.
  const json failed = s.app->ai_jobs().get(ONE, late);
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["code"], "consent");
  s.grant_tv(ONE);

  // Another account signs in: the previous account's running job is cancelled,
  // and its job is no job of the new account (404, never 403).
  s.hold_chats(true);
  r = s.start({{"root", "NQ"}});
  const std::string held = body_of(r)["job"];
  // Waits until the chat has reached the model server, so the sign-in below meets a job in the
  // middle of its work and not one still waiting to start.
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return s.ollama.chats_open() == 1; }));
  s.sign_in(TWO, "pw-2");
  EXPECT_EQ(s.app->ai_jobs().get(ONE, held)["state"], "cancelled");
  // TWO gets its own consent so that the 404 below can only be about the job and not about a
  // missing transfer consent.
  s.grant_tv(TWO);
  const Response foreign = s.get("/api/analytics/ai/" + held, TWO);
  EXPECT_EQ(foreign.status, 404);
  // The root is empty, although the job was for NQ: the answer gives the new account nothing about
  // the other account's run.
  EXPECT_EQ(foreign.body,
            R"({"ok":false,"code":"no_job","error":"no such AI analysis - it may have expired after 30 minutes","root":""})");
  EXPECT_EQ(s.call("DELETE", "/api/analytics/ai/" + held, "", TWO).status, 404);
  // The old session is not seated any more.
  EXPECT_EQ(body_of(s.get("/api/analytics/ai/" + held, ONE))["code"], "login");
}

// A click while only an automatic run of the account runs: that run is cancelled
// and the click starts.
TEST(AnalyticsAiRoutes, AClickCancelsTheRunningAutomaticJob) {
  AiStation s;
  App& app = *s.app;
  // Keeps the automatic run open in its chat; otherwise it could finish before the click and there
  // would be nothing to cancel.
  s.hold_chats(true);
  analytics_auto::AutoPlanner& planner = app.auto_planner();
  // The account's plan is loaded first, and only then are the consent and the interval written to
  // it.
  testing::run_task(s.loop, planner.ensure_loaded(ONE));
  ASSERT_TRUE(planner.set_consent(ONE, true, true).first);
  ASSERT_TRUE(planner.set_interval(ONE, "NQ", 300, "ollama").first);
  // A live NinjaTrader feed of NQ and a beating analytics window.
  app.hub->feed = {{"source", "nt8"}, {"connected", true}};
  hub::StatePtr st = app.hub->ensure_symbol("NQ 12-26");
  ASSERT_TRUE(st);
  const int64_t now = hub::now_ms();
  // Two trades in time order, two seconds and one second old, so the market has fresh prices when
  // the first tick looks at it.
  st->add_trade(now - 2000, 21000.0, 1, 1, false);
  st->add_trade(now - 1000, 21000.25, 1, 1, false);
  // Set by hand, as the symbol was created directly in the hub for this test.
  st->hist.loaded = true;
  // The beat is filed under the account's user key and not under its plain name, unlike the
  // planner and job calls around it.
  app.shell->note_analytics_beat(user_key::user_key(ONE), "NQ", now);
  // The planner is ticked by hand with a new time at each turn of the loop, until the account has
  // a running job. On failure the planner's state is printed; it takes seconds, hence the division
  // of the milliseconds by 1000.
  ASSERT_TRUE(testing::run_until(s.loop, [&] {
    app.analytics_auto_tick(hub::now_ms());
    return app.ai_jobs().busy(ONE).has_value();
  })) << planner.state(ONE, "NQ", static_cast<double>(now) / 1000).dump();
  const std::string automatic = *app.ai_jobs().busy(ONE);
  // Makes sure the job found is the automatic one. A running job from a click would answer the
  // next start with 409, as StartChecks shows.
  ASSERT_EQ(app.auto_running_root(ONE), "NQ");

  const Response r = s.start({{"root", "NQ"}, {"tf", "1h"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string click = body_of(r)["job"];
  EXPECT_NE(click, automatic);
  EXPECT_EQ(app.ai_jobs().get(ONE, automatic)["state"], "cancelled");
  // The click's own chat is held as well, so it is still the running job of the account.
  EXPECT_EQ(app.ai_jobs().busy(ONE), click);
  EXPECT_EQ(s.view(click)["auto"], false);
}

}  // namespace
}  // namespace qzv::app

namespace qzv::app {
namespace {

using namespace analytics_station;

// Lists the keys in the order the object holds them, so a comparison fixes the order of an
// answer's fields as well as their names. For objects only: the json iterator has no key for array
// elements.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Posts the body as raw text, so the cases can send wrong types and fields exactly as written.
struct AutoStation : AiStation {
  Response post(const std::string& body, const std::string& account = ONE) {
    return call("POST", "/api/analytics/auto", body, account);
  }
};

TEST(AnalyticsAutoRoutes, PostChecksWritesAndTheStateAnswer) {
  AutoStation s;
  App& app = *s.app;
  // The consent alone: no market fields.
  Response r = s.post(R"({"schedule": true, "statement": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = body_of(r);
  // Without a root the answer stops after cap; the fields from interval to latestTs come only with
  // a market, as the longer list further down shows.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "root", "enabled", "consent", "markets", "intervals",
                                                  "cliMinInterval", "runsToday", "cap"}));
  EXPECT_EQ(a["root"], "");
  EXPECT_EQ(a["consent"]["granted"], true);
  EXPECT_EQ(a["consent"]["title"], "Automatic AI analysis");
  // These are seconds, and 0 means switched off. A CLI provider may use only those from
  // cliMinInterval up, so 60 is out and 300 is the first allowed.
  EXPECT_EQ(a["intervals"], json::parse("[0, 60, 300, 900, 3600]"));
  EXPECT_EQ(a["cliMinInterval"], 300);

  struct Case {
    const char* body;
    const char* code;
    const char* error;
  };
  const char* interval_text = "interval must be one of 0, 60, 300, 900, 3600 (seconds)";
  // The cases send 1 and 41, the values just outside both ends of the range.
  const char* close_text = "closeTicks must be a whole number from 2 to 40";
  const char* cli_text =
      "Claude CLI and Codex CLI need at least 5 minutes between automatic runs - pick 5 min or longer.";
  const Case cases[] = {
      {R"({"schedule": true, "statement": false})", "consent", "Tick 'I agree' to allow automatic AI analyses."},
      {R"({"schedule": true})", "consent", "Tick 'I agree' to allow automatic AI analyses."},
      {R"({"statement": true})", "bad_request", "schedule and statement must be true or false"},
      {R"({"schedule": "yes", "statement": true})", "bad_request", "schedule and statement must be true or false"},
      {R"({"root": "NQ", "interval": false})", "bad_request", interval_text},
      {R"({"root": "NQ", "interval": 120})", "bad_request", interval_text},
      {R"({"root": "NQ", "interval": 60, "provider": "claude"})", "interval", cli_text},
      {R"({"root": "NQ", "closeTicks": 1})", "bad_request", close_text},
      {R"({"root": "NQ", "closeTicks": 41})", "bad_request", close_text},
      {R"({"root": "NQ", "closeTicks": true})", "bad_request", close_text},
      {R"({"root": "NQ", "alerts": "on"})", "bad_request", "alerts must be true or false"},
      {R"({"root": "NQ", "clear": true, "alerts": true})", "bad_request",
       "clear goes alone - send only root and clear"},
      {R"({"root": "NQ", "clear": false})", "bad_request", "clear must be true"},
      {R"({"root": "NQ", "volume": 1})", "bad_request", "unknown field 'volume'"},
      {R"({"interval": 60})", "bad_request", "root or symbol required"},
      {R"({"root": "NQ", "days": 4})", "bad_request", "days must be 5-45"},
      {R"({"root": "NQ", "overlays": {"vol": true}})", "bad_request", "unknown overlay 'vol'"},
      {R"({"root": "NQ", "interval": 300, "closeTicks": 1})", "bad_request", close_text},
  };
  // Both stores are copied before the cases run, since one body can write to the plan and to the
  // alert settings. The last case matters most: its interval of 300 is valid but its closeTicks of
  // 1 is not, so saving field by field would leave 300 in the plan.
  const json plan_before = app.auto_planner().markets(ONE);
  const json settings_before = app.ai_level_book().settings(ONE, "NQ");
  for (const Case& c : cases) {
    const Response rr = s.post(c.body);
    EXPECT_EQ(rr.status, 400) << c.body;
    const json b = body_of(rr);
    EXPECT_EQ(b["code"], c.code) << c.body;
    EXPECT_EQ(b["error"], c.error) << c.body;
  }
  // A refused body wrote nothing, not even a valid interval.
  EXPECT_EQ(app.auto_planner().markets(ONE), plan_before);
  EXPECT_EQ(app.ai_level_book().settings(ONE, "NQ"), settings_before);

  // An interval with the market: the full state answer.
  r = s.post(R"({"root": "nq", "interval": 60})");
  ASSERT_EQ(r.status, 200) << r.body;
  a = body_of(r);
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "root", "enabled", "consent", "markets", "intervals",
                                                  "cliMinInterval", "runsToday", "cap", "interval", "state",
                                                  "settings", "run", "running", "latestTs"}));
  // Sent as "nq": the root is put into capitals before it is stored and answered.
  EXPECT_EQ(a["root"], "NQ");
  EXPECT_EQ(a["interval"], 60);
  EXPECT_EQ(a["markets"], json({{"NQ", {{"interval", 60}}}}));
  EXPECT_EQ(keys_of(a["state"]), (std::vector<std::string>{"next", "reason", "feed", "running"}));
  EXPECT_EQ(a["state"]["running"], false);
  // The body set no alert field, so these are the defaults; the update further down changes two of
  // them.
  EXPECT_EQ(a["settings"], json({{"alerts", false}, {"paint", false}, {"phone", true}, {"closeTicks", 8}}));
  EXPECT_EQ(a["run"]["provider"], "ollama");
  EXPECT_EQ(a["run"]["days"], 30);
  EXPECT_EQ(a["latestTs"], 0);
  // The stored interval is checked again against a new provider.
  r = s.post(R"({"root": "NQ", "provider": "claude"})");
  // The body has no interval, so the stored 60 is used: below the 300 that claude needs, it
  // refuses the change of provider.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["code"], "interval");
  EXPECT_EQ(body_of(r)["error"], cli_text);
  // Alert settings and run parameters.
  r = s.post(R"({"root": "NQ", "alerts": true, "closeTicks": 12, "tf": "4h"})");
  ASSERT_EQ(r.status, 200) << r.body;
  a = body_of(r);
  // An update touches only the fields it names: alerts and closeTicks change, while paint and
  // phone keep their earlier values.
  EXPECT_EQ(a["settings"], json({{"alerts", true}, {"paint", false}, {"phone", true}, {"closeTicks", 12}}));
  EXPECT_EQ(a["run"]["tf"], "4h");
  // Was 30 before; the change of tf to 4h brought 45 with it, as no days were sent.
  EXPECT_EQ(a["run"]["days"], 45);
  // A separate read, to show that the frame was stored and not just echoed by the post.
  EXPECT_EQ(body_of(s.get("/api/analytics/auto?root=NQ"))["run"]["tf"], "4h");

  // Switched off on the station: the reason is "off".
  s.settings.set("analytics_auto_enabled", false);
  a = body_of(s.get("/api/analytics/auto?root=NQ"));
  EXPECT_EQ(a["enabled"], false);
  EXPECT_EQ(a["state"]["reason"], "off");
  s.settings.set("analytics_auto_enabled", true);

  // Another account seated: switching off still works for the signed-in session,
  // anything else needs the seat.
  s.sign_in(TWO, "pw-2");
  r = s.post(R"({"schedule": false})", ONE);
  ASSERT_EQ(r.status, 200) << r.body;
  // Withdrawing the consent is one of the things a session may do without the seat.
  EXPECT_EQ(body_of(r)["consent"]["granted"], false);
  EXPECT_EQ(s.post(R"({"root": "NQ", "interval": 0, "alerts": false})", ONE).status, 200);
  // The default of -1 tells a missing entry from a stored 0; the value was 60 before.
  EXPECT_EQ(app.auto_planner().markets(ONE)["NQ"].value("interval", -1), 0);
  // The same field as in the accepted post, but 300 switches runs on where 0 switches them off, so
  // this one needs the seat.
  const Response seat = s.post(R"({"root": "NQ", "interval": 300})", ONE);
  EXPECT_EQ(seat.status, 403);
  EXPECT_EQ(body_of(seat)["code"], "login");
}

TEST(AnalyticsAutoRoutes, LatestResultAndAlerts) {
  AutoStation s;
  // The model's answer for the job further down. It has exactly one level and no zones or
  // scenarios, so exactly one mark is expected from it.
  s.chat_content = R"({"bias":"long","confidence":0.6,"summary":"s","analysis":"a",)"
                   R"("levels":[{"price":21026.13,"kind":"support"}],"zones":[],"scenarios":[]})";
  // Before any result.
  Response r = s.get("/api/analytics/ai-latest?root=NQ");
  ASSERT_EQ(r.status, 200) << r.body;
  json l = body_of(r);
  EXPECT_EQ(keys_of(l), (std::vector<std::string>{"ok", "root", "ts", "auto", "meta", "result", "marks"}));
  // A market without a result is no error: the answer has all its fields, with a ts of 0 and
  // nulls. The wait for the finished result relies on this 0.
  EXPECT_EQ(l["ts"], 0);
  EXPECT_EQ(l["auto"], false);
  EXPECT_TRUE(l["meta"].is_null());
  EXPECT_TRUE(l["result"].is_null());
  EXPECT_TRUE(l["marks"].is_object());

  // The alert cursor's checks.
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"since=1&since=2", "since is given twice"},
      {"epoch=1&epoch=1", "epoch is given twice"},
      {"since=-1", "since must be a whole number"},
      {"since=12345678901234567", "since must be a whole number"},
      {"since=1&epoch=x", "epoch must be a whole number"},
      {"root=NQ", "unknown parameter 'root'"},
  };
  // A repeated parameter is refused even when both values agree, and a number of 17 digits gets
  // the same text as a negative one.
  for (const Case& c : cases) {
    const Response rr = s.get(std::string("/api/analytics/ai-alerts?") + c.query);
    EXPECT_EQ(rr.status, 400) << c.query;
    EXPECT_EQ(body_of(rr), json({{"ok", false}, {"code", "bad_request"}, {"error", c.error}, {"root", ""}}))
        << c.query;
  }
  r = s.get("/api/analytics/ai-alerts?since=0&epoch=0");
  ASSERT_EQ(r.status, 200) << r.body;
  json al = body_of(r);
  EXPECT_EQ(keys_of(al), (std::vector<std::string>{"epoch", "seq", "events", "more", "ok", "acct", "marks"}));
  EXPECT_EQ(al["events"], json::array());
  EXPECT_EQ(al["more"], false);
  const std::string acct = al["acct"];
  EXPECT_EQ(acct.size(), 16u);
  // The token is 16 lowercase hex digits; capitals would fail here.
  EXPECT_EQ(acct.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The builder service's token of the seated account, new with a new service.
  EXPECT_EQ(acct, s.app->builder->service->acct(ONE));
  EXPECT_EQ(al["marks"], json::object());

  // A finished analysis: the latest result and its marks.
  r = s.start({{"root", "NQ"}, {"days", 5}});
  const std::string id = body_of(r)["job"];
  ASSERT_TRUE(s.ends(id));
  ASSERT_EQ(s.view(id)["state"], "done") << s.view(id).dump();
  // The job can read as done before its result is stored as the latest one, so the loop is driven
  // until ts leaves 0.
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return body_of(s.get("/api/analytics/ai-latest?root=NQ"))["ts"] != 0; }));
  l = body_of(s.get("/api/analytics/ai-latest?root=NQ"));
  EXPECT_EQ(l["auto"], false);
  EXPECT_TRUE(l["result"].is_object());
  EXPECT_TRUE(l["meta"].is_object());
  // The outer marks is the market's object, the inner one its list; the single entry comes from
  // the one level in chat_content.
  ASSERT_EQ(l["marks"]["marks"].size(), 1u) << l["marks"].dump();
  EXPECT_EQ(body_of(s.get("/api/analytics/auto?root=NQ"))["latestTs"], l["ts"]);
  al = body_of(s.get("/api/analytics/ai-alerts?since=0&epoch=0"));
  // The alert answer keys its marks by market, and a market appears there once it has marks.
  EXPECT_EQ(keys_of(al["marks"]), std::vector<std::string>{"NQ"});
  // Cleared: the market leaves the alert answer's marks.
  r = s.post(R"({"root": "NQ", "clear": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  al = body_of(s.get("/api/analytics/ai-alerts"));
  EXPECT_EQ(al["marks"], json::object());
  // Clearing the marks leaves the token alone; it belongs to the service and not to the marks.
  EXPECT_EQ(al["acct"], acct);
  // A new service on the same store and settings, so a changed token can only come from the new
  // service object and not from other data.
  s.app->builder->service =
      std::make_shared<builder_service::BuilderService>(s.app->builder->store, s.app->settings);
  al = body_of(s.get("/api/analytics/ai-alerts"));
  EXPECT_EQ(al["acct"], s.app->builder->service->acct(ONE));
  EXPECT_NE(al["acct"], acct);
  // Without the TradingView consent no latest result.
  s.grant_tv(ONE, false);
  r = s.get("/api/analytics/ai-latest?root=NQ");
  // A result was stored above, yet the consent decides first: without it the route refuses even to
  // show what was already computed.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body_of(r)["error"], "The AI analysis loads its candles from TradingView (USA) - allow that transfer first");
}

}  // namespace
}  // namespace qzv::app
