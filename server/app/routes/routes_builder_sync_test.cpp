// The Sync tab's routes and the older versions of a strategy on a bare router over
// a real builder service and builder.sqlite: first with a fake runner behind the
// routes' interface (the field checks, the busy refusal, the mapping of odd and
// refused answers), then with the station's real runner signed in at the stateful
// fake hub on loopback (the view, a refusal of the runner, the preview, a round in
// flight, and a wrong password that reaches no log).
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/routes/routes_builder.hpp"
#include "app/routes/routes_builder_sync.hpp"
#include "app/routes/routes_builder_testing.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/user_key.hpp"
#include "http/guard.hpp"
#include "platform/pyfmt.hpp"
#include "sync/strategy_sync.hpp"
#include "sync/strategy_sync_local.hpp"
#include "testing/fake_hub.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_builder {
namespace {

namespace asio = boost::asio;
using builder_service::BuilderService;
using builder_store::BuilderStore;
using http::Response;

// The starting point of the Rig's clock, which moves only when a case adds to it.
constexpr int64_t T0 = 1'800'000'000'000;  // 2027-01-15 08:00:00 UTC
const char* SALT = "00112233445566778899aabbccddeeff";

// A valid strategy of one note.
json doc(const std::string& name, const std::string& text = "first") {
  // Only the name and the note's text vary. The text serves as a marker, which lets a case look
  // for it in an answer that must not carry it.
  return json{{"name", name},
              {"root", "NQ"},
              {"tf", "5m"},
              {"nodes", json::array({json{{"id", "memo"}, {"type", "note"}, {"x", 5}, {"y", 5},
                                          {"params", {{"text", text}}}}})},
              {"links", json::array()}};
}

// The runner as the routes see it: answers what a case needs, notes what it got.
struct FakeSync : BuilderSyncRunner {
  // One recorded hand-over, kept so that a case can compare exactly what the route passed on.
  struct Call {
    std::string op, account;
    json args;
  };
  // Only busy() reads this flag; call() and trash() ignore it. A busy refusal seen in a case must
  // therefore come from the route itself.
  bool is_busy = false;
  // Shared by call() and trash(), so a case sets one record whichever of the two routes it uses.
  json answer = json{{"ok", true}};
  json view_answer = json{{"ok", true}, {"on", false}};
  std::vector<Call> calls;
  std::vector<std::string> viewed;

  bool busy() const override { return is_busy; }
  // The call is recorded before the answer is given, and nothing is queued or moved to another
  // thread, so the list is complete as soon as the response is back.
  http::Task<json> call(std::string op, std::string account, json args) override {
    calls.push_back({op, account, args});
    co_return answer;
  }
  // Recorded under the name "trash" with no arguments, in the same list as the operations, so an
  // empty list proves that neither path was taken.
  http::Task<json> trash(std::string account) override {
    calls.push_back({"trash", account, json::array()});
    co_return answer;
  }
  json view(const std::string& account) override {
    viewed.push_back(account);
    return view_answer;
  }
};

// A router with the builder routes over a service and a builder.sqlite of its own.
struct Rig {
  // Members are destroyed in reverse order, so the directory is declared first and goes last,
  // after the router, the service and the store that works on a file inside it.
  testing::TempDir dir{"qzv-builder-sync-routes"};
  // Declared before the store, whose clock reads it through `this`. It is atomic because the clock
  // can be read away from the test's own thread while a case moves it forward.
  std::atomic<int64_t> now{T0};
  config::Settings settings;
  asio::thread_pool pool{2};
  std::shared_ptr<BuilderStore> store = std::make_shared<BuilderStore>(
      dir / "builder.sqlite", builder_store::Options{[this] { return now.load(); }, ""});
  std::shared_ptr<BuilderService> svc;
  http::Router router;
  // The account a request is signed in with. Cases change it between two calls: "" means nobody is
  // signed in, another name plays a second user.
  std::string session;
  // The account signed in at the station. It keeps its first value when a case changes session, so
  // the two can differ.
  std::optional<std::string> seated;

  // The lambdas made here capture `this`, so a Rig has to stay where it was built; the fixtures
  // hold it as a member or behind a unique_ptr.
  Rig(const std::string& user, std::shared_ptr<BuilderSyncRunner> sync) : session(user), seated(user) {
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now.load(); };
    o.salt = SALT;
    o.ports = builder::Ports{};
    o.pool = &pool;
    // The service gets the same store that the cases read directly, so what a route changed can be
    // checked without another request.
    svc = std::make_shared<BuilderService>(store, settings, o);
    // The hooks are installed before the routes are registered, so the first request already finds
    // them.
    strategy_sync::install_hooks(*svc);
    // The session and the seated account are passed from the Rig's own members, and a later change
    // to rig.session shows in the next request.
    BuilderRouteDeps d = test_route_deps([this] { return svc; }, pool, settings, session, seated);
    d.clock = [this] { return now.load(); };
    d.sync = std::move(sync);
    register_builder_routes(router, std::move(d));
  }

  // An empty body is the default and stands for a request without one, which the body policies
  // treat differently from "{}".
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<http::Headers::Field> extra = {}) {
    return test_route_call(router, method, target, body, std::move(extra));
  }
  Response post(const std::string& target, const json& body) { return call("POST", target, body.dump()); }
  Response op(const json& body) { return post("/api/builder/sync", body); }

  // On a refused save the expectation fails with the problems listed and "" is returned; the case
  // then goes on instead of stopping here.
  std::string save(const json& strategy) {
    auto r = svc->save(session, strategy);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    return r.strategy ? (*r.strategy)["id"].get<std::string>() : "";
  }
  // A rewrite of a stored strategy (as a sync write does): the old text becomes a backup.
  void rewrite(const std::string& sid, const std::string& name) {
    // The clock moves one second first, so the rewrite carries a later time than the version it
    // replaces.
    now += 1000;
    const std::string key = user_key::user_key(session);
    // value() throws for an unknown id, so a wrong sid ends the case at once. Only the name is
    // changed below, and the note's text stays the same across rewrites.
    json s = store->get_strategy(key, sid).value();
    s["name"] = name;
    builder_store::RewriteOptions o;
    o.reason = "sync: replaced by the version from another PC";
    o.now_ms = now;
    EXPECT_GT(store->rewrite_strategy(key, s, s["updated"].get<int64_t>(), o), 0);
  }
};

