// The builder routes on a bare router (no guard in front: the gate's own sign-in
// refusal shows) over a real builder service and builder.sqlite: the frame as a
// table over several routes, the encoding fallbacks, examples and templates,
// strategies, the preview with its trial books, the paper account, the alert poll
// and the shared signals and levels with their query checks.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "app/routes/routes_builder.hpp"
#include "app/routes/routes_builder_testing.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_service.hpp"
#include "core/user_key.hpp"
#include "http/guard.hpp"
#include "testing/builder_ctx.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_builder {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using builder_service::BuilderService;
using builder_store::BuilderStore;
using http::Response;
using testing::CtxBuilder;

// Start of the fake clock in milliseconds. The fixture's `now` begins here and moves only when a
// test assigns it, so exact timestamps such as `created` and `asOf` can be compared with T0.
constexpr int64_t T0 = 1772634600000;
const char* SALT = "00112233445566778899aabbccddeeff";
const char* USER = "trader1";

// Builds one graph node in the shape the builder stores. The position stays 0,0 because these
// tests look at wiring and values, not at layout.
json node(const std::string& id, const std::string& type, json params = json::object()) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}
// Builds one edge of the graph, from an output port to an input port. The port names are plain
// strings here, so a misspelled one shows up only as a problem or a missing value once the service
// looks at the graph.
json link(const std::string& id, const std::string& from, const std::string& fport, const std::string& to,
          const std::string& tport) {
  return json{{"id", id}, {"from", {{"node", from}, {"port", fport}}}, {"to", {{"node", to}, {"port", tport}}}};
}
// The last price compared with `gate` rings an alert: a price above it makes the
// condition true.
json gate_strategy(double gate, const std::string& name = "Gate") {
  // Cooldown 0 keeps the alert from being held back by time, so what decides is the comparison
  // alone. With a gate of 21000 a price of 21000.25 makes `when` true and 20990 makes it false; a
  // gate of 1 is true for the positive prices used here.
  json alert = {{"title", "{root} gate"}, {"message", "open"}, {"level", "warn"}, {"voice", "builder"},
                {"sound", true},          {"phone", true},     {"cooldownSec", 0},  {"mode", "rearm"},
                {"side", "none"}};
  // The chain runs price.last into cmp.a, then cmp.result into al.when; `b` is a fixed parameter
  // and not a link. Tests refer to the node ids, for instance `al` in `conditionTrue` and `cmp`
  // when they attach a further node.
  return json{{"version", 1},
              {"name", name},
              {"root", "NQ"},
              {"tf", "5m"},
              {"nodes", json::array({node("g", "price", {{"field", "last"}}),
                                     node("cmp", "compare", {{"op", "gt"}, {"b", gate}}), node("al", "alert", alert)})},
              {"links", json::array({link("l1", "g", "value", "cmp", "a"), link("l2", "cmp", "result", "al", "when")})}};
}

// Fixture that wires the routes to a service over a temporary database and lets tests steer them
// through plain members. The route dependencies look at these members during a call, so assigning
// `session`, `seated`, `ctx` or `feed` takes effect at the next request. Member order matters:
// members are destroyed in reverse, so the service and jobs go before the loop, the store, the
// fault VFS, the pool and the directory they rely on.
class BuilderRoutes : public ::testing::Test {
 protected:
  testing::TempDir dir{"qzv-builder-routes"};
  int64_t now = T0;
  config::Settings settings;
  // Worker threads for blocking work. The tests about threads depend on these being different from
  // the thread that runs the test.
  asio::thread_pool pool{2};
  // A test's fault VFS outlives the store that writes through it.
  std::unique_ptr<testing::FaultVfs> fault_vfs;
  // The store reads the same fake clock as the service, so rows and answers carry matching times.
  // The last option names the SQLite VFS; the consent test passes the name of its fault VFS there.
  std::shared_ptr<BuilderStore> store =
      std::make_shared<BuilderStore>(dir / "builder.sqlite", builder_store::Options{[this] { return now; }, ""});
  // The Custom AI runs: their loop is never run, so a started run stays active.
  asio::io_context jobs_loop;
  // Kept beside the service so that a test can ask the registry itself whether an account is busy.
  // It is declared after `jobs_loop` because it holds that loop's executor.
  std::shared_ptr<builder_ai::BuilderAiJobs> jobs;
  std::shared_ptr<BuilderService> svc;
  http::Router router;
  // The signed-in account as the routes see it; an empty string means nobody is signed in. Whether
  // that leads to a 401 depends on `login_required`.
  std::string session = USER;
  bool login_required = true;
  // The account sitting at the station, separate from the session. An AI run needs the two to
  // match, and the status reports the result as `seated`.
  std::optional<std::string> seated = std::string(USER);
  // The preview's market context; tests swap it.
  builder_service::CtxFactory ctx = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    // The default price 21000.25 lies just above the 21000 gate of the preview test, so that test
    // can switch from a false to a true condition by going back to this factory.
    co_return CtxBuilder(n.root).symbol(n.root + " 03-26").data_now(T0).live(21000.25).build();
  };
  // What the feed probe answers for any root. The preview passes it on in its `feed` field, also
  // when the preview fails.
  std::string feed = "";
  // Each purpose the routes named when they asked for a context factory, in call order, for
  // example "preview" or "ai". It tells a test which path built the context.
  std::vector<std::string> purposes;
  // The calendar permission and the threads that asked for it.
  bool calendar = true;
  // The permission callback runs on a worker thread while the vector is read by the test thread,
  // so both sides take this lock.
  std::mutex calendar_mu;
  std::vector<std::thread::id> calendar_threads;

  // The service (and its AI job registry) over `store`; a test may swap the store
  // and call it again (the routes ask for the service at every call).
  void make_service() {
    // Builds the registry first and then hands it to the service, so that both see the same runs.
    // A second call replaces both pointers; runs known to the old registry are not carried over.
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = SALT;
    o.ports = builder::Ports{};
    o.pool = &pool;
    // Kept short on purpose: the time-out test uses a context that waits 5 seconds, and with 0.2
    // the preview gives up long before that.
    o.ctx_timeout_s = 0.2;
    builder_ai::BuilderAiJobs::Deps jd;
    jd.loop = jobs_loop.get_executor();
    jd.pool = &pool;
    // The registry counts in seconds and the fixture in milliseconds, hence the division:
    // 1772634600000 becomes 1772634600.0.
    jd.clock = [this] { return static_cast<double>(now) / 1000.0; };
    // Stand-alone runner so that no provider is called. Even if a run got as far as this, it would
    // end with `ok` false and the text below.
    jd.runner = [](config::Settings, json, json, json, json, json, builder_ai::RunOptions) -> tasks::Task<json> {
      co_return json{{"ok", false}, {"error", "not asked in these tests"}};
    };
    jobs = std::make_shared<builder_ai::BuilderAiJobs>(std::move(jd));
    o.jobs = jobs;
    svc = std::make_shared<BuilderService>(store, settings, o);
  }

  BuilderRoutes() {
    make_service();
    // The service is passed as a getter and not as a pointer. A pointer taken here would keep
    // serving the first service after a test has called `make_service` again.
    BuilderRouteDeps d = test_route_deps([this] { return svc; }, pool, settings, session, seated);
    d.login_required = [this] { return login_required; };
    // `codex` is left out deliberately: a provider that the probe does not mention has to come out
    // as false in the catalog, just like one reported as unavailable.
    d.providers = [] { return json{{"claude", {{"available", false}}}, {"ollama", {{"available", true}}}}; };
    // Two steps: the outer call notes the purpose, and the returned factory looks up the member
    // `ctx` only when it is invoked. Copying `ctx` here would freeze the default factory and tests
    // could no longer swap it.
    d.ctx_factory = [this](const json&, const std::string& purpose) -> builder_service::CtxFactory {
      purposes.push_back(purpose);
      return [this](const std::string& k, const builder::Needs& n) { return ctx(k, n); };
    };
    d.feed_code = [this](const std::string&, int64_t) { return feed; };
    d.clock = [this] { return now; };
    d.sync_chip = [](const std::string&) { return json{{"on", false}, {"state", "off"}}; };
    // Records the calling thread before answering, which is how the last fixture test sees where
    // the permission was read.
    d.calendar_allowed = [this] {
      std::lock_guard lock(calendar_mu);
      calendar_threads.push_back(std::this_thread::get_id());
      return calendar;
    };
    // The static local loads the library once per process and outlives the fixtures, so the
    // returned reference stays valid from test to test. It reads the library files of the source
    // tree, so tests on it depend on those files.
    d.library = []() -> builder_library::Library& {
      static builder_library::Library lib(std::filesystem::path(QZV_WEB_SOURCE) / "builder" / "library");
      return lib;
    };
    // The dependencies are moved into the routes, so every override has to be set above this line.
    // Most of their lambdas capture `this`, which is sound because the router is a member of the
    // same fixture.
    register_builder_routes(router, std::move(d));
  }

  // Sends one request through the router without a socket and returns the finished response.
  // `extra` carries additional headers, as the cross-site case needs.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<http::Headers::Field> extra = {}) {
    return test_route_call(router, method, target, body, std::move(extra));
  }
  Response post(const std::string& target, const json& body) { return call("POST", target, body.dump()); }
  static json body_of(const Response& r) { return json_out::parse(r.body); }
  // Saves through the route and returns the id the server assigned. EXPECT is used because a
  // GoogleTest ASSERT cannot stand in a function that returns a value. A strategy with problems is
  // stored as well, so this also works for a graph that could not be armed.
  std::string save(const json& strategy) {
    Response r = post("/api/builder/strategies", json{{"strategy", strategy}});
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r)["strategy"]["id"];
  }
};

