#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "analytics/options_flow_fixtures.hpp"
#include "analytics/options_flow_service.hpp"
#include "core/config.hpp"
#include "testing/fake_cboe.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace qzv::options_flow {
namespace {

namespace asio = boost::asio;
using fixtures::Opt;
using testing::FakeCboe;

// Option symbols carry the root, the expiry as yymmdd, C or P, and the strike times 1000 in eight
// digits: 05100000 is strike 5100.
constexpr const char* X1 = "SPXW260320C05100000";
constexpr const char* X2 = "SPXW260320P04900000";
constexpr const char* X3 = "SPXW260320C05200000";
constexpr const char* X4 = "SPXW260320C05000000";
// A host outside the two Cboe names. The fake holds a certificate for it and the seam maps it, so
// a wrongly followed redirect would show up as a recorded request.
constexpr const char* THIRD_HOST = "evil.example.com";
const std::string SPX_PATH = "/api/global/delayed_quotes/options/_SPX.json";

constexpr int64_t MON_1000 = 1772463600000;  // 2026-03-02 10:00 New York
// 10:15:20 New York, 920 s after MON_1000 and equal to the harness's starting clock.
constexpr int64_t FETCHED_A = 1772464520000;

// The two times use different zones: ts is Cboe's stamp in UTC, index_time is New York local. In
// chain_a 15:00:02 is 10:00:02 in New York, about 15 minutes after the index time of 09:45.
std::string answer(const std::string& ts, const std::string& index_time, const std::vector<Opt>& opts) {
  return fixtures::answer_of(fixtures::objects_of(opts), ts, index_time);
}
// The baseline of the trade test. After the symbol come open interest, a volatility, day volume,
// bid, ask, last price and the last trade's time.
std::string chain_a() {
  return answer("2026-03-02 15:00:02", "2026-03-02T09:45:00",
                {{X1, 2000, 0.14, 1000, 18.0, 20.0, 19.0, "2026-03-02T09:40:00"},
                 {X2, 1800, 0.18, 300, 9.0, 11.0, 10.5, "2026-03-02T09:30:00"},
                 {X3, 500, 0.13, 50, 2.0, 2.5, 2.2, "2026-03-02T09:35:00"}});
}
// Compared with chain_a, X1 gains 500 contracts and X2 gains 2000, X3's volume falls from 50 to
// 40, and X4 appears for the first time. X2's last trade time stays at 09:30, before the previous
// index time.
std::string chain_b() {
  return answer("2026-03-02 15:15:02", "2026-03-02T10:00:00",
                {{X1, 2000, 0.14, 1500, 18.0, 20.0, 20.0, "2026-03-02T09:58:00"},
                 {X2, 1800, 0.18, 2300, 9.0, 11.0, 10.5, "2026-03-02T09:30:00"},
                 {X3, 500, 0.13, 40, 2.0, 2.5, 2.2, "2026-03-02T09:35:00"},
                 {X4, 1000, 0.15, 100, 60.0, 61.0, 60.5, "2026-03-02T09:59:30"}});
}
// The next day's open interest, which decides the verdicts: X1 goes from 2000 to 2250, X2 from
// 1800 to 800. Only the Cboe stamp varies, so a test can make it disagree with the index day.
std::string chain_c(const std::string& cboe_time) {
  return answer(cboe_time, "2026-03-03T10:00:00",
                {{X1, 2250, 0.14, 10, 18.0, 20.0, 19.0, ""}, {X2, 800, 0.18, 10, 9.0, 11.0, 10.0, ""}});
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  // The future carries the result or the exception out of the coroutine, and get() below rethrows
  // it in the test.
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  // There is no deadline here: a coroutine that never finishes hangs the test. Use run_until where
  // a wait may fail.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // While the coroutine waits for another thread the context can run out of handlers and stop. A
    // stopped context runs nothing until it is restarted.
    if (io.stopped()) io.restart();
    // The short slice lets the loop look at the future again even when no handler arrives.
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return f.get();
}

// Gives up silently after max_ms, so callers must check the condition again afterwards. The
// predicate runs on the test thread between handlers and may read state that other threads change,
// provided that state is locked or atomic.
void run_until(asio::io_context& io, const std::function<bool()>& done, int max_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

testing::TestCa& test_ca() {
  // Built on first use and shared by all harnesses of the process, so the certificate the fake
  // shows and the authority the seam accepts always belong together.
  static testing::TestCa ca;
  return ca;
}

// The fake answers for both Cboe hosts and a foreign one; the seam sends their
// connections to it and trusts the test CA, as the test build of the station does.
struct Harness {
  // Members are destroyed in reverse order, so the directory, declared first, goes last, after the
  // service and the store that have their file in it.
  testing::TempDir dir{"optsvc"};
  FakeCboe fake{test_ca().issue({std::string(CBOE_HOST), std::string(CBOE_HOST_2), THIRD_HOST})};
  testing::ScopedSeam seam;
  asio::io_context io;
  // Runs only the transfers. Parsing and storing use the service's own thread, which this pool's
  // join does not cover.
  asio::thread_pool pool{2};
  std::atomic<int64_t> clock{MON_1000 + 920'000};
  std::atomic<bool> consent{true};
  std::mutex settings_mu;
  json settings = json::object();
  std::shared_ptr<OptionsStore> store;
  std::unique_ptr<OptionsService> svc;

  // before_parse runs in the processing thread just before a body is read, and timeout_s limits
  // one download. The callbacks below capture this, so the harness must stay where it was built.
  explicit Harness(std::function<void()> before_parse = {}, double timeout_s = 10) {
    store = std::make_shared<OptionsStore>((dir / "options.sqlite").string());
    OptionsServiceConfig c;
    c.setting = [this](std::string_view k) -> json {
      // The service may read settings from a thread other than the one calling set(), hence the
      // lock. A missing key gives null, the same as a key set to null.
      std::lock_guard lock(settings_mu);
      const std::string key(k);
      return settings.contains(key) ? settings[key] : json(nullptr);
    };
    c.consent = [this] { return consent.load(); };
    c.store = store;
    c.clock = [this] { return clock.load(); };
    c.pool = &pool;
    seam->trust_pem(test_ca().pem());
    // The foreign host is mapped as well, so a test that finds no request for it proves the
    // service refused the target, not that the name failed to resolve.
    for (const std::string& h : {std::string(CBOE_HOST), std::string(CBOE_HOST_2), std::string(THIRD_HOST)})
      seam->map_host(h, "127.0.0.1", fake.port());
    c.download_timeout_s = timeout_s;
    c.before_parse = std::move(before_parse);
    svc = std::make_unique<OptionsService>(std::move(c));
  }
  ~Harness() {
    // Closing needs the event loop, so it is pumped here while io still exists. A test that resets
    // svc skips this; one that has already called aclose makes this the second call, which must be
    // harmless.
    if (svc) run(io, svc->aclose());
    pool.join();
  }
  void set(const std::string& k, json v) {
    std::lock_guard lock(settings_mu);
    settings[k] = std::move(v);
  }
  // Polls a key directly, without the loop and without asking whether it is due.
  std::string poll(const std::string& key = "_SPX") { return run(io, svc->poll(key)); }
  // state() is keyed by the index label such as SPX, while poll() takes the Cboe key such as _SPX.
  std::string error(const std::string& label = "SPX") { return svc->state()["underlyings"][label]["error"]; }
};

// ---------------------------------------------------------------------------

TEST(OptionsService, SettingsDemandAndSchedule) {
  Harness h;
  EXPECT_EQ(h.svc->interval_min(), 15);
  // 2,100,000 ms is 35 minutes, read while the interval has its default of 15.
  EXPECT_EQ(h.svc->max_window_ms(), 2'100'000);
  h.set("gex_poll_minutes", 1);
  // Numbers outside 5 to 60 are pulled to the nearer limit, so 1 becomes 5 and 90 becomes 60. Text
  // falls back to 15, and 7.9 is cut to 7, not rounded.
  EXPECT_EQ(h.svc->interval_min(), 5);
  h.set("gex_poll_minutes", 90);
  EXPECT_EQ(h.svc->interval_min(), 60);
  h.set("gex_poll_minutes", "x");
  EXPECT_EQ(h.svc->interval_min(), 15);
  h.set("gex_poll_minutes", 7.9);
  EXPECT_EQ(h.svc->interval_min(), 7);
  h.set("gex_poll_minutes", nullptr);

  // GC has no index chain behind it, so the call reports false and marks nothing.
  EXPECT_FALSE(h.svc->note_demand("GC"));
  EXPECT_EQ(h.svc->state()["underlyings"]["SPX"]["demand"], false);
  // Without demand there is no next time at all, whatever the clock says.
  EXPECT_FALSE(h.svc->next_at("_SPX", MON_1000));
  // The root is trimmed and matched without regard to case, and MES raises demand for SPX, the
  // index it shares with ES.
  EXPECT_TRUE(h.svc->note_demand(" mes "));
  EXPECT_EQ(h.svc->state()["underlyings"]["SPX"]["demand"], true);
  EXPECT_EQ(h.svc->state()["underlyings"]["NDX"]["demand"], false);

  // Inside the window, never attempted: now.
  h.clock = MON_1000;
  // Demand is kept with the time it was noted and judged against now, so the test notes it again
  // after each move of the clock.
  h.svc->note_demand("ES");
  EXPECT_EQ(h.svc->next_at("_SPX", MON_1000), MON_1000);
  EXPECT_EQ(h.svc->due(MON_1000), std::vector<std::string>{"_SPX"});

  // Saturday noon with nothing stored: at once.
  const int64_t sat_noon = ny_ms({2026, 2, 28}, 12, 0);
  h.clock = sat_noon;
  h.svc->note_demand("ES");
  // The weekend does not delay the first download: with an empty store there is nothing to show
  // until it has run.
  EXPECT_EQ(h.svc->next_at("_SPX", sat_noon), sat_noon);

  // A restarted service after 18:00 on a day fetched at 17:20: the next 08:00.
  h.store->save_poll("_SPX", parse_chain(fixtures::fixture_a(), "_SPX"), GexSummary{}, 1772490000000, {}, {}, {});
  const int64_t mon_1800 = 1772492400000;
  h.clock = mon_1800;
  h.svc->note_demand("ES");
  // 1772542800000 is Tuesday 3 March, 08:00 New York, 14 hours after the time asked.
  EXPECT_EQ(h.svc->next_at("_SPX", mon_1800), 1772542800000);

  h.svc->forget_demand();
  // The stored snapshot does not keep a key scheduled; only demand does.
  for (const auto& u : UNDERLYINGS) EXPECT_FALSE(h.svc->next_at(u.key, mon_1800));
  EXPECT_EQ(h.svc->state()["underlyings"]["SPX"]["demand"], false);
}

TEST(OptionsService, ScheduleAfterAttemptsAndConfirmedAnswers) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  // 09:50 attempt, asked at 10:00: 10:05.
  h.clock = MON_1000 - 600'000;
  h.svc->note_demand("ES");
  EXPECT_EQ(h.poll(), "ok");
  h.clock = MON_1000;
  // 09:50 plus the default interval of 15 minutes gives 10:05, so the attempt counts and not the
  // time of asking.
  EXPECT_EQ(h.svc->next_at("_SPX", MON_1000), 1772463900000);
  // Saturday noon after a confirmed answer on Friday 17:25: Monday 08:00.
  Harness g;
  g.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  // Friday 27 February, 17:25 New York. The fixture quotes Monday 10:00, yet the schedule below
  // follows the time of the fetch.
  g.clock = 1772231100000;
  g.svc->note_demand("ES");
  ASSERT_EQ(g.poll(), "ok");
  const int64_t sat_noon = ny_ms({2026, 2, 28}, 12, 0);
  g.clock = sat_noon;
  g.svc->note_demand("ES");
  // The same Saturday noon that meant "at once" with an empty store now waits for Monday 08:00,
  // because Friday's close is already held.
  EXPECT_EQ(g.svc->next_at("_SPX", sat_noon), 1772456400000);
}

TEST(OptionsService, ProcessingEndToEnd) {
  Harness h;
  // Both polls share this clock value. The two snapshots still differ because they are told apart
  // by the chains' quote times, 09:45 and 10:00.
  h.clock = MON_1000;
  h.fake.set_chain(SPX_PATH, chain_a());
  ASSERT_EQ(h.poll(), "ok");
  h.fake.set_chain(SPX_PATH, chain_b());
  ASSERT_EQ(h.poll(), "ok");
  EXPECT_EQ(h.store->snaps("_SPX", 0).size(), 2u);
  // The day's opening interest is completed, not replaced: X4 comes only from the second chain and
  // joins the three entries of the first.
  EXPECT_EQ(h.store->load_oi0("_SPX", "2026-03-02"),
            (std::unordered_map<std::string, double>{{X1, 2000}, {X2, 1800}, {X3, 500}, {X4, 1000}}));
  auto trades = h.store->trades("_SPX", 0);
  ASSERT_EQ(trades.size(), 2u);
  // Sorting by id removes any dependence on the order in which the store returns its rows.
  std::sort(trades.begin(), trades.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(trades[0].trade.symbol, X2);  // ids in input order
  // The 2000 new contracts exceed the 1800 open at the start of the day, so they cannot all be
  // closing trades.
  EXPECT_EQ(trades[0].trade.status, "opening");
  EXPECT_EQ(trades[0].trade.side, "mid");
  // The last price of 10.5 is from 09:30, before the window, so the middle of 9 and 11 is used:
  // 2000 x 10 x 100 = 2,000,000.
  EXPECT_EQ(trades[0].trade.premium, 2000000);
  EXPECT_EQ(trades[1].trade.symbol, X1);
  // Both the 500 new contracts and the day's 1500 stay below the 2000 open, so opening and closing
  // are both possible until the next day's open interest.
  EXPECT_EQ(trades[1].trade.status, "unclear");
  EXPECT_EQ(trades[1].trade.side, "ask");
  // X1 traded at 09:58, inside the window, at the ask of 20: 500 x 20 x 100 = 1,000,000.
  EXPECT_EQ(trades[1].trade.premium, 1000000);

  // A chain of the next session stamped the day before gives no verdict ...
  h.fake.set_chain(SPX_PATH, chain_c("2026-03-02 23:59:00"));
  h.clock = MON_1000 + DAY_MS;
  ASSERT_EQ(h.poll(), "ok");
  // 23:59 UTC on 2 March is 18:59 in New York, still the trades' own day, so this open interest
  // must not settle them although the index time says 3 March.
  for (const auto& t : h.store->trades("_SPX", 0)) EXPECT_FALSE(t.confirmed);
  // ... the same chain stamped on its own New York day does.
  h.fake.set_chain(SPX_PATH, chain_c("2026-03-03 15:15:02"));
  ASSERT_EQ(h.poll(), "ok");
  for (const auto& t : h.store->trades("_SPX", 0)) {
    EXPECT_TRUE(t.confirmed);
    // X2 lost 1000 open contracts against 2000 traded, so it was closing; X1 gained 250 against
    // 500 traded, so it was opening.
    EXPECT_EQ(t.trade.status, t.trade.symbol == X2 ? "closing" : "opening");
  }
}

TEST(OptionsService, UnreadableNotes) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  ASSERT_EQ(h.poll(), "ok");
  EXPECT_EQ(h.store->latest_snap("_SPX")->notes,
            (std::vector<std::string>{"only 7 options carry open interest in the window - treat these levels as indicative",
                                      "4 of 14 Cboe options were unreadable"}));
  // Always 100 options. The good ones take strikes from 4900 upwards, which keeps the eight-digit
  // strike field valid; the bad ones lack the root and cannot be parsed.
  auto hundred = [](int bad) {
    std::vector<std::string> items;
    for (int i = 0; i < 100 - bad; ++i)
      items.push_back(fixtures::option_json(fixtures::opt("SPXW260320C0" + std::to_string(4900 + i) + "000", 100, 0.15)));
    for (int i = 0; i < bad; ++i) items.push_back(fixtures::option_json(fixtures::opt("260320C05000000", 10, 0.2)));
    return fixtures::answer_of(items);
  };
  // Counts the unreadable notes of the newest snapshot. The expected text is fixed to 2 of 100, so
  // any other count that produced a note would fail inside the loop.
  auto unreadable_notes = [&](int bad) {
    h.fake.set_chain(SPX_PATH, hundred(bad));
    h.clock = h.clock + 1000;
    EXPECT_EQ(h.poll(), "ok");
    int n = 0;
    const auto snap = h.store->latest_snap("_SPX");
    for (const auto& note : snap->notes)
      if (note.find("Cboe options were unreadable") != std::string::npos) {
        ++n;
        EXPECT_EQ(note, "2 of 100 Cboe options were unreadable");
      }
    return n;
  };
  // One bad option in a hundred is tolerated silently and two are reported, so the limit lies
  // between these shares.
  EXPECT_EQ(unreadable_notes(1), 0);
  EXPECT_EQ(unreadable_notes(2), 1);
}

TEST(OptionsService, OnePollValidatorsAndUnchanged) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a(), "\"v1\"", "Mon, 02 Mar 2026 15:15:00 GMT");
  ASSERT_EQ(h.poll(), "ok");
  const auto snap = h.store->latest_snap("_SPX");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->regime, "NEGATIVE");
  EXPECT_EQ(snap->call_wall, 5100.0);
  EXPECT_EQ(snap->put_wall, 4900.0);
  EXPECT_NEAR(snap->total_gex, -20525285.784004807, 1e-3);
  auto reqs = h.fake.requests(std::string(CBOE_HOST));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, SPX_PATH);
  EXPECT_EQ(reqs[0].headers["user-agent"], "QZV/" + std::string(config::QZV_VERSION));
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  // With no earlier answer there is nothing to validate against, so the first request must be
  // unconditional.
  EXPECT_EQ(reqs[0].headers.count("if-none-match"), 0u);

  h.clock = h.clock + 60'000;
  EXPECT_EQ(h.poll(), "unchanged");
  reqs = h.fake.requests(std::string(CBOE_HOST));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers["if-none-match"], "\"v1\"");
  EXPECT_EQ(reqs[1].headers["if-modified-since"], "Mon, 02 Mar 2026 15:15:00 GMT");
  // An unchanged answer confirms the data: the time of the last success moves on by a minute while
  // the store keeps its single snapshot.
  EXPECT_EQ(h.svc->last_ok("_SPX"), h.clock.load());
  EXPECT_EQ(h.store->snaps("_SPX", 0).size(), 1u);

  // An error, then a 304 removes it and keeps the validators.
  h.fake.on_request([](const FakeCboe::Request&) { return FakeCboe::Reply{500, "", {}, false}; });
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error(), "Cboe answered 500");
  // Gives 304 only if the first ETag is sent again. Had the failure dropped the validators, this
  // would return 200 and the poll could not say "unchanged".
  h.fake.on_request([](const FakeCboe::Request& r) {
    FakeCboe::Reply rep;
    rep.status = r.headers.count("if-none-match") && r.headers.at("if-none-match") == "\"v1\"" ? 304 : 200;
    return rep;
  });
  EXPECT_EQ(h.poll(), "unchanged");
  EXPECT_EQ(h.error(), "");
  EXPECT_EQ(h.poll(), "unchanged");  // still the old validators
}

