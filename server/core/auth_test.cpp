/*
 * Runs the sign-in code against a fake licence hub, a temporary data folder and a clock the tests
 * move by hand. AuthTest drives one AuthManager through online and offline sign-in, sessions,
 * password checks, sync and tunnel keys, and compares its results with the requests the hub
 * recorded and the bytes of the offline record. Most offline cases first sign in online, because
 * that sign-in writes the record they depend on. The later tests leave the manager out: they check
 * refusals, key derivation and the HubClient directly, including how failures are sorted into
 * kinds.
 */
#include "core/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/config.hpp"
#include "core/hwid.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::auth {
namespace {

using qzv::testing::FakeHub;
using qzv::testing::TempDir;
using Scripted = FakeHub::Scripted;

// The test clock counts milliseconds, so ages in hours are scaled by 3,600,000; 71 hours are
// 255,600,000.
constexpr int64_t HOUR_MS = 3600 * 1000;

// Members are destroyed in reverse order, so the manager goes first, ahead of the settings, the
// folder and the hub it was built on.
struct AuthTest : ::testing::Test {
  FakeHub hub;
  TempDir dir{"qzv-auth"};
  config::Settings settings;
  // Milliseconds, read by the manager through the clock lambda of make_manager(). A test ages the
  // offline record by assigning here instead of waiting.
  int64_t now = 1'800'000'000'000;
  std::unique_ptr<AuthManager> auth;

  // The third argument of add_account() is the iteration count that later shows up as hub_iters in
  // the record, 1000 for anna.
  void SetUp() override {
    hub.add_account("anna", "pw-anna", 1000);
    hub.add_account("bob", "pw-bob", 1200);
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    auth = make_manager(2.0);
  }

  // Both clients get the same address and time-out. The clock lambda captures the fixture itself,
  // so a manager made here must not outlive the test.
  std::unique_ptr<AuthManager> make_manager(double timeout_s) {
    return std::make_unique<AuthManager>(settings, dir.path(),
                                         std::make_shared<const HubClient>(hub.base_url(), timeout_s),
                                         std::make_shared<const HubClient>(hub.base_url(), timeout_s),
                                         [this] { return now; });
  }

  // Reads the file anew at each call, so a copy taken earlier can be compared with what is on disk
  // now.
  std::string record_bytes() { return qzv::testing::read_file(auth->offline_record_path()); }
};

// The name is typed with blanks around it; the session, the challenge body and the record must all
// carry the trimmed form.
TEST_F(AuthTest, OnlineSignInProvesThePasswordAndWritesTheOfflineRecord) {
  LoginResult r = auth->login("  anna ", "pw-anna");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.offline);
  EXPECT_EQ(r.token.size(), 43u);
  EXPECT_EQ(auth->session_user(r.token), "anna");
  EXPECT_TRUE(auth->user_signed_in("anna"));

  auto ch = hub.last("challenge");
  // Stops the test when no call was recorded, since the next lines dereference the result.
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->json_body, json({{"user", "anna"}}));
  EXPECT_EQ(ch->content_type, "application/json");
  auto login = hub.last("login");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->proof_ok);
  EXPECT_EQ(login->json_body["hwid"], hwid::machine_id());
  EXPECT_EQ(login->json_body["ver"], std::string(config::QZV_VERSION));
  // Searches the raw body, not the parsed fields, so the password would be found under whatever
  // key it was sent. What travels is the proof.
  EXPECT_EQ(login->body.find("pw-anna"), std::string::npos);

  json rec = json_out::parse(record_bytes());
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  // Compared as a sequence, so a changed order of the record's keys fails here just as a missing
  // or additional key does.
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "salt", "check", "hub_salt", "hub_iters", "verified_at"}));
  EXPECT_EQ(rec["user"], "anna");
  EXPECT_EQ(rec["hub_iters"], 1000);
  // The record keeps seconds while the clock gives milliseconds: 1,800,000,000,000 becomes
  // 1,800,000,000.
  EXPECT_EQ(rec["verified_at"], now / 1000);
  EXPECT_EQ(sync_wire::unb64(rec["salt"].get<std::string>()).size(), 16u);
  EXPECT_EQ(record_bytes().find("pw-anna"), std::string::npos);
  // K noted for the account.
  EXPECT_TRUE(auth->sync_wrap_key("anna"));
}

