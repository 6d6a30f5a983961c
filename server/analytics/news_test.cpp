// The economic calendar service against a loopback https calendar with canned
// weeks: installing, filtering, the countdown, failures, consent, the cache and
// the archive written after a fetch.
#include "analytics/news.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "analytics/news_events.hpp"
#include "testing/fake_https.hpp"
#include "testing/run_loop.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace qzv::news {
namespace {

namespace asio = boost::asio;
using testing::FakeHttps;

// The canned weeks are written around this instant: the CPI release at 08:30-04:00 on the same day
// is 12:30 UTC, so it lies 6.5 hours ahead at 1773232200000. Moving this value changes which
// events count as past, due or out of reach, and so most of the expected results.
constexpr int64_t NOW = 1773208800000;  // 2026-03-11 06:00 UTC
const std::string HOST = "calendar.qzv.test";
const std::string OTHER = "elsewhere.qzv.test";
const std::string URL = "https://" + HOST + "/ff_calendar_thisweek.json";

// Six entries, of which five survive a fetch: the one with the unreadable date is dropped on its
// own without spoiling the list. The numeric zero in "actual" and the entries without forecast or
// previous are deliberate cases that later assertions rely on.
const std::string THIS_WEEK = R"([
 {"title": "CPI m/m", "country": "USD", "date": "2026-03-11T08:30:00-04:00", "impact": "High", "forecast": "0.3%", "previous": "0.2%"},
 {"title": "ECB Press Conference", "country": "EUR", "date": "2026-03-12T09:45:00-04:00", "impact": "High", "forecast": "", "previous": ""},
 {"title": "Bank Holiday", "country": "JPY", "date": "2026-03-10T00:00:00-04:00", "impact": "Holiday"},
 {"title": "Crude Oil Inventories", "country": "USD", "date": "2026-03-11T10:30:00-04:00", "impact": "Low", "actual": 0},
 {"title": "Unemployment Claims", "country": "USD", "date": "2026-03-12T08:30:00Z", "impact": "Medium", "previous": "221K"},
 {"title": "Bad", "country": "USD", "date": "not a date", "impact": "High"}
])";
// The CPI entry repeats the one in the first list with the same time and title, but now carries an
// actual value. Merging both lists therefore gives 5 + 2 - 1 = 6 events.
const std::string NEXT_WEEK = R"([
 {"title": "CPI m/m", "country": "USD", "date": "2026-03-11T08:30:00-04:00", "impact": "High", "forecast": "0.3%", "previous": "0.2%", "actual": "0.4%"},
 {"title": "FOMC Statement", "country": "USD", "date": "2026-03-18T14:00:00-04:00", "impact": "High"}
])";

// One authority for the whole program, made on first use. The certificates of both servers and the
// trust installed in SetUp must come from the same instance, or the TLS handshakes would fail.
testing::TestCa& test_ca() {
  static testing::TestCa ca;
  return ca;
}