// Each target is checked for scheme, host and port before a connection is opened, and the number
// of hops is limited.
TEST(OptionsService, Redirects) {
  const std::string outside = "download failed (Cboe redirected outside https://" + std::string(CBOE_HOST) +
                              " and https://" + std::string(CBOE_HOST_2) + " - not followed)";
  struct Case {
    std::string location;
    std::string want;
  } cases[] = {
      {"http://" + std::string(CBOE_HOST_2) + SPX_PATH, outside},
      {"https://" + std::string(THIRD_HOST) + SPX_PATH, outside},
      {"https://" + std::string(CBOE_HOST_2) + ":8443" + SPX_PATH, outside},
      {"", "download failed (Cboe sent a redirect without a target)"},
  };
  // A new harness per case keeps the recorded requests and the error text apart. The handler
  // refers to c, which lives in the array and outlasts it.
  for (const Case& c : cases) {
    Harness h;
    h.fake.on_request([&](const FakeCboe::Request&) { return FakeCboe::redirect(302, c.location); });
    EXPECT_EQ(h.poll(), "error") << c.location;
    EXPECT_EQ(h.error(), c.want) << c.location;
    EXPECT_TRUE(h.fake.requests(THIRD_HOST).empty());
    // The first and third cases name a permitted host with the wrong scheme or port, so no request
    // there shows that the host name alone is not enough.
    EXPECT_TRUE(h.fake.requests(std::string(CBOE_HOST_2)).empty());
  }
  {
    Harness h;  // four in a row
    // Every hop lengthens the path, so no target repeats and only the counter can end the chain.
    h.fake.on_request([](const FakeCboe::Request& r) {
      return FakeCboe::redirect(301, "/hop" + std::to_string(r.path.size()) + r.path);
    });
    EXPECT_EQ(h.poll(), "error");
    EXPECT_EQ(h.error(), "download failed (Cboe redirected more than 3 times - not followed)");
    // The first request and three followed redirects make four; the fourth answer is again a
    // redirect and is not followed.
    EXPECT_EQ(h.fake.requests().size(), 4u);
  }
  {
    Harness h;  // to the second host, resolved against the URL asked
    h.fake.on_request([](const FakeCboe::Request& r) {
      if (r.host == CBOE_HOST) return FakeCboe::redirect(307, "https://" + std::string(CBOE_HOST_2) + "/moved.json");
      FakeCboe::Reply rep;
      rep.body = fixtures::fixture_a();
      return rep;
    });
    EXPECT_EQ(h.poll(), "ok");
    const auto second = h.fake.requests(std::string(CBOE_HOST_2));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].path, "/moved.json");
    // The request headers must be sent again on the second host, not only on the first.
    EXPECT_EQ(second[0].headers.at("accept"), "application/json");
  }
}