// With a valid record for the same name and password in place, a fallback would succeed. Each
// failure therefore shows that a clear answer from the hub is final and the record is not
// consulted.
TEST_F(AuthTest, HubVerdictsFailWithoutOfflineFallback) {
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);  // a valid offline record exists now
  struct Case {
    Scripted answer;
    std::string error;
  };
  // The wait is quoted only when Retry-After is a number of seconds. A date, or no header at all,
  // gives the sentence without a number. Other refusals name the HTTP status and leave out the
  // hub's own error text.
  const Case cases[] = {
      {FakeHub::reply(429, "{}", {{"Retry-After", "30"}}),
       "the licence server asks you to wait 30 s before trying again"},
      {FakeHub::reply(503, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       "the licence server asks you to wait before trying again"},
      {FakeHub::reply(503, "down"), "the licence server asks you to wait before trying again"},
      {FakeHub::reply(403, R"({"code":"blocked","error":"nope"})"),
       "the licence server refused the sign-in (HTTP 403)"},
      {FakeHub::reply(404, "not here"), "the licence server refused the sign-in (HTTP 404)"},
  };
  for (const auto& c : cases) {
    // A scripted answer serves one call. After the loop the hub is back to its normal behaviour,
    // which the wrong-password case below needs.
    hub.script("challenge", c.answer);
    LoginResult r = auth->login("anna", "pw-anna");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.token.empty());
  }
  // A refusal in the login answer itself.
  LoginResult wrong = auth->login("anna", "wrong");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "invalid credentials");
  // A 200 answer is still a refusal when ok is false; with no error text in it, the manager
  // supplies "login rejected".
  hub.script("login", FakeHub::reply(200, R"({"ok":false})"));
  EXPECT_EQ(auth->login("anna", "pw-anna").error, "login rejected");
  EXPECT_FALSE(auth->login("", "x").ok);
  EXPECT_EQ(auth->login("anna", "").error, "name and password are required");
}

// The default grace is 72 hours, so 71 passes and 73 fails with the same correct password. Bob
// fails although his password is right, because the record on disk belongs to anna.
TEST_F(AuthTest, UnreachableHubFallsBackToTheOfflineRecordWithinTheGrace) {
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  std::string before = record_bytes();
  int64_t signed_in = now;
  hub.stop();
  struct Case {
    int64_t hours;
    std::string user, password;
    bool ok;
  };
  const Case cases[] = {
      {71, "anna", "pw-anna", true},  {71, " anna", "pw-anna", true}, {73, "anna", "pw-anna", false},
      {1, "anna", "wrong", false},    {1, "bob", "pw-bob", false},
  };
  for (const auto& c : cases) {
    // Counted from the online sign-in each time, so the cases do not add up and their order does
    // not matter.
    now = signed_in + c.hours * HOUR_MS;
    LoginResult r = auth->login(c.user, c.password);
    EXPECT_EQ(r.ok, c.ok) << c.hours << " " << c.user << " " << r.error;
    if (c.ok) {
      EXPECT_TRUE(r.offline);
      EXPECT_EQ(auth->session_user(r.token), "anna");
    } else {
      // The message has to say that the hub was not reached, even where the password was wrong or
      // the record too old.
      EXPECT_NE(r.error.find("not reachable"), std::string::npos) << r.error;
    }
  }
  // A fresh verified_at on each offline sign-in would let the grace be stretched without end and
  // without the hub.
  EXPECT_EQ(record_bytes(), before);  // an offline sign-in does not rewrite the record
  // The grace setting is read at every use.
  settings.set("qzv_offline_grace_hours", 100);
  // 99 hours pass on the same manager that refused 73 before, so the setting cannot have been
  // cached when it was built.
  now = signed_in + 99 * HOUR_MS;
  EXPECT_TRUE(auth->login("anna", "pw-anna").ok);
}

