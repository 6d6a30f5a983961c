/*
 * Drives the phone panel's routes end to end: requests go through a real router to the sign-in and
 * phone routes, while a fake hub plays the account service and the far end of the tunnel
 * websocket. One fixture owns the objects and wires them in make_phone() and make_tunnel(), which
 * a test calls again to stand for a restart: what was written to the store stays, what was in
 * memory goes. One io_context carries the routes, the phone server and the tunnel, and it moves on
 * only while run_task or run_until drives it. So a test that waits must poll through run_until, as
 * a blocking wait would also stop the work it waits for. The tunnel's sleeps are recorded and
 * shortened, which lets tests check long waits in little time.
 */
#include "app/routes/routes_phone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/guard.hpp"
#include "app/routes/routes_auth.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_tunnel.hpp"
#include "platform/pyfmt.hpp"
#include "testing/test_ca.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_phone {
namespace {

namespace asio = boost::asio;
using http::make_request;
using http::Response;
using qzv::testing::run_task;

// A snapshot that takes `ms` milliseconds of the loop's time.
tasks::Task<json> slow_snapshot(asio::any_io_executor ex, int64_t ms, std::string symbol) {
  // With 0 ms no timer is made and the snapshot is ready without a suspension, so tests that set
  // no delay pay nothing for it.
  if (ms > 0) {
    asio::steady_timer t(ex, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return json{{"symbol", symbol}};
}

// Runs the blocking tunnel_key on a pool thread and resumes with its result, so the loop stays
// free meanwhile. The job holds its own copies of the strings, but m is a plain pointer: the
// manager must live until the job has ended.
tasks::Task<auth::TunnelKeyResult> fetch_key_on(asio::thread_pool& pool, auth::AuthManager* m, std::string user,
                                                std::string password, bool fresh) {
  auto job = [m, user, password, fresh] { return m->tunnel_key(user, password, fresh); };
  auth::TunnelKeyResult r = co_await tasks::on_worker(pool, std::move(job));
  co_return r;
}

// The same hand-over to a worker for the hello's proof, which tunnel_login awaits through the
// proof dependency.
tasks::Task<json> proof_on(asio::thread_pool& pool, auth::AuthManager* m, std::string user, std::string secret) {
  auto job = [m, user, secret] { return m->tunnel_proof(user, secret); };
  json r = co_await tasks::on_worker(pool, std::move(job));
  co_return r;
}

// The desk's routes beside the real sign-in routes, signed in at the fake hub;
// the phone server listens on loopback and the tunnel dials the fake hub's
// tunnel websocket (its waits on a clock of ms_per_s milliseconds a second).
struct PhoneRoutesTest : ::testing::Test {
  // Members are destroyed in reverse order: the tunnel and the server go before the loop they were
  // built on, the server before its access object, and the hub last of all. Keep that order when
  // adding a member.
  qzv::testing::FakeHub hub;
  qzv::testing::TempDir dir{"qzv-phone-routes"};
  config::Settings settings;
  std::unique_ptr<auth::AuthManager> manager;
  asio::thread_pool pool{2};
  asio::io_context loop;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<phone::PhoneAccess> access;
  std::unique_ptr<phone::PhoneServer> server;
  app::PhoneSeat seat;
  PhoneRecord record;
  std::unique_ptr<http::Router> router;
  // The session token per account, cut out of the sign-in's cookie. An account that has not signed
  // in yields an empty token.
  std::map<std::string, std::string> sessions;
  TunnelSecret tunnel_secret;
  std::unique_ptr<tunnel::Tunnel> tun;
  TunnelDeps tunnel_deps;
  // The tunnel's callback calls through this member each time it asks, so a test can replace the
  // address after the tunnel was made.
  std::function<std::string()> hub_address = [this] { return hub.base_url(); };
  // The scale of the tunnel's clock: at 10, a wait of 20 s takes 200 ms of real time.
  double ms_per_s = 10;
  // The waits the tunnel asked for, in its own unscaled seconds and in the order asked.
  std::vector<double> waits;
  std::map<std::string, int64_t> snap_ms;  // a slow snapshot per symbol
  // With hold_key the hub's answer to the key fetch is held back on its way
  // until release_key(): the switch waits as it does for a slow hub.
  bool hold_key = false;
  // True while a fetched key is being held. Tests poll it to know that the switch is suspended at
  // exactly that point.
  bool key_waiting = false;
  std::shared_ptr<asio::steady_timer> key_gate;

  // Does the real fetch first and holds only the finished answer, so by then the hub has already
  // issued the secret. It is static and takes the fixture as a parameter, so the coroutine reads
  // no lambda captures after a suspension.
  static tasks::Task<auth::TunnelKeyResult> held_fetch(PhoneRoutesTest* self, std::string user, std::string password,
                                                       bool fresh) {
    auth::TunnelKeyResult got = co_await fetch_key_on(self->pool, self->manager.get(), user, password, fresh);
    if (self->hold_key) {
      // The expiry is the furthest time point there is, so in practice the wait ends by
      // release_key() cancelling it.
      self->key_gate = std::make_shared<asio::steady_timer>(self->loop, asio::steady_timer::time_point::max());
      self->key_waiting = true;
      // A copy of its own keeps the timer alive for this wait even if another fetch replaces
      // key_gate.
      auto gate = self->key_gate;
      // Cancelling a timer ends its wait with an error code. as_tuple hands that over as a value
      // instead of throwing, so the coroutine goes on and returns the key.
      auto [ec] = co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      self->key_waiting = false;
    }
    co_return got;
  }
  // hold_key is cleared before the cancel, so fetches that finish later pass straight through.
  // Without a gate there is nothing to cancel.
  void release_key() {
    hold_key = false;
    if (key_gate) key_gate->cancel();
  }

  // The hub's address goes into the settings before the manager is built from them, and
  // make_phone() comes last because it needs both the manager and the store.
  void SetUp() override {
    hub.add_account("anna", "pw-anna");
    hub.add_account("bob", "pw-bob");
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    manager = std::make_unique<auth::AuthManager>(settings, dir.path());
    store = std::make_unique<store::Store>(dir / "ostrel.sqlite");
    make_phone();
  }

  // The phone objects as the composition root makes them (again after a "restart").
  void make_phone() {
    // The old routes hold plain pointers to the old server and tunnel, so they are dropped before
    // those objects are replaced.
    router = std::make_unique<http::Router>();
    // The tunnel stops before the server because it asks the server for the application that
    // answers relayed requests. Both stops are skipped on the first call, when neither object
    // exists yet.
    if (tun) run_task(loop, tun->stop());
    if (server && server->running()) run_task(loop, server->stop());
    // The server was built on the access object, so it has to go before that is replaced on the
    // next line.
    server.reset();
    access = std::make_unique<phone::PhoneAccess>(store.get());
    phone::PhoneCallbacks cb;
    cb.snapshot = [this](std::string symbol, std::string, int64_t, std::string, int64_t) {
      // count() is asked first because operator[] alone would insert an entry for each symbol
      // without a delay.
      const int64_t ms = snap_ms.count(symbol) ? snap_ms[symbol] : 0;
      return slow_snapshot(loop.get_executor(), ms, symbol);
    };
    server = std::make_unique<phone::PhoneServer>(loop, *access, dir / "web" / "phone", cb, "v", nullptr,
                                                  "127.0.0.1");
    // This is the state after a restart: the seat is empty while the record comes back from the
    // store. switch_on then takes the record's account as the holder of the paired phones.
    seat = {};
    record = PhoneRecord::from_json(store->get_kv(PHONE_KEY, json::object()));

    PhoneRouteDeps d;
    d.server = server.get();
    d.seat = &seat;
    d.record = &record;
    // Writes at once, so a test can compare the store as soon as the request has been answered.
    d.save = [this](const PhoneRecord& r) { store->set_kv(PHONE_KEY, r.to_json()); };
    d.own_page = guard::own_page_checker("127.0.0.1");
    // A missing cookie and a token the manager does not know both give an empty account, which the
    // routes take as not signed in.
    d.session_user = [this](const http::Request& req) {
      auto token = req.cookie(guard::SESSION_COOKIE_NAME);
      return token ? manager->session_user(*token).value_or("") : std::string();
    };
    // Must run before tunnel_deps is copied into the route's dependencies. The copy still points
    // to the same TunnelSecret, so a stop through either one moves the same change counter.
    make_tunnel();
    d.tunnel = tunnel_deps;
    register_phone_routes(*router, std::move(d));

    routes_auth::AuthRouteDeps ad;
    ad.auth = manager.get();
    ad.pool = &pool;
    ad.own_page = guard::own_page_checker("127.0.0.1");
    ad.legal_accepted = [](const std::string&) { return true; };
    ad.legal_record = [](const std::string&, const std::string&) {};
    // Stops in the same order as the "off" operation, the tunnel first and then the server. The
    // false keeps the paired phones, so a sign-out does not unpair them.
    ad.stop_phone = [this]() -> http::Task<void> {
      co_await stop_tunnel(tunnel_deps);
      co_await server->stop(false);
    };
    routes_auth::register_auth_routes(*router, std::move(ad));
  }

  // The tunnel as the composition root wires it (the secret read from the store).
  void make_tunnel() {
    // Only the stored form is read back. The secret in the clear is empty again, so tunnel_login
    // answers an error until a switch-on has filled it.
    tunnel_secret = {};
    tunnel_secret.stored = store->get_kv(TUNNEL_KEY, nullptr);
    tunnel_deps = {};
    tunnel_deps.secret = &tunnel_secret;
    tunnel_deps.save = [this](const json& v) { store->set_kv(TUNNEL_KEY, v); };
    tunnel_deps.wrap_key = [this](const std::string& user) { return manager->sync_wrap_key(user); };
    // This lambda only passes on the task of held_fetch and is no coroutine itself, so nothing
    // depends on the closure once the task is suspended.
    tunnel_deps.fetch_key = [this](std::string user, std::string password, bool fresh) {
      return held_fetch(this, std::move(user), std::move(password), fresh);
    };
    tunnel_deps.proof = [this](std::string user, std::string secret) {
      return proof_on(pool, manager.get(), std::move(user), std::move(secret));
    };
    tunnel_deps.version = "v-test";
    tunnel::Callbacks cb;
    // Looks the member up on each call instead of copying it, so a replaced hub_address takes
    // effect at the next connection attempt.
    cb.hub_address = [this] { return hub_address(); };
    cb.login = [this] { return tunnel_login(tunnel_deps, seat); };
    cb.app = [this]() -> tunnel::App { return server->app(); };
    tunnel::Options opt;
    // Notes the wait in seconds, then sleeps the scaled time: 3 s at 10 ms per second gives 3 * 10
    // * 1000 = 30000 microseconds.
    opt.sleep = [this](double seconds) -> tasks::Task<bool> {
      waits.push_back(seconds);
      return tasks::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * ms_per_s * 1000)));
    };
    tun = std::make_unique<tunnel::Tunnel>(loop.get_executor(), std::move(cb), std::move(opt));
    tunnel_deps.tunnel = tun.get();
  }

