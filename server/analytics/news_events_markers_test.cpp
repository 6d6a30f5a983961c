// The archive of high-impact calendar events, the day table with its reaction, the
// marker shapes, the same-minute merge and the selection of what matters.
#include <gtest/gtest.h>

#include <filesystem>

#include "analytics/macro_calendar.hpp"
#include "analytics/news_events.hpp"
#include <spdlog/sinks/ringbuffer_sink.h>

#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::news_events {
namespace {

using json = nlohmann::ordered_json;
constexpr int64_t NOW = 1773208800000;  // 2026-03-11 06:00 UTC
// 2026-03-11 12:30 UTC, which is 08:30 in New York, and the same instant as the fixture's CPI m/m
// row.
constexpr int64_t CPI_TS = 1773232200000;

// The calendar fixture after normalising (both weeks merged).
json fixture_events() {
  // Tests pick rows by index (1 is CPI, 2 and 3 the low and medium rows, 4 the ECB), so the order
  // here matters. Three of the six rows are high impact. The holiday is the earliest row and the
  // FOMC statement the latest, so together they set the span that a fetch of this fixture covers.
  return json::parse(R"([
    {"ts":1773115200000,"title":"Bank Holiday","currency":"JPY","impact":"holiday","rank":0,"forecast":"","previous":"","actual":""},
    {"ts":1773232200000,"title":"CPI m/m","currency":"USD","impact":"high","rank":3,"forecast":"0.3%","previous":"0.2%","actual":"0.4%"},
    {"ts":1773239400000,"title":"Crude Oil Inventories","currency":"USD","impact":"low","rank":1,"forecast":"","previous":"","actual":"0"},
    {"ts":1773304200000,"title":"Unemployment Claims","currency":"USD","impact":"medium","rank":2,"forecast":"","previous":"221K","actual":""},
    {"ts":1773323100000,"title":"ECB Press Conference","currency":"EUR","impact":"high","rank":3,"forecast":"","previous":"","actual":""},
    {"ts":1773856800000,"title":"FOMC Statement","currency":"USD","impact":"high","rank":3,"forecast":"","previous":"","actual":""}
  ])");
}

// Builds a USD high-impact record in the shape the archive stores, which has no rank field.
json record(int64_t ts, const std::string& title, const std::string& actual = "") {
  return {{"ts", ts}, {"currency", "USD"}, {"title", title}, {"impact", "high"},
          {"forecast", ""}, {"previous", ""}, {"actual", actual}};
}

// Reads through load_archive rather than the raw JSON, so a test sees the titles that survive
// loading, in the order they load.
std::vector<std::string> archived_titles(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : load_archive(path)) out.push_back(r.title);
  return out;
}

// Starts each archive test from a file written by one fetch of the fixture: three high events
// archived at NOW. Later calls in a test pass NOW plus a few seconds, so a rewrite shows up in
// updatedAt.
struct Archive : ::testing::Test {
  void SetUp() override { ASSERT_EQ(archive_calendar(fixture_events(), path, NOW), 3); }
  // The fault hook outlives a single test, so it is cleared here even if a test leaves early with
  // the hook still set.
  void TearDown() override { fsutil::set_fault_hook({}); }
  // Writes the file directly, past archive_calendar, so a test can plant records that a fetch
  // would have dropped, such as one that is too old.
  void seed(json events) {
    testing::write_file(path, json{{"version", 1}, {"updatedAt", NOW}, {"events", std::move(events)}}.dump());
  }
  testing::TempDir dir{"qzv-archive"};
  // Built from dir, so it must be declared after it. Nothing in the fixture creates the sub
  // folder, so the first archive call has to.
  std::string path = (dir.path() / "sub" / "news_history.json").string();
};

TEST_F(Archive, FirstFetchKeepsTheHighEventsSorted) {
  const json h = json::parse(testing::read_file(path));
  EXPECT_EQ(h["version"], 1);
  EXPECT_EQ(h["updatedAt"], NOW);
  EXPECT_EQ(archived_titles(path), (std::vector<std::string>{"CPI m/m", "ECB Press Conference", "FOMC Statement"}));
  // Both sides are ordered JSON, so the key order is checked along with the values. The rank field
  // of the fetched row must be gone.
  EXPECT_EQ(h["events"][0], json::parse(R"({"ts":1773232200000,"currency":"USD","title":"CPI m/m","impact":"high","forecast":"0.3%","previous":"0.2%","actual":"0.4%"})"));
}

