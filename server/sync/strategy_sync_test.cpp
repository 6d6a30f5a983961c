// The sync runner's base against a fake account hub and a real builder.sqlite:
// the refusal kinds, the transport's guard and budget, the https rule and the
// abort flag, the texts and formats, the row conversion, the state record with
// the copied-file reset, the device key, the body cache and the sign-out hook.
#include "sync/strategy_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/hwid.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "platform/net_seam.hpp"
#include "testing/fake_hub.hpp"
#include "testing/log_capture.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::strategy_sync {
namespace {

using auth::AuthManager;
using auth::HubClient;
using auth::HubError;
using builder_store::BuilderStore;
using testing::FakeHub;
using testing::TempDir;

// The fixture's wall clock starts here, in milliseconds, so stamps do not depend on when the tests
// run.
constexpr int64_t T0 = 1'800'000'000'000;
// Thirty-two lowercase hex digits, the form the device identifier seam accepts; the last test
// shows that the upper-case spelling is ignored.
const std::string HWID = "0123456789abcdef0123456789abcdef";

// The fixture keeps two clocks apart: now_ms is wall time in milliseconds for the store, the
// service and the sign-in manager, while mono is a count of seconds that only the runner reads.
// The runner reaches the service, the manager and the seat through callbacks that read these
// fields at each call, so a test can change them in the middle of a round. Members are destroyed
// in reverse order, so the runner goes before the objects its callbacks read.
struct SyncBase : ::testing::Test {
  FakeHub hub;
  TempDir dir{"qzv-sync"};
  config::Settings settings;
  int64_t now_ms = T0;
  double mono = 1000.0;
  // The account at the station as the runner sees it; nullopt means nobody is seated, and a call
  // for another user is then stopped.
  std::optional<std::string> seat = std::string("anna");
  std::unique_ptr<AuthManager> am;
  std::shared_ptr<BuilderStore> store;
  std::shared_ptr<builder_service::BuilderService> svc;
  std::unique_ptr<SyncRunner> runner;
  // Thirty-two filler bytes that seed_on replaces with the key the hub issued; TearDown looks for
  // whichever value is here at the end.
  std::string device_key = std::string(32, '\x07');
  testing::LogCapture sync_log{"qzv.sync"};
  testing::LogCapture auth_log{"qzv.auth"};

  void SetUp() override {
    hub.add_account("anna", "pw-anna", 1000);
    hub.add_account("bob", "pw-bob", 1000);
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    am = std::make_unique<AuthManager>(settings, dir / "auth", std::make_shared<const HubClient>(hub.base_url(), 5.0),
                                       std::make_shared<const HubClient>(hub.base_url(), 30.0),
                                       [this] { return now_ms; });
    store = std::make_shared<BuilderStore>(dir / "builder.sqlite",
                                           builder_store::Options{[this] { return now_ms; }, ""});
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now_ms; };
    o.salt = "salt";
    o.ports = builder::Ports{};
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    SyncRunner::Options ro;
    ro.monotonic = [this] { return mono; };
    ro.machine_id = [] { return HWID; };
    runner = std::make_unique<SyncRunner>([this] { return svc; }, [this] { return am.get(); },
                                          [this] { return seat; }, ro);
  }

  // This check runs after each test of the fixture: the device key in its base64 form must not
  // turn up in the sync log or the sign-in log, whichever path the test took.
  void TearDown() override {
    const std::string k = sync_wire::b64(device_key);
    EXPECT_EQ(sync_log.text().find(k), std::string::npos);
    EXPECT_EQ(auth_log.text().find(k), std::string::npos);
  }

  // Store records are filed under this derived key and not under the login name, so a test that
  // reads sync.state or sync.key has to go through it.
  std::string key_of(const std::string& user) { return user_key::user_key(user); }

  // Sync switched on for anna with a device key wrapped under the session's K.
  void seed_on() {
    // The hub has to know the key before any call carries it, and the login has to come before the
    // wrap key is asked for, because K exists only with a session. A failed ASSERT in here returns
    // from this helper alone, so the test body would still go on.
    device_key = sync_wire::unb64(hub.issue_sync_key("anna", HWID), 32);
    ASSERT_TRUE(am->login("anna", "pw-anna").ok);
    auto k = am->sync_wrap_key("anna");
    ASSERT_TRUE(k);
    // Only the wrapped form goes into the store. The state beside it names the fixture's own HWID,
    // so the record does not look like one copied from another PC.
    store->set_meta(key_of("anna"), "sync.key", builder_sync::wrap_key(device_key, *k).to_json());
    store->set_meta(key_of("anna"), "sync.state",
                    json{{"on", true}, {"hwid", HWID}, {"epoch", "ep1"}, {"cursor", 0}});
  }

  // Builds the error a client would throw for a refused request, so that classify can be tried on
  // any mix of status, body and headers without a server.
  HubError http_error(int status, std::string body, auth::HeaderList headers = {}) {
    return HubError(HubError::Kind::http, "refused", "HTTP " + std::to_string(status), status, std::move(headers),
                    std::move(body));
  }
};

// ---- Refusal kinds

struct Kind {
  std::string name;  // "old", "big", "refused", "unreachable"
  // The status, code and retry fields are filled for "refused" alone; the other kinds leave them
  // at zero or empty.
  int status = 0;
  std::string code;
  int64_t retry = 0;
  std::string message;
};