json body_of(const Response& r) { return json_out::parse(r.body); }

// Two shapes of refusal pass through here: the builder's record with `ok`, `code` and `error`, and
// the router's own answer with `detail`. An empty code skips the builder checks, and an empty
// error leaves the sentence unchecked.
void expect_refusal(const Response& r, int status, const std::string& code, const std::string& error,
                    const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  // For an answer that is no JSON only the status is compared, since there is no record to read.
  if (r.content_type != "application/json") return;
  const json b = json_out::parse(r.body);
  if (!code.empty()) {
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << what;
    // The default is true, so a record that lacks `ok` fails the check instead of passing it.
    EXPECT_EQ(b.value("ok", true), false) << what;
    EXPECT_EQ(b.value("code", ""), code) << what;
  }
  if (!error.empty()) {
    // The router's refusals carry their sentence under `detail`, so that key is read when there is
    // no `error`.
    EXPECT_EQ(b.contains("error") ? b["error"] : b["detail"], error) << what;
  }
}

struct SyncRoutes : ::testing::Test {
  // Declared before the Rig, whose initialiser uses it. Both hold the same object, so a case can
  // change the answer or the busy flag after the routes are registered.
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
  Rig rig{"trader1", sync};
};

// ---- the frame and the body policies -------------------------------------------------

TEST_F(SyncRoutes, EveryRouteRunsTheFrameAndTheStrictBodiesAreTheLayers) {
  const std::string sid = rig.save(doc("Scalp"));
  struct Case {
    std::string method, target, body;
  };
  // Each route of the group with a request that has the right form, so that each refusal below
  // comes from the frame and not from the route's own checks.
  const Case routes[] = {
      {"GET", "/api/builder/sync", ""},
      {"POST", "/api/builder/sync", R"({"op": "now"})"},
      {"GET", "/api/builder/sync/trash", ""},
      {"GET", "/api/builder/strategies/" + sid + "/versions", ""},
      {"POST", "/api/builder/strategies/" + sid + "/versions/1/copy", "{}"},
      {"POST", "/api/builder/strategies/" + sid + "/unsaved", R"({"strategy": {}})"},
  };
  for (const auto& c : routes) {
    // Both `zz` and `b` are unknown, and the expected message names `b`, the first in sorted order
    // and not the first in the address. `token` is not complained about.
    expect_refusal(rig.call(c.method, c.target + "?token=t&zz=1&b=2", c.body), 400, "bad_request",
                   "unknown parameter 'b'", c.target);
    // Without an account the same requests get 401. The session is put back right after, so the
    // cross-site request below is refused for its origin alone.
    rig.session = "";
    expect_refusal(rig.call(c.method, c.target, c.body), 401, "login", std::string(BUILDER_LOGIN_MSG), c.target);
    rig.session = "trader1";
    // A foreign page is refused before its body is read.
    expect_refusal(rig.call(c.method, c.target, c.body.empty() ? "" : "{oops", {{"Sec-Fetch-Site", "cross-site"}}),
                   403, "", "cross-site request refused", c.target);
  }
  // None of the refusals above may have touched the runner, neither through an operation nor
  // through the view.
  EXPECT_TRUE(sync->calls.empty());
  EXPECT_TRUE(sync->viewed.empty());

  // The sync POST and the unsaved POST take a JSON object and nothing else; the
  // copy takes no body or an empty object.
  const std::string unsaved = "/api/builder/strategies/" + sid + "/unsaved";
  const std::string copy = "/api/builder/strategies/" + sid + "/versions/1/copy";
  // The same four body mistakes are tried on both strict routes, so a policy lost on one of them
  // shows up under its own target.
  for (const std::string& target : {std::string("/api/builder/sync"), unsaved}) {
    expect_refusal(rig.call("POST", target), 422, "", "", target + " without a body");
    expect_refusal(rig.call("POST", target, "{oops"), 422, "", std::string(http::DETAIL_BODY_NOT_JSON), target);
    expect_refusal(rig.call("POST", target, "[1]"), 422, "", std::string(http::DETAIL_BODY_NOT_OBJECT), target);
    // Built by hand to control the headers: the body is valid JSON, so the text/plain content type
    // is the only reason for the 422.
    const Response as_text = rig.router.call(http::make_request(
        "POST", target, R"({"op": "now"})", {{"Host", "127.0.0.1:7020"}, {"Content-Type", "text/plain"}}));
    expect_refusal(as_text, 422, "", std::string(http::DETAIL_BODY_CONTENT_TYPE), target + " as text");
  }
  // Optional means the body may be left out, but a body that is present still has to be an object,
  // so even an empty list is refused.
  expect_refusal(rig.call("POST", copy, "[]"), 422, "", std::string(http::DETAIL_BODY_NOT_OBJECT), copy);
  EXPECT_TRUE(sync->calls.empty());
}

// ---- POST /api/builder/sync: the field checks ----------------------------------------

