/*
 * Tests the question limits, the changelog fetch and its cache, and the version probe. The fetch
 * and probe tests run against a local FakeHub, which is started before its address is used and
 * given a scripted answer ahead of each failing call. Stopping the hub at the end of those tests
 * produces the unreachable case. The cache test passes its own clock values, so it needs no
 * waiting.
 */
#include "core/support.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "testing/fake_hub.hpp"

namespace qzv::support {
namespace {

using qzv::testing::FakeHub;

// Joins n copies with single spaces: words(3) is "w w w", and n of 0 gives an empty string.
std::string words(int n, const std::string& word = "w") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(SupportQuestion, LimitsCountWordsAndCharactersAfterTrimming) {
  struct Case {
    json body;
    bool ok;
    std::string error;
  };
  // 49 one-letter words take 49 + 48 = 97 characters and the joining space makes 98, so 3,903 y's
  // bring the total to 4,001. With only 50 words, the text can fail on length alone.
  std::string long50 = words(49, "x") + " " + std::string(4001 - 98, 'y');
  ASSERT_EQ(long50.size(), 4001u);
  const Case cases[] = {
      {words(100), true, ""},
      {"  " + words(100) + "\n\t", true, ""},
      {words(101), false, "at most 100 words per message"},
      {long50, false, "the message is too long"},
      {std::string(4000, 'z'), true, ""},
      {"   \n ", false, "the message is empty"},
      {nullptr, false, "the message is empty"},
      {"a\xe3\x80\x80" "b", true, ""},  // U+3000 separates words
  };
  for (const auto& c : cases) {
    QuestionCheck q = check_question(c.body);
    EXPECT_EQ(q.ok, c.ok) << c.body.dump().substr(0, 40);
    EXPECT_EQ(q.error, c.error);
  }
  EXPECT_EQ(check_question("  hi there ").text, "hi there");
  // The ideographic space and the no-break space, U+00A0, both split words, which a check for
  // ASCII blanks would miss.
  EXPECT_EQ(count_words("a\xe3\x80\x80" "b\xc2\xa0" "c"), 3u);
  EXPECT_EQ(count_words(""), 0u);
  // Characters count code points, not bytes: 4,000 umlauts pass.
  std::string umlauts;
  // Each umlaut is two bytes, so this text has 8,000 bytes but exactly 4,000 code points.
  for (int i = 0; i < 4000; ++i) umlauts += "\xc3\xbc";
  EXPECT_TRUE(check_question(umlauts).ok);
}

TEST(Changelog, FetchKeepsTheFirstTenObjectEntriesAndNeverFails) {
  FakeHub hub;
  hub.start();
  json entries = json::array({"text one"});
  for (int i = 0; i < 15; ++i) entries.push_back(json{{"v", i}});
  // The list now runs text one, v 0 to 3, text two, v 4 onwards. Skipped strings must not use up
  // the limit of ten, so the result ends at v 9 rather than v 7.
  entries.insert(entries.begin() + 5, "text two");
  hub.set_changelog(entries);
  // The trailing slash checks that the joined path does not get a double one.
  json got = fetch_changelog(hub.base_url() + "/");
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], json({{"v", 0}}));
  EXPECT_EQ(got[9], json({{"v", 9}}));
  auto call = hub.last("changelog");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "GET");
  EXPECT_EQ(call->user_agent, "qzv/" + std::string(config::QZV_VERSION));

  hub.script("changelog", FakeHub::reply(500, "{}"));
  EXPECT_EQ(fetch_changelog(hub.base_url()), json::array());
  hub.script("changelog", FakeHub::reply(200, R"({"entries":null})"));
  EXPECT_EQ(fetch_changelog(hub.base_url()), json::array());
  hub.script("changelog", FakeHub::reply(200, "oops"));
  EXPECT_EQ(fetch_changelog(hub.base_url()), json::array());
  hub.stop();
  EXPECT_EQ(fetch_changelog(hub.base_url()), json::array());
}

TEST(ChangelogCache, StaleAtStartAndAfterTenMinutes) {
  ChangelogCache cache;
  EXPECT_TRUE(cache.stale(1000.0));
  cache.store(1000.0, json::array({json{{"v", 1}}}));
  // Exactly 600 seconds have passed here, and the comparison is strict, so the entries still count
  // as fresh.
  EXPECT_FALSE(cache.stale(1600.0));
  EXPECT_TRUE(cache.stale(1600.5));
  cache.store(1700.0, "not a list");
  // A value that is not an array replaces the earlier entries with an empty list instead of
  // leaving them in place.
  EXPECT_EQ(cache.entries(), json::array());
}

TEST(ProbeHub, ReadsTheVersionOrSaysWhyNot) {
  FakeHub hub;
  hub.start();
  ProbeResult ok = probe_hub(hub.base_url() + "/");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.version, "1.9.200");
  EXPECT_EQ(hub.last("version")->accept, "application/json");
  EXPECT_EQ(ok.to_json(), json({{"ok", true}, {"version", "1.9.200"}}));
  const std::pair<FakeHub::Scripted, std::string> cases[] = {
      {FakeHub::reply(200, R"({"name":"x"})"), "answered, but not like a QZV hub"},
      {FakeHub::reply(200, R"({"version":""})"), "answered, but not like a QZV hub"},
      {FakeHub::reply(500, "{}"), "server answered 500"},
      {[] { auto s = FakeHub::reply(200, "<html>hello</html>"); s.content_type = "text/html"; return s; }(),
       "something answered there, but it is not a QZV server"},
  };
  // Each script is set just before its probe, so every sentence is matched to its own answer.
  for (const auto& [answer, error] : cases) {
    hub.script("version", answer);
    ProbeResult r = probe_hub(hub.base_url());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, error);
  }
  hub.stop();
  ProbeResult down = probe_hub(hub.base_url(), 1.0);
  EXPECT_FALSE(down.ok);
  // The text comes from the caught exception, so the test fixes only that it is present and short,
  // not its wording.
  EXPECT_FALSE(down.error.empty());
  EXPECT_LE(down.error.size(), 200u);
}

}  // namespace
}  // namespace qzv::support