// An exception_ptr does not show its type, so the exception is thrown again and sorted by the
// handler that takes it. "other" matches no row of the table below, so an unexpected type fails
// the test instead of ending it.
Kind kind_of(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const OldHub&) {
    return {"old"};
  } catch (const TransportTooBig&) {
    return {"big"};
  } catch (const HubRefused& e) {
    return {"refused", e.status, e.code, e.retry, e.what()};
  } catch (const HubUnreachable& e) {
    return {"unreachable", 0, "", 0, e.what()};
  } catch (...) {
    return {"other"};
  }
}

// What decides is mostly whether the body is JSON with a code, less the status. A 404 without a
// code field means an old hub, yet 404 with an empty code is a refusal "bad". A 413 in HTML is
// "big", but with JSON it is a refusal. A 503 with the code "paused" is a refusal, while 503 with
// "{}" counts as unreachable. A Retry-After of "4s" is no whole number and gives 0.
TEST_F(SyncBase, ClassifyTable) {
  struct Case {
    int status;
    std::string body;
    auth::HeaderList headers;
    std::string kind;
    std::string code;
    int64_t retry;
    std::string message;
  };
  const Case cases[] = {
      {404, R"({"code":""})", {}, "refused", "bad", 0, "404 bad"},
      {404, "<html>nope</html>", {}, "old", "", 0, ""},
      {404, R"({"error":"x"})", {}, "old", "", 0, ""},
      {404, R"({"code":"x"})", {}, "refused", "x", 0, "404 x"},
      {413, "<html>too big</html>", {}, "big", "", 0, ""},
      {413, R"({"error":"big"})", {}, "refused", "bad", 0, "413 bad"},
      {413, R"({"code":"too_big"})", {}, "refused", "too_big", 0, "413 too_big"},
      {503, R"({"code":"paused"})", {}, "refused", "paused", 0, "503 paused"},
      {503, "{}", {}, "unreachable", "", 0, "HTTP 503"},
      {429, "", {{"Retry-After", "42"}}, "refused", "bad", 42, "429 bad"},
      {429, "", {{"Retry-After", "4s"}}, "refused", "bad", 0, "429 bad"},
      {429, "", {}, "refused", "bad", 0, "429 bad"},
  };
  for (const auto& c : cases) {
    Kind k = kind_of(classify(http_error(c.status, c.body, c.headers)));
    EXPECT_EQ(k.name, c.kind) << c.status << " " << c.body;
    // The other kinds carry no status, code or retry, so comparing them would only test the
    // defaults.
    if (c.kind == "refused") {
      EXPECT_EQ(k.status, c.status);
      EXPECT_EQ(k.code, c.code) << c.body;
      EXPECT_EQ(k.retry, c.retry);
    }
    // An empty message in a row means that the text is not checked.
    if (!c.message.empty()) EXPECT_EQ(k.message, c.message);
  }
}

TEST_F(SyncBase, OddAnswersAndHttpRefusalsThroughTheCall) {
  seed_on();
  _Hub h(*runner, "anna", sync_wire::b64(device_key));
  // The ok field must be the JSON value true: the number 1, the text "true" and a missing field
  // are each taken as an odd answer although the status is 200.
  for (const char* odd : {R"({"ok":1})", R"({"ok":"true"})", "{}"}) {
    hub.script("sync/heads", FakeHub::reply(200, odd));
    try {
      h.call("heads");
      ADD_FAILURE() << odd;
    } catch (const HubUnreachable& e) {
      EXPECT_STREQ(e.what(), "the hub answered oddly");
    }
  }
  // An array is valid JSON but no object, so it ends in the same way as a missing ok.
  hub.script("sync/heads", FakeHub::reply(200, "[1]"));
  EXPECT_THROW(h.call("heads"), HubUnreachable);
  hub.script("sync/heads", FakeHub::reply(503, R"({"code":"paused"})"));
  EXPECT_THROW(h.call("heads"), HubRefused);
  hub.script("sync/heads", FakeHub::reply(404, "<html>"));
  EXPECT_THROW(h.call("heads"), OldHub);
  // Three odd objects, one array and two refusals make six. Failed exchanges count too, because
  // the counter goes up before the request is sent.
  EXPECT_EQ(h.calls(), 6);
}