  // The stops need a running loop, so they happen here and not in the destructors. The join then
  // waits for worker jobs that still use the manager through a plain pointer.
  void TearDown() override {
    if (tun) run_task(loop, tun->stop());
    if (server->running()) run_task(loop, server->stop());
    pool.join();
  }

  Response call(http::Request req) { return run_task(loop, router->handle(req)); }
  // The Host header satisfies the own-page check. An empty user sends no cookie at all, which is
  // how a sign-in request goes out.
  std::vector<http::Headers::Field> fields(const std::string& user) {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Cookie", "qzv_session=" + sessions[user]);
    return h;
  }
  // By convention each account's password is "pw-" and its name. Signing in as another account
  // than the current one also stops the tunnel and the phone server, so the order of sign-ins
  // matters in the tests.
  void sign_in(const std::string& user) {
    Response r = call(make_request("POST", "/api/qzv/login", json{{"user", user}, {"password", "pw-" + user}}.dump(),
                                   fields("")));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string cookie = *r.headers.find("set-cookie");
    // Takes what lies between the first "=" and the first ";": in "qzv_session=abc; Path=/" they
    // stand at 11 and 15, so 15 - 11 - 1 = 3 characters are taken from position 12.
    sessions[user] = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  }
  json get(const std::string& user = "anna") {
    Response r = call(make_request("GET", "/api/qzv/phone", "", fields(user)));
    EXPECT_EQ(r.status, 200) << r.body;
    return json_out::parse(r.body);
  }
  Response post_raw(const json& body, const std::string& user = "anna") {
    return call(make_request("POST", "/api/qzv/phone", body.dump(), fields(user)));
  }
  // Refusals also come with status 200 and say so in "ok", so this expects 200 throughout.
  // Requests that should get another status go through post_raw.
  json post(const json& body, const std::string& user = "anna") {
    Response r = post_raw(body, user);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_out::parse(r.body);
  }
  // A null port is left out of the body, which makes switch_on fall back to the saved port and
  // then to the default.
  json on(const std::string& user, json port = nullptr) {
    json body = {{"op", "on"}};
    if (!port.is_null()) body["port"] = port;
    return post(body, user);
  }
  // A phone pairs with the code the desk shows.
  std::string pair_phone() {
    // Uses the code on show while it is valid and otherwise rolls a new one, so several phones can
    // be paired in a row. It pairs at the access object directly and needs no request to the phone
    // server.
    const std::string code = access->code_valid() ? access->code() : access->fresh_code();
    auto token = access->pair(code, "192.168.1.50");
    EXPECT_TRUE(token);
    return token.value_or("");
  }
  json stored() { return store->get_kv(PHONE_KEY, nullptr); }