TEST_F(SyncRoutes, FieldRefusalsAreBadRequestsThatReachNoRunner) {
  // One character over the limit of 1024; the next case accepts exactly 1024.
  const std::string pw1025(1025, 'p');
  json keep61 = json::array();
  // One id over the limit of 60. Each entry is well formed, so only the length of the list can
  // cause the refusal.
  for (int i = 0; i < 61; ++i) keep61.push_back("s_0123456789");
  // A resolve body without its `rev` and without braces. Each case adds its own `rev` to otherwise
  // valid fields, so the version number alone decides the outcome.
  const std::string resolve = R"("op": "resolve", "sid": "s_0123456789", "choice": "apply", "tag": "ab12")";
  struct Case {
    std::string body, error;
  };
  // Each body has its exact sentence beside it, so a changed wording or a changed order of checks
  // fails here. The two large numbers are the limit itself, 2 to the 53rd, and the largest
  // unsigned 64-bit value, which must not wrap into range.
  const Case cases[] = {
      {R"({"op": "now", "sid": "s_0123456789"})", "op 'now' takes no field 'sid'"},
      {R"({"op": "now", "sid": null})", "op 'now' takes no field 'sid'"},
      // The first such field in sorted order.
      {R"({"op": "notice", "tag": "a", "choice": 1})", "op 'notice' takes no field 'choice'"},
      {R"({"op": "preview", "password": "x", "gid": "s_0123456789"})", "op 'preview' takes no field 'gid'"},
      {R"({"op": "start", "password": "x"})", "op 'start' takes no field 'password'"},
      {R"({"op": "Now"})", "op must be one of cancel, include, notice, now, off, preview, purge, resolve, restore, "
                           "resume, start, wipe"},
      {R"({"op": 1})", "op must be one of cancel, include, notice, now, off, preview, purge, resolve, restore, "
                       "resume, start, wipe"},
      {R"({})", "op must be one of cancel, include, notice, now, off, preview, purge, resolve, restore, "
                "resume, start, wipe"},
      {R"({"op": "preview"})", "Enter your account password."},
      {R"({"op": "preview", "password": ""})", "Enter your account password."},
      {R"({"op": "wipe", "password": 12345})", "Enter your account password."},
      {json{{"op", "wipe"}, {"password", pw1025}}.dump(), "Enter your account password."},
      {R"({"op": "start", "keepLocal": null})", "keepLocal must be a list of strategy ids"},
      {R"({"op": "start", "keepLocal": "s_0123456789"})", "keepLocal must be a list of strategy ids"},
      {json{{"op", "start"}, {"keepLocal", keep61}}.dump(), "keepLocal must be a list of strategy ids"},
      {R"({"op": "start", "keepLocal": ["s_0123456789", "s_0123456789a"]})", "strategy id must look like s_0123456789"},
      {R"({"op": "start", "keepLocal": ["S_0123456789"]})", "strategy id must look like s_0123456789"},
      {R"({"op": "resolve", "sid": "s_01234567", "choice": "apply", "rev": 1, "tag": "a"})",
       "strategy id must look like s_0123456789"},
      {R"({"op": "resolve", "sid": "s_0123456789", "choice": "Apply", "rev": 1, "tag": "a"})",
       "choice must be one of apply, delete, deleteAll, keep, keepAll, keepit, later"},
      {"{" + resolve + R"(, "rev": true})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": 0})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": -3})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": 1.5})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": 2.0})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": "2"})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": 9007199254740992})", "rev must be the version number"},
      {"{" + resolve + R"(, "rev": 18446744073709551615})", "rev must be the version number"},
      {"{" + resolve + R"(})", "rev must be the version number"},
      {R"({"op": "resolve", "sid": "s_0123456789", "choice": "keep", "rev": 3, "tag": "AB12"})",
       "tag must be the version tag"},
      {json{{"op", "resolve"}, {"sid", "s_0123456789"}, {"choice", "keep"}, {"rev", 3}, {"tag", std::string(33, '1')}}
           .dump(),
       "tag must be the version tag"},
      {R"({"op": "resolve", "sid": "s_0123456789", "choice": "keep", "rev": 3, "tag": ""})",
       "tag must be the version tag"},
      {R"({"op": "restore", "gid": "s_012345678g"})", "gid must look like s_0123456789"},
      {R"({"op": "purge"})", "gid must look like s_0123456789"},
      {R"({"op": "resume", "sid": "x"})", "strategy id must look like s_0123456789"},
      {R"({"op": "include"})", "strategy id must look like s_0123456789"},
      // The body check of the frame comes first.
      {R"({"op": "now", "zzz": 1})", "unknown field 'zzz'"},
  };
  // The label is cut to 120 characters, since the bodies with the long password or the 61 ids
  // would flood a failure message.
  for (const auto& c : cases) expect_refusal(rig.call("POST", "/api/builder/sync", c.body), 400, "bad_request",
                                             c.error, c.body.substr(0, 120));
  EXPECT_TRUE(sync->calls.empty());
}

