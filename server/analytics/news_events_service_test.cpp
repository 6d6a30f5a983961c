// The news-marker service against loopback https fakes of Wikipedia and the White
// House (test CA and host map), with injected wall and monotonic clocks.
#include "analytics/news_events_service.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/fake_https.hpp"
#include "testing/run_loop.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace qzv::news_events {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using testing::FakeHttps;

// The pass tests hand this instant to refresh and payload_for as their now, and hours or days are
// added to or taken from it, so day names such as 03-10 in the expectations follow from it.
constexpr int64_t NOW = 1773223200000;  // 2026-03-11 10:00 UTC
constexpr int64_t HOUR = 3'600'000;
// The fake serves this one text for every day asked, so any fetched day yields a news item that
// can become a marker.
const std::string FED_DAY =
    "<!-- All news items below this line -->\n'''Business and economy'''\n"
    "*The [[Federal Reserve]] cuts its benchmark [[interest rate|interest rate]] by 25 basis points.\n";

// One authority serves all the tests of the process: it is made on first use, when a fixture's
// fakes have their certificates issued, and SetUp trusts the same one.
testing::TestCa& test_ca() {
  static testing::TestCa ca;
  return ca;
}

// Undoes the form encoding of a query value: a plus becomes a space and "%7C" becomes a bar. An
// escape cut short at the end is copied as it stands, while two characters that are not hex digits
// make std::stoi throw.
std::string form_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // The loop's own increment skips the percent sign, so only the two digits are skipped here.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The titles of a batch request, in order.
std::vector<std::string> titles_of(const std::string& target) {
  std::vector<std::string> out;
  const size_t at = target.find("titles=");
  if (at == std::string::npos) return out;
  // Takes everything up to the end of the target, so the titles must be the last parameter; one
  // after them would stick to the last title. Decoding comes before the split, so a bar sent as
  // "%7C" separates too.
  const std::string all = form_decode(target.substr(at + 7));
  size_t from = 0;
  while (true) {
    const size_t bar = all.find('|', from);
    out.push_back(all.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return out;
}

// Writes epoch milliseconds as a feed date; NOW gives "Wed, 11 Mar 2026 10:00:00 GMT".
// Milliseconds are cut off, so only times on a whole second come back equal after parsing, as the
// coverage checks need.
std::string rfc822(int64_t ms) {
  const date::sys_seconds t{std::chrono::seconds{ms / 1000}};
  return date::format("%a, %d %b %Y %H:%M:%S GMT", t);
}

struct Entry {
  std::string guid;
  std::string title;
  int64_t ts;
};
// Builds a one-page feed in the order given. Guid and title go in unescaped, so test entries must
// not hold XML special characters.
std::string rss(const std::vector<Entry>& entries) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Presidential Actions</title>)";
  for (const auto& e : entries)
    out += "<item><title>" + e.title + "</title><link>https://www.whitehouse.gov/presidential-actions/" + e.guid +
           "/</link><guid>" + e.guid + "</guid><pubDate>" + rfc822(e.ts) +
           "</pubDate><category>Executive Orders</category></item>";
  return out + "</channel></rss>";
}

// Runs the real service against two loopback servers. The seam leads the real host names to them
// and trusts the test authority, while consent, settings and clocks are fixture members a test can
// change midway. The service keeps pointers and references to these members, so it has to be
// destroyed before the fixture.
struct Service : ::testing::Test {
  void SetUp() override {
    wiki.start();
    wh.start();
    seam->trust_pem(test_ca().pem());
    // The servers are started first because the mapping needs the port each one listens on.
    seam->map_host(std::string{WIKI_HOST}, "127.0.0.1", wiki.port());
    seam->map_host(std::string{WH_HOST}, "127.0.0.1", wh.port());
    wiki.handle([this](const FakeHttps::Request& r) -> FakeHttps::Response {
      json pages = json::array();
      for (const auto& t : titles_of(r.target))
        pages.push_back({{"title", t}, {"revisions", json::array({{{"slots", {{"main", {{"content", FED_DAY}}}}}}})}});
      // Runs after the request has arrived and before its answer leaves, so a hook that blocks
      // keeps a pass waiting. Set it before the pass starts, as it is read here without a lock.
      if (wiki_hook) wiki_hook();
      return {200, {{"Content-Type", "application/json"}}, json{{"query", {{"pages", pages}}}}.dump()};
    });
    wh.handle([this](const FakeHttps::Request& r) -> FakeHttps::Response {
      // The handler can run while the test thread changes the feed through set_feed, so both take
      // the mutex.
      std::lock_guard lock(mu);
      auto it = feed.find(r.target);
      // A target without a stored page answers 404, which is also how a test marks the end of the
      // feed.
      if (it == feed.end()) return {404, {}, "gone"};
      return {200, {{"Content-Type", "application/rss+xml; charset=UTF-8"}}, it->second};
    });
  }
  void TearDown() override {
    wiki.stop();
    wh.stop();
  }