TEST_F(SyncBase, TheCallSendsTheEnvelopeAndStopsBeforeSendingWhenItMust) {
  seed_on();
  const std::string key = sync_wire::b64(device_key);
  _Hub h(*runner, "anna", key);
  json heads = h.call("heads");
  EXPECT_EQ(heads["epoch"], "ep1");
  auto last = hub.last("sync/heads");
  ASSERT_TRUE(last);
  // The body is compared byte for byte, so an extra field or another spelling of the JSON would
  // fail here. A call without extras sends these three fields and nothing else.
  EXPECT_EQ(last->body, sync_wire::wire_bytes(json{{"user", "anna"}, {"hwid", HWID}, {"key", key}}));
  // Fields passed as extras travel in the same object as the envelope.
  h.call("pull", json{{"since", 5}});
  EXPECT_EQ(hub.last("sync/pull")->json_body.value("since", 0), 5);

  // The record is emptied here so that the count at the end covers only the calls that must stop
  // before sending.
  hub.clear_calls();
  // The deadline was fixed when h was built: at 1000 s plus the budget of 90 s it is 1090, and the
  // clock now shows 1091.
  mono += ROUND_BUDGET_S + 1;
  try {
    h.call("heads");
    ADD_FAILURE();
  } catch (const RoundTooLong& e) {
    EXPECT_STREQ(e.what(), "the round took longer than 90 s");
  }
  // A new _Hub takes its deadline from the present clock, so the budget cannot be what stops the
  // calls that follow.
  _Hub fresh(*runner, "anna", key);
  seat = "bob";
  try {
    fresh.call("heads");
    ADD_FAILURE();
  } catch (const RoundTooLong&) {
    ADD_FAILURE() << "not a budget stop";
  } catch (const SyncAbort& e) {
    EXPECT_STREQ(e.what(), "the account at the station changed");
  }
  seat = std::nullopt;
  EXPECT_THROW(fresh.call("heads"), SyncAbort);
  // Anna is seated again, which leaves the closing flag as the only reason for the next stop.
  seat = "anna";
  runner->set_closing(true);
  try {
    fresh.call("heads");
    ADD_FAILURE();
  } catch (const SyncAbort& e) {
    EXPECT_STREQ(e.what(), "the station is shutting down");
  }
  // The budget, the changed seat, the empty seat and the closing flag each stopped their call
  // before anything reached the hub.
  EXPECT_EQ(hub.calls().size(), 0u);
}

// The _Hub keeps no client of its own and asks the sign-in manager for one at each call, so an
// address changed in the middle of a round holds from the next request.
TEST_F(SyncBase, ANewHubAddressHoldsFromTheNextCall) {
  seed_on();
  FakeHub other;
  other.start();
  _Hub h(*runner, "anna", sync_wire::b64(device_key));
  h.call("heads");
  am->set_hub_url(other.base_url());
  EXPECT_THROW(h.call("heads"), HubRefused);  // the new hub never issued this key
  // One call each: the second request went to the new hub alone and was not repeated at the old
  // one.
  EXPECT_EQ(hub.count("sync/heads"), 1u);
  EXPECT_EQ(other.count("sync/heads"), 1u);
  EXPECT_EQ(runner->hub_url(), other.base_url());
}

// ---- The https rule and the abort flag

TEST_F(SyncBase, PlainHttpToAnotherHostSendsNothing) {
  // The refusal comes from the client itself as a network error, not as an HTTP status, so no
  // answer from a server is involved.
  HubClient far("http://hub.example/qzv", 5.0);
  try {
    far.sync_call("heads", json{{"user", "anna"}});
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind, HubError::Kind::network);
    EXPECT_EQ(e.kind_name, "the hub address must use https");
    EXPECT_STREQ(e.what(), "the hub address must use https");
  }
  // A user part in front of a loopback address and a scheme in capitals do not get round the rule.
  for (const char* url : {"http://user@127.0.0.1:1/qzv", "HTTP://10.1.2.3/qzv"})
    EXPECT_THROW(HubClient(url).post("/api/v1/challenge", "{}"), HubError) << url;

  // The login inside seed_on needs the working hub, so it has to run before the address is
  // changed; it also leaves the offline record used further down.
  seed_on();
  am->set_hub_url("http://hub.example/qzv");
  _Hub h(*runner, "anna", sync_wire::b64(device_key));
  try {
    h.call("heads");
    ADD_FAILURE();
  } catch (const HubUnreachable& e) {
    // An error without an HTTP status skips classify and comes out as HubUnreachable with the
    // client's own text.
    EXPECT_STREQ(e.what(), "the hub address must use https");
  }
  auto tk = am->tunnel_key("anna", "pw-anna");
  EXPECT_EQ(tk.error, "the hub did not answer: the hub address must use https");
  // The sign-in falls back to the offline record left by the first one.
  auto again = am->login("anna", "pw-anna");
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.offline);
  // None of these attempts fell back to the first hub.
  EXPECT_EQ(hub.count("sync/heads"), 0u);
}

// The hub would hold its answer for 4000 ms and the flag is set after about 300 ms. An end before
// 3000 ms can therefore come only from the flag.
TEST_F(SyncBase, TheAbortFlagEndsACallInFlight) {
  hub.script("sync/heads", FakeHub::hang(std::chrono::milliseconds(4000)));
  HubClient client(hub.base_url(), 30.0);
  std::atomic<bool> abort{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort.store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  try {
    client.sync_call("heads", json{{"user", "anna"}}, &abort);
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind, HubError::Kind::network);
    // An aborted call has the same kind as an outage, so only this name tells the two apart.
    EXPECT_EQ(e.kind_name, "aborted");
  }
  // The thread writes to a local flag, so it has to be joined before that flag goes out of scope;
  // a std::thread destroyed while joinable would also end the process.
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
}

// ---- Texts and formats