TEST(OptionsService, ACertificateOfAnotherAuthorityIsNeverTrusted) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  testing::TestCa other("Other CA");
  // The host name on this certificate is right and only its issuer is unknown, so a check of the
  // name alone would accept it.
  FakeCboe rogue(other.issue({std::string(CBOE_HOST)}));
  rogue.set_chain(SPX_PATH, fixtures::fixture_a());
  h.seam->map_host(std::string(CBOE_HOST), "127.0.0.1", rogue.port());
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error().rfind("download failed (", 0), 0u) << h.error();
  // The handshake fails before any HTTP is sent, so the server has recorded no request.
  EXPECT_TRUE(rogue.requests().empty());
  EXPECT_FALSE(h.store->latest_snap("_SPX"));
}

TEST(OptionsService, BodiesAndStatuses) {
  Harness h;
  auto reply_with = [&](int status, std::string body) {
    h.fake.on_request([status, body](const FakeCboe::Request&) { return FakeCboe::Reply{status, body, {}, false}; });
  };
  // One byte over the limit, 50,331,649 in all.
  reply_with(200, std::string(MAX_BYTES + 1, ' '));
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error(), "download failed (the Cboe answer is larger than 48 MB)");
  std::string padded = fixtures::fixture_a();
  // Exactly MAX_BYTES is still accepted. Trailing blanks are valid after a JSON document, so the
  // padding changes the size and not the content.
  padded.append(MAX_BYTES - padded.size(), ' ');
  reply_with(200, padded);
  EXPECT_EQ(h.poll(), "ok");
  EXPECT_EQ(h.error(), "");
  // An empty body counts as a failure even with status 200.
  reply_with(200, "");
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error(), "Cboe answered 200");
  reply_with(500, "oops");
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error(), "Cboe answered 500");
  // Valid JSON of the wrong shape: it passes the download and fails in the reading of the chain.
  reply_with(200, "[1,2,3]");
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error(), "Cboe answer unreadable (OptionsError)");
  // Only the padded answer stored a snapshot; the failures around it neither add nor remove one.
  EXPECT_EQ(h.store->snaps("_SPX", 0).size(), 1u);
}