  // Leaves the http function empty, so requests go through http_get and real TLS to the fakes.
  std::unique_ptr<NewsEventsService> make() {
    NewsEventsConfig c;
    c.settings = &settings;
    c.consent = [this](std::string_view s) {
      std::lock_guard lock(mu);
      // The ask that brings the count to zero is itself refused: with 3, the first two asks are
      // granted and the third is not. At 0 the countdown is off and the set alone decides.
      if (s == WIKI_SERVICE && wiki_asks_left > 0 && --wiki_asks_left == 0) allowed.erase("wikipedia");
      return allowed.count(std::string{s}) > 0;
    };
    c.data_dir = dir.path() / "data";
    c.pool = &pool;
    c.wall = [this] { return wall.load(); };
    c.mono = [this] { return mono.load(); };
    return std::make_unique<NewsEventsService>(std::move(c));
  }
  json refresh(NewsEventsService& s, int64_t now) { return testing::run_task(io, s.refresh(now)); }
  // Replaces the whole set, so a service not named loses its consent and an empty list withdraws
  // all of it.
  void allow(std::initializer_list<const char*> services) {
    std::lock_guard lock(mu);
    allowed.clear();
    for (auto s : services) allowed.insert(s);
  }
  // The key is the full request target with its query, so each page of the feed is set on its own.
  void set_feed(const std::string& target, const std::string& body) {
    std::lock_guard lock(mu);
    feed[target] = body;
  }
  // Gives one list of titles per request received, which shows both how days were split into
  // batches and which days were asked for.
  std::vector<std::vector<std::string>> wiki_batches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : wiki.requests()) out.push_back(titles_of(r.target));
    return out;
  }

  testing::TempDir dir{"qzv-newsev"};
  testing::ScopedSeam seam;
  FakeHttps wiki{test_ca().issue({std::string{WIKI_HOST}})};
  FakeHttps wh{test_ca().issue({std::string{WH_HOST}})};
  std::function<void()> wiki_hook;
  std::mutex mu;
  std::set<std::string> allowed;
  int wiki_asks_left = 0;  // > 0: the Wikipedia consent goes after that many asks
  std::map<std::string, std::string> feed;
  config::Settings settings;
  asio::io_context io;
  asio::thread_pool pool{3};
  std::atomic<int64_t> wall{NOW};
  std::atomic<double> mono{1000.0};
};