TEST(SyncFormats, DurationsStampsNamesAndCounts) {
  // Halves round to the even number: 150 s is 2.5 min and gives 2, while 210 s is 3.5 min and
  // gives 4. Seconds are used below 90, and 0.2 s would round to 0 but is raised to 1.
  const std::pair<double, const char*> durations[] = {
      {89, "89 s"}, {150, "2 min"}, {210, "4 min"}, {60, "60 s"}, {90, "2 min"}, {1800, "30 min"}, {0.2, "1 s"}};
  for (const auto& [s, want] : durations) EXPECT_EQ(fmt_duration(s), want) << s;
  EXPECT_EQ(fmt_stamp(1772463600000), "2026-03-02T15:00:00Z");
  // The run of three spaces shrinks to one before the cut at 60, so "ab " takes three places and
  // 57 of the 70 x remain.
  const std::string name = "ab   " + std::string(70, 'x');
  EXPECT_EQ(msg_name(name), "ab " + std::string(57, 'x'));
  EXPECT_EQ(msg_name(" \t "), "New strategy");
  EXPECT_EQ(count_phrase(1, "%d strategy", "%d strategies"), "1 strategy");
  EXPECT_EQ(count_phrase(3, "%d strategy", "%d strategies"), "3 strategies");
  // A boolean is not read as 1 but gives the default, while number texts are accepted with blanks
  // around them. Fractions are cut toward zero, so -3.9 becomes -3.
  EXPECT_EQ(lenient_int(true, 7), 7);
  EXPECT_EQ(lenient_int("12", 7), 12);
  EXPECT_EQ(lenient_int(" 12.9 ", 7), 12);
  EXPECT_EQ(lenient_int("x", 7), 7);
  EXPECT_EQ(lenient_int(-3.9, 7), -3);
  EXPECT_EQ(pause_text("slow", 150),
            "The hub answers slowly - sync tries again in 2 min. Your strategies on this PC are unchanged.");
  // "throttled" has a text of its own in the table, but pause_text does not pick it and falls back
  // to the one for "net".
  EXPECT_EQ(pause_text("throttled", 30),
            "The hub is not reachable - sync tries again in 30 s. Your strategies on this PC are unchanged.");
  EXPECT_EQ(text("old_hub"),
            "Sync is not available yet - the account hub does not offer it. Your strategies on this PC are unchanged.");
  EXPECT_EQ(not_started("paused"), "The account hub has paused sync for a while - try Start sync again later.");
  // The number goes into a "%d" here, which fill uses when the pattern has no "%s".
  EXPECT_EQ(fill(why("limit"), 30), "the hub keeps at most 30 strategies per account. Delete one to sync it.");
}