TEST(OptionsService, HangTimesOut) {
  // One second instead of the usual ten, because this test has to wait out the whole timeout.
  Harness h({}, 1.0);
  h.fake.on_request([](const FakeCboe::Request&) { return FakeCboe::Reply{200, "", {}, true}; });
  EXPECT_EQ(h.poll(), "error");
  EXPECT_EQ(h.error(), "download failed (timeout)");
}

TEST(OptionsService, ConsentLoopAndStop) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  h.consent = false;
  h.svc->note_demand("ES");
  h.svc->note_demand("NQ");
  // Two keys are due, yet there is one result: the first refusal ends the round, since consent is
  // the same for both.
  EXPECT_EQ(run(h.io, h.svc->run_once()), std::vector<std::string>{"_SPX:refused"});
  h.svc->start(h.io);
  EXPECT_TRUE(h.svc->running());
  // 60 is LOOP_MAX_SLEEP_S, the longest pause, so a loop without consent does not retry quickly.
  run_until(h.io, [&] { return h.svc->last_pause_s() == 60; });
  EXPECT_EQ(h.svc->last_pause_s(), 60);
  EXPECT_TRUE(h.fake.requests().empty());
  // Consent back and a wake: the due keys are polled at once.
  h.consent = true;
  // Without the wake the loop would sleep out its pause of up to 60 real seconds, longer than
  // run_until waits.
  h.svc->wake();
  run_until(h.io, [&] { return h.fake.requests().size() >= 2; });
  ASSERT_EQ(h.fake.requests().size(), 2u);
  EXPECT_EQ(h.fake.requests()[0].path, SPX_PATH);
  EXPECT_EQ(h.fake.requests()[1].path, "/api/global/delayed_quotes/options/_NDX.json");

  // A stop during a hung download: no snapshot, the connection is closed.
  h.fake.on_request([](const FakeCboe::Request&) { return FakeCboe::Reply{200, "", {}, true}; });
  // 16 minutes is just past the default interval of 15, so the keys are due again.
  h.clock = h.clock + 16 * 60'000;
  h.svc->wake();
  run_until(h.io, [&] { return h.fake.hung_open() >= 1; });
  ASSERT_EQ(h.fake.hung_open(), 1);
  // Taken before the stop, so the comparison below shows whether the aborted transfer stored
  // anything.
  const size_t snaps = h.store->snaps("_SPX", 0).size();
  run(h.io, h.svc->stop());
  EXPECT_FALSE(h.svc->running());
  run_until(h.io, [&] { return h.fake.hung_closed() >= 1; });
  EXPECT_EQ(h.fake.hung_closed(), 1);
  EXPECT_EQ(h.store->snaps("_SPX", 0).size(), snaps);

  const json st = h.svc->state();
  EXPECT_EQ(st["running"], false);
  std::vector<std::string> labels;
  for (auto it = st["underlyings"].begin(); it != st["underlyings"].end(); ++it) {
    labels.push_back(it.key());
    std::vector<std::string> fields;
    for (auto f = it.value().begin(); f != it.value().end(); ++f) fields.push_back(f.key());
    // These names are not in alphabetical order, so the check also holds the JSON type to keeping
    // the order of insertion.
    EXPECT_EQ(fields, (std::vector<std::string>{"demand", "fetchedAt", "error", "nextAt"}));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"SPX", "NDX", "RUT", "DJX"}));
  // A new start after a stop runs again.
  h.svc->start(h.io);
  EXPECT_TRUE(h.svc->running());
}