// The window runs from midnight of 2026-01-20 to midnight of 2026-02-05 in New York, 05:00 UTC on
// both days. The lower-case root must come back in upper case.
TEST_F(Service, PayloadWithoutWebConsentHoldsTheShippedDates) {
  auto s = make();
  const json p = s->payload_for("nq", 1768885200000, 1770267600000, json(), NOW);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["root"], "NQ");
  EXPECT_EQ(p["sources"], json::parse(R"({"macro":{"on":true,"knownUntil":"2026-12-31"},"calendar":{"on":false,"reason":"no consent"},"wikipedia":{"on":false,"reason":"no consent","fetchedAt":0},"whitehouse":{"on":false,"reason":"no consent","fetchedAt":0}})"));
  EXPECT_EQ(p["notes"], json::array());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : p["events"]) {
    got.emplace_back(e["id"].get<std::string>(), e["ts"].get<int64_t>());
    EXPECT_FALSE(e.contains("prio"));
    EXPECT_FALSE(e.contains("excluded"));
    EXPECT_EQ(e["kind"], "macro");
  }
  // Stops the test on a wrong count, since the loop below indexes both lists.
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"gdp", 1769088600000}, {"pce", 1769094000000},     {"fomc", 1769626800000},
      {"ppi", 1769779800000}, {"ism_mfg", 1770044400000}, {"ism_services", 1770217200000}};
  for (size_t i = 0; i < want.size(); ++i) {
    // Only a part of the id is checked, but the time must match exactly: fomc at 1769626800000 is
    // 14:00 in New York on 2026-01-28.
    EXPECT_NE(got[i].first.find(want[i].first), std::string::npos) << got[i].first;
    EXPECT_EQ(got[i].second, want[i].second) << got[i].first;
  }
  // Bounds in the wrong order are swapped.
  EXPECT_EQ(s->payload_for("NQ", 1770267600000, 1768885200000, json(), NOW), p);
}

TEST_F(Service, PayloadEdges) {
  auto s = make();
  // from 0: 45 days back.
  EXPECT_EQ(s->payload_for("NQ", 0, NOW, json(), NOW)["events"],
            s->payload_for("NQ", NOW - 45 * DAY_MS, NOW, json(), NOW)["events"]);
  // This window ends at 2027-01-01 05:00 UTC, midnight in New York after the last known day, and
  // that is enough to bring the note.
  EXPECT_EQ(s->payload_for("NQ", 1798000000000, 1798779600000, json(), NOW)["notes"],
            json::array({"scheduled US releases are known until 2026-12-31"}));

  // Calendar: consent and an empty archive; then the refusal even with an archive.
  allow({"calendar"});
  EXPECT_EQ(s->payload_for("NQ", 0, 0, json(), NOW)["sources"]["calendar"], json::parse(R"({"on":true,"reason":"no archive yet"})"));
  // The archive appears after a call that found none, so the service must notice the new file and
  // not go on answering from its memo. The EUR entry lies at 2026-03-12 13:45 UTC and the USD one
  // at 2026-03-11 12:30 UTC, both inside the two days asked for.
  testing::write_file(dir.path() / "data" / "news_history.json",
                      R"({"version":1,"updatedAt":1,"events":[{"ts":1773323100000,"currency":"EUR","title":"ECB Press Conference","impact":"high"},{"ts":1773232200000,"currency":"USD","title":"CPI m/m","impact":"high"}]})");
  const json six_e = s->payload_for("6E", NOW, NOW + 2 * DAY_MS, json(), NOW);
  EXPECT_EQ(six_e["sources"]["calendar"]["reason"], "");
  ASSERT_EQ(six_e["events"].size(), 2u);  // the shipped CPI covers the calendar's
  EXPECT_EQ(six_e["events"][0]["kind"], "macro");
  EXPECT_EQ(six_e["events"][1]["id"], "cal:a40fabe9c87f");
  EXPECT_EQ(s->payload_for("NQ", NOW, NOW + 2 * DAY_MS, json(), NOW)["events"].size(), 1u);  // NQ: no EUR
  allow({});
  EXPECT_EQ(s->payload_for("6E", NOW, NOW + 2 * DAY_MS, json(), NOW)["sources"]["calendar"],
            json::parse(R"({"on":false,"reason":"no consent"})"));
  // Consent is missing at this point as well, so the reason shows that the config switch is
  // reported ahead of the consent.
  settings.set("news_wiki_enabled", false);
  EXPECT_EQ(s->payload_for("NQ", 0, 0, json(), NOW)["sources"]["wikipedia"]["reason"], "disabled in config.json");
  settings.set("news_wiki_enabled", true);

  // An empty cache reads "loading"; a selected Wikipedia item adds its note.
  allow({"wikipedia"});
  EXPECT_EQ(s->payload_for("NQ", 0, 0, json(), NOW)["sources"]["wikipedia"], json::parse(R"({"on":true,"reason":"loading","fetchedAt":0})"));
  // No demand was noted, so the pass covers the default 45 days, which include the two days asked
  // for next.
  refresh(*s, NOW);
  const json p = s->payload_for("NQ", NOW - 2 * DAY_MS, NOW, json(), NOW);
  EXPECT_EQ(p["sources"]["wikipedia"], json({{"on", true}, {"reason", ""}, {"fetchedAt", NOW}}));
  bool wiki_marker = false;
  for (const auto& e : p["events"]) wiki_marker = wiki_marker || e["kind"] == "wiki";
  ASSERT_TRUE(wiki_marker);
  EXPECT_EQ(p["notes"], json::array({"news items from Wikipedia 'Portal:Current events' (CC BY-SA 4.0) carry a date, not a time"}));

  // An offline source shows its status as the reason.
  wiki.stop();
  // Two hours on, the hourly gate is open again, so this pass really tries the stopped server.
  refresh(*s, NOW + 2 * HOUR);
  // Checks only the prefix, as the rest of the text depends on how the connection failed.
  EXPECT_EQ(s->status("wikipedia").rfind("offline - ", 0), 0u);
  EXPECT_EQ(s->payload_for("NQ", 0, 0, json(), NOW)["sources"]["wikipedia"]["reason"], s->status("wikipedia"));
}