// Every placeholder is filled once, from the left: a name holding "%s" is copied
// as it is and never read as a pattern.
TEST(SyncFormats, TwoPlaceholderTextsTakeNamesThatHoldPlaceholders) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string> values;
    std::string want;
  };
  // Beyond names that hold placeholders, the last rows cover the edges: a placeholder with no
  // value left stays as it is, a percent sign before a blank is plain text, and one at the very
  // end leaves the value unused.
  const Case cases[] = {
      {"Both kept: '%s' and '%s'", {"50%s off", "B"}, "Both kept: '50%s off' and 'B'"},
      {"Both kept: '%s' and '%s'", {"A", "%s%d"}, "Both kept: 'A' and '%s%d'"},
      {EVT_COPIES, {"x%s", "x%s", "x%s (conflict copy)"},
       "Builder: 'x%s' was changed on two PCs - both kept: 'x%s' and 'x%s (conflict copy)'"},
      {"To check: '%s' - %s", {"%d", "deleted on another PC together with others"},
       "To check: '%d' - deleted on another PC together with others"},
      {"%s and %s", {"only one"}, "only one and %s"},
      {"100% of %s", {"it"}, "100% of it"},
      {"ends in %", {"x"}, "ends in %"},
  };
  for (const auto& c : cases) {
    // The views point into the strings of the case, which outlive the call.
    std::vector<std::string_view> v(c.values.begin(), c.values.end());
    std::string got;
    // fill_each takes an initializer_list, whose length is fixed when compiling, so each number of
    // values needs a branch of its own.
    if (v.size() == 1) got = fill_each(c.pattern, {v[0]});
    if (v.size() == 2) got = fill_each(c.pattern, {v[0], v[1]});
    if (v.size() == 3) got = fill_each(c.pattern, {v[0], v[1], v[2]});
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

// ---- Rows

TEST(SyncRows, ReadingWritingAndBasing) {
  // A row as the store may hold it, with seen as JSON text, flags as numbers and a base without an
  // epoch.
  json t = {{"sid", "s_0000000001"}, {"gid", "g1"},  {"base_rev", 5},   {"base_tag", "ab"}, {"base_hash", "h"},
            {"base_twin", "w"},      {"base_epoch", ""}, {"seen", R"([[3,"aa"],["4","bb"],[5]])"},
            {"applied_upd", 77},     {"gone", 1},     {"local_only", 0}, {"lossless", 0},   {"ver", "2.0"},
            {"state", "limit"},      {"note", "conn:abc"}};
  auto r = _row_of(t);
  ASSERT_TRUE(r);
  // Only [3,"aa"] is a proper pair: the second entry has its revision as text and the third has no
  // tag, so both are dropped without failing the row.
  EXPECT_EQ(r->seen, (std::vector<builder_sync::Pair>{{3, "aa"}}));
  // The row has a base revision but an empty epoch, so it is unknown which epoch that base belongs
  // to.
  EXPECT_TRUE(r->uncertain);
  EXPECT_TRUE(r->gone);
  EXPECT_EQ(*r->gid, "g1");
  // With the old row given, the fields that Row does not carry are taken over from it, and the
  // extra object replaces the state "limit" with an empty one.
  json f = _fields_of(*r, t, json{{"state", ""}});
  EXPECT_EQ(f["base_epoch"], "");
  EXPECT_EQ(f["applied_upd"], 77);
  EXPECT_EQ(f["lossless"], 0);
  EXPECT_EQ(f["ver"], "2.0");
  EXPECT_EQ(f["state"], "");
  EXPECT_EQ(f["seen"], json::parse(R"([[3,"aa"]])"));
  // Without an old row the same fields get their defaults, so lossless is 1 here and not the
  // stored 0.
  json fresh = _fields_of(*r);
  EXPECT_EQ(fresh["applied_upd"], 0);
  EXPECT_EQ(fresh["lossless"], 1);

  // Revision 0 means no base, and without a base there is nothing to be uncertain about, even
  // though the epoch is still empty.
  t["base_rev"] = 0;
  EXPECT_FALSE(_row_of(t)->uncertain);
  EXPECT_FALSE(_row_of(json()));
  EXPECT_FALSE(_row_of(json{{"gid", ""}})->gid);

  builder_sync::Head h;
  h.gid = "g2";
  h.rev = 9;
  h.tag = "cd";
  h.hash = "hh";
  // The row r is gone and uncertain at this point; taking the head as its new base has to clear
  // both marks and add the pair 9, "cd" at the end of seen.
  auto b = _based(*r, h, "ep", "tw");
  EXPECT_EQ(b.rev, 9);
  EXPECT_EQ(b.epoch, "ep");
  EXPECT_EQ(b.twin, "tw");
  EXPECT_FALSE(b.gone || b.uncertain || b.local_only);
  EXPECT_EQ(b.seen.back(), (builder_sync::Pair{9, "cd"}));

  EXPECT_EQ(_note_hash("conn:abc"), "abc");
  EXPECT_EQ(_note_hash("abc"), "abc");

  // Only s_1 qualifies: s_2 is lossless and s_3 is not among the local ids passed in. The kept row
  // loses its base but holds on to its version.
  json rows = {{"s_1", {{"gid", "g1"}, {"lossless", 0}, {"ver", "9"}, {"base_rev", 3}}},
               {"s_2", {{"gid", "g2"}, {"lossless", 1}}},
               {"s_3", {{"gid", "g3"}, {"lossless", 0}}}};
  json kept = _lock_rows(rows, {"s_1", "s_2"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept["s_1"]["base_rev"], 0);
  EXPECT_EQ(kept["s_1"]["ver"], "9");

  // Only an alert node whose phone is the JSON value true counts. Node b has the number 1 and node
  // c is of another type; the numeric id 3 is returned as the text "3".
  json strat = {{"nodes",
                 {{{"id", "a"}, {"type", "alert"}, {"params", {{"phone", true}}}},
                  {{"id", "b"}, {"type", "alert"}, {"params", {{"phone", 1}}}},
                  {{"id", 3}, {"type", "alert"}, {"params", {{"phone", true}}}},
                  {{"id", "c"}, {"type", "bar"}, {"params", {{"phone", true}}}}}}};
  EXPECT_EQ(_phones_on(strat), (std::vector<std::string>{"a", "3"}));
}

// ---- The state record

TEST_F(SyncBase, StateRecordDropsKeysAndReadsDefaults) {
  const std::string k = key_of("anna");
  // The two key fields are dropped on the way into the store, while an unknown field such as extra
  // is kept.
  runner->_save_state(k, json{{"on", true}, {"key", "secret"}, {"devkey", "secret2"}, {"extra", 3}});
  json stored = store->get_meta(k, "sync.state");
  EXPECT_FALSE(stored.contains("key"));
  EXPECT_FALSE(stored.contains("devkey"));
  json st = runner->_state(k);
  EXPECT_EQ(st["on"], true);
  EXPECT_EQ(st["extra"], 3);
  // The saved record had no cursor, so reading fills in the default.
  EXPECT_EQ(st["cursor"], 0);
  // A stored value that is no object is read as if there were no record, which leaves sync off.
  store->set_meta(k, "sync.state", json::array({1, 2}));
  st = runner->_state(k);
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["code"], "");
  EXPECT_EQ(st["last"], json::object());
}

// The state names another device than this PC, which marks the file as copied. The reset has to
// drop what ties the file to the other PC but keep the row of a strategy that this PC could not
// read without loss.
TEST_F(SyncBase, ACopiedFileIsResetKeepingTheLocks) {
  const std::string k = key_of("anna");
  auto a = svc->save("anna", json{{"name", "A"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()},
                                  {"links", json::array()}});
  auto b = svc->save("anna", json{{"name", "B"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()},
                                  {"links", json::array()}});
  ASSERT_TRUE(a.strategy && b.strategy);
  const std::string sa = (*a.strategy)["id"], sb = (*b.strategy)["id"];
  // This row has lossless 0 and is the lock that must survive; the second row is lossless and may
  // go.
  store->sync_put(k, sa, json{{"gid", "g1"}, {"base_rev", 2}, {"base_tag", "aa"}, {"lossless", 0}});
  store->sync_put(k, sb, json{{"gid", "g2"}, {"base_rev", 2}, {"base_tag", "bb"}, {"lossless", 1}});
  store->set_meta(k, "sync.key", json{{"v", 1}});
  store->set_meta(k, "sync.recheck", json::array({"g1"}));
  json state = {{"on", true}, {"hwid", "ffffffffffffffffffffffffffffffff"}, {"epoch", "ep"}};
  store->set_meta(k, "sync.state", state);

  // The same device identifier, or none at all, is no sign of a copy, so neither record may set
  // off the reset.
  json same = runner->_state(k);
  same["hwid"] = HWID;
  EXPECT_FALSE(runner->_copied(k, same));
  json no_id = runner->_state(k);
  no_id["hwid"] = "";
  EXPECT_FALSE(runner->_copied(k, no_id));

  json st = runner->_state(k);
  // The state is passed by reference and changed in place, and it is saved as well; both are
  // checked below.
  ASSERT_TRUE(runner->_copied(k, st));
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["code"], "copied");
  json saved = runner->_state(k);
  EXPECT_EQ(saved["code"], "copied");
  EXPECT_EQ(saved["text"], std::string(text("copied")));
  // The foreign identifier is cleared. As no_id shows above, an empty one does not count as a
  // copy.
  EXPECT_EQ(saved["hwid"], "");
  EXPECT_TRUE(store->get_meta(k, "sync.key").is_null());
  EXPECT_TRUE(store->get_meta(k, "sync.recheck").is_null());
  json rows = store->sync_rows(k);
  EXPECT_TRUE(rows.contains(sa));
  EXPECT_FALSE(rows.contains(sb));
  // The lock stays, but its base is gone, because the revision was agreed under the other PC's
  // sync.
  EXPECT_EQ(rows[sa]["base_rev"], 0);
  // Only sync records are touched; both strategies are still there.
  EXPECT_EQ(svc->list("anna").size(), 2u);
  auto log = store->sync_log(k);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "copied");
}