// Wires a NewsService to two local https servers by mapping the host names to their ports. The
// service under test is a local of each test, so it is destroyed before the settings, pool and
// clock it points to. Tests steer it by changing answers, settings, consent and clock between
// refreshes, and all services of one test share the data folder.
struct Calendar : ::testing::Test {
  // Fixes the local zone before any service is made, because date texts without an offset are read
  // in local time.
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }

  void SetUp() override {
    fake.start();
    other.start();
    seam->trust_pem(test_ca().pem());
    seam->map_host(HOST, "127.0.0.1", fake.port());
    seam->map_host(OTHER, "127.0.0.1", other.port());
    // The handler runs with mu held, even while it sleeps, so a delayed first request also holds
    // back the requests that arrive meanwhile. The exchange lets exactly one request take the
    // delay. A path without an entry gives 404, which is how the tests take an address away. Tests
    // edit the map without the lock, so they must do it only while no request is running.
    fake.handle([this](const FakeHttps::Request& r) -> FakeHttps::Response {
      std::lock_guard lock(mu);
      if (delay_first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto it = answers.find(r.target);
      if (it == answers.end()) return {404, {}, "no"};
      return it->second;
    });
    other.handle([](const FakeHttps::Request&) -> FakeHttps::Response { return {200, {}, "[]"}; });
    settings.set("news_url", URL);
    answers["/ff_calendar_thisweek.json"] = {200, {{"Content-Type", "application/json"}}, THIS_WEEK};
    answers["/ff_calendar_nextweek.json"] = {200, {{"Content-Type", "application/json"}}, NEXT_WEEK};
  }
  // The servers must stop here and not in their destructors: answers and mu are declared after
  // them and so are destroyed first, while a handler could still be using them.
  void TearDown() override {
    fake.stop();
    other.stop();
  }

  // Builds a service on the fixture's shared state. A second call in the same test acts as a
  // restart, since the new service finds the cache left by the first.
  std::unique_ptr<NewsService> make(std::function<void(std::string_view)> hook = {}) {
    NewsServiceConfig c;
    c.settings = &settings;
    c.consent = [this] {
      // The answer is read before the countdown, so the ask that brings the counter to zero still
      // gets true and only the next one sees the withdrawal.
      const bool ok = consent.load();
      if (withdraw_after.load() > 0 && --withdraw_after == 0) consent = false;
      return ok;
    };
    c.data_dir = dir.path() / "data";
    c.pool = &pool;
    c.clock = [this] { return clock.load(); };
    c.write_hook = std::move(hook);
    return std::make_unique<NewsService>(std::move(c));
  }
  bool refresh(NewsService& s) { return testing::run_task(io, s.refresh()); }

  testing::TempDir dir{"qzv-news"};
  testing::ScopedSeam seam;
  FakeHttps fake{test_ca().issue({HOST})};
  // Has a valid certificate for its own name, so a redirect to it would succeed if it were
  // followed; a failed handshake cannot hide such a request.
  FakeHttps other{test_ca().issue({OTHER})};
  std::mutex mu;
  std::map<std::string, FakeHttps::Response> answers;
  std::atomic<bool> delay_first{false};
  config::Settings settings;
  asio::io_context io;
  // Two threads, because with one the pool could never run two file writes at once and the overlap
  // test would prove nothing.
  asio::thread_pool pool{2};
  std::atomic<bool> consent{true};
  std::atomic<int> withdraw_after{0};  // > 0: the consent turns off after that many asks
  std::atomic<int64_t> clock{NOW};
};

std::vector<std::string> titles(const std::vector<CalendarEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.title);
  return out;
}

TEST_F(Calendar, RefreshOfBothWeeksInstallsMergedEventsInTimeOrder) {
  auto s = make();
  ASSERT_TRUE(refresh(*s));
  const auto ev = s->events();
  ASSERT_EQ(ev.size(), 6u);
  // The instants are the UTC form of the offsets in the lists: the ECB entry at 09:45-04:00 is
  // 13:45 UTC, 1773323100000. The order is by time across both weeks, not by the order of arrival.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"Bank Holiday", 1773115200000},        {"CPI m/m", 1773232200000},
      {"Crude Oil Inventories", 1773239400000}, {"Unemployment Claims", 1773304200000},
      {"ECB Press Conference", 1773323100000}, {"FOMC Statement", 1773856800000}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ev[i].title, want[i].first);
    EXPECT_EQ(ev[i].ts, want[i].second) << ev[i].title;
  }
  EXPECT_EQ(ev[0].impact, "holiday");
  // Holidays rank 0, under low at 1, so no impact threshold of low or above lets them through.
  EXPECT_EQ(ev[0].rank, 0);
  EXPECT_EQ(ev[1].actual, "0.4%");  // the later week's form
  EXPECT_EQ(ev[2].rank, 1);
  EXPECT_EQ(ev[2].actual, "0");  // a released zero stays a value
  EXPECT_EQ(ev[3].previous, "221K");
  EXPECT_EQ(s->status(), "ok (6 events)");
  EXPECT_EQ(s->fetched_at(), NOW);
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.at("user-agent"), "QZV/" + std::string{config::QZV_VERSION});
}