TEST_F(SyncRoutes, EachOpHandsItsCheckedArgumentsToTheRunner) {
  json keep60 = json::array();
  // Two digits complete each id: 7 gives s_0123456707, which is 12 characters long. The ids all
  // differ, so the comparison also proves that their order is kept.
  for (int i = 0; i < 60; ++i) keep60.push_back("s_01234567" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  struct Case {
    json body;
    std::string op;
    json args;
  };
  // The upper bounds that must still pass are here: a password of 1024 characters, 60 ids, version
  // 9007199254740991, and tags of 1 and 32 characters. The third value of each case is the
  // positional list that the real runner's side reads by index.
  const Case cases[] = {
      {{{"op", "preview"}, {"password", "pw ü"}}, "preview", json::array({"pw ü"})},
      {{{"op", "wipe"}, {"password", std::string(1024, 'w')}}, "wipe", json::array({std::string(1024, 'w')})},
      // Without keepLocal the start keeps nothing here.
      {{{"op", "start"}}, "start", json::array({json::array()})},
      {{{"op", "start"}, {"keepLocal", {"s_0123456789", "s_abcdefabcd"}}},
       "start",
       json::array({json::array({"s_0123456789", "s_abcdefabcd"})})},
      {{{"op", "start"}, {"keepLocal", keep60}}, "start", json::array({keep60})},
      {{{"op", "cancel"}}, "cancel", json::array()},
      {{{"op", "now"}}, "now", json::array()},
      {{{"op", "off"}}, "off", json::array()},
      {{{"op", "resolve"}, {"sid", "s_0123456789"}, {"choice", "deleteAll"}, {"rev", 9007199254740991}, {"tag", "0"}},
       "resolve",
       json::array({"s_0123456789", "deleteAll", 9007199254740991, "0"})},
      {{{"op", "resolve"}, {"sid", "s_0123456789"}, {"choice", "later"}, {"rev", 1}, {"tag", std::string(32, 'f')}},
       "resolve",
       json::array({"s_0123456789", "later", 1, std::string(32, 'f')})},
      {{{"op", "restore"}, {"gid", "s_aaaaaaaaaa"}}, "restore", json::array({"s_aaaaaaaaaa"})},
      {{{"op", "purge"}, {"gid", "s_bbbbbbbbbb"}}, "purge", json::array({"s_bbbbbbbbbb"})},
      {{{"op", "resume"}, {"sid", "s_cccccccccc"}}, "resume", json::array({"s_cccccccccc"})},
      {{{"op", "include"}, {"sid", "s_dddddddddd"}}, "include", json::array({"s_dddddddddd"})},
      {{{"op", "notice"}}, "notice", json::array()},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the count of one below speaks for this request only.
    sync->calls.clear();
    const Response r = rig.op(c.body);
    EXPECT_EQ(r.status, 200) << c.body.dump() << ": " << r.body;
    ASSERT_EQ(sync->calls.size(), 1u) << c.body.dump();
    EXPECT_EQ(sync->calls[0].op, c.op);
    EXPECT_EQ(sync->calls[0].account, "trader1");
    // The comparison covers the nesting too: a start without keepLocal must hand over a list that
    // holds an empty list, not an empty list.
    EXPECT_EQ(sync->calls[0].args, c.args) << c.body.dump();
    // The password goes to the runner and nowhere else.
    EXPECT_EQ(r.body.find("pw "), std::string::npos);
  }
}

TEST_F(SyncRoutes, ABusyRunnerRefusesTheHubOpsAndTheTrashAtOnce) {
  sync->is_busy = true;
  // Every hub operation except "off", each with valid fields, so nothing but the busy flag can
  // refuse it.
  const json hub_ops[] = {
      {{"op", "preview"}, {"password", "x"}},
      {{"op", "start"}},
      {{"op", "cancel"}},
      {{"op", "now"}},
      {{"op", "wipe"}, {"password", "x"}},
      {{"op", "resolve"}, {"sid", "s_0123456789"}, {"choice", "keep"}, {"rev", 2}, {"tag", "ab"}},
      {{"op", "restore"}, {"gid", "s_0123456789"}},
      {{"op", "purge"}, {"gid", "s_0123456789"}},
  };
  for (const auto& body : hub_ops)
    expect_refusal(rig.op(body), 409, "busy", "sync is running - try again in a moment", body.dump());
  // The checks still come first.
  expect_refusal(rig.op(json{{"op", "preview"}}), 400, "bad_request", "Enter your account password.", "busy preview");
  expect_refusal(rig.call("GET", "/api/builder/sync/trash"), 409, "busy", "sync is running - try again in a moment",
                 "trash");
  // The refusals were given by the route, so no request has reached the runner up to here. The
  // count of four further down relies on this.
  EXPECT_TRUE(sync->calls.empty());
  // Resume, include and notice are queued behind the round on the sync thread, and
  // so is "Turn off", which halts the round (a hub that holds it cannot keep sync on).
  for (const json& body : {json{{"op", "resume"}, {"sid", "s_0123456789"}},
                           json{{"op", "include"}, {"sid", "s_0123456789"}}, json{{"op", "notice"}},
                           json{{"op", "off"}}})
    EXPECT_EQ(rig.op(body).status, 200) << body.dump();
  // One call for each of the four bodies above; the fake answers at once, so only the hand-over is
  // shown here and not the waiting.
  EXPECT_EQ(sync->calls.size(), 4u);
  // The tab itself is shown during a round too.
  EXPECT_EQ(rig.call("GET", "/api/builder/sync").status, 200);

  // With the flag cleared, the same trash request now goes through, and its record comes back
  // unchanged.
  sync->is_busy = false;
  sync->calls.clear();
  sync->answer = json{{"ok", true}, {"items", json::array({json{{"gid", "s_0123456789"}, {"name", "Old"}}})}};
  const Response r = rig.call("GET", "/api/builder/sync/trash");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), sync->answer);
  ASSERT_EQ(sync->calls.size(), 1u);
  // The name comes from the fake's trash(), which shows that the route used that method and not an
  // operation of call().
  EXPECT_EQ(sync->calls[0].op, "trash");
  EXPECT_EQ(sync->calls[0].account, "trader1");
}

// ---- the mapping of the runner's answers ---------------------------------------------