TEST_F(SyncBase, TheDeviceKey) {
  const std::string k = key_of("anna");
  json st = runner->_state(k);
  EXPECT_FALSE(runner->_device_key("anna", st));
  EXPECT_EQ(st["code"], "link");  // nothing stored yet

  seed_on();
  // This ends the second session only. K has to stay usable while the first one lasts.
  am->logout(am->login("anna", "pw-anna").token);  // one session stays from seed_on
  // A new runner has nothing in memory, so the key must come from the stored wrapped form opened
  // with K.
  SyncRunner cold([this] { return svc; }, [this] { return am.get(); }, [this] { return seat; },
                  SyncRunner::Options{"", [this] { return mono; }, [] { return HWID; }});
  st = cold._state(k);
  auto key = cold._device_key("anna", st);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, sync_wire::b64(device_key));
  // The opened key must not slip into the state record.
  EXPECT_EQ(cold._state(k).dump().find(*key), std::string::npos);

  // No session: K is gone.
  AuthManager fresh(settings, dir / "auth2", std::make_shared<const HubClient>(hub.base_url()),
                    std::make_shared<const HubClient>(hub.base_url()), [this] { return now_ms; });
  SyncRunner unsigned_in([this] { return svc; }, [&] { return &fresh; }, [this] { return seat; },
                         SyncRunner::Options{"", [this] { return mono; }, [] { return HWID; }});
  st = unsigned_in._state(k);
  // The wrapped key is in the store but this manager has no session and so no K. That gives
  // "unlock", which asks for a new sign-in, and not "link", which asks for the password.
  EXPECT_FALSE(unsigned_in._device_key("anna", st));
  EXPECT_EQ(st["code"], "unlock");
  EXPECT_EQ(st["text"], std::string(text("unlock")));

  // A wrapped key that K cannot open.
  store->set_meta(k, "sync.key", builder_sync::wrap_key(device_key, std::string(32, 'k')).to_json());
  // Another new runner, since an opened key held in memory would hide that the stored one no
  // longer opens.
  SyncRunner other([this] { return svc; }, [this] { return am.get(); }, [this] { return seat; },
                   SyncRunner::Options{"", [this] { return mono; }, [] { return HWID; }});
  st = other._state(k);
  EXPECT_FALSE(other._device_key("anna", st));
  EXPECT_EQ(st["code"], "link");
}