// Checks a refusal in either of its two shapes. An empty `code` stands for an answer of the HTTP
// layer, without `code`, `ok` or the no-store check; an empty `error` means that the wording is
// left open. `what` labels the failure, since most callers run in a loop.
void expect_refusal(const Response& r, int status, const std::string& code, const std::string& error,
                    const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  // The frame's own answers are never cached (the layer's plain 403 and 422 are
  // no cacheable statuses).
  if (!code.empty()) {
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << what;
  }
  // A wrong status has been reported above already, and a body of another type cannot be parsed,
  // so stopping here keeps one failure from turning into several.
  if (r.status != status || r.content_type != "application/json") return;
  const json b = json_out::parse(r.body);
  if (!code.empty()) {
    EXPECT_EQ(b.value("code", ""), code) << what;
    EXPECT_EQ(b["ok"], false) << what;
  }
  if (!error.empty()) {
    // The builder's own answers carry their text in `error`, the layer's in `detail`. Reading
    // whichever is present lets one helper serve both.
    EXPECT_EQ(b.contains("error") ? b["error"] : b["detail"], error) << what;
  }
}

// ---- the frame -------------------------------------------------------------------

TEST_F(BuilderRoutes, TheFrameRefusesInItsOrderOnEveryRoute) {
  struct Case {
    std::string method, target, body;
  };
  // A stored strategy gives the routes with an id a real target, so a refusal cannot be mistaken
  // for a missing row. The DELETE case is refused in each call of the loop, so the row survives
  // it.
  const std::string sid = save(gate_strategy(1));
  const Case routes[] = {
      {"GET", "/api/builder/strategies", ""},
      {"POST", "/api/builder/strategies", R"({"strategy": {}})"},
      {"GET", "/api/builder/strategies/" + sid, ""},
      {"DELETE", "/api/builder/strategies/" + sid, ""},
      {"POST", "/api/builder/strategies/" + sid + "/arm", R"({"on": true})"},
      {"POST", "/api/builder/evaluate", R"({"strategy": {}})"},
      {"POST", "/api/builder/paper", R"({"sid": "s_0123456789"})"},
      {"GET", "/api/builder/alerts", ""},
      {"GET", "/api/builder/examples/simple", ""},
      {"GET", "/api/builder/library", ""},
      {"GET", "/api/builder/signals?root=NQ", ""},
      {"GET", "/api/builder/levels?root=NQ", ""},
  };
  for (const auto& c : routes) {
    // Some targets already carry a query: for `/signals?root=NQ` the extra parameters have to
    // follow an `&`, for the others a `?`.
    const std::string sep = c.target.find('?') == std::string::npos ? "?" : "&";
    // An unknown parameter is refused before the body fields are looked at.
    const std::string bad_body = c.body.empty() ? "" : R"({"zzz": 1})";
    // The query holds x before b, yet the answer names b, so the choice does not follow the order
    // of the query. The body carries an unknown field too; had it been checked first, the error
    // would have named `zzz`.
    expect_refusal(call(c.method, c.target + sep + "x=1&b=2", bad_body), 400, "bad_request",
                   "unknown parameter 'b'", c.target);
    // Without a session while sign-in is required: the gate's own 401.
    session = "";
    // The request is valid apart from the missing session, so the 401 can come only from the
    // sign-in check. The session is put back right after it, otherwise the following checks would
    // meet the same 401.
    expect_refusal(call(c.method, c.target, c.body), 401, "login", std::string(BUILDER_LOGIN_MSG), c.target);
    session = USER;
    // A foreign page is refused before its body is read, a malformed one too.
    expect_refusal(call(c.method, c.target, c.body.empty() ? "" : "{oops", {{"Sec-Fetch-Site", "cross-site"}}), 403,
                   "", "cross-site request refused", c.target);
    // The two checks below are about bodies, which the GET and DELETE cases of the table do not
    // have.
    if (c.body.empty()) continue;
    // `[]` is valid JSON of the wrong kind and gets the builder's own 400, while `{oops` in the
    // next check does not parse and gets the layer's 422, which has no `code`.
    expect_refusal(call(c.method, c.target, "[]"), 400, "bad_request", "the body must be a JSON object", c.target);
    expect_refusal(call(c.method, c.target, "{oops"), 422, "", "request body is not valid JSON", c.target);
  }
  // Without required sign-in and nobody signed in the routes serve the empty account.
  login_required = false;
  session = "";
  EXPECT_EQ(call("GET", "/api/builder/strategies").status, 200);
}

TEST_F(BuilderRoutes, BodyFieldsAndIdsAreCheckedBeforeTheWork) {
  const json s = gate_strategy(1);
  expect_refusal(call("POST", "/api/builder/strategies", json{{"strategy", s}, {"armed", true}}.dump()), 400,
                 "bad_request", "unknown field 'armed'", "save");
  // The refusal repeats the field name from the request, so its length is bounded: 50 letters go
  // in and 40 come back.
  const std::string long_name(50, 'z');
  expect_refusal(call("POST", "/api/builder/strategies", json{{"strategy", s}, {long_name, 1}}.dump()), 400,
                 "bad_request", "unknown field '" + std::string(40, 'z') + "'", "cut to 40");
  expect_refusal(post("/api/builder/strategies", json{{"strategy", "x"}}), 400, "bad_request",
                 "strategy must be an object", "save");
  expect_refusal(post("/api/builder/evaluate", json{{"strategy", json::array()}}), 400, "bad_request",
                 "strategy must be an object", "evaluate");
  // A valid id is `s_` and ten characters. These have nine, eleven, a capital S, and ten with a
  // `g`, which is no hex digit. Each is refused with 400 before the lookup, where an unknown but
  // well-formed id gives 404.
  for (const char* bad : {"s_012345678", "s_0123456789a", "S_0123456789", "s_012345678g"}) {
    expect_refusal(call("GET", std::string("/api/builder/strategies/") + bad), 400, "bad_request",
                   "strategy id must look like s_0123456789", bad);
    expect_refusal(call("DELETE", std::string("/api/builder/strategies/") + bad), 400, "bad_request",
                   "strategy id must look like s_0123456789", bad);
    expect_refusal(post(std::string("/api/builder/strategies/") + bad + "/arm", json{{"on", true}}), 400,
                   "bad_request", "strategy id must look like s_0123456789", bad);
  }
  // Counted in the store and not through the list route, so that a row written despite a refusal
  // would show.
  EXPECT_EQ(store->count_strategies(USER), 0) << "nothing was saved";
}