// The counterpart of the verdict test: here the hub gave no usable verdict, so the offline record
// decides and the sign-in succeeds.
TEST_F(AuthTest, ServerErrorsUnreadableAnswersAndTimeoutsCountAsUnreachable) {
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  // The route names the step that breaks. A login case gets past a normal challenge first, and the
  // answers cover server errors, an array, HTML, an object lacking a field and a bare JSON string.
  const std::pair<std::string, Scripted> cases[] = {
      {"challenge", FakeHub::reply(500, "{}")},
      {"challenge", FakeHub::reply(200, "[1,2]")},
      {"challenge", FakeHub::reply(200, "<html>")},
      {"challenge", FakeHub::reply(200, R"({"nonce":"AAAA","iterations":10})")},  // no salt
      {"login", FakeHub::reply(502, "")},
      {"login", FakeHub::reply(200, "\"yes\"")},
  };
  for (const auto& [route, answer] : cases) {
    hub.script(route, answer);
    LoginResult r = auth->login("anna", "pw-anna");
    EXPECT_TRUE(r.ok) << route << " " << answer.body << " " << r.error;
    EXPECT_TRUE(r.offline);
  }
  // A hang past the client's time-out.
  auto quick = make_manager(0.4);
  // The hub holds its answer for 2500 ms against a time-out of 400 ms. The second manager shares
  // the data folder, so it finds the record written by the first sign-in.
  hub.script("challenge", FakeHub::hang(std::chrono::milliseconds(2500), "{}"));
  auto t0 = std::chrono::steady_clock::now();
  LoginResult r = quick->login("anna", "pw-anna");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.ok && r.offline) << r.error;
  // The bound lies between the two delays: waiting for the answer would take at least 2500 ms,
  // giving up takes about 400.
  EXPECT_LT(took, std::chrono::milliseconds(2000));  // gave up before the answer came
}

// Unlike the other refusals, this one also removes the record. Otherwise the disabled account
// could still sign in offline for the rest of the grace.
TEST_F(AuthTest, DisabledAccountDeletesTheOfflineRecord) {
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  hub.disable_account("anna");
  LoginResult r = auth->login("anna", "pw-anna");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "account disabled");
  EXPECT_FALSE(std::filesystem::exists(auth->offline_record_path()));
}

TEST_F(AuthTest, SessionsAndWrapKeysFollowTheAccountKey) {
  // The same name in two Unicode forms: u followed by the combining diaeresis U+0308, and the
  // single character U+00FC. As bytes they differ, so a plain comparison would see two accounts.
  const std::string nfd = "Ju\xcc\x88rgen", nfc = "J\xc3\xbcrgen";
  hub.add_account(nfd, "pw-j");
  LoginResult a = auth->login(nfd, "pw-j");
  LoginResult b = auth->login(nfd, "pw-j");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.token, b.token);
  auto k = auth->sync_wrap_key(nfc);  // NFC spelling of the same account
  ASSERT_TRUE(k);
  // Rebuilds the expected wrap key step by step: the password key from the record's hub salt and
  // 1000 iterations, then the account key and the machine id.
  EXPECT_EQ(*k, sync_wire::wrap_secret(derive_key("pw-j", json_out::parse(record_bytes())["hub_salt"].get<std::string>(),
                                                  json(1000)),
                                       user_key::user_key(nfd), hwid::machine_id()));
  auth->logout(a.token);
  EXPECT_FALSE(auth->session_user(a.token));
  EXPECT_EQ(auth->session_user(b.token), nfd);
  EXPECT_TRUE(auth->sync_wrap_key(nfd));  // the other session remains
  // An unknown or empty token must leave the remaining session alone. Only the logout after these,
  // which closes the account's last session, drops the wrap key.
  auth->logout("not-a-token");
  auth->logout("");
  auth->logout(b.token);
  EXPECT_FALSE(auth->sync_wrap_key(nfd));
  EXPECT_FALSE(auth->user_signed_in(nfd));
}

// Two accounts sign in from four threads at once, even slots as anna and odd ones as bob. Each
// thread writes its own slot of a vector that no longer grows, so the results need no lock.
TEST_F(AuthTest, ConcurrentSignInsEachOpenTheirOwnSession) {
  std::vector<LoginResult> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = auth->login(i % 2 ? "bob" : "anna", i % 2 ? "pw-bob" : "pw-anna"); });
  // Results are read only after every thread has ended; reading earlier would race with the
  // writes.
  for (auto& t : threads) t.join();
  std::set<std::string> tokens;
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok) << results[i].error;
    tokens.insert(results[i].token);
    EXPECT_EQ(auth->session_user(results[i].token), i % 2 ? "bob" : "anna");
  }
  // A set drops duplicates, so equal sizes mean that no two sign-ins got the same token.
  EXPECT_EQ(tokens.size(), results.size());
}