TEST_F(Calendar, PayloadAndCountdownOfTheMarket) {
  auto s = make();
  ASSERT_TRUE(refresh(*s));
  const json p = s->payload("NQ", 72);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked too; a sorted object would begin with alertMinutes and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "consent", "status", "fetchedAt", "alertMinutes", "minImpact",
                                            "currencies", "now"}));
  // Of the six events, the oil inventories fall below medium, the ECB and the holiday have other
  // currencies, and the FOMC statement lies a week ahead, beyond the 72 hours. The claims stay in
  // at 30.5 hours ahead.
  ASSERT_EQ(p["events"].size(), 2u);
  EXPECT_EQ(p["events"][0]["title"], "CPI m/m");
  EXPECT_EQ(p["events"][1]["title"], "Unemployment Claims");
  EXPECT_EQ(p["consent"], true);
  EXPECT_EQ(p["status"], "ok (6 events)");
  EXPECT_EQ(p["fetchedAt"], NOW);
  EXPECT_EQ(p["alertMinutes"], json::parse("[15,5,1]"));
  EXPECT_EQ(p["minImpact"], "medium");
  EXPECT_EQ(p["currencies"], json::parse(R"(["USD"])"));
  EXPECT_EQ(p["now"], NOW);
  // Both bounds are inclusive: an event exactly 6 hours back and 72 hours ahead.
  const auto f = s->filtered({"USD"}, "medium", 1773232200000, 1773232200000);
  EXPECT_EQ(titles(f), std::vector<std::string>{"CPI m/m"});

  EXPECT_EQ(s->next_event("NQ", NOW),
            json::parse(R"({"ok":true,"source":"calendar","event":{"ts":1773232200000,"title":"CPI m/m","impact":"high","currency":"USD"}})"));
  // Every event past: the first shipped date after the calendar's reach.
  EXPECT_EQ(s->next_event("NQ", 1774008000000),
            json::parse(R"({"ok":true,"source":"builtin","event":{"ts":1774965600000,"title":"JOLTS","impact":"medium","currency":"USD"}})"));
}

TEST_F(Calendar, FailuresKeepWhatWasThereAndNameTheAddresses) {
  auto s = make();
  answers.erase("/ff_calendar_nextweek.json");
  // One readable address is enough for success; the other is only named in the status as partial.
  ASSERT_TRUE(refresh(*s));
  EXPECT_EQ(s->events().size(), 5u);
  EXPECT_EQ(s->status(), "ok (5 events), partial: ff_calendar_nextweek.json 404");
  const std::string cache = testing::read_file(dir.path() / "data" / "news_cache.json");

  answers.clear();
  // The clock moves so that a failed pass which stamped its own time would show: fetched_at must
  // stay at the time of the last success.
  clock = NOW + 60'000;
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "offline - ff_calendar_thisweek.json 404; ff_calendar_nextweek.json 404");
  EXPECT_EQ(s->events().size(), 5u);
  EXPECT_EQ(s->fetched_at(), NOW);
  EXPECT_EQ(testing::read_file(dir.path() / "data" / "news_cache.json"), cache);

  // An answer of 200 whose body is no JSON, or is JSON but no list, counts as a failure, and the
  // status then shows the plain 200.
  answers["/ff_calendar_thisweek.json"] = {200, {}, "<html>not json</html>"};
  answers["/ff_calendar_nextweek.json"] = {200, {}, R"({"not": "a list"})"};
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "offline - ff_calendar_thisweek.json 200; ff_calendar_nextweek.json 200");

  // A list whose entries are not objects fails as well; it is not taken as a valid week without
  // events.
  answers["/ff_calendar_nextweek.json"] = {200, {}, R"([1, 2])"};
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "offline - ff_calendar_thisweek.json 200; ff_calendar_nextweek.json 200");
}

// The second address is derived from "thisweek" in the configured one. Without that word there is
// nothing to derive, so a single request is made.
TEST_F(Calendar, AnAddressWithoutThisweekIsFetchedAlone) {
  settings.set("news_url", "https://" + HOST + "/calendar.json");
  answers["/calendar.json"] = {200, {}, NEXT_WEEK};
  auto s = make();
  ASSERT_TRUE(refresh(*s));
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(s->status(), "ok (2 events)");
}