TEST_F(BuilderRoutes, AnAnswerThatCannotBeUtf8IsEscapedAndOneThatCannotBeJsonIsA500) {
  // A lone surrogate is legal in a JSON escape but has no UTF-8 form. The special parser keeps it,
  // which gives the encoder a text it cannot write the normal way.
  const json kept = json_out::parse_keep_surrogates(R"({"ok": true, "title": "bad \ud800 row", "n": "\u00e9"})");
  Response r = _builder_json(kept);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"title":"bad \ud800 row","n":"\u00e9"})");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.content_type, "application/json");
  // Plain UTF-8 stays as it is.
  EXPECT_EQ(_builder_json(json{{"n", "\xc3\xa9"}}).body, "{\"n\":\"\xc3\xa9\"}");

  // The capture has to exist before the failing call, since it is that call which writes the log
  // line.
  testing::LogCapture log("qzv.builder");
  // JSON has no notation for NaN, so escaping cannot help. The client still receives a well-formed
  // error body, with the kind of the exception but without its details.
  r = _builder_json(json{{"ok", true}, {"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"x({"ok":false,"code":"internal","error":"the answer could not be encoded (runtime_error)"})x");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(log.text().find("builder answer not encodable"), std::string::npos);
  // A NaN beside a lone surrogate fails in the second step alike.
  json both = kept;
  // Infinity is as impossible in JSON as NaN. The surrogate makes the first attempt fail, so this
  // value is met by the ASCII fallback, which has to end in the same 500.
  both["x"] = INFINITY;
  EXPECT_EQ(_builder_json(both).status, 500);
}

// ---- examples and templates --------------------------------------------------------

TEST_F(BuilderRoutes, ExamplesAndTemplatesOpenAsFreshCopies) {
  Response r = call("GET", "/api/builder/examples/simple");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  EXPECT_EQ(b["ok"], true);
  // Both a missing id and an empty one are accepted. A filled id would make a later save look like
  // a change to an existing strategy.
  EXPECT_FALSE(b["strategy"].contains("id") && !b["strategy"]["id"].get<std::string>().empty());
  EXPECT_EQ(b["strategy"]["name"], "Price crosses VWAP");
  // The `ex-` prefix is optional: this opens the same example as the short name.
  EXPECT_EQ(call("GET", "/api/builder/examples/ex-simple").status, 200);
  // Two different refusals: a name that breaks the pattern is a 400 and is not repeated, while a
  // well-formed but unknown name is a 404 that quotes it.
  expect_refusal(call("GET", "/api/builder/examples/Simple"), 400, "bad_request", "unknown example", "capital");
  expect_refusal(call("GET", "/api/builder/examples/nope"), 404, "not_found", "unknown example 'nope'", "nope");

  r = call("GET", "/api/builder/library");
  ASSERT_EQ(r.status, 200) << r.body;
  // The count comes from the library files in the source tree, so adding or removing an entry
  // there means changing this number.
  EXPECT_EQ(body_of(r)["library"].size(), 11u);
  r = call("GET", "/api/builder/library/qzv01-a");
  ASSERT_EQ(r.status, 200) << r.body;
  b = body_of(r);
  EXPECT_EQ(b["lid"], "qzv01-a");
  EXPECT_TRUE(b["strategy"].is_object());
  EXPECT_FALSE(b["strategy"].value("armed", false));
  expect_refusal(call("GET", "/api/builder/library/-qzv"), 400, "bad_request", "unknown QZV strategy", "pattern");
  // 25 characters are one more than the pattern takes; the matcher test at the end of the document
  // shows 24 being accepted.
  expect_refusal(call("GET", "/api/builder/library/" + std::string(25, 'a')), 400, "bad_request",
                 "unknown QZV strategy", "too long");
  expect_refusal(call("GET", "/api/builder/library/qzv99-none"), 404, "not_found",
                 "unknown QZV strategy 'qzv99-none'", "unknown");
}

// ---- strategies ----------------------------------------------------------------------

TEST_F(BuilderRoutes, SaveListArmAndDeleteWithTheirRefusals) {
  Response r = post("/api/builder/strategies", json{{"strategy", gate_strategy(1)}});
  ASSERT_EQ(r.status, 200) << r.body;
  json saved = body_of(r);
  std::vector<std::string> keys;
  // The keys are gathered by iteration because their order is part of what is compared. An
  // equality test on the objects would not say which order the client receives.
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "strategy", "problems", "armed"}));
  const std::string sid = saved["strategy"]["id"];
  EXPECT_EQ(saved["strategy"]["created"], T0);
  EXPECT_EQ(saved["strategy"]["updated"], T0);
  EXPECT_EQ(saved["armed"], false);

  r = call("GET", "/api/builder/strategies");
  ASSERT_EQ(r.status, 200);
  json list = body_of(r);
  EXPECT_EQ(list["acct"], svc->acct(USER));
  // The limit travels with the list so that the page can use the server's own number.
  EXPECT_EQ(list["limits"]["min_ai_every_min"], 5);
  keys.clear();
  for (auto it = list["strategies"][0].begin(); it != list["strategies"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "root", "tf", "armed", "share", "created", "updated", "nodes",
                                            "alerts", "ai"}));

  r = call("GET", "/api/builder/strategies/" + sid);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(body_of(r)["runtime"].is_object());
  expect_refusal(call("GET", "/api/builder/strategies/s_0000000000"), 404, "not_found", "Unknown strategy.", "read");

  // A stale save is a conflict with its problems.
  json stale = saved["strategy"];
  // The stored copy says T0 and this one T0 - 5, so it comes from before the last save. Accepting
  // it would silently overwrite the newer version.
  stale["updated"] = T0 - 5;
  r = post("/api/builder/strategies", json{{"strategy", stale}});
  expect_refusal(r, 409, "conflict", builder_service::CONFLICT_TEXT, "stale");
  EXPECT_EQ(body_of(r)["bySync"], false);
  EXPECT_TRUE(body_of(r)["problems"].is_array());

  // Arming: unknown, a bad `on`, one with errors, then for real.
  expect_refusal(post("/api/builder/strategies/s_0000000000/arm", json{{"on", true}}), 404, "not_found",
                 "Unknown strategy.", "arm unknown");
  // The text "yes" is refused and not read as true, so a malformed request cannot switch alerts
  // on.
  expect_refusal(post("/api/builder/strategies/" + sid + "/arm", json{{"on", "yes"}}), 400, "bad_request",
                 "on must be true or false", "on");
  json broken = gate_strategy(1, "Broken");
  broken["root"] = "XX";  // no market of the station
  // Saving accepts the unknown market, since a draft may be unfinished; the check that blocks
  // comes at arming. The answer there repeats `armed` as false so the page can show the real
  // state.
  const std::string bad = save(broken);
  r = post("/api/builder/strategies/" + bad + "/arm", json{{"on", true}});
  expect_refusal(r, 409, "invalid", "", "arm invalid");
  EXPECT_EQ(body_of(r)["armed"], false);
  r = post("/api/builder/strategies/" + sid + "/arm", json{{"on", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["armed"], true);

  r = call("DELETE", "/api/builder/strategies/" + bad);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The second delete finds no row and says so, which shows that the first one really removed it.
  expect_refusal(call("DELETE", "/api/builder/strategies/" + bad), 404, "not_found", "Unknown strategy.", "gone");

  // The 31st strategy is over the cap.
  for (int i = static_cast<int>(store->count_strategies(USER)); i < 30; ++i) save(gate_strategy(1, "S" + std::to_string(i)));
  // At the start of the loop one strategy is left, because the broken one was deleted. It
  // therefore saves 29 more, reaching 30, and this request is the one beyond the limit. The count
  // is read once, so the loop does not chase its own saves.
  expect_refusal(post("/api/builder/strategies", json{{"strategy", gate_strategy(1, "One too many")}}), 409, "limit",
                 "", "cap");
}

// ---- preview ---------------------------------------------------------------------------

TEST_F(BuilderRoutes, APreviewAnswersItsKeysAndRingsNothing) {
  // Keeps the default factory so that the second half of the test can return to its higher price.
  const auto live = ctx;
  ctx = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    // 20990 lies below the gate of 21000, so the condition starts out false and `conditionTrue` is
    // empty.
    co_return CtxBuilder(n.root).symbol(n.root + " 03-26").data_now(T0).live(20990.0).build();
  };
  Response r = post("/api/builder/evaluate", json{{"strategy", gate_strategy(21000)}});
  ASSERT_EQ(r.status, 200) << r.body;
  json a = body_of(r);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The exact order of the preview's keys is fixed here, including the ones the route adds around
  // the evaluation, such as `acct` and `feed`.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "values", "fire", "conditionTrue", "problems", "asOf", "notes",
                                            "price", "simulated", "symbol", "locks", "acct", "feed"}));
  EXPECT_EQ(a["asOf"], T0);
  EXPECT_EQ(a["price"], 20990.0);
  EXPECT_EQ(a["symbol"], "NQ 03-26");
  EXPECT_EQ(a["acct"], svc->acct(USER));
  EXPECT_EQ(a["feed"], "");
  EXPECT_TRUE(a["conditionTrue"].empty());
  EXPECT_EQ(purposes, std::vector<std::string>{"preview"});

  // The price rises above the gate: the condition shows, and the edge fires in the
  // preview only (the unsaved strategy keeps the memory of runtime "new").
  ctx = live;
  r = post("/api/builder/evaluate", json{{"strategy", gate_strategy(21000)}});
  a = body_of(r);
  // The price is now 21000.25 against a gate of 21000, so the comparison holds and the alert node
  // is listed.
  EXPECT_EQ(a["conditionTrue"], json::array({"al"}));
  ASSERT_EQ(a["fire"].size(), 1u);
  EXPECT_EQ(a["fire"][0]["nodeId"], "al");
  // Three places are checked because an alert could leak into any of them: the polled events, the
  // phone's events and the stored history. A preview must leave each one empty.
  EXPECT_EQ(svc->events_after(USER, 0, svc->epoch(), svc->acct(USER)).events.size(), 0u);
  EXPECT_EQ(svc->phone_events(USER).size(), 0u);
  EXPECT_EQ(store->count_events(USER), 0);

  // A stale quote or a price of 0 answers no price.
  ctx = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    // The context from the builder is copied so that its quote can be replaced. Everything else
    // stays valid, and only `fresh` being false can explain the missing price.
    auto c = std::make_shared<builder::EvalContext>(*CtxBuilder(n.root).live(21000.25).build());
    c->live = std::make_shared<const json>(json{{"last", 21000.25}, {"fresh", false}});
    co_return c;
  };
  EXPECT_TRUE(body_of(post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}}))["price"].is_null());
  ctx = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    // An empty symbol and a price of 0 both stand for "not known" and have to arrive as null; a 0
    // would otherwise be shown as a real price.
    co_return CtxBuilder(n.root).symbol("").live(0.0).simulated().build();
  };
  a = body_of(post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}}));
  EXPECT_TRUE(a["price"].is_null());
  EXPECT_EQ(a["simulated"], true);
  EXPECT_TRUE(a["symbol"].is_null());
  ctx = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    co_return CtxBuilder(n.root).symbol(std::string(50, 'X')).live(5.0).build();
  };
  // The symbol comes from the market data and is cut for display: 50 letters in, 40 out.
  EXPECT_EQ(body_of(post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}}))["symbol"], std::string(40, 'X'));
}