// current_account() has two ways to name nobody: the empty text when no sign-in is required, and
// nullopt when one is required but no seated account has an open session.
TEST_F(AuthTest, SeatedAccountCountsOnlyWithAnOpenSession) {
  EXPECT_EQ(auth->current_account(), "");  // development run without required sign-in
  settings.set("qzv_login_required", true);
  EXPECT_TRUE(auth->required());
  EXPECT_EQ(auth->current_account(), std::nullopt);
  LoginResult r = auth->login("anna", "pw-anna");
  auth->seat("anna");
  EXPECT_EQ(auth->current_account(), "anna");
  // Logging out does not clear the seat, so seated() and current_account() disagree until unseat()
  // runs.
  auth->logout(r.token);  // session gone, seat not yet cleared
  EXPECT_EQ(auth->seated(), "anna");
  EXPECT_EQ(auth->current_account(), std::nullopt);
  auth->unseat();
  EXPECT_EQ(auth->seated(), std::nullopt);
}

// Before the first online sign-in there is no record to check against, so even the correct
// password gets NO_LOCAL_PROOF.
TEST_F(AuthTest, VerifyPasswordChecksLocallyWithoutSideEffects) {
  EXPECT_EQ(auth->verify_password("anna", "pw-anna").message, NO_LOCAL_PROOF);
  EXPECT_FALSE(auth->can_verify_password("anna"));
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  EXPECT_TRUE(auth->can_verify_password("anna"));
  EXPECT_FALSE(auth->can_verify_password("bob"));
  std::string before = record_bytes();
  // Forgets the requests of the sign-in above, so that the empty list at the end speaks for
  // verify_password() alone.
  hub.clear_calls();
  struct Case {
    std::string user, password;
    bool ok;
    std::string message;
  };
  // Bob's password is right for the hub, yet the answer is that no local proof exists: the check
  // does not go out to ask.
  const Case cases[] = {
      {"anna", "pw-anna", true, ""},
      {" anna ", "pw-anna", true, ""},
      {"anna", "nope", false, "Wrong account password."},
      {"", "pw-anna", false, "not signed in"},
      {"anna", "", false, "Enter your account password."},
      {"bob", "pw-bob", false, std::string(NO_LOCAL_PROOF)},
  };
  for (const auto& c : cases) {
    PasswordCheck p = auth->verify_password(c.user, c.password);
    EXPECT_EQ(p.ok, c.ok) << c.user;
    EXPECT_EQ(p.message, c.message) << c.user;
  }
  EXPECT_EQ(record_bytes(), before);
  EXPECT_TRUE(hub.calls().empty());
}

// Walks through the answer shapes in turn: refused locally, served, malformed, refused with 200,
// refused over HTTP, and no connection. Status 0 means that no HTTP answer was involved.
TEST_F(AuthTest, SyncKeyAndWipeAnswerTheHubOrARefusalRecord) {
  EXPECT_EQ(auth->sync_key("anna", "pw-anna"),
            json({{"ok", false}, {"error", std::string(NO_LOCAL_PROOF)}, {"status", 0}}));
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  hub.clear_calls();
  EXPECT_EQ(auth->sync_key("anna", "bad"), json({{"ok", false}, {"error", "Wrong account password."}, {"status", 0}}));
  EXPECT_EQ(auth->sync_key(" ", "x")["error"], "not signed in");
  EXPECT_TRUE(hub.calls().empty());  // refused before any traffic

  json ok = auth->sync_key("anna", "pw-anna");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(sync_wire::unb64(ok["key"].get<std::string>()).size(), 32u);
  EXPECT_TRUE(hub.last("sync/key")->proof_ok);
  EXPECT_EQ(hub.last("sync/key")->json_body["hwid"], hwid::machine_id());
  json wiped = auth->sync_wipe("anna", "pw-anna");
  EXPECT_EQ(wiped, json({{"ok", true}, {"epoch", "ep2"}}));

  // One byte short of the 32 a key must have, so the answer is turned down although the hub said
  // 200.
  hub.set_sync_key(sync_wire::b64(std::string(31, 'k')));
  EXPECT_EQ(auth->sync_key("anna", "pw-anna"),
            json({{"ok", false}, {"error", "the licence server answered oddly"}, {"status", 200}}));

  hub.script("sync/key", FakeHub::reply(200, R"({"ok":false,"error":"sync is off for this plan"})"));
  EXPECT_EQ(auth->sync_key("anna", "pw-anna"),
            json({{"ok", false}, {"error", "sync is off for this plan"}, {"status", 200}, {"code", ""}}));

  hub.script("sync/key", FakeHub::reply(404, "{}"));
  json r404 = auth->sync_key("anna", "pw-anna");
  // A 404 without a code is read as a hub that does not know the route, hence oldHub. Comparing
  // the whole object also pins the defaults: empty code, retry 0.
  EXPECT_EQ(r404, json({{"ok", false},
                        {"error", "the licence server refused (HTTP 404)"},
                        {"status", 404},
                        {"code", ""},
                        {"retry", 0},
                        {"json", true},
                        {"oldHub", true},
                        {"net", false}}));
  hub.script("sync/wipe", FakeHub::reply(409, R"({"code":"busy","error":"another wipe runs"})", {{"Retry-After", "12"}}));
  json busy = auth->sync_wipe("anna", "pw-anna");
  EXPECT_EQ(busy["code"], "busy");
  EXPECT_EQ(busy["error"], "another wipe runs");
  EXPECT_EQ(busy["retry"], 12);
  // This refusal carries a code, so the hub does know the route and is not an old one.
  EXPECT_EQ(busy["oldHub"], false);

  hub.stop();
  json net = auth->sync_key("anna", "pw-anna");
  EXPECT_EQ(net["ok"], false);
  EXPECT_EQ(net["status"], 0);
  EXPECT_EQ(net["net"], true);
  EXPECT_EQ(net["error"], "the licence server did not answer (no connection)");
}