  // ---- the tunnel
  json tunnel_on(const std::string& user, const std::string& password = "", bool fresh = false) {
    // An empty password and a false fresh are left out of the body, as a desk would send it that
    // expects the stored secret to do.
    json body = {{"op", "tunnel"}, {"on", true}};
    if (!password.empty()) body["password"] = password;
    if (fresh) body["fresh"] = true;
    return post(body, user);
  }
  json tunnel_off(const std::string& user = "anna") { return post({{"op", "tunnel"}, {"on", false}}, user); }
  bool until_state(const std::string& state, int max_ms = 10000) {
    return qzv::testing::run_until(loop, [&] { return tun->info()["state"] == state; }, max_ms);
  }
  // Signed in, the phone access on and the tunnel up as anna.
  void tunnel_up() {
    sign_in("anna");
    on("anna", qzv::testing::loopback_port());
    ASSERT_EQ(tunnel_on("anna", "pw-anna")["ok"], true);
    ASSERT_TRUE(until_state("up")) << tun->info();
    ASSERT_TRUE(hub.tunnel().connected());
  }
  // A req frame through the fake hub; its res frame with the body decoded as `text`.
  json relay(json frame) {
    // Sends the frame and polls for its answer with a zero wait between turns of the loop, because
    // the tunnel that must answer runs on that same loop. The frame must carry an id; without an
    // answer the result is {missing: id}.
    frame["t"] = "req";
    const int64_t id = frame["id"];
    EXPECT_TRUE(hub.tunnel().send(frame));
    std::optional<json> res;
    qzv::testing::run_until(loop, [&] {
      res = hub.tunnel().wait_res(id, std::chrono::milliseconds(0));
      return res.has_value();
    });
    if (!res) return json{{"missing", id}};
    (*res)["text"] = *crypto::base64_decode((*res)["body"].get<std::string>());
    return *res;
  }
  // The token goes under the phone's own cookie name, which is separate from the desk's session
  // cookie.
  static json phone_headers(const std::string& cookie = "") {
    json h = {{"host", "hub.example"}, {"content-type", "application/json"}, {"x-qzv-phone", "1"}};
    if (!cookie.empty()) h["cookie"] = "qzv_phone=" + cookie;
    return h;
  }
  std::optional<std::string> k_of(const std::string& user) { return manager->sync_wrap_key(user); }
};

// The whole record of a tunnel that is off with no wrapped secret stored. It is compared for
// equality, so a field added to the tunnel's info must be added here as well.
const json TUNNEL_OFF = {{"state", "off"}, {"url", ""}, {"reason", ""}, {"since", 0}, {"served", 0}, {"ready", false}};

TEST_F(PhoneRoutesTest, TheGetShowsTheInfoWithTheCodeAndTheDefaults) {
  sign_in("anna");
  const json g = get();
  EXPECT_EQ(g["running"], false);
  EXPECT_EQ(g["code"], "");
  EXPECT_EQ(g["codeExpires"], 0);
  EXPECT_EQ(g["defaultPort"], 7030);
  // Nothing has been saved yet, so the record has no port and the route shows the default in its
  // place.
  EXPECT_EQ(g["savedPort"], 7030);
  EXPECT_EQ(g["tunnel"], TUNNEL_OFF);
  // The own-page check comes first on both routes.
  for (const std::string method : {"GET", "POST"}) {
    // The body is a list, which the POST route would refuse with 422. Getting 403 here and 421
    // below shows that the page check runs before the body is looked at.
    auto cross = make_request(method, "/api/qzv/phone", "[]", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(call(std::move(cross)).status, 403) << method;
    auto foreign = make_request(method, "/api/qzv/phone", "[]", {{"Host", "evil.example"}});
    EXPECT_EQ(call(std::move(foreign)).status, 421) << method;
  }
}

TEST_F(PhoneRoutesTest, OnStartsStoresTheSeatAndKeepsTheSameAccountsPhones) {
  sign_in("anna");
  const int port = qzv::testing::loopback_port();
  const json started = on("anna", port);
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["unpaired"], 0);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["port"], port);
  EXPECT_EQ(started["code"].get<std::string>().size(), 6u);
  // The account is saved before the start and the port after it succeeded, so both are in the
  // store by now.
  EXPECT_EQ(stored(), json({{"port", port}, {"user", "anna"}}));
  EXPECT_EQ(seat.user, "anna");
  EXPECT_EQ(phone_station_fields(*server, seat, "anna"), json({{"running", true}, {"paired", false}, {"seat", true}}));
  EXPECT_EQ(phone_station_fields(*server, seat, "bob")["seat"], false);
  const std::string token = pair_phone();
  EXPECT_EQ(phone_station_fields(*server, seat, "anna")["paired"], true);
  EXPECT_EQ(get()["savedPort"], port);
  EXPECT_EQ(get()["paired"], 1);

  // Again while running: nothing changes, the running port is kept.
  const std::string code = server->new_code();
  // The route saves the port the server reports and not the one asked for, so port + 1 leaves no
  // trace in the record.
  const json again = on("anna", port + 1);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["port"], port);
  EXPECT_EQ(again["code"], code);
  EXPECT_EQ(again["unpaired"], 0);
  EXPECT_TRUE(access->valid(token));

  // Off, and on again without a port: the stored one.
  EXPECT_EQ(post({{"op", "off"}})["running"], false);
  EXPECT_EQ(on("anna")["port"], port);
  EXPECT_TRUE(access->valid(token));
}