TEST_F(BuilderRoutes, AContextFailureIsA503AndASecondPreviewWhileOneRunsIsBusy) {
  feed = "stale";
  ctx = [](const std::string&, const builder::Needs&) -> tasks::Task<builder::ContextPtr> {
    // The unreachable `co_return` below makes this lambda a coroutine, so the exception appears
    // when the task is awaited, as with a real loader. Without it the lambda would throw already
    // while being called.
    throw std::runtime_error("no series");
    co_return nullptr;
  };
  Response r = post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}});
  expect_refusal(r, 503, "data", builder_service::PREVIEW_DATA_TEXT, "context");
  json b = body_of(r);
  // Even a failed preview carries the state fields, so the page can go on showing problems, locks
  // and feed beside the error.
  for (const char* k : {"problems", "asOf", "locks", "acct", "feed"}) EXPECT_TRUE(b.contains(k)) << k;
  EXPECT_EQ(b["feed"], "stale");
  // The time-out of the context step counts as a failure too.
  ctx = [](const std::string&, const builder::Needs&) -> tasks::Task<builder::ContextPtr> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The timer would take 5 seconds, while the service waits 0.2 seconds for a context, so the
    // request ends in a 503 without waiting for it.
    asio::steady_timer t(ex, std::chrono::seconds(5));
    co_await t.async_wait(asio::use_awaitable);
    co_return nullptr;
  };
  EXPECT_EQ(post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}}).status, 503);

  // While one preview of the account runs, another answers the blank answer, busy.
  auto& st = svc->_state(USER);
  {
    // The flag belongs to the service's locked state. The guard sits in its own block so that the
    // lock is released before the request is sent; holding it would block a route that takes the
    // same lock.
    std::lock_guard lock(svc->lock());
    st.preview_busy = true;
  }
  r = post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}});
  ASSERT_EQ(r.status, 200) << r.body;
  b = body_of(r);
  EXPECT_EQ(b["busy"], true);
  // The previews so far in this test failed, so there is no earlier answer to repeat and `asOf` is
  // null.
  EXPECT_TRUE(b["asOf"].is_null());
  EXPECT_EQ(b["acct"], svc->acct(USER));
  {
    std::lock_guard lock(svc->lock());
    st.preview_busy = false;
  }
  ctx = [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    co_return CtxBuilder(n.root).live(5.0).build();
  };
  // A successful preview leaves the answer that the busy case below has to repeat.
  json last = body_of(post("/api/builder/evaluate", json{{"strategy", gate_strategy(1)}}));
  {
    std::lock_guard lock(svc->lock());
    st.preview_busy = true;
  }
  // The strategy sent here has another gate, but it is not evaluated: the condition and the price
  // of 5.0 are those of the preceding preview.
  b = body_of(post("/api/builder/evaluate", json{{"strategy", gate_strategy(-1)}}));
  EXPECT_EQ(b["busy"], true);
  EXPECT_EQ(b["conditionTrue"], last["conditionTrue"]) << "the previous answer, copied";
  EXPECT_EQ(b["price"], 5.0);
}

// A trade companion's book: the live position of an armed strategy shows; an unarmed
// copy trades in trial books seeded from the live books at every preview.
TEST_F(BuilderRoutes, PreviewBooksNeverTouchTheLiveOnes) {
  // Extends the gate with a paper trade: the comparison drives its `go` port and a number node
  // supplies the stop. The links hang on the `cmp` node of the helper, so the id there must not
  // change.
  json s = gate_strategy(1);
  s["nodes"].push_back(node("stop", "number", {{"value", 20900.0}}));
  s["nodes"].push_back(node("pt", "papertrade", json::object()));
  s["links"].push_back(link("l3", "cmp", "result", "pt", "go"));
  s["links"].push_back(link("l4", "stop", "value", "pt", "stop"));
  const std::string sid = save(s);
  auto& st = svc->_state(USER);
  const std::string key = builder_flow::book_key(sid, "");
  // Written by hand so that the test need not wait for an entry. Its prices around 100 are far
  // from the market's 21000, which makes any change by a preview easy to notice.
  json pos = {{"state", "open"}, {"side", "long"}, {"root", "NQ"}, {"entry", 100.0}, {"fill", 100.0},
              {"stop", 99.0},    {"fillTs", T0},   {"size", 1}};
  {
    // The books have their own lock, apart from the service's. The view and the change both happen
    // while it is held.
    std::lock_guard g(st.paper->lock);
    auto v = st.paper->view(sid);
    // A position is filed under the strategy id and the node id, joined by a colon; the preview
    // gives the same text back as `owner`.
    v.book(key, T0)["positions"][sid + ":pt"] = pos;
  }
  // Taken before arming and previewing, as the reference for both comparisons further down.
  const json before = st.paper->snapshot();
  Response armed = post("/api/builder/strategies/" + sid + "/arm", json{{"on", true}});
  ASSERT_EQ(armed.status, 200) << armed.body;
  json stored = body_of(call("GET", "/api/builder/strategies/" + sid))["strategy"];
  json a = body_of(post("/api/builder/evaluate", json{{"strategy", stored}}));
  ASSERT_TRUE(a.contains("paper")) << a.dump();
  ASSERT_TRUE(a["paper"].contains(key));
  EXPECT_EQ(a["paper"][key]["positions"][0]["owner"], sid + ":pt");
  // Only the positions are compared, because arming or viewing may touch other fields of the book.
  EXPECT_EQ(st.paper->snapshot()["s:" + sid]["positions"], before["s:" + sid]["positions"]) << "read only";

  // An unarmed copy (no id) sees nothing of the strategy's own live book.
  json copy = stored;
  // Without an id the strategy counts as unsaved, and its book gets the key `s:new` in place of
  // one built from the strategy id.
  copy.erase("id");
  a = body_of(post("/api/builder/evaluate", json{{"strategy", copy}}));
  ASSERT_TRUE(a.contains("paper"));
  EXPECT_TRUE(a["paper"].contains("s:new"));
  EXPECT_EQ(st.paper->snapshot()["s:" + sid]["positions"], before["s:" + sid]["positions"]);
  EXPECT_FALSE(st.paper->snapshot().contains("s:new")) << "trial books stay in the preview runtime";
}

// ---- paper ------------------------------------------------------------------------------