TEST_F(Calendar, ConsentWithdrawnBetweenTheAddressesEndsThePass) {
  auto s = make();
  // The counter goes 2, 1, 0 over these two asks, both answered true. The third ask, before the
  // second address, gets false: the pass ends there but keeps the five events already read.
  withdraw_after = 2;  // the refresh's own check and the first address's
  ASSERT_TRUE(refresh(*s));
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(s->status(), "ok (5 events)");
  EXPECT_EQ(s->events().size(), 5u);
}

TEST_F(Calendar, WithoutConsentNoEventsAreHandedOut) {
  {
    auto s = make();
    ASSERT_TRUE(refresh(*s));
  }
  consent = false;
  auto s = make();  // events in memory from the cache
  // Loading the cache and events() do not depend on consent; the withholding happens in payload
  // and next_event below.
  ASSERT_EQ(s->events().size(), 6u);
  const json p = s->payload("NQ", 72);
  EXPECT_EQ(p["events"], json::array());
  EXPECT_EQ(p["consent"], false);
  EXPECT_EQ(p["fetchedAt"], 0);
  EXPECT_EQ(p["status"], "calendar off - allow Fair Economy (USA) first");
  // The instant is 2026-03-01 12:00 UTC, before every event in memory. With consent the calendar
  // would have matching events to offer, so the built-in source shows that they are ignored.
  EXPECT_EQ(s->next_event("NQ", 1772366400000),
            json::parse(R"({"ok":true,"source":"builtin","event":{"ts":1772463600000,"title":"ISM Manufacturing PMI","impact":"medium","currency":"USD"}})"));
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "calendar off - allow Fair Economy (USA) first");
  EXPECT_EQ(fake.requests().size(), 2u);  // only the first service's

  settings.set("news_enabled", false);
  // Consent is given again so that the switched-off setting is the only reason left for the
  // refusal.
  consent = true;
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "disabled");
}

TEST_F(Calendar, CurrenciesOfTheMarkets) {
  auto s = make();
  ASSERT_TRUE(refresh(*s));
  // The root is accepted in lower case. The order of the currencies is part of the result: 6E puts
  // EUR first, MES puts USD first.
  EXPECT_EQ(s->currencies_for("6e"), (std::vector<std::string>{"EUR", "USD"}));
  EXPECT_EQ(s->currencies_for("MES"), (std::vector<std::string>{"USD", "EUR"}));
  EXPECT_EQ(s->currencies_for(""), (std::vector<std::string>{"USD", "EUR"}));
  // After the CPI and the claims, 6E's next is the ECB press conference (EUR).
  EXPECT_EQ(s->next_event("6E", 1773304200000)["event"]["title"], "ECB Press Conference");
  EXPECT_EQ(s->next_event("MNQ", 1773304200000)["event"]["title"], "ECB Press Conference");
  // NQ follows USD only and skips the ECB event that MNQ, which follows EUR too, gets for the same
  // instant.
  EXPECT_EQ(s->next_event("NQ", 1773304200000)["event"]["title"], "FOMC Statement");

  // The setting replaces the currencies derived from the market. JPY has no later event in either
  // source, so the event is null, and the source still tells which one was asked.
  settings.set("news_currencies", json::array({"JPY"}));
  EXPECT_EQ(s->next_event("MES", 1774008000000), json::parse(R"({"ok":true,"source":"calendar","event":null})"));
  consent = false;
  EXPECT_EQ(s->next_event("MES", 1774008000000), json::parse(R"({"ok":true,"source":"builtin","event":null})"));
  consent = true;

  settings.set("news_currencies", json::array({"ALL"}));
  settings.set("news_min_impact", "low");
  // Zero for both limits leaves the time open; taken as real bounds they would let nothing
  // through.
  EXPECT_EQ(titles(s->filtered({}, std::nullopt, 0, 0)).size(), 5u);  // the holiday ranks below low
  EXPECT_EQ(s->next_event("MES", 1774008000000)["source"], "builtin");
}