TEST_F(SyncRoutes, TheRunnersAnswersAreMapped) {
  // Used both in the runner's answer and in the expected body, so the nested record must come
  // through untouched.
  const json preview = {{"up", 2}, {"down", 0}};
  struct Case {
    json answer;
    int status;
    json body;
  };
  // Each case pairs a runner record with the status and the body expected for it. A `status` of 0
  // or null still marks a refusal because the key is present, and both become 409; without the
  // key, ok false is an ordinary 200.
  const Case cases[] = {
      // Not a record.
      {json::array({1}), 500, {{"ok", false}, {"code", "internal"}, {"error", "sync answered oddly"}}},
      {json("ok"), 500, {{"ok", false}, {"code", "internal"}, {"error", "sync answered oddly"}}},
      {json(nullptr), 500, {{"ok", false}, {"code", "internal"}, {"error", "sync answered oddly"}}},
      // A changed preview: its new numbers and sentence ride along.
      {{{"ok", false}, {"status", 409}, {"code", "changed"}, {"error", "look again"}, {"preview", preview},
        {"text", "Before the first sync"}},
       409,
       {{"ok", false}, {"code", "changed"}, {"error", "look again"}, {"preview", preview},
        {"text", "Before the first sync"}}},
      {{{"ok", false}, {"status", 503}, {"code", "net"}, {"error", "The hub cannot be reached."}},
       503,
       {{"ok", false}, {"code", "net"}, {"error", "The hub cannot be reached."}}},
      // No code, no error: "refused" and the text, else the general sentence.
      {{{"ok", false}, {"status", 403}, {"text", "only here"}},
       403,
       {{"ok", false}, {"code", "refused"}, {"error", "only here"}, {"text", "only here"}}},
      {{{"ok", false}, {"status", 0}}, 409, {{"ok", false}, {"code", "refused"}, {"error", "sync refused"}}},
      {{{"ok", false}, {"status", nullptr}, {"code", "x"}}, 409, {{"ok", false}, {"code", "x"}, {"error", "sync refused"}}},
      // A round that did not run: a plain answer.
      {{{"ok", false}, {"kind", "error"}, {"code", "net"}, {"text", "offline"}},
       200,
       {{"ok", false}, {"kind", "error"}, {"code", "net"}, {"text", "offline"}}},
      // Success drops its status.
      {{{"ok", true}, {"status", 200}, {"sent", 3}}, 200, {{"ok", true}, {"sent", 3}}},
  };
  for (const auto& c : cases) {
    sync->answer = c.answer;
    // "now" takes no fields, so the request stays the same and the runner's record is all that
    // varies.
    const Response r = rig.op(json{{"op", "now"}});
    EXPECT_EQ(r.status, c.status) << c.answer.dump() << ": " << r.body;
    EXPECT_EQ(body_of(r), c.body) << c.answer.dump();
    // Checked for each case, successes and refusals alike: no answer of the Sync tab may be kept
    // in a cache.
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
}

TEST_F(SyncRoutes, TheTabIsTheRunnersViewAsItIs) {
  // The `status` of 7 is there on purpose: the mapping for operations would drop it, and the view
  // must not pass through that mapping.
  sync->view_answer = json{{"ok", true}, {"on", true}, {"state", "ok"}, {"text", "Synced."}, {"status", 7}};
  const Response r = rig.call("GET", "/api/builder/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), sync->view_answer);
  // Exactly one read, with the account of the session.
  EXPECT_EQ(sync->viewed, std::vector<std::string>{"trader1"});
}

// ---- older versions --------------------------------------------------------------------

TEST_F(SyncRoutes, VersionsAreListedNewestFirstWithoutTheirText) {
  // Two rewrites leave two backups, "Scalp" and "Scalp 2". The current "Scalp 3" is the strategy
  // itself and is not listed.
  const std::string sid = rig.save(doc("Scalp", "the old text"));
  rig.rewrite(sid, "Scalp 2");
  rig.rewrite(sid, "Scalp 3");
  const Response r = rig.call("GET", "/api/builder/strategies/" + sid + "/versions");
  ASSERT_EQ(r.status, 200) << r.body;
  const json b = body_of(r);
  EXPECT_EQ(b["ok"], true);
  ASSERT_EQ(b["versions"].size(), 2u) << b.dump();
  const json& newest = b["versions"][0];
  // The keys are collected and compared as a whole list, so an added field fails the case as much
  // as a lost one, and so does a changed order.
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "reason", "name", "armed", "updated"}));
  EXPECT_EQ(newest["name"], "Scalp 2");
  EXPECT_EQ(b["versions"][1]["name"], "Scalp");
  // Newest first also means the larger id comes first.
  EXPECT_GT(newest["id"].get<int64_t>(), b["versions"][1]["id"].get<int64_t>());
  // The note's text is searched in the raw body, so it would be found under any key.
  EXPECT_EQ(r.body.find("the old text"), std::string::npos);

  // Another account's strategy is unknown; a strategy without backups lists none.
  rig.session = "trader2";
  expect_refusal(rig.call("GET", "/api/builder/strategies/" + sid + "/versions"), 404, "not_found",
                 "Unknown strategy.", "another account");
  // The session is still trader2 here, so this strategy belongs to that account. Never having been
  // rewritten, it gives 200 with an empty list and not a 404.
  const std::string fresh = rig.save(doc("Fresh"));
  EXPECT_EQ(body_of(rig.call("GET", "/api/builder/strategies/" + fresh + "/versions")),
            (json{{"ok", true}, {"versions", json::array()}}));
  expect_refusal(rig.call("GET", "/api/builder/strategies/s_01234/versions"), 400, "bad_request",
                 "strategy id must look like s_0123456789", "bad id");
}