TEST_F(BuilderRoutes, ThePaperAccountAndItsRefusals) {
  const std::string sid = save(gate_strategy(1));
  // Exactly one thousand million is still accepted; the first refused case below is half a unit
  // higher, so the limit itself is included.
  Response r = post("/api/builder/paper", json{{"sid", sid}, {"account", 1000000000}});
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  EXPECT_EQ(b["book"]["account"], 1000000000.0);
  EXPECT_EQ(b["acct"], svc->acct(USER));
  // Null is a value of its own here: it clears the account size, whereas leaving the field out
  // says nothing about it.
  r = post("/api/builder/paper", json{{"sid", sid}, {"account", nullptr}});
  EXPECT_TRUE(body_of(r)["book"]["account"].is_null());
  // A named book has another key than the strategy's own one. The expected key comes from the same
  // function the builder uses, so the test does not repeat its format.
  r = post("/api/builder/paper", json{{"sid", sid}, {"book", "Desk"}, {"account", 25000}});
  EXPECT_EQ(body_of(r)["book"]["key"], builder_flow::book_key(sid, "Desk"));

  struct Bad {
    json body;
    std::string error;
  };
  // Each entry pairs a body with the one message it must get. `true` is listed because a loose
  // conversion would read it as 1, and "100" because a text is not parsed as a number. `reset` is
  // refused by its presence, so even 0 does not get through.
  const Bad bad[] = {
      {{{"sid", sid}, {"account", 1000000000.5}}, "account must be a positive number or null"},
      {{{"sid", sid}, {"account", true}}, "account must be a positive number or null"},
      {{{"sid", sid}, {"account", 0}}, "account must be a positive number or null"},
      {{{"sid", sid}, {"account", "100"}}, "account must be a positive number or null"},
      {{{"sid", sid}, {"book", std::string(25, 'b')}}, "book must be a name of at most 24 characters"},
      {{{"sid", sid}, {"book", 5}}, "book must be a name of at most 24 characters"},
      {{{"sid", sid}, {"reset", true}}, "resetting a paper book is not available"},
      {{{"sid", sid}, {"reset", 0}}, "resetting a paper book is not available"},
  };
  for (const auto& c : bad) expect_refusal(post("/api/builder/paper", c.body), 400, "bad_request", c.error, c.body.dump());
  // 27 characters are sent, yet the name is accepted: the surrounding blanks are removed first,
  // and the 24 that remain are just within the limit.
  EXPECT_EQ(post("/api/builder/paper", json{{"sid", sid}, {"book", "  " + std::string(24, 'b') + " "}}).status, 200);

  // Another account's strategy is unknown here.
  session = "trader2";
  // Same id, other session. The answer equals that for an id that does not exist, and the account
  // tag in it is the caller's own.
  r = post("/api/builder/paper", json{{"sid", sid}, {"account", 5}});
  expect_refusal(r, 404, "not_found", "Unknown strategy.", "foreign");
  EXPECT_EQ(body_of(r)["acct"], svc->acct("trader2"));
}

// ---- alerts -------------------------------------------------------------------------------

TEST_F(BuilderRoutes, TheAlertPollAndTheHistory) {
  Response r = call("GET", "/api/builder/alerts");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole text is compared, which fixes the key order and the empty values. The epoch is read
  // from the service because it differs from one service to the next.
  EXPECT_EQ(r.body, "{\"ok\":true,\"epoch\":" + std::to_string(svc->epoch()) + ",\"seq\":0,\"acct\":\"" +
                        svc->acct(USER) + "\",\"events\":[],\"more\":false}");
  expect_refusal(call("GET", "/api/builder/alerts?history=2"), 400, "bad_request", "history must be 0 or 1", "h");
  for (const char* name : {"after", "epoch", "acct", "limit"})
    expect_refusal(call("GET", std::string("/api/builder/alerts?") + name + "=" + std::string(65, '1')), 400,
                   "bad_request", std::string(name) + " is too long", name);
  // 64 digits are far more than an integer can hold, yet the request is answered: only the length
  // is refused, an oversized number is not an error.
  EXPECT_EQ(call("GET", "/api/builder/alerts?limit=" + std::string(64, '1')).status, 200);
  // Lengths count characters: 64 of a two-byte letter pass, 65 do not.
  std::string e64;
  // Each round adds one é, percent-encoded as two bytes. The result is 64 characters but 128
  // bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 64; ++i) e64 += "%C3%A9";
  EXPECT_EQ(call("GET", "/api/builder/alerts?acct=" + e64).status, 200);
  expect_refusal(call("GET", "/api/builder/alerts?acct=" + e64 + "%C3%A9"), 400, "bad_request", "acct is too long", "é");
  // The first parameter too long is named in the order after, epoch, acct, limit.
  expect_refusal(call("GET", "/api/builder/alerts?limit=" + std::string(65, '1') + "&after=" + std::string(65, '1')),
                 400, "bad_request", "after is too long", "order");

  // Puts one event into the account's queue without arming or evaluating anything. It is the first
  // of this service and so gets sequence number 1.
  svc->sync_event(USER, "Sync note", "m", "", "", "NQ", "5m", T0);
  r = call("GET", "/api/builder/alerts?history=1");
  json b = body_of(r);
  EXPECT_EQ(b["seq"], 1);
  EXPECT_EQ(b["more"], false);
  ASSERT_EQ(b["events"].size(), 1u);
  EXPECT_EQ(b["events"][0]["title"], "Builder: Sync note");
  // A poll that resumes from a known place sends back the epoch and account tag along with the
  // last number seen. With both matching and `after` at 0, event 1 counts as new.
  b = body_of(call("GET", "/api/builder/alerts?after=0&epoch=" + std::to_string(svc->epoch()) + "&acct=" +
                          svc->acct(USER)));
  ASSERT_EQ(b["events"].size(), 1u);
  EXPECT_EQ(b["events"][0]["seq"], 1);
}

// ---- signals and levels ----------------------------------------------------------------------

TEST_F(BuilderRoutes, SignalsAndLevelsCheckTheirQueryWhole) {
  const std::string sid = save(gate_strategy(1));
  ASSERT_EQ(post("/api/builder/strategies/" + sid + "/arm", json{{"on", true}}).status, 200);
  // A ready-made signal, placed straight into the index so that its numbers are known. Epoch 9 and
  // sequence 3 form the public id "9-3", and the time lies one second before T0 for the `since`
  // check.
  json ev = {{"seq", 3}, {"epoch", 9}, {"ts", T0 - 1000}, {"root", "NQ"}, {"share", true}, {"title", "t"},
             {"price", 1.5}, {"strategyId", sid}};
  svc->_index_signal(user_key::user_key(USER), ev);
  // The lower-case root is accepted and answered as NQ, so the page need not normalise it.
  Response r = call("GET", "/api/builder/signals?root=nq");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  EXPECT_EQ(b["root"], "NQ");
  EXPECT_EQ(b["acct"], svc->acct(USER));
  EXPECT_EQ(b["on"], json::array({sid}));
  ASSERT_EQ(b["signals"].size(), 1u);
  EXPECT_EQ(b["signals"][0]["id"], "9-3");
  // The signal is from T0 - 1000 and therefore older than the requested start, which leaves an
  // empty list and not an error.
  EXPECT_EQ(body_of(call("GET", "/api/builder/signals?root=NQ&since=" + std::to_string(T0)))["signals"].size(), 0u);

  struct Bad {
    std::string query, error;
  };
  // Broken queries are refused as a whole and not repaired. The encoded line feed guards against a
  // pattern that tolerates a trailing newline, and a parameter given twice is refused because
  // either value could be meant.
  const Bad bad[] = {
      {"root=NQ%0A", "root must be a market such as NQ"},
      {"root=" + std::string(13, 'A'), "root must be a market such as NQ"},
      {"root=N-Q", "root must be a market such as NQ"},
      {"", "root must be a market such as NQ"},
      {"root=NQ&root=ES", "root is given twice"},
      {"root=NQ&since=1&since=2", "since is given twice"},
      {"root=NQ&since=12a", "since must be a time in ms"},
      {"root=NQ&since=" + std::string(17, '1'), "since must be a time in ms"},
  };
  for (const auto& c : bad)
    expect_refusal(call("GET", "/api/builder/signals?" + c.query), 400, "bad_request", c.error, c.query);
  // ZZ has the right form, so it passes the query check; that the station has no such market gives
  // an empty answer and not a 400.
  EXPECT_EQ(body_of(call("GET", "/api/builder/signals?root=ZZ"))["signals"], json::array()) << "not in the table";

  r = call("GET", "/api/builder/levels?root=NQ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"root\":\"NQ\",\"acct\":\"" + svc->acct(USER) + "\",\"asOf\":" + std::to_string(T0) +
                        ",\"levels\":[],\"lines\":[]}");
  expect_refusal(call("GET", "/api/builder/levels?root=NQ&root=ES"), 400, "bad_request", "root is given twice", "2x");
  expect_refusal(call("GET", "/api/builder/levels?root=NQ%0A"), 400, "bad_request", "root must be a market such as NQ",
                 "lf");
  // `since` is known to the signals route only. Each route has its own list of parameters, and
  // this one must not ignore a foreign one silently.
  expect_refusal(call("GET", "/api/builder/levels?root=NQ&since=1"), 400, "bad_request", "unknown parameter 'since'",
                 "since");
}