TEST_F(Calendar, CacheSurvivesARestartAndADamagedOneReadsAsNotLoaded) {
  {
    auto s = make();
    ASSERT_TRUE(refresh(*s));
  }
  const auto path = dir.path() / "data" / "news_cache.json";
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text.find("\": "), std::string::npos);  // compact separators
  EXPECT_EQ(text.find(", \""), std::string::npos);
  // Searching backwards from position 0 tests for a prefix. It pins the order of the fields and
  // the earliest event as the first one.
  EXPECT_EQ(text.rfind("{\"fetched_at\":1773208800000,\"events\":[{\"ts\":1773115200000,", 0), 0u);
  {
    // The cache is read while the service is built, so the status and events are there before any
    // refresh.
    auto s = make();
    EXPECT_EQ(s->status(), "cache from 2026-03-11 06:00");
    EXPECT_EQ(s->events().size(), 6u);
    EXPECT_EQ(s->fetched_at(), NOW);
  }
  // Broken text, a wrong top-level type, a time of the wrong type and a missing time must all end
  // like an absent cache, without an exception. Each case needs a new service, as the file is read
  // at construction.
  for (const std::string bad : {"not json", "[1,2]", R"({"fetched_at":"yesterday","events":[]})", R"({"events":[]})"}) {
    testing::write_file(path, bad);
    auto s = make();
    EXPECT_EQ(s->status(), "not loaded") << bad;
    EXPECT_TRUE(s->events().empty()) << bad;
  }
  // Non-ASCII texts are escaped.
  answers["/ff_calendar_thisweek.json"] = {200, {}, R"([{"title":"Ifo Geschäftsklima","country":"EUR","date":"2026-03-11T09:00:00Z","impact":"High"}])"};
  auto s = make();
  ASSERT_TRUE(refresh(*s));
  EXPECT_NE(testing::read_file(path).find("Gesch\\u00e4ftsklima"), std::string::npos);
}

TEST(CalendarValues, NumericZeroIsAReleasedValue) {
  // Numbers keep their JSON spelling, so 0.0 does not shrink to 0, while null, false and the empty
  // string all mean that no value is there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"}, {"0.0", "0.0"}, {"null", ""}, {"\"\"", ""}, {"false", ""}, {"1.5", "1.5"}, {"\"0.4%\"", "0.4%"},
      {"-2", "-2"}};
  for (const auto& [in, want] : cases) {
    const json v = json::parse(in);
    EXPECT_EQ(value_text(&v), want) << in;
  }
  // A null pointer gives the same empty text as a JSON null.
  EXPECT_EQ(value_text(nullptr), "");
  const auto ev = normalise(json::parse(R"([{"title":" T ","currency":"usd","date":"2026-03-11T08:30:00Z","actual":0.0}])"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].actual, "0.0");
  EXPECT_EQ(ev[0].currency, "USD");  // no country key: currency is read
  EXPECT_EQ(ev[0].title, "T");
  EXPECT_EQ(ev[0].impact, "low");
  // A title of the wrong type rejects the whole list, unlike an unreadable date, which costs only
  // its own entry.
  EXPECT_THROW(normalise(json::parse(R"([{"title":["x"],"date":"2026-03-11T08:30:00Z"}])")), std::invalid_argument);
}

TEST(CalendarValues, IsoTimes) {
  // These tests do not use the fixture, so the zone has to be set here for the case without an
  // offset.
  setenv("TZ", "UTC", 1);
  // Fractions are cut to milliseconds, not rounded: .9999 gives 999 and stays within the second.
  // The offset may lack its colon and the time its seconds: 08:30+0100 is 07:30 UTC. February 30
  // is refused instead of rolling into March. The optional keeps a real 0 apart from unreadable
  // text.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"2026-03-11T08:30:00-04:00", 1773232200000},
      {" 2026-03-12T08:30:00Z ", 1773304200000},
      {"2026-03-12T08:30:00", 1773304200000},  // the local zone (TZ=UTC)
      {"2026-03-12T08:30:00.9999+00:00", 1773304200999},
      {"2026-03-12 08:30+0100", 1773300600000},
      {"1970-01-01T00:00:00Z", 0},
      {"not a date", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_iso_ms(in), want) << in;
  // An event at the epoch gives 0 and is dropped.
  EXPECT_TRUE(normalise(json::parse(R"([{"title":"x","date":"1970-01-01T00:00:00Z"}])")).empty());
}