TEST_F(PhoneRoutesTest, OnByAnotherAccountSignsEveryPhoneOff) {
  sign_in("anna");
  sign_in("bob");
  const int port = qzv::testing::loopback_port();
  on("bob", port);
  pair_phone();
  pair_phone();
  // Switching off without "forget" leaves both phones paired and bob in the seat, so the two are
  // still there for the next account's switch-on to sign off.
  post({{"op", "off"}}, "bob");
  const json taken = on("anna", port);
  EXPECT_EQ(taken["ok"], true);
  EXPECT_EQ(taken["unpaired"], 2);
  EXPECT_EQ(taken["paired"], 0);
  EXPECT_EQ(seat.user, "anna");
  EXPECT_EQ(stored()["user"], "anna");
}

TEST_F(PhoneRoutesTest, FailedStartsAnswerOkFalseAndKeepTheStoredPort) {
  sign_in("anna");
  const int port = qzv::testing::loopback_port();
  on("anna", port);
  post({{"op", "off"}});
  sign_in("bob");
  // switch_on moves the seat and saves the account before it tries the port, so a failed start
  // still hands the phones over.
  const json low = on("bob", 80);
  EXPECT_EQ(low["ok"], false);
  EXPECT_EQ(low["error"], "port 80 is out of range - allowed is 1024 to 65535");
  EXPECT_EQ(low["running"], false);
  EXPECT_FALSE(low.contains("code"));
  // The seat changed all the same; the port did not.
  EXPECT_EQ(stored(), json({{"port", port}, {"user", "bob"}}));
  EXPECT_EQ(seat.user, "bob");
  // One value for each way to be bad: text with other characters than digits, a fraction, a
  // boolean and a list. The server still holds the error about port 80 here, but a bad port is
  // answered with its own text and not with that one.
  for (const json& bad : {json("abc"), json(7030.5), json(true), json::array()}) {
    const json r = on("bob", bad);
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_EQ(r["error"], "the port must be a whole number") << bad;
  }
  const json busy_text = [&] {
    // The acceptor occupies the port until the lambda returns. The port goes in as text, which
    // also covers the reading of digits from a string.
    asio::ip::tcp::acceptor holder(loop, {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    return on("bob", std::to_string(port));
  }();
  EXPECT_EQ(busy_text["ok"], false);
  // rfind from position 0 tests for a prefix. The rest in the parentheses is left open.
  EXPECT_EQ(busy_text["error"].get<std::string>().rfind("port " + std::to_string(port) + " is busy (", 0), 0u);
  EXPECT_EQ(get("bob")["savedPort"], port);
}

TEST_F(PhoneRoutesTest, CodeForgetOffAndUnknownOperations) {
  sign_in("anna");
  const json off_code = post({{"op", "code"}});
  EXPECT_EQ(off_code["ok"], false);
  EXPECT_EQ(off_code["error"], "the phone access is off");

  on("anna", qzv::testing::loopback_port());
  const std::string first = server->info(true)["code"];
  // Blanks and capitals do not matter: the operation is stripped and lowered before it is
  // compared.
  const json rolled = post({{"op", " CODE "}});
  EXPECT_EQ(rolled["ok"], true);
  EXPECT_EQ(rolled["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(access->code(), rolled["code"]);
  pair_phone();
  server->new_code();
  pair_phone();
  const json stopped = post({{"op", "off"}, {"forget", true}});
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["paired"], 0);
  EXPECT_EQ(stopped["tunnel"], TUNNEL_OFF);
  EXPECT_FALSE(stopped.contains("code"));

  on("anna");
  pair_phone();
  // A 0 counts as false, so this switch-off forgets nobody and the next operation still finds one
  // phone to forget.
  post({{"op", "off"}, {"forget", 0}});
  const json forgot = post({{"op", "forget"}});
  EXPECT_EQ(forgot["ok"], true);
  EXPECT_EQ(forgot["forgot"], 1);
  EXPECT_EQ(forgot["paired"], 0);

  // A null here means the body carries no "op" at all, which the route reads as empty text and
  // refuses like an unknown name.
  for (const auto& [op, detail] : std::vector<std::pair<json, std::string>>{
           {"restart", "unknown op 'restart'"}, {nullptr, "unknown op ''"}}) {
    json body = json::object();
    if (!op.is_null()) body["op"] = op;
    Response r = post_raw(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"detail", detail}}).dump());
  }
  EXPECT_EQ(call(make_request("POST", "/api/qzv/phone", "[1]", fields("anna"))).status, 422);
}

TEST_F(PhoneRoutesTest, SignOutAndAnotherAccountsSignInStopThePhoneButKeepItsPhones) {
  sign_in("anna");
  on("anna", qzv::testing::loopback_port());
  const std::string token = pair_phone();
  Response out = call(make_request("POST", "/api/qzv/logout", "", fields("anna")));
  ASSERT_EQ(out.status, 200);
  sign_in("anna");
  EXPECT_EQ(get()["running"], false);
  EXPECT_EQ(get()["tunnel"]["state"], "off");
  EXPECT_TRUE(access->valid(token));

  // A sign-in of the same account over itself stops nothing.
  on("anna");
  sign_in("anna");
  EXPECT_EQ(get()["running"], true);
  // Another account's sign-in does.
  sign_in("bob");
  EXPECT_EQ(get("bob")["running"], false);
  EXPECT_TRUE(access->valid(token));
  // The seat still names anna, since stopping the phone does not clear it. So bob counts as
  // another account and her one phone is signed off.
  EXPECT_EQ(on("bob")["unpaired"], 1);
}