// The levels rows come as finished text: the answer is the encoded tree byte for
// byte, also when a stored text needs the non-ASCII fallback.
TEST_F(BuilderRoutes, TheLevelsAnswerIsTheEncodedTreeAlsoWhenATextNeedsEscaping) {
  // Two number nodes feed two chart levels. The names hold accents and a check mark on purpose:
  // they need more than one byte in UTF-8 and so show which way the text was encoded.
  json doc = {{"version", 1},
              {"name", "Niveaux \xc3\xa9t\xc3\xa9"},
              {"root", "NQ"},
              {"tf", "5m"},
              {"nodes", json::array({node("p0", "number", {{"value", 100.25}}),
                                     node("c0", "chartlevel", {{"label", "Haut \xe2\x9c\x93"}, {"colour", "bear"}}),
                                     node("p1", "number", {{"value", 99.5}}),
                                     node("c1", "chartlevel", {{"label", "Bas"}, {"style", "dotted"}})})},
              {"links", json::array({link("l0", "p0", "value", "c0", "price"), link("l1", "p1", "value", "c1", "price")})}};
  const std::string sid = save(doc);
  ASSERT_EQ(post("/api/builder/strategies/" + sid + "/arm", json{{"on", true}}).status, 200);
  {
    // Does by hand what a live round would do: evaluate the armed strategy with a fresh runtime
    // and note its chart levels. No timing loop is needed, and the context is 5 seconds older than
    // the clock.
    builder::Runtime rt;
    auto ctx = CtxBuilder("NQ").data_now(T0 - 5000).build();
    builder::CtxView view;
    view.base = ctx;
    json armed = doc;
    armed["id"] = sid;
    auto result = builder::evaluate(armed, view, rt, now);
    // The evaluation runs without the lock; it is taken only for storing the result, because
    // `_note_chart` and the `served` map work on shared account state.
    std::lock_guard lock(svc->lock());
    svc->_note_chart(svc->_state(USER), sid, armed, *result, *ctx, now);
    svc->_state(USER).served["NQ"] = {now, ""};
  }
  auto books = svc->_state(USER).paper;
  // Writes an open position with the given symbol under a fixed key. A second call replaces the
  // first position, so the second half of the test changes nothing but the symbol.
  auto place = [&](const std::string& symbol) {
    std::lock_guard g(books->lock);
    auto v = books->view(sid);
    v.book(builder_flow::book_key(sid, ""), now)["positions"][sid + ":pt"] =
        json{{"state", "open"}, {"side", "long"}, {"root", "NQ"}, {"symbol", symbol}, {"size", 1}, {"entry", 100.0},
             {"fill", 100.25}, {"fillTs", now - 60000}, {"stop", 99.0}, {"t1", 101.0}, {"t2", nullptr}, {"t3", nullptr}};
  };
  // Builds the reference the slow way: the service's tree goes through the general encoder. It is
  // a lambda and not a stored string because the position changes between the two comparisons.
  auto expected = [&] {
    json tree = svc->levels(USER, "NQ");
    return _builder_json(json{{"ok", true},
                              {"root", "NQ"},
                              {"acct", svc->acct(USER)},
                              {"asOf", now},
                              {"levels", tree["levels"]},
                              {"lines", tree["lines"]}})
        .body;
  };
  place("NQ 03-26");
  Response r = call("GET", "/api/builder/levels?root=NQ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, expected());
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  json b = body_of(r);
  // Two chart lines from the strategy and one level entry from the paper position. Without this
  // count, two equally empty answers would also compare as equal.
  EXPECT_EQ(b["lines"].size(), 2u);
  ASSERT_EQ(b["levels"].size(), 1u);
  EXPECT_NE(r.body.find("Haut \xe2\x9c\x93"), std::string::npos) << "UTF-8 as it is";

  // A lone surrogate kept from an old stored row: every non-ASCII character escaped.
  place("NQ \xed\xa0\x80");
  // The three bytes in the symbol are the surrogate U+D800 written as if it were an ordinary
  // character, which is not valid UTF-8. The route has to notice this although its rows are
  // already text.
  r = call("GET", "/api/builder/levels?root=NQ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, expected());
  EXPECT_NE(r.body.find("NQ \\ud800"), std::string::npos) << r.body;
  // The check mark of the chart label was sent as it is before; now it is escaped as well, so the
  // fallback covers the entire answer and not just the faulty symbol.
  EXPECT_NE(r.body.find("Haut \\u2713"), std::string::npos) << r.body;
}

// ---- catalog, AI runs, consent and status ------------------------------------------

json ai_strategy() {
  // Starts from the built-in example so that the graph around the AI node is complete. The id is
  // removed to make each save create a strategy of its own.
  json s = builder::example_strategy("simple");
  s.erase("id");
  s["nodes"].push_back(json{{"id", "ai1"},
                            {"type", "aicustom"},
                            {"x", 600},
                            {"y", 40},
                            {"params",
                             {{"provider", "claude"}, {"model", ""}, {"effort", ""}, {"prompt", "Bias?"}, {"every", 0},
                              {"hours", "always"}, {"cooldownMin", 5}, {"include", json::array({"bars", "levels"})}}}});
  return s;
}

TEST_F(BuilderRoutes, TheCatalogCarriesPicturesLimitsAndTheMarketsInTableOrder) {
  Response r = call("GET", "/api/builder/catalog");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const json c = body_of(r);
  EXPECT_EQ(c["ok"], true);
  EXPECT_EQ(c["claudeImages"], false) << "no Claude tool here";
  EXPECT_EQ(c["limits"]["min_ai_every_min"], 5);
  // The probe in the fixture mentions only two providers; the third is filled in as false, so the
  // page finds the same keys each time.
  EXPECT_EQ(c["providers"], (json{{"claude", false}, {"codex", false}, {"ollama", true}}));
  EXPECT_EQ(c["roots"], _builder_roots());
  // Compared as text so that the key order and the number format of an entry are covered too, and
  // to hold NQ in first place.
  EXPECT_EQ(json_out::compact(c["roots"][0]),
            R"({"root":"NQ","label":"E-mini Nasdaq-100","group":"US Minis","tick":0.25,"decimals":2})");
  EXPECT_EQ(c["timeframes"].size(), config::TIMEFRAME_PRESETS.size());
  EXPECT_EQ(c["consent"]["granted"], false);
  EXPECT_TRUE(c["nodes"].is_array());
}

TEST_F(BuilderRoutes, RunNowItsJobAndTheHistoryWithTheirRefusals) {
  const std::string sid = save(ai_strategy());
  const json run = {{"strategyId", sid}, {"nodeId", "ai1"}};
  expect_refusal(post("/api/builder/ai/run", json{{"strategyId", "s_1"}, {"nodeId", "ai1"}}), 400, "bad_request",
                 "strategy id must look like s_0123456789", "sid");
  expect_refusal(post("/api/builder/ai/run", json{{"strategyId", sid}, {"nodeId", "a b"}}), 400, "bad_request",
                 "nodeId is not a node id", "node");
  expect_refusal(post("/api/builder/ai/run", json{{"strategyId", sid}, {"nodeId", "ai1"}, {"x", 1}}), 400,
                 "bad_request", "unknown field 'x'", "field");
  // Signed in, but another account sits at the station.
  seated = "trader2";
  // The session is still valid here, so this is not a 401: the run is refused because the account
  // at the station is a different one.
  expect_refusal(post("/api/builder/ai/run", run), 403, "seat", builder_service::SEAT_TEXT, "seat");
  seated = USER;
  expect_refusal(post("/api/builder/ai/run", json{{"strategyId", sid}, {"nodeId", "nope"}}), 404, "not_found", "",
                 "no such node");

  Response r = post("/api/builder/ai/run", run);
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "job", "state"}));
  const std::string job = b["job"];
  // The id is checked for length and against the route's own matcher. An id the matcher refused
  // could be started but neither read nor cancelled.
  EXPECT_EQ(job.size(), 16u);
  EXPECT_TRUE(BUILDER_JOB_RE(job));
  EXPECT_EQ(std::find(purposes.begin(), purposes.end(), "ai") != purposes.end(), true);
  // A second run while the first is active: busy, naming the running job.
  r = post("/api/builder/ai/run", run);
  // The first run is still active because its loop is not turned. Naming that job lets a second
  // tab follow it instead of only seeing a refusal.
  expect_refusal(r, 409, "busy", "", "busy");
  EXPECT_EQ(body_of(r)["job"], job);

  r = call("GET", "/api/builder/ai/jobs/" + job);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["job"]["job"], job);
  expect_refusal(call("GET", "/api/builder/ai/jobs/zz"), 400, "bad_request", "bad job id", "zz");
  expect_refusal(call("DELETE", "/api/builder/ai/jobs/zz"), 400, "bad_request", "bad job id", "zz");
  session = "trader2";
  // A job of another account is answered exactly like one that does not exist, which the third
  // check confirms. A separate text would reveal that the id is in use.
  expect_refusal(call("GET", "/api/builder/ai/jobs/" + job), 404, "no_job", "no such AI run", "foreign");
  expect_refusal(call("DELETE", "/api/builder/ai/jobs/" + job), 404, "no_job", "no such AI run", "foreign");
  expect_refusal(call("GET", "/api/builder/ai/jobs/0123456789abcdef"), 404, "no_job", "no such AI run", "unknown");
  session = USER;
  // Cancelling twice is no error. The flag tells whether this call ended a run, so only the first
  // answer says true.
  EXPECT_EQ(call("DELETE", "/api/builder/ai/jobs/" + job).body, R"({"ok":true,"cancelled":true})");
  EXPECT_EQ(call("DELETE", "/api/builder/ai/jobs/" + job).body, R"({"ok":true,"cancelled":false})");

  // The history: the node's runs without the AI Creator's build records.
  builder_store::AiRun build;
  build.strategy_id = sid;
  build.node_id = "ai1";
  build.ts = T0;
  build.kind = "build";
  store->add_ai_run(USER, build);
  // A copy of the build record, so the two rows differ in `kind` and `ok` and only the kind can
  // explain why one is left out.
  builder_store::AiRun manual = build;
  manual.kind = "manual";
  manual.ok = true;
  store->add_ai_run(USER, manual);
  r = call("GET", "/api/builder/ai/history?strategy=" + sid + "&node=ai1");
  ASSERT_EQ(r.status, 200) << r.body;
  b = body_of(r);
  ASSERT_TRUE(b["runs"].is_array());
  for (const auto& run_row : b["runs"]) EXPECT_NE(run_row.value("kind", ""), "build") << run_row.dump();
  // Needed beside the loop above: with an empty list the loop would check nothing and still
  // succeed.
  EXPECT_FALSE(b["runs"].empty());
  expect_refusal(call("GET", "/api/builder/ai/history?strategy=s_9"), 400, "bad_request",
                 "strategy id must look like s_0123456789", "history sid");
  expect_refusal(call("GET", "/api/builder/ai/history?node=a%20b"), 400, "bad_request", "node is not a node id",
                 "history node");
  expect_refusal(call("GET", "/api/builder/ai/history?limit=3"), 400, "bad_request", "unknown parameter 'limit'",
                 "history param");
}