// Checks that the loop stays idle without demand, then that demand sets the start of the window:
// the earliest wanted start holds while the demand lasts, and both lapse together.
TEST_F(Service, DemandDrivesTheLoop) {
  allow({"wikipedia", "whitehouse"});
  auto s = make();
  s->start(io.get_executor());
  // The condition is never true, so the loop gets the full time limit in which to make a request
  // it should not make.
  testing::run_until(io, [] { return false; }, 150);
  EXPECT_TRUE(wiki.requests().empty());
  EXPECT_TRUE(wh.requests().empty());
  // wake is not called, so noting the demand has to rouse the loop by itself rather than leave it
  // to the 300 second tick.
  s->note_demand("NQ", 0, 0);
  // Wikipedia comes first in a pass, so once the White House has been asked the Wikipedia count
  // below is settled. The feed's 404 does not matter, as the request is recorded all the same.
  EXPECT_TRUE(testing::run_until(io, [&] { return !wh.requests().empty(); }));
  EXPECT_EQ(wiki.requests().size(), 1u);  // 45 days: one batch
  // A second demand within the hour: the sources are gated.
  s->note_demand("NQ", 0, 0);
  testing::run_until(io, [] { return false; }, 150);
  EXPECT_EQ(wiki.requests().size(), 1u);
  testing::run_task(io, s->stop());
  EXPECT_FALSE(s->running());

  // The wanted window start.
  s->note_demand("NQ", NOW - 30 * DAY_MS, 0);
  s->note_demand("NQ", NOW - 60 * DAY_MS, 0);
  // The second demand reaches further back than the first and wins.
  EXPECT_EQ(s->window_start(NOW), NOW - 60 * DAY_MS);
  // One second past the 7200 of DEMAND_WINDOW_S. The next demand then starts afresh, so 10 days
  // back replaces the older 60.
  mono = mono.load() + 7201;
  EXPECT_FALSE(s->demand_active());
  s->note_demand("NQ", NOW - 10 * DAY_MS, 0);
  EXPECT_EQ(s->window_start(NOW), NOW - 10 * DAY_MS);
  s->note_demand("NQ", NOW - 100 * DAY_MS, 0);
  // A wish for 100 days is cut to 69, which with today makes the 70 days the caches keep.
  EXPECT_EQ(s->window_start(NOW), NOW - 69 * DAY_MS);
  s->forget_demand();
  EXPECT_FALSE(s->demand_active());
  EXPECT_EQ(s->window_start(NOW), NOW - 45 * DAY_MS);
  EXPECT_EQ(s->state()["running"], false);
}