// Feeds hand-made errors to the static sync_refusal(), so no hub or manager is needed.
TEST(SyncRefusal, ReadsCodeErrorRetryAndOldHub) {
  auto refusal = [](int status, std::string body, HeaderList headers = {}) {
    return AuthManager::sync_refusal(HubError(HubError::Kind::http, "x", "HTTP", status, std::move(headers), std::move(body)));
  };
  SyncRefusal no_code = refusal(404, R"({"error":"no"})");
  EXPECT_TRUE(no_code.old_hub);
  EXPECT_TRUE(no_code.json_body);
  EXPECT_EQ(no_code.error, "no");
  SyncRefusal with_code = refusal(404, R"({"code":"gone"})");
  EXPECT_FALSE(with_code.old_hub);
  EXPECT_EQ(with_code.code, "gone");
  SyncRefusal not_json = refusal(404, "<html>");
  EXPECT_TRUE(not_json.old_hub);
  EXPECT_FALSE(not_json.json_body);
  // The header is found in lower case too. A value that is not a number, as in the next check,
  // counts as 0.
  EXPECT_EQ(refusal(429, "{}", {{"retry-after", "7"}}).retry, 7);
  EXPECT_EQ(refusal(429, "{}", {{"Retry-After", "soon"}}).retry, 0);
  // An error text of 300 characters is cut to 200.
  EXPECT_EQ(refusal(400, json({{"error", std::string(300, 'e')}}).dump()).error.size(), 200u);
  // Only the first 64 KiB of a body are read: a longer object counts as none.
  std::string big = R"({"code":"x","pad":")" + std::string(70000, 'p') + "\"}";
  EXPECT_FALSE(refusal(404, big).json_body);
}

TEST_F(AuthTest, TunnelKeyAndProof) {
  // Without a record the password cannot be checked, so the call ends before a key is asked for.
  EXPECT_EQ(auth->tunnel_key("anna", "pw-anna").error, NO_LOCAL_PROOF);
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  TunnelKeyResult t = auth->tunnel_key("anna", "pw-anna", true);
  ASSERT_TRUE(t.error.empty()) << t.error;
  EXPECT_EQ(t.secret, sync_wire::b64(std::string(32, '\x07')));
  EXPECT_TRUE(hub.last("tunnel/key")->proof_ok);
  EXPECT_EQ(hub.last("tunnel/key")->json_body["fresh"], true);
  EXPECT_EQ(auth->tunnel_key("anna", "nope").error, "Wrong account password.");

  json p = auth->tunnel_proof("anna", t.secret);
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_EQ(p["user"], "anna");
  // The proof is the HMAC over the decoded nonce bytes; using its base64 text as the message would
  // give a different value.
  std::string nonce = sync_wire::b64_decode(p["nonce"].get<std::string>());
  EXPECT_EQ(p["proof"], sync_wire::b64(crypto::hmac_sha256(std::string(32, '\x07'), nonce)));
  EXPECT_EQ(auth->tunnel_proof("anna", ""), json({{"error", "no tunnel key"}}));

  hub.script("challenge", FakeHub::reply(200, "[]"));
  // rfind with position 0 tests for a prefix; the rest of the sentence is the underlying error and
  // is left open.
  EXPECT_EQ(auth->tunnel_proof("anna", t.secret)["error"].get<std::string>().rfind("the hub answered oddly: ", 0), 0u);
  hub.stop();
  EXPECT_EQ(auth->tunnel_key("anna", "pw-anna").error.rfind("the hub did not answer: ", 0), 0u);
}