TEST_F(BuilderRoutes, ConsentAndTheStatusWithItsMessages) {
  // Permission for scheduled runs is granted only together with the confirmed statement.
  // Withdrawing it needs no statement, as the withdrawal test does.
  expect_refusal(post("/api/builder/consent", json{{"schedule", true}, {"statement", false}}), 400, "statement", "",
                 "statement");
  expect_refusal(post("/api/builder/consent", json{{"schedule", "yes"}, {"statement", true}}), 400, "bad_value", "",
                 "bad value");
  Response r = post("/api/builder/consent", json{{"schedule", true}, {"statement", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["consent"]["granted"], true);
  // Granting has nothing to cancel; the field is present all the same so that both directions
  // answer in one shape.
  EXPECT_EQ(b["cancelled"], 0);

  settings.set("builder_enabled", true);
  r = call("GET", "/api/builder/status");
  ASSERT_EQ(r.status, 200) << r.body;
  b = body_of(r);
  for (const char* k : {"armed", "scheduled", "message", "epoch", "seated", "phone", "feeds", "sync", "ok", "enabled"})
    EXPECT_TRUE(b.contains(k)) << k;
  EXPECT_EQ(b["seated"], true);
  EXPECT_EQ(b["phone"], (json{{"running", false}, {"paired", false}, {"seat", false}}));
  EXPECT_EQ(b["enabled"], true);
  EXPECT_EQ(b["consent"], true);
  EXPECT_EQ(b["sync"]["state"], "off");

  settings.set("builder_enabled", false);
  b = body_of(call("GET", "/api/builder/status"));
  EXPECT_EQ(b["enabled"], false);
  // The switch is read from the settings at the time of the call, so the message changes without
  // building a new service.
  EXPECT_EQ(b["message"], std::string(BUILDER_OFF_MSG));
  settings.set("builder_enabled", true);
  seated = "trader2";
  b = body_of(call("GET", "/api/builder/status"));
  EXPECT_EQ(b["seated"], false);
  EXPECT_EQ(b["message"], std::string(BUILDER_SEATED_ONLY_MSG));
  login_required = false;
  session = "";
  b = body_of(call("GET", "/api/builder/status"));
  // Being allowed in without sign-in is not the same as being seated: the empty account may use
  // the routes but does not match the station's account.
  EXPECT_EQ(b["message"], std::string(BUILDER_SEATED_ONLY_MSG)) << "the empty account is not seated";
}

// A withdrawal writes on a worker and cancels the account's run on the loop; a
// write that fails answers no success, changes nothing and cancels nothing.
TEST_F(BuilderRoutes, AConsentWithdrawalWritesOffTheLoopAndCancelsOnlyOnceStored) {
  fault_vfs = std::make_unique<testing::FaultVfs>("qzv-fault-consent");
  testing::FaultVfs& vfs = *fault_vfs;
  // The store is given the VFS by name, and the VFS was created a few lines earlier because SQLite
  // has to know that name when the file is opened. A separate file keeps the fixture's first
  // database out of the test.
  store = std::make_shared<BuilderStore>(dir / "fault.sqlite", builder_store::Options{[this] { return now; }, vfs.name()});
  make_service();
  std::mutex mu;
  std::set<std::thread::id> writers;
  // The hook holds references to locals of this test and can run on a worker, hence the mutex
  // inside it and the reset at the end of the test.
  vfs.on_write([&](const std::string&) {
    std::lock_guard lock(mu);
    writers.insert(std::this_thread::get_id());
  });
  auto wrote_here = [&] {
    std::lock_guard lock(mu);
    return writers.count(std::this_thread::get_id()) > 0;
  };
  ASSERT_EQ(post("/api/builder/consent", json{{"schedule", true}, {"statement", true}}).status, 200);
  const std::string sid = save(ai_strategy());
  Response r = post("/api/builder/ai/run", json{{"strategyId", sid}, {"nodeId", "ai1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string job = body_of(r)["job"];

  // From the first write on, SQLite receives an I/O error. This is set only after the consent and
  // the run exist, so the failure hits the withdrawal alone.
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_IOERR_WRITE);
  {
    {
      std::lock_guard lock(mu);
      writers.clear();
    }
    r = post("/api/builder/consent", json{{"schedule", false}, {"statement", false}});
    EXPECT_EQ(r.status, 503);
    // `rfind` with position 0 is a prefix test. The reason after the colon comes from SQLite and
    // is left open.
    EXPECT_EQ(r.body.rfind(R"({"detail":"the consent could not be stored: )", 0), 0u) << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  }
  vfs.clear();
  // The order is what counts: the record is stored first and runs are cancelled afterwards.
  // Otherwise a failed write would stop a run although the consent still stands.
  EXPECT_TRUE(jobs->busy(user_key::user_key(USER))) << "nothing cancelled";
  EXPECT_EQ(svc->consent(USER)["granted"], true) << "nothing in memory changed";
  // A second store opens the file through the default VFS and so reads what is really on disk, not
  // what the service remembers.
  EXPECT_EQ(BuilderStore(dir / "fault.sqlite").get_meta(USER, "consent")["granted"], true);

  {
    std::lock_guard lock(mu);
    writers.clear();
  }
  r = post("/api/builder/consent", json{{"schedule", false}, {"statement", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "consent", "cancelled"}));
  EXPECT_EQ(b["cancelled"], 1);
  EXPECT_EQ(b["consent"]["granted"], false);
  EXPECT_FALSE(jobs->busy(user_key::user_key(USER)));
  EXPECT_EQ(call("DELETE", "/api/builder/ai/jobs/" + job).body, R"({"ok":true,"cancelled":false})")
      << "the run had been cancelled already";
  {
    std::lock_guard lock(mu);
    // Without this check the next one could hold for the wrong reason, since an empty set does not
    // contain the test's thread either.
    EXPECT_FALSE(writers.empty()) << "the record was written";
  }
  EXPECT_FALSE(wrote_here()) << "the record is written on a worker, not on the route's loop";
  EXPECT_EQ(BuilderStore(dir / "fault.sqlite").get_meta(USER, "consent")["granted"], false);
  // Withdrawing again: nothing left to cancel.
  EXPECT_EQ(body_of(post("/api/builder/consent", json{{"schedule", false}, {"statement", false}}))["cancelled"], 0);
  // The hook would otherwise keep pointing at `mu` and `writers` after they are gone, because the
  // store is closed later, together with the fixture.
  vfs.on_write(nullptr);  // the store's last writes at its close come after this test's locals
}

// A write the file refuses answers 503 with what could not be done and the
// system's reason, never the framework's bare 500, and leaves nothing of itself.
TEST_F(BuilderRoutes, AWriteTheFileRefusesIsA503WithItsReason) {
  const std::string sid = save(gate_strategy(1));
  ASSERT_EQ(post("/api/builder/strategies/" + sid + "/arm", json{{"on", true}}).status, 200);
  const fs::path file = dir / "builder.sqlite";
  struct Case {
    const char* what;
    std::string method, target, body;
    const char* trigger;
    const char* detail;
  };
  json again = gate_strategy(2);
  // The id turns the save into an update of the existing row, which is the statement the first
  // trigger stops.
  again["id"] = sid;
  // Each case has a trigger that aborts one kind of statement with the text "disk full". This
  // makes the file refuse a single write without a full disk, and the same text has to come back
  // after the route's own words.
  const Case cases[] = {
      {"save", "POST", "/api/builder/strategies", json{{"strategy", again}}.dump(),
       "CREATE TRIGGER t BEFORE UPDATE ON strategies BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       "the strategy could not be saved: disk full"},
      {"switch off", "POST", "/api/builder/strategies/" + sid + "/arm", R"({"on": false})",
       "CREATE TRIGGER t BEFORE UPDATE ON strategies BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       "the strategy's alerts could not be switched: disk full"},
      {"delete", "DELETE", "/api/builder/strategies/" + sid, "",
       "CREATE TRIGGER t BEFORE DELETE ON strategies BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       "the strategy could not be deleted: disk full"},
      {"wish", "POST", "/api/builder/wishes", R"({"text": "Ichimoku", "missing": [], "prompt": ""})",
       "CREATE TRIGGER t BEFORE INSERT ON wishes BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       "the wish could not be saved: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // A second connection installs the trigger. It is closed by the end of the block, before the
      // request, so that it cannot hold the file while the store writes.
      SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
      db.exec(c.trigger);
    }
    const Response r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, json_out::compact(json{{"detail", c.detail}}));
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    // The triggers share the name `t`, so the next case could not create its own while this one
    // exists, and the list request after the loop should meet a normal database.
    db.exec("DROP TRIGGER t");
  }
  // Nothing of them stands: still stored, still armed, no wish.
  const json list = body_of(call("GET", "/api/builder/strategies"))["strategies"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["armed"], true);
  EXPECT_EQ(list[0]["name"], "Gate");
  // The list reads the stored rows, this the armed set in memory. After the refused switch-off
  // both must still agree.
  EXPECT_EQ(svc->armed_ids(USER), std::vector<std::string>{sid});
  EXPECT_EQ(store->count_wishes(USER), 0);
}

// A builder.sqlite the opening refuses keeps the builder off: the status says why
// with the file's sentence, every other builder route answers 503 with it, and
// the file is kept byte for byte.
TEST_F(BuilderRoutes, ADamagedBuilderFileKeepsTheBuilderOffWithItsSentence) {
  const fs::path file = dir / "damaged.sqlite";
  {
    std::ofstream out(file, std::ios::binary);
    // The file starts with SQLite's 16-byte signature and goes on with filler, so it looks like a
    // database until its header is read. The zero byte is appended separately because streaming a
    // literal stops at its end mark.
    out << "SQLite format 3" << std::string(1, '\0') << std::string(8192, 'x');
  }
  const auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  // Opening the damaged file does not throw out of the constructor; the error is kept and shows up
  // in the answers below. The service can therefore be built as usual.
  store = std::make_shared<BuilderStore>(file, builder_store::Options{[this] { return now; }, ""});
  make_service();
  Response r = call("GET", "/api/builder/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const json status = body_of(r);
  const std::string sentence = status["message"];
  // Only the beginning is fixed, up to the bracket. What follows is the reason given by the
  // opening and may vary.
  EXPECT_EQ(sentence.rfind("The Strategie Builder is off: " + file.string() + " is damaged or cannot be opened (", 0), 0u)
      << sentence;
  EXPECT_EQ(status["storeError"], sentence);
  EXPECT_EQ(status["armed"], 0);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["sync"]["state"], "off");
  // Some of these would be a 404 on a working store, such as the unknown strategy and job. The 503
  // has to come first, so that nobody takes a damaged file for missing data.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/builder/strategies"},     {"GET", "/api/builder/catalog"},
      {"GET", "/api/builder/alerts"},         {"GET", "/api/builder/wishes"},
      {"GET", "/api/builder/ai/history"},     {"GET", "/api/builder/strategies/s_0123456789"},
      {"GET", "/api/builder/ai/jobs/0123abcd"}, {"GET", "/api/builder/signals?root=NQ"},
  };
  for (const auto& [method, target] : routes) {
    r = call(method, target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, json_out::compact(json{{"detail", sentence}})) << target;
  }
  r = post("/api/builder/strategies", json{{"strategy", gate_strategy(1)}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, json_out::compact(json{{"detail", sentence}}));
  r = post("/api/builder/wishes", json{{"text", "Ichimoku"}, {"missing", json::array()}, {"prompt", ""}});
  EXPECT_EQ(r.status, 503);
  store->close();
  // Compared after the close, since closing a database may also write to it. The user's file has
  // to stay as it was for a possible rescue.
  EXPECT_EQ(bytes(), before);
}

// The status's station fields read consent files: in a worker, never on the loop.
TEST_F(BuilderRoutes, TheStatusReadsTheCalendarPermissionOffTheLoop) {
  Response r = call("GET", "/api/builder/status");
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lock(calendar_mu);
  ASSERT_FALSE(calendar_threads.empty());
  // Requests are driven on the test's own thread, so that id stands for the loop. The assertion
  // before the loop makes sure that the permission was asked for at all.
  for (const auto& id : calendar_threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(body_of(r)["feeds"]["calendar"], true);
}

TEST(BuilderRouteParts, MatchersAndTheRunStatusTable) {
  // Eight characters are the shortest job id accepted here, seven are refused. Capitals and a
  // trailing line feed fail too, so the whole text has to match and not just its beginning.
  EXPECT_TRUE(BUILDER_JOB_RE("0123abcd"));
  EXPECT_TRUE(BUILDER_JOB_RE(std::string(32, 'f')));
  EXPECT_FALSE(BUILDER_JOB_RE("0123abc"));
  EXPECT_FALSE(BUILDER_JOB_RE("zz"));
  EXPECT_FALSE(BUILDER_JOB_RE("0123ABCD"));
  EXPECT_FALSE(BUILDER_JOB_RE("0123abcd\n"));
  EXPECT_TRUE(BUILDER_EXAMPLE_RE("ex-complex"));
  EXPECT_FALSE(BUILDER_EXAMPLE_RE("ex-"));
  EXPECT_FALSE(BUILDER_EXAMPLE_RE(std::string(17, 'a')));
  EXPECT_TRUE(BUILDER_LIBRARY_RE("qzv01-a"));
  // A leading digit and 23 hyphens give 24 characters, the longest name taken. A hyphen in first
  // place is refused, as the library test shows with `-qzv`.
  EXPECT_TRUE(BUILDER_LIBRARY_RE("0" + std::string(23, '-')));
  EXPECT_FALSE(BUILDER_LIBRARY_RE("qzv01-a\n"));
  // Maps the reason a run was refused to an HTTP status. The made-up code `other` stands for any
  // reason without an entry and falls back to 409.
  const std::pair<const char*, int> table[] = {{"login", 401},     {"not_found", 404}, {"locked", 403},
                                               {"invalid", 400},   {"busy", 409},      {"seat", 403},
                                               {"simulated", 409}, {"other", 409}};
  for (const auto& [code, status] : table) EXPECT_EQ(builder_run_status(code), status) << code;

  const json roots = _builder_roots();
  EXPECT_EQ(roots.size(), config::INSTRUMENTS().size());
  EXPECT_EQ(json_out::compact(roots[0]),
            R"({"root":"NQ","label":"E-mini Nasdaq-100","group":"US Minis","tick":0.25,"decimals":2})");
  // The warning comes first in the list but is skipped: the text for the user is that of the first
  // entry with the level "error". A list without one gives the general sentence checked next.
  EXPECT_EQ(_builder_first_error(json::array({{{"level", "warn"}, {"message", "w"}}, {{"level", "error"}, {"message", "e"}}})),
            "e");
  EXPECT_EQ(_builder_first_error(json::array()), "the strategy has problems - see the list");
  EXPECT_EQ(_builder_providers([] { return json{{"codex", {{"available", true}}}}; }),
            (json{{"claude", false}, {"codex", true}, {"ollama", false}}));
  // A probe that throws counts as "nothing available", so a broken tool check cannot take the
  // catalog down with it.
  EXPECT_EQ(_builder_providers([]() -> json { throw std::runtime_error("probe"); }),
            (json{{"claude", false}, {"codex", false}, {"ollama", false}}));
  // Codex and Ollama are both available and Codex is chosen, so the order of preference decides.
  // With no provider at all the answer is null and not an empty name.
  EXPECT_EQ(_builder_first_provider(json{{"claude", false}, {"codex", true}, {"ollama", true}}), "codex");
  EXPECT_TRUE(_builder_first_provider(json::object()).is_null());
}

}  // namespace
}  // namespace qzv::routes_builder