TEST(OptionsService, AcloseWhileTheWorkerParses) {
  // Declared before the harness so that they outlive the processing thread, whose hook holds
  // references to them.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Parks the processing thread in front of the parse. The flag and the notification tell the test
  // that the body has arrived there.
  auto hook = [&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto h = std::make_unique<Harness>(hook);
  h->fake.set_chain(SPX_PATH, fixtures::fixture_a());
  // Spawned by hand because run() would wait for the poll to finish, which cannot happen while the
  // hook holds it.
  auto f = asio::co_spawn(h->io, h->svc->poll("_SPX"), asio::use_future);
  run_until(h->io, [&] {
    std::lock_guard lock(mu);
    return inside;
  });
  ASSERT_TRUE(inside);
  // aclose waits at most 5 s for the held worker, then closes the store.
  const auto t0 = std::chrono::steady_clock::now();
  run(h->io, h->svc->aclose());
  // Well above the 5 s limit to allow for a slow machine; what matters is that the call returns
  // while the worker is still held.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(h->store->closed());
  // The poll is still pending, so aclose stopped waiting for the worker and did not wait it out.
  EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The released worker finds the store closed and the generation moved on.
  run_until(h->io, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Without this check get() below would block for good if the poll never finished.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(f.get(), "stopped");
  // The released worker stores nothing; the service's destruction joins its thread.
  h->svc.reset();
  EXPECT_THROW(h->store->latest_snap("_SPX"), StoreError);
  h->svc = nullptr;
}



TEST(OptionsService, AcloseWhileTheLoopWaitsForTheWorker) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  auto hook = [&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto h = std::make_unique<Harness>(hook);
  h->fake.set_chain(SPX_PATH, fixtures::fixture_a());
  h->svc->note_demand("ES");
  // Here the loop awaits the poll, so aclose must end the loop task as well as deal with the held
  // worker.
  h->svc->start(h->io);
  run_until(h->io, [&] {
    std::lock_guard lock(mu);
    return inside;
  });
  ASSERT_TRUE(inside);
  run(h->io, h->svc->aclose());  // the loop task ends at once, the worker gets 5 s
  EXPECT_FALSE(h->svc->running());
  EXPECT_TRUE(h->store->closed());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After this join nothing can write any more, so what the reopened file shows is final.
  h->svc.reset();  // joins the processing thread
  // The harness's own store is closed, so a second one is opened on the same file.
  OptionsStore reopened((h->dir / "options.sqlite").string());
  EXPECT_FALSE(reopened.latest_snap("_SPX"));
}

// ---------------------------------------------------------------------------
// The payload

PriceAt es_at(double price, int64_t at) {
  return [price, at](std::string_view root, int64_t ms) -> std::optional<double> {
    // Knows only "ES" in capitals and one exact millisecond, so a price comes back only if the
    // service normalises the root and asks for the snapshot's quote time.
    if (root == "ES" && ms == at) return price;
    return std::nullopt;
  };
}

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(OptionsPayload, GoldensOfFixtureA) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  h.clock = FETCHED_A;
  h.svc->note_demand("ES");
  ASSERT_EQ(h.poll(), "ok");
  // A minute after the fetch, so fetchedAt cannot pass by accident with the time of the request.
  h.clock = FETCHED_A + 60'000;
  const json p = h.svc->payload_for("es", 0, es_at(5012.25, MON_1000));
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"ok", "root", "available", "underlying", "mult", "delayMin", "asOf",
                                                  "fetchedAt", "basis", "basisOk", "regime", "totalGex", "callWall",
                                                  "putWall", "flip", "zones", "strikes", "history", "trades", "notes",
                                                  "polling", "status"}));
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["root"], "ES");
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["underlying"], "SPX");
  EXPECT_EQ(p["mult"], 1.0);
  EXPECT_EQ(p["delayMin"], 15);
  EXPECT_EQ(p["asOf"], MON_1000);
  EXPECT_EQ(p["fetchedAt"], FETCHED_A);
  // 5012.25 less the index at 5000. The same 12.25 is added to every price level: wall 5100
  // becomes 5112.25 and flip 5022.86 becomes 5035.11.
  EXPECT_EQ(p["basis"], 12.25);
  EXPECT_EQ(p["basisOk"], true);
  EXPECT_EQ(p["regime"], "NEGATIVE");
  EXPECT_EQ(p["totalGex"], -20525286);
  EXPECT_EQ(p["callWall"], 5112.25);
  EXPECT_EQ(p["putWall"], 4912.25);
  EXPECT_EQ(p["flip"], 5035.11);
  const json zones = json::parse(R"([{"price":4812.25,"gex":-25099265,"sign":-1},{"price":4912.25,"gex":-76308459,"sign":-1},
    {"price":4962.25,"gex":-35127887,"sign":-1},{"price":5012.25,"gex":-7430662,"sign":-1},
    {"price":5112.25,"gex":108400648,"sign":1},{"price":5212.25,"gex":15040339,"sign":1}])");
  // The six values add up to the rounded total above: 123,440,987 positive less 143,966,273
  // negative is -20,525,286.
  EXPECT_EQ(p["zones"], zones);
  EXPECT_EQ(p["strikes"], json::parse("[[4812.25,-25099265],[4912.25,-76308459],[4962.25,-35127887],[5012.25,-7430662],"
                                      "[5112.25,108400648],[5212.25,15040339]]"));
  EXPECT_EQ(p["history"], json::parse(R"([{"ts":1772463600000,"callWall":5112.25,"putWall":4912.25,"flip":5035.11,
    "regime":"NEGATIVE","basis":12.25}])"));
  EXPECT_EQ(p["trades"], json::array());
  EXPECT_EQ(p["notes"], json::parse(R"(["only 7 options carry open interest in the window - treat these levels as indicative",
    "4 of 14 Cboe options were unreadable"])"));
  EXPECT_EQ(keys_of(p["polling"]), (std::vector<std::string>{"active", "intervalMin", "nextAt"}));
  EXPECT_EQ(p["polling"]["intervalMin"], 15);
  EXPECT_EQ(p["status"], "delayed data as of 10:00 ET");

  // A basis remembered at this request is used again when the prices fail.
  const json again = h.svc->payload_for("ES", 0, [](std::string_view, int64_t) -> std::optional<double> {
    throw std::runtime_error("no series");
  });
  EXPECT_EQ(again["basis"], 12.25);
  EXPECT_EQ(again["basisOk"], false);
  EXPECT_EQ(again["notes"].back(), "no current futures price for the basis - using the last known basis");

  // MES keeps a memory of its own: without prices, index terms.
  const json bare = h.svc->payload_for("MES", 0, nullptr);
  EXPECT_TRUE(bare["basis"].is_null());
  EXPECT_EQ(bare["basisOk"], false);
  EXPECT_EQ(bare["callWall"], 5100.0);
  EXPECT_EQ(bare["putWall"], 4900.0);
  EXPECT_EQ(bare["flip"], 5022.86);
  EXPECT_EQ(bare["notes"].back(), "no futures price for the basis - levels in index terms");
  EXPECT_EQ(bare["history"][0]["basis"], nullptr);
  // Far from the index: no basis.
  EXPECT_TRUE(h.svc->payload_for("MES", 0, [](std::string_view, int64_t) -> std::optional<double> { return 5160; })["basis"]
                  .is_null());
  // A later from_ms still gives the latest snapshot.
  EXPECT_EQ(h.svc->payload_for("ES", MON_1000 + 1, nullptr)["history"].size(), 1u);
}