// The fixture's 2-second clients must both give way to clients with the regular time-outs, and the
// trailing slash of the new address is dropped.
TEST_F(AuthTest, NewHubAddressReplacesBothClients) {
  FakeHub other;
  other.add_account("anna", "pw-anna");
  other.start();
  AuthManager::HubPtr before = auth->hub();
  auth->set_hub_url(other.base_url() + "/");
  EXPECT_EQ(auth->hub()->base_url(), other.base_url());
  EXPECT_EQ(auth->hub()->timeout(), HUB_TIMEOUT_S);
  EXPECT_EQ(auth->sync_hub()->base_url(), other.base_url());
  EXPECT_EQ(auth->sync_hub()->timeout(), SYNC_TIMEOUT_S);
  EXPECT_EQ(before->base_url(), hub.base_url());  // a client in use stays valid
  ASSERT_TRUE(auth->login("anna", "pw-anna").ok);
  EXPECT_EQ(other.count("login"), 1u);
  EXPECT_EQ(hub.count("login"), 0u);
}

TEST_F(AuthTest, RecordThatCannotBeWrittenStillSignsIn) {
  // The data folder is a file: the record cannot be written.
  qzv::testing::write_file(dir / "blocked", "x");
  // The path names a plain file, so nothing can be created below it. The hub has already accepted
  // the password by then, so the sign-in counts.
  AuthManager blocked(settings, dir / "blocked", std::make_shared<const HubClient>(hub.base_url(), 2.0));
  LoginResult r = blocked.login("anna", "pw-anna");
  EXPECT_TRUE(r.ok) << r.error;
}

// ---------------------------------------------------------------------------
// Hub client

TEST(DeriveKey, ClampsIterationsAndReadsTextAndUnpaddedSalt) {
  // Sixteen bytes, which padded base64 would end with two equals signs; the check below makes sure
  // the salt really is unpadded.
  std::string salt = "salt-bytes-16..!";
  std::string salt_b64 = sync_wire::b64(salt);
  ASSERT_EQ(salt_b64.find('='), std::string::npos);
  // Counts below 1 are raised to 1, so 0 and -3 give the same key as a single iteration.
  EXPECT_EQ(derive_key("pw", salt_b64, json(0)), crypto::pbkdf2_sha256("pw", salt, 1));
  EXPECT_EQ(derive_key("pw", salt_b64, json(-3)), crypto::pbkdf2_sha256("pw", salt, 1));
  EXPECT_EQ(derive_key("pw", salt_b64, json("1000")), crypto::pbkdf2_sha256("pw", salt, 1000));
  EXPECT_EQ(clamp_iterations(json(5'000'000)), 1'000'000);
  EXPECT_EQ(clamp_iterations(json(" 77 ")), 77);
  EXPECT_THROW(clamp_iterations(json("12x")), std::invalid_argument);
  EXPECT_THROW(clamp_iterations(json::array()), std::invalid_argument);
  // The plus sign and the slash of standard base64 are refused in a salt rather than skipped.
  EXPECT_THROW(derive_key("pw", "a+b/", json(1)), std::invalid_argument);
  // The password is neither trimmed nor normalised.
  EXPECT_NE(derive_key(" pw", salt_b64, json(1)), derive_key("pw", salt_b64, json(1)));
  std::string key(32, 'k');
  EXPECT_EQ(proof(key, sync_wire::b64("nonce")), sync_wire::b64(crypto::hmac_sha256(key, "nonce")));
}

// Performs the real derivation: a request for 5,000,000 iterations has to give the key of
// 1,000,000.
TEST(DeriveKey, MillionIterationsAtMost) {
  std::string salt_b64 = sync_wire::b64("s");
  EXPECT_EQ(derive_key("pw", salt_b64, json(5'000'000)), crypto::pbkdf2_sha256("pw", "s", 1'000'000));
}