TEST_F(Archive, LaterFetchesDecideTheirSpan) {
  const std::string before = testing::read_file(path);
  // The same fetch: nothing written.
  EXPECT_EQ(archive_calendar(fixture_events(), path, NOW + 1000), 0);
  // Comparing the whole text also proves that updatedAt did not move, although the second call
  // passed a later time.
  EXPECT_EQ(testing::read_file(path), before);

  // Only CPI's actual changes: rewritten, one change.
  json changed = fixture_events();
  changed[1]["actual"] = "0.5%";
  EXPECT_EQ(archive_calendar(changed, path, NOW + 2000), 1);
  EXPECT_EQ(json::parse(testing::read_file(path))["updatedAt"], NOW + 2000);
  EXPECT_EQ(load_archive(path)[0].actual, "0.5%");

  // An archived high event inside the span that the fetch no longer lists leaves;
  // one before the span, and one older than 400 days, are treated apart.
  json seeded = json::parse(testing::read_file(path))["events"];
  seeded.push_back(record(1773590400000, "Moved Away"));              // 2026-03-15, inside the span
  // The fixture's span begins on 2026-03-10, so this fetch says nothing about an event on 1 March,
  // and it stays.
  seeded.push_back(record(1772366400000, "Earlier Release"));         // 2026-03-01, before it
  // One day past the 400-day limit. It also lies before the span, so its age is the reason it
  // goes.
  seeded.push_back(record(NOW - 401 * DAY_MS, "Too Old"));
  seed(seeded);
  // The file is rewritten, yet the result is 0: records that leave are not counted, just those
  // added or changed. The seeded rows were appended out of order, and the list below shows them
  // sorted by time again.
  EXPECT_EQ(archive_calendar(changed, path, NOW + 3000), 0);
  EXPECT_EQ(archived_titles(path),
            (std::vector<std::string>{"Earlier Release", "CPI m/m", "ECB Press Conference", "FOMC Statement"}));

  // A fetch of only low and medium events still clears the high ones of its span.
  json quiet = json::array({fixture_events()[2], fixture_events()[3]});
  // Moves the low row back to the holiday's time, so the span runs from 1773115200000 to
  // 1773304200000. CPI at 1773232200000 falls inside and leaves; the ECB event at 1773323100000
  // comes after the end and stays.
  quiet[0]["ts"] = 1773115200000;
  EXPECT_EQ(archive_calendar(quiet, path, NOW + 4000), 0);
  EXPECT_EQ(archived_titles(path), (std::vector<std::string>{"Earlier Release", "ECB Press Conference", "FOMC Statement"}));

  // Nothing valid fetched: the file is not touched.
  const std::string kept = testing::read_file(path);
  // The first row fails on its zero time and the second on a currency that is blank once trimmed.
  // With no valid row there is no span, and so no ground for removing anything.
  EXPECT_EQ(archive_calendar(json::parse(R"([{"ts":0,"currency":"USD","title":"x"},{"ts":5,"currency":" ","title":"y"}])"), path, NOW), 0);
  EXPECT_EQ(testing::read_file(path), kept);
}

TEST_F(Archive, AFailingWriteLeavesTheOldFile) {
  // Keeps the last eight log messages in memory so the test can read the warning. The logger is
  // shared, so the sink has to come off again before the test ends.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::get("qzv.news_events");
  logger->sinks().push_back(sink);
  const std::string before = testing::read_file(path);
  // A hook that returns false makes that step fail. Here the new content is written to the
  // temporary file and just the final rename fails.
  fsutil::set_fault_hook([](std::string_view step, const std::filesystem::path&) { return step != "rename"; });
  json changed = fixture_events();
  changed[1]["actual"] = "0.9%";
  // The count tells how many records changed, not whether they reached the disk, so it is still 1
  // when the write fails.
  EXPECT_EQ(archive_calendar(changed, path, NOW + 5000), 1);
  fsutil::set_fault_hook({});
  EXPECT_EQ(testing::read_file(path), before);
  // A failed rename must also clean up its temporary file.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const auto lines = sink->last_formatted();
  // Taken off before the assertion below, which would otherwise return from the test with the sink
  // still attached.
  logger->sinks().pop_back();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("news file not writable (" + path + "): "), std::string::npos) << lines.back();
  // The hook is already cleared, so the refusal comes from the NaN, which JSON cannot express. The
  // old file must survive this failure too.
  EXPECT_FALSE(write_json_file(path, json{{"bad", std::nan("")}}));
  EXPECT_EQ(testing::read_file(path), before);
}