TEST_F(Service, ConsentPerService) {
  allow({"wikipedia"});
  auto s = make();
  const json n = refresh(*s, NOW);
  EXPECT_EQ(n, json::parse(R"({"wikipedia":1,"whitehouse":0})"));
  EXPECT_TRUE(wh.requests().empty());
  EXPECT_EQ(s->status("whitehouse"), "no consent");
  EXPECT_EQ(s->status("wikipedia"), "ok");
  // The feed now has an item, but no pass follows: payload_for answers from the caches and must
  // not fetch it.
  set_feed("/presidential-actions/feed/", rss({{"pa-1", "Imposing Additional Tariffs on Chinese Imports", NOW - HOUR}}));
  const json p = s->payload_for("NQ", 0, 0, json(), NOW);
  for (const auto& e : p["events"]) EXPECT_NE(e["kind"], "whitehouse");
  EXPECT_EQ(p["sources"]["whitehouse"], json::parse(R"({"on":false,"reason":"no consent","fetchedAt":0})"));

  settings.set("news_wiki_enabled", false);
  allow({"wikipedia"});
  // The hour has passed and consent is still given, so only the config switch can keep the request
  // count at 1.
  refresh(*s, NOW + 2 * HOUR);
  EXPECT_EQ(s->status("wikipedia"), "disabled in config.json");
  EXPECT_EQ(wiki.requests().size(), 1u);
}

TEST_F(Service, DayPagesAreFetchedAgainUntilFinal) {
  allow({"wikipedia"});
  auto s = make();
  s->note_demand("NQ", NOW - 3 * DAY_MS, 0);
  EXPECT_EQ(refresh(*s, NOW)["wikipedia"], 1);
  EXPECT_EQ(wiki_batches().back().size(), 4u);  // 03-08 .. 03-11
  EXPECT_EQ(refresh(*s, NOW + HOUR / 2)["wikipedia"], 0);  // gated
  // Exactly one hour after the last run is enough to pass the gate. Only today and yesterday are
  // asked for again; 03-08 and 03-09 were old enough to be final at the first fetch.
  EXPECT_EQ(refresh(*s, NOW + HOUR)["wikipedia"], 1);
  EXPECT_EQ(wiki_batches().back(), (std::vector<std::string>{wiki_title("2026-03-10"), wiki_title("2026-03-11")}));
  const auto days = s->wiki_days();
  EXPECT_TRUE(days.at("2026-03-08").final);
  EXPECT_FALSE(days.at("2026-03-10").final);

  // Three days on, 03-11 (not final) is fetched once more; then never again.
  const int64_t later = NOW + 3 * DAY_MS;
  s->note_demand("NQ", NOW - 3 * DAY_MS, 0);
  // Only the pass's own time moves to 03-14. The injected clocks stand still, so the demand is
  // still active and the window still starts at 03-08.
  refresh(*s, later);
  const auto b = wiki_batches().back();
  EXPECT_NE(std::find(b.begin(), b.end(), wiki_title("2026-03-11")), b.end());
  EXPECT_TRUE(s->wiki_days().at("2026-03-11").final);
  refresh(*s, later + 2 * HOUR);
  const auto c = wiki_batches().back();
  EXPECT_EQ(std::find(c.begin(), c.end(), wiki_title("2026-03-11")), c.end());
}

TEST_F(Service, ChunksHoldFiftyDaysOldestFirst) {
  allow({"wikipedia"});
  auto s = make();
  s->note_demand("NQ", NOW - 100 * DAY_MS, 0);
  // The wish is cut to 69 days back, which makes 70 pages with today: one batch of 50 and one of
  // 20.
  EXPECT_EQ(refresh(*s, NOW)["wikipedia"], 2);
  const auto batches = wiki_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 50u);
  EXPECT_EQ(batches[1].size(), 20u);
  EXPECT_EQ(batches[0].front(), wiki_title(utc_day(NOW - 69 * DAY_MS)));
  EXPECT_EQ(batches[1].back(), wiki_title("2026-03-11"));
  // With the clock set back a day, the run time lies in the future and does not
  // gate: the window now starts a day earlier, on a page not fetched yet.
  EXPECT_EQ(refresh(*s, NOW - DAY_MS)["wikipedia"], 1);
  EXPECT_EQ(wiki_batches().back(), std::vector<std::string>{wiki_title(utc_day(NOW - 70 * DAY_MS))});
}

