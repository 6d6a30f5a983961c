/*
 * Checks the scoring of news items against exact points, hit names and ranks for sample sentences.
 * Wikipedia items go through background removal, scoring and ranking, and White House entries
 * through scoring, exclusion and ranking. The president names are shared state outside the
 * fixture, so each test starts from one known name and leaves an empty list behind. The last tests
 * change that shared state, or the pattern limits, while scoring goes on. Scores depend on the
 * section and topics as well as the text, so a changed weight usually shows up in several places
 * here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analytics/news_events.hpp"
#include "analytics/news_events_re.hpp"

namespace ne = qzv::news_events;

namespace {

using Strings = std::vector<std::string>;

// Puts a known president name in place before each test and clears it afterwards, because the
// names live outside the fixture and would otherwise carry over into the next test.
class NewsScore : public ::testing::Test {
 protected:
  void SetUp() override { ne::set_president_names({"Smith"}); }
  void TearDown() override { ne::set_president_names({}); }
  // Builds an item from the three fields these tests vary; the id stays empty. The arguments are
  // taken by value and moved, so callers can pass literals and shared constants alike.
  static ne::WikiItem item(std::string text, Strings topics, std::string section) {
    ne::WikiItem w;
    w.text = std::move(text);
    w.topics = std::move(topics);
    w.section = std::move(section);
    return w;
  }
};

// Contains no president name, so its score must stay the same whatever names are set. The
// concurrency test relies on that.
const std::string FED = "The Federal Reserve cuts its benchmark interest rate by 25 basis points.";
// Scores 9 while "Smith" is a set name and 3 once the names are cleared; the difference of 6 comes
// from the name alone.
const std::string SMITH_TARIFFS = "President Smith announces tariffs on Chinese steel.";

// Many rows come in pairs that differ in one thing, so a failure points at one rule. The same
// Federal Reserve sentence gives 9 under business and 7 under sports, a section effect of 2.
// United States sanctions on Iranian oil tankers give 5, on three Iranian banks 2.
TEST_F(NewsScore, WikipediaTable) {
  struct Case {
    std::string text;
    Strings topics;
    std::string section;
    int points;
    // Compared as a whole vector, so the order of the hits matters as well as their names.
    Strings hits;
  };
  const std::string BE = "Business and economy", AC = "Armed conflicts and attacks", IR = "International relations";
  const std::vector<Case> cases{
      {FED, {}, BE, 9, {"fed"}},
      {FED, {}, "Sports", 7, {"fed"}},
      {"Following the storm, fed-up residents block the highway.", {}, BE, 0, {}},
      {"Russian drones attack an oil depot in Novorossiysk. Following the attack, the U.S. embassy in Kyiv issues a "
       "warning.",
       {}, AC, 2, {"conflict"}},
      {"Israeli jets strike an ammunition depot near Damascus, some three hundred kilometres from the nearest United "
       "States base.",
       {}, AC, 0, {}},
      {"Russia launches a full-scale invasion of Georgia.", {}, AC, 5, {"conflict"}},
      {"The trade war between Japan and South Korea escalates.", {}, BE, 3, {"tariffs"}},
      {"Unions in France hold a general strike against pension reform.", {}, "Politics and elections", 0, {}},
      {"Mexican troops attack a drug cartel compound in Sinaloa.", {}, AC, 0, {}},
      {"North Korea fires a ballistic missile test over the Sea of Japan.", {}, AC, 0, {}},
      {"The United States imposes tariffs on steel from Canada.", {}, BE, 7, {"tariffs"}},
      {"The European Union imposes tariffs on steel from China.", {}, BE, 3, {"tariffs"}},
      {"The United States sanctions tankers carrying Iranian oil.", {}, IR, 5, {"sanctions"}},
      {"The United States sanctions three Iranian banks.", {}, IR, 2, {"sanctions"}},
      {"The European Union sanctions Iranian energy companies.", {}, IR, 2, {"sanctions"}},
      {"The European Union sanctions three Iranian banks.", {}, IR, 0, {}},
      {"President Smith says crude exports from Libya resume.", {}, BE, 1, {"oil"}},
      {SMITH_TARIFFS, {}, BE, 9, {"tariffs", std::string{ne::HEAD_OF_STATE_HIT}}},
      {"Christine Lagarde gives a speech in Frankfurt.", {"European Central Bank"}, BE, 1, {}},
      {"Christine Lagarde gives a speech in Frankfurt.", {"European Central Bank"}, "Arts and culture", -1, {}},
      // Further groups.
      // An attack with no power or Russia word near it is no conflict.
      {"Oil prices surge to a record after the attack on a refinery.", {}, BE, 7, {"oil"}},
      {"Stocks plunge worldwide on recession fears.", {}, BE, 7, {"markets"}},
      {"The S&P 500 falls 3.5% in its worst session this year.", {}, BE, 7, {"markets"}},
      {"The United States government shuts down after funding talks fail.", {}, "Politics and elections", 7,
       {"shutdown"}},
      {"Depositors start a bank run on Credit Example.", {}, BE, 7, {"banks"}},
      {"The U.S. economy enters a recession.", {}, BE, 5, {"macro"}},
      {"Chile reports inflation of 4 percent.", {}, BE, 0, {}},
      {"The Kansas City Chiefs win the Fed Cup.", {}, "Sports", -2, {}},
      {"Chinese warships attack a Taiwanese patrol boat.", {}, AC, 5, {"conflict"}},
  };
  for (const auto& c : cases) {
    const ne::WikiScore s = ne::score_wiki(item(c.text, c.topics, c.section));
    // The text and section are printed on failure, since the loop gives no other clue to the
    // failing row.
    EXPECT_EQ(s.points, c.points) << c.text << " / " << c.section;
    EXPECT_EQ(s.hits, c.hits) << c.text << " / " << c.section;
  }
}

// Covers the text step on its own. Case has to survive because "fed-up" and "Fed" must stay
// distinguishable for the patterns.
TEST_F(NewsScore, BackgroundRemovalKeepsCaseAndSentenceBreaks) {
  EXPECT_EQ(ne::remove_background("Following the storm, fed-up residents block the highway."),
            "fed-up residents block the highway.");
  // A background clause after an earlier sentence leaves a line break behind, while one at the
  // very start of the text leaves nothing.
  EXPECT_EQ(ne::remove_background("A. Following the attack, the U.S. embassy warns."), "A.\nthe U.S. embassy warns.");
  // A tail runs to the next full stop; abbreviations do not end it.
  EXPECT_EQ(ne::remove_background("Markets fall amid fears of a U.S. slowdown. Next."), "Markets fall  . Next.");
  // "the following" is no background word.
  EXPECT_EQ(ne::remove_background("He gave the following, then left."), "He gave the following, then left.");
  // Without the line break the two sentences would run together: U.S. near the attack.
  EXPECT_EQ(ne::conflict_points("Russian drones attack an oil depot in Novorossiysk. the U.S. embassy in Kyiv"), 5);
}

// The first number equals the item's points, so it may be compared with the table above. The
// second depends on the hits: 0 for "fed", 7 for "conflict" and 9 where there is no hit at all.
TEST_F(NewsScore, Ranks) {
  EXPECT_EQ(ne::wiki_rank(item(FED, {}, "Business and economy")), (std::pair<int, int>{9, 0}));
  EXPECT_EQ(ne::wiki_rank(item("Christine Lagarde gives a speech in Frankfurt.", {"European Central Bank"},
                               "Business and economy")),
            (std::pair<int, int>{1, 9}));
  EXPECT_EQ(ne::wiki_rank(item("Russia launches a full-scale invasion of Georgia.", {}, "Armed conflicts and attacks")),
            (std::pair<int, int>{5, 7}));
}

TEST_F(NewsScore, WhiteHouseEntries) {
  // Only the title and categories are filled in; the id, link and time stay at their defaults.
  auto wh = [](std::string title, Strings cats) {
    ne::WhiteHouseItem w;
    w.title = std::move(title);
    w.categories = std::move(cats);
    return w;
  };
  const auto tariffs = ne::score_wh(wh("Imposing Additional Tariffs on Chinese & Mexican Imports", {}));
  EXPECT_EQ(tariffs.points, 5);
  EXPECT_EQ(tariffs.hits, (Strings{"trade", "partners"}));
  // The rank follows the hits, with lower numbers for weightier groups: "trade" with "partners"
  // gives 1, "fed" with "energy" gives 0, and no hits give 5.
  EXPECT_EQ(ne::wh_rank(tariffs.hits), 1);
  EXPECT_EQ(tariffs.excluded, "");
  struct Ex {
    std::string title;
    Strings cats;
    std::string reason;
  };
  // The same title can be kept or excluded depending on its category: the remembrance day is a
  // commemoration as a proclamation, but not under "Presidential Actions". An empty reason means
  // the entry is kept.
  const std::vector<Ex> cases{
      {"Loyalty Day, 2026", {"Proclamations"}, "commemoration"},
      {"Loyalty Day, 2026", {"Presidential Actions"}, "commemoration"},
      {"National Day of Remembrance 2026", {"Proclamations"}, "commemoration"},
      {"National Day of Remembrance 2026", {"Presidential Actions"}, ""},
      {"On the 80th Anniversary of the Treaty", {"Proclamations"}, "commemoration"},
      {"Nominations Sent to the Senate", {}, "nominations"},
      {"Any Title at All", {"Nominations & Withdrawals"}, "nominations"},
      {"Adjusting Imports of Steel", {"Proclamations"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::wh_excluded(wh(c.title, c.cats)), c.reason) << c.title;
  const auto fed = ne::score_wh(wh("Memorandum on the Federal Reserve and Energy Prices", {}));
  EXPECT_EQ(fed.hits, (Strings{"fed", "energy"}));
  EXPECT_EQ(fed.points, 6);
  EXPECT_EQ(ne::wh_rank(fed.hits), 0);
  EXPECT_EQ(ne::wh_rank({}), 5);
}

TEST_F(NewsScore, EmptyPresidentNamesLeaveTheAlternativesOut) {
  // Overrides the name set by the fixture, so the tariff sentence keeps its trade points but loses
  // the head-of-state hit.
  ne::set_president_names({});
  const auto s = ne::score_wiki(item(SMITH_TARIFFS, {}, "Business and economy"));
  EXPECT_EQ(s.points, 3);
  EXPECT_EQ(s.hits, Strings{"tariffs"});
  // Nothing matches an empty name: a plain line stays at zero everywhere.
  EXPECT_EQ(ne::score_wiki(item("A quiet day.", {}, "Business and economy")).points, 0);
  // Blank names must count as no names. The result has to be the same 3 points as with an empty
  // list.
  ne::set_president_names({"", "  "});
  EXPECT_EQ(ne::score_wiki(item(SMITH_TARIFFS, {}, "Business and economy")).points, 3);
}

TEST_F(NewsScore, SettingValueAndConcurrentScoring) {
  // Names are trimmed and keep their order; the empty string, the number and the null are dropped
  // without spoiling the rest of the list.
  EXPECT_EQ(ne::president_names_from_setting(nlohmann::ordered_json::parse(R"([" Smith ", "", 3, null, "Jones"])")),
            (Strings{"Smith", "Jones"}));
  // A bare string is not accepted in place of an array, even though it holds a usable name.
  EXPECT_TRUE(ne::president_names_from_setting(nlohmann::ordered_json("Smith")).empty());
  EXPECT_TRUE(ne::president_names_from_setting(nlohmann::ordered_json::array()).empty());
  // Patterns are shared, match data is per thread: the same answers from several
  // threads while the setting is replaced.
  std::vector<std::thread> threads;
  // Mismatches are counted here and checked after the join, which keeps the assertion on the main
  // thread.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (ne::score_wiki(item(FED, {}, "Business and economy")).points != 9) ++wrong;
      }
    });
  }
  // Replaces the names while the four threads make 800 scorings between them. Both names are
  // absent from the scored sentence, so any answer other than 9 means that a swap disturbed a
  // running match.
  for (int i = 0; i < 20; ++i) ne::set_president_names({i % 2 == 0 ? "Smith" : "Jones"});
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NewsScore, PatternLimitIsNoMatchAndOtherGroupsStillScore) {
  // The move word lies 85 characters after "Oil prices": within reach of the
  // oil-shock group under the normal limits, beyond a tiny match limit.
  const std::string text = "The United States imposes tariffs. Oil prices " + std::string(85, 'x') + " surge.";
  // The baseline proves that both groups match this text, so the missing "oil" hit below can only
  // come from the lowered limit.
  const auto normal = ne::score_wiki(item(text, {}, "Business and economy"));
  EXPECT_EQ(normal.hits, (Strings{"tariffs", "oil"}));
  ne::re::set_limits_for_tests(60, 0);
  const auto limited = ne::score_wiki(item(text, {}, "Business and economy"));
  // Called before the checks, so the tiny limit is gone whether or not they pass.
  ne::re::set_limits_for_tests(0, 0);
  EXPECT_EQ(limited.hits, Strings{"tariffs"});
  // The tariff points remain in full: a group that runs into the limit counts as unmatched and
  // does not abort the scoring.
  EXPECT_EQ(limited.points, 7);
}

}  // namespace