TEST_F(SyncRoutes, AnOlderVersionOpensAsANewStrategySwitchedOff) {
  // The name already fills the 60 characters. The suffix " (older version)" takes 16 of them, so
  // the copy has room for 44 of the original ones.
  const std::string long_name(60, 'N');
  const std::string sid = rig.save(doc(long_name, "old"));
  rig.rewrite(sid, "Current");
  const json versions = body_of(rig.call("GET", "/api/builder/strategies/" + sid + "/versions"))["versions"];
  ASSERT_EQ(versions.size(), 1u);
  const std::string bid = std::to_string(versions[0]["id"].get<int64_t>());
  const std::string copy = "/api/builder/strategies/" + sid + "/versions/" + bid + "/copy";

  // Zero, a leading zero, 17 digits and a letter: each breaks a different part of the id pattern,
  // and all are refused before any lookup.
  for (const std::string& bad : {std::string("0"), std::string("01"), std::string(17, '1'), std::string("1a")})
    expect_refusal(rig.call("POST", "/api/builder/strategies/" + sid + "/versions/" + bad + "/copy"), 400,
                   "bad_request", "version id must be a number", bad);
  expect_refusal(rig.post(copy, json{{"name", "x"}}), 400, "bad_request", "unknown field 'name'", "a field");
  // Sixteen nines are the largest id the pattern accepts, so this request passes the check and the
  // conversion and fails only because no such backup exists.
  expect_refusal(rig.call("POST", "/api/builder/strategies/" + sid + "/versions/" + std::string(16, '9') + "/copy"),
                 404, "not_found", "Unknown older version.", "no such backup");
  // The backup id is real but the strategy is not, and the answer speaks of the strategy.
  expect_refusal(rig.call("POST", "/api/builder/strategies/s_0000000000/versions/" + bid + "/copy"), 404, "not_found",
                 "Unknown strategy.", "no such strategy");

  // No body, and an empty object, both open a copy.
  for (const std::string& body : {std::string(), std::string("{}")}) {
    const Response r = rig.call("POST", copy, body);
    ASSERT_EQ(r.status, 200) << r.body;
    const json b = body_of(r);
    EXPECT_EQ(b["ok"], true);
    // The copy must come back switched off, as a strategy of its own under a new id.
    EXPECT_EQ(b["armed"], false);
    EXPECT_TRUE(b["problems"].is_array());
    const std::string name = b["strategy"]["name"];
    EXPECT_TRUE(name.ends_with(" (older version)")) << name;
    // The length is exactly 60: the old name was shortened to make room for the suffix, and the
    // suffix was not cut.
    EXPECT_EQ(pyfmt::cp_len(name), 60u) << name;
    EXPECT_NE(b["strategy"]["id"], sid);
    EXPECT_EQ(b["strategy"]["nodes"][0]["params"]["text"], "old");
  }
  // The original and the two copies. None of the refused requests above left a strategy behind.
  EXPECT_EQ(rig.store->count_strategies(user_key::user_key("trader1")), 3);

  // Over the strategy cap the save refuses, as for any save.
  while (rig.store->count_strategies(user_key::user_key("trader1")) < 30) rig.save(doc("Filler"));
  // At 30 strategies the copy is one too many. The save's own code "limit" comes through with 409,
  // since only "not_found" becomes 404.
  const Response full = rig.call("POST", copy);
  expect_refusal(full, 409, "limit", "You can keep at most 30 strategies - delete one first.", "cap");
  EXPECT_TRUE(body_of(full)["problems"].is_array());
}

// ---- the window's unsaved version --------------------------------------------------------