TEST_F(PhoneRoutesTest, PhonesPairedBeforeARestartStayWithTheirAccount) {
  sign_in("anna");
  on("anna", qzv::testing::loopback_port());
  const std::string token = pair_phone();
  make_phone();  // the seat in memory is gone, the record stays
  EXPECT_TRUE(seat.user.empty());
  EXPECT_TRUE(access->valid(token));
  // With the seat empty the caller is compared with the stored account. If switch_on looked at the
  // seat alone, anna's own phone would be signed off here.
  EXPECT_EQ(on("anna")["unpaired"], 0);
  EXPECT_TRUE(access->valid(token));
  make_phone();
  sign_in("bob");
  EXPECT_EQ(on("bob")["unpaired"], 1);
}

// ---- the tunnel switch ------------------------------------------------------------------

TEST_F(PhoneRoutesTest, TheTunnelSwitchRefusesWithoutThePhoneAccessAnotherAccountAndAWrongPassword) {
  sign_in("bob");
  sign_in("anna");  // the password is checked against the last online sign-in's proof
  // The password is right, but the state is checked before any password is used, so the refusal is
  // about the phone access and asks for nothing.
  const json off = tunnel_on("anna", "pw-anna");
  EXPECT_EQ(off["ok"], false);
  EXPECT_EQ(off["error"], "switch the phone access on first");
  EXPECT_EQ(off["state"], "off");
  EXPECT_EQ(off["ready"], false);

  on("anna", qzv::testing::loopback_port());
  // This refusal carries no needPassword, because no password would let an account without the
  // seat go on.
  const json other = tunnel_on("bob", "pw-bob");
  EXPECT_EQ(other["ok"], false);
  EXPECT_EQ(other["error"], "the tunnel can be switched by the account that switched phone access on only");
  EXPECT_FALSE(other.contains("needPassword"));

  for (const auto& [password, error] : std::vector<std::pair<std::string, std::string>>{
           {"nope", "Wrong account password."}, {"", "Enter your account password."}}) {
    const json r = tunnel_on("anna", password);
    EXPECT_EQ(r["ok"], false) << password;
    EXPECT_EQ(r["error"], error);
    EXPECT_EQ(r["needPassword"], true);
    EXPECT_EQ(r["state"], "off");
  }
  // Both bad passwords were turned down before a key request reached the hub.
  EXPECT_EQ(hub.count("tunnel/key"), 0u);
  EXPECT_EQ(store->get_kv(TUNNEL_KEY, nullptr), nullptr);
  EXPECT_FALSE(tun->running());
}

TEST_F(PhoneRoutesTest, TheTunnelSignsInWithItsProofAndKeepsItsSecretWrapped) {
  tunnel_up();
  const auto hellos = hub.tunnel().hellos();
  ASSERT_EQ(hellos.size(), 1u);
  const json& hello = hellos[0].frame;
  EXPECT_TRUE(hellos[0].proof_ok);
  // The keys are compared in the order they were sent. "ver" stands last because tunnel_login adds
  // it after the proof has come back.
  std::vector<std::string> keys;
  for (const auto& [k, v] : hello.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "user", "nonce", "proof", "ver"}));
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["user"], "anna");
  EXPECT_EQ(hello["ver"], "v-test");
  const json shown = get()["tunnel"];
  EXPECT_EQ(shown["state"], "up");
  EXPECT_EQ(shown["url"], "https://hub.example/p/anna");
  EXPECT_EQ(shown["reason"], "");
  EXPECT_GT(shown["since"].get<int64_t>(), 1700000000000);
  EXPECT_EQ(shown["served"], 0);
  EXPECT_EQ(shown["ready"], true);

  // Stored wrapped under anna's K, never in the clear.
  const json kept = store->get_kv(TUNNEL_KEY, nullptr);
  EXPECT_TRUE(tunnel::is_wrapped(kept)) << kept;
  EXPECT_EQ(json_out::compact(kept).find(hub.tunnel_secret()), std::string::npos);
  ASSERT_TRUE(k_of("anna"));
  EXPECT_EQ(tunnel::unwrap_secret(kept, *k_of("anna")), hub.tunnel_secret());

  // A later switch-on asks no password; fresh asks the hub again and replaces it.
  EXPECT_EQ(tunnel_off()["state"], "off");
  // The desk shows "off" at once, while the hub notices the closed connection only as the loop
  // runs on. Waiting here keeps the old connection apart from the next one.
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return !hub.tunnel().connected(); }));
  // The start answers before the connection is made, hence "connecting". The key count stays at 1
  // because the stored secret was opened with the account's wrap key.
  const json again = tunnel_on("anna");
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["state"], "connecting");
  EXPECT_EQ(hub.count("tunnel/key"), 1u);
  ASSERT_TRUE(until_state("up"));
  hub.set_tunnel_secret(qzv::testing::fake_b64url(std::string(32, '\x09')));
  // fresh passes over the stored secret even though it could be opened, so the password is needed
  // again and the new secret overwrites the old.
  EXPECT_EQ(tunnel_on("anna", "pw-anna", true)["ok"], true);
  EXPECT_EQ(hub.count("tunnel/key"), 2u);
  EXPECT_EQ(hub.last("tunnel/key")->json_body["fresh"], true);
  EXPECT_EQ(tunnel::unwrap_secret(store->get_kv(TUNNEL_KEY, nullptr), *k_of("anna")), hub.tunnel_secret());

  // "off" stops the tunnel, then the phone server.
  const json stopped = post({{"op", "off"}});
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["tunnel"]["state"], "off");
  // Stopping clears the secret in the clear but leaves the stored one, so the tunnel still counts
  // as ready.
  EXPECT_EQ(stopped["tunnel"]["ready"], true);
  EXPECT_FALSE(tun->running());
  EXPECT_TRUE(qzv::testing::run_until(loop, [&] { return !hub.tunnel().connected(); }));
}