TEST(ArchiveRecords, CheckAndDamagedFiles) {
  // A time given as a string of digits is accepted. Currency is trimmed and upper-cased, the title
  // just trimmed, and the key joins time, currency and title with bars.
  EXPECT_EQ(check_record(json::parse(R"({"ts":"1773232200000","currency":" usd ","title":" CPI ","impact":" High "})"))->key(),
            "1773232200000|USD|CPI");
  // A fractional time is cut, not rounded: .9 still gives 1773232200000.
  EXPECT_EQ(check_record(json::parse(R"({"ts":1773232200000.9,"currency":"USD","title":"CPI"})"))->ts, 1773232200000);
  // One reason for refusal per row: negative time, empty currency, title blank after trimming,
  // time that is not a number, and a value that is not an object.
  for (const char* bad : {R"({"ts":-1,"currency":"USD","title":"x"})", R"({"ts":1,"currency":"","title":"x"})",
                          R"({"ts":1,"currency":"USD","title":"  "})", R"({"ts":"soon","currency":"USD","title":"x"})",
                          R"([1])"})
    EXPECT_FALSE(check_record(json::parse(bad))) << bad;
  testing::TempDir dir("qzv-archive-bad");
  // Broken JSON, a list at the top level, and events that are not a list each load as an empty
  // archive instead of throwing.
  for (const char* text : {"not json", "[]", R"({"events":5})"}) {
    testing::write_file(dir / "h.json", text);
    EXPECT_TRUE(load_archive((dir / "h.json").string()).empty()) << text;
  }
  EXPECT_TRUE(load_archive((dir / "missing.json").string()).empty());
}

// --- day table ------------------------------------------------------------------

json day(const std::string& date, double range, int64_t s0 = 0, int64_t s1 = 0) {
  json d = {{"date", date}, {"range", range}};
  // The comma joins both assignments into one statement, so the if guards the two together. A zero
  // s0 leaves both keys out, which gives a row without session bounds.
  if (s0 != 0) d["s0"] = s0, d["s1"] = s1;
  return d;
}

TEST(DayTable, ReactionNeedsFiveEarlierRanges) {
  // The last element is not an object and must be skipped, which leaves seven rows from eight
  // elements.
  const json ranges = json::array({day("2026-03-02", 100), day("2026-03-03", 100), day("2026-03-04", 100),
                                   day("2026-03-05", 100), day("2026-03-06", 100), day("2026-03-09", 130),
                                   day("2026-03-10", 129), "not an object"});
  const auto rows = day_table(ranges);
  ASSERT_EQ(rows.size(), 7u);
  // These rows have at most four earlier ranges, too few for a baseline, so they carry no
  // reaction.
  for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(rows[i].reaction) << i;
  EXPECT_EQ(rows[5].reaction, 1.3);
  // 129 against a typical earlier range of 100. The plain mean of the six earlier ranges would be
  // 105 and give about 1.23, so the 130 day must not pull the baseline up; a median does not move.
  EXPECT_EQ(rows[6].reaction, 1.29);
  // Without a range field it is taken from high minus low, 5012.5 - 4990.25 = 22.25, and start and
  // end serve as the session bounds.
  const auto hl = day_table(json::parse(R"([{"date":"2026-03-02","h":5012.5,"l":4990.25,"start":1,"end":2}])"));
  EXPECT_EQ(hl[0].range, 22.25);
  EXPECT_EQ(hl[0].lo, 1);
  EXPECT_EQ(hl[0].hi, 2);
}

// Sessions of Friday 2026-03-06 and Monday 2026-03-09 (23:00 to 22:00 UTC).
const int64_t FRI0 = 1772751600000, FRI1 = 1772834400000, MON0 = 1773010800000, MON1 = 1773093600000;