TEST_F(Service, FeedPagesAndCoverage) {
  allow({"whitehouse"});
  auto s = make();
  const int64_t start = s->window_start(NOW);
  // The oldest entry is two days old and the window starts 45 days back, so page 1 is not enough
  // and the pass goes on to page 2.
  set_feed("/presidential-actions/feed/", rss({{"pa-3", "Order Three", NOW - HOUR}, {"pa-2", "Order Two", NOW - 2 * DAY_MS}}));
  // Page 2 answers 404: the end of the feed, quietly.
  EXPECT_EQ(refresh(*s, NOW)["whitehouse"], 2);
  EXPECT_EQ(s->status("whitehouse"), "ok");
  EXPECT_EQ(s->wh_items().size(), 2u);
  EXPECT_EQ(s->wh_fetched_at(), NOW);
  EXPECT_EQ(s->wh_covered_from(), NOW - 2 * DAY_MS);

  // Paging on to the window start: the coverage reaches it.
  set_feed("/presidential-actions/feed/?paged=2", rss({{"pa-1", "Order One", start - DAY_MS}}));
  // Page 1 joins the cache, but the coverage reaches back only two days, so page 2 is still read.
  // Its entry lies a day before the window start and ends the paging.
  EXPECT_EQ(refresh(*s, NOW + HOUR)["whitehouse"], 2);
  EXPECT_EQ(s->wh_covered_from(), start - DAY_MS);
  // A first page that joins the cache with coverage to the window start reads only page 1.
  set_feed("/presidential-actions/feed/",
           rss({{"pa-4", "Order Four", NOW + HOUR}, {"pa-3", "Order Three", NOW - HOUR}}));
  const size_t before = wh.requests().size();
  EXPECT_EQ(refresh(*s, NOW + 2 * HOUR)["whitehouse"], 1);
  EXPECT_EQ(wh.requests().size(), before + 1);
  // Order Two is no longer on page 1 but stays cached: a pass adds to the items and drops them
  // only by age.
  EXPECT_EQ(s->wh_items().size(), 4u);
}

TEST_F(Service, ConsentWithdrawnDuringAPassDropsTheAnswer) {
  allow({"wikipedia"});
  wiki_asks_left = 3;  // the pass's check, the request's, then the answer's: refused
  auto s = make();
  EXPECT_EQ(refresh(*s, NOW)["wikipedia"], 0);
  // The request did go out, yet the pass reports 0 because the answer was refused on arrival and
  // nothing of it was stored.
  EXPECT_EQ(wiki.requests().size(), 1u);
  EXPECT_TRUE(s->wiki_days().empty());
  EXPECT_EQ(s->wiki_fetched_at(), 0);
  EXPECT_EQ(s->status("wikipedia"), "no consent");
}