TEST_F(PhoneRoutesTest, AfterARestartTheTunnelNeedsTheSeatsSignInAndNotThePassword) {
  tunnel_up();
  // A restart: the sign-in manager (with its sessions and keys) and the phone parts anew.
  run_task(loop, tun->stop());
  // The old sign-in routes still hold the former manager's address, so no request may be made
  // until make_phone() has wired new ones.
  manager = std::make_unique<auth::AuthManager>(settings, dir.path());
  sessions.clear();
  make_phone();
  sign_in("anna");
  EXPECT_EQ(get()["tunnel"]["ready"], true);
  on("anna");
  const json back = tunnel_on("anna");
  EXPECT_EQ(back["ok"], true) << back;
  EXPECT_EQ(hub.count("tunnel/key"), 1u);
  ASSERT_TRUE(until_state("up"));

  // Without the seat's K the stored secret counts as none.
  tunnel_off();
  // Without the wrap key the stored secret cannot be opened, and since no password was sent
  // either, the switch ends by asking for one.
  manager->forget_sync_wrap("anna");
  const json ask = tunnel_on("anna");
  EXPECT_EQ(ask["ok"], false);
  EXPECT_EQ(ask["needPassword"], true);
  tunnel_off();

  // Another account cannot sign the tunnel in with anna's secret.
  sign_in("bob");
  on("bob");
  // The store still holds anna's secret, which bob's wrap key does not open. His password fetches
  // one of his own, and that replaces hers in the store.
  const json bob = tunnel_on("bob");
  EXPECT_EQ(bob["needPassword"], true);
  EXPECT_EQ(tunnel_on("bob", "pw-bob")["ok"], true);
  const json kept = store->get_kv(TUNNEL_KEY, nullptr);
  ASSERT_TRUE(k_of("bob"));
  EXPECT_TRUE(tunnel::unwrap_secret(kept, *k_of("bob")));
  ASSERT_TRUE(until_state("up"));
  EXPECT_EQ(hub.tunnel().hellos().back().frame["user"], "bob");
}

TEST_F(PhoneRoutesTest, AStoredSecretOfAnotherFormCountsAsNone) {
  sign_in("anna");
  // The right secret in a form that is not the wrapped one. make_phone() then reads it in, and it
  // neither counts as ready nor spares the password.
  store->set_kv(TUNNEL_KEY, json{{"key", hub.tunnel_secret()}});
  make_phone();
  EXPECT_EQ(get()["tunnel"]["ready"], false);
  on("anna", qzv::testing::loopback_port());
  EXPECT_EQ(tunnel_on("anna")["needPassword"], true);
  EXPECT_EQ(tunnel_on("anna", "pw-anna")["ok"], true);
  EXPECT_TRUE(tunnel::is_wrapped(store->get_kv(TUNNEL_KEY, nullptr)));
}

TEST_F(PhoneRoutesTest, SignOutAndAnotherAccountsSignInLeaveTheTunnelOff) {
  tunnel_up();
  sign_in("bob");
  EXPECT_EQ(get("bob")["tunnel"]["state"], "off");
  EXPECT_EQ(get("bob")["running"], false);
  EXPECT_TRUE(qzv::testing::run_until(loop, [&] { return !hub.tunnel().connected(); }));

  sign_in("anna");
  // No port and no password are needed from here on: the record has the one, and the wrapped
  // secret makes up for the other.
  on("anna");
  ASSERT_EQ(tunnel_on("anna")["ok"], true);
  ASSERT_TRUE(until_state("up"));
  ASSERT_EQ(call(make_request("POST", "/api/qzv/logout", "", fields("anna"))).status, 200);
  sign_in("anna");
  EXPECT_EQ(get()["tunnel"]["state"], "off");
  EXPECT_EQ(get()["running"], false);
}

// The switch waits for the hub's key; whatever moves meanwhile (an "off", a
// sign-out, another account taking the seat, an off and on again) makes it
// start nothing: no hello reaches the hub, the tunnel is off, and the desk shows
// what the tunnel is. The fetched secret is kept only for an account still
// signed in and seated.
TEST_F(PhoneRoutesTest, ATunnelSwitchThatWaitedForTheHubStartsNothingWhenTheStateMovedMeanwhile) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::string viewer;  // who looks at the desk afterwards
    std::string error;
    // Whether the fetched secret ends up stored. It does when the account still has both its
    // session and the seat after the wait, even though the tunnel itself is not started.
    bool kept;
  };
  // The expected errors follow the order of the checks: is the phone access running, does the
  // caller hold the seat, did anything move. After the sign-out the first check already fails, and
  // only "off and on again" gets as far as the last.
  const std::vector<Case> cases = {
      {"off", [&] { post({{"op", "off"}}); }, "anna", "switch the phone access on first", true},
      {"sign-out",
       [&] { ASSERT_EQ(call(make_request("POST", "/api/qzv/logout", "", fields("anna"))).status, 200); }, "bob",
       "switch the phone access on first", false},
      {"another account",
       [&] {
         sign_in("bob");
         ASSERT_EQ(on("bob")["ok"], true);
       },
       "bob", "the tunnel can be switched by the account that switched phone access on only", false},
      {"off and on again",
       [&] {
         post({{"op", "off"}});
         ASSERT_EQ(on("anna")["ok"], true);
       },
       "anna", "the phone access was switched meanwhile - switch the tunnel on again", true},
  };
  const int port = qzv::testing::loopback_port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A secret left by the case before would open with anna's wrap key, and the switch would then
    // start without waiting for the hub.
    store->set_kv(TUNNEL_KEY, nullptr);
    make_phone();
    hub.tunnel().clear();
    // bob signs in first so that he has a session for the cases that need him. anna comes last,
    // because her sign-in stops whatever another account had running.
    sign_in("bob");
    sign_in("anna");
    ASSERT_EQ(on("anna", port)["ok"], true);
    hold_key = true;
    http::Request req = make_request("POST", "/api/qzv/phone",
                                     json{{"op", "tunnel"}, {"on", true}, {"password", "pw-anna"}}.dump(), fields("anna"));
    // Spawned and not sent through call(), which would run until the answer is there. This request
    // has to stay suspended while the test sends others.
    auto answer = asio::co_spawn(loop, router->handle(req), asio::use_future);
    ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return key_waiting; }));
    c.meanwhile();
    release_key();
    // get() on an unfinished future would block the one thread that runs the loop, so the future
    // is polled until it is ready.
    ASSERT_TRUE(qzv::testing::run_until(
        loop, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const json out = json_out::parse(answer.get().body);
    EXPECT_EQ(out["ok"], false) << out;
    EXPECT_EQ(out["error"], c.error);
    // The hub did accept the password, so the desk must not ask for it again.
    EXPECT_FALSE(out.contains("needPassword"));
    EXPECT_EQ(out["state"], "off");
    // Give a wrongly started tunnel every chance to dial out.
    qzv::testing::run_until(loop, [&] { return hub.tunnel().connections() > 0; }, 300);
    EXPECT_FALSE(tun->running());
    EXPECT_EQ(hub.tunnel().connections(), 0u);
    EXPECT_TRUE(hub.tunnel().hellos().empty());
    const json view = get(c.viewer);
    EXPECT_EQ(view["tunnel"]["state"], "off");
    EXPECT_EQ(view["tunnel"]["state"], tun->info()["state"]);
    EXPECT_EQ(view["running"], server->running());
    EXPECT_EQ(view["tunnel"]["ready"], c.kept);
    const json stored_secret = store->get_kv(TUNNEL_KEY, nullptr);
    EXPECT_EQ(tunnel::is_wrapped(stored_secret), c.kept) << stored_secret;
    if (c.kept) {
      ASSERT_TRUE(k_of("anna"));
      EXPECT_EQ(tunnel::unwrap_secret(stored_secret, *k_of("anna")), hub.tunnel_secret());
    }
  }
}