TEST(OptionsPayload, OtherRootsAndStates) {
  Harness h;
  EXPECT_EQ(h.svc->payload_for("gc", 0, nullptr),
            json::parse(R"({"ok":true,"root":"GC","available":false,"reason":"no free option data for GC - GEX covers ES, MES, NQ, MNQ, RTY, M2K, YM, MYM"})"));
  // A blank root has no name to print, so the sentence speaks of "this market".
  EXPECT_EQ(h.svc->payload_for(" ", 0, nullptr)["reason"],
            "no free option data for this market - GEX covers ES, MES, NQ, MNQ, RTY, M2K, YM, MYM");
  json p = h.svc->payload_for("NQ", 0, nullptr);
  EXPECT_EQ(p["status"], "waiting for the first Cboe download");
  EXPECT_TRUE(p["asOf"].is_null());
  EXPECT_EQ(p["notes"], json::parse(R"(["no Cboe snapshot yet - the GEX levels appear after the first download"])"));

  h.fake.on_request([](const FakeCboe::Request&) { return FakeCboe::Reply{500, "", {}, false}; });
  h.clock = MON_1000;
  EXPECT_EQ(h.poll(), "error");
  p = h.svc->payload_for("ES", 0, nullptr);
  EXPECT_EQ(p["status"], "no Cboe data yet - Cboe answered 500");
  EXPECT_EQ(p["notes"].back(), "last Cboe download failed: Cboe answered 500");

  // Success after the failure, then a failure after it.
  h.fake.on_request({});
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  h.clock = FETCHED_A;
  EXPECT_EQ(h.poll(), "ok");
  p = h.svc->payload_for("ES", 0, nullptr);
  EXPECT_EQ(p["status"], "delayed data as of 10:00 ET");
  // The failure happened before this success, so its note must be gone and not linger beside fresh
  // levels.
  for (const auto& n : p["notes"]) EXPECT_EQ(n.get<std::string>().find("last Cboe download failed"), std::string::npos);
  h.fake.on_request([](const FakeCboe::Request&) { return FakeCboe::Reply{503, "", {}, false}; });
  h.clock = FETCHED_A + 900'000;
  EXPECT_EQ(h.poll(), "error");
  p = h.svc->payload_for("ES", 0, nullptr);
  // "Since" gives the last successful fetch at 10:15, not the quote time of 10:00 that the status
  // shows while downloads work.
  EXPECT_EQ(p["status"], "no Cboe data since " + et_text(FETCHED_A, h.clock) + " - Cboe answered 503");
  EXPECT_EQ(p["notes"].back(), "last Cboe download failed: Cboe answered 503");
}