TEST(DayTable, TradingDayOfAMarker) {
  const auto rows = day_table(json::array({day("2026-03-06", 100, FRI0, FRI1), day("2026-03-09", 100, MON0, MON1)}));
  EXPECT_EQ(trading_day(rows, FRI0 + 1000, ""), 0u);
  EXPECT_EQ(trading_day(rows, FRI1 + 86'400'000, ""), 1u);  // Saturday: the next session's row
  // A time before the first session has no row, rather than being moved forward into Friday's.
  EXPECT_FALSE(trading_day(rows, FRI0 - 1, ""));
  // The session end is exclusive, and no later row exists to take the marker.
  EXPECT_FALSE(trading_day(rows, MON1, ""));
  // Without a time, the first row dated on or after the item's date takes it. Dates before the
  // first row or after the last get none, as the checks below show.
  EXPECT_EQ(trading_day(rows, std::nullopt, "2026-03-07"), 1u);  // a Saturday item
  EXPECT_EQ(trading_day(rows, std::nullopt, "2026-03-06"), 0u);
  EXPECT_FALSE(trading_day(rows, std::nullopt, "2026-03-10"));
  EXPECT_FALSE(trading_day(rows, std::nullopt, "2026-03-05"));
  // Without session bounds a time goes by its New York day.
  const auto dated = day_table(json::array({day("2026-03-06", 100), day("2026-03-09", 100)}));
  // Saturday 22:00 UTC is 17:00 in New York, so the day is 2026-03-07 and the next dated row is
  // Monday's.
  EXPECT_EQ(trading_day(dated, FRI1 + 86'400'000, ""), 1u);
}

// --- selection --------------------------------------------------------------------

NewsMarker web(const std::string& kind, const std::string& id, const std::string& date, int points,
               std::optional<int64_t> ts = std::nullopt, int prio = 99) {
  NewsMarker m;
  m.kind = kind;
  m.id = id;
  m.date = date;
  m.score = points;
  m.ts = ts;
  // Derived from ts, so a marker made here cannot claim to be timed without having a time.
  m.timed = ts.has_value();
  m.prio = prio;
  return m;
}

