/*
 * Pins the behaviour of the news readers with fixed inputs: address building, day arithmetic, wiki
 * pages, batch answers, the feed and character references. Two golden inputs, a day page and a
 * feed page, run through the whole parsers, and smaller tables take single rules to their edges.
 * The expected ids are hashes of cleaned text or feed fields, so they fail as soon as the cleaning
 * changes by one character. The last tests feed large unclosed input to check that the scans stay
 * cheap and that a pattern limit surfaces as a reader error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "analytics/news_events.hpp"
#include "analytics/news_events_re.hpp"

namespace ne = qzv::news_events;

namespace {

using Strings = std::vector<std::string>;

const std::string WP = "en.wikipedia.org";

// Packs many rules into one page: a leading comment, a topic with a deeper bullet, a repeated
// outlet, a piped link, nested templates, and a citation that has to vanish without a trace.
std::string golden_day() {
  return "<!-- All news items below this line -->\n"
         "'''Armed conflicts and attacks'''\n"
         "*[[Russian invasion of Ukraine]]\n"
         "**Russian drones attack an oil depot in [[Novorossiysk]]. [https://" + WP + "/x (Reuters)] [https://" + WP +
         "/y (AP)] [https://" + WP + "/z (Reuters)]\n"
         "'''Business and economy'''\n"
         "*The [[Federal Reserve]] cuts its benchmark [[interest rate|interest rate]] by 25{{nbsp}}basis points. "
         "[https://" + WP + "/w (Reuters)]\n"
         "*A storm closes a {{convert|5|km|mi}} stretch of highway.{{cite web|x}}<ref>note</ref>\n"
         "'''Sports'''\n"
         "*[[FIFA]] announces {{lang|fr|{{small|x}}}} new rules.\n";
}

TEST(NewsAddresses, Builders) {
  EXPECT_EQ(ne::wiki_title("2026-09-28"), "Portal:Current_events/2026_September_28");
  EXPECT_EQ(ne::wiki_page_url("2026-03-02"), "https://" + WP + "/wiki/Portal:Current_events/2026_March_2");
  const std::string url = ne::wiki_batch_url({"2026-03-01", "2026-03-02"});
  const std::string prefix = "https://" + WP + "/w/api.php?";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The titles are percent-encoded, including the '|' between them as %7C, and the day of the
  // month has no leading zero.
  EXPECT_EQ(url.substr(prefix.size()),
            "action=query&prop=revisions&rvprop=content&rvslots=main&format=json&formatversion=2&maxlag=5&titles="
            "Portal%3ACurrent_events%2F2026_March_1%7CPortal%3ACurrent_events%2F2026_March_2");
  // One below and one above the allowed number of days; 50 itself is accepted further down.
  for (size_t n : {size_t{0}, size_t{51}}) {
    try {
      ne::wiki_batch_url(Strings(n, "2026-03-01"));
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "1..50 days per request");
    }
  }
  EXPECT_NO_THROW(ne::wiki_batch_url(Strings(50, "2026-03-01")));
  const std::string feed = "https://" + std::string{ne::WH_HOST} + "/presidential-actions/feed/";
  EXPECT_EQ(ne::wh_page_url(1), feed);
  EXPECT_EQ(ne::wh_page_url(0), feed);
  EXPECT_EQ(ne::wh_page_url(3), feed + "?paged=3");
}

TEST(NewsAddresses, UtcDay) {
  EXPECT_EQ(ne::utc_day(1772483400000), "2026-03-02");
  EXPECT_EQ(ne::utc_day(0), "1970-01-01");
  // One millisecond before the epoch belongs to the previous day, which plain truncating division
  // would get wrong.
  EXPECT_EQ(ne::utc_day(-1), "1969-12-31");
}

// Five bullets give four items, because the first has a deeper bullet under it and becomes a
// topic. Reuters is linked twice in the first item but listed once. Removing the nested template
// in the last bullet leaves two blanks, which collapse to one.
TEST(NewsWikitext, GoldenDayPage) {
  const auto items = ne::parse_wikitext(golden_day(), "2026-03-02");
  // Fatal on purpose, as the loop below indexes `items` by the size of `want`.
  ASSERT_EQ(items.size(), 4u);
  const std::vector<ne::WikiItem> want{
      {"wiki:2026-03-02:53f4a1ba63", "Armed conflicts and attacks", {"Russian invasion of Ukraine"},
       "Russian drones attack an oil depot in Novorossiysk.", {"Reuters", "AP"}},
      {"wiki:2026-03-02:778a05ede7", "Business and economy", {},
       "The Federal Reserve cuts its benchmark interest rate by 25 basis points.", {"Reuters"}},
      {"wiki:2026-03-02:20f0908a04", "Business and economy", {}, "A storm closes a 5 km stretch of highway.", {}},
      {"wiki:2026-03-02:bcb508f15b", "Sports", {}, "FIFA announces new rules.", {}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].id, want[i].id) << i;
    EXPECT_EQ(items[i].section, want[i].section) << i;
    EXPECT_EQ(items[i].topics, want[i].topics) << i;
    EXPECT_EQ(items[i].text, want[i].text) << i;
    EXPECT_EQ(items[i].outlets, want[i].outlets) << i;
  }
}

TEST(NewsWikitext, BulletsSectionsAndTopics) {
  // Two depth-1 bullets: two items, no topics.
  auto items = ne::parse_wikitext("'''S'''\n*One.\n*Two.\n", "2026-03-02");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].topics.empty());
  EXPECT_TRUE(items[1].topics.empty());
  // A parent, a deeper line, then a section change empties the topics even when the
  // next bullet is deeper than the last one.
  items = ne::parse_wikitext("'''A'''\n*Parent\n**Child one.\n**Child two.\n'''B'''\n**Orphan.\n", "2026-03-02");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].topics, Strings{"Parent"});
  EXPECT_EQ(items[1].topics, Strings{"Parent"});
  EXPECT_EQ(items[2].section, "B");
  // Parent has depth 1 and the orphan depth 2, so the depth rule alone would keep Parent on the
  // stack; the change of section is what clears it.
  EXPECT_TRUE(items[2].topics.empty());
  // Nested parents, outermost first; a back-step drops the deeper parent.
  items = ne::parse_wikitext("*P1\n**P2\n***Leaf.\n**Leaf two.\n", "2026-03-02");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].topics, (Strings{"P1", "P2"}));
  EXPECT_EQ(items[0].section, "");
  // Leaf two has depth 2 and pops P2, leaving P1 as its one topic.
  EXPECT_EQ(items[1].topics, Strings{"P1"});
  // A bullet whose text is empty after markup yields nothing; other lines are ignored.
  items = ne::parse_wikitext("*{{cite web|x}}\nplain line\n:indent\n*Kept.\n", "2026-03-02");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "Kept.");
}

// Each row gives wikitext, the plain text expected from it, and the outlets in order of first
// appearance.
TEST(NewsWikitext, StripMarkup) {
  struct Case {
    std::string in, text;
    Strings outlets;
  };
  // Some rows depend on the order of steps. In the `<REF>` row the self-closing reference has to
  // go first, or it would pair with the later closing tag and take the "x" along. In the `&nbsp;`
  // row the no-break space survives, because only ASCII blanks are collapsed. In the BBC row the
  // label in italics and parentheses and the bare label come out equal and are stored once.
  const std::vector<Case> cases{
      {"A [[File:x.jpg|thumb|A [[caption]]]] b", "A b", {}},
      {"[[Image:y.png]]Text", "Text", {}},
      {"soft\xC2\xADhy\xE2\x80\x8Bphen\xEF\xBB\xBF", "softhyphen", {}},
      {"a , b . c ; d : e ! f ? (g )", "a, b. c; d: e! f? (g)", {}},
      {"''italic'' and '''bold'''", "italic and bold", {}},
      {"x <span class=\"a\">y</span> &amp; z&nbsp;w", "x y & z\xC2\xA0w", {}},
      {"q [//example.org/a] [http://e.org/b ''(BBC News)''] [https://e.org/c BBC News]", "q", {"BBC News"}},
      {"{{snd}}a{{spaced ndash}}b{{cvt|10|mi}}", "a b10 mi", {}},
      {"<ref name=\"a\"/>x<REF>multi\nline</REF>y<!-- c\nc -->z", "xyz", {}},
      {"[[a|b]] [[c]] [[[[nested]]]]", "b c nested", {}},
  };
  for (const auto& c : cases) {
    const auto [text, outlets] = ne::strip_markup(c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(outlets, c.outlets) << c.in;
  }
}

TEST(NewsWikiBatch, Table) {
  // Catches ReaderError alone, so another exception type escapes and fails the test instead of
  // being taken for a message.
  auto err = [](const std::string& body) -> std::string {
    try {
      ne::parse_wiki_batch(body);
    } catch (const ne::ReaderError& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(err("[1]"), "wikipedia answer is not an object");
  EXPECT_EQ(err(R"({"error":{"code":"maxlag","info":"Waiting"}})"), "wikipedia error maxlag");
  EXPECT_EQ(err(R"({"error":"busy"})"), "wikipedia error busy");
  EXPECT_EQ(err(R"({"batchcomplete":true})"), "wikipedia answer without pages");
  EXPECT_EQ(err(R"({"query":{"pages":5}})"), "wikipedia answer without pages");
  // Broken JSON surfaces as the library's parse_error, unlike the well-formed but unusable answers
  // above.
  EXPECT_THROW(ne::parse_wiki_batch("{not json"), nlohmann::json::parse_error);
  // The exponent 400 is beyond what a double holds, though the syntax is valid.
  EXPECT_EQ(err(R"({"query":{"pages":[]},"n":444000.0008e000400})"), "wikipedia answer holds a number out of range");

  // Six pages, of which four reach the map. The lower-case month and February 30 yield no day and
  // are left out; March 1 is missing and March 5 has a number as content, so both are present
  // without items. March 4 uses underscores, a trailing blank and the older "*" layout.
  const std::string body = R"({"query":{"pages":[
    {"title":"Portal:Current events/2026 March 1","missing":true},
    {"title":"Portal:Current events/2026 march 3","revisions":[{"slots":{"main":{"content":"*Skipped."}}}]},
    {"title":"Portal:Current events/2026 February 30","revisions":[{"slots":{"main":{"content":"*Bad day."}}}]},
    {"title":"Portal:Current events/2026 March 2","revisions":[{"slots":{"main":{"content":"*Modern."}}}]},
    {"title":"Portal:Current_events/2026_March_4 ","revisions":[{"*":"*Legacy."}]},
    {"title":"Portal:Current events/2026 March 5","revisions":[{"slots":{"main":{"content":7}}}]}
  ]}})";
  const auto got = ne::parse_wiki_batch(body);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got.at("2026-03-01").has_value());
  ASSERT_TRUE(got.at("2026-03-02").has_value());
  ASSERT_EQ(got.at("2026-03-02")->size(), 1u);
  EXPECT_EQ(got.at("2026-03-02")->front().text, "Modern.");
  EXPECT_EQ(got.at("2026-03-02")->front().id.substr(0, 16), "wiki:2026-03-02:");
  ASSERT_TRUE(got.at("2026-03-04").has_value());
  EXPECT_EQ(got.at("2026-03-04")->front().text, "Legacy.");
  EXPECT_FALSE(got.at("2026-03-05").has_value());
  // Left out altogether, unlike March 1, which is in the map with no value.
  EXPECT_EQ(got.count("2026-03-03"), 0u);

  // Pages keyed by id instead of listed, with an empty string as the "invalid" mark; its presence
  // is enough.
  const auto as_object = ne::parse_wiki_batch(
      R"({"query":{"pages":{"1":{"title":"Portal:Current events/2026 March 6","revisions":[{"*":"*A."}]},"-1":{"title":"Portal:Current events/2026 March 7","invalid":""}}}})");
  ASSERT_EQ(as_object.size(), 2u);
  EXPECT_TRUE(as_object.at("2026-03-06").has_value());
  EXPECT_FALSE(as_object.at("2026-03-07").has_value());
}

// The first entry hides further `<item>` elements in its description and its upper-case content
// block, so it checks that those blocks go before entries are searched. The second links to
// another host, and the third has no date.
std::string golden_feed() {
  const std::string wh{ne::WH_HOST};
  return R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Presidential Actions</title>
<item><title>Imposing Additional Tariffs on Chinese &amp;amp; Mexican Imports</title><link>https://)" + wh +
         R"(/presidential-actions/2026/03/tariffs/</link><guid isPermaLink="false">pa-2026-0123</guid><pubDate>Mon, 02 Mar 2026 15:30:00 -0500</pubDate><category><![CDATA[Presidential Actions]]></category><category></category><category>Executive Orders</category><description><![CDATA[<p><item><title>fake</title><pubDate>Mon, 02 Mar 2026 10:00:00 GMT</pubDate></item></p>]]></description><CONTENT:ENCODED><![CDATA[<div><item><title>not an entry</title></item></div>]]></CONTENT:ENCODED></item>
<item><title>Loyalty Day, 2026</title><link>https://elsewhere.example/loyalty</link><guid>pa-2026-0125</guid><pubDate>Tue, 03 Mar 2026 09:00:00 GMT</pubDate><category>Proclamations</category></item>
<item><title>No date here</title><guid>pa-2026-0124</guid></item>
</channel></rss>
)";
}

TEST(NewsFeed, GoldenPage) {
  const auto items = ne::parse_wh_feed(golden_feed());
  ASSERT_EQ(items.size(), 2u);
  // The first 12 hex digits of the SHA-1 of the guid "pa-2026-0123".
  EXPECT_EQ(items[0].id, "wh:2486f9a0a79b");
  // The feed holds "&amp;amp;", which takes two decodings to become "&".
  EXPECT_EQ(items[0].title, "Imposing Additional Tariffs on Chinese & Mexican Imports");
  EXPECT_EQ(items[0].link, "https://" + std::string{ne::WH_HOST} + "/presidential-actions/2026/03/tariffs/");
  // 15:30 at -0500 is 20:30 UTC.
  EXPECT_EQ(items[0].ts, 1772483400000);
  // The empty category between the two is dropped.
  EXPECT_EQ(items[0].categories, (Strings{"Presidential Actions", "Executive Orders"}));
  EXPECT_EQ(items[1].id, "wh:d3ad17430b84");
  EXPECT_EQ(items[1].title, "Loyalty Day, 2026");
  // The foreign link is blanked while the entry itself stays.
  EXPECT_EQ(items[1].link, "");
  EXPECT_EQ(items[1].ts, 1772528400000);
  EXPECT_EQ(items[1].categories, Strings{"Proclamations"});
}

TEST(NewsFeed, RecognitionIdsAndDates) {
  // 5000 blanks push "<rss" past the first 4000 characters, and there is no "<channel" to make up
  // for it.
  EXPECT_THROW(ne::parse_wh_feed(std::string(5000, ' ') + "<rss><item></item>"), ne::ReaderError);
  try {
    ne::parse_wh_feed("<html>nothing</html>");
  } catch (const ne::ReaderError& e) {
    EXPECT_STREQ(e.what(), "not an RSS feed");
  }
  // "<channel" is accepted at any distance from the start. The date has no zone and is read as
  // UTC, and without guid or link the id comes from the title.
  const std::string late = std::string(5000, ' ') +
                           "<channel><item><title>T</title><pubDate>Wed, 04 Mar 2026 12:00:00</pubDate></item>";
  const auto items = ne::parse_wh_feed(late);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ts, 1772625600000);
  EXPECT_EQ(items[0].id, "wh:" + ne::sha1_hex("T", 12));
  const auto by_link = ne::parse_wh_feed(
      "<rss><item><title>T</title><link>https://x.example/a</link><pubDate>Wed, 04 Mar 2026 12:00:00 "
      "GMT</pubDate></item>");
  ASSERT_EQ(by_link.size(), 1u);
  // The link is on another host, yet it still feeds the id.
  EXPECT_EQ(by_link[0].id, "wh:" + ne::sha1_hex("https://x.example/a", 12));

  struct D {
    const char* text;
    int64_t ms;
  };
  // The first seven spell the same instant, 20:30 UTC on 2 March 2026; 12:30 PST, for instance, is
  // eight hours behind. The last three cannot be read and give 0, among them 31 February.
  const D dates[] = {
      {"Mon, 02 Mar 2026 15:30:00 -0500", 1772483400000}, {"02 Mar 2026 20:30:00 +0000", 1772483400000},
      {"Mon, 02 Mar 2026 15:30:00 EST", 1772483400000},   {"Mon, 02 Mar 2026 16:30:00 EDT", 1772483400000},
      {"Mon, 02 Mar 2026 20:30 GMT", 1772483400000},      {"Mon, 02 Mar 2026 20:30:00 UT", 1772483400000},
      {"Mon, 02 Mar 2026 12:30:00 PST", 1772483400000},   {"yesterday", 0},
      {"", 0},                                            {"Mon, 31 Feb 2026 10:00:00 GMT", 0},
  };
  for (const auto& d : dates) EXPECT_EQ(ne::parse_rfc822_ms(d.text), d.ms) << d.text;
}

TEST(NewsFeed, CharacterReferences) {
  struct C {
    const char* in;
    const char* out;
  };
  // "&notit;" shows the longest known prefix winning, "&copy" a name without its semicolon, and
  // 150 the windows-1252 mapping to an en dash. Zero and a surrogate each become U+FFFD, and
  // references without digits stay as typed.
  const C cases[] = {
      {"&amp;&lt;&gt;&quot;&#39;", "&<>\"'"}, {"&eacute;&#233;&#xE9;", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"&notit; &copy &unknown;", "\xC2\xACit; \xC2\xA9 &unknown;"}, {"&#150;", "\xE2\x80\x93"},
      {"&#0;&#xD800;", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"a & b &#; &#x;", "a & b &#; &#x;"},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::html_unescape(c.in), c.out) << c.in;
}

TEST(NewsFeed, RunawayPatternIsAReaderError) {
  // Unclosed openers are skipped by the linear scans, so many of them stay cheap.
  std::string many = "<rss><channel>";
  for (int i = 0; i < 200000; ++i) many += "<item><title>x";
  EXPECT_TRUE(ne::parse_wh_feed(many).empty());
  // One closed entry full of unclosed titles and categories. The title lookup gives up at its
  // first opener, so the entry has no title and is skipped.
  std::string titles = "<rss><channel><item>";
  for (int i = 0; i < 200000; ++i) titles += "<title>x<category>y";
  EXPECT_TRUE(ne::parse_wh_feed(titles + "</item>").empty());
  // One title whose CDATA section never ends: the pattern runs into the match
  // limit, which ends the read as a reader error.
  const std::string page =
      "<rss><channel><item><title><![CDATA[" + std::string(7'000'000, 'x') + "]]>x</title></item></channel></rss>";
  try {
    ne::parse_wh_feed(page);
    ADD_FAILURE() << "no error";
  } catch (const ne::ReaderError& e) {
    // Looks for a word of the message that the readers put in place of the pattern error.
    EXPECT_NE(std::string{e.what()}.find("limit"), std::string::npos) << e.what();
  }
}

TEST(NewsWikitext, UnclosedMarkupStaysLinear) {
  std::string line = "*Start";
  // Each repeat leaves a reference, an external link and a "<b" tag open, so a search that
  // rescanned the rest from every opener would take quadratic time.
  for (int i = 0; i < 50000; ++i) line += " <ref>a [http://x.example/ <b";
  const auto items = ne::parse_wikitext(line + " end.", "2026-03-02");
  ASSERT_EQ(items.size(), 1u);
  // The unclosed <ref> stays a tag and goes with the tags; the rest is kept.
  EXPECT_EQ(items[0].text.substr(0, 10), "Start a [h");
  EXPECT_EQ(items[0].text.substr(items[0].text.size() - 4), "end.");
}

}  // namespace
