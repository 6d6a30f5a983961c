/*
 * Checks the JSON packet built from a days answer and optional option, news and live payloads,
 * then the smaller forms cut from it and the cleaning of outside text. Fixture payloads, some
 * altered on a copy, go through one helper that fixes the clock at NOW_MS, so ages, local times
 * and the split of news into past and next repeat on each run. Many values are compared as compact
 * JSON text, which pins number format and row order too. The eight-day answer has tests of its
 * own, rarer inputs share a table of build and check pairs, and the compact tests start from
 * packets without _meta.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_ai_fixtures.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_ai {
namespace {

using fixtures::HOUR_MS;
using fixtures::NOW_MS;

// Gives the keys in iteration order, so a comparison tests the order of the fields as well as
// their presence. The expected lists are not alphabetical (root, label, tf), so they hold only
// while the json type keeps insertion order.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

// The answer is built on the first call and then shared by reference. It is const, so a test that
// needs a variant works on a copy, for instance through with(), which takes its argument by value.
const json& nq8() {
  static const json a = fixtures::nq8_answer();
  return a;
}

// Null options, news or live mean that the payload is absent. Here tf comes before live, while
// build_context takes live first, so the two swap places on the way.
json packet(const json& answer, const json& options = nullptr, const json& news = nullptr,
            std::string_view tf = "1d", const json& live = nullptr) {
  return build_context(answer, options, news, live, tf, NOW_MS);
}

// ---------------------------------------------------------------------------
// The NQ-8 packet: timeframe 1d, no options, no news.

TEST(AiPacket, HeaderOfTheEightDayAnswer) {
  const json p = packet(nq8());
  // The exact list also shows that absent options and news leave no gex, optionTrades or news key
  // behind, and that 1d brings no bars.
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"root", "label", "tf", "tick", "decimals", "last", "asOf", "ageMin",
                                                  "now", "tz", "delayMin", "source", "sessionNote", "runningDay",
                                                  "bounds", "derived", "days", "levels", "_meta"}));
  EXPECT_EQ(p["root"], "NQ");
  EXPECT_EQ(p["tf"], "1d");
  EXPECT_EQ(p["tick"], 0.25);
  EXPECT_EQ(p["decimals"], 2);
  EXPECT_EQ(json_out::compact(p["last"]), "21034.25");
  // Chicago is six hours behind UTC in early March, so 15:55Z reads 09:55. The age runs from asOf
  // to now, 16:00 minus 15:55, and is kept apart from the 10 minutes of delayMin.
  EXPECT_EQ(p["asOf"], "2026-03-04T15:55Z (09:55 CT)");
  EXPECT_EQ(p["ageMin"], 5);
  EXPECT_EQ(p["now"], "2026-03-04T16:00Z (10:00 CT)");
  EXPECT_EQ(p["tz"], "CT");
  EXPECT_EQ(p["delayMin"], 10);
  EXPECT_EQ(p["source"], "tradingview");
  EXPECT_EQ(p["sessionNote"], analytics_days::SESSION_NOTE_CME);
  EXPECT_EQ(p["runningDay"], "Wed 03-04");
  // A whole price is written without a fraction: every character counts.
  EXPECT_EQ(json_out::compact(p["bounds"]), "[20999,21045.75]");
  EXPECT_FALSE(p.contains("notes"));  // the four notes of the answer are all explained by the legend
}

// In a position row the word says where last stands against the level and the number how far apart
// they are: ONH at 21038.5 against 21034.25 gives "below" and 4.25. Rows run from the highest
// level to the lowest. PD VAL gives 21034.25 - 21028 = 6.25 through the merged level, although the
// prior day's own value is 21027.5.
TEST(AiPacket, DerivedValuesOfTheEightDayAnswer) {
  // The member is copied into d because the packet itself is a temporary that ends with this
  // statement; a reference to the member would dangle.
  const json d = packet(nq8())["derived"];
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"atr", "atrDays", "medRange", "rangeUsed", "lastVsPdValue",
                                                  "openVsPdValue", "valueMigration", "chgVsPdc", "nPocBelow",
                                                  "onInventory", "position"}));
  // The mean 9.125 of the true ranges 7.25, 10.5, 9.75 and 9.0, rounded half to even.
  EXPECT_EQ(json_out::compact(d["atr"]), "9.12");
  // Four true ranges enter the mean: 36.5 / 4 = 9.125.
  EXPECT_EQ(d["atrDays"], 4);
  EXPECT_EQ(json_out::compact(d["medRange"]), "7.25");
  // The running day's range over the ATR: (21038.5 - 21031.25) / 9.125 = 0.7945, written with two
  // decimals.
  EXPECT_EQ(json_out::compact(d["rangeUsed"]), "0.79");
  EXPECT_EQ(d["lastVsPdValue"], "above");
  EXPECT_EQ(d["openVsPdValue"], "above");
  EXPECT_EQ(d["valueMigration"], "higher");
  // Last minus the prior close, 21034.25 - 21030.25.
  EXPECT_EQ(json_out::compact(d["chgVsPdc"]), "4");
  // The label is that of the whole merged level, so the naked POC of 03-03 appears with the three
  // other names that share its price.
  EXPECT_EQ(json_out::compact(d["nPocBelow"]), R"([21028,"PD POC/PD VAL/nPOC 03-03/HVN"])");
  EXPECT_EQ(d["onInventory"], "long");
  // ONL, IBL and PD VAL take the prices of the merged levels that name them.
  EXPECT_EQ(json_out::compact(d["position"]),
            R"([["ONH","below",4.25],["IBH","below",3],["PDH","above",0.75],["PD VAH","above",2.5],)"
            R"(["ONL","above",2.5],["IBL","above",2.5],["PDC","above",4],["PD POC","above",6.25],)"
            R"(["PD VAL","above",6.25],["PDL","above",8]])");
}

// Row 4 is the prior day and row 5 the running one. After the date come open, high, low, close and
// volume, then POC, VAH and VAL of the volume profile and the same three of the time profile.
TEST(AiPacket, DayRowsLevelsAndMetaOfTheEightDayAnswer) {
  const json p = packet(nq8());
  // ASSERT ends the test when the count differs, because the fixed indices below would then read
  // outside the array.
  ASSERT_EQ(p["days"].size(), 6u);
  EXPECT_EQ(json_out::compact(p["days"][4]),
            R"(["Tue 03-03",21031.5,21033.5,21026.25,21030.25,2475640,21028,21031.75,21027.5,21030,21031.75,21028])");
  EXPECT_EQ(json_out::compact(p["days"][5]),
            R"(["Wed 03-04",21037.25,21038.5,21031.25,21034.25,3619720,21033.25,21036.75,21032.25,21035,21036.75,21033])");
  ASSERT_EQ(p["levels"].size(), 10u);
  EXPECT_EQ(json_out::compact(p["levels"].front()), R"(["nPOC 02-26",21013])");
  EXPECT_EQ(json_out::compact(p["levels"].back()), R"(["ONH",21038.5])");
  // Starts at 1 because each level is compared with the one before it; equal prices pass.
  for (size_t i = 1; i < p["levels"].size(); ++i)
    EXPECT_LE(p["levels"][i - 1][1].get<double>(), p["levels"][i][1].get<double>());
  // The meta block holds the time as a number: 1772639700000 ms is the instant the header writes
  // as 15:55Z. With neither a price space nor a splice, priceSpace is null and contract an empty
  // text.
  EXPECT_EQ(json_out::compact(p["_meta"]),
            R"({"root":"NQ","tf":"1d","asOfMs":1772639700000,"last":21034.25,"tick":0.25,"decimals":2,)"
            R"("bounds":[20999,21045.75],"medRange":7.25,"source":"tradingview","priceSpace":null,"contract":""})");
  // The model's form is the same object without `_meta`.
  const json m = packet_of(p);
  EXPECT_FALSE(m.contains("_meta"));
  // One key fewer, with levels now last, shows that only the trailing key went and the order
  // before it held.
  EXPECT_EQ(keys_of(m).size(), keys_of(p).size() - 1);
  EXPECT_EQ(keys_of(m).back(), "levels");
}

// Only the days answer is required: its failure raises an AnalyticsError, while a failed option or
// news payload merely leaves its sections out.
TEST(AiPacket, PayloadsAsTextAndFailures) {
  // A JSON text stands for its object.
  EXPECT_EQ(packet(json(json_out::compact(nq8()))), packet(nq8()));
  // Text that is not JSON is not wrapped in an AnalyticsError; the parser's own exception reaches
  // the caller.
  EXPECT_THROW(packet(json("{not json")), json::parse_error);
  // A failed days answer carries its own code, message and root.
  try {
    packet(json{{"ok", false}, {"code", "stale"}, {"error", "feed down"}, {"root", "ES"}});
    // Reached only when nothing was thrown. Without it the test would pass silently, since the
    // checks sit in the catch block.
    ADD_FAILURE() << "no error";
  } catch (const AnalyticsError& e) {
    EXPECT_EQ(e.status, 502);
    EXPECT_EQ(e.code, "stale");
    EXPECT_EQ(e.message, "feed down");
    EXPECT_EQ(e.root, "ES");
  }
  try {
    // With neither code nor error in the answer, the defaults checked below fill in.
    packet(json{{"ok", false}});
    ADD_FAILURE() << "no error";
  } catch (const AnalyticsError& e) {
    EXPECT_EQ(e.code, "no_data");
    EXPECT_EQ(e.message, "no Analytics data");
  }
  // Option and news payloads that report a failure count as absent.
  const json p = packet(nq8(), json{{"ok", false}}, json("{\"ok\":false}"));
  // The options failure was passed as an object and the news failure as JSON text, so both forms
  // are covered.
  EXPECT_FALSE(p.contains("gex"));
  EXPECT_FALSE(p.contains("news"));
}

// ---------------------------------------------------------------------------
// Other inputs, one table.

struct Case {
  std::string name;
  // Called inside the loop, so a case's payloads are not made before its turn.
  std::function<json()> build;
  // An ASSERT in here returns from this function only, so the cases after it still run.
  std::function<void(const json&)> check;
};

// Takes a by value, so f edits a copy and the caller's fixture keeps its content.
json with(json a, const std::function<void(json&)>& f) {
  f(a);
  return a;
}

// Column 3 of a news row is the quoted title. The conversion to a string throws if the cell holds
// another type.
std::vector<std::string> titles(const json& rows) {
  std::vector<std::string> t;
  for (const json& r : rows) t.push_back(r[3]);
  return t;
}

TEST(AiPacket, Cases) {
  const std::vector<Case> cases = {
      {"no days: header only",
       [] {
         // The payload has no day rows. The header keys must still be there, null where a day is
         // needed, while derived, days and levels are left out altogether.
         return packet(json{{"ok", true}, {"root", "NQ"}, {"tick", 0.25}, {"tz", "America/Chicago"},
                            {"days", json::array()}});
       },
       [](const json& p) {
         EXPECT_EQ(keys_of(p), (std::vector<std::string>{"root", "label", "tf", "tick", "decimals", "last", "asOf",
                                                         "ageMin", "now", "tz", "delayMin", "source", "sessionNote",
                                                         "runningDay", "bounds", "_meta"}));
         for (const char* k : {"last", "asOf", "ageMin", "runningDay", "bounds"}) EXPECT_TRUE(p[k].is_null()) << k;
         EXPECT_TRUE(p["_meta"]["medRange"].is_null());
         // An answer with nothing but ok is accepted too; its missing tick reads as 0.
         EXPECT_EQ(json_out::compact(packet(json{{"ok", true}})["tick"]), "0");
         // An unknown time is 0 in the meta block although the header writes null.
         EXPECT_EQ(p["_meta"]["asOfMs"], 0);
       }},
      {"only a running day",
       [] {
         return packet(with(nq8(), [](json& a) {
           // The last row is the running day, so no prior day is left and the values that compare
           // with one must be missing.
           a["days"] = json::array({a["days"].back()});
           a["levels"] = json::array();
         }));
       },
       [](const json& p) {
         const json& d = p["derived"];
         EXPECT_FALSE(d.contains("atr"));
         EXPECT_EQ(d["medRange"], 7.25);  // its own range
         EXPECT_FALSE(d.contains("lastVsPdValue"));
         EXPECT_FALSE(d.contains("chgVsPdc"));
         // Equal to the day's low and high widened by its range: 21031.25 - 7.25 = 21024 and
         // 21038.5 + 7.25 = 21045.75.
         EXPECT_EQ(json_out::compact(p["bounds"]), "[21024,21045.75]");
       }},
      {"a station splice whose tail is the public feed",
       [] {
         return packet(with(nq8(), [](json& a) {
           // The splice carries a newer price and time, but its tail is the public feed. The
           // header must therefore keep the answer's own price and source, and only the symbol
           // shows up, as the contract.
           a["splice"] = {{"source", "station"}, {"symbol", "NQH6"}, {"from", NOW_MS - HOUR_MS}, {"offsetTicks", 0},
                          {"coverage", "partial"}, {"last", 21040.0}, {"lastTs", NOW_MS - 60000},
                          {"tail", "tradingview"}};
         }));
       },
       [](const json& p) {
         EXPECT_EQ(p["source"], "tradingview");
         EXPECT_EQ(p["delayMin"], 10);
         EXPECT_EQ(p["last"], 21034.25);
         EXPECT_EQ(p["_meta"]["contract"], "NQH6");
       }},
      {"a station splice given as live: its price and time",
       [] {
         // Passed as the live argument with a station tail, a splice replaces price, time, source
         // and delay together.
         const json live = {{"source", "station"}, {"symbol", "NQM6"}, {"last", 21040.1},
                            {"lastTs", NOW_MS - 60000}, {"tail", "station"}};
         return packet(nq8(), nullptr, nullptr, "1d", live);
       },
       [](const json& p) {
         EXPECT_EQ(p["source"], "station");
         EXPECT_EQ(p["delayMin"], 0);
         // 21040.1 lies 0.4 of a tick above 21040, so it goes down to 21040 and not up to
         // 21040.25.
         EXPECT_EQ(p["last"], 21040);  // on the tick
         EXPECT_EQ(p["asOf"], "2026-03-04T15:59Z (09:59 CT)");
         EXPECT_EQ(p["ageMin"], 1);
         EXPECT_EQ(p["_meta"]["contract"], "NQM6");
         EXPECT_EQ(p["_meta"]["source"], "station");
       }},
      {"price space copied into meta",
       [] {
         return packet(with(nq8(), [](json& a) {
           a["priceSpace"] = {{"symbol", "NQH6"}, {"offsetTicks", -12}, {"confirmedAt", NOW_MS - 5000}};
         }));
       },
       [](const json& p) {
         // confirmedAt is NOW_MS - 5000, and the contract below comes from the symbol of the price
         // space.
         EXPECT_EQ(json_out::compact(p["_meta"]["priceSpace"]),
                   R"({"symbol":"NQH6","offsetTicks":-12,"confirmedAt":1772639995000})");
         EXPECT_EQ(p["_meta"]["contract"], "NQH6");
       }},
      {"a note the legend does not explain stays, cleaned",
       [] {
         // The three escaped bytes are U+202E, a direction mark that is removed, and the run of
         // blanks shrinks to one. The new note is expected alone, since the legend explains the
         // others.
         return packet(with(nq8(), [](json& a) { a["notes"].push_back("feed\xE2\x80\xAE hiccup   at 09:00"); }));
       },
       [](const json& p) { EXPECT_EQ(p["notes"], json::array({"feed hiccup at 09:00"})); }},
      {"options without a futures basis",
       [] { return packet(nq8(), fixtures::options_payload(false)); },
       [](const json& p) {
         // Without a basis, index points cannot be turned into futures prices. Flip, walls, zones
         // and history go and withheld says why, while regime and totalBn stay.
         const json& g = p["gex"];
         EXPECT_EQ(keys_of(g), (std::vector<std::string>{"underlying", "asOf", "delayMin", "regime", "totalBn",
                                                         "withheld", "basis", "basisOk", "notes"}));
         EXPECT_EQ(g["withheld"],
                   "no futures basis - flip, walls and zones would be in index points, so they are left out");
         EXPECT_TRUE(g["basis"].is_null());
         EXPECT_EQ(g["basisOk"], false);  // even where the payload's flag says otherwise
         // Column 3 is the strike in futures prices, which needs the basis.
         for (const json& r : p["optionTrades"]) EXPECT_TRUE(r[3].is_null());
         for (const char* k : {"toCallWall", "toPutWall", "toFlip"}) EXPECT_FALSE(p["derived"].contains(k)) << k;
         for (const json& r : p["derived"]["position"]) EXPECT_NE(r[0], "callWall");
       }},
      {"options with a basis: levels, zones, history, trades",
       [] { return packet(nq8(), fixtures::options_payload(true)); },
       [](const json& p) {
         const json& g = p["gex"];
         EXPECT_EQ(keys_of(g), (std::vector<std::string>{"underlying", "asOf", "delayMin", "regime", "totalBn",
                                                         "flip", "callWall", "putWall", "basis", "basisOk", "zones",
                                                         "hist", "notes"}));
         EXPECT_EQ(g["asOf"], "03-04 09:45");
         EXPECT_EQ(g["delayMin"], 15);
         EXPECT_EQ(json_out::compact(g["totalBn"]), "2.35");
         EXPECT_EQ(g["flip"], 21020);
         EXPECT_EQ(json_out::compact(g["basis"]), "2811.5");
         // The ten largest by magnitude (the two smallest at 20990 and 20995 go), then by price.
         ASSERT_EQ(g["zones"].size(), 10u);
         EXPECT_EQ(json_out::compact(g["zones"][0]), "[21000,3]");
         // Zones are chosen by magnitude but keep their sign.
         EXPECT_EQ(json_out::compact(g["zones"][1]), "[21005,-4]");
         EXPECT_EQ(json_out::compact(g["zones"][9]), "[21045,-12]");
         // The second history row repeats the first and is skipped.
         EXPECT_EQ(json_out::compact(g["hist"]),
                   R"([["03-04 07:00",21050,21000,21020,"pos"],["03-04 09:00",21055,21000,21020,"pos"]])");
         EXPECT_EQ(g["notes"], json::array({"futures basis from the 09:45 price", "Cboe data delayed 15 minutes"}));
         const json& d = p["derived"];
         // The pair is the distance from last in points, then in ATRs: 21050 - 21034.25 = 15.75
         // and 15.75 / 9.125 = 1.73. Levels under last come out negative, as 21000 - 21034.25 =
         // -34.25.
         EXPECT_EQ(json_out::compact(d["toCallWall"]), "[15.75,1.73]");
         EXPECT_EQ(json_out::compact(d["toPutWall"]), "[-34.25,-3.75]");
         EXPECT_EQ(json_out::compact(d["toFlip"]), "[-14.25,-1.56]");
         // The walls take their place among the other levels by price. Here they form both ends,
         // with 21050 above ONH and 21000 below PDL.
         EXPECT_EQ(json_out::compact(d["position"].front()), R"(["callWall","below",15.75])");
         EXPECT_EQ(json_out::compact(d["position"].back()), R"(["putWall","above",34.25])");
         const json& t0 = p["optionTrades"][0];
         EXPECT_EQ(json_out::compact(t0), R"(["03-03 18:00","C",18250.46,21000,"03-20",16,1234,1.6,"opening-",1,"buy",0.46])");
       }},
      {"history rows that all repeat give no history",
       [] { return packet(nq8(), fixtures::options_payload(true, 12, 16, true)); },
       [](const json& p) { EXPECT_FALSE(p["gex"].contains("hist")); }},
      {"sixteen trades in 48 hours: the smallest premium goes, time order stays",
       [] {
         return packet(nq8(), with(fixtures::options_payload(), [](json& o) {
           // Far the largest premium, but more than 48 hours old.
           o["trades"].push_back({{"ts", NOW_MS - 49 * HOUR_MS}, {"premium", 9e9}, {"right", "C"}});
         }));
       },
       [](const json& p) {
         const json& t = p["optionTrades"];
         // The 49-hour-old trade would win a place by premium. A full fifteen rows without it
         // shows that age is checked before the choice by premium; the other order would leave
         // fourteen.
         ASSERT_EQ(t.size(), 15u);
         // Trade 11 (at 05:00) has the smallest premium.
         std::vector<std::string> times;
         for (const json& r : t) times.push_back(r[0]);
         EXPECT_EQ(std::find(times.begin(), times.end(), "03-04 05:00"), times.end());
         // Text order equals time order here because the times have a fixed width, month first,
         // and lie within one year.
         EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
         for (const json& r : t) EXPECT_LT(r[7].get<double>(), 9000);
       }},
      {"no option data for the market",
       [] { return packet(nq8(), json{{"ok", true}, {"available", false}}); },
       [](const json& p) {
         // The gex object stays with a reason, so "no data for this market" can be told apart from
         // a section that was not provided.
         EXPECT_EQ(json_out::compact(p["gex"]), R"({"available":false,"reason":"no option data for this market"})");
         EXPECT_FALSE(p.contains("optionTrades"));
       }},
      {"a tier-1 release that moved the market survives eleven newer tier-2 rows",
       [] { return packet(nq8(), nullptr, fixtures::news_payload(11, 0)); },
       [](const json& p) {
         const json& past = p["news"]["past"];
         ASSERT_EQ(past.size(), 10u);
         EXPECT_EQ(json_out::compact(past[0]), R"(["02-20 10:00","macro","T1","<<CPI>>",1.5])");
         std::vector<std::string> want = {"<<CPI>>"};
         // Twelve rows compete for ten places: Release 0 and 1 go, while the CPI row of 20
         // February stays although it is older than the releases.
         for (int j = 2; j < 11; ++j) want.push_back("<<Release " + std::to_string(j) + ">>");
         EXPECT_EQ(titles(past), want);
         EXPECT_EQ(p["news"]["next"], json::array());
         EXPECT_EQ(p["news"]["off"], json::array({"wikipedia"}));
         EXPECT_FALSE(p["derived"].contains("nextT1"));
       }},
      {"date-only events, headlines, upcoming rows and the next tier-1 release",
       [] {
         return packet(nq8(), nullptr, with(fixtures::news_payload(1, 3), [](json& n) {
           // Each added event tests one rule: a date without a time, a tier of 0, a headline with
           // a score, and an untimed row that has a ts but no date and is expected in neither
           // list.
           n["events"].push_back({{"date", "2026-03-04"}, {"kind", "calendar"}, {"tier", 2}, {"title", "Auction"}});
           n["events"].push_back({{"date", "2026-03-05T00:00"}, {"kind", "calendar"}, {"tier", 0}, {"title", "Later"}});
           // The score 7.8 becomes rank S7, so the fraction is cut and not rounded, and the
           // backtick in the title turns into a blank.
           n["events"].push_back({{"ts", NOW_MS - HOUR_MS}, {"kind", "wiki"}, {"score", 7.8}, {"title", "Wiki`head"}});
           n["events"].push_back({{"ts", NOW_MS + HOUR_MS}, {"timed", false}, {"title", "no date"}});
           // Without sources there is nothing to report as switched off, so the off key is
           // expected to be missing.
           n["sources"] = json::object();
         }));
       },
       [](const json& p) {
         const json& n = p["news"];
         EXPECT_EQ(keys_of(n), (std::vector<std::string>{"past", "next"}));
         // Today's date-only event is past; it sorts at local midnight.
         EXPECT_EQ(json_out::compact(n["past"]),
                   R"([["02-20 10:00","macro","T1","<<CPI>>",1.5],["03-04","calendar","T2","<<Auction>>",null],)"
                   R"(["03-04 09:00","calendar","T2","<<Release 0>>",null],["03-04 09:00","wiki","S7","<<Wiki head>>",null]])");
         // Tier 0 gives an empty rank, and the event dated at midnight is shown as a bare day,
         // 03-05.
         EXPECT_EQ(json_out::compact(n["next"]),
                   R"([["03-04 12:00","macro","T2","<<Upcoming 0>>",null],["03-04 13:00","macro","T1","<<Upcoming 1>>",null],)"
                   R"(["03-04 14:00","macro","T2","<<Upcoming 2>>",null],["03-05","calendar","","<<Later>>",null]])");
         EXPECT_EQ(json_out::compact(p["derived"]["nextT1"]), R"(["03-04 13:00","Upcoming <<1>>"])");
       }},
      {"a days answer without levels still places the prior day",
       [] { return packet(with(nq8(), [](json& a) { a.erase("levels"); })); },
       [](const json& p) {
         EXPECT_FALSE(p.contains("levels"));
         // With no merged levels the prior day's own values are used, so PD VAL is 21034.25 -
         // 21027.5 = 6.75 away here, against 6.25 in the eight-day test. The overnight and initial
         // balance rows have no source and are missing.
         EXPECT_EQ(json_out::compact(p["derived"]["position"]),
                   R"([["PDH","above",0.75],["PD VAH","above",2.5],["PDC","above",4],["PD POC","above",6.25],)"
                   R"(["PD VAL","above",6.75],["PDL","above",8]])");
         EXPECT_FALSE(p["derived"].contains("onInventory"));
       }},
      {"bars of 1h: a date on the first row and on every new day",
       [] { return packet(fixtures::nq8_answer(5, "1h"), nullptr, nullptr, "1h"); },
       [](const json& p) {
         const json a = fixtures::nq8_answer(5, "1h");
         const json& t = a["bars"]["t"];
         // Needed by the loop below: its unsigned start index t.size() - MAX_BARS would wrap round
         // with fewer bars.
         ASSERT_GT(t.size(), MAX_BARS);
         // Chicago is six hours behind UTC in early March.
         const auto local = [](int64_t ms) { return ms - 6 * HOUR_MS; };
         std::vector<std::string> want;
         // No bar falls on day -1, so the first row kept gets its date.
         int64_t prev_day = -1;
         for (size_t i = t.size() - MAX_BARS; i < t.size(); ++i) {
           // Shifting by the zone offset first lets plain division by a day give the local date
           // and the remainder the local minute.
           const int64_t l = local(t[i].get<int64_t>());
           const int64_t day = l / fixtures::DAY_MS;
           const int64_t min = (l % fixtures::DAY_MS) / 60000;
           char hm[8], md[8];
           std::snprintf(hm, sizeof hm, "%02d:%02d", int(min / 60), int(min % 60));
           // For example, day 20516 gives 20516 - 20513 + 1 = 4, written 03-04.
           std::snprintf(md, sizeof md, "03-%02d", int(day - 20513 + 1));  // 2026-03-01 is day 20513
           // Days before March are written as 02-28, so the expected list is right only while the
           // window reaches back no further than that day.
           want.push_back(day != prev_day ? std::string(day >= 20513 ? md : "02-28") + " " + hm : std::string(hm));
           prev_day = day;
         }
         const json& b = p["bars"];
         ASSERT_EQ(b.size(), MAX_BARS);
         std::vector<std::string> got;
         for (const json& r : b) got.push_back(r[0]);
         EXPECT_EQ(got, want);
         EXPECT_EQ(b.back()[4], p["last"]);  // the last bar closes at the latest price
         EXPECT_EQ(b.back()[1].get<double>(), a["bars"]["o"].back().get<double>());
       }},
      {"1d leaves bars out even when the answer has them",
       [] { return packet(fixtures::nq8_answer(5, "1h")); },
       [](const json& p) { EXPECT_FALSE(p.contains("bars")); }},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures reported from build and check, whose line numbers alone do
    // not always tell which case ran.
    SCOPED_TRACE(c.name);
    c.check(c.build());
  }
}

// The time shows the fallback: 16:00Z is written as 16:00 and not as Chicago's 10:00, while the
// name given by the answer stays as the label.
TEST(AiPacket, UnknownZoneFallsBackToUtcAndKeepsItsName) {
  json a = nq8();
  a["tz"] = "Mars/Olympus";
  const json p = packet(a);
  EXPECT_EQ(p["tz"], "Mars/Olympus");
  EXPECT_EQ(p["now"], "2026-03-04T16:00Z (16:00 Mars/Olympus)");
}

// ---------------------------------------------------------------------------
// Compact tiers

TEST(AiPacket, CompactTierTwo) {
  // A long answer with 1h bars, options and news gives the limits of the tier something to cut.
  const json full = packet_of(packet(fixtures::long_answer("1h"), fixtures::options_payload(),
                                     fixtures::news_payload(11, 5), "1h"));
  const json c = compact_context(full, OLLAMA_TIERS[1]);
  // The derived values are carried over, not computed again from the fewer days that remain.
  EXPECT_EQ(c["derived"], full["derived"]);
  EXPECT_EQ(keys_of(c), keys_of(full));
  EXPECT_EQ(c["days"].size(), 10u);
  EXPECT_EQ(c["days"].back(), full["days"].back());
  EXPECT_EQ(c["bars"].size(), 24u);
  // 11 characters are a date and a time, as in "03-04 09:00". In the full packet a bar inside a
  // day shows only its time, so the date has to be added once the bars before it are cut.
  EXPECT_EQ(c["bars"][0][0].get<std::string>().size(), 11u);  // the first kept bar names its day
  EXPECT_EQ(c["optionTrades"].size(), 5u);
  EXPECT_EQ(c["news"]["past"].size(), 4u);
  EXPECT_EQ(c["news"]["past"][0][2], "T1");
  EXPECT_EQ(c["news"]["next"].size(), 3u);
  const json& g = c["gex"];
  EXPECT_EQ(keys_of(g), (std::vector<std::string>{"regime", "totalBn", "flip", "callWall", "putWall", "basis",
                                                  "zones", "notes"}));
  // The note on the delay goes and the one on the basis stays.
  EXPECT_EQ(g["notes"], json::array({"futures basis from the 09:45 price"}));
  EXPECT_EQ(g["zones"].size(), 6u);
  // A false basisOk is worth its characters.
  json weak = full;
  weak["gex"]["basisOk"] = false;
  EXPECT_EQ(compact_context(weak, OLLAMA_TIERS[1])["gex"]["basisOk"], false);
  // Tier 1 keeps the long GEX form and its history.
  const json t1 = compact_context(full, OLLAMA_TIERS[0]);
  EXPECT_TRUE(t1["gex"].contains("hist"));
  EXPECT_TRUE(t1["gex"].contains("underlying"));
}

TEST(AiPacket, CompactKeepsTheLevelsNearestToLast) {
  json p = packet_of(packet(nq8()));
  // last 21034.25: the four nearest of the ten levels (PDC at 4.00 beats ONH at 4.25), then by price.
  const json c = compact_context(p, CompactLimits{.levels = 4});
  // The distances from last are 0.75 for PDH, 2.5 for the level at 21031.75, 3 for IBH and 4 for
  // PDC.
  EXPECT_EQ(json_out::compact(c["levels"]),
            R"([["PDC",21030.25],["PD VAH/ONL/IBL",21031.75],["PDH",21033.5],["IBH",21037.25]])");
  EXPECT_EQ(c["days"].size(), OLLAMA_LIMITS.days);  // the rest from the smallest tier
  // The trades with the largest premiums stay in time order; a null premium counts as 0.
  p["optionTrades"] = json::parse(R"([["a",0,0,0,0,0,0,1.5],["b",0,0,0,0,0,0,null],["c",0,0,0,0,0,0,3.0],
                                      ["d",0,0,0,0,0,0,2.0]])");
  // With two places c (3.0) and d (2.0) win. With three, a (1.5) joins them and stands first again
  // because it is the earliest.
  const json t = compact_context(p, CompactLimits{.option_trades = 2});
  EXPECT_EQ(t["optionTrades"][0][0], "c");
  EXPECT_EQ(t["optionTrades"][1][0], "d");
  EXPECT_EQ(compact_context(p, CompactLimits{.option_trades = 3})["optionTrades"][0][0], "a");
}

// ---------------------------------------------------------------------------
// Outside text

TEST(CleanText, Table) {
  struct Row {
    const char* name;
    json in;
    size_t limit;
    bool multiline;
    std::string out;
  };
  const std::string x500(500, 'x');
  // Some literals are split, as in "a\x01" "b", because a hex escape swallows the hex digits that
  // follow it. The dots count towards the limit: 397 + 3 = 400, and with a limit of 10 the first 7
  // characters of "abcdef ghij" lose their trailing blank, which gives 9. Encoded surrogate halves
  // vanish, while another broken byte becomes U+FFFD.
  const std::vector<Row> rows = {
      {"right-to-left override", "abc\u202Edef", 100, false, "abcdef"},
      {"zero-width space", "a\u200Bb", 100, false, "ab"},
      {"emoji stays", "up \U0001F680", 100, false, "up \U0001F680"},
      {"controls, tabs, line ends", "a\x01" "b\tc\r\nd", 100, false, "ab c d"},
      {"lone surrogate half", "a\xED\xA0\x80" "b\xED\xBF\xBF", 100, false, "ab"},
      {"broken byte", "a\xFF" "b", 100, false, "a\uFFFDb"},
      {"multiline keeps two line breaks", "  a\n\n\n\nb   c\r\n", 100, true, "a\n\nb c"},
      {"single line joins lines", "a\n\nb", 100, false, "a b"},
      {"null", nullptr, 100, false, ""},
      {"object", json{{"a", 1}}, 100, false, ""},
      {"list", json::array({"a"}), 100, false, ""},
      {"number", 2.5, 100, false, "2.5"},
      {"whole number", 75, 100, false, "75"},
      {"boolean", true, 100, false, "True"},
      {"cap with dots", x500, 400, false, std::string(397, 'x') + "..."},
      {"cut drops trailing blanks", "abcdef ghij", 10, false, "abcdef..."},
      {"cap counts code points", "\u00e9\u00e9\u00e9\u00e9\u00e9", 4, false, "\u00e9..."},
      {"at the limit nothing is cut", "abcd", 4, false, "abcd"},
  };
  for (const Row& r : rows) EXPECT_EQ(clean_text(r.in, r.limit, r.multiline), r.out) << r.name;
  EXPECT_LE(pyfmt::cp_len(clean_text(x500, 400)), 400u);
}

// The double angle brackets mark where outside text begins and ends, so brackets and backticks
// inside a title become blanks. A title with nothing left gives an empty text, not an empty pair
// of brackets.
TEST(CleanText, QuotedTitles) {
  EXPECT_EQ(_quoted_title("a<<b`c>>d"), "<<a b c d>>");
  EXPECT_EQ(_quoted_title("```"), "");
  EXPECT_EQ(_quoted_title(nullptr), "");
  EXPECT_EQ(_quoted_title("Fed \u202Eholds"), "<<Fed holds>>");
  const std::string long_title = _quoted_title(std::string(300, 'w'));
  // TITLE_MAX includes the brackets, and the dots of a cut title stand inside them.
  EXPECT_EQ(pyfmt::cp_len(long_title), TITLE_MAX);
  EXPECT_EQ(long_title.substr(long_title.size() - 5), "...>>");
}

}  // namespace
}  // namespace qzv::analytics_ai