TEST_F(SyncBase, TheBodyCache) {
  const std::string k = key_of("anna");
  json item = {{"gid", "g1"}, {"rev", 2}, {"tag", "aa"}, {"hash", "h1"}, {"body", "{\"x\":1}"}};
  EXPECT_TRUE(runner->_keep_body(k, "ep1", item));
  // The return value tells whether the cache changed, so the same item a second time gives false.
  EXPECT_FALSE(runner->_keep_body(k, "ep1", item));  // no news
  // A body without an epoch and the body of a deleted strategy are not kept.
  EXPECT_FALSE(runner->_keep_body(k, "", item));
  json gone = item;
  gone["deleted"] = true;
  EXPECT_FALSE(runner->_keep_body(k, "ep1", gone));

  builder_sync::Head h;
  h.gid = "g1";
  h.rev = 2;
  h.tag = "aa";
  h.hash = "h1";
  EXPECT_EQ(runner->_kept_body(k, "ep1", h), "{\"x\":1}");
  builder_sync::Head other_tag = h;
  other_tag.tag = "bb";
  // The same strategy, revision and hash under another tag is a different version, so the cached
  // body must not be returned.
  EXPECT_FALSE(runner->_kept_body(k, "ep1", other_tag));
  // Asking under ep2 misses and empties the cache, which is why the next line misses under ep1 as
  // well.
  EXPECT_FALSE(runner->_kept_body(k, "ep2", h));  // a new epoch empties it
  EXPECT_FALSE(runner->_kept_body(k, "ep1", h));

  // At the cap (counted in code points): a new body is refused, a shorter
  // replacement of a long one is kept.
  json big = {{"gid", "g2"}, {"rev", 1}, {"tag", "t"}, {"hash", "h"}};
  // The string has the cap minus 10 bytes, and the two-byte character makes that the cap minus 11
  // code points. Twelve more would reach the cap plus 1, so small is refused until the long body
  // shrinks to 100.
  std::string u(BODY_CACHE_MAX - 10, 'a');
  u.replace(0, 2, "\xc3\xa9");  // one code point in two bytes
  big["body"] = u;
  EXPECT_TRUE(runner->_keep_body(k, "ep1", big));
  json small = {{"gid", "g3"}, {"rev", 1}, {"tag", "t"}, {"hash", "h"}, {"body", std::string(12, 'b')}};
  EXPECT_FALSE(runner->_keep_body(k, "ep1", small));
  json shorter = big;
  shorter["tag"] = "t2";
  shorter["body"] = std::string(100, 'c');
  EXPECT_TRUE(runner->_keep_body(k, "ep1", shorter));
  EXPECT_TRUE(runner->_keep_body(k, "ep1", small));

  // The cache lives 1800 s from its last use.
  mono += BODY_CACHE_TTL_S + 1;
  // The body of g3 was kept a few lines above, so a miss now can come only from its age.
  builder_sync::Head hs;
  hs.gid = "g3";
  hs.rev = 1;
  hs.tag = "t";
  hs.hash = "h";
  EXPECT_FALSE(runner->_kept_body(k, "ep1", hs));
}

TEST_F(SyncBase, SignOutForgetsTheKeyAndWithdrawsAnOpenPreview) {
  seed_on();
  const std::string k = key_of("anna");
  json st = runner->_state(k);
  ASSERT_TRUE(runner->_device_key("anna", st));
  std::vector<std::function<void()>> handed;
  // The executor stores the jobs instead of running them, so the test can look before and after
  // the call to the hub.
  runner->set_executor([&](std::function<void()> fn) {
    handed.push_back(std::move(fn));
    return true;
  });
  // A key other than the device key, so the request below shows which of the two was withdrawn.
  const std::string preview_key = sync_wire::b64(std::string(32, '\x09'));
  {
    Memory& m = runner->_mem(k);
    std::lock_guard lk(runner->mem_lock());
    m.pending = Pending{preview_key, mono, "anna", json::object(), nullptr};
  }
  runner->_keep_body(k, "ep1", json{{"gid", "g1"}, {"rev", 1}, {"tag", "a"}, {"hash", "h"}, {"body", "{}"}});
  runner->sign_out("anna");
  {
    Memory& m = runner->_mem(k);
    std::lock_guard lk(runner->mem_lock());
    // Signing out clears the opened key, the open preview and the cached bodies together.
    EXPECT_FALSE(m.key);
    EXPECT_FALSE(m.pending);
    EXPECT_FALSE(m.bodies);
  }
  ASSERT_EQ(handed.size(), 1u);
  // sign_out only hands the work over; nothing goes to the hub until the job runs.
  EXPECT_EQ(hub.count("sync/off"), 0u);
  handed[0]();
  ASSERT_EQ(hub.count("sync/off"), 1u);
  EXPECT_EQ(hub.last("sync/off")->json_body,
            (json{{"user", "anna"}, {"hwid", HWID}, {"key", preview_key}}));

  // A second sign-out has nothing to withdraw; a closing runner hands nothing over.
  runner->sign_out("anna");
  EXPECT_EQ(handed.size(), 1u);
  {
    Memory& m = runner->_mem(k);
    std::lock_guard lk(runner->mem_lock());
    m.pending = Pending{preview_key, mono, "anna", json::object(), nullptr};
  }
  runner->set_closing(true);
  // With nobody seated, anna's preview is foreign and would be withdrawn, but the closing flag
  // keeps the count at one.
  runner->_drop_foreign("");
  EXPECT_EQ(handed.size(), 1u);
}

TEST_F(SyncBase, HooksRecordChangesAndSignIns) {
  const std::string k = key_of("anna");
  mono = 500;
  runner->on_change(k);
  runner->note_login("anna", false);
  Memory& m = runner->_mem(k);
  EXPECT_EQ(m.last_change.load(), 500);
  // An online sign-in is noted ten seconds ahead of the clock, 510 instead of 500.
  EXPECT_EQ(m.login_at.load(), 510);
  EXPECT_FALSE(m.offline.load());
  // A pause left by earlier failures, so that the next sign-in has something to clear.
  m.retry_at = 900;
  m.backoff = 3;
  runner->note_login("anna", true);
  // An offline sign-in sets no start time but still counts as signed in, and it ends the pause and
  // the backoff.
  EXPECT_EQ(m.login_at.load(), 0);
  EXPECT_TRUE(m.offline.load());
  EXPECT_EQ(m.retry_at.load(), 0);
  EXPECT_EQ(m.backoff.load(), 0);
  EXPECT_TRUE(m.signed_in.load());
  EXPECT_EQ(runner->seated(), "anna");
  // Blanks around the seated name are cut off before it is used.
  seat = "  bob ";
  EXPECT_EQ(runner->seated(), "bob");
}

}  // namespace
}  // namespace qzv::strategy_sync