TEST_F(SyncRoutes, AWindowsUnsavedVersionBecomesABackup) {
  const std::string sid = rig.save(doc("Scalp"));
  const std::string target = "/api/builder/strategies/" + sid + "/unsaved";
  // The repeated spaces, the armed flag and the odd `updated` are set so that each can be followed
  // into the backup: the spaces are reduced to one, armed is stored as false, and 77 is kept.
  json mine = doc("Scalp   mine", "window text");
  mine["armed"] = true;
  mine["updated"] = 77;
  const Response r = rig.post(target, json{{"strategy", mine}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json b = body_of(r);
  EXPECT_EQ(b["ok"], true);
  // The id is compared with the versions list below, so it must be the id of the new backup.
  ASSERT_TRUE(b["id"].is_number_integer());
  // The stored strategy stays; the backup shows among the versions.
  EXPECT_EQ(rig.store->get_strategy(user_key::user_key("trader1"), sid).value()["name"], "Scalp");
  const json versions = body_of(rig.call("GET", "/api/builder/strategies/" + sid + "/versions"))["versions"];
  // One entry only: the backup made by this request, as the strategy itself was never rewritten.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["id"], b["id"]);
  EXPECT_EQ(versions[0]["reason"], "unsaved: window closed during a conflict");
  EXPECT_EQ(versions[0]["name"], "Scalp mine");
  EXPECT_EQ(versions[0]["armed"], false);
  EXPECT_EQ(versions[0]["updated"], 77);

  // Compact JSON over 1048576 bytes is too big to keep.
  json big = doc("Big");
  // The text alone fills the 1048576 bytes, so the strategy around it is certain to go over the
  // limit.
  big["nodes"][0]["params"]["text"] = std::string(1048576, 'x');
  expect_refusal(rig.post(target, json{{"strategy", big}}), 413, "too_big",
                 "the window's version is larger than 1024 KB", "too big");
  expect_refusal(rig.post(target, json{{"strategy", "text"}}), 400, "bad_request", "strategy must be an object",
                 "not an object");
  // A body without the field gets the same sentence as one with a wrong type.
  expect_refusal(rig.post(target, json::object()), 400, "bad_request", "strategy must be an object", "missing");
  expect_refusal(rig.post(target, json{{"strategy", mine}, {"armed", true}}), 400, "bad_request",
                 "unknown field 'armed'", "extra field");
  expect_refusal(rig.post("/api/builder/strategies/s_0000000000/unsaved", json{{"strategy", mine}}), 404,
                 "not_found", "Unknown strategy.", "unknown strategy");
  // Under another account the strategy counts as unknown, the same answer as for an id that does
  // not exist.
  rig.session = "trader2";
  expect_refusal(rig.post(target, json{{"strategy", mine}}), 404, "not_found", "Unknown strategy.", "other account");
  rig.session = "trader1";
  // Still the single backup from the start: none of the refused attempts stored anything.
  EXPECT_EQ(body_of(rig.call("GET", "/api/builder/strategies/" + sid + "/versions"))["versions"].size(), 1u);
}

// ---- the station's runner at the fake hub --------------------------------------------------

struct StationSyncRoutes : ::testing::Test {
  // The hub is declared first and so destroyed last, after the runner, the sign-in manager and the
  // Rig that talk to it.
  testing::FakeHub hub;
  // The runner's second clock, separate from the Rig's wall clock. No case moves it, so time
  // measured by it stands still.
  std::atomic<double> mono{1000.0};
  std::unique_ptr<Rig> rig;
  std::unique_ptr<auth::AuthManager> am;
  std::unique_ptr<strategy_sync::SyncRunner> runner;  // last: closed and freed first

  void SetUp() override {
    // The zone is fixed so that results do not depend on the machine; tzset makes the C library
    // pick up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    hub.add_account("anna", "pw-anna", 1000);
    // The runner does not exist yet when the routes are registered. The lambda reads the pointer
    // at each request, so the object made further down is found without registering anything
    // again.
    rig = std::make_unique<Rig>("anna", builder_sync_runner([this] { return runner.get(); }));
    // The hub reads the same clock as the Rig, so moving that clock forward moves both sides
    // together.
    hub.sync_clock([this] { return rig->now.load(); });
    hub.start();
    rig->settings.set("qzv_hub_url", hub.base_url());
    am = std::make_unique<auth::AuthManager>(
        rig->settings, rig->dir / "auth", std::make_shared<const auth::HubClient>(hub.base_url(), 5.0),
        std::make_shared<const auth::HubClient>(hub.base_url(), 30.0), [this] { return rig->now.load(); },
        [] { return std::string(32, 'a'); });
    strategy_sync::SyncRunner::Options ro;
    ro.monotonic = [this] { return mono.load(); };
    // The same id that the sign-in manager received above, and the one under which the preview
    // case asks the hub for its key. The three must stay equal.
    ro.machine_id = [] { return std::string(32, 'a'); };
    ro.version = "2.4.0";
    // No random delay, so the runner's timing is the same on each run.
    ro.jitter = [] { return 0.0; };
    // The runner is given functions and not objects, and so reads the service, the sign-in manager
    // and the seated account when it needs them.
    runner = std::make_unique<strategy_sync::SyncRunner>(
        [this] { return rig->svc; }, [this] { return am.get(); }, [this] { return rig->seated; }, ro);
    // Set only after the runner exists, because the lambda uses the pointer without testing it.
    // From here on, changes in the service are reported to the runner.
    rig->svc->on_change = [this](const std::string& k) { runner->on_change(k); };
    // Fatal on purpose: without a sign-in each case would fail for a misleading reason, and a
    // fatal failure here keeps the test body from running.
    ASSERT_TRUE(am->login("anna", "pw-anna").ok);
  }
  void TearDown() override {
    // Closed while the hub, the sign-in manager and the Rig are still alive. The pointer is null
    // if SetUp failed before the runner was made.
    if (runner) runner->close();
  }

  // Preview and start through the routes, past the quiet time after the saves.
  void turn_on() {
    rig->now += 30000;
    const Response p = rig->op(json{{"op", "preview"}, {"password", "pw-anna"}});
    // A fatal check leaves only this helper and not the case that called it, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(p.status, 200) << p.body;
    // The start carries no password, as its field check would refuse one; it builds on the preview
    // just made.
    const Response s = rig->op(json{{"op", "start"}});
    ASSERT_EQ(s.status, 200) << s.body;
    ASSERT_EQ(body_of(s)["ok"], true) << s.body;
  }
};

TEST_F(StationSyncRoutes, WithSyncOffTheTabSaysSoAndNowIsTheRunnersRefusal) {
  rig->save(doc("Scalp"));
  Response r = rig->call("GET", "/api/builder/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  json view = body_of(r);
  EXPECT_EQ(view["ok"], true);
  EXPECT_EQ(view["on"], false);
  EXPECT_EQ(view["text"], "Sync is off on this PC. Your strategies stay on this PC only.");
  // The runner is asked directly and must agree, so the route adds nothing and drops nothing.
  EXPECT_EQ(view, runner->view("anna"));

  // The expected sentence is taken from the runner's own texts, so the case checks that it is
  // passed on and not how it is worded.
  expect_refusal(rig->op(json{{"op", "now"}}), 409, "off", std::string(strategy_sync::text("off")), "now while off");
  // The trash asks the hub only while sync is on.
  expect_refusal(rig->call("GET", "/api/builder/sync/trash"), 409, "off", "", "trash while off");
  // An account that is not the station's gets the runner's own 403.
  rig->session = "bert";
  // The routes accept any signed-in account, so "bert" gets past them. It is the runner that
  // compares the account with the seated "anna" and refuses.
  expect_refusal(rig->op(json{{"op", "now"}}), 403, "login", "sync works for the account signed in at the station only",
                 "not seated");
}

TEST_F(StationSyncRoutes, ThePreviewShowsThePlanAndAChangedOneRefusesTheStart) {
  rig->save(doc("Scalp"));
  // The clock moves past the quiet time after a save, so that the preview counts the new strategy.
  rig->now += 30000;
  Response r = rig->op(json{{"op", "preview"}, {"password", "pw-anna"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json p = body_of(r);
  EXPECT_EQ(p["ok"], true);
  // The runner's internal status is used for the HTTP answer and must not appear in the body.
  EXPECT_FALSE(p.contains("status"));
  EXPECT_TRUE(p["preview"].is_object()) << p.dump();
  // The single strategy saved above, which the hub does not have yet.
  EXPECT_EQ(p["preview"]["up"], 1);
  EXPECT_EQ(p["text"], strategy_sync::SyncRunner::preview_text(p["preview"]));
  EXPECT_EQ(p["notice"], strategy_sync::SyncRunner::notice());
  // The key the hub holds for this account and machine after the preview. It has to exist, or the
  // search for it in the answer would prove nothing.
  const auto key = hub.sync_key_of("anna", std::string(32, 'a'));
  ASSERT_TRUE(key);
  EXPECT_EQ(r.body.find(*key), std::string::npos);
  EXPECT_EQ(r.body.find("pw-anna"), std::string::npos);

  // A save since the preview: the start answers the new numbers as extra fields.
  rig->save(doc("Trend", "t"));
  rig->now += 30000;
  r = rig->op(json{{"op", "start"}});
  // The second save makes the earlier preview outdated, so the start refuses and sends the new
  // plan along.
  expect_refusal(r, 409, "changed", "Something changed since the preview - look again.", "changed");
  json changed = body_of(r);
  // Now both strategies would be sent, and the number arrives as an extra field of the refusal.
  EXPECT_EQ(changed["preview"]["up"], 2);
  EXPECT_EQ(changed["text"], strategy_sync::SyncRunner::preview_text(changed["preview"]));
  EXPECT_FALSE(changed.contains("status"));

  // The same start works now without another preview request: the refusal has already shown the
  // current plan, and nothing changed since.
  r = rig->op(json{{"op", "start"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["ok"], true);
  EXPECT_EQ(body_of(rig->call("GET", "/api/builder/sync"))["on"], true);
  r = rig->call("GET", "/api/builder/sync/trash");
  ASSERT_EQ(r.status, 200) << r.body;
  // With sync on the trash is really asked for; an empty list is a normal answer and no refusal.
  EXPECT_EQ(body_of(r), (json{{"ok", true}, {"items", json::array()}}));
}

TEST_F(StationSyncRoutes, WhileARoundRunsNowIsBusyAndResumeWaitsItsTurn) {
  const std::string sid = rig->save(doc("Scalp"));
  ASSERT_NO_FATAL_FAILURE(turn_on());
  // The row is marked directly in the store, so that the resume below has something to clear.
  rig->store->sync_update(user_key::user_key("anna"), sid, json{{"state", "paused"}});

  // A round whose first hub call takes a while.
  std::promise<void> at_hub;
  // The future is taken before the round is submitted, and the hook sets the promise from the
  // thread that serves the hub call.
  auto reached = at_hub.get_future();
  std::atomic<bool> first{true};
  // Installed for two kinds of hub call, as either may come first. The exchange lets only one
  // caller past; a second set_value on the promise would throw.
  auto slow = [&at_hub, &first] {
    if (!first.exchange(false)) return;
    // The signal goes out before the sleep, so the case acts while the round is still held at the
    // hub and has 700 milliseconds for its busy checks.
    at_hub.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  };
  hub.sync_before("heads", slow);
  hub.sync_before("pull", slow);
  rig->now += 30000;
  // Submitted to the runner's own executor, the thread that also takes the operations of the
  // routes. That is what makes the resume below line up behind this round.
  auto round = runner->executor()->submit([this] { return runner->run_round("anna"); });
  // The wait is bounded, so a round that never reaches the hub fails the case after ten seconds
  // instead of hanging it.
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(runner->busy());

  // The round is still held at the hub, so this refusal comes from the real runner's busy state
  // and not from a flag.
  expect_refusal(rig->op(json{{"op", "now"}}), 409, "busy", "sync is running - try again in a moment", "now");
  expect_refusal(rig->call("GET", "/api/builder/sync/trash"), 409, "busy", "sync is running - try again in a moment",
                 "trash");
  // The tab is read on a worker meanwhile.
  EXPECT_EQ(rig->call("GET", "/api/builder/sync").status, 200);
  // Resume is queued on the sync thread: it answers once the round is over.
  const Response resumed = rig->op(json{{"op", "resume"}, {"sid", sid}});
  // A wait of zero only looks: the round must already be finished when the resume has answered,
  // which proves the order of the two.
  EXPECT_EQ(round.result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(body_of(resumed), (json{{"ok", true}}));
  // An empty state means no longer paused, so the resume took effect in the store and not only in
  // its answer.
  EXPECT_EQ(rig->store->sync_row(user_key::user_key("anna"), sid).value()["state"], "");
  // The round itself must have succeeded, undisturbed by the requests made while it ran.
  EXPECT_EQ(round.get()["ok"], true);
  // A second resume finds nothing paused: the runner's 404.
  expect_refusal(rig->op(json{{"op", "resume"}, {"sid", sid}}), 404, "not_found", "not paused", "again");
}

TEST_F(StationSyncRoutes, AWrongPasswordReachesNoLogAndNoAnswer) {
  // The loggers of the HTTP layer, the builder, the sync and the sign-in, which are the ones
  // searched for the password.
  const char* names[] = {"qzv.http", "qzv.builder", "qzv.sync", "qzv.auth"};
  std::vector<std::unique_ptr<testing::LogCapture>> logs;
  std::vector<spdlog::level::level_enum> levels;
  for (const char* n : names) {
    logs.push_back(std::make_unique<testing::LogCapture>(n));
    // The old level is remembered before trace is switched on, so that the loggers can be put back
    // for the tests that follow.
    levels.push_back(log::get(n)->level());
    log::get(n)->set_level(spdlog::level::trace);
  }
  rig->save(doc("Scalp"));
  rig->now += 30000;
  // A distinctive string that no message would contain by chance, so any hit in a log or an answer
  // is the password itself.
  const std::string wrong = "Wrong-Secret-4711";
  const Response r = rig->op(json{{"op", "preview"}, {"password", wrong}});
  expect_refusal(r, 403, "password", "", "wrong password");
  EXPECT_EQ(r.body.find(wrong), std::string::npos) << r.body;
  const Response w = rig->op(json{{"op", "wipe"}, {"password", wrong}});
  // Only the text of the wipe's answer matters here; its status is not checked.
  EXPECT_EQ(w.body.find(wrong), std::string::npos) << w.body;
  for (size_t i = 0; i < logs.size(); ++i) {
    // These are expectations and not assertions, so a hit in one log does not stop the loop and
    // the levels are restored for each logger.
    EXPECT_EQ(logs[i]->text().find(wrong), std::string::npos) << names[i] << ": " << logs[i]->text();
    log::get(names[i])->set_level(levels[i]);
  }
}

}  // namespace
}  // namespace qzv::routes_builder