// Has a running hub but no accounts and no manager; each test builds its own client.
struct HubClientTest : ::testing::Test {
  FakeHub hub;
  void SetUp() override { hub.start(); }
};

TEST_F(HubClientTest, TrailingSlashAndRequestBodies) {
  HubClient client(hub.base_url() + "//", 2.0);
  EXPECT_EQ(client.base_url(), hub.base_url());
  json a = client.support_messages("J\xc3\xbcrgen", "hw", 5);
  EXPECT_TRUE(a.contains("messages"));
  auto call = hub.last("support/messages");
  ASSERT_TRUE(call);
  // General calls send ASCII JSON with escapes.
  EXPECT_NE(call->body.find("\\u00fc"), std::string::npos) << call->body;
  EXPECT_EQ(call->json_body["since"], 5);
  // A PNG file starts with the byte 0x89, so the letters are looked for from the second byte.
  EXPECT_EQ(client.ai_image("a", "hw", "x.png").substr(1, 3), "PNG");
}

TEST_F(HubClientTest, SyncRoutesAreCheckedAndSentAsWireBytes) {
  HubClient client(hub.base_url(), 2.0);
  // "key" and "wipe" are refused here along with the unknown route, before anything is sent,
  // although sync_request() does accept "key".
  for (const char* route : {"key", "wipe", "nope"})
    EXPECT_THROW(client.sync_call(route, json::object()), std::invalid_argument) << route;
  EXPECT_EQ(hub.calls().size(), 0u);
  EXPECT_THROW(HubClient::sync_request("nope", json::object()), std::invalid_argument);
  // Sync bodies keep UTF-8 as it is, whereas the general calls escape it.
  EXPECT_EQ(HubClient::sync_request("key", json{{"a", "\xc3\xbc"}}), "{\"a\":\"\xc3\xbc\"}");

  json payload = json{{"user", "J\xc3\xbcrgen"}, {"hwid", "h"}, {"key", "k"}};
  // A key the hub never issued is refused with its code; a key it issued is served.
  try {
    client.sync_call("heads", payload);
    // Reached only when the call did not throw, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(json::parse(e.body)["code"], "key");
  }
  EXPECT_EQ(hub.last("sync/heads")->body, sync_wire::wire_bytes(payload));
  payload["key"] = hub.issue_sync_key("J\xc3\xbcrgen", "h");
  json heads = client.sync_call("heads", payload);
  EXPECT_EQ(heads["ok"], true);
  EXPECT_EQ(heads["epoch"], "ep1");
  EXPECT_EQ(heads["items"], json::array());

  hub.script("sync/pull", FakeHub::reply(200, "[1]"));
  try {
    client.sync_call("pull", payload);
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind, HubError::Kind::unreadable);
    EXPECT_STREQ(e.what(), "the hub answer is not an object");
  }
  hub.script("sync/push", FakeHub::reply(404, R"({"detail":"Not Found"})"));
  try {
    client.sync_call("push", payload);
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind, HubError::Kind::http);
    EXPECT_EQ(e.status, 404);
    // The body has to survive in the error, because sync_refusal() reads the code and the text
    // from it.
    EXPECT_EQ(e.body, R"({"detail":"Not Found"})");
  }
}

TEST_F(HubClientTest, RedirectsAreNotFollowedAndFailuresKeepTheirKind) {
  HubClient client(hub.base_url(), 2.0);
  // The redirect points at a route that exists, so following it would show up in the challenge
  // count below.
  hub.script("login", FakeHub::reply(307, "", {{"Location", hub.base_url() + "/api/v1/challenge"}}));
  try {
    client.login("a", "n", "p", "h", "v");
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind, HubError::Kind::http);
    EXPECT_EQ(e.status, 307);
  }
  EXPECT_EQ(hub.count("challenge"), 0u);
  hub.script("challenge", FakeHub::reply(429, "{}", {{"Retry-After", "30"}}));
  try {
    client.challenge("a");
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.header("retry-after"), "30");
  }
  hub.stop();
  try {
    client.challenge("a");
    ADD_FAILURE();
  } catch (const HubError& e) {
    // With no answer at all there is no status to go by; the kind alone tells this failure from a
    // refusal.
    EXPECT_EQ(e.kind, HubError::Kind::network);
  }
}

}  // namespace
}  // namespace qzv::auth