namespace qzv::strategy_sync {
namespace {

// Route threads record changes and sign-ins while the sync thread walks and
// changes the same memory records.
TEST(SyncConcurrency, HooksFromRouteThreadsWhileTheSyncThreadReads) {
  // The clock is read inside the hooks by several threads at once, so it has to be atomic.
  std::atomic<double> clock{1.0};
  SyncRunner::Options o;
  o.monotonic = [&] { return clock.load(); };
  o.machine_id = [] { return HWID; };
  // There is no service and no sign-in manager here, so the hooks have to work without either.
  SyncRunner runner([] { return SyncRunner::ServicePtr(); }, [] { return nullptr; },
                    [] { return std::optional<std::string>("anna"); }, o);
  const std::vector<std::string> keys = {user_key::user_key("anna"), user_key::user_key("bob")};
  std::atomic<bool> stop{false};
  std::vector<std::thread> routes;
  for (int t = 0; t < 3; ++t)
    routes.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        runner.on_change(keys[(i + t) % 2]);
        if (i % 50 == 0) runner.note_login(i % 100 == 0 ? "anna" : "bob", i % 3 == 0);
        if (i % 200 == 0) runner.sign_out("bob");
        // Each value stored is above the start of 1.0, whichever thread writes last, and the check
        // on last_change at the end relies on that.
        clock.store(clock.load() + 0.001);
      }
    });
  std::thread sync_thread([&] {
    double seen = 0;
    int i = 0;
    for (bool last = false; !last;) {
      last = stop.load();  // one more pass after the route threads ended
      const std::string& k = keys[i % 2];
      Memory& m = runner._mem(k);
      seen = std::max(seen, m.last_change.load());
      runner._keep_body(k, "ep1",
                        json{{"gid", "s_000000000" + std::to_string(i % 10)}, {"rev", i}, {"tag", "a"}, {"hash", "h"},
                             {"body", "{}"}});
      builder_sync::Head h;
      h.gid = "s_0000000001";
      runner._kept_body(k, "ep1", h);
      runner._note_take(k, "s_0000000001", i);
      runner._drop_foreign("anna");
      ++i;
    }
    EXPECT_GT(seen, 0);
  });
  // The order matters: only when the route threads have ended may stop be set, so that the last
  // pass of the sync thread sees their changes.
  for (auto& t : routes) t.join();
  stop.store(true);
  sync_thread.join();
  EXPECT_GT(runner._mem(keys[0]).last_change.load(), 1.0);
  // In each route thread bob's last sign-out comes at i = 1800 and his last sign-in at i = 1950,
  // so the final hook for bob is a sign-in.
  EXPECT_TRUE(runner._mem(keys[1]).signed_in.load());
}

}  // namespace
}  // namespace qzv::strategy_sync

namespace qzv::strategy_sync {
namespace {

// Two stations in one process, each with its own device identifier: the sign-in
// manager sends its own to the hub and binds K to it.
TEST_F(SyncBase, EachStationHasItsOwnDeviceIdentifier) {
  const std::string other_id = "ffffffffffffffffffffffffffffffff";
  AuthManager b(settings, dir / "auth-b", std::make_shared<const HubClient>(hub.base_url(), 5.0),
                std::make_shared<const HubClient>(hub.base_url(), 30.0), [this] { return now_ms; },
                [&] { return other_id; });
  AuthManager a(settings, dir / "auth-a", std::make_shared<const HubClient>(hub.base_url(), 5.0),
                std::make_shared<const HubClient>(hub.base_url(), 30.0), [this] { return now_ms; },
                [] { return HWID; });
  ASSERT_TRUE(a.login("anna", "pw-anna").ok);
  ASSERT_TRUE(b.login("anna", "pw-anna").ok);
  // Account, password and hub are the same for both managers, so the difference in K comes from
  // the device identifier.
  EXPECT_NE(*a.sync_wrap_key("anna"), *b.sync_wrap_key("anna"));
  json kb = b.sync_key("anna", "pw-anna");
  ASSERT_EQ(kb["ok"], true);
  EXPECT_EQ(hub.last("sync/key")->json_body["hwid"], other_id);
  EXPECT_EQ(hub.sync_key_of("anna", other_id), kb["key"].get<std::string>());
  // The hub files the key under the identifier that b sent, and nothing is filed for the other
  // station.
  EXPECT_FALSE(hub.sync_key_of("anna", HWID));
}

TEST(SyncDeviceId, TheSeamOverridesTheMachineIdentifier) {
  // The real identifier is read before the seam goes in, to compare with it later.
  const std::string real = hwid::machine_id();
  auto seam = std::make_shared<testing::TestSeam>();
  seam->set_address(hwid::TEST_HWID_NAME, "0123456789abcdef0123456789abcdef");
  net_seam::install(seam);
  EXPECT_EQ(hwid::machine_id(), "0123456789abcdef0123456789abcdef");
  seam->set_address(hwid::TEST_HWID_NAME, "0123456789ABCDEF0123456789ABCDEF");  // not the form: ignored
  EXPECT_EQ(hwid::machine_id(), real);
  // The seam is taken out again, as it would otherwise change the identifier for the tests that
  // follow.
  net_seam::install(nullptr);
  EXPECT_EQ(hwid::machine_id(), real);
}

}  // namespace
}  // namespace qzv::strategy_sync