TEST_F(PhoneRoutesTest, AnotherAccountTakingTheSeatEndsTheOpenTunnel) {
  // bob signs in before the tunnel is up, as his sign-in afterwards would stop it by itself. This
  // way it is his switch-on that has to end it.
  sign_in("bob");
  tunnel_up();
  const json taken = on("bob");
  EXPECT_EQ(taken["ok"], true);
  EXPECT_EQ(seat.user, "bob");
  EXPECT_FALSE(tun->running());
  EXPECT_EQ(get("bob")["tunnel"]["state"], "off");
  EXPECT_TRUE(qzv::testing::run_until(loop, [&] { return !hub.tunnel().connected(); }));
  // Nothing of anna's reaches bob's phone access through the hub.
  EXPECT_FALSE(hub.tunnel().send({{"t", "req"}, {"id", 1}, {"path", "/api/me"}}));
  // The same account switching on again keeps its tunnel.
  sign_in("bob");
  ASSERT_EQ(on("bob")["ok"], true);
  ASSERT_EQ(tunnel_on("bob", "pw-bob")["ok"], true);
  ASSERT_TRUE(until_state("up"));
  // The caller already holds the seat, so switch_on skips the stop and the running tunnel is left
  // alone.
  EXPECT_EQ(on("bob")["ok"], true);
  EXPECT_TRUE(tun->running());
}

// ---- relayed requests --------------------------------------------------------------------

TEST_F(PhoneRoutesTest, RelayedRequestsReachThePhoneApplicationMarked) {
  tunnel_up();
  // Frames that are not JSON or not requests are passed over.
  ASSERT_TRUE(hub.tunnel().send_text("not json {"));
  ASSERT_TRUE(hub.tunnel().send({{"t", "ping"}, {"id", 6}}));
  ASSERT_TRUE(hub.tunnel().send_text("[1, 2]"));
  // The path comes without its leading slash and reaches the same route all the same.
  const json me = relay({{"id", 7}, {"method", "GET"}, {"path", "api/me"}, {"headers", {{"host", "hub.example"}}},
                         {"ip", "10.0.0.9"}});
  EXPECT_EQ(me["t"], "res");
  EXPECT_EQ(me["id"], 7);
  EXPECT_EQ(me["status"], 200);
  EXPECT_EQ(me["text"], "{\"paired\":false,\"version\":\"\"}");
  for (const auto& [name, value] : me["headers"].items()) EXPECT_EQ(name, pyfmt::lower_ascii(name));
  EXPECT_EQ(me["headers"]["x-frame-options"], "DENY");

  // Pairing failures lock only the phone's own address (its line break as "?").
  const std::string code = access->code();
  // Picks a code that surely differs from the real one, even when that happens to be all zeros.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  auto pair = [&](int64_t id, const std::string& with, const std::string& ip) {
    return relay({{"id", id}, {"method", "POST"}, {"path", "/api/pair"}, {"headers", phone_headers()},
                  {"body", crypto::base64_encode(json{{"code", with}}.dump())}, {"ip", ip}});
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pair(100 + i, wrong, "10.0.0.9\nX")["status"], 403);
  // Five wrong codes have locked this address, so even the right code is refused. The next address
  // can use the same code at once.
  EXPECT_EQ(pair(110, code, "10.0.0.9\nX")["status"], 429);
  EXPECT_GT(access->locked_for("10.0.0.9?X"), 0);
  EXPECT_EQ(access->locked_for("10.0.0.8"), 0);
  const json paired = pair(111, code, "10.0.0.8");
  EXPECT_EQ(paired["status"], 200);
  const std::string cookie = paired["headers"]["set-cookie"];
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  const std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);

  const json snap = relay({{"id", 8}, {"path", "/api/snap"}, {"query", "symbol=MNQ"}, {"headers", phone_headers(token)}});
  EXPECT_EQ(snap["status"], 200);
  EXPECT_EQ(snap["text"], "{\"symbol\":\"MNQ\"}");
  // The requests answered so far: one for api/me, five wrong codes, one refused by the lock, one
  // pairing and one snapshot, which makes 9. The three frames passed over at the start do not
  // count.
  EXPECT_EQ(tun->info()["served"], 9);
  EXPECT_FALSE(hub.tunnel().wait_res(6, std::chrono::milliseconds(0)));

  // With the phone server off every request gets 503 and the tunnel stays up.
  run_task(loop, server->stop());
  const json off = relay({{"id", 9}, {"path", "/api/me"}});
  EXPECT_EQ(off["status"], 503);
  EXPECT_EQ(off["text"], "{\"detail\":\"the phone access is switched off\"}");
  EXPECT_EQ(tun->info()["state"], "up");
}