std::vector<std::string> ids(const std::vector<NewsMarker>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

TEST(Selection, CapsAndReactionDays) {
  // The same ranges as in the reaction test: 9 March has a reaction of 1.3 and 10 March of 1.29,
  // one on each side of the limit.
  const json ranges = json::array({day("2026-03-02", 100), day("2026-03-03", 100), day("2026-03-04", 100),
                                   day("2026-03-05", 100), day("2026-03-06", 100), day("2026-03-09", 130),
                                   day("2026-03-10", 129)});
  struct Case {
    std::vector<NewsMarker> in;
    std::vector<std::string> want;
  };
  // On a day without a reaction a wiki item of 8 passes and one of 7 does not; with a reaction of
  // 1.3 a 6 is enough, with 1.29 it is not. Of four White House items on one day, the three with
  // the lowest prio stay, in time order, so w4 drops out. A macro marker needs no score, and an
  // unknown kind is dropped even with 50.
  const std::vector<Case> cases = {
      {{web("wiki", "a", "2026-03-05", 9), web("wiki", "b", "2026-03-05", 8)}, {"a", "b"}},
      {{web("wiki", "a", "2026-03-05", 8), web("wiki", "b", "2026-03-05", 7)}, {"a"}},
      {{web("wiki", "r", "2026-03-09", 6)}, {"r"}},
      {{web("wiki", "r", "2026-03-10", 6)}, {}},
      {{web("whitehouse", "w4", "2026-03-05", 4, 1772730000000, 3), web("whitehouse", "w1", "2026-03-05", 4, 1772730000000, 1),
        web("whitehouse", "w3", "2026-03-05", 4, 1772733600000, 2), web("whitehouse", "w2", "2026-03-05", 4, 1772726400000, 2)},
       {"w2", "w1", "w3"}},
      {{web("other", "o", "2026-03-05", 50), web("macro", "m", "2026-03-05", 0)}, {"m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(select_important(c.in, ranges)), c.want);
  NewsMarker excluded = web("whitehouse", "x", "2026-03-05", 9, 1772730000000);
  // A score of 9 would pass; the exclusion reason alone keeps the marker out.
  excluded.excluded = "nominations";
  EXPECT_TRUE(select_important({excluded}, ranges).empty());
  // The marker that comes back also carries the reaction of its day.
  const auto withr = select_important({web("wiki", "r", "2026-03-09", 6)}, ranges);
  EXPECT_EQ(withr[0].reaction, 1.3);
}

WhiteHouseItem wh_item(const std::string& id, int64_t ts, const std::string& title, const std::string& category) {
  // The first category is common to these items; wh_marker leaves it out of the detail and shows
  // the second.
  return {id, title, "", ts, {"Presidential Actions", category}};
}

TEST(Selection, SameMinuteMerge) {
  const int64_t t0 = 1772470800000;  // 2026-03-02 12:00:00 ET
  // Items a, b and c fall within 12:00 and merge. d is at 12:01:05, the next minute. e is excluded
  // and f scores 0, so both stay out of the merge although they share the minute.
  std::vector<NewsMarker> in = {
      wh_marker(wh_item("wh:a", t0, "Adjusting Imports of Aluminum into the United States", "Proclamations"), {4, {}, ""}, 99),
      wh_marker(wh_item("wh:b", t0 + 30'000, "Imposing Additional Tariffs on Chinese Imports", "Executive Orders"), {5, {}, ""}, 99),
      wh_marker(wh_item("wh:c", t0 + 59'000, "Addressing Threats to the United States by the Government of Brazil",
                        "Executive Orders"),
                {4, {}, ""}, 99),
      wh_marker(wh_item("wh:d", t0 + 65'000, "A Later Order", "Executive Orders"), {4, {}, ""}, 99),
      wh_marker(wh_item("wh:e", t0 + 10'000, "Nominations Sent to the Senate", "Nominations"), {4, {}, "nominations"}, 99),
      wh_marker(wh_item("wh:f", t0 + 20'000, "A Quiet Proclamation", "Proclamations"), {0, {}, ""}, 99),
  };
  const auto out = merge_same_minute(in);
  ASSERT_EQ(out.size(), 4u);
  // The two unmerged items come first, then the groups by minute. The merged marker keeps the id
  // of b, its highest score.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"wh:e", "wh:f", "wh:b", "wh:d"}));
  const NewsMarker& m = out[2];
  // The time is that of the earliest member, a, while score and title come from b.
  EXPECT_EQ(m.ts, t0);
  EXPECT_EQ(m.score, 5);
  EXPECT_EQ(m.title, "Imposing Additional Tariffs on Chinese Imports (+2 more)");
  // Categories are listed once each. The other titles do not follow time: c, 59 seconds in, stands
  // before a.
  EXPECT_EQ(m.detail,
            "Executive Orders \u00b7 Proclamations \u00b7 also: Addressing Threats to the United States by the "
            "Government of Brazil; Adjusting Imports of Aluminum into the United States");
  EXPECT_EQ(m.date, "2026-03-02");
  // The unmerged items go now, e for its exclusion and f for its score of 0. An empty range table
  // does not stop the selection.
  EXPECT_EQ(ids(select_important(out, json::array())), (std::vector<std::string>{"wh:b", "wh:d"}));
}

TEST(Selection, MacroCoverTest) {
  const auto macros = macro_calendar::markers(std::nullopt, std::nullopt);
  const int64_t fomc = 1773856800000;
  EXPECT_TRUE(macro_covers(macros, CPI_TS));
  // 1,800,000 ms is 30 minutes, still covered; 31 minutes on the next line is not.
  EXPECT_TRUE(macro_covers(macros, fomc + 1'800'000));
  EXPECT_FALSE(macro_covers(macros, fomc + 1'860'000));
}

// --- marker shapes ----------------------------------------------------------------

TEST(Markers, TitlesAreShortenedByTheirRules) {
  // 199 + 1 + 156 + 1 + 43 = 400 characters with a single space, at position 199, so a hard cut
  // and a cut at a word give clearly different lengths.
  const std::string text = std::string(199, 'A') + " " + std::string(156, 'B') + "," + std::string(43, 'C');
  ASSERT_EQ(text.size(), 400u);
  WikiItem item{"wiki:2026-03-02:abc", "Armed conflicts", {"War", "Front"}, text, {"Reuters", "AP"}};
  const NewsMarker m = wiki_marker("2026-03-02", item, std::make_pair(9, 2));
  // The wiki title is cut hard: 357 characters, ending just after the comma, plus three dots make
  // 360.
  EXPECT_EQ(pyfmt::cp_len(m.title), 360u);
  EXPECT_TRUE(m.title.ends_with("B,..."));
  // shorten steps back to the last space within the limit, so 199 letters and three dots remain.
  EXPECT_EQ(pyfmt::cp_len(shorten(text, 360)), 202u);
  EXPECT_EQ(m.tier, 1);
  EXPECT_EQ(m.detail, "Armed conflicts \u00b7 War > Front \u00b7 Reuters, AP");
  EXPECT_EQ(m.source, "Wikipedia, Current events, CC BY-SA 4.0");
  EXPECT_EQ(m.url, "https://en.wikipedia.org/wiki/Portal:Current_events/2026_March_2");
  EXPECT_FALSE(m.ts);
  EXPECT_FALSE(m.timed);
  EXPECT_EQ(shorten("Short", 10), "Short");
  // Nine characters fit beside the dots, "one two, "; the trailing space and comma are stripped
  // before the dots go on.
  EXPECT_EQ(shorten("one two, three: four", 12), "one two...");
  // The limit counts code points, not bytes: two of these two-byte letters plus three dots make 5.
  // With no space to step back to, the cut is hard.
  EXPECT_EQ(shorten("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9...");
  const NewsMarker w = wh_marker(wh_item("wh:1", 1772470800000, "T", "Executive Orders"), {6, {}, ""}, 2);
  EXPECT_EQ(w.source, "The White House, Presidential Actions");
  EXPECT_EQ(w.url, wh_feed_url());
  EXPECT_EQ(w.detail, "Executive Orders");
  EXPECT_EQ(w.tier, 1);
}

TEST(Markers, MacroAndCalendarShapes) {
  const auto jan = macro_calendar::markers(std::nullopt, std::nullopt);
  auto it = std::find_if(jan.begin(), jan.end(), [](const auto& m) { return m.date == "2026-01-28"; });
  ASSERT_NE(it, jan.end());
  const NewsMarker m = macro_marker(*it);
  EXPECT_EQ(m.title, "FOMC rate decision + press conference");
  std::string want = "Jan 27-28 \u00b7 statement 14:00 ET, press conference 14:30 ET";
  // The note is optional in the macro table, so the expected text follows whatever the entry
  // holds.
  if (!it->note.empty()) want += " \u00b7 " + it->note;
  EXPECT_EQ(m.detail, want);
  EXPECT_EQ(m.kind, "macro");
  EXPECT_FALSE(m.score);

  const auto cpi = check_record(fixture_events()[1]);
  const NewsMarker c = calendar_marker(*cpi);
  EXPECT_EQ(c.id, "cal:0c383fca2177");
  EXPECT_EQ(c.title, "USD CPI m/m");
  EXPECT_EQ(c.detail, "USD high impact \u00b7 actual 0.4% \u00b7 forecast 0.3% \u00b7 previous 0.2%");
  EXPECT_EQ(c.tier, 1);
  EXPECT_EQ(c.source, "Economic calendar (Fair Economy)");
  // The date is the New York day of the event, here 08:30 on the same day as in UTC.
  EXPECT_EQ(c.date, "2026-03-11");
  const NewsMarker ecb = calendar_marker(*check_record(fixture_events()[4]));
  EXPECT_EQ(ecb.id, "cal:a40fabe9c87f");
  EXPECT_EQ(ecb.tier, 1);
  EXPECT_EQ(calendar_marker(*check_record(record(CPI_TS, "Core CPIs Outlook"))).tier, 2);  // whole words only
  // prio and excluded serve the selection and must not appear in the JSON.
  const json j = to_json(c);
  EXPECT_FALSE(j.contains("prio"));
  EXPECT_FALSE(j.contains("excluded"));
}

}  // namespace
}  // namespace qzv::news_events
