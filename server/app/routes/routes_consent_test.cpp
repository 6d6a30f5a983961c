#include "app/routes/routes_consent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "platform/fsutil.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_consent {
namespace {

using http::Request;
using http::Response;
using qzv::testing::read_file;
using qzv::testing::TempDir;
using qzv::testing::write_file;

// Member order matters. The stores are built from the paths above them, and destruction runs in
// reverse: the router goes first, then the routes its handlers point to, then the gate, and only
// later the pool and stores that those use.
struct RoutesFixture : ::testing::Test {
  TempDir dir{"qzv-consent-routes"};
  fs::path data = dir / "data";
  fs::path docs = dir / "docs";
  config::Settings settings;
  legal::LegalStore legal_store{data, docs, "9.9.9"};
  legal::TvConsentStore tv{data, "9.9.9"};
  legal::FeedConsentStore feed{data, "9.9.9"};
  // A single worker runs one job at a time; the test with two simultaneous answers depends on it.
  boost::asio::thread_pool pool{1};

  // Who sits at the station and which sessions exist (token = account name).
  std::optional<std::string> seated;
  // Stands for the crypto stream: the start and stop hooks set it, and the status hooks read it
  // back.
  bool crypto_on = false;
  int own_page_checks = 0;
  std::vector<std::string> cancelled;
  std::vector<fs::path> opened;
  OpenResult open_answer{true, ""};

  std::unique_ptr<consent_gate::Gate> gate;
  std::unique_ptr<ConsentRoutes> routes;
  http::Router router;

  // The gate is built before the dependencies because they take its raw pointer, and the routes
  // register last, once they are complete.
  void SetUp() override {
    fs::create_directories(docs);
    consent_gate::GateAccounts accounts;
    // The seat is read at each call, so a test changes who sits there by assigning seated.
    accounts.current_account = [this] { return seated; };
    accounts.seated_name = [this] { return seated; };
    accounts.login_required = [] { return true; };
    consent_gate::GateServices services;
    services.crypto_start = [this] { crypto_on = true; };
    services.crypto_stop = [this]() -> consent_gate::Task<void> {
      crypto_on = false;
      co_return;
    };
    services.crypto_has_stream = [this] { return crypto_on; };
    services.crypto_connected = [this] { return crypto_on; };
    gate = std::make_unique<consent_gate::Gate>(settings, feed, accounts, services);

    ConsentRoutesDeps deps;
    deps.legal = &legal_store;
    deps.tv = &tv;
    deps.feed = &feed;
    deps.gate = gate.get();
    deps.pool = &pool;
    // Counts each check and refuses only a request marked cross-site; one without that header
    // passes, so most calls leave it out.
    deps.own_page_only = [this](const Request& req) {
      ++own_page_checks;
      if (req.header("sec-fetch-site") == "cross-site") throw http::HttpError(403, "cross-site request refused");
    };
    // The cookie's value is taken as the account name without a lookup. Session and seat are
    // therefore independent, and a test can send Bob's session while Ana is seated.
    deps.session_account = [](const Request& req) -> std::optional<std::string> {
      if (auto c = req.cookie("qzv_session")) return *c;
      return std::nullopt;
    };
    deps.machine_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    deps.cancel_ai_job = [this](const std::string& a) {
      cancelled.push_back(a);
      return true;
    };
    deps.docs_dir = docs;
    // Records the path and starts no program.
    deps.open_document = [this](const fs::path& p) {
      opened.push_back(p);
      return open_answer;
    };
    routes = std::make_unique<ConsentRoutes>(deps);
    routes->register_routes(router);
  }
  // The hook is set through a free function and would outlast the fixture, so it is cleared here
  // even when a test stops early at a failed ASSERT.
  void TearDown() override { fsutil::set_fault_hook(nullptr); }