TEST_F(PhoneRoutesTest, StoppingWhileARequestRunsIsOffAtOnceAndDropsItsAnswer) {
  // Slows the tunnel's clock so that its own time limits stay well beyond the 120 ms snapshot.
  ms_per_s = 40;
  tunnel_up();
  const std::string token = pair_phone();
  snap_ms["SLOW"] = 120;
  ASSERT_TRUE(hub.tunnel().send({{"t", "req"}, {"id", 21}, {"path", "/api/snap"}, {"query", "symbol=SLOW"},
                                 {"headers", phone_headers(token)}}));
  // Without this wait the stop could come before the request has begun, and there would be no
  // answer to drop.
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return tun->works_running() == 1; }));
  const json off = tunnel_off();
  EXPECT_EQ(off["state"], "off");
  EXPECT_EQ(off["url"], "");
  EXPECT_EQ(off["since"], 0);
  // The snapshot runs to its end after the stop. The 50 ms that follow give a late answer time to
  // reach the hub before the test checks that none came.
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return tun->works_running() == 0; }));
  qzv::testing::run_until(loop, [] { return false; }, 50);
  EXPECT_FALSE(hub.tunnel().wait_res(21, std::chrono::milliseconds(0)));
}

TEST_F(PhoneRoutesTest, RelayedRequestsRunSideBySide) {
  ms_per_s = 40;  // a time-out of 1 s, far beyond both requests
  tunnel_up();
  const std::string token = pair_phone();
  snap_ms["SLOW"] = 120;
  snap_ms["FAST"] = 10;
  // The slow request goes first. Handled one after the other they would be answered as 31, 32, so
  // the reverse order shows that they overlap.
  for (const auto& [id, symbol] : std::vector<std::pair<int, std::string>>{{31, "SLOW"}, {32, "FAST"}})
    ASSERT_TRUE(hub.tunnel().send({{"t", "req"}, {"id", id}, {"path", "/api/snap"}, {"query", "symbol=" + symbol},
                                   {"headers", phone_headers(token)}}));
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return hub.tunnel().res_order().size() == 2; }));
  EXPECT_EQ(hub.tunnel().res_order(), (std::vector<int64_t>{32, 31}));
}

// ---- tunnel failures -------------------------------------------------------------------

TEST_F(PhoneRoutesTest, TunnelFailuresShowTheirReasonAndRetryWithGrowingWaits) {
  sign_in("anna");
  on("anna", qzv::testing::loopback_port());
  // Each round starts from a stopped tunnel and an empty list of waits, so the prepared hub answer
  // meets a new connection and waits.front() is the first wait of that round.
  auto reason_of = [&](const std::function<void()>& arrange) {
    tunnel_off();
    waits.clear();
    arrange();
    EXPECT_EQ(tunnel_on("anna", "pw-anna")["ok"], true);
    EXPECT_TRUE(until_state("error"));
    return tun->info()["reason"].get<std::string>();
  };
  EXPECT_EQ(reason_of([&] { hub.tunnel().answer_first({{"t", "error"}, {"error", "account disabled"}}); }),
            "account disabled");
  EXPECT_EQ(reason_of([&] { hub.tunnel().answer_first({{"t", "nope"}}); }), "refused");
  EXPECT_EQ(reason_of([&] { hub.tunnel().answer_nothing(); }), "no first frame within 20 s");
  // The first wait of the round is the time limit for the hub's first frame, in unscaled seconds.
  EXPECT_EQ(waits.front(), 20.0);
  EXPECT_EQ(reason_of([&] { hub_address = [] { return std::string("http://hub.example"); }; }),
            "the hub address must use https");

  // No address: the waits grow from 3 s to 120 s.
  ms_per_s = 0.2;
  EXPECT_EQ(reason_of([&] { hub_address = [] { return std::string("hub.example"); }; }), "no hub address");
  // At 0.2 ms per second the nine waits, 549 s in all, take about 110 ms. More may have been noted
  // by the time the loop stops, so only the first nine are compared. After 96 doubling would give
  // 192, which is held at 120.
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return waits.size() >= 9; }));
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 9),
            (std::vector<double>{3, 6, 12, 24, 48, 96, 120, 120, 120}));
  EXPECT_EQ(tun->info()["state"], "error");
  EXPECT_EQ(tun->info()["url"], "");
  EXPECT_EQ(tunnel_off()["state"], "off");
}

TEST_F(PhoneRoutesTest, OverWssWithTheTestCaABrokenConnectionReconnects) {
  qzv::testing::TestCa ca;
  qzv::testing::ScopedSeam seam;
  seam->trust_pem(ca.pem());
  // The certificate names the host in the address, and the mapping below leads that name to the
  // local listener. TLS has to start first, as the mapping needs its port.
  hub.tunnel().start_tls(ca.issue({"hub.example"}));
  seam->map_host("hub.example", "127.0.0.1", hub.tunnel().tls_port());
  hub_address = [] { return std::string("https://hub.example/qzv/"); };
  tunnel_up();
  EXPECT_EQ(relay({{"id", 1}, {"path", "/api/me"}})["status"], 200);

  hub.tunnel().drop();
  ASSERT_TRUE(until_state("error"));
  EXPECT_NE(tun->info()["reason"], "");
  // Nobody switches anything on in between: the tunnel dials again by itself, and the second
  // connection at the hub proves that "up" is not left over from the first.
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return hub.tunnel().connections() == 2 && tun->info()["state"] == "up"; }));
  EXPECT_EQ(relay({{"id", 2}, {"path", "/api/me"}})["status"], 200);
}

}  // namespace
}  // namespace qzv::routes_phone