TEST_F(Service, CachesSurviveARestartPrunedToSeventyDays) {
  const auto data = dir.path() / "data";
  // Holds a day 100 days old, a key that is not a date and a valid final day. The bad key is
  // dropped on loading, while the old day stays until a pass prunes it.
  testing::write_file(data / "news_wiki.json",
                      R"({"version":1,"fetchedAt":5,"runAt":6,"days":{"2025-12-01":{"fetchedAt":1,"final":true,"missing":false,"items":[]},"bad-key":{"items":[]},"2026-03-01":{"fetchedAt":1,"final":true,"missing":true,"items":[]}}})");
  // Of the three items only the first has both an id and a time, so it alone is loaded. It dates
  // from 2025-12-01 and goes with the first pass.
  testing::write_file(data / "news_wh.json",
                      R"({"version":1,"fetchedAt":7,"runAt":8,"coveredFrom":9,"items":[{"id":"wh:old","title":"Old","link":"","ts":1764547200000,"categories":[]},{"id":"","ts":5},{"id":"wh:no-ts"}]})");
  allow({"wikipedia", "whitehouse"});
  set_feed("/presidential-actions/feed/", rss({{"pa-9", "Order Nine", NOW - HOUR}}));
  {
    auto s = make();
    EXPECT_EQ(s->wiki_days().size(), 2u);
    EXPECT_EQ(s->wh_items().size(), 1u);
    EXPECT_EQ(s->wiki_fetched_at(), 5);
    EXPECT_EQ(s->run_at("whitehouse"), 8);
    refresh(*s, NOW);
    EXPECT_EQ(s->wiki_days().count("2025-12-01"), 0u);
    EXPECT_EQ(s->wh_items().count("wh:old"), 0u);
  }
  // The first service is gone by now, so everything below was read back from the files its pass
  // wrote.
  auto again = make();
  EXPECT_EQ(again->wiki_days().size(), 46u);  // 45 days back to today, the old one pruned
  EXPECT_TRUE(again->wiki_days().at("2026-03-01").final);
  EXPECT_EQ(again->wh_items().size(), 1u);
  EXPECT_EQ(again->wiki_fetched_at(), NOW);
  // The stored start of 9 has given way to the time of the one item the pass read.
  EXPECT_EQ(again->wh_covered_from(), NOW - HOUR);
  EXPECT_EQ(again->run_at("wikipedia"), NOW);
  // A finished cache write must leave no temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(data)) EXPECT_NE(e.path().extension(), ".tmp");
}

// Holds the first pass inside its request, queues a second behind it and cancels that one. The
// waiter must end without the lock, and the lock must still be handed on afterwards.
TEST_F(Service, OnePassAtATimeAndACancelledWaiterLeavesTheLock) {
  allow({"wikipedia"});
  std::atomic<bool> release{false};
  wiki_hook = [&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto s = make();
  auto first = asio::co_spawn(io, s->refresh(NOW), asio::use_future);
  asio::cancellation_signal cancel;
  std::atomic<bool> second_ended{false};
  // Two hours later, so the hourly gate would not turn this pass away; only the lock holds it
  // back. The handler notes its end whether or not it ends with an exception.
  asio::co_spawn(io, s->refresh(NOW + 2 * HOUR),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, json) { second_ended = true; }));
  ASSERT_TRUE(testing::run_until(io, [&] { return wiki.requests().size() == 1; }));
  cancel.emit(asio::cancellation_type::all);
  // The first pass is still blocked here, so the cancelled waiter has to end without waiting for
  // it.
  EXPECT_TRUE(testing::run_until(io, [&] { return second_ended.load(); }));
  release = true;
  // Polls the future while the io context runs. Calling get at once would block the thread that
  // drives the pass, and it would never finish.
  EXPECT_TRUE(testing::run_until(io, [&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(first.get()["wikipedia"], 1);
  // The lock is free again: the next pass runs.
  EXPECT_EQ(refresh(*s, NOW + 3 * HOUR)["wikipedia"], 1);
}

// Three plain threads read payloads while this thread runs passes that replace cache entries,
// which exercises the state mutex and the rank memo from both sides.
TEST_F(Service, ConcurrentPayloadsWhileAPassWritesAndWarms) {
  allow({"wikipedia", "whitehouse", "calendar"});
  set_feed("/presidential-actions/feed/", rss({{"pa-1", "Imposing Additional Tariffs on Chinese Imports", NOW - HOUR}}));
  auto s = make();
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const json p = s->payload_for("NQ", 0, 0, json(), NOW);
        if (p["ok"] == true) ++answers;
      }
    });
  for (int pass = 0; pass < 4; ++pass) {
    // The start moves back from 20 to 50 days in steps of 10 and the passes are two hours apart,
    // so each one gets past the gate and has new pages to store while the readers run.
    s->note_demand("NQ", NOW - (20 + pass * 10) * DAY_MS, 0);
    refresh(*s, NOW + pass * 2 * HOUR);
  }
  stop = true;
  // The readers use the service and the counters by reference, so they must end before these leave
  // scope.
  for (auto& t : readers) t.join();
  EXPECT_GT(answers.load(), 0);
  EXPECT_GT(s->rank_memo_size(), 0u);
}

}  // namespace
}  // namespace qzv::news_events