TEST_F(Calendar, RedirectsAreNotFollowedAndBodiesAreCapped) {
  answers["/ff_calendar_thisweek.json"] = {302, {{"Location", "https://" + OTHER + "/ff_calendar_thisweek.json"}}, ""};
  // One byte over the limit. The status names the size and not the 200, so the cap is told apart
  // from a body that merely cannot be parsed.
  answers["/ff_calendar_nextweek.json"] = {200, {}, std::string(MAX_BODY_BYTES + 1, ' ')};
  auto s = make();
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "offline - ff_calendar_thisweek.json 302; ff_calendar_nextweek.json too large");
  // The status alone would not prove that the redirect was ignored; the target's empty request
  // list does.
  EXPECT_TRUE(other.requests().empty());

  // No answer at all: the kind of failure.
  seam->map_host("closed.qzv.test", "127.0.0.1", 1);
  settings.set("news_url", "https://closed.qzv.test/ff_calendar_thisweek.json");
  EXPECT_FALSE(refresh(*s));
  EXPECT_EQ(s->status(), "offline - ff_calendar_thisweek.json network; ff_calendar_nextweek.json network");
}

TEST_F(Calendar, OverlappingRefreshesWriteOneAfterTheOther) {
  // Per file: how many writers are inside at once, and the most ever seen.
  std::atomic<int> inside[2] = {0, 0}, most[2] = {0, 0}, writes{0};
  // The hook runs within a write. File index 0 is the cache and 1 stands for any other name, here
  // the archive. The sleep keeps each writer inside for 20 ms, long enough for a second one to be
  // caught beside it.
  auto s = make([&](std::string_view file) {
    const int f = file == CACHE_FILE ? 0 : 1;
    const int n = ++inside[f];
    most[f] = std::max(most[f].load(), n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++writes;
    --inside[f];
  });
  // Holds the first request for 300 ms so that the two refreshes are under way together.
  delay_first = true;
  auto a = asio::co_spawn(io, s->refresh(), asio::use_future);
  auto b = asio::co_spawn(io, s->refresh(), asio::use_future);
  // The loop runs on this thread, so waiting on the futures directly would block it and neither
  // refresh could finish. They are polled with a zero wait, and get() follows once both are ready.
  ASSERT_TRUE(testing::run_until(io, [&] {
    return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Two refreshes, each writing the cache and the archive.
  EXPECT_EQ(writes.load(), 4);
  EXPECT_EQ(most[0].load(), 1);  // one writer per file at a time
  EXPECT_EQ(most[1].load(), 1);
  const auto data = dir.path() / "data";
  const json cache = json::parse(testing::read_file(data / "news_cache.json"));
  EXPECT_EQ(cache["events"].size(), 6u);
  const json history = json::parse(testing::read_file(data / "news_history.json"));
  // Both passes archive the same three high-impact events, so a second write must not duplicate
  // them.
  EXPECT_EQ(history["events"].size(), 3u);
  // No temporary file may be left behind once both refreshes are done.
  for (const auto& e : std::filesystem::directory_iterator(data)) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST_F(Calendar, FirstFetchArchivesTheHighImpactEvents) {
  auto s = make();
  ASSERT_TRUE(refresh(*s));
  const json h = json::parse(testing::read_file(dir.path() / "data" / "news_history.json"));
  EXPECT_EQ(h["version"], 1);
  EXPECT_EQ(h["updatedAt"], NOW);
  std::vector<std::string> names;
  for (const auto& e : h["events"]) names.push_back(e["title"].get<std::string>());
  // Only high impact reaches the archive, in time order: the medium claims, the low inventories
  // and the holiday stay out.
  EXPECT_EQ(names, (std::vector<std::string>{"CPI m/m", "ECB Press Conference", "FOMC Statement"}));
  // The archive takes the merged form of the CPI event; the first week's entry had no actual
  // value.
  EXPECT_EQ(h["events"][0]["actual"], "0.4%");
}

}  // namespace
}  // namespace qzv::news