  // A null body means no body and no content type. An empty array still counts as a body and is
  // sent as "[]".
  Response call(const std::string& method, const std::string& path, const json& body = nullptr,
                std::optional<std::string> session = std::nullopt,
                std::vector<http::Headers::Field> headers = {}) {
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    if (session) headers.emplace_back("Cookie", "qzv_session=" + *session);
    return router.call(http::make_request(method, path, body.is_null() ? "" : body.dump(), headers));
  }
  static json body_of(const Response& r) { return json::parse(r.body); }
  // A reply without a detail gives "", so a comparison fails with a readable message instead of an
  // exception.
  static std::string detail(const Response& r) { return body_of(r).value("detail", ""); }
};

// The current text version is "1.3" in every row; an empty expectation means that the answer fits
// its question.
TEST(ConsentQuestion, StaleAnswers) {
  struct Case {
    json body;
    std::string account;
    std::optional<int64_t> rev;
    std::string_view expected;
  };
  std::vector<Case> cases = {
      {{{"grant", true}, {"version", "1.3"}, {"rev", 2}}, "Ana", 2, ""},
      {{{"grant", true}, {"version", "1.3"}, {"rev", 2}}, "", 2, CONSENT_NO_QUESTION},  // no user below
      {{{"grant", true}, {"user", 5}, {"version", "1.3"}}, "Ana", std::nullopt, CONSENT_STALE_ACCOUNT},
      {{{"grant", true}, {"user", "Bob"}, {"version", "1.3"}}, "Ana", std::nullopt, CONSENT_STALE_ACCOUNT},
      {{{"grant", true}, {"user", "Ana"}, {"version", "1.2"}}, "Ana", std::nullopt, CONSENT_STALE_TEXT},
      {{{"grant", false}, {"user", "Ana"}, {"version", nullptr}}, "Ana", std::nullopt, CONSENT_STALE_TEXT},
      {{{"grant", true}, {"user", "Ana"}}, "Ana", std::nullopt, CONSENT_NO_QUESTION},
      {{{"grant", false}, {"user", "Ana"}}, "Ana", std::nullopt, ""},
      {{{"grant", true}, {"user", "Ana"}, {"version", "1.3"}}, "Ana", 0, CONSENT_NO_QUESTION},
      {{{"grant", true}, {"user", "Ana"}, {"version", "1.3"}, {"rev", true}}, "Ana", 1, CONSENT_STALE_REV},
      {{{"grant", true}, {"user", "Ana"}, {"version", "1.3"}, {"rev", 1.0}}, "Ana", 1, CONSENT_STALE_REV},
      {{{"grant", true}, {"user", "Ana"}, {"version", "1.3"}, {"rev", 0}}, "Ana", 1, CONSENT_STALE_REV},
      {{{"grant", false}, {"user", "Ana"}, {"rev", 1}}, "Ana", 1, ""},
  };
  // Rows 0 and 1 start with the same body. Row 0 gets its user here and fits; row 1 stays without
  // one and is refused as naming no question.
  cases[0].body["user"] = "Ana";
  for (size_t i = 0; i < cases.size(); ++i) {
    // Puts the row's index into a failure message, as the rows have no names.
    SCOPED_TRACE(i);
    EXPECT_EQ(consent_question_stale(cases[i].body, cases[i].account, "1.3", cases[i].rev), cases[i].expected);
  }
  EXPECT_EQ(tv_consent_needed("Analytics"), "Analytics loads its candles from TradingView (USA) - allow that transfer first");
}

TEST_F(RoutesFixture, LegalAnswersForAnyNameWithoutTheTime) {
  ASSERT_EQ(legal_store.record("Ana", "h")["ok"], true);
  Response r = call("POST", "/api/qzv/legal", {{"user", "Ana"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  // Compares the whole key list in order, so an "at" left in the reply would fail here.
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "fassung", "accepted", "changed", "previous", "changes", "docs"));
  EXPECT_EQ(b["accepted"], true);
  EXPECT_EQ(body_of(call("POST", "/api/qzv/legal", {{"user", "Nobody"}}))["accepted"], false);
  // A number as user is treated as the empty name, which has accepted nothing.
  EXPECT_EQ(body_of(call("POST", "/api/qzv/legal", {{"user", 7}}))["accepted"], false);

  // Built by hand because call would label the body as JSON.
  Response form = router.call(http::make_request("POST", "/api/qzv/legal", "user=Ana",
                                                 {{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(form.status, 400);
  // Valid JSON of the right media type, but not an object.
  EXPECT_EQ(call("POST", "/api/qzv/legal", json::array()).status, 400);
  // The body is fine here; the own-page check alone causes the 403.
  EXPECT_EQ(call("POST", "/api/qzv/legal", {{"user", "Ana"}}, std::nullopt, {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
}

// Follows one dialog through its life: the question at revision 0, answers that do not fit, the
// stored consent, a late second answer and the withdrawal.
TEST_F(RoutesFixture, TradingViewAnswerFitsItsQuestion) {
  Response g = call("GET", "/api/qzv/tradingview-consent", nullptr, "Ana");
  ASSERT_EQ(g.status, 200);
  json q = body_of(g);
  EXPECT_EQ(q["ok"], true);
  EXPECT_EQ(q["granted"], false);
  EXPECT_EQ(q["user"], "Ana");
  EXPECT_EQ(q["rev"], 0);
  EXPECT_EQ(q["version"], "1.3");
  EXPECT_EQ(q["text"].size(), 4u);
  EXPECT_EQ(body_of(call("GET", "/api/qzv/tradingview-consent"))["user"], "");  // no session: the empty name

  json answer = {{"grant", true}, {"user", "Ana"}, {"version", "1.3"}, {"rev", 0}};
  // The grant is checked before the question, so the missing user and version do not show in the
  // detail.
  EXPECT_EQ(detail(call("POST", "/api/qzv/tradingview-consent", {{"grant", "yes"}}, "Ana")), DETAIL_GRANT);
  json no_version = answer;
  no_version.erase("version");
  Response r = call("POST", "/api/qzv/tradingview-consent", no_version, "Ana");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), CONSENT_NO_QUESTION);
  json bool_rev = answer;
  // A boolean must not pass as a number, or true would match revision 1.
  bool_rev["rev"] = true;
  EXPECT_EQ(detail(call("POST", "/api/qzv/tradingview-consent", bool_rev, "Ana")), CONSENT_STALE_REV);
  // The account comes from the session, so Ana's answer sent with Bob's cookie is stale.
  EXPECT_EQ(detail(call("POST", "/api/qzv/tradingview-consent", answer, "Bob")), CONSENT_STALE_ACCOUNT);
  // Four refused answers so far, and none has created the consent file.
  EXPECT_FALSE(fs::exists(tv.file()));

  r = call("POST", "/api/qzv/tradingview-consent", answer, "Ana");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["granted"], true);
  EXPECT_EQ(b["was"], false);
  // The claim moved the counter from 0 to 1, and the reply gives both ends of that step.
  EXPECT_EQ(b["revBefore"], 0);
  EXPECT_EQ(b["rev"], 1);
  EXPECT_TRUE(tv.granted("Ana"));
  // The stored record carries the value of the machine_id callback.
  EXPECT_EQ(tv.record_for("Ana")->at("hwid"), "0123456789abcdef0123456789abcdef");

  // The second window built on revision 0 is refused.
  json second = answer;
  // Still carries revision 0 while the counter stands at 1, so the withdrawal is refused, the
  // consent stays and no job is cancelled.
  second["grant"] = false;
  EXPECT_EQ(detail(call("POST", "/api/qzv/tradingview-consent", second, "Ana")), CONSENT_STALE_REV);
  EXPECT_TRUE(tv.granted("Ana"));
  EXPECT_TRUE(cancelled.empty());

  // A withdrawal may omit the version; it cancels the account's analytics AI job.
  r = call("POST", "/api/qzv/tradingview-consent", {{"grant", false}, {"user", "Ana"}, {"rev", 1}}, "Ana");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["was"], true);
  // Built on revision 1, so it fits and raises the counter to 2.
  EXPECT_EQ(body_of(r)["rev"], 2);
  EXPECT_FALSE(tv.granted("Ana"));
  EXPECT_THAT(cancelled, ::testing::ElementsAre("Ana"));
  // Each of the nine requests above runs the own-page check once, refused ones included; the bound
  // leaves room for one.
  EXPECT_GE(own_page_checks, 8);
}

TEST_F(RoutesFixture, FeedConsentListsTheFiveServices) {
  // Without session and seat the list still arrives, with user null.
  json b = body_of(call("GET", "/api/qzv/feed-consent"));
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["user"], nullptr);
  EXPECT_EQ(b["signedIn"], false);
  ASSERT_EQ(b["services"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(b["services"][i]["service"], legal::FEED_SERVICES[i]);
  for (auto s : legal::FEED_SERVICES) EXPECT_TRUE(b["state"].contains(std::string(s)));

  seated = "Ana";
  b = body_of(call("GET", "/api/qzv/feed-consent", nullptr, "Ana"));
  EXPECT_EQ(b["user"], "Ana");
  EXPECT_EQ(b["signedIn"], true);
  // A valid session for Bob is not enough while Ana sits at the station.
  EXPECT_EQ(body_of(call("GET", "/api/qzv/feed-consent", nullptr, "Bob"))["user"], nullptr);
}

// The bad answers come in the order in which the route checks them: service, grant, seat, then
// account and version. Each differs from the good answer in one point, so its refusal can be
// traced to that point.
TEST_F(RoutesFixture, FeedConsentIsStoredOnlyForTheSeatedAccountsQuestion) {
  json answer = {{"service", "binance"}, {"grant", true}, {"user", "Ana"}, {"version", "1.0"}};
  json bad = answer;
  // TradingView has a route of its own and is not among the feed services.
  bad["service"] = "tradingview";
  Response r = call("POST", "/api/qzv/feed-consent", bad, "Ana");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "service must be one of binance, calendar, cboe, wikipedia, whitehouse");
  bad = answer;
  bad.erase("grant");
  EXPECT_EQ(detail(call("POST", "/api/qzv/feed-consent", bad, "Ana")), DETAIL_GRANT);

  r = call("POST", "/api/qzv/feed-consent", answer, "Ana");  // nobody seated
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(detail(r), DETAIL_SIGN_IN_FIRST);

  seated = "Ana";
  EXPECT_EQ(call("POST", "/api/qzv/feed-consent", answer, "Bob").status, 401);  // not the seated account's page
  json other = answer;
  // Session and seat are both Ana's and only the body names Bob, so this is a stale question (409)
  // and not a missing sign-in (401).
  other["user"] = "Bob";
  r = call("POST", "/api/qzv/feed-consent", other, "Ana");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), CONSENT_STALE_ACCOUNT);
  json no_user = answer;
  no_user.erase("user");
  EXPECT_EQ(detail(call("POST", "/api/qzv/feed-consent", no_user, "Ana")), CONSENT_NO_QUESTION);
  json no_version = answer;
  no_version.erase("version");
  EXPECT_EQ(detail(call("POST", "/api/qzv/feed-consent", no_version, "Ana")), CONSENT_NO_QUESTION);
  // None of the refusals above wrote the file or started the stream.
  EXPECT_FALSE(fs::exists(feed.file()));
  EXPECT_FALSE(crypto_on);

  // A consent takes effect before the answer returns.
  r = call("POST", "/api/qzv/feed-consent", answer, "Ana");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = body_of(r);
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["was"], false);
  EXPECT_EQ(b["service"], "binance");
  EXPECT_EQ(b["granted"], true);
  EXPECT_EQ(b["answered"], true);
  EXPECT_EQ(b["state"]["binance"]["connected"], true);
  // The route waits for the gate's sync before it replies, so the stream is on as soon as call
  // returns.
  EXPECT_TRUE(crypto_on);

  // A withdrawal without version is stored and closes the stream at once.
  r = call("POST", "/api/qzv/feed-consent", {{"service", "binance"}, {"grant", false}, {"user", "Ana"}}, "Ana");
  ASSERT_EQ(r.status, 200) << r.body;
  b = body_of(r);
  EXPECT_EQ(b["was"], true);
  EXPECT_EQ(b["granted"], false);
  EXPECT_EQ(b["state"]["binance"]["connected"], false);
  EXPECT_FALSE(crypto_on);
  EXPECT_EQ(feed.answer("binance", "Ana"), false);
}

TEST_F(RoutesFixture, UnwritableConsentFileAnswers500) {
  seated = "Ana";
  // A hook that returns false makes the file step fail, which stands for a disk that cannot be
  // written.
  fsutil::set_fault_hook([](std::string_view, const fs::path&) { return false; });
  Response r = call("POST", "/api/qzv/feed-consent",
                    {{"service", "cboe"}, {"grant", true}, {"user", "Ana"}, {"version", "1.0"}}, "Ana");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail(r), "consent file not writable");
  r = call("POST", "/api/qzv/tradingview-consent", {{"grant", true}, {"user", "Ana"}, {"version", "1.3"}, {"rev", 0}},
           "Ana");
  EXPECT_EQ(r.status, 500);
  // The route had raised the counter to 1 before the write and gave it back, so the same dialog
  // can be answered again with revision 0.
  EXPECT_EQ(routes->tv_consent_rev(), 0);
}

// Two windows answer the same dialog at once: the first claims the revision before
// its write, so the second is stale even while that write is still on its way.
TEST_F(RoutesFixture, TwoAnswersToOneTradingViewDialogStoreOnlyTheFirst) {
  // Both answers are built on revision 0 and differ only in the grant.
  auto answer = [](bool grant) { return json{{"grant", grant}, {"user", "Ana"}, {"version", "1.3"}, {"rev", 0}}; };
  std::optional<Response> second;
  bool asked = false;
  // While the first answer's file is being written, the second window answers
  // (from its own thread, as a second connection would be served meanwhile).
  fsutil::set_fault_hook([&](std::string_view step, const fs::path&) {
    // Acts on the first write alone. The flag is set before the second request goes out, so a
    // write of that request would pass through here without starting another thread.
    if (step != "write" || asked) return true;
    asked = true;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // A thread of its own is needed because call blocks until the reply is there, while this hook
    // occupies the pool's only worker.
    std::thread other([&] {
      Response r = call("POST", "/api/qzv/tradingview-consent", answer(false), "Ana");
      std::lock_guard lk(mu);
      second = std::move(r);
      done = true;
      // Notifies with the mutex held, so a waiter cannot see done and leave, taking the condition
      // variable with it, before the call is over.
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // A second answer that passed would wait for the worker this write holds.
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return done; });
    lk.unlock();
    other.detach();
    return true;
  });
  Response first = call("POST", "/api/qzv/tradingview-consent", answer(true), "Ana");
  // The hook refers to locals of this test, so it is removed before the checks, which may end the
  // test early.
  fsutil::set_fault_hook(nullptr);
  EXPECT_EQ(first.status, 200) << first.body;
  // Empty when no reply came within the two seconds, as when the second answer passed the check
  // and queued behind the first write.
  ASSERT_TRUE(second.has_value()) << "the second answer was not refused while the first was written";
  EXPECT_EQ(second->status, 409) << second->body;
  EXPECT_EQ(detail(*second), CONSENT_STALE_REV);
  EXPECT_TRUE(tv.granted("Ana"));
  // One claim took the counter from 0 to 1; the refused answer did not move it.
  EXPECT_EQ(routes->tv_consent_rev(), 1);
}

TEST_F(RoutesFixture, OpenDocOnlyForTheListedFilesInTheDocsFolder) {
  write_file(docs / "qzv-agb.pdf", "%PDF");
  // Lies beside the documents folder, within reach of "../secret.pdf" and of the link below.
  write_file(dir / "secret.pdf", "secret");
  std::error_code linked;
  // The link bears a listed name, so it passes the name check and must be caught by the comparison
  // of the resolved paths.
  fs::create_symlink(dir / "secret.pdf", docs / "qzv-lernplan-auction.pdf", linked);
#ifndef _WIN32
  ASSERT_FALSE(linked) << linked.message();
#endif
  // (Windows makes links only with a privilege, Wine none: without the link the
  // listed name is missing there, and refused the same way.)

  EXPECT_EQ(detail(call("POST", "/api/qzv/open-doc", {{"name", "../secret.pdf"}})), DETAIL_UNKNOWN_DOCUMENT);
  // A number is read as the empty name, which is not on the list.
  EXPECT_EQ(detail(call("POST", "/api/qzv/open-doc", {{"name", 3}})), DETAIL_UNKNOWN_DOCUMENT);
  // A listed name without a file in the folder: 404, where an unlisted name gets 400.
  Response r = call("POST", "/api/qzv/open-doc", {{"name", "qzv-datenschutz.pdf"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), DETAIL_DOCUMENT_MISSING);
  EXPECT_EQ(call("POST", "/api/qzv/open-doc", {{"name", "qzv-lernplan-auction.pdf"}}).status, 404);  // leads outside
  // No refused request may reach the opener, whatever its reply says.
  EXPECT_TRUE(opened.empty());

  r = call("POST", "/api/qzv/open-doc", {{"name", "qzv-agb.pdf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), (json{{"ok", true}}));
  ASSERT_EQ(opened.size(), 1u);
  // The opener gets the folder joined with the name, not the resolved path used for the check.
  EXPECT_EQ(opened[0], docs / "qzv-agb.pdf");

  // The opener's reason is filled into the detail of the 500 reply.
  open_answer = {false, "no viewer"};
  r = call("POST", "/api/qzv/open-doc", {{"name", "qzv-agb.pdf"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail(r), "could not open the document: no viewer");
}

// The real opener against a stand-in xdg-open on the search path.
TEST(OpenWithDefaultProgram, StartsXdgOpenWithThePathAsOneArgument) {
#ifdef _WIN32
  GTEST_SKIP() << "xdg-open is the Linux desktop's opener; the Windows one, the shell's association, has its case in "
                  "tests/win";
#endif
  TempDir dir{"qzv-open"};
  fs::path bin = dir / "bin";
  fs::path out = dir / "args.txt";
  // The script writes its argument count and first argument to a side file and then renames it, so
  // the loop below cannot find a half-written result.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + out.string() + ".part'\nmv '" +
                                   out.string() + ".part' '" + out.string() + "'\n");
  // Adds the execute permission, without which the script could not be started.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  fs::path doc = dir / "a doc; $(true) 'x'.pdf";  // a shell would split or run this
  write_file(doc, "x");
  OpenResult r = open_with_default_program(doc);
  // The opener returns once the program has started, not when it has finished, so the test polls
  // for the result, for at most 250 times 20 ms, or 5 seconds.
  for (int i = 0; i < 250 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::setenv("PATH", "/nonexistent-qzv", 1);
  OpenResult none = open_with_default_program(doc);
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_TRUE(r.ok) << r.error;
  // "1|" followed by the full path proves that the name arrived as one argument, with its spaces,
  // quotes and semicolon intact.
  EXPECT_EQ(read_file(out), "1|" + doc.string());
  EXPECT_FALSE(none.ok);
  // With a search path that holds no xdg-open, the error must name the program that was not found.
  EXPECT_THAT(none.error, ::testing::HasSubstr("xdg-open"));
}

}  // namespace
}  // namespace qzv::routes_consent