TEST(OptionsPayload, BasesAcrossSnapshots) {
  Harness h;
  // A chain without options is enough here, because the summary is passed to the store separately.
  auto chain = [](const char* key, int64_t q, double spot) {
    Chain c;
    c.key = key;
    c.quote_ts = q;
    c.spot = spot;
    c.day = ny_day(q);
    return c;
  };
  GexSummary g;
  g.callWall = 5100;
  h.clock = MON_1000 + 3'600'000;
  h.store->save_poll("_SPX", chain("_SPX", MON_1000 - 900'000, 5000), g, 1, {}, {}, {});
  h.store->save_poll("_SPX", chain("_SPX", MON_1000, 5000), g, 2, {}, {}, {});
  BigOptionTrade t;
  t.ts = MON_1000 - 1;
  // One millisecond before the latest quote, so the trade matches no snapshot and must take its
  // basis from a neighbouring one.
  t.quote_ts = MON_1000 - 1;  // no snapshot row at this time
  t.day = "2026-03-02";
  t.symbol = X1;
  t.right = "C";
  t.strike = 5100;
  t.status = "unclear";
  t.side = "ask";
  h.store->save_poll("_SPX", chain("_SPX", MON_1000, 5000), g, 2, {}, {t}, {});
  // The earlier snapshot has a fresh basis, the latest only a price 3.2 % away.
  const PriceAt prices = [](std::string_view, int64_t ms) -> std::optional<double> {
    return ms == MON_1000 - 900'000 ? 5010.0 : 5160.0;
  };
  const json p = h.svc->payload_for("ES", 0, prices);
  EXPECT_EQ(p["basis"], 10.0);
  EXPECT_EQ(p["basisOk"], false);
  EXPECT_EQ(p["callWall"], 5110.0);
  EXPECT_EQ(p["notes"].back(), "no current futures price for the basis - using the last known basis");
  EXPECT_EQ(p["history"][0]["basis"], 10.0);
  ASSERT_EQ(p["trades"].size(), 1u);
  // A trade is drawn at its strike plus the basis: 5100 + 10.
  EXPECT_EQ(p["trades"][0]["price"], 5110.0);
  EXPECT_EQ(p["trades"][0]["id"].get<std::string>().rfind("opt-", 0), 0u);

  // YM: DJX points times 100 plus the basis.
  GexSummary d;
  d.callWall = 450;
  h.store->save_poll("_DJX", chain("_DJX", MON_1000, 445), d, 2, {}, {}, {});
  const json ym = h.svc->payload_for("YM", 0, [](std::string_view, int64_t) -> std::optional<double> { return 44620.5; });
  EXPECT_EQ(ym["mult"], 100.0);
  // 44620.5 - 445 x 100 = 120.5, and the wall becomes 450 x 100 + 120.5 = 45120.5.
  EXPECT_EQ(ym["basis"], 120.5);
  EXPECT_EQ(ym["callWall"], 45120.5);
}

TEST(OptionsPayload, ResolveBasesFallsBackToNeighbours) {
  const int64_t m = 60'000;
  // Only the second row will get a price, and only the third has a remembered basis.
  const std::vector<BasisRow> rows = {{MON_1000, 5000, std::nullopt}, {MON_1000 + m, 5000, std::nullopt},
                                      {MON_1000 + 2 * m, 5000, 7.0}, {MON_1000 + 3 * m, 5000, std::nullopt}};
  const auto r = resolve_bases(rows, 1.0, [&](int64_t ms) -> std::optional<double> {
    if (ms == MON_1000 + m) return 5005.0;
    return std::nullopt;
  });
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (std::pair<std::optional<double>, bool>{5.0, false}));  // the later fresh one
  EXPECT_EQ(r[1], (std::pair<std::optional<double>, bool>{5.0, true}));
  // A row's own plausible remembered basis goes before a neighbour's fresh one, and it is still
  // reported as not fresh.
  EXPECT_EQ(r[2], (std::pair<std::optional<double>, bool>{7.0, false}));  // remembered
  // The nearer third row is passed over because its 7.0 is only remembered; neighbours lend fresh
  // bases alone.
  EXPECT_EQ(r[3], (std::pair<std::optional<double>, bool>{5.0, false}));  // the earlier fresh one
  EXPECT_FALSE(plausible_basis(std::nullopt, 5000));
  // 151 of 5000 is 3.02 % and is refused, while exactly 3 % (150) is still accepted.
  EXPECT_FALSE(plausible_basis(5151, 5000));
  EXPECT_EQ(plausible_basis(5150, 5000), 150.0);
}

// Two readers build payloads and states while polls store and change the maps. Few values are
// checked: the test is there to bring out races and deadlocks.
TEST(OptionsService, ThreadsTogether) {
  Harness h;
  h.fake.set_chain(SPX_PATH, fixtures::fixture_a());
  h.svc->note_demand("ES");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        h.svc->payload_for("ES", 0, es_at(5012.25, MON_1000));
        h.svc->state();
      }
    });
  for (int i = 0; i < 5; ++i) {
    h.clock = h.clock + 1000;
    h.poll();
  }
  stop = true;
  // The readers must end before aclose, since they go on asking for payloads that need the open
  // store.
  for (auto& t : readers) t.join();
  run(h.io, h.svc->aclose());
  EXPECT_TRUE(h.store->closed());
}

}  // namespace
}  // namespace qzv::options_flow
