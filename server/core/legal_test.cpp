#include "core/legal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::legal {
namespace {

using ::testing::ElementsAreArray;
using qzv::testing::read_file;
using qzv::testing::TempDir;
using qzv::testing::write_file;

std::vector<std::string> notes_of(std::initializer_list<std::string_view> revisions) {
  std::vector<std::string> out;
  for (std::string_view r : revisions)
    for (const auto& rc : LEGAL_CHANGES)
      if (rc.fassung == r)
        for (std::string_view n : rc.notes) out.emplace_back(n);
  return out;
}

std::vector<std::string> all_notes() {
  return notes_of({"1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "2.0"});
}

ClockFn fixed_clock(int64_t epoch_s) {
  return [epoch_s] { return std::chrono::system_clock::time_point(std::chrono::seconds(epoch_s)); };
}

TEST(LegalTexts, RevisionsReadAsTuplesOfWholeNumbers) {
  EXPECT_EQ(read_revision("1.1, 1.2 oder 1.3"), (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(read_revision("Fassung 1.10"), (std::vector<uint64_t>{1, 10}));
  EXPECT_EQ(read_revision("v12x3.4.5."), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_FALSE(read_revision("12 und 13").has_value());
  EXPECT_FALSE(read_revision("").has_value());
  EXPECT_LT(*read_revision("1.9"), *read_revision("1.10"));
}

TEST(LegalTexts, ChangesSinceARevision) {
  EXPECT_EQ(changes_since("1.1, 1.2 oder 1.3"), all_notes());
  EXPECT_EQ(changes_since("1.8"), notes_of({"1.9", "2.0"}));
  EXPECT_EQ(changes_since("1.4.1"), notes_of({"1.5", "1.6", "1.7", "1.8", "1.9", "2.0"}));
  EXPECT_TRUE(changes_since("2.0").empty());
  EXPECT_EQ(changes_since("unbekannt"), all_notes());  // an unreadable start gets the whole list
  // Every note names its clauses; the two quoted notes stand as written.
  for (const std::string& n : all_notes()) {
    EXPECT_TRUE(n.find("(AGB Ziffer") != std::string::npos || n.find("(Datenschutz Ziffer") != std::string::npos)
        << n;
    EXPECT_EQ(n.back(), '.') << n;
  }
  EXPECT_EQ(notes_of({"1.3"}).at(0),
            "Kopplung des Telefons mit einem Code, der nur einmal gilt, wahlweise als QR-Code (Datenschutz Ziffer 8).");
  EXPECT_EQ(notes_of({"1.4"}).at(0),
            "Analytics (bis 1.9.107 auch AI Analytics) holt seine Kerzen bei TradingView (USA) \u2013 erst nach "
            "Ihrer gesonderten Einwilligung (Datenschutz Ziffer 3b).");
  EXPECT_EQ(notes_of({"1.7"}).size(), 12u);
}

TEST(LegalTexts, ConsentTextsAndDigests) {
  std::string joined = std::string(TV_CONSENT_TITLE);
  for (auto p : TV_CONSENT_TEXT) joined += "\n" + std::string(p);
  joined += "\n" + std::string(TV_CONSENT_STATEMENT);
  EXPECT_EQ(tv_text_digest(), crypto::sha256_hex(joined).substr(0, 16));

  const char* phrases[] = {"Binance übermittelt, auch in Staaten außerhalb der EU",
                           "die Fair Economy, Inc. in die USA übermittelt",
                           "die Cboe Global Markets, Inc. in die USA übermittelt",
                           "die Wikimedia Foundation, Inc. in die USA übermittelt",
                           "das Weiße Haus (Executive Office of the President) in die USA übermittelt"};
  std::set<std::string> digests;
  for (size_t i = 0; i < FEED_CONSENT.size(); ++i) {
    const auto& f = FEED_CONSENT[i];
    EXPECT_EQ(f.key, FEED_SERVICES[i]);
    EXPECT_EQ(f.version, "1.0");
    EXPECT_EQ(f.statement, "Ich willige ausdrücklich ein, dass die Station diese Daten an " + std::string(phrases[i]) +
                               ", und habe die Risiken oben zur Kenntnis genommen.");
    for (auto h : f.hosts) EXPECT_FALSE(h.empty());
    digests.insert(feed_text_digest(f.key));
  }
  EXPECT_EQ(FEED_CONSENT[0].hosts.size(), 2u);
  EXPECT_EQ(FEED_CONSENT[1].hosts.size(), 1u);
  EXPECT_EQ(FEED_CONSENT[2].hosts.size(), 2u);
  EXPECT_EQ(digests.size(), 5u);
  EXPECT_THROW(feed_text_digest("tradingview"), std::invalid_argument);
}

TEST(LegalTexts, ConsentFileForm) {
  json doc = {{"users", {{"Jörg", {{"a", 1}, {"b", json::array()}, {"c", json::object()}}}}}};
  EXPECT_EQ(consent_file_json(doc),
            "{\n \"users\": {\n  \"J\\u00f6rg\": {\n   \"a\": 1,\n   \"b\": [],\n   \"c\": {}\n  }\n }\n}");
}

// ---------------------------------------------------------------------------

struct LegalFixture : ::testing::Test {
  TempDir dir{"qzv-legal"};
  fs::path data = dir / "data";
  fs::path docs = dir / "docs";
  void SetUp() override {
    write_file(docs / std::string(DOC_AGB), "agb bytes");
    fs::create_directories(data);
  }
  void TearDown() override { fsutil::set_fault_hook(nullptr); }
  LegalStore store() { return LegalStore(data, docs, "9.9.9", fixed_clock(1772373909)); }
  void seed(const json& users) {
    write_file(data / std::string(LEGAL_FILE), json{{"version", "1.0"}, {"users", users}}.dump());
  }
};

TEST_F(LegalFixture, InfoTellsAFirstUseFromAChange) {
  seed({{"old", {{"agb", true}, {"privacy", true}, {"version", "1.1"}}},
        {"f18", {{"agb", true}, {"privacy", true}, {"version", "1.6"}, {"fassung", "1.8"}}},
        {"odd", {{"agb", true}, {"privacy", true}, {"version", "beta"}, {"fassung", "vorläufig"}}},
        {"half", {{"agb", true}, {"privacy", false}, {"version", "1.8"}}},
        {"halfold", {{"agb", true}, {"privacy", false}, {"version", "1.1"}}},
        {"now", {{"agb", true}, {"privacy", true}, {"version", "1.8"}, {"at", "2026-01-01T00:00:00Z"}}},
        {"junk", "not an object"}});
  LegalStore s = store();
  struct Case {
    const char* name;
    bool accepted, changed;
    const char* previous;
    std::vector<std::string> changes;
  };
  std::vector<Case> cases = {
      {"old", false, true, "1.1, 1.2 oder 1.3", all_notes()},
      {"f18", false, true, "1.8", notes_of({"1.9", "2.0"})},
      {"odd", false, true, "beta", all_notes()},
      {"half", false, false, "", {}},
      {"halfold", false, false, "", {}},
      {"now", true, false, "", {}},
      {"junk", false, false, "", {}},
      {"nobody", false, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json info = s.info(c.name);
    EXPECT_EQ(info["version"], "1.8");
    EXPECT_EQ(info["fassung"], "2.0");
    EXPECT_EQ(info["accepted"], c.accepted);
    EXPECT_EQ(s.accepted(c.name), c.accepted);
    EXPECT_EQ(info["changed"], c.changed);
    EXPECT_EQ(info["previous"], c.previous);
    EXPECT_EQ(info["changes"].get<std::vector<std::string>>(), c.changes);
    EXPECT_EQ(info["docs"], (json{{"agb", "qzv-agb.pdf"}, {"privacy", "qzv-datenschutz.pdf"}}));
  }
  EXPECT_EQ(s.info("now")["at"], "2026-01-01T00:00:00Z");
  EXPECT_FALSE(s.record_for("junk").has_value());
}

TEST_F(LegalFixture, RecordWritesTheAcceptanceWithDigestsAndHistory) {
  LegalStore s = store();
  seed({{"other", {{"agb", true}}}, {"Ana", {{"agb", true}, {"privacy", true}, {"version", "1.7"}, {"history", {1, {{"x", 1}}}}}}});
  json r = s.record("  Ana ", "hw1");
  EXPECT_EQ(r, (json{{"ok", true}, {"version", "1.8"}}));
  EXPECT_TRUE(s.accepted("Ana"));

  json doc = json::parse(read_file(data / std::string(LEGAL_FILE)));
  EXPECT_EQ(doc["version"], "1.8");
  EXPECT_EQ(doc["users"]["other"], (json{{"agb", true}}));  // other accounts stay as read
  json rec = doc["users"]["Ana"];
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAreArray({"user", "agb", "privacy", "version", "fassung", "at", "epoch", "app", "hwid",
                                      "sha", "history"}));
  EXPECT_EQ(rec["user"], "Ana");
  EXPECT_EQ(rec["at"], "2026-03-01T14:05:09Z");
  EXPECT_EQ(rec["epoch"], 1772373909);
  EXPECT_EQ(rec["app"], "9.9.9");
  EXPECT_EQ(rec["hwid"], "hw1");
  EXPECT_EQ(rec["sha"]["agb"], crypto::sha256_hex("agb bytes").substr(0, 16));
  EXPECT_EQ(rec["sha"]["privacy"], "");  // missing document: recorded all the same
  // The old history's objects, then the old record without its history.
  ASSERT_EQ(rec["history"].size(), 2u);
  EXPECT_EQ(rec["history"][0], (json{{"x", 1}}));
  EXPECT_EQ(rec["history"][1], (json{{"agb", true}, {"privacy", true}, {"version", "1.7"}}));
  EXPECT_FALSE(s.info("Ana")["changed"].get<bool>());
}

TEST_F(LegalFixture, NoAccountNoFileAndOneKeyPerNormalisedName) {
  LegalStore s = store();
  EXPECT_EQ(s.record("", "h"), (json{{"ok", false}, {"error", "no account"}}));
  EXPECT_EQ(s.record(" \t\u3000", "h"), (json{{"ok", false}, {"error", "no account"}}));
  EXPECT_FALSE(fs::exists(data / std::string(LEGAL_FILE)));

  ASSERT_TRUE(s.record("Jos\xC3\xA9", "h")["ok"].get<bool>());  // precomposed é
  EXPECT_TRUE(s.accepted(" Jose\xCC\x81  "));                   // e + combining acute, blanks around
  EXPECT_FALSE(s.accepted("jos\xC3\xA9"));                       // another case is another account
  EXPECT_FALSE(s.record_for("Jose\xCC\x81")->contains("history"));
}

TEST_F(LegalFixture, UnwritableFileKeepsTheOldOne) {
  LegalStore s = store();
  ASSERT_TRUE(s.record("Ana", "h")["ok"].get<bool>());
  std::string before = read_file(data / std::string(LEGAL_FILE));
  fsutil::set_fault_hook([](std::string_view step, const fs::path&) { return step != "rename"; });
  EXPECT_EQ(s.record("Bob", "h"), (json{{"ok", false}, {"error", "consent file not writable"}}));
  fsutil::set_fault_hook(nullptr);
  EXPECT_EQ(read_file(data / std::string(LEGAL_FILE)), before);
  EXPECT_FALSE(fs::exists(data / "legal_accept.tmp"));
  EXPECT_FALSE(s.accepted("Bob"));
}

TEST_F(LegalFixture, DamagedFileReadsAsEmptyAndIsReplaced) {
  write_file(data / std::string(LEGAL_FILE), "{not json");
  LegalStore s = store();
  EXPECT_FALSE(s.accepted("Ana"));
  ASSERT_TRUE(s.record("Ana", "h")["ok"].get<bool>());
  json doc = json::parse(read_file(data / std::string(LEGAL_FILE)));
  EXPECT_EQ(doc["users"].size(), 1u);
}

// ---------------------------------------------------------------------------

struct ConsentFixture : ::testing::Test {
  TempDir dir{"qzv-consent"};
  fs::path data = dir / "data";
  int64_t clock_s = 1772373909;
  ClockFn clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock_s++)); };
};

TEST_F(ConsentFixture, TradingViewConsentNeedsTheCurrentTextAndKeepsHistory) {
  TvConsentStore tv(data, "9.9.9", clock);
  EXPECT_FALSE(tv.granted(""));
  EXPECT_EQ(tv.set("", true, "h"), (json{{"ok", true}, {"granted", true}}));  // the empty name is stored
  EXPECT_TRUE(tv.granted(""));
  EXPECT_EQ(tv.set("Ana", true, "h")["ok"], true);
  EXPECT_EQ(tv.set("Ana", false, "h")["granted"], false);
  EXPECT_FALSE(tv.granted("Ana"));
  EXPECT_EQ(tv.info("Ana")["at"], "");
  EXPECT_EQ(tv.set("Ana", true, "h")["ok"], true);
  EXPECT_TRUE(tv.granted("Ana"));
  auto rec = tv.record_for("Ana");
  ASSERT_TRUE(rec);
  ASSERT_EQ((*rec)["history"].size(), 2u);  // withdrawal and the consent before it
  EXPECT_EQ((*rec)["history"][0]["granted"], true);
  EXPECT_EQ((*rec)["history"][1]["granted"], false);
  EXPECT_FALSE((*rec)["history"][1].contains("history"));
  EXPECT_EQ((*rec)["textSha"], tv_text_digest());

  json info = tv.info("Ana");
  EXPECT_EQ(info["granted"], true);
  EXPECT_EQ(info["at"], (*rec)["at"]);
  EXPECT_EQ(info["version"], "1.3");
  EXPECT_EQ(info["recipient"], "TradingView, Inc. (USA)");
  EXPECT_EQ(info["title"], "Einwilligung: Marktdaten von TradingView (USA)");
  EXPECT_EQ(info["text"].size(), 4u);

  // A record for another text or version does not count.
  json doc = json::parse(read_file(tv.file()));
  doc["users"]["Ana"]["textSha"] = "0000000000000000";
  doc["users"][""]["version"] = "1.2";
  write_file(tv.file(), doc.dump() + "   ");  // another size: re-read
  EXPECT_FALSE(tv.granted("Ana"));
  EXPECT_FALSE(tv.granted(""));
}

TEST_F(ConsentFixture, HistoryKeepsTheNewestTwenty) {
  TvConsentStore tv(data, "9.9.9", clock);
  for (int i = 0; i < 23; ++i) ASSERT_EQ(tv.set("Ana", i % 2 == 0, "h" + std::to_string(i))["ok"], true);
  auto rec = tv.record_for("Ana");
  ASSERT_EQ((*rec)["history"].size(), 20u);
  EXPECT_EQ((*rec)["history"][0]["hwid"], "h2");
  EXPECT_EQ((*rec)["history"][19]["hwid"], "h21");
  EXPECT_EQ((*rec)["hwid"], "h22");
}

TEST_F(ConsentFixture, FeedAnswersPerServiceAndVersion) {
  FeedConsentStore feed(data, "9.9.9", clock);
  EXPECT_EQ(feed.answer("binance", "Ana"), std::nullopt);
  json r = feed.set("binance", "Ana", true, "h");
  EXPECT_EQ(r, (json{{"ok", true}, {"granted", true}, {"was", false}}));
  EXPECT_EQ(feed.answer("binance", "Ana"), true);
  EXPECT_EQ(feed.set("cboe", "Ana", false, "h")["was"], false);
  EXPECT_EQ(feed.answer("cboe", "Ana"), false);  // refused, told apart from never asked
  EXPECT_FALSE(feed.granted("cboe", "Ana"));
  EXPECT_EQ(feed.set("binance", "Ana", false, "h")["was"], true);
  EXPECT_EQ(feed.set("binance", "Bob", true, "h")["ok"], true);

  json doc = json::parse(read_file(feed.file()));
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["users"]["Ana"]["cboe"]["granted"], false);  // the account's other service stays
  EXPECT_EQ(doc["users"]["Ana"]["binance"]["history"].size(), 1u);
  EXPECT_EQ(doc["users"]["Ana"]["binance"]["service"], "binance");
  EXPECT_EQ(doc["users"]["Ana"]["binance"]["textSha"], feed_text_digest("binance"));
  EXPECT_TRUE(feed.granted("binance", "Bob"));

  json info = feed.info("cboe", "Ana");
  EXPECT_EQ(info["service"], "cboe");
  EXPECT_EQ(info["granted"], false);
  EXPECT_EQ(info["answered"], true);
  EXPECT_NE(info["at"], "");
  EXPECT_EQ(info["hosts"].size(), 2u);
  EXPECT_EQ(feed.info("calendar", "Ana")["answered"], false);
  EXPECT_EQ(feed.info("calendar", "Ana")["at"], "");

  // Another version: never answered for the current one, and `was` false.
  doc["users"]["Bob"]["binance"]["version"] = "0.9";
  write_file(feed.file(), doc.dump());
  EXPECT_EQ(feed.answer("binance", "Bob"), std::nullopt);
  EXPECT_EQ(feed.set("binance", "Bob", true, "h")["was"], false);
}

TEST_F(ConsentFixture, UnknownServiceIsAnInvalidValue) {
  FeedConsentStore feed(data, "9.9.9", clock);
  try {
    feed.granted("tradingview", "Ana");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown service 'tradingview'");
  }
  EXPECT_THROW(feed.set("x", "Ana", true, "h"), std::invalid_argument);
  EXPECT_THROW(feed.info("", "Ana"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(feed.file()));
}

TEST_F(ConsentFixture, FileChangedBehindTheStoreIsReReadBySize) {
  FeedConsentStore feed(data, "9.9.9", clock);
  ASSERT_EQ(feed.set("calendar", "Ana", true, "h")["ok"], true);
  EXPECT_TRUE(feed.granted("calendar", "Ana"));
  auto mtime = fs::last_write_time(feed.file());
  json doc = json::parse(read_file(feed.file()));
  doc["users"]["Ana"]["calendar"]["granted"] = false;
  doc["users"]["Ana"]["calendar"]["note"] = "longer";
  write_file(feed.file(), consent_file_json(doc));
  fs::last_write_time(feed.file(), mtime);  // same time, another size
  EXPECT_FALSE(feed.granted("calendar", "Ana"));
  // Same size and time: the kept copy answers without parsing the file again.
  std::string text = read_file(feed.file());
  size_t at = text.find("\"granted\": false");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "\"granted\": true ");
  write_file(feed.file(), text);
  fs::last_write_time(feed.file(), mtime);
  EXPECT_FALSE(feed.granted("calendar", "Ana"));
}

TEST_F(ConsentFixture, ConcurrentAnswersLoseNothing) {
  FeedConsentStore feed(data, "9.9.9");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&feed, t] {
      for (std::string_view s : FEED_SERVICES) feed.set(s, "user" + std::to_string(t), true, "h");
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (std::string_view s : FEED_SERVICES) EXPECT_TRUE(feed.granted(s, "user" + std::to_string(t)));
}

}  // namespace
}  // namespace qzv::legal
