// The news readers and the scoring on outside-sized inputs: a feed page of about
// 500 KB with 20 entries that carry their whole page as content:encoded, and
// every line of a full Wikipedia day page.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analytics/news_events.hpp"

namespace ne = qzv::news_events;

namespace {

// Returns an RSS page whose size comes almost wholly from the 20 copies of one HTML body; the
// numbers in title, link and guid keep the entries distinct.
std::string feed_page() {
  std::string page = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Actions</title>)";
  // The body grows by whole 66-byte paragraphs until it reaches 24,000 bytes, so it ends at 364
  // paragraphs or 24,024 bytes. Twenty copies give about 480 KB before the tags.
  std::string html;
  while (html.size() < 24'000) html += "<p>Section 1. Policy. The United States shall &amp; will act.</p>\n";
  for (int i = 0; i < 20; ++i) {
    // The title's dash is a character reference in plain XML text, while the body sits in CDATA,
    // where its &amp; is not decoded by XML. The page therefore holds both kinds of text.
    page += "<item><title>Adjusting Imports of Steel Into the United States &#8211; Part " + std::to_string(i) +
            "</title><link>https://" + std::string{ne::WH_HOST} + "/presidential-actions/2026/03/a" +
            std::to_string(i) + "/</link><guid isPermaLink=\"false\">pa-" + std::to_string(i) +
            "</guid><pubDate>Mon, 02 Mar 2026 15:30:00 -0500</pubDate><category>Proclamations</category>"
            "<description><![CDATA[<p>By the President</p>]]></description><content:encoded><![CDATA[" +
            html + "]]></content:encoded></item>\n";
  }
  return page + "</channel></rss>";
}

std::vector<ne::WikiItem> day_items() {
  const char* lines[] = {
      "The Federal Reserve cuts its benchmark interest rate by 25 basis points.",
      "Russian drones attack an oil depot in Novorossiysk. Following the attack, the U.S. embassy in Kyiv issues a "
      "warning.",
      "Israeli jets strike an ammunition depot near Damascus, some three hundred kilometres from the nearest United "
      "States base.",
      "The trade war between Japan and South Korea escalates amid fears of a regional slowdown.",
      "Unions in France hold a general strike against pension reform.",
      "A storm closes a 5 km stretch of highway in Norway.",
      "The S&P 500 falls 3.5% in its worst session since 2020.",
      "FIFA announces new rules for the 2030 World Cup.",
      "The United States sanctions tankers carrying Iranian oil.",
      "Oil prices surge to a record as OPEC+ agrees to cut output.",
  };
  const char* sections[] = {"Business and economy", "Armed conflicts and attacks", "Sports", "Arts and culture"};
  std::vector<ne::WikiItem> out;
  // Line and section repeat together every 20 items, and the topic goes to every third, so each
  // line and section pair comes once with the topic and twice without. Item 0 has it, items 20 and
  // 40 do not.
  for (int i = 0; i < 60; ++i) {
    ne::WikiItem w;
    w.text = lines[i % 10];
    w.section = sections[i % 4];
    if (i % 3 == 0) w.topics = {"European Central Bank"};
    out.push_back(w);
  }
  return out;
}

void BM_ParseFeedPage(benchmark::State& state) {
  const std::string page = feed_page();
  // The page is built before the loop, so only the parse and the release of its result are timed.
  for (auto _ : state) benchmark::DoNotOptimize(ne::parse_wh_feed(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
}
BENCHMARK(BM_ParseFeedPage)->Unit(benchmark::kMillisecond);

void BM_ScoreDayPage(benchmark::State& state) {
  ne::set_president_names({"Smith"});
  const auto items = day_items();
  for (auto _ : state) {
    // One iteration scores all 60 items: the reported time is for a whole day, while the item rate
    // below is per line.
    for (const auto& item : items) benchmark::DoNotOptimize(ne::score_wiki(item));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
}
BENCHMARK(BM_ScoreDayPage)->Unit(benchmark::kMicrosecond);

}  // namespace
